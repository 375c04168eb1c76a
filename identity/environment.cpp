// The container and the virtual machine the process runs in, named as
// systemd-detect-virt names them, from what they leave in the file system and
// from the processor's hypervisor leaf.
#include <qz/machine.h>

#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace qz {
namespace {

// Up to 64 KiB of a file; "" when it cannot be read.
std::string Slurp(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  std::string s;
  char buf[4096];
  ssize_t n;
  while (s.size() < 65536 && (n = read(fd, buf, sizeof buf)) > 0) {
    s.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return s;
}

std::string FirstLine(const std::string& path) {
  std::string s = Slurp(path);
  const std::size_t end = s.find('\n');
  if (end != std::string::npos) s.resize(end);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The names container managers give themselves, as systemd-detect-virt reports them.
std::string ContainerName(const std::string& value) {
  if (value == "lxc-libvirt") return "lxc";
  return value;
}

// What the cgroup paths of PID 1 or of this process name; "" when nothing.
std::string FromCgroups(const std::string& text) {
  static const std::pair<const char*, const char*> kMarks[] = {
      {"/kubepods", "kubernetes"},
      {"/docker/", "docker"},
      {"/docker-", "docker"},
      {"/libpod-", "podman"},
      {"/lxc/", "lxc"},
      {"/lxc.payload", "lxc"},
      {"/machine.slice/machine-", "systemd-nspawn"},
  };
  for (const auto& [mark, name] : kMarks) {
    if (text.find(mark) != std::string::npos) return name;
  }
  return {};
}

std::string Container(const std::string& root) {
  // What the manager says: PID 1's container= variable, and the files systemd reads.
  const std::string environ = Slurp(root + "/proc/1/environ");
  for (std::size_t at = 0; at < environ.size();) {
    const std::size_t end = std::min(environ.find('\0', at), environ.size());
    const std::string entry = environ.substr(at, end - at);
    if (StartsWith(entry, "container=") && entry.size() > 10)
      return ContainerName(entry.substr(10));
    at = end + 1;
  }
  for (const char* file : {"/run/host/container-manager", "/run/systemd/container"}) {
    const std::string value = FirstLine(root + file);
    if (!value.empty()) return ContainerName(value);
  }
  // The files the engines leave.
  if (Exists(root + "/run/.containerenv")) return "podman";
  if (Exists(root + "/.dockerenv")) return "docker";
  // The cgroups they make, where a cgroup namespace does not hide them.
  for (const char* file : {"/proc/1/cgroup", "/proc/self/cgroup"}) {
    std::string name = FromCgroups(Slurp(root + file));
    if (!name.empty()) return name;
  }
  if (Exists(root + "/var/run/secrets/kubernetes.io/serviceaccount")) return "kubernetes";
  return {};
}

// DMI's names for virtual machines, matched at the start of each field.
std::string FromDmi(const std::string& root) {
  static const std::pair<const char*, const char*> kVendors[] = {
      {"KVM", "kvm"},
      {"OpenStack", "kvm"},
      {"KubeVirt", "kvm"},
      {"Amazon EC2", "amazon"},
      {"QEMU", "qemu"},
      {"VMware", "vmware"},
      {"VMW", "vmware"},
      {"innotek GmbH", "oracle"},
      {"VirtualBox", "oracle"},
      {"Oracle Corporation", "oracle"},
      {"Xen", "xen"},
      {"Bochs", "bochs"},
      {"Parallels", "parallels"},
      {"BHYVE", "bhyve"},
      {"Hyper-V", "microsoft"},
      {"Apple Virtualization", "apple"},
      {"Google Compute Engine", "google"},
  };
  for (const char* field : {"product_name", "sys_vendor", "board_vendor", "bios_vendor"}) {
    const std::string value = FirstLine(root + "/sys/class/dmi/id/" + field);
    for (const auto& [prefix, name] : kVendors) {
      if (!value.empty() && StartsWith(value, prefix)) return name;
    }
  }
  return {};
}

// The hypervisor's name from its CPUID vendor (leaf 0x40000000).
std::string FromCpuid(const std::string& vendor) {
  static const std::pair<const char*, const char*> kVendors[] = {
      {"XenVMMXenVMM", "xen"},   {"KVMKVMKVM", "kvm"},       {"Linux KVM Hv", "kvm"},
      {"TCGTCGTCGTCG", "qemu"},  {"VMwareVMware", "vmware"}, {"Microsoft Hv", "microsoft"},
      {"bhyve bhyve ", "bhyve"}, {"QNXQVMBSQG", "qnx"},      {"ACRNACRNACRN", "acrn"},
      {"Apple VZ", "apple"},
  };
  if (vendor.empty()) return {};
  for (const auto& [name, vm] : kVendors) {
    if (vendor.compare(0, std::strlen(name), name) == 0) return vm;
  }
  return "vm-other";
}

// The processor's hypervisor vendor: "" when the hypervisor bit is clear (or
// on processors without CPUID).
std::string CpuidVendor() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1U << 31)) == 0) return {};
  __cpuid(0x40000000, a, b, c, d);
  char vendor[13] = {};
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &c, 4);
  std::memcpy(vendor + 8, &d, 4);
  std::string s(vendor, 12);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s.empty() ? std::string("unknown") : s;
#else
  return {};
#endif
}

// The target of a /proc link; "" when it cannot be read.
std::string LinkTarget(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string Emulator() {
  // An emulator in user mode (qemu-user, through binfmt_misc or by hand) and
  // valgrind answer readlink("/proc/self/exe") with the program they run; the
  // kernel's own link of the thread, which they do not rewrite, names
  // themselves.
  const std::string program = LinkTarget("/proc/self/exe");
  const std::string kernels =
      LinkTarget("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/exe");
  if (program.empty() || kernels.empty() || program == kernels) return {};
  return kernels.substr(kernels.rfind('/') + 1);
}

Environment DetectEnvironmentIn(const std::string& root, const std::string& cpuidVendor) {
  Environment e;
  e.container = Container(root);
  // As systemd-detect-virt decides: DMI first for the clouds whose CPUID names
  // only the hypervisor underneath, then CPUID, then DMI, then Xen's own file.
  const std::string dmi = FromDmi(root);
  const bool dmiFirst = dmi == "oracle" || dmi == "xen" || dmi == "amazon";
  if (!dmiFirst && !cpuidVendor.empty()) {
    e.vm = FromCpuid(cpuidVendor);
  } else if (!dmi.empty()) {
    e.vm = dmi;
  } else if (FirstLine(root + "/sys/hypervisor/type") == "xen") {
    e.vm = "xen";
  }
  return e;
}

Environment DetectEnvironment() {
  // Under an emulator the processor's leaf is the emulator's: DMI alone names
  // the virtual machine there.
  return DetectEnvironmentIn("", Emulator().empty() ? CpuidVendor() : std::string());
}

}  // namespace qz
