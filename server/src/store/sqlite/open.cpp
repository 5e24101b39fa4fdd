// The embedded backend: every store on one SQLite file in write-ahead mode.
#include "store/sqlite/stores.hpp"

namespace store {
namespace {

class SqliteTransactions final : public Transactions {
 public:
  explicit SqliteTransactions(std::shared_ptr<sqlite::Database> db) : db_(std::move(db)) {}
  void batch(const std::function<void()>& fn) override {
    sqlite::Database::Writer w(*db_);
    fn();
    w.commit();
  }

 private:
  std::shared_ptr<sqlite::Database> db_;
};

}  // namespace

Stores open_sqlite(const std::string& path) {
  auto db = std::make_shared<sqlite::Database>(path);
  Stores s;
  // The catalogue first: it fixes the workspace and installs the manifest's recomputation
  // before any other store writes.
  s.catalogue = sqlite::catalogue_store(db);
  s.accounts = sqlite::account_store(db);
  s.telemetry = sqlite::telemetry_store(db);
  s.derivations = sqlite::derivation_store(db);
  s.transactions = std::make_unique<SqliteTransactions>(db);
  return s;
}

}  // namespace store
