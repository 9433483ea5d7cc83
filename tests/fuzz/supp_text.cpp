// One text through the supplicant's text parsers: value decoding, unescaping, hex, the MAC
// forms, frequency ranges, SSID texts, tokens, base64, the wake-on-WLAN trigger list and the
// parameters of the background scan "simple" and the scheduled scan's plans.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "supplicant/bgscan.h"
#include "supplicant/config_network.h"
#include "supplicant/scan.h"
#include "utils/base64.h"
#include "utils/eloop.h"
#include "utils/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parsers take terminated texts: the input up to its first NUL (an empty input may come
  // without bytes behind it).
  const char* raw = size ? reinterpret_cast<const char*>(data) : "";
  const std::string text(raw, strnlen(raw, size));
  const char* s = text.c_str();

  size_t len = 0;
  if (uint8_t* value = wpa_value_decode(s, &len)) {
    if (value[len] != 0) abort();
    free(value);
  }
  std::vector<uint8_t> out(text.size() + 1);
  if (wpa_unescape_text(out.data(), out.size(), s) > text.size()) abort();
  uint8_t small[4];
  wpa_unescape_text(small, sizeof small, s);

  std::vector<uint8_t> bin(text.size() / 2 + 1);
  wpa_hex_to_bin(s, bin.data(), text.size() / 2);
  uint8_t addr[6], mask[6];
  wpa_parse_mac(s, addr);
  wpa_parse_mac_mask(s, addr, mask, 1);
  wpa_parse_mac_relaxed(s, addr);

  wpa_freq_range_list list{};
  if (wpa_freq_range_parse(&list, s) == 0) {
    free(wpa_freq_range_text(&list));
    wpa_freq_range_contains(&list, 2412);
  }
  wpa_freq_range_clear(&list);

  wpa_ssid_value ssid;
  if (wpa_parse_ssid_text(s, &ssid) == 0 && (ssid.length == 0 || ssid.length > sizeof ssid.ssid)) abort();

  std::string copy = text;
  char* cursor = nullptr;
  while (char* token = wpa_next_token(copy.data(), " \t=", &cursor)) {
    if (cursor <= token) abort();
  }
  cursor = nullptr;
  while (wpa_next_token_split(copy.data(), " ,", &cursor)) {
  }

  if (uint8_t* decoded = wpa_base64_decode(text.data(), text.size(), &len)) {
    if (len > text.size()) abort();
    free(decoded);
  }

  wpa_wowlan_triggers all;
  memset(&all, 1, sizeof all);
  free(wpa_parse_wowlan_triggers(s, &all));
  if (eloop_init() == 0) {
    wpa_iface iface{};
    wpa_network network{};
    const std::string bgscan = "simple:" + text;
    if (bgscan_init(&iface, &network, bgscan.c_str()) == 0) {
      const auto* simple = static_cast<const bgscan_simple*>(static_cast<bgscan_active*>(iface.bgscan_priv)->data);
      if (simple->short_interval < 1 || simple->long_interval < 1 || simple->max_short_scans < 1) abort();
    }
    bgscan_deinit(&iface);
    // The scheduled scan's plans, capped by a back-end's maxima.
    iface.max_sched_scan_plans = 4;
    iface.max_sched_scan_plan_interval = 3600;
    iface.max_sched_scan_plan_iterations = 100;
    // An empty text clears the plans; any other accepted text gives at least one.
    if (wpa_parse_sched_scan_plans(&iface, s) == 0) {
      if ((iface.sched_scan_plans_num == 0) != text.empty() || iface.sched_scan_plans_num > 4) abort();
      for (size_t i = 0; i < iface.sched_scan_plans_num; i++) {
        const wpa_scan_plan& plan = iface.sched_scan_plans[i];
        const bool last = i + 1 == iface.sched_scan_plans_num;
        if (plan.interval < 1 || plan.interval > 3600 || plan.iterations > 100 || (plan.iterations == 0) != last)
          abort();
      }
    }
    free(iface.sched_scan_plans);
    eloop_destroy();
  }
  return 0;
}
