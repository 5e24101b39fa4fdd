#pragma once
// Running a helper program (ffmpeg, ffprobe, ...): an argument list, never a shell line;
// no standard input; a time limit after which the program and its children are killed.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace process {

struct Outcome {
  bool started = false;
  bool timed_out = false;
  bool cancelled = false;
  int exit_status = -1;  // -1 when it did not exit by itself
  std::string output;    // standard output, at most 1 MiB
  std::string errors;    // the end of standard error
};

// argv[0] is looked up on PATH. `cancel`, when set, stops the program early.
Outcome run(const std::vector<std::string>& argv, std::chrono::seconds limit,
            const std::atomic<bool>* cancel = nullptr);

// True when a program of that name is on PATH.
bool on_path(const std::string& program);

// How an administrator runs a command as `user` here, the words before the command: sudo
// where it is installed, else runuser (root's, from util-linux, on every Debian machine).
std::string as_user(const std::string& user);

// One line for a failure: "ffmpeg exited with status 1: <last line of its errors>".
std::string describe_failure(const std::string& program, const Outcome& outcome,
                             std::chrono::seconds limit);

}  // namespace process
