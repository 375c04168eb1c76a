// ARIA: Crypt and the buffer functions beside OpenSSL's EVP ARIA. Run first on
// the library's own choice of path, then again, in a run of its own, on each
// path the library lists (QZ_ARIA_PATH set for each; a path this processor
// lacks says so); QZ_ARIA_PATH set by the caller measures that path alone. The
// byte-sliced paths are also measured beside libgcrypt's ARIA (gcrypt_peer.h)
// on the same class of processor, and close with a table of that class.
#include <qz/aria.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "aria/aria_simd.h"
#include "bench/gcrypt_peer.h"
#include "bench/ratio.h"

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

// A 256-bit key's encryption round keys, and OpenSSL's: a context given a new
// key each time.
void BM_EncKeySetup(benchmark::State& state) {
  unsigned char rk[272];
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncKeySetup(kKey, rk, 256));
    benchmark::ClobberMemory();
  }
}

void BM_OpenSSL_ARIA256_KeySetup(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ARIA-256-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, cipher, kKey, nullptr, nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncryptInit_ex2(ctx, nullptr, kKey, nullptr, nullptr));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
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

// libgcrypt's whole call, as qz's and OpenSSL's: handle, key, data, clean-up.
void BM_Gcrypt(benchmark::State& state, const qzbench::Gcrypt* gcrypt, std::size_t n,
               bool encrypt) {
  std::vector<unsigned char> src(n, 0x3c), dst(n);
  const auto* key = reinterpret_cast<const unsigned char*>(kKeyText);
  for (auto _ : state) {
    if (!gcrypt->Ecb(encrypt, key, src.data(), dst.data(), n)) {
      state.SkipWithError("libgcrypt failed");
      break;
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Whether libgcrypt gives qz's bytes, both ways, over two groups of every size.
bool SameAsQz(const qzbench::Gcrypt& gcrypt) {
  const auto* key = reinterpret_cast<const unsigned char*>(kKeyText);
  std::vector<unsigned char> src(2048), ours(2048), theirs(2048);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + 1);
  for (bool encrypt : {true, false}) {
    (encrypt ? Aria::Encrypt : Aria::Decrypt)(kKeyText, src.data(), src.size(), ours.data(),
                                              ours.size());
    if (!gcrypt.Ecb(encrypt, key, src.data(), theirs.data(), src.size()) || ours != theirs) {
      return false;
    }
  }
  return true;
}

// The class of processor each byte-sliced path is for, as libgcrypt's disabled
// hardware features; the library's own choice is compared with libgcrypt's.
struct PeerClass {
  const char* name;
  const char* disable;
};
PeerClass ClassOf(const qz_aria::PathEntry* named) {
  if (named == nullptr) return {"each library's own choice", ""};
  switch (named->path) {
    case qz_aria::Path::kGfni:
      return {"GFNI/AVX-512", ""};
    case qz_aria::Path::kGfniAvx2:
      return {"GFNI/AVX2", "intel-avx512"};
    case qz_aria::Path::kSlicedVaes:
      return {"VAES/AVX2", "intel-gfni:intel-avx512"};
    case qz_aria::Path::kSlicedAesni:
      return {"AES-NI/AVX2", "intel-gfni:intel-avx512:intel-vaes-vpclmul"};
    default:
      return {nullptr, nullptr};
  }
}

// Per direction and size: MiB/s of qz, libgcrypt and OpenSSL, and qz's time over
// each peer's (below 1 means qz is faster).
void PrintPeerTable(const char* name, const std::map<std::string, double>& t) {
  struct Row {
    const char* label;
    const char* qz;
    const char* gcrypt;
    const char* openssl;
    double mib;
  };
  const Row rows[] = {
      {"enc 1 MiB", "BM_AriaEncrypt_1MiB", "BM_Gcrypt_ARIA256ECB_1MiB",
       "BM_OpenSSL_ARIA256ECB_1MiB", 1},
      {"dec 1 MiB", "BM_AriaDecrypt_1MiB", "BM_Gcrypt_ARIA256ECB_Decrypt_1MiB",
       "BM_OpenSSL_ARIA256ECB_Decrypt_1MiB", 1},
      {"enc 16 KiB", "BM_AriaEncrypt_16KiB", "BM_Gcrypt_ARIA256ECB_16KiB",
       "BM_OpenSSL_ARIA256ECB_16KiB", 1.0 / 64},
      {"dec 16 KiB", "BM_AriaDecrypt_16KiB", "BM_Gcrypt_ARIA256ECB_Decrypt_16KiB",
       "BM_OpenSSL_ARIA256ECB_Decrypt_16KiB", 1.0 / 64},
  };
  std::printf("\nARIA-256 ECB, class %s: MiB/s, and qz's time over each peer's (CPU time)\n", name);
  std::printf("%-12s %10s %10s %10s %14s %14s\n", "", "qz", "libgcrypt", "OpenSSL", "qz/libgcrypt",
              "qz/OpenSSL");
  for (const Row& r : rows) {
    const auto q = t.find(r.qz), g = t.find(r.gcrypt), o = t.find(r.openssl);
    if (q == t.end() || g == t.end() || o == t.end()) continue;
    // Times are CPU nanoseconds per call: steadier than the clock on a shared machine.
    const auto rate = [&](double ns) { return r.mib / (ns * 1e-9); };
    std::printf("%-12s %10.0f %10.0f %10.0f %13.2fx %13.3fx\n", r.label, rate(q->second),
                rate(g->second), rate(o->second), q->second / g->second, q->second / o->second);
  }
}

BENCHMARK(BM_Crypt_Block);
BENCHMARK(BM_OpenSSL_ARIA256_Update16);
BENCHMARK(BM_EncKeySetup);
BENCHMARK(BM_OpenSSL_ARIA256_KeySetup);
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

// The benchmarks on the path in use, named (nullptr: the library's choice).
int Measure(int argc, char** argv, const qz_aria::PathEntry* named) {
  const PeerClass peer = ClassOf(named);
  std::unique_ptr<qzbench::Gcrypt> gcrypt;
  if (peer.name != nullptr) {
    gcrypt = std::make_unique<qzbench::Gcrypt>(peer.disable);
    if (gcrypt->ok() && !SameAsQz(*gcrypt)) {
      std::printf("libgcrypt: its ARIA-256 differs from qz's; not measured\n");
      return 1;
    }
    if (gcrypt->ok()) {
      std::printf("libgcrypt %s, class %s: disabled \"%s\"; it uses %s\n", gcrypt->version(),
                  peer.name, peer.disable, gcrypt->Features().c_str());
      for (const auto& [label, n] :
           {std::pair<const char*, std::size_t>{"1MiB", 1 << 20}, {"16KiB", 16 << 10}}) {
        benchmark::RegisterBenchmark((std::string("BM_Gcrypt_ARIA256ECB_") + label).c_str(),
                                     BM_Gcrypt, gcrypt.get(), n, true);
        benchmark::RegisterBenchmark((std::string("BM_Gcrypt_ARIA256ECB_Decrypt_") + label).c_str(),
                                     BM_Gcrypt, gcrypt.get(), n, false);
      }
    } else {
      std::printf("libgcrypt: skipped: %s\n", gcrypt->why().c_str());
    }
  }
  const auto after = [&](const std::map<std::string, double>& times) {
    if (gcrypt && gcrypt->ok()) PrintPeerTable(peer.name, times);
  };
  return qzbench::Main(argc, argv,
                       {{"BM_Crypt_Block", "BM_OpenSSL_ARIA256_Update16"},
                        {"BM_EncKeySetup", "BM_OpenSSL_ARIA256_KeySetup"},
                        {"BM_AriaEncrypt_1MiB", "BM_OpenSSL_ARIA256ECB_1MiB"},
                        {"BM_AriaEncrypt_16KiB", "BM_OpenSSL_ARIA256ECB_16KiB"},
                        {"BM_AriaDecrypt_1MiB", "BM_OpenSSL_ARIA256ECB_Decrypt_1MiB"},
                        {"BM_AriaDecrypt_16KiB", "BM_OpenSSL_ARIA256ECB_Decrypt_16KiB"},
                        {"BM_AriaEncrypt_132", "BM_OpenSSL_ARIA256ECB_132"}},
                       after);
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = std::getenv("QZ_ARIA_PATH");
  if (name != nullptr && *name != '\0') {
    for (const qz_aria::PathEntry& entry : qz_aria::kPaths) {
      if (std::strcmp(name, entry.name) != 0) continue;
      if (!qz_aria::PathRuns(entry.path)) {
        std::printf("ARIA path %s: does not run on this processor\n", entry.name);
        return 0;
      }
      std::printf("ARIA path %s, by QZ_ARIA_PATH\n", entry.name);
      return Measure(argc, argv, &entry);
    }
    std::printf("QZ_ARIA_PATH=%s names no ARIA path\n", name);
    return 2;
  }
  // The arguments as given, for the runs below: the benchmark library takes
  // its own out of argv.
  std::vector<char*> args(argv, argv + argc + 1);
  std::printf("ARIA path: the library's own choice (%s)\n", Aria::PathInUse());
  int status = Measure(argc, argv, nullptr);
  // The library reads QZ_ARIA_PATH once: each path in a process of its own.
  for (const qz_aria::PathEntry& entry : qz_aria::kPaths) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("QZ_ARIA_PATH", entry.name, 1);
      execv("/proc/self/exe", args.data());
      _exit(127);
    }
    int child = 0;
    if (pid < 0 || waitpid(pid, &child, 0) != pid || !WIFEXITED(child) || WEXITSTATUS(child) != 0) {
      status = 1;
    }
  }
  return status;
}
