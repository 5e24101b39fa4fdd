#include "http/message.hpp"

#include <charconv>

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
  const std::string_view version = line.substr(sp2 + 1);
  bool known = false;
  for (const auto m : kMethods) known = known || m == method;
  if (!known || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return 400;
  target = target.substr(0, target.find('#'));

  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos) {
    const std::string_view query = target.substr(question + 1);
    if (!query.empty()) httplib::detail::parse_query_text(std::string(query), req.params);
  }
  req.method.assign(method);
  req.version.assign(version);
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
    // A line that is not "name: value", a name with spaces before its colon, or a line folded
    // onto the one before could be read as another header by a proxy in front: refused.
    const auto colon = header.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    const std::string_view name = header.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return 400;
    req.headers.emplace(std::string(name), std::string(trim(header.substr(colon + 1))));
  }
  return 0;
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
