// The network key table: one row per key with its parser, writer and the field it addresses.
#include "supplicant/config_network.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crypto/crypto.h"
#include "eap/eap_methods.h"
#include "rsn/wpa_common.h"
#include "supplicant/record_util.h"
#include "utils/text.h"

namespace {

// Declared ahead of its definition because the two function-pointer types below refer to it.
struct Field;
using ParseFn = int (*)(const Field& f, wpa_network* n, int line, const char* value);
using WriteFn = char* (*)(const Field& f, wpa_network* n);

// A marker in len_offset meaning the field is a NUL-terminated string whose length comes from
// strlen.
enum { NO_LEN = SIZE_MAX };

// One network key. parse returns 0 when it stored a new value, 1 when the value was already equal,
// and -1 when it rejected the value. write returns a new heap string, or nullptr when the value is
// unset. key_data marks values that wpa_network_get_field_hidden shows only as "*".
struct Field {
  const char* name;
  ParseFn parse;
  WriteFn write;
  size_t offset;
  size_t len_offset;  // NO_LEN without a length field
  // A min or max of 0 means no bound on that side. Integer fields are bounded by value and strings
  // by byte length; every row in kFields has min 0.
  int min;
  int max;
  int key_data;
};

template <typename T>
T* at(wpa_network* n, size_t offset) {
  return wpa_field_at<T>(n, offset);
}

// Copies the text into a heap buffer, so callers release every write result with free.
char* dupText(const std::string& s) { return strdup(s.c_str()); }

// ---- integers ----

int parseInt(const Field& f, wpa_network* n, int, const char* value) {
  int v = 0;
  // wpa_parse_int32 uses base 0, so "0x10" sets 16.
  if (wpa_parse_int32(value, &v)) return -1;
  int* field = at<int>(n, f.offset);
  // An equal value returns 1 before the bounds are checked.
  if (*field == v) return 1;
  *field = v;
  // An out-of-range value is clamped and stored but reported as -1; for example, scan_ssid (max 1)
  // given "5" stores 1 and returns -1.
  if (f.min && v < f.min) {
    *field = f.min;
    return -1;
  }
  if (f.max && v > f.max) {
    *field = f.max;
    return -1;
  }
  return 0;
}

char* writeInt(const Field& f, wpa_network* n) {
  char buf[20];
  // 20 bytes hold any int printed with "%d".
  snprintf(buf, sizeof buf, "%d", *at<int>(n, f.offset));
  return strdup(buf);
}

// ---- strings ----

}  // namespace

// Printable bytes come back quoted, so "ab" becomes "\"ab\"". Anything with a non-printing byte
// becomes hex instead, so 0x01 0x02 becomes "0102". Null bytes give nullptr.
char* wpa_value_encode(const uint8_t* bytes, size_t len) {
  if (!bytes) return nullptr;
  if (!wpa_has_nonprint(bytes, len)) {
    std::string s = "\"";
    s.append(reinterpret_cast<const char*>(bytes), len);
    s += '"';
    return dupText(s);
  }
  // The extra byte is for wpa_bin_to_hex's terminator; the resize then drops it.
  std::string s(len * 2 + 1, '\0');
  wpa_bin_to_hex(s.data(), s.size(), bytes, len);
  s.resize(len * 2);
  return dupText(s);
}

namespace {

int parseString(const Field& f, wpa_network* n, int, const char* value) {
  uint8_t* decoded = nullptr;
  size_t len = 0;
  // The unquoted word NULL clears the field instead of being decoded.
  if (strcmp(value, "NULL") != 0) {
    decoded = wpa_value_decode(value, &len);
    if (!decoded) return -1;
    // For example, ssid refuses more than WPA_NETWORK_MAX_SSID_LEN bytes; identity has max 0 and
    // so no limit.
    if ((f.min && len < static_cast<size_t>(f.min)) || (f.max && len > static_cast<size_t>(f.max))) {
      free(decoded);
      return -1;
    }
  }
  uint8_t** field = at<uint8_t*>(n, f.offset);
  // The old length is needed so that the whole old buffer can be wiped before it is freed.
  const size_t oldLen = f.len_offset != NO_LEN ? *at<size_t>(n, f.len_offset)
                                               : (*field ? strlen(reinterpret_cast<char*>(*field)) : 0);
  // Unchanged means both values are unset, or both are set with the same length and bytes; the
  // caller then gets 1.
  if ((!decoded && !*field) || (decoded && *field && oldLen == len && memcmp(decoded, *field, len) == 0)) {
    free(decoded);
    return 1;
  }
  wpa_clear_free(*field, oldLen);
  *field = decoded;
  // For fields with a length member, the length is updated together with the pointer.
  if (f.len_offset != NO_LEN) *at<size_t>(n, f.len_offset) = len;
  return 0;
}

char* writeString(const Field& f, wpa_network* n) {
  uint8_t* field = *at<uint8_t*>(n, f.offset);
  // An unset string gives nullptr, not an empty quoted string.
  if (!field) return nullptr;
  const size_t len = f.len_offset != NO_LEN ? *at<size_t>(n, f.len_offset) : strlen(reinterpret_cast<char*>(field));
  return wpa_value_encode(field, len);
}

// ---- addresses ----

int parseBssid(const Field&, wpa_network* n, int, const char* value) {
  // An empty value, "" or "any" clears bssid_set and leaves the stored address bytes as they are.
  if (value[0] == 0 || strcmp(value, "\"\"") == 0 || strcmp(value, "any") == 0) {
    n->bssid_set = 0;
    return 0;
  }
  uint8_t addr[6];
  // The address is parsed into a temporary, so a bad value leaves n->bssid unchanged.
  if (wpa_parse_mac(value, addr)) return -1;
  memcpy(n->bssid, addr, 6);
  n->bssid_set = 1;
  return 0;
}

char* writeBssid(const Field&, wpa_network* n) {
  if (!n->bssid_set) return nullptr;
  char buf[20];
  snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", n->bssid[0], n->bssid[1], n->bssid[2], n->bssid[3],
           n->bssid[4], n->bssid[5]);
  return strdup(buf);
}

// The list field's array pointer sits at offset, its count at len_offset.
int parseAddrList(const Field& f, wpa_network* n, int, const char* value) {
  // Parses space-separated addresses, each with an optional "/mask". For example
  // "aa:bb:cc:dd:ee:ff/ff:ff:ff:00:00:00 11:22:33:44:55:66" gives two entries, with the second at
  // index 0. An empty value stores a null list with count 0.
  wpa_bssid_entry* list = nullptr;
  size_t count = 0;
  const char* pos = value;
  while (*pos) {
    while (*pos == ' ') pos++;
    wpa_bssid_entry e;
    // Any bad entry discards the entries parsed so far and leaves the field as it was.
    if (wpa_parse_mac_mask(pos, e.addr, e.mask, 1)) {
      free(list);
      return -1;
    }
    auto* grown = static_cast<wpa_bssid_entry*>(wpa_realloc_array(list, count + 1, sizeof e));
    if (!grown) {
      free(list);
      return -1;
    }
    list = grown;
    // Each new entry goes in front of the earlier ones.
    memmove(list + 1, list, count * sizeof e);
    list[0] = e;
    count++;
    // A step of 17 characters passes one "xx:xx:xx:xx:xx:xx" address, and 18 more pass a "/" and
    // its mask.
    pos += 17;
    if (*pos == '/') pos += 18;
    if (*pos == ' ') {
      pos++;
      while (*pos == ' ') pos++;
      if (!*pos) {  // a trailing blank starts an entry that is not there
        free(list);
        return -1;
      }
    }
  }
  // The old list is replaced only after the whole value has parsed.
  wpa_bssid_entry** field = at<wpa_bssid_entry*>(n, f.offset);
  free(*field);
  *field = list;
  *at<size_t>(n, f.len_offset) = count;
  return 0;
}

char* writeAddrList(const Field& f, wpa_network* n) {
  wpa_bssid_entry* list = *at<wpa_bssid_entry*>(n, f.offset);
  const size_t count = *at<size_t>(n, f.len_offset);
  if (!list || count == 0) return nullptr;
  std::string out;
  // Walking from the last entry to the first undoes the prepending in parseAddrList, so entries
  // are written in their input order.
  for (size_t i = count; i > 0; i--) {
    char buf[40];
    if (wpa_format_mac_mask(buf, sizeof buf, list[i - 1].addr, list[i - 1].mask) < 0) return nullptr;
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return dupText(out);
}

// ---- PSK ----

int parsePsk(const Field&, wpa_network* n, int, const char* value) {
  // Takes either a quoted passphrase of 8 to 63 characters, or exactly 2 * WPA_NETWORK_PSK_LEN hex
  // digits that are stored as the raw key.
  if (value[0] == '"') {
    const char* start = value + 1;
    const char* last = strrchr(start, '"');
    // The closing quote is the last '"'. Without one, the rest of the string is counted as the
    // passphrase.
    const size_t len = last ? static_cast<size_t>(last - start) : strlen(start);
    if (len < 8 || len > 63) return -1;
    if (wpa_has_ctrl_char(reinterpret_cast<const uint8_t*>(start), len)) return -1;
    // An equal passphrase returns 1 and leaves psk_set as it was.
    if (n->passphrase && strlen(n->passphrase) == len && memcmp(n->passphrase, start, len) == 0) return 1;
    char* copy = wpa_dup_bytes_as_string(reinterpret_cast<const uint8_t*>(start), len);
    if (!copy) return -1;
    // The stored key no longer matches the new passphrase; the file reader derives it after the
    // block with wpa_network_update_psk.
    n->psk_set = 0;
    wpa_clear_free_string(n->passphrase);
    n->passphrase = copy;
    return 0;
  }
  // The hex is decoded into a temporary so that a bad value leaves n->psk intact; the temporary is
  // wiped once copied.
  uint8_t psk[WPA_NETWORK_PSK_LEN];
  if (strlen(value) != 2 * WPA_NETWORK_PSK_LEN || wpa_hex_to_bin(value, psk, sizeof psk)) return -1;
  memcpy(n->psk, psk, sizeof psk);
  wpa_wipe(psk, sizeof psk);
  // A raw key replaces any passphrase, so writePsk writes it as hex.
  wpa_clear_free_string(n->passphrase);
  n->passphrase = nullptr;
  n->psk_set = 1;
  return 0;
}

char* writePsk(const Field&, wpa_network* n) {
  // A passphrase is written before a raw key, quoted as it was read.
  if (n->passphrase) return dupText(std::string("\"") + n->passphrase + "\"");
  if (!n->psk_set) return nullptr;
  char buf[2 * WPA_NETWORK_PSK_LEN + 1];
  wpa_bin_to_hex(buf, sizeof buf, n->psk, WPA_NETWORK_PSK_LEN);
  return strdup(buf);
}

// ---- masks ----

struct MaskWord {
  const char* word;
  int bit;
};

// "WPA2" is accepted as another word for the RSN bit. kProtoWritten leaves it out so that
// writeMask does not write both "RSN" and "WPA2" for the same bit.
const MaskWord kProtoWords[] = {{"WPA", WPA_PROTO_WPA}, {"RSN", WPA_PROTO_RSN}, {"WPA2", WPA_PROTO_RSN}, {"OSEN", WPA_PROTO_OSEN}};
const MaskWord kProtoWritten[] = {{"WPA", WPA_PROTO_WPA}, {"RSN", WPA_PROTO_RSN}, {"OSEN", WPA_PROTO_OSEN}};
const MaskWord kKeyMgmtWords[] = {{"WPA-PSK", WPA_KEY_MGMT_PSK},          {"WPA-EAP", WPA_KEY_MGMT_IEEE8021X},
                                  {"IEEE8021X", WPA_KEY_MGMT_IEEE8021X_NO_WPA}, {"NONE", WPA_KEY_MGMT_NONE},
                                  {"WPA-NONE", WPA_KEY_MGMT_WPA_NONE},    {"WPS", WPA_KEY_MGMT_WPS}};
const MaskWord kAuthAlgWords[] = {{"OPEN", WPA_AUTH_ALG_OPEN}, {"SHARED", WPA_AUTH_ALG_SHARED}, {"LEAP", WPA_AUTH_ALG_LEAP}};

template <size_t N>
int parseMaskWords(const MaskWord (&words)[N], const char* value, int* errors) {
  std::string copy = value;
  int mask = 0;
  char* save = nullptr;
  for (char* w = strtok_r(copy.data(), " \t", &save); w; w = strtok_r(nullptr, " \t", &save)) {
    int bit = 0;
    for (const MaskWord& mw : words) {
      if (strcmp(w, mw.word) == 0) bit = mw.bit;
    }
    if (bit)
      mask |= bit;
    else
      (*errors)++;
  }
  if (mask == 0) (*errors)++;
  return mask;
}

template <size_t N>
int storeMask(const MaskWord (&words)[N], const Field& f, wpa_network* n, const char* value) {
  int errors = 0;
  const int mask = parseMaskWords(words, value, &errors);
  int* field = at<int>(n, f.offset);
  if (!errors && *field == mask) return 1;
  *field = mask;
  return errors ? -1 : 0;
}

template <size_t N>
char* writeMask(const MaskWord (&words)[N], const Field& f, wpa_network* n) {
  const int mask = *at<int>(n, f.offset);
  std::string out;
  for (const MaskWord& mw : words) {
    if (!(mask & mw.bit)) continue;
    if (!out.empty()) out += ' ';
    out += mw.word;
  }
  if (out.empty()) return nullptr;
  return dupText(out);
}

int parseProto(const Field& f, wpa_network* n, int, const char* v) { return storeMask(kProtoWords, f, n, v); }
char* writeProto(const Field& f, wpa_network* n) { return writeMask(kProtoWritten, f, n); }
int parseKeyMgmt(const Field& f, wpa_network* n, int, const char* v) { return storeMask(kKeyMgmtWords, f, n, v); }
char* writeKeyMgmt(const Field& f, wpa_network* n) { return writeMask(kKeyMgmtWords, f, n); }
int parseAuthAlg(const Field& f, wpa_network* n, int, const char* v) { return storeMask(kAuthAlgWords, f, n, v); }
char* writeAuthAlg(const Field& f, wpa_network* n) { return writeMask(kAuthAlgWords, f, n); }

int parseCiphers(const Field& f, wpa_network* n, const char* value, int allowed, int dropped) {
  const int mask = wpa_parse_cipher_list(value);
  // A mask of 0 or less is rejected; any bit outside allowed rejects the whole value.
  if (mask <= 0 || (mask & ~allowed)) return -1;
  // Dropped bits are accepted but not stored; for group, "CCMP WEP104" stores only CCMP and
  // "WEP40" alone stores 0.
  const int stored = mask & ~dropped;
  int* field = at<int>(n, f.offset);
  if (*field == stored) return 1;
  *field = stored;
  return 0;
}

int parsePairwise(const Field& f, wpa_network* n, int, const char* value) {
  return parseCiphers(f, n, value,
                      WPA_CIPHER_NONE | WPA_CIPHER_TKIP | WPA_CIPHER_CCMP | WPA_CIPHER_GCMP | WPA_CIPHER_GCMP_256 |
                          WPA_CIPHER_CCMP_256,
                      0);
}

int parseGroup(const Field& f, wpa_network* n, int, const char* value) {
  return parseCiphers(f, n, value,
                      WPA_CIPHER_WEP40 | WPA_CIPHER_WEP104 | WPA_CIPHER_TKIP | WPA_CIPHER_CCMP | WPA_CIPHER_GCMP |
                          WPA_CIPHER_GCMP_256 | WPA_CIPHER_CCMP_256 | WPA_CIPHER_GTK_NOT_USED,
                      WPA_CIPHER_WEP40 | WPA_CIPHER_WEP104);
}

char* writeCiphers(const Field& f, wpa_network* n) {
  char buf[50];
  // The names are separated by spaces in a 50-byte buffer; a length of 0 or less gives nullptr.
  const int len = wpa_write_cipher_list(buf, buf + sizeof buf, *at<int>(n, f.offset), " ");
  if (len <= 0) return nullptr;
  return strdup(buf);
}

// ---- integer lists ----

int parseIntList(const Field& f, wpa_network* n, int, const char* value) {
  // Returns 0 even when nothing parsed; the null list then replaces the old one.
  int* list = wpa_int_list_parse(value);
  int** field = at<int*>(n, f.offset);
  free(*field);
  *field = list;
  return 0;
}

char* writeIntList(const Field& f, wpa_network* n) {
  const int* list = *at<int*>(n, f.offset);
  // The list ends at its first 0, so a list that starts with 0 reads as unset.
  if (!list || !list[0]) return nullptr;
  std::string out;
  for (const int* p = list; *p; p++) {
    if (!out.empty()) out += ' ';
    out += std::to_string(*p);
  }
  return dupText(out);
}

// ---- EAP methods ----

int parseEap(const Field&, wpa_network* n, int, const char* value) {
  std::string copy = value;
  eap_method_type* list = nullptr;
  size_t count = 0;
  int errors = 0;
  char* save = nullptr;
  // Every word is stored, an unknown one included, which then counts as an error. Each recognized
  // word adds one to leap_count or to non_leap_count.
  for (char* w = strtok_r(copy.data(), " \t", &save); w; w = strtok_r(nullptr, " \t", &save)) {
    auto* grown = static_cast<eap_method_type*>(wpa_realloc_array(list, count + 1, sizeof(eap_method_type)));
    if (!grown) {
      free(list);
      return -1;
    }
    list = grown;
    int vendor = 0;
    const int type = eap_method_type_by_name(w, &vendor);
    list[count].vendor = static_cast<uint32_t>(vendor);
    list[count].method = static_cast<uint32_t>(type);
    count++;
    if (vendor == EAP_VENDOR_IETF && type == EAP_TYPE_NONE)
      errors++;
    else if (vendor == EAP_VENDOR_IETF && type == EAP_TYPE_LEAP)
      n->leap_count++;
    else
      n->non_leap_count++;
  }
  // One more slot for the {0, 0} terminator that every reader of eap_methods stops at.
  auto* ended = static_cast<eap_method_type*>(wpa_realloc_array(list, count + 1, sizeof(eap_method_type)));
  if (!ended) {
    free(list);
    return -1;
  }
  list = ended;
  list[count] = {0, 0};

  // The comparison ignores order: same count, and each stored method found in the new list. Stored
  // "PEAP TTLS" against new "TTLS PEAP" returns 1.
  if (!errors && n->eap.eap_methods) {
    size_t stored = 0;
    while (n->eap.eap_methods[stored].vendor || n->eap.eap_methods[stored].method) stored++;
    bool same = stored == count;
    for (size_t i = 0; same && i < stored; i++) {
      bool found = false;
      for (size_t j = 0; j < count && !found; j++)
        found = list[j].vendor == n->eap.eap_methods[i].vendor && list[j].method == n->eap.eap_methods[i].method;
      same = found;
    }
    if (same) {
      free(list);
      return 1;
    }
  }
  // With errors the new list still replaces the old one, and -1 is returned.
  free(n->eap.eap_methods);
  n->eap.eap_methods = list;
  return errors ? -1 : 0;
}

// The whole list, however long: a cut list would no longer parse.
char* writeEap(const Field&, wpa_network* n) {
  if (!n->eap.eap_methods) return nullptr;
  std::string out;
  for (const eap_method_type* m = n->eap.eap_methods; m->vendor || m->method; m++) {
    const char* name = eap_method_name_by_type(static_cast<int>(m->vendor), static_cast<int>(m->method));
    // Methods without a name are skipped rather than ending the output.
    if (!name) continue;
    if (!out.empty()) out += ' ';
    out += name;
  }
  if (out.empty()) return nullptr;
  return dupText(out);
}

// ---- password ----

int parsePassword(const Field&, wpa_network* n, int, const char* value) {
  // Three forms: NULL clears the password, "hash:" with 32 hex digits stores a 16-byte hash, and
  // anything else is decoded as the password itself.
  eap_peer_config& e = n->eap;
  if (strcmp(value, "NULL") == 0) {
    if (!e.password) return 1;
    wpa_clear_free(e.password, e.password_len);
    e.password = nullptr;
    e.password_len = 0;
    return 0;
  }
  if (strncmp(value, "hash:", 5) == 0) {
    const char* digits = value + 5;
    uint8_t hash[16];
    if (strlen(digits) != 32 || wpa_hex_to_bin(digits, hash, sizeof hash)) return -1;
    if (e.password && e.password_len == 16 && (e.password_flags & EAP_PASSWORD_HASH) &&
        memcmp(e.password, hash, 16) == 0)
      return 1;
    auto* copy = static_cast<uint8_t*>(malloc(16));
    if (!copy) return -1;
    memcpy(copy, hash, 16);
    wpa_clear_free(e.password, e.password_len);
    e.password = copy;
    e.password_len = 16;
    // A hash sets the hash flag and clears the external flag.
    e.password_flags = (e.password_flags | EAP_PASSWORD_HASH) & ~EAP_PASSWORD_EXTERNAL;
    return 0;
  }
  // A plain password is always replaced and never reports 1, even when the bytes are the same.
  size_t len = 0;
  uint8_t* decoded = wpa_value_decode(value, &len);
  if (!decoded) return -1;
  wpa_clear_free(e.password, e.password_len);
  e.password = decoded;
  e.password_len = len;
  e.password_flags &= ~(EAP_PASSWORD_HASH | EAP_PASSWORD_EXTERNAL);
  return 0;
}

char* writePassword(const Field&, wpa_network* n) {
  const eap_peer_config& e = n->eap;
  if (!e.password) return nullptr;
  if (e.password_flags & EAP_PASSWORD_HASH) {
    char buf[5 + 32 + 1] = "hash:";
    // "hash:" plus two hex digits for each of at most 16 bytes fills the 38-byte buffer exactly.
    wpa_bin_to_hex(buf + 5, sizeof buf - 5, e.password, e.password_len < 16 ? e.password_len : 16);
    return strdup(buf);
  }
  return wpa_value_encode(e.password, e.password_len);
}

// ---- WEP keys: the field's offset names the key number ----

int parseWepKey(const Field& f, wpa_network* n, int, const char* value) {
  const size_t idx = f.offset;
  size_t len = 0;
  uint8_t* decoded = wpa_value_decode(value, &len);
  if (!decoded) return -1;
  // A key longer than WPA_NETWORK_WEP_KEY_LEN is wiped and refused; a shorter one is copied into
  // the fixed slot and its length recorded.
  if (len > WPA_NETWORK_WEP_KEY_LEN) {
    wpa_clear_free(decoded, len);
    return -1;
  }
  memcpy(n->wep_key[idx], decoded, len);
  n->wep_key_len[idx] = len;
  wpa_clear_free(decoded, len);
  return 0;
}

char* writeWepKey(const Field& f, wpa_network* n) {
  const size_t idx = f.offset;
  // A key length of zero reads as unset.
  if (n->wep_key_len[idx] == 0) return nullptr;
  return wpa_value_encode(n->wep_key[idx], n->wep_key_len[idx]);
}

#define OFF(field) offsetof(wpa_network, field)
// Integer row with min 0; a max of 0 means no upper bound.
#define INT(name, max) {#name, parseInt, writeInt, OFF(name), NO_LEN, 0, max, 0}
// For keys whose member sits in another place, such as eap.engine.
#define INT_AT(name, field, max) {#name, parseInt, writeInt, OFF(field), NO_LEN, 0, max, 0}
#define STR(name, field) {#name, parseString, writeString, OFF(field), NO_LEN, 0, 0, 0}
// As STR, but marked as key data so it is hidden.
#define STR_KEY(name, field) {#name, parseString, writeString, OFF(field), NO_LEN, 0, 0, 1}
// Token pasting names the length member, so ssid pairs with ssid_len and eap.identity with
// eap.identity_len.
#define STR_LEN(name, field, max) {#name, parseString, writeString, OFF(field), OFF(field##_len), 0, max, 0}
// Rows with their own parser and writer. For the WEP keys the offset is the key number; bssid,
// psk, eap and password ignore it.
#define OWN(name, parse, write, off, len_off, key) {#name, parse, write, off, len_off, 0, 0, key}

// The table order gives the index for wpa_network_field_name. Every parseString row is freed by
// wpa_network_free.
const Field kFields[] = {
    STR_LEN(ssid, ssid, WPA_NETWORK_MAX_SSID_LEN),
    INT(scan_ssid, 1),
    OWN(bssid, parseBssid, writeBssid, 0, NO_LEN, 0),
    OWN(bssid_blacklist, parseAddrList, writeAddrList, OFF(bssid_blacklist), OFF(num_bssid_blacklist), 0),
    OWN(bssid_whitelist, parseAddrList, writeAddrList, OFF(bssid_whitelist), OFF(num_bssid_whitelist), 0),
    OWN(psk, parsePsk, writePsk, 0, NO_LEN, 1),
    INT(mem_only_psk, 0),
    OWN(proto, parseProto, writeProto, OFF(proto), NO_LEN, 0),
    OWN(key_mgmt, parseKeyMgmt, writeKeyMgmt, OFF(key_mgmt), NO_LEN, 0),
    INT(bg_scan_period, 0),
    OWN(pairwise, parsePairwise, writeCiphers, OFF(pairwise), NO_LEN, 0),
    OWN(group, parseGroup, writeCiphers, OFF(group), NO_LEN, 0),
    OWN(auth_alg, parseAuthAlg, writeAuthAlg, OFF(auth_alg), NO_LEN, 0),
    OWN(scan_freq, parseIntList, writeIntList, OFF(scan_freq), NO_LEN, 0),
    OWN(freq_list, parseIntList, writeIntList, OFF(freq_list), NO_LEN, 0),
    INT(max_oper_chwidth, 3),
    OWN(eap, parseEap, writeEap, 0, NO_LEN, 0),
    STR_LEN(identity, eap.identity, 0),
    STR_LEN(anonymous_identity, eap.anonymous_identity, 0),
    OWN(password, parsePassword, writePassword, 0, NO_LEN, 1),
    STR(ca_cert, eap.ca_cert),
    STR(ca_path, eap.ca_path),
    STR(client_cert, eap.client_cert),
    STR(private_key, eap.private_key),
    STR_KEY(private_key_passwd, eap.private_key_passwd),
    STR(dh_file, eap.dh_file),
    STR(subject_match, eap.subject_match),
    STR(altsubject_match, eap.altsubject_match),
    STR(domain_suffix_match, eap.domain_suffix_match),
    STR(domain_match, eap.domain_match),
    STR(ca_cert2, eap.ca_cert2),
    STR(ca_path2, eap.ca_path2),
    STR(client_cert2, eap.client_cert2),
    STR(private_key2, eap.private_key2),
    STR_KEY(private_key2_passwd, eap.private_key2_passwd),
    STR(dh_file2, eap.dh_file2),
    STR(subject_match2, eap.subject_match2),
    STR(altsubject_match2, eap.altsubject_match2),
    STR(domain_suffix_match2, eap.domain_suffix_match2),
    STR(domain_match2, eap.domain_match2),
    STR(phase1, eap.phase1),
    STR(phase2, eap.phase2),
    STR(pcsc, eap.pcsc),
    STR_KEY(pin, eap.pin),
    STR(engine_id, eap.engine_id),
    STR(key_id, eap.key_id),
    STR(cert_id, eap.cert_id),
    STR(ca_cert_id, eap.ca_cert_id),
    STR_KEY(pin2, eap.pin2),
    STR(engine2_id, eap.engine2_id),
    STR(key2_id, eap.key2_id),
    STR(cert2_id, eap.cert2_id),
    STR(ca_cert2_id, eap.ca_cert2_id),
    INT_AT(engine, eap.engine, 0),
    INT_AT(engine2, eap.engine2, 0),
    INT(eapol_flags, 0),
    INT_AT(sim_num, eap.sim_num, 0),
    STR(openssl_ciphers, eap.openssl_ciphers),
    INT_AT(erp, eap.erp, 0),
    OWN(wep_key0, parseWepKey, writeWepKey, 0, NO_LEN, 1),
    OWN(wep_key1, parseWepKey, writeWepKey, 1, NO_LEN, 1),
    OWN(wep_key2, parseWepKey, writeWepKey, 2, NO_LEN, 1),
    OWN(wep_key3, parseWepKey, writeWepKey, 3, NO_LEN, 1),
    INT(wep_tx_keyidx, 0),
    INT(priority, 0),
    INT(eap_workaround, 0),
    STR(pac_file, eap.pac_file),
    INT_AT(fragment_size, eap.fragment_size, 0),
    INT_AT(ocsp, eap.ocsp, 0),
    INT(mode, 4),
    INT(proactive_key_caching, 1),
    INT(disabled, 2),
    STR(id_str, id_str),
    INT(peerkey, 1),
    INT(mixed_cell, 1),
    INT(frequency, 65000),
    INT(fixed_freq, 1),
    INT(wpa_ptk_rekey, 0),
    INT(group_rekey, 0),
    STR(bgscan, bgscan),
    INT(ignore_broadcast_ssid, 2),
    INT(ap_max_inactivity, 0),
    INT(dtim_period, 0),
    INT(beacon_int, 0),
    INT(mac_addr, 2),
    INT(pbss, 2),
    INT(wps_disabled, 1),
};
// The build fails if a row is added or removed without changing WPA_NETWORK_FIELD_COUNT.
static_assert(sizeof kFields / sizeof kFields[0] == WPA_NETWORK_FIELD_COUNT, "87 network keys");

// An exact, case-sensitive, linear match; a null key finds nothing.
const Field* findField(const char* key) {
  if (!key) return nullptr;
  for (const Field& f : kFields) {
    if (strcmp(f.name, key) == 0) return &f;
  }
  return nullptr;
}

// Whether a key-data value is set and not empty.
bool keyDataSet(const Field& f, wpa_network* n) {
  // The row kind is recognised by its parser. Every other key-data row is a STR_KEY string, read
  // as a char pointer at its offset.
  if (f.parse == parsePsk) return n->passphrase || n->psk_set;
  if (f.parse == parsePassword) return n->eap.password && n->eap.password_len > 0;
  if (f.parse == parseWepKey) return n->wep_key_len[f.offset] > 0;
  const char* text = *at<char*>(n, f.offset);
  return text && *text;
}

}  // namespace

int wpa_parse_int32(const char* text, int* out) {
  if (!text) return -1;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets "0x1f" mean 31 and "010" mean 8. The whole string must be the number.
  const long long v = strtoll(text, &end, 0);
  if (*end || errno == ERANGE || v < INT_MIN || v > INT_MAX) return -1;
  *out = static_cast<int>(v);
  return 0;
}

int* wpa_int_list_parse(const char* value) {
  int* list = nullptr;
  size_t count = 0;
  const char* pos = value;
  // Reads space-separated positive numbers into a 0-terminated array. It stops at the first item
  // that is not a number, is 0, or is above INT_MAX, and returns what it has. For example "2412
  // 2437" gives {2412, 2437, 0}, and a bad first item gives nullptr.
  while (pos && *pos) {
    while (*pos == ' ') pos++;
    long long v = 0;
    const char* digits = pos;
    while (*pos >= '0' && *pos <= '9') {
      // Digits stop being added once v passes INT_MAX, so v cannot overflow; such a value is then
      // refused by the check below.
      if (v <= INT_MAX) v = v * 10 + (*pos - '0');
      pos++;
    }
    if (pos == digits || v == 0 || v > INT_MAX) break;
    auto* grown = static_cast<int*>(wpa_realloc_array(list, count + 2, sizeof(int)));
    if (!grown) break;
    list = grown;
    list[count++] = static_cast<int>(v);
    list[count] = 0;
    // Moves on to the next space, skipping the rest of this item, so "2412abc 2437" still reads
    // both numbers; with no further space pos becomes null and the loop ends.
    pos = strchr(pos, ' ');
  }
  return list;
}

const char* wpa_network_field_name(size_t index) {
  // An index past the table gives nullptr.
  return index < WPA_NETWORK_FIELD_COUNT ? kFields[index].name : nullptr;
}

int wpa_network_field_is_key_data(const char* key) {
  const Field* f = findField(key);
  return f && f->key_data;
}

// Sets the members whose defaults are not zero; readNetwork calls this on a zeroed network before
// parsing its block.
void wpa_network_set_defaults(wpa_network* n) {
  n->proto = WPA_NETWORK_PROTO_DEFAULT;
  n->key_mgmt = WPA_NETWORK_KEY_MGMT_DEFAULT;
  n->eapol_flags = 3;
  n->pairwise = WPA_NETWORK_CIPHER_DEFAULT;
  n->group = WPA_NETWORK_CIPHER_DEFAULT;
  n->eap.fragment_size = 1398;
  n->eap.sim_num = 1;
  n->bg_scan_period = -1;
  n->eap_workaround = -1;
  n->proactive_key_caching = -1;
  n->mac_addr = -1;
}

int wpa_network_set_field(wpa_network* network, const char* key, const char* value, int line) {
  if (!network || !key || !value) return -1;
  const Field* f = findField(key);
  if (!f) return -1;
  // Passes on the parser's 0, 1 or -1 result.
  return f->parse(*f, network, line, value);
}

char* wpa_network_get_field(wpa_network* network, const char* key) {
  if (!network) return nullptr;
  const Field* f = findField(key);
  if (!f) return nullptr;
  char* text = f->write(*f, network);
  // A value containing a newline is dropped, because it would split the one-key-per-line form that
  // the file reader expects.
  if (text && wpa_has_newline(text)) {
    free(text);
    return nullptr;
  }
  return text;
}

char* wpa_network_get_field_hidden(wpa_network* network, const char* key) {
  if (!network) return nullptr;
  const Field* f = findField(key);
  if (!f) return nullptr;
  // Key data gives "*" when set and nullptr when unset; other keys read normally.
  if (f->key_data) return keyDataSet(*f, network) ? strdup("*") : nullptr;
  return wpa_network_get_field(network, key);
}

int wpa_network_update_psk(wpa_network* n) {
  if (!n || !n->passphrase) return -1;
  // PBKDF2-SHA1 with the SSID as the salt and 4096 iterations, the standard derivation of a WPA
  // key from a passphrase.
  if (crypto_pbkdf2_sha1(n->passphrase, n->ssid, n->ssid_len, 4096, n->psk, WPA_NETWORK_PSK_LEN)) return -1;
  n->psk_set = 1;
  return 0;
}

void wpa_network_free(wpa_network* n) {
  if (!n) return;
  for (const Field& f : kFields) {
    // Only parseString rows are released by this loop, each with its own length; the other owned
    // members are freed one by one below.
    if (f.parse != parseString) continue;
    uint8_t* value = *at<uint8_t*>(n, f.offset);
    const size_t len = f.len_offset != NO_LEN ? *at<size_t>(n, f.len_offset)
                                              : (value ? strlen(reinterpret_cast<char*>(value)) : 0);
    wpa_clear_free(value, len);
  }
  wpa_clear_free_string(n->passphrase);
  wpa_clear_free_string(n->keyless_text);
  free(n->bssid_blacklist);
  free(n->bssid_whitelist);
  eap_peer_config& e = n->eap;
  free(e.eap_methods);
  wpa_clear_free(e.password, e.password_len);
  wpa_clear_free(e.otp, e.otp_len);
  free(e.pending_req_otp);
  wpa_clear_free(e.new_password, e.new_password_len);
  wpa_clear_free_string(e.external_sim_resp);
  free(n->scan_freq);
  free(n->freq_list);
  free(n->keyless_text2);
  while (wpa_network_keyless_entry* entry = n->keyless_entries) {
    n->keyless_entries = entry->next;
    wpa_clear_free(entry, sizeof *entry);
  }
  wpa_clear_free(n, sizeof *n);
}
