// The vendor's operations and the management API's routes over them.
#include "server/admin.h"

#include <qz/identity.h>
#include <qz/licence.h>
#include <qz/machine.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/dates.h"
#include "server/clock.h"
#include "server/events.h"
#include "server/idempotency.h"
#include "server/input.h"
#include "server/keys.h"
#include "server/leases.h"
#include "server/metrics.h"
#include "server/product_keys.h"
#include "server/tokens.h"
#include "server/webhooks.h"

namespace qzserver {
namespace {

using nlohmann::json;

// Creates, changes, lists and reports licences, fills and frees their seats, and maps the
// management API's paths onto those operations. A request enters at HandleAdminAs; Route settles
// its shape, method and the token's rights, reads the body into a spec or query and calls the
// operation. Changes to a licence are written in one transaction with their event, and a thrown
// Refused stops them, to become an answer in HandleAdminAs. ActivateAs and DeactivateByHashAs
// return refusals as an Outcome instead and record them through RecordQuietly.
constexpr std::int64_t kDay = 86400;
// Deactivations count over a rolling 30 days, 2592000 seconds: one made at time T counts while now
// is below T + 2592000.
constexpr std::int64_t kTransferWindow = 30 * kDay;

Outcome Reply(int status, json body, const std::string& licenceId = "") {
  return OutcomeOf(status, std::move(body), licenceId);
}

Outcome Refusal(int status, const std::string& words, const std::string& licenceId = "") {
  return RefusalOf(status, words, licenceId);
}

// The claims are hung on a probe with a fixed subject and run through the library's own check, so
// claims it would reject are refused when the vendor sets them and not when a token is signed. jti
// is barred because AddOfflineSeat fills it with the activation's id.
void CheckClaims(const std::map<std::string, std::string>& claims) {
  if (claims.count("jti") != 0) throw Refused(400, "claim jti: the server sets jti");
  qz::LicenceClaims probe;
  probe.subject = "0123456789abcdef0123456789abcdef";
  probe.extra = claims;
  const std::string problem = qz::LicenceClaimsProblem(probe);
  if (!problem.empty()) throw Refused(400, "claims: " + problem);
}

// Text the vendor keeps about a licence's customer: valid UTF-8 of at most
// 1000 bytes; an e-mail address has one @ and no space. Empty text is none.
std::optional<std::string> CheckCustomerText(const char* name,
                                             const std::optional<std::string>& text) {
  // Null and empty text both come back as nullopt, which is stored as NULL, so an empty string in
  // a PATCH clears the column.
  if (!text || text->empty()) return std::nullopt;
  if (text->size() > 1000) throw Refused(400, std::string(name) + ": at most 1000 bytes");
  // It is dump that rejects bad UTF-8; building a json string does not look at the bytes. Without
  // this the text would be stored and fail later, when an answer holding it is written out.
  try {
    (void)json(*text).dump();
  } catch (const json::exception&) {
    throw Refused(400, std::string(name) + ": not UTF-8 text");
  }
  // a@b passes; @b, a@ and a b@c do not. The unsigned cast keeps bytes above 127, as in UTF-8
  // letters, from comparing as negative and so as below a space.
  if (std::string(name) == "email" &&
      (std::count(text->begin(), text->end(), '@') != 1 || text->front() == '@' ||
       text->back() == '@' || std::any_of(text->begin(), text->end(), [](char c) {
         return static_cast<unsigned char>(c) <= ' ';
       }))) {
    throw Refused(400, "email: not an address (name@example.com)");
  }
  return text;
}

void CheckSeats(int seats) {
  if (seats < 1 || seats > 1000000) throw Refused(400, "seats: 1 to 1000000");
}
void CheckTransfers(int transfers) {
  if (transfers < 0 || transfers > 1000000) throw Refused(400, "transfers: 0 to 1000000");
}

// A floating licence's terms; a node licence takes none of them.
void CheckFloating(const LicenceSpec& s) {
  // Terms given for a node licence are refused rather than dropped, so the caller learns that they
  // would have had no effect.
  if (!s.floating && (s.leaseSeconds || s.borrowDays)) {
    throw Refused(400, "lease_seconds and borrow_days are a floating licence's");
  }
  if (s.leaseSeconds && (*s.leaseSeconds < kLeastLeaseSeconds || *s.leaseSeconds > 31 * 86400)) {
    throw Refused(400, "lease_seconds: " + std::to_string(kLeastLeaseSeconds) + " to 2678400");
  }
  if (s.borrowDays && (*s.borrowDays < 0 || *s.borrowDays > 365)) {
    throw Refused(400, "borrow_days: 0 to 365");
  }
}

// The kind and terms of a licence's row (kind, lease_seconds, borrow_days at
// `at`), with its leases out when floating.
void AddKind(json* out, const Row& r, std::size_t at, Db& db, std::int64_t now) {
  // out must already hold the licence's id, which the lease count reads. A node licence gets null
  // terms, whatever its row holds.
  const bool floating = Text(r[at]) == "floating";
  (*out)["kind"] = floating ? "floating" : "node";
  (*out)["lease_seconds"] = floating ? json(Int(r[at + 1])) : json(nullptr);
  (*out)["borrow_days"] = floating ? json(Int(r[at + 2])) : json(nullptr);
  // Leases past their expiry are left out, so a lapsed lease gives its place back without its row
  // having to be deleted.
  if (floating) {
    (*out)["leases_out"] = Int(db.Query("SELECT count(*) FROM leases WHERE licence = ? AND "
                                        "expires > ?",
                                        {(*out)["id"].get<std::string>(), Num(now)})
                                   .at(0)
                                   .at(0));
  }
}

// Signs a seat's token outside any transaction.
std::string SignSeat(Db& db, const std::string& kid, const qz::LicenceClaims& claims) {
  // An empty token is how a failed signing shows, and it becomes a 500. AddOfflineSeat calls this
  // after its commit, so no licence row stays locked while signing.
  std::string token = qz::IssueLicence(claims, SigningKey(db, kid), true);
  if (token.empty()) throw Refused(500, "the product's key cannot sign");
  return token;
}

}  // namespace

Outcome OutcomeOf(int status, nlohmann::json body, const std::string& licenceId) {
  Outcome o;
  o.status = status;
  o.body = std::move(body);
  o.licenceId = licenceId;
  return o;
}

// The status is repeated in the body, so a 409 carries its words under error and 409 under code.
Outcome RefusalOf(int status, const std::string& words, const std::string& licenceId) {
  return OutcomeOf(status, {{"error", words}, {"code", status}}, licenceId);
}

void RecordQuietly(Db& db, const Event& e, std::int64_t now) {
  // The customer's answer stands even when its event cannot be written.
  try {
    // DbError alone is held back; any other exception still reaches the caller. The lost event is
    // counted and named on standard error.
    RecordEventAlone(db, e, now);
  } catch (const DbError& err) {
    CountDbError();
    (void)std::fprintf(stderr, "qz-server: event %s not recorded: %s\n", e.action.c_str(),
                       err.what());
  }
}

// Whatever can be checked without the database is checked before the transaction opens. The row
// stores the key's hash, so the key in the returned NewLicence is the caller's to pass on: it
// cannot be read back from the licence.
NewLicence CreateLicenceAs(Db& db, const LicenceSpec& s, const std::string& actor,
                           std::int64_t now) {
  CheckSeats(s.seats);
  if (s.transfers) CheckTransfers(*s.transfers);
  CheckClaims(s.claims);
  const Value customer = CheckCustomerText("customer", s.customer);
  const Value email = CheckCustomerText("email", s.email);
  const Value reference = CheckCustomerText("reference", s.reference);
  CheckFloating(s);
  Transaction t(db, true);
  const auto product = db.Query("SELECT transfers FROM products WHERE name = ?", {s.product});
  if (product.empty()) throw Refused(404, "no product '" + s.product + "'");
  // Without a number of its own the licence copies the product's, so a later change to the product
  // does not reach licences already made.
  const std::int64_t transfers = s.transfers ? *s.transfers : Int(product[0][0]);
  NewLicence n;
  n.id = "lic_" + RandomHex(8);
  n.key = NewLicenceKey();
  // An absent expiry is stored as NULL, a licence without end. A floating licence without
  // lease_seconds gets kDefaultLeaseSeconds; a node licence gets NULL there and 0 borrow days.
  db.Query(
      "INSERT INTO licences (id, product, key_hash, seats, expires, status, claims, created, "
      "transfers, customer, email, reference, kind, lease_seconds, borrow_days) VALUES (?, ?, "
      "?, ?, ?, 'active', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {n.id, s.product, LicenceKeyHash(n.key), Num(s.seats), s.expires ? Num(*s.expires) : Value(),
       json(s.claims).dump(), Num(now), Num(transfers), customer, email, reference,
       s.floating ? "floating" : "node",
       s.floating ? Num(s.leaseSeconds.value_or(kDefaultLeaseSeconds)) : Value(),
       Num(s.borrowDays.value_or(0))});
  // Written before Commit, so the licence and its event are kept or lost together. The detail
  // leaves out the key and the customer's text.
  RecordEvent(db,
              {actor,
               "licence.create",
               n.id,
               "",
               {{"product", s.product},
                {"seats", s.seats},
                {"expires", s.expires ? json(qzcli::FormatDate(*s.expires)) : json(nullptr)},
                {"transfers", transfers},
                {"kind", s.floating ? "floating" : "node"}}},
              now);
  t.Commit();
  return n;
}

// Putting in a new hash ends the old key at once, as lookups by key compare key_hash; account
// sessions opened with the old key end at their next request. Seats and used transfers stay as
// they are.
NewLicence RekeyLicence(Db& db, const std::string& id, const std::string& actor, std::int64_t now) {
  Transaction t(db, true);
  // Locked as an activation locks it: one under way ends with the old key or
  // starts with the new.
  if (db.Query("SELECT id FROM licences l WHERE id = ?" + db.LockRows("l"), {id}).empty()) {
    throw Refused(404, "unknown licence");
  }
  NewLicence n;
  n.id = id;
  n.key = NewLicenceKey();
  db.Query("UPDATE licences SET key_hash = ? WHERE id = ?", {LicenceKeyHash(n.key), id});
  RecordEvent(db, {actor, "licence.rekey", id, "", json::object()}, now);
  t.Commit();
  return n;
}

std::string LicenceIdOf(Db& db, const std::string& idOrKey) {
  const std::string hash = LicenceKeyHash(idOrKey);
  // Text that is not a key has an empty hash and is passed as NULL. In SQL a comparison with NULL
  // is not true, so then the id alone can match.
  const auto rows = db.Query("SELECT id FROM licences WHERE id = ? OR key_hash = ?",
                             {idOrKey, hash.empty() ? Value() : Value(hash)});
  // Never the text looked for: it may be a key.
  if (rows.empty()) throw Refused(404, "unknown licence");
  return Text(rows[0][0]);
}

std::string LicenceProduct(Db& db, const std::string& id) {
  const auto rows = db.Query("SELECT product FROM licences WHERE id = ?", {id});
  if (rows.empty()) throw Refused(404, "unknown licence");
  return Text(rows[0][0]);
}

namespace {

// A licence's own columns, as LicenceRow reads them.
constexpr const char* kLicenceColumns =
    "l.id, l.product, l.seats, (SELECT count(*) FROM activations a WHERE a.licence = l.id), "
    "l.status, l.expires, l.claims, l.created, l.transfers, l.customer, l.email, l.reference, "
    "l.kind, l.lease_seconds, l.borrow_days";
// Where kLicenceColumns has the licence's kind, for AddKind.
constexpr std::size_t kKindColumn = 12;

// A licence as every list and page shows it, from kLicenceColumns.
json LicenceRow(const Row& r, std::int64_t now) {
  // The indexes follow the order of kLicenceColumns: a column added in the middle there shifts the
  // ones here, kKindColumn and the lease_days index in LicenceJson. The status is worked out for
  // now, not copied from its column.
  return {{"id", Text(r[0])},
          {"product", Text(r[1])},
          {"seats", Int(r[2])},
          {"used", Int(r[3])},
          {"status", StatusAt(r[4], r[5], now)},
          {"expires", DateOrNull(r[5])},
          {"claims", json::parse(Text(r[6]))},
          {"created", qzcli::FormatDate(Int(r[7]))},
          {"transfers", Int(r[8])},
          {"customer", TextOrNull(r[9])},
          {"email", TextOrNull(r[10])},
          {"reference", TextOrNull(r[11])}};
}

}  // namespace

// Reads the clock itself, so its status and counts are as of this call and not of a caller's now.
json LicenceJson(Db& db, const std::string& id) {
  const std::int64_t now = Now();
  const auto rows = db.Query(std::string("SELECT ") + kLicenceColumns +
                                 ", p.lease_days FROM licences l JOIN products p ON p.name = "
                                 "l.product WHERE l.id = ?",
                             {id});
  if (rows.empty()) throw Refused(404, "unknown licence");
  // kLicenceColumns fills indexes 0 to 14, so the p.lease_days appended to it is 15.
  const Value leaseDays = rows[0][15];
  json seats = json::array();
  for (const Row& a : db.Query("SELECT machine, kind, first_seen, last_seen FROM activations "
                               "WHERE licence = ? ORDER BY first_seen, machine",
                               {id})) {
    // An online seat lapses lease_days after its machine was last seen.
    json leaseEnd = nullptr;
    // With lease_days 14, a machine last seen on 1 March has its lease end on 15 March. Offline
    // seats, and products without lease_days, keep null.
    if (leaseDays && Text(a[1]) == "online") {
      leaseEnd = qzcli::FormatDate(Int(a[3]) + Int(leaseDays) * kDay);
    }
    seats.push_back({{"machine", Text(a[0])},
                     {"kind", Text(a[1])},
                     {"first_seen", qzcli::FormatDate(Int(a[2]))},
                     {"last_seen", qzcli::FormatDate(Int(a[3]))},
                     {"lease_end", leaseEnd}});
  }
  // The count from the first query is replaced by the number of seats listed, so used and
  // activations agree even if a seat changed between the two queries.
  json out = LicenceRow(rows[0], now);
  out["used"] = seats.size();
  out["activations"] = seats;
  out["transfers_used"] =
      Int(db.Query("SELECT count(*) FROM transfers WHERE licence = ? AND at > ?",
                   {id, Num(now - kTransferWindow)})[0][0]);
  AddKind(&out, rows[0], kKindColumn, db, now);
  // A floating licence is used through leases, not activations, so used is the live leases. This
  // needs AddKind to have run, which sets kind and leases_out.
  if (out["kind"] == "floating") {
    out["leases"] = LeasesOf(db, id, now);
    out["used"] = out["leases_out"];
  }
  return out;
}

// The statement grows one filter at a time, and WHERE 1 = 1 lets each begin with AND. Parameters
// are matched to the question marks by position, so each must be added to params in the same order
// as its text.
json LicencePage(Db& db, const LicenceQuery& q) {
  std::string sql = std::string("SELECT ") + kLicenceColumns + " FROM licences l WHERE 1 = 1";
  std::vector<Value> params;
  if (q.product) {
    sql += " AND l.product = ?";
    params.emplace_back(*q.product);
  }
  const std::int64_t now = Now();
  if (q.status == "expired" || q.status == "active") {
    // Expired is an active licence past its expiry.
    sql += q.status == "expired"
               ? " AND l.status = 'active' AND l.expires <= ?"
               : " AND l.status = 'active' AND (l.expires IS NULL OR l.expires > ?)";
    params.emplace_back(Num(now));
  } else if (q.status) {
    // Other statuses are compared as stored, so an unknown word gives an empty list and not an
    // error.
    sql += " AND l.status = ?";
    params.emplace_back(*q.status);
  }
  if (q.search) {
    // A part of the text, in any case: LIKE's own characters escaped.
    std::string like = "%";
    // The exclamation mark escapes %, _ and itself: a search for 50% becomes %50!%%, which finds
    // texts with 50% in them and not every text with 50.
    for (char c : *q.search) {
      if (c == '%' || c == '_' || c == '!') like += '!';
      like += c;
    }
    like += '%';
    // A whole key is found by its hash and a machine identifier by the seats it holds, both by
    // equality and not as part of a text. The machine is put in lowercase first, as IsMachineId
    // expects. For other text the parameter is NULL and matches nothing.
    const std::string hash = LicenceKeyHash(*q.search);
    std::string machine = *q.search;
    std::transform(machine.begin(), machine.end(), machine.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    // A claim's value: the claims are a JSON object of strings.
    const std::string claimValues =
        db.Kind() == std::string("sqlite")
            ? "SELECT 1 FROM json_each(l.claims) c WHERE lower(c.value) LIKE lower(?) ESCAPE '!'"
            : "SELECT 1 FROM json_each_text(l.claims::json) c WHERE lower(c.value) LIKE "
              "lower(?) ESCAPE '!'";
    // Seven parameters in this order: the key's hash, the pattern for id, customer, e-mail,
    // reference and claim values, and the machine. An empty customer column gives NULL there,
    // which does not stop the other tests from matching.
    sql +=
        " AND (l.key_hash = ? OR lower(l.id) LIKE lower(?) ESCAPE '!' OR lower(l.customer) LIKE "
        "lower(?) ESCAPE '!' OR lower(l.email) LIKE lower(?) ESCAPE '!' OR lower(l.reference) "
        "LIKE lower(?) ESCAPE '!' OR EXISTS (" +
        claimValues +
        ") OR EXISTS (SELECT 1 FROM activations a WHERE a.machine = ? AND a.licence = l.id))";
    params.insert(params.end(), {hash.empty() ? Value() : Value(hash), like, like, like, like, like,
                                 IsMachineId(machine) ? Value(machine) : Value()});
  }
  // An empty products list sets no limit. Three products give IN (?, ?, ?), and this narrows the
  // result even when q.product is set as well.
  if (!q.products.empty()) {
    sql += " AND l.product IN (?";
    for (std::size_t i = 1; i < q.products.size(); ++i) sql += ", ?";
    sql += ")";
    params.insert(params.end(), q.products.begin(), q.products.end());
  }
  if (q.after) {
    // The cursor is the last licence of the previous page.
    const auto at = db.Query("SELECT created, product FROM licences WHERE id = ?", {*q.after});
    // Another product's licence is no cursor of a list scoped to others.
    if (at.empty() || (!q.products.empty() && std::find(q.products.begin(), q.products.end(),
                                                        Text(at[0][1])) == q.products.end())) {
      throw Refused(400, "after is not a cursor of this list");
    }
    // A row value, which both databases walk the (created, id) index with.
    sql += " AND (l.created, l.id) > (?, ?)";
    params.insert(params.end(), {at[0][0], *q.after});
  }
  sql += " ORDER BY l.created, l.id";
  // One row more than the page is fetched to learn whether another page follows. With limit 100, a
  // 101st row is not shown but makes next the 100th licence's id; the page after starts strictly
  // past that one. Limit 0 fetches every match, and next stays null.
  if (q.limit > 0) {
    sql += " LIMIT ?";
    params.emplace_back(Num(q.limit + 1));
  }
  const auto rows = db.Query(sql, params);
  const std::size_t limit = q.limit > 0 ? static_cast<std::size_t>(q.limit) : rows.size();
  json out = json::array();
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) {
    out.push_back(LicenceRow(rows[i], now));
    // Queries the leases once for each floating licence on the page.
    AddKind(&out.back(), rows[i], kKindColumn, db, now);
    if (out.back()["kind"] == "floating") out.back()["used"] = out.back()["leases_out"];
  }
  json next = nullptr;
  if (rows.size() > limit) next = out.back()["id"];
  return {{"licences", out}, {"next", next}};
}

std::string LicencesCsv(const json& licences) {
  // A field is quoted when it holds a comma, a quote or a line break; a quote
  // inside is doubled.
  const auto field = [](const json& v) {
    // Null becomes an empty field, a string its bare text and a number its digits. The text a "b"
    // is written as "a ""b""".
    std::string text = v.is_null()     ? std::string()
                       : v.is_string() ? v.get<std::string>()
                                       : v.dump();
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  };
  // The header and the rows walk this one array, so another column needs just its name here,
  // spelled as LicenceRow or AddKind spells it.
  static const char* const columns[] = {"id",      "product", "status",   "seats", "used",
                                        "expires", "created", "customer", "email", "reference"};
  std::string out;
  for (const char* c : columns) out += std::string(out.empty() ? "" : ",") + c;
  out += "\r\n";
  for (const json& l : licences) {
    for (const char* c : columns) {
      // Comparing pointers works because c is read from columns itself. A member the licence lacks
      // is written as an empty field.
      out += (c == columns[0] ? "" : ",") + field(l.value(c, json()));
    }
    out += "\r\n";
  }
  return out;
}

// Applies the members the change names, gathers what was written in detail and records it as one
// event. It all happens in one transaction, so a refusal halfway, as for too few seats, leaves the
// earlier updates undone as well.
json UpdateLicence(Db& db, const std::string& id, const LicenceChange& c, const std::string& actor,
                   std::int64_t now) {
  if (c.status && *c.status != "active" && *c.status != "suspended" && *c.status != "revoked") {
    throw Refused(400, "status: active, suspended or revoked");
  }
  if (c.seats) CheckSeats(*c.seats);
  if (c.transfers) CheckTransfers(*c.transfers);
  // Two layers: the outer optional is empty when the change does not name the field, and a null
  // Value inside it clears the column.
  const auto customer =
      c.customer ? std::optional<Value>(CheckCustomerText("customer", *c.customer)) : std::nullopt;
  const auto email =
      c.email ? std::optional<Value>(CheckCustomerText("email", *c.email)) : std::nullopt;
  const auto reference = c.reference
                             ? std::optional<Value>(CheckCustomerText("reference", *c.reference))
                             : std::nullopt;
  {
    Transaction t(db, true);
    // The row is locked until the commit, so the seats counted and the claims merged below are not
    // changed meanwhile by another holder of the same lock.
    const auto rows =
        db.Query("SELECT status, claims FROM licences l WHERE id = ?" + db.LockRows("l"), {id});
    if (rows.empty()) throw Refused(404, "unknown licence");
    const std::string was = Text(rows[0][0]);
    // Revoked is final. A change without a status, or one that repeats revoked, still passes and
    // may alter the other fields.
    if (c.status && was == "revoked" && *c.status != "revoked") {
      throw Refused(409, "licence " + id + " is revoked for good");
    }
    json detail = json::object();
    if (c.seats) {
      // Seats in use are activations plus live leases. With 5 in use, a change to 4 is refused and
      // one to 5 is accepted, so the limit cannot be set below what is already given out.
      const std::int64_t used =
          Int(db.Query("SELECT count(*) FROM activations WHERE licence = ?", {id}).at(0).at(0)) +
          Int(db.Query("SELECT count(*) FROM leases WHERE licence = ? AND expires > ?",
                       {id, Num(Now())})
                  .at(0)
                  .at(0));
      if (*c.seats < used) {
        throw Refused(409, "seats: " + std::to_string(used) + " are in use, more than " +
                               std::to_string(*c.seats));
      }
      db.Query("UPDATE licences SET seats = ? WHERE id = ?", {Num(*c.seats), id});
      detail["seats"] = *c.seats;
    }
    if (c.expires) {
      // An empty inner optional means the expiry was given as null: it stores NULL, and the
      // licence no longer ends.
      const auto& e = *c.expires;
      db.Query("UPDATE licences SET expires = ? WHERE id = ?", {e ? Num(*e) : Value(), id});
      detail["expires"] = e ? json(qzcli::FormatDate(*e)) : json(nullptr);
    }
    if (c.claims) {
      // Merged into the claims as they stand within this transaction.
      auto claims = json::parse(Text(rows[0][1])).get<std::map<std::string, std::string>>();
      // With a=1 and b=2 stored, a patch that sets b to null and c to 3 leaves a=1 and c=3.
      // Removing a claim that is not there does nothing.
      for (const auto& [name, value] : *c.claims) {
        if (value) {
          claims[name] = *value;
        } else {
          claims.erase(name);
        }
      }
      // The merged set is checked, not the patch, because the whole set is what a token will
      // carry.
      CheckClaims(claims);
      db.Query("UPDATE licences SET claims = ? WHERE id = ?", {json(claims).dump(), id});
      detail["claims"] = claims;
    }
    for (const auto& [column, value] :
         {std::pair<const char*, const std::optional<Value>&>{"customer", customer},
          {"email", email},
          {"reference", reference}}) {
      // Skips fields the change did not name; a null Value goes on and clears the column. The
      // column names come from the list above and not from the request.
      if (!value) continue;
      db.Query(std::string("UPDATE licences SET ") + column + " = ? WHERE id = ?", {*value, id});
      detail[column] = TextOrNull(*value);
    }
    if (c.transfers) {
      db.Query("UPDATE licences SET transfers = ? WHERE id = ?", {Num(*c.transfers), id});
      detail["transfers"] = *c.transfers;
    }
    // Setting the status it already has writes nothing and adds nothing to the event.
    if (c.status && *c.status != was) {
      db.Query("UPDATE licences SET status = ? WHERE id = ?", {*c.status, id});
      detail["status"] = *c.status;
    }
    if (!detail.empty()) {
      // A revocation alone is recorded as licence.revoke; together with other changes it is a
      // licence.update with all of them in detail. *c.status is read only after detail is known to
      // hold a status, which means c.status was set.
      const bool revoke = detail.size() == 1 && detail.contains("status") && *c.status == "revoked";
      RecordEvent(db, {actor, revoke ? "licence.revoke" : "licence.update", id, "", detail}, now);
    }
    t.Commit();
  }
  // Read back after the commit, so the answer shows the licence as stored.
  return LicenceJson(db, id);
}

std::string MachineOfRecord(const std::string& record, const std::string& app) {
  // The exact size has to be settled first: the memcpy below reads that many bytes from record.
  if (record.size() != sizeof(_MachineInfo)) {
    throw Refused(400, "a machine record is " + std::to_string(sizeof(_MachineInfo)) +
                           " bytes, not " + std::to_string(record.size()));
  }
  if (std::all_of(record.begin(), record.end(), [](char c) { return c == 0; })) {
    throw Refused(400, "the all-zero record identifies no machine");
  }
  _MachineInfo info;
  std::memcpy(&info, record.data(), sizeof info);
  // Every machine without the interface the record is made from yields it.
  if (std::all_of(std::begin(info.MacAddress), std::end(info.MacAddress),
                  [](unsigned char b) { return b == 0; })) {
    throw Refused(400, "the record's address is all zeros: it identifies no machine");
  }
  char id[33];
  int len = sizeof id;
  if (QZ_GetMachineID(&info, id, &len) == nullptr) throw Refused(400, "not a machine record");
  // The identifier is taken by its length of 32, not up to a terminator, and checked for its form
  // before use.
  std::string machine(id, 32);
  if (!IsMachineId(machine)) throw Refused(400, "the record identifies no machine");
  // With an app named, the seat goes to the library's identifier for this machine and app, not to
  // the machine's own.
  if (app.empty()) return machine;
  return qz::AppSpecificId(machine, app);
}

// Joins two reports: seats and use per product, and activations and refusals for each of the last
// 30 days.
json Overview(Db& db, const std::vector<std::string>& products, std::int64_t now) {
  std::string only, onlyProducts;
  std::vector<Value> params;
  // Both statements are narrowed by the same list of products: the first binds params alone, the
  // second binds the start day before them. An empty list leaves both covering everything.
  if (!products.empty()) {
    onlyProducts = " AND p.name IN (?";
    for (std::size_t i = 1; i < products.size(); ++i) onlyProducts += ", ?";
    onlyProducts += ")";
    only = " AND l.product IN (?";
    for (std::size_t i = 1; i < products.size(); ++i) only += ", ?";
    only += ")";
    params.insert(params.end(), products.begin(), products.end());
  }
  json perProduct = json::array();
  // The status test stands in the join's ON and not in WHERE, so a product without an active
  // licence still gives a row; coalesce turns its NULL sums into 0.
  for (const Row& r : db.Query(
           "SELECT p.name, coalesce(sum(l.seats), 0), coalesce(sum((SELECT count(*) FROM "
           "activations a WHERE a.licence = l.id)), 0) FROM products p LEFT JOIN licences l ON "
           "l.product = p.name AND l.status = 'active' WHERE 1 = 1" +
               onlyProducts + " GROUP BY p.name ORDER BY p.name",
           params)) {
    // cppcheck-suppress useStlAlgorithm ; a row to an object reads best as a loop
    perProduct.push_back({{"product", Text(r[0])}, {"seats", Int(r[1])}, {"used", Int(r[2])}});
  }
  // A day is the number of whole days since the epoch, so days change at midnight UTC. today - 29
  // up to today makes 30 days, the last one still running.
  const std::int64_t today = now / kDay;
  std::vector<Value> eventParams = {Num((today - 29) * kDay)};
  eventParams.insert(eventParams.end(), params.begin(), params.end());
  const std::string byProduct =
      products.empty() ? ""
                       : " AND e.licence IN (SELECT l.id FROM licences l WHERE 1 = 1" + only + ")";
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> counts;
  // Integer division puts the events of a day in one group: times 172800 to 259199 all give day 2.
  for (const Row& r :
       db.Query("SELECT e.at / 86400, e.action, count(*) FROM events e WHERE e.at >= "
                "? AND e.action IN ('seat.activate', 'activation.refused')" +
                    byProduct + " GROUP BY e.at / 86400, e.action",
                eventParams)) {
    auto& c = counts[Int(r[0])];
    (Text(r[1]) == "seat.activate" ? c.first : c.second) += Int(r[2]);
  }
  json days = json::array();
  for (std::int64_t d = today - 29; d <= today; ++d) {
    // Indexing the map makes a pair of zeros for a day without events, so the list has no gaps.
    const auto c = counts[d];
    days.push_back({{"day", qzcli::FormatDate(d * kDay).substr(0, 10)},
                    {"activations", c.first},
                    {"refusals", c.second}});
  }
  return {{"products", perProduct}, {"days", days}};
}

// Gives a machine an offline seat and answers with its signed token: 201 for a new seat, 200 when
// the machine already held one. The licence must be a node licence, active and not expired.
Outcome AddOfflineSeat(Db& db, const std::string& id, const std::string& machine,
                       const std::string& actor, std::int64_t now) {
  if (!IsMachineId(machine)) {
    throw Refused(400, "machine is not an identifier (32 lowercase hex digits)");
  }
  std::string kid;
  qz::LicenceClaims claims;
  std::int64_t used = 0, seats = 0;
  Value expires;
  int status = 201;
  {
    Transaction t(db, true);
    // The lock on the licence's row makes requests for its seats wait for each other, so two of
    // them cannot both count the last one as free.
    const auto rows = db.Query(
        "SELECT l.seats, l.expires, l.status, l.claims, p.kid, p.issuer, p.audience, "
        "p.offline_days, l.kind FROM licences l JOIN products p ON p.name = l.product WHERE "
        "l.id = ?" +
            db.LockRows("l"),
        {id});
    if (rows.empty()) throw Refused(404, "unknown licence");
    const Row& r = rows[0];
    seats = Int(r[0]);
    expires = r[1];
    if (Text(r[8]) == "floating") throw Refused(400, "a floating licence has leases, not seats");
    if (Text(r[2]) != "active") throw Refused(403, "licence " + Text(r[2]));
    if (expires && Int(expires) <= now) throw Refused(403, "licence expired");
    kid = Text(r[4]);
    // The token ends when the licence does. For a licence without end it lasts offline_days from
    // now: 90 days gives now + 7776000.
    claims.expires = expires ? Int(expires) : now + Int(r[7]) * kDay;
    const auto held =
        db.Query("SELECT id FROM activations WHERE licence = ? AND machine = ?", {id, machine});
    std::string activationId;
    // A machine that already holds a seat keeps its row and id, and an online seat turns offline.
    // No free seat is needed, so this works on a full licence too.
    if (!held.empty()) {
      status = 200;
      activationId = Text(held[0][0]);
      db.Query(
          "UPDATE activations SET kind = 'offline', last_seen = ?, token_kid = ?, token_expires "
          "= ? WHERE id = ?",
          {Num(now), kid, Num(*claims.expires), activationId});
    } else {
      used = Int(db.Query("SELECT count(*) FROM activations WHERE licence = ?", {id}).at(0).at(0));
      // The test is not equality because the machine is not counted yet: with 3 seats, a used of 2
      // leaves room for it and 3 does not.
      if (used >= seats) throw Refused(409, "no seat left");
      activationId = RandomHex(16);
      db.Query(
          "INSERT INTO activations (id, licence, machine, first_seen, last_seen, kind, token_kid, "
          "token_expires) VALUES (?, ?, ?, ?, ?, 'offline', ?, ?)",
          {activationId, id, machine, Num(now), Num(now), kid, Num(*claims.expires)});
    }
    // Counted again after the write, so the answer includes this seat in both cases.
    used = Int(db.Query("SELECT count(*) FROM activations WHERE licence = ?", {id}).at(0).at(0));
    claims.subject = machine;
    claims.issuedAt = now;
    if (r[5]) claims.issuer = *r[5];
    if (r[6]) claims.audience = *r[6];
    claims.extra = json::parse(Text(r[3])).get<std::map<std::string, std::string>>();
    // Ties the token to its activation row. It is set after the stored claims are read in, which
    // CheckClaims keeps free of a jti.
    claims.extra["jti"] = activationId;
    RecordEvent(db,
                {actor,
                 "seat.add_offline",
                 id,
                 machine,
                 {{"token_expires", qzcli::FormatDate(*claims.expires)}}},
                now);
    t.Commit();
  }
  // Signed after the commit, from values copied out of the row, so the key work holds no lock.
  Outcome o = Reply(status,
                    {{"token", SignSeat(db, kid, claims)},
                     {"machine", machine},
                     {"seats", {{"used", used}, {"total", seats}}},
                     {"expires", DateOrNull(expires)},
                     {"token_expires", qzcli::FormatDate(*claims.expires)}},
                    id);
  return o;
}

// The vendor's way to free a seat: it takes online and offline ones alike and adds nothing to
// transfers, so it does not use up the customer's deactivations. It returns false, with nothing
// written, when the machine holds no seat.
bool ReleaseSeatAs(Db& db, const std::string& id, const std::string& machine,
                   const std::string& actor, std::int64_t now) {
  Transaction t(db, true);
  const auto held =
      db.Query("SELECT kind FROM activations WHERE licence = ? AND machine = ?", {id, machine});
  if (held.empty()) return false;
  db.Query("DELETE FROM activations WHERE licence = ? AND machine = ?", {id, machine});
  RecordEvent(db, {actor, "seat.release", id, machine, {{"kind", Text(held[0][0])}}}, now);
  t.Commit();
  return true;
}

void Record(Db& db, const std::string& actor, const std::string& action, const std::string& licence,
            const json& detail) {
  // A null detail is stored as an empty object, so a reader of events can count on an object.
  RecordEventAlone(db, {actor, action, licence, "", detail.is_null() ? json::object() : detail},
                   Now());
}

// Wraps Activate with the event and the metric. 201 means a new seat and 200 a seat the machine
// already had; every other status counts as refused, with its status and words kept in the event.
// The event is written quietly, so a failure to store it does not cost the customer the seat.
Outcome ActivateAs(Db& db, const std::string& key, const std::string& machine,
                   const std::string& actor, std::int64_t now) {
  Outcome o = Activate(db, key, machine, now);
  Event e{actor, "", o.licenceId, machine, json::object()};
  if (o.status == 201 || o.status == 200) {
    e.action = o.status == 201 ? "seat.activate" : "seat.renew";
    CountActivation(o.status == 201 ? "activated" : "renewed", o.status);
  } else {
    e.action = "activation.refused";
    e.detail = {{"status", o.status}, {"error", o.body.value("error", "")}};
    CountActivation("refused", o.status);
  }
  RecordQuietly(db, e, now);
  return o;
}

Transfers TransfersOf(Db& db, const std::string& id, std::int64_t allowed, std::int64_t now) {
  Transfers t;
  t.allowed = allowed;
  const auto recent = db.Query("SELECT at FROM transfers WHERE licence = ? AND at > ? ORDER BY at",
                               {id, Num(now - kTransferWindow)});
  t.used = static_cast<std::int64_t>(recent.size());
  // With 2 allowed and deactivations at times 10, 20 and 30, the index is 3 - 2 = 1: a new one
  // becomes possible when the one at 20 leaves the window, as only the one at 30 counts then.
  // There can be more than allowed when the vendor has lowered the number. An allowance of 0 gives
  // no nextAt, as waiting would not help.
  if (allowed > 0 && t.used >= allowed) {
    // The window frees its oldest deactivation first.
    t.nextAt = Int(recent[recent.size() - static_cast<std::size_t>(allowed)][0]) + kTransferWindow;
  }
  return t;
}

Outcome DeactivateAs(Db& db, const std::string& key, const std::string& machine,
                     const std::string& actor, std::int64_t now) {
  return DeactivateByHashAs(db, LicenceKeyHash(key), machine, actor, now);
}

// The customer's own release of an online seat, by the key's hash so that an account session can
// use it too. Each answer other than 204 leaves the seat in place and records an
// activation.refused event.
Outcome DeactivateByHashAs(Db& db, const std::string& hash, const std::string& machine,
                           const std::string& actor, std::int64_t now) {
  std::string id;
  // id is captured by reference and read at the time of the call: refusals before the licence is
  // found carry an empty id, later ones the licence's.
  const auto refuse = [&](int status, const std::string& words) {
    Outcome o = Refusal(status, words, id);
    RecordQuietly(db,
                  {actor,
                   "activation.refused",
                   id,
                   machine,
                   {{"status", status}, {"error", words}, {"request", "deactivate"}}},
                  now);
    return o;
  };
  if (hash.empty()) return refuse(404, "unknown licence");
  std::optional<std::int64_t> nextAt;
  std::int64_t allowed = 0;
  {
    // Refusals inside this block commit first, because refuse writes its event on its own and this
    // transaction should be finished by then.
    Transaction t(db, true);
    const auto rows = db.Query(
        "SELECT id, transfers FROM licences l WHERE key_hash = ?" + db.LockRows("l"), {hash});
    if (rows.empty()) {
      t.Commit();
      return refuse(404, "unknown licence");
    }
    id = Text(rows[0][0]);
    allowed = Int(rows[0][1]);
    const auto held =
        db.Query("SELECT kind FROM activations WHERE licence = ? AND machine = ?", {id, machine});
    if (held.empty()) {
      t.Commit();
      return refuse(404, "that machine holds no seat");
    }
    // Deleting the row would not shorten the token already given out, which runs to its own
    // expiry.
    if (Text(held[0][0]) == "offline") {
      t.Commit();
      return refuse(403, "an offline seat is freed by the vendor only");
    }
    // Zero has to be caught before TransfersOf: that returns no nextAt for it, which would read
    // below as leave to go ahead.
    if (allowed == 0) {
      t.Commit();
      return refuse(403, "this licence allows no deactivation: the vendor frees its seats");
    }
    nextAt = TransfersOf(db, id, allowed, now).nextAt;
    // Freeing the seat, counting the transfer and recording the event commit together. The sweep
    // takes rows at or before the bound, exactly those that TransfersOf no longer counts.
    if (!nextAt) {
      db.Query("DELETE FROM activations WHERE licence = ? AND machine = ?", {id, machine});
      db.Query("INSERT INTO transfers (licence, at) VALUES (?, ?)", {id, Num(now)});
      db.Query("DELETE FROM transfers WHERE licence = ? AND at <= ?",
               {id, Num(now - kTransferWindow)});
      RecordEvent(db, {actor, "seat.deactivate", id, machine, json::object()}, now);
    }
    t.Commit();
  }
  // Answered after the block, when the transaction has ended. The wait is at least 1 second, so
  // Retry-After cannot tell a client to try again at once.
  if (nextAt) {
    const std::int64_t wait = std::max<std::int64_t>(1, *nextAt - now);
    Outcome o =
        refuse(429, "at most " + std::to_string(allowed) +
                        (allowed == 1 ? " deactivation" : " deactivations") +
                        " in 30 days: the next is possible from " + qzcli::FormatDate(*nextAt));
    o.headers["Retry-After"] = std::to_string(wait);
    return o;
  }
  return Reply(204, nullptr, id);
}

// --- The management API's routes -------------------------------------------
namespace {

// licences/ID/activations gives three parts. One trailing slash is ignored, so licences/ gives one
// part, and an empty path gives none. Empty parts in the middle are kept.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    parts.push_back(path.substr(at, end - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

json Body(const AdminRequest& r, std::initializer_list<const char*> members) {
  json body;
  try {
    body = JsonObjectBody(r.body);
  } catch (const std::invalid_argument& e) {
    throw Refused(400, e.what());
  }
  // A member that is not listed is refused rather than ignored, so a misspelt expires cannot
  // silently create a licence without end.
  for (const auto& item : body.items()) {
    // cppcheck-suppress useStlAlgorithm ; the member's name goes into the refusal
    if (std::find(members.begin(), members.end(), item.key()) == members.end()) {
      throw Refused(400, "unknown member " + item.key());
    }
  }
  return body;
}

// The member must be present, so callers test contains first; the same goes for the other readers
// below. 5.0 is refused, being a floating-point number in JSON. The range keeps the cast to int
// from losing digits.
int IntMember(const json& body, const char* name) {
  const json& v = body.at(name);
  if (!v.is_number_integer()) throw Refused(400, std::string(name) + " is not an integer");
  const auto n = v.get<std::int64_t>();
  if (n < -1000000000 || n > 1000000000) throw Refused(400, std::string(name) + " is out of range");
  return static_cast<int>(n);
}

std::string StringMember(const json& body, const char* name) {
  const json& v = body.at(name);
  if (!v.is_string()) throw Refused(400, std::string(name) + " is not a string");
  return v.get<std::string>();
}

// Null becomes nullopt, meaning no expiry. An absent member is for the caller to tell apart.
std::optional<std::int64_t> DateMember(const json& body, const char* name) {
  const json& v = body.at(name);
  if (v.is_null()) return std::nullopt;
  std::int64_t t = 0;
  if (!v.is_string() || !qzcli::ParseDate(v.get<std::string>(), &t)) {
    throw Refused(400, std::string(name) + " is not a date (2027-12-31T00:00:00Z)");
  }
  return t;
}

// For a new licence, where a null claim is refused; ClaimsPatch is the reader that takes null as a
// removal.
std::map<std::string, std::string> ClaimsMember(const json& body) {
  const json& v = body.at("claims");
  if (!v.is_object()) throw Refused(400, "claims is not an object");
  std::map<std::string, std::string> claims;
  for (const auto& item : v.items()) {
    if (!item.value().is_string()) throw Refused(400, "claim " + item.key() + " is not a string");
    claims[item.key()] = item.value().get<std::string>();
  }
  return claims;
}

// A customer's text member: a string, or null for none.
std::optional<std::string> CustomerMember(const json& body, const char* name) {
  if (body.at(name).is_null()) return std::nullopt;
  return StringMember(body, name);
}

// The claims of a PATCH, a JSON merge patch: a member set to null is removed.
std::map<std::string, std::optional<std::string>> ClaimsPatch(const json& body) {
  const json& v = body.at("claims");
  if (!v.is_object()) throw Refused(400, "claims is not an object");
  std::map<std::string, std::optional<std::string>> patch;
  for (const auto& item : v.items()) {
    if (item.value().is_null()) {
      patch[item.key()] = std::nullopt;
    } else if (item.value().is_string()) {
      patch[item.key()] = item.value().get<std::string>();
    } else {
      throw Refused(400, "claim " + item.key() + " is not a string (null removes it)");
    }
  }
  return patch;
}

std::optional<std::string> QueryParam(const AdminRequest& r, const char* name) {
  const auto it = r.query.find(name);
  if (it == r.query.end()) return std::nullopt;
  return it->second;
}

int Limit(const AdminRequest& r) {
  const auto text = QueryParam(r, "limit");
  if (!text) return 100;
  // At most 4 digits are let through to stoi, so it can neither throw nor overflow. 0 and 1001 are
  // refused, and without the parameter a page has 100 entries.
  if (text->empty() || text->size() > 4 ||
      text->find_first_not_of("0123456789") != std::string::npos || std::stoi(*text) < 1 ||
      std::stoi(*text) > 1000) {
    throw Refused(400, "limit: 1 to 1000");
  }
  return std::stoi(*text);
}

// Reads both the standard alphabet and the URL one, with or without padding. Each character adds 6
// bits and a byte leaves once 8 are there. For TWFu, T and W are 19 and 22: 19 * 64 + 22 = 1238,
// and shifted right by the 4 bits left over that is 77, the letter M.
std::string Base64Decode(const std::string& text) {
  std::string out;
  unsigned bits = 0;
  int have = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const char c = text[i];
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+' || c == '-') v = 62;
    if (c == '/' || c == '_') v = 63;
    if (v < 0) throw Refused(400, "record is not base64");
    bits = (bits << 6) | static_cast<unsigned>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((bits >> have) & 0xff);
    }
  }
  // After the first equals sign nothing but more of them may follow.
  for (; i < text.size(); ++i) {
    if (text[i] != '=') throw Refused(400, "record is not base64");
  }
  return out;
}

// For a product the caller names itself, where a plain 403 is the answer; LicenceFor hides a
// licence behind a 404 instead.
void Require(const AdminToken& t, const std::string& product) {
  if (!t.Covers(product)) throw Refused(403, "this token is not for product '" + product + "'");
}

// A licence of a product the token does not cover is unknown to it, as one
// that does not exist: its answer tells nothing of other products' keys.
std::string LicenceFor(Db& db, const AdminToken& t, const std::string& idOrKey) {
  std::string id = LicenceIdOf(db, idOrKey);
  if (!t.Covers(LicenceProduct(db, id))) throw Refused(404, "unknown licence");
  return id;
}

// webhooks, webhooks/ID, webhooks/ID/deliveries and webhooks/ID/test.
Outcome WebhookRoute(Db& db, const AdminRequest& r, const std::vector<std::string>& p,
                     const AdminToken& token, std::int64_t now) {
  const std::string actor = "token:" + token.name;
  const std::string sub = p.size() == 3 ? p[2] : "";
  if (p.size() > 3 || (p.size() == 3 && sub != "deliveries" && sub != "test")) {
    throw Refused(404, "not found");
  }
  // The path's shape decides the method: the collection is listed or added to, a single webhook
  // can only be removed, deliveries are read and a test is posted.
  const bool allowed = p.size() == 1   ? r.method == "GET" || r.method == "POST"
                       : p.size() == 2 ? r.method == "DELETE"
                                       : r.method == (sub == "deliveries" ? "GET" : "POST");
  if (!allowed) throw Refused(405, "method not allowed");
  // Every product's events reach an endpoint: a token of some products has none.
  if (!token.products.empty()) throw Refused(403, "webhooks need a token for every product");
  // Checked after shape and method, so a wrong path or method gets its 404 or 405 whatever the
  // token's rights.
  if (r.method != "GET" && token.readOnly) throw Refused(403, "this token may only read");
  if (p.size() == 1 && r.method == "GET") {
    return Reply(200, {{"webhooks", ListWebhooks(db)}, {"next", nullptr}});
  }
  if (p.size() == 1) {
    const json body = Body(r, {"url", "events", "description"});
    if (!body.contains("url")) throw Refused(400, "url is required");
    WebhookSpec s;
    s.url = StringMember(body, "url");
    // Left out, events stays as WebhookSpec has it by default, and AddWebhook decides what that
    // means.
    if (body.contains("events")) {
      const json& e = body["events"];
      if (!e.is_array() ||
          !std::all_of(e.begin(), e.end(), [](const json& v) { return v.is_string(); })) {
        throw Refused(400, "events is not an array of strings");
      }
      s.events = e.get<std::vector<std::string>>();
    }
    // A null description counts as one not given.
    if (body.contains("description") && !body["description"].is_null()) {
      s.description = StringMember(body, "description");
    }
    return Reply(201, AddWebhook(db, s, actor, now));
  }
  if (p.size() == 2) {
    RemoveWebhook(db, p[1], actor, now);
    return Reply(204, nullptr);
  }
  if (sub == "deliveries") {
    return Reply(200, WebhookDeliveries(db, p[1], QueryParam(r, "after"), Limit(r)));
  }
  return Reply(202, {{"message", SendTestMessage(db, p[1], now)}});
}

Outcome Route(Db& db, const AdminRequest& r, const AdminToken& token, std::int64_t now) {
  const std::vector<std::string> p = Split(r.path);
  if (!p.empty() && p[0] == "webhooks") return WebhookRoute(db, r, p, token, now);
  const std::string actor = "token:" + token.name;
  // A search by POST keeps what it looks for (a key, perhaps) out of the URL.
  const bool search = p.size() == 2 && p[0] == "licences" && p[1] == "search";
  // Searching only reads, though it is a POST, so a read-only token may use it.
  const bool reading = r.method == "GET" || (search && r.method == "POST");
  const auto allow = [&r](std::initializer_list<const char*> methods) {
    if (std::none_of(methods.begin(), methods.end(),
                     [&r](const char* m) { return r.method == m; })) {
      throw Refused(405, "method not allowed");
    }
  };
  // Settles which paths exist before any method is looked at. events and overview stand alone;
  // under a licence there are rekey, with nothing after it, and activations, with or without a
  // machine. Anything else is a 404.
  if (p.empty() || (p[0] != "licences" && p[0] != "events" && p[0] != "overview") || p.size() > 4 ||
      (p[0] != "licences" && p.size() != 1) ||
      (p.size() >= 3 && p[2] != "activations" && (p[2] != "rekey" || p.size() != 3))) {
    throw Refused(404, "not found");
  }
  // From here the number of parts is enough to pick the methods: 1 a collection, 2 a licence or
  // the search, 3 a rekey or a new seat, 4 a seat to free. GET on licences/search is therefore a
  // 405, not a lookup of a licence named search.
  if (p.size() == 1) {
    allow(p[0] != "licences" ? std::initializer_list<const char*>{"GET"}
                             : std::initializer_list<const char*>{"GET", "POST"});
  } else if (p.size() == 2 && !search) {
    allow({"GET", "PATCH"});
  } else if (p.size() <= 3) {  // the search, or an action on a licence
    allow({"POST"});
  } else {
    allow({"DELETE"});
  }
  // Comes before any licence is looked up, so a read-only token is refused without touching the
  // database.
  if (!reading && token.readOnly) throw Refused(403, "this token may only read");

  if (p[0] == "overview") return Reply(200, Overview(db, token.products, now));
  if (p[0] == "events") {
    EventQuery q;
    q.limit = Limit(r);
    q.after = QueryParam(r, "after");
    if (const auto since = QueryParam(r, "since")) {
      std::int64_t t = 0;
      if (!qzcli::ParseDate(*since, &t)) throw Refused(400, "since is not a date");
      q.since = t;
    }
    // The filter may be given as an id or a key, and a licence outside the token's products is a
    // 404 and not an empty list.
    if (const auto licence = QueryParam(r, "licence")) {
      q.licence = LicenceFor(db, token, *licence);
    }
    q.products = token.products;
    if (const auto order = QueryParam(r, "order")) {
      if (*order != "asc" && *order != "desc") throw Refused(400, "order: asc or desc");
      q.oldestFirst = *order == "asc";
    }
    // ListEvents reports a bad query with invalid_argument, which HandleAdminAs does not catch;
    // here it becomes a 400.
    try {
      return Reply(200, ListEvents(db, q));
    } catch (const std::invalid_argument& e) {
      throw Refused(400, e.what());
    }
  }
  if ((p.size() == 1 && reading) || search) {
    // The list's parameters, from the query or from a search's body.
    AdminRequest terms = r;
    // A search's body is turned into query parameters, replacing those of the URL, so list and
    // search share the code and checks below.
    if (search) {
      const json body = Body(r, {"q", "product", "status", "after", "limit"});
      terms.query.clear();
      for (const auto& item : body.items()) {
        const std::string& name = item.key();
        // limit is a number in the body and text in a query. Turned to text it meets the checks of
        // Limit: -5 fails on its minus sign.
        terms.query[name] = name == "limit" ? std::to_string(IntMember(body, name.c_str()))
                                            : StringMember(body, name.c_str());
      }
    }
    LicenceQuery q;
    q.limit = Limit(terms);
    q.after = QueryParam(terms, "after");
    q.product = QueryParam(terms, "product");
    q.status = QueryParam(terms, "status");
    q.search = QueryParam(terms, "q");
    // An empty search means no search; as a pattern it would leave out licences that have no text
    // to match.
    if (q.search && q.search->empty()) q.search.reset();
    // Naming a product the token does not cover is refused openly. Without a product, the token's
    // own list narrows the result.
    if (q.product) Require(token, *q.product);
    q.products = token.products;
    // Read from r, not terms: a search's body has no format member, so a search asks for CSV in
    // its URL.
    const auto format = QueryParam(r, "format");
    if (format && *format != "csv" && *format != "json") throw Refused(400, "format: json or csv");
    if (format == "csv") {
      // Every licence the filters match, not a page.
      q.limit = 0;
      q.after.reset();
      Outcome o = Reply(200, LicencesCsv(LicencePage(db, q)["licences"]));
      o.headers["Content-Type"] = "text/csv; charset=utf-8";
      return o;
    }
    return Reply(200, LicencePage(db, q));
  }
  if (p.size() == 1) {
    const json body = Body(r, {"product", "seats", "expires", "claims", "transfers", "customer",
                               "email", "reference", "kind", "lease_seconds", "borrow_days"});
    if (!body.contains("product") || !body.contains("seats")) {
      throw Refused(400, "product and seats are required");
    }
    // The spec starts from its defaults and takes what the body names; ranges and texts are
    // checked by CreateLicenceAs. The token's right to the product is checked here, as that
    // function knows only the actor's name.
    LicenceSpec s;
    s.product = StringMember(body, "product");
    Require(token, s.product);
    s.seats = IntMember(body, "seats");
    if (body.contains("expires")) s.expires = DateMember(body, "expires");
    // Compared with the request's now, so an expiry at this very second is refused too.
    if (s.expires && *s.expires <= now) throw Refused(400, "expires is in the past");
    if (body.contains("claims")) s.claims = ClaimsMember(body);
    if (body.contains("transfers")) s.transfers = IntMember(body, "transfers");
    if (body.contains("customer")) s.customer = CustomerMember(body, "customer");
    if (body.contains("email")) s.email = CustomerMember(body, "email");
    if (body.contains("reference")) s.reference = CustomerMember(body, "reference");
    if (body.contains("kind")) {
      const std::string kind = StringMember(body, "kind");
      if (kind != "node" && kind != "floating") throw Refused(400, "kind: node or floating");
      s.floating = kind == "floating";
    }
    if (body.contains("lease_seconds")) s.leaseSeconds = IntMember(body, "lease_seconds");
    if (body.contains("borrow_days")) s.borrowDays = IntMember(body, "borrow_days");
    const NewLicence n = CreateLicenceAs(db, s, actor, now);
    // LicenceJson has no key to show, so it is added here from the new licence.
    json out = LicenceJson(db, n.id);
    out["key"] = n.key;
    return Reply(201, out, n.id);
  }
  // Turns the id or key in the path into the id and checks the token's right to it, so the
  // operations below need no check of their own.
  const std::string id = LicenceFor(db, token, p[1]);
  if (p.size() == 2 && reading) return Reply(200, LicenceJson(db, id), id);
  if (p.size() == 2) {
    const json body = Body(
        r, {"status", "seats", "expires", "claims", "transfers", "customer", "email", "reference"});
    // Each field is set only if the body names it. That is what tells expires null, which removes
    // the expiry, from a body without expires, which leaves it as it is.
    LicenceChange c;
    if (body.contains("status")) c.status = StringMember(body, "status");
    if (body.contains("seats")) c.seats = IntMember(body, "seats");
    if (body.contains("expires")) c.expires = DateMember(body, "expires");
    if (body.contains("claims")) c.claims = ClaimsPatch(body);
    if (body.contains("transfers")) c.transfers = IntMember(body, "transfers");
    if (body.contains("customer")) c.customer = CustomerMember(body, "customer");
    if (body.contains("email")) c.email = CustomerMember(body, "email");
    if (body.contains("reference")) c.reference = CustomerMember(body, "reference");
    return Reply(200, UpdateLicence(db, id, c, actor, now), id);
  }
  if (p.size() == 3 && p[2] == "rekey") {
    // Any other body is refused, so a caller does not believe that a member sent along was
    // applied.
    if (!r.body.empty() && r.body != "{}") throw Refused(400, "rekey takes no body");
    const NewLicence n = RekeyLicence(db, id, actor, now);
    return Reply(201, {{"id", n.id}, {"key", n.key}}, id);
  }
  if (p.size() == 3) {
    const json body = Body(r, {"machine", "record", "app"});
    // Equal means both or neither were given; exactly one is needed to say which machine is meant.
    if (body.contains("machine") == body.contains("record")) {
      throw Refused(400, "give machine or record");
    }
    const std::string app = body.contains("app") ? StringMember(body, "app") : "";
    std::string machine;
    if (body.contains("record")) {
      machine = MachineOfRecord(Base64Decode(StringMember(body, "record")), app);
    } else {
      machine = StringMember(body, "machine");
      // An identifier given as machine is taken as it stands, with no app worked into it, so app
      // beside it is refused rather than ignored.
      if (!app.empty()) throw Refused(400, "app goes with record only");
    }
    return AddOfflineSeat(db, id, machine, actor, now);
  }
  // The fourth part is the machine. One without a seat is a 404, so repeating the DELETE answers
  // 404 and not a second 204.
  if (!ReleaseSeatAs(db, id, p[3], actor, now)) {
    throw Refused(404, "that machine holds no seat");
  }
  return Reply(204, nullptr, id);
}

}  // namespace

Outcome HandleAdminAs(Db& db, const AdminRequest& r, const AdminToken& token, std::int64_t now) {
  // Refusals become outcomes inside this function, so Idempotently is handed a plain answer for
  // them as for a success. Other exceptions, DbError among them, pass through to the caller.
  const auto route = [&]() -> Outcome {
    try {
      return Route(db, r, token, now);
    } catch (const Refused& e) {
      return Refusal(e.status, e.what());
    }
  };
  // Just a POST that brings a key is matched against earlier requests, by token, key, path and
  // body. A POST without one runs each time it is sent, so a repeated create makes a second
  // licence.
  if (r.method != "POST" || !r.idempotencyKey) return route();
  return Idempotently(db, {token.name, r.bearer, *r.idempotencyKey, r.path, r.body}, now, route);
}

}  // namespace qzserver
