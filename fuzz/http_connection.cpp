// The connection engine on any byte stream: one client connection carries the bytes (heads,
// bodies framed by length or in chunks, read whole or taken piece by piece as they arrive,
// several requests back to back), then says it has no more; the server must answer what it
// can, read every body its head frames, and end the connection, without touching memory it
// does not own or waiting for ever.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "http/connection.hpp"

namespace {

// Takes a body piece by piece and answers its length.
class Counted final : public http::BodySink {
 public:
  void write(const char*, std::size_t size) override { bytes_ += size; }
  void finish(int refusal, httplib::Response& res) override {
    res.status = refusal == 0 ? 200 : refusal;
    res.set_content(std::to_string(bytes_), "text/plain");
  }

 private:
  std::uint64_t bytes_ = 0;
};

class Running {
 public:
  Running() : server_(limits()) {
    server_.service.begin = [] {};
    // Reads the whole body, as a route that takes one does, and answers its length.
    server_.service.answer = [](const httplib::Request&, httplib::Response& res,
                                const httplib::ContentReader* body) {
      std::uint64_t bytes = 0;
      if (body) {
        (*body)([&](const char*, std::size_t n) {
          bytes += n;
          return true;
        });
      }
      res.status = 200;
      res.set_content(std::to_string(bytes), "text/plain");
    };
    // PUT bodies are taken as they arrive, as an upload's are; one to /refused is refused
    // before any of it is read.
    server_.service.streamed_body = [](const httplib::Request& req) -> std::uint64_t {
      return req.method == "PUT" ? 1 << 20 : 0;
    };
    server_.service.open_body = [](const httplib::Request& req,
                                   httplib::Response& res) -> std::unique_ptr<http::BodySink> {
      if (req.path == "/refused") {
        res.status = 403;
        return nullptr;
      }
      return std::make_unique<Counted>();
    };
    server_.service.refuse = [](const httplib::Request&, httplib::Response&) {};
    server_.service.log = [](const httplib::Request&, const httplib::Response&, const http::Delivery&) {};
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) __builtin_trap();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int port() const { return port_; }

 private:
  static http::ConnectionLimits limits() {
    http::ConnectionLimits l;
    l.head = l.idle = l.read = l.write = std::chrono::seconds(5);
    l.workers = 4;
    l.serving = 2;
    return l;
  }
  http::Server server_;
  int port_ = 0;
  std::thread thread_;  // runs until the process ends
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Running* running = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return new Running();
  }();
  // Each connection from another loopback address, so that closed connections waiting
  // out their time do not use up one address's ports.
  static std::uint32_t next = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000001u + 1 + (next++ % 200) * 256);
  to.sin_port = htons(static_cast<std::uint16_t>(running->port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // This side's own socket could not be had (a machine short of ports or descriptors): the
    // input tells nothing of the server, and is left out.
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // The server may answer and close before it has read everything: a refused send is fine.
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
  return 0;
}
