/*
 * Small helpers over POSIX file calls, for making folders, writing whole buffers, flushing folders
 * and wording failures. The ones that act return false and leave the cause in errno, which
 * failure_cause() can turn into words for an operator, so errno has to be picked up before another
 * call changes it.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace files {

std::string failure_cause(int err, const std::string& role) {
  switch (err) {
    case EROFS:
      return role + " is read-only";
    case EACCES:
    case EPERM:
      return role + " may not be written by this user";
    case ENOSPC:
      return "the disk is full";
    case EDQUOT:
      return "the disk quota is used up";
    case ENOTDIR:
      return "a part of the path is a file, not a folder";
    case ENOENT:
      return "a folder on the path does not exist";
    default: {
      std::string text = std::strerror(err);
      // The first letter is lowered because the text follows other words in a message:
      // "Input/output error" becomes "input/output error".
      if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      return text;
    }
  }
}

bool sync_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  // close() may overwrite errno, so the result of fsync is kept across it for the caller.
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

bool make_private_folders(const std::string& path) {
  if (path.empty()) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  // Finds the slash before the last named part, ignoring trailing ones: for "/a/b/" the last other
  // character is at 3 and the slash at 2, so the parent is "/a". A slash at 0 means the parent is
  // the root, which needs no making.
  const auto slash = path.find_last_not_of('/') == std::string::npos
                         ? std::string::npos
                         : path.rfind('/', path.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0 && !make_private_folders(path.substr(0, slash)))
    return false;
  // EEXIST counts as success, since another process may have made the folder after the stat above.
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace files
