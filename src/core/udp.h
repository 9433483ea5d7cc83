#pragma once
// The task base of the UDP responders: one port, up to two IPv4 multicast groups, and per
// interface slot (the LAN, the VLANs, the management VLAN) a unicast socket and one receiver
// per group, all waited on at once together with the task's message pipe.
//
// Slots: 0 the LAN interface without tag (only while ip4vlan_mgmt_untag is on), 1..N the VLAN
// entries ip4vlan_on_i / ip4vlan_id_i (N = the product's USB port count, at most 20), N+1
// the management VLAN (ip4vlan_mgmt, ip4vlan_mgmt_id). Places: 0 the unicast socket, 1 the
// group-1 receiver, 2 the group-2 receiver.
//
// The sockets have no owner task: messages are handled only inside receive, between
// datagrams, so a rebuild never frees a socket under a responder that is answering on it.
// Unicast sockets take no multicast (IP_MULTICAST_ALL 0): each group datagram arrives once,
// on its receiver.
#include <cstdint>

#include "core/ipaddr.h"
#include "core/task.h"

class Buffer;
class NetIf;
class Socket;

class ServerTask : public Task {
public:
  static constexpr int kSlots = 22;
  static constexpr int kPlaces = 3;

  // A missing group is the zero IPv4 value. Slot count 1, no sockets.
  ServerTask(const char* name, uint16_t port, const IpAddr* group1, const IpAddr* group2);
  ~ServerTask() override;

  // Builds every slot on netIf; false (everything closed) when a socket could not be made.
  // A slot that takes no part stays empty: no slot at all is still success.
  bool openSockets(NetIf* netIf, bool any);
  // Opens a slot's unicast socket: IPv4 datagram, non-blocking, no multicast, bound to the
  // task's port on 0.0.0.0 with any, else on the address of its device; then bound to the
  // device (that result is not checked).
  bool openUnicast(Socket* socket, bool any);
  // Waits up to ticks (<= 0: no limit) for a datagram on any socket, handling the task's
  // messages on the way, and reads it into buffer: its length, or -1 when nothing came (then
  // *ready is null) or the read failed. *ready is the socket it came in on, *unicast the
  // unicast socket of that slot (the one to answer through; null when the slot has none).
  int receive(Buffer& buffer, int64_t ticks, Socket** ready, Socket** unicast);
  // Closes and frees every socket.
  void closeSockets();

  uint16_t port() const { return port_; }
  int slotCount() const { return slotCount_; }
  Socket* socketAt(int slot, int place) const;
  // Set when a network change rebuilt the sockets; the responder may test and clear it.
  bool rebuilt() const { return rebuilt_ != 0; }
  void clearRebuilt() { rebuilt_ = 0; }

protected:
  // MSG_NETWORK_CHANGED rebuilds every slot, MSG_ADDRESS_CHANGED reopens the unicast
  // sockets; neither bit comes back, so neither ends a wait.
  int onMessage(TaskMessage& msg) override;

private:
  // The VLAN index of a slot, or false when the slot takes no part.
  bool slotVlan(int slot, int* vlan) const;

  uint16_t port_;
  IpAddr group1_;
  IpAddr group2_;
  int slotCount_ = 1;
  uint8_t rebuilt_ = 0;
  NetIf* netIf_ = nullptr;
  Socket* slots_[kSlots][kPlaces] = {};
};
