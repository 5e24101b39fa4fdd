#pragma once
// Thin RAII layer over SQLite: connections in write-ahead mode, cached prepared
// statements with typed binding, and a pool of reader connections.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace db {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, int sqlite_code = 0, int system_errno = 0)
      : std::runtime_error(what), sqlite_code(sqlite_code), system_errno(system_errno) {}
  int sqlite_code;   // SQLite's extended result code, 0 when unknown
  int system_errno;  // the operating system's error behind it, 0 when none
};

// The file failed SQLite's quick check: some of its pages do not read as SQLite wrote
// them (a disk fault, a copy cut short, bytes written over it).
class Damaged : public Error {
 public:
  explicit Damaged(std::string finding)
      : Error("the database is damaged: " + finding, SQLITE_CORRUPT), finding(std::move(finding)) {}
  std::string finding;  // the first line of what the check found
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind(int index, const std::optional<std::int64_t>& value);

  // Binds every argument in order, from index 1.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // True while a row is available.
  bool step();
  // Runs to completion; returns the number of changed rows.
  int run();
  void reset();

  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  std::string_view blob(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection;

// A cached statement in use; reset and unbound when released.
class StatementRef {
 public:
  StatementRef(Statement* stmt, bool* in_use, std::unique_ptr<Statement> owned = nullptr)
      : stmt_(stmt), in_use_(in_use), owned_(std::move(owned)) {}
  ~StatementRef();
  StatementRef(StatementRef&& other) noexcept;
  StatementRef(const StatementRef&) = delete;
  StatementRef& operator=(const StatementRef&) = delete;
  Statement* operator->() const { return stmt_; }
  Statement& operator*() const { return *stmt_; }

 private:
  Statement* stmt_;
  bool* in_use_;
  std::unique_ptr<Statement> owned_;
};

class Connection {
 public:
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void exec(std::string_view sql);
  StatementRef prepare(std::string_view sql);
  std::int64_t changes() const;
  sqlite3* raw() const { return db_; }

 private:
  struct Cached {
    std::unique_ptr<Statement> stmt;
    bool in_use = false;
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Cached> cache_;
};

// Runs SQLite's quick check over the whole file; throws Damaged when it finds a fault.
void check_intact(Connection& c);

// A transaction on one connection: rolled back unless commit() ran.
class Transaction {
 public:
  // immediate: take the write lock at the start, so that two writers never deadlock.
  Transaction(Connection& c, bool immediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& c_;
  bool done_ = false;
};

// Reader connections handed out one per borrower and returned on release.
class Pool {
 public:
  explicit Pool(std::string path) : path_(std::move(path)) {}

  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> c) : pool_(pool), c_(std::move(c)) {}
    ~Lease();
    Lease(Lease&&) = default;
    Connection& operator*() const { return *c_; }
    Connection* operator->() const { return c_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> c_;
  };

  Lease acquire();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace db
