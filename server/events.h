// The audit trail: one row for every change and every activation's outcome,
// with who did it ("cli:USER", "cli:ACCOUNT (PERSON)", "token:NAME",
// "customer:ADDRESS", "server" for what the server does by itself, as freeing
// a lapsed seat), what (product.add, licence.create, seat.activate, seat.lapse,
// activation.refused, ...), the
// licence and machine concerned, and a JSON detail. Nothing recorded here may
// hold a licence key or an admin token: callers pass ids, never keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/db.h"

namespace qzserver {

struct Event {
  std::string actor, action, licence, machine;  // licence and machine may be empty
  nlohmann::json detail = nlohmann::json::object();
};
// Inserts one event and its webhook messages (webhooks.h), inside the caller's
// transaction, which it needs on SQLite to write them all or none.
void RecordEvent(Db& db, const Event& event, std::int64_t now);
// The same for a caller outside any transaction.
void RecordEventAlone(Db& db, const Event& event, std::int64_t now);

// "cli:" and the name of the account running this process, then the person
// behind it in brackets when that is someone else: SUDO_USER, or the login
// name of the terminal ("cli:qz-server (alice)").
std::string CliActor();

struct EventQuery {
  std::optional<std::string> licence;
  std::optional<std::int64_t> since;
  std::optional<std::string> after;  // the previous page's "next"
  int limit = 100;
  std::vector<std::string> products;  // when not empty: only their licences' events
  bool oldestFirst = false;           // else newest first
};
// {"events": [{"id", "time", "actor", "action", "licence", "machine",
// "detail"}...], "next": CURSOR or null}, newest first unless oldestFirst; the
// next page goes on in the same order. A cursor that is not one throws
// std::invalid_argument.
nlohmann::json ListEvents(Db& db, const EventQuery& query);

// Deletes at most `batch` events older than `before`; how many went.
int PruneEvents(Db& db, std::int64_t before, int batch);

}  // namespace qzserver
