/*
 * Runs a function in a forked child with its own network namespace and carries the string it
 * returns back to the parent through a pipe. The child sends O before a payload or E before the
 * reason the setup failed; the parent sorts the outcome by that first byte and takes silence as a
 * dead child. The remaining helpers run a program, mount a tiny tmpfs, fill a file and read one
 * back. MountTmpfs changes the mounts of the process that calls it, so it belongs inside that
 * child.
 */
#include "tests/netns.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qztest {
namespace {

// A pipe may take only part of a large write, so each round goes on where the last one stopped. On
// an error the reader just gets a shorter text.
void WriteAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Runs argv with its output discarded; true on exit status 0.
bool Quietly(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    // _exit skips the exit handlers and stdio buffers copied from the parent; 127 makes Quietly
    // return false when the program cannot be run.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string SetUpNamespace(Eth0 eth0) {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (eth0 == Eth0::kAbsent) return {};
  if (!Quietly({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "qzpeer0"}) ||
      !Quietly({"ip", "link", "set", "eth0", "address", "00:11:22:33:44:55"})) {
    return "ip link could not add eth0 (is iproute2 installed?)";
  }
  return {};
}

}  // namespace

Netns RunInNetns(Eth0 eth0, const std::function<std::string()>& fn) {
  Netns result;
  int fds[2];
  if (pipe(fds) != 0) {
    result.why = "pipe failed";
    return result;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    result.why = "fork failed";
    return result;
  }
  if (pid == 0) {
    close(fds[0]);
    const std::string why = SetUpNamespace(eth0);
    // An empty payload still sends O, which keeps it distinct from a child that died before
    // sending.
    WriteAll(fds[1], why.empty() ? "O" + fn() : "E" + why);
    close(fds[1]);
    _exit(0);
  }
  // Without this close the parent would itself hold the pipe open, and the read loop would never
  // see its end.
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting before the pipe is drained could hang: a payload larger than the pipe holds blocks the
  // child in write.
  waitpid(pid, &status, 0);
  if (got.empty()) {
    result.why = "the child process died";
  } else if (got[0] == 'E') {
    result.why = got.substr(1);
  } else {
    result.made = true;
    result.payload = got.substr(1);
  }
  return result;
}

int RunProgram(const std::string& path, const std::vector<std::string>& args,
               const std::string& dir, const std::string& outDir) {
  const std::string out_path = (outDir.empty() ? dir : outDir) + "/stdout";
  const std::string err_path = (outDir.empty() ? dir : outDir) + "/stderr";
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Opened before chdir, so relative output paths start from the caller's directory.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string MountTmpfs(const std::string& dir, unsigned long flags) {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Nothing mounted here may reach the namespace the test runs in. In a chroot
  // "/" need not be a mount point (EINVAL): then the nearest mount above dir
  // is made private instead.
  std::string top = "/";
  int made = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  // From /tmp/a this tries /tmp and then /, since the cut keeps at least one character. It stops
  // at a length of 1 or at an errno other than EINVAL.
  for (std::string up = dir; made != 0 && errno == EINVAL && up.size() > 1;) {
    up = up.substr(0, std::max<std::size_t>(up.find_last_of('/'), 1));
    top = up;
    made = mount(nullptr, up.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr);
  }
  if (made != 0) return "making " + top + " private: " + std::strerror(errno);
  if (mount("tmpfs", dir.c_str(), "tmpfs", flags, "size=4k,mode=0755") != 0) {
    return std::string("mount: ") + std::strerror(errno);
  }
  return {};
}

bool Fill(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'f');
  bool full = false;
  // At most 1024 blocks of 4096 bytes, 4 MiB, are tried, so a larger file system yields false
  // instead of being filled.
  for (int i = 0; i < 1024 && !full; ++i) {
    full = write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
  }
  close(fd);
  return full;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string MakeTempDir() {
  char tmpl[] = "/tmp/qztest.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir ? dir : "";
}

}  // namespace qztest
