#pragma once
// Platform services of the wireless back-end: link messages over a routing-netlink socket
// (new and deleted links, and setting a link's mode and operational state) and interface-flag
// requests. Handlers run from the event loop.
#include <cstddef>
#include <cstdint>

struct ifinfomsg;

struct nl_link_handlers {
  void* ctx;
  // Called with the link header and the attributes that follow it (bounded by their message).
  void (*newlink)(void* ctx, ifinfomsg* ifi, uint8_t* buf, size_t len);
  void (*dellink)(void* ctx, ifinfomsg* ifi, uint8_t* buf, size_t len);
};

struct nl_link_handle {
  int sock;
  nl_link_handlers cfg;
};

// Null when the socket cannot be opened, bound or registered.
nl_link_handle* nl_link_open(const nl_link_handlers* cfg);
void nl_link_close(nl_link_handle* netlink);
// Reads up to 10 waiting datagrams and walks each.
void nl_link_receive(int sock, void* eloop_ctx, void* sock_ctx);
// The walk over one datagram: messages of at least 16 bytes that fit, advancing by their
// length rounded up to 4; it stops at a shorter or overlong header.
void nl_link_walk(const nl_link_handlers* cfg, uint8_t* buf, size_t len);
// RTM_SETLINK with IFLA_LINKMODE and/or IFLA_OPERSTATE (each left out when -1); 0 or -1.
int nl_link_set_oper(nl_link_handle* netlink, int ifindex, int linkmode, int operstate);

// IFF_UP set or cleared (only when it changes): 0 or minus errno (-999 when errno is 0).
int ifreq_set_up(int sock, const char* ifname, int dev_up);
// 1 when IFF_UP is set, 0 when not, -1 when the flags cannot be read.
int ifreq_is_up(int sock, const char* ifname);
// The Ethernet hardware address; 0 or -1 (also for other address families).
int ifreq_get_hwaddr(int sock, const char* ifname, uint8_t* addr);
