// The station side of the EAPOL-Key handshakes: frame checks, MIC and key data decryption, the
// 4-way handshake (messages 1 and 3 in, 2 and 4 out), the group key handshake, key installation
// through the callbacks, and EAPOL-Key requests.
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/random_pool.h"
#include "key_machine/key_machine_internal.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "utils/os.h"

namespace {

// Bits of the 16-bit key information field that be16 reads at OFF_KEY_INFO. The low three bits
// (KI_TYPE_MASK) carry the descriptor version, which chooses the MIC and key data algorithms.
// KI_INDEX_MASK is a two-bit key index that only WPA group messages read.
enum : uint16_t {
  KI_TYPE_MASK = 0x0007,
  KI_PAIRWISE = 0x0008,
  KI_INDEX_MASK = 0x0030,
  KI_INDEX_SHIFT = 4,
  KI_INSTALL = 0x0040,
  KI_ACK = 0x0080,
  KI_MIC = 0x0100,
  KI_SECURE = 0x0200,
  KI_ERROR = 0x0400,
  KI_REQUEST = 0x0800,
  KI_ENCR_KEY_DATA = 0x1000,
  KI_SMK = 0x2000,
};

// The descriptor type byte at OFF_DESC: wpa_receive_eapol_key returns 0 for frames with any other
// value. EAPOL_KEY is the packet type byte at offset 1 of the EAPOL header.
enum { DESC_RSN = 2, DESC_WPA = 254, ETH_P_EAPOL = 0x888e, EAPOL_KEY = 3 };

// Offsets from the start of the EAPOL header; the MIC field's length varies.
enum {
  // Layout: descriptor type at 4, key info at 5-6, key length at 7-8, the 8-byte replay counter at
  // 9-16, the 32-byte nonce at 17-48, the 16-byte IV at 49-64, the 8-byte RSC at 65-72 and 8
  // reserved bytes, then the MIC at 81. The 2-byte key data length sits at OFF_MIC + micLen and
  // the key data right after it.
  OFF_DESC = 4,
  OFF_KEY_INFO = 5,
  OFF_KEY_LEN = 7,
  OFF_REPLAY = 9,
  OFF_NONCE = 17,
  OFF_IV = 49,
  OFF_RSC = 65,
  OFF_MIC = 81,
};

// The address handed to set_key for a group key while pairwise keys are in use.
constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Key info, key length, key data length and the EAPOL body length are all stored big-endian.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void putBe16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Nonzero when any pairwise Suite B bit is in key_mgmt. Such AKMs need descriptor version 0 and
// always use AES key wrap for key data.
bool isSuiteB(const wpa_key_machine* sm) { return sm->key_mgmt & WPA_KEY_MGMT_SUITE_B_PAIR; }
// OSEN gets the RSN treatment throughout: RSN descriptor type, parsed key data elements, encrypted
// key data and a zero RSC for the PTK.
bool isRsnLike(const wpa_key_machine* sm) { return sm->proto == WPA_PROTO_RSN || sm->proto == WPA_PROTO_OSEN; }
// Every offset after OFF_MIC shifts with this length. verifyMic copies the MIC into 24-byte
// buffers, so it must never exceed 24.
size_t micLen(const wpa_key_machine* sm) { return static_cast<size_t>(wpa_mic_length_for_akm(sm->key_mgmt)); }
// The body of a frame without key data: 95 bytes with a 16-byte MIC.
size_t bareBody(const wpa_key_machine* sm) { return 79 + micLen(sm); }

// One received frame after the checks: the private copy and where its parts are.
struct KeyFrame {
  // A heap copy of the header plus exactly the body length the header states; any bytes after that
  // are left out. wpa_receive_eapol_key wipes and frees it.
  uint8_t* buf;  // header and body
  size_t len;
  // Key info in host order; checkFrame fills it.
  uint16_t info;
  // The descriptor version, info & KI_TYPE_MASK.
  int ver;
  uint8_t* data;  // key data (decrypted in place)
  // After decryptKeyData this is the plaintext length, 8 bytes less than the wrapped length.
  size_t data_len;
};

// The work record of one group key.
struct GroupKey {
  // The driver algorithm from wpa_cipher_driver_alg; 0 means the group cipher is unsupported.
  int alg;
  // The transmit flag; gtkIndexAndTx and groupKeyWpa clear it whenever a pairwise cipher is in
  // use.
  int tx;
  int rsc_len;
  // Always 0..3, whether it comes from an encapsulation's first byte or from key info bits 4-5.
  int keyidx;
  // Up to 32 bytes. Every path checks the length before copying in.
  uint8_t gtk[32];
  int gtk_len;
};

// Every fatal handshake error ends here, deauthenticating with reason 1. Without the callback
// nothing happens and the handshake simply stops.
void fail(wpa_key_machine* sm) {
  if (sm->cb->deauthenticate) sm->cb->deauthenticate(sm->cb->ctx, 1);
}

void setState(wpa_key_machine* sm, int state) {
  if (sm->cb->set_state) sm->cb->set_state(sm->cb->ctx, state);
}

// Yields 0 when the interface has no get_state callback.
int getState(wpa_key_machine* sm) { return sm->cb->get_state ? sm->cb->get_state(sm->cb->ctx) : 0; }

#define MACSTR "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC2STR(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// True only when all six bytes are zero.
bool isZeroAddr(const uint8_t* a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }

// Allocates an EAPOL-Key frame of the given body length through the interface; the body zeroed.
uint8_t* allocKey(wpa_key_machine* sm, size_t body_len, size_t* msg_len, uint8_t** body) {
  // Null without an allocator, or when the body length does not fit the allocator's 16-bit length
  // argument.
  if (!sm->cb->alloc_eapol || body_len > 0xffff) return nullptr;
  void* pos = nullptr;
  // The allocator writes the EAPOL header, returns the total length in msg_len and the body start
  // in pos. The memset below zeroes the body. The builders count on that for every field they
  // leave unset (reserved, IV, RSC, and the MIC until it is computed).
  uint8_t* msg = sm->cb->alloc_eapol(sm->cb->ctx, EAPOL_KEY, nullptr, static_cast<uint16_t>(body_len), msg_len, &pos);
  if (!msg) return nullptr;
  *body = static_cast<uint8_t*>(pos);
  memset(*body, 0, body_len);
  return msg;
}

// Sends a built frame; with a MIC position the MIC is made first. Frees the frame.
int sendEapolKey(wpa_key_machine* sm, const uint8_t* kck, size_t kck_len, int ver, const uint8_t* dest, uint8_t* msg,
                 size_t msg_len, uint8_t* mic) {
  // The stored BSSID is fetched from the interface and kept only when both it and the destination
  // are all zero. If get_bssid fails, the zero destination stands.
  if (isZeroAddr(dest) && isZeroAddr(sm->bssid) && sm->cb->get_bssid) {
    uint8_t bssid[6];
    if (sm->cb->get_bssid(sm->cb->ctx, bssid) >= 0) {
      memcpy(sm->bssid, bssid, 6);
      dest = sm->bssid;
    }
  }
  // The MIC covers the whole frame while its MIC field is still zero, then is written in place. If
  // that fails, the frame is freed and nothing is sent.
  if (mic && wpa_compute_key_mic(kck, kck_len, sm->key_mgmt, ver, msg, msg_len, mic) < 0) {
    wpa_km_message(sm, WPA_MSG_ERROR, "WPA: Failed to generate EAPOL-Key version %d key_mgmt 0x%x MIC", ver,
                   sm->key_mgmt);
    free(msg);
    return -1;
  }
  // Returns send_l2's result, or -1 when there is none. The transmit counter rises in either case,
  // even for a failed send.
  const int ret = sm->cb->send_l2 ? sm->cb->send_l2(sm->cb->ctx, dest, ETH_P_EAPOL, msg, msg_len) : -1;
  eapol_count_tx(sm->eapol);
  // The frame is freed here on every path, so callers must not touch msg afterwards.
  free(msg);
  return ret;
}

// Builds a reply to a received frame (messages 2 and 4, group message 2) and sends it.
int sendReply(wpa_key_machine* sm, const KeyFrame& in, const wpa_pairwise_keys& keys, uint16_t info,
              const uint8_t* nonce, const uint8_t* data, size_t data_len) {
  size_t msg_len = 0;
  uint8_t* body = nullptr;
  const size_t m = micLen(sm);
  uint8_t* msg = allocKey(sm, bareBody(sm) + data_len, &msg_len, &body);
  if (!msg) return -1;
  // The message starts at the EAPOL header, so the OFF_* constants index it directly; the separate
  // body pointer goes unused.
  uint8_t* key = msg;  // offsets count from the EAPOL header
  key[OFF_DESC] = isRsnLike(sm) ? DESC_RSN : DESC_WPA;
  putBe16(key + OFF_KEY_INFO, info);
  // Only WPA replies copy the key length from the frame being answered; RSN replies leave it zero.
  if (!isRsnLike(sm)) memcpy(key + OFF_KEY_LEN, in.buf + OFF_KEY_LEN, 2);
  // A reply echoes the replay counter of the frame it answers; request_counter is only for
  // requests.
  memcpy(key + OFF_REPLAY, in.buf + OFF_REPLAY, 8);
  // Only message 2 carries a nonce (the SNonce). Message 4 and group message 2 pass null and leave
  // the field zero.
  if (nonce) memcpy(key + OFF_NONCE, nonce, WPA_NONCE_LEN);
  putBe16(key + OFF_MIC + m, static_cast<unsigned>(data_len));
  if (data_len) memcpy(key + OFF_MIC + m + 2, data, data_len);
  // Replies always go to sm->bssid, with a MIC made from the given KCK and the received frame's
  // descriptor version.
  return sendEapolKey(sm, keys.kck, keys.kck_len, in.ver, sm->bssid, msg, msg_len, key + OFF_MIC);
}

// Cancels the authentication timeout and enters WPA_COMPLETED. The port and timer steps run only
// when the AP set the Secure bit.
void keyNegotiationComplete(wpa_key_machine* sm, const uint8_t* addr, int secure) {
  wpa_km_message(sm, WPA_MSG_INFO, "WPA: Key negotiation completed with " MACSTR " [PTK=%s GTK=%s]", MAC2STR(addr),
                 wpa_cipher_name(sm->pairwise_cipher), wpa_cipher_name(sm->group_cipher));
  if (sm->cb->cancel_auth_timeout) sm->cb->cancel_auth_timeout(sm->cb->ctx);
  setState(sm, WPA_COMPLETED);
  if (secure) {
    if (sm->cb->set_addr_protection) sm->cb->set_addr_protection(sm->cb->ctx, addr, 3, 1);
    // A valid port tells the EAPOL machine the keys are in place. PSK-style key management ran no
    // EAP, so EAP success is set as well to let the port be authorized.
    eapol_set_port_valid(sm->eapol, 1);
    if (sm->key_mgmt & WPA_KEY_MGMT_PSK_LIKE) eapol_set_eap_success(sm->eapol, 1);
    // Any pending candidate timer is replaced by a fresh one-second one.
    eloop_remove_timeouts(wpa_km_candidate_timer, sm, nullptr);
    eloop_add_timeout(1, 0, wpa_km_candidate_timer, sm, nullptr);
  }
  // A PMKSA that completed a handshake stops being marked opportunistic.
  if (sm->cur_pmksa && sm->cur_pmksa->opportunistic) sm->cur_pmksa->opportunistic = 0;
}

// Fills only alg and rsc_len. keylen must equal the cipher's key length exactly, and maxkeylen
// (room in the key data) must be at least that. For a 16-byte cipher: keylen 16 with maxkeylen 24
// passes, keylen 32 fails.
int checkGroupCipher(wpa_key_machine* sm, int keylen, int maxkeylen, GroupKey* gd) {
  gd->alg = wpa_cipher_driver_alg(sm->group_cipher);
  if (gd->alg == 0) {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Unsupported Group Cipher %d", sm->group_cipher);
    return -1;
  }
  const int klen = wpa_cipher_key_length(sm->group_cipher);
  if (maxkeylen < klen || keylen != klen) {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Unsupported %s Group Cipher key length %d (%d)",
                   wpa_cipher_name(sm->group_cipher), keylen, maxkeylen);
    return -1;
  }
  gd->rsc_len = wpa_cipher_rsc_length(sm->group_cipher);
  return 0;
}

// Applies only with wpa_rsc_relaxation set and a 6-byte RSC cipher. It flags the RSC when byte 6
// or 7 is nonzero, or when byte 5 is nonzero while byte 0 is zero. So 00 00 00 00 00 01 00 00 is
// flagged and the callers zero it, while 01 00 00 00 00 00 00 00 is kept.
bool rscIsBogus(wpa_key_machine* sm, const uint8_t* rsc) {
  if (!sm->network.wpa_rsc_relaxation || wpa_cipher_rsc_length(sm->group_cipher) != 6) return false;
  if (!rsc[6] && !rsc[7] && !(rsc[5] && !rsc[0])) return false;
  wpa_km_message(sm, WPA_MSG_WARNING, "RSC %02x%02x%02x%02x%02x%02x%02x%02x is likely bogus, using 0", rsc[0], rsc[1],
                 rsc[2], rsc[3], rsc[4], rsc[5], rsc[6], rsc[7]);
  return true;
}

int installGtk(wpa_key_machine* sm, GroupKey* gd, const uint8_t* rsc) {
  // The index picks which of the four remembered keys to compare with and update.
  const size_t idx = static_cast<size_t>(gd->keyidx & 3);
  const size_t len = static_cast<size_t>(gd->gtk_len);
  // The same bytes at the same index are in the driver already: installing them again would
  // reset their receive counter and let replayed group frames in.
  if (sm->installed_gtk_len[idx] == len && wpa_const_time_compare(sm->installed_gtk[idx], gd->gtk, len) == 0) {
    wpa_km_message(sm, WPA_MSG_DEBUG, "WPA: Not reinstalling already in-use GTK to the driver (keyidx=%d)",
                   gd->keyidx);
    return 0;
  }
  uint8_t key[32];
  // A 32-byte working copy; callers keep gtk_len at most 32.
  memcpy(key, gd->gtk, len);
  // For a 32-byte TKIP key, the two 8-byte blocks after the first 16 bytes trade places before
  // install: copy bytes 16-23 take gtk bytes 24-31 and the reverse. replyMessage2 swaps the
  // temporary PTK's TK the same way.
  if (sm->group_cipher == WPA_CIPHER_TKIP && len == 32) {
    memcpy(key + 16, gd->gtk + 24, 8);
    memcpy(key + 24, gd->gtk + 16, 8);
  }
  int ret = 0;
  // With no pairwise cipher, the group key goes in under a null address and is always the transmit
  // key. Otherwise it uses the broadcast address and gd->tx.
  if (sm->pairwise_cipher == WPA_CIPHER_NONE) {
    if (sm->cb->set_key(sm->cb->ctx, gd->alg, nullptr, gd->keyidx, 1, rsc, static_cast<size_t>(gd->rsc_len), key,
                        len) < 0) {
      wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Failed to set GTK to the driver (Group only)");
      ret = -1;
    }
  } else if (sm->cb->set_key(sm->cb->ctx, gd->alg, kBroadcast, gd->keyidx, gd->tx, rsc,
                             static_cast<size_t>(gd->rsc_len), key, len) < 0) {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Failed to set GTK to the driver (alg=%d keylen=%d keyidx=%d)", gd->alg,
                   gd->gtk_len, gd->keyidx);
    ret = -1;
  }
  // The copy is remembered only after the driver accepts it, so a failed install is tried again
  // when the same bytes come back.
  if (ret == 0) {
    memcpy(sm->installed_gtk[idx], gd->gtk, len);
    sm->installed_gtk_len[idx] = len;
  }
  wpa_wipe(key, sizeof key);
  return ret;
}

// Key index and transmit flag from a GTK encapsulation's first byte; pairwise keys in use take
// the transmit flag away.
void gtkIndexAndTx(wpa_key_machine* sm, uint8_t first, GroupKey* gd) {
  gd->keyidx = first & 0x3;
  gd->tx = (first & 0x4) ? 1 : 0;
  if (gd->tx && sm->pairwise_cipher != WPA_CIPHER_NONE) {
    wpa_km_message(sm, WPA_MSG_INFO, "WPA: Tx bit set for GTK, but pairwise keys are used - ignore Tx bit");
    gd->tx = 0;
  }
}

// Logs the reason with the stored BSSID and notes which AP element the scan lacked. It then
// deauthenticates directly with its own reason code instead of going through fail.
void reportIeMismatch(wpa_key_machine* sm, const char* reason, const uint8_t* src, const wpa_key_data_info& ie) {
  (void)src;
  wpa_km_message(sm, WPA_MSG_WARNING, "WPA: %s (src=" MACSTR ")", reason, MAC2STR(sm->bssid));
  if (ie.wpa_ie && !sm->ap_wpa_ie) wpa_km_message(sm, WPA_MSG_INFO, "WPA: No WPA IE in Beacon/ProbeResp");
  if (ie.rsn_ie && !sm->ap_rsn_ie) wpa_km_message(sm, WPA_MSG_INFO, "WPA: No RSN IE in Beacon/ProbeResp");
  if (sm->cb->deauthenticate) sm->cb->deauthenticate(sm->cb->ctx, 17);
}

bool elementsDiffer(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  // The byte comparison runs only when the lengths match.
  return a_len != b_len || memcmp(a, b, a_len) != 0;
}

// 0 when the elements of message 3 agree with the AP's; -1 after the mismatch report.
int checkElements(wpa_key_machine* sm, const uint8_t* src, const wpa_key_data_info& ie) {
  // When no AP element is known, get_beacon_ie is asked to refresh them. Its result is only
  // logged, and the checks use whatever the refresh stored.
  if (!sm->ap_wpa_ie && !sm->ap_rsn_ie && sm->cb->get_beacon_ie) {
    if (sm->cb->get_beacon_ie(sm->cb->ctx) < 0)
      wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Could not find AP from the scan results");
    else
      wpa_km_message(sm, WPA_MSG_DEBUG, "WPA: Found the current AP from updated scan results");
  }
  const char* reason = nullptr;
  // The first matching rule wins: the AP advertised elements but message 3 has none; the WPA
  // elements differ; the RSN elements differ; or WPA is in use, RSN is enabled, and message 3
  // carries an RSN element the AP never advertised. Apart from that last case, an element present
  // in message 3 but unknown for the AP is accepted.
  if (!ie.wpa_ie && !ie.rsn_ie && (sm->ap_wpa_ie || sm->ap_rsn_ie))
    reason = "IE in 3/4 msg does not match with IE in Beacon/ProbeResp (no IE?)";
  else if (ie.wpa_ie && sm->ap_wpa_ie && elementsDiffer(ie.wpa_ie, ie.wpa_ie_len, sm->ap_wpa_ie, sm->ap_wpa_ie_len))
    reason = "IE in 3/4 msg does not match with IE in Beacon/ProbeResp";
  else if (ie.rsn_ie && sm->ap_rsn_ie && elementsDiffer(ie.rsn_ie, ie.rsn_ie_len, sm->ap_rsn_ie, sm->ap_rsn_ie_len))
    reason = "IE in 3/4 msg does not match with IE in Beacon/ProbeResp";
  else if (sm->proto == WPA_PROTO_WPA && ie.rsn_ie && !sm->ap_rsn_ie && sm->rsn_enabled)
    reason = "Possible downgrade attack detected - RSN was enabled and RSN IE was in msg 3/4, but not in "
             "Beacon/ProbeResp";
  if (!reason) return 0;
  reportIeMismatch(sm, reason, src, ie);
  return -1;
}

bool inDot1xFamily(const wpa_key_machine* sm) { return sm->key_mgmt & WPA_KEY_MGMT_8021X_FAMILY; }

// Message 1's checks: a network to take the handshake for, then its key data elements (RSN)
// into *ie; false when the message goes no further.
bool checkMessage1(wpa_key_machine* sm, const KeyFrame& f, wpa_key_data_info* ie) {
  // A missing network only logs a warning; there is no deauthentication and no state change.
  if (!sm->cb->get_network || !sm->cb->get_network(sm->cb->ctx)) {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: No SSID info found (msg 1 of 4)");
    return false;
  }
  // The state is set before parsing, so even a malformed message 1 moves the interface to
  // WPA_4WAY_HANDSHAKE.
  setState(sm, WPA_4WAY_HANDSHAKE);
  // Only RSN-like messages have their key data parsed. A WPA message 1 leaves ie empty, so
  // choosePmk sees no PMKID.
  if (isRsnLike(sm) && wpa_parse_key_data_elements(f.data, f.data_len, ie) < 0) {
    fail(sm);
    return false;
  }
  return true;
}

// The PMK of the handshake: the cached PMKSA that the PMKID names, else the key of the 802.1X
// authentication (entered into the cache). When a named cache entry is missing and no key agrees,
// an EAPOL-Start asks for a full authentication instead. False when the handshake goes no further.
bool choosePmk(wpa_key_machine* sm, const uint8_t* src, const wpa_key_data_info& ie) {
  // Set when message 1 names a PMKID that cannot be honoured; the run then ends with an
  // EAPOL-Start instead of message 2.
  bool abortCached = false;
  bool cachedPmk = false;
  if (ie.pmkid) {
    // An existing current PMKSA is kept. Otherwise the cache is searched by the AP's address and
    // the PMKID.
    if (!sm->cur_pmksa) {
      sm->cur_pmksa = pmksa_find(sm->pmksa, src, ie.pmkid, nullptr);
      if (!sm->cur_pmksa) abortCached = true;
    }
    // The cached PMK is used only when the PMKIDs match exactly; the EAPOL machine is then told a
    // cached PMK was taken.
    if (sm->cur_pmksa && wpa_const_time_compare(sm->cur_pmksa->pmkid, ie.pmkid, WPA_PMKID_LEN) == 0) {
      wpa_set_pmk_from_current_pmksa(sm);
      eapol_cached_pmk_accepted(sm->eapol);
      cachedPmk = true;
    }
  }
  // FT key management gets no cache entry and no EAPOL-Start here.
  const bool ft = sm->key_mgmt & WPA_KEY_MGMT_FT_GROUP;
  // Without a cached PMK, 802.1X-family AKMs take the PMK from the EAP key material. PSK-style
  // AKMs keep sm->pmk as it is.
  if (!cachedPmk && inDot1xFamily(sm) && sm->eapol) {
    // Asks for 48 bytes for Suite B 192, otherwise 32, retrying with 16. Example: only 16 bytes
    // available, so asking 32 returns 16 (nonzero), asking 16 returns 0, and pmk_len becomes 16.
    size_t len = sm->key_mgmt == WPA_KEY_MGMT_IEEE8021X_SUITE_B_192 ? 48 : 32;
    int res = eapol_get_key(sm->eapol, sm->pmk, len);
    if (res && len == 32) {
      len = 16;
      res = eapol_get_key(sm->eapol, sm->pmk, len);
    }
    if (res == 0) {
      sm->pmk_len = len;
      if (sm->cb->key_mgmt_set_pmk) sm->cb->key_mgmt_set_pmk(sm->cb->ctx, sm->pmk, len);
      pmksa_entry* sa = nullptr;
      // A cache entry is made only for RSN that is neither Suite B nor FT. Suite B entries need
      // the KCK and are made after message 3.
      if (sm->proto == WPA_PROTO_RSN && !isSuiteB(sm) && !ft)
        sa = pmksa_insert_entry(sm->pmksa, sm->pmk, len, nullptr, nullptr, 0, src, sm->own_addr,
                                sm->network.network, sm->key_mgmt);
      // If the AP's PMKID can now be found (the new entry matches), no Start is sent. If a new
      // entry was made and still does not match, the handshake fails.
      if (!sm->cur_pmksa && ie.pmkid) {
        if (pmksa_find(sm->pmksa, src, ie.pmkid, nullptr)) {
          abortCached = false;
        } else if (sa) {
          wpa_km_message(sm, WPA_MSG_INFO, "RSN: PMKID mismatch - authentication server may have derived different MSK?!");
          fail(sm);
          return false;
        }
      }
      if (!sm->cur_pmksa) sm->cur_pmksa = sa;
    } else {
      wpa_km_message(sm, WPA_MSG_WARNING,
                     "WPA: Failed to get master session key from EAPOL state machines - key handshake aborted");
      // With no key material, a current PMKSA is dropped and a Start follows. With neither a PMKSA
      // nor an unknown PMKID, the handshake fails. An already set abortCached also falls through
      // to the Start.
      if (sm->cur_pmksa) {
        sm->cur_pmksa = nullptr;
        abortCached = true;
      } else if (!abortCached) {
        fail(sm);
        return false;
      }
    }
  }
  // Only 802.1X-family AKMs other than Suite B, FT and OSEN send a Start. For any other AKM an
  // unknown PMKID is ignored and message 2 is built from the current sm->pmk.
  if (abortCached && inDot1xFamily(sm) && !isSuiteB(sm) && !ft && sm->key_mgmt != WPA_KEY_MGMT_OSEN) {
    size_t len = 0;
    void* pos = nullptr;
    // Type 1 is EAPOL-Start, with an empty body, sent to the BSSID. Either way false is returned,
    // so no message 2 follows.
    uint8_t* start = sm->cb->alloc_eapol ? sm->cb->alloc_eapol(sm->cb->ctx, 1, nullptr, 0, &len, &pos) : nullptr;
    if (!start) {
      fail(sm);
      return false;
    }
    if (sm->cb->send_l2) sm->cb->send_l2(sm->cb->ctx, sm->bssid, ETH_P_EAPOL, start, len);
    free(start);
    return false;
  }
  return true;
}

// The reply: a new SNonce when one is due, the temporary PTK from the PMK and both nonces, then
// message 2 with our own element; the ANonce kept once it is sent.
void replyMessage2(wpa_key_machine* sm, const KeyFrame& f) {
  // process3of4 sets renew_snonce after sending message 4. A repeated message 1 before message 3
  // therefore reuses the SNonce.
  if (sm->renew_snonce) {
    if (random_fill(sm->snonce, WPA_NONCE_LEN)) {
      wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Failed to get random data for SNonce");
      fail(sm);
      return;
    }
    sm->renew_snonce = 0;
  }
  // The PTK derived from the PMK, both addresses, the SNonce and message 1's ANonce goes into
  // tptk. sm->ptk stays untouched until a MIC verifies with tptk.
  if (wpa_derive_ptk(sm->pmk, sm->pmk_len, "Pairwise key expansion", sm->own_addr, sm->bssid, sm->snonce,
                     f.buf + OFF_NONCE, &sm->tptk, sm->key_mgmt, sm->pairwise_cipher) < 0) {
    fail(sm);
    return;
  }
  // Bytes 16-23 and 24-31 of the TKIP TK trade places, as installGtk does for a TKIP group key.
  if (sm->pairwise_cipher == WPA_CIPHER_TKIP) {
    uint8_t tmp[8];
    memcpy(tmp, sm->tptk.tk + 16, 8);
    memcpy(sm->tptk.tk + 16, sm->tptk.tk + 24, 8);
    memcpy(sm->tptk.tk + 24, tmp, 8);
    wpa_wipe(tmp, sizeof tmp);
  }
  // tptk_set lets verifyMic try the temporary key on message 3. The install-pending flag allows
  // exactly one PTK install per message 1/2 exchange.
  sm->tptk_set = 1;
  sm->handshake_flags |= WPA_HS_INSTALL_PENDING;
  // Our own element is message 2's key data, so message 2 cannot be built without it.
  if (!sm->own_ie) {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: No wpa_ie set - cannot generate msg 2/4");
    fail(sm);
    return;
  }
  // Message 2 carries the received version, Pairwise and MIC; never Secure or Ack.
  const uint16_t info = static_cast<uint16_t>(f.ver | KI_PAIRWISE | KI_MIC);
  if (sendReply(sm, f, sm->tptk, info, sm->snonce, sm->own_ie, sm->own_ie_len) < 0) {
    fail(sm);
    return;
  }
  // The ANonce is kept only after a successful send; process3of4 demands that message 3 carries
  // the same one.
  memcpy(sm->anonce, f.buf + OFF_NONCE, WPA_NONCE_LEN);
}

int process1of4(wpa_key_machine* sm, const uint8_t* src, const KeyFrame& f) {
  wpa_key_data_info ie{};
  // Always returns 1, whether the message was answered, dropped or ended in deauthentication.
  if (checkMessage1(sm, f, &ie) && choosePmk(sm, src, ie)) replyMessage2(sm, f);
  return 1;
}

int installPtk(wpa_key_machine* sm, const KeyFrame& f) {
  if (!wpa_cipher_valid_pairwise(sm->pairwise_cipher)) {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Unsupported pairwise cipher %d", sm->pairwise_cipher);
    return -1;
  }
  const int alg = wpa_cipher_driver_alg(sm->pairwise_cipher);
  const int keylen = wpa_cipher_key_length(sm->pairwise_cipher);
  const int rsclen = wpa_cipher_rsc_length(sm->pairwise_cipher);
  static const uint8_t kZeroRsc[8] = {};
  // RSN-like protocols install the PTK with a zero RSC, while WPA uses message 3's RSC field.
  const uint8_t* rsc = isRsnLike(sm) ? kZeroRsc : f.buf + OFF_RSC;
  // Installed at key index 0 as the transmit key for the BSSID.
  if (sm->cb->set_key(sm->cb->ctx, alg, sm->bssid, 0, 1, rsc, static_cast<size_t>(rsclen), sm->ptk.tk,
                      static_cast<size_t>(keylen)) < 0) {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Failed to set PTK to the driver (alg=%d keylen=%d bssid=" MACSTR ")", alg,
                   keylen, MAC2STR(sm->bssid));
    return -1;
  }
  // Wiping the TK after install leaves no copy in ptk.tk. Clearing install pending next makes a
  // repeated message 3 skip reinstalling.
  wpa_wipe(sm->ptk.tk, sizeof sm->ptk.tk);
  sm->handshake_flags &= static_cast<uint8_t>(~WPA_HS_INSTALL_PENDING);
  // When PTK rekeying is configured, each install restarts the timer. When it fires, it sends a
  // pairwise key request.
  if (sm->network.wpa_ptk_rekey) {
    eloop_remove_timeouts(wpa_ptk_rekey_timer, sm, nullptr);
    eloop_add_timeout(sm->network.wpa_ptk_rekey, 0, wpa_ptk_rekey_timer, sm, nullptr);
  }
  return 0;
}

// Reached only with the MIC bit set, so checkFrame has already verified the MIC with tptk or ptk.
int process3of4(wpa_key_machine* sm, const uint8_t* src, const KeyFrame& f) {
  setState(sm, WPA_4WAY_HANDSHAKE);
  wpa_key_data_info ie{};
  // Both WPA and RSN parse key data here. For WPA the key data is unencrypted and holds the AP's
  // element.
  if (wpa_parse_key_data_elements(f.data, f.data_len, &ie) < 0) {
    fail(sm);
    return 1;
  }
  if (ie.gtk && !(f.info & KI_ENCR_KEY_DATA)) {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: GTK IE in unencrypted key data");
    fail(sm);
    return 1;
  }
  if (checkElements(sm, src, ie) < 0) {
    fail(sm);
    return 1;
  }
  if (memcmp(sm->anonce, f.buf + OFF_NONCE, WPA_NONCE_LEN) != 0) {
    wpa_km_message(sm, WPA_MSG_WARNING,
                   "WPA: ANonce from message 1 of 4-Way Handshake differs from 3 of 4-Way Handshake - drop packet "
                   "(src=" MACSTR ")",
                   MAC2STR(sm->bssid));
    fail(sm);
    return 1;
  }
  // The key length field must match the pairwise cipher's key length exactly; for example, 16 for
  // a 16-byte cipher.
  const int keylen = be16(f.buf + OFF_KEY_LEN);
  if (keylen != wpa_cipher_key_length(sm->pairwise_cipher)) {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Invalid %s key length %d (src=" MACSTR ")",
                   wpa_cipher_name(sm->pairwise_cipher), keylen, MAC2STR(sm->bssid));
    fail(sm);
    return 1;
  }
  // Message 4 echoes message 3's Secure bit.
  const uint16_t info = static_cast<uint16_t>(f.ver | KI_PAIRWISE | KI_MIC | (f.info & KI_SECURE));
  if (sendReply(sm, f, sm->ptk, info, nullptr, nullptr, 0) < 0) {
    fail(sm);
    return 1;
  }
  sm->renew_snonce = 1;
  // Installs only when the Install bit is set, an install is pending and a pairwise cipher is in
  // use.
  if ((f.info & KI_INSTALL) && (sm->handshake_flags & WPA_HS_INSTALL_PENDING) &&
      sm->pairwise_cipher != WPA_CIPHER_NONE && installPtk(sm, f) < 0) {
    fail(sm);
    return 1;
  }
  if (f.info & KI_SECURE) {
    if (sm->cb->set_addr_protection) sm->cb->set_addr_protection(sm->cb->ctx, sm->bssid, 1, 1);
    eapol_set_port_valid(sm->eapol, 1);
  }
  setState(sm, WPA_GROUP_HANDSHAKE);
  // With no group key in use, negotiation completes now. With a GTK element, the key is installed
  // and then negotiation completes. With neither, the state stays WPA_GROUP_HANDSHAKE and waits
  // for a group message.
  if (sm->group_cipher == WPA_CIPHER_GTK_NOT_USED) {
    keyNegotiationComplete(sm, sm->bssid, f.info & KI_SECURE);
  } else if (ie.gtk) {
    GroupKey gd{};
    // The element holds two header bytes and then the key, and the key must fit 32 bytes. For
    // example, gtk_len 18 gives a 16-byte key.
    bool ok = ie.gtk_len >= 2 && ie.gtk_len - 2 <= sizeof gd.gtk;
    if (ok) {
      gd.gtk_len = static_cast<int>(ie.gtk_len - 2);
      gtkIndexAndTx(sm, ie.gtk[0], &gd);
      memcpy(gd.gtk, ie.gtk + 2, ie.gtk_len - 2);
      uint8_t rsc[8];
      memcpy(rsc, f.buf + OFF_RSC, 8);
      if (rscIsBogus(sm, rsc)) memset(rsc, 0, sizeof rsc);
      // Passing gtk_len as both lengths means only the cipher's exact key length passes.
      ok = checkGroupCipher(sm, gd.gtk_len, gd.gtk_len, &gd) == 0 && installGtk(sm, &gd, rsc) == 0;
    }
    wpa_wipe(&gd, sizeof gd);
    if (!ok) {
      wpa_km_message(sm, WPA_MSG_INFO, "RSN: Failed to configure GTK");
      fail(sm);
      return 1;
    }
    keyNegotiationComplete(sm, sm->bssid, f.info & KI_SECURE);
  }
  // Rekey offload is handed the keys only when this message carried a GTK element.
  if (ie.gtk && sm->cb->set_rekey_offload)
    sm->cb->set_rekey_offload(sm->cb->ctx, sm->ptk.kek, sm->ptk.kek_len, sm->ptk.kck, sm->ptk.kck_len,
                              sm->rx_replay_counter);
  // Suite B PMKSA entries are made here because they use the KCK of the just-verified PTK.
  if (sm->proto == WPA_PROTO_RSN && isSuiteB(sm)) {
    pmksa_entry* sa = pmksa_insert_entry(sm->pmksa, sm->pmk, sm->pmk_len, nullptr, sm->ptk.kck, sm->ptk.kck_len,
                                         sm->bssid, sm->own_addr, sm->network.network, sm->key_mgmt);
    if (!sm->cur_pmksa) sm->cur_pmksa = sa;
  }
  // This flag is what lets processGroup1 accept group messages.
  sm->handshake_flags |= WPA_HS_4WAY_DONE;
  return 1;
}

// The group key of a group message 1 into gd; -1 on any error (reported).
int groupKeyRsn(wpa_key_machine* sm, const KeyFrame& f, GroupKey* gd) {
  wpa_key_data_info ie{};
  if (wpa_parse_key_data_elements(f.data, f.data_len, &ie) < 0) return -1;
  if (!ie.gtk) {
    wpa_km_message(sm, WPA_MSG_INFO, "WPA: No GTK IE in Group Key msg 1/2");
    return -1;
  }
  if (!(f.info & KI_ENCR_KEY_DATA)) {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: GTK IE in unencrypted key data");
    return -1;
  }
  if (ie.gtk_len < 2) return -1;
  const int len = static_cast<int>(ie.gtk_len - 2);
  if (checkGroupCipher(sm, len, len, gd) < 0) return -1;
  gtkIndexAndTx(sm, ie.gtk[0], gd);
  // This length check runs after checkGroupCipher has already required the cipher's exact length.
  if (ie.gtk_len - 2 > sizeof gd->gtk) {
    wpa_km_message(sm, WPA_MSG_INFO, "RSN: Too long GTK in GTK IE (len=%lu)", static_cast<unsigned long>(ie.gtk_len - 2));
    return -1;
  }
  memcpy(gd->gtk, ie.gtk + 2, ie.gtk_len - 2);
  gd->gtk_len = len;
  return 0;
}

int groupKeyWpa(wpa_key_machine* sm, const KeyFrame& f, GroupKey* gd) {
  // In WPA group message 1 the key data is the encrypted key itself. AES wrap adds 8 bytes, so
  // version 2 has 8 bytes less room. Example: 40 bytes of data leave maxkeylen 32, which unwraps
  // as 4 blocks.
  size_t maxkeylen = f.data_len;
  if (f.ver == 2) {
    if (maxkeylen < 8) {
      wpa_km_message(sm, WPA_MSG_INFO, "WPA: Too short maxkeylen (%lu)", static_cast<unsigned long>(maxkeylen));
      return -1;
    }
    maxkeylen -= 8;
  }
  const size_t keylen = be16(f.buf + OFF_KEY_LEN);
  if (keylen > maxkeylen) return -1;
  if (checkGroupCipher(sm, static_cast<int>(keylen), static_cast<int>(maxkeylen), gd) < 0) return -1;
  gd->gtk_len = static_cast<int>(keylen);
  // WPA carries the group key index in key info bits 4-5.
  gd->keyidx = (f.info & KI_INDEX_MASK) >> KI_INDEX_SHIFT;
  // Version 1 uses RC4 keyed with IV followed by KEK, skipping the first 256 keystream bytes. It
  // decrypts into a local 32-byte buffer and keeps the first keylen bytes.
  if (f.ver == 1 && sm->ptk.kek_len == 16) {
    if (f.data_len > 32) {
      wpa_km_message(sm, WPA_MSG_WARNING, "WPA: RC4 key data too long (%lu)", static_cast<unsigned long>(f.data_len));
      return -1;
    }
    uint8_t ek[32], data[32];
    memcpy(ek, f.buf + OFF_IV, 16);
    memcpy(ek + 16, sm->ptk.kek, 16);
    memcpy(data, f.data, f.data_len);
    const int ret = crypto_rc4_skip(ek, 32, 256, data, f.data_len);
    if (ret == 0) memcpy(gd->gtk, data, keylen);
    wpa_wipe(ek, sizeof ek);
    wpa_wipe(data, sizeof data);
    if (ret) {
      wpa_km_message(sm, WPA_MSG_ERROR, "WPA: RC4 failed");
      return -1;
    }
  } else if (f.ver == 2) {
    // Unwrap works in 8-byte blocks and writes maxkeylen bytes, so maxkeylen must be a multiple of
    // 8 and at most 32.
    if (maxkeylen % 8) {
      wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Unsupported AES-WRAP len %lu", static_cast<unsigned long>(maxkeylen));
      return -1;
    }
    if (maxkeylen > sizeof gd->gtk) {
      wpa_km_message(sm, WPA_MSG_WARNING, "WPA: AES-WRAP key data too long (keydatalen=%lu maxkeylen=%lu)",
                     static_cast<unsigned long>(f.data_len), static_cast<unsigned long>(maxkeylen));
      return -1;
    }
    if (crypto_aes_key_unwrap(sm->ptk.kek, sm->ptk.kek_len, maxkeylen / 8, f.data, gd->gtk)) {
      wpa_km_message(sm, WPA_MSG_WARNING, "WPA: AES unwrap failed - could not decrypt GTK");
      return -1;
    }
  } else {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Unsupported key_info type %d", f.ver);
    return -1;
  }
  // In WPA group messages the Install bit serves as the transmit flag.
  gd->tx = (f.info & KI_INSTALL) ? 1 : 0;
  if (gd->tx && sm->pairwise_cipher != WPA_CIPHER_NONE) {
    wpa_km_message(sm, WPA_MSG_INFO, "WPA: Tx bit set for GTK, but pairwise keys are used - ignore Tx bit");
    gd->tx = 0;
  }
  return 0;
}

int processGroup1(wpa_key_machine* sm, const uint8_t* src, const KeyFrame& f) {
  (void)src;
  // SMK frames are dropped silently; like every path here, this returns 1.
  if (f.info & KI_SMK) return 1;
  if (!(f.info & KI_MIC)) {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: EAPOL-Key (Group) without Mic bit - dropped");
    return 1;
  }
  // A group message before the 4-way handshake finished is treated as fatal.
  if (!(sm->handshake_flags & WPA_HS_4WAY_DONE)) {
    wpa_km_message(sm, WPA_MSG_INFO, "WPA: Group Key Handshake started prior to completion of 4-way handshake");
    fail(sm);
    return 1;
  }
  // The state is read before processing, so a rekey after completion can return to WPA_COMPLETED
  // instead of completing negotiation again.
  const int rekey = getState(sm);
  GroupKey gd{};
  const int ret = isRsnLike(sm) ? groupKeyRsn(sm, f, &gd) : groupKeyWpa(sm, f, &gd);
  // The state changes to WPA_GROUP_HANDSHAKE even when key extraction failed.
  setState(sm, WPA_GROUP_HANDSHAKE);
  if (ret < 0) {
    wpa_wipe(&gd, sizeof gd);
    fail(sm);
    return 1;
  }
  uint8_t rsc[8];
  memcpy(rsc, f.buf + OFF_RSC, 8);
  if (rscIsBogus(sm, rsc)) memset(rsc, 0, sizeof rsc);
  if (installGtk(sm, &gd, rsc) < 0) {
    wpa_wipe(&gd, sizeof gd);
    fail(sm);
    return 1;
  }
  wpa_wipe(&gd, sizeof gd);
  // Group message 2 carries MIC, Secure, the version and the received key index bits.
  const uint16_t info = static_cast<uint16_t>(KI_MIC | KI_SECURE | f.ver | (f.info & KI_INDEX_MASK));
  if (sendReply(sm, f, sm->ptk, info, nullptr, nullptr, 0) < 0) {
    fail(sm);
    return 1;
  }
  if (rekey == WPA_COMPLETED) {
    wpa_km_message(sm, WPA_MSG_INFO, "WPA: Group rekeying completed with " MACSTR " [GTK=%s]", MAC2STR(sm->bssid),
                   wpa_cipher_name(sm->group_cipher));
    if (sm->cb->cancel_auth_timeout) sm->cb->cancel_auth_timeout(sm->cb->ctx);
    setState(sm, rekey);
  } else {
    keyNegotiationComplete(sm, sm->bssid, f.info & KI_SECURE);
  }
  // Rekey offload receives the current KEK, KCK and replay counter after every successful group
  // message.
  if (sm->cb->set_rekey_offload)
    sm->cb->set_rekey_offload(sm->cb->ctx, sm->ptk.kek, sm->ptk.kek_len, sm->ptk.kck, sm->ptk.kck_len,
                              sm->rx_replay_counter);
  return 1;
}

// Checks the MIC of a frame whose MIC field is zeroed; the temporary PTK is promoted when it
// verifies. -1: drop.
int verifyMic(wpa_key_machine* sm, KeyFrame& f) {
  const size_t m = micLen(sm);
  // The MIC field is zeroed in the private copy before computing, because the MIC covers the frame
  // with a zero MIC field.
  uint8_t received[24], mic[24];
  memcpy(received, f.buf + OFF_MIC, m);
  memset(f.buf + OFF_MIC, 0, m);
  bool ok = false;
  // The temporary PTK is tried first. On success it becomes sm->ptk and tptk is wiped; on failure
  // the current PTK, if any, is tried.
  if (sm->tptk_set) {
    if (wpa_compute_key_mic(sm->tptk.kck, sm->tptk.kck_len, sm->key_mgmt, f.ver, f.buf, f.len, mic) == 0 &&
        wpa_const_time_compare(mic, received, m) == 0) {
      sm->ptk = sm->tptk;
      wpa_wipe(&sm->tptk, sizeof sm->tptk);
      sm->ptk_set = 1;
      sm->tptk_set = 0;
      ok = true;
    } else {
      wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Invalid EAPOL-Key MIC when using TPTK - ignoring TPTK");
    }
  }
  if (!ok && !sm->ptk_set) {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Could not verify EAPOL-Key MIC - dropping packet");
    return -1;
  }
  if (!ok && (wpa_compute_key_mic(sm->ptk.kck, sm->ptk.kck_len, sm->key_mgmt, f.ver, f.buf, f.len, mic) < 0 ||
              wpa_const_time_compare(mic, received, m) != 0)) {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Invalid EAPOL-Key MIC - dropping packet");
    return -1;
  }
  // The replay counter is recorded only after a verified MIC; frames without the MIC bit never
  // move it.
  memcpy(sm->rx_replay_counter, f.buf + OFF_REPLAY, 8);
  sm->rx_replay_counter_set = 1;
  return 0;
}

// Decrypts the key data in place (RSN and OSEN); -1: drop.
int decryptKeyData(wpa_key_machine* sm, KeyFrame& f) {
  if (!sm->ptk_set) {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: PTK not available, cannot decrypt EAPOL-Key Key Data");
    return -1;
  }
  // Version 1 with a 16-byte KEK decrypts with RC4 in place, and the length is unchanged.
  if (f.ver == 1 && sm->ptk.kek_len == 16) {
    uint8_t ek[32];
    memcpy(ek, f.buf + OFF_IV, 16);
    memcpy(ek + 16, sm->ptk.kek, 16);
    const int ret = crypto_rc4_skip(ek, 32, 256, f.data, f.data_len);
    wpa_wipe(ek, sizeof ek);
    if (ret) {
      wpa_km_message(sm, WPA_MSG_ERROR, "WPA: RC4 failed");
      return -1;
    }
    return 0;
  }
  // AES unwrap applies to versions 2 and 3, OSEN and Suite B. Example: 56 wrapped bytes give 48
  // plaintext bytes in 6 blocks.
  if (f.ver == 2 || f.ver == 3 || sm->key_mgmt == WPA_KEY_MGMT_OSEN || isSuiteB(sm)) {
    if (f.data_len < 8 || f.data_len % 8) {
      wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Unsupported AES-WRAP len %u", static_cast<unsigned>(f.data_len));
      return -1;
    }
    const size_t plain_len = f.data_len - 8;
    // One byte is allocated when the plaintext is empty (8 wrapped bytes), so a null result means
    // only that memory ran out.
    auto* plain = static_cast<uint8_t*>(malloc(plain_len ? plain_len : 1));
    if (!plain) {
      wpa_km_message(sm, WPA_MSG_WARNING, "WPA: No memory for AES-UNWRAP buffer");
      return -1;
    }
    if (crypto_aes_key_unwrap(sm->ptk.kek, sm->ptk.kek_len, plain_len / 8, f.data, plain)) {
      wpa_clear_free(plain, plain_len);
      wpa_km_message(sm, WPA_MSG_WARNING, "WPA: AES unwrap failed - could not decrypt EAPOL-Key key data");
      return -1;
    }
    // The plaintext overwrites the start of the key data, and the data length shrinks to it.
    memcpy(f.data, plain, plain_len);
    wpa_clear_free(plain, plain_len);
    f.data_len = plain_len;
    return 0;
  }
  wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Unsupported key_info type %d", f.ver);
  return -1;
}

// The checks after the copy was made: -1 drop, 0 go on.
int checkFrame(wpa_key_machine* sm, KeyFrame& f) {
  const size_t m = micLen(sm);
  // The caller has already ensured f.len is at least 4 + bareBody, so neither subtraction below
  // can wrap.
  const size_t body = f.len - 4;
  f.data_len = be16(f.buf + OFF_MIC + m);
  f.data = f.buf + OFF_MIC + m + 2;
  // The key data must fit after the fixed fields. Example: with a 16-byte MIC and a body of 117
  // bytes, data_len can be at most 22.
  if (f.data_len > body - bareBody(sm)) {
    wpa_km_message(sm, WPA_MSG_INFO, "WPA: Invalid EAPOL-Key frame - key_data overflow (%u > %u)",
                   static_cast<unsigned>(f.data_len), static_cast<unsigned>(body - bareBody(sm)));
    return -1;
  }
  // Lower-layer success is reported for every frame that passes the length check, before any
  // version, replay or MIC check.
  eapol_lower_layer_success(sm->eapol, 0);
  f.info = be16(f.buf + OFF_KEY_INFO);
  f.ver = f.info & KI_TYPE_MASK;
  const bool osen = sm->key_mgmt == WPA_KEY_MGMT_OSEN;
  // Versions 1 and 2 are accepted in general; OSEN and Suite B then demand version 0 instead.
  if (f.ver != 1 && f.ver != 2 && !isSuiteB(sm) && !osen) {
    wpa_km_message(sm, WPA_MSG_INFO, "WPA: Unsupported EAPOL-Key descriptor version %d", f.ver);
    return -1;
  }
  if (osen && f.ver != 0) {
    wpa_km_message(sm, WPA_MSG_INFO, "OSEN: Unsupported EAPOL-Key descriptor version %d", f.ver);
    return -1;
  }
  if (isSuiteB(sm) && f.ver != 0) {
    wpa_km_message(sm, WPA_MSG_INFO, "RSN: Unsupported EAPOL-Key descriptor version %d (expected AKM defined = 0)",
                   f.ver);
    return -1;
  }
  if (!isSuiteB(sm)) {
    // A 16-byte-block pairwise cipher requires version 2, except on group messages when the group
    // cipher is not CCMP. GCMP always requires version 2.
    if (sm->pairwise_cipher == WPA_CIPHER_CCMP && f.ver != 2) {
      wpa_km_message(sm, WPA_MSG_INFO, "WPA: CCMP is used, but EAPOL-Key descriptor version (%d) is not 2", f.ver);
      if (sm->group_cipher != WPA_CIPHER_CCMP && !(f.info & KI_PAIRWISE)) {
        wpa_km_message(sm, WPA_MSG_INFO, "WPA: Backwards compatibility: allow invalid version for non-CCMP group keys");
      } else {
        return -1;
      }
    } else if (sm->pairwise_cipher == WPA_CIPHER_GCMP && f.ver != 2) {
      wpa_km_message(sm, WPA_MSG_INFO, "WPA: GCMP is used, but EAPOL-Key descriptor version (%d) is not 2", f.ver);
      return -1;
    }
  }
  // memcmp compares the 8 bytes as a big-endian number, so an equal or lower counter is dropped.
  // No comparison happens until a verified frame has set a counter.
  if (sm->rx_replay_counter_set && memcmp(f.buf + OFF_REPLAY, sm->rx_replay_counter, 8) <= 0) {
    wpa_km_message(sm, WPA_MSG_WARNING, "WPA: EAPOL-Key Replay Counter did not increase - dropping packet");
    return -1;
  }
  // Either Ack or SMK must be set. Frames with the Request bit are meant for the AP and are
  // dropped here.
  if (!(f.info & (KI_ACK | KI_SMK))) {
    wpa_km_message(sm, WPA_MSG_INFO, "WPA: No Ack bit in key_info");
    return -1;
  }
  if (f.info & KI_REQUEST) {
    wpa_km_message(sm, WPA_MSG_INFO, "WPA: EAPOL-Key with Request bit - dropped");
    return -1;
  }
  // The MIC is verified before any decryption. Encrypted key data is decrypted even without the
  // MIC bit, but decryptKeyData still needs a PTK.
  if ((f.info & KI_MIC) && verifyMic(sm, f) < 0) return -1;
  if ((f.info & KI_ENCR_KEY_DATA) && isRsnLike(sm) && decryptKeyData(sm, f) < 0) return -1;
  return 0;
}

}  // namespace

// The PTK rekey timer asks for a pairwise rekey without the Error bit.
void wpa_ptk_rekey_timer(void* eloop_ctx, void*) {
  wpa_send_key_request(static_cast<wpa_key_machine*>(eloop_ctx), 0, 1);
}

// Returns -1 for missing arguments, a failed copy or a failed check. Returns 0 when the frame is
// no EAPOL-Key frame this machine handles, and the handler's 1 otherwise.
int wpa_receive_eapol_key(wpa_key_machine* sm, const uint8_t* src, const uint8_t* buf, size_t len) {
  if (!sm || !buf || !src) return -1;
  const size_t m = micLen(sm);
  // Too short for the fixed fields; with a 16-byte MIC the minimum is 99 bytes.
  if (len < 4 + bareBody(sm)) return 0;
  const size_t body = be16(buf + 2);
  // The header's body length must fit the buffer and cover the fixed fields; bytes past it are
  // ignored.
  if (buf[1] != EAPOL_KEY || body > len - 4 || body < bareBody(sm)) return 0;
  KeyFrame f{};
  f.len = body + 4;
  f.buf = static_cast<uint8_t*>(malloc(f.len));
  if (!f.buf) return -1;
  memcpy(f.buf, buf, f.len);
  int ret;
  if (f.buf[OFF_DESC] != DESC_RSN && f.buf[OFF_DESC] != DESC_WPA) {
    ret = 0;
  } else if (checkFrame(sm, f) < 0) {
    ret = -1;
  } else if (f.info & KI_PAIRWISE) {
    // A pairwise message with a nonzero key index is dropped.
    if (f.info & KI_INDEX_MASK) {
      wpa_km_message(sm, WPA_MSG_WARNING, "WPA: Ignored EAPOL-Key (Pairwise) with non-zero key index");
      ret = -1;
    } else {
      // The MIC bit tells message 3 from message 1.
      ret = (f.info & KI_MIC) ? process3of4(sm, src, f) : process1of4(sm, src, f);
    }
  } else {
    // Every message without the Pairwise bit goes to the group handler.
    ret = processGroup1(sm, src, f);
  }
  (void)m;
  wpa_clear_free(f.buf, f.len);
  return ret;
}

void wpa_send_key_request(wpa_key_machine* sm, int error, int pairwise) {
  if (!sm) return;
  int ver;
  // Version 0 for OSEN and Suite B, 3 for AKMs in that mask, 1 when the pairwise cipher is TKIP,
  // and 2 otherwise.
  if (sm->key_mgmt == WPA_KEY_MGMT_OSEN || isSuiteB(sm))
    ver = 0;
  else if (sm->key_mgmt & 0x189e0)
    ver = 3;
  else if (sm->pairwise_cipher == WPA_CIPHER_TKIP)
    ver = 1;
  else
    ver = 2;
  uint8_t bssid[6];
  // Requests go to the address get_bssid returns now, not to sm->bssid. Without it nothing is
  // sent.
  if (!sm->cb->get_bssid || sm->cb->get_bssid(sm->cb->ctx, bssid) < 0) {
    wpa_km_message(sm, WPA_MSG_WARNING, "Failed to read BSSID for EAPOL-Key request");
    return;
  }
  size_t msg_len = 0;
  uint8_t* body = nullptr;
  uint8_t* msg = allocKey(sm, bareBody(sm), &msg_len, &body);
  if (!msg) return;
  uint8_t* key = msg;
  key[OFF_DESC] = isRsnLike(sm) ? DESC_RSN : DESC_WPA;
  unsigned info = static_cast<unsigned>(ver) | KI_REQUEST;
  // MIC and Secure are set only once a PTK exists. Before that the request goes out with no MIC,
  // since sendEapolKey gets a null MIC position.
  if (sm->ptk_set) info |= KI_MIC | KI_SECURE;
  if (error) info |= KI_ERROR;
  if (pairwise) info |= KI_PAIRWISE;
  putBe16(key + OFF_KEY_INFO, info);
  // The current request counter goes into the frame, then the stored one is incremented as an
  // 8-byte big-endian number with carry: …00 ff becomes …01 00.
  memcpy(key + OFF_REPLAY, sm->request_counter, 8);
  for (int i = 7; i >= 0 && ++sm->request_counter[i] == 0; i--) {
  }
  wpa_km_message(sm, WPA_MSG_INFO, "WPA: Sending EAPOL-Key Request (error=%d pairwise=%d ptk_set=%d len=%lu)", error,
                 pairwise, sm->ptk_set, static_cast<unsigned long>(msg_len));
  // The send result is ignored; the frame is freed either way.
  sendEapolKey(sm, sm->ptk.kck, sm->ptk.kck_len, ver, bssid, msg, msg_len, sm->ptk_set ? key + OFF_MIC : nullptr);
}
