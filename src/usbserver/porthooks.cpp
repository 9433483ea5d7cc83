#include "usbserver/porthooks.h"

#include <cerrno>

#include "platform/usb_host.h"
#include "usbserver/access.h"
#include "usbserver/session.h"
#include "usbserver/usbport.h"

void portAttached(int) {}
void portDetached(int) {}
void portConnected(int, const char*) {}
void releasePort(int) {}
void abortPendingRequests(UsbPort&) {}
void releaseRequestList(UsbPort& port) { port.requests = nullptr; }

// Until the URB engine exists nothing is ever submitted: the watch of a held
// device only notices that the device went away.
void UsbPort::dropPending() {}
int usb_srv_poll(ZemSession* watch) {
  if (!watch || !isRecordIndex(watch->recordIndex)) return -1;
  UsbPort& port = usbPortTable[watch->recordIndex];
  if (port.watch != watch) return -1;
  void* urb = nullptr;
  if (platform::usbHost().ioctl(watch->entry.fd, platform::usbreq::REAPURBNDELAY, &urb) < 0 &&
      errno == ENODEV)
    port.takeAway();
  return 0;
}

// Access checks: everything is admitted until the checks exist.
int cryptKeyFor(int, uint32_t, char[14]) { return 0; }
int sha1KeyFor(int, uint32_t, uint8_t[20]) { return 0; }
int portKeyAccepted(int, uint32_t, bool, const uint8_t*, int) { return 1; }
int portIdsAllowed(int, int) { return 1; }
int vendProdAllowed(int, int) { return 1; }
int portVlanAllowed(int, const ZemSession*) { return 1; }
bool portNeedsTls(int) { return false; }
bool portPreReset(int) { return false; }
int portWithheld(int) { return 0; }
