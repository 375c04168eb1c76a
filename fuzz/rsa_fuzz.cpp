// The RSA operations on arbitrary record text, record length, input and
// capacity: no crash, no leak, nothing past the output buffer or capacity,
// refusals that touch nothing, and results only as the failure table allows.
#include <qz/rsa.h>

#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzfuzz::Reader in(data, size);
  const bool encrypt = in.Byte() & 1;
  RSA_KEY key;
  std::memset(&key, 'x', sizeof key);
  const std::vector<std::uint8_t> text = in.Bytes(in.U16() % (sizeof key.text + 1));
  std::memcpy(key.text, text.data(), text.size());
  key.length = static_cast<std::int32_t>(in.U32());
  if (in.Byte() != 0xFF)
    key.length = static_cast<std::int32_t>(text.size());  // mostly the real length
  const int capacity = static_cast<int>(in.Range(-2, 300));
  const std::vector<std::uint8_t> input = in.Rest();
  int inLen = static_cast<int>(input.size());
  if (!input.empty() && input[0] == 0xFF) inLen = -1;

  if (encrypt) {
    // out must hold a modulus: a record holds at most 1023 DER bytes.
    qzfuzz::Guarded out(1024);
    int outLen = 12345;
    const int result = RsaStuff::PublicEncrypt(&key, input.data(), inLen, out.data(), &outLen);
    QZ_FUZZ_CHECK(out.GuardIntact());
    if (result == 0) {
      QZ_FUZZ_CHECK(outLen == 12345 && out.Untouched());
    } else {
      QZ_FUZZ_CHECK(result == 1 && (outLen == -1 || (outLen > inLen + 10 && outLen <= 1024)));
    }
    return 0;
  }

  qzfuzz::Guarded out(capacity > 0 ? static_cast<std::size_t>(capacity) : 0);
  int outLen = capacity;
  const int result = RsaStuff::PrivateDecrypt(&key, input.data(), inLen, out.data(), &outLen);
  QZ_FUZZ_CHECK(out.GuardIntact());
  if (result == 1) {
    QZ_FUZZ_CHECK(outLen >= 1 && outLen <= capacity);
    for (int i = outLen; i < capacity; ++i) QZ_FUZZ_CHECK(out.data()[i] == 0);
  } else if (outLen == capacity && out.Untouched()) {
    // refused before the key was read: nothing touched
  } else {
    QZ_FUZZ_CHECK(result == 0 && (outLen == 0 || outLen == -1));
    for (int i = 0; i < capacity; ++i) QZ_FUZZ_CHECK(out.data()[i] == 0);
  }
  return 0;
}
