// Product keys over the product_keys table, and the process's parsed keys.
#include "server/product_keys.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/dates.h"
#include "common/wipe.h"
#include "server/events.h"

namespace qzserver {
namespace {

using nlohmann::json;

// Keeps products' keys in the database as they pass from signing to verifying to retired, and
// hands out parsed private keys. Adding a key demotes the signing one and stamps the time, from
// which retiring later reckons how long its online tokens last. Each of these changes runs in one
// write transaction together with its event, so a throw before Commit leaves neither behind.
// Reading a private key for signing stands apart: it goes by kid alone, whatever the product,
// through a map that all the process's threads share.
void RequireProduct(Db& db, const std::string& product) {
  if (db.Query("SELECT 1 FROM products WHERE name = ?", {product}).empty()) {
    throw std::runtime_error("no product '" + product + "'");
  }
}

}  // namespace

void AddProductKey(Db& db, const std::string& product, const ProductKey& key,
                   const std::string& actor, std::int64_t now) {
  Transaction t(db, true);
  // Where the database locks rows, the product's row stays locked until the transaction ends, so
  // two additions to one product run one after the other and cannot both leave a key signing.
  const auto rows =
      db.Query("SELECT audience FROM products WHERE name = ?" + db.LockRows("products"), {product});
  if (rows.empty()) throw std::runtime_error("no product '" + product + "'");
  // A key in any state counts, a retired one too: its row stays in the table, so a kid cannot come
  // back to the same product.
  const auto had =
      db.Query("SELECT state FROM product_keys WHERE product = ? AND id = ?", {product, key.kid});
  if (!had.empty()) {
    throw std::runtime_error("product '" + product + "' has the key " + key.kid + " already (" +
                             Text(had[0][0]) + ")");
  }
  // Another product's key for the same audience: each would pass the other's check.
  const auto twin = db.Query(
      "SELECT k.product FROM product_keys k JOIN products p ON p.name = k.product WHERE k.id = ? "
      "AND p.audience = ? AND k.product <> ?",
      {key.kid, rows[0][0], product});
  if (!twin.empty()) {
    throw std::runtime_error("product '" + Text(twin[0][0]) +
                             "' has the same key for the same audience: its tokens would pass "
                             "each other's check");
  }
  // Must run before the insert, since afterwards it would match the new row too and leave no key
  // signing. For a product's first key it changes nothing.
  db.Query(
      "UPDATE product_keys SET state = 'verifying', superseded = ? WHERE product = ? AND state = "
      "'signing'",
      {Num(now), product});
  db.Query(
      "INSERT INTO product_keys (id, product, algorithm, private_key, state, created) VALUES (?, "
      "?, ?, ?, 'signing', ?)",
      {key.kid, product, key.algorithm, key.pem, Num(now)});
  // Part of the same transaction, so readers of either table see the same signing key.
  db.Query("UPDATE products SET private_key = ?, kid = ? WHERE name = ?",
           {key.pem, key.kid, product});
  RecordEvent(db,
              {actor,
               "product.key_add",
               "",
               "",
               {{"product", product}, {"kid", key.kid}, {"algorithm", key.algorithm}}},
              now);
  t.Commit();
}

json ListProductKeys(Db& db, const std::string& product) {
  RequireProduct(db, product);
  json out = json::array();
  // Keys made in the same second are told apart by superseded: if A is replaced by B within second
  // 100, A has superseded 100 and B has NULL, so the CASE gives 0 and 1 and A comes first.
  for (const Row& r :
       db.Query("SELECT id, algorithm, private_key, created, state FROM product_keys WHERE "
                "product = ? ORDER BY created, CASE WHEN superseded IS NULL THEN 1 ELSE 0 END, "
                "superseded, id",
                {product})) {
    const std::string& pem = Text(r[2]);
    // The private key is parsed only to learn its size in bits; the PEM itself does not go into
    // the list.
    const qz::LicenceKey key =
        qz::LicenceKey::Read(reinterpret_cast<const unsigned char*>(pem.data()), pem.size(), true);
    // cppcheck-suppress useStlAlgorithm ; a row to an object reads best as a loop
    out.push_back({{"kid", Text(r[0])},
                   {"algorithm", Text(r[1])},
                   {"size", KeySize(Text(r[1]), key.Bits())},
                   {"created", qzcli::FormatDate(Int(r[3]))},
                   {"state", Text(r[4])}});
  }
  return out;
}

// Checks run from the cheapest to the most detailed: the key exists, is not retired yet, is not
// the signing one, and, unless forced, has no token that could still be good. Only then is
// anything written.
void RetireProductKey(Db& db, const std::string& product, const std::string& kid, bool force,
                      const std::string& actor, std::int64_t now) {
  Transaction t(db, true);
  const auto rows = db.Query(
      "SELECT k.state, k.superseded, p.token_days FROM product_keys k JOIN products p ON p.name = "
      "k.product WHERE k.product = ? AND k.id = ?" +
          db.LockRows("k"),
      {product, kid});
  if (rows.empty()) {
    // Throws first when the product itself is missing, so the message below is only for a known
    // product without that key.
    RequireProduct(db, product);
    throw std::runtime_error("product '" + product + "' has no key " + kid);
  }
  const std::string state = Text(rows[0][0]);
  // Nothing has been written, so leaving without Commit loses nothing. Retiring twice keeps the
  // first retirement's time and records no second event.
  if (state == "retired") return;
  if (state == "signing") {
    throw std::runtime_error(kid + " signs product '" + product +
                             "''s tokens: add its successor first (qz-server product key add)");
  }
  if (!force) {
    // Online tokens: the last was made when the key stopped signing.
    const std::int64_t onlineEnd = Int(rows[0][1]) + Int(rows[0][2]) * 86400;
    // Offline seats' tokens, each until its own exp (rows made before their
    // exp was kept: the licence's expiry, or the product's offline days).
    const auto offline = db.Query(
        "SELECT max(COALESCE(a.token_expires, l.expires, a.last_seen + p.offline_days * 86400)) "
        "FROM activations a JOIN licences l ON l.id = a.licence JOIN products p ON p.name = "
        "l.product WHERE l.product = ? AND a.token_kid = ? AND a.kind = 'offline'",
        {product, kid});
    const std::int64_t offlineEnd = offline.empty() ? 0 : Int(offline[0][0]);
    // The later of the two ends counts. Superseded at 1000000 with 7 token days gives 1000000 + 7
    // * 86400 = 1604800; an offline token good until 2000000 moves the end there, and from 2000000
    // on the key may go without force.
    const std::int64_t end = std::max(onlineEnd, offlineEnd);
    if (end > now) {
      throw std::runtime_error("tokens signed with " + kid + " may be good until " +
                               qzcli::FormatDate(end) +
                               ": retiring it now makes them fail their checks (--force to "
                               "retire it anyway)");
    }
  }
  // The row is kept and only its state changes, so the key still shows in ListProductKeys.
  db.Query("UPDATE product_keys SET state = 'retired', retired = ? WHERE product = ? AND id = ?",
           {Num(now), product, kid});
  RecordEvent(
      db,
      {actor, "product.key_retire", "", "", {{"product", product}, {"kid", kid}, {"force", force}}},
      now);
  t.Commit();
}

// Returns a copy, so no caller refers into the map once the lock is released. The query and the
// parsing run without the lock; when two threads load the same kid at once, emplace keeps the
// first and ignores the second.
qz::LicenceKey SigningKey(Db& db, const std::string& kid) {
  static std::mutex lock;
  static std::map<std::string, qz::LicenceKey> loaded;
  {
    const std::lock_guard<std::mutex> hold(lock);
    const auto found = loaded.find(kid);
    if (found != loaded.end()) return found->second;
  }
  const auto rows = db.Query("SELECT private_key FROM product_keys WHERE id = ? LIMIT 1", {kid});
  // The miss is not remembered, so a key added later is found by the next call.
  if (rows.empty()) return {};
  std::string pem = Text(rows[0][0]);
  qz::LicenceKey key =
      qz::LicenceKey::Read(reinterpret_cast<const unsigned char*>(pem.data()), pem.size(), true);
  qz::Wipe(pem.data(), pem.size());
  // A kid names one public key, so one private key: any copy read is the same.
  if (key && key.Fingerprint() == kid) {
    const std::lock_guard<std::mutex> hold(lock);
    loaded.emplace(kid, key);
  }
  return key;
}

}  // namespace qzserver
