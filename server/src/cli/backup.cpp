// backup and restore: a copy of the data folder made while the server runs, and put back
// in place of the data folder's with the server stopped. Run as root, both act as the data
// folder's owner, and neither follows a link in the data folder, the backup or its folder.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/data_folder.hpp"
#include "settings.hpp"
#include "store/media_store.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/folder.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;
using files::Folder;

// An SQLite connection, closed when it goes. A link in place of the file is not opened.
class Database {
 public:
  Database(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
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

  // The rows `sql` answers, each column as text.
  std::vector<std::vector<std::string>> rows(const char* sql) const {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    std::vector<std::vector<std::string>> out;
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
      rc = sqlite3_step(stmt);
      if (rc != SQLITE_ROW) break;
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      out.push_back(std::move(row));
    }
    const std::string why = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(why);
    return out;
  }

  // The first column of the first row `sql` answers, as text.
  std::string value(const char* sql) const {
    const auto found = rows(sql);
    return found.empty() || found.front().empty() ? "" : found.front().front();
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

// "3.4 MiB", for a person.
std::string amount(std::uint64_t bytes) {
  if (bytes < 1024) return counted(static_cast<long long>(bytes), "byte", "bytes");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double n = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (n >= 1024 && unit + 1 < std::size(units)) {
    n /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", n, units[unit]);
  return text;
}

std::string name_of_user(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return "#" + std::to_string(uid);
}

std::string name_of_group(gid_t gid) {
  if (const group* gr = ::getgrgid(gid)) return gr->gr_name;
  return "#" + std::to_string(gid);
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The data folder's owner and group, after checking it is a folder.
struct stat data_folder_owner(const std::string& data_dir) {
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::runtime_error("there is no data folder at " + data_dir +
                             ": the server makes it when it first starts; start it once, stop "
                             "it, then run the command again");
  }
  return st;
}

// Run as root, the commands act as the data folder's owner, as that owner's server does (it
// refuses to run as root): whatever was planted in the folder then reaches only what that
// user may reach anyway, and whatever the commands make is that user's.
void act_as_owner(const struct stat& data) {
  ::umask(077);
  if (::geteuid() != 0 || data.st_uid == 0) return;
  const std::string user = name_of_user(data.st_uid);
  const passwd* pw = ::getpwuid(data.st_uid);
  const bool grouped =
      pw ? ::initgroups(pw->pw_name, data.st_gid) == 0 : ::setgroups(1, &data.st_gid) == 0;
  if (!grouped || ::setgid(data.st_gid) != 0 || ::setuid(data.st_uid) != 0 ||
      ::geteuid() != data.st_uid) {
    throw std::runtime_error("could not act as " + user +
                             ", the data folder's owner: " + std::strerror(errno));
  }
}

// The folder of a backup, made when missing with `make`. Refused when it is a link, another
// user's (another user's folder could send what is written in it anywhere), or open to others'
// writing (they could plant what a restore brings back).
Folder backup_folder(const std::string& given, bool make) {
  fs::path path = fs::path(given).lexically_normal();
  if (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  const std::string leaf = path.filename().string();
  if (leaf.empty() || leaf == "." || leaf == "..") {
    throw std::runtime_error(given + " names no folder of its own; name the backup's folder");
  }
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string me = name_of_user(::geteuid());
  const std::string made_as =
      "install -d -m 0700 -o " + me + " -g " + name_of_group(::getegid()) + " " + path.string();
  if (make && !files::make_private_folders(parent.string())) {
    throw std::runtime_error("could not create " + parent.string() + ": " +
                             files::failure_cause(errno, "its parent folder"));
  }
  struct stat parent_st {};
  if (!make && ::stat(parent.c_str(), &parent_st) != 0) {
    throw std::runtime_error("there is no backup in " + given + ": " + std::strerror(errno));
  }
  const Folder up = Folder::open(parent.string());
  const auto st = up.stat_no_link(leaf);
  if (!st && !make) {
    throw std::runtime_error("there is no backup in " + given +
                             ": there is no such folder (catalogue-server backup makes one)");
  }
  if (!st && ::mkdirat(up.fd(), leaf.c_str(), 0700) != 0) {
    if (errno != EACCES && errno != EPERM) {
      throw std::runtime_error("could not create " + path.string() + ": " +
                               files::failure_cause(errno, "its parent folder"));
    }
    throw std::runtime_error("could not create " + path.string() + ": " + me +
                             " may not write in " + parent.string() + "; make the folder " + me +
                             "'s first (" + made_as + "), then run the command again");
  }
  // Judged before it is opened: another user's folder may not even be open to this one.
  const auto own = up.stat_no_link(leaf);
  if (!own) throw std::runtime_error("could not read " + path.string());
  if (own->st_uid != ::geteuid()) {
    throw std::runtime_error("refusing to use " + path.string() + ": it belongs to " +
                             name_of_user(own->st_uid) + ", and backup and restore act as " + me +
                             ", who owns the data folder; give it to " + me + " (chown -R " + me +
                             ":" + name_of_group(::getegid()) + " " + path.string() +
                             ") or name another folder");
  }
  if ((own->st_mode & 022) != 0) {
    throw std::runtime_error("refusing to use " + path.string() + ": its mode " +
                             mode_text(own->st_mode) +
                             " lets others write in it; make it its owner's alone (chmod 0700 " +
                             path.string() + "), then run the command again");
  }
  Folder folder = up.sub(leaf);
  if ((own->st_mode & 077) != 0 && ::fchmod(folder.fd(), 0700) != 0) {
    throw std::runtime_error("could not make " + path.string() +
                             " its owner's alone: " + std::strerror(errno));
  }
  return folder;
}

// Where something the commands copy or replace lives: a name in a folder. A folder inside the
// data folder is reached from it one name at a time, following no link; one a setting put
// elsewhere is the administrator's path.
struct Place {
  Folder parent;
  std::string name;
  std::string path() const { return parent.path_of(name); }
};

std::optional<Place> place_of(const std::string& path, const std::string& data_dir, bool make) {
  const fs::path normal = fs::path(path).lexically_normal();
  const fs::path relative =
      normal.parent_path().lexically_relative(fs::path(data_dir).lexically_normal());
  const bool inside = !relative.empty() && *relative.begin() != "..";
  std::optional<Folder> folder;
  if (inside) {
    folder = Folder::open(data_dir);
    for (const auto& part : relative) {
      if (part == ".") continue;
      if (!make && !folder->stat_no_link(part.string())) return std::nullopt;
      folder = make ? folder->make_sub(part.string()) : folder->sub(part.string());
    }
  } else {
    struct stat st {};
    if (!make && ::stat(normal.parent_path().c_str(), &st) != 0) return std::nullopt;
    if (make && !files::make_private_folders(normal.parent_path().string())) {
      throw std::runtime_error("could not create " + normal.parent_path().string() + ": " +
                               files::failure_cause(errno, "the data folder"));
    }
    folder = Folder::open(normal.parent_path().string());
  }
  return Place{std::move(*folder), normal.filename().string()};
}

// Removes a file a run cut short left at `name` (a link there is refused, not followed).
void remove_stale(const Folder& folder, const std::string& name) {
  if (folder.stat_no_link(name)) folder.remove_tree(name);
}

// Copies the file `name` of `from` to `to_name` in `to` (mode 0600) through a temporary name
// beside it, flushed before it takes its name: a copy cut short never passes for a whole one.
void copy_file(const Folder& from, const std::string& name, const Folder& to,
               const std::string& to_name) {
  const int in = from.open_read(name);
  const std::string part = to_name + ".part";
  int out = -1;
  try {
    remove_stale(to, part);
    out = to.create(part);
  } catch (...) {
    ::close(in);
    throw;
  }
  std::string failure;
  std::vector<char> buffer(1 << 20);
  while (failure.empty()) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = "could not read " + from.path_of(name) + ": " + std::strerror(errno);
    if (n <= 0) break;
    if (!files::write_all(out, buffer.data(), static_cast<std::size_t>(n)))
      failure = "could not write " + to.path_of(part) + ": " +
                files::failure_cause(errno, "the folder " + to.path());
  }
  if (failure.empty() && ::fsync(out) != 0)
    failure = "could not write " + to.path_of(part) + ": " +
              files::failure_cause(errno, "the folder " + to.path());
  ::close(in);
  ::close(out);
  if (failure.empty() && !to.rename(part, to, to_name, true))
    failure = "could not write " + to.path_of(to_name) + ": " + std::strerror(errno);
  if (!failure.empty()) {
    ::unlinkat(to.fd(), part.c_str(), 0);
    throw std::runtime_error(failure);
  }
}

struct Copied {
  std::size_t copied = 0;
  std::size_t all = 0;
  std::set<std::string> names;  // what this run copied, by path below the folder
};

// Copies every file under `from` that `to` lacks. Stored media never change once written, so
// a file there is the same file; a temporary file a run cut short left is not one of them.
void copy_missing(const Folder& from, const Folder& to, const std::string& below, Copied& c) {
  for (const auto& name : from.names()) {
    const auto st = from.stat_no_link(name);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      copy_missing(from.sub(name), to.make_sub(name), below + name + "/", c);
    } else if (S_ISREG(st->st_mode) && !name.ends_with(".part")) {
      ++c.all;
      if (!to.stat_no_link(name)) {
        copy_file(from, name, to, name);
        ++c.copied;
        c.names.insert(below + name);
      }
    }
  }
}

// Refuses a link anywhere under `folder`.
void refuse_links_under(const Folder& folder) {
  for (const auto& name : folder.names()) {
    const auto st = folder.stat_no_link(name);
    if (st && S_ISDIR(st->st_mode)) refuse_links_under(folder.sub(name));
  }
}

// The published builds and their manifests as they are now: what the backup held before
// and the folder no longer does goes, so old builds do not pile up in the backup.
std::size_t copy_downloads(const Folder& from, const Folder& to) {
  std::vector<std::string> names;
  for (const auto& name : from.names()) {
    const auto st = from.stat_no_link(name);
    if (name.front() == '.' || !st || !S_ISREG(st->st_mode)) continue;
    names.push_back(name);
    const auto there = to.stat_no_link(name);
    // A build's name holds its version; a manifest is small and changes in place.
    const bool same = there && S_ISREG(there->st_mode) && !name.ends_with(".json") &&
                      there->st_size == st->st_size;
    if (!same) copy_file(from, name, to, name);
  }
  for (const auto& name : to.names()) {
    to.stat_no_link(name);
    if (std::find(names.begin(), names.end(), name) == names.end()) to.remove_tree(name);
  }
  return names.size();
}

// A file the catalogue names as stored: its storage key, its name for people, its size and
// digest.
struct Named {
  std::string key;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;
};

std::vector<Named> named_media(const Database& db) {
  std::vector<Named> out;
  for (const auto& row :
       db.rows("SELECT storage_key, min(filename), min(size_bytes), min(checksum_sha256) FROM "
               "artifacts WHERE state IN ('uploaded', 'ready') GROUP BY storage_key ORDER BY "
               "storage_key")) {
    out.push_back({row[0], row[1], std::stoull(row[2].empty() ? "0" : row[2]), row[3]});
  }
  return out;
}

// What is wrong with the copy of `n` under `objects` (nothing when it is whole): its size
// always, its digest when `full`.
std::optional<std::string> problem_with(const Folder* objects, const Named& n, bool full) {
  if (!store::is_valid_key(n.key)) return "is not a storage key";
  if (!objects) return "is missing";
  std::optional<Folder> at;
  std::string rest = n.key;
  for (auto slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
    const Folder& in = at ? *at : *objects;
    const std::string part = rest.substr(0, slash);
    const auto st = in.stat_no_link(part);
    if (!st || !S_ISDIR(st->st_mode)) return "is missing";
    at = in.sub(part);
    rest = rest.substr(slash + 1);
  }
  const Folder& in = at ? *at : *objects;
  const auto st = in.stat_no_link(rest);
  if (!st || !S_ISREG(st->st_mode)) return "is missing";
  if (static_cast<std::uint64_t>(st->st_size) != n.size) {
    return "is damaged: it holds " + counted(st->st_size, "byte", "bytes") +
           " where the catalogue says " + counted(static_cast<long long>(n.size), "byte", "bytes");
  }
  if (!full) return std::nullopt;
  const int fd = in.open_read(rest);
  crypto::Sha256 digest;
  std::vector<char> buffer(1 << 20);
  ssize_t got = 0;
  while ((got = ::read(fd, buffer.data(), buffer.size())) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      ::close(fd);
      return std::string("could not be read: ") + std::strerror(err);
    }
    digest.update(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (digest.hex_digest() != n.sha256) return "is damaged: its SHA-256 is not the catalogue's";
  return std::nullopt;
}

// The folder that holds the file of `key` below `root` (made with `make`), and its name there.
std::pair<Folder, std::string> folder_of_key(const Folder& root, const std::string& key,
                                             bool make) {
  Folder at = root.reopen();
  std::string rest = key;
  for (auto slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
    at = make ? at.make_sub(rest.substr(0, slash)) : at.sub(rest.substr(0, slash));
    rest = rest.substr(slash + 1);
  }
  return {std::move(at), rest};
}

std::string named_problem(const std::string& objects_path, const Named& n,
                          const std::string& problem) {
  return objects_path + "/" + n.key + " (" + n.filename + ") " + problem;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "; ") + part;
  return out;
}

std::optional<Folder> sub_if_any(const Folder& folder, const std::string& name) {
  const auto st = folder.stat_no_link(name);
  if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
  return folder.sub(name);
}

const char* const kSideFiles[] = {"-journal", "-wal", "-shm"};

struct CatalogueCopy {
  Counts counts;
  std::vector<Named> media;
};

// A consistent copy of the catalogue, taken in one read of it while the server may write:
// the copy is the catalogue as it was at one moment.
CatalogueCopy copy_catalogue(const Place& db, const Folder& to) {
  const auto st = db.parent.stat_no_link(db.name);
  if (!st || !S_ISREG(st->st_mode)) {
    throw std::runtime_error("there is no catalogue at " + db.path() + " to back up");
  }
  const std::string part = "catalogue.db.part";
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) remove_stale(to, part + suffix);
  // Made here first, so that SQLite opens a file that is already its owner's alone.
  ::close(to.create(part));
  CatalogueCopy made;
  std::string failure;
  {
    Database source(db.path(), SQLITE_OPEN_READONLY);
    Database copy(to.path_of(part), SQLITE_OPEN_READWRITE);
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
      failure = "could not copy the catalogue " + db.path() + ": " + sqlite3_errstr(rc);
    } else {
      made = {counts_of(copy), named_media(copy)};
    }
  }
  if (failure.empty()) {
    const int out = to.open_read(part);
    if (::fsync(out) != 0) failure = "could not flush " + to.path_of(part);
    ::close(out);
  }
  if (failure.empty() && !to.rename(part, to, "catalogue.db", true))
    failure = "could not write " + to.path_of("catalogue.db") + ": " + std::strerror(errno);
  for (const char* suffix : kSideFiles) remove_stale(to, part + suffix);
  if (!failure.empty()) {
    remove_stale(to, part);
    throw std::runtime_error(failure);
  }
  return made;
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

// The folder of the data folder that a restore moves what it replaces into. It is made new
// for every restore (a name already there, a link included, is passed over) and nothing is
// ever renamed over what it holds. Its name is written in the data folder's marker first, and
// the marker removed last: a restore cut short leaves it, the server refuses to start on it,
// and the restore run again takes up the same folder and completes the work.
class SetAside {
 public:
  SetAside(const std::string& data_dir, const std::string& from) : data_(Folder::open(data_dir)) {
    const auto marker = data_.stat_no_link(kRestoreMarker);
    if (marker) {
      name_ = marked_name();
      folder_ = data_.sub(name_);
      resumed_ = true;
      return;
    }
    const std::string base = "replaced-" + stamp_now();
    for (int n = 1; name_.empty(); ++n) {
      const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
      if (data_.make_new_sub(name)) name_ = name;
    }
    folder_ = data_.sub(name_);
    const std::string part = std::string(kRestoreMarker) + ".part";
    remove_stale(data_, part);
    const int fd = data_.create(part);
    const std::string text = name_ + "\n" + from + "\n";
    const bool written = files::write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || !data_.rename(part, data_, kRestoreMarker, false) || !data_.sync()) {
      throw std::runtime_error("could not write " + data_.path_of(kRestoreMarker) + ": " +
                               files::failure_cause(errno, "the data folder"));
    }
  }

  bool resumed() const { return resumed_; }
  std::string path() const { return data_.path_of(name_); }

  // Makes `place` free for what the backup holds: what is there is moved aside, unless this
  // restore moved the original aside before it was cut short; then what is there is the
  // restore's own work, removed, or kept to be completed with `keep_own`.
  void clear(const Folder& parent, const std::string& name, bool keep_own = false) {
    const std::string beside = name + "." + name_;
    if (folder_->stat(name) || parent.stat(beside)) {
      if (!keep_own) parent.remove_tree(name);
      return;
    }
    if (!parent.stat(name)) return;
    if (parent.rename(name, *folder_, name, false)) return;
    // On another file system (a setting put it outside the data folder): beside itself.
    if (errno == EXDEV && parent.rename(name, parent, beside, false)) {
      beside_.push_back(parent.path_of(beside));
      return;
    }
    throw std::runtime_error("could not move " + parent.path_of(name) +
                             " aside: " + std::strerror(errno));
  }

  // What it holds; an empty folder goes.
  Folder::Size finish() {
    const Folder::Size size = data_.size_of(name_);
    if (size.files == 0 && folder_->names().empty()) {
      ::unlinkat(data_.fd(), name_.c_str(), AT_REMOVEDIR);
      name_.clear();
    }
    if (::unlinkat(data_.fd(), kRestoreMarker, 0) != 0 || !data_.sync()) {
      throw std::runtime_error("could not remove " + data_.path_of(kRestoreMarker) + ": " +
                               std::strerror(errno));
    }
    return size;
  }
  bool empty() const { return name_.empty(); }
  const std::vector<std::string>& beside() const { return beside_; }

 private:
  std::string marked_name() const {
    const int fd = data_.open_read(kRestoreMarker);
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    std::string line(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    line = line.substr(0, line.find('\n'));
    if (line.rfind("replaced-", 0) != 0 || line.find('/') != std::string::npos ||
        !data_.stat_no_link(line)) {
      throw std::runtime_error(data_.path_of(kRestoreMarker) +
                               " does not name the folder of the restore that was cut short; "
                               "remove it (rm " +
                               data_.path_of(kRestoreMarker) + "), then restore again");
    }
    return line;
  }

  Folder data_;
  std::string name_;
  std::optional<Folder> folder_;
  bool resumed_ = false;
  std::vector<std::string> beside_;
};

}  // namespace

int backup(const Args& args) {
  if (!args.has("to")) {
    std::fputs("catalogue-server: backup needs --to DIR, the folder the copy goes in\n", stderr);
    return 2;
  }
  const auto s = settings::load(setting_overrides(args), settings_file_of(args));
  act_as_owner(data_folder_owner(s.data_dir));
  const Folder to = backup_folder(args.get("to"), true);
  refuse_links_under(to);

  const auto db = place_of(s.database_path, s.data_dir, false);
  if (!db) throw std::runtime_error("there is no catalogue at " + s.database_path + " to back up");
  const CatalogueCopy catalogue = copy_catalogue(*db, to);
  std::string said = catalogue_said(catalogue.counts);
  if (const auto key = place_of(s.key_file, s.data_dir, false)) {
    const auto st = key->parent.stat_no_link(key->name);
    if (st && S_ISREG(st->st_mode)) {
      copy_file(key->parent, key->name, to.make_sub("secrets"), key->name);
      said += ", the signing key";
    }
  }
  // After the catalogue: every file its copy names was stored before it.
  std::vector<std::string> problems;
  const auto media = place_of(s.media_root, s.data_dir, false);
  const auto media_folder = media ? sub_if_any(media->parent, media->name) : std::nullopt;
  const auto objects = media_folder ? sub_if_any(*media_folder, "objects") : std::nullopt;
  if (objects) {
    const Folder copied_objects = to.make_sub("media").make_sub("objects");
    Copied c;
    copy_missing(*objects, copied_objects, "", c);
    said += ", " + counted(static_cast<long long>(c.copied), "new media file", "new media files") +
            " (" + std::to_string(c.all) + " in all)";
    // What this run copied is read back whole; what an earlier one did, by its size. A copy
    // found wanting is made again once from the data folder's file.
    for (const Named& n : catalogue.media) {
      if (!problem_with(&copied_objects, n, c.names.count(n.key) != 0)) continue;
      const auto source_problem = problem_with(&*objects, n, true);
      if (!source_problem) {
        const auto [source, name] = folder_of_key(*objects, n.key, false);
        const auto [copy, copy_name] = folder_of_key(copied_objects, n.key, true);
        copy_file(source, name, copy, copy_name);
      }
      if (const auto still = problem_with(&copied_objects, n, true)) {
        problems.push_back(
            named_problem(copied_objects.path(), n, *still) +
            (source_problem ? ", as the data folder's own file " + *source_problem : ""));
      }
    }
  } else if (!catalogue.media.empty()) {
    for (const Named& n : catalogue.media)
      problems.push_back(named_problem(s.media_root + "/objects", n, "is missing"));
  }
  const auto downloads = place_of(s.downloads_dir, s.data_dir, false);
  if (const auto from = downloads ? sub_if_any(downloads->parent, downloads->name) : std::nullopt) {
    const auto files = copy_downloads(*from, to.make_sub("downloads"));
    said += ", " + counted(static_cast<long long>(files), "download", "downloads");
  }
  if (!to.sync()) throw std::runtime_error("could not flush " + to.path());
  std::printf("backed up %s to %s: %s\n", s.data_dir.c_str(), to.path().c_str(), said.c_str());
  if (!problems.empty()) {
    std::fprintf(stderr,
                 "catalogue-server: the backup in %s is not whole, and restore refuses it: %s\n",
                 to.path().c_str(), joined(problems).c_str());
    return 1;
  }
  return 0;
}

int restore(const Args& args) {
  if (!args.has("from")) {
    std::fputs("catalogue-server: restore needs --from DIR, the folder of a backup\n", stderr);
    return 2;
  }
  const auto s = settings::load(setting_overrides(args), settings_file_of(args));
  act_as_owner(data_folder_owner(s.data_dir));
  const DataFolderLock restoring(s.data_dir, DataFolderLock::Kind::restoring);
  if (!restoring.held()) {
    std::fprintf(stderr,
                 "catalogue-server: refusing to restore: a catalogue-server is serving %s; stop "
                 "it first, then restore\n",
                 s.data_dir.c_str());
    return 1;
  }
  const Folder from = backup_folder(args.get("from"), false);
  const auto backup_db = from.stat_no_link("catalogue.db");
  if (!backup_db || !S_ISREG(backup_db->st_mode)) {
    throw std::runtime_error("there is no backup in " + from.path() +
                             ": it holds no catalogue.db (catalogue-server backup makes one)");
  }
  refuse_links_under(from);

  // What a restore replaces; a link at any of them is refused before anything is touched.
  const auto db = place_of(s.database_path, s.data_dir, true);
  const auto key = place_of(s.key_file, s.data_dir, true);
  const auto media = place_of(s.media_root, s.data_dir, true);
  const auto downloads = place_of(s.downloads_dir, s.data_dir, true);
  const std::string incoming = "." + db->name + ".restoring";
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    db->parent.stat_no_link(db->name + suffix);
    db->parent.stat_no_link(incoming + suffix);
  }
  db->parent.stat_no_link(incoming + ".part");
  for (const Place* place : {&*key, &*media, &*downloads}) place->parent.stat_no_link(place->name);
  Folder::open(s.data_dir).stat_no_link(kRestoreMarker);

  // 1: the backup's catalogue, copied beside the data's and checked, and every media file it
  // names checked in the backup, before anything else is touched: a damaged backup replaces
  // nothing.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    remove_stale(db->parent, incoming + suffix);
  copy_file(from, "catalogue.db", db->parent, incoming);
  Counts counts;
  std::vector<Named> named;
  std::string finding;
  try {
    const Database copy(db->parent.path_of(incoming), SQLITE_OPEN_READWRITE);
    finding = copy.value("PRAGMA integrity_check");
    if (finding == "ok") {
      counts = counts_of(copy);
      named = named_media(copy);
    }
  } catch (const std::exception& e) {
    finding = e.what();
  }
  for (const char* suffix : kSideFiles) remove_stale(db->parent, incoming + suffix);
  if (finding != "ok") {
    remove_stale(db->parent, incoming);
    throw std::runtime_error("the backup's catalogue " + from.path_of("catalogue.db") +
                             " is damaged (SQLite's integrity check: " + finding +
                             "); nothing was restored");
  }
  const auto backup_media = sub_if_any(from, "media");
  const auto backup_objects =
      backup_media ? sub_if_any(*backup_media, "objects") : std::optional<Folder>();
  std::vector<std::string> problems;
  for (const Named& n : named) {
    if (const auto problem = problem_with(backup_objects ? &*backup_objects : nullptr, n, true))
      problems.push_back(named_problem(from.path_of("media/objects"), n, *problem));
  }
  if (!problems.empty()) {
    remove_stale(db->parent, incoming);
    throw std::runtime_error("the backup in " + from.path() + " is not whole: " + joined(problems) +
                             "; nothing was restored");
  }

  // 2: what is there now, the write-ahead log and shared memory of a server that was
  // killed included (SQLite would replay that log onto the restored catalogue), moved aside.
  SetAside aside(s.data_dir, from.path());
  if (aside.resumed())
    std::printf("completing the restore that was cut short, whose set-aside folder is %s\n",
                aside.path().c_str());
  for (const char* suffix : {"-wal", "-shm", "-journal", ""})
    aside.clear(db->parent, db->name + suffix);
  if (!db->parent.rename(incoming, db->parent, db->name, false))
    throw std::runtime_error(std::string("could not put the catalogue in place: ") +
                             std::strerror(errno));
  std::string said = catalogue_said(counts);

  if (const auto secrets = sub_if_any(from, "secrets")) {
    const auto backup_key = secrets->stat_no_link(key->name);
    if (backup_key && S_ISREG(backup_key->st_mode)) {
      aside.clear(key->parent, key->name);
      copy_file(*secrets, key->name, key->parent, key->name);
      said += ", the signing key";
    }
  }
  if (backup_objects) {
    aside.clear(media->parent, media->name, true);
    const Folder objects = media->parent.make_sub(media->name).make_sub("objects");
    Copied c;
    copy_missing(*backup_objects, objects, "", c);
    said += ", " + counted(static_cast<long long>(c.all), "media file", "media files");
  }
  if (const auto backup_downloads = sub_if_any(from, "downloads")) {
    aside.clear(downloads->parent, downloads->name, true);
    Copied c;
    copy_missing(*backup_downloads, downloads->parent.make_sub(downloads->name), "", c);
    said += ", " + counted(static_cast<long long>(c.all), "download", "downloads");
  }
  db->parent.sync();
  const Folder::Size kept = aside.finish();
  std::printf("restored %s from %s: %s\n", s.data_dir.c_str(), from.path().c_str(), said.c_str());
  if (!aside.empty()) {
    std::printf(
        "what it replaced is in %s (%s, %s); once the server serves the restored catalogue "
        "as it should, remove it: rm -rf %s\n",
        aside.path().c_str(), counted(static_cast<long long>(kept.files), "file", "files").c_str(),
        amount(kept.bytes).c_str(), aside.path().c_str());
  }
  for (const auto& beside : aside.beside())
    std::printf("what it replaced of another file system is in %s\n", beside.c_str());
  return 0;
}

}  // namespace cli
