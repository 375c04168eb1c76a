// The service's routes: the customer's API, the management API, the metrics
// the console and the customer's account page, each behind its rate limits and
// authentication.
#include "server/service.h"

#include <strings.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/account.h"
#include "server/addresses.h"
#include "server/admin.h"
#include "server/clock.h"
#include "server/console.h"
#include "server/db.h"
#include "server/events.h"
#include "server/input.h"
#include "server/leases.h"
#include "server/limits.h"
#include "server/metrics.h"
#include "server/pool.h"
#include "server/store.h"
#include "server/tokens.h"
#include "server/webhooks.h"

namespace qzserver {
namespace {

using nlohmann::json;

std::string Bearer(const Request& req) {
  const std::string h = req.Header("Authorization");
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

// 429 saying when to try again, once who's bucket is empty.
std::optional<Reply> Limited(Limiter& limiter, const std::string& who) {
  const int wait = limiter.Wait(who);
  if (wait == 0) return std::nullopt;
  Reply r = Refusal(429, "too many requests");
  r.headers.emplace_back("Retry-After", std::to_string(wait));
  return r;
}

// A page's links are relative to its folder: "/console" goes to "/console/".
Reply Redirect(const std::string& to) {
  Reply r;
  r.status = 302;
  r.headers.emplace_back("Location", to);
  return r;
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
  c.tls = req.tls;
  return c;
}

}  // namespace

struct Service::State {
  const ServeOptions o;
  Connections conns;
  Limiter addresses, licences, tokens;
  KeySet keys;
  std::unique_ptr<Deliverer> webhooks;  // ends before the connections it uses

  bool console, behindTls;

  explicit State(const ServeOptions& options)
      : o(options),
        conns(options.db),
        addresses(options.rate),
        licences(options.rate),
        tokens(options.rate),
        console(options.console),
        behindTls(options.behindTls) {}

  void AddRoutes(Router& router) {
    router.Add("POST", "/v1/activations",
               [this](const Request& req) { return PostActivation(req); });
    router.Add("DELETE", "/v1/activations/{ID}",
               [this](const Request& req) { return DeleteActivation(req); });
    router.Add("POST", "/v1/leases", [this](const Request& req) { return PostLease(req); });
    router.Add("POST", "/v1/leases/{ID}", [this](const Request& req) { return OnLease(req); });
    router.Add("DELETE", "/v1/leases/{ID}", [this](const Request& req) { return OnLease(req); });
    router.Add("GET", "/v1/keys", [this](const Request& req) {
      if (auto limited = ByAddress(req)) return *limited;
      return WithDb(conns, [this](Db& db) {
        Reply r;
        r.body = keys.Get(db);
        return r;
      });
    });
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
    router.Add("POST", "/v1/admin/licences/search", admin);
    router.Add("GET", "/v1/admin/licences/{ID}", admin);
    router.Add("PATCH", "/v1/admin/licences/{ID}", admin);
    router.Add("POST", "/v1/admin/licences/{ID}/rekey", admin);
    router.Add("POST", "/v1/admin/licences/{ID}/activations", admin);
    router.Add("DELETE", "/v1/admin/licences/{ID}/activations/{MACHINE}", admin);
    router.Add("GET", "/v1/admin/events", admin);
    router.Add("GET", "/v1/admin/overview", admin);
    router.Add("GET", "/v1/admin/webhooks", admin);
    router.Add("POST", "/v1/admin/webhooks", admin);
    router.Add("DELETE", "/v1/admin/webhooks/{ID}", admin);
    router.Add("GET", "/v1/admin/webhooks/{ID}/deliveries", admin);
    router.Add("POST", "/v1/admin/webhooks/{ID}/test", admin);
    router.Add("GET", "/metrics", [this](const Request& req) { return Metrics(req); });
    if (o.account) AddAccountRoutes(router);
    if (!console) return;

    // The web console: its session, and its files under /console/.
    const Handler session = [this](const Request& req) {
      return Page(req, [](Db& db, const PageRequest& c) { return HandleSession(db, c, Now()); });
    };
    router.Add("GET", "/console/session", session);
    router.Add("POST", "/console/session", session);
    router.Add("DELETE", "/console/session", session);
    router.Add("GET", "/console/*", [](const Request& req) {
      if (req.path == "/console") return Redirect("/console/");
      return Answer(ConsoleFile(req.params.at("*")));
    });
  }

  // The client's address bucket, an IPv6 client's by its network.
  std::optional<Reply> ByAddress(const Request& req) {
    return Limited(addresses, CountedAs(req.client, o.ipv6Prefix));
  }

  // The customer's page: its session (signing in has an activation's limits,
  // per address and per key), licence and seats, and its files under /account/.
  void AddAccountRoutes(Router& router) {
    const Handler session = [this](const Request& req) {
      return Page(req, [this](Db& db, const PageRequest& c) {
        const auto allowKey = [this](const std::string& hash) {
          return hash.empty() || licences.Wait(hash) == 0;
        };
        return HandleAccountSession(db, c, allowKey, Now());
      });
    };
    router.Add("GET", "/account/session", session);
    router.Add("POST", "/account/session", session);
    router.Add("DELETE", "/account/session", session);
    router.Add("GET", "/account/licence", [this](const Request& req) {
      return Page(req, [](Db& db, const PageRequest& c) { return AccountLicence(db, c, Now()); });
    });
    router.Add("DELETE", "/account/machines/{MACHINE}", [this](const Request& req) {
      return Page(req, [&req](Db& db, const PageRequest& c) {
        return AccountRelease(db, c, req.params.at("MACHINE"), req.client, Now());
      });
    });
    router.Add("GET", "/account/*", [](const Request& req) {
      if (req.path == "/account") return Redirect("/account/");
      return Answer(AccountFile(req.params.at("*")));
    });
  }

  // A page's JSON request behind the address's rate limit: step(db, request).
  template <typename F>
  Reply Page(const Request& req, F step) {
    if (auto limited = ByAddress(req)) return *limited;
    ConsoleRequest c = ConsoleRequestOf(req);
    c.tls = c.tls || behindTls;
    Reply r = WithDb(conns, [&](Db& db) { return Answer(step(db, c)); });
    NoStore(&r);
    return r;
  }

  // The address's limit first; a token's own bucket only once the token is
  // found, so that made-up tokens cannot push a real one's out; a console
  // session's by the session itself.
  Reply Admin(const Request& req) {
    if (auto limited = ByAddress(req)) return *limited;
    AdminRequest r;
    r.method = req.method;
    r.path = req.path.substr(std::string("/v1/admin/").size());
    r.body = req.body;
    r.bearer = Bearer(req);
    r.query = req.query;
    for (const auto& [name, value] : req.headers) {
      if (req.method == "POST" && strcasecmp(name.c_str(), "Idempotency-Key") == 0) {
        r.idempotencyKey = value;
        break;
      }
    }
    // Without a bearer token, the console's session cookie stands for one.
    ConsoleRequest c = ConsoleRequestOf(req);
    c.tls = c.tls || behindTls;
    const std::string session = console && r.bearer.empty() ? SessionOf(c) : "";
    if (!session.empty()) {
      if (auto limited = Limited(tokens, "s:" + TokenHash(session))) return *limited;
    }
    Reply reply = WithDb(conns, [&](Db& db) {
      if (!session.empty()) return Answer(HandleAdminSession(db, r, c, Now()));
      Outcome refusal;
      const auto token = Authenticate(db, r.bearer, Now(), &refusal);
      if (!token) return Answer(refusal);
      if (auto limited = Limited(tokens, TokenHash(r.bearer))) return *limited;
      return Answer(HandleAdminAs(db, r, *token, Now()));
    });
    NoStore(&reply);
    return reply;
  }

  // For a token of every product: the metrics count them all.
  Reply Metrics(const Request& req) {
    if (auto limited = ByAddress(req)) return *limited;
    const std::string bearer = Bearer(req);
    return WithDb(conns, [&](Db& db) {
      Outcome refusal;
      const auto token = Authenticate(db, bearer, Now(), &refusal);
      if (!token) return Answer(refusal);
      if (auto limited = Limited(tokens, TokenHash(bearer))) return *limited;
      if (!token->products.empty()) {
        return Refusal(403, "the metrics are for a token of every product");
      }
      Reply r;
      r.contentType = "text/plain; version=0.0.4; charset=utf-8";
      r.body = MetricsText(db);
      return r;
    });
  }

  // A customer's {"licence", "machine"} (with "borrow_hours" where `hours` may
  // take it), within the address's and the licence's rate limits; else the
  // refusal.
  std::optional<Reply> CustomerBody(const Request& req, std::string* key, std::string* machine,
                                    std::optional<int>* hours) {
    if (auto limited = ByAddress(req)) return *limited;
    json body;
    try {
      body = JsonObjectBody(req.body);
    } catch (const std::invalid_argument& e) {
      return Refusal(400, e.what());
    }
    for (const auto& [name, value] : body.items()) {
      if (name == "borrow_hours" && hours != nullptr) {
        if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
            value.get<std::int64_t>() > 24 * 366) {
          return Refusal(400, "borrow_hours is not a number of hours");
        }
        *hours = value.get<int>();
        continue;
      }
      if (name != "licence" && name != "machine") return Refusal(400, "unknown member " + name);
      if (!value.is_string()) return Refusal(400, name + " is not a string");
    }
    if (!body.contains("licence") || !body.contains("machine")) {
      return Refusal(400, "licence and machine are required");
    }
    *key = body["licence"];
    *machine = body["machine"];
    if (!IsMachineId(*machine)) {
      return Refusal(400, "machine is not an identifier (32 lowercase hex digits)");
    }
    if (auto limited = Limited(licences, LicenceKeyHash(*key))) return *limited;
    return std::nullopt;
  }

  Reply PostActivation(const Request& req) {
    std::string key, machine;
    if (auto refusal = CustomerBody(req, &key, &machine, nullptr)) return *refusal;
    return WithDb(conns, [&](Db& db) {
      return Answer(ActivateAs(db, key, machine, "customer:" + req.client, Now()));
    });
  }

  Reply DeleteActivation(const Request& req) {
    if (auto limited = ByAddress(req)) return *limited;
    const std::string machine = req.params.at("ID");
    const std::string key = Bearer(req);
    if (key.empty()) return Refusal(401, "Authorization: Bearer KEY is required");
    if (!IsMachineId(machine)) {
      return Refusal(400, "machine is not an identifier (32 lowercase hex digits)");
    }
    if (auto limited = Limited(licences, LicenceKeyHash(key))) return *limited;
    return WithDb(conns, [&](Db& db) {
      return Answer(DeactivateAs(db, key, machine, "customer:" + req.client, Now()));
    });
  }

  // POST /v1/leases {"licence", "machine", "borrow_hours"?}: a checkout (leases.h).
  Reply PostLease(const Request& req) {
    std::string key, machine;
    std::optional<int> hours;
    if (auto refusal = CustomerBody(req, &key, &machine, &hours)) return *refusal;
    return WithDb(conns, [&](Db& db) {
      return Answer(CheckoutLease(db, key, machine, hours, "customer:" + req.client, Now()));
    });
  }

  // POST /v1/leases/ID, the heartbeat, and DELETE /v1/leases/ID, the return
  // (Bearer licence key). Heartbeats are not held to the licence's rate limit:
  // every holder of a large floating licence sends them.
  Reply OnLease(const Request& req) {
    if (auto limited = ByAddress(req)) return *limited;
    const std::string key = Bearer(req);
    if (key.empty()) return Refusal(401, "Authorization: Bearer KEY is required");
    const std::string id = req.params.at("ID");
    if (req.method == "DELETE") {
      if (auto limited = Limited(licences, LicenceKeyHash(key))) return *limited;
    }
    return WithDb(conns, [&](Db& db) {
      return Answer(req.method == "DELETE"
                        ? ReturnLease(db, key, id, "customer:" + req.client, Now())
                        : HeartbeatLease(db, key, id, Now()));
    });
  }
};

Service::Service(const ServeOptions& options) : s_(std::make_unique<State>(options)) {}

Service::~Service() = default;

void Service::AddRoutes(Router& router) { s_->AddRoutes(router); }

// Events older than eventsDays go, a thousand at a time, with a pause between
// batches so that the activations around them never wait long.
void Service::StartBackground() {
  // Webhooks' messages, through the requests' own connections.
  State* s = s_.get();
  s->webhooks = std::make_unique<Deliverer>([s](const std::function<void(Db&)>& step) {
    Connections::Lease db(s->conns);
    try {
      step(*db);
    } catch (const DbError&) {
      db.Broken();
      throw;
    }
  });
  const std::string url = s_->o.db;
  const int eventsDays = s_->o.eventsDays;
  std::thread([url, eventsDays] {
    std::unique_ptr<Db> db;
    for (;;) {
      int gone = 0;
      try {
        if (!db) db = OpenDb(url);
        gone = PruneEvents(*db, Now() - static_cast<std::int64_t>(eventsDays) * 86400, 1000);
      } catch (const std::exception& e) {
        db.reset();
        (void)std::fprintf(stderr, "qz-server: pruning events: %s\n", e.what());
      }
      std::this_thread::sleep_for(gone > 0 ? std::chrono::milliseconds(200)
                                           : std::chrono::milliseconds(600000));
    }
  }).detach();
}

}  // namespace qzserver
