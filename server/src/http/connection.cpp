#include "http/connection.hpp"

#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/client_address.hpp"
#include "http/message.hpp"
#include "http/table_policy.hpp"
#include "util/text.hpp"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecvChunk = 64 * 1024;
// What is read at a time while a head is awaited: a client sending requests back to back keeps
// no more than this of them here while its earlier answers wait for it.
constexpr std::size_t kHeadChunk = 4 * 1024;
// What a worker reads from one connection before it lets the others have their turn.
constexpr std::size_t kReadTurn = 1 << 20;
// What is taken at a time from a route that provides its answer piece by piece, and sent
// from where the route put it: at most this much of an answer its client has not read yet is
// kept here.
constexpr std::size_t kPiece = 256 * 1024;
// What one turn sends of an answer before the connection waits in the event set again, so
// that many large answers (the manifest to many laptops) move forward together instead of one
// client's answer taking a worker's time while the others wait.
constexpr std::size_t kTurnBytes = 1 << 20;
// After an answer that leaves a body unread, the connection is shut for writing and what
// still arrives is dropped for a moment before it closes, so the client reads the answer
// instead of a reset.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::uint64_t kLingerBytes = 64ull << 20;
constexpr auto kSweep = std::chrono::milliseconds(250);
// The most time a body may take, however large it says it is.
constexpr auto kLongestBody = std::chrono::hours(24 * 365);
// A request that keeps its worker's slot this long lets a spare worker in beside it.
constexpr auto kLongRequest = std::chrono::milliseconds(20);
constexpr auto kRetakeTick = std::chrono::milliseconds(10);
// The kernel's send buffer of a connection starts small and grows as its client takes what it
// holds, so that a client that reads nothing keeps little of the kernel's memory while one that
// reads fast is not held back.
constexpr int kFirstSendBuffer = 64 * 1024;
constexpr int kLargestSendBuffer = 4 << 20;
// Closed connections not yet ended by a worker beyond which a full table turns away, rather than
// makes room for, a new connection from an address holding its share.
constexpr std::size_t kClosingAtOnce = 64;
// Addresses remembered as lately closed for stalling, at most.
constexpr std::size_t kStalledAddresses = 16384;
// Workers get a stack of a known size whatever the process limit says.
constexpr std::size_t kWorkerStack = 8u << 20;

// Bytes received and not yet consumed; grows only as far as needed.
class Buffer {
 public:
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  const char* data() const { return bytes_.data() + begin_; }
  char* data() { return bytes_.data() + begin_; }
  void append(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    end_ += n;
  }
  // Space for at least n more bytes at the end; commit() what was written there.
  char* room(std::size_t n) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (bytes_.size() - end_ < n) {
      if (begin_ > 0) {
        std::memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (bytes_.size() - end_ < n) bytes_.resize(end_ + n);
    }
    return bytes_.data() + end_;
  }
  void commit(std::size_t n) { end_ += n; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void release() {
    if (empty()) {
      std::vector<char>().swap(bytes_);
      begin_ = end_ = 0;
    }
  }

 private:
  std::vector<char> bytes_;
  std::size_t begin_ = 0, end_ = 0;
};

// An answer handed whole to the socket whose client has not acknowledged all of it yet: its
// log line waits until it has, or until the connection ends, to say what the client took.
struct Unacknowledged {
  // Of its request, only what the line says.
  std::string method, path;
  int status = 0;
  std::function<void()> resume;  // the request's context, for its log line
  std::string client;
  std::uint64_t body_from = 0;  // where its body starts, and it ends, among the connection's bytes
  std::uint64_t body_length = 0;
  std::uint64_t ends_at = 0;
  Clock::time_point sent;
};

// What the bodies being gathered hold, in all and by address (or forwarded client).
class BodiesInFlight {
 public:
  explicit BodiesInFlight(std::uint64_t bound) : bound_(bound) {}
  // Counts `more` bytes more for `address`; false, counting nothing, when they do not fit.
  bool take(const std::string& address, std::uint64_t more) {
    std::lock_guard lock(mu_);
    auto& mine = by_address_[address];
    if (!table::body_fits(total_, mine, more, bound_)) {
      if (mine == 0) by_address_.erase(address);
      return false;
    }
    total_ += more;
    mine += more;
    return true;
  }
  void give(const std::string& address, std::uint64_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mu_);
    total_ -= bytes;
    const auto it = by_address_.find(address);
    if (it != by_address_.end() && (it->second -= bytes) == 0) by_address_.erase(it);
  }

 private:
  const std::uint64_t bound_;
  std::mutex mu_;
  std::uint64_t total_ = 0;
  std::unordered_map<std::string, std::uint64_t> by_address_;
};

// A count of requests held while it lives.
struct StreamPlace {
  explicit StreamPlace(std::atomic<std::size_t>& n) : counter(n), count(++n) {}
  ~StreamPlace() { --counter; }
  StreamPlace(const StreamPlace&) = delete;
  StreamPlace& operator=(const StreamPlace&) = delete;
  std::atomic<std::size_t>& counter;
  const std::size_t count;  // this one included
};

struct Conn {
  Conn(int socket, std::atomic<std::size_t>& open, BodiesInFlight& bodies)
      : fd(socket), open_count(open), gathering(bodies) {
    ++open_count;
  }
  ~Conn() {
    let_go();
    ::close(fd);
    --open_count;
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const int fd;
  std::atomic<std::size_t>& open_count;
  // What the bodies being gathered hold, and this connection's part of it, for whom.
  BodiesInFlight& gathering;
  std::uint64_t holding = 0;
  std::string holding_for;
  std::string peer_ip, local_ip;
  int peer_port = -1, local_port = -1;
  // The peer in one spelling, and whether it is a proxy whose forwarded clients are counted
  // in its place.
  std::string peer_key;
  bool via_proxy = false;
  const Clock::time_point opened = Clock::now();
  // The address whose allowance of connections it takes, or empty while it takes none (a
  // proxy's connection between requests). Changed under the engine's table lock.
  std::string counted_as;
  // Whether an answer of its own has been sent whole (changed under the table lock).
  bool answered_once = false;

  // Who has the connection. kWatched: armed in the event set, nobody touches it until a worker
  // takes its event; kBusy: one worker has it; kExpired: the sweeper ended its wait, and the
  // worker that takes its next event closes it.
  enum class State { kWatched, kBusy, kExpired };
  std::atomic<State> state{State::kBusy};

  Buffer in;                   // received and not yet consumed
  std::size_t scanned = 0;     // how much of `in` was searched for the end of a head
  bool blank_skipped = false;  // the one empty line allowed before a request line was skipped
  bool broken = false;         // a receive or send failed: the connection is finished

  // What it waits for while watched, and until when (read by the sweeper). kBody: the rest
  // of a body to gather before the request is served; kStream: the next piece of a body its
  // sink takes as it comes; kDrain: the rest of one nobody read; kSend: room in the socket for
  // more of the answer on its way; kAcked: its client to acknowledge the answers it holds, before
  // its next request is read (out of the event set meanwhile: the sweeper brings it back);
  // kTurn: its next request is here, and it waits for its turn.
  using Wait = table::Waiting;
  std::atomic<Wait> wait{Wait::kIdle};
  std::atomic<Clock::rep> deadline{0};
  // When its client last sent or took anything (read by the table when it makes room).
  std::atomic<Clock::rep> moved{Clock::now().time_since_epoch().count()};
  // When the request's head, or its body, began arriving, and its bytes since (read by the
  // table when it makes room).
  std::atomic<Clock::rep> arriving_since{0};
  std::atomic<std::uint64_t> arrived{0};
  // What its client acknowledged of its answers, over the window now filling and the one before.
  std::atomic<Clock::rep> window_at{Clock::now().time_since_epoch().count()};
  std::atomic<std::uint64_t> window_now{0}, window_prior{0};
  std::uint64_t acked_before = 0;  // acknowledged when last counted
  std::uint64_t lingered = 0;
  std::size_t served = 0;
  std::size_t this_turn = 0;  // requests answered in this turn

  void wait_until(Wait w, Clock::time_point when) {
    wait.store(w, std::memory_order_relaxed);
    deadline.store(when.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void wait_for(Wait w, Clock::duration limit) { wait_until(w, Clock::now() + limit); }
  Wait waiting() const { return wait.load(std::memory_order_relaxed); }
  void touch() { moved.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void begin_arrival(std::uint64_t bytes) {
    arriving_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    arrived.store(bytes, std::memory_order_relaxed);
  }
  // Its client has now acknowledged `acked` bytes in all.
  void took(std::uint64_t acked) {
    if (acked <= acked_before) return;
    const auto now = Clock::now();
    const Clock::time_point at{Clock::duration(window_at.load(std::memory_order_relaxed))};
    if (now - at >= table::kWindow) {
      window_prior.store(now - at < 2 * table::kWindow ? window_now.load() : 0,
                         std::memory_order_relaxed);
      window_now.store(0, std::memory_order_relaxed);
      window_at.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    window_now.fetch_add(acked - acked_before, std::memory_order_relaxed);
    acked_before = acked;
  }

  // The request in progress, from its whole head to its answer. The head is taken out of
  // `in` as it is read, so `in` starts with the body.
  std::size_t head_len = 0;  // of the head found in `in`
  bool head_complete = false;
  std::unique_ptr<httplib::Request> req;
  int refusal = 0;                            // the status to refuse it with, or 0
  std::optional<httplib::Response> answered;  // given before its body was asked for
  std::optional<std::uint64_t> length;        // of its body; none when chunked or not to be trusted
  bool chunked = false;
  ChunkedBody chunks;
  std::uint64_t consumed = 0;  // bytes of its body (as sent) taken from `in` so far
  bool gathered = false;       // its body is whole: in `in`, or in `decoded` when chunked
  std::string decoded;
  std::uint64_t streamed_up_to = 0;  // its route takes the body as it comes, up to this size
  std::unique_ptr<BodySink> sink;    // takes it, once the request was let in
  std::optional<StreamPlace> stream_place;
  std::uint64_t streamed = 0;       // body bytes (decoded) handed to the sink so far
  Clock::time_point body_deadline;  // when its body must have arrived, in all
  bool expect_continue = false;     // the client waits for "100 Continue" to send its body
  bool close_after = false;

  // The answer on its way: `out` (its head and what was taken of a provided body) from
  // `out_at`, then the rest of its body, from memory or taken from the route piece by piece.
  std::optional<httplib::Response> outgoing;
  std::string out;
  std::size_t out_at = 0;
  std::size_t head_size = 0;  // of the answer's head, at the start of `out`
  std::uint64_t body_at = 0;  // body bytes sent from memory, or taken from the route
  std::uint64_t body_length = 0;
  std::uint64_t handed = 0;  // bytes of the answer (head and body) handed to the socket
  // Every byte handed to the socket on this connection (read by the sweeper).
  std::atomic<std::uint64_t> handed_in_all{0};
  std::uint64_t answer_from = 0;  // where the answer on its way starts among them
  // Whether the server shut its sending side (its FIN is queued after the last byte).
  std::atomic<bool> shut{false};
  // Answers sent whole whose log lines wait for their clients to acknowledge them.
  std::mutex unacknowledged_mu;
  std::vector<Unacknowledged> unacknowledged;
  int send_buffer = kFirstSendBuffer;  // asked of the kernel for the socket
  bool close_when_sent = false;
  // Makes the request's context (its id, its clock) the worker's own again, when another
  // worker goes on with its answer.
  std::function<void()> resume;

  bool body_ended() const { return chunked ? chunks.done() : length && consumed >= *length; }

  // Counts `bytes` of a body being gathered as held here for `address`; false, counting
  // nothing more, when they do not fit in the bodies in flight, or in its address's share.
  bool hold(std::uint64_t bytes, std::string_view address) {
    if (bytes <= holding) return true;
    if (holding == 0) holding_for = address;
    if (!gathering.take(holding_for, bytes - holding)) return false;
    holding = bytes;
    return true;
  }
  void let_go() {
    gathering.give(holding_for, holding);
    holding = 0;
  }
};

// Workers that serve at once. A worker holds a slot while it waits for events and while it
// serves a request; one that keeps its slot too long (a password to hash, say) has it taken
// back for a spare. So about one worker per core runs, and a slow request keeps none of the
// others waiting. No worker ever waits on a client.
class Slots {
 public:
  // One per worker thread.
  struct Seat {
    std::atomic<bool> held{false};
    std::atomic<Clock::rep> busy_since{0};  // 0: between requests
  };

  explicit Slots(std::size_t n) : free_(n) {}

  static void sit(Seat& seat) { t_seat = &seat; }
  // Before workers start (again: those that stopped kept theirs).
  void reset(std::size_t n) {
    std::lock_guard lock(mu_);
    free_ = n;
  }

  // Waits for a free slot; false once the server stops.
  bool take(const std::atomic<bool>& stopping) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping || free_ > 0; });
    if (stopping) return false;
    --free_;
    t_seat->held.store(true, std::memory_order_relaxed);
    return true;
  }
  static bool held() { return t_seat && t_seat->held.load(std::memory_order_relaxed); }
  static void busy(bool yes) {
    t_seat->busy_since.store(yes ? Clock::now().time_since_epoch().count() : 0,
                             std::memory_order_relaxed);
  }
  // From the sweeper: a worker busy with one request since before `cutoff` lets a spare in.
  void retake(Seat& seat, Clock::rep cutoff) {
    const auto since = seat.busy_since.load(std::memory_order_relaxed);
    if (since != 0 && since < cutoff && seat.held.exchange(false)) give();
  }
  void wake_all() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  void give() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

  static thread_local Seat* t_seat;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
};
thread_local Slots::Seat* Slots::t_seat = nullptr;

// The end of a head in `in` (just past the blank line), or 0 while it has not arrived.
// Lines end in CRLF or LF alone.
std::size_t head_end(Conn& c) {
  const std::string_view text(c.in.data(), c.in.size());
  const std::size_t from = c.scanned >= 2 ? c.scanned - 2 : 0;
  c.scanned = text.size();
  for (auto at = text.find('\n', from); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
    if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') return at + 3;
  }
  return 0;
}

// How the request's head frames its body. Answers 0, or 400 for a body whose length cannot
// be told for certain (lengths that disagree, a length beside a transfer coding, a coding
// other than chunked): reading it either way could take part of it for the next request.
int frame(Conn& c, const httplib::Request& req) {
  c.length = 0;
  c.chunked = false;
  std::optional<std::uint64_t> length;
  for (auto [it, end] = req.headers.equal_range("Content-Length"); it != end; ++it) {
    const std::string& value = it->second;
    std::uint64_t n = 0;
    const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || p != value.data() + value.size() || (length && *length != n)) {
      return 400;
    }
    length = n;
  }
  if (const auto count = req.headers.count("Transfer-Encoding"); count > 0) {
    if (length || count > 1 ||
        !text::iequals(req.headers.find("Transfer-Encoding")->second, "chunked")) {
      return 400;
    }
    // The connection ends with this request, as it did when chunks were read as they came.
    c.length.reset();
    c.chunked = true;
    c.close_after = true;
    return 0;
  }
  // Beyond any size a signed count holds: no client means it.
  if (length.value_or(0) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return 400;
  }
  c.length = length.value_or(0);
  return 0;
}

void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

// What the exception being handled says of itself.
std::string failure() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "not a standard exception";
  }
}

bool takes_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Whether the connection ends with this request, by the client's word.
bool ends_connection(const httplib::Request& req) {
  if (req.version == "HTTP/1.0") return !connection_option(req, "keep-alive");
  return connection_option(req, "close");
}

// A body sent compressed or otherwise coded, which no route reads.
bool has_coded_body(const Conn& c, const httplib::Request& req) {
  if (!c.chunked && c.length == 0) return false;
  const auto it = req.headers.find("Content-Encoding");
  return it != req.headers.end() && !text::iequals(it->second, "identity");
}

// A body gathered whole before the request was served.
bool read_gathered(Conn& c, const httplib::ContentReceiver& receive) {
  if (c.chunked) {
    return (c.decoded.empty() || receive(c.decoded.data(), c.decoded.size())) && c.chunks.done();
  }
  const auto n = static_cast<std::size_t>(*c.length - c.consumed);
  const bool taken = n == 0 || receive(c.in.data(), n);
  c.in.consume(n);
  c.consumed += n;
  return taken;
}

}  // namespace

std::optional<ByteRange> single_byte_range(std::string_view header) {
  if (header.substr(0, 6) != "bytes=") return std::nullopt;
  const std::string_view set = header.substr(6);
  const auto dash = set.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  ByteRange r{};
  const char* b = set.data();
  if (auto [p, ec] = std::from_chars(b, b + dash, r.first); ec != std::errc() || p != b + dash) {
    return std::nullopt;
  }
  if (dash + 1 < set.size()) {
    std::uint64_t last = 0;
    const char* lb = b + dash + 1;
    const char* le = b + set.size();
    if (auto [p, ec] = std::from_chars(lb, le, last);
        ec != std::errc() || p != le || last < r.first) {
      return std::nullopt;
    }
    r.last = last;
  }
  return r;
}

// The workers, the connections they share and the sweeper that ends overdue waits.
//
// Every connection between requests (or still sending a request's head) is armed, one
// event at a time, in one event set that the workers holding a slot wait on together. The
// worker that takes a connection's event reads what arrived, serves each request whose
// head is complete, and arms the connection again: a kept-alive request is served by the
// first free worker with no handoff between threads.
class Server::Engine {
 public:
  Engine(ConnectionLimits limits, const Service& service)
      : limits_(limits),
        service_(service),
        keep_alive_(
            "timeout=" +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count()) +
            ", max=" + std::to_string(limits.requests_per_connection)),
        slots_(serving(limits)),
        gathering_(limits.gathering_bytes) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      // Leave room for the database and conversions; each connection may hold a second
      // descriptor, the file its answer is read from or its upload written to.
      const auto room = (files.rlim_cur > 256 ? files.rlim_cur - 128 : files.rlim_cur / 2) / 2;
      if (room < limits_.connections) {
        limits_.connections = room;
        std::fprintf(stderr,
                     "the open-file limit (%llu) leaves room for %zu connections at once; raise "
                     "it (LimitNOFILE in the service unit, ulimit -n) to serve more\n",
                     static_cast<unsigned long long>(files.rlim_cur), limits_.connections);
      }
    }
  }
  ~Engine() { stop(); }

  static std::size_t serving(const ConnectionLimits& limits) {
    std::size_t n = limits.serving;
    if (n == 0) n = std::max(2u, std::thread::hardware_concurrency() / 2);
    return std::clamp<std::size_t>(n, 1, std::max<std::size_t>(limits.workers, 1));
  }

  void start() {
    std::lock_guard lock(mu_);
    if (running_) return;
    stopping_ = false;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("could not start the connection watcher");
    // Never read: once written, every worker waiting on the set sees it and stops.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    seats_ = std::vector<Slots::Seat>(std::max<std::size_t>(limits_.workers, 1));
    slots_.reset(serving(limits_));
    threads_.push_back(spawn([this] { sweep(); }));
    for (auto& seat : seats_) threads_.push_back(spawn([this, &seat] { work(seat); }));
    running_ = true;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      if (!running_) return;
      stopping_ = true;
      stop_cv_.notify_all();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    slots_.wake_all();
    for (auto t : threads_) ::pthread_join(t, nullptr);
    threads_.clear();
    std::unordered_map<Conn*, std::unique_ptr<Conn>> left;
    {
      std::lock_guard lock(conns_mu_);
      left.swap(conns_);
      per_address_.clear();
      stalled_at_.clear();
      unacknowledged_.clear();
    }
    for (auto& [c, owned] : left) log_acknowledged(*c, true);
    left.clear();
    std::lock_guard lock(mu_);
    ::close(epoll_);
    ::close(wake_);
    running_ = false;
  }

  // From the library's accept loop.
  void adopt(int fd) {
    auto owned = std::make_unique<Conn>(fd, open_, gathering_);
    Conn* c = owned.get();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &c->send_buffer, sizeof c->send_buffer);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      describe(addr, c->peer_ip, c->peer_port);
    }
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      describe(addr, c->local_ip, c->local_port);
    }
    c->peer_key = canonical_ip(c->peer_ip).value_or(c->peer_ip);
    c->via_proxy = std::find(limits_.trusted_proxies.begin(), limits_.trusted_proxies.end(),
                             c->peer_key) != limits_.trusted_proxies.end();
    c->wait_for(Conn::Wait::kIdle, limits_.idle);
    {
      std::lock_guard lock(conns_mu_);
      if (stopping_) return;
      // One address holds only so many open connections; beyond them, the new one goes. A
      // proxy's connections count against the clients it forwards, each while its request
      // lasts, as only a head names the client.
      // At its limit, its longest idle connection makes room for the new one.
      if (!c->via_proxy && full(c->peer_key) && !make_room_within(c->peer_key)) return;
      // A full table makes room. Only when nothing can go is the new one refused, or while
      // many closed to make room are still being let go, one from an address already holding
      // its share: each such close holds a descriptor until a worker ends it.
      if (open_ > limits_.connections) {
        if (closing_ >= kClosingAtOnce && !c->via_proxy && beyond_share(c->peer_key)) return;
        // Places already being let go are room enough: on a busy machine the workers may not
        // have ended them yet, and everything left may be too new to close.
        if (open_ - closing_ > limits_.connections && !make_room()) return;
      }
      if (!c->via_proxy) count_as(*c, c->peer_key);
      conns_.emplace(c, std::move(owned));
    }
    arm(*c, EPOLL_CTL_ADD);
  }

 private:
  static pthread_t spawn(std::function<void()> body) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kWorkerStack);
    auto* fn = new std::function<void()>(std::move(body));
    pthread_t t{};
    const int rc = ::pthread_create(
        &t, &attr,
        [](void* arg) -> void* {
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
          (*f)();
          return nullptr;
        },
        fn);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete fn;
      throw std::runtime_error("could not start a server thread: " + std::string(strerror(rc)));
    }
    return t;
  }

  // Watches the connection for its next event (bytes to read, or room for more of an answer);
  // from here on another worker may have it.
  void arm(Conn& c, int op, std::uint32_t events = EPOLLIN | EPOLLRDHUP) {
    c.state.store(Conn::State::kWatched, std::memory_order_release);
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.ptr = &c;
    if (::epoll_ctl(epoll_, op, c.fd, &ev) != 0) drop(&c);
  }

  // Closes the connection. Its event is never armed again, so no worker can still take it.
  void drop(Conn* c) {
    std::unique_ptr<Conn> owned;
    {
      std::lock_guard lock(conns_mu_);
      auto it = conns_.find(c);
      if (it == conns_.end()) return;
      owned = std::move(it->second);
      conns_.erase(it);
      unacknowledged_.erase(c);
      if (c->state.load(std::memory_order_acquire) == Conn::State::kExpired) --closing_;
      uncount(*c);
    }
    log_acknowledged(*owned, true);
  }

  // Logs the answers whose clients have now acknowledged all of them, or, once the connection
  // ends (`last`), what they acknowledged. How many still wait.
  std::size_t log_acknowledged(Conn& c, bool last) const {
    std::vector<std::pair<Unacknowledged, std::uint64_t>> done;
    std::size_t waiting = 0;
    {
      std::lock_guard lock(c.unacknowledged_mu);
      if (c.unacknowledged.empty()) return 0;
      // Read in this order, a byte handed meanwhile counts as not yet acknowledged.
      const std::uint64_t handed = c.handed_in_all;
      std::uint64_t queued = in_flight(c);
      if (queued > 0 && c.shut) --queued;  // the FIN
      const std::uint64_t acked = handed - std::min(handed, queued);
      auto& waits = c.unacknowledged;
      for (auto it = waits.begin(); it != waits.end();) {
        if (acked < it->ends_at && !last) {
          ++it;
          continue;
        }
        const std::uint64_t taken =
            acked >= it->ends_at
                ? it->body_length
                : std::min(it->body_length, acked > it->body_from ? acked - it->body_from : 0);
        done.emplace_back(std::move(*it), taken);
        it = waits.erase(it);
      }
      waiting = waits.size();
    }
    for (auto& [u, taken] : done) {
      if (u.resume) u.resume();
      httplib::Request req;
      req.method = std::move(u.method);
      req.path = std::move(u.path);
      httplib::Response res;
      res.status = u.status;
      service_.log(req, res, Delivery{u.client, taken, u.sent});
    }
    return waiting;
  }

  // Answers of the connection that wait for its client's acknowledgement.
  static std::size_t held_answers(Conn& c) {
    std::lock_guard lock(c.unacknowledged_mu);
    return c.unacknowledged.size();
  }

  // Whether `address` holds at least its share of the table, shared among the addresses that
  // hold connections. Under conns_mu_.
  bool beyond_share(const std::string& address) const {
    const auto it = per_address_.find(address);
    if (it == per_address_.end()) return false;
    return it->second >= table::share(limits_.connections, per_address_.size());
  }

  // Whether `address` holds all the connections one address may. Under conns_mu_.
  bool full(const std::string& address) const {
    const auto it = per_address_.find(address);
    return it != per_address_.end() && it->second >= limits_.per_address;
  }

  // Counts the connection against `address`, and no longer where it counted before. Under
  // conns_mu_.
  void count_as(Conn& c, const std::string& address) {
    uncount(c);
    ++per_address_[address];
    c.counted_as = address;
  }

  void uncount(Conn& c) {
    if (c.counted_as.empty()) return;
    const auto it = per_address_.find(c.counted_as);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
    c.counted_as.clear();
  }

  // A proxy's request names its client: the connection counts against that client until the
  // answer is out. False when the client already holds all its connections.
  bool count_forwarded(Conn& c, const httplib::Request& req) {
    const std::string client = client_address(req, limits_.trusted_proxies);
    std::lock_guard lock(conns_mu_);
    uncount(c);
    if (full(client)) return false;
    count_as(c, client);
    return true;
  }

  // Ends a watched connection's wait: shut, it wakes a worker that closes it. Meanwhile it
  // holds no file: what its answer was read from is let go at once. Under conns_mu_.
  bool expire(Conn& c) {
    auto watched = Conn::State::kWatched;
    if (!c.state.compare_exchange_strong(watched, Conn::State::kExpired,
                                         std::memory_order_acq_rel)) {
      return false;
    }
    ++closing_;
    // Closed, it no longer counts against its address.
    uncount(c);
    if (c.outgoing && c.outgoing->content_provider_) {
      c.outgoing->content_provider_success_ = false;
      c.outgoing->content_provider_ = nullptr;
      if (auto release = std::exchange(c.outgoing->content_provider_resource_releaser_, nullptr)) {
        release(false);
      }
    }
    const auto waiting = c.waiting();
    if (waiting == Conn::Wait::kSend || waiting == Conn::Wait::kAcked) {
      // What its client never took is dropped, and the client told so, at the close: left
      // queued, it would hold the kernel's memory and keep the client waiting for an end.
      const linger reset{1, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    c.shut = true;
    ::shutdown(c.fd, SHUT_RDWR);
    if (waiting == Conn::Wait::kAcked) {
      // Out of the event set while it waited: back in, so that a worker ends it.
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.ptr = &c;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    }
    return true;
  }

  // Makes room in a full table by closing a connection that waits on its client, never one
  // whose answer is being made or sent, as the table's rules rank them. Under conns_mu_.
  bool make_room() {
    const auto now = Clock::now();
    std::unordered_map<std::string_view, std::size_t> held;
    for (const auto& [c, owned] : conns_) {
      if (c->state.load(std::memory_order_acquire) != Conn::State::kExpired) ++held[holder(*c)];
    }
    const std::size_t share = table::share(limits_.connections, held.size());
    Conn* chosen = nullptr;
    table::Rank best{};
    for (auto& [c, owned] : conns_) {
      if (c->state.load(std::memory_order_acquire) != Conn::State::kWatched) continue;
      table::Place p = place(*c, held[holder(*c)], now);
      p.graced = graced(*c, now);
      const auto rank = table::rank(p, share);
      if (rank && (!chosen || *rank > best)) {
        chosen = c;
        best = *rank;
      }
    }
    if (!chosen) return false;
    // Read before the close, which takes the connection off its address's count.
    const std::string address = chosen->counted_as;
    if (!expire(*chosen)) return false;
    if (std::get<0>(best)) stalled(address, now);
    return true;
  }

  // Whether `c`'s arrival has its grace: not when its address was lately closed for stalling.
  // Under conns_mu_.
  bool graced(const Conn& c, Clock::time_point now) const {
    if (c.counted_as.empty()) return true;
    const auto it = stalled_at_.find(c.counted_as);
    return it == stalled_at_.end() ||
           table::graced_again(std::chrono::duration_cast<table::Millis>(now - it->second));
  }

  // Notes that `address` had a connection closed for stalling: the address it counted against,
  // empty for a connection through a proxy that has not named its client yet, which notes
  // nobody. The record is bounded: past its bound, what has had its grace again goes, and if
  // that leaves no room nothing is noted. Under conns_mu_.
  void stalled(const std::string& address, Clock::time_point now) {
    if (address.empty()) return;
    if (stalled_at_.size() >= kStalledAddresses && !stalled_at_.count(address)) {
      std::erase_if(stalled_at_, [&](const auto& entry) {
        return table::graced_again(std::chrono::duration_cast<table::Millis>(now - entry.second));
      });
      if (stalled_at_.size() >= kStalledAddresses) return;
    }
    stalled_at_[address] = now;
  }

  // At `address`'s limit: closes the longest idle of its own connections; false when none is.
  // Under conns_mu_.
  bool make_room_within(const std::string& address) {
    const auto now = Clock::now();
    Conn* chosen = nullptr;
    table::Span longest{-1};
    for (auto& [c, owned] : conns_) {
      if (c->counted_as != address ||
          c->state.load(std::memory_order_acquire) != Conn::State::kWatched) {
        continue;
      }
      const table::Place p = place(*c, 0, now);
      if (table::yields_to_own(p) && p.still > longest) {
        chosen = c;
        longest = p.still;
      }
    }
    return chosen && expire(*chosen);
  }

  // The connection as the table's rules see it.
  static table::Place place(const Conn& c, std::size_t address_holds, Clock::time_point now) {
    const auto since = [&](const std::atomic<Clock::rep>& at) {
      return std::chrono::duration_cast<table::Span>(
          now - Clock::time_point(Clock::duration(at.load(std::memory_order_relaxed))));
    };
    table::Place p;
    p.waiting = c.waiting();
    p.answered = c.answered_once;
    p.address_holds = address_holds;
    p.still = since(c.moved);
    p.arriving = since(c.arriving_since);
    p.arrived = c.arrived.load(std::memory_order_relaxed);
    p.rate = table::window_rate(c.window_prior.load(std::memory_order_relaxed),
                                c.window_now.load(std::memory_order_relaxed),
                                std::chrono::duration_cast<table::Millis>(since(c.window_at)));
    return p;
  }

  // Whom a connection's place in the table is held for: the address (or forwarded client) it
  // counts against, or its peer while it counts against nobody.
  static std::string_view holder(const Conn& c) {
    return c.counted_as.empty() ? std::string_view(c.peer_key) : std::string_view(c.counted_as);
  }

  // The sweeper --------------------------------------------------------------------

  void sweep() {
    std::unique_lock stop_lock(mu_);
    auto next_sweep = Clock::now() + kSweep;
    while (!stop_cv_.wait_for(stop_lock, kRetakeTick, [&] { return stopping_.load(); })) {
      stop_lock.unlock();
      const auto now_point = Clock::now();
      const auto cutoff = (now_point - kLongRequest).time_since_epoch().count();
      for (auto& seat : seats_) slots_.retake(seat, cutoff);
      {
        std::lock_guard lock(conns_mu_);
        for (auto it = unacknowledged_.begin(); it != unacknowledged_.end();) {
          const std::size_t left = log_acknowledged(**it, false);
          if (table::may_read_next(left)) resume_acked(**it);
          it = left > 0 ? std::next(it) : unacknowledged_.erase(it);
        }
      }
      if (now_point < next_sweep) {
        stop_lock.lock();
        continue;
      }
      next_sweep = now_point + kSweep;
      const auto now = now_point.time_since_epoch().count();
      {
        std::lock_guard lock(conns_mu_);
        for (auto& [c, owned] : conns_) {
          if (c->state.load(std::memory_order_acquire) != Conn::State::kWatched ||
              c->deadline.load(std::memory_order_relaxed) > now) {
            continue;
          }
          // An idle connection whose next request arrived while every worker was busy is
          // not idle.
          int pending = 0;
          if (c->waiting() == Conn::Wait::kIdle && ::ioctl(c->fd, FIONREAD, &pending) == 0 &&
              pending > 0) {
            continue;
          }
          expire(*c);
        }
      }
      stop_lock.lock();
    }
  }

  // A connection that waited for its client to acknowledge its answers, now that it has: back
  // in the event set, for a worker to read its next request. Under conns_mu_.
  void resume_acked(Conn& c) {
    // Out of the event set, it is no worker's: nothing else can touch it meanwhile.
    if (c.state.load(std::memory_order_acquire) != Conn::State::kWatched ||
        c.waiting() != Conn::Wait::kAcked) {
      return;
    }
    c.wait_for(Conn::Wait::kTurn, limits_.head);
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    ev.data.ptr = &c;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
  }

  // The workers -----------------------------------------------------------------------

  void work(Slots::Seat& seat) {
    Slots::sit(seat);
    std::vector<char> scratch(kRecvChunk);
    while (slots_.take(stopping_)) {
      while (Slots::held()) {
        epoll_event ev{};
        const int n = ::epoll_wait(epoll_, &ev, 1, -1);
        if (stopping_) return;
        if (n <= 0 || !ev.data.ptr) continue;
        Conn* c = static_cast<Conn*>(ev.data.ptr);
        auto watched = Conn::State::kWatched;
        if (!c->state.compare_exchange_strong(watched, Conn::State::kBusy,
                                              std::memory_order_acq_rel)) {
          ended(*c);  // its wait ran out
          continue;
        }
        Slots::busy(true);
        if (c->waiting() == Conn::Wait::kSend) {
          drained(*c);
        } else if (c->waiting() == Conn::Wait::kTurn) {
          take_turn(*c);
        } else {
          ready(*c, scratch);
        }
        Slots::busy(false);
      }
    }
  }

  // A watched connection has something to read: what arrived, and every request it completes.
  // A connection that keeps sending (an upload) has its turn end after kReadTurn bytes, so
  // that the others' turns come.
  void ready(Conn& c, std::vector<char>& scratch) {
    std::size_t taken = 0;
    c.this_turn = 0;
    for (;;) {
      const auto waiting = c.waiting();
      const std::size_t want = waiting == Conn::Wait::kIdle || waiting == Conn::Wait::kHead
                                   ? kHeadChunk
                                   : scratch.size();
      const ssize_t n = ::recv(c.fd, scratch.data(), want, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        if (c.sink) {
          // A streamed body cut short is refused, in case the client still reads.
          end_stream(c, 400);
          respond(c);
          return;
        }
        drop(&c);
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // nothing more for now
      }
      if (c.waiting() == Conn::Wait::kLinger) {
        c.lingered += static_cast<std::uint64_t>(n);
        if (c.lingered > kLingerBytes) {
          drop(&c);
          return;
        }
        continue;
      }
      if (c.waiting() == Conn::Wait::kIdle) {
        // The first byte of a request: its head has a short limit of its own.
        c.wait_for(Conn::Wait::kHead, limits_.head);
        c.begin_arrival(0);
      }
      c.touch();
      c.arrived.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      c.in.append(scratch.data(), static_cast<std::size_t>(n));
      if (!advance(c)) return;
      taken += static_cast<std::size_t>(n);
      // What advance() left in `in` waits for more bytes, so the next event will come.
      if (static_cast<std::size_t>(n) < want || taken >= kReadTurn) break;
    }
    if (stopping_) {
      drop(&c);
      return;
    }
    arm(c, EPOLL_CTL_MOD);
  }

  // Takes what has arrived as far as it goes: heads, bodies to gather or to drop, and each
  // request that is whole is served. False once the connection is no longer this worker's.
  bool advance(Conn& c) {
    for (;;) {
      switch (c.waiting()) {
        case Conn::Wait::kIdle:
        case Conn::Wait::kHead:
          // A request sent before its earlier answers were taken waits for them, and one
          // connection's requests wait for the others' turns.
          if (!c.in.empty() && await_acks(c)) return false;
          if (!c.in.empty() && table::turn_over(c.this_turn)) {
            c.wait_for(Conn::Wait::kTurn, limits_.head);
            arm(c, EPOLL_CTL_MOD, EPOLLOUT);
            return false;
          }
          if (!take_head(c)) {
            if (c.in.empty()) {
              // Nothing, or nothing but the empty line allowed before a request.
              next_request(c);
              rest(c);
            }
            return true;
          }
          if (!start(c)) return false;
          break;
        case Conn::Wait::kBody:
          if (!gather(c)) return true;
          if (!respond(c)) return false;
          break;
        case Conn::Wait::kStream:
          if (!stream(c)) return true;
          if (!respond(c)) return false;
          break;
        case Conn::Wait::kDrain: {
          const auto n = static_cast<std::size_t>(
              std::min<std::uint64_t>(c.in.size(), *c.length - c.consumed));
          c.in.consume(n);
          c.consumed += n;
          if (!c.body_ended()) return true;
          next_request(c);
          break;
        }
        case Conn::Wait::kLinger:
        case Conn::Wait::kSend:  // never read while an answer waits
        case Conn::Wait::kAcked:
        case Conn::Wait::kTurn:
          return true;
      }
    }
  }

  // Whether the connection holds as many answers its client has not acknowledged as it may: if
  // so it waits, out of the event set and keeping no buffer it can spare, until the sweeper
  // sees them acknowledged, or the write limit ends it.
  bool await_acks(Conn& c) {
    if (table::may_read_next(held_answers(c)) || table::may_read_next(log_acknowledged(c, false))) {
      return false;
    }
    c.out.clear();
    c.out.shrink_to_fit();
    c.wait_for(Conn::Wait::kAcked, limits_.write);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.state.store(Conn::State::kWatched, std::memory_order_release);
    return true;
  }

  // Its turn has come again: the requests that wait in `in`.
  void take_turn(Conn& c) {
    c.this_turn = 0;
    next_request(c);
    if (!advance(c)) return;
    if (stopping_) {
      drop(&c);
      return;
    }
    arm(c, EPOLL_CTL_MOD);
  }

  // Whether a whole head (or more than a head may be) has arrived; if so, marks it.
  bool take_head(Conn& c) const {
    // One empty line before a request line is ignored: some clients end a body with one.
    if (!c.blank_skipped && !c.in.empty() &&
        (c.in.data()[0] == '\n' ||
         (c.in.size() > 1 && c.in.data()[0] == '\r' && c.in.data()[1] == '\n'))) {
      c.in.consume(c.in.data()[0] == '\n' ? 1 : 2);
      c.blank_skipped = true;
      c.scanned = 0;
    }
    const std::size_t end = head_end(c);
    if (!end && c.in.size() <= limits_.head_bytes) return false;
    // However its bytes arrived, a head past the limit is refused.
    c.head_complete = end != 0 && end <= limits_.head_bytes;
    c.head_len = end ? end : c.in.size();
    return true;
  }

  // Between requests: waits for the next one, or reads it if it is already here.
  void next_request(Conn& c) {
    if (c.in.empty()) {
      c.wait_for(Conn::Wait::kIdle, limits_.idle);
    } else {
      c.wait_for(Conn::Wait::kHead, limits_.head);
      c.begin_arrival(c.in.size());
    }
  }

  // A connection that waits for its next request keeps no buffers.
  static void rest(Conn& c) {
    c.out.clear();
    c.out.shrink_to_fit();
    c.in.release();
  }

  // A whole head: reads it and decides what its body needs. A body that a route reads whole
  // is gathered here first, in the event set, so no worker ever waits on it; the request is
  // served at once when it has no body to gather. False once the connection is no longer
  // this worker's.
  bool start(Conn& c) {
    c.req = std::make_unique<httplib::Request>();
    httplib::Request& req = *c.req;
    const std::string_view head(c.in.data(), c.head_len);
    try {
      c.refusal = c.head_complete ? read_head(head, req) : refusal_for_unended_head(head);
    } catch (...) {
      std::fprintf(stderr, "a request failed outside any route: %s\n", failure().c_str());
      c.refusal = 500;
    }
    c.in.consume(c.head_len);
    ++c.this_turn;
    c.scanned = 0;
    c.blank_skipped = false;
    c.consumed = 0;
    c.chunks = ChunkedBody();
    c.decoded.clear();
    c.gathered = false;
    c.streamed_up_to = 0;
    c.streamed = 0;
    c.answered.reset();
    c.expect_continue = false;
    c.close_after = c.refusal != 0 || ends_connection(req);
    if (c.refusal == 0) c.refusal = frame(c, req);
    if (c.refusal != 0) {
      // Nothing after a head that could not be read can be trusted.
      c.length.reset();
      c.chunked = false;
      c.close_after = true;
    } else if (takes_body(req.method) && has_coded_body(c, req)) {
      c.refusal = 415;
    }
    req.remote_addr = c.peer_ip;
    req.remote_port = c.peer_port;
    req.local_addr = c.local_ip;
    req.local_port = c.local_port;
    if (c.via_proxy && c.refusal == 0 && !count_forwarded(c, req)) {
      c.refusal = 429;
      c.close_after = true;
    }
    // However long a body declares it is, its time stays within what the clock counts.
    const std::uint64_t length = c.length.value_or(limits_.gathered_bytes);
    const auto more = std::min<std::uint64_t>(
        length / std::max<std::uint64_t>(limits_.body_rate, 1),
        std::chrono::duration_cast<std::chrono::seconds>(kLongestBody).count());
    c.body_deadline = Clock::now() + limits_.body + std::chrono::seconds(more);
    if (c.body_ended()) c.gathered = true;
    // What comes next, a body, arrives at a rate of its own.
    c.begin_arrival(std::min<std::uint64_t>(c.in.size(), c.length.value_or(c.in.size())));
    // An HTTP/1.0 client is never sent an interim answer.
    c.expect_continue = c.refusal == 0 && !c.body_ended() && req.version == "HTTP/1.1" &&
                        text::iequals(req.get_header_value("Expect"), "100-continue");
    if (c.refusal != 0 || !takes_body(req.method)) return respond(c);
    if (service_.streamed_body) c.streamed_up_to = service_.streamed_body(req);
    if (c.streamed_up_to > 0) return open_stream(c);
    // Larger than any body that is read whole: refused unread, and dropped or the
    // connection ends.
    if (c.gathered || (c.length && *c.length > limits_.gathered_bytes)) return respond(c);
    if (c.expect_continue) {
      // Asked for only when the request would not be refused whatever its body says.
      service_.begin();
      httplib::Response res;
      bool admitted = true;
      try {
        admitted = !service_.admit || service_.admit(req, res);
      } catch (...) {
        res = failed(req);
        admitted = false;
      }
      if (!admitted) {
        c.answered = std::move(res);
        return respond(c);
      }
      if (!ask_for_body(c)) return false;
    }
    c.wait_until(Conn::Wait::kBody, c.body_deadline);
    return true;
  }

  // The answer to a request that failed outside any route, while what it threw is handled.
  httplib::Response failed(const httplib::Request& req) const {
    std::fprintf(stderr, "a request failed outside any route: %s\n", failure().c_str());
    httplib::Response res;
    res.status = 500;
    service_.refuse(req, res);
    return res;
  }

  // Tells a client that waits to be asked for its body to send it. False once the connection
  // is no longer this worker's.
  bool ask_for_body(Conn& c) {
    c.expect_continue = false;
    c.begin_arrival(0);
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(kContinue.size())) {
      drop(&c);
      return false;
    }
    c.handed_in_all += kContinue.size();
    return true;
  }

  // A request whose route takes its body as it arrives (an upload). Only so many at once; the
  // route checks the request before any of its body is read or asked for, and its sink then
  // takes each piece as it comes. False once the connection is no longer this worker's.
  bool open_stream(Conn& c) {
    c.stream_place.emplace(streaming_);
    if (c.stream_place->count > limits_.streams) {
      c.stream_place.reset();
      c.refusal = 503;
      return respond(c);
    }
    service_.begin();
    httplib::Response res;
    try {
      c.sink = service_.open_body(*c.req, res);
    } catch (...) {
      res = failed(*c.req);
    }
    if (!c.sink) {
      c.stream_place.reset();
      c.answered = std::move(res);
      return respond(c);
    }
    if (c.expect_continue && !ask_for_body(c)) return false;
    next_piece(c);
    return true;
  }

  // A streamed body waits for its next piece, for a while and within its limit in all.
  void next_piece(Conn& c) const {
    c.wait_until(Conn::Wait::kStream, std::min(Clock::now() + limits_.read, c.body_deadline));
  }

  // Hands what arrived of a streamed body to its sink; true once the body is over and its
  // answer is ready.
  bool stream(Conn& c) {
    int refusal = 0;
    try {
      if (!c.chunked) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(c.in.size(), *c.length - c.consumed));
        if (n > 0) c.sink->write(c.in.data(), n);
        c.in.consume(n);
        c.consumed += n;
        c.streamed += n;
      } else {
        c.decoded.clear();
        const std::size_t n = c.chunks.feed({c.in.data(), c.in.size()}, c.decoded);
        c.in.consume(n);
        c.consumed += n;
        c.streamed += c.decoded.size();
        if (c.streamed > c.streamed_up_to) {
          refusal = 413;
        } else if (c.chunks.failed()) {
          refusal = 400;
        } else if (!c.decoded.empty()) {
          c.sink->write(c.decoded.data(), c.decoded.size());
        }
      }
    } catch (...) {
      // Sinks answer their own failures at the end; this is one outside them.
      c.sink.reset();
      c.stream_place.reset();
      c.answered = failed(*c.req);
      c.close_after = true;
      return true;
    }
    if (refusal == 0 && !c.body_ended()) {
      next_piece(c);
      return false;
    }
    end_stream(c, refusal);
    return true;
  }

  // The streamed body is over (whole when `refusal` is 0): its sink makes the answer.
  void end_stream(Conn& c, int refusal) {
    httplib::Response res;
    try {
      c.sink->finish(refusal, res);
    } catch (...) {
      res = failed(*c.req);
    }
    c.sink.reset();
    c.stream_place.reset();
    c.decoded.clear();
    c.answered = std::move(res);
    if (refusal != 0) c.close_after = true;
  }

  // Takes what arrived of a body being gathered; true once the request can be served. The
  // bodies being gathered hold so much memory in all: beyond it, the request is refused, and
  // what it sent dropped.
  bool gather(Conn& c) {
    const std::uint64_t holding = c.chunked ? c.in.size() + c.decoded.size()
                                            : std::min<std::uint64_t>(c.in.size(), *c.length);
    if (!c.hold(holding, holder(c))) {
      c.refusal = 503;
      c.close_after = true;
      c.in.consume(c.in.size());
      c.in.release();
      c.decoded.clear();
      c.decoded.shrink_to_fit();
      c.let_go();
      return true;
    }
    if (!c.chunked) {
      c.gathered = c.in.size() >= *c.length;
      return c.gathered;
    }
    const std::size_t n = c.chunks.feed({c.in.data(), c.in.size()}, c.decoded);
    c.in.consume(n);
    c.consumed += n;
    // A body larger than any route reads whole is refused as soon as its chunks announce it:
    // its data is not waited for, as a declared length past the limit is not.
    if (c.chunks.announced() > limits_.gathered_bytes) c.refusal = 413;
    c.gathered = c.chunks.done() || c.chunks.failed() || c.refusal != 0;
    return c.gathered;
  }

  // Serves the request and moves on to the next; false once the connection is no longer this
  // worker's (it ends, or its answer waits for its client to read).
  bool respond(Conn& c) {
    try {
      exchange(c);
    } catch (...) {
      // Nothing is known of what reached the client: the connection ends.
      std::fprintf(stderr, "a request failed outside any route: %s\n", failure().c_str());
      c.outgoing.reset();
    }
    return send_on(c);
  }

  // One request's answer, ready to leave.
  void exchange(Conn& c) {
    httplib::Request& req = *c.req;
    httplib::Response res;
    if (!c.answered) service_.begin();

    try {
      if (c.answered) {
        res = std::move(*c.answered);
      } else if (c.refusal != 0) {
        res.status = c.refusal;
        service_.refuse(req, res);
        // Refused for a moment (too many at once), not for what it asks.
        if (c.refusal == 503) res.set_header("Retry-After", "5");
      } else {
        answer(c, req, res);
      }
    } catch (...) {
      // Routes answer their own failures; this is one outside them (out of memory, say).
      res = failed(req);
    }
    if (res.status == -1) res.status = 200;

    // What is here of a body nobody read is dropped now; a body left unread beyond what is
    // worth dropping ends the connection, and so does one the client still holds back,
    // waiting to be asked for it.
    if (c.gathered && !c.chunked && !c.body_ended()) {
      const auto n = static_cast<std::size_t>(*c.length - c.consumed);
      c.in.consume(n);
      c.consumed += n;
    }
    c.let_go();
    const std::uint64_t droppable = std::max(limits_.drain_bytes, c.streamed_up_to);
    c.close_when_sent =
        c.close_after || stopping_ || c.served + 1 >= limits_.requests_per_connection ||
        (!c.body_ended() && (!c.length || c.expect_continue || *c.length - c.consumed > droppable));
    c.expect_continue = false;
    c.out.clear();
    c.out_at = 0;
    write_head(req, res, c.close_when_sent, keep_alive_, c.out);
    c.head_size = c.out.size();
    c.handed = 0;
    c.answer_from = c.handed_in_all;
    c.body_at = 0;
    c.body_length = req.method == "HEAD"    ? 0
                    : res.content_provider_ ? res.content_length_
                                            : res.body.size();
    c.outgoing = std::move(res);
  }

  // Sends the answer on its way as far as the socket takes it; once it is out, moves on to
  // the next request. An answer the socket cannot take whole waits in the event set for its
  // client to read, holding no worker. False once the connection is no longer this worker's.
  bool send_on(Conn& c) {
    if (c.outgoing) {
      bool progressed = false;
      Sent sent = Sent::kAll;
      try {
        sent = pump(c, progressed);
      } catch (...) {
        std::fprintf(stderr, "an answer failed while it was sent: %s\n", failure().c_str());
        c.broken = true;
      }
      if (sent != Sent::kAll) {
        park(c, progressed);
        return false;
      }
    }
    const bool keep = c.outgoing && sent(c);
    c.outgoing.reset();
    c.resume = nullptr;
    c.req.reset();
    c.decoded.clear();
    c.decoded.shrink_to_fit();
    c.answered.reset();
    if (!keep) {
      finish(c);
      return false;
    }
    if (c.body_ended()) {
      next_request(c);
    } else {
      // What the route left of the body is dropped as it arrives, so it is never taken for a
      // request of its own.
      c.wait_until(Conn::Wait::kDrain, c.body_deadline);
    }
    return true;
  }

  enum class Sent { kAll, kBlocked, kTurnOver };

  // Sends what the socket takes of the answer on its way, a turn's worth at most, without
  // waiting. kAll also when sending failed.
  Sent pump(Conn& c, bool& progressed) {
    httplib::Response& res = *c.outgoing;
    const bool provided = static_cast<bool>(res.content_provider_);
    std::size_t budget = kTurnBytes;
    while (!c.broken) {
      const bool gathered = c.out_at < c.out.size();
      const bool more = c.body_at < c.body_length;
      if (!gathered && !more) return Sent::kAll;
      if (budget == 0) return Sent::kTurnOver;
      if (!gathered && provided) {
        c.out.clear();
        c.out_at = 0;
        if (!take_piece(c, res, budget, progressed)) c.broken = true;
        continue;
      }
      // The head and the body leave together where they fit.
      iovec iov[2];
      int count = 0;
      if (gathered) iov[count++] = {c.out.data() + c.out_at, c.out.size() - c.out_at};
      if (!provided && more) {
        iov[count++] = {res.body.data() + c.body_at,
                        static_cast<std::size_t>(c.body_length - c.body_at)};
      }
      std::size_t room = budget;
      for (int i = 0; i < count; ++i) {
        iov[i].iov_len = std::min(iov[i].iov_len, room);
        room -= iov[i].iov_len;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kBlocked;
      if (n <= 0) {
        c.broken = true;
        break;
      }
      progressed = true;
      c.handed += static_cast<std::uint64_t>(n);
      c.handed_in_all += static_cast<std::uint64_t>(n);
      auto left = static_cast<std::size_t>(n);
      budget -= left;
      const std::size_t from_out = std::min(left, c.out.size() - c.out_at);
      c.out_at += from_out;
      left -= from_out;
      if (!provided) c.body_at += left;
    }
    return Sent::kAll;
  }

  // Takes the next piece of a body its route provides and sends what the socket takes of it
  // at once; the rest waits in `out`. False when the route fails or gives nothing.
  bool take_piece(Conn& c, httplib::Response& res, std::size_t& budget, bool& progressed) {
    const std::uint64_t before = c.body_at;
    httplib::DataSink sink;
    sink.write = [&](const char* data, std::size_t n) {
      // More than the head announced would be read as the start of another answer.
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, c.body_length - c.body_at));
      c.body_at += n;
      if (c.out_at == c.out.size() && budget > 0 && n > 0) {
        const ssize_t sent = ::send(c.fd, data, std::min(n, budget), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
          c.handed += static_cast<std::uint64_t>(sent);
          c.handed_in_all += static_cast<std::uint64_t>(sent);
          data += sent;
          n -= static_cast<std::size_t>(sent);
          budget -= static_cast<std::size_t>(sent);
          progressed = true;
        } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          c.broken = true;
          return false;
        }
      }
      c.out.append(data, n);
      return true;
    };
    sink.is_writable = [&c] { return !c.broken; };
    sink.done = [] {};
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, c.body_length - before));
    if (!res.content_provider_(static_cast<std::size_t>(before), want, sink)) return false;
    return c.body_at > before;
  }

  // The client has not taken all of its answer: the connection waits in the event set until
  // its socket has room, within the write limit from the last time it took anything.
  void park(Conn& c, bool progressed) {
    if (progressed) {
      c.touch();
      c.took(c.handed_in_all - std::min<std::uint64_t>(c.handed_in_all, in_flight(c)));
      paced(c);
    }
    if (progressed || c.waiting() != Conn::Wait::kSend) {
      c.wait_for(Conn::Wait::kSend, limits_.write);
    }
    if (!c.resume && service_.carry) c.resume = service_.carry();
    arm(c, EPOLL_CTL_MOD, EPOLLOUT);
  }

  // A client that has taken several times what its send buffer holds gets a larger one.
  static void paced(Conn& c) {
    if (c.send_buffer >= kLargestSendBuffer) return;
    const std::uint64_t acked = c.handed - std::min<std::uint64_t>(c.handed, in_flight(c));
    if (acked < 4 * static_cast<std::uint64_t>(c.send_buffer)) return;
    c.send_buffer *= 2;
    ::setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &c.send_buffer, sizeof c.send_buffer);
  }

  // What the socket holds that its client has not acknowledged.
  static std::uint64_t in_flight(const Conn& c) {
    int queued = 0;
    if (::ioctl(c.fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::uint64_t>(queued);
  }

  // Its client took some of a parked answer: sends more, and once it is out goes on with what
  // the client sent meanwhile.
  void drained(Conn& c) {
    if (c.resume) c.resume();
    if (!send_on(c) || !advance(c)) return;
    if (stopping_) {
      drop(&c);
      return;
    }
    arm(c, EPOLL_CTL_MOD);
  }

  // The answer is out, or sending it failed: logs it, and a proxy's connection stops counting
  // against the client it forwarded. Whether the connection is kept.
  bool sent(Conn& c) {
    httplib::Response& res = *c.outgoing;
    const bool whole = !c.broken;
    if (res.content_provider_) res.content_provider_success_ = whole;
    ++c.served;
    // Handed whole to the socket is not yet taken by the client: the line waits for that.
    const bool waits = whole && in_flight(c) > 0;
    if (waits) {
      Unacknowledged u;
      u.status = res.status;
      u.resume = c.resume ? c.resume : service_.carry ? service_.carry() : nullptr;
      u.client = delivery(c).client;
      u.body_from = c.answer_from + c.head_size;
      u.body_length = c.body_length;
      u.ends_at = c.handed_in_all;
      u.sent = Clock::now();
      u.method = c.req->method;
      u.path = c.req->path.substr(0, kLoggedPathBytes);
      std::lock_guard lock(c.unacknowledged_mu);
      c.unacknowledged.push_back(std::move(u));
    } else {
      service_.log(*c.req, res, delivery(c));
    }
    // Only this worker changes these, so only a change takes the table's lock.
    if ((whole && !c.answered_once) || (c.via_proxy && !c.counted_as.empty()) || waits) {
      std::lock_guard lock(conns_mu_);
      c.answered_once = c.answered_once || whole;
      if (c.via_proxy) uncount(c);
      if (waits) unacknowledged_.insert(&c);
    }
    return whole && !c.close_when_sent;
  }

  // For the log: whom the answer on its way was for, and what its client took of its body.
  Delivery delivery(const Conn& c) const {
    Delivery d;
    d.client = c.via_proxy ? client_address(*c.req, limits_.trusted_proxies) : c.peer_key;
    d.body_bytes = c.body_length;
    if (c.broken) {
      // Handed to the socket, less its head and what the socket still holds unacknowledged.
      // A connection the server shut has its FIN queued after the last byte, counted there
      // too.
      int queued = 0;
      if (::ioctl(c.fd, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
      if (queued > 0 && c.state.load(std::memory_order_relaxed) == Conn::State::kExpired) --queued;
      const std::uint64_t acked = c.handed - std::min<std::uint64_t>(c.handed, queued);
      d.body_bytes = std::min(c.body_length, acked > c.head_size ? acked - c.head_size : 0);
    }
    return d;
  }

  // A connection whose wait ran out (or that was closed to make room): an answer on its way is
  // logged as cut short, and the connection closed.
  void ended(Conn& c) {
    if (c.outgoing && c.req) {
      if (c.resume) c.resume();
      c.broken = true;
      sent(c);
    }
    drop(&c);
  }

  // Hands the request to the application, with a reader for its body when its method has one.
  void answer(Conn& c, const httplib::Request& req, httplib::Response& res) {
    if (!takes_body(req.method)) {
      service_.answer(req, res, nullptr);
      return;
    }
    const httplib::ContentReader body(
        [&c](httplib::ContentReceiver receive) {
          if (c.gathered) return read_gathered(c, receive);
          return false;  // larger than any body read whole: never waited for
        },
        [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
    service_.answer(req, res, &body);
  }

  void finish(Conn& c) {
    // A body may still be on its way: let it arrive and drop it, so that the client
    // reads the answer rather than a reset.
    if (c.broken || stopping_ || (c.body_ended() && c.in.empty())) {
      drop(&c);
      return;
    }
    c.shut = true;
    ::shutdown(c.fd, SHUT_WR);
    c.in.consume(c.in.size());
    c.wait_for(Conn::Wait::kLinger, kLinger);
    arm(c, EPOLL_CTL_MOD);
  }

  ConnectionLimits limits_;
  const Service& service_;
  const std::string keep_alive_;  // the Keep-Alive header's value
  Slots slots_;

  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool running_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<pthread_t> threads_;
  std::vector<Slots::Seat> seats_;
  std::atomic<std::size_t> open_{0};
  // Connections closed to make room (or at the end of a wait) that no worker has ended yet.
  std::atomic<std::size_t> closing_{0};
  // Bytes of the bodies being gathered, now.
  BodiesInFlight gathering_;
  int epoll_ = -1;
  int wake_ = -1;

  std::mutex conns_mu_;
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
  // Open connections by the address they count against.
  std::unordered_map<std::string, std::size_t> per_address_;
  // Addresses by when one of their connections was last closed for stalling.
  std::unordered_map<std::string, Clock::time_point> stalled_at_;
  // Connections with answers whose clients have not acknowledged all of them yet.
  std::unordered_set<Conn*> unacknowledged_;
  // Requests whose route takes the body as it comes, now.
  std::atomic<std::size_t> streaming_{0};
};

namespace {

// The library's task queue for this server: each accepted socket goes straight to the
// engine, on the accepting thread.
class Handover final : public httplib::TaskQueue {
 public:
  explicit Handover(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { on_shutdown_(); }

 private:
  std::function<void()> on_shutdown_;
};

}  // namespace

Server::Server(ConnectionLimits limits) {
  // The library's default also sets SO_REUSEPORT, which lets a second server bind the same
  // port and take half its connections without a word. Reusing the address is enough to
  // restart at once after a stop.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  engine_ = std::make_unique<Engine>(limits, service);
  new_task_queue = [this]() -> httplib::TaskQueue* {
    // The library listens with a backlog of 5; a burst of new connections would see
    // their handshakes dropped and retried a second later.
    ::listen(svr_sock_, SOMAXCONN);
    engine_->start();
    return new Handover([this] { engine_->stop(); });
  };
}

Server::~Server() { engine_->stop(); }

bool Server::process_and_close_socket(socket_t sock) {
  engine_->adopt(sock);
  return true;
}

}  // namespace http
