// This machine among its interfaces: the rule as a table of facts, records of
// named interfaces and the rule's choice in network namespaces made here, the
// user-namespace refusal, identifiers per product and the environment.
#include <qz/identity.h>
#include <qz/machine.h>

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
#include <sched.h>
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

TEST(Rule, ChoosesAsDocumented) {
  InterfaceFacts wifi = Eth("wlp2s0", kB, true);
  InterfaceFacts ib = Eth("ib0", kA, true);
  ib.linkType = 32;  // ARPHRD_INFINIBAND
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
    const qz::InterfaceChoice got = qz::ChooseInterface(c.interfaces);
    EXPECT_EQ(c.chosen, got.name) << c.what;
    EXPECT_EQ(c.why, got.why) << c.what;
  }
}

// ---- Records of named interfaces ----

TEST(MachineInfoOf, RefusesNamesThatNameNothing) {
  const std::string longName(16, 'e');  // 15 bytes and a NUL fit ifr_name
  for (const char* name : {static_cast<const char*>(nullptr), "", longName.c_str(), "no-such0"}) {
    _MachineInfo info;
    std::memset(&info, 0xA5, sizeof info);
    EXPECT_FALSE(QZ_GetMachineInfoOf(name, &info)) << (name ? name : "(null)");
    const _MachineInfo zero{};
    EXPECT_EQ(0, std::memcmp(&info, &zero, sizeof info)) << (name ? name : "(null)");
  }
  EXPECT_FALSE(QZ_GetMachineInfoOf("lo", nullptr));
}

// Runs the shell commands in a fresh network namespace, then fn there.
qztest::Netns InNamespaceWith(const std::string& setup, const std::function<std::string()>& fn) {
  return qztest::RunInNetns(qztest::Eth0::kAbsent, [&]() -> std::string {
    const std::string cmd = "set -e; " + setup + " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "!setup failed: " + setup;
    return fn();
  });
}

#define QZ_REQUIRE_SETUP(ns)                                                  \
  do {                                                                        \
    QZ_REQUIRE_NETNS(ns);                                                     \
    if ((ns).payload.rfind("!", 0) == 0) {                                    \
      if (qztest::InCI()) FAIL() << (ns).payload;                             \
      GTEST_SKIP() << (ns).payload.substr(1) << " (needs iproute2 and veth)"; \
    }                                                                         \
  } while (0)

constexpr char kTwoInterfaces[] =
    "ip link add enp3s0 type veth peer name qzpeer0; ip link set enp3s0 address 00:11:22:33:44:55;"
    "ip link add eth7 type veth peer name qzpeer1; ip link set eth7 address 02:00:00:00:00:07;"
    "ip link set eth7 up";

TEST(MachineInfoOf, ReadsTheNamedInterface) {
  const qztest::Netns ns = InNamespaceWith(kTwoInterfaces, [] {
    _MachineInfo a, b;
    std::string out(1, QZ_GetMachineInfoOf("enp3s0", &a) ? '1' : '0');
    out += QZ_GetMachineInfo(&b) ? '1' : '0';
    return out + std::string(reinterpret_cast<const char*>(&a), sizeof a);
  });
  QZ_REQUIRE_SETUP(ns);
  ASSERT_EQ(2 + sizeof(_MachineInfo), ns.payload.size());
  EXPECT_EQ("10", ns.payload.substr(0, 2)) << "enp3s0 read, no eth0";
  _MachineInfo expected{};
  std::memcpy(expected.MacAddress, qztest::kTestMac, 6);
  EXPECT_EQ(0, std::memcmp(ns.payload.data() + 2, &expected, sizeof expected));
}

TEST(Interfaces, ListsEachWithItsFactsAndTheRuleRefusesVirtualOnes) {
  const qztest::Netns ns = InNamespaceWith(kTwoInterfaces, [] {
    std::string out;
    for (const InterfaceFacts& f : qz::MachineInterfaces()) {
      char line[160];
      std::string addr;
      for (unsigned char b : f.address) addr += std::to_string(b) + ".";
      std::snprintf(line, sizeof line, "%s %s perm=%zu dev=%d type=%u local=%d up=%d\n",
                    f.name.c_str(), addr.c_str(), f.permanentAddress.size(), f.device, f.linkType,
                    f.locallyAdministered, f.up);
      out += line;
    }
    const qz::InterfaceChoice c = qz::ChosenInterface();
    return out + "chosen=" + c.name + " why=" + c.why;
  });
  QZ_REQUIRE_SETUP(ns);
  // qzpeer0/1 are the veth ends with addresses of the kernel's making: not compared.
  const std::string p = ns.payload;
  EXPECT_NE(std::string::npos,
            p.find("enp3s0 0.17.34.51.68.85. perm=0 dev=0 type=1 local=0 up=0\n"))
      << p;
  EXPECT_NE(std::string::npos, p.find("eth7 2.0.0.0.0.7. perm=0 dev=0 type=1 local=1 up=1\n")) << p;
  EXPECT_EQ(0u, p.find("enp3s0 ")) << "sorted by name: " << p;
  EXPECT_NE(std::string::npos, p.find("lo 0.0.0.0.0.0. perm=0 dev=0 type=772")) << p;
  EXPECT_NE(std::string::npos,
            p.find("chosen= why=no eth0 and no device-backed Ethernet interface; the interfaces "
                   "here: enp3s0 (virtual), eth7 (virtual), lo, qzpeer0 (virtual), qzpeer1 "
                   "(virtual)"))
      << p;
}

TEST(Interfaces, Eth0WithAnAddressIsChosenWhateverElseThereIs) {
  const qztest::Netns ns = InNamespaceWith(
      std::string(kTwoInterfaces) +
          "; ip link add eth0 type veth peer name qzpeer2; ip link set eth0 address "
          "00:11:22:33:44:55",
      [] { return qz::ChosenInterface().name; });
  QZ_REQUIRE_SETUP(ns);
  EXPECT_EQ("eth0", ns.payload);
}

// ---- The user-namespace refusal ----

// In a child: a user namespace (root mapped to root, as unshare -r maps the
// caller) with its own network namespace, optionally every capability dropped
// afterwards; reports NamespaceProblem() there.
std::string ProblemInUserNamespace(bool dropCapabilities) {
  const qztest::Netns ns = qztest::RunInNetns(qztest::Eth0::kAbsent, [dropCapabilities] {
    // RunInNetns has made a network namespace owned by the initial user
    // namespace; this one is the user's.
    if (unshare(CLONE_NEWUSER) != 0) return std::string("!unshare(CLONE_NEWUSER) failed");
    {
      std::ofstream deny("/proc/self/setgroups");
      deny << "deny";
    }
    const std::string map = "0 " + std::to_string(getuid()) + " 1";
    std::ofstream("/proc/self/uid_map") << map;
    if (unshare(CLONE_NEWNET) != 0) return std::string("!unshare(CLONE_NEWNET) failed");
    if (dropCapabilities) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct none[2] = {};
      if (syscall(SYS_capset, &header, none) != 0) return std::string("!capset failed");
    }
    return "=" + qz::NamespaceProblem();
  });
  if (!ns.made) return "!" + ns.why;
  return ns.payload;
}

TEST(Namespace, InitialUserNamespaceIsTheMachine) {
  EXPECT_EQ("", qz::NamespaceProblem()) << "this test runs outside any user namespace";
  const qztest::Netns ns =
      qztest::RunInNetns(qztest::Eth0::kPresent, [] { return qz::NamespaceProblem(); });
  QZ_REQUIRE_NETNS(ns);
  EXPECT_EQ("", ns.payload) << "a container's network namespace (Docker's default)";
}

#if defined(__SANITIZE_THREAD__)
#define QZ_THREADED_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QZ_THREADED_RUNTIME 1
#endif
#endif

TEST(Namespace, UserNamespaceIsRefusedWithOrWithoutCapabilities) {
  for (const bool drop : {false, true}) {
    const std::string got = ProblemInUserNamespace(drop);
    if (got.rfind("!", 0) == 0) {
      // QZ_NO_USERNS gives the reason where none can be made by design (a
      // chroot cannot make one).
      const char* none = std::getenv("QZ_NO_USERNS");
      if (none != nullptr && *none != '\0') GTEST_SKIP() << none;
#if !defined(QZ_EMULATED) && !defined(QZ_THREADED_RUNTIME)
      // An emulator and ThreadSanitizer run threads of their own, and a
      // threaded process cannot enter a user namespace: only there is this not
      // a failure in CI.
      if (qztest::InCI()) FAIL() << got;
#endif
      GTEST_SKIP() << "cannot make a user namespace: " << got.substr(1);
    }
    EXPECT_EQ("=this process runs in a user namespace: its interfaces are not the machine's", got)
        << (drop ? "capabilities dropped" : "capabilities kept");
  }
}

// ---- Identifiers per product ----

TEST(AppSpecificId, KnownAnswersAndRefusals) {
  // From Python: hmac.new(bytes.fromhex(id), app.encode(), hashlib.sha256).hexdigest()[:32]
  struct {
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
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;
  void Put(const std::string& path, const std::string& content) {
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
    std::vector<std::pair<std::string, std::string>> files;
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
    FakeRoot root;
    for (const auto& [path, content] : c.files) root.Put(path, content);
    const qz::Environment e = qz::DetectEnvironmentIn(root.dir(), c.cpuid);
    EXPECT_EQ(c.container, e.container) << c.what;
    EXPECT_EQ(c.vm, e.vm) << c.what;
  }
}

// systemd-detect-virt's answer for one option, or "!" when it cannot be run.
std::string DetectVirt(const char* option) {
  const std::string cmd = std::string("systemd-detect-virt ") + option + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "!";
  char buf[128] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  const int status = pclose(p);
  std::string s = got ? buf : "";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  // It exits 1 with "none"; 127 from the shell when it is missing.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1 || s.empty()) return "!";
  return s == "none" ? "" : s;
}

TEST(Environment, AgreesWithSystemdDetectVirt) {
#ifdef QZ_EMULATED
  GTEST_SKIP() << "under an emulator the processor is not the machine's";
#endif
  const std::string container = DetectVirt("--container"), vm = DetectVirt("--vm");
  if (container == "!" || vm == "!") GTEST_SKIP() << "systemd-detect-virt is not installed";
  const qz::Environment e = qz::DetectEnvironment();
  EXPECT_EQ(container, e.container);
  EXPECT_EQ(vm, e.vm);
}

}  // namespace
