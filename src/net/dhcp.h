#pragma once
// DHCP and BOOTP messages (RFC 951, 2131, 2132) as bytes: the client's requests built field
// by field, the raw IPv4/UDP frame around a broadcast one, the acceptance check of a reply
// and the walk over its options. Plain functions over bytes with explicit lengths; nothing
// here reads a length from the wire without checking it against the bytes received.
#include <cstddef>
#include <cstdint>

namespace dhcp {

constexpr size_t kMessageSize = 548;  // the message the client sends: 236 + cookie + 308
constexpr size_t kFrameSize = 576;    // IPv4 header, UDP header and the message
constexpr size_t kOptionsOffset = 240;
constexpr size_t kMinReply = 240;     // op .. cookie: anything shorter is dropped unread
constexpr uint16_t kServerPort = 67;
constexpr uint16_t kClientPort = 68;
constexpr uint16_t kBroadcastFlag = 0x8000;

// Option 53's message types.
constexpr int DISCOVER = 1;
constexpr int OFFER = 2;
constexpr int REQUEST = 3;
constexpr int ACK = 5;
constexpr int NAK = 6;

// What goes into one request. Addresses are IPv4 words in network order, 0: none.
struct Request {
  int type = DISCOVER;        // DISCOVER or REQUEST; ignored for BOOTP
  bool bootp = false;         // a BOOTP request: xid in processor order, no options at all
  uint32_t xid = 0;           // the value; written in network order (BOOTP: processor order)
  uint16_t secs = 0;
  uint16_t flags = 0;
  uint32_t ciaddr = 0;
  uint8_t mac[6] = {};
  uint32_t requested = 0;     // option 50
  uint32_t server = 0;        // option 54 (REQUEST only)
  bool previous = false;      // DISCOVER: an earlier lease exists (50 asked for and sent)
  const char* hostName = "";  // option 12, sent with its terminating NUL (at most 63 chars)
};

// The 548-byte message.
void encode(const Request& request, uint8_t out[kMessageSize]);

// The RFC 1071 sum over length bytes (odd length: the last byte padded with 0), not yet
// complemented.
uint32_t onesSum(const uint8_t* data, size_t length, uint32_t sum = 0);

// The 576-byte frame 0.0.0.0:68 -> 255.255.255.255:67 (TTL 64, id 0) around a message, with
// the UDP checksum over the pseudo-header and the IPv4 header checksum.
void buildFrame(const uint8_t message[kMessageSize], uint8_t out[kFrameSize]);

// Whether a datagram is a reply to the last message: at least 240 bytes, op 2, the magic
// cookie, chaddr beginning with mac, and the 4 xid bytes as they were sent.
bool accepts(const uint8_t* data, size_t length, const uint8_t sentXid[4], const uint8_t mac[6]);

// A reply's fixed fields and options. Addresses in network order.
struct Reply {
  uint32_t yiaddr = 0, siaddr = 0, giaddr = 0;
  int type = 0;               // option 53; 0 without (a BOOTP reply)
  bool hasMask = false;
  uint32_t mask = 0;          // option 1
  bool hasRouter = false;
  uint32_t router = 0;        // option 3, the first address
  bool hasDns = false;
  uint32_t dns1 = 0, dns2 = 0;  // option 6; dns2 only from a value of 8 bytes or more
  bool hasHostName = false;
  char hostName[64] = {};     // option 12, at most 63 characters, cut at a NUL
  bool hasDomain = false;
  char domain[256] = {};      // option 15, cut at a NUL
  bool hasNtp = false;
  uint32_t ntp = 0;           // option 42, the first address
  bool hasServer = false;
  uint32_t server = 0;        // option 54
  bool hasLease = false;
  uint32_t lease = 0;         // option 51: 0xFFFFFFFF counts as 0, capped at 0x2000000
  uint32_t t1 = 0, t2 = 0;    // 58 and 59 (capped at 0x1000000), else from the lease
};

// The fixed fields and the option walk of an accepted reply (at least kMinReply bytes).
// The walk stops at 255, at the end of the data, or at an option whose length byte or value
// runs past it; a value too short for its option is not used. Option 51 gives T1 = lease/2
// and T2 = lease*7/8, each unless its own option (58, 59) came earlier in the reply.
void parse(const uint8_t* data, size_t length, Reply& out);

// The wait between two points of the lease in seconds, later - earlier; 0 when the server's
// times are out of order (T2 below T1, or above the lease).
uint32_t interval(uint32_t earlier, uint32_t later);

}  // namespace dhcp
