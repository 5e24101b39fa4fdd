#include "services.hpp"

#include <cstdio>

void Services::note_touch(const std::string& device_id, const std::string& at, bool synced) {
  std::lock_guard lock(touches_mu);
  auto& t = touches[device_id];
  if (at > t.seen_at) t.seen_at = at;
  if (synced && (!t.synced_at || at > *t.synced_at)) t.synced_at = at;
}

void Services::flush_touches() {
  std::unordered_map<std::string, Touch> batch;
  {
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
