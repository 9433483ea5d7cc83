#pragma once
// The USB host as the server sees it: the usbfs device nodes (/dev/bus/usb/BBB/DDD)
// with the kernel's own request records, the readiness of a node in an epoll set,
// and the mount and node creation the device layer needs. Two backends: the
// kernel's usbfs, and the simulated host (PMX_SIM=1) of usb_sim.h. Everything
// above this interface is the same code in both modes; the sysfs listing is read
// by the callers themselves, under the path root.
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/types.h>

#include <cstdint>

namespace platform {

namespace usbreq {
// The usbfs requests the server uses; numbers and record sizes are the host's own.
constexpr unsigned long CONTROL = USBDEVFS_CONTROL;                  // usbdevfs_ctrltransfer
constexpr unsigned long SETINTERFACE = USBDEVFS_SETINTERFACE;        // usbdevfs_setinterface
constexpr unsigned long SETCONFIGURATION = USBDEVFS_SETCONFIGURATION;  // unsigned int
constexpr unsigned long SUBMITURB = USBDEVFS_SUBMITURB;              // usbdevfs_urb
constexpr unsigned long DISCARDURB = USBDEVFS_DISCARDURB;            // the usbdevfs_urb pointer
constexpr unsigned long REAPURBNDELAY = USBDEVFS_REAPURBNDELAY;      // void*: the reaped urb
constexpr unsigned long CLAIMINTERFACE = USBDEVFS_CLAIMINTERFACE;    // unsigned int
constexpr unsigned long RELEASEINTERFACE = USBDEVFS_RELEASEINTERFACE;  // unsigned int
constexpr unsigned long RESET = USBDEVFS_RESET;                      // no argument
constexpr unsigned long CLEAR_HALT = USBDEVFS_CLEAR_HALT;            // unsigned int endpoint
constexpr unsigned long RESETEP = USBDEVFS_RESETEP;                  // unsigned int endpoint
// The port reset of the appliance's kernel (no argument). A stock kernel answers ENOTTY.
constexpr unsigned long PORT_RESET = 0x5520;
}  // namespace usbreq

class UsbHost {
public:
  virtual ~UsbHost() = default;

  // The node at its resolved path, O_RDONLY or O_RDWR: a descriptor, or -1 with errno.
  virtual int open(const char* path, int flags) = 0;
  // The node's content: the device descriptor, then each configuration's whole
  // wTotalLength block.
  virtual ssize_t read(int fd, void* buffer, size_t length) = 0;
  virtual off_t lseek(int fd, off_t offset, int whence) = 0;
  // One usbfs request (usbreq): 0 or a positive count, or -1 with errno.
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  // Closing kills the handle's URBs in flight; their records and buffers are not touched again.
  virtual int close(int fd) = 0;

  // Readiness of a node descriptor in an epoll set, level-triggered:
  // completionEvents while finished URBs wait to be reaped (cleared once all
  // are reaped), hangupEvents once the device is gone. Register watchEvents().
  virtual uint32_t completionEvents() const = 0;
  virtual uint32_t hangupEvents() const = 0;
  uint32_t watchEvents() const { return completionEvents() | hangupEvents(); }

  // The usbfs memory limit in bytes, shared by every handle of the system (the
  // kernel's usbfs_memory_mb); 0 when there is none.
  virtual uint64_t memoryLimit() = 0;

  // Mounts sysfs on path: 0, or -1 with errno.
  virtual int mountSysfs(const char* path) = 0;
  // A folder with exactly this mode, whatever the umask: 0, or -1 with errno
  // (EEXIST when it exists).
  virtual int makeDirectory(const char* path, unsigned mode) = 0;
  // The character node of a USB device with exactly this mode: 0, or -1 with errno.
  virtual int makeNode(const char* path, unsigned mode, int major, int minor) = 0;
};

// The host of this process: the simulated one when simulated(), else usbfs.
UsbHost& usbHost();
// The kernel's usbfs (always built).
UsbHost& realUsbHost();

}  // namespace platform
