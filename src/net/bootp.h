#pragma once
// The DHCP and BOOTP client, task "Bootp": obtains the IPv4 address, mask, gateway, name
// servers, domain, host name and time server, applies a lease through the address setting
// (source "dhcp" or "bootp"), saves it and tells every task (MSG_NETWORK_CHANGED); a lost
// lease falls back to a ZeroConf link-local address. Broadcasts go out as whole IPv4/UDP
// frames through a packet socket (the interface may hold no usable address yet); renewals
// are datagrams from UDP port 68 to the server.
#include <atomic>
#include <cstdint>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/ipaddr.h"
#include "core/task.h"
#include "net/dhcp.h"

class NetIf;

// For the IPv4 page: the lease of the last parsed reply in seconds, and the tick at which
// the last ACK was accepted (shifted by the time client when it sets the clock; 0: no lease).
extern std::atomic<uint32_t> dhcpLeaseSeconds;
extern std::atomic<int64_t> dhcpLeaseTick;

class BootpTask : public Task {
public:
  // DHCP states.
  static constexpr int INIT_REBOOT = 0, REBOOT_WAIT = 1, DISCOVER = 2, OFFER_WAIT = 3,
                       ACK_WAIT = 4, BOUND = 5, RENEWING = 6, REBINDING = 7, CYCLE_END = 8;
  static constexpr int64_t kReplyTicks = 500;
  static constexpr int64_t kBootpRepeatTicks = 12000;

  explicit BootpTask(NetIf& netIf);
  ~BootpTask() override;

  int state() const { return state_.load(std::memory_order_relaxed); }
  void setState(int state) { state_.store(state, std::memory_order_relaxed); }
  // One step of the DHCP machine in the state it is in.
  void step();
  // One BOOTP round: a request when due, up to 500 ticks for the reply; true when a BOOTP
  // reply came (the task then ends).
  bool bootpRound();
  // The first message type of the last reply looked at, and its parsed fields.
  int lastType() const { return lastType_; }
  const dhcp::Reply& reply() const { return reply_; }
  const uint8_t* lastSent() const { return sent_; }
  uint32_t lease() const { return reply_.lease; }

  // The client's shared values (network order).
  static uint32_t offeredAddress();
  static uint32_t serverAddress();
  // Forgets them (tests; a fresh process starts so).
  static void resetShared();

protected:
  void run() override;
  int onMessage(TaskMessage& msg) override;

  // The network side, which tests and the fuzz target replace.
  // A broadcast message as a raw frame through the packet socket.
  virtual void sendBroadcast(const uint8_t message[dhcp::kMessageSize]);
  // A renewal to port 67 of the server.
  virtual void sendUnicast(const uint8_t message[dhcp::kMessageSize], uint32_t server);
  // Waits up to ticks (at least 1) for an accepted reply into reply bytes: its length, or 0
  // when the time ran out. Messages are handled on the way without ending the wait.
  virtual int receiveReply(int64_t ticks);
  // The bound wait: up to ticks (< 0: no limit) for a waking message; Task::wait's result.
  virtual int waitBound(int64_t ticks);
  // Applies the lease of the last parsed reply with the source tag.
  virtual void applyLease(const char* tag);
  // Falls back to a link-local address when the address came from DHCP or BOOTP.
  virtual void fallBack();

  // The accepted reply's bytes (receiveReply fills them).
  uint8_t received_[4000] = {};
  size_t receivedLength_ = 0;
  uint8_t mac_[6] = {};

private:
  void sendRequest(int type, bool broadcast);
  void sendBootp();
  // The option walk of the accepted reply; with apply also its parameters and the
  // client's values (an OFFER, ACK or BOOTP reply), committed.
  void parseReply(bool apply);
  void recordLeaseTick();
  // After a reply's type was read: an ACK is parsed and applied and the client bound; true then.
  bool bindOnAck();
  // The fall-back to link-local, then discovery anew.
  void restartFromLinkLocal();
  uint32_t nextXid();
  bool openUdp();
  // A socket bound before the interface's address changed is made anew. Done before a message
  // goes out, never between it and its reply: a reply already queued would go with the socket.
  void refreshUdp();

  NetIf& netIf_;
  std::atomic<int> state_{DISCOVER};
  int lastType_ = 0;
  dhcp::Reply reply_;
  uint8_t sent_[dhcp::kMessageSize] = {};
  uint32_t lastXid_ = 0;
  int64_t lastBootpTick_ = -1;
  IpAddr lastInterfaceAddress_;
  Socket udp_;
  Buffer buffer_;
};
