/*
 * Checks on a real temporary tree which permission bits host::make_web_data_folders_private leaves
 * behind. leave_open lays out a program folder with wide modes, the test makes the call, and
 * mode_of reads the result. A plain program name must close that folder and its contents but not
 * the homes above it; a name that resolves elsewhere must change no checked mode.
 */
#include "host/web_data_folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using namespace testing_support;

// WebKit's folders as an earlier start left them: 0755 folders, 0644 files.
void leave_open(const fs::path& folder) {
  fs::create_directories(folder / "localstorage");
  write_file(folder / "localstorage" / "http_catalogue.localstorage", "signed addresses");
  write_file(folder / "hsts-storage.sqlite", "hosts");
  for (const auto& path : {folder, folder / "localstorage"}) fs::permissions(path, fs::perms(0755));
  for (const auto& path :
       {folder / "localstorage" / "http_catalogue.localstorage", folder / "hsts-storage.sqlite"})
    fs::permissions(path, fs::perms(0644));
}

TEST(WebDataFolders, AreMadeTheAccountsAloneAndWhatAnEarlierStartLeftOpenIsTakenBack) {
  ReadableByOthersUmask desktop_umask;
  TempDir tmp;
  const fs::path data_home = tmp.path() / "share", cache_home = tmp.path() / "missing" / "cache";
  leave_open(data_home / "kelvor-presenter");
  // leave_open made this parent only in passing, so its mode is fixed here for the later 0755
  // check.
  fs::permissions(data_home, fs::perms(0755));

  host::make_web_data_folders_private(data_home, cache_home, "kelvor-presenter");

  const fs::path data = data_home / "kelvor-presenter";
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "localstorage"), 0700u);
  EXPECT_EQ(mode_of(data / "localstorage" / "http_catalogue.localstorage"), 0600u);
  EXPECT_EQ(mode_of(data / "hsts-storage.sqlite"), 0600u);
  EXPECT_EQ(mode_of(cache_home / "kelvor-presenter"), 0700u);
  // The homes themselves stay as they were.
  EXPECT_EQ(mode_of(data_home), 0755u);
  // This home did not exist before the call, so 0755 is the mode of a newly made parent.
  EXPECT_EQ(mode_of(cache_home), 0755u);
}

TEST(WebDataFolders, AProgramNameThatIsNoPlainNameChangesNothing) {
  ReadableByOthersUmask desktop_umask;
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  leave_open(home / "share" / "kelvor-presenter");
  fs::permissions(home / "share", fs::perms(0755));
  // Joined to share, "" and "." mean share itself, ".." means home, "../share" comes back to
  // share, and the last reaches a nested folder.
  for (const char* program : {"", ".", "..", "../share", "kelvor-presenter/localstorage"}) {
    host::make_web_data_folders_private(home / "share", home / "share", program);
    EXPECT_EQ(mode_of(home / "share"), 0755u) << program;
    EXPECT_EQ(mode_of(home), 0755u) << program;
    EXPECT_EQ(mode_of(home / "share" / "kelvor-presenter" / "localstorage"), 0755u) << program;
  }
}

}  // namespace
