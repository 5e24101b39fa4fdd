/*
 * Runs an HTTP server on a loopback port, with one thread accepting connections and one more for
 * each connection. A connection's thread reads the request head, logs the request and hands it to
 * the test's handler, which answers through a Connection. The log, the open sockets and the thread
 * list share one mutex, while an atomic flag tells the loops and pauses to stop. Destroying the
 * server ends the open connections and waits for their threads, so whatever the handler captures
 * must outlive it.
 */
#pragma once
// A small loopback HTTP/1.1 server for download tests. One request per
// connection; the handler writes the whole answer itself, so a test can send
// any status, pace the body, or stall. Every request is logged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fixture {

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  // The lookup is exact, so the name must be given in lower case; a missing header and an empty
  // one both come back as an empty string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Connection {
 public:
  Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  bool send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a vanished peer a failed send instead of a SIGPIPE that would end the
      // test process. A send may take only part of the data, hence the loop.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Waits, waking early when the server stops or the peer goes; false then.
  bool pause(std::chrono::milliseconds total) {
    auto end = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < end) {
      if (stopping_) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char c;
        // MSG_PEEK leaves any bytes in place; a result of 0 means the peer has closed its side.
        if (::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
      }
    }
    return !stopping_;
  }
  void head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    send(out + "\r\n");
  }
  void respond(int status, const std::string& body,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    head(status, headers);
    send(body);
  }
  // 200 for the whole body, 206 from "bytes={n}-", 416 past the end.
  void respond_ranged(const Request& req, const std::string& body) {
    std::string range = req.header("range");
    if (range.rfind("bytes=", 0) != 0 || range.back() != '-') return respond(200, body);
    // For "bytes=4-" and a 10-byte body, the substring is "4", the answer carries the last 6
    // bytes, and Content-Range reads "bytes 4-9/10".
    size_t from = std::stoull(range.substr(6, range.size() - 7));
    if (from >= body.size())
      return respond(416, "", {{"Content-Range", "bytes */" + std::to_string(body.size())}});
    respond(
        206, body.substr(from),
        {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                               "/" + std::to_string(body.size())}});
  }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

class Server {
 public:
  using Handler = std::function<void(const Request&, Connection&)>;

  explicit Server(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one and getsockname reads it back; servers in
    // parallel tests do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("fixture server could not listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    stopping_ = true;
    // The acceptor must finish first: after that no new socket or thread can be added behind the
    // cleanup below.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // Shutting a socket down wakes a thread blocked in recv or send on it, which would otherwise
      // hold up the join.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    // Joined without the lock, because each serving thread takes the mutex before it ends and
    // would deadlock against a holder waiting for it.
    for (auto& t : threads) t.join();
    ::close(listener_);
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // The 20 ms limit lets the loop notice the stop flag even when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      // Listed before its thread starts, so the thread always finds its own entry to erase.
      open_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    // Reads up to the blank line that ends the head; a request body is not parsed. A peer that
    // leaves before its first line is complete is neither logged nor handled.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    Request req;
    size_t line_end = head.find("\r\n");
    if (line_end != std::string::npos) {
      std::string line = head.substr(0, line_end);
      size_t a = line.find(' '), b = line.rfind(' ');
      req.method = line.substr(0, a);
      req.target = line.substr(a + 1, b - a - 1);
      size_t pos = line_end + 2;
      // The blank line gives end == pos, which stops the loop. A header sent twice keeps its last
      // value.
      for (size_t end; (end = head.find("\r\n", pos)) != std::string::npos && end > pos;
           pos = end + 2) {
        std::string h = head.substr(pos, end - pos);
        size_t colon = h.find(':');
        std::string name = h.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = h.find_first_not_of(' ', colon + 1);
        req.headers[name] = v == std::string::npos ? "" : h.substr(v);
      }
      {
        // Logged before the handler runs, so a client that has its answer will find its request in
        // requests().
        std::lock_guard lock(mutex_);
        log_.push_back(req);
      }
      Connection conn(fd, stopping_);
      handler_(req, conn);
    }
    // Closing and erasing happen under one lock, so the destructor never shuts down a descriptor
    // number that was already closed and perhaps reused.
    std::lock_guard lock(mutex_);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    std::erase(open_, fd);
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::vector<Request> log_;
};

}  // namespace fixture
