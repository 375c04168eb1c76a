// The pages' shared parts.
#include "server/page_session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "server/keys.h"
#include "server/tokens.h"

namespace qzserver {

using nlohmann::json;

// Builds the replies, cookies and request checks that the browser pages are made of. PageAnswer
// and EmbeddedFileReply each set their own cache rule and both pass through here, so a JSON reply,
// a refusal and a file carry the same security headers. A session starts from a random hex secret
// that travels in a cookie. Later requests have it read back and checked for shape, and a token
// hashed from it is compared with the one the page sent. Nothing here touches the database or
// keeps state between calls.
void AddPageHeaders(Outcome* out) {
  out->headers["Content-Security-Policy"] =
      "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
      "form-action 'self'";
  out->headers["X-Frame-Options"] = "DENY";
  out->headers["Referrer-Policy"] = "no-referrer";
  out->headers["X-Content-Type-Options"] = "nosniff";
}

Outcome PageAnswer(int status, json body) {
  Outcome o;
  o.status = status;
  o.body = std::move(body);
  o.headers["Cache-Control"] = "no-store";
  AddPageHeaders(&o);
  return o;
}

Outcome PageRefusal(int status, const std::string& words) {
  return PageAnswer(status, {{"error", words}, {"code", status}});
}

// The name is looked up in the compiled-in table by exact match and never reaches a file system,
// so a path such as "../x" simply gets the 404.
Outcome EmbeddedFileReply(const EmbeddedFile* files, std::size_t count, const std::string& path) {
  const std::string name = path.empty() ? "index.html" : path;
  for (std::size_t i = 0; i < count; ++i) {
    const EmbeddedFile& f = files[i];
    if (name != f.name) continue;
    Outcome o;
    o.status = 200;
    o.body = std::string(reinterpret_cast<const char*>(f.data), f.size);
    const std::string n(f.name);
    const auto ends = [&n](const char* s) {
      const std::size_t k = std::strlen(s);
      // The size test comes first because n.size() - k would wrap around for a name shorter than
      // the suffix, such as "a.js" against ".html".
      return n.size() >= k && n.compare(n.size() - k, k, s) == 0;
    };
    o.headers["Content-Type"] = ends(".html")  ? "text/html; charset=utf-8"
                                : ends(".css") ? "text/css; charset=utf-8"
                                : ends(".js")  ? "text/javascript; charset=utf-8"
                                : ends(".svg") ? "image/svg+xml"
                                               : "application/octet-stream";
    o.headers["Cache-Control"] = "no-cache";
    AddPageHeaders(&o);
    return o;
  }
  return PageRefusal(404, "not found");
}

// The lowercase hex SHA-256 that admin tokens are kept as.
std::string Sha256Hex(const std::string& text) { return TokenHash(text); }

// The first cookie of that name wins. In "a=1; sid=x=y" with name "sid", the pair "a=1" fails, the
// scan resumes after "; ", and "sid=x=y" is cut at its first '=' to give "x=y".
std::string CookieValue(const std::string& header, const std::string& name) {
  std::size_t at = 0;
  while (at < header.size()) {
    while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
    // find gives npos for the last pair, and min turns that into the header's end.
    const std::size_t end = std::min(header.find(';', at), header.size());
    const std::string pair = header.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.compare(0, eq, name) == 0) return pair.substr(eq + 1);
    at = end;
  }
  return "";
}

std::string NewSessionSecret() { return RandomHex(32); }

std::string SessionSecretIn(const std::string& cookieHeader, const std::string& name) {
  std::string text = CookieValue(cookieHeader, name);
  // Matches the form NewSessionSecret makes: 32 bytes as 64 lowercase hex digits.
  if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return "";
  }
  return text;
}

// The prefix and purpose make the token differ from the plain SHA-256 kept in the database, and
// make one purpose's token useless for another.
std::string CsrfOf(const std::string& purpose, const std::string& secret) {
  return Sha256Hex("qz-" + purpose + "-csrf:" + secret);
}

bool SameOrigin(const PageRequest& r) {
  if (!r.fetchSite.empty() && r.fetchSite != "same-origin") return false;
  if (!r.origin.empty() && r.origin != (r.tls ? "https://" : "http://") + r.host) return false;
  return true;
}

// The sizes must be found equal before CRYPTO_memcmp, which reads expected.size() bytes from both
// sides in a time that does not depend on where they differ.
bool CsrfHolds(const PageRequest& r, const std::string& expected) {
  return SameOrigin(r) && !r.csrf.empty() && r.csrf.size() == expected.size() &&
         CRYPTO_memcmp(r.csrf.data(), expected.data(), expected.size()) == 0;
}

// The parts are joined unescaped, so none may hold a ';'. To end a cookie, pass the name and path
// it was set with, as browsers tell cookies apart by them.
std::string SessionCookie(const std::string& name, const std::string& value, std::int64_t maxAge,
                          const std::string& path, bool tls) {
  return name + "=" + value + "; Max-Age=" + std::to_string(maxAge) + "; Path=" + path +
         "; HttpOnly; SameSite=Strict" + (tls ? "; Secure" : "");
}

}  // namespace qzserver
