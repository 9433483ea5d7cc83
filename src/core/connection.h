#pragma once
// Sockets: the one wrapper of an operating-system socket (TCP, UDP, Unix datagram and
// link-layer packet sockets). A socket is tied to the interface object and VLAN it serves,
// which give its device binding and its local address, and to the task that owns it: every
// wait on the socket also watches that task's message pipe and dispatches its messages, so a
// task blocked on a socket still reacts to terminate and network-changed messages.
// Time-outs are ticks of 10 ms. A socket is used by its owner's thread only.
#include <sys/uio.h>

#include <cstdint>

#include "core/ipaddr.h"

class Buffer;
class NetIf;
class Task;

// Failure codes of the socket and connection operations.
constexpr int SOCK_FAILED = -1;      // general failure, or a write time-out
constexpr int SOCK_TIMEOUT = -2;     // a read or wait time-out
constexpr int SOCK_PEER_CLOSED = -3; // orderly close by the peer
constexpr int SOCK_IO_ERROR = -4;    // read or write error
constexpr int SOCK_NO_FD = -19;      // no descriptor

// Socket states.
constexpr int SOCK_STATE_CLOSED = 0;  // closed, or open but unconnected
constexpr int SOCK_STATE_LISTENING = 1;
constexpr int SOCK_STATE_CONNECTED = 3;

// Socket::connect time-out with this bit: one attempt only.
constexpr uint32_t CONNECT_ONCE = 0x80000000u;

class Socket {
public:
  // Descriptor -1, nothing bound, both addresses the zero IPv4 value.
  Socket(Task* owner, NetIf* netIf, int vlanIndex);
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Creates the socket, closing one still open first. An IPv6 socket the system refuses is
  // made as IPv4 instead; family and type record what was made.
  bool open(int family, int type, int protocol = 0);
  // Closes the descriptor (state 0); false when there was none or close failed.
  bool close();
  // The destructor's work: closes an open descriptor; state 0.
  void release();

  bool setNonBlocking();
  bool setBlocking();
  bool setReuseAddr();
  // SO_BINDTODEVICE to the interface device, or to its VLAN device "<name>.<vlan>" when the
  // socket serves a VLAN; "NoIFace" (which fails) when there is no named interface object.
  bool bindToDevice();
  // Binds the local address for port (0: the system picks, read back into localAddr). IPv6:
  // ::. IPv4: the address of VLAN entry vlanEntry (ip4vlan_addr_N) when it is above 0, else
  // 0.0.0.0 with any, else the interface object's address for the socket's own VLAN.
  bool bindLocal(int port, bool any, int vlanEntry);
  // Stream sockets of IPv4 or IPv6 only; state 1.
  bool listen(int backlog);
  // Accepts one pending connection of a listening descriptor into this socket: peer and local
  // address filled in, family that of the peer.
  bool acceptFrom(int listenFd);
  // Connects to peerAddr. A stream socket waits for the outcome up to ticks (0: until the
  // system gives up), dispatching the owner's messages meanwhile; with CONNECT_ONCE, and for
  // datagram sockets, one attempt. State 3 on success; errno tells a failure.
  bool connect(uint32_t ticks);
  // The bound local address, else the interface object's address for the socket's VLAN.
  bool localAddress(IpAddr& out);

  // Waits up to ticks (< 0: no limit) for the socket to become writable: 1 writable, else 0
  // with *error set (see wait4read). A time-out of 0 that finds the socket not writable
  // still returns 1 (error -2), so a polling writer simply tries again.
  int wait4write(int64_t ticks, int* error, bool retryOnInterrupt);

  // Unix datagram sockets. Absolute paths are appliance paths (under the path root).
  // Connects this socket to a socket path; a socket file nobody listens on any more
  // (refused) is removed. Paths over 105 characters are refused.
  bool connectUnix(const char* path);
  // Opens a Unix datagram socket bound to path, or to /var/unixsock_<pid>-<n> with the
  // process's next socket number when path is null. A socket file left at the path by an
  // earlier process is replaced.
  bool openUnixDatagram(const char* path);

  // Link-layer packet sockets (opened by their users as AF_PACKET).
  // The index of the interface object's device; 0 when it cannot be found.
  int interfaceIndex();
  // Binds the packet socket to an interface for IPv4 frames; hwAddr becomes the destination
  // of every frame sendPacket sends.
  bool bindPacket(int ifIndex, const uint8_t hwAddr[6]);
  // One packet into the buffer (at least 2048 bytes of storage): its length; 0 when nothing
  // arrived within ticks (0: do not wait) or the buffer has no storage; -1 on a read error.
  int readPacket(Buffer& buffer, int64_t ticks);
  // Sends the bytes to the bound destination until all are sent (once: one attempt): the
  // count sent, -4 on a hard error.
  int sendPacket(const void* data, int length, bool once);

  // Datagrams (udp.cpp).
  // One datagram into the buffer, waiting up to ticks (< 0: no limit) and dispatching the
  // owner's messages meanwhile: its length; -1 when nothing came, on a read error, or for a
  // datagram that fills the buffer's whole free space (too large: the storage is released);
  // 0 for an empty datagram. An owned buffer with at least 1500 bytes of room is emptied and
  // reused, anything else gets 4000 fresh bytes. A connected socket reads; an unconnected one
  // records the sender in peerAddr.
  int receive(Buffer& buffer, int64_t ticks);
  // Sends length bytes: write on a connected socket, else sendto peerAddr in its IPv4 form;
  // until all are sent, waiting for room on EAGAIN (the owner's messages dispatched), or
  // with once one attempt. The count sent, or the negated system error of a hard failure.
  int sendAll(const void* data, int length, bool once);
  // One gathered write on the descriptor: the system's writev result.
  ssize_t writev(const iovec* vector, int count);
  // SO_DONTROUTE, IP_MULTICAST_TTL (one byte) and IP_MULTICAST_LOOP 0; false without a
  // descriptor or when the system refuses.
  bool setDontRoute(bool on);
  bool setMulticastTtl(int ttl);
  bool disableMulticastLoop();
  // A receiver for an IPv4 group on the socket's interface (its VLAN device), or for
  // broadcasts when group is 255.255.255.255: bound to group:port (0.0.0.0:port for
  // broadcasts), multicast TTL 1, no loopback of its own sends, the membership on the
  // device's index. False when the bind or the membership fails.
  bool bindMulticast(int port, const IpAddr& group, bool dontRoute);
  // With broadcast bindMulticast of 255.255.255.255; otherwise bindLocal(port, any, 0).
  // dontRoute sets SO_DONTROUTE in both cases.
  bool bindUdp(int port, bool broadcast, bool dontRoute, bool any);

  int32_t port = 0;     // local port given to the bind operations
  int32_t family = 0;   // AF_INET, AF_INET6, AF_UNIX, AF_PACKET; 0 before the first open
  int32_t type = 0;     // SOCK_STREAM, SOCK_DGRAM, ...; 0 before the first open
  int fd = -1;          // -1: none
  int32_t vlanIndex;    // VLAN id of the device served; negative: the interface itself
  NetIf* netIf;         // may be null
  int32_t state = SOCK_STATE_CLOSED;
  IpAddr localAddr;     // bound address; a packet socket keeps its link-layer address here
  IpAddr peerAddr;      // connect target, accepted client, sender of the last datagram
  Task* owner;          // may be null: the waits then watch the socket alone
  int32_t closedFlag = 0;    // 1 after a wait timed out, 2 after an error or the peer's close
  uint32_t optionFlags = 0;  // cleared by open, accept and the Unix bind
};

// Waits up to ticks (< 0: no limit, 0: poll) for the socket to become readable: 1 readable,
// else 0 with *error (may be null) set to -19 without a descriptor, -2 on time-out (the
// closed flag becomes 1) or the negated system error. A network-changed message ends the
// wait early: 1 when the socket is readable too, else 0 with *error untouched. A terminate
// message ends the owner's thread. retryOnInterrupt waits on after a signal.
int wait4read(Socket* socket, int64_t ticks, int* error, bool retryOnInterrupt);

// Binds a descriptor outside any Socket to the LAN device, or to the management VLAN device
// when ip4vlan_mgmt is on: 0 on success, -1 on failure (also for a negative descriptor).
int force2face(int fd);

// TCP options of a descriptor. Each warns on standard error about a descriptor that is
// negative or above 256, then makes the call anyway.
bool set_maxseg(int fd, int size);
bool set_nagleon(int fd);
int get_maxseg(int fd);  // -1 on failure
