// qz id and qz show: machine records and their identifiers.
#include <qz/identity.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/io.h"
#include "cli/machine.h"
#include "cli/rsa_module.h"
#include "common/text.h"

namespace qzcli {
namespace {

// The copy takes sizeof(_MachineInfo) bytes whatever the vector's length, so it relies on
// ReadMachineRecord to return at least that many or to throw. Copying into a local, rather than
// casting the buffer's pointer, avoids any question of alignment.
_MachineInfo RecordOf(const std::string& path) {
  const std::vector<unsigned char> bytes = ReadMachineRecord(path);
  _MachineInfo info;
  std::memcpy(&info, bytes.data(), sizeof info);
  return info;
}

bool AllZero(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A record that identifies nothing: every machine without eth0 yields the
// all-zero address from machineinfo, and so one identifier; and a record whose
// other bytes are not zero was not made by machineinfo. A warning each, or with
// strict a failure naming both. thisMachine: name is the interface this
// machine's record was just read from, not a file.
void Judge(const std::string& name, const _MachineInfo& info, bool strict,
           bool thisMachine = false) {
  // Reasons are gathered first, so that a strict failure can name them all in one message while
  // the lenient path warns once for each.
  std::vector<std::string> why;
  if (!AllZero(info.Reserved1, sizeof info.Reserved1) ||
      !AllZero(info.Reserved2, sizeof info.Reserved2)) {
    why.emplace_back("reserved bytes are not zero");
  }
  if (AllZero(info.MacAddress, sizeof info.MacAddress)) {
    // A record just read from this machine gets its own wording from ZeroAddressProblem and
    // returns at once, because the text about eth0 below is meant for record files.
    if (thisMachine) {
      const std::string problem = ZeroAddressProblem(name);
      if (strict) throw Failure(problem);
      Warn(problem);
      return;
    }
    why.emplace_back(
        "the address is all zeros, as machineinfo writes it where eth0 is missing: every such "
        "machine has this identifier");
  }
  if (strict && !why.empty()) {
    std::string all = name;
    // Comparing addresses finds the first element, which works because w is a reference into why.
    // With both reasons for a.dat the text reads "a.dat: reserved bytes are not zero; the address
    // is all zeros, ...".
    for (const std::string& w : why) all += (&w == &why.front() ? ": " : "; ") + w;
    throw Failure(all);
  }
  for (const std::string& w : why) Warn(std::string(name).append(": ").append(w));
}

std::string MacText(const _MachineInfo& info) {
  // Six pairs of hex digits, five colons and the terminating NUL: 12 + 5 + 1 = 18.
  char text[18];
  const unsigned char* m = info.MacAddress;
  (void)std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3],
                      m[4], m[5]);
  return text;
}

// The form of an address --mac takes: six octets, ':' or '-' between them.
CLI::Validator MacAddress() {
  // CLI11 takes an empty string from a validator as acceptance and any other string as the error
  // to show. The parsed bytes are dropped here; the id callback parses the text again.
  return CLI::Validator(
      [](const std::string& value) {
        unsigned char mac[6];
        return qz::ParseMac(value, mac)
                   ? std::string()
                   : "'" + value + "' is not a hardware address (AA:BB:CC:DD:EE:FF)";
      },
      "", "MacAddress");
}

}  // namespace

void AddIdentityCommands(CLI::App& app) {
  // Static because CLI11 keeps references to these variables and the callbacks read them after
  // this function has returned. The -i value, named, is shared by id and show.
  static std::vector<std::string> records, shown;
  static std::string mac, named, product;
  static bool bareIds = false, bareShown = false, strictShown = false, interfaces = false;
  static CheckOptions o;

  CLI::App* id = app.add_subcommand(
      "id",
      "Print the machine identifier of each RECORD (- : stdin), of --mac, or, with "
      "neither, of this machine; or check lists of them (-c)");
  id->add_option("RECORD", records,
                 "132-byte machine information records (MachineInfo.dat); with -c, lists")
      ->check(NotEmpty());
  AddCheckOptions(id, &o, "ID  RECORD");
  // Replaces the description set by AddCheckOptions, since here --strict also works without -c.
  // The true given to SettleCheckOptions in the callback goes with this.
  o.strictOption->description(
      "exit 1 for a record that identifies nothing (an all-zero address, or reserved bytes "
      "not zero); with -c, also fail on improperly formatted lines");
  CLI::Option* macOption =
      id->add_option("--mac", mac, "the identifier of the record holding this address")
          ->check(MacAddress())
          ->excludes(id->get_option("RECORD"))
          ->excludes(o.check);
  id->add_flag("--bare", bareIds, "print a RECORD's identifier without its name")
      ->excludes(o.check)
      ->excludes(id->get_option("--tag"))
      ->excludes(id->get_option("--zero"));
  AddInterfaceOption(id, &named)
      ->excludes(id->get_option("RECORD"))
      ->excludes(macOption)
      ->excludes(o.check);
  CLI::Option* appOption =
      id->add_option("--app", product,
                     "the identifier of product NAME on this machine (or -i, --mac): "
                     "HMAC-SHA256 keyed with the machine identifier")
          ->type_name("NAME")
          ->check(NotEmpty())
          ->excludes(id->get_option("RECORD"))
          ->excludes(o.check);
  // The captures are copied pointers to objects the application owns, so they still hold when
  // parsing runs the callback.
  id->callback([id, macOption, appOption] {
    // The product's identifier, computed where OpenSSL is loaded.
    const auto print = [appOption](const std::string& machineId) {
      if (appOption->count() == 0) {
        PrintStdout(machineId + "\n");
        return;
      }
      RsaOptions r;
      r.machineId = machineId;
      r.app = product;
      RunRsa("app-id", r);
    };
    // Comes before any use of o, since it settles which report was asked for and refuses check
    // options given without -c.
    SettleCheckOptions(&o, id, true);
    if (o.check->count() > 0) {
      // With -c the operands are lists, and r is a file named inside one. Under --strict, Judge's
      // Failure passes through CheckLists, which counts that file as one that could not be read.
      CheckLists(records, o, [](const std::string& r) {
        const _MachineInfo info = RecordOf(r);
        Judge(r, info, o.strict);
        return IdOf(info);
      });
      return;
    }
    if (macOption->count() > 0) {
      // The braces zero the whole record, so the reserved bytes are zero as in one made by
      // machineinfo. ParseMac's result can be ignored because the option's validator has already
      // accepted the same text.
      _MachineInfo info{};
      qz::ParseMac(mac, info.MacAddress);
      // The reserved bytes are zero by construction, so the address is all that strict has left to
      // judge.
      if (o.strict && AllZero(info.MacAddress, sizeof info.MacAddress)) {
        throw Failure("--mac: the all-zero address identifies no machine");
      }
      print(IdOf(info));
      return;
    }
    if (records.empty()) {
      const MachineRecord m = ReadThisMachine(named, Trust::kWarn);
      Judge(m.interface, m.record, o.strict, true);
      print(IdOf(m.record));
      return;
    }
    ForEachFile(records, [](const std::string& r) {
      const _MachineInfo info = RecordOf(r);
      Judge(r, info, o.strict);
      // A strict failure in Judge leaves before this line, so that record prints no identifier
      // while ForEachFile goes on to the next.
      return bareIds ? IdOf(info) + "\n" : SumLine(IdOf(info), r, {o.tag, o.zero});
    });
  });

  CLI::App* show = app.add_subcommand(
      "show",
      "Print the hardware address held in each RECORD (- : stdin), then its name; with none, "
      "this machine's and the environment it runs in");
  CLI::Option* shownOption =
      show->add_option("RECORD", shown, "132-byte machine information records")->check(NotEmpty());
  AddInterfaceOption(show, &named)->excludes(shownOption);
  show->add_flag("--interfaces", interfaces,
                 "list the interfaces: address, permanent address, kind, state, the identifier "
                 "of their record, and the one this machine's record comes from")
      ->excludes(shownOption)
      ->excludes(show->get_option("-i"));
  show->add_flag("--bare", bareShown, "print the address without the record's name");
  show->add_flag("--strict", strictShown,
                 "exit 1 for a record that identifies nothing (an all-zero address, or reserved "
                 "bytes not zero)");
  show->callback([] {
    if (interfaces) {
      PrintStdout(InterfaceTable());
      return;
    }
    if (shown.empty()) {
      const MachineRecord m = ReadThisMachine(named, Trust::kWarn);
      Judge(m.interface, m.record, strictShown, true);
      const std::string text = MacText(m.record);
      // The conditional binds more loosely than +, so --bare drops the environment line as well as
      // the interface name.
      PrintStdout(bareShown ? text + "\n" : SumLine(text, m.interface) + EnvironmentLine());
      return;
    }
    ForEachFile(shown, [](const std::string& r) {
      const _MachineInfo info = RecordOf(r);
      const std::string text = MacText(info);
      Judge(r, info, strictShown);
      return bareShown ? text + "\n" : SumLine(text, r);
    });
  });

  AddRecordCommand(app);
}

}  // namespace qzcli
