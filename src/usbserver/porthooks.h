#pragma once
// What happens around the port table in the rest of the server: the status
// parameters, LEDs and events of a port, the requests of the URB engine, and
// the sessions that hold ports. Each does nothing until its part of the server
// exists.
class UsbPort;
struct ZemSession;

// A device was attached to, or detached from, the record of this index.
void portAttached(int index);
void portDetached(int index);
// The record became connected; name is the client's owner name or null.
void portConnected(int index, const char* name);
// The port of this record is given back by its client.
void releasePort(int index);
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
