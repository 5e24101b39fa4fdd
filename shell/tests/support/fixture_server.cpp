/*
 * Serves a loopback HTTP endpoint on its own thread and lets the test thread trade named strings
 * with pages through three maps under one mutex. Reports travel from page to test; released bodies
 * and values travel from test to page. One condition variable wakes both sides, so each waiter
 * rechecks its own condition. The port's file lock is taken before the bind and given up last,
 * after the server thread has been joined.
 */
#include "support/fixture_server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

namespace support {

FixtureServer::FixtureServer(int port) : port_(port), server_(std::make_unique<httplib::Server>()) {
  std::string lock_path = "/tmp/kelvor-fixture-port-" + std::to_string(port) + ".lock";
  // The close-on-exec flag keeps programs the test starts from inheriting the descriptor: a copy
  // left open in a child would keep the lock held after this object closed its own.
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0)
    throw std::runtime_error("could not lock " + lock_path);

  // One request per connection: a kept-alive connection would hold one of the
  // server's few threads while pages also wait on it.
  server_->set_keep_alive_max_count(1);
  // Without this header a browser withholds the answer from a page of another origin.
  auto cors = [](httplib::Response& res) { res.set_header("Access-Control-Allow-Origin", "*"); };
  server_->Post(R"(/report/([\w.-]+))",
                [this, cors](const httplib::Request& req, httplib::Response& res) {
                  {
                    std::lock_guard lock(mutex_);
                    reports_[req.matches[1]] = req.body;
                  }
                  changed_.notify_all();
                  cors(res);
                  res.set_content("", "text/plain");
                });
  server_->Get(R"(/wait/([\w.-]+))",
               [this, cors](const httplib::Request& req, httplib::Response& res) {
                 std::string name = req.matches[1];
                 std::unique_lock lock(mutex_);
                 // The wait gives up the mutex, so other handlers and the test can go on. A name
                 // released before the page asks passes at once.
                 changed_.wait_for(lock, std::chrono::seconds(60),
                                   [&] { return stopping_ || released_.count(name); });
                 cors(res);
                 // Looked up again because the wait also ends on a timeout or on shutdown; a
                 // released name still gets its body then.
                 if (released_.count(name))
                   res.set_content(released_[name], "text/plain");
                 else
                   res.status = 503;
               });
  server_->Get(R"(/value/([\w.-]+))",
               [this, cors](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lock(mutex_);
                 cors(res);
                 auto it = values_.find(req.matches[1]);
                 if (it == values_.end()) {
                   res.status = 404;
                   return;
                 }
                 res.set_content(it->second, "text/plain");
               });
  if (!server_->bind_to_port("127.0.0.1", port))
    throw std::runtime_error("fixture server could not listen on port " + std::to_string(port));
  // Bound means listening: connections wait in the backlog until the thread runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FixtureServer::~FixtureServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a handler cannot test the flag, miss the notification and then
    // sleep on, which would hold up the join below for up to 60 seconds.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  ::close(lock_fd_);  // releases the port for the next test
}

std::optional<std::string> FixtureServer::report(const std::string& name,
                                                 std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return reports_.count(name) != 0; }))
    return std::nullopt;
  // The entry stays, so asking again for the same name returns at once.
  return reports_[name];
}

bool FixtureServer::has_report(const std::string& name) {
  std::lock_guard lock(mutex_);
  return reports_.count(name) != 0;
}

std::map<std::string, std::string> FixtureServer::reports() {
  std::lock_guard lock(mutex_);
  return reports_;
}

void FixtureServer::release(const std::string& name, const std::string& body) {
  {
    std::lock_guard lock(mutex_);
    released_[name] = body;
  }
  changed_.notify_all();
}

void FixtureServer::set_value(const std::string& name, const std::string& body) {
  // No notification is needed: the value handler answers 404 for an unknown name instead of
  // waiting.
  std::lock_guard lock(mutex_);
  values_[name] = body;
}

}  // namespace support
