// A program built against an installed qz-client: holds a lease of a floating
// licence while test_leases.py drives it over standard input, one word a line:
// "token" prints the current token's jti and exp, "valid" Valid(), "end" ends
// the lease (its destructor returns it) and prints how long that took.
// Usage: lease SERVER KEY MACHINE TIMEOUT
#include <qz/client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  qz::client::Options options;
  options.machineId = argv[3];
  options.timeoutSeconds = std::atoi(argv[4]);
  std::unique_ptr<qz::client::Lease> lease;
  try {
    lease = std::make_unique<qz::client::Lease>(argv[1], argv[2], options);
  } catch (const qz::client::Error& e) {
    std::printf("refused %d %d %s\n", e.Status(), e.RetryAfter(), e.what());
    return 4;
  }
  lease->OnLost([](const std::string& why) { std::printf("lost %s\n", why.c_str()); });
  std::printf("leased %s\n", lease->Id().c_str());
  std::fflush(stdout);
  std::string word;
  while (std::getline(std::cin, word)) {
    if (word == "token") {
      qz::client::TokenFacts facts;
      if (!qz::client::PeekToken(lease->Token(), &facts)) return 1;
      std::printf("token %s %lld\n", facts.id.c_str(), facts.expires);
    } else if (word == "valid") {
      std::printf("valid %d\n", lease->Valid() ? 1 : 0);
    } else if (word == "end") {
      const auto start = std::chrono::steady_clock::now();
      lease.reset();
      const auto took = std::chrono::steady_clock::now() - start;
      std::printf("ended %lld\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
    std::fflush(stdout);
  }
  return 0;
}
