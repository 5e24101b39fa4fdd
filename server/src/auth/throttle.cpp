#include "auth/throttle.hpp"

#include <algorithm>

namespace throttle {

void Window::prune(std::deque<std::int64_t>& q, std::int64_t now_ms) const {
  while (!q.empty() && q.front() <= now_ms - window_ms_) q.pop_front();
}

std::int64_t Window::retry_after_s(const std::string& key, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return 0;
  prune(it->second, now_ms);
  if (it->second.empty()) {
    failures_.erase(it);
    return 0;
  }
  if (static_cast<int>(it->second.size()) < limit_) return 0;
  // The oldest failure that keeps the count at the limit must leave the window first.
  const std::int64_t free_at =
      it->second[it->second.size() - static_cast<std::size_t>(limit_)] + window_ms_;
  return std::max<std::int64_t>(1, (free_at - now_ms + 999) / 1000);
}

void Window::fail(const std::string& key, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto& q = failures_[key];
  prune(q, now_ms);
  q.push_back(now_ms);
  // Bound memory per key: only the newest `limit` failures matter.
  while (static_cast<int>(q.size()) > limit_) q.pop_front();
  if (failures_.size() > 100000) {
    // A flood of distinct keys: forget the ones whose window has passed.
    for (auto it = failures_.begin(); it != failures_.end();) {
      prune(it->second, now_ms);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
  }
}

void Window::clear(const std::string& key) {
  std::lock_guard lock(mu_);
  failures_.erase(key);
}

void Slowdown::prune(Entry& e, std::int64_t now_ms) const {
  while (!e.failures.empty() && e.failures.front() <= now_ms - window_ms_) e.failures.pop_front();
}

std::int64_t Slowdown::gap_ms(const Entry& e) const {
  const auto over = static_cast<std::int64_t>(e.failures.size()) - free_;
  return over <= 0 ? 0 : std::min(max_gap_ms_, over * step_ms_);
}

std::int64_t Slowdown::admit(const std::string& key, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  Entry& e = it->second;
  prune(e, now_ms);
  const std::int64_t next = e.last_admitted + gap_ms(e);
  if (now_ms < next) return std::max<std::int64_t>(1, (next - now_ms + 999) / 1000);
  e.last_admitted = now_ms;
  return 0;
}

void Slowdown::fail(const std::string& key, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  Entry& e = entries_[key];
  prune(e, now_ms);
  e.failures.push_back(now_ms);
  // Bound memory per key: past the longest gap, more failures change nothing.
  const auto needed =
      static_cast<std::size_t>(free_ + max_gap_ms_ / std::max<std::int64_t>(1, step_ms_) + 1);
  while (e.failures.size() > needed) e.failures.pop_front();
  if (entries_.size() > 100000) {
    // A flood of distinct keys: forget the ones whose window has passed.
    for (auto i = entries_.begin(); i != entries_.end();) {
      prune(i->second, now_ms);
      i = i->second.failures.empty() ? entries_.erase(i) : std::next(i);
    }
  }
}

}  // namespace throttle
