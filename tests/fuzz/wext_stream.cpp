// Wireless-event streams of the wireless-extensions back-end. The first byte picks the input
// kind (bit 0: 0 a SIOCGIWSCAN answer through the scan-stream parser, 1 an IFLA_WIRELESS
// attribute of a new-link message through the back-end's link handler and event dispatcher) and
// the kernel's version, 18 to 22 (the rest of the byte modulo 5); bits 4-7 of the second byte
// give the range's maximum signal level for the scan parser. Every result and every reported
// payload is read whole, so a byte out of bounds shows.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/driver_wext.h"
#include "fuzz_support.h"
#include "utils/eloop.h"

namespace {

volatile uint8_t sink;

void touch(const uint8_t* data, size_t len) {
  uint8_t x = 0;
  for (size_t i = 0; i < len; i++) x ^= data[i];
  sink = x;
}

void record(void*, wpa_event_type event, wpa_event_data* data) {
  if (!data) return;
  if (event == WPA_EVENT_ASSOCINFO) {
    touch(data->assoc_info.req_ies, data->assoc_info.req_ies_len);
    touch(data->assoc_info.resp_ies, data->assoc_info.resp_ies_len);
  }
}

void scanAnswer(const uint8_t* data, size_t size, int version, int max_level) {
  wpa_scan_result_list list{};
  wext_parse_scan_stream(data, size, version, max_level, &list);
  for (size_t i = 0; i < list.num; i++) {
    const wpa_scan_result* r = list.res[i];
    touch(wpa_scan_result_ies(r), r->ie_len);
    free(list.res[i]);
  }
  free(list.res);
}

void linkMessage(const uint8_t* data, size_t size, int version) {
  if (size > 60000) size = 60000;
  std::vector<uint32_t> storage((NLMSG_ALIGN(sizeof(ifinfomsg)) + RTA_LENGTH(size)) / 4 + 2);
  auto* ifi = reinterpret_cast<ifinfomsg*>(storage.data());
  ifi->ifi_index = 7;
  ifi->ifi_flags = IFF_UP;
  auto* attrs = reinterpret_cast<uint8_t*>(storage.data()) + NLMSG_ALIGN(sizeof(ifinfomsg));
  auto* rta = reinterpret_cast<rtattr*>(attrs);
  rta->rta_type = IFLA_WIRELESS;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  memcpy(RTA_DATA(rta), data, size);
  wext_private drv{};
  strcpy(drv.ifname, "wlan0");
  drv.ifindex = 7;
  drv.we_version_compiled = version;
  drv.event = record;
  wext_newlink(&drv, ifi, attrs, RTA_LENGTH(size));
  touch(drv.assoc_req_ies, drv.assoc_req_ies_len);
  touch(drv.assoc_resp_ies, drv.assoc_resp_ies_len);
  free(drv.assoc_req_ies);
  free(drv.assoc_resp_ies);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loop = eloop_init() == 0;  // the scan completion cancels its time-out
  (void)loop;
  if (size < 2) return 0;
  const int version = 18 + (data[0] >> 1) % 5;
  const int max_level = data[1] >> 4 << 4;
  if (data[0] & 1)
    linkMessage(data + 2, size - 2, version);
  else
    scanAnswer(data + 2, size - 2, version, max_level);
  return 0;
}
