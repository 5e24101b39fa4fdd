/*
 * Keeps the state document and the records of downloaded files in one SQLite database. Store::open
 * prepares the connection and schema; the later operations run short-lived Statements inside
 * with_connection, and SQLite failures there become StoreError. Finished downloads take a longer
 * path: record_blob queues a row and its folder, and commit_recorded writes whatever has gathered
 * as one batch, so downloads that finish together share one transaction. The counters in recorded_
 * tell each waiting caller when its row has been dealt with.
 */
#include "store/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "base/ascii.hpp"

namespace store {
namespace {

// A repeated handle refreshes only size, checksum and verified_at; the item, version, artifact,
// mime and filename of the first insert stay.
constexpr const char* UPSERT_BLOB =
    "INSERT INTO blobs (handle, item_id, version_id, artifact_id, size_bytes, "
    "checksum_sha256, mime, filename, verified_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(handle) DO UPDATE SET size_bytes = excluded.size_bytes, "
    "checksum_sha256 = excluded.checksum_sha256, verified_at = excluded.verified_at";

// A rename is durable only once the folder holding it is on disk.
void sync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    throw StoreError("cannot open the blobs folder: " + std::string(std::strerror(errno)));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) throw StoreError("cannot sync the blobs folder: " + std::string(std::strerror(err)));
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw StoreError(sqlite3_errmsg(db));
}

// Runs at each open, so every statement must tolerate what exists already; IF NOT EXISTS leaves an
// existing table as it is, even if its columns differ. The CHECK limits app_state to the single
// row 1.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS blobs (
  handle TEXT PRIMARY KEY,
  item_id TEXT NOT NULL,
  version_id TEXT NOT NULL,
  artifact_id TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  checksum_sha256 TEXT NOT NULL,
  mime TEXT NOT NULL,
  filename TEXT NOT NULL,
  verified_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS blobs_item ON blobs (item_id);
CREATE TABLE IF NOT EXISTS app_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  json TEXT NOT NULL
);
)sql";

}  // namespace

// The length is passed along, so `sql` needs no terminating zero. A throw here skips the
// destructor, but SQLite leaves stmt_ null when preparing fails, so nothing leaks.
Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK)
    throw StoreError(sqlite3_errmsg(db));
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go at once.
void Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK)
    throw StoreError(sqlite3_errmsg(db_));
}

// SQLITE_STATIC makes no copy: the text must stay alive and unchanged until the statement is
// finished with it.
void Statement::bind_borrowed(int index, std::string_view text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) !=
      SQLITE_OK)
    throw StoreError(sqlite3_errmsg(db_));
}

void Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db_));
}

void Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db_));
}

// True means a row is ready to read, false that the statement has finished; a write without
// results returns false on success.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw StoreError(sqlite3_errmsg(db_));
}

std::string Statement::column_text(int index) const {
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The byte count keeps text with embedded zeros whole. An SQL NULL reads as an empty string.
  return text ? std::string(text, sqlite3_column_bytes(stmt_, index)) : std::string();
}

int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::unique_ptr<Store> Store::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
  // the same time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite can hand back a connection even when opening fails, and it must still be closed; hence
  // it gets its owner before rc is checked. Only a null one needs the fixed text in `fail`.
  std::unique_ptr<sqlite3, Closer> db(raw);
  auto fail = [&](const char* what) -> std::runtime_error {
    return std::runtime_error(db ? sqlite3_errmsg(db.get()) : what);
  };
  if (rc != SQLITE_OK) throw fail("out of memory");
  sqlite3_extended_result_codes(db.get(), 1);
  // Waits up to 5000 ms for another connection's lock before reporting the database as busy.
  sqlite3_busy_timeout(db.get(), 5000);
  // journal_mode answers the mode now in force. SQLite keeps the old one,
  // without an error, where it cannot switch (a database in memory, a file
  // system without shared memory); a download recorded then could be lost
  // with a crash, so the start stops instead.
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA journal_mode = WAL", -1, &stmt, nullptr) != SQLITE_OK)
    throw fail("journal mode");
  rc = sqlite3_step(stmt);
  // Copied out because the column's text dies with the statement, which is finalized before any of
  // the throws below.
  std::string mode;
  if (rc == SQLITE_ROW) {
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    mode = text ? text : "";
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw fail("journal mode");
  if (!base::equal_ignoring_ascii_case(mode, "wal"))
    throw std::runtime_error("the database did not switch to the write-ahead journal (it kept " +
                             (mode.empty() ? std::string("no journal mode") : "\"" + mode + "\"") +
                             ")");
  // Some builds of SQLite zero every freed page. Each write of the state
  // document frees the previous copy's overflow pages, so that would write
  // the document twice; FAST still zeroes what costs no extra write.
  if (sqlite3_exec(db.get(), "PRAGMA secure_delete = FAST", nullptr, nullptr, nullptr) != SQLITE_OK)
    throw fail("secure delete");
  if (sqlite3_exec(db.get(), SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK) throw fail("schema");
  return std::unique_ptr<Store>(new Store(db.release()));
}

std::optional<std::string> Store::read_state() {
  return with_connection([](sqlite3* db) -> std::optional<std::string> {
    Statement stmt(db, "SELECT json FROM app_state WHERE id = 1");
    // No row means nothing was ever written, which callers can tell apart from a stored empty
    // text.
    if (!stmt.step()) return std::nullopt;
    return stmt.column_text(0);
  });
}

void Store::write_state(std::string_view json) {
  with_connection([&](sqlite3* db) {
    Statement stmt(db,
                   "INSERT INTO app_state (id, json) VALUES (1, ?1) "
                   "ON CONFLICT(id) DO UPDATE SET json = excluded.json");
    // The document is close to a megabyte; `json` outlives the statement.
    stmt.bind_borrowed(1, json);
    stmt.step();
  });
}

std::vector<StoredBlob> Store::list_blobs() {
  return with_connection([](sqlite3* db) {
    // verified_at is TEXT, so newest first holds only while the timestamps share one format that
    // sorts as text.
    Statement stmt(db,
                   "SELECT item_id, version_id, artifact_id, handle, size_bytes, checksum_sha256, "
                   "mime, filename, verified_at FROM blobs ORDER BY verified_at DESC");
    std::vector<StoredBlob> rows;
    while (stmt.step()) {
      // The values fill StoredBlob by position, so the SELECT list must keep the order of its
      // fields.
      rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2),
                      stmt.column_text(3), stmt.column_int(4), stmt.column_text(5),
                      stmt.column_text(6), stmt.column_text(7), stmt.column_text(8)});
    }
    return rows;
  });
}

// Removes the row alone, not the file; an unknown handle is no error.
void Store::delete_blob(std::string_view handle) {
  with_connection([&](sqlite3* db) {
    Statement stmt(db, "DELETE FROM blobs WHERE handle = ?1");
    stmt.bind(1, handle);
    stmt.step();
  });
}

void Store::delete_item_blobs(std::string_view item_id) {
  with_connection([&](sqlite3* db) {
    Statement stmt(db, "DELETE FROM blobs WHERE item_id = ?1");
    stmt.bind(1, item_id);
    stmt.step();
  });
}

void Store::upsert_blob(const StoredBlob& blob) {
  upsert_blobs({blob});
}

// All rows are stored or none.
void Store::upsert_blobs(const std::vector<StoredBlob>& blobs) {
  if (blobs.empty()) return;
  with_connection([&](sqlite3* db) {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through the rows.
    exec(db, "BEGIN IMMEDIATE");
    try {
      for (const auto& blob : blobs) {
        Statement stmt(db, UPSERT_BLOB);
        stmt.bind(1, blob.handle);
        stmt.bind(2, blob.item_id);
        stmt.bind(3, blob.version_id);
        stmt.bind(4, blob.artifact_id);
        stmt.bind(5, blob.size_bytes);
        stmt.bind(6, blob.checksum_sha256);
        stmt.bind(7, blob.mime);
        stmt.bind(8, blob.filename);
        stmt.bind(9, blob.verified_at);
        stmt.step();
      }
      exec(db, "COMMIT");
    } catch (...) {
      // Called directly rather than through exec, so a failing rollback cannot replace the error
      // being rethrown.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  });
}

void Store::record_blob(const StoredBlob& blob, const std::filesystem::path& folder) {
  {
    std::lock_guard lock(recorded_mutex_);
    recorded_.rows.push_back(blob);
    auto& folders = recorded_.folders;
    // Each folder is listed once per batch: ten files in one folder cost one sync.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
    recorded_.recorded += 1;
  }
  commit_recorded();
}

void Store::commit_recorded() {
  std::unique_lock lock(recorded_mutex_);
  // Counters number the recorded rows. Say row 1 is being committed while two callers add rows 2
  // and 3: both wait, then one takes both rows (after = 1, upto = 3), and the other finds
  // committed = 3 and leaves without touching the disk.
  const uint64_t wanted = recorded_.recorded;
  const uint64_t from = recorded_.committed;
  while (recorded_.committed < wanted) {
    // One commit at a time: a second caller waits for it, then commits what is left.
    if (recorded_.committing) {
      // Waiting releases the mutex; the loop then checks again, as the finished commit may or may
      // not have included this caller's row.
      recorded_done_.wait(lock);
      continue;
    }
    recorded_.committing = true;
    // Emptied under the lock, so rows recorded during the disk work gather for the next batch.
    auto rows = std::exchange(recorded_.rows, {});
    auto folders = std::exchange(recorded_.folders, {});
    const uint64_t after = recorded_.committed;
    const uint64_t upto = recorded_.recorded;
    lock.unlock();
    std::exception_ptr failure;
    try {
      // Folders go first: a row must not become durable before the rename of the file it
      // describes.
      for (const auto& folder : folders) sync_folder(folder);
      upsert_blobs(rows);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    recorded_.committing = false;
    // Advances after a failure too. The batch has left the queue and is not put back, so its
    // waiters would otherwise never see their number reached.
    recorded_.committed = upto;
    if (failure) {
      // With after = 1 and upto = 3, rows 2 and 3 failed. A caller with from = 1 and wanted = 2
      // overlaps that range and throws; one that starts at from = 3 does not.
      recorded_.failed_after = after;
      recorded_.failed_upto = upto;
      recorded_.failure = failure;
    }
    recorded_done_.notify_all();
  }
  // Some of the rows this call waited for were in a commit that failed.
  if (recorded_.failure && recorded_.failed_upto > from && recorded_.failed_after < wanted)
    std::rethrow_exception(recorded_.failure);
}

// The stored-media server passes in the path it is asked for, which must equal the handle exactly;
// otherwise the answer is nullopt.
std::optional<std::string> Store::blob_mime(std::string_view handle) {
  return with_connection([&](sqlite3* db) -> std::optional<std::string> {
    Statement stmt(db, "SELECT mime FROM blobs WHERE handle = ?1");
    stmt.bind(1, handle);
    if (!stmt.step()) return std::nullopt;
    return stmt.column_text(0);
  });
}

}  // namespace store
