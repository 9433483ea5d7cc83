/*
 * Gives the port hooks fixed answers. The attach, detach, connect and release hooks do nothing.
 * The key lookups return 0 without writing their buffers, and each admission check returns 1.
 */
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

// Access checks: everything is admitted until the checks exist.
int cryptKeyFor(int, uint32_t, char[14]) { return 0; }
int sha1KeyFor(int, uint32_t, uint8_t[20]) { return 0; }
int portKeyAccepted(int, uint32_t, bool, const uint8_t*, int) { return 1; }
int portIdsAllowed(int, int) { return 1; }
int vendProdAllowed(int, int) { return 1; }
int portVlanAllowed(int, const ZemSession*) { return 1; }
// No port asks for TLS or a pre-reset, and portWithheld reports 0 for every port.
bool portNeedsTls(int) { return false; }
bool portPreReset(int) { return false; }
int portWithheld(int) { return 0; }
