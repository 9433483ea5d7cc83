// A datagram through the multicast DNS responder as product 353: the record walk (names,
// pointers, sections), scheduling, known answers and conflicts; then every answer it sends,
// built into its output area, is parsed back here on its own terms: the header's counts met
// exactly, names with pointers only backwards, every record inside the packet.
// The first input byte sets the scene: bit 0 a legacy querier (port 12345), bits 1-3 the
// probe state (0 to 4), bit 4 a bonjour_name that is renamed, bit 5 one of 63 bytes, bit 6 an
// IPv6 address; the datagram follows. The deferred answers and the announcement are built as
// well.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "net/mdns.h"
#include "net/netif.h"
#include "params/ptable.h"
#include "params/runtime.h"

namespace {

void require(bool condition) {
  if (!condition) abort();
}

// Skips a name at *at of the packet: labels of 1 to 63 bytes, pointers strictly backwards.
void skipName(const uint8_t* p, size_t n, size_t* at) {
  size_t pos = *at, limit = *at;
  bool jumped = false;
  for (int labels = 0; labels < 128; ++labels) {
    require(pos < n);
    const uint8_t b = p[pos];
    if (b == 0) {
      if (!jumped) *at = pos + 1;
      return;
    }
    if ((b & 0xC0) == 0xC0) {
      require(pos + 1 < n);
      const size_t target = size_t(b & 0x3F) << 8 | p[pos + 1];
      if (!jumped) *at = pos + 2;
      jumped = true;
      require(target >= 12 && target < limit);
      pos = limit = target;
      continue;
    }
    require(b <= 63 && pos + 1 + b <= n);
    pos += 1 + b;
  }
  abort();
}

void parseBack(const uint8_t* p, size_t n) {
  require(n >= 12 && n <= 9000);
  size_t at = 12;
  for (int section = 0; section < 4; ++section) {
    const int count = p[4 + 2 * section] << 8 | p[5 + 2 * section];
    for (int i = 0; i < count; ++i) {
      skipName(p, n, &at);
      require(n - at >= 4);
      at += 4;
      if (section == 0) continue;
      require(n - at >= 6);
      const size_t length = size_t(p[at + 4] << 8 | p[at + 5]);
      at += 6;
      require(n - at >= length);
      at += length;
    }
  }
  require(at == n);
}

class Responder : public BonjourTask {
public:
  Responder() : BonjourTask(lanNetIf, 80, 443) {
    loadName();
    makeInstanceName();
  }

protected:
  void run() override {}
  void transmit(int, const IpAddr*, const MdnsOutgoing& out) override {
    require(out.count >= 1 && out.count <= mdns::kMaxPackets);
    for (int i = 0; i < out.count; ++i) {
      uint8_t packet[9000];
      require(out.bodyLength[i] <= sizeof packet - mdns::kHeaderSize);
      std::memcpy(packet, out.header[i], mdns::kHeaderSize);
      std::memcpy(packet + mdns::kHeaderSize, out.body[i], out.bodyLength[i]);
      parseBack(packet, mdns::kHeaderSize + out.bodyLength[i]);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    fuzz::copyFixture("tests/fixtures/products/353");
    ptable::build();
    atexit(ptable::destroyAll);
    setRuntimeEnv();
    ptable::find("ip_addr")->set("192.0.2.10", -1);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t scene = data[0];
  std::string name;
  if (scene & 0x10) name = (scene & 0x20) ? std::string(57, 'n') + "\xc3\xa4 (12)" : "Office";
  ptable::find("bonjour_name")->set(name.c_str(), -1);
  ptable::find("ipv6_addr")->set((scene & 0x40) ? "2001:db8::10" : "::", -1);
  Responder r;
  r.setProbeState((scene >> 1 & 7) % 5);
  IpAddr from;
  from.fromText("192.0.2.1");
  from.setPort((scene & 1) ? 12345 : mdns::kPort);
  r.handleDatagram(data + 1, size - 1, from, -1);
  r.mdnsSend(mdns::FULL, -1);
  r.mdnsSend(mdns::ANNOUNCE, -1);
  return 0;
}
