// The workspace's facet values over HTTP: typed text becomes a slug, built-in values are
// never stored or removed, and a value an item carries stays.
#include <gtest/gtest.h>

#include "support/api.hpp"
#include "support/fixture.hpp"
#include "support/server_process.hpp"

using nlohmann::json;
using namespace testing_support;

namespace {

// Runs the server as a separate process over a data folder that the test also opens itself, and
// follows facet values through HTTP. Each test starts from a new folder holding an admin, a rep
// and two items, seeded before the server starts. The admin session then adds and removes values
// while the rep session reads the lists back. Item tags are written straight to the catalogue
// through the fixture, so the server has to take in changes it did not make when it counts the
// items that carry a value.
constexpr const char* kPassword = "Quiet-Harbour-42";

class Facets : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = std::make_unique<Fixture>(data());
    fx_->user("admin", "tomas.lindqvist@example.com", "Tomas Lindqvist", kPassword);
    fx_->user("rep", "jonah.mercer@example.com", "Jonah Mercer", kPassword);
    live_ = fx_->item("Hotel app", "image", "published",
                      {{.role = "source", .bytes = "png", .mime = "image/png"}});
    shelved_ = fx_->item("Old hotel deck", "deck", "archived", {});
    server_ = std::make_unique<ServerProcess>(
        data(), std::map<std::string, std::string>{{"DERIVATIONS", "0"}});
    // Signing in goes through the running server, so the accounts have to be in the folder before
    // this point.
    admin_ = sign_in(*server_, "tomas.lindqvist@example.com", kPassword);
    rep_ = sign_in(*server_, "jonah.mercer@example.com", kPassword);
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  Answer add(const std::string& facet, const std::string& value) {
    return call(*server_, "POST", "/api/facets", admin_.access,
                json{{"facet", facet}, {"value", value}});
  }
  Answer remove(const std::string& facet, const std::string& value) {
    return call(*server_, "DELETE", "/api/facets", admin_.access,
                json{{"facet", facet}, {"value", value}});
  }
  // Reads the whole item, replaces its sector list and writes the item back, so earlier sectors
  // are dropped, not added to; an empty array clears them. The id must exist, because the lookup
  // is dereferenced unchecked.
  void tag_sector(const std::string& item_id, const json& sectors) {
    auto item = *fx_->catalogue().item(item_id);
    item.tags["facets"]["sectors"] = sectors;
    fx_->catalogue().update_item(item);
  }
  json added() { return call(*server_, "GET", "/api/facets", rep_.access).body["added"]; }

  // Members are destroyed in reverse order, so the server and the fixture go before the folder
  // they work in.
  TempDir dir_;
  std::unique_ptr<Fixture> fx_;
  std::unique_ptr<ServerProcess> server_;
  BuiltItem live_, shelved_;
  Session admin_, rep_;
};

TEST_F(Facets, TypedTextBecomesASlug) {
  // Taken before the first addition, to be compared with the revision at the end of the test.
  const auto revision = call(*server_, "GET", "/api/sync/manifest", rep_.access).body["revision"];
  struct Case {
    const char* facet;
    std::string typed;
    const char* slug;
    bool added;
  };
  // The cases share one server and build on each other: the second one types the first value
  // differently and must get the same slug with added false, still with status 200. Its outer
  // blanks and exclamation marks vanish, and the three spaces inside become one dash.
  for (const auto& k : std::vector<Case>{
           {"sectors", "Hospitality Tech", "hospitality-tech", true},
           {"sectors", "  hospitality   TECH!! ", "hospitality-tech", false},  // already there
           {"sectors", "Real Estate", "real-estate", false},                   // built in
           {"regions", "Réunion Island", "reunion-island", true},
           {"serviceLines", "AR/VR  experiences", "ar-vr-experiences", true},
           {"regions", "hospitality tech", "hospitality-tech", true},  // each facet its own list
           // Accents fold as the app folds them, typed composed or not.
           {"serviceLines", "Ünïcode Café", "unicode-cafe", true},
           {"serviceLines", "U\u0308nicode Cafe\u0301", "unicode-cafe", false},
           {"sectors", "Straße", "strasse", true},
       }) {
    auto a = add(k.facet, k.typed);
    ASSERT_EQ(a.status, 200) << k.typed << ": " << a.raw;
    EXPECT_EQ(a.body, json({{"facet", k.facet}, {"value", k.slug}, {"added", k.added}})) << k.typed;
  }
  // The first and last of these leave no word at all, while 49 letters have the right form and are
  // refused for their length.
  for (const std::string& bad : {std::string("!!!"), std::string(49, 'a'), std::string("   ")}) {
    auto a = add("sectors", bad);
    EXPECT_EQ(a.status, 400) << bad;
    ASSERT_TRUE(a.body.contains("details")) << a.raw;
    EXPECT_EQ(a.body["details"][0]["path"], "value");
  }
  EXPECT_EQ(add("sectors", "!!!").body["details"][0]["message"],
            "A facet value is lowercase words joined by dashes");
  EXPECT_EQ(add("years", "2024").status, 400);

  // Values stand in the order they were added, not sorted: reunion-island comes before
  // hospitality-tech. real-estate is missing because a built-in value is accepted but not stored.
  EXPECT_EQ(added(), json({{"sectors", {"hospitality-tech", "strasse"}},
                           {"serviceLines", {"ar-vr-experiences", "unicode-cafe"}},
                           {"regions", {"reunion-island", "hospitality-tech"}}}));
  // Not part of what laptops mirror.
  EXPECT_EQ(call(*server_, "GET", "/api/sync/manifest", rep_.access).body["revision"], revision);
}

TEST_F(Facets, AValueItemsCarryCannotBeRemoved) {
  ASSERT_TRUE(add("sectors", "Hospitality Tech").body["added"]);
  ASSERT_TRUE(add("sectors", "Space Industry").body["added"]);
  tag_sector(live_.item_id, {"hospitality-tech"});
  tag_sector(shelved_.item_id, {"sports", "hospitality-tech"});  // archived items count too

  auto two = remove("sectors", "hospitality-tech");
  EXPECT_EQ(two.status, 409);
  EXPECT_EQ(two.error(), "2 items still carry “Hospitality Tech”. Take it off them first.");
  // With the archived item retagged only the live one is left, so the sentence has to change to
  // its singular form.
  tag_sector(shelved_.item_id, {"sports"});
  auto one = remove("sectors", "hospitality-tech");
  EXPECT_EQ(one.status, 409);
  EXPECT_EQ(one.error(), "1 item still carries “Hospitality Tech”. Take it off that item first.");

  struct Case {
    const char* facet;
    const char* value;
    int status;
    const char* error;
  };
  // The archived item carries sports at this point, yet the answer is the built-in sentence and
  // not a count. space-industry was added to sectors only, so regions does not know it.
  for (const auto& k : std::vector<Case>{
           {"sectors", "sports", 409, "Built-in values cannot be removed."},
           {"sectors", "never-added", 404, "That value is not in this workspace's list."},
           {"regions", "space-industry", 404, "That value is not in this workspace's list."}}) {
    auto a = remove(k.facet, k.value);
    EXPECT_EQ(a.status, k.status) << k.value;
    EXPECT_EQ(a.error(), k.error) << k.value;
  }

  auto gone = remove("sectors", "space-industry");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body,
            json({{"facet", "sectors"}, {"value", "space-industry"}, {"removed", true}}));
  // Takes the value off its last carrier, after which the removal refused twice above succeeds and
  // leaves an empty list under the key.
  tag_sector(live_.item_id, json::array());
  EXPECT_EQ(remove("sectors", "hospitality-tech").status, 200);
  EXPECT_EQ(added()["sectors"], json::array());
}

}  // namespace
