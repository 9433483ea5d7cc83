#pragma once
// The records of the USB server's wire protocol. Every integer of more than one
// byte is big-endian on the wire, except the isochronous packet descriptors
// (little-endian) and the USB descriptors and data passed through unchanged.
// Records are encoded and decoded field by field, never overlaid on the bytes.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/byteorder.h"

// Command codes of a request header.
enum ZemCommand : uint32_t {
  CMD_VERSION = 1,
  CMD_LIST_OLD = 2,
  CMD_CLAIM_INTERFACE = 4,
  CMD_RELEASE_INTERFACE = 5,
  CMD_DISCONNECT = 6,
  CMD_SUBMIT_URB = 8,
  CMD_CANCEL_URB = 9,
  CMD_UNLINK_ENDPOINT = 11,
  CMD_CLEAR_HALT = 12,
  CMD_RESET_DEVICE = 13,
  CMD_PING = 16,
  CMD_PORT_GONE = 17,
  CMD_PORT_RELEASE = 19,
  CMD_CONFIGURE = 21,
  CMD_GET_TAGS = 22,
  CMD_GET_CONNECTED = 23,
  CMD_GET_SYSNAME = 24,
  CMD_CONNECT = 25,
  CMD_GET_PORT_INFO = 26,
  CMD_CAPABILITIES = 27,
  CMD_LIST = 29,
};

constexpr uint32_t COMPLETION_FINAL = 0x1008;
constexpr uint32_t COMPLETION_PART = 0x101c;

// Reply status values.
enum ZemStatus : uint32_t {
  ST_OK = 0,
  ST_PENDING = 1,  // internal: a completion follows, nothing is sent now
  ST_GONE = 2,
  ST_ERROR = 3,
  ST_REFUSED = 5,
};

constexpr int kRequestHeaderSize = 16;
constexpr int kReplyHeaderSize = 24;
constexpr int kUrbHeaderSize = 12;
constexpr int kIsoDescriptorSize = 16;
constexpr int kSetupSize = 8;
constexpr int kDeviceEntrySize = 22;
constexpr int kPortNoticeSize = 18;
constexpr int kMaxKeyBlock = 444;
// A CMD_LIST body above kMaxKeyBlock is no key block; up to this size it is skipped.
constexpr uint32_t kMaxListBody = 65536;
// The version block of CMD_VERSION and CMD_CAPABILITIES: 0x006b, 0, 180.
constexpr uint16_t kProtocolVersion = 0x006b;
constexpr uint16_t kProtocolLimit = 180;
constexpr uint32_t kIsoMarker = 0x12345678;

// Transfer types of a URB header (the usbfs numbering).
enum ZemTransfer : uint8_t { XFER_ISO = 0, XFER_INTERRUPT = 1, XFER_CONTROL = 2, XFER_BULK = 3 };

struct ZemRequestHeader {
  uint32_t tagWord;     // bits 7..0 the tag; 31..8 the isochronous packet count
  uint32_t command;
  uint32_t requestId;   // as received
  uint32_t bodyLength;  // read by CMD_LIST only

  static ZemRequestHeader decode(const uint8_t in[kRequestHeaderSize]) {
    return {getBe32(in), getBe32(in + 4), getBe32(in + 8), getBe32(in + 12)};
  }
  uint32_t isoPackets() const { return tagWord >> 8; }
};

struct ZemReplyHeader {
  uint32_t tagWord = 0;
  uint32_t command = 0;
  uint32_t requestId = 0;
  uint32_t payloadLength = 0;
  uint32_t status = ST_OK;
  uint32_t code = 0;

  // The reply to a request: its tag, 0x1000 + its command, its request id.
  static ZemReplyHeader replyTo(const ZemRequestHeader& request) {
    ZemReplyHeader reply;
    reply.tagWord = request.tagWord & 0xff;
    reply.command = 0x1000 + request.command;
    reply.requestId = request.requestId;
    return reply;
  }
  void encode(uint8_t out[kReplyHeaderSize]) const {
    putBe32(out, tagWord);
    putBe32(out + 4, command);
    putBe32(out + 8, requestId);
    putBe32(out + 12, payloadLength);
    putBe32(out + 16, status);
    putBe32(out + 20, code);
  }
};

struct ZemUrbHeader {
  uint8_t recordIndex;
  uint8_t portNumber;
  uint8_t endpoint;      // bit 7: IN
  uint8_t transferType;  // ZemTransfer; other values are possible on the wire
  uint32_t inLength;     // signed on the wire: 2^31 and above are refused
  uint32_t outLength;

  static ZemUrbHeader decode(const uint8_t in[kUrbHeaderSize]) {
    return {in[0], in[1], in[2], in[3], getBe32(in + 4), getBe32(in + 8)};
  }
  bool isIn() const { return endpoint & 0x80; }
};

// The control setup inside the OUT bytes of a control transfer (big-endian words).
struct ZemSetup {
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue, wIndex, wLength;

  static ZemSetup decode(const uint8_t in[kSetupSize]) {
    return {in[0], in[1], getBe16(in + 2), getBe16(in + 4), getBe16(in + 6)};
  }
};

// The notice sent to a port's holder: CMD_PORT_GONE or CMD_PORT_RELEASE.
inline void encodePortNotice(uint8_t out[kPortNoticeSize], uint32_t command, int recordIndex,
                             int port) {
  putBe32(out, 1);
  putBe32(out + 4, command);
  putBe32(out + 8, 0);
  putBe32(out + 12, 2);
  out[16] = uint8_t(recordIndex);
  out[17] = uint8_t(port);
}

// A ZemDeviceEntry: record index, port number, speed code, 0, then the device
// descriptor as the device answered it, except that bcdUSB, idVendor, idProduct
// and bcdDevice are rewritten big-endian.
inline void encodeDeviceEntry(uint8_t out[kDeviceEntrySize], int recordIndex, int port, int speed,
                              const uint8_t descriptor[18]) {
  out[0] = uint8_t(recordIndex);
  out[1] = uint8_t(port);
  out[2] = uint8_t(speed);
  out[3] = 0;
  memcpy(out + 4, descriptor, 18);
  for (int at : {2, 8, 10, 12}) putBe16(out + 4 + at, uint16_t(descriptor[at] | descriptor[at + 1] << 8));
}
