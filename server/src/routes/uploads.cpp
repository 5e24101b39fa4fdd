// The master's bytes, PUT to the signed address of an upload ticket. Streamed to a temporary
// object while hashing, in fixed-size pieces; kept only when the size and the SHA-256 match
// what was declared, and only once per ticket.
#include <charconv>
#include <mutex>
#include <set>

#include "http/json_body.hpp"
#include "routes/routes.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace routes {
namespace {

using http::Json;
using http::Refusal;

constexpr std::size_t kWriteBuffer = 1 << 20;
constexpr const char* kUsed = "This upload address was already used.";
constexpr const char* kSizeMismatch = "size mismatch on upload";

// Uploads running now; a second PUT to the same address while one runs is refused.
std::mutex g_running_mu;
std::set<std::string> g_running;

struct RunningUpload {
  std::string id;
  explicit RunningUpload(std::string artifact_id) : id(std::move(artifact_id)) {
    std::lock_guard lock(g_running_mu);
    if (!g_running.insert(id).second) throw Refusal{409, kUsed, {}, {}};
  }
  ~RunningUpload() {
    std::lock_guard lock(g_running_mu);
    g_running.erase(id);
  }
};

void fail(Services& s, const std::string& id, const char* why) {
  s.catalogue.transition_artifact(id, "pending", "failed", why, std::nullopt);
}

// The body's declared length, when it has one.
std::optional<std::uint64_t> content_length(const httplib::Request& req) {
  const std::string header = req.get_header_value("Content-Length");
  std::uint64_t length = 0;
  const auto [p, ec] = std::from_chars(header.data(), header.data() + header.size(), length);
  if (header.empty() || ec != std::errc() || p != header.data() + header.size()) {
    return std::nullopt;
  }
  return length;
}

void put_media(Services& s, http::Context& ctx) {
  const std::string id = ctx.params["artifactId"];
  const auto length = content_length(ctx.req);
  // Refused before a byte of the body is read (or the client asked to send it): the server
  // drops the body after the answer, unless it is larger than any upload could be.
  auto refuse = [](int status, std::string error) {
    return Refusal{status, std::move(error), {}, {}};
  };
  if (!s.signer.verify("PUT", id, ctx.req.get_param_value("exp"), ctx.req.get_param_value("kid"),
                       ctx.req.get_param_value("sig"), now_s())) {
    throw refuse(403, "This upload address has expired or is not valid. Start the upload again.");
  }
  std::optional<RunningUpload> running;
  try {
    running.emplace(id);
  } catch (const Refusal&) {
    throw refuse(409, kUsed);
  }
  auto artifact = s.catalogue.artifact(id);
  if (!artifact) throw refuse(404, "That upload is not in the catalogue any more.");
  if (artifact->state != "pending") throw refuse(409, kUsed);
  const auto declared = static_cast<std::uint64_t>(artifact->size_bytes);
  if (length && *length > declared) {
    fail(s, id, kSizeMismatch);
    throw refuse(413, "That upload is larger than the file that was announced. Nothing was kept.");
  }
  if (!length || *length != declared) {
    fail(s, id, kSizeMismatch);
    throw refuse(400,
                 "The bytes that arrived are not the size this app announced. Nothing was kept.");
  }

  auto writer = s.media->begin_upload(id);
  crypto::Sha256 hash;
  std::vector<char> buffer;
  buffer.reserve(kWriteBuffer);
  std::uint64_t received = 0;
  std::optional<std::string> storage_error;
  auto flush = [&] {
    writer->write(buffer.data(), buffer.size());
    buffer.clear();
  };
  // The library hands over exactly Content-Length bytes; after a storage failure the rest is
  // still read, and dropped.
  const bool complete = ctx.stream_body([&](const char* data, std::size_t len) {
    received += len;
    if (storage_error) return true;
    hash.update(data, len);
    try {
      while (len > 0) {
        const std::size_t n = std::min(len, kWriteBuffer - buffer.size());
        buffer.insert(buffer.end(), data, data + n);
        data += n;
        len -= n;
        if (buffer.size() == kWriteBuffer) flush();
      }
    } catch (const std::exception& e) {
      storage_error = e.what();
    }
    return true;
  });
  if (!complete) {
    // The connection broke: nothing is kept and the ticket stays unused; the app starts over.
    writer->abort();
    throw Refusal{400, "The upload stopped before every byte arrived. Nothing was kept.", {}, {}};
  }
  if (storage_error) {
    writer->abort();
    fail(s, id, "storage refused the upload");
    const auto free = s.media->free_bytes();
    if (free && *free < declared + kWriteBuffer) throw Refusal{507, "Storage is full.", {}, {}};
    throw std::runtime_error("could not store an upload: " + *storage_error);
  }
  if (received != declared) {
    writer->abort();
    fail(s, id, kSizeMismatch);
    throw Refusal{400,
                  "The bytes that arrived are not the size this app announced. Nothing was kept.",
                  {},
                  {}};
  }
  if (hash.hex_digest() != text::ascii_lower(artifact->checksum_sha256)) {
    writer->abort();
    fail(s, id, "SHA-256 mismatch on upload");
    throw Refusal{
        400,
        "The bytes that arrived do not match the SHA-256 this app computed. Nothing was kept.",
        {},
        {}};
  }
  flush();
  writer->commit(artifact->storage_key);
  if (!s.catalogue.transition_artifact(id, "pending", "uploaded", std::nullopt, std::nullopt)) {
    // Purged or settled while the bytes came in: keep nothing the catalogue does not name.
    s.media->remove(artifact->storage_key);
    throw Refusal{409, kUsed, {}, {}};
  }
  ctx.json(200, Json{{"artifactId", id},
                     {"sizeBytes", artifact->size_bytes},
                     {"checksumSha256", text::ascii_lower(artifact->checksum_sha256)}});
}

}  // namespace

void register_uploads(http::App& app, Services& s) {
  app.streaming_route("PUT", "/media/{artifactId}", http::Access::kSignedUrl,
                      s.settings.upload_limit_bytes, [&s](http::Context& c) { put_media(s, c); });
}

}  // namespace routes
