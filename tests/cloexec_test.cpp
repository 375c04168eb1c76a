// The socket QZ_GetMachineInfo holds during its call is close-on-exec, so a
// thread that forks and executes meanwhile does not pass it on. This program
// stands in for ioctl, the one call made while the socket is open, to look at
// the descriptor's flags then.
#include <qz/identity.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>

#include <cstdarg>

#include <gtest/gtest.h>

namespace {
int seenFd = -1;
int seenFlags = -1;
}  // namespace

// Visible, so that a shared libqz binds to it too.
extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  seenFd = fd;
  seenFlags = fcntl(fd, F_GETFD);
  using Ioctl = int (*)(int, unsigned long, ...);
  static const auto real = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  return real(fd, request, arg);
}

TEST(MachineInfo, SocketIsCloseOnExecWhileOpen) {
  _MachineInfo info;
  QZ_GetMachineInfo(&info);  // with or without eth0: the request is made either way
  ASSERT_NE(-1, seenFd) << "QZ_GetMachineInfo made no ioctl";
  ASSERT_NE(-1, seenFlags);
  EXPECT_NE(0, seenFlags & FD_CLOEXEC);
}
