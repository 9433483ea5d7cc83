// The command handlers: device list, version and capabilities, information
// requests, ping, and the port commands. A port command reads its body in the
// session's thread, then runs its device work where the record may be touched
// (onRecordThread: the holder's thread for a held port) and sends the reply.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/task.h"
#include "core/ticks.h"
#include "params/lookup.h"
#include "params/product.h"
#include "params/runtime.h"
#include "platform/usb_host.h"
#include "usbserver/access.h"
#include "usbserver/handlers.h"
#include "usbserver/porthooks.h"
#include "usbserver/quirks.h"
#include "usbserver/server.h"
#include "usbserver/session.h"
#include "usbserver/usbport.h"

namespace {

constexpr int kBodyMs = 10000;

// The answer of a record job: status and code in one value (codes are errno-sized).
constexpr int outcome(uint32_t status, uint32_t code) { return int(status << 16 | (code & 0xffff)); }

// Fills status and code; a job the holder did not run in time answers 3, 71.
void applyOutcome(ZemReplyHeader& reply, int result) {
  if (result == kJobTimedOut || result == kJobMoved) result = outcome(ST_ERROR, 71);
  reply.status = uint32_t(result) >> 16;
  reply.code = uint32_t(result) & 0xffff;
}

int usbIoctl(int fd, unsigned long request, void* arg = nullptr) {
  return platform::usbHost().ioctl(fd, request, arg);
}

// Reads a port command's body: whether it came whole.
bool readBody(ZemSession* s, uint8_t* body, int n) { return recvAll(s, body, n, kBodyMs) == n; }

// Replies status 3, code 19 to a pair that does not name a record with a device.
int noSuchRecord(ZemSession* s, ZemReplyHeader& reply) {
  reply.status = ST_ERROR;
  reply.code = 19;
  return sendReply(s, reply);
}

// How a port command answers a body that did not come whole.
enum class ShortBody {
  Close,   // no reply: the session ends
  Error71  // status 3, code 71
};

int shortBody(ZemSession* s, ZemReplyHeader& reply, ShortBody how) {
  if (how == ShortBody::Close) return -1;
  applyOutcome(reply, outcome(ST_ERROR, 71));
  return sendReply(s, reply);
}

// The end of a port command: the pair (i, port) must name a record with a
// device; the job runs where that record may be touched and its outcome is
// the reply.
int replyFromRecord(ZemSession* s, ZemReplyHeader& reply, int i, int port, const RecordJob& job) {
  if (!isPortRecord(i, port)) return noSuchRecord(s, reply);
  applyOutcome(reply, onRecordThread(i, job));
  return sendReply(s, reply);
}

// A port command with a body of N bytes that starts with the record's pair:
// job(record, body) runs on the record's thread (see replyFromRecord).
template <size_t N, class Job>
int portCommand(ZemSession* s, const ZemRequestHeader& h, ShortBody onShort, Job job) {
  ZemReplyHeader reply = ZemReplyHeader::replyTo(h);
  std::array<uint8_t, N> body{};
  if (!readBody(s, body.data(), int(N))) return shortBody(s, reply, onShort);
  const int i = body[0], port = body[1];
  return replyFromRecord(s, reply, i, port,
                         [i, body, job]() -> int { return job(usbPortTable[i], body); });
}

// Releases the interfaces of a configuration of the table (errors ignored).
void releaseInterfaces(UsbPort& p, int configIndex) {
  uint8_t numbers[kMaxInterfaceNumbers];
  const int n = p.configInterfaces(configIndex, numbers, kMaxInterfaceNumbers);
  for (int k = 0; k < n; ++k) {
    unsigned number = numbers[k];
    usbIoctl(p.fd, platform::usbreq::RELEASEINTERFACE, &number);
  }
}

std::string paramName(const char* prefix, int n) { return prefix + std::to_string(n); }

}  // namespace

// ---- the list, versions and information requests ---------------------------------------------

int listDevices(ZemSession* s, const ZemRequestHeader& h, bool old) {
  ZemReplyHeader reply = ZemReplyHeader::replyTo(h);
  if (old) {
    reply.status = ST_ERROR;
    reply.code = 3;
    return sendReply(s, reply);
  }
  // A rescan that runs may wait for this session to take its vanished ports away.
  servedWait(s, [] { rescanUsb(); });
  uint8_t block[kMaxKeyBlock];
  KeyBlock keys;  // without key block: no entries, DES assumed, challenge 0
  uint32_t challenge = 0;
  const uint32_t length = h.bodyLength;
  if (length >= 1 && length <= uint32_t(kMaxKeyBlock)) {
    if (!readBody(s, block, int(length)) || !parseKeyBlock(block, length, &keys)) return -1;
    challenge = s->challenge;
  } else if (length > uint32_t(kMaxKeyBlock)) {
    // Not a key block: its bytes are skipped, so the next header is read in step.
    if (length > kMaxListBody || !drainBytes(s, length)) return -1;
  }
  uint8_t payload[3 + kPortTableSize * kDeviceEntrySize];
  int listed = 0;
  portTableLock(1);
  for (int i = 0; i < portRecordCount; ++i) {
    const UsbPort& p = usbPortTable[i];
    const int state = p.state.load();
    const int port = p.portNumber;
    if ((state != PORT_AVAILABLE && state != PORT_CONNECTED) || port < 1 || port > 20) continue;
    if (!portKeyAccepted(port, challenge, keys.sha1, keys.entries, keys.count) || portWithheld(port) ||
        !portVlanAllowed(port, s))
      continue;
    encodeDeviceEntry(payload + 3 + listed * kDeviceEntrySize, i, port, p.speed, p.deviceDescriptor);
    ++listed;
  }
  portTableLock(0);
  payload[0] = uint8_t(listed);
  putBe16(payload + 1, uint16_t(listed * kDeviceEntrySize));
  if (sendReply(s, reply, payload, 3 + listed * kDeviceEntrySize) < 0) return -1;
  return listed;
}

int sendVersion(ZemSession* s, const ZemRequestHeader& h) {
  ZemReplyHeader reply = ZemReplyHeader::replyTo(h);
  reply.status = ST_ERROR;
  reply.code = 3;
  uint8_t payload[6];
  putBe16(payload, kProtocolVersion);
  putBe16(payload + 2, 0);
  putBe16(payload + 4, kProtocolLimit);
  return sendReply(s, reply, payload, sizeof payload);
}

int sendCapabilities(ZemSession* s, const ZemRequestHeader& h) {
  ZemReplyHeader reply = ZemReplyHeader::replyTo(h);
  uint8_t payload[8];
  putBe16(payload, kProtocolVersion);
  putBe16(payload + 2, 0);
  putBe16(payload + 4, kProtocolLimit);
  putBe16(payload + 6, uint16_t(portRecordCount));
  return sendReply(s, reply, payload, sizeof payload);
}

int sendSysName(ZemSession* s, const ZemRequestHeader& h) {
  ZemReplyHeader reply = ZemReplyHeader::replyTo(h);
  char text[65];
  Param* p = ptable::find("sys_name");
  const int n = p ? p->getText(text, sizeof text) : -1;
  if (n < 0) {
    reply.code = 1;
    return sendReply(s, reply);
  }
  return sendReply(s, reply, text, n);
}

uint8_t* buildTagList(ZemSession* s, int* length) {
  const int ports = int(productParams().usb_ports_phy);
  // Each port takes at most 1 + 32 + 1 bytes; one more for the final 0.
  auto* out = new (std::nothrow) uint8_t[size_t(ports) * 36 + 1];
  if (!out) return nullptr;
  int at = 0;
  for (int port = 1; port <= ports; ++port) {
    if (!portVlanAllowed(port, s)) continue;
    Param* p = ptable::find(paramName("zem_tag_", port).c_str());
    char text[33];
    const int n = p ? p->getText(text, sizeof text) : 0;
    if (n <= 0) continue;
    out[at++] = uint8_t(port);
    memcpy(out + at, text, size_t(n));
    at += n;
    out[at++] = 0;
  }
  out[at++] = 0;
  if (length) *length = at;
  return out;
}

int sendTags(ZemSession* s, const ZemRequestHeader& h) {
  ZemReplyHeader reply = ZemReplyHeader::replyTo(h);
  int length = 0;
  uint8_t* list = buildTagList(s, &length);
  if (!list) {
    reply.code = 1;
    return sendReply(s, reply);
  }
  const int rc = sendReply(s, reply, list, length);
  delete[] list;
  return rc;
}

int sendConnectedMap(ZemSession* s, const ZemRequestHeader& h) {
  ZemReplyHeader reply = ZemReplyHeader::replyTo(h);
  uint32_t map = 0;
  for (int i = 0; i < portRecordCount && i < 32; ++i)
    if (usbPortTable[i].state.load() == PORT_CONNECTED) map |= 1u << i;
  uint8_t payload[4];
  putBe32(payload, map);
  return sendReply(s, reply, payload, sizeof payload);
}

int sendPortInfo(ZemSession* s, const ZemRequestHeader& h) {
  ZemReplyHeader reply = ZemReplyHeader::replyTo(h);
  uint8_t body[2];
  if (!readBody(s, body, 2)) return -1;
  const int i = body[0], port = body[1];
  if (!isPortRecord(i, port)) return noSuchRecord(s, reply);
  constexpr int kRoom = 128;
  uint8_t payload[4 + kRoom];
  uint32_t flags = 0;
  int extra = 0;
  UsbPort& p = usbPortTable[i];
  if (p.state.load() == PORT_CONNECTED) {
    flags |= 1;
    extra = p.ownerAddress(payload + 4, kRoom);
    if (extra) {
      // The owner's name: the status text up to its "(" (nothing without one).
      const std::string owner = params::text(paramName("usb_owner_", i + 1).c_str());
      const size_t cut = owner.find('(');
      if (cut != std::string::npos) {
        const size_t n = std::min(cut, size_t(kRoom - extra));
        memcpy(payload + 4 + extra, owner.data(), n);
        extra += int(n);
      }
    }
  }
  if (portNeedsTls(port)) flags |= 2;
  if (!portIdsAllowed(i, port)) flags |= 1 | 4;
  putBe32(payload, flags);
  return sendReply(s, reply, payload, 4 + extra);
}

int pingReply(ZemSession* s, const ZemRequestHeader& h) {
  ZemReplyHeader reply = ZemReplyHeader::replyTo(h);
  uint8_t value[4];
  if (!readBody(s, value, 4)) return -1;
  s->pingValue = getBe32(value);
  // The dispatcher has noted the activity of this request.
  return sendReply(s, reply, value, sizeof value);
}

// ---- connect and disconnect ----------------------------------------------------------------------

namespace {

// Registers the record's open descriptor in the holder's event set, its finished
// requests reaped by usb_srv_poll: whether the watch exists.
bool watchDevice(ZemSession* holder, int i) {
  UsbPort& p = usbPortTable[i];
  ZemSession* watch = newDeviceWatch(p.fd, i);
  if (!watch) return false;
  if (addToSessionSet(holder, watch) != 0) {
    delete watch;
    return false;
  }
  watchWritable(watch);
  setReadHandler(watch, usb_srv_poll);
  p.lock();
  p.watch = watch;
  p.unlock();
  return true;
}

// The connect's work in the connecting session's thread, which owns the record
// now (as its holder for a reconnect, else as its borrower).
int connectHere(ZemSession* me, int i, int port, bool tls, bool reconnect) {
  UsbPort& p = usbPortTable[i];
  // On a failure the reply carries the outcome; the record is left without
  // requests, watch and descriptor.
  auto fail = [&](uint32_t status, uint32_t code) {
    p.dropPending();
    removeDeviceWatch(p);
    p.closeDevice();
    return outcome(status, code);
  };
  if (!isPortRecord(i, port)) return fail(ST_ERROR, 19);
  const bool preReset = !reconnect && portPreReset(port);
  if (!portIdsAllowed(i, port)) return fail(ST_REFUSED, 14);
  if (!tls && portNeedsTls(port)) return fail(ST_REFUSED, 13);
  p.lock();
  releaseRequestList(p);
  p.unlock();
  if (p.fd >= 0) return fail(ST_ERROR, 71);
  if (!p.openDevice(O_RDWR)) return fail(ST_ERROR, uint32_t(errno));
  if (preReset) {
    usbIoctl(p.fd, platform::usbreq::RESET);
    p.closeDevice();
    if (Task* t = Task::current()) t->wait(TICKS_PER_SECOND, 0);
    rescanUsb();
    if (!p.openDevice(O_RDWR)) return fail(ST_ERROR, uint32_t(errno));
  }
  if (!watchDevice(me, i)) return fail(ST_ERROR, 12);
  // The record is this session's unless the device went away meanwhile.
  portTableLock(1);
  p.lock();
  const int state = p.state.load();
  const bool ok = p.owner == me && (state == PORT_AVAILABLE || state == PORT_CONNECTED);
  if (ok) p.state.store(PORT_CONNECTED);
  p.unlock();
  portTableLock(0);
  return ok ? outcome(ST_OK, 0) : fail(ST_ERROR, 19);
}

}  // namespace

int connectPort(ZemSession* s, const ZemRequestHeader& h) {
  ZemReplyHeader reply = ZemReplyHeader::replyTo(h);
  uint8_t body[2 + 32];
  if (!readBody(s, body, sizeof body)) return noSuchRecord(s, reply);
  const int i = body[0], port = body[1];
  if (!isPortRecord(i, port)) return noSuchRecord(s, reply);
  char name[33];
  memcpy(name, body + 2, 32);
  name[32] = 0;
  const bool tls = sessionIsTls(s);
  ZemSession* const requester = s;
  // Written only in this thread: the job reaches it only when it runs here.
  bool reconnect = false;
  bool* const reconnectOut = &reconnect;
  const int result = onRecordThread(i, [=]() -> int {
    UsbPort& p = usbPortTable[i];
    if (currentSession() != requester) {
      // The holder gives the port up (CMD_PORT_GONE) before any check of the
      // new client, then the connect goes on in the new client's thread.
      if (p.state.load() == PORT_CONNECTED) {
        p.dropPending();
        p.takeAwayHere(PORT_AVAILABLE);
      }
      return kJobMoved;
    }
    const bool again = p.state.load() == PORT_CONNECTED;
    *reconnectOut = again;
    if (again) {
      p.dropPending();
      removeDeviceWatch(p);
      p.closeDevice();
    }
    return connectHere(requester, i, port, tls, again);
  });
  applyOutcome(reply, result);
  if (reply.status != ST_OK) return sendReply(s, reply);
  if (sendReply(s, reply) < 0) {
    // Not marked connected: a new connection goes back as it was; a reconnected
    // port stays for the session's end to release.
    UsbPort& p = usbPortTable[i];
    if (!reconnect) {
      removeDeviceWatch(p);
      p.closeDevice();
      portTableLock(1);
      p.lock();
      p.owner = nullptr;
      p.state.store(PORT_AVAILABLE);
      p.unlock();
      portTableLock(0);
    }
    return -1;
  }
  if (!reconnect) portConnected(i, name[0] ? name : nullptr);
  return 0;
}

int disconnectPort(ZemSession* s, const ZemRequestHeader& h) {
  // Any session may disconnect a port; the holder's thread does the work.
  return portCommand<2>(s, h, ShortBody::Error71, [](UsbPort& p, const auto& body) -> int {
    const int i = body[0], port = body[1];
    int answer = outcome(ST_OK, 0);
    p.dropPending();
    const bool connected = p.state.load() == PORT_CONNECTED;
    if (connected && p.fd >= 0) {
      const uint32_t quirks = p.quirks();
      bool release = false;
      if (quirks & QUIRK_DISCONNECT_POWER_CYCLE) {
        armPowerTimer(port - 1, 400);
      } else if (usbIoctl(p.fd, platform::usbreq::PORT_RESET) >= 0) {
        release = true;
      } else if (errno == ENODEV && !(quirks & QUIRK_ENODEV_STILL_RESETS)) {
        // The device is gone: nothing more to try.
      } else if (swFeatures() & FEATURE_PORT_POWER) {
        armPowerTimer(port - 1, 100);
      } else if (usbIoctl(p.fd, platform::usbreq::RESET) >= 0) {
        release = true;
      } else {
        answer = outcome(ST_ERROR, uint32_t(errno));
      }
      if (release && p.configIndex >= 0) releaseInterfaces(p, p.configIndex);
      removeDeviceWatch(p);
      p.closeDevice();
    }
    if (connected) {
      releasePort(i);
      removeDeviceWatch(p);
    }
    portTableLock(1);
    p.lock();
    p.state.store(PORT_AVAILABLE);
    p.owner = nullptr;
    p.configIndex = -1;
    p.unlock();
    portTableLock(0);
    return answer;
  });
}

// ---- interfaces, configuration, halt and reset --------------------------------------------------------

int claimInterface(ZemSession* s, const ZemRequestHeader& h) {
  // Whether the interface can be claimed on a port nobody holds: the descriptor
  // is closed again, which gives the interface back, whatever the outcome.
  return portCommand<3>(s, h, ShortBody::Error71, [](UsbPort& p, const auto& body) -> int {
    const unsigned interface = body[2];
    if (p.fd >= 0) return outcome(ST_ERROR, 71);
    if (!p.openDevice(O_RDWR)) return outcome(ST_ERROR, uint32_t(errno));
    unsigned number = interface;
    const int answer = usbIoctl(p.fd, platform::usbreq::CLAIMINTERFACE, &number) < 0
                           ? outcome(ST_ERROR, uint32_t(errno))
                           : outcome(ST_OK, 0);
    p.closeDevice();
    return answer;
  });
}

int releaseInterface(ZemSession* s, const ZemRequestHeader& h) {
  return portCommand<3>(s, h, ShortBody::Close, [](UsbPort& p, const auto& body) -> int {
    if (p.fd < 0) return outcome(ST_ERROR, 71);
    unsigned number = body[2];
    if (usbIoctl(p.fd, platform::usbreq::RELEASEINTERFACE, &number) < 0)
      return outcome(ST_ERROR, uint32_t(errno));
    return outcome(ST_OK, 0);
  });
}

namespace {

// The configuration steps on a connected record, in its holder's thread.
// errorPath tells whether the record is to be reset by the watchdog.
int configureHere(UsbPort& p, int value, const uint8_t* pairs, int pairCount, bool* errorPath) {
  p.dropPending();
  if (p.fd < 0) {
    if (!p.openDevice(O_RDWR)) return outcome(ST_ERROR, uint32_t(errno));
    // Reopened after the watchdog closed it: its requests are reaped again.
    if (!p.watch && !watchDevice(currentSession(), p.index())) return outcome(ST_ERROR, 12);
  }
  const uint32_t quirks = p.quirks();
  if ((quirks & QUIRK_CONFIG1_INDEX_ONLY) && value == 1 && p.configCount > 0) {
    p.configIndex = 0;
    *errorPath = false;
    return outcome(ST_OK, 0);
  }
  if (value != 0 && p.configIndex >= 0 && !(quirks & QUIRK_CONFIG_NO_SHORTCUT)) {
    uint8_t descriptor[9];
    if (p.configDescriptor(p.configIndex, descriptor) && descriptor[5] == value) {
      *errorPath = false;
      return outcome(ST_OK, 0);
    }
  }
  if (p.configIndex >= 0 && p.configIndex < p.deviceDescriptor[17]) releaseInterfaces(p, p.configIndex);
  p.configIndex = -1;
  unsigned zero = 0;
  if (value == 0) {
    if (quirks & QUIRK_UNCONFIG_PORT_RESET) {
      if (usbIoctl(p.fd, platform::usbreq::PORT_RESET) >= 0) {
        *errorPath = false;
        return outcome(ST_OK, 0);
      }
      if ((errno == ENOTTY || errno == ENODEV) && usbIoctl(p.fd, platform::usbreq::RESET) < 0)
        return outcome(ST_ERROR, uint32_t(errno));
      return outcome(ST_OK, 0);
    }
    if (usbIoctl(p.fd, platform::usbreq::SETCONFIGURATION, &zero) < 0)
      return outcome(ST_ERROR, uint32_t(errno));
    *errorPath = false;
    return outcome(ST_OK, 0);
  }
  const bool above1 = (quirks & QUIRK_CONFIG_ABOVE1_RESET) && value > 1;
  if (above1) usbIoctl(p.fd, platform::usbreq::PORT_RESET);
  if (above1 || (quirks & QUIRK_CONFIG_ZERO_FIRST))
    usbIoctl(p.fd, platform::usbreq::SETCONFIGURATION, &zero);
  unsigned wanted = unsigned(value);
  if (usbIoctl(p.fd, platform::usbreq::SETCONFIGURATION, &wanted) < 0)
    return outcome(ST_ERROR, uint32_t(errno));
  const int index = p.configByValue(value);
  if (index < 0) return outcome(ST_ERROR, 53);
  p.configIndex = index;
  uint8_t numbers[kMaxInterfaceNumbers];
  const int n = p.configInterfaces(index, numbers, kMaxInterfaceNumbers);
  for (int k = 0; k < n; ++k) {
    unsigned number = numbers[k];
    if (usbIoctl(p.fd, platform::usbreq::CLAIMINTERFACE, &number) < 0)
      return outcome(ST_ERROR, uint32_t(errno));
  }
  for (int k = 0; k < pairCount; ++k) {
    usbdevfs_setinterface setting{pairs[2 * k], pairs[2 * k + 1]};
    if (usbIoctl(p.fd, platform::usbreq::SETINTERFACE, &setting) < 0)
      return outcome(ST_ERROR, uint32_t(errno));
  }
  *errorPath = false;
  return outcome(ST_OK, 0);
}

}  // namespace

int configurePort(ZemSession* s, const ZemRequestHeader& h) {
  ZemReplyHeader reply = ZemReplyHeader::replyTo(h);
  uint8_t head[4];
  if (!readBody(s, head, 4)) return -1;
  const int i = head[0], port = head[1], value = head[2];
  const int pairCount = value && head[3] ? head[3] : 0;
  std::array<uint8_t, 2 * 255> pairs{};
  if (pairCount && !readBody(s, pairs.data(), 2 * pairCount))
    return shortBody(s, reply, ShortBody::Error71);
  return replyFromRecord(s, reply, i, port, [i, value, pairs, pairCount]() -> int {
    UsbPort& p = usbPortTable[i];
    bool errorPath = true;
    const int answer = p.state.load() == PORT_CONNECTED
                           ? configureHere(p, value, pairs.data(), pairCount, &errorPath)
                           : outcome(ST_ERROR, 19);
    if (errorPath) {
      // The watchdog resets the device within its next round.
      p.dropPending();
      p.lock();
      p.resetMark = 1;
      p.unlock();
    }
    return answer;
  });
}

int clearHalt(ZemSession* s, const ZemRequestHeader& h) {
  return portCommand<3>(s, h, ShortBody::Close, [](UsbPort& p, const auto& body) -> int {
    if (p.state.load() != PORT_CONNECTED || p.fd < 0) return outcome(ST_ERROR, 71);
    const uint32_t quirks = p.quirks();
    if (quirks & QUIRK_NO_CLEAR_HALT) return outcome(ST_OK, 0);
    unsigned number = body[2];
    const unsigned long request =
        quirks & QUIRK_CLEAR_HALT_RESETEP ? platform::usbreq::RESETEP : platform::usbreq::CLEAR_HALT;
    return usbIoctl(p.fd, request, &number) < 0 ? outcome(ST_ERROR, 19) : outcome(ST_OK, 0);
  });
}

int resetDevice(ZemSession* s, const ZemRequestHeader& h) {
  return portCommand<2>(s, h, ShortBody::Close, [](UsbPort& p, const auto& body) -> int {
    const int port = body[1];
    if (p.fd < 0) return outcome(ST_OK, 0);
    if (p.quirks() & QUIRK_RESET_BY_PORT_RESET) {
      usbIoctl(p.fd, platform::usbreq::PORT_RESET);
      return outcome(ST_OK, 0);
    }
    if (usbIoctl(p.fd, platform::usbreq::RESET) >= 0) return outcome(ST_OK, 0);
    if (swFeatures() & FEATURE_PORT_POWER) {
      armPowerTimer(port - 1, 100);
      return outcome(ST_OK, 0);
    }
    return outcome(ST_ERROR, uint32_t(errno));
  });
}

// ---- the web release --------------------------------------------------------------------------------

int requestPortRelease(int port) {
  bool onPort[kPortTableSize] = {};
  portTableLock(1);
  for (int i = 0; i < portRecordCount; ++i)
    onPort[i] = usbPortTable[i].state.load() != PORT_EMPTY && usbPortTable[i].portNumber == port;
  portTableLock(0);
  for (int i = 0; i < portRecordCount; ++i) {
    if (!onPort[i]) continue;
    // The holder writes the notice; its watchdog then resets and closes.
    onRecordThread(i, [i, port]() -> int {
      UsbPort& record = usbPortTable[i];
      releasePort(i);
      record.lock();
      record.resetMark = 1;
      ZemSession* holder = record.state.load() == PORT_CONNECTED ? record.owner : nullptr;
      record.unlock();
      if (holder && holder == currentSession()) sendPortNotice(holder, CMD_PORT_RELEASE, i, port);
      return 0;
    });
  }
  return 1;
}
