// The HTTP API. cpp-httplib reads requests on a pool of threads; what it does
// not bound, the whole time a request may take to arrive, is bounded here by a
// watchdog that shuts down the connections that overrun.
#include "server/http.h"

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/dates.h"
#include "server/admin.h"
#include "server/console.h"
#include "server/db.h"
#include "server/events.h"
#include "server/metrics.h"
#include "server/store.h"
#include "server/tokens.h"

namespace qzserver {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// --- Slow clients -----------------------------------------------------------
// Each accepted connection has a deadline for its next request: its accept, or
// the reply before, plus the read timeout. Between a request read whole and its
// reply there is none. The watchdog shuts down any connection past its
// deadline, which ends the reads cpp-httplib is waiting in.
class Watchdog {
 public:
  static Watchdog& Get() {
    static Watchdog* w = new Watchdog;  // outlives every thread that uses it
    return *w;
  }
  void Start(int timeoutSeconds) {
    std::lock_guard<std::mutex> lock(mu_);
    timeout_ = std::chrono::seconds(timeoutSeconds);
    if (!running_) {
      running_ = true;
      std::thread([this] { Run(); }).detach();
    }
  }
  // A new connection (on the accepting thread); returns its generation.
  std::uint64_t Arm(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::uint64_t gen = ++gen_;
    conns_[fd] = {Clock::now() + timeout_, gen};
    return gen;
  }
  // The connection's request has arrived (off) or its reply gone (on).
  void Set(int fd, std::uint64_t gen, bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(fd);
    if (it != conns_.end() && it->second.gen == gen) {
      it->second.deadline = on ? Clock::now() + timeout_ : Clock::time_point::max();
    }
  }
  void Forget(int fd, std::uint64_t gen) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(fd);
    if (it != conns_.end() && it->second.gen == gen) conns_.erase(it);
  }

 private:
  struct Conn {
    Clock::time_point deadline;
    std::uint64_t gen;
  };
  void Run() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard<std::mutex> lock(mu_);
      const Clock::time_point now = Clock::now();
      for (auto& [fd, conn] : conns_) {
        if (conn.deadline < now) {
          (void)::shutdown(fd, SHUT_RDWR);
          conn.deadline = Clock::time_point::max();
        }
      }
    }
  }
  std::mutex mu_;
  std::unordered_map<int, Conn> conns_;
  std::chrono::seconds timeout_{10};
  std::uint64_t gen_ = 0;
  bool running_ = false;
};

// The connection the accepting thread took last, and the one this worker serves.
thread_local int lastAccepted = -1;
thread_local std::uint64_t lastGen = 0;
thread_local int currentFd = -1;
thread_local std::uint64_t currentGen = 0;
std::atomic<bool> watching{false};

// The worker pool: each task is one connection, just accepted on this thread.
class Pool : public httplib::TaskQueue {
 public:
  explicit Pool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~Pool() override = default;
  // cpp-httplib 0.11 returns nothing from enqueue, later versions whether the
  // task was taken.
  using Enqueued = decltype(std::declval<httplib::TaskQueue&>().enqueue(std::function<void()>()));
  Enqueued enqueue(std::function<void()> fn) override {
    const int fd = lastAccepted;
    const std::uint64_t gen = lastGen;
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back([fn = std::move(fn), fd, gen] {
        currentFd = fd;
        currentGen = gen;
        fn();
        Watchdog::Get().Forget(fd, gen);
        currentFd = -1;
      });
    }
    cv_.notify_one();
    return static_cast<Enqueued>(true);
  }
  // Runs what is queued, then ends the threads.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
};

// --- The database -----------------------------------------------------------
// SQLite: one connection, one request at a time in it (its writes are one at a
// time anyway). PostgreSQL: a connection for each request in flight, up to 16,
// kept for the next; one whose server went away is dropped, and the next request
// connects anew.
class Connections {
 public:
  explicit Connections(std::string url) : url_(std::move(url)) {}
  class Lease {
   public:
    Lease(Connections& c) : c_(c) {
      if (c_.sqlite_) {
        lock_ = std::unique_lock<std::mutex>(c_.mu_);
        if (!c_.one_) c_.one_ = OpenDb(c_.url_);
        db_ = c_.one_.get();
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
        ++c_.open_;
      }
      try {
        if (!owned_) owned_ = OpenDb(c_.url_);
      } catch (...) {
        Release();
        throw;
      }
      db_ = owned_.get();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (c_.sqlite_) {
        if (broken_) c_.one_.reset();
        return;
      }
      Release();
    }
    Db& operator*() { return *db_; }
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
    std::unique_lock<std::mutex> lock_;
    std::unique_ptr<Db> owned_;
    Db* db_ = nullptr;
    bool broken_ = false;
  };

 private:
  std::string url_;
  bool sqlite_ = !IsPostgresUrl(url_);
  std::mutex mu_;
  std::unique_ptr<Db> one_;
  std::vector<std::unique_ptr<Db>> idle_;
  std::condition_variable freed_;
  int open_ = 0;
  static constexpr int kMaxOpen = 16;
};

// --- Rate limits ------------------------------------------------------------
// A token bucket for each address and each licence key: `rate` requests a
// minute, as many at once.
class Limiter {
 public:
  explicit Limiter(int rate) : rate_(rate) {}
  bool Allow(const std::string& who) {
    if (rate_ <= 0) return true;
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    if (buckets_.size() > 100000) buckets_.clear();  // a flood of addresses forgets the rest
    auto [it, fresh] = buckets_.try_emplace(who, Bucket{static_cast<double>(rate_), now});
    Bucket& b = it->second;
    if (!fresh) {
      const double minutes = std::chrono::duration<double>(now - b.at).count() / 60;
      b.tokens = std::min(static_cast<double>(rate_), b.tokens + minutes * rate_);
      b.at = now;
    }
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  int rate_;
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
};

// --- Replies and logs -------------------------------------------------------
thread_local std::string logLicence;
thread_local std::string logRoute;
thread_local Clock::time_point requestStart;

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  if (status != 204) res.set_content(body.dump() + "\n", "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& words) {
  Reply(res, status, {{"error", words}, {"code", status}});
}

const char* Words(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 413:
      return "request body over 16 KiB";
    case 414:
      return "request line too long";
    default:
      return "request failed";
  }
}

std::string Bearer(const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : std::string();
}

// Runs a database step for a request, answering 503 when the database cannot
// be reached and 500 on any other failure of it.
template <typename F>
void WithDb(Connections& conns, httplib::Response& res, F step) {
  try {
    Connections::Lease db(conns);
    try {
      step(*db);
    } catch (const DbUnavailable&) {
      db.Broken();
      throw;
    } catch (const DbError&) {
      db.Broken();
      throw;
    }
  } catch (const DbUnavailable& e) {
    CountDbError();
    (void)std::fprintf(stderr, "qz-server: %s\n", e.what());
    Refuse(res, 503, "the database cannot be reached");
  } catch (const std::exception& e) {
    if (dynamic_cast<const DbError*>(&e) != nullptr) CountDbError();
    (void)std::fprintf(stderr, "qz-server: %s\n", e.what());
    Refuse(res, 500, "internal error");
  }
}

std::atomic<httplib::Server*> running{nullptr};

// --- The management API and metrics ---------------------------------------
// Thin glue over admin.h's HandleAdmin: the route's name for logs and metrics
// (never the path itself, which may hold a licence key), the token's rate
// limit, the reply's headers. Also the audit trail's pruning.
std::string AdminRouteName(const std::string& rest) {
  std::size_t parts = 1;
  for (char c : rest) parts += c == '/' ? 1 : 0;
  if (rest == "events") return "/v1/admin/events";
  if (rest == "overview") return "/v1/admin/overview";
  if (rest.rfind("licences", 0) != 0) return "/v1/admin/other";
  static const char* const names[] = {"/v1/admin/licences", "/v1/admin/licences/ID",
                                      "/v1/admin/licences/ID/activations",
                                      "/v1/admin/licences/ID/activations/MACHINE"};
  return parts <= 4 ? names[parts - 1] : "/v1/admin/other";
}

// Sets a reply from an Outcome: JSON, or a file's text with its Content-Type.
void SetOutcome(httplib::Response& res, const Outcome& out) {
  for (const auto& [name, value] : out.headers) {
    if (name != "Content-Type" && !res.has_header(name)) res.set_header(name, value);
  }
  const auto type = out.headers.find("Content-Type");
  if (type != out.headers.end() && out.body.is_string()) {
    res.status = out.status;
    res.set_content(out.body.get<std::string>(), type->second);
  } else {
    Reply(res, out.status, out.body);
  }
}

ConsoleRequest ConsoleRequestOf(const httplib::Request& req, bool tls) {
  ConsoleRequest c;
  c.method = req.method;
  c.cookie = req.get_header_value("Cookie");
  c.origin = req.get_header_value("Origin");
  c.fetchSite = req.get_header_value("Sec-Fetch-Site");
  c.host = req.get_header_value("Host");
  c.csrf = req.get_header_value("X-CSRF-Token");
  c.body = req.body;
  c.tls = tls;
  return c;
}

void AddAdminRoutes(httplib::Server& server, Connections& conns, Limiter& limiter,
                    const std::string& url, int eventsDays, bool console, bool tls) {
  const auto admin = [&conns, &limiter, console, tls](const httplib::Request& req,
                                                      httplib::Response& res) {
    const std::string rest = req.matches[1];
    logRoute = AdminRouteName(rest);
    AdminRequest r;
    r.method = req.method;
    r.path = rest;
    r.body = req.body;
    r.bearer = Bearer(req);
    for (const auto& [name, value] : req.params) r.query.emplace(name, value);
    if (!r.bearer.empty() && !limiter.Allow("t:" + TokenHash(r.bearer))) {
      return Refuse(res, 429, "too many requests");
    }
    const ConsoleRequest c = ConsoleRequestOf(req, tls);
    const bool session = console && r.bearer.empty() && HasSession(c);
    if (session && !limiter.Allow("s:" + TokenHash(c.cookie))) {
      return Refuse(res, 429, "too many requests");
    }
    res.set_header("Cache-Control", "no-store");
    WithDb(conns, res, [&](Db& db) {
      const auto now = static_cast<std::int64_t>(std::time(nullptr));
      const Outcome out = session ? HandleAdminSession(db, r, c, now) : HandleAdmin(db, r, now);
      logLicence = out.licenceId;
      SetOutcome(res, out);
    });
  };
  const char* const pattern = R"(/v1/admin/(.*))";
  server.Get(pattern, admin);
  server.Post(pattern, admin);
  server.Patch(pattern, admin);
  server.Delete(pattern, admin);
  server.Put(pattern, admin);

  server.Get("/metrics", [&conns, &limiter](const httplib::Request& req, httplib::Response& res) {
    logRoute = "/metrics";
    const std::string bearer = Bearer(req);
    if (!bearer.empty() && !limiter.Allow("t:" + TokenHash(bearer))) {
      return Refuse(res, 429, "too many requests");
    }
    WithDb(conns, res, [&](Db& db) {
      Outcome refusal;
      if (!Authenticate(db, bearer, static_cast<std::int64_t>(std::time(nullptr)), &refusal)) {
        for (const auto& [name, value] : refusal.headers) res.set_header(name, value);
        return Reply(res, refusal.status, refusal.body);
      }
      res.status = 200;
      res.set_content(MetricsText(db), "text/plain; version=0.0.4; charset=utf-8");
    });
  });

  // Events older than eventsDays go, a thousand at a time, with a pause
  // between batches so that the activations around them never wait long.
  std::thread([url, eventsDays] {
    std::unique_ptr<Db> db;
    for (;;) {
      int gone = 0;
      try {
        if (!db) db = OpenDb(url);
        const auto before = static_cast<std::int64_t>(std::time(nullptr)) -
                            static_cast<std::int64_t>(eventsDays) * 86400;
        gone = PruneEvents(*db, before, 1000);
      } catch (const std::exception& e) {
        db.reset();
        (void)std::fprintf(stderr, "qz-server: pruning events: %s\n", e.what());
      }
      std::this_thread::sleep_for(gone > 0 ? std::chrono::milliseconds(200)
                                           : std::chrono::milliseconds(600000));
    }
  }).detach();
}

// --- The web console ---------------------------------------------------------
// Thin glue over console.h: its files under /console/ and its session.
void AddConsoleRoutes(httplib::Server& server, Connections& conns, Limiter& limiter, bool tls) {
  server.Get("/console", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/console/");
  });
  const auto session = [&conns, &limiter, tls](const httplib::Request& req,
                                               httplib::Response& res) {
    logRoute = "/console/session";
    if (!limiter.Allow("a:" + req.remote_addr)) return Refuse(res, 429, "too many requests");
    res.set_header("Cache-Control", "no-store");
    WithDb(conns, res, [&](Db& db) {
      SetOutcome(res, HandleSession(db, ConsoleRequestOf(req, tls),
                                    static_cast<std::int64_t>(std::time(nullptr))));
    });
  };
  server.Get("/console/session", session);
  server.Post("/console/session", session);
  server.Delete("/console/session", session);
  server.Get(R"(/console/([A-Za-z0-9._-]*))",
             [](const httplib::Request& req, httplib::Response& res) {
               logRoute = "/console/";
               SetOutcome(res, ConsoleFile(req.matches[1]));
             });
}

}  // namespace

int Serve(const ServeOptions& o) {
  // SIGTERM and SIGINT are taken by a thread of their own, which stops the server.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<httplib::Server> server;
  if (!o.tlsCert.empty()) {
    server = std::make_unique<httplib::SSLServer>(o.tlsCert.c_str(), o.tlsKey.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    (void)std::fprintf(stderr, "qz-server: serve: cannot use the TLS certificate or key\n");
    return 1;
  }
  Connections conns(o.db);
  Limiter limiter(o.rate);
  Watchdog::Get().Start(o.readTimeout);
  watching = true;

  const std::size_t threads = static_cast<std::size_t>(o.threads);
  server->new_task_queue = [threads] { return new Pool(threads); };
  server->set_read_timeout(o.readTimeout, 0);
  server->set_write_timeout(o.readTimeout, 0);
  server->set_keep_alive_timeout(5);
  server->set_payload_max_length(16 * 1024);

  server->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    Watchdog::Get().Set(currentFd, currentGen, false);
    requestStart = Clock::now();
    logLicence.clear();
    logRoute.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server->set_error_handler(
      httplib::Server::Handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) Refuse(res, res.status, Words(res.status));
      }));
  server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - requestStart).count();
    const std::string route = !logRoute.empty()                            ? logRoute
                              : req.path.rfind("/v1/activations/", 0) == 0 ? "/v1/activations/ID"
                                                                           : req.path.substr(0, 64);
    CountRequest(route, res.status,
                 std::chrono::duration<double>(Clock::now() - requestStart).count());
    (void)std::fprintf(stderr, "%s %s %s %d %lld ms%s%s\n",
                       qzcli::FormatDate(static_cast<std::int64_t>(std::time(nullptr))).c_str(),
                       req.method.c_str(), route.c_str(), res.status, static_cast<long long>(ms),
                       logLicence.empty() ? "" : " licence=", logLicence.c_str());
    Watchdog::Get().Set(currentFd, currentGen, true);
  });

  server->Post("/v1/activations", [&](const httplib::Request& req, httplib::Response& res) {
    logRoute = "/v1/activations";
    if (!limiter.Allow("a:" + req.remote_addr)) return Refuse(res, 429, "too many requests");
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Refuse(res, 400, "not a JSON object");
    for (const auto& [name, value] : body.items()) {
      if (name != "licence" && name != "machine") return Refuse(res, 400, "unknown member " + name);
      if (!value.is_string()) return Refuse(res, 400, name + " is not a string");
    }
    if (!body.contains("licence") || !body.contains("machine")) {
      return Refuse(res, 400, "licence and machine are required");
    }
    const std::string key = body["licence"], machine = body["machine"];
    if (!IsMachineId(machine)) {
      return Refuse(res, 400, "machine is not an identifier (32 lowercase hex digits)");
    }
    if (!limiter.Allow("l:" + LicenceKeyHash(key))) return Refuse(res, 429, "too many requests");
    WithDb(conns, res, [&](Db& db) {
      const Outcome out = ActivateAs(db, key, machine, "customer:" + req.remote_addr,
                                     static_cast<std::int64_t>(std::time(nullptr)));
      logLicence = out.licenceId;
      Reply(res, out.status, out.body);
    });
  });
  server->Delete(
      R"(/v1/activations/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
        logRoute = "/v1/activations/ID";
        if (!limiter.Allow("a:" + req.remote_addr)) {
          return Refuse(res, 429, "too many requests");
        }
        const std::string machine = req.matches[1];
        const std::string key = Bearer(req);
        if (key.empty()) return Refuse(res, 401, "Authorization: Bearer KEY is required");
        if (!IsMachineId(machine)) {
          return Refuse(res, 400, "machine is not an identifier (32 lowercase hex digits)");
        }
        if (!limiter.Allow("l:" + LicenceKeyHash(key))) {
          return Refuse(res, 429, "too many requests");
        }
        WithDb(conns, res, [&](Db& db) {
          const Outcome out = DeactivateAs(db, key, machine, "customer:" + req.remote_addr,
                                           static_cast<std::int64_t>(std::time(nullptr)));
          logLicence = out.licenceId;
          for (const auto& [name, value] : out.headers) res.set_header(name, value);
          Reply(res, out.status, out.body);
        });
      });
  server->Get("/v1/keys", [&](const httplib::Request&, httplib::Response& res) {
    WithDb(conns, res, [&](Db& db) { Reply(res, 200, Jwks(db)); });
  });
  server->Get("/healthz", [&](const httplib::Request&, httplib::Response& res) {
    WithDb(conns, res, [&](Db& db) {
      Ping(db);
      Reply(res, 200, {{"status", "ok"}});
    });
  });

  const bool tls = !o.tlsCert.empty() || o.behindTls;
  AddAdminRoutes(*server, conns, limiter, o.db, o.eventsDays, o.console, tls);
  if (o.console) AddConsoleRoutes(*server, conns, limiter, tls);

  if (!server->bind_to_port(o.host, o.port)) {
    (void)std::fprintf(stderr, "qz-server: serve: cannot listen on %s:%d\n", o.host.c_str(),
                       o.port);
    return 1;
  }
  running = server.get();
  std::thread stopper([&stopSignals] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    if (sig != 0) {
      httplib::Server* s = running.load();
      if (s != nullptr) s->stop();
    }
  });
  (void)std::fprintf(stderr, "qz-server: serving %s on %s:%d\n",
                     o.tlsCert.empty() ? "HTTP" : "HTTPS", o.host.c_str(), o.port);
  server->listen_after_bind();
  running = nullptr;
  // listen_after_bind returns once stopped, after the requests in flight.
  (void)std::fprintf(stderr, "qz-server: stopped\n");
  stopper.detach();
  return 0;
}

}  // namespace qzserver

// cpp-httplib accepts each connection through here (the program's own accept
// and accept4 come before the C library's; which one it calls depends on its
// version), so that the watchdog learns the new socket before its connection
// is queued. The system call itself is made directly.
namespace {
int Accepted(int s) {
  if (s >= 0 && qzserver::watching) {
    qzserver::lastGen = qzserver::Watchdog::Get().Arm(s);
    qzserver::lastAccepted = s;
  }
  return s;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int accept4(int fd, struct sockaddr* addr,
                                                              socklen_t* len, int flags) {
  return Accepted(static_cast<int>(syscall(SYS_accept4, fd, addr, len, flags)));
}

extern "C" __attribute__((visibility("default"))) int accept(int fd, struct sockaddr* addr,
                                                             socklen_t* len) {
  return accept4(fd, addr, len, SOCK_CLOEXEC);
}
