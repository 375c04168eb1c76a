// The HTTP layer: an acceptor and the connections on two I/O threads, each
// connection on a strand of its own; a request read whole is handed to the
// worker pool, whose reply is posted back to the connection's strand and
// written in one write. Requests on a connection are answered one after the
// other, in order: pipelined ones wait in the read buffer, not on a timer.
#include "server/http.h"

#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/dates.h"
#include "server/admin.h"
#include "server/console.h"
#include "server/db.h"
#include "server/events.h"
#include "server/metrics.h"
#include "server/routes.h"
#include "server/store.h"
#include "server/tokens.h"

namespace qzserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Accepts connections, reads requests, runs their handlers and writes the replies. Serve builds a
// Server, an Api and a Listener; the Listener admits each socket as a Conn, which reads a request,
// hands it to the pool, where the Router calls into Api, and gets the Reply posted back to write.
// A Conn's changing state belongs to its strand, the Server's counts and sessions to its mutex,
// and handlers reach the database through WithDb and a Lease. Shutting down closes the acceptor
// and stops the sessions, after which the two I/O threads run out of work and Serve returns.
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 16 * 1024;

// --- Addresses --------------------------------------------------------------
// An IPv4 address mapped into IPv6 is taken as the IPv4 one.
net::ip::address Plain(const net::ip::address& a) {
  // A socket listening on IPv6 may report an IPv4 peer in mapped form. Left so, it would match no
  // IPv4 range in Contains, and would be counted and limited under another text than the same
  // address written plainly.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// A range of addresses: only the first `bits` bits of base count, so base may have later bits set.
// ParseCidr keeps bits within 0 to 32 for IPv4 and 0 to 128 for IPv6.
struct Cidr {
  net::ip::address base;
  int bits = 0;

  bool Contains(const net::ip::address& a) const {
    // The two families never match each other, so callers pass addresses through Plain first.
    if (a.is_v4() != base.is_v4()) return false;
    std::array<unsigned char, 16> x{}, y{};
    std::size_t n = 0;
    if (a.is_v4()) {
      const auto p = a.to_v4().to_bytes(), q = base.to_v4().to_bytes();
      std::copy(p.begin(), p.end(), x.begin());
      std::copy(q.begin(), q.end(), y.begin());
      n = 4;
    } else {
      x = a.to_v6().to_bytes();
      y = base.to_v6().to_bytes();
      n = 16;
    }
    // Compares byte by byte while bits are left. With /20, two bytes are compared whole and the
    // third under the mask 0xf0: third bytes 2 and 15 agree, 2 and 16 do not. With /0 the loop
    // never runs, and every address of the family is inside.
    int left = bits;
    for (std::size_t i = 0; i < n && left > 0; ++i, left -= 8) {
      const unsigned mask = left >= 8 ? 0xffU : (0xffU << (8 - left)) & 0xffU;
      if ((x[i] & mask) != (y[i] & mask)) return false;
    }
    return true;
  }
};

Cidr ParseCidr(const std::string& text) {
  const std::size_t slash = text.find('/');
  boost::system::error_code ec;
  Cidr c;
  // Plain comes first so that a mapped IPv4 base is measured against 32 bits, not 128.
  c.base = Plain(net::ip::make_address(text.substr(0, slash), ec));
  if (ec) throw std::invalid_argument("--trusted-proxy " + text + ": not an address");
  const int most = c.base.is_v4() ? 32 : 128;
  c.bits = most;
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    // At most three digits reach stoi, so it can neither throw nor overflow, and the digit test
    // refuses signs and spaces. Without a slash all bits count, which means one single address.
    if (bits.empty() || bits.size() > 3 ||
        bits.find_first_not_of("0123456789") != std::string::npos || std::stoi(bits) > most) {
      throw std::invalid_argument("--trusted-proxy " + text + ": not ADDRESS/BITS (0 to " +
                                  std::to_string(most) + ")");
    }
    c.bits = std::stoi(bits);
  }
  return c;
}

bool Trusted(const std::vector<Cidr>& proxies, const net::ip::address& a) {
  return std::any_of(proxies.begin(), proxies.end(), [&a](const Cidr& c) { return c.Contains(a); });
}

// From a trusted proxy, the rightmost X-Forwarded-For entry that is not itself
// a trusted proxy; the peer's own address otherwise (and when an entry is not
// an address, which no proxy of ours writes).
std::string ClientAddress(const std::vector<Cidr>& proxies, const net::ip::address& peer,
                          const std::vector<std::string>& forwarded) {
  // X-Forwarded-For is whatever the sender wrote, so a peer outside the trusted ranges is known by
  // its own address alone.
  if (!Trusted(proxies, peer)) return peer.to_string();
  std::vector<std::string> hops;
  for (const std::string& header : forwarded) {
    std::size_t at = 0;
    while (at <= header.size()) {
      std::size_t comma = header.find(',', at);
      if (comma == std::string::npos) comma = header.size();
      std::string hop = header.substr(at, comma - at);
      // For a hop of blanks only, both finds return npos: the first erase empties the string, and
      // npos + 1 wraps to 0 for the second.
      hop.erase(0, hop.find_first_not_of(" \t"));
      hop.erase(hop.find_last_not_of(" \t") + 1);
      if (!hop.empty()) hops.push_back(hop);
      at = comma + 1;
    }
  }
  // Each proxy appends the address that called it, so the walk goes from the right. With "claimed,
  // client, proxy2" from a trusted peer, and proxy2 trusted, the result is client; what the client
  // itself sent, further left, is not reached. When every entry is trusted, the peer's address is
  // the answer.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    boost::system::error_code ec;
    const net::ip::address a = Plain(net::ip::make_address(*it, ec));
    if (ec) break;
    if (!Trusted(proxies, a)) return a.to_string();
  }
  return peer.to_string();
}

// --- The database -----------------------------------------------------------
// SQLite: one connection, which requests take in turn statement by statement,
// a transaction holding it from Begin to its end; nothing holds it while a
// token is signed. PostgreSQL: a connection for each request in flight, up to
// 16, kept for the next; one whose server went away is dropped, and the next
// request connects anew.
class Shared final : public Db {
 public:
  Shared(std::shared_ptr<Db> db, std::mutex& mu) : db_(std::move(db)), mu_(mu) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() override {
    // A transaction left open when the Lease ends would keep the mutex locked and block every
    // later request, so it is rolled back and the mutex freed.
    if (held_) {
      db_->Rollback();
      mu_.unlock();
    }
  }
  std::vector<Row> Query(const std::string& sql, const std::vector<Value>& params) override {
    // Within a transaction this thread already owns the mutex, and a std::mutex must not be locked
    // twice by one thread.
    if (held_) return db_->Query(sql, params);
    std::lock_guard<std::mutex> lock(mu_);
    return db_->Query(sql, params);
  }
  void Begin(bool write) override {
    // Taken before the database's own Begin and kept until Commit or Rollback, so that no other
    // request's statement lands inside the transaction. Begin and its end must run on one thread,
    // as a mutex is unlocked by the thread that locked it. held_ is set last: if Begin throws, the
    // destructor has nothing to undo.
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

// Hands out database connections through Lease. mu_ guards one_, idle_ and open_; oneMu_ is
// separate because a transaction may hold it long while others only look up the connection. open_
// counts the leases in use, not the connections kept idle.
class Connections {
 public:
  explicit Connections(std::string url) : url_(std::move(url)) {}
  class Lease {
   public:
    explicit Lease(Connections& c) : c_(c) {
      if (c_.sqlite_) {
        std::shared_ptr<Db> one;
        {
          std::lock_guard<std::mutex> lock(c_.mu_);
          // Opened by the first request that needs it, and again after a broken one was dropped.
          // The shared_ptr lets requests still using the old connection finish with it.
          if (!c_.one_) c_.one_ = OpenDb(c_.url_);
          one = c_.one_;
        }
        shared_ = std::make_unique<Shared>(one, c_.oneMu_);
        db_ = shared_.get();
        return;
      }
      {
        // At most kMaxOpen connections: a request beyond them waits for one.
        std::unique_lock<std::mutex> lock(c_.mu_);
        // A kept connection or a free place ends the wait. A new connection is opened only when
        // none is idle, so idle_ and open_ together never pass 16.
        c_.freed_.wait(lock, [this] { return !c_.idle_.empty() || c_.open_ < kMaxOpen; });
        if (!c_.idle_.empty()) {
          owned_ = std::move(c_.idle_.back());
          c_.idle_.pop_back();
        }
        // The place is counted before the connection is opened, so that OpenDb can run outside the
        // lock without others taking the same place.
        ++c_.open_;
      }
      try {
        if (!owned_) owned_ = OpenDb(c_.url_);
      } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the place is
        // given back here; otherwise sixteen failures would leave every later request waiting.
        Release();
        throw;
      }
      db_ = owned_.get();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (c_.sqlite_) {
        // Ends a transaction left open and frees oneMu_ before mu_ is taken.
        shared_.reset();
        if (broken_) {
          std::lock_guard<std::mutex> lock(c_.mu_);
          c_.one_.reset();
        }
        return;
      }
      Release();
    }
    Db& operator*() { return *db_; }
    // To be called while the Lease still lives: its destructor then drops the connection instead
    // of keeping it for the next request.
    void Broken() { broken_ = true; }

   private:
    void Release() {
      {
        std::lock_guard<std::mutex> lock(c_.mu_);
        if (owned_ && !broken_) c_.idle_.push_back(std::move(owned_));
        --c_.open_;
      }
      owned_.reset();  // a broken one is closed
      c_.freed_.notify_one();
    }

    Connections& c_;
    std::unique_ptr<Shared> shared_;
    std::unique_ptr<Db> owned_;
    Db* db_ = nullptr;
    bool broken_ = false;
  };

 private:
  std::string url_;
  // Initialised from url_, so it must stay declared after it.
  bool sqlite_ = !IsPostgresUrl(url_);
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
  // Two levels of try: the inner one marks the Lease broken while it still exists, so that its
  // destructor drops the connection; the outer one runs after that, and also catches a failure to
  // connect in the Lease's constructor.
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
    // An exception that is not a DbError also gives 500, but is not counted as a database error
    // and leaves the connection in use. The client gets fixed words; the details go to stderr
    // only.
    if (dynamic_cast<const DbError*>(&e) != nullptr) CountDbError();
    (void)std::fprintf(stderr, "qz-server: %s\n", e.what());
    return Refusal(500, "internal error");
  }
}

// The JWKS, rebuilt only when the set of product keys changes: each request
// reads the keys' ids, never the private keys. Kept as the reply's body.
class KeySet {
 public:
  std::string Get(Db& db) {
    std::string kids;
    // The sorted ids, one to a line, are what the cache is compared by: a key added or removed
    // changes the text.
    for (const Row& r : db.Query("SELECT DISTINCT kid FROM products ORDER BY kid", {})) {
      kids += (r[0] ? *r[0] : std::string()) + "\n";
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!body_.empty() && kids == kids_) return body_;
    }
    // Built outside the lock, so requests that find the cache current do not wait; two may build
    // it at once, and the last one stays. The ids were read before the keys: if a key is added in
    // between, the next request's ids differ from kids_ and the body is built again.
    std::string fresh = Jwks(db).dump() + "\n";
    std::lock_guard<std::mutex> lock(mu_);
    body_ = fresh;
    kids_ = kids;
    return fresh;
  }

 private:
  std::mutex mu_;
  std::string kids_, body_;
};

// --- Rate limits ------------------------------------------------------------
// A token bucket for each name: `rate` requests a minute, as many at once. At
// most kBuckets are kept; beyond them the least recently used goes, which
// has had the longest to fill up again.
class Limiter {
 public:
  explicit Limiter(int rate) : rate_(rate) {}
  bool Allow(const std::string& who) {
    // A rate of zero or less turns the limit off.
    if (rate_ <= 0) return true;
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    auto found = index_.find(who);
    if (found == index_.end()) {
      if (order_.size() >= kBuckets) {
        // The index entry goes first, as it is found by the name held in the bucket being removed.
        // A name dropped this way starts with a full bucket when it comes back.
        index_.erase(order_.back().who);
        order_.pop_back();
      }
      order_.push_front(Bucket{who, static_cast<double>(rate_), now});
      found = index_.emplace(who, order_.begin()).first;
    } else {
      // splice moves the node without copying it, so the iterator in index_ stays valid.
      order_.splice(order_.begin(), order_, found->second);
    }
    Bucket& b = *found->second;
    // Refills for the time since the last call, up to rate_. At 120 a minute an empty bucket gains
    // 2 tokens a second: after 0.25 s it has 0.5 and refuses, but the half is kept, so another
    // 0.25 s lets one request through. A refused call takes no token.
    const double minutes = std::chrono::duration<double>(now - b.at).count() / 60;
    b.tokens = std::min(static_cast<double>(rate_), b.tokens + minutes * rate_);
    b.at = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

 private:
  struct Bucket {
    std::string who;  // cppcheck-suppress unusedStructMember ; the index's key, to erase it
    double tokens;
    Clock::time_point at;
  };
  static constexpr std::size_t kBuckets = 100000;
  int rate_;
  std::mutex mu_;
  std::list<Bucket> order_;  // the most recently used first
  std::unordered_map<std::string, std::list<Bucket>::iterator> index_;
};

// --- The routes -------------------------------------------------------------
std::string Bearer(const Request& req) {
  const std::string h = req.Header("Authorization");
  // The scheme is matched in exactly this spelling. Another scheme gives the same empty string as
  // an empty token, and callers treat both as no token.
  return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : std::string();
}

// An Outcome as a reply: JSON, or a file's text (a string body) with the
// Content-Type its headers name.
Reply Answer(const Outcome& out) {
  const auto type = out.headers.find("Content-Type");
  Reply r;
  if (type != out.headers.end() && out.body.is_string()) {
    r.status = out.status;
    r.contentType = type->second;
    r.body = out.body.get<std::string>();
  } else {
    r = out.status == 204 ? JsonReply(204, nullptr) : JsonReply(out.status, out.body);
  }
  r.licenceId = out.licenceId;
  for (const auto& [name, value] : out.headers) {
    // Write already sends contentType, and inserting the header again would send it twice.
    if (name != "Content-Type") r.headers.emplace_back(name, value);
  }
  return r;
}

// Cache-Control: no-store, unless the reply says otherwise already.
void NoStore(Reply* r) {
  for (const auto& [name, value] : r->headers) {
    if (strcasecmp(name.c_str(), "Cache-Control") == 0) return;
  }
  r->headers.emplace_back("Cache-Control", "no-store");
}

ConsoleRequest ConsoleRequestOf(const Request& req) {
  ConsoleRequest c;
  c.method = req.method;
  c.cookie = req.Header("Cookie");
  c.origin = req.Header("Origin");
  c.fetchSite = req.Header("Sec-Fetch-Site");
  c.host = req.Header("Host");
  c.csrf = req.Header("X-CSRF-Token");
  c.body = req.body;
  // Tells only of this connection; Session and Admin also set it when a proxy in front ends TLS.
  c.tls = req.tls;
  return c;
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The handlers behind the routes, one object shared by all worker threads: its limiters, key set
// and connections lock for themselves, and the flags are not written after construction. Where a
// handler has a rate limit, it is applied before WithDb, so a refused request takes no database
// connection.
struct Api {
  Connections conns;
  // Separate buckets by client address, by LicenceKeyHash of the key, and by TokenHash of the
  // bearer token or cookie, all with the same rate.
  Limiter addresses, licences, tokens;
  KeySet keys;

  bool console, behindTls;

  Api(const std::string& url, int rate, bool withConsole, bool tlsProxy)
      : conns(url),
        addresses(rate),
        licences(rate),
        tokens(rate),
        console(withConsole),
        behindTls(tlsProxy) {}

  void AddRoutes(Router& router) {
    // The handlers capture this, so the Api must stay where it is for as long as the router is
    // used.
    router.Add("POST", "/v1/activations",
               [this](const Request& req) { return PostActivation(req); });
    router.Add("DELETE", "/v1/activations/{ID}",
               [this](const Request& req) { return DeleteActivation(req); });
    router.Add("GET", "/v1/keys", [this](const Request& req) {
      if (!addresses.Allow(req.client)) return Refusal(429, "too many requests");
      return WithDb(conns, [this](Db& db) {
        Reply r;
        r.body = keys.Get(db);
        return r;
      });
    });
    // Asks the database too: 200 means that it answered, while WithDb turns a failure into 503 or
    // 500.
    router.Add("GET", "/healthz", [this](const Request&) {
      return WithDb(conns, [](Db& db) {
        Ping(db);
        return JsonReply(200, {{"status", "ok"}});
      });
    });

    // The management API (admin.h answers it whole, its token checked there)
    // and the metrics, for admin tokens.
    const Handler admin = [this](const Request& req) { return Admin(req); };
    router.Add("GET", "/v1/admin/licences", admin);
    router.Add("POST", "/v1/admin/licences", admin);
    router.Add("GET", "/v1/admin/licences/{ID}", admin);
    router.Add("PATCH", "/v1/admin/licences/{ID}", admin);
    router.Add("POST", "/v1/admin/licences/{ID}/activations", admin);
    router.Add("DELETE", "/v1/admin/licences/{ID}/activations/{MACHINE}", admin);
    router.Add("GET", "/v1/admin/events", admin);
    router.Add("GET", "/v1/admin/overview", admin);
    router.Add("GET", "/metrics", [this](const Request& req) { return Metrics(req); });
    // Without the console these routes do not exist, and Admin ignores session cookies as well.
    if (!console) return;

    // The web console: its session, and its files under /console/.
    const Handler session = [this](const Request& req) { return Session(req); };
    router.Add("GET", "/console/session", session);
    router.Add("POST", "/console/session", session);
    router.Add("DELETE", "/console/session", session);
    router.Add("GET", "/console/*", [](const Request& req) {
      if (req.path == "/console") {  // its pages' links are relative to /console/
        Reply r;
        r.status = 302;
        r.headers.emplace_back("Location", "/console/");
        return r;
      }
      return Answer(ConsoleFile(req.params.at("*")));
    });
  }

  Reply Session(const Request& req) {
    if (!addresses.Allow(req.client)) return Refusal(429, "too many requests");
    ConsoleRequest c = ConsoleRequestOf(req);
    // Behind a proxy that ends TLS this connection is plain although the browser's is not.
    c.tls = c.tls || behindTls;
    Reply r = WithDb(conns, [&](Db& db) { return Answer(HandleSession(db, c, Now())); });
    // Done after WithDb, so that its error replies carry the header too.
    NoStore(&r);
    return r;
  }

  Reply Admin(const Request& req) {
    AdminRequest r;
    r.method = req.method;
    // Takes off the common prefix: "/v1/admin/licences/7" becomes "licences/7". Every route given
    // to this handler must begin with it.
    r.path = req.path.substr(std::string("/v1/admin/").size());
    r.body = req.body;
    r.bearer = Bearer(req);
    r.query = req.query;
    // Counted before the token is checked, so wrong tokens use up their buckets as well.
    if (!r.bearer.empty() && !tokens.Allow(TokenHash(r.bearer))) {
      return Refusal(429, "too many requests");
    }
    // Without a bearer token, the console's session cookie stands for one.
    ConsoleRequest c = ConsoleRequestOf(req);
    c.tls = c.tls || behindTls;
    const bool session = console && r.bearer.empty() && HasSession(c);
    // The "s:" keeps the buckets of cookies apart from those of bearer tokens.
    if (session && !tokens.Allow("s:" + TokenHash(c.cookie))) {
      return Refusal(429, "too many requests");
    }
    Reply reply = WithDb(conns, [&](Db& db) {
      return Answer(session ? HandleAdminSession(db, r, c, Now()) : HandleAdmin(db, r, Now()));
    });
    NoStore(&reply);
    return reply;
  }

  Reply Metrics(const Request& req) {
    const std::string bearer = Bearer(req);
    if (!bearer.empty() && !tokens.Allow(TokenHash(bearer))) {
      return Refusal(429, "too many requests");
    }
    return WithDb(conns, [&](Db& db) {
      Outcome refusal;
      if (!Authenticate(db, bearer, Now(), &refusal)) return Answer(refusal);
      Reply r;
      r.contentType = "text/plain; version=0.0.4; charset=utf-8";
      r.body = MetricsText(db);
      return r;
    });
  }

  Reply PostActivation(const Request& req) {
    if (!addresses.Allow(req.client)) return Refusal(429, "too many requests");
    // The false turns exceptions off: text that is not JSON comes back as a discarded value.
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Refusal(400, "not a JSON object");
    // A misspelt member is refused by name rather than ignored. After the loop every value is
    // known to be a string, so the conversions to std::string below cannot throw.
    for (const auto& [name, value] : body.items()) {
      if (name != "licence" && name != "machine") return Refusal(400, "unknown member " + name);
      if (!value.is_string()) return Refusal(400, name + " is not a string");
    }
    // body is const, and operator[] on a const object requires the member to exist, so this test
    // must come before it is used.
    if (!body.contains("licence") || !body.contains("machine")) {
      return Refusal(400, "licence and machine are required");
    }
    const std::string key = body["licence"], machine = body["machine"];
    if (!IsMachineId(machine)) {
      return Refusal(400, "machine is not an identifier (32 lowercase hex digits)");
    }
    // The last of the checks, so that a malformed request takes no token from the licence's
    // bucket.
    if (!licences.Allow(LicenceKeyHash(key))) return Refusal(429, "too many requests");
    return WithDb(conns, [&](Db& db) {
      return Answer(ActivateAs(db, key, machine, "customer:" + req.client, Now()));
    });
  }

  Reply DeleteActivation(const Request& req) {
    if (!addresses.Allow(req.client)) return Refusal(429, "too many requests");
    // ID in this route is the machine, and the bearer token is the licence key, not an admin
    // token.
    const std::string machine = req.params.at("ID");
    const std::string key = Bearer(req);
    if (key.empty()) return Refusal(401, "Authorization: Bearer KEY is required");
    if (!IsMachineId(machine)) {
      return Refusal(400, "machine is not an identifier (32 lowercase hex digits)");
    }
    if (!licences.Allow(LicenceKeyHash(key))) return Refusal(429, "too many requests");
    return WithDb(conns, [&](Db& db) {
      return Answer(DeactivateAs(db, key, machine, "customer:" + req.client, Now()));
    });
  }
};

// --- The log ----------------------------------------------------------------
// Bytes from the request as printable ASCII: C escapes for the usual controls,
// \xNN for the other controls, spaces and bytes above 126, and \\ for \.
std::string Escape(const std::string& s, std::size_t most = 256) {
  std::string out;
  // The limit counts bytes read, not written: one byte can become four characters, so 256 bytes
  // give at most 1024 and the dots.
  for (std::size_t i = 0; i < s.size() && i < most; ++i) {
    // Unsigned, because a negative char would be widened with its sign, and the byte e9 would not
    // come out as \xe9.
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // A space is escaped too, so that a field taken from the request stays one word of the log
        // line.
        if (c <= 0x20 || c >= 0x7f) {
          char hex[8];
          (void)std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (s.size() > most) out += "...";
  return out;
}

// Counted in the metrics under `matched`, the route's pattern, or "other" for
// a request that matched none: never a path a client chose.
void LogLine(const std::string& client, const std::string& method, const std::string& route,
             int status, Clock::time_point start, const std::string& licence,
             const std::string& matched = "") {
  // For an answered request the time ends here, before the reply is written to the socket.
  const Clock::duration took = Clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  CountRequest(matched.empty() ? "other" : matched, status,
               std::chrono::duration<double>(took).count());
  // Built whole and written by one fwrite, so that lines from different threads do not mix.
  const std::string line = qzcli::FormatDate(static_cast<std::int64_t>(std::time(nullptr))) + " " +
                           Escape(client) + " " + (method.empty() ? "-" : Escape(method, 16)) +
                           " " + (route.empty() ? "-" : Escape(route, 64)) + " " +
                           std::to_string(status) + " " + std::to_string(ms) + " ms" +
                           (licence.empty() ? "" : " licence=" + Escape(licence)) + "\n";
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

// --- Connections ------------------------------------------------------------
class Session {
 public:
  // A base without the stream's type, so that Server can keep plain and TLS connections in one
  // map.
  virtual ~Session() = default;
  virtual void Stop() = 0;  // on any thread
};

// What all connections share. Serve fills router, proxies and tls before the first connection, so
// the threads use them without the mutex. o is a reference: the options must outlive the Server.
struct Server {
  const ServeOptions& o;
  net::io_context& ioc;
  net::thread_pool pool;
  Router router;
  std::vector<Cidr> proxies;
  std::shared_ptr<ssl::context> tls;

  std::mutex mu;  // guards what follows
  int open = 0;
  std::unordered_map<std::string, int> perAddress;
  // Weak, so that the map keeps no connection alive; the destructor of Conn removes the entry.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  bool stopping = false;

  Server(const ServeOptions& options, net::io_context& io)
      : o(options), ioc(io), pool(static_cast<std::size_t>(options.threads)) {}

  // Counts a new connection in; false when it is one too many.
  bool Admit(const std::string& peer, bool exempt) {
    // Each success must be matched by one Leave, which the destructor of Conn calls. An exempt
    // peer is counted like the others, so that Leave can lower both counts alike, but the limit
    // for one address does not turn it away.
    std::lock_guard<std::mutex> lock(mu);
    if (stopping || open >= o.maxConnections) return false;
    if (!exempt && perAddress[peer] >= o.maxPerAddress) return false;
    ++open;
    ++perAddress[peer];
    return true;
  }
  void Leave(const std::string& peer, Session* s) {
    std::lock_guard<std::mutex> lock(mu);
    --open;
    auto it = perAddress.find(peer);
    // An address with no connection left is erased, or the map would grow with every address ever
    // seen.
    if (it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
    sessions.erase(s);
  }
  void Enter(const std::shared_ptr<Session>& s) {
    std::lock_guard<std::mutex> lock(mu);
    sessions.emplace(s.get(), s);
  }
  void StopAll() {
    // The shared_ptrs are gathered under the lock but dropped after it: the last one to go runs
    // the destructor of Conn, which calls Leave, and Leave locks mu again.
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
      for (auto& [p, w] : sessions) {
        if (auto s = w.lock()) all.push_back(std::move(s));
      }
    }
    for (auto& s : all) s->Stop();
  }
};

// One connection as a chain of asynchronous steps: WaitForRequest, ReadRequest, OnRequest, a
// worker, Write, then back to the start or Close. Each pending handler holds a shared_ptr, and
// when none is left the Conn is destroyed. The members that change are used on the stream's
// strand, except that the worker reads start_ while no step that writes it can run.
template <typename Stream>
class Conn : public Session, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same<Stream, beast::tcp_stream>::value;

  Conn(Server& server, tcp::socket socket, net::ip::address peer)
      : server_(server), stream_(MakeStream(server, std::move(socket))), peer_(std::move(peer)) {
    peerText_ = peer_.to_string();
  }
  ~Conn() override { server_.Leave(peerText_, this); }

  void Start() {
    // Not possible in the constructor, as shared_from_this works only once a shared_ptr owns the
    // object. The caller is on the acceptor's strand, hence the dispatch to this one.
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (kTls) {
        self->Lowest().expires_after(std::chrono::seconds(self->server_.o.readTimeout));
        // Reading, not Idle: Stop then lets the handshake finish, and WaitForRequest closes the
        // connection after it.
        self->state_ = State::Reading;
        self->stream_.async_handshake(ssl::stream_base::server,
                                      [self](const beast::error_code& ec) {
                                        if (ec) return self->Close(false);
                                        self->WaitForRequest();
                                      });
      } else {
        self->WaitForRequest();
      }
    });
  }

  void Stop() override {
    // Posted, because state_ may be changing on the strand. Only an idle read is cancelled, and
    // its handler then closes; in the other states the step under way goes on, and Write or
    // WaitForRequest sees stopping_ later.
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->stopping_ = true;
      if (self->state_ == State::Idle) self->Lowest().cancel();
    });
  }

 private:
  enum class State { Idle, Reading, Working, Writing, Closing };

  static Stream MakeStream(const Server& server, tcp::socket socket) {
    if constexpr (kTls) {
      return Stream(beast::tcp_stream(std::move(socket)), *server.tls);
    } else {
      return Stream(std::move(socket));
    }
  }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  // Waits, up to the idle timeout, for the next request's first bytes.
  void WaitForRequest() {
    if (stopping_) return Close(false);
    // A pipelined request is already here, at least in part; waiting on the socket first could
    // last until the idle timeout although its bytes have come.
    if (buffer_.size() > 0) return ReadRequest();
    // An idle connection gives back the memory that a larger request took.
    if (buffer_.capacity() > 4096) buffer_.shrink_to_fit();
    state_ = State::Idle;
    Lowest().expires_after(std::chrono::seconds(server_.o.idleTimeout));
    stream_.async_read_some(buffer_.prepare(1024), [self = this->shared_from_this()](
                                                       const beast::error_code& ec, std::size_t n) {
      if (ec) return self->Close(false);
      self->buffer_.commit(n);
      self->ReadRequest();
    });
  }

  // Reads the whole request within the read timeout.
  void ReadRequest() {
    state_ = State::Reading;
    // The logged time begins here, so the idle wait between requests is left out.
    start_ = Clock::now();
    // A parser reads one message only, so each request gets a new one.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser_->body_limit(kBodyLimit);
    // Set once for the whole read: bytes that trickle in do not extend it.
    Lowest().expires_after(std::chrono::seconds(server_.o.readTimeout));
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                       self->OnRequest(ec);
                     });
  }

  void OnRequest(const beast::error_code& ec) {
    if (ec == http::error::end_of_stream && buffer_.size() == 0 && !parser_->got_some()) {
      return Close(false);
    }
    const auto& msg = parser_->get();
    // Empty until the request line has been read whole.
    const std::string method(msg.method_string()), target(msg.target());
    if (ec == beast::error::timeout || ec == net::error::operation_aborted) {
      // Too slow: logged, and cut off without a word.
      LogLine(peerText_, method, target.substr(0, target.find('?')), 408, start_, "");
      return Close(false);
    }
    if (ec) {
      // After a parse error it is unknown where the next request would begin, so the connection is
      // closed behind the reply, whatever the client asked for.
      const int status = ec == http::error::body_limit     ? 413
                         : ec == http::error::header_limit ? 431
                                                           : 400;
      const char* words = status == 413   ? "request body over 16 KiB"
                          : status == 431 ? "request headers over 16 KiB"
                                          : "bad request";
      client_ = peerText_;
      LogLine(client_, method, target.substr(0, target.find('?')), status, start_, "");
      return Write(Refusal(status, words), false, false);
    }
    auto req = std::make_shared<Request>();
    req->method = method;
    const std::size_t q = target.find('?');
    // The query is cut off before decoding, so that an encoded question mark stays part of the
    // path.
    bool ok = PercentDecode(target.substr(0, q), false, &req->path);
    if (ok && q != std::string::npos) {
      const std::string query = target.substr(q + 1);
      std::size_t at = 0;
      // Pairs are split before decoding too. "a=1&b&a=2" gives b an empty value and a the value 2,
      // as the last one wins; a pair without a name is skipped. After the last pair `at` is one
      // past the size, which ends the loop.
      while (ok && at <= query.size()) {
        std::size_t amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(at, amp - at);
        const std::size_t eq = pair.find('=');
        std::string name, value;
        ok = PercentDecode(pair.substr(0, eq), true, &name) &&
             (eq == std::string::npos || PercentDecode(pair.substr(eq + 1), true, &value));
        if (ok && !name.empty()) req->query[name] = value;
        at = amp + 1;
      }
    }
    std::vector<std::string> forwarded;
    for (const auto& field : msg) {
      req->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (beast::iequals(field.name_string(), "X-Forwarded-For")) {
        forwarded.emplace_back(field.value());
      }
    }
    req->body = msg.body();
    req->tls = kTls;
    req->client = ClientAddress(server_.proxies, peer_, forwarded);
    client_ = req->client;
    const bool keepAlive = msg.keep_alive();
    const bool head = msg.method() == http::verb::head;
    if (!ok) {
      LogLine(client_, method, req->path.empty() ? target : req->path, 400, start_, "");
      return Write(Refusal(400, "bad request"), false, head);
    }
    state_ = State::Working;
    // The worker pool answers; the reply comes back to this connection's strand.
    auto work = net::make_work_guard(server_.ioc);
    // While the worker runs, this connection has no socket operation pending, so during a shutdown
    // the io_context could run out of work and return before the reply is posted. The guard
    // travels with the request and then with the reply to prevent that. The stream is left to the
    // strand: the worker only posts to it.
    net::post(server_.pool, [self = this->shared_from_this(), req, keepAlive, head,
                             work = std::move(work)]() mutable {
      std::string route;
      Reply reply;
      try {
        reply = self->server_.router.Handle(*req, &route);
      } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "qz-server: %s\n", e.what());
        reply = Refusal(500, "internal error");
      }
      LogLine(req->client, req->method, route.empty() ? req->path : route, reply.status,
              self->start_, reply.licenceId, route);
      net::post(self->stream_.get_executor(),
                [self, reply = std::move(reply), keepAlive, head, work = std::move(work)] {
                  self->Write(reply, keepAlive, head);
                });
    });
  }

  // The reply in one write: headers and body gathered into one buffer.
  void Write(const Reply& reply, bool keepAlive, bool head) {
    const bool again = keepAlive && !stopping_;
    // When the headers were not read whole there is no version to copy, and HTTP/1.1 is used.
    http::response<http::string_body> res{
        static_cast<http::status>(reply.status),
        parser_ && parser_->is_header_done() ? parser_->get().version() : 11};
    if (!reply.body.empty()) res.set(http::field::content_type, reply.contentType);
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.body() = reply.body;
    res.keep_alive(again);
    // Sets Content-Length from the body, so it must come after the body is in place. A HEAD reply
    // then states the length of the body it leaves out.
    res.prepare_payload();
    std::ostringstream text;
    if (head) {
      text << res.base();
    } else {
      text << res;
    }
    // Kept in a member because async_write only refers to the bytes, which must last until its
    // handler runs.
    out_ = text.str();
    state_ = State::Writing;
    Lowest().expires_after(std::chrono::seconds(server_.o.readTimeout));
    net::async_write(
        stream_, net::buffer(out_),
        [self = this->shared_from_this(), again](const beast::error_code& ec, std::size_t) {
          // The connection may now sit idle for long, so the memory of a large reply is given
          // back.
          self->out_.clear();
          self->out_.shrink_to_fit();
          if (ec) return self->Close(false);
          if (again) return self->WaitForRequest();
          self->Close(true);
        });
  }

  // Ends the connection. After a reply that closes it, what the client still
  // sends is read and dropped for a moment, so that the reply is not lost to a
  // reset; TLS says close_notify first.
  void Close(bool gently) {
    if (state_ == State::Closing) return;
    state_ = State::Closing;
    beast::error_code ignored;
    if (!gently) {
      // No reply is waiting to arrive here, so both directions end at once, and TLS sends no
      // close_notify.
      Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      Lowest().close();
      return;
    }
    // One second for the whole ending: Drain does not set the timer anew.
    Lowest().expires_after(std::chrono::seconds(1));
    if constexpr (kTls) {
      stream_.async_shutdown(
          [self = this->shared_from_this()](const beast::error_code&) { self->Lowest().close(); });
    } else {
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      Drain();
    }
  }

  void Drain() {
    // A client that keeps sending is cut off once more than 64 KiB have been dropped, or by the
    // timer set in Close. The buffer is emptied before each read, so 4096 bytes always fit under
    // its maximum.
    if (drained_ > 64 * 1024) return Lowest().close();
    buffer_.consume(buffer_.size());
    Lowest().async_read_some(
        buffer_.prepare(4096),
        [self = this->shared_from_this()](const beast::error_code& ec, std::size_t n) {
          self->drained_ += n;
          if (ec) return self->Lowest().close();
          self->buffer_.commit(n);
          self->Drain();
        });
  }

  Server& server_;
  Stream stream_;
  net::ip::address peer_;
  std::string peerText_, client_;
  // The maximum is 16384 + 16384 + 4096 = 36864 bytes: the largest headers and body allowed, with
  // some room to spare.
  beast::flat_buffer buffer_{kHeaderLimit + kBodyLimit + 4096};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string out_;
  State state_ = State::Idle;
  bool stopping_ = false;
  std::size_t drained_ = 0;
  Clock::time_point start_ = Clock::now();
};

// Tells OnAccept whether to try again. Too many open files may pass, so that gives true; a bad
// descriptor means the listening socket itself is gone, so that gives false and the server stops.
// An error not listed counts as passing.
bool Retryable(const boost::system::error_code& ec) {
  // What accept(2) reports of the connection or of a shortage, not of the
  // listening socket itself.
  return ec != net::error::bad_descriptor && ec != net::error::invalid_argument &&
         ec != net::error::not_socket && ec != net::error::operation_not_supported &&
         ec != net::error::fault && ec != net::error::operation_aborted;
}

// The accept loop and the shutdown. Acceptor, timer and signals share one strand, so closed_,
// backoff_ and lost_ need no lock. The handlers capture a plain this: the Listener must live until
// the io_context has run out of work, which Serve ensures by finishing both I/O threads first.
class Listener {
 public:
  Listener(Server& server, tcp::acceptor& acceptor)
      : server_(server),
        acceptor_(acceptor),
        timer_(acceptor.get_executor()),
        signals_(acceptor.get_executor(), SIGTERM, SIGINT) {
    const char* lose = std::getenv("QZ_SERVER_TEST_LOSE_LISTENER");
    loseListener_ = lose != nullptr && *lose != '\0';
  }

  void Start() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) Shut();
    });
    Accept();
  }
  // Empty unless a lasting accept error ended the loop; to be read once the I/O threads have
  // finished.
  const std::string& Lost() const { return lost_; }

 private:
  void Accept() {
    // Each socket is made on a new strand, which its Conn then uses for its handlers; OnAccept
    // itself runs on the acceptor's strand.
    acceptor_.async_accept(
        net::make_strand(server_.ioc),
        [this](const boost::system::error_code& ec, tcp::socket s) { OnAccept(ec, std::move(s)); });
  }

  void OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
    // Closing the acceptor ends the pending accept with an error, which must not be taken for a
    // lost socket when Shut caused it.
    if (closed_) return;
    if (ec) {
      if (!Retryable(ec)) {
        lost_ = ec.message();
        return Shut();
      }
      // A shortage of descriptors or memory passes: try again shortly, saying
      // so once for each run of failures.
      if (backoff_ == 0) {
        (void)std::fprintf(stderr, "qz-server: accepting a connection: %s (trying again)\n",
                           ec.message().c_str());
      }
      // Waits 10, 20, 40 and so on up to 640 ms, then 1000 ms each time, until a success sets it
      // back to 0.
      backoff_ = std::min(backoff_ == 0 ? 10 : backoff_ * 2, 1000);
      timer_.expires_after(std::chrono::milliseconds(backoff_));
      timer_.async_wait([this](const boost::system::error_code& e) {
        if (!e && !closed_) Accept();
      });
      return;
    }
    backoff_ = 0;
    boost::system::error_code e;
    // Fails when the peer has already gone; the socket is then closed as it goes out of scope, and
    // accepting goes on.
    const tcp::endpoint peer = socket.remote_endpoint(e);
    if (!e) {
      const net::ip::address addr = Plain(peer.address());
      if (server_.Admit(addr.to_string(), Trusted(server_.proxies, addr))) {
        socket.set_option(tcp::no_delay(true), e);
        std::shared_ptr<Session> s;
        if (server_.tls) {
          auto c = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(
              server_, std::move(socket), addr);
          // Entered before Start, so that StopAll finds it from its first step. Shut runs on this
          // same strand, so it cannot slip in between Admit and Enter.
          server_.Enter(c);
          c->Start();
        } else {
          auto c = std::make_shared<Conn<beast::tcp_stream>>(server_, std::move(socket), addr);
          server_.Enter(c);
          c->Start();
        }
      } else {
        socket.close(e);  // one too many: closed at once
      }
    }
    if (loseListener_) {
      // For the tests: the listening socket goes as if the system took it.
      (void)::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      loseListener_ = false;
    }
    Accept();
  }

  // Stops listening and lets the connections finish what they are doing.
  void Shut() {
    if (closed_) return;
    // Set first, so that handlers already queued see it. With accept, timer and signals ended, the
    // connections are the only work left, and ioc.run returns when the last of them is done.
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    timer_.cancel();
    signals_.cancel(ignored);
    server_.StopAll();
  }

  Server& server_;
  tcp::acceptor& acceptor_;
  net::steady_timer timer_;
  net::signal_set signals_;
  int backoff_ = 0;
  bool closed_ = false;
  bool loseListener_ = false;
  std::string lost_;
};

// The limit of open files raised to what the system allows this process, so
// that --max-connections is what limits connections.
void RaiseFileLimit() {
  struct rlimit r {};
  // A process may raise its soft limit up to the hard one without privileges; if that fails, the
  // old limit stays.
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Events older than eventsDays go, a thousand at a time, with a pause between
// batches so that the activations around them never wait long.
void PruneEventsInBackground(const std::string& url, int eventsDays) {
  // Detached and working on its own copies, as it outlives this function. Its connection is its
  // own too, outside Connections and the turns taken there.
  std::thread([url, eventsDays] {
    std::unique_ptr<Db> db;
    for (;;) {
      int gone = 0;
      try {
        if (!db) db = OpenDb(url);
        // With 90 days the bound lies 90 * 86400 = 7776000 seconds before now. The cast widens the
        // number before the multiplication, which could overflow an int.
        gone = PruneEvents(*db, Now() - static_cast<std::int64_t>(eventsDays) * 86400, 1000);
      } catch (const std::exception& e) {
        // The next round opens a fresh connection; gone is still 0, so that round comes after ten
        // minutes.
        db.reset();
        (void)std::fprintf(stderr, "qz-server: pruning events: %s\n", e.what());
      }
      // 2500 old events go as 1000, 1000 and 500, with 200 ms after each batch; the round after
      // that finds none and sleeps 600 seconds.
      std::this_thread::sleep_for(gone > 0 ? std::chrono::milliseconds(200)
                                           : std::chrono::milliseconds(600000));
    }
  }).detach();
}

}  // namespace

void CheckProxies(const std::vector<std::string>& cidrs) {
  // Parses only for the exception, std::invalid_argument at the first bad entry; Serve parses the
  // list again for its own use.
  for (const std::string& c : cidrs) (void)ParseCidr(c);
}

int Serve(const ServeOptions& o) {
  (void)signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  // The 2 is a hint that two threads will run it: this one and `second`.
  net::io_context ioc(2);
  Server server(o, ioc);
  for (const std::string& c : o.trustedProxies) server.proxies.push_back(ParseCidr(c));
  // Without a certificate server.tls stays null, and by that OnAccept makes plain connections.
  if (!o.tlsCert.empty()) {
    try {
      server.tls = std::make_shared<ssl::context>(ssl::context::tls_server);
      server.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                              ssl::context::no_sslv3);
      server.tls->use_certificate_chain_file(o.tlsCert);
      server.tls->use_private_key_file(o.tlsKey, ssl::context::pem);
    } catch (const std::exception&) {
      (void)std::fprintf(stderr, "qz-server: serve: cannot use the TLS certificate or key\n");
      return 1;
    }
  }
  // The routes in server.router point into this object, so it must last until the pool has been
  // joined.
  Api api(o.db, o.rate, o.console, o.behindTls);
  api.AddRoutes(server.router);
  PruneEventsInBackground(o.db, o.eventsDays);

  const std::string where = o.host + ":" + std::to_string(o.port);
  tcp::acceptor acceptor(net::make_strand(ioc));
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  const auto found = resolver.resolve(o.host, std::to_string(o.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (!ec && found.empty()) ec = net::error::host_not_found;
  if (!ec) {
    // Only the first address found is listened on. Each step below runs only if the one before it
    // succeeded, so ec keeps the first failure.
    const tcp::endpoint ep = found.begin()->endpoint();
    // SO_REUSEADDR lets a restart take the port from connections still in
    // TIME_WAIT; no other server may share a port being listened on.
    if (!acceptor.open(ep.protocol(), ec) &&
        !acceptor.set_option(tcp::acceptor::reuse_address(true), ec) && !acceptor.bind(ep, ec)) {
      acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
  }
  if (ec) {
    (void)std::fprintf(stderr, "qz-server: serve: cannot listen on %s: %s\n", where.c_str(),
                       ec.message().c_str());
    return 1;
  }
  Listener listener(server, acceptor);
  // Starts the first accept and the signal wait before any thread runs ioc, since run would return
  // at once with no work to do.
  listener.Start();
  (void)std::fprintf(stderr, "qz-server: serving %s on %s\n", o.tlsCert.empty() ? "HTTP" : "HTTPS",
                     where.c_str());
  std::thread second([&ioc] { ioc.run(); });
  ioc.run();
  second.join();
  // Every connection has ended; the workers have nothing left to do.
  server.pool.join();
  // A lost listening socket gives 1 and a stop by signal 0, so the caller can tell them apart.
  if (!listener.Lost().empty()) {
    (void)std::fprintf(stderr, "qz-server: serve: the listening socket was lost: %s\n",
                       listener.Lost().c_str());
    return 1;
  }
  (void)std::fprintf(stderr, "qz-server: stopped\n");
  return 0;
}

}  // namespace qzserver
