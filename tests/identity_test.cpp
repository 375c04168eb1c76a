// The machine information record, gathered on test machines with and without eth0.
#include <qz/identity.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/netns.h"

namespace {

using qztest::Eth0;

// The iterator's own descriptor may be counted too, but equally in each call, so two counts can
// still be compared.
int OpenDescriptors() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// One gathering into a record that held other data, reported back as the result
// byte, the record, the same for a second call, and whether descriptors leaked.
struct Gathered {
  bool ok = false;
  bool ok2 = false;
  _MachineInfo record{};
  _MachineInfo record2{};
  bool fdsSame = false;
};

// The result crosses back from RunInNetns as the raw bytes of a Gathered, so that struct must stay
// free of pointers, strings and other members that a byte copy would break.
qztest::Netns GatherIn(Eth0 eth0) {
  return qztest::RunInNetns(eth0, [] {
    Gathered g;
    // The two records get different fill bytes, so a byte that the call leaves unwritten differs
    // between them and from the expected record.
    std::memset(&g.record, 0xA5, sizeof g.record);
    std::memset(&g.record2, 0x5A, sizeof g.record2);
    const int before = OpenDescriptors();
    g.ok = QZ_GetMachineInfo(&g.record);
    g.ok2 = QZ_GetMachineInfo(&g.record2);
    g.fdsSame = OpenDescriptors() == before;
    return std::string(reinterpret_cast<const char*>(&g), sizeof g);
  });
}

// Copies sizeof g bytes whatever the payload's length, so the tests call QZ_REQUIRE_NETNS before
// they come here.
Gathered FromPayload(const std::string& payload) {
  Gathered g;
  std::memcpy(&g, payload.data(), sizeof g);
  return g;
}

TEST(MachineInfo, ReadsEth0AddressIntoBytes66To71) {
  const qztest::Netns ns = GatherIn(Eth0::kPresent);
  QZ_REQUIRE_NETNS(ns);
  const Gathered g = FromPayload(ns.payload);
  EXPECT_TRUE(g.ok);
  // Starts from all zeros, so the whole-record comparison also requires every byte outside the
  // address to be zero.
  _MachineInfo expected{};
  std::memcpy(expected.MacAddress, qztest::kTestMac, 6);
  EXPECT_EQ(0, std::memcmp(&g.record, &expected, sizeof expected));
  EXPECT_TRUE(g.ok2);
  EXPECT_EQ(0, std::memcmp(&g.record, &g.record2, sizeof g.record));
  EXPECT_TRUE(g.fdsSame) << "the socket was left open";
}

TEST(MachineInfo, WithoutEth0FailsWithAllZeroRecord) {
  const qztest::Netns ns = GatherIn(Eth0::kAbsent);
  QZ_REQUIRE_NETNS(ns);
  const Gathered g = FromPayload(ns.payload);
  EXPECT_FALSE(g.ok);
  const _MachineInfo zero{};
  EXPECT_EQ(0, std::memcmp(&g.record, &zero, sizeof zero)) << "earlier content survived";
  EXPECT_FALSE(g.ok2);
  EXPECT_TRUE(g.fdsSame) << "the socket was left open";
}

TEST(MachineInfo, NullRecordIsRefused) { EXPECT_FALSE(QZ_GetMachineInfo(nullptr)); }

}  // namespace
