// Whether the interfaces this thread sees are the machine's: any user can run
// `unshare -rn`, make an "eth0" with any address in the new network namespace
// and run a licence check there. What the kernel reports decides it, and the
// user controls its own mounts, capabilities, uid maps and system-call filters,
// so the answer is had from the kernel or not at all: where it cannot be had,
// the interfaces are refused, never taken on a weaker check.
//
// 1. The socket's namespace (SIOCGSKNS) and its owner (NS_GET_USERNS): the
//    initial user namespace has a fixed inode number. Conclusive, but only for
//    a caller with CAP_NET_ADMIN over that namespace (root, or the attacker who
//    kept it); EPERM there proves nothing, since the attacker can drop it.
// Otherwise both of these must say "initial":
// 2. The thread's own network namespace, opened as /proc/thread-self/ns/net,
//    and its owner (NS_GET_USERNS, no capability needed). Catches the attack
//    with every capability dropped. A namespace file of the user's own shell
//    mounted over that path would pass, so /proc must be a procfs root and the
//    path is resolved without crossing a mount point (openat2, Linux 5.6).
//    An owner outside the caller's reach (EPERM) means the caller runs in a user
//    namespace below the one that made the network namespace: refused too.
// 3. /proc/thread-self/uid_map, opened the same way and checked to be procfs:
//    outside the initial user namespace no process sees the identity map of all
//    2^32-1 ids, and no unprivileged user can make a map that shows one.
//
// Without openat2 (an old kernel, or a filter that refuses the call) no path
// can be opened with that promise, and a plain openat follows whatever the user
// mounted over the files (a tmpfs over ns/, another procfs file over uid_map):
// both checks then fail, and so does the whole.
//
// SO_NETNS_COOKIE names the socket's namespace but not its owner, and the
// initial namespace's cookie cannot be known from inside a container, so it
// decides nothing here. No check in the user's own process stops LD_PRELOAD, a
// debugger or a patched program; these close the route that needs none of them.
#include <qz/machine.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace qz {
namespace {

// The inode numbers the kernel gives the initial user namespace and the root of
// every procfs (PROC_USER_INIT_INO, PROC_ROOT_INO).
constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDU;
constexpr ino_t kProcRoot = 1;

constexpr char kInUserNamespace[] =
    "this process runs in a user namespace: its interfaces are not the machine's";

enum class Owner { kInitial, kOther, kUnknown };

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The user namespace that owns the namespace open at nsFd.
Owner OwnerOf(int nsFd) {
  const Fd user(ioctl(nsFd, NS_GET_USERNS));
  if (user.get() < 0) return errno == EPERM ? Owner::kOther : Owner::kUnknown;
  struct stat st {};
  if (fstat(user.get(), &st) != 0) return Owner::kUnknown;
  return st.st_ino == kInitialUserNamespace ? Owner::kInitial : Owner::kOther;
}

// Opens path below the procfs root at proc without crossing a mount point; -1
// when it cannot be opened so, including where the kernel or a filter refuses
// openat2 (never a plain openat, which follows mounts).
int OpenInProc(int proc, const char* path, int flags) {
#if defined(SYS_openat2) && defined(RESOLVE_NO_XDEV)
  open_how how{};
  how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_XDEV;
  return static_cast<int>(syscall(SYS_openat2, proc, path, &how, sizeof how));
#else
  (void)proc;
  (void)path;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// Check 2: the owner of the thread's network namespace. The namespace file is a
// link out of procfs, which no opening without crossing a mount may follow: its
// directory is opened that way, and the link is looked up there without
// following it to prove that nothing is mounted over it.
Owner ThreadNamespaceOwner(int proc) {
  const Fd dir(OpenInProc(proc, "thread-self/ns", O_PATH | O_DIRECTORY));
  if (dir.get() < 0) return Owner::kUnknown;
  const auto bare = [&dir] { return Fd(OpenInProc(dir.get(), "net", O_PATH | O_NOFOLLOW)); };
  if (bare().get() < 0) return Owner::kUnknown;
  const Fd ns(openat(dir.get(), "net", O_RDONLY | O_CLOEXEC));
  if (ns.get() < 0 || bare().get() < 0) return Owner::kUnknown;
  struct statfs fs {};
  if (fstatfs(ns.get(), &fs) != 0 || fs.f_type != NSFS_MAGIC) return Owner::kUnknown;
  return OwnerOf(ns.get());
}

enum class Map { kIdentity, kOther, kUnknown };

// Check 3: the identity map of all ids is the initial user namespace's alone.
Map UidMap(int proc) {
  const Fd fd(OpenInProc(proc, "thread-self/uid_map", O_RDONLY));
  struct statfs fs {};
  if (fd.get() < 0 || fstatfs(fd.get(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) {
    return Map::kUnknown;
  }
  char buf[256];
  std::size_t n = 0;
  for (ssize_t got = 1; got > 0 && n < sizeof buf; n += static_cast<std::size_t>(got)) {
    got = read(fd.get(), buf + n, sizeof buf - n);
    if (got < 0) return Map::kUnknown;
  }
  static constexpr char kIdentity[] = "         0          0 4294967295\n";
  return n == sizeof kIdentity - 1 && std::memcmp(buf, kIdentity, n) == 0 ? Map::kIdentity
                                                                          : Map::kOther;
}

}  // namespace

std::string NamespaceProblem() {
  // 1: the socket's own namespace, where allowed.
  {
    const Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() >= 0) {
      const Fd ns(ioctl(sock.get(), SIOCGSKNS));
      if (ns.get() >= 0) {
        const Owner owner = OwnerOf(ns.get());
        if (owner == Owner::kInitial) return {};
        if (owner == Owner::kOther) return kInUserNamespace;
      }
    }
  }
  // 2 and 3 through a procfs root.
  const Fd proc(open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct statfs fs {};
  struct stat st {};
  const bool procfs = proc.get() >= 0 && fstatfs(proc.get(), &fs) == 0 &&
                      fs.f_type == PROC_SUPER_MAGIC && fstat(proc.get(), &st) == 0 &&
                      st.st_ino == kProcRoot;
  if (!procfs) {
    return "cannot tell whether this process runs in a user namespace (/proc is not procfs): its "
           "interfaces may not be the machine's";
  }
  const Owner owner = ThreadNamespaceOwner(proc.get());
  if (owner == Owner::kOther) return kInUserNamespace;
  const Map map = UidMap(proc.get());
  if (map == Map::kOther) return kInUserNamespace;
  if (owner == Owner::kInitial && map == Map::kIdentity) return {};
  return "cannot tell whether this process runs in a user namespace (the kernel's answer through "
         "/proc/thread-self cannot be had): its interfaces may not be the machine's";
}

}  // namespace qz
