// The ARIA functions with their key and data marked undefined to valgrind's
// memcheck, as ctgrind does: memcheck then reports every branch and every
// memory address that depends on them. make memcheck runs it under valgrind
// once for each path (QZ_ARIA_PATH), and any report fails. Outside valgrind the
// marks do nothing. Exits 77, skipped, when the path in use is not the one
// QZ_ARIA_PATH names (valgrind has no VAES, GFNI or AVX-512), so that a path
// that did not run is never passed.
#include <qz/aria.h>
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Secret(void* p, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }

// The results are not looked at (that would branch on them); marking them
// defined keeps the compiler from dropping the calls.
void Done(void* p, std::size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

}  // namespace

int main() {
  const char* wanted = std::getenv("QZ_ARIA_PATH");
  if (wanted != nullptr && std::strcmp(wanted, Aria::PathInUse()) != 0) {
    std::fprintf(stderr, "skipped: QZ_ARIA_PATH=%s does not run here (the path in use is %s)\n",
                 wanted, Aria::PathInUse());
    return 77;
  }

  unsigned char key[32], block[16], out[16], rk[272];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(37 * i + 11);
  for (int i = 0; i < 16; ++i) block[i] = static_cast<unsigned char>(91 * i + 5);
  for (int bits : {128, 192, 256}) {
    for (auto setup : {EncKeySetup, DecKeySetup}) {
      Secret(key, sizeof key);
      Secret(block, sizeof block);
      const int rounds = setup(key, rk, bits);  // the count follows from bits alone
      Crypt(block, rounds, rk, out);
      Done(rk, sizeof rk);
      Done(out, sizeof out);
    }
  }

  // The key text's length is public: every byte has its top bit set, and only
  // the seven bits below it are marked, so no byte can be the terminator.
  char text[33];
  for (int i = 0; i < 32; ++i) text[i] = static_cast<char>(0x80 | (i * 13 + 7));
  text[32] = 0;
  unsigned char lowBits[32];
  std::memset(lowBits, 0x7f, sizeof lowBits);
  for (unsigned long len : {1ul, 16ul, 48ul, 132ul, 512ul, 528ul, 4112ul}) {
    std::vector<unsigned char> src(len), dst((len + 15) / 16 * 16);
    for (std::size_t i = 0; i < len; ++i) src[i] = static_cast<unsigned char>(i * 7);
    for (auto fn : {Aria::Encrypt, Aria::Decrypt}) {
      if (VALGRIND_SET_VBITS(text, lowBits, 32) > 1) return 3;
      Secret(src.data(), len);
      fn(text, src.data(), len, dst.data(), dst.size());
      Done(dst.data(), dst.size());
    }
  }
  std::printf("ARIA with secret key and data on the %s path: done\n", Aria::PathInUse());
  return 0;
}
