// The manifest, download grants, media bytes, telemetry and limits, over HTTP.
#include <gtest/gtest.h>

#include "auth/signer.hpp"
#include "support/fixture.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"

using nlohmann::json;
using namespace testing_support;

namespace {

// Used by both accounts and also searched for in the server log, so it should stay a text that
// would not turn up there by chance.
constexpr const char* kPassword = "Quiet-Harbour-42";

// Builds a small catalogue, starts a server on it and signs in one rep and one admin, so each test
// begins with two live sessions. The three items cover what a rep may see: a published video with
// ready files, a draft, and a published item whose file is still pending. Tests ask for a grant
// with a session token and then fetch the media with the signed address alone.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = std::make_unique<Fixture>(data());
    fx_->user("rep", "jonah.mercer@example.com", "Jonah Mercer", kPassword);
    fx_->user("admin", "tomas.lindqvist@example.com", "Tomas Lindqvist", kPassword);
    // Source and proxy differ in size, type and duration, so a manifest that took its figures from
    // the wrong file would show it: 5000 bytes and 61000 ms against 100000 bytes and 60000 ms.
    video_ =
        fx_->item("Launch film", "video", "published",
                  {{.role = "source",
                    .bytes = std::string(5000, 's'),
                    .mime = "video/quicktime",
                    .duration_ms = 61000},
                   {.role = "proxy", .bytes = bytes_, .mime = "video/mp4", .duration_ms = 60000},
                   {.role = "thumbnail", .bytes = "cover", .mime = "image/jpeg"}});
    draft_ = fx_->item("Draft deck", "deck", "draft",
                       {{.role = "source", .bytes = "%PDF", .mime = "application/pdf"}});
    // Published like the video, but its only file is not ready, which separates the item's status
    // from the file's state.
    pending_ = fx_->item("Pending", "video", "published",
                         {{.role = "source", .bytes = "x", .state = "pending"}});
    // The items are stored before the server starts, and the sign-ins need it running.
    server_ = std::make_unique<ServerProcess>(data());
    rep_ = sign_in(*server_, "jonah.mercer@example.com", kPassword);
    admin_ = sign_in(*server_, "tomas.lindqvist@example.com", kPassword);
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  httplib::Result get(const std::string& path, const std::string& token,
                      httplib::Headers extra = {}) {
    auto c = server_->client();
    auto h = bearer(token);
    // Headers is a multimap, so insert adds to what is there; an Authorization passed in extra
    // would be sent next to the bearer one, not in its place.
    h.insert(extra.begin(), extra.end());
    return c.Get(path.c_str(), h);
  }
  // For grants that should succeed. The status check is part of the helper, so a caller may ignore
  // the result; tests of refusals call get directly.
  json grant(const std::string& artifact, const std::string& token) {
    auto res = get("/api/artifacts/" + artifact + "/download", token);
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }
  // The path and query of an absolute grant address.
  static std::string path_of(const std::string& url) { return url.substr(url.find("/media/")); }

  TempDir dir_;
  std::unique_ptr<Fixture> fx_;
  std::unique_ptr<ServerProcess> server_;
  // Byte i is the letter at i mod 26, so a slice from a wrong offset nearly always differs: offset
  // 10 starts with k and offset 12345 with v. The initialiser runs when the fixture is
  // constructed, before SetUp stores the bytes as the proxy file.
  std::string bytes_ = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
  }();
  // artifact_ids is looked up by role, such as "proxy" or "source".
  BuiltItem video_, draft_, pending_;
  Session rep_, admin_;
};

TEST_F(Catalogue, ManifestIsStableCachedAndCompressed) {
  auto first = get("/api/sync/manifest", rep_.access);
  // Nothing changes between the two requests, so hash and revision must match; a value derived
  // from the time of the request would break this.
  auto second = get("/api/sync/manifest", rep_.access);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(first->get_header_value("Access-Control-Allow-Origin"), "*");
  const json a = json::parse(first->body), b = json::parse(second->body);
  EXPECT_EQ(a["contentHash"], b["contentHash"]);
  EXPECT_EQ(a["revision"], b["revision"]);
  EXPECT_EQ(a["workspaceId"], fx_->catalogue().workspace_id());
  // Three items exist, but the draft is unpublished and the pending one has no ready file, so the
  // video alone is left.
  ASSERT_EQ(a["items"].size(), 1u);
  const json item = a["items"][0];
  EXPECT_EQ(item["itemId"], video_.item_id);
  EXPECT_EQ(item["presentationArtifactId"], video_.artifact_ids["proxy"]);
  // 100000 bytes of proxy plus the 5 bytes of "cover"; the 5000-byte source is not counted.
  EXPECT_EQ(item["payloadBytes"], 100000 + 5);
  EXPECT_EQ(item["runtimeMs"], 60000);
  // The proxy and its cover: the files a rep is handed, and no others.
  ASSERT_EQ(item["artifacts"].size(), 2u);
  EXPECT_EQ(item["artifacts"][0]["checksumSha256"], crypto::sha256_hex(bytes_));
  auto gz = get("/api/sync/manifest", rep_.access, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(gz->body, first->body);  // the client library inflates it
}

TEST_F(Catalogue, GrantsFollowTheManifestForRepsAndStateForAdmins) {
  const json g = grant(video_.artifact_ids["proxy"], rep_.access);
  EXPECT_EQ(g["artifactId"], video_.artifact_ids["proxy"]);
  EXPECT_EQ(g["sizeBytes"], 100000);
  EXPECT_EQ(g["mime"], "video/mp4");
  EXPECT_EQ(g["checksumSha256"], crypto::sha256_hex(bytes_));
  // rfind with position 0 can match only at the start, so this checks that the address begins with
  // the server's base and the artifact's path.
  EXPECT_EQ(g["url"].get<std::string>().rfind(
                server_->base() + "/media/" + video_.artifact_ids["proxy"] + "?", 0),
            0u);
  grant(video_.artifact_ids["thumbnail"], rep_.access);  // the cover is in the manifest too

  struct Case {
    std::string artifact;
    const Session* who;
    int status;
  };
  // A rep gets 404 for whatever is outside the manifest, so the answer does not reveal that a
  // draft exists. An admin is judged by the file's state: 200 when ready, 409 when it exists but
  // is pending, 404 when there is no such id.
  for (const auto& c : std::vector<Case>{{draft_.artifact_ids["source"], &rep_, 404},
                                         {draft_.artifact_ids["source"], &admin_, 200},
                                         {pending_.artifact_ids["source"], &rep_, 404},
                                         {pending_.artifact_ids["source"], &admin_, 409},
                                         {"abcdefghij0123456789", &admin_, 404}}) {
    auto res = get("/api/artifacts/" + c.artifact + "/download", c.who->access);
    EXPECT_EQ(res->status, c.status) << c.artifact << " " << c.who->user["role"];
    EXPECT_EQ(json::parse(res->body).contains("error"), c.status != 200);
  }
}

TEST_F(Catalogue, MediaAnswersRangesAndRefusesForgedOrExpiredAddresses) {
  const std::string path = path_of(grant(video_.artifact_ids["proxy"], rep_.access)["url"]);
  // No bearer token is sent with the media requests; the signed query in the address is all that
  // admits them.
  auto c = server_->client();
  auto whole = c.Get(path.c_str());
  ASSERT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, bytes_);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole->get_header_value("Access-Control-Allow-Origin"), "*");

  struct Case {
    const char* range;
    int status;
    const char* content_range;
    std::size_t offset, length;
  };
  // An open range runs to the last byte: from 12345 that is 100000 - 12345 = 87655 bytes. 99999 is
  // the last valid start and yields one byte, while 100000 is already past the end and gets 416
  // with the full size. Several ranges at once and a suffix range are answered with the whole file
  // and 200, which HTTP allows because a server may ignore a Range header.
  for (const auto& k :
       std::vector<Case>{{"bytes=0-", 206, "bytes 0-99999/100000", 0, 100000},
                         {"bytes=12345-", 206, "bytes 12345-99999/100000", 12345, 87655},
                         {"bytes=99999-", 206, "bytes 99999-99999/100000", 99999, 1},
                         {"bytes=10-19", 206, "bytes 10-19/100000", 10, 10},
                         {"bytes=100000-", 416, "bytes */100000", 0, 0},
                         {"bytes=5000000-", 416, "bytes */100000", 0, 0},
                         {"bytes=0-1,5-6", 200, "", 0, 100000},
                         {"bytes=-500", 200, "", 0, 100000}}) {
    auto res = c.Get(path.c_str(), {{"Range", k.range}});
    ASSERT_TRUE(res) << k.range;
    EXPECT_EQ(res->status, k.status) << k.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), k.content_range) << k.range;
    // A 416 does not carry file bytes, so length and body are compared only for the other answers.
    if (k.status != 416) {
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(k.length)) << k.range;
      EXPECT_EQ(res->body, bytes_.substr(k.offset, k.length)) << k.range;
    }
  }

  // Forged, stretched, expired and method-swapped addresses.
  signer::Signer s = signer::Signer::load(std::string(kTestSigningKey), "/nonexistent");
  const std::string id = video_.artifact_ids["proxy"];
  // Swaps the last three characters, using BBB if they already are AAA, so the address really
  // changes.
  const std::string forged =
      path.substr(0, path.size() - 3) + (path.substr(path.size() - 3) == "AAA" ? "BBB" : "AAA");
  // The proxy's valid query is put on the thumbnail's path, which works only if the signature does
  // not cover the artifact id.
  const std::string other =
      "/media/" + video_.artifact_ids["thumbnail"] + path.substr(path.find('?'));
  const std::string expired = "/media/" + id + "?" + s.query("GET", id, 1000);
  // The expiry is the one that a GET address below is accepted with, so the signed method is the
  // only thing wrong here. That accepted request also shows that this signer shares the server's
  // key, and that the refusals are not just due to a different one.
  const std::string put_only = "/media/" + id + "?" + s.query("PUT", id, 4000000000LL);
  for (const auto& bad : {forged, other, expired, put_only, "/media/" + id}) {
    auto res = c.Get(bad.c_str());
    EXPECT_EQ(res->status, 403) << bad;
    EXPECT_TRUE(json::parse(res->body).contains("error"));
  }
  // A fresh valid address for the same bytes works with any key the server holds.
  EXPECT_EQ(c.Get(("/media/" + id + "?" + s.query("GET", id, 4000000000LL)).c_str())->status, 200);
  // The log never holds a signature, a token or a query.
  const std::string log = server_->log();
  EXPECT_EQ(log.find("sig="), std::string::npos);
  EXPECT_EQ(log.find(rep_.access), std::string::npos);
  EXPECT_EQ(log.find(rep_.refresh), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  // The log must contain this line, otherwise the searches above would also pass on an empty log.
  // The path is followed directly by the status, with the query left out.
  EXPECT_NE(log.find("GET /media/" + id + " 206"), std::string::npos);
}

TEST_F(Catalogue, TelemetryIsIdempotentAndNeverRefusedForItsContent) {
  json event{{"itemId", video_.item_id},
             {"versionId", video_.version_id},
             {"runOfShowId", nullptr},
             {"startedAt", "2025-05-01T09:00:00.000Z"},
             {"endedAt", "2025-05-01T09:01:00.000Z"},
             {"dwellMs", 60000},
             {"repRating", nullptr}};
  // Points at an item that is not in the catalogue. It is still accepted, so a client is not left
  // resending an event the server would refuse each time.
  json unknown = event;
  unknown["itemId"] = "purged-long-ago";
  json backwards = event;
  backwards["startedAt"] = "2025-05-01T10:00:00.000Z";  // ends before it starts: stored as sent
  auto c = server_->client();
  auto send = [&](json events) {
    // The whole batch goes in one body under "events", with the rep's session.
    return c.Post("/api/events", bearer(rep_.access), json{{"events", events}}.dump(),
                  "application/json");
  };
  auto first = send({event, unknown, backwards});
  ASSERT_EQ(first->status, 202);
  EXPECT_EQ(json::parse(first->body)["accepted"], 3);
  EXPECT_EQ(send({event, unknown, backwards})->status, 202);  // the answer got lost; sent again
  // event and backwards share the item but start at different times, so they are two viewings; the
  // unknown one belongs to another id. The resend added none.
  EXPECT_EQ(fx_->telemetry().viewing_count(video_.item_id), 2);
  EXPECT_EQ(fx_->telemetry().item_stats(video_.item_id).shows, 2);
  // A resend with an opinion updates the rating without a second showing.
  event["repRating"] = 1;
  // json::array is spelled out because a braced list with one json value may be read as that value
  // itself and not as an array holding it.
  EXPECT_EQ(send(json::array({event}))->status, 202);
  event["repRating"] = -1;
  // A later opinion replaces the earlier one, which is why the totals below show no ups and one
  // down.
  EXPECT_EQ(send(json::array({event}))->status, 202);
  event["repRating"] = nullptr;
  EXPECT_EQ(send(json::array({event}))->status, 202);  // no opinion never erases one
  const auto stats = fx_->telemetry().item_stats(video_.item_id);
  EXPECT_EQ(stats.shows, 2);
  EXPECT_EQ(stats.ups, 0);
  EXPECT_EQ(stats.downs, 1);
  // Two viewings of 60000 ms each. The backwards one counts with the dwell it sent, so the total
  // is not worked out from the start and end times.
  EXPECT_EQ(stats.dwell_total_ms, 120000);
  // Only a body that breaks the rules is refused.
  EXPECT_EQ(send(json::array())->status, 400);
}

TEST_F(Catalogue, EveryRouteNeedsItsSession) {
  const json event{
      {"itemId", video_.item_id}, {"startedAt", "a"}, {"endedAt", "b"}, {"dwellMs", 1}};
  struct Route {
    const char* method;
    std::string path;
    json body;
    int with_rep;  // what a signed-in rep gets
  };
  // The password row sends a wrong current password on purpose: 400 shows that the request got
  // past the session check, and the password stays as it is for the sign-in at the end.
  const std::vector<Route> routes = {
      {"GET", "/api/sync/manifest", nullptr, 200},
      {"GET", "/api/artifacts/" + video_.artifact_ids["proxy"] + "/download", nullptr, 200},
      {"POST", "/api/events", {{"events", {event}}}, 202},
      {"POST",
       "/api/auth/password",
       {{"currentPassword", "wrong-one"}, {"newPassword", "Brand-New-Pass-9"}},
       400},
  };
  auto c = server_->client();
  for (const auto& r : routes) {
    // The three tokens stand for no header, a token the server cannot accept, and a live session.
    for (const std::string& token : std::vector<std::string>{"", "not-a-token", rep_.access}) {
      httplib::Headers h;
      if (!token.empty()) h = bearer(token);
      auto res = std::string(r.method) == "GET"
                     ? c.Get(r.path.c_str(), h)
                     : c.Post(r.path.c_str(), h, r.body.dump(), "application/json");
      ASSERT_TRUE(res) << r.path;
      EXPECT_EQ(res->status, token == rep_.access ? r.with_rep : 401)
          << r.method << " " << r.path << " " << token;
      // The header has to be on refusals too, or a browser would not let a page read the 401.
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    }
  }
  // Public routes ignore whatever authorization comes with them.
  auto login = c.Post("/api/auth/login", bearer("not-a-token"),
                      json{{"email", "jonah.mercer@example.com"},
                           {"password", kPassword},
                           {"deviceName", "Linux desktop"},
                           {"platform", "linux"}}
                          .dump(),
                      "application/json");
  // A client may still be carrying a stale token when it signs in again, so a bad one must not
  // block this route.
  EXPECT_EQ(login->status, 200);
}

TEST_F(Catalogue, BodiesAndPathsTheServerRefuses) {
  auto c = server_->client();
  // The body is just spaces and so not valid JSON either. Answering 413 and not 400 shows that the
  // size is checked before any parsing.
  auto big = c.Post("/api/auth/login", std::string(1100000, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_TRUE(json::parse(big->body).contains("error"));
  auto not_json = c.Post("/api/auth/login", "{nope", "application/json");
  EXPECT_EQ(not_json->status, 400);
  // The connection stays usable after a refused body.
  EXPECT_EQ(c.Get("/api/sync/manifest", bearer(rep_.access))->status, 200);
  // No token is sent, yet unknown paths get 404 and not 401. The body is empty, unlike the 404 for
  // a missing artifact, which carries a JSON error.
  for (const char* path : {"/api/unknown", "/api/items/a/b/c", "/media", "/", "/downloads"}) {
    auto res = c.Get(path);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_TRUE(res->body.empty()) << path;
  }
  auto wrong = c.Get("/api/auth/login");
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->get_header_value("Allow"), "POST, OPTIONS");
  // Browsers send a preflight without credentials, so it must be answered without a token or a
  // signed query, and even for an id that does not exist.
  auto preflight = c.Options("/media/abc");
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Headers"),
            "authorization, content-type, if-match, range");
}

TEST_F(Catalogue, MemoryStaysFlatWhileAMultiGigabyteFileIsServed) {
  // 3 << 30 is 3221225472, too large for a 32-bit int, hence the unsigned 64-bit literal.
  const std::uint64_t size = 3ULL << 30;
  // The file is added while the server is running, so the server must find artifacts stored after
  // it started.
  const std::string id = fx_->sparse_artifact(video_, "poster", size);
  // Asked for as the admin, whose grants depend on the file's state and not on its being in the
  // manifest.
  const std::string path = path_of(grant(id, admin_.access)["url"]);
  // Taken after the grant, so the cost of that request is not counted against the download.
  const long before = server_->rss_kib();
  auto c = server_->client();
  std::uint64_t received = 0;
  long highest = before;
  // The receiver counts the bytes and drops them, so the test does not hold three gigabytes
  // itself.
  auto res = c.Get(path.c_str(), [&](const char*, std::size_t n) {
    received += n;
    // Samples once each time the total passes a multiple of 256 MiB, because the remainder is then
    // smaller than the chunk just added. For example, 16384 bytes taking the total from 268427264
    // to 268443648 leave a remainder of 8192. Three GiB give twelve samples, so reading the
    // server's memory does not slow down every chunk.
    if (received % (256ULL << 20) < n) highest = std::max(highest, server_->rss_kib());
    // Returning false would cancel the download.
    return true;
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(received, size);
  // The whole file is three gigabytes; the server's memory may move by a few buffers only.
  EXPECT_LT(highest - before, 64 * 1024)
      << "before " << before << " KiB, highest " << highest << " KiB";
}

}  // namespace
