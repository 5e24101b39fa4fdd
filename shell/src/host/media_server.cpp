#include "host/media_server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/ascii.hpp"
#include "base/hex.hpp"

namespace host {
namespace {

constexpr size_t SEND_PIECE = 256 * 1024;
// A connection may carry any number of requests (a video seeks many times).
constexpr size_t REQUESTS_PER_CONNECTION = 100'000;
// How long a thread with no connection to serve waits for one before it ends.
constexpr auto THREAD_LINGER = std::chrono::seconds(30);

// Serves requests whose heads have arrived, each on a thread: a thread is
// started when a request comes and none is free, up to `most` at once; past
// that a request waits for a thread. Threads that find nothing to serve for a
// while end.
class RequestThreads {
 public:
  explicit RequestThreads(size_t most) : most_(std::max<size_t>(most, 1)) {}

  void enqueue(std::function<void()> request) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(request));
    if (free_ >= waiting_.size() || running_ == most_) {
      work_.notify_one();
      return;
    }
    try {
      std::thread([this] { serve(); }).detach();
      ++running_;
    } catch (const std::system_error&) {
      // No thread to be had now: the request waits for a running one.
      work_.notify_one();
    }
  }

  // Every waiting request is still served (the server has stopped, so each
  // ends at once); returns when the last thread has ended.
  void shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    ended_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++free_;
      bool woken =
          work_.wait_for(lock, THREAD_LINGER, [this] { return !waiting_.empty() || stopping_; });
      --free_;
      if (waiting_.empty()) {
        if (stopping_ || !woken) break;
        continue;
      }
      auto request = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      request();
      lock.lock();
    }
    // The last touch of this object: shutdown() returns only once the lock
    // is released below.
    if (--running_ == 0) ended_.notify_all();
  }

  const size_t most_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> waiting_;
  size_t running_ = 0;  // threads alive
  size_t free_ = 0;     // threads waiting for a request
  bool stopping_ = false;
};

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

// Every escape must be two hex digits; anything else is no address of ours.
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

// The most ranges one request may ask for; a page reading a document's scattered
// objects asks for a few dozen at a time.
constexpr size_t MOST_RANGES = 256;

// One range spec ("a-b", "a-" or "-n") of a file of `size` bytes; nullopt when
// it is no spec at all, a Range with first == size + 1 when it lies past the end.
std::optional<Range> parse_range_spec(std::string_view spec, uint64_t size) {
  spec = trim(spec);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first_text = trim(spec.substr(0, dash));
  auto last_text = trim(spec.substr(dash + 1));
  const Range past_end{size + 1, size};
  if (first_text.empty()) {  // the last n bytes
    auto n = parse_u64(last_text);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return past_end;
    return Range{size - std::min(*n, size), size - 1};
  }
  auto first = parse_u64(first_text);
  if (!first) return std::nullopt;
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto l = parse_u64(last_text);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);
  }
  if (*first >= size) return past_end;
  return Range{*first, last};
}

// "bytes=" and one range or several. Ranges past the end are left out; several
// must come in order without overlapping, at most MOST_RANGES of them. Anything
// else (other units, nonsense, ranges out of order) is ignored and the whole
// file is sent.
RangeAnswer parse_ranges(std::string_view header, uint64_t size, std::vector<Range>& out) {
  out.clear();
  header = trim(header);
  if (base::ascii_lower(header.substr(0, 6)) != "bytes=") return RangeAnswer::Whole;
  std::string_view specs = header.substr(6);
  size_t asked = 0;
  for (;;) {
    auto comma = specs.find(',');
    auto range = parse_range_spec(specs.substr(0, comma), size);
    if (!range || ++asked > MOST_RANGES) return RangeAnswer::Whole;
    if (range->first <= range->last) {
      if (!out.empty() && range->first <= out.back().last) return RangeAnswer::Whole;
      out.push_back(*range);
    }
    if (comma == std::string_view::npos) break;
    specs.remove_prefix(comma + 1);
  }
  return out.empty() ? RangeAnswer::Unsatisfiable : RangeAnswer::Part;
}

// What an answer's body is made of, in order: text of its own, or bytes of the file.
struct BodyPart {
  std::string text;
  uint64_t file_offset = 0;
  uint64_t file_length = 0;  // 0: the text
  uint64_t length() const { return file_length ? file_length : text.size(); }
};

// An open file that closes with the last answer reading it.
struct OpenFile {
  int fd;
  explicit OpenFile(int fd) : fd(fd) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

using Clock = std::chrono::steady_clock;

// Waits up to `limit` for `events` on `fd`; true once they came.
bool wait_for(int fd, short events, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// A connection between requests, in the head reader: what arrived of its next
// request (and any past it), and since when it waits.
struct Waiting {
  explicit Waiting(int socket) : fd(socket) {}
  ~Waiting() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  const int fd;
  std::string bytes;
  Clock::time_point since = Clock::now();  // waiting for its next request
  Clock::time_point head_due;              // once its first byte came
  bool started = false;
  bool token_checked = false;
  size_t served = 0;  // requests answered on it so far
};

// One request's socket as the library reads and writes it, from the moment its
// head is whole: the head (and what came past it) is already here; anything
// more is waited for up to the head limit, and each wait for the peer to take
// more of the answer up to the stall limit. What arrives past the request
// stays here for the next one.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, const MediaServerLimits& limits, std::string arrived)
      : fd_(fd),
        limits_(limits),
        buffer_(arrived.begin(), arrived.end()),
        head_deadline_(Clock::now() + limits.head) {}

  // The head's deadline passed: nothing more is read or sent.
  bool overdue() const { return overdue_; }
  // What arrived past the request.
  std::string leftover() const { return std::string(buffer_.begin() + at_, buffer_.end()); }

  bool is_readable() const override {
    return at_ < buffer_.size() || (!overdue_ && wait_for(fd_, POLLIN, left()));
  }
  bool is_writable() const override {
    if (overdue_ || !wait_for(fd_, POLLOUT, limits_.stall)) return false;
    // A peer that has gone is not written to.
    char byte;
    return !wait_for(fd_, POLLIN, {}) || ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (at_ == buffer_.size()) {
      if (overdue_) return -1;
      const Filled filled = fill(head_deadline_);
      overdue_ = filled == Filled::TimedOut;
      if (filled != Filled::Bytes) return -1;
    }
    const size_t n = std::min(size, buffer_.size() - at_);
    std::memcpy(ptr, buffer_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (overdue_ || !wait_for(fd_, POLLOUT, limits_.stall)) return -1;
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      describe(addr, len, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      describe(addr, len, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  static constexpr size_t READ_PIECE = 4096;

  // Time left to wait for more of the request.
  Clock::duration left() const {
    return std::max(head_deadline_ - Clock::now(), Clock::duration::zero());
  }

  enum class Filled { Bytes, TimedOut, Closed };
  // Once all of the buffer was read: fills it with what arrives before
  // `deadline`.
  Filled fill(Clock::time_point deadline) {
    buffer_.resize(READ_PIECE);
    at_ = 0;
    for (;;) {
      if (!wait_for(fd_, POLLIN, std::max(deadline - Clock::now(), Clock::duration::zero()))) {
        buffer_.clear();
        return Clock::now() >= deadline ? Filled::TimedOut : Filled::Closed;
      }
      const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n > 0) {
        buffer_.resize(static_cast<size_t>(n));
        return Filled::Bytes;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        buffer_.clear();
        return Filled::Closed;
      }
    }
  }

  static void describe(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv,
                      sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
  }

  const int fd_;
  const MediaServerLimits limits_;
  std::vector<char> buffer_;
  size_t at_ = 0;  // what of the buffer was read
  Clock::time_point head_deadline_;
  bool overdue_ = false;
};

// The token a request line names: the first segment of its target.
std::optional<std::string_view> token_of(std::string_view request_line) {
  const auto first = request_line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view target = request_line.substr(first + 1);
  target = target.substr(0, target.find(' '));
  target = target.substr(0, target.find_first_of("?#"));
  if (target.size() < 2 || target[0] != '/') return std::string_view();
  return target.substr(1, target.find('/', 1) - 1);
}

// Every connection between requests waits here, on one thread that reads what
// arrives without ever waiting on a client: a request is handed to a worker
// only once its whole head is here and names the token. A request line with
// another token is refused at once and its connection closed; so is a line
// longer than any header may be. A head not whole within the head limit, or
// a connection sending nothing within the idle limit, is closed, and beyond
// `limits.waiting` connections the one waiting longest goes first, those never
// answered before one that was.
class HeadReader {
 public:
  struct Hooks {
    std::function<bool(std::string_view token)> token_matches;
    // A whole answer refusing a request with `status`, closing its connection.
    std::function<std::string(int status)> refusal;
    // A request whose head is here: the worker has the connection now.
    std::function<void(std::unique_ptr<Waiting>)> serve;
  };

  HeadReader(const MediaServerLimits& limits, Hooks hooks)
      : limits_(limits), hooks_(std::move(hooks)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("could not watch the media connections");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { run(); });
  }
  ~HeadReader() {
    stop();
    ::close(epoll_);
    ::close(wake_);
  }
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  // A new connection, or one whose answer is out, waiting for its next request.
  void take(std::unique_ptr<Waiting> connection) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;  // closed as it goes
      arriving_.push_back(std::move(connection));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  }

  // Closes every waiting connection; those taken later are closed at once.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    table_.clear();
    arriving_.clear();
  }

 private:
  static constexpr size_t LINE_BYTES = 8192;
  static constexpr size_t HEAD_BYTES = 64 * 1024;
  static constexpr auto TICK = std::chrono::milliseconds(50);

  void run() {
    std::vector<epoll_event> events(256);
    auto next_sweep = Clock::now() + TICK;
    for (;;) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(TICK.count()));
      for (int i = 0; i < n; ++i) {
        if (!events[i].data.ptr) continue;
        auto* connection = static_cast<Waiting*>(events[i].data.ptr);
        // Closed earlier in this round.
        if (table_.find(connection) != table_.end()) receive(*connection);
      }
      std::vector<std::unique_ptr<Waiting>> arrived;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        arrived.swap(arriving_);
        uint64_t count;
        [[maybe_unused]] const auto r = ::read(wake_, &count, sizeof count);
      }
      for (auto& connection : arrived) admit(std::move(connection));
      const auto now = Clock::now();
      if (now >= next_sweep) {
        sweep(now);
        next_sweep = now + TICK;
      }
    }
  }

  void admit(std::unique_ptr<Waiting> connection) {
    Waiting& c = *connection;
    const int flags = ::fcntl(c.fd, F_GETFL);
    ::fcntl(c.fd, F_SETFL, flags | O_NONBLOCK);
    c.started = !c.bytes.empty();
    c.token_checked = false;
    if (c.started) c.head_due = c.since + limits_.head;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &c;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) return;
    table_.emplace(&c, std::move(connection));
    if (table_.size() > limits_.waiting) close_longest_waiting();
    if (c.started && table_.count(&c)) look(c);
  }

  // Reads what arrived, without waiting, and looks at the head so far.
  void receive(Waiting& c) {
    char piece[16384];
    for (;;) {
      const ssize_t n = ::recv(c.fd, piece, sizeof piece, MSG_DONTWAIT);
      if (n > 0) {
        if (!c.started) {
          c.started = true;
          c.head_due = Clock::now() + limits_.head;
        }
        c.bytes.append(piece, static_cast<size_t>(n));
        if (c.bytes.size() > HEAD_BYTES + LINE_BYTES) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      close(c);  // the peer has gone
      return;
    }
    look(c);
  }

  // Hands the request on once its head is whole; refuses it as soon as its
  // request line names no token of ours, or a line is too long.
  void look(Waiting& c) {
    const std::string_view bytes = c.bytes;
    size_t line_start = 0;
    for (;;) {
      const size_t end = bytes.find('\n', line_start);
      const size_t line_length = (end == std::string_view::npos ? bytes.size() : end) - line_start;
      if (line_length > LINE_BYTES) return refuse(c, 400);
      if (end == std::string_view::npos) break;
      std::string_view line = bytes.substr(line_start, line_length);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line_start == 0 && !c.token_checked) {
        const auto token = token_of(line);
        if (!token) return refuse(c, 400);
        if (!hooks_.token_matches(*token)) return refuse(c, 404);
        c.token_checked = true;
      }
      if (line.empty() && line_start > 0) return hand_over(c);
      line_start = end + 1;
      if (line_start > HEAD_BYTES) return refuse(c, 400);
    }
    if (bytes.size() > HEAD_BYTES) refuse(c, 400);
  }

  void hand_over(Waiting& c) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    auto it = table_.find(&c);
    std::unique_ptr<Waiting> connection = std::move(it->second);
    table_.erase(it);
    hooks_.serve(std::move(connection));
  }

  // Answers with the refusal, as far as the socket takes it at once, drops
  // what the peer sent and closes.
  void refuse(Waiting& c, int status) {
    const std::string answer = hooks_.refusal(status);
    [[maybe_unused]] const auto sent =
        ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c.fd, SHUT_WR);
    char drop[4096];
    for (int i = 0; i < 16 && ::recv(c.fd, drop, sizeof drop, MSG_DONTWAIT) > 0; ++i) {
    }
    close(c);
  }

  void close(Waiting& c) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    table_.erase(&c);
  }

  // One that never sent a whole head goes before one already answered (the
  // page's own, waiting for its next range); the one waiting longest first.
  void close_longest_waiting() {
    const auto key = [](const Waiting* c) { return std::pair(c->served > 0, c->since); };
    auto longest =
        std::min_element(table_.begin(), table_.end(),
                         [&](const auto& a, const auto& b) { return key(a.first) < key(b.first); });
    if (longest != table_.end()) close(*longest->first);
  }

  void sweep(Clock::time_point now) {
    std::vector<Waiting*> overdue;
    for (const auto& [c, owned] : table_) {
      if (c->started ? now >= c->head_due : now >= c->since + limits_.idle) overdue.push_back(c);
    }
    for (Waiting* c : overdue) close(*c);
  }

  const MediaServerLimits limits_;
  const Hooks hooks_;
  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
  // The reader's own.
  std::unordered_map<Waiting*, std::unique_ptr<Waiting>> table_;
  std::mutex mutex_;  // guards the two below
  std::vector<std::unique_ptr<Waiting>> arriving_;
  bool stopping_ = false;
};

// The library's task queue: each accepted socket goes to the head reader at
// once, on the accepting thread; stopping stops the reader and the workers.
class Handover final : public httplib::TaskQueue {
 public:
  explicit Handover(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { on_shutdown_(); }

 private:
  std::function<void()> on_shutdown_;
};

class HttpServer : public httplib::Server {
 public:
  using Hooks = HeadReader::Hooks;

  explicit HttpServer(const MediaServerLimits& limits)
      : limits_(limits), workers_(limits.connections) {
    new_task_queue = [this] {
      return new Handover([this] {
        if (reader_) reader_->stop();
        workers_.shutdown();
      });
    };
  }

  // Before listening: what the head reader asks of the server. Connections
  // whose request names no token of ours never reach a worker.
  void start_reading(std::function<bool(std::string_view)> token_matches,
                     std::function<std::string(int)> refusal) {
    reader_ = std::make_unique<HeadReader>(
        limits_, Hooks{std::move(token_matches), std::move(refusal),
                       [this](std::unique_ptr<Waiting> c) { serve(std::move(c)); }});
  }

  // The library listens with a backlog of five: connections opened faster than
  // it accepts them have their handshakes dropped and tried again a second or
  // more later, the page's among them.
  void deepen_backlog() { ::listen(svr_sock_.load(), SOMAXCONN); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    reader_->take(std::make_unique<Waiting>(sock));
    return true;
  }

  // One request whose head is here, on a worker; the connection then waits in
  // the head reader for its next one.
  void serve(std::unique_ptr<Waiting> connection) {
    auto held = std::make_shared<std::unique_ptr<Waiting>>(std::move(connection));
    workers_.enqueue([this, held] {
      Waiting& c = **held;
      ConnectionStream stream(c.fd, limits_, std::move(c.bytes));
      const bool last = ++c.served >= REQUESTS_PER_CONNECTION;
      bool closed = false;
      const bool served = process_request(stream, last, closed, nullptr);
      if (!served || closed || last || stream.overdue() || !is_running()) return;
      c.bytes = stream.leftover();
      c.since = Clock::now();
      reader_->take(std::move(*held));
    });
  }

  const MediaServerLimits limits_;
  RequestThreads workers_;
  std::unique_ptr<HeadReader> reader_;
};

}  // namespace

struct MediaServer::Shared {
  explicit Shared(const MediaServerLimits& limits) : http(limits) {}

  struct Folder {
    std::string root;  // resolved, without a trailing "/"
    MediaTypeLookup media_type;
  };

  std::string page_origin;
  std::string token;
  uint16_t port = 0;
  HttpServer http;
  std::thread listener;
  std::atomic<bool> listening_ended{false};

  std::mutex mutex;  // guards `folder`
  std::shared_ptr<const Folder> folder;

  std::shared_ptr<const Folder> current_folder() {
    std::lock_guard lock(mutex);
    return folder;
  }

  void refuse(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_header("Access-Control-Allow-Origin", page_origin);
    res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
  }

  // A refusal the head reader sends as it closes the connection.
  std::string refusal(int status) const {
    const std::string_view text = status == 404 ? "not found\n" : "bad request\n";
    return "HTTP/1.1 " + std::to_string(status) + (status == 404 ? " Not Found" : " Bad Request") +
           "\r\nAccess-Control-Allow-Origin: " + page_origin +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + std::string(text);
  }

  bool token_matches(std::string_view given) const {
    // Compare equal lengths only, in time independent of where they differ.
    std::string padded(token.size(), '\0');
    std::copy_n(given.begin(), std::min(given.size(), padded.size()), padded.begin());
    bool same = CRYPTO_memcmp(padded.data(), token.data(), token.size()) == 0;
    return same && given.size() == token.size();
  }

  // Every request is answered here, before the library's own routing.
  void answer(const httplib::Request& req, httplib::Response& res) {
    // The library would cut the answer again by the Range header it read; the
    // answer made here already is the range, or the whole file.
    const_cast<httplib::Request&>(req).ranges.clear();
    // No request here carries a body; one that says it does is refused.
    if (req.has_header("Transfer-Encoding") ||
        (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0"))
      return refuse(res, 400, "bad request");
    // The Host check keeps pages of other sites that rebind a name to
    // 127.0.0.1 from reading anything.
    if (req.get_header_value_count("Host") != 1 ||
        base::ascii_lower(req.get_header_value("Host")) != "127.0.0.1:" + std::to_string(port))
      return refuse(res, 403, "forbidden");
    std::string_view target = req.target;
    target = target.substr(0, target.find_first_of("?#"));
    if (target.size() < 2 || target[0] != '/') return refuse(res, 404, "not found");
    auto slash = target.find('/', 1);
    std::string_view given_token =
        target.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    if (!token_matches(given_token) || slash == std::string_view::npos)
      return refuse(res, 404, "not found");
    if (req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method"))
      return answer_preflight(req, res);
    if (req.method != "GET" && req.method != "HEAD") {
      refuse(res, 405, "method not allowed");
      res.set_header("Allow", "GET, HEAD");
      return;
    }
    auto folder = current_folder();
    auto path = percent_decode(target.substr(slash + 1));
    if (!folder || !path || path->empty() || (*path)[0] != '/' ||
        path->find('\0') != std::string::npos)
      return refuse(res, 404, "not found");
    send_file(req, res, *folder, *path);
  }

  // The page's range requests are cross-origin and carry a Range header; a
  // web view that does not count that header as safe asks first, and without
  // a yes refuses the range, so a deck opened by ranges alone would not open.
  // Only the application's own page is told yes, and only for reading.
  void answer_preflight(const httplib::Request& req, httplib::Response& res) {
    const std::string method = req.get_header_value("Access-Control-Request-Method");
    if (req.get_header_value_count("Origin") != 1 ||
        req.get_header_value("Origin") != page_origin || (method != "GET" && method != "HEAD"))
      return refuse(res, 403, "forbidden");
    res.status = 204;
    res.set_header("Access-Control-Allow-Origin", page_origin);
    res.set_header("Access-Control-Allow-Methods", "GET, HEAD");
    res.set_header("Access-Control-Allow-Headers", "range");
    res.set_header("Access-Control-Max-Age", "600");  // the longest the web view keeps one
    res.set_header("Vary", "Origin");
  }

  void send_file(const httplib::Request& req, httplib::Response& res, const Folder& folder,
                 const std::string& path) {
    char resolved_buf[PATH_MAX];
    if (!::realpath(path.c_str(), resolved_buf)) return refuse(res, 404, "not found");
    std::string resolved = resolved_buf;
    if (resolved.compare(0, folder.root.size() + 1, folder.root + "/") != 0)
      return refuse(res, 403, "forbidden");
    // Opened without waiting: a FIFO (or a device) placed in the folder would
    // otherwise hold this worker until something writes to it. Only a regular
    // file is served, and reading one is the same with or without the flag.
    int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return refuse(res, 404, "not found");
    auto file = std::make_shared<OpenFile>(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(res, 404, "not found");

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
    std::vector<Range> ranges;
    RangeAnswer answer = RangeAnswer::Whole;
    if (req.has_header("Range")) answer = parse_ranges(req.get_header_value("Range"), size, ranges);
    if (answer == RangeAnswer::Unsatisfiable) {
      refuse(res, 416, "range not satisfiable");
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }

    std::vector<BodyPart> body;
    const std::string total = "/" + std::to_string(size);
    if (answer == RangeAnswer::Whole) {
      res.status = 200;
      body.push_back({{}, 0, size});
    } else if (ranges.size() == 1) {
      res.status = 206;
      const Range& r = ranges.front();
      res.set_header("Content-Range",
                     "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + total);
      body.push_back({{}, r.first, r.last - r.first + 1});
    } else {
      // Several ranges in one answer (multipart/byteranges), each part with
      // its own Content-Range: a page reading many scattered parts of a file
      // waits for one round trip instead of one each.
      res.status = 206;
      auto boundary = base::random_hex(16);
      if (!boundary) return refuse(res, 500, "could not answer");
      for (const Range& r : ranges) {
        body.push_back({(body.empty() ? "--" : "\r\n--") + *boundary + "\r\nContent-Type: " + type +
                            "\r\nContent-Range: bytes " + std::to_string(r.first) + "-" +
                            std::to_string(r.last) + total + "\r\n\r\n",
                        0, 0});
        body.push_back({{}, r.first, r.last - r.first + 1});
      }
      body.push_back({"\r\n--" + *boundary + "--\r\n", 0, 0});
      type = "multipart/byteranges; boundary=" + *boundary;
    }
    uint64_t length = 0;
    for (const BodyPart& part : body) length += part.length();

    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Access-Control-Allow-Origin", page_origin);
    res.set_header("Access-Control-Expose-Headers", "Accept-Ranges, Content-Length, Content-Range");
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    if (length == 0) {
      res.set_content("", type);
      return;
    }
    // Streamed in pieces from the file: it is never held in memory whole.
    auto piece = std::make_shared<std::vector<char>>(
        static_cast<size_t>(std::min<uint64_t>(SEND_PIECE, length)));
    auto parts = std::make_shared<std::vector<BodyPart>>(std::move(body));
    res.set_content_provider(
        static_cast<size_t>(length), type,
        [file, piece, parts](size_t offset, size_t left, httplib::DataSink& sink) {
          // The part holding `offset`, and where in it.
          uint64_t at = offset;
          auto part = parts->begin();
          while (part != parts->end() && at >= part->length()) at -= (part++)->length();
          if (part == parts->end()) return false;
          if (!part->file_length) return sink.write(part->text.data() + at, part->text.size() - at);
          size_t want = static_cast<size_t>(
              std::min<uint64_t>({left, piece->size(), part->file_length - at}));
          ssize_t n;
          do {
            n = ::pread(file->fd, piece->data(), want, static_cast<off_t>(part->file_offset + at));
          } while (n < 0 && errno == EINTR);
          // The file shrank or broke: the announced length cannot be kept.
          if (n <= 0) return false;
          return sink.write(piece->data(), static_cast<size_t>(n));
        });
  }
};

MediaServer::MediaServer(std::string page_origin, MediaServerLimits limits)
    : shared_(std::make_shared<Shared>(limits)) {
  Shared& s = *shared_;
  s.page_origin = std::move(page_origin);
  auto token = base::random_hex(24);
  if (!token) throw std::runtime_error("could not make the media server's token");
  s.token = *token;

  // Any local process can connect: one without the token never reaches a
  // worker, and one that sends nothing, stops within a head or takes nothing
  // of an answer is closed within these limits.
  s.http.start_reading([&s](std::string_view token) { return s.token_matches(token); },
                       [&s](int status) { return s.refusal(status); });
  // What each answer's Keep-Alive header says; HttpServer keeps to it.
  s.http.set_keep_alive_max_count(REQUESTS_PER_CONNECTION);
  s.http.set_keep_alive_timeout(static_cast<time_t>(limits.idle.count()));
  // An answer's head and its body's last piece are short writes; with Nagle's
  // rule each would wait for the peer's delayed acknowledgement (some 40 ms on
  // Linux), on every range a seeking video asks for.
  s.http.set_tcp_nodelay(true);
  s.http.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
    s.answer(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // The library refuses some requests itself before the handler above sees
  // them: a malformed request (400) and a Range header it cannot read (416).
  // The first gets our headers; the second is answered as if it had no range,
  // as a Range this server does not understand is ignored.
  s.http.set_error_handler(httplib::Server::HandlerWithResponse(
      [&s](const httplib::Request& req, httplib::Response& res) {
        if (res.has_header("Access-Control-Allow-Origin"))
          return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 416 && req.has_header("Range")) {
          res = httplib::Response();
          s.answer(req, res);
        } else {
          s.refuse(res, res.status, res.status == 414 ? "request target too long" : "bad request");
        }
        return httplib::Server::HandlerResponse::Handled;
      }));

  int port = s.http.bind_to_any_port("127.0.0.1");
  if (port <= 0)
    throw std::runtime_error(std::string("could not start the media server: ") +
                             std::strerror(errno));
  s.port = static_cast<uint16_t>(port);
  s.http.deepen_backlog();
  s.listener = std::thread([shared = shared_] {
    shared->http.listen_after_bind();
    shared->listening_ended = true;
  });
  // A stop before the loop runs would be lost, and the loop would never end.
  while (!s.http.is_running() && !s.listening_ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

MediaServer::~MediaServer() {
  shared_->http.stop();
  shared_->listener.join();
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
