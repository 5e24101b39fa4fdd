#include "lib/local_state.hpp"

#include <cstdlib>
#include <system_error>

#include "base/private_files.hpp"
#include "context/app_context.hpp"

namespace local_state {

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

std::unique_ptr<shell::ShellState> open(const std::filesystem::path& data_dir) {
  make_folders(data_dir);
  auto state = std::make_unique<shell::ShellState>();
  try {
    state->store = store::Store::open(data_dir / "presenter.db");
  } catch (const std::exception& e) {
    throw StartError(std::string("could not open the local presenter database: ") + e.what());
  }
  // After the open, which may have made the database and its journal files.
  base::make_private(data_dir);
  state->blobs_dir = blobs_dir(data_dir);
  return state;
}

}  // namespace local_state
