#include "domain/board.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "domain/manifest.hpp"
#include "domain/studio.hpp"
#include "domain/vocab.hpp"

namespace board {
namespace {

using records::Json;

bool all_scores_missing(const records::Item& item) {
  const Json& signals = item.tags["signals"];
  for (const auto& key : vocab::signal_keys("score")) {
    const auto it = signals.find(key);
    if (it != signals.end() && !it->is_null()) return false;
  }
  return true;
}

}  // namespace

Json view(const Facts& f) {
  auto count = [&](const char* status) {
    auto it = f.counts_by_status.find(status);
    return it == f.counts_by_status.end() ? 0 : it->second;
  };
  std::int64_t total = 0;
  for (const auto& [status, n] : f.counts_by_status) total += n;

  // Current versions' artifacts, by item.
  std::map<std::string, std::vector<const records::ArtifactRow*>> current;
  for (const auto& row : f.current_artifacts) current[row.artifact.item_id].push_back(&row);

  // Masters of current versions whose derivatives are neither made nor failed.
  std::map<std::string, std::vector<std::string>> failed_roles;
  for (const auto& d : f.failed_derivations) {
    failed_roles[d.job.source_artifact_id].push_back(d.job.target_role);
  }
  Json in_flight = Json::array();
  for (const auto& [item_id, rows] : current) {
    for (const auto* row : rows) {
      const auto& source = row->artifact;
      if (source.role != "source" || source.state != "ready") continue;
      Json missing = Json::array();
      for (const auto& role : studio::owed_roles(source, row->item_kind)) {
        const bool present = std::any_of(rows.begin(), rows.end(), [&](const auto* r) {
          return r->artifact.role == role && r->artifact.state == "ready";
        });
        const auto& failed = failed_roles[source.id];
        if (present || std::find(failed.begin(), failed.end(), role) != failed.end()) continue;
        missing.push_back(role);
      }
      if (missing.empty()) continue;
      in_flight.push_back({{"itemId", item_id},
                           {"title", row->item_title},
                           {"kind", row->item_kind},
                           {"sourceFilename", source.filename},
                           {"missing", missing}});
    }
  }

  // By title, then id; sorted by reference, since an item carries its whole tags record.
  std::vector<const records::Item*> published;
  published.reserve(f.published.size());
  for (const auto& item : f.published) published.push_back(&item);
  std::sort(published.begin(), published.end(), [](const auto* a, const auto* b) {
    return a->title != b->title ? a->title < b->title : a->id < b->id;
  });
  Json missing_signals = Json::array(), unplayable = Json::array();
  // Live items reps get nothing of: not those they get an earlier version of, nor those whose
  // master is still being converted (they wait under "still converting").
  std::set<std::string> converting;
  for (const auto& row : in_flight) converting.insert(row["itemId"].get<std::string>());
  for (const auto* published_item : published) {
    const auto& item = *published_item;
    if (all_scores_missing(item)) {
      missing_signals.push_back({{"id", item.id}, {"title", item.title}, {"kind", item.kind}});
    }
    if (f.listed.count(item.id) || converting.count(item.id)) continue;
    std::vector<records::Artifact> ready;
    const records::Artifact* unfinished = nullptr;
    const records::Artifact* master = nullptr;
    if (auto it = current.find(item.id); it != current.end()) {
      for (const auto* row : it->second) {
        const auto& a = row->artifact;
        if (a.state == "ready") ready.push_back(a);
        if (a.state == "ready" && a.role == "source") master = &a;
        if ((a.state == "pending" || a.state == "uploaded") &&
            (!unfinished ||
             std::tie(a.created_at, a.seq) > std::tie(unfinished->created_at, unfinished->seq))) {
          unfinished = &a;
        }
      }
    }
    // Not listed: whatever the current version holds, reps get nothing of it. A committed master
    // nothing playable came of is said as such, not as a missing file.
    const char* reason = master       ? "conversion-failed"
                         : unfinished ? "unfinished-upload"
                                      : "no-upload";
    const auto* named = master ? master : unfinished;
    unplayable.push_back({{"id", item.id},
                          {"title", item.title},
                          {"kind", item.kind},
                          {"reason", reason},
                          {"filename", named ? Json(named->filename) : Json()}});
  }

  // What reps get of an item while a file of it failed: the file of this master all the same (only
  // its cover failed), the file they had before, or nothing; an item not live reaches nobody.
  std::set<std::string> published_ids;
  for (const auto& item : f.published) published_ids.insert(item.id);
  const auto reps_get = [&](const std::string& item_id, const std::string& master_id) {
    const auto listed = f.listed.find(item_id);
    if (listed == f.listed.end()) return published_ids.count(item_id) ? "nothing" : "not-live";
    if (auto it = current.find(item_id); it != current.end() && !master_id.empty()) {
      for (const auto* row : it->second) {
        const auto& a = row->artifact;
        if (a.id == listed->second && (a.id == master_id || a.derived_from == master_id)) {
          return "this-file";
        }
      }
    }
    return "earlier-file";
  };

  std::int64_t pending = 0, uploaded = 0, failed = 0;
  Json pending_uploads = Json::array(), failed_artifacts = Json::array();
  for (const auto& row : f.unfinished_and_failed) {
    const auto& a = row.artifact;
    if (a.state == "failed") {
      ++failed;
      failed_artifacts.push_back({{"id", a.id},
                                  {"filename", a.filename},
                                  {"itemTitle", row.item_title},
                                  {"error", records::or_null(a.error)},
                                  {"itemId", a.item_id},
                                  {"reps", reps_get(a.item_id, "")}});
      continue;
    }
    (a.state == "pending" ? pending : uploaded) += 1;
    pending_uploads.push_back({{"id", a.id},
                               {"filename", a.filename},
                               {"bytes", a.size_bytes},
                               {"startedAt", a.created_at},
                               {"itemId", a.item_id},
                               {"itemTitle", row.item_title},
                               {"kind", row.item_kind}});
  }
  // One row per master whose derivatives failed (a row's id is an artifact's id), newest
  // failure first, its failures in the order they are made.
  std::vector<std::string> failed_sources;
  std::map<std::string, std::vector<const records::FailedDerivation*>> failures_of;
  for (const auto& d : f.failed_derivations) {
    auto& list = failures_of[d.source.artifact.id];
    if (list.empty()) failed_sources.push_back(d.source.artifact.id);
    list.push_back(&d);
  }
  for (const auto& id : failed_sources) {
    auto list = failures_of[id];
    std::stable_sort(list.begin(), list.end(), [](const auto* a, const auto* b) {
      return manifest::role_order(a->job.target_role) < manifest::role_order(b->job.target_role);
    });
    std::string error;
    for (const auto* d : list) {
      // Reasons stored before they were kept free of paths are cleaned here too.
      error += (error.empty() ? "" : "; ") + d->job.target_role + ": " +
               studio::without_paths(d->job.error.value_or("conversion failed"));
    }
    const auto& source = list.front()->source;
    failed_artifacts.push_back({{"id", id},
                                {"filename", source.artifact.filename},
                                {"itemTitle", source.item_title},
                                {"error", error},
                                {"itemId", source.artifact.item_id},
                                {"reps", reps_get(source.artifact.item_id, id)}});
  }

  Json most_shown = Json::array();
  for (const auto& m : f.most_shown) {
    if (m.shows <= 0) continue;  // nothing shown has no average
    most_shown.push_back({{"itemId", m.item_id},
                          {"title", m.title},
                          {"shows", m.shows},
                          {"avgDwellMs", (m.dwell_total_ms + m.shows / 2) / m.shows}});
  }

  return Json{{"revision", f.state.revision},
              {"counts",
               {{"total", total},
                {"published", count("published")},
                // What the manifest lists, which a published item without a playable file is not.
                {"live", static_cast<std::int64_t>(f.listed.size())},
                {"draft", count("draft")},
                {"archived", count("archived")},
                {"superseded", count("superseded")}}},
              {"missingSignals", missing_signals},
              {"unplayable", unplayable},
              {"processing",
               {{"pending", pending},
                {"uploaded", uploaded},
                {"failed", failed},
                // Masters, as the list below has them: one master's failed proxy and thumbnail
                // are one broken file, not two.
                {"derivationFailed", static_cast<std::int64_t>(failed_sources.size())}}},
              {"derivationsInFlight", in_flight},
              {"pendingUploads", pending_uploads},
              {"failedArtifacts", failed_artifacts},
              {"mostShown", most_shown},
              {"lastPublishAt", records::or_null(f.state.last_publish_at)}};
}

}  // namespace board
