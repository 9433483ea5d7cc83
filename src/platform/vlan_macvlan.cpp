// The VLAN stand-in: a macvlan device (mode bridge) on the base interface,
// created and deleted over rtnetlink under the name the VLAN device would have.
// Frames stay untagged and carry the macvlan's own MAC address, so a peer on
// the base interface's link reaches the device's addresses from that subnet.
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/vlan_port.h"

namespace platform {
namespace {

constexpr const char* kKind = "macvlan";

// One rtnetlink request: header, interface record and attributes.
struct Request {
  nlmsghdr header;
  ifinfomsg info;
  alignas(NLMSG_ALIGNTO) char attrs[512];
};

class Message {
public:
  Message(uint16_t type, uint16_t flags) {
    std::memset(&req_, 0, sizeof req_);
    req_.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req_.header.nlmsg_type = type;
    req_.header.nlmsg_flags = NLM_F_REQUEST | flags;
    req_.info.ifi_family = AF_UNSPEC;
  }
  ifinfomsg& info() { return req_.info; }
  nlmsghdr& header() { return req_.header; }

  // Appends an attribute; its offset for nest ends, or -1 when it does not fit.
  int put(uint16_t type, const void* data, size_t size) {
    const size_t at = NLMSG_ALIGN(req_.header.nlmsg_len);
    const size_t len = RTA_LENGTH(size);
    if (at + RTA_ALIGN(len) > sizeof req_) return -1;
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req_) + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<uint16_t>(len);
    if (size) std::memcpy(RTA_DATA(rta), data, size);
    req_.header.nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(len));
    return static_cast<int>(at);
  }
  int putText(uint16_t type, const char* text) { return put(type, text, std::strlen(text) + 1); }
  int putU32(uint16_t type, uint32_t value) { return put(type, &value, sizeof value); }
  // A nested attribute: begin, then end with the offset begin gave.
  int begin(uint16_t type) { return put(type | NLA_F_NESTED, nullptr, 0); }
  bool end(int at) {
    if (at < 0) return false;
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req_) + at);
    rta->rta_len = static_cast<uint16_t>(req_.header.nlmsg_len - static_cast<uint32_t>(at));
    return true;
  }

private:
  Request req_;
};

// A route netlink socket of the caller's network namespace.
class Netlink {
public:
  Netlink() { fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); }
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Sends the request and reads the answer into reply (size bytes): the kernel's
  // error code (0 or a negative errno) for an acknowledgement, 1 when reply holds
  // another message, or -errno of a failed send or receive.
  int transact(Message& m, char* reply, size_t size) {
    m.header().nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &m.header(), m.header().nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
      return -errno;
    for (;;) {
      // MSG_TRUNC: the real size of a message that did not fit, which is then
      // refused instead of waited for.
      ssize_t n = ::recv(fd_, reply, size, MSG_TRUNC);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      if (static_cast<size_t>(n) > size) return -EMSGSIZE;
      // Walk the messages by their lengths, never past what arrived.
      size_t left = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -EPROTO;
          return static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        }
        if (h != reinterpret_cast<nlmsghdr*>(reply)) std::memmove(reply, h, h->nlmsg_len);
        return 1;
      }
    }
  }

private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

int fail(int error) {
  errno = error;
  return -1;
}

int interfaceIndex(int fd, const char* name) {
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  if (::ioctl(fd, SIOCGIFINDEX, &ifr) < 0) return -1;
  return ifr.ifr_ifindex;
}

// The link kind ("macvlan", "veth", ...) of a device out of an RTM_NEWLINK reply;
// empty when it has none.
void linkKind(const nlmsghdr* h, char* kind, size_t size) {
  kind[0] = '\0';
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
  for (auto* a = IFLA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if ((a->rta_type & NLA_TYPE_MASK) != IFLA_LINKINFO) continue;
    int inner = static_cast<int>(RTA_PAYLOAD(a));
    for (auto* b = static_cast<const rtattr*>(RTA_DATA(a)); RTA_OK(b, inner);
         b = RTA_NEXT(b, inner)) {
      if ((b->rta_type & NLA_TYPE_MASK) != IFLA_INFO_KIND) continue;
      size_t n = strnlen(static_cast<const char*>(RTA_DATA(b)), RTA_PAYLOAD(b));
      if (n >= size) n = size - 1;
      std::memcpy(kind, RTA_DATA(b), n);
      kind[n] = '\0';
      return;
    }
  }
}

class MacvlanVlanPort final : public VlanPort {
public:
  int add(int fd, const char* base, int vlanId) override {
    char name[IFNAMSIZ];
    if (base == nullptr || vlanId < 0 || vlanId > 4095) return fail(EINVAL);
    if (std::snprintf(name, sizeof name, "%s.%d", base, vlanId) >= static_cast<int>(sizeof name))
      return fail(ERANGE);
    const int link = interfaceIndex(fd, base);
    if (link < 0) return -1;
    Netlink nl;
    if (!nl.ok()) return -1;
    Message m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
    bool ok = m.putU32(IFLA_LINK, static_cast<uint32_t>(link)) >= 0 && m.putText(IFLA_IFNAME, name) >= 0;
    const int linkInfo = m.begin(IFLA_LINKINFO);
    ok = ok && m.putText(IFLA_INFO_KIND, kKind) >= 0;
    const int data = m.begin(IFLA_INFO_DATA);
    ok = ok && m.putU32(IFLA_MACVLAN_MODE, MACVLAN_MODE_BRIDGE) >= 0 && m.end(data) && m.end(linkInfo);
    if (!ok) return fail(ENOBUFS);
    char reply[1024];
    const int r = nl.transact(m, reply, sizeof reply);
    return r == 0 ? 0 : fail(r < 0 ? -r : EPROTO);
  }

  int remove(int fd, const char* device) override {
    if (device == nullptr) return fail(EINVAL);
    const int index = interfaceIndex(fd, device);
    if (index < 0) return -1;
    Netlink nl;
    if (!nl.ok()) return -1;
    // Only a macvlan is ever deleted: any other device is no VLAN of ours.
    Message query(RTM_GETLINK, 0);
    query.info().ifi_index = index;
    // A link's description can be large: its room is not taken from the caller's stack, which
    // may be a task's small one.
    std::vector<char> reply(32768);
    int r = nl.transact(query, reply.data(), reply.size());
    if (r != 1) return fail(r < 0 ? -r : ENODEV);
    char kind[16];
    linkKind(reinterpret_cast<const nlmsghdr*>(reply.data()), kind, sizeof kind);
    if (std::strcmp(kind, kKind) != 0) return fail(EINVAL);
    Message del(RTM_DELLINK, NLM_F_ACK);
    del.info().ifi_index = index;
    r = nl.transact(del, reply.data(), reply.size());
    return r == 0 ? 0 : fail(r < 0 ? -r : EPROTO);
  }
};

}  // namespace

VlanPort& macvlanVlanPort() {
  static MacvlanVlanPort port;
  return port;
}

}  // namespace platform
