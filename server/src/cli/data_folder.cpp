/*
 * Readies the data folder before the catalogue is opened and turns what goes wrong into
 * StartupErrors that name a path and a cause. prepare_data_folder drives the path checks: it makes
 * the folders, stops on a restore marker, clears partial uploads, inspects the catalogue file and
 * only then tightens permissions. The caller in serve makes the data folder first, because
 * DataFolderLock opens that folder itself, and takes the lock before prepare_data_folder changes
 * anything else. catalogue_failure covers the next step, translating the exception that opening
 * the catalogue raised.
 */
#include "cli/data_folder.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "util/files.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Compares paths as text after normalising them, without resolving symlinks. With data_dir
// "/srv/data", both "/srv/data" and "/srv/data/media" give "the data folder", while "/mnt/media"
// gives `own`. Only direct children count, so "/srv/data/a/media" also gives `own`.
std::string role_of(const std::string& path, const settings::Settings& s, const char* own) {
  return fs::path(path).lexically_normal() == fs::path(s.data_dir).lexically_normal() ||
                 fs::path(path).parent_path().lexically_normal() ==
                     fs::path(s.data_dir).lexically_normal()
             ? "the data folder"
             : own;
}

// Whether the media store already holds at least one object.
bool holds_objects(const fs::path& objects) {
  // A missing folder sets ec, so the loop body never runs and the answer is false.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(objects, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) return true;
  }
  return false;
}

// Uploads that a kill interrupted leave their partial bytes in tmp/; no upload outlives
// the process that received it, so at start every one there is garbage.
void remove_unfinished_uploads(const fs::path& tmp) {
  std::error_code ec;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    // Errors on one file go into their own code: in `ec` they would end the loop and leave the
    // remaining partial files in place.
    std::error_code file_ec;
    if (it->path().extension() == ".part" && it->is_regular_file(file_ec))
      fs::remove(it->path(), file_ec);
  }
}

// A file or folder that group or others may read is made its owner's alone.
void keep_to_owner(const std::string& path) {
  struct stat st {};
  // Masking with 0700 drops the group and other bits but keeps the owner's as they are: 0644
  // becomes 0600 and 0755 becomes 0700. A path that does not exist, such as an absent "-wal" file,
  // is passed over.
  if (::stat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
      (st.st_mode & 077) != 0) {
    ::chmod(path.c_str(), st.st_mode & 0700);
  }
}

std::string name_of_user(uid_t uid) {
  // getpwuid returns storage that a later call may overwrite, so the name is copied into the
  // returned string here. A uid without an account shows as its number, such as "#1001".
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return "#" + std::to_string(uid);
}

// A file this user may not read and write (one left root's by a copy made as root) would
// stop the server later with a cause that names only its folder: named here, with the mend.
void refuse_anothers_file(const std::string& path, const std::string& data_dir, int needs) {
  struct stat st {};
  // A missing file passes, since a new catalogue has none of its files yet.
  if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), needs) == 0) return;
  const std::string me = name_of_user(::geteuid());
  char mode[8];
  // The mask strips the file type bits, so 0100600 prints as "0600"; four digits and the
  // terminator fit the buffer.
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  throw StartupError("refusing to start: " + path + " belongs to " + name_of_user(st.st_uid) +
                     " (mode " + mode + "), and this server runs as " + me + ", who may not " +
                     ((needs & W_OK) ? "write" : "read") + " it; give the data folder back to " +
                     me + " (chown -R " + me + ":" + me + " " + data_dir + "), then start again");
}

std::string name_of_group(gid_t gid) {
  if (const group* gr = ::getgrgid(gid)) return gr->gr_name;
  return "#" + std::to_string(gid);
}

// A restore cut short left its marker: what the data folder holds is half the backup's.
void refuse_unfinished_restore(const std::string& data_dir) {
  const std::string marker = (fs::path(data_dir) / kRestoreMarker).string();
  struct stat st {};
  // lstat looks at the entry itself, so even a marker that is a dangling symlink stops the start.
  if (::lstat(marker.c_str(), &st) != 0) return;
  std::string from;
  // The marker's second line is the backup's path, which goes into the suggested command; the
  // first is read only to get past it. If no path can be read, the placeholder BACKUP stands in.
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(marker);
    std::string aside;
    std::getline(in, aside);
    std::getline(in, from);
  }
  throw StartupError("refusing to start: a restore into " + data_dir +
                     " was cut short, so the data folder holds part of a backup (" + marker +
                     " says so); run the same restore again (catalogue-server restore --data " +
                     data_dir + " --from " + (from.empty() ? "BACKUP" : from) +
                     ", with the same --settings), which completes it, then start the server");
}

std::string damaged(const std::string& path, const std::string& finding) {
  return "refusing to start: the catalogue " + path + " is damaged (" + finding +
         "); restore it from the last backup, then start again";
}

}  // namespace

void make_private_folder(const std::string& path, const std::string& role,
                         const std::string& data_dir) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    // A bare name (--data data) has no parent to make.
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
      // Missing parents get the default permissions under the umask; only the last folder is made
      // with 0700 below.
      fs::create_directories(parent, ec);
      if (ec) {
        throw StartupError("could not create " + parent.string() + ": " +
                           files::failure_cause(ec.value(), role));
      }
    }
    // EEXIST is accepted because another process may have made the folder since the check above.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      throw StartupError("could not create " + path + ": " + files::failure_cause(errno, role));
    }
  }
  // Creating entries in a folder takes both write and search permission. Folders that existed
  // already are tested here too.
  if (::access(path.c_str(), W_OK | X_OK) != 0) {
    // Saved at once, because the calls that follow may overwrite errno.
    const int err = errno;
    struct stat st {};
    // The chown advice is given only for a permission error on a folder owned by someone else; for
    // one's own folder with a mode such as 0500, changing the owner would not help.
    if (!data_dir.empty() && (err == EACCES || err == EPERM) && ::stat(path.c_str(), &st) == 0 &&
        st.st_uid != ::geteuid()) {
      // What a restore run as root by an older server, or cut short, leaves behind.
      const std::string me = name_of_user(::geteuid());
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      throw StartupError("cannot write to " + path + ": it belongs to " + name_of_user(st.st_uid) +
                         " (mode " + mode + "), and this server runs as " + me +
                         "; give the data folder back to " + me + " (chown -R " + me + ":" +
                         name_of_group(::getegid()) + " " + data_dir +
                         "), and if a restore was cut short, run the same restore again, which "
                         "completes it; then start the server again");
    }
    throw StartupError("cannot write to " + path + ": " + files::failure_cause(err, role));
  }
}

DataFolder prepare_data_folder(const settings::Settings& s) {
  const std::string& data = s.data_dir;
  make_private_folder(s.data_dir, "the data folder", data);
  // Checked before the other folders are made and before uploads are removed, so a half-restored
  // folder is left as the restore left it.
  refuse_unfinished_restore(s.data_dir);
  make_private_folder(s.media_root, role_of(s.media_root, s, "the media folder"), data);
  make_private_folder(s.media_root + "/objects", role_of(s.media_root, s, "the media folder"),
                      data);
  make_private_folder(s.media_root + "/tmp", role_of(s.media_root, s, "the media folder"), data);
  make_private_folder(s.downloads_dir, role_of(s.downloads_dir, s, "the downloads folder"), data);
  make_private_folder(s.data_dir + "/work", "the data folder", data);
  const std::string db = s.database_path;
  const std::string db_folder = fs::path(db).parent_path().string();
  // A bare file name has no parent path, so there is no folder to make.
  if (!db_folder.empty()) {
    make_private_folder(db_folder, role_of(db, s, "the catalogue's folder"), data);
  }

  remove_unfinished_uploads(fs::path(s.media_root) / "tmp");

  struct stat st {};
  // Taken before SQLite opens the path, since opening can create the file and the difference
  // between old and new would be lost.
  const bool exists = ::stat(db.c_str(), &st) == 0;
  // SQLite accepts a zero-length file as a new, empty database, so without this stop the server
  // would come up with a catalogue that knows nothing of the stored media.
  if (exists && S_ISREG(st.st_mode) && st.st_size == 0 &&
      holds_objects(fs::path(s.media_root) / "objects")) {
    throw StartupError("refusing to start: the catalogue " + db +
                       " is an empty file (0 bytes), but " + s.media_root +
                       "/objects holds stored media; restore the catalogue from a backup, or "
                       "delete the empty file to start a new catalogue beside that media");
  }
  // SQLite keeps its write-ahead log and shared memory beside the database under these suffixes.
  // They are checked before the tightening below, as only a file's owner or root may change its
  // mode.
  for (const char* suffix : {"", "-wal", "-shm"})
    refuse_anothers_file(db + suffix, s.data_dir, R_OK | W_OK);
  // With a signing key in the settings, the key file's permissions are not checked.
  if (!s.signing_key) refuse_anothers_file(s.key_file, s.data_dir, R_OK);
  // Files and folders made before they were kept private are tightened now.
  for (const char* suffix : {"", "-wal", "-shm"}) keep_to_owner(db + suffix);
  keep_to_owner((fs::path(s.data_dir) / "secrets").string());
  for (const std::string& folder :
       {s.media_root, s.media_root + "/objects", s.media_root + "/tmp", s.data_dir + "/work"})
    keep_to_owner(folder);
  // An empty file that gets this far has no stored media beside it, so it counts as new just like
  // a missing one.
  return DataFolder{!exists || (S_ISREG(st.st_mode) && st.st_size == 0)};
}

DataFolderLock::DataFolderLock(const std::string& data_dir, Kind kind) {
  // The folder itself is locked, so no lock file is needed. O_CLOEXEC keeps programs started by
  // the server from inheriting the descriptor, which would hold the lock after the server has
  // ended.
  fd_ = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    throw StartupError("could not open " + data_dir + ": " +
                       files::failure_cause(errno, "the data folder"));
  }
  // LOCK_NB makes a conflict return at once, with held() false, instead of waiting. Two servers
  // can both take the shared lock, while a restore asking for the exclusive one is turned down as
  // long as either runs.
  held_ = ::flock(fd_, (kind == Kind::serving ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

void catalogue_failure(const std::string& path) {
  try {
    // Rethrows the exception being handled so that the handlers below can sort it by type. This
    // must therefore be called from inside a catch block: with no active exception, a bare throw
    // ends the program.
    throw;
  } catch (const StartupError&) {
    // Passed on unchanged; the std::exception handler at the end would otherwise wrap its finished
    // message in a second one.
    throw;
  } catch (const db::Damaged& e) {
    throw StartupError(damaged(path, "SQLite's quick check found: " + e.finding));
  } catch (const db::NewerSchema& e) {
    throw StartupError("refusing to start: the catalogue " + path + " has schema version " +
                       std::to_string(e.found) +
                       ", but this catalogue-server knows versions up to " +
                       std::to_string(e.known) +
                       "; run the newer catalogue-server that wrote it, or restore a backup made "
                       "by this one");
  } catch (const db::Error& e) {
    std::string cause;
    // SQLite's extended codes carry the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff is 5, SQLITE_BUSY.
    switch (e.sqlite_code & 0xff) {
      case SQLITE_FULL:
        cause = "the disk is full";
        break;
      case SQLITE_READONLY:
        cause = "the data folder is read-only";
        break;
      case SQLITE_NOTADB:
        cause = "the file is not a catalogue database";
        break;
      case SQLITE_CORRUPT:
        // Throws directly instead of setting `cause`, because damage calls for the advice to
        // restore a backup, as in the Damaged handler.
        throw StartupError(
            damaged(path, std::string("SQLite says: ") + sqlite3_errstr(e.sqlite_code)));
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        cause = "another program holds the catalogue database";
        break;
      default:
        cause = e.system_errno ? files::failure_cause(e.system_errno, "the data folder") : e.what();
    }
    throw StartupError("could not open the catalogue " + path + ": " + cause);
  } catch (const std::exception& e) {
    throw StartupError("could not open the catalogue " + path + ": " + e.what());
  }
}

}  // namespace cli
