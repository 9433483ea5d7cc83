// The key machine's record, setters and texts: creation with its PMKSA cache, association and
// disassociation resets, PMK handling, element copies, parameters, and the status and MIB texts.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "key_machine/key_machine_internal.h"
#include "key_machine/machines.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "utils/os.h"

namespace {

// Frees the previous copy before copying, so a null element or a length of 0 leaves the field
// empty and returns 0. A failed allocation returns -1 with the old copy already gone and the
// length at 0.
int storeCopy(uint8_t** copy, size_t* copy_len, const uint8_t* ie, size_t len) {
  free(*copy);
  *copy = nullptr;
  *copy_len = 0;
  if (!ie || len == 0) return 0;
  *copy = static_cast<uint8_t*>(malloc(len));
  if (!*copy) return -1;
  memcpy(*copy, ie, len);
  *copy_len = len;
  return 0;
}

// The pairwise keys and the record of group keys in the driver; the PMK stays.
void clearSessionKeys(wpa_key_machine* sm) {
  wpa_wipe(&sm->ptk, sizeof sm->ptk);
  wpa_wipe(&sm->tptk, sizeof sm->tptk);
  sm->ptk_set = 0;
  sm->tptk_set = 0;
  wpa_wipe(sm->installed_gtk, sizeof sm->installed_gtk);
  memset(sm->installed_gtk_len, 0, sizeof sm->installed_gtk_len);
}

// Wipes the PMK as well as the session keys, so after this no key material from the old link is
// left in the record.
void clearKeys(wpa_key_machine* sm) {
  wpa_wipe(sm->pmk, sizeof sm->pmk);
  sm->pmk_len = 0;
  clearSessionKeys(sm);
}

// Appends to buf at *used; false (nothing counted) when it does not fit.
bool append(char* buf, size_t size, size_t* used, const char* format, ...) __attribute__((format(printf, 4, 5)));
// vsnprintf reports the length the whole text would need, so n >= room means the text was cut.
// Example: size 10, *used 8, text "abc": n is 3, which is not below 2, so buf[8] is reset to '\0'
// and *used stays 8. Output never ends in a partial line.
bool append(char* buf, size_t size, size_t* used, const char* format, ...) {
  if (*used >= size) return false;
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buf + *used, size - *used, format, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= size - *used) {
    buf[*used] = '\0';
    return false;
  }
  *used += static_cast<size_t>(n);
  return true;
}

}  // namespace

// The text is cut at 511 characters. It is passed through "%s" so that a '%' inside it is not read
// as a format again. Without a callback table the message context is null.
void wpa_km_message(wpa_key_machine* sm, int level, const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  wpa_message(sm->cb ? sm->cb->msg_ctx : nullptr, level, "%s", text);
}

void wpa_km_cancel_timers(wpa_key_machine* sm) {
  eloop_remove_timeouts(wpa_km_candidate_timer, sm, nullptr);
  eloop_remove_timeouts(wpa_ptk_rekey_timer, sm, nullptr);
}

void wpa_km_candidate_timer(void* eloop_ctx, void*) {
  rsn_process_preauth_candidates(static_cast<wpa_key_machine*>(eloop_ctx));
}

// The zeroed allocation makes every field 0 before the defaults below are set. The PMK lifetime
// and SA timeout are in seconds, and the reauth threshold is a percentage from 1 to 100, as
// wpa_set_parameter checks.
wpa_key_machine* wpa_key_machine_create(wpa_key_machine_callbacks* callbacks) {
  auto* sm = static_cast<wpa_key_machine*>(wpa_alloc_zeroed(sizeof(wpa_key_machine)));
  if (!sm) return nullptr;
  sm->cb = callbacks;
  sm->renew_snonce = 1;
  sm->pmk_lifetime = 43200;
  sm->reauth_threshold = 70;
  sm->sa_timeout = 60;
  sm->pmksa = pmksa_create(sm, wpa_pmksa_free_notice, sm);
  // On this path only the machine is freed; the callback table stays with the caller.
  if (!sm->pmksa) {
    wpa_km_message(sm, WPA_MSG_ERROR, "RSN: PMKSA cache initialization failed");
    free(sm);
    return nullptr;
  }
  return sm;
}

// Pre-authentication is stopped and the candidates cleared before the cache is destroyed.
// cur_pmksa points into the cache, so it is nulled with it. The timers are cancelled so that
// neither fires with a freed machine, and the keys are wiped before the memory is released.
void wpa_key_machine_free(wpa_key_machine* sm) {
  if (!sm) return;
  rsn_preauth_stop(sm);
  rsn_clear_preauth_candidates(sm);
  pmksa_destroy(sm->pmksa);
  sm->pmksa = nullptr;
  sm->cur_pmksa = nullptr;
  wpa_km_cancel_timers(sm);
  free(sm->own_ie);
  free(sm->ap_wpa_ie);
  free(sm->ap_rsn_ie);
  clearKeys(sm);
  free(sm->cb);
  free(sm);
}

// The replay counter goes back to zero and unset, so the first EAPOL-Key frame from the new AP is
// not checked against the old AP's counter. A pre-authentication running against this same BSSID
// is stopped; the PMK is kept.
void wpa_notify_associated(wpa_key_machine* sm, const uint8_t* bssid) {
  if (!sm || !bssid) return;
  memcpy(sm->bssid, bssid, 6);
  memset(sm->rx_replay_counter, 0, sizeof sm->rx_replay_counter);
  sm->rx_replay_counter_set = 0;
  sm->renew_snonce = 1;
  if (sm->preauth_eapol && memcmp(sm->preauth_bssid, bssid, 6) == 0) rsn_preauth_stop(sm);
  // A new association starts with no pairwise key and no group key in the driver.
  clearSessionKeys(sm);
}

// A disassociation while the interface reports the 4-way handshake counts as one handshake failure
// in the MIB text. The PMK is wiped too, unlike on association, and only the 4-way-done bit of the
// handshake flags is cleared.
void wpa_notify_disassociated(wpa_key_machine* sm) {
  if (!sm) return;
  wpa_km_cancel_timers(sm);
  rsn_preauth_stop(sm);
  sm->cur_pmksa = nullptr;
  if (sm->cb && sm->cb->get_state && sm->cb->get_state(sm->cb->ctx) == WPA_4WAY_HANDSHAKE) sm->handshake_failures++;
  clearKeys(sm);
  sm->handshake_flags &= static_cast<uint8_t>(~WPA_HS_4WAY_DONE);
}

// A PMK longer than the buffer is ignored and the old one stays. The cache entry takes the own
// address, network and key management current at this call, so those must be set first.
void wpa_set_pmk(wpa_key_machine* sm, const uint8_t* pmk, size_t pmk_len, const uint8_t* bssid) {
  if (!sm || !pmk || pmk_len > sizeof sm->pmk) return;
  memcpy(sm->pmk, pmk, pmk_len);
  sm->pmk_len = pmk_len;
  if (bssid)
    pmksa_insert_entry(sm->pmksa, pmk, pmk_len, nullptr, nullptr, 0, bssid, sm->own_addr, sm->network.network,
                       sm->key_mgmt);
}

void wpa_set_pmk_from_current_pmksa(wpa_key_machine* sm) {
  if (!sm) return;
  // Without a current entry the length becomes 32, so a later use reads 32 zero bytes rather than
  // an empty key.
  if (sm->cur_pmksa) {
    memcpy(sm->pmk, sm->cur_pmksa->pmk, sm->cur_pmksa->pmk_len);
    sm->pmk_len = sm->cur_pmksa->pmk_len;
  } else {
    memset(sm->pmk, 0, sizeof sm->pmk);
    sm->pmk_len = 32;
  }
}

pmksa_entry* wpa_get_current_pmksa(wpa_key_machine* sm) { return sm ? sm->cur_pmksa : nullptr; }

// Only the pointer is dropped; the entry itself stays in the PMKSA cache.
void wpa_abort_cached_pmksa(wpa_key_machine* sm) {
  if (sm) sm->cur_pmksa = nullptr;
}

void wpa_clear_current_pmksa(wpa_key_machine* sm) {
  if (sm) sm->cur_pmksa = nullptr;
}

void wpa_set_fast_reauth(wpa_key_machine* sm, int fast_reauth) {
  if (sm) sm->fast_reauth = fast_reauth;
}

void wpa_set_smartcard_context(wpa_key_machine* sm, void* scard_ctx) {
  if (!sm) return;
  sm->scard_ctx = scard_ctx;
  // A pre-authentication already running gets the new context as well.
  if (sm->preauth_eapol) eapol_set_smartcard_context(sm->preauth_eapol, scard_ctx);
}

void wpa_set_network_config(wpa_key_machine* sm, const wpa_km_network_settings* settings) {
  if (!sm) return;
  if (!settings) {
    sm->network = {};
    memset(sm->ssid_copy, 0, sizeof sm->ssid_copy);
    return;
  }
  // The record is copied, then its SSID is pointed at ssid_copy, so the caller's buffer need not
  // outlive this call. A null SSID, or one longer than ssid_copy, ends up with length 0.
  sm->network = *settings;
  const size_t len = settings->ssid && settings->ssid_len <= sizeof sm->ssid_copy ? settings->ssid_len : 0;
  memset(sm->ssid_copy, 0, sizeof sm->ssid_copy);
  if (len) memcpy(sm->ssid_copy, settings->ssid, len);
  sm->network.ssid = sm->ssid_copy;
  sm->network.ssid_len = len;
}

void wpa_set_own_address(wpa_key_machine* sm, const uint8_t* addr) {
  if (sm && addr) memcpy(sm->own_addr, addr, 6);
}

void wpa_set_interface_names(wpa_key_machine* sm, const char* ifname, const char* bridge_ifname) {
  if (!sm) return;
  // Only the pointers are stored, so the strings must stay valid while the machine uses them.
  sm->ifname = ifname;
  sm->bridge_ifname = bridge_ifname;
}

void wpa_set_eapol_machine(wpa_key_machine* sm, eapol_machine* eapol) {
  if (sm) sm->eapol = eapol;
}

int wpa_set_parameter(wpa_key_machine* sm, int id, unsigned value) {
  if (!sm) return -1;
  // The negotiated suites and flags, stored as given.
  static const struct {
    int id;
    // A pointer to member, so one loop can store into any of the six int fields.
    int wpa_key_machine::*field;
  } kPlain[] = {{WPA_PARAM_PROTO, &wpa_key_machine::proto},
                {WPA_PARAM_PAIRWISE, &wpa_key_machine::pairwise_cipher},
                {WPA_PARAM_GROUP, &wpa_key_machine::group_cipher},
                {WPA_PARAM_KEY_MGMT, &wpa_key_machine::key_mgmt},
                {WPA_PARAM_RSN_ENABLED, &wpa_key_machine::rsn_enabled},
                {WPA_PARAM_MFP, &wpa_key_machine::pmf}};
  for (const auto& p : kPlain) {
    if (p.id == id) {
      // The unsigned value is stored as int without any check.
      sm->*p.field = static_cast<int>(value);
      return 0;
    }
  }
  switch (id) {
    case RSNA_PMK_LIFETIME:
      if (value == 0) return -1;
      sm->pmk_lifetime = value;
      return 0;
    case RSNA_PMK_REAUTH_THRESHOLD:
      if (value < 1 || value > 100) return -1;
      sm->reauth_threshold = value;
      return 0;
    case RSNA_SA_TIMEOUT:
      if (value == 0) return -1;
      sm->sa_timeout = value;
      return 0;
    // Ids not handled here, such as 7, return 0 and change nothing.
    default:
      return 0;
  }
}

int wpa_generate_own_ie(wpa_key_machine* sm, uint8_t* buffer, size_t* len) {
  if (!sm || !buffer || !len) return -1;
  const int n = wpa_build_own_ie(sm, buffer, *len);
  // *len changes only on success. If keeping the copy fails, -1 is returned even though the buffer
  // is already filled.
  if (n < 0) return -1;
  *len = static_cast<size_t>(n);
  // The first element built stays stored until it is replaced or cleared explicitly.
  if (!sm->own_ie && storeCopy(&sm->own_ie, &sm->own_ie_len, buffer, *len) < 0) return -1;
  return 0;
}

int wpa_set_own_ie(wpa_key_machine* sm, const uint8_t* ie, size_t len) {
  if (!sm) return -1;
  return storeCopy(&sm->own_ie, &sm->own_ie_len, ie, len);
}

int wpa_set_ap_wpa_ie(wpa_key_machine* sm, const uint8_t* ie, size_t len) {
  if (!sm) return -1;
  return storeCopy(&sm->ap_wpa_ie, &sm->ap_wpa_ie_len, ie, len);
}

int wpa_set_ap_rsn_ie(wpa_key_machine* sm, const uint8_t* ie, size_t len) {
  if (!sm) return -1;
  return storeCopy(&sm->ap_rsn_ie, &sm->ap_rsn_ie_len, ie, len);
}

int wpa_parse_own_ie(wpa_key_machine* sm, wpa_element_info* info) {
  if (!sm || !sm->own_ie) return -1;
  // -2 tells a malformed stored element apart from a missing one (-1).
  return wpa_parse_wpa_or_rsn_ie(sm->own_ie, sm->own_ie_len, info) == 0 ? 0 : -2;
}

// Unlike wpa_update_replay_counter, this leaves rx_replay_counter_set as it is.
void wpa_set_replay_counter(wpa_key_machine* sm, const uint8_t* counter) {
  if (sm && counter) memcpy(sm->rx_replay_counter, counter, 8);
}

void wpa_update_replay_counter(wpa_key_machine* sm, const uint8_t* counter) {
  if (!sm || !counter) return;
  memcpy(sm->rx_replay_counter, counter, 8);
  sm->rx_replay_counter_set = 1;
}

void wpa_set_kck_kek(wpa_key_machine* sm, const uint8_t* kck, size_t kck_len, const uint8_t* kek, size_t kek_len) {
  if (!sm) return;
  // A KCK of 25 bytes or more, or a KEK over 32, is skipped and the old key stays. ptk_set is set
  // to 1 in every case.
  if (kck && kck_len < 25) {
    memcpy(sm->ptk.kck, kck, kck_len);
    sm->ptk.kck_len = kck_len;
  }
  if (kek && kek_len <= 32) {
    memcpy(sm->ptk.kek, kek, kek_len);
    sm->ptk.kek_len = kek_len;
  }
  sm->ptk_set = 1;
}

void wpa_flush_pmksa_for_network(wpa_key_machine* sm, wpa_network* network) {
  if (sm) pmksa_remove_for_network(sm->pmksa, network, nullptr, 0);
}

// Passes a null network to the per-network flush.
void wpa_pmksa_cache_flush(wpa_key_machine* sm) { wpa_flush_pmksa_for_network(sm, nullptr); }

int wpa_get_pmksa_list_text(wpa_key_machine* sm, char* buf, size_t size) {
  if (!sm) return 0;
  return pmksa_write_list(sm->pmksa, buf, size);
}

int wpa_get_status_text(wpa_key_machine* sm, char* buf, size_t size) {
  if (!sm || !buf) return 0;
  size_t used = 0;
  if (!append(buf, size, &used, "pairwise_cipher=%s\ngroup_cipher=%s\nkey_mgmt=%s\n", wpa_cipher_name(sm->pairwise_cipher),
              wpa_cipher_name(sm->group_cipher), wpa_key_mgmt_name(sm->key_mgmt, sm->proto)))
    return 0;
  wpa_element_info info{};
  // Bits 0x80 and 0x40 of the RSN capabilities are the MFP-capable and MFP-required bits. Example:
  // capabilities 0x80 prints pmf=1, and 0xc0 prints pmf=2. If this line does not fit, it is
  // dropped and the length of the first block is returned.
  if (sm->pmf && sm->ap_rsn_ie && wpa_parse_rsn_element(sm->ap_rsn_ie, sm->ap_rsn_ie_len, &info) == 0 &&
      (info.capabilities & 0xc0))
    append(buf, size, &used, "pmf=%d\n", (info.capabilities & 0x40) ? 2 : 1);
  return static_cast<int>(used);
}

namespace {
// The selector as the MIB prints it: three OUI bytes in hex, the type in decimal.
#define SELECTOR_FORMAT "%02x-%02x-%02x-%d"
// Example: selector 0x11223344 prints as "11-22-33-68".
#define SELECTOR_ARGS(s) \
  static_cast<unsigned>((s) >> 24), static_cast<unsigned>(((s) >> 16) & 0xff), static_cast<unsigned>(((s) >> 8) & 0xff), \
      static_cast<int>((s) & 0xff)
}  // namespace

int wpa_get_mib_text(wpa_key_machine* sm, char* buf, size_t size) {
  if (!sm || !buf) return 0;
  // Both dot11RSNAEnabled and dot11RSNAPreauthenticationEnabled follow this one value.
  const bool enabled = (sm->key_mgmt & WPA_KEY_MGMT_WPA_FAMILY) && sm->proto == WPA_PROTO_RSN;
  size_t used = 0;
  if (!append(buf, size, &used,
              "dot11RSNAOptionImplemented=TRUE\ndot11RSNAPreauthenticationImplemented=TRUE\ndot11RSNAEnabled=%s\n"
              "dot11RSNAPreauthenticationEnabled=%s\ndot11RSNAConfigVersion=%d\n"
              "dot11RSNAConfigPairwiseKeysSupported=5\ndot11RSNAConfigGroupCipherSize=%d\n"
              "dot11RSNAConfigPMKLifetime=%d\ndot11RSNAConfigPMKReauthThreshold=%d\n"
              "dot11RSNAConfigNumberOfPTKSAReplayCounters=1\ndot11RSNAConfigSATimeout=%d\n",
              enabled ? "TRUE" : "FALSE", enabled ? "TRUE" : "FALSE", 1, wpa_cipher_key_length(sm->group_cipher) * 8,
              static_cast<int>(sm->pmk_lifetime), static_cast<int>(sm->reauth_threshold),
              static_cast<int>(sm->sa_timeout)))
    return 0;
  // Without a current entry the PMKID field prints empty. Each snprintf writes two hex digits and
  // a terminator, which the next digit pair overwrites.
  char pmkid[2 * WPA_PMKID_LEN + 1] = "";
  if (sm->cur_pmksa)
    for (int i = 0; i < WPA_PMKID_LEN; i++) snprintf(pmkid + 2 * i, 3, "%02x", sm->cur_pmksa->pmkid[i]);
  const uint32_t akm = wpa_akm_suite_selector(sm->proto, sm->key_mgmt);
  const uint32_t pairwise = wpa_cipher_suite_selector(sm->proto, sm->pairwise_cipher);
  const uint32_t group = wpa_cipher_suite_selector(sm->proto, sm->group_cipher);
  // The Requested values repeat the Selected selectors. If this block does not fit, only the first
  // block's length is returned. The group cipher size printed above is the key length in bits, so
  // a 16-byte key prints 128.
  append(buf, size, &used,
         "dot11RSNAAuthenticationSuiteSelected=" SELECTOR_FORMAT "\ndot11RSNAPairwiseCipherSelected=" SELECTOR_FORMAT
         "\ndot11RSNAGroupCipherSelected=" SELECTOR_FORMAT "\ndot11RSNAPMKIDUsed=%s\n"
         "dot11RSNAAuthenticationSuiteRequested=" SELECTOR_FORMAT "\ndot11RSNAPairwiseCipherRequested=" SELECTOR_FORMAT
         "\ndot11RSNAGroupCipherRequested=" SELECTOR_FORMAT "\ndot11RSNAConfigNumberOfGTKSAReplayCounters=0\n"
         "dot11RSNA4WayHandshakeFailures=%u\n",
         SELECTOR_ARGS(akm), SELECTOR_ARGS(pairwise), SELECTOR_ARGS(group), pmkid, SELECTOR_ARGS(akm),
         SELECTOR_ARGS(pairwise), SELECTOR_ARGS(group), sm->handshake_failures);
  return static_cast<int>(used);
}
