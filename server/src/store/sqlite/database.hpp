#pragma once
// The one SQLite file behind every store of the embedded backend, and the one transaction
// scope they share. Writers go through one connection (SQLite has one writer anyway) and take
// the write lock at BEGIN; readers borrow pooled connections and never wait for a writer.
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "db/sqlite.hpp"

namespace store::sqlite {

// What a write changed that the manifest must answer for before the write commits.
struct Changes {
  std::set<std::string> items;  // whose manifest entries must be rebuilt
  bool removals = false;

  bool empty() const { return items.empty() && !removals; }
};

class Database {
 public:
  // Runs inside the outermost write, just before its commit, when it changed catalogue rows.
  using BeforeCommit = std::function<void(db::Connection&, const Changes&)>;

  // Opens the file, creating and migrating it when needed.
  explicit Database(const std::string& path);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void set_before_commit(BeforeCommit fn) { before_commit_ = std::move(fn); }

  // A number that moves whenever a write commits to the file, from this process or any
  // other (an admin command on the same data folder). It is asked of a connection that
  // never writes, so this process's own writer counts as "another connection" too. Rows
  // kept against it are never answered after a commit.
  std::int64_t data_version();
  // Whether this thread is inside a write of this database: its reads must see the rows
  // that write has not committed yet, so nothing kept may answer them.
  bool writing() const;

  // Read side: the writing connection when this thread is inside a write of this database
  // (so a write reads its own rows), else a pooled one.
  class Reader {
   public:
    explicit Reader(Database& d);
    db::Connection& operator*() { return *conn_; }
    db::Connection* operator->() { return conn_; }

   private:
    std::optional<db::Pool::Lease> lease_;
    db::Connection* conn_ = nullptr;
  };

  // Write side: joins this thread's open write, or opens one (BEGIN IMMEDIATE). Only the
  // outermost scope commits; a scope left without commit() rolls the whole write back.
  class Writer {
   public:
    explicit Writer(Database& d);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    db::Connection& conn() { return d_.writer_; }
    // Marks an item whose manifest entry may have changed.
    void item_changed(const std::string& id);
    void removals_changed();
    void commit();

   private:
    Database& d_;
    std::unique_lock<std::mutex> lock_;
    std::optional<db::Transaction> tx_;
    bool outermost_ = false;
  };

 private:
  db::Pool readers_;
  std::mutex write_mu_;
  db::Connection writer_;
  BeforeCommit before_commit_;
  std::mutex watch_mu_;
  db::Connection watch_;
  // The write-ahead log's index header as it was just before the last version was read,
  // and that version: while the header is the same byte for byte, nothing was committed.
  const volatile void* wal_header_ = nullptr;
  bool header_known_ = false;
  unsigned char last_header_[96] = {};
  std::int64_t last_version_ = 0;
};

}  // namespace store::sqlite
