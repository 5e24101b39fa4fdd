/*
 * Turns rows of the SQLite catalogue into records for the stores built on the shared database. A
 * store selects one of the column lists from the header, prefixed by cols when tables are joined,
 * and passes the statement to the matching reader with the offset where that table's columns
 * begin. The readers work purely by position, so a list and its reader must change together. An
 * item comes in two steps: read_item fills its own columns and the signals, then load_facets adds
 * the facet rows. The functions that run queries take the connection from the caller, so they see
 * whatever that connection sees, including uncommitted rows of an open write.
 */
#include "store/sqlite/rows.hpp"

namespace store::sqlite {

using records::Json;

// The list is cut at its commas, so it must hold plain column names, without expressions that
// contain commas. With alias "u", the list "id, email" becomes "u.id, u.email".
std::string cols(const char* list, const char* alias) {
  std::string out;
  const std::string prefix = std::string(alias) + ".";
  const std::string s(list);
  std::size_t start = 0;
  while (start < s.size()) {
    auto comma = s.find(',', start);
    // The last name has no comma after it. Taking the end of the list instead puts start past the
    // end, which stops the loop.
    if (comma == std::string::npos) comma = s.size();
    std::string col = s.substr(start, comma - start);
    col.erase(0, col.find_first_not_of(' '));
    if (!out.empty()) out += ", ";
    out += prefix + col;
    start = comma + 1;
  }
  return out;
}

records::User read_user(const db::Statement& st, int c) {
  records::User u;
  u.id = st.text(c + 0);
  u.email = st.text(c + 1);
  u.name = st.text(c + 2);
  u.role = st.text(c + 3);
  u.password_hash = st.text(c + 4);
  u.active = st.int64(c + 5) != 0;
  u.must_change_password = st.int64(c + 6) != 0;
  u.created_at = st.text(c + 7);
  u.last_login_at = st.opt_text(c + 8);
  return u;
}

records::Device read_device(const db::Statement& st, int c) {
  records::Device d;
  d.id = st.text(c + 0);
  d.user_id = st.opt_text(c + 1);
  d.name = st.text(c + 2);
  d.platform = st.text(c + 3);
  d.app_version = st.opt_text(c + 4);
  d.created_at = st.text(c + 5);
  d.last_seen_at = st.text(c + 6);
  d.last_sync_at = st.opt_text(c + 7);
  d.revoked_at = st.opt_text(c + 8);
  d.revoked_reason = st.opt_text(c + 9);
  return d;
}

records::Item read_item(const db::Statement& st, int c) {
  records::Item i;
  i.id = st.text(c + 0);
  i.title = st.text(c + 1);
  i.kind = st.text(c + 2);
  i.summary = st.opt_text(c + 3);
  i.client_name = st.opt_text(c + 4);
  i.status = st.text(c + 5);
  // Parsing with exceptions switched off gives a discarded value for malformed text. That is not
  // an object, so the item gets empty signals instead of failing the whole read.
  Json signals = Json::parse(st.text(c + 6), nullptr, false);
  i.tags =
      records::normalise_tags(Json{{"signals", signals.is_object() ? signals : Json::object()}});
  i.current_version_id = st.opt_text(c + 7);
  i.published_at = st.opt_text(c + 8);
  i.created_by = st.opt_text(c + 9);
  i.created_at = st.text(c + 10);
  i.updated_at = st.text(c + 11);
  return i;
}

records::Version read_version(const db::Statement& st, int c) {
  records::Version v;
  v.id = st.text(c + 0);
  v.item_id = st.text(c + 1);
  v.version_no = st.int64(c + 2);
  v.changelog = st.text(c + 3);
  v.published_at = st.opt_text(c + 4);
  v.created_by = st.opt_text(c + 5);
  v.created_at = st.text(c + 6);
  v.made_current = st.int64(c + 7) != 0;
  return v;
}

records::Artifact read_artifact(const db::Statement& st, int c) {
  records::Artifact a;
  a.id = st.text(c + 0);
  a.item_id = st.text(c + 1);
  a.version_id = st.text(c + 2);
  a.role = st.text(c + 3);
  a.filename = st.text(c + 4);
  a.mime = st.text(c + 5);
  a.size_bytes = st.int64(c + 6);
  a.checksum_sha256 = st.text(c + 7);
  a.duration_ms = st.opt_int64(c + 8);
  a.width = st.opt_int64(c + 9);
  a.height = st.opt_int64(c + 10);
  a.page_count = st.opt_int64(c + 11);
  a.state = st.text(c + 12);
  a.error = st.opt_text(c + 13);
  a.storage_key = st.text(c + 14);
  a.derived_from = st.opt_text(c + 15);
  a.retired_at = st.opt_text(c + 16);
  a.created_at = st.text(c + 17);
  a.committed_at = st.opt_text(c + 18);
  a.seq = st.int64(c + 19);
  a.unreadable = st.int64(c + 20) != 0;
  a.opened = st.int64(c + 21) != 0;
  return a;
}

// The offset is 0 when the job's columns are selected first, and kArtifactColCount + 2 when they
// follow an artifact, a title and a kind.
records::DerivationJob read_job(const db::Statement& st, int c) {
  records::DerivationJob j;
  j.id = st.text(c + 0);
  j.source_artifact_id = st.text(c + 1);
  j.target_role = st.text(c + 2);
  j.state = st.text(c + 3);
  j.error = st.opt_text(c + 4);
  j.attempts = st.int64(c + 5);
  j.updated_at = st.text(c + 6);
  return j;
}

void add_facet(Json& tags, const std::string& facet, const std::string& value) {
  // Indexing creates missing members as null, so the first value of a facet finds a null here and
  // turns it into an array.
  auto& list = tags["facets"][facet];
  if (!list.is_array()) list = Json::array();
  // Years are stored as text but belong in the record as numbers: "2021" is added as 2021. A value
  // that stoll rejects is left out, and the remaining rows still load.
  if (facet == "years") {
    try {
      list.push_back(std::stoll(value));
    } catch (...) {
    }
  } else {
    list.push_back(value);
  }
}

void load_facets(db::Connection& c, records::Item& item) {
  auto st =
      c.prepare("SELECT facet, value FROM item_facets WHERE item_id = ? ORDER BY facet, position");
  st->bind_all(item.id);
  while (st->step()) add_facet(item.tags, st->text(0), st->text(1));
}

std::optional<records::Item> load_item(db::Connection& c, const std::string& id) {
  std::optional<records::Item> out;
  {
    auto st = c.prepare(std::string("SELECT ") + kItemCols + " FROM items WHERE id = ?");
    st->bind_all(id);
    if (!st->step()) return std::nullopt;
    out = read_item(*st, 0);
  }
  // The facets are added to the tags that read_item has just built, so this has to come second.
  load_facets(c, *out);
  return out;
}

std::vector<records::Artifact> committed_artifacts(db::Connection& c,
                                                   const std::string& version_id) {
  // The unary plus keeps SQLite from using an index on state for this term, which leaves the
  // search to version_id. There is no ORDER BY, so callers must not rely on the order of the
  // result.
  auto st = c.prepare(std::string("SELECT ") + kArtifactCols +
                      " FROM artifacts WHERE version_id = ? AND +state = 'ready'");
  st->bind_all(version_id);
  std::vector<records::Artifact> out;
  while (st->step()) out.push_back(read_artifact(*st, 0));
  return out;
}

std::vector<records::ArtifactRow> artifact_rows(db::Connection& c, const std::string& sql,
                                                const std::vector<std::string>& params) {
  auto st = c.prepare(sql);
  // SQLite numbers its parameters from 1, so params[0] goes to the first placeholder.
  for (std::size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i) + 1, params[i]);
  std::vector<records::ArtifactRow> out;
  while (st->step()) {
    // The query must select kArtifactCols first and then the title and kind, which are read from
    // columns 22 and 23.
    out.push_back(
        {read_artifact(*st, 0), st->text(kArtifactColCount), st->text(kArtifactColCount + 1)});
  }
  return out;
}

records::ManifestState read_state(db::Connection& c, std::string* document) {
  auto st = c.prepare(std::string("SELECT workspace_id, revision, content_hash, last_publish_at, "
                                  "built_at") +
                      (document ? ", manifest_json" : "") + " FROM catalogue_state");
  // The row is expected to exist once the catalogue is set up, so its absence is an error and not
  // an empty result.
  if (!st->step()) throw db::Error("the catalogue has no state row");
  records::ManifestState s;
  s.workspace_id = st->text(0);
  s.revision = st->int64(1);
  s.content_hash = st->text(2);
  s.last_publish_at = st->opt_text(3);
  s.built_at = st->text(4);
  if (document) *document = st->text(5);
  return s;
}

// The test looks for SQLite's own message text, so it works only while db::Error carries that text
// in what().
bool is_unique_violation(const db::Error& e) {
  return std::string(e.what()).find("UNIQUE constraint failed") != std::string::npos;
}

}  // namespace store::sqlite
