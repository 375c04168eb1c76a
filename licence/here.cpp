// CheckLicenceHere: a licence check against this machine's identifier, found
// by the rule of "this machine" and refused where it cannot be trusted. Kept
// apart from licence.cpp, which programs without the machine code also compile.
// A program may check often: the identity found is kept for a second per
// network namespace, and the last public key read is kept per thread.
#include <qz/identity.h>
#include <qz/licence.h>
#include <qz/machine.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

namespace qz {
namespace {

using Clock = std::chrono::steady_clock;

// This machine's identifier, or "" where there is none to trust.
std::string FindThisMachineId() {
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

// The same, kept for a second for the thread's network namespace (a forked
// child or a thread that moved to another one asks afresh).
std::string ThisMachineId() {
  struct stat ns {};
  if (stat("/proc/thread-self/ns/net", &ns) != 0) return FindThisMachineId();
  static std::mutex lock;
  static dev_t dev = 0;
  static ino_t ino = 0;
  static Clock::time_point at;
  static std::string kept;
  const Clock::time_point now = Clock::now();
  {
    const std::lock_guard<std::mutex> hold(lock);
    if (ns.st_dev == dev && ns.st_ino == ino && now - at < std::chrono::seconds(1)) return kept;
  }
  std::string id = FindThisMachineId();
  const std::lock_guard<std::mutex> hold(lock);
  dev = ns.st_dev, ino = ns.st_ino, at = now, kept = id;
  return id;
}

// A public key's text read once a thread while it stays the same; an empty key
// for a key set, or for text holding no public key.
LicenceKey PublicKey(const std::string& text) {
  thread_local std::string lastText;
  thread_local LicenceKey last;
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text[first] == '{') return {};
  if (!last || text != lastText) {
    last =
        LicenceKey::Read(reinterpret_cast<const unsigned char*>(text.data()), text.size(), false);
    lastText = last ? text : std::string();
  }
  return last;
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
    const LicenceKey key = PublicKey(keyOrJwks);
    if (key) return CheckLicence(token, key, here, claims);
    return CheckLicence(token, reinterpret_cast<const unsigned char*>(keyOrJwks.data()),
                        keyOrJwks.size(), here, claims);
  } catch (...) {
    return LicenceVerdict::kNoMachineIdentity;
  }
}

}  // namespace qz
