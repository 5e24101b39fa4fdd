// The embedded catalogue: one SQLite file in write-ahead mode. Writers go through
// one connection (SQLite has one writer anyway) and take the write lock at BEGIN;
// readers borrow pooled connections and never wait for a writer.
#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "db/migrations.hpp"
#include "db/sqlite.hpp"
#include "domain/manifest.hpp"
#include "store/catalogue_store.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

namespace store {
namespace {

using records::Json;

// These lists fix the order in which the read functions below take their values, counted from the
// offset c. A change here must be matched in the reader, in the placeholders of an INSERT built
// from the same list, and in the joined queries, whose offsets are written as plain numbers.
constexpr const char* kUserCols =
    "id, email, name, role, password_hash, active, must_change_password, created_at, "
    "last_login_at";
constexpr const char* kDeviceCols =
    "id, user_id, name, platform, app_version, created_at, last_seen_at, last_sync_at, "
    "revoked_at, revoked_reason";
constexpr const char* kItemCols =
    "id, title, kind, summary, client_name, status, signals_json, current_version_id, "
    "published_at, created_by, created_at, updated_at";
constexpr const char* kVersionCols =
    "id, item_id, version_no, changelog, published_at, created_by, created_at";
// There are twenty columns, numbered 0 to 19, so the next table in a joined row starts at 20.
// artifact_context, artifact_rows and failed_derivations all depend on that number.
constexpr const char* kArtifactCols =
    "id, item_id, version_id, role, filename, mime, size_bytes, checksum_sha256, duration_ms, "
    "width, height, page_count, state, error, storage_key, derived_from, retired_at, created_at, "
    "committed_at, seq";

constexpr const char* kJobCols =
    "id, source_artifact_id, target_role, state, error, attempts, updated_at";

std::string cols(const char* list, const char* alias) {
  // Prefixes every column of a list with a table alias.
  std::string out, name;
  // The list is split at commas, so it must consist of plain column names. With alias "d", the
  // list "id, user_id" becomes "d.id, d.user_id".
  const std::string prefix = std::string(alias) + ".";
  const std::string s(list);
  std::size_t start = 0;
  while (start < s.size()) {
    auto comma = s.find(',', start);
    // The last column ends at the end of the list. That moves start to one past the end, and the
    // loop stops.
    if (comma == std::string::npos) comma = s.size();
    std::string col = s.substr(start, comma - start);
    col.erase(0, col.find_first_not_of(' '));
    if (!out.empty()) out += ", ";
    out += prefix + col;
    start = comma + 1;
  }
  return out;
}

// The offset c lets one reader serve both a plain select, where it is 0, and the session join,
// where the user follows the expiry and ten device columns and starts at 11. The flags are stored
// as integers, and a value other than 0 reads as true.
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

// Fills the item's own columns and the signals part of its tags. The facets live in item_facets,
// so a caller that needs them must run load_facets or add_facet afterwards.
records::Item read_item(const db::Statement& st, int c) {
  records::Item i;
  i.id = st.text(c + 0);
  i.title = st.text(c + 1);
  i.kind = st.text(c + 2);
  i.summary = st.opt_text(c + 3);
  i.client_name = st.opt_text(c + 4);
  i.status = st.text(c + 5);
  // With exceptions switched off, malformed JSON gives a discarded value instead of a throw. It
  // fails the is_object test below, so the item is read with empty signals.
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
  return a;
}

// The job's columns start at 0 when selected alone, and at 22 in failed_derivations, after twenty
// artifact columns, the title and the kind.
DerivationJob read_job(const db::Statement& st, int c) {
  DerivationJob j;
  j.id = st.text(c + 0);
  j.source_artifact_id = st.text(c + 1);
  j.target_role = st.text(c + 2);
  j.state = st.text(c + 3);
  j.error = st.opt_text(c + 4);
  j.attempts = st.int64(c + 5);
  j.updated_at = st.text(c + 6);
  return j;
}

// Adds one facet row to a tags record as it is read back.
void add_facet(Json& tags, const std::string& facet, const std::string& value) {
  // Missing members are created as null by the indexing, and the next line turns that null into an
  // array for the facet's first value.
  auto& list = tags["facets"][facet];
  if (!list.is_array()) list = Json::array();
  // write_facets stores every value as text, so years are turned back into numbers here: "2021"
  // becomes 2021. Text that stoll cannot convert is dropped without stopping the load.
  if (facet == "years") {
    try {
      list.push_back(std::stoll(value));
    } catch (...) {
    }
  } else {
    list.push_back(value);
  }
}

// SQLite reports a clash as "UNIQUE constraint failed: " followed by the columns. The test relies
// on db::Error keeping that text in what().
bool is_unique_violation(const db::Error& e) {
  return std::string(e.what()).find("UNIQUE constraint failed") != std::string::npos;
}

// One entry stands for one open write of this thread on one store. Nested Writer scopes share it,
// so marks made deep inside a batch are still there when the outermost scope commits. The owner
// serves purely as an address to tell stores apart.
struct ActiveWrite {
  const void* owner;
  db::Connection* conn;
  // Counts the Writer scopes now open on this write; the entry is removed when it returns to 0.
  int depth;
  std::set<std::string> changed_items;  // whose manifest entries must be rebuilt
  bool removals_changed;
};
// Being per thread, this list tells a Reader or Writer whether its own thread has a write open,
// with no lock needed. Another thread sees nothing here: its Reader takes a pooled connection and
// its Writer waits on write_mu_.
thread_local std::vector<ActiveWrite> t_writes;

// Public methods open a Reader or a Writer on the store and run their SQL on its connection. A
// Writer collects the ids of changed items, and the outermost commit turns them into fresh rows of
// item_projection and, when the content hash moved, a new manifest in catalogue_state. Because
// that happens before the transaction commits, the catalogue rows and the manifest become visible
// together.
class SqliteCatalogueStore final : public CatalogueStore {
 public:
  // The order matters: the migrations create the tables that ensure_workspace reads and fills.
  // Both use the writing connection, before the store is handed to a caller.
  explicit SqliteCatalogueStore(const std::string& path) : readers_(path), writer_(path) {
    db::migrate(writer_);
    ensure_workspace();
  }

  // Read side: the writing connection when this thread is inside a write, else a pooled one.
  class Reader {
   public:
    // Finding the thread's own write first is what lets a method that reads be called from inside
    // one. purge_item and refresh_projection both call item() and must see rows that are not
    // committed yet, which a pooled connection would not show.
    explicit Reader(SqliteCatalogueStore& s) {
      for (auto& w : t_writes) {
        if (w.owner == &s) {
          conn_ = w.conn;
          return;
        }
      }
      // The lease is kept as a member so that the connection stays borrowed for the Reader's whole
      // life, since conn_ points into it. Statements are declared after the Reader in the methods
      // below, so they are destroyed before the connection goes back.
      lease_.emplace(s.readers_.acquire());
      conn_ = &**lease_;
    }
    db::Connection& operator*() { return *conn_; }
    db::Connection* operator->() { return conn_; }

   private:
    std::optional<db::Pool::Lease> lease_;
    db::Connection* conn_ = nullptr;
  };

  // Write side: joins this thread's open write, or opens one (BEGIN IMMEDIATE). The
  // outermost scope recomputes the manifest when catalogue rows changed, then commits.
  class Writer {
   public:
    // A nested scope only raises the depth. It takes no lock, because write_mu_ is not recursive
    // and this thread already holds it; locking again would block the thread on itself.
    explicit Writer(SqliteCatalogueStore& s) : s_(s) {
      for (auto& w : t_writes) {
        if (w.owner == &s) {
          ++w.depth;
          return;
        }
      }
      // The mutex comes before BEGIN, so threads of this process queue here instead of running two
      // transactions on the single writing connection.
      lock_ = std::unique_lock(s.write_mu_);
      tx_.emplace(s.writer_, true);
      // The entry is added after the transaction has begun. If BEGIN throws, the destructor does
      // not run for the half-built Writer, and an entry added earlier would stay behind and make
      // later scopes join a write that does not exist.
      t_writes.push_back({&s, &s.writer_, 1, {}, false});
      outermost_ = true;
    }
    ~Writer() {
      auto it = entry();
      if (it == t_writes.end()) return;
      // The entry goes first, then the members are destroyed in reverse order: tx_ ends the
      // transaction and after it lock_ frees the mutex. The next writer therefore cannot start
      // before a rollback is done.
      if (--it->depth == 0) t_writes.erase(it);
      // An outermost scope left without commit() rolls back through tx_.
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    db::Connection& conn() { return s_.writer_; }
    // Marks an item whose manifest entry may have changed.
    void item_changed(const std::string& id) { entry()->changed_items.insert(id); }
    // Used when the list of removals changed, which affects the manifest's content even if no item
    // is marked.
    void removals_changed() { entry()->removals_changed = true; }

    // In a nested scope this does nothing, so its rows wait for the outermost commit. There are no
    // savepoints: a nested scope that is left early does not undo its own rows, and the fate of
    // the whole write is decided by the outermost scope.
    void commit() {
      if (!outermost_) return;
      auto it = entry();
      if (it != t_writes.end() && (!it->changed_items.empty() || it->removals_changed)) {
        // This runs while the entry is still in t_writes and before tx_ commits. The rebuild reads
        // through item(), which needs the entry to reach the uncommitted rows, and an exception
        // here skips the commit so that the whole write is rolled back.
        s_.recompute_manifest(it->changed_items);
      }
      tx_->commit();
    }

   private:
    // The entry is looked up each time instead of being kept as an iterator or pointer, because
    // the vector may grow or shrink when this thread writes to another store in between.
    std::vector<ActiveWrite>::iterator entry() {
      return std::find_if(t_writes.begin(), t_writes.end(),
                          [&](const ActiveWrite& w) { return w.owner == &s_; });
    }
    SqliteCatalogueStore& s_;
    std::unique_lock<std::mutex> lock_;
    std::optional<db::Transaction> tx_;
    bool outermost_ = false;
  };

  std::string workspace_id() override {
    std::lock_guard lock(cache_mu_);
    return workspace_id_;
  }

  // Every store method called by fn on this thread joins this write, so the manifest is rebuilt at
  // most once for the whole batch. If fn throws, the commit is skipped and an outermost batch
  // rolls everything back.
  void batch(const std::function<void()>& fn) override {
    Writer w(*this);
    fn();
    w.commit();
  }

  // Accounts ------------------------------------------------------------------
  std::optional<records::User> user_by_email(const std::string& email) override {
    Reader r(*this);
    auto st = r->prepare(std::string("SELECT ") + kUserCols + " FROM users WHERE email = ?");
    st->bind_all(email);
    if (!st->step()) return std::nullopt;
    return read_user(*st, 0);
  }

  std::optional<records::User> user_by_id(const std::string& id) override {
    Reader r(*this);
    auto st = r->prepare(std::string("SELECT ") + kUserCols + " FROM users WHERE id = ?");
    st->bind_all(id);
    if (!st->step()) return std::nullopt;
    return read_user(*st, 0);
  }

  std::vector<records::User> users() override {
    Reader r(*this);
    auto st = r->prepare(std::string("SELECT ") + kUserCols + " FROM users ORDER BY email");
    std::vector<records::User> out;
    while (st->step()) out.push_back(read_user(*st, 0));
    return out;
  }

  void insert_user(const records::User& u) override {
    Writer w(*this);
    try {
      w.conn()
          .prepare(std::string("INSERT INTO users (") + kUserCols +
                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
          ->bind_all(u.id, u.email, u.name, u.role, u.password_hash, u.active,
                     u.must_change_password, u.created_at, u.last_login_at)
          .run();
    } catch (const db::Error& e) {
      // Conflict is thrown from inside the write, so an outermost scope is rolled back on the way
      // out. Other database errors are passed on unchanged.
      if (is_unique_violation(e)) throw Conflict("there is already an account with that email");
      throw;
    }
    w.commit();
  }

  void update_user(const records::User& u) override {
    Writer w(*this);
    try {
      // The id selects the row and created_at is left as stored, so a change to that field in the
      // record has no effect. last_login_at is written as given, so the caller should pass a
      // freshly read record to keep it.
      w.conn()
          .prepare(
              "UPDATE users SET email = ?, name = ?, role = ?, password_hash = ?, active = ?, "
              "must_change_password = ?, last_login_at = ? WHERE id = ?")
          ->bind_all(u.email, u.name, u.role, u.password_hash, u.active, u.must_change_password,
                     u.last_login_at, u.id)
          .run();
    } catch (const db::Error& e) {
      if (is_unique_violation(e)) throw Conflict("there is already an account with that email");
      throw;
    }
    w.commit();
  }

  // Devices and tokens ---------------------------------------------------------
  void open_device(const records::Device& d, const std::string& refresh_hash,
                   const std::string& access_hash, const std::string& access_expires_at,
                   const std::string& login_at) override {
    Writer w(*this);
    auto& c = w.conn();
    // The device, its first access token and the login time are written together, so a failure in
    // one leaves none of them. The device row goes first because the token refers to it. The
    // refresh hash is stored on the device itself, while access tokens have a table of their own.
    c.prepare(
         "INSERT INTO devices (id, user_id, name, platform, app_version, refresh_hash, "
         "created_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        ->bind_all(d.id, d.user_id, d.name, d.platform, d.app_version, refresh_hash, d.created_at,
                   d.last_seen_at)
        .run();
    c.prepare("INSERT INTO access_tokens (token_hash, device_id, expires_at) VALUES (?, ?, ?)")
        ->bind_all(access_hash, d.id, access_expires_at)
        .run();
    c.prepare("UPDATE users SET last_login_at = ? WHERE id = ?")
        ->bind_all(login_at, d.user_id)
        .run();
    w.commit();
  }

  // The text in where is a switch and not SQL: "access" looks in access_tokens, and anything else
  // looks up the device's refresh hash. Both forms return one leading column, then the device and
  // the user, so the reading below is the same for both.
  std::optional<records::Session> session_query(const std::string& where, const std::string& hash) {
    Reader r(*this);
    auto st = r->prepare("SELECT " + std::string(where == "access" ? "t.expires_at" : "''") + ", " +
                         cols(kDeviceCols, "d") + ", " + cols(kUserCols, "u") +
                         (where == "access"
                              ? " FROM access_tokens t JOIN devices d ON d.id = t.device_id "
                                "LEFT JOIN users u ON u.id = d.user_id WHERE t.token_hash = ?"
                              : " FROM devices d LEFT JOIN users u ON u.id = d.user_id "
                                "WHERE d.refresh_hash = ?"));
    st->bind_all(hash);
    // Revoked devices are not filtered out, and neither are expired tokens. The caller judges that
    // from the device's revoked_at and, for an access hash, from token_expires_at.
    if (!st->step()) return std::nullopt;
    records::Session s;
    s.token_expires_at = st->text(0);
    s.device = read_device(*st, 1);
    // The LEFT JOIN keeps a device that has no user. Column 0 is the expiry and columns 1 to 10
    // are the device, so column 11 is the user's id, and NULL there means that no user was found.
    if (!st->is_null(11)) s.user = read_user(*st, 11);
    return s;
  }

  std::optional<records::Session> session_by_access(const std::string& access_hash) override {
    return session_query("access", access_hash);
  }

  std::optional<records::Session> session_by_refresh(const std::string& refresh_hash) override {
    return session_query("refresh", refresh_hash);
  }

  void add_access_token(const std::string& device_id, const std::string& access_hash,
                        const std::string& expires_at) override {
    Writer w(*this);
    w.conn()
        .prepare("INSERT INTO access_tokens (token_hash, device_id, expires_at) VALUES (?, ?, ?)")
        ->bind_all(access_hash, device_id, expires_at)
        .run();
    w.commit();
  }

  void touch_device(const std::string& device_id, const std::string& seen_at,
                    const std::optional<std::string>& synced_at) override {
    Writer w(*this);
    // Neither time moves backwards: with 10:05 stored, a late report of 10:00 leaves 10:05.
    // SQLite's two-argument MAX gives NULL if either side is NULL. The inner COALESCE therefore
    // lets a first sync time replace NULL, and the outer one keeps the stored time when no sync
    // time is passed. The comparison is on text, so the times must share one sortable format.
    w.conn()
        .prepare(
            "UPDATE devices SET last_seen_at = MAX(last_seen_at, ?), "
            "last_sync_at = COALESCE(MAX(COALESCE(last_sync_at, ''), ?), last_sync_at) "
            "WHERE id = ?")
        ->bind_all(seen_at, synced_at, device_id)
        .run();
    w.commit();
  }

  // Takes a connection instead of opening a Writer, so that set_password and delete_user can run
  // it as one step of their own write. The result counts the devices revoked, not the tokens
  // deleted.
  std::int64_t revoke_in(db::Connection& c, const std::string& user_id,
                         const std::optional<std::string>& except_device, const std::string& reason,
                         const std::string& now) {
    // The tokens have to go first. The subquery finds the devices by revoked_at IS NULL, and after
    // the update below it would no longer match them. With no excepted device the parameter is
    // NULL, and "id IS NOT NULL" holds for every device, so none is spared.
    c.prepare(
         "DELETE FROM access_tokens WHERE device_id IN (SELECT id FROM devices WHERE user_id = ? "
         "AND revoked_at IS NULL AND id IS NOT ?)")
        ->bind_all(user_id, except_device)
        .run();
    return c
        .prepare(
            "UPDATE devices SET revoked_at = ?, revoked_reason = ? WHERE user_id = ? AND "
            "revoked_at IS NULL AND id IS NOT ?")
        ->bind_all(now, reason, user_id, except_device)
        .run();
  }

  std::int64_t revoke_devices(const std::string& user_id,
                              const std::optional<std::string>& except_device,
                              const std::string& reason, const std::string& now) override {
    Writer w(*this);
    const auto n = revoke_in(w.conn(), user_id, except_device, reason, now);
    w.commit();
    return n;
  }

  std::int64_t set_password(const std::string& user_id, const std::string& hash, bool must_change,
                            const std::optional<std::string>& except_device,
                            const std::string& reason, const std::string& now) override {
    Writer w(*this);
    // The new hash and the revocations share one write, so there is no moment at which the
    // password has changed while the old devices are still admitted. The device in except_device,
    // if given, keeps its session.
    w.conn()
        .prepare("UPDATE users SET password_hash = ?, must_change_password = ? WHERE id = ?")
        ->bind_all(hash, must_change, user_id)
        .run();
    const auto n = revoke_in(w.conn(), user_id, except_device, reason, now);
    w.commit();
    return n;
  }

  // A token whose expiry equals now is deleted as well. The comparison is on text, so now must
  // have the same format as the stored times.
  std::int64_t delete_expired_access_tokens(const std::string& now) override {
    Writer w(*this);
    const auto n =
        w.conn().prepare("DELETE FROM access_tokens WHERE expires_at <= ?")->bind_all(now).run();
    w.commit();
    return n;
  }

  // Catalogue reads -------------------------------------------------------------
  records::ManifestState read_state(db::Connection& c, std::string* document) {
    // The manifest text is selected only when the caller asks for it, so manifest_state does not
    // load a document it would throw away.
    auto st = c.prepare(std::string("SELECT workspace_id, revision, content_hash, last_publish_at, "
                                    "built_at") +
                        (document ? ", manifest_json" : "") + " FROM catalogue_state");
    // ensure_workspace inserts the row together with the workspace, so a missing row is treated as
    // an error and not as an empty state.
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

  records::ManifestState manifest_state() override {
    Reader r(*this);
    return read_state(*r, nullptr);
  }

  std::pair<records::ManifestState, std::string> manifest_document() override {
    Reader r(*this);
    std::string doc;
    // State and document come from one row in one query, so the revision and hash returned belong
    // to the text returned with them, even if a write commits meanwhile.
    auto state = read_state(*r, &doc);
    return {std::move(state), std::move(doc)};
  }

  std::vector<records::Artifact> live_artifacts(db::Connection& c, const std::string& version_id) {
    // The unary plus stops SQLite from choosing an index on state here, so the search goes by
    // version_id. No order is asked for, and callers must not count on one.
    auto st = c.prepare(std::string("SELECT ") + kArtifactCols +
                        " FROM artifacts WHERE version_id = ? AND +state = 'ready' AND retired_at "
                        "IS NULL");
    st->bind_all(version_id);
    std::vector<records::Artifact> out;
    while (st->step()) out.push_back(read_artifact(*st, 0));
    return out;
  }

  std::optional<ArtifactContext> artifact_context(const std::string& artifact_id) override {
    Reader r(*this);
    auto st = r->prepare("SELECT " + cols(kArtifactCols, "a") + ", " + cols(kItemCols, "i") +
                         " FROM artifacts a JOIN items i ON i.id = a.item_id WHERE a.id = ?");
    st->bind_all(artifact_id);
    if (!st->step()) return std::nullopt;
    ArtifactContext ctx;
    ctx.artifact = read_artifact(*st, 0);
    // The artifact fills columns 0 to 19, so the item starts at 20. Its tags hold signals but no
    // facets, since load_facets is not called here.
    ctx.item = read_item(*st, 20);
    // The artifact asked for may belong to an older version, so the current version's artifacts
    // are fetched separately. They stay empty when the item has no current version.
    if (ctx.item.current_version_id) {
      ctx.current_version_artifacts = live_artifacts(*r, *ctx.item.current_version_id);
    }
    return ctx;
  }

  void load_facets(db::Connection& c, records::Item& item) {
    auto st = c.prepare(
        "SELECT facet, value FROM item_facets WHERE item_id = ? ORDER BY facet, position");
    st->bind_all(item.id);
    while (st->step()) add_facet(item.tags, st->text(0), st->text(1));
  }

  std::optional<records::Item> item(const std::string& id) override {
    Reader r(*this);
    auto st = r->prepare(std::string("SELECT ") + kItemCols + " FROM items WHERE id = ?");
    st->bind_all(id);
    if (!st->step()) return std::nullopt;
    auto it = read_item(*st, 0);
    load_facets(*r, it);
    return it;
  }

  std::vector<records::Item> items() override {
    Reader r(*this);
    auto st = r->prepare(std::string("SELECT ") + kItemCols + " FROM items ORDER BY id");
    std::vector<records::Item> out;
    while (st->step()) out.push_back(read_item(*st, 0));
    // The facets are loaded after the item rows have been read, with one query per item.
    // items_with_status gets them in a single pass instead.
    for (auto& it : out) load_facets(*r, it);
    return out;
  }

  std::vector<records::Version> versions_of(const std::string& item_id) override {
    Reader r(*this);
    auto st = r->prepare(std::string("SELECT ") + kVersionCols +
                         " FROM versions WHERE item_id = ? ORDER BY version_no");
    st->bind_all(item_id);
    std::vector<records::Version> out;
    while (st->step()) out.push_back(read_version(*st, 0));
    return out;
  }

  std::vector<records::Artifact> artifacts_of_version(const std::string& version_id) override {
    Reader r(*this);
    // Retired artifacts and those in any state are included, unlike in live_artifacts. Equal
    // creation times are settled by seq, the number given at insertion.
    auto st = r->prepare(std::string("SELECT ") + kArtifactCols +
                         " FROM artifacts WHERE version_id = ? ORDER BY created_at, seq, id");
    st->bind_all(version_id);
    std::vector<records::Artifact> out;
    while (st->step()) out.push_back(read_artifact(*st, 0));
    return out;
  }

  std::optional<records::Artifact> artifact(const std::string& id) override {
    Reader r(*this);
    auto st = r->prepare(std::string("SELECT ") + kArtifactCols + " FROM artifacts WHERE id = ?");
    st->bind_all(id);
    if (!st->step()) return std::nullopt;
    return read_artifact(*st, 0);
  }

  // Catalogue writes -----------------------------------------------------------------
  void write_facets(db::Connection& c, const records::Item& item) {
    // The stored facets are replaced as a whole, so a value missing from the item's tags
    // disappears. Callers must therefore pass an item whose facets are loaded; one straight from
    // read_item would wipe them.
    c.prepare("DELETE FROM item_facets WHERE item_id = ?")->bind_all(item.id).run();
    const Json tags = records::normalise_tags(item.tags);
    auto ins =
        c.prepare("INSERT INTO item_facets (item_id, facet, value, position) VALUES (?, ?, ?, ?)");
    for (const auto& [facet, list] : tags["facets"].items()) {
      // Positions start again at 0 for each facet and keep the order of the list, which
      // load_facets restores by sorting on facet and position.
      std::int64_t pos = 0;
      for (const auto& v : list) {
        // Values that are not strings are stored as their JSON text, so the year 2021 becomes
        // "2021" and add_facet turns it back into a number.
        const std::string value = v.is_string() ? v.get<std::string>() : v.dump();
        ins->bind_all(item.id, facet, value, pos++).run();
        // The statement is prepared once and used for each value, so it has to be reset before the
        // next bind.
        ins->reset();
      }
    }
  }

  void insert_item(const records::Item& i) override {
    Writer w(*this);
    w.item_changed(i.id);
    // The signals are stored as JSON in the item's row, while the facets go to their own table
    // through write_facets. Both are normalised first, and both belong to the same write, so an
    // item is not seen with half of its tags.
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
    Writer w(*this);
    w.item_changed(i.id);
    // created_at is not updated. The facets are rewritten below even if only the title changed, so
    // the record passed in must be complete.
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
    Writer w(*this);
    w.item_changed(v.item_id);
    w.conn()
        .prepare(std::string("INSERT INTO versions (") + kVersionCols +
                 ") VALUES (?, ?, ?, ?, ?, ?, ?)")
        ->bind_all(v.id, v.item_id, v.version_no, v.changelog, v.published_at, v.created_by,
                   v.created_at)
        .run();
    w.commit();
  }

  void update_version(const records::Version& v) override {
    Writer w(*this);
    w.item_changed(v.item_id);
    // Only the changelog and the publishing time can be changed. The item_id in the record is used
    // to mark the item, so it must be the version's real one, or the wrong manifest entry is
    // rebuilt.
    w.conn()
        .prepare("UPDATE versions SET changelog = ?, published_at = ? WHERE id = ?")
        ->bind_all(v.changelog, v.published_at, v.id)
        .run();
    w.commit();
  }

  void insert_artifact(const records::Artifact& a) override {
    Writer w(*this);
    w.item_changed(a.item_id);
    // The seq in the record is ignored: the subquery gives the next number within the version, so
    // a version whose highest is 2 gets 3, and an empty version gets 1. The write lock keeps two
    // inserts from computing the same number. The version id is bound twice, once as a column and
    // once for the subquery.
    w.conn()
        .prepare(std::string("INSERT INTO artifacts (") + kArtifactCols +
                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                 "(SELECT COALESCE(MAX(seq), 0) + 1 FROM artifacts WHERE version_id = ?))")
        ->bind_all(a.id, a.item_id, a.version_id, a.role, a.filename, a.mime, a.size_bytes,
                   a.checksum_sha256, a.duration_ms, a.width, a.height, a.page_count, a.state,
                   a.error, a.storage_key, a.derived_from, a.retired_at, a.created_at,
                   a.committed_at, a.version_id)
        .run();
    w.commit();
  }

  void update_artifact(const records::Artifact& a) override {
    Writer w(*this);
    w.item_changed(a.item_id);
    // The item, version, storage key, creation time and seq stay as they were inserted. Changes to
    // state or retired_at decide whether live_artifacts returns the row, which is why the item is
    // marked above.
    w.conn()
        .prepare(
            "UPDATE artifacts SET role = ?, filename = ?, mime = ?, size_bytes = ?, "
            "checksum_sha256 = ?, duration_ms = ?, width = ?, height = ?, page_count = ?, "
            "state = ?, error = ?, derived_from = ?, retired_at = ?, committed_at = ? WHERE id = ?")
        ->bind_all(a.role, a.filename, a.mime, a.size_bytes, a.checksum_sha256, a.duration_ms,
                   a.width, a.height, a.page_count, a.state, a.error, a.derived_from, a.retired_at,
                   a.committed_at, a.id)
        .run();
    w.commit();
  }

  void add_facet_value(const std::string& facet, const std::string& value,
                       const std::string& now) override {
    Writer w(*this);
    // A value that is already there is kept with its old seq, so adding it again changes neither
    // its place in facet_values() nor its creation time. New values go to the end of the list.
    w.conn()
        .prepare(
            "INSERT INTO facet_values (facet, value, created_at, seq) VALUES (?, ?, ?, "
            "(SELECT COALESCE(MAX(seq), 0) + 1 FROM facet_values)) ON CONFLICT DO NOTHING")
        ->bind_all(facet, value, now)
        .run();
    w.commit();
  }

  void note_publish(const std::string& at) override {
    Writer w(*this);
    // No item or removal is marked, so this write alone does not rebuild the manifest or raise its
    // revision. There is no WHERE because the table holds a single state row.
    w.conn().prepare("UPDATE catalogue_state SET last_publish_at = ?")->bind_all(at).run();
    w.commit();
  }

  void insert_removal(const records::Removal& r) override {
    Writer w(*this);
    // No item is marked, as this method touches no item row; the flag alone makes the outermost
    // commit rebuild the removals part of the manifest.
    w.removals_changed();
    w.conn()
        .prepare(
            "INSERT INTO removals (item_id, title, purged_at, seq) VALUES (?, ?, ?, "
            "(SELECT COALESCE(MAX(seq), 0) + 1 FROM removals))")
        ->bind_all(r.item_id, r.title, r.purged_at)
        .run();
    w.commit();
  }

  std::optional<PurgeOutcome> purge_item(const std::string& item_id,
                                         const std::string& now) override {
    Writer w(*this);
    // Both marks are needed: the item's entry must leave the manifest, and its removal must appear
    // there. At commit refresh_projection no longer finds the item and deletes its entry.
    w.item_changed(item_id);
    w.removals_changed();
    auto& c = w.conn();
    // The read goes through the writing connection, because this thread now has a write open, so
    // an item inserted earlier in the same batch is found as well. An unknown item returns before
    // anything is deleted.
    auto found = item(item_id);
    if (!found) return std::nullopt;
    PurgeOutcome out;
    out.removal = {item_id, found->title, now};
    {
      // The storage keys and the number of versions are read before the item is deleted, while the
      // rows are sure to be there. The keys are handed to the caller; nothing is removed from
      // storage here.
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
    // The viewings are deleted by their own statement so that its row count can be reported.
    out.viewings = c.prepare("DELETE FROM viewings WHERE item_id = ?")->bind_all(item_id).run();
    c.prepare("DELETE FROM item_stats WHERE item_id = ?")->bind_all(item_id).run();
    c.prepare("DELETE FROM items WHERE id = ?")->bind_all(item_id).run();
    c.prepare(
         "INSERT INTO removals (item_id, title, purged_at, seq) VALUES (?, ?, ?, "
         "(SELECT COALESCE(MAX(seq), 0) + 1 FROM removals))")
        ->bind_all(item_id, found->title, now)
        .run();
    w.commit();
    return out;
  }

  void note_stray_object(const std::string& storage_key, const std::string& now) override {
    Writer w(*this);
    // Noting the same key again has no effect, and the first noted_at is kept.
    w.conn()
        .prepare(
            "INSERT INTO stray_objects (storage_key, noted_at) VALUES (?, ?) ON CONFLICT DO "
            "NOTHING")
        ->bind_all(storage_key, now)
        .run();
    w.commit();
  }

  void queue_derivation(const std::string& source_artifact_id, const std::string& target_role,
                        const std::string& state, const std::optional<std::string>& error,
                        const std::string& now) override {
    Writer w(*this);
    // Attempts start at 0 for a queued job, since claim_derivation_job adds one when it takes it.
    // A job stored in another state, such as 'failed', starts at 1.
    w.conn()
        .prepare(
            "INSERT INTO derivation_jobs (id, source_artifact_id, target_role, state, error, "
            "attempts, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)")
        ->bind_all(crypto::random_id(), source_artifact_id, target_role, state, error,
                   static_cast<std::int64_t>(state == "queued" ? 0 : 1), now)
        .run();
    w.commit();
  }

  // Telemetry ------------------------------------------------------------------------
  void record_viewings(const std::optional<std::string>& device_id,
                       const std::optional<std::string>& user_id,
                       const std::vector<records::Viewing>& viewings,
                       const std::string& now) override {
    Writer w(*this);
    auto& c = w.conn();
    for (const auto& v : viewings) {
      {
        // The read uses the writing connection, so an item inserted or purged earlier in the same
        // batch is judged by its present state. Skipping one viewing does not stop the others.
        auto st = c.prepare("SELECT 1 FROM items WHERE id = ?");
        st->bind_all(v.item_id);
        if (!st->step()) continue;  // unknown or purged: accepted and dropped
      }
      std::optional<std::string> existing_id;
      std::optional<std::int64_t> existing_rating;
      {
        // Device, item, start and end identify a showing, which makes sending the same list twice
        // harmless. IS lets a missing device match a stored NULL, where = would find nothing and
        // insert the showing again.
        auto st = c.prepare(
            "SELECT id, rep_rating FROM viewings WHERE device_id IS ? AND item_id = ? AND "
            "started_at = ? AND ended_at = ?");
        st->bind_all(device_id, v.item_id, v.started_at, v.ended_at);
        if (st->step()) {
          existing_id = st->text(0);
          existing_rating = st->opt_int64(1);
        }
      }
      // Adds or takes away one opinion in the counters: above zero goes to ups, zero and below to
      // downs, and no rating does nothing. It is an UPDATE, so it relies on the item's stats row
      // being there already.
      auto rating_delta = [&](std::optional<std::int64_t> r, int sign) {
        if (!r) return;
        c.prepare(*r > 0 ? "UPDATE item_stats SET ups = ups + ? WHERE item_id = ?"
                         : "UPDATE item_stats SET downs = downs + ? WHERE item_id = ?")
            ->bind_all(static_cast<std::int64_t>(sign), v.item_id)
            .run();
      };
      if (!existing_id) {
        c.prepare(
             "INSERT INTO viewings (id, device_id, user_id, item_id, version_id, run_of_show_id, "
             "started_at, ended_at, dwell_ms, rep_rating, received_at) VALUES (?, ?, ?, ?, ?, ?, "
             "?, ?, ?, ?, ?)")
            ->bind_all(crypto::random_id(), device_id, user_id, v.item_id, v.version_id,
                       v.run_of_show_id, v.started_at, v.ended_at, v.dwell_ms, v.rep_rating, now)
            .run();
        // In the conflict branch, excluded stands for the row that could not be inserted, so its
        // dwell time is added to the stored total: 5000 plus a new 1500 gives 6500, and shows
        // rises by one.
        c.prepare(
             "INSERT INTO item_stats (item_id, shows, dwell_total_ms, ups, downs) VALUES (?, 1, ?, "
             "0, 0) ON CONFLICT (item_id) DO UPDATE SET shows = shows + 1, dwell_total_ms = "
             "dwell_total_ms + excluded.dwell_total_ms")
            ->bind_all(v.item_id, v.dwell_ms)
            .run();
        rating_delta(v.rep_rating, 1);
      } else if (v.rep_rating && v.rep_rating != existing_rating) {
        // A resend only ever brings an opinion; it never inserts a second showing.
        c.prepare("UPDATE viewings SET rep_rating = ? WHERE id = ?")
            ->bind_all(v.rep_rating, *existing_id)
            .run();
        // Removing the old rating first keeps one opinion per showing. Changing -1 to 1 lowers
        // downs and raises ups; when there was no rating before, the first call does nothing.
        rating_delta(existing_rating, -1);
        rating_delta(v.rep_rating, 1);
      }
    }
    w.commit();
  }

  ItemStats item_stats(const std::string& item_id) override {
    Reader r(*this);
    auto st =
        r->prepare("SELECT shows, dwell_total_ms, ups, downs FROM item_stats WHERE item_id = ?");
    st->bind_all(item_id);
    ItemStats s;
    // An item that has no stats row gets the default-built ItemStats, so callers cannot tell it
    // from a stored row with the same values.
    if (st->step()) s = {st->int64(0), st->int64(1), st->int64(2), st->int64(3)};
    return s;
  }

  std::int64_t viewing_count(const std::string& item_id) override {
    Reader r(*this);
    auto st = r->prepare("SELECT COUNT(*) FROM viewings WHERE item_id = ?");
    st->bind_all(item_id);
    // COUNT returns exactly one row, with 0 when there is no match, so step is not checked.
    st->step();
    return st->int64(0);
  }

  std::map<std::string, ItemStats> all_item_stats() override {
    Reader r(*this);
    auto st = r->prepare("SELECT item_id, shows, dwell_total_ms, ups, downs FROM item_stats");
    std::map<std::string, ItemStats> out;
    while (st->step()) {
      out[st->text(0)] = {st->int64(1), st->int64(2), st->int64(3), st->int64(4)};
    }
    return out;
  }

  std::vector<ShownItem> most_shown(int limit) override {
    Reader r(*this);
    // Title and id settle equal counts, which keeps the list stable between calls. The inner join
    // supplies the title, so a stats row without an item is left out.
    auto st = r->prepare(
        "SELECT s.item_id, i.title, s.shows, s.dwell_total_ms FROM item_stats s JOIN items i ON "
        "i.id = s.item_id WHERE s.shows > 0 ORDER BY s.shows DESC, i.title, i.id LIMIT ?");
    st->bind_all(static_cast<std::int64_t>(limit));
    std::vector<ShownItem> out;
    while (st->step()) out.push_back({st->text(0), st->text(1), st->int64(2), st->int64(3)});
    return out;
  }

  // Studio reads -----------------------------------------------------------------------
  ItemPage item_page(const std::optional<std::string>& status, std::int64_t take) override {
    Reader r(*this);
    // Both filters are fixed text; the status itself is always a bound parameter.
    const std::string where = status ? " WHERE status = ?" : " WHERE status <> 'archived'";
    ItemPage page;
    {
      // The total covers everything that passes the filter, not just the page: with 120 matching
      // items and a take of 50, it says 120 while the page holds 50 items.
      auto st = r->prepare("SELECT COUNT(*) FROM items" + where);
      if (status) st->bind_all(*status);
      st->step();
      page.total = st->int64(0);
    }
    // The status, if there is one, is the first placeholder and the limit comes last, so the two
    // binds below must follow the two forms of the filter.
    auto st = r->prepare(std::string("SELECT ") + kItemCols + " FROM items" + where +
                         " ORDER BY updated_at DESC, id LIMIT ?");
    if (status) {
      st->bind_all(*status, take);
    } else {
      st->bind_all(take);
    }
    while (st->step()) page.items.push_back(read_item(*st, 0));
    for (auto& it : page.items) load_facets(*r, it);
    return page;
  }

  std::vector<records::Item> items_with_status(const std::string& status) override {
    Reader r(*this);
    std::vector<records::Item> out;
    // Maps an item's id to its index in out. Indexes stay valid while the vector grows, which
    // pointers to its elements would not.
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
      // The facet rows come from a second query, so an id may turn up that the first one did not
      // return, for example when an item got this status in between. Such rows are skipped.
      auto it = at.find(st->text(0));
      if (it != at.end()) add_facet(out[it->second].tags, st->text(1), st->text(2));
    }
    return out;
  }

  std::map<std::string, std::int64_t> item_counts_by_status() override {
    Reader r(*this);
    auto st = r->prepare("SELECT status, COUNT(*) FROM items GROUP BY status");
    std::map<std::string, std::int64_t> out;
    while (st->step()) out[st->text(0)] = st->int64(1);
    return out;
  }

  std::vector<ArtifactRow> artifact_rows(db::Connection& c, const std::string& sql,
                                         const std::vector<std::string>& params) {
    // The SQL must select the twenty artifact columns first and then the item's title and kind,
    // read here as columns 20 and 21. Parameters are numbered from 1 in SQLite, hence the + 1
    // below.
    auto st = c.prepare(sql);
    for (std::size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i) + 1, params[i]);
    std::vector<ArtifactRow> out;
    while (st->step()) out.push_back({read_artifact(*st, 0), st->text(20), st->text(21)});
    return out;
  }

  std::vector<ArtifactRow> current_version_artifacts() override {
    Reader r(*this);
    // Items without a current version have NULL in current_version_id, which matches no artifact,
    // so they do not appear. The state is not filtered, so unfinished and failed artifacts are
    // listed too.
    return artifact_rows(*r,
                         "SELECT " + cols(kArtifactCols, "a") +
                             ", i.title, i.kind FROM artifacts a JOIN items i ON "
                             "i.current_version_id = a.version_id WHERE a.retired_at IS NULL "
                             "ORDER BY a.item_id, a.created_at, a.seq, a.id",
                         {});
  }

  std::vector<ArtifactRow> artifacts_in_states(const std::vector<std::string>& states) override {
    if (states.empty()) return {};
    Reader r(*this);
    std::string marks;
    // Only question marks are put into the SQL, one for each state: two states give "?, ?".
    // artifact_rows then binds the states in the same order.
    for (std::size_t i = 0; i < states.size(); ++i) marks += i ? ", ?" : "?";
    return artifact_rows(*r,
                         "SELECT " + cols(kArtifactCols, "a") +
                             ", i.title, i.kind FROM artifacts a JOIN items i ON i.id = a.item_id "
                             "WHERE a.state IN (" +
                             marks + ") AND a.retired_at IS NULL ORDER BY a.created_at DESC, a.id",
                         states);
  }

  std::vector<FailedDerivation> failed_derivations() override {
    Reader r(*this);
    auto st = r->prepare("SELECT " + cols(kArtifactCols, "a") + ", i.title, i.kind, " +
                         cols(kJobCols, "j") +
                         " FROM derivation_jobs j JOIN artifacts a ON a.id = j.source_artifact_id "
                         "JOIN items i ON i.id = a.item_id WHERE j.state = 'failed' AND "
                         "a.retired_at IS NULL ORDER BY j.updated_at DESC, j.id");
    std::vector<FailedDerivation> out;
    while (st->step()) {
      // The artifact takes columns 0 to 19, the title and kind are 20 and 21, and the job follows
      // from 22. A change to the length of kArtifactCols moves all three.
      out.push_back({read_job(*st, 22), {read_artifact(*st, 0), st->text(20), st->text(21)}});
    }
    return out;
  }

  std::vector<DerivationJob> jobs_of_source(const std::string& source_artifact_id) override {
    Reader r(*this);
    auto st = r->prepare(std::string("SELECT ") + kJobCols +
                         " FROM derivation_jobs WHERE source_artifact_id = ? ORDER BY "
                         "updated_at, id");
    st->bind_all(source_artifact_id);
    std::vector<DerivationJob> out;
    while (st->step()) out.push_back(read_job(*st, 0));
    return out;
  }

  std::int64_t active_devices(const std::string& seen_since) override {
    Reader r(*this);
    // The join leaves out devices without a user. A device last seen exactly at seen_since is
    // counted.
    auto st = r->prepare(
        "SELECT COUNT(*) FROM devices d JOIN users u ON u.id = d.user_id WHERE d.revoked_at IS "
        "NULL AND u.active = 1 AND d.last_seen_at >= ?");
    st->bind_all(seen_since);
    st->step();
    return st->int64(0);
  }

  // Studio writes ----------------------------------------------------------------------
  bool transition_artifact(const std::string& artifact_id, const std::string& from,
                           const std::string& to, const std::optional<std::string>& error,
                           const std::optional<std::string>& committed_at) override {
    Writer w(*this);
    std::string item_id;
    {
      // The item's id is needed to mark its manifest entry, and looking it up also tells an
      // unknown artifact from a known one before anything is written.
      auto st = w.conn().prepare("SELECT item_id FROM artifacts WHERE id = ?");
      st->bind_all(artifact_id);
      if (!st->step()) return false;
      item_id = st->text(0);
    }
    // The state test in the WHERE clause makes this a compare-and-set: the change happens only if
    // the artifact is still in the from state. Of two callers moving the same artifact out of
    // 'pending', the second finds 0 rows and gets false. The error is overwritten even with NULL,
    // while COALESCE keeps an earlier committed_at when none is passed.
    const int changed =
        w.conn()
            .prepare(
                "UPDATE artifacts SET state = ?, error = ?, committed_at = COALESCE(?, "
                "committed_at) WHERE id = ? AND state = ?")
            ->bind_all(to, error, committed_at, artifact_id, from)
            .run();
    if (changed == 0) return false;
    // The mark is set after the update has matched, so a refused transition does not cause a
    // manifest rebuild.
    w.item_changed(item_id);
    w.commit();
    return true;
  }

  std::int64_t fail_abandoned_uploads(const std::string& started_before,
                                      const std::string& error) override {
    Writer w(*this);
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

  // Facet values ------------------------------------------------------------------------
  std::vector<std::pair<std::string, std::string>> facet_values() override {
    Reader r(*this);
    auto st = r->prepare("SELECT facet, value FROM facet_values ORDER BY seq, facet, value");
    std::vector<std::pair<std::string, std::string>> out;
    while (st->step()) out.emplace_back(st->text(0), st->text(1));
    return out;
  }

  bool remove_facet_value(const std::string& facet, const std::string& value) override {
    Writer w(*this);
    // Only the list of offered values changes. Items that carry the value keep it in item_facets,
    // so a caller that minds should ask items_carrying first.
    const int n = w.conn()
                      .prepare("DELETE FROM facet_values WHERE facet = ? AND value = ?")
                      ->bind_all(facet, value)
                      .run();
    w.commit();
    return n > 0;
  }

  std::int64_t items_carrying(const std::string& facet, const std::string& value) override {
    Reader r(*this);
    auto st =
        r->prepare("SELECT COUNT(DISTINCT item_id) FROM item_facets WHERE facet = ? AND value = ?");
    st->bind_all(facet, value);
    st->step();
    return st->int64(0);
  }

  // Accounts ----------------------------------------------------------------------------
  std::int64_t delete_user(const std::string& user_id, const std::string& now) override {
    Writer w(*this);
    // The revocation comes before the delete because it finds the devices by user_id, a link that
    // is gone once the user's row is deleted. Without an excepted device, all of the user's open
    // devices are revoked.
    const auto closed =
        revoke_in(w.conn(), user_id, std::nullopt, records::revoke_reason::kAccountRemoved, now);
    // The schema clears the links from devices, items, versions and viewings.
    w.conn().prepare("DELETE FROM users WHERE id = ?")->bind_all(user_id).run();
    w.commit();
    return closed;
  }

  // Derivations ---------------------------------------------------------------------------
  std::optional<DerivationJob> claim_derivation_job(const std::string& now) override {
    Writer w(*this);
    std::optional<DerivationJob> job;
    {
      // The search and the update below share one write, so a second claimer waits for the lock
      // and then sees this job as 'running'. Jobs are taken oldest updated_at first. Those whose
      // source is retired or not 'ready' remain queued and do not block the ones behind them.
      auto st = w.conn().prepare("SELECT " + cols(kJobCols, "j") +
                                 " FROM derivation_jobs j JOIN artifacts a ON a.id = "
                                 "j.source_artifact_id WHERE j.state = 'queued' AND a.state = "
                                 "'ready' AND a.retired_at IS NULL ORDER BY j.updated_at, j.id "
                                 "LIMIT 1");
      if (st->step()) job = read_job(*st, 0);
    }
    if (!job) return std::nullopt;
    w.conn()
        .prepare(
            "UPDATE derivation_jobs SET state = 'running', attempts = attempts + 1, updated_at = "
            "? WHERE id = ?")
        ->bind_all(now, job->id)
        .run();
    w.commit();
    // The copy was read before the update and is adjusted to match the stored row, so a first
    // claim returns attempts as 1.
    job->state = "running";
    job->attempts += 1;
    job->updated_at = now;
    return job;
  }

  void finish_derivation_job(const std::string& job_id, const std::string& state,
                             const std::optional<std::string>& error,
                             const std::string& now) override {
    Writer w(*this);
    // The row is found by id alone and its present state is not checked, so the last call wins. An
    // unknown id changes nothing and raises no error.
    w.conn()
        .prepare("UPDATE derivation_jobs SET state = ?, error = ?, updated_at = ? WHERE id = ?")
        ->bind_all(state, error, now, job_id)
        .run();
    w.commit();
  }

  std::int64_t requeue_running_jobs(const std::string& now) override {
    Writer w(*this);
    // Every running job is reset without regard to who holds it, so this belongs at a point where
    // no worker is active. Attempts are kept, so interrupted runs still count.
    const auto n = w.conn()
                       .prepare(
                           "UPDATE derivation_jobs SET state = 'queued', updated_at = ? WHERE "
                           "state = 'running'")
                       ->bind_all(now)
                       .run();
    w.commit();
    return n;
  }

 private:
  // Runs from the constructor as an ordinary write, so the workspace, its state row and the first
  // manifest are committed together or not at all. On later opens it finds the workspace and
  // normally has nothing left to rebuild.
  void ensure_workspace() {
    Writer w(*this);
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
      // recompute_manifest reads this row and updates it, so it must exist before the commit
      // below. The revision starts at 0 and is raised by each stored manifest.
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
    // Marking the items is enough, as the commit below builds their entries. While nothing is
    // published the table stays empty, so this query runs again on the next open and finds no
    // items to mark.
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

  // Rebuilds the manifest entries of the changed items inside the open write, then the
  // content hash over all entries and the removals; the revision rises exactly when that
  // hash changed, and only then is the served document assembled and stored.
  void recompute_manifest(const std::set<std::string>& changed) {
    db::Connection& c = writer_;
    // The entries must be renewed first, since both queries below read item_projection. Items that
    // were not marked keep their stored hash and JSON, so the cost of rebuilding entries follows
    // the size of the change.
    for (const auto& id : changed) refresh_projection(c, id);
    std::vector<std::string> hashes;
    {
      // Dated entries come first, newest first, and undated ones last, because "published_at IS
      // NULL" is 0 for a dated row. The item id settles ties. The hash depends on this order, so
      // the query that assembles the document must use the same one.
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
    // Sorting by time with a stable sort leaves removals of the same moment in the order of their
    // seq, so equal data gives the same text and the same hash.
    std::stable_sort(removals.begin(), removals.end(),
                     [](const records::Removal& x, const records::Removal& y) {
                       return x.purged_at < y.purged_at;
                     });
    manifest::Built built;
    built.removed = manifest::removed_json(std::move(removals));
    built.content_hash = manifest::content_hash(hashes, built.removed);
    const auto state = read_state(c, nullptr);
    // A change that does not show in the manifest, such as an edit to a draft, ends here. The
    // revision, the document and built_at then stay untouched.
    if (built.content_hash == state.content_hash) return;
    built.items = "[";
    {
      auto st = c.prepare(
          "SELECT json FROM item_projection ORDER BY published_at IS NULL, published_at DESC, "
          "item_id");
      bool first = true;
      while (st->step()) {
        // The stored entries are joined as text, with a comma before each one but the first. Two
        // entries a and b give [a,b], and no entries give [].
        if (!first) built.items += ',';
        first = false;
        built.items += st->blob(0);
      }
    }
    built.items += ']';
    // The write lock is held, so no other writer can take the same number: revision 7 is followed
    // by 8. The same revision and time go into the document and into its row, which keeps the two
    // in agreement.
    const std::int64_t revision = state.revision + 1;
    const std::string now = clock_util::now_iso();
    c.prepare(
         "UPDATE catalogue_state SET revision = ?, content_hash = ?, manifest_json = ?, "
         "built_at = ?")
        ->bind_all(revision, built.content_hash,
                   manifest::document(built, revision, now, state.workspace_id), now)
        .run();
  }

  // One item's manifest entry: stored when the item is listed, dropped otherwise.
  void refresh_projection(db::Connection& c, const std::string& item_id) {
    std::optional<manifest::Projection> p;
    // The Reader inside item() finds this thread's open write, so the entry is built from the rows
    // as they will be committed. A purged item is not found and falls through to the delete.
    auto found = item(item_id);
    // An item is listed only when it is published and its current version exists. If either fails,
    // p stays empty and an entry from an earlier state is removed.
    if (found && found->status == "published" && found->current_version_id) {
      std::optional<records::Version> version;
      {
        auto st = c.prepare(std::string("SELECT ") + kVersionCols + " FROM versions WHERE id = ?");
        st->bind_all(*found->current_version_id);
        if (st->step()) version = read_version(*st, 0);
      }
      if (version) {
        // Only artifacts that are ready and not retired are passed on, so uploads in progress do
        // not reach the manifest.
        manifest::Candidate cand{*found, *version, live_artifacts(c, version->id)};
        p = manifest::project(cand);
      }
    }
    if (!p) {
      c.prepare("DELETE FROM item_projection WHERE item_id = ?")->bind_all(item_id).run();
      return;
    }
    // The id has one row at most, so an existing entry is replaced in place. published_at is
    // stored beside the JSON because recompute_manifest sorts by it.
    c.prepare(
         "INSERT INTO item_projection (item_id, published_at, json, hash) VALUES (?, ?, ?, ?) "
         "ON CONFLICT (item_id) DO UPDATE SET published_at = excluded.published_at, "
         "json = excluded.json, hash = excluded.hash")
        ->bind_all(item_id, p->published_at, p->json, p->hash)
        .run();
  }

  db::Pool readers_;
  // Held by the outermost Writer from before BEGIN until its transaction has ended, and so guards
  // every use of writer_.
  std::mutex write_mu_;
  db::Connection writer_;
  std::mutex cache_mu_;
  // Set by ensure_workspace during construction and not changed afterwards; workspace_id() copies
  // it out under cache_mu_.
  std::string workspace_id_;
};

}  // namespace

// The file is opened, migrated and given its workspace before this returns. If one of these steps
// throws, the caller gets the exception and no store.
std::unique_ptr<CatalogueStore> open_sqlite(const std::string& path) {
  return std::make_unique<SqliteCatalogueStore>(path);
}

}  // namespace store
