#include "store/sqlite/database.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "db/migrations.hpp"
#include "store/stores.hpp"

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

// The request this thread serves (0: none yet) and the data version it last saw in it.
thread_local std::uint64_t t_request = 0;
struct SeenVersion {
  const Database* db = nullptr;
  std::uint64_t request = 0;
  std::int64_t version = 0;
};
thread_local SeenVersion t_seen;

// The two copies of the write-ahead log's index header at the start of its shared memory
// (48 bytes each). Every commit, from any connection or process, rewrites them: its change
// counter, last frame and checksums, or new salts when the log starts over.
constexpr std::size_t kWalHeaderBytes = 96;

// SQLite's own mapping of that memory for this connection, once its first read has opened it.
const volatile void* map_wal_header(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap) {
    return nullptr;
  }
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) != SQLITE_OK) return nullptr;
  return region;
}

void copy_wal_header(const volatile void* from, unsigned char* to) {
  // Another process may be writing it: read each word once, as it is now.
  const auto* words = static_cast<const volatile std::uint32_t*>(from);
  for (std::size_t i = 0; i < kWalHeaderBytes / 4; ++i) {
    const std::uint32_t w = words[i];
    std::memcpy(to + i * 4, &w, 4);
  }
  std::atomic_thread_fence(std::memory_order_acquire);
}

std::vector<ActiveWrite>::iterator active(const Database* d) {
  return std::find_if(t_writes.begin(), t_writes.end(),
                      [&](const ActiveWrite& w) { return w.owner == d; });
}

}  // namespace

Database::Database(const std::string& path) : readers_(path), writer_(path), watch_(path) {
  // A damaged file is refused before anything reads or writes rows in it.
  db::check_intact(writer_);
  db::migrate(writer_);
}

std::int64_t Database::data_version() {
  if (t_request != 0 && t_seen.db == this && t_seen.request == t_request) return t_seen.version;
  std::int64_t version = 0;
  {
    std::lock_guard lock(watch_mu_);
    // The header is the very bytes SQLite compares to learn that the file changed when a read
    // begins. Unchanged since the last read, the version is the same: this spares a read
    // transaction and its two file locks. Changed, even half written, the version is read.
    unsigned char header[kWalHeaderBytes];
    bool same = false;
    if (wal_header_) {
      copy_wal_header(wal_header_, header);
      same = header_known_ && std::memcmp(header, last_header_, kWalHeaderBytes) == 0;
    }
    if (same) {
      version = last_version_;
    } else {
      // The statement is reset when `st` goes, which ends the read it began: a read left
      // open would hold back checkpoints.
      auto st = watch_.prepare("PRAGMA data_version");
      if (!st->step()) throw db::Error("the database gave no data version");
      version = st->int64(0);
      // Labelled with the header taken before the read: a commit in between shows next time.
      header_known_ = wal_header_ != nullptr;
      if (header_known_) std::memcpy(last_header_, header, kWalHeaderBytes);
      last_version_ = version;
      if (!wal_header_) wal_header_ = map_wal_header(watch_.raw());
    }
  }
  if (t_request != 0) t_seen = {this, t_request, version};
  return version;
}

bool Database::writing() const { return active(this) != t_writes.end(); }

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
  // The rest of this request reads what it wrote.
  t_seen = {};
}

}  // namespace store::sqlite

namespace store {

void begin_request() { ++sqlite::t_request; }

}  // namespace store
