#pragma once
// One TCP connection to the server, written byte for byte: for what a client library
// never sends (a body nobody reads, half a request line, requests back to back).
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace testing_support {

struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A request's bytes, with Host and Content-Length.
std::string raw_request(const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers = {},
                        const std::string& body = "");

class RawConnection {
 public:
  // From `from`, a loopback address other than 127.0.0.1 when given; with a receive buffer of
  // about `receive_buffer` bytes when given (a client that reads little).
  explicit RawConnection(int port, const char* from = nullptr, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False when the server no longer takes bytes.
  bool send(const std::string& bytes);
  // The next answer; nullopt when the connection ends or none is complete within `wait`.
  std::optional<RawAnswer> answer(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // Reads and drops `bytes` of what the server sends (a client taking an answer at its own
  // pace); false when the connection ends or they do not all come within `wait`.
  bool take(std::size_t bytes, std::chrono::milliseconds wait);
  // Whether the server ends the connection within `wait` (bytes sent meanwhile are kept).
  bool closed_within(std::chrono::milliseconds wait);
  // Whether the server has started answering within `wait`: bytes wait to be read (none is read).
  bool answer_begun_within(std::chrono::milliseconds wait);
  // Whether the server has ended the connection, reading none of what waits to be read.
  bool ended_unread() const;

 private:
  // Reads more bytes; false at the end of the connection or after `deadline`.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

// Calls `step` again and again, `pause` apart, on a thread of its own until stopped or
// destroyed (so a failing test stops it too): slow clients sending a byte now and then.
class Trickle {
 public:
  Trickle(std::chrono::milliseconds pause, std::function<void()> step);
  ~Trickle() { stop(); }
  Trickle(const Trickle&) = delete;
  Trickle& operator=(const Trickle&) = delete;
  void stop();

 private:
  std::atomic<bool> on_{true};
  std::thread thread_;
};

}  // namespace testing_support
