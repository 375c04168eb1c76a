// The service's database connections and its JWKS.
#include "server/pool.h"

#include <utility>

#include "server/store.h"

namespace qzserver {

// The SQLite connection as one request sees it: each statement takes the
// connection in turn, and a transaction holds it from Begin to its end.
class Shared final : public Db {
 public:
  Shared(std::shared_ptr<Db> db, std::mutex& mu) : db_(std::move(db)), mu_(mu) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // A request that ends inside a transaction must still free mu_, or each later user of the
  // connection would wait forever. The rollback comes first, so that the next one finds no open
  // transaction.
  ~Shared() override {
    if (held_) {
      db_->Rollback();
      mu_.unlock();
    }
  }
  std::vector<Row> Query(const std::string& sql, const std::vector<Value>& params) override {
    // Inside a transaction this object has mu_ already, and std::mutex must not be locked twice by
    // one thread.
    if (held_) return db_->Query(sql, params);
    std::lock_guard<std::mutex> lock(mu_);
    return db_->Query(sql, params);
  }
  void Begin(bool write) override {
    mu_.lock();
    try {
      db_->Begin(write);
    } catch (...) {
      mu_.unlock();
      throw;
    }
    held_ = true;
  }
  void Commit() override {
    db_->Commit();  // when it throws, the Transaction's Rollback lets go
    held_ = false;
    mu_.unlock();
  }
  void Rollback() noexcept override {
    db_->Rollback();
    // After a successful Commit the mutex is already free, and held_ prevents a second unlock.
    if (held_) {
      held_ = false;
      mu_.unlock();
    }
  }
  std::string LockRows(const std::string& table) const override { return db_->LockRows(table); }
  const char* Kind() const override { return db_->Kind(); }

 private:
  std::shared_ptr<Db> db_;
  std::mutex& mu_;
  bool held_ = false;
};

// sqlite_ reads the member url_, not the moved-from parameter; this relies on url_ being declared
// before it.
Connections::Connections(std::string url) : url_(std::move(url)), sqlite_(!IsPostgresUrl(url_)) {}

Connections::~Connections() = default;

Connections::Lease::Lease(Connections& c) : c_(c) {
  if (c_.sqlite_) {
    std::shared_ptr<Db> one;
    {
      std::lock_guard<std::mutex> lock(c_.mu_);
      if (!c_.one_) c_.one_ = OpenDb(c_.url_);
      // The lease's own shared_ptr keeps the connection alive even if another lease, marked
      // broken, resets one_ meanwhile.
      one = c_.one_;
    }
    shared_ = std::make_unique<Shared>(one, c_.oneMu_);
    db_ = shared_.get();
    return;
  }
  {
    // At most kMaxOpen connections: a request beyond them waits for one.
    std::unique_lock<std::mutex> lock(c_.mu_);
    c_.freed_.wait(lock, [this] { return !c_.idle_.empty() || c_.open_ < kMaxOpen; });
    if (!c_.idle_.empty()) {
      owned_ = std::move(c_.idle_.back());
      c_.idle_.pop_back();
    }
    // The place is counted before connecting, which happens outside the lock so that a slow
    // connection does not hold up other leases.
    ++c_.open_;
  }
  try {
    if (!owned_) owned_ = OpenDb(c_.url_);
  } catch (...) {
    // A constructor that throws never runs its destructor, so the counted place is given back
    // here.
    Release();
    throw;
  }
  db_ = owned_.get();
}

Connections::Lease::~Lease() {
  if (c_.sqlite_) {
    // Goes first, so that an unfinished transaction is rolled back before the connection is
    // dropped.
    shared_.reset();
    if (broken_) {
      std::lock_guard<std::mutex> lock(c_.mu_);
      c_.one_.reset();
    }
    return;
  }
  Release();
}

void Connections::Lease::Release() {
  {
    std::lock_guard<std::mutex> lock(c_.mu_);
    if (owned_ && !broken_) c_.idle_.push_back(std::move(owned_));
    --c_.open_;
  }
  owned_.reset();  // a broken one is closed
  c_.freed_.notify_one();
}

std::string KeySet::Get(Db& db) {
  std::string kids;
  for (const Row& r : db.Query("SELECT DISTINCT kid FROM products ORDER BY kid", {})) {
    kids += (r[0] ? *r[0] : std::string()) + "\n";
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!body_.empty() && kids == kids_) return body_;
  }
  // Built without holding mu_, as it queries the database. Two requests may both build it, and the
  // later one to store wins.
  std::string fresh = Jwks(db).dump() + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  body_ = fresh;
  kids_ = kids;
  return fresh;
}

}  // namespace qzserver
