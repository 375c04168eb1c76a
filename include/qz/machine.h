// This machine among its network interfaces: what each interface is, the rule
// that picks the one standing for the machine when "eth0" has no address,
// identifiers per product, the container or virtual machine the process runs
// in, and whether the interfaces it sees are the machine's at all.
// Nothing here throws on its own account (std::bad_alloc apart) or prints.
#pragma once

#include <string>
#include <vector>

#include <qz/export.h>

namespace qz {

// What the kernel tells of one network interface.
struct InterfaceFacts {
  std::string name;
  std::vector<unsigned char> address;           // current hardware address (at most 8 bytes)
  std::vector<unsigned char> permanentAddress;  // ETHTOOL_GPERMADDR; empty when none is reported
  bool device = false;               // backed by a device (/sys/class/net/NAME/device): not virtual
  unsigned short linkType = 0;       // ARPHRD_*: 1 Ethernet, 772 loopback
  bool locallyAdministered = false;  // bit 1 of the first octet: assigned, not the maker's
  bool up = false;
  bool removable = false;  // a device on USB (an adapter that may be plugged in or out)
};

// Every interface of this thread's network namespace that has a hardware
// address, sorted by name (bytewise); empty when none can be listed.
QZ_API std::vector<InterfaceFacts> MachineInterfaces();

// The rule's answer: the interface whose record stands for this machine, or
// none (name empty) and why, naming the interfaces there are.
struct InterfaceChoice {
  std::string name;
  std::string why;
};

// The rule for "this machine", over facts alone: "eth0" when its address is not
// all zero (so every machine with eth0 keeps its identifier); otherwise the
// device-backed Ethernet interface with a non-zero address whose name sorts
// first (bytewise), built-in ones before removable ones (so that plugging in a
// USB adapter moves no machine's choice); otherwise none. Virtual interfaces
// (veth, bridge, bond, tun, dummy, ...) are never chosen: their addresses are
// made up and change.
QZ_API InterfaceChoice ChooseInterface(const std::vector<InterfaceFacts>& interfaces);

// The rule over this machine's interfaces.
QZ_API InterfaceChoice ChosenInterface();

// Why the interfaces this thread sees cannot stand for the machine, or "" when
// they can: their network namespace was made inside a user namespace other than
// the initial one (as any user can: unshare -rn, then an "eth0" with any
// address), or that cannot be told. Licence checks against this machine refuse
// on it; root on the machine can still set any address.
QZ_API std::string NamespaceProblem();

// The identifier of product appName (its UTF-8 bytes, not empty) on the machine
// machineId (32 hex digits): the first 16 bytes of HMAC-SHA256 keyed with the
// identifier's 16 bytes, as 32 lowercase hex digits; licences bind to it as to a
// machine identifier. "" when machineId is not 32 hex digits or appName is
// empty. The record holds only a 48-bit address, so whoever knows the product's
// name can still search the addresses: this separates products, it hides nothing.
QZ_API std::string AppSpecificId(const std::string& machineId, const std::string& appName);

// The container and the virtual machine the process runs in; "" for none.
// Containers: "docker", "podman", "lxc", "systemd-nspawn", "kubernetes", or the
// value of PID 1's container= variable. Virtual machines: "kvm", "qemu",
// "vmware", "microsoft", "xen", "oracle", "bhyve", "amazon", "google",
// "parallels", "bochs", "acrn", "qnx", "apple", or "vm-other" for a hypervisor
// this does not know.
struct Environment {
  std::string container;
  std::string vm;
};

// From "/" and the processor's CPUID hypervisor leaf; under an emulator (see
// Emulator()), whose processor the program sees, from "/" alone.
QZ_API Environment DetectEnvironment();

// The program that runs this one instruction by instruction, as the kernel
// names it ("qemu-i386", "qemu-aarch64-static", "memcheck-amd64-linux" for
// valgrind), or "" when the processor runs it itself. Found by the emulator's
// answer for /proc/self/exe differing from the kernel's for this thread.
QZ_API std::string Emulator();

// The same decision over a folder standing for "/" and a CPUID hypervisor
// vendor ("" : the hypervisor bit is clear), for machines other than this one.
QZ_API Environment DetectEnvironmentIn(const std::string& root, const std::string& cpuidVendor);

}  // namespace qz
