// A frame as the packet socket hands it over (from the IPv4 header on) through ARP-ping's
// check while the appliance is on a link-local address; an accepted address is recorded, not
// applied.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "net/arpping.h"
#include "net/netif.h"
#include "params/pfile.h"
#include "params/ptable.h"

namespace {

class Watcher : public ArpPingTask {
public:
  using ArpPingTask::ArpPingTask;
  IpAddr adopted;

protected:
  void run() override {}
  void adopt(const IpAddr& address) override { adopted.assign(address); }
};

NetIf net;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Watcher* watcher = [] {
    fuzz::root();
    ptable::build();
    atexit(ptable::destroyAll);  // the table lives for the process; freed for the leak check
    const char line[] = "ip_addr = 169.254.7.8";
    applyParamLine(line, sizeof line - 1, false);
    net.setName("eth0");
    return new Watcher(net);  // lives for the process, as a task does
  }();
  // A copy of exactly the input's size, so a read past the frame is caught.
  std::vector<uint8_t> frame(data, data + size);
  if (watcher->handleFrame(frame.data(), frame.size())) {
    const uint32_t word = watcher->adopted.ipv4();
    const auto* b = reinterpret_cast<const uint8_t*>(&word);
    if (size < 20 || std::memcmp(b, data + 16, 4) != 0) __builtin_trap();  // not the destination
  }
  return 0;
}
