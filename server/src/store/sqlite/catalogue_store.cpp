// The catalogue in SQLite: items, versions, artifacts, facet values, removals and the served
// manifest. Each item's manifest entry is kept serialised beside it and rebuilt only when the
// item changed, so a write recomputes the manifest in time proportional to what it touched.
#include <algorithm>
#include <unordered_map>

#include "domain/manifest.hpp"
#include "domain/rules.hpp"
#include "store/sqlite/commit_cache.hpp"
#include "store/sqlite/rows.hpp"
#include "store/sqlite/stores.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

namespace store::sqlite {
namespace {

using records::Json;
using Reader = Database::Reader;
using Writer = Database::Writer;

// Shared by insert_removal and purge_item so both number removals alike. The subselect takes the
// next seq inside the insert: with a highest seq of 7 the new row gets 8, and in an empty table
// COALESCE turns the null maximum into 0, giving 1.
constexpr const char* kRemovalInsert =
    "INSERT INTO removals (item_id, title, purged_at, seq) VALUES (?, ?, ?, "
    "(SELECT COALESCE(MAX(seq), 0) + 1 FROM removals))";

// The version laptops are given the item from, with the files they are handed; nothing when
// none can play.
std::optional<manifest::Served> served_version(db::Connection& c, const records::Item& item) {
  std::vector<manifest::VersionFiles> versions;
  {
    // No ORDER BY here, so the rows come in no fixed order; picking among the versions is left
    // wholly to manifest::served_version.
    auto st = c.prepare(std::string("SELECT ") + kVersionCols + " FROM versions WHERE item_id = ?");
    st->bind_all(item.id);
    while (st->step()) versions.push_back({read_version(*st, 0), {}});
  }
  for (auto& v : versions) v.artifacts = committed_artifacts(c, v.version.id);
  return manifest::served_version(item, versions);
}

// One item's manifest entry: stored when the item is listed, dropped otherwise.
void refresh_projection(db::Connection& c, const std::string& item_id) {
  // Stays empty when the item is gone, is not published or has no version to serve. All three
  // cases end in the delete below, which is how a purged or archived item leaves the manifest.
  std::optional<manifest::Projection> p;
  auto found = load_item(c, item_id);
  if (found && found->status == "published") {
    if (auto served = served_version(c, *found)) {
      p = manifest::project(manifest::Candidate{*found, std::move(served->version),
                                                std::move(served->files.artifacts)});
    }
  }
  if (!p) {
    c.prepare("DELETE FROM item_projection WHERE item_id = ?")->bind_all(item_id).run();
    return;
  }
  // An upsert, since the changed item may or may not have an entry already. The hash is stored
  // beside the JSON so that recompute_manifest can detect a change without loading every entry's
  // text.
  c.prepare(
       "INSERT INTO item_projection (item_id, published_at, json, hash) VALUES (?, ?, ?, ?) "
       "ON CONFLICT (item_id) DO UPDATE SET published_at = excluded.published_at, "
       "json = excluded.json, hash = excluded.hash")
      ->bind_all(item_id, p->published_at, p->json, p->hash)
      .run();
}

// Rebuilds the manifest entries of the changed items inside the open write, then the content
// hash over all entries and the removals; the revision rises exactly when that hash changed,
// and only then is the served document assembled and stored.
void recompute_manifest(db::Connection& c, const Changes& changes) {
  // Only changes.items is looked at here. The removals flag has its effect earlier: it makes the
  // change set non-empty, so that commit calls this function even when no item was touched.
  for (const auto& id : changes.items) refresh_projection(c, id);
  std::vector<std::string> hashes;
  {
    // In SQLite `published_at IS NULL` yields 0 or 1, so dated entries come first, newest to
    // oldest, and undated ones last; item_id settles ties. The query that assembles the document
    // must keep this same order, or the hash would describe a different sequence from the one
    // served.
    auto st = c.prepare(
        "SELECT hash FROM item_projection ORDER BY published_at IS NULL, published_at DESC, "
        "item_id");
    while (st->step()) hashes.push_back(st->text(0));
  }
  std::vector<records::Removal> removals;
  {
    auto st = c.prepare("SELECT item_id, title, purged_at FROM removals ORDER BY seq");
    while (st->step()) removals.push_back({st->text(0), st->text(1), st->text(2)});
  }
  // Sorts by purge time, and being stable keeps the seq order among equal times. Removals with seq
  // 1, 2, 3 purged at 10:00, 09:00 and 10:00 come out as 2, 1, 3, so the same rows always give the
  // same sequence to hash.
  std::stable_sort(removals.begin(), removals.end(),
                   [](const records::Removal& x, const records::Removal& y) {
                     return x.purged_at < y.purged_at;
                   });
  manifest::Built built;
  built.removed = manifest::removed_json(std::move(removals));
  built.content_hash = manifest::content_hash(hashes, built.removed);
  const auto state = read_state(c, nullptr);
  // Leaving here keeps the stored revision, document and built_at as they were. The refreshed
  // item_projection rows still belong to the open write and are committed with it.
  if (built.content_hash == state.content_hash) return;
  built.items = "[";
  {
    auto st = c.prepare(
        "SELECT json FROM item_projection ORDER BY published_at IS NULL, published_at DESC, "
        "item_id");
    bool first = true;
    // Each entry is already serialised JSON, so the array is joined as text with commas between
    // the entries and nothing is parsed again. With no entries the result is `[]`.
    while (st->step()) {
      if (!first) built.items += ',';
      first = false;
      built.items += st->blob(0);
    }
  }
  built.items += ']';
  // Read and raised inside the same write, so two writers cannot hand out the same number: a
  // stored revision of 4 becomes 5 together with its new hash and document.
  const std::int64_t revision = state.revision + 1;
  // Taken once, so the time inside the document and the built_at column agree.
  const std::string now = clock_util::now_iso();
  c.prepare(
       "UPDATE catalogue_state SET revision = ?, content_hash = ?, manifest_json = ?, "
       "built_at = ?")
      ->bind_all(revision, built.content_hash,
                 manifest::document(built, revision, now, state.workspace_id), now)
      .run();
}

// Replaces all facet rows of the item: the old ones are deleted and the current ones inserted, so
// a value dropped from the tags needs no separate handling. It must run inside the caller's write,
// or a reader could see the item without its facets.
void write_facets(db::Connection& c, const records::Item& item) {
  c.prepare("DELETE FROM item_facets WHERE item_id = ?")->bind_all(item.id).run();
  const Json tags = records::normalise_tags(item.tags);
  auto ins =
      c.prepare("INSERT INTO item_facets (item_id, facet, value, position) VALUES (?, ?, ?, ?)");
  for (const auto& [facet, list] : tags["facets"].items()) {
    // Positions restart at 0 for each facet and keep the order of its list, which
    // items_with_status relies on when it sorts by position.
    std::int64_t pos = 0;
    for (const auto& v : list) {
      // A value that is not a string is stored as its JSON text, so the number 12 becomes the text
      // 12.
      const std::string value = v.is_string() ? v.get<std::string>() : v.dump();
      ins->bind_all(item.id, facet, value, pos++).run();
      // The one prepared statement serves every value; SQLite needs it reset before new values can
      // be bound for the next run.
      ins->reset();
    }
  }
}

// Reads go through a Reader and writes through a Writer, both of which join a write already open
// on the thread. A write that can alter the manifest must report the item or removal on its Writer
// before commit, because only then does the callback set in the constructor rebuild the entries.
// Without that report the rows would change while the served manifest stayed old.
class SqliteCatalogueStore final : public CatalogueStore {
 public:
  explicit SqliteCatalogueStore(std::shared_ptr<Database> db) : db_(std::move(db)) {
    // Has to come before ensure_workspace, whose own commit depends on this callback to build the
    // first manifest and to fill in missing item entries.
    db_->set_before_commit(recompute_manifest);
    ensure_workspace();
  }

  // Fixed when the store opens, so it is read without a lock.
  std::string workspace_id() override { return workspace_id_; }

  // Reads ------------------------------------------------------------------------
  records::ManifestState manifest_state() override {
    // The lambda returns a value whenever it returns at all, so the optional can be dereferenced
    // directly. Inside a write of this thread the cache is passed over and the state is read
    // through the write's own connection.
    return *state_.get(*db_, 0, [&] {
      Reader r(*db_);
      return std::optional(read_state(*r, nullptr));
    });
  }

  std::pair<records::ManifestState, std::string> manifest_document() override {
    // Read from the database on each call rather than kept in state_. State and document come from
    // one read_state call on one connection.
    Reader r(*db_);
    std::string doc;
    auto state = read_state(*r, &doc);
    return {std::move(state), std::move(doc)};
  }

  std::optional<ArtifactContext> artifact_context(const std::string& artifact_id) override {
    Reader r(*db_);
    // Both records come from one joined row: the artifact's columns start at 0 and the item's
    // follow at kArtifactColCount. Changing either column list moves these offsets, so the lists,
    // the count and the read functions must change together.
    auto st = r->prepare("SELECT " + cols(kArtifactCols, "a") + ", " + cols(kItemCols, "i") +
                         " FROM artifacts a JOIN items i ON i.id = a.item_id WHERE a.id = ?");
    st->bind_all(artifact_id);
    if (!st->step()) return std::nullopt;
    ArtifactContext ctx;
    ctx.artifact = read_artifact(*st, 0);
    ctx.item = read_item(*st, kArtifactColCount);
    // Works out the served version with the same function that builds the manifest entry, so
    // access to a file and the manifest follow one rule. The item's status is not checked here;
    // ctx.item carries it for the caller.
    if (auto served = served_version(*r, ctx.item)) {
      ctx.served_version_id = served->version.id;
      for (const auto* a : manifest::handed_files(ctx.item.kind, served->files.artifacts)) {
        // Matched by id against the files handed out for this kind of item. An artifact of another
        // version, or one left out by handed_files, does not get the flag.
        if (a->id == ctx.artifact.id) ctx.handed = true;
      }
    }
    return ctx;
  }

  std::optional<records::Item> item(const std::string& id) override {
    Reader r(*db_);
    return load_item(*r, id);
  }

  std::vector<records::Item> items() override {
    Reader r(*db_);
    auto st = r->prepare(std::string("SELECT ") + kItemCols + " FROM items ORDER BY id");
    std::vector<records::Item> out;
    while (st->step()) out.push_back(read_item(*st, 0));
    // Facets live in their own table, so each item needs a further query here; items_with_status
    // shows the single-pass form.
    for (auto& it : out) load_facets(*r, it);
    return out;
  }

  std::vector<records::Version> versions_of(const std::string& item_id) override {
    Reader r(*db_);
    auto st = r->prepare(std::string("SELECT ") + kVersionCols +
                         " FROM versions WHERE item_id = ? ORDER BY version_no");
    st->bind_all(item_id);
    std::vector<records::Version> out;
    while (st->step()) out.push_back(read_version(*st, 0));
    return out;
  }

  std::vector<records::Artifact> artifacts_of_version(const std::string& version_id) override {
    Reader r(*db_);
    auto st = r->prepare(std::string("SELECT ") + kArtifactCols +
                         " FROM artifacts WHERE version_id = ? ORDER BY created_at, seq, id");
    st->bind_all(version_id);
    std::vector<records::Artifact> out;
    while (st->step()) out.push_back(read_artifact(*st, 0));
    return out;
  }

  std::optional<records::Artifact> artifact(const std::string& id) override {
    Reader r(*db_);
    auto st = r->prepare(std::string("SELECT ") + kArtifactCols + " FROM artifacts WHERE id = ?");
    st->bind_all(id);
    if (!st->step()) return std::nullopt;
    return read_artifact(*st, 0);
  }

  // Walks all rows in the chosen half of the list once, counting and filtering, and keeps only
  // cursors for the page; full items are loaded at the end for those rows alone. The loop goes on
  // after the page is full because the counts cover the whole list.
  ItemPage item_page(const ItemQuery& q) override {
    Reader r(*db_);
    // The narrowing runs over light rows of the whole list, so a search reaches every item
    // however many there are, and its letter case follows the same rule as everywhere else.
    // The filter is fixed text; every value in it is a bound parameter.
    auto st = r->prepare(
        "SELECT id, title, COALESCE(summary, ''), status, updated_at, EXISTS (SELECT 1 FROM "
        "artifacts a WHERE a.version_id = items.current_version_id AND a.state = 'ready' AND "
        "a.retired_at IS NULL) FROM items WHERE (status = 'archived') = ? "
        "ORDER BY updated_at DESC, id");
    // The SQL comparison yields 0 or 1, so binding 1 selects only archived items and 0 all the
    // others. Asking for status `archived` with removed unset therefore matches nothing.
    st->bind_all(q.removed ? 1 : 0);
    ItemPage page;
    std::vector<ItemCursor> rows;
    bool started = !q.after;
    bool more = false;
    while (st->step()) {
      // Counted before any filter, so total is the size of the chosen half, while matched below
      // counts what passed the filters. Neither depends on the cursor, so both mean the same on
      // every page.
      ++page.total;
      if (q.status && st->text(3) != *q.status) continue;
      // Column 5 is 1 when the current version has at least one ready artifact that is not
      // retired; no_file keeps only items without one.
      if (q.no_file && st->int64(5) != 0) continue;
      if (q.only && q.only->count(st->text(0)) == 0) continue;
      // Only the title and summary are lowered here. q.search is compared as given, so the caller
      // must already have lowered it by the same rule, or capitals in it would never match.
      if (!q.search.empty() &&
          rules::unicode_lower(st->text(1) + " " + st->text(2)).find(q.search) ==
              std::string::npos) {
        continue;
      }
      ++page.matched;
      ItemCursor at{st->text(4), st->text(0)};
      if (!started) {
        // Past the cursor: an older change, or the same instant and a later id.
        started = at.updated_at < q.after->updated_at ||
                  (at.updated_at == q.after->updated_at && at.id > q.after->id);
        if (!started) continue;
      }
      if (static_cast<std::int64_t>(rows.size()) < q.take) {
        rows.push_back(std::move(at));
      } else {
        more = true;
      }
    }
    // The cursor is the last row on this page, not the first of the next, since the test above
    // starts strictly after it. It is set only when a further matching row was seen, so a page
    // that ends the list exactly has no next.
    if (more) page.next = rows.back();
    for (const auto& row : rows) {
      if (auto item = load_item(*r, row.id)) page.items.push_back(std::move(*item));
    }
    return page;
  }

  std::vector<records::Item> items_with_status(const std::string& status) override {
    Reader r(*db_);
    std::vector<records::Item> out;
    // Maps item id to its index in out. Indexes stay valid while the vector grows, where pointers
    // to its elements would not.
    std::unordered_map<std::string, std::size_t> at;
    {
      auto st = r->prepare(std::string("SELECT ") + kItemCols +
                           " FROM items WHERE status = ? ORDER BY id");
      st->bind_all(status);
      while (st->step()) {
        out.push_back(read_item(*st, 0));
        at[out.back().id] = out.size() - 1;
      }
    }
    // Every facet row of those items in one pass, instead of one query per item.
    auto st = r->prepare(
        "SELECT f.item_id, f.facet, f.value FROM item_facets f JOIN items i ON i.id = f.item_id "
        "WHERE i.status = ? ORDER BY f.item_id, f.facet, f.position");
    st->bind_all(status);
    while (st->step()) {
      auto it = at.find(st->text(0));
      // A facet row whose item was not in the first result is skipped.
      if (it != at.end()) add_facet(out[it->second].tags, st->text(1), st->text(2));
    }
    return out;
  }

  // Writes -----------------------------------------------------------------------
  void insert_item(const records::Item& i) override {
    // The pattern of the item writes: the row, its facet rows and the rebuilt manifest entry share
    // one transaction. If a statement throws, the Writer goes without commit and an outermost
    // write rolls back whole.
    Writer w(*db_);
    w.item_changed(i.id);
    w.conn()
        .prepare(std::string("INSERT INTO items (") + kItemCols +
                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        ->bind_all(i.id, i.title, i.kind, i.summary, i.client_name, i.status,
                   records::normalise_tags(i.tags)["signals"].dump(), i.current_version_id,
                   i.published_at, i.created_by, i.created_at, i.updated_at)
        .run();
    write_facets(w.conn(), i);
    w.commit();
  }

  void update_item(const records::Item& i) override {
    Writer w(*db_);
    w.item_changed(i.id);
    // created_at is not among the columns set, so a differing value in the record is ignored.
    w.conn()
        .prepare(
            "UPDATE items SET title = ?, kind = ?, summary = ?, client_name = ?, status = ?, "
            "signals_json = ?, current_version_id = ?, published_at = ?, created_by = ?, "
            "updated_at = ? WHERE id = ?")
        ->bind_all(i.title, i.kind, i.summary, i.client_name, i.status,
                   records::normalise_tags(i.tags)["signals"].dump(), i.current_version_id,
                   i.published_at, i.created_by, i.updated_at, i.id)
        .run();
    write_facets(w.conn(), i);
    w.commit();
  }

  void insert_version(const records::Version& v) override {
    Writer w(*db_);
    w.item_changed(v.item_id);
    // The bound values must follow the order of kVersionCols; made_current is stored as 0 or 1.
    w.conn()
        .prepare(std::string("INSERT INTO versions (") + kVersionCols +
                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        ->bind_all(v.id, v.item_id, v.version_no, v.changelog, v.published_at, v.created_by,
                   v.created_at, static_cast<std::int64_t>(v.made_current))
        .run();
    w.commit();
  }

  void update_version(const records::Version& v) override {
    Writer w(*db_);
    // The item to rebuild is taken from the record, not from the stored row, so v.item_id must be
    // the item this version really belongs to. The update itself never moves a version to another
    // item or changes its number.
    w.item_changed(v.item_id);
    w.conn()
        .prepare(
            "UPDATE versions SET changelog = ?, published_at = ?, made_current = ? WHERE id = ?")
        ->bind_all(v.changelog, v.published_at, static_cast<std::int64_t>(v.made_current), v.id)
        .run();
    w.commit();
  }

  void insert_artifact(const records::Artifact& a) override {
    Writer w(*db_);
    w.item_changed(a.item_id);
    // seq is numbered per version inside the insert: with seqs 1 and 2 present the next is 3, and
    // the first artifact gets 1. That is why version_id is bound a second time, between
    // committed_at and unreadable.
    w.conn()
        .prepare(std::string("INSERT INTO artifacts (") + kArtifactCols +
                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                 "(SELECT COALESCE(MAX(seq), 0) + 1 FROM artifacts WHERE version_id = ?), ?, ?)")
        ->bind_all(a.id, a.item_id, a.version_id, a.role, a.filename, a.mime, a.size_bytes,
                   a.checksum_sha256, a.duration_ms, a.width, a.height, a.page_count, a.state,
                   a.error, a.storage_key, a.derived_from, a.retired_at, a.created_at,
                   a.committed_at, a.version_id, static_cast<std::int64_t>(a.unreadable),
                   static_cast<std::int64_t>(a.opened))
        .run();
    w.commit();
  }

  void update_artifact(const records::Artifact& a) override {
    Writer w(*db_);
    w.item_changed(a.item_id);
    // The item, version, storage key, creation time and seq are left alone, so an artifact keeps
    // its place and its stored object for life.
    w.conn()
        .prepare(
            "UPDATE artifacts SET role = ?, filename = ?, mime = ?, size_bytes = ?, "
            "checksum_sha256 = ?, duration_ms = ?, width = ?, height = ?, page_count = ?, "
            "state = ?, error = ?, derived_from = ?, retired_at = ?, committed_at = ?, "
            "unreadable = ?, opened = ? WHERE id = ?")
        ->bind_all(a.role, a.filename, a.mime, a.size_bytes, a.checksum_sha256, a.duration_ms,
                   a.width, a.height, a.page_count, a.state, a.error, a.derived_from, a.retired_at,
                   a.committed_at, static_cast<std::int64_t>(a.unreadable),
                   static_cast<std::int64_t>(a.opened), a.id)
        .run();
    w.commit();
  }

  // Moves an artifact from one state to another only if it is still in the state the caller
  // expects. False means the artifact is unknown or has already moved on, for instance when two
  // requests both try to leave `uploaded` and the second finds no such row. Nothing is changed in
  // that case.
  bool transition_artifact(const std::string& artifact_id, const std::string& from,
                           const std::string& to, const std::optional<std::string>& error,
                           const std::optional<std::string>& committed_at) override {
    Writer w(*db_);
    std::string item_id;
    {
      auto st = w.conn().prepare("SELECT item_id FROM artifacts WHERE id = ?");
      st->bind_all(artifact_id);
      if (!st->step()) return false;
      item_id = st->text(0);
    }
    const int changed =
        w.conn()
            .prepare(
                "UPDATE artifacts SET state = ?, error = ?, committed_at = COALESCE(?, "
                "committed_at) WHERE id = ? AND state = ?")
            ->bind_all(to, error, committed_at, artifact_id, from)
            .run();
    if (changed == 0) return false;
    // Reported only once the row has really changed, so a refused transition inside a larger write
    // causes no rebuild.
    w.item_changed(item_id);
    w.commit();
    return true;
  }

  std::int64_t fail_abandoned_uploads(const std::string& started_before,
                                      const std::string& error) override {
    Writer w(*db_);
    // Uncommitted artifacts are never in the manifest, so no entry needs rebuilding.
    const auto n = w.conn()
                       .prepare(
                           "UPDATE artifacts SET state = 'failed', error = ? WHERE state IN "
                           "('pending', 'uploaded') AND retired_at IS NULL AND created_at < ?")
                       ->bind_all(error, started_before)
                       .run();
    w.commit();
    return n;
  }

  void note_publish(const std::string& at) override {
    Writer w(*db_);
    // No item or removal is reported, so the manifest callback does not run and the revision stays
    // the same.
    w.conn().prepare("UPDATE catalogue_state SET last_publish_at = ?")->bind_all(at).run();
    w.commit();
  }

  void insert_removal(const records::Removal& r) override {
    Writer w(*db_);
    // Without this report the change set would be empty and commit would leave the served list of
    // removals as it was.
    w.removals_changed();
    w.conn().prepare(kRemovalInsert)->bind_all(r.item_id, r.title, r.purged_at).run();
    w.commit();
  }

  // Deletes the item and records its removal in one write, so the manifest loses the entry and
  // gains the removal in the same revision. An unknown id returns nothing and commits nothing. No
  // stored objects are deleted here; their keys go back to the caller.
  std::optional<PurgeOutcome> purge_item(const std::string& item_id,
                                         const std::string& now) override {
    Writer w(*db_);
    // Reported before the deletes but acted on at commit. By then load_item no longer finds the
    // item, so refresh_projection drops its entry.
    w.item_changed(item_id);
    w.removals_changed();
    auto& c = w.conn();
    auto found = load_item(c, item_id);
    if (!found) return std::nullopt;
    PurgeOutcome out;
    out.removal = {item_id, found->title, now};
    {
      // The storage keys and the version count are gathered before the item is deleted, since they
      // are wanted in the outcome and must describe the item as it was.
      auto st = c.prepare("SELECT storage_key FROM artifacts WHERE item_id = ? ORDER BY id");
      st->bind_all(item_id);
      while (st->step()) out.storage_keys.push_back(st->text(0));
    }
    {
      auto st = c.prepare("SELECT COUNT(*) FROM versions WHERE item_id = ?");
      st->bind_all(item_id);
      st->step();
      out.versions = st->int64(0);
    }
    // The number of deleted rows doubles as the count of viewings in the outcome.
    out.viewings = c.prepare("DELETE FROM viewings WHERE item_id = ?")->bind_all(item_id).run();
    c.prepare("DELETE FROM item_stats WHERE item_id = ?")->bind_all(item_id).run();
    c.prepare("DELETE FROM items WHERE id = ?")->bind_all(item_id).run();
    c.prepare(kRemovalInsert)->bind_all(item_id, found->title, now).run();
    w.commit();
    return out;
  }

  void note_stray_object(const std::string& storage_key, const std::string& now) override {
    Writer w(*db_);
    // On a conflict the row already there stands with its first noted_at, so noting the same
    // object again is harmless.
    w.conn()
        .prepare(
            "INSERT INTO stray_objects (storage_key, noted_at) VALUES (?, ?) ON CONFLICT DO "
            "NOTHING")
        ->bind_all(storage_key, now)
        .run();
    w.commit();
  }

  std::vector<std::string> masters_to_read_again() override {
    Reader r(*db_);
    auto st = r->prepare("SELECT id FROM artifacts WHERE read_again = 1 ORDER BY created_at, id");
    std::vector<std::string> out;
    while (st->step()) out.push_back(st->text(0));
    return out;
  }

  // Clears the read_again flag, so masters_to_read_again no longer returns this artifact. Until
  // then it is listed on every call, which lets unfinished work be picked up again.
  void mark_read_again(const std::string& artifact_id) override {
    Writer w(*db_);
    w.conn()
        .prepare("UPDATE artifacts SET read_again = 0 WHERE id = ?")
        ->bind_all(artifact_id)
        .run();
    w.commit();
  }

  // Facet values -------------------------------------------------------------------
  void add_facet_value(const std::string& facet, const std::string& value,
                       const std::string& now) override {
    Writer w(*db_);
    // A value that conflicts with an existing row keeps that row's place and creation time, and
    // the call still succeeds. New values go to the end of the list, as seq rises by one from the
    // highest.
    w.conn()
        .prepare(
            "INSERT INTO facet_values (facet, value, created_at, seq) VALUES (?, ?, ?, "
            "(SELECT COALESCE(MAX(seq), 0) + 1 FROM facet_values)) ON CONFLICT DO NOTHING")
        ->bind_all(facet, value, now)
        .run();
    w.commit();
  }

  std::vector<std::pair<std::string, std::string>> facet_values() override {
    return *facets_.get(*db_, 0, [&] {
      Reader r(*db_);
      auto st = r->prepare("SELECT facet, value FROM facet_values ORDER BY seq, facet, value");
      std::vector<std::pair<std::string, std::string>> out;
      while (st->step()) out.emplace_back(st->text(0), st->text(1));
      // Wrapped in an optional even when the list is empty, so an empty list is kept in the cache
      // like any other.
      return std::optional(std::move(out));
    });
  }

  // Removes the value from the list of choices only; item_facets is not touched, so items carrying
  // it keep it. items_carrying tells how many there are.
  bool remove_facet_value(const std::string& facet, const std::string& value) override {
    Writer w(*db_);
    const int n = w.conn()
                      .prepare("DELETE FROM facet_values WHERE facet = ? AND value = ?")
                      ->bind_all(facet, value)
                      .run();
    w.commit();
    return n > 0;
  }

  std::int64_t items_carrying(const std::string& facet, const std::string& value) override {
    Reader r(*db_);
    // DISTINCT counts an item once even if it holds the value at two positions. Items of every
    // status count, archived ones included.
    auto st =
        r->prepare("SELECT COUNT(DISTINCT item_id) FROM item_facets WHERE facet = ? AND value = ?");
    st->bind_all(facet, value);
    st->step();
    return st->int64(0);
  }

 private:
  void ensure_workspace() {
    // One write covers the lookup, the first rows and the first manifest, so a failure part way
    // leaves no workspace without its catalogue_state row.
    Writer w(*db_);
    auto& c = w.conn();
    {
      auto st = c.prepare("SELECT id FROM workspace");
      if (st->step()) {
        workspace_id_ = st->text(0);
      }
    }
    if (workspace_id_.empty()) {
      // Fixed once: laptops compare it to tell a rebuilt workspace from an older revision.
      workspace_id_ = crypto::random_id();
      const std::string now = clock_util::now_iso();
      c.prepare("INSERT INTO workspace (id, name, created_at) VALUES (?, ?, ?)")
          ->bind_all(workspace_id_, "Workspace", now)
          .run();
      c.prepare(
           "INSERT INTO catalogue_state (workspace_id, revision, content_hash, manifest_json, "
           "built_at) VALUES (?, 0, '', '', ?)")
          ->bind_all(workspace_id_, now)
          .run();
      w.removals_changed();  // builds the first, empty manifest
    }
    // A catalogue from before the per-item entries existed gets them all once.
    bool has_entries = false;
    {
      auto st = c.prepare("SELECT 1 FROM item_projection LIMIT 1");
      has_entries = st->step();
    }
    // Also true when no item has an entry simply because nothing can be served. The work is then
    // repeated at each opening, with the same result. If there are no published items and the
    // workspace already existed, the change set is empty and the callback is not called.
    if (!has_entries) {
      std::vector<std::string> published;
      {
        auto st = c.prepare("SELECT id FROM items WHERE status = 'published'");
        while (st->step()) published.push_back(st->text(0));
      }
      for (const auto& id : published) w.item_changed(id);
    }
    w.commit();
  }

  std::shared_ptr<Database> db_;
  std::string workspace_id_;
  // Read on every manifest and facet request, written rarely: kept until the next commit.
  CommitCache<int, records::ManifestState> state_{1};
  // Both caches hold one entry under the fixed key 0, as each keeps a single value for the whole
  // store. A commit through this store or another process empties them by moving the data version.
  CommitCache<int, std::vector<std::pair<std::string, std::string>>> facets_{1};
};

}  // namespace

// Construction already writes: it opens a write, creates the workspace if there is none and may
// rebuild entries. The store is therefore ready when this returns, and a database error surfaces
// here.
std::unique_ptr<CatalogueStore> catalogue_store(std::shared_ptr<Database> db) {
  return std::make_unique<SqliteCatalogueStore>(std::move(db));
}

}  // namespace store::sqlite
