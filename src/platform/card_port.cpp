#include "platform/card_port.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/paths.h"

extern char** environ;

namespace platform {
namespace {

// Whether the device starts with a FAT boot sector that fusefat can take
// (it dies on anything else, where the kernel only refuses the mount).
bool fatBootSector(int fd) {
  uint8_t b[512];
  if (pread(fd, b, sizeof b, 0) != ssize_t(sizeof b)) return false;
  const unsigned bytesPerSector = b[11] | b[12] << 8;
  return b[510] == 0x55 && b[511] == 0xAA && bytesPerSector != 0 && bytesPerSector % 512 == 0 &&
         b[13] != 0 && b[16] != 0 && (b[14] | b[15] << 8) != 0;
}

int mountSimulated(const char* device, const char* mountPoint, bool readOnly) {
  const int fd = open(device, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int ro = 0;
  if (!readOnly && ioctl(fd, BLKROGET, &ro) == 0 && ro) {
    close(fd);
    errno = EROFS;
    return -1;
  }
  const bool fat = fatBootSector(fd);
  close(fd);
  if (!fat) {
    errno = EINVAL;
    return -1;
  }
  // fusefat reports its geometry on standard output and error: that goes nowhere.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("fusefat"), const_cast<char*>("-o"),
                  const_cast<char*>(readOnly ? "ro" : "rw+"), const_cast<char*>(device),
                  const_cast<char*>(mountPoint), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "fusefat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  // fusefat returns once the file system is mounted (its daemon stays).
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace

int mountCard(const char* device, const char* mountPoint, bool readOnly) {
  if (simulated()) return mountSimulated(device, mountPoint, readOnly);
  return mount(device, mountPoint, "vfat", readOnly ? MS_RDONLY : 0, "utf8=1");
}

int unmountCard(const char* mountPoint) { return umount2(mountPoint, MNT_FORCE); }

}  // namespace platform
