// Leases of floating licences over db.h's statements.
#include "server/leases.h"

#include <qz/licence.h>

#include <algorithm>

#include "common/dates.h"
#include "server/admin.h"
#include "server/events.h"
#include "server/keys.h"
#include "server/metrics.h"
#include "server/product_keys.h"

namespace qzserver {
namespace {

using nlohmann::json;

// The licence's row and its product's signing terms, as a lease needs them.
constexpr const char* kLicenceSql =
    "SELECT l.id, l.seats, l.expires, l.status, l.claims, p.kid, p.issuer, p.audience, "
    "l.kind, l.lease_seconds, l.borrow_days FROM licences l JOIN products p ON p.name = "
    "l.product WHERE l.key_hash = ?";

// One row of kLicenceSql. Columns that may be null stay a Value; leaseSeconds has its default for
// a licence that sets none.
struct Licence {
  std::string id, kid, kind;
  std::int64_t seats = 0, leaseSeconds = kDefaultLeaseSeconds, borrowDays = 0;
  Value expires, issuer, audience;
  std::string status, claims;
};

// Reads the columns by position, so a change to the SELECT list must be matched here. With `lock`,
// the clause for the alias l is added, which is of use only inside a transaction.
std::optional<Licence> FindByKey(Db& db, const std::string& hash, bool lock) {
  const auto rows = db.Query(kLicenceSql + (lock ? db.LockRows("l") : std::string()), {hash});
  if (rows.empty()) return std::nullopt;
  const Row& r = rows[0];
  Licence l;
  l.id = Text(r[0]);
  l.seats = Int(r[1]);
  l.expires = r[2];
  l.status = Text(r[3]);
  l.claims = Text(r[4]);
  l.kid = Text(r[5]);
  l.issuer = r[6];
  l.audience = r[7];
  l.kind = Text(r[8]);
  // A null column leaves the default of 900 seconds in place.
  if (r[9]) l.leaseSeconds = Int(r[9]);
  l.borrowDays = Int(r[10]);
  return l;
}

// Why the licence gives no lease now, or "".
std::string Unusable(const Licence& l, std::int64_t now) {
  if (l.kind != "floating") return "not a floating licence: activate it (POST /v1/activations)";
  if (l.status != "active") return "licence " + l.status;
  if (l.expires && Int(l.expires) <= now) return "licence expired";
  return "";
}

// Deletes the licence's lapsed leases, each recorded as lease.lapse.
void Lapse(Db& db, const std::string& licenceId, std::int64_t now) {
  // A lease ending exactly now lapses here, while LeasesOut counts only ends after now: at now =
  // 1000 an end of 1000 is gone and 1001 still holds its seat. Keep the two comparisons opposite.
  const auto gone = db.Query(
      "DELETE FROM leases WHERE licence = ? AND expires <= ? RETURNING id, machine, expires",
      {licenceId, Num(now)});
  for (const Row& g : gone) {
    RecordEvent(db,
                {"server",
                 "lease.lapse",
                 licenceId,
                 Text(g[1]),
                 {{"lease", Text(g[0])}, {"ended", qzcli::FormatDate(Int(g[2]))}}},
                now);
  }
}

// Filters by end as well, so lapsed rows not yet deleted do not count, as when HeartbeatLease asks
// without calling Lapse.
std::int64_t LeasesOut(Db& db, const std::string& licenceId, std::int64_t now) {
  return Int(db.Query("SELECT count(*) FROM leases WHERE licence = ? AND expires > ?",
                      {licenceId, Num(now)})
                 .at(0)
                 .at(0));
}

// The lease's reply, its token signed outside any transaction.
Outcome Granted(Db& db, int status, const Licence& l, const std::string& leaseId,
                const std::string& machine, std::int64_t end, bool borrowed, std::int64_t used,
                std::int64_t now) {
  // The claims tie the token to the machine as its subject, and to the lease by its id.
  qz::LicenceClaims claims;
  claims.subject = machine;
  claims.issuedAt = now;
  // The token never outlasts the licence: with the lease ending at 1900 and the licence at 1000,
  // it expires at 1000. The reply shows this date, not the lease's own end.
  claims.expires = l.expires ? std::min(Int(l.expires), end) : end;
  if (l.issuer) claims.issuer = *l.issuer;
  if (l.audience) claims.audience = *l.audience;
  // Replaces the whole map, so jti must be set after it; a licence's claim of that name gives way
  // to the lease's id.
  claims.extra = json::parse(l.claims).get<std::map<std::string, std::string>>();
  claims.extra["jti"] = leaseId;
  const std::string token = qz::IssueLicence(claims, SigningKey(db, l.kid), true);
  // The callers have written the lease by now, so it stays; a machine that asks again finds it and
  // renews it.
  if (token.empty()) return RefusalOf(500, "the product's key cannot sign", l.id);
  return OutcomeOf(status,
                   {{"lease", leaseId},
                    {"token", token},
                    {"expires", qzcli::FormatDate(*claims.expires)},
                    {"borrowed", borrowed},
                    {"seats", {{"used", used}, {"total", l.seats}}}},
                   l.id);
}

}  // namespace

Outcome CheckoutLease(Db& db, const std::string& key, const std::string& machine,
                      std::optional<int> borrowHours, const std::string& actor, std::int64_t now) {
  // Empty until the row is found. `refuse` holds it by reference, so later refusals name the
  // licence and earlier ones do not.
  std::string licenceId;
  // Answers and records every refusal. Inside the block below it is called only after Commit, so
  // that the event is no part of the checkout's transaction.
  const auto refuse = [&](int status, const std::string& words, std::int64_t retryAfter = 0) {
    Outcome o = RefusalOf(status, words, licenceId);
    if (retryAfter > 0) o.headers["Retry-After"] = std::to_string(retryAfter);
    RecordQuietly(
        db, {actor, "lease.refused", licenceId, machine, {{"status", status}, {"error", words}}},
        now);
    return o;
  };
  const std::string hash = LicenceKeyHash(key);
  // Text that is no key's shape gets the answer of an unknown key, without a query.
  if (hash.empty()) return refuse(404, "unknown licence");
  std::optional<Licence> l;
  std::string leaseId;
  std::int64_t end = 0, used = 0;
  bool borrowed = false;
  int status = 201;
  {
    Transaction t(db, true);
    // The licence's row stays locked until the lease is written: every other
    // checkout of it waits here, and counts what this one leaves.
    l = FindByKey(db, hash, true);
    if (!l) {
      t.Commit();
      return refuse(404, "unknown licence");
    }
    licenceId = l->id;
    if (const std::string why = Unusable(*l, now); !why.empty()) {
      t.Commit();
      // 400 when the licence is of the wrong kind for this request, 403 when it is the right kind
      // but suspended, revoked or expired.
      return refuse(l->kind != "floating" ? 400 : 403, why);
    }
    // With 2 borrow days, 1 to 48 hours pass. With 0 days the upper bound is 0, so any number of
    // hours is refused, in words of its own.
    if (borrowHours && (*borrowHours < 1 || *borrowHours > 24 * l->borrowDays)) {
      t.Commit();
      return refuse(400, l->borrowDays == 0
                             ? "this licence allows no borrowing"
                             : "borrow_hours: 1 to " + std::to_string(24 * l->borrowDays));
    }
    // Must come before the UPDATE, which does not look at the end: a machine's lapsed lease would
    // otherwise be revived without a seat count. It also leaves only future ends for Retry-After.
    Lapse(db, l->id, now);
    borrowed = borrowHours.has_value();
    end = now + (borrowed ? static_cast<std::int64_t>(*borrowHours) * 3600 : l->leaseSeconds);
    // The machine's own lease is renewed (or borrowed) in place: one lease a
    // machine. A borrowed lease keeps its end unless borrowed anew.
    const auto held = db.Query(
        borrowed ? "UPDATE leases SET expires = ?, borrowed = 1 WHERE licence = ? AND machine = ? "
                   "RETURNING id, expires, borrowed"
                 : "UPDATE leases SET expires = CASE WHEN borrowed = 1 THEN expires ELSE ? END "
                   "WHERE licence = ? AND machine = ? RETURNING id, expires, borrowed",
        {Num(end), l->id, machine});
    // The row's own end and borrowed mark replace the ones worked out above, because a plain
    // checkout of a borrowed lease changes neither. No event is recorded for a renewal.
    if (!held.empty()) {
      status = 200;
      leaseId = Text(held[0][0]);
      end = Int(held[0][1]);
      borrowed = Int(held[0][2]) == 1;
    } else {
      used = LeasesOut(db, l->id, now);
      // Not a test for equality, so a licence with more leases out than seats gives none either.
      if (used >= l->seats) {
        const auto first = db.Query("SELECT min(expires) FROM leases WHERE licence = ?", {l->id});
        // Seconds until the earliest lease ends: 120 if that is at now + 120. At least 1, as
        // `refuse` leaves the header out for 0.
        const std::int64_t wait = std::max<std::int64_t>(1, Int(first.at(0).at(0)) - now);
        t.Commit();
        return refuse(409, "no lease free: all " + std::to_string(l->seats) + " are out", wait);
      }
      leaseId = "lease_" + RandomHex(12);
      db.Query(
          "INSERT INTO leases (id, licence, machine, created, expires, borrowed) VALUES (?, ?, ?, "
          "?, ?, ?)",
          {leaseId, l->id, machine, Num(now), Num(end), Num(borrowed ? 1 : 0)});
      // Recorded inside the transaction, so the lease and its event are kept or lost together.
      RecordEvent(
          db,
          {actor,
           "lease.checkout",
           l->id,
           machine,
           {{"lease", leaseId}, {"expires", qzcli::FormatDate(end)}, {"borrowed", borrowed}}},
          now);
    }
    // Counted again so that the reply includes a lease just inserted.
    used = LeasesOut(db, l->id, now);
    t.Commit();
  }
  // A renewal by checkout does a heartbeat's work, so it is counted as one, after the commit.
  if (status == 200) CountHeartbeat();
  return Granted(db, status, *l, leaseId, machine, end, borrowed, used, now);
}

// Takes no lock on the licence, since it never adds a lease: it only moves the end of one that
// still holds its seat.
Outcome HeartbeatLease(Db& db, const std::string& key, const std::string& leaseId,
                       std::int64_t now) {
  const std::string hash = LicenceKeyHash(key);
  if (hash.empty()) return RefusalOf(404, "unknown licence");
  const std::optional<Licence> l = FindByKey(db, hash, false);
  if (!l) return RefusalOf(404, "unknown licence");
  if (const std::string why = Unusable(*l, now); !why.empty()) {
    return RefusalOf(l->kind != "floating" ? 400 : 403, why, l->id);
  }
  // One statement: a lease that lapsed meanwhile is not brought back, since a
  // checkout may have counted it free already.
  const auto row = db.Query(
      "UPDATE leases SET expires = CASE WHEN borrowed = 1 THEN expires ELSE ? END WHERE id = ? "
      "AND licence = ? AND expires > ? RETURNING machine, expires, borrowed",
      {Num(now + l->leaseSeconds), leaseId, l->id, Num(now)});
  // An unknown id, a lapsed lease and a lease of another licence all match no row and get the same
  // answer.
  if (row.empty()) return RefusalOf(404, "no such lease: it lapsed or was returned", l->id);
  CountHeartbeat();
  return Granted(db, 200, *l, leaseId, Text(row[0][0]), Int(row[0][1]), Int(row[0][2]) == 1,
                 LeasesOut(db, l->id, now), now);
}

// Does not ask whether the licence is usable, so a lease can still be given back after the licence
// was suspended, revoked or has expired.
Outcome ReturnLease(Db& db, const std::string& key, const std::string& leaseId,
                    const std::string& actor, std::int64_t now) {
  const std::string hash = LicenceKeyHash(key);
  if (hash.empty()) return RefusalOf(404, "unknown licence");
  const std::optional<Licence> l = FindByKey(db, hash, false);
  if (!l) return RefusalOf(404, "unknown licence");
  // Keeps the deletion and its event together: neither is written without the other.
  Transaction t(db, true);
  // A lapsed lease is not taken here but left to Lapse, so that the trail shows it as lapsed, not
  // returned.
  const auto gone =
      db.Query("DELETE FROM leases WHERE id = ? AND licence = ? AND expires > ? RETURNING machine",
               {leaseId, l->id, Num(now)});
  if (gone.empty()) {
    t.Commit();
    return RefusalOf(404, "no such lease: it lapsed or was returned", l->id);
  }
  RecordEvent(db, {actor, "lease.return", l->id, Text(gone[0][0]), {{"lease", leaseId}}}, now);
  t.Commit();
  return OutcomeOf(204, nullptr, l->id);
}

// Only reads: lapsed leases are left out of the list, not deleted.
json LeasesOf(Db& db, const std::string& licenceId, std::int64_t now) {
  json out = json::array();
  for (const Row& r : db.Query("SELECT id, machine, created, expires, borrowed FROM leases WHERE "
                               "licence = ? AND expires > ? ORDER BY expires, id",
                               {licenceId, Num(now)})) {
    // cppcheck-suppress useStlAlgorithm ; a row to an object reads best as a loop
    out.push_back({{"lease", Text(r[0])},
                   {"machine", Text(r[1])},
                   {"checked_out", qzcli::FormatDate(Int(r[2]))},
                   {"expires", qzcli::FormatDate(Int(r[3]))},
                   {"borrowed", Int(r[4]) == 1}});
  }
  return out;
}

}  // namespace qzserver
