// Serves one file on 127.0.0.1 with byte ranges, streamed from disk, and
// counts the body bytes it has sent. GET /stats answers that count.
// Usage: bench-file-server FILE PORT_FILE
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE PORT_FILE\n", argv[0]);
    return 2;
  }
  int fd = ::open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  std::atomic<uint64_t> sent{0};

  httplib::Server server;
  server.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    // Given the full size, httplib works out the byte ranges itself and calls the provider with an
    // offset and the length still wanted, again and again until the range is sent.
    res.set_content_provider(size, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // At most 1 MiB is held per call: a range of 2.5 MiB takes three
                               // calls, of 1, 1 and 0.5 MiB.
                               std::vector<char> piece(std::min<size_t>(length, 1 << 20));
                               // pread takes its own offset, so requests served at the same time
                               // can share one descriptor without moving each other's position.
                               ssize_t n = ::pread(fd, piece.data(), piece.size(),
                                                   static_cast<off_t>(offset));
                               if (n <= 0) return false;
                               if (!sink.write(piece.data(), static_cast<size_t>(n))) return false;
                               // Counted only after the write succeeded; atomic, because httplib
                               // runs handlers on several threads.
                               sent += static_cast<uint64_t>(n);
                               return true;
                             });
  });
  server.Get("/stats", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(sent.load()), "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  // The system picks the port. The temporary stream closes within this statement, so the number is
  // written out before the blocking call below.
  std::ofstream(argv[2]) << port << "\n";
  server.listen_after_bind();
}
