#pragma once
// Back-end scan results for the tests: the fixed part followed by its elements, as a back-end
// hands them over (an SSID element first unless told otherwise).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utils/elems.h"

namespace supptest {

struct FreeResult {
  void operator()(wpa_scan_result* r) const { free(r); }
};
using ScanResultPtr = std::unique_ptr<wpa_scan_result, FreeResult>;

struct ScanResultSpec {
  uint8_t last = 1;  // 02:00:00:00:01:<last>
  const char* ssid = "lab";  // null: no SSID element
  int freq = 2412;
  int level = -50;
  std::vector<uint8_t> ies;  // after the SSID element
  std::vector<uint8_t> beacon_ies;
  int age_ms = 0;
  uint16_t caps = 0x1;
};

inline ScanResultPtr scanResult(const ScanResultSpec& s) {
  std::vector<uint8_t> ies;
  if (s.ssid) {
    ies.push_back(0);
    ies.push_back(static_cast<uint8_t>(strlen(s.ssid)));
    ies.insert(ies.end(), s.ssid, s.ssid + strlen(s.ssid));
  }
  ies.insert(ies.end(), s.ies.begin(), s.ies.end());
  auto* r = static_cast<wpa_scan_result*>(calloc(1, sizeof(wpa_scan_result) + ies.size() + s.beacon_ies.size()));
  const uint8_t bssid[6] = {2, 0, 0, 0, 1, s.last};
  memcpy(r->bssid, bssid, 6);
  r->freq = s.freq;
  r->level = s.level;
  r->caps = s.caps;
  r->age = s.age_ms;
  r->flags = WPA_SCAN_LEVEL_DBM | WPA_SCAN_QUAL_INVALID | WPA_SCAN_NOISE_INVALID;
  r->ie_len = static_cast<uint32_t>(ies.size());
  r->beacon_ie_len = static_cast<uint32_t>(s.beacon_ies.size());
  auto* out = reinterpret_cast<uint8_t*>(r + 1);
  if (!ies.empty()) memcpy(out, ies.data(), ies.size());
  if (!s.beacon_ies.empty()) memcpy(out + ies.size(), s.beacon_ies.data(), s.beacon_ies.size());
  return ScanResultPtr(r);
}

}  // namespace supptest
