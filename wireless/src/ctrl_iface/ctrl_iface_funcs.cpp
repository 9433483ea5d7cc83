// The interface commands for stored credentials, capabilities and driver functions, radio works,
// vendor elements, radio measurement and traffic streams, FLUSH, and the SET names the command
// handles itself.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "drivers/driver_flags.h"
#include "ctrl_iface/ctrl_iface.h"
#include "drivers/driver.h"
#include "eap/eap_methods.h"
#include "eapol_supp/eapol_supp_sm.h"
#include "key_machine/machines.h"
#include "supplicant/bgscan.h"
#include "supplicant/bss.h"
#include "supplicant/config.h"
#include "supplicant/config_network.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/events.h"
#include "supplicant/iface_core.h"
#include "supplicant/networks.h"
#include "supplicant/radio.h"
#include "supplicant/rrm.h"
#include "supplicant/scan.h"
#include "supplicant/sched_scan.h"
#include "supplicant/wmm_ac.h"
#include "supplicant/wpa_iface.h"
#include "supplicant/wps_supplicant.h"
#include "utils/bytebuf.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "utils/os.h"
#include "utils/text.h"
#include "wps/wps_registrar.h"

namespace {

using Reply = wpa_text_buf;

// Writes the bytes as hex at the reply's end and advances len by what wpa_bin_to_hex reports. The
// check wants room for the digits plus one more byte. So 4 bytes, which need 8 digits, are refused
// when exactly 8 bytes are left and written when 9 are. A refusal leaves the reply untouched and
// returns -1.
int addHex(Reply* r, const uint8_t* bytes, size_t n) {
  if (n * 2 >= r->size - r->len) return -1;
  r->len += static_cast<size_t>(wpa_bin_to_hex(r->buf + r->len, r->size - r->len, bytes, n));
  return 0;
}

// An even number of hex digits into a new buffer (null for an empty text); -1 for an odd count
// or a bad digit.
int hexBytes(const char* text, wpa_bytebuf** out) {
  *out = nullptr;
  // *out is cleared first so every failing path leaves it null. The buffer is sized to exactly
  // digits / 2 and filled by one extend, so "0a1b" yields the two bytes 0x0a and 0x1b.
  const size_t digits = strlen(text);
  if (digits % 2) return -1;
  if (!digits) return 0;
  wpa_bytebuf* buf = wpa_bytebuf_create(digits / 2);
  if (!buf) return -1;
  if (wpa_hex_to_bin(text, wpa_bytebuf_extend(buf, digits / 2), digits / 2) < 0) {
    wpa_bytebuf_release(buf);
    return -1;
  }
  *out = buf;
  return 0;
}

// ---- Credentials.

const char* orEmpty(const char* text) { return text ? text : ""; }

// Replies with a header and one tab-separated line per credential, printing an empty field for a
// missing text and only the first domain. A reply that fills up stops the listing but still
// returns 0, so the client gets a shortened list rather than an error.
int listCreds(wpa_iface* iface, char*, Reply* r) {
  if (wpa_text_add(r, "cred id / realm / username / domain / imsi\n")) return 0;
  for (wpa_credential* c = iface->conf ? iface->conf->credentials : nullptr; c; c = c->next) {
    if (wpa_text_add(r, "%d\t%s\t%s\t%s\t%s\n", c->id, orEmpty(c->realm), orEmpty(c->username),
            c->num_domain ? orEmpty(c->domain[0]) : "", orEmpty(c->imsi)))
      break;
  }
  return 0;
}

// Removes a credential and, as REMOVE_NETWORK would, the networks made from it.
void removeCred(wpa_iface* iface, wpa_credential* cred) {
  const int id = cred->id;
  // The CRED-REMOVED event goes out before any network made from the credential is removed.
  wpa_message(iface, WPA_MSG_INFO, "CRED-REMOVED %d", id);
  // next is read before each removal so the walk goes on from a pointer taken while n was still
  // linked. Networks are matched by their parent_cred pointer, not by id.
  for (wpa_network* n = iface->conf->networks; n;) {
    wpa_network* next = n->next;
    if (n->parent_cred == cred) wpa_iface_remove_network(iface, n->id);
    n = next;
  }
  wpa_cred_remove(iface->conf, id);
}

// Accepts a numeric id, "all", "sp_fqdn=<name>" or "provisioning_sp=<name>". An id that matches
// nothing fails, while the three pattern forms return 0 even when nothing matched. Any other text
// goes through atoi, so "7abc" names credential 7.
int removeCreds(wpa_iface* iface, const char* params) {
  if (!iface->conf) return -1;
  const bool all = strcmp(params, "all") == 0;
  const bool fqdn = strncmp(params, "sp_fqdn=", 8) == 0;
  const bool sp = strncmp(params, "provisioning_sp=", 16) == 0;
  if (!all && !fqdn && !sp) {
    wpa_credential* cred = wpa_cred_find(iface->conf, atoi(params));
    if (!cred) return -1;
    removeCred(iface, cred);
    return 0;
  }
  // next is saved before removeCred because the removal takes c out of the list.
  for (wpa_credential* c = iface->conf->credentials; c;) {
    wpa_credential* next = c->next;
    bool match = all;
    // sp_fqdn= matches when any domain entry equals the text after its 8-character prefix, and
    // provisioning_sp= compares after its 16-character prefix. For "all", match starts out true.
    if (fqdn) {
      for (size_t i = 0; i < c->num_domain && !match; i++)
        match = c->domain[i] && strcmp(c->domain[i], params + 8) == 0;
    } else if (sp) {
      match = c->provisioning_sp && strcmp(c->provisioning_sp, params + 16) == 0;
    }
    if (match) removeCred(iface, c);
    c = next;
  }
  return 0;
}

// Creates a credential in the configuration, announces it with CRED-ADDED and replies with its id.
// Without a configuration the command fails.
int addCred(wpa_iface* iface, char*, Reply* r) {
  wpa_credential* cred = iface->conf ? wpa_cred_new(iface->conf) : nullptr;
  if (!cred) return -1;
  wpa_message(iface, WPA_MSG_INFO, "CRED-ADDED %d", cred->id);
  return wpa_text_add(r, "%d\n", cred->id);
}

int removeCredCommand(wpa_iface* iface, char* params, Reply*) { return removeCreds(iface, params); }

// Expects "<id> <field> <value>". Only the first two blanks split, so the value may itself contain
// blanks; "3 priority 5" sets field priority to "5" on credential 3. CRED-MODIFIED is sent only
// after the field was accepted.
int setCred(wpa_iface* iface, char* params, Reply*) {
  char* key = strchr(params, ' ');
  if (!key || !iface->conf) return -1;
  *key++ = '\0';
  char* value = strchr(key, ' ');
  if (!value) return -1;
  *value++ = '\0';
  wpa_credential* cred = wpa_cred_find(iface->conf, atoi(params));
  if (!cred || wpa_cred_set_field(cred, key, value, 0) < 0) return -1;
  wpa_message(iface, WPA_MSG_INFO, "CRED-MODIFIED %d %s", cred->id, key);
  return 0;
}

// Expects "<id> <field>". The text from wpa_cred_get_field is copied into the reply and then
// released with wpa_clear_free_string, whether or not the copy fit.
int getCred(wpa_iface* iface, char* params, Reply* r) {
  char* key = strchr(params, ' ');
  if (!key || !iface->conf) return -1;
  *key++ = '\0';
  wpa_credential* cred = wpa_cred_find(iface->conf, atoi(params));
  if (!cred) return -1;
  char* value = wpa_cred_get_field(cred, key);
  if (!value) return -1;
  const int ret = wpa_text_add(r, "%s", value);
  wpa_clear_free_string(value);
  return ret;
}

// ---- Capabilities.

struct NamedBit {
  // Text printed when the bit is set.
  const char* name;
  // Mask tested against the capability word; within a table, the order of entries decides the
  // order of output.
  unsigned bit;
};

// Appends the name of each entry whose bit is set in word, in table order. first is shared across
// calls so the blank separators stay right when two tables add to one reply, as group does with
// kPairwise and then kGroupWep.
int addBits(Reply* r, unsigned word, const NamedBit* bits, size_t count, bool* first) {
  for (size_t i = 0; i < count; i++) {
    if (!(word & bits[i].bit)) continue;
    if (wpa_text_add(r, "%s%s", *first ? "" : " ", bits[i].name)) return -1;
    *first = false;
  }
  return 0;
}

// Bit tables matched against the driver's encryption word, or its auth word for kAuthAlg; a name
// appears in the reply only if its bit is set.
const NamedBit kPairwise[] = {{"CCMP-256", 0x80}, {"GCMP-256", 0x40}, {"CCMP", 0x8},
                              {"GCMP", 0x20},     {"TKIP", 0x4},      {"NONE", 0x10}};
const NamedBit kGroupWep[] = {{"WEP104", 0x2}, {"WEP40", 0x1}};
const NamedBit kGroupMgmt[] = {
    {"AES-128-CMAC", 0x100}, {"BIP-GMAC-128", 0x200}, {"BIP-GMAC-256", 0x400}, {"BIP-CMAC-256", 0x800}};
const NamedBit kAuthAlg[] = {{"OPEN", 0x1}, {"SHARED", 0x2}, {"LEAP", 0x4}};

// Only these four modes are listed; any other mode gives null, and channelsText skips it.
const char* modeLetter(int mode) {
  switch (mode) {
    case WPA_MODE_IEEE80211B: return "B";
    case WPA_MODE_IEEE80211G: return "G";
    case WPA_MODE_IEEE80211A: return "A";
    case WPA_MODE_IEEE80211AD: return "AD";
    default: return nullptr;
  }
}

// Lists each named mode's enabled channels. With freq, there is one line per channel with its
// frequency and NO_IR or DFS tags; without it, all channel numbers go on the mode's line. Any
// failed append ends the listing with 0, leaving a shortened reply.
int channelsText(wpa_iface* iface, bool freq, Reply* r) {
  for (uint16_t m = 0; iface->hw_modes && m < iface->num_hw_modes; m++) {
    const wpa_hw_mode& mode = iface->hw_modes[m];
    const char* name = modeLetter(mode.mode);
    if (!name) continue;
    if (wpa_text_add(r, freq ? "Mode[%s] Channels:\n" : "Mode[%s] Channels:", name)) return 0;
    for (int c = 0; c < mode.num_channels; c++) {
      const wpa_channel_data& ch = mode.channels[c];
      if (ch.flag & 0x1) continue;  // disabled
      const int fail = freq ? wpa_text_add(r, " %d = %d MHz%s%s\n", ch.chan, ch.freq, (ch.flag & 0x2) ? " (NO_IR)" : "",
                                  (ch.flag & 0x8) ? " (DFS)" : "")
                            : wpa_text_add(r, " %d", ch.chan);
      if (fail) return 0;
    }
    if (wpa_text_add(r, "\n")) return 0;
  }
  return 0;
}

// Accepts "<name>" or "<name> strict"; the 29-character cap keeps name inside its 32-byte buffer,
// and unknown names fail. When driver capabilities are unknown, the plain form replies with the
// fallback text and the strict form with an empty reply. Example: "pairwise" with drv_enc bits 0x8
// and 0x4 set replies "CCMP TKIP".
int getCapability(wpa_iface* iface, char* params, Reply* r) {
  if (strlen(params) > 29) return -1;
  char name[32];
  const char* blank = strchr(params, ' ');
  const size_t nameLen = blank ? static_cast<size_t>(blank - params) : strlen(params);
  memcpy(name, params, nameLen);
  name[nameLen] = '\0';
  bool strict = false;
  if (blank) {
    // Only exactly " strict" may follow the first blank, so "pairwise  strict" with two blanks
    // fails.
    if (strcmp(blank, " strict") != 0) return -1;
    strict = true;
  }
  if (strcmp(name, "eap") == 0) {
    // The EAP method list is written over the reply from its start, so len is set rather than
    // advanced.
    r->len = eap_method_names_list(r->buf, r->size);
    return 0;
  }
  if (strcmp(name, "channels") == 0 || strcmp(name, "freq") == 0)
    return channelsText(iface, strcmp(name, "freq") == 0, r);
  static const struct {
    const char* name;
    const char* fallback;
  } kDefaults[] = {{"pairwise", "CCMP TKIP NONE"},
                   {"group", "CCMP TKIP WEP104 WEP40"},
                   {"group_mgmt", ""},
                   {"key_mgmt", "WPA-PSK WPA-EAP IEEE8021X WPA-NONE NONE"},
                   {"proto", "RSN WPA"},
                   {"auth_alg", "OPEN SHARED LEAP"},
                   {"modes", "IBSS AP"}};
  // fallback doubles as the check that name is known. group_mgmt has an empty fallback, which
  // still counts as known because the pointer is non-null.
  const char* fallback = nullptr;
  for (const auto& d : kDefaults) {
    if (strcmp(name, d.name) == 0) fallback = d.fallback;
  }
  if (!fallback) return -1;
  if (!iface->drv_capa_known) return strict ? 0 : wpa_text_add(r, "%s", fallback);
  bool first = true;
  const unsigned enc = iface->drv_enc, km = iface->drv_key_mgmt;
  if (strcmp(name, "pairwise") == 0) return addBits(r, enc, kPairwise, 6, &first);
  if (strcmp(name, "group") == 0)
    return addBits(r, enc, kPairwise, 6, &first) || addBits(r, enc, kGroupWep, 2, &first) ? -1 : 0;
  if (strcmp(name, "group_mgmt") == 0) return addBits(r, enc, kGroupMgmt, 4, &first);
  if (strcmp(name, "auth_alg") == 0) return addBits(r, iface->drv_auth, kAuthAlg, 3, &first);
  // "NONE IEEE8021X" always leads; the further names depend on which key_mgmt bits are set.
  if (strcmp(name, "key_mgmt") == 0)
    return wpa_text_add(r, "NONE IEEE8021X%s%s%s", (km & 0x3) ? " WPA-EAP" : "", (km & 0xc) ? " WPA-PSK" : "",
               (km & 0x10) ? " WPA-NONE" : "");
  if (strcmp(name, "proto") == 0) {
    // bit serves only as a true/false flag for whether any matching key_mgmt bit is set, so RSN
    // precedes WPA when both apply.
    const NamedBit kProto[] = {{"RSN", (km & 0xa) ? 1u : 0u}, {"WPA", (km & 0x5) ? 1u : 0u}};
    for (const NamedBit& p : kProto) {
      if (p.bit && wpa_text_add(r, "%s%s", first ? "" : " ", p.name)) return -1;
      if (p.bit) first = false;
    }
    return 0;
  }
  // modes
  const bool ibss = iface->drv_flags & 0x8000000ULL, ap = iface->drv_flags & 0x40ULL;
  // ibss and ap come from two drv_flags bits; with neither set, the reply is empty.
  return wpa_text_add(r, "%s%s%s", ibss ? "IBSS" : "", ibss && ap ? " " : "", ap ? "AP" : "");
}

// ---- Driver functions.

int signalPoll(wpa_iface* iface, char*, Reply* r) {
  // Fails unless the driver supplies poll_signal and it succeeds. The link speed is current_txrate
  // divided by 1000, so 54000 prints as 54. WIDTH appears only for codes 0..5, the center
  // frequencies only when both are positive, and the averages only when non-zero.
  const wpa_driver_interface* drv = iface->driver;
  wpa_signal_info si{};
  if (!drv || !drv->poll_signal || drv->poll_signal(iface->drv_priv, &si) < 0) return -1;
  static const char* const kWidths[] = {"20 MHz (no HT)", "20 MHz", "40 MHz", "80 MHz", "80+80 MHz", "160 MHz"};
  if (wpa_text_add(r, "RSSI=%d\nLINKSPEED=%d\nNOISE=%d\nFREQUENCY=%u\n", si.current_signal, si.current_txrate / 1000,
          si.current_noise, si.frequency))
    return -1;
  if (si.chanwidth >= 0 && si.chanwidth <= 5 && wpa_text_add(r, "WIDTH=%s\n", kWidths[si.chanwidth])) return -1;
  if (si.center_frq1 > 0 && si.center_frq2 > 0 &&
      wpa_text_add(r, "CENTER_FRQ1=%d\nCENTER_FRQ2=%d\n", si.center_frq1, si.center_frq2))
    return -1;
  if (si.avg_signal && wpa_text_add(r, "AVG_RSSI=%d\n", si.avg_signal)) return -1;
  if (si.avg_beacon_signal && wpa_text_add(r, "AVG_BEACON_RSSI=%d\n", si.avg_beacon_signal)) return -1;
  return 0;
}

int signalMonitor(wpa_iface* iface, char* params, Reply*) {
  // Refused while bgscan owns the signal monitor. THRESHOLD= and HYSTERESIS= may appear anywhere
  // and in any order; 10 and 11 are their key lengths, and a missing key passes 0. Example:
  // "THRESHOLD=-70 HYSTERESIS=5" configures -70 and 5.
  if (bgscan_has_signal_monitor(iface)) return -1;
  const char* t = strstr(params, "THRESHOLD=");
  const char* h = strstr(params, "HYSTERESIS=");
  const wpa_driver_interface* drv = iface->driver;
  if (!drv || !drv->configure_signal_monitor) return -1;
  return drv->configure_signal_monitor(iface->drv_priv, t ? atoi(t + 10) : 0, h ? atoi(h + 11) : 0) < 0 ? -1 : 0;
}

int pktcntPoll(wpa_iface* iface, char*, Reply* r) {
  const wpa_driver_interface* drv = iface->driver;
  wpa_pkt_counters c{};
  if (!drv || !drv->poll_packet_counters || drv->poll_packet_counters(iface->drv_priv, &c) < 0) return -1;
  // TXBAD is taken from the retry-failed counter.
  return wpa_text_add(r, "TXGOOD=%lu\nTXBAD=%lu\nRXGOOD=%lu\n", c.tx_packets, c.tx_retry_failed, c.rx_packets);
}

// Expects "<vendor in hex> <subcommand in decimal>", then optionally a blank and a hex payload.
// Example: "a 7 0102" calls the driver with vendor 0xa, subcommand 7 and the two bytes 01 02. The
// driver's reply comes back as hex. A missing hook or a failed call fails the command after the
// payload is released.
int vendorCommand(wpa_iface* iface, char* params, Reply* r) {
  char* end = nullptr;
  const unsigned long vendor = strtoul(params, &end, 16);
  if (end == params || (*end != ' ' && *end != '\t')) return -1;
  const char* pos = end + 1;
  const unsigned long subcmd = strtoul(pos, &end, 10);
  if (end == pos) return -1;
  wpa_bytebuf* data = nullptr;
  if (*end) {
    if (*end != ' ' && *end != '\t') return -1;
    const char* hex = end + 1;
    const size_t n = strlen(hex) / 2;
    // An empty payload after the blank sends no data rather than failing.
    if (n && !(data = wpa_bytebuf_create(n))) return -1;
    if (n && wpa_hex_to_bin(hex, wpa_bytebuf_extend(data, n), n) < 0) {
      wpa_bytebuf_release(data);
      return -1;
    }
  }
  const wpa_driver_interface* drv = iface->driver;
  uint8_t reply[2047];
  size_t replyLen = sizeof reply;
  int ret = -1;
  if (drv && drv->vendor_command)
    ret = drv->vendor_command(iface->drv_priv, static_cast<unsigned>(vendor), static_cast<unsigned>(subcmd),
                              data ? wpa_bytebuf_head(data) : nullptr, wpa_bytebuf_len(data), reply, &replyLen);
  wpa_bytebuf_release(data);
  if (ret < 0) return -1;
  // replyLen is clamped so addHex reads at most the 2047 bytes of reply.
  return addHex(r, reply, replyLen < sizeof reply ? replyLen : sizeof reply);
}

// Maps the interface type name to the number the driver query takes; an unknown name fails. Up to
// 100 frequencies are printed comma-separated, such as "2412,2437", and num is clamped again in
// case the driver reports more than the array holds.
int prefFreqList(wpa_iface* iface, char* params, Reply* r) {
  static const struct {
    const char* name;
    int type;
  } kTypes[] = {{"STATION", 0}, {"AP", 2}, {"P2P_GO", 3}, {"P2P_CLIENT", 4}, {"IBSS", 9}, {"TDLS", 8}};
  int type = -1;
  for (const auto& t : kTypes) {
    if (strcmp(params, t.name) == 0) type = t.type;
  }
  const wpa_driver_interface* drv = iface->driver;
  if (type < 0 || !drv || !drv->query_pref_freqs) return -1;
  unsigned freqs[100];
  unsigned num = 100;
  if (drv->query_pref_freqs(iface->drv_priv, type, &num, freqs) < 0) return -1;
  for (unsigned i = 0; i < num && i < 100; i++) {
    if (wpa_text_add(r, "%s%u", i ? "," : "", freqs[i])) return -1;
  }
  return 0;
}

// ---- External radio works.

struct ExtWork {
  // Interface that queued the work; events are sent on it.
  wpa_iface* iface;
  // Radio work, recorded only once the work starts; until then it stays zero from the zeroed
  // allocation.
  wpa_radio_work* work;
  // Non-zero number handed to the client for RADIO_WORK done.
  unsigned id;
  // Timeout given to eloop when the work starts; 0 means 10.
  unsigned timeout;
  // "ext:<name>", cut by snprintf to fit 100 bytes.
  char type[100];
};

// Fires when a started work outlives its timeout: it sends the event, frees the context and tells
// the radio the work is done. work is read out of ew before the free, since ew is gone afterwards.
void extWorkTimeout(void* eloop_ctx, void*) {
  auto* ew = static_cast<ExtWork*>(eloop_ctx);
  wpa_message(ew->iface, WPA_MSG_INFO, "EXT-RADIO-WORK-TIMEOUT %u", ew->id);
  wpa_radio_work* work = ew->work;
  free(ew);
  wpa_radio_work_done(work);
}

// With deinit set, the work is being dropped, so its pending timeout is cancelled and the context
// freed. Otherwise the work has started: it is recorded, announced and its timeout armed.
void extWorkCallback(wpa_radio_work* work, int deinit) {
  auto* ew = static_cast<ExtWork*>(work->ctx);
  if (deinit) {
    eloop_remove_timeouts(extWorkTimeout, ew, nullptr);
    free(ew);
    return;
  }
  ew->work = work;
  wpa_message(ew->iface, WPA_MSG_INFO, "EXT-RADIO-WORK-START %u", ew->id);
  eloop_add_timeout(static_cast<int>(ew->timeout ? ew->timeout : 10), 0, extWorkTimeout, ew, nullptr);
}

wpa_radio_work* workOf(wpa_list_link* link) { return reinterpret_cast<wpa_radio_work*>(link); }

// Lists every work queued on the shared radio, whichever interface added it, as
// "type@ifname:freq:started:age". For example, "ext:foo@wlan0:2412:1:3.000500" is a started work
// queued 3.0005 seconds ago. A full reply ends the list early with 0.
int radioWorkShow(wpa_iface* iface, char*, Reply* r) {
  if (!iface->radio) return -1;
  wpa_os_time now, age;
  wpa_os_rel_time(&now);
  for (wpa_list_link* l = iface->radio->work.next; l != &iface->radio->work; l = l->next) {
    const wpa_radio_work* w = workOf(l);
    wpa_os_time_sub(&now, &w->time, &age);
    if (wpa_text_add(r, "%s@%s:%u:%u:%ld.%06ld\n", w->type, w->iface->ifname, w->freq,
                     (w->flags & WPA_RADIO_WORK_STARTED) ? 1u : 0u, static_cast<long>(age.sec),
                     static_cast<long>(age.usec)))
      break;
  }
  return 0;
}

// Expects "<name> [freq=<n>] [timeout=<n>]", with freq and timeout searched anywhere in the rest.
// The context is freed here only if queuing fails; once queued, extWorkCallback or extWorkTimeout
// own it.
int radioWorkAdd(wpa_iface* iface, char* name, Reply* r) {
  if (!iface->radio) return -1;
  char* rest = strchr(name, ' ');
  if (rest) *rest++ = '\0';
  auto* ew = static_cast<ExtWork*>(wpa_alloc_zeroed(sizeof(ExtWork)));
  if (!ew) return -1;
  ew->iface = iface;
  snprintf(ew->type, sizeof ew->type, "ext:%s", name);
  unsigned freq = 0;
  if (rest) {
    if (const char* f = strstr(rest, "freq=")) freq = static_cast<unsigned>(atoi(f + 5));
    if (const char* t = strstr(rest, "timeout=")) ew->timeout = static_cast<unsigned>(atoi(t + 8));
  }
  // The counter skips 0 when it wraps, so 0 never names a work and radioWorkDone can treat id 0 as
  // any.
  if (++iface->ext_work_id == 0) iface->ext_work_id = 1;
  ew->id = iface->ext_work_id;
  if (wpa_radio_add_work(iface, freq, ew->type, 0, extWorkCallback, ew) < 0) {
    free(ew);
    return -1;
  }
  // The reply is the id the client later passes to RADIO_WORK done.
  return wpa_text_add(r, "%u", ew->id);
}

// Ends one external work of this interface: the one with the given id, or the first found when the
// id reads as 0. As in extWorkTimeout, the timeout is cancelled and the context freed before
// wpa_radio_work_done. The function returns right after the first match.
int radioWorkDone(wpa_iface* iface, char* params, Reply*) {
  if (!iface->radio) return -1;
  const unsigned id = static_cast<unsigned>(atoi(params));
  for (wpa_list_link* l = iface->radio->work.next; l != &iface->radio->work; l = l->next) {
    wpa_radio_work* w = workOf(l);
    // Works of other interfaces are skipped, and external works are told apart by their callback.
    if (w->iface != iface || w->cb != extWorkCallback) continue;
    auto* ew = static_cast<ExtWork*>(w->ctx);
    if (id && ew->id != id) continue;
    eloop_remove_timeouts(extWorkTimeout, ew, nullptr);
    free(ew);
    wpa_radio_work_done(w);
    return 0;
  }
  return -1;
}

// Any other RADIO_WORK text.
int radioWorkOther(wpa_iface*, char*, Reply*) { return -1; }

// ---- Vendor elements.

// The frame number before the first blank; -1 outside 0..14. *rest: the text after the blank.
int vendorFrame(char* params, char** rest) {
  // With rest null the text needs no blank. With rest given, a missing blank fails, and the blank
  // is overwritten to end the number.
  char* blank = strchr(params, ' ');
  if (rest) {
    if (!blank) return -1;
    *blank = '\0';
    *rest = blank + 1;
  }
  const int frame = atoi(params);
  return frame >= 0 && frame < WPA_VENDOR_ELEM_FRAMES ? frame : -1;
}

// The element bytes of a hex text that holds whole elements; -1 otherwise.
int elementBytes(const char* hex, wpa_bytebuf** out) {
  // An empty hex text succeeds with *out null. Bytes that do not form whole elements are released,
  // so the failure leaves *out null.
  if (hexBytes(hex, out) < 0) return -1;
  if (*out && !wpa_elems_valid(wpa_bytebuf_head(*out), wpa_bytebuf_len(*out))) {
    wpa_bytebuf_release(*out);
    *out = nullptr;
    return -1;
  }
  return 0;
}

// Appends the elements to the frame's slot on the interface that wpa_vendor_elem_target picks,
// then calls wpa_vendor_elem_update to apply them. An empty hex text is a no-op that succeeds.
int vendorElemAdd(wpa_iface* iface, char* params, Reply*) {
  char* hex;
  const int frame = vendorFrame(params, &hex);
  wpa_bytebuf* elems;
  if (frame < 0 || elementBytes(hex, &elems) < 0) return -1;
  if (!elems) return 0;
  wpa_bytebuf*& slot = wpa_vendor_elem_target(iface, frame)->vendor_elem[frame];
  if (!slot) {
    // A first add hands the parsed buffer to the slot; later adds grow the slot, copy into it and
    // release the parsed buffer.
    slot = elems;
  } else {
    if (wpa_bytebuf_reserve(&slot, wpa_bytebuf_len(elems)) < 0) {
      wpa_bytebuf_release(elems);
      return -1;
    }
    wpa_bytebuf_append_data(slot, wpa_bytebuf_head(elems), wpa_bytebuf_len(elems));
    wpa_bytebuf_release(elems);
  }
  wpa_vendor_elem_update(iface);
  return 0;
}

// Replies with the slot's bytes as hex, or with an empty reply for an empty slot; the frame number
// alone is enough.
int vendorElemGet(wpa_iface* iface, char* params, Reply* r) {
  const int frame = vendorFrame(params, nullptr);
  if (frame < 0) return -1;
  const wpa_bytebuf* slot = wpa_vendor_elem_target(iface, frame)->vendor_elem[frame];
  return slot ? addHex(r, wpa_bytebuf_head(slot), wpa_bytebuf_len(slot)) : 0;
}

// "<frame> *" empties the slot, and "<frame> <hex>" removes those elements through
// wpa_vendor_elem_remove, failing on an empty slot. A frame followed by an empty text changes
// nothing and succeeds.
int vendorElemRemove(wpa_iface* iface, char* params, Reply*) {
  char* hex;
  const int frame = vendorFrame(params, &hex);
  if (frame < 0) return -1;
  wpa_bytebuf*& slot = wpa_vendor_elem_target(iface, frame)->vendor_elem[frame];
  if (strcmp(hex, "*") == 0) {
    wpa_bytebuf_release(slot);
    slot = nullptr;
    wpa_vendor_elem_update(iface);
    return 0;
  }
  if (!*hex) return 0;
  if (!slot) return -1;
  wpa_bytebuf* elems;
  // hex is non-empty here, so success gives a non-null elems.
  if (elementBytes(hex, &elems) < 0) return -1;
  const int ret = wpa_vendor_elem_remove(iface, frame, wpa_bytebuf_head(elems), wpa_bytebuf_len(elems));
  wpa_bytebuf_release(elems);
  return ret < 0 ? -1 : 0;
}

// ---- Radio measurement and traffic streams.

int neighborRequest(wpa_iface* iface, char* args, Reply*) {
  // Takes an optional ssid= value, then the lci and civic flags. For `ssid="my net" lci`, the text
  // `"my net"` is copied with both quotes for wpa_value_decode, and the flags are sought only from
  // the closing quote on. An unquoted value ends at the next blank. A quoted value missing its
  // closing quote takes the rest of the text, so no flag after it is seen.
  const char* params = args;
  wpa_ssid_value ssid{};
  bool withSsid = false;
  if (const char* s = strstr(params, "ssid=")) {
    s += 5;
    // A quoted text up to its closing quote, else a word up to the next blank.
    const char* end = *s == '"' ? strchr(s + 1, '"') : strchr(s, ' ');
    size_t len = end ? static_cast<size_t>(end - s) + (*s == '"') : strlen(s);
    char text[80];
    // The copied value, quotes included, must stay under 80 characters, and the decoded SSID must
    // be 1 to 32 bytes.
    if (len >= sizeof text) return -1;
    memcpy(text, s, len);
    text[len] = '\0';
    size_t bytes = 0;
    uint8_t* value = wpa_value_decode(text, &bytes);
    if (!value || bytes < 1 || bytes > 32) {
      free(value);
      return -1;
    }
    memcpy(ssid.ssid, value, bytes);
    ssid.length = bytes;
    free(value);
    withSsid = true;
    params = end ? end : s + len;
  }
  const int lci = strstr(params, "lci") != nullptr;
  const int civic = strstr(params, "civic") != nullptr;
  // Without ssid=, a null SSID with length 0 is passed. The answer arrives later through
  // wpa_ctrl_neighbor_report_cb with iface as its context.
  return wpa_rrm_send_neighbor_request(iface, withSsid ? ssid.ssid : nullptr, ssid.length, lci, civic,
                                       wpa_ctrl_neighbor_report_cb, iface) < 0
             ? -1
             : 0;
}

}  // namespace

void wpa_ctrl_neighbor_report_cb(void* ctx, wpa_bytebuf* report) {
  auto* iface = static_cast<wpa_iface*>(ctx);
  if (!report) {
    wpa_message(iface, WPA_MSG_INFO, "RRM-NEIGHBOR-REP-REQUEST-FAILED ");
    return;
  }
  const uint8_t* pos = wpa_bytebuf_head(report);
  size_t left = wpa_bytebuf_len(report);
  bool stop = false;
  while (left >= 2 && !stop) {
    const uint8_t id = pos[0], len = pos[1];
    // An element that runs past the data ends the walk; elements already handled have been
    // announced.
    if (static_cast<size_t>(len) + 2 > left) break;
    const uint8_t* e = pos + 2;
    pos += 2 + len;
    left -= 2 + static_cast<size_t>(len);
    if (id != 52 || len < 13) continue;
    // 513 bytes hold the hex of a full 255-byte subelement plus its terminator.
    char lci[2 * 256 + 1] = "", civic[2 * 256 + 1] = "";
    const uint8_t* sub = e + 13;
    size_t subLeft = len - 13u;
    while (subLeft >= 2) {
      const uint8_t sid = sub[0], slen = sub[1];
      if (static_cast<size_t>(slen) + 2 > subLeft) {
        // A subelement overrunning its element ends the processing.
        stop = true;
        break;
      }
      // A subelement with id 39 and at least 3 bytes is kept as lci or civic according to its
      // third body byte, 8 or 11. Only the first of each kind is kept, its whole body turned to
      // hex.
      if (sid == 39 && slen >= 3) {
        char* target = sub[2 + 2] == 8 ? lci : sub[2 + 2] == 11 ? civic : nullptr;
        if (target && !*target) wpa_bin_to_hex(target, sizeof lci, sub + 2, slen);
      }
      sub += 2 + slen;
      subLeft -= 2 + static_cast<size_t>(slen);
    }
    if (stop) break;
    // info is read little-endian, so the bytes 0x8f, 0x00, 0x00, 0x00 give 0x8f.
    const unsigned info =
        static_cast<unsigned>(e[6] | (e[7] << 8) | (e[8] << 16)) | (static_cast<unsigned>(e[9]) << 24);
    wpa_message(iface, WPA_MSG_INFO,
                "RRM-NEIGHBOR-REP-RECEIVED bssid=%02x:%02x:%02x:%02x:%02x:%02x info=0x%x op_class=%u chan=%u "
                "phy_type=%u%s%s%s%s",
                e[0], e[1], e[2], e[3], e[4], e[5], info, e[10], e[11], e[12], *lci ? " lci=" : "", lci,
                *civic ? " civic=" : "", civic);
  }
  wpa_bytebuf_release(report);
}

// Returns the interface to its defaults. Any scan is aborted and the state dropped before WPS,
// countermeasures, disallow lists, the radio-disabled setting, blacklists, networks, credentials
// and blobs are cleared. Then the PMKSA cache is flushed, preauthentication stops, three RSNA
// parameters get fixed values, radio works are removed and, last, the BSS table is flushed.
void wpa_ctrl_iface_flush(wpa_iface* iface) {
  if (iface->scanning && iface->driver && iface->driver->abort_scan) iface->driver->abort_scan(iface->drv_priv);
  // States up to WPA_SCANNING are kept; only states beyond it move to disconnected.
  if (iface->wpa_state > WPA_SCANNING) wpa_iface_set_state(iface, WPA_DISCONNECTED);
  iface->wps_fragment_size = 0;
  wps_cancel(iface);
  if (iface->wps) wps_registrar_clear_lists(iface->wps->registrar);
  if (iface->countermeasures) {
    iface->countermeasures = 0;
    if (iface->driver && iface->driver->set_tkip_countermeasures)
      iface->driver->set_tkip_countermeasures(iface->drv_priv, 0);
  }
  free(iface->disallow_aps_bssid);
  iface->disallow_aps_bssid = nullptr;
  iface->disallow_aps_bssid_count = 0;
  free(iface->disallow_aps_ssid);
  iface->disallow_aps_ssid = nullptr;
  iface->disallow_aps_ssid_count = 0;
  iface->no_keep_alive = 0;
  iface->set_sta_uapsd = 0;
  if (iface->driver && iface->driver->set_radio_disabled) iface->driver->set_radio_disabled(iface->drv_priv, 0);
  wpa_bssid_blacklist_clear(iface);
  iface->extra_blacklist_count = 0;
  if (wpa_configuration* conf = iface->conf) {
    while (conf->networks) {
      // Each pass removes the current head. A failure stops the loop, since the same head would
      // otherwise be tried forever.
      if (wpa_iface_remove_network(iface, conf->networks->id) < 0) break;
    }
    // Credentials are removed after the networks, with a CRED-REMOVED event for each.
    removeCreds(iface, "all");
    wpa_config_free_blobs(conf);
    conf->auto_interworking = 0;
    conf->okc = 0;
  }
  if (iface->wpa) {
    wpa_pmksa_cache_flush(iface->wpa);
    rsn_preauth_stop(iface->wpa);
    // FLUSH always restores these three values, whatever earlier commands set.
    wpa_set_parameter(iface->wpa, RSNA_PMK_LIFETIME, 43200);
    wpa_set_parameter(iface->wpa, RSNA_PMK_REAUTH_THRESHOLD, 70);
    wpa_set_parameter(iface->wpa, RSNA_SA_TIMEOUT, 60);
  }
  if (iface->eapol) eapol_set_logoff(iface->eapol, 0);
  wpa_radio_remove_works(iface, nullptr, 1);
  iface->next_ssid = nullptr;
  iface->disconnected = 0;
  free(iface->next_scan_freqs);
  iface->next_scan_freqs = nullptr;
  wpa_bss_flush(iface);
}

namespace {

// MAC_RAND_SCAN: the kinds scan, sched, pno or all, enable=0|1, and addr= with mask= together.
int macRandScan(wpa_iface* iface, char* params, Reply*) {
  // Example: "scan sched enable=1" turns randomization on for both kinds without addr or mask, and
  // "all enable=0" clears every supported kind. Words may come in any order, and each must be
  // shorter than 64 characters. Afterwards, even for enable=0, scheduled scans are restarted when
  // PNO is off, and PNO is stopped and started when it is on.
  unsigned kinds = 0;
  int enable = -1;
  bool haveAddr = false, haveMask = false;
  uint8_t addr[6], mask[6];
  char word[64];
  for (const char* p = params; *p;) {
    while (*p == ' ') p++;
    size_t n = strcspn(p, " ");
    if (n == 0) break;
    if (n >= sizeof word) return -1;
    memcpy(word, p, n);
    word[n] = '\0';
    p += n;
    if (strcasecmp(word, "scan") == 0) {
      kinds |= WPA_MAC_RAND_SCAN;
    } else if (strcasecmp(word, "sched") == 0) {
      kinds |= WPA_MAC_RAND_SCHED_SCAN;
    } else if (strcasecmp(word, "pno") == 0) {
      kinds |= WPA_MAC_RAND_PNO;
    } else if (strcasecmp(word, "all") == 0) {
      kinds |= iface->mac_rand_supported;
    } else if (strncasecmp(word, "enable=", 7) == 0) {
      if (strcmp(word + 7, "0") != 0 && strcmp(word + 7, "1") != 0) return -1;
      enable = word[7] - '0';
    } else if (strncasecmp(word, "addr=", 5) == 0) {
      if (wpa_parse_mac(word + 5, addr) < 0) return -1;
      haveAddr = true;
    } else if (strncasecmp(word, "mask=", 5) == 0) {
      if (wpa_parse_mac(word + 5, mask) < 0) return -1;
      haveMask = true;
    } else {
      return -1;
    }
  }
  // kinds must be non-empty and all supported, and enable must have been given.
  if (!kinds || (kinds & ~iface->mac_rand_supported) || enable < 0) return -1;
  if (enable == 0) {
    wpa_iface_clear_mac_rand(iface, kinds);
  } else {
    if (haveAddr != haveMask) return -1;
    // A multicast address cannot be a station's; the mask has to keep that bit.
    if (haveAddr && (!(mask[0] & 0x1) || (addr[0] & 0x1))) return -1;
    // Kinds are applied one at a time; a failure returns at once and leaves the earlier kinds set.
    for (unsigned kind : {WPA_MAC_RAND_SCAN, WPA_MAC_RAND_SCHED_SCAN, WPA_MAC_RAND_PNO})
      if ((kinds & kind) &&
          wpa_iface_set_mac_rand(iface, kind, haveAddr ? addr : nullptr, haveMask ? mask : nullptr) < 0)
        return -1;
  }
  if ((kinds & WPA_MAC_RAND_SCHED_SCAN) && !iface->pno) wpa_iface_restart_sched_scan(iface);
  if ((kinds & WPA_MAC_RAND_PNO) && iface->pno) {
    wpa_iface_stop_pno(iface);
    wpa_iface_start_pno(iface);
  }
  return 0;
}

// SET pno: 0 stops the offload; another value starts it, with the frequencies of " freq=" when given.
int setPno(wpa_iface* iface, const char* value) {
  // atoi reads only the leading number, so "1 freq=..." starts PNO. A freq list replaces
  // manual_sched_scan_freqs only when it yields at least one enabled channel; otherwise the
  // command fails without starting. Without freq=, the earlier list stays.
  if (atoi(value) == 0) return wpa_iface_stop_pno(iface) < 0 ? -1 : 0;
  if (const char* freq = strstr(value, " freq=")) {
    int* freqs = wpa_ctrl_iface_supported_freqs(iface, freq + 6);
    if (!freqs) return -1;
    free(iface->manual_sched_scan_freqs);
    iface->manual_sched_scan_freqs = freqs;
  }
  return wpa_iface_start_pno(iface) < 0 ? -1 : 0;
}

}  // namespace

// Reads one hex word, up to the next blank and at most 64 digits (32 bytes), into out. It returns
// the digits consumed so the caller can step past the word; "616263 bssid" sets ssid_len 3 and
// returns 6.
int wpa_ctrl_ssid_hex_word(const char* text, wpa_ssid_entry* out) {
  const size_t digits = strcspn(text, " ");
  if (digits % 2 || digits > 64) return -1;
  char hex[65];
  memcpy(hex, text, digits);
  hex[digits] = '\0';
  out->ssid_len = digits / 2;
  return wpa_hex_to_bin(hex, out->ssid, out->ssid_len) < 0 ? -1 : static_cast<int>(digits);
}

// Collects, without duplicates, the frequency of each enabled channel of each hardware mode that
// lies in the parsed ranges. The caller owns the array. Null means the text did not parse or no
// enabled channel matched.
int* wpa_ctrl_iface_supported_freqs(wpa_iface* iface, const char* text) {
  wpa_freq_range_list ranges{};
  if (wpa_freq_range_parse(&ranges, text) < 0) return nullptr;
  int* out = nullptr;
  for (uint16_t m = 0; iface->hw_modes && m < iface->num_hw_modes; m++) {
    const wpa_hw_mode& mode = iface->hw_modes[m];
    for (int c = 0; c < mode.num_channels; c++) {
      const wpa_channel_data& ch = mode.channels[c];
      if (!(ch.flag & 0x1) && wpa_freq_range_contains(&ranges, static_cast<unsigned>(ch.freq)))
        wpa_int_array_add_unique(&out, ch.freq);
    }
  }
  wpa_freq_range_clear(&ranges);
  return out;
}

namespace {

int wmmAcStatus(wpa_iface* iface, char*, Reply* r) {
  // The status text is written from the start of the reply buffer, replacing anything there, and
  // len is set to its length.
  r->len = static_cast<size_t>(wmm_ac_status_text(iface, r->buf, r->size));
  return 0;
}

int wmmAcAddts(wpa_iface* iface, char* params, Reply*) {
  wmm_ac_ts_params ts;
  // wmm_ac_addts runs only after the parameters parsed.
  return wmm_ac_parse_addts(params, &ts) < 0 || wmm_ac_addts(iface, &ts) < 0 ? -1 : 0;
}

int wmmAcDelts(wpa_iface* iface, char* params, Reply*) {
  uint8_t tsid = 0;
  return wmm_ac_parse_delts(params, &tsid) < 0 || wmm_ac_delts(iface, tsid) < 0 ? -1 : 0;
}

int driverFlags(wpa_iface* iface, char*, Reply* r) {
  // As with the WMM status, the text overwrites the reply from its start.
  r->len = static_cast<size_t>(wpa_driver_flags_text(iface->drv_flags, r->buf, r->size));
  return 0;
}

int flush(wpa_iface* iface, char*, Reply*) {
  wpa_ctrl_iface_flush(iface);
  return 0;
}

// The EAP peer keeps no re-authentication keys.
int erpFlush(wpa_iface*, char*, Reply*) { return 0; }

}  // namespace

// Each entry holds a command name, its argument kind, its handler and its reply kind. The count
// below is derived from the array size, so adding entries needs no other change.
const wpa_ctrl_iface_command wpa_ctrl_iface_func_commands[] = {
    {"LIST_CREDS", WPA_CTRL_ARG_NONE, listCreds, WPA_CTRL_REPLY_OK},
    {"ADD_CRED", WPA_CTRL_ARG_NONE, addCred, WPA_CTRL_REPLY_OK},
    {"REMOVE_CRED", WPA_CTRL_ARG_BLANK, removeCredCommand, WPA_CTRL_REPLY_OK},
    {"SET_CRED", WPA_CTRL_ARG_BLANK, setCred, WPA_CTRL_REPLY_OK},
    {"GET_CRED", WPA_CTRL_ARG_BLANK, getCred, WPA_CTRL_REPLY_TEXT},
    {"GET_CAPABILITY", WPA_CTRL_ARG_BLANK, getCapability, WPA_CTRL_REPLY_TEXT},
    {"WMM_AC_STATUS", WPA_CTRL_ARG_NONE, wmmAcStatus, WPA_CTRL_REPLY_OK},
    {"WMM_AC_ADDTS", WPA_CTRL_ARG_BLANK, wmmAcAddts, WPA_CTRL_REPLY_OK},
    {"WMM_AC_DELTS", WPA_CTRL_ARG_BLANK, wmmAcDelts, WPA_CTRL_REPLY_OK},
    {"SIGNAL_POLL", WPA_CTRL_ARG_RAW, signalPoll, WPA_CTRL_REPLY_OK},
    {"SIGNAL_MONITOR", WPA_CTRL_ARG_RAW, signalMonitor, WPA_CTRL_REPLY_OK},
    {"PKTCNT_POLL", WPA_CTRL_ARG_RAW, pktcntPoll, WPA_CTRL_REPLY_OK},
    {"DRIVER_FLAGS", WPA_CTRL_ARG_NONE, driverFlags, WPA_CTRL_REPLY_OK},
    {"VENDOR", WPA_CTRL_ARG_BLANK, vendorCommand, WPA_CTRL_REPLY_TEXT},
    {"FLUSH", WPA_CTRL_ARG_NONE, flush, WPA_CTRL_REPLY_OK},
    {"RADIO_WORK show", WPA_CTRL_ARG_NONE, radioWorkShow, WPA_CTRL_REPLY_TEXT},
    {"RADIO_WORK add", WPA_CTRL_ARG_BLANK, radioWorkAdd, WPA_CTRL_REPLY_TEXT},
    {"RADIO_WORK done", WPA_CTRL_ARG_BLANK, radioWorkDone, WPA_CTRL_REPLY_OK},
    {"RADIO_WORK", WPA_CTRL_ARG_BLANK, radioWorkOther, WPA_CTRL_REPLY_OK},
    {"VENDOR_ELEM_ADD", WPA_CTRL_ARG_BLANK, vendorElemAdd, WPA_CTRL_REPLY_OK},
    {"VENDOR_ELEM_GET", WPA_CTRL_ARG_BLANK, vendorElemGet, WPA_CTRL_REPLY_TEXT},
    {"VENDOR_ELEM_REMOVE", WPA_CTRL_ARG_BLANK, vendorElemRemove, WPA_CTRL_REPLY_OK},
    {"NEIGHBOR_REP_REQUEST", WPA_CTRL_ARG_RAW, neighborRequest, WPA_CTRL_REPLY_OK},
    {"ERP_FLUSH", WPA_CTRL_ARG_NONE, erpFlush, WPA_CTRL_REPLY_OK},
    {"MAC_RAND_SCAN", WPA_CTRL_ARG_BLANK, macRandScan, WPA_CTRL_REPLY_OK},
    {"GET_PREF_FREQ_LIST", WPA_CTRL_ARG_BLANK, prefFreqList, WPA_CTRL_REPLY_TEXT},
};
const size_t wpa_ctrl_iface_func_command_count =
    sizeof wpa_ctrl_iface_func_commands / sizeof wpa_ctrl_iface_func_commands[0];

// ---- SET names of the command itself.

namespace {

// Replaces the filter with the blank-separated addresses; "02:00:00:00:00:01 02:00:00:00:00:02"
// gives count 2. An empty value clears it to null with count 0. Any bad address fails and keeps
// the old filter. The list grows by one 6-byte entry per address.
int setBssidFilter(wpa_iface* iface, const char* value) {
  uint8_t* list = nullptr;
  size_t count = 0;
  const char* pos = value;
  for (;;) {
    pos += strspn(pos, " ");
    if (!*pos) break;
    uint8_t addr[6];
    if (wpa_parse_mac(pos, addr) < 0) {
      free(list);
      return -1;
    }
    auto* grown = static_cast<uint8_t*>(wpa_realloc_array(list, count + 1, 6));
    if (!grown) {
      free(list);
      return -1;
    }
    list = grown;
    memcpy(list + 6 * count++, addr, 6);
    pos += strcspn(pos, " ");
  }
  free(iface->bssid_filter);
  iface->bssid_filter = list;
  iface->bssid_filter_count = count;
  return 0;
}

// Accepts "bssid <addr>" and "ssid <hex>" tokens in any mix, such as "bssid 02:00:00:00:00:01 ssid
// 616263". Any bad token or failed allocation discards both new lists and keeps the old ones. On
// success both lists are replaced at once, and an empty value clears them.
int setDisallowAps(wpa_iface* iface, const char* value) {
  uint8_t* bssids = nullptr;
  size_t numBssids = 0;
  wpa_ssid_entry* ssids = nullptr;
  size_t numSsids = 0;
  const char* pos = value;
  bool bad = false;
  for (;;) {
    pos += strspn(pos, " ");
    if (!*pos) break;
    if (strncmp(pos, "bssid ", 6) == 0) {
      uint8_t addr[6];
      const int used = wpa_parse_mac_relaxed(pos + 6, addr);
      auto* grown = used < 0 ? nullptr : static_cast<uint8_t*>(wpa_realloc_array(bssids, numBssids + 1, 6));
      if (!grown) {
        bad = true;
        break;
      }
      bssids = grown;
      memcpy(bssids + 6 * numBssids++, addr, 6);
      // used counts the characters the address took, so pos moves past both the keyword and the
      // address.
      pos += 6 + used;
    } else if (strncmp(pos, "ssid ", 5) == 0) {
      wpa_ssid_entry entry{};
      const int digits = wpa_ctrl_ssid_hex_word(pos + 5, &entry);
      auto* grown = digits < 0
                        ? nullptr
                        : static_cast<wpa_ssid_entry*>(wpa_realloc_array(ssids, numSsids + 1, sizeof(wpa_ssid_entry)));
      if (!grown) {
        bad = true;
        break;
      }
      ssids = grown;
      ssids[numSsids++] = entry;
      pos += 5 + digits;
    } else {
      bad = true;
      break;
    }
  }
  if (bad) {
    free(bssids);
    free(ssids);
    return -1;
  }
  free(iface->disallow_aps_bssid);
  iface->disallow_aps_bssid = bssids;
  iface->disallow_aps_bssid_count = numBssids;
  free(iface->disallow_aps_ssid);
  iface->disallow_aps_ssid = ssids;
  iface->disallow_aps_ssid_count = numSsids;
  // The new lists are installed first so the checks below see them. If the current network has
  // mode 0 or 1, the interface is past scanning, and its BSSID or SSID is now disallowed, then
  // reassociate is set, it is deauthenticated and a scan is requested.
  wpa_network* n = iface->current_ssid;
  if (n && (n->mode == 0 || n->mode == 1) && iface->wpa_state > WPA_SCANNING &&
      (wpa_iface_bssid_disallowed(iface, iface->bssid) || wpa_iface_ssid_disallowed(iface, n->ssid, n->ssid_len))) {
    iface->reassociate = 1;
    iface->flags2 |= WPA_IFACE_OWN_DISCONNECT_REQ;
    wpa_iface_deauth(iface, 3);
    wpa_iface_request_scan(iface, 0, 0);
  }
  return 0;
}

// "disable" only clears set_sta_uapsd and keeps the old mask. Otherwise four comma-separated
// values set bit i when value i is non-zero, so "1,0,1,1" gives 1+4+8=13. Fewer than four values
// fail before anything is stored.
int setUapsd(wpa_iface* iface, const char* value) {
  if (strcmp(value, "disable") == 0) {
    iface->set_sta_uapsd = 0;
    return 0;
  }
  int mask = 0;
  const char* pos = value;
  for (int i = 0; i < 4; i++) {
    if (i) {
      pos = strchr(pos, ',');
      if (!pos) return -1;
      pos++;
    }
    if (atoi(pos)) mask |= 1 << i;
  }
  iface->sta_uapsd = mask;
  iface->set_sta_uapsd = 1;
  return 0;
}

// Expects "<name> <hex>" and copies the bytes into a new blob handed to wpa_config_set_blob.
// malloc gets at least one byte, which keeps data non-null for an empty blob, so the null check
// catches only a failed allocation.
int setBlob(wpa_iface* iface, char* value) {
  char* hex = strchr(value, ' ');
  if (!hex || !iface->conf) return -1;
  *hex++ = '\0';
  wpa_bytebuf* bytes;
  if (hexBytes(hex, &bytes) < 0) return -1;
  auto* blob = static_cast<wpa_config_blob*>(wpa_alloc_zeroed(sizeof(wpa_config_blob)));
  const size_t n = wpa_bytebuf_len(bytes);
  if (blob) {
    blob->name = strdup(value);
    blob->data = static_cast<uint8_t*>(malloc(n ? n : 1));
    blob->len = n;
  }
  if (!blob || !blob->name || !blob->data) {
    if (blob) wpa_config_free_blob(blob);
    wpa_bytebuf_release(bytes);
    return -1;
  }
  if (n) memcpy(blob->data, wpa_bytebuf_head(bytes), n);
  wpa_bytebuf_release(bytes);
  wpa_config_set_blob(iface->conf, blob);
  return 0;
}

// Only AUTO, 5G and 2G are accepted. setband is stored before the driver call, so a failing
// set_band still leaves it changed. Once the driver accepts, a channel-list-changed event with
// initiator 1 is raised.
int setBand(wpa_iface* iface, const char* value) {
  int band;
  if (strcmp(value, "AUTO") == 0)
    band = WPA_SETBAND_AUTO;
  else if (strcmp(value, "5G") == 0)
    band = WPA_SETBAND_5G;
  else if (strcmp(value, "2G") == 0)
    band = WPA_SETBAND_2G;
  else
    return -1;
  iface->setband = band;
  const wpa_driver_interface* drv = iface->driver;
  if (drv && drv->set_band) {
    if (drv->set_band(iface->drv_priv, band) < 0) return -1;
    wpa_event_data event{};
    event.channel_list_changed.initiator = 1;
    wpa_iface_driver_event(iface, WPA_EVENT_CHANNEL_LIST_CHANGED, &event);
  }
  return 0;
}

// An empty value or "" clears the LCI. Otherwise the hex bytes replace it and lci_time is set to
// now; the old value is released only after the new one parsed.
int setLci(wpa_iface* iface, const char* value) {
  if (!*value || strcmp(value, "\"\"") == 0) {
    wpa_bytebuf_release(iface->lci);
    iface->lci = nullptr;
    return 0;
  }
  wpa_bytebuf* lci;
  // The report element carries the location behind a one-byte length.
  if (hexBytes(value, &lci) < 0 || wpa_bytebuf_len(lci) > 255) {
    wpa_bytebuf_release(lci);
    return -1;
  }
  wpa_bytebuf_release(iface->lci);
  iface->lci = lci;
  wpa_os_rel_time(&iface->lci_time);
  return 0;
}

// A missing hook or any non-zero result counts as failure.
int driverOp(wpa_iface* iface, int (*op)(void*, int), int value) {
  return op && op(iface->drv_priv, value) == 0 ? 0 : -1;
}

}  // namespace

// Handles the SET names listed here and returns -2 for any other name, apart from -1 for a
// failure. Names are matched without regard to case, except blob. radio_disabled moves the state
// to inactive only after the driver disabled the radio. ps passes -1 for its other two arguments.
int wpa_ctrl_iface_set_own(wpa_iface* iface, const char* name, char* value) {
  const wpa_driver_interface* drv = iface->driver;
  if (strcasecmp(name, "ampdu") == 0) return driverOp(iface, drv ? drv->set_ampdu : nullptr, atoi(value));
  if (strcasecmp(name, "ps") == 0)
    return drv && drv->set_power_save && drv->set_power_save(iface->drv_priv, atoi(value), -1, -1) == 0 ? 0 : -1;
  if (strcasecmp(name, "radio_disabled") == 0) {
    const int disabled = atoi(value);
    if (driverOp(iface, drv ? drv->set_radio_disabled : nullptr, disabled) < 0) return -1;
    if (disabled) wpa_iface_set_state(iface, WPA_INACTIVE);
    return 0;
  }
  if (strcasecmp(name, "uapsd") == 0) return setUapsd(iface, value);
  if (strcasecmp(name, "bssid_filter") == 0) return setBssidFilter(iface, value);
  if (strcasecmp(name, "disallow_aps") == 0) return setDisallowAps(iface, value);
  if (strcasecmp(name, "no_keep_alive") == 0) {
    iface->no_keep_alive = atoi(value) != 0;
    return 0;
  }
  if (strcmp(name, "blob") == 0) return setBlob(iface, value);
  if (strcasecmp(name, "setband") == 0) return setBand(iface, value);
  if (strcasecmp(name, "lci") == 0) return setLci(iface, value);
  if (strcasecmp(name, "pno") == 0) return setPno(iface, value);
  return -2;
}
