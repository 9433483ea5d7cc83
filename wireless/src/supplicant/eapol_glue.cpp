// The glue between the interface and its key machine and 802.1X machine.
#include "supplicant/eapol_glue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/driver.h"
#include "key_machine/machines.h"
#include "l2_packet/l2_packet.h"
#include "supplicant/bgscan.h"
#include "supplicant/bss.h"
#include "supplicant/config.h"
#include "supplicant/iface_core.h"
#include "supplicant/notify.h"
#include "supplicant/radio.h"
#include "supplicant/rrm.h"
#include "supplicant/scan.h"
#include "supplicant/wpa_iface.h"
#include "supplicant/wps_supplicant.h"
#include "utils/bytebuf.h"
#include "utils/message.h"
#include "utils/os.h"
#include "utils/text.h"

namespace {

// An all-zero address, used only through isZero to detect an unset BSSID.
const uint8_t kZeroAddr[6] = {};

// Compares all six bytes, so an address is zero only when every byte is zero; eapolSend uses it on
// iface->bssid and on the BSSID read from the back-end.
bool isZero(const uint8_t* addr) { return memcmp(addr, kZeroAddr, 6) == 0; }

// Every context registered by the two attach functions below is the wpa_iface itself, so this cast
// recovers it.
wpa_iface* ifaceOf(void* ctx) { return static_cast<wpa_iface*>(ctx); }

// ---- Key-machine callbacks.

void kmSetState(void* ctx, int state) { wpa_iface_set_state(ifaceOf(ctx), state); }
// Returns wpa_state directly, so the key machine reads the same state that kmSetState changes.
int kmGetState(void* ctx) { return ifaceOf(ctx)->wpa_state; }

// Each deauthentication the key machine asks for is followed by a scan request with the arguments
// 5 and 0.
void kmDeauthenticate(void* ctx, int reason_code) {
  wpa_iface_deauth(ifaceOf(ctx), reason_code);
  wpa_iface_request_scan(ifaceOf(ctx), 5, 0);
}

int kmSetKey(void* ctx, int alg, const uint8_t* addr, int key_idx, int set_tx, const uint8_t* seq, size_t seq_len,
             const uint8_t* key, size_t key_len) {
  wpa_iface* iface = ifaceOf(ctx);
  // Installing a 32-byte TKIP key at index 0 resets pending_mic_error_report before the install
  // runs, so the flag is cleared even if wpa_iface_set_key then fails.
  if (alg == WPA_ALG_TKIP && key_idx == 0 && key_len == 32) iface->pending_mic_error_report = 0;
  return wpa_iface_set_key(iface, alg, addr, key_idx, set_tx, seq, seq_len, key, key_len);
}

wpa_network* kmGetNetwork(void* ctx) { return wpa_iface_current_network(ifaceOf(ctx)); }

// Returns -1 when there is no back-end or it has no read_bssid; otherwise the back-end's result is
// passed through unchanged.
int kmGetBssid(void* ctx, uint8_t* bssid) {
  wpa_iface* iface = ifaceOf(ctx);
  if (!iface->driver || !iface->driver->read_bssid) return -1;
  return iface->driver->read_bssid(iface->drv_priv, bssid);
}

// Returns -1 while no L2 socket is open, for example before iface->l2 is set up.
int kmSendL2(void* ctx, const uint8_t* dest, uint16_t proto, const uint8_t* buf, size_t len) {
  wpa_iface* iface = ifaceOf(ctx);
  if (!iface->l2) return -1;
  return l2_packet_transmit(iface->l2, dest, proto, buf, len);
}

// The current AP's WPA and RSN elements from the BSS table into the key machine.
int storeBeaconIes(wpa_iface* iface) {
  // With a network that has an SSID, the BSS must match both BSSID and SSID; otherwise the BSSID
  // alone is used.
  wpa_bss_entry* bss = nullptr;
  if (iface->current_ssid && iface->current_ssid->ssid_len)
    bss = wpa_bss_find(iface, iface->bssid, iface->current_ssid->ssid, iface->current_ssid->ssid_len);
  else
    bss = wpa_bss_find_by_bssid(iface, iface->bssid);
  // A missing BSS returns 1 rather than -1, so kmGetBeaconIe can refresh the scan results and
  // retry.
  if (!bss) return 1;
  const uint8_t* wpa = wpa_bss_find_vendor_ie(bss, WPA_IE_VENDOR_TYPE);
  const uint8_t* rsn = wpa_bss_find_ie(bss, WLAN_EID_RSN);
  int ret = 0;
  // An element's full length is its 2 header bytes plus its length byte, e.g. wpa[1] = 22 gives
  // 24. A missing element is passed as null with length 0. Both setters always run, and a failure
  // in either makes the result -1.
  if (wpa_set_ap_wpa_ie(iface->wpa, wpa, wpa ? 2u + wpa[1] : 0) < 0) ret = -1;
  if (wpa_set_ap_rsn_ie(iface->wpa, rsn, rsn ? 2u + rsn[1] : 0) < 0) ret = -1;
  return ret;
}

// Results 0 and -1 from the first lookup are final. Only result 1 (BSS not found) triggers a
// scan-result refresh and a second lookup, and a second miss also becomes -1.
int kmGetBeaconIe(void* ctx) {
  wpa_iface* iface = ifaceOf(ctx);
  int ret = storeBeaconIes(iface);
  if (ret <= 0) return ret;
  if (wpa_iface_refresh_scan_results(iface) < 0) return -1;
  return storeBeaconIes(iface) == 0 ? 0 : -1;
}

void kmCancelAuthTimeout(void* ctx) { wpa_iface_cancel_auth_timeout(ifaceOf(ctx)); }

// Builds the 4-byte EAPOL header of version, type and big-endian body length, then the body. For
// example, data_len 0x0123 gives bytes 0x01 and 0x23 at offsets 2 and 3. Because data_len is
// uint16_t, 4 + data_len cannot overflow. The caller releases the frame with free().
uint8_t* allocEapol(wpa_iface* iface, uint8_t type, const void* data, uint16_t data_len, size_t* msg_len,
                    void** data_pos) {
  auto* frame = static_cast<uint8_t*>(malloc(4u + data_len));
  if (!frame) return nullptr;
  // Without a configuration, the version byte is 1.
  frame[0] = static_cast<uint8_t>(iface->conf ? iface->conf->eapol_version : 1);
  frame[1] = type;
  frame[2] = static_cast<uint8_t>(data_len >> 8);
  frame[3] = static_cast<uint8_t>(data_len);
  // With null data the body is zeroed, and data_pos tells the caller where to write it.
  if (data)
    memcpy(frame + 4, data, data_len);
  else
    memset(frame + 4, 0, data_len);
  if (msg_len) *msg_len = 4u + data_len;
  if (data_pos) *data_pos = frame + 4;
  return frame;
}

uint8_t* kmAllocEapol(void* ctx, uint8_t type, const void* data, uint16_t data_len, size_t* msg_len,
                      void** data_pos) {
  return allocEapol(ifaceOf(ctx), type, data, data_len, msg_len, data_pos);
}

int kmAddPmkid(void* ctx, const uint8_t* bssid, const uint8_t* pmkid) {
  wpa_iface* iface = ifaceOf(ctx);
  // Returns -1 when the back-end lacks pmkid_add; otherwise the back-end's result is returned.
  if (!iface->driver || !iface->driver->pmkid_add) return -1;
  return iface->driver->pmkid_add(iface->drv_priv, bssid, pmkid);
}

int kmRemovePmkid(void* ctx, const uint8_t* bssid, const uint8_t* pmkid) {
  wpa_iface* iface = ifaceOf(ctx);
  if (!iface->driver || !iface->driver->pmkid_remove) return -1;
  return iface->driver->pmkid_remove(iface->drv_priv, bssid, pmkid);
}

// Writing the configuration back is not supported, so a stored blob lives in memory only.
void setConfigBlob(void* ctx, wpa_config_blob* blob) {
  wpa_iface* iface = ifaceOf(ctx);
  // The blob is handed over here. It is either stored in the configuration or freed when there is
  // none, so the caller must not use it afterwards.
  if (iface->conf)
    wpa_config_set_blob(iface->conf, blob);
  else
    wpa_config_free_blob(blob);
}

const wpa_config_blob* getConfigBlob(void* ctx, const char* name) {
  wpa_iface* iface = ifaceOf(ctx);
  // Returns null when there is no configuration.
  return iface->conf ? wpa_config_find_blob(iface->conf, name) : nullptr;
}

int kmSetAddrProtection(void* ctx, const uint8_t* addr, int protect_type, int key_type) {
  wpa_iface* iface = ifaceOf(ctx);
  if (!iface->driver || !iface->driver->set_addr_protection) return -1;
  return iface->driver->set_addr_protection(iface->drv_priv, addr, protect_type, key_type);
}

void kmSetRekeyOffload(void* ctx, const uint8_t* kek, size_t kek_len, const uint8_t* kck, size_t kck_len,
                       const uint8_t* replay_ctr) {
  wpa_iface* iface = ifaceOf(ctx);
  // A back-end without set_rekey_offload silently ignores the request, and no result is reported
  // either way.
  if (iface->driver && iface->driver->set_rekey_offload)
    iface->driver->set_rekey_offload(iface->drv_priv, kek, kek_len, kck, kck_len, replay_ctr);
}

int kmSetPmk(void* ctx, const uint8_t* pmk, size_t pmk_len) {
  wpa_iface* iface = ifaceOf(ctx);
  // Returns 0 without installing anything unless the configuration enables key_mgmt_offload and
  // the back-end advertises KEY_MGMT_OFFLOAD. Only then is the PMK installed as a key with alg PMK
  // and no address.
  if (!iface->conf || !iface->conf->key_mgmt_offload || !(iface->drv_flags & WPA_DRIVER_FLAGS_KEY_MGMT_OFFLOAD))
    return 0;
  return wpa_iface_set_key(iface, WPA_ALG_PMK, nullptr, 0, 0, nullptr, 0, pmk, pmk_len);
}

// ---- 802.1X callbacks.

void eapolResult(eapol_machine* machine, int result, void* ctx) {
  wpa_iface* iface = ifaceOf(ctx);
  // When the WPS end handling claims the result (returns > 0), neither the flags nor the state are
  // touched.
  if (wps_handle_eap_end(iface) > 0) return;
  // The expected-failure flag is set or cleared on every result, so it always reflects only the
  // latest result.
  if (result == EAPOL_RESULT_EXPECTED_FAILURE)
    iface->eapol_flags |= WPA_EAPOL_EXPECTED_FAILURE;
  else
    iface->eapol_flags &= static_cast<uint8_t>(~WPA_EAPOL_EXPECTED_FAILURE);
  // Any result other than success arms the authentication timeout with the arguments 2 and 0 and
  // goes no further.
  if (result != EAPOL_RESULT_SUCCESS) {
    wpa_iface_arm_auth_timeout(iface, 2, 0);
    return;
  }
  // The PMK is handed over here only when the back-end runs the 4-way handshake itself and key
  // management is 802.1X but not FT. In every other case the state is left as it is.
  if (!(iface->drv_flags & WPA_DRIVER_FLAGS_4WAY_HANDSHAKE) || !wpa_key_mgmt_8021x(iface->key_mgmt) ||
      wpa_key_mgmt_ft(iface->key_mgmt))
    return;
  uint8_t pmk[32];
  size_t pmk_len = 32;
  // A 32-byte key is tried first and then a 16-byte one. If neither can be read, the connection is
  // not marked complete.
  if (eapol_get_key(machine, pmk, pmk_len) != 0) {
    pmk_len = 16;
    if (eapol_get_key(machine, pmk, pmk_len) != 0) return;
  }
  wpa_iface_set_key(iface, WPA_ALG_PMK, nullptr, 0, 0, nullptr, 0, pmk, pmk_len);
  // The local copy is wiped whatever the install returned.
  wpa_wipe(pmk, sizeof pmk);
  // The pending scan request and the authentication timeout are cancelled before the state becomes
  // COMPLETED.
  wpa_iface_cancel_scan_request(iface);
  wpa_iface_cancel_auth_timeout(iface);
  wpa_iface_set_state(iface, WPA_COMPLETED);
}

void eapolDone(void* ctx) {
  wpa_iface* iface = ifaceOf(ctx);
  wpa_message(iface, WPA_MSG_DEBUG, "WPA: EAPOL processing complete");
  // With 802.1X key management the 4-way handshake still has to follow. Any other key management
  // finishes here, so the timeout is cancelled and the state becomes COMPLETED.
  if (wpa_key_mgmt_8021x(iface->key_mgmt)) {
    wpa_iface_set_state(iface, WPA_4WAY_HANDSHAKE);
  } else {
    wpa_iface_cancel_auth_timeout(iface);
    wpa_iface_set_state(iface, WPA_COMPLETED);
  }
}

int eapolSend(void* ctx, int type, const uint8_t* buf, size_t len) {
  wpa_iface* iface = ifaceOf(ctx);
  // With PSK or NONE key management the 802.1X machine never sends anything.
  if (wpa_key_mgmt_psk(iface->key_mgmt) || iface->key_mgmt == WPA_KEY_MGMT_NONE) return -1;
  int workaround = iface->current_ssid ? iface->current_ssid->eap_workaround : 0;
  // An EAPOL-Start is suppressed while a cached PMKSA exists, unless the network sets
  // eap_workaround.
  if (type == EAPOL_TYPE_START && wpa_get_current_pmksa(iface->wpa) && !workaround) return -1;
  // Lengths above 0xffff are rejected, so the uint16_t cast below cannot truncate the length
  // field.
  if (!iface->l2 || len > 0xffff) return -1;
  uint8_t dst[6];
  // The destination is chosen in this order: the own BSSID if it is set, then the back-end's BSSID
  // if it reads non-zero (written straight into dst), and otherwise the source of the last
  // received EAPOL frame.
  if (!isZero(iface->bssid)) {
    memcpy(dst, iface->bssid, 6);
  } else if (iface->driver && iface->driver->read_bssid && iface->driver->read_bssid(iface->drv_priv, dst) == 0 &&
             !isZero(dst)) {
    // the back-end's BSSID
  } else {
    memcpy(dst, iface->last_eapol_src, 6);
  }
  size_t msg_len = 0;
  uint8_t* msg = allocEapol(iface, static_cast<uint8_t>(type), buf, static_cast<uint16_t>(len), &msg_len, nullptr);
  if (!msg) return -1;
  int ret = l2_packet_transmit(iface->l2, dst, L2_PACKET_ETH_P_EAPOL, msg, msg_len);
  // The frame is freed whatever the transmit returned.
  free(msg);
  return ret;
}

int eapolSetWepKey(void* ctx, int unicast, int keyidx, const uint8_t* key, size_t keylen) {
  wpa_iface* iface = ifaceOf(ctx);
  // Only with IEEE8021X_NO_WPA is the cipher recorded, taken from the key length: 5 bytes gives
  // WEP40 and any other length, such as 13, gives WEP104.
  if (iface->key_mgmt == WPA_KEY_MGMT_IEEE8021X_NO_WPA) {
    unsigned cipher = keylen == 5 ? WPA_CIPHER_WEP40 : WPA_CIPHER_WEP104;
    if (unicast)
      iface->pairwise_cipher = cipher;
    else
      iface->group_cipher = cipher;
  }
  // A unicast key is bound to the BSSID and set for transmit, while a broadcast key gets no
  // address.
  return wpa_iface_set_key(iface, WPA_ALG_WEP, unicast ? iface->bssid : nullptr, keyidx, unicast, nullptr, 0, key,
                           keylen);
}

void eapolAbortedCached(void* ctx) { wpa_abort_cached_pmksa(ifaceOf(ctx)->wpa); }

// One control-request field: the name used in messages and responses, and the prompt text.
struct CtrlReqField {
  const char* name;
  const char* prompt;  // null: the method supplies it
};
// Indexed by the EAP_CRED_* field number, so the order must match those numbers. Entry 0 is
// unused, and the lookups only ever index 1 to EAP_CRED_EXT_CERT_CHECK.
const CtrlReqField kFields[] = {
    {nullptr, nullptr},
    {"IDENTITY", "Identity"},
    {"PASSWORD", "Password"},
    {"NEW_PASSWORD", "New Password"},
    {"PIN", "PIN"},
    {"OTP", nullptr},
    {"PASSPHRASE", "Private key passphrase"},
    {"SIM", nullptr},
    {"PSK_PASSPHRASE", "PSK or passphrase"},
    {"EXT_CERT_CHECK", "External server certificate validation"},
};

void eapolParamNeeded(void* ctx, int field, const char* txt) {
  wpa_iface* iface = ifaceOf(ctx);
  wpa_network* ssid = iface->current_ssid;
  if (!ssid) return;
  // Marking the check as pending comes first because wpa_iface_ctrl_response accepts "good" or
  // "bad" only in that state.
  if (field == EAP_CRED_EXT_CERT_CHECK) ssid->eap.cert_check_state = WPA_CERT_CHECK_PENDING;
  // The network notification is sent for any field number. The control request below is sent only
  // for 1 to EAP_CRED_EXT_CERT_CHECK.
  wpa_notify_network_request(iface, ssid, field);
  if (field <= 0 || field > EAP_CRED_EXT_CERT_CHECK) return;
  // The table's prompt takes precedence over txt, and OTP and SIM use the method's txt. If both
  // are null, no request is sent.
  const char* prompt = kFields[field].prompt ? kFields[field].prompt : txt;
  if (!prompt) return;
  wpa_notify_eap_status(iface, "eap parameter needed", kFields[field].name);
  wpa_ctrl_req_send(iface, field, ssid, prompt);
}

void eapolPort(void* ctx, int authorized) {
  wpa_iface* iface = ifaceOf(ctx);
  // Passes the authorization to the back-end's eapol_event with 0 as its second argument. It is
  // ignored when the back-end has no such hook.
  if (iface->driver && iface->driver->eapol_event) iface->driver->eapol_event(iface->drv_priv, 0, authorized);
}

void eapolCert(void* ctx, int depth, const char* subject, const char* const* altsubject, int num_altsubject,
               const char* cert_hash, const wpa_bytebuf* cert) {
  wpa_notify_eap_peer_cert(ifaceOf(ctx), depth, subject, altsubject, num_altsubject, cert_hash,
                           cert ? wpa_bytebuf_head(cert) : nullptr, wpa_bytebuf_len(cert));
}

void eapolStatus(void* ctx, const char* status, const char* parameter) {
  wpa_notify_eap_status(ifaceOf(ctx), status, parameter);
}

void eapolSetAnonId(void* ctx, const uint8_t* id, size_t len) {
  wpa_iface* iface = ifaceOf(ctx);
  if (!iface->current_ssid) return;
  // The hex form needs 2 characters per byte plus the terminator, e.g. 3 bytes need 7. A null id
  // stores the 5-byte text "NULL" instead.
  char* text = static_cast<char*>(malloc(id ? 2 * len + 1 : 5));
  if (!text) return;
  if (id)
    wpa_bin_to_hex(text, 2 * len + 1, id, len);
  else
    memcpy(text, "NULL", 5);
  // Does nothing without a current network. The temporary text is freed right after it is set.
  wpa_network_set_field(iface->current_ssid, "anonymous_identity", text, 0);
  free(text);
}

// Replaces a credential, wiping the old bytes first.
int replaceBytes(uint8_t** field, size_t* field_len, const char* value) {
  // The copy keeps the terminator, but the stored length excludes it. The old value is wiped and
  // freed only after the allocation succeeds, so on failure the old credential stays.
  size_t len = strlen(value);
  auto* copy = static_cast<uint8_t*>(malloc(len + 1));
  if (!copy) return -1;
  memcpy(copy, value, len + 1);
  wpa_clear_free(*field, *field_len);
  *field = copy;
  *field_len = len;
  return 0;
}

int replaceText(char** field, const char* value) {
  // As with replaceBytes, the old string survives a failed strdup and is wiped only once the copy
  // exists.
  char* copy = strdup(value);
  if (!copy) return -1;
  wpa_clear_free_string(*field);
  *field = copy;
  return 0;
}

}  // namespace

int wpa_iface_attach_key_machine(wpa_iface* iface) {
  // The zeroed allocation leaves every hook not set below as null. Both ctx and msg_ctx are the
  // interface, which the km* callbacks rely on.
  auto* cb = static_cast<wpa_key_machine_callbacks*>(wpa_alloc_zeroed(sizeof(wpa_key_machine_callbacks)));
  if (!cb) return -1;
  cb->ctx = iface;
  cb->msg_ctx = iface;
  cb->set_state = kmSetState;
  cb->get_state = kmGetState;
  cb->deauthenticate = kmDeauthenticate;
  cb->set_key = kmSetKey;
  cb->get_network = kmGetNetwork;
  cb->get_bssid = kmGetBssid;
  cb->send_l2 = kmSendL2;
  cb->get_beacon_ie = kmGetBeaconIe;
  cb->cancel_auth_timeout = kmCancelAuthTimeout;
  cb->alloc_eapol = kmAllocEapol;
  cb->add_pmkid = kmAddPmkid;
  cb->remove_pmkid = kmRemovePmkid;
  cb->set_config_blob = setConfigBlob;
  cb->get_config_blob = getConfigBlob;
  cb->set_addr_protection = kmSetAddrProtection;
  cb->set_rekey_offload = kmSetRekeyOffload;
  cb->key_mgmt_set_pmk = kmSetPmk;
  iface->wpa = wpa_key_machine_create(cb);
  // If the key machine cannot be created, the callback block is freed and -1 is returned.
  if (!iface->wpa) {
    free(cb);
    return -1;
  }
  return 0;
}

int wpa_iface_attach_eapol_machine(wpa_iface* iface) {
  // The zeroed allocation leaves any unset hook and the engine paths null when there is no
  // configuration.
  auto* ctx = static_cast<eapol_context*>(wpa_alloc_zeroed(sizeof(eapol_context)));
  if (!ctx) return -1;
  ctx->ctx = iface;
  ctx->preauth = 0;
  // The result callback and the send callback both get the interface as context, matching ifaceOf.
  ctx->cb = eapolResult;
  ctx->cb_ctx = iface;
  ctx->msg_ctx = iface;
  ctx->scard_ctx = nullptr;
  ctx->eapol_send_ctx = iface;
  ctx->eapol_done_cb = eapolDone;
  ctx->eapol_send = eapolSend;
  ctx->set_wep_key = eapolSetWepKey;
  ctx->set_config_blob = setConfigBlob;
  ctx->get_config_blob = getConfigBlob;
  ctx->aborted_cached = eapolAbortedCached;
  if (iface->conf) {
    ctx->opensc_engine_path = iface->conf->opensc_engine_path;
    ctx->pkcs11_engine_path = iface->conf->pkcs11_engine_path;
    ctx->pkcs11_module_path = iface->conf->pkcs11_module_path;
    ctx->openssl_ciphers = iface->conf->openssl_ciphers;
  }
  ctx->wps = iface->wps;
  ctx->eap_param_needed = eapolParamNeeded;
  ctx->port_cb = eapolPort;
  ctx->cert_cb = eapolCert;
  ctx->cert_in_cb = 1;  // the configuration has no key for it: certificates always reach the monitors
  ctx->status_cb = eapolStatus;
  ctx->set_anon_id = eapolSetAnonId;
  // If the 802.1X machine cannot be created, its context is freed and -1 is returned.
  iface->eapol = eapol_machine_create(ctx);
  if (!iface->eapol) {
    free(ctx);
    return -1;
  }
  return 0;
}

void wpa_eapol_receive(void* ctx, const uint8_t* src, const uint8_t* buf, size_t len) {
  wpa_iface* iface = ifaceOf(ctx);
  bool from_bssid = memcmp(src, iface->bssid, 6) == 0;
  // A frame is held back when it arrives before association, or when it comes from a source other
  // than the BSSID after a frame from the BSSID was seen. Only one frame is kept: a newer one
  // replaces the older, together with its arrival time and source.
  if (iface->wpa_state < WPA_ASSOCIATED || ((iface->eapol_flags & WPA_EAPOL_FROM_BSSID) && !from_bssid)) {
    wpa_bytebuf* frame = wpa_bytebuf_from_data(buf, len);
    if (!frame) return;
    wpa_bytebuf_release(iface->pending_eapol_rx);
    iface->pending_eapol_rx = frame;
    wpa_os_rel_time(&iface->pending_eapol_rx_time);
    memcpy(iface->pending_eapol_rx_src, src, 6);
    return;
  }
  // The flag records whether this accepted frame came from the BSSID, which decides whether the
  // next frame from elsewhere is held back.
  if (from_bssid)
    iface->eapol_flags |= WPA_EAPOL_FROM_BSSID;
  else
    iface->eapol_flags &= static_cast<uint8_t>(~WPA_EAPOL_FROM_BSSID);
  // With NONE key management, accepted frames are dropped after the flag update.
  if (iface->key_mgmt == WPA_KEY_MGMT_NONE) return;

  bool four_way = (iface->drv_flags & WPA_DRIVER_FLAGS_4WAY_HANDSHAKE) != 0;
  bool ibss = iface->current_ssid && iface->current_ssid->mode == WPA_MODE_IBSS;
  // The authentication timeout is armed only on the first frame of an association. It is skipped
  // in IBSS mode, and skipped when the back-end runs the 4-way handshake for PSK and the state is
  // already COMPLETED.
  if (iface->eapol_received == 0 &&
      !(four_way && wpa_key_mgmt_psk(iface->key_mgmt) && iface->wpa_state == WPA_COMPLETED) && !ibss) {
    // The timeout is 10 by default and 70 for 802.1X, NO_WPA and WPS. A WPS PIN network drops back
    // to 10 when the AP has a WPS element that does not mark the own address as authorized.
    int timeout = 10;
    if (wpa_key_mgmt_8021x(iface->key_mgmt) || iface->key_mgmt == WPA_KEY_MGMT_IEEE8021X_NO_WPA ||
        iface->key_mgmt == WPA_KEY_MGMT_WPS) {
      timeout = 70;
      wpa_network* ssid = iface->current_ssid;
      if (ssid && (ssid->key_mgmt & WPA_KEY_MGMT_WPS) && eap_identity_is_wps_pin(&ssid->eap) && iface->current_bss &&
          wpa_bss_find_vendor_ie(iface->current_bss, WPS_IE_VENDOR_TYPE) &&
          !wps_ie_mac_authorized(iface->current_bss, iface->own_addr))
        timeout = 10;
    }
    wpa_iface_arm_auth_timeout(iface, timeout, 0);
  }
  // The counter increases even when countermeasures drop the frame, so the timeout is armed only
  // once.
  iface->eapol_received++;
  if (iface->countermeasures) {
    wpa_message(iface, WPA_MSG_INFO, "WPA: Countermeasures - dropped EAPOL packet");
    return;
  }
  // Recorded before dispatch; eapolSend falls back to this address when no BSSID is known.
  memcpy(iface->last_eapol_src, src, 6);
  // Non-PSK frames go to the 802.1X machine first, and a result above 0 means it consumed the
  // frame.
  if (!wpa_key_mgmt_psk(iface->key_mgmt) && eapol_receive(iface->eapol, src, buf, len) > 0) return;
  if (iface->driver && iface->driver->poll_driver) iface->driver->poll_driver(iface->drv_priv);
  // When the back-end runs the 4-way handshake, the key machine never sees the frame. With 802.1X
  // the port is only marked valid.
  if (four_way) {
    if (wpa_key_mgmt_8021x(iface->key_mgmt)) eapol_set_port_valid(iface->eapol, 1);
    return;
  }
  wpa_receive_eapol_key(iface->wpa, src, buf, len);
}

void wpa_eapol_receive_bridge(void* ctx, const uint8_t* src, const uint8_t* buf, size_t len) {
  wpa_iface* iface = ifaceOf(ctx);
  // The frame needs more than the 14-byte Ethernet header. It is accepted only when addressed to
  // the own address or to a group address (low bit of the first byte set), and the header is
  // stripped before dispatch.
  if (len <= 13) return;
  if (memcmp(buf, iface->own_addr, 6) != 0 && !(buf[0] & 0x01)) return;
  wpa_eapol_receive(iface, src, buf + 14, len - 14);
}

void wpa_iface_configure_eapol(wpa_iface* iface) {
  wpa_network* ssid = iface->current_ssid;
  if (!ssid) return;
  // The success and failure flags are cleared before the new settings are applied.
  eapol_set_eap_success(iface->eapol, 0);
  eapol_set_eap_fail(iface->eapol, 0);
  bool open = iface->key_mgmt == WPA_KEY_MGMT_NONE || iface->key_mgmt == WPA_KEY_MGMT_WPA_NONE;
  // NONE and WPA_NONE force the port authorized, and all other key management uses automatic
  // control.
  eapol_set_port_control(iface->eapol, open ? EAPOL_PORT_FORCE_AUTHORIZED : EAPOL_PORT_AUTO);
  eapol_settings settings{};
  settings.accept_802_1x_keys = iface->key_mgmt == WPA_KEY_MGMT_IEEE8021X_NO_WPA;
  // Required keys apply only to non-wired back-ends: bit 0x1 of the network's eapol_flags requires
  // a unicast key and bit 0x2 a broadcast key.
  if (!(iface->drv_flags & WPA_DRIVER_FLAGS_WIRED)) {
    if (ssid->eapol_flags & 0x1) settings.required_keys |= EAPOL_REQUIRE_KEY_UNICAST;
    if (ssid->eapol_flags & 0x2) settings.required_keys |= EAPOL_REQUIRE_KEY_BROADCAST;
  }
  settings.fast_reauth = iface->conf ? iface->conf->fast_reauth : 0;
  settings.workaround = ssid->eap_workaround;
  // EAP stays enabled only for 802.1X, NO_WPA and WPS key management.
  settings.eap_disabled = !(wpa_key_mgmt_8021x(iface->key_mgmt) || iface->key_mgmt == WPA_KEY_MGMT_IEEE8021X_NO_WPA ||
                            iface->key_mgmt == WPA_KEY_MGMT_WPS);
  settings.external_sim = iface->conf ? iface->conf->external_sim : 0;
  if (ssid->key_mgmt & WPA_KEY_MGMT_WPS) settings.wps |= EAPOL_WPS_NETWORK;
  if (iface->current_bss && wps_bss_is_version2(iface->current_bss)) settings.wps |= EAPOL_WPS_AP_VERSION2;
  eapol_set_config(iface->eapol, &ssid->eap, &settings);
}

void wpa_iface_set_km_network(wpa_iface* iface, wpa_network* network) {
  // A null network clears the key machine's network settings.
  if (!network) {
    wpa_set_network_config(iface->wpa, nullptr);
    return;
  }
  wpa_km_network_settings settings{};
  settings.network = network;
  settings.peerkey = network->peerkey;
  settings.pairwise = network->pairwise;
  // A negative value takes the configuration's okc when a configuration exists. Without one, the
  // negative value is passed on as it is.
  settings.proactive_key_caching =
      network->proactive_key_caching < 0 && iface->conf ? iface->conf->okc : network->proactive_key_caching;
  settings.eap_workaround = network->eap_workaround;
  settings.eap = &network->eap;
  settings.ssid = network->ssid;
  // The SSID length is capped at 32 bytes, e.g. 40 becomes 32.
  settings.ssid_len = network->ssid_len > 32 ? 32 : network->ssid_len;
  settings.wpa_ptk_rekey = network->wpa_ptk_rekey;
  settings.wpa_rsc_relaxation = iface->conf ? iface->conf->wpa_rsc_relaxation : 0;
  wpa_set_network_config(iface->wpa, &settings);
}

// The search starts at 1, which skips the null entry 0. An unknown name returns 0, which
// wpa_iface_ctrl_response rejects through its default case.
int wpa_ctrl_req_field_by_name(const char* name) {
  for (int i = 1; i <= EAP_CRED_EXT_CERT_CHECK; ++i)
    if (strcmp(kFields[i].name, name) == 0) return i;
  return 0;
}

void wpa_ctrl_req_send(wpa_iface* iface, int field, wpa_network* network, const char* prompt) {
  if (field <= 0 || field > EAP_CRED_EXT_CERT_CHECK || !network || !prompt) return;
  // The 100 extra bytes cover the fixed text, the field name and the network id.
  size_t size = strlen(prompt) + network->ssid_len + 100;
  char* text = static_cast<char*>(malloc(size));
  if (!text) return;
  // For field PIN, id 3, prompt "PIN" and SSID "home", the final message is "CTRL-REQ-PIN-3:PIN
  // needed for SSID home".
  int len = snprintf(text, size, "%s-%d:%s needed for SSID ", kFields[field].name, network->id, prompt);
  // On a formatting error or truncation, the text is cut at the last byte and no SSID is appended.
  if (len < 0 || static_cast<size_t>(len) >= size) {
    text[size - 1] = '\0';
  } else if (network->ssid_len > 0 && network->ssid && static_cast<size_t>(len) + network->ssid_len < size) {
    // The SSID's bytes as they are: the monitors get them unescaped. A wired network has none.
    memcpy(text + len, network->ssid, network->ssid_len);
    // The SSID is appended only when it fits together with the terminator.
    text[len + network->ssid_len] = '\0';
  }
  wpa_message(iface, WPA_MSG_INFO, "CTRL-REQ-%s", text);
  free(text);
}

int wpa_iface_ctrl_response(wpa_iface* iface, wpa_network* network, const char* field, const char* value) {
  if (!network || !field || !value) return -1;
  eap_peer_config& eap = network->eap;
  // An unknown field name maps to 0 and falls to the default case, which returns -1.
  switch (wpa_ctrl_req_field_by_name(field)) {
    case EAP_CRED_IDENTITY:
      if (replaceBytes(&eap.identity, &eap.identity_len, value) < 0) return -1;
      eap.pending_req_identity = 0;
      break;
    case EAP_CRED_PASSWORD:
      if (replaceBytes(&eap.password, &eap.password_len, value) < 0) return -1;
      eap.pending_req_password = 0;
      break;
    case EAP_CRED_NEW_PASSWORD:
      if (replaceBytes(&eap.new_password, &eap.new_password_len, value) < 0) return -1;
      eap.pending_req_new_password = 0;
      break;
    case EAP_CRED_PIN:
      if (replaceText(&eap.pin, value) < 0) return -1;
      eap.pending_req_pin = 0;
      break;
    // An OTP response clears the pending OTP request and returns without asking for reassociation.
    case EAP_CRED_OTP:
      if (replaceBytes(&eap.otp, &eap.otp_len, value) < 0) return -1;
      wpa_clear_free(eap.pending_req_otp, eap.pending_req_otp_len);
      eap.pending_req_otp = nullptr;
      eap.pending_req_otp_len = 0;
      return 0;
    case EAP_CRED_PASSPHRASE:
      if (replaceText(&eap.private_key_passwd, value) < 0) return -1;
      eap.pending_req_passphrase = 0;
      break;
    // A SIM response returns the store result directly, without reassociation.
    case EAP_CRED_SIM:
      return replaceText(&eap.external_sim_resp, value);
    // The value is stored as "psk" and marked memory-only. A network with a passphrase has its PSK
    // derived again, and a scan is requested if the interface is in the scanning state with no
    // scan running.
    case EAP_CRED_PSK_PASSPHRASE:
      if (wpa_network_set_field(network, "psk", value, 0) < 0) return -1;
      network->mem_only_psk = 1;
      if (network->passphrase) wpa_network_update_psk(network);
      if (iface->wpa_state == WPA_SCANNING && !iface->scanning) wpa_iface_request_scan(iface, 0, 0);
      return 0;
    case EAP_CRED_EXT_CERT_CHECK:
      // A certificate verdict is accepted only while a check is pending, and only "good" or "bad".
      if (eap.cert_check_state != WPA_CERT_CHECK_PENDING) return -1;
      if (strcmp(value, "good") == 0)
        eap.cert_check_state = WPA_CERT_CHECK_GOOD;
      else if (strcmp(value, "bad") == 0)
        eap.cert_check_state = WPA_CERT_CHECK_BAD;
      else
        return -1;
      return 0;
    default:
      return -1;
  }
  // Only the identity, password, new password, PIN and passphrase cases reach here. They ask for
  // reassociation when they changed the current network.
  if (network == iface->current_ssid) iface->reassociate = 1;
  return 0;
}

namespace {
void blacklistInit(wpa_iface* iface) {
  // The list is initialized lazily, when its next link is still null.
  if (!iface->blacklist.next) wpa_list_init(&iface->blacklist);
}
}  // namespace

// A linear search. Null arguments return null before the list is touched.
wpa_bssid_blacklist_entry* wpa_bssid_blacklist_find(wpa_iface* iface, const uint8_t* bssid) {
  if (!iface || !bssid) return nullptr;
  blacklistInit(iface);
  for (wpa_list_link* l = iface->blacklist.next; l != &iface->blacklist; l = l->next) {
    auto* e = reinterpret_cast<wpa_bssid_blacklist_entry*>(l);
    if (memcmp(e->bssid, bssid, 6) == 0) return e;
  }
  return nullptr;
}

int wpa_bssid_blacklist_add(wpa_iface* iface, const uint8_t* bssid) {
  if (!iface || !bssid) return -1;
  wpa_bssid_blacklist_entry* e = wpa_bssid_blacklist_find(iface, bssid);
  // Adding a duplicate raises its count and returns the new count. A new entry starts at 1 and
  // goes to the head of the list.
  if (e) return ++e->count;
  e = static_cast<wpa_bssid_blacklist_entry*>(wpa_alloc_zeroed(sizeof *e));
  if (!e) return -1;
  memcpy(e->bssid, bssid, 6);
  e->count = 1;
  wpa_list_add_head(&iface->blacklist, &e->list);
  return 1;
}

int wpa_bssid_blacklist_remove(wpa_iface* iface, const uint8_t* bssid) {
  wpa_bssid_blacklist_entry* e = wpa_bssid_blacklist_find(iface, bssid);
  // Returns -1 when the BSSID is not listed, including for null arguments.
  if (!e) return -1;
  wpa_list_del(&e->list);
  free(e);
  return 0;
}

void wpa_bssid_blacklist_clear(wpa_iface* iface) {
  blacklistInit(iface);
  // Only the highest count among the removed entries is added, e.g. counts 2 and 5 add 5. An empty
  // list adds 0.
  int highest = 0;
  while (!wpa_list_empty(&iface->blacklist)) {
    auto* e = reinterpret_cast<wpa_bssid_blacklist_entry*>(iface->blacklist.next);
    if (e->count > highest) highest = e->count;
    wpa_list_del(&e->list);
    free(e);
  }
  iface->extra_blacklist_count += highest;
}
