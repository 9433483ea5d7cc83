#pragma once
// The SLP responder, task "SLP": answers SLPv1 service requests (RFC 2165) for the service
// type "service:x-korps:" on UDP port 427, by unicast and on the groups 224.0.1.22 and
// 224.0.0.1, on the LAN and every VLAN slot, with one service URL that names the address the
// request came in on, the device's name, software version, network type, software id and
// product name. A request that names this device may give it an IPv4 address, mask and
// gateway while it runs on a link-local address: the change is saved and the device restarts
// a second later. The responder sends no requests of its own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/buffer.h"
#include "core/ipaddr.h"
#include "core/udp.h"

class NetIf;

namespace slp {

constexpr uint16_t kPort = 427;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxPredicate = 1024;
constexpr uint16_t kLifetime = 10800;  // seconds
constexpr const char* kServiceType = "service:x-korps:";

// The predicate of a service request: version 1, function 1, and the header, the
// previous-responder list and the predicate, each with its length field, inside the
// datagram; a predicate of at most 1024 bytes. The list itself is skipped unread.
bool findPredicate(const uint8_t* data, size_t length, const char** predicate,
                   size_t* predicateLength);

// What a predicate asks for. Unset addresses stay the zero value.
struct Attributes {
  std::string name;  // X-KOR-NAME; empty when not given
  IpAddr address;    // X-KOR-IP
  IpAddr mask;       // X-KOR-IPMASK
  IpAddr gateway;    // X-KOR-IPGATE
};

// "service:x-korps:", anything up to a '/', the scope up to a second '/', then the attribute
// list up to the next '/' or the end: comma-separated items of a key word (the first
// whitespace-delimited word, compared without case) and the value after the item's first
// "==". false when the predicate is not for this service. An address that is not four
// decimal numbers of 0..255, an address or gateway of 0.0.0.0, in 127/8 or in 224/3, and a
// mask IpAddr::isValidMask refuses count as not given.
bool parsePredicate(const char* text, size_t length, Attributes* out);

// Four decimal numbers of 0..255 separated by dots, blanks around them allowed.
bool parseDotted(const char* text, size_t length, IpAddr* out);

// The service URL for the local address: "service:x-korps://<address>;x-kor-name=..." with
// ";x-limited-access" when an address change was refused.
std::string serviceUrl(const IpAddr& local, bool limited);

// The reply over the request's header: version 1, function 2, length URL + 20, flags 0, the
// request's dialect, language, encoding and transaction id, error 0, one URL with lifetime
// 10800. The reply's length, 0 when it does not fit out.
size_t buildReply(const uint8_t* request, const std::string& url, uint8_t* out, size_t size);

}  // namespace slp

class SlpTask : public ServerTask {
public:
  explicit SlpTask(NetIf& netIf);

  // One datagram that came in on a slot whose unicast socket has the local address: the
  // reply's length in out (0: no reply). A request that names this device and gives a new
  // address while ip_addr is link-local changes it (changeAddress); with a routable ip_addr the
  // reply carries ";x-limited-access" and nothing changes.
  size_t answer(const uint8_t* data, size_t length, const IpAddr& local, uint8_t* out, size_t size);

protected:
  void run() override;
  // Applies the new address ("slp"), then the mask and the gateway when given, commits,
  // saves and restarts the device a second later when the change asks for it.
  virtual void changeAddress(const slp::Attributes& request);

private:
  NetIf& netIf_;
  Buffer buffer_;
};
