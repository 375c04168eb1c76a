// The customer's account page: its files and sessions.
#include "server/account.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "common/dates.h"
#include "server/admin.h"
#include "server/console_files.h"
#include "server/input.h"
#include "server/keys.h"

namespace qzserver {
namespace {

using nlohmann::json;

// Serves the customer's page on top of a cookie session. HandleAccountSession exchanges a licence
// key for a new secret, sends the secret as the cookie and stores its hash; later requests go
// through FindSession, which looks the hash up and checks the expiry and the licence's key again.
// ChangingSession adds the CSRF check and stands before sign-out and AccountRelease. The licence
// work is left to LicenceJson, TransfersOf and DeactivateByHashAs, so the page keeps the same
// rules as the API.
constexpr char kCookiePath[] = "/account/";
// The same words for a key of no licence and for text that is not a key.
constexpr char kUnknownKey[] = "no licence has this key: check it and try again";

// The secret lives in the customer's cookie; the table holds just its hash. keyHash is the
// licence's key hash as it was at sign-in.
struct Session {
  std::string secret, hash, licence, keyHash;
};

// An empty value with maxAge 0 makes the browser drop the cookie; the path and name must match
// those it was set with.
std::string Cookie(const std::string& value, std::int64_t maxAge, bool tls) {
  return SessionCookie(kAccountCookie, value, maxAge, kCookiePath, tls);
}

// The CSRF token is derived from the secret, so it needs no column and stays the same for the
// whole session.
json Describe(const Session& s) {
  return {{"licence", s.licence}, {"csrf", CsrfOf("account", s.secret)}};
}

// The request's live session; nullopt with *refusal set (401) when none.
std::optional<Session> FindSession(Db& db, const PageRequest& r, std::int64_t now,
                                   Outcome* refusal) {
  Session s;
  s.secret = SessionSecretIn(r.cookie, kAccountCookie);
  if (s.secret.empty()) {
    *refusal = PageRefusal(401, "not signed in");
    return std::nullopt;
  }
  s.hash = Sha256Hex(s.secret);
  // The LEFT JOIN still returns a session whose licence is gone, with a null l.key_hash, so the
  // check below can delete its row.
  const auto rows = db.Query(
      "SELECT a.licence, a.key_hash, a.expires, l.key_hash FROM account_sessions a LEFT JOIN "
      "licences l ON l.id = a.licence WHERE a.hash = ?",
      {s.hash});
  // A session is over at the very second it expires: one that expires at 4600 holds at 4599 and
  // not at 4600. The two key hashes differ once RekeyLicence has run, which ends the sessions
  // opened with the old key.
  if (rows.empty() || !rows[0][2] || std::stoll(*rows[0][2]) <= now || !rows[0][3] ||
      rows[0][1] != rows[0][3]) {
    // Ended, or its licence has a new key since.
    if (!rows.empty()) db.Query("DELETE FROM account_sessions WHERE hash = ?", {s.hash});
    *refusal = PageRefusal(401, "the session has ended: sign in again");
    return std::nullopt;
  }
  s.licence = rows[0][0].value_or("");
  s.keyHash = rows[0][1].value_or("");
  return s;
}

// The session of a request that changes something: live, with its CSRF token.
std::optional<Session> ChangingSession(Db& db, const PageRequest& r, std::int64_t now,
                                       Outcome* refusal) {
  // The session is found first, so a request without one gets 401 and a live one with a bad token
  // 403.
  auto s = FindSession(db, r, now, refusal);
  if (s && !CsrfHolds(r, CsrfOf("account", s->secret))) {
    *refusal = PageRefusal(403, "missing or wrong CSRF token, or another origin");
    return std::nullopt;
  }
  return s;
}

}  // namespace

Outcome AccountFile(const std::string& path) {
  return EmbeddedFileReply(kAccountFiles, kAccountFileCount, path);
}

Outcome HandleAccountSession(Db& db, const PageRequest& r,
                             const std::function<bool(const std::string&)>& allowKey,
                             std::int64_t now) {
  if (r.method == "POST") {
    // No session exists yet to derive a CSRF token from, so signing in relies on the origin alone.
    if (!SameOrigin(r)) return PageRefusal(403, "sign in from this server's own page");
    json body;
    try {
      body = JsonObjectBody(r.body);
    } catch (const std::invalid_argument& e) {
      return PageRefusal(400, e.what());
    }
    if (!body.contains("key") || !body["key"].is_string()) {
      return PageRefusal(400, "give {\"key\": LICENCE_KEY}");
    }
    Session s;
    s.keyHash = LicenceKeyHash(body["key"].get<std::string>());
    // The limit is asked before the licence is looked up, so guesses past it cost no query and
    // learn nothing about the key.
    if (!allowKey(s.keyHash)) {
      Outcome o = PageRefusal(429, "too many sign-ins: try again in a minute");
      o.headers["Retry-After"] = "60";
      return o;
    }
    // Text that is not a key has an empty hash; it skips the query and falls into the same 401 as
    // an unknown key.
    const auto rows = s.keyHash.empty()
                          ? std::vector<Row>()
                          : db.Query("SELECT id FROM licences WHERE key_hash = ?", {s.keyHash});
    if (rows.empty()) return PageRefusal(401, kUnknownKey);
    s.licence = rows[0][0].value_or("");
    s.secret = NewSessionSecret();
    s.hash = Sha256Hex(s.secret);
    // Each successful sign-in sweeps out expired sessions of all licences, with the same bound as
    // FindSession, so rows that nobody presents again do not pile up.
    db.Query("DELETE FROM account_sessions WHERE expires <= ?", {std::to_string(now)});
    db.Query(
        "INSERT INTO account_sessions (hash, licence, key_hash, created, expires) VALUES (?, ?, "
        "?, ?, ?)",
        {s.hash, s.licence, s.keyHash, std::to_string(now),
         std::to_string(now + kAccountSessionSeconds)});
    Outcome o = PageAnswer(201, Describe(s));
    o.headers["Set-Cookie"] = Cookie(s.secret, kAccountSessionSeconds, r.tls);
    o.licenceId = s.licence;
    return o;
  }
  if (r.method != "GET" && r.method != "HEAD" && r.method != "DELETE") {
    return PageRefusal(405, "method not allowed");
  }
  Outcome refusal;
  // Reading needs the session alone, while signing out changes something and so needs the CSRF
  // token too.
  const auto s = r.method == "DELETE" ? ChangingSession(db, r, now, &refusal)
                                      : FindSession(db, r, now, &refusal);
  if (!s) {
    // Signing out of a session that has already ended still clears the cookie. A 403 leaves it,
    // because that session lives on.
    if (r.method == "DELETE" && refusal.status == 401) {
      refusal.headers["Set-Cookie"] = Cookie("", 0, r.tls);
    }
    return refusal;
  }
  if (r.method != "DELETE") return PageAnswer(200, Describe(*s));
  db.Query("DELETE FROM account_sessions WHERE hash = ?", {s->hash});
  Outcome o = PageAnswer(204, nullptr);
  o.headers["Set-Cookie"] = Cookie("", 0, r.tls);
  return o;
}

Outcome AccountLicence(Db& db, const PageRequest& r, std::int64_t now) {
  Outcome refusal;
  const auto s = FindSession(db, r, now, &refusal);
  if (!s) return refusal;
  const json l = LicenceJson(db, s->licence);
  const Transfers t = TransfersOf(db, s->licence, l["transfers"].get<std::int64_t>(), now);
  // The customer sees a chosen part of LicenceJson: claims, e-mail and reference are left out.
  // left stops at 0, since the vendor may lower the allowance below what was used: allowed 1 and
  // used 3 give 0, not -2.
  Outcome o =
      PageAnswer(200, {{"id", l["id"]},
                       {"product", l["product"]},
                       {"status", l["status"]},
                       {"seats", l["seats"]},
                       {"used", l["used"]},
                       {"expires", l["expires"]},
                       {"transfers",
                        {{"allowed", t.allowed},
                         {"used", t.used},
                         {"left", std::max<std::int64_t>(0, t.allowed - t.used)},
                         {"next", t.nextAt ? json(qzcli::FormatDate(*t.nextAt)) : json(nullptr)}}},
                       {"machines", l["activations"]}});
  o.licenceId = s->licence;
  return o;
}

Outcome AccountRelease(Db& db, const PageRequest& r, const std::string& machine,
                       const std::string& client, std::int64_t now) {
  Outcome refusal;
  const auto s = ChangingSession(db, r, now, &refusal);
  if (!s) return refusal;
  if (!IsMachineId(machine)) {
    return PageRefusal(400, "machine is not an identifier (32 lowercase hex digits)");
  }
  // The session holds the key's hash and not the key, hence the call by hash.
  Outcome o = DeactivateByHashAs(db, s->keyHash, machine, "customer:" + client, now);
  const auto wait = o.headers.find("Retry-After");
  // DeactivateByHashAs gives the wait in seconds; added to the same now, it is again the moment
  // the next deactivation is possible.
  if (o.status == 429 && wait != o.headers.end()) {
    o.body["next"] = qzcli::FormatDate(now + std::stoll(wait->second));
  }
  // This outcome was not built by PageAnswer or PageRefusal, so the page's headers are put on
  // here.
  o.headers["Cache-Control"] = "no-store";
  AddPageHeaders(&o);
  return o;
}

}  // namespace qzserver
