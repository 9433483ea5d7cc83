#include "platform/gpio_sim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

int SimGpioPort::open(const char*, int flags) {
  // The stand-in has no device node; a descriptor of /dev/null keeps open and
  // close honest (a real descriptor, released by close).
  return ::open("/dev/null", (flags & O_ACCMODE) | O_CLOEXEC);
}

int SimGpioPort::ioctl(int fd, unsigned long request, void* arg) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  switch (request) {
    case GPIO_GET_TICKS: {
      uint64_t t = monotonicTicks();
      std::memcpy(arg, &t, sizeof t);
      return 0;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}

int SimGpioPort::close(int fd) { return ::close(fd); }

}  // namespace platform
