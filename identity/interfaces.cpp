// The network interfaces, and the rule that picks the one standing for this
// machine where "eth0" has no address.
#include <qz/identity.h>
#include <qz/machine.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qz {
namespace {

bool AllZero(const std::vector<unsigned char>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

// Up to 63 bytes of a small file, without a trailing newline; "" when unreadable.
std::string SmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return {};
  std::string s(buf, static_cast<std::size_t>(n));
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string ColonHex(const std::vector<unsigned char>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    if (!s.empty()) s += ':';
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// The permanent address the driver reports (ETHTOOL_GPERMADDR, which needs no
// privilege); empty when it reports none, or only zeros (veth, bridges).
std::vector<unsigned char> PermanentAddress(int fd, const std::string& name) {
  // struct ethtool_perm_addr ends in a flexible array: its header, then room.
  alignas(ethtool_perm_addr) unsigned char buf[sizeof(ethtool_perm_addr) + 32] = {};
  ethtool_perm_addr header{};
  header.cmd = ETHTOOL_GPERMADDR;
  header.size = 32;
  std::memcpy(buf, &header, sizeof header);
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), std::min(name.size(), sizeof request.ifr_name - 1));
  request.ifr_data = reinterpret_cast<char*>(buf);
  if (ioctl(fd, SIOCETHTOOL, &request) < 0) return {};
  std::memcpy(&header, buf, sizeof header);
  const unsigned char* data = buf + sizeof header;
  std::vector<unsigned char> address(data, data + std::min<std::size_t>(header.size, 32));
  return AllZero(address) ? std::vector<unsigned char>() : address;
}

// Backed by a device: /sys/class/net/NAME/device exists. A sysfs mounted in
// another network namespace shows that namespace's interfaces, so its entry
// counts only when its index and address are this interface's.
bool DeviceBacked(const InterfaceFacts& f) {
  const std::string dir = "/sys/class/net/" + f.name;
  if (access((dir + "/device").c_str(), F_OK) != 0) return false;
  const unsigned index = if_nametoindex(f.name.c_str());
  return index != 0 && SmallFile(dir + "/ifindex") == std::to_string(index) &&
         SmallFile(dir + "/address") == ColonHex(f.address);
}

// Whether the device behind the interface hangs off USB: it, or one of the
// devices it sits below, belongs to the usb subsystem.
bool OnUsb(const std::string& name) {
  char resolved[PATH_MAX];
  if (realpath(("/sys/class/net/" + name + "/device").c_str(), resolved) == nullptr) return false;
  std::string dir = resolved;
  while (dir.size() > std::strlen("/sys/devices/") && dir.rfind("/sys/devices/", 0) == 0) {
    char link[PATH_MAX];
    const ssize_t n = readlink((dir + "/subsystem").c_str(), link, sizeof link - 1);
    if (n > 0) {
      const std::string subsystem(link, static_cast<std::size_t>(n));
      if (subsystem.size() >= 4 && subsystem.compare(subsystem.size() - 4, 4, "/usb") == 0) {
        return true;
      }
    }
    dir.erase(dir.rfind('/'));
  }
  return false;
}

std::string Described(const InterfaceFacts& f) {
  if (f.linkType == ARPHRD_LOOPBACK) return f.name;
  if (!f.device) return f.name + " (virtual)";
  if (f.linkType != ARPHRD_ETHER) return f.name + " (not Ethernet)";
  return f.name + " (address all zeros)";
}

}  // namespace

std::vector<InterfaceFacts> MachineInterfaces() {
  std::vector<InterfaceFacts> all;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return all;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    const std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
    if (n == 0) continue;
    InterfaceFacts f;
    f.name = a->ifa_name;
    f.address.assign(ll->sll_addr, ll->sll_addr + n);
    f.linkType = ll->sll_hatype;
    f.locallyAdministered = (f.address[0] & 0x02) != 0;
    f.up = (a->ifa_flags & IFF_UP) != 0;
    all.push_back(std::move(f));
  }
  freeifaddrs(list);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (InterfaceFacts& f : all) {
    if (fd >= 0) f.permanentAddress = PermanentAddress(fd, f.name);
    f.device = DeviceBacked(f);
    f.removable = f.device && OnUsb(f.name);
  }
  if (fd >= 0) close(fd);
  std::sort(all.begin(), all.end(),
            [](const InterfaceFacts& a, const InterfaceFacts& b) { return a.name < b.name; });
  return all;
}

InterfaceChoice ChooseInterface(const std::vector<InterfaceFacts>& interfaces) {
  const InterfaceFacts* eth0 = nullptr;
  const InterfaceFacts* first = nullptr;
  // Built-in before removable, then by name.
  const auto before = [](const InterfaceFacts& a, const InterfaceFacts& b) {
    return a.removable != b.removable ? !a.removable : a.name < b.name;
  };
  for (const InterfaceFacts& f : interfaces) {
    if (f.name == "eth0") eth0 = &f;
    if (f.device && f.linkType == ARPHRD_ETHER && !f.address.empty() && !AllZero(f.address) &&
        (first == nullptr || before(f, *first))) {
      first = &f;
    }
  }
  if (eth0 != nullptr && !eth0->address.empty() && !AllZero(eth0->address)) return {"eth0", ""};
  if (first != nullptr) return {first->name, ""};

  // None: say what there is, in name order.
  std::vector<const InterfaceFacts*> sorted(interfaces.size());
  std::transform(interfaces.begin(), interfaces.end(), sorted.begin(),
                 [](const InterfaceFacts& f) { return &f; });
  std::sort(sorted.begin(), sorted.end(),
            [](const InterfaceFacts* a, const InterfaceFacts* b) { return a->name < b->name; });
  std::string here;
  for (const InterfaceFacts* f : sorted) here += (here.empty() ? "" : ", ") + Described(*f);
  return {"", std::string(eth0 == nullptr ? "no eth0" : "eth0's address is all zeros") +
                  " and no device-backed Ethernet interface; the interfaces here: " +
                  (here.empty() ? "none" : here)};
}

InterfaceChoice ChosenInterface() {
  // The first step of the rule alone needs no list of interfaces.
  _MachineInfo info;
  if (QZ_GetMachineInfoOf("eth0", &info) &&
      !std::all_of(std::begin(info.MacAddress), std::end(info.MacAddress),
                   [](unsigned char b) { return b == 0; })) {
    return {"eth0", ""};
  }
  return ChooseInterface(MachineInterfaces());
}

}  // namespace qz
