// What qz passes to qz-rsa.so: the arguments of an rsa or licence command. The module's
// entry point qz_rsa_run(command, options) does the command and throws
// qzcli::Failure (a std::runtime_error) when it fails. The two pass C++ objects,
// so qz first checks qz_rsa_module_stamp(): the module must come from the same
// version, with the same options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzcli {

struct RsaOptions {
  std::string pub, priv, key, out = "-", in = "-", signature, form = "pem";
  bool publicOnly = false, force = false;
  // rsa fingerprint: the key files.
  std::vector<std::string> keys;
  // licence issue and check: the machine identifier (issued for, or expected),
  // times in seconds since 1970 (now: the time checked at), --claim NAME=VALUE.
  std::string machineId, issuer, audience;
  bool hasIssuer = false, hasAudience = false, hasExpires = false, hasNotBefore = false;
  std::int64_t expires = 0, notBefore = 0, now = 0, leeway = 0;
  std::vector<std::string> claims;
  bool kid = false, json = false;
  // licence check --jwks: pub names a JSON Web Key Set, not a key.
  bool jwks = false;
  // qz id --app and licence check --app: the product whose identifier on
  // machineId stands for the machine.
  std::string app;
};

// Inside qz-rsa.so: qz licence issue and check, qz rsa fingerprint.
void LicenceIssue(const RsaOptions& o);
void LicenceCheck(const RsaOptions& o);
void Fingerprint(const RsaOptions& o);
void AppId(const RsaOptions& o);

// Runs an rsa or licence command in qz-rsa.so (the `command` names one of its
// entry points: "keygen", ..., "licence-issue").
void RunRsa(const char* command, const RsaOptions& options);

using RsaRun = void (*)(const char* command, const RsaOptions* options);
using RsaStamp = const char* (*)();

// The version and the size of the options, which qz and its module must share.
inline std::string RsaModuleStamp() {
  return std::string(QZ_VERSION) + "/" + std::to_string(sizeof(RsaOptions));
}

}  // namespace qzcli
