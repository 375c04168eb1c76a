// MD5 as RFC 1321 defines it, following the structure of its reference code.
#include <qz/digest.h>

#include <cstring>

#include "common/wipe.h"

namespace {

// The padding of RFC 1321 section 3.1: a single set bit, then zero bits.
// clang-format off
const unsigned char PADDING[64] = {
  0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
// clang-format on

inline std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Little-endian conversions between words and bytes, whatever the host's own
// byte order.
void Encode(unsigned char* output, const std::uint32_t* input, unsigned int len) {
  for (unsigned int i = 0, j = 0; j < len; ++i, j += 4) {
    output[j] = static_cast<unsigned char>(input[i]);
    output[j + 1] = static_cast<unsigned char>(input[i] >> 8);
    output[j + 2] = static_cast<unsigned char>(input[i] >> 16);
    output[j + 3] = static_cast<unsigned char>(input[i] >> 24);
  }
}

void Decode(std::uint32_t* output, const unsigned char* input, unsigned int len) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Little-endian words are the bytes themselves: one copy, not 4 loads a word.
  std::memcpy(output, input, len);
#else
  for (unsigned int i = 0, j = 0; j < len; ++i, j += 4) {
    output[i] = static_cast<std::uint32_t>(input[j]) |
                (static_cast<std::uint32_t>(input[j + 1]) << 8) |
                (static_cast<std::uint32_t>(input[j + 2]) << 16) |
                (static_cast<std::uint32_t>(input[j + 3]) << 24);
  }
#endif
}

// One step is a = b + ((a + f(b, c, d) + x + t) <<< s). MD5 is bound by the
// chain through b, so everything that does not depend on b is added first:
// F = d ^ (b & (c ^ d)), G = (b & d) + (c & ~d) (the two terms never share a
// set bit), H = b ^ (c ^ d), I = c ^ (b | ~d).
#define MD5_F(a, b, c, d, x, s, t)    \
  do {                                \
    (a) += (x) + (t);                 \
    (a) += (d) ^ ((b) & ((c) ^ (d))); \
    (a) = Rotl((a), (s)) + (b);       \
  } while (0)
#define MD5_G(a, b, c, d, x, s, t)   \
  do {                               \
    (a) += (x) + (t) + ((c) & ~(d)); \
    (a) += (b) & (d);                \
    (a) = Rotl((a), (s)) + (b);      \
  } while (0)
#define MD5_H(a, b, c, d, x, s, t) \
  do {                             \
    (a) += (x) + (t);              \
    (a) += (b) ^ ((c) ^ (d));      \
    (a) = Rotl((a), (s)) + (b);    \
  } while (0)
#define MD5_I(a, b, c, d, x, s, t) \
  do {                             \
    (a) += (x) + (t);              \
    (a) += (c) ^ ((b) | ~(d));     \
    (a) = Rotl((a), (s)) + (b);    \
  } while (0)

inline void MD5Transform(std::uint32_t state[4], const unsigned char block[64]) {
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t x[16];
  Decode(x, block, 64);

  // clang-format off
  // Round 1: X[i], rotations 7 12 17 22.
  MD5_F(a, b, c, d, x[ 0],  7, 0xd76aa478); MD5_F(d, a, b, c, x[ 1], 12, 0xe8c7b756);
  MD5_F(c, d, a, b, x[ 2], 17, 0x242070db); MD5_F(b, c, d, a, x[ 3], 22, 0xc1bdceee);
  MD5_F(a, b, c, d, x[ 4],  7, 0xf57c0faf); MD5_F(d, a, b, c, x[ 5], 12, 0x4787c62a);
  MD5_F(c, d, a, b, x[ 6], 17, 0xa8304613); MD5_F(b, c, d, a, x[ 7], 22, 0xfd469501);
  MD5_F(a, b, c, d, x[ 8],  7, 0x698098d8); MD5_F(d, a, b, c, x[ 9], 12, 0x8b44f7af);
  MD5_F(c, d, a, b, x[10], 17, 0xffff5bb1); MD5_F(b, c, d, a, x[11], 22, 0x895cd7be);
  MD5_F(a, b, c, d, x[12],  7, 0x6b901122); MD5_F(d, a, b, c, x[13], 12, 0xfd987193);
  MD5_F(c, d, a, b, x[14], 17, 0xa679438e); MD5_F(b, c, d, a, x[15], 22, 0x49b40821);

  // Round 2: X[(1 + 5i) mod 16], rotations 5 9 14 20.
  MD5_G(a, b, c, d, x[ 1],  5, 0xf61e2562); MD5_G(d, a, b, c, x[ 6],  9, 0xc040b340);
  MD5_G(c, d, a, b, x[11], 14, 0x265e5a51); MD5_G(b, c, d, a, x[ 0], 20, 0xe9b6c7aa);
  MD5_G(a, b, c, d, x[ 5],  5, 0xd62f105d); MD5_G(d, a, b, c, x[10],  9, 0x02441453);
  MD5_G(c, d, a, b, x[15], 14, 0xd8a1e681); MD5_G(b, c, d, a, x[ 4], 20, 0xe7d3fbc8);
  MD5_G(a, b, c, d, x[ 9],  5, 0x21e1cde6); MD5_G(d, a, b, c, x[14],  9, 0xc33707d6);
  MD5_G(c, d, a, b, x[ 3], 14, 0xf4d50d87); MD5_G(b, c, d, a, x[ 8], 20, 0x455a14ed);
  MD5_G(a, b, c, d, x[13],  5, 0xa9e3e905); MD5_G(d, a, b, c, x[ 2],  9, 0xfcefa3f8);
  MD5_G(c, d, a, b, x[ 7], 14, 0x676f02d9); MD5_G(b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Round 3: X[(5 + 3i) mod 16], rotations 4 11 16 23.
  MD5_H(a, b, c, d, x[ 5],  4, 0xfffa3942); MD5_H(d, a, b, c, x[ 8], 11, 0x8771f681);
  MD5_H(c, d, a, b, x[11], 16, 0x6d9d6122); MD5_H(b, c, d, a, x[14], 23, 0xfde5380c);
  MD5_H(a, b, c, d, x[ 1],  4, 0xa4beea44); MD5_H(d, a, b, c, x[ 4], 11, 0x4bdecfa9);
  MD5_H(c, d, a, b, x[ 7], 16, 0xf6bb4b60); MD5_H(b, c, d, a, x[10], 23, 0xbebfbc70);
  MD5_H(a, b, c, d, x[13],  4, 0x289b7ec6); MD5_H(d, a, b, c, x[ 0], 11, 0xeaa127fa);
  MD5_H(c, d, a, b, x[ 3], 16, 0xd4ef3085); MD5_H(b, c, d, a, x[ 6], 23, 0x04881d05);
  MD5_H(a, b, c, d, x[ 9],  4, 0xd9d4d039); MD5_H(d, a, b, c, x[12], 11, 0xe6db99e5);
  MD5_H(c, d, a, b, x[15], 16, 0x1fa27cf8); MD5_H(b, c, d, a, x[ 2], 23, 0xc4ac5665);

  // Round 4: X[7i mod 16], rotations 6 10 15 21.
  MD5_I(a, b, c, d, x[ 0],  6, 0xf4292244); MD5_I(d, a, b, c, x[ 7], 10, 0x432aff97);
  MD5_I(c, d, a, b, x[14], 15, 0xab9423a7); MD5_I(b, c, d, a, x[ 5], 21, 0xfc93a039);
  MD5_I(a, b, c, d, x[12],  6, 0x655b59c3); MD5_I(d, a, b, c, x[ 3], 10, 0x8f0ccc92);
  MD5_I(c, d, a, b, x[10], 15, 0xffeff47d); MD5_I(b, c, d, a, x[ 1], 21, 0x85845dd1);
  MD5_I(a, b, c, d, x[ 8],  6, 0x6fa87e4f); MD5_I(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  MD5_I(c, d, a, b, x[ 6], 15, 0xa3014314); MD5_I(b, c, d, a, x[13], 21, 0x4e0811a1);
  MD5_I(a, b, c, d, x[ 4],  6, 0xf7537e82); MD5_I(d, a, b, c, x[11], 10, 0xbd3af235);
  MD5_I(c, d, a, b, x[ 2], 15, 0x2ad7d2bb); MD5_I(b, c, d, a, x[ 9], 21, 0xeb86d391);
  // clang-format on

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  qz::Wipe(x, sizeof x);
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

}  // namespace

CMD5::CMD5() {}  // NOLINT(modernize-use-equals-default): a user-provided constructor

CMD5::~CMD5() {}  // NOLINT(modernize-use-equals-default): the one virtual function

void CMD5::MD5Init(MD5_CTX* context) {
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void CMD5::MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen) {
  if (inputLen == 0) return;  // changes nothing, and input may then be null
  const unsigned int index = (context->count[0] >> 3) & 0x3F;
  if ((context->count[0] += inputLen << 3) < (inputLen << 3)) context->count[1]++;
  context->count[1] += inputLen >> 29;

  unsigned int i = 0;
  if (index != 0) {
    // Pending bytes: complete their block first, or just add to them.
    const unsigned int partLen = 64 - index;
    if (inputLen < partLen) {
      std::memcpy(&context->buffer[index], input, inputLen);
      return;
    }
    std::memcpy(&context->buffer[index], input, partLen);
    MD5Transform(context->state, context->buffer);
    i = partLen;
  }
  // Whole blocks are compressed where they lie; the tail waits in the buffer.
  // i never passes inputLen, so counting what is left cannot wrap.
  for (; inputLen - i >= 64; i += 64) MD5Transform(context->state, &input[i]);
  if (inputLen > i) std::memcpy(context->buffer, &input[i], inputLen - i);
}

void CMD5::MD5Final(unsigned char digest[16], MD5_CTX* context) {
  unsigned char bits[8];
  Encode(bits, context->count, 8);
  const unsigned int index = (context->count[0] >> 3) & 0x3f;
  const unsigned int padLen = (index < 56) ? (56 - index) : (120 - index);
  MD5Update(context, PADDING, padLen);
  MD5Update(context, bits, 8);
  Encode(digest, context->state, 16);
  qz::Wipe(context, sizeof *context);
}

std::string DoMD5(const unsigned char* data, unsigned long length) {
  CMD5 md5;
  MD5_CTX context;
  unsigned char digest[16];
  md5.MD5Init(&context);
  // MD5Update takes 32-bit lengths; where unsigned long is wider, feed the
  // buffer in pieces so that every byte counts.
  constexpr unsigned long kPiece = 0x80000000UL;
  while (length > kPiece) {
    md5.MD5Update(&context, data, static_cast<unsigned int>(kPiece));
    data += kPiece;
    length -= kPiece;
  }
  md5.MD5Update(&context, data, static_cast<unsigned int>(length));
  md5.MD5Final(digest, &context);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(32, '\0');
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  qz::Wipe(digest, sizeof digest);
  return text;
}
