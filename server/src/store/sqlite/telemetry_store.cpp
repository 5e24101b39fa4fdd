// Telemetry and the board's reads in the SQLite catalogue. Showings are counted into
// item_stats as they arrive, so the board and the suggestion never scan the viewings.
#include "store/sqlite/rows.hpp"
#include "store/sqlite/stores.hpp"
#include "util/crypto.hpp"

namespace store::sqlite {
namespace {

using Reader = Database::Reader;
using Writer = Database::Writer;

// Viewings go in as one write per call, and the same write keeps item_stats in step with them. The
// other methods only read: the counters come straight from item_stats, while viewing_count counts
// the stored rows themselves.
class SqliteTelemetryStore final : public TelemetryStore {
 public:
  explicit SqliteTelemetryStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  void record_viewings(const std::optional<std::string>& device_id,
                       const std::optional<std::string>& user_id,
                       const std::vector<records::Viewing>& viewings,
                       const std::string& now) override {
    Writer w(*db_);
    auto& c = w.conn();
    for (const auto& v : viewings) {
      {
        // Without this check, a viewing of an item that is gone would still be stored or counted.
        // The continue skips just this viewing, and the rest of the list goes on.
        auto st = c.prepare("SELECT 1 FROM items WHERE id = ?");
        st->bind_all(v.item_id);
        if (!st->step()) continue;  // unknown or purged: accepted and dropped
      }
      std::optional<std::string> existing_id;
      std::optional<std::int64_t> existing_rating;
      {
        // A showing is recognised by device, item, start and end together; the user is not part of
        // it. IS is used for the device because it also matches NULL with NULL, which = does not.
        // Rows inserted earlier in this call are found too, so a repeat within one list counts
        // once.
        auto st = c.prepare(
            "SELECT id, rep_rating FROM viewings WHERE device_id IS ? AND item_id = ? AND "
            "started_at = ? AND ended_at = ?");
        st->bind_all(device_id, v.item_id, v.started_at, v.ended_at);
        if (st->step()) {
          existing_id = st->text(0);
          existing_rating = st->opt_int64(1);
        }
      }
      // A rating above zero counts as an up, and zero or below as a down. It changes an existing
      // item_stats row and creates none, so for a new showing it has to run after the insert into
      // item_stats.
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
        // The first showing creates the row with shows 1, and later ones add to it. With 3 shows
        // and 9000 ms stored, a showing of 2000 ms gives 4 and 11000. The ups and downs are left
        // to rating_delta.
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
        // The old opinion is taken out before the new one is added. A change from 1 to -1 lowers
        // ups by one and raises downs by one; a first rating has nothing to take out.
        rating_delta(existing_rating, -1);
        rating_delta(v.rep_rating, 1);
      }
    }
    w.commit();
  }

  ItemStats item_stats(const std::string& item_id) override {
    Reader r(*db_);
    auto st =
        r->prepare("SELECT shows, dwell_total_ms, ups, downs FROM item_stats WHERE item_id = ?");
    st->bind_all(item_id);
    ItemStats s;
    // An item without a row gets the ItemStats as it was default-built.
    if (st->step()) s = {st->int64(0), st->int64(1), st->int64(2), st->int64(3)};
    return s;
  }

  std::int64_t viewing_count(const std::string& item_id) override {
    Reader r(*db_);
    auto st = r->prepare("SELECT COUNT(*) FROM viewings WHERE item_id = ?");
    st->bind_all(item_id);
    // COUNT gives a row even when nothing matches, so the result of step needs no check.
    st->step();
    return st->int64(0);
  }

  std::map<std::string, ItemStats> all_item_stats() override {
    Reader r(*db_);
    auto st = r->prepare("SELECT item_id, shows, dwell_total_ms, ups, downs FROM item_stats");
    std::map<std::string, ItemStats> out;
    while (st->step()) {
      out[st->text(0)] = {st->int64(1), st->int64(2), st->int64(3), st->int64(4)};
    }
    return out;
  }

  std::vector<records::ShownItem> most_shown(int limit) override {
    Reader r(*db_);
    // Equal counts are ordered by title and then id, so the cut made by the limit falls in the
    // same place each time for the same data.
    auto st = r->prepare(
        "SELECT s.item_id, i.title, s.shows, s.dwell_total_ms FROM item_stats s JOIN items i ON "
        "i.id = s.item_id WHERE s.shows > 0 ORDER BY s.shows DESC, i.title, i.id LIMIT ?");
    st->bind_all(static_cast<std::int64_t>(limit));
    std::vector<records::ShownItem> out;
    while (st->step()) out.push_back({st->text(0), st->text(1), st->int64(2), st->int64(3)});
    return out;
  }

  // A status that no item has is absent from the map, not present with zero.
  std::map<std::string, std::int64_t> item_counts_by_status() override {
    Reader r(*db_);
    auto st = r->prepare("SELECT status, COUNT(*) FROM items GROUP BY status");
    std::map<std::string, std::int64_t> out;
    while (st->step()) out[st->text(0)] = st->int64(1);
    return out;
  }

  std::vector<records::ArtifactRow> current_version_artifacts() override {
    Reader r(*db_);
    // The join goes through current_version_id, so items without a current version give no rows.
    // Artifacts come in whatever state they are, as long as they are not retired.
    return artifact_rows(*r,
                         "SELECT " + cols(kArtifactCols, "a") +
                             ", i.title, i.kind FROM artifacts a JOIN items i ON "
                             "i.current_version_id = a.version_id WHERE a.retired_at IS NULL "
                             "ORDER BY a.item_id, a.created_at, a.seq, a.id",
                         {});
  }

  std::vector<records::ArtifactRow> artifacts_in_states(
      const std::vector<std::string>& states) override {
    // With no states nothing could match, so the answer is given without borrowing a connection.
    if (states.empty()) return {};
    Reader r(*db_);
    std::string marks;
    // One placeholder is made per state, so three states give "?, ?, ?". Only these marks enter
    // the SQL text; the states themselves are bound in the same order.
    for (std::size_t i = 0; i < states.size(); ++i) marks += i ? ", ?" : "?";
    return artifact_rows(*r,
                         "SELECT " + cols(kArtifactCols, "a") +
                             ", i.title, i.kind FROM artifacts a JOIN items i ON i.id = a.item_id "
                             "WHERE a.state IN (" +
                             marks + ") AND a.retired_at IS NULL ORDER BY a.created_at DESC, a.id",
                         states);
  }

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace

std::unique_ptr<TelemetryStore> telemetry_store(std::shared_ptr<Database> db) {
  return std::make_unique<SqliteTelemetryStore>(std::move(db));
}

}  // namespace store::sqlite
