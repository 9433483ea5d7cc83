#pragma once
// A client session of the USB server. Each accepted connection is served by
// its own "UsbSrvdPrcs" task, which owns one ZemSession: it waits on the
// client's socket and on the usbfs descriptors of the devices it holds, all
// registered in the task's event set. A held device's registration is a
// ZemSession record too (a "device watch"), of which only the fields marked *
// are used.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "core/task.h"

class Connection;
class Task;
struct ZemSession;

// The read handler of a registration: dispatchRequest for the client's socket,
// usb_srv_poll for a device. Negative: the session ends.
using ZemReadHandler = int (*)(ZemSession* record);

struct ZemSession {
  EpollEntry entry;                 // * fd, owner (this record) and sessionEventCallback
  ZemReadHandler readHandler = nullptr;  // *
  uint32_t events = 0;              // * the events of the last wake-up
  uint32_t watched = 0;             // * the events the registration asks for
  int32_t error = 0;                // * 0, or -1 after the read handler failed
  int32_t recordIndex = -1;         // * the port record of a device watch
  int epollFd = -1;                 // the session task's event set
  Task* task = nullptr;             // the owning UsbSrvdPrcs
  Connection* connection = nullptr; // the client's connection (null in a device watch)
  uint32_t pingValue = 0;
  std::atomic<int64_t> lastActivity{0};  // ticks of the last request
  uint32_t challenge = 0;           // request id of the last VERSION or CAPABILITIES
  uint8_t tlsNoted = 1;             // 0: a TLS session whose description is still to be noted
};

// Process-wide values of the server.
extern std::atomic<int> sessionCount;     // existing sessions
extern std::atomic<int> runningSessions;  // sessions inside their run loop
constexpr int kMaxSessions = 60;          // a 61st session is served, a 62nd is not

// The session's VLAN: the VLAN id of the listener slot its connection was
// accepted on, -1 without VLAN.
int sessionVlanId(const ZemSession* session);
// Whether the session's connection runs TLS.
bool sessionIsTls(const ZemSession* session);
// The client's socket address: an IPv4-mapped IPv6 peer as an IPv4 address (16
// bytes), another IPv6 peer as a 28-byte IPv6 address; its length, or 0 when it
// does not fit or the family is neither.
int sessionPeerAddress(const ZemSession* session, sockaddr* address, int size);

// Session I/O (implemented with the session task). Time limits in milliseconds.
// Reads until n bytes arrived, each read waiting up to ms: n, or the first result below 1.
int recvAll(ZemSession* session, void* buffer, int n, int ms);
// All bytes, or the whole vector, in one go; the count, or a result below 1.
int sendAll(ZemSession* session, const void* buffer, int n, int ms);
int sendVec(ZemSession* session, const struct iovec* vectors, int count, int ms);
// Reads and drops n bytes through a small fixed buffer: 1 when all came.
int drainBytes(ZemSession* session, int64_t n);
// One wait of the session task: the session's error flag when negative, else
// the number of events handled (0: time-out).
int sessionWait(ZemSession* session, int ms);

// Device watches: a held device's usbfs descriptor in its holder's event set.
ZemSession* newDeviceWatch(int fd, int recordIndex);
int addToSessionSet(ZemSession* session, ZemSession* record);
int watchReadable(ZemSession* record);
int watchWritable(ZemSession* record);
void setReadHandler(ZemSession* record, ZemReadHandler handler);
void removeWatch(ZemSession** record);
