// What qz passes to qz-rsa.so: the arguments of an rsa command. The module's
// entry point qz_rsa_run(command, options) does the command and throws
// qzcli::Failure (a std::runtime_error) when it fails.
#pragma once

#include <string>

namespace qzcli {

struct RsaOptions {
  std::string pub, priv, key, out, in, signature;
  bool publicOnly = false;
};

using RsaRun = void (*)(const char* command, const RsaOptions* options);

}  // namespace qzcli
