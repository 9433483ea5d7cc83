#pragma once
// Wi-Fi Protected Setup attributes: the parser of a type-length-value sequence (16-bit type and
// length, big-endian) with its result record, the builders that append one attribute each, the
// device data the builders read and the copy of a peer's device data out of a parse result.
#include <cstddef>
#include <cstdint>

#include "utils/bytebuf.h"

enum wps_attr_type {
  WPS_ATTR_AP_CHANNEL = 0x1001,
  WPS_ATTR_ASSOC_STATE = 0x1002,
  WPS_ATTR_AUTH_TYPE = 0x1003,
  WPS_ATTR_AUTH_TYPE_FLAGS = 0x1004,
  WPS_ATTR_AUTHENTICATOR = 0x1005,
  WPS_ATTR_CONFIG_METHODS = 0x1008,
  WPS_ATTR_CONFIG_ERROR = 0x1009,
  WPS_ATTR_CONN_TYPE_FLAGS = 0x100D,
  WPS_ATTR_CRED = 0x100E,
  WPS_ATTR_ENCR_TYPE = 0x100F,
  WPS_ATTR_ENCR_TYPE_FLAGS = 0x1010,
  WPS_ATTR_DEV_NAME = 0x1011,
  WPS_ATTR_DEV_PASSWORD_ID = 0x1012,
  WPS_ATTR_E_HASH1 = 0x1014,
  WPS_ATTR_E_HASH2 = 0x1015,
  WPS_ATTR_E_SNONCE1 = 0x1016,
  WPS_ATTR_E_SNONCE2 = 0x1017,
  WPS_ATTR_ENCR_SETTINGS = 0x1018,
  WPS_ATTR_ENROLLEE_NONCE = 0x101A,
  WPS_ATTR_KEY_WRAP_AUTH = 0x101E,
  WPS_ATTR_MAC_ADDR = 0x1020,
  WPS_ATTR_MANUFACTURER = 0x1021,
  WPS_ATTR_MSG_TYPE = 0x1022,
  WPS_ATTR_MODEL_NAME = 0x1023,
  WPS_ATTR_MODEL_NUMBER = 0x1024,
  WPS_ATTR_NETWORK_INDEX = 0x1026,
  WPS_ATTR_NETWORK_KEY = 0x1027,
  WPS_ATTR_NETWORK_KEY_INDEX = 0x1028,
  WPS_ATTR_OOB_DEVICE_PASSWORD = 0x102C,
  WPS_ATTR_OS_VERSION = 0x102D,
  WPS_ATTR_PUBLIC_KEY = 0x1032,
  WPS_ATTR_REGISTRAR_NONCE = 0x1039,
  WPS_ATTR_REQUEST_TYPE = 0x103A,
  WPS_ATTR_RESPONSE_TYPE = 0x103B,
  WPS_ATTR_RF_BANDS = 0x103C,
  WPS_ATTR_R_HASH1 = 0x103D,
  WPS_ATTR_R_HASH2 = 0x103E,
  WPS_ATTR_R_SNONCE1 = 0x103F,
  WPS_ATTR_R_SNONCE2 = 0x1040,
  WPS_ATTR_SELECTED_REGISTRAR = 0x1041,
  WPS_ATTR_SERIAL_NUMBER = 0x1042,
  WPS_ATTR_WPS_STATE = 0x1044,
  WPS_ATTR_SSID = 0x1045,
  WPS_ATTR_UUID_E = 0x1047,
  WPS_ATTR_UUID_R = 0x1048,
  WPS_ATTR_VENDOR_EXT = 0x1049,
  WPS_ATTR_VERSION = 0x104A,
  WPS_ATTR_SELECTED_REGISTRAR_CONFIG_METHODS = 0x1053,
  WPS_ATTR_PRIMARY_DEV_TYPE = 0x1054,
  WPS_ATTR_SECONDARY_DEV_TYPE_LIST = 0x1055,
  WPS_ATTR_AP_SETUP_LOCKED = 0x1057,
  WPS_ATTR_REQUESTED_DEV_TYPE = 0x106A,
};

// Subelements of the Wi-Fi Alliance vendor extension (vendor id 00 37 2A).
enum wps_wfa_subelem {
  WPS_WFA_ELEM_VERSION2 = 0,
  WPS_WFA_ELEM_AUTHORIZEDMACS = 1,
  WPS_WFA_ELEM_NETWORK_KEY_SHAREABLE = 2,
  WPS_WFA_ELEM_REQUEST_TO_ENROLL = 3,
  WPS_WFA_ELEM_SETTINGS_DELAY_TIME = 4,
  WPS_WFA_ELEM_REGISTRAR_CONFIGURATION_METHODS = 5,
};

enum {
  WPS_VERSION = 0x10,
  WPS_VERSION2 = 0x20,
  WPS_VENDOR_ID_WFA = 0x00372A,
  WPS_NONCE_LEN = 16,
  WPS_UUID_BYTES = 16,
  WPS_DEV_TYPE_BYTES = 8,
  WPS_MAX_CRED_COUNT = 10,
  WPS_MAX_REQ_DEV_TYPE_COUNT = 10,
  WPS_MAX_VENDOR_EXT = 10,
  WPS_MAX_VENDOR_EXT_LEN = 1024,
  WPS_SEC_DEV_TYPE_MAX = 5,
  WPS_DEV_NAME_MAX_LEN = 32,
  WPS_SSID_ATTR_MAX_LEN = 32,
  WPS_MANUFACTURER_MAX_LEN = 64,
  WPS_MODEL_NAME_MAX_LEN = 32,
  WPS_MODEL_NUMBER_MAX_LEN = 32,
  WPS_SERIAL_NUMBER_MAX_LEN = 32,
  WPS_SEC_DEV_TYPE_LIST_MAX_LEN = 128,
};

// Message types.
enum wps_msg_type {
  WPS_BEACON = 0x01,
  WPS_PROBE_REQUEST = 0x02,
  WPS_PROBE_RESPONSE = 0x03,
  WPS_M1 = 0x04,
  WPS_M2 = 0x05,
  WPS_M2D = 0x06,
  WPS_M3 = 0x07,
  WPS_M4 = 0x08,
  WPS_M5 = 0x09,
  WPS_M6 = 0x0a,
  WPS_M7 = 0x0b,
  WPS_M8 = 0x0c,
  WPS_WSC_ACK = 0x0d,
  WPS_WSC_NACK = 0x0e,
  WPS_WSC_DONE = 0x0f,
};

// The parser's output: references into the parsed bytes (valid while they live), lengths for the
// variable-length attributes, and the repeated ones in arrays. Absent attributes are null.
struct wps_parse_result {
  const uint8_t* version;
  const uint8_t* version2;
  const uint8_t* msg_type;
  const uint8_t* enrollee_nonce;
  const uint8_t* registrar_nonce;
  const uint8_t* uuid_r;
  const uint8_t* uuid_e;
  const uint8_t* auth_type_flags;
  const uint8_t* encr_type_flags;
  const uint8_t* conn_type_flags;
  const uint8_t* config_methods;
  const uint8_t* sel_reg_config_methods;
  const uint8_t* primary_dev_type;
  const uint8_t* rf_bands;
  const uint8_t* assoc_state;
  const uint8_t* config_error;
  const uint8_t* dev_password_id;
  const uint8_t* os_version;
  const uint8_t* wps_state;
  const uint8_t* authenticator;
  const uint8_t* r_hash1;
  const uint8_t* r_hash2;
  const uint8_t* e_hash1;
  const uint8_t* e_hash2;
  const uint8_t* r_snonce1;
  const uint8_t* r_snonce2;
  const uint8_t* e_snonce1;
  const uint8_t* e_snonce2;
  const uint8_t* key_wrap_auth;
  const uint8_t* auth_type;
  const uint8_t* encr_type;
  const uint8_t* network_idx;
  const uint8_t* network_key_idx;
  const uint8_t* mac_addr;
  const uint8_t* selected_registrar;
  const uint8_t* request_type;
  const uint8_t* response_type;
  const uint8_t* ap_setup_locked;
  const uint8_t* settings_delay_time;
  const uint8_t* network_key_shareable;
  const uint8_t* request_to_enroll;
  const uint8_t* ap_channel;
  const uint8_t* registrar_configuration_methods;

  const uint8_t* manufacturer;
  const uint8_t* model_name;
  const uint8_t* model_number;
  const uint8_t* serial_number;
  const uint8_t* dev_name;
  const uint8_t* public_key;
  const uint8_t* encr_settings;
  const uint8_t* ssid;
  const uint8_t* network_key;
  const uint8_t* authorized_macs;
  const uint8_t* sec_dev_type_list;
  const uint8_t* oob_dev_password;

  uint16_t manufacturer_len;
  uint16_t model_name_len;
  uint16_t model_number_len;
  uint16_t serial_number_len;
  uint16_t dev_name_len;
  uint16_t public_key_len;
  uint16_t encr_settings_len;
  uint16_t ssid_len;
  uint16_t network_key_len;
  uint16_t authorized_macs_len;
  uint16_t sec_dev_type_list_len;
  uint16_t oob_dev_password_len;

  unsigned num_cred;
  unsigned num_req_dev_type;
  unsigned num_vendor_ext;

  uint16_t cred_len[WPS_MAX_CRED_COUNT];
  uint16_t vendor_ext_len[WPS_MAX_VENDOR_EXT];

  const uint8_t* cred[WPS_MAX_CRED_COUNT];
  const uint8_t* req_dev_type[WPS_MAX_REQ_DEV_TYPE_COUNT];
  const uint8_t* vendor_ext[WPS_MAX_VENDOR_EXT];
};

// 0, or -1 when the sequence is malformed; the record is cleared first, so after -1 it holds
// what came before the failing attribute and is not to be used.
int wps_parse_attributes(const uint8_t* data, size_t len, wps_parse_result* attr);

// A device's description for the messages. The own device's strings refer to the supplicant's
// configuration; a peer's (wps_peer_device_from_attrs) are its own heap copies.
struct wps_device_data {
  uint8_t mac_addr[6];
  char* device_name;
  char* manufacturer;
  char* model_name;
  char* model_number;
  char* serial_number;
  uint8_t pri_dev_type[WPS_DEV_TYPE_BYTES];
  uint8_t sec_dev_type[WPS_SEC_DEV_TYPE_MAX][WPS_DEV_TYPE_BYTES];
  uint8_t num_sec_dev_types;
  uint32_t os_version;
  uint8_t rf_bands;  // 0x01 2.4 GHz, 0x02 5 GHz, 0x04 60 GHz
  uint16_t config_methods;
  wpa_bytebuf* vendor_ext_m1;
  wpa_bytebuf* vendor_ext[WPS_MAX_VENDOR_EXT];
};

// Manufacturer, model name, model number, serial number (as terminated strings of their kept
// lengths), primary device type and device name; -1 when one is missing, with the strings copied
// so far kept. Earlier strings are replaced.
int wps_peer_device_from_attrs(wps_device_data* dev, const wps_parse_result* attr);
int wps_peer_device_os_version(wps_device_data* dev, const wps_parse_result* attr);
int wps_peer_device_rf_bands(wps_device_data* dev, const wps_parse_result* attr);
void wps_device_data_free_strings(wps_device_data* dev);

// Builders: each appends one attribute and returns 0, or -1, with the buffer unchanged, when the
// attribute does not fit into the buffer's free room.
// With a null value the attribute's len octets are zeros for the caller to fill.
int wps_build_attr(wpa_bytebuf* msg, uint16_t type, const void* value, size_t len);
int wps_build_version(wpa_bytebuf* msg);
// Version2, Request to Enroll with the flag, AuthorizedMACs with count addresses of 6 bytes.
int wps_build_wfa_ext(wpa_bytebuf* msg, int req_to_enroll, const uint8_t* auth_macs, size_t count);
int wps_build_msg_type(wpa_bytebuf* msg, uint8_t msg_type);
int wps_build_uuid_e(wpa_bytebuf* msg, const uint8_t* uuid);
int wps_build_mac_addr(wpa_bytebuf* msg, const uint8_t* addr);
int wps_build_enrollee_nonce(wpa_bytebuf* msg, const uint8_t* nonce);
int wps_build_registrar_nonce(wpa_bytebuf* msg, const uint8_t* nonce);
int wps_build_auth_type_flags(wpa_bytebuf* msg);
int wps_build_encr_type_flags(wpa_bytebuf* msg);
int wps_build_conn_type_flags(wpa_bytebuf* msg);
int wps_build_config_methods(wpa_bytebuf* msg, uint16_t methods);
int wps_build_request_type(wpa_bytebuf* msg, uint8_t type);
int wps_build_response_type(wpa_bytebuf* msg, uint8_t type);
int wps_build_dev_password_id(wpa_bytebuf* msg, uint16_t id);
int wps_build_config_error(wpa_bytebuf* msg, uint16_t err);
int wps_build_assoc_state(wpa_bytebuf* msg);
// The given bands, or the device's when 0.
int wps_build_rf_bands(wpa_bytebuf* msg, const wps_device_data* dev, uint8_t rf_bands);
int wps_build_os_version(wpa_bytebuf* msg, const wps_device_data* dev);
int wps_build_primary_dev_type(wpa_bytebuf* msg, const wps_device_data* dev);
int wps_build_secondary_dev_types(wpa_bytebuf* msg, const wps_device_data* dev);
int wps_build_req_dev_types(wpa_bytebuf* msg, const uint8_t (*types)[WPS_DEV_TYPE_BYTES], size_t count);
// An absent or empty string goes out as a single blank.
int wps_build_manufacturer(wpa_bytebuf* msg, const wps_device_data* dev);
int wps_build_model_name(wpa_bytebuf* msg, const wps_device_data* dev);
int wps_build_model_number(wpa_bytebuf* msg, const wps_device_data* dev);
int wps_build_serial_number(wpa_bytebuf* msg, const wps_device_data* dev);
int wps_build_dev_name(wpa_bytebuf* msg, const wps_device_data* dev);
int wps_build_device_attrs(wpa_bytebuf* msg, const wps_device_data* dev);
int wps_build_vendor_ext_m1(wpa_bytebuf* msg, const wps_device_data* dev);
int wps_build_vendor_exts(wpa_bytebuf* msg, const wps_device_data* dev);
