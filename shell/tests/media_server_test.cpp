#include "host/media_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  uint64_t body_bytes = 0;
};

// A client that writes the request exactly as given and reads one answer.
class RawClient {
 public:
  // A `receive_buffer` in bytes keeps what the kernel takes for this client small.
  explicit RawClient(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  ~RawClient() { ::close(fd_); }

  void send(const std::string& request) {
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }

  // Reads and drops what comes until the server ends the connection; false
  // when it has not within `limit`.
  bool ended_within(std::chrono::seconds limit) {
    give_up_after(limit);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0 && errno != EINTR) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

  // What else comes until the server ends the connection (or `limit` passes).
  std::string rest(std::chrono::seconds limit) {
    give_up_after(limit);
    while (fill()) {
    }
    return std::move(pending_);
  }

  // From now on a wait for the server that lasts longer than `limit` ends
  // the exchange as if the server had closed.
  void give_up_after(std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // With keep_body false the body is only counted, never held.
  Response exchange(const std::string& request, bool head_only = false, bool keep_body = true) {
    send(request);
    Response r;
    while (pending_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return r;
    auto end = pending_.find("\r\n\r\n");
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    r.status = std::stoi(head.substr(9, 3));
    for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(colon + 2);
      pos = next;
    }
    if (head_only) return r;
    uint64_t length = std::stoull(r.headers.at("content-length"));
    while (r.body_bytes < length) {
      if (pending_.empty() && !fill()) break;
      size_t take = static_cast<size_t>(std::min<uint64_t>(pending_.size(), length - r.body_bytes));
      if (keep_body) r.body.append(pending_, 0, take);
      pending_.erase(0, take);
      r.body_bytes += take;
    }
    return r;
  }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string pending_;
};

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class MediaServerTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path blobs = data / "blobs";
  host::MediaServer server{"app://localhost"};
  std::map<std::string, std::string> types;

  void SetUp() override {
    fs::create_directories(blobs);
    server.serve_folder(data, [this](const std::string& path) -> std::optional<std::string> {
      auto it = types.find(path);
      if (it == types.end()) return std::nullopt;
      return it->second;
    });
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
  // The path part of a file's address.
  std::string target(const fs::path& file) const {
    return server.url_for(file.string()).substr(server.origin().size());
  }
  Response get(const std::string& target, const std::string& extra = "",
               const std::string& method = "GET") {
    RawClient client(server.port());
    return client.exchange(method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra +
                               "Connection: close\r\n\r\n",
                           method == "HEAD");
  }
};

TEST_F(MediaServerTest, ServesStoredFileWithItsRecordedType) {
  const std::string bytes = "0123456789abcdefghij";
  write_file(blobs / "i-v-a.bin", bytes);
  types[(blobs / "i-v-a.bin").string()] = "video/mp4";
  write_file(blobs / "i-v-a.thumb.jpg", "jpeg");
  // A type from outside that would end the header line is not sent.
  write_file(blobs / "j-v-a.bin", "x");
  types[(blobs / "j-v-a.bin").string()] = "video/mp4\r\nSet-Cookie: a=b";

  auto r = get(target(blobs / "i-v-a.bin"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, bytes);
  EXPECT_EQ(r.headers["content-type"], "video/mp4");
  EXPECT_EQ(r.headers["content-length"], "20");
  EXPECT_EQ(r.headers["accept-ranges"], "bytes");
  EXPECT_EQ(r.headers["access-control-allow-origin"], "app://localhost");

  auto head = get(target(blobs / "i-v-a.bin"), "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "20");

  EXPECT_EQ(get(target(blobs / "i-v-a.thumb.jpg")).headers["content-type"], "image/jpeg");
  auto injected = get(target(blobs / "j-v-a.bin"));
  EXPECT_EQ(injected.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(injected.headers.count("set-cookie"), 0u);
}

TEST_F(MediaServerTest, AnswersByteRanges) {
  std::string bytes(100, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + i % 26);
  write_file(blobs / "f.bin", bytes);
  write_file(blobs / "empty.bin", "");
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // empty: none
    std::string body;
  };
  for (const auto& tc : std::vector<Case>{
           {"bytes=0-9", 206, "bytes 0-9/100", bytes.substr(0, 10)},
           {"bytes=90-", 206, "bytes 90-99/100", bytes.substr(90)},
           {"bytes=-5", 206, "bytes 95-99/100", bytes.substr(95)},
           {"bytes=-500", 206, "bytes 0-99/100", bytes},
           {"bytes=95-5000", 206, "bytes 95-99/100", bytes.substr(95)},
           {"bytes=100-", 416, "bytes */100", ""},
           {"bytes=-0", 416, "bytes */100", ""},
           {"bytes=5-2", 200, "", bytes},      // not a range: the whole file
           {"bytes=5-6,0-1", 200, "", bytes},  // out of order: the whole file
           {"bytes=0-5,5-6", 200, "", bytes},  // overlapping: the whole file
           {"bytes=0-1,", 200, "", bytes},     // a spec missing: the whole file
           {"bytes=0-1,100-", 206, "bytes 0-1/100", bytes.substr(0, 2)},  // one left
           {"bytes=100-,200-", 416, "bytes */100", ""},
           {"items=0-1", 200, "", bytes},
       }) {
    SCOPED_TRACE(tc.range);
    auto r = get(target(blobs / "f.bin"), "Range: " + tc.range + "\r\n");
    EXPECT_EQ(r.status, tc.status);
    if (tc.status != 416) {
      EXPECT_EQ(r.body, tc.body);
    }
    EXPECT_EQ(r.headers.count("content-range") ? r.headers["content-range"] : "", tc.content_range);
  }
  EXPECT_EQ(get(target(blobs / "empty.bin"), "Range: bytes=0-\r\n").status, 416);
  EXPECT_EQ(get(target(blobs / "empty.bin")).status, 200);
}

// Several ranges come back in one answer, each part with its own range, so a
// page reading scattered parts of a file waits for one round trip, not one each.
TEST_F(MediaServerTest, AnswersSeveralRangesInOneMultipartAnswer) {
  std::string bytes(1000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  write_file(blobs / "deck.pdf", bytes);
  types[(blobs / "deck.pdf").string()] = "application/pdf";

  auto r = get(target(blobs / "deck.pdf"), "Range: bytes=0-9, 500-503,990-\r\n");
  ASSERT_EQ(r.status, 206);
  EXPECT_EQ(r.headers.count("content-range"), 0u);
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(r.headers["content-type"].rfind(prefix, 0), 0u) << r.headers["content-type"];
  const std::string boundary = r.headers["content-type"].substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  auto part = [&](const std::string& range, const std::string& content) {
    return "--" + boundary + "\r\nContent-Type: application/pdf\r\nContent-Range: bytes " + range +
           "/1000\r\n\r\n" + content;
  };
  EXPECT_EQ(r.body, part("0-9", bytes.substr(0, 10)) + "\r\n" +
                        part("500-503", bytes.substr(500, 4)) + "\r\n" +
                        part("990-999", bytes.substr(990)) + "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));

  // Parts larger than one piece the server reads at a time come whole.
  std::string large(600 * 1024, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  write_file(blobs / "large.pdf", large);
  auto big = get(target(blobs / "large.pdf"), "Range: bytes=1-300000,300001-600000\r\n");
  ASSERT_EQ(big.status, 206);
  EXPECT_NE(big.body.find(large.substr(1, 300000)), std::string::npos);
  EXPECT_NE(big.body.find(large.substr(300001, 300000)), std::string::npos);

  // More ranges than any page asks for at once are not answered part by part.
  std::string many = "bytes=";
  for (int i = 0; i < 300; ++i)
    many += (i ? "," : "") + std::to_string(i * 3) + "-" + std::to_string(i * 3 + 1);
  auto whole = get(target(blobs / "deck.pdf"), "Range: " + many + "\r\n");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
}

// The page's range requests are cross-origin and carry a Range header, so the
// web view may ask first (a preflight). Only the application's own page is
// told yes, and only for reading.
TEST_F(MediaServerTest, AnswersARangePreflightForTheApplicationOnly) {
  write_file(blobs / "deck.pdf", "%PDF-1.7");
  struct Case {
    std::string name;
    std::string headers;
    bool allowed;
  };
  const std::string read_range =
      "Access-Control-Request-Method: GET\r\n"
      "Access-Control-Request-Headers: range\r\n";
  for (const auto& tc : std::vector<Case>{
           {"the application", "Origin: app://localhost\r\n" + read_range, true},
           {"the application, HEAD",
            "Origin: app://localhost\r\nAccess-Control-Request-Method: HEAD\r\n", true},
           {"another site", "Origin: https://evil.example\r\n" + read_range, false},
           {"a null origin", "Origin: null\r\n" + read_range, false},
           {"a look-alike", "Origin: app://localhost.evil.example\r\n" + read_range, false},
           {"no origin", read_range, false},
           {"the application, writing",
            "Origin: app://localhost\r\nAccess-Control-Request-Method: PUT\r\n", false},
       }) {
    SCOPED_TRACE(tc.name);
    RawClient client(server.port());
    auto r =
        client.exchange("OPTIONS " + target(blobs / "deck.pdf") + " HTTP/1.1\r\nHost: " + host() +
                            "\r\n" + tc.headers + "Connection: close\r\n\r\n",
                        true);
    if (tc.allowed) {
      EXPECT_EQ(r.status, 204);
      EXPECT_EQ(r.headers["access-control-allow-origin"], "app://localhost");
      EXPECT_EQ(r.headers["access-control-allow-methods"], "GET, HEAD");
      EXPECT_EQ(r.headers["access-control-allow-headers"], "range");
      EXPECT_EQ(r.headers["access-control-max-age"], "600");
      EXPECT_EQ(r.headers["vary"], "Origin");
    } else {
      EXPECT_GE(r.status, 400);
      EXPECT_EQ(r.headers.count("access-control-allow-methods"), 0u);
      EXPECT_EQ(r.headers.count("access-control-allow-headers"), 0u);
      EXPECT_NE(r.headers["access-control-allow-origin"], "https://evil.example");
    }
  }
  // A preflight earns nothing without the token or on another host name.
  const std::string other_token =
      "/" + std::string(48, '0') + "/" + host::encode_uri_component((blobs / "deck.pdf").string());
  const std::string other_host = "evil.example:" + std::to_string(server.port());
  for (const auto& [where, host_name] :
       {std::pair{other_token, host()}, std::pair{target(blobs / "deck.pdf"), other_host}}) {
    RawClient client(server.port());
    auto r = client.exchange("OPTIONS " + where + " HTTP/1.1\r\nHost: " + host_name +
                                 "\r\nOrigin: app://localhost\r\n" + read_range +
                                 "Connection: close\r\n\r\n",
                             true);
    EXPECT_GE(r.status, 400);
    EXPECT_EQ(r.headers.count("access-control-allow-methods"), 0u);
  }
  // The range itself then answers with the headers the page may read.
  auto r = get(target(blobs / "deck.pdf"), "Origin: app://localhost\r\nRange: bytes=0-3\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "%PDF");
  EXPECT_EQ(r.headers["access-control-allow-origin"], "app://localhost");
  EXPECT_EQ(r.headers["access-control-expose-headers"],
            "Accept-Ranges, Content-Length, Content-Range");
}

// The end of a 2 GiB file, read without the file (or the range) passing
// through memory.
TEST_F(MediaServerTest, StreamsTheEndOfALargeSparseFile) {
  const uint64_t size = 2ull << 30;
  const uint64_t tail = 64ull << 20;
  fs::path big = blobs / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, size);
  // Mark the last bytes so the answer's position can be checked.
  {
    std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 4));
    f << "TAIL";
  }
  long before = resident_kib();
  RawClient client(server.port());
  auto r = client.exchange("GET " + target(big) + " HTTP/1.1\r\nHost: " + host() +
                               "\r\nRange: bytes=" + std::to_string(size - tail) + "-\r\n\r\n",
                           false, false);
  long after = resident_kib();
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.headers["content-range"], "bytes " + std::to_string(size - tail) + "-" +
                                            std::to_string(size - 1) + "/" + std::to_string(size));
  EXPECT_EQ(r.body_bytes, tail);
  EXPECT_LT(after - before, 32 * 1024) << "resident memory grew from " << before << " KiB";
  auto last = client.exchange("GET " + target(big) + " HTTP/1.1\r\nHost: " + host() +
                              "\r\nRange: bytes=-4\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(last.body, "TAIL");  // and the connection was kept alive for a second request
}

TEST_F(MediaServerTest, RefusesWhatLiesOutsideOrIsAskedWrongly) {
  fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "secret.txt", "SECRET");
  write_file(blobs / "ok.bin", "ok");
  fs::create_symlink(outside / "secret.txt", blobs / "link-out.bin");
  fs::create_directory_symlink(outside, blobs / "dir-link");
  fs::create_directories(blobs / "sub");
  std::string token_and =
      target(blobs / "ok.bin").substr(0, target(blobs / "ok.bin").find('/', 1) + 1);
  std::string other_token = "/" + std::string(48, '0') + "/";
  auto enc = [](const std::string& p) { return host::encode_uri_component(p); };

  struct Case {
    std::string name;
    std::string target;
    std::string extra;
    std::string method;
    std::string host;  // empty: the right one; "-": none
    int status;
  };
  std::vector<Case> cases = {
      {"wrong token", other_token + enc((blobs / "ok.bin").string()), "", "GET", "", 404},
      {"short token", "/abc/" + enc((blobs / "ok.bin").string()), "", "GET", "", 404},
      {"no token", "/" + enc((blobs / "ok.bin").string()), "", "GET", "", 404},
      {"file outside", token_and + enc((outside / "secret.txt").string()), "", "GET", "", 403},
      {"system file", token_and + enc("/etc/passwd"), "", "GET", "", 403},
      {"dot-dot encoded",
       token_and + enc((blobs / ".." / ".." / "outside" / "secret.txt").string()), "", "GET", "",
       403},
      {"dot-dot plain", token_and + (blobs / ".." / ".." / "outside" / "secret.txt").string(), "",
       "GET", "", 403},
      {"link out", token_and + enc((blobs / "link-out.bin").string()), "", "GET", "", 403},
      {"folder link out", token_and + enc((blobs / "dir-link" / "secret.txt").string()), "", "GET",
       "", 403},
      {"folder", token_and + enc((blobs / "sub").string()), "", "GET", "", 404},
      {"missing", token_and + enc((blobs / "none.bin").string()), "", "GET", "", 404},
      {"relative", token_and + enc("blobs/ok.bin"), "", "GET", "", 404},
      {"bad escape", token_and + "%2Fx%G1", "", "GET", "", 404},
      {"nul", token_and + enc((blobs / "ok.bin").string()) + "%00", "", "GET", "", 404},
      {"other host", target(blobs / "ok.bin"), "", "GET",
       "localhost:" + std::to_string(server.port()), 403},
      {"rebound name", target(blobs / "ok.bin"), "", "GET",
       "evil.example:" + std::to_string(server.port()), 403},
      {"no host", target(blobs / "ok.bin"), "", "GET", "-", 403},
      {"post", target(blobs / "ok.bin"), "Content-Length: 0\r\n", "POST", "", 405},
      {"put", target(blobs / "ok.bin"), "", "PUT", "", 405},
      {"a body", target(blobs / "ok.bin"), "Content-Length: 3\r\n", "GET", "", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string host_line =
        tc.host == "-" ? "" : "Host: " + (tc.host.empty() ? host() : tc.host) + "\r\n";
    RawClient client(server.port());
    auto r = client.exchange(tc.method + " " + tc.target + " HTTP/1.1\r\n" + host_line + tc.extra +
                             "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
  }
  // The same request with everything right is answered.
  EXPECT_EQ(get(target(blobs / "ok.bin")).body, "ok");
}

// A FIFO in the folder is no file to serve, and asking for it must not hold a
// worker: more requests for it than there are workers, and the server still
// answers and stops.
TEST_F(MediaServerTest, RefusesAFifoWithoutWaitingOnIt) {
  const fs::path fifo = blobs / "fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(blobs / "ok.bin", "ok");
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    clients.back()->send("GET " + target(fifo) + " HTTP/1.1\r\nHost: " + host() +
                         "\r\nConnection: close\r\n\r\n");
  }
  for (auto& client : clients) EXPECT_EQ(client->exchange("").status, 404);
  EXPECT_EQ(get(target(blobs / "ok.bin")).body, "ok");
}

// What the page does: one range of a stored video, on a connection of its own.
// Answered well within this, or not at all as far as a video is concerned.
constexpr auto PAGE_PATIENCE = std::chrono::seconds(10);

Response page_range(uint16_t port, const std::string& target) {
  RawClient page(port);
  page.give_up_after(PAGE_PATIENCE);
  return page.exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nRange: bytes=0-9\r\nConnection: close\r\n\r\n");
}

// A request for the whole of a file far larger than the socket buffers, from a
// client that never reads the answer.
std::unique_ptr<RawClient> non_reader(uint16_t port, const std::string& target) {
  auto client = std::make_unique<RawClient>(port, 4096);
  client->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\n\r\n");
  return client;
}

fs::path sparse_file(const fs::path& path, uint64_t size) {
  { std::ofstream(path, std::ios::binary); }
  fs::resize_file(path, size);
  return path;
}

// Any process on the machine can connect. Idle connections without the
// token, and clients with it that never read, more of each than the server
// once had threads, leave the page's range request answered.
TEST_F(MediaServerTest, IdleAndNonReadingConnectionsLeaveThePageAnswered) {
  auto big = sparse_file(blobs / "big.bin", 64ull << 20);
  std::vector<std::unique_ptr<RawClient>> others;
  for (int i = 0; i < 100; ++i) others.push_back(std::make_unique<RawClient>(server.port()));
  for (int i = 0; i < 16; ++i) others.push_back(non_reader(server.port(), target(big)));

  auto r = page_range(server.port(), target(big));
  EXPECT_EQ(r.status, 206) << "the page's request was not answered within the page's patience";
  EXPECT_EQ(r.body, std::string(10, '\0'));
}

// Each limit gives a thread back: with only two threads, both held by one
// kind of connection that makes no progress, the page is still answered once
// the limit ends them.
TEST(MediaServer, EachLimitEndsAConnectionThatMakesNoProgress) {
  TempDir dir;
  auto big = sparse_file(dir.path() / "big.bin", 64ull << 20);
  host::MediaServerLimits limits;
  limits.idle = std::chrono::seconds(1);
  limits.head = std::chrono::milliseconds(300);
  limits.stall = std::chrono::milliseconds(300);
  limits.connections = 2;
  struct Case {
    std::string name;
    std::function<std::unique_ptr<RawClient>(uint16_t port, const std::string& target)> open;
  };
  const std::vector<Case> cases = {
      {"sends nothing",
       [](uint16_t port, const std::string&) { return std::make_unique<RawClient>(port); }},
      {"stops within its head",
       [](uint16_t port, const std::string& target) {
         auto client = std::make_unique<RawClient>(port);
         client->send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:");
         return client;
       }},
      {"never reads", non_reader},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    host::MediaServer server("app://localhost", limits);
    server.serve_folder(dir.path(), [](const std::string&) { return std::nullopt; });
    std::string big_target = server.url_for(big.string()).substr(server.origin().size());
    std::vector<std::unique_ptr<RawClient>> held;
    for (size_t i = 0; i < limits.connections; ++i)
      held.push_back(tc.open(server.port(), big_target));
    EXPECT_EQ(page_range(server.port(), big_target).status, 206);
  }
}

// A head has one deadline from its first byte. Clients that send a byte of
// one now and then, well within the wait for each, twice as many as there are
// threads and never stopping, are closed at it, and the page is answered.
TEST(MediaServer, AHeadTrickledAByteAtATimeEndsAtItsDeadline) {
  TempDir dir;
  auto big = sparse_file(dir.path() / "big.bin", 1 << 20);
  host::MediaServerLimits limits;
  limits.idle = std::chrono::seconds(1);
  limits.head = std::chrono::milliseconds(500);
  limits.stall = std::chrono::milliseconds(300);
  limits.connections = 4;
  host::MediaServer server("app://localhost", limits);
  server.serve_folder(dir.path(), [](const std::string&) { return std::nullopt; });
  const std::string big_target = server.url_for(big.string()).substr(server.origin().size());

  std::vector<std::unique_ptr<RawClient>> tricklers;
  for (size_t i = 0; i < 2 * limits.connections; ++i) {
    tricklers.push_back(std::make_unique<RawClient>(server.port()));
    tricklers.back()->send("GET " + big_target + " HTTP/1.1\r\nX-Pad: ");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& client : tricklers) client->send("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  EXPECT_EQ(page_range(server.port(), big_target).status, 206);
  for (size_t i = 0; i < tricklers.size(); ++i)
    EXPECT_TRUE(tricklers[i]->ended_within(PAGE_PATIENCE)) << "trickling client " << i;
  stop = true;
  trickle.join();
}

// Any local process can open connections that never name the token: idle
// ones, and ones that start a request line and go no further, far more than
// there are threads and long within their limits. None holds a thread, those
// waiting longest are closed first, and the page's ranges are answered.
TEST(MediaServer, AThousandConnectionsWithoutTheTokenLeaveThePageAnswered) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 2600) GTEST_SKIP() << "too few descriptors for a thousand connections";
  TempDir dir;
  auto big = sparse_file(dir.path() / "big.bin", 1 << 20);
  host::MediaServerLimits limits;
  limits.idle = std::chrono::seconds(60);
  limits.head = std::chrono::milliseconds(60'000);
  host::MediaServer server("app://localhost", limits);
  server.serve_folder(dir.path(), [](const std::string&) { return std::nullopt; });
  const std::string big_target = server.url_for(big.string()).substr(server.origin().size());

  std::vector<std::unique_ptr<RawClient>> others;
  for (int i = 0; i < 1000; ++i) {
    others.push_back(std::make_unique<RawClient>(server.port()));
    if (i % 2 == 1) others.back()->send("GET /" + std::string(i % 40, 'a'));
  }
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 5; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    auto r = page_range(server.port(), big_target);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(r.status, 206) << "the page's range " << i << " was not answered";
  }
  // The first of them has waited longest: it was closed to keep the number waiting bounded.
  EXPECT_TRUE(others.front()->ended_within(PAGE_PATIENCE));
  std::cout << "slowest page range among 1,000 tokenless connections: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
}

// A flood of new connections beyond those allowed to wait: each closes one
// that never sent a whole head, never the page's own kept-alive connection
// waiting for its next range.
TEST_F(MediaServerTest, AFloodOfNewConnectionsLeavesThePagesOwnConnectionOpen) {
  auto big = sparse_file(blobs / "big.bin", 1 << 20);
  const std::string range =
      "GET " + target(big) + " HTTP/1.1\r\nHost: " + host() + "\r\nRange: bytes=0-9\r\n\r\n";
  RawClient page(server.port());
  page.give_up_after(std::chrono::seconds(20));
  ASSERT_EQ(page.exchange(range).status, 206);
  std::vector<std::unique_ptr<RawClient>> others;
  for (int i = 0; i < 300; ++i) {
    others.push_back(std::make_unique<RawClient>(server.port()));
    if (i % 2 == 1) others.back()->send("GET /");
  }
  // The oldest of them went to make room, so the flood has been taken in.
  EXPECT_TRUE(others.front()->ended_within(PAGE_PATIENCE));
  EXPECT_EQ(page.exchange(range).status, 206) << "the page's connection was closed";
}

// A header line longer than any the server reads is refused, and nothing of
// it is read as a request of its own: the connection ends with the refusal.
TEST_F(MediaServerTest, AHeaderLineOverEightKiBEndsTheConnection) {
  write_file(blobs / "ok.bin", "ok");
  RawClient client(server.port());
  auto r = client.exchange("GET " + target(blobs / "ok.bin") + " HTTP/1.1\r\nHost: " + host() +
                           "\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(client.rest(PAGE_PATIENCE), "");
  EXPECT_EQ(get(target(blobs / "ok.bin")).body, "ok");
}

TEST(MediaServer, ServesNothingBeforeAFolderIsGiven) {
  TempDir dir;
  write_file(dir.path() / "f.bin", "x");
  host::MediaServer server("app://localhost");
  RawClient client(server.port());
  auto r = client.exchange(
      "GET " + server.url_for((dir.path() / "f.bin").string()).substr(server.origin().size()) +
      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 404);
}

// File names with characters that mean something in an address still arrive.
TEST_F(MediaServerTest, AddressesCarryAnyFileName) {
  EXPECT_EQ(host::encode_uri_component("/a b/\xC3\xA9?#%+&=;,:@$-_.!~*'()"),
            "%2Fa%20b%2F%C3%A9%3F%23%25%2B%26%3D%3B%2C%3A%40%24-_.!~*'()");
  for (std::string name :
       {"a b.bin", "100%.bin", "q?x#y.bin", "caf\xC3\xA9.bin", "plus+and&.bin"}) {
    write_file(blobs / name, name);
    auto url = server.url_for((blobs / name).string());
    EXPECT_EQ(url.rfind(server.base_url(), 0), 0u);
    EXPECT_EQ(get(target(blobs / name)).body, name);
  }
  EXPECT_EQ(server.origin(), "http://127.0.0.1:" + std::to_string(server.port()));
  // A new server, a new token.
  host::MediaServer other("app://localhost");
  EXPECT_NE(other.base_url().substr(other.origin().size()),
            server.base_url().substr(server.origin().size()));
}

}  // namespace
