// The dispatcher: request headers out of the session's input buffer, one
// handler per command code.
#include <sys/uio.h>

#include "core/ticks.h"
#include "core/tlsconn.h"
#include "usbserver/handlers.h"
#include "usbserver/session.h"
#include "usbserver/urb.h"

namespace {

// Commands that are taken without effect and without reply.
int ignoreRequest(ZemSession*, const ZemRequestHeader&) { return 0; }

int listNew(ZemSession* s, const ZemRequestHeader& h) { return listDevices(s, h, false) < 0 ? -1 : 0; }
int listOld(ZemSession* s, const ZemRequestHeader& h) { return listDevices(s, h, true) < 0 ? -1 : 0; }

}  // namespace

const CommandHandler commandTable[kCommandCount] = {
    nullptr,            // 0
    sendVersion,        // 1 CMD_VERSION
    listOld,            // 2 CMD_LIST_OLD
    ignoreRequest,      // 3
    claimInterface,     // 4 CMD_CLAIM_INTERFACE
    releaseInterface,   // 5 CMD_RELEASE_INTERFACE
    disconnectPort,     // 6 CMD_DISCONNECT
    ignoreRequest,      // 7
    submitUrb,          // 8 CMD_SUBMIT_URB
    cancelUrb,          // 9 CMD_CANCEL_URB
    nullptr,            // 10
    unlinkEndpoint,     // 11 CMD_UNLINK_ENDPOINT
    clearHalt,          // 12 CMD_CLEAR_HALT
    resetDevice,        // 13 CMD_RESET_DEVICE
    nullptr,            // 14
    nullptr,            // 15
    pingReply,          // 16 CMD_PING
    nullptr,            // 17 CMD_PORT_GONE: the server's own notice
    ignoreRequest,      // 18
    nullptr,            // 19 CMD_PORT_RELEASE: the server's own notice
    ignoreRequest,      // 20
    configurePort,      // 21 CMD_CONFIGURE
    sendTags,           // 22 CMD_GET_TAGS
    sendConnectedMap,   // 23 CMD_GET_CONNECTED
    sendSysName,        // 24 CMD_GET_SYSNAME
    connectPort,        // 25 CMD_CONNECT
    sendPortInfo,       // 26 CMD_GET_PORT_INFO
    sendCapabilities,   // 27 CMD_CAPABILITIES
    nullptr,            // 28
    listNew,            // 29 CMD_LIST
};

int runRequest(ZemSession* s, const ZemRequestHeader& h) {
  const CommandHandler handler = h.command < kCommandCount ? commandTable[h.command] : nullptr;
  if (!handler) return -1;
  const int rc = handler(s, h);
  // The challenge of the port keys: the request id of a version request answered.
  if (h.command == CMD_VERSION || h.command == CMD_CAPABILITIES) s->challenge = rc >= 0 ? h.requestId : 0;
  return rc;
}

int dispatchRequest(ZemSession* s) {
  if (!s || !s->input) return -1;
  // The socket is readable: a first read may wait a moment (a TLS record in
  // pieces); an end of the stream shows here.
  bool ended = fillInput(s, 1) < 0;
  // The requests of one wake-up share one reading of the clock for their activity.
  const int64_t now = nowTicks();
  // Every complete request already read, or already decrypted, runs before the
  // session waits on its socket again; a partial header waits for its rest.
  while (s->inEnd - s->inStart >= kRequestHeaderSize) {
    const ZemRequestHeader h = ZemRequestHeader::decode(s->input.get() + s->inStart);
    s->inStart += kRequestHeaderSize;
    s->lastActivity = now;
    if (runRequest(s, h) < 0) return -1;
    // Once the buffered requests are done: bytes a TLS session holds but has not
    // handed out, and the rest of a socket that filled the buffer, are read here,
    // since the socket's readiness may not show them. (What the socket receives
    // meanwhile makes it readable again.)
    if (!ended && s->inEnd - s->inStart < kRequestHeaderSize &&
        (s->connection->tlsHoldsInput() || s->inEnd == kInputBufferSize) && fillInput(s, 0) < 0)
      ended = true;
  }
  return ended ? -1 : 0;
}

int sendReply(ZemSession* s, ZemReplyHeader& reply, const void* payload, int length) {
  uint8_t header[kReplyHeaderSize];
  reply.payloadLength = uint32_t(length > 0 ? length : 0);
  reply.encode(header);
  iovec pieces[2] = {{header, sizeof header}, {const_cast<void*>(payload), size_t(reply.payloadLength)}};
  const int count = length > 0 && payload ? 2 : 1;
  const int want = kReplyHeaderSize + (count == 2 ? length : 0);
  return sendVec(s, pieces, count, 10000) == want ? 0 : -1;
}
