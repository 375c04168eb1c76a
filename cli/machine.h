// "This machine" for the commands: the interface -i names, or the rule's choice
// (eth0 when it has an address), its record, and what to say when the
// interfaces are not the machine's.
#pragma once

#include <string>

#include <qz/identity.h>
#include <CLI/CLI.hpp>

namespace qzcli {

// What a command does when the interfaces it reads were made in a user
// namespace: warns, or (licence checks) fails.
enum class Trust { kWarn, kRequire };

struct MachineRecord {
  std::string interface;
  _MachineInfo record;
};

// The record of the interface named (-i), or of the rule's choice when `named`
// is empty. Throws Failure when the rule finds none (naming the interfaces and
// -i) or the interface cannot be read.
MachineRecord ReadThisMachine(const std::string& named, Trust trust);

// Why this machine's interface NAME, whose address is all zeros, cannot stand
// for it: "NAME: the address is all zeros: ...", naming the interfaces that
// have an address (in name order).
std::string ZeroAddressProblem(const std::string& interface);

// The identifier of a record.
std::string IdOf(const _MachineInfo& info);

// -i NAME, for the commands that read this machine.
CLI::Option* AddInterfaceOption(CLI::App* sub, std::string* name);

// qz record [-i NAME] [-o FILE].
void AddRecordCommand(CLI::App& app);

// qz show --interfaces: a line for each interface (address, permanent address,
// kind, state, the identifier of its record, the rule's choice), with warnings
// when the choice may change or there is none.
std::string InterfaceTable();

// qz show's line naming the container and the virtual machine, with a warning
// inside a container.
std::string EnvironmentLine();

}  // namespace qzcli
