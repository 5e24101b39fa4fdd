#include "host/media_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace host {
namespace {

namespace fs = std::filesystem;

constexpr size_t MAX_HEAD = 16 * 1024;
constexpr size_t SEND_PIECE = 256 * 1024;
constexpr int MAX_CONNECTIONS = 32;
constexpr int IDLE_MS = 30'000;   // between requests on a kept-alive connection
constexpr int STALL_MS = 60'000;  // a peer that takes nothing for this long is dropped

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16);
    if (ec != std::errc() || end != s.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// A header value from outside (a media type from the catalogue) must not be
// able to end the header line.
bool header_safe(std::string_view v) {
  return !v.empty() &&
         std::none_of(v.begin(), v.end(), [](char c) { return c < 0x20 || c == 0x7F; });
}

struct Range {
  uint64_t first, last;  // inclusive
};
enum class RangeAnswer { Whole, Part, Unsatisfiable };

// One "bytes=" range; anything else (several ranges, other units, nonsense)
// is ignored and the whole file is sent.
RangeAnswer parse_range(std::string_view header, uint64_t size, Range& out) {
  header = trim(header);
  if (lower(header.substr(0, 6)) != "bytes=") return RangeAnswer::Whole;
  std::string_view spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeAnswer::Whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::Whole;
  auto first_text = trim(spec.substr(0, dash));
  auto last_text = trim(spec.substr(dash + 1));
  if (first_text.empty()) {  // the last n bytes
    auto n = parse_u64(last_text);
    if (!n) return RangeAnswer::Whole;
    if (*n == 0 || size == 0) return RangeAnswer::Unsatisfiable;
    out = {size - std::min(*n, size), size - 1};
    return RangeAnswer::Part;
  }
  auto first = parse_u64(first_text);
  if (!first) return RangeAnswer::Whole;
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto l = parse_u64(last_text);
    if (!l || *l < *first) return RangeAnswer::Whole;
    last = std::min(*l, last);
  }
  if (*first >= size) return RangeAnswer::Unsatisfiable;
  out = {*first, last};
  return RangeAnswer::Part;
}

struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

std::optional<Request> parse_head(std::string_view head) {
  Request r;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto a = line.find(' ');
  auto b = line.rfind(' ');
  if (a == std::string_view::npos || a == b) return std::nullopt;
  r.method = line.substr(0, a);
  r.target = line.substr(a + 1, b - a - 1);
  r.version = line.substr(b + 1);
  if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") return std::nullopt;
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    r.headers.emplace_back(lower(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  return r;
}

}  // namespace

struct MediaServer::Shared {
  struct Folder {
    std::string root;  // resolved, without a trailing "/"
    MediaTypeLookup media_type;
  };

  std::string page_origin;
  std::string token;
  int listener = -1;
  int wake = -1;  // an eventfd, readable once the server stops
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  std::mutex mutex;  // guards everything below; never held across I/O
  std::condition_variable idle;
  std::shared_ptr<const Folder> folder;
  std::set<int> connections;

  ~Shared() {
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
  }

  std::shared_ptr<const Folder> current_folder() {
    std::lock_guard lock(mutex);
    return folder;
  }

  // Waits until `fd` is ready for `events`; false on stop, time-out or error.
  bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || stopping || (p[1].revents & POLLIN)) return false;
      return (p[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }

  bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, STALL_MS))
        continue;
      return false;
    }
    return true;
  }

  // `self` is this object; each connection thread keeps a copy, so the state
  // outlives the last thread even after the server object is gone.
  void accept_loop(const std::shared_ptr<Shared>& self) {
    while (!stopping) {
      if (!wait_for(listener, POLLIN, -1)) continue;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      if (stopping || static_cast<int>(connections.size()) >= MAX_CONNECTIONS) {
        ::close(fd);
        continue;
      }
      connections.insert(fd);
      std::thread([self, fd] { self->serve(fd); }).detach();
    }
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[4096];
    for (bool open = true; open && !stopping;) {
      size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > MAX_HEAD) {
          respond_error(fd, 431, "request head too large", false);
          head_end = std::string::npos;
          break;
        }
        if (!wait_for(fd, POLLIN, IDLE_MS)) break;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      if (head_end == std::string::npos) break;
      std::string head = buffer.substr(0, head_end);
      buffer.erase(0, head_end + 4);
      open = handle(fd, head);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    std::lock_guard lock(mutex);
    connections.erase(fd);
    idle.notify_all();
  }

  void respond_error(int fd, int status, std::string_view text, bool keep_alive,
                     std::string_view extra = {}) {
    std::string body = std::string(text) + "\n";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) + "\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Access-Control-Allow-Origin: " + page_origin + "\r\n";
    out += extra;
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    send_all(fd, out + body);
  }

  bool token_matches(std::string_view given) const {
    // Compare equal lengths only, in time independent of where they differ.
    std::string padded(token.size(), '\0');
    std::copy_n(given.begin(), std::min(given.size(), padded.size()), padded.begin());
    bool same = CRYPTO_memcmp(padded.data(), token.data(), token.size()) == 0;
    return same && given.size() == token.size();
  }

  // Answers one request; false when the connection is to close.
  bool handle(int fd, std::string_view head) {
    auto request = parse_head(head);
    if (!request) {
      respond_error(fd, 400, "bad request", false);
      return false;
    }
    const Request& req = *request;
    bool keep_alive = req.version == "HTTP/1.1";
    if (auto c = req.header("connection")) {
      auto v = lower(*c);
      if (v.find("close") != std::string::npos) keep_alive = false;
    }
    // No request here carries a body; refusing one keeps the stream in step.
    if (req.header("transfer-encoding") ||
        (req.header("content-length") && req.header("content-length") != "0")) {
      respond_error(fd, 400, "bad request", false);
      return false;
    }
    // The Host check keeps pages of other sites that rebind a name to
    // 127.0.0.1 from reading anything.
    auto host_header = req.header("host");
    if (!host_header || lower(*host_header) != "127.0.0.1:" + std::to_string(port)) {
      respond_error(fd, 403, "forbidden", keep_alive);
      return keep_alive;
    }
    std::string_view target = req.target;
    target = target.substr(0, target.find_first_of("?#"));
    if (target.size() < 2 || target[0] != '/') {
      respond_error(fd, 404, "not found", keep_alive);
      return keep_alive;
    }
    auto slash = target.find('/', 1);
    std::string_view given_token =
        target.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    if (!token_matches(given_token) || slash == std::string_view::npos) {
      respond_error(fd, 404, "not found", keep_alive);
      return keep_alive;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      respond_error(fd, 405, "method not allowed", keep_alive, "Allow: GET, HEAD\r\n");
      return keep_alive;
    }
    auto folder = current_folder();
    auto path = percent_decode(target.substr(slash + 1));
    if (!folder || !path || path->empty() || (*path)[0] != '/' ||
        path->find('\0') != std::string::npos) {
      respond_error(fd, 404, "not found", keep_alive);
      return keep_alive;
    }
    return send_file(fd, req, *folder, *path, keep_alive);
  }

  bool send_file(int fd, const Request& req, const Folder& folder, const std::string& path,
                 bool keep_alive) {
    char resolved_buf[PATH_MAX];
    if (!::realpath(path.c_str(), resolved_buf)) {
      respond_error(fd, 404, "not found", keep_alive);
      return keep_alive;
    }
    std::string resolved = resolved_buf;
    if (resolved.compare(0, folder.root.size() + 1, folder.root + "/") != 0) {
      respond_error(fd, 403, "forbidden", keep_alive);
      return keep_alive;
    }
    int file = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (file >= 0) ::close(file);
      respond_error(fd, 404, "not found", keep_alive);
      return keep_alive;
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{file};

    std::string type = "application/octet-stream";
    std::optional<std::string> recorded;
    try {
      recorded = folder.media_type(path);
      if (!recorded && resolved != path) recorded = folder.media_type(resolved);
    } catch (const std::exception&) {
      recorded.reset();  // a database hiccup costs the type, not the file
    }
    if (recorded && header_safe(*recorded))
      type = *recorded;
    else if (path.size() >= 10 && path.compare(path.size() - 10, 10, ".thumb.jpg") == 0)
      type = "image/jpeg";

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    Range range{0, size == 0 ? 0 : size - 1};
    RangeAnswer answer = RangeAnswer::Whole;
    if (auto r = req.header("range")) answer = parse_range(*r, size, range);
    if (answer == RangeAnswer::Unsatisfiable) {
      respond_error(fd, 416, "range not satisfiable", keep_alive,
                    "Content-Range: bytes */" + std::to_string(size) + "\r\n");
      return keep_alive;
    }
    uint64_t length = answer == RangeAnswer::Part ? range.last - range.first + 1 : size;

    std::string out =
        answer == RangeAnswer::Part ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    out += "Content-Type: " + type + "\r\n";
    out += "Content-Length: " + std::to_string(length) + "\r\n";
    if (answer == RangeAnswer::Part)
      out += "Content-Range: bytes " + std::to_string(range.first) + "-" +
             std::to_string(range.last) + "/" + std::to_string(size) + "\r\n";
    out += "Accept-Ranges: bytes\r\n";
    out += "Access-Control-Allow-Origin: " + page_origin + "\r\n";
    out += "Access-Control-Expose-Headers: Accept-Ranges, Content-Length, Content-Range\r\n";
    out += "Cache-Control: no-cache\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!send_all(fd, out)) return false;
    if (req.method == "HEAD") return keep_alive;

    // Streamed in pieces: a file is never held in memory whole.
    std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(SEND_PIECE, length)));
    uint64_t offset = answer == RangeAnswer::Part ? range.first : 0;
    uint64_t left = length;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
      ssize_t n = ::pread(file, piece.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // the file shrank or broke: the length cannot be kept
      if (!send_all(fd, std::string_view(piece.data(), static_cast<size_t>(n)))) return false;
      offset += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
    return keep_alive;
  }
};

MediaServer::MediaServer(std::string page_origin) : shared_(std::make_shared<Shared>()) {
  Shared& s = *shared_;
  s.page_origin = std::move(page_origin);
  unsigned char random[24];
  if (RAND_bytes(random, sizeof random) != 1)
    throw std::runtime_error("could not make the media server's token");
  static const char* DIGITS = "0123456789abcdef";
  for (unsigned char b : random) {
    s.token += DIGITS[b >> 4];
    s.token += DIGITS[b & 0xF];
  }
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.wake < 0 || s.listener < 0 ||
      ::bind(s.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listener, 64) != 0 ||
      ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("could not start the media server: ") +
                             std::strerror(errno));
  s.port = ntohs(addr.sin_port);
  s.acceptor = std::thread([shared = shared_] { shared->accept_loop(shared); });
}

MediaServer::~MediaServer() {
  Shared& s = *shared_;
  s.stopping = true;
  uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(s.wake, &one, sizeof one);
  s.acceptor.join();
  std::unique_lock lock(s.mutex);
  for (int fd : s.connections) ::shutdown(fd, SHUT_RDWR);
  s.idle.wait(lock, [&] { return s.connections.empty(); });
}

void MediaServer::serve_folder(const std::filesystem::path& root, MediaTypeLookup media_type) {
  auto folder = std::make_shared<Shared::Folder>();
  char resolved[PATH_MAX];
  // A folder that cannot be resolved serves nothing.
  if (::realpath(root.c_str(), resolved)) folder->root = resolved;
  if (folder->root.empty() || folder->root == "/") return;
  folder->media_type = std::move(media_type);
  std::lock_guard lock(shared_->mutex);
  shared_->folder = std::move(folder);
}

uint16_t MediaServer::port() const { return shared_->port; }

std::string MediaServer::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string MediaServer::base_url() const { return origin() + "/" + shared_->token; }

std::string MediaServer::url_for(std::string_view path) const {
  return base_url() + "/" + encode_uri_component(path);
}

std::string encode_uri_component(std::string_view text) {
  static const char* DIGITS = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) !=
                                             std::string_view::npos;
    if (unreserved && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += DIGITS[c >> 4];
      out += DIGITS[c & 0xF];
    }
  }
  return out;
}

}  // namespace host
