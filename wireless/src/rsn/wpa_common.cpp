// WPA/RSN vocabulary: one table of ciphers and one of key-management methods drive every lookup.
#include "rsn/wpa_common.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "crypto/crypto.h"
#include "utils/os.h"

namespace {

// Zero marks a table slot with no selector. Every selector built here has a non-zero OUI in its
// upper bits, so zero never collides; for example, rsn(0) is 0x000fac00.
constexpr uint32_t kNoSelector = 0;

// rsn_written is what wpa_cipher_suite_selector emits and rsn_recognised what
// wpa_rsn_suite_to_cipher accepts. They differ only for AES_128_CMAC, which is written as rsn(6)
// but not recognised, so parsing rsn(6) gives 0.
struct CipherRow {
  int bit;
  const char* name;
  uint32_t rsn_written;
  uint32_t rsn_recognised;
  uint32_t wpa;
  // key_len sizes the TK in wpa_derive_ptk. key_len, rsc_len and alg are returned by their
  // getters, and are 0 for the WEP and NONE rows.
  int key_len;
  int rsc_len;
  int alg;
};

// constexpr, so the tables below are built at compile time.
constexpr uint32_t rsn(uint32_t type) { return wpa_selector(WPA_OUI_RSN, type); }
constexpr uint32_t wpa(uint32_t type) { return wpa_selector(WPA_OUI_WPA, type); }

// Each bit appears once, so cipherRow finds at most one row; table order matters only to the scan
// in wpa_rsn_suite_to_cipher.
const CipherRow kCiphers[] = {
    {WPA_CIPHER_NONE, "NONE", rsn(0), rsn(0), wpa(0), 0, 0, 0},
    {WPA_CIPHER_WEP40, "WEP-40", kNoSelector, kNoSelector, kNoSelector, 0, 0, 0},
    {WPA_CIPHER_WEP104, "WEP-104", kNoSelector, kNoSelector, kNoSelector, 0, 0, 0},
    {WPA_CIPHER_TKIP, "TKIP", rsn(2), rsn(2), wpa(2), 32, 6, 2},
    {WPA_CIPHER_CCMP, "CCMP", rsn(4), rsn(4), wpa(4), 16, 6, 3},
    {WPA_CIPHER_AES_128_CMAC, "UNKNOWN", rsn(6), kNoSelector, kNoSelector, 16, 0, 4},
    {WPA_CIPHER_GCMP, "GCMP", rsn(8), rsn(8), kNoSelector, 16, 6, 6},
    {WPA_CIPHER_GCMP_256, "GCMP-256", rsn(9), rsn(9), kNoSelector, 32, 6, 9},
    {WPA_CIPHER_CCMP_256, "CCMP-256", rsn(10), rsn(10), kNoSelector, 32, 6, 10},
    {WPA_CIPHER_BIP_GMAC_128, "UNKNOWN", rsn(11), rsn(11), kNoSelector, 16, 0, 11},
    {WPA_CIPHER_BIP_GMAC_256, "UNKNOWN", rsn(12), rsn(12), kNoSelector, 32, 0, 12},
    {WPA_CIPHER_BIP_CMAC_256, "UNKNOWN", rsn(13), rsn(13), kNoSelector, 32, 0, 13},
    {WPA_CIPHER_GTK_NOT_USED, "GTK_NOT_USED", rsn(7), rsn(7), kNoSelector, 0, 0, 0},
};

// Exact match of a single bit: a mask such as CCMP|TKIP finds no row, and callers fall back to
// "UNKNOWN" or 0.
const CipherRow* cipherRow(int bit) {
  for (const CipherRow& row : kCiphers) {
    if (row.bit == bit) return &row;
  }
  return nullptr;
}

// The order in which one cipher is taken from a mask of several for its selector.
const int kSelectorOrder[] = {WPA_CIPHER_CCMP_256,     WPA_CIPHER_GCMP_256,     WPA_CIPHER_CCMP,
                              WPA_CIPHER_GCMP,         WPA_CIPHER_TKIP,         WPA_CIPHER_NONE,
                              WPA_CIPHER_GTK_NOT_USED, WPA_CIPHER_AES_128_CMAC, WPA_CIPHER_BIP_GMAC_128,
                              WPA_CIPHER_BIP_GMAC_256, WPA_CIPHER_BIP_CMAC_256};

// wpa_key_mgmt_name chooses among the names by proto; kNoSelector means the method has no selector
// in that form.
struct KeyMgmtRow {
  int bit;
  const char* name;      // protocol WPA (and any other)
  const char* name_rsn;  // protocol 2, or null for the same text
  const char* name_both; // protocol 3, or null for the same text
  uint32_t akm_rsn;      // RSN and OSEN
  uint32_t akm_wpa;
};

// The FT and SHA256 bits have no row, so they get "UNKNOWN" as a name and 0 as a selector.
const KeyMgmtRow kKeyMgmt[] = {
    {WPA_KEY_MGMT_IEEE8021X, "WPA/IEEE 802.1X/EAP", "WPA2/IEEE 802.1X/EAP", "WPA2+WPA/IEEE 802.1X/EAP", rsn(1), wpa(1)},
    {WPA_KEY_MGMT_PSK, "WPA-PSK", "WPA2-PSK", "WPA2-PSK+WPA-PSK", rsn(2), wpa(2)},
    {WPA_KEY_MGMT_NONE, "NONE", nullptr, nullptr, kNoSelector, kNoSelector},
    {WPA_KEY_MGMT_IEEE8021X_NO_WPA, "IEEE 802.1X (no WPA)", nullptr, nullptr, kNoSelector, kNoSelector},
    {WPA_KEY_MGMT_WPA_NONE, "WPA-NONE", nullptr, nullptr, kNoSelector, wpa(0)},
    {WPA_KEY_MGMT_WPS, "WPS", nullptr, nullptr, kNoSelector, kNoSelector},
    {WPA_KEY_MGMT_SAE, "SAE", nullptr, nullptr, kNoSelector, kNoSelector},
    {WPA_KEY_MGMT_FT_SAE, "FT-SAE", nullptr, nullptr, kNoSelector, kNoSelector},
    {WPA_KEY_MGMT_CCKM, "UNKNOWN", nullptr, nullptr, wpa_selector(WPA_OUI_CCKM, 0), wpa_selector(WPA_OUI_CCKM, 0)},
    {WPA_KEY_MGMT_OSEN, "OSEN", nullptr, nullptr, kNoSelector, kNoSelector},
    {WPA_KEY_MGMT_IEEE8021X_SUITE_B, "WPA2-EAP-SUITE-B", nullptr, nullptr, rsn(11), kNoSelector},
    {WPA_KEY_MGMT_IEEE8021X_SUITE_B_192, "WPA2-EAP-SUITE-B-192", nullptr, nullptr, rsn(12), kNoSelector},
};

const KeyMgmtRow* keyMgmtRow(int bit) {
  for (const KeyMgmtRow& row : kKeyMgmt) {
    if (row.bit == bit) return &row;
  }
  return nullptr;
}

// Cipher list words in the order they are recognised.
struct CipherWord {
  const char* word;
  int bit;
};
// Each word is compared against every entry, so a word's bit comes from its exact match. WEP and
// GTK_NOT_USED parse here, but kCipherWritten never writes them back.
const CipherWord kCipherWords[] = {
    {"CCMP-256", WPA_CIPHER_CCMP_256}, {"GCMP-256", WPA_CIPHER_GCMP_256}, {"CCMP", WPA_CIPHER_CCMP},
    {"GCMP", WPA_CIPHER_GCMP},         {"TKIP", WPA_CIPHER_TKIP},         {"WEP104", WPA_CIPHER_WEP104},
    {"WEP40", WPA_CIPHER_WEP40},       {"NONE", WPA_CIPHER_NONE},         {"GTK_NOT_USED", WPA_CIPHER_GTK_NOT_USED},
};
// What the list writer renders, in its order.
const CipherWord kCipherWritten[] = {
    {"CCMP-256", WPA_CIPHER_CCMP_256}, {"GCMP-256", WPA_CIPHER_GCMP_256}, {"CCMP", WPA_CIPHER_CCMP},
    {"GCMP", WPA_CIPHER_GCMP},         {"TKIP", WPA_CIPHER_TKIP},         {"NONE", WPA_CIPHER_NONE},
};

// The counts, the version and the capabilities are little-endian; suite selectors are read
// big-endian with wpa_read_be32.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The suite lists after the group suite, shared by both element forms. pos/left point past the
// group suite; map turns one selector into key-management bits.
template <typename PairwiseFn, typename AkmFn>
int parseSuiteLists(const uint8_t* pos, size_t left, wpa_element_info* info, PairwiseFn pairwise, AkmFn akm,
                    bool rsnForm) {
  // Each optional field needs 2 bytes. Running out exactly at a field boundary succeeds and keeps
  // the caller's defaults, while one stray byte where a count belongs fails with -5 or -7.
  if (left >= 2) {
    const size_t count = le16(pos);
    pos += 2;
    left -= 2;
    // A count of 0, or more suites than whole 4-byte entries left, is rejected. For example, count
    // 3 with 10 bytes left gives 10/4 = 2 < 3, so -4.
    if (count == 0 || left / 4 < count) return -4;
    // The default is cleared only once a list is present; unknown selectors add 0, so a list of
    // only unknown suites leaves the mask 0.
    info->pairwise_cipher = 0;
    for (size_t i = 0; i < count; i++, pos += 4, left -= 4) info->pairwise_cipher |= pairwise(pos);
  } else if (left == 1) {
    return -5;
  }
  if (left >= 2) {
    const size_t count = le16(pos);
    pos += 2;
    left -= 2;
    if (count == 0 || left / 4 < count) return -6;
    info->key_mgmt = 0;
    for (size_t i = 0; i < count; i++, pos += 4, left -= 4) info->key_mgmt |= akm(wpa_read_be32(pos));
  } else if (left == 1) {
    return -7;
  }
  // A single trailing byte here is ignored rather than treated as an error.
  if (left >= 2) {
    info->capabilities = le16(pos);
    pos += 2;
    left -= 2;
  }
  // Only the RSN form carries PMKIDs. A count of 0 is accepted, and bytes after the listed PMKIDs
  // are not examined; pmkid points into the caller's element.
  if (rsnForm && left >= 2) {
    const size_t count = le16(pos);
    pos += 2;
    left -= 2;
    // For example, count 2 needs 32 bytes; 31 left gives 1 < 2, so -9.
    if (left / WPA_PMKID_LEN < count) return -9;
    info->num_pmkid = count;
    info->pmkid = pos;
  }
  return 0;
}

}  // namespace

// Only this pair has a combined name; any other multi-bit mask is "UNKNOWN".
const char* wpa_cipher_name(int cipher) {
  if (cipher == (WPA_CIPHER_CCMP | WPA_CIPHER_TKIP)) return "CCMP+TKIP";
  const CipherRow* row = cipherRow(cipher);
  return row ? row->name : "UNKNOWN";
}

// proto 3 prefers name_both and RSN prefers name_rsn; every other proto, OSEN included, and any
// row without the variant use name. For example, PSK gives "WPA2-PSK+WPA-PSK" with proto 3 and
// "WPA2-PSK" with RSN.
const char* wpa_key_mgmt_name(int key_mgmt, int proto) {
  const KeyMgmtRow* row = keyMgmtRow(key_mgmt);
  if (!row) return "UNKNOWN";
  if (proto == (WPA_PROTO_RSN | WPA_PROTO_WPA) && row->name_both) return row->name_both;
  if (proto == WPA_PROTO_RSN && row->name_rsn) return row->name_rsn;
  return row->name;
}

int wpa_cipher_key_length(int cipher) {
  const CipherRow* row = cipherRow(cipher);
  return row ? row->key_len : 0;
}

int wpa_cipher_rsc_length(int cipher) {
  const CipherRow* row = cipherRow(cipher);
  return row ? row->rsc_len : 0;
}

int wpa_cipher_driver_alg(int cipher) {
  const CipherRow* row = cipherRow(cipher);
  return row ? row->alg : 0;
}

// Answers for the first bit of the mask in kSelectorOrder, so CCMP|TKIP gives CCMP's selector;
// bits not listed there, such as WEP, give kNoSelector.
uint32_t wpa_cipher_suite_selector(int proto, int cipher) {
  for (int bit : kSelectorOrder) {
    if (!(cipher & bit)) continue;
    const CipherRow* row = cipherRow(bit);
    if (proto == WPA_PROTO_WPA && row->wpa != kNoSelector) return row->wpa;
    return row->rsn_written;
  }
  return kNoSelector;
}

// Rows without a recognised selector are skipped; an unknown selector gives 0.
int wpa_rsn_suite_to_cipher(const uint8_t* selector) {
  const uint32_t s = wpa_read_be32(selector);
  for (const CipherRow& row : kCiphers) {
    if (row.rsn_recognised != kNoSelector && row.rsn_recognised == s) return row.bit;
  }
  return 0;
}

// WPA elements can name only these three ciphers; anything else gives 0.
int wpa_v1_suite_to_cipher(const uint8_t* selector) {
  const uint32_t s = wpa_read_be32(selector);
  if (s == wpa(0)) return WPA_CIPHER_NONE;
  if (s == wpa(2)) return WPA_CIPHER_TKIP;
  if (s == wpa(4)) return WPA_CIPHER_CCMP;
  return 0;
}

// Exact single bits only, so masks are never valid pairwise ciphers, and neither is NONE.
int wpa_cipher_valid_pairwise(int cipher) {
  return cipher == WPA_CIPHER_CCMP_256 || cipher == WPA_CIPHER_GCMP_256 || cipher == WPA_CIPHER_CCMP ||
         cipher == WPA_CIPHER_GCMP || cipher == WPA_CIPHER_TKIP;
}

// NONE is not a valid group cipher, so wpa_parse_rsn_element rejects an element naming it.
int wpa_cipher_valid_group(int cipher) {
  return wpa_cipher_valid_pairwise(cipher) || cipher == WPA_CIPHER_GTK_NOT_USED;
}

// OSEN takes the RSN selector except for PSK, which gets none; every other proto, including 3,
// takes the WPA selector.
uint32_t wpa_akm_suite_selector(int proto, int key_mgmt) {
  const KeyMgmtRow* row = keyMgmtRow(key_mgmt);
  if (!row) return kNoSelector;
  if (proto == WPA_PROTO_RSN) return row->akm_rsn;
  if (proto == WPA_PROTO_OSEN) return key_mgmt == WPA_KEY_MGMT_PSK ? kNoSelector : row->akm_rsn;
  return row->akm_wpa;
}

// The defaults are written before any check, so even a failed call leaves RSN, CCMP/CCMP and
// IEEE8021X in info. An element ending right after its header succeeds with exactly these values.
// Returns -1 when short or with a bad group, -2 for a bad header, -3 for a truncated group suite,
// and the codes of parseSuiteLists.
int wpa_parse_rsn_element(const uint8_t* element, size_t length, wpa_element_info* info) {
  memset(info, 0, sizeof *info);
  info->proto = WPA_PROTO_RSN;
  info->pairwise_cipher = WPA_CIPHER_CCMP;
  info->group_cipher = WPA_CIPHER_CCMP;
  info->key_mgmt = WPA_KEY_MGMT_IEEE8021X;
  if (length < 4) return -1;
  const uint8_t* pos;
  // The OSEN form is told by the WFA selector after the length byte and has no version field, so
  // its suites start at byte 6. Otherwise the first byte must be 48, the length byte must be
  // length - 2, and the version must be 1.
  if (length >= 6 && element[1] >= 4 && element[1] == length - 2 &&
      wpa_read_be32(element + 2) == wpa_selector(WPA_OUI_WFA, 0x12)) {
    info->proto = WPA_PROTO_OSEN;
    pos = element + 6;
  } else {
    if (element[0] != 48 || element[1] != length - 2 || le16(element + 2) != 1) return -2;
    pos = element + 4;
  }
  size_t left = length - static_cast<size_t>(pos - element);
  if (left == 0) return 0;
  if (left < 4) return -3;
  info->group_cipher = wpa_rsn_suite_to_cipher(pos);
  // Unknown group suites map to 0 and fail here, as NONE does.
  if (!wpa_cipher_valid_group(info->group_cipher)) return -1;
  pos += 4;
  left -= 4;
  return parseSuiteLists(
      pos, left, info, [](const uint8_t* p) { return wpa_rsn_suite_to_cipher(p); },
      [](uint32_t s) -> int {
        // The RSN/OSEN AKM mapper knows five selectors; any other adds nothing to key_mgmt.
        if (s == rsn(1)) return WPA_KEY_MGMT_IEEE8021X;
        if (s == rsn(2)) return WPA_KEY_MGMT_PSK;
        if (s == rsn(11)) return WPA_KEY_MGMT_IEEE8021X_SUITE_B;
        if (s == rsn(12)) return WPA_KEY_MGMT_IEEE8021X_SUITE_B_192;
        if (s == wpa_selector(WPA_OUI_WFA, 1)) return WPA_KEY_MGMT_OSEN;
        return 0;
      },
      true);
}

// Defaults are TKIP/TKIP/IEEE8021X, set before the checks as in the RSN parser; the header takes 8
// bytes.
int wpa_parse_wpa_v1_element(const uint8_t* element, size_t length, wpa_element_info* info) {
  memset(info, 0, sizeof *info);
  info->proto = WPA_PROTO_WPA;
  info->pairwise_cipher = WPA_CIPHER_TKIP;
  info->group_cipher = WPA_CIPHER_TKIP;
  info->key_mgmt = WPA_KEY_MGMT_IEEE8021X;
  if (length < 8) return -1;
  if (element[0] != 221 || element[1] != length - 2 || wpa_read_be32(element + 2) != wpa(1) ||
      le16(element + 6) != 1)
    return -2;
  const uint8_t* pos = element + 8;
  size_t left = length - 8;
  if (left == 0) return 0;
  if (left < 4) return -3;
  // Unlike the RSN parser, the group is not validated: an unknown selector leaves group_cipher 0
  // and parsing goes on.
  info->group_cipher = wpa_v1_suite_to_cipher(pos);
  pos += 4;
  left -= 4;
  return parseSuiteLists(
      pos, left, info, [](const uint8_t* p) { return wpa_v1_suite_to_cipher(p); },
      [](uint32_t s) -> int {
        if (s == wpa(1)) return WPA_KEY_MGMT_IEEE8021X;
        if (s == wpa(2)) return WPA_KEY_MGMT_PSK;
        if (s == wpa(0)) return WPA_KEY_MGMT_WPA_NONE;
        return 0;
      },
      false);
}

// A first byte of 48, or the OSEN selector, goes to the RSN parser; everything else, empty input
// included, goes to the WPA parser, which returns -1 for length < 8.
int wpa_parse_wpa_or_rsn_ie(const uint8_t* element, size_t length, wpa_element_info* info) {
  if (length >= 1 && element[0] == 48) return wpa_parse_rsn_element(element, length, info);
  if (length >= 6 && element[0] == 221 && element[1] >= 4 &&
      wpa_read_be32(element + 2) == wpa_selector(WPA_OUI_WFA, 0x12))
    return wpa_parse_rsn_element(element, length, info);
  return wpa_parse_wpa_v1_element(element, length, info);
}

// Sizes: RSN is 22 = 2 header + 2 version + 4 group + 6 pairwise list + 6 AKM list + 2
// capabilities, and 40 with a 2-byte count and one 16-byte PMKID. WPA is 24 = 2 header + 4
// OUI/type + 2 version + 4 group + 6 + 6. Any proto other than RSN gets the WPA form. Every -1
// return comes before the first byte is written.
int wpa_build_own_ie(const wpa_key_machine* sm, uint8_t* buffer, size_t capacity) {
  if (!sm || !buffer) return -1;
  const bool rsnForm = sm->proto == WPA_PROTO_RSN;
  const bool withPmkid = rsnForm && sm->cur_pmksa;
  const size_t total = rsnForm ? (withPmkid ? 40 : 22) : 24;
  if (capacity < total) return -1;
  const int proto = rsnForm ? WPA_PROTO_RSN : WPA_PROTO_WPA;
  const uint32_t group = wpa_cipher_suite_selector(proto, sm->group_cipher);
  // The group may be a mask, in which case its first bit in kSelectorOrder is written.
  if (group == kNoSelector) return -1;
  // NONE is let through explicitly because wpa_cipher_valid_pairwise excludes it.
  if (!wpa_cipher_valid_pairwise(sm->pairwise_cipher) && sm->pairwise_cipher != WPA_CIPHER_NONE) return -1;
  const uint32_t pairwise = wpa_cipher_suite_selector(proto, sm->pairwise_cipher);
  // Only the methods an own element can name; Suite B goes in although no MIC can be made for it.
  uint32_t akm = kNoSelector;
  // CCKM is accepted in both forms because its row carries the same selector for both. Methods not
  // listed leave akm 0, which fails below.
  if (rsnForm) {
    switch (sm->key_mgmt) {
      case WPA_KEY_MGMT_IEEE8021X:
      case WPA_KEY_MGMT_PSK:
      case WPA_KEY_MGMT_CCKM:
      case WPA_KEY_MGMT_IEEE8021X_SUITE_B:
      case WPA_KEY_MGMT_IEEE8021X_SUITE_B_192:
        akm = wpa_akm_suite_selector(WPA_PROTO_RSN, sm->key_mgmt);
        break;
    }
  } else {
    switch (sm->key_mgmt) {
      case WPA_KEY_MGMT_IEEE8021X:
      case WPA_KEY_MGMT_PSK:
      case WPA_KEY_MGMT_WPA_NONE:
      case WPA_KEY_MGMT_CCKM:
        akm = wpa_akm_suite_selector(WPA_PROTO_WPA, sm->key_mgmt);
        break;
    }
  }
  if (akm == kNoSelector) return -1;

  uint8_t* pos = buffer;
  // The RSN length byte is total - 2, so 20 or 38; the WPA length byte 22 is likewise 24 - 2.
  if (rsnForm) {
    *pos++ = 48;
    *pos++ = static_cast<uint8_t>(total - 2);
  } else {
    *pos++ = 221;
    *pos++ = 22;
    wpa_write_be32(pos, wpa(1));
    pos += 4;
  }
  *pos++ = 1;
  *pos++ = 0;
  wpa_write_be32(pos, group);
  pos += 4;
  *pos++ = 1;
  *pos++ = 0;
  wpa_write_be32(pos, pairwise);
  pos += 4;
  *pos++ = 1;
  *pos++ = 0;
  wpa_write_be32(pos, akm);
  pos += 4;
  // Capabilities are written as zero; the current PMKSA's pmkid follows only when one exists.
  if (rsnForm) {
    *pos++ = 0;
    *pos++ = 0;
    if (withPmkid) {
      *pos++ = 1;
      *pos++ = 0;
      memcpy(pos, sm->cur_pmksa->pmkid, WPA_PMKID_LEN);
      pos += WPA_PMKID_LEN;
    }
  }
  // The result equals total: 22, 40 or 24.
  return static_cast<int>(pos - buffer);
}

// Walks id, length, body triples, storing pointers into data, so the results live as long as that
// buffer and a repeated id overwrites the earlier one. Returns -1 when an element overruns. The
// walk also stops with 0 at a 221 element of length 0 or at an unrecognised vendor element shorter
// than 4 bytes.
int wpa_parse_key_data_elements(const uint8_t* data, size_t length, wpa_key_data_info* info) {
  memset(info, 0, sizeof *info);
  const uint8_t* pos = data;
  const uint8_t* end = data + length;
  while (end - pos >= 2) {
    const size_t remaining = static_cast<size_t>(end - pos);
    const uint8_t id = pos[0];
    const size_t len = pos[1];
    if (id == 221 && len == 0) break;  // padding
    // An element needs 2 + len bytes. For example, with 5 remaining, len 3 passes (4 < 5) but len
    // 4 fails (5 >= 5).
    if (len + 1 >= remaining) return -1;
    const uint8_t* body = pos + 2;
    switch (id) {
      case 54:
        // Pointers at pos with len + 2 cover the whole element; those at body hold data only, with
        // the data length.
        if (len > 2) info->mdie = pos, info->mdie_len = len + 2;
        break;
      case 55:
        if (len > 81) info->ftie = pos, info->ftie_len = len + 2;
        break;
      case 56:
        if (len >= 5) {
          // The first data byte chooses which of the two fields gets the element.
          if (body[0] == 1) info->reassoc_deadline = pos;
          if (body[0] == 2) info->key_lifetime = pos;
        }
        break;
      case 101:
        if (len > 17) info->lnkid = pos, info->lnkid_len = len + 2;
        break;
      case 127:
        info->ext_capab = pos, info->ext_capab_len = len + 2;
        break;
      case 1:
        info->supp_rates = pos, info->supp_rates_len = len + 2;
        break;
      case 50:
        info->ext_supp_rates = pos, info->ext_supp_rates_len = len + 2;
        break;
      case 45:
        if (len > 25) info->ht_capabilities = body;
        break;
      case 191:
        if (len > 11) info->vht_capabilities = body;
        break;
      case 36:
        info->supp_channels = body, info->supp_channels_len = len;
        break;
      case 59:
        if (len >= 2 && len <= 253) info->supp_oper_classes = body, info->supp_oper_classes_len = len;
        break;
      case 46:
        if (len >= 1) info->qosinfo = body[0];
        break;
      case 197:
        if (len >= 2) info->aid = static_cast<uint16_t>(le16(body) & 0x3fff);
        break;
      case 48:
        info->rsn_ie = pos, info->rsn_ie_len = len + 2;
        break;
      // Vendor elements are told apart by the 4-byte selector opening their body, tested in this
      // order; KDE data follows the selector, hence body + 4 and len - 4.
      case 221: {
        bool known = false;
        if (len >= 6 && wpa_read_be32(body) == wpa(1) && body[4] == 1 && body[5] == 0) {
          info->wpa_ie = pos, info->wpa_ie_len = len + 2;
          known = true;
        } else if (len >= 20 && wpa_read_be32(body) == rsn(4)) {
          info->pmkid = body + 4;
          known = true;
        } else if (len > 6 && wpa_read_be32(body) == rsn(1)) {
          info->gtk = body + 4, info->gtk_len = len - 4;
          known = true;
        } else if (len > 6 && wpa_read_be32(body) == rsn(3)) {
          info->mac_addr = body + 4, info->mac_addr_len = len - 4;
          known = true;
        }
        if (!known) {
          // Ends the walk with success, leaving later elements unparsed.
          if (len < 4) return 0;
          if (len >= 5 && wpa_read_be32(body) == wpa(2) && (body[4] == 0 || body[4] == 1) && len != 4)
            info->wmm = body, info->wmm_len = len;
        }
        break;
      }
    }
    pos += 2 + len;
  }
  return 0;
}

// The PRF input is the lower address, the higher address, the lower nonce, then the higher nonce,
// ordered by memcmp, so both sides get the same keys whatever order they pass them in; that is 12
// + 2*32 = 76 bytes.
int wpa_derive_ptk(const uint8_t* pmk, size_t pmk_len, const char* label, const uint8_t* addr1, const uint8_t* addr2,
                   const uint8_t* nonce1, const uint8_t* nonce2, wpa_pairwise_keys* ptk, int key_mgmt, int cipher) {
  uint8_t data[2 * 6 + 2 * WPA_NONCE_LEN];
  const bool addr1First = memcmp(addr1, addr2, 6) < 0;
  memcpy(data, addr1First ? addr1 : addr2, 6);
  memcpy(data + 6, addr1First ? addr2 : addr1, 6);
  const bool nonce1First = memcmp(nonce1, nonce2, WPA_NONCE_LEN) < 0;
  memcpy(data + 12, nonce1First ? nonce1 : nonce2, WPA_NONCE_LEN);
  memcpy(data + 12 + WPA_NONCE_LEN, nonce1First ? nonce2 : nonce1, WPA_NONCE_LEN);

  // Suite B 192 uses a 24-byte KCK and a 32-byte KEK, others 16 and 16. For example, CCMP's
  // 16-byte TK gives 48 bytes in all, and Suite B 192 with GCMP-256 gives 24 + 32 + 32 = 88, the
  // size of work. An unknown cipher gives a tk_len of 0.
  const bool suiteB192 = key_mgmt == WPA_KEY_MGMT_IEEE8021X_SUITE_B_192;
  ptk->kck_len = suiteB192 ? 24 : 16;
  ptk->kek_len = suiteB192 ? 32 : 16;
  ptk->tk_len = static_cast<size_t>(wpa_cipher_key_length(cipher));
  uint8_t work[24 + 32 + 32];
  const size_t total = ptk->kck_len + ptk->kek_len + ptk->tk_len;
  // On failure the lengths are already set but the key slots are untouched; work is wiped on both
  // paths.
  const int ret = crypto_sha1_prf(pmk, pmk_len, label, data, sizeof data, work, total);
  if (ret == 0) {
    memcpy(ptk->kck, work, ptk->kck_len);
    memcpy(ptk->kek, work + ptk->kck_len, ptk->kek_len);
    memcpy(ptk->tk, work + ptk->kck_len + ptk->kek_len, ptk->tk_len);
  }
  wpa_wipe(work, sizeof work);
  return ret;
}

// HMAC-SHA1 keyed by the PMK over the 8 label bytes (without the terminator), aa and spa, cut to
// its first 16 bytes.
int wpa_compute_pmkid(const uint8_t* pmk, size_t pmk_len, const uint8_t* aa, const uint8_t* spa, uint8_t* pmkid) {
  static const char kLabel[] = "PMK Name";
  const uint8_t* addr[3] = {reinterpret_cast<const uint8_t*>(kLabel), aa, spa};
  const size_t len[3] = {8, 6, 6};
  uint8_t mac[SHA1_LEN];
  if (crypto_hmac_sha1_vector(pmk, pmk_len, 3, addr, len, mac)) return -1;
  memcpy(pmkid, mac, WPA_PMKID_LEN);
  return 0;
}

// Version 1 writes an HMAC-MD5 and version 2 a truncated HMAC-SHA1, 16 bytes either way; any other
// version gives -1, and key_mgmt plays no part.
int wpa_compute_key_mic(const uint8_t* kck, size_t kck_len, int key_mgmt, int version, const uint8_t* frame,
                        size_t frame_len, uint8_t* mic) {
  (void)key_mgmt;
  if (version == 1) return crypto_hmac_md5(kck, kck_len, frame, frame_len, mic);
  if (version == 2) {
    uint8_t full[SHA1_LEN];
    if (crypto_hmac_sha1(kck, kck_len, frame, frame_len, full)) return -1;
    memcpy(mic, full, 16);
    return 0;
  }
  return -1;
}

int wpa_mic_length_for_akm(int key_mgmt) { return key_mgmt == WPA_KEY_MGMT_IEEE8021X_SUITE_B_192 ? 24 : 16; }

// Equal only when both pointers are non-null and the lengths and bytes match; two null pointers
// count as different.
int wpa_compare_elements(int ignored, const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  (void)ignored;
  if (!a || !b || a_len != b_len || memcmp(a, b, a_len) != 0) return -1;
  return 0;
}

// Stronger ciphers come first. For example, CCMP|TKIP gives CCMP, and a mask of NONE alone gives
// -1 unless none_allowed is set.
int wpa_choose_pairwise_cipher(int mask, int none_allowed) {
  for (int bit : {WPA_CIPHER_CCMP_256, WPA_CIPHER_GCMP_256, WPA_CIPHER_CCMP, WPA_CIPHER_GCMP, WPA_CIPHER_TKIP}) {
    if (mask & bit) return bit;
  }
  if (none_allowed && (mask & WPA_CIPHER_NONE)) return WPA_CIPHER_NONE;
  return -1;
}

// GTK_NOT_USED ranks above TKIP; NONE is never chosen.
int wpa_choose_group_cipher(int mask) {
  for (int bit : {WPA_CIPHER_CCMP_256, WPA_CIPHER_GCMP_256, WPA_CIPHER_CCMP, WPA_CIPHER_GCMP,
                  WPA_CIPHER_GTK_NOT_USED, WPA_CIPHER_TKIP}) {
    if (mask & bit) return bit;
  }
  return -1;
}

// strtok_r writes into its input, hence the copy. Words are split at blanks and tabs, one unknown
// word fails the whole list, and empty or blank text gives 0. For example, "CCMP TKIP" gives 0x18.
int wpa_parse_cipher_list(const char* text) {
  if (!text) return -1;
  std::string copy = text;
  int mask = 0;
  char* save = nullptr;
  for (char* word = strtok_r(copy.data(), " \t", &save); word; word = strtok_r(nullptr, " \t", &save)) {
    int bit = 0;
    for (const CipherWord& w : kCipherWords) {
      if (strcmp(word, w.word) == 0) bit = w.bit;
    }
    if (!bit) return -1;
    mask |= bit;
  }
  return mask;
}

// Writes known names in kCipherWritten order, with separator between them; WEP and GTK_NOT_USED
// bits are dropped. For example, CCMP|TKIP with " " gives "CCMP TKIP" and returns 9. Returns -1
// when a name plus its terminator does not fit; a mask with no writable bit writes nothing and
// returns 0.
int wpa_write_cipher_list(char* start, char* end, int mask, const char* separator) {
  char* pos = start;
  for (const CipherWord& w : kCipherWritten) {
    if (!(mask & w.bit)) continue;
    const size_t room = static_cast<size_t>(end - pos);
    const int n = snprintf(pos, room, "%s%s", pos == start ? "" : separator, w.word);
    if (n < 0 || static_cast<size_t>(n) >= room) return -1;
    pos += n;
  }
  return static_cast<int>(pos - start);
}
