// Licences as JWS compact tokens: strict base64url, JSON through nlohmann-json,
// RS256, ES256 and EdDSA through OpenSSL 3's current interface (its
// constant-time implementations). The refusals follow RFC 8725: the algorithm
// is fixed by the caller's key, never chosen by the token.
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

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "common/openssl_keys.h"
#include "common/text.h"
#include "licence/compact.h"

namespace qz {
namespace {

using Json = nlohmann::json;
using compact::Base64;
using compact::Base64Url;
using compact::DecodeBase64Url;
using compact::kBase64;
using compact::kBase64Url;
using compact::Segments;
using compact::Split;
using keys::ErrorQueueMark;
using keys::MdCtx;
using keys::Pkey;
using keys::Rsa;

// The identifier of the all-zero record: MD5 of 132 zero bytes.
constexpr char kZeroRecordId[] = "e7633aa6a479bbbe82dbe794126bbeca";

// Strict UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    // Worked example: E2 82 AC has c = 0xE2, so two more bytes, min 0x800 and cp = 0x02; the next
    // bytes add 0x02 and then 0x2C, which gives cp = 0x20AC, and i moves on by 3.
    const unsigned c = p[i];
    std::size_t more = 0;
    unsigned min = 0, cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 fall through to the refusal: as lead bytes they could start nothing but two-byte
    // forms of characters below 0x80. F5 and up are left out because they would begin values above
    // U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // A character cut off by the end of the text is refused before its bytes are read. The
    // subtraction cannot wrap, as i < n holds here.
    if (n - i - 1 < more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // The lead byte alone does not settle these cases: E0 80 80 decodes to 0, below its minimum of
    // 0x800, and ED A0 80 decodes to the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

// Uppercase digits are refused, so an identifier has one spelling and Check can compare two of
// them as plain strings. Both the issuing side (LicenceClaimsProblem) and the reading side
// (ReadClaims) use this test.
bool IsMachineId(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The names LicenceClaimsJson writes from the claims' own fields. LicenceClaimsProblem refuses
// them among the extra claims: an extra "exp", for instance, would be written as a string, which
// ReadClaims turns down.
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
  // A stack with one set of names for each object still open, so the same name at two depths is no
  // duplicate: {"a":{"a":1}} passes, while {"a":1,"a":2} is reported. This has to happen during
  // the parse, since the finished Json holds each name once.
  std::vector<std::set<std::string>> names;
  std::optional<std::string> duplicate;
  const Json::parser_callback_t track = [&](int, Json::parse_event_t event, Json& value) {
    if (event == Json::parse_event_t::object_start) {
      names.emplace_back();
    } else if (event == Json::parse_event_t::key) {
      // At a key event the parser hands over the member's name as a string value. Its object_start
      // came earlier, so names is not empty here.
      const auto& name = value.get_ref<const std::string&>();
      if (!names.back().insert(name).second && !duplicate) duplicate = name;
    } else if (event == Json::parse_event_t::object_end) {
      names.pop_back();
    }
    // True keeps the value: the callback only watches, and false would make the parser drop what
    // it has just read.
    return true;
  };
  // The last argument turns exceptions off; a syntax error then shows as a discarded value. That
  // is tested before duplicate, so broken text is reported as not JSON even when a name was seen
  // twice before the error.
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
  // The default case takes in the three forms in which nlohmann stores a number: signed, unsigned
  // and floating.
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
  // nlohmann counts unsigned values as integers too, hence the second test. Its parser stores
  // whole numbers from 0 up as unsigned, so this branch takes the negative ones.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // 9223372036854775807 still passes; one more would turn negative in the cast.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    *out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_float()) {
    // floor rounds towards the past on both sides of zero: 1.9 becomes 1 and -0.5 becomes -1,
    // where a bare cast would give 0.
    const double d = std::floor(v.get<double>());
    // The bounds are -2^63 and 2^63, both exact as doubles. INT64_MAX is not: it would round up to
    // 2^63, a value the cast below cannot take, so the upper bound is exclusive. Written as a
    // negation, the test refuses NaN as well.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    *out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

// The claims of a payload, or false with *why when one of them is not of its form.
bool ReadClaims(const Json& payload, LicenceClaims* c, std::string* why) {
  // Presence is tracked apart from the values, because an iat of 0 is a valid time and must not
  // read as a missing claim.
  bool hasSub = false, hasIat = false;
  // nlohmann walks an object's members in name order, so when several claims are wrong, the first
  // by name is the one reported.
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
      // Times leave the loop here, ahead of the test that every remaining claim is a string.
      continue;
    }
    // This holds for unknown claims too, so a single numeric or nested extra claim makes the whole
    // token malformed. An "aud" given as an array, which JWT allows, is refused here as well.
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
      // Extra claims are carried to the caller and play no part in the verdict.
      c->extra.emplace(name, text);
    }
  }
  // With both missing, 'sub' is the one named.
  if (!hasSub || !hasIat) *why = !hasSub ? "no 'sub' claim" : "no 'iat' claim";
  return hasSub && hasIat;
}

// Hashes the key's SubjectPublicKeyInfo, which holds the public half alone, so a private key and
// its public key share one fingerprint. The result is "SHA256:" and 43 characters, as 32 bytes
// make ten groups of four and a rest of three; an empty string means failure. Issue puts the same
// text in a token's kid.
std::string Fingerprint(EVP_PKEY* key) {
  unsigned char* spki = nullptr;
  // With spki null, OpenSSL allocates the buffer itself, which is why it is released with
  // OPENSSL_free below.
  const int len = i2d_PUBKEY(key, &spki);
  if (len <= 0) return "";
  unsigned char digest[32];
  unsigned int size = 0;
  const bool made =
      EVP_Digest(spki, static_cast<std::size_t>(len), digest, &size, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(spki);
  return made && size == sizeof digest ? "SHA256:" + Base64(digest, sizeof digest, kBase64) : "";
}

// ECDSA's DER signature as JWS's R||S of 32 bytes each, and back (RFC 7518,
// section 3.4).
bool DerToRaw(const unsigned char* der, std::size_t len, unsigned char raw[64]) {
  // The parser moves the pointer it is given, so it gets a copy.
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (sig == nullptr) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are only lent here: sig still owns them, and freeing sig frees them too.
  ECDSA_SIG_get0(sig, &r, &s);
  // Each number is padded on the left with zeros to exactly 32 bytes. Without that, an r that
  // happens to need 31 bytes would shift s and spoil the fixed layout. A number too large for 32
  // bytes makes the call fail.
  const bool ok = BN_bn2binpad(r, raw, 32) == 32 && BN_bn2binpad(s, raw + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  return ok;
}

// Reads 64 bytes without looking at the size, so the caller must have checked it, as Verify does.
// An empty vector means failure.
std::vector<unsigned char> RawToDer(const std::string& raw) {
  std::vector<unsigned char> der;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(p, 32, nullptr);
  BIGNUM* s = BN_bin2bn(p + 32, 32, nullptr);
  // Once ECDSA_SIG_set0 succeeds, sig owns r and s, and freeing them separately would free them
  // twice. On this failure path they are still separate, so all three are freed; the free
  // functions accept null.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return der;
  }
  unsigned char* out = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &out);
  if (n > 0) der.assign(out, out + n);
  OPENSSL_free(out);
  ECDSA_SIG_free(sig);
  return der;
}

// The digest each algorithm signs through: none for EdDSA, which hashes itself.
const char* DigestOf(const std::string& alg) { return alg == "EdDSA" ? nullptr : "SHA256"; }

// Builds the token from the key's own algorithm and the claims' JSON. Claims that
// LicenceClaimsProblem objects to come back as empty JSON and stop here, so they are not signed.
// An empty kid leaves the member out of the header; an empty result means no token was made.
std::string Issue(const LicenceClaims& claims, EVP_PKEY* key, const std::string& kid) {
  const std::string alg = keys::Algorithm(key);
  const std::string payload = LicenceClaimsJson(claims);
  if (payload.empty() || alg.empty()) return "";
  Json header = {{"alg", alg}, {"typ", "JWT"}};
  if (!kid.empty()) header["kid"] = kid;
  // The signature covers these very characters, not the JSON behind them. Verify therefore works
  // on the token's own text up to the second dot and never writes the JSON anew.
  const std::string input = Base64Url(header.dump()) + "." + Base64Url(payload);
  const MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, DigestOf(alg), nullptr, nullptr, key,
                                   nullptr) != 1) {
    return "";
  }
  // The key's size is an upper limit for the signature. An ES256 signature in DER varies in
  // length, so only the sigLen that EVP_DigestSign reports back may be used from here on.
  std::vector<unsigned char> sig(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t sigLen = sig.size();
  // The one-shot call is needed because Ed25519 in OpenSSL does not take a message in pieces.
  if (EVP_DigestSign(md.get(), sig.data(), &sigLen,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return "";
  }
  // OpenSSL gives ECDSA signatures in DER, while a JWS carries R||S. The 64 raw bytes become 86
  // characters: 21 groups of four and a rest of two.
  if (alg == "ES256") {
    unsigned char raw[64];
    if (!DerToRaw(sig.data(), sigLen, raw)) return "";
    return input + "." + Base64(raw, sizeof raw, kBase64Url);
  }
  return input + "." + Base64(sig.data(), sigLen, kBase64Url);
}

std::string Issue(const LicenceClaims& claims, EVP_PKEY* key, bool withKid) {
  std::string kid;
  // If a kid was asked for and the fingerprint cannot be made, there is no token at all, rather
  // than one that silently lacks its kid.
  if (withKid && (kid = Fingerprint(key)).empty()) return "";
  return Issue(claims, key, kid);
}

// Whether sig is the signature of the signing input under key by alg, the
// key's algorithm. A signature of another length is refused unread: an ES256
// signature in DER, say, is not R||S.
bool Verify(EVP_PKEY* key, const std::string& alg, const std::string& sig, const std::string& token,
            std::size_t signedLength) {
  // Declared out here because data may point into it until the last call below.
  std::vector<unsigned char> der;
  const auto* data = reinterpret_cast<const unsigned char*>(sig.data());
  std::size_t len = sig.size();
  // An RSA signature is as long as the modulus, 256 bytes for a 2048-bit key. Both ES256 and EdDSA
  // signatures are 64 bytes, so one length test serves the two.
  if (alg == "RS256") {
    if (len != static_cast<std::size_t>(EVP_PKEY_get_size(key))) return false;
  } else if (len != 64) {
    return false;
  } else if (alg == "ES256") {
    // The reverse of the step in Issue: OpenSSL verifies ECDSA signatures in DER only. The 64
    // bytes RawToDer reads are assured by the length test above.
    der = RawToDer(sig);
    if (der.empty()) return false;
    data = der.data();
    len = der.size();
  }
  const MdCtx md(EVP_MD_CTX_new());
  return md &&
         EVP_DigestVerifyInit_ex(md.get(), nullptr, DigestOf(alg), nullptr, nullptr, key,
                                 nullptr) == 1 &&
         EVP_DigestVerify(md.get(), data, len, reinterpret_cast<const unsigned char*>(token.data()),
                          signedLength) == 1;
}

// A JWK's member as the bytes its unpadded base64url holds; empty when absent
// or not such text.
std::string Member(const Json& jwk, const char* name) {
  const auto it = jwk.find(name);
  std::string out;
  if (it == jwk.end() || !it->is_string()) return "";
  const auto& text = it->get_ref<const std::string&>();
  if (!DecodeBase64Url(text.data(), text.size(), &out)) return "";
  return out;
}

// These deleters let unique_ptr release OpenSSL's objects on every way out, early returns and
// exceptions included.
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A public key from OpenSSL's parameters of its kind.
Pkey FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  // The builder keeps references to the numbers and strings pushed into it until this call copies
  // them, so callers must keep those alive until FromParams returns. The copy is freed below,
  // since the finished key does not depend on it. The builder stays the caller's.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  const PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (params == nullptr || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  OSSL_PARAM_free(params);
  return Pkey(key);
}

// The public key of a JWK (RFC 7517, 7518, 8037): RSA ("n", "e"), EC on P-256
// ("x", "y") or OKP Ed25519 ("x"). A "use" other than "sig", or an "alg" other
// than the key's, makes it unusable.
Pkey FromJwk(const Json& jwk) {
  if (!jwk.is_object()) return nullptr;
  // Gives "" both for a member that is absent and for one that is no string. Where that difference
  // matters, contains() is asked first: a "use" of 5 is present, reads as "" and so makes the key
  // unusable, while no "use" at all is fine.
  const auto text = [&jwk](const char* name) {
    const auto it = jwk.find(name);
    return it != jwk.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (jwk.contains("use") && text("use") != "sig") return nullptr;
  const std::string kty = text("kty");
  Pkey key;
  if (kty == "RSA") {
    const std::string n = Member(jwk, "n"), e = Member(jwk, "e");
    const std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    // Empty text becomes the number 0 here and is turned away by the empty() tests below. The cast
    // to int cannot overflow, because FromJwks has already limited the size of the whole key set.
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                           static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                           static_cast<int>(e.size()), nullptr);
    if (!n.empty() && !e.empty() && bld && bn != nullptr && be != nullptr &&
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be) == 1) {
      // release() gives up ownership, as Rsa takes a bare pointer and hands back an owning one.
      // CheckLicence passes record keys through the same call.
      key = Rsa(FromParams("RSA", bld.get()).release(), true);
    }
    // Freed only now, after FromParams has copied them out of the builder; either may be null.
    BN_free(bn);
    BN_free(be);
  } else if (kty == "EC" && text("crv") == "P-256") {
    // RFC 7518 has each coordinate at its full 32 bytes; some writers (PyJWT
    // before 2.7) drop leading zero bytes, which are put back.
    const std::string x = Member(jwk, "x"), y = Member(jwk, "y");
    if (x.empty() || y.empty() || x.size() > 32 || y.size() > 32) return nullptr;
    // The uncompressed point form: a 0x04 byte and two coordinates of 32 bytes, 65 bytes in all.
    // An x of 31 bytes gets one zero byte in front. The zeros and any NUL inside x or y survive
    // because these are std::string objects with their own sizes.
    const std::string point =
        "\x04" + std::string(32 - x.size(), '\0') + x + std::string(32 - y.size(), '\0') + y;
    const std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (bld &&
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ==
            1 &&
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) == 1) {
      key = FromParams("EC", bld.get());
    }
    // The point must lie on the curve.
    const PkeyCtx ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
    // A key that could not be built leaves ctx null and ends here as well.
    if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) return nullptr;
  } else if (kty == "OKP" && text("crv") == "Ed25519") {
    const std::string x = Member(jwk, "x");
    // An Ed25519 key is a string of exactly 32 bytes rather than a number, so a shorter one is
    // refused, not padded as the EC coordinates are.
    if (x.size() != 32) return nullptr;
    key.reset(EVP_PKEY_new_raw_public_key_ex(
        nullptr, "ED25519", nullptr, reinterpret_cast<const unsigned char*>(x.data()), x.size()));
  }
  // A key type or curve matched by no branch arrives here with key still null. An "alg" that is
  // present but no string reads as "" and is refused as a mismatch.
  if (!key || (jwk.contains("alg") && text("alg") != keys::Algorithm(key.get()))) return nullptr;
  return key;
}

// Whether a key's bytes are JSON text: a JWKS or a JWK, which no PEM, DER or
// record text begins as.
bool IsJsonText(const unsigned char* p, std::size_t n) {
  // The four characters skipped are those JSON allows as white space. CheckLicence uses the answer
  // to choose between FromJwks and keys::ReadLicenceKey.
  std::size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\r')) ++i;
  return i < n && p[i] == '{';
}

// The key of a JWKS (or of one JWK) that checks a token with this kid: the
// one that kid names, or, for a token without one, the set's only key.
Pkey FromJwks(const unsigned char* p, std::size_t n, const std::optional<std::string>& kid) {
  // The null test must come before the std::string below is built from p. The reason ParseObject
  // gives is dropped: to the caller, each failure here is simply no key.
  if (p == nullptr || n > kMaxLicenceSize) return nullptr;
  std::string why;
  const std::optional<Json> set =
      ParseObject(std::string(reinterpret_cast<const char*>(p), n), "key set", &why);
  if (!set) return nullptr;
  const auto keysIt = set->find("keys");
  if (keysIt == set->end()) {
    const auto own = set->find("kid");
    // A lone JWK is refused only when it and the token both carry a kid and the two differ. A JWK
    // without one is tried for any token. Inside a set, by contrast, a key without a kid does not
    // match a token that names one.
    if (kid && own != set->end() && *own != *kid) return nullptr;
    return FromJwk(*set);
  }
  if (!keysIt->is_array()) return nullptr;
  // With two or more keys and no kid nothing says which to use, so none is tried.
  if (!kid) return keysIt->size() == 1 ? FromJwk(keysIt->front()) : nullptr;
  for (const Json& jwk : *keysIt) {
    const auto own = jwk.is_object() ? jwk.find("kid") : jwk.end();
    // The first key with this kid settles the matter: if FromJwk finds it unusable, a later one
    // under the same kid is not looked at. A kid that is no string equals no text.
    if (jwk.is_object() && own != jwk.end() && *own == *kid) return FromJwk(jwk);
  }
  return nullptr;
}

// The checks of a token's form, which need no key: its verdict, and *why for
// any but kGood.
struct Header {
  // What the token says of itself: alg is compared with the key's algorithm and does not choose
  // it, and kid can pick a key from a set but not bring one in.
  std::string alg;
  std::optional<std::string> kid;
};

// Size comes first, so nothing oversized is decoded, then the header, then the payload. The
// outputs are filled along the way and may be partly written on a refusal. What lands in claims is
// not yet backed by a signature, which is why Check keeps it in a local until Verify has passed.
LicenceVerdict ReadForm(const std::string& token, Segments* s, LicenceClaims* claims, Header* h,
                        std::string* why) {
  if (token.size() > kMaxLicenceSize) {
    *why = "over 64 KiB";
    return LicenceVerdict::kMalformed;
  }
  if (!Split(token, s, why)) return LicenceVerdict::kMalformed;
  const std::optional<Json> header = ParseObject(s->header, "header", why);
  if (!header) return LicenceVerdict::kMalformed;
  const auto alg = header->find("alg");
  const bool known =
      alg != header->end() && (*alg == "RS256" || *alg == "ES256" || *alg == "EdDSA");
  // Any crit header is refused whatever it lists, since it demands extensions that are not
  // implemented here. If alg is unknown as well, the message names crit.
  if (!known || header->contains("crit")) {
    *why = header->contains("crit") ? "a crit header" : "alg is not RS256, ES256 or EdDSA";
    return LicenceVerdict::kUnsupportedAlgorithm;
  }
  // This cannot fail on the type: an alg that is no string equals none of the three names and was
  // refused above.
  h->alg = alg->get<std::string>();
  const auto typ = header->find("typ");
  // typ may be missing, but when present it must match in case too: "jwt" is refused.
  if (typ != header->end() && *typ != "JWT") {
    *why = "typ is not \"JWT\"";
    return LicenceVerdict::kMalformed;
  }
  const auto kid = header->find("kid");
  if (kid != header->end() && !kid->is_string()) {
    *why = std::string("kid is ") + Kind(*kid) + ", not a string";
    return LicenceVerdict::kMalformed;
  }
  if (kid != header->end()) h->kid = kid->get<std::string>();
  const std::optional<Json> payload = ParseObject(s->payload, "payload", why);
  // Whichever of the two calls fails has already written its reason to *why.
  if (!payload || !ReadClaims(*payload, claims, why)) return LicenceVerdict::kMalformed;
  return LicenceVerdict::kGood;
}

// Seconds since 1970 now.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The key that checks a token, given the kid its header names (if any).
using KeyFor = std::function<Pkey(const std::optional<std::string>& kid)>;

// The order of the steps decides which verdict a token with several faults gets: form, key,
// algorithm, signature, then machine, expiry, start, audience and issuer. An expired licence for
// another machine is thus reported as kWrongMachine. out stays untouched until the signature has
// been verified, and may be null.
LicenceVerdict Check(const std::string& token, const KeyFor& keyFor,
                     const LicenceExpected& expected, LicenceClaims* out) {
  Segments s;
  LicenceClaims claims;
  Header h;
  std::string why;
  const LicenceVerdict form = ReadForm(token, &s, &claims, &h, &why);
  if (form != LicenceVerdict::kGood) return form;

  // Asked only after the form has passed, so a malformed token is reported as such even when the
  // key is unusable too.
  const Pkey key = keyFor(h.kid);
  if (!key) return LicenceVerdict::kUnusableKey;
  // From here the key's algorithm is the one used; the token's alg must merely agree with it.
  const std::string alg = keys::Algorithm(key.get());
  if (alg != h.alg) return LicenceVerdict::kUnsupportedAlgorithm;
  if (!Verify(key.get(), alg, s.signature, token, s.signedLength)) {
    return LicenceVerdict::kBadSignature;
  }

  // From here on the claims are the signer's: they go out with the verdict, so
  // that the caller can say what the licence carries.
  const auto withClaims = [&claims, out](LicenceVerdict v) {
    if (out != nullptr) *out = claims;
    return v;
  };
  // The second test refuses the shared identifier of the all-zero record even where the caller
  // expects exactly that one.
  if (claims.subject != expected.machineId || claims.subject == kZeroRecordId) {
    return withClaims(LicenceVerdict::kWrongMachine);
  }
  // The differences are taken as unsigned numbers: exact for any two times.
  const auto leeway = static_cast<std::uint64_t>(expected.leeway > 0 ? expected.leeway : 0);
  // A caller may fix the time to check against; otherwise the system clock is read once, so that
  // all the comparisons below use the same moment.
  const std::int64_t now = expected.now ? *expected.now : Now();
  const auto ahead = [&](std::int64_t t) {
    // With now at 1000 and a leeway of 60, 1060 passes and 1061 is ahead. Testing t > now first
    // keeps the unsigned difference from wrapping. A signed one could overflow: for now = -1 and t
    // = INT64_MAX the distance is 2^63.
    return t > now && static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(now) > leeway;
  };
  // The expiry second itself is already too late: with exp 1000 and no leeway, 999 passes and 1000
  // is expired. A leeway of 60 moves that to 1059 and 1060.
  if (claims.expires && now >= *claims.expires &&
      static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*claims.expires) >= leeway) {
    return withClaims(LicenceVerdict::kExpired);
  }
  // A licence dated in the future is treated like one whose nbf has not come, with the same
  // leeway.
  if ((claims.notBefore && ahead(*claims.notBefore)) || ahead(claims.issuedAt)) {
    return withClaims(LicenceVerdict::kNotYetValid);
  }
  // An audience the checker does not expect is refused, as RFC 7519 has it;
  // an empty expectation matches nothing.
  if (expected.audience ? expected.audience->empty() || claims.audience != expected.audience
                        : claims.audience.has_value()) {
    return withClaims(LicenceVerdict::kWrongAudience);
  }
  // Unlike the audience, an issuer is ignored when the caller expects none. When one is expected,
  // a token without an issuer fails, as an absent value differs from any present one.
  if (expected.issuer && (expected.issuer->empty() || claims.issuer != expected.issuer)) {
    return withClaims(LicenceVerdict::kWrongIssuer);
  }
  if (out != nullptr) *out = std::move(claims);
  return LicenceVerdict::kGood;
}

}  // namespace

// Filled once in LicenceKey::Read and reached as const afterwards, so later checks and issues
// reuse the parsed key and its fingerprint instead of working them out again.
struct LicenceKey::State {
  Pkey key;
  std::string alg, fingerprint;
  int bits = 0;
  bool isPrivate = false;
};

// Lets the IssueLicence and CheckLicence functions, which are not members, get at state_.
struct LicenceKeyAccess {
  static const LicenceKey::State* Of(const LicenceKey& k) { return k.state_.get(); }
  static void Set(LicenceKey* k, std::shared_ptr<const LicenceKey::State> s) {
    k->state_ = std::move(s);
  }
};

LicenceKey::LicenceKey() = default;

LicenceKey LicenceKey::Read(const unsigned char* key, std::size_t keyLen, bool isPrivate) {
  try {
    const ErrorQueueMark mark;
    auto state = std::make_shared<State>();
    state->key = keys::ReadLicenceKey(key, keyLen, isPrivate);
    if (!state->key) return {};
    // The qz:: is needed: inside the class, the plain name would find the member Fingerprint(),
    // which takes no arguments.
    state->fingerprint = qz::Fingerprint(state->key.get());
    state->alg = keys::Algorithm(state->key.get());
    state->bits = EVP_PKEY_get_bits(state->key.get());
    state->isPrivate = isPrivate;
    LicenceKey out;
    // A key whose fingerprint could not be made is given back empty. So a key that holds a state
    // has a fingerprint too, and IssueLicence relies on that when it uses it as the kid.
    if (!state->fingerprint.empty()) LicenceKeyAccess::Set(&out, std::move(state));
    return out;
  } catch (...) {
    return {};
  }
}

// On an empty key the three getters answer "" or 0, so they may be called without testing the key
// first.
std::string LicenceKey::Algorithm() const { return state_ ? state_->alg : ""; }
std::string LicenceKey::Fingerprint() const { return state_ ? state_->fingerprint : ""; }
int LicenceKey::Bits() const { return state_ ? state_->bits : 0; }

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
    case LicenceVerdict::kNoMachineIdentity:
      return "no trustworthy identity for this machine";
  }
  // Reached only by a value outside the enumeration. With no default case above, compilers can
  // warn when a new verdict lacks its text.
  return "unknown";
}

// Gives "" for claims that can be issued, else the first problem found. LicenceClaimsJson calls it
// before writing anything, so the rules here govern each of the IssueLicence functions.
std::string LicenceClaimsProblem(const LicenceClaims& claims) {
  try {
    if (!IsMachineId(claims.subject)) return "the subject is not 32 lowercase hex digits";
    // Check would answer kWrongMachine for such a licence on every machine, so it is refused at
    // issue.
    if (claims.subject == kZeroRecordId) {
      return "the subject is the identifier of the all-zero record, which every machine "
             "without eth0 shares";
    }
    if ((claims.issuer && claims.issuer->empty()) ||
        (claims.audience && claims.audience->empty())) {
      return "the issuer or audience is empty, which no check can ask for";
    }
    // nlohmann's dump() throws on text that is not UTF-8, and LicenceClaimsJson would turn that
    // into a bare "". Testing here gives the caller a reason.
    if ((claims.issuer && !IsUtf8(*claims.issuer)) ||
        (claims.audience && !IsUtf8(*claims.audience))) {
      return "the issuer or audience is not UTF-8";
    }
    for (const auto& [name, value] : claims.extra) {
      if (name.empty()) return "a claim has an empty name";
      if (IsRegistered(name)) {
        return "the claim name '" + name + "' is registered for another use";
      }
      // Tested before the value, because the message about a bad value quotes the name.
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
    // Extra claims go in first, so that the fields below would win any clash of names.
    for (const auto& [name, value] : claims.extra) c[name] = value;
    c["sub"] = claims.subject;
    c["iat"] = claims.issuedAt;
    if (claims.expires) c["exp"] = *claims.expires;
    if (claims.notBefore) c["nbf"] = *claims.notBefore;
    if (claims.issuer) c["iss"] = *claims.issuer;
    if (claims.audience) c["aud"] = *claims.audience;
    // Members come out in name order without spaces, so equal claims give equal text. An ES256
    // token still differs from one issue to the next, as ECDSA signatures contain a random part.
    return c.dump();
  } catch (...) {
    return "";
  }
}

// Every failure, from an unreadable key to a refused claim, gives "". LicenceClaimsProblem can
// tell the caller whether the claims were the cause.
std::string IssueLicence(const LicenceClaims& claims, const unsigned char* key, std::size_t keyLen,
                         bool withKid) {
  try {
    const ErrorQueueMark mark;
    const Pkey pkey = keys::ReadLicenceKey(key, keyLen, true);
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

// The key may be JSON (a key set or a single JWK) or one of the forms keys::ReadLicenceKey takes.
// Only the JSON path looks at the token's kid; a single key in another form is tried whatever the
// token names. Any exception, lack of memory included, ends as kMalformed.
LicenceVerdict CheckLicence(const std::string& token, const unsigned char* key, std::size_t keyLen,
                            const LicenceExpected& expected, LicenceClaims* claims) {
  try {
    const ErrorQueueMark mark;
    if (key != nullptr && IsJsonText(key, keyLen)) {
      // The lambdas hold references to the parameters, which is fine because Check calls them
      // before it returns and does not keep them.
      return Check(
          token, [&](const auto& kid) { return FromJwks(key, keyLen, kid); }, expected, claims);
    }
    return Check(
        token, [&](const auto&) { return keys::ReadLicenceKey(key, keyLen, false); }, expected,
        claims);
  } catch (...) {
    return LicenceVerdict::kMalformed;
  }
}

std::string IssueLicence(const LicenceClaims& claims, const LicenceKey& privateKey, bool withKid) {
  try {
    const LicenceKey::State* k = LicenceKeyAccess::Of(privateKey);
    // An empty key and one read as public both end here, before any signing is tried.
    if (k == nullptr || !k->isPrivate) return "";
    const ErrorQueueMark mark;
    // The explicit std::string picks the Issue overload that takes a finished kid, so the stored
    // fingerprint is used and the key is not hashed again.
    return Issue(claims, k->key.get(), withKid ? k->fingerprint : std::string());
  } catch (...) {
    return "";
  }
}

LicenceVerdict CheckLicence(const std::string& token, const LicenceKey& publicKey,
                            const LicenceExpected& expected, LicenceClaims* claims) {
  try {
    const LicenceKey::State* k = LicenceKeyAccess::Of(publicKey);
    const ErrorQueueMark mark;
    return Check(
        token,
        [k](const auto&) {
          // Check's Pkey frees its key at the end, so it must own a reference of its own; without
          // the extra count, the first check would free the key that publicKey still holds. An
          // empty or private key yields null and so kUnusableKey, though only after the token's
          // form has passed.
          return k != nullptr && !k->isPrivate && EVP_PKEY_up_ref(k->key.get()) == 1
                     ? Pkey(k->key.get())
                     : nullptr;
        },
        expected, claims);
  } catch (...) {
    return LicenceVerdict::kMalformed;
  }
}

LicenceVerdict CheckLicence(const std::string& token, const RSA_KEY& publicRecord,
                            const LicenceExpected& expected, LicenceClaims* claims) {
  try {
    const ErrorQueueMark mark;
    return Check(
        token, [&](const auto&) { return Rsa(RecordKey(publicRecord, false), true); }, expected,
        claims);
  } catch (...) {
    return LicenceVerdict::kMalformed;
  }
}

// An empty answer says only that the token is well formed. Neither the signature nor the machine,
// times, audience or issuer are looked at, so it must not be taken for a valid licence.
std::string LicenceFormProblem(const std::string& token) {
  try {
    Segments s;
    LicenceClaims claims;
    Header h;
    std::string why;
    return ReadForm(token, &s, &claims, &h, &why) == LicenceVerdict::kGood ? "" : why;
  } catch (...) {
    return "out of memory";
  }
}

std::string KeyFingerprint(const unsigned char* key, std::size_t keyLen) {
  try {
    const ErrorQueueMark mark;
    // Tried as a public key first and then as a private one; since the hash covers the public half
    // alone, either form of a key pair gives the same text.
    Pkey pkey = keys::ReadLicenceKey(key, keyLen, false, false);
    if (!pkey) pkey = keys::ReadLicenceKey(key, keyLen, true, false);
    return pkey ? Fingerprint(pkey.get()) : "";
  } catch (...) {
    return "";
  }
}

std::string KeyFingerprint(const RSA_KEY& record) {
  try {
    const ErrorQueueMark mark;
    Pkey pkey(RecordKey(record, false));
    // The record does not say which kind of key it holds, so the private reading is tried when the
    // public one fails.
    if (!pkey) pkey.reset(RecordKey(record, true));
    return pkey ? Fingerprint(pkey.get()) : "";
  } catch (...) {
    return "";
  }
}

}  // namespace qz
