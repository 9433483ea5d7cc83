// Connection start and the association request.
#include "supplicant/connect.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "eapol_supp/eapol_supp_sm.h"
#include "rsn/wpa_common.h"
#include "supplicant/bss.h"
#include "supplicant/wmm_ac.h"
#include "supplicant/config.h"
#include "supplicant/config_network.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/iface_core.h"
#include "key_machine/machines.h"
#include "supplicant/networks.h"
#include "supplicant/notify.h"
#include "supplicant/radio.h"
#include "supplicant/scan.h"
#include "drivers/driver.h"
#include "supplicant/bgscan.h"
#include "supplicant/rrm.h"
#include "supplicant/sched_scan.h"
#include "supplicant/wpa_iface.h"
#include "supplicant/wps_supplicant.h"
#include "utils/bytebuf.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "utils/text.h"
#include "wps/wps_run.h"

namespace {

// Room of the element buffer in AssocSecurity. Each writer checks against it: the WPS copy, the
// extended capability insert and the vendor append. wpa_iface_set_suites also receives it as the
// capacity through *ie_len.
constexpr size_t kIeRoom = 200;
constexpr int kSaneErrorCodes = 0x4000;       // driver flag "SANE_ERROR_CODES"
constexpr uint64_t kSetKeysAfterAssoc = 0x2;  // driver flag "SET_KEYS_AFTER_ASSOC"

// Compares six bytes with all zeros. It tells whether a BSSID is set, both for the interface's
// current BSSID and for the snapshot used as the previous BSSID.
bool isZero(const uint8_t* a) {
  static const uint8_t zero[6] = {0};
  return memcmp(a, zero, 6) == 0;
}

// True when key management has any bit of the 802.1X family or the PSK-like set. Those networks
// take the WPA/RSN suite selection path.
bool wpaKeyMgmt(int km) { return (km & (WPA_KEY_MGMT_8021X_FAMILY | WPA_KEY_MGMT_PSK_LIKE)) != 0; }

// A parsed element is usable only when the group cipher, pairwise cipher and key management each
// share at least one bit with the network's masks. One empty intersection rejects it.
bool meets(const wpa_element_info& info, const wpa_network* n) {
  return (info.group_cipher & n->group) && (info.pairwise_cipher & n->pairwise) && (info.key_mgmt & n->key_mgmt);
}

// The network's MAC address policy; false when the connection must not start.
bool applyMacPolicy(wpa_iface* iface, wpa_network* network) {
  // A network value of -1 defers to the interface configuration. Without a configuration it falls
  // back to 0, the permanent address.
  int policy = network->mac_addr;
  if (policy == -1) policy = iface->conf ? iface->conf->mac_addr : 0;
  // Reconnecting to the network last used keeps whatever address is active. No new random address
  // is drawn and the PMKSA flush below is skipped.
  if (network == iface->last_ssid) return true;
  // With policy 0 or below, the permanent address is restored only if a random one is active. The
  // random-address flag is cleared only after the driver accepted the restore, so a failed restore
  // leaves it set and ends the connection attempt.
  if (policy < 1) {
    if (!(iface->eapol_flags & WPA_EAPOL_RANDOM_ADDR)) return true;
    if (!iface->driver->set_mac_addr || iface->driver->set_mac_addr(iface->drv_priv, nullptr) < 0) {
      wpa_message(iface, WPA_MSG_INFO, "Could not restore permanent MAC address");
      return false;
    }
    iface->eapol_flags &= static_cast<uint8_t>(~WPA_EAPOL_RANDOM_ADDR);
    iface->last_mac_addr_style = 0;
    if (wpa_iface_update_own_addr(iface) < 0) {
      wpa_message(iface, WPA_MSG_INFO, "Could not update MAC address information");
      return false;
    }
    wpa_message(iface, WPA_MSG_DEBUG, "Using permanent MAC address");
    return true;
  }
  // Any positive policy is handed on as the random address style. The network's cached PMKSA
  // entries are then flushed, so the new address starts without them.
  if (wpa_iface_set_random_addr(iface, policy) < 0) return false;
  wpa_flush_pmksa_for_network(iface->wpa, network);
  return true;
}

// Example: key_mgmt has IEEE8021X_NO_WPA, leap_count 2 and non_leap_count 0, giving LEAP alone;
// with non_leap_count 1 it gives OPEN|LEAP. A non-zero auth_alg on the network overrides whatever
// was derived.
int authAlg(const wpa_network* n) {
  int alg = WPA_AUTH_ALG_OPEN;
  if ((n->key_mgmt & WPA_KEY_MGMT_IEEE8021X_NO_WPA) && n->leap_count)
    alg = n->non_leap_count == 0 ? WPA_AUTH_ALG_LEAP : WPA_AUTH_ALG_OPEN | WPA_AUTH_ALG_LEAP;
  if (n->auth_alg) alg = n->auth_alg;
  return alg;
}

// Step 6 of the association start; false when the attempt ends (the work is released).
bool securitySetup(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* n, uint8_t* ie, size_t* ie_len, int* wps) {
  // There are four cases, tried in order. First, the BSS carries an RSN or WPA element and the
  // network uses WPA key management: suites come from the BSS. Second, a known BSS with 802.1X
  // without WPA: non-WPA policy. Third, WPA or WPA-None with no BSS: suites come from the own
  // element or the network. Otherwise the network is open or static WEP, possibly with a WPS
  // element.
  const bool haveElems = bss && (wpa_bss_find_ie(bss, WLAN_EID_RSN) || wpa_bss_find_vendor_ie(bss, WPA_IE_VENDOR_TYPE));
  if (haveElems && wpaKeyMgmt(n->key_mgmt)) {
    // A negative proactive_key_caching means the interface setting applies. Opportunistic caching
    // is tried only when the network allows RSN.
    int okc = n->proactive_key_caching;
    if (okc < 0) okc = iface->conf ? iface->conf->okc : 0;
    const int tryOpportunistic = okc && (n->proto & WPA_PROTO_RSN);
    // A result of 0 means a cached PMKSA was selected for this BSSID, and the EAPOL machine is
    // told about it.
    if (wpa_select_current_pmksa(iface->wpa, nullptr, bss->bssid, n, tryOpportunistic) == 0)
      eapol_note_cached_pmk(iface->eapol);
    *ie_len = kIeRoom;
    // *ie_len enters as the buffer room and leaves as the length of the generated element.
    if (wpa_iface_set_suites(iface, bss, n, ie, ie_len) < 0) {
      wpa_message(iface, WPA_MSG_WARNING, "WPA: Failed to set WPA key management and encryption suites");
      return false;
    }
    return true;
  }
  // This case needs a BSS entry; without one, 802.1X without WPA falls through to the open/WEP
  // tail below.
  if (bss && (n->key_mgmt & WPA_KEY_MGMT_IEEE8021X_NO_WPA) && (n->key_mgmt & WPA_KEY_MGMT_8021X_FAMILY)) {
    wpa_iface_set_non_wpa_policy(iface, n);
    *ie_len = 0;
    return true;
  }
  // With no BSS entry, wpa_iface_set_suites takes the suites from the own element, or from the
  // network's masks when that fails.
  if (wpaKeyMgmt(n->key_mgmt) || (n->key_mgmt & WPA_KEY_MGMT_WPA_NONE)) {
    *ie_len = kIeRoom;
    if (wpa_iface_set_suites(iface, nullptr, n, ie, ie_len) < 0) {
      wpa_message(iface, WPA_MSG_WARNING,
                  "WPA: Failed to set WPA key management and encryption suites (no scan results)");
      return false;
    }
    return true;
  }
  *ie_len = 0;
  // The WPS element is copied only when it fits in kIeRoom. If it does not, *ie_len stays 0 but
  // *wps is still set.
  if (n->key_mgmt & WPA_KEY_MGMT_WPS) {
    wpa_bytebuf* wpsIe = wps_build_assoc_request_ie(static_cast<uint8_t>(wps_request_type(n)));
    if (wpsIe && wpa_bytebuf_len(wpsIe) <= kIeRoom) {
      memcpy(ie, wpa_bytebuf_head(wpsIe), wpa_bytebuf_len(wpsIe));
      *ie_len = wpa_bytebuf_len(wpsIe);
    }
    wpa_bytebuf_release(wpsIe);
    *wps = !bss || (bss->caps & 0x10) ? 2 : 1;
  }
  // Both WPS and plain open/WEP end here. Key management is reset and the ciphers are derived from
  // the static WEP keys.
  wpa_iface_set_non_wpa_policy(iface, n);
  return true;
}

// The driver's extended capabilities are refreshed before the element is built, so
// wpa_build_ext_capab overlays current bits.
void addExtCapabAndVendor(wpa_iface* iface, wpa_bss_entry* bss, uint8_t* ie, size_t* ie_len) {
  if (iface->driver->query_ext_capabilities)
    iface->driver->query_ext_capabilities(iface->drv_priv, 0, &iface->extended_capa, &iface->extended_capa_mask,
                                          &iface->extended_capa_len);
  // The element is added when no BSS is known, or when the BSS carries the same element ID that
  // wpa_build_ext_capab writes.
  if (!bss || wpa_bss_find_ie(bss, 127)) {
    uint8_t ext[18];
    const int len = wpa_build_ext_capab(iface, ext, sizeof ext);
    if (len > 0) wpa_insert_ext_capab(ie, ie_len, kIeRoom, ext, static_cast<size_t>(len));
  }
  const wpa_bytebuf* vendor = iface->vendor_elem[13];
  // Vendor elements from slot 13 are appended at the end only when the remaining room holds all of
  // them; otherwise nothing is appended.
  if (vendor && wpa_bytebuf_len(vendor) <= kIeRoom - *ie_len) {
    memcpy(ie + *ie_len, wpa_bytebuf_head(vendor), wpa_bytebuf_len(vendor));
    *ie_len += wpa_bytebuf_len(vendor);
  }
}

}  // namespace

// WPS takes precedence over 802.1X without WPA, which takes precedence over none. The AP and own
// elements are cleared and the current PMKSA is dropped, so no WPA state carries over.
void wpa_iface_set_non_wpa_policy(wpa_iface* iface, wpa_network* network) {
  unsigned key_mgmt = WPA_KEY_MGMT_NONE;
  if (network->key_mgmt & WPA_KEY_MGMT_WPS)
    key_mgmt = WPA_KEY_MGMT_WPS;
  else if (network->key_mgmt & WPA_KEY_MGMT_IEEE8021X_NO_WPA)
    key_mgmt = WPA_KEY_MGMT_IEEE8021X_NO_WPA;
  iface->key_mgmt = key_mgmt;
  wpa_set_ap_wpa_ie(iface->wpa, nullptr, 0);
  wpa_set_ap_rsn_ie(iface->wpa, nullptr, 0);
  wpa_set_own_ie(iface->wpa, nullptr, 0);
  // The first WEP key that is set decides the cipher.
  unsigned cipher = WPA_CIPHER_NONE;
  // Example: key lengths {0, 13, 5, 0} stop at index 1. Thirteen is above 5, so both ciphers
  // become WEP104. A 5-byte first key gives WEP40.
  for (int i = 0; i < 4; i++) {
    if (network->wep_key_len[i] == 0) continue;
    cipher = network->wep_key_len[i] > 5 ? WPA_CIPHER_WEP104 : WPA_CIPHER_WEP40;
    break;
  }
  iface->pairwise_cipher = cipher;
  iface->group_cipher = cipher;
  iface->mgmt_group_cipher = 0;
  wpa_set_parameter(iface->wpa, WPA_PARAM_RSN_ENABLED, 0);
  wpa_set_parameter(iface->wpa, WPA_PARAM_KEY_MGMT, iface->key_mgmt);
  wpa_set_parameter(iface->wpa, WPA_PARAM_PAIRWISE, iface->pairwise_cipher);
  wpa_set_parameter(iface->wpa, WPA_PARAM_GROUP, iface->group_cipher);
  wpa_clear_current_pmksa(iface->wpa);
}

// Chooses the protocol, ciphers and key management, pushes them into the WPA machine and generates
// the own element into ie. The PMK is set last. Returns 0, or -1 with a warning, and on failure
// the interface fields keep their earlier values.
int wpa_iface_set_suites(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* n, uint8_t* ie, size_t* ie_len) {
  wpa_element_info info{};
  const uint8_t* bssWpa = nullptr;
  const uint8_t* bssRsn = nullptr;
  int proto;
  if (bss) {
    bssWpa = wpa_bss_find_vendor_ie(bss, WPA_IE_VENDOR_TYPE);
    bssRsn = wpa_bss_find_ie(bss, WLAN_EID_RSN);
    // RSN is preferred over WPA. info is reset before the WPA parse, so a failed RSN parse or an
    // RSN mismatch leaves nothing behind in it.
    if (bssRsn && (n->proto & WPA_PROTO_RSN) && wpa_parse_wpa_or_rsn_ie(bssRsn, 2 + bssRsn[1], &info) == 0 &&
        meets(info, n)) {
      proto = WPA_PROTO_RSN;
    } else if (bssWpa && (n->proto & WPA_PROTO_WPA) &&
               wpa_parse_wpa_or_rsn_ie(bssWpa, 2 + bssWpa[1], &(info = {})) == 0 && meets(info, n)) {
      proto = WPA_PROTO_WPA;
    } else {
      wpa_message(iface, WPA_MSG_WARNING, "WPA: Failed to select WPA/RSN");
      return -1;
    }
  } else {
    // With no BSS entry, the own element is parsed. A result of -2 is logged as a parse failure,
    // and other non-zero results fall back silently.
    const int parsed = wpa_parse_own_ie(iface->wpa, &info);
    if (parsed == 0 && meets(info, n)) {
      proto = info.proto;
    } else {
      if (parsed == 0) {
        if (!(info.group_cipher & n->group))
          wpa_message(iface, WPA_MSG_INFO, "WPA: Driver used disabled group cipher 0x%x (mask 0x%x) - reject",
                      info.group_cipher, n->group);
        else if (!(info.pairwise_cipher & n->pairwise))
          wpa_message(iface, WPA_MSG_INFO, "WPA: Driver used disabled pairwise cipher 0x%x (mask 0x%x) - reject",
                      info.pairwise_cipher, n->pairwise);
        else
          wpa_message(iface, WPA_MSG_INFO, "WPA: Driver used disabled key management 0x%x (mask 0x%x) - reject",
                      info.key_mgmt, n->key_mgmt);
      } else if (parsed == -2) {
        wpa_message(iface, WPA_MSG_INFO, "WPA: Failed to parse WPA IE from association info");
      }
      // In the fallback, the network's own masks stand in for the element. Example: proto WPA|RSN
      // gives RSN; OSEN wins whenever it is present.
      proto = n->proto & WPA_PROTO_OSEN ? WPA_PROTO_OSEN : n->proto & WPA_PROTO_RSN ? WPA_PROTO_RSN : WPA_PROTO_WPA;
      info.group_cipher = n->group;
      info.pairwise_cipher = n->pairwise;
      info.key_mgmt = n->key_mgmt;
    }
  }
  iface->wpa_proto = static_cast<unsigned>(proto);
  wpa_set_parameter(iface->wpa, WPA_PARAM_PROTO, iface->wpa_proto);
  // RSN_ENABLED follows the network's protocol mask, not the protocol chosen above.
  wpa_set_parameter(iface->wpa, WPA_PARAM_RSN_ENABLED, (n->proto & (WPA_PROTO_RSN | WPA_PROTO_OSEN)) ? 1 : 0);
  // AP elements are stored when a BSS is known, or when they are not taken from association info.
  // Without a BSS both pointers are null, so the stored elements are cleared.
  if (bss || !iface->ap_ies_from_associnfo) {
    if (wpa_set_ap_wpa_ie(iface->wpa, bssWpa, bssWpa ? 2u + bssWpa[1] : 0) < 0 ||
        wpa_set_ap_rsn_ie(iface->wpa, bssRsn, bssRsn ? 2u + bssRsn[1] : 0) < 0)
      return -1;
  }
  // Ciphers are chosen from the intersection of the network mask and what the element offers.
  const int group = wpa_choose_group_cipher(n->group & info.group_cipher);
  if (group < 0) {
    wpa_message(iface, WPA_MSG_WARNING, "WPA: Failed to select group cipher");
    return -1;
  }
  const int pairwise = wpa_choose_pairwise_cipher(n->pairwise & info.pairwise_cipher, 1);
  if (pairwise < 0) {
    wpa_message(iface, WPA_MSG_WARNING, "WPA: Failed to select pairwise cipher");
    return -1;
  }
  const int common = n->key_mgmt & info.key_mgmt;
  int km;
  // Only three key management values are chosen, in the order 802.1X, PSK, WPA-None. A common set
  // with none of these is rejected.
  if (common & WPA_KEY_MGMT_IEEE8021X)
    km = WPA_KEY_MGMT_IEEE8021X;
  else if (common & WPA_KEY_MGMT_PSK)
    km = WPA_KEY_MGMT_PSK;
  else if (common & WPA_KEY_MGMT_WPA_NONE)
    km = WPA_KEY_MGMT_WPA_NONE;
  else {
    wpa_message(iface, WPA_MSG_WARNING, "WPA: Failed to select authenticated key management type");
    return -1;
  }
  // The interface and the WPA parameters change only after all three choices succeed.
  iface->group_cipher = static_cast<unsigned>(group);
  iface->pairwise_cipher = static_cast<unsigned>(pairwise);
  iface->key_mgmt = static_cast<unsigned>(km);
  wpa_set_parameter(iface->wpa, WPA_PARAM_GROUP, iface->group_cipher);
  wpa_set_parameter(iface->wpa, WPA_PARAM_PAIRWISE, iface->pairwise_cipher);
  wpa_set_parameter(iface->wpa, WPA_PARAM_KEY_MGMT, iface->key_mgmt);
  if (wpa_generate_own_ie(iface->wpa, ie, ie_len) < 0) {
    wpa_message(iface, WPA_MSG_WARNING, "WPA: Failed to generate WPA IE");
    return -1;
  }
  // Networks that do not use PSK take the PMK from the current PMKSA, which may be the cached
  // entry chosen in securitySetup.
  if (!wpa_key_mgmt_psk(static_cast<unsigned>(n->key_mgmt))) {
    wpa_set_pmk_from_current_pmksa(iface->wpa);
    return 0;
  }
  if (n->psk_set) {
    wpa_set_pmk(iface->wpa, n->psk, WPA_NETWORK_PSK_LEN, nullptr);
    return 0;
  }
  // A network with a BSSID but no SSID cannot hold a precomputed PSK from its own SSID. The PSK is
  // derived from the passphrase with the BSS's SSID, 4096 rounds and 32 bytes, and the local copy
  // is wiped afterwards.
  if (n->bssid_set && n->ssid_len == 0 && n->passphrase && bss) {
    uint8_t psk[32];
    crypto_pbkdf2_sha1(n->passphrase, bss->ssid, bss->ssid_len, 4096, psk, sizeof psk);
    wpa_set_pmk(iface->wpa, psk, sizeof psk, nullptr);
    explicit_bzero(psk, sizeof psk);
    return 0;
  }
  wpa_message(iface, WPA_MSG_INFO, "No PSK available for association");
  return -1;
}

// The base length is 6 octets, or 9 when FTM is configured; a longer driver capability sets the
// length instead. Returns -1 when buf cannot hold len+2, and 0 when every octet is zero, in which
// case nothing is written.
int wpa_build_ext_capab(wpa_iface* iface, uint8_t* buf, size_t size) {
  const wpa_configuration* conf = iface->conf;
  const bool ftmResp = conf && conf->ftm_responder, ftmInit = conf && conf->ftm_initiator;
  size_t len = ftmResp || ftmInit ? 9 : 6;
  if (iface->extended_capa && iface->extended_capa_len > len) len = iface->extended_capa_len;
  if (size < len + 2) return -1;
  uint8_t body[255] = {0};
  if (len > sizeof body) len = sizeof body;
  if (ftmResp) body[8] |= 0x40;
  if (ftmInit) body[8] |= 0x80;
  // Driver bits replace the built bits only where the driver mask is set. Trailing zero octets are
  // then trimmed.
  for (size_t i = 0; iface->extended_capa && iface->extended_capa_mask && i < iface->extended_capa_len && i < len; i++)
    body[i] = static_cast<uint8_t>((body[i] & ~iface->extended_capa_mask[i]) |
                                   (iface->extended_capa[i] & iface->extended_capa_mask[i]));
  while (len > 0 && body[len - 1] == 0) len--;
  // Example: FTM responder only, no driver capability. The length is 9 and body[8] is 0x40, so
  // nothing is trimmed and 11 bytes are returned, starting 127, 9.
  if (len == 0) return 0;
  buf[0] = 127;
  buf[1] = static_cast<uint8_t>(len);
  memcpy(buf + 2, body, len);
  return static_cast<int>(len + 2);
}

void wpa_insert_ext_capab(uint8_t* buf, size_t* len, size_t room, const uint8_t* ext, size_t ext_len) {
  // The element goes in only when it fits: a WPS element may already fill the buffer.
  if (*len > room || ext_len > room - *len) return;
  size_t at = 0;
  // The element goes after a leading RSN element whose length fits, otherwise at the front.
  // Example: a 22-byte RSN element (buf[1] = 20) followed by 10 more bytes gives at = 22, and
  // those 10 bytes move up by ext_len.
  if (*len >= 2 && buf[0] == WLAN_EID_RSN && 2u + buf[1] <= *len) at = 2u + buf[1];
  memmove(buf + at + ext_len, buf + at, *len - at);
  memcpy(buf + at, ext, ext_len);
  *len += ext_len;
}

// Installs each non-empty WEP key, with the transmit flag on wep_tx_keyidx. Returns 1 when any key
// was handed to the driver, whatever the results of wpa_iface_set_key.
int wpa_iface_set_static_wep(wpa_iface* iface, wpa_network* network) {
  int set = 0;
  for (int i = 0; i < 4; i++) {
    if (!network->wep_key_len[i]) continue;
    wpa_iface_set_key(iface, WPA_ALG_WEP, nullptr, i, i == network->wep_tx_keyidx, nullptr, 0, network->wep_key[i],
                      network->wep_key_len[i]);
    set = 1;
  }
  return set;
}

// Requires IBSS mode and a stored PSK. The key is the leading part of the PSK: 16 bytes for CCMP
// or GCMP, 32 for TKIP. It is installed at index 0 as the transmit key with an all-zero address,
// and the local copy is wiped.
int wpa_iface_set_wpa_none_key(wpa_iface* iface, wpa_network* network) {
  if (network->mode != WPA_MODE_IBSS) {
    wpa_message(iface, WPA_MSG_INFO, "WPA: Invalid mode %d (not IBSS/ad-hoc) for WPA-None", network->mode);
    return -1;
  }
  if (!network->psk_set) {
    wpa_message(iface, WPA_MSG_INFO, "WPA: No PSK configured for WPA-None");
    return -1;
  }
  int alg;
  size_t keylen;
  switch (iface->group_cipher) {
    case WPA_CIPHER_CCMP: alg = WPA_ALG_CCMP; keylen = 16; break;
    case WPA_CIPHER_GCMP: alg = 6; keylen = 16; break;
    case WPA_CIPHER_TKIP: alg = WPA_ALG_TKIP; keylen = 32; break;
    default:
      wpa_message(iface, WPA_MSG_INFO, "WPA: Invalid group cipher %d for WPA-None", iface->group_cipher);
      return -1;
  }
  uint8_t key[32];
  memcpy(key, network->psk, keylen);
  static const uint8_t zero[6] = {0};
  const int ret = wpa_iface_set_key(iface, alg, zero, 0, 1, zero, 6, key, keylen);
  explicit_bzero(key, sizeof key);
  return ret;
}

// Queues the connect radio work that runs wpa_iface_start_association. State from the previous
// attempt is cleared first.
void wpa_iface_connect(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* network) {
  iface->flags2 &= static_cast<uint8_t>(~WPA_IFACE_OWN_DISCONNECT_REQ);
  wpa_bytebuf_release(iface->pending_eapol_rx);
  iface->pending_eapol_rx = nullptr;
  wmm_ac_free_saved_streams(iface);
  iface->reassoc_flags = 0;
  // Both this check and applyMacPolicy read last_ssid, so it is overwritten only after them. Same
  // network sets 0x2; the same BSS as the current one also sets 0x1.
  if (network == iface->last_ssid) {
    iface->reassoc_flags |= 0x2;
    if (bss && bss == iface->current_bss) {
      iface->reassoc_flags |= 0x1;
      wmm_ac_save_streams(iface);  // restored after the association, without a new exchange
    }
  }
  if (!iface->driver || !applyMacPolicy(iface, network)) return;
  iface->last_ssid = network;
  if (network->mode == WPA_MODE_AP || network->mode == WPA_MODE_P2P_GO ||
      network->mode == WPA_MODE_P2P_GROUP_FORMATION) {
    wpa_message(iface, WPA_MSG_ERROR, "AP mode support not included in the build");
    return;
  }
  if (network->mode == WPA_MODE_MESH) {
    wpa_message(iface, WPA_MSG_ERROR, "mesh mode support not included in the build");
    return;
  }
  // An SME driver in infrastructure mode returns here after last_ssid is updated, and no connect
  // work is queued by this function.
  if ((iface->drv_flags & WPA_DRIVER_FLAGS_SME) && network->mode == WPA_MODE_INFRA) return;
  // Only one connect work at a time: an active or queued one makes this call a no-op.
  if (iface->connect_work || wpa_radio_work_find(iface, "connect")) return;
  wpa_iface_abort_scan(iface);
  // The zeroed allocation starts bss_removed at 0. The radio work owns cwork and frees it on
  // deinit; if adding the work fails, it is freed here. Frequency 0 is passed when no BSS is
  // known.
  auto* cwork = static_cast<wpa_connect_work*>(wpa_alloc_zeroed(sizeof(wpa_connect_work)));
  if (!cwork) return;
  cwork->bss = bss;
  cwork->ssid = network;
  if (wpa_radio_add_work(iface, bss ? static_cast<unsigned>(bss->freq) : 0, "connect", 1, wpa_iface_start_association,
                         cwork) < 0)
    free(cwork);
}

namespace {

// What the security set-up leaves for the association request.
struct AssocSecurity {
  // Filled by setUpSecurity and then read by assocParams and submitAssociation.
  int auth_alg;
  uint8_t ie[kIeRoom];
  size_t ie_len;
  int wps;
  // Becomes drop_unencrypted in the request.
  int privacy;
  // Non-zero when wpa_iface_set_static_wep installed a key; controls the reinstall after
  // association.
  int wep_keys_set;
  unsigned pairwise;
  unsigned group;
};

// The target announced and its BSSID made the pending one; false when a WPS network without an SSID
// must be found by a scan first (the work released, the scan requested).
bool announceTarget(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* network, bool driver_selects) {
  // The short path is taken when no BSS is known, or when the driver picks the BSS and no WPS run
  // is pending. Here the interface BSSID is left as it is.
  if (!bss || (driver_selects && !wps_network_pending(iface))) {
    // Under ap_scan 2, a WPS network without an SSID cannot be named to the driver, so the work is
    // released and a manual scan with reassociation is requested instead.
    if ((network->key_mgmt & WPA_KEY_MGMT_WPS) && !network->ssid_len && iface->conf && iface->conf->ap_scan == 2) {
      wpa_iface_release_connect_work(iface);
      iface->scan_req = WPA_SCAN_REQ_MANUAL;
      iface->reassociate = 1;
      wpa_iface_request_scan(iface, 0, 0);
      return false;
    }
    wpa_message(iface, WPA_MSG_INFO, "Trying to associate with SSID '%s'",
                wpa_ssid_to_text(network->ssid, network->ssid_len));
    if (bss)
      memcpy(iface->pending_bssid, bss->bssid, 6);
    else
      memset(iface->pending_bssid, 0, 6);
    return true;
  }
  const uint8_t* b = bss->bssid;
  wpa_message(iface, WPA_MSG_INFO, "Trying to associate with %02x:%02x:%02x:%02x:%02x:%02x (SSID='%s' freq=%d MHz)",
              b[0], b[1], b[2], b[3], b[4], b[5], wpa_ssid_to_text(bss->ssid, bss->ssid_len), bss->freq);
  // The current BSSID is cleared, and the change is announced only if one was set.
  const bool had = !isZero(iface->bssid);
  memset(iface->bssid, 0, 6);
  if (had) wpa_notify_bssid_changed(iface);
  memcpy(iface->pending_bssid, bss->bssid, 6);
  return true;
}

// The security set-up: the suites and their elements, the keys cleared, static WEP keys and the
// WPA-None key set, the privacy and the ciphers the request names; false when the attempt ends.
bool setUpSecurity(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* network, AssocSecurity* sec) {
  // securitySetup must run before the extended capability insert, because the insert places the
  // element after a leading RSN element already in the buffer.
  sec->auth_alg = authAlg(network);
  if (!securitySetup(iface, bss, network, sec->ie, &sec->ie_len, &sec->wps)) return false;
  addExtCapabAndVendor(iface, bss, sec->ie, &sec->ie_len);
  wpa_iface_clear_keys(iface, bss ? bss->bssid : nullptr);

  sec->pairwise = iface->pairwise_cipher;
  sec->group = iface->group_cipher;
  // Example: key_mgmt NONE with a 5-byte key 0 gives wep_keys_set 1 and privacy 1, with WEP40 from
  // the non-WPA policy. Without keys, privacy is 0.
  if (iface->key_mgmt == WPA_KEY_MGMT_NONE || iface->key_mgmt == WPA_KEY_MGMT_IEEE8021X_NO_WPA) {
    sec->wep_keys_set = wpa_iface_set_static_wep(iface, network);
    sec->privacy = !(iface->key_mgmt == WPA_KEY_MGMT_NONE && !sec->wep_keys_set);
    // For 802.1X without WPA, the request names WEP104 when static keys are set or either of the
    // two low eapol_flags bits is set; otherwise privacy is dropped.
    if (iface->key_mgmt == WPA_KEY_MGMT_IEEE8021X_NO_WPA) {
      if (sec->wep_keys_set || (network->eapol_flags & 0x3))
        sec->pairwise = sec->group = WPA_CIPHER_WEP104;
      else
        sec->privacy = 0;
    }
  } else if (iface->key_mgmt == WPA_KEY_MGMT_WPS) {
    sec->privacy = 0;
  } else {
    sec->privacy = 1;
  }
  // The WPA-None key is set here and again in submitAssociation after the request.
  if (iface->key_mgmt == WPA_KEY_MGMT_WPA_NONE) wpa_iface_set_wpa_none_key(iface, network);
  return true;
}

// The association parameters: the target (a fixed BSSID and frequency unless the driver picks the
// BSS), the IBSS settings, the elements and suites, the WEP keys, the PSK where the driver or its
// key management offload takes it, and the previous BSSID of a reassociation.
void assocParams(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* network, bool driver_selects,
                 const AssocSecurity& sec, const uint8_t* prev_bssid, wpa_assoc_params* params) {
  *params = wpa_assoc_params{};
  params->dev_value = -1;
  if (bss) {
    params->ssid = bss->ssid;
    params->ssid_len = bss->ssid_len;
    // BSSID and frequency are pinned unless the driver picks the BSS and the network has no BSSID;
    // the hints are set in both cases.
    if (!driver_selects || network->bssid_set) {
      params->bssid = bss->bssid;
      params->freq.freq = bss->freq;
    }
    params->bssid_hint = bss->bssid;
    params->freq_hint = bss->freq;
    params->pbss = bss->freq > 45000 && (bss->caps & 0x3) == 2;
  } else {
    params->ssid = network->ssid;
    params->ssid_len = network->ssid_len;
    params->pbss = network->pbss == 1;
  }
  // Under ap_scan 2, an IBSS with a configured BSSID uses that BSSID, fixed, in place of the
  // BSS's.
  if (network->mode == WPA_MODE_IBSS && network->bssid_set && iface->conf && iface->conf->ap_scan == 2) {
    params->bssid = network->bssid;
    params->fixed_bssid = 1;
  }
  // The network frequency is used only when no BSS frequency was taken.
  if (network->mode == WPA_MODE_IBSS && network->frequency > 0 && params->freq.freq == 0)
    params->freq.freq = network->frequency;
  if (network->mode == WPA_MODE_IBSS) {
    params->fixed_freq = network->fixed_freq;
    // Beacon interval comes from the network, else the configuration, else 0.
    params->beacon_int = network->beacon_int ? network->beacon_int : iface->conf ? iface->conf->beacon_int : 0;
  }
  params->bg_scan_period = network->bg_scan_period;
  // An empty element buffer is passed as null.
  params->wpa_ie = sec.ie_len ? sec.ie : nullptr;
  params->wpa_ie_len = sec.ie_len;
  params->wpa_proto = iface->wpa_proto;
  params->pairwise_suite = sec.pairwise;
  params->group_suite = sec.group;
  params->key_mgmt_suite = iface->key_mgmt;
  params->auth_alg = sec.auth_alg;
  params->mode = network->mode;
  for (int i = 0; i < 4; i++) {
    if (!network->wep_key_len[i]) continue;
    params->wep_key[i] = network->wep_key[i];
    params->wep_key_len[i] = network->wep_key_len[i];
  }
  params->wep_tx_keyidx = network->wep_tx_keyidx;
  // Drivers that run the 4-way handshake get the passphrase, and the PSK when one is stored, but
  // only for PSK and FT-PSK.
  if ((iface->drv_flags & WPA_DRIVER_FLAGS_4WAY_HANDSHAKE) &&
      (iface->key_mgmt == WPA_KEY_MGMT_PSK || iface->key_mgmt == WPA_KEY_MGMT_FT_PSK)) {
    params->passphrase = network->passphrase;
    if (network->psk_set) params->psk = network->psk;
  }
  // With key management offload, 802.1X variants take proactive caching from the network, where a
  // negative value means the configuration's okc. All other modes get 1.
  if (iface->conf && iface->conf->key_mgmt_offload) {
    const unsigned km = iface->key_mgmt;
    if (km == WPA_KEY_MGMT_IEEE8021X || km == WPA_KEY_MGMT_IEEE8021X_SHA256 || km == WPA_KEY_MGMT_IEEE8021X_SUITE_B ||
        km == WPA_KEY_MGMT_IEEE8021X_SUITE_B_192)
      params->proactive_key_caching =
          network->proactive_key_caching < 0 ? iface->conf->okc : network->proactive_key_caching;
    else
      params->proactive_key_caching = 1;
    if ((km == WPA_KEY_MGMT_PSK || km == WPA_KEY_MGMT_PSK_SHA256 || km == WPA_KEY_MGMT_FT_PSK) && network->psk_set)
      params->psk = network->psk;
  }
  params->drop_unencrypted = sec.privacy;
  params->wps = sec.wps;
  // The previous BSSID is named only when reassociating within the current network. prevBssid is a
  // snapshot taken before announceTarget clears the interface BSSID.
  if (!isZero(prev_bssid) && network == iface->current_ssid && iface->current_ssid) params->prev_bssid = prev_bssid;
}

// The request handed to the driver and the time-out armed for the authentication it starts (or
// the attempt ended where the driver's error is final); the network becomes the current one.
void submitAssociation(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* network, bool driver_selects,
                       const AssocSecurity& sec, wpa_assoc_params* params) {
  // The request counts as failed when the driver has no start_association. assoc_freq changes only
  // on success with a non-zero frequency.
  const bool ok = iface->driver->start_association && iface->driver->start_association(iface->drv_priv, params) == 0;
  if (ok && params->freq.freq) iface->assoc_freq = static_cast<unsigned>(params->freq.freq);
  if (!ok) {
    wpa_message(iface, WPA_MSG_INFO, "Association request to the driver failed");
    // With this driver flag a failure is final. The connection is marked failed, the state becomes
    // disconnected and the pending BSSID is cleared; current_ssid is left unchanged.
    if (iface->drv_flags & kSaneErrorCodes) {
      wpa_iface_conn_failed(iface, iface->pending_bssid);
      wpa_iface_set_state(iface, WPA_DISCONNECTED);
      memset(iface->pending_bssid, 0, 6);
      return;
    }
  }
  const bool ibss = network->mode == WPA_MODE_IBSS;
  // WPA-None has no handshake, so the key is set and the state goes straight to completed without
  // a time-out.
  if (iface->key_mgmt == WPA_KEY_MGMT_WPA_NONE) {
    wpa_iface_set_wpa_none_key(iface, network);
    wpa_iface_cancel_auth_timeout(iface);
    wpa_iface_set_state(iface, WPA_COMPLETED);
  } else if (!ok) {
    // Timeouts in seconds: after a non-final failure, IBSS 10 and otherwise 5. Under ap_scan 1,
    // IBSS 20 and otherwise 10. Any other case, 60.
    wpa_iface_arm_auth_timeout(iface, ibss ? 10 : 5, 0);
  } else if (iface->conf && iface->conf->ap_scan == 1) {
    wpa_iface_arm_auth_timeout(iface, ibss ? 20 : 10, 0);
  } else {
    wpa_iface_arm_auth_timeout(iface, 60, 0);
  }
  // Drivers with this flag get the static WEP keys installed again after association.
  if (sec.wep_keys_set && (iface->drv_flags & kSetKeysAfterAssoc)) wpa_iface_set_static_wep(iface, network);
  const bool changed = iface->current_ssid != network;
  // The cached EAPOL session is invalidated only when switching away from another network, not on
  // the first connection.
  if (iface->current_ssid && changed) eapol_invalidate_cached_session(iface->eapol);
  iface->current_ssid = network;
  // current_bss is set only when the request pinned the BSS.
  if (!driver_selects || network->bssid_set) iface->current_bss = bss;
  wpa_iface_set_km_network(iface, network);
  wpa_iface_configure_eapol(iface);
  if (changed) wpa_notify_network_changed(iface);
}

}  // namespace

// Radio work callback. On deinit it cancels the time-out if the work had started, drops the
// connect_work pointer and frees cwork; otherwise it runs the attempt.
void wpa_iface_start_association(wpa_radio_work* work, int deinit) {
  wpa_iface* iface = work->iface;
  auto* cwork = static_cast<wpa_connect_work*>(work->ctx);
  if (deinit) {
    if (work->flags & WPA_RADIO_WORK_STARTED) wpa_iface_cancel_auth_timeout(iface);
    if (iface->connect_work == work) iface->connect_work = nullptr;
    free(cwork);
    work->ctx = nullptr;
    return;
  }
  iface->connect_work = work;
  wpa_bss_entry* bss = cwork->bss;
  wpa_network* network = cwork->ssid;
  // The work is dropped when its BSS was removed while queued, the pair no longer validates, or
  // the network is disabled.
  if (cwork->bss_removed || !wpa_iface_connect_work_valid(iface, bss, network) ||
      wpa_network_disabled(iface, network)) {
    wpa_iface_release_connect_work(iface);
    return;
  }
  iface->reassociate = 0;
  iface->eapol_flags &= static_cast<uint8_t>(~WPA_EAPOL_EXPECTED_FAILURE);
  uint8_t prevBssid[6];
  // Snapshot taken before announceTarget clears the interface BSSID, for use as the previous
  // BSSID.
  memcpy(prevBssid, iface->bssid, 6);
  const bool driverSelects = wpa_iface_driver_selects_bss(iface);
  // On false, announceTarget has already released the work and requested a scan.
  if (!announceTarget(iface, bss, network, driverSelects)) return;
  // Scheduled scans stop unless PNO is active.
  if (!iface->pno) wpa_iface_stop_sched_scan(iface);
  wpa_iface_cancel_scan_request(iface);
  // The own element is cleared here; the security set-up regenerates it through
  // wpa_generate_own_ie.
  wpa_set_own_ie(iface->wpa, nullptr, 0);

  AssocSecurity sec{};
  if (!setUpSecurity(iface, bss, network, &sec)) {
    wpa_iface_release_connect_work(iface);
    return;
  }
  // The state is set before submission; submitAssociation may then change it to disconnected or
  // completed.
  wpa_iface_set_state(iface, WPA_ASSOCIATING);
  wpa_assoc_params params;
  assocParams(iface, bss, network, driverSelects, sec, prevBssid, &params);
  submitAssociation(iface, bss, network, driverSelects, sec, &params);
}
