#include "lib/local_state.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "base/private_files.hpp"
#include "context/app_context.hpp"

namespace local_state {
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
// first touches the data folder's own few entries and no more.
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

std::filesystem::path data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / app_context::IDENTIFIER;
  const char* home = std::getenv("HOME");
  if (home && *home == '/')
    return std::filesystem::path(home) / ".local" / "share" / app_context::IDENTIFIER;
  throw StartError(
      "the OS must provide a local data directory: neither XDG_DATA_HOME nor HOME is an absolute "
      "path");
}

std::filesystem::path blobs_dir(const std::filesystem::path& data_dir) {
  return data_dir / "blobs";
}

void make_folders(const std::filesystem::path& data_dir) {
  std::error_code ignored;
  // A folder that cannot be made shows itself when the database or a
  // download fails.
  base::make_private_folder(data_dir, ignored);
  base::make_private_folder(blobs_dir(data_dir), ignored);
}

void make_private(const std::filesystem::path& data_dir) {
  struct stat st;
  if (::stat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // The folder first: once it is closed, nothing in it can be reached.
  keep_to_owner(data_dir, st);
  tighten_entries(data_dir);
}

std::unique_ptr<shell::ShellState> open(const std::filesystem::path& data_dir) {
  make_folders(data_dir);
  auto state = std::make_unique<shell::ShellState>();
  try {
    state->store = store::Store::open(data_dir / "presenter.db");
  } catch (const std::exception& e) {
    throw StartError(std::string("could not open the local presenter database: ") + e.what());
  }
  // After the open, which may have made the database and its journal files.
  make_private(data_dir);
  state->blobs_dir = blobs_dir(data_dir);
  return state;
}

}  // namespace local_state
