#pragma once
// The registrar side of the WPS registration protocol as a station runs it toward an access
// point (the access point is the enrollee): the per-interface registrar with its PIN list, and
// the protocol run's messages M2, M2D, M4, M6, M8, WSC_ACK and WSC_NACK out; M1, M3, M5, M7,
// WSC_Done, WSC_ACK and WSC_NACK in.
#include <cstddef>
#include <cstdint>

#include "utils/os.h"
#include "wps/wps.h"

// Registrar protocol states (the run's state).
enum wps_registrar_run_state {
  WPS_R_SEND_NACK = 12,
  WPS_R_RECV_M1 = 13,
  WPS_R_SEND_M2 = 14,
  WPS_R_RECV_M3 = 15,
  WPS_R_SEND_M4 = 16,
  WPS_R_RECV_M5 = 17,
  WPS_R_SEND_M6 = 18,
  WPS_R_RECV_M7 = 19,
  WPS_R_SEND_M8 = 20,
  WPS_R_RECV_DONE = 21,
  WPS_R_SEND_M2D = 22,
  WPS_R_RECV_M2D_ACK = 23,
};

// Wildcard states of a PIN entry.
enum {
  WPS_PIN_BOUND = 0,           // bound to its UUID from the start
  WPS_PIN_WILDCARD = 1,        // any enrollee, not yet bound
  WPS_PIN_WILDCARD_ONCE = 2,   // bound to an enrollee once
  WPS_PIN_WILDCARD_TWICE = 3,  // bound for the second time: removed on unlock
};
enum { WPS_PIN_FLAG_LOCKED = 0x1, WPS_PIN_FLAG_EXPIRES = 0x2 };
enum { WPS_REGISTRAR_SEL_REG_TIMEOUT = 120, WPS_MAX_AUTHORIZED_MACS = 5 };

struct wps_registrar_pin {
  wps_registrar_pin* next;
  wps_registrar_pin* prev;
  uint8_t enrollee_addr[6];  // zero: any
  uint8_t uuid[WPS_UUID_BYTES];
  int wildcard_uuid;
  uint8_t* pin;
  size_t pin_len;
  int flags;
  wpa_os_time expiration;
};

// An enrollee that finished a run.
struct wps_registrar_device {
  wps_registrar_device* next;
  uint8_t mac_addr[6];
  uint8_t uuid_e[WPS_UUID_BYTES];
  wps_device_data dev;
};

// What the interface configures: the notices (each may be empty) and their context.
struct wps_registrar_config {
  int (*new_psk_cb)(void* ctx, const uint8_t* mac_addr, const uint8_t* psk, size_t psk_len);
  int (*set_ie_cb)(void* ctx, wpa_bytebuf* beacon_ie, wpa_bytebuf* probe_resp_ie);
  void (*pin_needed_cb)(void* ctx, const uint8_t* uuid_e, const wps_device_data* dev);
  void (*reg_success_cb)(void* ctx, const uint8_t* mac_addr, const uint8_t* uuid_e);
  void (*set_sel_reg_cb)(void* ctx, int sel_reg, uint16_t dev_passwd_id, uint16_t sel_reg_config_methods);
  void (*enrollee_seen_cb)(void* ctx, const uint8_t* addr, const uint8_t* uuid_e, const uint8_t* pri_dev_type,
                           uint16_t config_methods, uint16_t dev_password_id, uint8_t request_type,
                           const char* dev_name);
  void* cb_ctx;
};

struct wps_registrar_state {
  wps_device_context* wps;
  int selected_registrar;
  int pbc;
  wps_registrar_config cfg;
  wps_registrar_pin* pins;  // newest first
  void* pbc_sessions;       // never filled in a station
  wpa_bytebuf* extra_cred;
  int disable_auto_conf;
  int static_wep_only;
  int dualband;
  int sel_reg_union;
  int sel_reg_dev_password_id_override;
  int sel_reg_config_methods_override;
  uint8_t authorized_macs[WPS_MAX_AUTHORIZED_MACS][6];
  uint8_t authorized_macs_union[WPS_MAX_AUTHORIZED_MACS][6];
  int force_pbc_overlap;
  wps_registrar_device* devices;
};

wps_registrar_state* wps_registrar_create(wps_device_context* wps, const wps_registrar_config* cfg);
void wps_registrar_free(wps_registrar_state* reg);

// A PIN for one enrollee (MAC address, UUID) or, without a UUID, for any; timeout in seconds, 0
// for none. 0, or -1 on allocation failure.
int wps_registrar_add_pin(wps_registrar_state* reg, const uint8_t* addr, const uint8_t* uuid, const uint8_t* pin,
                          size_t pin_len, int timeout);
int wps_registrar_invalidate_pin(wps_registrar_state* reg, const uint8_t* uuid);
int wps_registrar_unlock_pin(wps_registrar_state* reg, const uint8_t* uuid);
void wps_registrar_clear_lists(wps_registrar_state* reg);

wpa_bytebuf* wps_registrar_get_msg(wps_run* run, int* op_code);
int wps_registrar_process(wps_run* run, int op_code, const uint8_t* msg, size_t len);
