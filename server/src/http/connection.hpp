#pragma once
// The server's connections: every connection that is between requests, still sending a
// request's head or a body waits in one event set, costing no worker; the worker that takes
// its event serves it once the whole request has arrived (or hands a streamed body the
// piece that came), and watches it again when the answer is out.
// An answer the client's socket cannot take whole waits there too, as the client reads it,
// and a client that takes none of it within the write limit is closed.
// Each request is framed by its own head, so nothing past it is read as part of it: a body
// no route read is drained (up to a limit) or the answer says "Connection: close" and the
// connection ends. The HTTP library is used for its listening socket and for the request
// and response records the routes read and fill; heads are read and written here.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ConnectionLimits {
  // From a request's first byte to the blank line that ends its head.
  std::chrono::milliseconds head{std::chrono::seconds(5)};
  // A kept-alive connection waiting for its next request (costs no worker).
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // Between two pieces of a body being received, or of an answer being sent.
  std::chrono::milliseconds read{std::chrono::seconds(60)};
  std::chrono::milliseconds write{std::chrono::seconds(60)};
  // A body, from the end of its head to its last byte, in all: this long, and a second more
  // for every `body_rate` bytes it declares, so a client trickling it ends too.
  std::chrono::milliseconds body{std::chrono::seconds(60)};
  std::uint64_t body_rate = 64 * 1024;
  // Bodies up to this size (all but uploads) are gathered whole while they arrive, costing no
  // worker, and the request is served once its body is here. A chunked one is refused with
  // 413 as soon as its chunks announce more.
  std::uint64_t gathered_bytes = 1 << 20;
  // Requests whose route takes the body piece by piece as it arrives (uploads): at most this
  // many at once, each with an open file and a write buffer but no worker; others are
  // refused with 503 meanwhile.
  std::size_t streams = 64;
  // Connections one address may hold open, answered or not; beyond them its new connections
  // are closed at once.
  std::size_t per_address = 128;
  // Proxies whose requests name the client they forward (canonical addresses): a proxy's own
  // connections are not counted against it, and each request it forwards counts against
  // its client until the answer is out; a client beyond its share is answered 429.
  std::vector<std::string> trusted_proxies;
  // A head larger than this is not waited for: it is refused.
  std::size_t head_bytes = 64 * 1024;
  // A body the route did not read is read and dropped up to this size; a longer one
  // ends the connection after the answer.
  std::uint64_t drain_bytes = 1 << 20;
  std::size_t requests_per_connection = 1000;
  // Threads that serve requests. Only `serving` of them run at once; the others stand in
  // for workers whose request keeps them long (a password to hash).
  std::size_t workers = 64;
  // 0: half the cores, at least two. With more running workers than free cores, the
  // scheduler, not the order of arrival, decides which request waits.
  std::size_t serving = 0;
  // Open connections at most (lowered to fit the descriptor limit, two descriptors each: an
  // answer or an upload may hold a file); beyond it a connection that waits on its client,
  // never one being answered, is closed to make room: one of the address holding the most, its
  // idle and stalled ones first. A request moving along from an address within its share of
  // the table is never closed.
  std::size_t connections = 8192;
  // What the bodies being gathered hold in all; a request whose body would take more is
  // answered 503 with Retry-After.
  std::uint64_t gathering_bytes = 64ull << 20;
};

// A request body taken piece by piece as it arrives (an upload). Each piece is handed over
// by the worker that received it, and only what has arrived: nothing here waits for the
// client. One worker at a time has it.
class BodySink {
 public:
  // Unfinished, it keeps nothing of the body.
  virtual ~BodySink() = default;
  virtual void write(const char* data, std::size_t size) = 0;
  // The body is over: whole when `refusal` is 0, else refused with that status (400: cut short
  // or badly framed; 413: larger than its route takes). Fills in the answer.
  virtual void finish(int refusal, httplib::Response& res) = 0;
};

// What of a request's path its log line says.
inline constexpr std::size_t kLoggedPathBytes = 300;

// What reached the client of an answer, for its log line.
struct Delivery {
  // Who it was for: the peer, or behind a trusted proxy the client the proxy named.
  std::string client;
  // Of its body, what the client took: what it acknowledged.
  std::uint64_t body_bytes = 0;
  // When it was handed whole to the socket, for a line written later, once its client had
  // acknowledged it; none: now.
  std::optional<std::chrono::steady_clock::time_point> sent;
};

// What the server asks of the application, on the worker that serves each request.
struct Service {
  // Before a request's head is read (request ids, clocks).
  std::function<void()> begin;
  // The largest body the request's route takes as it arrives, piece by piece (an upload);
  // 0 when it reads the body whole, so that it is gathered before the request is served.
  // A streamed body refused unread, up to that size, is dropped after the answer.
  std::function<std::uint64_t(const httplib::Request&)> streamed_body;
  // For a request whose route takes its body as it arrives: checks the request before any of
  // its body is read or asked for, and answers the sink that takes it; null, with `res`
  // filled in, when the request is refused.
  std::function<std::unique_ptr<BodySink>(const httplib::Request&, httplib::Response&)> open_body;
  // For a client that waits to be asked for its body: false, with `res` filled in, when the
  // request is refused whatever its body says (no such route, no access).
  std::function<bool(const httplib::Request&, httplib::Response&)> admit;
  // Answers a request. `body` reads its body, for the methods that carry one.
  std::function<void(const httplib::Request&, httplib::Response&,
                     const httplib::ContentReader* body)>
      answer;
  // Fills in the answer to a request refused before `answer` saw it; its status is set,
  // and of the request only what could be read.
  std::function<void(const httplib::Request&, httplib::Response&)> refuse;
  // Once an answer has been sent, or failed: cut short by its client or ended by the write
  // limit.
  std::function<void(const httplib::Request&, const httplib::Response&, const Delivery&)> log;
  // The context `begin` set up, as a call that sets it up again: an answer its client reads
  // slowly is sent on, and logged, by whichever worker is free. May be left empty.
  std::function<std::function<void()>()> carry;
};

class Server : public httplib::Server {
 public:
  explicit Server(ConnectionLimits limits);
  ~Server() override;

  // Set, every part of it, before the server listens.
  Service service;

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
