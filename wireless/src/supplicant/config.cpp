// The configuration record: network list and priority groups, blobs, and the global key table.
#include "supplicant/config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "supplicant/record_util.h"
#include "utils/bytebuf.h"
#include "utils/text.h"
#include "wps/wps_text.h"

namespace {

struct GlobalField;
using GlobalParseFn = int (*)(const GlobalField& f, wpa_configuration* c, int line, const char* value);

// How renderGlobal reads a field: as an int, as a text pointer, or not at all. GET_NONE keys can
// be set, but wpa_global_get_field refuses them and wpa_global_dump skips them.
enum GetKind { GET_NONE, GET_INT, GET_STR };

// One row per global key. The parser writes into the configuration at offset. For parseInt, min
// and max bound the number; for storeText they bound the text length. A bound of 0 is not checked.
// The changed bits are ORed into changed_parameters whenever the key is set, even when the value
// is rejected.
struct GlobalField {
  const char* name;
  GlobalParseFn parse;
  GetKind get;
  size_t offset;
  int min;
  int max;
  unsigned changed;
};

// T must be the type of the field at offset, since the row's parser reads and writes it through
// this pointer.
template <typename T>
T* at(wpa_configuration* c, size_t offset) {
  return wpa_field_at<T>(c, offset);
}

// A value that does not parse leaves the field as it was. A parsed value is stored first and
// checked after, so an out-of-range value is replaced by the bound it crosses and the key still
// reports -1: with eapol_version (1 to 2), "5" leaves 2 in the field.
int parseInt(const GlobalField& f, wpa_configuration* c, int, const char* value) {
  int v = 0;
  if (wpa_parse_int32(value, &v)) return -1;
  int* field = at<int>(c, f.offset);
  *field = v;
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

// Checks come before the copy, and the old text is freed only once the copy exists, so any failure
// keeps the previous value. Line breaks are refused because wpa_global_dump writes one
// "name=value" per line. Example: device_name allows at most 32 bytes, so a 33-byte name returns
// -1.
int storeText(const GlobalField& f, wpa_configuration* c, const char* value, size_t len) {
  if ((f.min && len < static_cast<size_t>(f.min)) || (f.max && len > static_cast<size_t>(f.max))) return -1;
  if (memchr(value, '\n', len) || memchr(value, '\r', len)) return -1;
  char* copy = wpa_dup_bytes_as_string(reinterpret_cast<const uint8_t*>(value), len);
  if (!copy) return -1;
  char** field = at<char*>(c, f.offset);
  free(*field);
  *field = copy;
  return 0;
}

int parseString(const GlobalField& f, wpa_configuration* c, int, const char* value) {
  return storeText(f, c, value, strlen(value));
}

int parseDecodedString(const GlobalField& f, wpa_configuration* c, int, const char* value) {
  size_t len = 0;
  uint8_t* decoded = wpa_value_decode(value, &len);
  if (!decoded) return -1;
  // A NUL inside the decoded value would cut the text: refuse it rather than store part.
  int ret = memchr(decoded, 0, len) ? -1 : storeText(f, c, reinterpret_cast<char*>(decoded), len);
  // storeText kept its own copy, so the decoded bytes are freed on every path.
  free(decoded);
  return ret;
}

// The value is ignored: any "no_ctrl_interface=" line clears ctrl_interface, and the row's offset
// of 0 is never used.
int parseNoCtrlInterface(const GlobalField&, wpa_configuration* c, int, const char*) {
  free(c->ctrl_interface);
  c->ctrl_interface = nullptr;
  return 0;
}

// The key is accepted so its lines do not fail, but the value is dropped.
int parseIgnored(const GlobalField&, wpa_configuration*, int, const char*) { return 0; }

// Parsing into a local array means a malformed value leaves the stored uuid unchanged; the device
// type and OS version parsers below follow the same pattern.
int parseUuid(const GlobalField&, wpa_configuration* c, int, const char* value) {
  uint8_t uuid[WPS_UUID_LEN];
  if (wps_uuid_from_text(value, uuid)) return -1;
  memcpy(c->uuid, uuid, sizeof uuid);
  return 0;
}

int parseDeviceType(const GlobalField&, wpa_configuration* c, int, const char* value) {
  uint8_t type[WPS_DEV_TYPE_LEN];
  if (wps_parse_device_type(value, type)) return -1;
  memcpy(c->device_type, type, sizeof type);
  return 0;
}

int parseOsVersion(const GlobalField&, wpa_configuration* c, int, const char* value) {
  uint8_t v[4];
  if (wpa_hex_to_bin(value, v, sizeof v)) return -1;
  memcpy(c->os_version, v, sizeof v);
  return 0;
}

// Takes the first two characters and ignores the rest; fewer than two are refused. For example,
// "D" returns -1, while "DEU" stores "DE".
int parseCountry(const GlobalField&, wpa_configuration* c, int, const char* value) {
  if (!value[0] || !value[1]) return -1;
  c->country[0] = value[0];
  c->country[1] = value[1];
  return 0;
}

// The bytes are decoded into a fresh buffer of pairs bytes. On a decode failure that buffer is
// released and the field keeps its old buffer, which is released only after success.
int storeBytes(const GlobalField& f, wpa_configuration* c, const char* value, size_t pairs) {
  wpa_bytebuf* buf = wpa_bytebuf_create(pairs);
  if (!buf) return -1;
  if (wpa_hex_to_bin(value, wpa_bytebuf_extend(buf, pairs), pairs)) {
    wpa_bytebuf_release(buf);
    return -1;
  }
  wpa_bytebuf** field = at<wpa_bytebuf*>(c, f.offset);
  wpa_bytebuf_release_clear(*field);
  *field = buf;
  return 0;
}

// At least two characters; the first half-length pairs are hex, an odd last one is ignored.
int parseHexLoose(const GlobalField& f, wpa_configuration* c, int, const char* value) {
  const size_t len = strlen(value);
  if (len < 2) return -1;
  // Example: "a1b2c" has length 5, so two pairs, a1 and b2, are decoded and the trailing c is
  // dropped.
  return storeBytes(f, c, value, len / 2);
}

int parseHexEven(const GlobalField& f, wpa_configuration* c, int, const char* value) {
  const size_t len = strlen(value);
  // Odd lengths are refused outright, so "abc" returns -1.
  if (len % 2) return -1;
  return storeBytes(f, c, value, len / 2);
}

int parseHessid(const GlobalField&, wpa_configuration* c, int, const char* value) {
  uint8_t addr[6];
  if (wpa_parse_mac_relaxed(value, addr) < 0) return -1;
  memcpy(c->hessid, addr, sizeof addr);
  return 0;
}

// Never fails: the old list is freed and replaced by whatever wpa_int_list_parse returns, null
// included.
int parseFreqList(const GlobalField& f, wpa_configuration* c, int, const char* value) {
  int** field = at<int*>(c, f.offset);
  free(*field);
  *field = wpa_int_list_parse(value);
  return 0;
}

// As the frequency list, but an empty list is kept as an empty array.
int parseSaeGroups(const GlobalField& f, wpa_configuration* c, int, const char* value) {
  int* list = wpa_int_list_parse(value);
  if (!list) {
    // A single zeroed element stands in for the empty list, so this parser never leaves the field
    // null.
    list = static_cast<int*>(calloc(1, sizeof(int)));
    if (!list) return -1;
  }
  int** field = at<int*>(c, f.offset);
  free(*field);
  *field = list;
  return 0;
}

// G_INT rows have no bounds, and G_STR_BIT's max is a length limit in bytes. G_FUNC rows use
// GET_NONE, so their values can be set but not read back or dumped.
#define OFF(field) offsetof(wpa_configuration, field)
#define G_INT(name) {#name, parseInt, GET_INT, OFF(name), 0, 0, 0}
#define G_INT_RANGE(name, min, max) {#name, parseInt, GET_INT, OFF(name), min, max, 0}
#define G_INT_BIT(name, min, max, bit) {#name, parseInt, GET_INT, OFF(name), min, max, bit}
#define G_STR(name) {#name, parseString, GET_STR, OFF(name), 0, 0, 0}
#define G_STR_BIT(name, max, bit) {#name, parseString, GET_STR, OFF(name), 0, max, bit}
#define G_FUNC(name, fn, off, bit) {#name, fn, GET_NONE, off, 0, 0, bit}

// Row order is the index that wpa_global_field_name reports and the line order of wpa_global_dump.
// Matching needs '=' right after the name, so "ctrl_interface_group=x" does not match the
// ctrl_interface row before it.
const GlobalField kGlobals[] = {
    G_STR(ctrl_interface),
    G_FUNC(no_ctrl_interface, parseNoCtrlInterface, 0, 0),
    G_STR(ctrl_interface_group),
    G_INT_RANGE(eapol_version, 1, 2),
    G_INT(ap_scan),
    G_FUNC(bgscan, parseDecodedString, OFF(bgscan), 0),
    G_INT(disable_scan_offload),
    G_INT(fast_reauth),
    G_STR(opensc_engine_path),
    G_STR(pkcs11_engine_path),
    G_STR(pkcs11_module_path),
    G_STR(openssl_ciphers),
    G_STR(pcsc_reader),
    G_STR(pcsc_pin),
    G_INT(external_sim),
    G_STR(driver_param),
    G_INT(dot11RSNAConfigPMKLifetime),
    G_INT(dot11RSNAConfigPMKReauthThreshold),
    G_INT(dot11RSNAConfigSATimeout),
    G_FUNC(load_dynamic_eap, parseIgnored, 0, 0),
    G_FUNC(uuid, parseUuid, OFF(uuid), 0x10),
    G_STR_BIT(device_name, 32, 0x1),
    G_STR_BIT(manufacturer, 64, 0x100),
    G_STR_BIT(model_name, 32, 0x100),
    G_STR_BIT(model_number, 32, 0x100),
    G_STR_BIT(serial_number, 32, 0x100),
    G_FUNC(device_type, parseDeviceType, OFF(device_type), 0x4),
    G_FUNC(os_version, parseOsVersion, OFF(os_version), 0x8),
    G_STR_BIT(config_methods, 0, 0x2),
    G_INT_RANGE(wps_cred_processing, 0, 2),
    G_FUNC(wps_vendor_ext_m1, parseHexLoose, OFF(wps_vendor_ext_m1), 0x400),
    G_FUNC(country, parseCountry, OFF(country), 0x20),
    G_INT(bss_max_count),
    G_INT(bss_expiration_age),
    G_INT(bss_expiration_scan_count),
    G_INT_RANGE(filter_ssids, 0, 1),
    G_INT_RANGE(filter_rssi, -100, 0),
    G_INT(max_num_sta),
    G_INT_RANGE(disassoc_low_ack, 0, 1),
    G_INT_RANGE(interworking, 0, 1),
    G_FUNC(hessid, parseHessid, OFF(hessid), 0),
    G_INT_RANGE(access_network_type, 0, 15),
    G_INT_RANGE(pbc_in_m1, 0, 1),
    G_STR(autoscan),
    G_INT_BIT(wps_nfc_dev_pw_id, 16, 65535, 0x8000),
    G_FUNC(wps_nfc_dh_pubkey, parseHexEven, OFF(wps_nfc_dh_pubkey), 0x8000),
    G_FUNC(wps_nfc_dh_privkey, parseHexEven, OFF(wps_nfc_dh_privkey), 0x8000),
    G_FUNC(wps_nfc_dev_pw, parseHexEven, OFF(wps_nfc_dev_pw), 0x8000),
    G_STR_BIT(ext_password_backend, 0, 0x4000),
    G_INT(p2p_go_max_inactivity),
    G_INT_RANGE(auto_interworking, 0, 1),
    G_INT(okc),
    G_INT(pmf),
    G_FUNC(sae_groups, parseSaeGroups, OFF(sae_groups), 0),
    G_INT(dtim_period),
    G_INT(beacon_int),
    G_FUNC(ap_vendor_elements, parseHexLoose, OFF(ap_vendor_elements), 0),
    G_INT_RANGE(ignore_old_scan_res, 0, 1),
    G_FUNC(freq_list, parseFreqList, OFF(freq_list), 0),
    G_INT(scan_cur_freq),
    G_INT(sched_scan_interval),
    G_INT(tdls_external_control),
    G_STR(osu_dir),
    G_STR(wowlan_triggers),
    G_INT(p2p_search_delay),
    G_INT(mac_addr),
    G_INT(rand_addr_lifetime),
    G_INT(preassoc_mac_addr),
    G_INT(key_mgmt_offload),
    G_INT(passive_scan),
    G_INT(reassoc_same_bss_optim),
    G_INT(wps_priority),
    G_INT_RANGE(wpa_rsc_relaxation, 0, 1),
    G_STR_BIT(sched_scan_plans, 0, 0x20000),
    G_INT(gas_address3),
    G_INT_RANGE(ftm_responder, 0, 1),
    G_INT_RANGE(ftm_initiator, 0, 1),
};
// Keeps the table length equal to WPA_GLOBAL_FIELD_COUNT, which bounds the index in
// wpa_global_field_name.
static_assert(sizeof kGlobals / sizeof kGlobals[0] == WPA_GLOBAL_FIELD_COUNT, "77 global keys");

// "name=value" (dump form) or the value alone; the characters written, or -1.
int renderGlobal(const GlobalField& f, wpa_configuration* c, char* buffer, size_t size, bool dump) {
  // snprintf returns the length it wanted, so a result of size or more means the text was cut, and
  // the call reports -1. With size 8, "ap_scan=1\n" needs 10 characters and fails. An unset text
  // dumps as "null" but cannot be read alone.
  int n;
  if (f.get == GET_INT) {
    const int v = *at<int>(c, f.offset);
    n = dump ? snprintf(buffer, size, "%s=%d\n", f.name, v) : snprintf(buffer, size, "%d", v);
  } else if (f.get == GET_STR) {
    const char* v = *at<char*>(c, f.offset);
    if (!v && !dump) return -1;
    n = dump ? snprintf(buffer, size, "%s=%s\n", f.name, v ? v : "null") : snprintf(buffer, size, "%s", v);
  } else {
    return -1;
  }
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  return n;
}

// Inserts a network into the groups; -1 when the group array cannot grow.
int insertPriority(wpa_configuration* c, wpa_network* n) {
  // Each group is a chain, linked through group_next, of the networks that share one priority,
  // headed by its slot in priority_groups. A network joins the tail, so each group keeps
  // configuration order.
  for (size_t i = 0; i < c->num_priority_groups; i++) {
    if (c->priority_groups[i]->priority == n->priority) {
      wpa_network* tail = c->priority_groups[i];
      while (tail->group_next) tail = tail->group_next;
      tail->group_next = n;
      return 0;
    }
  }
  // A new priority grows the array by one slot and goes before the first lower priority, keeping
  // the array in descending order. With groups [5, 2], priority 3 lands at position 1, giving [5,
  // 3, 2].
  auto* grown = static_cast<wpa_network**>(
      wpa_realloc_array(c->priority_groups, c->num_priority_groups + 1, sizeof(wpa_network*)));
  // On failure the array is unchanged and the network belongs to no group.
  if (!grown) return -1;
  c->priority_groups = grown;
  size_t pos = 0;
  while (pos < c->num_priority_groups && c->priority_groups[pos]->priority > n->priority) pos++;
  // memmove, because source and destination overlap.
  memmove(&grown[pos + 1], &grown[pos], (c->num_priority_groups - pos) * sizeof(wpa_network*));
  grown[pos] = n;
  c->num_priority_groups++;
  return 0;
}

}  // namespace

const char* wpa_global_field_name(size_t index) {
  return index < WPA_GLOBAL_FIELD_COUNT ? kGlobals[index].name : nullptr;
}

// The storage is zeroed and then given the nonzero defaults; any field not set here starts at zero
// or null.
wpa_configuration* wpa_configuration_create(const char* ctrl_interface, const char* driver_param) {
  auto* c = static_cast<wpa_configuration*>(wpa_alloc_zeroed(sizeof(wpa_configuration)));
  if (!c) return nullptr;
  c->eapol_version = 1;
  c->ap_scan = 1;
  c->fast_reauth = 1;
  c->bss_max_count = 200;
  c->bss_expiration_age = 180;
  c->bss_expiration_scan_count = 2;
  c->max_num_sta = 128;
  c->access_network_type = 15;
  c->p2p_go_max_inactivity = 300;
  c->p2p_search_delay = 500;
  c->rand_addr_lifetime = 60;
  c->key_mgmt_offload = 1;
  c->wpa_rsc_relaxation = 1;
  c->ac_params[0] = {4, 10, 3, 0, 0};
  c->ac_params[1] = {4, 10, 7, 0, 0};
  c->ac_params[2] = {3, 4, 2, 93, 0};
  c->ac_params[3] = {2, 3, 2, 46, 0};
  c->keyless_device_setting_a = 7;
  c->keyless_device_setting_b = 1;
  c->keyless_before_bss_max_count = 2;
  const int beforePassive[5] = {1, 99, 1, 300, 1000};
  memcpy(c->keyless_before_passive_scan, beforePassive, sizeof beforePassive);
  // If either copy fails, wpa_configuration_free releases whatever was already set, including the
  // first copy.
  if ((ctrl_interface && !(c->ctrl_interface = strdup(ctrl_interface))) ||
      (driver_param && !(c->driver_param = strdup(driver_param)))) {
    wpa_configuration_free(c);
    return nullptr;
  }
  return c;
}

void wpa_configuration_free(wpa_configuration* c) {
  if (!c) return;
  // Networks are freed through the main list only. priority_groups just holds pointers into that
  // list, so freeing the array alone is enough.
  while (wpa_network* n = c->networks) {
    c->networks = n->next;
    wpa_network_free(n);
  }
  free(c->priority_groups);
  while (wpa_credential* cred = c->credentials) {
    c->credentials = cred->next;
    wpa_cred_free(cred);
  }
  wpa_config_free_blobs(c);
  // The pin is wiped and nulled before the table loop below, which would otherwise free it a
  // second time.
  wpa_clear_free_string(c->pcsc_pin);
  c->pcsc_pin = nullptr;
  for (const GlobalField& f : kGlobals) {
    // bgscan is a GET_NONE row but holds a decoded text, so it is freed here alongside the GET_STR
    // rows.
    if (f.get == GET_STR || f.parse == parseDecodedString) free(*at<char*>(c, f.offset));
  }
  wpa_bytebuf_release(c->wps_vendor_ext_m1);
  for (wpa_bytebuf* b : c->wps_vendor_ext) wpa_bytebuf_release(b);
  wpa_bytebuf_release(c->wps_nfc_dh_pubkey);
  wpa_bytebuf_release_clear(c->wps_nfc_dh_privkey);
  wpa_bytebuf_release_clear(c->wps_nfc_dev_pw);
  wpa_bytebuf_release(c->ap_vendor_elements);
  free(c->freq_list);
  free(c->sae_groups);
  free(c);
}

// Rebuilds from scratch in list order, resetting each group_next first so no chain keeps a stale
// link. A failed insert does not stop the loop: that network is left out of the groups and the
// result is -1.
int wpa_config_rebuild_priority_list(wpa_configuration* c) {
  free(c->priority_groups);
  c->priority_groups = nullptr;
  c->num_priority_groups = 0;
  int ret = 0;
  for (wpa_network* n = c->networks; n; n = n->next) {
    n->group_next = nullptr;
    if (insertPriority(c, n)) ret = -1;
  }
  return ret;
}

wpa_network* wpa_config_new_network(wpa_configuration* c) {
  if (!c) return nullptr;
  auto* n = static_cast<wpa_network*>(wpa_alloc_zeroed(sizeof(wpa_network)));
  if (!n) return nullptr;
  // The id comes from the existing list, and the network is appended at the tail. The priority
  // list is then rebuilt so the new network joins a group; the rebuild's result is not checked.
  n->id = wpa_list_next_id(c->networks);
  *wpa_list_tail(&c->networks) = n;
  wpa_config_rebuild_priority_list(c);
  return n;
}

int wpa_config_drop_network(wpa_configuration* c, int id) {
  if (!c) return -1;
  for (wpa_network** link = &c->networks; *link; link = &(*link)->next) {
    wpa_network* n = *link;
    if (n->id != id) continue;
    *link = n->next;
    // The groups are rebuilt while the network is unlinked but not yet freed, so no group chain is
    // left pointing at freed memory.
    wpa_config_rebuild_priority_list(c);
    wpa_network_free(n);
    return 0;
  }
  return -1;
}

wpa_network* wpa_config_get_network(wpa_configuration* c, int id) {
  for (wpa_network* n = c ? c->networks : nullptr; n; n = n->next) {
    if (n->id == id) return n;
  }
  return nullptr;
}

// The first row whose name is followed by '=' wins, and the text after '=' goes to its parser with
// a line of 0. The row's changed bits are recorded even when the parser fails, and any row
// carrying 0x8000, the wps_nfc rows here, also sets nfc_pw_from_config.
int wpa_global_set_field(wpa_configuration* c, const char* text) {
  if (!c || !text) return -1;
  for (const GlobalField& f : kGlobals) {
    const size_t len = strlen(f.name);
    if (strncmp(text, f.name, len) != 0 || text[len] != '=') continue;
    const int ret = f.parse(f, c, 0, text + len + 1);
    c->changed_parameters |= f.changed;
    if (f.changed == 0x8000) c->nfc_pw_from_config = 1;
    return ret < 0 ? -1 : 0;
  }
  return -1;
}

// The name is compared whole, and the value is rendered alone, without a trailing newline.
int wpa_global_get_field(const char* name, wpa_configuration* c, char* buffer, size_t size) {
  if (!name || !c || !buffer) return -1;
  for (const GlobalField& f : kGlobals) {
    if (strcmp(f.name, name) == 0) return renderGlobal(f, c, buffer, size, false);
  }
  return -1;
}

// Each line is written at the end of the text so far, into the space left. When a line does not
// fit, the result is -1 and the buffer holds the lines written before it.
int wpa_global_dump(wpa_configuration* c, char* buffer, size_t size) {
  if (!c || !buffer || size == 0) return -1;
  size_t used = 0;
  buffer[0] = 0;
  for (const GlobalField& f : kGlobals) {
    if (f.get == GET_NONE) continue;
    const int n = renderGlobal(f, c, buffer + used, size - used, true);
    if (n < 0) return -1;
    used += static_cast<size_t>(n);
  }
  return static_cast<int>(used);
}

const wpa_config_blob* wpa_config_find_blob(wpa_configuration* c, const char* name) {
  for (const wpa_config_blob* b = c ? c->blobs : nullptr; b; b = b->next) {
    if (strcmp(b->name, name) == 0) return b;
  }
  return nullptr;
}

// Removing first keeps at most one blob per name; the new blob goes to the head of the list.
void wpa_config_set_blob(wpa_configuration* c, wpa_config_blob* blob) {
  wpa_config_remove_blob(c, blob->name);
  blob->next = c->blobs;
  c->blobs = blob;
}

// Frees the name, then the data through wpa_clear_free with its length, then the blob itself; a
// null blob is ignored.
void wpa_config_free_blob(wpa_config_blob* blob) {
  if (!blob) return;
  free(blob->name);
  wpa_clear_free(blob->data, blob->len);
  free(blob);
}

// Returns 0 when a blob of that name was unlinked and freed, and -1 when none matched. Only the
// first match is removed, which is the only one when blobs are added through wpa_config_set_blob.
int wpa_config_remove_blob(wpa_configuration* c, const char* name) {
  for (wpa_config_blob** link = &c->blobs; *link; link = &(*link)->next) {
    wpa_config_blob* b = *link;
    if (strcmp(b->name, name) != 0) continue;
    *link = b->next;
    wpa_config_free_blob(b);
    return 0;
  }
  return -1;
}

// Pops the head until the list is empty, leaving blobs null.
void wpa_config_free_blobs(wpa_configuration* c) {
  while (wpa_config_blob* b = c->blobs) {
    c->blobs = b->next;
    wpa_config_free_blob(b);
  }
}
