// ARIA: Crypt and the buffer functions beside OpenSSL's EVP ARIA. Built once
// against the library (its own choice of path) and once for each path, forced
// (QZ_ARIA_FORCE_PATH), which it names first.
#include <qz/aria.h>

#include <cstdio>
#include <vector>

#include <openssl/evp.h>

#include "bench/ratio.h"
#if defined(QZ_ARIA_FORCE_PATH)
#include "aria/aria_simd.h"
#endif

namespace {

const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const char kKeyText[] = "0123456789abcdef0123456789abcdef";

// One block per call over successive 16-byte pieces of a 4 KiB buffer: the
// throughput of single-block calls.
constexpr std::size_t kStream = 4096;

void BM_Crypt_Block(benchmark::State& state) {
  unsigned char rk[272];
  const int rounds = EncKeySetup(kKey, rk, 256);
  std::vector<unsigned char> in(kStream, 0x5a), out(kStream);
  std::size_t at = 0;
  for (auto _ : state) {
    Crypt(in.data() + at, rounds, rk, out.data() + at);
    at = (at + 16) % kStream;
  }
  benchmark::DoNotOptimize(out.data());
  state.SetBytesProcessed(state.iterations() * 16);
}

void BM_OpenSSL_ARIA256_Update16(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ARIA-256-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, cipher, kKey, nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<unsigned char> in(kStream, 0x5a), out(kStream);
  std::size_t at = 0;
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, out.data() + at, &len, in.data() + at, 16);
    at = (at + 16) % kStream;
  }
  benchmark::DoNotOptimize(out.data());
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(state.iterations() * 16);
}

template <std::size_t N, bool kEncrypt = true>
void BM_AriaEncrypt(benchmark::State& state) {
  std::vector<unsigned char> src(N, 0x3c), dst(N + 16);
  const auto fn = kEncrypt ? Aria::Encrypt : Aria::Decrypt;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(kKeyText, src.data(), src.size(), dst.data(), dst.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * N));
}

template <std::size_t N>
void BM_AriaDecrypt(benchmark::State& state) {
  BM_AriaEncrypt<N, false>(state);
}

// OpenSSL's whole call: context, key set-up, the data (already zero-padded),
// clean-up.
template <std::size_t N, bool kEncrypt = true>
void BM_OpenSSL_ARIA256ECB(benchmark::State& state) {
  const std::size_t padded = (N + 15) / 16 * 16;
  std::vector<unsigned char> src(padded, 0x3c), dst(padded + 16);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ARIA-256-ECB", nullptr);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    EVP_CipherInit_ex2(ctx, cipher, kKey, nullptr, kEncrypt ? 1 : 0, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, dst.data(), &len, src.data(), static_cast<int>(padded));
    EVP_CipherFinal_ex(ctx, dst.data() + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(dst.data());
  }
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * N));
}

template <std::size_t N>
void BM_OpenSSL_ARIA256ECB_Decrypt(benchmark::State& state) {
  BM_OpenSSL_ARIA256ECB<N, false>(state);
}

BENCHMARK(BM_Crypt_Block);
BENCHMARK(BM_OpenSSL_ARIA256_Update16);
BENCHMARK(BM_AriaEncrypt<1 << 20>)->Name("BM_AriaEncrypt_1MiB");
BENCHMARK(BM_OpenSSL_ARIA256ECB<1 << 20>)->Name("BM_OpenSSL_ARIA256ECB_1MiB");
BENCHMARK(BM_AriaEncrypt<16 << 10>)->Name("BM_AriaEncrypt_16KiB");
BENCHMARK(BM_OpenSSL_ARIA256ECB<16 << 10>)->Name("BM_OpenSSL_ARIA256ECB_16KiB");
BENCHMARK(BM_AriaDecrypt<1 << 20>)->Name("BM_AriaDecrypt_1MiB");
BENCHMARK(BM_OpenSSL_ARIA256ECB_Decrypt<1 << 20>)->Name("BM_OpenSSL_ARIA256ECB_Decrypt_1MiB");
BENCHMARK(BM_AriaDecrypt<16 << 10>)->Name("BM_AriaDecrypt_16KiB");
BENCHMARK(BM_OpenSSL_ARIA256ECB_Decrypt<16 << 10>)->Name("BM_OpenSSL_ARIA256ECB_Decrypt_16KiB");
BENCHMARK(BM_AriaEncrypt<132>)->Name("BM_AriaEncrypt_132");
BENCHMARK(BM_OpenSSL_ARIA256ECB<132>)->Name("BM_OpenSSL_ARIA256ECB_132");
// From 1 and from 2 threads at once, each with its own buffers: how throughput
// scales.
BENCHMARK(BM_AriaEncrypt<1 << 20>)
    ->Name("BM_AriaEncrypt_1MiB")
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK(BM_OpenSSL_ARIA256ECB<1 << 20>)
    ->Name("BM_OpenSSL_ARIA256ECB_1MiB")
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
#if defined(QZ_ARIA_FORCE_PATH)
  const qz_aria::Path path = qz_aria::Path::QZ_ARIA_FORCE_PATH;
  if (!qz_aria::PathRuns(path)) {
    std::printf("ARIA path %s: does not run on this processor\n", qz_aria::PathName(path));
    return 0;
  }
  std::printf("ARIA path %s, forced\n", qz_aria::PathName(path));
#else
  std::printf("ARIA path: the library's own choice\n");
#endif
  return qzbench::Main(argc, argv,
                       {{"BM_Crypt_Block", "BM_OpenSSL_ARIA256_Update16"},
                        {"BM_AriaEncrypt_1MiB", "BM_OpenSSL_ARIA256ECB_1MiB"},
                        {"BM_AriaEncrypt_16KiB", "BM_OpenSSL_ARIA256ECB_16KiB"},
                        {"BM_AriaDecrypt_1MiB", "BM_OpenSSL_ARIA256ECB_Decrypt_1MiB"},
                        {"BM_AriaDecrypt_16KiB", "BM_OpenSSL_ARIA256ECB_Decrypt_16KiB"},
                        {"BM_AriaEncrypt_132", "BM_OpenSSL_ARIA256ECB_132"}});
}
