// Throughput from 1 and from 2 threads: RSA decryption and ARIA encryption of
// 1 MiB, each beside its OpenSSL counterpart. Each thread works on its own
// buffers; the keys are shared. Prints, for each, the throughput of 2 threads
// over that of 1 (2.00x is perfect scaling on 2 cores).
#include <qz/aria.h>
#include <qz/rsa.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "bench/ratio.h"

namespace {

// Measures how RSA decryption and ARIA encryption gain from a second thread, in RsaStuff and Aria
// and in OpenSSL doing the same work. The threads share one Keys object, built on the first call
// of K, while each benchmark function keeps its output buffers local, so every thread has its own.
// ScalingReporter prints the normal console lines and also stores each time under the benchmark's
// name and thread count. Once all runs are over, main divides the one-thread time by the
// two-thread time.
const char kKeyText[] = "0123456789abcdef0123456789abcdef";
// The 32 characters of kKeyText without the closing zero, the length ARIA-256 needs; keep the two
// in step.
const unsigned char kKey[32] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                                'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5',
                                '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
constexpr std::size_t kMiB = 1 << 20;

// Holds one key pair in two forms, so that both decryption benchmarks work on the same ciphertext
// with the same private key: RsaStuff from the record, OpenSSL from the parsed object.
struct Keys {
  RSA_KEY pub, priv;
  std::vector<unsigned char> ct;
  EVP_PKEY* parsed = nullptr;  // OpenSSL's: the same private key, parsed once
  Keys() {
    RsaStuff::Init();
    RsaStuff::GenerateKeyPair(&pub, &priv);
    const unsigned char msg[32] = {7};
    ct.resize(128);
    int len = 0;
    RsaStuff::PublicEncrypt(&pub, msg, sizeof msg, ct.data(), &len);
    // Allows one byte for two characters of the record, plus one so that an odd length is rounded
    // up: 1001 characters give 501 bytes, and 1000 also give 501, with one to spare.
    std::vector<unsigned char> der(static_cast<std::size_t>(priv.length / 2 + 1));
    int derLen = static_cast<int>(der.size());
    RsaStuff::ByteDecode(reinterpret_cast<const unsigned char*>(priv.text), priv.length, der.data(),
                         &derLen);
    // d2i_PrivateKey advances p, not der, and builds a key with its own storage, so der may go
    // when the constructor ends.
    const unsigned char* p = der.data();
    parsed = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, derLen);
  }
};
Keys& K() {
  static Keys keys;
  return keys;
}

void BM_PrivateDecrypt(benchmark::State& state) {
  unsigned char out[128];
  for (auto _ : state) {
    int len = 128;
    RsaStuff::PrivateDecrypt(&K().priv, K().ct.data(), 128, out, &len);
    benchmark::DoNotOptimize(out);
  }
  // Each thread reports its own passes and the library adds them up, which gives decryptions per
  // second for the whole run.
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenSSL_Decrypt(benchmark::State& state) {
  unsigned char out[128];
  for (auto _ : state) {
    // A new context on each pass, inside the timed loop: threads may share the key, but a context
    // belongs to one operation at a time.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, K().parsed, nullptr);
    std::size_t len = sizeof out;
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_decrypt(ctx, out, &len, K().ct.data(), 128);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AriaEncrypt_1MiB(benchmark::State& state) {
  std::vector<unsigned char> src(kMiB, 0x3c), dst(kMiB);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Aria::Encrypt(kKeyText, src.data(), kMiB, dst.data(), kMiB));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}

void BM_OpenSSL_ARIA256ECB_1MiB(benchmark::State& state) {
  std::vector<unsigned char> src(kMiB, 0x3c), dst(kMiB + 16);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ARIA-256-ECB", nullptr);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex2(ctx, cipher, kKey, nullptr, nullptr);
    // 1 MiB is exactly 65,536 blocks of 16 bytes. With padding off, the update call therefore
    // writes the whole output and no final call is needed; with padding on, a further block would
    // follow.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, dst.data(), &len, src.data(), static_cast<int>(kMiB));
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(dst.data());
  }
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}

// Wall-clock time is what shows the scaling: the CPU time of one pass stays much the same however
// many threads run beside it.
BENCHMARK(BM_PrivateDecrypt)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_OpenSSL_Decrypt)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_AriaEncrypt_1MiB)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_OpenSSL_ARIA256ECB_1MiB)->Threads(1)->Threads(2)->UseRealTime();

// Wall time per iteration, all threads' iterations counted: its inverse is the
// throughput of the whole run.
class ScalingReporter : public benchmark::ConsoleReporter {
 public:
  ScalingReporter() : ConsoleReporter(qzbench::ConsoleOptions()) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // With repetitions, the single runs arrive first and the median after them under the same
      // key, so the median is the value that stays.
      times_[{run.run_name.function_name, run.threads}] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::pair<std::string, int>, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ScalingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-30s %s\n", "", "throughput of 2 threads / of 1");
  // These must match the registered function names; a pair with either run absent, as after a
  // filter, is left out of the table.
  for (const char* name : {"BM_PrivateDecrypt", "BM_OpenSSL_Decrypt", "BM_AriaEncrypt_1MiB",
                           "BM_OpenSSL_ARIA256ECB_1MiB"}) {
    const auto one = reporter.times_.find({name, 1}), two = reporter.times_.find({name, 2});
    if (one == reporter.times_.end() || two == reporter.times_.end()) continue;
    // If a pass takes 10 ms with one thread and 5 ms with two, this prints 2.00x; 10 ms in both
    // cases gives 1.00x, no gain.
    std::printf("%-30s %.2fx\n", name, one->second / two->second);
  }
  benchmark::Shutdown();
  return 0;
}
