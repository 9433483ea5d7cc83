#pragma once
// The USB server's protocol as this benchmark client speaks it: request headers
// and bodies it sends, reply headers it reads. Written from the protocol's own
// description, apart from the server, so that the two share no encoder.
// Every integer is big-endian on the wire.
#include <cstdint>
#include <cstring>
#include <string>

namespace wire {

enum : uint32_t {
  CMD_DISCONNECT = 6,
  CMD_SUBMIT_URB = 8,
  CMD_PING = 16,
  CMD_PORT_GONE = 17,
  CMD_PORT_RELEASE = 19,
  CMD_CONNECT = 25,
  CMD_CAPABILITIES = 27,
  CMD_LIST = 29,
};
constexpr uint32_t kReplyOffset = 0x1000;
constexpr uint32_t kCompletionFinal = 0x1008;
constexpr uint32_t kCompletionPart = 0x101c;

constexpr int kRequestHeader = 16;
constexpr int kReplyHeader = 24;
constexpr int kUrbHeader = 12;
constexpr int kSetup = 8;
constexpr int kDeviceEntry = 22;
constexpr int kNoticeBody = 2;

enum Transfer : uint8_t { kInterrupt = 1, kControl = 2, kBulk = 3 };

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The 16-byte request header: tag word, command, request id, body length.
inline void requestHeader(uint8_t* out, uint32_t command, uint32_t id, uint32_t bodyLength = 0,
                          uint8_t tag = 0) {
  put32(out, tag);
  put32(out + 4, command);
  put32(out + 8, id);
  put32(out + 12, bodyLength);
}

struct Reply {
  uint32_t tagWord = 0, command = 0, id = 0, length = 0, status = 0, code = 0;
};

inline Reply parseReply(const uint8_t* in) {
  return {get32(in), get32(in + 4), get32(in + 8), get32(in + 12), get32(in + 16), get32(in + 20)};
}

// A notice the server sends on its own (port gone, port released) has the
// request header's layout with command 17 or 19 where a reply has 0x1000 + n.
inline bool isNotice(const uint8_t* first16) {
  const uint32_t command = get32(first16 + 4);
  return command == CMD_PORT_GONE || command == CMD_PORT_RELEASE;
}

// PING: header and the 4-byte value (20 bytes); the reply echoes the value (28).
constexpr int kPingRequest = kRequestHeader + 4;
constexpr int kPingReply = kReplyHeader + 4;
inline void ping(uint8_t* out, uint32_t id, uint32_t value) {
  requestHeader(out, CMD_PING, id);
  put32(out + kRequestHeader, value);
}

// CONNECT record/port with a 32-byte owner name (50 bytes).
constexpr int kConnectRequest = kRequestHeader + 2 + 32;
inline void connect(uint8_t* out, uint32_t id, int record, int port, const std::string& name) {
  requestHeader(out, CMD_CONNECT, id);
  out[16] = uint8_t(record);
  out[17] = uint8_t(port);
  memset(out + 18, 0, 32);
  memcpy(out + 18, name.data(), name.size() < 32 ? name.size() : 32);
}

constexpr int kDisconnectRequest = kRequestHeader + 2;
inline void disconnect(uint8_t* out, uint32_t id, int record, int port) {
  requestHeader(out, CMD_DISCONNECT, id);
  out[16] = uint8_t(record);
  out[17] = uint8_t(port);
}

// SUBMIT_URB's header and its 12-byte URB block; OUT bytes follow it.
constexpr int kSubmitHead = kRequestHeader + kUrbHeader;
inline void submit(uint8_t* out, uint32_t id, uint8_t tag, int record, int port, uint8_t endpoint,
                   Transfer type, uint32_t inLength, uint32_t outLength) {
  requestHeader(out, CMD_SUBMIT_URB, id, 0, tag);
  uint8_t* u = out + kRequestHeader;
  u[0] = uint8_t(record);
  u[1] = uint8_t(port);
  u[2] = endpoint;
  u[3] = type;
  put32(u + 4, inLength);
  put32(u + 8, outLength);
}

// A control transfer: the submit whose OUT bytes are the 8-byte setup (words
// big-endian on this wire) and the OUT data stage (36 bytes without data).
constexpr int kControlRequest = kSubmitHead + kSetup;
inline void control(uint8_t* out, uint32_t id, int record, int port, uint8_t requestType,
                    uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                    uint32_t inLength, uint32_t outData = 0) {
  submit(out, id, 0, record, port, requestType & 0x80 ? 0x80 : 0x00, kControl, inLength,
         kSetup + outData);
  uint8_t* s = out + kSubmitHead;
  s[0] = requestType;
  s[1] = request;
  put16(s + 2, value);
  put16(s + 4, index);
  put16(s + 6, length);
}

// One entry of the device list: record index and port number come first.
struct ListedDevice {
  int record = 0, port = 0;
};

}  // namespace wire
