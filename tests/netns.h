// Test machines with and without "eth0": a forked child enters a fresh network
// namespace, optionally adds a veth pair whose end is eth0 at 00:11:22:33:44:55,
// runs a function there and sends its result back as bytes.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qztest {

inline constexpr unsigned char kTestMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

struct Netns {
  bool made = false;    // the namespace (and eth0, if asked for) was set up
  std::string why;      // why not, when !made
  std::string payload;  // what the function returned
};

enum class Eth0 { kPresent, kAbsent };

Netns RunInNetns(Eth0 eth0, const std::function<std::string()>& fn);

// Runs path with args in dir, stdout and stderr to outDir/stdout and
// outDir/stderr (outDir: dir when empty); returns the wait status. For use
// inside RunInNetns.
int RunProgram(const std::string& path, const std::vector<std::string>& args,
               const std::string& dir, const std::string& outDir = "");

// Inside RunInNetns: enters a mount namespace of its own and mounts there, on
// dir, a tmpfs of one page with the mount flags given (MS_RDONLY, say). Returns
// "" or why it could not.
std::string MountTmpfs(const std::string& dir, unsigned long flags);
// Writes to a new file at path until its file system is full: true when it is.
bool Fill(const std::string& path);

std::string ReadFile(const std::string& path);
std::string MakeTempDir();

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace qztest

// Outside CI a test that cannot make its namespace is skipped with the reason;
// in CI (CI=true, run as root) that is a failure.
#define QZ_REQUIRE_NETNS(ns)                                                         \
  do {                                                                               \
    if (!(ns).made) {                                                                \
      if (qztest::InCI()) FAIL() << "cannot make a network namespace: " << (ns).why; \
      GTEST_SKIP() << "cannot make a network namespace: " << (ns).why;               \
    }                                                                                \
  } while (0)
