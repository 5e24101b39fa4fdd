/*
 * Turns two JSON documents of the shared package into the value lists, facet fields, signal keys
 * and roles that other code looks up. The first lookup parses both into one static Loaded, and
 * later ones return references into it, so callers must not outlive it. A missing or malformed
 * document makes that lookup throw.
 */
#include "domain/vocab.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "rules/shared_data.hpp"

namespace vocab {
namespace {

using Json = nlohmann::json;

struct Loaded {
  // std::less<> lets find() take a string_view without building a string.
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  std::vector<std::string> extendable;
  std::vector<std::string> facet_fields;
  std::map<std::string, std::vector<std::string>, std::less<>> signals_by_kind;
  std::vector<Role> roles;
};

Json parse(std::string_view path) {
  const auto text = shared_data::find(path);
  if (!text) throw std::runtime_error("the shared package's " + std::string(path) + " is missing");
  // With exceptions off, bad syntax yields a discarded value, which is no object either, so one
  // check covers both cases.
  Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object()) {
    throw std::runtime_error("the shared package's " + std::string(path) + " is not JSON");
  }
  return doc;
}

std::vector<std::string> strings(const Json& j) {
  std::vector<std::string> out;
  for (const auto& v : j) out.push_back(v.get<std::string>());
  return out;
}

Loaded load() {
  Loaded l;
  const Json v = parse("schemas/vocabularies.json");
  for (const auto& [name, values] : v.at("lists").items()) l.lists[name] = strings(values);
  l.extendable = strings(v.at("extendableFacets"));
  l.facet_fields = strings(v.at("tags").at("facets"));
  for (const auto& field : v.at("tags").at("signals")) {
    l.signals_by_kind[field.at("kind").get<std::string>()].push_back(field.at("key"));
  }
  const Json r = parse("schemas/roles.json");
  // Nothing sorts by rank here: the highest-first order comes from the JSON itself.
  for (const auto& role : r.at("roles")) {
    l.roles.push_back({role.at("role"), role.at("rank").get<int>(), role.at("label")});
  }
  return l;
}

const Loaded& loaded() {
  // Initialised once even when threads race; if load() throws, the next call tries again.
  static const Loaded l = load();
  return l;
}

}  // namespace

const std::vector<std::string>& list(std::string_view name) {
  const auto& lists = loaded().lists;
  const auto it = lists.find(name);
  if (it == lists.end()) throw std::out_of_range("no shared list " + std::string(name));
  return it->second;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

const std::vector<std::string>& extendable_facets() { return loaded().extendable; }

bool is_built_in(std::string_view facet, std::string_view value) {
  // The facet test must come first: list() throws for an unknown name, while this answers false.
  return contains(extendable_facets(), facet) && contains(list(facet), value);
}

const std::vector<std::string>& facet_fields() { return loaded().facet_fields; }

const std::vector<std::string>& signal_keys(std::string_view kind) {
  // Static, so the reference returned for an unknown kind stays valid.
  static const std::vector<std::string> kNone;
  const auto& by_kind = loaded().signals_by_kind;
  const auto it = by_kind.find(kind);
  return it == by_kind.end() ? kNone : it->second;
}

const std::vector<Role>& roles() { return loaded().roles; }

}  // namespace vocab
