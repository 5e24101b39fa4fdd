// The state document commands on a real presenter.db.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "lib/commands.hpp"
#include "lib/local_state.hpp"
#include "support/command_call.hpp"
#include "support/scratch.hpp"

using commands::Json;

namespace {

// Each test gets its own folder and database. The order of the members matters: the folder exists
// before the state opens in it, and on the way out the command line goes first, then the state,
// then the folder.
class StateDocument : public ::testing::Test {
 protected:
  support::Scratch dir;
  std::unique_ptr<shell::ShellState> state = local_state::open(dir.path());

  commands::TaskPool local_data_line{1};

  commands::Answer call(const std::string& name, Json args = Json::object()) {
    // Just the two services these commands use are filled in. The call blocks until the answer
    // arrives, so calls in a test run strictly one after another.
    commands::Services services;
    services.state = state.get();
    services.local_data_line = &local_data_line;
    return support::call_and_wait(name, std::move(args), services);
  }

  // Runs SQL through a connection of its own, as another program would.
  std::string outside(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((dir.path() / "presenter.db").c_str(), &db);
    std::string out;
    char* error = nullptr;
    // Adds the first column of each row with nothing between them: rows 1 and 2 would read "12",
    // so a count of "1" and an id of "1" together mean a single row.
    sqlite3_exec(
        db, sql.c_str(),
        [](void* target, int, char** values, char**) {
          *static_cast<std::string*>(target) += values[0] ? values[0] : "NULL";
          return 0;
        },
        &out, &error);
    // An error replaces whatever rows came before it. The text is copied here because SQLite's own
    // copy is freed on the next line.
    if (error) out = std::string("error: ") + error;
    sqlite3_free(error);
    sqlite3_close(db);
    return out;
  }
};

TEST_F(StateDocument, ReadsBackExactlyWhatWasWrittenInOneRow) {
  auto first = call("state_read");
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value, nullptr);  // a new database has no document

  const std::string documents[] = {
      "{}",
      "",  // an empty document is a document, not its absence
      std::string("{\"version\":1,\"local\":\"Zo\xC3\xAB \\u0000\"}\n") + std::string(1, '\0') +
          "tail",
      std::string(2 * 1024 * 1024, 'x'),
  };
  for (const auto& doc : documents) {
    auto written = call("state_write", {{"json", doc}});
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(written.value, nullptr);
    auto read = call("state_read");
    ASSERT_TRUE(read.ok) << read.error;
    // Tells the empty document, a string, from the null that stands for no document.
    ASSERT_TRUE(read.value.is_string());
    EXPECT_EQ(read.value.get<std::string>(), doc);
    EXPECT_EQ(outside("SELECT count(*) FROM app_state"), "1");
    EXPECT_EQ(outside("SELECT id FROM app_state"), "1");
  }
}

TEST_F(StateDocument, ADatabaseFailureAnswersItsSentenceAndKeepsTheDocument) {
  ASSERT_TRUE(call("state_write", {{"json", "kept"}}).ok);
  // Another program holds the write lock longer than the store waits.
  sqlite3* other = nullptr;
  sqlite3_open((dir.path() / "presenter.db").c_str(), &other);
  sqlite3_busy_timeout(other, 0);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Shortens the store's own wait to 50 ms so that the blocked write fails quickly.
  state->store->with_connection([](sqlite3* db) { sqlite3_busy_timeout(db, 50); });
  auto blocked = call("state_write", {{"json", "lost"}});
  // The lock is released before the read below, which must find the earlier document and not
  // another lock failure.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.error.rfind("database error: ", 0), 0u) << blocked.error;
  EXPECT_EQ(call("state_read").value, "kept");

  // Dropped through a separate connection, so the store meets the missing table only when it next
  // reads.
  outside("DROP TABLE app_state");
  auto gone = call("state_read");
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, "database error: no such table: app_state");
}

}  // namespace
