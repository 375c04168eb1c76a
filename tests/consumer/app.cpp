// A program built against an installed qz: one call into each module.
#include <qz/qz.h>

#include <cstdio>
#include <cstring>

// Each module has its own exit status from 1 to 4, so a failing run tells which call went wrong.
int main() {
  _MachineInfo info{};
  char id[33];
  int len = sizeof id;
  if (QZ_GetMachineID(&info, id, &len) == nullptr ||
      std::strcmp(id, "e7633aa6a479bbbe82dbe794126bbeca") != 0) {
    return 1;
  }
  if (DoMD5(reinterpret_cast<const unsigned char*>("abc"), 3) != "900150983cd24fb0d6963f7d28e17f72")
    return 2;

  const unsigned char data[5] = {1, 2, 3, 4, 5};
  unsigned char sealed[16], opened[16];
  // Five bytes seal into 16, and opening returns 16 as well, so only the first 5 are compared.
  if (Aria::Encrypt("key", data, 5, sealed, 16) != 16 ||
      Aria::Decrypt("key", sealed, 16, opened, 16) != 16 || std::memcmp(data, opened, 5) != 0) {
    return 3;
  }

  // Three bytes become six hex digits, and the seventh place holds the NUL that strcmp needs.
  unsigned char text[7];
  int textLen = sizeof text;
  if (RsaStuff::ByteEncode(data, 3, text, &textLen) != 1 ||
      std::strcmp(reinterpret_cast<char*>(text), "010203") != 0) {
    return 4;
  }
  std::puts("consumer ok");
  return 0;
}
