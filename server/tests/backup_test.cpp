// backup and restore against the real server: a copy made while it serves is what it
// serves again after a kill and a restore, and a restore under a running server is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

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

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uid_t owner_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// The first column of each row `sql` answers in the catalogue at `db`, as text.
std::vector<std::string> column(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::vector<std::string> out;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << db;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(stmt) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return out;
}

std::size_t items_in(const fs::path& db) {
  return std::stoul(column(db, "SELECT count(*) FROM items").at(0));
}

// Folders whose name a restore's set-aside folder has.
std::vector<fs::path> set_aside_folders(const fs::path& data) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename().string().rfind("replaced-", 0) == 0 && !entry.is_symlink())
      out.push_back(entry.path());
  }
  return out;
}

// "20261218T043000Z" for `at`, as a restore names its set-aside folder.
std::string stamp_at(std::time_t at) {
  std::tm utc{};
  ::gmtime_r(&at, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// The set-aside folder a restore names in its output.
fs::path set_aside_of(const std::string& out) {
  const std::string said = "what it replaced is in ";
  const auto at = out.find(said);
  if (at == std::string::npos) return {};
  const auto from = at + said.size();
  return out.substr(from, out.find(" (", from) - from);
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
  const fs::path replaced = set_aside_of(restored.out);
  EXPECT_EQ(replaced.parent_path(), data_);
  EXPECT_NE(restored.out.find("; once the server serves the restored catalogue as it should, "
                              "remove it: rm -rf " +
                              replaced.string() + "\n"),
            std::string::npos)
      << restored.out;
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

// Two restores in a row (in one second, as a script runs them) each keep what they replaced.
TEST_F(Backup, TwoRestoresInARowEachKeepWhatTheyReplaced) {
  const auto before = titles();
  ASSERT_EQ(backup().status, 0);
  ASSERT_EQ(run_command({"seed", "purge", ids_[before.front()], "--data", data_.string()}).status,
            0);
  server_->kill_now();
  const auto first = restore();
  ASSERT_EQ(first.status, 0) << first.err;
  const auto second = restore();
  ASSERT_EQ(second.status, 0) << second.err;
  const fs::path one = set_aside_of(first.out), two = set_aside_of(second.out);
  EXPECT_NE(one, two);
  EXPECT_EQ(set_aside_folders(data_).size(), 2u);
  // The first holds the state from before either restore, the second the first's.
  EXPECT_EQ(items_in(one / "catalogue.db"), items_in(backups_ / "catalogue.db") - 1);
  EXPECT_EQ(items_in(two / "catalogue.db"), items_in(backups_ / "catalogue.db"));
  for (const fs::path& aside : {one, two})
    EXPECT_TRUE(fs::is_directory(aside / "media" / "objects")) << aside;
  start();
  EXPECT_EQ(titles(), before);
}

// A backup with one media file cut short and another deleted replaces nothing, and names both;
// the next backup into the same folder mends its copies from the data folder.
TEST_F(Backup, ABackupMissingOrCuttingAMediaFileIsRefusedNamingEach) {
  const auto before = titles();
  ASSERT_EQ(backup().status, 0);
  const auto keys = column(backups_ / "catalogue.db",
                           "SELECT storage_key FROM artifacts WHERE state = 'ready' AND "
                           "size_bytes > 5000 GROUP BY storage_key ORDER BY size_bytes DESC");
  ASSERT_GE(keys.size(), 2u);
  const fs::path cut = backups_ / "media" / "objects" / keys[0];
  const fs::path gone = backups_ / "media" / "objects" / keys[1];
  const auto size = fs::file_size(cut);
  fs::resize_file(cut, 5000);
  fs::remove(gone);
  server_.reset();

  const auto refused = restore();
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(cut.string() + " ("), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(") is damaged: it holds 5000 bytes where the catalogue says " +
                             std::to_string(size) + " bytes"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(gone.string() + " ("), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(") is missing"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("; nothing was restored"), std::string::npos) << refused.err;
  EXPECT_TRUE(set_aside_folders(data_).empty());
  EXPECT_FALSE(fs::exists(data_ / "restore-unfinished"));

  start();
  const auto again = backup();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(fs::file_size(cut), size);
  EXPECT_TRUE(fs::exists(gone));
  server_.reset();
  const auto restored = restore();
  ASSERT_EQ(restored.status, 0) << restored.err;
  start();
  EXPECT_EQ(titles(), before);
}

// A file the data folder itself holds damaged is copied, and named: the backup is not whole.
TEST_F(Backup, ABackupNamesAMediaFileTheDataFolderHoldsDamaged) {
  const auto before = titles();
  ASSERT_EQ(run_command({"seed", "break", ids_[before.front()], "--data", data_.string()}).status,
            0);
  const auto made = backup();
  EXPECT_EQ(made.status, 1);
  EXPECT_NE(made.err.find("catalogue-server: the backup in " + backups_.string() +
                          " is not whole, and restore refuses it: " +
                          (backups_ / "media" / "objects").string() + "/"),
            std::string::npos)
      << made.err;
  EXPECT_NE(made.err.find(") is damaged: its SHA-256 is not the catalogue's, as the data "
                          "folder's own file is damaged: its SHA-256 is not the catalogue's"),
            std::string::npos)
      << made.err;
}

// A restore killed while it copies media leaves its marker: the server refuses to start and
// says to run the restore again, which completes it.
TEST_F(Backup, ARestoreKilledPartwayIsCompletedByRunningItAgain) {
  // One media file larger than the catalogue (a deck of 1 MiB in an item of its own).
  const auto listed = std::to_string(titles().size());
  ASSERT_EQ(run_command({"seed", "enlarge", "--items", listed, "--large-file-mb", "1", "--data",
                         data_.string()})
                .status,
            0);
  const auto before = titles();
  ASSERT_EQ(backup().status, 0);
  ASSERT_EQ(run_command({"seed", "purge", ids_[before.front()], "--data", data_.string()}).status,
            0);
  server_->kill_now();

  // Files may grow to the catalogue's size and no further: the first larger media file the
  // restore writes ends it (SIGXFSZ), after it has put the catalogue in place.
  const auto limit = static_cast<rlim_t>(fs::file_size(backups_ / "catalogue.db") + 65536);
  std::uintmax_t largest = 0;
  for (const auto& entry : fs::recursive_directory_iterator(backups_ / "media"))
    if (entry.is_regular_file()) largest = std::max(largest, entry.file_size());
  ASSERT_GT(largest, limit) << "the seeded media has no file larger than its catalogue";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit lowered = old;
  lowered.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  const auto killed = restore();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(killed.status, -1) << killed.out << killed.err;
  ASSERT_TRUE(fs::exists(data_ / "restore-unfinished"));

  const auto refused = run_command({"serve", "--data", data_.string(), "--listen", "127.0.0.1:0"},
                                   "", {{"MEDIA_SIGNING_KEY", kTestSigningKey}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(
      refused.err.find("refusing to start: a restore into " + data_.string() + " was cut short"),
      std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("; run the same restore again (catalogue-server restore --data " +
                             data_.string() + " --from " + backups_.string() +
                             ", with the same --settings), which completes it, then start the "
                             "server"),
            std::string::npos)
      << refused.err;

  const auto completed = restore();
  ASSERT_EQ(completed.status, 0) << completed.err;
  EXPECT_NE(completed.out.find("completing the restore that was cut short"), std::string::npos)
      << completed.out;
  EXPECT_FALSE(fs::exists(data_ / "restore-unfinished"));
  const auto asides = set_aside_folders(data_);
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(set_aside_of(completed.out), asides.front());
  // What the first run replaced: the catalogue without the purged item.
  EXPECT_EQ(items_in(asides.front() / "catalogue.db"), items_in(backups_ / "catalogue.db") - 1);
  for (const auto& entry : fs::recursive_directory_iterator(data_))
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  start();
  EXPECT_EQ(titles(), before);
}

// Run as root against a data folder another user owns, backup and restore act as that user
// and follow none of the links that user could plant; a folder of a backup that is another
// user's, or that others may write in, is refused.
TEST_F(Backup, AsRootTheyActAsTheDataFoldersOwnerAndFollowNoLink) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "runs backup and restore as root on another user's data folder: run the "
                    "tests as root to run it";
  server_.reset();
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t owner = nobody->pw_uid;
  const gid_t group = nobody->pw_gid;
  for (const auto& entry : fs::recursive_directory_iterator(data_))
    ASSERT_EQ(::lchown(entry.path().c_str(), owner, group), 0) << entry.path();
  ASSERT_EQ(::chown(data_.c_str(), owner, group), 0);
  fs::create_directory(backups_);
  ASSERT_EQ(::chown(backups_.c_str(), owner, group), 0);
  fs::permissions(backups_, fs::perms::owner_all);

  // Root's own files, which the owner of the data folder may not touch.
  const fs::path victim = dir_.path() / "victim";
  fs::create_directory(victim);
  fs::permissions(victim, static_cast<fs::perms>(0755));
  const std::string words = "root's own words\n";
  std::ofstream(victim / "secret") << words;
  fs::permissions(victim / "secret", fs::perms::owner_read | fs::perms::owner_write);
  const auto untouched = [&](const std::string& after) {
    EXPECT_EQ(read_text(victim / "secret"), words) << after;
    EXPECT_EQ(mode_of(victim), 0755u) << after;
    EXPECT_EQ(owner_of(victim / "secret"), 0u) << after;
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(victim)) ++entries;
    EXPECT_EQ(entries, 1u) << after;
  };
  const auto refused_naming = [&](const RunResult& r, const fs::path& link) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("refusing to go on: " + link.string() + " is a symbolic link (to "),
              std::string::npos)
        << r.err;
    untouched(link.string());
  };

  // A link in the downloads to a file only root may read is not copied.
  const fs::path leak = data_ / "downloads" / "leak.deb";
  fs::create_symlink(victim / "secret", leak);
  refused_naming(backup(), leak);
  EXPECT_FALSE(fs::exists(fs::symlink_status(backups_ / "downloads" / "leak.deb")));
  fs::remove(leak);
  const auto made = backup();
  ASSERT_EQ(made.status, 0) << made.err;
  for (const auto& entry : fs::recursive_directory_iterator(backups_))
    EXPECT_EQ(owner_of(entry.path()), owner) << entry.path();

  // A folder of a backup that is another user's (here root's, holding a link that would have
  // had root delete the victim's files), or that others may write in.
  const fs::path roots = dir_.path() / "roots-backup";
  fs::create_directory(roots);
  fs::permissions(roots, fs::perms::owner_all);
  fs::create_directory_symlink(victim, roots / "downloads");
  const fs::path open = dir_.path() / "open-backup";
  fs::create_directory(open);
  ASSERT_EQ(::chown(open.c_str(), owner, group), 0);
  fs::permissions(open, fs::perms::all);
  struct Refused {
    std::vector<std::string> args;
    std::string says;
  };
  for (const Refused& r : std::vector<Refused>{
           {{"backup", "--data", data_.string(), "--to", roots.string()},
            "refusing to use " + roots.string() +
                ": it belongs to root, and backup and restore act as nobody, who owns the data "
                "folder; give it to nobody (chown -R nobody:"},
           {{"restore", "--data", data_.string(), "--from", roots.string()},
            "refusing to use " + roots.string() + ": it belongs to root"},
           {{"backup", "--data", data_.string(), "--to", open.string()},
            "refusing to use " + open.string() +
                ": its mode 0777 lets others write in it; make it its owner's alone (chmod 0700 " +
                open.string() + ")"}}) {
    const auto run = run_command(r.args);
    EXPECT_EQ(run.status, 1) << r.args[0];
    EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
    untouched(r.args[0] + " " + r.args[4]);
  }

  // The restore's own temporary file linked to root's file, and links named as its set-aside
  // folder would be for the next seconds.
  const fs::path part = data_ / ".catalogue.db.restoring.part";
  fs::create_symlink(victim / "secret", part);
  refused_naming(restore(), part);
  EXPECT_FALSE(fs::is_symlink(data_ / "catalogue.db"));
  fs::remove(part);
  std::vector<fs::path> planted;
  for (std::time_t at = std::time(nullptr), end = at + 5; at <= end; ++at) {
    planted.push_back(data_ / ("replaced-" + stamp_at(at)));
    fs::create_directory_symlink(victim, planted.back());
  }
  const auto restored = restore();
  ASSERT_EQ(restored.status, 0) << restored.err;
  untouched("the restore");
  const fs::path aside = set_aside_of(restored.out);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(aside))) << aside;
  for (const auto& link : planted) {
    EXPECT_NE(link, aside);
    EXPECT_TRUE(fs::is_symlink(link)) << link;
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data_ / "catalogue.db")));
  for (const auto& entry : fs::recursive_directory_iterator(data_)) {
    if (!entry.is_symlink()) {
      EXPECT_EQ(owner_of(entry.path()), owner) << entry.path();
    }
  }

  // A link in the backup is not followed into the data folder either.
  const fs::path stolen = backups_ / "media" / "objects" / "stolen";
  fs::create_symlink(victim / "secret", stolen);
  refused_naming(restore(), stolen);
}

}  // namespace
