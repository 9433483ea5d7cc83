// The WPS elements of probe and association requests, the tests on a scanned access point's WPS
// element and its text form.
#include <stdio.h>
#include <string.h>

#include "wps/wps_run.h"
#include "wps/wps_text.h"

namespace {

uint16_t getBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The element parsed; false when there is none or it does not parse.
bool parseIe(const wpa_bytebuf* ie, wps_parse_result* attr) {
  // A null element counts as absent; attr is used only when parsing succeeds.
  return ie && !wps_parse_attributes(ie->data, ie->used, attr);
}

// True only when Selected Registrar is present and nonzero.
bool selected(const wps_parse_result* attr) { return attr->selected_registrar && attr->selected_registrar[0]; }

}  // namespace

// Consumes attrs on every path and returns null on an allocation or room failure. The attribute
// bytes are cut into pieces of at most WPS_IE_PIECE_LEN, each preceded by a 6-byte vendor element
// header; were that limit 250, 600 bytes would become pieces of 250, 250 and 100, adding 18 header
// bytes.
wpa_bytebuf* wps_wrap_ie(wpa_bytebuf* attrs) {
  if (!attrs) return nullptr;
  // The 100 spare bytes cover the 6-byte headers of up to 16 pieces; the room check below turns
  // any shortfall into null rather than a partial element.
  wpa_bytebuf* ie = wpa_bytebuf_create(attrs->used + 100);
  const uint8_t* pos = attrs->data;
  size_t left = attrs->used;
  while (ie && left) {
    const size_t piece = left > WPS_IE_PIECE_LEN ? size_t{WPS_IE_PIECE_LEN} : left;
    if (wpa_bytebuf_room(ie) < piece + 6) {
      wpa_bytebuf_release(ie);
      ie = nullptr;
      break;
    }
    // Element ID 221, a length that counts the 4 OUI and type bytes plus the piece, then those 4
    // bytes.
    const uint8_t head[6] = {221, static_cast<uint8_t>(piece + 4), 0x00, 0x50, 0xF2, 0x04};
    wpa_bytebuf_append_data(ie, head, sizeof head);
    wpa_bytebuf_append_data(ie, pos, piece);
    pos += piece;
    left -= piece;
  }
  wpa_bytebuf_release(attrs);
  return ie;
}

wpa_bytebuf* wps_build_assoc_request_ie(uint8_t request_type) {
  wpa_bytebuf* attrs = wpa_bytebuf_create(100);
  if (!attrs) return nullptr;
  if (wps_build_version(attrs) || wps_build_request_type(attrs, request_type) ||
      wps_build_wfa_ext(attrs, 0, nullptr, 0)) {
    wpa_bytebuf_release(attrs);
    return nullptr;
  }
  return wps_wrap_ie(attrs);
}

wpa_bytebuf* wps_build_probe_request_ie(uint16_t dev_pw_id, const wps_device_data* dev, const uint8_t* uuid,
                                        uint8_t request_type, size_t num_req_dev_types,
                                        const uint8_t (*req_dev_types)[WPS_DEV_TYPE_BYTES]) {
  wpa_bytebuf* attrs = wpa_bytebuf_create(WPS_PROBE_IE_BUF_LEN);
  if (!attrs) return nullptr;
  // The Wi-Fi extension flag is set only for an enrollee request, and the count of requested
  // device types is forced to 0 when the list pointer is null.
  if (wps_build_version(attrs) || wps_build_request_type(attrs, request_type) ||
      wps_build_config_methods(attrs, dev->config_methods) || wps_build_uuid_e(attrs, uuid) ||
      wps_build_primary_dev_type(attrs, dev) || wps_build_rf_bands(attrs, dev, 0) || wps_build_assoc_state(attrs) ||
      wps_build_config_error(attrs, 0) || wps_build_dev_password_id(attrs, dev_pw_id) ||
      wps_build_manufacturer(attrs, dev) || wps_build_model_name(attrs, dev) || wps_build_model_number(attrs, dev) ||
      wps_build_dev_name(attrs, dev) || wps_build_wfa_ext(attrs, request_type == WPS_REQ_ENROLLEE, nullptr, 0) ||
      wps_build_req_dev_types(attrs, req_dev_types, req_dev_types ? num_req_dev_types : 0) ||
      wps_build_secondary_dev_types(attrs, dev)) {
    wpa_bytebuf_release(attrs);
    return nullptr;
  }
  return wps_wrap_ie(attrs);
}

int wps_ie_pbc_active(const wpa_bytebuf* ie) {
  wps_parse_result attr;
  // Push button is active only when a registrar is selected and the Device Password ID says push
  // button.
  return parseIe(ie, &attr) && selected(&attr) && attr.dev_password_id &&
         getBe16(attr.dev_password_id) == DEV_PW_PUSHBUTTON;
}

int wps_ie_pin_selected(const wpa_bytebuf* ie) {
  wps_parse_result attr;
  // PIN mode means a selected registrar whose password id is absent or is anything but push
  // button, so for one parsed element this test and wps_ie_pbc_active never both hold.
  return parseIe(ie, &attr) && selected(&attr) &&
         (!attr.dev_password_id || getBe16(attr.dev_password_id) != DEV_PW_PUSHBUTTON);
}

int wps_ie_mac_authorized(const wpa_bytebuf* ie, const uint8_t* addr, int ver1_compat) {
  wps_parse_result attr;
  if (!parseIe(ie, &attr)) return 0;
  // An element without Version2 falls back, when ver1_compat is set, to the PIN test, which
  // returns 0 or 1 but never 2.
  if (!attr.version2 && ver1_compat) return wps_ie_pin_selected(ie);
  static const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // Entries are read in 6-byte steps and a trailing partial entry is skipped. The first entry that
  // matches decides: 2 for this address and 1 for broadcast, so a broadcast entry ahead of the
  // address gives 1.
  for (size_t i = 0; attr.authorized_macs && i + 6 <= attr.authorized_macs_len; i += 6) {
    if (memcmp(attr.authorized_macs + i, addr, 6) == 0) return 2;
    if (memcmp(attr.authorized_macs + i, kBroadcast, 6) == 0) return 1;
  }
  return 0;
}

int wps_ie_compare_selected_registrar(const wpa_bytebuf* a, const wpa_bytebuf* b) {
  wps_parse_result attrA;
  wps_parse_result attrB;
  // An unparsable a sorts after b, then an unparsable b sorts after a; a selected element sorts
  // before an unselected one, and ties give 0.
  if (!parseIe(a, &attrA)) return 1;
  if (!parseIe(b, &attrB)) return -1;
  const bool selA = selected(&attrA);
  const bool selB = selected(&attrB);
  if (selA && !selB) return -1;
  if (selB && !selA) return 1;
  return 0;
}

const uint8_t* wps_ie_uuid_e(const wpa_bytebuf* ie) {
  wps_parse_result attr;
  return parseIe(ie, &attr) ? attr.uuid_e : nullptr;
}

int wps_ie_has_version2(const wpa_bytebuf* ie) {
  wps_parse_result attr;
  return parseIe(ie, &attr) && attr.version2;
}

int wps_ie_text(const wpa_bytebuf* ie, char* buf, char* end) {
  wps_parse_result attr;
  if (!parseIe(ie, &attr)) return -1;
  char* pos = buf;
  bool full = false;
  // Each line goes in whole or ends the text there.
  auto put = [&](const char* text) {
    const size_t n = strlen(text);
    if (full || n >= static_cast<size_t>(end - pos)) {
      if (!full && pos < end) *pos = '\0';
      full = true;
      return;
    }
    memcpy(pos, text, n + 1);
    pos += n;
  };
  char text[100];
  if (attr.wps_state && attr.wps_state[0] == 1) put("wps_state=unconfigured\n");
  if (attr.wps_state && attr.wps_state[0] == 2) put("wps_state=configured\n");
  if (attr.ap_setup_locked && attr.ap_setup_locked[0]) put("wps_ap_setup_locked=1\n");
  if (selected(&attr)) put("wps_selected_registrar=1\n");
  if (attr.dev_password_id) {
    // Numbers are formatted into text first, so each line goes through the same all-or-nothing
    // test.
    snprintf(text, sizeof text, "wps_device_password_id=%u\n", static_cast<unsigned>(getBe16(attr.dev_password_id)));
    put(text);
  }
  if (attr.sel_reg_config_methods) {
    snprintf(text, sizeof text, "wps_selected_registrar_config_methods=0x%04x\n",
             static_cast<unsigned>(getBe16(attr.sel_reg_config_methods)));
    put(text);
  }
  char type[WPS_DEV_TYPE_TEXT_LEN + 4];
  if (attr.primary_dev_type && wps_device_type_to_text(attr.primary_dev_type, type, sizeof type)) {
    snprintf(text, sizeof text, "wps_primary_device_type=%s\n", type);
    put(text);
  }
  if (attr.dev_name) {
    char name[WPS_DEV_NAME_MAX_LEN + 1];
    // The name is cut to WPS_DEV_NAME_MAX_LEN bytes, and control bytes below 32 become
    // underscores, so an embedded newline cannot split the line.
    const size_t n = attr.dev_name_len < sizeof name - 1 ? attr.dev_name_len : sizeof name - 1;
    for (size_t i = 0; i < n; i++) name[i] = attr.dev_name[i] < 32 ? '_' : static_cast<char>(attr.dev_name[i]);
    name[n] = '\0';
    snprintf(text, sizeof text, "wps_device_name=%s\n", name);
    put(text);
  }
  if (attr.config_methods) {
    snprintf(text, sizeof text, "wps_config_methods=0x%04x\n", static_cast<unsigned>(getBe16(attr.config_methods)));
    put(text);
  }
  // Returns the bytes written without the terminator; -1 comes only when the element is missing or
  // does not parse.
  return static_cast<int>(pos - buf);
}

const char* wps_error_indication_name(uint16_t ei) {
  static const char* const kNames[] = {"No Error", "TKIP Only Prohibited", "WEP Prohibited", "Authentication Failure"};
  // Indices 0 to 3 name the known indications; any value above that is Unknown.
  return ei < 4 ? kNames[ei] : "Unknown";
}
