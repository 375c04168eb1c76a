// The SQLite and PostgreSQL connections behind db.h, over their C client
// libraries.
#include "server/db.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <thread>

namespace qzserver {

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// The database and its -wal and -shm files hold the products' private keys:
// refused when group or others may use them.
void RequireOwnerOnly(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw DbError(path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw DbError(path + ": not a regular file");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw DbError(path + ": permissions " + mode +
                  " let group or others read the products' private keys (chmod 600 " + path + ")");
  }
}

class SqliteDb : public Db {
 public:
  SqliteDb(const std::string& path, bool create) {
    // A new database holds the products' private keys: its owner's alone
    // (SQLite gives its -wal and -shm files the same mode). Only init makes
    // one, so that a mistyped path leaves no empty file behind. An existing
    // file is looked at by its path, never opened here: closing a descriptor
    // of a file drops every POSIX lock the process holds on it, those of
    // another connection to it among them (serve has a second one that prunes
    // events).
    bool made = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT && create) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        made = fd >= 0;
        err = made || errno == EEXIST ? 0 : errno;
      }
      if (err == ENOENT) {
        const std::string folder = FolderOf(path);
        struct stat dir {};
        if (::stat(folder.c_str(), &dir) != 0) {
          throw DbError(path + ": no folder " + folder + " (" + std::strerror(errno) + ")");
        }
        throw DbError(path + ": no such database (qz-server init creates it)");
      }
      if (err != 0) throw DbError(path + ": " + std::strerror(err));
    } else {
      RequireOwnerOnly(path);
      for (const char* suffix : {"-wal", "-shm"}) {
        const std::string side = path + suffix;
        if (::stat(side.c_str(), &st) == 0) RequireOwnerOnly(side);
      }
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
      sqlite3_close(db_);
      if (made) ::unlink(path.c_str());
      throw DbError(path + ": " + why);
    }
    sqlite3_busy_timeout(db_, 10000);
    try {
      // WAL: readers never wait for the writer. NORMAL: a commit is on the disk
      // before the next checkpoint; a killed process loses nothing committed.
      for (const char* pragma :
           {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
        if (sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
          throw DbError(path + ": " + sqlite3_errmsg(db_));
        }
      }
    } catch (...) {
      sqlite3_close(db_);
      if (made) ::unlink(path.c_str());
      throw;
    }
  }
  ~SqliteDb() override {
    for (auto& kept : statements_) sqlite3_finalize(kept.second);
    sqlite3_close(db_);
  }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Outside a transaction (BEGIN among them) a statement that finds another
  // connection holding the write lock past the busy timeout is tried again, for
  // at most a minute: serve and the administration commands share the file.
  std::vector<Row> Query(const std::string& sql, const std::vector<Value>& params) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const bool retry = sqlite3_get_autocommit(db_) != 0;
      try {
        return Once(sql, params);
      } catch (const Busy& e) {
        if (!retry) throw DbError(e.what());
        if (std::chrono::steady_clock::now() > until) {
          throw DbError("sqlite: the database stayed locked for a minute");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + RandomDelay()));
      }
    }
  }
  void Begin(bool write) override { Query(write ? "BEGIN IMMEDIATE" : "BEGIN", {}); }
  void Commit() override { Query("COMMIT", {}); }
  void Rollback() noexcept override {
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  std::string LockRows(const std::string&) const override { return ""; }
  const char* Kind() const override { return "sqlite"; }

 private:
  struct Busy : DbError {
    using DbError::DbError;
  };
  static bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }
  int RandomDelay() {
    seed_ = seed_ * 1103515245u + 12345u;
    return static_cast<int>((seed_ >> 16) % 20);
  }

  // A statement prepared once a connection and kept, up to kKept of them (the
  // program's own texts are fewer); reset and unbound after each use, so that
  // none holds a read open. Preparing costs as much as a short statement runs.
  static constexpr std::size_t kKept = 128;
  struct Statement {
    sqlite3_stmt* st = nullptr;
    bool kept = false;
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() {
      if (st == nullptr) return;
      if (!kept) {
        sqlite3_finalize(st);
        return;
      }
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  };
  void Prepare(const std::string& sql, Statement* s) {
    const auto found = statements_.find(sql);
    if (found != statements_.end()) {
      s->st = found->second;
      s->kept = true;
      return;
    }
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s->st, nullptr) !=
        SQLITE_OK) {
      const int code = sqlite3_extended_errcode(db_);
      if (IsBusy(code)) throw Busy("sqlite: busy");
      throw DbError(std::string("sqlite: ") + sqlite3_errmsg(db_));
    }
    if (statements_.size() < kKept) {
      statements_.emplace(sql, s->st);
      s->kept = true;
    }
  }

  std::vector<Row> Once(const std::string& sql, const std::vector<Value>& params) {
    Statement statement;
    Prepare(sql, &statement);
    sqlite3_stmt* st = statement.st;
    std::vector<Row> rows;
    int rc = SQLITE_OK;
    for (std::size_t i = 0; i < params.size() && rc == SQLITE_OK; ++i) {
      const int at = static_cast<int>(i) + 1;
      rc = params[i] ? sqlite3_bind_text(st, at, params[i]->data(),
                                         static_cast<int>(params[i]->size()), SQLITE_TRANSIENT)
                     : sqlite3_bind_null(st, at);
    }
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
      rc = sqlite3_step(st);
      if (rc != SQLITE_ROW) break;
      Row row;
      const int n = sqlite3_column_count(st);
      for (int c = 0; c < n; ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        if (text == nullptr) {
          row.emplace_back();
        } else {
          row.emplace_back(
              std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      const std::string why = sqlite3_errmsg(db_);
      if (IsBusy(rc)) throw Busy("sqlite: " + why);
      throw DbError("sqlite: " + why);
    }
    return rows;
  }

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statements_;
  unsigned seed_ = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this));
};

// libpq's messages span lines, indented with tabs: one line for ours, each run
// of white space a single space.
std::string OneLine(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The SQLSTATEs of a server that went away or is not taking connections.
bool Unreachable(const char* state) {
  return state == nullptr || std::strncmp(state, "08", 2) == 0 ||
         std::strcmp(state, "57P01") == 0 || std::strcmp(state, "57P02") == 0 ||
         std::strcmp(state, "57P03") == 0;
}

class PostgresDb : public Db {
 public:
  explicit PostgresDb(const std::string& url) {
    const char* keys[] = {"dbname", "connect_timeout", nullptr};
    const char* values[] = {url.c_str(), "5", nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
      const std::string why = conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory";
      PQfinish(conn_);
      throw DbUnavailable(RedactUrl(url) + ": " + OneLine(why));
    }
    PQclear(PQexec(conn_, "SET client_min_messages = warning"));
  }
  ~PostgresDb() override { PQfinish(conn_); }
  PostgresDb(const PostgresDb&) = delete;
  PostgresDb& operator=(const PostgresDb&) = delete;

  std::vector<Row> Query(const std::string& sql, const std::vector<Value>& params) override {
    if (PQstatus(conn_) != CONNECTION_OK) {
      // Reconnects outside a transaction only: one cut off midway has failed.
      PQreset(conn_);
      if (PQstatus(conn_) != CONNECTION_OK) {
        throw DbUnavailable("postgresql: " + OneLine(PQerrorMessage(conn_)));
      }
      PQclear(PQexec(conn_, "SET client_min_messages = warning"));
    }
    std::string text;
    int n = 0;
    for (char c : sql) {
      if (c == '?') {
        text += "$" + std::to_string(++n);
      } else {
        text += c;
      }
    }
    std::vector<const char*> values;
    std::transform(params.begin(), params.end(), std::back_inserter(values),
                   [](const Value& v) { return v ? v->c_str() : nullptr; });
    PGresult* r = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      const bool gone = PQstatus(conn_) != CONNECTION_OK || Unreachable(state);
      const std::string why = "postgresql: " + OneLine(PQerrorMessage(conn_));
      PQclear(r);
      if (gone) throw DbUnavailable(why);
      throw DbError(why);
    }
    std::vector<Row> rows;
    for (int i = 0; i < PQntuples(r); ++i) {
      Row row;
      for (int c = 0; c < PQnfields(r); ++c) {
        if (PQgetisnull(r, i, c) != 0) {
          row.emplace_back();
        } else {
          row.emplace_back(
              std::string(PQgetvalue(r, i, c), static_cast<std::size_t>(PQgetlength(r, i, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    PQclear(r);
    return rows;
  }
  void Begin(bool) override { Query("BEGIN", {}); }
  void Commit() override { Query("COMMIT", {}); }
  void Rollback() noexcept override {
    if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      PQclear(PQexec(conn_, "ROLLBACK"));
    }
  }
  std::string LockRows(const std::string& table) const override {
    return " FOR UPDATE OF " + table;
  }
  const char* Kind() const override { return "postgresql"; }

 private:
  PGconn* conn_ = nullptr;
};

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

bool IsPostgresUrl(const std::string& url) {
  return StartsWith(url, "postgresql://") || StartsWith(url, "postgres://");
}

std::unique_ptr<Db> OpenDb(const std::string& url, bool create) {
  if (IsPostgresUrl(url)) {
    return std::make_unique<PostgresDb>(url);
  }
  const std::string path = StartsWith(url, "sqlite:") ? url.substr(7) : url;
  if (path.empty()) throw DbError("no database path in '" + RedactUrl(url) + "'");
  return std::make_unique<SqliteDb>(path, create);
}

std::string RedactUrl(const std::string& url) {
  // postgresql://user:password@host/...?password=...: each password goes.
  std::string out = url;
  const std::size_t scheme = out.find("://");
  if (scheme == std::string::npos) return out;
  const std::size_t query = out.find('?', scheme + 3);
  const std::size_t at = out.rfind('@', query);
  const std::size_t colon = out.find(':', scheme + 3);
  if (at != std::string::npos && at > scheme && colon != std::string::npos && colon < at) {
    out.replace(colon + 1, at - colon - 1, "***");
  }
  for (std::size_t p = out.find('?'); p != std::string::npos; p = out.find('&', p + 1)) {
    if (out.compare(p + 1, 9, "password=") != 0) continue;
    const std::size_t end = out.find('&', p + 1);
    out.replace(p + 10, end == std::string::npos ? std::string::npos : end - p - 10, "***");
  }
  return out;
}

}  // namespace qzserver
