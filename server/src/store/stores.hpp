#pragma once
// Where the catalogue, the accounts and the telemetry live: one store per concern, all on
// one database, so that a write through any of them can join a transaction of the others.
// The SQLite backend is the embedded default; another database can take over behind these
// interfaces, one concern at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "store/account_store.hpp"
#include "store/catalogue_store.hpp"
#include "store/derivation_store.hpp"
#include "store/telemetry_store.hpp"

namespace store {

class Transactions {
 public:
  virtual ~Transactions() = default;
  // Runs fn as one transaction: every write of every store inside joins it, and the manifest
  // is recomputed once before the commit. A throw rolls it all back.
  virtual void batch(const std::function<void()>& fn) = 0;
};

struct Stores {
  std::unique_ptr<AccountStore> accounts;
  std::unique_ptr<CatalogueStore> catalogue;
  std::unique_ptr<TelemetryStore> telemetry;
  std::unique_ptr<DerivationStore> derivations;
  std::unique_ptr<Transactions> transactions;

  void batch(const std::function<void()>& fn) { transactions->batch(fn); }
};

// Called as a thread starts serving a request. Rows kept until the next commit are then
// checked against the database once per request instead of once per read: every commit
// that ended before the request began is seen, and the request reads one consistent state.
// Threads that never call it check on every read.
void begin_request();

// Opens (creating and migrating when needed) the SQLite catalogue at path.
Stores open_sqlite(const std::string& path);

}  // namespace store
