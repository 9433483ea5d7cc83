// The key block of a CMD_LIST: the input is the session's challenge (4 bytes,
// big-endian), then the list body as it came. A body that parses as a key block
// is checked against every port: ports keyed in each mode, an empty key, a
// key of the longest length, ports without key.
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "params/product.h"
#include "params/ptable.h"
#include "usbserver/access.h"
#include "usbserver/protocol.h"

namespace {

struct PortKey {
  int port;
  const char* mode;
  const char* key;
  bool keyed;
};
constexpr PortKey kPorts[] = {
    {1, "key", "secret", true},
    {2, "keyids", "secret", true},
    {3, "ids", "secret", false},
    {4, "---", "secret", false},
    {5, "key", "", false},
    {6, "key", "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/=", true},  // 65
    {7, "keyids", "s", true},
};

[[noreturn]] void fail(const char* what, int port) {
  fprintf(stderr, "usb_keyblock: %s (port %d)\n", what, port);
  abort();
}

bool setUp() {
  fuzz::root();
  productParams().usb_ports_phy = 20;
  ptable::build();
  atexit(ptable::destroyAll);
  for (const PortKey& k : kPorts) {
    const std::string n = std::to_string(k.port);
    if (ptable::find(("zem_accctrl_" + n).c_str())->set(k.mode, -1) < 0 ||
        ptable::find(("zem_keyval_" + n).c_str())->set(k.key, -1) < 0)
      fail("cannot set the port's key", k.port);
  }
  return true;
}

bool keyed(int port) {
  for (const PortKey& k : kPorts)
    if (k.port == port) return k.keyed;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  (void)ready;
  if (size < 4) return 0;
  const uint32_t challenge = getBe32(data);
  const uint8_t* body = data + 4;
  const uint32_t length = uint32_t(size - 4);
  KeyBlock keys;
  if (!parseKeyBlock(body, length, &keys)) return 0;
  const int entry = keys.sha1 ? kSha1KeyEntry : kDesKeyEntry;
  if (length != uint32_t(4 + keys.count * entry) || keys.entries != body + 4) fail("entries outside the body", 0);
  for (int port = 0; port <= 21; ++port) {
    const int accepted = portKeyAccepted(port, challenge, keys.sha1, keys.entries, keys.count);
    if (!keyed(port) && accepted != 1) fail("a port without key refused", port);
    if (keyed(port) && keys.count > kMaxKeyEntries && accepted != 0) fail("more than 20 entries accepted", port);
  }
  return 0;
}
