#include "auth/throttle.hpp"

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

}  // namespace throttle
