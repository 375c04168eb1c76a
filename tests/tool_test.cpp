// The machineinfo tool end to end, and the whole-file helpers.
#include <qz/tool.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "identity/file_read.h"
#include "tests/netns.h"

namespace {

namespace fs = std::filesystem;
using qztest::Eth0;
using qztest::ReadFile;

const std::string kOk = "ok! MachineInfo.dat created!\n";
const std::string kOops = "oops! unknown error!\n";

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qztest::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Put(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::string dir_;
};

std::string ExpectedRecord() {
  std::string record(132, '\0');
  std::memcpy(&record[66], qztest::kTestMac, 6);
  return record;
}

class Tool : public TempDir {
 protected:
  // Runs the tool in dir_ inside a test machine; false when none could be made.
  qztest::Netns Run(Eth0 eth0, const std::vector<std::string>& args = {}) {
    const std::string dir = dir_;
    qztest::Netns ns = qztest::RunInNetns(
        eth0, [&] { return std::to_string(qztest::RunProgram(QZ_MACHINEINFO, args, dir)); });
    if (ns.made) {
      const int status = std::stoi(ns.payload);
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(0, WEXITSTATUS(status));
      EXPECT_EQ("", ReadFile(Path("stderr")));
    }
    return ns;
  }
  std::string Stdout() const { return ReadFile(Path("stdout")); }
};

TEST_F(Tool, WritesTheRecordAndReplacesAnOlderFile) {
  Put("MachineInfo.dat", std::string(500, 'x'));
  const qztest::Netns ns = Run(Eth0::kPresent, {"--help", "eth1"});
  QZ_REQUIRE_NETNS(ns);
  EXPECT_EQ(kOk, Stdout());
  const std::string first = ReadFile(Path("MachineInfo.dat"));
  EXPECT_EQ(ExpectedRecord(), first);

  ASSERT_TRUE(Run(Eth0::kPresent).made);
  EXPECT_EQ(kOk, Stdout());
  EXPECT_EQ(first, ReadFile(Path("MachineInfo.dat")));
}

TEST_F(Tool, WithoutEth0ReportsAndTouchesNoFile) {
  const qztest::Netns ns = Run(Eth0::kAbsent);
  QZ_REQUIRE_NETNS(ns);
  EXPECT_EQ(kOops, Stdout());
  EXPECT_FALSE(fs::exists(Path("MachineInfo.dat")));

  Put("MachineInfo.dat", "older content");
  ASSERT_TRUE(Run(Eth0::kAbsent).made);
  EXPECT_EQ(kOops, Stdout());
  EXPECT_EQ("older content", ReadFile(Path("MachineInfo.dat")));
}

TEST_F(Tool, PrintsNothingWhenTheFileCannotBeOpened) {
  fs::create_directory(Path("MachineInfo.dat"));  // refuses "w" even for root
  const qztest::Netns ns = Run(Eth0::kPresent);
  QZ_REQUIRE_NETNS(ns);
  EXPECT_EQ("", Stdout());
}

TEST_F(Tool, PrintsNothingWhenTheBytesCannotBeStored) {
  fs::create_symlink("/dev/full", Path("MachineInfo.dat"));
  const qztest::Netns ns = Run(Eth0::kPresent);
  QZ_REQUIRE_NETNS(ns);
  EXPECT_EQ("", Stdout());
}

using FileWriteTest = TempDir;

TEST_F(FileWriteTest, ReplacesTheWholeContent) {
  struct Case {
    const char* before;  // null: no file yet
    std::string data;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"previous and longer", ""},
      {nullptr, std::string("a\0b\n\r", 5)},
      {"previous and longer", "short"},
  };
  for (const Case& c : cases) {
    const std::string path = Path("f");
    fs::remove(path);
    if (c.before != nullptr) Put("f", c.before);
    EXPECT_TRUE(FileWrite(path.c_str(), c.data.data(), c.data.size()));
    EXPECT_EQ(c.data, ReadFile(path)) << "before: " << (c.before ? c.before : "(none)");
  }
}

TEST_F(FileWriteTest, RefusesWhatCannotBeOpenedAndCreatesNothing) {
  EXPECT_FALSE(FileWrite(Path("missing/f").c_str(), "abc", 3));
  EXPECT_FALSE(fs::exists(Path("missing")));
}

TEST_F(FileWriteTest, AFailedFlushAtCloseIsAFailure) {
  // /dev/full opens and buffers the write; the error only shows at close.
  const unsigned char record[132] = {};
  EXPECT_FALSE(FileWrite("/dev/full", record, sizeof record));
}

using FileReadTest = TempDir;

TEST_F(FileReadTest, ReadsTheWholeFileAndNothingMore) {
  Put("f", std::string("\x01\x00\x02", 3));
  unsigned char buf[8];
  std::memset(buf, 0xEE, sizeof buf);
  long count = -7;
  EXPECT_TRUE(FileRead(Path("f").c_str(), buf, &count));
  EXPECT_EQ(3, count);
  const unsigned char expected[8] = {1, 0, 2, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(expected, buf, sizeof buf));
}

TEST_F(FileReadTest, EmptyFileOnlyComparesTheCallersCount) {
  Put("empty", "");
  unsigned char buf[1] = {0x42};
  long count = 0;
  EXPECT_TRUE(FileRead(Path("empty").c_str(), buf, &count));
  count = 5;
  EXPECT_FALSE(FileRead(Path("empty").c_str(), buf, &count));
  EXPECT_EQ(5, count);
  EXPECT_EQ(0x42, buf[0]);
}

TEST_F(FileReadTest, MissingFileTouchesNothing) {
  long count = 9;
  unsigned char buf[1] = {0x42};
  EXPECT_FALSE(FileRead(Path("missing").c_str(), buf, &count));
  EXPECT_EQ(9, count);
  EXPECT_EQ(0x42, buf[0]);
}

TEST_F(FileReadTest, UnseekableStreamReadsNothing) {
  // A pipe has no size: ftell reports -1.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(3, write(fds[1], "abc", 3));
  const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  unsigned char buf[4] = {9, 9, 9, 9};
  long count = 1;
  EXPECT_FALSE(FileRead(path.c_str(), buf, &count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(9, buf[0]);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
