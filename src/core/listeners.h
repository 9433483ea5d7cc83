#pragma once
// The listening sockets of a server task: a plain and a TLS listener per interface slot
// (Connection::openListener: 0 the LAN, then the VLANs, then the management VLAN), watched in
// the task's epoll set, whose callback accepts.
#include <cstdint>

#include "core/task.h"

class Connection;
class NetIf;

class ListenerSlots {
public:
  // The LAN interface, VLANs 1 to 20 and the management VLAN.
  static constexpr int kSlots = 22;

  // accept runs in owner's epoll wait for a listener that is readable; the entry's owner is
  // the task.
  ListenerSlots(Task* owner, int (*accept)(EpollEntry* entry, uint32_t events));
  ~ListenerSlots();
  ListenerSlots(const ListenerSlots&) = delete;
  ListenerSlots& operator=(const ListenerSlots&) = delete;

  // Opens the slot's plain listener on plainPort and its TLS listener on tlsPort (either
  // <= 0: none; a listener that cannot be opened is left out) and watches them.
  void open(int slot, NetIf* netIf, int plainPort, int tlsPort);
  void closeAll();
  // The listener whose descriptor is fd, with which of the pair it is; null when none.
  Connection* find(int fd, bool* tls) const;
  // Stops or resumes watching every listener; a new one is watched.
  void watch(bool on);

private:
  struct Slot {
    Connection* listener[2] = {nullptr, nullptr};  // plain, TLS
    EpollEntry entry[2];
  };
  Task* owner_;
  int (*accept_)(EpollEntry*, uint32_t);
  Slot slots_[kSlots];
  bool watching_ = true;
};
