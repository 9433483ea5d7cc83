// Recording stand-ins for the operations of modules not built yet.
#include "supplicant/stand_ins.h"

wpa_stand_in_log wpa_stand_in_calls;

namespace {
void record(const char* name) {
  if (wpa_stand_in_calls.count < 64) wpa_stand_in_calls.calls[wpa_stand_in_calls.count] = name;
  wpa_stand_in_calls.count++;
}
}  // namespace

void wpa_stand_in_reset() { wpa_stand_in_calls = {}; }

void wpa_flush_pmksa_for_network(wpa_key_machine*, wpa_network*) { record("wpa_flush_pmksa_for_network"); }

void wps_report_ap_available(wpa_iface*) { record("wps_report_ap_available"); }
