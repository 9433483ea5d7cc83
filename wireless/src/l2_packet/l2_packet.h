#pragma once
// Layer-2 packet sockets: EAPOL and pre-authentication frames sent and received on one interface
// and ethertype, through the event loop. On a bridge a companion socket on the port itself sees
// the frames the bridge does not pass up; frames seen on both are delivered once.
#include <cstddef>
#include <cstdint>

// Called from the event loop with the frame's link-layer source.
typedef void (*l2_packet_rx_fn)(void* ctx, const uint8_t* src_addr, const uint8_t* buf, size_t len);

struct l2_packet_data {
  int fd;
  char ifname[16];  // at most 15 characters and the terminator
  int ifindex;
  uint8_t own_addr[6];
  l2_packet_rx_fn rx_callback;
  void* rx_callback_ctx;
  int l2_hdr;  // 1: frames carry their Ethernet header (raw socket), 0: cooked
  int fd_br_rx;  // the companion socket, -1 when none
  int last_from_br;
  int last_from_br_prev;
  uint8_t last_hash[20];
  uint8_t last_hash_prev[20];
  unsigned num_rx_br;
};

enum { L2_PACKET_ETH_P_EAPOL = 0x888e, L2_PACKET_ETH_P_RSN_PREAUTH = 0x88c7 };

// Names of 1 to 15 characters; null on any failure (nothing stays open).
l2_packet_data* l2_packet_open(const char* ifname, const uint8_t* own_addr, unsigned short protocol,
                               l2_packet_rx_fn rx_callback, void* rx_callback_ctx, int l2_hdr);
// The socket on the bridge and, where it can be bound and filtered, the companion on the port.
l2_packet_data* l2_packet_open_bridge(const char* br_ifname, const char* ifname, const uint8_t* own_addr,
                                      unsigned short protocol, l2_packet_rx_fn rx_callback, void* rx_callback_ctx,
                                      int l2_hdr);
void l2_packet_close(l2_packet_data* l2);
int l2_packet_own_addr(l2_packet_data* l2, uint8_t* addr);
// What sendto() returns; -1 for a null socket.
int l2_packet_transmit(l2_packet_data* l2, const uint8_t* dst_addr, unsigned short protocol, const uint8_t* buf,
                       size_t len);
// The interface's IPv4 address in dotted form; -1 without one or when it does not fit.
int l2_packet_ip_address(l2_packet_data* l2, char* buf, size_t len);
// The association handling's authentication-start notice; it has no effect.
void l2_packet_notify_auth_start(l2_packet_data* l2);
