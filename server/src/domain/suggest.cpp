/*
 * Plans which published items to show in a meeting, and says why each was chosen. Every item is
 * first scored against the meeting's context, and those without a single judged score are set
 * aside. The rest compete for slots in a fixed order: an opening hook, up to two proofs, a depth
 * piece when the context calls for one, a closer, then support until nothing more fits. Each
 * choice uses up time, service line and client allowances that later choices share, so changing
 * the order changes the plan. Scores are whole numbers and ties fall back to the id, which keeps
 * the result independent of the order items arrive in.
 */
#include "domain/suggest.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "domain/rules.hpp"
#include "domain/studio.hpp"
#include "util/text.hpp"

namespace suggest {
namespace {

using records::Json;

// Points of each term, in hundredths so that the signal average and the rating stay whole.
constexpr std::int64_t kSector = 600, kServiceLine = 400, kRegion = 200, kAudience = 300,
                       kObjection = 300, kBudget = 200;
// An upper limit: fewer proofs are placed when no further candidate qualifies.
constexpr std::int64_t kProofSlots = 2;

// One item measured against one context. An unset score means nobody gave it, which is not the
// same as a low one. facet_points is kept apart from fit, which includes it, because proofs are
// ranked on facets alone before the rest counts.
struct Candidate {
  std::string id;
  std::string client;  // lower-cased and trimmed; empty when none
  std::vector<std::string> lines;
  std::int64_t seconds = 0;
  std::optional<std::int64_t> crowd, closer, wow, depth;
  bool sector = false, service_line = false, region = false, region_global = false;
  bool audience = false, budget = false;
  std::string audience_name;          // the matched audience, for the reason
  std::vector<std::string> answered;  // the context's objections this item answers, in its order
  std::int64_t facet_points = 0;
  std::int64_t fit = 0;
};

// Anything but an array counts as no match, and entries that are not strings are passed over.
bool has(const Json& list, const std::string& value) {
  if (!list.is_array()) return false;
  for (const auto& v : list) {
    if (v.is_string() && v.get<std::string>() == value) return true;
  }
  return false;
}

// A missing, null or fractional score is treated as not judged.
std::optional<std::int64_t> score(const Json& signals, const char* key) {
  auto it = signals.find(key);
  if (it == signals.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Rounds num/den to the nearest whole number, halves away from zero (den > 0).
std::int64_t rounded(std::int64_t num, std::int64_t den) {
  // Integer division cuts towards zero, so half the divisor is added first and negatives are
  // mirrored: 7/2 gives 16/4 = 4, and -7/2 gives -4.
  return num >= 0 ? (2 * num + den) / (2 * den) : -((-2 * num + den) / (2 * den));
}

// Words of a slug for a sentence: "tech-risk" gives "tech risk".
std::string words(const std::string& slug) {
  std::string out = slug;
  std::replace(out.begin(), out.end(), '-', ' ');
  return out;
}

// These two keep their hyphen in a sentence, where words() would turn it into a space.
std::string audience_words(const std::string& slug) {
  return slug == "c-suite" ? "C-suite" : slug == "end-user" ? "end-user" : words(slug);
}

// "a", "a and b", "a, b and c".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

std::string capitalised(std::string s) {
  if (!s.empty()) s[0] = text::ascii_upper(s[0]);
  return s;
}

// Fills in everything later steps compare: the matches, the scores and the fit made from them. The
// context and the rollups are only read, so one item's result does not depend on another's.
Candidate candidate_of(const Json& item, const Context& ctx,
                       const std::map<std::string, Rollup>& rollups) {
  Candidate c;
  c.id = item.value("itemId", "");
  if (item.contains("clientName") && item["clientName"].is_string()) {
    // Trimming and lower-casing make "Acme " and "acme" the same client for the rule of one item
    // per client.
    c.client = text::ascii_lower(rules::trim(item["clientName"].get<std::string>()));
  }
  const Json tags = item.value("tags", Json::object());
  const Json facets = tags.value("facets", Json::object());
  const Json signals = tags.value("signals", Json::object());
  for (const auto& l : facets.value("serviceLines", Json::array())) {
    if (l.is_string()) c.lines.push_back(l.get<std::string>());
  }
  // A negative runtime counts as zero, so an item cannot give time back to the plan.
  const std::int64_t runtime = std::max<std::int64_t>(0, item.value("runtimeMs", 0LL));
  c.seconds = (runtime + 500) / 1000;  // each item rounded on its own, as the laptops add them
  c.crowd = score(signals, "crowdPleaser");
  c.closer = score(signals, "dealCloser");
  c.wow = score(signals, "wowFactor");
  c.depth = score(signals, "technicalDepth");

  if (ctx.sector && has(facets["sectors"], *ctx.sector)) c.sector = true;
  if (ctx.service_line && has(facets["serviceLines"], *ctx.service_line)) c.service_line = true;
  // The item's own region is tried before "global". Both earn the same points; the flag only
  // changes the wording of the reason.
  if (ctx.region) {
    if (has(facets["regions"], *ctx.region)) {
      c.region = true;
    } else if (has(facets["regions"], "global")) {
      c.region = c.region_global = true;
    }
  }
  if (ctx.audience && has(signals["audienceFit"], *ctx.audience)) {
    c.audience = true;
    c.audience_name = audience_words(*ctx.audience);
  }
  if (ctx.budget_band && has(signals["budgetBand"], *ctx.budget_band)) c.budget = true;
  for (const auto& o : ctx.objections) {
    if (has(signals["answersObjection"], o)) c.answered.push_back(o);
  }
  c.facet_points =
      (c.sector ? kSector : 0) + (c.service_line ? kServiceLine : 0) + (c.region ? kRegion : 0);

  // The scores as a weighted average on the 1..5 scale, so that judgement refines the facet
  // matches instead of drowning them.
  const std::int64_t closer_weight = ctx.audience == std::optional<std::string>("c-suite") ? 2 : 1;
  const std::int64_t depth_weight = ctx.audience == std::optional<std::string>("technical") ? 2 : 1;
  // A missing score adds neither value nor weight, so it does not pull the average down. For a
  // c-suite audience, crowd 4, closer 5 and wow 3 without depth give 4 + 10 + 3 = 17 over a weight
  // of 4, which is 425 points.
  std::int64_t weighted = 0, weights = 0;
  auto add = [&](const std::optional<std::int64_t>& s, std::int64_t w) {
    if (!s) return;
    weighted += *s * w;
    weights += w;
  };
  add(c.crowd, 1);
  add(c.closer, closer_weight);
  add(c.wow, 1);
  add(c.depth, depth_weight);
  // An item without scores has no weights to divide by and gets 0; plan() leaves it out
  // afterwards.
  const std::int64_t signal_points = weights ? rounded(weighted * 100, weights) : 0;

  std::int64_t rating = 0;
  if (auto it = rollups.find(c.id); it != rollups.end()) {
    const auto& r = it->second;
    // The 5 added to the shows holds back ratings based on few of them, and keeps the divisor
    // above zero for an item not shown yet. One up in one show gives 100/6, so 17 rather than 100;
    // 8 ups and 2 downs in 15 shows give 600/20 = 30.
    rating = std::clamp<std::int64_t>(rounded((r.ups - r.downs) * 100, r.shows + 5), -100, 100);
  }
  // A sector and an audience match, one answered objection, 425 signal points and a rating of 30
  // add up to 600 + 300 + 300 + 425 + 30 = 1655.
  c.fit = c.facet_points + (c.audience ? kAudience : 0) +
          kObjection * static_cast<std::int64_t>(c.answered.size()) + (c.budget ? kBudget : 0) +
          signal_points + rating;
  return c;
}

// Joins what matched the context with the scores that suit the slot, parted by a semicolon: "Same
// sector and same service line; wow factor 5, crowd pleaser 4." The arc names must be the ones
// plan() hands out, as they choose which scores are quoted.
std::string reason_for(const Candidate& c, const std::string& arc) {
  std::vector<std::string> terms;
  if (c.sector) terms.push_back("same sector");
  if (c.service_line) terms.push_back("same service line");
  if (c.region) terms.push_back(c.region_global ? "works in any region" : "same region");
  if (c.audience) terms.push_back("made for a " + c.audience_name + " room");
  if (!c.answered.empty()) {
    std::vector<std::string> ws;
    for (const auto& o : c.answered) ws.push_back(words(o));
    terms.push_back("answers the " + join(ws) +
                    (c.answered.size() == 1 ? " objection" : " objections"));
  }
  if (c.budget) terms.push_back("fits the budget");

  std::vector<std::string> marks;
  auto mark = [&](const char* label, const std::optional<std::int64_t>& s) {
    if (s) marks.push_back(std::string(label) + " " + std::to_string(*s));
  };
  if (arc == "hook") {
    mark("wow factor", c.wow);
    mark("crowd pleaser", c.crowd);
  } else if (arc == "depth") {
    mark("technical depth", c.depth);
  } else if (arc == "close") {
    mark("deal closer", c.closer);
  }
  // Reached for "proof" and "support", which have no score of their own, and for a closer chosen
  // for its answers without a deal closer score.
  if (marks.empty()) {
    // The item's strongest score, so every reason says how it was judged.
    const std::pair<const char*, std::optional<std::int64_t>> all[] = {
        {"crowd pleaser", c.crowd},
        {"deal closer", c.closer},
        {"wow factor", c.wow},
        {"technical depth", c.depth}};
    const std::pair<const char*, std::optional<std::int64_t>>* best = nullptr;
    for (const auto& s : all) {
      // Only a higher score replaces the best so far, so a tie goes to the one listed first.
      // plan() lets in only items with at least one score, so one is found.
      if (s.second && (!best || *s.second > *best->second)) best = &s;
    }
    if (best) mark(best->first, best->second);
  }

  std::string text = join(terms);
  if (!marks.empty()) {
    std::string m;
    for (const auto& x : marks) m += (m.empty() ? "" : ", ") + x;
    text += text.empty() ? m : "; " + m;
  }
  return capitalised(text) + ".";
}

}  // namespace

// Minutes are not folded into hours: 65 gives "1:05" and 3600 gives "60:00".
std::string clock(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const std::int64_t s = seconds % 60;
  return std::to_string(seconds / 60) + ":" + (s < 10 ? "0" : "") + std::to_string(s);
}

Json plan(const Context& ctx, const Json& items, const std::map<std::string, Rollup>& rollups) {
  std::vector<Candidate> pool;
  std::int64_t unjudged = 0;
  for (const auto& item : items) {
    Candidate c = candidate_of(item, ctx, rollups);
    // An item without an id could not be named in a slot, so it is dropped without being counted
    // as unjudged.
    if (c.id.empty()) continue;
    if (!c.crowd && !c.closer && !c.wow && !c.depth) {
      ++unjudged;  // nobody judged it: the scorer has nothing to go on
      continue;
    }
    pool.push_back(std::move(c));
  }
  // The pool must not be changed after this, because picks and slots hold pointers into it.
  std::sort(pool.begin(), pool.end(),
            [](const Candidate& a, const Candidate& b) { return a.id < b.id; });

  const std::int64_t target = ctx.meeting_minutes * 60;
  // A 45-minute meeting has a target of 2700 seconds and a budget of 1350.
  const std::int64_t budget = target / 2;  // half the meeting is left for talk
  std::int64_t total = 0;
  std::set<std::string> used, clients;
  std::map<std::string, std::int64_t> per_line;

  // Tests a candidate against what has been taken so far. Filling the budget exactly is allowed,
  // an item with several service lines needs room in each of them, and one without a client is not
  // held back by the client rule.
  auto admissible = [&](const Candidate& c) {
    if (used.count(c.id)) return false;
    if (total + c.seconds > budget) return false;
    for (const auto& l : c.lines) {
      if (per_line[l] >= ctx.max_per_service_line) return false;
    }
    if (ctx.unique_clients && !c.client.empty() && clients.count(c.client)) return false;
    return true;
  };
  // Must follow every successful pick. Without it the same item would be picked again, and the
  // support loop at the end would not finish.
  auto take = [&](const Candidate& c) {
    used.insert(c.id);
    total += c.seconds;
    for (const auto& l : c.lines) ++per_line[l];
    if (!c.client.empty()) clients.insert(c.client);
  };
  // The best admissible candidate by `before` (a strict order; the id breaks what it leaves).
  using Order = std::function<bool(const Candidate&, const Candidate&)>;
  // Scans the whole pool each time, since admissibility changes with every take. Gives null when
  // nothing qualifies, and the slot is then left out.
  auto pick = [&](const std::function<bool(const Candidate&)>& eligible,
                  const Order& before) -> const Candidate* {
    const Candidate* best = nullptr;
    for (const auto& c : pool) {
      if (!eligible(c) || !admissible(c)) continue;
      if (!best || before(c, *best)) best = &c;
    }
    return best;
  };
  // Lexicographic comparison of keys, larger first; equal keys fall back to the id.
  auto by = [](std::function<std::vector<std::int64_t>(const Candidate&)> key) -> Order {
    // Keys compare from the first number on, a later one counting only when those before it are
    // equal. A key that should prefer small values is passed negated, as the hook does with its
    // seconds.
    return [key](const Candidate& a, const Candidate& b) {
      const auto ka = key(a), kb = key(b);
      if (ka != kb) return ka > kb;
      return a.id < b.id;
    };
  };
  auto v = [](const std::optional<std::int64_t>& s) { return s.value_or(0); };

  struct Slot {
    const Candidate* c;
    std::string arc;
  };
  std::vector<Slot> opening, middle, closing;

  if (const auto* c =
          pick([&](const Candidate& x) { return x.wow || x.crowd; }, by([&](const Candidate& x) {
                 // Wow and crowd scores are summed, so 3 and 4 beat a lone 5. Among equal sums the
                 // shorter item opens, and fit decides only after that.
                 return std::vector<std::int64_t>{v(x.wow) + v(x.crowd), -x.seconds, x.fit};
               }))) {
    take(*c);
    opening.push_back({c, "hook"});
  }

  const bool context_has_facet = ctx.sector || ctx.service_line || ctx.region;
  for (std::int64_t i = 0; i < kProofSlots; ++i) {
    // When the context names a sector, service line or region, a proof has to match at least one
    // of them; otherwise every candidate is eligible. The second round sees the limits as the
    // first left them.
    const auto* c =
        pick([&](const Candidate& x) { return !context_has_facet || x.facet_points > 0; },
             by([](const Candidate& x) {
               return std::vector<std::int64_t>{x.facet_points, x.fit};
             }));
    if (!c) break;
    take(*c);
    middle.push_back({c, "proof"});
  }

  // Either a technical audience or a technical risk objection is enough to ask for a depth piece.
  const bool wants_depth =
      ctx.audience == std::optional<std::string>("technical") ||
      std::find(ctx.objections.begin(), ctx.objections.end(), "tech-risk") != ctx.objections.end();
  if (wants_depth) {
    if (const auto* c = pick([](const Candidate& x) { return x.depth.has_value(); },
                             by([&](const Candidate& x) {
                               return std::vector<std::int64_t>{v(x.depth), x.fit};
                             }))) {
      take(*c);
      middle.push_back({c, "depth"});
    }
  }

  // The closer is chosen before the support items, though it is shown after them, so that they
  // cannot use up its time.
  const Candidate* closer = nullptr;
  if (!ctx.objections.empty()) {
    closer = pick([](const Candidate& x) { return !x.answered.empty() || x.closer.has_value(); },
                  by([&](const Candidate& x) {
                    // The number of objections answered comes before the closer score: an item
                    // answering two without such a score beats one answering a single objection
                    // with a 5.
                    return std::vector<std::int64_t>{static_cast<std::int64_t>(x.answered.size()),
                                                     v(x.closer), x.fit};
                  }));
  } else {
    closer =
        pick([](const Candidate& x) { return x.closer.has_value(); }, by([&](const Candidate& x) {
               return std::vector<std::int64_t>{v(x.closer), x.fit};
             }));
  }
  if (closer) {
    take(*closer);
    closing.push_back({closer, "close"});
  }

  // Fills the remaining time by fit alone. It ends because each round marks one more candidate as
  // used, and stops earlier once none is admissible.
  while (const auto* c = pick([](const Candidate&) { return true; }, by([](const Candidate& x) {
                                return std::vector<std::int64_t>{x.fit};
                              }))) {
    take(*c);
    middle.push_back({c, "support"});
  }

  Json slots = Json::array();
  // Slots come out in showing order, not in the order they were chosen: support items follow the
  // proofs and the depth piece, and the closer comes last.
  for (const auto* group : {&opening, &middle, &closing}) {
    for (const auto& s : *group) {
      slots.push_back({{"itemId", s.c->id}, {"arc", s.arc}, {"reason", reason_for(*s.c, s.arc)}});
    }
  }

  Json notes = Json::array();
  if (items.empty()) {
    notes.push_back("Nothing is published yet, so there is nothing to suggest.");
  } else if (pool.empty()) {
    notes.push_back("Nothing published has been judged yet, so there is nothing to suggest.");
  }
  if (unjudged == 1) {
    notes.push_back("1 published item has not been judged, so it was left out.");
  } else if (unjudged > 1) {
    notes.push_back(std::to_string(unjudged) +
                    " published items have not been judged, so they were left out.");
  }
  // Gaps are looked for in the whole pool, not in the chosen slots, so a matching item that did
  // not fit still counts as present. With an empty pool these notes would only repeat the one
  // above.
  if (!pool.empty()) {
    auto any = [&](const std::function<bool(const Candidate&)>& f) {
      return std::any_of(pool.begin(), pool.end(), f);
    };
    if (ctx.sector && !any([](const Candidate& c) { return c.sector; })) {
      notes.push_back("Nothing judged in the catalogue is tagged with the " +
                      studio::humanize(*ctx.sector) + " sector yet.");
    }
    if (ctx.service_line && !any([](const Candidate& c) { return c.service_line; })) {
      notes.push_back("Nothing judged in the catalogue shows " +
                      studio::humanize(*ctx.service_line) + " work yet.");
    }
    for (const auto& o : ctx.objections) {
      const bool answered = any([&](const Candidate& c) {
        return std::find(c.answered.begin(), c.answered.end(), o) != c.answered.end();
      });
      if (!answered) notes.push_back("Nothing in the catalogue answers " + words(o) + " yet.");
    }
  }
  if (!slots.empty()) {
    notes.push_back("The plan is kept to about half of the " + std::to_string(ctx.meeting_minutes) +
                    "-minute meeting (" + clock(total) + " of " + clock(budget) +
                    "), leaving the rest for conversation.");
  } else if (!pool.empty()) {
    notes.push_back("Nothing judged fits into half of a " + std::to_string(ctx.meeting_minutes) +
                    "-minute meeting.");
  }

  // targetSeconds is the full length of the meeting, while totalSeconds was held to half of it.
  return Json{
      {"slots", slots}, {"notes", notes}, {"totalSeconds", total}, {"targetSeconds", target}};
}

}  // namespace suggest
