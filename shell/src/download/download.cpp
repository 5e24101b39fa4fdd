/*
 * Fetches one artifact into a partial file, checks its digest, renames it to its final name and
 * returns a description of it, with an optional cover. Both public overloads go through
 * fetch_verified, which makes up to two attempts and leaves the rename not yet durable. The
 * overload without a store then syncs the folder itself, while the one with a store hands the blob
 * to record_blob. That second overload also holds an InFlight entry for the whole call, and
 * cancel_download reaches it through the shared CancelSet, which is polled during the transfer.
 */
#include "download/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/ascii.hpp"
#include "base/json_record.hpp"
#include "base/private_files.hpp"
#include "download/blob_store.hpp"
#include "download/digest.hpp"
#include "download/names.hpp"

namespace download {
namespace {

namespace fs = std::filesystem;

// The first attempt may resume an earlier partial file; the second starts from nothing, so
// leftover bytes that were bad cannot spoil both.
constexpr int ATTEMPTS = 2;

// Whole seconds since the Unix epoch as decimal text; a clock set before 1970 gives "0" instead of
// a negative number.
std::string now_seconds() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return seconds < 0 ? "0" : std::to_string(seconds);
}

// A rename is durable only once the folder holding it is on disk.
void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw DownloadError::io(std::strerror(errno));
  int rc = ::fsync(fd);
  // Saved before the close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) throw DownloadError::io(std::strerror(err));
}

// Runs after the artifact is already in place, so a DownloadError here, a cancellation included,
// only means an outcome without a cover.
std::optional<std::string> fetch_thumbnail(const fs::path& blobs_dir,
                                           const DownloadRequest& request,
                                           const CancelTest& cancelled, const Limits& limits) {
  try {
    if (cancelled && cancelled()) return std::nullopt;
    auto path = cover_path(blobs_dir, request.item_id, request.version_id, request.artifact_id);
    std::string body = fetch_to_memory(*request.thumbnail_url, cancelled, limits);
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::PRIVATE_FILE_MODE);
    if (fd < 0) return std::nullopt;
    const char* p = body.data();
    size_t left = body.size();
    bool ok = true;
    // A write may take fewer bytes than asked, so the loop moves on by what was taken. An
    // interrupted call is repeated, and a result of 0 counts as failure so that the loop cannot
    // spin.
    while (ok && left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) {
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
    // The close comes first in the expression so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (!ok) return std::nullopt;
    return path.string();
  } catch (const DownloadError&) {
    return std::nullopt;  // a cover is never worth failing the download for
  }
}

// Files being downloaded right now, by partial path: two downloads of one
// artifact would write into the same partial file.
class InFlight {
 public:
  // A duplicate path throws out of the constructor, so the destructor does not run for the refused
  // object and the running download keeps its entry.
  explicit InFlight(std::string path) : path_(std::move(path)) {
    std::lock_guard lock(mutex());
    if (!paths().insert(path_).second) throw AlreadyRunning();
  }
  ~InFlight() {
    std::lock_guard lock(mutex());
    paths().erase(path_);
  }
  // A copy would erase the path a second time, perhaps after another download had claimed it.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& paths() {
    static std::set<std::string> p;
    return p;
  }
  std::string path_;
};

}  // namespace

// The checksum is taken as plain text here; a malformed one shows up only as a mismatch once the
// body has been fetched. A negative totalBytes is accepted and later treated as 0.
DownloadRequest DownloadRequest::from_json(const nlohmann::json& value) {
  base::require_object(value, "a download request");
  DownloadRequest r;
  r.key = base::string_field(value, "key");
  r.item_id = base::string_field(value, "itemId");
  r.version_id = base::string_field(value, "versionId");
  r.artifact_id = base::string_field(value, "artifactId");
  r.url = base::string_field(value, "url");
  r.thumbnail_url = base::optional_string_field(value, "thumbnailUrl");
  r.total_bytes = base::int64_field(value, "totalBytes");
  r.checksum_sha256 = base::string_field(value, "checksumSha256");
  r.mime = base::string_field(value, "mime");
  r.filename = base::string_field(value, "filename");
  return r;
}

// The thumbnailHandle key is present even without a cover, then holding null.
nlohmann::ordered_json to_json(const DownloadOutcome& outcome) {
  nlohmann::ordered_json out;
  out["blob"] = blob_store::to_json(outcome.blob);
  out["thumbnailHandle"] = outcome.thumbnail_handle
                               ? nlohmann::ordered_json(*outcome.thumbnail_handle)
                               : nlohmann::ordered_json();
  return out;
}

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::Connecting:
      return "connecting";
    case Phase::Downloading:
      return "downloading";
    case Phase::Verifying:
      return "verifying";
    case Phase::Storing:
      return "storing";
  }
  // Reached only for a value outside the enum; a new Phase needs its own case above or it is sent
  // as an empty string.
  return "";
}

nlohmann::ordered_json to_json(const ProgressEvent& event) {
  // A list made only of pairs that begin with a string becomes a JSON object, in the order written
  // here.
  return {{"key", event.key},
          {"phase", phase_name(event.phase)},
          {"bytesDone", event.bytes_done},
          {"totalBytes", event.total_bytes}};
}

namespace {

// The download up to the file's rename into place; the rename is not yet durable.
DownloadOutcome fetch_verified(const fs::path& blobs_dir, const DownloadRequest& request,
                               const CancelTest& cancelled, const ProgressSink& progress,
                               const Limits& limits) {
  auto emit = [&](Phase phase, uint64_t done, uint64_t total) {
    if (progress) progress({request.key, phase, done, total});
  };
  // Clamped before the cast, since -1 would otherwise turn into an enormous unsigned total.
  const uint64_t expected =
      request.total_bytes < 0 ? 0 : static_cast<uint64_t>(request.total_bytes);

  std::error_code ec;
  base::make_private_folder(blobs_dir, ec);
  if (ec) throw DownloadError::io(ec.message());
  const fs::path final_path =
      blob_path(blobs_dir, request.item_id, request.version_id, request.artifact_id);
  const fs::path partial =
      part_path(blobs_dir, request.item_id, request.version_id, request.artifact_id);

  emit(Phase::Connecting, 0, expected);
  // Each path that goes on to another attempt stores its error here first, so the throw after the
  // loop has a value.
  std::optional<DownloadError> last;
  for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    if (cancelled && cancelled()) throw DownloadError::cancelled();
    uint64_t offset = 0;
    if (attempt == 1) {
      // A missing partial file sets ec and leaves the offset at 0; one of 3 MiB gives 3145728, the
      // first byte still needed.
      auto size = fs::file_size(partial, ec);
      if (!ec) offset = size;
    } else {
      fs::remove(partial, ec);
    }

    // The digest is read from the file while it grows, from its first byte
    // (a resumed part included), so it is nearly ready when the body ends.
    // It starts with the first write, when a rewrite from 0 has emptied the file.
    std::optional<FileDigest> digest;
    try {
      stream_to_file({request.url, partial, offset, expected, cancelled,
                      [&](uint64_t done, uint64_t total) {
                        if (!digest) digest.emplace(partial);
                        digest->advance(done);
                        emit(Phase::Downloading, done, total);
                      },
                      limits});
    } catch (const DownloadError& e) {
      // Leaves without removing the partial file, so a later call can resume from it. Other
      // failures use up an attempt instead.
      if (e.kind() == DownloadError::Kind::Cancelled) throw;
      last = e;
      continue;
    }

    emit(Phase::Verifying, expected, expected);
    std::string actual;
    try {
      // An empty digest means no write was reported, as with an empty body or a resume that
      // brought no new bytes; the file is then hashed in one go.
      actual = digest ? digest->finish() : sha256_file(partial);
    } catch (const DownloadError& e) {
      last = e;
      continue;
    }
    // The computed digest is lower case, while the requested one may be written in either case.
    if (!base::equal_ignoring_ascii_case(actual, request.checksum_sha256)) {
      last = DownloadError::checksum(request.checksum_sha256, actual);
      continue;
    }

    emit(Phase::Storing, expected, expected);
    // Both names lie in the same folder, so the rename swaps the finished file in at once,
    // replacing an earlier one, and no reader sees half a file under the final name.
    fs::rename(partial, final_path, ec);
    if (ec) throw DownloadError::io(ec.message());
    // The recorded size is measured on disk, not taken from the request's total.
    auto size = fs::file_size(final_path, ec);
    if (ec) throw DownloadError::io(ec.message());

    DownloadOutcome outcome;
    if (request.thumbnail_url)
      outcome.thumbnail_handle = fetch_thumbnail(blobs_dir, request, cancelled, limits);
    outcome.blob = {request.item_id,     request.version_id,         request.artifact_id,
                    final_path.string(), static_cast<int64_t>(size), actual,
                    request.mime,        request.filename,           now_seconds()};
    return outcome;
  }
  // Both attempts failed, so the partial file is dropped and the next call starts from byte 0.
  fs::remove(partial, ec);
  throw *last;
}

}  // namespace

DownloadOutcome download_artifact(const fs::path& blobs_dir, const DownloadRequest& request,
                                  const CancelTest& cancelled, const ProgressSink& progress,
                                  const Limits& limits) {
  auto outcome = fetch_verified(blobs_dir, request, cancelled, progress, limits);
  sync_folder(blobs_dir);
  return outcome;
}

// The guard's path is normalised so that two spellings of one folder, such as "a/./b" and "a/b",
// count as the same file. It is held until return, so the store's row is also written under it.
DownloadOutcome download_artifact(store::Store& store, const fs::path& blobs_dir,
                                  CancelSet& cancels, const DownloadRequest& request,
                                  const ProgressSink& progress, const Limits& limits) {
  // Checked before the cancel set is touched, so a refused second download
  // cannot clear a cancellation meant for the running one.
  InFlight guard(part_path(blobs_dir, request.item_id, request.version_id, request.artifact_id)
                     .lexically_normal()
                     .string());
  cancels.erase(request.key);
  // Catches a cancellation that arrives just after the erase, before the blobs folder is made or a
  // request is sent.
  if (cancels.contains(request.key)) throw DownloadError::cancelled();
  const std::string key = request.key;
  // The test refers to the caller's set, which must outlive the call, and is asked again and again
  // during the transfer.
  auto outcome = fetch_verified(
      blobs_dir, request, [&cancels, key] { return cancels.contains(key); }, progress, limits);
  // The file is on disk; its row and the rename go with those of the files
  // finished about now, before anything reads or writes the store again.
  store.record_blob(outcome.blob, blobs_dir);
  return outcome;
}

// Only marks the key; a running download ends when it next asks its cancellation test. A mark for
// a key with no running download is erased when one starts.
void cancel_download(CancelSet& cancels, const std::string& key) { cancels.insert(key); }

}  // namespace download
