#pragma once
// Keys of downloads the interface asked to cancel. The lock covers one set
// operation only, never a transfer or a file operation.
#include <mutex>
#include <set>
#include <string>

namespace download {

class CancelSet {
 public:
  void insert(const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_.insert(key);
  }
  void erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_.erase(key);
  }
  bool contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return keys_.count(key) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
};

}  // namespace download
