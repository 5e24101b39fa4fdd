#include "lib/local_state.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/process.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using TempDir = testing_support::TempDir;

// Reads one text value with a separate connection, as another program would.
std::string query(const fs::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::string out;
  sqlite3_exec(
      raw, sql.c_str(),
      [](void* target, int, char** values, char**) {
        *static_cast<std::string*>(target) += values[0] ? values[0] : "NULL";
        return 0;
      },
      &out, nullptr);
  sqlite3_close(raw);
  return out;
}

TEST(LocalState, FirstStartCreatesFolderDatabaseAndSchemaInWalMode) {
  TempDir tmp;
  fs::path data = tmp.path() / "nested" / "vov.evadovozureve.dovoderad";
  auto state = local_state::open(data);
  EXPECT_TRUE(fs::is_directory(data / "blobs"));
  EXPECT_EQ(state->blobs_dir, data / "blobs");
  fs::path db = data / "presenter.db";
  ASSERT_TRUE(fs::exists(db));
  EXPECT_EQ(query(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query(db,
                  "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
                  "WHERE name IN ('blobs','blobs_item','app_state') ORDER BY name)"),
            "app_state,blobs,blobs_item");
  EXPECT_EQ(query(db, "SELECT count(*) FROM app_state"), "0");
  EXPECT_EQ(state->store->read_state(), std::nullopt);
}

TEST(LocalState, LaterStartKeepsRowsAndAnEarlierBlobsTable) {
  TempDir tmp;
  fs::path data = tmp.path() / "app";
  fs::create_directories(data);
  {
    // A database left by an earlier build with a different blobs table.
    sqlite3* raw = nullptr;
    sqlite3_open((data / "presenter.db").c_str(), &raw);
    sqlite3_exec(raw,
                 "CREATE TABLE blobs (handle TEXT PRIMARY KEY, item_id TEXT, legacy INTEGER);"
                 "INSERT INTO blobs VALUES ('h', 'i', 7);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  local_state::open(data)->store->write_state("{\"version\":1}");
  auto again = local_state::open(data);
  EXPECT_EQ(again->store->read_state(), "{\"version\":1}");
  fs::path db = data / "presenter.db";
  EXPECT_EQ(query(db, "SELECT legacy FROM blobs"), "7");
  EXPECT_NE(query(db, "SELECT sql FROM sqlite_master WHERE name = 'blobs'").find("legacy"),
            std::string::npos);
}

// The company's decks and videos and the rep's own state are the account's
// alone: a first start makes them so whatever the umask, and a start after an
// earlier version, which left folders 0755 and files 0644, takes every other
// account's rights away. A link is not followed out of the folder.
TEST(LocalState, TheDataFolderIsTheAccountsAloneAlsoWhereAnEarlierVersionLeftItOpen) {
  using testing_support::mode_of;
  testing_support::ReadableByOthersUmask umask;
  TempDir tmp;
  fs::path data = tmp.path() / "share" / "vov.evadovozureve.dovoderad";
  fs::path db = data / "presenter.db";
  {
    auto state = local_state::open(data);
    state->store->write_state("{}");
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "blobs"), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      ASSERT_TRUE(fs::exists(db.string() + suffix));
      EXPECT_EQ(mode_of(db.string() + suffix), 0600u);
    }
    // The folder's parents are the system's, as the session makes them.
    EXPECT_EQ(mode_of(tmp.path() / "share"), 0755u);
  }

  // What an earlier version left.
  fs::create_directories(data / "updates");
  fs::create_directories(data / "other" / "deeper");
  testing_support::write_file(data / "blobs" / "i-v-a.bin", "video");
  testing_support::write_file(data / "blobs" / "i-v-a.thumb.jpg", "cover");
  testing_support::write_file(data / "updates" / "presenter-0.1.16.deb", "package");
  testing_support::write_file(data / "other" / "deeper" / "note.txt", "note");
  testing_support::write_file(tmp.path() / "outside.txt", "not ours");
  fs::create_symlink(tmp.path() / "outside.txt", data / "blobs" / "link.bin");
  for (const auto& folder :
       {data, data / "blobs", data / "updates", data / "other", data / "other" / "deeper"})
    fs::permissions(folder, fs::perms(0755));
  for (const auto& file :
       {db, data / "blobs" / "i-v-a.bin", data / "blobs" / "i-v-a.thumb.jpg",
        data / "updates" / "presenter-0.1.16.deb", data / "other" / "deeper" / "note.txt"})
    fs::permissions(file, fs::perms(0644));

  auto again = local_state::open(data);
  for (const auto& folder :
       {data, data / "blobs", data / "updates", data / "other", data / "other" / "deeper"}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(mode_of(folder), 0700u);
  }
  for (const auto& file :
       {db, data / "blobs" / "i-v-a.bin", data / "blobs" / "i-v-a.thumb.jpg",
        data / "updates" / "presenter-0.1.16.deb", data / "other" / "deeper" / "note.txt"}) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(mode_of(file), 0600u);
  }
  EXPECT_EQ(mode_of(tmp.path() / "outside.txt"), 0644u);
  EXPECT_EQ(again->store->read_state(), "{}");
}

TEST(LocalState, StateDocumentIsOneRowAndRefusesOtherIds) {
  TempDir tmp;
  auto state = local_state::open(tmp.path());
  state->store->write_state("");
  EXPECT_EQ(state->store->read_state(), "");  // empty text, not "no document"
  state->store->write_state("{}");
  state->store->write_state("{\"a\":2}");
  EXPECT_EQ(state->store->read_state(), "{\"a\":2}");
  fs::path db = tmp.path() / "presenter.db";
  EXPECT_EQ(query(db, "SELECT count(*) FROM app_state"), "1");
  EXPECT_THROW(state->store->with_connection([](sqlite3* conn) {
    store::Statement(conn, "INSERT INTO app_state (id, json) VALUES (2, 'x')").step();
  }),
               store::StoreError);
}

TEST(LocalState, BlobsExistingAsAFileDoesNotStopTheStart) {
  TempDir tmp;
  std::ofstream(tmp.path() / "blobs") << "not a folder";
  EXPECT_NO_THROW(local_state::open(tmp.path()));
}

TEST(LocalState, UnusableDataFolderFailsWithTheDatabaseMessage) {
  TempDir tmp;
  // A regular file where the data folder's parent should be: nothing can be
  // created below it, whoever runs the test.
  std::ofstream(tmp.path() / "file") << "x";
  try {
    local_state::open(tmp.path() / "file" / "app");
    FAIL() << "expected a start error";
  } catch (const local_state::StartError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("could not open the local presenter database: ", 0), 0u)
        << e.what();
  }
}

// SQLite keeps its old journal without an error where it cannot switch; the
// store must not open then. A database in memory and a temporary one are two
// real cases of it; the start turns the failure into the database sentence.
TEST(LocalState, ADatabaseThatKeepsAnotherJournalDoesNotOpen) {
  for (const char* name : {":memory:", ""}) {
    try {
      store::Store::open(name);
      ADD_FAILURE() << "opened \"" << name << "\"";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(
                    "the database did not switch to the write-ahead journal (it kept \"", 0),
                0u)
          << e.what();
    }
  }
}

TEST(LocalState, LocalDataFolderFollowsXdgThenHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";

  setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(local_state::data_dir(), fs::path("/x/data/vov.evadovozureve.dovoderad"));
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/rep", 1);
  EXPECT_EQ(local_state::data_dir(),
            fs::path("/home/rep/.local/share/vov.evadovozureve.dovoderad"));
  unsetenv("HOME");
  try {
    local_state::data_dir();
    ADD_FAILURE() << "expected a start error";
  } catch (const local_state::StartError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("the OS must provide a local data directory", 0), 0u);
  }

  if (old_xdg) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
}

TEST(WindowRule, OnlyTheDestructionOfExactlyMainEndsTheApplication) {
  using host::WindowEvent;
  struct Case {
    const char* label;
    WindowEvent event;
    bool ends;
  } cases[] = {
      {"main", WindowEvent::Destroyed, true},  {"main", WindowEvent::CloseRequested, false},
      {"main", WindowEvent::Focused, false},   {"stage", WindowEvent::Destroyed, false},
      {"Main", WindowEvent::Destroyed, false}, {"main2", WindowEvent::Destroyed, false},
      {"mai", WindowEvent::Destroyed, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(process::ends_application(c.label, c.event), c.ends) << c.label;
}

}  // namespace
