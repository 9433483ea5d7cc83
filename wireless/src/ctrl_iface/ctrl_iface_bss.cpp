// The BSS table as control-interface text: the SCAN_RESULTS lines, the BSS command's selectors and
// field mask, and the flags both share.
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rsn/wpa_common.h"
#include "ctrl_iface/ctrl_iface.h"
#include "supplicant/bss.h"
#include "supplicant/wps_supplicant.h"
#include "utils/os.h"
#include "utils/text.h"
#include "wps/wps_run.h"

namespace {

// The vendor type looked up for the element flagged OSEN.
const uint32_t kOsenVendorType = 0x506f9a12;

using Text = wpa_text_buf;

// Writes one "[NAME-keymgmt-ciphers]" flag from a WPA or RSN element. The key managements it lists
// are joined by "+", then the pairwise ciphers by "+", then "-preauth" when the element's lowest
// capability bit is set. PSK and SAE together give "PSK+SAE". An element that does not parse gives
// "[NAME-?]". Returns nonzero as soon as one add fails.
int addSecurity(Text* t, const char* name, const uint8_t* element) {
  wpa_element_info info{};
  // The parser gets the element's whole length: its length byte plus the two header bytes.
  if (wpa_parse_wpa_or_rsn_ie(element, size_t{element[1]} + 2, &info) < 0) return wpa_text_add(t, "[%s-?]", name);
  if (wpa_text_add(t, "[%s-", name)) return -1;
  static const struct {
    int bits;
    const char* name;
  } kKeyMgmts[] = {{WPA_KEY_MGMT_IEEE8021X, "EAP"},
                   {WPA_KEY_MGMT_PSK, "PSK"},
                   {WPA_KEY_MGMT_WPA_NONE, "None"},
                   {WPA_KEY_MGMT_SAE, "SAE"},
                   {WPA_KEY_MGMT_OSEN, "OSEN"}};
  bool first = true;
  for (const auto& k : kKeyMgmts) {
    if (!(info.key_mgmt & k.bits)) continue;
    if (wpa_text_add(t, "%s%s", first ? "" : "+", k.name)) return -1;
    first = false;
  }
  if (wpa_text_add(t, "-")) return -1;
  first = true;
  // Each single bit from the lowest up to WPA_CIPHER_GTK_NOT_USED is tested in turn, so ciphers
  // come out in bit order.
  for (int bit = 1; bit <= WPA_CIPHER_GTK_NOT_USED; bit <<= 1) {
    if (!(info.pairwise_cipher & bit)) continue;
    if (wpa_text_add(t, "%s%s", first ? "" : "+", wpa_cipher_name(bit))) return -1;
    first = false;
  }
  if ((info.capabilities & 0x1) && wpa_text_add(t, "-preauth")) return -1;
  return wpa_text_add(t, "]");
}

// The WPS flag: push button offered, this station authorized, a PIN registrar selected, or WPS.
int addWpsFlag(Text* t, const wpa_iface* iface, const wpa_bss_entry* bss) {
  // The WPS elements are collected into one buffer, released once the flag is chosen; when there
  // are none, no flag is written and the result is success.
  wpa_bytebuf* ie = wpa_bss_collect_vendor_ie(bss, WPS_IE_VENDOR_TYPE);
  if (!ie) return 0;
  // The first test that holds wins, so a push-button offer hides the other states.
  const char* flag = wps_ie_pbc_active(ie)                               ? "[WPS-PBC]"
                     : wps_ie_mac_authorized(ie, iface->own_addr, 0) > 0 ? "[WPS-AUTH]"
                     : wps_ie_pin_selected(ie)                           ? "[WPS-PIN]"
                                                                         : "[WPS]";
  wpa_bytebuf_release(ie);
  return wpa_text_add(t, "%s", flag);
}

// Writes the flags shared by SCAN_RESULTS and the BSS command's flags= field: a security flag per
// element found, the WPS flag, [WEP] only when no WPA, RSN or OSEN element is present and caps bit
// 0x10 is set, then the BSS kind and [P2P]. Only SCAN_RESULTS names a mesh entry's RSN element
// "RSN" and adds [MESH].
int addFlags(Text* t, const wpa_iface* iface, const wpa_bss_entry* bss, bool scan_results) {
  const uint8_t* wpa = wpa_bss_find_vendor_ie(bss, WPA_IE_VENDOR_TYPE);
  const uint8_t* rsn = wpa_bss_find_ie(bss, WLAN_EID_RSN);
  const uint8_t* osen = wpa_bss_find_vendor_ie(bss, kOsenVendorType);
  const uint8_t* mesh = wpa_bss_find_ie(bss, WLAN_EID_MESH_ID);
  if (wpa && addSecurity(t, "WPA", wpa)) return -1;
  if (rsn && addSecurity(t, scan_results && mesh ? "RSN" : "WPA2", rsn)) return -1;
  if (osen && addSecurity(t, "OSEN", osen)) return -1;
  if (addWpsFlag(t, iface, bss)) return -1;
  if (!wpa && !rsn && !osen && (bss->caps & 0x10) && wpa_text_add(t, "[WEP]")) return -1;
  if (scan_results && mesh && wpa_text_add(t, "[MESH]")) return -1;
  // Below 45001 the caps bits name [IBSS] and [ESS] separately. From 45001 up the entry gets [DMG]
  // and its two low caps bits pick one kind: caps 0x2 gives "[DMG][PBSS]" and 0 gives "[DMG]"
  // alone.
  if (bss->freq < 45001) {
    if ((bss->caps & 0x2) && wpa_text_add(t, "[IBSS]")) return -1;
    if ((bss->caps & 0x1) && wpa_text_add(t, "[ESS]")) return -1;
  } else {
    static const char* const kKinds[] = {"", "[IBSS]", "[PBSS]", "[ESS]"};
    if (wpa_text_add(t, "[DMG]%s", kKinds[bss->caps & 0x3])) return -1;
  }
  if (wpa_bss_find_vendor_ie(bss, P2P_IE_VENDOR_TYPE) && wpa_text_add(t, "[P2P]")) return -1;
  return 0;
}

// A P2P group entry here is one with a P2P vendor element and an SSID of exactly the seven bytes
// "DIRECT-".
bool isP2pGroup(const wpa_bss_entry* bss) {
  return wpa_bss_find_vendor_ie(bss, P2P_IE_VENDOR_TYPE) && bss->ssid_len == 7 && memcmp(bss->ssid, "DIRECT-", 7) == 0;
}

// Writes one "name=value" line for each field whose mask bit is set, in this fixed order whatever
// the bit values. Bit 0x20000 adds a closing "####" after the last entry of the id list and "===="
// after any other. Returns nonzero on the first add that fails, leaving the lines before it in
// place for the caller to cut.
int addEntry(Text* t, wpa_iface* iface, const wpa_bss_entry* bss, uint32_t mask) {
  const uint8_t* a = bss->bssid;
  if ((mask & 0x1) && wpa_text_add(t, "id=%u\n", bss->id)) return -1;
  if ((mask & 0x2) && wpa_text_add(t, "bssid=%02x:%02x:%02x:%02x:%02x:%02x\n", a[0], a[1], a[2], a[3], a[4], a[5]))
    return -1;
  if ((mask & 0x4) && wpa_text_add(t, "freq=%d\n", bss->freq)) return -1;
  if ((mask & 0x8) && wpa_text_add(t, "beacon_int=%d\n", bss->beacon_int)) return -1;
  if ((mask & 0x10) && wpa_text_add(t, "capabilities=0x%04x\n", bss->caps)) return -1;
  if ((mask & 0x20) && wpa_text_add(t, "qual=%d\n", bss->qual)) return -1;
  if ((mask & 0x40) && wpa_text_add(t, "noise=%d\n", bss->noise)) return -1;
  if ((mask & 0x80) && wpa_text_add(t, "level=%d\n", bss->level)) return -1;
  if ((mask & 0x100) && wpa_text_add(t, "tsf=%016" PRIu64 "\n", bss->tsf)) return -1;
  if (mask & 0x200) {
    wpa_os_time now{};
    wpa_os_rel_time(&now);
    // The age is whole seconds since the entry's last update, on the relative clock.
    if (wpa_text_add(t, "age=%d\n", static_cast<int>(now.sec - bss->last_update.sec))) return -1;
  }
  if (mask & 0x400) {
    if (wpa_text_add(t, "ie=")) return -1;
    for (size_t i = 0; i < bss->ie_len; i++)
      if (wpa_text_add(t, "%02x", bss->ies[i])) return -1;
    if (wpa_text_add(t, "\n")) return -1;
  }
  if (mask & 0x800) {
    if (wpa_text_add(t, "flags=") || addFlags(t, iface, bss, false) || wpa_text_add(t, "\n")) return -1;
  }
  if ((mask & 0x1000) && wpa_text_add(t, "ssid=%s\n", wpa_ssid_to_text(bss->ssid, bss->ssid_len))) return -1;
  if (mask & 0x2000) {
    char wps[1024];
    // The WPS text is added only when the writer put something in the 1024-byte buffer.
    if (wps_ie_to_text(bss->ies, bss->ie_len, wps, wps + sizeof wps) > 0 && wpa_text_add(t, "%s", wps)) return -1;
  }
  if ((mask & 0x80000) && wpa_text_add(t, "snr=%d\n", bss->snr)) return -1;
  if ((mask & 0x100000) && wpa_text_add(t, "est_throughput=%d\n", bss->est_throughput)) return -1;
  if (mask & 0x20000) {
    const bool last = bss->list_id.next == &iface->bss_id;
    if (wpa_text_add(t, last ? "####\n" : "====\n")) return -1;
  }
  return 0;
}

// Reads a decimal number that must start with a digit, so a sign or a leading blank is refused
// where strtoul would take it. Values above 32 bits fail. "42x" gives 42 with *end at 'x'; on
// failure *value and *end are left unchanged.
bool parseUnsigned(const char* text, const char** end, unsigned* value) {
  if (*text < '0' || *text > '9') return false;
  char* e = nullptr;
  const unsigned long v = strtoul(text, &e, 10);
  if (v > 0xffffffffUL) return false;
  *value = static_cast<unsigned>(v);
  *end = e;
  return true;
}

}  // namespace

size_t wpa_ctrl_iface_scan_results(wpa_iface* iface, char* buf, size_t size) {
  Text t{buf, size, 0};
  if (wpa_text_add(&t, "bssid / frequency / signal level / flags / ssid\n")) return t.len;
  // An id list that was never set up yields the header alone.
  if (!iface->bss_id.next) return t.len;
  for (wpa_list_link* l = iface->bss_id.next; l != &iface->bss_id; l = l->next) {
    const wpa_bss_entry* bss = wpa_bss_of_id_link(l);
    if (isP2pGroup(bss)) continue;
    // A line that does not fit is cut back to where it started and the listing stops, so the reply
    // holds whole lines only.
    const size_t before = t.len;
    const uint8_t* a = bss->bssid;
    if (wpa_text_add(&t, "%02x:%02x:%02x:%02x:%02x:%02x\t%d\t%d\t", a[0], a[1], a[2], a[3], a[4], a[5], bss->freq,
            bss->level) ||
        addFlags(&t, iface, bss, true) || wpa_text_add(&t, "\t%s\n", wpa_ssid_to_text(bss->ssid, bss->ssid_len))) {
      t.len = before;
      buf[before] = '\0';
      break;
    }
  }
  return t.len;
}

// Picks a first and a last entry by selector, then writes every entry from first to last in id
// order. The selectors are RANGE=ALL; RANGE=N-M with either bound optional (RANGE=-5 is 0 to 5,
// RANGE=3- is 3 to the end); FIRST; LAST; ID-n; NEXT-n; a BSSID; or a plain number n counting
// entries from zero.
size_t wpa_ctrl_iface_bss(wpa_iface* iface, const char* params, char* buf, size_t size) {
  if (size) buf[0] = '\0';
  if (!iface->bss_id.next || iface->bss_id.next == &iface->bss_id) return 0;
  wpa_list_link* const head = &iface->bss_id;
  wpa_bss_entry* first = nullptr;
  wpa_bss_entry* last = nullptr;
  const char* rest = params;
  const char* end = nullptr;
  unsigned n = 0;
  if (strncmp(params, "RANGE=", 6) == 0) {
    const char* range = params + 6;
    if (strncmp(range, "ALL", 3) == 0) {
      first = wpa_bss_of_id_link(head->next);
      last = wpa_bss_of_id_link(head->prev);
      rest = range + 3;
    } else {
      unsigned from = 0;
      unsigned to = 0xffffffffu;
      const char* p = range;
      if (*p != '-') {
        if (!parseUnsigned(p, &end, &from)) return 0;
        p = end;
      }
      // A range needs its dash even when a bound is missing, so "RANGE=7" fails.
      if (*p != '-') return 0;
      p++;
      if (*p >= '0' && *p <= '9') {
        if (!parseUnsigned(p, &end, &to)) return 0;
        p = end;
      }
      rest = p;
      if (to < from) return 0;
      // first comes from the id-range lookup; the backward walk from the tail for last runs only
      // when that lookup found an entry.
      first = wpa_bss_find_by_id_range(iface, from, to);
      // The range ends at the last entry whose id is at most the upper bound.
      for (wpa_list_link* l = head->prev; l != head && first; l = l->prev) {
        wpa_bss_entry* bss = wpa_bss_of_id_link(l);
        if (bss->id <= to) {
          last = bss;
          break;
        }
      }
    }
  } else if (strncmp(params, "FIRST", 5) == 0) {
    first = last = wpa_bss_of_id_link(head->next);
    rest = params + 5;
  } else if (strncmp(params, "LAST", 4) == 0) {
    first = last = wpa_bss_of_id_link(head->prev);
    rest = params + 4;
  } else if (strncmp(params, "ID-", 3) == 0) {
    if (!parseUnsigned(params + 3, &end, &n)) return 0;
    first = last = wpa_bss_find_by_id(iface, n);
    rest = end;
  } else if (strncmp(params, "NEXT-", 5) == 0) {
    if (!parseUnsigned(params + 5, &end, &n)) return 0;
    wpa_bss_entry* bss = wpa_bss_find_by_id(iface, n);
    // Picks the entry after id n in the list; there is none when n is unknown or is the last
    // entry.
    if (bss && bss->list_id.next != head) first = last = wpa_bss_of_id_link(bss->list_id.next);
    rest = end;
  } else {
    uint8_t bssid[6];
    if (wpa_parse_mac(params, bssid) == 0) {
      first = last = wpa_bss_find_by_bssid(iface, bssid);  // the lookup applies the BSSID filter
      // A parsed BSSID takes the 17 characters "xx:xx:xx:xx:xx:xx", so the mask search starts
      // after them.
      rest = params + 17;
    } else if (parseUnsigned(params, &end, &n)) {
      // A plain number counts entries from the head, so "2" picks the third.
      for (wpa_list_link* l = head->next; l != head; l = l->next)
        if (n-- == 0) {
          first = last = wpa_bss_of_id_link(l);
          break;
        }
      rest = end;
    }
  }
  if (!first || !last) return 0;

  uint32_t mask = 0;
  // The mask is read as hex wherever "MASK=" occurs after the selector.
  if (const char* m = strstr(rest, "MASK=")) mask = static_cast<uint32_t>(strtoul(m + 5, nullptr, 16));
  // No mask, or a zero mask, means every field except 0x20000, the entry delimiter.
  if (mask == 0) mask = 0xFFFDFFFF;

  Text t{buf, size, 0};
  // Only whole entries go out: the entry that does not fit is cut back and the walk ends. The walk
  // also ends at last or at the end of the list.
  for (wpa_list_link* l = &first->list_id; l != head; l = l->next) {
    wpa_bss_entry* bss = wpa_bss_of_id_link(l);
    const size_t before = t.len;
    if (addEntry(&t, iface, bss, mask)) {
      t.len = before;
      if (size) buf[before] = '\0';
      break;
    }
    if (bss == last) break;
  }
  return t.len;
}
