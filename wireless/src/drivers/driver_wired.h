#pragma once
// The wired IEEE 802.1X back-end: the port receives the PAE group address, which it presents as
// the BSSID of a permanent association; there is no radio.
#include <cstdint>

extern const uint8_t wpa_pae_group_addr[6];

// How open made the port receive the PAE group address.
enum { WIRED_MEMBERSHIP_PACKET = 1, WIRED_MEMBERSHIP_ADDMULTI = 2, WIRED_MEMBERSHIP_ALLMULTI = 3 };

// The seam the three membership calls go through: when set and it returns non-zero for a method,
// that method fails as if the system had refused it. Null (the default) refuses nothing.
extern int (*wpa_driver_wired_refuse)(int method);

struct wired_private {
  char ifname[16];
  void* ctx;
  int pf_sock;
  int membership;
  int multi;
  int iff_allmulti;
  int iff_up;
};
