// The upload chain over HTTP: tickets, the signed PUT of the bytes, and the commit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "auth/signer.hpp"
#include "seed/media_maker.hpp"
#include "support/api.hpp"
#include "support/fixture.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"

using nlohmann::json;
using namespace testing_support;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
constexpr const char* kPassword = "Quiet-Harbour-42";

class Uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = std::make_unique<Fixture>(data());
    fx_->user("admin", "tomas.lindqvist@example.com", "Tomas Lindqvist", kPassword);
    fx_->user("rep", "jonah.mercer@example.com", "Jonah Mercer", kPassword);
    empty_ = fx_->item("Harbour walk", "video", "published", {});
  }
  void start(std::map<std::string, std::string> env = {}) {
    env.emplace("DERIVATIONS", "0");
    server_ = std::make_unique<ServerProcess>(data(), env);
    admin_ = sign_in(*server_, "tomas.lindqvist@example.com", kPassword);
    rep_ = sign_in(*server_, "jonah.mercer@example.com", kPassword);
  }
  fs::path data() const { return dir_.path() / "data"; }

  Answer ticket(const std::string& filename, const std::string& mime, const std::string& bytes,
                std::optional<std::string> sha = std::nullopt) {
    return call(*server_, "POST", "/api/artifacts/upload", admin_.access,
                json{{"itemId", empty_.item_id},
                     {"versionId", empty_.version_id},
                     {"role", "source"},
                     {"filename", filename},
                     {"mime", mime},
                     {"sizeBytes", bytes.size()},
                     {"checksumSha256", sha.value_or(crypto::sha256_hex(bytes))}});
  }
  Answer put(const std::string& url, const std::string& bytes) {
    auto c = server_->client();
    return answer_of(c.Put(path_of(url).c_str(), bytes, "video/mp4"));
  }
  Answer commit(const std::string& id, const json& body = json::object()) {
    return call(*server_, "POST", "/api/artifacts/" + id + "/commit", admin_.access, body);
  }
  // Uploads and commits one master; answers the artifact id.
  std::string upload(const std::string& filename, const std::string& mime, const std::string& bytes,
                     const json& measurements = json::object()) {
    auto t = ticket(filename, mime, bytes);
    EXPECT_EQ(t.status, 200) << t.raw;
    EXPECT_EQ(put(t.body["uploadUrl"], bytes).status, 200);
    EXPECT_EQ(commit(t.body["artifactId"], measurements).status, 200);
    return t.body["artifactId"];
  }
  json item() { return call(*server_, "GET", "/api/items/" + empty_.item_id, admin_.access).body; }
  // A whole PDF of `pages` pages, drawn by the seed tool's own maker.
  std::string pdf_bytes(int pages) {
    const auto path = dir_.path() / ("deck-" + std::to_string(pages) + ".pdf");
    seed_media::make_deck(path.string(), "Pitch", pages, {}, 0);
    return slurp(path);
  }
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  json board() { return call(*server_, "GET", "/api/publish-board", admin_.access).body; }
  std::size_t files_under(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
    return n;
  }

  TempDir dir_;
  std::unique_ptr<Fixture> fx_;
  std::unique_ptr<ServerProcess> server_;
  BuiltItem empty_;
  Session admin_, rep_;
};

TEST_F(Uploads, TicketsNameStorageByIdsOnly) {
  auto other = fx_->item("Other", "video", "draft", {});
  start({{"UPLOAD_LIMIT_BYTES", "1048576"}});
  const std::string bytes = "the master";
  std::string upper = crypto::sha256_hex(bytes);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto t = ticket("../../../etc/passwd", "video/mp4", bytes, upper);
  ASSERT_EQ(t.status, 200) << t.raw;
  const std::string id = t.body["artifactId"];
  EXPECT_EQ(t.body["storageKey"], fx_->catalogue().workspace_id() + "/" + empty_.item_id + "/" +
                                      empty_.version_id + "/" + id);
  EXPECT_EQ(
      t.body["uploadUrl"].get<std::string>().rfind(server_->base() + "/media/" + id + "?exp=", 0),
      0u);
  auto stored = fx_->catalogue().artifact(id);
  EXPECT_EQ(stored->state, "pending");
  EXPECT_EQ(stored->checksum_sha256, crypto::sha256_hex(bytes));  // lower case
  EXPECT_EQ(stored->filename, "../../../etc/passwd");  // kept as a name, never used as a path
  EXPECT_EQ(board()["pendingUploads"][0]["id"], id);

  auto put_answer = put(t.body["uploadUrl"], bytes);
  EXPECT_EQ(put_answer.status, 200);
  EXPECT_EQ(put_answer.body, json({{"artifactId", id},
                                   {"sizeBytes", bytes.size()},
                                   {"checksumSha256", crypto::sha256_hex(bytes)}}));
  EXPECT_TRUE(fs::exists(data() / "media" / "objects" / t.body["storageKey"].get<std::string>()));
  EXPECT_FALSE(fs::exists(data() / "etc"));

  struct Case {
    json change;
    int status;
    std::string error;
  };
  for (const auto& k :
       std::vector<Case>{{{{"versionId", other.version_id}},
                          404,
                          "That item or version is not in the catalogue."},
                         {{{"itemId", "abcdefghij0123456789"}},
                          404,
                          "That item or version is not in the catalogue."},
                         {{{"sizeBytes", 0}}, 400, ""},
                         {{{"checksumSha256", "abc"}}, 400, ""},
                         {{{"sizeBytes", 2000000}},
                          413,
                          "That file is larger than this console accepts (1 MiB)."}}) {
    json body{{"itemId", empty_.item_id},
              {"versionId", empty_.version_id},
              {"role", "source"},
              {"filename", "a.mp4"},
              {"mime", "video/mp4"},
              {"sizeBytes", 10},
              {"checksumSha256", std::string(64, 'a')}};
    body.update(k.change);
    auto a = call(*server_, "POST", "/api/artifacts/upload", admin_.access, body);
    EXPECT_EQ(a.status, k.status) << k.change.dump();
    if (!k.error.empty()) {
      EXPECT_EQ(a.error(), k.error);
    }
    if (k.status == 400) {
      EXPECT_TRUE(a.body.contains("details")) << a.raw;
    }
    if (k.change.contains("sizeBytes") && k.change["sizeBytes"] == 0) {
      // What the studio shows for an empty file.
      EXPECT_EQ(a.body["details"],
                json::array({{{"path", "sizeBytes"}, {"message", "This file is empty."}}}))
          << a.raw;
    }
  }
}

TEST_F(Uploads, PutKeepsOnlyMatchingBytesAndOnlyOnce) {
  start();
  const fs::path objects = data() / "media" / "objects", tmp = data() / "media" / "tmp";
  const std::string bytes(300000, 'v');

  // The wrong bytes: refused, marked failed, nothing kept anywhere.
  auto bad = ticket("clip.mp4", "video/mp4", bytes);
  const std::string bad_id = bad.body["artifactId"];
  auto wrong = put(bad.body["uploadUrl"], std::string(300000, 'w'));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body["error"],
            "The bytes that arrived do not match the SHA-256 this app computed. Nothing was kept.");
  EXPECT_EQ(fx_->catalogue().artifact(bad_id)->state, "failed");
  EXPECT_EQ(fx_->catalogue().artifact(bad_id)->error, "SHA-256 mismatch on upload");
  EXPECT_EQ(files_under(objects), 0u);
  EXPECT_EQ(files_under(tmp), 0u);
  EXPECT_EQ(put(bad.body["uploadUrl"], bytes).status, 409);  // the ticket is spent
  EXPECT_EQ(commit(bad_id).error(), "That upload failed; upload the file again.");

  // Too few bytes for what was announced.
  auto short_t = ticket("clip.mp4", "video/mp4", bytes);
  auto short_put = put(short_t.body["uploadUrl"], bytes.substr(1));
  EXPECT_EQ(short_put.status, 400);
  EXPECT_EQ(fx_->catalogue().artifact(short_t.body["artifactId"])->error,
            "size mismatch on upload");

  // The right bytes: kept once; the same address again is refused.
  auto good = ticket("clip.mp4", "video/mp4", bytes);
  const std::string id = good.body["artifactId"];
  EXPECT_EQ(commit(id).error(), "The file has not arrived in storage yet. Upload it again.");
  EXPECT_EQ(put(good.body["uploadUrl"], bytes).status, 200);
  auto again = put(good.body["uploadUrl"], bytes);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"], "This upload address was already used.");
  EXPECT_EQ(fx_->catalogue().artifact(id)->state, "uploaded");
  EXPECT_EQ(files_under(objects), 1u);
  EXPECT_EQ(files_under(tmp), 0u);

  // Addresses signed for reading, tampered with, or out of date never write.
  signer::Signer s = signer::Signer::load(std::string(kTestSigningKey), "/nonexistent");
  auto fresh = ticket("clip.mp4", "video/mp4", bytes);
  const std::string fid = fresh.body["artifactId"];
  const std::string url = fresh.body["uploadUrl"];
  for (const std::string& forged : {"/media/" + fid + "?" + s.query("GET", fid, 4000000000LL),
                                    "/media/" + fid + "?" + s.query("PUT", fid, 1000),
                                    "/media/" + id + url.substr(url.find('?')), "/media/" + fid}) {
    auto a = put(forged, bytes);
    EXPECT_EQ(a.status, 403) << forged;
    EXPECT_EQ(a.body["error"],
              "This upload address has expired or is not valid. Start the upload again.");
  }
  EXPECT_EQ(fx_->catalogue().artifact(fid)->state, "pending");
  // A refused body was read to its end: the same connection serves the next request.
  auto c = server_->client();
  c.set_keep_alive(true);
  auto refused = c.Put(path_of(url.substr(0, url.size() - 2) + "xx").c_str(), bytes, "video/mp4");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto next = c.Get("/api/sync/manifest", bearer(rep_.access));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(server_->log().find(" 400 0B"), std::string::npos) << "stray requests were parsed";
}

TEST_F(Uploads, AThreeGigabyteUploadKeepsMemoryFlat) {
  start();
  const std::uint64_t size = 3ULL << 30;
  std::vector<char> zeros(1 << 20, 0);
  crypto::Sha256 h;
  for (std::uint64_t done = 0; done < size; done += zeros.size())
    h.update(zeros.data(), zeros.size());
  const std::string sha = h.hex_digest();
  auto t = call(*server_, "POST", "/api/artifacts/upload", admin_.access,
                json{{"itemId", empty_.item_id},
                     {"versionId", empty_.version_id},
                     {"role", "source"},
                     {"filename", "walkthrough.mp4"},
                     {"mime", "video/mp4"},
                     {"sizeBytes", size},
                     {"checksumSha256", sha}});
  ASSERT_EQ(t.status, 200) << t.raw;

  auto c = server_->client();
  const long before = server_->rss_kib();
  long highest = before;
  auto res = c.Put(
      path_of(t.body["uploadUrl"]).c_str(), static_cast<std::size_t>(size),
      [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset % (256ULL << 20) < zeros.size()) highest = std::max(highest, server_->rss_kib());
        sink.write(zeros.data(), std::min(length, zeros.size()));
        return true;
      },
      "video/mp4");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  highest = std::max(highest, server_->rss_kib());
  // Three gigabytes went through; the server's memory may move by a few buffers only.
  EXPECT_LT(highest - before, 64 * 1024) << "before " << before << " KiB, highest " << highest;
  const auto key = fx_->catalogue().artifact(t.body["artifactId"])->storage_key;
  EXPECT_EQ(fs::file_size(*fx_->media().local_path(key)), size);
}

TEST_F(Uploads, CommitMeasuresReclassifiesAndRetires) {
  start();
  // The first master: committed twice, the same answer both times.
  const std::string cut = mp4_bytes("first cut");
  auto t = ticket("cut-one.mov", "video/quicktime", cut);
  const std::string first = t.body["artifactId"];
  ASSERT_EQ(put(t.body["uploadUrl"], cut).status, 200);
  auto c1 = commit(first, {{"durationMs", 0}, {"width", 1920}, {"height", nullptr}});
  auto c2 = commit(first, {{"durationMs", 9000}});
  EXPECT_EQ(c1.status, 200);
  EXPECT_EQ(c1.body, json({{"id", first}, {"status", "processing"}}));  // proxy and cover owed
  EXPECT_EQ(c2.body, c1.body);
  auto a = fx_->catalogue().artifact(first);
  EXPECT_EQ(a->state, "ready");
  EXPECT_EQ(a->duration_ms, std::nullopt);  // 0 is no measurement
  EXPECT_EQ(a->width, 1920);
  EXPECT_EQ(a->height, std::nullopt);
  EXPECT_EQ(commit("abcdefghij0123456789").status, 404);

  // A video's master is nothing a rep plays: the item waits for its proxy.
  auto m = call(*server_, "GET", "/api/sync/manifest", rep_.access).body;
  EXPECT_EQ(m["items"], json::array());
  EXPECT_TRUE(board()["lastPublishAt"].is_null());
  EXPECT_EQ(board()["derivationsInFlight"][0]["missing"], json({"proxy", "thumbnail"}));

  // A PDF as the next master turns the item into a deck, owes nothing, and retires the video
  // master with what was queued for it. It reaches the laptops at once, with the pages the
  // server counted rather than the ones the studio said, and counts as published.
  const std::string second =
      upload("Pitch.Final.PDF", "application/octet-stream", pdf_bytes(4), {{"pageCount", 12}});
  EXPECT_EQ(commit(second).body["status"], "ready");
  const json detail = item();
  EXPECT_EQ(detail["kind"], "deck");
  ASSERT_EQ(detail["currentVersion"]["artifacts"].size(), 1u);
  EXPECT_EQ(detail["currentVersion"]["artifacts"][0]["id"], second);
  EXPECT_TRUE(fx_->catalogue().artifact(first)->retired_at.has_value());
  EXPECT_EQ(board()["derivationsInFlight"].size(), 0u);
  m = call(*server_, "GET", "/api/sync/manifest", rep_.access).body;
  ASSERT_EQ(m["items"].size(), 1u);
  EXPECT_EQ(m["items"][0]["kind"], "deck");
  EXPECT_EQ(m["items"][0]["presentationArtifactId"], second);
  EXPECT_EQ(m["items"][0]["artifacts"][0]["pageCount"], 4);
  EXPECT_EQ(m["items"][0]["runtimeMs"], 4 * 30000);
  EXPECT_FALSE(board()["lastPublishAt"].is_null());
}

// A master whose name and type say nothing of its kind is known by its first bytes; a name
// that does say is never second-guessed, and bytes that announce nothing leave the kind alone.
TEST_F(Uploads, AFileWithoutNameOrTypeIsKnownByItsFirstBytes) {
  start();
  struct Case {
    const char* filename;
    std::string bytes;
    const char* kind;    // the item's kind after the commit
    const char* status;  // "processing" while derivatives are owed
    const char* mime;    // as the catalogue keeps it
  };
  const std::string octet = "application/octet-stream";
  for (const auto& c : std::vector<Case>{
           {"Quarterly review", pdf_bytes(2), "deck", "ready", "application/pdf"},
           {"harbour clip",
            std::string("\0\0\0\x20"
                        "ftypisom\0\0\x02\0isomavc1",
                        24) +
                "moov",
            "video", "processing", "video/mp4"},
           {"menu still", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), "image", "processing",
            "image/png"},
           // Nothing to go on: the kind stays the one the last master gave, and so do its rules.
           {"meeting notes", "Notes for Tuesday", "image", "processing",
            "application/octet-stream"},
           {"slides.pptx", "%PDF-1.7 named as slides", "deck", "processing",
            "application/octet-stream"},
       }) {
    auto t = ticket(c.filename, octet, c.bytes);
    ASSERT_EQ(t.status, 200) << t.raw;
    ASSERT_EQ(put(t.body["uploadUrl"], c.bytes).status, 200);
    const std::string id = t.body["artifactId"];
    const auto committed = commit(id);
    EXPECT_EQ(committed.body["status"], c.status) << c.filename;
    EXPECT_EQ(item()["kind"], c.kind) << c.filename;
    EXPECT_EQ(fx_->catalogue().artifact(id)->mime, c.mime) << c.filename;
  }
  // The PDF owed nothing: only the masters that need converting waited on the worker.
  EXPECT_EQ(board()["derivationsInFlight"][0]["missing"], json({"rendition"}));
}

// A master whose first bytes are no format the app shows its item's kind in is no file a rep can
// play from its commit on, however it is named and typed: with no converter running, only the
// commit decides, and it never reaches the manifest. A file that is what it says plays at once.
TEST_F(Uploads, AMasterThatIsNotMediaIsNeverPlayable) {
  auto draft = *fx_->catalogue().item(empty_.item_id);
  draft.status = "draft";
  fx_->catalogue().update_item(draft);
  start();
  std::mt19937 random(48);
  std::string noise(4096, '\0');
  for (auto& ch : noise) ch = static_cast<char>(random());
  struct Case {
    const char* filename;
    const char* mime;
    std::string bytes;
  };
  const auto manifest = [&] {
    return call(*server_, "GET", "/api/sync/manifest", rep_.access).body["items"];
  };
  for (const auto& c : std::vector<Case>{
           {"clip.mp4", "video/mp4", noise},
           {"clip.mp4", "video/mp4", "PK\x03\x04 an archive named as a clip"},
           {"clip.mov", "video/quicktime", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16)},
           {"still.png", "image/png", noise},
           // Nothing to go on but the bytes: the item stays a picture, and this is none.
           {"harbour still", "application/octet-stream", noise},
           {"still.jpg", "image/jpeg", mp4_bytes("a clip named as a picture")},
           {"deck.pdf", "application/pdf", "PDF-1.7 without its percent sign"},
       }) {
    const std::string id = upload(c.filename, c.mime, c.bytes);
    // Published right after its commit, before any converter could have looked at it.
    ASSERT_EQ(call(*server_, "PATCH", "/api/items/" + empty_.item_id, admin_.access,
                   json{{"status", "published"}})
                  .status,
              200);
    EXPECT_EQ(manifest(), json::array()) << c.filename << " " << c.mime;
    EXPECT_EQ(item()["playableArtifacts"], 0) << c.filename << " " << c.mime;
    EXPECT_EQ(call(*server_, "GET", "/api/artifacts/" + id + "/download", rep_.access).status, 404)
        << c.filename;
  }

  // Files that are what they say still wait for the server to read them through: a video for its
  // proxy, a picture for its cover. A PDF is opened at its commit and plays at once.
  for (const auto& c : std::vector<Case>{
           {"clip.mp4", "video/mp4", mp4_bytes("moov")},
           {"clip.webm", "video/webm", std::string("\x1a\x45\xdf\xa3\x9f\x42\x82\x84webm", 12)},
           {"still.gif", "image/gif", "GIF89a\x20\0\x20\0"},
           {"still.webp", "image/webp", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16)},
       }) {
    const std::string id = upload(c.filename, c.mime, c.bytes);
    EXPECT_EQ(manifest(), json::array()) << c.filename;
    EXPECT_EQ(item()["playableArtifacts"], 0) << c.filename;
    EXPECT_EQ(item()["converting"], true) << c.filename;
  }
  const std::string deck = upload("deck.pdf", "application/pdf", pdf_bytes(1));
  const json items = manifest();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["presentationArtifactId"], deck);
  EXPECT_EQ(item()["playableArtifacts"], 1);
}

TEST_F(Uploads, AnOlderUploadNeverReplacesANewerOne) {
  start();
  const std::string take_one = mp4_bytes("take one"), take_two = mp4_bytes("take two");
  auto older = ticket("take-one.mp4", "video/mp4", take_one);
  auto newer = ticket("take-two.mp4", "video/mp4", take_two);
  ASSERT_EQ(put(older.body["uploadUrl"], take_one).status, 200);
  ASSERT_EQ(put(newer.body["uploadUrl"], take_two).status, 200);
  const std::string old_id = older.body["artifactId"], new_id = newer.body["artifactId"];

  // The newer master committed first retires the older; the older cannot come back.
  ASSERT_EQ(commit(new_id).status, 200);
  auto late = commit(old_id);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.error(), "A newer upload replaced that file; upload it again to use it.");
  EXPECT_FALSE(fx_->catalogue().artifact(new_id)->retired_at.has_value());
  const json live = item()["currentVersion"]["artifacts"];
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["id"], new_id);

  // An older master committed while a newer one is still on its way leaves that one alone.
  auto third = ticket("take-three.mp4", "video/mp4", "take three");
  const std::string third_id = third.body["artifactId"];
  auto fourth = ticket("take-four.mp4", "video/mp4", "take four");
  ASSERT_EQ(put(third.body["uploadUrl"], "take three").status, 200);
  ASSERT_EQ(commit(third_id).status, 200);
  EXPECT_TRUE(fx_->catalogue().artifact(new_id)->retired_at.has_value());
  EXPECT_FALSE(fx_->catalogue().artifact(fourth.body["artifactId"])->retired_at.has_value());
  ASSERT_EQ(put(fourth.body["uploadUrl"], "take four").status, 200);
  EXPECT_EQ(commit(fourth.body["artifactId"]).status, 200);
  EXPECT_TRUE(fx_->catalogue().artifact(third_id)->retired_at.has_value());
}

// A video's master never reaches a rep, whole or cut short, however plainly it starts as an MP4:
// with no converter running it is neither listed nor granted, and the item waits for its proxy.
TEST_F(Uploads, AVideoMasterWholeOrCutShortNeverReachesReps) {
  start();
  const auto clip = dir_.path() / "clip.mp4";
  seed_media::make_video(
      clip.string(),
      {.pattern = "testsrc2", .codec = "h264", .seconds = 2, .width = 160, .height = 96});
  const std::string whole = slurp(clip);
  for (const auto& [name, bytes] :
       {std::pair{"whole", whole}, std::pair{"cut short", whole.substr(0, whole.size() / 2)}}) {
    const std::string id = upload("clip.mp4", "video/mp4", bytes, {{"durationMs", 6000}});
    EXPECT_EQ(call(*server_, "GET", "/api/sync/manifest", rep_.access).body["items"], json::array())
        << name;
    EXPECT_EQ(call(*server_, "GET", "/api/artifacts/" + id + "/download", rep_.access).status, 404)
        << name;
    const json detail = item();
    EXPECT_EQ(detail["playableArtifacts"], 0) << name;
    EXPECT_EQ(detail["converting"], true) << name;
    EXPECT_TRUE(detail["servedVersionNo"].is_null()) << name;
  }
}

// A PDF reaches reps only once the server has opened it whole and counted its pages: one cut
// short is refused at its commit with the reason, and never listed or granted.
TEST_F(Uploads, APdfCutShortNeverReachesReps) {
  start();
  const std::string whole = pdf_bytes(3);
  const std::string cut = whole.substr(0, whole.size() / 2);
  auto t = ticket("Pitch.pdf", "application/pdf", cut);
  ASSERT_EQ(put(t.body["uploadUrl"], cut).status, 200);
  const std::string cut_id = t.body["artifactId"];
  const auto refused = commit(cut_id, {{"pageCount", 3}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.error(),
            "Pitch.pdf did not open as a PDF: the PDF stops before its end, so it was cut short on "
            "its way here. Reps get nothing from it; export the PDF again and upload the whole "
            "file.");
  EXPECT_EQ(fx_->catalogue().artifact(cut_id)->state, "failed");
  EXPECT_EQ(call(*server_, "GET", "/api/sync/manifest", rep_.access).body["items"], json::array());
  EXPECT_EQ(call(*server_, "GET", "/api/artifacts/" + cut_id + "/download", rep_.access).status,
            404);

  // The whole file plays at once, with the pages the server counted.
  const std::string id = upload("Pitch.pdf", "application/pdf", whole, {{"pageCount", 12}});
  const json items = call(*server_, "GET", "/api/sync/manifest", rep_.access).body["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["presentationArtifactId"], id);
  EXPECT_EQ(items[0]["artifacts"][0]["pageCount"], 3);
  EXPECT_EQ(items[0]["runtimeMs"], 3 * 30000);
}

// Reps are handed the proxy and the cover of the newest version that was made current and can
// play: never its master, never a version opened with makeCurrent false, and the editor says
// which version they get.
TEST_F(Uploads, AVersionNotMadeCurrentIsNeverServed) {
  const auto film =
      fx_->item("Launch film", "video", "published",
                {{.role = "source", .bytes = mp4_bytes("master"), .mime = "video/mp4"},
                 {.role = "proxy", .bytes = "proxy", .mime = "video/mp4", .duration_ms = 6000},
                 {.role = "thumbnail", .bytes = "cover", .mime = "image/jpeg"}});
  start();
  const auto version = [&](const char* changelog, bool current) {
    auto v = call(*server_, "POST", "/api/items/" + film.item_id + "/versions", admin_.access,
                  json{{"changelog", changelog}, {"makeCurrent", current}});
    EXPECT_EQ(v.status, 200) << v.raw;
    return v.body.value("id", "");
  };
  const std::string aside = version("Side cut, not current", false);
  const std::string aside_proxy = fx_->sparse_artifact({film.item_id, aside, {}}, "proxy", 4096);
  version("Roof sequence extended", true);  // nothing uploaded into it yet

  const json items = call(*server_, "GET", "/api/sync/manifest", rep_.access).body["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["currentVersionId"], film.version_id);
  EXPECT_EQ(items[0]["versionNo"], 1);
  EXPECT_EQ(items[0]["presentationArtifactId"], film.artifact_ids.at("proxy"));
  json listed = json::array();
  for (const auto& a : items[0]["artifacts"]) listed.push_back(a["id"]);
  EXPECT_EQ(listed, json({film.artifact_ids.at("proxy"), film.artifact_ids.at("thumbnail")}));
  const auto grant = [&](const std::string& id) {
    return call(*server_, "GET", "/api/artifacts/" + id + "/download", rep_.access).status;
  };
  EXPECT_EQ(grant(film.artifact_ids.at("proxy")), 200);
  EXPECT_EQ(grant(film.artifact_ids.at("thumbnail")), 200);
  EXPECT_EQ(grant(film.artifact_ids.at("source")), 404);
  EXPECT_EQ(grant(aside_proxy), 404);
  const json detail = call(*server_, "GET", "/api/items/" + film.item_id, admin_.access).body;
  EXPECT_EQ(detail["currentVersion"]["versionNo"], 3);
  EXPECT_EQ(detail["servedVersionNo"], 1);
}

TEST_F(Uploads, ABrokenConnectionKeepsNothing) {
  start();
  const std::string bytes(300000, 'b');
  auto t = ticket("clip.mp4", "video/mp4", bytes);
  const std::string id = t.body["artifactId"];
  // Headers and a third of the body, then the connection goes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head = "PUT " + path_of(t.body["uploadUrl"]) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: video/mp4\r\n"
                           "Content-Length: " +
                           std::to_string(bytes.size()) + "\r\n\r\n" + bytes.substr(0, 100000);
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(fd);

  const fs::path tmp = data() / "media" / "tmp";
  for (int i = 0; i < 600 && files_under(tmp) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(files_under(tmp), 0u);
  EXPECT_EQ(files_under(data() / "media" / "objects"), 0u);
  EXPECT_EQ(fx_->catalogue().artifact(id)->state, "pending");
  // The ticket was never used: the whole file may still come.
  EXPECT_EQ(put(t.body["uploadUrl"], bytes).status, 200);
}

TEST_F(Uploads, AServerKilledMidUploadLeavesOnlyWhatStartUpRemoves) {
  start();
  const std::string bytes(3 << 20, 'k');
  auto t = ticket("clip.mp4", "video/mp4", bytes);
  const std::string id = t.body["artifactId"];
  RawConnection conn(server_->port());
  ASSERT_TRUE(conn.send(raw_request("PUT", path_of(t.body["uploadUrl"]),
                                    {{"Content-Type", "video/mp4"},
                                     {"Content-Length", std::to_string(bytes.size())}}) +
                        bytes.substr(0, 2 << 20)));
  // Killed once a first piece is written to disk.
  const fs::path tmp = data() / "media" / "tmp";
  auto written = [&] {
    std::uintmax_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp)) n += e.file_size();
    return n;
  };
  for (int i = 0; i < 400 && written() < (1u << 20); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(written(), 1u << 20);
  server_->kill_now();
  EXPECT_EQ(files_under(tmp), 1u);
  EXPECT_EQ(files_under(data() / "media" / "objects"), 0u);

  start();
  EXPECT_EQ(files_under(tmp), 0u);
  EXPECT_EQ(files_under(data() / "media" / "objects"), 0u);
  EXPECT_EQ(fx_->catalogue().artifact(id)->state, "pending");
  EXPECT_EQ(put(t.body["uploadUrl"], bytes).status, 200);
}

// A disk that fills up while an upload arrives: the upload is refused, its ticket marked
// failed, and nothing of it is left in the media folder.
TEST_F(Uploads, AFullDiskKeepsNothing) {
  // Room enough for the ticket (its size and a margin), taken away before the bytes come.
  const fs::path media = data() / "media";
  if (::mount("tmpfs", media.c_str(), "tmpfs", 0, "size=2g") != 0) {
    GTEST_SKIP() << "no file system can be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{media};
  start();
  const std::string bytes(3 << 20, 'f');
  auto t = ticket("large.mp4", "video/mp4", bytes);
  ASSERT_EQ(t.status, 200) << t.raw;
  const std::string id = t.body["artifactId"];
  ASSERT_EQ(::mount("tmpfs", media.c_str(), "tmpfs", MS_REMOUNT, "size=512k"), 0)
      << std::strerror(errno);
  auto a = put(t.body["uploadUrl"], bytes);
  EXPECT_EQ(a.status, 507) << a.raw;
  EXPECT_EQ(a.body["error"], "Storage is full.");
  EXPECT_EQ(fx_->catalogue().artifact(id)->state, "failed");
  EXPECT_EQ(fx_->catalogue().artifact(id)->error, "storage refused the upload");
  EXPECT_EQ(files_under(media / "objects"), 0u);
  EXPECT_EQ(files_under(media / "tmp"), 0u);
}

// An upload is checked before its client is asked for the body: a refusal comes before
// "100 Continue" and before any byte of the body was sent, and nothing is kept.
TEST_F(Uploads, AnUploadIsCheckedBeforeItsBodyIsAskedFor) {
  start();
  const std::string bytes(5000, 'c');
  const std::string length = std::to_string(bytes.size());
  auto spent = ticket("clip.mp4", "video/mp4", bytes);
  ASSERT_EQ(put(spent.body["uploadUrl"], bytes).status, 200);
  auto fresh = ticket("clip.mp4", "video/mp4", bytes);
  const std::string fresh_id = fresh.body["artifactId"];
  const std::string fresh_url = path_of(fresh.body["uploadUrl"]);
  signer::Signer s = signer::Signer::load(std::string(kTestSigningKey), "/nonexistent");
  const std::string nowhere = "abcdefghij0123456789";
  const char* kNotValid =
      "This upload address has expired or is not valid. Start the upload again.";
  struct Case {
    const char* what;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string error;
    std::string failed;  // the ticket it marks failed, with this reason
  };
  const std::map<std::string, std::string> sized{{"Content-Length", length}};
  std::vector<Case> cases = {
      {"a forged signature", fresh_url.substr(0, fresh_url.size() - 2) + "xx", sized, 403,
       kNotValid, ""},
      {"an address signed for reading",
       "/media/" + fresh_id + "?" + s.query("GET", fresh_id, 4000000000LL), sized, 403, kNotValid,
       ""},
      {"an address for no upload",
       "/media/" + nowhere + "?" + s.query("PUT", nowhere, 4000000000LL), sized, 404,
       "That upload is not in the catalogue any more.", ""},
      {"a spent ticket", path_of(spent.body["uploadUrl"]), sized, 409,
       "This upload address was already used.", ""},
  };
  struct Sized {
    const char* what;
    std::map<std::string, std::string> headers;
    int status;
    const char* error;
  };
  for (const auto& k : std::vector<Sized>{
           {"more bytes than announced",
            {{"Content-Length", "5001"}},
            413,
            "That upload is larger than the file that was announced. Nothing was kept."},
           {"fewer bytes than announced",
            {{"Content-Length", "4999"}},
            400,
            "The bytes that arrived are not the size this app announced. Nothing was kept."},
           {"bytes in chunks, of no announced length",
            {{"Transfer-Encoding", "chunked"}},
            400,
            "The bytes that arrived are not the size this app announced. Nothing was kept."},
       }) {
    auto t = ticket("clip.mp4", "video/mp4", bytes);
    cases.push_back(
        {k.what, path_of(t.body["uploadUrl"]), k.headers, k.status, k.error, t.body["artifactId"]});
  }
  for (auto& k : cases) {
    k.headers["Expect"] = "100-continue";
    k.headers["Content-Type"] = "video/mp4";
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.send(raw_request("PUT", k.target, k.headers))) << k.what;
    auto a = conn.answer(20s);
    ASSERT_TRUE(a) << k.what;
    EXPECT_EQ(a->status, k.status) << k.what;
    EXPECT_EQ(a->json().value("error", ""), k.error) << k.what;
    // Never asked, the client keeps its body: the connection ends with the refusal.
    EXPECT_EQ(a->header("connection"), "close") << k.what;
    EXPECT_TRUE(conn.closed_within(5s)) << k.what;
    if (!k.failed.empty()) {
      EXPECT_EQ(fx_->catalogue().artifact(k.failed)->state, "failed") << k.what;
      EXPECT_EQ(fx_->catalogue().artifact(k.failed)->error, "size mismatch on upload") << k.what;
    }
  }
  EXPECT_EQ(files_under(data() / "media" / "tmp"), 0u);
  EXPECT_EQ(files_under(data() / "media" / "objects"), 1u);
  EXPECT_EQ(fx_->catalogue().artifact(fresh_id)->state, "pending");

  // A sound upload is asked for its body, and kept.
  RawConnection conn(server_->port());
  ASSERT_TRUE(conn.send(raw_request(
      "PUT", fresh_url,
      {{"Content-Length", length}, {"Content-Type", "video/mp4"}, {"Expect", "100-continue"}})));
  auto go_on = conn.answer(20s);
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(conn.send(bytes));
  auto kept = conn.answer(20s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200) << kept->body;
  EXPECT_EQ(fx_->catalogue().artifact(fresh_id)->state, "uploaded");
}

// Uploads whose bytes trickle in, more of them than the server has workers (16 in tests):
// none holds one, so a rep's manifest is answered meanwhile, and each upload is kept once
// its last bytes come.
TEST_F(Uploads, SlowUploadsHoldNoWorker) {
  start();
  constexpr int kUploads = 24;
  struct Slow {
    std::string id, bytes;
    std::unique_ptr<RawConnection> conn;
    std::size_t sent = 0;
  };
  std::vector<Slow> slow;
  for (int i = 0; i < kUploads; ++i) {
    const std::string bytes =
        std::string(3000, static_cast<char>('a' + i % 26)) + std::to_string(i);
    auto t = ticket("clip-" + std::to_string(i) + ".mp4", "video/mp4", bytes);
    ASSERT_EQ(t.status, 200) << t.raw;
    auto conn = std::make_unique<RawConnection>(server_->port());
    ASSERT_TRUE(conn->send(raw_request("PUT", path_of(t.body["uploadUrl"]),
                                       {{"Content-Type", "video/mp4"},
                                        {"Content-Length", std::to_string(bytes.size())}}) +
                           bytes.substr(0, 1)));
    slow.push_back({t.body["artifactId"], bytes, std::move(conn), 1});
  }
  // A byte to each in turn, never its last.
  std::size_t next = 0;
  Trickle trickle(5ms, [&] {
    auto& u = slow[next++ % slow.size()];
    if (u.sent + 1 < u.bytes.size() && u.conn->send(u.bytes.substr(u.sent, 1))) ++u.sent;
  });

  // The bound only tells a frozen server from a busy one.
  auto c = server_->client();
  c.set_read_timeout(30, 0);
  for (int round = 0; round < 3; ++round) {
    auto manifest = c.Get("/api/sync/manifest", bearer(rep_.access));
    ASSERT_TRUE(manifest) << "no answer while slow uploads arrive";
    EXPECT_EQ(manifest->status, 200);
  }
  trickle.stop();

  // None was refused or cut off: each is kept once the rest of it comes.
  for (auto& u : slow) {
    ASSERT_TRUE(u.conn->send(u.bytes.substr(u.sent))) << u.id;
    auto a = u.conn->answer(30s);
    ASSERT_TRUE(a) << u.id;
    EXPECT_EQ(a->status, 200) << u.id << ": " << a->body;
    EXPECT_EQ(fx_->catalogue().artifact(u.id)->state, "uploaded") << u.id;
  }
  EXPECT_EQ(files_under(data() / "media" / "objects"), static_cast<std::size_t>(kUploads));
  EXPECT_EQ(files_under(data() / "media" / "tmp"), 0u);
}

}  // namespace
