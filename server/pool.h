// What the service holds of the database while it serves: connections, and
// the JWKS made from the products' keys.
// SQLite: one connection, which requests take in turn statement by statement,
// a transaction holding it from Begin to its end; nothing holds it while a
// token is signed. PostgreSQL: a connection for each request in flight, up to
// 16, kept for the next; one whose server went away is dropped, and the next
// request connects anew.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/db.h"
#include "server/metrics.h"
#include "server/routes.h"

namespace qzserver {

class Shared;

class Connections {
 public:
  explicit Connections(std::string url);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // A connection for one request, given back when the lease ends; Broken()
  // closes it instead.
  class Lease {
   public:
    explicit Lease(Connections& c);
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    Db& operator*() { return *db_; }
    void Broken() { broken_ = true; }

   private:
    void Release();

    Connections& c_;
    std::unique_ptr<Shared> shared_;
    std::unique_ptr<Db> owned_;
    Db* db_ = nullptr;
    bool broken_ = false;
  };

 private:
  std::string url_;
  bool sqlite_;
  std::mutex mu_;
  std::mutex oneMu_;  // the SQLite connection's turn
  std::shared_ptr<Db> one_;
  std::vector<std::unique_ptr<Db>> idle_;
  std::condition_variable freed_;
  int open_ = 0;
  static constexpr int kMaxOpen = 16;
};

// Runs a database step for a request: 503 when the database cannot be
// reached, 500 on any other failure of it.
template <typename F>
Reply WithDb(Connections& conns, F step) {
  try {
    Connections::Lease db(conns);
    try {
      return step(*db);
    } catch (const DbError&) {
      db.Broken();
      throw;
    }
  } catch (const DbUnavailable& e) {
    CountDbError();
    (void)std::fprintf(stderr, "qz-server: %s\n", e.what());
    return Refusal(503, "the database cannot be reached");
  } catch (const std::exception& e) {
    if (dynamic_cast<const DbError*>(&e) != nullptr) CountDbError();
    (void)std::fprintf(stderr, "qz-server: %s\n", e.what());
    return Refusal(500, "internal error");
  }
}

// The JWKS, rebuilt only when the set of product keys changes: each request
// reads the keys' ids, never the private keys. Kept as the reply's body.
class KeySet {
 public:
  std::string Get(Db& db);

 private:
  std::mutex mu_;
  std::string kids_, body_;
};

}  // namespace qzserver
