// backup and restore: a copy of the data folder made while the server runs, and put back
// in place of the data folder's with the server stopped.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/data_folder.hpp"
#include "settings.hpp"
#include "util/files.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

// An SQLite connection, closed when it goes.
class Database {
 public:
  Database(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("could not open " + path + ": " + why);
    }
    sqlite3_busy_timeout(db_, 30000);
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  sqlite3* raw() const { return db_; }

  // The first column of the first row `sql` answers, as text.
  std::string value(const char* sql) const {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    std::string out;
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      if (const auto* text = sqlite3_column_text(stmt, 0))
        out = reinterpret_cast<const char*>(text);
    }
    const std::string why = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error(why);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

struct Counts {
  long long items = 0;
  long long accounts = 0;
};

Counts counts_of(const Database& db) {
  return {std::stoll(db.value("SELECT count(*) FROM items")),
          std::stoll(db.value("SELECT count(*) FROM users"))};
}

std::string counted(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string catalogue_said(const Counts& c) {
  return "the catalogue (" + counted(c.items, "item", "items") + ", " +
         counted(c.accounts, "account", "accounts") + ")";
}

// A folder made (with its parents) or kept its owner's alone.
void private_folder(const fs::path& path, const std::string& role) {
  if (!files::make_private_folders(path.string()) || ::chmod(path.c_str(), 0700) != 0) {
    throw std::runtime_error("could not create " + path.string() + ": " +
                             files::failure_cause(errno, role));
  }
}

// Copies `from` to `to` (mode 0600) through a temporary name beside it, flushed before it
// takes its name: a copy cut short never passes for a whole one.
void copy_private(const fs::path& from, const fs::path& to, const std::string& role) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    throw std::runtime_error("could not read " + from.string() + ": " + std::strerror(errno));
  }
  const fs::path part = to.string() + ".part";
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    throw std::runtime_error("could not write " + part.string() + ": " +
                             files::failure_cause(err, role));
  }
  std::string failure;
  if (::fchmod(out, 0600) != 0) failure = "could not write " + part.string();
  std::vector<char> buffer(1 << 20);
  while (failure.empty()) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = "could not read " + from.string() + ": " + std::strerror(errno);
    if (n <= 0) break;
    if (!files::write_all(out, buffer.data(), static_cast<std::size_t>(n)))
      failure = "could not write " + part.string() + ": " + files::failure_cause(errno, role);
  }
  if (failure.empty() && ::fsync(out) != 0)
    failure = "could not write " + part.string() + ": " + files::failure_cause(errno, role);
  ::close(in);
  ::close(out);
  std::error_code ec;
  if (failure.empty()) fs::rename(part, to, ec);
  if (failure.empty() && ec) failure = "could not write " + to.string() + ": " + ec.message();
  if (!failure.empty()) {
    fs::remove(part, ec);
    throw std::runtime_error(failure);
  }
}

// Copies every file under `from` that `to` lacks; answers how many it copied and how many
// `from` holds. Stored media never change once written, so a file there is the same file.
std::pair<std::size_t, std::size_t> copy_missing(const fs::path& from, const fs::path& to,
                                                 const std::string& role) {
  private_folder(to, role);
  std::size_t copied = 0, all = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path target = to / fs::relative(it->path(), from);
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) {
      private_folder(target, role);
    } else if (it->is_regular_file(kind_ec)) {
      ++all;
      if (!fs::exists(target, kind_ec)) {
        copy_private(it->path(), target, role);
        ++copied;
      }
    }
  }
  if (ec) throw std::runtime_error("could not read " + from.string() + ": " + ec.message());
  return {copied, all};
}

// The published builds and their manifests as they are now: what the backup held before
// and the folder no longer does goes, so old builds do not pile up in the backup.
std::size_t copy_downloads(const fs::path& from, const fs::path& to) {
  private_folder(to, "the backup folder");
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_ec;
    if (name.front() == '.' || !it->is_regular_file(kind_ec)) continue;
    names.push_back(name);
    const fs::path target = to / name;
    // A build's name holds its version; a manifest is small and changes in place.
    const bool same = fs::exists(target, kind_ec) && it->path().extension() != ".json" &&
                      fs::file_size(target, kind_ec) == it->file_size(kind_ec);
    if (!same) copy_private(it->path(), target, "the backup folder");
  }
  if (ec) throw std::runtime_error("could not read " + from.string() + ": " + ec.message());
  for (fs::directory_iterator it(to, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
  }
  return names.size();
}

// Files SQLite made beside the catalogue while root read it belong to the catalogue's
// owner, or that owner's server could not open the catalogue any more.
void give_side_files_to_owner(const std::string& db) {
  if (::geteuid() != 0) return;
  struct stat owner {};
  if (::stat(db.c_str(), &owner) != 0) return;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = db + suffix;
    struct stat st {};
    if (::lstat(side.c_str(), &st) == 0 && st.st_uid != owner.st_uid)
      ::lchown(side.c_str(), owner.st_uid, owner.st_gid);
  }
}

// A consistent copy of the catalogue, taken in one read of it while the server may write:
// the copy is the catalogue as it was at one moment.
Counts copy_catalogue(const std::string& db, const fs::path& to) {
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0) {
    throw std::runtime_error("there is no catalogue at " + db + " to back up");
  }
  const fs::path part = to / "catalogue.db.part";
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    fs::remove(part.string() + suffix, ec);
  // Made here first, so that SQLite opens a file that is already its owner's alone.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("could not write " + part.string() + ": " +
                             files::failure_cause(errno, "the backup folder"));
  }
  ::close(fd);
  Counts counts;
  std::string failure;
  {
    Database source(db, SQLITE_OPEN_READONLY);
    Database copy(part.string(), SQLITE_OPEN_READWRITE);
    sqlite3_backup* backup = sqlite3_backup_init(copy.raw(), "main", source.raw(), "main");
    if (!backup)
      throw std::runtime_error(std::string("could not copy the catalogue: ") +
                               sqlite3_errmsg(copy.raw()));
    int rc = SQLITE_OK;
    for (int tries = 0; tries < 600; ++tries) {
      rc = sqlite3_backup_step(backup, -1);
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
      sqlite3_sleep(50);
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
      failure = std::string("could not copy the catalogue ") + db + ": " + sqlite3_errstr(rc);
    } else {
      counts = counts_of(copy);
    }
  }
  give_side_files_to_owner(db);
  if (failure.empty()) {
    const int out = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (out < 0 || ::fsync(out) != 0) failure = "could not flush " + part.string();
    if (out >= 0) ::close(out);
  }
  if (failure.empty()) {
    fs::rename(part, to / "catalogue.db", ec);
    if (ec) failure = "could not write " + (to / "catalogue.db").string() + ": " + ec.message();
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(part.string() + suffix, ec);
  if (!failure.empty()) {
    fs::remove(part, ec);
    throw std::runtime_error(failure);
  }
  return counts;
}

std::optional<std::string> settings_file_of(const Args& args) {
  if (args.has("settings")) return args.get("settings");
  return std::nullopt;
}

// "20261218T043000Z": when, in a name.
std::string stamp_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Gives `path`, and all it holds, to `uid`:`gid`.
void give_tree(const fs::path& path, uid_t uid, gid_t gid) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  if (::lchown(path.c_str(), uid, gid) != 0) {
    throw std::runtime_error("could not give " + path.string() +
                             " to its user: " + std::strerror(errno));
  }
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (::lchown(it->path().c_str(), uid, gid) != 0) {
      throw std::runtime_error("could not give " + it->path().string() +
                               " to its user: " + std::strerror(errno));
    }
  }
}

// Moves what a restore replaces into one folder of the data folder, never deleting it.
class SetAside {
 public:
  SetAside(const fs::path& data_dir, const std::string& stamp)
      : folder_(data_dir / ("replaced-" + stamp)), stamp_(stamp) {}

  const fs::path& folder() const { return folder_; }
  const std::vector<fs::path>& moved() const { return moved_; }

  void move(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return;
    if (moved_.empty()) private_folder(folder_, "the data folder");
    fs::path to = folder_ / path.filename();
    fs::rename(path, to, ec);
    // On another file system (a setting put it outside the data folder): beside itself.
    if (ec == std::errc::cross_device_link) {
      to = path.string() + ".replaced-" + stamp_;
      fs::rename(path, to, ec);
    }
    if (ec) throw std::runtime_error("could not move " + path.string() + " aside: " + ec.message());
    moved_.push_back(to);
  }

 private:
  fs::path folder_;
  std::string stamp_;
  std::vector<fs::path> moved_;
};

}  // namespace

int backup(const Args& args) {
  if (!args.has("to")) {
    std::fputs("catalogue-server: backup needs --to DIR, the folder the copy goes in\n", stderr);
    return 2;
  }
  const auto s = settings::load(setting_overrides(args), settings_file_of(args));
  const fs::path to = args.get("to");
  private_folder(to, "the backup folder");

  const Counts counts = copy_catalogue(s.database_path, to);
  std::string said = catalogue_said(counts);
  std::error_code ec;
  if (fs::exists(s.key_file, ec)) {
    private_folder(to / "secrets", "the backup folder");
    copy_private(s.key_file, to / "secrets" / fs::path(s.key_file).filename(), "the backup folder");
    said += ", the signing key";
  }
  // After the catalogue: every file its copy names was stored before it.
  const fs::path objects = fs::path(s.media_root) / "objects";
  if (fs::is_directory(objects, ec)) {
    private_folder(to / "media", "the backup folder");
    const auto [copied, all] = copy_missing(objects, to / "media" / "objects", "the backup folder");
    said += ", " + counted(static_cast<long long>(copied), "new media file", "new media files") +
            " (" + std::to_string(all) + " in all)";
  }
  if (fs::is_directory(s.downloads_dir, ec)) {
    const auto files = copy_downloads(s.downloads_dir, to / "downloads");
    said += ", " + counted(static_cast<long long>(files), "download", "downloads");
  }
  if (!files::sync_folder(to.string())) throw std::runtime_error("could not flush " + to.string());
  std::printf("backed up %s to %s: %s\n", s.data_dir.c_str(), to.c_str(), said.c_str());
  return 0;
}

int restore(const Args& args) {
  if (!args.has("from")) {
    std::fputs("catalogue-server: restore needs --from DIR, the folder of a backup\n", stderr);
    return 2;
  }
  const auto s = settings::load(setting_overrides(args), settings_file_of(args));
  const fs::path from = args.get("from");
  const fs::path backup_db = from / "catalogue.db";
  std::error_code ec;
  if (!fs::is_regular_file(backup_db, ec)) {
    throw std::runtime_error("there is no backup in " + from.string() +
                             ": it holds no catalogue.db (catalogue-server backup makes one)");
  }
  struct stat data_st {};
  if (::stat(s.data_dir.c_str(), &data_st) != 0 || !S_ISDIR(data_st.st_mode)) {
    throw std::runtime_error("there is no data folder at " + s.data_dir +
                             ": the server makes it when it first starts; start it once, stop "
                             "it, then restore");
  }
  const DataFolderLock restoring(s.data_dir, DataFolderLock::Kind::restoring);
  if (!restoring.held()) {
    std::fprintf(stderr,
                 "catalogue-server: refusing to restore: a catalogue-server is serving %s; stop "
                 "it first, then restore\n",
                 s.data_dir.c_str());
    return 1;
  }

  // 1: the backup's catalogue, copied beside the data's and checked before anything else
  // is touched: a damaged backup replaces nothing.
  const fs::path db = s.database_path;
  const fs::path incoming = db.parent_path() / ("." + db.filename().string() + ".restoring");
  copy_private(backup_db, incoming, "the data folder");
  Counts counts;
  std::string finding;
  try {
    const Database copy(incoming.string(), SQLITE_OPEN_READWRITE);
    finding = copy.value("PRAGMA integrity_check");
    if (finding == "ok") counts = counts_of(copy);
  } catch (const std::exception& e) {
    finding = e.what();
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"})
    fs::remove(incoming.string() + suffix, ec);
  if (finding != "ok") {
    fs::remove(incoming, ec);
    throw std::runtime_error("the backup's catalogue " + backup_db.string() +
                             " is damaged (SQLite's integrity check: " + finding +
                             "); nothing was restored");
  }

  // 2: what is there now, the write-ahead log and shared memory of a server that was
  // killed included (SQLite would replay that log onto the restored catalogue), moved aside.
  SetAside aside(s.data_dir, stamp_now());
  for (const char* suffix : {"-wal", "-shm", "-journal", ""}) aside.move(db.string() + suffix);
  fs::rename(incoming, db, ec);
  if (ec) throw std::runtime_error("could not put the catalogue in place: " + ec.message());
  std::string said = catalogue_said(counts);

  const fs::path backup_key = from / "secrets" / fs::path(s.key_file).filename();
  if (fs::is_regular_file(backup_key, ec)) {
    aside.move(s.key_file);
    private_folder(fs::path(s.key_file).parent_path(), "the data folder");
    copy_private(backup_key, s.key_file, "the data folder");
    said += ", the signing key";
  }
  if (fs::is_directory(from / "media" / "objects", ec)) {
    aside.move(s.media_root);
    private_folder(s.media_root, "the data folder");
    const auto copied = copy_missing(from / "media" / "objects", fs::path(s.media_root) / "objects",
                                     "the data folder")
                            .first;
    said += ", " + counted(static_cast<long long>(copied), "media file", "media files");
  }
  if (fs::is_directory(from / "downloads", ec)) {
    aside.move(s.downloads_dir);
    const auto copied = copy_missing(from / "downloads", s.downloads_dir, "the data folder").first;
    said += ", " + counted(static_cast<long long>(copied), "download", "downloads");
  }

  // 3: all of it the data folder owner's, whose server opens it next.
  if (::geteuid() == 0) {
    for (const fs::path& restored : {db, fs::path(s.key_file), fs::path(s.media_root),
                                     fs::path(s.downloads_dir), aside.folder()}) {
      give_tree(restored, data_st.st_uid, data_st.st_gid);
    }
    // The key's own folder too, when it is one of the data folder's (secrets/).
    const fs::path key_folder = fs::path(s.key_file).parent_path();
    if (key_folder.parent_path().lexically_normal() == fs::path(s.data_dir).lexically_normal())
      give_tree(key_folder, data_st.st_uid, data_st.st_gid);
    for (const auto& moved : aside.moved()) give_tree(moved, data_st.st_uid, data_st.st_gid);
  }
  files::sync_folder(db.parent_path().string());
  files::sync_folder(s.data_dir);
  std::printf("restored %s from %s: %s\n", s.data_dir.c_str(), from.c_str(), said.c_str());
  if (!aside.moved().empty()) std::printf("what it replaced is in %s\n", aside.folder().c_str());
  return 0;
}

}  // namespace cli
