// The interface command processor: one command text in, one reply out, its commands read from
// this file's table and then from ctrl_iface_funcs.cpp's; and the command lookup and the fixed
// replies that the global processor shares.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "crypto/tls.h"
#include "eapol_supp/eapol_supp_sm.h"
#include "l2_packet/l2_packet.h"
#include "supplicant/config.h"
#include "supplicant/scan.h"
#include "supplicant/select.h"
#include "supplicant/bss.h"
#include "supplicant/config_network.h"
#include "ctrl_iface/ctrl_iface.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/iface_core.h"
#include "key_machine/machines.h"
#include "supplicant/networks.h"
#include "supplicant/notify.h"
#include "supplicant/radio.h"
#include "ctrl_iface/supplicant.h"
#include "drivers/driver.h"
#include "supplicant/bgscan.h"
#include "supplicant/rrm.h"
#include "supplicant/sched_scan.h"
#include "supplicant/wpa_iface.h"
#include "supplicant/wps_supplicant.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "utils/os.h"
#include "utils/text.h"
#include "wps/wps_common.h"
#include "wps/wps_text.h"

namespace {

// Every interface command writes into one buffer of this size; text beyond it is dropped or fails
// the command, as each handler decides.
const size_t kReplySize = 4096;

using Out = wpa_text_buf;

// Writes the name prefix, then the address in colon-separated hex and a newline; returns nonzero
// when it does not fit.
int appendMac(Out* out, const char* name, const uint8_t* a) {
  return wpa_text_add(out, "%s%02x:%02x:%02x:%02x:%02x:%02x\n", name, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Cuts the text at its first c; the text after it, or null when c does not occur.
char* cutAt(char* text, char c) {
  // Writing the terminator over c splits the caller's buffer in place: "1 ssid x" becomes "1" with
  // the rest "ssid x".
  char* rest = strchr(text, c);
  if (rest) *rest++ = '\0';
  return rest;
}

wpa_network* networkById(wpa_iface* iface, const char* text) {
  // The id is read with atoi, so a text that is not a number selects id 0. With no configuration
  // there is no network.
  return iface->conf ? wpa_config_get_network(iface->conf, atoi(text)) : nullptr;
}

const char* modeName(int mode) {
  static const char* const kModes[] = {"station", "IBSS", "AP", "P2P GO", "P2P GO - group formation", "mesh"};
  // Modes 0 to 5 have names; any other mode gives null, and STATUS then leaves out its mode line.
  return mode >= 0 && mode <= 5 ? kModes[mode] : nullptr;
}

// Appends what a text writer put at the reply's end (its count; 0 or less when nothing fit);
// true when nothing was added.
template <typename Writer>
bool appendWritten(Out* out, Writer write) {
  if (out->len >= out->size) return true;
  const int n = write(out->buf + out->len, out->size - out->len);
  // A count equal to the room left means the writer's text was cut, so it counts as not written
  // and the terminator goes back at the old end.
  if (n <= 0 || static_cast<size_t>(n) >= out->size - out->len) {
    out->buf[out->len] = '\0';
    return true;
  }
  out->len += static_cast<size_t>(n);
  return false;
}

// Handles STATUS, STATUS-VERBOSE, STATUS-WPS and STATUS-DRIVER; the argument follows the name
// directly. A line that does not fit ends the reply where it stands, still answered as success, so
// a full reply simply lacks its later lines.
int cmdStatus(wpa_iface* iface, char* params, Out* out) {
  if (strcmp(params, "-DRIVER") == 0) {
    if (!iface->driver || !iface->driver->status_text) return -1;
    // The driver's text replaces the whole reply; a text that fills the buffer fails the command.
    const int n = iface->driver->status_text(iface->drv_priv, out->buf, out->size);
    if (n < 0 || static_cast<size_t>(n) >= out->size) return -1;
    out->len = static_cast<size_t>(n);
    return 0;
  }
  const bool verbose = strcmp(params, "-VERBOSE") == 0;
  const bool wps = strcmp(params, "-WPS") == 0;
  // The link fields are written only from the associated state on.
  if (iface->wpa_state >= WPA_ASSOCIATED) {
    if (appendMac(out, "bssid=", iface->bssid) || wpa_text_add(out, "freq=%u\n", iface->assoc_freq)) return 0;
    if (wpa_network* n = iface->current_ssid) {
      const uint8_t* ssid = n->ssid;
      size_t ssidLen = n->ssid_len;
      uint8_t reported[32];
      // A network with no configured SSID takes the one the driver reports, accepted only at 1 to
      // 32 bytes.
      if (ssidLen == 0 && iface->driver && iface->driver->read_ssid) {
        const int got = iface->driver->read_ssid(iface->drv_priv, reported);
        if (got > 0 && got <= 32) {
          ssid = reported;
          ssidLen = static_cast<size_t>(got);
        }
      }
      if (wpa_text_add(out, "ssid=%s\nid=%d\n", wpa_ssid_to_text(ssid, ssidLen), n->id)) return 0;
      // The passphrase is shown only for STATUS-WPS, a PSK key management, and mode 2 or 3.
      if (wps && n->passphrase && wpa_key_mgmt_psk(n->key_mgmt) && (n->mode == 2 || n->mode == 3) &&
          wpa_text_add(out, "passphrase=%s\n", n->passphrase))
        return 0;
      if (n->id_str && wpa_text_add(out, "id_str=%s\n", n->id_str)) return 0;
      if (const char* mode = modeName(n->mode)) {
        if (wpa_text_add(out, "mode=%s\n", mode)) return 0;
      }
    }
    if (appendWritten(out, [&](char* b, size_t n) { return wpa_get_status_text(iface->wpa, b, n); })) return 0;
  }
  if (wpa_text_add(out, "wpa_state=%s\n", wpa_state_name(iface->wpa_state))) return 0;
  char ip[32];
  if (iface->l2 && l2_packet_ip_address(iface->l2, ip, sizeof ip) >= 0 && wpa_text_add(out, "ip_address=%s\n", ip))
    return 0;
  if (appendMac(out, "address=", iface->own_addr)) return 0;
  // The 802.1X status is added for 802.1X key managements, verbose when asked; text that does not
  // fit is dropped.
  if (wpa_key_mgmt_8021x(iface->key_mgmt) || iface->key_mgmt == WPA_KEY_MGMT_IEEE8021X_NO_WPA) {
    const int n = eapol_get_status_text(iface->eapol, out->buf + out->len, out->size - out->len, verbose);
    if (n < 0 || static_cast<size_t>(n) >= out->size - out->len) {
      out->buf[out->len] = '\0';
      return 0;
    }
    out->len += static_cast<size_t>(n);
  }
  size_t idLen = 0;
  if (const uint8_t* id = eapol_get_session_id(iface->eapol, &idLen)) {
    const size_t before = out->len;
    if (wpa_text_add(out, "eap_session_id=")) return 0;
    const int n = wpa_bin_to_hex(out->buf + out->len, out->size - out->len, id, idLen);
    // There must be room for the hex, the newline and the terminator; without it the
    // "eap_session_id=" prefix is taken back too.
    if (n < 0 || out->len + static_cast<size_t>(n) + 2 > out->size) {
      out->len = before;
      out->buf[before] = '\0';
      return 0;
    }
    out->len += static_cast<size_t>(n);
    if (wpa_text_add(out, "\n")) return 0;
  }
  // The result is ignored because the remaining lines are added as room allows.
  appendWritten(out, [&](char* b, size_t n) { return rsn_preauth_get_status_text(iface->wpa, b, n, verbose); });
  char uuid[40];
  if (iface->wps && wps_uuid_to_text(iface->wps->uuid, uuid, sizeof uuid) == 0) wpa_text_add(out, "uuid=%s\n", uuid);
  return 0;
}

// WPS_CHECK_PIN: the digits of the text (others skipped), four or eight; eight must end in their
// checksum.
int cmdWpsCheckPin(wpa_iface*, char* text, Out* out) {
  // "1234-5670" gives "12345670", checked as the number 12345670. A ninth digit fails at once,
  // since the array holds eight digits and the terminator.
  char digits[9];
  size_t n = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') continue;
    if (n == 8) return -1;
    digits[n++] = *p;
  }
  digits[n] = '\0';
  // Four digits are answered as they stand, with no checksum test.
  if (n != 4 && n != 8) return -1;
  if (n == 8 && !wps_pin_checksum_valid(static_cast<unsigned>(strtoul(digits, nullptr, 10))))
    return wpa_text_add(out, "FAIL-CHECKSUM\n");
  return wpa_text_add(out, "%s", digits);
}

// WPS_PBC [any|BSSID]: a push-button run.
int cmdWpsPbc(wpa_iface* iface, char* params, Out*) {
  uint8_t bssid[6];
  const uint8_t* target = nullptr;
  // No argument, or "any", leaves the target open; anything else must be a BSSID.
  if (*params && strcmp(params, "any") != 0) {
    if (wpa_parse_mac(params, bssid) < 0) return -1;
    target = bssid;
  }
  return wps_start_pbc(iface, target) < 0 ? -1 : 0;
}

// WPS_PIN get|any|BSSID [PIN]: "get" makes a PIN and starts nothing; a start answers the PIN given
// as it stands, or the one it made.
int cmdWpsPin(wpa_iface* iface, char* params, Out* out) {
  // The PIN is the second word, when there is one.
  char* pin = cutAt(params, ' ');
  if (strcmp(params, "get") == 0) {
    const int made = wps_make_random_pin();
    // A made PIN is printed as eight digits with leading zeros, so 1234 gives "00001234".
    return made < 0 ? -1 : wpa_text_add(out, "%08d", made);
  }
  uint8_t bssid[6];
  const uint8_t* target = nullptr;
  if (strcmp(params, "any") != 0) {
    if (wpa_parse_mac(params, bssid) < 0) return -1;
    target = bssid;
  }
  const int ret = wps_start_pin(iface, target, pin);
  if (ret < 0) return -1;
  // When the caller gave no PIN, the PIN answered is wps_start_pin's non-negative result, printed
  // the same way.
  return pin ? wpa_text_add(out, "%s", pin) : wpa_text_add(out, "%08d", ret);
}

// WPS_REG BSSID AP-PIN [SSID-hex auth encr key-hex]: a registrar run toward the AP.
int cmdWpsReg(wpa_iface* iface, char* params, Out*) {
  // The first word is the BSSID and the second is the AP PIN.
  char* pin = cutAt(params, ' ');
  uint8_t bssid[6];
  if (!pin || wpa_parse_mac(params, bssid) < 0) return -1;
  char* rest = cutAt(pin, ' ');
  // With only a BSSID and a PIN, the run starts with no new settings.
  if (!rest) return wps_start_registrar(iface, bssid, pin, nullptr) < 0 ? -1 : 0;
  const char* settings[4] = {rest, nullptr, nullptr, nullptr};
  char* next = rest;
  // Exactly four settings words are needed; the last keeps the rest of the text, blanks included.
  for (int i = 1; i < 4; i++) {
    next = cutAt(next, ' ');
    if (!next) return -1;
    settings[i] = next;
  }
  return wps_start_registrar(iface, bssid, pin, settings) < 0 ? -1 : 0;
}

int cmdMib(wpa_iface* iface, char*, Out* out) {
  // The key machine's lines first, then the 802.1X machine's.
  const int first = wpa_get_mib_text(iface->wpa, out->buf, out->size);
  // A key machine that writes nothing fails MIB; the 802.1X part is dropped when it does not fit.
  if (first <= 0) return -1;
  out->len = static_cast<size_t>(first);
  const int n = eapol_get_mib_text(iface->eapol, out->buf + out->len, out->size - out->len);
  if (n < 0 || static_cast<size_t>(n) >= out->size - out->len) {
    out->buf[out->len] = '\0';
    return 0;
  }
  out->len += static_cast<size_t>(n);
  return 0;
}

// SET name value tries the EAPOL timers and key-machine parameters first, then wps_fragment_size,
// then the names wpa_ctrl_iface_set_own takes. Any other name goes to the global configuration.
int cmdSet(wpa_iface* iface, char* params, Out*) {
  char* value = cutAt(params, ' ');
  if (!value) return -1;
  static const char* const kEapol[] = {"EAPOL::heldPeriod", "EAPOL::authPeriod", "EAPOL::startPeriod",
                                       "EAPOL::maxStart"};
  for (int i = 0; i < 4; i++) {
    if (strcasecmp(params, kEapol[i]) != 0) continue;
    // Only the named timer gets the new value; the other three are passed as -1.
    int timers[4] = {-1, -1, -1, -1};
    timers[i] = atoi(value);
    eapol_set_timers(iface->eapol, timers[0], timers[1], timers[2], timers[3]);
    return 0;
  }
  static const char* const kKeyMachine[] = {"dot11RSNAConfigPMKLifetime", "dot11RSNAConfigPMKReauthThreshold",
                                            "dot11RSNAConfigSATimeout"};
  for (int i = 0; i < 3; i++) {
    // The key-machine parameter is picked by its index in kKeyMachine.
    if (strcasecmp(params, kKeyMachine[i]) == 0)
      return wpa_set_parameter(iface->wpa, i, static_cast<unsigned>(atoi(value))) < 0 ? -1 : 0;
  }
  if (strcasecmp(params, "wps_fragment_size") == 0) {
    iface->wps_fragment_size = atoi(value);
    return 0;
  }
  const int own = wpa_ctrl_iface_set_own(iface, params, value);
  // -2 means set_own does not handle the name.
  if (own != -2) return own;
  // The blank that cutAt replaced becomes '=', so params reads "name=value" for the configuration
  // parser.
  value[-1] = '=';
  if (!iface->conf || wpa_global_set_field(iface->conf, params) < 0) return -1;
  // The configuration is applied only after the field was stored.
  wpa_iface_update_config(iface);
  return 0;
}

// GET name answers a fixed version text, the two-letter country, the TLS library text or any
// configuration field; a value that fills the whole buffer fails.
int cmdGet(wpa_iface* iface, char* name, Out* out) {
  if (strcmp(name, "version") == 0) return wpa_text_add(out, "2.6");
  if (strcasecmp(name, "country") == 0) {
    // A country needs both characters set.
    if (!iface->conf || !iface->conf->country[0] || !iface->conf->country[1]) return -1;
    return wpa_text_add(out, "%c%c", iface->conf->country[0], iface->conf->country[1]);
  }
  if (strcmp(name, "tls_library") == 0) {
    const int n = tls_get_version_text(out->buf, out->size);
    if (n <= 0) return -1;
    out->len = static_cast<size_t>(n);
    return 0;
  }
  if (!iface->conf) return -1;
  const int n = wpa_global_get_field(name, iface->conf, out->buf, out->size);
  if (n < 0 || static_cast<size_t>(n) >= out->size) return -1;
  out->len = static_cast<size_t>(n);
  return 0;
}

// The argument starts right after the name, so leading blanks are skipped here. No argument
// reports the level and the timestamp setting. Otherwise the text is a level name of up to 31
// characters and an optional timestamp number, as in "LOG_LEVEL DEBUG 1".
int cmdLogLevel(wpa_iface*, char* params, Out* out) {
  while (*params == ' ') params++;
  if (!*params)
    return wpa_text_add(out, "Current level: %s\nTimestamp: %d\n", wpa_level_name(wpa_debug_level),
                        wpa_debug_timestamp);
  char name[32];
  size_t i = 0;
  while (params[i] && params[i] != ' ' && i < sizeof name - 1) {
    name[i] = params[i];
    i++;
  }
  name[i] = '\0';
  const int level = wpa_level_by_name(name);
  // An unknown level name fails and changes nothing.
  if (level < 0) return -1;
  wpa_debug_level = level;
  const char* rest = params + i;
  while (*rest == ' ') rest++;
  // The timestamp setting changes only when something follows the level name.
  if (*rest) wpa_debug_timestamp = atoi(rest);
  return 0;
}

// With no argument, lists each blacklisted BSSID on its own line, stopping at the first that does
// not fit.
int cmdBlacklist(wpa_iface* iface, char* params, Out* out) {
  if (!*params) {
    for (wpa_list_link* l = iface->blacklist.next; l && l != &iface->blacklist; l = l->next) {
      const auto* e = reinterpret_cast<const wpa_bssid_blacklist_entry*>(l);
      if (appendMac(out, "", e->bssid)) break;
    }
    return 0;
  }
  // The character right after the name is skipped. "clear" empties the list; any other text must
  // be a BSSID.
  params++;
  if (strcmp(params, "clear") == 0) {
    wpa_bssid_blacklist_clear(iface);
    return 0;
  }
  uint8_t bssid[6];
  if (wpa_parse_mac(params, bssid) < 0) return -1;
  wpa_bssid_blacklist_add(iface, bssid);
  wpa_bssid_blacklist_add(iface, bssid);
  return 0;
}

int cmdListNetworks(wpa_iface* iface, char* params, Out* out) {
  int lastId = -1;
  // LAST_ID=n starts the listing after id n, so a client can page past a full reply.
  if (const char* p = strstr(params, "LAST_ID=")) lastId = atoi(p + 8);
  if (wpa_text_add(out, "network id / ssid / bssid / flags\n")) return 0;
  wpa_network* n = iface->conf ? iface->conf->networks : nullptr;
  // Networks from the list's head up to and including that id are skipped.
  if (lastId != -1) {
    while (n && n->id <= lastId) n = n->next;
  }
  for (; n; n = n->next) {
    const size_t before = out->len;
    int fail = wpa_text_add(out, "%d\t%s", n->id, wpa_ssid_to_text(n->ssid, n->ssid_len));
    if (!fail) fail = n->bssid_set ? wpa_text_add(out, "\t%02x:%02x:%02x:%02x:%02x:%02x", n->bssid[0], n->bssid[1],
                                            n->bssid[2], n->bssid[3], n->bssid[4], n->bssid[5])
                                   : wpa_text_add(out, "\tany");
    // A network counts as temporarily disabled while its disable-until time is nonzero.
    const bool temp = n->disabled_until.sec || n->disabled_until.usec;
    if (!fail) fail = wpa_text_add(out, "\t%s%s%s%s\n", n == iface->current_ssid ? "[CURRENT]" : "",
                             n->disabled ? "[DISABLED]" : "", temp ? "[TEMP-DISABLED]" : "",
                             n->disabled == 2 ? "[P2P-PERSISTENT]" : "");
    // A line that does not fit is taken back whole and the listing ends.
    if (fail) {
      out->len = before;
      out->buf[before] = '\0';
      break;
    }
  }
  return 0;
}

}  // namespace

// Stores the value, then runs the follow-up steps; returns -1 when the field rejects the value. A
// setter result of 1 returns 0 at once, with no follow-up.
int wpa_ctrl_set_network_value(wpa_iface* iface, wpa_network* n, const char* key, const char* value) {
  const int r = wpa_network_set_field(n, key, value, 0);
  if (r < 0) return -1;
  if (r == 1) return 0;
  // Any key except bssid and priority drops the network's PMKSA entries. When it is the current
  // network, or there is none, the cached 802.1X session is dropped as well.
  if (strcmp(key, "bssid") != 0 && strcmp(key, "priority") != 0) {
    wpa_flush_pmksa_for_network(iface->wpa, n);
    if (n == iface->current_ssid || !iface->current_ssid) eapol_invalidate_cached_session(iface->eapol);
  }
  // The PSK is derived again when a quoted passphrase is set on a network that has an SSID, or
  // when the SSID changes under an existing passphrase.
  if ((strcmp(key, "psk") == 0 && value[0] == '"' && n->ssid_len) || (strcmp(key, "ssid") == 0 && n->passphrase))
    wpa_network_update_psk(n);
  // A new priority rebuilds the configuration's priority list.
  if (strcmp(key, "priority") == 0) wpa_config_rebuild_priority_list(iface->conf);
  return 0;
}

namespace {

// SET_NETWORK id key value: the value is the rest of the text, blanks included.
int cmdSetNetwork(wpa_iface* iface, char* params, Out*) {
  char* key = cutAt(params, ' ');
  if (!key) return -1;
  char* value = cutAt(key, ' ');
  if (!value) return -1;
  wpa_network* n = networkById(iface, params);
  if (!n) return -1;
  // The BSSID and disabled state are copied before the change, so each notification fires only
  // when its value differs afterwards.
  const uint8_t oldBssid[6] = {n->bssid[0], n->bssid[1], n->bssid[2], n->bssid[3], n->bssid[4], n->bssid[5]};
  const int oldBssidSet = n->bssid_set, oldDisabled = n->disabled;
  if (wpa_ctrl_set_network_value(iface, n, key, value) < 0) return -1;
  if (oldBssidSet != n->bssid_set || memcmp(oldBssid, n->bssid, 6) != 0) wpa_notify_network_bssid_changed(iface, n);
  // This is notified only when the network enters or leaves disabled state 2, the state
  // LIST_NETWORKS shows as [P2P-PERSISTENT].
  if ((oldDisabled == 2) != (n->disabled == 2)) wpa_notify_persistent_changed(iface, n);
  return 0;
}

int cmdGetNetwork(wpa_iface* iface, char* params, Out* out) {
  char* key = cutAt(params, ' ');
  if (!key) return -1;
  wpa_network* n = networkById(iface, params);
  if (!n) return -1;
  // The copy that wpa_network_get_field_hidden returns is added to the reply, then wiped and
  // freed.
  char* value = wpa_network_get_field_hidden(n, key);
  if (!value) return -1;
  const int r = wpa_text_add(out, "%s", value);
  wpa_clear_free_string(value);
  return r;
}

// DUP_NETWORK from to key copies one field through the same setter as SET_NETWORK, so the
// follow-up steps run on the target network.
int cmdDupNetwork(wpa_iface* iface, char* params, Out*) {
  char* target = cutAt(params, ' ');
  if (!target) return -1;
  char* key = cutAt(target, ' ');
  if (!key) return -1;
  wpa_network* from = networkById(iface, params);
  wpa_network* to = networkById(iface, target);
  if (!from || !to) return -1;
  char* value = wpa_network_get_field(from, key);
  if (!value) return -1;
  const int r = wpa_ctrl_set_network_value(iface, to, key, value);
  wpa_clear_free_string(value);
  return r;
}

int cmdRemoveNetwork(wpa_iface* iface, char* params, Out*) {
  if (strcmp(params, "all") == 0) {
    // "all" removes the head of the list until none is left; a failure stops it, and the earlier
    // removals are kept.
    while (iface->conf && iface->conf->networks) {
      if (wpa_iface_remove_network(iface, iface->conf->networks->id) < 0) return -1;
    }
    return 0;
  }
  return wpa_iface_remove_network(iface, atoi(params)) < 0 ? -1 : 0;
}

// The supported channels of the frequency list that runs up to the next blank; null when none.
int* wordFreqs(wpa_iface* iface, const char* text) {
  // The word is copied into a 256-byte buffer; a longer word gives null, the same result as a list
  // with no supported channel.
  char word[256];
  const size_t n = strcspn(text, " ");
  if (n >= sizeof word) return nullptr;
  memcpy(word, text, n);
  word[n] = '\0';
  return wpa_ctrl_iface_supported_freqs(iface, word);
}

// "any"/"all": no particular network; else a network that is not a persistent group.
int pickNetwork(wpa_iface* iface, const char* params, bool any, wpa_network** out) {
  *out = nullptr;
  // With any, the output stays null; a persistent group (disabled 2) cannot be picked by id.
  if (any) return 0;
  wpa_network* n = networkById(iface, params);
  if (!n || n->disabled == 2) return -1;
  *out = n;
  return 0;
}

int cmdSelectNetwork(wpa_iface* iface, char* params, Out*) {
  wpa_network* n;
  // Any text starting with "any" selects no particular network.
  if (pickNetwork(iface, params, strncmp(params, "any", 3) == 0, &n) < 0) return -1;
  if (const char* freq = strstr(params, " freq=")) {
    // A " freq=" list replaces the manual scan channels. A list with no supported channel gives
    // null, so the old list is cleared.
    free(iface->manual_scan_freqs);
    iface->manual_scan_freqs = wordFreqs(iface, freq + 6);
  }
  // The last scan time is reset and the disconnected mark cleared before the selection.
  iface->last_scan = {};
  iface->disconnected = 0;
  wpa_iface_select_network(iface, n);
  return 0;
}

int cmdEnableNetwork(wpa_iface* iface, char* params, Out*) {
  wpa_network* n;
  const bool all = strcmp(params, "all") == 0;
  if (pickNetwork(iface, params, all, &n) < 0) return -1;
  // With " no-connect", a single network is only marked enabled; "all" ignores that word.
  if (n && strstr(params, " no-connect")) {
    n->disabled = 0;
    return 0;
  }
  iface->last_scan = {};
  if (all) {
    // "all" enables every network except persistent groups.
    for (wpa_network* each = iface->conf ? iface->conf->networks : nullptr; each; each = each->next) {
      if (each->disabled != 2) wpa_iface_enable_network(iface, each);
    }
  } else {
    wpa_iface_enable_network(iface, n);
  }
  return 0;
}

int cmdDisableNetwork(wpa_iface* iface, char* params, Out*) {
  wpa_network* n;
  const bool all = strcmp(params, "all") == 0;
  if (pickNetwork(iface, params, all, &n) < 0) return -1;
  wpa_iface_disable_network(iface, n);
  return 0;
}

int cmdBssid(wpa_iface* iface, char* params, Out*) {
  char* address = cutAt(params, ' ');
  if (!address) return -1;
  wpa_network* n = networkById(iface, params);
  uint8_t bssid[6];
  if (!n || wpa_parse_mac(address, bssid) < 0) return -1;
  memcpy(n->bssid, bssid, 6);
  static const uint8_t kZero[6] = {};
  // The address 00:00:00:00:00:00 is stored but marks no BSSID as set.
  n->bssid_set = memcmp(bssid, kZero, 6) != 0;
  return 0;
}

// Roams to a known BSS of the current network's SSID.
int cmdRoam(wpa_iface* iface, char* params, Out*) {
  uint8_t bssid[6];
  wpa_network* n = iface->current_ssid;
  if (!n || wpa_parse_mac(params, bssid) < 0) return -1;
  // The entry must match both the address and the current network's SSID.
  wpa_bss_entry* bss = wpa_bss_find(iface, bssid, n->ssid, n->ssid_len);
  if (!bss) return -1;
  iface->reassociate = 1;
  return wpa_iface_connect_request(iface, bss, n) < 0 ? -1 : 0;
}

int cmdCtrlRsp(wpa_iface* iface, char* params, Out*) {
  // The text after "CTRL-RSP-" holds the field name up to the first '-', the network id up to the
  // first ':', and then the value. "NAME-3:a:b" gives field NAME, network 3 and value "a:b".
  char* id = cutAt(params, '-');
  if (!id) return -1;
  char* value = cutAt(id, ':');
  if (!value) return -1;
  wpa_network* n = networkById(iface, id);
  if (!n || wpa_ctrl_req_field_by_name(params) < 0) return -1;
  if (wpa_iface_ctrl_response(iface, n, params, value) < 0) return -1;
  // The waiting 802.1X request resumes from a zero-delay timeout, on a later pass of the event
  // loop rather than inside this handler.
  eloop_add_timeout(0, 0, [](void* ctx, void*) { eapol_resume_pending_request(static_cast<eapol_machine*>(ctx)); },
                    iface->eapol, nullptr);
  return 0;
}

// The SSIDs of the "ssid HEX" words of a SCAN text, in order; -1 for an odd count, more than 64
// digits or a bad digit.
int scanSsids(const char* params, wpa_ssid_entry** out, size_t* count) {
  *out = nullptr;
  *count = 0;
  for (const char* pos = params; (pos = strstr(pos, "ssid ")) != nullptr;) {
    // "ssid " counts only at the start of the text or after a blank, so a "bssid " word is passed
    // over.
    if (pos != params && pos[-1] != ' ') {
      pos += 5;
      continue;
    }
    pos += 5;
    // The array grows by one entry per word; on any failure all of it is freed and the outputs are
    // reset.
    auto* grown = static_cast<wpa_ssid_entry*>(wpa_realloc_array(*out, *count + 1, sizeof(wpa_ssid_entry)));
    const int digits = grown ? wpa_ctrl_ssid_hex_word(pos, &grown[*count]) : -1;
    if (digits < 0) {
      free(grown ? grown : *out);
      *out = nullptr;
      *count = 0;
      return -1;
    }
    *out = grown;
    (*count)++;
    // Steps past the hex digits just read.
    pos += digits;
  }
  return 0;
}

// "scan_id=" with at most 16 comma-separated numbers, into ids.
bool scanIdsValid(const char* params, int* ids, size_t* count) {
  *count = 0;
  const char* pos = strstr(params, "scan_id=");
  if (!pos) return true;
  pos += 8;
  for (;;) {
    // A seventeenth id fails the whole SCAN.
    if (*count == 16) return false;
    ids[(*count)++] = atoi(pos);
    pos = strchr(pos, ',');
    // The list ends at the last number, or at a comma followed by a blank or the end of the text.
    if (!pos || pos[1] == ' ' || !pos[1]) return true;
    pos++;
  }
}

// SCAN with its parameters: all of them checked before anything changes.
int cmdScan(wpa_iface* iface, char* params, Out* out) {
  // Every parameter is parsed before any state changes, so a refused SCAN leaves the previous
  // manual settings in place.
  if (iface->wpa_state == WPA_INTERFACE_DISABLED) return -1;
  // -3 answers FAIL-BUSY, here because a scan radio work already exists.
  if (wpa_radio_work_find(iface, "scan")) return -3;
  wpa_scan_state* scan = iface->scan;
  // The scan state is set up on first use.
  if (!scan && (wpa_iface_scan_init(iface) < 0 || !(scan = iface->scan))) return -1;
  wpa_ssid_entry* ssids;
  size_t numSsids, numIds;
  int ids[16];
  if (!scanIdsValid(params, ids, &numIds) || scanSsids(params, &ssids, &numSsids) < 0) return -1;
  int* freqs = nullptr;
  if (const char* freq = strstr(params, "freq=")) {
    // Only channels the interface's modes support; a list without one fails.
    freqs = wordFreqs(iface, freq + 5);
    if (!freqs) {
      free(ssids);
      return -1;
    }
  }
  // A running scheduled scan is stopped to make way. A running scan, or a connection between
  // authentication and the group handshake, makes the command busy instead.
  if (iface->sched_scanning) {
    wpa_iface_stop_sched_scan(iface);
  } else if (iface->scanning || (iface->wpa_state >= WPA_AUTHENTICATING && iface->wpa_state <= WPA_GROUP_HANDSHAKE)) {
    free(ssids);
    free(freqs);
    return -3;
  }
  if (freqs) {
    free(iface->manual_scan_freqs);
    iface->manual_scan_freqs = freqs;
  }
  // Up to 16 ids are copied; a SCAN without scan_id= clears them.
  memcpy(scan->manual_ids, ids, numIds * sizeof ids[0]);
  scan->num_manual_ids = numIds;
  const char* passive = strstr(params, "passive=");
  const char* useId = strstr(params, "use_id=");
  // The SSID list is replaced every time, with an empty list too.
  free(scan->manual_ssids);
  scan->manual_ssids = ssids;
  scan->num_manual_ssids = numSsids;
  scan->manual_passive = passive && atoi(passive + 8) != 0;
  if (strstr(params, "only_new=1"))
    scan->own_scan |= WPA_OWN_SCAN_MANUAL_ONLY_NEW;
  else
    scan->own_scan &= ~static_cast<unsigned>(WPA_OWN_SCAN_MANUAL_ONLY_NEW);
  // TYPE=ONLY must open the argument, in any case, to send the results to the scan-only handler.
  scan->results_handler = strncasecmp(params, "TYPE=ONLY", 9) == 0 ? wpa_iface_scan_only_results : nullptr;
  iface->scan_req = WPA_SCAN_REQ_MANUAL;
  wpa_iface_request_scan(iface, 0, 0);
  // With a nonzero use_id the next scan id is taken, marked pending and answered.
  if (!useId || atoi(useId + 7) == 0) return 0;
  scan->manual_scan_id = ++scan->scan_id;
  scan->own_scan |= WPA_OWN_SCAN_ID_PENDING;
  return wpa_text_add(out, "%u\n", scan->manual_scan_id);
}

// ---- The commands written in place.

int cmdNothing(wpa_iface*, char*, Out*) { return 0; }

int cmdPing(wpa_iface*, char*, Out* out) { return wpa_text_add(out, "PONG\n"); }

int cmdIfname(wpa_iface* iface, char*, Out* out) { return wpa_text_add(out, "%s", iface->ifname); }

int cmdPmksa(wpa_iface* iface, char*, Out* out) {
  // The count the PMKSA writer returns becomes the reply length directly.
  out->len = static_cast<size_t>(wpa_get_pmksa_list_text(iface->wpa, out->buf, out->size));
  return 0;
}

int cmdPmksaFlush(wpa_iface* iface, char*, Out*) {
  wpa_flush_pmksa_for_network(iface->wpa, nullptr);
  return 0;
}

int cmdPreauth(wpa_iface* iface, char* params, Out*) {
  uint8_t bssid[6];
  if (wpa_parse_mac(params, bssid) < 0) return -1;
  rsn_preauth_stop(iface->wpa);
  // Any running preauthentication stops first; the current network's EAP settings are used when
  // there is one.
  return rsn_preauth_start(iface->wpa, bssid, iface->current_ssid ? &iface->current_ssid->eap : nullptr) < 0 ? -1 : 0;
}

int cmdReauthenticate(wpa_iface* iface, char*, Out*) {
  // The current PMKSA entry is cleared before 802.1X authentication restarts.
  wpa_clear_current_pmksa(iface->wpa);
  eapol_reauthenticate(iface->eapol);
  return 0;
}

int cmdDump(wpa_iface* iface, char*, Out* out) {
  // No configuration gives an empty reply, which is answered OK.
  if (!iface->conf) return 0;
  const int n = wpa_global_dump(iface->conf, out->buf, out->size);
  if (n < 0 || static_cast<size_t>(n) >= out->size) return -1;
  out->len = static_cast<size_t>(n);
  return 0;
}

int cmdLogon(wpa_iface* iface, char*, Out*) {
  eapol_set_logoff(iface->eapol, 0);
  return 0;
}

int cmdLogoff(wpa_iface* iface, char*, Out*) {
  eapol_set_logoff(iface->eapol, 1);
  return 0;
}

int cmdReassociate(wpa_iface* iface, char*, Out*) {
  if (iface->wpa_state == WPA_INTERFACE_DISABLED) return -1;
  wpa_iface_reconnect(iface);
  return 0;
}

int cmdReattach(wpa_iface* iface, char*, Out*) {
  // REATTACH needs a current network; it sets bit 1 of the reassociation flags, then reconnects.
  if (iface->wpa_state == WPA_INTERFACE_DISABLED || !iface->current_ssid) return -1;
  iface->reassoc_flags |= 1;
  wpa_iface_reconnect(iface);
  return 0;
}

// Only after DISCONNECT.
int cmdReconnect(wpa_iface* iface, char*, Out*) {
  if (iface->wpa_state == WPA_INTERFACE_DISABLED) return -1;
  // RECONNECT acts only after DISCONNECT; otherwise it answers OK and does nothing.
  if (iface->disconnected) wpa_iface_reconnect(iface);
  return 0;
}

int cmdWpsCancel(wpa_iface* iface, char*, Out*) {
  wps_cancel(iface);
  return 0;
}

int cmdReconfigure(wpa_iface* iface, char*, Out*) { return wpa_iface_reconfigure(iface) < 0 ? -1 : 0; }

int cmdTerminate(wpa_iface* iface, char*, Out*) {
  wpa_global_terminate(iface->global);
  return 0;
}

int cmdDisconnect(wpa_iface* iface, char*, Out*) {
  wpa_iface_disconnect(iface);
  return 0;
}

int cmdScanResults(wpa_iface* iface, char*, Out* out) {
  out->len = wpa_ctrl_iface_scan_results(iface, out->buf, out->size);
  return 0;
}

int cmdAbortScan(wpa_iface* iface, char*, Out*) {
  const wpa_driver_interface* drv = iface->driver;
  // Succeeds only when a scan is in progress and the driver's abort exists and succeeds.
  return iface->scanning && drv && drv->abort_scan && drv->abort_scan(iface->drv_priv) == 0 ? 0 : -1;
}

int cmdAddNetwork(wpa_iface* iface, char*, Out* out) {
  wpa_network* n = wpa_iface_add_network(iface);
  // Answers the new network's id and a newline.
  return n ? wpa_text_add(out, "%d\n", n->id) : -1;
}

int cmdApScan(wpa_iface* iface, char* params, Out*) { return wpa_iface_set_ap_scan(iface, atoi(params)); }

int cmdScanInterval(wpa_iface* iface, char* params, Out*) {
  return wpa_iface_set_scan_interval(iface, atoi(params));
}

int cmdInterfaces(wpa_iface* iface, char* params, Out* out) {
  out->len = static_cast<size_t>(wpa_ctrl_iface_list_ifaces(iface->global, params, out->buf, out->size));
  return 0;
}

// No entry: an empty reply.
int cmdBss(wpa_iface* iface, char* params, Out* out) {
  // No entry writes nothing, and as a text-kind reply it goes out empty.
  out->len = wpa_ctrl_iface_bss(iface, params, out->buf, out->size);
  return 0;
}

int cmdSuspend(wpa_iface* iface, char*, Out*) {
  wpa_global_suspend(iface->global);
  return 0;
}

int cmdResume(wpa_iface* iface, char*, Out*) {
  wpa_global_resume(iface->global);
  return 0;
}

int cmdStaAutoconnect(wpa_iface* iface, char* params, Out*) {
  // 0, or any text atoi reads as 0, turns auto-reconnect off; any other number turns it on.
  iface->auto_reconnect_disabled = atoi(params) == 0;
  return 0;
}

int cmdBssExpireAge(wpa_iface* iface, char* params, Out*) {
  return wpa_iface_set_bss_expiration_age(iface, static_cast<unsigned>(atoi(params)));
}

int cmdBssExpireCount(wpa_iface* iface, char* params, Out*) {
  return wpa_iface_set_bss_expiration_count(iface, static_cast<unsigned>(atoi(params)));
}

int cmdBssFlush(wpa_iface* iface, char* params, Out*) {
  wpa_bss_flush_by_age(iface, atoi(params));
  return 0;
}

// In the order they are tried; the table of ctrl_iface_funcs.cpp follows.
const wpa_ctrl_iface_command kCommands[] = {
    {"PING", WPA_CTRL_ARG_NONE, cmdPing, WPA_CTRL_REPLY_OK},
    {"IFNAME", WPA_CTRL_ARG_NONE, cmdIfname, WPA_CTRL_REPLY_TEXT},
    {"RELOG", WPA_CTRL_ARG_RAW, cmdNothing, WPA_CTRL_REPLY_OK},
    {"NOTE", WPA_CTRL_ARG_BLANK, cmdNothing, WPA_CTRL_REPLY_OK},
    {"MIB", WPA_CTRL_ARG_NONE, cmdMib, WPA_CTRL_REPLY_OK},
    {"STATUS", WPA_CTRL_ARG_RAW, cmdStatus, WPA_CTRL_REPLY_OK},
    {"PMKSA", WPA_CTRL_ARG_NONE, cmdPmksa, WPA_CTRL_REPLY_OK},
    {"PMKSA_FLUSH", WPA_CTRL_ARG_NONE, cmdPmksaFlush, WPA_CTRL_REPLY_OK},
    {"PREAUTH", WPA_CTRL_ARG_BLANK, cmdPreauth, WPA_CTRL_REPLY_OK},
    {"REAUTHENTICATE", WPA_CTRL_ARG_NONE, cmdReauthenticate, WPA_CTRL_REPLY_OK},
    {"SET", WPA_CTRL_ARG_BLANK, cmdSet, WPA_CTRL_REPLY_OK},
    {"DUMP", WPA_CTRL_ARG_RAW, cmdDump, WPA_CTRL_REPLY_OK},
    {"GET", WPA_CTRL_ARG_BLANK, cmdGet, WPA_CTRL_REPLY_TEXT},
    {"LOGON", WPA_CTRL_ARG_NONE, cmdLogon, WPA_CTRL_REPLY_OK},
    {"LOGOFF", WPA_CTRL_ARG_NONE, cmdLogoff, WPA_CTRL_REPLY_OK},
    {"REASSOCIATE", WPA_CTRL_ARG_NONE, cmdReassociate, WPA_CTRL_REPLY_OK},
    {"REATTACH", WPA_CTRL_ARG_NONE, cmdReattach, WPA_CTRL_REPLY_OK},
    {"RECONNECT", WPA_CTRL_ARG_NONE, cmdReconnect, WPA_CTRL_REPLY_OK},
    {"WPS_CHECK_PIN", WPA_CTRL_ARG_BLANK, cmdWpsCheckPin, WPA_CTRL_REPLY_TEXT},
    {"WPS_PIN", WPA_CTRL_ARG_BLANK, cmdWpsPin, WPA_CTRL_REPLY_TEXT},
    {"WPS_PBC", WPA_CTRL_ARG_OPTIONAL, cmdWpsPbc, WPA_CTRL_REPLY_OK},
    {"WPS_CANCEL", WPA_CTRL_ARG_NONE, cmdWpsCancel, WPA_CTRL_REPLY_OK},
    {"WPS_REG", WPA_CTRL_ARG_BLANK, cmdWpsReg, WPA_CTRL_REPLY_OK},
    {"CTRL-RSP-", WPA_CTRL_ARG_RAW, cmdCtrlRsp, WPA_CTRL_REPLY_OK},
    {"RECONFIGURE", WPA_CTRL_ARG_NONE, cmdReconfigure, WPA_CTRL_REPLY_OK},
    {"TERMINATE", WPA_CTRL_ARG_NONE, cmdTerminate, WPA_CTRL_REPLY_OK},
    {"BSSID", WPA_CTRL_ARG_BLANK, cmdBssid, WPA_CTRL_REPLY_OK},
    {"BLACKLIST", WPA_CTRL_ARG_RAW, cmdBlacklist, WPA_CTRL_REPLY_OK},
    {"LOG_LEVEL", WPA_CTRL_ARG_RAW, cmdLogLevel, WPA_CTRL_REPLY_OK},
    {"LIST_NETWORKS", WPA_CTRL_ARG_OPTIONAL, cmdListNetworks, WPA_CTRL_REPLY_OK},
    {"DISCONNECT", WPA_CTRL_ARG_NONE, cmdDisconnect, WPA_CTRL_REPLY_OK},
    {"SCAN", WPA_CTRL_ARG_OPTIONAL, cmdScan, WPA_CTRL_REPLY_OK},
    {"SCAN_RESULTS", WPA_CTRL_ARG_NONE, cmdScanResults, WPA_CTRL_REPLY_OK},
    {"ABORT_SCAN", WPA_CTRL_ARG_NONE, cmdAbortScan, WPA_CTRL_REPLY_OK},
    {"SELECT_NETWORK", WPA_CTRL_ARG_BLANK, cmdSelectNetwork, WPA_CTRL_REPLY_OK},
    {"ENABLE_NETWORK", WPA_CTRL_ARG_BLANK, cmdEnableNetwork, WPA_CTRL_REPLY_OK},
    {"DISABLE_NETWORK", WPA_CTRL_ARG_BLANK, cmdDisableNetwork, WPA_CTRL_REPLY_OK},
    {"ADD_NETWORK", WPA_CTRL_ARG_NONE, cmdAddNetwork, WPA_CTRL_REPLY_OK},
    {"REMOVE_NETWORK", WPA_CTRL_ARG_BLANK, cmdRemoveNetwork, WPA_CTRL_REPLY_OK},
    {"SET_NETWORK", WPA_CTRL_ARG_BLANK, cmdSetNetwork, WPA_CTRL_REPLY_OK},
    {"GET_NETWORK", WPA_CTRL_ARG_BLANK, cmdGetNetwork, WPA_CTRL_REPLY_TEXT},
    {"DUP_NETWORK", WPA_CTRL_ARG_BLANK, cmdDupNetwork, WPA_CTRL_REPLY_OK},
    {"AP_SCAN", WPA_CTRL_ARG_BLANK, cmdApScan, WPA_CTRL_REPLY_OK},
    {"SCAN_INTERVAL", WPA_CTRL_ARG_BLANK, cmdScanInterval, WPA_CTRL_REPLY_OK},
    // No back-end of this program lists interfaces.
    {"INTERFACE_LIST", WPA_CTRL_ARG_NONE, cmdNothing, WPA_CTRL_REPLY_TEXT},
    {"INTERFACES", WPA_CTRL_ARG_RAW, cmdInterfaces, WPA_CTRL_REPLY_TEXT},
    {"BSS", WPA_CTRL_ARG_BLANK, cmdBss, WPA_CTRL_REPLY_TEXT},
    {"SUSPEND", WPA_CTRL_ARG_NONE, cmdSuspend, WPA_CTRL_REPLY_OK},
    {"RESUME", WPA_CTRL_ARG_NONE, cmdResume, WPA_CTRL_REPLY_OK},
    {"ROAM", WPA_CTRL_ARG_BLANK, cmdRoam, WPA_CTRL_REPLY_OK},
    {"STA_AUTOCONNECT", WPA_CTRL_ARG_BLANK, cmdStaAutoconnect, WPA_CTRL_REPLY_OK},
    {"BSS_EXPIRE_AGE", WPA_CTRL_ARG_BLANK, cmdBssExpireAge, WPA_CTRL_REPLY_OK},
    {"BSS_EXPIRE_COUNT", WPA_CTRL_ARG_BLANK, cmdBssExpireCount, WPA_CTRL_REPLY_OK},
    {"BSS_FLUSH", WPA_CTRL_ARG_BLANK, cmdBssFlush, WPA_CTRL_REPLY_OK},
};

// The first command of the table that takes the text, with its argument in *args; null for none.
const wpa_ctrl_iface_command* findCommand(const wpa_ctrl_iface_command* table, size_t count, char* text,
                                          char** args) {
  // Each entry's rule is tried in table order, so the first name that takes the text wins.
  for (size_t i = 0; i < count; i++) {
    // *args is null for every miss; an empty argument still counts as a match.
    if ((*args = wpa_ctrl_command_args(text, table[i].name, table[i].arg_rule))) return &table[i];
  }
  return nullptr;
}

}  // namespace

// Matches the name as a prefix, then checks what follows it. Under the optional rule "SCAN" gives
// "" and "SCAN freq=2412" gives "freq=2412", while "SCAN_RESULTS" gives null. Under the raw rule
// "STATUS-VERBOSE" gives "-VERBOSE".
char* wpa_ctrl_command_args(char* text, const char* name, int arg_rule) {
  const size_t n = strlen(name);
  if (strncmp(text, name, n) != 0) return nullptr;
  char* rest = text + n;
  switch (arg_rule) {
    case WPA_CTRL_ARG_NONE:
      return *rest ? nullptr : rest;
    case WPA_CTRL_ARG_BLANK:
      return *rest == ' ' ? rest + 1 : nullptr;
    case WPA_CTRL_ARG_OPTIONAL:
      return !*rest ? rest : *rest == ' ' ? rest + 1 : nullptr;
    default:
      return rest;
  }
}

void wpa_ctrl_finish_reply(int result, int reply_kind, wpa_text_buf* reply) {
  const char* fixed = nullptr;
  // A fixed reply replaces whatever the handler wrote; any other result, positive ones included,
  // keeps the handler's text.
  if (result == WPA_CTRL_FAIL) fixed = "FAIL\n";
  else if (result == WPA_CTRL_UNKNOWN) fixed = "UNKNOWN COMMAND\n";
  else if (result == WPA_CTRL_BUSY) fixed = "FAIL-BUSY\n";
  else if (reply->len == 0 && reply_kind == WPA_CTRL_REPLY_OK) fixed = "OK\n";
  // An empty reply of the text kind stays empty.
  if (!fixed) return;
  reply->len = 0;
  wpa_text_add(reply, "%s", fixed);
}

int wpa_ctrl_iface_list_ifaces(wpa_global_state* global, const char* input, char* buf, size_t size) {
  Out out{buf, size, 0};
  buf[0] = '\0';
  // "ctrl" anywhere in the input picks the form that shows each interface's control directory, or
  // "N/A" when none is configured.
  const bool ctrl = strstr(input, "ctrl") != nullptr;
  for (wpa_iface* iface = global ? global->ifaces : nullptr; iface; iface = iface->next) {
    const char* dir = iface->conf && iface->conf->ctrl_interface ? iface->conf->ctrl_interface : "N/A";
    // The listing stops at the first line that does not fit.
    if (ctrl ? wpa_text_add(&out, "%s ctrl_iface=%s\n", iface->ifname, dir) : wpa_text_add(&out, "%s\n", iface->ifname))
      break;
  }
  return static_cast<int>(out.len);
}

char* wpa_ctrl_iface_process(wpa_iface* iface, char* cmd, size_t* reply_len) {
  char* buf = static_cast<char*>(malloc(kReplySize));
  // A failed allocation yields null with length 1, which the caller answers "FAIL\n".
  if (!buf) {
    *reply_len = 1;
    return nullptr;
  }
  Out out{buf, kReplySize, 0};
  buf[0] = '\0';
  char* args = nullptr;
  const wpa_ctrl_iface_command* c = findCommand(kCommands, sizeof kCommands / sizeof kCommands[0], cmd, &args);
  // This file's table is searched first, then the function commands, so a command text that both
  // tables take is handled here.
  if (!c) c = findCommand(wpa_ctrl_iface_func_commands, wpa_ctrl_iface_func_command_count, cmd, &args);
  // A text no table takes is answered UNKNOWN COMMAND.
  const int result = c ? c->handler(iface, args, &out) : WPA_CTRL_UNKNOWN;
  wpa_ctrl_finish_reply(result, c ? c->reply : WPA_CTRL_REPLY_OK, &out);
  *reply_len = out.len;
  return buf;
}
