// The seeded ci catalogue, its accounts, and the scripted steps end-to-end checks use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/seeded.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"

using nlohmann::json;
using namespace testing_support;

namespace {

// Runs a server on its own copy of the seeded catalogue and checks what its clients are given.
// SetUp copies the catalogue, reads the accounts file and then starts the server, which needs the
// folder in place. The helpers build on each other: as() signs in with an account chosen by
// account(), and the session goes on to manifest() and fetch(). step() runs the seed command on
// the same folder while the server is up, so a later manifest() shows the change. The SeedDeck
// test at the end uses the command without a server.
class Seeded : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_seeded_catalogue(data());
    std::ifstream in(data() / "seed-accounts.json");
    accounts_ = json::parse(in)["accounts"];
    start();
  }
  // Conversions off: the seeded catalogue stays as seeded while the test reads it.
  void start() {
    server_ = std::make_unique<ServerProcess>(
        data(), std::map<std::string, std::string>{{"DERIVATIONS", "off"}});
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  // Returns the first account that matches all three values; the defaults ask for an active one
  // with no password change due. If none matches, the test is marked as failed and a null json
  // comes back.
  json account(const std::string& role, bool must_change = false, bool active = true) {
    for (const auto& a : accounts_) {
      if (a["role"] == role && a["mustChangePassword"] == must_change && a["active"] == active)
        return a;
    }
    ADD_FAILURE() << "no seeded " << role;
    return {};
  }
  Session as(const std::string& role) {
    const json a = account(role);
    return sign_in(*server_, a["email"], a["password"]);
  }
  json manifest(const Session& s) {
    auto c = server_->client();
    auto res = c.Get("/api/sync/manifest", bearer(s.access));
    EXPECT_EQ(res->status, 200);
    return json::parse(res->body);
  }
  // Downloading takes two requests: the first, with the bearer token, returns a URL, and the
  // second gets the bytes from that URL without the token.
  std::string fetch(const Session& s, const std::string& artifact) {
    auto c = server_->client();
    auto g = c.Get(("/api/artifacts/" + artifact + "/download").c_str(), bearer(s.access));
    EXPECT_EQ(g->status, 200) << g->body;
    const std::string url = json::parse(g->body)["url"];
    auto bytes = c.Get(url.substr(url.find("/media/")).c_str());
    EXPECT_EQ(bytes->status, 200);
    return bytes->body;
  }
  // The data folder goes after the given words, so step({"advance"}) runs "seed advance --data"
  // with this test's folder.
  RunResult step(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"seed"};
    args.insert(args.end(), words.begin(), words.end());
    args.insert(args.end(), {"--data", data().string()});
    return run_command(args);
  }

  // Members are destroyed in reverse order, so server_ is released before the folder it works in.
  // Keep dir_ declared above it.
  TempDir dir_;
  json accounts_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(Seeded, AccountsForEveryRoleWithPasswordsInAPrivateFile) {
  // The mask leaves only the nine read, write and execute bits, which must be exactly 0600.
  EXPECT_EQ(std::filesystem::status(data() / "seed-accounts.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const char* role : {"super_admin", "admin", "operator", "rep"}) {
    EXPECT_EQ(as(role).user["role"], role);
  }
  const json fresh = account("rep", true);
  EXPECT_EQ(sign_in(*server_, fresh["email"], fresh["password"]).user["mustChangePassword"], true);
  const json off = account("rep", false, false);
  auto c = server_->client();
  // The request is posted directly so that its status can be read. It carries the password seeded
  // for this account, and the inactive account still gets 403.
  auto res = c.Post("/api/auth/login",
                    json{{"email", off["email"]},
                         {"password", off["password"]},
                         {"deviceName", "Linux desktop"},
                         {"platform", "linux"}}
                        .dump(),
                    "application/json");
  EXPECT_EQ(res->status, 403);
  // A second seed into the same folder is refused.
  EXPECT_NE(step({"--profile", "ci"}).status, 0);
}

TEST_F(Seeded, ManifestRulesHoldOnEverySeededItem) {
  const auto rep = as("rep");
  const json m = manifest(rep);
  EXPECT_EQ(m["removed"].size(), 1u);
  std::set<std::string> kinds, titles;
  // Times are compared as text. "9999" sorts after the start of a current four-digit year, so the
  // first item passes, and equal times are allowed after that.
  std::string previous_published = "9999";
  for (const auto& item : m["items"]) {
    const std::string kind = item["kind"], title = item["title"];
    kinds.insert(kind);
    titles.insert(title);
    EXPECT_EQ(item["status"], "published");
    EXPECT_LE(item["publishedAt"].get<std::string>(), previous_published) << "newest first";
    previous_published = item["publishedAt"];
    // emplace does nothing when the role is already there, so the map keeps the first artifact of
    // each role.
    std::map<std::string, json> first;
    for (const auto& a : item["artifacts"]) first.emplace(a["role"], a);
    // Stays null when no artifact has the presentation id. The assertion after the loop then stops
    // the test before any of its fields are read.
    json presentation;
    for (const auto& a : item["artifacts"]) {
      if (a["id"] == item["presentationArtifactId"]) presentation = a;
    }
    ASSERT_FALSE(presentation.is_null()) << title;
    // Reps are handed the file they present and its cover, nothing else: a video's master never.
    EXPECT_EQ(item["artifacts"].size(), first.count("thumbnail") ? 2u : 1u) << title;
    // A video is presented from its proxy, a deck from its rendition if it has one and otherwise
    // from its source, and an image from its source.
    const char* expected = kind == "video"  ? "proxy"
                           : kind == "deck" ? (first.count("rendition") ? "rendition" : "source")
                                            : "source";
    EXPECT_EQ(presentation["role"], expected) << title;
    // An item without a thumbnail adds nothing for the cover, so its payload is the size of the
    // presentation file alone.
    const std::int64_t cover =
        first.count("thumbnail") ? first["thumbnail"]["sizeBytes"].get<std::int64_t>() : 0;
    EXPECT_EQ(item["payloadBytes"], presentation["sizeBytes"].get<std::int64_t>() + cover) << title;
    if (kind == "video") {
      EXPECT_EQ(item["runtimeMs"], presentation["durationMs"]) << title;
    } else if (kind == "deck") {
      // A deck counts 30000 ms a page up to 600000 ms: 4 pages give 120000, 20 pages reach the
      // limit and 25 pages stay at it.
      EXPECT_EQ(
          item["runtimeMs"],
          std::min<std::int64_t>(presentation["pageCount"].get<std::int64_t>() * 30000, 600000))
          << title;
    } else {
      EXPECT_EQ(item["runtimeMs"], 60000) << title;
    }
    // The bytes behind every presentation artifact are the ones the digest names.
    EXPECT_EQ(crypto::sha256_hex(fetch(rep, presentation["id"])), presentation["checksumSha256"])
        << title;
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"video", "image", "deck"}));
  for (const char* hidden : {"Broadcast graphics package", "Old brand portal key visual",
                             "Exhibition stand lighting study", "Retail kiosk demo"}) {
    EXPECT_EQ(titles.count(hidden), 0u) << hidden;
  }
  EXPECT_EQ(titles.count("Harbour Tower sales deck"), 1u);
  // An item whose newest master is still converting reaches reps on its earlier version.
  EXPECT_EQ(titles.count("Community app launch teaser"), 1u);
}

// The demo's update offer: a disk image for a Mac and, for Linux, a package that
// dpkg reads as one, installing only its note under a name of its own.
TEST_F(Seeded, PublishesANewerBuildForEachPlatformAndThePackageIsValid) {
  // The update documents and the package are fetched without a bearer token, so they have to be
  // served to a client that has not signed in.
  auto c = server_->client();
  const json mac = json::parse(c.Get("/downloads/latest-macos.json")->body);
  const json linux_doc = json::parse(c.Get("/downloads/latest-linux.json")->body);
  EXPECT_EQ(mac["path"], "/downloads/presenter-0.1.16.dmg");
  EXPECT_EQ(linux_doc["version"], "0.1.16");
  ASSERT_EQ(linux_doc["path"], "/downloads/presenter-0.1.16.deb");
  auto deb = c.Get("/downloads/presenter-0.1.16.deb");
  ASSERT_EQ(deb->status, 200);
  EXPECT_EQ(crypto::sha256_hex(deb->body), linux_doc["sha256"]);
  const auto file = dir_.path() / "presenter.deb";
  // The temporary stream closes at the end of this statement, which puts the whole package on disk
  // before dpkg-deb opens it. Binary mode keeps the bytes as received.
  std::ofstream(file, std::ios::binary) << deb->body;

  // Runs a shell command and returns its standard output. The output is read to the end before
  // pclose waits for the exit status, and a status other than 0 fails the test and names the
  // command. If popen fails, the result is empty.
  auto read = [](const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << command;
    return out;
  };
  // popen hands the line to a shell, so the path is quoted to remain one argument.
  const std::string quoted = "'" + file.string() + "'";
  EXPECT_EQ(read("dpkg-deb --field " + quoted + " Package Version Architecture"),
            "Package: kelvor-presenter-demo-update\nVersion: 0.1.16\nArchitecture: all\n");
  const std::string listing = read("dpkg-deb --contents " + quoted);
  EXPECT_NE(listing.find("./usr/share/doc/kelvor-presenter-demo-update/README"), std::string::npos)
      << listing;
  // Unpacked, the note is what was written.
  const auto root = dir_.path() / "unpacked";
  read("dpkg-deb --extract " + quoted + " '" + root.string() + "'");
  std::ifstream note(root / "usr/share/doc/kelvor-presenter-demo-update/README");
  const std::string text((std::istreambuf_iterator<char>(note)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("stands in for a newer build"), std::string::npos) << text;
}

TEST_F(Seeded, ScriptedStepsAdvanceBreakAndPurge) {
  const auto rep = as("rep");
  const json before = manifest(rep);
  // Returns a null json when no item has the title, which is how the purge is recognised further
  // down.
  auto find = [](const json& m, const std::string& title) {
    for (const auto& i : m["items"]) {
      if (i["title"] == title) return i;
    }
    return json();
  };
  const json film = find(before, "Stadium night-mode reveal");
  ASSERT_FALSE(film.is_null());

  ASSERT_EQ(step({"advance"}).status, 0);
  const json advanced = manifest(rep);
  EXPECT_GT(advanced["revision"], before["revision"]);
  EXPECT_NE(advanced["contentHash"], before["contentHash"]);
  const json film2 = find(advanced, "Stadium night-mode reveal");
  EXPECT_EQ(film2["versionNo"], film["versionNo"].get<int>() + 1);
  EXPECT_NE(film2["currentVersionId"], film["currentVersionId"]);
  EXPECT_NE(film2["presentationArtifactId"], film["presentationArtifactId"]);

  ASSERT_EQ(step({"break", "Harbour Tower sales deck"}).status, 0);
  // The deck comes from the manifest read before the break, so its size and checksum are the ones
  // already promised to clients.
  const json deck = find(advanced, "Harbour Tower sales deck");
  const std::string bytes = fetch(rep, deck["presentationArtifactId"]);
  // The broken file keeps its length and differs only in content, so a check of the size alone
  // would not notice it; the digest does.
  EXPECT_EQ(bytes.size(), deck["artifacts"][0]["sizeBytes"].get<std::size_t>());
  EXPECT_NE(crypto::sha256_hex(bytes), deck["artifacts"][0]["checksumSha256"]);

  ASSERT_EQ(step({"purge", film2["itemId"]}).status, 0);
  const json purged = manifest(rep);
  EXPECT_GT(purged["revision"], advanced["revision"]);
  EXPECT_TRUE(find(purged, "Stadium night-mode reveal").is_null());
  // The seeded catalogue already has one removal, so the purged item is the second, at index 1.
  // The size is asserted first because the next lines read that index.
  ASSERT_EQ(purged["removed"].size(), 2u);
  EXPECT_EQ(purged["removed"][1]["itemId"], film2["itemId"]);
  EXPECT_EQ(purged["removed"][1]["title"], "Stadium night-mode reveal");
}

}  // namespace

// The deck benchmark's file: the asked number of pages at about the asked size.
TEST(SeedDeck, WritesAPdfOfTheAskedPagesAndSize) {
  TempDir dir;
  const auto out = dir.path() / "bench.pdf";
  const auto r = run_command({"seed", "deck", "--pages", "4", "--mb", "1", "--out", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto size = static_cast<double>(std::filesystem::file_size(out));
  // One megabyte is 1048576 bytes here, and integer division makes the tolerance 104857, so sizes
  // from 943719 to 1153433 pass.
  EXPECT_NEAR(size, 1 << 20, (1 << 20) / 10);
  std::ifstream in(out, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.substr(0, 5), "%PDF-");
  std::size_t pages = 0;
  // A search for "/Type /Page" also finds "/Type /Pages", the node that groups pages. Comparing 12
  // characters, the length of the longer name, leaves those out of the count.
  for (std::size_t at = text.find("/Type /Page"); at != std::string::npos;
       at = text.find("/Type /Page", at + 1))
    if (text.compare(at, 12, "/Type /Pages") != 0) ++pages;
  EXPECT_EQ(pages, 4u);

  // Without a size and an output path the command must fail.
  EXPECT_NE(run_command({"seed", "deck", "--pages", "4"}).status, 0);
}
