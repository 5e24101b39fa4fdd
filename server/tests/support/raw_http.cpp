/*
 * Speaks HTTP/1.1 over a bare loopback socket, so a test controls the exact bytes sent and how the
 * answer is read. raw_request() composes text for send(), while fill() gathers received bytes in
 * buffer_, from which answer() and take() remove what they use. Whatever is left over stays for
 * the next call, so answers to back-to-back requests come out in order. Trickle repeats a step on
 * its own thread alongside the test.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testing_support {

std::string raw_request(const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers,
                        const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    out += k + ": " + v + "\r\n";
    std::string lower = k;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // A length or transfer header from the caller wins, in whatever letter case, so a test can
    // announce a length that differs from the body.
    has_length = has_length || lower == "content-length" || lower == "transfer-encoding";
  }
  // An empty POST, PUT or PATCH still states a length of 0.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

RawConnection::RawConnection(int port, const char* from, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because TCP settles the window scale during the handshake.
  if (fd_ >= 0 && receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // The port stays 0, so the system picks a free one on that address.
  if (fd_ >= 0 && from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      throw std::runtime_error(std::string("could not connect from ") + from);
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The destructor does not run for a constructor that throws, so the socket is closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("could not connect to the server");
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error result instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Waits for the time left, then does a single read of at most 64 KiB. Both a timeout and the end
// return false, but only the end sets ended_, which is how closed_within() tells them apart.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// One deadline covers head and body together. On failure buffer_ is left as it is, so a later call
// can carry on with a half-received answer.
std::optional<RawAnswer> RawConnection::answer(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  RawAnswer a;
  // Keeps the line break of the last header, so each line in the loop below ends in one. For
  // "HTTP/1.1 200 OK" the three characters after the first space give 200.
  const std::string head = buffer_.substr(0, end + 2);
  a.status = std::stoi(head.substr(head.find(' ') + 1, 3));
  for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
    const std::size_t eol = head.find("\r\n", at);
    const std::string line = head.substr(at, eol - at);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = eol + 2;
  }
  // Only Content-Length marks out a body; without it the body is empty and later bytes stay in
  // buffer_. With the head ending at 100 and a length of 20, the answer takes up 100 + 4 + 20 =
  // 124 bytes.
  const std::size_t length =
      a.headers.count("content-length") ? std::stoul(a.headers["content-length"]) : 0;
  while (buffer_.size() < end + 4 + length) {
    if (!fill(deadline)) return std::nullopt;
  }
  a.body = buffer_.substr(end + 4, length);
  buffer_.erase(0, end + 4 + length);
  return a;
}

bool RawConnection::take(std::size_t bytes, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Bytes already buffered count first, and nothing is dropped unless all of them have come.
  while (buffer_.size() < bytes) {
    if (!fill(deadline)) return false;
  }
  buffer_.erase(0, bytes);
  return true;
}

bool RawConnection::closed_within(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (fill(deadline)) {
  }
  return ended_;
}

bool RawConnection::answer_begun_within(std::chrono::milliseconds wait) {
  if (!buffer_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0 && (p.revents & POLLIN) != 0;
}

// POLLRDHUP reports that the peer has finished sending even while unread data is queued, and the
// zero timeout makes this a snapshot that does not wait.
bool RawConnection::ended_unread() const {
  pollfd p{fd_, POLLRDHUP, 0};
  return ended_ || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
}

// on_ is declared before thread_, so it is already true when the thread first looks at it.
Trickle::Trickle(std::chrono::milliseconds pause, std::function<void()> step)
    : thread_([this, pause, step = std::move(step)] {
        while (on_) {
          step();
          std::this_thread::sleep_for(pause);
        }
      }) {}

// Waits for a running step and the pause after it to finish. Calling it again does nothing, so the
// destructor may follow an explicit stop.
void Trickle::stop() {
  on_ = false;
  if (thread_.joinable()) thread_.join();
}

}  // namespace testing_support
