// ARIA: RFC 5794 examples, the tables' source, OpenSSL as a live peer, and the
// text-keyed buffer functions.
#include <qz/aria.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "aria/aria_core.h"
#include "aria/aria_gfni.h"
#if defined(QZ_ARIA_PATHS_TEST)
#include "aria/aria_portable.h"
#include "aria/aria_simd.h"
#endif
#include "tests/peer.h"
#include "tests/stack_scan.h"
#include "tests/vectors.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qztest::FromHex;
using qztest::ToHex;

std::string Hex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Any size other than 128 or 192 gets the 256-bit name, so callers must pass one of the three
// valid sizes.
const char* EcbName(int bits) {
  return bits == 128 ? "ARIA-128-ECB" : bits == 192 ? "ARIA-192-ECB" : "ARIA-256-ECB";
}

// The direction lies in the round keys alone: Crypt runs the same way on either schedule. `key`
// must hold at least bits / 8 bytes and may hold more. The 272 bytes of rk fit the longest
// schedule, 17 round keys of 16 bytes for a 256-bit key.
Bytes CryptOne(const Bytes& key, int bits, const Bytes& block, bool encrypt) {
  unsigned char rk[272];
  const int rounds =
      encrypt ? EncKeySetup(key.data(), rk, bits) : DecKeySetup(key.data(), rk, bits);
  // 128, 192 and 256 bits give 12, 14 and 16 rounds. EXPECT and not ASSERT, since ASSERT returns
  // without a value and this function has one to return.
  EXPECT_EQ((bits + 256) / 32, rounds);
  Bytes out(16);
  Crypt(block.data(), rounds, rk, out.data());
  return out;
}

#if defined(QZ_ARIA_PATHS_TEST)
// The path QZ_ARIA_PATH names, which the suite runs this program once for each
// of: where this processor lacks it, every test is skipped, saying why.
const char* NamedPath() {
  const char* name = std::getenv("QZ_ARIA_PATH");
  // A variable that is set but empty counts as unset, so a caller has just the null pointer to
  // test for.
  return name != nullptr && *name != '\0' ? name : nullptr;
}

class NamedPathRuns : public ::testing::Environment {
 public:
  // A name that is in no entry of kPaths passes through here without a word; PathInThisRun then
  // compares it with the path in use.
  void SetUp() override {
    const char* name = NamedPath();
    if (name == nullptr) return;
    for (const qz_aria::PathEntry& entry : qz_aria::kPaths) {
      const qz_aria::Path path = entry.path;
      // Goes on past entries of another name and past the named one if it runs here, so the skip
      // below is reached just for a named path that this processor lacks.
      if (std::strcmp(name, entry.name) != 0 || qz_aria::PathRuns(path)) continue;
      GTEST_SKIP() << "the " << name << " path does not run on this processor (it needs "
                   << (path == qz_aria::Path::kGfni         ? "GFNI and AVX-512 F, BW and VL"
                       : path == qz_aria::Path::kGfniAvx2   ? "GFNI, AES-NI and AVX2"
                       : path == qz_aria::Path::kSlicedVaes ? "VAES, AES-NI and AVX2"
                                                            : "AES-NI and AVX2")
                   << ")";
    }
  }
};
// The initialiser runs before main, which is early enough for RUN_ALL_TESTS to call SetUp.
// GoogleTest owns the object from then on, so it must not be deleted here.
const ::testing::Environment* const kNamedPathRuns =
    ::testing::AddGlobalTestEnvironment(new NamedPathRuns);
#endif

TEST(AriaCipher, Rfc5794Examples) {
  int seen = 0;
  for (const auto& e : qztest::ReadVectors("aria.txt")) {
    // The data file mixes two kinds of row: four fields are an example (key bits, key, plaintext,
    // ciphertext), two are a key schedule constant, which KeyScheduleConstantsAreRfc5794s reads.
    if (e.size() != 4) continue;
    const int bits = std::stoi(e[0]);
    const Bytes key = FromHex(e[1]), pt = FromHex(e[2]);
    SCOPED_TRACE(e[0] + "-bit key");
    // Compared as text, so the file has to spell its hex digits in the same case as ToHex does.
    EXPECT_EQ(e[3], Hex(CryptOne(key, bits, pt, true)));
    EXPECT_EQ(e[2], Hex(CryptOne(key, bits, FromHex(e[3]), false)));
    ++seen;
  }
  // Without the count, a file whose rows no longer had four fields would pass with nothing
  // compared.
  EXPECT_EQ(3, seen);
}

// SB1 and SB2 from the data file; SB3 and SB4 are their inverses.
std::vector<std::vector<unsigned>> ByteSBoxes() {
  // A file that cannot be opened reads as no tokens, leaves both tables short and so ends in the
  // empty result below; the callers assert four tables before they index any.
  std::ifstream in(std::string(QZ_TEST_DATA) + "/aria_sboxes.txt");
  std::vector<std::vector<unsigned>> sb(4);
  // Points at the table being filled. It stays null until the first SB1 or SB2 heading, and values
  // before that are dropped.
  std::vector<unsigned>* into = nullptr;
  std::string tok;
  while (in >> tok) {
    // A token that starts with # makes the rest of its line a comment; getline reuses tok as the
    // place to throw it away.
    if (tok[0] == '#') {
      std::getline(in, tok);
    } else if (tok == "SB1" || tok == "SB2") {
      into = &sb[tok == "SB1" ? 0 : 1];
    } else if (into != nullptr) {
      into->push_back(static_cast<unsigned>(std::stoul(tok, nullptr, 16)));
    }
  }
  if (sb[0].size() != 256 || sb[1].size() != 256) return {};
  sb[2].resize(256);
  sb[3].resize(256);
  // Swaps index and value: if SB1 takes 0x00 to 0x63, then SB3 takes 0x63 to 0x00. The values
  // serve as indices here, so each must be below 256.
  for (unsigned x = 0; x < 256; ++x) {
    sb[2][sb[0][x]] = x;
    sb[3][sb[1][x]] = x;
  }
  return sb;
}

TEST(AriaCipher, KeyScheduleConstantsAreRfc5794s) {
  int seen = 0;
  for (const auto& e : qztest::ReadVectors("aria.txt")) {
    if (e.size() != 2) continue;
    // The row comes from the label's second character, counted from 1: a '1' there selects
    // kKrk[0].
    const int row = e[0][1] - '1';
    const Bytes c = FromHex(e[1]);
    for (int j = 0; j < 4; ++j) {
      // Words are big-endian: bytes 01 02 03 04 make 0x01020304. The bytes are widened to 32
      // unsigned bits first, since a plain byte promotes to int and a top bit shifted by 24 would
      // land in its sign.
      const std::uint32_t w = std::uint32_t{c[4 * j]} << 24 | std::uint32_t{c[4 * j + 1]} << 16 |
                              std::uint32_t{c[4 * j + 2]} << 8 | c[4 * j + 3];
      EXPECT_EQ(w, qz_aria::kKrk[row][j]) << e[0] << " word " << j;
    }
    ++seen;
  }
  EXPECT_EQ(3, seen);
}

#if defined(QZ_ARIA_PATHS_TEST)
// The portable path's circuits give each S-box's byte for every input.
TEST(AriaCipher, PortableCircuitsAreTheByteSBoxes) {
  const auto sb = ByteSBoxes();
  ASSERT_EQ(4u, sb.size());
  unsigned char in[256], out[256];
  // The input is each byte value at its own index, so after one call out[x] is the circuit's
  // answer for x.
  for (unsigned x = 0; x < 256; ++x) in[x] = static_cast<unsigned char>(x);
  for (int box = 1; box <= 4; ++box) {
    qz_aria::PortableSBox(box, in, out);
    for (unsigned x = 0; x < 256; ++x) {
      ASSERT_EQ(sb[static_cast<std::size_t>(box - 1)][x], out[x]) << "SB" << box << " of " << x;
    }
  }
}
#endif

TEST(AriaCipher, RandomKeysAndBlocksMatchOpenSSLBothWays) {
  // The seed is fixed and the standard defines mt19937's sequence, so a failure comes back with
  // the same keys and blocks on the next run.
  std::mt19937 rng(5794);
  for (int bits : {128, 192, 256}) {
    for (int i = 0; i < 50; ++i) {
      Bytes key(static_cast<std::size_t>(bits / 8)), block(16);
      for (auto& b : key) b = static_cast<unsigned char>(rng());
      for (auto& b : block) b = static_cast<unsigned char>(rng());
      const Bytes ct = CryptOne(key, bits, block, true);
      ASSERT_EQ(Hex(qztest::PeerEcb(EcbName(bits), key.data(), block, true)), Hex(ct)) << bits;
      // Decrypts the random block itself, not the ciphertext just made, so decryption is held
      // against OpenSSL on its own; the round trip below could also pass if both directions were
      // wrong in matching ways.
      ASSERT_EQ(Hex(qztest::PeerEcb(EcbName(bits), key.data(), block, false)),
                Hex(CryptOne(key, bits, block, false)))
          << bits;
      ASSERT_EQ(Hex(block), Hex(CryptOne(key, bits, ct, false))) << bits;
    }
  }
}

TEST(AriaCipher, KeySetupsWriteExactlyTheRoundKeys) {
  const Bytes key(32, 0x5A);
  for (auto setup : {EncKeySetup, DecKeySetup}) {
    // The last five sizes are invalid: for them the setup must return 0 and leave the whole buffer
    // alone.
    for (int bits : {128, 192, 256, 0, 64, 127, 512, -128}) {
      unsigned char rk[272 + 16];
      std::memset(rk, 0xEE, sizeof rk);
      const int rounds = setup(key.data(), rk, bits);
      const bool valid = bits == 128 || bits == 192 || bits == 256;
      EXPECT_EQ(valid ? (bits + 256) / 32 : 0, rounds) << bits;
      // A 128-bit key has 12 rounds and so 13 round keys, 208 bytes; the other 80 of the 288 must
      // still hold 0xEE. A 256-bit key fills all 272, and the 16 spare bytes catch a write past
      // them.
      const std::size_t written = valid ? static_cast<std::size_t>(rounds + 1) * 16 : 0;
      for (std::size_t i = written; i < sizeof rk; ++i) {
        ASSERT_EQ(0xEE, rk[i]) << bits << "-bit key: byte " << i << " written";
      }
    }
  }
}

TEST(AriaCipher, OnlyTheKeysOwnBytesCount) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  Bytes longer = key;
  // A 128-bit key ends at byte 15, so a change to byte 20 must not show in the ciphertext.
  longer[20] ^= 0xFF;  // beyond a 128-bit key
  const Bytes block(16, 0x11);
  EXPECT_EQ(Hex(CryptOne(key, 128, block, true)), Hex(CryptOne(longer, 128, block, true)));
  // A zero-extended key is another key: the constants and rounds differ.
  Bytes extended(key.begin(), key.begin() + 24);
  extended.resize(32, 0);
  EXPECT_NE(Hex(CryptOne(key, 192, block, true)), Hex(CryptOne(extended, 256, block, true)));
}

TEST(AriaCipher, InPlaceAndRoundCounts) {
  const Bytes key(32, 0x42);
  unsigned char rk[272];
  // The 256-bit schedule is the longest, so a Crypt call with a smaller count below still finds
  // round keys that were written.
  ASSERT_EQ(16, EncKeySetup(key.data(), rk, 256));
  unsigned char block[16] = {1, 2, 3}, apart[16];
  auto with = [&](int rounds) {
    Crypt(block, rounds, rk, apart);
    return ToHex(apart, 16);
  };
  const std::string sixteen = with(16);
  // Counts that no key setup returns are still accepted: 15 and 100 act as 16, 13 as 14, and 0 as
  // 12.
  EXPECT_EQ(sixteen, with(15));
  EXPECT_EQ(sixteen, with(100));
  EXPECT_EQ(with(14), with(13));
  EXPECT_EQ(with(12), with(0));
  // Shows that the count matters at all; a Crypt that ignored it would pass the comparisons above.
  EXPECT_NE(with(12), with(14));
  // Has to come last, because it overwrites the block that with() encrypts.
  Crypt(block, 16, rk, block);
  EXPECT_EQ(sixteen, ToHex(block, 16));
}

// What the buffer functions must produce: ARIA-256-ECB over the zero-padded data
// under the first 32 bytes of the key text, zero-filled.
Bytes Expected(const std::string& keyText, Bytes data, bool encrypt) {
  unsigned char key[32] = {};
  // Copies at most 32 bytes; a shorter text leaves the zeros already in key behind it.
  std::memcpy(key, keyText.data(), std::min<std::size_t>(keyText.size(), 32));
  // Rounds up to whole blocks: 17 bytes become 32, 16 stay 16, and 0 stays 0, which returns before
  // OpenSSL is asked.
  data.resize((data.size() + 15) / 16 * 16, 0);
  if (data.empty()) return data;
  return qztest::PeerEcb("ARIA-256-ECB", key, data, encrypt);
}

// Says which path the buffer functions take in this run, so that a log shows
// what was tested: the one QZ_ARIA_PATH names where it runs, else the
// library's own choice.
TEST(AriaBuffer, PathInThisRun) {
  const char* path = Aria::PathInUse();
#if defined(QZ_ARIA_PATHS_TEST)
  if (NamedPath() != nullptr) {
    EXPECT_STREQ(NamedPath(), path);
  }
#endif
  std::printf("ARIA buffer functions tested on the path: %s\n", path);
  // Puts the path into GoogleTest's XML or JSON report as well, where the printed line does not
  // appear as a property.
  RecordProperty("aria_path", path);
}

TEST(AriaBuffer, LengthsAndCapacities) {
  struct Row {
    unsigned long len, cap, result;
  };
  // 37 bytes need 48, so a capacity of 47 is refused, while 80 is accepted and still returns 48. A
  // result of 0 stands for both a refusal and empty data; the two differ in what happens to the
  // buffer.
  const Row rows[] = {{16, 16, 16}, {17, 32, 32}, {37, 48, 48}, {37, 47, 0},  {37, 80, 48},
                      {0, 20, 0},   {1, 16, 16},  {64, 64, 64}, {65, 100, 80}};
  for (const Row& r : rows) {
    for (bool encrypt : {true, false}) {
      SCOPED_TRACE("length " + std::to_string(r.len) + ", capacity " + std::to_string(r.cap) +
                   (encrypt ? ", encrypt" : ", decrypt"));
      Bytes src(r.len);
      for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(3 * i + 1);
      // Eight bytes more than the capacity the call is told of, as a guard against writing beyond
      // it.
      Bytes dst(r.cap + 8, 0xEE);
      const auto fn = encrypt ? Aria::Encrypt : Aria::Decrypt;
      EXPECT_EQ(r.result, fn("a key", src.data(), r.len, dst.data(), r.cap));
      Bytes want;
      if (r.result != 0) {
        want = Expected("a key", src, encrypt);
        // The call also clears what lies between the padded data and the capacity: 65 bytes give
        // 80 of output, and with a capacity of 100 the last 20 must be zero.
        want.resize(r.cap, 0);
      } else if (r.len == 0) {
        want.assign(r.cap, 0);  // empty data: the whole capacity cleared
      } else {
        want.assign(r.cap, 0xEE);  // refused: untouched
      }
      want.resize(r.cap + 8, 0xEE);  // never past the capacity
      EXPECT_EQ(Hex(want), Hex(dst));
    }
  }
}

TEST(AriaBuffer, RandomDataAndKeyTextsMatchOpenSSL) {
  std::mt19937 rng(4242);
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 40, so some texts are empty, some are shorter than the 32 bytes used
    // and some are longer.
    std::string keyText(rng() % 41, '\0');
    // Values run from 1 to 255: a zero byte would end the text early for the library, while
    // Expected would go on with the bytes after it.
    for (auto& c : keyText) c = static_cast<char>(1 + rng() % 255);
    Bytes src(rng() % 300);
    for (auto& b : src) b = static_cast<unsigned char>(rng());
    const unsigned long padded = (src.size() + 15) / 16 * 16;
    // One block more than needed, so the capacity is not an exact fit; the resizes below cut that
    // tail off before comparing.
    Bytes ct(padded + 16), pt(padded + 16);
    const unsigned long n =
        Aria::Encrypt(keyText.c_str(), src.data(), src.size(), ct.data(), ct.size());
    ASSERT_EQ(padded, n);
    ct.resize(n);
    ASSERT_EQ(Hex(Expected(keyText, src, true)), Hex(ct)) << "key text of " << keyText.size();
    ASSERT_EQ(padded, Aria::Decrypt(keyText.c_str(), ct.data(), ct.size(), pt.data(), pt.size()));
    pt.resize(padded);
    Bytes padded_src = src;
    padded_src.resize(padded, 0);
    ASSERT_EQ(Hex(padded_src), Hex(pt));
  }
}

// Sizes around the groups of the byte-sliced paths (32 and 64 blocks), so that
// whole groups, the blocks after them and the padded last block all meet.
TEST(AriaBuffer, BuffersAcrossGroupSizesMatchOpenSSL) {
  std::mt19937 rng(99);
  // 512 bytes are 32 blocks and 1024 are 64, each tried with a byte less and a byte more. 2048 +
  // 16 * 33 + 5 is 161 whole blocks and 5 bytes: two groups of 64, one of 32, a single block and a
  // padded one.
  for (std::size_t size : {511u, 512u, 513u, 1023u, 1024u, 1025u, 1536u, 2047u, 2048u + 16 * 33 + 5,
                           3 * 4096u + 7, 65536u + 100}) {
    SCOPED_TRACE("size " + std::to_string(size));
    Bytes src(size);
    for (auto& b : src) b = static_cast<unsigned char>(rng());
    const std::string keyText = "group key " + std::to_string(size);
    const unsigned long padded = (size + 15) / 16 * 16;
    Bytes ct(padded), pt(padded);
    ASSERT_EQ(padded, Aria::Encrypt(keyText.c_str(), src.data(), size, ct.data(), padded));
    ASSERT_EQ(Hex(Expected(keyText, src, true)), Hex(ct));
    ASSERT_EQ(padded, Aria::Decrypt(keyText.c_str(), ct.data(), padded, pt.data(), padded));
    src.resize(padded, 0);
    ASSERT_EQ(Hex(src), Hex(pt));
  }
}

// The GFNI path's matrices and constants, derived here from the S-box tables:
// SB1 and SB2 are affine maps of the inverse, SB3 and SB4 inverses of affine maps.
TEST(AriaCipher, GfniConstantsComeFromTheSBoxes) {
  const auto sb = ByteSBoxes();
  ASSERT_EQ(4u, sb.size());
  // Multiplies in GF(2^8) by shifting and adding, reducing by 0x11b whenever a's top bit is about
  // to leave the byte: 0x80 times 2 is 0x100 ^ 0x11b = 0x1b.
  const auto mul = [](unsigned a, unsigned b) {
    unsigned r = 0;
    for (; b != 0; b >>= 1, a = (a << 1) ^ ((a & 0x80) != 0 ? 0x11b : 0)) r ^= (b & 1) != 0 ? a : 0;
    return r & 0xff;
  };
  // Zero has no inverse and stays mapped to 0, which is the convention of the S-boxes and of the
  // GFNI inverse instructions too.
  unsigned inv[256] = {0};
  for (unsigned x = 1; x < 256; ++x) {
    for (unsigned y = 1; y < 256; ++y) inv[x] = mul(x, y) == 1 ? y : inv[x];
  }
  // The matrix and constant of an affine map f, in GF2P8AFFINEQB's layout;
  // {0, 256} when f is not affine.
  const auto affine = [](const std::function<unsigned(unsigned)>& f) {
    // The matrix contributes nothing at 0, so f(0) is the constant itself.
    const unsigned c = f(0);
    std::uint64_t q = 0;
    for (unsigned i = 0; i < 8; ++i) {
      for (unsigned j = 0; j < 8; ++j) {
        // f(1 << j) ^ c is column j of the matrix. The row for output bit i sits in byte 7 - i,
        // with bit j of that byte for input bit j; the identity therefore comes out as
        // 0x0102040810204080.
        if (((f(1u << j) ^ c) >> i & 1) != 0) q |= std::uint64_t{1} << (8 * (7 - i) + j);
      }
    }
    // The matrix was read off nine inputs, which yields some matrix for any f. Only recomputing
    // all 256 values shows that f is affine; 256 as the failure constant cannot equal a byte.
    for (unsigned x = 0; x < 256; ++x) {
      unsigned y = c;
      for (unsigned j = 0; j < 8; ++j) y ^= (x >> j & 1) != 0 ? f(1u << j) ^ c : 0;
      if (y != f(x)) return std::pair<std::uint64_t, unsigned>{0, 256};
    }
    return std::pair<std::uint64_t, unsigned>{q, c};
  };
  const auto& sb3 = sb[2];
  const auto& sb4 = sb[3];
  using P = std::pair<std::uint64_t, unsigned>;
  // SB1 is the inverse followed by the affine map. Inverting twice gives y back, so feeding it
  // inv[y] leaves the affine map alone.
  EXPECT_EQ(P(qz_aria::kGfniM1, qz_aria::kGfniC1),
            affine([&](unsigned y) { return sb[0][inv[y]]; }));
  EXPECT_EQ(P(qz_aria::kGfniM2, qz_aria::kGfniC2),
            affine([&](unsigned y) { return sb[1][inv[y]]; }));
  // Here the inverse comes second, so it is undone on the output of SB3 and not on its input.
  EXPECT_EQ(P(qz_aria::kGfniM3, qz_aria::kGfniC3), affine([&](unsigned y) { return inv[sb3[y]]; }));
  EXPECT_EQ(P(qz_aria::kGfniM4, qz_aria::kGfniC4), affine([&](unsigned y) { return inv[sb4[y]]; }));
  EXPECT_EQ(P(qz_aria::kGfniIdentity, 0), affine([](unsigned y) { return y; }));
}

TEST(AriaBuffer, KeyTextBeyond32BytesIsIgnored) {
  const Bytes data(48, 0x33);
  Bytes a(48), b(48);
  Aria::Encrypt("0123456789abcdef0123456789ABCDEF and more", data.data(), 48, a.data(), 48);
  Aria::Encrypt("0123456789abcdef0123456789ABCDEF", data.data(), 48, b.data(), 48);
  EXPECT_EQ(Hex(a), Hex(b));
  // The data is three equal blocks, and in ECB equal blocks encrypt alike wherever they stand, so
  // the first and third must agree.
  EXPECT_EQ(Hex(Bytes(a.begin(), a.begin() + 16)), Hex(Bytes(a.begin() + 32, a.end())));
}

// A key of exactly 32 bytes, held without a terminator: no byte after the 32nd
// is read (the sanitizer leg catches a read past the array).
TEST(AriaBuffer, KeyOf32BytesNeedsNoTerminator) {
  const char* text = "0123456789abcdef0123456789ABCDEF";
  const std::unique_ptr<char[]> exact(new char[32]);
  std::memcpy(exact.get(), text, 32);
  // 20 bytes are padded to 32, which is why the results below are 32 and only the first 20
  // decrypted bytes are compared with the data.
  const Bytes data(20, 0x5a);
  Bytes a(32), b(32), back(32);
  EXPECT_EQ(32u, Aria::Encrypt(exact.get(), data.data(), data.size(), a.data(), a.size()));
  Aria::Encrypt(text, data.data(), data.size(), b.data(), b.size());
  EXPECT_EQ(Hex(b), Hex(a));
  EXPECT_EQ(32u, Aria::Decrypt(exact.get(), a.data(), a.size(), back.data(), back.size()));
  EXPECT_EQ(Hex(data), Hex(Bytes(back.begin(), back.begin() + 20)));
}

TEST(AriaBuffer, InPlace) {
  Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
  Bytes buf = data;
  // The buffer needs room for the padded result, seven blocks for 100 bytes; data stays apart as
  // the untouched copy to compare with.
  buf.resize(112, 0);
  ASSERT_EQ(112u, Aria::Encrypt("k", buf.data(), 100, buf.data(), buf.size()));
  EXPECT_EQ(Hex(Expected("k", data, true)), Hex(buf));
  ASSERT_EQ(112u, Aria::Decrypt("k", buf.data(), 112, buf.data(), buf.size()));
  data.resize(112, 0);
  EXPECT_EQ(Hex(data), Hex(buf));
}

}  // namespace

// After a key setup or a buffer call, the stack those calls used, below the
// caller's frame, holds no copy of the key or of a round-key word (in either
// byte order). The region is first filled with a pattern, so that what is found
// there afterwards was left by the call.
#if defined(QZ_SANITIZE)
TEST(AriaSecrets, NoKeyMaterialLeftOnTheStack) {
  GTEST_SKIP() << "the sanitizers move locals off the stack that is scanned here";
}
#else
using qztest::FillStack;
using qztest::FindWords;
using qztest::ReadStack;

TEST(AriaSecrets, NoKeyMaterialLeftOnTheStack) {
  std::mt19937 rng(7);
  Bytes key(32), roundKeys(272), data(4096), out(4096);
  for (auto& b : key) b = static_cast<unsigned char>(rng());
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  // The schedules below are made from all 31 bytes before this one, so none of those may be zero:
  // the text would end there and the calls would use other round keys than the ones searched for.
  // Check this when changing the seed.
  key[31] = 0;  // a NUL-terminated key text for the buffer functions
  const char* text = reinterpret_cast<const char*>(key.data());
  Bytes textKey(32);
  std::memcpy(textKey.data(), key.data(), 31);
  Bytes encKeys(272), decKeys(272);
  EncKeySetup(textKey.data(), encKeys.data(), 256);
  DecKeySetup(textKey.data(), decKeys.data(), 256);

  // The secrets are plain pointers, so what they point to must outlive the loop that runs the
  // calls.
  struct Call {
    std::string name;
    std::function<void()> run;
    std::vector<const Bytes*> secrets;
  };
  std::vector<Call> calls;
  std::vector<std::shared_ptr<Bytes>> kept;  // what the calls' secrets point into
  // Each key size: its own schedule, and the decryption schedule passes
  // through the encryption one.
  for (const int bits : {128, 192, 256}) {
    Bytes sized(key.begin(), key.begin() + bits / 8);
    auto enc = std::make_shared<Bytes>(272), dec = std::make_shared<Bytes>(272);
    const int rounds = EncKeySetup(key.data(), enc->data(), bits);
    DecKeySetup(key.data(), dec->data(), bits);
    // Cuts the schedule to what was written, 208 bytes for a 128-bit key, so that the zeros after
    // it are not searched for as if they were round keys.
    enc->resize(static_cast<std::size_t>(16 * (rounds + 1)));
    dec->resize(enc->size());
    auto keyCopy = std::make_shared<Bytes>(sized);
    const std::string size = std::to_string(bits);
    // bits is captured by value because it is gone once its iteration ends; key and roundKeys are
    // taken by reference and last for the whole test.
    calls.push_back({"EncKeySetup " + size,
                     [&, bits] { EncKeySetup(key.data(), roundKeys.data(), bits); },
                     {keyCopy.get(), enc.get()}});
    calls.push_back({"DecKeySetup " + size,
                     [&, bits] { DecKeySetup(key.data(), roundKeys.data(), bits); },
                     {keyCopy.get(), enc.get(), dec.get()}});
    calls.push_back({"Crypt " + size + " encrypting",
                     [&, enc, rounds] { Crypt(data.data(), rounds, enc->data(), out.data()); },
                     {enc.get()}});
    calls.push_back({"Crypt " + size + " decrypting",
                     [&, dec, rounds] { Crypt(data.data(), rounds, dec->data(), out.data()); },
                     {dec.get()}});
    // The key setup lambdas hold none of these, so without this the pointers in their secrets
    // would dangle after the iteration.
    kept.push_back(enc);
    kept.push_back(dec);
    kept.push_back(keyCopy);
  }
  // 4000 bytes are 250 blocks, a multiple of neither 32 nor 64, so the code for blocks left over
  // after the groups runs as well.
  calls.push_back({"Aria::Encrypt",
                   [&] { Aria::Encrypt(text, data.data(), 4000, out.data(), out.size()); },
                   {&textKey, &encKeys}});
  // The encryption schedule is searched for too, since the decryption one is derived from it.
  calls.push_back({"Aria::Decrypt",
                   [&] { Aria::Decrypt(text, data.data(), 4000, out.data(), out.size()); },
                   {&textKey, &decKeys, &encKeys}});
  for (const Call& c : calls) {
    // Nothing may come between these three steps: another call would write over the region and
    // could hide what the tested one left. The searching is done on a copy, after the stack has
    // been read.
    FillStack();
    c.run();
    const Bytes stack = ReadStack();
    for (const Bytes* secret : c.secrets) EXPECT_EQ("", FindWords(stack, *secret)) << c.name;
  }
}
#endif
