// Webhooks: endpoints that are told of every event of the audit trail their
// patterns match ("*", an action such as "seat.activate", or a prefix and "*"
// such as "licence.*"). RecordEvent writes one message a matching endpoint
// into the outbox in the event's own statement or transaction; serve's
// Deliverer sends them on a thread of its own, signed as Standard Webhooks
// are (webhook-id, webhook-timestamp, webhook-signature "v1,BASE64" of the
// HMAC-SHA256 over "id.timestamp.body" under the secret's bytes), and retries
// what no 2xx answered after 5 s, 5 min, 30 min, 2 h, 5 h, 10 h and 10 h
// before marking it failed. A message is claimed with a lease, so that several
// serve processes on one database send each once. Every attempt is kept
// (status, time, the answer's first KiB). An endpoint that has failed for
// 5 days with no success is disabled (webhook.disable).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/db.h"

namespace qzserver {

struct WebhookSpec {
  std::string url;
  std::vector<std::string> events = {"*"};
  std::optional<std::string> description;
  bool allowHttp = false;  // plain http:// to another host than a loopback one
};
// webhook.create; the endpoint as ListWebhooks shows it, plus "secret"
// ("whsec_" and 32 random bytes in base64), this once. Refused (400) for a URL
// that is not https:// (or http:// to a loopback address, unless allowHttp),
// or a pattern that is none.
nlohmann::json AddWebhook(Db& db, const WebhookSpec& endpoint, const std::string& actor,
                          std::int64_t now);
// [{"id", "url", "events", "description", "created", "disabled", "last_delivery":
// {"at", "status", "type"} or null}...], oldest first; never a secret.
nlohmann::json ListWebhooks(Db& db);
// webhook.remove: the endpoint, its pending messages and its attempts go.
// Refused (404) when there is none.
void RemoveWebhook(Db& db, const std::string& id, const std::string& actor, std::int64_t now);
// {"deliveries": [{"message", "type", "attempt", "at", "status", "error",
// "response"}...], "next": CURSOR or null}, newest first. Refused (404, 400).
nlohmann::json WebhookDeliveries(Db& db, const std::string& id,
                                 const std::optional<std::string>& after, int limit);
// A webhook.test message to that endpoint alone; its id. Refused (404).
std::string SendTestMessage(Db& db, const std::string& id, std::int64_t now);

// The statement that queues an event's messages, appended to `params`:
// "INSERT INTO webhook_messages ... SELECT ... FROM webhooks ...". events.cpp
// runs it beside (or, on PostgreSQL, in one statement with) the event's INSERT.
std::string QueueMessagesSql(const std::string& action, const std::string& payload,
                             std::int64_t now, std::vector<Value>* params);
// The body of an event's message: {"type", "timestamp", "data": {"licence",
// "machine", "actor", "detail"}}.
std::string MessageBody(const std::string& action, std::int64_t at, const std::string& actor,
                        const std::string& licence, const std::string& machine,
                        const nlohmann::json& detail);

// "v1," and the base64 HMAC-SHA256 of "id.timestamp.body" under the bytes of
// `secret` ("whsec_BASE64"); "" for a secret that is not one.
std::string SignMessage(const std::string& secret, const std::string& id,
                        const std::string& timestamp, const std::string& body);

// Runs a step on a database connection (serve's pool's: on SQLite the one
// connection the requests share, so that the two never wait on each other's
// file lock). DbError passes through.
using DbRunner = std::function<void(const std::function<void(Db&)>&)>;

// Sends the outbox's messages on a thread of its own, its database steps
// through `withDb`, until it goes. It also forgets finished messages and
// attempts after 30 days, and Idempotency-Keys after a day.
class Deliverer {
 public:
  explicit Deliverer(DbRunner withDb);
  ~Deliverer();  // stops, leaving the messages in flight to another attempt
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qzserver
