// Scan results built from the bytes (their fields and elements) through the supplicant's
// collection: noise defaults, SNR, estimated throughput, the ranking sort and the BSS table
// update, twice (the second pass updates the entries, elements growing or shrinking); then the
// selection against four fixed networks (and a push-button WPS one) and, for a chosen BSS, the association request built from
// its elements. The table must stay consistent: every entry in both lists, ids unique.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "ctrl_iface/ctrl_iface.h"
#include "supp_fuzz_rig.h"
#include "supplicant/select.h"

namespace {

wpa_scan_result_list* pending;

wpa_scan_result_list* fetch(void*) {
  wpa_scan_result_list* list = pending;
  pending = nullptr;
  return list;
}

wpa_scan_result_list* parseResults(fuzzrig::Reader& in) {
  static const int kFreqs[] = {2412, 2437, 2462, 2484, 5180, 5745, 60480};
  auto* list = static_cast<wpa_scan_result_list*>(calloc(1, sizeof(wpa_scan_result_list)));
  const size_t count = in.u8() % 12;
  list->res = static_cast<wpa_scan_result**>(calloc(count ? count : 1, sizeof(wpa_scan_result*)));
  for (size_t i = 0; i < count; i++) {
    const uint8_t flags = in.u8();
    const uint8_t last = in.u8();
    const uint8_t freqSel = in.u8();
    const uint16_t caps = in.u16();
    const int8_t qual = static_cast<int8_t>(in.u8()), noise = static_cast<int8_t>(in.u8()),
                 level = static_cast<int8_t>(in.u8());
    const uint8_t tput = in.u8();
    size_t ieLen = 0, beaconLen = 0;
    const uint8_t* ies = in.blob(&ieLen);
    const uint8_t* beacon = in.blob(&beaconLen);
    auto* r = static_cast<wpa_scan_result*>(calloc(1, sizeof(wpa_scan_result) + ieLen + beaconLen));
    r->flags = flags & 0xf;
    const uint8_t bssid[6] = {2, 0, 0, 0, static_cast<uint8_t>(last >> 4), static_cast<uint8_t>(last & 0xf)};
    memcpy(r->bssid, bssid, 6);
    r->freq = freqSel < 7 * 32 ? kFreqs[freqSel % 7] : freqSel * 100;
    r->caps = caps;
    r->qual = qual;
    r->noise = noise;
    r->level = level;
    r->tsf = flags * 1000003ULL;
    r->est_throughput = tput * 1000;
    r->ie_len = static_cast<uint32_t>(ieLen);
    r->beacon_ie_len = static_cast<uint32_t>(beaconLen);
    memcpy(r + 1, ies, ieLen);
    memcpy(reinterpret_cast<uint8_t*>(r + 1) + ieLen, beacon, beaconLen);
    list->res[list->num++] = r;
  }
  return list;
}

void checkTable(wpa_iface* iface) {
  size_t byAge = 0, byId = 0;
  std::set<unsigned> ids;
  for (wpa_list_link* l = iface->bss.next; l != &iface->bss; l = l->next) byAge++;
  for (wpa_list_link* l = iface->bss_id.next; l != &iface->bss_id; l = l->next) {
    auto* bss = reinterpret_cast<wpa_bss_entry*>(reinterpret_cast<char*>(l) - offsetof(wpa_bss_entry, list_id));
    if (!ids.insert(bss->id).second || bss->ie_len + bss->beacon_ie_len > bss->ie_room || bss->ssid_len > 32) abort();
    byId++;
  }
  if (byAge != iface->num_bss || byId != iface->num_bss) abort();
  for (size_t i = 0; i < iface->last_scan_res_used; i++)
    if (!iface->last_scan_res[i]) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static wpa_driver_interface driver = [] {
    wpa_driver_interface d = wpa_driver_sim_ops;
    d.fetch_scan_results = fetch;
    return d;
  }();
  fuzzrig::Rig rig(&driver);
  wpa_iface* iface = &rig.iface;
  iface->mode_level = data && size ? data[0] % 4 : 0;
  // Bit 2 of the first byte adds a push-button WPS network without SSID: the WPS order, the WPS
  // answers of the selection and the WPS association element.
  if (data && size && (data[0] & 0x4)) {
    wpa_network* wps = rig.addNetwork("", WPA_KEY_MGMT_WPS, nullptr);
    if (wpa_network_set_field(wps, "identity", "\"WFA-SimpleConfig-Enrollee-1-0\"", 0) < 0 ||
        wpa_network_set_field(wps, "phase1", "\"pbc=1\"", 0) < 0)
      abort();
  }
  fuzzrig::Reader in{data, size};
  in.u8();
  for (int pass = 0; pass < 2; pass++) {
    pending = parseResults(in);
    const size_t num = pending->num;
    wpa_scan_result_list* list = wpa_iface_collect_scan_results(iface, nullptr, 1);
    if (!list || list->num != num) abort();
    for (size_t i = 0; i + 1 < list->num; i++)
      if (!list->res[i] || !list->res[i + 1]) abort();
    wpa_scan_result_list_free(list);
    checkTable(iface);
  }
  // The table as control-interface text, into a small buffer so that entries get cut off too.
  for (size_t room : {size_t{4096}, size_t{300}}) {
    char text[4096];
    if (wpa_ctrl_iface_scan_results(iface, text, room) >= room) abort();
    for (const char* selector : {"RANGE=ALL MASK=0", "RANGE=1-", "FIRST", "LAST", "NEXT-0", "ID-1", "2",
                                 "02:00:00:00:00:01"})
      if (wpa_ctrl_iface_bss(iface, selector, text, room) >= room) abort();
  }
  wpa_network* network = nullptr;
  wpa_bss_entry* bss = wpa_iface_select_bss(iface, &network);
  if (bss && !network) abort();
  wpa_iface_connect_decision(iface, 1, 1);
  // Lets the connect work start: the association request from the chosen BSS's elements.
  eloop_add_timeout(0, 0, [](void*, void*) { eloop_terminate(); }, nullptr, nullptr);
  eloop_run();
  checkTable(iface);
  return 0;
}
