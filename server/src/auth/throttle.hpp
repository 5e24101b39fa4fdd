#pragma once
// Failure counting over a sliding window, kept in memory: sign-in failures per account
// and client, per client and per account, wrong current passwords per account and client.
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

// Slows attempts on a key instead of refusing them: past `free_failures` failures in the
// window, an attempt is let through only some time after the last one let through, and
// that time grows by `step_ms` with every further failure, up to `max_gap_ms`. Someone who
// holds the key's failures high from many places gets a guess now and then; its owner
// waits seconds, never the whole window.
class Slowdown {
 public:
  Slowdown(int free_failures, std::int64_t window_ms, std::int64_t step_ms, std::int64_t max_gap_ms)
      : free_(free_failures), window_ms_(window_ms), step_ms_(step_ms), max_gap_ms_(max_gap_ms) {}
  // Seconds until the key's next attempt; 0 lets this attempt through (and counts it as
  // the last one let through).
  std::int64_t admit(const std::string& key, std::int64_t now_ms);
  void fail(const std::string& key, std::int64_t now_ms);

 private:
  struct Entry {
    std::deque<std::int64_t> failures;
    std::int64_t last_admitted = 0;
  };
  void prune(Entry& e, std::int64_t now_ms) const;
  std::int64_t gap_ms(const Entry& e) const;
  int free_;
  std::int64_t window_ms_;
  std::int64_t step_ms_;
  std::int64_t max_gap_ms_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace throttle
