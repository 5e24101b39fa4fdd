// The catalogue file and the media folder as serve finds them at start: a damaged or newer
// catalogue is refused with a sentence that says what to do, and the partial files of
// uploads a kill interrupted are cleared away.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "support/api.hpp"
#include "support/fixture.hpp"
#include "support/seeded.hpp"
#include "support/server_process.hpp"
#include "util/crypto.hpp"
#include "util/process.hpp"

using namespace testing_support;

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs one statement on the file with SQLite itself, outside the server.
void sql(const fs::path& db, const std::string& statement) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(c, statement.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(c);
}

int newest_schema(const fs::path& db) {
  sqlite3* c = nullptr;
  sqlite3_open(db.c_str(), &c);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, "SELECT MAX(version) FROM schema_version", -1, &st, nullptr);
  const int version = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(c);
  return version;
}

RunResult serve(const fs::path& data) {
  return run_command({"serve", "--data", data.string(), "--listen", "127.0.0.1:0"}, "",
                     {{"MEDIA_SIGNING_KEY", kTestSigningKey}, {"DERIVATIONS", "0"}});
}

TEST(CatalogueFile, ADamagedOrNewerCatalogueIsRefusedAndLeftAsItWas) {
  struct Case {
    std::string name;
    // Changes the seeded catalogue; gives the start and the end of the refusal.
    std::function<std::pair<std::string, std::string>(const fs::path& db)> spoil;
  };
  const std::vector<Case> cases = {
      {"8 KiB of random bytes in its middle",
       [](const fs::path& db) {
         const auto size = fs::file_size(db);
         std::string noise(8192, '\0');
         std::mt19937 random(31);
         for (char& c : noise) c = static_cast<char>(random());
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(size / 2));
         f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
         return std::pair{"refusing to start: the catalogue " + db.string() +
                              " is damaged (SQLite's quick check found: ",
                          "); restore it from the last backup, then start again"};
       }},
      {"a schema newer than this program's",
       [](const fs::path& db) {
         const int known = newest_schema(db);
         sql(db, "INSERT INTO schema_version (version, applied_at) VALUES (" +
                     std::to_string(known + 1) + ", '2031-01-01T00:00:00.000Z')");
         return std::pair{"refusing to start: the catalogue " + db.string() +
                              " has schema version " + std::to_string(known + 1) +
                              ", but this catalogue-server knows versions up to " +
                              std::to_string(known) +
                              "; run the newer catalogue-server that wrote it, or restore a "
                              "backup made by this one",
                          std::string()};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir.path() / "data";
    copy_seeded_catalogue(data);
    const fs::path db = data / "catalogue.db";
    ASSERT_FALSE(fs::exists(db.string() + "-wal"));
    const auto [begins, ends] = c.spoil(db);
    const std::string before = slurp(db);

    const auto r = serve(data);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
    const std::string prefix = "catalogue-server: ";
    ASSERT_EQ(r.err.rfind(prefix + begins, 0), 0u) << r.err;
    const std::string rest = r.err.substr(prefix.size() + begins.size());
    // One sentence on one line; a finding, when there is one, is the check's own words.
    ASSERT_GE(rest.size(), ends.size() + 1) << r.err;
    EXPECT_EQ(rest.substr(rest.size() - ends.size() - 1), ends + "\n") << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (!ends.empty()) {
      EXPECT_GT(rest.size(), ends.size() + 1) << "no finding: " << r.err;
    }
    // Nothing was written into the refused file.
    EXPECT_EQ(slurp(db), before);
  }
}

TEST(CatalogueFile, PartialUploadsOfAKilledServerAreRemovedAtStart) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  { ServerProcess first(data, {{"DERIVATIONS", "0"}}); }
  const fs::path tmp = data / "media" / "tmp";
  // What a kill in the middle of two uploads leaves, beside what is not an upload's.
  std::ofstream(tmp / "a1b2c3-d4e5f6.part") << "half of a film";
  std::ofstream(tmp / "f7e8d9-c0b1a2.part") << "";
  std::ofstream(tmp / "notes.txt") << "kept";
  fs::create_directories(tmp / "folder.part");

  ServerProcess second(data, {{"DERIVATIONS", "0"}});
  EXPECT_FALSE(fs::exists(tmp / "a1b2c3-d4e5f6.part"));
  EXPECT_FALSE(fs::exists(tmp / "f7e8d9-c0b1a2.part"));
  EXPECT_TRUE(fs::exists(tmp / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(tmp / "folder.part"));
}

// A catalogue written before files were marked as read through and versions as made current
// keeps serving what it served: every committed file keeps its standing, and a version counts as
// made current when it is current or was published; one kept aside stays aside.
TEST(CatalogueFile, ACatalogueFromBeforeReadFilesServesWhatItServed) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  std::string before;
  BuiltItem film;
  std::string aside;
  {
    Fixture fx(data);
    fx.item("Lobby render", "image", "published",
            {{.role = "source", .bytes = "png", .mime = "image/png"}});
    fx.item("Pitch", "deck", "published",
            {{.role = "source", .bytes = "%PDF", .mime = "application/pdf", .page_count = 4}});
    film = fx.item("Launch film", "video", "published",
                   {{.role = "proxy", .bytes = "proxy", .mime = "video/mp4", .duration_ms = 6000}});
    records::Version v;
    v.id = aside = crypto::random_id();
    v.item_id = film.item_id;
    v.version_no = 2;
    v.changelog = "Side cut";
    v.created_at = "2025-02-01T00:00:00.000Z";
    fx.catalogue().insert_version(v);
    before = nlohmann::json::parse(fx.catalogue().manifest_document().second)["items"].dump();
  }
  sql(data / "catalogue.db",
      "ALTER TABLE artifacts DROP COLUMN opened; ALTER TABLE versions DROP COLUMN made_current; "
      "ALTER TABLE artifacts DROP COLUMN read_again; "
      "DELETE FROM schema_version WHERE version IN (6, 7);");

  Fixture fx(data);
  // Every entry built afresh from the migrated rows.
  for (const auto& item : fx.catalogue().items()) fx.catalogue().update_item(item);
  EXPECT_EQ(nlohmann::json::parse(fx.catalogue().manifest_document().second)["items"].dump(),
            before);
  for (const auto& v : fx.catalogue().versions_of(film.item_id)) {
    EXPECT_EQ(v.made_current, v.id == film.version_id) << v.version_no;
  }
  EXPECT_EQ(fx.catalogue().versions_of(film.item_id).size(), 2u);
  EXPECT_FALSE(aside.empty());
}

// Masters committed before each was read at its commit are read again at start, in the
// background, by today's rule: a cut-short PDF is no longer handed and the editor says why; a
// TIFF gets the PNG reps can be shown; a whole PDF stays as it was.
TEST(CatalogueFile, MastersCommittedBeforeTheRuleAreReadAgainAtStart) {
  if (!process::on_path("ffmpeg") || !process::on_path("pdfinfo")) GTEST_SKIP();
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path tiff = dir.path() / "still.tiff";
  const auto made =
      process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                    "-i", "testsrc=size=64x48", "-frames:v", "1", tiff.string()},
                   std::chrono::seconds(60));
  ASSERT_EQ(made.exit_status, 0) << made.errors;
  const std::string whole_pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
      "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
      "trailer<</Root 1 0 R>>\n%%EOF\n";
  BuiltItem cut, whole, still;
  {
    Fixture fx(data);
    fx.user("admin", "tomas.lindqvist@example.com", "Tomas Lindqvist", "Quiet-Harbour-42");
    fx.user("rep", "jonah.mercer@example.com", "Jonah Mercer", "Quiet-Harbour-42");
    // As the earlier server kept them: every committed file counted as opened.
    cut = fx.item("Cut deck", "deck", "published",
                  {{.role = "source",
                    .bytes = whole_pdf.substr(0, whole_pdf.size() / 2),
                    .mime = "application/pdf",
                    .page_count = 4}});
    whole = fx.item("Whole deck", "deck", "published",
                    {{.role = "source", .bytes = whole_pdf, .mime = "application/pdf"}});
    still = fx.item("Still", "image", "published",
                    {{.role = "source", .bytes = slurp(tiff), .mime = "image/tiff"}});
  }
  sql(data / "catalogue.db",
      "ALTER TABLE artifacts DROP COLUMN read_again; DELETE FROM schema_version WHERE version = "
      "7;");

  ServerProcess server(data);
  const auto admin = sign_in(server, "tomas.lindqvist@example.com", "Quiet-Harbour-42");
  const auto rep = sign_in(server, "jonah.mercer@example.com", "Quiet-Harbour-42");
  // What reps are handed once the masters were read again and the PNG was made.
  std::map<std::string, nlohmann::json> listed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    listed.clear();
    const auto manifest = call(server, "GET", "/api/sync/manifest", rep.access);
    for (const auto& entry : manifest.body["items"]) listed[entry["itemId"]] = entry;
    if (!listed.count(cut.item_id) && listed.count(still.item_id) &&
        listed[still.item_id]["presentationArtifactId"] != still.artifact_ids["source"]) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_FALSE(listed.count(cut.item_id)) << server.log();
  ASSERT_TRUE(listed.count(whole.item_id)) << server.log();
  EXPECT_EQ(listed[whole.item_id]["presentationArtifactId"], whole.artifact_ids["source"]);
  ASSERT_TRUE(listed.count(still.item_id));
  nlohmann::json png;
  for (const auto& a : listed[still.item_id]["artifacts"]) {
    if (a["id"] == listed[still.item_id]["presentationArtifactId"]) png = a;
  }
  EXPECT_EQ(png["role"], "rendition") << listed[still.item_id].dump();
  EXPECT_EQ(png["mime"], "image/png");
  EXPECT_EQ(
      call(server, "GET", "/api/artifacts/" + cut.artifact_ids["source"] + "/download", rep.access)
          .status,
      404);

  const auto detail = call(server, "GET", "/api/items/" + cut.item_id, admin.access).body;
  EXPECT_TRUE(detail["servedVersionNo"].is_null());
  EXPECT_EQ(detail["conversionFailure"],
            "source.bin did not open as a PDF: the PDF stops before its end, so it was cut short "
            "on its way here. Reps get nothing from it; export the PDF again and upload the whole "
            "file.")
      << detail.dump();
}

}  // namespace
