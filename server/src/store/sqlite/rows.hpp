#pragma once
// Columns and row readers of the SQLite catalogue, shared by the stores of every concern.
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "domain/records.hpp"

namespace store::sqlite {

inline constexpr const char* kUserCols =
    "id, email, name, role, password_hash, active, must_change_password, created_at, "
    "last_login_at";
inline constexpr const char* kDeviceCols =
    "id, user_id, name, platform, app_version, created_at, last_seen_at, last_sync_at, "
    "revoked_at, revoked_reason";
inline constexpr const char* kItemCols =
    "id, title, kind, summary, client_name, status, signals_json, current_version_id, "
    "published_at, created_by, created_at, updated_at";
inline constexpr const char* kVersionCols =
    "id, item_id, version_no, changelog, published_at, created_by, created_at, made_current";
inline constexpr const char* kArtifactCols =
    "id, item_id, version_id, role, filename, mime, size_bytes, checksum_sha256, duration_ms, "
    "width, height, page_count, state, error, storage_key, derived_from, retired_at, created_at, "
    "committed_at, seq, unreadable, opened";
// How many columns kArtifactCols lists: where the next table's columns start in a joined row.
inline constexpr int kArtifactColCount = 22;
inline constexpr const char* kJobCols =
    "id, source_artifact_id, target_role, state, error, attempts, updated_at";

// Prefixes every column of a list with a table alias.
std::string cols(const char* list, const char* alias);

// Each reads one record from the row's columns starting at c, in the order of its list.
records::User read_user(const db::Statement& st, int c);
records::Device read_device(const db::Statement& st, int c);
records::Item read_item(const db::Statement& st, int c);  // facets not included
records::Version read_version(const db::Statement& st, int c);
records::Artifact read_artifact(const db::Statement& st, int c);
records::DerivationJob read_job(const db::Statement& st, int c);

// Adds one facet row to a tags record as it is read back.
void add_facet(records::Json& tags, const std::string& facet, const std::string& value);
void load_facets(db::Connection& c, records::Item& item);
// The item with its facets.
std::optional<records::Item> load_item(db::Connection& c, const std::string& id);
// The committed artifacts of a version, retired ones included.
std::vector<records::Artifact> committed_artifacts(db::Connection& c,
                                                   const std::string& version_id);
// Rows of an artifact's columns followed by its item's title and kind.
std::vector<records::ArtifactRow> artifact_rows(db::Connection& c, const std::string& sql,
                                                const std::vector<std::string>& params);
// The catalogue's state row; with document, the served manifest too.
records::ManifestState read_state(db::Connection& c, std::string* document);

bool is_unique_violation(const db::Error& e);

}  // namespace store::sqlite
