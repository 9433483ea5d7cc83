#pragma once
// `wext`: the back-end over the Linux wireless-extension requests. It learns about scans,
// associations and interface changes from the wireless events inside link messages and follows
// the radio's rfkill switch. Requests, records and event layouts are the kernel's own
// (<linux/wireless.h>), so the layout is that of the machine it is built for.
//
// Everything it asks of the kernel goes through one seam, `wext_kernel_ops`: the requests on its
// socket, the link-message handle, the sysfs and rfkill paths. The real kernel is the default; the
// test back-end's fake kernel (wext_fake.h) answers the wireless requests from a fixture.
#include <cstddef>
#include <cstdint>

#include "drivers/driver.h"
#include "drivers/netlink.h"
#include "drivers/rfkill.h"

struct wext_kernel_ops {
  void* ctx;
  // One request on the back-end's socket: 0, or -1 with errno set.
  int (*ioctl)(void* ctx, int sock, unsigned long request, void* arg);
  nl_link_handle* (*link_open)(void* ctx, const nl_link_handlers* cfg);
  void (*link_close)(void* ctx, nl_link_handle* link);
  int (*link_set_oper)(void* ctx, nl_link_handle* link, int ifindex, int linkmode, int operstate);
  // The sysfs class folder ("/sys/class") of the phy80211 lookup and the rfkill watch, and the
  // rfkill device ("/dev/rfkill").
  const char* sysfs_class;
  const char* rfkill_device;
};
extern const wext_kernel_ops wext_real_kernel;
// The seam in use: the real kernel unless a test or the harness puts another before open.
extern const wext_kernel_ops* wext_kernel;

struct wext_private {
  void* ctx;
  nl_link_handle* netlink;
  int ioctl_sock;
  char ifname[17];
  char phyname[32];
  int ifindex;
  int ifindex2;  // companion interface, 0 when none
  int if_removed;
  int if_disabled;
  rfkill_config rfkill_cfg;
  rfkill_data* rfkill;
  uint8_t* assoc_req_ies;
  size_t assoc_req_ies_len;
  uint8_t* assoc_resp_ies;
  size_t assoc_resp_ies_len;
  wpa_driver_capabilities capa;
  int has_capability;
  int we_version_compiled;
  int use_crypt;  // drop unencrypted
  int auth_alg_fallback;
  int operstate;
  int scan_complete_events;
  int cfg80211;
  int max_level;
  void (*event)(void* ctx, wpa_event_type event, wpa_event_data* data);
};

// Reads a SIOCGIWSCAN answer (a stream of wireless events of a kernel of that version) into one
// result per BSS, appended to the list; max_level is the range's maximum signal level. 0, or -1
// when memory runs out (the results read so far stay in the list).
int wext_parse_scan_stream(const uint8_t* data, size_t len, int we_version, int max_level,
                           wpa_scan_result_list* list);
// Walks the wireless events of an IFLA_WIRELESS attribute and dispatches what they report.
void wext_event_stream(wext_private* drv, const uint8_t* data, size_t len);
// The new-link handler of the back-end's link-message handle (exposed for the fuzz target).
void wext_newlink(void* ctx, ifinfomsg* ifi, uint8_t* buf, size_t len);
