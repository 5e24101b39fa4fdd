#include "base/private_files.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;

bool open_to_others(mode_t mode) { return (mode & 077) != 0; }

// Takes every right of other accounts from `path`; a link is left alone, so
// nothing outside the folder changes. Failures are ignored: a file that
// cannot be changed stays as it is.
void keep_to_owner(const fs::path& path, const struct stat& st) {
  if (!S_ISLNK(st.st_mode) && open_to_others(st.st_mode)) ::chmod(path.c_str(), st.st_mode & 07700);
}

// Tightens the entries of `dir`; a folder among them is walked only when it
// is open to others, as an earlier version left it, so a start after the
// first touches the folder's own few entries and no more.
void tighten_entries(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) && open_to_others(st.st_mode)) tighten_entries(it->path());
    keep_to_owner(it->path(), st);
  }
}

}  // namespace

void make_private(const std::filesystem::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // The folder first: once it is closed, nothing in it can be reached.
  keep_to_owner(dir, st);
  tighten_entries(dir);
}

}  // namespace base
