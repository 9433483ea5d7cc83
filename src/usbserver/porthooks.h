#pragma once
// What happens around the port table in the rest of the server: the status
// parameters, LEDs and events of a port (portevents.h), the requests of the
// URB engine, and the sessions that hold ports. Each of the latter does
// nothing until its part of the server exists.
#include "usbserver/portevents.h"

class UsbPort;
struct ZemSession;

// Under the record's muxIn: every pending request aborted, its URBs marked gone.
void abortPendingRequests(UsbPort& port);
// The request list is emptied: its requests are released.
void releaseRequestList(UsbPort& port);
// The owner of the record lost it (the notice CMD_PORT_GONE); owner is a ZemSession.
// In the owner's thread.
void sendPortGone(ZemSession* owner, int index, int port);
// The device watch of the record leaves its owner's event set; in the owner's thread.
void removeDeviceWatch(UsbPort& port);
// The read handler of a held device's watch: reaps one finished request.
int usb_srv_poll(ZemSession* watch);
