// Licences as JWS compact tokens: strict base64url, JSON through nlohmann-json,
// RS256 through OpenSSL 3's current interface. The refusals follow RFC 8725:
// the algorithm is fixed by the caller's key, never chosen by the token.
#include <qz/licence.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "common/wipe.h"
#include "rsa/rsa_keys.h"

namespace qz {
namespace {

using Json = nlohmann::json;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL's reports of one call stay out of the caller's error queue.
struct ErrorQueueMark {
  ErrorQueueMark() { ERR_set_mark(); }
  ~ErrorQueueMark() { ERR_pop_to_mark(); }
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

// Bytes that may hold a private key: wiped when they go.
struct KeyDer {
  unsigned char* data = nullptr;
  long len = 0;
  KeyDer() = default;
  KeyDer(const KeyDer&) = delete;
  KeyDer& operator=(const KeyDer&) = delete;
  ~KeyDer() { OPENSSL_clear_free(data, static_cast<std::size_t>(len)); }
};

// The identifier of the all-zero record: MD5 of 132 zero bytes.
constexpr char kZeroRecordId[] = "e7633aa6a479bbbe82dbe794126bbeca";

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Unpadded base64 in the given alphabet.
std::string Base64(const unsigned char* p, std::size_t n, const char* alphabet) {
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = unsigned{p[i]} << 16 | unsigned{p[i + 1]} << 8 | p[i + 2];
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (n - i == 1) {
    out += alphabet[p[i] >> 2];
    out += alphabet[(p[i] & 3) << 4];
  } else if (n - i == 2) {
    const unsigned v = unsigned{p[i]} << 8 | p[i + 1];
    out += alphabet[v >> 10];
    out += alphabet[(v >> 4) & 63];
    out += alphabet[(v & 15) << 2];
  }
  return out;
}

std::string Base64Url(const std::string& s) {
  return Base64(reinterpret_cast<const unsigned char*>(s.data()), s.size(), kBase64Url);
}

// Strict unpadded base64url: only its 64 characters, no padding, no length that
// leaves a lone character, and zero bits past the last byte, so that every
// byte string has exactly one text.
bool DecodeBase64Url(const char* p, std::size_t n, std::string* out) {
  // Each character's value, or 64 for one outside the alphabet.
  static const auto kValues = [] {
    std::array<unsigned char, 256> v{};
    v.fill(64);
    for (unsigned char i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64Url[i])] = i;
    return v;
  }();
  if (n % 4 == 1) return false;
  out->clear();
  out->reserve(n * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned v = kValues[static_cast<unsigned char>(p[i])];
    if (v == 64) return false;
    acc = (acc << 6 | v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return (acc & ((1u << bits) - 1)) == 0;
}

// Strict UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = p[i];
    std::size_t more = 0;
    unsigned min = 0, cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i - 1 < more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

bool IsMachineId(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

constexpr const char* kRegistered[] = {"iss", "sub", "aud", "exp", "nbf", "iat"};

bool IsRegistered(const std::string& name) {
  return std::any_of(std::begin(kRegistered), std::end(kRegistered),
                     [&name](const char* r) { return name == r; });
}

// A name from a token as a message quotes it: at most 64 bytes of it.
std::string Quoted(const std::string& name) {
  return "'" + (name.size() <= 64 ? name : name.substr(0, 64) + "...") + "'";
}

// JSON text as an object, or null with *why: a NUL byte (where nlohmann's
// parser would stop and ignore the rest), any syntax error, a value other than
// an object, or a member name twice in one object (which readers would take
// differently). `what` names the segment in *why.
std::optional<Json> ParseObject(const std::string& text, const char* what, std::string* why) {
  if (text.find('\0') != std::string::npos) {
    *why = std::string("the ") + what + " holds a NUL byte";
    return std::nullopt;
  }
  std::vector<std::set<std::string>> names;
  std::optional<std::string> duplicate;
  const Json::parser_callback_t track = [&](int, Json::parse_event_t event, Json& value) {
    if (event == Json::parse_event_t::object_start) {
      names.emplace_back();
    } else if (event == Json::parse_event_t::key) {
      const auto& name = value.get_ref<const std::string&>();
      if (!names.back().insert(name).second && !duplicate) duplicate = name;
    } else if (event == Json::parse_event_t::object_end) {
      names.pop_back();
    }
    return true;
  };
  Json parsed = Json::parse(text, track, false);
  if (parsed.is_discarded()) {
    *why = std::string("the ") + what + " is not JSON";
  } else if (duplicate) {
    *why = std::string("the ") + what + " names " + Quoted(*duplicate) + " twice";
  } else if (!parsed.is_object()) {
    *why = std::string("the ") + what + " is not a JSON object";
  } else {
    return parsed;
  }
  return std::nullopt;
}

// A JSON value's kind as a message names it.
const char* Kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::null:
      return "null";
    default:
      return "a number";
  }
}

// A NumericDate: a JSON number, whole or not (then rounded down), within range.
bool ReadTime(const Json& v, std::int64_t* out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    *out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_float()) {
    const double d = std::floor(v.get<double>());
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    *out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

// The claims of a payload, or false with *why when one of them is not of its form.
bool ReadClaims(const Json& payload, LicenceClaims* c, std::string* why) {
  bool hasSub = false, hasIat = false;
  for (const auto& [name, value] : payload.items()) {
    if (name == "iat" || name == "exp" || name == "nbf") {
      std::int64_t t = 0;
      if (!ReadTime(value, &t)) {
        *why = "claim '" + name + "' is " +
               (value.is_number() ? std::string("out of range")
                                  : Kind(value) + std::string("; times are numbers of seconds"));
        return false;
      }
      if (name == "iat") c->issuedAt = t, hasIat = true;
      if (name == "exp") c->expires = t;
      if (name == "nbf") c->notBefore = t;
      continue;
    }
    if (!value.is_string()) {
      *why = "claim " + Quoted(name) + " is " + Kind(value) + "; licence claims are strings";
      return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    if (name == "sub") {
      if (!IsMachineId(text)) {
        *why = "claim 'sub' is not 32 lowercase hex digits";
        return false;
      }
      c->subject = text;
      hasSub = true;
    } else if (name == "iss") {
      c->issuer = text;
    } else if (name == "aud") {
      c->audience = text;
    } else {
      c->extra.emplace(name, text);
    }
  }
  if (!hasSub || !hasIat) *why = !hasSub ? "no 'sub' claim" : "no 'iat' claim";
  return hasSub && hasIat;
}

bool Bits(EVP_PKEY* key) {
  const int bits = EVP_PKEY_get_bits(key);
  return bits >= 1024 && bits <= 4096;
}

// An RSA key (not RSA-PSS) with an odd public exponent of at least 3.
Pkey Rsa(EVP_PKEY* raw, bool checkBits) {
  Pkey key(raw);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  if (checkBits && !Bits(key.get())) return nullptr;
  BIGNUM* e = nullptr;
  const bool sound = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
                     BN_is_odd(e) && BN_num_bits(e) >= 2;
  BN_free(e);
  return sound ? std::move(key) : nullptr;
}

// DER of a key: PKCS#1 or PKCS#8 for a private key, PKCS#1 or
// SubjectPublicKeyInfo for a public one. It must end where the key ends.
Pkey FromDer(const unsigned char* der, std::size_t len, bool isPrivate) {
  if (len == 0 || len > kMaxLicenceSize) return nullptr;
  if (Pkey fast{Pkcs1Key(der, len, isPrivate)}) return fast;
  const unsigned char* p = der;
  const auto n = static_cast<long>(len);
  EVP_PKEY* key = isPrivate ? d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &p, n, nullptr, nullptr)
                            : d2i_PUBKEY_ex(nullptr, &p, n, nullptr, nullptr);
  if (key != nullptr && p != der + len) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return Pkey(key);
}

// PEM of a key, as DER of the kind its label names; an encrypted key is refused.
Pkey FromPem(const unsigned char* pem, std::size_t len, bool isPrivate) {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem, static_cast<int>(len)));
  char* name = nullptr;
  char* header = nullptr;
  KeyDer der;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der.data, &der.len) != 1) return nullptr;
  const std::string label = name, headers = header;
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (!headers.empty()) return nullptr;  // Proc-Type: an encrypted key
  const auto n = static_cast<std::size_t>(der.len);
  if (isPrivate && (label == "PRIVATE KEY" || label == "RSA PRIVATE KEY")) {
    return FromDer(der.data, n, true);
  }
  if (!isPrivate && label == "PUBLIC KEY") return FromDer(der.data, n, false);
  if (!isPrivate && label == "RSA PUBLIC KEY") return Pkey(Pkcs1Key(der.data, n, false));
  return nullptr;
}

// A record's text: hex digits, and at most one newline (LF or CRLF) after
// them, which the record reader takes.
bool RecordText(const unsigned char* p, std::size_t n, RSA_KEY* record) {
  std::size_t digits = n;
  if (digits > 0 && p[digits - 1] == '\n') --digits;
  if (digits > 0 && digits < n && p[digits - 1] == '\r') --digits;
  if (digits == 0 || n > sizeof record->text) return false;
  for (std::size_t i = 0; i < digits; ++i) {
    if (std::isxdigit(p[i]) == 0) return false;
  }
  std::memcpy(record->text, p, n);
  record->length = static_cast<std::int32_t>(n);
  return true;
}

// A key in any of the forms the header names, of the kind asked for.
Pkey ReadKey(const unsigned char* data, std::size_t len, bool isPrivate, bool checkBits = true) {
  // No key file is larger; OpenSSL's readers take lengths as int.
  if (data == nullptr || len > kMaxLicenceSize) return nullptr;
  RSA_KEY record;
  Pkey key;
  if (RecordText(data, len, &record)) {
    key.reset(RecordKey(record, isPrivate));
    Wipe(&record, sizeof record);
  } else if (len >= 10 && std::memcmp(data, "-----BEGIN", 10) == 0) {
    // One key, as from DER: a second one, or anything but blanks after it, refuses the file.
    if (!AfterPemKey(reinterpret_cast<const char*>(data), len).empty()) return nullptr;
    key = FromPem(data, len, isPrivate);
  } else {
    key = FromDer(data, len, isPrivate);
  }
  return Rsa(key.release(), checkBits);
}

std::string Fingerprint(EVP_PKEY* key) {
  unsigned char* spki = nullptr;
  const int len = i2d_PUBKEY(key, &spki);
  if (len <= 0) return "";
  unsigned char digest[32];
  unsigned int size = 0;
  const bool made =
      EVP_Digest(spki, static_cast<std::size_t>(len), digest, &size, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(spki);
  return made && size == sizeof digest ? "SHA256:" + Base64(digest, sizeof digest, kBase64) : "";
}

std::string Issue(const LicenceClaims& claims, EVP_PKEY* key, bool withKid) {
  const std::string payload = LicenceClaimsJson(claims);
  if (payload.empty()) return "";
  Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (withKid) {
    const std::string kid = Fingerprint(key);
    if (kid.empty()) return "";
    header["kid"] = kid;
  }
  const std::string input = Base64Url(header.dump()) + "." + Base64Url(payload);
  const MdCtx md(EVP_MD_CTX_new());
  std::size_t sigLen = 0;
  if (!md ||
      EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1) {
    return "";
  }
  std::vector<unsigned char> sig(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  sigLen = sig.size();
  if (EVP_DigestSign(md.get(), sig.data(), &sigLen,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return "";
  }
  return input + "." + Base64(sig.data(), sigLen, kBase64Url);
}

// The token's three segments, decoded; the signing input is the text before the
// second dot.
struct Segments {
  std::string header, payload, signature;
  std::size_t signedLength = 0;
};

bool Split(const std::string& token, Segments* s, std::string* why) {
  const std::size_t a = token.find('.');
  const std::size_t b = a == std::string::npos ? a : token.find('.', a + 1);
  if (b == std::string::npos || token.find('.', b + 1) != std::string::npos) {
    *why = "not three segments joined by dots";
    return false;
  }
  s->signedLength = b;
  const char* t = token.data();
  const char* bad = !DecodeBase64Url(t, a, &s->header)                                 ? "header"
                    : !DecodeBase64Url(t + a + 1, b - a - 1, &s->payload)              ? "payload"
                    : !DecodeBase64Url(t + b + 1, token.size() - b - 1, &s->signature) ? "signature"
                                                                                       : nullptr;
  if (bad != nullptr) *why = std::string("the ") + bad + " is not unpadded base64url";
  return bad == nullptr;
}

// The checks of a token's form, which need no key: its verdict, and *why for
// any but kGood.
LicenceVerdict ReadForm(const std::string& token, Segments* s, LicenceClaims* claims,
                        std::string* why) {
  if (token.size() > kMaxLicenceSize) {
    *why = "over 64 KiB";
    return LicenceVerdict::kMalformed;
  }
  if (!Split(token, s, why)) return LicenceVerdict::kMalformed;
  const std::optional<Json> header = ParseObject(s->header, "header", why);
  if (!header) return LicenceVerdict::kMalformed;
  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || *alg != "RS256" || header->contains("crit")) {
    *why = header->contains("crit") ? "a crit header" : "alg is not RS256";
    return LicenceVerdict::kUnsupportedAlgorithm;
  }
  const auto typ = header->find("typ");
  if (typ != header->end() && *typ != "JWT") {
    *why = "typ is not \"JWT\"";
    return LicenceVerdict::kMalformed;
  }
  const auto kid = header->find("kid");
  if (kid != header->end() && !kid->is_string()) {
    *why = std::string("kid is ") + Kind(*kid) + ", not a string";
    return LicenceVerdict::kMalformed;
  }
  const std::optional<Json> payload = ParseObject(s->payload, "payload", why);
  if (!payload || !ReadClaims(*payload, claims, why)) return LicenceVerdict::kMalformed;
  return LicenceVerdict::kGood;
}

// Seconds since 1970 now.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

LicenceVerdict Check(const std::string& token, const std::function<Pkey()>& readKey,
                     const LicenceExpected& expected, LicenceClaims* out) {
  Segments s;
  LicenceClaims claims;
  std::string why;
  const LicenceVerdict form = ReadForm(token, &s, &claims, &why);
  if (form != LicenceVerdict::kGood) return form;

  const Pkey key = readKey();
  if (!key) return LicenceVerdict::kUnusableKey;
  if (s.signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.get()))) {
    return LicenceVerdict::kBadSignature;
  }
  const MdCtx md(EVP_MD_CTX_new());
  if (!md ||
      EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) !=
          1 ||
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(s.signature.data()),
                       s.signature.size(), reinterpret_cast<const unsigned char*>(token.data()),
                       s.signedLength) != 1) {
    return LicenceVerdict::kBadSignature;
  }

  // From here on the claims are the signer's: they go out with the verdict, so
  // that the caller can say what the licence carries.
  const auto withClaims = [&claims, out](LicenceVerdict v) {
    if (out != nullptr) *out = claims;
    return v;
  };
  if (claims.subject != expected.machineId || claims.subject == kZeroRecordId) {
    return withClaims(LicenceVerdict::kWrongMachine);
  }
  // The differences are taken as unsigned numbers: exact for any two times.
  const auto leeway = static_cast<std::uint64_t>(expected.leeway > 0 ? expected.leeway : 0);
  const std::int64_t now = expected.now ? *expected.now : Now();
  const auto ahead = [&](std::int64_t t) {
    return t > now && static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(now) > leeway;
  };
  if (claims.expires && now >= *claims.expires &&
      static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*claims.expires) >= leeway) {
    return withClaims(LicenceVerdict::kExpired);
  }
  if ((claims.notBefore && ahead(*claims.notBefore)) || ahead(claims.issuedAt)) {
    return withClaims(LicenceVerdict::kNotYetValid);
  }
  // An audience the checker does not expect is refused, as RFC 7519 has it;
  // an empty expectation matches nothing.
  if (expected.audience ? expected.audience->empty() || claims.audience != expected.audience
                        : claims.audience.has_value()) {
    return withClaims(LicenceVerdict::kWrongAudience);
  }
  if (expected.issuer && (expected.issuer->empty() || claims.issuer != expected.issuer)) {
    return withClaims(LicenceVerdict::kWrongIssuer);
  }
  if (out != nullptr) *out = std::move(claims);
  return LicenceVerdict::kGood;
}

}  // namespace

const char* LicenceVerdictText(LicenceVerdict verdict) {
  switch (verdict) {
    case LicenceVerdict::kGood:
      return "good";
    case LicenceVerdict::kMalformed:
      return "malformed";
    case LicenceVerdict::kUnsupportedAlgorithm:
      return "unsupported algorithm";
    case LicenceVerdict::kUnusableKey:
      return "unusable key";
    case LicenceVerdict::kBadSignature:
      return "bad signature";
    case LicenceVerdict::kWrongMachine:
      return "wrong machine";
    case LicenceVerdict::kExpired:
      return "expired";
    case LicenceVerdict::kNotYetValid:
      return "not yet valid";
    case LicenceVerdict::kWrongAudience:
      return "wrong audience";
    case LicenceVerdict::kWrongIssuer:
      return "wrong issuer";
  }
  return "unknown";
}

std::string LicenceClaimsProblem(const LicenceClaims& claims) {
  try {
    if (!IsMachineId(claims.subject)) return "the subject is not 32 lowercase hex digits";
    if (claims.subject == kZeroRecordId) {
      return "the subject is the identifier of the all-zero record, which every machine "
             "without eth0 shares";
    }
    if ((claims.issuer && claims.issuer->empty()) ||
        (claims.audience && claims.audience->empty())) {
      return "the issuer or audience is empty, which no check can ask for";
    }
    if ((claims.issuer && !IsUtf8(*claims.issuer)) ||
        (claims.audience && !IsUtf8(*claims.audience))) {
      return "the issuer or audience is not UTF-8";
    }
    for (const auto& [name, value] : claims.extra) {
      if (name.empty()) return "a claim has an empty name";
      if (IsRegistered(name)) {
        return "the claim name '" + name + "' is registered for another use";
      }
      if (!IsUtf8(name)) return "a claim name is not UTF-8";
      if (!IsUtf8(value)) return "the value of claim '" + name + "' is not UTF-8";
    }
    return "";
  } catch (...) {
    return "out of memory";
  }
}

std::string LicenceClaimsJson(const LicenceClaims& claims) {
  try {
    if (!LicenceClaimsProblem(claims).empty()) return "";
    Json c = Json::object();
    for (const auto& [name, value] : claims.extra) c[name] = value;
    c["sub"] = claims.subject;
    c["iat"] = claims.issuedAt;
    if (claims.expires) c["exp"] = *claims.expires;
    if (claims.notBefore) c["nbf"] = *claims.notBefore;
    if (claims.issuer) c["iss"] = *claims.issuer;
    if (claims.audience) c["aud"] = *claims.audience;
    return c.dump();
  } catch (...) {
    return "";
  }
}

std::string IssueLicence(const LicenceClaims& claims, const unsigned char* key, std::size_t keyLen,
                         bool withKid) {
  try {
    const ErrorQueueMark mark;
    const Pkey pkey = ReadKey(key, keyLen, true);
    return pkey ? Issue(claims, pkey.get(), withKid) : "";
  } catch (...) {
    return "";
  }
}

std::string IssueLicence(const LicenceClaims& claims, const RSA_KEY& privateRecord, bool withKid) {
  try {
    const ErrorQueueMark mark;
    const Pkey pkey = Rsa(RecordKey(privateRecord, true), true);
    return pkey ? Issue(claims, pkey.get(), withKid) : "";
  } catch (...) {
    return "";
  }
}

LicenceVerdict CheckLicence(const std::string& token, const unsigned char* key, std::size_t keyLen,
                            const LicenceExpected& expected, LicenceClaims* claims) {
  try {
    const ErrorQueueMark mark;
    return Check(
        token, [&] { return ReadKey(key, keyLen, false); }, expected, claims);
  } catch (...) {
    return LicenceVerdict::kMalformed;
  }
}

LicenceVerdict CheckLicence(const std::string& token, const RSA_KEY& publicRecord,
                            const LicenceExpected& expected, LicenceClaims* claims) {
  try {
    const ErrorQueueMark mark;
    return Check(
        token, [&] { return Rsa(RecordKey(publicRecord, false), true); }, expected, claims);
  } catch (...) {
    return LicenceVerdict::kMalformed;
  }
}

std::string LicenceFormProblem(const std::string& token) {
  try {
    Segments s;
    LicenceClaims claims;
    std::string why;
    return ReadForm(token, &s, &claims, &why) == LicenceVerdict::kGood ? "" : why;
  } catch (...) {
    return "out of memory";
  }
}

std::string KeyFingerprint(const unsigned char* key, std::size_t keyLen) {
  try {
    const ErrorQueueMark mark;
    Pkey pkey = ReadKey(key, keyLen, false, false);
    if (!pkey) pkey = ReadKey(key, keyLen, true, false);
    return pkey ? Fingerprint(pkey.get()) : "";
  } catch (...) {
    return "";
  }
}

std::string KeyFingerprint(const RSA_KEY& record) {
  try {
    const ErrorQueueMark mark;
    Pkey pkey(RecordKey(record, false));
    if (!pkey) pkey.reset(RecordKey(record, true));
    return pkey ? Fingerprint(pkey.get()) : "";
  } catch (...) {
    return "";
  }
}

}  // namespace qz
