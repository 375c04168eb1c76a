// Licences beside OpenSSL doing the signature alone: checking a 1024-bit RS256
// licence against OpenSSL parsing the same public DER and verifying the same
// bytes, and issuing against OpenSSL parsing the same private DER and signing.
// The difference is the token's own work: base64url, JSON and the claims.
#include <qz/licence.h>

#include <string>
#include <vector>

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "bench/ratio.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Starting from a null data pointer makes the encoder allocate the buffer itself, so it is copied
// into the vector and then released with OPENSSL_free.
Bytes Encode(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  Bytes out(data, data + len);
  OPENSSL_free(data);
  return out;
}

// Unpadded base64url, as the token holds its signature.
Bytes FromBase64Url(std::string s) {
  // EVP_DecodeBlock knows only the standard base64 alphabet and takes whole groups of four, so the
  // two URL characters are mapped back and the padding restored first.
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s += '=';
  Bytes out(s.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                                static_cast<int>(s.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped for each '='. A
  // 128-byte signature is 171 characters, padded to 172; that decodes to 129 bytes and is cut to
  // 128.
  out.resize(static_cast<std::size_t>(n) - (s.end()[-1] == '=') - (s.end()[-2] == '='));
  return out;
}

// Inputs shared by every benchmark here, all derived from one fresh RSA key, so both sides of a
// pair work with the same key. Members are filled in order: the DER forms, the claims, the token
// issued from them, then the pieces cut from that token.
struct Fixture {
  Bytes spki, pkcs1Private, pkcs8Private;
  qz::LicenceClaims claims;
  qz::LicenceExpected expected;
  std::string token, signingInput;
  Bytes signature;
  Fixture() {
    // The bit count passes through variadic arguments and is read back as a size_t, so a plain int
    // would have the wrong type.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024});
    spki = Encode(key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
    // For an RSA key, "type-specific" gives the bare PKCS#1 structure; "PrivateKeyInfo" below
    // wraps the same key as PKCS#8.
    pkcs1Private = Encode(key, EVP_PKEY_KEYPAIR, "type-specific");
    pkcs8Private = Encode(key, EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
    EVP_PKEY_free(key);
    claims.subject = "8661ea531c08c7a305078d529a3a3a9c";
    claims.issuedAt = 1798761600;
    claims.expires = 1830297600;
    claims.issuer = "Vendor Ltd";
    claims.extra["edition"] = "pro";
    token = qz::IssueLicence(claims, pkcs1Private.data(), pkcs1Private.size());
    // The signature covers everything before the last dot, and the dot itself belongs to neither
    // part.
    signingInput = token.substr(0, token.rfind('.'));
    signature = FromBase64Url(token.substr(token.rfind('.') + 1));
    expected.machineId = claims.subject;
    // Lies between issuedAt and expires, 1238400 seconds after the former, so the fixed token
    // never ages out of its period.
    expected.now = 1800000000;
  }
};

// Built on the first call and then reused; the benchmarks call it before their timed loops, which
// keeps key generation out of the measurements.
const Fixture& F() {
  static const Fixture f;
  return f;
}

const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void BM_Check(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qz::CheckLicence(f.token, f.spki.data(), f.spki.size(), f.expected, nullptr));
  }
}

void BM_OpenSSL_Verify_FromDer(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    // d2i_PUBKEY advances the pointer it is given, so each iteration starts from a new copy.
    const unsigned char* p = f.spki.data();
    EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(f.spki.size()));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    benchmark::DoNotOptimize(
        EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
        EVP_DigestVerify(md, f.signature.data(), f.signature.size(), U(f.signingInput),
                         f.signingInput.size()) == 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
  }
}

void Issue(benchmark::State& state, const Bytes& der) {
  const Fixture& f = F();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qz::IssueLicence(f.claims, der.data(), der.size()));
  }
}

void SignFromDer(benchmark::State& state, const Bytes& der) {
  const Fixture& f = F();
  // A 1024-bit RSA signature takes 128 bytes; a larger fixture key needs a larger buffer.
  unsigned char sig[128];
  for (auto _ : state) {
    const unsigned char* p = der.data();
    // Detects PKCS#1 or PKCS#8 by itself, so one function serves both encodings.
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Capacity on entry, signature length on return, hence set again for each signature.
    std::size_t len = sizeof sig;
    benchmark::DoNotOptimize(
        EVP_DigestSignInit_ex(md, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
        EVP_DigestSign(md, sig, &len, U(f.signingInput), f.signingInput.size()) == 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
  }
}

void BM_Issue_Pkcs1Der(benchmark::State& state) { Issue(state, F().pkcs1Private); }
void BM_OpenSSL_Sign_FromPkcs1Der(benchmark::State& state) { SignFromDer(state, F().pkcs1Private); }
void BM_Issue_Pkcs8Der(benchmark::State& state) { Issue(state, F().pkcs8Private); }
void BM_OpenSSL_Sign_FromPkcs8Der(benchmark::State& state) { SignFromDer(state, F().pkcs8Private); }

BENCHMARK(BM_Check);
BENCHMARK(BM_OpenSSL_Verify_FromDer);
BENCHMARK(BM_Issue_Pkcs1Der);
BENCHMARK(BM_OpenSSL_Sign_FromPkcs1Der);
BENCHMARK(BM_Issue_Pkcs8Der);
BENCHMARK(BM_OpenSSL_Sign_FromPkcs8Der);

}  // namespace

int main(int argc, char** argv) {
  // These names must match the registered ones, which BENCHMARK takes from the function names.
  return qzbench::Main(argc, argv,
                       {{"BM_Check", "BM_OpenSSL_Verify_FromDer"},
                        {"BM_Issue_Pkcs1Der", "BM_OpenSSL_Sign_FromPkcs1Der"},
                        {"BM_Issue_Pkcs8Der", "BM_OpenSSL_Sign_FromPkcs8Der"}});
}
