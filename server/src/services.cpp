/*
 * Answers whether a version can be played, stamps an item's first playable moment, and keeps
 * device activity in memory until it is flushed. The device times share one map under one mutex:
 * request code merges into it and a flush empties it into the account store.
 */
#include "services.hpp"

#include <cstdio>

#include "domain/manifest.hpp"

bool Services::presentable(const records::Item& item, const std::string& version_id) {
  return !manifest::served_files(item.kind, catalogue.artifacts_of_version(version_id))
              .artifacts.empty();
}

void Services::note_first_playable(const records::Item& item, const std::string& version_id,
                                   bool was_presentable, const std::string& now) {
  if (item.current_version_id != version_id || item.status != "published" || was_presentable ||
      !presentable(item, version_id)) {
    return;
  }
  for (auto v : catalogue.versions_of(item.id)) {
    if (v.id == version_id && !v.published_at) {
      // A time already set is left alone, but note_publish below still runs.
      v.published_at = now;
      catalogue.update_version(v);
    }
  }
  catalogue.note_publish(now);
}

void Services::note_touch(const std::string& device_id, const std::string& at, bool synced) {
  std::lock_guard lock(touches_mu);
  auto& t = touches[device_id];
  // Times are compared as text, so callers must pass one format that sorts by time; a late arrival
  // never moves a device back.
  if (at > t.seen_at) t.seen_at = at;
  if (synced && (!t.synced_at || at > *t.synced_at)) t.synced_at = at;
}

void Services::flush_touches() {
  std::unordered_map<std::string, Touch> batch;
  {
    // The lock covers just the swap, so note_touch never waits on store writes.
    std::lock_guard lock(touches_mu);
    batch.swap(touches);
  }
  for (const auto& [device, t] : batch) {
    try {
      accounts.touch_device(device, t.seen_at, t.synced_at);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "could not record device activity: %s\n", e.what());
    }
  }
}
