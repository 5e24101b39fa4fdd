#pragma once
// The local data folder holds the company's media and the rep's own state:
// every folder in it is the account's alone (0700), every file too (0600).
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace base {

inline constexpr mode_t PRIVATE_FOLDER_MODE = 0700;
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;

// Makes `dir` with mode 0700 when it is missing (its missing parents as the
// system makes them); an existing `dir` keeps its mode. Sets `ec` on failure.
inline void make_private_folder(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return;
  if (::mkdir(dir.c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST)
    ec = std::error_code(errno, std::generic_category());
}

// Takes every right of other accounts from `dir`, the folders and files in it,
// and from everything inside a folder left open to them (0755 folders, 0644
// files). Links are not followed; what cannot be changed stays as it is.
void make_private(const std::filesystem::path& dir);

}  // namespace base
