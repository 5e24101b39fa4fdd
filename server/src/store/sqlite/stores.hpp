#pragma once
// The SQLite stores, each built on the shared database.
#include <memory>

#include "store/sqlite/database.hpp"
#include "store/stores.hpp"

namespace store::sqlite {

std::unique_ptr<AccountStore> account_store(std::shared_ptr<Database> db);
// Also fixes the workspace on first open and installs the manifest's recomputation.
std::unique_ptr<CatalogueStore> catalogue_store(std::shared_ptr<Database> db);
std::unique_ptr<TelemetryStore> telemetry_store(std::shared_ptr<Database> db);
std::unique_ptr<DerivationStore> derivation_store(std::shared_ptr<Database> db);

}  // namespace store::sqlite
