#pragma once
// An interface on the `sim` back-end for the supplicant's fuzz targets, on the supplicant's test
// rig (support/supp_rig.h): configuration with four networks (open, WPA2-PSK, static WEP, 802.1X),
// key and 802.1X machines, a radio group and the BSS table; made fresh for each input and torn
// down with every timer it left.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "sim/driver_sim.h"
#include "supplicant/bss.h"
#include "supplicant/radio.h"
#include "supplicant/rrm.h"
#include "supplicant/scan.h"
#include "supplicant/wmm_ac.h"
#include "support/supp_rig.h"

namespace fuzzrig {

inline const char kFixture[] =
    "caps flags=0x8 max_ssids=4 scan_ms=0\n"
    "ap psk bssid=02:00:00:00:01:01 ssid=\"lab\" freq=2412 level=-45 capab=0x11 "
    "ie=30140100000fac040100000fac040100000fac020000\n"
    "ap open bssid=02:00:00:00:01:03 ssid=\"open1\" freq=2437 level=-50\n";

// The supplicant's test rig with the targets' scenario: four networks (open, WPA2-PSK, static WEP,
// 802.1X), the fixture's two APs, a radio group and the BSS table.
struct Rig : supprig::Rig {
  wpa_radio_group radio{};

  explicit Rig(const wpa_driver_interface* driver) {
    static const std::string fixture = [] {
      const std::string path = fuzz::root() + "/sim.fixture";
      fuzz::writeFile("/sim.fixture", reinterpret_cast<const uint8_t*>(kFixture), sizeof kFixture - 1);
      return path;
    }();
    prepare(driver, "fuzz0", ("fixture=" + fixture).c_str());  // no such interface: nothing is opened or sent
    addNetwork("open1", WPA_KEY_MGMT_NONE, nullptr);
    addNetwork("lab", WPA_KEY_MGMT_PSK, nullptr);
    wpa_network* wep = addNetwork("old", WPA_KEY_MGMT_NONE, nullptr);
    memcpy(wep->wep_key[0], "12345", 5);
    wep->wep_key_len[0] = 5;
    addNetwork("corp", WPA_KEY_MGMT_IEEE8021X | WPA_KEY_MGMT_IEEE8021X_NO_WPA, nullptr)->priority = 2;
    wpa_config_rebuild_priority_list(conf);
    iface.scan_interval = 5;
    iface.max_scan_ssids = 4;
    iface.drv_capa_known = 1;
    iface.drv_enc = 0x1f;
    wpa_list_init(&iface.bss);
    wpa_list_init(&iface.bss_id);
    wpa_list_init(&iface.blacklist);
    wpa_list_init(&iface.bss_tmp_disallowed);
    wpa_list_init(&radio.ifaces);
    wpa_list_init(&radio.work);
    iface.radio = &radio;
    wpa_list_add_tail(&radio.ifaces, &iface.radio_link);
    wpa_iface_scan_init(&iface);
    wpa_bss_init(&iface);
    if (!open()) abort();
    iface.wpa_state = WPA_DISCONNECTED;
  }
  ~Rig() {
    wpa_radio_remove_works(&iface, nullptr, 0);
    wpa_radio_cancel_start(&radio);
    wpa_iface_events_deinit(&iface);
    wpa_iface_cancel_auth_timeout(&iface);
    wmm_ac_deinit(&iface);
    wmm_ac_free(&iface);
    wpa_rrm_deinit(&iface);
    iface.current_bss = nullptr;
    wpa_bss_deinit(&iface);
    closeMachines(iface.driver->close);
    free(iface.hw_modes);
    free(iface.last_scan_res);
    wpa_iface_scan_deinit(&iface);
    finish();
  }
  // The targets' networks: a PSK network gets a fixed PSK.
  wpa_network* addNetwork(const char* ssid, int key_mgmt, const char* psk) {
    wpa_network* n = supprig::Rig::addNetwork(ssid, key_mgmt);
    if (key_mgmt & WPA_KEY_MGMT_PSK) {
      memset(n->psk, 0x5a, sizeof n->psk);
      n->psk_set = 1;
    }
    (void)psk;
    return n;
  }
};

// Reads bytes from the input, zeros past its end.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint8_t u8() { return pos < size ? data[pos++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  int32_t i32() { return static_cast<int32_t>(u16() | (static_cast<uint32_t>(u16()) << 16)); }
  // A blob of the length the next byte gives, cut at the input's end.
  const uint8_t* blob(size_t* len) {
    size_t want = u8();
    if (want > size - pos) want = size - pos;
    const uint8_t* p = data + pos;
    pos += want;
    *len = want;
    return p;
  }
  bool done() const { return pos >= size; }
};

}  // namespace fuzzrig
