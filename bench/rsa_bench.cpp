// RSA: the record-based operations (which parse their key on every call) beside
// OpenSSL with a key parsed once, plus the other current-interface parsing routes
// that were measured against ours.
#include <qz/rsa.h>

#include <vector>

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "bench/ratio.h"

namespace {

// Times RSA encryption, decryption, signing, verification and key generation through RsaStuff,
// which takes its keys as text records, beside OpenSSL working from a parsed key or from DER. K
// builds one Keys object on its first call, and the benchmarks share it: a new key pair as
// records, as DER and as a parsed EVP_PKEY, with a ciphertext to decrypt. Token and Signature
// supply the common input for signing and verifying. The route benchmarks parse the DER again on
// each pass and then run Op, so their time includes the parsing. main pairs the names for the
// ratio table.
struct Keys {
  RSA_KEY pub, priv;
  std::vector<unsigned char> pubDer, privDer;
  EVP_PKEY* parsed = nullptr;
  std::vector<unsigned char> ct;
  Keys() {
    RsaStuff::Init();
    RsaStuff::GenerateKeyPair(&pub, &priv);
    pubDer = Der(pub);
    privDer = Der(priv);
    // Decoded from the private DER as a whole pair, so this one object serves Op for both
    // encryption and decryption; privDer must be filled first.
    parsed = Decode(privDer, EVP_PKEY_KEYPAIR);
    // An RSA ciphertext is as long as the modulus. The benchmarks pass 128 bytes throughout, which
    // fits a 1024-bit key; another key size would mean changing each of those lengths.
    ct.resize(128);
    int len = 0;
    const unsigned char msg[32] = {1};
    RsaStuff::PublicEncrypt(&pub, msg, sizeof msg, ct.data(), &len);
  }
  static std::vector<unsigned char> Der(const RSA_KEY& k) {
    std::vector<unsigned char> der(1024);
    // Starts as the size of the buffer and is read after the call as the number of DER bytes, to
    // which the vector is then cut.
    int len = 1024;
    RsaStuff::ByteDecode(reinterpret_cast<const unsigned char*>(k.text), k.length, der.data(),
                         &len);
    der.resize(static_cast<std::size_t>(len));
    return der;
  }
  static EVP_PKEY* Decode(const std::vector<unsigned char>& der, int selection) {
    EVP_PKEY* pkey = nullptr;
    // "type-specific" asks for RSA's own key structure, not a general wrapper such as PKCS #8;
    // selection tells the decoder whether a public key or a pair is wanted.
    OSSL_DECODER_CTX* d = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                                        selection, nullptr, nullptr);
    // The decoder moves the pointer and lowers the count as it reads, so it gets copies and der
    // itself stays as it was.
    const unsigned char* p = der.data();
    std::size_t n = der.size();
    OSSL_DECODER_from_data(d, &p, &n);
    OSSL_DECODER_CTX_free(d);
    // Null if decoding failed. The caller owns the key: the route benchmarks free it on each pass,
    // while Keys keeps its own until the program ends.
    return pkey;
  }
};

Keys& K() {
  // C++ lets only one thread initialise a local static while others wait, so the two-thread runs
  // may both make the first call.
  static Keys keys;
  return keys;
}

const unsigned char kMsg[32] = {1, 2, 3};

// One encryption or decryption with a key object, context included.
bool Op(EVP_PKEY* pkey, bool encrypt, const unsigned char* in, std::size_t inLen,
        unsigned char* out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  // The room in out, passed in so that OpenSSL can check it: a full modulus length, although the
  // decrypted message is only 32 bytes.
  std::size_t len = 128;
  // The order matters: the padding can be set only once the init call has chosen the operation. A
  // failed step skips the rest through &&, and the context is still freed below.
  const bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  (encrypt ? EVP_PKEY_encrypt(ctx, out, &len, in, inLen)
                           : EVP_PKEY_decrypt(ctx, out, &len, in, inLen)) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

void BM_PublicEncrypt(benchmark::State& state) {
  unsigned char out[128];
  for (auto _ : state) {
    int len = 0;
    RsaStuff::PublicEncrypt(&K().pub, kMsg, sizeof kMsg, out, &len);
    benchmark::DoNotOptimize(out);
  }
}

void BM_OpenSSL_Encrypt_ParsedKey(benchmark::State& state) {
  unsigned char out[128];
  for (auto _ : state) benchmark::DoNotOptimize(Op(K().parsed, true, kMsg, sizeof kMsg, out));
}

void BM_PrivateDecrypt(benchmark::State& state) {
  unsigned char out[128];
  for (auto _ : state) {
    // Set again on each pass, because the call receives a pointer to it and may change it.
    int len = 128;
    RsaStuff::PrivateDecrypt(&K().priv, K().ct.data(), 128, out, &len);
    benchmark::DoNotOptimize(out);
  }
}

void BM_OpenSSL_Decrypt_ParsedKey(benchmark::State& state) {
  unsigned char out[128];
  for (auto _ : state) benchmark::DoNotOptimize(Op(K().parsed, false, K().ct.data(), 128, out));
}

void BM_GenerateKeyPair(benchmark::State& state) {
  RSA_KEY pub, priv;
  for (auto _ : state) benchmark::DoNotOptimize(RsaStuff::GenerateKeyPair(&pub, &priv));
}

// Other routes from DER to a key, each with the same operation after it.
void BM_Route_Decoder_Encrypt(benchmark::State& state) {
  unsigned char out[128];
  for (auto _ : state) {
    EVP_PKEY* pkey = Keys::Decode(K().pubDer, EVP_PKEY_PUBLIC_KEY);
    Op(pkey, true, kMsg, sizeof kMsg, out);
    EVP_PKEY_free(pkey);
  }
}

void BM_Route_d2iPublicKey_Encrypt(benchmark::State& state) {
  unsigned char out[128];
  for (auto _ : state) {
    // d2i_PublicKey moves this pointer past the bytes it read, so each pass needs a new copy of
    // the start address.
    const unsigned char* p = K().pubDer.data();
    EVP_PKEY* pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(K().pubDer.size()));
    Op(pkey, true, kMsg, sizeof kMsg, out);
    EVP_PKEY_free(pkey);
  }
}

void BM_Route_Decoder_Decrypt(benchmark::State& state) {
  unsigned char out[128];
  for (auto _ : state) {
    EVP_PKEY* pkey = Keys::Decode(K().privDer, EVP_PKEY_KEYPAIR);
    Op(pkey, false, K().ct.data(), 128, out);
    EVP_PKEY_free(pkey);
  }
}

void BM_Route_d2iPrivateKey_Decrypt(benchmark::State& state) {
  unsigned char out[128];
  for (auto _ : state) {
    const unsigned char* p = K().privDer.data();
    EVP_PKEY* pkey =
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(K().privDer.size()));
    Op(pkey, false, K().ct.data(), 128, out);
    EVP_PKEY_free(pkey);
  }
}

// Signatures of a record-sized token: ours from the record, OpenSSL's from the
// same DER through d2i and its one-shot digest-sign and digest-verify.
const std::vector<unsigned char>& Token() {
  static const std::vector<unsigned char> token(132, 0x5A);
  return token;
}

const std::vector<unsigned char>& Signature() {
  // Signed once and kept, so both verify benchmarks check the same signature and do not repeat the
  // signing on each pass.
  static const std::vector<unsigned char> sig = [] {
    std::vector<unsigned char> s(128);
    int len = 128;
    RsaStuff::Sign(&K().priv, Token().data(), 132, s.data(), &len);
    return s;
  }();
  return sig;
}

void BM_Sign(benchmark::State& state) {
  unsigned char sig[128];
  for (auto _ : state) {
    int len = sizeof sig;
    benchmark::DoNotOptimize(RsaStuff::Sign(&K().priv, Token().data(), 132, sig, &len));
  }
}

void BM_OpenSSL_Sign_FromDer(benchmark::State& state) {
  unsigned char sig[128];
  for (auto _ : state) {
    const unsigned char* p = K().privDer.data();
    EVP_PKEY* pkey =
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(K().privDer.size()));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = sizeof sig;
    // No padding is chosen here, so OpenSSL signs with its default for RSA, PKCS #1 v1.5. The
    // digest is given by name, which makes looking it up part of each timed pass.
    benchmark::DoNotOptimize(
        EVP_DigestSignInit_ex(md, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
        EVP_DigestSign(md, sig, &len, Token().data(), Token().size()) == 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
  }
}

void BM_Verify(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        RsaStuff::Verify(&K().pub, Token().data(), 132, Signature().data(), 128));
  }
}

void BM_OpenSSL_Verify_FromDer(benchmark::State& state) {
  for (auto _ : state) {
    const unsigned char* p = K().pubDer.data();
    EVP_PKEY* pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(K().pubDer.size()));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The comparison with 1 is needed: EVP_DigestVerify returns 0 for a signature that does not
    // match and can return a negative value for other errors, which a bare truth test would take
    // as success.
    benchmark::DoNotOptimize(
        EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
        EVP_DigestVerify(md, Signature().data(), 128, Token().data(), Token().size()) == 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
  }
}

BENCHMARK(BM_PublicEncrypt);
BENCHMARK(BM_OpenSSL_Encrypt_ParsedKey);
BENCHMARK(BM_Sign);
BENCHMARK(BM_OpenSSL_Sign_FromDer);
BENCHMARK(BM_Verify);
BENCHMARK(BM_OpenSSL_Verify_FromDer);
BENCHMARK(BM_PrivateDecrypt);
BENCHMARK(BM_OpenSSL_Decrypt_ParsedKey);
BENCHMARK(BM_Route_Decoder_Encrypt);
BENCHMARK(BM_Route_d2iPublicKey_Encrypt);
BENCHMARK(BM_Route_Decoder_Decrypt);
BENCHMARK(BM_Route_d2iPrivateKey_Decrypt);
// The search for primes takes a different time for each key, so a single pass says little; the
// count is fixed at 30 instead of being chosen by the library.
BENCHMARK(BM_GenerateKeyPair)->Unit(benchmark::kMillisecond)->Iterations(30);
// From 1 and from 2 threads at once, the keys shared: how throughput scales.
BENCHMARK(BM_PrivateDecrypt)->Threads(1)->Threads(2)->UseRealTime();
// Runs registered with Threads() carry a thread count in their name, so RatioReporter stores them
// in threaded_ and they do not overwrite the plain runs' times that the pairs use.
BENCHMARK(BM_OpenSSL_Decrypt_ParsedKey)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // BM_PublicEncrypt and BM_PrivateDecrypt each stand in three pairs: against a key parsed
  // beforehand, then against two ways of parsing the DER on each pass.
  return qzbench::Main(argc, argv,
                       {{"BM_PublicEncrypt", "BM_OpenSSL_Encrypt_ParsedKey"},
                        {"BM_PrivateDecrypt", "BM_OpenSSL_Decrypt_ParsedKey"},
                        {"BM_Sign", "BM_OpenSSL_Sign_FromDer"},
                        {"BM_Verify", "BM_OpenSSL_Verify_FromDer"},
                        {"BM_PublicEncrypt", "BM_Route_Decoder_Encrypt"},
                        {"BM_PublicEncrypt", "BM_Route_d2iPublicKey_Encrypt"},
                        {"BM_PrivateDecrypt", "BM_Route_Decoder_Decrypt"},
                        {"BM_PrivateDecrypt", "BM_Route_d2iPrivateKey_Decrypt"}});
}
