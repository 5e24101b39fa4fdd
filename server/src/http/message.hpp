#pragma once
// A request's head as it arrives and an answer's head as it leaves. The connection layer
// frames each exchange; this reads the one and writes the other, straight between bytes and
// the library's request and response records that the routes use.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// A request line longer than this is refused with 414; a header line, with 431.
inline constexpr std::size_t kMaxRequestLine = 8192;
inline constexpr std::size_t kMaxHeaderLine = 8192;

// Fills `req` from a whole head: request line, header lines, blank line. Lines may end in
// CRLF or LF alone. A later minor version of HTTP/1 is served as HTTP/1.1 (and `req.version`
// says so); an absolute-form target ("http://host/path") is read as its path and query, and
// the site it names replaces Host. Answers 0, or the status to refuse the request with: 400
// when the head cannot be read (or could be read two ways: a control byte or a byte past
// ASCII in the target, a control byte in a value, a name that is not a token, an HTTP/1.1
// request without exactly one Host, a Host that is no host and port, a target that is
// neither a path nor an http or https address, "*" but for OPTIONS, a site but for
// CONNECT, or with a fragment), 414 when its request line is too long, 431 when a header
// line is.
int read_head(std::string_view head, httplib::Request& req);

// Whether the Connection header (a list of options, over any number of lines) names `option`.
bool connection_option(const httplib::Request& req, std::string_view option);

// A chunked body read as its bytes arrive, in pieces of any size: each chunk's size in
// hexadecimal on a line (extensions ignored), its bytes and CRLF; a chunk of size 0, trailer
// lines ("name: value") and an empty line. Every framing line ends in CRLF; anything else
// fails the body, as a proxy in front could frame it otherwise. A size that no signed 64-bit
// count holds fails it as soon as its digits say so.
class ChunkedBody {
 public:
  // Reads framing and data from the front of `raw`, appending the data to `out`. Answers how
  // many bytes it took: all of them, or fewer once the body has ended or failed.
  std::size_t feed(std::string_view raw, std::string& out);
  bool done() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kFailed; }
  // The data bytes its chunks have announced so far, those still to come included, as soon
  // as a size's digits say so.
  std::uint64_t announced() const;

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };
  // A framing line is complete in line_ (without its CRLF): what it says.
  void end_line();
  // Follows a size line's digits as they come; false once they are too large.
  bool take_size_digit(char c);

  State state_ = State::kSize;
  std::uint64_t left_ = 0;       // data bytes of the current chunk still to come
  std::uint64_t size_ = 0;       // the size read so far from a size line's digits
  std::uint64_t announced_ = 0;  // by the size lines that have ended
  bool size_digits_ended_ = false;
  std::string line_;
  int trailers_ = 0;
};

// The status for a head that never ended within the limit (only `partial` of it arrived).
int refusal_for_unended_head(std::string_view partial);

// Completes the answer's framing headers (its length and type, whether the connection ends
// with it) and appends its status line and headers to `out`. `keep_alive` is the value of
// the Keep-Alive header sent while the connection stays open.
void write_head(const httplib::Request& req, const httplib::Response& res, bool close,
                std::string_view keep_alive, std::string& out);

const char* reason_phrase(int status);

}  // namespace http
