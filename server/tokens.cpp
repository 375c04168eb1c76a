// Admin tokens over the tokens table.
#include "server/tokens.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/dates.h"
#include "common/wipe.h"
#include "server/events.h"

namespace qzserver {
namespace {

using nlohmann::json;

// CreateToken puts this in front of the random part and Authenticate demands it, so changing it
// would turn away every token already issued.
constexpr char kPrefix[] = "qzat_";

// Takes three bytes at a time as a 24-bit number and writes it as four 6-bit digits. A last group
// of one or two bytes gives two or three digits and no padding: the single byte 0xFF gives "_w".
std::string Base64Url(const unsigned char* p, std::size_t n) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const unsigned v = (p[i] << 16) | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    if (i + 1 < n) out += digits[(v >> 6) & 63];
    if (i + 2 < n) out += digits[v & 63];
  }
  return out;
}

bool GoodName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// The refusal shared by both authentication functions; licenceId stays empty, as no licence is
// involved.
Outcome Unauthorized(const std::string& words) {
  Outcome o;
  o.status = 401;
  o.body = {{"error", words}, {"code", 401}};
  o.headers["WWW-Authenticate"] = "Bearer realm=\"qz-server\"";
  return o;
}

}  // namespace

// An empty list means no limit, so a caller must not use it to mean "no products". Names match
// exactly, case included.
bool AdminToken::Covers(const std::string& product) const {
  return products.empty() || std::find(products.begin(), products.end(), product) != products.end();
}

// The hash is unsalted because the lookup is by equality: the same text must give the same 64
// digits each time. Another digest or letter case would orphan the stored rows.
std::string TokenHash(const std::string& token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string CreateToken(Db& db, const std::string& name, const std::vector<std::string>& products,
                        bool readOnly, std::optional<std::int64_t> expires,
                        const std::string& actor, std::int64_t now) {
  if (!GoodName(name)) {
    throw std::runtime_error("token name '" + name + "': 1 to 64 of A-Z a-z 0-9 . _ -");
  }
  // 24 bytes divide evenly by three, giving 32 digits and a token of 37 characters, well under the
  // 256 that Authenticate accepts.
  unsigned char bits[24];
  std::size_t got = 0;
  while (got < sizeof bits) {
    const ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
    // A signal before any byte arrives is retried, and a short read just continues from `got`; any
    // other failure throws, so a partly filled buffer never becomes a token.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("getrandom failed");
    got += static_cast<std::size_t>(n);
  }
  std::string token = kPrefix + Base64Url(bits, sizeof bits);
  qz::Wipe(bits, sizeof bits);
  // The checks, the insert and the event share one transaction, so a token is not committed
  // without its event.
  Transaction t(db, true);
  // Names must be unique because revoking and the last-use update address a token by name.
  if (!db.Query("SELECT 1 FROM tokens WHERE name = ?", {name}).empty()) {
    throw std::runtime_error("token '" + name + "' exists");
  }
  for (const std::string& p : products) {
    if (db.Query("SELECT 1 FROM products WHERE name = ?", {p}).empty()) {
      throw std::runtime_error("no product '" + p + "'");
    }
  }
  // An empty product list is stored as "[]", which Covers reads as every product; no expiry is
  // stored as null.
  db.Query(
      "INSERT INTO tokens (name, hash, products, read_only, created, expires) VALUES (?, ?, ?, ?, "
      "?, ?)",
      {name, TokenHash(token), json(products).dump(), readOnly ? "1" : "0", std::to_string(now),
       expires ? Value(std::to_string(*expires)) : Value()});
  RecordEvent(db,
              {actor,
               "token.create",
               "",
               "",
               {{"token", name}, {"products", products}, {"read_only", readOnly}}},
              now);
  t.Commit();
  return token;
}

json ListTokens(Db& db) {
  json out = json::array();
  // A null column, such as last_used before the first use, becomes JSON null.
  const auto date = [](const Value& v) {
    return v ? json(qzcli::FormatDate(std::stoll(*v))) : json(nullptr);
  };
  for (const Row& r : db.Query("SELECT name, products, read_only, created, last_used, expires, "
                               "revoked FROM tokens ORDER BY created, name")) {
    // cppcheck-suppress useStlAlgorithm ; a row to an object reads best as a loop
    out.push_back({{"name", r[0].value_or("")},
                   {"products", json::parse(r[1].value_or("[]"))},
                   {"read_only", r[2].value_or("0") == "1"},
                   {"created", date(r[3])},
                   {"last_used", date(r[4])},
                   {"expires", date(r[5])},
                   {"revoked", date(r[6])}});
  }
  return out;
}

void RevokeToken(Db& db, const std::string& name, const std::string& actor, std::int64_t now) {
  Transaction t(db, true);
  const auto rows = db.Query("SELECT revoked FROM tokens WHERE name = ?", {name});
  if (rows.empty()) throw std::runtime_error("no token '" + name + "'");
  // Revoking again succeeds but keeps the first revocation time and records no second event.
  if (!rows[0][0]) {
    db.Query("UPDATE tokens SET revoked = ? WHERE name = ?", {std::to_string(now), name});
    RecordEvent(db, {actor, "token.revoke", "", "", {{"token", name}}}, now);
  }
  t.Commit();
}

std::optional<AdminToken> Authenticate(Db& db, const std::string& bearer, std::int64_t now,
                                       Outcome* refusal) {
  if (bearer.empty()) {
    *refusal = Unauthorized("Authorization: Bearer TOKEN is required");
    return std::nullopt;
  }
  // Checked before hashing, so text of the wrong form or over 256 characters costs neither a
  // digest nor a query.
  if (bearer.rfind(kPrefix, 0) != 0 || bearer.size() > 256) {
    *refusal = Unauthorized("not an admin token");
    return std::nullopt;
  }
  return AuthenticateHash(db, TokenHash(bearer), now, refusal);
}

// Reads the row afresh on each call, so a caller holding only the hash also sees a later
// revocation or expiry.
std::optional<AdminToken> AuthenticateHash(Db& db, const std::string& hash, std::int64_t now,
                                           Outcome* refusal) {
  const auto rows = db.Query(
      "SELECT name, products, read_only, expires, revoked, last_used FROM tokens WHERE hash = ?",
      {hash});
  if (rows.empty()) {
    *refusal = Unauthorized("unknown admin token");
    return std::nullopt;
  }
  const Row& r = rows[0];
  // Tested before expiry, so a token both revoked and expired is reported as revoked.
  if (r[4]) {
    *refusal = Unauthorized("admin token revoked");
    return std::nullopt;
  }
  // The expiry second itself is already too late: with expires 1000, a request at 999 passes and
  // one at 1000 is refused. Null never expires.
  if (r[3] && std::stoll(*r[3]) <= now) {
    *refusal = Unauthorized("admin token expired");
    return std::nullopt;
  }
  AdminToken t;
  t.name = r[0].value_or("");
  t.products = json::parse(r[1].value_or("[]")).get<std::vector<std::string>>();
  t.readOnly = r[2].value_or("0") == "1";
  // Last use to the minute: no write on every request.
  if (!r[5] || std::stoll(*r[5]) < now - 60) {
    // With last_used 1000, a request at 1060 writes nothing and one at 1061 does. Refused tokens
    // return earlier, so only accepted uses count.
    db.Query("UPDATE tokens SET last_used = ? WHERE name = ?", {std::to_string(now), t.name});
  }
  return t;
}

}  // namespace qzserver
