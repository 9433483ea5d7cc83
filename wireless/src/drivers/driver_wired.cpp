// The wired IEEE 802.1X back-end.
#include "drivers/driver_wired.h"

#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "drivers/driver.h"
#include "utils/os.h"

// The group address the port is made to receive in open; read_bssid also hands it out as the
// BSSID.
const uint8_t wpa_pae_group_addr[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};

int (*wpa_driver_wired_refuse)(int method) = nullptr;

namespace {

// True only when the seam is set and answers non-zero for this method; a null seam refuses
// nothing.
bool refused(int method) { return wpa_driver_wired_refuse && wpa_driver_wired_refuse(method); }

int setName(ifreq* ifr, const char* ifname) {
  memset(ifr, 0, sizeof *ifr);
  return wpa_os_ifname_copy(ifr->ifr_name, ifname);
}

// Opens a throwaway datagram socket for each call. The short ifr_flags is masked to its low 16
// bits, so the caller gets a non-negative int even when the top flag bit is set.
int getFlags(const char* ifname, int* flags) {
  int s = socket(PF_INET, SOCK_DGRAM, 0);
  if (s < 0) return -1;
  ifreq ifr;
  // A name that does not fit skips the request and counts as a failure.
  int res = setName(&ifr, ifname) < 0 ? -1 : ioctl(s, SIOCGIFFLAGS, &ifr);
  close(s);
  if (res < 0) return -1;
  *flags = ifr.ifr_flags & 0xffff;
  return 0;
}

int setFlags(const char* ifname, int flags) {
  int s = socket(PF_INET, SOCK_DGRAM, 0);
  if (s < 0) return -1;
  ifreq ifr;
  int res = -1;
  if (setName(&ifr, ifname) == 0) {
    ifr.ifr_flags = static_cast<short>(flags & 0xffff);
    res = ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  close(s);
  return res < 0 ? -1 : 0;
}

// Joins or leaves the group on the packet socket. The refuse seam is asked only when adding, so
// the drop in close is always tried.
int membership(int sock, const char* ifname, int add) {
  if (add && refused(WIRED_MEMBERSHIP_PACKET)) return -1;
  packet_mreq mreq{};
  mreq.mr_ifindex = static_cast<int>(if_nametoindex(ifname));
  // if_nametoindex gives 0 for an unknown name, which is not a usable index.
  if (mreq.mr_ifindex == 0) return -1;
  mreq.mr_type = PACKET_MR_MULTICAST;
  mreq.mr_alen = 6;
  memcpy(mreq.mr_address, wpa_pae_group_addr, 6);
  return setsockopt(sock, SOL_PACKET, add ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &mreq, sizeof mreq) < 0
             ? -1
             : 0;
}

// Adds the group to, or removes it from, the interface's multicast list with SIOCADDMULTI or
// SIOCDELMULTI on a throwaway socket; this is the second method open tries.
int multi(const char* ifname, int add) {
  if (add && refused(WIRED_MEMBERSHIP_ADDMULTI)) return -1;
  int s = socket(PF_INET, SOCK_DGRAM, 0);
  if (s < 0) return -1;
  ifreq ifr;
  int res = -1;
  if (setName(&ifr, ifname) == 0) {
    ifr.ifr_hwaddr.sa_family = 0;
    memcpy(ifr.ifr_hwaddr.sa_data, wpa_pae_group_addr, 6);
    res = ioctl(s, add ? SIOCADDMULTI : SIOCDELMULTI, &ifr);
  }
  close(s);
  return res < 0 ? -1 : 0;
}

void wiredClose(void* priv);

// Order: copy the name, allocate zeroed state, open the packet socket, bring the port up, then try
// packet membership, then SIOCADDMULTI, then IFF_ALLMULTI. Open records each change it makes, and
// close undoes only those.
void* wiredOpen(void* ctx, const char* ifname) {
  char name[16];
  if (wpa_os_ifname_copy(name, ifname) < 0) return nullptr;
  auto* drv = static_cast<wired_private*>(wpa_alloc_zeroed(sizeof(wired_private)));
  if (!drv) return nullptr;
  memcpy(drv->ifname, name, sizeof name);
  drv->ctx = ctx;
  drv->pf_sock = socket(PF_PACKET, SOCK_DGRAM, 0);
  int flags = 0;
  // The state is zeroed, so the close on this path only closes the socket, and skips it when it is
  // negative.
  if (drv->pf_sock < 0 || getFlags(ifname, &flags) < 0) {
    wiredClose(drv);
    return nullptr;
  }
  if (!(flags & IFF_UP)) {
    if (setFlags(ifname, flags | IFF_UP) < 0) {
      wiredClose(drv);
      return nullptr;
    }
    drv->iff_up = 1;
  }
  if (membership(drv->pf_sock, ifname, 1) == 0) {
    drv->membership = 1;
  } else if (multi(ifname, 1) == 0) {
    drv->multi = 1;
  } else if (getFlags(ifname, &flags) < 0) {
    wiredClose(drv);  // undoes the IFF_UP it set
    return nullptr;
  } else if (!(flags & IFF_ALLMULTI)) {
    if (refused(WIRED_MEMBERSHIP_ALLMULTI) || setFlags(ifname, flags | IFF_ALLMULTI) < 0) {
      wiredClose(drv);
      return nullptr;
    }
    drv->iff_allmulti = 1;
  }
  return drv;
}

// Undoes open's changes in reverse order. The flags are re-read before each bit is cleared, so
// other flags changed since open are kept.
void wiredClose(void* priv) {
  auto* drv = static_cast<wired_private*>(priv);
  int flags = 0;
  if (drv->membership) membership(drv->pf_sock, drv->ifname, 0);
  if (drv->multi) multi(drv->ifname, 0);
  if (drv->iff_allmulti && getFlags(drv->ifname, &flags) == 0) setFlags(drv->ifname, flags & ~IFF_ALLMULTI);
  if (drv->iff_up && getFlags(drv->ifname, &flags) == 0) setFlags(drv->ifname, flags & ~IFF_UP);
  if (drv->pf_sock >= 0) close(drv->pf_sock);
  free(drv);
}

int wiredReadSsid(void*, uint8_t* ssid) {
  ssid[0] = 0;
  return 0;
}

int wiredReadBssid(void*, uint8_t* bssid) {
  memcpy(bssid, wpa_pae_group_addr, 6);
  return 0;
}

int wiredCapabilities(void*, wpa_driver_capabilities* capa) {
  memset(capa, 0, sizeof *capa);
  capa->flags = WPA_DRIVER_FLAGS_WIRED;
  return 0;
}

}  // namespace

// Operations not named here stay null.
const wpa_driver_interface wpa_driver_wired_ops = {
    .name = "wired",
    .description = "Wired Ethernet driver",
    .read_bssid = wiredReadBssid,
    .read_ssid = wiredReadSsid,
    .open = wiredOpen,
    .close = wiredClose,
    .query_capabilities = wiredCapabilities,
};
