// The machine identifier: from a given record, and from this (test) machine.
#include <qz/identity.h>

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/netns.h"
#include "tests/vectors.h"

namespace {

// Returns the identifier of a record that must be accepted, failing the calling test if it is not.
// Success means the function hands back the caller's own buffer and changes the length from the
// capacity, 33 with room for the NUL, to the text length, 32.
std::string IdOf(const _MachineInfo& info) {
  char buf[33];
  int len = sizeof buf;
  EXPECT_EQ(buf, QZ_GetMachineID(&info, buf, &len));
  EXPECT_EQ(32, len);
  return std::string(buf);
}

TEST(MachineID, KnownRecords) {
  const auto entries = qztest::ReadVectors("machine_id.txt");
  ASSERT_EQ(2u, entries.size());
  for (const auto& e : entries) {
    _MachineInfo info{};
    const auto mac = qztest::FromHex(e[1]);
    // Copies six bytes without looking at the size, so the address in the vector file must decode
    // to at least six. The rest of the record stays zero and still counts towards the identifier.
    std::memcpy(info.MacAddress, mac.data(), 6);
    EXPECT_EQ(e[0], IdOf(info)) << "address " << e[1];
  }
}

TEST(MachineID, CapacityRules) {
  struct Row {
    int capacity;
    bool nullBuffer;
    bool ok;
  };
  // The boundary is 33: a capacity of 32 holds the digits but not the NUL and is refused. The last
  // row has room enough and fails for its null buffer alone.
  const Row rows[] = {{33, false, true}, {100, false, true}, {32, false, false},
                      {0, false, false}, {-1, false, false}, {100, true, false}};
  const _MachineInfo info{};
  for (const Row& r : rows) {
    char buf[100];
    // The fill shows which bytes were written. After a success the 67 bytes past the NUL must
    // still be '#', and after a refusal all 100 must be, with the length left as given.
    std::memset(buf, '#', sizeof buf);
    int len = r.capacity;
    char* got = QZ_GetMachineID(&info, r.nullBuffer ? nullptr : buf, &len);
    SCOPED_TRACE("capacity " + std::to_string(r.capacity) + (r.nullBuffer ? ", null buffer" : ""));
    if (r.ok) {
      EXPECT_EQ(buf, got);
      EXPECT_EQ(32, len);
      EXPECT_EQ("e7633aa6a479bbbe82dbe794126bbeca", std::string(buf));
      EXPECT_EQ(std::string(sizeof buf - 33, '#'), std::string(buf + 33, sizeof buf - 33));
    } else {
      EXPECT_EQ(nullptr, got);
      EXPECT_EQ(r.capacity, len);
      EXPECT_EQ(std::string(sizeof buf, '#'), std::string(buf, sizeof buf));
    }
  }
}

TEST(MachineID, NullRecordOrLengthIsRefused) {
  const _MachineInfo info{};
  char buf[33] = "untouched";
  int len = 33;
  EXPECT_EQ(nullptr, QZ_GetMachineID(nullptr, buf, &len));
  EXPECT_EQ(nullptr, QZ_GetMachineID(&info, buf, nullptr));
  EXPECT_EQ(33, len);
  EXPECT_STREQ("untouched", buf);
}

TEST(MachineID, EveryByteOfTheRecordCounts) {
  std::set<std::string> ids;
  const _MachineInfo zero{};
  ids.insert(IdOf(zero));
  // Sets one byte at a time to 1. If the identifier skipped a byte, that record would share the
  // zero record's identifier and the set would come out smaller than sizeof + 1.
  for (std::size_t i = 0; i < sizeof(_MachineInfo); ++i) {
    _MachineInfo info{};
    reinterpret_cast<unsigned char*>(&info)[i] = 1;
    ids.insert(IdOf(info));
  }
  EXPECT_EQ(sizeof(_MachineInfo) + 1, ids.size());
}

// QZ_GetCurrentMachineID on a test machine: its text twice, whether the pointers
// matched, and the identifier of a freshly gathered record.
std::string CurrentIdReport() {
  const char* first = QZ_GetCurrentMachineID();
  // Copied before the second call, so a later write to the same storage could not change the text
  // being compared.
  const std::string text1 = first;
  const char* second = QZ_GetCurrentMachineID();
  _MachineInfo info;
  QZ_GetMachineInfo(&info);
  return text1 + " " + second + " " + (first == second ? "same" : "moved") + " " + IdOf(info);
}

TEST(CurrentMachineID, WithEth0) {
  const qztest::Netns ns = qztest::RunInNetns(qztest::Eth0::kPresent, CurrentIdReport);
  QZ_REQUIRE_NETNS(ns);
  const std::string id = "8661ea531c08c7a305078d529a3a3a9c";
  EXPECT_EQ(id + " " + id + " same " + id, ns.payload);
}

TEST(CurrentMachineID, WithoutEth0IsTheIdentifierOfTheZeroRecord) {
  const qztest::Netns ns = qztest::RunInNetns(qztest::Eth0::kAbsent, CurrentIdReport);
  QZ_REQUIRE_NETNS(ns);
  const std::string id = "e7633aa6a479bbbe82dbe794126bbeca";
  EXPECT_EQ(id + " " + id + " same " + id, ns.payload);
}

}  // namespace
