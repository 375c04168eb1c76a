// What qz passes to qz-activate.so: the arguments of qz activate, qz
// deactivate and qz lease. The module's entry point qz_activate_run(options)
// talks to the server through qz-client and returns the exit status (0; 1 for
// a refusal, whose words it has printed; 2 for a server URL it will not send
// the key to; 3 when the server cannot be reached; 4 when the server says to
// try again later, or no lease is free; for --hold, the program's own). It
// throws qzcli::Failure for the command's own failures (an output that cannot
// be written). The two pass C++ objects, so qz first checks
// qz_activate_module_stamp(), as for qz-rsa.so.
#pragma once

#include <string>
#include <vector>

namespace qzcli {

enum class ActivateMode { kActivate, kDeactivate, kLease, kReturn, kHold };

struct ActivateOptions {
  ActivateMode mode = ActivateMode::kActivate;
  std::string server;      // https://host[:port][/prefix] or http://...
  std::string licence;     // the licence key
  std::string machineId;   // this machine's identifier (32 hex digits)
  std::string app;         // when set, the identifier sent is the app-specific one
  std::string cacert;      // the CA file to verify against instead of the system's store
  std::string proxy;       // the proxy's URL; empty: https_proxy/no_proxy as libcurl reads them
  bool plainHttp = false;  // http:// to a host that is not a loopback address
  // Where the token goes; for deactivate and lease --return, the token file to remove.
  std::string out = "-";
  int timeout = 10;                  // seconds for each exchange
  int borrowHours = 0;               // lease: borrowed for H hours
  std::vector<std::string> program;  // lease --hold: the program and its arguments
};

using ActivateRun = int (*)(const ActivateOptions* options);
using ActivateStamp = const char* (*)();

inline std::string ActivateModuleStamp() {
  return std::string(QZ_VERSION) + "/" + std::to_string(sizeof(ActivateOptions));
}

}  // namespace qzcli
