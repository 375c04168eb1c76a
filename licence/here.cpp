// CheckLicenceHere: a licence check against this machine's identifier, found
// by the rule of "this machine" and refused where it cannot be trusted. Kept
// apart from licence.cpp, which programs without the machine code also compile.
#include <qz/identity.h>
#include <qz/licence.h>
#include <qz/machine.h>

#include <algorithm>
#include <string>

namespace qz {
namespace {

// This machine's identifier, or "" where there is none to trust.
std::string ThisMachineId() {
  if (!NamespaceProblem().empty()) return "";
  const InterfaceChoice choice = ChosenInterface();
  _MachineInfo info{};
  if (choice.name.empty() || !QZ_GetMachineInfoOf(choice.name.c_str(), &info)) return "";
  const unsigned char* mac = info.MacAddress;
  if (std::all_of(mac, mac + sizeof info.MacAddress, [](unsigned char b) { return b == 0; })) {
    return "";
  }
  char id[33];
  int len = sizeof id;
  if (QZ_GetMachineID(&info, id, &len) == nullptr) return "";
  return std::string(id, 32);
}

}  // namespace

LicenceVerdict CheckLicenceHere(const std::string& token, const std::string& keyOrJwks,
                                const LicenceExpected& expected, LicenceClaims* claims) {
  try {
    LicenceExpected here = expected;
    if (here.machineId.empty()) {
      here.machineId = ThisMachineId();
      if (here.machineId.empty()) return LicenceVerdict::kNoMachineIdentity;
    }
    return CheckLicence(token, reinterpret_cast<const unsigned char*>(keyOrJwks.data()),
                        keyOrJwks.size(), here, claims);
  } catch (...) {
    return LicenceVerdict::kNoMachineIdentity;
  }
}

}  // namespace qz
