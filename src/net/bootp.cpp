/*
 * Runs the DHCP client as a state machine driven from run(): each step() either sends a message
 * and moves to a wait state, or waits for one accepted reply and moves on by its option 53 type. A
 * reply is first parsed only for its type (parseReply(false)), and only an OFFER, ACK or BOOTP
 * reply is parsed again with apply, which fills the shared offered, server and relay words and the
 * parameters. applyLease and fallBack then set the interface and commit; ip_bootp_addr carries the
 * lease address from one run to the next. After each DHCP cycle, a BOOTP round follows when
 * ip_bootp is on.
 */
#include "net/bootp.h"

#include <net/ethernet.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/ticks.h"
#include "net/netif.h"
#include "net/netparams.h"
#include "params/lookup.h"
#include "params/pfile.h"
#include "params/product.h"

std::atomic<uint32_t> dhcpLeaseSeconds{0};
std::atomic<int64_t> dhcpLeaseTick{0};

namespace {

// The client's values shared by every reply: the offered address, the server and the relay
// (network order).
std::atomic<uint32_t> offered{0};
std::atomic<uint32_t> server{0};
std::atomic<uint32_t> relay{0};

IpAddr v4Word(uint32_t word) {
  IpAddr a;
  a.setIpv4(word);
  return a;
}

// Does nothing when no IPv4 address parameter has that name.
void setAddressParam(const char* name, uint32_t word) {
  if (Ip4Address* p = netparams::ip4(name)) p->setIfChanged(v4Word(word));
}

// The broadcast goes out only when the commit's result carries CHG_SAVE; a commit without it tells
// no task.
void commitAndAnnounce() {
  if (ptable::commit() & CHG_SAVE) {
    TaskMessage msg{};
    msg.code = MSG_NETWORK_CHANGED;
    Task::broadcast(msg);
  }
}

}  // namespace

// The socket starts without a descriptor; run() or refreshUdp() opens it. The MAC address is read
// again in run() if it is still all zeros.
BootpTask::BootpTask(NetIf& netIf) : Task("Bootp"), netIf_(netIf), udp_(this, &netIf, -1) {
  netIf_.getHwAddress(mac_);
}

BootpTask::~BootpTask() { udp_.release(); }

uint32_t BootpTask::offeredAddress() { return offered.load(); }
uint32_t BootpTask::serverAddress() { return server.load(); }
void BootpTask::resetShared() {
  offered = server = relay = 0;
  dhcpLeaseSeconds = 0;
  dhcpLeaseTick = 0;
}

int BootpTask::onMessage(TaskMessage& msg) {
  // The BOUND step checks for DISCOVER after its wait and then starts over instead of renewing.
  if (msg.code & MSG_RENEW_LEASE) setState(DISCOVER);
  // An address change must not end the waits: the client caused most of them itself.
  return int(msg.code & ~MSG_ADDRESS_CHANGED);
}

void BootpTask::run() {
  // A lease address saved by applyLease is asked for again first; without one the client
  // discovers.
  setState(netparams::address("ip_bootp_addr").isSet() ? INIT_REBOOT : DISCOVER);
  const IpAddr address = netparams::address("ip_addr");
  // Without an address no UDP socket is opened yet: broadcasts still go out through the packet
  // socket, and refreshUdp opens it once the interface reports a different address. A failed open
  // ends the task.
  if (address.isSet()) {
    lastInterfaceAddress_.assign(address);
    if (!openUdp()) return;
  }
  static constexpr uint8_t zero[6] = {};
  if (std::memcmp(mac_, zero, 6) == 0) netIf_.getHwAddress(mac_);
  for (;;) {
    const bool dhcpOn = params::isOn("ip_dhcp");
    const bool bootpOn = params::isOn("ip_bootp");
    // Both switches are read again on each pass, so turning both off ends the task after the cycle
    // in progress.
    if (!dhcpOn && !bootpOn) return;
    if (dhcpOn) {
      // A bound lease keeps the machine inside this loop, between BOUND and RENEWING; only
      // CYCLE_END leaves it.
      while (state() != CYCLE_END) {
        step();
        sched_yield();
      }
      // The next pass starts with discovery, never with INIT_REBOOT.
      setState(DISCOVER);
    }
    if (bootpOn && bootpRound()) return;
  }
}

// A failed bind releases the new socket again, so on false no socket is open and sendUnicast sends
// nothing.
bool BootpTask::openUdp() {
  udp_.release();
  if (!udp_.open(AF_INET, SOCK_DGRAM)) return false;
  udp_.setNonBlocking();
  if (udp_.bindLocal(dhcp::kClientPort, true, 0)) return true;
  udp_.release();
  return false;
}

uint32_t BootpTask::nextXid() {
  // The tick's low 32 bits; two messages within one tick still differ.
  uint32_t xid = uint32_t(nowTicks());
  // Example: the last xid was 1000 and the tick is still 1000, so this message gets 1001 and a
  // late reply to the previous one no longer passes accepts().
  if (xid == lastXid_) ++xid;
  lastXid_ = xid;
  return xid;
}

void BootpTask::refreshUdp() {
  IpAddr current;
  // openUdp's result is not checked here; a failure leaves udp_ closed until the address changes
  // again.
  if (netIf_.getAddress(current) && current.differs(lastInterfaceAddress_)) {
    lastInterfaceAddress_.assign(current);
    openUdp();
  }
}

void BootpTask::sendRequest(int type, bool broadcast) {
  refreshUdp();
  dhcp::Request r;
  r.type = type;
  r.xid = nextXid();
  // Seconds since the start ticks, which the BOUND step restarts before each renewal; 2500 ticks
  // at 1000 ticks per second give 2.
  r.secs = uint16_t((nowTicks() - startTicks()) / TICKS_PER_SECOND);
  r.flags = broadcast ? dhcp::kBroadcastFlag : 0;
  std::memcpy(r.mac, mac_, 6);
  const uint32_t previous = netparams::address("ip_bootp_addr").ipv4();
  const int s = state();
  if (type == dhcp::DISCOVER) {
    r.previous = previous != 0;
    r.requested = previous;
  } else {
    r.server = server.load();
    // The state is read before the caller moves on, so the REQUEST answering an OFFER is built
    // while still in OFFER_WAIT and names the offered address.
    if (s == OFFER_WAIT) {
      r.requested = offered.load();
    } else if (previous != 0) {
      r.requested = previous;
      // ciaddr is filled only for requests sent from BOUND and RENEWING; an INIT_REBOOT request
      // carries the old address in option 50 alone.
      if (s != INIT_REBOOT && s != DISCOVER && s != OFFER_WAIT) r.ciaddr = previous;
    } else {
      r.requested = offered.load();
    }
  }
  const std::string name = params::hasValue("sys_name") ? params::text("sys_name")
                                                         : std::string(productParams().default_name);
  // hostName points into the local string, which lives until encode has copied it.
  r.hostName = name.c_str();
  dhcp::encode(r, sent_);
  if (broadcast) sendBroadcast(sent_);
  else sendUnicast(sent_, r.server);
}

void BootpTask::sendBootp() {
  refreshUdp();
  dhcp::Request r;
  r.bootp = true;
  r.xid = nextXid();
  r.secs = uint16_t((nowTicks() - startTicks()) / TICKS_PER_SECOND);
  r.flags = dhcp::kBroadcastFlag;
  std::memcpy(r.mac, mac_, 6);
  dhcp::encode(r, sent_);
  sendBroadcast(sent_);
}

void BootpTask::sendBroadcast(const uint8_t message[dhcp::kMessageSize]) {
  uint8_t frame[dhcp::kFrameSize];
  dhcp::buildFrame(message, frame);
  // A packet socket is opened and released for each broadcast; if it cannot be opened the message
  // is dropped and the following wait runs out.
  Socket packet(this, &netIf_, -1);
  static constexpr uint8_t everybody[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  if (!packet.open(AF_PACKET, SOCK_DGRAM, 0)) return;
  if (packet.bindPacket(packet.interfaceIndex(), everybody))
    packet.sendPacket(frame, int(sizeof frame), true);
  packet.release();
}

void BootpTask::sendUnicast(const uint8_t message[dhcp::kMessageSize], uint32_t to) {
  if (udp_.fd < 0) return;
  udp_.peerAddr.clear();
  udp_.peerAddr.setIpv4(to);
  udp_.peerAddr.setPort(dhcp::kServerPort);
  udp_.sendAll(message, int(dhcp::kMessageSize), true);
}

int BootpTask::receiveReply(int64_t ticks) {
  // The deadline is fixed once, so a rejected datagram only shortens the rest: with 500 ticks and
  // a foreign datagram after 200, the next receive waits up to 300.
  const int64_t end = nowTicks() + std::max<int64_t>(ticks, 1);
  for (;;) {
    const int64_t left = end - nowTicks();
    if (left <= 0) return 0;
    if (udp_.fd < 0) {
      wait(left, -1);  // nothing to listen on: messages only
      continue;
    }
    const int n = udp_.receive(buffer_, left);
    if (n <= 0) continue;
    // Bytes 4 to 7 of sent_ are the xid of the last message sent, so only a reply to that message
    // is kept.
    if (!dhcp::accepts(reinterpret_cast<const uint8_t*>(buffer_.cursor), size_t(n), sent_ + 4, mac_))
      continue;
    receivedLength_ = std::min(size_t(n), sizeof received_);
    std::memcpy(received_, buffer_.cursor, receivedLength_);
    return int(receivedLength_);
  }
}

int BootpTask::waitBound(int64_t ticks) { return wait(ticks, -1); }

void BootpTask::parseReply(bool apply) {
  dhcp::Reply r;
  dhcp::parse(received_, receivedLength_, r);
  lastType_ = r.type;
  if (!apply) return;
  reply_ = r;
  // Server and relay are cleared for each applied reply, while the offered address keeps its old
  // value when yiaddr is 0; option 54 then wins over siaddr.
  server = 0;
  relay = 0;
  if (r.yiaddr) offered = r.yiaddr;
  if (r.giaddr) relay = r.giaddr;
  if (r.siaddr) server = r.siaddr;
  if (r.hasServer) server = r.server;
  if (r.hasDns) {
    setAddressParam("dns_primary", r.dns1);
    setAddressParam("dns_secondary", r.dns2);
  }
  if (r.hasHostName)
    if (Param* p = ptable::find("sys_name")) p->set(r.hostName, -1);
  if (r.hasDomain)
    if (Param* p = ptable::find("dns_domain")) p->set(r.domain, -1);
  if (r.hasNtp)
    if (Param* p = ptable::find("ntp_server")) p->set(v4Word(r.ntp).text(), -1);
  // Without option 51 the last lease length stays.
  if (r.hasLease) dhcpLeaseSeconds = r.lease;
  commitAndAnnounce();
}

// 0 stands for "no lease": a lease taken in the first tick of the clock's origin counts as tick 1.
void BootpTask::recordLeaseTick() { dhcpLeaseTick = std::max<int64_t>(nowTicks(), 1); }

void BootpTask::applyLease(const char* tag) {
  const IpAddr address = v4Word(offered.load());
  setAddressParam("ip_bootp_addr", address.ipv4());
  address.applyAsAddress(netIf_, nullptr, true);
  // Without a mask option the interface keeps its mask; without a router option the gateway comes
  // from ip_gate.
  if (reply_.hasMask) v4Word(reply_.mask).applyAsNetmask(netIf_, true);
  const IpAddr gateway = reply_.hasRouter ? v4Word(reply_.router) : netparams::address("ip_gate");
  gateway.applyAsGateway(netIf_, true);
  // Who set the address goes last: whoever reads the tag reads the lease's mask and gateway too.
  if (Param* p = ptable::find("ip_setby")) p->set(tag, -1);
  commitAndAnnounce();
}

void BootpTask::fallBack() {
  if (!params::listIs("ip_setby", "dhcp") && !params::listIs("ip_setby", "bootp")) return;
  // Clearing the saved lease makes the next run start with DISCOVER.
  setAddressParam("ip_bootp_addr", 0);
  IpAddr candidate;
  candidate.pickLinkLocal(netIf_);
  if (Ip4Address* p = netparams::ip4("ip_addr")) p->setAddress(candidate);
  candidate.applyAsAddress(netIf_, "zconf", true);
  netIf_.setLinkLocalRoute();
  std::fprintf(stderr, "### DHCP RESET ZeroConf IP:%s and linklocal configuration ###\n",
               candidate.text());
  // Committed without MSG_NETWORK_CHANGED, unlike applyLease.
  ptable::commit();
}

bool BootpTask::bindOnAck() {
  if (lastType_ != dhcp::ACK) return false;
  parseReply(true);
  applyLease("dhcp");
  recordLeaseTick();
  setState(BOUND);
  return true;
}

void BootpTask::restartFromLinkLocal() {
  fallBack();
  setState(DISCOVER);
}

// A reply of a type the wait does not expect, such as an OFFER in ACK_WAIT, leaves the state
// unchanged, so the next step waits a full kReplyTicks again.
void BootpTask::step() {
  switch (state()) {
    case INIT_REBOOT:
      sendRequest(dhcp::REQUEST, true);
      setState(REBOOT_WAIT);
      break;
    case REBOOT_WAIT:
      if (receiveReply(kReplyTicks) == 0) {
        restartFromLinkLocal();
        break;
      }
      parseReply(false);
      if (!bindOnAck() && lastType_ == dhcp::NAK) restartFromLinkLocal();
      break;
    case DISCOVER:
      sendRequest(dhcp::DISCOVER, true);
      setState(OFFER_WAIT);
      break;
    case OFFER_WAIT:
      // No offer ends the cycle, which lets run() try BOOTP and then discover again.
      if (receiveReply(kReplyTicks) == 0) {
        setState(CYCLE_END);
        break;
      }
      parseReply(false);
      if (lastType_ == dhcp::OFFER) {
        // The offer's options are taken (and saved) already.
        parseReply(true);
        sendRequest(dhcp::REQUEST, true);
        setState(ACK_WAIT);
      }
      break;
    case ACK_WAIT:
      if (receiveReply(kReplyTicks) == 0) {
        setState(DISCOVER);
        break;
      }
      parseReply(false);
      if (!bindOnAck() && lastType_ == dhcp::NAK) setState(DISCOVER);
      break;
    case BOUND: {
      // T1 of 0 (an infinite lease): bound until a message ends the wait.
      const uint32_t t1 = reply_.t1;
      // Example: a T1 of 1800 waits 1800 seconds in ticks; only a message that set DISCOVER breaks
      // off the renewal.
      waitBound(t1 ? int64_t(t1) * TICKS_PER_SECOND : -1);
      if (state() == DISCOVER) break;
      restartTicks();
      sendRequest(dhcp::REQUEST, false);
      setState(RENEWING);
      break;
    }
    case RENEWING:
      // Example: T1 1800 and T2 3150 give 1350 seconds for a unicast ACK; a T2 not above T1 gives
      // 0, which receiveReply raises to one tick. No answer broadcasts the REQUEST and rebinds.
      if (receiveReply(int64_t(dhcp::interval(reply_.t1, reply_.t2)) * TICKS_PER_SECOND) == 0) {
        sendRequest(dhcp::REQUEST, true);
        setState(REBINDING);
        break;
      }
      if (offered.load() != netparams::address("ip_addr").ipv4()) {
        // The address was set from elsewhere meanwhile: this lease is no longer in use.
        setState(CYCLE_END);
        break;
      }
      parseReply(false);
      if (!bindOnAck() && lastType_ == dhcp::NAK) restartFromLinkLocal();
      break;
    case REBINDING:
      // The rest of the lease: 3600 and a T2 of 3150 leave 450 seconds.
      if (receiveReply(int64_t(dhcp::interval(reply_.t2, reply_.lease)) * TICKS_PER_SECOND) == 0) {
        restartFromLinkLocal();
        break;
      }
      parseReply(false);
      // This ACK is not applied: the machine is bound again with the old T1.
      if (lastType_ == dhcp::ACK) {
        recordLeaseTick();  // the options stay those of the last lease
        setState(BOUND);
      } else if (lastType_ == dhcp::NAK) {
        restartFromLinkLocal();
      } else {
        // Any other reply type falls back and ends the cycle.
        fallBack();
        setState(CYCLE_END);
      }
      break;
    default:
      setState(CYCLE_END);
      break;
  }
}

bool BootpTask::bootpRound() {
  // A request goes out on the first round and then at most once every kBootpRepeatTicks; the
  // rounds between only listen.
  if (lastBootpTick_ < 0 || nowTicks() - lastBootpTick_ > kBootpRepeatTicks) {
    sendBootp();
    lastBootpTick_ = nowTicks();
  }
  const int64_t end = nowTicks() + kReplyTicks;
  for (;;) {
    const int64_t left = end - nowTicks();
    // DHCP replies use up the same kReplyTicks; running out returns false and run() starts a DHCP
    // cycle again.
    if (left <= 0 || receiveReply(left) == 0) return false;
    parseReply(false);
    if (lastType_ != 0) continue;  // a DHCP reply: not what this round waits for
    parseReply(true);
    applyLease("bootp");
    return true;
  }
}
