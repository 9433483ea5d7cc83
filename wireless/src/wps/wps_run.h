#pragma once
// One WPS protocol run (enrollee or registrar) as EAP-WSC drives it, the WPS elements a station
// adds to its probe and association requests, the tests on a scanned access point's WPS element
// and that element's text form.
#include <cstddef>
#include <cstdint>

#include "wps/wps.h"

// What a run is made from; every pointer may be null.
struct wps_run_config {
  wps_device_context* wps;
  int registrar;
  const uint8_t* pin;
  size_t pin_len;
  int pbc;
  const wpa_bytebuf* assoc_wps_ie;  // the peer's association element (attributes)
  const wps_cred_record* new_ap_settings;
  const uint8_t* peer_addr;
  uint16_t dev_pw_id;
  const uint8_t* peer_pubkey_hash;  // 20 octets
};

wps_run* wps_run_create(const wps_run_config* cfg);
void wps_run_free(wps_run* run);
// WPS_CONTINUE, WPS_DONE, WPS_FAILURE or WPS_PENDING.
int wps_run_process(wps_run* run, int op_code, const uint8_t* msg, size_t len);
wpa_bytebuf* wps_run_get_msg(wps_run* run, int* op_code);

// Request types of the probe and association elements.
enum { WPS_REQ_ENROLLEE_INFO = 0, WPS_REQ_ENROLLEE = 1, WPS_REQ_REGISTRAR = 2 };
enum { WPS_IE_VENDOR_ID = 0x0050F204, WPS_IE_PIECE_LEN = 251 };

// The attribute sequence as vendor elements of at most 251 octets of it each; frees the input.
// Null on failure.
wpa_bytebuf* wps_wrap_ie(wpa_bytebuf* attrs);
wpa_bytebuf* wps_build_assoc_request_ie(uint8_t request_type);
wpa_bytebuf* wps_build_probe_request_ie(uint16_t dev_pw_id, const wps_device_data* dev, const uint8_t* uuid,
                                        uint8_t request_type, size_t num_req_dev_types,
                                        const uint8_t (*req_dev_types)[WPS_DEV_TYPE_BYTES]);

// Tests on a BSS's WPS element (the concatenated bodies of its WPS vendor elements; null when it
// has none). An element that does not parse counts as absent.
int wps_ie_pbc_active(const wpa_bytebuf* ie);
int wps_ie_pin_selected(const wpa_bytebuf* ie);
// 2 the own address is authorized, 1 any address is, 0 neither.
int wps_ie_mac_authorized(const wpa_bytebuf* ie, const uint8_t* addr, int ver1_compat);
int wps_ie_compare_selected_registrar(const wpa_bytebuf* a, const wpa_bytebuf* b);
// The UUID-E inside the element, or null.
const uint8_t* wps_ie_uuid_e(const wpa_bytebuf* ie);
int wps_ie_has_version2(const wpa_bytebuf* ie);
// The element's lines for the BSS command; octets written, -1 when it does not parse.
int wps_ie_text(const wpa_bytebuf* ie, char* buf, char* end);
const char* wps_error_indication_name(uint16_t ei);
