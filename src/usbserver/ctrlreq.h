#pragma once
// Control transfers. A CMD_SUBMIT_URB of transfer type 2 is not queued: it is
// done at once and its answer is the reply to the request. A client that
// holds the port may run any control request: SET_INTERFACE and CLEAR_FEATURE
// (endpoint halt) become their usbfs calls, so that the kernel knows; device,
// configuration and string descriptors are answered from the port record where
// it can; the rest goes to the device unchanged. A client that does not hold
// the port may read the descriptors and send the vendor request 0xc0/1.
#include "core/buffer.h"
#include "usbserver/protocol.h"

struct ZemSession;

// Largest data stage of a control transfer (wLength).
constexpr int kMaxControlData = 65535;

// Runs the control request of a submission whose record is a valid port
// record; its OUT bytes (setup and data) are still to be read. Fills status
// and code of reply and puts the IN data into in. The number of IN bytes to
// send after the header: 0 when none, -1 after a memory fault.
int processCtrlReq(ZemSession* session, const ZemUrbHeader& urb, ZemReplyHeader& reply, Buffer& in);
