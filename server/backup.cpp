// SQLite's online backup, and the copy taken before a migration.
#include "server/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/dates.h"
#include "server/clock.h"
#include "server/store.h"

namespace qzserver {
namespace {

struct CloseSqlite {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Sqlite = std::unique_ptr<sqlite3, CloseSqlite>;

Sqlite OpenSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Sqlite owned(db);
  if (rc != SQLITE_OK) {
    throw std::runtime_error(path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot open"));
  }
  sqlite3_busy_timeout(db, 10000);
  return owned;
}

// Every page of `from` into `to`, in one step: one read transaction, one
// consistent state. A source locked by a writer past the busy timeout (a
// checkpoint's moment, say) is tried again for a minute.
void CopyPages(sqlite3* from, sqlite3* to, const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    if (b == nullptr) throw std::runtime_error(path + ": " + sqlite3_errmsg(to));
    const int step = sqlite3_backup_step(b, -1);
    const int done = sqlite3_backup_finish(b);
    if (step == SQLITE_DONE && done == SQLITE_OK) return;
    const bool busy = step == SQLITE_BUSY || step == SQLITE_LOCKED;
    if (!busy || std::chrono::steady_clock::now() > until) {
      throw std::runtime_error(path + ": " + sqlite3_errstr(step == SQLITE_DONE ? done : step));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The copy as a database of its own: whole, at a schema version, with its
// licences counted.
void Check(const std::string& path, BackupCopy* copy) {
  auto db = OpenDb("sqlite:" + path);
  const auto integrity = db->Query("PRAGMA integrity_check");
  if (integrity.empty() || !integrity[0][0] || *integrity[0][0] != "ok") {
    throw std::runtime_error(path + ": the copy fails its integrity check: " +
                             (integrity.empty() || !integrity[0][0] ? "?" : *integrity[0][0]));
  }
  copy->schema = SchemaVersion(*db);
  if (copy->schema == 0) throw std::runtime_error(path + ": the copy has no schema");
  const auto n = db->Query("SELECT count(*) FROM licences");
  copy->licences = std::stoll(n.at(0).at(0).value_or("0"));
}

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The copy of `source`, made beside `file` (mkstemp: mode 600), checked,
// synced and then renamed to it; nothing is left when any step fails.
BackupCopy CopyTo(const std::string& source, const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw std::runtime_error(file + ": not a regular file");
  }
  std::string partial = file + ".partial-XXXXXX";
  const int fd = ::mkstemp(partial.data());
  if (fd < 0) throw std::runtime_error(FolderOf(file) + ": " + std::strerror(errno));
  ::close(fd);
  BackupCopy copy;
  copy.file = file;
  try {
    {
      Sqlite from = OpenSqlite(source);
      Sqlite to = OpenSqlite(partial);
      CopyPages(from.get(), to.get(), source);
    }
    Check(partial, &copy);
    const int out = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    if (out < 0 || ::fsync(out) != 0) {
      const int err = errno;
      if (out >= 0) ::close(out);
      throw std::runtime_error(partial + ": " + std::strerror(err));
    }
    struct stat done {};
    if (fstat(out, &done) == 0) copy.bytes = done.st_size;
    ::close(out);
    if (::rename(partial.c_str(), file.c_str()) != 0) {
      throw std::runtime_error(file + ": " + std::strerror(errno));
    }
    SyncFolder(FolderOf(file));
  } catch (...) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      (void)::unlink((partial + suffix).c_str());
    }
    throw;
  }
  return copy;
}

}  // namespace

std::string SqlitePath(const std::string& url) {
  return url.rfind("sqlite:", 0) == 0 ? url.substr(7) : url;
}

BackupCopy BackupDatabase(const std::string& url, const std::string& file) {
  if (IsPostgresUrl(url)) {
    throw std::runtime_error(
        "backup copies SQLite databases: back up PostgreSQL with pg_dump (pg_dump -Fc -f "
        "FILE URL; see qz-server(1))");
  }
  if (file.empty()) throw std::runtime_error("backup: no file named");
  {
    // The source as every command finds it: there, the owner's alone, ours.
    auto probe = OpenDb(url);
    if (SchemaVersion(*probe) == 0) {
      throw std::runtime_error(SqlitePath(url) + ": no qz-server database to back up");
    }
  }
  return CopyTo(SqlitePath(url), file);
}

int MigrateKeepingBackup(Db& db, const std::string& url, std::string* backup) {
  backup->clear();
  const int found = SchemaVersion(db);
  if (found > 0 && found < kSchemaVersion && !IsPostgresUrl(url)) {
    std::string stamp;
    for (char c : qzcli::FormatDate(Now())) {
      if (c != '-' && c != ':') stamp += c;
    }
    *backup = CopyTo(SqlitePath(url),
                     SqlitePath(url) + ".schema-" + std::to_string(found) + "." + stamp + ".backup")
                  .file;
  }
  return Migrate(db, kSchemaVersion);
}

}  // namespace qzserver
