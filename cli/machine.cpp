// This machine's record for the commands, qz record, and qz show's table of
// interfaces and environment.
#include "cli/machine.h"

#include <qz/machine.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <net/if.h>

#include "cli/commands.h"
#include "cli/io.h"
#include "common/text.h"

namespace qzcli {
namespace {

// Finds the interface that stands for this machine, reads its record, and describes the interfaces
// and surroundings to the user. ReadThisMachine settles the name first, then judges the namespace,
// then reads; the Trust it is given decides whether a doubtful namespace or an all-zero address
// stops the command. The table takes one list of interfaces, applies the choosing rule to that
// same list, and builds a record from each address to show its identifier. Doubts that do not stop
// a command go out as warnings, apart from the returned text.
std::string ColonHex(const unsigned char* p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i == 0 ? "" : ":") + qz::LowerHex(p + i, 1);
  return s;
}

// An interface may have no address, or no known permanent one; "-" keeps that column of the table
// from being blank.
std::string ColonHex(const std::vector<unsigned char>& bytes) {
  return bytes.empty() ? "-" : ColonHex(bytes.data(), bytes.size());
}

void JudgeNamespace(Trust trust) {
  const std::string problem = qz::NamespaceProblem();
  if (problem.empty()) return;
  if (trust == Trust::kRequire) throw Failure(problem);
  Warn(problem);
}

// True for no bytes at all, so an interface without an address counts as all zeros and is left out
// of the list of those that have one.
bool AllZero(const unsigned char* p, std::size_t n) {
  return std::all_of(p, p + n, [](unsigned char b) { return b == 0; });
}

}  // namespace

std::string ZeroAddressProblem(const std::string& interface) {
  std::string with;
  for (const qz::InterfaceFacts& f : qz::MachineInterfaces()) {
    if (!AllZero(f.address.data(), f.address.size())) with += (with.empty() ? "" : ", ") + f.name;
  }
  return interface +
         ": the address is all zeros: it identifies no machine (every such record has one "
         "identifier); the interfaces with an address: " +
         (with.empty() ? "none" : with);
}

std::string IdOf(const _MachineInfo& info) {
  // An identifier is 32 characters, and the buffer has room for one more. The call is told the
  // full capacity, and the string takes exactly the 32.
  char id[33];
  int len = sizeof id;
  QZ_GetMachineID(&info, id, &len);
  return std::string(id, 32);
}

MachineRecord ReadThisMachine(const std::string& named, Trust trust) {
  MachineRecord m;
  m.interface = named;
  if (named.empty()) {
    // The rule is asked only when no name was given; a name from -i is used as it stands, even if
    // the rule would choose another.
    const qz::InterfaceChoice choice = qz::ChosenInterface();
    if (choice.name.empty()) throw Failure(choice.why + "; name one with -i");
    m.interface = choice.name;
  }
  // Comes before the read, so that under kRequire nothing is read from interfaces that are not the
  // machine's.
  JudgeNamespace(trust);
  if (!QZ_GetMachineInfoOf(m.interface.c_str(), &m.record)) {
    // Reached only after the read failed, to tell a wrong name from an unreadable address.
    // IFNAMSIZ counts the terminating NUL, so a name of that length or more cannot exist;
    // if_nametoindex gives 0 for an unknown one.
    if (m.interface.size() >= IFNAMSIZ || if_nametoindex(m.interface.c_str()) == 0) {
      Fail("-i " + m.interface, "no such interface");
    }
    Fail("-i " + m.interface, "its hardware address cannot be read");
  }
  // Under kWarn an all-zero record is returned as it is, and a caller that must not use one has to
  // test for it, as qz record does.
  if (trust == Trust::kRequire && AllZero(m.record.MacAddress, sizeof m.record.MacAddress)) {
    throw Failure(ZeroAddressProblem(m.interface));
  }
  return m;
}

// The parser writes through `name` when it runs, after this call has returned, so the string must
// live at least that long.
CLI::Option* AddInterfaceOption(CLI::App* sub, std::string* name) {
  return sub
      ->add_option("-i,--interface", *name,
                   "this machine's record from interface NAME (default: eth0 when it has an "
                   "address, else the device-backed Ethernet interface named first)")
      ->type_name("NAME")
      ->check(NotEmpty());
}

void AddRecordCommand(CLI::App& app) {
  // Static because the parser and the callback use them after this function has returned. `out`
  // keeps its default when -o is absent.
  static std::string named, out = "MachineInfo.dat";
  CLI::App* record = app.add_subcommand(
      "record",
      "Write this machine's 132-byte record (MachineInfo.dat), as machineinfo does for eth0");
  AddInterfaceOption(record, &named);
  record->add_option("-o,--output", out, "where it goes (default: MachineInfo.dat; - : stdout)")
      ->check(NotEmpty());
  record->callback([] {
    RefuseBinaryOnTerminal(out);
    const MachineRecord m = ReadThisMachine(named, Trust::kWarn);
    // Such a record would stand for every machine without an address there.
    if (AllZero(m.record.MacAddress, sizeof m.record.MacAddress)) {
      throw Failure(ZeroAddressProblem(m.interface));
    }
    // Opened after every check, so a refused record leaves no file behind. The struct's bytes are
    // written as they lie in memory.
    Output o(out);
    o.Write(&m.record, sizeof m.record);
    o.Commit();
  });
}

std::string InterfaceTable() {
  JudgeNamespace(Trust::kWarn);
  const std::vector<qz::InterfaceFacts> all = qz::MachineInterfaces();
  // Chosen from the list already read, not from a fresh one, so the mark and the rows agree even
  // if an interface comes or goes meanwhile.
  const qz::InterfaceChoice choice = qz::ChooseInterface(all);
  // The length of the heading INTERFACE; longer names widen the column for all rows.
  std::size_t width = 9;
  for (const qz::InterfaceFacts& f : all) width = std::max(width, f.name.size());
  std::string table;
  const auto row = [&](const std::string& name, const std::string& addr, const std::string& perm,
                       const char* kind, const char* state, const std::string& id,
                       const char* rule) {
    // The address columns are 17 wide: six bytes are 12 hex digits and 5 colons. snprintf cuts a
    // row at 255 characters instead of overrunning the buffer.
    char line[256];
    (void)std::snprintf(line, sizeof line, "%-*s  %-17s  %-17s  %-7s  %-5s  %-32s  %s",
                        static_cast<int>(width), name.c_str(), addr.c_str(), perm.c_str(), kind,
                        state, id.c_str(), rule);
    std::string s = line;
    // Rows without a rule end in padding, which is cut here. The identifier, when the rule is
    // empty, then ends the line.
    s.erase(s.find_last_not_of(' ') + 1);
    table += s + "\n";
  };
  row("INTERFACE", "ADDRESS", "PERMANENT", "KIND", "STATE", "IDENTIFIER", "RULE");
  for (const qz::InterfaceFacts& f : all) {
    // Starts as zeros, so a short address leaves its missing bytes zero, and a longer one is cut
    // to the record's six. No other field is filled in.
    _MachineInfo info{};
    std::copy_n(f.address.begin(), std::min<std::size_t>(f.address.size(), 6), info.MacAddress);
    row(f.name, ColonHex(f.address), ColonHex(f.permanentAddress),
        f.removable ? "usb"
        : f.device  ? "device"
                    : "virtual",
        f.up ? "up" : "down", IdOf(info), f.name == choice.name ? "chosen" : "");
    // Only the chosen interface matters, since its address makes the record. An unknown permanent
    // address is no evidence of a change, so it brings no warning.
    if (f.name == choice.name && !f.permanentAddress.empty() && f.permanentAddress != f.address) {
      Warn("may change: " + f.name + "'s address " + ColonHex(f.address) +
           " is not its permanent one " + ColonHex(f.permanentAddress));
    }
  }
  if (choice.name.empty()) Warn(choice.why + "; name one with -i");
  return table;
}

std::string EnvironmentLine() {
  const qz::Environment e = qz::DetectEnvironment();
  std::string where;
  if (!e.container.empty()) where = e.container + " container";
  // The article joins the two only when both are present: "x container in a y virtual machine",
  // but just "y virtual machine" without a container.
  if (!e.vm.empty()) where += (where.empty() ? "" : " in a ") + e.vm + " virtual machine";
  if (!e.container.empty()) {
    Warn("in a " + e.container +
         " container: its own addresses change when it is recreated; bind licences to the "
         "host's record, made on the host (qz record there)");
  }
  std::string line =
      "environment: " + (where.empty() ? std::string("no container or virtual machine") : where);
  const std::string emulator = qz::Emulator();
  if (!emulator.empty()) {
    // Its processor is all this program sees: the virtual machine comes from
    // DMI alone, and one that leaves no trace there goes unnamed.
    line += "\nemulator: " + emulator +
            " (the processor seen is the emulator's: a virtual machine is named from DMI alone)";
  }
  return line + "\n";
}

}  // namespace qzcli
