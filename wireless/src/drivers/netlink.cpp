// Link messages and interface flags.
#include "drivers/netlink.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "utils/eloop.h"
#include "utils/os.h"

namespace {

constexpr size_t kHeader = sizeof(nlmsghdr);                              // 16
// 16 for the aligned message header plus 16 for ifinfomsg gives 32, where the attributes begin.
constexpr size_t kLinkHeader = NLMSG_ALIGN(sizeof(nlmsghdr)) + sizeof(ifinfomsg);  // 32

int setName(ifreq* ifr, const char* ifname) {
  memset(ifr, 0, sizeof *ifr);
  return wpa_os_ifname_copy(ifr->ifr_name, ifname);
}

// Shared by every handle and bumped once per RTM_SETLINK request.
unsigned sequence;

}  // namespace

void nl_link_walk(const nl_link_handlers* cfg, uint8_t* buf, size_t len) {
  size_t off = 0;
  // Because each step is checked against what is left, off never passes len, so the unsigned
  // subtraction cannot wrap.
  while (len - off >= kHeader) {
    nlmsghdr h;
    memcpy(&h, buf + off, sizeof h);
    // A length under 16 would give a zero step and loop forever; an overlong one would read past
    // the datagram.
    if (h.nlmsg_len < kHeader || h.nlmsg_len > len - off) break;
    if (h.nlmsg_len >= kLinkHeader && (h.nlmsg_type == RTM_NEWLINK || h.nlmsg_type == RTM_DELLINK)) {
      auto* ifi = reinterpret_cast<ifinfomsg*>(buf + off + NLMSG_ALIGN(kHeader));
      uint8_t* attrs = buf + off + NLMSG_ALIGN(kLinkHeader);
      // The type check above already needs nlmsg_len >= 32, so the attributes are whatever follows
      // byte 32 of this message.
      size_t attrs_len = h.nlmsg_len >= NLMSG_ALIGN(kLinkHeader) ? h.nlmsg_len - NLMSG_ALIGN(kLinkHeader) : 0;
      auto handler = h.nlmsg_type == RTM_NEWLINK ? cfg->newlink : cfg->dellink;
      if (handler) handler(cfg->ctx, ifi, attrs, attrs_len);
    }
    // Example: a 40-byte datagram whose first message is 36 long steps to 36. The 4 bytes left are
    // under 16, so the walk stops.
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    // The padding of the last message may run past the datagram's end; the walk then ends instead
    // of overshooting.
    if (step > len - off) break;
    off += step;
  }
}

void nl_link_receive(int sock, void* eloop_ctx, void*) {
  auto* netlink = static_cast<nl_link_handle*>(eloop_ctx);
  // 4-byte aligned, as the link header and attributes are read in place.
  alignas(8) uint8_t buf[8192];
  // At most ten datagrams per wake-up; any more stay queued, and the socket stays readable for the
  // event loop.
  for (int i = 0; i < 10; ++i) {
    sockaddr_nl from{};
    socklen_t fromlen = sizeof from;
    msghdr msg{};
    iovec iov{buf, sizeof buf};
    msg.msg_name = &from;
    msg.msg_namelen = fromlen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT);
    // With MSG_DONTWAIT an empty queue fails at once, which ends the batch.
    if (n < 0) return;
    if (msg.msg_flags & MSG_TRUNC) continue;  // a cut datagram is dropped whole
    nl_link_walk(&netlink->cfg, buf, static_cast<size_t>(n));
  }
}

nl_link_handle* nl_link_open(const nl_link_handlers* cfg) {
  auto* netlink = static_cast<nl_link_handle*>(wpa_alloc_zeroed(sizeof(nl_link_handle)));
  if (!netlink) return nullptr;
  netlink->cfg = *cfg;
  // The socket joins the link multicast group, so new and deleted links arrive without being asked
  // for.
  netlink->sock = socket(PF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  // Each step that failed is undone here; the handle is the reader's context, which
  // nl_link_receive casts back.
  if (netlink->sock < 0 || bind(netlink->sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
      eloop_register_reader(netlink->sock, nl_link_receive, netlink, nullptr) < 0) {
    if (netlink->sock >= 0) close(netlink->sock);
    free(netlink);
    return nullptr;
  }
  return netlink;
}

void nl_link_close(nl_link_handle* netlink) {
  if (!netlink) return;
  eloop_unregister_reader(netlink->sock);
  close(netlink->sock);
  free(netlink);
}

int nl_link_set_oper(nl_link_handle* netlink, int ifindex, int linkmode, int operstate) {
  struct {
    nlmsghdr hdr;
    ifinfomsg ifinfo;
    char opts[16];
  } req{};
  // Starts at NLMSG_LENGTH(16) = 32, the header plus ifinfomsg.
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  req.hdr.nlmsg_type = RTM_SETLINK;
  req.hdr.nlmsg_flags = NLM_F_REQUEST;
  req.hdr.nlmsg_seq = ++sequence;
  req.ifinfo.ifi_family = AF_UNSPEC;
  req.ifinfo.ifi_index = ifindex;
  // Each one-byte attribute takes RTA_SPACE(1) = 8 bytes at the aligned end, so 32 grows to 40 and
  // then 48. The 16-byte opts area holds both.
  auto addByte = [&req](unsigned short type, int value) {
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.hdr.nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = RTA_LENGTH(sizeof(char));
    *static_cast<char*>(RTA_DATA(rta)) = static_cast<char>(value);
    req.hdr.nlmsg_len = NLMSG_ALIGN(req.hdr.nlmsg_len) + RTA_SPACE(sizeof(char));
  };
  if (linkmode != -1) addByte(IFLA_LINKMODE, linkmode);
  if (operstate != -1) addByte(IFLA_OPERSTATE, operstate);
  // NLM_F_ACK is not set, so no answer is read; only a failed send is reported.
  return send(netlink->sock, &req, req.hdr.nlmsg_len, 0) < 0 ? -1 : 0;
}

int ifreq_set_up(int sock, const char* ifname, int dev_up) {
  ifreq ifr;
  if (setName(&ifr, ifname) < 0) return -EINVAL;
  // -999 stands in when errno is 0, so a failed request never reads as 0.
  if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return errno ? -errno : -999;
  short flags = ifr.ifr_flags;
  short wanted = dev_up ? static_cast<short>(flags | IFF_UP) : static_cast<short>(flags & ~IFF_UP);
  // When the flag already has the wanted state, nothing is written.
  if (wanted == flags) return 0;
  ifr.ifr_flags = wanted;
  if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) return errno ? -errno : -999;
  return 0;
}

int ifreq_is_up(int sock, const char* ifname) {
  ifreq ifr;
  if (setName(&ifr, ifname) < 0 || ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return -1;
  return (ifr.ifr_flags & IFF_UP) ? 1 : 0;
}

int ifreq_get_hwaddr(int sock, const char* ifname, uint8_t* addr) {
  ifreq ifr;
  if (setName(&ifr, ifname) < 0 || ioctl(sock, SIOCGIFHWADDR, &ifr) != 0) return -1;
  // Only Ethernet addresses count; other families fail.
  if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) return -1;
  memcpy(addr, ifr.ifr_hwaddr.sa_data, 6);
  return 0;
}
