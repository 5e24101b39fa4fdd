#pragma once
// Rows of the catalogue as the stores hand them out, independent of the backend.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace records {

using Json = nlohmann::json;

struct User {
  std::string id;
  std::string email;
  std::string name;
  std::string role;
  std::string password_hash;
  bool active = true;
  bool must_change_password = false;
  std::string created_at;
  std::optional<std::string> last_login_at;
};

struct Device {
  std::string id;
  std::optional<std::string> user_id;
  std::string name;
  std::string platform;
  std::optional<std::string> app_version;
  std::string created_at;
  std::string last_seen_at;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> revoked_at;
  std::optional<std::string> revoked_reason;
};

// Why a device was closed; the refresh turns these into the sentence a rep reads.
namespace revoke_reason {
inline constexpr const char* kPasswordChanged = "password-changed";
inline constexpr const char* kPasswordReset = "password-reset";
inline constexpr const char* kDisabled = "disabled";
inline constexpr const char* kAccountRemoved = "account-removed";
}  // namespace revoke_reason

// What an access token stands for, read in one lookup.
struct Session {
  std::string token_expires_at;
  Device device;
  std::optional<User> user;  // empty when the account was removed
};

// A JSON value, or null when there is none.
template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

// Tags with every field present: {facets:{...}, signals:{...}}.
Json empty_tags();
// Fills the missing fields of a tags record with their defaults; a value listed twice
// in a facet or signal list is kept once, where it first appears.
Json normalise_tags(const Json& tags);

struct Item {
  std::string id;
  std::string title;
  std::string kind;
  std::optional<std::string> summary;
  std::optional<std::string> client_name;
  std::string status;
  Json tags = empty_tags();
  std::optional<std::string> current_version_id;
  std::optional<std::string> published_at;
  std::optional<std::string> created_by;
  std::string created_at;
  std::string updated_at;
};

struct Version {
  std::string id;
  std::string item_id;
  std::int64_t version_no = 0;
  std::string changelog;
  std::optional<std::string> published_at;
  std::optional<std::string> created_by;
  std::string created_at;
  // Made the item's current version when it was opened, or since: only such a version is ever
  // served. One opened beside the current one stays the studio's until then.
  bool made_current = false;
};

struct Artifact {
  std::string id;
  std::string item_id;
  std::string version_id;
  std::string role;
  std::string filename;
  std::string mime;
  std::int64_t size_bytes = 0;
  std::string checksum_sha256;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> page_count;
  std::string state;  // pending, uploaded, ready, failed
  std::optional<std::string> error;
  std::string storage_key;
  std::optional<std::string> derived_from;
  std::optional<std::string> retired_at;
  std::string created_at;
  std::optional<std::string> committed_at;
  std::int64_t seq = 0;
  // A master no rep is given as it is: its first bytes announce no format the app shows its
  // item's kind in, or the converters could not read it. What is made from it may still play.
  bool unreadable = false;
  // The server read the file through to what a rep is shown (a converter made it, or decoded
  // it and counted its pages): only such a file is ever handed to a rep.
  bool opened = false;
};

struct Removal {
  std::string item_id;
  std::string title;
  std::string purged_at;
};

// One telemetry record as the laptop sends it.
struct Viewing {
  std::string item_id;
  std::optional<std::string> version_id;
  std::optional<std::string> run_of_show_id;
  std::string started_at;
  std::string ended_at;
  std::int64_t dwell_ms = 0;
  std::optional<std::int64_t> rep_rating;
};

// An artifact with the title and kind of its item (studio lists).
struct ArtifactRow {
  Artifact artifact;
  std::string item_title;
  std::string item_kind;
};

// One derivative a committed master owes.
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

// An item's showings over all time.
struct ShownItem {
  std::string item_id;
  std::string title;
  std::int64_t shows = 0;
  std::int64_t dwell_total_ms = 0;
};

// The served catalogue: the cached bytes and what identifies them.
struct ManifestState {
  std::string workspace_id;
  std::int64_t revision = 0;
  std::string content_hash;
  std::optional<std::string> last_publish_at;
  std::string built_at;
};

}  // namespace records
