#include "net/netif.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

NetIf lanNetIf;

NetIf::~NetIf() {
  if (fd_ >= 0) close(fd_);
}

bool NetIf::openSocket() {
  if (fd_ < 0) fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd_ >= 0;
}

void NetIf::setName(const char* name) { snprintf(name_, sizeof name_, "%s", name ? name : ""); }

void NetIf::vlanDeviceName(char* out, const char* base, int vlanId, int alias) {
  constexpr size_t kSize = kNameSize;
  // Each piece goes behind what fits of the ones before it.
  auto append = [&](size_t used, const char* format, auto value) {
    size_t n = used + size_t(snprintf(out + used, kSize - used, format, value));
    return n < kSize ? n : kSize - 1;
  };
  size_t used = append(0, "%s", base);
  if (unsigned(vlanId) <= 4096) used = append(used, ".%d", vlanId);
  if (unsigned(alias) <= 99) append(used, ":%d", alias);
}

bool NetIf::getAddress(IpAddr& out, const char* device, int vlanIndex) {
  ifreq req{};
  std::string name = device        ? device
                     : vlanIndex < 0 ? name_
                                     : std::string(name_) + "." + std::to_string(vlanIndex);
  snprintf(req.ifr_name, IFNAMSIZ, "%s", name.c_str());
  req.ifr_addr.sa_family = AF_INET;
  if (fd_ >= 0 && ioctl(fd_, SIOCGIFADDR, &req) == 0) {
    sockaddr_in sin;
    memcpy(&sin, &req.ifr_addr, sizeof sin);
    out.setIpv4(sin.sin_addr.s_addr);
  }
  return out.isSet();
}
