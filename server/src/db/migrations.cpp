#include "db/migrations.hpp"

#include <string_view>

namespace db {
namespace {

// Portable SQL only (TEXT ids, BIGINT, ISO-text times), so another backend can
// take the same schema.
constexpr std::string_view kMigrations[] = {
    // 1: the whole catalogue.
    R"SQL(
CREATE TABLE workspace (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('super_admin', 'admin', 'operator', 'rep')),
  password_hash TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1,
  must_change_password INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  last_login_at TEXT
);
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  user_id TEXT REFERENCES users(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  app_version TEXT,
  refresh_hash TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  last_sync_at TEXT,
  revoked_at TEXT,
  revoked_reason TEXT
);
CREATE INDEX devices_user ON devices(user_id);
CREATE TABLE access_tokens (
  token_hash TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  expires_at TEXT NOT NULL
);
CREATE INDEX access_tokens_device ON access_tokens(device_id);
CREATE INDEX access_tokens_expiry ON access_tokens(expires_at);
CREATE TABLE items (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('video', 'image', 'deck')),
  summary TEXT,
  client_name TEXT,
  status TEXT NOT NULL CHECK (status IN ('draft', 'published', 'superseded', 'archived')),
  signals_json TEXT NOT NULL,
  current_version_id TEXT,
  published_at TEXT,
  created_by TEXT REFERENCES users(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX items_status ON items(status);
CREATE TABLE item_facets (
  item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  facet TEXT NOT NULL,
  value TEXT NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY (item_id, facet, position)
);
CREATE INDEX item_facets_value ON item_facets(facet, value);
CREATE TABLE versions (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  version_no INTEGER NOT NULL,
  changelog TEXT NOT NULL,
  published_at TEXT,
  created_by TEXT REFERENCES users(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  UNIQUE (item_id, version_no)
);
CREATE TABLE artifacts (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  version_id TEXT NOT NULL REFERENCES versions(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK (role IN ('source', 'proxy', 'rendition', 'thumbnail', 'poster')),
  filename TEXT NOT NULL,
  mime TEXT NOT NULL,
  size_bytes BIGINT NOT NULL,
  checksum_sha256 TEXT NOT NULL,
  duration_ms BIGINT,
  width BIGINT,
  height BIGINT,
  page_count BIGINT,
  state TEXT NOT NULL CHECK (state IN ('pending', 'uploaded', 'ready', 'failed')),
  error TEXT,
  storage_key TEXT NOT NULL,
  derived_from TEXT,
  retired_at TEXT,
  created_at TEXT NOT NULL,
  committed_at TEXT,
  seq INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX artifacts_version ON artifacts(version_id);
CREATE INDEX artifacts_item ON artifacts(item_id);
CREATE INDEX artifacts_state ON artifacts(state);
CREATE TABLE derivation_jobs (
  id TEXT PRIMARY KEY,
  source_artifact_id TEXT NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
  target_role TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('queued', 'running', 'done', 'failed')),
  error TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
CREATE INDEX derivation_jobs_state ON derivation_jobs(state);
CREATE TABLE facet_values (
  facet TEXT NOT NULL,
  value TEXT NOT NULL,
  created_at TEXT NOT NULL,
  seq INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (facet, value)
);
CREATE TABLE removals (
  item_id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  purged_at TEXT NOT NULL,
  seq INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE viewings (
  id TEXT PRIMARY KEY,
  device_id TEXT REFERENCES devices(id) ON DELETE SET NULL,
  user_id TEXT REFERENCES users(id) ON DELETE SET NULL,
  item_id TEXT NOT NULL,
  version_id TEXT,
  run_of_show_id TEXT,
  started_at TEXT NOT NULL,
  ended_at TEXT NOT NULL,
  dwell_ms BIGINT NOT NULL,
  rep_rating INTEGER,
  received_at TEXT NOT NULL,
  UNIQUE (device_id, item_id, started_at, ended_at)
);
CREATE INDEX viewings_item ON viewings(item_id);
CREATE TABLE item_stats (
  item_id TEXT PRIMARY KEY,
  shows BIGINT NOT NULL DEFAULT 0,
  dwell_total_ms BIGINT NOT NULL DEFAULT 0,
  ups BIGINT NOT NULL DEFAULT 0,
  downs BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE catalogue_state (
  workspace_id TEXT PRIMARY KEY,
  revision BIGINT NOT NULL,
  content_hash TEXT NOT NULL,
  last_publish_at TEXT,
  manifest_json TEXT NOT NULL,
  built_at TEXT NOT NULL
);
CREATE TABLE stray_objects (
  storage_key TEXT PRIMARY KEY,
  noted_at TEXT NOT NULL
);
)SQL",
    // 2: each listed item's manifest entry, kept until the item changes, so that a change
    // costs one item and not the whole catalogue; and indexes for the joins and cascades.
    R"SQL(
CREATE TABLE item_projection (
  item_id TEXT PRIMARY KEY,
  published_at TEXT,
  json TEXT NOT NULL,
  hash TEXT NOT NULL
);
CREATE INDEX item_projection_order ON item_projection(published_at, item_id);
CREATE INDEX items_current_version ON items(current_version_id);
CREATE INDEX derivation_jobs_source ON derivation_jobs(source_artifact_id);
)SQL",
    // 3: the manifest document last in its row. SQLite reaches a column stored after a long
    // value only by walking that value's overflow pages, so reading the catalogue's state
    // (on every manifest request) read the whole document from disk.
    R"SQL(
CREATE TABLE catalogue_state_3 (
  workspace_id TEXT PRIMARY KEY,
  revision BIGINT NOT NULL,
  content_hash TEXT NOT NULL,
  last_publish_at TEXT,
  built_at TEXT NOT NULL,
  manifest_json TEXT NOT NULL
);
INSERT INTO catalogue_state_3 (workspace_id, revision, content_hash, last_publish_at, built_at,
                               manifest_json)
  SELECT workspace_id, revision, content_hash, last_publish_at, built_at, manifest_json
  FROM catalogue_state;
DROP TABLE catalogue_state;
ALTER TABLE catalogue_state_3 RENAME TO catalogue_state;
)SQL",
    // 4: a master none of whose conversions could read it: nothing of it can be presented.
    R"SQL(
ALTER TABLE artifacts ADD COLUMN unreadable INTEGER NOT NULL DEFAULT 0;
)SQL",
    // 5: where each account last signed in from, so that failures others cause on an account
    // do not hold back its owner at an address it used lately.
    R"SQL(
CREATE TABLE sign_in_addresses (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  address TEXT NOT NULL,
  signed_in_at TEXT NOT NULL,
  PRIMARY KEY (user_id, address)
);
CREATE INDEX sign_in_addresses_age ON sign_in_addresses(signed_in_at);
)SQL",
    // 6: reps are handed only files the server has read through, and only versions that were
    // made current. What was committed before keeps its standing (it passed the checks of its
    // day); a version counts as made current when it is current or was ever published.
    R"SQL(
ALTER TABLE artifacts ADD COLUMN opened INTEGER NOT NULL DEFAULT 0;
UPDATE artifacts SET opened = 1 WHERE state = 'ready';
ALTER TABLE versions ADD COLUMN made_current INTEGER NOT NULL DEFAULT 0;
UPDATE versions SET made_current = 1
  WHERE published_at IS NOT NULL OR id IN (SELECT current_version_id FROM items);
)SQL",
    // 7: masters committed before every master was read at its commit are read once more, in the
    // background, by the rule of today: a PDF that does not open is no longer handed, a picture
    // the app cannot show gets its PNG made.
    R"SQL(
ALTER TABLE artifacts ADD COLUMN read_again INTEGER NOT NULL DEFAULT 0;
UPDATE artifacts SET read_again = 1 WHERE state = 'ready' AND role = 'source';
)SQL",
};

}  // namespace

int schema_version(Connection& c) {
  c.exec(
      "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, applied_at TEXT NOT "
      "NULL)");
  auto st = c.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  st->step();
  return static_cast<int>(st->int64(0));
}

void migrate(Connection& c) {
  const int total = static_cast<int>(std::size(kMigrations));
  while (true) {
    Transaction tx(c, true);
    const int current = schema_version(c);  // read under the write lock: one process migrates
    if (current > total) throw NewerSchema(current, total);
    if (current == total) {
      tx.commit();
      return;
    }
    c.exec(kMigrations[current]);
    c.prepare(
         "INSERT INTO schema_version (version, applied_at) VALUES (?, "
         "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))")
        ->bind_all(current + 1)
        .run();
    tx.commit();
  }
}

}  // namespace db
