// The catalogue as laptops see it, and the store rules behind revision, hash and telemetry.
#include <gtest/gtest.h>

#include "auth/signer.hpp"
#include "auth/throttle.hpp"
#include "db/sqlite.hpp"
#include "domain/manifest.hpp"
#include "support/fixture.hpp"
#include "support/server_process.hpp"
#include "support/vectors.hpp"
#include "util/crypto.hpp"

using nlohmann::json;
using testing_support::FileSpec;
using testing_support::Fixture;
using testing_support::TempDir;

namespace {

// Builds only what the manifest rules are given. The state is fixed to ready, so the vectors say
// nothing about pending files, and a vector that leaves out the two flags describes a file that
// opened and is readable.
records::Artifact artifact_from(const json& j) {
  records::Artifact a;
  a.id = j["id"];
  a.role = j["role"];
  a.filename = j["filename"];
  a.mime = j["mime"];
  a.size_bytes = j["sizeBytes"];
  a.checksum_sha256 = j["checksumSha256"];
  // A key that is absent, null or not a number becomes an empty optional instead of 0, so an
  // unknown duration or page count is not mistaken for a real zero.
  auto opt = [&](const char* k) -> std::optional<std::int64_t> {
    return j.contains(k) && j[k].is_number() ? std::optional<std::int64_t>(j[k].get<std::int64_t>())
                                             : std::nullopt;
  };
  a.duration_ms = opt("durationMs");
  a.width = opt("width");
  a.height = opt("height");
  a.page_count = opt("pageCount");
  a.state = "ready";
  a.unreadable = j.value("unreadable", false);
  a.opened = j.value("opened", true);
  return a;
}

TEST(SharedVectors, ManifestPresentationPayloadAndRuntime) {
  const auto v = testing_support::vectors("manifest.json");
  for (const auto& c : v["cases"]) {
    std::vector<records::Artifact> artifacts;
    for (const auto& a : c["artifacts"]) artifacts.push_back(artifact_from(a));
    const std::string kind = c["kind"];
    const auto* p = manifest::presentation_artifact(kind, artifacts);
    const std::string note = c.value("note", "");
    // A null id in the vector means nothing in the item can be presented. Payload and runtime are
    // worked out from the chosen file, so there is nothing further to compare.
    if (c["presentationArtifactId"].is_null()) {
      EXPECT_EQ(p, nullptr) << note;
      continue;
    }
    ASSERT_NE(p, nullptr) << note;
    EXPECT_EQ(p->id, c["presentationArtifactId"].get<std::string>()) << note;
    const auto* cover = manifest::cover_artifact(artifacts);
    // The payload is the presented file plus the cover, and a missing cover adds nothing: a
    // 900-byte file with a 100-byte cover counts as 1000.
    EXPECT_EQ(p->size_bytes + (cover ? cover->size_bytes : 0),
              c["payloadBytes"].get<std::int64_t>())
        << note;
    EXPECT_EQ(manifest::runtime_ms(kind, *p), c["runtimeMs"].get<std::int64_t>()) << note;
  }
}

class CatalogueRevision : public ::testing::Test {
 protected:
  // Must stay declared before the fixture: members are built in order and destroyed in reverse, so
  // the folder exists before the catalogue is opened in it and outlives it.
  TempDir dir;
  Fixture fx{dir.path()};
  // Fetches and parses the document afresh on each call, so a test sees the effect of its latest
  // write.
  json served() { return json::parse(fx.catalogue().manifest_document().second); }
};

TEST_F(CatalogueRevision, MovesExactlyWhenWhatLaptopsSeeChanges) {
  const auto start = fx.catalogue().manifest_state();
  auto video = fx.item("Launch film", "video", "published",
                       {{.role = "source", .bytes = "master", .duration_ms = 61000},
                        {.role = "proxy", .bytes = "proxy bytes", .duration_ms = 60000},
                        {.role = "thumbnail", .bytes = "jpg"}});
  const auto after_publish = fx.catalogue().manifest_state();
  // One published item with three files moves the revision by one, not by one for each file.
  EXPECT_EQ(after_publish.revision, start.revision + 1);
  EXPECT_NE(after_publish.content_hash, start.content_hash);

  // Reading twice gives the same bytes and hash.
  EXPECT_EQ(fx.catalogue().manifest_document().second, fx.catalogue().manifest_document().second);

  // A save that changes nothing, and a draft nobody sees, leave both alone.
  auto item = *fx.catalogue().item(video.item_id);
  // The record goes back exactly as it was read, so the projected entry is the same and the write
  // must not count as a change.
  fx.catalogue().update_item(item);
  fx.item("Work in progress", "image", "draft", {{.role = "source", .bytes = "png"}});
  EXPECT_EQ(fx.catalogue().manifest_state().revision, after_publish.revision);
  EXPECT_EQ(fx.catalogue().manifest_state().content_hash, after_publish.content_hash);

  // Withdrawing bumps the revision and the item leaves the list.
  item.status = "archived";
  fx.catalogue().update_item(item);
  const auto after_archive = fx.catalogue().manifest_state();
  EXPECT_EQ(after_archive.revision, after_publish.revision + 1);
  EXPECT_TRUE(served()["items"].empty());

  // A purge is always a new revision, because `removed` grew; the record stays for ever.
  auto purged = fx.catalogue().purge_item(video.item_id, "2025-06-01T00:00:00.000Z");
  ASSERT_TRUE(purged);
  // One key for each file of the item: source, proxy and thumbnail.
  EXPECT_EQ(purged->storage_keys.size(), 3u);
  // The item had already left the list when it was archived, so the list is empty before and after
  // the purge and cannot account for this step.
  EXPECT_EQ(fx.catalogue().manifest_state().revision, after_archive.revision + 1);
  EXPECT_EQ(served()["removed"], json::array({{{"itemId", video.item_id},
                                               {"title", "Launch film"},
                                               {"purgedAt", "2025-06-01T00:00:00.000Z"}}}));
}

TEST_F(CatalogueRevision, ListsOnlyPresentableItemsNewestFirst) {
  auto older =
      fx.item("Older deck", "deck", "published",
              {{.role = "source", .bytes = "%PDF", .mime = "application/pdf", .page_count = 30}},
              "2025-01-10T00:00:00.000Z");
  auto newer = fx.item("Newer image", "image", "published", {{.role = "source", .bytes = "png"}},
                       "2025-02-10T00:00:00.000Z");
  // This item and the next are published, yet neither may be listed: one has only a cover, the
  // other a source that is still pending.
  fx.item("Cover only", "video", "published", {{.role = "thumbnail", .bytes = "jpg"}});
  fx.item("Upload pending", "video", "published",
          {{.role = "source", .bytes = "x", .state = "pending"}});
  const auto items = served()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["itemId"], newer.item_id);
  EXPECT_EQ(items[1]["itemId"], older.item_id);
  EXPECT_EQ(items[1]["runtimeMs"], 600000);  // 30 pages, capped at ten minutes
  // No tags were passed for this item, but the entry still carries their full shape, with null for
  // an unset signal and an empty array for a facet.
  EXPECT_EQ(items[0]["tags"]["signals"]["crowdPleaser"], nullptr);
  EXPECT_EQ(items[0]["tags"]["facets"]["years"], json::array());
}

// An item is served from its current version once that can play, until then from the newest
// earlier one that can; a later version never made current is never served.
TEST_F(CatalogueRevision, ServesTheNewestVersionThatCanPlay) {
  auto film = fx.item("Film", "video", "published", {{.role = "proxy", .bytes = "one"}});
  // The version is inserted before the item is pointed at it, so the item never names a version
  // that does not exist. The made_current mark stays on the version when a later one takes over.
  const auto add_version = [&](std::int64_t number, bool current) {
    records::Version v;
    v.id = crypto::random_id();
    v.item_id = film.item_id;
    v.version_no = number;
    v.changelog = "Cut " + std::to_string(number);
    v.created_at = "2025-02-01T00:00:00.000Z";
    v.made_current = current;
    fx.catalogue().insert_version(v);
    if (current) {
      auto item = *fx.catalogue().item(film.item_id);
      item.current_version_id = v.id;
      fx.catalogue().update_item(item);
    }
    return v.id;
  };
  // Copies the film's own proxy under a new id, so everything but the version and the role,
  // including its state, is that of a file known to play.
  const auto add_file = [&](const std::string& version_id, const std::string& role) {
    records::Artifact a = *fx.catalogue().artifact(film.artifact_ids["proxy"]);
    a.id = crypto::random_id();
    a.version_id = version_id;
    a.role = role;
    fx.catalogue().insert_artifact(a);
  };
  // Gives null unless exactly one item is listed, so an entry that vanished shows up as a failed
  // comparison and not as a read past the end.
  const auto served_from = [&] {
    const json items = served()["items"];
    return items.size() == 1 ? items[0]["currentVersionId"] : json();
  };

  const std::string two = add_version(2, true);
  add_file(two, "thumbnail");  // a cover is nothing to play
  EXPECT_EQ(served_from(), film.version_id);
  const std::string three = add_version(3, true);
  // Version 3 is current but empty and version 2 has only its cover, so the search goes back to
  // version 1.
  EXPECT_EQ(served_from(), film.version_id);
  add_file(two, "proxy");
  // Version 2 is no longer current, but it was once and can now play, which puts it ahead of
  // version 1.
  EXPECT_EQ(served_from(), two);
  add_version(4, false);  // kept aside
  const std::string five = add_version(5, false);
  add_file(five, "proxy");
  // Version 5 is newer and has a proxy, but it was never made current, so it is passed over.
  EXPECT_EQ(served_from(), two);
  add_file(three, "proxy");
  EXPECT_EQ(served_from(), three);
  // A newer current version with nothing to play: reps stay on the newest one that was made
  // current, never on the later one kept aside.
  add_version(6, true);
  EXPECT_EQ(served_from(), three);
}

TEST_F(CatalogueRevision, EntriesKeptPerItemAgreeWithARebuildFromScratch) {
  auto video = fx.item(
      "Film", "video", "published",
      {{.role = "source", .bytes = "m", .duration_ms = 1000}, {.role = "thumbnail", .bytes = "t"}},
      "2025-02-01T00:00:00.000Z");
  fx.item("Deck", "deck", "published",
          {{.role = "source", .bytes = "%PDF", .mime = "application/pdf", .page_count = 3}},
          "2025-02-01T00:00:00.000Z");  // same date: the id breaks the tie
  auto item = *fx.catalogue().item(video.item_id);
  item.title = "Film, renamed";
  item.tags["signals"]["wowFactor"] = 4;
  fx.catalogue().update_item(item);
  records::Artifact proxy = *fx.catalogue().artifact(video.artifact_ids["source"]);
  proxy.id = crypto::random_id();
  proxy.role = "proxy";
  fx.catalogue().insert_artifact(proxy);
  const auto before = fx.catalogue().manifest_state();
  const auto document = fx.catalogue().manifest_document().second;
  const json items = json::parse(document)["items"];
  ASSERT_EQ(items.size(), 2u);
  // With equal dates the entries are ordered by ascending id, and either item may come first, so
  // the film is then picked by its id.
  EXPECT_LT(items[0]["itemId"].get<std::string>(), items[1]["itemId"].get<std::string>());
  const json film = items[0]["itemId"] == video.item_id ? items[0] : items[1];
  EXPECT_EQ(film["title"], "Film, renamed");
  EXPECT_EQ(film["presentationArtifactId"], proxy.id);

  // Wipe the kept entries: opening the catalogue rebuilds them all, to the same hash.
  {
    // A separate connection deletes the rows without the catalogue's own code taking part, and the
    // block closes it before the file is opened again.
    db::Connection raw((dir.path() / "catalogue.db").string());
    raw.exec("DELETE FROM item_projection");
  }
  auto reopened = store::open_sqlite((dir.path() / "catalogue.db").string());
  EXPECT_EQ(reopened.catalogue->manifest_state().content_hash, before.content_hash);
  // A rebuild that arrives at the same content is no change for laptops, so the revision must not
  // move.
  EXPECT_EQ(reopened.catalogue->manifest_state().revision, before.revision);
  EXPECT_EQ(reopened.catalogue->manifest_document().second, document);
}

TEST(Digests, OneShotAndStreamedSha256AgreeWithTheStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  // Twice over: the one-shot digest reuses its context on this thread.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [bytes, digest] : vectors) {
      EXPECT_EQ(crypto::sha256_hex(bytes), digest);
      crypto::Sha256 streamed;
      // Pieces of 7 bytes do not line up with SHA-256's 64-byte blocks, so the 1000-byte input
      // crosses block borders in the middle of a piece and ends with one of 6 bytes. The empty
      // input makes no update call at all.
      for (std::size_t at = 0; at < bytes.size(); at += 7) {
        streamed.update(bytes.data() + at, std::min<std::size_t>(7, bytes.size() - at));
      }
      EXPECT_EQ(streamed.hex_digest(), digest);
    }
  }
}

TEST(Signer, AddressesAreBoundToMethodArtifactAndExpiry) {
  crypto::init();
  std::string raw;
  ASSERT_TRUE(crypto::base64url_decode(testing_support::kTestSigningKey, raw));
  signer::Signer s =
      signer::Signer::load(std::string(testing_support::kTestSigningKey), "/nonexistent");
  const std::string q = s.query("GET", "abc", 2000);
  // Cuts out the value after "key=" up to the next "&". For the last parameter find gives npos,
  // and substr then stops at the end of the string.
  auto part = [&](const std::string& key) {
    const auto at = q.find(key + "=") + key.size() + 1;
    return q.substr(at, q.find('&', at) - at);
  };
  EXPECT_TRUE(s.verify("GET", "abc", "2000", part("kid"), part("sig"), 1999));
  // The expiry second itself still counts as valid; only a later time is refused.
  EXPECT_TRUE(s.verify("GET", "abc", "2000", part("kid"), part("sig"), 2000));
  EXPECT_FALSE(s.verify("GET", "abc", "2000", part("kid"), part("sig"), 2001));  // expired
  EXPECT_FALSE(s.verify("PUT", "abc", "2000", part("kid"), part("sig"), 1999));  // another method
  EXPECT_FALSE(s.verify("GET", "abd", "2000", part("kid"), part("sig"), 1999));  // another artifact
  EXPECT_FALSE(s.verify("GET", "abc", "2001", part("kid"), part("sig"), 1999));  // stretched expiry
  EXPECT_FALSE(s.verify("GET", "abc", "2000", "other", part("sig"), 1999));      // unknown key
  EXPECT_FALSE(s.verify("GET", "abc", "2000", part("kid"), "", 1999));
}

TEST(Signer, KeyFileIsCreatedPrivateAndRefusedWhenOthersCanRead) {
  TempDir dir;
  const auto file = dir.path() / "secrets" / "key";
  auto first = signer::Signer::load(std::nullopt, file.string());
  // The "secrets" folder did not exist either, so load had to create it. The mask leaves just the
  // permission bits to compare.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto again = signer::Signer::load(std::nullopt, file.string());
  // Equal signatures for equal input show that the second load read the stored key and did not
  // make a new one.
  EXPECT_EQ(first.query("GET", "a", 5), again.query("GET", "a", 5));
  std::filesystem::permissions(file, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  EXPECT_THROW(signer::Signer::load(std::nullopt, file.string()), std::exception);
}

TEST(Throttle, CountsFailuresInASlidingWindow) {
  throttle::Window w(3, 1000);
  for (int i = 0; i < 3; ++i) {
    // Asked before each failure is recorded, so the third round sees two failures, still below the
    // limit of three.
    EXPECT_EQ(w.retry_after_s("k", 100 * i), 0);
    w.fail("k", 100 * i);
  }
  // Failures stand at 0, 100 and 200. The oldest leaves in 700 ms, which is rounded up to a whole
  // second, so a blocked caller is not told 0.
  EXPECT_EQ(w.retry_after_s("k", 300), 1);      // the first failure leaves at 1000
  EXPECT_EQ(w.retry_after_s("other", 300), 0);  // keys are separate
  // At exactly 1000 the failure at 0 no longer counts, which leaves two.
  EXPECT_EQ(w.retry_after_s("k", 1000), 0);     // window passed for the oldest
  w.clear("k");
  EXPECT_EQ(w.retry_after_s("k", 300), 0);
}

}  // namespace
