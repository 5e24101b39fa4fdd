#pragma once
// What the routes share while the server runs.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "auth/signer.hpp"
#include "auth/throttle.hpp"
#include "settings.hpp"
#include "store/media_store.hpp"
#include "store/stores.hpp"

struct Services {
  Services(settings::Settings s, store::Stores st, std::unique_ptr<store::MediaStore> m,
           signer::Signer sig)
      : settings(std::move(s)),
        stores(std::move(st)),
        accounts(*stores.accounts),
        catalogue(*stores.catalogue),
        telemetry(*stores.telemetry),
        derivations(*stores.derivations),
        media(std::move(m)),
        signer(std::move(sig)) {}

  settings::Settings settings;
  store::Stores stores;
  // The stores by concern, all owned by `stores`; `stores.batch` joins their writes.
  store::AccountStore& accounts;
  store::CatalogueStore& catalogue;
  store::TelemetryStore& telemetry;
  store::DerivationStore& derivations;
  std::unique_ptr<store::MediaStore> media;
  signer::Signer signer;

  static constexpr std::int64_t kWindowMs = 15 * 60 * 1000;
  // Sign-in failures are refused per account and client, and per client; per account
  // alone, where one person cannot be told from many, they are only slowed (and far later),
  // so that others failing on an account never lock its owner out.
  throttle::Window sign_in_by_account_and_client{10, kWindowMs};
  throttle::Window sign_in_by_client{50, kWindowMs};
  throttle::Slowdown sign_in_by_account{50, 60 * 60 * 1000, 1000, 60 * 1000};
  // How long an address that signed in to an account stays known to it, and so out of the
  // account's slowdown.
  static constexpr std::int64_t kKnownAddressMs = 30LL * 24 * 60 * 60 * 1000;
  throttle::Window password_by_account{10, kWindowMs};
  throttle::Window password_by_client{50, kWindowMs};

  // The served manifest: the stored document and its gzip form, rebuilt when the stored
  // state moves (another process, such as a seed step, may have changed it).
  struct CachedManifest {
    records::ManifestState state;
    std::string document;
    std::string gzipped;
  };
  std::mutex manifest_mu;
  std::shared_ptr<const CachedManifest> manifest;

  // lastSeenAt/lastSyncAt of devices, written in batches instead of on every read.
  struct Touch {
    std::string seen_at;
    std::optional<std::string> synced_at;
  };
  std::mutex touches_mu;
  std::unordered_map<std::string, Touch> touches;

  void note_touch(const std::string& device_id, const std::string& at, bool synced);
  void flush_touches();

  // Whether a version holds a file a rep can be given to present the item, by the rule the
  // manifest follows (a master being replaced still counts until its replacement can play).
  bool presentable(const records::Item& item, const std::string& version_id);
  // Inside a write, after a file landed in `version_id`: when the item is live, that is its
  // current version and it had nothing to play before (`was_presentable`), having something
  // now counts as publishing it.
  void note_first_playable(const records::Item& item, const std::string& version_id,
                           bool was_presentable, const std::string& now);
};
