#pragma once
// The loopback HTTP server that fixture pages talk to. Fixture shells are
// built with this address as their catalogue server, which the page's policy
// lets them reach. A page reports with POST /report/{name} (any body) and
// waits for the test with GET /wait/{name}, answered once the test calls
// release(name).
//
// The port is fixed at build time, so tests that use one port take a lock
// file for it first and run one after another, also under a parallel ctest.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace support {

class FixtureServer {
 public:
  explicit FixtureServer(int port);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  // The body of the report, once the page has sent it.
  std::optional<std::string> report(const std::string& name,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool has_report(const std::string& name);
  // Every report received so far, by name (the last body of each).
  std::map<std::string, std::string> reports();
  // Answers the page's GET /wait/{name} (now or when it comes) with `body`.
  void release(const std::string& name, const std::string& body = "go");
  // Answers GET /value/{name} with `body` from now on.
  void set_value(const std::string& name, const std::string& body);

  int port() const { return port_; }

 private:
  int port_;
  int lock_fd_ = -1;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> reports_;
  std::map<std::string, std::string> released_;
  std::map<std::string, std::string> values_;
  bool stopping_ = false;
};

}  // namespace support
