// The service's routes: the customer's API, the management API, the metrics
// the console and the customer's account page, each behind its rate limits and
// authentication.
#include "server/service.h"

#include <strings.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/account.h"
#include "server/admin.h"
#include "server/console.h"
#include "server/db.h"
#include "server/events.h"
#include "server/limits.h"
#include "server/metrics.h"
#include "server/pool.h"
#include "server/store.h"
#include "server/tokens.h"

namespace qzserver {
namespace {

using nlohmann::json;

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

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
    router.Add("GET", "/v1/keys", [this](const Request& req) {
      if (!addresses.Allow(req.client)) return Refusal(429, "too many requests");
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
    router.Add("GET", "/v1/admin/licences/{ID}", admin);
    router.Add("PATCH", "/v1/admin/licences/{ID}", admin);
    router.Add("POST", "/v1/admin/licences/{ID}/activations", admin);
    router.Add("DELETE", "/v1/admin/licences/{ID}/activations/{MACHINE}", admin);
    router.Add("GET", "/v1/admin/events", admin);
    router.Add("GET", "/v1/admin/overview", admin);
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

  // The customer's page: its session (signing in has an activation's limits,
  // per address and per key), licence and seats, and its files under /account/.
  void AddAccountRoutes(Router& router) {
    const Handler session = [this](const Request& req) {
      return Page(req, [this](Db& db, const PageRequest& c) {
        const auto allowKey = [this](const std::string& hash) {
          return hash.empty() || licences.Allow(hash);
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
    if (!addresses.Allow(req.client)) return Refusal(429, "too many requests");
    ConsoleRequest c = ConsoleRequestOf(req);
    c.tls = c.tls || behindTls;
    Reply r = WithDb(conns, [&](Db& db) { return Answer(step(db, c)); });
    NoStore(&r);
    return r;
  }

  Reply Admin(const Request& req) {
    AdminRequest r;
    r.method = req.method;
    r.path = req.path.substr(std::string("/v1/admin/").size());
    r.body = req.body;
    r.bearer = Bearer(req);
    r.query = req.query;
    if (!r.bearer.empty() && !tokens.Allow(TokenHash(r.bearer))) {
      return Refusal(429, "too many requests");
    }
    // Without a bearer token, the console's session cookie stands for one.
    ConsoleRequest c = ConsoleRequestOf(req);
    c.tls = c.tls || behindTls;
    const bool session = console && r.bearer.empty() && HasSession(c);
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
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Refusal(400, "not a JSON object");
    for (const auto& [name, value] : body.items()) {
      if (name != "licence" && name != "machine") return Refusal(400, "unknown member " + name);
      if (!value.is_string()) return Refusal(400, name + " is not a string");
    }
    if (!body.contains("licence") || !body.contains("machine")) {
      return Refusal(400, "licence and machine are required");
    }
    const std::string key = body["licence"], machine = body["machine"];
    if (!IsMachineId(machine)) {
      return Refusal(400, "machine is not an identifier (32 lowercase hex digits)");
    }
    if (!licences.Allow(LicenceKeyHash(key))) return Refusal(429, "too many requests");
    return WithDb(conns, [&](Db& db) {
      return Answer(ActivateAs(db, key, machine, "customer:" + req.client, Now()));
    });
  }

  Reply DeleteActivation(const Request& req) {
    if (!addresses.Allow(req.client)) return Refusal(429, "too many requests");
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

Service::Service(const ServeOptions& options) : s_(std::make_unique<State>(options)) {}

Service::~Service() = default;

void Service::AddRoutes(Router& router) { s_->AddRoutes(router); }

// Events older than eventsDays go, a thousand at a time, with a pause between
// batches so that the activations around them never wait long.
void Service::StartBackground() {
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
