#pragma once
// What was shown for how long and how the rep rated it, and the reads the studio's
// attention board is built from.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/records.hpp"

namespace store {

class TelemetryStore {
 public:
  virtual ~TelemetryStore() = default;

  // Telemetry ----------------------------------------------------------------------
  // Stores each viewing once per (device, item, start, end); unknown items are dropped.
  virtual void record_viewings(const std::optional<std::string>& device_id,
                               const std::optional<std::string>& user_id,
                               const std::vector<records::Viewing>& viewings,
                               const std::string& now) = 0;
  struct ItemStats {
    std::int64_t shows = 0, dwell_total_ms = 0, ups = 0, downs = 0;
  };
  virtual ItemStats item_stats(const std::string& item_id) = 0;
  virtual std::int64_t viewing_count(const std::string& item_id) = 0;
  virtual std::map<std::string, ItemStats> all_item_stats() = 0;
  // The most shown items over all time, most first (ties by title, then id).
  virtual std::vector<records::ShownItem> most_shown(int limit) = 0;

  // Board -------------------------------------------------------------------------
  virtual std::map<std::string, std::int64_t> item_counts_by_status() = 0;
  // Every artifact of every item's current version that is not retired, in any state.
  virtual std::vector<records::ArtifactRow> current_version_artifacts() = 0;
  // Artifacts that are not retired and are in one of the states, newest first.
  virtual std::vector<records::ArtifactRow> artifacts_in_states(
      const std::vector<std::string>& states) = 0;
};

}  // namespace store
