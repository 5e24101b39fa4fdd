// Accounts, devices and tokens in the SQLite catalogue.
#include "domain/records.hpp"
#include "store/sqlite/commit_cache.hpp"
#include "store/sqlite/rows.hpp"
#include "store/sqlite/stores.hpp"

namespace store::sqlite {
namespace {

using Reader = Database::Reader;
using Writer = Database::Writer;

// Runs inside the caller's write and leaves the commit to it, so that a revocation can land
// together with other changes. The result counts the devices closed, not the tokens dropped: three
// open devices with one excepted give 2.
std::int64_t revoke_in(db::Connection& c, const std::string& user_id,
                       const std::optional<std::string>& except_device, const std::string& reason,
                       const std::string& now) {
  // The tokens go first because the subquery finds them through devices that are still open; after
  // the update below it would match none of them. IS NOT, unlike <>, also works with a null:
  // without an excepted device, "id IS NOT NULL" holds for every device that has an id, where "id
  // <> NULL" would match nothing.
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

// Each method opens its own Reader or Writer on the shared database, and a writing method makes
// its changes final with one commit at its end. Helpers such as revoke_in take the open connection
// instead, so their work joins the caller's transaction.
class SqliteAccountStore final : public AccountStore {
 public:
  explicit SqliteAccountStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  // Accounts ------------------------------------------------------------------
  std::optional<records::User> user_by_email(const std::string& email) override {
    Reader r(*db_);
    auto st = r->prepare(std::string("SELECT ") + kUserCols + " FROM users WHERE email = ?");
    st->bind_all(email);
    // No row is an ordinary answer here, given as nullopt and not as an error.
    if (!st->step()) return std::nullopt;
    return read_user(*st, 0);
  }

  std::optional<records::User> user_by_id(const std::string& id) override {
    Reader r(*db_);
    auto st = r->prepare(std::string("SELECT ") + kUserCols + " FROM users WHERE id = ?");
    st->bind_all(id);
    if (!st->step()) return std::nullopt;
    return read_user(*st, 0);
  }

  std::vector<records::User> users() override {
    Reader r(*db_);
    auto st = r->prepare(std::string("SELECT ") + kUserCols + " FROM users ORDER BY email");
    std::vector<records::User> out;
    while (st->step()) out.push_back(read_user(*st, 0));
    return out;
  }

  void insert_user(const records::User& u) override {
    Writer w(*db_);
    try {
      // The values are bound by position, so their order must follow the columns in kUserCols; a
      // column added there needs a placeholder and a value here too.
      w.conn()
          .prepare(std::string("INSERT INTO users (") + kUserCols +
                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
          ->bind_all(u.id, u.email, u.name, u.role, u.password_hash, u.active,
                     u.must_change_password, u.created_at, u.last_login_at)
          .run();
    } catch (const db::Error& e) {
      // Only a broken uniqueness rule becomes Conflict, which callers can catch without knowing
      // SQLite. Other database errors pass through unchanged, and in both cases the commit below
      // is not reached.
      if (is_unique_violation(e)) throw Conflict("there is already an account with that email");
      throw;
    }
    w.commit();
  }

  // Writes all the listed fields from the record, so the caller should pass a complete, freshly
  // read user and not just the changed parts. created_at is left as stored. An id that matches no
  // row changes nothing and raises no error.
  void update_user(const records::User& u) override {
    Writer w(*db_);
    try {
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

  std::int64_t delete_user(const std::string& user_id, const std::string& now) override {
    Writer w(*db_);
    // Must come before the delete: revoke_in finds devices by user_id, and the schema clears that
    // link once the account is gone, which would leave the devices open.
    const auto closed =
        revoke_in(w.conn(), user_id, std::nullopt, records::revoke_reason::kAccountRemoved, now);
    // The schema clears the links from devices, items, versions and viewings.
    w.conn().prepare("DELETE FROM users WHERE id = ?")->bind_all(user_id).run();
    w.commit();
    return closed;
  }

  // Devices and tokens ---------------------------------------------------------
  void open_device(const records::Device& d, const std::string& refresh_hash,
                   const std::string& access_hash, const std::string& access_expires_at,
                   const std::string& login_at, const std::string& address) override {
    Writer w(*db_);
    auto& c = w.conn();
    // The device row goes in before the access token that refers to it by id. Only the refresh
    // hash is kept on the device; access tokens have their own table, so one device can hold
    // several.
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
    // Keeps one row for each pair of account and address. A repeated sign-in moves the time
    // forward only: with 12:00 stored, a sign-in stamped 11:00 leaves 12:00. MAX compares the
    // times as stored, so they must share one format that sorts by time.
    c.prepare(
         "INSERT INTO sign_in_addresses (user_id, address, signed_in_at) VALUES (?, ?, ?) "
         "ON CONFLICT (user_id, address) DO UPDATE SET signed_in_at = "
         "MAX(signed_in_at, excluded.signed_in_at)")
        ->bind_all(d.user_id, address, login_at)
        .run();
    w.commit();
  }

  bool signed_in_from(const std::string& user_id, const std::string& address,
                      const std::string& since) override {
    Reader r(*db_);
    // The limit is inclusive, while forget_sign_in_addresses deletes strictly older rows, so with
    // the same `since` it removes no row that this query would still count.
    auto st = r->prepare(
        "SELECT 1 FROM sign_in_addresses WHERE user_id = ? AND address = ? AND signed_in_at >= ?");
    st->bind_all(user_id, address, since);
    return st->step();
  }

  std::int64_t forget_sign_in_addresses(const std::string& since) override {
    Writer w(*db_);
    const auto n = w.conn()
                       .prepare("DELETE FROM sign_in_addresses WHERE signed_in_at < ?")
                       ->bind_all(since)
                       .run();
    w.commit();
    return n;
  }

  // Asked by every signed-in request; kept until the next commit, so a sign-out, a revoked
  // device or a changed account is seen by the very next request. The token's expiry is
  // the caller's to check against the clock.
  std::optional<records::Session> session_by_access(const std::string& access_hash) override {
    // The query runs only when the cache has no current answer for this hash.
    return sessions_.get(*db_, access_hash, [&] { return session_query(true, access_hash); });
  }

  std::optional<records::Session> session_by_refresh(const std::string& refresh_hash) override {
    // Goes to the database each time. The query does not filter on revoked_at, so a closed device
    // is still returned and the caller must check for it.
    return session_query(false, refresh_hash);
  }

  void add_access_token(const std::string& device_id, const std::string& access_hash,
                        const std::string& expires_at) override {
    Writer w(*db_);
    w.conn()
        .prepare("INSERT INTO access_tokens (token_hash, device_id, expires_at) VALUES (?, ?, ?)")
        ->bind_all(access_hash, device_id, expires_at)
        .run();
    w.commit();
  }

  void touch_device(const std::string& device_id, const std::string& seen_at,
                    const std::optional<std::string>& synced_at) override {
    // Neither time moves backwards, even if updates arrive out of order. SQLite's two-argument MAX
    // gives null if either side is null, hence the two COALESCE calls: the inner one covers a
    // device that has not synced yet, the outer one a null synced_at. With 10:00 stored and no
    // synced_at, MAX gives null and the outer COALESCE puts 10:00 back.
    Writer w(*db_);
    w.conn()
        .prepare(
            "UPDATE devices SET last_seen_at = MAX(last_seen_at, ?), "
            "last_sync_at = COALESCE(MAX(COALESCE(last_sync_at, ''), ?), last_sync_at) "
            "WHERE id = ?")
        ->bind_all(seen_at, synced_at, device_id)
        .run();
    w.commit();
  }

  std::int64_t revoke_devices(const std::string& user_id,
                              const std::optional<std::string>& except_device,
                              const std::string& reason, const std::string& now) override {
    Writer w(*db_);
    const auto n = revoke_in(w.conn(), user_id, except_device, reason, now);
    w.commit();
    return n;
  }

  std::int64_t set_password(const std::string& user_id, const std::string& hash, bool must_change,
                            const std::optional<std::string>& except_device,
                            const std::string& reason, const std::string& now) override {
    // The new hash and the closing of the devices share one commit, so no other session can
    // outlive the password it was opened with. Passing except_device keeps that one device signed
    // in.
    Writer w(*db_);
    w.conn()
        .prepare("UPDATE users SET password_hash = ?, must_change_password = ? WHERE id = ?")
        ->bind_all(hash, must_change, user_id)
        .run();
    const auto n = revoke_in(w.conn(), user_id, except_device, reason, now);
    w.commit();
    return n;
  }

  std::int64_t delete_expired_access_tokens(const std::string& now) override {
    Writer w(*db_);
    // A token that expires exactly at `now` counts as expired. This only clears out rows; whether
    // a token is still good is decided by the caller of session_by_access.
    const auto n =
        w.conn().prepare("DELETE FROM access_tokens WHERE expires_at <= ?")->bind_all(now).run();
    w.commit();
    return n;
  }

  std::int64_t active_devices(const std::string& seen_since) override {
    Reader r(*db_);
    // The inner join leaves out devices whose account was deleted, since their user_id no longer
    // matches a user. COUNT gives a row even when nothing matches, so the result of step needs no
    // check.
    auto st = r->prepare(
        "SELECT COUNT(*) FROM devices d JOIN users u ON u.id = d.user_id WHERE d.revoked_at IS "
        "NULL AND u.active = 1 AND d.last_seen_at >= ?");
    st->bind_all(seen_since);
    st->step();
    return st->int64(0);
  }

 private:
  // One lookup for what a token stands for: by access token (with its expiry) or by the
  // device's refresh token.
  std::optional<records::Session> session_query(bool by_access, const std::string& hash) {
    // Every request asks this, so the statement text is built once.
    static const std::string kSelect = cols(kDeviceCols, "d") + ", " + cols(kUserCols, "u");
    // The join to devices is inner, so a token without a device finds nothing; the one to users is
    // a left join, so a device whose account was removed is still found.
    static const std::string kByAccess =
        "SELECT t.expires_at, " + kSelect +
        " FROM access_tokens t JOIN devices d ON d.id = t.device_id LEFT JOIN users u ON u.id = "
        "d.user_id WHERE t.token_hash = ?";
    // The constant stands where the other statement has expires_at, so the column numbers below
    // fit both.
    static const std::string kByRefresh =
        "SELECT '', " + kSelect +
        " FROM devices d LEFT JOIN users u ON u.id = d.user_id WHERE d.refresh_hash = ?";
    Reader r(*db_);
    auto st = r->prepare(by_access ? kByAccess : kByRefresh);
    st->bind_all(hash);
    if (!st->step()) return std::nullopt;
    records::Session s;
    // Column 0 is the expiry, the device fills 1 to 10 and the user starts at 11. A column added
    // to kDeviceCols shifts the user, so both 11s must change with it.
    s.token_expires_at = st->text(0);
    s.device = read_device(*st, 1);
    // Column 11 is the user's id, null only when the left join found no account. The session then
    // has a device but no user, and callers must handle that.
    if (!st->is_null(11)) s.user = read_user(*st, 11);
    return s;
  }

  std::shared_ptr<Database> db_;
  // Keyed by access hash alone, so results looked up by refresh hash must stay out of it.
  CommitCache<std::string, records::Session> sessions_{4096};
};

}  // namespace

std::unique_ptr<AccountStore> account_store(std::shared_ptr<Database> db) {
  return std::make_unique<SqliteAccountStore>(std::move(db));
}

}  // namespace store::sqlite
