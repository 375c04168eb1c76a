// machineinfo: stores this machine's information record as "MachineInfo.dat" in
// the current directory. Reads no arguments; exit status 0 on every path.
#include <cstdio>

#include <qz/identity.h>
#include <qz/tool.h>

int main() {
  _MachineInfo info;
  if (!QZ_GetMachineInfo(&info)) {
    (void)std::fputs("oops! unknown error!\n", stdout);
    (void)std::fflush(stdout);
    return 0;
  }
  // A failure to store the file is not reported.
  if (FileWrite("MachineInfo.dat", &info, sizeof info)) {
    (void)std::fputs("ok! MachineInfo.dat created!\n", stdout);
    (void)std::fflush(stdout);
  }
  return 0;
}
