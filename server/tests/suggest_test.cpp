// The guided suggestion: the scorer on small catalogues, and the route over the served one.
#include "domain/suggest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "support/api.hpp"
#include "support/fixture.hpp"
#include "support/server_process.hpp"

using nlohmann::json;
using namespace testing_support;

namespace {

// Tests suggest::plan on catalogues built by hand, then the route that serves it over HTTP. A Spec
// holds just the fields a case cares about; item_of() widens it to the JSON that plan takes, and
// slot_ids() and arcs() cut a plan down to lists that are easy to compare. An empty signals object
// stands for an item nobody has judged. The first test checks general rules over a mixed
// catalogue, the next two pin exact answers on small ones, and the last goes through Fixture,
// ServerProcess and a signed-in rep.
struct Spec {
  std::string id;
  std::int64_t runtime_ms = 60000;
  std::optional<std::string> client{};
  std::vector<std::string> sectors{}, lines{}, regions{};
  json signals = json::object();
};

json item_of(const Spec& s) {
  // Starts from the full set of keys, null or empty, which is what an unjudged item looks like.
  // update() then replaces only the keys the Spec gives and leaves the others in place.
  json signals = {{"crowdPleaser", nullptr},      {"dealCloser", nullptr},
                  {"wowFactor", nullptr},         {"technicalDepth", nullptr},
                  {"audienceFit", json::array()}, {"answersObjection", json::array()},
                  {"budgetBand", json::array()},  {"showWhen", nullptr},
                  {"avoidWhen", nullptr}};
  signals.update(s.signals);
  // A Spec without a client gets a JSON null for clientName, not an empty string.
  return {{"itemId", s.id},
          {"title", "Title of " + s.id},
          {"clientName", s.client ? json(*s.client) : json()},
          {"runtimeMs", s.runtime_ms},
          {"tags",
           {{"facets", {{"sectors", s.sectors}, {"serviceLines", s.lines}, {"regions", s.regions}}},
            {"signals", signals}}}};
}

json catalogue_of(const std::vector<Spec>& specs) {
  // Starting from json::array() makes an empty list of specs give [] and not null.
  json items = json::array();
  for (const auto& s : specs) items.push_back(item_of(s));
  return items;
}

std::vector<std::string> slot_ids(const json& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan["slots"]) out.push_back(s["itemId"]);
  return out;
}

std::vector<std::string> arcs(const json& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan["slots"]) out.push_back(s["arc"]);
  return out;
}

// A mixed catalogue: clusters by sector and service line, clients that repeat, a few unjudged.
std::vector<Spec> mixed() {
  std::vector<Spec> out;
  const char* sectors[] = {"sports", "healthcare", "real-estate"};
  const char* lines[] = {"motion-design", "website-builds", "data-dashboards"};
  const char* clients[] = {"Riyadh Falcons FC", "Nordlicht Health", "Harbour Estates", ""};
  for (int i = 0; i < 24; ++i) {
    Spec s;
    // 7 and 24 share no factor, so i * 7 % 24 visits each number from 0 to 23 once. The ids are
    // unique but out of order, 100, 107, 114, 121, 104 and so on, so list order and id order
    // differ.
    s.id = "item" + std::to_string(100 + i * 7 % 24);
    // Lengths run from 20499 to 175499 ms. The odd 499 ms makes the rounding to whole seconds
    // matter: 20499 counts as 20 s.
    s.runtime_ms = 20000 + (i * 37 % 11) * 15500 + 499;
    // Every fourth name is empty, and those items are left with no client at all.
    if (*clients[i % 4]) s.client = clients[i % 4];
    s.sectors = {sectors[i % 3]};
    // The sector changes with each item and the line with every third, so nine items in a row
    // cover all nine pairs.
    s.lines = {lines[(i / 3) % 3]};
    s.regions = {i % 5 == 0 ? "global" : "uae"};
    // Items 5, 11, 17 and 23 get no signals. These are the four unjudged items the first note
    // counts.
    if (i % 6 != 5) {
      // Scores stay between 1 and 5. Where i divides by 4 technicalDepth is null, so the scorer
      // also meets judged items that lack one signal.
      s.signals = {{"crowdPleaser", 1 + i % 5},
                   {"dealCloser", 1 + (i * 3) % 5},
                   {"wowFactor", 1 + (i * 2) % 5},
                   {"technicalDepth", i % 4 ? json(1 + i % 5) : json()},
                   {"audienceFit", i % 2 ? json({"technical"}) : json({"c-suite"})},
                   {"answersObjection", i % 3 ? json({"budget"}) : json({"timeline", "tech-risk"})},
                   {"budgetBand", {"50k-150k"}}};
    }
    out.push_back(s);
  }
  return out;
}

TEST(Suggestion, EveryAnswerKeepsTheRules) {
  const auto specs = mixed();
  const json items = catalogue_of(specs);
  // Both ids exist in the mixed catalogue and belong to judged items: i = 1 gives item107 and i =
  // 2 gives item114.
  std::map<std::string, suggest::Rollup> rollups = {{"item107", {12, 9, 1}},
                                                    {"item114", {3, 0, 3}}};
  // The first context keeps its defaults. The others include requests the catalogue cannot meet,
  // such as the region "europe" and the objection "scope-creep", and both a long and a very short
  // meeting.
  std::vector<suggest::Context> contexts(5);
  contexts[1].sector = "sports";
  contexts[1].audience = "technical";
  contexts[1].objections = {"budget", "scope-creep"};
  contexts[2].service_line = "website-builds";
  contexts[2].region = "europe";
  contexts[2].meeting_minutes = 480;
  contexts[3].audience = "c-suite";
  contexts[3].budget_band = "50k-150k";
  contexts[3].meeting_minutes = 5;
  contexts[4].sector = "healthcare";
  contexts[4].unique_clients = false;
  contexts[4].max_per_service_line = 1;

  for (std::size_t n = 0; n < contexts.size(); ++n) {
    const auto& ctx = contexts[n];
    const json plan = suggest::plan(ctx, items, rollups);
    // The same question in another manifest order gives the same answer.
    json shuffled = items;
    // The generator is seeded with the context's index, so a failing order comes back on the next
    // run.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(static_cast<unsigned>(n)));
    EXPECT_EQ(suggest::plan(ctx, shuffled, rollups), plan) << "context " << n;

    EXPECT_EQ(plan["targetSeconds"], ctx.meeting_minutes * 60);
    std::int64_t total = 0;
    std::set<std::string> seen;
    std::map<std::string, int> per_line;
    for (const auto& slot : plan["slots"]) {
      const std::string id = slot["itemId"];
      EXPECT_TRUE(seen.insert(id).second) << "twice: " << id;
      // The item is looked up in the specs and not in the plan, so its length, lines and judgement
      // are checked against the input.
      const auto it = std::find_if(specs.begin(), specs.end(), [&](auto& s) { return s.id == id; });
      ASSERT_NE(it, specs.end());
      EXPECT_FALSE(it->signals.empty()) << "unjudged item suggested: " << id;
      // Each length is rounded to the nearest second before it is added: 20499 ms gives 20 and
      // 35999 ms gives 36. Rounding the sum instead could give a different total.
      total += (it->runtime_ms + 500) / 1000;
      for (const auto& l : it->lines) ++per_line[l];
      const std::string reason = slot["reason"];
      EXPECT_EQ(reason.back(), '.') << reason;
      // These are the first words of the three client names in the mixed catalogue. Neither a
      // reason nor a note may name a client.
      for (const char* client : {"Riyadh", "Nordlicht", "Harbour"}) {
        EXPECT_EQ(reason.find(client), std::string::npos) << reason;
      }
    }
    EXPECT_EQ(plan["totalSeconds"], total) << "context " << n;
    // Thirty seconds for each minute is half the meeting, so a 5 minute meeting may hold 150 s of
    // items.
    EXPECT_LE(total, ctx.meeting_minutes * 30) << "context " << n;
    for (const auto& [line, count] : per_line) EXPECT_LE(count, ctx.max_per_service_line) << line;
    for (const auto& note : plan["notes"]) {
      for (const char* client : {"Riyadh", "Nordlicht", "Harbour"}) {
        EXPECT_EQ(note.get<std::string>().find(client), std::string::npos) << note;
      }
    }
    EXPECT_EQ(plan["notes"][0], "4 published items have not been judged, so they were left out.");
  }
}

TEST(Suggestion, ArcsFollowTheMeeting) {
  // The two hooks differ only in length, and proof-a differs from proof-b only by its service
  // line, so the expected order shows what each difference decides.
  const json items = catalogue_of({
      {.id = "hook", .runtime_ms = 30000, .signals = {{"wowFactor", 5}, {"crowdPleaser", 5}}},
      {.id = "hook-long", .runtime_ms = 90000, .signals = {{"wowFactor", 5}, {"crowdPleaser", 5}}},
      {.id = "proof-a",
       .sectors = {"sports"},
       .lines = {"motion-design"},
       .signals = {{"crowdPleaser", 3}}},
      {.id = "proof-b", .sectors = {"sports"}, .signals = {{"crowdPleaser", 3}}},
      {.id = "deep", .signals = {{"technicalDepth", 5}}},
      {.id = "closer", .signals = {{"dealCloser", 5}, {"answersObjection", {"budget"}}}},
  });
  suggest::Context ctx;
  ctx.sector = "sports";
  ctx.service_line = "motion-design";
  ctx.audience = "technical";
  ctx.objections = {"budget", "scope-creep"};
  const json plan = suggest::plan(ctx, items, {});
  // The 30 s hook opens and its 90 s twin returns later as support. proof-a comes before proof-b
  // because it matches the service line as well as the sector, and the item with the highest
  // dealCloser ends the list.
  EXPECT_EQ(slot_ids(plan), (std::vector<std::string>{"hook", "proof-a", "proof-b", "deep",
                                                      "hook-long", "closer"}));
  EXPECT_EQ(arcs(plan),
            (std::vector<std::string>{"hook", "proof", "proof", "depth", "support", "close"}));
  EXPECT_EQ(plan["slots"][1]["reason"], "Same sector and same service line; crowd pleaser 3.");
  EXPECT_EQ(plan["slots"][3]["reason"], "Technical depth 5.");
  EXPECT_EQ(plan["slots"][5]["reason"], "Answers the budget objection; deal closer 5.");
  // The closer answers budget, so only scope-creep is left for a note, where it is written with a
  // space.
  EXPECT_NE(std::find(plan["notes"].begin(), plan["notes"].end(),
                      "Nothing in the catalogue answers scope creep yet."),
            plan["notes"].end());

  // No technical room and no technical risk: no depth slot.
  ctx.audience = "c-suite";
  ctx.objections = {"budget"};
  const auto others = arcs(suggest::plan(ctx, items, {}));
  // Only the arc is checked here; the deep item itself may still be suggested under another one.
  EXPECT_EQ(std::count(others.begin(), others.end(), "depth"), 0);
}

TEST(Suggestion, DiversityTimeAndTies) {
  // Items a and b score the same, and their client names differ only in case and a leading space,
  // which must count as one client. Their order in the list is b first, so a coming out ahead is
  // due to its id.
  const json items = catalogue_of({
      {.id = "b", .client = "Riyadh Falcons FC", .signals = {{"crowdPleaser", 4}}},
      {.id = "a", .client = " riyadh falcons fc", .signals = {{"crowdPleaser", 4}}},
      {.id = "c", .client = "Other", .signals = {{"crowdPleaser", 2}}},
      {.id = "unjudged", .signals = json::object()},
  });
  suggest::Context ctx;
  // Equal items: the id decides; one per client unless told otherwise.
  EXPECT_EQ(slot_ids(suggest::plan(ctx, items, {})), (std::vector<std::string>{"a", "c"}));
  // With the client rule off, b is no longer held back by a and takes its place before the
  // lower-scoring c.
  ctx.unique_clients = false;
  EXPECT_EQ(slot_ids(suggest::plan(ctx, items, {})), (std::vector<std::string>{"a", "b", "c"}));
  // Reps' reactions tip a tie.
  EXPECT_EQ(slot_ids(suggest::plan(ctx, items, {{"b", {4, 3, 0}}}))[0], "b");

  // Half of a five-minute meeting holds two one-minute items, not three.
  ctx.meeting_minutes = 5;
  const json short_plan = suggest::plan(ctx, items, {});
  EXPECT_EQ(short_plan["slots"].size(), 2u);
  // The total is the time the two items take, 2 * 60 s, while the target is the full length of the
  // meeting, 300 s, and not the half that items may fill.
  EXPECT_EQ(short_plan["totalSeconds"], 120);
  EXPECT_EQ(short_plan["targetSeconds"], 300);
  EXPECT_EQ(short_plan["notes"][0], "1 published item has not been judged, so it was left out.");

  // A catalogue with nothing judged gives an empty plan, not an error.
  const json nothing =
      suggest::plan(ctx, catalogue_of({{.id = "x", .signals = json::object()}}), {});
  EXPECT_EQ(nothing["slots"].size(), 0u);
  EXPECT_EQ(nothing["totalSeconds"], 0);
}

constexpr const char* kPassword = "Quiet-Harbour-42";

TEST(SuggestionRoute, AnswersFromTheServedCatalogue) {
  TempDir dir;
  const auto data = dir.path() / "data";
  Fixture fx(data);
  fx.user("rep", "jonah.mercer@example.com", "Jonah Mercer", kPassword);
  // Reads the stored item, changes its tags and writes it back. Each item gets a client name of
  // its own, so the rule of one item per client does not drop any of them.
  auto judge = [&](const BuiltItem& b, const json& signals, const json& sectors) {
    auto item = *fx.catalogue().item(b.item_id);
    for (const auto& [k, v] : signals.items()) item.tags["signals"][k] = v;
    item.tags["facets"]["sectors"] = sectors;
    item.client_name = "Client of " + b.item_id;
    fx.catalogue().update_item(item);
  };
  std::set<std::string> judged_live;
  std::vector<BuiltItem> unjudged;
  // The first four items are judged with crowdPleaser 2 to 5. The last two are kept aside, which
  // makes the count of 2 in the first answer's note, and one of them is judged later.
  for (int i = 0; i < 6; ++i) {
    auto b = fx.item("Live " + std::to_string(i), "image", "published",
                     {{.role = "source", .bytes = "img" + std::to_string(i), .mime = "image/png"}});
    if (i >= 4) unjudged.push_back(b);
    if (i < 4) {
      judge(b, {{"crowdPleaser", 2 + i}}, {i % 2 ? "sports" : "healthcare"});
      judged_live.insert(b.item_id);
    }
  }
  auto draft =
      fx.item("Draft", "image", "draft", {{.role = "source", .bytes = "d", .mime = "image/png"}});
  // The draft gets top scores and the sector asked for, so if its status were ignored it would be
  // a strong candidate.
  judge(draft, {{"crowdPleaser", 5}, {"wowFactor", 5}}, {"sports"});
  // This item is published but has no artifacts. It is judged as well, so having nothing to play
  // is the only thing that keeps it out.
  auto unplayable = fx.item("Nothing to play", "image", "published", {});
  judge(unplayable, {{"crowdPleaser", 5}}, {"sports"});

  ServerProcess server(data, {{"DERIVATIONS", "0"}});
  const auto rep = sign_in(server, "jonah.mercer@example.com", kPassword);
  const json ask = {{"context", {{"sector", "sports"}, {"objections", {"budget"}}}}};
  auto first = call(server, "POST", "/api/run-of-shows/suggest", rep.access, ask);
  auto second = call(server, "POST", "/api/run-of-shows/suggest", rep.access, ask);
  ASSERT_EQ(first.status, 200) << first.raw;
  // The same request on an unchanged catalogue must give the same body, notes included.
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(first.body["targetSeconds"], 1800);  // the default meeting
  ASSERT_FALSE(first.body["slots"].empty());
  for (const auto& slot : first.body["slots"]) {
    EXPECT_TRUE(judged_live.count(slot["itemId"])) << slot;  // published, playable and judged
  }
  EXPECT_EQ(first.body["notes"][0],
            "2 published items have not been judged, so they were left out.");

  // A judgement made since is in the next answer: the served catalogue moved on.
  judge(unjudged[0], {{"crowdPleaser", 5}}, {"sports"});
  // The judgement was written through the fixture while the server was running, so this answer
  // must show it without a restart. One unjudged item is left, which also brings out the singular
  // wording.
  auto after = call(server, "POST", "/api/run-of-shows/suggest", rep.access, ask);
  ASSERT_EQ(after.status, 200) << after.raw;
  EXPECT_EQ(after.body["notes"][0], "1 published item has not been judged, so it was left out.");

  // Ten hours is more than the route accepts. The error names the field by its dotted path in the
  // request, so a client can point at the right input.
  auto too_long = call(server, "POST", "/api/run-of-shows/suggest", rep.access,
                       json{{"context", {{"meetingMinutes", 600}}}});
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body["details"][0]["path"], "context.meetingMinutes");
  // The body is one that worked before, so the 401 comes from the empty token.
  EXPECT_EQ(call(server, "POST", "/api/run-of-shows/suggest", "", ask).status, 401);
}

}  // namespace
