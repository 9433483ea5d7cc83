#pragma once
// The URB engine: the isochronous, interrupt and bulk transfers a client runs
// on a device it holds. Each CMD_SUBMIT_URB becomes a purb, a pending request
// in the port record's request list that owns one or more usbfs URBs (bulk
// transfers are cut into 64 KiB parts). It is submitted to the kernel, reaped
// when the kernel is done with a part, and answered with completion replies:
// COMPLETION_PART for each full part of a split IN transfer, one
// COMPLETION_FINAL at the end. Control transfers are done at once (ctrlreq.h).
//
// The engine runs in the thread of the session that holds the port: its
// dispatcher (submit, cancel, unlink) and the reaper of its device watches.
// The record's muxIn guards the links of the request list against searches.
//
// A part's buffers belong to the kernel from its submission until it is reaped
// or the descriptor it went in on is closed; only then are they freed.
#include <linux/usbdevice_fs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "usbserver/protocol.h"

struct ZemSession;
class UsbPort;

// Request state bits.
enum PurbState : uint32_t {
  PURB_PREPARED = 1,    // waiting for its endpoint
  PURB_BUSY = 2,        // started, and parts still in the kernel or to submit
  PURB_DISCARDED = 8,   // its outstanding parts were discarded
  PURB_SENT = 16,       // the final reply went out: nothing more is answered
  PURB_ERROR = 0x10000000,
  PURB_ABORT = 0x20000000,
};

constexpr int MAX_URB_PART = 65536;
constexpr int kMaxIsoPackets = 128;  // the kernel's limit per isochronous URB
constexpr int kBodyMs = 10000;       // time limit of each read of a request body

struct purb {
  purb* next;
  purb* prev;
  int32_t recordIndex;   // -1 for the list head
  uint8_t endpoint;      // bit 7: IN
  uint8_t type;          // ZemTransfer (the usbfs numbering)
  uint32_t state;        // PurbState bits
  uint32_t tagWord;      // as received
  uint32_t requestId;    // as received; 0xAFFE for the list head
  int64_t bytesLeft;     // the transfer length, reduced as parts finish
  int32_t partCount;
  int32_t finished;      // parts that came back or failed to submit
  int32_t discarded;     // parts discarded before submission or while in the kernel
  int32_t inKernel;      // parts submitted, neither reaped nor killed by a close
  int32_t errorCode;     // the usbfs status of the first failure
  int64_t budget;        // bytes of the OUT budget its parts in flight hold
  int32_t isoPackets;
  size_t partSize;       // usbdevfs_urb plus its packet descriptors
  uint8_t* parts;        // partCount records of partSize bytes

  usbdevfs_urb* part(int i) { return reinterpret_cast<usbdevfs_urb*>(parts + size_t(i) * partSize); }
  bool isIn() const { return endpoint & 0x80; }
};

// purb records in existence, the list heads included.
extern std::atomic<int> purbCount;

// ---- the handlers of CMD_SUBMIT_URB, CMD_CANCEL_URB and CMD_UNLINK_ENDPOINT ----
// 0 to go on, -1 to end the session.
int submitUrb(ZemSession* session, const ZemRequestHeader& request);
int cancelUrb(ZemSession* session, const ZemRequestHeader& request);
int unlinkEndpoint(ZemSession* session, const ZemRequestHeader& request);

// The read handler of a device watch: the finished URBs reaped and answered (a
// few per call), or the port taken away when the device is gone. -1 ends the session.
int usb_srv_poll(ZemSession* watch);

// ---- the pieces ----------------------------------------------------------------------

// Whether the session holds the port (connected, its owner), read under muxIn.
bool holdsPort(const ZemSession* session, UsbPort& port);

// URBs of a transfer: bulk is cut into 64 KiB parts (one for 0 bytes), except
// on video devices; everything else is one URB.
int urbPartCount(uint8_t type, bool video, uint32_t length);

// Builds a request and its parts (no buffers yet). isoDescriptors: the
// client's packet descriptors (16 bytes each, little-endian), isoPackets of
// them. Null when memory fails; a request without parts when only those fail.
purb* sUrb(const ZemRequestHeader& request, const ZemUrbHeader& urb, const uint8_t* isoDescriptors,
           int isoPackets, bool video);
void purbFreeParts(purb* p);
// Frees a request that is in no list.
void deletePurb(purb* p);

// Submits part i on the record's descriptor: 0, or the negative errno after
// marking the request failed.
int submitPart(UsbPort& port, purb* p, int i);
// Whether parts of the request are in the kernel.
bool partsInKernel(const UsbPort& port, const purb* p);
// Discards what is outstanding; whether every part is accounted for.
bool discardPurb(UsbPort& port, purb* p);
// The completion reply of part i to the session (the request is released
// after its final one, and without session at once). Negative when the send failed.
int sendCompletion(ZemSession* session, purb* p, int i);
// No reply follows any more; freed now, or when its last part leaves the kernel.
void releasePurb(purb* p);

// Part data buffers. Full parts' buffers (MAX_URB_PART) are kept for reuse, at
// most half the default usbfs limit's worth; null for length 0 or no memory.
void* newPartBuffer(int length);
// Frees the part's buffer (keeps it when it is a full part's) and clears it.
void freePartBuffer(usbdevfs_urb* u);
// The listener's round: frees the kept buffers that none took since the
// previous round (all of them after a round without transfers); how many are kept.
size_t trimPartBuffers();
// Bytes of part buffers handed out and not given back; the most of them since the
// previous partBufferPeak(), which starts a new period.
int64_t partBufferBytes();
int64_t partBufferPeak();

// Packs an isochronous IN result for the wire, in place: the kernel left each
// packet at the sum of the requested lengths before it; the client gets them
// back to back, with one descriptor each {status, offset, returned length,
// 0x12345678} (16 bytes, little-endian) in descriptors. The data length.
int packIsoIn(uint8_t* data, int64_t bufferLength, const usbdevfs_iso_packet_desc* packets, int count,
              uint8_t* descriptors);

// What a submission gets before a request is built.
struct SubmitFacts {
  ZemUrbHeader urb;
  uint32_t isoPackets;   // the tag word's count (isochronous only)
  uint64_t isoLengths;   // the sum of the packet lengths (when at most 128 came)
  bool portRecord;       // the record index and port number belong together
  bool holder;           // this session holds the port
  bool open;             // the record's descriptor is open
  bool video;
  uint64_t kernelLimit;  // the usbfs memory limit
};
struct SubmitDecision {
  enum Kind { Refuse, Control, Queue } kind;
  uint32_t status;
  int32_t code;
  int64_t drain;  // OUT bytes to read and drop before a refusal's reply
};
SubmitDecision decideSubmit(const SubmitFacts& facts);

// The kernel's charge for the largest URB of a transfer.
uint64_t largestPartCharge(const ZemUrbHeader& urb, uint32_t isoPackets, bool video);

// OUT bytes in flight, process-wide, kept below half the usbfs memory limit.
// A request with nothing in flight may always put one part in.
class OutBudget {
public:
  bool take(int64_t bytes, bool alone, uint64_t kernelLimit);
  void give(int64_t bytes);
  int64_t used();

private:
  std::mutex mutex_;
  int64_t used_ = 0;
};
OutBudget& outBudget();
// The usbfs memory limit the engine works with (the default when there is none).
uint64_t usbfsLimit();
