// The derivation queue in the SQLite catalogue.
#include "store/sqlite/rows.hpp"
#include "store/sqlite/stores.hpp"
#include "util/crypto.hpp"

namespace store::sqlite {
namespace {

using Reader = Database::Reader;
using Writer = Database::Writer;

// Each write here runs in a Writer, so it joins this thread's open write or commits on its own. A
// job row goes from 'queued' to 'running' when claimed and then takes whatever state
// finish_derivation_job is given. Nothing here marks an item or a removal, so these writes add
// nothing to the write's Changes.
class SqliteDerivationStore final : public DerivationStore {
 public:
  explicit SqliteDerivationStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  void queue_derivation(const std::string& source_artifact_id, const std::string& target_role,
                        const std::string& state, const std::optional<std::string>& error,
                        const std::string& now) override {
    Writer w(*db_);
    // A job stored as 'queued' starts with 0 attempts, because claiming it adds the first one. Any
    // other starting state is stored with 1.
    w.conn()
        .prepare(
            "INSERT INTO derivation_jobs (id, source_artifact_id, target_role, state, error, "
            "attempts, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)")
        ->bind_all(crypto::random_id(), source_artifact_id, target_role, state, error,
                   static_cast<std::int64_t>(state == "queued" ? 0 : 1), now)
        .run();
    w.commit();
  }

  std::optional<records::DerivationJob> claim_derivation_job(const std::string& now) override {
    Writer w(*db_);
    std::optional<records::DerivationJob> job;
    {
      // Choosing the job and marking it happen in one write that holds the write lock from its
      // start, so two claimers cannot take the same row. The oldest updated_at wins and the id
      // breaks ties. A job whose source is retired or not 'ready' is passed over and stays queued.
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
    // The row was read before the update, so the copy is brought level with it by hand: a job read
    // with 0 attempts is returned with 1.
    job->state = "running";
    job->attempts += 1;
    job->updated_at = now;
    return job;
  }

  void finish_derivation_job(const std::string& job_id, const std::string& state,
                             const std::optional<std::string>& error,
                             const std::string& now) override {
    Writer w(*db_);
    w.conn()
        .prepare("UPDATE derivation_jobs SET state = ?, error = ?, updated_at = ? WHERE id = ?")
        ->bind_all(state, error, now, job_id)
        .run();
    w.commit();
  }

  // This takes back every running job, whoever claimed it, so it must not run while a worker is
  // still busy. The attempts stay as they are: a job interrupted in its first run comes back with
  // 1 and shows 2 after the next claim.
  std::int64_t requeue_running_jobs(const std::string& now) override {
    Writer w(*db_);
    const auto n = w.conn()
                       .prepare(
                           "UPDATE derivation_jobs SET state = 'queued', updated_at = ? WHERE "
                           "state = 'running'")
                       ->bind_all(now)
                       .run();
    w.commit();
    return n;
  }

  std::vector<records::DerivationJob> jobs_of_source(
      const std::string& source_artifact_id) override {
    Reader r(*db_);
    auto st = r->prepare(std::string("SELECT ") + kJobCols +
                         " FROM derivation_jobs WHERE source_artifact_id = ? ORDER BY "
                         "updated_at, id");
    st->bind_all(source_artifact_id);
    std::vector<records::DerivationJob> out;
    while (st->step()) out.push_back(read_job(*st, 0));
    return out;
  }

  std::vector<records::FailedDerivation> failed_derivations() override {
    Reader r(*db_);
    auto st = r->prepare("SELECT " + cols(kArtifactCols, "a") + ", i.title, i.kind, " +
                         cols(kJobCols, "j") +
                         " FROM derivation_jobs j JOIN artifacts a ON a.id = j.source_artifact_id "
                         "JOIN items i ON i.id = a.item_id WHERE j.state = 'failed' AND "
                         "a.retired_at IS NULL ORDER BY j.updated_at DESC, j.id");
    std::vector<records::FailedDerivation> out;
    while (st->step()) {
      // The joined row holds the artifact in columns 0 to 21, the item's title and kind in 22 and
      // 23, and the job from 24 on.
      out.push_back(
          {read_job(*st, kArtifactColCount + 2),
           {read_artifact(*st, 0), st->text(kArtifactColCount), st->text(kArtifactColCount + 1)}});
    }
    return out;
  }

 private:
  std::shared_ptr<Database> db_;
};

}  // namespace

std::unique_ptr<DerivationStore> derivation_store(std::shared_ptr<Database> db) {
  return std::make_unique<SqliteDerivationStore>(std::move(db));
}

}  // namespace store::sqlite
