// The connection layer on an in-process server: many kept-alive clients at once, and
// workers held by a slow request or a client that stops reading.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "http/app.hpp"
#include "support/raw_http.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::raw_request;
using testing_support::RawConnection;

namespace {

constexpr std::size_t kLargeBytes = 32u << 20;

class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<http::App>(
        [](http::Context&) -> records::Session {
          throw http::Refusal{401, "Session expired. Sign in again.", {}, {}};
        },
        "*");
    app_->route("GET", "/api/echo/{n}", http::Access::kPublic, [](http::Context& c) {
      c.json(200, json{{"n", c.params["n"]}});
    });
    // Holds its worker without waiting on the client, as hashing a password does.
    app_->route("GET", "/api/busy", http::Access::kPublic, [](http::Context& c) {
      std::this_thread::sleep_for(5s);
      c.json(200, json{{"busy", true}});
    });
    app_->route("GET", "/api/large", http::Access::kPublic, [](http::Context& c) {
      c.res.set_content(std::string(kLargeBytes, 'x'), "application/octet-stream");
    });
    app_->install(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  std::unique_ptr<http::App> app_;
  // One worker serves at a time; three stand by.
  http::Server server_{[] {
    http::ConnectionLimits limits;
    limits.workers = 4;
    limits.serving = 1;
    return limits;
  }()};
  std::thread thread_;
  int port_ = 0;
};

TEST_F(Connections, ManyKeptAliveClientsEachGetTheirOwnAnswersInOrder) {
  constexpr int kClients = 32;
  constexpr int kRequests = 100;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      httplib::Client c("127.0.0.1", port_);
      c.set_keep_alive(true);
      for (int i = 0; i < kRequests; ++i) {
        const std::string n = std::to_string(k * kRequests + i);
        auto res = c.Get("/api/echo/" + n);
        if (!res || res->status != 200) {
          ++failed;
        } else if (json::parse(res->body)["n"] != n) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
}

TEST_F(Connections, ASlowRequestOrAClientThatStopsReadingHoldsUpNobody) {
  // A large answer nobody reads yet, and a request that keeps its worker for seconds.
  RawConnection stalled(port_);
  ASSERT_TRUE(stalled.send(raw_request("GET", "/api/large")));
  RawConnection busy(port_);
  ASSERT_TRUE(busy.send(raw_request("GET", "/api/busy")));
  std::this_thread::sleep_for(200ms);

  // Meanwhile others are answered, each well before the busy request ends.
  for (int i = 0; i < 3; ++i) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(3, 0);
    auto res = c.Get("/api/echo/" + std::to_string(i));
    ASSERT_TRUE(res) << "no answer while a worker is busy and another waits on its client";
    EXPECT_EQ(res->status, 200);
  }

  // Both held answers still arrive whole.
  auto large = stalled.answer(30s);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 200);
  EXPECT_EQ(large->body.size(), kLargeBytes);
  auto slow = busy.answer(30s);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->json()["busy"], true);
}

}  // namespace

TEST(ConnectionsRestart, AServerStoppedAndStartedAgainAnswers) {
  http::App app([](http::Context&) -> records::Session { throw std::runtime_error("unused"); },
                "*");
  app.route("GET", "/api/echo/{n}", http::Access::kPublic, [](http::Context& c) {
    c.json(200, json{{"n", c.params["n"]}});
  });
  http::ConnectionLimits limits;
  limits.workers = 2;
  limits.serving = 1;
  http::Server server(limits);
  app.install(server);
  for (int round = 0; round < 2; ++round) {
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread listening([&] { server.listen_after_bind(); });
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    for (int i = 0; i < 3; ++i) {
      auto res = c.Get("/api/echo/" + std::to_string(i));
      EXPECT_TRUE(res) << "round " << round;
      if (!res) break;
      EXPECT_EQ(json::parse(res->body)["n"], std::to_string(i));
    }
    server.stop();
    listening.join();
  }
}
