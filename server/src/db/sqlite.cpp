/*
 * Wraps SQLite's C calls so that result codes outside the expected ones become exceptions and
 * handles are freed by destructors. A connection compiles each SQL text once, keeps it in a cache
 * and lends it out; the borrower binds, steps and reads columns, and releasing the loan resets the
 * statement for the next caller. Transactions are plain BEGIN, COMMIT and ROLLBACK run on that
 * same connection. The pool hands whole connections to one borrower at a time, which matters
 * because they are opened without SQLite's own mutex.
 */
#include "db/sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace db {
namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  if (!db) throw Error(std::string(what) + ": out of memory", SQLITE_NOMEM);
  throw Error(std::string(what) + ": " + sqlite3_errmsg(db), sqlite3_extended_errcode(db),
              sqlite3_system_errno(db));
}

// A new database file is made by us, readable by its owner only: it holds password and
// token hashes, and SQLite gives its -wal and -shm files the database file's mode.
void create_private(const std::string& path) {
  // In-memory databases, URI names and an empty path name no plain file to create beforehand.
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
  // O_EXCL leaves an existing file and its mode alone. A failure here is not reported, since
  // opening the database next meets the same path and gives the error.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt_, nullptr) != SQLITE_OK) {
    fail(db, "could not prepare a statement");
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "could not bind");
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "could not bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may die before the step.
  // A view whose data pointer is null binds NULL, not empty text.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    fail(db_, "could not bind");
  }
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind(index, nullptr);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "database step failed");
}

int Statement::run() {
  while (step()) {
  }
  // SQLite keeps this count from the last INSERT, UPDATE or DELETE, so after any other statement
  // it is an older one's number.
  return sqlite3_changes(db_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // A reset alone keeps the bound values, which would leak into the next use of a cached
  // statement.
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::text(int col) const {
  // Fetch the text before asking for its length: the fetch may convert the value, and the byte
  // count must be that of the converted form. NULL comes back as an empty string; opt_text tells
  // the two apart.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
           : std::string();
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<std::int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

// The view points into SQLite's own memory and ends with the next step, reset or conversion of the
// column, so copy it before the StatementRef goes.
std::string_view Statement::blob(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
           : std::string_view();
}

StatementRef::~StatementRef() {
  if (stmt_) stmt_->reset();
  if (in_use_) *in_use_ = false;
}

StatementRef::StatementRef(StatementRef&& other) noexcept
    : stmt_(other.stmt_), in_use_(other.in_use_), owned_(std::move(other.owned_)) {
  // Emptying the source keeps its destructor from resetting the statement and freeing the cache
  // slot while the new holder uses them.
  other.stmt_ = nullptr;
  other.in_use_ = nullptr;
}

Connection::Connection(const std::string& path) {
  create_private(path);
  if (sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string msg = "could not open the database " + path + ": " +
                      (db_ ? sqlite3_errmsg(db_) : "out of memory");
    const int code = db_ ? sqlite3_extended_errcode(db_) : SQLITE_NOMEM;
    const int os = db_ ? sqlite3_system_errno(db_) : 0;
    // A throwing constructor gets no destructor call, so the handle is closed here, after its
    // message and codes were read.
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(msg, code, os);
  }
  sqlite3_busy_timeout(db_, 10000);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  // SQLite holds this setting per connection; the schema's ON DELETE rules depend on it.
  exec("PRAGMA foreign_keys=ON");
}

Connection::~Connection() {
  // Statements must be finalized first, as sqlite3_close refuses a connection that still has some.
  cache_.clear();
  sqlite3_close(db_);
}

void Connection::exec(std::string_view sql) {
  char* err = nullptr;
  const std::string s(sql);
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw Error("database error: " + msg, sqlite3_extended_errcode(db_), sqlite3_system_errno(db_));
  }
}

StatementRef Connection::prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    Cached c;
    c.stmt = std::make_unique<Statement>(db_, sql);
    // Inserted only once compiled, so bad SQL leaves no entry behind.
    it = cache_.emplace(std::string(sql), std::move(c)).first;
  }
  if (it->second.in_use) {
    // The same statement is already stepping higher up the stack: use a fresh one.
    auto fresh = std::make_unique<Statement>(db_, sql);
    Statement* raw = fresh.get();
    return StatementRef(raw, nullptr, std::move(fresh));
  }
  it->second.in_use = true;
  // The pointer to the flag survives later insertions, because unordered_map never moves its
  // elements when it rehashes.
  return StatementRef(it->second.stmt.get(), &it->second.in_use);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

void check_intact(Connection& c) {
  std::string first;
  try {
    auto st = c.prepare("PRAGMA quick_check");
    if (st->step()) first = st->text(0);
  } catch (const Error& e) {
    // A page too broken to walk stops the check itself.
    if ((e.sqlite_code & 0xff) != SQLITE_CORRUPT) throw;
    throw Damaged(sqlite3_errmsg(c.raw()));
  }
  if (first == "ok") return;
  // The first finding, without the "*** in database main ***" line that heads it.
  if (first.rfind("*** ", 0) == 0 && first.find('\n') != std::string::npos)
    first.erase(0, first.find('\n') + 1);
  // For example, "*** in database main ***\nPage 5: x\nPage 6: y" has become "Page 5: x\nPage 6:
  // y" and is cut to "Page 5: x".
  first = first.substr(0, first.find('\n'));
  throw Damaged(first.empty() ? "the check gave no answer" : first);
}

Transaction::Transaction(Connection& c, bool immediate) : c_(c) {
  c_.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (!done_) {
    try {
      c_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  c_.exec("COMMIT");
  // Reached only if COMMIT succeeded; when it throws, the destructor still rolls back.
  done_ = true;
}

Pool::Lease::~Lease() {
  // A moved-from lease holds no connection and returns nothing. The pool must outlive its leases.
  if (pool_ && c_) {
    std::lock_guard lock(pool_->mu_);
    pool_->idle_.push_back(std::move(c_));
  }
}

Pool::Lease Pool::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
  }
  // Opened after the lock is released, so a slow open holds up no other borrower; the pool sets no
  // upper limit.
  return Lease(this, std::make_unique<Connection>(path_));
}

}  // namespace db
