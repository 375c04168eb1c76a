// The web console's files and sessions.
#include "server/console.h"

#include "server/console_files.h"
#include "server/input.h"
#include "server/keys.h"

namespace qzserver {
namespace {

using nlohmann::json;

Outcome Refusal(int status, const std::string& words) { return PageRefusal(status, words); }

std::string CsrfOf(const std::string& secret) { return qzserver::CsrfOf("console", secret); }

struct Session {
  std::string secret, hash;
  AdminToken token;
};

// The request's live session; nullopt with *refusal set (401) when none.
std::optional<Session> FindSession(Db& db, const ConsoleRequest& r, std::int64_t now,
                                   Outcome* refusal) {
  Session s;
  s.secret = SessionSecretIn(r.cookie, SessionCookieName(r.tls));
  if (s.secret.empty()) {
    *refusal = Refusal(401, "not signed in");
    return std::nullopt;
  }
  s.hash = Sha256Hex(s.secret);
  const auto rows = db.Query("SELECT token_hash, expires FROM sessions WHERE hash = ?", {s.hash});
  if (rows.empty() || !rows[0][1] || std::stoll(*rows[0][1]) <= now) {
    *refusal = Refusal(401, "the session has ended: sign in again");
    return std::nullopt;
  }
  Outcome tokenRefusal;
  const auto token = AuthenticateHash(db, rows[0][0].value_or(""), now, &tokenRefusal);
  if (!token) {
    db.Query("DELETE FROM sessions WHERE hash = ?", {s.hash});
    *refusal = Refusal(401, "the session has ended: its token is revoked or expired");
    return std::nullopt;
  }
  s.token = *token;
  return s;
}

bool CsrfHolds(const ConsoleRequest& r, const Session& s) {
  return qzserver::CsrfHolds(r, CsrfOf(s.secret));
}

std::string SessionCookie(const std::string& value, std::int64_t maxAge, bool tls) {
  return qzserver::SessionCookie(SessionCookieName(tls), value, maxAge, "/", tls);
}

json Describe(const Session& s) {
  return {{"name", s.token.name},
          {"read_only", s.token.readOnly},
          {"products", s.token.products},
          {"csrf", CsrfOf(s.secret)}};
}

}  // namespace

Outcome ConsoleFile(const std::string& path) {
  return EmbeddedFileReply(kConsoleFiles, kConsoleFileCount, path);
}

const char* SessionCookieName(bool tls) { return tls ? "__Host-qz_session" : "qz_session"; }

std::string SessionOf(const ConsoleRequest& r) {
  return CookieValue(r.cookie, SessionCookieName(r.tls));
}

bool HasSession(const ConsoleRequest& r) { return !SessionOf(r).empty(); }

Outcome HandleSession(Db& db, const ConsoleRequest& r, std::int64_t now) {
  if (r.method == "POST") {
    if (!SameOrigin(r)) return Refusal(403, "sign in from this server's own page");
    json body;
    try {
      body = JsonObjectBody(r.body);
    } catch (const std::invalid_argument& e) {
      return Refusal(400, e.what());
    }
    if (!body.contains("token") || !body["token"].is_string()) {
      return Refusal(400, "give {\"token\": ADMIN_TOKEN}");
    }
    Outcome refusal;
    const auto token = Authenticate(db, body["token"].get<std::string>(), now, &refusal);
    if (!token) {
      Outcome o = Refusal(401, refusal.body.value("error", "unknown admin token"));
      return o;
    }
    Session s;
    s.secret = NewSessionSecret();
    s.hash = Sha256Hex(s.secret);
    s.token = *token;
    db.Query("DELETE FROM sessions WHERE expires <= ?", {std::to_string(now)});
    db.Query("INSERT INTO sessions (hash, token_hash, created, expires) VALUES (?, ?, ?, ?)",
             {s.hash, TokenHash(body["token"].get<std::string>()), std::to_string(now),
              std::to_string(now + kSessionSeconds)});
    Outcome o = PageAnswer(201, Describe(s));
    o.headers["Set-Cookie"] = SessionCookie(s.secret, kSessionSeconds, r.tls);
    return o;
  }
  if (r.method != "GET" && r.method != "DELETE") return Refusal(405, "method not allowed");
  Outcome refusal;
  const auto s = FindSession(db, r, now, &refusal);
  if (!s) {
    if (r.method == "DELETE") refusal.headers["Set-Cookie"] = SessionCookie("", 0, r.tls);
    return refusal;
  }
  if (r.method == "GET") return PageAnswer(200, Describe(*s));
  if (!CsrfHolds(r, *s)) return Refusal(403, "missing or wrong CSRF token, or another origin");
  db.Query("DELETE FROM sessions WHERE hash = ?", {s->hash});
  Outcome o = PageAnswer(204, nullptr);
  o.headers["Set-Cookie"] = SessionCookie("", 0, r.tls);
  return o;
}

Outcome HandleAdminSession(Db& db, const AdminRequest& admin, const ConsoleRequest& r,
                           std::int64_t now) {
  Outcome refusal;
  const auto s = FindSession(db, r, now, &refusal);
  if (!s) return refusal;
  if (admin.method != "GET" && admin.method != "HEAD" && !CsrfHolds(r, *s)) {
    return Refusal(403, "missing or wrong CSRF token, or another origin");
  }
  return HandleAdminAs(db, admin, s->token, now);
}

}  // namespace qzserver
