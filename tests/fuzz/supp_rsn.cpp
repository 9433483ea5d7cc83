// One buffer as a WPA/RSN/OSEN element and as EAPOL-Key key data: whatever the parsers point at
// lies inside the buffer.
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "rsn/wpa_common.h"

namespace {

void inside(const uint8_t* p, size_t n, const uint8_t* data, size_t size) {
  if (p && (p < data || p + n > data + size)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wpa_element_info info;
  if (wpa_parse_wpa_or_rsn_ie(data, size, &info) == 0) {
    inside(info.pmkid, info.num_pmkid * WPA_PMKID_LEN, data, size);
    if (info.num_pmkid && !info.pmkid) abort();
  }
  wpa_key_data_info kd;
  if (wpa_parse_key_data_elements(data, size, &kd) == 0) {
    inside(kd.wpa_ie, kd.wpa_ie_len, data, size);
    inside(kd.rsn_ie, kd.rsn_ie_len, data, size);
    inside(kd.pmkid, WPA_PMKID_LEN, data, size);
    inside(kd.gtk, kd.gtk_len, data, size);
    inside(kd.mac_addr, kd.mac_addr_len, data, size);
    inside(kd.mdie, kd.mdie_len, data, size);
    inside(kd.ftie, kd.ftie_len, data, size);
    inside(kd.reassoc_deadline, 7, data, size);
    inside(kd.key_lifetime, 7, data, size);
    inside(kd.lnkid, kd.lnkid_len, data, size);
    inside(kd.ext_capab, kd.ext_capab_len, data, size);
    inside(kd.supp_rates, kd.supp_rates_len, data, size);
    inside(kd.ext_supp_rates, kd.ext_supp_rates_len, data, size);
    inside(kd.ht_capabilities, 26, data, size);
    inside(kd.vht_capabilities, 12, data, size);
    inside(kd.supp_channels, kd.supp_channels_len, data, size);
    inside(kd.supp_oper_classes, kd.supp_oper_classes_len, data, size);
    inside(kd.wmm, kd.wmm_len, data, size);
    // An element found in key data parses on its own without reading past it.
    if (kd.rsn_ie) wpa_parse_wpa_or_rsn_ie(kd.rsn_ie, kd.rsn_ie_len, &info);
    if (kd.wpa_ie) wpa_parse_wpa_or_rsn_ie(kd.wpa_ie, kd.wpa_ie_len, &info);
  }
  return 0;
}
