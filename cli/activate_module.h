// What qz passes to qz-activate.so: the arguments of qz activate and qz
// deactivate. The module's entry point qz_activate_run(options) talks to the
// server and returns the exit status (0; 1 for a refusal, whose words it has
// printed; 2 for a server URL it will not send the key to; 3 when the server
// cannot be reached; 4 when the server says to try again later). It throws
// qzcli::Failure for the command's own failures (an output that cannot be
// written). The two pass C++ objects, so qz first checks
// qz_activate_module_stamp(), as for qz-rsa.so.
#pragma once

#include <string>

namespace qzcli {

struct ActivateOptions {
  bool deactivate = false;
  std::string server;      // https://host[:port][/prefix] or http://...
  std::string licence;     // the licence key
  std::string machineId;   // this machine's identifier (32 hex digits)
  std::string app;         // when set, the identifier sent is the app-specific one
  std::string cacert;      // the CA file to verify against instead of the system's store
  std::string proxy;       // the proxy's URL; empty: https_proxy/no_proxy as libcurl reads them
  bool plainHttp = false;  // http:// to a host that is not a loopback address
  std::string out = "-";   // where the token goes; for deactivate, the token file to remove
  int timeout = 10;        // seconds for the whole exchange
};

using ActivateRun = int (*)(const ActivateOptions* options);
using ActivateStamp = const char* (*)();

inline std::string ActivateModuleStamp() {
  return std::string(QZ_VERSION) + "/" + std::to_string(sizeof(ActivateOptions));
}

}  // namespace qzcli
