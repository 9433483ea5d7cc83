// Port records, their locks and the string cache.
#include "usbserver/usbport.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/ticks.h"
#include "platform/paths.h"
#include "platform/usb_host.h"
#include "usbserver/porthooks.h"
#include "usbserver/quirks.h"
#include "usbserver/session.h"

// Fixed table of port records; only the first portRecordCount are in use (isRecordIndex, the
// dump), while clearPortTable and index() cover the whole array.
UsbPort usbPortTable[kPortTableSize];
// Defaults match the default case of selectPortTable: 5 records, hub level limit 1.
int portRecordCount = 5;
int hubLevelLimit = 1;

namespace {

// Guards record state changes made by the rescan and by takeAwayHere. Where both are taken, this
// lock is always taken before a record's muxIn.
pthread_mutex_t tableMutex = PTHREAD_MUTEX_INITIALIZER;

// Frees a configuration array and the descriptor cache list. Both may be null. It is called after
// the record's lock is released, once the record no longer points at them.
void freeTables(ConfigEntry* configs, DescriptorCacheEntry* cache) {
  delete[] configs;
  while (cache) {
    DescriptorCacheEntry* next = cache->next;
    delete[] cache->bytes;
    delete cache;
    cache = next;
  }
}

}  // namespace

// Sets the record count and hub level limit from the table's product id; any id not listed gets 5
// and 1. For example, 353 gives 40 records with limit 2. The limit is used by sameDevice.
void selectPortTable(uint32_t usbtableProductId) {
  switch (usbtableProductId) {
    case 346: case 357: portRecordCount = 6; hubLevelLimit = 2; break;
    case 347: case 366: case 367: portRecordCount = 12; hubLevelLimit = 0; break;
    case 353: portRecordCount = 40; hubLevelLimit = 2; break;
    case 356: portRecordCount = 16; hubLevelLimit = 2; break;
    case 365: portRecordCount = 10; hubLevelLimit = 0; break;
    default: portRecordCount = 5; hubLevelLimit = 1; break;
  }
}

// Clears every record in the array, not just the first portRecordCount. Each clear also takes the
// record lock inside the table lock.
void clearPortTable() {
  portTableLock(1);
  for (UsbPort& p : usbPortTable) p.clear();
  portTableLock(0);
}

// Returns 1 on success. On failure it returns 0 and prints the pthread error; callers here ignore
// the result.
int portTableLock(int lock) {
  int rc = lock ? pthread_mutex_lock(&tableMutex) : pthread_mutex_unlock(&tableMutex);
  if (rc != 0) {
    fprintf(stderr, "portTableLock error:0x%x\n", rc);
    return 0;
  }
  return 1;
}

bool isRecordIndex(int index) { return index >= 0 && index < portRecordCount; }

// The record must still carry this port number and be in a state above PORT_GONE, so a cleared or
// vanished record does not match.
bool isPortRecord(int index, int port) {
  if (!isRecordIndex(index)) return false;
  // Under the table lock: a rescan fills and clears records under it.
  portTableLock(1);
  const bool ok = usbPortTable[index].portNumber == port && usbPortTable[index].state.load() > PORT_GONE;
  portTableLock(0);
  return ok;
}

// ---- records ---------------------------------------------------------------------

UsbPort::UsbPort() : configs(nullptr), cache(nullptr) {
  // muxIn is initialised before init() so the record's lock works from the start.
  pthread_mutex_init(&muxIn, nullptr);
  init();
}

// Frees only the tables the record still owns; takeFrom nulls them in the record it took them
// from.
UsbPort::~UsbPort() {
  freeTables(configs, cache);
  pthread_mutex_destroy(&muxIn);
}

// In the standard USB device descriptor, idVendor is bytes 8–9 and idProduct is bytes 10–11,
// little-endian.
uint32_t UsbPort::quirks() const {
  const uint8_t* d = deviceDescriptor;
  return deviceQuirks(d[8] | d[9] << 8, d[10] | d[11] << 8);
}

// Returns -1 for any UsbPort outside usbPortTable, such as a temporary record filled by a scan.
int UsbPort::index() const {
  if (this < usbPortTable || this >= usbPortTable + kPortTableSize) return -1;
  return int(this - usbPortTable);
}

// Resets the fields without freeing configs or cache. clear() saves those pointers first so they
// are not lost.
void UsbPort::init() {
  state.store(PORT_EMPTY);
  speed = 0;
  unseen = 0;
  goneTick = 0;
  busNumber = hubLevel = devpathCode = deviceNumber = 0;
  parent = -1;
  versionMajor = versionMinor = 0;
  deviceClass = deviceSubClass = 0;
  vendorId = productId = 0;
  bcdDeviceHigh = bcdDeviceLow = 0;
  manufacturer[0] = product[0] = serial[0] = 0;
  maxPower = 0;
  devMajor = devMinor = 0;
  fd = -1;
  resetMark = 0;
  portNumber = 0;
  languageKnown = 0;
  languageId = 0;
  configIndex = -1;
  configs = nullptr;
  configCount = 0;
  cache = nullptr;
  // Only the control endpoint is marked present, in both directions; the other endpoint types
  // start at 0.
  for (int t = 0; t < 4; ++t) epIn[t] = epOut[t] = t == EP_CONTROL ? 1 : 0;
  configurationCount = interfaceCount = 0;
  video = 0;
  watch = nullptr;
  owner = nullptr;
  outsideJobs = 0;
  requests = nullptr;
}

void UsbPort::clear() {
  lock();
  ConfigEntry* oldConfigs = configs;
  DescriptorCacheEntry* oldCache = cache;
  // Closed first: the kernel then holds none of the requests' buffers.
  closeDevice();
  // The request list is released only after the close, so no request buffer is still held by the
  // kernel.
  if (requests) releaseRequestList(*this);
  // init() leaves the device descriptor alone, so it is zeroed here.
  memset(deviceDescriptor, 0, sizeof deviceDescriptor);
  init();
  unlock();
  // Freed outside the record lock, using the pointers saved before init() nulled them.
  freeTables(oldConfigs, oldCache);
}

int UsbPort::lock() {
  int rc = pthread_mutex_lock(&muxIn);
  if (rc != 0) {
    fprintf(stderr, "%s error:0x%x", "muxIn", rc);
    return 0;
  }
  return 1;
}

int UsbPort::unlock() { return pthread_mutex_unlock(&muxIn) == 0 ? 1 : 0; }

// Copies a scanned record's identity into this one. The descriptor, watch, owner and request list
// are not carried over, and state is left unchanged. The two locks are taken one after the other,
// never together.
void UsbPort::takeFrom(UsbPort& s) {
  lock();
  speed = s.speed;
  goneTick = 0;
  busNumber = s.busNumber;
  hubLevel = s.hubLevel;
  parent = s.parent;
  devpathCode = s.devpathCode;
  deviceNumber = s.deviceNumber;
  versionMajor = s.versionMajor;
  versionMinor = s.versionMinor;
  deviceClass = s.deviceClass;
  deviceSubClass = s.deviceSubClass;
  vendorId = s.vendorId;
  productId = s.productId;
  bcdDeviceHigh = s.bcdDeviceHigh;
  bcdDeviceLow = s.bcdDeviceLow;
  memcpy(manufacturer, s.manufacturer, sizeof manufacturer);
  memcpy(product, s.product, sizeof product);
  memcpy(serial, s.serial, sizeof serial);
  maxPower = s.maxPower;
  devMajor = s.devMajor;
  devMinor = s.devMinor;
  fd = -1;
  resetMark = 0;
  portNumber = s.portNumber;
  languageKnown = s.languageKnown;
  languageId = s.languageId;
  memcpy(deviceDescriptor, s.deviceDescriptor, sizeof deviceDescriptor);
  configIndex = s.configIndex;
  configs = s.configs;
  configCount = s.configCount;
  cache = s.cache;
  memcpy(epIn, s.epIn, sizeof epIn);
  memcpy(epOut, s.epOut, sizeof epOut);
  configurationCount = s.configurationCount;
  interfaceCount = s.interfaceCount;
  video = s.video;
  watch = nullptr;
  owner = nullptr;
  requests = nullptr;
  unseen = 0;
  unlock();
  // The tables belong to this record now.
  s.lock();
  s.configs = nullptr;
  s.cache = nullptr;
  s.unlock();
}

// With out set, it opens a separate descriptor for one request and leaves fd untouched. Without
// out, it opens the record's own descriptor: it returns 0 if one is already open, and a failed
// open marks the record gone. For example, bus 1 device 5 gives "/dev/bus/usb/001/005" before
// platform::path.
int UsbPort::openDevice(int flags, int* out) {
  // A request of a client that does not hold the record may run while the rescan
  // clears it: the node's numbers are read under the record's lock.
  lock();
  const int bus = busNumber, device = deviceNumber;
  unlock();
  char node[64];
  snprintf(node, sizeof node, "%s%03d/%03d", "/dev/bus/usb/", bus, device);
  const std::string nodePath = platform::path(node);
  platform::UsbHost& host = platform::usbHost();
  if (out) {
    // A descriptor for one request: the record is not this request's business.
    int d = host.open(nodePath.c_str(), flags);
    if (d < 0) return 0;
    *out = d;
    return 1;
  }
  // fd is read without the record lock.
  if (fd >= 0) return 0;
  int d = host.open(nodePath.c_str(), flags);
  if (d >= 0) {
    fd = d;
    return 1;
  }
  // errno is saved because becomeGone makes more calls that may change it before the caller reads
  // it.
  const int error = errno;
  becomeGone();
  errno = error;
  return 0;
}

void UsbPort::becomeGone() {
  const int was = state.load();
  const int i = index();
  if (was == PORT_CONNECTED) {
    // Its client is told first: a held record is never just dropped. The release
    // comes before the detach, so that it reports the holder and the record's
    // owner text ends as "-" (no device), not "Available".
    takeAway(PORT_GONE);
  } else {
    // A record nobody holds just changes state, with the time noted in goneTick.
    portTableLock(1);
    state.store(PORT_GONE);
    goneTick = uint32_t(nowTicks());
    portTableLock(0);
  }
  // portDetached is called only for records that were visible to clients, that is available or
  // connected.
  if (was == PORT_AVAILABLE || was == PORT_CONNECTED) portDetached(i);
}

// Returns 0 if no descriptor is open. After the close, urbsKilled accounts for the parts the
// kernel held on it.
int UsbPort::closeDevice() {
  if (fd < 0) return 0;
  platform::usbHost().close(fd);
  fd = -1;
  urbsKilled(*this);
  return 1;
}

// Compares the identity fields but not the device number or strings. If only the device number
// differs, the hub level decides. With limit 1, a record at level 1 counts as a new device, while
// one at level 2 stays the same and takes the new number.
int UsbPort::sameDevice(const UsbPort& s) {
  lock();
  int same = busNumber == s.busNumber && hubLevel == s.hubLevel && parent == s.parent &&
             devpathCode == s.devpathCode && versionMajor == s.versionMajor &&
             versionMinor == s.versionMinor && deviceClass == s.deviceClass &&
             deviceSubClass == s.deviceSubClass && vendorId == s.vendorId &&
             productId == s.productId && bcdDeviceHigh == s.bcdDeviceHigh &&
             bcdDeviceLow == s.bcdDeviceLow;
  if (same && deviceNumber != s.deviceNumber) {
    // Re-enumerated: near the root a new device, deeper down the same one.
    if (hubLevel <= hubLevelLimit) {
      same = 0;
    } else {
      deviceNumber = s.deviceNumber;
    }
  }
  if (same) unseen = 0;
  unlock();
  return same;
}

void UsbPort::takeAway(UsbPortState after) {
  const int i = index();
  // Acts only on a table record that is connected. The work is handed to onRecordThread with the
  // record index.
  if (i < 0 || state.load() != PORT_CONNECTED) return;
  onRecordThread(i, [this, after] {
    takeAwayHere(after);
    return 0;
  });
}

void UsbPort::takeAwayHere(UsbPortState after) {
  const int i = index();
  lock();
  // Checked again under the lock, because the record may have changed while the call was queued.
  if (state.load() != PORT_CONNECTED) {
    unlock();
    return;
  }
  ZemSession* holder = owner;
  unlock();
  // The watch leaves the event set before its descriptor closes.
  removeDeviceWatch(*this);
  // Closing after the watch is removed means no reap runs on a closed descriptor.
  closeDevice();
  lock();
  // Pending requests are aborted under the record lock, since searches of the list also hold
  // muxIn.
  abortPendingRequests(*this);
  unlock();
  releasePort(i);
  // The holder lets go together with the state: a connected record always has its
  // holder, so nobody borrows it half taken away.
  portTableLock(1);
  lock();
  owner = nullptr;
  state.store(after);
  if (after == PORT_GONE) goneTick = uint32_t(nowTicks());
  unlock();
  portTableLock(0);
  // No lock is held across the write.
  if (holder) sendPortGone(holder, i, portNumber);
}

// ---- the string cache -------------------------------------------------------------------

int usbControl(int node, uint8_t bRequest, uint8_t bmRequestType, uint16_t wValue, uint16_t wIndex,
               void* buffer, uint16_t wLength, unsigned timeoutMs) {
  // Returns -1 when there is no descriptor; otherwise the control ioctl's result.
  if (node < 0) return -1;
  usbdevfs_ctrltransfer ct{};
  ct.bRequestType = bmRequestType;
  ct.bRequest = bRequest;
  ct.wValue = wValue;
  ct.wIndex = wIndex;
  ct.wLength = wLength;
  ct.timeout = timeoutMs;
  ct.data = buffer;
  return platform::usbHost().ioctl(node, platform::usbreq::CONTROL, &ct);
}

// Sends a standard GET_DESCRIPTOR (request 6, device-to-host) for string descriptor type 3 at this
// index. Index 0xEE is never asked of devices with QUIRK_NEVER_ASK_OS_STRING.
int UsbPort::fetchString(int node, uint16_t language, uint8_t index, uint8_t* buffer, int length) {
  if (index == 0xEE && (quirks() & QUIRK_NEVER_ASK_OS_STRING)) return -1;
  int rc = usbControl(node, 6, 0x80, uint16_t(0x300 + index), language, buffer, uint16_t(length), 1000);
  // Results from 0 to 254 are passed back. Only an answer whose length equals its own bLength byte
  // is cached.
  if (rc >= 0 && rc <= 254) {
    if (rc > 0 && rc == buffer[0]) cacheDescriptor(language, index, buffer, rc);
    return rc;
  }
  // A failure, or an answer longer than 254, is cached as an empty entry. cacheDescriptor keeps
  // the first entry for a language and index, so that result stays.
  cacheDescriptor(language, index, nullptr, 0);
  return rc < 0 ? rc : -1;
}

// Learns the language once from string 0, taking the first LANGID at bytes 2–3. It then turns the
// UTF-16LE text into chars, writing '?' for any unit with a non-zero high byte. For example, 10
// bytes with bLength 10 give 4 chars; with size 3 only 2 chars and the NUL are written.
int UsbPort::stringText(uint8_t index, char* text, int size) {
  if (index == 0 || !text || size <= 0) return -1;
  uint8_t buffer[256];
  if (!languageKnown) {
    int rc = fetchString(fd, 0, 0, buffer, 4);
    if (rc < 4 || buffer[0] < 4) return -1;
    languageId = uint16_t(buffer[2] | buffer[3] << 8);
    languageKnown = 1;
  }
  int rc = fetchString(fd, languageId, index, buffer, 255);
  if (rc < 0) return -1;
  // The device's own length counts only as far as it answered.
  const int length = rc < buffer[0] ? rc : buffer[0];
  int chars = length > 2 ? (length - 2) / 2 : 0;
  if (chars > size - 1) chars = size - 1;
  for (int i = 0; i < chars; ++i) {
    const uint8_t lo = buffer[2 + 2 * i], hi = buffer[3 + 2 * i];
    text[i] = hi ? '?' : char(lo);
  }
  text[chars] = 0;
  return chars;
}

// New entries are pushed at the head, and a duplicate language and index is ignored. A length of 0
// or less stores an entry with no bytes.
void UsbPort::cacheDescriptor(uint16_t language, uint8_t index, const uint8_t* bytes, int length) {
  lock();
  for (DescriptorCacheEntry* e = cache; e; e = e->next) {
    if (e->languageId == language && e->index == index) {
      unlock();
      return;
    }
  }
  auto* e = new DescriptorCacheEntry{cache, index, language, length > 0 ? length : 0, nullptr};
  if (e->length) {
    e->bytes = new uint8_t[size_t(e->length)];
    memcpy(e->bytes, bytes, size_t(e->length));
  }
  cache = e;
  unlock();
}

// Language 0 matches any language. Returns the smaller of the two lengths, 0 for a cached failure,
// and -1 when nothing is cached.
int UsbPort::cachedDescriptor(uint16_t language, uint8_t index, uint8_t* buffer, int length) {
  lock();
  int rc = -1;
  for (DescriptorCacheEntry* e = cache; e; e = e->next) {
    if (e->index != index || (language != 0 && e->languageId != language)) continue;
    rc = e->length < length ? e->length : length;
    if (rc < 0) rc = 0;
    if (rc) memcpy(buffer, e->bytes, size_t(rc));
    break;
  }
  unlock();
  return rc;
}

// Bytes 14–16 of the device descriptor are the manufacturer, product and serial string indexes.
// The text is thrown away; only the cache is filled.
void UsbPort::prefetchStrings() {
  char text[128];
  for (uint8_t i : {deviceDescriptor[14], deviceDescriptor[15], deviceDescriptor[16]})
    if (i) stringText(i, text, sizeof text);
  if (versionMajor > 1 && !(quirks() & QUIRK_NO_OS_STRING)) stringText(0xEE, text, sizeof text);
}

// ---- the configuration table ---------------------------------------------------------------

int UsbPort::configDescriptor(int i, uint8_t out[9]) {
  // Copies the 9-byte configuration descriptor. Returns 0 when there is no table or i is out of
  // range.
  lock();
  const int ok = configs && i >= 0 && i < configCount;
  if (ok) memcpy(out, configs[i].descriptor, 9);
  unlock();
  return ok;
}

void UsbPort::setConfigDescriptor(int i, const uint8_t descriptor[9]) {
  lock();
  if (configs && i >= 0 && i < configCount) memcpy(configs[i].descriptor, descriptor, 9);
  unlock();
}

int UsbPort::configInterfaces(int i, uint8_t* out, int max) {
  lock();
  int n = 0;
  if (configs && i >= 0 && i < configCount) {
    n = configs[i].interfaceCount < max ? configs[i].interfaceCount : max;
    memcpy(out, configs[i].interfaces, size_t(n > 0 ? n : 0));
  }
  unlock();
  return n;
}

// Byte 5 of a configuration descriptor is bConfigurationValue. Returns the first matching index,
// or -1.
int UsbPort::configByValue(int value) {
  lock();
  int found = -1;
  for (int i = 0; configs && i < configCount && found < 0; ++i)
    if (configs[i].descriptor[5] == value) found = i;
  unlock();
  return found;
}

// ---- the dump --------------------------------------------------------------------------------

void dumpPortTable(FILE* out) {
  // The dump holds only the table lock, not each record's lock, and skips empty records.
  portTableLock(1);
  fprintf(out, "records %d hub level limit %d\n", portRecordCount, hubLevelLimit);
  for (int i = 0; i < portRecordCount; ++i) {
    UsbPort& p = usbPortTable[i];
    if (p.state.load() == PORT_EMPTY) continue;
    fprintf(out,
            "%d: state %d port %d bus %d dev %d level %d path 0x%x id %04x:%04x bcd %02x%02x "
            "usb %d.%02d class %02x/%02x speed %d power %dmA configs %d/%d interfaces %d video %d "
            "in %d/%d/%d/%d out %d/%d/%d/%d manufacturer \"%s\" product \"%s\" serial \"%s\"\n",
            i, p.state.load(), p.portNumber, p.busNumber, p.deviceNumber, p.hubLevel, unsigned(p.devpathCode),
            unsigned(p.vendorId), unsigned(p.productId), p.bcdDeviceHigh, p.bcdDeviceLow, p.versionMajor,
            p.versionMinor, unsigned(p.deviceClass), unsigned(p.deviceSubClass), p.speed, p.maxPower,
            p.configurationCount, p.configCount, p.interfaceCount, p.video, p.epIn[0], p.epIn[1], p.epIn[2],
            p.epIn[3], p.epOut[0], p.epOut[1], p.epOut[2], p.epOut[3], p.manufacturer, p.product, p.serial);
  }
  portTableLock(0);
}
