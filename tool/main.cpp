// machineinfo: stores this machine's information record as "MachineInfo.dat" in
// the current directory. Reads no arguments; exit status 0 on every path. Its
// standard output is what callers read and stays as it always was; what failed
// is said in one line on standard error. A file this run created but could not
// fill is removed, so that no empty or short record is left to be sent.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qz/identity.h>
#include <qz/tool.h>

namespace {

constexpr char kFile[] = "MachineInfo.dat";

int ByName(const void* a, const void* b) {
  return std::strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

// Why "eth0" could not be read: it is missing (then the interfaces there are
// are named, bytewise in name order as qz show --interfaces lists them, with
// the command that records one of them), or the system's reason. err is errno
// as the gathering left it.
void ReportGathering(int err) {
  if (if_nametoindex("eth0") != 0) {
    (void)std::fprintf(stderr, "machineinfo: eth0: cannot read its hardware address: %s\n",
                       std::strerror(err));
    return;
  }
  (void)std::fputs("machineinfo: eth0: no such interface; the interfaces here:", stderr);
  struct if_nameindex* names = if_nameindex();
  std::size_t count = 0;
  for (const struct if_nameindex* i = names; i != nullptr && i->if_index != 0; ++i) ++count;
  const char** sorted =
      count == 0 ? nullptr : static_cast<const char**>(std::malloc(count * sizeof(const char*)));
  if (sorted != nullptr) {
    for (std::size_t k = 0; k < count; ++k) sorted[k] = names[k].if_name;
    std::qsort(sorted, count, sizeof *sorted, ByName);
  }
  for (std::size_t k = 0; k < count; ++k) {
    (void)std::fprintf(stderr, "%s%s", k == 0 ? " " : ", ",
                       sorted != nullptr ? sorted[k] : names[k].if_name);
  }
  std::free(static_cast<void*>(sorted));
  if (names != nullptr) if_freenameindex(names);
  (void)std::fputs(count == 0 ? " none\n" : "; qz record -i NAME records one of them\n", stderr);
}

// What FileWrite refused, else the system's reason.
const char* WhyNotWritten(int err) {
  struct stat st {};
  if (lstat(kFile, &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != geteuid() && st.st_uid != 0) {
    return "a link that another user owns: not followed";
  }
  if (stat(kFile, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return S_ISFIFO(st.st_mode)   ? "not a regular file but a pipe"
           : S_ISSOCK(st.st_mode) ? "not a regular file but a socket"
                                  : "not a regular file but a device";
  }
  return err != 0 ? std::strerror(err) : "only part of the record was stored";
}

}  // namespace

int main() {
  _MachineInfo info;
  errno = 0;
  if (!QZ_GetMachineInfo(&info)) {
    const int err = errno;
    (void)std::fputs("oops! unknown error!\n", stdout);
    (void)std::fflush(stdout);
    ReportGathering(err);
    return 0;
  }
  struct stat before {};
  const bool existed = lstat(kFile, &before) == 0;
  errno = 0;
  if (FileWrite(kFile, &info, sizeof info)) {
    (void)std::fputs("ok! MachineInfo.dat created!\n", stdout);
    (void)std::fflush(stdout);
    return 0;
  }
  // Nothing on standard output, as before: the reason goes to standard error.
  const int err = errno;
  if (!existed) (void)unlink(kFile);
  (void)std::fprintf(stderr, "machineinfo: %s: cannot be written: %s\n", kFile, WhyNotWritten(err));
  return 0;
}
