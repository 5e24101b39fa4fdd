#pragma once
// HTTP GETs through libcurl, shared by the artifact download and the update
// install: one client per transfer, http and https only, certificates checked,
// a connect time-out and a stall limit, and a cancellation test that is also
// asked while no data flows, so a stalled transfer still ends on request.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace download {

using CancelTest = std::function<bool()>;

struct Limits {
  long connect_timeout_seconds = 30;
  // A transfer slower than 1 byte/s for this long fails with a network error.
  long stall_seconds = 60;
  // From the start of the request until the body's last byte; 0 sets none.
  long overall_timeout_seconds = 0;
};

// Progress is reported once per write of at least this many bytes (and once for
// the rest at the end), so a large file does not flood the windows with events.
inline constexpr size_t PROGRESS_CHUNK = 512 * 1024;

struct PartTransfer {
  std::string url;
  std::filesystem::path part;
  // When above 0 the request asks for "bytes={offset}-"; only a 206 answer appends.
  uint64_t offset = 0;
  // The total reported when the answer names no length.
  uint64_t fallback_total = 0;
  CancelTest cancelled;
  // After each write: bytes in the file so far, and the larger of the
  // transfer's total and that count.
  std::function<void(uint64_t done, uint64_t total)> on_progress;
  Limits limits;
};

// One GET into the partial file, which is opened only once a 2xx status has
// arrived (emptied unless the answer is a 206 to a ranged request), written as
// the body arrives and forced to disk at the end. Throws DownloadError:
// Status for a status outside 200-299 (the file untouched), Cancelled (the bytes
// received so far are kept), Network, or Io.
void stream_to_file(const PartTransfer& transfer);

// One GET whose whole body is answered in memory; meant for small bodies
// (covers, manifests). Throws DownloadError like stream_to_file.
std::string fetch_to_memory(const std::string& url, const CancelTest& cancelled,
                            const Limits& limits = {});

// Whether a request to `url` fails because the server's certificate is not
// one this machine trusts (unknown authority, expired, another name). Sends a
// HEAD without credentials; any other outcome, failures included, is false.
bool certificate_untrusted(const std::string& url, long time_limit_seconds);

// `text` with the address's query removed wherever it appears: a download
// grant's query is its signature and must never reach an error text or a log.
std::string redact_query(std::string text, const std::string& url);

}  // namespace download
