// The device layer over sysfs: scan and rescan, device nodes, descriptors and names.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/task.h"
#include "core/ticks.h"
#include "params/product.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "platform/usb_host.h"
#include "platform/usb_sim.h"
#include "usbserver/porthooks.h"
#include "usbserver/quirks.h"
#include "usbserver/usbport.h"

namespace {

// The rescan lock: one rescan at a time. A caller that finds a rescan running
// waits for its end, its task's messages handled meanwhile, and takes that
// rescan for its own: its waiting descriptor is written when the rescan ends.
std::mutex rescanMutex;
bool rescanRunning = false;
std::vector<int> rescanWaiters;

// Whether fd still waits for the running rescan (the rescan's end empties the list).
bool stillWaiting(int fd) {
  std::lock_guard lock(rescanMutex);
  for (int w : rescanWaiters)
    if (w == fd) return true;
  return false;
}

bool rescanIsRunning() {
  std::lock_guard lock(rescanMutex);
  return rescanRunning;
}

// Waits until the running rescan ends (at once when none runs), in bounded steps
// so that a wait that fails for any reason looks at the state again.
void awaitRescan() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard lock(rescanMutex);
    if (!rescanRunning) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd >= 0) rescanWaiters.push_back(fd);
  }
  Task* task = Task::current();
  if (fd < 0) {
    // Without a descriptor of its own the caller looks every tick.
    while (rescanIsRunning()) task ? void(task->wait(1, 0)) : void(usleep(10000));
    return;
  }
  // The rescan's end writes the descriptor and strikes it from the list in one step; the
  // list, read under the lock, tells the end from a wake-up for another reason.
  do {
    pollfd ready{fd, POLLIN, 0};
    if (task) task->wait(100, fd);
    else poll(&ready, 1, 1000);
  } while (stillWaiting(fd));
  ::close(fd);
}

const char kDevices[] = "/sys/bus/usb/devices";

bool exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// A text attribute: at most 63 characters, cut at the first newline; empty when missing.
void readSysfsText(const std::string& file, char* out) {
  out[0] = 0;
  int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return;
  ssize_t n = ::read(f, out, 63);
  ::close(f);
  out[n > 0 ? n : 0] = 0;
  if (char* nl = strchr(out, '\n')) *nl = 0;
}

// The first n decimal numbers of a devpath ("1.5.2"); missing ones 0.
void devpathNumbers(const char* devpath, int* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = 0;
  const char* p = devpath;
  for (int i = 0; i < n && p && *p; ++i) {
    while (*p && (*p < '0' || *p > '9')) ++p;
    if (!*p) break;
    out[i] = int(strtol(p, const_cast<char**>(&p), 10));
  }
}

// Reads exactly n bytes from the node: n, fewer at its end, or -1.
int readFull(int node, uint8_t* buffer, int n) {
  int got = 0;
  while (got < n) {
    ssize_t r = platform::usbHost().read(node, buffer + got, size_t(n - got));
    if (r < 0) return -1;
    if (r == 0) break;
    got += int(r);
  }
  return got;
}

// The text from the 7th character of a usb.ids line to its end, at most 63 characters.
void idsName(const char* line, char* out) {
  out[0] = 0;
  size_t n = strcspn(line, "\n");
  if (n < 7) return;
  n -= 6;
  if (n > 63) n = 63;
  memcpy(out, line + 6, n);
  out[n] = 0;
}

}  // namespace

// ---- sysfs ----------------------------------------------------------------------------------

int readSysfsNumber(int32_t* destination, const char* file, bool hex) {
  char buffer[64];
  int f = ::open(file, O_RDONLY | O_CLOEXEC);
  if (f < 0) return 0;
  ssize_t n = ::read(f, buffer, sizeof buffer - 1);
  ::close(f);
  if (n <= 0) return 0;
  buffer[n] = 0;
  if (buffer[n - 1] == '\n') buffer[n - 1] = 0;
  *destination = int32_t(strtol(buffer, nullptr, hex ? 16 : 10));
  return 1;
}

int speedCode(const char* text) {
  if (text[0] && text[1] == '.') return 1;
  // SuperSpeed+ gen 2 and gen 2x2 are super speed too, though they begin with "1" and "2".
  if (!strcmp(text, "10000") || !strcmp(text, "20000")) return 5;
  switch (text[0]) {
    case '1': return 2;
    case '4': return 3;
    case '5': return 5;
  }
  return 2;
}

int devpathCode(const char* devpath, int32_t* hubLevel) {
  int code = 0;
  *hubLevel = 1;
  for (int i = 0; i < 64 && devpath[i]; ++i) {
    if (devpath[i] == '.') {
      code <<= 4;
      ++*hubLevel;
    } else {
      code ^= atoi(devpath + i);
    }
  }
  return code;
}

int portNumberOf(uint32_t productId, int bus, const char* devpath) {
  int n[3];
  devpathNumbers(devpath, n, 3);
  const int a = n[0], b = n[1], c = n[2];
  switch (productId) {
    case 346: case 357: return b > 2 ? -2 : b;
    case 347: return bus == 2 ? 3 - a : bus == 3 ? 1 : bus == 1 ? 3 : 0;
    case 353: return b + 5 * (a - 1);
    case 356: return b > 6 ? c + 6 : b;
    case 365: return bus == 3 || bus == 4 ? 2 : 1;
    case 366: case 367:
      if (b > 3) return -1;
      return bus == 1 || bus == 2 ? b : 0;
    case 370:
      if (b > 4) return -1;
      return bus == 1 || bus == 2 ? b : bus == 3 ? b + 4 : 0;
  }
  return -1;
}

int readSysfsDevice(const char* dir, UsbPort& s) {
  const std::string d = dir;
  auto number = [&](const char* name, int32_t* v, bool hex) { readSysfsNumber(v, (d + "/" + name).c_str(), hex); };
  number("busnum", &s.busNumber, false);
  number("devnum", &s.deviceNumber, false);
  number("bMaxPower", &s.maxPower, false);
  int32_t bcd = 0;
  number("bcdDevice", &bcd, true);
  number("idProduct", &s.productId, true);
  number("idVendor", &s.vendorId, true);
  if (deviceQuirks(s.vendorId, s.productId) & QUIRK_NOT_TAKEN) return 0;
  char dev[64], speed[64], version[64], devpath[64];
  readSysfsText(d + "/dev", dev);
  readSysfsText(d + "/product", s.product);
  readSysfsText(d + "/serial", s.serial);
  readSysfsText(d + "/speed", speed);
  readSysfsText(d + "/version", version);
  readSysfsText(d + "/devpath", devpath);
  readSysfsText(d + "/manufacturer", s.manufacturer);
  if (sscanf(dev, "%d:%d", &s.devMajor, &s.devMinor) != 2) return 0;
  s.speed = speedCode(speed);
  s.portNumber = portNumberOf(productParams().product_id, s.busNumber, devpath);
  if (s.portNumber < 0) return 0;
  s.devpathCode = devpathCode(devpath, &s.hubLevel);
  sscanf(version, "%d.%02d", &s.versionMajor, &s.versionMinor);
  s.bcdDeviceHigh = uint8_t(bcd >> 8);
  s.bcdDeviceLow = uint8_t(bcd);
  return 1;
}

int prepareUsbFs() {
  platform::UsbHost& host = platform::usbHost();
  bool mounted = false;
  if (FILE* f = fopen("/proc/mounts", "re")) {
    char line[512];
    while (!mounted && fgets(line, sizeof line, f)) mounted = strstr(line, "/sys") != nullptr;
    fclose(f);
  }
  if (!mounted && host.mountSysfs(platform::path("/sys").c_str()) != 0) return 0;
  // The modes are set as given; the process umask stays as it is (it guards the key files).
  if (exists(platform::path("/dev/bus/usb/"))) return 1;
  if (!exists(platform::path("/dev"))) host.makeDirectory(platform::path("/dev").c_str(), 0755);
  if (!exists(platform::path("/dev/bus"))) host.makeDirectory(platform::path("/dev/bus").c_str(), 0777);
  host.makeDirectory(platform::path("/dev/bus/usb/").c_str(), 0777);
  return 1;
}

int makeNode(const UsbPort& s) {
  platform::UsbHost& host = platform::usbHost();
  char name[64];
  snprintf(name, sizeof name, "/dev/bus/usb/%03d", s.busNumber);
  const std::string bus = platform::path(name);
  if (!exists(bus) && host.makeDirectory(bus.c_str(), 0777) != 0 && errno != EEXIST) return 0;
  snprintf(name, sizeof name, "/%03d", s.deviceNumber);
  const std::string node = bus + name;
  if (exists(node)) return 1;
  return host.makeNode(node.c_str(), 0777, s.devMajor, s.devMinor) == 0 ? 1 : 0;
}

// ---- descriptors ------------------------------------------------------------------------------

int UsbPort::fetchDescriptors(int node) {
  if (readFull(node, deviceDescriptor, 18) != 18 || deviceDescriptor[1] != 1) return 0;
  const int count = deviceDescriptor[17];
  if (count < 1 || count > kMaxConfigurations) {
    fprintf(stderr, "%s ERROR, configurations %d > %d\n", "fetchDescriptors", count, kMaxConfigurations);
    return 0;
  }
  ConfigEntry* table = new ConfigEntry[size_t(count)]();
  lock();
  configs = table;
  configCount = count;
  unlock();
  int stored = 0;
  ConfigEntry* current = nullptr;
  char text[128];
  for (;;) {
    uint8_t d[256];
    const int head = readFull(node, d, 2);
    if (head == 0) return 1;  // the end of the node
    if (head != 2) return 0;
    const int length = d[0], type = d[1];
    if (length < 2) return 1;
    if (readFull(node, d + 2, length - 2) != length - 2) return 0;
    if (type == 2 && length == 9) {
      ++configurationCount;
      if (stored >= count) return 0;
      current = &configs[stored++];
      memcpy(current->descriptor, d, 9);
      if (d[6] >= 1 && d[6] <= 127) stringText(d[6], text, sizeof text);
    } else if (type == 4 && length >= 9 && current) {
      // A short interface, or one before any configuration, is passed over like an unknown one.
      ++interfaceCount;
      if (d[5] == 14) video = 1;
      if (d[3] == 0 && current->interfaceCount < kMaxInterfaceNumbers)
        current->interfaces[current->interfaceCount++] = d[2];
      if (d[8] >= 1 && d[8] <= 127) stringText(d[8], text, sizeof text);
    } else if (type == 5 && (length == 7 || length == 9)) {
      uint8_t* counts = (d[2] & 0x80) ? epIn : epOut;
      ++counts[d[3] & 3];
    }
  }
}

int UsbPort::readDescriptors() {
  char node[64];
  snprintf(node, sizeof node, "%s%03d/%03d", "/dev/bus/usb/", busNumber, deviceNumber);
  fd = platform::usbHost().open(platform::path(node).c_str(), O_RDWR);
  if (fd < 0) return 0;
  int rc = fetchDescriptors(fd);
  if (rc) prefetchStrings();
  closeDevice();
  return rc;
}

void usbIdsNames(UsbPort& r) {
  FILE* f = fopen(platform::path("/romfs/usb.ids").c_str(), "re");
  if (!f) return;
  char line[128];
  bool vendorFound = false, inLongLine = false;
  while (fgets(line, sizeof line, f)) {
    const size_t n = strlen(line);
    const bool whole = (n > 0 && line[n - 1] == '\n') || feof(f);
    if (inLongLine || !whole) {
      // A line longer than the buffer is passed over whole, its tail included.
      inLongLine = !whole;
      continue;
    }
    const bool entry = line[0] != '\t' && line[0] != '\n';
    unsigned id = 0;
    if (!vendorFound) {
      if (entry && sscanf(line, "%04x", &id) == 1 && int(id) == r.vendorId) {
        idsName(line, r.manufacturer);
        vendorFound = true;
      }
    } else if (entry) {
      break;  // the next vendor
    } else if (line[0] == '\t' && line[1] != '\t' && sscanf(line + 1, "%04x", &id) == 1 &&
               int(id) == r.productId) {
      idsName(line, r.product);
      break;
    }
  }
  fclose(f);
}

// ---- scan and rescan ------------------------------------------------------------------------

int addScannedDevice(UsbPort& s) {
  portTableLock(1);
  int empty = -1;
  for (int i = 0; i < portRecordCount; ++i) {
    UsbPort& p = usbPortTable[i];
    if (p.state.load() == PORT_EMPTY) {
      if (empty < 0) empty = i;
    } else if (p.sameDevice(s)) {
      portTableLock(0);
      return 0;
    }
  }
  portTableLock(0);
  if (empty < 0) return -1;  // a full table drops further devices

  // The record is made whole before anyone can see it.
  if (!s.readDescriptors()) return -1;
  if (!s.manufacturer[0] || !s.product[0]) usbIdsNames(s);
  if ((s.quirks() & QUIRK_CONFIG0_AT_ATTACH) && s.configs) s.configIndex = 0;

  portTableLock(1);
  UsbPort& p = usbPortTable[empty];
  p.takeFrom(s);
  p.state.store(PORT_AVAILABLE);
  portTableLock(0);
  portAttached(empty);
  return 1;
}

int scanUsbDevices() {
  UsbPort s;
  Param* hidParam = ptable::find("zem_hid");
  const bool hid = !hidParam || hidParam->isOn();
  const std::string dir = platform::path(kDevices);
  dirent** entries = nullptr;
  const int n = scandir(dir.c_str(), &entries, nullptr, alphasort);
  int added = 0;
  for (int i = 0; i < n; ++i) {
    const char* name = entries[i]->d_name;
    if (name[0] < '1' || name[0] > '9' || strchr(name, ':')) continue;  // interfaces
    s.clear();
    const std::string device = dir + "/" + name;
    int32_t cls = 0, sub = 0;
    readSysfsNumber(&cls, (device + "/bDeviceClass").c_str(), true);
    readSysfsNumber(&sub, (device + "/bDeviceSubClass").c_str(), true);
    s.deviceClass = cls;
    s.deviceSubClass = sub;
    if (cls == 9 && sub == 0) continue;  // hubs
    if (!hid) {
      if (cls == 3) continue;
      bool hidInterface = false;
      const size_t len = strlen(name);
      for (int k = 0; k < n && !hidInterface; ++k) {
        const char* other = entries[k]->d_name;
        if (strncmp(other, name, len) != 0 || other[len] != ':') continue;
        int32_t ic = -1;
        readSysfsNumber(&ic, (dir + "/" + other + "/bInterfaceClass").c_str(), true);
        hidInterface = ic == 3;
      }
      if (hidInterface) continue;
    }
    if (!readSysfsDevice(device.c_str(), s)) continue;
    makeNode(s);
    s.state.store(PORT_AVAILABLE);
    if (addScannedDevice(s) > 0) ++added;
  }
  for (int i = 0; i < n; ++i) free(entries[i]);
  free(entries);
  s.clear();
  return added;
}

int rescanUsb() {
  {
    std::unique_lock lock(rescanMutex);
    if (rescanRunning) {
      // Another rescan runs: it counts for this caller too.
      lock.unlock();
      awaitRescan();
      return 0;
    }
    rescanRunning = true;
  }
  const uint32_t now = uint32_t(nowTicks());
  portTableLock(1);
  for (int i = 0; i < portRecordCount; ++i) {
    UsbPort& p = usbPortTable[i];
    // A record a session still works on (a connect that found it gone) is left to it.
    if (p.state.load() != PORT_GONE || now - p.goneTick <= kGoneGraceTicks) continue;
    p.lock();
    const bool owned = p.owner != nullptr || p.outsideJobs > 0;
    p.unlock();
    if (!owned) p.clear();
  }
  for (int i = 0; i < portRecordCount; ++i) {
    UsbPort& p = usbPortTable[i];
    p.lock();
    p.unseen = p.state.load() > PORT_GONE;
    p.unlock();
  }
  portTableLock(0);

  const int count = scanUsbDevices();

  for (int i = 0; i < portRecordCount; ++i) {
    UsbPort& p = usbPortTable[i];
    p.lock();
    const bool unseen = p.unseen;
    p.unlock();
    if (!unseen) continue;
    // Read under the table lock: a connect that finishes meanwhile makes the
    // record connected, and its holder is then told. A held record is released
    // before it is detached (UsbPort::becomeGone).
    portTableLock(1);
    const bool connected = p.state.load() == PORT_CONNECTED;
    if (!connected) {
      p.state.store(PORT_GONE);
      p.goneTick = uint32_t(nowTicks());
    }
    portTableLock(0);
    if (connected) p.takeAway(PORT_GONE);
    portDetached(i);
    p.lock();
    p.unseen = 0;
    p.unlock();
  }
  {
    std::lock_guard lock(rescanMutex);
    rescanRunning = false;
    const uint64_t one = 1;
    for (int fd : rescanWaiters) {
      // A waiter whose descriptor could not be written finds itself off the list.
      [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
    rescanWaiters.clear();
  }
  return count;
}

// ---- the program's table ------------------------------------------------------------------------

void preparePortTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    selectPortTable(productParams().usbtable_product_id);
    prepareUsbFs();
  });
}

void addPortTableCommand() {
  platform::simUsb().addCommand("table", [](const std::vector<std::string>&) {
    preparePortTable();
    // A rescan under way joins the caller, and it may have begun before the caller's last change
    // (a plug): the second call is a scan begun after this one was asked for.
    rescanUsb();
    rescanUsb();
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (!f) return std::string("error: no memory\n");
    dumpPortTable(f);
    fclose(f);
    std::string out(text, size);
    free(text);
    return out;
  });
}
