#pragma once
// Operations of modules not built yet, under their own names and signatures. Each records its
// call (its name) so tests can see what the built modules asked of them; the modules replace
// them in place when they are built.
struct wpa_key_machine;
struct wpa_network;
struct wpa_iface;

struct wpa_stand_in_log {
  const char* calls[64];
  int count;  // calls past the array's end are counted, not kept
};
extern wpa_stand_in_log wpa_stand_in_calls;
void wpa_stand_in_reset();

// Key machine: drops the PMKSA cache entries of a network.
void wpa_flush_pmksa_for_network(wpa_key_machine* machine, wpa_network* network);
// WPS: reports access points that offer WPS after scan results were processed.
void wps_report_ap_available(wpa_iface* iface);
