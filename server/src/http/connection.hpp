#pragma once
// The server's connections. The HTTP library parses requests and writes answers; this
// layer owns the sockets around them, because the library's own loop gives every
// connection a worker for its whole life, reads a refused request's unread body as the
// next request, writes an answer in pieces on a socket that waits for acknowledgements,
// and lets a client that sends half a request line hold a worker for the whole read limit.
//
// Here every connection that is between requests or still sending a request's head waits
// in one event set, costing no worker; the worker that takes its event serves it only once
// a whole head has arrived, and watches it again when the answer is out. Each request is
// framed by its own head, so the library never reads past it: an unread body is drained
// (up to a limit) or the answer says "Connection: close" and the connection ends.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace http {

struct ConnectionLimits {
  // From a request's first byte to the blank line that ends its head.
  std::chrono::milliseconds head{std::chrono::seconds(5)};
  // A kept-alive connection waiting for its next request (costs no worker).
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // Between two pieces of a body being received, or of an answer being sent.
  std::chrono::milliseconds read{std::chrono::seconds(60)};
  std::chrono::milliseconds write{std::chrono::seconds(60)};
  // A head larger than this is not waited for: the library refuses it.
  std::size_t head_bytes = 64 * 1024;
  // A body the route did not read is read and dropped up to this size; a longer one
  // ends the connection after the answer.
  std::uint64_t drain_bytes = 1 << 20;
  std::size_t requests_per_connection = 1000;
  // Threads that serve requests. Only `serving` of them run at once; the others stand in
  // for workers that wait on a slow client (a large answer, a body still arriving).
  std::size_t workers = 64;
  // 0: half the cores, at least two. With more running workers than free cores, the
  // scheduler, not the order of arrival, decides which request waits.
  std::size_t serving = 0;
  // Open connections at most (lowered to fit the descriptor limit); beyond it the
  // longest-idle connection is closed to make room.
  std::size_t connections = 8192;
};

class Server : public httplib::Server {
 public:
  explicit Server(ConnectionLimits limits);
  ~Server() override;

  // Runs on the worker before each request is read (request ids, clocks).
  std::function<void()> on_request;

 private:
  // The library's accept loop hands each new socket here.
  bool process_and_close_socket(socket_t sock) override;

  class Engine;
  std::unique_ptr<Engine> engine_;
};

// Whether a Range header is one this server honours: "bytes=N-" or "bytes=N-M" with
// N <= M. Any other Range is ignored (the whole object is answered).
struct ByteRange {
  std::uint64_t first;
  std::optional<std::uint64_t> last;
};
std::optional<ByteRange> single_byte_range(std::string_view header);

}  // namespace http
