// backup and restore against the real server: a copy made while it serves is what it
// serves again after a kill and a restore, and a restore under a running server is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/seeded.hpp"
#include "support/server_process.hpp"

using namespace testing_support;

namespace {

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::size_t files_under(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) n += entry.is_regular_file();
  return n;
}

class Backup : public testing::Test {
 protected:
  void SetUp() override {
    copy_seeded_catalogue(data_);
    std::ifstream in(data_ / "seed-accounts.json");
    const Json seeded = Json::parse(in);
    for (const auto& a : seeded["accounts"]) {
      if (a["role"] == "rep" && a["active"] == true && a["mustChangePassword"] == false) rep_ = a;
    }
    start();
  }
  void start() {
    server_ = std::make_unique<ServerProcess>(
        data_, std::map<std::string, std::string>{{"DERIVATIONS", "off"}});
  }

  // The titles of the items a rep's manifest lists.
  std::vector<std::string> titles() {
    const Session s = sign_in(*server_, rep_["email"], rep_["password"]);
    const auto res = server_->client().Get("/api/sync/manifest", bearer(s.access));
    EXPECT_EQ(res->status, 200);
    std::vector<std::string> out;
    const Json manifest = Json::parse(res->body);
    for (const auto& item : manifest["items"]) {
      out.push_back(item["title"]);
      ids_[item["title"]] = item["itemId"];
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  RunResult backup() {
    return run_command({"backup", "--data", data_.string(), "--to", backups_.string()});
  }
  RunResult restore() {
    return run_command({"restore", "--data", data_.string(), "--from", backups_.string()});
  }

  TempDir dir_;
  const fs::path data_ = dir_.path() / "data";
  const fs::path backups_ = dir_.path() / "backups";
  Json rep_;
  std::map<std::string, std::string> ids_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(Backup, ACopyMadeWhileServingIsServedAgainAfterAKillAndARestore) {
  const auto before = titles();
  ASSERT_GE(before.size(), 2u);

  const auto first = backup();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("backed up " + data_.string() + " to " + backups_.string() +
                           ": the catalogue ("),
            std::string::npos)
      << first.out;
  const std::size_t media = files_under(data_ / "media" / "objects");
  ASSERT_GT(media, 0u);
  EXPECT_NE(first.out.find(std::to_string(media) + " new media files (" + std::to_string(media) +
                           " in all)"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(mode_of(backups_), 0700u);
  for (const auto& entry : fs::recursive_directory_iterator(backups_))
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
  EXPECT_EQ(files_under(backups_ / "media" / "objects"), media);
  // Into the same folder again: only what it lacks.
  const auto second = backup();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("0 new media files (" + std::to_string(media) + " in all)"),
            std::string::npos)
      << second.out;

  // A change after the backup, then a kill: the write-ahead log holds the change.
  const std::string gone = before.front();
  ASSERT_EQ(run_command({"seed", "purge", ids_[gone], "--data", data_.string()}).status, 0);
  EXPECT_EQ(titles().size(), before.size() - 1);

  // Under a running server, nothing is replaced.
  const auto refused = restore();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "catalogue-server: refusing to restore: a catalogue-server is serving " +
                             data_.string() + "; stop it first, then restore\n");
  EXPECT_EQ(titles().size(), before.size() - 1);

  server_->kill_now();
  ASSERT_TRUE(fs::exists(data_ / "catalogue.db-wal"));
  const auto restored = restore();
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(restored.out.find("restored " + data_.string() + " from " + backups_.string() +
                              ": the catalogue ("),
            std::string::npos)
      << restored.out;
  const auto aside = restored.out.substr(restored.out.find("what it replaced is in ") + 23);
  const fs::path replaced = aside.substr(0, aside.find('\n'));
  EXPECT_EQ(replaced.parent_path(), data_);
  for (const char* moved : {"catalogue.db", "catalogue.db-wal", "media", "downloads"})
    EXPECT_TRUE(fs::exists(replaced / moved)) << moved;
  EXPECT_FALSE(fs::exists(data_ / "catalogue.db-wal"));
  EXPECT_EQ(mode_of(data_ / "catalogue.db"), 0600u);

  start();
  EXPECT_EQ(titles(), before);
}

// While a restore holds the data folder, a server does not start on it.
TEST(Restore, AServerDoesNotStartWhileARestoreHoldsTheDataFolder) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const int held = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto r = run_command({"serve", "--data", data.string(), "--listen", "127.0.0.1:0"}, "",
                             {{"MEDIA_SIGNING_KEY", kTestSigningKey}});
  ::close(held);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "catalogue-server: refusing to start: a restore is replacing what " +
                       data.string() + " holds; start the server once it has finished\n");
  EXPECT_FALSE(fs::exists(data / "catalogue.db"));
}

// A damaged backup replaces nothing.
TEST_F(Backup, ADamagedBackupIsRefusedBeforeAnythingIsReplaced) {
  ASSERT_EQ(backup().status, 0);
  const auto size = fs::file_size(backups_ / "catalogue.db");
  {
    std::fstream f(backups_ / "catalogue.db", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 2));
    const std::string noise(8192, '\x5a');
    f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  const auto before = titles();
  server_.reset();
  const auto refused = restore();
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the backup's catalogue " + (backups_ / "catalogue.db").string() +
                             " is damaged (SQLite's integrity check: "),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("); nothing was restored"), std::string::npos) << refused.err;
  for (const auto& entry : fs::directory_iterator(data_))
    EXPECT_NE(entry.path().filename().string().rfind("replaced-", 0), 0u) << entry.path();
  start();
  EXPECT_EQ(titles(), before);
}

}  // namespace
