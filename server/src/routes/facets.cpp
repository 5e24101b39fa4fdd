// The workspace's own facet values: read by everyone signed in, added and removed by
// administrators. The list is not part of the manifest, so changes leave the revision alone.
#include <memory>
#include <mutex>

#include "domain/studio.hpp"
#include "domain/vocab.hpp"
#include "http/json_body.hpp"
#include "routes/routes.hpp"
#include "util/clock.hpp"

namespace routes {
namespace {

using http::Json;
using http::Refusal;

constexpr const char* kSlugRule = "A facet value is lowercase words joined by dashes";

void list_facets(Services& s, http::Context& ctx) {
  // Every signed-in laptop asks for this and it rarely changes: the answer is written again
  // only when the values differ from the last ones answered.
  struct Answered {
    std::vector<std::pair<std::string, std::string>> values;
    std::string text;
  };
  static std::mutex mu;
  static std::shared_ptr<const Answered> last;
  auto values = s.catalogue.facet_values();
  std::shared_ptr<const Answered> answer;
  {
    std::lock_guard lock(mu);
    if (last && last->values == values) answer = last;
  }
  if (!answer) {
    Json added = Json::object();
    for (const auto& facet : vocab::extendable_facets()) added[facet] = Json::array();
    for (const auto& [facet, value] : values) {
      if (added.contains(facet)) added[facet].push_back(value);
    }
    auto fresh = std::make_shared<Answered>();
    fresh->text = Json{{"added", added}}.dump();
    fresh->values = std::move(values);
    std::lock_guard lock(mu);
    last = answer = std::move(fresh);
  }
  ctx.json_text(200, answer->text);
}

// The typed text, trimmed before the rules see it.
void trim_value(http::Context& ctx) {
  auto& raw = ctx.body();
  if (raw.is_object() && raw.contains("value") && raw["value"].is_string()) {
    raw["value"] = rules::trim(raw["value"].get<std::string>());
  }
}

void add_facet(Services& s, http::Context& ctx) {
  trim_value(ctx);
  const Json body = ctx.validated("facet-add");
  const std::string facet = http::str(body, "facet");
  const std::string slug = rules::facet_slug(http::str(body, "value"));
  if (!rules::is_facet_value(slug)) throw http::field_refusal(400, {{"value", kSlugRule}});
  bool added = false;
  s.stores.batch([&] {
    if (vocab::is_built_in(facet, slug)) return;
    for (const auto& [f, v] : s.catalogue.facet_values()) {
      if (f == facet && v == slug) return;
    }
    s.catalogue.add_facet_value(facet, slug, clock_util::now_iso());
    added = true;
  });
  ctx.json(200, Json{{"facet", facet}, {"value", slug}, {"added", added}});
}

void remove_facet(Services& s, http::Context& ctx) {
  trim_value(ctx);
  const Json body = ctx.validated("facet-remove");
  const std::string facet = http::str(body, "facet");
  const std::string value = http::str(body, "value");
  if (vocab::is_built_in(facet, value))
    throw Refusal{409, "Built-in values cannot be removed.", {}, {}};
  s.stores.batch([&] {
    bool listed = false;
    for (const auto& [f, v] : s.catalogue.facet_values())
      listed = listed || (f == facet && v == value);
    if (!listed) throw Refusal{404, "That value is not in this workspace's list.", {}, {}};
    // Counted inside the same write, so no item can take the value on in between.
    const std::int64_t carried = s.catalogue.items_carrying(facet, value);
    if (carried > 0) {
      const std::string name = "“" + studio::humanize(value) + "”";
      throw Refusal{409,
                    carried == 1 ? "1 item still carries " + name + ". Take it off that item first."
                                 : std::to_string(carried) + " items still carry " + name +
                                       ". Take it off them first.",
                    {},
                    {}};
    }
    s.catalogue.remove_facet_value(facet, value);
  });
  ctx.json(200, Json{{"facet", facet}, {"value", value}, {"removed", true}});
}

}  // namespace

void register_facets(http::App& app, Services& s) {
  using http::Access;
  app.route("GET", "/api/facets", Access::kRep, [&s](http::Context& c) { list_facets(s, c); });
  // Both changes need an administrator, whatever the interface shows.
  app.route("POST", "/api/facets", Access::kAdmin, [&s](http::Context& c) { add_facet(s, c); });
  app.route("DELETE", "/api/facets", Access::kAdmin,
            [&s](http::Context& c) { remove_facet(s, c); });
}

}  // namespace routes
