/*
 * Runs the server binary as a child process whose arguments, environment and standard streams the
 * test decides. run_command() waits for a command to end and collects its output, while
 * ServerProcess keeps a server running, learns its port from its output and stops it when
 * destroyed; both start the child through spawn(). client() and sign_in() then talk to that port.
 * Output goes to files, which can be read while the server runs and after it has ended.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

// An inherited variable that extra also sets is left out, so the child does not see two entries
// for it. The server settings named below are dropped even when extra lacks them, so a developer's
// shell cannot change a test.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    const std::string key = kv.substr(0, kv.find('='));
    // The test decides every server setting itself.
    if (extra.count(key) || key == "CATALOGUE_SETTINGS" || key == "PUBLIC_BASE_URL" ||
        key == "MEDIA_SIGNING_KEY" || key == "DATA_DIR" || key == "LISTEN") {
      continue;
    }
    out.push_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// Starts the binary with the three descriptors as its standard input, output and error. The caller
// keeps its own copies and has to close them.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            int stdin_fd, int stdout_fd, int stderr_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  std::vector<std::string> full = {CATALOGUE_SERVER_BINARY};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of full, as those of envp do into envs, so neither vector
  // may change until posix_spawn has returned.
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envs = environment_with(env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, CATALOGUE_SERVER_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself rather than -1.
  if (rc != 0) throw std::runtime_error("could not start catalogue-server");
  return pid;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads one number from the process's status file in /proc. For VmRSS and a line such as "VmRSS:
// 5120 kB", the text after the colon is parsed, stol skips the blanks and stops before the unit,
// giving 5120. A missing file or field gives -1.
long status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  // The random number and the process id together keep test processes that run side by side out of
  // each other's folders.
  path_ = fs::temp_directory_path() /
          ("catalogue-test-" + std::to_string(rd()) + std::to_string(::getpid()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, as a destructor must not.
  fs::remove_all(path_, ec);
}

ServerClock::ServerClock(const fs::path& file)
    : file_(file),
      now_ms_(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count()) {
  write();
}

// The clock starts at the real time but then stands still: only this call moves it.
void ServerClock::advance(std::chrono::milliseconds by) {
  now_ms_ += by.count();
  write();
}

// The new file is written beside the old one because a rename replaces its target in one step only
// within a file system. Its permissions are narrowed before the rename, so the final name never
// shows a file with wider ones.
void ServerClock::write() const {
  // Replaced whole, so the server never reads half a number.
  const fs::path next = file_.string() + ".next";
  {
    std::ofstream out(next, std::ios::trunc);
    out << now_ms_ << "\n";
  }
  fs::permissions(next, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(next, file_);
}

// Uses files rather than pipes, so a command with much output cannot block on a full pipe while
// this waits for it. There is no time limit: the call lasts as long as the command does.
RunResult run_command(const std::vector<std::string>& args, const std::string& input,
                      const std::map<std::string, std::string>& env) {
  TempDir dir;
  const fs::path in = dir.path() / "in", out = dir.path() / "out", err = dir.path() / "err";
  std::ofstream(in, std::ios::binary) << input;
  const int in_fd = ::open(in.c_str(), O_RDONLY);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = spawn(args, env, in_fd, out_fd, err_fd);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A command ended by a signal has no exit code and gives -1. Both files are read before dir is
  // destroyed and removes them.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

namespace {

std::map<std::string, std::string> with_test_settings(std::map<std::string, std::string> env) {
  // emplace does not overwrite, so a value the test passed for either setting stands.
  env.emplace("MEDIA_SIGNING_KEY", kTestSigningKey);
  env.emplace("HTTP_THREADS", "16");
  return env;
}

}  // namespace

// Port 0 lets the system choose a free port, so several servers can run at once; the other
// constructor reads the chosen one from the output.
ServerProcess::ServerProcess(const fs::path& data, std::map<std::string, std::string> env,
                             rlim_t open_files)
    : ServerProcess(data, {"serve", "--data", data.string(), "--listen", "127.0.0.1:0"},
                    with_test_settings(std::move(env)), open_files) {}

ServerProcess::ServerProcess(const fs::path& data, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, rlim_t open_files) {
  // Both files lie next to the data folder, not in it: for "/tmp/t/data" the log is
  // "/tmp/t/data-server.log".
  log_path_ = data.parent_path() / (data.filename().string() + "-server.log");
  out_path_ = data.parent_path() / (data.filename().string() + "-server.out");
  const fs::path& out_path = out_path_;
  const int null_fd = ::open("/dev/null", O_RDONLY);
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The server inherits the limit: lowered for the moment it starts.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (open_files > 0) {
    rlimit lowered = files;
    // Only the soft limit goes down, and never above its present value. The hard limit stays,
    // which lets the test process raise its own soft limit again after the start. With open_files
    // at 0 nothing changes.
    lowered.rlim_cur = std::min(files.rlim_cur, open_files);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  try {
    pid_ = spawn(args, env, null_fd, out_fd, err_fd);
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &files);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::close(null_fd);
  ::close(out_fd);
  ::close(err_fd);
  // The first line names the port it bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = slurp(out_path);
    const auto at = out.find("listening on http://127.0.0.1:");
    if (at != std::string::npos) {
      // The text searched for is 30 characters long, so the number starts right after its last
      // colon.
      port_ = std::stoi(out.substr(at + 30));
      return;
    }
    int status = 0;
    // WNOHANG only looks, without waiting. A child that has already exited ends the wait at once,
    // and its log goes into the error.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("catalogue-server exited at start: " + slurp(log_path_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("catalogue-server did not start: " + slurp(log_path_));
}

// SIGKILL leaves the server no chance to shut down in order, as in a crash. Resetting pid_ makes a
// second call and the destructor do nothing, while the logs stay readable.
void ServerProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // The server gets 500 rounds of 10 ms, about five seconds, to shut down after SIGTERM before
    // it is killed. The waitpid calls also reap the child, so no zombie is left.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

httplib::Client ServerProcess::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  return c;
}

std::string ServerProcess::log() const { return slurp(log_path_); }
std::string ServerProcess::out() const { return slurp(out_path_); }
// After kill_now() there is no such process, so this and the peak below give -1.
long ServerProcess::rss_kib() const { return status_field(pid_, "VmRSS"); }
long ServerProcess::peak_rss_kib() const { return status_field(pid_, "VmHWM"); }

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// A refused or unanswered sign-in is recorded as a test failure but does not stop the test, which
// goes on with an empty Session.
Session sign_in(const ServerProcess& server, const std::string& email, const std::string& password,
                const std::string& device) {
  auto c = server.client();
  const Json body{{"email", email},
                  {"password", password},
                  {"deviceName", device},
                  {"platform", "linux"},
                  {"appVersion", "0.1.15"}};
  auto res = c.Post("/api/auth/login", body.dump(), "application/json");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "sign-in of " << email << " failed: " << (res ? res->body : "no answer");
    return {};
  }
  const Json j = Json::parse(res->body);
  return {j["accessToken"], j["refreshToken"], j["device"]["id"], j["user"]};
}

}  // namespace testing_support
