// Identifiers per product beside OpenSSL's one-shot HMAC over the same bytes (the
// difference is the identifier's hex in and out), and the rule for this machine
// beside reading eth0 alone, and the whole list of interfaces it reads when
// eth0 has no address.
#include <qz/identity.h>
#include <qz/machine.h>

#include <cstdio>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "bench/ratio.h"

namespace {

// Times the making of a per-product identifier beside a bare HMAC-SHA256, and the choice of a
// network interface beside a direct query for one named interface. Each benchmark repeats one call
// and hands its result to DoNotOptimize, so the compiler cannot drop the work. main passes the run
// to qzbench::Main, which prints the paired ratio and then calls the lambda with the CPU times by
// benchmark name. The names written in main must therefore match the registered functions.
const std::string kMachineId = "8661ea531c08c7a305078d529a3a3a9c";
const std::string kApp = "Acme Draw";
// The same 16 bytes that the 32 hex digits of kMachineId spell, so both HMAC benchmarks use one
// key; change one and the other must follow.
const unsigned char kKey[16] = {0x86, 0x61, 0xea, 0x53, 0x1c, 0x08, 0xc7, 0xa3,
                                0x05, 0x07, 0x8d, 0x52, 0x9a, 0x3a, 0x3a, 0x9c};

void BM_AppSpecificId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qz::AppSpecificId(kMachineId, kApp));
}
BENCHMARK(BM_AppSpecificId);

void BM_OpenSSL_HMAC_SHA256(benchmark::State& state) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(HMAC(EVP_sha256(), kKey, sizeof kKey,
                                  reinterpret_cast<const unsigned char*>(kApp.data()), kApp.size(),
                                  mac, &n));
  }
}
BENCHMARK(BM_OpenSSL_HMAC_SHA256);

void BM_ChosenInterface(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qz::ChosenInterface());
}
BENCHMARK(BM_ChosenInterface);

void BM_GetMachineInfoOfEth0(benchmark::State& state) {
  _MachineInfo info;
  for (auto _ : state) benchmark::DoNotOptimize(QZ_GetMachineInfoOf("eth0", &info));
}
BENCHMARK(BM_GetMachineInfoOfEth0);

void BM_MachineInterfaces(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qz::MachineInterfaces());
}
BENCHMARK(BM_MachineInterfaces);

void BM_NamespaceProblem(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qz::NamespaceProblem());
}
BENCHMARK(BM_NamespaceProblem);

}  // namespace

int main(int argc, char** argv) {
  return qzbench::Main(
      argc, argv, {{"BM_AppSpecificId", "BM_OpenSSL_HMAC_SHA256"}},
      [](const std::map<std::string, double>& cpu) {
        // A benchmark left out of the run, by a filter for example, has no entry in the map; the
        // ratio is then 0.00x instead of a read through end().
        const auto ratio = [&cpu](const char* a, const char* b) {
          const auto x = cpu.find(a), y = cpu.find(b);
          return x == cpu.end() || y == cpu.end() ? 0.0 : x->second / y->second;
        };
        // This ratio runs the other way from Main's table: our CPU time is on top, so 1.10x means
        // 10% slower than the bare HMAC.
        std::printf("\n%-69s %.2fx\n",
                    "AppSpecificId time / OpenSSL's one-shot HMAC time (at most 1.2)",
                    ratio("BM_AppSpecificId", "BM_OpenSSL_HMAC_SHA256"));
        std::printf("%-69s %.2fx\n", "ChosenInterface time / eth0 alone",
                    ratio("BM_ChosenInterface", "BM_GetMachineInfoOfEth0"));
        std::printf("%-69s %.2fx\n", "MachineInterfaces (the rule without eth0) time / eth0 alone",
                    ratio("BM_MachineInterfaces", "BM_GetMachineInfoOfEth0"));
      });
}
