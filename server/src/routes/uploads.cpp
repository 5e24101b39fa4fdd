// The master's bytes, PUT to the signed address of an upload ticket. Checked before any of
// them is read, then taken piece by piece as they arrive into a temporary object while
// hashing; kept only when the size and the SHA-256 match what was declared, and only once
// per ticket.
#include <charconv>
#include <memory>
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

// The bytes of one upload as they arrive, into a temporary object while hashing, in pieces of
// kWriteBuffer. Destroyed before its end, it keeps nothing and the ticket stays unused.
class Upload final : public http::BodyReceiver {
 public:
  Upload(Services& s, records::Artifact artifact, std::unique_ptr<RunningUpload> running)
      : s_(s),
        artifact_(std::move(artifact)),
        running_(std::move(running)),
        writer_(s.media->begin_upload(artifact_.id)) {
    buffer_.reserve(kWriteBuffer);
  }

  // After a storage failure the rest is still taken, and dropped.
  void write(const char* data, std::size_t len) override {
    received_ += len;
    if (storage_error_) return;
    hash_.update(data, len);
    try {
      while (len > 0) {
        const std::size_t n = std::min(len, kWriteBuffer - buffer_.size());
        buffer_.insert(buffer_.end(), data, data + n);
        data += n;
        len -= n;
        if (buffer_.size() == kWriteBuffer) flush();
      }
    } catch (const std::exception& e) {
      storage_error_ = e.what();
    }
  }

  void end(http::Context& ctx, int refusal) override {
    const std::string& id = artifact_.id;
    const auto declared = static_cast<std::uint64_t>(artifact_.size_bytes);
    if (refusal != 0) {
      // The connection broke: nothing is kept and the ticket stays unused; the app starts over.
      writer_->abort();
      throw Refusal{
          refusal,
          refusal == 413
              ? "That upload is larger than the file that was announced. Nothing was kept."
              : "The upload stopped before every byte arrived. Nothing was kept.",
          {},
          {}};
    }
    if (storage_error_) {
      writer_->abort();
      fail(s_, id, "storage refused the upload");
      const auto free = s_.media->free_bytes();
      if (free && *free < declared + kWriteBuffer) throw Refusal{507, "Storage is full.", {}, {}};
      throw std::runtime_error("could not store an upload: " + *storage_error_);
    }
    if (received_ != declared) {
      writer_->abort();
      fail(s_, id, kSizeMismatch);
      throw Refusal{400,
                    "The bytes that arrived are not the size this app announced. Nothing was kept.",
                    {},
                    {}};
    }
    if (hash_.hex_digest() != text::ascii_lower(artifact_.checksum_sha256)) {
      writer_->abort();
      fail(s_, id, "SHA-256 mismatch on upload");
      throw Refusal{
          400,
          "The bytes that arrived do not match the SHA-256 this app computed. Nothing was kept.",
          {},
          {}};
    }
    flush();
    writer_->commit(artifact_.storage_key);
    if (!s_.catalogue.transition_artifact(id, "pending", "uploaded", std::nullopt, std::nullopt)) {
      // Purged or settled while the bytes came in: keep nothing the catalogue does not name.
      s_.media->remove(artifact_.storage_key);
      throw Refusal{409, kUsed, {}, {}};
    }
    ctx.json(200, Json{{"artifactId", id},
                       {"sizeBytes", artifact_.size_bytes},
                       {"checksumSha256", text::ascii_lower(artifact_.checksum_sha256)}});
  }

 private:
  void flush() {
    writer_->write(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

  Services& s_;
  const records::Artifact artifact_;
  const std::unique_ptr<RunningUpload> running_;
  const std::unique_ptr<store::ObjectWriter> writer_;
  crypto::Sha256 hash_;
  std::vector<char> buffer_;
  std::uint64_t received_ = 0;
  std::optional<std::string> storage_error_;
};

// Checked before a byte of the body is read (or the client asked to send it): a refused body
// is dropped after the answer, unless it is larger than any upload could be.
std::unique_ptr<http::BodyReceiver> open_upload(Services& s, http::Context& ctx) {
  const std::string id = ctx.params["artifactId"];
  const auto length = content_length(ctx.req);
  auto refuse = [](int status, std::string error) {
    return Refusal{status, std::move(error), {}, {}};
  };
  if (!s.signer.verify("PUT", id, ctx.req.get_param_value("exp"), ctx.req.get_param_value("kid"),
                       ctx.req.get_param_value("sig"), now_s())) {
    throw refuse(403, "This upload address has expired or is not valid. Start the upload again.");
  }
  auto running = std::make_unique<RunningUpload>(id);  // 409 while another runs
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
  try {
    return std::make_unique<Upload>(s, std::move(*artifact), std::move(running));
  } catch (const store::MediaBusy&) {
    throw out_of_descriptors();
  }
}

}  // namespace

void register_uploads(http::App& app, Services& s) {
  app.streaming_route("PUT", "/media/{artifactId}", http::Access::kSignedUrl,
                      s.settings.upload_limit_bytes,
                      [&s](http::Context& c) { return open_upload(s, c); });
}

}  // namespace routes
