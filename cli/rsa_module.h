// What qz passes to qz-rsa.so: the arguments of an rsa command. The module's
// entry point qz_rsa_run(command, options) does the command and throws
// qzcli::Failure (a std::runtime_error) when it fails. The two pass C++ objects,
// so qz first checks qz_rsa_module_stamp(): the module must come from the same
// version, with the same options.
#pragma once

#include <string>

namespace qzcli {

struct RsaOptions {
  std::string pub, priv, key, out = "-", in = "-", signature, form = "pem";
  bool publicOnly = false, force = false;
};

using RsaRun = void (*)(const char* command, const RsaOptions* options);
using RsaStamp = const char* (*)();

// The version and the size of the options, which qz and its module must share.
inline std::string RsaModuleStamp() {
  return std::string(QZ_VERSION) + "/" + std::to_string(sizeof(RsaOptions));
}

}  // namespace qzcli
