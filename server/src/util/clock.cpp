/*
 * Gives the program its time in Unix milliseconds and turns it into ISO-8601 text and back. Every
 * time handed out comes through now_ms(), which reads the system's clock until take_time_from()
 * names a file, and that file from then on. iso() formats any value, now_iso() builds the current
 * time on top of both with a small cache per thread, and parse_iso() goes the other way.
 */
#include "util/clock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace clock_util {
namespace {

// Named once at start-up, before other threads run; empty: the system's clock.
std::string g_time_file;
std::atomic<std::int64_t> g_time_read{0};

// The whole content must be one number: from_chars has to stop exactly at the end of the text, so
// "12x" gives nullopt, as does an empty file.
std::optional<std::int64_t> read_time_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[32];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return ms;
}

}  // namespace

void take_time_from(const std::string& path) {
  // Whoever may write the file sets the time that tokens and grants expire by.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 022) != 0)
    throw std::runtime_error("the clock file " + path + " must be writable by its owner only");
  // Read once before g_time_file is set, so that a failure leaves the time source as it was and
  // now_ms() has a value to fall back on from its first call.
  const auto ms = read_time_file(path);
  if (!ms) throw std::runtime_error("the clock file " + path + " holds no time in milliseconds");
  g_time_read = *ms;
  g_time_file = path;
}

std::int64_t now_ms() {
  if (!g_time_file.empty()) {
    // A file being replaced keeps the time last read.
    if (const auto ms = read_time_file(g_time_file)) g_time_read = *ms;
    return g_time_read;
  }
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string iso(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms / 1000;
  std::int64_t ms = unix_ms % 1000;
  // Division truncates towards zero, so times before 1970 borrow a second: -1 gives secs 0 and ms
  // -1, which become -1 and 999, printed as 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

std::string now_iso() {
  // Asked on every request (token expiry, log lines): the date and time of day are
  // formatted once a second per thread, the milliseconds each time.
  thread_local std::int64_t second = -1;
  thread_local std::string head;
  const std::int64_t ms = now_ms();
  if (ms < 0) return iso(ms);
  // The cache starts at -1 and negative times have already returned, so a thread's first call
  // always fills head.
  if (ms / 1000 != second) {
    second = ms / 1000;
    head = iso(second * 1000).substr(0, 20);  // "YYYY-MM-DDTHH:MM:SS."
  }
  std::string out = head;
  const int frac = static_cast<int>(ms % 1000);
  out += static_cast<char>('0' + frac / 100);
  out += static_cast<char>('0' + frac / 10 % 10);
  out += static_cast<char>('0' + frac % 10);
  out += 'Z';
  return out;
}

std::optional<std::int64_t> parse_iso(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  const std::string str(text);
  int consumed = 0;
  // %n stores how many characters were read but does not count as a field, hence 6 and not 7.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) !=
      6) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(static_cast<std::size_t>(consumed));
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Digits past the third are checked but dropped: ".1239" gives 123.
      if (digits < 3) ms = ms * 10 + (rest.front() - '0');
      ++digits;
      rest.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    // Short fractions are scaled up: ".5" gives 5, then 50, then 500.
    for (int i = digits; i < 3; ++i) ms *= 10;
  }
  if (rest != "Z") return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const std::time_t t = timegm(&tm);
  return static_cast<std::int64_t>(t) * 1000 + ms;
}

}  // namespace clock_util
