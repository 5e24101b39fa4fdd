// The request head reader on any bytes: it answers a read head or one of its refusals,
// and a head it reads gives header lines that an answer or a proxy reads the same way.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  httplib::Request req;
  const int status = http::read_head(head, req);
  if (status != 0 && (status < 400 || status > 499)) __builtin_trap();
  if (status == 0) {
    if (req.method.empty() || (req.version != "HTTP/1.0" && req.version != "HTTP/1.1"))
      __builtin_trap();
    // The target read is ASCII without control bytes, and one site at most is named.
    for (unsigned char c : req.target)
      if (c < 0x20 || c >= 0x7f) __builtin_trap();
    if (req.headers.count("Host") > 1 ||
        req.get_header_value("Host").find(',') != std::string::npos)
      __builtin_trap();
    // A header read is one a proxy reads the same way: a name of token
    // characters, a value with no line break, NUL or other control byte.
    const auto token = [](unsigned char c) {
      return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    for (const auto& [name, value] : req.headers) {
      if (name.empty()) __builtin_trap();
      for (unsigned char c : name)
        if (!token(c)) __builtin_trap();
      for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) __builtin_trap();
    }
    httplib::Response res;
    res.status = 200;
    res.set_content("ok", "text/plain");
    std::string out;
    http::write_head(req, res, false, "timeout=5, max=1000", out);
    if (out.rfind("HTTP/1.1 200 ", 0) != 0 || out.size() < 4 ||
        out.compare(out.size() - 4, 4, "\r\n\r\n") != 0)
      __builtin_trap();
  }
  const int unended = http::refusal_for_unended_head(head);
  if (unended < 400 || unended > 499) __builtin_trap();
  return 0;
}
