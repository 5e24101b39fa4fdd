#pragma once
// The studio's attention board: what reps can see, what waits on somebody's judgement, what
// the server still has to convert and what failed. Built from rows any store can read.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "domain/records.hpp"

namespace board {

struct Facts {
  records::ManifestState state;
  std::map<std::string, std::int64_t> counts_by_status;
  std::vector<records::Item> published;  // every published item, in any order
  // Items the manifest lists, each with the file it hands reps to present it: reps get a version
  // of them, if not the current one. Every count and hint of reps here reads this.
  std::map<std::string, std::string> listed;
  // Every artifact of every item's current version that is not retired, in any state.
  std::vector<records::ArtifactRow> current_artifacts;
  // Artifacts not retired that are pending, uploaded or failed, newest first.
  std::vector<records::ArtifactRow> unfinished_and_failed;
  // Failed derivations of live masters, newest failure first.
  std::vector<records::FailedDerivation> failed_derivations;
  std::vector<records::ShownItem> most_shown;  // most first
};

// The board as the studio reads it.
records::Json view(const Facts& facts);

}  // namespace board
