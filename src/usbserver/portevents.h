#pragma once
// The four moments of a port record that are shown outside the USB server: a
// device attached or detached, the port connected to a client or released.
// Each updates the record's status parameters (usb_manu_N ... usb_owner_N,
// N = record index + 1), the port LEDs, beeper and status LED, queues an event
// for "Notify" and hands a code to the relay; a release also powers the port
// off for a while. Each does nothing for an index outside the table or a
// record whose port is not 1 to usb_ports_phy.
//
// Texts from a device or a client reach the parameters and events with their
// control characters replaced by "?".
#include <cstdint>

// Called by the rescan when a record got its device.
void portAttached(int index);
// Called when the record's device went (rescan, a node that cannot be opened).
void portDetached(int index);
// The record became connected; name is the client's owner name or null. It
// reads the owner's address (table lock, then the record's muxIn): the
// caller holds neither.
void portConnected(int index, const char* name);
// The port of this record is given back (disconnect, session end, take-away,
// web release). Safe under the record's muxIn: it takes neither that nor the
// table lock.
void releasePort(int index);

// Per port 1..20 (element port - 1): the hundreds count the devices attached,
// the units the connections. connectionLedCount counts the connections of
// products without per-port LEDs. Both change only under one lock of their
// own, together with the LED request each step decides.
extern int portUsageCount[20];
extern int connectionLedCount;
// Clears both (the listener's start).
void clearPortUsage();
// Both as they stand, read under their lock.
void readPortUsage(int counts[20], int* leds);

// Whether the product shows each port's state on its own LED.
bool hasPerPortLeds();

// One field of a record as text into buffer (size bytes, terminator included):
// 1 manufacturer, 2 product, 3 serial (empty when they do not fit), 4 the
// holder's IPv4 address "%03d.%03d.%03d.%03d" or "----", 5 "1" while
// connected, 6 idProduct and 7 idVendor as "0x%04X", any other "id err !!".
// The text's length, or -1 for an index outside the table or a record that is
// empty or gone. Takes the table lock (and the record's muxIn under it).
int getPortText(int index, int field, char* buffer, int size);
