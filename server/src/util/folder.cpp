/*
 * Works on a folder through an open descriptor, so that names are looked up in that very folder
 * even if its path is renamed or replaced meanwhile. Folder::open() starts from a path; sub() and
 * make_sub() step down from there, and the other methods act on a name inside. The kept path only
 * serves messages. Symbolic links below the start are not followed: opening one throws LinkMet,
 * while remove_tree() removes the link itself and size_of() counts it as nothing. Most other
 * failures throw with the full path, but rename(), sync() and stat_self() report theirs in the
 * result.
 */
#include "util/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/files.hpp"

namespace files {
namespace {

std::runtime_error failed(const std::string& what, const std::string& path, int err) {
  return std::runtime_error("could not " + what + " " + path + ": " + std::strerror(err));
}

}  // namespace

Folder Folder::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw failed("open", path, errno);
  return Folder(fd, path);
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Folder::Folder(Folder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // The descriptor has one owner; -1 keeps the moved-from object's destructor from closing it.
  other.fd_ = -1;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

std::string Folder::path_of(const std::string& name) const {
  return path_.empty() || path_.back() == '/' ? path_ + name : path_ + "/" + name;
}

// Does not return: it throws LinkMet in every case, and callers rely on that.
void Folder::refuse_link(const std::string& name) const {
  char target[4096];
  // readlinkat writes no terminating NUL, so the text is built from the returned length. If the
  // target cannot be read, the message just leaves it out.
  const ssize_t n = ::readlinkat(fd_, name.c_str(), target, sizeof target - 1);
  const std::string to =
      n > 0 ? " (to " + std::string(target, static_cast<std::size_t>(n)) + ")" : std::string();
  const std::string at = path_of(name);
  throw LinkMet("refusing to go on: " + at + " is a symbolic link" + to +
                ", and backup and restore follow no link in the data folder, the backup or "
                "its folder; remove the link (rm " +
                at + "), then run the command again");
}

// Describes the entry itself, so a link is reported as a link. Only a missing entry gives nullopt;
// other errors throw.
std::optional<struct stat> Folder::stat(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  throw failed("read", path_of(name), errno);
}

std::optional<struct stat> Folder::stat_self() const {
  struct stat st {};
  if (::fstat(fd_, &st) == 0) return st;
  return std::nullopt;
}

std::optional<struct stat> Folder::stat_no_link(const std::string& name) const {
  const auto st = stat(name);
  if (st && S_ISLNK(st->st_mode)) refuse_link(name);
  return st;
}

Folder Folder::sub(const std::string& name) const {
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Folder(fd, path_of(name));
  // stat() below makes its own system call, so the first error is saved for the message. The look
  // is needed because the open's error alone does not say plainly that a link was in the way.
  const int err = errno;
  const auto st = stat(name);
  if (st && S_ISLNK(st->st_mode)) refuse_link(name);
  throw failed("open", path_of(name), err);
}

Folder Folder::reopen() const {
  // Opening "." gives a descriptor with its own read position, which dup() would share with fd_.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw failed("open", path_, errno);
  return Folder(fd, path_);
}

Folder Folder::make_sub(const std::string& name) const {
  // An entry that already exists is left to sub(), which accepts a folder and throws on a file or
  // a link.
  if (::mkdirat(fd_, name.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("could not create " + path_of(name) + ": " +
                             failure_cause(errno, "the folder " + path_));
  }
  return sub(name);
}

// Unlike make_sub(), tells the caller whether the folder is new: false means the name was already
// taken, by whatever kind of entry.
bool Folder::make_new_sub(const std::string& name) const {
  if (::mkdirat(fd_, name.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  throw std::runtime_error("could not create " + path_of(name) + ": " +
                           failure_cause(errno, "the folder " + path_));
}

int Folder::open_read(const std::string& name) const {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The type is then
  // checked on the open descriptor, not by name, so the entry cannot be swapped in between, and
  // the flag is cleared before returning. The caller owns the descriptor and closes it.
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    const auto st = stat(name);
    if (st && S_ISLNK(st->st_mode)) refuse_link(name);
    throw failed("read", path_of(name), err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("could not read " + path_of(name) + ": it is not a file");
  }
  ::fcntl(fd, F_SETFL, 0);
  return fd;
}

int Folder::create(const std::string& name) const {
  const int fd =
      ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    const auto st = stat(name);
    if (st && S_ISLNK(st->st_mode)) refuse_link(name);
    throw std::runtime_error("could not write " + path_of(name) + ": " +
                             failure_cause(err, "the folder " + path_));
  }
  return fd;
}

std::vector<std::string> Folder::names() const {
  std::vector<std::string> out;
  // A fresh descriptor, because closedir() closes the one it was given and reading moves its
  // position; fd_ must keep both.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw failed("read", path_, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    throw failed("read", path_, err);
  }
  // readdir() returns null at the end as well as on an error, and only errno tells them apart. It
  // is cleared before every call, as the work in the loop may set it.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") out.push_back(name);
    errno = 0;
  }
  if (errno != 0) throw failed("read", path_, errno);
  return out;
}

bool Folder::rename(const std::string& name, const Folder& to, const std::string& to_name,
                    bool replace) const {
  // Without replace, an existing to_name makes the call fail with EEXIST in one step, leaving no
  // gap between a check and the rename. On false, errno holds the cause.
  return ::renameat2(fd_, name.c_str(), to.fd_, to_name.c_str(),
                     replace ? 0u : static_cast<unsigned>(RENAME_NOREPLACE)) == 0;
}

void Folder::remove_tree(const std::string& name) const {
  const auto st = stat(name);
  if (!st) return;
  if (S_ISDIR(st->st_mode)) {
    const Folder inner = sub(name);
    // names() returns the complete list first, so removing entries does not disturb the reading.
    // Each level keeps a descriptor open until its children are gone.
    for (const auto& child : inner.names()) inner.remove_tree(child);
  }
  // A folder needs AT_REMOVEDIR and must be empty by now. An entry that vanished meanwhile counts
  // as removed.
  if (::unlinkat(fd_, name.c_str(), S_ISDIR(st->st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT) {
    throw failed("remove", path_of(name), errno);
  }
}

// Adds up regular files by their length; folders themselves add nothing. A folder holding files of
// 10 and 20 bytes and a link gives 2 files and 30 bytes, and a missing name gives zeros.
Folder::Size Folder::size_of(const std::string& name) const {
  Size size;
  const auto st = stat(name);
  if (!st) return size;
  if (S_ISREG(st->st_mode)) {
    size.files = 1;
    size.bytes = static_cast<std::uint64_t>(st->st_size);
  } else if (S_ISDIR(st->st_mode)) {
    const Folder inner = sub(name);
    for (const auto& child : inner.names()) {
      const Size part = inner.size_of(child);
      size.files += part.files;
      size.bytes += part.bytes;
    }
  }
  return size;
}

bool Folder::sync() const { return ::fsync(fd_) == 0; }

}  // namespace files
