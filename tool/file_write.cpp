// Whole-file writer used by the tool to store the machine information record.
#include <qz/tool.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Opens path for writing without blocking (a FIFO without a reader, a device
// that waits) and without following a link that another user owns: such a link
// may have been planted in a directory that user can write. A link of ours or
// root's is followed from the link that was looked at, not from the name again.
int OpenForWrite(const char* path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(path, kFlags | O_NOFOLLOW, 0666);
  if (fd >= 0 || errno != ELOOP) return fd;
  const int link = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (link < 0) return -1;
  struct stat st {};
  // The target, after the path's directory when it is relative.
  char target[PATH_MAX];
  const char* slash = std::strrchr(path, '/');
  const std::size_t dir = slash != nullptr ? static_cast<std::size_t>(slash - path) + 1 : 0;
  ssize_t n = -1;
  if (fstat(link, &st) == 0 && S_ISLNK(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0) &&
      dir < sizeof target) {
    n = readlinkat(link, "", target + dir, sizeof target - dir);
  }
  close(link);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target - dir) {
    errno = ELOOP;
    return -1;
  }
  const char* to = target + dir;
  if (target[dir] != '/') {
    std::memcpy(target, path, dir);
    to = target;
  }
  target[dir + static_cast<std::size_t>(n)] = '\0';
  return open(to, kFlags, 0666);
}

}  // namespace

bool FileWrite(const char* path, const void* data, unsigned long count) {
  const int fd = OpenForWrite(path);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int saved = S_ISREG(st.st_mode) ? errno : EINVAL;
    close(fd);
    errno = saved;
    return false;
  }
  std::FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    close(fd);
    return false;
  }
  const std::size_t written = std::fwrite(data, 1, count, stream);
  // The bytes usually reach the file only when the buffer is flushed at close,
  // so a full disk or an I/O error shows up here, not in fwrite.
  const bool closed = std::fclose(stream) == 0;
  return written == count && closed;
}
