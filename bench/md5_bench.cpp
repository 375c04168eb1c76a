// MD5: CMD5 and DoMD5 beside OpenSSL's EVP MD5.
#include <qz/digest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench/ratio.h"

namespace {

// Compares two MD5 interfaces with OpenSSL's: CMD5's init, update and final steps over 1 MiB, and
// DoMD5 over a 132-byte record. Data fills its buffer on the first call and both 1 MiB benchmarks
// read that one copy, so they hash the same bytes. The OpenSSL benchmarks fetch the algorithm
// before the timed loop and free it afterwards, which keeps the lookup out of the measured time.
// main pairs the names for the ratio table.
const std::vector<unsigned char>& Data() {
  static std::vector<unsigned char> data(1 << 20, 0x5c);
  return data;
}

void BM_CMD5_1MiB(benchmark::State& state) {
  const auto& data = Data();
  CMD5 md5;
  for (auto _ : state) {
    MD5_CTX ctx;
    unsigned char digest[16];
    md5.MD5Init(&ctx);
    md5.MD5Update(&ctx, data.data(), static_cast<unsigned int>(data.size()));
    md5.MD5Final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_OpenSSL_MD5_1MiB(benchmark::State& state) {
  const auto& data = Data();
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  for (auto _ : state) {
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_DoMD5_132(benchmark::State& state) {
  // Only the first three bytes are given; the language sets the other 129 to zero.
  const unsigned char record[132] = {0, 0x11, 0x22};
  for (auto _ : state) benchmark::DoNotOptimize(DoMD5(record, sizeof record));
}

void BM_OpenSSL_MD5_132_hex(benchmark::State& state) {
  const unsigned char record[132] = {0, 0x11, 0x22};
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static const char kHex[] = "0123456789abcdef";
  for (auto _ : state) {
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_Digest(record, sizeof record, digest, &len, md, nullptr);
    std::string text(32, '\0');
    for (int i = 0; i < 16; ++i) {
      // The high four bits come first: a byte 0xa7 gives kHex[10] and kHex[7], the text "a7".
      text[2 * i] = kHex[digest[i] >> 4];
      text[2 * i + 1] = kHex[digest[i] & 15];
    }
    benchmark::DoNotOptimize(text);
  }
  EVP_MD_free(md);
}

BENCHMARK(BM_CMD5_1MiB);
BENCHMARK(BM_OpenSSL_MD5_1MiB);
BENCHMARK(BM_DoMD5_132);
BENCHMARK(BM_OpenSSL_MD5_132_hex);

}  // namespace

int main(int argc, char** argv) {
  return qzbench::Main(
      argc, argv,
      {{"BM_CMD5_1MiB", "BM_OpenSSL_MD5_1MiB"}, {"BM_DoMD5_132", "BM_OpenSSL_MD5_132_hex"}});
}
