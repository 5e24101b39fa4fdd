/*
 * Starts a program with posix_spawnp, polls it until it exits, overruns its limit or is cancelled,
 * and turns the result into an Outcome or a line of text. The child writes to temporary files
 * rather than pipes, so it cannot stall on a full pipe while the parent merely polls; the files
 * are read back after the child has been reaped. run() blocks its calling thread for the whole
 * time. describe_failure() needs the same limit that run() was given, because the Outcome does not
 * record it.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/crypto.hpp"

extern char** environ;

namespace process {
namespace {

constexpr std::size_t kOutputCap = 1 << 20;
constexpr std::size_t kErrorTail = 2000;

// A file that was never created reads as an empty string. With a cap of 2000, a 5000-byte file
// yields bytes 3000 to 4999 when tail is set, and bytes 0 to 1999 otherwise.
std::string read_capped(const std::filesystem::path& p, std::size_t cap, bool tail) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (s.size() > cap) s = tail ? s.substr(s.size() - cap) : s.substr(0, cap);
  return s;
}

// Removes the temporary capture files however the run ends.
struct Captures {
  std::filesystem::path out, err;
  Captures() {
    const auto dir = std::filesystem::temp_directory_path();
    // A fresh id for each run keeps runs at the same moment from writing into one another's files.
    const std::string id = crypto::random_id();
    out = dir / ("catalogue-run-" + id + ".out");
    err = dir / ("catalogue-run-" + id + ".err");
  }
  ~Captures() {
    // The error_code overloads keep the destructor from throwing, and a file that was never
    // created is no error.
    std::error_code ec;
    std::filesystem::remove(out, ec);
    std::filesystem::remove(err, ec);
  }
};

}  // namespace

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  // A name with a slash is a path rather than something to look up, so it counts as not found.
  if (!path || program.empty() || program.find('/') != std::string::npos) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry traditionally means the current directory; here it is skipped.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string as_user(const std::string& user) {
  return on_path("sudo") ? "sudo -u " + user : "runuser -u " + user + " --";
}

Outcome run(const std::vector<std::string>& argv, std::chrono::seconds limit,
            const std::atomic<bool>* cancel) {
  Outcome outcome;
  // With nothing to run, the outcome keeps started false and errors empty.
  if (argv.empty()) return outcome;
  Captures cap;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, cap.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, cap.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // None of the server's sockets or database files go with it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A group of its own, so a time-out also ends whatever the program started; the signals the
  // server blocks or ignores are the program's own again.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Each attribute set below takes effect only because its flag is named here.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid, which is what lets kill(-pid) reach
  // the whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn; the list must end in a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so strerror gets rc and not errno.
  if (rc != 0) {
    outcome.errors = std::strerror(rc);
    return outcome;
  }
  outcome.started = true;
  // The steady clock keeps a change of the system time from shortening or stretching the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    const bool late = std::chrono::steady_clock::now() > deadline;
    const bool stop = cancel && cancel->load();
    // SIGKILL cannot be caught, so the blocking waitpid that follows returns soon and leaves no
    // zombie.
    if (late || stop) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      outcome.timed_out = late;
      // When both happen in the same poll, the time-out wins, so the two flags are never set
      // together.
      outcome.cancelled = stop && !late;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A program ended by a signal fails WIFEXITED and keeps exit_status at -1, which
  // describe_failure reads as a signal.
  if (!outcome.timed_out && !outcome.cancelled && WIFEXITED(status)) {
    outcome.exit_status = WEXITSTATUS(status);
  }
  outcome.output = read_capped(cap.out, kOutputCap, false);
  outcome.errors = read_capped(cap.err, kErrorTail, true);
  return outcome;
}

std::string describe_failure(const std::string& program, const Outcome& o,
                             std::chrono::seconds limit) {
  if (!o.started) return "could not start " + program + ": " + o.errors;
  if (o.timed_out) {
    const auto n = limit.count();
    return program + " took longer than " + std::to_string(n) + (n == 1 ? " second" : " seconds") +
           " and was stopped";
  }
  if (o.cancelled) return program + " was stopped because the console is shutting down";
  // The last non-empty line of its errors says what went wrong.
  std::string last;
  std::stringstream ss(o.errors);
  for (std::string line; std::getline(ss, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) last = line;
  }
  std::string text = o.exit_status >= 0
                         ? program + " exited with status " + std::to_string(o.exit_status)
                         : program + " was ended by a signal";
  if (!last.empty()) text += ": " + last.substr(0, 300);
  return text;
}

}  // namespace process
