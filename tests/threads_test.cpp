// Every module from 8 threads at once, each result compared with the one the
// same call gives on a single thread. Run under ThreadSanitizer by make tsan.
#include <qz/qz.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;
constexpr int kThreads = 8;

// Runs work(t) for t = 0..7 on 8 threads at once, and returns their results.
template <typename Result>
std::vector<Result> OnThreads(const std::function<Result(int)>& work) {
  std::vector<Result> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { results[t] = work(t); });
  for (auto& th : threads) th.join();
  return results;
}

Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b;
}

TEST(Threads, Md5ContextsAndDoMD5) {
  const auto work = [](int t) {
    const Bytes data = Random(100000 + static_cast<std::size_t>(t) * 777, static_cast<unsigned>(t));
    CMD5 md5;
    MD5_CTX ctx;
    unsigned char digest[16];
    md5.MD5Init(&ctx);
    for (std::size_t at = 0; at < data.size(); at += 1000) {
      md5.MD5Update(&ctx, data.data() + at,
                    static_cast<unsigned>(std::min<std::size_t>(1000, data.size() - at)));
    }
    md5.MD5Final(digest, &ctx);
    return DoMD5(data.data(), data.size()) + std::string(reinterpret_cast<char*>(digest), 16);
  };
  const auto results = OnThreads<std::string>(work);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(work(t), results[t]) << t;
}

TEST(Threads, Identifiers) {
  const auto work = [](int t) {
    _MachineInfo info{};
    info.MacAddress[5] = static_cast<unsigned char>(t);
    char id[33];
    int len = sizeof id;
    std::string out = QZ_GetMachineID(&info, id, &len) != nullptr ? id : "refused";
    _MachineInfo here;
    const bool read = QZ_GetMachineInfo(&here);
    return out + (read ? "+" : "-") + std::string(reinterpret_cast<char*>(&here), sizeof here);
  };
  const auto results = OnThreads<std::string>(work);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(work(t), results[t]) << t;
}

TEST(Threads, AriaOnSharedAndSeparateBuffers) {
  // One schedule read by every thread's Crypt calls.
  const Bytes key = Random(32, 99);
  unsigned char shared[272];
  const int rounds = EncKeySetup(key.data(), shared, 256);
  const auto blocks = [&](int t) {
    Bytes data = Random(4096, 100 + static_cast<unsigned>(t));
    for (std::size_t at = 0; at < data.size(); at += 16) {
      Crypt(data.data() + at, rounds, shared, data.data() + at);
    }
    return data;
  };
  const auto blockResults = OnThreads<Bytes>(blocks);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(blocks(t), blockResults[t]) << t;

  // Whole buffers, each thread its own key text, data and schedule.
  const auto buffers = [](int t) {
    const Bytes data = Random(50000 + static_cast<std::size_t>(t), 200 + static_cast<unsigned>(t));
    const std::string keyText = "key of thread " + std::to_string(t);
    Bytes sealed(data.size() + 16), opened(data.size() + 16);
    const unsigned long n =
        Aria::Encrypt(keyText.c_str(), data.data(), data.size(), sealed.data(), sealed.size());
    EXPECT_EQ(n, Aria::Decrypt(keyText.c_str(), sealed.data(), n, opened.data(), opened.size()));
    EXPECT_EQ(0, std::memcmp(data.data(), opened.data(), data.size()));
    return sealed;
  };
  const auto bufferResults = OnThreads<Bytes>(buffers);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(buffers(t), bufferResults[t]) << t;
}

TEST(Threads, RsaGenerationEncryptionDecryptionAndSignatures) {
  RsaStuff::Init();
  RSA_KEY pub, priv;
  ASSERT_EQ(1, RsaStuff::GenerateKeyPair(&pub, &priv));
  // Each thread makes a key pair, and encrypts, decrypts, signs and verifies
  // under its own and under the shared one. Ciphertexts are random, so the plaintexts and lengths
  // are what must agree with a single thread's.
  const auto work = [&](int t) {
    RSA_KEY myPub, myPriv;
    std::string out = std::to_string(RsaStuff::GenerateKeyPair(&myPub, &myPriv));
    out += " " + std::to_string(myPub.length);
    const Bytes msg = Random(static_cast<std::size_t>(10 + t), 300 + static_cast<unsigned>(t));
    for (const auto* keys : {&pub, &myPub}) {
      const RSA_KEY& encKey = *keys;
      const RSA_KEY& decKey = keys == &pub ? priv : myPriv;
      unsigned char ct[128], pt[128];
      int ctLen = 0, ptLen = sizeof pt;
      out += " " + std::to_string(RsaStuff::PublicEncrypt(
                       &encKey, msg.data(), static_cast<int>(msg.size()), ct, &ctLen));
      out += " " + std::to_string(RsaStuff::PrivateDecrypt(&decKey, ct, ctLen, pt, &ptLen));
      out += " " + std::to_string(ctLen) + " " +
             std::string(reinterpret_cast<char*>(pt), static_cast<std::size_t>(std::max(ptLen, 0)));
      unsigned char sig[128];
      int sigLen = sizeof sig;
      out += " " + std::to_string(RsaStuff::Sign(&decKey, msg.data(), static_cast<int>(msg.size()),
                                                 sig, &sigLen));
      out += " " + std::to_string(RsaStuff::Verify(&encKey, msg.data(),
                                                   static_cast<int>(msg.size()), sig, sigLen));
      // Signatures are deterministic: the shared key's must match a single thread's.
      if (keys == &pub) out += " " + std::string(reinterpret_cast<char*>(sig), sizeof sig);
    }
    RsaStuff::CleanUp();  // this thread's state only
    return out;
  };
  const auto results = OnThreads<std::string>(work);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(work(t), results[t]) << t;
}

}  // namespace
