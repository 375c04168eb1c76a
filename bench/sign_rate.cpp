// The bare signing rate of a licence key: usage sign_rate KEY_FILE THREADS SECONDS.
// THREADS threads each issue licences (the claims of an activation's token) with
// the key for SECONDS; prints the licences signed a second, all threads together.
// server_bench.py sets the activation server's rate beside it.
#include <qz/licence.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    (void)std::fprintf(stderr, "usage: sign_rate KEY_FILE THREADS SECONDS\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int threads = std::stoi(argv[2]);
  const double seconds = std::stod(argv[3]);
  qz::LicenceClaims c;
  c.subject = "0123456789abcdef0123456789abcdef";
  c.issuedAt = 1800000000;
  c.expires = c.issuedAt + 30 * 86400;
  c.issuer = "vendor";
  c.audience = "app";
  c.extra["jti"] = "0123456789abcdef0123456789abcdef";
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (qz::IssueLicence(c, k, key.size(), true).empty()) {
    (void)std::fprintf(stderr, "sign_rate: %s: not a private key\n", argv[1]);
    return 1;
  }
  std::atomic<long> signed_{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      long n = 0;
      while (std::chrono::steady_clock::now() < end) {
        if (!qz::IssueLicence(c, k, key.size(), true).empty()) ++n;
      }
      signed_ += n;
    });
  }
  for (std::thread& t : pool) t.join();
  (void)std::printf("%.1f\n", static_cast<double>(signed_.load()) / seconds);
  return 0;
}
