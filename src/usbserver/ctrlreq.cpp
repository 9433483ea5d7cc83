// Control requests: the holder's and the others', descriptor answers and the device quirks.
#include "usbserver/ctrlreq.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/usb_host.h"
#include "usbserver/quirks.h"
#include "usbserver/session.h"
#include "usbserver/urb.h"
#include "usbserver/usbport.h"

namespace {

constexpr unsigned kControlTimeoutMs = 1000;

// A node opened for one request, closed on every way out.
struct RequestNode {
  int fd = -1;
  RequestNode() = default;
  RequestNode(const RequestNode&) = delete;
  RequestNode& operator=(const RequestNode&) = delete;
  ~RequestNode() {
    if (fd >= 0) platform::usbHost().close(fd);
  }
  // False with errno when the node cannot be opened.
  bool open(UsbPort& port, int flags) { return fd >= 0 || port.openDevice(flags, &fd) == 1; }
};

void set(ZemReplyHeader& reply, uint32_t status, int32_t code) {
  reply.status = status;
  reply.code = uint32_t(code);
}

bool readAll(int fd, uint8_t* out, int n) {
  for (int got = 0; got < n;) {
    const ssize_t r = platform::usbHost().read(fd, out + got, size_t(n - got));
    if (r <= 0) return false;
    got += int(r);
  }
  return true;
}

// One control request, its setup decoded, its buffers in place.
struct Control {
  UsbPort& port;
  ZemSetup setup;
  bool holder;
  int n;              // the IN buffer: min(IN length, wLength)
  uint8_t* in;
  uint8_t* out;       // the OUT data after the setup
  int outLength;
  ZemReplyHeader& reply;

  uint8_t type() const { return uint8_t(setup.wValue >> 8); }
  uint8_t index() const { return uint8_t(setup.wValue); }

  // The configuration descriptor of an index, walked to on the node: its
  // header and as much of the rest as asked. -1 when a read or seek fails.
  int configurationFromNode() {
    RequestNode node;
    if (!node.open(port, O_RDONLY)) {
      set(reply, ST_ERROR, errno);
      return 0;
    }
    platform::UsbHost& host = platform::usbHost();
    uint8_t first = 0;
    if (host.read(node.fd, &first, 1) != 1 || first < 1 || host.lseek(node.fd, first, SEEK_SET) != first)
      return -1;
    uint8_t header[9];
    int total = 0;
    for (int k = 0;; ++k) {
      // Every step moves forward: a total below the header's own size ends the walk.
      if (!readAll(node.fd, header, 9)) return -1;
      total = header[2] | header[3] << 8;
      if (total < 9) return -1;
      if (k == index()) break;
      if (host.lseek(node.fd, total - 9, SEEK_CUR) < 0) return -1;
    }
    if (n < 10) {
      if (n > 0) memcpy(in, header, size_t(n));  // no IN buffer for 0 bytes
      set(reply, ST_OK, 0);
      return n;
    }
    const int m = n < total ? n : total;
    memcpy(in, header, 9);
    if (!readAll(node.fd, in + 9, m - 9)) return -1;
    set(reply, ST_OK, 0);
    return m;
  }

  int string() {
    int got = port.cachedDescriptor(setup.wIndex, index(), in, n);
    if (got < 0 && index() < 0xEE) {
      RequestNode node;
      int fd = holder ? port.fd : -1;
      if (fd < 0) {
        if (!node.open(port, O_RDWR)) {
          set(reply, ST_ERROR, errno);
          return 0;
        }
        fd = node.fd;
      }
      got = port.fetchString(fd, setup.wIndex, index(), in, n);
    }
    if (got > 0) {
      set(reply, ST_OK, 0);
      return got;
    }
    if (index() < 0xEE && n >= 2) {
      in[0] = 2;
      in[1] = 3;
      set(reply, ST_OK, 0);
      return 2;
    }
    set(reply, ST_ERROR, 3);
    return 0;
  }

  // GET_DESCRIPTOR answered from the record; the pass-through when it must go to the device.
  int descriptor() {
    uint8_t configurations = 0;
    uint32_t quirks = 0;
    switch (type()) {
      case 1: {
        // Under the record's lock: a client that does not hold it may ask while the
        // rescan clears it.
        const int m = n < 18 ? n : 18;
        port.lock();
        if (m > 0) memcpy(in, port.deviceDescriptor, size_t(m));
        port.unlock();
        set(reply, ST_OK, 0);
        return m;
      }
      case 2:
        port.lock();
        configurations = port.deviceDescriptor[17];
        quirks = port.quirks();
        port.unlock();
        if (index() > configurations) {
          set(reply, ST_ERROR, 53);
          return 0;
        }
        if (index() != 0 && (quirks & QUIRK_CONFIG_DESCRIPTOR_LIVE))
          return holder ? passThrough() : 0;
      {
        const int m = configurationFromNode();  // a failed read leaves the first answer
        return m < 0 ? 0 : m;
      }
      case 3:
        return string();
    }
    return holder ? passThrough() : 0;
  }

  int passThrough() {
    if (port.fd < 0) {
      set(reply, ST_ERROR, 71);
      return 0;
    }
    const bool inward = setup.bmRequestType & 0x80;
    int length = n;
    if (!inward) length = setup.wLength < outLength ? setup.wLength : outLength;
    const int rc = usbControl(port.fd, setup.bRequest, setup.bmRequestType, setup.wValue, setup.wIndex,
                              inward ? in : out, uint16_t(length), kControlTimeoutMs);
    if (rc < 0) {
      const int e = errno;
      set(reply, ST_ERROR, e);
      if (e == ETIMEDOUT && (port.quirks() & QUIRK_RESET_ON_CTRL_TIMEOUT))
        platform::usbHost().ioctl(port.fd, platform::usbreq::RESET, nullptr);
      return 0;
    }
    set(reply, ST_OK, 0);
    if (!inward) return 0;
    const int got = rc < n ? rc : n;
    // The device's own configuration descriptor replaces the stored one, where there is one.
    if (setup.bmRequestType == 0x80 && setup.bRequest == 6 && type() == 2 && got >= 9 &&
        (port.quirks() & QUIRK_CONFIG_DESCRIPTOR_LIVE))
      port.setConfigDescriptor(index(), in);
    return got;
  }
};

}  // namespace

int processCtrlReq(ZemSession* s, const ZemUrbHeader& urb, ZemReplyHeader& reply, Buffer& in) {
  UsbPort& port = usbPortTable[urb.recordIndex];
  const bool holder = holdsPort(s, port);
  set(reply, ST_REFUSED, 12);
  const int64_t outBytes = urb.outLength;
  if (outBytes < kSetupSize) {
    set(reply, ST_ERROR, 71);
    drainBytes(s, outBytes);
    return 0;
  }
  uint8_t raw[kSetupSize];
  if (recvAll(s, raw, kSetupSize, kBodyMs) != kSetupSize) {
    set(reply, ST_ERROR, 71);
    return 0;
  }
  const ZemSetup setup = ZemSetup::decode(raw);
  // The OUT data is kept up to the largest data stage; what lies beyond is dropped.
  const int64_t dataBytes = outBytes - kSetupSize;
  const int kept = dataBytes < kMaxControlData ? int(dataBytes) : kMaxControlData;
  Buffer out;
  if (kept > 0 && !out.alloc(kept)) {
    fprintf(stderr, "%s mem fault size:%d!?\n", "processCtrlReq", kept);
    set(reply, ST_ERROR, 71);
    drainBytes(s, dataBytes);
    return -1;
  }
  if ((kept > 0 && recvAll(s, out.storage, kept, kBodyMs) != kept) ||
      (dataBytes > kept && drainBytes(s, dataBytes - kept) != 1)) {
    set(reply, ST_ERROR, 71);
    return 0;
  }
  const int n = urb.inLength < setup.wLength ? int(urb.inLength) : setup.wLength;
  if (n > 0) {
    if (!in.alloc(n)) {
      fprintf(stderr, "%s mem indata fault size:%d!?\n", "processCtrlReq", n);
      set(reply, ST_ERROR, 71);
      return -1;
    }
    memset(in.storage, 0, size_t(n));
  }
  Control c{port, setup, holder, n, reinterpret_cast<uint8_t*>(in.storage),
            reinterpret_cast<uint8_t*>(out.storage), kept, reply};
  const uint8_t rt = setup.bmRequestType, rq = setup.bRequest;
  if (!holder) {
    if (rt == 0xc0 && rq == 1) {
      RequestNode node;
      if (!node.open(port, O_RDONLY)) {
        set(reply, ST_ERROR, errno);
        return 0;
      }
      const int rc = usbControl(node.fd, rq, rt, setup.wValue, setup.wIndex, c.in, uint16_t(n), kControlTimeoutMs);
      if (rc < 0) {
        set(reply, ST_ERROR, errno);
        return 0;
      }
      set(reply, ST_OK, 0);
      return rc < n ? rc : n;
    }
    return rt == 0x80 && rq == 6 ? c.descriptor() : 0;
  }
  if (rt == 0x01 && rq == 11) {
    usbdevfs_setinterface si{setup.wIndex, setup.wValue};
    const bool ok = platform::usbHost().ioctl(port.fd, platform::usbreq::SETINTERFACE, &si) == 0;
    ok ? set(reply, ST_OK, 0) : set(reply, ST_REFUSED, 53);
    return 0;
  }
  if (rt == 0x02 && rq == 1) {
    unsigned endpoint = setup.wIndex;
    const bool ok = platform::usbHost().ioctl(port.fd, platform::usbreq::CLEAR_HALT, &endpoint) == 0;
    ok ? set(reply, ST_OK, 0) : set(reply, ST_REFUSED, 53);
    return 0;
  }
  if (rt == 0x80 && rq == 6) return c.descriptor();
  return c.passThrough();
}
