// A WPS protocol run: creation, release and the dispatch to the enrollee or registrar side.
#include "wps/wps_run.h"

#include <stdlib.h>
#include <string.h>

#include "crypto/crypto.h"
#include "utils/os.h"
#include "wps/wps_enrollee.h"
#include "wps/wps_registrar.h"

namespace {

// The push-button password is fixed: eight ASCII zeros.
const char kPbcPassword[] = "00000000";

// Allocates at least one byte so a zero length still gives a non-null buffer; null then means only
// that the allocation failed.
void* copyOf(const void* data, size_t len) {
  void* out = malloc(len ? len : 1);
  if (out) memcpy(out, data, len);
  return out;
}

}  // namespace

// Builds a run from cfg, which must be non-null: copies the device's identity into its own side's
// fields, takes private copies of the PIN and the new AP settings, and sets the first state. On
// any allocation failure the partly built run is freed and null returned.
wps_run* wps_run_create(const wps_run_config* cfg) {
  auto* run = static_cast<wps_run*>(wpa_alloc_zeroed(sizeof(wps_run)));
  if (!run) return nullptr;
  run->wps = cfg->wps;
  run->registrar = cfg->registrar;
  if (cfg->wps) {
    if (cfg->registrar) {
      memcpy(run->uuid_r, cfg->wps->uuid, WPS_UUID_BYTES);
    } else {
      memcpy(run->mac_addr_e, cfg->wps->dev.mac_addr, 6);
      memcpy(run->uuid_e, cfg->wps->uuid, WPS_UUID_BYTES);
    }
  }
  if (cfg->pin) {
    run->dev_password = static_cast<uint8_t*>(copyOf(cfg->pin, cfg->pin_len));
    if (!run->dev_password) {
      wps_run_free(run);
      return nullptr;
    }
    run->dev_password_len = cfg->pin_len;
    run->dev_pw_id = cfg->dev_pw_id;
  }
  // Push-button overrides a PIN given in the same config: the PIN copy is wiped and freed, and the
  // password becomes the eight ASCII zeros with id DEV_PW_PUSHBUTTON.
  if (cfg->pbc) {
    run->pbc = 1;
    run->dev_pw_id = DEV_PW_PUSHBUTTON;
    wpa_clear_free(run->dev_password, run->dev_password_len);
    run->dev_password = static_cast<uint8_t*>(copyOf(kPbcPassword, sizeof kPbcPassword - 1));
    // sizeof counts the terminating NUL, so the length is 8, not 9.
    run->dev_password_len = run->dev_password ? sizeof kPbcPassword - 1 : 0;
    if (!run->dev_password) {
      wps_run_free(run);
      return nullptr;
    }
  }
  // A registrar waits for the enrollee's M1 first; an enrollee starts by sending it.
  run->state = cfg->registrar ? int{WPS_R_RECV_M1} : int{WPS_E_SEND_M1};
  if (cfg->assoc_wps_ie) {
    wps_parse_result attr;
    // The request type is kept only when the element parses (zero return) and carries that
    // attribute; otherwise it stays 0 from the zeroed allocation.
    if (!wps_parse_attributes(cfg->assoc_wps_ie->data, cfg->assoc_wps_ie->used, &attr) && attr.request_type)
      run->request_type = attr.request_type[0];
  }
  if (cfg->new_ap_settings) {
    run->new_ap_settings = static_cast<wps_cred_record*>(copyOf(cfg->new_ap_settings, sizeof(wps_cred_record)));
    if (!run->new_ap_settings) {
      wps_run_free(run);
      return nullptr;
    }
  }
  if (cfg->peer_addr) memcpy(run->peer_dev.mac_addr, cfg->peer_addr, 6);
  if (cfg->peer_pubkey_hash) {
    memcpy(run->peer_pubkey_hash, cfg->peer_pubkey_hash, WPS_PEER_PUBKEY_HASH_LEN);
    run->peer_pubkey_hash_set = 1;
  }
  return run;
}

void wps_run_free(wps_run* run) {
  if (!run) return;
  // A registrar run hands its PIN back: invalidated once a PIN half was proven, otherwise unlocked
  // for another try.
  wps_registrar_state* reg = run->wps ? run->wps->registrar : nullptr;
  if (run->registrar && reg) {
    if (run->pin_half_proven)
      wps_registrar_invalidate_pin(reg, run->uuid_e);
    else
      wps_registrar_unlock_pin(reg, run->uuid_e);
  }
  wpa_bytebuf_release_clear(run->dh_privkey);
  wpa_bytebuf_release(run->dh_pubkey_e);
  wpa_bytebuf_release(run->dh_pubkey_r);
  wpa_bytebuf_release(run->last_msg);
  wpa_clear_free(run->dev_password, run->dev_password_len);
  wpa_clear_free(run->alt_dev_password, run->alt_dev_password_len);
  wpa_clear_free(run->new_psk, run->new_psk_len);
  wpa_clear_free(run->new_ap_settings, run->new_ap_settings ? sizeof(wps_cred_record) : 0);
  wps_device_data_free_strings(&run->peer_dev);
  crypto_dh5_free(run->dh_ctx);
  wpa_wipe(run, sizeof *run);
  free(run);
}

// Both entry points pick the side from run->registrar, so run must be non-null.
int wps_run_process(wps_run* run, int op_code, const uint8_t* msg, size_t len) {
  return run->registrar ? wps_registrar_process(run, op_code, msg, len)
                        : wps_enrollee_process(run, op_code, msg, len);
}

wpa_bytebuf* wps_run_get_msg(wps_run* run, int* op_code) {
  return run->registrar ? wps_registrar_get_msg(run, op_code) : wps_enrollee_get_msg(run, op_code);
}
