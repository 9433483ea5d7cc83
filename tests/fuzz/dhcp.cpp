// A DHCP or BOOTP reply through the client: in each state that waits for a reply (after
// INIT-REBOOT, for the OFFER, for the ACK, RENEWING, REBINDING) and in a BOOTP round, the acceptance check, the option walk
// and what the state does with it, parameters set and saved in the target's root. The input is
// the datagram; its xid and chaddr are made those of the message the client sent, so that it
// gets past the check. Nothing goes to a network and no lease is applied to an interface.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "net/bootp.h"
#include "net/netif.h"
#include "params/pfile.h"
#include "params/ptable.h"

namespace {

constexpr uint8_t kMac[6] = {0x02, 0x4b, 0x52, 0x00, 0x03, 0x53};

class Client : public BootpTask {
public:
  explicit Client(NetIf& net) : BootpTask(net) { std::memcpy(mac_, kMac, 6); }
  const uint8_t* input = nullptr;
  size_t size = 0;

protected:
  void run() override {}
  void sendBroadcast(const uint8_t*) override {}
  void sendUnicast(const uint8_t*, uint32_t) override {}
  int receiveReply(int64_t) override {
    if (!input) return 0;
    // A copy of exactly the input's size, made to answer the last message.
    std::vector<uint8_t> reply(input, input + size);
    input = nullptr;
    if (reply.size() >= 8) std::memcpy(reply.data() + 4, lastSent() + 4, 4);
    if (reply.size() >= 34) std::memcpy(reply.data() + 28, kMac, 6);
    if (!dhcp::accepts(reply.data(), reply.size(), lastSent() + 4, mac_)) return 0;
    receivedLength_ = std::min(reply.size(), sizeof received_);
    std::memcpy(received_, reply.data(), receivedLength_);
    return int(receivedLength_);
  }
  int waitBound(int64_t) override { return 1; }
  void applyLease(const char*) override {}
  void fallBack() override {}
};

NetIf net;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Client* client = [] {
    mkdir((fuzz::root() + "/etc").c_str(), 0755);  // the saves go to its params.dat
    ptable::build();
    atexit(ptable::destroyAll);  // the table lives for the process; freed for the leak check
    const char line[] = "ip_addr = 192.0.2.60";
    applyParamLine(line, sizeof line - 1, false);
    net.setName("eth0");
    return new Client(net);  // lives for the process, as a task does
  }();
  const int waiting[] = {BootpTask::REBOOT_WAIT, BootpTask::OFFER_WAIT, BootpTask::ACK_WAIT,
                         BootpTask::RENEWING, BootpTask::REBINDING};
  for (int state : waiting) {
    client->setState(state);
    client->input = data;
    client->size = size;
    client->step();
    // What the states announced goes nowhere.
    while (client->pollMessage()) {
    }
  }
  client->input = data;
  client->size = size;
  client->bootpRound();
  while (client->pollMessage()) {
  }
  return 0;
}
