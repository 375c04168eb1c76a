// The audit trail's rows.
#include "server/events.h"

#include <pwd.h>
#include <unistd.h>

#include <stdexcept>

#include "common/dates.h"

namespace qzserver {

using nlohmann::json;

void RecordEvent(Db& db, const Event& e, std::int64_t now) {
  const auto opt = [](const std::string& s) { return s.empty() ? Value() : Value(s); };
  db.Query(
      "INSERT INTO events (at, actor, action, licence, machine, detail) VALUES (?, ?, ?, ?, ?, ?)",
      {std::to_string(now), e.actor, e.action, opt(e.licence), opt(e.machine), e.detail.dump()});
}

std::string CliActor() {
  const uid_t uid = geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return std::string("cli:") + found->pw_name;
  }
  return "cli:" + std::to_string(uid);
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
  db.Query("DELETE FROM events WHERE at < ? AND id <= ?", {std::to_string(before), old.back()[0]});
  return static_cast<int>(old.size());
}

}  // namespace qzserver
