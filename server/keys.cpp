// Licence keys from getrandom and SHA-256; product keys through OpenSSL's
// decoders and encoders.
#include "server/keys.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <qz/licence.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/text.h"
#include "common/wipe.h"

namespace qzserver {
namespace {

// A character's place here is its five-bit value, so the order is part of the format.
// NewLicenceKey writes by it, and NormalLicenceKey refuses whatever is not in it.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Has to stay a multiple of 5, since NewLicenceKey drops bits left over after the last whole
// character; NormalLicenceKey derives the length it demands from it too, 20 * 8 / 5 = 32.
constexpr std::size_t kKeyBytes = 20;  // 160 bits: 32 characters

// Fills all n bytes or throws. getrandom may give fewer bytes than asked, so the loop goes on from
// where the last call stopped.
void Random(unsigned char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(p + got, n - got, 0);
    // A signal that interrupts the call is no failure: nothing was written, and the same piece is
    // asked for again.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    got += static_cast<std::size_t>(r);
  }
}

// Unpadded base64url, as JSON Web Keys use it. The byte 0xff gives "_w": its first six bits are
// 63, and the last two, filled up with zeros, are 48.
std::string Base64Url(const unsigned char* p, std::size_t n) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Old bits may run off the top of v: at most 13 of its low bits are still to be written, and
    // the masks below ignore the rest.
    v = (v << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += k[(v >> bits) & 63];
    }
  }
  // Two or four bits are left when n is no multiple of 3; they go to the high end of a last
  // character.
  if (bits > 0) out += k[(v << (6 - bits)) & 63];
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads a key in whatever encoding and type OpenSSL recognises. The decoder's result is not looked
// at: pkey stays null unless a key was built, so callers test the pointer.
Pkey Decode(const unsigned char* data, std::size_t len, int selection) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, nullptr, nullptr, nullptr, selection, nullptr, nullptr);
  if (ctx == nullptr) return nullptr;
  const unsigned char* p = data;
  std::size_t left = len;
  (void)OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  return Pkey(pkey);
}

// A number parameter in base64url: its minimal bytes, or exactly `width`.
std::string Param(const EVP_PKEY* k, const char* name, int width = 0) {
  // Left null so that OpenSSL allocates the number, which is then freed here on both outcomes.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) return "";
  // The RSA exponent 65537 takes its minimal three bytes and gives "AQAB". A fixed width keeps
  // leading zeros, which a curve coordinate must not lose.
  const int n = width > 0 ? width : BN_num_bytes(bn);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(n));
  // Fails when the number does not fit in n bytes, so a value too wide gives "" and is never cut
  // short.
  const bool ok = BN_bn2binpad(bn, bytes.data(), n) == n;
  BN_free(bn);
  return ok ? Base64Url(bytes.data(), bytes.size()) : "";
}

}  // namespace

// The text is twice as long as `bytes`: 12 bytes give 24 digits. Throws as Random does.
std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  Random(b.data(), b.size());
  return qz::LowerHex(b.data(), b.size());
}

std::string NewLicenceKey() {
  unsigned char b[kKeyBytes];
  Random(b, sizeof b);
  std::string key;
  unsigned v = 0;
  int bits = 0;
  for (unsigned char byte : b) {
    v = (v << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      // Counts the dashes too: a group and its dash are five characters, so a group has just ended
      // at lengths 4, 9, 14 and so on. The dash is written only before a further character, so
      // none trails the eighth group, at length 39.
      if (!key.empty() && key.size() % 5 == 4) key += '-';
      key += kAlphabet[(v >> bits) & 31];
    }
  }
  // The random bytes are the key in another form, so they do not stay on the stack; the returned
  // text is the caller's to look after.
  qz::Wipe(b, sizeof b);
  return key;
}

// Dashes and spaces may stand anywhere or be left out. Letters are raised to upper case before the
// look-alikes are replaced, so that "o", "i" and "l" are caught as well.
std::string NormalLicenceKey(const std::string& text) {
  std::string n;
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    // strchr also finds the string's closing zero byte, so a zero byte in the text needs its own
    // test. U fails here, being neither in the alphabet nor replaced.
    if (std::strchr(kAlphabet, c) == nullptr || c == '\0') return "";
    n += c;
  }
  return n.size() == kKeyBytes * 8 / 5 ? n : "";
}

// Hashes the 32 normal characters, not the 20 bytes behind them, so each accepted spelling of a
// key gives the same hash for the database look-up.
std::string LicenceKeyHash(const std::string& text) {
  const std::string n = NormalLicenceKey(text);
  if (n.empty()) return "";
  unsigned char md[32];
  unsigned int len = 0;
  if (EVP_Digest(n.data(), n.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
  return qz::LowerHex(md, len);
}

// Whatever is not ES256 or EdDSA is described as RSA, by its bits; for the two curves `bits` is
// ignored.
std::string KeySize(const std::string& algorithm, int bits) {
  if (algorithm == "ES256") return "P-256";
  if (algorithm == "EdDSA") return "Ed25519";
  return std::to_string(bits) + " bits";
}

// Decodes the input, settles its type and size, rewrites it as PEM, and takes every other field
// from that PEM. *key counts only when the result is true, since some fields are filled before the
// last checks.
bool ReadProductKey(const std::string& bytes, ProductKey* key, std::string* why) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  Pkey pkey = Decode(data, bytes.size(), EVP_PKEY_KEYPAIR);
  // Hex text is tried only after OpenSSL has recognised nothing in the bytes as they stand.
  if (!pkey) {
    // A key record: the hex text of a PKCS#1 DER key, perhaps with a newline.
    std::string hex = bytes;
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    std::vector<unsigned char> der;
    // An even length is what lets the loop read hex[i + 1] without running past the end.
    bool ok = !hex.empty() && hex.size() % 2 == 0;
    for (std::size_t i = 0; ok && i < hex.size(); i += 2) {
      // Both digits are tested first because stoi would take a sign or a leading space, and throw
      // on other text. The first bad pair ends the loop.
      ok = std::isxdigit(static_cast<unsigned char>(hex[i])) != 0 &&
           std::isxdigit(static_cast<unsigned char>(hex[i + 1])) != 0;
      if (ok) der.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    if (ok) pkey = Decode(der.data(), der.size(), EVP_PKEY_KEYPAIR);
    qz::Wipe(der.data(), der.size());
    qz::Wipe(hex.data(), hex.size());
  }
  const bool rsa = pkey && EVP_PKEY_is_a(pkey.get(), "RSA");
  if (!pkey || !(rsa || EVP_PKEY_is_a(pkey.get(), "EC") || EVP_PKEY_is_a(pkey.get(), "ED25519"))) {
    *why = "not a private key: RSA, EC P-256 or Ed25519 (PEM, DER or a key record)";
    return false;
  }
  const int bits = EVP_PKEY_get_bits(pkey.get());
  // Only RSA is bounded by bits; an EC key's curve is left to LicenceKey::Read below.
  if (rsa && (bits < 1024 || bits > 4096)) {
    *why = "an RSA key of " + std::to_string(bits) + " bits; 1024 to 4096 are taken";
    return false;
  }
  // Written without a passphrase, so pem holds the private key in the clear and its holders wipe
  // it after use.
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr ||
      PEM_write_bio_PrivateKey(bio, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    *why = "cannot be written as PEM";
    return false;
  }
  char* p = nullptr;
  // p points into the BIO's own buffer, so the text must be copied before the BIO is freed.
  const long n = BIO_get_mem_data(bio, &p);
  key->pem.assign(p, static_cast<std::size_t>(n));
  BIO_free_all(bio);  // a memory BIO is cleared as it is freed
  // Loads the PEM just written rather than the input, so that what is kept is what was proved
  // usable.
  const qz::LicenceKey loaded = qz::LicenceKey::Read(
      reinterpret_cast<const unsigned char*>(key->pem.data()), key->pem.size(), true);
  if (!loaded) {
    *why =
        "an EC key not on P-256, or an RSA key unfit for signing: RSA, EC P-256 or Ed25519 "
        "are taken";
    return false;
  }
  key->kid = loaded.Fingerprint();
  key->algorithm = loaded.Algorithm();
  key->jwk = JwkOf(key->pem);
  key->bits = bits;
  key->size = KeySize(key->algorithm, bits);
  if (key->kid.empty() || key->jwk.is_null()) {
    *why = "not usable for signing";
    return false;
  }
  return true;
}

// Works from the PEM alone, so a stored key needs no other column. Each failure gives a JSON null,
// and no half-filled object is returned.
nlohmann::json JwkOf(const std::string& pem) {
  Pkey pkey =
      Decode(reinterpret_cast<const unsigned char*>(pem.data()), pem.size(), EVP_PKEY_KEYPAIR);
  if (!pkey) return nullptr;
  const std::string kid =
      qz::KeyFingerprint(reinterpret_cast<const unsigned char*>(pem.data()), pem.size());
  if (kid.empty()) return nullptr;
  nlohmann::json jwk;
  if (EVP_PKEY_is_a(pkey.get(), "RSA")) {
    const std::string n = Param(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
    const std::string e = Param(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
    if (n.empty() || e.empty()) return nullptr;
    jwk = {{"kty", "RSA"}, {"n", n}, {"e", e}, {"alg", "RS256"}};
  } else if (EVP_PKEY_is_a(pkey.get(), "EC")) {
    // Always 32 bytes: about one coordinate in 256 begins with a zero byte, and minimal bytes
    // would make it too short for a P-256 JWK.
    const std::string x = Param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32);
    const std::string y = Param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    if (x.empty() || y.empty()) return nullptr;
    // The curve's name is written from the key's type alone; ReadProductKey has LicenceKey::Read
    // judge an EC key before calling here.
    jwk = {{"kty", "EC"}, {"crv", "P-256"}, {"x", x}, {"y", y}, {"alg", "ES256"}};
  } else if (EVP_PKEY_is_a(pkey.get(), "ED25519")) {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    // len goes in as the room in raw and comes back as the bytes written.
    if (EVP_PKEY_get_raw_public_key(pkey.get(), raw, &len) != 1 || len != sizeof raw) {
      return nullptr;
    }
    jwk = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", Base64Url(raw, len)}, {"alg", "EdDSA"}};
  } else {
    return nullptr;
  }
  jwk["kid"] = kid;
  jwk["use"] = "sig";
  return jwk;
}

}  // namespace qzserver
