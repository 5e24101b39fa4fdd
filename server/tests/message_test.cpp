// Request heads as they arrive and answer heads as they leave.
#include "http/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RequestHead, ReadsTheLineTheAddressAndTheHeaders) {
  httplib::Request req;
  ASSERT_EQ(http::read_head("GET /api/items/a%20b?take=5&status=draft+x HTTP/1.1\r\n"
                            "Host: 127.0.0.1\r\n"
                            "authorization:   Bearer abc  \r\n"
                            "X-Empty:\r\n"
                            "Accept-Encoding: gzip\n"  // a line may end in LF alone
                            "\r\n",
                            req),
            0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.version, "HTTP/1.1");
  EXPECT_EQ(req.target, "/api/items/a%20b?take=5&status=draft+x");
  EXPECT_EQ(req.path, "/api/items/a b");
  EXPECT_EQ(req.get_param_value("take"), "5");
  EXPECT_EQ(req.get_param_value("status"), "draft x");
  // Names are matched without regard to case; values are trimmed.
  EXPECT_EQ(req.get_header_value("Authorization"), "Bearer abc");
  EXPECT_EQ(req.get_header_value("accept-encoding"), "gzip");
  EXPECT_TRUE(req.has_header("X-Empty"));
  EXPECT_EQ(req.headers.size(), 4u);
  // A question mark inside the query belongs to it.
  httplib::Request asked;
  ASSERT_EQ(http::read_head("GET /x?q=a?b HTTP/1.1\r\nHost: a\r\n\r\n", asked), 0);
  EXPECT_EQ(asked.get_param_value("q"), "a?b");
}

TEST(RequestHead, ServesLaterMinorVersionsAsOnePointOne) {
  for (const auto& [line, served] : std::vector<std::pair<std::string, std::string>>{
           {"GET / HTTP/1.0", "HTTP/1.0"},
           {"GET / HTTP/1.1", "HTTP/1.1"},
           {"GET / HTTP/1.2", "HTTP/1.1"},
           {"GET / HTTP/1.9", "HTTP/1.1"},
       }) {
    httplib::Request req;
    ASSERT_EQ(http::read_head(line + "\r\nHost: a\r\n\r\n", req), 0) << line;
    EXPECT_EQ(req.version, served) << line;
  }
}

TEST(RequestHead, TakesTheSiteOfAnAbsoluteFormTarget) {
  struct Case {
    std::string target;
    std::string host;  // as sent
    std::string site;  // Host as read
    std::string path;
    std::string query_q;
  };
  for (const auto& k : std::vector<Case>{
           {"http://console.example.com/api/items?q=1", "elsewhere", "console.example.com",
            "/api/items", "1"},
           {"HTTPS://127.0.0.1:3000/api/a%20b", "127.0.0.1:3000", "127.0.0.1:3000", "/api/a b", ""},
           {"http://[::1]:8080", "x", "[::1]:8080", "/", ""},
           {"http://a?q=2", "a", "a", "/", "2"},
           // Not the absolute form: a path whose query holds an address.
           {"/go?q=http://b/", "a", "a", "/go", "http://b/"},
       }) {
    httplib::Request req;
    ASSERT_EQ(http::read_head("GET " + k.target + " HTTP/1.1\r\nHost: " + k.host + "\r\n\r\n", req),
              0)
        << k.target;
    EXPECT_EQ(req.get_header_value("Host"), k.site) << k.target;
    EXPECT_EQ(req.headers.count("Host"), 1u) << k.target;
    EXPECT_EQ(req.path, k.path) << k.target;
    EXPECT_EQ(req.get_param_value("q"), k.query_q) << k.target;
  }
  // An HTTP/1.0 client may leave Host out; the target names the site.
  httplib::Request old;
  ASSERT_EQ(http::read_head("GET http://a/x HTTP/1.0\r\n\r\n", old), 0);
  EXPECT_EQ(old.get_header_value("Host"), "a");
  EXPECT_EQ(old.path, "/x");
}

TEST(RequestHead, RefusesWhatCannotBeRead) {
  struct Case {
    std::string head;
    int status;
  };
  const std::string long_target(http::kMaxRequestLine, 'a');
  const std::string long_value(http::kMaxHeaderLine, 'v');
  for (const auto& k : std::vector<Case>{
           {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
           {"DELETE /x HTTP/1.0\r\n\r\n", 0},
           {"get / HTTP/1.1\r\n\r\n", 400},   // methods are upper case
           {"BREW / HTTP/1.1\r\n\r\n", 400},  // not a method
           {"GET / HTTP/2.0\r\n\r\n", 400},   // not a version this server speaks
           {"GET / HTTP/0.9\r\n\r\n", 400},
           {"GET / HTTP/1.10\r\nHost: a\r\n\r\n", 400},  // one digit each side
           {"GET / HTTP/1.x\r\nHost: a\r\n\r\n", 400},
           {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", 0},  // a later HTTP/1 is served as 1.1
           {"GET / HTTP/1.9\r\n\r\n", 400},           // ...and must name its site
           // A byte past ASCII in the target, whole or as part of a character.
           {"GET /caf\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           {"GET /\x80 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           {"GET /?q=\xff HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           {"GET /caf%C3%A9 HTTP/1.1\r\nHost: a\r\n\r\n", 0},  // encoded, it is ASCII
           // A Host naming a list of sites.
           {"GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
           {"GET / HTTP/1.0\r\nHost: a,b\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: a:3000\r\n\r\n", 0},
           // A Host that is no site's name: a host, a port after a colon.
           {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: a:1:2\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: :3000\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: a%2\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: ::1\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: [::g]\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: [::1]x\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: [fe80::1%25eth0]\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: \r\n\r\n", 0},  // a target without a site
           {"GET / HTTP/1.1\r\nHost: a.example-1.com:\r\n\r\n", 0},
           {"GET / HTTP/1.1\r\nHost: 192.0.2.1:8080\r\n\r\n", 0},
           {"GET / HTTP/1.1\r\nHost: [2001:db8::7]:443\r\n\r\n", 0},
           {"GET / HTTP/1.1\r\nHost: [v1.fe80::a+en1]\r\n\r\n", 0},
           {"GET / HTTP/1.1\r\nHost: caf%C3%A9.example~_!$&'()*+;=\r\n\r\n", 0},
           // An absolute-form target that names no site, or no site of its own.
           {"GET http:///api HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           {"GET http://:80/api HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           {"GET http://user:secret@a/api HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           {"GET http://a%zz/api HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           // The forms a target takes: a path, an http or https address, "*" for OPTIONS
           // alone, a site for CONNECT alone; never with a fragment.
           {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 0},
           {"OPTIONS *x HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           {"GET ftp://a/api HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           {"GET mailto:a@b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           {"GET api HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           {"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", 0},
           {"GET a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", 400},
           {"CONNECT u@a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", 400},
           {"GET /api#top HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           {"GET /api?q=1# HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           {"GET http://a/api#top HTTP/1.1\r\nHost: a\r\n\r\n", 400},
           {"GET  / HTTP/1.1\r\n\r\n", 400},   // two spaces
           {"GET / HTTP/1.1 x\r\n\r\n", 400},  // a fourth part
           // Header lines a proxy in front could read otherwise.
           {"GET / HTTP/1.1\r\nnot a header line\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\n: no name\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nHost: a\r\n\tfolded: onto the line before\r\n\r\n", 400},
           {"GET\r\n\r\n", 400},
           {"\r\n\r\n", 400},
           {"GET /" + long_target + " HTTP/1.1\r\n\r\n", 414},
           {"GET / HTTP/1.1\r\nX-Long: " + long_value + "\r\n\r\n", 431},
       }) {
    httplib::Request req;
    EXPECT_EQ(http::read_head(k.head, req), k.status) << k.head.substr(0, 40);
  }
  // A head that never ended: the request line or the headers were too long.
  EXPECT_EQ(http::refusal_for_unended_head("GET /" + long_target), 414);
  EXPECT_EQ(http::refusal_for_unended_head("GET / HTTP/1.1\r\nX-Long: " + long_value), 431);
}

std::string head_of(const std::string& method, httplib::Response& res, bool close) {
  httplib::Request req;
  req.method = method;
  std::string out;
  http::write_head(req, res, close, "timeout=60, max=1000", out);
  return out;
}

TEST(AnswerHead, SaysTheLengthTheTypeAndWhetherTheConnectionEnds) {
  httplib::Response json;
  json.status = 200;
  json.set_content("{}", "application/json");
  // Framing a route set is replaced, never sent twice.
  json.set_header("Content-Length", "999");
  json.set_header("Connection", "upgrade");
  EXPECT_EQ(head_of("GET", json, false),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Keep-Alive: timeout=60, max=1000\r\n\r\n");

  httplib::Response empty;
  empty.status = 404;
  EXPECT_EQ(head_of("GET", empty, true),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // A provided answer gives its own length; without a type it is plain text. HEAD says the
  // length of what GET would send, and that ranges are taken.
  httplib::Response provided;
  provided.status = 206;
  provided.content_length_ = 5000000000ull;
  provided.content_provider_ = [](std::size_t, std::size_t, httplib::DataSink&) { return true; };
  EXPECT_EQ(head_of("HEAD", provided, false),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: text/plain\r\n"
            "Content-Length: 5000000000\r\nAccept-Ranges: bytes\r\n"
            "Keep-Alive: timeout=60, max=1000\r\n\r\n");
}

}  // namespace

namespace {

// What a chunked body reader made of `raw`, given in pieces of `step` bytes.
struct Chunked {
  std::string data;
  std::string outcome;  // "done", "failed" or "more" (still waiting)
  std::size_t taken = 0;
};

Chunked read_chunked(const std::string& raw, std::size_t step) {
  http::ChunkedBody body;
  Chunked r;
  for (std::size_t at = 0; at < raw.size() && !body.done() && !body.failed(); at += step) {
    const std::string_view piece = std::string_view(raw).substr(at, step);
    const std::size_t n = body.feed(piece, r.data);
    r.taken += n;
    if (n < piece.size()) break;
  }
  r.outcome = body.done() ? "done" : body.failed() ? "failed" : "more";
  return r;
}

TEST(ChunkedBody, ReadsOnlyStrictFramingInPiecesOfAnySize) {
  struct Case {
    const char* what;
    std::string raw;
    std::string outcome;
    std::string data;  // for a body read whole
  };
  const std::vector<Case> cases = {
      {"two chunks, an extension and a trailer", "5;x=1\r\nhello\r\n1\r\n!\r\n0\r\nX-T: 1\r\n\r\n",
       "done", "hello!"},
      {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", "done", "0123456789"},
      {"stops at its end", "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "done", "a"},
      {"not over yet", "5\r\nhel", "more", ""},
      {"last chunk without its closing line", "0\r\n", "more", ""},
      {"a bare LF after a size", "5\nhello\r\n0\r\n\r\n", "failed", ""},
      {"a bare LF ending the body", "0\r\n\n", "failed", ""},
      {"a chunk not ended by CRLF", "5\r\nhelloXY0\r\n\r\n", "failed", ""},
      {"a chunk ended by LF alone", "5\r\nhello\n0\r\n\r\n", "failed", ""},
      {"a trailer line without a colon", "0\r\nnot a trailer\r\n\r\n", "failed", ""},
      {"a trailer with a NUL in its value", std::string("0\r\nX: a\0b\r\n\r\n", 13), "failed", ""},
      {"a bare CR in a size line", "5\rx\r\nhello\r\n0\r\n\r\n", "failed", ""},
      {"a size that is not hexadecimal", "g\r\n", "failed", ""},
      {"a size past any count", "1" + std::string(16, '0') + "\r\n", "failed", ""},
      {"a size past any count, its line not over", "1" + std::string(16, '0'), "failed", ""},
      {"a size past any signed count", "8" + std::string(15, '0'), "failed", ""},
      {"a size past any signed count after zeros",
       std::string(40, '0') + "8" + std::string(15, '0'), "failed", ""},
      {"the largest size, waiting for its data", "7" + std::string(15, 'f') + "\r\nab", "more", ""},
      {"the largest size after zeros", "000" + std::string(16, 'f').replace(0, 1, "7") + "\r\n",
       "more", ""},
      {"an empty size", "\r\n", "failed", ""},
  };
  for (const auto& k : cases) {
    for (const std::size_t step : {k.raw.size(), std::size_t{1}, std::size_t{3}}) {
      const Chunked r = read_chunked(k.raw, step);
      EXPECT_EQ(r.outcome, k.outcome) << k.what << " in pieces of " << step;
      if (k.outcome == "done") {
        EXPECT_EQ(r.data, k.data) << k.what << " in pieces of " << step;
        // Nothing after the body is taken as part of it.
        EXPECT_EQ(k.raw.substr(r.taken), k.raw.substr(k.raw.find("\r\n\r\n") + 4))
            << k.what << " in pieces of " << step;
      }
    }
  }
}

TEST(ChunkedBody, SaysWhatItsChunksAnnounceAsSoonAsTheirDigitsDo) {
  http::ChunkedBody body;
  std::string data;
  body.feed("10", data);
  EXPECT_EQ(body.announced(), 0x10u);
  body.feed("0;n=9\r\nabc", data);
  EXPECT_EQ(body.announced(), 0x100u);
  body.feed(std::string(0x100 - 3, 'a') + "\r\n8", data);
  EXPECT_EQ(body.announced(), 0x108u);
  body.feed("\r\n12345678\r\n0\r\n\r\n", data);
  EXPECT_TRUE(body.done());
  EXPECT_EQ(body.announced(), 0x108u);
  EXPECT_EQ(data.size(), 0x108u);
  // The largest size a chunk may have.
  http::ChunkedBody huge;
  huge.feed("7" + std::string(15, 'f') + "\r\n", data);
  EXPECT_EQ(huge.announced(), 0x7fffffffffffffffu);
}

}  // namespace
