#pragma once
#include "db/sqlite.hpp"

namespace db {

// The file was written by a newer program: its schema has steps this one does not know.
class NewerSchema : public Error {
 public:
  NewerSchema(int found, int known)
      : Error("the database's schema is version " + std::to_string(found) +
              ", newer than version " + std::to_string(known) + ", the newest this program knows"),
        found(found),
        known(known) {}
  int found, known;
};

// Brings the database up to the newest schema; each numbered step runs once, in
// its own transaction, and is recorded in schema_version. Throws NewerSchema, and
// changes nothing, when the file's schema is newer than every step here.
void migrate(Connection& c);
int schema_version(Connection& c);

}  // namespace db
