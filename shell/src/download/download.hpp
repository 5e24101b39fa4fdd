#pragma once
// The verified artifact download: stream into "{stem}.part" (resuming from its
// length), check the SHA-256 from disk, move it to "{stem}.bin", fetch the
// cover, record the row. Progress goes to a sink the caller provides.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "download/cancel_set.hpp"
#include "download/error.hpp"
#include "download/http_fetch.hpp"
#include "store/store.hpp"

namespace download {

struct DownloadRequest {
  std::string key;  // "{itemId}:{versionId}", opaque here
  std::string item_id;
  std::string version_id;
  std::string artifact_id;
  std::string url;
  std::optional<std::string> thumbnail_url;
  int64_t total_bytes = 0;
  std::string checksum_sha256;
  std::string mime;
  std::string filename;

  // Reads the command's `request` argument. Throws std::invalid_argument
  // naming the first missing or ill-typed field.
  static DownloadRequest from_json(const nlohmann::json& value);
};

struct DownloadOutcome {
  store::StoredBlob blob;
  std::optional<std::string> thumbnail_handle;
};
nlohmann::ordered_json to_json(const DownloadOutcome& outcome);

enum class Phase { Connecting, Downloading, Verifying, Storing };
const char* phase_name(Phase phase);

struct ProgressEvent {
  std::string key;
  Phase phase;
  uint64_t bytes_done;
  uint64_t total_bytes;
};
// The `download-progress` payload.
nlohmann::ordered_json to_json(const ProgressEvent& event);

using ProgressSink = std::function<void(const ProgressEvent&)>;

// The download itself, without the database: at most two attempts, the first
// resuming from the partial file. Throws DownloadError.
DownloadOutcome download_artifact(const std::filesystem::path& blobs_dir,
                                  const DownloadRequest& request, const CancelTest& cancelled,
                                  const ProgressSink& progress, const Limits& limits = {});

// The body of the download_artifact command: refuses a second download of a
// file that is already being downloaded, clears a stale cancellation of the
// key, downloads into `blobs_dir` and records the row in `store`, committed
// with the rows of the files finished meanwhile (Store::record_blob). Throws
// DownloadError, store::StoreError, or AlreadyRunning.
DownloadOutcome download_artifact(store::Store& store, const std::filesystem::path& blobs_dir,
                                  CancelSet& cancels, const DownloadRequest& request,
                                  const ProgressSink& progress, const Limits& limits = {});

class AlreadyRunning : public std::runtime_error {
 public:
  AlreadyRunning() : std::runtime_error("this artifact is already being downloaded") {}
};

// The body of the cancel_download command.
void cancel_download(CancelSet& cancels, const std::string& key);

}  // namespace download
