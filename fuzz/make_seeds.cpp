// Writes the seed corpora under the folder given: a real key pair for the RSA
// target (valid encryptions and decryptions to mutate from), and a few inputs
// for the others. Run once; its output is committed.
#include <qz/licence.h>
#include <qz/rsa.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/licence_key.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put(Bytes& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Write(const std::filesystem::path& dir, const std::string& name, const Bytes& b) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The layout rsa_fuzz reads: op, text length and text, raw length, a flag
// (not 0xFF: use the text's length), capacity index, input.
Bytes RsaInput(bool encrypt, const RSA_KEY& key, std::uint32_t capacity, const Bytes& input) {
  Bytes b;
  b.push_back(encrypt ? 1 : 0);
  Put(b, static_cast<std::uint32_t>(key.length), 2);
  b.insert(b.end(), key.text, key.text + key.length);
  Put(b, 0, 4);
  b.push_back(0);
  Put(b, capacity + 2, 4);  // Range(-2, 300) maps k to k - 2
  b.insert(b.end(), input.begin(), input.end());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path root = argc > 1 ? argv[1] : "fuzz/corpus";
  RsaStuff::Init();
  RSA_KEY pub, priv;
  if (RsaStuff::GenerateKeyPair(&pub, &priv) != 1) return 1;
  const Bytes msg = {'s', 'e', 'e', 'd', 0, 1, 2, 3};
  Bytes ct(128);
  int ctLen = 0;
  RsaStuff::PublicEncrypt(&pub, msg.data(), static_cast<int>(msg.size()), ct.data(), &ctLen);

  Write(root / "rsa", "encrypt", RsaInput(true, pub, 0, msg));
  Write(root / "rsa", "decrypt", RsaInput(false, priv, 128, ct));
  Write(root / "rsa", "decrypt-small-capacity", RsaInput(false, priv, 3, ct));
  Write(root / "rsa", "wrong-kind", RsaInput(true, priv, 0, msg));
  // Mode 6: a made-up signature (here 128 bytes of a ciphertext) and a message.
  Bytes verify = {6, 1};
  verify.insert(verify.end(), ct.begin(), ct.end());
  verify.insert(verify.end(), msg.begin(), msg.end());
  Write(root / "rsa", "verify", verify);

  // codec_fuzz: op, count and bytes, then srcLen and capacity (each stored + 2).
  const std::string text = "000FA0ff5gg5zz0123456789abcdefABCDEF12";
  for (std::uint8_t op : {0, 1}) {
    Bytes hex = {op};
    Put(hex, static_cast<std::uint32_t>(text.size()), 4);
    hex.insert(hex.end(), text.begin(), text.end());
    Put(hex, op == 0 ? 38 + 2 : 10 + 2, 4);
    Put(hex, op == 0 ? 19 + 2 : 21 + 2, 4);
    hex.push_back(0);
    Write(root / "codec", op == 0 ? "decode" : "encode", hex);
  }

  // aria_fuzz: key text length and bytes, data length and bytes, capacity.
  Bytes aria;
  Put(aria, 9, 4);
  for (char c : std::string("key text!")) aria.push_back(static_cast<std::uint8_t>(c));
  Put(aria, 37, 4);
  for (int i = 0; i < 37; ++i) aria.push_back(static_cast<std::uint8_t>(i));
  Put(aria, 60, 4);
  Write(root / "aria", "37-bytes", aria);

  Bytes md5 = {3, 0, 7, 0, 64, 0, 130};
  for (int i = 0; i < 200; ++i) md5.push_back(static_cast<std::uint8_t>(i * 7));
  Write(root / "md5", "pieces", md5);

  // licence_fuzz, mode 0: now, leeway, no audience, then a good token for the
  // fixed key; mode 1: claims to issue (each text a length byte and its bytes).
  RSA_KEY licenceKey{};
  licenceKey.length = static_cast<std::int32_t>(sizeof qzfuzz::kLicencePrivate - 1);
  std::memcpy(licenceKey.text, qzfuzz::kLicencePrivate, sizeof qzfuzz::kLicencePrivate);
  qz::LicenceClaims claims;
  claims.subject = qzfuzz::kLicenceMachine;
  claims.issuedAt = 1000;
  claims.expires = 5000;
  claims.issuer = "vendor";
  claims.extra = {{"jti", "1"}, {"edition", "pro"}};
  const std::string token = qz::IssueLicence(claims, licenceKey, true);
  Bytes check = {0};
  Put(check, 2000, 4);
  check.push_back(0);
  check.push_back(0);
  check.insert(check.end(), token.begin(), token.end());
  Write(root / "licence", "good-token", check);
  Bytes issue = {1, 32};
  issue.insert(issue.end(), claims.subject.begin(), claims.subject.end());
  Put(issue, 1000, 4);
  issue.push_back(1 | 4);
  Put(issue, 5000, 4);
  for (const std::string t : {"vendor", "edition", "pro \xc3\xa9", "jti", "7"}) {
    issue.push_back(static_cast<std::uint8_t>(t.size()));
    issue.insert(issue.end(), t.begin(), t.end());
  }
  Write(root / "licence", "claims", issue);
  return 0;
}
