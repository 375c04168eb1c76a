// RSA key pairs and PKCS#1 v1.5 encryption over OpenSSL 3's current interface.
#include <qz/rsa.h>

#include "rsa/rsa_digest.h"
#include "rsa/rsa_keys.h"

#include <array>
#include <cstring>
#include <ctime>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace {

// RAII for the OpenSSL objects of one call.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BnClearFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnClearFree>;

// Whatever OpenSSL reports while a call runs is dropped when the call returns:
// the library tells its outcome by its results, and a caller's own OpenSSL code
// must not find our errors on its thread's queue as if they were its own.
struct ErrorQueueMark {
  ErrorQueueMark() { ERR_set_mark(); }
  ~ErrorQueueMark() { ERR_pop_to_mark(); }
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

// Bytes that may hold key material or plaintext: cleansed when they go.
template <std::size_t N>
struct Scratch {
  std::array<unsigned char, N> bytes;
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  unsigned char* data() { return bytes.data(); }
  int size() const { return static_cast<int>(N); }
};

// A strict reader for PKCS#1 RSAPrivateKey: a SEQUENCE of non-negative INTEGERs.
struct Der {
  const unsigned char* p;
  std::size_t n;

  bool Read(unsigned char tag, Der& content) {
    if (n < 2 || p[0] != tag) return false;
    std::size_t len = p[1], head = 2;
    if (len == 0x81 || len == 0x82) {
      const std::size_t bytes = len - 0x80;
      if (n < 2 + bytes) return false;
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i) len = len << 8 | p[2 + i];
      // DER takes the shortest form: 81 for 128 to 255, 82 from 256 on.
      if (len < (bytes == 1 ? 0x80u : 0x100u)) return false;
      head += bytes;
    } else if (len > 0x7f) {
      return false;  // indefinite, or longer than any record holds
    }
    if (n - head < len) return false;
    content = {p + head, len};
    p += head + len;
    n -= head + len;
    return true;
  }

  // An INTEGER's magnitude, big-endian, without its sign byte.
  bool ReadUnsigned(Der& value) {
    if (!Read(0x02, value) || value.n == 0 || (value.p[0] & 0x80) != 0) return false;
    if (value.n > 1 && value.p[0] == 0) {
      if ((value.p[1] & 0x80) == 0) return false;  // not minimal
      ++value.p;
      --value.n;
    }
    return true;
  }
};

// The public half of a key is sound enough to use: an odd modulus of at least
// 512 bits and an odd exponent from 3 up to below the modulus. Exponents of 1
// (the message in clear) and 0 (one output for every message) are among those
// refused. These checks cost nothing beside the operation; OpenSSL's full key
// check would cost more than it (and refuses e = 3, which older generators use).
bool SoundPublicHalf(const Der& n, const Der& e) {
  const auto odd = [](const Der& v) { return (v.p[v.n - 1] & 1) != 0; };
  if (!odd(n) || !odd(e)) return false;
  int top = 0;
  for (unsigned v = n.p[0]; v != 0; v >>= 1) ++top;
  if ((n.n - 1) * 8 + static_cast<std::size_t>(top) < 512) return false;
  if (e.n == 1 && e.p[0] < 3) return false;
  return e.n < n.n || (e.n == n.n && std::memcmp(e.p, n.p, n.n) < 0);
}

constexpr const char* kParamNames[] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// A public key: PKCS#1 RSAPublicKey (n, e), checked here, then read by
// OpenSSL's own DER reader, the cheapest current route for it. The DER must end
// where the key ends: one key has one record.
Pkey ParsePublic(const unsigned char* der, std::size_t len) {
  Der in{der, len}, seq{}, n{}, e{};
  if (!in.Read(0x30, seq) || in.n != 0 || !seq.ReadUnsigned(n) || !seq.ReadUnsigned(e) ||
      seq.n != 0 || !SoundPublicHalf(n, e)) {
    return nullptr;
  }
  const unsigned char* p = der;
  return Pkey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(len)));
}

// A private key: PKCS#1 RSAPrivateKey (version 0, n, e, d, p, q, dp, dq, qinv)
// read here and imported as numbers, which skips OpenSSL's generic decoder and
// its large fixed cost.
Pkey ParsePrivate(const unsigned char* der, std::size_t len) {
  Der in{der, len}, seq{}, version{};
  if (!in.Read(0x30, seq) || in.n != 0) return nullptr;
  if (!seq.Read(0x02, version) || version.n != 1 || version.p[0] != 0) return nullptr;

  // OSSL_PARAM carries unsigned numbers in native byte order.
  constexpr int kCount = 8;
  Scratch<2048> numbers;
  OSSL_PARAM params[kCount + 1];
  std::size_t used = 0;
  Der values[kCount];
  for (int i = 0; i < kCount; ++i) {
    Der& value = values[i];
    if (!seq.ReadUnsigned(value) || value.n > numbers.bytes.size() - used) return nullptr;
    unsigned char* native = numbers.data() + used;
    for (std::size_t k = 0; k < value.n; ++k) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      native[k] = value.p[value.n - 1 - k];
#else
      native[k] = value.p[k];
#endif
    }
    used += value.n;
    params[i] = OSSL_PARAM_construct_BN(kParamNames[i], native, value.n);
  }
  if (seq.n != 0 || !SoundPublicHalf(values[0], values[1])) return nullptr;
  params[kCount] = OSSL_PARAM_construct_end();

  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) <= 0) {
    return nullptr;
  }
  return Pkey(key);
}

// Reads a record: its text decoded into DER, then parsed as the expected kind.
// One newline (LF or CRLF) may end the text, as in a record file read whole.
Pkey ReadRecord(const RSA_KEY* record, bool isPrivate) {
  int length = record->length;
  if (length < 0 || length > 2048) return nullptr;
  if (length > 0 && record->text[length - 1] == '\n') {
    --length;
    if (length > 0 && record->text[length - 1] == '\r') --length;
  }
  Scratch<2048> der;
  int derLen = der.size();
  if (RsaStuff::ByteDecode(reinterpret_cast<const unsigned char*>(record->text), length, der.data(),
                           &derLen) == 0) {
    return nullptr;
  }
  const auto len = static_cast<std::size_t>(derLen);
  return isPrivate ? ParsePrivate(der.data(), len) : ParsePublic(der.data(), len);
}

// OpenSSL 3.2 and later (and some distributions' 3.0) answer a PKCS#1 v1.5
// ciphertext that does not decrypt with a made-up plaintext (implicit rejection).
// The records' contract reports such a ciphertext as a failure, so explicit
// rejection is asked for wherever the provider knows the parameter.
// The parameter's name, OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION in the headers
// of the releases that have it ("rsa_pkcs1_implicit_rejection" is only the
// command line's name for it).
constexpr const char kImplicitRejection[] = "implicit-rejection";

bool ExplicitRejection(EVP_PKEY_CTX* ctx) {
  if (OSSL_PARAM_locate_const(EVP_PKEY_CTX_settable_params(ctx), kImplicitRejection) == nullptr) {
    return true;  // an OpenSSL that never rejects implicitly
  }
  unsigned int off = 0;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(kImplicitRejection, &off),
                               OSSL_PARAM_construct_end()};
  return EVP_PKEY_CTX_set_params(ctx, params) > 0;
}

Ctx OperationCtx(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return nullptr;
  }
  return ctx;
}

// A decryption context that rejects bad padding explicitly.
Ctx DecryptCtx(EVP_PKEY* key) {
  Ctx ctx = OperationCtx(key, EVP_PKEY_decrypt_init);
  if (!ctx || !ExplicitRejection(ctx.get())) return nullptr;
  return ctx;
}

// A context for RSASSA-PKCS1-v1_5 over a SHA-256 digest.
Ctx SignatureCtx(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
  Ctx ctx = OperationCtx(key, init);
  if (!ctx || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0) return nullptr;
  return ctx;
}

bool Sha256(const unsigned char* msg, int msgLen, unsigned char (&digest)[qz::kSha256Size]) {
  unsigned int size = 0;
  return (msg != nullptr || msgLen == 0) && msgLen >= 0 &&
         EVP_Digest(msg, static_cast<std::size_t>(msgLen), digest, &size, EVP_sha256(), nullptr) ==
             1 &&
         size == qz::kSha256Size;
}

// Writes a DER header (tag and length, lengths below 65536) and returns the
// position after it.
unsigned char* PutHeader(unsigned char* p, unsigned char tag, std::size_t len) {
  *p++ = tag;
  if (len >= 0x100) {
    *p++ = 0x82;
    *p++ = static_cast<unsigned char>(len >> 8);
  } else if (len >= 0x80) {
    *p++ = 0x81;
  }
  *p++ = static_cast<unsigned char>(len);
  return p;
}

std::size_t HeaderSize(std::size_t len) { return len < 0x80 ? 2 : len < 0x100 ? 3 : 4; }

// The content of a DER INTEGER for a non-negative number: its big-endian bytes,
// with a zero byte in front when the top bit is set, and 00 for zero.
std::size_t IntegerSize(const BIGNUM* bn) {
  const auto bytes = static_cast<std::size_t>(BN_num_bytes(bn));
  return bytes == 0 || BN_num_bits(bn) % 8 == 0 ? bytes + 1 : bytes;
}

// The PKCS#1 DER of the public half (RSAPublicKey: n, e) or of the whole key
// (RSAPrivateKey: version 0, n, e, d, p, q, dp, dq, qinv), written here from the
// key's numbers. OpenSSL's encoders would build the DER in memory of their own
// and free it without clearing; here it only ever lies in the cleansed scratch.
// Returns its length, or 0 when a number cannot be read or the DER would not
// fit a record.
int EncodeDer(EVP_PKEY* key, bool isPrivate, Scratch<2048>& der) {
  const int count = isPrivate ? 8 : 2;
  Bn numbers[8];
  std::size_t content = isPrivate ? 3 : 0;  // version 0: 02 01 00
  for (int i = 0; i < count; ++i) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, kParamNames[i], &bn) != 1) return 0;
    numbers[i].reset(bn);
    const std::size_t size = IntegerSize(bn);
    content += HeaderSize(size) + size;
  }
  // A record holds at most 1023 DER bytes (2046 characters and the NUL).
  if (HeaderSize(content) + content > 1023) return 0;

  unsigned char* p = PutHeader(der.data(), 0x30, content);
  if (isPrivate) p = PutHeader(p, 0x02, 1), *p++ = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t size = IntegerSize(numbers[i].get());
    p = PutHeader(p, 0x02, size);
    p += BN_bn2binpad(numbers[i].get(), p, static_cast<int>(size));
  }
  return static_cast<int>(p - der.data());
}

}  // namespace

void RsaStuff::Init() {
  const ErrorQueueMark mark;
  OPENSSL_init_crypto(
      OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
      nullptr);
}

void RsaStuff::CleanUp() { OPENSSL_thread_stop(); }

int RsaStuff::GenerateKeyPair(RSA_KEY* pubKey, RSA_KEY* privKey) {
  if (pubKey == nullptr || privKey == nullptr) return 0;
  const ErrorQueueMark mark;
  // A time sample for the generator's pool, credited with no entropy.
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  RAND_add(&now, sizeof now, 0.0);

  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* generated = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &generated) <= 0) {
    return 0;
  }
  const Pkey key(generated);

  Scratch<2048> pubDer, privDer;
  const int pubLen = EncodeDer(key.get(), false, pubDer);
  const int privLen = EncodeDer(key.get(), true, privDer);
  if (pubLen == 0 || privLen == 0) return 0;

  pubKey->length = sizeof pubKey->text;
  ByteEncode(pubDer.data(), pubLen, reinterpret_cast<unsigned char*>(pubKey->text),
             &pubKey->length);
  privKey->length = sizeof privKey->text;
  ByteEncode(privDer.data(), privLen, reinterpret_cast<unsigned char*>(privKey->text),
             &privKey->length);
  return 1;
}

int RsaStuff::PublicEncrypt(const RSA_KEY* key, const unsigned char* in, int inLen,
                            unsigned char* out, int* outLen) {
  if (key == nullptr || out == nullptr || outLen == nullptr) return 0;
  const ErrorQueueMark mark;
  const Pkey pkey = ReadRecord(key, false);
  if (!pkey) return 0;

  int result = -1;
  const Ctx ctx = OperationCtx(pkey.get(), EVP_PKEY_encrypt_init);
  std::size_t produced = static_cast<std::size_t>(EVP_PKEY_get_size(pkey.get()));
  if (ctx && inLen >= 0 && (in != nullptr || inLen == 0) &&
      EVP_PKEY_encrypt(ctx.get(), out, &produced, in, static_cast<std::size_t>(inLen)) > 0) {
    result = static_cast<int>(produced);
  }
  *outLen = result;
  return 1;
}

int RsaStuff::PrivateDecrypt(const RSA_KEY* key, const unsigned char* in, int inLen,
                             unsigned char* out, int* outLen) {
  if (key == nullptr || out == nullptr || outLen == nullptr || *outLen < 0) return 0;
  const ErrorQueueMark mark;
  const Pkey pkey = ReadRecord(key, true);
  if (!pkey) return 0;

  // The plaintext lands in scratch first, so that nothing is written past the
  // caller's capacity, however long it turns out.
  Scratch<1024> plain;
  int result = -1;
  const Ctx ctx = DecryptCtx(pkey.get());
  std::size_t produced = static_cast<std::size_t>(plain.size());
  if (ctx && inLen >= 0 && in != nullptr && EVP_PKEY_get_size(pkey.get()) <= plain.size() &&
      EVP_PKEY_decrypt(ctx.get(), plain.data(), &produced, in, static_cast<std::size_t>(inLen)) >
          0) {
    result = static_cast<int>(produced);
  }

  const int capacity = *outLen;
  std::memset(out, 0, static_cast<std::size_t>(capacity));
  if (result > capacity) result = -1;
  if (result > 0) std::memcpy(out, plain.data(), static_cast<std::size_t>(result));
  *outLen = result;
  return result > 0 ? 1 : 0;
}

EVP_PKEY* qz::RecordKey(const RSA_KEY& record, bool isPrivate) {
  const ErrorQueueMark mark;
  return ReadRecord(&record, isPrivate).release();
}

EVP_PKEY* qz::Pkcs1Key(const unsigned char* der, std::size_t len, bool isPrivate) {
  const ErrorQueueMark mark;
  return (isPrivate ? ParsePrivate(der, len) : ParsePublic(der, len)).release();
}

int qz::SignDigest(const RSA_KEY* privKey, const unsigned char* digest, unsigned char* sig,
                   int* sigLen) {
  if (privKey == nullptr || digest == nullptr || sig == nullptr || sigLen == nullptr ||
      *sigLen < 0) {
    return 0;
  }
  const ErrorQueueMark mark;
  const Pkey pkey = ReadRecord(privKey, true);
  if (!pkey) return 0;
  // Made in scratch, so that nothing lands past the caller's capacity.
  Scratch<1024> made;
  std::size_t produced = static_cast<std::size_t>(made.size());
  const Ctx ctx = SignatureCtx(pkey.get(), EVP_PKEY_sign_init);
  if (!ctx || EVP_PKEY_get_size(pkey.get()) > made.size() ||
      EVP_PKEY_sign(ctx.get(), made.data(), &produced, digest, kSha256Size) <= 0 ||
      produced > static_cast<std::size_t>(*sigLen)) {
    return 0;
  }
  std::memcpy(sig, made.data(), produced);
  *sigLen = static_cast<int>(produced);
  return 1;
}

int qz::VerifyDigest(const RSA_KEY* pubKey, const unsigned char* digest, const unsigned char* sig,
                     int sigLen) {
  if (pubKey == nullptr || digest == nullptr || sig == nullptr || sigLen <= 0) return 0;
  const ErrorQueueMark mark;
  const Pkey pkey = ReadRecord(pubKey, false);
  if (!pkey || sigLen != EVP_PKEY_get_size(pkey.get())) return 0;
  const Ctx ctx = SignatureCtx(pkey.get(), EVP_PKEY_verify_init);
  return ctx && EVP_PKEY_verify(ctx.get(), sig, static_cast<std::size_t>(sigLen), digest,
                                kSha256Size) == 1
             ? 1
             : 0;
}

int RsaStuff::Sign(const RSA_KEY* privKey, const unsigned char* msg, int msgLen, unsigned char* sig,
                   int* sigLen) {
  const ErrorQueueMark mark;
  unsigned char digest[qz::kSha256Size];
  return Sha256(msg, msgLen, digest) ? qz::SignDigest(privKey, digest, sig, sigLen) : 0;
}

int RsaStuff::Verify(const RSA_KEY* pubKey, const unsigned char* msg, int msgLen,
                     const unsigned char* sig, int sigLen) {
  const ErrorQueueMark mark;
  unsigned char digest[qz::kSha256Size];
  return Sha256(msg, msgLen, digest) ? qz::VerifyDigest(pubKey, digest, sig, sigLen) : 0;
}
