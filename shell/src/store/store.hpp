#pragma once
// presenter.db: one connection for the whole process behind one lock. The lock
// is held for one statement at a time and never across other I/O.
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// One row of `blobs`: a verified file in the blobs folder.
struct StoredBlob {
  std::string item_id;
  std::string version_id;
  std::string artifact_id;
  std::string handle;  // the file's absolute path
  int64_t size_bytes = 0;
  std::string checksum_sha256;
  std::string mime;
  std::string filename;
  std::string verified_at;  // decimal Unix seconds
};

// The store's one failure; its text is what every command answers.
class StoreError : public std::runtime_error {
 public:
  explicit StoreError(const std::string& cause) : std::runtime_error("database error: " + cause) {}
};

// One prepared statement, finalized on scope exit.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  void bind(int index, std::string_view text);
  // Without SQLite's own copy: `text` must outlive the statement's last step.
  void bind_borrowed(int index, std::string_view text);
  void bind(int index, int64_t value);
  void bind(int index, double value);
  // True while a row is available; throws StoreError on failure.
  bool step();
  std::string column_text(int index) const;
  int64_t column_int(int index) const;
  double column_double(int index) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Store {
 public:
  // Opens (creating when absent) the database with write-ahead journal and the
  // schema. Throws std::runtime_error carrying SQLite's own message.
  static std::unique_ptr<Store> open(const std::filesystem::path& path);

  // Runs fn(sqlite3*) with the lock held; fn must do database work only.
  template <typename Fn>
  auto with_connection(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(db_.get());
  }

  // The state document (row 1 of app_state), or nothing when it was never written.
  std::optional<std::string> read_state();
  void write_state(std::string_view json);

  // Every row, most recently verified first (text order of verified_at).
  std::vector<StoredBlob> list_blobs();
  // Deleting no row is success.
  void delete_blob(std::string_view handle);
  void delete_item_blobs(std::string_view item_id);
  // Inserts the row; an existing row of the same handle keeps its ids, mime
  // and filename and takes the new size, digest and time.
  void upsert_blob(const StoredBlob& blob);

  // Records the row of a verified file already on disk and just renamed into
  // `folder`, and returns once it is committed: one sync of the folders makes
  // the renames durable, then one transaction commits the rows. While one
  // download's commit runs, the rows of the downloads that finish meanwhile
  // wait and go together in the next, so concurrent downloads share their
  // syncs. A row is never committed before its file and its name are on disk.
  // Throws StoreError; a failed commit's rows are dropped (their files are
  // downloaded again), never committed later without their folder's sync.
  void record_blob(const StoredBlob& blob, const std::filesystem::path& folder);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // The media type recorded for a handle, if it has a row.
  std::optional<std::string> blob_mime(std::string_view handle);

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Store(sqlite3* db) : db_(db) {}
  void upsert_blobs(const std::vector<StoredBlob>& blobs);
  // Commits every row recorded so far, one another thread is committing
  // included (what a store dropped by a commit that failed, it throws for).
  void commit_recorded();

  std::unique_ptr<sqlite3, Closer> db_;
  std::mutex mutex_;

  // Rows recorded and not committed yet. Counted, so that a commit waits for
  // every row recorded before it, those another thread is committing included.
  struct Recorded {
    std::vector<StoredBlob> rows;
    std::vector<std::filesystem::path> folders;
    uint64_t recorded = 0;
    uint64_t committed = 0;
    bool committing = false;
    // The last failed commit: its rows (after `failed_after`, up to
    // `failed_upto`) and why, for every caller waiting on one of them.
    uint64_t failed_after = 0;
    uint64_t failed_upto = 0;
    std::exception_ptr failure;
  };
  std::mutex recorded_mutex_;
  std::condition_variable recorded_done_;
  Recorded recorded_;
};

}  // namespace store
