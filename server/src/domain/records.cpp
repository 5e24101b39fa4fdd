/*
 * Brings a tags record to one fixed shape: the fields the vocabulary names are all present, values
 * of the wrong type become defaults, and other fields are dropped.
 */
#include "domain/records.hpp"

#include <set>

#include "domain/vocab.hpp"

namespace records {

Json empty_tags() { return normalise_tags(Json::object()); }

namespace {

Json without_repeats(const Json& list) {
  Json out = Json::array();
  std::set<Json> seen;
  for (const auto& v : list) {
    // insert reports whether the value is new, so the set finds repeats while out keeps the order:
    // [b, a, b] becomes [b, a].
    if (seen.insert(v).second) out.push_back(v);
  }
  return out;
}

}  // namespace

Json normalise_tags(const Json& tags) {
  // Tags that are not an object, or have no facets object, count as having none, so the lookups
  // below need no further checks.
  const Json facets_in = tags.is_object() && tags.contains("facets") && tags["facets"].is_object()
                             ? tags["facets"]
                             : Json::object();
  const Json signals_in =
      tags.is_object() && tags.contains("signals") && tags["signals"].is_object() ? tags["signals"]
                                                                                  : Json::object();
  Json facets = Json::object();
  for (const auto& k : vocab::facet_fields()) {
    facets[k] = facets_in.contains(k) && facets_in[k].is_array() ? without_repeats(facets_in[k])
                                                                 : Json::array();
  }
  Json signals = Json::object();
  for (const auto& k : vocab::signal_keys("score")) {
    // Only integers count as a score: 3 is kept, while 3.5 and "3" become null.
    signals[k] =
        signals_in.contains(k) && signals_in[k].is_number_integer() ? signals_in[k] : Json();
  }
  for (const auto& k : vocab::signal_keys("multi")) {
    signals[k] = signals_in.contains(k) && signals_in[k].is_array() ? without_repeats(signals_in[k])
                                                                    : Json::array();
  }
  for (const auto& k : vocab::signal_keys("text")) {
    signals[k] = signals_in.contains(k) && signals_in[k].is_string() ? signals_in[k] : Json();
  }
  return Json{{"facets", facets}, {"signals", signals}};
}

}  // namespace records
