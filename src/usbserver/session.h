#pragma once
// A client session of the USB server. Each accepted connection is served by
// its own "UsbSrvdPrcs" task, which owns one ZemSession: it waits on the
// client's socket and on the usbfs descriptors of the devices it holds, all
// registered in the task's event set. A held device's registration is a
// ZemSession record too (a "device watch"), of which only the fields marked *
// are used.
//
// The holder-thread rule
// ----------------------
// A port record's usbfs descriptor, device watch and request list, and every
// write to a session's connection, belong to one thread: the thread of the
// session that owns the record (UsbPort::owner). So replies and notices never
// interleave on a connection, and no descriptor or watch is closed or freed
// under the thread that uses it.
//
// - Owner. UsbPort::owner is changed under the record's muxIn, by the owner's
//   own thread only. It is set while the record is connected to the session,
//   and for the length of one command on a record nobody holds (a "borrow":
//   a connect in progress, the claim test), so that two sessions never work
//   on one record at once. A borrow ends with its command unless the command
//   left the record connected.
// - Hand-over. Whoever must act on a record calls onRecordThread(index, job).
//   The job runs at once when the calling thread may touch the record (no
//   owner, or the caller's own session; a thread that serves no session marks
//   the record for the job's length, so that no rescan clears it under the
//   job), else it is queued to the owner and
//   the owner's wake-up eventfd, which sits in its event set, is written; the
//   caller waits, bounded (kHandOverMs), for the result. Users: another
//   session's take-over or command on the port, the rescan's take-away, the
//   web release (notices 17 and 19 are written by the holder), the URB
//   engine's dropPending and unlink from a session that does not hold the
//   port. Completions are reaped by the holder's own device watch.
// - Safe points. A session runs its queue only between requests (in
//   sessionWait, and as an event of its wait), and while it waits for a
//   hand-over itself when it borrows nothing (so two sessions taking each
//   other's ports do not wait for each other), or for a rescan another thread
//   runs (servedWait: the rescan may be waiting for this very session); never
//   inside a handler's reads or in the middle of a write.
// - A queued job runs only when its thread's session still owns the record;
//   otherwise it reports kJobMoved and the caller routes it again. A job
//   outlives a caller that gave up: it captures what it needs by value, and
//   still runs later (the caller answers as for a failure).
// - A session that ends releases its records (releaseSessionPorts) before it
//   closes its queue; jobs still queued then find the records no longer theirs.
// - Device watches removed during a round of events are freed at the next
//   sessionWait, after the batch that may still name them: no timed sleep
//   guards a free.
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/task.h"

class Connection;
class Task;
class UsbPort;
struct ZemSession;
struct HolderQueue;

// The read handler of a registration: dispatchRequest for the client's socket,
// usb_srv_poll for a device. Negative: the session ends.
using ZemReadHandler = int (*)(ZemSession* record);

// Bytes of a session's input buffer: requests already read but not yet dispatched.
constexpr int kInputBufferSize = 8192;

struct ZemSession {
  EpollEntry entry;                 // * fd, owner (this record) and sessionEventCallback
  ZemReadHandler readHandler = nullptr;  // *
  uint32_t events = 0;              // * the events of the last wake-up
  uint32_t watched = 0;             // * the events the registration asks for
  int32_t error = 0;                // * 0, or -1 after the read handler failed
  int32_t recordIndex = -1;         // * the port record of a device watch
  ZemSession* holder = nullptr;     // * the session in whose event set it is (itself for a client)
  int epollFd = -1;                 // the session task's event set
  Task* task = nullptr;             // the owning UsbSrvdPrcs
  Connection* connection = nullptr; // the client's connection (null in a device watch)
  uint32_t pingValue = 0;
  std::atomic<int64_t> lastActivity{0};  // ticks of the last request
  uint32_t challenge = 0;           // request id of the last VERSION or CAPABILITIES
  uint8_t tlsNoted = 1;             // 0: a TLS session whose description is still to be noted
  uint8_t streams = 0;              // 1: its thread runs at the streaming priority (urb.cpp)

  // Client sessions only.
  int32_t borrowed = -1;            // the record this session's command borrows, -1 none
  std::atomic<bool> servesInWaits{false};  // its task's waits run handed jobs (a safe point)
  std::unique_ptr<uint8_t[]> input; // kInputBufferSize bytes: read, not yet dispatched
  int inStart = 0, inEnd = 0;       // the unread bytes are input[inStart, inEnd)
  std::unique_ptr<HolderQueue> queue;  // jobs handed to this session, its wake-up eventfd
  EpollEntry wakeEntry;             // the wake-up eventfd in the event set

  ZemSession();
  ~ZemSession();
  ZemSession(const ZemSession&) = delete;
  ZemSession& operator=(const ZemSession&) = delete;
};

// Process-wide values of the server.
extern std::atomic<int> sessionCount;     // existing sessions
extern std::atomic<int> runningSessions;  // sessions inside their run loop
constexpr int kMaxSessions = 60;          // a 61st session is served, a 62nd is not

// The TLS version and cipher description of the latest TLS session (at most 139
// characters), for the status page.
std::string tlsSessionText();
void noteTlsSession(const Connection* connection);

// The session's VLAN: the VLAN id of the listener slot its connection was
// accepted on, -1 without VLAN.
int sessionVlanId(const ZemSession* session);
// Whether the session's connection runs TLS.
bool sessionIsTls(const ZemSession* session);
// The client's socket address: an IPv4-mapped IPv6 peer as an IPv4 address (16
// bytes), another IPv6 peer as a 28-byte IPv6 address; its length, or 0 when it
// does not fit or the family is neither.
int sessionPeerAddress(const ZemSession* session, sockaddr* address, int size);

// Session I/O, in the session's own thread. Time limits in milliseconds.
// Reads until n bytes arrived (buffered input first), each read waiting up to
// ms: n, or the first result below 1.
int recvAll(ZemSession* session, void* buffer, int n, int ms);
// All bytes, or the whole vector, each wait for room limited to ms; the count,
// or a result below 1.
int sendAll(ZemSession* session, const void* buffer, int n, int ms);
int sendVec(ZemSession* session, const struct iovec* vectors, int count, int ms);
// Reads what the connection holds into the input buffer, the first read waiting
// up to ticks: the bytes read, or a negative result when the connection ended or
// failed (what came before it stays in the buffer).
int fillInput(ZemSession* session, int64_t ticks);
// Reads and drops n bytes through a small fixed buffer: 1 when all came (also
// for n <= 0), else 0.
int drainBytes(ZemSession* session, int64_t n);
// One wait of the session task, after running the jobs handed to it: the
// session's error flag when negative, else the number of events handled (0:
// time-out).
int sessionWait(ZemSession* session, int ms);

// Device watches: a held device's usbfs descriptor in its holder's event set.
ZemSession* newDeviceWatch(int fd, int recordIndex);
int addToSessionSet(ZemSession* session, ZemSession* record);
// Readable + hang-up, or the host's completion + hang-up events (usbfs:
// writable + hang-up), added to the registration.
int watchReadable(ZemSession* record);
int watchWritable(ZemSession* record);
void setReadHandler(ZemSession* record, ZemReadHandler handler);
// Unregisters the watch and clears the pointer; in the holder's thread. The
// record is freed at the holder's next sessionWait.
void removeWatch(ZemSession** record);
// Sends a ZemPortNotice (CMD_PORT_GONE, CMD_PORT_RELEASE) to the holder, in the
// holder's thread; a notice that does not go out whole ends the session.
void sendPortNotice(ZemSession* holder, uint32_t command, int index, int port);
// The callback of every session and device registration.
int sessionEventCallback(EpollEntry* entry, uint32_t events);

// ---- the holder-thread rule ----------------------------------------------------------------

// How long a caller waits for the owner of a record to run its job.
constexpr int kHandOverMs = 3000;
// Results of onRecordThread besides the job's own (which must be neither).
constexpr int kJobTimedOut = INT_MIN;      // the owner did not run it in time
constexpr int kJobMoved = INT_MIN + 1;     // a job's answer: the record is not this thread's

// A job on one port record; captures by value (it may outlive its caller).
using RecordJob = std::function<int()>;

// Runs job where the record may be touched (see above) and returns its result,
// or kJobTimedOut when the owner did not run it within ms. A session caller
// borrows a record nobody owns for the length of the job.
int onRecordThread(int recordIndex, const RecordJob& job, int ms = kHandOverMs);
// The session served by the calling thread; null in other threads.
ZemSession* currentSession();
// Runs the jobs handed to the calling thread's session (a safe point).
void runHandedJobs(ZemSession* session);
// Runs work that may wait for other threads (a rescan) at a safe point of the
// session: jobs handed to it meanwhile run in its task's waits.
void servedWait(ZemSession* session, const std::function<void()>& work);
// The task message that tells a session in a served wait that jobs came.
constexpr uint32_t kJobsHandedMessage = 0x100;

// The session's end: every record it holds reset, given back and released; the
// others it borrowed closed. In its own thread.
void releaseSessionPorts(ZemSession* session);
// Acts on the reset marks of the records this session holds; clears the marks
// of records nobody holds.
void portWatchdog(ZemSession* session);
