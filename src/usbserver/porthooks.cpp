#include "usbserver/porthooks.h"

#include "usbserver/portpower.h"
#include "usbserver/usbport.h"

void abortPendingRequests(UsbPort&) {}
void releaseRequestList(UsbPort& port) { port.requests = nullptr; }
void sendPortGone(ZemSession*, int, int) {}
void removeDeviceWatch(UsbPort& port) { port.watch = nullptr; }

// Until the sessions arm and end power-off periods, a release leaves the power on.
__attribute__((weak)) void armPowerTimer(int, int) {}
