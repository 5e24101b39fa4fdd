#pragma once
// A request's head as it arrives and an answer's head as it leaves. The connection layer
// frames each exchange; this reads the one and writes the other, straight between bytes and
// the library's request and response records that the routes use.
#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// A request line longer than this is refused with 414; a header line, with 431.
inline constexpr std::size_t kMaxRequestLine = 8192;
inline constexpr std::size_t kMaxHeaderLine = 8192;

// Fills `req` from a whole head: request line, header lines, blank line. Lines may end in
// CRLF or LF alone. Answers 0, or the status to refuse the request with: 400 when the head
// cannot be read (or could be read two ways), 414 when its request line is too long, 431
// when a header line is.
int read_head(std::string_view head, httplib::Request& req);

// The status for a head that never ended within the limit (only `partial` of it arrived).
int refusal_for_unended_head(std::string_view partial);

// Completes the answer's framing headers (its length and type, whether the connection ends
// with it) and appends its status line and headers to `out`. `keep_alive` is the value of
// the Keep-Alive header sent while the connection stays open.
void write_head(const httplib::Request& req, const httplib::Response& res, bool close,
                std::string_view keep_alive, std::string& out);

const char* reason_phrase(int status);

}  // namespace http
