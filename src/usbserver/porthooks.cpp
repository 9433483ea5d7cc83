#include "usbserver/porthooks.h"

#include <cerrno>

#include "platform/usb_host.h"
#include "usbserver/access.h"
#include "usbserver/session.h"
#include "usbserver/usbport.h"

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
