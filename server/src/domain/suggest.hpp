#pragma once
// The guided suggestion: a deterministic, explainable plan for one meeting, built from the
// published catalogue and what reps showed. Integer arithmetic only, ties broken by item id,
// so the same context always gives the same plan.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/records.hpp"

namespace suggest {

struct Context {
  std::optional<std::string> sector, service_line, region, audience, project_stage, budget_band;
  std::vector<std::string> objections;
  std::int64_t meeting_minutes = 30;
  std::int64_t max_per_service_line = 2;
  bool unique_clients = true;
};

struct Rollup {
  std::int64_t shows = 0, ups = 0, downs = 0;
};

// `items` are manifest items (ManifestItem records); the answer is a RunOfShowSuggestion.
records::Json plan(const Context& context, const records::Json& items,
                   const std::map<std::string, Rollup>& rollups);

// m:ss with unbounded minutes, as the interface writes meeting budgets.
std::string clock(std::int64_t seconds);

}  // namespace suggest
