// Clients that hold the real server's connections: clients that ask for large answers and
// never read them (beside others, within a low descriptor limit, and past the write limit),
// one address holding parked connections beyond what the table holds, and the clients a
// trusted proxy forwards, each counted on its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "http/table_policy.hpp"
#include "support/api.hpp"
#include "support/fixture.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "Quiet-Harbour-42";
constexpr std::uint64_t kLarge = 32ull << 20;
// An answer the server's socket takes whole at once, far more than a small receive buffer holds.
constexpr std::uint64_t kSheet = 32 << 10;
// What one address may hold open, as the server's README says.
constexpr int kPerAddress = 128;

// A file of `size` bytes that takes no room on disk.
void sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// The head of a sign-in whose body is on its way, a byte of it so far: a connection parked
// in a slow body, which may take a minute.
std::string slow_body(const std::string& extra = "", std::size_t length = 100) {
  return "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n{";
}

class Held : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}, rlim_t open_files = 0) {
    Fixture fx(data());
    fx.user("admin", "tomas.lindqvist@example.com", "Tomas Lindqvist", kPassword);
    fx.user("rep", "jonah.mercer@example.com", "Jonah Mercer", kPassword);
    const auto film = fx.item("Harbour film", "video", "published",
                              {{.role = "proxy",
                                .bytes = std::string(1000, 'v'),
                                .mime = "video/mp4",
                                .duration_ms = 1000}});
    film_artifact_ = fx.sparse_artifact(film, "source", kLarge);
    walk_ = fx.item("Harbour walk", "video", "published", {});
    sparse_file(data() / "downloads" / "kelvor-2.0.0-amd64.deb", kLarge);
    std::ofstream(data() / "downloads" / "notes.txt") << "notes";
    sparse_file(data() / "downloads" / "sheet.bin", kSheet);
    env.emplace("DERIVATIONS", "0");
    server_ = std::make_unique<ServerProcess>(data(), env, open_files);
    admin_ = sign_in(*server_, "tomas.lindqvist@example.com", kPassword);
    rep_ = sign_in(*server_, "jonah.mercer@example.com", kPassword);
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::string rep_header() const { return "Authorization: Bearer " + rep_.access + "\r\n"; }

  // A signed-in request from `from` on a connection of its own; its status, or 0 when no
  // answer came (the bound only tells a frozen server from a busy one).
  int facets_from(const char* from, const std::string& extra = "") {
    RawConnection conn(server_->port(), from);
    if (!conn.send(get("/api/facets", rep_header() + extra))) return 0;
    const auto a = conn.answer(20s);
    return a ? a->status : 0;
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::string film_artifact_;
  BuiltItem walk_;
  Session admin_, rep_;
};

TEST_F(Held, ClientsThatNeverReadHoldNoWorker) {
  start();
  const std::string media =
      path_of(call(*server_, "GET", "/api/artifacts/" + film_artifact_ + "/download", admin_.access)
                  .body["url"]);
  ASSERT_FALSE(media.empty());
  // Three times the test server's 16 workers, each asking for a large answer with a small
  // receive buffer, reading none of it: a published build, the manifest, a media range.
  const std::vector<std::string> asks = {
      get("/downloads/kelvor-2.0.0-amd64.deb"),
      get("/api/sync/manifest", rep_header()),
      get(media, "Range: bytes=1024-\r\n"),
  };
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 48; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server_->port(), "127.0.0.1", 4096));
    ASSERT_TRUE(stalled.back()->send(asks[i % asks.size()]));
  }
  // Every one of them is being answered before anyone else asks.
  for (auto& client : stalled) ASSERT_TRUE(client->answer_begun_within(30s));

  // Another address is answered meanwhile, signed in, and its own large answers flow.
  EXPECT_EQ(facets_from("127.0.0.2"), 200) << "no answer while clients do not read";
  RawConnection reader(server_->port(), "127.0.0.2");
  ASSERT_TRUE(reader.send(get("/downloads/kelvor-2.0.0-amd64.deb")));
  const auto build = reader.answer(60s);
  ASSERT_TRUE(build);
  EXPECT_EQ(build->status, 200);
  EXPECT_EQ(build->body.size(), kLarge);

  // A client that does read at last gets its whole answer.
  const auto late = stalled.front()->answer(60s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body.size(), kLarge);
}

TEST_F(Held, StalledDownloadsLeaveDescriptorsForEveryoneElse) {
  // The limit a shell gives by default: a table of 448 connections, two descriptors each.
  start({}, 1024);
  EXPECT_NE(server_->log().find("the open-file limit (1024) leaves room for 448 connections"),
            std::string::npos)
      << server_->log();
  // 600 clients from five addresses, each under its address's share, asking for the published
  // build with a small receive buffer and reading none of it.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 600; ++i) {
    const std::string from = "127.0.1." + std::to_string(1 + i % 5);
    stalled.push_back(std::make_unique<RawConnection>(server_->port(), from.c_str(), 4096));
    ASSERT_TRUE(stalled.back()->send(get("/downloads/kelvor-2.0.0-amd64.deb")));
  }
  // Each is answered, or closed to make room for the others.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int waiting = 0;
  for (auto& client : stalled) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!client->answer_begun_within(std::max(left, 1ms))) ++waiting;
  }
  EXPECT_EQ(waiting, 0) << "connections the server never took up";

  EXPECT_EQ(facets_from("127.0.2.1"), 200) << "no answer while downloads stall";
  RawConnection reader(server_->port(), "127.0.2.2");
  ASSERT_TRUE(reader.send(get("/downloads/kelvor-2.0.0-amd64.deb")));
  const auto build = reader.answer(60s);
  ASSERT_TRUE(build);
  if (build->status == 503) {
    EXPECT_FALSE(build->header("retry-after").empty());
  } else {
    EXPECT_EQ(build->status, 200) << build->body;
    EXPECT_EQ(build->body.size(), kLarge);
  }
}

// Clients that ask for the published build and read none of it, from five addresses, each
// opened again as soon as the server closes it, on a thread of their own until stopped.
class ReopeningFlood {
 public:
  ReopeningFlood(int port, std::string ask, int count) : port_(port), ask_(std::move(ask)) {
    for (int i = 0; i < count; ++i) conns_.push_back(open(i));
    thread_ = std::thread([this] {
      while (on_) {
        for (std::size_t i = 0; i < conns_.size() && on_; ++i) {
          if (!conns_[i]->ended_unread()) continue;
          conns_[i] = open(i);
          ++reopened_;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~ReopeningFlood() { stop(); }
  void stop() {
    on_ = false;
    if (thread_.joinable()) thread_.join();
  }
  int reopened() const { return reopened_; }

 private:
  std::unique_ptr<RawConnection> open(std::size_t i) const {
    const std::string from = "127.0.1." + std::to_string(1 + i % 5);
    auto conn = std::make_unique<RawConnection>(port_, from.c_str(), 4096);
    conn->send(ask_);
    return conn;
  }

  const int port_;
  const std::string ask_;
  std::vector<std::unique_ptr<RawConnection>> conns_;
  std::atomic<bool> on_{true};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

TEST_F(Held, AFullTableClosesTheFloodsConnectionsNotTheUsers) {
  // The limit a shell gives by default: a table of 448 connections.
  start({}, 1024);
  const std::string build = "/downloads/kelvor-2.0.0-amd64.deb";
  ReopeningFlood flood(server_->port(), get(build), 600);

  // A signed-in request from an address of its own, every second while the others run.
  std::atomic<int> asked{0}, unanswered{0};
  Trickle watch(1s, [&] {
    ++asked;
    if (facets_from("127.0.2.1") != 200) ++unanswered;
  });

  // An upload of 2 MiB at 2 MB/s.
  const std::string bytes = mp4_bytes(std::string(2 << 20, 'u'));
  const auto ticket = call(*server_, "POST", "/api/artifacts/upload", admin_.access,
                           nlohmann::json{{"itemId", walk_.item_id},
                                          {"versionId", walk_.version_id},
                                          {"role", "source"},
                                          {"filename", "walk.mp4"},
                                          {"mime", "video/mp4"},
                                          {"sizeBytes", bytes.size()},
                                          {"checksumSha256", crypto::sha256_hex(bytes)}});
  ASSERT_EQ(ticket.status, 200) << ticket.raw;
  RawConnection upload(server_->port(), "127.0.2.3");
  ASSERT_TRUE(upload.send("PUT " + path_of(ticket.body["uploadUrl"]) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: video/mp4\r\n"
                          "Content-Length: " +
                          std::to_string(bytes.size()) + "\r\n\r\n"));
  constexpr std::size_t kPiece = 64 * 1024;
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    ASSERT_TRUE(upload.send(bytes.substr(at, kPiece))) << "the upload was cut at " << at;
    std::this_thread::sleep_until(began + at / kPiece * 32ms);
  }
  const auto uploaded = upload.answer(60s);
  ASSERT_TRUE(uploaded) << "the upload got no answer";
  EXPECT_EQ(uploaded->status, 200) << uploaded->body;

  // A download from another address, whole.
  RawConnection reader(server_->port(), "127.0.2.2");
  ASSERT_TRUE(reader.send(get(build)));
  const auto got = reader.answer(60s);
  ASSERT_TRUE(got) << "the download was cut short";
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body.size(), kLarge);

  watch.stop();
  flood.stop();
  EXPECT_GT(flood.reopened(), 0) << "the table was never full";
  EXPECT_EQ(unanswered, 0) << "of " << asked << " signed-in requests";
}

TEST_F(Held, AnAnswerEndedByTheWriteLimitIsLogged) {
  start({{"HTTP_WRITE_TIMEOUT_SECONDS", "1"}});
  RawConnection stalled(server_->port(), "127.0.0.7", 4096);
  ASSERT_TRUE(stalled.send(get("/downloads/kelvor-2.0.0-amd64.deb")));
  ASSERT_TRUE(stalled.answer_begun_within(30s));
  // Closed once it has taken nothing for a second, and logged as any other answer, with the
  // bytes of the body it took.
  const std::string route = " GET /downloads/kelvor-2.0.0-amd64.deb 200 ";
  std::string log;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    log = server_->log();
    if (log.find(route) != std::string::npos) break;
  }
  const auto at = log.find(route);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with("ms 127.0.0.7")) << line;
  const std::uint64_t taken = std::stoull(line.substr(route.size()));
  EXPECT_LT(taken, kLarge) << line;
}

TEST_F(Held, AWholeAnswerIsLoggedAsItsClientAcknowledgedIt) {
  start();
  {
    // Handed whole to the socket, taken by a client that reads none of it and goes.
    RawConnection gone(server_->port(), "127.0.0.8", 1024);
    ASSERT_TRUE(gone.send(get("/downloads/sheet.bin")));
    ASSERT_TRUE(gone.answer_begun_within(30s));
  }
  const std::string route = " GET /downloads/sheet.bin 200 ";
  std::string log;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    log = server_->log();
    if (log.find(route) != std::string::npos) break;
  }
  const auto at = log.find(route);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with("ms 127.0.0.8")) << line;
  EXPECT_LT(std::stoull(line.substr(route.size())), kSheet) << line;

  // One that reads it is logged whole.
  RawConnection reader(server_->port(), "127.0.0.9");
  ASSERT_TRUE(reader.send(get("/downloads/sheet.bin")));
  const auto a = reader.answer(30s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body.size(), kSheet);
  const std::string whole = route + std::to_string(kSheet) + "B ";
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    log = server_->log();
    if (log.find(whole) != std::string::npos) break;
  }
  EXPECT_NE(log.find(whole), std::string::npos) << log;
}

TEST_F(Held, ParkedConnectionsFromOneAddressCannotFillTheTable) {
  // A table of 136 connections: the descriptor limit less what the server keeps for the
  // catalogue, two descriptors to a connection.
  start({}, 400);
  // Answered once, then parked in a slow body: each counts against its address all the same.
  const auto park = [&](const char* from, int count) {
    std::vector<std::unique_ptr<RawConnection>> parked;
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      auto conn = std::make_unique<RawConnection>(server_->port(), from);
      conn->send(get("/downloads/notes.txt"));
      const auto a = conn->answer(10s);
      if (!a) continue;
      EXPECT_EQ(a->status, 200);
      ++answered;
      conn->send(slow_body());
      parked.push_back(std::move(conn));
    }
    EXPECT_EQ(answered, std::min(count, kPerAddress)) << from;
    // Their clients have stopped sending: paused, not arriving now.
    std::this_thread::sleep_for(2 * http::table::kPaused);
    return parked;
  };
  auto first = park("127.0.0.4", kPerAddress + 20);
  EXPECT_EQ(facets_from("127.0.0.9"), 200) << "another address was refused";

  // Beyond the table, the oldest parked connections make room; another address is served.
  auto second = park("127.0.0.5", kPerAddress);
  auto third = park("127.0.0.6", kPerAddress);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(third.empty());
  EXPECT_TRUE(first.front()->closed_within(10s));
  EXPECT_EQ(facets_from("127.0.0.9"), 200) << "a full table refused a new client";
  EXPECT_FALSE(third.back()->closed_within(10ms));
}

// The server's resident memory once it stops changing (what it does with the last events that
// reached it), in KiB.
long settled_rss(const ServerProcess& server) {
  long last = server.rss_kib();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    const long now = server.rss_kib();
    if (now == last) break;
    last = now;
  }
  return last;
}

TEST_F(Held, PipelinedRequestsAClientNeverReadsHoldLittle) {
  start({}, 4096);
  const long quiet = settled_rss(*server_);
  // 300 clients from three addresses, each with a small receive buffer, each sending a thousand
  // requests for a small answer back to back and reading none of them.
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += get("/downloads/notes.txt");
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 300; ++i) {
    const std::string from = "127.0.3." + std::to_string(1 + i % 3);
    clients.push_back(std::make_unique<RawConnection>(server_->port(), from.c_str(), 4096));
    ASSERT_TRUE(clients.back()->send(thousand));
  }
  for (auto& client : clients) ASSERT_TRUE(client->answer_begun_within(30s));
  // A signed-in request from another address is answered meanwhile.
  EXPECT_EQ(facets_from("127.0.3.9"), 200) << "no answer while pipelined answers wait";
  // Each holds a few answers waiting for its client, not hundreds (each with its request):
  // before, some 200 MiB in all.
  const long held = settled_rss(*server_) - quiet;
  if (kResidentSizeIsWhatIsHeld) {
    EXPECT_LT(held, 24 * 1024) << "KiB held by 300 pipelining clients";
  }

  // A client that reads gets every answer, in order.
  RawConnection reader(server_->port(), "127.0.3.8");
  ASSERT_TRUE(reader.send(thousand.substr(0, 20 * get("/downloads/notes.txt").size())));
  for (int i = 0; i < 20; ++i) {
    const auto a = reader.answer(20s);
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "notes");
  }
}

TEST_F(Held, AClientThatNeverReadsALargeAnswerCostsAtMostAPiece) {
  start({}, 4096);
  const long quiet = settled_rss(*server_);
  // 200 clients asking for the published build with a small receive buffer, reading none of it.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 200; ++i) {
    const std::string from = "127.0.5." + std::to_string(1 + i % 2);
    stalled.push_back(std::make_unique<RawConnection>(server_->port(), from.c_str(), 4096));
    ASSERT_TRUE(stalled.back()->send(get("/downloads/kelvor-2.0.0-amd64.deb")));
  }
  for (auto& client : stalled) ASSERT_TRUE(client->answer_begun_within(30s));
  // What the server's README promises a waiting answer keeps: 256 KiB at most.
  const long each = (settled_rss(*server_) - quiet) / 200;
  if (kResidentSizeIsWhatIsHeld) {
    EXPECT_LE(each, 256) << "KiB held by each client that never reads";
  }
}

TEST_F(Held, TricklersAreClosedBeforeUsersAndDownloads) {
  // The limit a shell gives by default: a table of 448 connections.
  start({}, 1024);
  // A download its client takes at about 100 KB/s, a second's worth at a time, so that the
  // server waits a second for room now and then.
  RawConnection reader(server_->port(), "127.0.2.2", 16384);
  ASSERT_TRUE(reader.send(get("/downloads/kelvor-2.0.0-amd64.deb")));
  ASSERT_TRUE(reader.take(100 << 10, 20s));
  std::atomic<std::size_t> downloaded{100 << 10};
  std::atomic<bool> cut{false};
  Trickle download(1s, [&] {
    if (cut) return;
    if (reader.take(100 << 10, 5s)) {
      downloaded += 100 << 10;
    } else {
      cut = true;
    }
  });

  // 460 clients from an address each, posing as a body still arriving: a byte every 40 ms or so
  // (a tenth of what a front proxy would take as a body arriving).
  // Each is opened again as soon as the server closes it.
  const auto trickler = [&](std::size_t i) {
    const std::string from =
        "127.0." + std::to_string(4 + i / 200) + "." + std::to_string(1 + i % 200);
    auto conn = std::make_unique<RawConnection>(server_->port(), from.c_str());
    conn->send(slow_body("", 100000));
    return conn;
  };
  std::vector<std::unique_ptr<RawConnection>> tricklers;
  for (std::size_t i = 0; i < 460; ++i) tricklers.push_back(trickler(i));
  std::atomic<int> reopened{0};
  Trickle trickle(40ms, [&] {
    for (std::size_t i = 0; i < tricklers.size(); ++i) {
      if (tricklers[i]->send(" ")) continue;
      tricklers[i] = trickler(i);
      ++reopened;
    }
  });

  // Within their grace they may pass for requests arriving; once three signed-in requests in a
  // row are answered, the grace is over, and every one is answered.
  int in_a_row = 0;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       in_a_row < 3 && std::chrono::steady_clock::now() < until;) {
    in_a_row = facets_from("127.0.2.1") == 200 ? in_a_row + 1 : 0;
  }
  ASSERT_EQ(in_a_row, 3) << "signed-in requests were not answered among tricklers";
  int unanswered = 0;
  for (int i = 0; i < 20; ++i) {
    if (facets_from("127.0.2.1") != 200) ++unanswered;
  }
  EXPECT_EQ(unanswered, 0) << "of 20 signed-in requests";
  trickle.stop();
  download.stop();
  EXPECT_GT(reopened, 0) << "the table was never full";
  EXPECT_FALSE(cut) << "the download was cut after " << downloaded << " bytes";
}

TEST_F(Held, AClientClosedForStallingHasNoGraceWhenItComesBack) {
  // A table of 64 connections.
  start({}, 256);
  const auto trickler = [&](const std::string& from) {
    auto conn = std::make_unique<RawConnection>(server_->port(), from.c_str());
    conn->send(slow_body("", 100000));
    return conn;
  };
  // One body a byte at a time, past its grace: a staller.
  std::vector<std::string> from = {"127.0.6.1"};
  std::vector<std::unique_ptr<RawConnection>> tricklers;
  tricklers.push_back(trickler(from[0]));
  std::mutex mu;
  std::atomic<int> back{0};
  Trickle trickle(40ms, [&] {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < tricklers.size(); ++i) {
      if (tricklers[i]->send(" ")) continue;
      // Each comes straight back when closed.
      tricklers[i] = trickler(from[i]);
      if (i == 0) ++back;
    }
  });
  std::this_thread::sleep_for(http::table::kArrivalGrace + 300ms);

  // The rest of the table: bodies a byte at a time from addresses of their own, all within
  // their grace from here on.
  const auto filled = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    for (int i = 1; i < 64; ++i) {
      from.push_back("127.0.7." + std::to_string(i));
      tricklers.push_back(trickler(from.back()));
    }
  }
  // A user's request closes the staller, which comes back.
  EXPECT_EQ(facets_from("127.0.2.1"), 200) << "the staller was not closed for a user";
  while (back == 0 && std::chrono::steady_clock::now() - filled < http::table::kArrivalGrace)
    std::this_thread::yield();
  // Its new connection is judged by its rate at once: the next user's request closes it,
  // well before the others' grace is over. (On a machine too slow to get here within that
  // grace, the others are stallers too, and one request is answered either way.)
  int status = 0;
  do {
    status = facets_from("127.0.2.1");
  } while (status != 200 &&
           std::chrono::steady_clock::now() - filled < http::table::kArrivalGrace);
  EXPECT_EQ(status, 200) << "a user's request was refused while the staller's client was back "
                            "within a grace";
  trickle.stop();
  EXPECT_GT(back, 0) << "the staller's client never came back";
}

TEST_F(Held, AnAddressesNewConnectionClosesItsOwnIdleOnes) {
  start();
  // An office behind one address: its connections, each answered once and idle since.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kPerAddress; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server_->port(), "127.0.0.4"));
    ASSERT_TRUE(idle.back()->send(get("/downloads/notes.txt")));
    const auto a = idle.back()->answer(10s);
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200);
  }
  // Its people are idle for a moment, not just answered.
  std::this_thread::sleep_for(2 * http::table::kPaused);
  // Its next request is answered, on a new connection, and the longest idle one made room.
  EXPECT_EQ(facets_from("127.0.0.4"), 200) << "an address holding its share was turned away";
  EXPECT_TRUE(idle.front()->closed_within(10s));
  EXPECT_FALSE(idle.back()->closed_within(10ms));
}

TEST_F(Held, OneAddressHoldsOnlyItsShareOfBodiesInFlight) {
  start();
  // From one address, as many bodies of 1 MiB (all but their last byte) as the 64 MiB for
  // bodies in flight holds in all.
  constexpr std::size_t kBody = 1 << 20;
  const std::string head =
      "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kBody) + "\r\n\r\n";
  const std::string almost = "[" + std::string(kBody - 2, ' ');
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<RawConnection>(server_->port(), "127.0.0.2"));
    ASSERT_TRUE(held.back()->send(head + almost));
  }
  // Those beyond the address's share are refused for a moment.
  int refused = 0;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       refused < 32 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    refused = 0;
    for (auto& c : held) refused += c->answer_begun_within(0ms) ? 1 : 0;
  }
  EXPECT_GE(refused, 32) << "one address held every body in flight";
  // Another address's body, sent after its head, is read.
  const std::string login = nlohmann::json{
      {"email", "jonah.mercer@example.com"},
      {"password", kPassword},
      {"deviceName", "Raw"},
      {"platform", "linux"}}.dump();
  const std::string request = raw_request("POST", "/api/auth/login", {}, login);
  RawConnection other(server_->port(), "127.0.0.3");
  ASSERT_TRUE(other.send(request.substr(0, request.size() - login.size())));
  ASSERT_TRUE(other.send(login));
  const auto a = other.answer(30s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200) << a->body;
}

TEST_F(Held, ATrustedProxysClientsAreCountedApart) {
  start({{"TRUSTED_PROXIES", "127.0.0.3"}});
  // Through the proxy, a slow body for `client`, kept once the server has read its head (it
  // asks for the body).
  std::vector<std::unique_ptr<RawConnection>> parked;
  const auto park = [&](const std::string& client) {
    parked.push_back(std::make_unique<RawConnection>(server_->port(), "127.0.0.3"));
    parked.back()->send(slow_body("X-Forwarded-For: " + client + "\r\nExpect: 100-continue\r\n"));
    const auto asked = parked.back()->answer(10s);
    return asked ? asked->status : 0;
  };
  // For many clients: more than one address may hold, all kept.
  for (int i = 0; i < kPerAddress + 20; ++i) {
    ASSERT_EQ(park("10.0.0." + std::to_string(i + 1)), 100) << i;
  }
  EXPECT_EQ(facets_from("127.0.0.3", "X-Forwarded-For: 10.0.9.9\r\n"), 200);

  // One client holding its share is refused more; the proxy's other clients are served.
  for (int i = 0; i < kPerAddress; ++i) ASSERT_EQ(park("10.0.7.7"), 100) << i;
  EXPECT_EQ(facets_from("127.0.0.3", "X-Forwarded-For: 10.0.7.7\r\n"), 429);
  EXPECT_EQ(facets_from("127.0.0.3", "X-Forwarded-For: 10.0.9.9\r\n"), 200);
  for (const auto& conn : parked) EXPECT_FALSE(conn->closed_within(1ms));
}

}  // namespace
