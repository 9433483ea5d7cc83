#pragma once
// What happens around the port table in the rest of the server: the status
// parameters, LEDs and events of a port (portevents.h), the requests of the
// URB engine (urb.cpp), and the sessions that hold ports (session.cpp).
#include "usbserver/portevents.h"

class UsbPort;
struct ZemSession;

// The URB engine (urb.cpp). Under the record's muxIn, after its descriptor was
// closed: every pending request aborted.
void abortPendingRequests(UsbPort& port);
// The record's descriptor was closed: the kernel holds no part of its requests any more.
void urbsKilled(UsbPort& port);
// Under the record's muxIn: the request list is emptied, its requests released
// (those the kernel still holds when they come back).
void releaseRequestList(UsbPort& port);
// The owner of the record lost it (the notice CMD_PORT_GONE); owner is a ZemSession.
// In the owner's thread.
void sendPortGone(ZemSession* owner, int index, int port);
// The device watch of the record leaves its owner's event set; in the owner's thread.
void removeDeviceWatch(UsbPort& port);
// The read handler of a held device's watch: reaps one finished request.
int usb_srv_poll(ZemSession* watch);
