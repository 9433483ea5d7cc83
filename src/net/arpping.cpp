/*
 * Watches the interface for IPv4 frames and takes over the destination address of an ICMP echo
 * request while the own address is link-local. The task reads from a packet socket bound to the
 * interface and its MAC. A message carrying MSG_ADDRESS_CHANGED marks the socket for reopening.
 * The first adopted address, with its classful netmask, is applied and stored, and the task then
 * ends.
 */
#include "net/arpping.h"

#include <net/ethernet.h>
#include <sched.h>
#include <sys/socket.h>

#include "net/netif.h"
#include "net/netparams.h"
#include "params/pfile.h"
#include "platform/paths.h"

namespace {

constexpr size_t kShortest = 28;  // an IPv4 header and an ICMP header, nothing more
constexpr int64_t kReadTicks = 100;

}  // namespace

bool echoRequestTarget(const uint8_t* frame, size_t length, IpAddr* target) {
  // At least 29 bytes, so both headers are there.
  if (!frame || length <= kShortest) return false;
  // The low nibble counts 32-bit words: 0x45 gives 20 bytes.
  const size_t header = size_t(frame[0] & 0x0f) * 4;
  if ((frame[0] >> 4) != 4 || header < 20 || length <= header) return false;
  if (frame[9] != 1 || frame[header] != 8) return false;  // ICMP echo request
  // The destination address, bytes 16 to 19 of the IPv4 header.
  const uint8_t* d = frame + 16;
  const bool unusable = d[0] == 0 || d[0] == 127 || d[0] >= 224 || d[3] == 255 ||
                        (d[0] == 169 && d[1] == 254);
  if (unusable) return false;
  if (target) target->clear().setOctets(d[0], d[1], d[2], d[3]);
  return true;
}

ArpPingTask::ArpPingTask(NetIf& netIf) : Task("ArpPing"), netIf_(netIf) {
  netIf_.getHwAddress(mac_);
}

ArpPingTask::~ArpPingTask() { delete socket_; }

int ArpPingTask::onMessage(TaskMessage& msg) {
  if (msg.code & MSG_ADDRESS_CHANGED) reopen_ = true;
  // The flag is consumed; the rest of the code is returned.
  return int(msg.code & ~MSG_ADDRESS_CHANGED);
}

bool ArpPingTask::openSocket() {
  if (socket_) {
    delete socket_;
    socket_ = nullptr;
    wait(100, -1);
  }
  auto* s = new Socket(this, &netIf_, -1);
  if (!s->open(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP)) || !s->bindPacket(s->interfaceIndex(), mac_)) {
    delete s;
    return false;
  }
  socket_ = s;
  reopen_ = false;
  return true;
}

void ArpPingTask::run() {
  for (;;) {
    // A socket that cannot be reopened ends the task.
    if (reopen_ && !openSocket()) return;
    const int n = socket_->readPacket(buffer_, kReadTicks);
    if (n > 0 && handleFrame(reinterpret_cast<const uint8_t*>(buffer_.cursor), size_t(n))) {
      buffer_.release();
      return;
    }
    buffer_.release();
    sched_yield();
  }
}

bool ArpPingTask::handleFrame(const uint8_t* frame, size_t length) {
  IpAddr target;
  if (!echoRequestTarget(frame, length, &target)) return false;
  // A fixed or adopted address is never replaced.
  if (!netparams::address("ip_addr").isLinkLocal()) return false;
  adopt(target);
  return true;
}

void ArpPingTask::adopt(const IpAddr& address) {
  address.applyAsAddress(netIf_, "ping", true);
  classfulMask(address).applyAsNetmask(netIf_, true);
  // The parameters are saved only when the reset reports CHG_SAVE.
  if (resetModified() & CHG_SAVE) ptable::save(platform::path("/etc/params.dat").c_str());
}
