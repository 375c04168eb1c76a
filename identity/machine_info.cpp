// Gathering of the machine information record: from "eth0", or from any named interface.
#include <qz/identity.h>

#include <cstring>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

bool QZ_GetMachineInfo(_MachineInfo* info) { return QZ_GetMachineInfoOf("eth0", info); }

bool QZ_GetMachineInfoOf(const char* interfaceName, _MachineInfo* info) {
  if (info == nullptr) return false;
  // Zero first, so no earlier content survives any path out of here.
  std::memset(info, 0, sizeof *info);

  // The name and its NUL must fit ifr_name; a longer one names no interface.
  const std::size_t n = interfaceName == nullptr ? 0 : strnlen(interfaceName, IFNAMSIZ);
  if (n == 0 || n == IFNAMSIZ) return false;
  // Close-on-exec: a thread that forks and executes while this call holds the
  // socket must not pass it to the new program.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return false;

  ifreq request{};
  std::memcpy(request.ifr_name, interfaceName, n);
  const int rc = ioctl(fd, SIOCGIFHWADDR, &request);
  close(fd);
  if (rc < 0) return false;

  // The hardware type in sa_family is deliberately ignored.
  std::memcpy(info->MacAddress, request.ifr_hwaddr.sa_data, sizeof info->MacAddress);
  return true;
}
