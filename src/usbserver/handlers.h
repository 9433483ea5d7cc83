#pragma once
// The dispatcher and the command handlers of the USB server. Every handler
// takes the session and the request header, runs in the session's thread and
// returns 0 when the session goes on, -1 when it must end (a reply that could
// not be sent, a body it needs that did not come).
#include <cstdint>

#include "usbserver/protocol.h"

struct ZemSession;

using CommandHandler = int (*)(ZemSession* session, const ZemRequestHeader& request);

// The handler of each command code below kCommandCount; null: the session ends
// without a reply.
constexpr uint32_t kCommandCount = 30;
extern const CommandHandler commandTable[kCommandCount];

// The read handler of a session's socket: reads what the socket holds into the
// session's input buffer and runs every complete request in it.
int dispatchRequest(ZemSession* session);
// Runs one request whose header has been taken from the input: the handler's result.
int runRequest(ZemSession* session, const ZemRequestHeader& request);

// The reply header and its payload (pieces written in one go): 0, or -1 when it
// could not be sent.
int sendReply(ZemSession* session, ZemReplyHeader& reply, const void* payload = nullptr,
              int length = 0);

// CMD_LIST_OLD (old) and CMD_LIST: the number of entries listed, -1 to end.
int listDevices(ZemSession* session, const ZemRequestHeader& request, bool old);
int sendVersion(ZemSession* session, const ZemRequestHeader& request);
int sendCapabilities(ZemSession* session, const ZemRequestHeader& request);
int sendSysName(ZemSession* session, const ZemRequestHeader& request);
int sendTags(ZemSession* session, const ZemRequestHeader& request);
int sendConnectedMap(ZemSession* session, const ZemRequestHeader& request);
int sendPortInfo(ZemSession* session, const ZemRequestHeader& request);
int pingReply(ZemSession* session, const ZemRequestHeader& request);
int connectPort(ZemSession* session, const ZemRequestHeader& request);
int disconnectPort(ZemSession* session, const ZemRequestHeader& request);
int claimInterface(ZemSession* session, const ZemRequestHeader& request);
int releaseInterface(ZemSession* session, const ZemRequestHeader& request);
int configurePort(ZemSession* session, const ZemRequestHeader& request);
int clearHalt(ZemSession* session, const ZemRequestHeader& request);
int resetDevice(ZemSession* session, const ZemRequestHeader& request);

// The tag list payload (ports 1 to usb_ports_phy the session may see, each with
// its zem_tag_ text) in a new[] buffer of *length bytes; null when memory fails.
uint8_t* buildTagList(ZemSession* session, int* length);

// Takes the port from its client (the web interface): every record on the port
// is released and marked for the watchdog's reset, and its holder gets the
// notice CMD_PORT_RELEASE. Returns 1.
int requestPortRelease(int port);
