/*
 * Exercises the bookkeeping of stored downloads: how names become file paths, when a row is
 * committed, and how listing, deleting and purging keep rows and files in step. The fixture opens
 * a fresh data folder for each test, with its database and blobs folder. Rows go in through the
 * store and files are written separately, so a test can have either without the other. Commits are
 * checked through a second connection, and database failures are provoked by dropping the table.
 */
#include "download/blob_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "download/names.hpp"
#include "lib/local_state.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(BlobNames, SanitizeKeepsOnlyAsciiWordCharactersPerCharacter) {
  struct Case {
    std::string in, out;
  };
  for (const auto& tc : std::vector<Case>{
           {"abc_DEF-123", "abc_DEF-123"},
           {"a.b/c d", "a-b-c-d"},
           {"../..", "-----"},
           {"caf\xC3\xA9", "caf-"},             // one two-byte character, one dash
           {"\xE6\x97\xA5\xE6\x9C\xAC", "--"},  // two three-byte characters
           {"\xF0\x9F\x8E\xAC!", "--"},         // a four-byte character and a "!"
           {"a\xFF\xFE", "a--"},                // bytes that start no character
           {"", ""},
       })
    EXPECT_EQ(download::sanitize_component(tc.in), tc.out) << tc.in;

  // Each id is sanitized by itself and the results are joined with dashes: "it/em", "v.1" and "a"
  // give "it-em-v-1-a". Slashes and dots in an id therefore cannot add a folder or an extension.
  fs::path dir = "/data/blobs";
  EXPECT_EQ(download::blob_path(dir, "it/em", "v.1", "a"), "/data/blobs/it-em-v-1-a.bin");
  EXPECT_EQ(download::part_path(dir, "i", "v", "a"), "/data/blobs/i-v-a.part");
  EXPECT_EQ(download::cover_path(dir, "i", "v", "a"), "/data/blobs/i-v-a.thumb.jpg");
}

class BlobStore : public ::testing::Test {
 protected:
  // Declared before the state so that the folder exists when the store opens in it and is removed
  // only after the store has closed.
  TempDir dir;
  std::unique_ptr<shell::ShellState> state = local_state::open(dir.path());
  fs::path blobs() const { return state->blobs_dir; }

  // Fills the fields by position and writes no file; the size is 5 whatever a test later puts on
  // disk. The handle is the full path of the file in the blobs folder.
  store::StoredBlob row(const std::string& item, const std::string& file,
                        const std::string& verified_at = "1700000000") {
    return {item,        "v1",    "a1",       (blobs() / file).string(), 5, "ab",
            "video/mp4", "f.mp4", verified_at};
  }
  // The rows another connection sees: the committed ones only.
  std::vector<std::string> committed_items() {
    // A separate read-only connection cannot see what the store's own connection has yet to
    // commit. If the database does not open, or the query cannot be prepared, the list comes back
    // empty.
    sqlite3* db = nullptr;
    std::vector<std::string> items;
    if (sqlite3_open_v2((dir.path() / "presenter.db").c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, "SELECT item_id FROM blobs ORDER BY item_id", -1, &stmt, nullptr);
      while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
        items.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      // The statement must go before the connection, since sqlite3_close refuses while one is
      // outstanding. Finalizing a null statement does nothing.
      sqlite3_finalize(stmt);
    }
    // Also reached when opening failed, because SQLite normally hands back a handle that still has
    // to be closed.
    sqlite3_close(db);
    return items;
  }
  // Drops the table through the store itself, so its next statement on blobs fails with "no such
  // table".
  void break_database() {
    state->store->with_connection(
        [](sqlite3* db) { sqlite3_exec(db, "DROP TABLE blobs", nullptr, nullptr, nullptr); });
  }
};

TEST_F(BlobStore, ARecordedRowIsCommittedBeforeItsDownloadEnds) {
  auto& store = *state->store;
  store.record_blob(row("a", "a.bin"), blobs());
  EXPECT_EQ(committed_items(), std::vector<std::string>{"a"});

  // Downloads finishing together: every row committed once each call returned, none lost
  // while another thread's commit ran.
  std::vector<std::string> all{"a"};
  std::vector<std::thread> downloads;
  // Six threads of twenty rows, t0-100 to t5-119, make 121 expected rows together with "a".
  for (int t = 0; t < 6; ++t) {
    for (int i = 0; i < 20; ++i)
      all.push_back("t" + std::to_string(t) + "-" + std::to_string(100 + i));
    // The thread takes its own copy of t, as the loop goes on changing it. The list of expected
    // ids is touched by the main thread alone and needs no lock.
    downloads.emplace_back([this, &store, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(100 + i);
        store.record_blob(row(id, id + ".bin"), blobs());
      }
    });
  }
  // Every record_blob call has returned once the threads are joined, so all rows must be visible
  // to the other connection from here on.
  for (auto& d : downloads) d.join();
  std::sort(all.begin(), all.end());
  auto committed = committed_items();
  std::sort(committed.begin(), committed.end());
  EXPECT_EQ(committed, all);
}

TEST_F(BlobStore, ARowWhoseFolderCannotBeSyncedIsNeverCommitted) {
  auto& store = *state->store;
  // The second argument is the folder to sync before the commit; this one does not exist, so the
  // call throws.
  EXPECT_THROW(store.record_blob(row("lost", "lost.bin"), dir.path() / "no-such-folder"),
               store::StoreError);
  // Dropped with its batch: the store goes on, and the file is fetched again.
  store.record_blob(row("kept", "kept.bin"), blobs());
  // A further write after the failure: neither it nor the row before it may carry the lost row
  // into the database.
  store.write_state("{}");
  EXPECT_EQ(committed_items(), std::vector<std::string>{"kept"});
}

TEST_F(BlobStore, ListDropsRowsWhoseFileHasGoneAndSortsByTextOfTime) {
  for (auto [file, at] :
       std::vector<std::pair<std::string, std::string>>{{"late.bin", "1700000000"},
                                                        {"early.bin", "999999999"},
                                                        {"zero.bin", "0"},
                                                        {"gone.bin", "1800000000"}}) {
    state->store->upsert_blob(row("i-" + file, file, at));
    // The row for gone.bin is left without a file, although its time would sort it above
    // 1700000000.
    if (file != "gone.bin") write_file(blobs() / file, "x");
  }
  auto listed = blob_store::list(*state->store);
  std::vector<std::string> order;
  for (const auto& b : listed) order.push_back(b["verifiedAt"]);
  // Text order: a nine-digit time sorts above a later ten-digit one.
  EXPECT_EQ(order, (std::vector<std::string>{"999999999", "1700000000", "0"}));
  // The store itself now holds three of the four rows: listing deletes the stale row instead of
  // merely leaving it out.
  EXPECT_EQ(state->store->list_blobs().size(), 3u);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(
      listed[0].dump(),
      R"({"itemId":"i-early.bin","versionId":"v1","artifactId":"a1","handle":")" +
          (blobs() / "early.bin").string() +
          R"(","sizeBytes":5,"checksumSha256":"ab","mime":"video/mp4","filename":"f.mp4","verifiedAt":"999999999"})");

  break_database();
  // The inner catch checks the message and throws again, so that the outer check still sees the
  // exception's type.
  EXPECT_THROW(
      {
        try {
          blob_store::list(*state->store);
        } catch (const store::StoreError& e) {
          EXPECT_STREQ(e.what(), "database error: no such table: blobs");
          throw;
        }
      },
      store::StoreError);
}

// The handle identifies a row: a second upsert for x.bin under another item id updates the first
// row. Size, checksum and time take the new values, while the ids, type and file name stay as
// first stored.
TEST_F(BlobStore, UpsertKeepsIdsMimeAndNameOfExistingRow) {
  state->store->upsert_blob(row("item", "x.bin", "100"));
  auto changed = row("other", "x.bin", "200");
  changed.mime = "image/png";
  changed.filename = "g.png";
  changed.size_bytes = 9;
  changed.checksum_sha256 = "cd";
  state->store->upsert_blob(changed);
  auto rows = state->store->list_blobs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].item_id, "item");
  EXPECT_EQ(rows[0].mime, "video/mp4");
  EXPECT_EQ(rows[0].filename, "f.mp4");
  EXPECT_EQ(rows[0].size_bytes, 9);
  EXPECT_EQ(rows[0].checksum_sha256, "cd");
  EXPECT_EQ(rows[0].verified_at, "200");
}

TEST_F(BlobStore, DeleteRemovesRowFileAndCover) {
  state->store->upsert_blob(row("i", "i-v-a.bin"));
  write_file(blobs() / "i-v-a.bin", "data");
  write_file(blobs() / "i-v-a.thumb.jpg", "jpg");
  write_file(blobs() / "j-v-a.bin", "kept");
  // No row for this one: its file and cover go all the same.
  write_file(blobs() / "k-v-a.bin", "data");
  write_file(blobs() / "k-v-a.thumb.jpg", "jpg");

  // Standard error is captured across all three deletions, so a missing row or a missing cover
  // must pass without a message.
  testing::internal::CaptureStderr();
  blob_store::delete_blob(*state->store, state->blobs_dir, (blobs() / "i-v-a.bin").string());
  blob_store::delete_blob(*state->store, state->blobs_dir, (blobs() / "k-v-a.bin").string());
  // A stored file whose cover never existed: nothing is said.
  blob_store::delete_blob(*state->store, state->blobs_dir, (blobs() / "j-v-a.bin").string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_TRUE(state->store->list_blobs().empty());
  // A default-constructed iterator is the end iterator, so equality means the folder is empty; the
  // third call has removed j-v-a.bin too.
  EXPECT_EQ(fs::directory_iterator(blobs()), fs::directory_iterator());
}

// Only a file directly inside the blobs folder may be removed. The handles try a path outside it,
// a climb through "..", a nested folder, a symbolic link, a relative path and the database itself.
TEST_F(BlobStore, DeleteOutsideBlobsFolderRemovesNoFile) {
  fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "sub");
  write_file(outside / "victim.bin", "v");
  write_file(outside / "sub" / "victim.bin", "v");
  fs::create_directory_symlink(outside / "sub", blobs() / "link");
  fs::create_directories(blobs() / "nested");
  write_file(blobs() / "nested" / "deep.bin", "d");

  for (std::string handle : {
           (outside / "victim.bin").string(),
           (blobs() / ".." / "outside" / "victim.bin").string(),
           (blobs() / "nested" / "deep.bin").string(),
           (blobs() / "link" / "victim.bin").string(),
           // Lexically this is blobs/victim.bin (absent); the system would
           // have followed the link to outside/victim.bin.
           (blobs() / "link" / ".." / "victim.bin").string(),
           (blobs() / "nested" / "..").string(),
           std::string("blobs/victim.bin"),
           (dir.path() / "presenter.db").string(),
       }) {
    // Each handle gets a row first, to show that the row is deleted even when its file is left
    // alone.
    state->store->upsert_blob({"i", "v", "a", handle, 1, "ab", "m", "f", "1"});
    blob_store::delete_blob(*state->store, state->blobs_dir, handle);
    EXPECT_TRUE(state->store->list_blobs().empty()) << handle;
  }
  EXPECT_TRUE(fs::exists(outside / "victim.bin"));
  EXPECT_TRUE(fs::exists(outside / "sub" / "victim.bin"));
  EXPECT_TRUE(fs::exists(blobs() / "nested" / "deep.bin"));
  EXPECT_TRUE(fs::exists(dir.path() / "presenter.db"));
}

TEST_F(BlobStore, DeleteThatCannotRemoveWritesOneLineAndSucceeds) {
  // unlink never removes a folder, whoever runs the test.
  fs::create_directory(blobs() / "d.bin");
  auto handle = (blobs() / "d.bin").string();
  state->store->upsert_blob({"i", "v", "a", handle, 1, "ab", "m", "f", "1"});
  testing::internal::CaptureStderr();
  blob_store::delete_blob(*state->store, state->blobs_dir, handle);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[presenter] could not delete " + handle + ": Is a directory\n");
  // The row is gone although the entry stays on disk, so the failure is reported but does not undo
  // the deletion.
  EXPECT_TRUE(state->store->list_blobs().empty());
}

TEST_F(BlobStore, DatabaseFailureComesBeforeAnyFileIsTouched) {
  write_file(blobs() / "i-v-a.bin", "data");
  // With the table gone the row cannot be deleted, and both calls must throw before they reach the
  // file. The other order could leave a row whose file is already lost.
  break_database();
  EXPECT_THROW(
      blob_store::delete_blob(*state->store, state->blobs_dir, (blobs() / "i-v-a.bin").string()),
      store::StoreError);
  EXPECT_THROW(blob_store::delete_item(*state->store, state->blobs_dir, "i"), store::StoreError);
  EXPECT_TRUE(fs::exists(blobs() / "i-v-a.bin"));
}

TEST_F(BlobStore, PurgeCountsFilesBytesAndWhatIsLeft) {
  state->store->upsert_blob(row("item", "item-v1-a1.bin"));
  state->store->upsert_blob(row("other", "other-v1-a1.bin"));
  write_file(blobs() / "item-v1-a1.bin", std::string(1000, 'b'));
  write_file(blobs() / "item-v1-a1.thumb.jpg", std::string(50, 'c'));
  write_file(blobs() / "item-v2-a1.part", std::string(10, 'p'));
  fs::create_directory(blobs() / "item-sub");
  write_file(blobs() / "item-sub" / "inner", "keep me");
  write_file(blobs() / "other-v1-a1.bin", "other");
  write_file(blobs() / "itemx-v1-a1.bin", "no dash after the id");

  // The purge takes names that begin with "item-". The blob, cover and partial download give 3
  // files and 1000 + 50 + 10 = 1060 bytes; the folder item-sub matches but is not removed, which
  // makes filesLeft 1. "itemx-" lacks the dash after the id and stays.
  auto purge = blob_store::delete_item(*state->store, state->blobs_dir, "item");
  EXPECT_EQ(blob_store::to_json(purge).dump(), R"({"files":3,"bytes":1060,"filesLeft":1})");
  EXPECT_TRUE(fs::exists(blobs() / "item-sub" / "inner"));
  EXPECT_TRUE(fs::exists(blobs() / "other-v1-a1.bin"));
  EXPECT_TRUE(fs::exists(blobs() / "itemx-v1-a1.bin"));
  auto rows = state->store->list_blobs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].item_id, "other");

  // Nothing of the item left: all zeros.
  fs::remove_all(blobs() / "item-sub");
  EXPECT_EQ(
      blob_store::to_json(blob_store::delete_item(*state->store, state->blobs_dir, "item")).dump(),
      R"({"files":0,"bytes":0,"filesLeft":0})");
}

TEST_F(BlobStore, PurgeRemovesSymlinkNotItsTarget) {
  fs::path target = dir.path() / "target.bin";
  write_file(target, std::string(500, 't'));
  fs::create_symlink(target, blobs() / "it-v-a.bin");
  auto purge = blob_store::delete_item(*state->store, state->blobs_dir, "it");
  EXPECT_EQ(purge.files, 1u);
  // The link counts as one file of no bytes: the 500 bytes of its target are not freed, so they
  // are not reported.
  EXPECT_EQ(purge.bytes, 0u);
  EXPECT_FALSE(fs::is_symlink(blobs() / "it-v-a.bin"));
  EXPECT_EQ(read_file(target), std::string(500, 't'));
}

TEST_F(BlobStore, PurgeMatchesThroughTheSanitizedId) {
  write_file(blobs() / "caf---v-a.bin", "x");  // "café/" sanitized is "caf--"
  write_file(blobs() / "caf--v-a.bin", "another id");
  state->store->upsert_blob(row("caf\xC3\xA9/", "caf---v-a.bin"));
  // The sanitized id "caf--" plus the joining dash gives the prefix "caf---". The name
  // "caf--v-a.bin" has only two dashes before its "v" and belongs to another id.
  auto purge = blob_store::delete_item(*state->store, state->blobs_dir, "caf\xC3\xA9/");
  EXPECT_EQ(purge.files, 1u);
  EXPECT_FALSE(fs::exists(blobs() / "caf---v-a.bin"));
  EXPECT_TRUE(fs::exists(blobs() / "caf--v-a.bin"));
  EXPECT_TRUE(state->store->list_blobs().empty());
}

TEST_F(BlobStore, PurgeWithoutBlobsFolderStillDeletesRows) {
  state->store->upsert_blob(row("item", "item-v1-a1.bin"));
  // A missing folder counts as nothing to remove: the purge reports zeros, does not throw, and
  // still deletes the item's rows.
  fs::remove_all(blobs());
  auto purge = blob_store::delete_item(*state->store, state->blobs_dir, "item");
  EXPECT_EQ(purge.files + purge.bytes + purge.files_left, 0u);
  EXPECT_TRUE(state->store->list_blobs().empty());
}

}  // namespace
