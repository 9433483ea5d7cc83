#pragma once
// Address setting by ARP and ping, task "ArpPing": while the appliance runs on a ZeroConf
// link-local address, the destination of the first acceptable ICMP echo request that reaches
// the interface becomes its address, with the mask of its class ("ping"), and is saved. A
// user sets it from any computer on the segment: a static ARP entry that maps the wanted
// address to the appliance's MAC address, then a ping to that address.
#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/ipaddr.h"
#include "core/task.h"

class NetIf;

// The destination of an IPv4 frame (from its header on, as a packet socket hands it over)
// when the frame is an ICMP echo request that may give the address: longer than 28 bytes,
// the ICMP type at the header's length (IHL x 4) within the frame, and a destination a host
// can use (not 0/8, 127/8, 169.254/16, multicast 224/4, 240/4, nor ending in 255).
bool echoRequestTarget(const uint8_t* frame, size_t length, IpAddr* target);

class ArpPingTask : public Task {
public:
  explicit ArpPingTask(NetIf& netIf);
  ~ArpPingTask() override;

  // One frame: true when it gave the address (the task is then done).
  bool handleFrame(const uint8_t* frame, size_t length);

protected:
  void run() override;
  int onMessage(TaskMessage& msg) override;
  // Takes the address: ip_addr with the tag "ping", the classful mask, the save.
  virtual void adopt(const IpAddr& address);

private:
  bool openSocket();

  NetIf& netIf_;
  uint8_t mac_[6] = {};
  Socket* socket_ = nullptr;
  bool reopen_ = true;
  Buffer buffer_;
};
