// qz activate and qz deactivate: their arguments and this machine's identifier.
// The talking to the server is done by qz-activate.so, loaded only for these
// commands, as the rsa commands load qz-rsa.so: the others never load OpenSSL.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "cli/activate_module.h"
#include "cli/commands.h"
#include "cli/io.h"
#include "cli/machine.h"

namespace qzcli {
namespace {

// qz-activate.so beside the program (a build tree), else where it is installed.
int RunActivate(const ActivateOptions& options) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Fail("activate: cannot find the program's directory");
  self[n] = '\0';
  std::string dir(self);
  dir.erase(dir.rfind('/') + 1);
  void* module = nullptr;
  std::string tried;
  for (const std::string& path : {dir + "qz-activate.so", dir + QZ_ACTIVATE_MODULE_FROM_BINDIR}) {
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) break;
    tried = dlerror();
  }
  if (module == nullptr) Fail("activate", "cannot load its module: " + tried);
  const auto stamp = reinterpret_cast<ActivateStamp>(dlsym(module, "qz_activate_module_stamp"));
  const std::string theirs = stamp != nullptr ? stamp() : "an unknown version";
  if (theirs != ActivateModuleStamp()) {
    Fail("activate", "its module qz-activate.so is from " + theirs + ", this qz from " +
                         ActivateModuleStamp() + ": install the two from one build");
  }
  const auto run = reinterpret_cast<ActivateRun>(dlsym(module, "qz_activate_run"));
  if (run == nullptr) Fail("activate", "cannot load its module: no qz_activate_run");
  return run(&options);
}

}  // namespace

void AddActivateCommands(CLI::App& app) {
  static ActivateOptions o;
  static std::string interfaceName;
  for (const bool deactivate : {false, true}) {
    CLI::App* sub = app.add_subcommand(
        deactivate ? "deactivate" : "activate",
        deactivate ? "Free this machine's seat of a licence on its activation server"
                   : "Take a seat of a licence for this machine from its activation server "
                     "and write the token it signs (a licence for qz licence check)");
    sub->add_option("--server", o.server, "the server's URL (https://...)")
        ->required()
        ->check(NotEmpty());
    sub->add_option("--licence", o.licence, "the licence key")->required()->check(NotEmpty());
    AddInterfaceOption(sub, &interfaceName);
    sub->add_option("--app", o.app, "send the identifier of this machine for app NAME instead")
        ->check(NotEmpty());
    sub->add_option("--cacert", o.cacert,
                    "verify the server against the CAs in FILE instead of the system's")
        ->check(NotEmpty());
    sub->add_option("--timeout", o.timeout, "seconds to wait for the server (10)")
        ->check(CLI::Range(1, 600));
    if (!deactivate) {
      sub->add_option("-o,--output", o.out, "where the token goes (default: stdout)")
          ->check(NotEmpty());
    }
    sub->callback([deactivate] {
      if (o.server.rfind("https://", 0) != 0 && o.server.rfind("http://", 0) != 0) {
        UsageError("--server: not an http:// or https:// URL");
      }
      o.deactivate = deactivate;
      // A seat is bound as a licence is checked: not from interfaces made in a
      // user namespace.
      o.machineId = IdOf(ReadThisMachine(interfaceName, Trust::kRequire).record);
      const int status = RunActivate(o);
      if (status != 0) throw ExitWith{status};
    });
  }
}

}  // namespace qzcli
