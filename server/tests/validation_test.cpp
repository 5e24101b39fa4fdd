// Request rules: the shared schemas through valijson, the message table and the checks in code.
#include <gtest/gtest.h>

#include <set>

#include "rules/validator.hpp"
#include "support/vectors.hpp"

using nlohmann::json;

namespace {

// Flattens the refusals into a map from path to sentence, so that a test can count a path or look
// up its wording. A path refused twice leaves one entry with the later sentence, so the map's size
// counts paths, not broken rules. Without an owner the check runs with no knowledge of whose
// password it is.
std::map<std::string, std::string> details(
    const char* request, const json& body,
    const std::optional<rules::PasswordOwner>& owner = std::nullopt) {
  std::map<std::string, std::string> out;
  for (const auto& d : validation::check(request, body, owner).details) out[d.path] = d.message;
  return out;
}

// Wraps a context in the body of a suggest request, which is why the paths in these tests start
// with "context.".
json suggest(json context) { return json{{"context", context}}; }

// Only the presence of these names is required, so a route added to the table does not break the
// test.
TEST(RequestRules, EveryRouteOfTheSharedTableLoads) {
  const auto names = validation::request_names();
  for (const char* n :
       {"sign-in", "refresh", "password-change", "events", "suggest", "item-change"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
}

// The cases the interface's suite runs over the emitted files, here through the server's own
// validator: the two cannot drift on a path, a pinned sentence, a trim or a default.
TEST(SharedVectors, RequestBodies) {
  const auto v = testing_support::vectors("requests.json");
  for (const auto& c : v["cases"]) {
    const std::string note = c.at("note");
    const auto result = validation::check(c.at("request").get<std::string>(), c.at("body"));
    std::map<std::string, std::string> got;
    for (const auto& d : result.details) got[d.path] = d.message;
    // Paths are compared as whole sets, so both a missing refusal and an extra one fail the case.
    // Sentences are compared only where the shared file gives one; a null message leaves the
    // wording open.
    std::set<std::string> want_paths;
    for (const auto& r : c.at("refusals")) {
      const std::string path = r.at("path");
      want_paths.insert(path);
      // The count guards the lookup below, which would throw for an absent path; that absence is
      // reported by the comparison of the sets.
      if (!r.at("message").is_null() && got.count(path)) {
        EXPECT_EQ(got.at(path), r.at("message").get<std::string>()) << note;
      }
    }
    std::set<std::string> got_paths;
    for (const auto& [path, message] : got) got_paths.insert(path);
    EXPECT_EQ(got_paths, want_paths) << note;
    // A case without "applied" has no trimmed or defaulted values to look up, and the loop then
    // does nothing.
    const json applied = c.value("applied", json::object());
    for (const auto& [path, value] : applied.items()) {
      // Walks the checked body along the dotted path, one key at a time. For
      // "context.meetingMinutes" the first round takes "context" and moves start to 8, and the
      // second finds no further dot, takes the rest and stops. A step that leads nowhere sets the
      // pointer to null, which ends the walk.
      const json* at = &result.body;
      std::size_t start = 0;
      while (at && start <= path.size()) {
        const auto dot = path.find('.', start);
        // With no dot left the count is npos, which makes substr take everything to the end.
        const std::string key = path.substr(start, dot == std::string::npos ? dot : dot - start);
        if (at->is_object()) {
          at = at->contains(key) ? &(*at)[key] : nullptr;
        } else if (at->is_array() && !key.empty() &&
                   key.find_first_not_of("0123456789") == std::string::npos &&
                   std::stoul(key) < at->size()) {
          // The conversion is reached only for a key made of digits and an index inside the list,
          // so neither a word nor a number past the end is used as an index.
          at = &(*at)[std::stoul(key)];
        } else {
          at = nullptr;
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      // Must end the test when the path was not found, because the next line dereferences the
      // pointer.
      ASSERT_NE(at, nullptr) << note << ": " << path;
      EXPECT_EQ(*at, value) << note << ": " << path;
    }
  }
}

TEST(RequestRules, FacetValuesCarryTheirOwnSentence) {
  const char* kSentence = "A facet value is lowercase words joined by dashes";
  struct Case {
    const char* value;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"hospitality-tech", true},
                                         {"Hospitality", false},
                                         {"-edge", false},
                                         {"edge-", false},
                                         {"two--dashes", false}}) {
    const auto d = details("suggest", suggest({{"sector", c.value}}));
    if (c.ok) {
      EXPECT_TRUE(d.empty()) << c.value;
    } else {
      // The lookup throws when the path was not refused, which fails the test just as a wrong
      // sentence does.
      EXPECT_EQ(d.at("context.sector"), kSentence) << c.value;
    }
  }
  // 49 characters breaks the length rule; the sentence is the same for this path.
  EXPECT_EQ(details("suggest", suggest({{"sector", std::string(49, 'a')}})).count("context.sector"),
            1u);
}

// The values 4 and 481 lie just outside the bounds, and 600 well outside. An empty context passes
// and comes back with 30 minutes and an empty list of objections: defaults appear in the body that
// the check returns.
TEST(RequestRules, MeetingLengthBoundsAndDefault) {
  EXPECT_EQ(details("suggest", suggest({{"meetingMinutes", 4}})).count("context.meetingMinutes"),
            1u);
  EXPECT_EQ(details("suggest", suggest({{"meetingMinutes", 481}})).count("context.meetingMinutes"),
            1u);
  EXPECT_EQ(details("suggest", suggest({{"meetingMinutes", 600}})).count("context.meetingMinutes"),
            1u);
  const auto ok = validation::check("suggest", suggest(json::object()));
  EXPECT_TRUE(ok.details.empty());
  EXPECT_EQ(ok.body["context"]["meetingMinutes"], 30);
  EXPECT_EQ(ok.body["context"]["objections"], json::array());
}

// The sample event holds just the four required fields, so an empty record yields four refusals,
// one for each. Both ends of the batch size are covered: an empty list and 201 events are refused
// at "events" itself, not at a record.
TEST(RequestRules, TelemetryBatchSizeAndRecordShape) {
  json event{{"itemId", "a"}, {"startedAt", "x"}, {"endedAt", "y"}, {"dwellMs", 1}};
  EXPECT_EQ(details("events", {{"events", json::array()}}).count("events"), 1u);
  EXPECT_EQ(details("events", {{"events", json::array({json::object()})}}).size(), 4u);
  json many = json::array();
  for (int i = 0; i < 201; ++i) many.push_back(event);
  EXPECT_EQ(details("events", {{"events", many}}).count("events"), 1u);
  // Dropping one of the 201 leaves 200, the largest batch shown to pass. The same list is then
  // spoiled in two records for the path checks below.
  many.erase(many.begin());
  const auto ok = validation::check("events", {{"events", many}});
  EXPECT_TRUE(ok.details.empty());
  EXPECT_TRUE(ok.body["events"][17]["repRating"].is_null());  // defaults filled in
  // Several broken rules: one entry each, with dotted paths into the list.
  many[17]["dwellMs"] = -1;
  many[3]["repRating"] = 2;
  const auto d = details("events", {{"events", many}});
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(d.count("events.17.dwellMs"), 1u);
  EXPECT_EQ(d.count("events.3.repRating"), 1u);
}

// A score must be a whole number from 1 to 5: 0 and 6 are out of range, 2.5 is a fraction and "3"
// is text. A null score is accepted, as is the upper end, 5.
TEST(RequestRules, ScoresAndYears) {
  auto tags = [](json signals, json facets) {
    return json{{"tags", {{"facets", facets}, {"signals", signals}}}};
  };
  for (const json& bad : {json(0), json(6), json(2.5), json("3")}) {
    EXPECT_EQ(details("item-change", tags({{"crowdPleaser", bad}}, json::object()))
                  .count("tags.signals.crowdPleaser"),
              1u)
        << bad;
  }
  EXPECT_TRUE(
      details("item-change", tags({{"crowdPleaser", nullptr}, {"dealCloser", 5}}, json::object()))
          .empty());
  // The valid 2020 comes first so that the refused year sits at index 1, which shows that the path
  // names the element at fault and not the list.
  for (int year : {1999, 2101}) {
    EXPECT_EQ(details("item-change", tags(json::object(), {{"years", {2020, year}}}))
                  .count("tags.facets.years.1"),
              1u)
        << year;
  }
}

// Three fields are wrong at once and each gets its own entry. The accepted body shows two
// tolerances: an unknown field is not refused, and a password of one character will do, since
// strength is not judged at sign-in.
TEST(RequestRules, SignInWording) {
  const auto d = details("sign-in", {{"email", "not an address"},
                                     {"password", ""},
                                     {"deviceName", "Linux desktop"},
                                     {"platform", "amiga"}});
  EXPECT_EQ(d.at("email"), "That is not a valid email address");
  EXPECT_EQ(d.count("password"), 1u);
  EXPECT_EQ(d.count("platform"), 1u);
  EXPECT_TRUE(details("sign-in", {{"email", "rep@example.com"},
                                  {"password", "x"},
                                  {"deviceName", "Linux desktop"},
                                  {"platform", "linux"},
                                  {"extra", true}})
                  .empty());
}

// The owner's name and address reach the check as a separate argument, because the request body
// does not carry them.
TEST(RequestRules, PasswordChangeAddsTheOwnerRules) {
  const rules::PasswordOwner owner{std::string("jonah.mercer@example.com"),
                                   std::string("Jonah Mercer")};
  EXPECT_EQ(
      details("password-change", {{"currentPassword", ""}, {"newPassword", "Abcdefgh-1xy"}}, owner)
          .at("currentPassword"),
      "Enter your current password");
  EXPECT_EQ(details("password-change",
                    {{"currentPassword", "x"}, {"newPassword", "Mercer-2024-xyz"}}, owner)
                .at("newPassword"),
            "A password must not be your own name or email address");
  // The same password as above passes when no owner is given, so the refusal came from the owner
  // rule and not from the schema.
  EXPECT_TRUE(
      details("password-change", {{"currentPassword", "x"}, {"newPassword", "Mercer-2024-xyz"}})
          .empty());
}

}  // namespace
