// The URB engine: requests, their usbfs parts, reaping, completions, cancel and unlink.
#include "usbserver/urb.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/buffer.h"
#include "platform/usb_host.h"
#include "usbserver/ctrlreq.h"
#include "usbserver/handlers.h"
#include "usbserver/porthooks.h"
#include "usbserver/session.h"
#include "usbserver/usbport.h"

std::atomic<int> purbCount{0};

namespace {

// Internal: the dispatcher is still reading the request's OUT parts; the
// reaper only counts what comes back, the dispatcher answers.
constexpr uint32_t PURB_FEEDING = 0x40000000;
constexpr uint32_t kHeadId = 0xAFFE;
constexpr uint32_t kLengthLimit = 0x80000000u;  // lengths of 2^31 and above are refused

platform::UsbHost& host() { return platform::usbHost(); }

// A reply header without payload.
int answer(ZemSession* s, ZemReplyHeader& reply, uint32_t status, int32_t code) {
  reply.status = status;
  reply.code = uint32_t(code);
  return sendReply(s, reply);
}

// Reads and drops n bytes; false when they did not all come.
bool drain(ZemSession* s, int64_t n) { return n <= 0 || drainBytes(s, n) == 1; }

uint64_t partCharge(purb* p, int i) {
  return uint64_t(p->part(i)->buffer_length) + sizeof(usbdevfs_urb) +
         uint64_t(p->isoPackets) * sizeof(usbdevfs_iso_packet_desc);
}

void setError(purb* p, int code) {
  if (!(p->state & PURB_ERROR)) p->errorCode = code;
  p->state |= PURB_ERROR;
}

// ---- the request list: a ring around a head record, links changed under muxIn ----

purb* listHead(UsbPort& port) {
  if (!port.requests) {
    purb* head = new (std::nothrow) purb{};
    if (!head) return nullptr;
    head->next = head->prev = head;
    head->recordIndex = -1;
    head->requestId = kHeadId;
    ++purbCount;
    port.requests = head;
  }
  return port.requests;
}

bool append(UsbPort& port, purb* p) {
  port.lock();
  purb* head = listHead(port);
  if (head) {
    p->prev = head->prev;
    p->next = head;
    head->prev->next = p;
    head->prev = p;
  }
  port.unlock();
  return head != nullptr;
}

void unlinkPurb(purb* p) {
  if (p->next && p->next != p) {
    p->prev->next = p->next;
    p->next->prev = p->prev;
  }
  p->next = p->prev = p;
}

// The requests of the record that match, in list order, taken under muxIn.
template <typename Match>
std::vector<purb*> requestsOf(UsbPort& port, Match match) {
  std::vector<purb*> out;
  port.lock();
  if (purb* head = port.requests)
    for (purb* p = head->next; p != head; p = p->next)
      if (match(p)) out.push_back(p);
  port.unlock();
  return out;
}

// Whether a request of the record matches, looked at under muxIn.
template <typename Match>
bool anyRequest(UsbPort& port, Match match) {
  bool found = false;
  port.lock();
  if (purb* head = port.requests)
    for (purb* p = head->next; p != head && !found; p = p->next) found = match(p);
  port.unlock();
  return found;
}

bool inList(UsbPort& port, const purb* wanted) {
  return anyRequest(port, [&](purb* p) { return p == wanted; });
}

UsbPort* portOf(const purb* p) {
  return isRecordIndex(p->recordIndex) ? &usbPortTable[p->recordIndex] : nullptr;
}

bool isBulkIn(const purb* p) { return p->type == XFER_BULK && p->isIn(); }

// Whether a request of the bulk IN endpoint runs, or has parts in the kernel still (a part
// behind a short one, on its way back): the next request waits for it.
bool endpointTaken(UsbPort& port, uint8_t endpoint) {
  return anyRequest(port, [&](purb* p) {
    return p->endpoint == endpoint && (((p->state & PURB_BUSY) && !(p->state & PURB_SENT)) || p->inKernel > 0);
  });
}

// Starts the first waiting request of a bulk IN endpoint; one whose submission
// fails is answered and the next one tried.
void startNext(UsbPort& port, uint8_t endpoint) {
  while (port.fd >= 0 && !endpointTaken(port, endpoint)) {
    auto waiting = requestsOf(port, [&](purb* p) {
      return p->endpoint == endpoint && (p->state & PURB_PREPARED) &&
             !(p->state & (PURB_BUSY | PURB_DISCARDED | PURB_ABORT | PURB_SENT));
    });
    if (waiting.empty()) return;
    purb* p = waiting.front();
    p->state = (p->state & ~PURB_PREPARED) | PURB_BUSY;
    if (submitPart(port, p, 0) == 0) return;
    p->state &= ~PURB_BUSY;
    sendCompletion(port.owner, p, 0);
  }
}

// One completion reply: header, isochronous descriptors, data.
int sendCompletionReply(ZemSession* s, purb* p, int i, bool final, uint32_t status, int32_t code) {
  usbdevfs_urb* u = p->part(i);
  ZemReplyHeader reply;
  reply.tagWord = p->tagWord & 0xff;
  reply.command = final ? COMPLETION_FINAL : COMPLETION_PART;
  reply.requestId = p->requestId;
  reply.status = status;
  reply.code = uint32_t(code);
  uint8_t header[kReplyHeaderSize];
  uint8_t descriptors[kMaxIsoPackets * kIsoDescriptorSize];
  iovec v[3];
  int count = 1;
  if (status == ST_OK && p->type == XFER_ISO) reply.tagWord |= uint32_t(p->isoPackets) << 8;
  if (status == ST_OK && p->isIn()) {
    int data = 0;
    if (p->type == XFER_ISO) {
      data = packIsoIn(static_cast<uint8_t*>(u->buffer), u->buffer_length, u->iso_frame_desc, p->isoPackets,
                       descriptors);
      v[count++] = {descriptors, size_t(p->isoPackets) * kIsoDescriptorSize};
    } else {
      data = u->actual_length < 0 ? 0 : u->actual_length;
      if (data > u->buffer_length) data = u->buffer_length;
    }
    if (data > 0 && u->buffer) v[count++] = {u->buffer, size_t(data)};
    reply.payloadLength = uint32_t(data) + (p->type == XFER_ISO ? uint32_t(p->isoPackets) * kIsoDescriptorSize : 0);
  }
  reply.encode(header);
  v[0] = {header, sizeof header};
  size_t total = 0;
  for (int k = 0; k < count; ++k) total += v[k].iov_len;
  if (sendVec(s, v, count, kBodyMs) == int(total)) return 0;
  // A completion that did not go out whole leaves the stream out of step.
  s->error = -1;
  return -1;
}

// A session that streams bulk data yields the processor to the sessions that wait for
// short replies (pings, control and interrupt transfers): from its first bulk transfer
// on, its thread runs at a lower priority. Only the calling thread changes, the thread
// ends with its session, and a priority lowered further from outside is kept.
constexpr int kStreamingNice = 10;

void yieldToShortRequests(ZemSession* s) {
  if (s->streams) return;
  s->streams = 1;
  const id_t thread = id_t(gettid());
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, thread);
  if (errno == 0 && nice < kStreamingNice) setpriority(PRIO_PROCESS, thread, kStreamingNice);
}

// One round of waiting for room in the OUT budget: runs the work handed to
// the session and reaps its own devices for up to ms. False when the client's
// connection has gone.
bool reapOwnDevices(ZemSession* s, int ms) {
  runHandedJobs(s);
  pollfd fds[1 + kPortTableSize];
  ZemSession* watches[1 + kPortTableSize];
  int n = 0;
  fds[n++] = {s->entry.fd, POLLRDHUP, 0};
  for (int i = 0; i < portRecordCount; ++i) {
    UsbPort& port = usbPortTable[i];
    if (!holdsPort(s, port) || !port.watch) continue;
    watches[n] = port.watch;
    fds[n++] = {port.watch->entry.fd, short(host().watchEvents()), 0};
  }
  if (poll(fds, nfds_t(n), ms) < 0) return errno == EINTR;
  if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return false;
  for (int k = 1; k < n; ++k) {
    if (!fds[k].revents) continue;
    watches[k]->events = uint32_t(fds[k].revents);
    if (usb_srv_poll(watches[k]) < 0) return false;
  }
  return true;
}

// Puts an OUT request's parts into the kernel, reading each part's bytes just
// before its submission, while the OUT budget has room. 0 when all went in or
// the request ended with its reply; -1 ends the session.
int feedOut(ZemSession* s, UsbPort& port, purb* p, ZemReplyHeader& reply) {
  p->state |= PURB_FEEDING;
  auto stopped = [&] {
    return (p->state & (PURB_ERROR | PURB_ABORT | PURB_DISCARDED | PURB_SENT)) || port.fd < 0 ||
           port.owner != s;
  };
  int rc = 0;
  int i = 0;  // the first part whose bytes are still unread
  bool early = false;
  for (; i < p->partCount; ++i) {
    usbdevfs_urb* u = p->part(i);
    const int64_t charge = int64_t(partCharge(p, i));
    bool took = false;
    while (!stopped()) {
      if (outBudget().take(charge, !partsInKernel(port, p), usbfsLimit())) {
        took = true;
        break;
      }
      if (!reapOwnDevices(s, 20)) {
        rc = -1;
        break;
      }
    }
    if (!took) {
      early = true;
      break;
    }
    p->budget += charge;
    if (u->buffer_length > 0) {
      u->buffer = newPartBuffer(u->buffer_length);
      const bool read = u->buffer ? recvAll(s, u->buffer, u->buffer_length, kBodyMs) == u->buffer_length
                                  : drain(s, u->buffer_length);
      if (!read) {
        // Never handed to the device with part of its data: the session ends.
        freePartBuffer(u);
        p->budget -= charge;
        outBudget().give(charge);
        setError(p, -EIO);
        rc = -1;
        break;
      }
    }
    if (submitPart(port, p, i) != 0) {
      p->budget -= charge;
      outBudget().give(charge);
      if (i == 0) p->state &= ~PURB_BUSY;
      ++i;
      early = true;
      break;
    }
  }
  p->state &= ~PURB_FEEDING;
  if (rc == 0 && early) {
    // The bytes of the parts not read are drained; one reply is the final one,
    // none when the port was lost (its holder was told).
    int64_t rest = 0;
    for (int k = i; k < p->partCount; ++k) rest += p->part(k)->buffer_length;
    if (!drain(s, rest)) {
      rc = -1;
    } else if (!(p->state & PURB_SENT) && port.owner == s && port.fd >= 0) {
      if (p->state & PURB_ERROR) {
        rc = answer(s, reply, p->errorCode == -ENODEV ? ST_GONE : ST_ERROR, p->errorCode);
      } else {
        rc = answer(s, reply, ST_GONE, 32);
      }
    }
  }
  if (rc < 0 || early) releasePurb(p);
  return rc;
}

}  // namespace

bool holdsPort(const ZemSession* s, UsbPort& port) {
  port.lock();
  const bool held = port.owner == s && port.state.load() == PORT_CONNECTED;
  port.unlock();
  return held;
}

// ---- part buffers ----------------------------------------------------------------------

namespace {

// Buffers of full parts are kept for the next ones: a bulk transfer cycles through
// them part by part, and a buffer handed back to the allocator may give its pages
// back to the system, to be faulted in again for the next part at a cost above the
// part's own. At most the OUT budget's worth are kept; each round of the listener
// frees those that lay unused through the round.
constexpr size_t kSpareParts = (size_t(8) << 20) / MAX_URB_PART;  // half the default usbfs limit

struct PartPool {
  std::mutex mutex;
  std::vector<void*> spare;
  size_t leastSpare = 0;  // the fewest spare buffers since the last trimPartBuffers()
  int64_t heldBytes = 0;  // handed out, not given back
  int64_t mostBytes = 0;  // the most heldBytes since the last partBufferPeak()
};

// Never destroyed: sessions may still give buffers back while the program exits.
PartPool& partPool() {
  static PartPool& pool = *new PartPool;
  return pool;
}

// A full part is mapped on its own and unmapped when freed, so that it never raises the
// heap's high-water mark; shorter ones come from the heap.
void* allocatePart(int length) {
  if (length < MAX_URB_PART) return malloc(size_t(length));
  void* b = mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return b == MAP_FAILED ? nullptr : b;
}

void releasePart(void* b, int length) {
  if (length < MAX_URB_PART) free(b);
  else munmap(b, size_t(length));
}

}  // namespace

void* newPartBuffer(int length) {
  if (length <= 0) return nullptr;
  PartPool& pool = partPool();
  void* b = nullptr;
  std::lock_guard lk(pool.mutex);
  if (length == MAX_URB_PART && !pool.spare.empty()) {
    b = pool.spare.back();
    pool.spare.pop_back();
    pool.leastSpare = std::min(pool.leastSpare, pool.spare.size());
  }
  if (!b) b = allocatePart(length);
  if (b) {
    pool.heldBytes += length;
    pool.mostBytes = std::max(pool.mostBytes, pool.heldBytes);
  }
  return b;
}

void freePartBuffer(usbdevfs_urb* u) {
  if (!u->buffer) return;
  PartPool& pool = partPool();
  std::unique_lock lk(pool.mutex);
  pool.heldBytes -= u->buffer_length;
  if (u->buffer_length == MAX_URB_PART && pool.spare.size() < kSpareParts) {
    pool.spare.push_back(u->buffer);
    u->buffer = nullptr;
    return;
  }
  lk.unlock();
  releasePart(u->buffer, u->buffer_length);
  u->buffer = nullptr;
}

int64_t partBufferBytes() {
  PartPool& pool = partPool();
  std::lock_guard lk(pool.mutex);
  return pool.heldBytes;
}

int64_t partBufferPeak() {
  PartPool& pool = partPool();
  std::lock_guard lk(pool.mutex);
  const int64_t most = pool.mostBytes;
  pool.mostBytes = pool.heldBytes;
  return most;
}

size_t trimPartBuffers() {
  PartPool& pool = partPool();
  std::vector<void*> unused;
  size_t kept;
  {
    std::lock_guard lk(pool.mutex);
    // Buffers are taken from the back: the first leastSpare lay unused.
    const auto end = pool.spare.begin() + std::ptrdiff_t(pool.leastSpare);
    unused.assign(pool.spare.begin(), end);
    pool.spare.erase(pool.spare.begin(), end);
    kept = pool.leastSpare = pool.spare.size();
  }
  for (void* b : unused) releasePart(b, MAX_URB_PART);
  return kept;
}

// ---- budget --------------------------------------------------------------------------

bool OutBudget::take(int64_t bytes, bool alone, uint64_t kernelLimit) {
  std::lock_guard lk(mutex_);
  const int64_t room = int64_t(kernelLimit / 2) - 1;
  if (!alone && used_ + bytes > room) return false;
  used_ += bytes;
  return true;
}

void OutBudget::give(int64_t bytes) {
  std::lock_guard lk(mutex_);
  used_ -= bytes;
}

int64_t OutBudget::used() {
  std::lock_guard lk(mutex_);
  return used_;
}

OutBudget& outBudget() {
  static OutBudget budget;
  return budget;
}

uint64_t usbfsLimit() {
  const uint64_t limit = host().memoryLimit();
  return limit ? limit : uint64_t(16) << 20;
}

// ---- building requests ------------------------------------------------------------------

int urbPartCount(uint8_t type, bool video, uint32_t length) {
  if (type != XFER_BULK || video) return 1;
  return int(length / MAX_URB_PART + (length % MAX_URB_PART || length == 0 ? 1 : 0));
}

uint64_t largestPartCharge(const ZemUrbHeader& urb, uint32_t isoPackets, bool video) {
  const uint32_t length = urb.isIn() ? urb.inLength : urb.outLength;
  uint64_t largest = length;
  if (urbPartCount(urb.transferType, video, length) > 1) largest = MAX_URB_PART;
  const uint64_t packets = urb.transferType == XFER_ISO ? isoPackets : 0;
  return largest + sizeof(usbdevfs_urb) + packets * sizeof(usbdevfs_iso_packet_desc);
}

SubmitDecision decideSubmit(const SubmitFacts& f) {
  const ZemUrbHeader& u = f.urb;
  const int64_t out = u.outLength;
  if (u.outLength >= kLengthLimit) return {SubmitDecision::Refuse, ST_ERROR, 19, 0};
  if (u.inLength >= kLengthLimit) return {SubmitDecision::Refuse, ST_ERROR, 19, out};
  if (!f.portRecord) return {SubmitDecision::Refuse, ST_ERROR, 19, out};
  if (u.transferType == XFER_CONTROL) return {SubmitDecision::Control, ST_OK, 0, 0};
  if (!f.holder) return {SubmitDecision::Refuse, ST_REFUSED, 12, out};
  if (u.transferType > XFER_BULK) return {SubmitDecision::Refuse, ST_ERROR, 22, out};
  if (!f.open) return {SubmitDecision::Refuse, ST_ERROR, 19, out};
  if (u.transferType == XFER_ISO) {
    const uint32_t length = u.isIn() ? u.inLength : u.outLength;
    if (f.isoPackets == 0 || f.isoPackets > kMaxIsoPackets || f.isoLengths > length)
      return {SubmitDecision::Refuse, ST_ERROR, -EINVAL, out};
  }
  if (largestPartCharge(u, f.isoPackets, f.video) > f.kernelLimit)
    return {SubmitDecision::Refuse, ST_ERROR, -ENOMEM, out};
  return {SubmitDecision::Queue, ST_PENDING, 0, 0};
}

purb* sUrb(const ZemRequestHeader& request, const ZemUrbHeader& urb, const uint8_t* iso, int isoPackets,
           bool video) {
  purb* p = new (std::nothrow) purb{};
  if (!p) return nullptr;
  ++purbCount;
  p->next = p->prev = p;
  p->recordIndex = urb.recordIndex;
  p->endpoint = urb.endpoint;
  p->type = urb.transferType;
  p->tagWord = request.tagWord;
  p->requestId = request.requestId;
  const uint32_t length = urb.isIn() ? urb.inLength : urb.outLength;
  p->bytesLeft = length;
  p->partCount = urbPartCount(urb.transferType, video, length);
  p->isoPackets = urb.transferType == XFER_ISO ? isoPackets : 0;
  p->partSize = sizeof(usbdevfs_urb) + size_t(p->isoPackets) * sizeof(usbdevfs_iso_packet_desc);
  p->parts = static_cast<uint8_t*>(calloc(size_t(p->partCount), p->partSize));
  if (!p->parts) {
    fprintf(stderr, "%s ERROR OUT OF MEM %d\n", "sUrb", int(p->partSize));
    p->partCount = 0;
    return p;
  }
  const uint32_t chunk = p->partCount > 1 ? uint32_t(MAX_URB_PART) : length;
  uint32_t rest = length;
  for (int i = 0; i < p->partCount; ++i) {
    usbdevfs_urb* u = p->part(i);
    u->usercontext = p;
    u->type = urb.transferType;
    u->endpoint = urb.endpoint;
    const uint32_t n = rest < chunk ? rest : chunk;
    u->buffer_length = int(n);
    rest -= n;
    // The parts of a bulk IN transfer after the first may be in the kernel behind another
    // (submitAhead): a short part that has one behind it fails, and the kernel cancels the
    // continuations behind it, so that they take none of the device's next transfer.
    if (p->partCount > 1 && urb.isIn() && i > 0)
      u->flags = USBDEVFS_URB_BULK_CONTINUATION | (i + 1 < p->partCount ? USBDEVFS_URB_SHORT_NOT_OK : 0);
    if (p->isoPackets) {
      u->flags = USBDEVFS_URB_ISO_ASAP;
      u->number_of_packets = p->isoPackets;
      for (int k = 0; k < p->isoPackets; ++k) {
        const uint8_t* d = iso + k * kIsoDescriptorSize;
        u->iso_frame_desc[k].length = getLe32(d + 8);
        u->iso_frame_desc[k].actual_length = 0;
        u->iso_frame_desc[k].status = getLe32(d);
      }
    }
  }
  return p;
}

void purbFreeParts(purb* p) {
  for (int i = 0; p->parts && i < p->partCount; ++i) freePartBuffer(p->part(i));
  free(p->parts);
  p->parts = nullptr;
  p->partCount = 0;
  if (p->budget) outBudget().give(p->budget);
  p->budget = 0;
}

void deletePurb(purb* p) {
  purbFreeParts(p);
  delete p;
  --purbCount;
}

bool partsInKernel(const UsbPort& port, const purb* p) { return p->inKernel > 0 && port.fd >= 0; }

int submitPart(UsbPort& port, purb* p, int i) {
  if (i < 0 || i >= p->partCount) return -1;
  usbdevfs_urb* u = p->part(i);
  if (p->isIn() && !u->buffer && u->buffer_length > 0) u->buffer = newPartBuffer(u->buffer_length);
  int e = -ENOMEM;
  if (u->buffer_length == 0 || u->buffer) {
    if (host().ioctl(port.fd, platform::usbreq::SUBMITURB, u) == 0) {
      ++p->inKernel;
      return 0;
    }
    e = errno ? -errno : -1;
  }
  setError(p, e);
  if (e == -ENODEV) p->state |= PURB_ABORT;
  ++p->finished;
  u->status = e;
  return e;
}

bool discardPurb(UsbPort& port, purb* p) {
  if (p->finished < p->partCount && !(p->state & (PURB_ABORT | PURB_DISCARDED))) {
    for (int i = p->finished; i < p->partCount && port.fd >= 0; ++i) {
      if (!(p->state & PURB_BUSY) ||
          host().ioctl(port.fd, platform::usbreq::DISCARDURB, p->part(i)) == 0) {
        ++p->discarded;
      } else if (errno != EINVAL) {
        p->state |= PURB_ABORT;
      }
      // IN: the parts in the kernel (at least the first is looked at); the rest never go in.
      if (p->isIn() && i + 1 >= p->finished + std::max(p->inKernel, 1)) break;
    }
    p->state |= PURB_DISCARDED;
  }
  return p->finished + p->discarded >= p->partCount;
}

void releasePurb(purb* p) {
  p->state |= PURB_SENT;
  if (p->state & PURB_FEEDING) return;  // the dispatcher releases it when done
  UsbPort* port = portOf(p);
  if (port && partsInKernel(*port, p)) {
    // The kernel still holds buffers: the last part coming back frees it.
    discardPurb(*port, p);
    return;
  }
  if (port) {
    port->lock();
    unlinkPurb(p);
    port->unlock();
  }
  deletePurb(p);
}

int packIsoIn(uint8_t* data, int64_t bufferLength, const usbdevfs_iso_packet_desc* packets, int count,
              uint8_t* descriptors) {
  int64_t from = 0, to = 0;
  for (int k = 0; k < count; ++k) {
    const usbdevfs_iso_packet_desc& d = packets[k];
    int64_t n = d.status == 0 ? d.actual_length : 0;
    if (n > d.length) n = d.length;
    if (from + n > bufferLength) n = from < bufferLength ? bufferLength - from : 0;
    uint8_t* out = descriptors + k * kIsoDescriptorSize;
    putLe32(out, d.status);
    putLe32(out + 4, uint32_t(to));
    putLe32(out + 8, uint32_t(n));
    putLe32(out + 12, kIsoMarker);
    if (n > 0 && to != from) memmove(data + to, data + from, size_t(n));
    to += n;
    from += d.length;
  }
  return int(to);
}

int sendCompletion(ZemSession* s, purb* p, int i) {
  if (i < 0 || i >= p->partCount) return -1;
  if (p->state & PURB_SENT) return 0;
  if (!s) {
    releasePurb(p);
    return 0;
  }
  uint32_t status = ST_OK;
  int32_t code = 0;
  if (p->state & PURB_ERROR) {
    status = ST_ERROR;
    code = p->errorCode;
  } else if (p->state & PURB_ABORT) {
    status = ST_GONE;
    code = 32;
  }
  const bool final = p->finished + p->discarded >= p->partCount || status != ST_OK;
  const int rc = sendCompletionReply(s, p, i, final, status, code);
  if (final) {
    releasePurb(p);
  } else {
    freePartBuffer(p->part(i));
  }
  return rc;
}

// ---- reaping ------------------------------------------------------------------------------

namespace {

// Parts of a streaming bulk IN request in the kernel at once: the one the device fills and
// the next, so that the device goes on while the reply of the previous one is written.
constexpr int kInPartsInKernel = 2;

// Submits the next part of a bulk IN request whose parts came back full so far, when fewer
// than kInPartsInKernel are in the kernel. A part that cannot go in now is submitted when
// the one before it is back, and a failure then ends the request as ever.
void submitAhead(UsbPort& port, purb* p) {
  const int i = p->finished + p->inKernel;
  if (p->inKernel >= kInPartsInKernel || i >= p->partCount || port.fd < 0) return;
  usbdevfs_urb* u = p->part(i);
  if (u->buffer_length <= 0) return;
  if (!u->buffer) u->buffer = newPartBuffer(u->buffer_length);
  if (!u->buffer) return;
  if (host().ioctl(port.fd, platform::usbreq::SUBMITURB, u) == 0) {
    ++p->inKernel;
  } else {
    freePartBuffer(u);
  }
}

// A part came back from the kernel.
int reaped(UsbPort& port, purb* p, int i) {
  usbdevfs_urb* u = p->part(i);
  if (p->inKernel > 0) --p->inKernel;
  // Short where it was not to be, because a part was behind it: a short part as any other.
  if (u->status == -EREMOTEIO && (u->flags & USBDEVFS_URB_SHORT_NOT_OK) && u->actual_length < u->buffer_length)
    u->status = 0;
  if (!p->isIn()) {
    const int64_t charge = int64_t(partCharge(p, i));
    p->budget -= charge;
    outBudget().give(charge);
    // Its data has gone to the device: the buffer goes back now, not with the request's
    // final, so a long transfer holds no more than the budget lets into the kernel.
    freePartBuffer(u);
  }
  ++p->finished;
  const bool bulkIn = isBulkIn(p);
  bool next = false;
  bool handBack = false;
  if (p->state & (PURB_ERROR | PURB_ABORT | PURB_SENT)) {
    p->state &= ~PURB_BUSY;
  } else if (u->status != 0 && p->type != XFER_INTERRUPT) {
    // An interrupt transfer counts as done whatever its status.
    setError(p, u->status);
    p->state &= ~PURB_BUSY;
  } else if (p->isIn()) {
    p->bytesLeft -= u->actual_length;
    const bool full = u->actual_length == u->buffer_length;
    if (p->finished < p->partCount && full && !(p->state & PURB_DISCARDED)) {
      next = true;
    } else if (full && (p->state & PURB_DISCARDED) && p->inKernel > 0) {
      // Filled before the discard came, with a part behind it: its data still goes out,
      // and the last part back ends the request.
      handBack = true;
    } else {
      p->finished = p->partCount;
      p->state &= ~PURB_BUSY;
    }
  } else {
    p->bytesLeft -= u->buffer_length;
  }
  ZemSession* owner = port.owner;
  const uint8_t endpoint = p->endpoint;
  int rc = 0;
  bool continued = false;
  if (next) {
    // The next part is in the kernel already, or goes in now.
    if (p->inKernel > 0 || submitPart(port, p, p->finished) == 0) {
      continued = true;
      submitAhead(port, p);
      rc = sendCompletion(owner, p, i);
    } else {
      // This part still goes out with its data; the failed one ends the request.
      p->state &= ~PURB_BUSY;
      if (owner && sendCompletionReply(owner, p, i, false, ST_OK, 0) < 0) rc = -1;
      freePartBuffer(u);
      if (sendCompletion(owner, p, p->finished - 1) < 0) rc = -1;
    }
  } else if (handBack) {
    if (owner && sendCompletionReply(owner, p, i, false, ST_OK, 0) < 0) rc = -1;
    freePartBuffer(u);
  } else if (p->state & PURB_SENT) {
    releasePurb(p);
  } else if (p->state & PURB_FEEDING) {
    // The dispatcher is still reading its parts and answers a failure itself.
  } else if (p->finished >= p->partCount || p->isIn() || (p->state & (PURB_ERROR | PURB_ABORT))) {
    rc = sendCompletion(owner, p, i);
  }
  // A bulk IN endpoint whose request left the kernel, by whatever path, takes its next request.
  if (bulkIn && !continued) startNext(port, endpoint);
  return rc;
}

}  // namespace

namespace {

// URBs one readiness event of a device watch reaps at most before the session looks
// at its other events again: a streaming endpoint whose next part is done by the time
// the previous one went out is served without a wait per part, and the client's own
// requests still come between every few parts.
constexpr int kReapsPerEvent = 8;

}  // namespace

int usb_srv_poll(ZemSession* watch) {
  if (!watch) return -1;
  const int index = watch->recordIndex;
  if (!isRecordIndex(index) || usbPortTable[index].watch != watch) return -1;
  UsbPort& port = usbPortTable[index];
  if (watch->events & host().hangupEvents()) {
    // The device is gone: what was in flight ends without completions.
    port.takeAway();
    return 0;
  }
  for (int reaps = 0; reaps < kReapsPerEvent; ++reaps) {
    // A completion may have ended the watch or closed the descriptor.
    if (port.fd < 0 || port.watch != watch) return 0;
    usbdevfs_urb* urb = nullptr;
    if (host().ioctl(port.fd, platform::usbreq::REAPURBNDELAY, &urb) != 0) {
      if (errno == ENODEV) {
        port.takeAway();
      } else if (errno == EINTR) {
        fprintf(stderr, "%s %d EINTR\n", "usb_srv_poll", __LINE__);
      }
      return 0;
    }
    purb* p = static_cast<purb*>(urb->usercontext);
    if (!inList(port, p)) return -1;
    const ptrdiff_t offset = reinterpret_cast<uint8_t*>(urb) - p->parts;
    const int i = int(offset / ptrdiff_t(p->partSize));
    if (offset < 0 || i >= p->partCount || size_t(offset) % p->partSize) return -1;
    const int rc = reaped(port, p, i);
    if (rc < 0) return rc;
  }
  return 0;
}

// ---- the handlers ---------------------------------------------------------------------------

int submitUrb(ZemSession* s, const ZemRequestHeader& request) {
  ZemReplyHeader reply = ZemReplyHeader::replyTo(request);
  reply.command = COMPLETION_FINAL;
  uint8_t raw[kUrbHeaderSize];
  if (recvAll(s, raw, kUrbHeaderSize, kBodyMs) != kUrbHeaderSize) return answer(s, reply, ST_ERROR, 71);
  const ZemUrbHeader urb = ZemUrbHeader::decode(raw);

  // Isochronous packet descriptors: at most the kernel's 128 are kept, the rest drained.
  uint8_t iso[kMaxIsoPackets * kIsoDescriptorSize];
  SubmitFacts facts{};
  facts.urb = urb;
  if (urb.transferType == XFER_ISO) {
    facts.isoPackets = request.isoPackets();
    const int kept = facts.isoPackets > uint32_t(kMaxIsoPackets) ? kMaxIsoPackets : int(facts.isoPackets);
    if (kept > 0 && recvAll(s, iso, kept * kIsoDescriptorSize, kBodyMs) != kept * kIsoDescriptorSize)
      return answer(s, reply, ST_ERROR, 71);
    if (!drain(s, int64_t(facts.isoPackets - uint32_t(kept)) * kIsoDescriptorSize))
      return answer(s, reply, ST_ERROR, 71);
    for (int k = 0; k < kept; ++k) facts.isoLengths += getLe32(iso + k * kIsoDescriptorSize + 8);
  }
  facts.portRecord = isPortRecord(urb.recordIndex, urb.portNumber);
  UsbPort* port = facts.portRecord ? &usbPortTable[urb.recordIndex] : nullptr;
  if (port) {
    facts.holder = holdsPort(s, *port);
    // Only the holder's thread changes these: another session does not read them.
    facts.open = facts.holder && port->fd >= 0;
    facts.video = facts.holder && port->video;
  }
  facts.kernelLimit = usbfsLimit();
  const SubmitDecision d = decideSubmit(facts);

  if (d.kind == SubmitDecision::Refuse) {
    if (!drain(s, d.drain)) return -1;
    return answer(s, reply, d.status, d.code);
  }
  if (d.kind == SubmitDecision::Control) {
    Buffer in;
    const int n = processCtrlReq(s, urb, reply, in);
    return sendReply(s, reply, in.storage, n);
  }

  // The OUT bytes of an IN transfer carry nothing for the device.
  if (urb.isIn() && !drain(s, urb.outLength)) return -1;
  purb* p = sUrb(request, urb, iso, int(facts.isoPackets), port->video);
  if (!p || !p->parts || !append(*port, p)) {
    fprintf(stderr, "%s Error: new purb:%p mem fault!?\n", "submitUrb", static_cast<void*>(p));
    if (p) deletePurb(p);
    if (!urb.isIn() && !drain(s, urb.outLength)) return -1;
    return answer(s, reply, ST_ERROR, 19);
  }
  if (p->type == XFER_BULK) yieldToShortRequests(s);
  p->state = PURB_PREPARED;
  if (isBulkIn(p) && endpointTaken(*port, p->endpoint)) return 0;  // started when the endpoint is free
  p->state = PURB_BUSY;
  if (!p->isIn()) return feedOut(s, *port, p, reply);
  const int e = submitPart(*port, p, 0);
  if (e == 0) return 0;
  p->state &= ~PURB_BUSY;
  releasePurb(p);
  return answer(s, reply, e == -ENODEV ? ST_GONE : ST_ERROR, e);
}

int cancelUrb(ZemSession* s, const ZemRequestHeader& request) {
  ZemReplyHeader reply = ZemReplyHeader::replyTo(request);
  uint8_t raw[4];
  if (recvAll(s, raw, 4, kBodyMs) != 4) return answer(s, reply, ST_ERROR, 71);
  const uint32_t id = getBe32(raw);
  int rc = 0;
  for (int i = portRecordCount - 1; i >= 0; --i) {
    UsbPort& port = usbPortTable[i];
    if (!holdsPort(s, port)) continue;
    purb* p = port.findById(id);
    if (!p) continue;
    if (!(p->state & PURB_BUSY)) {
      // It never reached the kernel: it ends now and never starts.
      p->state |= PURB_ABORT | PURB_DISCARDED;
      rc = sendCompletion(s, p, 0);
    } else {
      discardPurb(port, p);
    }
    break;
  }
  if (rc < 0) return -1;
  return answer(s, reply, ST_OK, 0);
}

// Ends every request of the endpoint: those in the kernel come back discarded,
// the others are answered aborted now, to the holder.
static void abortEndpoint(UsbPort& port, uint8_t endpoint) {
  for (purb* p : requestsOf(port, [&](purb* q) { return q->endpoint == endpoint && !(q->state & PURB_SENT); })) {
    discardPurb(port, p);
    if (!(p->state & PURB_BUSY)) {
      p->state |= PURB_ABORT;
      sendCompletion(port.owner, p, 0);
    }
  }
}

int unlinkEndpoint(ZemSession* s, const ZemRequestHeader& request) {
  ZemReplyHeader reply = ZemReplyHeader::replyTo(request);
  uint8_t body[3];
  if (recvAll(s, body, 3, kBodyMs) != 3) return -1;
  if (!isPortRecord(body[0], body[1])) return answer(s, reply, ST_ERROR, 19);
  const int index = body[0];
  const uint8_t endpoint = body[2];
  // In the holder's thread, whoever asks: the aborted requests are answered to the holder.
  const int rc = onRecordThread(index, [index, endpoint] {
    UsbPort& port = usbPortTable[index];
    if (port.state.load() != PORT_CONNECTED || port.fd < 0) return 71;
    abortEndpoint(port, endpoint);
    return 0;
  });
  if (rc != 0) return answer(s, reply, ST_ERROR, 71);
  return answer(s, reply, ST_OK, 0);
}

// ---- the record's list ----------------------------------------------------------------------

purb* UsbPort::findById(uint32_t requestId) {
  auto found = requestsOf(*this, [&](purb* p) { return p->requestId == requestId && !(p->state & PURB_SENT); });
  return found.empty() ? nullptr : found.front();
}

void UsbPort::dropPending() {
  for (purb* p : requestsOf(*this, [](purb* q) { return !(q->state & (PURB_DISCARDED | PURB_SENT)); })) {
    discardPurb(*this, p);
    if (p->state & PURB_ABORT) sendCompletion(owner, p, 0);
  }
}

// Under muxIn, after the descriptor was closed.
void abortPendingRequests(UsbPort& port) {
  if (purb* head = port.requests)
    for (purb* p = head->next; p != head; p = p->next) p->state |= PURB_ABORT;
}

// Under muxIn: every request is released; those the kernel still holds stay
// until they come back.
void releaseRequestList(UsbPort& port) {
  purb* head = port.requests;
  if (!head) return;
  for (purb* p = head->next; p != head;) {
    purb* next = p->next;
    p->state |= PURB_SENT;
    if (partsInKernel(port, p)) {
      discardPurb(port, p);
    } else {
      unlinkPurb(p);
      deletePurb(p);
    }
    p = next;
  }
  if (head->next == head) {
    port.requests = nullptr;
    delete head;
    --purbCount;
  }
}

// In the thread that may touch the record (under muxIn or not): requests that
// only waited for their parts to come back are freed.
void urbsKilled(UsbPort& port) {
  purb* head = port.requests;
  if (!head) return;
  for (purb* p = head->next; p != head;) {
    purb* next = p->next;
    p->inKernel = 0;
    if (!(p->state & PURB_FEEDING)) p->state &= ~PURB_BUSY;
    if (p->budget) outBudget().give(p->budget);
    p->budget = 0;
    // Answered, or dropped (discarded): with the descriptor closed nothing of it
    // comes back, so nothing is left to answer.
    if ((p->state & (PURB_SENT | PURB_DISCARDED)) && !(p->state & PURB_FEEDING)) {
      unlinkPurb(p);
      deletePurb(p);
    }
    p = next;
  }
}
