// Hostile and careless clients against the real server binary: bodies nested or long
// enough to exhaust a stack, refused bodies that must never be read as requests, clients
// that send half a head, malformed headers and ids, and a data folder that must not
// silently become a new catalogue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/api.hpp"
#include "support/fixture.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

using nlohmann::json;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Sends the server input that an ordinary client would not produce, then checks the answer and
// what is left behind: the server still serves normal requests, and a connection either stays in
// step or ends. The Hostile tests share a seeded folder layout with two signed-in accounts, and
// use plain client calls where only the body matters and raw connections where exact bytes, timing
// or closing matter. The StartUp tests work without that fixture: they start the server on new,
// emptied, read-only or full folders and read its exit status and output. Waits for slow effects
// poll against a deadline.
constexpr const char* kPassword = "Quiet-Harbour-42";
// The object around a value counts as a level: an array 63 deep under email makes 64 levels and
// passes, one 64 deep makes 65 and gets this sentence.
constexpr const char* kTooDeep = "The request body is nested too deeply (more than 64 levels).";
// Expected alike for an email that is not a string, for text without the form of an address and
// for one longer than 254 characters.
constexpr const char* kNotAnAddress = "That is not a valid email address";

// Written as text, so that no JSON value this deep has to be built in the test: arrays(2) is
// [[1]].
std::string arrays(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// The same with objects: objects(2) is {"a":{"a":1}}, five characters for each level going in and
// one coming out.
std::string objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  return s + "1" + std::string(depth, '}');
}

// The domain with its at sign is 12 characters, so address(254) is 242 letters followed by it. The
// length must be at least 12, or the unsigned subtraction wraps around.
std::string address(std::size_t length) { return std::string(length - 12, 'a') + "@example.com"; }

// GoogleTest builds a new fixture object for each test, so every test has its own folder, server
// process and sessions, and connections left hanging by one test do not weigh on the next.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = std::make_unique<Fixture>(data());
    fx_->user("admin", "tomas.lindqvist@example.com", "Tomas Lindqvist", kPassword);
    fx_->user("rep", "jonah.mercer@example.com", "Jonah Mercer", kPassword);
    film_ =
        fx_->item("Harbour film", "video", "published",
                  {{.role = "proxy", .bytes = bytes_, .mime = "video/mp4", .duration_ms = 1000}});
    server_ = std::make_unique<ServerProcess>(
        data(), std::map<std::string, std::string>{{"DERIVATIONS", "0"}});
    admin_ = sign_in(*server_, "tomas.lindqvist@example.com", kPassword);
    rep_ = sign_in(*server_, "jonah.mercer@example.com", kPassword);
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }

  // A body sent as text, for what json would never serialise.
  Answer send(const std::string& method, const std::string& path, const std::string& token,
              const std::string& text) {
    auto c = server_->client();
    // An empty token sends no Authorization header at all, which is how the public routes are
    // reached. Methods other than PATCH go out as POST.
    const auto headers = token.empty() ? httplib::Headers{} : bearer(token);
    return answer_of(method == "PATCH" ? c.Patch(path.c_str(), headers, text, "application/json")
                                       : c.Post(path.c_str(), headers, text, "application/json"));
  }
  // A signed-in read on a call of its own: true means that the process is alive, still routes
  // requests and still accepts the rep's session.
  bool answering() { return call(*server_, "GET", "/api/facets", rep_.access).status == 200; }
  // Returns the message of the first detail at that path, or an empty string if there is none. The
  // answer has to be a JSON object, since value() throws on anything else.
  std::string detail(const Answer& a, const std::string& path) {
    for (const auto& d : a.body.value("details", json::array())) {
      if (d["path"] == path) return d["message"];
    }
    return "";
  }

  // Declared first and so destroyed last, after the server and the fixture that use the folder.
  TempDir dir_;
  std::unique_ptr<Fixture> fx_;
  std::unique_ptr<ServerProcess> server_;
  BuiltItem film_;
  Session admin_, rep_;
  // The default initialiser runs before SetUp, which stores these bytes as the film's proxy. The
  // size matters to the Range checks: the last valid offset is 49999.
  std::string bytes_ = std::string(50000, 'v');
};

TEST_F(Hostile, BodiesThatWouldExhaustAStackAreRefusedAndTheServerKeepsAnswering) {
  const std::string item = "/api/items/" + film_.item_id;
  const std::string upload = json{
      {"itemId", film_.item_id},
      {"versionId", film_.version_id},
      {"role", "source"},
      {"filename", "a.mp4"},
      {"mime", "video/mp4"},
      {"sizeBytes", 10},
      {"checksumSha256",
       std::string(64, 'a')}}.dump();
  // The upload body with one field's JSON text replaced.
  auto upload_with = [&](const std::string& field, const std::string& value_text) {
    json body = json::parse(upload);
    // The marker is dumped with its quotes as four characters, which are then swapped for raw
    // text. A number such as 18446744073709551616 therefore reaches the server digit for digit,
    // where a JSON value would have rounded it.
    body[field] = "@@";
    std::string text = body.dump();
    return text.replace(text.find("\"@@\""), 4, value_text);
  };
  const std::string admin = admin_.access, rep = rep_.access;
  struct Case {
    const char* what;
    std::string token, method, path, body;
    int status;
    std::string error;        // the whole sentence, or empty
    std::string field;        // a detail expected at this path
    std::string field_error;  // and its sentence
  };
  // The three oversized numbers differ in kind: 2^63 still fits an unsigned 64-bit integer, 2^64
  // fits no 64-bit integer, and 1e19 lies between them but is written with an exponent. All must
  // end in the same sentence.
  const std::vector<Case> cases = {
      // Nesting, refused before anything parses or walks it.
      {"arrays in a sign-in", "", "POST", "/api/auth/login", "{\"email\":" + arrays(100000) + "}",
       400, kTooDeep, "", ""},
      {"objects in a refresh", "", "POST", "/api/auth/refresh", objects(150000), 400, kTooDeep, "",
       ""},
      {"arrays in a telemetry batch", rep, "POST", "/api/events",
       "{\"events\":" + arrays(100000) + "}", 400, kTooDeep, "", ""},
      {"objects in a suggestion", rep, "POST", "/api/run-of-shows/suggest", objects(100000), 400,
       kTooDeep, "", ""},
      {"objects in an item's tags", admin, "PATCH", item, "{\"tags\":" + objects(150000) + "}", 400,
       kTooDeep, "", ""},
      {"one level past the limit", "", "POST", "/api/auth/login", "{\"email\":" + arrays(64) + "}",
       400, kTooDeep, "", ""},
      {"at the limit the rules speak", "", "POST", "/api/auth/login",
       "{\"email\":" + arrays(63) + "}", 400, "", "email", kNotAnAddress},
      {"brackets inside a string are text", "", "POST", "/api/auth/login",
       json{{"email", std::string(100000, '[')}}.dump(), 400, "", "email", kNotAnAddress},
      // Lengths, bounded before any pattern is tried.
      {"a 30,000-character address to sign in", "", "POST", "/api/auth/login",
       json{{"email", address(30000)},
            {"password", "x"},
            {"deviceName", "Linux desktop"},
            {"platform", "linux"}}
           .dump(),
       400, "", "email", kNotAnAddress},
      {"a 30,000-character address to invite", admin, "POST", "/api/reps",
       json{{"email", address(30000)},
            {"name", "Long Address"},
            {"role", "rep"},
            {"password", "Quiet-Harbour-42"}}
           .dump(),
       400, "", "email", kNotAnAddress},
      {"a 255-character address", "", "POST", "/api/auth/login",
       json{{"email", address(255)},
            {"password", "x"},
            {"deviceName", "Linux desktop"},
            {"platform", "linux"}}
           .dump(),
       400, "", "email", kNotAnAddress},
      {"a 254-character address is only unknown", "", "POST", "/api/auth/login",
       json{{"email", address(254)},
            {"password", "x"},
            {"deviceName", "Linux desktop"},
            {"platform", "linux"}}
           .dump(),
       401, "That email and password do not match an account.", "", ""},
      {"a 400,000-character facet value", admin, "PATCH", item,
       json{{"tags",
             {{"facets", {{"sectors", {[] {
                             // Builds a-a-...-a, 400,001 characters in all. It has the form of
                             // lowercase words joined by dashes, so nothing but its length can get
                             // it refused.
                             std::string s;
                             for (int i = 0; i < 200000; ++i) s += "a-";
                             return s + "a";
                           }()}}}},
              {"signals", json::object()}}}}
           .dump(),
       400, "", "tags.facets.sectors.0", "A facet value is lowercase words joined by dashes"},
      {"a 500,000-character digest", admin, "POST", "/api/artifacts/upload",
       upload_with("checksumSha256", json(std::string(500000, 'a')).dump()), 400, "",
       "checksumSha256", ""},
      // Numbers past what a whole number can hold.
      {"2^63 bytes", admin, "POST", "/api/artifacts/upload",
       upload_with("sizeBytes", "9223372036854775808"), 400, "", "sizeBytes",
       "sizeBytes is too large"},
      {"2^64 bytes", admin, "POST", "/api/artifacts/upload",
       upload_with("sizeBytes", "18446744073709551616"), 400, "", "sizeBytes",
       "sizeBytes is too large"},
      {"1e19 bytes", admin, "POST", "/api/artifacts/upload", upload_with("sizeBytes", "1e19"), 400,
       "", "sizeBytes", "sizeBytes is too large"},
  };
  for (const auto& k : cases) {
    const Answer a = send(k.method, k.path, k.token, k.body);
    EXPECT_EQ(a.status, k.status) << k.what << ": " << a.raw.substr(0, 300);
    if (!k.error.empty()) {
      EXPECT_EQ(a.error(), k.error) << k.what;
    }
    if (!k.field.empty()) {
      // A path without a sentence asks only that some message stands there, whatever its wording.
      if (k.field_error.empty()) {
        EXPECT_NE(detail(a, k.field), "") << k.what << ": " << a.raw.substr(0, 300);
      } else {
        EXPECT_EQ(detail(a, k.field), k.field_error) << k.what << ": " << a.raw.substr(0, 300);
      }
    }
    // Stops the test at the first case that takes the server down, with its log, because the later
    // cases would then fail without telling anything.
    ASSERT_TRUE(answering()) << "after " << k.what << ":\n" << server_->log();
  }
}

// Each refused request is followed on the same connection by a normal one. If the refused body
// were left in the stream, the next answer would belong to something inside that body and not to
// the request after it.
TEST_F(Hostile, ARefusedBodyIsNeverReadAsARequest) {
  const std::string events = json{
      {"events",
       {{{"itemId", film_.item_id},
         {"startedAt", "2025-03-01T10:00:00.000Z"},
         {"endedAt", "2025-03-01T10:01:00.000Z"},
         {"dwellMs", 60000}}}}}.dump();
  std::string requests;
  // Each of these is a complete request by itself, so a server that read on into the body would
  // answer one of them and give itself away.
  for (int i = 0; i < 200; ++i) requests += raw_request("GET", "/api/facets", {{"X-Inner", "1"}});
  const std::map<std::string, std::string> expired{{"Authorization", "Bearer expired"},
                                                   {"Content-Type", "application/json"}};
  const std::map<std::string, std::string> as_rep{{"Authorization", "Bearer " + rep_.access}};
  struct Case {
    const char* what;
    std::string first;
    int status;
    bool refusal;  // answered with {error}
  };
  // Order of checks shows in the two large bodies, both over 1,048,576 bytes: with an expired
  // token the answer is 401 before size counts, while the sign-in route needs no token and answers
  // 413. The two cases without an error body are the unknown address and the GET that succeeds.
  const std::vector<Case> cases = {
      {"a telemetry batch on an expired token", raw_request("POST", "/api/events", expired, events),
       401, true},
      {"200 requests as the body of a refused one",
       raw_request("POST", "/api/events", expired, requests), 401, true},
      {"a body to an address that does not exist",
       raw_request("POST", "/api/nothing-here", {}, requests), 404, false},
      {"a body with a method the address does not take",
       raw_request("PUT", "/api/sync/manifest", as_rep, requests), 405, true},
      {"a body the role may not send",
       raw_request("DELETE", "/api/items/" + film_.item_id, as_rep, requests), 403, true},
      {"a body on a GET", raw_request("GET", "/api/facets", as_rep, requests), 200, false},
      {"a body too large to read",
       raw_request("POST", "/api/events", expired, "{\"x\":\"" + std::string(1200000, 'x') + "\"}"),
       401, true},
      {"a body declared larger than 1 MiB",
       raw_request("POST", "/api/auth/login", {}, std::string(1100000, ' ')), 413, true},
  };
  for (const auto& k : cases) {
    RawConnection conn(server_->port());
    // Both requests leave in one write, so the second is already on its way while the server
    // decides what to do with the first one's body.
    ASSERT_TRUE(conn.send(k.first + raw_request("GET", "/api/facets", as_rep))) << k.what;
    auto first = conn.answer();
    ASSERT_TRUE(first) << k.what;
    EXPECT_EQ(first->status, k.status) << k.what;
    // The emptiness test has to come first, because an answer without a body cannot be parsed as
    // JSON.
    EXPECT_EQ(!first->body.empty() && first->json().contains("error"), k.refusal)
        << k.what << ": " << first->body;
    // Either outcome is accepted in this loop, since what matters is that the body is not
    // answered; the block after the loop pins down that a small body must leave the connection
    // open.
    if (first->header("connection") == "close") {
      // Too much was left unread to drop: the answer said so and the connection ended.
      EXPECT_FALSE(conn.answer(2s)) << k.what;
      EXPECT_TRUE(conn.closed_within(5s)) << k.what;
      continue;
    }
    auto second = conn.answer();
    ASSERT_TRUE(second) << k.what;
    EXPECT_EQ(second->status, 200) << k.what;
    EXPECT_TRUE(second->json().contains("added")) << k.what << ": " << second->body;
    // Exactly the two answers: nothing of the first body was answered as a request.
    EXPECT_FALSE(conn.answer(300ms)) << k.what;
  }
  // Only the bodies over 1 MiB end their connection; those below are dropped in place.
  {
    RawConnection conn(server_->port());
    // Two hundred short requests stay far below 1 MiB, so this body has to be dropped without
    // ending the connection.
    conn.send(raw_request("POST", "/api/events", expired, requests));
    EXPECT_EQ(conn.answer()->header("connection"), "");
    EXPECT_FALSE(conn.closed_within(300ms));
  }
  // A chunked body nobody read cannot be measured: its answer ends the connection.
  {
    RawConnection conn(server_->port());
    // The body is complete, five bytes and the last chunk, and a further request stands behind it;
    // the connection must end all the same.
    conn.send(raw_request("POST", "/api/events",
                          {{"Authorization", "Bearer expired"}, {"Transfer-Encoding", "chunked"}},
                          "5\r\nhello\r\n0\r\n\r\n") +
              raw_request("GET", "/api/facets", as_rep));
    auto a = conn.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 401);
    EXPECT_EQ(a->header("connection"), "close");
    EXPECT_TRUE(conn.closed_within(5s));
  }
  // Requests sent back to back in one packet are each answered, in order.
  {
    RawConnection conn(server_->port());
    conn.send(raw_request("GET", "/api/facets", as_rep) +
              raw_request("GET", "/api/nothing-here", {}) +
              raw_request("GET", "/api/facets", as_rep));
    // Collects until two seconds pass without an answer, so a fourth, unexpected answer would show
    // up too. The 404 in the middle checks that an error does not break the sequence.
    std::vector<int> statuses;
    while (auto a = conn.answer(2s)) statuses.push_back(a->status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200}));
  }
  EXPECT_TRUE(answering());
}

TEST_F(Hostile, BodiesAreReadAsTheirHeadsFrameThem) {
  const std::string login = json{
      {"email", "jonah.mercer@example.com"},
      {"password", kPassword},
      {"deviceName", "Raw"},
      {"platform", "linux"}}.dump();
  const std::string facets =
      raw_request("GET", "/api/facets", {{"Authorization", "Bearer " + rep_.access}});

  // A chunked body, with a chunk extension and a trailer, is read whole; the connection ends.
  {
    std::string chunked;
    // Pieces of seven bytes cut through names and values, so the sign-in can succeed only if all
    // of them are joined in order. Chunk sizes are written in hexadecimal, and the extension goes
    // on the first chunk alone.
    for (std::size_t at = 0; at < login.size(); at += 7) {
      const std::string piece = login.substr(at, 7);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      chunked += std::string(size) + (at == 0 ? ";note=1" : "") + "\r\n" + piece + "\r\n";
    }
    chunked += "0\r\nX-Trailer: 1\r\n\r\n";
    RawConnection conn(server_->port());
    conn.send(raw_request("POST", "/api/auth/login",
                          {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
                          chunked));
    auto a = conn.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << a->body;
    EXPECT_TRUE(a->json().contains("accessToken")) << a->body;
    EXPECT_EQ(a->header("connection"), "close");
  }

  // A client that waits to be asked for its body is asked once a route reads it, and only then.
  {
    const std::string head =
        "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nExpect: 100-continue\r\n"
        "Content-Length: " +
        std::to_string(login.size()) + "\r\n\r\n";
    RawConnection conn(server_->port());
    // Only the head is sent. The test holds the body back until the interim 100 arrives, so a
    // server that waited silently for the body would fail here after five seconds.
    conn.send(head);
    auto go_on = conn.answer(5s);
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100);
    // The following request is sent right behind the body, so the server must stop reading at
    // exactly the announced length.
    conn.send(login + facets);
    auto signed_in = conn.answer();
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->status, 200) << signed_in->body;
    auto next = conn.answer();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);

    RawConnection refused(server_->port());
    refused.send(
        "POST /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer expired\r\n"
        "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n");
    // The first thing to arrive is the 401 itself, which shows that no 100 was sent before it.
    auto a = refused.answer(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 401);
    // Never asked, the client may never send its body: nothing after it is waited for.
    EXPECT_EQ(a->header("connection"), "close");
    EXPECT_TRUE(refused.closed_within(5s));
  }

  // A badly chunked body is refused, not read as the part of it that arrived.
  {
    RawConnection conn(server_->port());
    // The two-byte chunk {} is not followed by its line end. What did arrive is valid JSON, so a
    // lenient reader would pass it on and answer with complaints about missing fields instead of
    // this sentence.
    conn.send(raw_request("POST", "/api/auth/login",
                          {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
                          "2\r\n{}0\r\n\r\n"));
    auto a = conn.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400);
    EXPECT_EQ(a->json().value("error", ""), "The request could not be read.");
  }

  // Bodies whose length cannot be told for certain are refused, and the connection ends, so
  // no part of them is taken for a request.
  struct Case {
    const char* what;
    std::string head;
  };
  for (const auto& k : std::vector<Case>{
           {"a length beside a transfer coding",
            "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
           {"two lengths that disagree", "Content-Length: 5\r\nContent-Length: 6\r\n"},
           {"a length that is not a number", "Content-Length: 5x\r\n"},
           {"an empty length", "Content-Length:\r\n"},
           {"a length beyond any count", "Content-Length: 18446744073709551615\r\n"},
           {"a name spaced from its colon", "Content-Length : 5\r\n"},
           {"a transfer coding other than chunked", "Transfer-Encoding: gzip\r\n"},
       }) {
    RawConnection conn(server_->port());
    // The bytes after the head, 0 and two line ends, are five in number and also form an empty
    // chunked body. Read either way, the facets request would come next and be answered, so a
    // single 400 and then silence show that the server chose neither reading.
    conn.send("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + k.head + "\r\n" +
              "0\r\n\r\n" + facets);
    auto a = conn.answer();
    ASSERT_TRUE(a) << k.what;
    EXPECT_EQ(a->status, 400) << k.what;
    EXPECT_EQ(a->json().value("error", ""), "The request could not be read.") << k.what;
    EXPECT_EQ(a->header("connection"), "close") << k.what;
    EXPECT_FALSE(conn.answer(1s)) << k.what;
  }

  // A compressed body is refused unread, and dropped.
  {
    RawConnection conn(server_->port());
    // The body is plain JSON and only the header claims compression, so the 415 comes from the
    // header alone.
    conn.send(raw_request("POST", "/api/auth/login",
                          {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
                          login) +
              facets);
    auto a = conn.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 415);
    EXPECT_NE(a->json().value("error", ""), "");
    auto next = conn.answer();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }

  // HEAD says what GET would send and sends none of it: the next answer on the connection
  // reads as the next request's.
  {
    // The address returned by the download route is enough by itself: the HEAD below sends no
    // Authorization header.
    const std::string path =
        path_of(call(*server_, "GET", "/api/artifacts/" + film_.artifact_ids["proxy"] + "/download",
                     rep_.access)
                    .body["url"]);
    auto c = server_->client();
    c.set_keep_alive(true);
    auto head = c.Head(path.c_str());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(bytes_.size()));
    EXPECT_EQ(head->get_header_value("Accept-Ranges"), "bytes");
    // Goes out on the same kept-alive client. Had the HEAD answer carried any of the film, the
    // client would read those bytes as the start of this answer and fail.
    auto next = c.Get("/api/facets", bearer(rep_.access));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(json::parse(next->body).contains("added"), true);
  }
  EXPECT_TRUE(answering());
}

TEST_F(Hostile, HeadsAreReadAsTheStandardsSay) {
  const std::string auth = "Authorization: Bearer " + rep_.access + "\r\n";
  const std::string facets = "GET /api/facets HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
  // A head of the given size in all, made of header lines of at most 4 KiB.
  auto head_of_size = [&](std::size_t size) {
    std::string head = "GET /api/facets HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth;
    // The 4 stands for two line ends still to come, the one closing the last padding line and the
    // one closing the head. With 1,000 bytes to go, the last value is cut so that the head ends
    // exactly on size. The rest must always have room for a header name, since the subtraction is
    // unsigned.
    for (int i = 0; head.size() + 4 < size; ++i) {
      const std::string name = "X-Pad-" + std::to_string(i) + ": ";
      const std::size_t room = size - head.size() - 4 - name.size();
      head += name + std::string(std::min<std::size_t>(room, 4000), 'p') + "\r\n";
    }
    return head + "\r\n";
  };
  // The two sizes bracket the limit: 60000 bytes must pass, and 65622, which is 86 over 64 KiB,
  // must not. The check below makes sure the larger head really has the size asked for.
  const std::string big = head_of_size(65622), fits = head_of_size(60000);
  ASSERT_EQ(big.size(), 65622u);
  const std::string login = json{
      {"email", "jonah.mercer@example.com"},
      {"password", kPassword},
      {"deviceName", "Raw"},
      {"platform", "linux"}}.dump();
  // The body goes in as given, so each case spells out its own framing. Sizes are hexadecimal:
  // 100001 is 1,048,577, one byte past 1 MiB, and chunks of 1 and 100000 add up to the same. A 1
  // with 16 zeros is 2^64, and an 8 with 15 zeros is 2^63.
  auto chunked_login = [&](const std::string& body) {
    return "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\n\r\n" +
           body;
  };
  char size[16];
  std::snprintf(size, sizeof size, "%zx", login.size());
  // Left without the line end that must follow the data, so that each case can add a right or a
  // wrong one.
  const std::string chunk = std::string(size) + "\r\n" + login;
  // The token is put on every request built here, so a 400 is not a missing sign-in in disguise.
  // Host is left to the case, because some cases omit it, repeat it or misspell it.
  auto get_with = [&](const std::string& line, const std::string& headers) {
    return line + "\r\n" + headers + auth + "\r\n";
  };
  const std::string get = "GET /api/facets HTTP/1.1";
  const std::string host = "Host: 127.0.0.1\r\n";

  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // sent one after another, 50 ms apart
    // Fewer statuses than requests sent means that the connection ended before the rest were
    // served.
    std::vector<int> statuses;        // of the answers, in order
    bool closes;                      // the connection ends after them
  };
  // Some literals are split after a hex escape because the escape would otherwise swallow the next
  // letter: \x01 followed directly by b would become the single byte 1b. The value with a NUL is
  // built with its length, 10, since a plain C string would end at that byte.
  const std::vector<Case> cases = {
      // Bytes in a header that one reader could take for the end of a line and another not.
      {"a bare CR in a value", {get_with(get, host + "X-A: a\rb\r\n")}, {400}, true},
      {"a NUL in a value", {get_with(get, host + std::string("X-A: a\0b\r\n", 10))}, {400}, true},
      {"a control byte in a value",
       {get_with(get, host + "X-A: a\x01"
                             "b\r\n")},
       {400},
       true},
      {"DEL in a value",
       {get_with(get, host + "X-A: a\x7f"
                             "b\r\n")},
       {400},
       true},
      {"a tab in a value is text", {get_with(get, host + "X-A: a\tb\r\n")}, {200}, false},
      {"a byte past ASCII in a value is text",
       {get_with(get, host + "X-A: caf\xc3\xa9\r\n")},
       {200},
       false},
      {"a name with a parenthesis", {get_with(get, host + "X(A): 1\r\n")}, {400}, true},
      {"a name with a slash", {get_with(get, host + "X/A: 1\r\n")}, {400}, true},
      {"a name with a control byte",
       {get_with(get, host + "X\x01"
                             "A: 1\r\n")},
       {400},
       true},
      {"a control byte in the target",
       {get_with("GET /api/fac\x01"
                 "ets HTTP/1.1",
                 host)},
       {400},
       true},
      {"DEL in the target", {get_with("GET /api/facets\x7f HTTP/1.1", host)}, {400}, true},
      {"a tab in the target", {get_with("GET /api/facets\t HTTP/1.1", host)}, {400}, true},
      {"a byte past ASCII in the target",
       {get_with("GET /api/facets?q=caf\xc3\xa9 HTTP/1.1", host)},
       {400},
       true},
      // Which version is spoken: a later HTTP/1 as HTTP/1.1, no other.
      {"HTTP/1.2", {get_with("GET /api/facets HTTP/1.2", host) + facets}, {200, 200}, false},
      {"HTTP/2.0 in a request line", {get_with("GET /api/facets HTTP/2.0", host)}, {400}, true},
      {"HTTP/0.9 in a request line", {get_with("GET /api/facets HTTP/0.9", host)}, {400}, true},
      // The absolute form names the site in its target.
      {"an absolute-form target",
       {get_with("GET http://127.0.0.1/api/facets HTTP/1.1", host) + facets},
       {200, 200},
       false},
      {"an absolute-form target naming no site",
       {get_with("GET http:///api/facets HTTP/1.1", host)},
       {400},
       true},
      // Which site is asked for.
      {"HTTP/1.1 without Host", {get_with(get, "")}, {400}, true},
      {"two Host lines", {get_with(get, host + host)}, {400}, true},
      {"a Host naming two sites", {get_with(get, "Host: a, b\r\n")}, {400}, true},
      {"HTTP/1.0 without Host", {get_with("GET /api/facets HTTP/1.0", "")}, {200}, true},
      {"a Host with a port", {get_with(get, "Host: 127.0.0.1:8080\r\n")}, {200}, false},
      {"a Host naming an IPv6 address", {get_with(get, "Host: [::1]:8080\r\n")}, {200}, false},
      {"a Host with a space", {get_with(get, "Host: a b\r\n")}, {400}, true},
      {"a Host with a user's name", {get_with(get, "Host: u@a\r\n")}, {400}, true},
      // Refused before sign-in is looked at: no 401.
      {"a Host with a user's name and no token",
       {"GET /api/facets HTTP/1.1\r\nHost: u@a\r\n\r\n"},
       {400},
       true},
      {"a Host with a port that is not a number", {get_with(get, "Host: a:8o\r\n")}, {400}, true},
      {"a Host with an IPv6 address unbracketed", {get_with(get, "Host: ::1\r\n")}, {400}, true},
      {"a Host with a bracketed name", {get_with(get, "Host: [a.b]\r\n")}, {400}, true},
      {"a Host of a port alone", {get_with(get, "Host: :8080\r\n")}, {400}, true},
      // The forms a target may take.
      {"the asterisk form on OPTIONS",
       {get_with("OPTIONS * HTTP/1.1", host) + facets},
       {404, 200},
       false},
      {"the asterisk form on GET", {get_with("GET * HTTP/1.1", host)}, {400}, true},
      {"an absolute target of another scheme",
       {get_with("GET ftp://127.0.0.1/api/facets HTTP/1.1", host)},
       {400},
       true},
      {"a target that is no path", {get_with("GET api/facets HTTP/1.1", host)}, {400}, true},
      {"a target with a fragment", {get_with("GET /api/facets#top HTTP/1.1", host)}, {400}, true},
      // Chunks framed strictly.
      {"a chunked body read whole",
       {chunked_login(chunk + "\r\n0\r\nX-T: 1\r\n\r\n")},
       {200},
       true},
      {"a bare LF after a chunk size",
       {chunked_login(std::string(size) + "\n" + login + "\r\n0\r\n\r\n")},
       {400},
       true},
      {"a chunk not ended by CRLF", {chunked_login(chunk + "XY0\r\n\r\n")}, {400}, true},
      {"a chunk ended by LF alone", {chunked_login(chunk + "\n0\r\n\r\n")}, {400}, true},
      {"a trailer line without a colon",
       {chunked_login(chunk + "\r\n0\r\nno colon\r\n\r\n")},
       {400},
       true},
      {"a last chunk ended by LF alone", {chunked_login(chunk + "\r\n0\r\n\n")}, {400}, true},
      // Refused as soon as the size's digits say so, not when its line or data would end.
      {"a chunk size past 64 bits", {chunked_login("1" + std::string(16, '0'))}, {400}, true},
      {"a chunk size past any signed count",
       {chunked_login("8" + std::string(15, '0'))},
       {400},
       true},
      // A JSON body is refused once its chunks announce more than it may hold, as a length
      // would be, without waiting for the data.
      {"a first chunk past the JSON limit", {chunked_login("100001\r\n{")}, {413}, true},
      {"chunks that add up past the JSON limit",
       {chunked_login("1\r\n{\r\n100000\r\n\"")},
       {413},
       true},
      // One empty line before a request line is ignored; a second one is not.
      {"an empty line after a body",
       {raw_request("POST", "/api/auth/login", {}, login) + "\r\n" + facets},
       {200, 200},
       false},
      {"an empty line arriving alone",
       {raw_request("POST", "/api/auth/login", {}, login), "\r\n", facets},
       {200, 200},
       false},
      {"two empty lines", {facets + "\r\n\r\n" + facets}, {200, 400}, true},
      // The connection's options are a list of words.
      {"Connection: notclose",
       {get_with(get, host + "Connection: notclose\r\n") + facets},
       {200, 200},
       false},
      {"close among other options",
       {get_with(get, host + "Connection: keep-alive, Close\r\n") + facets},
       {200},
       true},
      // The head limit, whichever way the bytes arrive.
      {"a head past the limit in one write", {big}, {431}, true},
      {"a head past the limit with its end late",
       {big.substr(0, big.size() - 2), "\r\n"},
       {431},
       true},
      {"a head within the limit in one write", {fits}, {200}, false},
      {"a head within the limit with its end late",
       {fits.substr(0, fits.size() - 2), "\r\n"},
       {200},
       false},
  };
  for (const auto& k : cases) {
    RawConnection conn(server_->port());
    for (std::size_t i = 0; i < k.pieces.size(); ++i) {
      // The pause makes it likely that the server reads the pieces separately, which is the point
      // of the cases where a head or an empty line is completed late.
      if (i > 0) std::this_thread::sleep_for(50ms);
      conn.send(k.pieces[i]);
    }
    std::vector<int> statuses;
    std::string connection;
    // Stops at the expected number, or earlier if ten seconds bring nothing, in which case the
    // shorter list fails the comparison. The Connection header kept is that of the last answer
    // read.
    while (statuses.size() < k.statuses.size()) {
      auto a = conn.answer(10s);
      if (!a) break;
      statuses.push_back(a->status);
      connection = a->header("connection");
    }
    EXPECT_EQ(statuses, k.statuses) << k.what;
    // Compared both ways: a connection that should go on must not announce its end, and one that
    // should end must say so before it is seen to close.
    EXPECT_EQ(connection == "close", k.closes) << k.what;
    if (k.closes) {
      EXPECT_TRUE(conn.closed_within(5s)) << k.what;
    }
  }
  EXPECT_TRUE(answering());
}

// If a worker waited on each unfinished body, 16 of these 200 connections would already stop the
// server. The test therefore keeps all of them unfinished and measures whether ordinary requests
// still get through.
TEST_F(Hostile, SlowBodiesHoldNoWorker) {
  // Heads of requests whose bodies arrive a byte now and then: read by their route or not,
  // public and signed in, framed by a length or in chunks. The test server has 16 workers.
  const std::string rep = "Authorization: Bearer " + rep_.access + "\r\n";
  const std::string admin = "Authorization: Bearer " + admin_.access + "\r\n";
  struct Slow {
    std::string request_line;
    std::string headers;
    bool chunked;
  };
  const std::vector<Slow> kinds = {
      {"POST /api/auth/login HTTP/1.1", "", false},
      {"POST /api/auth/login HTTP/1.1", "", true},
      {"POST /api/events HTTP/1.1", rep, false},
      {"PATCH /api/items/" + film_.item_id + " HTTP/1.1", admin, true},
      {"GET /api/facets HTTP/1.1", rep, false},  // a body nobody reads
      {"POST /api/nothing-here HTTP/1.1", "", false},
      {"POST /api/auth/login HTTP/1.1", "Expect: 100-continue\r\n", false},
  };
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 200; ++i) {
    const Slow& k = kinds[i % kinds.size()];
    // From four addresses: each may hold only so many connections not yet answered.
    const std::string from = "127.0.0." + std::to_string(2 + i % 4);
    // Fifty connections come from each of the four addresses. Seven kinds against four addresses
    // have no common factor, so every kind is sent from every address.
    slow.push_back(std::make_unique<RawConnection>(server_->port(), from.c_str()));
    // One byte of body follows each head, though 100 are announced; the chunk size 64 is
    // hexadecimal for the same 100. So 99 bytes stay outstanding on every connection.
    slow.back()->send(
        k.request_line + "\r\nHost: 127.0.0.1\r\n" + "Content-Type: application/json\r\n" +
        k.headers +
        (k.chunked ? "Transfer-Encoding: chunked\r\n\r\n64\r\n{" : "Content-Length: 100\r\n\r\n{"));
  }
  // Declared, like the connections, before the trickle whose callback refers to both, so they
  // outlive it. With one byte every 5 ms over 200 connections, each gets about one a second and
  // would need some 99 seconds to finish.
  std::size_t next = 0;
  Trickle trickle(5ms, [&] { slow[next++ % slow.size()]->send(" "); });

  // Signed-in requests, with and without a body, are answered meanwhile (the bound only tells
  // a frozen server from a busy one).
  auto c = server_->client();
  c.set_read_timeout(30, 0);
  for (int round = 0; round < 3; ++round) {
    auto manifest = c.Get("/api/sync/manifest", bearer(rep_.access));
    ASSERT_TRUE(manifest) << "no answer while slow bodies arrive";
    EXPECT_EQ(manifest->status, 200);
    auto events =
        c.Post("/api/events", bearer(rep_.access), R"({"events":[]})", "application/json");
    ASSERT_TRUE(events) << "no answer to a body while slow bodies arrive";
    // The answer to an empty batch is not what this test is about; it matters that a route which
    // reads a body gets to answer, and not with a server error.
    EXPECT_NE(events->status, 500);
  }
  trickle.stop();

  // A slow body that does arrive whole is served.
  const std::string login = json{
      {"email", "jonah.mercer@example.com"},
      {"password", kPassword},
      {"deviceName", "Raw"},
      {"platform", "linux"}}.dump();
  RawConnection late(server_->port());
  const std::string request = raw_request("POST", "/api/auth/login", {}, login);
  // Holds back the second half of the JSON, so the server first sees a full head and an incomplete
  // body.
  const std::size_t split = request.size() - login.size() / 2;
  late.send(request.substr(0, split));
  std::this_thread::sleep_for(300ms);
  late.send(request.substr(split));
  auto signed_in = late.answer();
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 200) << signed_in->body;
}

TEST_F(Hostile, HalfOpenConnectionsHoldNoWorker) {
  // The test server has 16 workers; these hold none of them.
  const auto flood = std::chrono::steady_clock::now();
  // Two groups for two rules: the first sends part of a request line and so has started a head,
  // the second connects and sends nothing.
  std::vector<std::unique_ptr<RawConnection>> half_open, silent;
  for (int i = 0; i < 100; ++i) {
    half_open.push_back(std::make_unique<RawConnection>(server_->port()));
    half_open.back()->send("GET /api/sync/man");
  }
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<RawConnection>(server_->port()));

  // A normal request is answered while they wait (the client gives up after 30 s, half the
  // idle limit, however loaded the machine; before, this waited a minute).
  auto c = server_->client();
  c.set_read_timeout(30, 0);
  auto res = c.Get("/api/sync/manifest", bearer(rep_.access));
  ASSERT_TRUE(res) << "no answer while half-open connections wait";
  EXPECT_EQ(res->status, 200);

  // A slow head that completes in time is served.
  RawConnection slow(server_->port());
  slow.send("GET /api/facets HTTP/1.1\r\n");
  // One second is well inside the 5 s limit for a head, so being slow alone must not cost this
  // client its answer.
  std::this_thread::sleep_for(1s);
  slow.send("Host: 127.0.0.1\r\nAuthorization: Bearer " + rep_.access + "\r\n\r\n");
  auto slow_answer = slow.answer();
  ASSERT_TRUE(slow_answer);
  EXPECT_EQ(slow_answer->status, 200);

  // Heads that never complete are cut off at the head limit (5 s), well before the idle
  // limit, without an answer...
  for (auto& conn : half_open) {
    // All the connections share one deadline, 30 s after the start, so a hundred waits cannot add
    // up. Once it has passed, each is still given 10 ms, which keeps the wait from going negative
    // and lets those already closed pass.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        flood + 30s - std::chrono::steady_clock::now());
    EXPECT_TRUE(conn->closed_within(std::max<std::chrono::milliseconds>(left, 10ms)));
  }
  // Shows that the heads were given their time and not cut off at once. The second below the 5 s
  // limit is leeway.
  EXPECT_GE(std::chrono::steady_clock::now() - flood, 4s);
  // ... while a connection that has sent nothing is idle, not slow, and stays open.
  for (auto& conn : silent) EXPECT_FALSE(conn->closed_within(10ms));
  EXPECT_TRUE(answering());
}

TEST_F(Hostile, BodiesInFlightAreBoundedAsAWhole) {
  // Each one the largest body a route reads whole, all but its last byte: more of them than
  // the server holds at once (64 MiB).
  constexpr std::size_t kBody = 1 << 20;
  // Eight more than the 64 bodies of 1 MiB that fit into 64 MiB, so at least eight have to be
  // turned away.
  constexpr int kClients = 72;
  const std::string head =
      "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kBody) + "\r\n\r\n";
  // One byte for the bracket and kBody - 2 blanks make kBody - 1, so every body lacks its last
  // byte. None can be finished and released, and the server has to keep what it accepted.
  const std::string almost = "[" + std::string(kBody - 2, ' ');
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server_->port()));
    clients.back()->send(head + almost);
  }
  // Those beyond the bound are refused for a moment, not held.
  std::vector<RawConnection*> refused;
  // Counts afresh in each round which clients have an answer waiting, without blocking on any, and
  // stops once there are eight or 30 s have passed. The pointers belong to the clients vector and
  // are not to be used after it is cleared.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       refused.size() < kClients - 64 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    refused.clear();
    for (auto& c : clients) {
      if (c->answer_begun_within(0ms)) refused.push_back(c.get());
    }
  }
  // A lower bound, because turning away more than eight is allowed while holding more than 64 is
  // not.
  ASSERT_GE(refused.size(), kClients - 64u) << "bodies held without bound";
  for (RawConnection* c : refused) {
    const auto a = c->answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503) << a->body;
    EXPECT_FALSE(a->header("retry-after").empty());
  }
  // Once the held bodies end, the server reads bodies again.
  clients.clear();
  bool signed_in = false;
  // Tried repeatedly, because the server learns of the closed connections in its own time and may
  // go on refusing bodies for a moment.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !signed_in && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    // The plain read comes first and skips the sign-in if it fails; the sign-in is the real test,
    // since its body needs room among the bodies held.
    signed_in = answering() && send("POST", "/api/auth/login", "",
                                    json{{"email", "jonah.mercer@example.com"},
                                         {"password", kPassword},
                                         {"deviceName", "Raw"},
                                         {"platform", "linux"}}
                                        .dump())
                                       .status == 200;
  }
  EXPECT_TRUE(signed_in);
}

TEST_F(Hostile, TheRequestLogCannotBeForged) {
  // A path whose decoded spaces and line end would read as another request's fields and line.
  const std::string forged =
      "/downloads/presenter%20200%2099999B%201ms%20203.0.113.66%0A"
      "2026-01-01T00:00:00.000Z%20x%20GET%20/%22q%22%5Cz%C3%A9%7F%09";
  RawConnection conn(server_->port());
  ASSERT_TRUE(conn.send("GET " + forged + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto a = conn.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404);
  // Every decoded byte that could be mistaken for a separator is expected as \x and two hex
  // digits: a space as \x20, the line feed as \x0A, the two bytes of the accented letter as
  // \xC3\xA9. The backslash becomes \x5C itself, so a path that spells out an escape cannot pass
  // for the byte it names. Only the real separators remain as spaces.
  const std::string written =
      " GET /downloads/presenter\\x20200\\x2099999B\\x201ms\\x20203.0.113.66\\x0A"
      "2026-01-01T00:00:00.000Z\\x20x\\x20GET\\x20/\\x22q\\x22\\x5Cz\\xC3\\xA9\\x7F\\x09 404 ";
  std::string log;
  // Polled, because the entry may be written after the client already has its answer.
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    log = server_->log();
    if (log.find(written) != std::string::npos) break;
  }
  EXPECT_NE(log.find(written), std::string::npos) << log;
  // The address inside the path directly followed by a real line end would mean that the path had
  // closed its own log line and begun another.
  EXPECT_EQ(log.find("203.0.113.66\n"), std::string::npos) << log;
}

TEST_F(Hostile, AHeadRefusedBeforeItsRequestLineIsLoggedWithADashForEachField) {
  // More than a head may be, without a line end: refused before any request line is read.
  RawConnection conn(server_->port(), "127.0.0.6");
  // 71,680 bytes with no line end, so the request line itself is too long and the answer is 414.
  // The large heads in the earlier test have a complete request line and get 431 instead.
  conn.send(std::string(70 * 1024, 'a'));
  const auto a = conn.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 414);
  std::string line;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       line.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    const std::string log = server_->log();
    const auto end = log.find(" 127.0.0.6\n");
    // The client address is unique to this connection and closes the entry, so the search finds
    // its end, and the line break before it marks the start. On the first line of the log no break
    // is found, and npos + 1 wraps to 0, which is the right start.
    if (end != std::string::npos)
      line = log.substr(log.rfind('\n', end) + 1, end - log.rfind('\n', end));
  }
  ASSERT_FALSE(line.empty());
  // The dashes stand where other entries show the method and the path, so the fields keep their
  // places.
  EXPECT_NE(line.find(" - - 414 "), std::string::npos) << line;
}

TEST_F(Hostile, RefusalsOnKnownRoutesCarryASentence) {
  const std::string path =
      path_of(call(*server_, "GET", "/api/artifacts/" + film_.artifact_ids["proxy"] + "/download",
                   rep_.access)
                  .body["url"]);
  // A Range the media route does not honour gets the whole object, as if it were absent.
  struct Range {
    std::string header;
    int status;
    std::size_t length;
  };
  // The ranges without meaning are malformed, reversed, in another unit, multiple or far beyond
  // any integer; the 6000-digit start counts as unreadable and not as past the end. Only 100-199
  // is honoured, and since both ends are included it yields 199 - 100 + 1 = 100 bytes.
  for (const auto& k : std::vector<Range>{
           {"bytes=abc", 200, bytes_.size()},
           {"bytes=5-3", 200, bytes_.size()},
           {"items=0-1", 200, bytes_.size()},
           {"bytes=0-1,5-6", 200, bytes_.size()},
           {"bytes=" + std::string(6000, '1') + "-", 200, bytes_.size()},
           {"bytes=" +
                [] {
                  // Makes 1,501 one-byte ranges in a single header, which must be ignored as a
                  // whole and not served piece by piece.
                  std::string s = "0-0";
                  for (int i = 0; i < 1500; ++i) s += ",0-0";
                  return s;
                }(),
            200, bytes_.size()},
           {"bytes=100-199", 206, 100},
       }) {
    RawConnection conn(server_->port());
    conn.send(raw_request("GET", path, {{"Range", k.header}}));
    auto a = conn.answer();
    ASSERT_TRUE(a) << k.header.substr(0, 40);
    EXPECT_EQ(a->status, k.status) << k.header.substr(0, 40);
    EXPECT_EQ(a->body.size(), k.length) << k.header.substr(0, 40);
  }
  {
    RawConnection conn(server_->port());
    // Offsets run from 0 to 49999, so this is the first start past the end. The range is well
    // formed, and so it is refused where the unreadable ones above are ignored.
    conn.send(raw_request("GET", path, {{"Range", "bytes=50000-"}}));
    auto a = conn.answer();
    EXPECT_EQ(a->status, 416);
    EXPECT_EQ(a->json()["error"], "That range starts past the end of the file.");
  }

  const std::string admin = admin_.access;
  struct Case {
    const char* what;
    std::string path;
    int status;
    std::string error;  // empty: the answer has no body at all
  };
  // An encoded slash must stay part of the id: the first such case gets the item route's own
  // sentence, not the empty answer of an address without a route. A question mark as the expected
  // error means any sentence that is not empty.
  for (const auto& k : std::vector<Case>{
           {"a 10,000-character id", "/api/items/" + std::string(10000, 'a'), 414,
            "The address is too long."},
           {"an id holding an encoded slash", "/api/items/abc%2Fdef", 404,
            "That item is not in the catalogue any more."},
           {"an artifact id holding an encoded slash", "/api/artifacts/a%2Fb/download", 404, "?"},
           {"an address that does not exist", "/api/nothing%2Fhere", 404, ""},
       }) {
    RawConnection conn(server_->port());
    conn.send(raw_request("GET", k.path, {{"Authorization", "Bearer " + admin}}));
    auto a = conn.answer();
    ASSERT_TRUE(a) << k.what;
    EXPECT_EQ(a->status, k.status) << k.what;
    if (k.error.empty()) {
      EXPECT_EQ(a->body, "") << k.what;
    } else if (k.error == "?") {
      EXPECT_NE(a->json().value("error", ""), "") << k.what << ": " << a->body;
    } else {
      EXPECT_EQ(a->json().value("error", ""), k.error) << k.what << ": " << a->body;
    }
  }

  // The upload limit in the units it is set in.
  auto big = call(*server_, "POST", "/api/artifacts/upload", admin,
                  json{{"itemId", film_.item_id},
                       {"versionId", film_.version_id},
                       {"role", "source"},
                       {"filename", "a.mp4"},
                       {"mime", "video/mp4"},
                       {"sizeBytes", (20LL << 30) + 1},
                       {"checksumSha256", std::string(64, 'a')}});
  // The size sent is 21,474,836,481, one byte over 20 GiB. It is refused on the declared number
  // alone, as no content is sent here.
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.error(), "That file is larger than this console accepts (20 GiB).");
}

TEST_F(Hostile, FacetListsAreKeptOnceAndBounded) {
  const std::string item = "/api/items/" + film_.item_id;
  // Replaces the sectors with the caller's list and sends the same repeated years and audience
  // each time, so one request covers lists of numbers and of words.
  auto patch = [&](const json& sectors) {
    return call(*server_, "PATCH", item, admin_.access,
                json{{"tags",
                      {{"facets", {{"sectors", sectors}, {"years", {2024, 2024, 2023}}}},
                       {"signals", {{"audienceFit", {"technical", "technical"}}}}}}});
  };
  ASSERT_EQ(patch({"retail", "hospitality", "retail", "retail"}).status, 200);
  const json tags = call(*server_, "GET", item, admin_.access).body["tags"];
  // The first occurrence keeps its place: retail, hospitality, retail, retail comes back as
  // retail, hospitality, in that order and not sorted.
  EXPECT_EQ(tags["facets"]["sectors"], json({"retail", "hospitality"}));
  EXPECT_EQ(tags["facets"]["years"], json({2024, 2023}));
  EXPECT_EQ(tags["signals"]["audienceFit"], json({"technical"}));

  // All 33 values differ, so dropping repeats cannot bring the list under the limit. The refusal
  // names the list without an index, as no single value is wrong, and removing one value leaves
  // 32, which must pass.
  json many = json::array();
  for (int i = 0; i < 33; ++i) many.push_back("sector-" + std::to_string(i));
  auto refused = patch(many);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["details"][0]["path"], "tags.facets.sectors");
  many.erase(many.size() - 1);
  EXPECT_EQ(patch(many).status, 200);
}

// Start-up --------------------------------------------------------------------------

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Masks off the file type and keeps the permission bits along with set-user-id, set-group-id and
// sticky, so an unexpected special bit also fails the comparison. A file that cannot be read gives
// -1, which equals no mode.
int mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(StartUp, ANewCatalogueIsAnnouncedAndKeptPrivate) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto db = data / "catalogue.db";
  {
    // Lives in its own scope, so this server is gone before the second one starts on the same
    // folder.
    ServerProcess server(data, {{"DERIVATIONS", "0"}});
    EXPECT_EQ(first_line(server.out()), "created a new catalogue at " + db.string());
    EXPECT_EQ(mode_of(data), 0700);
    // The -wal and -shm files are SQLite's companions to an open database and usually vanish when
    // it is closed, so their modes have to be read while the server runs.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(db.string() + suffix), 0600) << suffix;
    }
  }
  // The second start finds it and says nothing of the kind.
  ServerProcess again(data, {{"DERIVATIONS", "0"}});
  EXPECT_EQ(again.out().find("created a new catalogue"), std::string::npos) << again.out();
}

TEST(StartUp, AnEmptyCatalogueBesideStoredMediaIsRefused) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto db = data / "catalogue.db";
  {
    // The scope closes the fixture's hold on the catalogue before its files are removed below,
    // leaving only the stored media in place.
    Fixture fx(data);
    fx.item("Harbour film", "video", "published", {{.role = "proxy", .bytes = "film"}});
  }
  // The companion files go along with the database, so nothing of the old catalogue remains beside
  // the empty file.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  std::ofstream(db).close();  // zero length, as a failed copy leaves it
  const auto refused = run_command({"serve", "--data", data.string(), "--listen", "127.0.0.1:0"},
                                   "", {{"MEDIA_SIGNING_KEY", kTestSigningKey}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "catalogue-server: refusing to start: the catalogue " + db.string() +
                             " is an empty file (0 bytes), but " + (data / "media").string() +
                             "/objects holds stored media; restore the catalogue from a backup, "
                             "or delete the empty file to start a new catalogue beside that "
                             "media\n");
  // The refusal must leave the file as it was. Had this start written anything to it, the next one
  // would no longer find it empty and could go ahead.
  EXPECT_EQ(std::filesystem::file_size(db), 0u);

  // Without stored media, the empty file becomes a new catalogue, and serve says so.
  std::filesystem::remove_all(data / "media");
  ServerProcess server(data, {{"DERIVATIONS", "0"}});
  EXPECT_EQ(first_line(server.out()), "created a new catalogue at " + db.string());
}

TEST(StartUp, ATakenPortIsRefusedNotShared) {
  TempDir dir;
  ServerProcess first(dir.path() / "first", {{"DERIVATIONS", "0"}});
  // The second server is given the port the first one got, but a data folder of its own, so the
  // port is the only thing they can clash over.
  const std::string listen = "127.0.0.1:" + std::to_string(first.port());
  const auto second =
      run_command({"serve", "--data", (dir.path() / "second").string(), "--listen", listen}, "",
                  {{"MEDIA_SIGNING_KEY", kTestSigningKey}, {"DERIVATIONS", "0"}});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("catalogue-server: could not listen on " + listen +
                            ": Address already in use"),
            std::string::npos)
      << second.err;
  // The first one still answers.
  auto client = first.client();
  auto res = client.Get("/downloads/latest-macos.json");
  ASSERT_TRUE(res);
  // Any status will do, whether or not the download exists; an answer alone proves that the first
  // server kept its port.
  EXPECT_NE(res->status, 0);
}

// Runs serve inside a mount namespace of its own with a small tmpfs at `mount`, made
// read-only when asked: a read-only folder and a full disk without touching the machine.
RunResult serve_on_tmpfs(const std::filesystem::path& mount, const std::string& size,
                         bool read_only, const std::filesystem::path& data) {
  // Output is collected outside the small file system, which is read-only or full and disappears
  // together with its namespace.
  TempDir logs;
  const auto out = logs.path() / "out", err = logs.path() / "err";
  // The steps are joined so that a failed mount stops the script and the server does not run on
  // the ordinary disk by mistake. exec puts the server in the shell's place, which makes the exit
  // status its own.
  const std::string script =
      "mount -t tmpfs -o size=" + size + " tmpfs '" + mount.string() + "' && " +
      (read_only ? "mount -o remount,ro '" + mount.string() + "' && " : "") +
      "MEDIA_SIGNING_KEY=" + kTestSigningKey + " exec '" + CATALOGUE_SERVER_BINARY +
      "' serve --data '" + data.string() + "' --listen 127.0.0.1:0";
  // The -r option maps the user to root inside a new user namespace, which permits mounting, and
  // -m keeps the mounts private to it. The script sits in double quotes with its paths in single
  // quotes, so the paths must contain neither kind, nor a dollar sign.
  const std::string command = "unshare -rm sh -c \"" + script + "\" >'" + out.string() + "' 2>'" +
                              err.string() + "' </dev/null";
  // Returns only when the server has ended, so the helper suits starts that are expected to fail;
  // one that succeeded would block here.
  const int status = std::system(command.c_str());
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The result of system() is a wait status, to be unpacked before it is compared. An end by
  // signal is reported as -1 and so cannot pass for an exit status of 1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

TEST(StartUp, FailuresNameThePathAndTheCause) {
  // Tries the same unshare options with a command that does nothing, so a machine that forbids
  // such namespaces skips the test and does not fail it.
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no user and mount namespaces here to make a read-only or full file system";
  }
  TempDir dir;
  const auto mount = dir.path() / "mnt";
  std::filesystem::create_directories(mount);
  const auto data = mount / "data";
  struct Case {
    const char* what;
    bool read_only;
    std::string expected;
  };
  // The same 64 KiB file system fails at two different steps: when read-only, the data folder
  // itself cannot be created; when writable, the folder fits but the catalogue does not. Each
  // message has to name the path of its own step.
  for (const auto& k : std::vector<Case>{
           {"read-only", true,
            "catalogue-server: could not create " + data.string() +
                ": the data folder is read-only\n"},
           {"full", false,
            "catalogue-server: could not open the catalogue " + (data / "catalogue.db").string() +
                ": the disk is full\n"},
       }) {
    const auto r = serve_on_tmpfs(mount, "64k", k.read_only, data);
    EXPECT_EQ(r.status, 1) << k.what << ": " << r.err;
    // Compared in full, line end included, so any further output on the error stream would fail as
    // well.
    EXPECT_EQ(r.err, k.expected) << k.what;
  }
}

}  // namespace
