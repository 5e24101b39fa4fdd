#pragma once
// Rows read from the database and kept until the next commit, from any process. Every
// signed-in request reads its session and most read a few small rows that change rarely;
// asking the file whether anything was committed costs far less than reading them again.
//
// Sound because each value is labelled with a data version taken BEFORE its rows were read:
// the rows are at least that new, and any later commit moves the version, which empties the
// cache before anything is answered from it.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "store/sqlite/database.hpp"

namespace store::sqlite {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class CommitCache {
 public:
  explicit CommitCache(std::size_t capacity) : capacity_(capacity) {}

  // The kept value for key, or else the one `read` returns (kept when it is not empty).
  // Inside a write of this thread the rows are read afresh and nothing is kept.
  template <typename Read>
  std::optional<Value> get(Database& db, const Key& key, Read&& read) {
    if (db.writing()) return read();
    const std::int64_t version = db.data_version();
    {
      std::lock_guard lock(mu_);
      if (version != version_) {
        entries_.clear();
        version_ = version;
      } else if (auto it = entries_.find(key); it != entries_.end()) {
        return it->second;
      }
    }
    std::optional<Value> fresh = read();
    if (fresh) {
      std::lock_guard lock(mu_);
      // A commit seen meanwhile by another request makes this value's label stale: drop it.
      if (version == version_) {
        // A bound on memory, not a policy: unknown keys cost a read, never an answer.
        if (entries_.size() >= capacity_) entries_.clear();
        entries_.insert_or_assign(key, *fresh);
      }
    }
    return fresh;
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::int64_t version_ = -1;
  std::unordered_map<Key, Value, Hash> entries_;
};

}  // namespace store::sqlite
