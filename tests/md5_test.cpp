// MD5: the RFC 1321 suite, OpenSSL as a live peer, and the context's bookkeeping.
#include <qz/digest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tests/vectors.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string PeerMD5(const unsigned char* data, std::size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(1, EVP_Digest(data, n, md, &len, EVP_md5(), nullptr));
  return qztest::ToHex(md, len);
}

std::string Pieces(const Bytes& msg, const std::vector<std::size_t>& cuts) {
  CMD5 md5;
  MD5_CTX ctx;
  md5.MD5Init(&ctx);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    md5.MD5Update(&ctx, msg.data() + at, static_cast<unsigned int>(cut - at));
    at = cut;
  }
  md5.MD5Update(&ctx, msg.data() + at, static_cast<unsigned int>(msg.size() - at));
  unsigned char digest[16];
  md5.MD5Final(digest, &ctx);
  return qztest::ToHex(digest, 16);
}

TEST(MD5, Rfc1321Suite) {
  const auto entries = qztest::ReadVectors("md5.txt");
  ASSERT_EQ(7u, entries.size());
  for (const auto& e : entries) {
    const std::string& msg = e[1];
    EXPECT_EQ(e[0], DoMD5(reinterpret_cast<const unsigned char*>(msg.data()), msg.size()))
        << '"' << msg << '"';
  }
}

TEST(MD5, EveryLengthAcrossThePaddingBoundariesMatchesOpenSSL) {
  // 55, 56 and 64 bytes, and their multiples, decide how many blocks the
  // padding takes.
  Bytes msg(200);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i * 7 + 1);
  for (std::size_t n = 0; n <= msg.size(); ++n) {
    const std::string expected = PeerMD5(msg.data(), n);
    const Bytes prefix(msg.begin(), msg.begin() + static_cast<long>(n));
    ASSERT_EQ(expected, DoMD5(prefix.data(), n)) << "length " << n;
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < n; ++i) everyByte.push_back(i);
    ASSERT_EQ(expected, Pieces(prefix, everyByte)) << "byte by byte, length " << n;
  }
}

TEST(MD5, RandomPiecesMatchOpenSSL) {
  std::mt19937 rng(1321);
  for (int round = 0; round < 200; ++round) {
    Bytes msg(rng() % 1000);
    for (auto& b : msg) b = static_cast<unsigned char>(rng());
    // Cuts at random places, on block boundaries, and repeated (empty pieces).
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < msg.size();) {
      switch (rng() % 4) {
        case 0:
          break;  // an empty piece
        case 1:
          at = (at / 64 + 1) * 64;
          break;  // the next boundary
        default:
          at += rng() % 150;
          break;
      }
      if (at > msg.size()) break;
      cuts.push_back(at);
    }
    ASSERT_EQ(PeerMD5(msg.data(), msg.size()), Pieces(msg, cuts)) << "round " << round;
  }
}

TEST(MD5, FinalLeavesTheContextAllZero) {
  CMD5 md5;
  MD5_CTX ctx;
  std::memset(&ctx, 0xCC, sizeof ctx);
  md5.MD5Init(&ctx);
  const unsigned char msg[100] = {1, 2, 3};
  md5.MD5Update(&ctx, msg, sizeof msg);
  unsigned char digest[16];
  md5.MD5Final(digest, &ctx);
  const MD5_CTX zero{};
  EXPECT_EQ(0, std::memcmp(&zero, &ctx, sizeof ctx));
}

TEST(MD5, BitCountCarriesIntoTheHighWordAndIsAppendedWhole) {
  CMD5 md5;
  MD5_CTX ctx;
  md5.MD5Init(&ctx);
  ctx.count[0] = 0xFFFFFFF8u;                        // 2^29 - 1 bytes absorbed: 63 pending,
  std::memset(ctx.buffer, 0x61, sizeof ctx.buffer);  // which must hold something
  const unsigned char one = 0x61;
  md5.MD5Update(&ctx, &one, 1);
  EXPECT_EQ(0u, ctx.count[0]);
  EXPECT_EQ(1u, ctx.count[1]);

  // From here the final block is all padding plus the length 2^32 bits, low
  // word first: MD5Final must compress exactly that block.
  MD5_CTX expected = ctx;
  unsigned char block[64] = {0x80};
  block[60] = 1;  // high word 1, little-endian, at bytes 60..63
  md5.MD5Update(&expected, block, 64);
  unsigned char digest[16];
  md5.MD5Final(digest, &ctx);
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(static_cast<unsigned char>(expected.state[i] >> (8 * k)), digest[4 * i + k]);
    }
  }
}

TEST(MD5, DigestTextIsLowercaseWithLeadingZeros) {
  // MD5("a") starts with 0c: a byte below 0x10 keeps its leading zero.
  const std::string text = DoMD5(reinterpret_cast<const unsigned char*>("a"), 1);
  ASSERT_EQ(32u, text.size());
  EXPECT_EQ("0c", text.substr(0, 2));
  EXPECT_EQ(std::string::npos, text.find_first_not_of("0123456789abcdef"));
}

#if !defined(QZ_SANITIZE)
// Digesting 4 GiB takes seconds natively and many minutes under an emulator.
#if defined(QZ_EMULATED)
#define QZ_SKIP_IF_EMULATED() GTEST_SKIP() << "4 GiB of MD5 would take many minutes under emulation"
#else
#define QZ_SKIP_IF_EMULATED() static_cast<void>(0)
#endif

// Reading 4 GiB of untouched pages costs a fault a page; where the kernel
// offers transparent huge pages, it maps one zero page for every 2 MiB instead.
void TakeHugeZeroPages(void* map, std::size_t n) {
#if defined(MADV_HUGEPAGE)
  static_cast<void>(madvise(map, n, MADV_HUGEPAGE));
#else
  static_cast<void>(map);
  static_cast<void>(n);
#endif
}

TEST(MD5, BufferOf4GiBAndMoreIsDigestedWhole) {
  if (sizeof(std::size_t) <= 4) GTEST_SKIP() << "unsigned long is 32 bits here";
  QZ_SKIP_IF_EMULATED();
  // Zero pages cost nothing to map; only the two marked bytes are written.
  // Expected value: OpenSSL's MD5 of the same 2^32 + 100 bytes.
  const std::size_t n = (std::size_t{1} << 31) * 2 + 100;
  void* map =
      mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB";
  TakeHugeZeroPages(map, n);
  auto* p = static_cast<unsigned char*>(map);
  p[0] = 1;
  p[n - 1] = 2;
  EXPECT_EQ("64c6133ca337d2fc5f293aa7d9f5dcc7", DoMD5(p, n));
  munmap(map, n);
}

// One MD5Update of nearly 2^32 bytes on top of pending bytes: the block loop's
// index must not wrap. The input ends at a page that cannot be read, so a read
// past it faults. Expected values: hashlib's MD5 of the same bytes.
TEST(MD5, UpdateNear4GiBWithBytesPendingReadsOnlyItsInput) {
  if (sizeof(std::size_t) <= 4) GTEST_SKIP() << "a 4 GiB input needs a 64-bit address space";
  QZ_SKIP_IF_EMULATED();
  struct Case {
    unsigned int pending, inputLen;
    const char* digest;
  };
  const Case cases[] = {{1, 0xFFFFFFFFu, "64f067dc5e2035021f5f11e459f7e521"},
                        {63, 0xFFFFFFC1u, "49f0f8514c281bc0b9a684d975f91285"}};
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t n = (std::size_t{1} << 31) * 2 + page;  // no shift past 32 bits
  void* map = mmap(nullptr, n + page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB";
  TakeHugeZeroPages(map, n);
  unsigned char* guard = static_cast<unsigned char*>(map) + n;
  ASSERT_EQ(0, mprotect(guard, page, PROT_NONE));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    CMD5 md5;
    MD5_CTX ctx;
    md5.MD5Init(&ctx);
    const std::string head(c.pending, 'a');
    md5.MD5Update(&ctx, reinterpret_cast<const unsigned char*>(head.data()), c.pending);
    md5.MD5Update(&ctx, guard - c.inputLen, c.inputLen);
    unsigned char digest[16];
    md5.MD5Final(digest, &ctx);
    EXPECT_EQ(c.digest, qztest::ToHex(digest, 16));
  }
  munmap(map, n + page);
}
#endif

}  // namespace
