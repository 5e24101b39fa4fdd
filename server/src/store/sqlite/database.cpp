#include "store/sqlite/database.hpp"

#include <algorithm>
#include <vector>

#include "db/migrations.hpp"

namespace store::sqlite {
namespace {

// The writes open on this thread, one per database: nested scopes join them.
struct ActiveWrite {
  const Database* owner;
  db::Connection* conn;
  int depth;
  Changes changes;
};
thread_local std::vector<ActiveWrite> t_writes;

std::vector<ActiveWrite>::iterator active(const Database* d) {
  return std::find_if(t_writes.begin(), t_writes.end(),
                      [&](const ActiveWrite& w) { return w.owner == d; });
}

}  // namespace

Database::Database(const std::string& path) : readers_(path), writer_(path) {
  db::migrate(writer_);
}

Database::Reader::Reader(Database& d) {
  if (auto it = active(&d); it != t_writes.end()) {
    conn_ = it->conn;
    return;
  }
  lease_.emplace(d.readers_.acquire());
  conn_ = &**lease_;
}

Database::Writer::Writer(Database& d) : d_(d) {
  if (auto it = active(&d); it != t_writes.end()) {
    ++it->depth;
    return;
  }
  lock_ = std::unique_lock(d.write_mu_);
  tx_.emplace(d.writer_, true);
  t_writes.push_back({&d, &d.writer_, 1, {}});
  outermost_ = true;
}

Database::Writer::~Writer() {
  auto it = active(&d_);
  if (it == t_writes.end()) return;
  if (--it->depth == 0) t_writes.erase(it);
  // An outermost scope left without commit() rolls back through tx_.
}

void Database::Writer::item_changed(const std::string& id) {
  active(&d_)->changes.items.insert(id);
}

void Database::Writer::removals_changed() { active(&d_)->changes.removals = true; }

void Database::Writer::commit() {
  if (!outermost_) return;
  auto it = active(&d_);
  if (it != t_writes.end() && !it->changes.empty() && d_.before_commit_) {
    d_.before_commit_(d_.writer_, it->changes);
  }
  tx_->commit();
}

}  // namespace store::sqlite
