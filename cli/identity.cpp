// qz id and qz show: machine records and their identifiers.
#include <qz/identity.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/io.h"
#include "common/text.h"

namespace qzcli {
namespace {

std::string IdOf(const _MachineInfo& info) {
  char id[33];
  int len = sizeof id;
  QZ_GetMachineID(&info, id, &len);
  return std::string(id, 32);
}

_MachineInfo RecordOf(const std::string& path) {
  const std::vector<unsigned char> bytes = ReadMachineRecord(path);
  _MachineInfo info;
  std::memcpy(&info, bytes.data(), sizeof info);
  return info;
}

_MachineInfo RecordOfMac(const std::string& text) {
  _MachineInfo info{};
  if (!qz::ParseMac(text, info.MacAddress)) {
    Fail("--mac " + text, "not a hardware address (AA:BB:CC:DD:EE:FF)");
  }
  return info;
}

}  // namespace

void AddIdentityCommands(CLI::App& app) {
  static std::vector<std::string> records;
  static std::string mac, shown;

  CLI::App* id = app.add_subcommand(
      "id",
      "Print the machine identifier of each RECORD (MachineInfo.dat), of --mac, or of "
      "this machine");
  id->add_option("RECORD", records, "132-byte machine information records");
  id->add_option("--mac", mac, "the identifier of the record holding this address")
      ->excludes(id->get_option("RECORD"));
  id->callback([] {
    std::string out;
    if (!mac.empty()) {
      out = IdOf(RecordOfMac(mac)) + "\n";
    } else if (records.empty()) {
      _MachineInfo info;
      if (!QZ_GetMachineInfo(&info)) {
        Warn("eth0 could not be read: this is the identifier of the all-zero record");
      }
      out = std::string(QZ_GetCurrentMachineID()) + "\n";
    } else {
      for (const std::string& r : records) {
        out += IdOf(RecordOf(r)) + (records.size() > 1 ? "  " + r : "") + "\n";
      }
    }
    PrintStdout(out);
  });

  CLI::App* show = app.add_subcommand("show", "Print the hardware address held in a record");
  show->add_option("RECORD", shown, "a 132-byte machine information record")->required();
  show->callback([] {
    const _MachineInfo info = RecordOf(shown);
    char text[18];
    const unsigned char* m = info.MacAddress;
    (void)std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3],
                        m[4], m[5]);
    bool reserved = false;
    for (unsigned char b : info.Reserved1) reserved = reserved || b != 0;
    for (unsigned char b : info.Reserved2) reserved = reserved || b != 0;
    PrintStdout(std::string(text) + "\n" + (reserved ? "reserved bytes: not zero\n" : ""));
  });
}

}  // namespace qzcli
