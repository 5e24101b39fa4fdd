// The update check against a loopback server: which manifests offer a build,
// and the sentence every other answer carries. The reading of a manifest is
// the same on every platform; it is shown here on the macOS one, and which
// manifest and which kind of build each platform takes at the end.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "context/app_context.hpp"
#include "http_fixture.hpp"
#include "lib/commands.hpp"
#include "update/update.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Serves manifests set per path; a path it does not know answers 404.
class ManifestSite {
 public:
  // Replaces whatever the path answered before, so one site can serve case after case. It takes
  // the same lock as the handler below, which looks pages up while it answers requests.
  void set(const std::string& target, int status, const std::string& body) {
    std::lock_guard lock(mutex_);
    pages_[target] = {status, body};
  }
  std::string base() const { return server_.url(""); }
  // The address the tests expect at the head of each sentence. It is built from the server's own
  // address, since that is known only once the server runs.
  std::string manifest_url(const char* name = "latest-macos.json") const {
    return server_.url(std::string("/downloads/") + name);
  }
  std::vector<fixture::Request> requests() const { return server_.requests(); }

 private:
  struct Page {
    int status;
    std::string body;
  };
  std::mutex mutex_;
  std::map<std::string, Page> pages_;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the lock and
  // the pages exist before the handler can run and outlive the server that calls it.
  fixture::Server server_{[this](const fixture::Request& req, fixture::Connection& conn) {
    // Stands unless the lookup finds the path, which is how an unknown path comes to answer 404.
    Page page{404, "not here"};
    {
      std::lock_guard lock(mutex_);
      // The page is copied out so that the lock is released before the answer is sent; a slow
      // client then cannot hold up set().
      if (auto it = pages_.find(req.target); it != pages_.end()) page = it->second;
    }
    conn.respond(page.status, page.body);
  }};
};

const char* const PATH = "/downloads/latest-macos.json";
const char* const LINUX_PATH = "/downloads/latest-linux.json";

// Fixes the platform, so the cases read the macOS manifest even though the tests run on Linux.
// Only a test that needs to see the limit pass gives its own.
update::UpdateCheck check_on_macos(const std::string& base,
                                   long limit = update::CHECK_TIME_LIMIT_SECONDS) {
  return update::update_check(base, limit, update::Platform::Macos);
}

// Each manifest is served in turn from one path and compared as JSON with the build expected from
// it. The cases also settle the defaults: absent or null notes become null, absent bytes become 0,
// and a path with no leading slash gets one, so "x.dmg" ends as base + "/x.dmg". A key repeated
// inside the unknown "extra" object does not spoil the manifest.
TEST(UpdateCheck, AReadableManifestOffersItsBuildWhateverItsVersion) {
  ManifestSite site;
  struct Case {
    const char* name;
    std::string manifest;
    Json build;  // url relative to the site's base
  };
  const Case cases[] = {
      // The version is passed on as published: the interface decides what is newer.
      {"newer",
       R"({"version":"0.1.16","notes":"Faster covers.","sha256":"ab12","bytes":2048,"path":"/downloads/presenter-0.1.16.dmg"})",
       {{"version", "0.1.16"},
        {"notes", "Faster covers."},
        {"url", "/downloads/presenter-0.1.16.dmg"},
        {"sha256", "ab12"},
        {"bytes", 2048}}},
      {"equal",
       R"({"version":"0.1.15","sha256":"ab12","path":"downloads/presenter-0.1.15.dmg"})",
       {{"version", "0.1.15"},
        {"notes", nullptr},
        {"url", "/downloads/presenter-0.1.15.dmg"},
        {"sha256", "ab12"},
        {"bytes", 0}}},
      {"older, notes null, unknown keys ignored",
       R"({"version":"0.1.9","notes":null,"sha256":"AB12","bytes":7,"path":"x.dmg","extra":{"version":1,"version":2},"list":[1,"a"]})",
       {{"version", "0.1.9"},
        {"notes", nullptr},
        {"url", "/x.dmg"},
        {"sha256", "AB12"},
        {"bytes", 7}}},
      // A full address in `path` is still put after the base.
      {"full address as path",
       R"({"version":"0.2.0","sha256":"c","path":"https://elsewhere.example/p.dmg"})",
       {{"version", "0.2.0"},
        {"notes", nullptr},
        {"url", "/https://elsewhere.example/p.dmg"},
        {"sha256", "c"},
        {"bytes", 0}}},
      // Bytes that are not UTF-8 arrive as U+FFFD.
      {"invalid UTF-8",
       "{\"version\":\"0.1.16\",\"notes\":\"caf\xE9 \xF0\x9F\x8E\xAC\",\"sha256\":\"a\","
       "\"path\":\"/p.dmg\"}",
       {{"version", "0.1.16"},
        {"notes", "caf\xEF\xBF\xBD \xF0\x9F\x8E\xAC"},
        {"url", "/p.dmg"},
        {"sha256", "a"},
        {"bytes", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.set(PATH, 200, c.manifest);
    Json expected = c.build;
    // The case gives only the part after the base, because the server's address is not known when
    // the table is written.
    expected["url"] = site.base() + c.build["url"].get<std::string>();
    // Trailing slashes of the base change nothing.
    for (const std::string& base : {site.base(), site.base() + "/", site.base() + "//"}) {
      // With two slashes at the end of the base, a plain join would ask for
      // "///downloads/latest-macos.json"; the check on the targets below would catch that.
      auto check = check_on_macos(base);
      EXPECT_EQ(check.running, app_context::VERSION);
      // Fatal, because the build is dereferenced two lines on; the sentence is printed to say why
      // there was none.
      ASSERT_TRUE(check.build) << check.unavailable.value_or("");
      EXPECT_FALSE(check.unavailable);
      EXPECT_EQ(Json(update::to_json(*check.build)), expected);
    }
  }
  // Covers the requests of all five manifests with all three spellings of the base, since the site
  // lives through the whole test.
  for (const auto& request : site.requests()) EXPECT_EQ(request.target, PATH);
  // The check must send no credentials: the header is expected to read as empty on each request.
  for (const auto& request : site.requests()) EXPECT_EQ(request.header("authorization"), "");
}

// Whether the status, the JSON or a field is at fault, the result has the same shape: the running
// version, no build, and one sentence that opens with the manifest's address.
TEST(UpdateCheck, EveryOtherAnswerIsASentenceAndNoBuild) {
  ManifestSite site;
  const std::string url = site.manifest_url();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string unavailable;
  };
  // The positions follow the reading. A repeated key is reported at its closing quote: two spaces
  // and the nine characters of "version" in quotes give column 11. A missing field is reported at
  // the brace that closes the object. A wrong type is reported where the value was recognised: the
  // array at its opening bracket, column 36; null, in columns 12 to 15, at 15; -1, in columns 49
  // and 50, at 51. A change in how the manifest is parsed can move these numbers.
  const Case cases[] = {
      {"missing manifest", 404, "", url + ": the site answered 404 Not Found"},
      {"code without a phrase", 599, "", url + ": the site answered 599 <unknown status code>"},
      {"captive portal", 200, "<!doctype html><title>Sign in</title>",
       url + ": parse error at line 1, column 1: syntax error while parsing value - invalid "
             "literal; last read: '<'"},
      {"empty version", 200, R"({"version":"","sha256":"a","path":"/p.dmg"})",
       url + ": the manifest is missing a field"},
      {"empty path", 200, R"({"version":"1","sha256":"a","path":""})",
       url + ": the manifest is missing a field"},
      {"duplicate key", 200,
       "{\n  \"version\": \"0.1.16\",\n  \"version\": \"9.9.9\",\n  "
       "\"sha256\": \"a\", \"path\": \"/p.dmg\"}",
       url + ": duplicate field `version` at line 3 column 11"},
      {"missing path", 200, "{\"version\": \"0.1.16\",\n\"sha256\": \"a\"\n}",
       url + ": missing field `path` at line 3 column 1"},
      {"path of the wrong type", 200, R"({"version":"1","sha256":"a","path":["/p.dmg"]})",
       url + ": invalid type for `path`: expected text at line 1 column 36"},
      {"negative bytes", 200, R"({"version":"1","sha256":"a","path":"/p","bytes":-1})",
       url + ": invalid type for `bytes`: expected an unsigned whole number at line 1 column 51"},
      {"bytes as text", 200, R"({"version":"1","sha256":"a","path":"/p","bytes":"12"})",
       url + ": invalid type for `bytes`: expected an unsigned whole number at line 1 column 52"},
      {"version null", 200, R"({"version":null,"sha256":"a","path":"/p"})",
       url + ": invalid type for `version`: expected text at line 1 column 15"},
      {"not an object", 200, R"(["0.1.16"])",
       url + ": invalid type: expected an object at line 1 column 1"},
      {"trailing text", 200, R"({"version":"1","sha256":"a","path":"/p"} x)",
       url + ": parse error at line 1, column 42: syntax error while parsing value - invalid "
             "literal; last read: '\"/p\"} x'; expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.set(PATH, c.status, c.body);
    auto check = check_on_macos(site.base());
    EXPECT_EQ(check.running, app_context::VERSION);
    EXPECT_FALSE(check.build);
    // The fallback text matches no case, so an absent sentence shows up as a readable difference
    // and the loop goes on.
    EXPECT_EQ(check.unavailable.value_or("<none>"), c.unavailable);
  }
}

// Three ways to get no answer at all: too slow, nobody there, and a scheme that is not spoken.
// Only the start of the sentence is compared, as the rest is the client's own wording.
TEST(UpdateCheck, ASlowOrAbsentServerAnswersTheClientsSentence) {
  // Headers at once, then the body too slowly to finish within the limit.
  fixture::Server slow([](const fixture::Request&, fixture::Connection& conn) {
    // Promises 100 bytes, of which the next line sends 11, so the client has to keep waiting for
    // the rest.
    conn.head(200, {{"Content-Length", "100"}});
    conn.send("{\"version\":");
    conn.pause(5s);
  });
  std::string url = slow.url("/downloads/latest-macos.json");
  auto started = std::chrono::steady_clock::now();
  auto check = check_on_macos(slow.url(""), 1);
  // The bound lies between the limit of 1 second and the server's pause of 5, so a limit that
  // ended with the headers would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "the limit covers the body too";
  ASSERT_TRUE(check.unavailable);
  // rfind with position 0 can match only at the start, so this asks whether the sentence begins
  // with the address.
  EXPECT_EQ(check.unavailable->rfind(url + ": ", 0), 0u) << *check.unavailable;
  EXPECT_NE(check.unavailable->find("timed out"), std::string::npos) << *check.unavailable;

  // Nothing listens on this port any more.
  std::string closed_base;
  {
    // Lives only for this block: its address is kept, and by the time the check runs the server
    // has been destroyed.
    fixture::Server gone([](const fixture::Request&, fixture::Connection&) {});
    closed_base = gone.url("");
  }
  check = check_on_macos(closed_base);
  ASSERT_TRUE(check.unavailable);
  EXPECT_EQ(check.unavailable->rfind(closed_base + "/downloads/latest-macos.json: ", 0), 0u)
      << *check.unavailable;
  EXPECT_FALSE(check.build);

  // Only http and https are spoken.
  check = check_on_macos("file:///etc");
  ASSERT_TRUE(check.unavailable);
  EXPECT_EQ(check.unavailable->rfind("file:///etc/downloads/latest-macos.json: ", 0), 0u)
      << *check.unavailable;
}

TEST(UpdateCheck, InvalidUtf8IsReplacedSequenceBySequence) {
  // U+FFFD, the replacement character, written out as its three UTF-8 bytes.
  const std::string R = "\xEF\xBF\xBD";
  // One replacement stands for the longest run that could still have begun a valid character. F0
  // 9F 8E only lacks its last byte, so it gives one. After ED only 80 to 9F may follow, so ED A0
  // 80 breaks at once and gives three; F4 90 80 80 gives four for the same reason. The split
  // literals keep a following letter out of the hex escape: "\xFFb" would be read as one longer
  // number.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC0\xAF", R + R},          // an overlong form
      {"\xED\xA0\x80", R + R + R},  // a surrogate
      {"\xF0\x9F\x8E", R},          // cut short at the end
      {"\xE2\x82"
       "x",
       R + "x"},                            // cut short before a letter
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(update::valid_utf8(in), out) << in;
}

TEST(UpdateCheck, EachPlatformReadsItsOwnManifestAndIsOfferedOnlyItsOwnKindOfBuild) {
  EXPECT_EQ(update::manifest_url("https://c.example/", update::Platform::Linux),
            "https://c.example/downloads/latest-linux.json");
  EXPECT_EQ(update::manifest_url("https://c.example", update::Platform::Macos),
            "https://c.example/downloads/latest-macos.json");
  // The command test below relies on this: it names no platform and expects the Linux build.
  EXPECT_EQ(update::THIS_PLATFORM, update::Platform::Linux);

  struct Case {
    update::Platform platform;
    const char* path;
    bool offered;
  };
  // The ending is compared without regard to case and must close the path: "?x=1" after it, or
  // "deb" without a dot, is no package.
  const Case cases[] = {
      {update::Platform::Linux, "/downloads/presenter-0.1.16.deb", true},
      {update::Platform::Linux, "/downloads/presenter-0.1.16.DEB", true},
      {update::Platform::Linux, "/downloads/presenter-0.1.16.dmg", false},
      {update::Platform::Linux, "/downloads/presenter-0.1.16.zip", false},
      {update::Platform::Linux, "/downloads/presenter-0.1.16.deb?x=1", false},
      {update::Platform::Linux, "/downloads/deb", false},
      {update::Platform::Macos, "/downloads/presenter-0.1.16.dmg", true},
      {update::Platform::Macos, "/downloads/presenter-0.1.16.zip", true},
      {update::Platform::Macos, "/downloads/presenter-0.1.16.deb", false},
      {update::Platform::Macos, "/downloads/presenter-0.1.16.Deb", false},
  };
  ManifestSite site;
  for (const auto& c : cases) {
    const bool linux = c.platform == update::Platform::Linux;
    SCOPED_TRACE(std::string(linux ? "linux " : "macos ") + c.path);
    EXPECT_EQ(update::offered_on(c.platform, c.path), c.offered);
    // Each platform's manifest names the build; the other manifest is absent.
    site.set(linux ? PATH : LINUX_PATH, 404, "");
    // Both pages are set anew in each round because the site is shared; a manifest left from the
    // round before could otherwise answer for the wrong platform.
    site.set(linux ? LINUX_PATH : PATH, 200,
             std::string(R"({"version":"0.1.16","sha256":"ab","path":")") + c.path + "\"}");
    auto check = update::update_check(site.base(), 5, c.platform);
    EXPECT_EQ(bool(check.build), c.offered) << check.unavailable.value_or("");
    if (!c.offered) {
      std::string url = site.manifest_url(linux ? "latest-linux.json" : "latest-macos.json");
      // The macOS sentence names only .dmg, although a .zip is offered there too.
      EXPECT_EQ(check.unavailable.value_or(""),
                url + ": the published build is not a ." + (linux ? "deb" : "dmg") + " file");
    }
  }
}

TEST(UpdateCheck, TheCommandAnswersTheCheckAsJson) {
  ManifestSite site;
  // The two manifests differ in version, so the answer shows which was read: 0.1.16 can only come
  // from the Linux one.
  site.set(PATH, 200, R"({"version":"0.1.17","sha256":"ab","path":"/p.dmg"})");
  site.set(LINUX_PATH, 200, R"({"version":"0.1.16","sha256":"ab","path":"/p.deb"})");
  commands::TaskPool pool(1);
  commands::Services services;
  services.pool = &pool;
  // Carries the answer from the callback to the test, which must not assume that the callback has
  // run when dispatch_command returns.
  std::promise<commands::Answer> answered;
  commands::dispatch_command({"update_check",
                              {{"baseUrl", site.base() + "/"}},
                              [&](commands::Answer a) { answered.set_value(std::move(a)); }},
                             services);
  auto future = answered.get_future();
  // A bounded wait, so a command that never answers fails the test where get() alone would hang
  // it.
  ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
  auto answer = future.get();
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, (Json{{"running", app_context::VERSION},
                                {"build",
                                 {{"version", "0.1.16"},
                                  {"notes", nullptr},
                                  {"url", site.base() + "/p.deb"},
                                  {"sha256", "ab"},
                                  {"bytes", 0}}},
                                {"unavailable", nullptr}}));
}

}  // namespace
