// The studio routes over HTTP against the real binary: who may call them, the publish board,
// the item list and editor, archive, purge, and new items and versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "support/api.hpp"
#include "support/fixture.hpp"
#include "support/server_process.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

using nlohmann::json;
using namespace testing_support;

namespace {

// One password serves the four accounts made in SetUp and each later sign_in, so an account and
// its sign-in cannot drift apart.
constexpr const char* kPassword = "Quiet-Harbour-42";

// Each test runs in two phases. Items, statuses, queue rows and viewings are seeded through fx_
// into data(), then start() launches the server on that same directory and signs in. as_admin,
// manifest, board and upload_master dereference server_ and use its sessions, so they may be
// called only after start(). The fixture stays usable while the server runs, and several tests
// read or write the store through it then.
class Studio : public ::testing::Test {
 protected:
  // Leaves the server unstarted so that a test can add its own items first. Whatever is seeded
  // here is present in each test: the counts below include the launch film, as in the board's
  // total of 6, which is this film plus five more.
  void SetUp() override {
    fx_ = std::make_unique<Fixture>(data());
    fx_->user("super_admin", "amira.haddad@example.com", "Amira Haddad", kPassword);
    fx_->user("admin", "tomas.lindqvist@example.com", "Tomas Lindqvist", kPassword);
    fx_->user("operator", "priya.raman@example.com", "Priya Raman", kPassword);
    fx_->user("rep", "jonah.mercer@example.com", "Jonah Mercer", kPassword);
    // The three artifacts carry different bytes, so a download can be told apart by its content;
    // the list test recognises the thumbnail by the word "cover". The proxy is what makes this
    // video playable for a rep.
    video_ = fx_->item(
        "Launch film", "video", "published",
        {{.role = "source", .bytes = "master", .mime = "video/mp4", .duration_ms = 61000},
         {.role = "proxy", .bytes = "proxy bytes", .mime = "video/mp4", .duration_ms = 60000},
         {.role = "thumbnail", .bytes = "cover", .mime = "image/jpeg"}});
    // A single score keeps the film off the board's missingSignals list, which the board test
    // compares exactly.
    set_signals(video_.item_id, {{"crowdPleaser", 4}});
  }
  // Call this once the seeding a test needs at startup is done. The operator is not signed in
  // here; the one test that needs that session opens it itself.
  void start() {
    server_ = std::make_unique<ServerProcess>(
        data(), std::map<std::string, std::string>{{"DERIVATIONS", "0"}});
    // These three sign-ins are counted: the purge test expects "devices" to be 3. Adding or
    // dropping a sign-in here changes that number.
    admin_ = sign_in(*server_, "tomas.lindqvist@example.com", kPassword);
    super_ = sign_in(*server_, "amira.haddad@example.com", kPassword);
    rep_ = sign_in(*server_, "jonah.mercer@example.com", kPassword);
  }
  // Both the fixture and the server process are given this path, which is how rows and files
  // written by one become visible to the other.
  std::filesystem::path data() const { return dir_.path() / "data"; }

  // Reads the item, merges the given scores into it and writes it back. The lookup result is
  // dereferenced unchecked, so the id must belong to an item that already exists.
  void set_signals(const std::string& item_id, const json& signals) {
    auto item = *fx_->catalogue().item(item_id);
    // Assigns key by key, so signals not named in the argument keep their values.
    for (const auto& [k, v] : signals.items()) item.tags["signals"][k] = v;
    fx_->catalogue().update_item(item);
  }
  // Writes the status straight to the catalogue, past the HTTP routes and their rules, and takes
  // the change time from the caller. That lets a test fix the order of the item list, which runs
  // from the latest change to the oldest.
  void set_status(const std::string& item_id, const std::string& status,
                  const std::string& updated_at) {
    auto item = *fx_->catalogue().item(item_id);
    item.status = status;
    item.updated_at = updated_at;
    fx_->catalogue().update_item(item);
  }

  // Calls as the "admin" account, not the super admin, so each success seen through it also shows
  // that the plain administrator role is enough. Without a body argument none is passed on.
  Answer as_admin(const std::string& method, const std::string& path,
                  const std::optional<json>& body = std::nullopt) {
    return call(*server_, method, path, admin_.access, body);
  }
  // Fetched with the rep's session, so it shows what a rep's laptop would receive. Each call asks
  // the server again; keep the result in a variable to compare the state before and after a
  // change.
  json manifest() { return call(*server_, "GET", "/api/sync/manifest", rep_.access).body; }
  // Uploads and commits a master to one version of the launch film; answers its artifact id.
  std::string upload_master(const std::string& version_id, const std::string& filename,
                            const std::string& mime, const std::string& bytes) {
    // First of three steps: ask for an upload ticket, put the bytes, commit. Size and checksum are
    // computed from the same bytes that are sent, so the declaration and the upload agree.
    auto t = as_admin("POST", "/api/artifacts/upload",
                      json{{"itemId", video_.item_id},
                           {"versionId", version_id},
                           {"role", "source"},
                           {"filename", filename},
                           {"mime", mime},
                           {"sizeBytes", bytes.size()},
                           {"checksumSha256", crypto::sha256_hex(bytes)}});
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and
    // cannot be used in a function that returns a string.
    EXPECT_EQ(t.status, 200) << t.raw;
    // The empty default keeps a refused ticket from throwing here; the test then reports the
    // failed expectations instead.
    const std::string id = t.body.value("artifactId", "");
    auto c = server_->client();
    // Sent without a bearer token: the address from the ticket is all the PUT carries besides the
    // bytes and their type.
    auto put = c.Put(path_of(t.body.value("uploadUrl", "")).c_str(), bytes, mime.c_str());
    EXPECT_TRUE(put && put->status == 200);
    // A commit can succeed for bytes that are no video at all; the new-version test relies on
    // that. A 200 here says nothing about whether the file can be played.
    EXPECT_EQ(as_admin("POST", "/api/artifacts/" + id + "/commit", json::object()).status, 200);
    return id;
  }
  // Asks anew on each call, so a test can call it again after a change to see the board move.
  json board() {
    auto a = as_admin("GET", "/api/publish-board");
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body;
  }

  // Members are destroyed in reverse order, so the server object goes first, then the fixture,
  // then the temporary directory both work in. Keep dir_ declared before the other two.
  TempDir dir_;
  std::unique_ptr<Fixture> fx_;
  std::unique_ptr<ServerProcess> server_;
  BuiltItem video_;
  Session admin_, super_, rep_;
};

// Keeps the order of the rows, so comparing the result with a literal list checks the sorting as
// well as the membership.
json ids_of(const json& list, const char* key = "id") {
  json out = json::array();
  for (const auto& row : list) out.push_back(row[key]);
  return out;
}

// Each route is tried three ways: as a rep and as an operator, who are known but not allowed
// (403), and with no token at all (401). A new studio route belongs in the table below.
TEST_F(Studio, OnlyAdministratorsReachTheStudio) {
  start();
  const auto op = sign_in(*server_, "priya.raman@example.com", kPassword);
  const std::string item = "/api/items/" + video_.item_id;
  struct Case {
    const char* method;
    std::string path;
    std::optional<json> body;
  };
  // Rows with an empty last field send no body. The account id "abc" is made up, so a 403 on those
  // rows means the role is judged before the account is looked up.
  const std::vector<Case> routes = {
      {"GET", "/api/publish-board", {}},
      {"GET", "/api/items?take=200", {}},
      {"POST", "/api/items", json{{"title", "New"}, {"kind", "video"}}},
      {"GET", item, {}},
      {"PATCH", item, json{{"title", "Renamed"}}},
      {"DELETE", item, {}},
      {"DELETE", item + "/purge", {}},
      {"POST", item + "/versions", json{{"changelog", "A new cut"}}},
      {"POST", "/api/artifacts/upload",
       json{{"itemId", video_.item_id},
            {"versionId", video_.version_id},
            {"role", "source"},
            {"filename", "a.mp4"},
            {"mime", "video/mp4"},
            {"sizeBytes", 10},
            {"checksumSha256", std::string(64, 'a')}}},
      {"POST", "/api/artifacts/" + video_.artifact_ids["source"] + "/commit", json::object()},
      {"POST", "/api/facets", json{{"facet", "sectors"}, {"value", "Hospitality Tech"}}},
      {"DELETE", "/api/facets", json{{"facet", "sectors"}, {"value", "hospitality-tech"}}},
      {"GET", "/api/reps", {}},
      {"POST", "/api/reps",
       json{{"email", "x@example.com"}, {"name", "X Person"}, {"password", "Long-Enough-Pass-9"}}},
      {"PATCH", "/api/reps/abc", json{{"active", false}}},
      {"DELETE", "/api/reps/abc", {}},
      {"POST", "/api/reps/abc/password", json{{"password", "Long-Enough-Pass-9"}}},
  };
  // Taken before the loop, because the table holds real changes, among them a rename, an archive
  // and a purge of the launch film. Any of these getting through would alter the manifest a rep
  // receives.
  const auto before = manifest();
  for (const auto& r : routes) {
    // The cast gives both pointers the same type. rep_ is not const while op is, and a braced list
    // in a range-for needs one common element type to be deduced.
    for (const Session* who : {static_cast<const Session*>(&rep_), &op}) {
      auto a = call(*server_, r.method, r.path, who->access, r.body);
      EXPECT_EQ(a.status, 403) << r.method << " " << r.path << " as " << who->user["role"];
      EXPECT_EQ(a.error(), "Only an administrator can do that.") << r.method << " " << r.path;
    }
    EXPECT_EQ(call(*server_, r.method, r.path, "", r.body).status, 401)
        << r.method << " " << r.path;
  }
  // Nothing those refusals carried took effect.
  EXPECT_EQ(manifest()["contentHash"], before["contentHash"]);
  // Reads the item itself: a purge that got through would answer 404, and the PATCH would have
  // left "Renamed".
  EXPECT_EQ(as_admin("GET", item).body["title"], "Launch film");
}

// Seeds one item for each kind of trouble, then checks each list of the board against them. The
// items overlap on purpose: the one with nothing uploaded is both unscored and unplayable, and the
// broken one appears under unplayable, failures and most shown.
TEST_F(Studio, BoardListsWhatNeedsAttention) {
  // Upload times are set relative to the present, because the board judges a pending upload by its
  // age. One hour old is still pending and eight days old counts as failed; fixed dates would all
  // drift into the second group.
  const auto now = clock_util::now_ms();
  const std::string recent = clock_util::iso(now - 3600 * 1000);
  const std::string old = clock_util::iso(now - 8LL * 24 * 3600 * 1000);
  auto nothing = fx_->item("Nothing uploaded", "video", "published", {});
  auto waiting =
      fx_->item("Still uploading", "video", "published",
                {{.role = "source", .bytes = "x", .state = "pending", .created_at = recent}});
  auto abandoned =
      fx_->item("Abandoned upload", "deck", "draft",
                {{.role = "source", .bytes = "%PDF", .mime = "application/pdf"},
                 {.role = "source", .bytes = "x", .state = "pending", .created_at = old}});
  auto converting = fx_->item("Converting", "video", "draft",
                              {{.role = "source", .bytes = "raw", .mime = "video/quicktime"}});
  auto broken = fx_->item("Broken proxy", "video", "published",
                          {{.role = "source", .bytes = "raw2", .mime = "video/mp4"},
                           {.role = "thumbnail", .bytes = "c", .mime = "image/jpeg"}});
  // Scores this item so that missingSignals holds just the two published items without a score.
  set_signals(broken.item_id, {{"dealCloser", 3}});
  // Queue rows refer to a source artifact, so the items must exist first. The "queued" row leaves
  // its video in flight, while the "failed" one below moves its item to the failures.
  fx_->derivations().queue_derivation(converting.artifact_ids["source"], "proxy", "queued",
                                      std::nullopt, recent);
  fx_->derivations().queue_derivation(broken.artifact_ids["source"], "proxy", "failed",
                                      "ffmpeg exited with status 1: Invalid data", recent);
  // Two showings of the launch film and one of the broken item, so the ranking and the averages
  // can both be checked. Their last fields differ (1, none and -1), and all three still count as
  // shows.
  fx_->telemetry().record_viewings(
      std::nullopt, std::nullopt,
      {{video_.item_id, std::nullopt, std::nullopt, "2025-05-01T09:00:00.000Z",
        "2025-05-01T09:01:00.000Z", 60000, 1},
       {video_.item_id, std::nullopt, std::nullopt, "2025-05-02T09:00:00.000Z",
        "2025-05-02T09:00:31.000Z", 30001, std::nullopt},
       {broken.item_id, std::nullopt, std::nullopt, "2025-05-02T09:00:00.000Z",
        "2025-05-02T09:00:10.000Z", 10000, -1}},
      recent);
  start();

  json b = board();
  // Traced by item: published are the launch film, "Nothing uploaded", "Still uploading" and
  // "Broken proxy"; drafts are "Abandoned upload" and "Converting". Of the four published ones
  // only the launch film has a proxy, so live is 1.
  EXPECT_EQ(b["counts"], json({{"total", 6},
                               {"published", 4},
                               {"live", 1},  // the one the manifest lists
                               {"draft", 2},
                               {"archived", 0},
                               {"superseded", 0}}));
  // Published items without a single score; one score is enough to leave the list.
  EXPECT_EQ(ids_of(b["missingSignals"]), json({nothing.item_id, waiting.item_id}));
  // A video whose proxy could not be made has nothing a rep can play: its master is none.
  ASSERT_EQ(b["unplayable"].size(), 3u);
  json unplayable = b["unplayable"];
  // Found by id, so the test does not depend on where this entry stands among the three. The
  // reason is read before the erase, which invalidates the iterator. The two entries left are then
  // checked by position.
  const auto listed_broken = std::find_if(unplayable.begin(), unplayable.end(),
                                          [&](const json& r) { return r["id"] == broken.item_id; });
  ASSERT_NE(listed_broken, unplayable.end());
  EXPECT_EQ((*listed_broken)["reason"], "conversion-failed");
  unplayable.erase(listed_broken);
  b["unplayable"] = unplayable;
  // No artifact at all gives "no-upload" and a null filename. The next entry has a pending source,
  // so its reason differs and it can name a file.
  EXPECT_EQ(b["unplayable"][0], json({{"id", nothing.item_id},
                                      {"title", "Nothing uploaded"},
                                      {"kind", "video"},
                                      {"reason", "no-upload"},
                                      {"filename", nullptr}}));
  EXPECT_EQ(b["unplayable"][1]["reason"], "unfinished-upload");
  EXPECT_EQ(b["unplayable"][1]["filename"], "source.bin");

  // A week-old upload that never finished has become a failure.
  EXPECT_EQ(ids_of(b["pendingUploads"]), json({waiting.artifact_ids["source"]}));
  EXPECT_EQ(b["pendingUploads"][0]["itemTitle"], "Still uploading");
  EXPECT_EQ(b["pendingUploads"][0]["startedAt"], recent);
  // The abandoned upload counts under failed and not under pending, which leaves one of each. A
  // failed conversion has its own counter, since the master it started from arrived intact.
  EXPECT_EQ(b["processing"],
            json({{"pending", 1}, {"uploaded", 0}, {"failed", 1}, {"derivationFailed", 1}}));
  json failed = b["failedArtifacts"];
  ASSERT_EQ(failed.size(), 2u);
  // This version has two sources, while artifact_ids is looked up by role, so the second one is
  // taken from the catalogue by position.
  const std::string abandoned_id =
      fx_->catalogue().artifacts_of_version(abandoned.version_id)[1].id;
  // The failure list joins two sorts: uploads that never finished and conversions that failed.
  // "reps" tells what the failure costs: this item is a draft, so "not-live", whereas the
  // published item below, left without a proxy, gives its reps "nothing".
  EXPECT_EQ(failed[0], json({{"id", abandoned_id},
                             {"filename", "source.bin"},
                             {"itemTitle", "Abandoned upload"},
                             {"error", "abandoned upload"},
                             {"itemId", abandoned.item_id},
                             {"reps", "not-live"}}));
  EXPECT_EQ(failed[1]["id"], broken.artifact_ids["source"]);
  EXPECT_EQ(failed[1]["reps"], "nothing");
  EXPECT_EQ(failed[1]["itemId"], broken.item_id);
  // A conversion's error is prefixed with the role that could not be made, here "proxy: ",
  // followed by the text stored in the queue row.
  EXPECT_EQ(failed[1]["error"], "proxy: ffmpeg exited with status 1: Invalid data");

  // Owed derivatives: the converting video misses both; the broken one only its proxy, which
  // failed, so it is no longer "in flight". A PDF deck owes nothing.
  ASSERT_EQ(b["derivationsInFlight"].size(), 1u);
  // The video still uploading is absent as well: its master has not arrived, so there is nothing
  // to convert yet.
  EXPECT_EQ(b["derivationsInFlight"][0], json({{"itemId", converting.item_id},
                                               {"title", "Converting"},
                                               {"kind", "video"},
                                               {"sourceFilename", "source.bin"},
                                               {"missing", {"proxy", "thumbnail"}}}));

  // Ordered by number of shows. The first average is (60000 + 30001) / 2 = 45000.5, which is
  // rounded up to 45001; the odd millisecond in the seed is there to pin that rounding.
  EXPECT_EQ(b["mostShown"],
            json::parse(R"([
    {"itemId": ")" + video_.item_id +
                        R"(", "title": "Launch film", "shows": 2, "avgDwellMs": 45001},
    {"itemId": ")" + broken.item_id +
                        R"(", "title": "Broken proxy", "shows": 1, "avgDwellMs": 10000}
  ])"));
  EXPECT_EQ(b["revision"], manifest()["revision"]);
  // Null although four items are published: the fixture wrote their status directly. The time
  // appears once an item is published through PATCH, as the save test shows.
  EXPECT_TRUE(b["lastPublishAt"].is_null());
}

TEST_F(Studio, ItemListPagesFiltersAndSigns) {
  auto draft = fx_->item("Draft deck", "deck", "draft",
                         {{.role = "source", .bytes = "%PDF", .mime = "application/pdf"}});
  auto gone = fx_->item("Old reel", "video", "published", {});
  // The dates make the expected order film, then deck. The archived reel has the latest change of
  // all, so it would come first if the default list let it in.
  set_status(video_.item_id, "published", "2025-03-03T00:00:00.000Z");
  set_status(draft.item_id, "draft", "2025-03-02T00:00:00.000Z");
  set_status(gone.item_id, "archived", "2025-03-04T00:00:00.000Z");
  start();

  auto all = as_admin("GET", "/api/items?take=200");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.body["total"], 2);  // archived items only in their own view
  EXPECT_EQ(ids_of(all.body["items"]), json({video_.item_id, draft.item_id}));
  const json v = all.body["items"][0];
  EXPECT_EQ(v["versionNo"], 1);
  EXPECT_EQ(v["hasMedia"], true);
  EXPECT_EQ(v["versionId"], video_.version_id);
  // The proxy is chosen over the master, which is also in this version.
  EXPECT_EQ(v["presentationArtifactId"], video_.artifact_ids["proxy"]);
  EXPECT_EQ(v["clientName"], nullptr);
  // The cover is a signed address on this server that serves the thumbnail's bytes.
  auto c = server_->client();
  // Requested without a token: the signature in the address is enough on its own.
  auto cover = c.Get(path_of(v["coverUrl"]).c_str());
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->status, 200);
  EXPECT_EQ(cover->body, "cover");
  EXPECT_TRUE(all.body["items"][1]["coverUrl"].is_null());  // a deck has no server cover

  // The page size cuts the rows but not the count, so total stays 2 while one row comes back.
  auto first = as_admin("GET", "/api/items?take=1");
  EXPECT_EQ(first.body["total"], 2);
  EXPECT_EQ(first.body["items"].size(), 1u);
  auto archived = as_admin("GET", "/api/items?take=200&status=archived");
  EXPECT_EQ(ids_of(archived.body["items"]), json({gone.item_id}));
  EXPECT_EQ(archived.body["items"][0]["hasMedia"], false);

  // 0 and 201 lie just outside the accepted range; 1 and 200 are both served above. Words that are
  // no number and unknown statuses are refused as well, not replaced by a default.
  for (const char* bad : {"/api/items?take=0", "/api/items?take=201", "/api/items?take=ten",
                          "/api/items?take=5&status=lost"}) {
    auto a = as_admin("GET", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_FALSE(a.error().empty()) << bad;
  }
}

// Far more items than one page: a search, a chip and the pages after the first reach every
// one of them, and the counts are the whole catalogue's.
TEST_F(Studio, ItemListReachesEveryItemOfALargeCatalogue) {
  // Given the oldest change so that it sorts last. Finding it first in a search therefore shows
  // that the search covers the whole catalogue and not just the first page.
  auto harbour = fx_->item("Harbour Tower sales deck", "deck", "draft",
                           {{.role = "source", .bytes = "%PDF", .mime = "application/pdf"}});
  set_status(harbour.item_id, "draft", "2024-01-01T00:00:00.000Z");  // the oldest change
  // Even numbers become drafts and odd ones archived, 130 of each. With the film and the deck the
  // default list holds 132 items.
  constexpr int kFillers = 260;
  fx_->stores().batch([&] {
    for (int n = 0; n < kFillers; ++n) {
      // Fillers are inserted as bare items, with no version and no artifact. This is why
      // noFile=true matches all 130 draft fillers and nothing else.
      records::Item item;
      item.id = crypto::random_id();
      item.title = "Filler " + std::to_string(n);
      // The word is placed in the summary and in capitals, while the queries below spell it in
      // lower case, so a match needs both the summary search and case folding beyond ASCII. 7 is
      // odd, so this filler is archived.
      item.summary = n == 7 ? std::optional<std::string>("Shot at the ÉCLAIR works") : std::nullopt;
      item.kind = "video";
      item.status = n % 2 == 0 ? "draft" : "archived";
      // Many share one instant, so the pages must break ties by id.
      item.created_at = item.updated_at =
          n < 200 ? "2025-05-01T00:00:00.000Z" : "2025-05-02T00:00:00.000Z";
      fx_->catalogue().insert_item(item);
    }
  });
  start();
  // Launch film + Harbour Tower + 130 draft fillers; 130 fillers removed.
  constexpr int kListed = 2 + kFillers / 2;

  // Every page in turn, by its cursor: every item once, in the list's order.
  json seen = json::array();
  std::string after;
  int pages = 0;
  // The page breaks after rows 50 and 100 both fall among the 100 draft fillers that share one
  // instant. A cursor that held the time alone would skip or repeat rows there.
  for (;;) {
    auto page = as_admin("GET", "/api/items?take=50" + (after.empty() ? "" : "&after=" + after));
    ASSERT_EQ(page.status, 200) << page.raw;
    EXPECT_EQ(page.body["total"], kListed);
    EXPECT_EQ(page.body["matched"], kListed);
    for (const auto& row : page.body["items"]) seen.push_back(row["id"]);
    ++pages;
    if (page.body["next"].is_null()) break;
    // Stops the loop if the cursor keeps leading to another page; three are expected.
    ASSERT_LT(pages, 10);
    const std::string next = page.body["next"];
    // The cursor holds one space, which may not stand raw in a request address, so it is replaced
    // by %20 before being sent back.
    after = next.substr(0, next.find(' ')) + "%20" + next.substr(next.find(' ') + 1);
  }
  // 132 items at 50 a page come as 50, 50 and 32.
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kListed));
  // A set drops duplicates, so equal sizes mean no item came twice. Together with the count above,
  // each listed item was seen once.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
  EXPECT_EQ(seen.back(), harbour.item_id);

  // total is the size of the view before any search or chip, and matched is what remains after
  // them. The archived view has its own total, 130; the other queries keep 132.
  struct Case {
    std::string query;
    std::int64_t total, matched;
    json first;  // the first row's id, when it is known
  };
  // For example, status=draft matches 131: all 132 less the published film. noFile=true with
  // "harbour" matches none, since the deck has its PDF. Rows with an empty last field leave the
  // first id unchecked.
  const std::vector<Case> cases = {
      {"q=harbour%20tower%20SALES%20deck", kListed, 1, harbour.item_id},
      {"q=%20%20", kListed, kListed, {}},  // spaces narrow nothing
      {"q=%C3%A9clair", kListed, 0, {}},   // n = 7 is removed, so not in this list
      {"status=archived&q=%C3%A9clair", kFillers / 2, 1, {}},  // any letter case, past ASCII
      {"status=draft", kListed, kListed - 1, {}},
      {"status=draft&q=harbour", kListed, 1, harbour.item_id},
      {"status=published", kListed, 1, video_.item_id},
      {"live=true", kListed, 1, video_.item_id},  // what the manifest lists
      {"live=true&q=harbour", kListed, 0, {}},
      {"noFile=true", kListed, kFillers / 2, {}},
      {"noFile=true&q=harbour", kListed, 0, {}},
      {"status=archived", kFillers / 2, kFillers / 2, {}},
  };
  for (const auto& c : cases) {
    auto a = as_admin("GET", "/api/items?take=200&" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << a.raw;
    EXPECT_EQ(a.body["total"], c.total) << c.query;
    EXPECT_EQ(a.body["matched"], c.matched) << c.query;
    EXPECT_EQ(a.body["items"].size(),
              static_cast<std::size_t>(std::min<std::int64_t>(c.matched, 200)))
        << c.query;
    if (!c.first.is_null()) {
      EXPECT_EQ(a.body["items"][0]["id"], c.first) << c.query;
    }
  }
  // Malformed cursors are refused instead of restarting at the first page, and "yes" is not taken
  // for "true".
  for (const char* bad : {"/api/items?after=nonsense", "/api/items?after=2025+short",
                          "/api/items?noFile=yes", "/api/items?live=yes"}) {
    auto a = as_admin("GET", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_FALSE(a.error().empty()) << bad;
  }
}

// Contrasts two videos: one with no usable file, where the failed upload is left out and the
// pending one is listed but not counted as playable, and the launch film, where one of three
// artifacts counts.
TEST_F(Studio, ItemDetailCountsWhatIsPlayable) {
  auto waiting = fx_->item("Still uploading", "video", "draft",
                           {{.role = "source", .bytes = "x", .state = "pending"},
                            {.role = "source", .bytes = "y", .state = "failed"}});
  start();
  auto d = as_admin("GET", "/api/items/" + waiting.item_id);
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.body["currentVersion"]["artifacts"].size(), 1u);  // the pending one, not the failed
  EXPECT_EQ(d.body["currentVersion"]["isCurrent"], true);
  EXPECT_EQ(d.body["playableArtifacts"], 0);
  EXPECT_TRUE(d.body["coverUrl"].is_null());
  for (const char* key : {"facets", "signals"}) EXPECT_TRUE(d.body["tags"].contains(key));
  EXPECT_EQ(d.body["tags"]["signals"]["showWhen"], nullptr);

  // The proxy alone: a video's master and its cover are nothing a rep plays.
  auto v = as_admin("GET", "/api/items/" + video_.item_id);
  EXPECT_EQ(v.body["playableArtifacts"], 1);
  EXPECT_EQ(v.body["tags"]["signals"]["crowdPleaser"], 4);

  auto missing = as_admin("GET", "/api/items/abcdefghij0123456789");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "That item is not in the catalogue any more.");
}

// Plays two people editing the same item. The tag from a read is sent back as If-Match, and a save
// goes through only while it still names the item's present state.
TEST_F(Studio, ASaveConditionalOnAnOlderReadIsRefused) {
  start();
  const std::string path = "/api/items/" + video_.item_id;
  // The plain client is used because as_admin offers no way to set a request header, and the tag
  // travels in headers both ways.
  auto c = server_->client();
  auto read = [&] { return c.Get(path.c_str(), bearer(admin_.access)); };
  // Without a tag no If-Match header is added at all, which is the unconditional save tried
  // further down.
  auto save = [&](const json& body, const std::optional<std::string>& if_match) {
    auto headers = bearer(admin_.access);
    if (if_match) headers.emplace("If-Match", *if_match);
    return answer_of(c.Patch(path.c_str(), headers, body.dump(), "application/json"));
  };

  // A and B both open the item.
  auto opened = read();
  ASSERT_TRUE(opened);
  const std::string tag = opened->get_header_value("ETag");
  // 34 is 32 characters between two quotes.
  ASSERT_EQ(tag.size(), 34u) << tag;  // strong: quoted, no W/
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(read()->get_header_value("ETag"), tag);  // nothing changed, the same tag

  // A saves first, on what A read.
  auto first = save(json{{"title", "Launch film, final"}}, tag);
  ASSERT_EQ(first.status, 200) << first.raw;
  const std::string after_first = read()->get_header_value("ETag");
  EXPECT_NE(after_first, tag);

  // B saves on the older read: refused, and nothing of it is kept.
  auto stale = save(json{{"summary", "From B"}}, tag);
  EXPECT_EQ(stale.status, 412) << stale.raw;
  EXPECT_EQ(stale.error(),
            "Someone else changed this item since you opened it. Load their changes, then save "
            "again.");
  auto held = as_admin("GET", path).body;
  // The title A saved must survive, and the summary B tried to set must still be unset.
  EXPECT_EQ(held["title"], "Launch film, final");
  EXPECT_EQ(held["summary"], nullptr);
  // A weak form of the current tag is no match either, and a list naming it is.
  EXPECT_EQ(save(json{{"summary", "From B"}}, "W/" + after_first).status, 412);
  // This save succeeds and so changes the item, which leaves after_first out of date. The next one
  // has to read the tag again.
  EXPECT_EQ(save(json{{"summary", "From B"}}, tag + ", " + after_first).status, 200);

  // On the current tag it goes ahead; without the header a save is served as before.
  auto current = save(json{{"summary", "From B, again"}}, read()->get_header_value("ETag"));
  EXPECT_EQ(current.status, 200) << current.raw;
  auto plain = save(json{{"clientName", "Harbour Bank"}}, std::nullopt);
  EXPECT_EQ(plain.status, 200) << plain.raw;
  held = as_admin("GET", path).body;
  EXPECT_EQ(held["title"], "Launch film, final");
  EXPECT_EQ(held["summary"], "From B, again");
  EXPECT_EQ(held["clientName"], "Harbour Bank");
  // By the HTTP rules "*" matches whatever state the item is in, so long as it exists.
  EXPECT_EQ(save(json{{"title", "X"}}, "*").status, 200);

  // A page on another origin may send the condition and read the tag.
  httplib::Headers ask{{"Origin", "https://console.example"},
                       {"Access-Control-Request-Method", "PATCH"},
                       {"Access-Control-Request-Headers", "authorization, content-type, if-match"}};
  auto preflight = c.Options(path.c_str(), ask);
  ASSERT_TRUE(preflight);
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Headers").find("if-match"),
            std::string::npos);
  // Browsers hide most response headers from scripts on another origin. Unless ETag is exposed,
  // such a page could not read the tag it has to send back.
  EXPECT_EQ(read()->get_header_value("Access-Control-Expose-Headers"), "ETag");
}

TEST_F(Studio, SavesMoveTheCatalogueOnlyWhenSomethingChanged) {
  // Has a version but no file, unlike the item created over HTTP further down, which has no
  // version at all. Publishing treats the two differently.
  auto bare = fx_->item("Bare", "video", "draft", {});
  start();
  const std::string path = "/api/items/" + video_.item_id;
  const json m0 = manifest();
  const json before = as_admin("GET", path).body;

  // Saving what is already there changes neither the time nor the catalogue.
  auto same = as_admin("PATCH", path, json{{"title", "Launch film"}, {"tags", before["tags"]}});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, json({{"id", video_.item_id}, {"status", "published"}}));
  EXPECT_EQ(as_admin("GET", path).body["updatedAt"], before["updatedAt"]);
  EXPECT_EQ(manifest()["revision"], m0["revision"]);

  // A judgement reaches the laptops: new hash, higher revision.
  json tags = before["tags"];
  // The tags object is sent whole, so the edit is made on a copy of what was read, keeping the
  // scores and facets already there.
  tags["signals"]["dealCloser"] = 5;
  tags["facets"]["sectors"] = {"sports"};
  ASSERT_EQ(as_admin("PATCH", path, json{{"tags", tags}}).status, 200);
  const json m1 = manifest();
  EXPECT_GT(m1["revision"], m0["revision"]);
  EXPECT_NE(m1["contentHash"], m0["contentHash"]);
  EXPECT_EQ(m1["items"][0]["tags"]["facets"]["sectors"], json({"sports"}));
  EXPECT_NE(as_admin("GET", path).body["updatedAt"], before["updatedAt"]);

  // 5 was accepted just above and 6 is refused. The error names the field by its dotted path
  // inside the body.
  auto bad =
      as_admin("PATCH", path,
               json{{"tags", {{"facets", json::object()}, {"signals", {{"crowdPleaser", 6}}}}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["details"][0]["path"], "tags.signals.crowdPleaser");

  // Publishing needs a version; with one, even an empty one, it is allowed and unplayable.
  auto fresh = as_admin("POST", "/api/items", json{{"title", "Fresh"}, {"kind", "video"}});
  auto refused = as_admin("PATCH", "/api/items/" + fresh.body["id"].get<std::string>(),
                          json{{"status", "published"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.error(),
            "Upload a file first — a published item with nothing to play never reaches a rep");
  EXPECT_EQ(as_admin("PATCH", "/api/items/" + bare.item_id, json{{"status", "published"}}).status,
            200);
  const json b = board();
  EXPECT_EQ(ids_of(b["unplayable"]), json({bare.item_id}));
  // Null in the board test, where publishing bypassed the route; here the PATCH has recorded a
  // time, on the board and on the published version.
  EXPECT_FALSE(b["lastPublishAt"].is_null());
  EXPECT_FALSE(as_admin("GET", "/api/items/" + bare.item_id)
                   .body["currentVersion"]["publishedAt"]
                   .is_null());
}

// Archives twice, because a repeat must give the same answer without moving the catalogue. The
// item leaves the manifest but keeps its version and three files, and a PATCH of the status brings
// it back.
TEST_F(Studio, ArchiveIsReversibleAndKeepsEverything) {
  start();
  const std::string path = "/api/items/" + video_.item_id;
  const json m0 = manifest();
  for (int i = 0; i < 2; ++i) {
    auto a = as_admin("DELETE", path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, json({{"archived", true}}));
  }
  const json m1 = manifest();
  EXPECT_EQ(m1["items"].size(), 0u);
  EXPECT_EQ(m1["revision"], m0["revision"].get<int>() + 1);  // the second archive changed nothing
  EXPECT_EQ(m1["removed"].size(), 0u);  // archived is not removed: laptops keep their bytes
  EXPECT_EQ(as_admin("GET", path).body["currentVersion"]["artifacts"].size(), 3u);
  EXPECT_EQ(as_admin("PATCH", path, json{{"status", "draft"}}).body["status"], "draft");
  EXPECT_EQ(as_admin("DELETE", "/api/items/abcdefghij0123456789").status, 404);
}

TEST_F(Studio, PurgeRemovesForEverAndAnnouncesIt) {
  // One viewing and one finished conversion are seeded so that the purge has such rows to delete;
  // otherwise the zero counts at the end would prove nothing.
  fx_->telemetry().record_viewings(
      std::nullopt, std::nullopt,
      {{video_.item_id, std::nullopt, std::nullopt, "2025-05-01T09:00:00.000Z",
        "2025-05-01T09:01:00.000Z", 60000, 1}},
      "2025-05-01T09:02:00.000Z");
  fx_->derivations().queue_derivation(video_.artifact_ids["source"], "proxy", "done", std::nullopt,
                                      "2025-05-01T09:02:00.000Z");
  start();
  const json m0 = manifest();
  // The paths are resolved before the purge, since they come from artifact rows that disappear
  // with the item.
  std::vector<std::string> keys;
  for (const auto& a : fx_->catalogue().artifacts_of_version(video_.version_id)) {
    keys.push_back(*fx_->media().local_path(a.storage_key));
  }
  // Confirms the files are there first, so that their absence later can be put down to the purge.
  for (const auto& k : keys) ASSERT_TRUE(std::filesystem::exists(k));

  auto p = as_admin("DELETE", "/api/items/" + video_.item_id + "/purge");
  ASSERT_EQ(p.status, 200) << p.raw;
  EXPECT_EQ(p.body, json({{"id", video_.item_id},
                          {"title", "Launch film"},
                          {"versions", 1},
                          {"files", 3},
                          {"filesLeft", 0},
                          {"viewings", 1},
                          {"devices", 3}}));  // the three sessions of this test
  for (const auto& k : keys) EXPECT_FALSE(std::filesystem::exists(k)) << k;

  const json m1 = manifest();
  EXPECT_EQ(m1["revision"], m0["revision"].get<int>() + 1);
  EXPECT_EQ(m1["items"].size(), 0u);
  // Here lies the difference from archiving, which leaves this list empty: the entry tells laptops
  // which item to drop.
  ASSERT_EQ(m1["removed"].size(), 1u);
  EXPECT_EQ(m1["removed"][0]["itemId"], video_.item_id);
  EXPECT_EQ(m1["removed"][0]["title"], "Launch film");
  EXPECT_EQ(as_admin("GET", "/api/items/" + video_.item_id).status, 404);
  // A second purge finds nothing and answers 404, unlike a second archive, which succeeds again.
  EXPECT_EQ(as_admin("DELETE", "/api/items/" + video_.item_id + "/purge").status, 404);
  EXPECT_EQ(fx_->derivations().jobs_of_source(video_.artifact_ids["source"]).size(), 0u);
  EXPECT_EQ(board()["mostShown"].size(), 0u);
}

TEST_F(Studio, NewItemsStartEmptyAndVersionsCount) {
  start();
  // Optional fields may be sent as explicit nulls and are treated as not given.
  auto created = as_admin("POST", "/api/items",
                          json{{"title", "Harbour walk"},
                               {"kind", "video"},
                               {"summary", nullptr},
                               {"clientName", nullptr}});
  ASSERT_EQ(created.status, 200);
  const std::string id = created.body["id"];
  EXPECT_EQ(created.body["title"], "Harbour walk");
  auto d = as_admin("GET", "/api/items/" + id);
  EXPECT_EQ(d.body["status"], "draft");
  EXPECT_TRUE(d.body["currentVersion"].is_null());
  // An item without a version reports number 0 in the list. It stands first because it is the
  // latest change.
  EXPECT_EQ(as_admin("GET", "/api/items?take=200").body["items"][0]["versionNo"], 0);

  // A new version becomes current unless makeCurrent is false. The second one still takes number
  // 2, but the item stays on the first.
  auto v1 = as_admin("POST", "/api/items/" + id + "/versions", json{{"changelog", "First cut"}});
  auto v2 = as_admin("POST", "/api/items/" + id + "/versions",
                     json{{"changelog", "Kept aside"}, {"makeCurrent", false}});
  EXPECT_EQ(v1.body["versionNo"], 1);
  EXPECT_EQ(v2.body["versionNo"], 2);
  EXPECT_EQ(as_admin("GET", "/api/items/" + id).body["currentVersion"]["id"], v1.body["id"]);
  auto short_log = as_admin("POST", "/api/items/" + id + "/versions", json{{"changelog", "ab"}});
  EXPECT_EQ(short_log.status, 400);
  EXPECT_EQ(short_log.body["details"][0]["path"], "changelog");
  EXPECT_EQ(
      as_admin("POST", "/api/items/abcdefghij0123456789/versions", json{{"changelog", "First"}})
          .status,
      404);
}

// Opening a new version takes nothing from the reps: the manifest serves the item from the last
// version that can play, whose files stay downloadable, until the new one can play too; then it
// moves to the new one and gives out the earlier files no more. The studio shows the new one.
TEST_F(Studio, ANewVersionReachesRepsOnceItCanPlay) {
  start();
  // Checks on each call that the film is still the one item in the manifest, so a moment in which
  // reps lose it would fail the test. The empty object lets the test continue after such a failure
  // instead of indexing an empty list.
  const auto entry = [&] {
    const json items = manifest()["items"];
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? json::object() : items[0];
  };
  // Asks for a download as a rep and returns the status alone: 200 for a file reps may have, 404
  // for one they may not.
  const auto grant = [&](const std::string& artifact_id) {
    return call(*server_, "GET", "/api/artifacts/" + artifact_id + "/download", rep_.access).status;
  };
  const json before = entry();
  ASSERT_EQ(before["currentVersionId"], video_.version_id);

  auto v2 = as_admin("POST", "/api/items/" + video_.item_id + "/versions",
                     json{{"changelog", "Roof sequence extended"}});
  ASSERT_EQ(v2.status, 200);
  EXPECT_EQ(v2.body["versionNo"], 2);
  const std::string v2_id = v2.body["id"];
  EXPECT_EQ(as_admin("GET", "/api/items/" + video_.item_id).body["currentVersion"]["id"], v2_id);
  // Reps keep version 1, so the item is not one they get nothing of.
  EXPECT_EQ(board()["unplayable"], json::array());

  // Nothing to play yet, then a master that cannot play: the reps keep version 1.
  for (const bool uploaded : {false, true}) {
    if (uploaded) upload_master(v2_id, "roof.mp4", "video/mp4", "not a video at all");
    const json kept = entry();
    for (const char* key : {"currentVersionId", "versionNo", "changelog", "publishedAt",
                            "artifacts", "presentationArtifactId", "payloadBytes"}) {
      EXPECT_EQ(kept[key], before[key]) << key << (uploaded ? " after the upload" : "");
    }
    EXPECT_EQ(grant(video_.artifact_ids["proxy"]), 200);
  }

  // A master that is a video is still no file a rep plays: they keep version 1 until its proxy
  // is made, and then move to version 2.
  const std::string master = upload_master(v2_id, "roof.mp4", "video/mp4", mp4_bytes("new cut"));
  EXPECT_EQ(entry()["currentVersionId"], before["currentVersionId"]);
  // The studio separates the two: currentVersion is already version 2, while servedVersionNo tells
  // which one reps get.
  EXPECT_EQ(as_admin("GET", "/api/items/" + video_.item_id).body["servedVersionNo"], 1);
  // Reps still get version 1, and the new master waits on the converter: nothing is unplayable.
  EXPECT_EQ(board()["unplayable"], json::array());
  EXPECT_EQ(board()["derivationsInFlight"].size(), 1u);
  // The test puts the proxy in place itself, through the fixture, while the server runs. The very
  // next manifest must pick it up, with no commit or restart between.
  const std::string proxy = fx_->sparse_artifact({video_.item_id, v2_id, {}}, "proxy", 2048);
  const json moved = entry();
  EXPECT_EQ(moved["currentVersionId"], v2_id);
  EXPECT_EQ(moved["versionNo"], 2);
  EXPECT_EQ(moved["changelog"], "Roof sequence extended");
  EXPECT_EQ(moved["presentationArtifactId"], proxy);
  EXPECT_EQ(grant(proxy), 200);
  // Reps are refused the master even of the version they are served. The proxy of version 1,
  // granted a moment ago, is withdrawn in the same step.
  EXPECT_EQ(grant(master), 404);
  EXPECT_EQ(grant(video_.artifact_ids["proxy"]), 404);
  EXPECT_EQ(board()["unplayable"], json::array());
  EXPECT_EQ(as_admin("GET", "/api/items/" + video_.item_id).body["servedVersionNo"], 2);
}

// Titles and changelogs are stored without the white space around them, and one that is
// empty once trimmed is refused with the rule's sentence, the stored item left as it was.
TEST_F(Studio, TitlesAndChangelogsAreTrimmedAndNeverBlank) {
  start();
  const std::string item = "/api/items/" + video_.item_id;
  // Each row carries the field and the sentence expected in the answer, so one loop covers
  // creating, renaming and adding versions.
  struct Refused {
    const char* method;
    std::string path;
    json body;
    const char* field;
    const char* sentence;
  };
  // The last row shows that trimming comes before counting: "   ab   " is eight characters as sent
  // but two once trimmed, below the minimum of three. The four zero-width characters would
  // likewise pass a plain count.
  for (const auto& r : std::vector<Refused>{
           {"POST",
            "/api/items",
            {{"title", "   "}, {"kind", "video"}},
            "title",
            "A title is required"},
           {"POST",
            "/api/items",
            {{"title", "\t\u00a0\n"}, {"kind", "video"}},
            "title",
            "A title is required"},
           {"PATCH", item, {{"title", "   "}}, "title", "A title is required"},
           // Characters that show nothing: zero-width ones, joiners, a lone accent.
           {"PATCH", item, {{"title", "\u200b\u200d\u2060"}}, "title", "A title is required"},
           {"PATCH", item, {{"title", " \u180e "}}, "title", "A title is required"},
           {"POST",
            "/api/items",
            {{"title", "\u0301"}, {"kind", "video"}},
            "title",
            "A title is required"},
           {"POST",
            item + "/versions",
            {{"changelog", "\u200b\u200b\u200b\u200b"}},
            "changelog",
            "Say what changed, in 3 characters or more"},
           {"PATCH", item, {{"title", std::string(201, 't')}}, "title", "That title is too long"},
           {"POST",
            item + "/versions",
            {{"changelog", "   ab   "}},
            "changelog",
            "Say what changed, in 3 characters or more"},
       }) {
    const auto a = as_admin(r.method, r.path, r.body);
    EXPECT_EQ(a.status, 400) << r.body.dump();
    // Compares the whole list, so a second complaint about the same body would fail too.
    EXPECT_EQ(a.body["details"], json::array({{{"path", r.field}, {"message", r.sentence}}}))
        << a.raw;
  }
  // Still the launch film alone: none of the refused POSTs left an item behind.
  EXPECT_EQ(as_admin("GET", "/api/items?take=200").body["total"], 1);
  const json kept = as_admin("GET", item).body;
  EXPECT_EQ(kept["title"], "Launch film");
  EXPECT_EQ(kept["currentVersion"]["versionNo"], 1);

  // The title ends in a no-break space, which has to be trimmed like an ordinary one.
  auto created =
      as_admin("POST", "/api/items", json{{"title", "  Harbour walk \u00a0"}, {"kind", "video"}});
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body["title"], "Harbour walk");
  const std::string id = created.body["id"];
  // Only the ends are trimmed; the spaces between the words stay.
  ASSERT_EQ(
      as_admin("PATCH", "/api/items/" + id, json{{"title", " Harbour walk, cut two "}}).status,
      200);
  EXPECT_EQ(as_admin("GET", "/api/items/" + id).body["title"], "Harbour walk, cut two");
  ASSERT_EQ(as_admin("POST", "/api/items/" + id + "/versions", json{{"changelog", "  First cut  "}})
                .status,
            200);
  EXPECT_EQ(as_admin("GET", "/api/items/" + id).body["currentVersion"]["changelog"], "First cut");
}

}  // namespace
