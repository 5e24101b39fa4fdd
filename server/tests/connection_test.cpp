// The connection layer on an in-process server: many kept-alive clients at once, and
// workers held by a slow request or a client that stops reading.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "http/app.hpp"
#include "support/raw_http.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::raw_request;
using testing_support::RawAnswer;
using testing_support::RawConnection;

namespace {

constexpr std::size_t kLargeBytes = 32u << 20;

// The connection layer with a few routes, listening on a loopback port.
class LocalServer {
 public:
  explicit LocalServer(http::ConnectionLimits limits) : server_(limits) {
    app_ = std::make_unique<http::App>(
        [](http::Context&) -> records::Session {
          throw http::Refusal{401, "Session expired. Sign in again.", {}, {}};
        },
        "*");
    app_->route("GET", "/api/echo/{n}", http::Access::kPublic, [](http::Context& c) {
      c.json(200, json{{"n", c.params["n"]}});
    });
    app_->route("POST", "/api/echo", http::Access::kPublic,
                [](http::Context& c) { c.json(200, c.body()); });
    // Holds its worker without waiting on the client, as hashing a password does.
    app_->route("GET", "/api/busy", http::Access::kPublic, [](http::Context& c) {
      std::this_thread::sleep_for(5s);
      c.json(200, json{{"busy", true}});
    });
    app_->route("GET", "/api/large", http::Access::kPublic, [](http::Context& c) {
      c.res.set_content(std::string(kLargeBytes, 'x'), "application/octet-stream");
    });
    // Takes its body as it arrives, as an upload does.
    app_->streaming_route("PUT", "/api/store", http::Access::kPublic, 1 << 30,
                          [this](http::Context&) { return std::make_unique<Store>(*this); });
    app_->install(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Until then the socket listens with the library's backlog of 5: a burst of clients would
    // see their handshakes dropped and retried a second later.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Bodies taken as they came and dropped before their end.
  int dropped() const { return dropped_; }

 private:
  // Counts the bytes it takes, and the bodies it lets go before they were whole.
  class Store final : public http::BodyReceiver {
   public:
    explicit Store(LocalServer& server) : server_(server) {}
    ~Store() override {
      if (!whole_) ++server_.dropped_;
    }
    void write(const char*, std::size_t n) override { bytes_ += n; }
    void end(http::Context& c, int refusal) override {
      whole_ = refusal == 0;
      c.json(whole_ ? 200 : refusal, json{{"bytes", bytes_}});
    }

   private:
    LocalServer& server_;
    std::size_t bytes_ = 0;
    bool whole_ = false;
  };

  std::atomic<int> dropped_{0};
  std::unique_ptr<http::App> app_;
  http::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// One worker serves at a time; three stand by.
http::ConnectionLimits few_workers() {
  http::ConnectionLimits limits;
  limits.workers = 4;
  limits.serving = 1;
  return limits;
}

class Connections : public ::testing::Test {
 protected:
  LocalServer server_{few_workers()};
  const int port_ = server_.port();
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

// A client that asks for `target` with a small receive buffer and never reads.
class NonReader {
 public:
  NonReader(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = raw_request("GET", target);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
  }
  ~NonReader() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Whether the server ends the connection within `wait`, with nothing read here.
  bool ended_within(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0 &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(ConnectionLimits, AClientThatTakesNothingWithinTheWriteLimitIsClosed) {
  http::ConnectionLimits limits = few_workers();
  limits.write = 1s;
  LocalServer server(limits);
  // Twice as many clients as workers ask for a large answer and read none of it.
  std::vector<std::unique_ptr<NonReader>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<NonReader>(server.port(), "/api/large"));
    ASSERT_TRUE(stalled.back()->ok());
  }
  httplib::Client c("127.0.0.1", server.port());
  auto res = c.Get("/api/echo/1");
  ASSERT_TRUE(res) << "no answer while clients do not read";
  EXPECT_EQ(res->status, 200);
  // Past the write limit with nothing taken, each is closed.
  for (auto& conn : stalled) EXPECT_TRUE(conn->ended_within(20s));
}

// Sends a byte now and then until the server ends the connection; whether it did within
// `wait`.
bool ends_while_trickling(RawConnection& conn, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (!conn.send(" ") || conn.closed_within(100ms)) return true;
  }
  return false;
}

// Whether `what` comes true within `wait`.
bool eventually(const std::function<bool()>& what, std::chrono::milliseconds wait = 20s) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!what()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ConnectionLimits, ABodyHasALimitInAllNotOnlyBetweenPieces) {
  http::ConnectionLimits limits = few_workers();
  limits.body = 1s;
  limits.body_rate = 1 << 30;  // no more time for a larger body
  LocalServer server(limits);
  for (const std::string head : {
           "POST /api/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n{",
           "POST /api/echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n{",
           // Read by its route as it comes.
           "PUT /api/store HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\nx",
           // Not read at all: dropped after the answer.
           "GET /api/echo/1 HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\nx",
       }) {
    RawConnection conn(server.port());
    conn.send(head);
    EXPECT_TRUE(ends_while_trickling(conn, 20s)) << head.substr(0, 30);
  }
  // The body taken as it came was dropped unfinished: nothing of it is kept.
  EXPECT_TRUE(eventually([&] { return server.dropped() == 1; }));
  // A body that arrives in time is served.
  RawConnection conn(server.port());
  conn.send("POST /api/echo HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\n\r\n{\"a\":");
  conn.send("1}");
  auto a = conn.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->json(), json({{"a", 1}}));
}

TEST(ConnectionLimits, ABodyOfAnyDeclaredLengthHasItsTime) {
  LocalServer server(few_workers());
  // 2^62 bytes at the least rate would take longer than the clock counts.
  RawConnection conn(server.port());
  conn.send("PUT /api/store HTTP/1.1\r\nHost: a\r\nContent-Length: 4611686018427387904\r\n\r\nx");
  EXPECT_FALSE(conn.closed_within(1s));
}

TEST(ConnectionLimits, BodiesReadAsTheyComeTakeFewPlacesAndDropWhatNobodyRead) {
  http::ConnectionLimits limits = few_workers();
  limits.streams = 1;
  LocalServer server(limits);
  const std::string head = "PUT /api/store HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n";
  RawConnection first(server.port()), second(server.port());
  first.send(head + "x");
  second.send(head + "x");
  // One of them is read as it comes; the other finds no place and is refused at once.
  std::optional<RawAnswer> refused;
  RawConnection* held = nullptr;
  RawConnection* turned_away = nullptr;
  for (int i = 0; i < 40 && !refused; ++i) {
    if ((refused = first.answer(250ms))) {
      held = &second;
      turned_away = &first;
    } else if ((refused = second.answer(250ms))) {
      held = &first;
      turned_away = &second;
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->json().value("error", ""), "");
  EXPECT_EQ(refused->header("connection"), "");

  // Meanwhile other requests are served, with bodies too.
  for (int i = 0; i < 3; ++i) {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(10, 0);
    auto res = c.Post("/api/echo", "[1]", "application/json");
    ASSERT_TRUE(res) << "no answer while a body is read as it comes";
    EXPECT_EQ(res->body, "[1]");
  }

  // The refused body is dropped as it arrives; the request after it is read as one.
  turned_away->send(std::string(999, 'x') + "GET /api/echo/7 HTTP/1.1\r\nHost: a\r\n\r\n");
  auto next = turned_away->answer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->json(), json({{"n", "7"}}));

  held->send(std::string(999, 'x'));
  auto stored = held->answer();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->json(), json({{"bytes", 1000}}));
}

TEST(ConnectionLimits, ABodyTakenAsItComesThatStopsIsClosedAndKeptNowhere) {
  http::ConnectionLimits limits = few_workers();
  limits.read = 1s;  // between two pieces
  LocalServer server(limits);
  RawConnection conn(server.port());
  conn.send("PUT /api/store HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\nx");
  EXPECT_TRUE(conn.closed_within(20s));
  EXPECT_TRUE(eventually([&] { return server.dropped() == 1; }));

  // One whose client goes mid-body keeps nothing either.
  {
    RawConnection gone(server.port());
    gone.send("PUT /api/store HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\nxx");
  }
  EXPECT_TRUE(eventually([&] { return server.dropped() == 2; }));
}

TEST(ConnectionLimits, BodiesReadAsTheyComeHoldNoWorker) {
  // More bodies still arriving than there are workers, each read by its route as it comes.
  http::ConnectionLimits limits = few_workers();
  limits.streams = 16;
  LocalServer server(limits);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(
        slow.back()->send("PUT /api/store HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nx"));
  }
  // Others are answered meanwhile (the bound only tells a frozen server from a busy one).
  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(20, 0);
  auto res = c.Post("/api/echo", "[1]", "application/json");
  ASSERT_TRUE(res) << "no answer while bodies are read as they come";
  EXPECT_EQ(res->body, "[1]");
  // Each is taken whole once the rest of it comes.
  for (auto& conn : slow) {
    ASSERT_TRUE(conn->send(std::string(99, 'x')));
    auto stored = conn->answer();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->json(), json({{"bytes", 100}}));
  }
}

TEST(ConnectionLimits, AFloodOfUnansweredConnectionsLeavesRoomForOthers) {
  http::ConnectionLimits limits = few_workers();
  limits.connections = 64;
  limits.per_address = 16;
  limits.head = 60s;
  LocalServer server(limits);
  const std::string echo = "GET /api/echo/1 HTTP/1.1\r\nHost: a\r\n\r\n";
  // An answered connection that stays open between requests.
  RawConnection kept(server.port(), "127.0.0.7");
  kept.send(echo);
  ASSERT_TRUE(kept.answer());

  // One address opens many connections that never finish a head: beyond its allowance they
  // are closed at once, and another address is served.
  {
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 40; ++i) {
      flood.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.1"));
      flood.back()->send("G");
    }
    for (std::size_t i = 16; i < flood.size(); ++i) {
      EXPECT_TRUE(flood[i]->closed_within(5s)) << i;
    }
    for (std::size_t i = 0; i < 16; ++i) EXPECT_FALSE(flood[i]->closed_within(10ms)) << i;
    RawConnection other(server.port(), "127.0.0.2");
    other.send(echo);
    auto a = other.answer(10s);
    ASSERT_TRUE(a) << "no answer from another address during a flood";
    EXPECT_EQ(a->status, 200);
  }

  // Many addresses fill the table: the oldest unanswered connections make room, new clients
  // are served and the answered one is kept.
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int from = 1; from <= 6; ++from) {
    const std::string address = "127.0.0." + std::to_string(10 + from);
    for (int i = 0; i < 16; ++i) {
      flood.push_back(std::make_unique<RawConnection>(server.port(), address.c_str()));
      flood.back()->send("G");
    }
  }
  EXPECT_TRUE(flood.front()->closed_within(10s));
  RawConnection late(server.port(), "127.0.0.9");
  late.send(echo);
  auto a = late.answer(10s);
  ASSERT_TRUE(a) << "a new client was refused while the table was full";
  EXPECT_EQ(a->status, 200);
  EXPECT_FALSE(flood.back()->closed_within(10ms));
  kept.send(echo);
  auto again = kept.answer(10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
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
