// Idempotent POSTs over the idempotency table.
#include "server/idempotency.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/text.h"
#include "server/tokens.h"

namespace qzserver {
namespace {

using nlohmann::json;

// In seconds. A row goes once created is at or before now - kKeep: with now at 100000, one created
// at 13600 is deleted and one at 13601 stays.
constexpr std::int64_t kKeep = 86400;
constexpr std::size_t kIv = 12, kTag = 16;

Outcome Refusal(int status, const std::string& words) {
  Outcome o;
  o.status = status;
  o.body = {{"error", words}, {"code", status}};
  return o;
}

// Lets unique_ptr free the context on each way out of Seal and Open, the throwing ones included.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The answer's AES-256 key: SHA-256 over the token's text and the
// Idempotency-Key, which the database holds neither of.
void AnswerKey(const IdempotentRequest& r, unsigned char key[32]) {
  // Seal and Open must build this text identically: a change to the label or the order leaves
  // replies already stored unopenable. Idempotently admits no newline in r.key, so the last
  // newline marks where the key begins.
  const std::string material = "qz-server idempotency\n" + r.secret + "\n" + r.key;
  unsigned int len = 0;
  if (EVP_Digest(material.data(), material.size(), key, &len, EVP_sha256(), nullptr) != 1 ||
      len != 32) {
    throw std::runtime_error("idempotency: SHA-256 failed");
  }
}

// AES-256-GCM: hex of IV, ciphertext and tag.
std::string Seal(const IdempotentRequest& r, const std::string& text) {
  unsigned char key[32], iv[kIv], tag[kTag];
  AnswerKey(r, key);
  // GCM must not use an IV twice under one key, and the same token and Idempotency-Key can seal
  // again once their row has been deleted, so the IV is drawn afresh each time.
  if (RAND_bytes(iv, sizeof iv) != 1) throw std::runtime_error("idempotency: no random bytes");
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
  std::string out(text.size(), '\0');
  int len = 0, end = 0;
  // The tag exists only after EncryptFinal, so it is fetched last. A failure stops the chain but
  // still reaches the cleanse below before anything is thrown.
  const bool ok =
      c && EVP_EncryptInit_ex2(c.get(), EVP_aes_256_gcm(), key, iv, nullptr) == 1 &&
      EVP_EncryptUpdate(c.get(), reinterpret_cast<unsigned char*>(&out[0]), &len,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) == 1 &&
      EVP_EncryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(&out[0]) + len, &end) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) throw std::runtime_error("idempotency: AES-GCM failed");
  out.resize(static_cast<std::size_t>(len) + static_cast<std::size_t>(end));
  // Five bytes of text give 12 + 5 + 16 = 33 bytes, so 66 hex digits.
  return qz::LowerHex(iv, sizeof iv) +
         qz::LowerHex(reinterpret_cast<const unsigned char*>(out.data()), out.size()) +
         qz::LowerHex(tag, sizeof tag);
}

// The text Seal sealed, or false when this key does not open it.
bool Open(const IdempotentRequest& r, const std::string& hex, std::string* text) {
  // The lower bound, 56 digits for an empty text, keeps the subtraction for n below from wrapping
  // around.
  if (hex.size() % 2 != 0 || hex.size() < 2 * (kIv + kTag)) return false;
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  unsigned char key[32];
  AnswerKey(r, key);
  const auto* iv = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* sealed = iv + kIv;
  const std::size_t n = bytes.size() - kIv - kTag;
  std::string tag = bytes.substr(kIv + n);
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
  text->assign(n, '\0');
  int len = 0, end = 0;
  // DecryptFinal checks the tag, so it has to be set before that call. DecryptUpdate has by then
  // written to *text, whose content counts only when Open returns true.
  const bool ok =
      c && EVP_DecryptInit_ex2(c.get(), EVP_aes_256_gcm(), key, iv, nullptr) == 1 &&
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(&(*text)[0]), &len, sealed,
                        static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTag, &tag[0]) == 1 &&
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(&(*text)[0]) + len, &end) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return false;
  text->resize(static_cast<std::size_t>(len) + static_cast<std::size_t>(end));
  return true;
}

}  // namespace

// The inserted row is the claim on the key: whoever inserts it calls run and then fills in the
// reply, and everyone else is answered from the row.
Outcome Idempotently(Db& db, const IdempotentRequest& r, std::int64_t now,
                     const std::function<Outcome()>& run) {
  // Bytes above 0x7e fail whether char is signed or not: as negative values they are below 0x20.
  if (r.key.empty() || r.key.size() > 255 ||
      std::any_of(r.key.begin(), r.key.end(), [](char c) { return c < 0x20 || c > 0x7e; })) {
    return Refusal(400, "Idempotency-Key: 1 to 255 printable characters");
  }
  const std::string keyHash = TokenHash(r.key);
  const std::string request = TokenHash(r.path + "\n" + r.body);
  // An expired row has to go before the insert, or it would conflict and its old reply would be
  // replayed.
  db.Query("DELETE FROM idempotency WHERE token = ? AND key_hash = ? AND created <= ?",
           {r.token, keyHash, std::to_string(now - kKeep)});
  // RETURNING yields a row only when the insert took place, so of two simultaneous requests with
  // one key just one gets to run.
  const bool first =
      !db.Query(
             "INSERT INTO idempotency (token, key_hash, request, created) VALUES (?, ?, ?, "
             "CAST(? AS BIGINT)) ON CONFLICT (token, key_hash) DO NOTHING RETURNING key_hash",
             {r.token, keyHash, request, std::to_string(now)})
           .empty();
  if (!first) {
    const auto rows =
        db.Query("SELECT request, status, reply FROM idempotency WHERE token = ? AND key_hash = ?",
                 {r.token, keyHash});
    // The row can vanish between the insert and this select, when the first request fails and
    // forgets its key.
    if (rows.empty())
      return Refusal(409, "a request with this Idempotency-Key just ended: repeat it");
    if (rows[0][0].value_or("") != request) {
      return Refusal(422, "this Idempotency-Key came with another request");
    }
    std::string text;
    // The insert sets neither status nor reply; they are filled in when run has ended.
    if (!rows[0][1] || !rows[0][2]) {
      return Refusal(409, "a request with this Idempotency-Key is still running");
    }
    if (!Open(r, *rows[0][2], &text)) {
      return Refusal(422, "this Idempotency-Key came with another token's credentials");
    }
    const json kept = json::parse(text, nullptr, false);
    Outcome o;
    o.status = std::stoi(*rows[0][1]);
    o.body = kept.value("body", json());
    o.licenceId = kept.value("licence", "");
    o.headers = kept.value("headers", std::map<std::string, std::string>());
    o.headers["Idempotent-Replayed"] = "true";
    return o;
  }
  const auto forget = [&] {
    db.Query("DELETE FROM idempotency WHERE token = ? AND key_hash = ?", {r.token, keyHash});
  };
  Outcome o;
  // A run that throws gives up its claim, so that a repeat runs again. A DbError while forgetting
  // is swallowed to let the original exception through.
  try {
    o = run();
  } catch (...) {
    try {
      forget();
    } catch (const DbError&) {  // the key is freed a day later
    }
    throw;
  }
  // A 503 is forgotten and a repeat runs anew, whereas a 404 is kept and replayed like a success.
  if (o.status >= 500) {
    forget();
    return o;
  }
  // These member names are the ones the replay above reads back.
  const json kept = {{"body", o.body}, {"licence", o.licenceId}, {"headers", o.headers}};
  // Status and reply are set in one statement, so a concurrent repeat finds both or neither.
  db.Query("UPDATE idempotency SET status = ?, reply = ? WHERE token = ? AND key_hash = ?",
           {std::to_string(o.status), Seal(r, kept.dump()), r.token, keyHash});
  return o;
}

// Returns how many rows went, counted from RETURNING. Idempotently drops an expired row for its
// own key itself, so replays do not depend on how often this is called.
int PruneIdempotency(Db& db, std::int64_t now) {
  return static_cast<int>(db.Query("DELETE FROM idempotency WHERE created <= ? RETURNING key_hash",
                                   {std::to_string(now - kKeep)})
                              .size());
}

}  // namespace qzserver
