#pragma once
// Failure counting over a sliding window, kept in memory: sign-in failures per address
// and per client, wrong current passwords per account.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace throttle {

class Window {
 public:
  Window(int limit, std::int64_t window_ms) : limit_(limit), window_ms_(window_ms) {}
  // Seconds until the key may try again; 0 when it may try now.
  std::int64_t retry_after_s(const std::string& key, std::int64_t now_ms);
  void fail(const std::string& key, std::int64_t now_ms);
  void clear(const std::string& key);

 private:
  void prune(std::deque<std::int64_t>& q, std::int64_t now_ms) const;
  int limit_;
  std::int64_t window_ms_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::int64_t>> failures_;
};

}  // namespace throttle
