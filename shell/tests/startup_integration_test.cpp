// The real shell under a private X display with a window manager.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/display.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The scratch folder stands in for the user's data home, so the run starts with no database and
// the check for presenter.db proves that this very start created it.
TEST(ShellStartup, MainWindowIsAsDefinedAndClosingItEndsTheProcess) {
  support::Scratch data;
  support::PrivateDisplay display(data.path());
  ASSERT_FALSE(display.name().empty());
  support::Process shell({KELVOR_SHELL_BINARY},
                         {display.env(), "XDG_DATA_HOME=" + data.path().string()},
                         data.path() / "stderr.txt");
  std::vector<std::string> windows;
  // Each poll assigns the list anew, so the one that ends the wait is the one used below. The list
  // is not changed after that, which keeps the reference to its first entry valid.
  ASSERT_TRUE(support::eventually(
      [&] { return !(windows = display.windows_of(shell.pid())).empty(); }, 20s));
  const std::string& window = windows.front();
  EXPECT_EQ(display.title(window), "Kelvor Zuzozeviz");
  // A failed geometry query reads as 0 by 0, so a poll goes on to its next try instead of touching
  // an empty optional.
  auto size = [&] {
    auto g = display.geometry(window);
    return g ? std::make_pair(g->width, g->height) : std::make_pair(0, 0);
  };
  EXPECT_EQ(size(), std::make_pair(1400, 900));

  // Asked for 400 by 300, the window must end at 1100 by 720: the request is held to a minimum,
  // not obeyed. The result is polled for because the resize takes effect some time after xdotool
  // returns.
  display.xdotool({"windowsize", window, "400", "300"});
  EXPECT_TRUE(support::eventually([&] { return size() == std::make_pair(1100, 720); }, 2s));
  EXPECT_TRUE(fs::exists(data.path() / "vov.evadovozureve.dovoderad" / "presenter.db"));

  display.press_in(window, "ctrl+w");
  EXPECT_EQ(shell.wait_exit(2s), 0) << shell.stderr_text();
}

// WebKit's own storage and cache, named after the program, are the account's
// alone once the shell runs, also where an earlier version left them open.
TEST(ShellStartup, WebKitsOwnFoldersAreTheAccountsAlone) {
  support::Scratch home;
  const fs::path data_home = home.path() / "share", cache_home = home.path() / "cache";
  // Taken from the binary's own file name, so the expected folders follow if the program is
  // renamed.
  const std::string program = fs::path(KELVOR_SHELL_BINARY).filename().string();
  const fs::path storage = data_home / program / "localstorage";
  fs::create_directories(storage);
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // mode is set and before the shell starts.
  std::ofstream(storage / "earlier.localstorage") << "signed addresses";
  // Set explicitly because create_directories obeys the umask: under a umask of 077 the folders
  // would already be 0700 and the test would pass without the shell doing anything.
  for (const auto& folder : {data_home / program, storage})
    fs::permissions(folder, fs::perms(0755));
  fs::permissions(storage / "earlier.localstorage", fs::perms(0644));

  support::PrivateDisplay display(home.path());
  ASSERT_FALSE(display.name().empty());
  // The cache folder was not created above, so its mode shows how the run makes a new folder,
  // while the storage modes show how it tightens existing ones.
  support::Process shell({KELVOR_SHELL_BINARY},
                         {display.env(), "XDG_DATA_HOME=" + data_home.string(),
                          "XDG_CACHE_HOME=" + cache_home.string()},
                         home.path() / "stderr.txt");
  std::vector<std::string> windows;
  ASSERT_TRUE(support::eventually(
      [&] { return !(windows = display.windows_of(shell.pid())).empty(); }, 20s));
  // Links are not followed, so a link in place of a folder is judged by itself. A missing path
  // does not throw; its permissions simply fail to match the expected mode.
  auto mode_of = [](const fs::path& path) {
    return static_cast<unsigned>(fs::symlink_status(path).permissions());
  };
  EXPECT_EQ(mode_of(data_home / program), 0700u);
  EXPECT_EQ(mode_of(storage), 0700u);
  EXPECT_EQ(mode_of(storage / "earlier.localstorage"), 0600u);
  EXPECT_EQ(mode_of(cache_home / program), 0700u);

  display.press_in(windows.front(), "ctrl+w");
  EXPECT_EQ(shell.wait_exit(2s), 0) << shell.stderr_text();
}

TEST(ShellStartup, DatabaseThatCannotOpenStopsWithStatus101) {
  support::Scratch data;
  support::PrivateDisplay display(data.path());
  // A regular file where the data home should be: no folder can be created beneath it, whatever
  // rights the account running the test has.
  std::ofstream(data.path() / "file") << "x";
  support::Process shell({KELVOR_SHELL_BINARY},
                         {display.env(), "XDG_DATA_HOME=" + (data.path() / "file").string()},
                         data.path() / "stderr.txt");
  EXPECT_EQ(shell.wait_exit(20s), 101);
  // Only the fixed start of the sentence is compared, since the cause after the colon comes from
  // the failure itself.
  EXPECT_NE(shell.stderr_text().find("could not open the local presenter database: "),
            std::string::npos)
      << shell.stderr_text();
}

// Without its stored-media server the application still runs, and says once
// why stored media cannot be shown.
TEST(ShellStartup, AMediaServerThatCannotStartIsReportedOnce) {
  support::Scratch data;
  support::PrivateDisplay display(data.path());
  // LD_PRELOAD puts the library's functions ahead of those of the shared libraries, so the failure
  // is brought about inside the ordinary shell binary.
  support::Process shell({KELVOR_SHELL_BINARY},
                         {display.env(), "XDG_DATA_HOME=" + data.path().string(),
                          std::string("LD_PRELOAD=") + KELVOR_REFUSE_LISTEN_LIBRARY},
                         data.path() / "stderr.txt");
  std::vector<std::string> windows;
  ASSERT_TRUE(support::eventually(
      [&] { return !(windows = display.windows_of(shell.pid())).empty(); }, 20s))
      << shell.stderr_text();
  const std::string prefix =
      "[presenter] stored media cannot be shown: could not start the media server: ";
  // Read once, without polling, so the message has to be on stderr by the time the window is
  // visible.
  std::string err = shell.stderr_text();
  auto at = err.find(prefix);
  ASSERT_NE(at, std::string::npos) << err;
  // Searching from one character past the first match cannot find that match again, only a second
  // report.
  EXPECT_EQ(err.find(prefix, at + 1), std::string::npos) << err;
  // If the line ended right after the prefix, the newline would stand exactly at the prefix's end
  // and the comparison would fail; one character of cause is enough to pass.
  EXPECT_GT(err.find('\n', at), at + prefix.size()) << "the cause is missing: " << err;
  display.press_in(windows.front(), "ctrl+w");
  EXPECT_EQ(shell.wait_exit(2s), 0) << shell.stderr_text();
}

// The fixture page carries an inline script and an embedded module script; only
// the module may run, and it may reach the catalogue origin but no other.
TEST(ShellStartup, PolicyBlocksInlineScriptsAndUnlistedOrigins) {
  // The handlers run on the servers' threads while the test reads the list, so each access takes
  // this mutex.
  std::mutex mutex;
  std::vector<std::string> reports;
  httplib::Server catalogue, elsewhere;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    reports.push_back(req.get_param_value("from"));
    // Lets a page of another origin read the answer, so that cross-origin rules do not do the
    // blocking that is expected of the page's policy.
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("ok", "text/plain");
  };
  catalogue.Get("/report", record);
  elsewhere.Get("/report", record);
  elsewhere.Get("/pixel.png", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    // The request alone is the evidence; the empty body need not decode as an image.
    reports.push_back("image-elsewhere");
    res.set_content("", "image/png");
  });
  // Bound before the threads exist: a failed ASSERT returns at once, and destroying a thread that
  // was not joined would end the whole test program. For the same reason nothing between here and
  // the joins may return early.
  ASSERT_TRUE(catalogue.bind_to_port("127.0.0.1", 27811));
  ASSERT_TRUE(elsewhere.bind_to_port("127.0.0.1", 27812));
  std::thread t1([&] { catalogue.listen_after_bind(); });
  std::thread t2([&] { elsewhere.listen_after_bind(); });

  support::Scratch data;
  support::PrivateDisplay display(data.path());
  support::Process shell({KELVOR_POLICY_FIXTURE_SHELL},
                         {display.env(), "XDG_DATA_HOME=" + data.path().string()},
                         data.path() / "stderr.txt");
  auto seen = [&](const std::string& from) {
    std::lock_guard lock(mutex);
    return std::find(reports.begin(), reports.end(), from) != reports.end();
  };
  // At most 1200 waits of 50 ms, so 60 seconds, ending as soon as the module has reported.
  for (int i = 0; i < 1200 && !seen("module"); ++i) std::this_thread::sleep_for(50ms);
  // An absent request cannot be waited for, so a forbidden one gets this extra time to show up.
  std::this_thread::sleep_for(1500ms);
  shell.kill();
  // Stopping makes listen_after_bind return; without it the joins below would never finish.
  catalogue.stop();
  elsewhere.stop();
  t1.join();
  t2.join();

  // The three absences below mean something only with this: a page that never loaded would report
  // nothing either.
  EXPECT_TRUE(seen("module"));
  EXPECT_FALSE(seen("inline"));
  EXPECT_FALSE(seen("module-elsewhere"));
  EXPECT_FALSE(seen("image-elsewhere"));
}

}  // namespace
