// Runs the download_artifact command's body once, outside the window host:
// the same streaming, resume, digest, rename and row as the shell.
// Usage: bench-download-harness DATA_DIR URL SHA256 SIZE
// Prints "seconds peak_rss_kib progress_events" on success. With URL "-" it
// downloads nothing and prints "0 peak_rss_kib 0": the baseline memory.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "download/download.hpp"
#include "lib/local_state.hpp"

namespace {

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DATA_DIR URL SHA256 SIZE\n", argv[0]);
    return 2;
  }
  auto state = local_state::open(argv[1]);
  download::DownloadRequest request;
  request.key = "bench:1";
  request.item_id = "bench";
  request.version_id = "1";
  request.artifact_id = "file";
  request.url = argv[2];
  request.checksum_sha256 = argv[3];
  request.total_bytes = std::stoll(argv[4]);
  request.mime = "application/octet-stream";
  request.filename = "bench.bin";

  if (std::string(argv[2]) == "-") {
    std::printf("0 %ld 0\n", peak_rss_kib());
    return 0;
  }
  uint64_t events = 0;
  auto start = std::chrono::steady_clock::now();
  try {
    download::download_artifact(*state->store, state->blobs_dir, state->cancel_set, request,
                                [&](const download::ProgressEvent&) { ++events; });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f %ld %llu\n", took.count(), peak_rss_kib(),
              static_cast<unsigned long long>(events));
  return 0;
}
