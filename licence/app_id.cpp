// Identifiers per product: HMAC-SHA256 keyed with the machine identifier, so
// that two products on one machine get unrelated identifiers.
#include <qz/machine.h>

#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/text.h"

namespace qz {

// Turns the 32 hex digits back into the 16 bytes that key the HMAC: "a7" becomes 10 << 4 | 7 =
// 0xa7. An empty result stands for every refusal.
std::string AppSpecificId(const std::string& machineId, const std::string& appName) {
  if (machineId.size() != 32 || appName.empty()) return {};
  unsigned char key[16];
  for (std::size_t i = 0; i < sizeof key; ++i) {
    const int hi = HexValue(machineId[2 * i]), lo = HexValue(machineId[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    key[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool ok =
      HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const unsigned char*>(appName.data()),
           appName.size(), mac, &n) != nullptr;
  OPENSSL_cleanse(key, sizeof key);
  // Keeping 16 of the 32 MAC bytes gives 32 hex digits, the same shape as a machine identifier.
  std::string id = ok && n >= 16 ? LowerHex(mac, 16) : std::string();
  OPENSSL_cleanse(mac, sizeof mac);
  return id;
}

}  // namespace qz
