// Driver events with payloads from the bytes through the dispatcher on a `sim` interface: each
// event is a number byte and the fields its payload has (association information with request,
// response and beacon element blobs, reasons, rejections, signal changes, channel-list changes,
// management frames, EAPOL frames, interface status, key-rekey counters, frequency ranges), or no
// payload when the number byte's top bit is set. Scan results come from the sim's fixture.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "supp_fuzz_rig.h"
#include "utils/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzrig::Rig rig(&wpa_driver_sim_ops);
  wpa_iface* iface = &rig.iface;
  fuzzrig::Reader in{data, size};
  // The back-end's answer to read_bssid: one of the fixture's APs or another address.
  const uint8_t who = in.u8();
  char words[64];
  snprintf(words, sizeof words, "bssid=02:00:00:00:01:%02x ssid=%s", who & 0x7, who & 0x8 ? "lab" : "open1");
  wpa_driver_sim_ops.apply_param(iface->drv_priv, words);
  // At most 24 events are read, so a long input cannot run the loop without bound; the loop also
  // ends once the reader reports every byte used.
  for (int n = 0; n < 24 && !in.done(); n++) {
    const uint8_t number = in.u8();
    // Only the low six bits select the event (0 to 63), and bit 6 is ignored; for example 0xC5
    // dispatches event 5 with no payload, while 0x05 reads one.
    const auto event = static_cast<wpa_event_type>(number & 0x3f);
    if (number & 0x80) {
      wpa_iface_driver_event(iface, event, nullptr);
      continue;
    }
    // Zeroing the payload leaves every field an event does not fill as zero or null. The address
    // byte is read for every event that takes a payload, even one that never uses addr, so later
    // bytes keep their offsets.
    wpa_event_data ev{};
    uint8_t addr[6] = {2, 0, 0, 0, 1, static_cast<uint8_t>(in.u8() & 0x7)};
    // The counter and ranges arrays live on the stack, and ev points into them, so they stay valid
    // only until the dispatch at the end of this iteration.
    uint8_t counter[8];
    wpa_freq_range ranges[4];
    switch (event) {
      case WPA_EVENT_ASSOC:
      case WPA_EVENT_ASSOCINFO:
        ev.assoc_info.req_ies = in.blob(&ev.assoc_info.req_ies_len);
        ev.assoc_info.resp_ies = in.blob(&ev.assoc_info.resp_ies_len);
        ev.assoc_info.beacon_ies = in.blob(&ev.assoc_info.beacon_ies_len);
        // The beacon blob is read before it may be dropped, so the bytes that follow are read from
        // the same offsets either way.
        if (in.u8() & 1) ev.assoc_info.beacon_ies = nullptr;
        ev.assoc_info.freq = in.u16();
        ev.assoc_info.authorized = in.u8() & 1;
        ev.assoc_info.subnet_status = in.u8();
        // The replay counter and the KCK and KEK blobs are read only when the authorized bit is
        // set; otherwise they stay null and zero-length.
        if (ev.assoc_info.authorized) {
          for (uint8_t& b : counter) b = in.u8();
          ev.assoc_info.key_replay_ctr = counter;
          ev.assoc_info.key_replay_ctr_len = sizeof counter;
          ev.assoc_info.ptk_kck = in.blob(&ev.assoc_info.ptk_kck_len);
          ev.assoc_info.ptk_kek = in.blob(&ev.assoc_info.ptk_kek_len);
        }
        break;
      case WPA_EVENT_DISASSOC:
      case WPA_EVENT_DEAUTH:
        ev.deauth_info.reason_code = in.u16();
        ev.deauth_info.locally_generated = in.u8() & 1;
        break;
      case WPA_EVENT_MICHAEL_MIC_FAILURE:
        ev.michael_mic_failure.unicast = in.u8() & 1;
        break;
      case WPA_EVENT_SCAN_RESULTS:
      case WPA_EVENT_SCAN_STARTED:
        ev.scan_info.external_scan = in.u8() & 1;
        ev.scan_info.radio_wide = in.u8() & 1;
        break;
      case WPA_EVENT_INTERFACE_STATUS:
        strcpy(ev.interface_status.ifname, in.u8() & 1 ? "fuzz0" : "wlan9");
        ev.interface_status.status = in.u8() & 1;
        break;
      case WPA_EVENT_PMKID_CANDIDATE:
        memcpy(ev.pmkid_candidate.bssid, addr, 6);
        ev.pmkid_candidate.index = in.u8();
        ev.pmkid_candidate.preauth = in.u8() & 1;
        break;
      case WPA_EVENT_ASSOC_REJECT:
        ev.assoc_reject.bssid = in.u8() & 1 ? addr : nullptr;
        ev.assoc_reject.status_code = in.u16();
        ev.assoc_reject.timed_out = in.u8() & 1;
        break;
      case WPA_EVENT_RX_MGMT:
        ev.rx_mgmt.frame = in.blob(&ev.rx_mgmt.frame_len);
        ev.rx_mgmt.ssi_signal = static_cast<int8_t>(in.u8());
        break;
      case WPA_EVENT_EAPOL_RX:
        ev.eapol_rx.src = addr;
        ev.eapol_rx.data = in.blob(&ev.eapol_rx.data_len);
        break;
      case WPA_EVENT_SIGNAL_CHANGE:
        ev.signal_change.above_threshold = in.u8() & 1;
        ev.signal_change.current_signal = static_cast<int8_t>(in.u8());
        ev.signal_change.current_noise = static_cast<int8_t>(in.u8());
        ev.signal_change.current_txrate = in.u16();
        break;
      case WPA_EVENT_CHANNEL_LIST_CHANGED:
        ev.channel_list_changed.initiator = static_cast<int8_t>(in.u8());
        ev.channel_list_changed.type = static_cast<int8_t>(in.u8());
        // Three bytes are copied so that the terminator comes along; without bit 0, alpha2 stays
        // all zeros.
        if (in.u8() & 1) memcpy(ev.channel_list_changed.alpha2, "DE", 3);
        break;
      case WPA_EVENT_DRIVER_GTK_REKEY:
        for (uint8_t& b : counter) b = in.u8();
        ev.driver_gtk_rekey.bssid = addr;
        ev.driver_gtk_rekey.replay_ctr = counter;
        break;
      case WPA_EVENT_AVOID_FREQUENCIES:
        // The count runs from 0 to 4, matching the four slots of ranges; for example, byte 7 gives
        // 2 ranges and four 16-bit reads, because braced initialisers are evaluated left to right.
        ev.freq_range.num = in.u8() % 5;
        for (unsigned i = 0; i < ev.freq_range.num; i++) ranges[i] = {in.u16(), in.u16()};
        ev.freq_range.range = ev.freq_range.num ? ranges : nullptr;
        break;
      // Any other event is dispatched with the zeroed payload.
      default:
        break;
    }
    wpa_iface_driver_event(iface, event, &ev);
  }
  return 0;
}
