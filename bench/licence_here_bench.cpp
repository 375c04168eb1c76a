// CheckLicenceHere for an EdDSA token, the whole check against this machine
// (its identifier found, the namespace judged, the PEM key read, the token
// parsed and verified), beside OpenSSL's EVP_DigestVerify of the same
// signature alone under a key already read. Where this machine has no
// identity to trust, the first benchmark says so and stops.
#include <qz/identity.h>
#include <qz/licence.h>
#include <qz/machine.h>

#include <string>
#include <vector>

#include <openssl/encoder.h>
#include <openssl/evp.h>

#include "bench/ratio.h"

namespace {

// The encoder allocates the buffer itself because data goes in null, so the bytes are copied by
// length (they carry no terminator) and then released with OPENSSL_free.
std::string Pem(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

std::vector<unsigned char> FromBase64Url(std::string s) {
  // EVP_DecodeBlock knows the standard alphabet and takes whole groups of four, so - and _ are
  // mapped back and the = padding that tokens omit is restored.
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s += '=';
  std::vector<unsigned char> out(s.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                                static_cast<int>(s.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one is taken off for each =. A
  // 64-byte Ed25519 signature is 86 characters, padded to 88; it decodes to 66 bytes and is cut to
  // 64.
  out.resize(static_cast<std::size_t>(n) - (s.end()[-1] == '=') - (s.end()[-2] == '='));
  return out;
}

struct Fixture {
  EVP_PKEY* key = nullptr;
  std::string publicPem, token, signingInput;
  std::vector<unsigned char> signature;
  bool here = false;  // this machine has an identity to check against
  Fixture() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    publicPem = Pem(key, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
    const std::string privatePem = Pem(key, EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
    _MachineInfo info{};
    const qz::InterfaceChoice choice = qz::ChosenInterface();
    qz::LicenceClaims claims;
    // Stands in when no interface is found, so that a token is still signed and the OpenSSL
    // benchmark has a signature to verify.
    claims.subject = "8661ea531c08c7a305078d529a3a3a9c";
    if (!choice.name.empty() && QZ_GetMachineInfoOf(choice.name.c_str(), &info)) {
      char id[33];
      int len = sizeof id;
      QZ_GetMachineID(&info, id, &len);
      claims.subject.assign(id, 32);
    }
    claims.issuedAt = 1700000000;  // checked now
    claims.extra["edition"] = "pro";
    token = qz::IssueLicence(claims, reinterpret_cast<const unsigned char*>(privatePem.data()),
                             privatePem.size(), true);
    // The signature covers everything before the last dot, header and payload with the dot between
    // them.
    signingInput = token.substr(0, token.rfind('.'));
    signature = FromBase64Url(token.substr(token.rfind('.') + 1));
    here = qz::CheckLicenceHere(token, publicPem, {}, nullptr) == qz::LicenceVerdict::kGood;
  }
};

// Built on the first call, which both benchmarks make ahead of their timed loop, so key generation
// and signing are not measured.
const Fixture& F() {
  static const Fixture f;
  return f;
}

void BM_CheckLicenceHere_EdDSA(benchmark::State& state) {
  const Fixture& f = F();
  if (!f.here) {
    state.SkipWithError("this machine has no identity to check against");
    return;
  }
  const qz::LicenceExpected expected;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qz::CheckLicenceHere(f.token, f.publicPem, expected, nullptr));
  }
}

void BM_OpenSSL_DigestVerify_EdDSA(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    // A fresh context each time puts its allocation and setup in the measured cost. The digest
    // stays null because Ed25519 does its own hashing.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    benchmark::DoNotOptimize(
        EVP_DigestVerifyInit_ex(md, nullptr, nullptr, nullptr, nullptr, f.key, nullptr) == 1 &&
        EVP_DigestVerify(md, f.signature.data(), f.signature.size(),
                         reinterpret_cast<const unsigned char*>(f.signingInput.data()),
                         f.signingInput.size()) == 1);
    EVP_MD_CTX_free(md);
  }
}

BENCHMARK(BM_CheckLicenceHere_EdDSA);
BENCHMARK(BM_OpenSSL_DigestVerify_EdDSA);

}  // namespace

int main(int argc, char** argv) {
  // The names must match the registered functions, since times are looked up by them. If the whole
  // check took 75 us and the bare verify 60 us, this would print 0.80x.
  return qzbench::Main(argc, argv,
                       {{"BM_CheckLicenceHere_EdDSA", "BM_OpenSSL_DigestVerify_EdDSA"}});
}
