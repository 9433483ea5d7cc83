#pragma once
// An interface record on the `sim` back-end (the supplicant's test rig, support/supp_rig.h), with
// its configuration, the key machine, the 802.1X machine and the message lines collected; for the
// tests of the connection core, its glue and the network operations. The back-end's calls are kept
// as text lines, e.g. "install_key 0 - 1 0".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ctrl_iface/ctrl_iface.h"
#include "drivers/driver.h"
#include "key_machine/machines.h"
#include "l2_packet/l2_packet.h"
#include "sim/driver_sim.h"
#include "supplicant/bgscan.h"
#include "supplicant/bss.h"
#include "supplicant/config.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/events.h"
#include "supplicant/iface_core.h"
#include "supplicant/networks.h"
#include "supplicant/radio.h"
#include "supplicant/rrm.h"
#include "supplicant/scan.h"
#include "supplicant/sched_scan.h"
#include "supplicant/select.h"
#include "supplicant/wmm_ac.h"
#include "supplicant/wpa_iface.h"
#include "supplicant/wps_supplicant.h"
#include "support/supp_recorder.h"
#include "support/supp_rig.h"
#include "utils/eloop.h"
#include "utils/message.h"

namespace ifacetest {

inline std::vector<std::string> lines;

inline std::string mac(const uint8_t* a) {
  if (!a) return "-";
  char b[18];
  snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return b;
}

inline void collect(void*, int level, int, const char* text, size_t) {
  lines.push_back("<" + std::to_string(level) + ">" + text);
}

// The back-end's recorded calls with their arguments (driver_sim.h), from the last reset on.
inline std::vector<std::string> driverCalls() {
  std::vector<std::string> calls;
  for (int i = 0; i < sim_calls.count && i < 64; ++i) calls.emplace_back(sim_calls.lines[i]);
  return calls;
}

inline bool hasCall(const std::string& call) {
  for (const std::string& c : driverCalls())
    if (c == call) return true;
  return false;
}

// Whether a message line was collected, e.g. "<3>CTRL-EVENT-SCAN-STARTED ".
inline bool sawLine(const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

class Iface : public ::testing::Test, protected supprig::Rig {
 protected:
  void SetUp() override {
    lines.clear();
    sim_calls = {};
    wpa_stand_in_reset();
    wpa_os_reset_clock_offsets();
    wpa_set_message_callback(collect);
    driver = wpa_driver_sim_ops;  // a copy, so a case can take operations away
    ASSERT_TRUE(prepare(&driver, "lo"));
    iface.scan = &scan;
    wpa_list_init(&iface.bss);
    ASSERT_TRUE(open());
  }
  void TearDown() override {
    bgscan_deinit(&iface);
    wmm_ac_free(&iface);
    wpa_rrm_deinit(&iface);
    wpa_bytebuf_release(iface.lci);
    for (wpa_bytebuf* elems : iface.vendor_elem) wpa_bytebuf_release(elems);
    closeMachines(wpa_driver_sim_ops.close);
    for (wpa_bss_entry* b : bsses) free(b);
    finish();
    wpa_set_message_callback(nullptr);
    wpa_os_reset_clock_offsets();
  }

  // Words for the back-end (bssid=, ssid=, fail=).
  void sim(const char* words) { driver.apply_param(iface.drv_priv, words); }

  // A BSS entry with elements, at the newest end of the age list.
  wpa_bss_entry* addBss(const uint8_t* bssid, const char* ssid, int freq, const std::vector<uint8_t>& ies = {}) {
    auto* b = static_cast<wpa_bss_entry*>(calloc(1, sizeof(wpa_bss_entry) + ies.size()));
    memcpy(b->bssid, bssid, 6);
    b->ssid_len = strlen(ssid);
    memcpy(b->ssid, ssid, b->ssid_len);
    b->freq = freq;
    b->ie_len = ies.size();
    b->ies = reinterpret_cast<uint8_t*>(b + 1);  // the elements share the test's block
    if (!ies.empty()) memcpy(b + 1, ies.data(), ies.size());
    wpa_list_add_tail(&iface.bss, &b->list);
    bsses.push_back(b);
    return b;
  }

  // One 802.11g radio mode with these channels, kept by the fixture for the interface's lifetime.
  void oneMode(std::initializer_list<wpa_channel_data> channels) {
    hwChannels.assign(channels);
    hwMode = wpa_hw_mode{};
    hwMode.mode = WPA_MODE_IEEE80211G;
    hwMode.num_channels = static_cast<int>(hwChannels.size());
    hwMode.channels = hwChannels.data();
    iface.hw_modes = &hwMode;
    iface.num_hw_modes = 1;
  }

  // A control-interface command's reply as a client of the socket gets it ("FAIL\n" where no
  // reply could be made).
  std::string ctrl(std::string command) {
    size_t len = 0;
    char* reply = wpa_ctrl_iface_process(&iface, command.data(), &len);
    std::string text = reply ? std::string(reply, len) : "FAIL\n";
    free(reply);
    return text;
  }

  // Runs the event loop until the timers due within `usec` have fired.
  void runTimers(int usec) {
    eloop_add_timeout(0, usec, [](void*, void*) { eloop_terminate(); }, nullptr, nullptr);
    eloop_run();
  }

  wpa_driver_interface driver{};
  wpa_scan_state scan{};
  std::vector<wpa_bss_entry*> bsses;
  std::vector<wpa_channel_data> hwChannels;
  wpa_hw_mode hwMode{};
};

}  // namespace ifacetest
