// A program built against an installed qz that makes one ARIA call, named by
// its argument (enc, dec, crypt, encrypt or decrypt), then calls a C library
// function for the first time: the dynamic linker binds it then, saving every
// register on the stack to do so. Afterwards no word of the key or of its
// round keys may lie on the stack below main's frame. Exits 0 when none does,
// 1 naming the one found, 2 when the argument names no call.
#include <qz/aria.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../stack_scan.h"

int main(int argc, char** argv) {
  const std::string call = argc == 2 ? argv[1] : "";
  if (call != "enc" && call != "dec" && call != "crypt" && call != "encrypt" && call != "decrypt") {
    std::fprintf(stderr, "usage: aria_stack enc|dec|crypt|encrypt|decrypt\n");
    return 2;
  }
  // The key is written a byte at a time, so that no register of this program's
  // own holds a word of it; its last byte ends it as a key text.
  std::vector<unsigned char> key(32), enc(272), dec(272), data(4096, 0x5a), out(4096);
  volatile unsigned char* k = key.data();
  for (int i = 0; i < 31; ++i) k[i] = static_cast<unsigned char>(0x80 | (i * 37 + 11));
  k[31] = 0;
  const char* text = reinterpret_cast<const char*>(key.data());
  if (call == "crypt") EncKeySetup(key.data(), enc.data(), 256);

  qztest::FillStack();
  if (call == "enc") EncKeySetup(key.data(), enc.data(), 256);
  if (call == "dec") DecKeySetup(key.data(), dec.data(), 256);
  if (call == "crypt") Crypt(data.data(), 16, enc.data(), out.data());
  if (call == "encrypt") Aria::Encrypt(text, data.data(), 4000, out.data(), out.size());
  if (call == "decrypt") Aria::Decrypt(text, data.data(), 4000, out.data(), out.size());
  const volatile pid_t parent = getppid();
  static_cast<void>(parent);
  const std::vector<unsigned char> stack = qztest::ReadStack();

  // The text key is the same 32 bytes, so the buffer calls use these schedules too.
  EncKeySetup(key.data(), enc.data(), 256);
  DecKeySetup(key.data(), dec.data(), 256);
  for (const auto& [name, secret] :
       {std::pair{"key", &key}, {"encryption round keys", &enc}, {"decryption round keys", &dec}}) {
    const std::string found = qztest::FindWords(stack, *secret);
    if (!found.empty()) {
      std::printf("%s (path %s) left a word of the %s on the stack: %s\n", call.c_str(),
                  Aria::PathInUse(), name, found.c_str());
      return 1;
    }
  }
  return 0;
}
