// Serves a folder through the shell's stored-media server, outside the window
// host, for the serving part of the download benchmark.
// Usage: bench-media-harness FOLDER FILE URL_FILE
// Writes the file's address to URL_FILE, then serves until it is killed.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "host/media_server.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FOLDER FILE URL_FILE\n", argv[0]);
    return 2;
  }
  try {
    host::MediaServer server("app://localhost");
    server.serve_folder(argv[1], [](const std::string&) { return std::optional<std::string>(); });
    std::ofstream(argv[3]) << server.url_for(argv[2]) << "\n";
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
