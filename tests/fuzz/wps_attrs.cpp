// A WPS attribute sequence through the parser, the peer's device data copy, the credentials it
// carries and, from what was parsed, the builders over a buffer that may be too small.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "wps/wps_common.h"

namespace {

void inside(const uint8_t* ref, size_t len, const uint8_t* data, size_t size) {
  if (ref && (ref < data || ref + len > data + size)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wps_parse_result attr;
  if (wps_parse_attributes(data, size, &attr) < 0) return 0;
  // Every reference lies inside the input (the fixed ones with at least one octet).
  for (const uint8_t* const* ref = &attr.version; ref <= &attr.registrar_configuration_methods; ref++) {
    inside(*ref, 1, data, size);
  }
  const uint8_t* const* var = &attr.manufacturer;
  const uint16_t* varLen = &attr.manufacturer_len;
  for (int i = 0; i < 12; i++) inside(var[i], varLen[i], data, size);
  if (attr.num_cred > WPS_MAX_CRED_COUNT || attr.num_vendor_ext > WPS_MAX_VENDOR_EXT ||
      attr.num_req_dev_type > WPS_MAX_REQ_DEV_TYPE_COUNT)
    abort();
  for (unsigned i = 0; i < attr.num_vendor_ext; i++) inside(attr.vendor_ext[i], attr.vendor_ext_len[i], data, size);
  for (unsigned i = 0; i < attr.num_req_dev_type; i++) inside(attr.req_dev_type[i], 8, data, size);

  wps_device_data peer = {};
  if (wps_peer_device_from_attrs(&peer, &attr) == 0) {
    if (strlen(peer.manufacturer) > WPS_MANUFACTURER_MAX_LEN || strlen(peer.device_name) > WPS_DEV_NAME_MAX_LEN) abort();
  }
  wps_peer_device_os_version(&peer, &attr);
  wps_peer_device_rf_bands(&peer, &attr);
  // The builders append into a buffer whose room the input decides: too little fails, never
  // more than the room is written.
  wpa_bytebuf* msg = wpa_bytebuf_create(size % 300);
  if (msg) {
    wps_build_version(msg);
    wps_build_device_attrs(msg, &peer);
    wps_build_os_version(msg, &peer);
    wps_build_rf_bands(msg, &peer, 0);
    if (attr.authorized_macs) wps_build_wfa_ext(msg, 1, attr.authorized_macs, attr.authorized_macs_len / 6);
    if (attr.uuid_e) wps_build_uuid_e(msg, attr.uuid_e);
    if (msg->used > msg->capacity) abort();
    wpa_bytebuf_release(msg);
  }
  wps_device_data_free_strings(&peer);

  for (unsigned i = 0; i < attr.num_cred; i++) {
    inside(attr.cred[i], attr.cred_len[i], data, size);
    wps_parse_result cred;
    if (wps_parse_attributes(attr.cred[i], attr.cred_len[i], &cred) < 0) continue;
    wps_cred_record record = {};
    if (wps_cred_from_credential(&cred, &record) == 0 &&
        (record.ssid_len > WPS_SSID_MAX_LEN || record.key_len > WPS_NETWORK_KEY_MAX_LEN))
      abort();
  }
  return 0;
}
