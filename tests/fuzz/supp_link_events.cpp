// Link datagrams through the walk of the supplicant's link-message receiver; the handlers check
// that the link header and the attributes they get lie inside the datagram and walk the
// attributes. The first byte selects the input kind: even for a datagram (the rest of the input);
// odd inputs are kept for the rfkill event stream.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/netlink.h"
#include "fuzz_support.h"

namespace {

struct Bounds {
  const uint8_t* begin;
  const uint8_t* end;
};

void check(void* ctx, ifinfomsg* ifi, uint8_t* buf, size_t len) {
  auto* b = static_cast<Bounds*>(ctx);
  auto* header = reinterpret_cast<const uint8_t*>(ifi);
  if (header < b->begin || header + sizeof *ifi > b->end) abort();
  if (buf < b->begin || buf + len > b->end) abort();
  int left = static_cast<int>(len);
  for (auto* rta = reinterpret_cast<rtattr*>(buf); RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
    auto* data = static_cast<const uint8_t*>(RTA_DATA(rta));
    if (data + RTA_PAYLOAD(rta) > b->end) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || (data[0] & 1)) return 0;
  // A datagram as the receiver reads it: into an aligned buffer of at most 8192 bytes.
  size_t len = size - 1 > 8192 ? 8192 : size - 1;
  std::vector<uint32_t> storage(len / 4 + 1);
  auto* buf = reinterpret_cast<uint8_t*>(storage.data());
  memcpy(buf, data + 1, len);
  Bounds bounds{buf, buf + len};
  nl_link_handlers cfg{&bounds, check, check};
  nl_link_walk(&cfg, buf, len);
  return 0;
}
