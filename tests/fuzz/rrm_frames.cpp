// Radio-measurement action frames on an associated interface whose back-end records what it is
// asked to send. The first byte sets the scene:
//   bit 0  a location report is stored now, 1, 16, 64 or 255 bytes long by bits 1..2;
//   bit 4  the link-measurement capability;
//   bit 5  measurement in use for the association (else every frame is refused);
//   bit 6  a neighbour-report request is pending, its report going to the control interface's
//          report callback.
// The rest, cut at form feeds, are frames from their category byte on, each from the AP with
// the signal of its last byte. Every frame the interface sends is a radio-measurement frame whose
// elements each lie within it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ctrl_iface/ctrl_iface.h"
#include "fuzz_support.h"
#include "supplicant/bss.h"
#include "supplicant/config.h"
#include "supplicant/radio.h"
#include "supplicant/rrm.h"
#include "utils/bytebuf.h"
#include "utils/eloop.h"

namespace {

const uint8_t kBssid[6] = {0x02, 0, 0, 0, 0, 0x0a};
const uint8_t kOwn[6] = {0x02, 0, 0, 0, 0, 0x01};

int checkSent(void*, unsigned, unsigned, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t* data,
              size_t len, int) {
  if (len < 3 || data[0] != WPA_ACTION_CATEGORY_RRM) abort();
  if (data[1] == WPA_RRM_MEASUREMENT_REPORT && !wpa_elems_valid(data + 3, len - 3)) abort();
  if (data[1] == WPA_RRM_LINK_MEASUREMENT_REPORT && len != 11) abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t scene = data[0];
  if (eloop_init() != 0) return 0;
  wpa_driver_interface driver{};
  driver.send_action_frame = checkSent;
  wpa_iface iface{};
  iface.driver = &driver;
  iface.conf = wpa_configuration_create(nullptr, nullptr);
  if (!iface.conf) abort();
  wpa_list_init(&iface.bss);
  memcpy(iface.bssid, kBssid, 6);
  memcpy(iface.own_addr, kOwn, 6);
  iface.current_ssid = wpa_config_new_network(iface.conf);
  uint8_t bssRoom[sizeof(wpa_bss_entry) + 7] = {};
  auto* bss = reinterpret_cast<wpa_bss_entry*>(bssRoom);
  static const uint8_t kCaps[7] = {70, 5, 0x02, 0, 0, 0, 0};
  bss->ies = bssRoom + sizeof(wpa_bss_entry);
  memcpy(bss->ies, kCaps, sizeof kCaps);
  bss->ie_len = sizeof kCaps;
  bss->caps = 0x1000;
  iface.current_bss = bss;
  iface.wpa_state = WPA_COMPLETED;
  if (scene & 0x10) iface.rrm_flags = WPA_RRM_CAPA_LINK_MEASUREMENT;
  wpa_rrm_reset(&iface);
  wpa_rrm_set_in_use(&iface, (scene & 0x20) != 0);
  if (scene & 1) {
    static const size_t kLengths[4] = {1, 16, 64, 255};
    const size_t n = kLengths[(scene >> 1) & 3];
    iface.lci = wpa_bytebuf_create(n);
    memset(wpa_bytebuf_extend(iface.lci, n), 0x5a, n);
    wpa_os_rel_time(&iface.lci_time);
  }
  if (scene & 0x40)
    wpa_rrm_send_neighbor_request(&iface, nullptr, 0, 1, 1, wpa_ctrl_neighbor_report_cb, &iface);
  for (const std::string& piece : fuzz::splitAtFormFeeds(data + 1, size - 1)) {
    const auto* frame = reinterpret_cast<const uint8_t*>(piece.data());
    const int signal = piece.empty() ? 0 : static_cast<int8_t>(frame[piece.size() - 1]);
    wpa_rrm_rx_action(&iface, kBssid, frame, piece.size(), signal);
  }
  wpa_rrm_deinit(&iface);
  wpa_bytebuf_release(iface.lci);
  wpa_configuration_free(iface.conf);
  eloop_destroy();
  return 0;
}
