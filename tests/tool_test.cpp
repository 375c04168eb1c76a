// The machineinfo tool end to end, and the whole-file helpers.
#include <qz/tool.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "identity/file_read.h"
#include "tests/netns.h"

namespace {

namespace fs = std::filesystem;
using qztest::Eth0;
using qztest::ReadFile;

// Both texts are compared with the whole of stdout, newline included, so extra output fails a test
// just as missing output does.
const std::string kOk = "ok! MachineInfo.dat created!\n";
const std::string kOops = "oops! unknown error!\n";

// googletest builds a new fixture object for each test, so no file passes from one test to the
// next. Within a test the directory persists, and loops over several cases must clear what the
// previous case left.
class TempDir : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. With an empty dir_, Path("f") would be
  // "/f", in the root directory.
  void SetUp() override {
    dir_ = qztest::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The temporary stream is destroyed at the end of the statement, so the content is flushed and
  // the file closed before a test goes on to use it. An existing file is truncated first.
  void Put(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::string dir_;
};

// The record is 132 bytes, all zero except bytes 66 to 71, which hold the test machine's MAC
// address.
std::string ExpectedRecord() {
  std::string record(132, '\0');
  std::memcpy(&record[66], qztest::kTestMac, 6);
  return record;
}

// Stdout and Stderr read files in dir_, so they describe the latest run only. A test that runs the
// tool twice must check the first output before the second run.
class Tool : public TempDir {
 protected:
  // Runs the tool in dir_ inside a test machine; false when none could be made.
  qztest::Netns Run(Eth0 eth0, const std::vector<std::string>& args = {}) {
    const std::string dir = dir_;
    qztest::Netns ns = qztest::RunInNetns(
        eth0, [&] { return std::to_string(qztest::RunProgram(QZ_MACHINEINFO, args, dir)); });
    // The callback can hand back only a string, so the wait status travels as decimal text. It is
    // parsed only if the namespace was made; callers check made themselves. Every run through here
    // must exit with 0, including those where the tool reports an error.
    if (ns.made) ExpectExitedZero(std::stoi(ns.payload));
    return ns;
  }
  // Takes the raw wait status, not an exit code. Both checks are needed: a process killed by
  // signal 9 gives status 9, for which WEXITSTATUS is 0 and only WIFEXITED shows the failure.
  static void ExpectExitedZero(int status) {
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
  std::string Stdout() const { return ReadFile(Path("stdout")); }
  std::string Stderr() const { return ReadFile(Path("stderr")); }
};

TEST_F(Tool, WritesTheRecordAndReplacesAnOlderFile) {
  // 500 bytes is longer than the 132-byte record, so a tool that overwrote without truncating
  // would leave a tail of x's.
  Put("MachineInfo.dat", std::string(500, 'x'));
  const qztest::Netns ns = Run(Eth0::kPresent, {"--help", "eth1"});
  QZ_REQUIRE_NETNS(ns);
  EXPECT_EQ(kOk, Stdout());
  EXPECT_EQ("", Stderr());
  const std::string first = ReadFile(Path("MachineInfo.dat"));
  EXPECT_EQ(ExpectedRecord(), first);

  // A plain assertion will do here, since the first run has already shown that a namespace can be
  // made.
  ASSERT_TRUE(Run(Eth0::kPresent).made);
  EXPECT_EQ(kOk, Stdout());
  EXPECT_EQ("", Stderr());
  EXPECT_EQ(first, ReadFile(Path("MachineInfo.dat")));
}

// A fresh network namespace has only the loopback interface.
TEST_F(Tool, WithoutEth0ReportsTheInterfacesThereAreAndTouchesNoFile) {
  const std::string why =
      "machineinfo: eth0: no such interface; the interfaces here: lo; qz record -i NAME records "
      "one of them\n";
  const qztest::Netns ns = Run(Eth0::kAbsent);
  QZ_REQUIRE_NETNS(ns);
  EXPECT_EQ(kOops, Stdout());
  EXPECT_EQ(why, Stderr());
  EXPECT_FALSE(fs::exists(Path("MachineInfo.dat")));

  // The second run starts with a file in place, to show that the missing interface is noticed
  // before the old content is truncated.
  Put("MachineInfo.dat", "older content");
  ASSERT_TRUE(Run(Eth0::kAbsent).made);
  EXPECT_EQ(kOops, Stdout());
  EXPECT_EQ(why, Stderr());
  EXPECT_EQ("older content", ReadFile(Path("MachineInfo.dat")));
}

// Named bytewise, as qz show --interfaces lists them, not in the order the
// kernel numbered them.
TEST_F(Tool, WithoutEth0NamesTheInterfacesInNameOrder) {
  const std::string dir = dir_;
  const qztest::Netns ns = qztest::RunInNetns(Eth0::kAbsent, [&] {
    // Each command creates both ends of a pair, so two commands add four interfaces to lo.
    // Bytewise, capital E (0x45) sorts before a (0x61), which puts Eth1 first and eth1 after a0.
    if (std::system("ip link add zz0 type veth peer name Eth1 && "
                    "ip link add eth1 type veth peer name a0") != 0) {
      // Cannot be mistaken for a result, which is a decimal number.
      return std::string("!");
    }
    return std::to_string(qztest::RunProgram(QZ_MACHINEINFO, {}, dir));
  });
  QZ_REQUIRE_NETNS(ns);
  if (ns.payload == "!") {
    if (qztest::InCI()) FAIL() << "cannot add veth pairs";
    GTEST_SKIP() << "cannot add veth pairs (needs iproute2)";
  }
  EXPECT_EQ(kOops, Stdout());
  EXPECT_EQ(
      "machineinfo: eth0: no such interface; the interfaces here: Eth1, a0, eth1, lo, zz0; qz "
      "record -i NAME records one of them\n",
      Stderr());
}

TEST_F(Tool, PrintsNothingWhenTheFileCannotBeOpenedAndSaysWhyOnStderr) {
  fs::create_directory(Path("MachineInfo.dat"));  // refuses "w" even for root
  const qztest::Netns ns = Run(Eth0::kPresent);
  QZ_REQUIRE_NETNS(ns);
  // Stdout stays empty here, unlike the run without eth0, which prints kOops.
  EXPECT_EQ("", Stdout());
  EXPECT_EQ("machineinfo: MachineInfo.dat: cannot be written: Is a directory\n", Stderr());
  EXPECT_TRUE(fs::is_directory(Path("MachineInfo.dat")));
}

// Only a regular file takes the record: a device or a pipe there is refused
// at once (a pipe without a reader must not hold the tool), and stays.
TEST_F(Tool, RefusesADeviceOrAPipeWithoutWaitingAndSaysWhy) {
  struct Case {
    const char* what;
    const char* why;
  };
  const Case cases[] = {
      {"device", "not a regular file but a device"},
      {"pipe", "not a regular file but a pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the entry left by the previous case. For a symlink this deletes the link, not the
    // device it points to.
    fs::remove(Path("MachineInfo.dat"));
    if (std::string(c.what) == "device") {
      fs::create_symlink("/dev/full", Path("MachineInfo.dat"));
    } else {
      ASSERT_EQ(0, mkfifo(Path("MachineInfo.dat").c_str(), 0600));
    }
    const qztest::Netns ns = Run(Eth0::kPresent);
    QZ_REQUIRE_NETNS(ns);
    EXPECT_EQ("", Stdout());
    EXPECT_EQ(std::string("machineinfo: MachineInfo.dat: cannot be written: ") + c.why + "\n",
              Stderr());
    // is_symlink looks at the link itself, so this fails if the tool replaced either entry with a
    // regular file.
    EXPECT_TRUE(fs::is_symlink(Path("MachineInfo.dat")) || fs::is_fifo(Path("MachineInfo.dat")));
  }
}

// The tool runs in a small file system of its own, mounted in a mount namespace
// inside the test machine: full, or read-only. What it leaves there is listed
// before the namespace, and the file system with it, goes away.
TEST_F(Tool, OnAFullOrReadOnlyDiskSaysWhyAndLeavesNoFile) {
  struct Case {
    const char* disk;
    unsigned long flags;
    bool fill;
    const char* why;
  };
  const Case cases[] = {
      {"full", 0, true, "No space left on device"},
      {"read-only", MS_RDONLY, false, "Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    const std::string disk = Path(c.disk);
    fs::create_directory(disk);
    // Output goes to dir_, outside the small file system, so it can be written when that one is
    // full or read-only and read after the mount is gone.
    const std::string out = dir_;
    const qztest::Netns ns = qztest::RunInNetns(Eth0::kPresent, [&]() -> std::string {
      const std::string why = qztest::MountTmpfs(disk, c.flags);
      // Setup errors start with E, while a result starts with the digits of the status, so the
      // first character tells them apart.
      if (!why.empty()) return "E" + why;
      if (c.fill && !qztest::Fill(disk + "/fill")) return "Ethe small file system did not fill";
      const int status = qztest::RunProgram(QZ_MACHINEINFO, {}, disk, out);
      std::string left;
      for (const auto& entry : fs::directory_iterator(disk)) {
        left += entry.path().filename().string() + " ";
      }
      return std::to_string(status) + "|" + left;
    });
    QZ_REQUIRE_NETNS(ns);
    if (ns.payload[0] == 'E') {
      if (qztest::InCI()) FAIL() << "cannot mount a small file system: " << ns.payload.substr(1);
      GTEST_SKIP() << "cannot mount a small file system: " << ns.payload.substr(1);
    }
    // For the full disk the payload "0|fill " splits at index 1 into status "0" and listing "fill
    // "; for the read-only one "0|" leaves an empty listing.
    const std::size_t bar = ns.payload.find('|');
    ExpectExitedZero(std::stoi(ns.payload.substr(0, bar)));
    EXPECT_EQ(c.fill ? "fill " : "", ns.payload.substr(bar + 1));  // no MachineInfo.dat
    EXPECT_EQ("", Stdout());
    EXPECT_EQ(std::string("machineinfo: MachineInfo.dat: cannot be written: ") + c.why + "\n",
              Stderr());
  }
}

using FileWriteTest = TempDir;

TEST_F(FileWriteTest, ReplacesTheWholeContent) {
  struct Case {
    const char* before;  // null: no file yet
    std::string data;
  };
  // The explicit length 5 keeps the bytes after the embedded NUL, where a plain literal would stop
  // at "a".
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
  // The parent directory is missing, and must not be created on the way.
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
  // The 0xEE filler shows any write past the three bytes of the file, and the count of -7 shows
  // that the incoming value does not limit the read.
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
  // With nothing to read, count is left as it was and the result tells whether it was already 0:
  // true for 0, false for 5.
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
  // The waiting bytes mean a read would have found data, so the unchanged buffer shows that none
  // was stored. The write end stays open until after the call, because opening a pipe for reading
  // blocks while it has no writer.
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
