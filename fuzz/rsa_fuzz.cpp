// The RSA operations on arbitrary record text, record length, input and
// capacity: no crash, no leak, nothing past the output buffer or capacity,
// refusals that touch nothing, and results only as the failure table allows;
// and signatures the fuzzer makes up never verify.
#include <qz/rsa.h>

#include "fuzz/fuzz.h"

namespace {

// A public key of the library's own making: no signature the fuzzer makes up
// may verify under it.
constexpr char kFixedPublic[] =
    "30818902818100c3d49cce91d13a1d99e3852ccc0107a7233dcf2245368d14f532bc35e448fcb3c748a173"
    "5719de922853ac9dfe4a15017a49ea27837bb5ba8f041d9fb40814cd7662b66f5f9aad9ea165e811a5c321"
    "73951d25b629125f9a4cfbf226a93cc97420d41eb37574f0461e757f2a95d76766fffe0a757bb093d0c0f0"
    "95676f1206b90203010001";

void VerifyMadeUpSignature(qzfuzz::Reader& in) {
  RSA_KEY key{};
  std::memcpy(key.text, kFixedPublic, sizeof kFixedPublic);
  key.length = static_cast<std::int32_t>(sizeof kFixedPublic - 1);
  const std::vector<std::uint8_t> sig = in.Bytes(in.Byte() & 1 ? 128 : in.Range(0, 300));
  const std::vector<std::uint8_t> msg = in.Rest();
  QZ_FUZZ_CHECK(RsaStuff::Verify(&key, msg.data(), static_cast<int>(msg.size()), sig.data(),
                                 static_cast<int>(sig.size())) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzfuzz::Reader in(data, size);
  const std::uint8_t mode = in.Byte();
  if ((mode & 6) == 6) {
    VerifyMadeUpSignature(in);
    return 0;
  }
  const bool encrypt = mode & 1;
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
