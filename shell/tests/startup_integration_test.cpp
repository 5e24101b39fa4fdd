// The real shell under a private X display with a window manager.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Child {
  pid_t pid = -1;
  Child() = default;
  Child(Child&& other) noexcept : pid(std::exchange(other.pid, -1)) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      stop();
      pid = std::exchange(other.pid, -1);
    }
    return *this;
  }
  ~Child() { stop(); }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  // The exit status, or nothing when it is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides,
            const std::string& stderr_path = "/dev/null") {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool overridden = false;
    for (const auto& o : env_overrides)
      overridden |= entry.substr(0, entry.find('=') + 1) == o.substr(0, o.find('=') + 1);
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), env_overrides.begin(), env_overrides.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Child child;
  if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A private X display with a window manager, so focus and closing behave as on a desktop.
class Display {
 public:
  Display() {
    for (int n = 140 + getpid() % 200; n < 400 && name_.empty(); ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
      std::string candidate = ":" + std::to_string(n);
      xvfb_ = spawn({"Xvfb", candidate, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {});
      for (int i = 0; i < 100 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); ++i)
        std::this_thread::sleep_for(50ms);
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) name_ = candidate;
      else xvfb_.stop();
    }
    wm_ = spawn({"openbox"}, {"DISPLAY=" + name_});
    std::this_thread::sleep_for(500ms);
  }
  const std::string& name() const { return name_; }
  std::string xdotool(const std::string& args) const {
    return capture("DISPLAY=" + name_ + " xdotool " + args + " 2>/dev/null");
  }
  // The id of the first window whose name is exactly `title`, waiting for it.
  std::string find_window(const std::string& title) const {
    for (int i = 0; i < 200; ++i) {
      std::string id = xdotool("search --name '^" + title + "$'");
      if (!id.empty()) return id.substr(0, id.find('\n'));
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

 private:
  std::string name_;
  Child xvfb_, wm_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvor-shell-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ShellStartup, MainWindowIsAsDefinedAndClosingItEndsTheProcess) {
  Display display;
  ASSERT_FALSE(display.name().empty());
  TempDir data;
  Child shell = spawn({KELVOR_SHELL_BINARY},
                      {"DISPLAY=" + display.name(), "XDG_DATA_HOME=" + data.path().string()});
  std::string window = display.find_window("Kelvor Zuzozeviz");
  ASSERT_FALSE(window.empty());
  EXPECT_NE(display.xdotool("getwindowgeometry " + window).find("Geometry: 1400x900"),
            std::string::npos);

  display.xdotool("windowsize " + window + " 400 300");
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(display.xdotool("getwindowgeometry " + window).find("Geometry: 1100x720"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(data.path() / "vov.evadovozureve.dovoderad" / "presenter.db"));

  display.xdotool("windowactivate --sync " + window);
  display.xdotool("key ctrl+w");
  EXPECT_EQ(shell.wait_exit(2s), 0);
}

TEST(ShellStartup, DatabaseThatCannotOpenStopsWithStatus101) {
  Display display;
  TempDir data;
  std::ofstream(data.path() / "file") << "x";
  fs::path err = data.path() / "stderr.txt";
  Child shell = spawn({KELVOR_SHELL_BINARY},
                      {"DISPLAY=" + display.name(), "XDG_DATA_HOME=" + (data.path() / "file").string()},
                      err.string());
  EXPECT_EQ(shell.wait_exit(20s), 101);
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("could not open the local presenter database: "), std::string::npos) << text;
}

// The fixture page carries an inline script and an embedded module script; only
// the module may run, and it may reach the catalogue origin but no other.
TEST(ShellStartup, PolicyBlocksInlineScriptsAndUnlistedOrigins) {
  std::mutex mutex;
  std::vector<std::string> reports;
  httplib::Server catalogue, elsewhere;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    reports.push_back(req.get_param_value("from"));
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("ok", "text/plain");
  };
  catalogue.Get("/report", record);
  elsewhere.Get("/report", record);
  elsewhere.Get("/pixel.png", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    reports.push_back("image-elsewhere");
    res.set_content("", "image/png");
  });
  ASSERT_TRUE(catalogue.bind_to_port("127.0.0.1", 47811));
  ASSERT_TRUE(elsewhere.bind_to_port("127.0.0.1", 47812));
  std::thread t1([&] { catalogue.listen_after_bind(); });
  std::thread t2([&] { elsewhere.listen_after_bind(); });

  Display display;
  TempDir data;
  Child shell = spawn({KELVOR_POLICY_FIXTURE_SHELL},
                      {"DISPLAY=" + display.name(), "XDG_DATA_HOME=" + data.path().string()});
  auto seen = [&](const std::string& from) {
    std::lock_guard lock(mutex);
    return std::find(reports.begin(), reports.end(), from) != reports.end();
  };
  for (int i = 0; i < 300 && !seen("module"); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1500ms);
  shell.stop();
  catalogue.stop();
  elsewhere.stop();
  t1.join();
  t2.join();

  EXPECT_TRUE(seen("module"));
  EXPECT_FALSE(seen("inline"));
  EXPECT_FALSE(seen("module-elsewhere"));
  EXPECT_FALSE(seen("image-elsewhere"));
}

}  // namespace
