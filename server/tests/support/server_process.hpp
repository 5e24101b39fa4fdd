#pragma once
// The real catalogue-server binary on a loopback port with a folder of its own.
#include <httplib.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A fresh temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The signing key every test server uses, so tests can make (and forge) addresses.
inline constexpr const char* kTestSigningKey =
    "dGVzdC1zaWduaW5nLWtleS1mb3ItdGhlLWNhdGFsb2d1ZS1zZXJ2ZXI";

// The time of a server started with its setting (CLOCK_FILE): it stands still between the
// test's moves, so whatever expires does so when the test says, however slow the machine.
class ServerClock {
 public:
  // Starts at the system's present time.
  explicit ServerClock(const fs::path& file);
  std::pair<std::string, std::string> setting() const { return {"CLOCK_FILE", file_.string()}; }
  std::int64_t now_ms() const { return now_ms_; }
  void advance(std::chrono::milliseconds by);

 private:
  void write() const;
  fs::path file_;
  std::int64_t now_ms_;
};

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs catalogue-server with arguments (and optional standard input) to completion.
RunResult run_command(const std::vector<std::string>& args, const std::string& input = "",
                      const std::map<std::string, std::string>& env = {});

// Under AddressSanitizer a server's resident size also holds the freed memory it keeps in
// quarantine, which grows with every request answered, not with what a connection keeps: there
// only the plain build's figure says what clients cost.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeIsWhatIsHeld = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentSizeIsWhatIsHeld = false;
#else
constexpr bool kResidentSizeIsWhatIsHeld = true;
#endif
#else
constexpr bool kResidentSizeIsWhatIsHeld = true;
#endif

class ServerProcess {
 public:
  // `serve` on `data` at a loopback port, with the tests' signing key and thread count;
  // with `open_files`, the server may hold that many descriptors at most.
  explicit ServerProcess(const fs::path& data, std::map<std::string, std::string> env = {},
                         rlim_t open_files = 0);
  // The program with exactly these arguments and settings; `data` names its logs beside it.
  ServerProcess(const fs::path& data, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, rlim_t open_files = 0);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Client client() const;
  std::string log() const;
  // What it wrote to standard output.
  std::string out() const;
  // Ends the server at once, as kill -9 would: nothing of it runs to its end.
  void kill_now();
  // Resident and peak resident memory of the server, in KiB.
  long rss_kib() const;
  long peak_rss_kib() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  fs::path log_path_;
  fs::path out_path_;
};

struct Session {
  std::string access;
  std::string refresh;
  std::string device_id;
  Json user;
};

// Signs in over HTTP; fails the test when it does not answer 200.
Session sign_in(const ServerProcess& server, const std::string& email, const std::string& password,
                const std::string& device = "Linux desktop");
httplib::Headers bearer(const std::string& token);

}  // namespace testing_support
