#pragma once
// Where the catalogue, the accounts and the telemetry live. The SQLite backend is
// the embedded default; another database can take over behind this interface.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/records.hpp"

namespace store {

// A write that breaks a uniqueness rule (an e-mail address already taken, ...).
class Conflict : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An artifact with what decides who may fetch it.
struct ArtifactContext {
  records::Artifact artifact;
  records::Item item;
  // The committed, live artifacts of the item's current version (empty without one).
  std::vector<records::Artifact> current_version_artifacts;
};

// One page of the studio's item list.
struct ItemPage {
  std::int64_t total = 0;  // every match, before the page was cut
  std::vector<records::Item> items;
};

// An artifact with the title and kind of its item (studio lists).
struct ArtifactRow {
  records::Artifact artifact;
  std::string item_title;
  std::string item_kind;
};

struct DerivationJob {
  std::string id;
  std::string source_artifact_id;
  std::string target_role;
  std::string state;  // queued, running, done, failed
  std::optional<std::string> error;
  std::int64_t attempts = 0;
  std::string updated_at;
};

// A failed derivation with the master it was made from.
struct FailedDerivation {
  DerivationJob job;
  ArtifactRow source;
};

struct ShownItem {
  std::string item_id;
  std::string title;
  std::int64_t shows = 0;
  std::int64_t dwell_total_ms = 0;
};

// The storage objects a purge leaves to delete after its commit.
struct PurgeOutcome {
  records::Removal removal;
  std::int64_t versions = 0;
  std::int64_t viewings = 0;
  std::vector<std::string> storage_keys;
};

class CatalogueStore {
 public:
  virtual ~CatalogueStore() = default;

  virtual std::string workspace_id() = 0;
  // Runs fn as one transaction; every write inside joins it, and the manifest is
  // recomputed once before the commit.
  virtual void batch(const std::function<void()>& fn) = 0;

  // Accounts ---------------------------------------------------------------
  virtual std::optional<records::User> user_by_email(const std::string& email) = 0;
  virtual std::optional<records::User> user_by_id(const std::string& id) = 0;
  virtual std::vector<records::User> users() = 0;
  virtual void insert_user(const records::User& user) = 0;  // Conflict on a taken e-mail
  virtual void update_user(const records::User& user) = 0;

  // Devices and tokens (stored as hashes) ----------------------------------
  // A sign-in: the new device with its refresh token, the first access token and the
  // account's lastLoginAt, in one transaction.
  virtual void open_device(const records::Device& device, const std::string& refresh_hash,
                           const std::string& access_hash, const std::string& access_expires_at,
                           const std::string& login_at) = 0;
  virtual std::optional<records::Session> session_by_access(const std::string& access_hash) = 0;
  virtual std::optional<records::Session> session_by_refresh(const std::string& refresh_hash) = 0;
  virtual void add_access_token(const std::string& device_id, const std::string& access_hash,
                                const std::string& expires_at) = 0;
  virtual void touch_device(const std::string& device_id, const std::string& seen_at,
                            const std::optional<std::string>& synced_at) = 0;
  // Revokes every open device of the account but `except_device`, and drops their access
  // tokens. Returns how many were closed.
  virtual std::int64_t revoke_devices(const std::string& user_id,
                                      const std::optional<std::string>& except_device,
                                      const std::string& reason, const std::string& now) = 0;
  // Replaces the password hash, sets the must-change flag, and revokes devices as above, in
  // one transaction. Returns how many devices were closed.
  virtual std::int64_t set_password(const std::string& user_id, const std::string& hash,
                                    bool must_change,
                                    const std::optional<std::string>& except_device,
                                    const std::string& reason, const std::string& now) = 0;
  virtual std::int64_t delete_expired_access_tokens(const std::string& now) = 0;

  // Catalogue reads ----------------------------------------------------------
  virtual records::ManifestState manifest_state() = 0;
  // The served manifest document with the state it belongs to.
  virtual std::pair<records::ManifestState, std::string> manifest_document() = 0;
  virtual std::optional<ArtifactContext> artifact_context(const std::string& artifact_id) = 0;
  virtual std::optional<records::Item> item(const std::string& id) = 0;
  virtual std::vector<records::Item> items() = 0;
  virtual std::vector<records::Version> versions_of(const std::string& item_id) = 0;
  virtual std::vector<records::Artifact> artifacts_of_version(const std::string& version_id) = 0;
  virtual std::optional<records::Artifact> artifact(const std::string& id) = 0;

  // Catalogue writes (each recomputes the manifest, bumping the revision when it changed) --
  virtual void insert_item(const records::Item& item) = 0;
  virtual void update_item(const records::Item& item) = 0;
  virtual void insert_version(const records::Version& version) = 0;
  virtual void update_version(const records::Version& version) = 0;
  virtual void insert_artifact(const records::Artifact& artifact) = 0;
  virtual void update_artifact(const records::Artifact& artifact) = 0;
  virtual void add_facet_value(const std::string& facet, const std::string& value,
                               const std::string& now) = 0;
  virtual void note_publish(const std::string& at) = 0;  // lastPublishAt
  virtual void insert_removal(const records::Removal& removal) = 0;
  virtual std::optional<PurgeOutcome> purge_item(const std::string& item_id,
                                                 const std::string& now) = 0;
  virtual void note_stray_object(const std::string& storage_key, const std::string& now) = 0;
  virtual void queue_derivation(const std::string& source_artifact_id,
                                const std::string& target_role, const std::string& state,
                                const std::optional<std::string>& error,
                                const std::string& now) = 0;

  // Telemetry ------------------------------------------------------------------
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
  virtual std::vector<ShownItem> most_shown(int limit) = 0;

  // Studio reads ----------------------------------------------------------------
  // Items of one status, or every item but the archived ones when status is empty; newest
  // change first, then by id.
  virtual ItemPage item_page(const std::optional<std::string>& status, std::int64_t take) = 0;
  virtual std::vector<records::Item> items_with_status(const std::string& status) = 0;
  virtual std::map<std::string, std::int64_t> item_counts_by_status() = 0;
  // Every artifact of every item's current version that is not retired, in any state.
  virtual std::vector<ArtifactRow> current_version_artifacts() = 0;
  // Artifacts that are not retired and are in one of the states, newest first.
  virtual std::vector<ArtifactRow> artifacts_in_states(const std::vector<std::string>& states) = 0;
  virtual std::vector<FailedDerivation> failed_derivations() = 0;
  virtual std::vector<DerivationJob> jobs_of_source(const std::string& source_artifact_id) = 0;
  // Devices not revoked, of an active account, seen at or after `seen_since`.
  virtual std::int64_t active_devices(const std::string& seen_since) = 0;

  // Studio writes --------------------------------------------------------------
  // Moves an artifact from one state to another only when it is still in `from`; false when
  // it is gone or was in another state.
  virtual bool transition_artifact(const std::string& artifact_id, const std::string& from,
                                   const std::string& to, const std::optional<std::string>& error,
                                   const std::optional<std::string>& committed_at) = 0;
  // Uploads started before `started_before` and never finished become failed.
  virtual std::int64_t fail_abandoned_uploads(const std::string& started_before,
                                              const std::string& error) = 0;

  // Facet values a workspace added -----------------------------------------------
  // (facet, value) in the order they were added.
  virtual std::vector<std::pair<std::string, std::string>> facet_values() = 0;
  virtual bool remove_facet_value(const std::string& facet, const std::string& value) = 0;
  // Items of any status that carry the value in that facet.
  virtual std::int64_t items_carrying(const std::string& facet, const std::string& value) = 0;

  // Accounts --------------------------------------------------------------------
  // Deletes the account; its devices stay, closed, so a laptop learns why at its refresh.
  // Items, versions and viewings keep their rows with the author link cleared.
  // Answers how many open devices were closed.
  virtual std::int64_t delete_user(const std::string& user_id, const std::string& now) = 0;

  // Derivations -----------------------------------------------------------------
  // Takes the oldest queued job whose master is committed and live, marking it running.
  virtual std::optional<DerivationJob> claim_derivation_job(const std::string& now) = 0;
  virtual void finish_derivation_job(const std::string& job_id, const std::string& state,
                                     const std::optional<std::string>& error,
                                     const std::string& now) = 0;
  // Jobs left running by a stopped server go back to the queue.
  virtual std::int64_t requeue_running_jobs(const std::string& now) = 0;
};

// Opens (creating and migrating when needed) the SQLite catalogue at path.
std::unique_ptr<CatalogueStore> open_sqlite(const std::string& path);

}  // namespace store
