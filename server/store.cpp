// Schema, administration and the seat rules over db.h's statements.
#include "server/store.h"

#include <qz/licence.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <stdexcept>

#include "common/dates.h"
#include "server/clock.h"
#include "server/events.h"
#include "server/product_keys.h"

namespace qzserver {
namespace {

using nlohmann::json;

// Each version's statements, applied in order from the version found.
const std::vector<std::vector<const char*>>& Migrations() {
  // Version v stands at index v - 1, and Migrate runs an entry once per database, so a change to
  // an old entry would not reach databases already past it: new statements go in a new entry at
  // the end. Order counts within a version too: version 4 creates product_keys before filling it
  // from products, and adds token_kid before the UPDATE that sets it. A NOT NULL column added to a
  // table with rows needs its DEFAULT. @SERIAL@ is replaced in Migrate.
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
      // Each product's key becomes its signing key, under the same kid; a seat
      // keeps the kid and exp of its latest token.
      {"CREATE TABLE product_keys (id TEXT NOT NULL, product TEXT NOT NULL REFERENCES products "
       "(name), algorithm TEXT NOT NULL, private_key TEXT NOT NULL, state TEXT NOT NULL, "
       "created BIGINT NOT NULL, superseded BIGINT, retired BIGINT, PRIMARY KEY (product, id))",
       "CREATE INDEX product_keys_id ON product_keys (id)",
       "INSERT INTO product_keys (id, product, algorithm, private_key, state, created) SELECT "
       "kid, name, 'RS256', private_key, 'signing', created FROM products",
       "ALTER TABLE activations ADD COLUMN token_kid TEXT",
       "ALTER TABLE activations ADD COLUMN token_expires BIGINT",
       "UPDATE activations SET token_kid = (SELECT p.kid FROM licences l JOIN products p ON "
       "p.name = l.product WHERE l.id = activations.licence)"},
      // 5: customers on the licence; licences found by the machines holding their seats.
      {"ALTER TABLE licences ADD COLUMN customer TEXT",
       "ALTER TABLE licences ADD COLUMN email TEXT",
       "ALTER TABLE licences ADD COLUMN reference TEXT",
       "CREATE INDEX activations_machine ON activations (machine)"},
      // 6: webhook endpoints, their outbox and deliveries; idempotent requests.
      {"CREATE TABLE webhooks (id TEXT PRIMARY KEY, url TEXT NOT NULL, events TEXT NOT NULL, "
       "description TEXT, secret TEXT NOT NULL, created BIGINT NOT NULL, disabled BIGINT, "
       "failing_since BIGINT)",
       "CREATE TABLE webhook_patterns (webhook TEXT NOT NULL REFERENCES webhooks (id), pattern "
       "TEXT NOT NULL, PRIMARY KEY (webhook, pattern))",
       "CREATE INDEX webhook_patterns_pattern ON webhook_patterns (pattern)",
       "CREATE TABLE webhook_messages (seq @SERIAL@, id TEXT NOT NULL UNIQUE, webhook TEXT NOT "
       "NULL, type TEXT NOT NULL, payload TEXT NOT NULL, created BIGINT NOT NULL, next_at BIGINT "
       "NOT NULL, attempts INTEGER NOT NULL, state TEXT NOT NULL, lease_until BIGINT, "
       "lease_owner TEXT)",
       "CREATE INDEX webhook_messages_due ON webhook_messages (webhook, state, next_at)",
       "CREATE TABLE webhook_attempts (seq @SERIAL@, message TEXT NOT NULL, webhook TEXT NOT "
       "NULL, type TEXT NOT NULL, attempt INTEGER NOT NULL, at BIGINT NOT NULL, status INTEGER, "
       "error TEXT, response TEXT)",
       "CREATE INDEX webhook_attempts_webhook ON webhook_attempts (webhook, seq)",
       "CREATE INDEX webhook_attempts_at ON webhook_attempts (at)",
       "CREATE TABLE idempotency (token TEXT NOT NULL, key_hash TEXT NOT NULL, request TEXT NOT "
       "NULL, created BIGINT NOT NULL, status INTEGER, reply TEXT, PRIMARY KEY (token, "
       "key_hash))",
       "CREATE INDEX idempotency_created ON idempotency (created)"},
      // 7: customers' own sessions on the account page: the licence and the key
      // (as its hash) signed in with, so that a new key ends them.
      {"CREATE TABLE account_sessions (hash TEXT PRIMARY KEY, licence TEXT NOT NULL, key_hash "
       "TEXT NOT NULL, created BIGINT NOT NULL, expires BIGINT NOT NULL)",
       "CREATE INDEX account_sessions_expires ON account_sessions (expires)"},
      // 8: floating licences and their leases.
      {"ALTER TABLE licences ADD COLUMN kind TEXT NOT NULL DEFAULT 'node'",
       "ALTER TABLE licences ADD COLUMN lease_seconds INTEGER",
       "ALTER TABLE licences ADD COLUMN borrow_days INTEGER NOT NULL DEFAULT 0",
       // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one statement on three lines
       "CREATE TABLE leases (id TEXT PRIMARY KEY, licence TEXT NOT NULL REFERENCES licences "
       "(id), machine TEXT NOT NULL, created BIGINT NOT NULL, expires BIGINT NOT NULL, borrowed "
       "INTEGER NOT NULL DEFAULT 0, UNIQUE (licence, machine))",
       "CREATE INDEX leases_expires ON leases (licence, expires)"},
  };
  return steps;
}

// The rows as a JSON array, each as `each` makes it.
template <typename F>
json ArrayOf(const std::vector<Row>& rows, F each) {
  // Starting from an explicit array makes no rows come out as [] instead of null.
  json out = json::array();
  std::transform(rows.begin(), rows.end(), std::back_inserter(out), each);
  return out;
}

// The status goes into the body as well as the reply, so that a client reading just the JSON has
// it. licenceId stays empty where no licence was found.
Outcome Refusal(int status, const std::string& words, const std::string& licenceId = "") {
  Outcome o;
  o.status = status;
  o.body = {{"error", words}, {"code", status}};
  o.licenceId = licenceId;
  return o;
}

}  // namespace

// A NULL column becomes JSON null, while an empty string stays an empty string.
json TextOrNull(const Value& v) { return v ? json(*v) : json(nullptr); }
json DateOrNull(const Value& v) { return v ? json(qzcli::FormatDate(Int(v))) : json(nullptr); }

// Expiry is worked out on reading and not stored as a status. The end itself already counts as
// expired: with expires 1000, now 999 gives "active" and now 1000 gives "expired". Any other
// stored status wins over expiry, and a licence without an end keeps its stored status.
std::string StatusAt(const Value& status, const Value& expires, std::int64_t now) {
  if (Text(status) == "active" && expires && Int(expires) <= now) return "expired";
  return Text(status);
}

int SchemaVersion(Db& db) {
  // The catalogue is asked first because selecting from a table that does not exist is an error,
  // and in PostgreSQL that error would spoil the transaction Migrate calls this in. Any kind other
  // than sqlite is taken to be PostgreSQL, and its lookup is held to the current schema, so a
  // table of the same name in another schema does not count.
  const auto found = db.Query(
      db.Kind() == std::string("sqlite")
          ? "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'"
          : "SELECT count(*) FROM information_schema.tables WHERE table_schema = "
            "current_schema() AND table_name = 'schema_version'");
  if (Int(found.at(0).at(0)) == 0) return 0;
  const auto rows = db.Query("SELECT version FROM schema_version");
  return rows.empty() ? 0 : static_cast<int>(Int(rows[0][0]));
}

// Brings the database up to target and returns the version it had before, 0 for a new one. The
// version is read inside the write transaction that applies the steps, and the one Commit comes
// after the last step and the new number, so a step that throws is not recorded as applied.
int Migrate(Db& db, int target) {
  Transaction t(db, true);
  const int found = SchemaVersion(db);
  if (found > kSchemaVersion) {
    throw std::runtime_error("the database was made by a newer qz-server (schema version " +
                             std::to_string(found) + "; this one knows up to " +
                             std::to_string(kSchemaVersion) +
                             "): install that version again, or restore a backup taken before "
                             "the upgrade");
  }
  if (found == 0) db.Query("CREATE TABLE schema_version (version INTEGER NOT NULL)");
  // From version 5 to target 8 this runs entries 5, 6 and 7, which are versions 6, 7 and 8. When
  // found is already at target or beyond, nothing runs.
  for (int v = found + 1; v <= target; ++v) {
    // Taken as a std::string of its own, since the replacement below edits it and the table of
    // steps must stay as it is.
    for (std::string sql : Migrations().at(static_cast<std::size_t>(v - 1))) {
      // An ever-growing key: each database spells it its own way.
      const std::size_t at = sql.find("@SERIAL@");
      if (at != std::string::npos) {
        // 8 is the length of "@SERIAL@". One replacement is enough because no statement holds the
        // mark twice.
        sql.replace(at, 8,
                    db.Kind() == std::string("sqlite") ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                                                       : "BIGSERIAL PRIMARY KEY");
      }
      db.Query(sql);
    }
  }
  // Deleting before inserting leaves exactly one row, which is what SchemaVersion reads. The
  // larger number is written, so a target below the version found does not lower it: found 8 with
  // target 5 stays 8.
  db.Query("DELETE FROM schema_version");
  db.Query("INSERT INTO schema_version (version) VALUES (?)", {Num(std::max(found, target))});
  t.Commit();
  return found;
}

// Accepts exactly this program's version. An older or empty database is not upgraded here, just
// refused with the command to run; for a newer one Migrate throws first, so the message below is
// for the other two cases.
void RequireSchema(Db& db) {
  const int v = SchemaVersion(db);
  if (v != kSchemaVersion) {
    if (v > kSchemaVersion) Migrate(db);  // refuses, saying why
    throw std::runtime_error(v == 0 ? "the database has no schema: run qz-server init"
                                    : "the database has schema version " + std::to_string(v) +
                                          ", this program " + std::to_string(kSchemaVersion) +
                                          ": run qz-server init");
  }
}

void AddProduct(Db& db, const Product& p, const ProductKey& key) {
  // Without an audience of its own, a product's tokens would pass the check of
  // any other product signing with the same key.
  const std::string audience = p.audience.value_or(p.name);
  // Equal values pass: with both at 14, a token issued on day 0 and the lease of its seat end
  // together on day 14. With a lease of 7 the seat could go to another machine while the first
  // token had a week left.
  if (p.leaseDays && *p.leaseDays < p.tokenDays) {
    // A seat that lapsed would leave its machine a token still good for days.
    throw std::runtime_error("--lease-days " + std::to_string(*p.leaseDays) +
                             " is shorter than --token-days " + std::to_string(p.tokenDays) +
                             ": a lapsed seat's machine would keep a working token");
  }
  // The checks and both inserts share one write transaction, so that no product is committed
  // without the product_keys row for its signing key.
  Transaction t(db, true);
  if (!db.Query("SELECT 1 FROM products WHERE name = ?", {p.name}).empty()) {
    throw std::runtime_error("product '" + p.name + "' exists");
  }
  // Compares the audience after the default was filled in, so a product named "a" without an
  // audience clashes with another that signs with the same key and was given the audience "a". The
  // state of the key is not looked at: a retired one still counts.
  const auto twin = db.Query(
      "SELECT p.name FROM product_keys k JOIN products p ON p.name = k.product WHERE k.id = ? AND "
      "p.audience = ?",
      {key.kid, audience});
  if (!twin.empty()) {
    throw std::runtime_error("product '" + Text(twin[0][0]) +
                             "' signs with the same key for "
                             "the audience '" +
                             audience +
                             "': its tokens would pass each other's check (give another "
                             "--audience)");
  }
  const Value created = Num(Now());
  // The key is written twice, here and in product_keys, and kid must be the same in both: Activate
  // takes it from products to ask for the signing key, and ListProducts joins the two tables on
  // it.
  db.Query(
      "INSERT INTO products (name, private_key, kid, issuer, audience, token_days, lease_days, "
      "created, transfers, offline_days) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {p.name, key.pem, key.kid, p.issuer, audience, Num(p.tokenDays),
       p.leaseDays ? Num(*p.leaseDays) : Value(), created, Num(p.transfers), Num(p.offlineDays)});
  db.Query(
      "INSERT INTO product_keys (id, product, algorithm, private_key, state, created) VALUES (?, "
      "?, ?, ?, 'signing', ?)",
      {key.kid, p.name, key.algorithm, key.pem, created});
  t.Commit();
}

// The LEFT JOIN keeps a product in the list even if no key row matches its kid. The private key is
// not among the columns read.
json ListProducts(Db& db) {
  return ArrayOf(db.Query("SELECT p.name, p.issuer, p.audience, p.token_days, p.lease_days, "
                          "p.kid, k.algorithm FROM products p LEFT JOIN product_keys k ON "
                          "k.product = p.name AND k.id = p.kid ORDER BY p.name"),
                 [](const Row& r) -> json {
                   return {{"name", Text(r[0])},
                           {"issuer", r[1] ? json(*r[1]) : json(nullptr)},
                           {"audience", r[2] ? json(*r[2]) : json(nullptr)},
                           {"token_days", Int(r[3])},
                           {"lease_days", r[4] ? json(Int(r[4])) : json(nullptr)},
                           {"key", Text(r[5])},
                           {"algorithm", Text(r[6])}};
                 });
}

// Takes exactly 32 digits of lower-case hex; upper case is refused, so one machine cannot appear
// under two spellings of its id.
bool IsMachineId(const std::string& id) {
  if (id.size() != 32) return false;
  if (!std::all_of(id.begin(), id.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  // The id becomes the subject of a token in Activate, so it must also pass the library's own
  // check of claims; the other claims are left at their defaults.
  qz::LicenceClaims c;
  c.subject = id;
  return qz::LicenceClaimsProblem(c).empty();
}

// Gives the machine a seat or renews the one it holds, then signs a token for it: 201 for a new
// seat, 200 for a renewal. The order matters: lock the licence, refuse what cannot be activated,
// free lapsed seats, try the renewal, count, and then perhaps insert. The refusals return before
// Commit.
Outcome Activate(Db& db, const std::string& key, const std::string& machine, std::int64_t now) {
  const std::string hash = LicenceKeyHash(key);
  // Answered in the same words as a hash that has no row, so the reply does not tell the two
  // apart, and before the database is touched.
  if (hash.empty()) return Refusal(404, "unknown licence");
  std::string licenceId, kid;
  qz::LicenceClaims claims;
  std::int64_t used = 0, seats = 0;
  Value expires;
  std::int64_t tokenExpires = 0;
  int status = 201;
  {
    Transaction t(db, true);
    // Locking the licence's row makes activations of one licence wait for each other. Without it
    // two machines could both count 4 of 5 seats used and both insert. LockRows is given just the
    // licence's alias, not the product's.
    const auto rows = db.Query(
        "SELECT l.id, l.seats, l.expires, l.status, l.claims, p.kid, p.issuer, "
        "p.audience, p.token_days, p.lease_days, l.kind FROM licences l JOIN products p ON "
        "p.name = "
        "l.product WHERE l.key_hash = ?" +
            db.LockRows("l"),
        {hash});
    if (rows.empty()) return Refusal(404, "unknown licence");
    const Row& r = rows[0];
    licenceId = Text(r[0]);
    seats = Int(r[1]);
    expires = r[2];
    // Tested before status and expiry, so a floating licence gets this answer whatever state it is
    // in.
    if (Text(r[10]) == "floating") {
      return Refusal(400, "a floating licence: take a lease (POST /v1/leases)", licenceId);
    }
    if (Text(r[3]) != "active") return Refusal(403, "licence " + Text(r[3]), licenceId);
    // The end counts as expired, the same boundary as in StatusAt.
    if (expires && Int(expires) <= now) return Refusal(403, "licence expired", licenceId);
    if (r[9]) {  // seats whose lease lapsed are free again, each recorded
      // With a lease of 14 days, on day 20 the bound is day 6: a seat last seen earlier goes, one
      // seen exactly then stays. The calling machine's own seat is not spared, so a machine
      // returning too late competes for a seat like a new one and gets a new id. Offline seats do
      // not lapse, nor do those of a product without lease days.
      const Value before = Num(now - Int(r[9]) * 86400);
      // RETURNING hands back the very rows this statement deleted, so the events match the seats
      // freed.
      for (const Row& lapsed :
           db.Query("DELETE FROM activations WHERE licence = ? AND last_seen < ? AND kind = "
                    "'online' RETURNING machine, last_seen",
                    {licenceId, before})) {
        RecordEvent(db,
                    {"server",
                     "seat.lapse",
                     licenceId,
                     Text(lapsed[0]),
                     {{"last_seen", qzcli::FormatDate(Int(lapsed[1]))}}},
                    now);
      }
    }
    // A renewal is what this update finds: the seat is read by the statement
    // that writes it, so that a release committed meanwhile leaves nothing to
    // renew and the machine takes a seat anew. An offline seat keeps the kid
    // and exp of its own token, which outlasts the online ones and holds its
    // key from retirement.
    kid = Text(r[5]);
    const std::int64_t tokenEnd = now + Int(r[8]) * 86400;
    // The earliest end wins. With 30 token days, a lease of 14 and a licence ending in 10 days the
    // token lasts 10 days; if the licence has no end, it lasts 14.
    tokenExpires = expires ? std::min(Int(expires), tokenEnd) : tokenEnd;
    // Never past the seat's lease, whatever the product was given before
    // AddProduct refused a lease shorter than the tokens.
    if (r[9]) tokenExpires = std::min(tokenExpires, now + Int(r[9]) * 86400);
    // UNIQUE (licence, machine) means at most one row comes back. last_seen moves forward for
    // offline seats too; just their kid and exp are held.
    const auto held = db.Query(
        "UPDATE activations SET last_seen = ?, token_kid = CASE WHEN kind = 'offline' THEN "
        "token_kid ELSE ? END, token_expires = CASE WHEN kind = 'offline' THEN token_expires ELSE "
        "? END WHERE licence = ? AND machine = ? RETURNING id",
        {Num(now), kid, Num(tokenExpires), licenceId, machine});
    std::string activationId;
    // The seats held, counted once: under the licence's write lock, a new seat
    // adds its own to them.
    used = Int(
        db.Query("SELECT count(*) FROM activations WHERE licence = ?", {licenceId}).at(0).at(0));
    if (!held.empty()) {
      status = 200;
      activationId = Text(held[0][0]);
    } else {
      // Checked for new seats alone, so a machine that holds one can renew even when the licence
      // is full: with 3 of 3 used, a fourth machine gets 409 and the three go on. Offline seats
      // count as used.
      if (used >= seats) {
        return Refusal(409,
                       "no seat left: all " + std::to_string(seats) +
                           (seats == 1 ? " seat is" : " seats are") +
                           " held by other machines; free one with qz deactivate on a machine "
                           "that holds it, or ask the vendor for more seats",
                       licenceId);
      }
      // Becomes the token's jti below. A renewal reuses the stored id, so a seat's tokens share
      // one jti for as long as the seat is held.
      activationId = RandomHex(16);
      // kind is not named, so the column's default makes this an online seat.
      db.Query(
          "INSERT INTO activations (id, licence, machine, first_seen, last_seen, token_kid, "
          "token_expires) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {activationId, licenceId, machine, Num(now), Num(now), kid, Num(tokenExpires)});
      ++used;
    }
    claims.subject = machine;
    claims.issuedAt = now;
    claims.expires = tokenExpires;
    if (r[6]) claims.issuer = *r[6];
    if (r[7]) claims.audience = *r[7];
    // The stored claims must be a JSON object whose values are all strings; anything else throws
    // here, before Commit, so no seat is recorded for a token that could not be made.
    claims.extra = json::parse(Text(r[4])).get<std::map<std::string, std::string>>();
    // Set after the stored claims are copied, so it replaces a "jti" among them.
    claims.extra["jti"] = activationId;
    t.Commit();
  }
  // Signed once the seat is safely recorded, outside the transaction.
  const std::string token = qz::IssueLicence(claims, SigningKey(db, kid), true);
  if (token.empty()) return Refusal(500, "the product's key cannot sign", licenceId);
  Outcome o;
  o.status = status;
  o.licenceId = licenceId;
  // "expires" is the licence's own end, null if it has none; "token_expires" is the end of this
  // token and can come much sooner.
  o.body = {{"token", token},
            {"machine", machine},
            {"seats", {{"used", used}, {"total", seats}}},
            {"expires", DateOrNull(expires)},
            {"token_expires", qzcli::FormatDate(tokenExpires)}};
  return o;
}

json Jwks(Db& db) {
  json keys = json::array();
  // A key two products share is published once; retired keys are not.
  for (const Row& r : db.Query("SELECT id, min(private_key) FROM product_keys WHERE state <> "
                               "'retired' GROUP BY id ORDER BY id")) {
    json jwk = JwkOf(Text(r[1]));
    // A key JwkOf yields null for is left out, and the rest are still published.
    if (!jwk.is_null()) keys.push_back(jwk);
  }
  return {{"keys", keys}};
}

// Names the keys Jwks reads, in the same order, without loading the private keys, so comparing two
// results shows whether a key was added or retired. The newline after each id keeps "ab", "c"
// apart from "a", "bc"; with no keys the string is empty.
std::string PublishedKeyIds(Db& db) {
  std::string ids;
  for (const Row& r : db.Query("SELECT DISTINCT id FROM product_keys WHERE state <> 'retired' "
                               "ORDER BY id")) {
    ids += Text(r[0]) + "\n";
  }
  return ids;
}

// Reads no table, so it shows that the database answers, not that its schema is in place; that is
// RequireSchema's part.
void Ping(Db& db) { db.Query("SELECT 1"); }

}  // namespace qzserver
