#pragma once
// Value sets of the catalogue and the roles, as the shared package emits them
// (schemas/vocabularies.json and schemas/roles.json, compiled into the server), so the
// interface and the server spell every value from one source.
#include <string>
#include <string_view>
#include <vector>

namespace vocab {

// One list by its name in the emitted file: "sectors", "serviceLines", "regions",
// "deliveryTypes", "projectScales", "clientTypes", "audienceFits", "budgetBands",
// "objections", "projectStages", "itemKinds", "itemStatuses", "artifactRoles",
// "signInPlatforms", "runOfShowArcs". Throws std::out_of_range for any other name.
const std::vector<std::string>& list(std::string_view name);
bool contains(const std::vector<std::string>& list, std::string_view value);

// The facets a workspace may extend with values of its own ("sectors", "serviceLines",
// "regions").
const std::vector<std::string>& extendable_facets();
// True when value is one of the built-in values of an extendable facet.
bool is_built_in(std::string_view facet, std::string_view value);

// The list fields of an item's facets, in the order a tags record holds them.
const std::vector<std::string>& facet_fields();
// The signal keys of one kind ("score", "multi" or "text"), in order; empty for another kind.
const std::vector<std::string>& signal_keys(std::string_view kind);

struct Role {
  std::string id;
  int rank = 0;
  std::string label;
};
// Every role, highest rank first (the order of every role picker).
const std::vector<Role>& roles();

}  // namespace vocab
