// One small interface over the two databases the server keeps its state in:
// SQLite (the embedded default, in WAL mode) and PostgreSQL (for several
// servers sharing one database). Statements are written once with '?' for
// each parameter; every value reaches the database as a bound parameter, never
// inside the statement's text. Values go in and come out as text (or NULL).
// A connection is used by one thread at a time.
// Failures throw DbError, or DbUnavailable when the database cannot be reached
// (the server answers those with 503 and reconnects on the next use).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qzserver {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct DbUnavailable : DbError {
  using DbError::DbError;
};

using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// A value read as a whole number, 0 for NULL; as text, "" for NULL; a whole
// number as a value to bind.
inline std::int64_t Int(const Value& v) { return v ? std::stoll(*v) : 0; }
inline std::string Text(const Value& v) { return v ? *v : std::string(); }
inline Value Num(std::int64_t n) { return std::to_string(n); }

class Db {
 public:
  virtual ~Db() = default;
  // Runs one statement; the rows it returns, each value as text or NULL.
  virtual std::vector<Row> Query(const std::string& sql, const std::vector<Value>& params = {}) = 0;
  // A transaction. For a writing one, SQLite takes its write lock at once
  // (BEGIN IMMEDIATE), so that what it reads stays true until Commit.
  virtual void Begin(bool write) = 0;
  virtual void Commit() = 0;
  virtual void Rollback() noexcept = 0;
  // What locks the rows a SELECT reads until the transaction ends, written
  // after it: " FOR UPDATE OF t" on PostgreSQL, nothing on SQLite (whose write
  // lock covers the whole database).
  virtual std::string LockRows(const std::string& table) const = 0;
  // "sqlite" or "postgresql".
  virtual const char* Kind() const = 0;
};

// Opens `url`: "sqlite:PATH", a bare PATH (SQLite), or "postgresql://..." (or
// "postgres://..."). A SQLite file is made, readable by its owner only, when
// `create` says so and none is there; one (or its -wal or -shm) that group or
// others may use is refused, naming the chmod. A missing file or folder is
// named in the DbError.
std::unique_ptr<Db> OpenDb(const std::string& url, bool create = false);
// Only "postgresql://" and "postgres://" name PostgreSQL; anything else is a
// SQLite file, "postgres.db" among them.
bool IsPostgresUrl(const std::string& url);

// The folder of a SQLite file's path: "." for a bare name.
std::string FolderOf(const std::string& path);

// A URL fit for logs and messages: a PostgreSQL password, in the URL's user
// part or as a password= parameter, replaced by "***".
std::string RedactUrl(const std::string& url);

// Commits when Commit() was called, else rolls back when it goes.
class Transaction {
 public:
  Transaction(Db& db, bool write) : db_(db) { db_.Begin(write); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (!done_) db_.Rollback();
  }
  void Commit() {
    db_.Commit();
    done_ = true;
  }

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace qzserver
