/*
 * Starts child programs in two ways: `run` collects output through pipes until the child ends,
 * while `Process` leaves it running with its output sent to files. Both hand their descriptor
 * set-up to `spawn`, which builds the environment and searches PATH, and both turn the wait status
 * into one number with `decode`. A child can be reaped only once, so `Process` keeps the status it
 * got and does not touch the pid again.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace support {
namespace {

// With A=1 and B=2 inherited, the changes "A=3" and "B" leave just A=3: both inherited entries are
// dropped by name, and only changes with an "=" are added back.
std::vector<std::string> merged_environment(const Environment& changes) {
  // Without an "=", `find` gives npos and the whole entry counts as the name.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool changed = false;
    for (const auto& c : changes) changed |= name_of(c) == name_of(entry);
    if (!changed) out.push_back(entry);
  }
  for (const auto& c : changes)
    if (c.find('=') != std::string::npos) out.push_back(c);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const Environment& env,
            posix_spawn_file_actions_t* actions) {
  std::vector<std::string> envs = merged_environment(env);
  std::vector<char*> args, envp;
  // These pointers borrow from `argv` and `envs`, which must stay unchanged until the spawn call
  // returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so any non-zero result is a failure.
  if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), envp.data()) != 0)
    throw std::runtime_error("could not start " + argv.at(0));
  return pid;
}

// Exit code 3 stays 3; death by SIGKILL (9) becomes 137.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

Finished run(const std::vector<std::string>& argv, const Environment& env,
             std::chrono::milliseconds limit) {
  int out_pipe[2], err_pipe[2];
  // The child keeps only the copies made by dup2, which do not carry the close-on-exec flag; the
  // original ends close when it starts the program.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = spawn(argv, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);

  Finished result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  bool timed_out = false;
  // Both pipes are drained together, since a child blocked on a full pipe would never finish the
  // other one.
  while (open_pipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // A timeout or an interrupted call goes back to the top, where the time left is worked out
    // afresh.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // A killed child must be reaped too, or it stays behind as a zombie.
  waitpid(pid, &status, 0);
  result.status = timed_out ? -1 : decode(status);
  return result;
}

Process::Process(const std::vector<std::string>& argv, const Environment& env,
                 const std::filesystem::path& stderr_file,
                 const std::optional<std::filesystem::path>& stdout_file)
    : stderr_file_(stderr_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_file) {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_ = spawn(argv, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() { kill(); }

// A zero limit makes one non-blocking check, which also reaps a child that has ended.
bool Process::running() { return !wait_exit(std::chrono::milliseconds(0)); }

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = decode(status);
      break;
    }
    // Checked after waitpid, so even a zero limit looks once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

void Process::kill() {
  // A reaped pid may already belong to another process, so it must not be signalled. An unreaped
  // child keeps its pid reserved.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = decode(status);
}

std::string Process::stderr_text() const {
  // Reads the file afresh on each call, so text from a child still running shows up as far as it
  // has been written.
  std::ifstream in(stderr_file_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace support
