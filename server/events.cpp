// The audit trail's rows.
#include "server/events.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "common/dates.h"
#include "server/webhooks.h"

namespace qzserver {

using nlohmann::json;

void RecordEvent(Db& db, const Event& e, std::int64_t now) {
  const auto opt = [](const std::string& s) { return s.empty() ? Value() : Value(s); };
  const std::string insert =
      "INSERT INTO events (at, actor, action, licence, machine, detail) VALUES (CAST(? AS "
      "BIGINT), ?, ?, ?, ?, ?)";
  std::vector<Value> params = {std::to_string(now), e.actor,        e.action,
                               opt(e.licence),      opt(e.machine), e.detail.dump()};
  // Each endpoint's message for it, in the same statement on PostgreSQL (one
  // round trip, atomic alone), else beside it in the caller's transaction.
  std::vector<Value> queued;
  const std::string queue = QueueMessagesSql(
      e.action, MessageBody(e.action, now, e.actor, e.licence, e.machine, e.detail), now, &queued);
  if (db.Kind() == std::string("postgresql")) {
    params.insert(params.end(), queued.begin(), queued.end());
    db.Query("WITH e AS (" + insert + " RETURNING id) " + queue, params);
    return;
  }
  db.Query(insert, params);
  db.Query(queue, queued);
}

void RecordEventAlone(Db& db, const Event& e, std::int64_t now) {
  if (db.Kind() == std::string("postgresql")) return RecordEvent(db, e, now);
  Transaction t(db, true);
  RecordEvent(db, e, now);
  t.Commit();
}

namespace {

// A user name as it may stand in the trail: a name's characters only, else none.
std::string UserName(const char* name) {
  if (name == nullptr) return "";
  std::string n(name);
  if (n.empty() || n.size() > 64 ||
      n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._@-") !=
          std::string::npos) {
    return "";
  }
  return n;
}

}  // namespace

std::string CliActor() {
  const uid_t uid = geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  const std::string account = getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr
                                  ? std::string(found->pw_name)
                                  : std::to_string(uid);
  // The person behind the account: the one sudo names, else the one logged
  // in at the terminal, when that is someone else.
  std::string person = UserName(std::getenv("SUDO_USER"));
  if (person.empty()) {
    char login[256];
    if (getlogin_r(login, sizeof login) == 0) person = UserName(login);
  }
  if (person.empty() || person == account) return "cli:" + account;
  return "cli:" + account + " (" + person + ")";
}

json ListEvents(Db& db, const EventQuery& q) {
  std::string sql =
      "SELECT id, at, actor, action, licence, machine, detail FROM events WHERE 1 = 1";
  std::vector<Value> params;
  if (q.licence) {
    sql += " AND licence = ?";
    params.emplace_back(*q.licence);
  }
  if (q.since) {
    sql += " AND at >= ?";
    params.emplace_back(std::to_string(*q.since));
  }
  if (q.after) {
    if (q.after->empty() || q.after->size() > 18 ||
        q.after->find_first_not_of("0123456789") != std::string::npos) {
      throw std::invalid_argument("after is not a cursor of this list");
    }
    sql += q.oldestFirst ? " AND id > ?" : " AND id < ?";
    params.emplace_back(*q.after);
  }
  if (!q.products.empty()) {
    sql += " AND licence IN (SELECT id FROM licences WHERE product IN (?";
    for (std::size_t i = 1; i < q.products.size(); ++i) sql += ", ?";
    sql += "))";
    params.insert(params.end(), q.products.begin(), q.products.end());
  }
  sql += q.oldestFirst ? " ORDER BY id LIMIT ?" : " ORDER BY id DESC LIMIT ?";
  params.emplace_back(std::to_string(q.limit + 1));
  const auto rows = db.Query(sql, params);
  json events = json::array();
  const auto orNull = [](const Value& v) { return v ? json(*v) : json(nullptr); };
  for (std::size_t i = 0; i < rows.size() && i < static_cast<std::size_t>(q.limit); ++i) {
    const Row& r = rows[i];
    json detail = json::parse(r[6].value_or("{}"), nullptr, false);
    events.push_back({{"id", r[0].value_or("")},
                      {"time", qzcli::FormatDate(std::stoll(r[1].value_or("0")))},
                      {"actor", r[2].value_or("")},
                      {"action", r[3].value_or("")},
                      {"licence", orNull(r[4])},
                      {"machine", orNull(r[5])},
                      {"detail", detail.is_discarded() ? json::object() : detail}});
  }
  json next = nullptr;
  if (rows.size() > static_cast<std::size_t>(q.limit)) next = events.back()["id"];
  return {{"events", events}, {"next", next}};
}

int PruneEvents(Db& db, std::int64_t before, int batch) {
  const auto old = db.Query("SELECT id FROM events WHERE at < ? ORDER BY id LIMIT ?",
                            {std::to_string(before), std::to_string(batch)});
  if (old.empty()) return 0;
  // The last id bounds the delete to the rows just selected; the time is tested again because a
  // lower id may carry a later time.
  db.Query("DELETE FROM events WHERE at < ? AND id <= ?", {std::to_string(before), old.back()[0]});
  return static_cast<int>(old.size());
}

}  // namespace qzserver
