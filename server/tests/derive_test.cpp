// The derivation worker in the real server: a video uploaded through the API gets its proxy
// and thumbnail, and conversions that cannot succeed land on the board with their reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/api.hpp"
#include "support/fixture.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"
#include "util/process.hpp"

using nlohmann::json;
using namespace testing_support;

namespace {

constexpr const char* kPassword = "Quiet-Harbour-42";

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A presentation in the office suite's flat XML form, one text frame per slide; `picture`, when
// given, is linked (not embedded) on the first slide.
std::string flat_presentation(int slides, const std::string& picture = "") {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation"><office:body><office:presentation>)";
  for (int i = 1; i <= slides; ++i) {
    xml += "<draw:page draw:name=\"s" + std::to_string(i) + "\">";
    if (i == 1 && !picture.empty()) {
      xml +=
          R"(<draw:frame svg:x="2cm" svg:y="8cm" svg:width="10cm" svg:height="5cm"><draw:image xlink:href="file://)" +
          picture +
          R"(" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad"/></draw:frame>)";
    }
    xml +=
        R"(<draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Slide )" +
        std::to_string(i) + "</text:p></draw:text-box></draw:frame></draw:page>";
  }
  return xml + "</office:presentation></office:body></office:document>\n";
}

const char* const kPptxMime =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";

class Derivations : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = std::make_unique<Fixture>(data());
    fx_->user("admin", "tomas.lindqvist@example.com", "Tomas Lindqvist", kPassword);
    fx_->user("rep", "jonah.mercer@example.com", "Jonah Mercer", kPassword);
    server_ = std::make_unique<ServerProcess>(data());  // the worker runs, as in production
    admin_ = sign_in(*server_, "tomas.lindqvist@example.com", kPassword);
    rep_ = sign_in(*server_, "jonah.mercer@example.com", kPassword);
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  Answer as_admin(const std::string& method, const std::string& path,
                  const std::optional<json>& body = std::nullopt) {
    return call(*server_, method, path, admin_.access, body);
  }

  // A published item with version 1 holding one committed master; answers the item id.
  std::string publish_upload(const std::string& title, const std::string& filename,
                             const std::string& mime, const std::string& bytes) {
    const std::string item =
        as_admin("POST", "/api/items", json{{"title", title}, {"kind", "video"}}).body["id"];
    const std::string version =
        as_admin("POST", "/api/items/" + item + "/versions", json{{"changelog", "First cut"}})
            .body["id"];
    const auto committed = upload_into(item, version, filename, mime, bytes);
    EXPECT_EQ(committed.body["status"], "processing");
    EXPECT_EQ(as_admin("PATCH", "/api/items/" + item, json{{"status", "published"}}).status, 200);
    return item;
  }

  // One master uploaded into a version and committed without measurements: the commit's answer.
  Answer upload_into(const std::string& item, const std::string& version,
                     const std::string& filename, const std::string& mime,
                     const std::string& bytes) {
    auto t = as_admin("POST", "/api/artifacts/upload",
                      json{{"itemId", item},
                           {"versionId", version},
                           {"role", "source"},
                           {"filename", filename},
                           {"mime", mime},
                           {"sizeBytes", bytes.size()},
                           {"checksumSha256", crypto::sha256_hex(bytes)}});
    EXPECT_EQ(t.status, 200) << t.raw;
    auto c = server_->client();
    auto put = c.Put(path_of(t.body["uploadUrl"]).c_str(), bytes, mime.c_str());
    EXPECT_TRUE(put && put->status == 200);
    return as_admin("POST", "/api/artifacts/" + t.body["artifactId"].get<std::string>() + "/commit",
                    json{{"durationMs", nullptr},
                         {"width", nullptr},
                         {"height", nullptr},
                         {"pageCount", nullptr}});
  }

  // Made by ffmpeg from its test sources: `output` options before the file name.
  void made_by_ffmpeg(const std::filesystem::path& path, const std::string& source,
                      std::vector<std::string> output) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                     "-y",     "-f",           "lavfi",     "-i",    source};
    argv.insert(argv.end(), output.begin(), output.end());
    argv.push_back(path.string());
    auto made = process::run(argv, std::chrono::seconds(60));
    ASSERT_EQ(made.exit_status, 0) << made.errors;
  }

  int rep_grant(const std::string& artifact_id) {
    return call(*server_, "GET", "/api/artifacts/" + artifact_id + "/download", rep_.access).status;
  }
  json rep_manifest() { return call(*server_, "GET", "/api/sync/manifest", rep_.access).body; }
  // The item's current master, as the studio sees it.
  json master_of(const std::string& item) {
    const json detail = as_admin("GET", "/api/items/" + item).body;
    for (const auto& a : detail["currentVersion"]["artifacts"]) {
      if (a["role"] == "source") return a;
    }
    return json();
  }

  // A small silent H.264 clip of `seconds` at `path`, made with ffmpeg.
  void silent_clip(const std::filesystem::path& path, int seconds) {
    auto made =
        process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
                      "lavfi", "-t", std::to_string(seconds), "-i", "testsrc=size=160x120:rate=10",
                      "-c:v", "libx264", "-pix_fmt", "yuv420p", path.string()},
                     std::chrono::seconds(60));
    ASSERT_EQ(made.exit_status, 0) << made.errors;
  }

  // Waits until nothing is converting any more; answers the board.
  json settled_board() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    json board;
    while (std::chrono::steady_clock::now() < deadline) {
      board = as_admin("GET", "/api/publish-board").body;
      if (board["derivationsInFlight"].empty()) return board;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "conversions did not finish: " << board.dump() << "\n" << server_->log();
    return board;
  }

  TempDir dir_;
  std::unique_ptr<Fixture> fx_;
  std::unique_ptr<ServerProcess> server_;
  Session admin_, rep_;
};

// A video reaches reps only through the proxy made from it, an MPEG-TS master as any other: the
// manifest lists the proxy and the cover, never the master, a rep is granted nothing else, and
// the length reps budget with is the proxy's as the server read it.
TEST_F(Derivations, RepsGetTheProxyAndTheCoverNeverTheMaster) {
  std::map<std::string, std::string> items;  // by the master's name
  for (const char* name : {"clip.mp4", "clip.ts"}) {
    const auto clip = dir_.path() / name;
    ASSERT_NO_FATAL_FAILURE(made_by_ffmpeg(clip, "testsrc=size=160x120:rate=10:duration=2",
                                           {"-c:v", "libx264", "-pix_fmt", "yuv420p"}));
    const bool ts = std::string(name).ends_with(".ts");
    items[name] = publish_upload(name, name, ts ? "video/mp2t" : "video/mp4", slurp(clip));
  }
  const json board = settled_board();
  EXPECT_EQ(board["processing"]["derivationFailed"], 0) << board.dump();
  const json listed = rep_manifest()["items"];
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  for (const auto& entry : listed) {
    const std::string title = entry["title"];
    std::map<std::string, json> by_role;
    for (const auto& a : entry["artifacts"]) by_role[a["role"]] = a;
    EXPECT_EQ(entry["artifacts"].size(), 2u) << title << entry.dump();
    ASSERT_TRUE(by_role.count("proxy") && by_role.count("thumbnail")) << title << entry.dump();
    EXPECT_EQ(entry["presentationArtifactId"], by_role["proxy"]["id"]) << title;
    const std::int64_t runtime = entry["runtimeMs"];
    EXPECT_EQ(runtime, by_role["proxy"]["durationMs"]) << title;
    EXPECT_GE(runtime, 1900) << title;
    EXPECT_LE(runtime, 2300) << title;
    EXPECT_EQ(rep_grant(by_role["proxy"]["id"]), 200) << title;
    EXPECT_EQ(rep_grant(by_role["thumbnail"]["id"]), 200) << title;
    const json master = master_of(items[title]);
    ASSERT_FALSE(master.is_null()) << title;
    EXPECT_EQ(rep_grant(master["id"]), 404) << title;
  }
}

// A conversion that fails leaves reps on the last version that played, and the editor is told
// what failed and what to do about it.
TEST_F(Derivations, AFailedConversionLeavesRepsOnTheLastGoodVersion) {
  const auto clip = dir_.path() / "clip.mp4";
  ASSERT_NO_FATAL_FAILURE(made_by_ffmpeg(clip, "testsrc=size=160x120:rate=10:duration=2",
                                         {"-c:v", "libx264", "-pix_fmt", "yuv420p"}));
  const std::string item = publish_upload("Harbour walk", "clip.mp4", "video/mp4", slurp(clip));
  settled_board();
  const json before = rep_manifest()["items"];
  ASSERT_EQ(before.size(), 1u);

  // The next master is cut short: its index was to come at its end, so nothing can read it.
  const auto whole = dir_.path() / "walk.mov";
  ASSERT_NO_FATAL_FAILURE(made_by_ffmpeg(whole, "testsrc=size=160x120:rate=10:duration=2",
                                         {"-c:v", "mjpeg", "-q:v", "5"}));
  const std::string bytes = slurp(whole);
  const std::string version =
      as_admin("POST", "/api/items/" + item + "/versions", json{{"changelog", "Longer walk"}})
          .body["id"];
  EXPECT_EQ(
      upload_into(item, version, "walk.mov", "video/quicktime", bytes.substr(0, bytes.size() / 2))
          .status,
      200);
  settled_board();

  const json after = rep_manifest()["items"];
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["versionNo"], 1);
  EXPECT_EQ(after[0]["presentationArtifactId"], before[0]["presentationArtifactId"]);
  EXPECT_EQ(rep_grant(master_of(item)["id"]), 404);
  const json detail = as_admin("GET", "/api/items/" + item).body;
  EXPECT_EQ(detail["servedVersionNo"], 1);
  EXPECT_EQ(detail["converting"], false);
  EXPECT_EQ(detail["playableArtifacts"], 0);
  const std::string failure = detail.value("conversionFailure", json("")).is_string()
                                  ? detail["conversionFailure"].get<std::string>()
                                  : "";
  EXPECT_EQ(
      failure.rfind("The version reps play could not be made from walk.mov: ffmpeg exited", 0), 0u)
      << detail.dump();
  EXPECT_TRUE(failure.ends_with(
      "Upload the master again, whole: an H.264 MP4 or a QuickTime file converts surely."))
      << failure;
}

// A new master committed into the version reps are given: they keep the file they were handed
// while the new one converts and when its conversion fails (the editor says so), and are handed
// the new file, with its own length and size, once it was made.
TEST_F(Derivations, ANewMasterInTheServedVersionTakesNothingFromRepsUntilItsFilePlays) {
  const auto first = dir_.path() / "first.mp4";
  ASSERT_NO_FATAL_FAILURE(made_by_ffmpeg(first, "testsrc=size=160x120:rate=10:duration=2",
                                         {"-c:v", "libx264", "-pix_fmt", "yuv420p"}));
  const std::string item = publish_upload("Harbour walk", "first.mp4", "video/mp4", slurp(first));
  settled_board();
  const json before = rep_manifest()["items"];
  ASSERT_EQ(before.size(), 1u) << before.dump();
  const std::string version = before[0]["currentVersionId"];
  const std::string old_proxy = before[0]["presentationArtifactId"];
  const auto editor = [&] { return as_admin("GET", "/api/items/" + item).body; };

  // A master cut short: nothing can be made of it.
  const auto whole = dir_.path() / "walk.mov";
  ASSERT_NO_FATAL_FAILURE(made_by_ffmpeg(whole, "testsrc=size=160x120:rate=10:duration=2",
                                         {"-c:v", "mjpeg", "-q:v", "5"}));
  const std::string bytes = slurp(whole);
  EXPECT_EQ(
      upload_into(item, version, "walk.mov", "video/quicktime", bytes.substr(0, bytes.size() / 2))
          .status,
      200);
  settled_board();
  EXPECT_EQ(rep_manifest()["items"], before);
  EXPECT_EQ(rep_grant(old_proxy), 200);
  json detail = editor();
  EXPECT_EQ(detail["servedVersionNo"], 1);
  EXPECT_EQ(detail["keptMaster"], "first.mp4") << detail.dump();
  EXPECT_EQ(detail["playableArtifacts"], 0);
  EXPECT_EQ(detail["conversionFailure"].get<std::string>().rfind(
                "The version reps play could not be made from walk.mov", 0),
            0u)
      << detail.dump();

  // A good master while the server cannot convert: it waits, and reps keep their file.
  server_.reset();
  server_ = std::make_unique<ServerProcess>(
      data(), std::map<std::string, std::string>{{"PATH", (dir_.path() / "none").string()}});
  const auto second = dir_.path() / "second.mp4";
  ASSERT_NO_FATAL_FAILURE(made_by_ffmpeg(second, "testsrc=size=320x240:rate=10:duration=4",
                                         {"-c:v", "libx264", "-pix_fmt", "yuv420p"}));
  const auto committed = upload_into(item, version, "second.mp4", "video/mp4", slurp(second));
  EXPECT_EQ(committed.body["status"], "processing") << committed.raw;
  EXPECT_EQ(rep_manifest()["items"], before);
  EXPECT_EQ(rep_grant(old_proxy), 200);
  detail = editor();
  EXPECT_EQ(detail["converting"], true);
  EXPECT_EQ(detail["servedVersionNo"], 1);
  EXPECT_EQ(detail["keptMaster"], "first.mp4") << detail.dump();

  // Converted: reps are handed the new file, measured as it plays, and no longer the old one.
  server_.reset();
  server_ = std::make_unique<ServerProcess>(data());
  settled_board();
  const json after = rep_manifest()["items"];
  ASSERT_EQ(after.size(), 1u) << after.dump();
  EXPECT_EQ(after[0]["currentVersionId"], version);
  const std::string new_proxy = after[0]["presentationArtifactId"];
  EXPECT_NE(new_proxy, old_proxy);
  json proxy;
  for (const auto& a : after[0]["artifacts"]) {
    if (a["id"] == new_proxy) proxy = a;
  }
  ASSERT_EQ(proxy["role"], "proxy") << after.dump();
  EXPECT_EQ(proxy["filename"], "second-proxy.mp4");
  EXPECT_GE(proxy["durationMs"].get<std::int64_t>(), 3900);
  EXPECT_EQ(after[0]["runtimeMs"], proxy["durationMs"]);
  EXPECT_EQ(rep_grant(new_proxy), 200);
  EXPECT_EQ(rep_grant(old_proxy), 404);
  detail = editor();
  EXPECT_TRUE(detail["keptMaster"].is_null()) << detail.dump();
  EXPECT_EQ(detail["playableArtifacts"], 1);
}

// Every count and hint of what reps get follows the manifest: on a catalogue with a good video, a
// video whose proxy failed, one whose new version failed (reps keep v1 and its cover), a
// published item with no file and a good draft.
TEST_F(Derivations, TheBoardAndTheCatalogueCallLiveWhatTheManifestLists) {
  const auto clip = dir_.path() / "clip.mp4";
  ASSERT_NO_FATAL_FAILURE(made_by_ffmpeg(clip, "testsrc=size=160x120:rate=10:duration=2",
                                         {"-c:v", "libx264", "-pix_fmt", "yuv420p"}));
  const auto whole = dir_.path() / "walk.mov";
  ASSERT_NO_FATAL_FAILURE(made_by_ffmpeg(whole, "testsrc=size=160x120:rate=10:duration=2",
                                         {"-c:v", "mjpeg", "-q:v", "5"}));
  const std::string good = slurp(clip);
  const std::string cut = slurp(whole).substr(0, slurp(whole).size() / 2);

  const std::string plays = publish_upload("Plays", "clip.mp4", "video/mp4", good);
  const std::string broken = publish_upload("Proxy failed", "walk.mov", "video/quicktime", cut);
  const std::string kept = publish_upload("Kept on v1", "clip.mp4", "video/mp4", good);
  settled_board();
  const std::string v2 =
      as_admin("POST", "/api/items/" + kept + "/versions", json{{"changelog", "Recut"}}).body["id"];
  EXPECT_EQ(upload_into(kept, v2, "walk.mov", "video/quicktime", cut).status, 200);
  const std::string empty =
      as_admin("POST", "/api/items", json{{"title", "No file"}, {"kind", "video"}}).body["id"];
  as_admin("POST", "/api/items/" + empty + "/versions", json{{"changelog", "First"}});
  EXPECT_EQ(as_admin("PATCH", "/api/items/" + empty, json{{"status", "published"}}).status, 200);
  const std::string draft =
      as_admin("POST", "/api/items", json{{"title", "Draft"}, {"kind", "video"}}).body["id"];
  const std::string draft_version =
      as_admin("POST", "/api/items/" + draft + "/versions", json{{"changelog", "First"}})
          .body["id"];
  upload_into(draft, draft_version, "clip.mp4", "video/mp4", good);
  const json board = settled_board();

  const json listed = rep_manifest()["items"];
  std::set<std::string> in_manifest;
  json kept_entry;
  for (const auto& entry : listed) {
    in_manifest.insert(entry["itemId"].get<std::string>());
    if (entry["itemId"] == kept) kept_entry = entry;
  }
  EXPECT_EQ(in_manifest, (std::set<std::string>{plays, kept}));

  EXPECT_EQ(board["counts"]["published"], 4);
  EXPECT_EQ(board["counts"]["live"], in_manifest.size()) << board.dump();
  std::map<std::string, std::string> unplayable;
  for (const auto& row : board["unplayable"]) unplayable[row["id"]] = row["reason"];
  EXPECT_EQ(unplayable, (std::map<std::string, std::string>{{broken, "conversion-failed"},
                                                            {empty, "no-upload"}}))
      << board.dump();
  std::map<std::string, std::string> reps;  // of each failed master's item
  for (const auto& row : board["failedArtifacts"]) reps[row["itemId"]] = row["reps"];
  EXPECT_EQ(reps, (std::map<std::string, std::string>{{broken, "nothing"}, {kept, "earlier-file"}}))
      << board.dump();

  std::set<std::string> live_in_list;
  const auto list = as_admin("GET", "/api/items?take=200");
  for (const auto& row : list.body["items"]) {
    if (row["live"] == true) live_in_list.insert(row["id"].get<std::string>());
  }
  EXPECT_EQ(live_in_list, in_manifest);

  // The editor's cover is the one reps get with v1, though v2 has none.
  std::string cover_id;
  for (const auto& a : kept_entry["artifacts"]) {
    if (a["role"] == "thumbnail") cover_id = a["id"];
  }
  ASSERT_FALSE(cover_id.empty()) << kept_entry.dump();
  const json detail = as_admin("GET", "/api/items/" + kept).body;
  EXPECT_EQ(detail["servedVersionNo"], 1);
  ASSERT_TRUE(detail["coverUrl"].is_string()) << detail.dump();
  EXPECT_NE(detail["coverUrl"].get<std::string>().find("/media/" + cover_id + "?"),
            std::string::npos)
      << detail.dump();
}

// A picture in a format the app does not show reaches reps as a PNG the server made of it; one
// the converter cannot read says which formats reps can be shown.
TEST_F(Derivations, APictureTheAppCannotShowReachesRepsAsAPng) {
  const auto tiff = dir_.path() / "still.tiff";
  ASSERT_NO_FATAL_FAILURE(made_by_ffmpeg(tiff, "testsrc=size=64x48", {"-frames:v", "1"}));
  const std::string still = publish_upload("Still", "still.tiff", "image/tiff", slurp(tiff));
  const std::string broken = publish_upload("Broken still", "broken.tiff", "image/tiff",
                                            std::string("II*\0", 4) + std::string(2000, '\x11'));
  settled_board();

  const json listed = rep_manifest()["items"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const json entry = listed[0];
  EXPECT_EQ(entry["itemId"], still);
  EXPECT_EQ(entry["kind"], "image");
  json presentation;
  for (const auto& a : entry["artifacts"]) {
    if (a["id"] == entry["presentationArtifactId"]) presentation = a;
  }
  EXPECT_EQ(presentation["role"], "rendition") << entry.dump();
  EXPECT_EQ(presentation["mime"], "image/png");
  EXPECT_EQ(presentation["filename"], "still.png");
  EXPECT_EQ(presentation["width"], 64);
  EXPECT_EQ(presentation["height"], 48);
  EXPECT_EQ(rep_grant(presentation["id"]), 200);
  EXPECT_EQ(rep_grant(master_of(still)["id"]), 404);

  const json detail = as_admin("GET", "/api/items/" + broken).body;
  EXPECT_TRUE(detail["servedVersionNo"].is_null());
  const std::string failure = detail.value("conversionFailure", json("")).is_string()
                                  ? detail["conversionFailure"].get<std::string>()
                                  : "";
  EXPECT_TRUE(
      failure.ends_with("Reps can be shown PNG, JPEG, WebP, AVIF and GIF pictures: save it "
                        "as one of those and upload that."))
      << detail.dump();
}

TEST_F(Derivations, AnUploadedVideoGetsItsProxyAndCover) {
  const auto clip = dir_.path() / "clip.mov";
  auto made = process::run({"ffmpeg",    "-hide_banner", "-loglevel",
                            "error",     "-nostdin",     "-y",
                            "-f",        "lavfi",        "-t",
                            "3",         "-i",           "testsrc=size=320x240:rate=25",
                            "-f",        "lavfi",        "-t",
                            "3",         "-i",           "sine=frequency=440",
                            "-c:v",      "libx264",      "-pix_fmt",
                            "yuv420p",   "-c:a",         "aac",
                            "-shortest", clip.string()},
                           std::chrono::seconds(60));
  ASSERT_EQ(made.exit_status, 0) << made.errors;
  const std::string item = publish_upload("Clip", "clip.mov", "video/quicktime", slurp(clip));

  const json board = settled_board();
  EXPECT_EQ(board["processing"]["derivationFailed"], 0) << board.dump();
  const json manifest = call(*server_, "GET", "/api/sync/manifest", admin_.access).body;
  ASSERT_EQ(manifest["items"].size(), 1u);
  const json entry = manifest["items"][0];
  EXPECT_EQ(entry["itemId"], item);
  std::map<std::string, json> by_role;
  for (const auto& a : entry["artifacts"]) by_role[a["role"]] = a;
  ASSERT_TRUE(by_role.count("proxy") && by_role.count("thumbnail")) << entry.dump();
  EXPECT_EQ(entry["presentationArtifactId"], by_role["proxy"]["id"]);
  EXPECT_EQ(by_role["proxy"]["mime"], "video/mp4");
  EXPECT_EQ(by_role["proxy"]["filename"], "clip-proxy.mp4");
  EXPECT_EQ(by_role["thumbnail"]["mime"], "image/jpeg");
  EXPECT_EQ(by_role["thumbnail"]["width"], 320);
  // The runtime comes from what was measured, not from the three-minute default.
  const std::int64_t runtime = entry["runtimeMs"];
  EXPECT_EQ(runtime, by_role["proxy"]["durationMs"]);
  EXPECT_GE(runtime, 2900);
  EXPECT_LE(runtime, 3200);
  // Reps are handed the proxy and its cover, never the master.
  EXPECT_EQ(entry["artifacts"].size(), 2u) << entry.dump();
  const json master = as_admin("GET", "/api/items/" + item).body["currentVersion"]["artifacts"][0];
  EXPECT_EQ(master["role"], "source");
  EXPECT_EQ(master["durationMs"].is_null(), false);  // measured without erasing
  EXPECT_EQ(entry["payloadBytes"], by_role["proxy"]["sizeBytes"].get<std::int64_t>() +
                                       by_role["thumbnail"]["sizeBytes"].get<std::int64_t>());

  // The stored bytes are what the manifest says they are.
  auto c = server_->client();
  const json grant =
      as_admin("GET", "/api/artifacts/" + by_role["proxy"]["id"].get<std::string>() + "/download")
          .body;
  auto bytes = c.Get(path_of(grant["url"]).c_str());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(crypto::sha256_hex(bytes->body), by_role["proxy"]["checksumSha256"]);
}

TEST_F(Derivations, ConversionsThatCannotSucceedLandOnTheBoard) {
  const std::string broken =
      publish_upload("Broken", "broken.mp4", "video/mp4", std::string(4096, '\x07'));
  const bool office = process::on_path("libreoffice") || process::on_path("soffice");
  const std::string slides =
      publish_upload("Slides", "pitch.pptx", kPptxMime, "PK\x03\x04 not really slides");

  const json board = settled_board();
  std::map<std::string, json> failed;
  for (const auto& row : board["failedArtifacts"]) failed[row["itemId"]] = row;
  ASSERT_TRUE(failed.count(broken)) << board.dump();
  const std::string error = failed[broken]["error"];
  EXPECT_EQ(error.rfind("proxy: ffmpeg exited with status", 0), 0u) << error;
  EXPECT_NE(error.find("thumbnail: ffmpeg exited with status"), std::string::npos) << error;
  EXPECT_EQ(failed[broken]["filename"], "broken.mp4");
  ASSERT_TRUE(failed.count(slides)) << board.dump();
  EXPECT_EQ(failed[slides]["error"],
            office
                ? "rendition: the presentation converter could not read this file"
                : "rendition: no presentation converter is installed on the console (libreoffice)");
  // Counted by master, as the list has them: the broken video's two failures are one file.
  EXPECT_EQ(board["processing"]["derivationFailed"], 2);
  EXPECT_EQ(board["processing"]["derivationFailed"], board["failedArtifacts"].size());
  // The tool's reason stays; where the server keeps its files does not reach the board.
  EXPECT_NE(error.find("Invalid data found when processing input"), std::string::npos) << error;
  for (const auto& row : board["failedArtifacts"]) {
    const std::string e = row["error"];
    EXPECT_EQ(e.find('/'), std::string::npos) << e;
    EXPECT_EQ(e.find(data().string()), std::string::npos) << e;
  }
  // The log keeps the whole of it.
  EXPECT_NE(server_->log().find("/media/"), std::string::npos);
  // Nothing half-made was kept.
  EXPECT_EQ(as_admin("GET", "/api/items/" + broken).body["currentVersion"]["artifacts"].size(), 1u);
  // The worker clears a job's folder just after it records the outcome.
  const auto work = data() / "work";
  for (int i = 0; i < 600 && std::filesystem::exists(work) && !std::filesystem::is_empty(work);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(std::filesystem::exists(work) && !std::filesystem::is_empty(work));
}

// A master nothing can show is no file a rep can play, in the editor as on the board, and the
// manifest gives no rep the broken file to present.
TEST_F(Derivations, AMasterNothingCanShowCountsAsUnplayableEverywhere) {
  const std::string broken =
      publish_upload("Broken", "broken.mp4", "video/mp4", std::string(4096, '\x07'));
  const std::string slides =
      publish_upload("Slides", "pitch.pptx", kPptxMime, "PK\x03\x04 not really slides");

  const json board = settled_board();
  json unplayable = json::array();
  for (const auto& row : board["unplayable"]) unplayable.push_back(row["id"]);
  for (const auto& [name, item] : {std::pair{"video", broken}, std::pair{"deck", slides}}) {
    const json detail = as_admin("GET", "/api/items/" + item).body;
    EXPECT_EQ(detail["playableArtifacts"], 0) << name << detail.dump();
    EXPECT_EQ(detail["converting"], false) << name;
    EXPECT_EQ(detail["currentVersion"]["artifacts"].size(), 1u) << name;  // the master is kept
    EXPECT_NE(std::find(unplayable.begin(), unplayable.end(), item), unplayable.end())
        << name << board.dump();
  }
  EXPECT_EQ(call(*server_, "GET", "/api/sync/manifest", admin_.access).body["items"],
            json::array());

  // A master that can be read keeps counting while its conversions run and after.
  const auto clip = dir_.path() / "clip.mp4";
  ASSERT_NO_FATAL_FAILURE(silent_clip(clip, 1));
  const std::string fine = publish_upload("Fine", "clip.mp4", "video/mp4", slurp(clip));
  settled_board();
  EXPECT_EQ(as_admin("GET", "/api/items/" + fine).body["playableArtifacts"], 1);  // the proxy
}

TEST_F(Derivations, AMasterCannotPointTheConverterAtOtherFiles) {
  // A real video elsewhere on this machine, and a playlist naming it uploaded as a "video".
  const auto elsewhere = dir_.path() / "elsewhere.mp4";
  ASSERT_NO_FATAL_FAILURE(silent_clip(elsewhere, 2));
  const std::string playlist = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\nfile://" +
                               elsewhere.string() + "\n#EXT-X-ENDLIST\n";
  const std::string item = publish_upload("Playlist", "innocent.mp4", "video/mp4", playlist);

  const json board = settled_board();
  // Its proxy and its cover both failed: one master, one problem.
  EXPECT_EQ(board["processing"]["derivationFailed"], 1) << board.dump();
  EXPECT_EQ(board["failedArtifacts"][0]["error"].get<std::string>().find("proxy: "), 0u)
      << board.dump();
  // Nothing was made from the other file.
  const json detail = as_admin("GET", "/api/items/" + item).body;
  ASSERT_EQ(detail["currentVersion"]["artifacts"].size(), 1u);
  EXPECT_EQ(detail["currentVersion"]["artifacts"][0]["role"], "source");
}

TEST_F(Derivations, APresentationBecomesAPdfDeckWithItsPageCount) {
  ASSERT_TRUE(process::on_path("soffice")) << "scripts/bootstrap installs the office suite";
  // The fixture: three slides written as flat XML, saved as .pptx by the same suite.
  const auto flat = dir_.path() / "pitch.fodp";
  {
    std::ofstream out(flat, std::ios::binary);
    out << flat_presentation(3);
  }
  auto made =
      process::run({"soffice", "--headless", "--norestore",
                    "-env:UserInstallation=file://" + (dir_.path() / "office").string(),
                    "--convert-to", "pptx", "--outdir", dir_.path().string(), flat.string()},
                   std::chrono::seconds(300));
  ASSERT_EQ(made.exit_status, 0) << made.errors;
  const std::string pptx = slurp(dir_.path() / "pitch.pptx");
  ASSERT_EQ(pptx.rfind("PK\x03\x04", 0), 0u);
  const std::string item = publish_upload("Pitch", "Q3 pitch.pptx", kPptxMime, pptx);

  const json board = settled_board();
  EXPECT_EQ(board["processing"]["derivationFailed"], 0) << board.dump() << server_->log();
  const json manifest = call(*server_, "GET", "/api/sync/manifest", admin_.access).body;
  ASSERT_EQ(manifest["items"].size(), 1u) << manifest.dump();
  const json entry = manifest["items"][0];
  EXPECT_EQ(entry["itemId"], item);
  EXPECT_EQ(entry["kind"], "deck");
  json presented;
  for (const auto& a : entry["artifacts"]) {
    if (a["id"] == entry["presentationArtifactId"]) presented = a;
  }
  ASSERT_TRUE(presented.is_object()) << entry.dump();
  EXPECT_EQ(presented["role"], "rendition");
  EXPECT_EQ(presented["mime"], "application/pdf");
  EXPECT_EQ(presented["filename"], "Q3 pitch.pdf");
  EXPECT_EQ(presented["pageCount"], 3);
  EXPECT_EQ(entry["runtimeMs"], 3 * 30000);

  // What a rep downloads is that PDF, as the manifest describes it.
  auto c = server_->client();
  const json grant =
      as_admin("GET", "/api/artifacts/" + presented["id"].get<std::string>() + "/download").body;
  auto bytes = c.Get(path_of(grant["url"]).c_str());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->body.rfind("%PDF-", 0), 0u);
  EXPECT_EQ(crypto::sha256_hex(bytes->body), presented["checksumSha256"]);
}

TEST_F(Derivations, APresentationCannotPullOtherFilesIntoItsRendition) {
  // A picture elsewhere on this machine, linked from a presentation uploaded as ".pptx" (the
  // suite reads a file by its content, not its name).
  const auto picture = dir_.path() / "elsewhere.png";
  auto drawn =
      process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                    "-i", "color=red:size=200x100", "-frames:v", "1", picture.string()},
                   std::chrono::seconds(60));
  ASSERT_EQ(drawn.exit_status, 0) << drawn.errors;
  const std::string item =
      publish_upload("Linked", "linked.pptx", kPptxMime, flat_presentation(2, picture.string()));

  const json board = settled_board();
  EXPECT_EQ(board["processing"]["derivationFailed"], 0) << board.dump() << server_->log();
  const json detail = as_admin("GET", "/api/items/" + item).body;
  json rendition;
  for (const auto& a : detail["currentVersion"]["artifacts"]) {
    if (a["role"] == "rendition") rendition = a;
  }
  ASSERT_TRUE(rendition.is_object()) << detail.dump();
  EXPECT_EQ(rendition["pageCount"], 2);
  auto c = server_->client();
  const json grant =
      as_admin("GET", "/api/artifacts/" + rendition["id"].get<std::string>() + "/download").body;
  auto bytes = c.Get(path_of(grant["url"]).c_str());
  ASSERT_TRUE(bytes);
  const auto pdf = dir_.path() / "rendition.pdf";
  {
    std::ofstream out(pdf, std::ios::binary);
    out << bytes->body;
  }
  // pdfimages lists one line per picture after its two heading lines.
  auto listed = process::run({"pdfimages", "-list", pdf.string()}, std::chrono::seconds(60));
  ASSERT_EQ(listed.exit_status, 0) << listed.errors;
  EXPECT_EQ(std::count(listed.output.begin(), listed.output.end(), '\n'), 2) << listed.output;
}

}  // namespace
