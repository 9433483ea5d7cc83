// The datagram side of the sockets: receiving one datagram into a Buffer and sending one
// completely, the multicast and broadcast receivers, and the UDP responders' task base.
#include "core/udp.h"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/hooks.h"

namespace {

constexpr int kDatagramStorage = 4000;
constexpr int kReuseRoom = 1500;  // an owned buffer with this much room is reused

// The peer as an IPv4 socket address (an IPv4-mapped IPv6 value included).
sockaddr_in ipv4Peer(const IpAddr& peer) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(peer.port());
  out.sin_addr.s_addr = peer.ipv4();
  return out;
}

}  // namespace

int Socket::receive(Buffer& buffer, int64_t ticks) {
  if (buffer.owned && buffer.storage && buffer.room() >= kReuseRoom) {
    buffer.rewind();
  } else {
    buffer.release();
    if (!buffer.alloc(kDatagramStorage)) return -1;
  }
  if (wait4read(this, ticks, nullptr, true) != 1) {
    buffer.release();
    return -1;
  }
  const int room = buffer.room();
  ssize_t n;
  if (state == SOCK_STATE_CONNECTED) {
    do n = ::recv(fd, buffer.cursor, size_t(room), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
  } else {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    do n = ::recvfrom(fd, buffer.cursor, size_t(room), MSG_DONTWAIT,
                      reinterpret_cast<sockaddr*>(&from), &length);
    while (n < 0 && errno == EINTR);
    if (n >= 0) {
      peerAddr.clear();
      peerAddr.setIpv4(from.sin_family == AF_INET ? from.sin_addr.s_addr : 0);
      peerAddr.setPort(ntohs(from.sin_port));
    }
  }
  if (n > 0 && n < room) {
    buffer.length = int32_t(n);
    return int(n);
  }
  if (n >= room) {
    // It filled every byte: it may have been cut, so it counts as too large.
    buffer.release();
    return -1;
  }
  return int(n);
}

int Socket::sendAll(const void* data, int length, bool once) {
  if (fd < 0) return -EBADF;
  if (!data || length < 0) return -EINVAL;
  const char* bytes = static_cast<const char*>(data);
  const bool connected = state == SOCK_STATE_CONNECTED;
  const sockaddr_in peer4 = ipv4Peer(peerAddr);
  const bool asIs = family == AF_INET6 && peerAddr.isIpv6();
  int sent = 0;
  do {
    ssize_t n;
    if (connected) {
      n = ::send(fd, bytes + sent, size_t(length - sent), MSG_NOSIGNAL);
    } else if (asIs) {
      n = ::sendto(fd, bytes + sent, size_t(length - sent), MSG_NOSIGNAL, peerAddr.sockAddr(),
                   peerAddr.sockLen());
    } else {
      n = ::sendto(fd, bytes + sent, size_t(length - sent), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&peer4), sizeof peer4);
    }
    if (n >= 0) {
      sent += int(n);
      if (once) return sent;
      continue;  // a send of 0 is repeated
    }
    const int error = errno;
    if (once) return -error;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) return -error;
    // A full send queue: wait for room instead of spinning (the owner's messages go on
    // being handled); a network change without room just waits again.
    int waitError = 0;
    if (!wait4write(-1, &waitError, true) && waitError < 0 && waitError != SOCK_TIMEOUT)
      return waitError == SOCK_NO_FD ? -EBADF : waitError;
  } while (sent < length);
  return sent;
}

namespace {

// The interface index of the socket's device (its VLAN device for vlan >= 0); 0 when unknown.
int deviceIndex(const NetIf* netIf, int vlan) {
  const char* name = hooks::interfaceName(netIf);
  if (!*name) return 0;
  char device[IFNAMSIZ];
  if (static_cast<unsigned>(vlan) <= 4096u) snprintf(device, sizeof device, "%s.%d", name, vlan);
  else snprintf(device, sizeof device, "%s", name);
  return int(if_nametoindex(device));
}

}  // namespace

// ---------------------------------------------------------------------------- options

ssize_t Socket::writev(const iovec* vector, int count) { return ::writev(fd, vector, count); }

bool Socket::setDontRoute(bool on) {
  if (fd < 0) return false;
  const int value = on ? 1 : 0;
  return setsockopt(fd, SOL_SOCKET, SO_DONTROUTE, &value, sizeof value) == 0;
}

bool Socket::setMulticastTtl(int ttl) {
  if (fd < 0) return false;
  const unsigned char value = static_cast<unsigned char>(ttl);
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) == 0;
}

bool Socket::disableMulticastLoop() {
  if (fd < 0) return false;
  const unsigned char value = 0;
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof value) == 0;
}

bool Socket::bindMulticast(int port_, const IpAddr& group, bool dontRoute) {
  port = port_;
  const bool realGroup = !group.equals(ipBroadcast);
  // The membership's interface: the device's address, and its index, which names the device
  // even where the management VLAN carries the LAN's address as well.
  IpAddr interface;
  hooks::interfaceAddress(netIf, interface, vlanIndex);
  localAddr.clear();
  localAddr.assign(interface);
  localAddr.setPort(uint16_t(port));
  if (fd < 0) return false;
  setReuseAddr();
  setMulticastTtl(1);
  if (realGroup) disableMulticastLoop();
  if (dontRoute) setDontRoute(true);
  IpAddr local;
  local.setIpv4(realGroup ? group.ipv4() : 0);
  local.setPort(uint16_t(port));
  if (::bind(fd, local.sockAddr(), sizeof(sockaddr_in)) != 0) return false;
  if (realGroup) {
    ip_mreqn membership{};
    membership.imr_multiaddr.s_addr = group.ipv4();
    membership.imr_address.s_addr = interface.ipv4();
    membership.imr_ifindex = deviceIndex(netIf, vlanIndex);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
      return false;
  }
  socklen_t length = sizeof(sockaddr_in);
  getsockname(fd, localAddr.sockAddr(), &length);
  return true;
}

bool Socket::bindUdp(int port_, bool broadcast, bool dontRoute, bool any) {
  if (broadcast) return bindMulticast(port_, ipBroadcast, dontRoute);
  if (!bindLocal(port_, any, 0)) return false;
  if (dontRoute) setDontRoute(true);
  return true;
}

// ---------------------------------------------------------------------------- ServerTask

ServerTask::ServerTask(const char* name, uint16_t port, const IpAddr* group1, const IpAddr* group2)
    : Task(name), port_(port) {
  if (group1) group1_.assign(*group1);
  if (group2) group2_.assign(*group2);
}

ServerTask::~ServerTask() { closeSockets(); }

Socket* ServerTask::socketAt(int slot, int place) const {
  if (slot < 0 || slot >= kSlots || place < 0 || place >= kPlaces) return nullptr;
  return slots_[slot][place];
}

void ServerTask::closeSockets() {
  for (auto& slot : slots_)
    for (Socket*& socket : slot) {
      delete socket;  // the destructor releases the descriptor
      socket = nullptr;
    }
}

bool ServerTask::slotVlan(int slot, int* vlan) const {
  const int n = hooks::vlanSlots();
  if (slot == 0) {
    *vlan = -1;
    return coreHooks().untaggedManagement && coreHooks().untaggedManagement();
  }
  if (slot <= n) {
    *vlan = hooks::slotVlan(slot);
    return *vlan >= 0;
  }
  if (slot == n + 1) {
    *vlan = hooks::managementVlan();
    return *vlan >= 0;
  }
  return false;
}

bool ServerTask::openUnicast(Socket* socket, bool any) {
  if (!socket->open(AF_INET, SOCK_DGRAM) || !socket->setNonBlocking()) return false;
  // Group datagrams belong to the receivers alone.
  const int off = 0;
  setsockopt(socket->fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  if (!socket->bindUdp(port_, false, false, any)) return false;
  socket->bindToDevice();
  return true;
}

bool ServerTask::openSockets(NetIf* netIf, bool any) {
  netIf_ = netIf;
  const int n = hooks::vlanSlots();
  slotCount_ = n + 1 + (hooks::managementVlan() >= 0 ? 1 : 0);
  const int places = group2_.isSet() ? 3 : 2;
  for (int slot = 0; slot < slotCount_; ++slot) {
    for (int place = 0; place < places; ++place) {
      delete slots_[slot][place];
      slots_[slot][place] = nullptr;
      int vlan = -1;
      if (!slotVlan(slot, &vlan)) continue;
      auto* socket = new Socket(nullptr, netIf, vlan);
      slots_[slot][place] = socket;
      bool ok;
      if (place == 0) {
        ok = openUnicast(socket, any);
      } else {
        const IpAddr& group = place == 1 ? group1_ : group2_;
        ok = socket->open(AF_INET, SOCK_DGRAM) && socket->setNonBlocking() &&
             socket->bindMulticast(port_, group, false);
        if (ok) {
          socket->bindToDevice();
          if (netIf && coreHooks().joinMulticast) coreHooks().joinMulticast(netIf, group, vlan);
        }
      }
      if (!ok) {
        closeSockets();
        return false;
      }
    }
  }
  return true;
}

int ServerTask::receive(Buffer& buffer, int64_t ticks, Socket** ready, Socket** unicast) {
  *ready = *unicast = nullptr;
  buffer.release();
  const WaitDeadline deadline(ticks > 0 ? ticks : -1);
  for (;;) {
    *ready = *unicast = nullptr;
    // The set is collected afresh each round: a rebuild during the wait takes effect at once.
    // The sockets' entries follow the pipe's in slot and place order, each with its position.
    pollfd fds[1 + kSlots * kPlaces];
    int at[1 + kSlots * kPlaces] = {};
    int count = 0;
    fds[count++] = {pipeFd(), POLLIN, 0};
    for (int slot = 0; slot < kSlots; ++slot)
      for (int place = 0; place < kPlaces; ++place)
        if (Socket* socket = slots_[slot][place]; socket && socket->fd >= 0) {
          at[count] = slot * kPlaces + place;
          fds[count++] = {socket->fd, POLLIN, 0};
        }
    int n = poll(fds, nfds_t(count), deadline.pollTimeout());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    // The first ready group socket, else the first ready unicast one.
    for (int i = 1; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
      Socket* const* slot = slots_[at[i] / kPlaces];
      if (const int place = at[i] % kPlaces; place > 0) {
        *ready = slot[place];
        *unicast = slot[0];
        break;
      }
      if (!*ready) *ready = *unicast = slot[0];
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      readMessage();  // a terminate message ends the thread here
      continue;
    }
    break;
  }
  if (!*ready) return -1;
  return (*ready)->receive(buffer, 0);
}

int ServerTask::onMessage(TaskMessage& msg) {
  if (msg.code & MSG_NETWORK_CHANGED) {
    NetIf* netIf = slots_[0][0] ? slots_[0][0]->netIf : nullptr;
    if (!netIf) netIf = netIf_ ? netIf_ : hooks::lanInterface();
    closeSockets();
    openSockets(netIf, true);
    rebuilt_ = 1;
    return int(msg.code & ~MSG_NETWORK_CHANGED);
  }
  if (msg.code & MSG_ADDRESS_CHANGED) {
    for (auto& slot : slots_)
      if (Socket* socket = slot[0]) {
        socket->release();
        openUnicast(socket, true);
      }
    return int(msg.code & ~MSG_ADDRESS_CHANGED);
  }
  return int(msg.code);
}
