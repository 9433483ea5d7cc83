// WPS attribute parser, builders and the peer's device data.
#include "wps/wps_attr.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

namespace {

// Reads two bytes as a big-endian value, most significant byte first; for example 0x10 0x4a gives
// 0x104a. The caller must make sure both bytes can be read.
uint16_t getBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Writes the value big-endian into two bytes, so 0x104a becomes 0x10 then 0x4a; the reverse of
// getBe16.
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The subelements of the Wi-Fi Alliance extension (after its vendor id). A subelement running
// past the extension ends the walk; a fixed-size one of another size fails the parse.
int parseWfaExt(const uint8_t* pos, const uint8_t* end, wps_parse_result* attr) {
  // Each subelement needs a one-byte id and a one-byte length, so a single trailing byte is
  // ignored without failing.
  while (end - pos >= 2) {
    const uint8_t id = pos[0];
    const uint8_t len = pos[1];
    pos += 2;
    // An overlong subelement ends the walk with success; fields found before it stay set.
    if (len > end - pos) break;
    switch (id) {
      case WPS_WFA_ELEM_VERSION2:
        if (len != 1) return -1;
        // Like every field the parser fills, this points into the caller's message rather than
        // holding a copy, so the result is only usable while that message lives.
        attr->version2 = pos;
        break;
      case WPS_WFA_ELEM_AUTHORIZEDMACS:
        attr->authorized_macs = pos;
        attr->authorized_macs_len = len;
        break;
      case WPS_WFA_ELEM_NETWORK_KEY_SHAREABLE:
        if (len != 1) return -1;
        attr->network_key_shareable = pos;
        break;
      case WPS_WFA_ELEM_REQUEST_TO_ENROLL:
        if (len != 1) return -1;
        attr->request_to_enroll = pos;
        break;
      case WPS_WFA_ELEM_SETTINGS_DELAY_TIME:
        if (len != 1) return -1;
        attr->settings_delay_time = pos;
        break;
      case WPS_WFA_ELEM_REGISTRAR_CONFIGURATION_METHODS:
        if (len != 2) return -1;
        attr->registrar_configuration_methods = pos;
        break;
      // Unknown subelement ids are skipped by their stated length.
      default:
        break;
    }
    pos += len;
  }
  return 0;
}

// The first three bytes form a big-endian vendor id. A value of two bytes or fewer is ignored and
// nothing is recorded.
int parseVendorExt(const uint8_t* pos, uint16_t len, wps_parse_result* attr) {
  if (len <= 2) return 0;
  const uint32_t vendor = static_cast<uint32_t>(pos[0]) << 16 | pos[1] << 8 | pos[2];
  // The Wi-Fi Alliance extension is never stored in vendor_ext; only its subelements reach their
  // own fields. With exactly three bytes the walk sees an empty range and succeeds.
  if (vendor == WPS_VENDOR_ID_WFA) return parseWfaExt(pos + 3, pos + len, attr);
  // For other vendors, an oversized value or a full table fails the whole parse rather than being
  // dropped.
  if (len > WPS_MAX_VENDOR_EXT_LEN || attr->num_vendor_ext >= WPS_MAX_VENDOR_EXT) return -1;
  attr->vendor_ext[attr->num_vendor_ext] = pos;
  attr->vendor_ext_len[attr->num_vendor_ext] = len;
  attr->num_vendor_ext++;
  return 0;
}

// Only the recorded length shrinks; the caller still steps over the full attribute. For example, a
// limit of 64 and a length of 70 give 64.
uint16_t capped(uint16_t len, unsigned limit) { return len > limit ? static_cast<uint16_t>(limit) : len; }

// A fixed-size attribute: kept when the length is right, else the parse fails.
int fixed(const uint8_t** field, const uint8_t* pos, uint16_t len, uint16_t want) {
  // A wrong length fails the whole parse. A later attribute of the same type replaces the pointer.
  if (len != want) return -1;
  *field = pos;
  return 0;
}

// Returns -1 only for a malformed known attribute; unknown types are accepted and ignored.
int parseAttr(uint16_t type, const uint8_t* pos, uint16_t len, wps_parse_result* attr) {
  switch (type) {
    case WPS_ATTR_AP_CHANNEL: return fixed(&attr->ap_channel, pos, len, 2);
    case WPS_ATTR_ASSOC_STATE: return fixed(&attr->assoc_state, pos, len, 2);
    case WPS_ATTR_AUTH_TYPE: return fixed(&attr->auth_type, pos, len, 2);
    case WPS_ATTR_AUTH_TYPE_FLAGS: return fixed(&attr->auth_type_flags, pos, len, 2);
    case WPS_ATTR_AUTHENTICATOR: return fixed(&attr->authenticator, pos, len, 8);
    case WPS_ATTR_CONFIG_METHODS: return fixed(&attr->config_methods, pos, len, 2);
    case WPS_ATTR_CONFIG_ERROR: return fixed(&attr->config_error, pos, len, 2);
    case WPS_ATTR_CONN_TYPE_FLAGS: return fixed(&attr->conn_type_flags, pos, len, 1);
    case WPS_ATTR_CRED:
      // Credentials beyond WPS_MAX_CRED_COUNT are dropped silently; the parse still succeeds.
      if (attr->num_cred < WPS_MAX_CRED_COUNT) {
        attr->cred[attr->num_cred] = pos;
        attr->cred_len[attr->num_cred] = len;
        attr->num_cred++;
      }
      return 0;
    case WPS_ATTR_ENCR_TYPE: return fixed(&attr->encr_type, pos, len, 2);
    case WPS_ATTR_ENCR_TYPE_FLAGS: return fixed(&attr->encr_type_flags, pos, len, 2);
    case WPS_ATTR_DEV_NAME:
      // An overlong device name is ignored rather than truncated. The manufacturer and model
      // strings below are capped instead.
      if (len <= WPS_DEV_NAME_MAX_LEN) {
        attr->dev_name = pos;
        attr->dev_name_len = len;
      }
      return 0;
    case WPS_ATTR_DEV_PASSWORD_ID: return fixed(&attr->dev_password_id, pos, len, 2);
    case WPS_ATTR_E_HASH1: return fixed(&attr->e_hash1, pos, len, 32);
    case WPS_ATTR_E_HASH2: return fixed(&attr->e_hash2, pos, len, 32);
    case WPS_ATTR_E_SNONCE1: return fixed(&attr->e_snonce1, pos, len, 16);
    case WPS_ATTR_E_SNONCE2: return fixed(&attr->e_snonce2, pos, len, 16);
    // Any length, including zero, is accepted here.
    case WPS_ATTR_ENCR_SETTINGS:
      attr->encr_settings = pos;
      attr->encr_settings_len = len;
      return 0;
    case WPS_ATTR_ENROLLEE_NONCE: return fixed(&attr->enrollee_nonce, pos, len, WPS_NONCE_LEN);
    case WPS_ATTR_KEY_WRAP_AUTH: return fixed(&attr->key_wrap_auth, pos, len, 8);
    case WPS_ATTR_MAC_ADDR: return fixed(&attr->mac_addr, pos, len, 6);
    case WPS_ATTR_MANUFACTURER:
      attr->manufacturer = pos;
      attr->manufacturer_len = capped(len, WPS_MANUFACTURER_MAX_LEN);
      return 0;
    case WPS_ATTR_MSG_TYPE: return fixed(&attr->msg_type, pos, len, 1);
    case WPS_ATTR_MODEL_NAME:
      attr->model_name = pos;
      attr->model_name_len = capped(len, WPS_MODEL_NAME_MAX_LEN);
      return 0;
    case WPS_ATTR_MODEL_NUMBER:
      attr->model_number = pos;
      attr->model_number_len = capped(len, WPS_MODEL_NUMBER_MAX_LEN);
      return 0;
    case WPS_ATTR_NETWORK_INDEX: return fixed(&attr->network_idx, pos, len, 1);
    case WPS_ATTR_NETWORK_KEY:
      attr->network_key = pos;
      attr->network_key_len = len;
      return 0;
    case WPS_ATTR_NETWORK_KEY_INDEX: return fixed(&attr->network_key_idx, pos, len, 1);
    case WPS_ATTR_OOB_DEVICE_PASSWORD:
      // Accepts 22 to 54 bytes. When the length is 37 or less, the two bytes at offset 20 must
      // read 0x0007, the value of DEV_PW_NFC_CONNECTION_HANDOVER. For example, length 30 is
      // checked, while length 40 skips the check. The minimum of 22 keeps offsets 20 and 21 in
      // range.
      if (len < 22 || len > 54 || (len <= 37 && getBe16(pos + 20) != 0x0007)) return -1;
      attr->oob_dev_password = pos;
      attr->oob_dev_password_len = len;
      return 0;
    case WPS_ATTR_OS_VERSION: return fixed(&attr->os_version, pos, len, 4);
    case WPS_ATTR_PUBLIC_KEY:
      // Keys of 190 to 192 bytes are kept; any other length leaves public_key null without failing
      // the parse.
      if (len >= 190 && len <= 192) {
        attr->public_key = pos;
        attr->public_key_len = len;
      }
      return 0;
    case WPS_ATTR_REGISTRAR_NONCE: return fixed(&attr->registrar_nonce, pos, len, WPS_NONCE_LEN);
    case WPS_ATTR_REQUEST_TYPE: return fixed(&attr->request_type, pos, len, 1);
    case WPS_ATTR_RESPONSE_TYPE: return fixed(&attr->response_type, pos, len, 1);
    case WPS_ATTR_RF_BANDS: return fixed(&attr->rf_bands, pos, len, 1);
    case WPS_ATTR_R_HASH1: return fixed(&attr->r_hash1, pos, len, 32);
    case WPS_ATTR_R_HASH2: return fixed(&attr->r_hash2, pos, len, 32);
    case WPS_ATTR_R_SNONCE1: return fixed(&attr->r_snonce1, pos, len, 16);
    case WPS_ATTR_R_SNONCE2: return fixed(&attr->r_snonce2, pos, len, 16);
    case WPS_ATTR_SELECTED_REGISTRAR: return fixed(&attr->selected_registrar, pos, len, 1);
    case WPS_ATTR_SERIAL_NUMBER:
      attr->serial_number = pos;
      attr->serial_number_len = capped(len, WPS_SERIAL_NUMBER_MAX_LEN);
      return 0;
    case WPS_ATTR_WPS_STATE: return fixed(&attr->wps_state, pos, len, 1);
    case WPS_ATTR_SSID:
      if (len <= WPS_SSID_ATTR_MAX_LEN) {
        attr->ssid = pos;
        attr->ssid_len = len;
      }
      return 0;
    case WPS_ATTR_UUID_E: return fixed(&attr->uuid_e, pos, len, WPS_UUID_BYTES);
    case WPS_ATTR_UUID_R: return fixed(&attr->uuid_r, pos, len, WPS_UUID_BYTES);
    case WPS_ATTR_VENDOR_EXT: return parseVendorExt(pos, len, attr);
    case WPS_ATTR_VERSION: return fixed(&attr->version, pos, len, 1);
    case WPS_ATTR_SELECTED_REGISTRAR_CONFIG_METHODS: return fixed(&attr->sel_reg_config_methods, pos, len, 2);
    case WPS_ATTR_PRIMARY_DEV_TYPE: return fixed(&attr->primary_dev_type, pos, len, WPS_DEV_TYPE_BYTES);
    case WPS_ATTR_SECONDARY_DEV_TYPE_LIST:
      // The list must fit the maximum and hold whole device types. A partial entry fails the
      // parse.
      if (len > WPS_SEC_DEV_TYPE_LIST_MAX_LEN || len % WPS_DEV_TYPE_BYTES) return -1;
      attr->sec_dev_type_list = pos;
      attr->sec_dev_type_list_len = len;
      return 0;
    case WPS_ATTR_AP_SETUP_LOCKED: return fixed(&attr->ap_setup_locked, pos, len, 1);
    case WPS_ATTR_REQUESTED_DEV_TYPE:
      // A wrong size fails the parse, but entries past WPS_MAX_REQ_DEV_TYPE_COUNT are dropped
      // silently.
      if (len != WPS_DEV_TYPE_BYTES) return -1;
      if (attr->num_req_dev_type < WPS_MAX_REQ_DEV_TYPE_COUNT) attr->req_dev_type[attr->num_req_dev_type++] = pos;
      return 0;
    default:
      return 0;
  }
}

// An empty range counts as all zeros.
bool onlyZeros(const uint8_t* pos, const uint8_t* end) {
  for (; pos < end; pos++) {
    if (*pos) return false;
  }
  return true;
}

}  // namespace

// Parses a sequence of type/length/value headers into attr, with pointers into data. On failure,
// attr may hold fields set before the bad attribute.
int wps_parse_attributes(const uint8_t* data, size_t len, wps_parse_result* attr) {
  // Clearing first makes every absent attribute read as null or zero.
  memset(attr, 0, sizeof *attr);
  // Null data with zero length parses as an empty message; null with a length fails.
  if (!data) return len ? -1 : 0;
  const uint8_t* pos = data;
  const uint8_t* const end = data + len;
  uint16_t prevType = 0;
  while (pos < end) {
    // A header needs four bytes, so a trailing fragment of one to three bytes fails.
    if (end - pos < 4) return -1;
    const uint16_t type = getBe16(pos);
    const uint16_t alen = getBe16(pos + 2);
    // The value must fit in what remains after the four-byte header.
    if (alen > end - pos - 4) {
      // A Network Key whose stated length is a few octets short: step over the extra key octets
      // one at a time until a header fits or begins like an attribute type.
      if (prevType == WPS_ATTR_NETWORK_KEY && pos[0] != 0x10) {
        // prevType stays the Network Key, so stepping repeats byte by byte. It stops at a byte of
        // 0x10, failing if that header still does not fit. It also stops when a header fits, or
        // fails once fewer than four bytes remain.
        pos++;
        continue;
      }
      return -1;
    }
    // A zero header followed only by zeros to the end ends the parse with success. A zero header
    // before other data is read as an ignored type-0 attribute.
    if (type == 0 && alen == 0 && onlyZeros(pos + 4, end)) return 0;  // zero padding
    pos += 4;
    // prevType is updated only after the attribute parsed, and it drives the Network Key stepping
    // above.
    if (parseAttr(type, pos, alen, attr) < 0) return -1;
    prevType = type;
    pos += alen;
  }
  return 0;
}

namespace {

// Copies len bytes into a new NUL-terminated block. The old value is freed only after the
// allocation succeeds, so on failure the field keeps its previous string and null is returned. An
// embedded NUL makes the C string look shorter than len.
char* copyString(char** field, const uint8_t* value, size_t len) {
  auto* copy = static_cast<char*>(malloc(len + 1));
  if (!copy) return nullptr;
  if (len) memcpy(copy, value, len);
  copy[len] = '\0';
  free(*field);
  *field = copy;
  return copy;
}

}  // namespace

// All six fields are required, in this order: manufacturer, model name, model number, serial
// number, primary device type, then device name. A missing one or a failed copy returns -1, and
// fields already replaced stay replaced.
int wps_peer_device_from_attrs(wps_device_data* dev, const wps_parse_result* attr) {
  struct {
    const uint8_t* value;
    uint16_t len;
    char** field;
  } strings[] = {
      {attr->manufacturer, attr->manufacturer_len, &dev->manufacturer},
      {attr->model_name, attr->model_name_len, &dev->model_name},
      {attr->model_number, attr->model_number_len, &dev->model_number},
      {attr->serial_number, attr->serial_number_len, &dev->serial_number},
  };
  for (const auto& s : strings) {
    if (!s.value || !copyString(s.field, s.value, s.len)) return -1;
  }
  if (!attr->primary_dev_type) return -1;
  memcpy(dev->pri_dev_type, attr->primary_dev_type, WPS_DEV_TYPE_BYTES);
  if (!attr->dev_name || !copyString(&dev->device_name, attr->dev_name, attr->dev_name_len)) return -1;
  return 0;
}

// Decodes the four bytes big-endian; for example 80 00 00 01 gives 0x80000001. The top bit is kept
// as received.
int wps_peer_device_os_version(wps_device_data* dev, const wps_parse_result* attr) {
  if (!attr->os_version) return -1;
  const uint8_t* p = attr->os_version;
  dev->os_version = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | p[2] << 8 | p[3];
  return 0;
}

// The single RF Bands byte is copied as is.
int wps_peer_device_rf_bands(wps_device_data* dev, const wps_parse_result* attr) {
  if (!attr->rf_bands) return -1;
  dev->rf_bands = attr->rf_bands[0];
  return 0;
}

// Each string is freed and set to null, so a repeated call or a later copyString sees null instead
// of a freed pointer.
void wps_device_data_free_strings(wps_device_data* dev) {
  for (char** field : {&dev->device_name, &dev->manufacturer, &dev->model_name, &dev->model_number,
                       &dev->serial_number}) {
    free(*field);
    *field = nullptr;
  }
}

// Room is checked before extending, so a failed call leaves msg unchanged. Adds four header bytes
// plus the value; for example, a two-byte value grows msg by 6.
int wps_build_attr(wpa_bytebuf* msg, uint16_t type, const void* value, size_t len) {
  if (!msg || len > 0xffff || wpa_bytebuf_room(msg) < 4 + len) return -1;
  uint8_t* head = wpa_bytebuf_extend(msg, 4 + len);
  putBe16(head, type);
  putBe16(head + 2, static_cast<uint16_t>(len));
  // A null value with a nonzero length reserves that many zeroed bytes.
  if (value && len) {
    memcpy(head + 4, value, len);
  } else if (len) {
    memset(head + 4, 0, len);  // the caller fills the value in
  }
  return 0;
}

namespace {

int buildU8(wpa_bytebuf* msg, uint16_t type, uint8_t value) { return wps_build_attr(msg, type, &value, 1); }

int buildBe16(wpa_bytebuf* msg, uint16_t type, uint16_t value) {
  uint8_t bytes[2];
  putBe16(bytes, value);
  return wps_build_attr(msg, type, bytes, 2);
}

int buildString(wpa_bytebuf* msg, uint16_t type, const char* text) {
  // A null or empty string is written as a single space, so these attributes are never empty.
  if (!text || !*text) return wps_build_attr(msg, type, " ", 1);
  return wps_build_attr(msg, type, text, strlen(text));
}

}  // namespace

int wps_build_version(wpa_bytebuf* msg) { return buildU8(msg, WPS_ATTR_VERSION, WPS_VERSION); }

// A null address list means no Authorized MACs subelement. Its one-byte length limits count to 42,
// since 255/6 = 42 and 42 × 6 = 252 bytes.
int wps_build_wfa_ext(wpa_bytebuf* msg, int req_to_enroll, const uint8_t* auth_macs, size_t count) {
  if (!auth_macs) count = 0;
  if (count > 255 / 6) return -1;
  // Room for the vendor id, two three-byte subelements, the Authorized MACs header and up to 255
  // address bytes.
  uint8_t value[3 + 3 + 3 + 2 + 255];
  size_t n = 0;
  value[n++] = static_cast<uint8_t>(WPS_VENDOR_ID_WFA >> 16);
  value[n++] = static_cast<uint8_t>(WPS_VENDOR_ID_WFA >> 8);
  value[n++] = static_cast<uint8_t>(WPS_VENDOR_ID_WFA);
  value[n++] = WPS_WFA_ELEM_VERSION2;
  value[n++] = 1;
  value[n++] = WPS_VERSION2;
  if (req_to_enroll) {
    value[n++] = WPS_WFA_ELEM_REQUEST_TO_ENROLL;
    value[n++] = 1;
    value[n++] = 1;
  }
  if (count) {
    value[n++] = WPS_WFA_ELEM_AUTHORIZEDMACS;
    value[n++] = static_cast<uint8_t>(6 * count);
    memcpy(value + n, auth_macs, 6 * count);
    n += 6 * count;
  }
  return wps_build_attr(msg, WPS_ATTR_VENDOR_EXT, value, n);
}

int wps_build_msg_type(wpa_bytebuf* msg, uint8_t msg_type) { return buildU8(msg, WPS_ATTR_MSG_TYPE, msg_type); }

int wps_build_uuid_e(wpa_bytebuf* msg, const uint8_t* uuid) {
  return wps_build_attr(msg, WPS_ATTR_UUID_E, uuid, WPS_UUID_BYTES);
}

int wps_build_mac_addr(wpa_bytebuf* msg, const uint8_t* addr) { return wps_build_attr(msg, WPS_ATTR_MAC_ADDR, addr, 6); }

int wps_build_enrollee_nonce(wpa_bytebuf* msg, const uint8_t* nonce) {
  return wps_build_attr(msg, WPS_ATTR_ENROLLEE_NONCE, nonce, WPS_NONCE_LEN);
}

int wps_build_registrar_nonce(wpa_bytebuf* msg, const uint8_t* nonce) {
  return wps_build_attr(msg, WPS_ATTR_REGISTRAR_NONCE, nonce, WPS_NONCE_LEN);
}

// Open, WPA-PSK and WPA2-PSK.
int wps_build_auth_type_flags(wpa_bytebuf* msg) { return buildBe16(msg, WPS_ATTR_AUTH_TYPE_FLAGS, 0x0023); }

// None, TKIP and AES.
int wps_build_encr_type_flags(wpa_bytebuf* msg) { return buildBe16(msg, WPS_ATTR_ENCR_TYPE_FLAGS, 0x000D); }

// ESS.
int wps_build_conn_type_flags(wpa_bytebuf* msg) { return buildU8(msg, WPS_ATTR_CONN_TYPE_FLAGS, 0x01); }

int wps_build_config_methods(wpa_bytebuf* msg, uint16_t methods) {
  return buildBe16(msg, WPS_ATTR_CONFIG_METHODS, methods);
}

int wps_build_request_type(wpa_bytebuf* msg, uint8_t type) { return buildU8(msg, WPS_ATTR_REQUEST_TYPE, type); }

int wps_build_response_type(wpa_bytebuf* msg, uint8_t type) { return buildU8(msg, WPS_ATTR_RESPONSE_TYPE, type); }

int wps_build_dev_password_id(wpa_bytebuf* msg, uint16_t id) { return buildBe16(msg, WPS_ATTR_DEV_PASSWORD_ID, id); }

int wps_build_config_error(wpa_bytebuf* msg, uint16_t err) { return buildBe16(msg, WPS_ATTR_CONFIG_ERROR, err); }

// Not associated.
int wps_build_assoc_state(wpa_bytebuf* msg) { return buildBe16(msg, WPS_ATTR_ASSOC_STATE, 0); }

// Zero means "use the device's own bands".
int wps_build_rf_bands(wpa_bytebuf* msg, const wps_device_data* dev, uint8_t rf_bands) {
  return buildU8(msg, WPS_ATTR_RF_BANDS, rf_bands ? rf_bands : dev->rf_bands);
}

int wps_build_os_version(wpa_bytebuf* msg, const wps_device_data* dev) {
  // The top bit is always set in the sent value; for example, os_version 1 goes out as 80 00 00
  // 01.
  const uint32_t v = dev->os_version | 0x80000000u;
  const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v)};
  return wps_build_attr(msg, WPS_ATTR_OS_VERSION, bytes, 4);
}

int wps_build_primary_dev_type(wpa_bytebuf* msg, const wps_device_data* dev) {
  return wps_build_attr(msg, WPS_ATTR_PRIMARY_DEV_TYPE, dev->pri_dev_type, WPS_DEV_TYPE_BYTES);
}

int wps_build_secondary_dev_types(wpa_bytebuf* msg, const wps_device_data* dev) {
  // No secondary types writes nothing and succeeds.
  if (!dev->num_sec_dev_types) return 0;
  // Counts above WPS_SEC_DEV_TYPE_MAX are cut to that maximum.
  const size_t count = dev->num_sec_dev_types > WPS_SEC_DEV_TYPE_MAX ? size_t{WPS_SEC_DEV_TYPE_MAX} : size_t{dev->num_sec_dev_types};
  return wps_build_attr(msg, WPS_ATTR_SECONDARY_DEV_TYPE_LIST, dev->sec_dev_type, WPS_DEV_TYPE_BYTES * count);
}

int wps_build_req_dev_types(wpa_bytebuf* msg, const uint8_t (*types)[WPS_DEV_TYPE_BYTES], size_t count) {
  // One attribute per type. A failure part-way leaves the earlier attributes in msg.
  for (size_t i = 0; i < count; i++) {
    if (wps_build_attr(msg, WPS_ATTR_REQUESTED_DEV_TYPE, types[i], WPS_DEV_TYPE_BYTES)) return -1;
  }
  return 0;
}

int wps_build_manufacturer(wpa_bytebuf* msg, const wps_device_data* dev) {
  return buildString(msg, WPS_ATTR_MANUFACTURER, dev->manufacturer);
}

int wps_build_model_name(wpa_bytebuf* msg, const wps_device_data* dev) {
  return buildString(msg, WPS_ATTR_MODEL_NAME, dev->model_name);
}

int wps_build_model_number(wpa_bytebuf* msg, const wps_device_data* dev) {
  return buildString(msg, WPS_ATTR_MODEL_NUMBER, dev->model_number);
}

int wps_build_serial_number(wpa_bytebuf* msg, const wps_device_data* dev) {
  return buildString(msg, WPS_ATTR_SERIAL_NUMBER, dev->serial_number);
}

int wps_build_dev_name(wpa_bytebuf* msg, const wps_device_data* dev) {
  return buildString(msg, WPS_ATTR_DEV_NAME, dev->device_name);
}

int wps_build_device_attrs(wpa_bytebuf* msg, const wps_device_data* dev) {
  // The || chain stops at the first failing builder, keeping whatever was already added. The
  // attributes are written in this order: manufacturer, model name, model number, serial number,
  // primary device type, device name.
  return wps_build_manufacturer(msg, dev) || wps_build_model_name(msg, dev) || wps_build_model_number(msg, dev) ||
                 wps_build_serial_number(msg, dev) || wps_build_primary_dev_type(msg, dev) ||
                 wps_build_dev_name(msg, dev)
             ? -1
             : 0;
}

int wps_build_vendor_ext_m1(wpa_bytebuf* msg, const wps_device_data* dev) {
  // Without an M1 extension nothing is written; otherwise the buffer's used bytes become one
  // vendor extension value.
  if (!dev->vendor_ext_m1) return 0;
  return wps_build_attr(msg, WPS_ATTR_VENDOR_EXT, dev->vendor_ext_m1->data, dev->vendor_ext_m1->used);
}

int wps_build_vendor_exts(wpa_bytebuf* msg, const wps_device_data* dev) {
  // Walks every slot of vendor_ext, skipping null ones.
  for (const wpa_bytebuf* ext : dev->vendor_ext) {
    if (ext && wps_build_attr(msg, WPS_ATTR_VENDOR_EXT, ext->data, ext->used)) return -1;
  }
  return 0;
}
