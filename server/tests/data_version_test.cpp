// The database's data version: it moves with every commit, wherever it comes from, and
// stays put while nothing is committed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "store/sqlite/database.hpp"
#include "support/server_process.hpp"

using testing_support::TempDir;

namespace {

// Runs a table of commits against one database file, reading the version through `d` before and
// after each. The cases share the `notes` table and run in order, since the last one deletes the
// row the first inserted.
TEST(DataVersion, MovesWithEveryCommitAndOnlyThen) {
  TempDir dir;
  const std::string path = (dir.path() / "catalogue.db").string();
  store::sqlite::Database d(path);
  db::Connection other(path);
  other.exec("CREATE TABLE notes (n INTEGER)");

  struct Case {
    const char* commit;
    std::function<void()> apply;
  };
  const std::vector<Case> cases = {
      {"another connection of this process", [&] { other.exec("INSERT INTO notes VALUES (1)"); }},
      {"the database's own writer",
       [&] {
         store::sqlite::Database::Writer w(d);
         w.conn().exec("INSERT INTO notes VALUES (2)");
         w.commit();
       }},
      {"a commit after the log was checkpointed and emptied",
       [&] {
         // TRUNCATE cuts the write-ahead log to zero bytes, so the next commit is written from its
         // start again; the version must still differ.
         other.exec("PRAGMA wal_checkpoint(TRUNCATE)");
         other.exec("INSERT INTO notes VALUES (3)");
       }},
      {"another process",
       [&] {
         const pid_t child = ::fork();
         if (child == 0) {
           try {
             // The child opens its own connection because SQLite connections must not be used
             // across a fork.
             db::Connection c(path);
             c.exec("INSERT INTO notes VALUES (4)");
           } catch (...) {
             ::_exit(1);
           }
           ::_exit(0);
         }
         int status = 0;
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       }},
      {"a rolled-back write followed by a commit",
       [&] {
         other.exec("BEGIN IMMEDIATE; INSERT INTO notes VALUES (5); ROLLBACK");
         // Row 1 exists from the first case, so this delete really changes the database.
         other.exec("DELETE FROM notes WHERE n = 1");
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.commit);
    const auto before = d.data_version();
    // Asked again and again with nothing committed, it stays the same.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(d.data_version(), before);
    k.apply();
    const auto after = d.data_version();
    EXPECT_NE(after, before);
    EXPECT_EQ(d.data_version(), after);
  }
}

}  // namespace
