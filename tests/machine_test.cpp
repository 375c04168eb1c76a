// This machine among its interfaces: the rule as a table of facts, records of
// named interfaces and the rule's choice in network namespaces made here, the
// user-namespace refusal, identifiers per product and the environment.
#include <qz/identity.h>
#include <qz/machine.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/netns.h"

namespace {

using qz::InterfaceFacts;

// ---- The rule over facts ----

InterfaceFacts Eth(const std::string& name, const std::vector<unsigned char>& address, bool device,
                   const std::vector<unsigned char>& permanent = {}) {
  // Sets neither removable nor locallyAdministered. A case that needs a USB adapter sets removable
  // on the result.
  InterfaceFacts f;
  f.name = name;
  f.address = address;
  f.permanentAddress = permanent;
  f.device = device;
  f.linkType = 1;  // ARPHRD_ETHER
  f.up = true;
  return f;
}

InterfaceFacts Lo() {
  // Loopback is ruled out on three counts: its address is all zeros, it has no device and its link
  // type is not Ethernet.
  InterfaceFacts f = Eth("lo", {0, 0, 0, 0, 0, 0}, false);
  f.linkType = 772;  // ARPHRD_LOOPBACK
  return f;
}

const std::vector<unsigned char> kA = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::vector<unsigned char> kB = {0x3c, 0x7c, 0x3f, 0x01, 0x02, 0x03};
const std::vector<unsigned char> kZero(6, 0);

struct RuleCase {
  const char* what;
  std::vector<InterfaceFacts> interfaces;
  const char* chosen;  // "" for none
  const char* why;     // the reason when none
};

// The cases together pin this order. An eth0 with a nonzero address wins, even when virtual or on
// USB. Otherwise the candidates are device-backed Ethernet interfaces with a nonzero address,
// built-in ones before removable ones, and within each group the bytewise smallest name. If
// nothing is left, the name is empty and the reason lists every interface.
TEST(Rule, ChoosesAsDocumented) {
  InterfaceFacts wifi = Eth("wlp2s0", kB, true);
  InterfaceFacts ib = Eth("ib0", kA, true);
  // It has a device and a nonzero address, so the link type is the one fact that can exclude it.
  ib.linkType = 32;  // ARPHRD_INFINIBAND
  InterfaceFacts usb = Eth("enx00112233aabb", kA, true);
  usb.removable = true;
  // Sorts before the other adapter: after the common "enx00112233" comes '4' here and 'a' there,
  // and '4' is the smaller byte. The case with only USB adapters relies on this.
  InterfaceFacts usb2 = Eth("enx0011223344cc", kB, true);
  usb2.removable = true;
  InterfaceFacts usbEth0 = Eth("eth0", kA, true);
  usbEth0.removable = true;
  const RuleCase cases[] = {
      {"eth0 present, virtual as in a container, beside a device",
       {Lo(), Eth("eno1", kB, true), Eth("eth0", kA, false)},
       "eth0",
       ""},
      {"eth0 with a zero address falls to the devices",
       {Lo(), Eth("eth0", kZero, true), Eth("enp3s0", kB, true)},
       "enp3s0",
       ""},
      {"no eth0: the first name, bytewise",
       {Lo(), Eth("enp3s0", kA, true), Eth("eno1", kB, true), Eth("ens5", kB, true)},
       "eno1",
       ""},
      {"bytewise, not by locale or length",
       {Eth("enp10s0", kA, true), Eth("enp3s0", kB, true), Eth("Enp9", kB, true)},
       "Enp9",
       ""},
      {"only virtual interfaces",
       {Lo(), Eth("veth3a1", kA, false), Eth("docker0", kB, false)},
       "",
       "no eth0 and no device-backed Ethernet interface; the interfaces here: docker0 (virtual), "
       "lo, veth3a1 (virtual)"},
      {"a bond over two devices: the first device, never the bond",
       {Eth("bond0", kA, false), Eth("eno2", kA, true, kB), Eth("eno1", kA, true, kA)},
       "eno1",
       ""},
      {"current address differs from the permanent one: chosen all the same",
       {Eth("enp3s0", kB, true, kA)},
       "enp3s0",
       ""},
      {"a device that is not Ethernet, and one with a zero address",
       {Lo(), ib, wifi, Eth("enp0s1", kZero, true)},
       "wlp2s0",
       ""},
      {"a USB adapter sorts first, the built-in one is chosen",
       {Lo(), usb, wifi, Eth("wlp3s0", kA, true)},
       "wlp2s0",
       ""},
      {"a USB adapter with a built-in one of a later name",
       {usb2, Eth("eno1", kB, true), usb},
       "eno1",
       ""},
      {"only USB adapters: the first by name", {Lo(), usb2, usb}, "enx0011223344cc", ""},
      {"eth0 on USB is still eth0", {usbEth0, Eth("eno1", kB, true)}, "eth0", ""},
      {"nothing but those",
       {Lo(), ib, Eth("enp0s1", kZero, true), Eth("eth0", kZero, false)},
       "",
       "eth0's address is all zeros and no device-backed Ethernet interface; the interfaces here: "
       "enp0s1 (address all zeros), eth0 (virtual), ib0 (not Ethernet), lo"},
      {"no interfaces at all",
       {},
       "",
       "no eth0 and no device-backed Ethernet interface; the interfaces here: none"},
  };
  for (const RuleCase& c : cases) {
    // Many cases list their interfaces out of name order, so the choice and the list in the reason
    // must come from sorting. For example lo, veth3a1, docker0 is reported as docker0, lo,
    // veth3a1.
    const qz::InterfaceChoice got = qz::ChooseInterface(c.interfaces);
    EXPECT_EQ(c.chosen, got.name) << c.what;
    EXPECT_EQ(c.why, got.why) << c.what;
  }
}

// ---- Records of named interfaces ----

TEST(MachineInfoOf, RefusesNamesThatNameNothing) {
  const std::string longName(16, 'e');  // 15 bytes and a NUL fit ifr_name
  // The cast is needed because a braced list in a range-for must deduce a single element type, and
  // a bare nullptr beside const char* would not compile.
  for (const char* name : {static_cast<const char*>(nullptr), "", longName.c_str(), "no-such0"}) {
    _MachineInfo info;
    // Filled with a nonzero pattern so that the comparison below proves a refusal clears the
    // record. A record left alone would still hold 0xA5.
    std::memset(&info, 0xA5, sizeof info);
    EXPECT_FALSE(QZ_GetMachineInfoOf(name, &info)) << (name ? name : "(null)");
    const _MachineInfo zero{};
    EXPECT_EQ(0, std::memcmp(&info, &zero, sizeof info)) << (name ? name : "(null)");
  }
  EXPECT_FALSE(QZ_GetMachineInfoOf("lo", nullptr));
}

// Runs the shell commands in a fresh network namespace, then fn there.
qztest::Netns InNamespaceWith(const std::string& setup, const std::function<std::string()>& fn) {
  // Both setup and fn run in the child that RunInNetns makes, so what they change stays in that
  // namespace. The result travels back as the payload string, where a leading "!" marks a setup
  // that failed.
  return qztest::RunInNetns(qztest::Eth0::kAbsent, [&]() -> std::string {
    // With set -e the shell stops at the first command that fails, so fn does not run on a
    // half-made set of interfaces.
    const std::string cmd = "set -e; " + setup + " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "!setup failed: " + setup;
    return fn();
  });
}

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in,
// which has to be the test itself. The namespace is checked first, since the payload means
// something only if the namespace was made. A failed setup fails the test in CI and skips it
// elsewhere, with the "!" cut off.
#define QZ_REQUIRE_SETUP(ns)                                                  \
  do {                                                                        \
    QZ_REQUIRE_NETNS(ns);                                                     \
    if ((ns).payload.rfind("!", 0) == 0) {                                    \
      if (qztest::InCI()) FAIL() << (ns).payload;                             \
      GTEST_SKIP() << (ns).payload.substr(1) << " (needs iproute2 and veth)"; \
    }                                                                         \
  } while (0)

// Each veth command makes two interfaces, the named one and its peer. The address of eth7 starts
// with 02, which has the locally administered bit set, while that of enp3s0 starts with 00. Only
// eth7 is brought up, so the two differ in both facts. The text ends without a semicolon, so
// whoever appends commands must start with one.
constexpr char kTwoInterfaces[] =
    "ip link add enp3s0 type veth peer name qzpeer0; ip link set enp3s0 address 00:11:22:33:44:55;"
    "ip link add eth7 type veth peer name qzpeer1; ip link set eth7 address 02:00:00:00:00:07;"
    "ip link set eth7 up";

TEST(MachineInfoOf, ReadsTheNamedInterface) {
  const qztest::Netns ns = InNamespaceWith(kTwoInterfaces, [] {
    _MachineInfo a, b;
    // The payload is two result digits followed by the raw bytes of the record. The second digit
    // comes from the default lookup, which must fail here because the namespace has no eth0.
    std::string out(1, QZ_GetMachineInfoOf("enp3s0", &a) ? '1' : '0');
    out += QZ_GetMachineInfo(&b) ? '1' : '0';
    return out + std::string(reinterpret_cast<const char*>(&a), sizeof a);
  });
  QZ_REQUIRE_SETUP(ns);
  // Asserted, not just expected, because the memcmp below reads sizeof(_MachineInfo) bytes
  // starting at offset 2.
  ASSERT_EQ(2 + sizeof(_MachineInfo), ns.payload.size());
  EXPECT_EQ("10", ns.payload.substr(0, 2)) << "enp3s0 read, no eth0";
  _MachineInfo expected{};
  std::memcpy(expected.MacAddress, qztest::kTestMac, 6);
  // Compares the whole record, so bytes outside the address must be zero as well.
  EXPECT_EQ(0, std::memcmp(ns.payload.data() + 2, &expected, sizeof expected));
}

TEST(Interfaces, ListsEachWithItsFactsAndTheRuleRefusesVirtualOnes) {
  const qztest::Netns ns = InNamespaceWith(kTwoInterfaces, [] {
    std::string out;
    for (const InterfaceFacts& f : qz::MachineInterfaces()) {
      char line[160];
      std::string addr;
      // Bytes are printed in decimal with a dot after each, so 00:11:22:33:44:55 becomes
      // "0.17.34.51.68.85." in the expected lines below.
      for (unsigned char b : f.address) addr += std::to_string(b) + ".";
      std::snprintf(line, sizeof line, "%s %s perm=%zu dev=%d type=%u local=%d up=%d\n",
                    f.name.c_str(), addr.c_str(), f.permanentAddress.size(), f.device, f.linkType,
                    f.locallyAdministered, f.up);
      out += line;
    }
    // Asked in the same child right after the listing, so both describe the same set of
    // interfaces.
    const qz::InterfaceChoice c = qz::ChosenInterface();
    return out + "chosen=" + c.name + " why=" + c.why;
  });
  QZ_REQUIRE_SETUP(ns);
  // qzpeer0/1 are the veth ends with addresses of the kernel's making: not compared.
  const std::string p = ns.payload;
  // A veth end has neither a permanent address nor a device behind it, hence perm=0 and dev=0. It
  // has link type 1 all the same, so the missing device is what makes the rule refuse it.
  EXPECT_NE(std::string::npos,
            p.find("enp3s0 0.17.34.51.68.85. perm=0 dev=0 type=1 local=0 up=0\n"))
      << p;
  EXPECT_NE(std::string::npos, p.find("eth7 2.0.0.0.0.7. perm=0 dev=0 type=1 local=1 up=1\n")) << p;
  EXPECT_EQ(0u, p.find("enp3s0 ")) << "sorted by name: " << p;
  // The match stops after the type, leaving the local and up values of lo uncompared.
  EXPECT_NE(std::string::npos, p.find("lo 0.0.0.0.0.0. perm=0 dev=0 type=772")) << p;
  EXPECT_NE(std::string::npos,
            p.find("chosen= why=no eth0 and no device-backed Ethernet interface; the interfaces "
                   "here: enp3s0 (virtual), eth7 (virtual), lo, qzpeer0 (virtual), qzpeer1 "
                   "(virtual)"))
      << p;
}

TEST(Interfaces, Eth0WithAnAddressIsChosenWhateverElseThereIs) {
  // This eth0 is a veth end that is never brought up, so neither a missing device nor a link that
  // is down keeps it from being chosen. The leading semicolon separates the new commands from the
  // last one of kTwoInterfaces.
  const qztest::Netns ns = InNamespaceWith(
      std::string(kTwoInterfaces) +
          "; ip link add eth0 type veth peer name qzpeer2; ip link set eth0 address "
          "00:11:22:33:44:55",
      [] { return qz::ChosenInterface().name; });
  QZ_REQUIRE_SETUP(ns);
  EXPECT_EQ("eth0", ns.payload);
}

// ---- The user-namespace refusal ----

// What a user does to its own process, after making the user namespace, to
// hide it from the checks: every capability dropped (so SIOCGSKNS is refused),
// a tmpfs over the thread's ns/ folder, a procfs file whose text the user
// chose (the domain name of a UTS namespace of its own) bind-mounted over its
// uid_map, and a system-call filter that refuses openat2 with an errno.
struct Hiding {
  // The cases below fill this struct by position, as in {true, false, ENOSYS}, so the order of the
  // fields matters.
  bool dropCapabilities = false;
  bool mounts = false;
  int refuseOpenat2 = 0;  // the errno, or 0 to leave openat2 alone
};

// Applies the requested steps to the calling process and returns "" on success or a "!" message at
// the first failure. The order is fixed: unsharing, mounting and setting the domain name need
// capabilities, so they come before the drop. Nothing here is undone, so it has to run in a child
// that can be thrown away.
std::string Hide(const Hiding& h) {
  if (h.mounts) {
    // A mount namespace of its own keeps the mounts below from the rest of the system, and a UTS
    // namespace does the same for the domain name.
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) return "!unshare(CLONE_NEWNS) failed";
    // A new mount namespace can still share propagation with the one it was copied from. Making
    // the whole tree private stops the later mounts from spreading there.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "!cannot make the mounts private";
    }
    // This is how uid_map reads in the initial user namespace: IDs from 0 map to themselves over a
    // range of 4294967295. A check that believed the file would take the process for one outside
    // any user namespace. The text is 32 bytes, within the kernel's 64-byte limit for a domain
    // name, and sizeof - 1 leaves out the NUL.
    static constexpr char kIdentity[] = "         0          0 4294967295";
    if (setdomainname(kIdentity, sizeof kIdentity - 1) != 0) return "!setdomainname failed";
    // Uses the thread's own folder under task, since that is the one /proc/thread-self leads to.
    const std::string task = "/proc/self/task/" + std::to_string(syscall(SYS_gettid));
    if (mount("/proc/sys/kernel/domainname", (task + "/uid_map").c_str(), "none", MS_BIND,
              nullptr) != 0) {
      return "!cannot bind-mount over uid_map";
    }
    if (mount("none", (task + "/ns").c_str(), "tmpfs", 0, nullptr) != 0) {
      return "!cannot mount a tmpfs over ns";
    }
  }
  if (h.dropCapabilities) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the call takes two data blocks, the low and high 32 capability bits. Passing
    // one would let the kernel read past it. All zeros clears the effective, permitted and
    // inheritable sets, and pid 0 in the header means the calling thread.
    __user_cap_data_struct none[2] = {};
    if (syscall(SYS_capset, &header, none) != 0) return "!capset failed";
  }
  if (h.refuseOpenat2 != 0) {
#if defined(SYS_openat2)
    // The filter loads the system-call number and compares it with openat2. On a match it goes on
    // to the next statement, which returns the errno; otherwise it jumps over one statement and
    // allows the call. With ENOSYS the process sees what a kernel without openat2 would answer.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(h.refuseOpenat2) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // no_new_privs has to be set first: once the capabilities are gone, the kernel accepts a
    // filter only from a process that has it.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      return "!cannot install the filter";
    }
#else
    return "!no openat2 here";
#endif
  }
  return "";
}

// In a child: a user namespace (root mapped to root, as unshare -r maps the
// caller) with its own network namespace, hidden as h says; reports
// NamespaceProblem() there.
std::string ProblemInUserNamespace(const Hiding& h) {
  // The inner function answers in two forms: "=" followed by the problem text, or "!" followed by
  // the step that failed. A bare "=" therefore means that no problem was found, which an empty
  // string could not tell apart from a lost answer.
  const qztest::Netns ns = qztest::RunInNetns(qztest::Eth0::kAbsent, [&h] {
    // RunInNetns has made a network namespace owned by the initial user
    // namespace; this one is the user's.
    if (unshare(CLONE_NEWUSER) != 0) return std::string("!unshare(CLONE_NEWUSER) failed");
    {
      // The braces close the stream, so the word reaches the kernel before the ID map is written.
      std::ofstream deny("/proc/self/setgroups");
      deny << "deny";
    }
    const std::string map = "0 " + std::to_string(getuid()) + " 1";
    std::ofstream("/proc/self/uid_map") << map;
    // Comes after the user namespace so that the new network namespace belongs to it. In the other
    // order the network namespace would be owned by the initial user namespace, as a container's
    // may be.
    if (unshare(CLONE_NEWNET) != 0) return std::string("!unshare(CLONE_NEWNET) failed");
    const std::string why = Hide(h);
    return why.empty() ? "=" + qz::NamespaceProblem() : why;
  });
  // A namespace that could not be made is folded into the same "!" form, so the caller has one
  // kind of failure to handle.
  if (!ns.made) return "!" + ns.why;
  return ns.payload;
}

// Under an emulator without openat2 (qemu-user 7, valgrind 3.19) the kernel's
// answer cannot be had, and the check refuses the interfaces, as it must.
bool EmulatorHidesTheAnswer(const std::string& problem) {
  // Both parts are needed: without an emulator, a "cannot tell" answer is an ordinary result that
  // the tests compare exactly.
  return !qz::Emulator().empty() && problem.find("cannot tell whether") != std::string::npos;
}

#define QZ_SKIP_WHERE_THE_EMULATOR_HIDES_THE_ANSWER(problem)               \
  do {                                                                     \
    if (EmulatorHidesTheAnswer(problem)) {                                 \
      GTEST_SKIP() << "under " << qz::Emulator()                           \
                   << " the kernel's answer cannot be had: " << (problem); \
    }                                                                      \
  } while (0)

TEST(Namespace, InitialUserNamespaceIsTheMachine) {
  // Asked first in the test process itself, then in a network namespace without a user namespace,
  // then there again without capabilities. All three must report no problem.
  const std::string here = qz::NamespaceProblem();
  QZ_SKIP_WHERE_THE_EMULATOR_HIDES_THE_ANSWER(here);
  EXPECT_EQ("", here) << "this test runs outside any user namespace";
  const qztest::Netns ns =
      qztest::RunInNetns(qztest::Eth0::kPresent, [] { return qz::NamespaceProblem(); });
  QZ_REQUIRE_NETNS(ns);
  QZ_SKIP_WHERE_THE_EMULATOR_HIDES_THE_ANSWER(ns.payload);
  EXPECT_EQ("", ns.payload) << "a container's network namespace (Docker's default)";
  // An ordinary user: no capability, so the socket's namespace cannot be asked
  // and the thread's namespace and uid_map decide.
  const qztest::Netns user = qztest::RunInNetns(qztest::Eth0::kPresent, [] {
    // Drops the capabilities and leaves the mounts and openat2 alone. It happens in the child, so
    // the test process keeps its own. A failure text from Hide would reach the payload and fail
    // the comparison with "".
    const std::string why = Hide({true, false, 0});
    return why.empty() ? qz::NamespaceProblem() : why;
  });
  QZ_REQUIRE_NETNS(user);
  QZ_SKIP_WHERE_THE_EMULATOR_HIDES_THE_ANSWER(user.payload);
  EXPECT_EQ("", user.payload) << "every capability dropped in the initial user namespace";
}

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a macro and Clang through __has_feature. The Clang test is
// nested because a preprocessor without __has_feature could not parse a call to it on the same
// line as defined().
#define QZ_THREADED_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QZ_THREADED_RUNTIME 1
#endif
#endif

TEST(Namespace, UserNamespaceIsRefusedHoweverItIsHidden) {
  // The leading "=" is the answer mark that ProblemInUserNamespace puts before the problem text.
  constexpr char kInUserNamespace[] =
      "=this process runs in a user namespace: its interfaces are not the machine's";
  constexpr char kCannotTell[] =
      "=cannot tell whether this process runs in a user namespace (the kernel's answer through "
      "/proc/thread-self cannot be had): its interfaces may not be the machine's";
  // The expected text depends on what stays readable. Dropping capabilities alone still leaves a
  // definite answer. Once the files are mounted over or openat2 is refused, the answer becomes
  // "cannot tell", which is a refusal too. In the last case nothing is mounted over, yet a missing
  // openat2 is enough for that.
  const struct {
    const char* what;
    Hiding hiding;
    const char* expected;
  } cases[] = {
      {"capabilities kept", {}, kInUserNamespace},
      {"capabilities dropped", {true, false, 0}, kInUserNamespace},
      {"capabilities dropped, ns/ and uid_map mounted over", {true, true, 0}, kCannotTell},
      {"capabilities dropped, mounted over, openat2 refused (EPERM)",
       {true, true, EPERM},
       kCannotTell},
      {"capabilities dropped, mounted over, openat2 missing (ENOSYS)",
       {true, true, ENOSYS},
       kCannotTell},
      {"capabilities dropped, nothing mounted, openat2 missing (ENOSYS)",
       {true, false, ENOSYS},
       kCannotTell},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh child, so the hiding of one does not carry over to the next.
    const std::string got = ProblemInUserNamespace(c.hiding);
    if (got.rfind("!", 0) == 0) {
      // QZ_NO_USERNS gives the reason where none can be made by design (a
      // chroot cannot make one).
      const char* none = std::getenv("QZ_NO_USERNS");
      // Looked at before the CI rule, so an environment that declares its reason skips even there.
      // The skip returns from the test, which leaves the remaining cases unrun.
      if (none != nullptr && *none != '\0') GTEST_SKIP() << none;
#if !defined(QZ_EMULATED) && !defined(QZ_THREADED_RUNTIME)
      // An emulator and ThreadSanitizer run threads of their own, and a
      // threaded process cannot enter a user namespace; an emulator found at
      // run time (valgrind) may lack a call the hiding makes: only there is
      // this not a failure in CI.
      if (qztest::InCI() && qz::Emulator().empty()) FAIL() << c.what << ": " << got;
#endif
      GTEST_SKIP() << c.what << ": " << got.substr(1);
    }
    if (EmulatorHidesTheAnswer(got)) {
      EXPECT_NE("=", got) << c.what << ": refused all the same";
    } else {
      EXPECT_EQ(c.expected, got) << c.what;
    }
  }
}

// ---- Identifiers per product ----

TEST(AppSpecificId, KnownAnswersAndRefusals) {
  // From Python: hmac.new(bytes.fromhex(id), app.encode(), hashlib.sha256).hexdigest()[:32]
  struct {
    // The identifier must be exactly 32 hex digits in either case, decoded to a 16-byte key; upper
    // and lower case give the same result. An identifier of 31 or 33 digits, one with a 'g' in it,
    // or an empty product name gives an empty string.
    const char* id;
    const char* app;
    const char* expected;
  } const cases[] = {
      {"8661ea531c08c7a305078d529a3a3a9c", "Acme Draw", "52fbc75800aa1ce06e32a42b7cdc84b5"},
      {"8661EA531C08C7A305078D529A3A3A9C", "Acme Draw", "52fbc75800aa1ce06e32a42b7cdc84b5"},
      {"8661ea531c08c7a305078d529a3a3a9c", "Acme Paint", "09b911290f5d9ec59515528dd675df21"},
      {"00112233445566778899aabbccddeeff", "\xc3\xa9", "ddf1445f5bbc53cc8a49682ae6bcea9d"},
      {"8661ea531c08c7a305078d529a3a3a9c", "", ""},
      {"8661ea531c08c7a305078d529a3a3a9", "Acme Draw", ""},
      {"8661ea531c08c7a305078d529a3a3a9cc", "Acme Draw", ""},
      {"8661ea531c08c7a305078d529a3a3a9g", "Acme Draw", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, qz::AppSpecificId(c.id, c.app)) << c.id << " " << c.app;
  }
}

// ---- The environment ----

class FakeRoot {
 public:
  FakeRoot() : dir_(qztest::MakeTempDir()) {}
  ~FakeRoot() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A copy would hold the same path, and the first of the two to be destroyed would delete the
  // files of the other.
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;
  void Put(const std::string& path, const std::string& content) {
    // The paths are absolute, so they are joined as plain text. The path operator / would drop the
    // root and write to the real location.
    const std::string full = dir_ + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(Environment, FromFakeRoots) {
  struct Case {
    const char* what;
    // The contents are strings with a length because /proc/1/environ separates its entries with
    // NULs. That case passes the length 32 (10 for PATH=/bin and its NUL, 22 for the container
    // entry and its NUL); without it the text would end after PATH=/bin.
    std::vector<std::pair<std::string, std::string>> files;
    // The hypervisor's signature as CPUID would give it, passed in so that the result does not
    // depend on the processor running the test. Empty means there is none.
    const char* cpuid;
    const char* container;
    const char* vm;
  } const cases[] = {
      {"bare metal", {{"/proc/1/cgroup", "0::/init.scope\n"}}, "", "", ""},
      {"docker", {{"/.dockerenv", ""}}, "", "docker", ""},
      {"podman", {{"/run/.containerenv", ""}, {"/.dockerenv", ""}}, "", "podman", ""},
      {"PID 1's container= first",
       {{"/proc/1/environ", std::string("PATH=/bin\0container=lxc-libvirt\0", 32)},
        {"/.dockerenv", ""}},
       "",
       "lxc",
       ""},
      {"systemd-nspawn by its file",
       {{"/run/systemd/container", "systemd-nspawn\n"}},
       "",
       "systemd-nspawn",
       ""},
      {"docker by its cgroup (v1)",
       {{"/proc/1/cgroup", "12:pids:/docker/3f2a\n"}},
       "",
       "docker",
       ""},
      {"kubernetes by its cgroup",
       {{"/proc/self/cgroup", "0::/kubepods/besteffort/pod1/abc\n"}},
       "",
       "kubernetes",
       ""},
      {"kubernetes by its service account",
       {{"/var/run/secrets/kubernetes.io/serviceaccount/token", "t"}},
       "",
       "kubernetes",
       ""},
      {"lxc by its cgroup", {{"/proc/self/cgroup", "0::/lxc.payload.web/\n"}}, "", "lxc", ""},
      {"KVM by CPUID", {}, "KVMKVMKVM", "", "kvm"},
      {"an unknown hypervisor", {}, "NewVisorNewV", "", "vm-other"},
      {"QEMU by DMI alone", {{"/sys/class/dmi/id/sys_vendor", "QEMU\n"}}, "", "", "qemu"},
      {"EC2: DMI before CPUID's KVM",
       {{"/sys/class/dmi/id/product_name", "m5.large\n"},
        {"/sys/class/dmi/id/sys_vendor", "Amazon EC2\n"}},
       "KVMKVMKVM",
       "",
       "amazon"},
      {"VMware by CPUID over DMI",
       {{"/sys/class/dmi/id/sys_vendor", "VMware, Inc.\n"}},
       "VMwareVMware",
       "",
       "vmware"},
      {"both: docker in bhyve", {{"/.dockerenv", ""}}, "bhyve bhyve ", "docker", "bhyve"},
      {"Xen by its file", {{"/sys/hypervisor/type", "xen\n"}}, "", "", "xen"},
  };
  for (const Case& c : cases) {
    // A new root for each case, because a file left from an earlier one, such as /.dockerenv,
    // would change the answer.
    FakeRoot root;
    for (const auto& [path, content] : c.files) root.Put(path, content);
    const qz::Environment e = qz::DetectEnvironmentIn(root.dir(), c.cpuid);
    EXPECT_EQ(c.container, e.container) << c.what;
    EXPECT_EQ(c.vm, e.vm) << c.what;
  }
}

// systemd-detect-virt's answer for one option, or "!" when it cannot be run.
std::string DetectVirt(const char* option) {
  // The error output is discarded, so a missing program shows up only through the shell's exit
  // status.
  const std::string cmd = std::string("systemd-detect-virt ") + option + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "!";
  char buf[128] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  // Called whether or not a line was read, since it both frees the stream and yields the exit
  // status.
  const int status = pclose(p);
  std::string s = got ? buf : "";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  // It exits 1 with "none"; 127 from the shell when it is missing.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1 || s.empty()) return "!";
  // "none" becomes an empty string, which is how Environment reports the absence of a container or
  // a virtual machine.
  return s == "none" ? "" : s;
}

TEST(Environment, AgreesWithSystemdDetectVirt) {
  // An emulator in user mode (a cross build's, or the binfmt_misc handler that
  // runs a 32-bit build) shows its own processor, as valgrind does.
  const std::string emulator = qz::Emulator();
#ifdef QZ_EMULATED
  // A build known to run through an emulator must detect one. Otherwise the skip below would not
  // happen and the comparison would be with the wrong processor.
  EXPECT_NE("", emulator) << "this build runs through an emulator";
#endif
  if (!emulator.empty()) {
    GTEST_SKIP() << "under an emulator (" << emulator << ") the processor is not the machine's";
  }
  // Both options are asked before any comparison, so the test skips as a whole if either gives no
  // usable answer.
  const std::string container = DetectVirt("--container"), vm = DetectVirt("--vm");
  if (container == "!" || vm == "!") GTEST_SKIP() << "systemd-detect-virt is not installed";
  const qz::Environment e = qz::DetectEnvironment();
  EXPECT_EQ(container, e.container);
  EXPECT_EQ(vm, e.vm);
}

}  // namespace
