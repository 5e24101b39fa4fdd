#pragma once
// Child processes for integration tests: started from an argument list (never
// a shell line), with extra environment entries, and ended by their own pid.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

// "NAME=value" entries replace the same names of this process's environment;
// "NAME" alone (no "=") removes it.
using Environment = std::vector<std::string>;

struct Finished {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program to its end and collects what it wrote. Gives up (killing it)
// after `limit`, with status -1.
Finished run(const std::vector<std::string>& argv, const Environment& env = {},
             std::chrono::milliseconds limit = std::chrono::seconds(30));

// A program left running, killed when this goes away. Its standard error goes
// to a file that the test may read, and so may its standard output.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const Environment& env,
          const std::filesystem::path& stderr_file,
          const std::optional<std::filesystem::path>& stdout_file = std::nullopt);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status, or nothing while it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void kill();
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stderr_file_;
};

}  // namespace support
