#pragma once
#include "db/sqlite.hpp"

namespace db {

// Brings the database up to the newest schema; each numbered step runs once, in
// its own transaction, and is recorded in schema_version.
void migrate(Connection& c);
int schema_version(Connection& c);

}  // namespace db
