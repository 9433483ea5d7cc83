#include "usbserver/porthooks.h"

#include "usbserver/usbport.h"

void portAttached(int) {}
void portDetached(int) {}
void releasePort(int) {}
void abortPendingRequests(UsbPort&) {}
void releaseRequestList(UsbPort& port) { port.requests = nullptr; }
void sendPortGone(ZemSession*, int, int) {}
void removeDeviceWatch(UsbPort& port) { port.watch = nullptr; }
