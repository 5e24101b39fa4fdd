#include "http/message.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "util/text.hpp"

namespace http {
namespace {

constexpr std::string_view kMethods[] = {"GET",     "HEAD",  "POST",    "PUT",  "DELETE",
                                         "OPTIONS", "PATCH", "CONNECT", "TRACE"};

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The next line of `rest` without its line end; `rest` moves past it.
std::string_view take_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The characters of a header name (a token).
bool is_token_char(char c) {
  return text::is_ascii_alnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A control byte (tab aside) or DEL: never part of a target or a value, where a bare CR or a
// NUL could end a line for one reader and not for another.
bool is_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && c != '\t') || b == 0x7f;
}

bool has_control(std::string_view v) {
  for (const char c : v) {
    if (is_control(c)) return true;
  }
  return false;
}

// Checks a header or trailer line and splits it; 0 or 400.
int read_field(std::string_view line, std::string_view& name, std::string_view& value) {
  // A line that is not "name: value", a name with spaces before its colon, or a line folded
  // onto the one before could be read as another header by a proxy in front: refused.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return 400;
  name = line.substr(0, colon);
  for (const char c : name) {
    if (!is_token_char(c)) return 400;
  }
  value = trim(line.substr(colon + 1));
  return has_control(value) ? 400 : 0;
}

// The version a request is served as: HTTP/1.0, or HTTP/1.1 for any later minor version of
// HTTP/1; nothing for another major version or what is not a version.
std::optional<std::string_view> served_version(std::string_view v) {
  if (v.size() != 8 || v.substr(0, 7) != "HTTP/1." || v[7] < '0' || v[7] > '9') {
    return std::nullopt;
  }
  return v[7] == '0' ? "HTTP/1.0" : "HTTP/1.1";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A request's target in the form it came: a path ("/path?query"), an address
// ("http://host:port/path?query", whose site replaces Host), "*" (OPTIONS alone) or a site
// (CONNECT alone).
struct Target {
  std::optional<std::string_view> authority;  // the site an address names
  std::string origin_form;                    // from its path on
};

bool is_unreserved(char c) {
  return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// A host name or IPv4 address: unreserved characters, "%" and two hexadecimal digits, and
// sub-delimiters but the comma, which would make a list of sites.
bool is_reg_name(std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '%') {
      if (i + 2 >= v.size() || hex_digit(v[i + 1]) < 0 || hex_digit(v[i + 2]) < 0) return false;
      i += 2;
    } else if (!is_unreserved(c) && (!is_sub_delim(c) || c == ',')) {
      return false;
    }
  }
  return true;
}

// What is between the brackets of an IP literal: an IPv6 address, or "v", a version in
// hexadecimal, "." and an address of that version.
bool is_ip_literal(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) {
    const auto dot = v.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == v.size()) return false;
    for (const char c : v.substr(1, dot - 1)) {
      if (hex_digit(c) < 0) return false;
    }
    for (const char c : v.substr(dot + 1)) {
      if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') return false;
    }
    return true;
  }
  if (v.size() >= INET6_ADDRSTRLEN) return false;
  const std::string address(v);
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// A site: a host, then a port after a colon if any ("example.com:8080", "[::1]:3000").
// Only an empty site may name no host.
bool is_site(std::string_view site) {
  if (site.empty()) return true;
  std::string_view host = site, port;
  if (site.front() == '[') {
    const auto close = site.find(']');
    if (close == std::string_view::npos || !is_ip_literal(site.substr(1, close - 1))) return false;
    host = site.substr(0, close + 1);
    port = site.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (const auto colon = site.find(':'); colon != std::string_view::npos) {
    host = site.substr(0, colon);
    port = site.substr(colon);
  }
  if (host.empty() || (host.front() != '[' && !is_reg_name(host))) return false;
  for (const char c : port.substr(port.empty() ? 0 : 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The target's form, or nothing when it has none the method may use.
std::optional<Target> read_target(std::string_view method, std::string_view target) {
  Target out;
  if (target.front() == '/') {
    out.origin_form.assign(target);
    return out;
  }
  if (target == "*") {
    if (method != "OPTIONS") return std::nullopt;
    out.origin_form.assign(target);
    return out;
  }
  if (method == "CONNECT") {
    // Never empty, and always with a port.
    if (!is_site(target) || target.back() == ']' || target.find(':') == std::string_view::npos) {
      return std::nullopt;
    }
    out.origin_form.assign(target);
    return out;
  }
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = target.substr(0, scheme_end);
  if (!text::iequals(scheme, "http") && !text::iequals(scheme, "https")) return std::nullopt;
  const std::string_view rest = target.substr(scheme_end + 3);
  const auto path_start = std::min(rest.find_first_of("/?"), rest.size());
  // An address names a site: a user's name and password before it name none this server
  // knows.
  const std::string_view authority = rest.substr(0, path_start);
  if (authority.empty() || authority.front() == ':' || !is_site(authority)) return std::nullopt;
  out.authority = authority;
  out.origin_form.assign(rest.substr(path_start));
  // "http://host" and "http://host?q" ask for the root.
  if (out.origin_form.empty() || out.origin_form.front() == '?') out.origin_form.insert(0, "/");
  return out;
}

void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

}  // namespace

int read_head(std::string_view head, httplib::Request& req) {
  std::string_view rest = head;
  const std::string_view line = take_line(rest);
  if (line.size() > kMaxRequestLine) return 414;

  // METHOD SP target SP version, one space apart.
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return 400;
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::optional<std::string_view> version = served_version(line.substr(sp2 + 1));
  bool known = false;
  for (const auto m : kMethods) known = known || m == method;
  if (!known || target.empty() || !version) return 400;
  // A target is ASCII: a byte past it is read as one character or as several, depending on
  // who reads it.
  for (const char c : target) {
    if (is_control(c) || c == '\t' || static_cast<unsigned char>(c) >= 0x80) return 400;
  }
  // A fragment is the client's own: never sent.
  if (target.find('#') != std::string_view::npos) return 400;
  const std::optional<Target> form = read_target(method, target);
  if (!form) return 400;
  target = form->origin_form;

  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos) {
    const std::string_view query = target.substr(question + 1);
    if (!query.empty()) httplib::detail::parse_query_text(std::string(query), req.params);
  }
  req.method.assign(method);
  req.version.assign(*version);
  req.target.assign(target);
  if (path.find('%') == std::string_view::npos) {
    req.path.assign(path);
  } else {
    req.path = httplib::detail::decode_url(std::string(path), false);
  }

  while (!rest.empty()) {
    const std::string_view header = take_line(rest);
    if (header.empty()) break;
    if (header.size() > kMaxHeaderLine) return 431;
    std::string_view name, value;
    if (read_field(header, name, value) != 0) return 400;
    req.headers.emplace(std::string(name), std::string(value));
  }
  // Which site is asked for must be said once, and by every HTTP/1.1 client, as a site: a
  // list of sites, or a user's name before one, names none.
  const auto hosts = req.headers.count("Host");
  if (hosts > 1 || (hosts == 0 && *version == "HTTP/1.1")) return 400;
  if (hosts == 1 && !is_site(req.headers.find("Host")->second)) return 400;
  if (form->authority) {
    req.headers.erase("Host");
    req.headers.emplace("Host", std::string(*form->authority));
  }
  return 0;
}

bool connection_option(const httplib::Request& req, std::string_view option) {
  for (auto [it, end] = req.headers.equal_range("Connection"); it != end; ++it) {
    std::string_view list = it->second;
    while (!list.empty()) {
      const auto comma = list.find(',');
      if (text::iequals(trim(list.substr(0, comma)), option)) return true;
      list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
  }
  return false;
}

std::size_t ChunkedBody::feed(std::string_view raw, std::string& out) {
  constexpr std::size_t kMaxSizeLine = 1024;
  constexpr int kMaxTrailers = 100;
  std::size_t at = 0;
  while (at < raw.size() && state_ != State::kDone && state_ != State::kFailed) {
    if (state_ == State::kData) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, raw.size() - at));
      out.append(raw.data() + at, n);
      at += n;
      left_ -= n;
      if (left_ == 0) state_ = State::kDataEnd;
      continue;
    }
    const char c = raw[at++];
    if (state_ == State::kDataEnd) {
      // Exactly CRLF after a chunk's data.
      if (c != (line_.empty() ? '\r' : '\n')) {
        state_ = State::kFailed;
      } else if (line_.empty()) {
        line_ = "\r";
      } else {
        line_.clear();
        state_ = State::kSize;
        size_ = 0;
        size_digits_ended_ = false;
      }
      continue;
    }
    if (c != '\n') {
      const std::size_t max = state_ == State::kSize ? kMaxSizeLine : kMaxHeaderLine;
      if (line_.size() > max || (state_ == State::kSize && !take_size_digit(c))) {
        state_ = State::kFailed;
      } else {
        line_ += c;
      }
      continue;
    }
    // A line ends in CRLF, and holds no other CR.
    if (line_.empty() || line_.back() != '\r') {
      state_ = State::kFailed;
      continue;
    }
    line_.pop_back();
    if (state_ == State::kTrailer && ++trailers_ > kMaxTrailers) {
      state_ = State::kFailed;
      continue;
    }
    end_line();
    line_.clear();
  }
  return at;
}

std::uint64_t ChunkedBody::announced() const {
  // Each size is at most the largest signed count, so neither sum wraps.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::min(announced_ + (state_ == State::kSize ? size_ : 0), kMax);
}

bool ChunkedBody::take_size_digit(char c) {
  if (size_digits_ended_) return true;
  const int digit = hex_digit(c);
  if (digit < 0) {
    size_digits_ended_ = true;
    return true;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (size_ > (kMax - static_cast<std::uint64_t>(digit)) / 16) return false;
  size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
  return true;
}

void ChunkedBody::end_line() {
  if (state_ == State::kTrailer) {
    std::string_view name, value;
    if (line_.empty()) {
      state_ = State::kDone;
    } else if (read_field(line_, name, value) != 0) {
      state_ = State::kFailed;
    }
    return;
  }
  std::string_view size_text(line_);
  size_text = size_text.substr(0, size_text.find(';'));
  while (!size_text.empty() && (size_text.back() == ' ' || size_text.back() == '\t')) {
    size_text.remove_suffix(1);
  }
  const char* end = size_text.data() + size_text.size();
  const auto [p, ec] = std::from_chars(size_text.data(), end, left_, 16);
  if (size_text.empty() || ec != std::errc() || p != end || has_control(line_)) {
    state_ = State::kFailed;
  } else {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    announced_ = std::min(announced_ + left_, kMax);
    state_ = left_ == 0 ? State::kTrailer : State::kData;
  }
}

int refusal_for_unended_head(std::string_view partial) {
  const auto nl = partial.find('\n');
  return nl == std::string_view::npos || nl > kMaxRequestLine ? 414 : 431;
}

void write_head(const httplib::Request& req, const httplib::Response& res, bool close,
                std::string_view keep_alive, std::string& out) {
  out += "HTTP/1.1 ";
  append_number(out, static_cast<std::uint64_t>(res.status));
  out += ' ';
  out += reason_phrase(res.status);
  out += "\r\n";
  bool has_type = false;
  bool has_accept_ranges = false;
  for (const auto& [name, value] : res.headers) {
    // The framing is this layer's to say.
    if (text::iequals(name, "Content-Length") || text::iequals(name, "Connection") ||
        text::iequals(name, "Keep-Alive") || text::iequals(name, "Transfer-Encoding")) {
      continue;
    }
    has_type = has_type || text::iequals(name, "Content-Type");
    has_accept_ranges = has_accept_ranges || text::iequals(name, "Accept-Ranges");
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  const bool provided = static_cast<bool>(res.content_provider_);
  const std::uint64_t length = provided ? res.content_length_ : res.body.size();
  if (!has_type && (length > 0 || provided)) out += "Content-Type: text/plain\r\n";
  out += "Content-Length: ";
  append_number(out, length);
  out += "\r\n";
  if (!has_accept_ranges && req.method == "HEAD") out += "Accept-Ranges: bytes\r\n";
  if (close) {
    out += "Connection: close\r\n";
  } else {
    out += "Keep-Alive: ";
    out += keep_alive;
    out += "\r\n";
  }
  out += "\r\n";
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
    default:
      return status < 400 ? "OK" : "Error";
  }
}

}  // namespace http
