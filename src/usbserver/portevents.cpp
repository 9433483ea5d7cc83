// The status parameters, LEDs, events and relay codes of the port records,
// the owner's address and the text fields of a record.
#include "usbserver/portevents.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/gpio.h"
#include "notify/notify.h"
#include "notify/relay.h"
#include "params/addrparam.h"
#include "params/lookup.h"
#include "params/product.h"
#include "params/runtime.h"
#include "platform/gpio_port.h"
#include "usbserver/portpower.h"
#include "usbserver/session.h"
#include "usbserver/usbport.h"

int portUsageCount[20];
int connectionLedCount;

namespace {

// Held across each counter step and the LED request it decides, so that two
// threads (two records behind a hub on one port) can neither lose a step nor
// leave the LED showing an older state. Only the GPIO device's mutex is taken
// under it.
std::mutex usageMutex;

constexpr char kAvailable[] = "Available";
constexpr char kNoOwner[] = "- ? -";

// The record's port, or -1 when the operations leave the record alone.
int servedPort(int index) {
  if (index < 0 || index >= portRecordCount) return -1;
  const int port = usbPortTable[index].portNumber;
  const int ports = int(productParams().usb_ports_phy);
  return port >= 1 && port <= ports && port <= int(kMaxUsbPorts) ? port : -1;
}

// Copies text, cut to size - 1 bytes, with control characters as "?": one
// value is one line of the parameter file and of a mail.
void cleanText(const char* text, char* out, size_t size) {
  size_t n = 0;
  for (; text && text[n] && n + 1 < size; ++n) {
    const unsigned char c = static_cast<unsigned char>(text[n]);
    out[n] = c < 0x20 || c == 0x7f ? '?' : char(c);
  }
  out[n] = 0;
}

struct DeviceTexts {
  char manufacturer[64], product[64], serial[64];
};

DeviceTexts textsOf(const UsbPort& record) {
  DeviceTexts t;
  cleanText(record.manufacturer, t.manufacturer, sizeof t.manufacturer);
  cleanText(record.product, t.product, sizeof t.product);
  cleanText(record.serial, t.serial, sizeof t.serial);
  return t;
}

// Status parameters of a record are named with the record index + 1; a
// missing one is skipped.
void setStatus(const char* family, int index, const char* text) {
  if (Param* p = params::member(family, index + 1)) p->set(text, -1);
}

std::string ownerText(int index) {
  auto* p = static_cast<StringParam*>(params::member("usb_owner_", index + 1));
  return p ? p->text() : kNoOwner;
}

void postUsbEvent(uint32_t bits, int port, const DeviceTexts& t, const char* owner) {
  NotifyTask* task = notifyTask.load();
  if (task && NotifyTask::postEvent(task, bits, port, t.manufacturer, t.product, t.serial, owner))
    notifyWake(bits);
}

// Port 1 has codes of its own; every other port uses those of port 2.
void relayCode(int port, uint32_t port1, uint32_t other) { relayOnEvent(port == 1 ? port1 : other); }

bool cardReaderAnswers() {
  uint32_t present = 0;
  return gpioDevice.ioctl(platform::gpioreq::CARD, &present) == 0;
}

int units(int count) { return count % 100; }

}  // namespace

bool hasPerPortLeds() {
  switch (productParams().product_id) {
    case 332: case 337: case 339: case 345: case 347:
    case 353: case 356: case 365: case 366: case 367:
      return true;
    default:
      return false;
  }
}

void clearPortUsage() {
  std::lock_guard lock(usageMutex);
  std::memset(portUsageCount, 0, sizeof portUsageCount);
  connectionLedCount = 0;
}

void readPortUsage(int counts[20], int* leds) {
  std::lock_guard lock(usageMutex);
  std::memcpy(counts, portUsageCount, sizeof portUsageCount);
  *leds = connectionLedCount;
}

void portAttached(int index) {
  const int port = servedPort(index);
  if (port < 0) return;
  const UsbPort& record = usbPortTable[index];
  const DeviceTexts t = textsOf(record);
  postUsbEvent(NOTIFY_USB_ATTACH, port, t, nullptr);
  // Where port 1 is the memory-card reader, main keeps its parameters and LED
  // by the card's presence.
  if (port == 1 && cardReaderAnswers()) return;
  if (hasPerPortLeds()) {
    {
      std::lock_guard lock(usageMutex);
      int& count = portUsageCount[port - 1];
      if (count == 0) gpioDevice.setPortLed(port - 1, 1, 0);
      count += 100;
    }
    if (swFeatures() & FEATURE_BEEPER) gpioDevice.beep(0);
  }
  char id[8];
  setStatus("usb_manu_", index, t.manufacturer[0] ? t.manufacturer : "?");
  setStatus("usb_prod_", index, t.product[0] ? t.product : "?");
  setStatus("usb_sern_", index, t.serial[0] ? t.serial : "?");
  snprintf(id, sizeof id, "%04x", unsigned(record.vendorId) & 0xffff);
  setStatus("usb_vendid_", index, id);
  snprintf(id, sizeof id, "%04x", unsigned(record.productId) & 0xffff);
  setStatus("usb_prodid_", index, id);
  if (auto* slot = static_cast<IntParam*>(params::member("usb_slot_", index + 1)))
    slot->setInRange(port);
  setStatus("usb_owner_", index, kAvailable);
  relayCode(port, RELAY_USB1_ATTACHED, RELAY_USB2_ATTACHED);
}

void portDetached(int index) {
  const int port = servedPort(index);
  if (port < 0) return;
  postUsbEvent(NOTIFY_USB_DETACH, port, textsOf(usbPortTable[index]), nullptr);
  if (hasPerPortLeds()) {
    std::lock_guard lock(usageMutex);
    int& count = portUsageCount[port - 1];
    count -= 100;
    // No connection outlives the port's last device, and the count never
    // stays below 0.
    if (count < 100) count = 0;
    if (count == 0) gpioDevice.setPortLed(port - 1, 0, 0);
  }
  setStatus("usb_manu_", index, "-");
  setStatus("usb_prod_", index, "-");
  setStatus("usb_sern_", index, "-");
  setStatus("usb_vendid_", index, "");
  setStatus("usb_prodid_", index, "");
  if (auto* slot = static_cast<IntParam*>(params::member("usb_slot_", index + 1)))
    slot->setInRange(0);
  setStatus("usb_owner_", index, "-");
  relayCode(port, RELAY_USB1_DETACHED, RELAY_USB2_DETACHED);
}

void portConnected(int index, const char* name) {
  const int port = servedPort(index);
  if (port < 0) return;
  {
    std::lock_guard lock(usageMutex);
    if (hasPerPortLeds()) {
      int& count = portUsageCount[port - 1];
      if (units(count) == 0) gpioDevice.setPortLed(port - 1, 2, 0);
      count += 1;
    } else {
      gpioDevice.setPortLed(0, 1, 0);
      ++connectionLedCount;
    }
  }
  char connected[2], address[16];
  if (getPortText(index, 5, connected, sizeof connected) == 1 &&
      getPortText(index, 4, address, sizeof address) > 0) {
    char owner[64];
    if (name && name[0]) {
      char clean[33];  // the 32 characters of the request's name field
      cleanText(name, clean, sizeof clean);
      snprintf(owner, sizeof owner, "%s (%s)", clean, address);
    } else {
      snprintf(owner, sizeof owner, "%s", address);
    }
    setStatus("usb_owner_", index, owner);
  }
  postUsbEvent(NOTIFY_USB_CONNECT, port, textsOf(usbPortTable[index]), ownerText(index).c_str());
  relayCode(port, RELAY_USB1_CONNECTED, RELAY_USB2_CONNECTED);
}

void releasePort(int index) {
  const int port = servedPort(index);
  if (port < 0) return;
  const UsbPort& record = usbPortTable[index];
  // Parameters are read before the usage lock: only the GPIO mutex goes under it.
  if (hasPerPortLeds()) {
    auto* duration = static_cast<IntParam*>(params::member("zem_poffdura_", port));
    int offTicks = 0;  // tenths of a second
    if (duration && duration->value() > 0) {
      offTicks = duration->value() * 10;
    } else if (record.vendorId == 0x088e && record.productId == 0x5036) {
      offTicks = 300;
    }
    bool lastConnection;
    {
      std::lock_guard lock(usageMutex);
      int& count = portUsageCount[port - 1];
      // A second release of one connection (web release, then the client's
      // disconnect) takes nothing more away.
      if (units(count) != 0) count -= 1;
      lastConnection = units(count) == 0;
      if (lastConnection) gpioDevice.setPortLed(port - 1, count >= 100 ? 1 : 0, 0);
    }
    if (lastConnection && offTicks > 0) armPowerTimer(port - 1, offTicks);
  } else {
    auto* ip = static_cast<Ip4Address*>(ptable::find("ip_addr"));
    const bool addressOk = ip && ip->hasValue() && !ip->isLinkLocal();
    std::lock_guard lock(usageMutex);
    // Never below 0, so that the next connection's end shows the address again.
    if (connectionLedCount > 0) --connectionLedCount;
    if (connectionLedCount == 0) {
      if (addressOk) {
        gpioDevice.showAddressOk();
      } else {
        gpioDevice.showAddressMissing();
      }
    }
  }
  postUsbEvent(NOTIFY_USB_DISCONNECT, port, textsOf(record), ownerText(index).c_str());
  setStatus("usb_owner_", index, kAvailable);
  relayCode(port, RELAY_USB1_RELEASED, RELAY_USB2_RELEASED);
}

int UsbPort::ownerAddress(uint8_t* block, int size) {
  if (!block || size < kPeerBlockSize) return 0;
  int n = 0;
  lock();
  sockaddr_storage peer{};
  if (state.load() == PORT_CONNECTED && owner &&
      sessionPeerAddress(owner, reinterpret_cast<sockaddr*>(&peer), sizeof peer) > 0 &&
      peer.ss_family == AF_INET) {
    const uint8_t head[5] = {3, 4, 0, 0, 0};
    std::memcpy(block, head, sizeof head);
    std::memcpy(block + 5, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, 4);
    n = kPeerBlockSize;
  }
  unlock();
  return n;
}

namespace {

int recordField(UsbPort& p, int field, char* buffer, int size) {
  const bool connected = p.state.load() == PORT_CONNECTED;
  switch (field) {
    case 1:
    case 2:
    case 3: {
      const char* text = field == 1 ? p.manufacturer : field == 2 ? p.product : p.serial;
      if (strnlen(text, sizeof p.manufacturer) < size_t(size)) cleanText(text, buffer, size_t(size));
      break;
    }
    case 4: {
      uint8_t block[kPeerBlockSize];
      if (connected && p.ownerAddress(block, sizeof block) == kPeerBlockSize) {
        snprintf(buffer, size_t(size), "%03d.%03d.%03d.%03d", block[5], block[6], block[7], block[8]);
      } else {
        snprintf(buffer, size_t(size), "----");
      }
      break;
    }
    case 5:
      if (connected && size > 1) snprintf(buffer, size_t(size), "1");
      break;
    case 6:
      snprintf(buffer, size_t(size), "0x%04X", p.deviceDescriptor[10] | p.deviceDescriptor[11] << 8);
      break;
    case 7:
      snprintf(buffer, size_t(size), "0x%04X", p.deviceDescriptor[8] | p.deviceDescriptor[9] << 8);
      break;
    default:
      snprintf(buffer, size_t(size), "id err !!");
      break;
  }
  return int(strlen(buffer));
}

}  // namespace

int getPortText(int index, int field, char* buffer, int size) {
  if (!buffer || size <= 0) return -1;
  buffer[0] = 0;
  if (!portTableLock(1)) return -1;
  int rc = -1;
  if (index >= 0 && index < portRecordCount && usbPortTable[index].state.load() > PORT_GONE)
    rc = recordField(usbPortTable[index], field, buffer, size);
  portTableLock(0);
  return rc;
}
