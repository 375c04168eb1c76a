// Copies of a SQLite database taken while serve runs, through SQLite's online
// backup interface: one read transaction copies every page, so the copy holds
// every change committed before it began and none half made, and writers carry
// on meanwhile (WAL). The copy is written beside its name, mode 600, checked
// (PRAGMA integrity_check and the schema) and only then put in its place.
// PostgreSQL is refused: pg_dump backs it up.
// The migration of an older schema takes such a copy first.
#pragma once

#include <cstdint>
#include <string>

#include "server/db.h"

namespace qzserver {

// The file of a SQLite URL ("sqlite:PATH" or a bare PATH).
std::string SqlitePath(const std::string& url);

struct BackupCopy {
  std::string file;
  int schema = 0;               // the copy's schema version
  std::int64_t licences = 0;    // licences in the copy
  std::int64_t bytes = 0;
};
// Copies the database at `url` to `file`, replacing a file there once the copy
// checks; throws std::runtime_error saying why otherwise, leaving nothing.
BackupCopy BackupDatabase(const std::string& url, const std::string& file);

// Migrate (store.h) of `db`, opened from `url`, to this program's schema. A
// SQLite database of an older version is first copied to
// PATH.schema-N.YYYYMMDDTHHMMSSZ.backup, whose name goes to *backup (else it
// is left empty). Returns the version found.
int MigrateKeepingBackup(Db& db, const std::string& url, std::string* backup);

}  // namespace qzserver
