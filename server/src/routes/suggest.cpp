// The guided suggestion, scored over the catalogue the laptops are served.
#include "domain/suggest.hpp"

#include "http/json_body.hpp"
#include "routes/routes.hpp"

namespace routes {
namespace {

using http::Json;

// Turns the checked body into a suggest::Context, adds the catalogue items and the telemetry
// counts, and answers with whatever suggest::plan builds from the three.
void post_suggest(Services& s, http::Context& ctx) {
  const Json body = ctx.validated("suggest");
  // The body is const, so operator[] cannot add a missing key and has no defined result for one:
  // the "suggest" rules have to require context.
  const Json& c = body["context"];
  suggest::Context context;
  context.sector = http::opt_str(c, "sector");
  context.service_line = http::opt_str(c, "serviceLine");
  context.region = http::opt_str(c, "region");
  context.audience = http::opt_str(c, "audience");
  context.project_stage = http::opt_str(c, "projectStage");
  context.budget_band = http::opt_str(c, "budgetBand");
  // Kept in the order first sent: a, b, a becomes a, b.
  for (const auto& o : c.value("objections", Json::array())) {
    // The same objection twice counts once.
    const std::string v = o.get<std::string>();
    if (std::find(context.objections.begin(), context.objections.end(), v) ==
        context.objections.end()) {
      context.objections.push_back(v);
    }
  }
  context.meeting_minutes = http::opt_int(c, "meetingMinutes").value_or(30);
  context.max_per_service_line = http::opt_int(body, "maxPerServiceLine").value_or(2);
  // Absent or not a boolean, the flag keeps the value Context starts with.
  if (body.contains("uniqueClients") && body["uniqueClients"].is_boolean()) {
    context.unique_clients = body["uniqueClients"].get<bool>();
  }

  // One snapshot of what laptops see: every suggested item is in the current manifest.
  const auto [state, document] = s.catalogue.manifest_document();
  // Parsing with exceptions off gives a discarded value for a broken document; it is no object, so
  // the plan then runs over an empty list.
  const Json manifest = Json::parse(document, nullptr, false);
  const Json items = manifest.is_object() ? manifest.value("items", Json::array()) : Json::array();
  std::map<std::string, suggest::Rollup> rollups;
  for (const auto& [id, st] : s.telemetry.all_item_stats()) {
    rollups[id] = {st.shows, st.ups, st.downs};
  }
  ctx.json(200, suggest::plan(context, items, rollups));
}

}  // namespace

void register_suggest(http::App& app, Services& s) {
  app.route("POST", "/api/run-of-shows/suggest", http::Access::kRep,
            [&s](http::Context& c) { post_suggest(s, c); });
}

}  // namespace routes
