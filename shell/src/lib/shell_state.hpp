#pragma once
// The native state the commands share, created once by setup.
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "store/store.hpp"

namespace shell {

// Keys of downloads the interface asked to cancel. The lock covers one set
// operation only.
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

struct ShellState {
  std::unique_ptr<store::Store> store;
  std::filesystem::path blobs_dir;
  CancelSet cancel_set;
};

}  // namespace shell
