#pragma once
// The simulated USB host (PMX_SIM=1), inside the program's process.
//
// A device is a fixture folder (by default /sim/usb/devices/NAME under the path
// root; tests/fixtures/usb/README.md describes it): sysfs attributes as the
// kernel writes them, interface entries, the binary descriptor set, strings,
// the behaviour of each endpoint, and its place (bus, devpath, GPIO power line).
// Plugging writes its sysfs entries under the path root, unplugging removes them.
// The names in /sim/usb/plugged are plugged by plugDefaults().
//
// The host follows the kernel's rules for usbfs handles (records from
// <linux/usbdevice_fs.h>): requests on a read-only handle fail EPERM, every
// request but the reaps fails ENODEV once the device is gone, submissions are
// checked against the current alternate setting and claim their interface,
// stalls persist until CLEAR_HALT or a reset, discarded URBs complete with
// -ECONNRESET, closing kills the URBs in flight, and one memory limit holds
// over all handles.
//
// A control socket, /sim/usb.sock, takes one text command per connection
// (command()); ./dev usb is its client.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb_host.h"

namespace platform {

class SimUsbHost final : public UsbHost {
public:
  SimUsbHost();
  ~SimUsbHost() override;

  int open(const char* path, int flags) override;
  ssize_t read(int fd, void* buffer, size_t length) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  int close(int fd) override;
  uint32_t completionEvents() const override;
  uint32_t hangupEvents() const override;
  uint64_t memoryLimit() override;
  int mountSysfs(const char* path) override;
  int makeDirectory(const char* path, unsigned mode) override;
  // No node is created: the simulated nodes exist while their device is plugged.
  int makeNode(const char* path, unsigned mode, int major, int minor) override;

  // Devices, by name (the fixture folder's name unless given). Settings that
  // override the fixture: "name=", "bus=", "devpath=", "power=". False with a
  // reason in error.
  bool plug(const std::string& fixture, const std::vector<std::string>& settings = {},
            std::string* error = nullptr);
  // Unplugging a hub also unplugs the devices behind it.
  bool unplug(const std::string& name);
  // Unplug and plug again at the same place: a new device number.
  bool reenumerate(const std::string& name);
  // Data for an IN endpoint (one report on an interrupt endpoint).
  bool feed(const std::string& name, int endpoint, const std::vector<uint8_t>& data);
  // Halts the endpoint until CLEAR_HALT, CLEAR_FEATURE or a reset.
  bool stall(const std::string& name, int endpoint);
  // A paused endpoint completes nothing until resumed.
  bool pause(const std::string& name, int endpoint, bool paused);
  // Bytes per second over all endpoints of the device; 0 = no limit.
  bool setRate(const std::string& name, uint64_t bytesPerSecond);
  // Results of the next count (-1: every) operations: op is one of portreset,
  // reset, setconfig, claim, setinterface, clearhalt, open, control, urb:EP
  // (the URB's status) or iso:EP:PACKET (one packet's status); result is 0 or
  // an errno. "clear" as op drops every injection of the device.
  bool inject(const std::string& name, const std::string& op, int result, int count = 1);

  // Host-wide switches.
  // URBs complete inside the submit, without a thread hop, and no rate applies.
  void setInstant(bool on);
  // On unplug, handles fail ENODEV at once: URBs in flight are dropped unreaped.
  void setEnodevAtOnce(bool on);
  // On unplug, the handles notice only after this many milliseconds (sysfs at once).
  void setHangupDelay(int milliseconds);
  void setMemoryLimit(uint64_t bytes);

  // Observation: "key value" lines of the device's counters, and its ordered
  // operation log (opens, resets, claims, configurations, URBs, control transfers).
  std::string counters(const std::string& name);
  std::vector<std::string> log(const std::string& name, bool clear = false);
  // The current device number, 0 when the device is not plugged.
  int deviceNumber(const std::string& name);

  // One control command ("plug printer", "unplug printer", ...); the reply text,
  // which begins with "error:" on failure.
  std::string command(const std::string& line);
  // More commands for the control channel (the port table's "table").
  using CommandHook = std::function<std::string(const std::vector<std::string>& args)>;
  void addCommand(const std::string& name, CommandHook hook);
  bool startControl();
  void stopControl();

  // Plugs the devices /sim/usb/plugged names; their number.
  int plugDefaults();
  // Unplugs everything at once and restores every switch (tests).
  void reset();

  // Port power: devices on a line switched off are unplugged, and come back
  // with new device numbers when it is switched on again.
  void powerLines(uint32_t lines, bool on);

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

// The process's simulated host; follows the GPIO stand-in's power lines.
SimUsbHost& simUsb();

}  // namespace platform
