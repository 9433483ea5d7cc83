// Layer-2 packet sockets over AF_PACKET.
#include "l2_packet/l2_packet.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "utils/eloop.h"
#include "utils/os.h"

namespace {

// Opens AF_PACKET sockets bound to one interface and ethertype, registers them with the event loop
// and passes each frame with its source address to rx_callback. For a bridge a second socket on
// the port sees all traffic filtered by ethertype in the kernel. A frame that reaches both sockets
// is delivered once: each socket records SHA-1 hashes of the last two frames and which socket they
// came from, and drops a frame matching one the other socket delivered. The port socket is closed
// once the bridge itself passes frames up.
constexpr size_t kMaxFrame = 2300;

int setName(ifreq* ifr, const char* ifname) {
  memset(ifr, 0, sizeof *ifr);
  return wpa_os_ifname_copy(ifr->ifr_name, ifname);
}

// SHA-1 over the whole received frame, giving 20 bytes.
void hashFrame(const uint8_t* buf, size_t len, uint8_t* out) {
  const uint8_t* addr[1] = {buf};
  size_t lens[1] = {len};
  crypto_sha1_vector(1, addr, lens, out);
}

// Shifts the last two hashes and records the new frame.
void remember(l2_packet_data* l2, const uint8_t* hash, int from_br) {
  // Two frames of history are kept, so an interleaved pair still matches its twins.
  memcpy(l2->last_hash_prev, l2->last_hash, 20);
  l2->last_from_br_prev = l2->last_from_br;
  memcpy(l2->last_hash, hash, 20);
  l2->last_from_br = from_br;
}

void closeCompanion(l2_packet_data* l2) {
  if (l2->fd_br_rx < 0) return;
  eloop_unregister_reader(l2->fd_br_rx);
  close(l2->fd_br_rx);
  l2->fd_br_rx = -1;
}

// Frames longer than kMaxFrame are cut short by recvfrom.
void receive(int sock, void* eloop_ctx, void*) {
  auto* l2 = static_cast<l2_packet_data*>(eloop_ctx);
  uint8_t buf[kMaxFrame];
  sockaddr_ll from{};
  socklen_t fromlen = sizeof from;
  ssize_t res = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
  if (res < 0) return;
  if (l2->fd_br_rx >= 0) {
    // Until the companion has seen two frames the bridge passes EAPOL up itself.
    if (l2->num_rx_br < 2) closeCompanion(l2);
    uint8_t hash[20];
    hashFrame(buf, static_cast<size_t>(res), hash);
    // A frame is dropped only when it matches a frame recently delivered by the port socket.
    if ((l2->last_from_br && memcmp(hash, l2->last_hash, 20) == 0) ||
        (l2->last_from_br_prev && memcmp(hash, l2->last_hash_prev, 20) == 0))
      return;
    remember(l2, hash, 0);
  }
  l2->rx_callback(l2->rx_callback_ctx, from.sll_addr, buf, static_cast<size_t>(res));
}

void receiveCompanion(int sock, void* eloop_ctx, void*) {
  auto* l2 = static_cast<l2_packet_data*>(eloop_ctx);
  // Counted before the read, so failed reads also count toward the two frames that keep this
  // socket open.
  l2->num_rx_br++;
  uint8_t buf[kMaxFrame];
  sockaddr_ll from{};
  socklen_t fromlen = sizeof from;
  ssize_t res = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
  if (res < 0) return;
  if (memcmp(from.sll_addr, l2->own_addr, 6) == 0) return;  // our own frame on its way out
  uint8_t hash[20];
  hashFrame(buf, static_cast<size_t>(res), hash);
  // Dropped when the bridge socket already delivered the same frame.
  if ((!l2->last_from_br && memcmp(hash, l2->last_hash, 20) == 0) ||
      (!l2->last_from_br_prev && memcmp(hash, l2->last_hash_prev, 20) == 0))
    return;
  remember(l2, hash, 1);
  l2->rx_callback(l2->rx_callback_ctx, from.sll_addr, buf, static_cast<size_t>(res));
}

}  // namespace

l2_packet_data* l2_packet_open(const char* ifname, const uint8_t*, unsigned short protocol,
                               l2_packet_rx_fn rx_callback, void* rx_callback_ctx, int l2_hdr) {
  ifreq ifr;
  if (!ifname || setName(&ifr, ifname) < 0) return nullptr;
  auto* l2 = static_cast<l2_packet_data*>(wpa_alloc_zeroed(sizeof(l2_packet_data)));
  if (!l2) return nullptr;
  // The copy keeps the zero-filled name, so it is terminated.
  memcpy(l2->ifname, ifr.ifr_name, sizeof l2->ifname);
  l2->rx_callback = rx_callback;
  l2->rx_callback_ctx = rx_callback_ctx;
  l2->l2_hdr = l2_hdr;
  l2->fd_br_rx = -1;
  // A raw socket delivers frames with their Ethernet header; a cooked one gives only the payload.
  l2->fd = socket(PF_PACKET, l2_hdr ? SOCK_RAW : SOCK_DGRAM, htons(protocol));
  sockaddr_ll ll{};
  if (l2->fd < 0 || ioctl(l2->fd, SIOCGIFINDEX, &ifr) < 0) goto fail;
  l2->ifindex = ifr.ifr_ifindex;
  ll.sll_family = PF_PACKET;
  ll.sll_ifindex = ifr.ifr_ifindex;
  ll.sll_protocol = htons(protocol);
  if (bind(l2->fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) < 0) goto fail;
  // The own_addr argument is not used; the address is read from the interface.
  if (ioctl(l2->fd, SIOCGIFHWADDR, &ifr) < 0) goto fail;
  memcpy(l2->own_addr, ifr.ifr_hwaddr.sa_data, 6);
  if (eloop_register_reader(l2->fd, receive, l2, nullptr) < 0) goto fail;
  return l2;
// Everything opened is undone here, so nothing stays open on failure.
fail:
  if (l2->fd >= 0) close(l2->fd);
  free(l2);
  return nullptr;
}

l2_packet_data* l2_packet_open_bridge(const char* br_ifname, const char* ifname, const uint8_t* own_addr,
                                      unsigned short protocol, l2_packet_rx_fn rx_callback, void* rx_callback_ctx,
                                      int l2_hdr) {
  l2_packet_data* l2 = l2_packet_open(br_ifname, own_addr, protocol, rx_callback, rx_callback_ctx, l2_hdr);
  if (!l2) return nullptr;
  ifreq ifr;
  // Each failure past this point returns the bridge socket without the port socket.
  if (!ifname || setName(&ifr, ifname) < 0) return l2;
  int fd = socket(PF_PACKET, l2_hdr ? SOCK_RAW : SOCK_DGRAM, htons(ETH_P_ALL));
  if (fd < 0) return l2;
  // The ethertype is read from the kernel's packet record rather than at offset 12: a cooked
  // socket's filter sees the frame without its Ethernet header, where offset 12 is payload.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, protocol, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program{};
  // Four instructions: load the ethertype, compare it with protocol, accept the whole frame or
  // drop it.
  program.len = 4;
  program.filter = code;
  sockaddr_ll ll{};
  ll.sll_family = PF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0 || (ll.sll_ifindex = ifr.ifr_ifindex,
                                             bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) < 0) ||
      setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) < 0 ||
      eloop_register_reader(fd, receiveCompanion, l2, nullptr) < 0) {
    close(fd);
    return l2;
  }
  l2->fd_br_rx = fd;
  return l2;
}

void l2_packet_close(l2_packet_data* l2) {
  if (!l2) return;
  if (l2->fd >= 0) {
    eloop_unregister_reader(l2->fd);
    close(l2->fd);
  }
  closeCompanion(l2);
  free(l2);
}

int l2_packet_own_addr(l2_packet_data* l2, uint8_t* addr) {
  memcpy(addr, l2->own_addr, 6);
  return 0;
}

int l2_packet_transmit(l2_packet_data* l2, const uint8_t* dst_addr, unsigned short protocol, const uint8_t* buf,
                       size_t len) {
  if (!l2) return -1;
  // In raw mode buf already holds the header, so dst_addr and protocol are ignored.
  if (l2->l2_hdr) return static_cast<int>(send(l2->fd, buf, len, 0));
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_ifindex = l2->ifindex;
  ll.sll_protocol = htons(protocol);
  ll.sll_halen = 6;
  memcpy(ll.sll_addr, dst_addr, 6);
  return static_cast<int>(sendto(l2->fd, buf, len, 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll));
}

int l2_packet_ip_address(l2_packet_data* l2, char* buf, size_t len) {
  // A temporary IPv4 socket serves only for the address query and is closed before the result is
  // read.
  int s = socket(PF_INET, SOCK_DGRAM, 0);
  if (s < 0) return -1;
  ifreq ifr;
  setName(&ifr, l2->ifname);
  int res = ioctl(s, SIOCGIFADDR, &ifr);
  close(s);
  if (res < 0 || ifr.ifr_addr.sa_family != AF_INET) return -1;
  char text[INET_ADDRSTRLEN];
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ifr.ifr_addr);
  if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) return -1;
  // The text and its terminator must fit in len.
  if (strlen(text) + 1 > len) return -1;
  memcpy(buf, text, strlen(text) + 1);
  return 0;
}

void l2_packet_notify_auth_start(l2_packet_data*) {}
