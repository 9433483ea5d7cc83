// The kernel's usbfs behind the host interface.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include "platform/paths.h"
#include "platform/usb_host.h"
#include "platform/usb_sim.h"

namespace platform {
namespace {

// Each call goes straight to its system call; open adds O_CLOEXEC.
class RealUsbHost final : public UsbHost {
public:
  int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
  ssize_t read(int fd, void* buffer, size_t length) override { return ::read(fd, buffer, length); }
  off_t lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
  int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  int close(int fd) override { return ::close(fd); }

  // usbfs reports waiting completions as writable, a vanished device as hang-up and error.
  uint32_t completionEvents() const override { return EPOLLOUT; }
  uint32_t hangupEvents() const override { return EPOLLHUP | EPOLLERR; }

  // Read once: the module parameter rarely changes while the system runs.
  uint64_t memoryLimit() override {
    // Computed once per process, on the first call. A missing or unreadable file leaves 16, giving
    // 16 << 20 = 16777216 bytes.
    static const uint64_t limit = [] {
      unsigned long mb = 16;  // the kernel's default
      if (FILE* f = fopen("/sys/module/usbcore/parameters/usbfs_memory_mb", "re")) {
        if (fscanf(f, "%lu", &mb) != 1) mb = 16;
        fclose(f);
      }
      return uint64_t(mb) << 20;
    }();
    return limit;
  }

  int mountSysfs(const char* path) override { return ::mount("none", path, "sysfs", 0, nullptr); }

  // chmod after mkdir sets the exact mode that the umask would have narrowed; an existing folder
  // fails mkdir with EEXIST.
  int makeDirectory(const char* path, unsigned mode) override {
    if (::mkdir(path, mode) != 0) return -1;
    return ::chmod(path, mode);
  }

  int makeNode(const char* path, unsigned mode, int major, int minor) override {
    // The chmod is there for the same umask reason, here for the character node.
    if (::mknod(path, S_IFCHR | mode, makedev(major, minor)) != 0) return -1;
    return ::chmod(path, mode);
  }
};

}  // namespace

UsbHost& realUsbHost() {
  static RealUsbHost host;
  return host;
}

// The backend is chosen on each call, so setSimulated takes effect at the next call.
UsbHost& usbHost() { return simulated() ? static_cast<UsbHost&>(simUsb()) : realUsbHost(); }

}  // namespace platform
