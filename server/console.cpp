// The web console's files and sessions.
#include "server/console.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "server/console_files.h"
#include "server/input.h"
#include "server/keys.h"

namespace qzserver {
namespace {

using nlohmann::json;

Outcome Answer(int status, json body) {
  Outcome o;
  o.status = status;
  o.body = std::move(body);
  o.headers["Cache-Control"] = "no-store";
  AddConsoleHeaders(&o);
  return o;
}

Outcome Refusal(int status, const std::string& words) {
  return Answer(status, {{"error", words}, {"code", status}});
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return Hex(md, n);
}

// The session's CSRF token follows from its secret, so nothing more is stored.
std::string CsrfOf(const std::string& secret) { return Sha256Hex("qz-console-csrf:" + secret); }

std::string CookieValue(const std::string& header, const std::string& name) {
  std::size_t at = 0;
  while (at < header.size()) {
    while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
    const std::size_t end = std::min(header.find(';', at), header.size());
    const std::string pair = header.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.compare(0, eq, name) == 0) return pair.substr(eq + 1);
    at = end;
  }
  return "";
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A changing request must come from this server's own pages.
bool SameOrigin(const ConsoleRequest& r) {
  if (!r.fetchSite.empty() && r.fetchSite != "same-origin") return false;
  if (!r.origin.empty() && r.origin != (r.tls ? "https://" : "http://") + r.host) return false;
  return true;
}

std::string SessionCookie(const std::string& value, std::int64_t maxAge, bool tls) {
  return std::string(SessionCookieName(tls)) + "=" + value + "; Max-Age=" + std::to_string(maxAge) +
         "; Path=/; HttpOnly; SameSite=Strict" + (tls ? "; Secure" : "");
}

struct Session {
  std::string secret, hash;
  AdminToken token;
};

// The request's live session; nullopt with *refusal set (401) when none.
std::optional<Session> FindSession(Db& db, const ConsoleRequest& r, std::int64_t now,
                                   Outcome* refusal) {
  Session s;
  s.secret = SessionOf(r);
  if (s.secret.size() != 64 ||
      s.secret.find_first_not_of("0123456789abcdef") != std::string::npos) {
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
  return SameOrigin(r) && !r.csrf.empty() && SameText(r.csrf, CsrfOf(s.secret));
}

json Describe(const Session& s) {
  return {{"name", s.token.name},
          {"read_only", s.token.readOnly},
          {"products", s.token.products},
          {"csrf", CsrfOf(s.secret)}};
}

}  // namespace

void AddConsoleHeaders(Outcome* out) {
  out->headers["Content-Security-Policy"] =
      "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
      "form-action 'self'";
  out->headers["X-Frame-Options"] = "DENY";
  out->headers["Referrer-Policy"] = "no-referrer";
  out->headers["X-Content-Type-Options"] = "nosniff";
}

Outcome ConsoleFile(const std::string& path) {
  const std::string name = path.empty() ? "index.html" : path;
  for (std::size_t i = 0; i < kConsoleFileCount; ++i) {
    const EmbeddedFile& f = kConsoleFiles[i];
    if (name != f.name) continue;
    Outcome o;
    o.status = 200;
    o.body = std::string(reinterpret_cast<const char*>(f.data), f.size);
    const std::string n(f.name);
    const auto ends = [&n](const char* s) {
      const std::size_t k = std::strlen(s);
      return n.size() >= k && n.compare(n.size() - k, k, s) == 0;
    };
    o.headers["Content-Type"] = ends(".html")  ? "text/html; charset=utf-8"
                                : ends(".css") ? "text/css; charset=utf-8"
                                : ends(".js")  ? "text/javascript; charset=utf-8"
                                : ends(".svg") ? "image/svg+xml"
                                               : "application/octet-stream";
    o.headers["Cache-Control"] = "no-cache";
    AddConsoleHeaders(&o);
    return o;
  }
  Outcome o = Refusal(404, "not found");
  return o;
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
    s.secret = RandomHex(32);
    s.hash = Sha256Hex(s.secret);
    s.token = *token;
    db.Query("DELETE FROM sessions WHERE expires <= ?", {std::to_string(now)});
    db.Query("INSERT INTO sessions (hash, token_hash, created, expires) VALUES (?, ?, ?, ?)",
             {s.hash, TokenHash(body["token"].get<std::string>()), std::to_string(now),
              std::to_string(now + kSessionSeconds)});
    Outcome o = Answer(201, Describe(s));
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
  if (r.method == "GET") return Answer(200, Describe(*s));
  if (!CsrfHolds(r, *s)) return Refusal(403, "missing or wrong CSRF token, or another origin");
  db.Query("DELETE FROM sessions WHERE hash = ?", {s->hash});
  Outcome o = Answer(204, nullptr);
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
