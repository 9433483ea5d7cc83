#pragma once
// WMM admission control: the access categories' admission parameters learnt at association, the
// admitted traffic streams (4 access categories x 3 direction slots), one pending ADDTS request,
// the streams saved across a reassociation to the same BSS, and the WMM action frames (ADDTS
// request and response, DELTS). Events go to the monitors at level INFO. Supplicant thread only.
#include <cstddef>
#include <cstdint>

#include "supplicant/wpa_iface.h"

enum { WMM_AC_BE = 0, WMM_AC_BK = 1, WMM_AC_VI = 2, WMM_AC_VO = 3, WMM_AC_NUM = 4 };
enum { WMM_AC_DIR_UPLINK = 0, WMM_AC_DIR_DOWNLINK = 1, WMM_AC_DIR_BIDI = 3 };
enum { WMM_TSPEC_LEN = 63, WMM_ACTION_CATEGORY = 17 };
enum { WMM_ACTION_ADDTS_REQ = 0, WMM_ACTION_ADDTS_RESP = 1, WMM_ACTION_DELTS = 2 };
enum { WMM_AC_ACM = 0x1, WMM_AC_UAPSD = 0x2 };

// A TSPEC element as it travels: 0xDD, 61, OUI 00-50-F2, type 2, subtype 2, version 1, then the
// fields, multi-octet ones little-endian.
struct wmm_tspec {
  uint8_t bytes[WMM_TSPEC_LEN];
};

struct wmm_ac_addts_request {
  uint8_t dialog_token;
  uint8_t address[6];
  wmm_tspec tspec;
};

// Request parameters of WMM_AC_ADDTS; numbers as given, checked by wmm_ac_addts.
struct wmm_ac_ts_params {
  long long tsid;
  long long direction;
  long long user_priority;
  long long nominal_msdu_size;
  int fixed_nominal_msdu;
  long long mean_data_rate;
  long long min_phy_rate;
  long long surplus_bw_allowance;
};

struct wpa_wmm_ac_state {
  int enabled;  // admission parameters are known
  uint8_t ac_flags[WMM_AC_NUM];  // WMM_AC_ACM, WMM_AC_UAPSD
  wmm_tspec* tspecs[WMM_AC_NUM][3];
  wmm_ac_addts_request* pending;
  uint8_t dialog_token;
  wmm_tspec* saved;
  size_t num_saved;
};

// The access category of a user priority (0..7).
int wmm_ac_of_up(int up);

// Admission control on when the WMM information's bit 0x1 is set and the response elements hold
// a WMM Parameter element of 24 octets. Information shorter than 2 octets leaves it off.
void wmm_ac_notify_assoc(wpa_iface* iface, const uint8_t* resp_ies, size_t resp_len, const uint8_t* wmm_info,
                         size_t wmm_info_len);
void wmm_ac_restore_streams(wpa_iface* iface);
void wmm_ac_save_streams(wpa_iface* iface);
void wmm_ac_free_saved_streams(wpa_iface* iface);
void wmm_ac_deinit(wpa_iface* iface);
// Frees the state (interface removal, after wmm_ac_deinit).
void wmm_ac_free(wpa_iface* iface);
int wmm_ac_addts(wpa_iface* iface, const wmm_ac_ts_params* params);
int wmm_ac_delts(wpa_iface* iface, uint8_t tsid);
// A WMM action frame body from the action code on.
void wmm_ac_rx_action(wpa_iface* iface, const uint8_t* da, const uint8_t* sa, const uint8_t* body, size_t len);
int wmm_ac_status_text(wpa_iface* iface, char* buf, size_t size);
// Parses the words of WMM_AC_ADDTS into the parameters; 0, or -1 for an unknown word.
int wmm_ac_parse_addts(const char* text, wmm_ac_ts_params* params);
// The TSID of WMM_AC_DELTS: one number in the bases of the WMM_AC_ADDTS words, blanks around it
// allowed; 0, or -1 for anything that is not a TSID (0..7) as it stands, so no larger number
// ever names a stream by its low bits.
int wmm_ac_parse_delts(const char* text, uint8_t* tsid);
