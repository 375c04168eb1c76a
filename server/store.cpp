// Schema, administration and the seat rules over db.h's statements.
#include "server/store.h"

#include <qz/licence.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <stdexcept>

#include "common/dates.h"

namespace qzserver {
namespace {

using nlohmann::json;

// Each version's statements, applied in order from the version found.
const std::vector<std::vector<const char*>>& Migrations() {
  static const std::vector<std::vector<const char*>> steps = {
      // 1: products, licences, activations.
      {"CREATE TABLE products (name TEXT PRIMARY KEY, private_key TEXT NOT NULL, kid TEXT NOT "
       "NULL, issuer TEXT, audience TEXT, token_days INTEGER NOT NULL, lease_days INTEGER, "
       "created BIGINT NOT NULL)",
       "CREATE TABLE licences (id TEXT PRIMARY KEY, product TEXT NOT NULL REFERENCES "
       "products (name), key_hash TEXT NOT NULL UNIQUE, seats INTEGER NOT NULL, expires BIGINT, "
       "status TEXT NOT NULL, claims TEXT NOT NULL, created BIGINT NOT NULL)",
       "CREATE TABLE activations (id TEXT PRIMARY KEY, licence TEXT NOT NULL REFERENCES "
       "licences (id), machine TEXT NOT NULL, first_seen BIGINT NOT NULL, last_seen BIGINT NOT "
       "NULL, UNIQUE (licence, machine))"},
      // 2: lapsed leases are found by licence and time.
      {"CREATE INDEX activations_last_seen ON activations (licence, last_seen)"},
      // 3: admin tokens, the audit trail, customer transfers, offline seats, console
      // sessions.
      {"CREATE TABLE tokens (name TEXT PRIMARY KEY, hash TEXT NOT NULL UNIQUE, products TEXT "
       "NOT NULL, read_only INTEGER NOT NULL, created BIGINT NOT NULL, last_used BIGINT, expires "
       "BIGINT, revoked BIGINT)",
       "CREATE TABLE events (id @SERIAL@, at BIGINT NOT NULL, actor TEXT NOT NULL, action TEXT "
       "NOT NULL, licence TEXT, machine TEXT, detail TEXT NOT NULL)",
       "CREATE INDEX events_at ON events (at)",
       "CREATE INDEX events_licence ON events (licence, id)",
       "CREATE TABLE transfers (licence TEXT NOT NULL REFERENCES licences (id), at BIGINT NOT "
       "NULL)",
       "CREATE INDEX transfers_licence ON transfers (licence, at)",
       "ALTER TABLE activations ADD COLUMN kind TEXT NOT NULL DEFAULT 'online'",
       "ALTER TABLE licences ADD COLUMN transfers INTEGER NOT NULL DEFAULT 3",
       "ALTER TABLE products ADD COLUMN transfers INTEGER NOT NULL DEFAULT 3",
       "ALTER TABLE products ADD COLUMN offline_days INTEGER NOT NULL DEFAULT 365",
       "CREATE INDEX licences_created ON licences (created, id)",
       "CREATE TABLE sessions (hash TEXT PRIMARY KEY, token_hash TEXT NOT NULL, created BIGINT "
       "NOT NULL, expires BIGINT NOT NULL)"},
      // 4: signing keys of their own, several a product, with their algorithm.
      //
      {},
      // 5: customers on the licence.
      //
      {},
      // 6: webhook endpoints, their outbox and deliveries; idempotent requests.
      //
      {},
      // 7: customers' own sessions on the account page: the licence and the key
      // (as its hash) signed in with, so that a new key ends them.
      {"CREATE TABLE account_sessions (hash TEXT PRIMARY KEY, licence TEXT NOT NULL, key_hash "
       "TEXT NOT NULL, created BIGINT NOT NULL, expires BIGINT NOT NULL)",
       "CREATE INDEX account_sessions_expires ON account_sessions (expires)"},
      // 8: floating licences and their leases.
      //
      {},
  };
  return steps;
}

std::int64_t Int(const Value& v) { return v ? std::stoll(*v) : 0; }
std::string Text(const Value& v) { return v ? *v : std::string(); }
Value Num(std::int64_t n) { return std::to_string(n); }
json DateOrNull(const Value& v) { return v ? json(qzcli::FormatDate(Int(v))) : json(nullptr); }

// The rows as a JSON array, each as `each` makes it.
template <typename F>
json ArrayOf(const std::vector<Row>& rows, F each) {
  json out = json::array();
  std::transform(rows.begin(), rows.end(), std::back_inserter(out), each);
  return out;
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

Outcome Refusal(int status, const std::string& words, const std::string& licenceId = "") {
  Outcome o;
  o.status = status;
  o.body = {{"error", words}, {"code", status}};
  o.licenceId = licenceId;
  return o;
}

}  // namespace

std::string StatusAt(const Value& status, const Value& expires, std::int64_t now) {
  if (Text(status) == "active" && expires && Int(expires) <= now) return "expired";
  return Text(status);
}

int SchemaVersion(Db& db) {
  const auto found = db.Query(
      db.Kind() == std::string("sqlite")
          ? "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'"
          : "SELECT count(*) FROM information_schema.tables WHERE table_schema = "
            "current_schema() AND table_name = 'schema_version'");
  if (Int(found.at(0).at(0)) == 0) return 0;
  const auto rows = db.Query("SELECT version FROM schema_version");
  return rows.empty() ? 0 : static_cast<int>(Int(rows[0][0]));
}

int Migrate(Db& db, int target) {
  Transaction t(db, true);
  const int found = SchemaVersion(db);
  if (found > kSchemaVersion) {
    throw std::runtime_error("the database has schema version " + std::to_string(found) +
                             ", newer than this program's " + std::to_string(kSchemaVersion));
  }
  if (found == 0) db.Query("CREATE TABLE schema_version (version INTEGER NOT NULL)");
  for (int v = found + 1; v <= target; ++v) {
    for (std::string sql : Migrations().at(static_cast<std::size_t>(v - 1))) {
      // An ever-growing key: each database spells it its own way.
      const std::size_t at = sql.find("@SERIAL@");
      if (at != std::string::npos) {
        sql.replace(at, 8,
                    db.Kind() == std::string("sqlite") ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                                                       : "BIGSERIAL PRIMARY KEY");
      }
      db.Query(sql);
    }
  }
  db.Query("DELETE FROM schema_version");
  db.Query("INSERT INTO schema_version (version) VALUES (?)", {Num(std::max(found, target))});
  t.Commit();
  return found;
}

void RequireSchema(Db& db) {
  const int v = SchemaVersion(db);
  if (v != kSchemaVersion) {
    throw std::runtime_error(v == 0 ? "the database has no schema: run qz-server init"
                                    : "the database has schema version " + std::to_string(v) +
                                          ", this program " + std::to_string(kSchemaVersion) +
                                          (v < kSchemaVersion ? ": run qz-server init" : ""));
  }
}

void AddProduct(Db& db, const Product& p, const ProductKey& key) {
  // Without an audience of its own, a product's tokens would pass the check of
  // any other product signing with the same key.
  const std::string audience = p.audience.value_or(p.name);
  Transaction t(db, true);
  if (!db.Query("SELECT 1 FROM products WHERE name = ?", {p.name}).empty()) {
    throw std::runtime_error("product '" + p.name + "' exists");
  }
  const auto twin =
      db.Query("SELECT name FROM products WHERE kid = ? AND audience = ?", {key.kid, audience});
  if (!twin.empty()) {
    throw std::runtime_error("product '" + Text(twin[0][0]) +
                             "' signs with the same key for "
                             "the audience '" +
                             audience +
                             "': its tokens would pass each other's check (give another "
                             "--audience)");
  }
  db.Query(
      "INSERT INTO products (name, private_key, kid, issuer, audience, token_days, lease_days, "
      "created, transfers, offline_days) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {p.name, key.pem, key.kid, p.issuer, audience, Num(p.tokenDays),
       p.leaseDays ? Num(*p.leaseDays) : Value(),
       Num(static_cast<std::int64_t>(std::time(nullptr))), Num(p.transfers), Num(p.offlineDays)});
  t.Commit();
}

json ListProducts(Db& db) {
  return ArrayOf(db.Query("SELECT name, issuer, audience, token_days, lease_days, kid FROM "
                          "products ORDER BY name"),
                 [](const Row& r) -> json {
                   return {{"name", Text(r[0])},
                           {"issuer", r[1] ? json(*r[1]) : json(nullptr)},
                           {"audience", r[2] ? json(*r[2]) : json(nullptr)},
                           {"token_days", Int(r[3])},
                           {"lease_days", r[4] ? json(Int(r[4])) : json(nullptr)},
                           {"key", Text(r[5])}};
                 });
}

NewLicence CreateLicence(Db& db, const std::string& product, int seats,
                         std::optional<std::int64_t> expires,
                         const std::map<std::string, std::string>& claims, std::int64_t now) {
  // The claims must be fit for every token they will go into.
  qz::LicenceClaims probe;
  probe.subject = "0123456789abcdef0123456789abcdef";
  probe.extra = claims;
  probe.extra.erase("jti");
  if (claims.count("jti") != 0) throw std::runtime_error("--claim jti: the server sets jti");
  const std::string problem = qz::LicenceClaimsProblem(probe);
  if (!problem.empty()) throw std::runtime_error("--claim: " + problem);
  Transaction t(db, true);
  if (db.Query("SELECT 1 FROM products WHERE name = ?", {product}).empty()) {
    throw std::runtime_error("no product '" + product + "'");
  }
  NewLicence n;
  n.id = "lic_" + RandomHex(8);
  n.key = NewLicenceKey();
  db.Query(
      "INSERT INTO licences (id, product, key_hash, seats, expires, status, claims, created) "
      "VALUES (?, ?, ?, ?, ?, 'active', ?, ?)",
      {n.id, product, LicenceKeyHash(n.key), Num(seats), expires ? Num(*expires) : Value(),
       json(claims).dump(), Num(now)});
  t.Commit();
  return n;
}

std::string FindLicence(Db& db, const std::string& idOrKey) {
  const std::string hash = LicenceKeyHash(idOrKey);
  const auto rows = db.Query("SELECT id FROM licences WHERE id = ? OR key_hash = ?",
                             {idOrKey, hash.empty() ? Value() : Value(hash)});
  if (rows.empty()) throw std::runtime_error("no licence '" + idOrKey + "'");
  return Text(rows[0][0]);
}

json ListLicences(Db& db) {
  const std::int64_t now = Now();
  return ArrayOf(
      db.Query("SELECT l.id, l.product, l.seats, (SELECT count(*) FROM activations a WHERE "
               "a.licence = l.id), l.status, l.expires FROM licences l ORDER BY l.created, l.id"),
      [now](const Row& r) -> json {
        return {{"id", Text(r[0])},
                {"product", Text(r[1])},
                {"seats", Int(r[2])},
                {"used", Int(r[3])},
                {"status", StatusAt(r[4], r[5], now)},
                {"expires", DateOrNull(r[5])}};
      });
}

json ShowLicence(Db& db, const std::string& id) {
  const auto rows = db.Query(
      "SELECT id, product, seats, status, expires, claims, created FROM licences WHERE id = ?",
      {id});
  if (rows.empty()) throw std::runtime_error("no licence '" + id + "'");
  const Row& r = rows[0];
  const json machines = ArrayOf(db.Query("SELECT machine, first_seen, last_seen FROM activations "
                                         "WHERE licence = ? ORDER BY first_seen, machine",
                                         {id}),
                                [](const Row& a) -> json {
                                  return {{"machine", Text(a[0])},
                                          {"first", qzcli::FormatDate(Int(a[1]))},
                                          {"last", qzcli::FormatDate(Int(a[2]))}};
                                });
  return {{"id", Text(r[0])},
          {"product", Text(r[1])},
          {"seats", Int(r[2])},
          {"used", machines.size()},
          {"status", StatusAt(r[3], r[4], Now())},
          {"expires", DateOrNull(r[4])},
          {"claims", json::parse(Text(r[5]))},
          {"created", qzcli::FormatDate(Int(r[6]))},
          {"machines", machines}};
}

void SetLicenceStatus(Db& db, const std::string& id, const std::string& status) {
  Transaction t(db, true);
  const auto rows = db.Query("SELECT status FROM licences WHERE id = ?", {id});
  if (rows.empty()) throw std::runtime_error("no licence '" + id + "'");
  if (Text(rows[0][0]) == "revoked" && status != "revoked") {
    throw std::runtime_error("licence " + id + " is revoked for good");
  }
  db.Query("UPDATE licences SET status = ? WHERE id = ?", {status, id});
  t.Commit();
}

bool ReleaseSeat(Db& db, const std::string& licenceId, const std::string& machine) {
  Transaction t(db, true);
  // The licence's row, as an activation locks it: a renewal of this seat
  // either ends before or sees it gone.
  db.Query("SELECT id FROM licences l WHERE l.id = ?" + db.LockRows("l"), {licenceId});
  const bool held =
      !db.Query("SELECT 1 FROM activations WHERE licence = ? AND machine = ?", {licenceId, machine})
           .empty();
  db.Query("DELETE FROM activations WHERE licence = ? AND machine = ?", {licenceId, machine});
  t.Commit();
  return held;
}

bool IsMachineId(const std::string& id) {
  if (id.size() != 32) return false;
  if (!std::all_of(id.begin(), id.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  qz::LicenceClaims c;
  c.subject = id;
  return qz::LicenceClaimsProblem(c).empty();
}

Outcome Activate(Db& db, const std::string& key, const std::string& machine, std::int64_t now) {
  const std::string hash = LicenceKeyHash(key);
  if (hash.empty()) return Refusal(404, "unknown licence");
  std::string licenceId, pem;
  qz::LicenceClaims claims;
  std::int64_t used = 0, seats = 0;
  Value expires;
  std::int64_t tokenExpires = 0;
  int status = 201;
  {
    Transaction t(db, true);
    const auto rows = db.Query(
        "SELECT l.id, l.seats, l.expires, l.status, l.claims, p.private_key, p.issuer, "
        "p.audience, p.token_days, p.lease_days FROM licences l JOIN products p ON p.name = "
        "l.product WHERE l.key_hash = ?" +
            db.LockRows("l"),
        {hash});
    if (rows.empty()) return Refusal(404, "unknown licence");
    const Row& r = rows[0];
    licenceId = Text(r[0]);
    seats = Int(r[1]);
    expires = r[2];
    if (Text(r[3]) != "active") return Refusal(403, "licence " + Text(r[3]), licenceId);
    if (expires && Int(expires) <= now) return Refusal(403, "licence expired", licenceId);
    if (r[9]) {  // seats whose lease lapsed are free again
      db.Query("DELETE FROM activations WHERE licence = ? AND last_seen < ? AND kind = 'online'",
               {licenceId, Num(now - Int(r[9]) * 86400)});
    }
    // A renewal is what this update finds: the seat is read by the statement
    // that writes it, so that a release committed meanwhile leaves nothing to
    // renew and the machine takes a seat anew.
    const auto held = db.Query(
        "UPDATE activations SET last_seen = ? WHERE licence = ? AND machine = ? RETURNING id",
        {Num(now), licenceId, machine});
    std::string activationId;
    if (!held.empty()) {
      status = 200;
      activationId = Text(held[0][0]);
    } else {
      used = Int(
          db.Query("SELECT count(*) FROM activations WHERE licence = ?", {licenceId}).at(0).at(0));
      if (used >= seats) return Refusal(409, "no seat left", licenceId);
      activationId = RandomHex(16);
      db.Query(
          "INSERT INTO activations (id, licence, machine, first_seen, last_seen) VALUES (?, ?, "
          "?, ?, ?)",
          {activationId, licenceId, machine, Num(now), Num(now)});
    }
    used = Int(
        db.Query("SELECT count(*) FROM activations WHERE licence = ?", {licenceId}).at(0).at(0));
    pem = Text(r[5]);
    claims.subject = machine;
    claims.issuedAt = now;
    const std::int64_t tokenEnd = now + Int(r[8]) * 86400;
    claims.expires = expires ? std::min(Int(expires), tokenEnd) : tokenEnd;
    tokenExpires = *claims.expires;
    if (r[6]) claims.issuer = *r[6];
    if (r[7]) claims.audience = *r[7];
    claims.extra = json::parse(Text(r[4])).get<std::map<std::string, std::string>>();
    claims.extra["jti"] = activationId;
    t.Commit();
  }
  // Signed once the seat is safely recorded, outside the transaction.
  const std::string token = qz::IssueLicence(
      claims, reinterpret_cast<const unsigned char*>(pem.data()), pem.size(), true);
  if (token.empty()) return Refusal(500, "the product's key cannot sign", licenceId);
  Outcome o;
  o.status = status;
  o.licenceId = licenceId;
  o.body = {{"token", token},
            {"machine", machine},
            {"seats", {{"used", used}, {"total", seats}}},
            {"expires", DateOrNull(expires)},
            {"token_expires", qzcli::FormatDate(tokenExpires)}};
  return o;
}

Outcome Deactivate(Db& db, const std::string& key, const std::string& machine) {
  const std::string hash = LicenceKeyHash(key);
  if (hash.empty()) return Refusal(404, "unknown licence");
  const auto rows = db.Query("SELECT id FROM licences WHERE key_hash = ?", {hash});
  if (rows.empty()) return Refusal(404, "unknown licence");
  const std::string id = Text(rows[0][0]);
  if (!ReleaseSeat(db, id, machine)) return Refusal(404, "that machine holds no seat", id);
  Outcome o;
  o.status = 204;
  o.licenceId = id;
  return o;
}

json Jwks(Db& db) {
  json keys = json::array();
  for (const Row& r : db.Query("SELECT DISTINCT private_key, kid FROM products ORDER BY kid")) {
    json jwk = JwkOf(Text(r[0]));
    if (!jwk.is_null()) keys.push_back(jwk);
  }
  return {{"keys", keys}};
}

void Ping(Db& db) { db.Query("SELECT 1"); }

}  // namespace qzserver
