/*
 * Parses 802.11 element buffers into wpa_elems references that point into the caller's buffer, and
 * offers helpers over scan results, hardware modes and channel numbering. wpa_parse_elems walks
 * identifier, length and body triples. It sends vendor elements through parseVendor by OUI and
 * type, and standard ones through special cases or the kRules length table. The other functions
 * turn frequencies into operating classes and channels, choose the HT40 secondary channel from
 * nearby networks and fill wpa_freq_params for HT and VHT widths. Nothing is copied, so the parsed
 * buffer has to outlive the wpa_elems that refers to it.
 */
#include "utils/elems.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

namespace {

// Reads four bytes as a big-endian value: the OUI fills the top 24 bits and the type the low byte,
// matching the WPA_VENDOR_* constants.
uint32_t vendorValue(const uint8_t* body) {
  return static_cast<uint32_t>(body[0]) << 24 | static_cast<uint32_t>(body[1]) << 16 |
         static_cast<uint32_t>(body[2]) << 8 | body[3];
}

void take(wpa_elem_ref* ref, const uint8_t* body, uint8_t len) {
  ref->body = body;
  ref->len = len;
}

// A vendor element into its field; false when it is not one the parser keeps.
bool parseVendor(const uint8_t* body, uint8_t len, wpa_elems* elems) {
  if (len < 4) return false;
  const uint32_t oui = vendorValue(body) >> 8;
  const uint8_t type = body[3];
  switch (oui) {
    case 0x0050F2:
      switch (type) {
        case 1: take(&elems->wpa_ie, body, len); return true;
        case 2:
          // WMM elements need a fifth byte, the subtype: 0 or 1 goes to wmm, 2 goes to wmm_tspec,
          // and anything else counts as unknown.
          if (len < 5) return false;
          if (body[4] == 0 || body[4] == 1) {
            take(&elems->wmm, body, len);
            return true;
          }
          if (body[4] == 2) {
            take(&elems->wmm_tspec, body, len);
            return true;
          }
          return false;
        case 4: take(&elems->wps_ie, body, len); return true;
        default: return false;
      }
    case 0x001374:
      if (type != 0) return false;
      take(&elems->pref_freq_list, body, len);
      return true;
    case 0x00904C:
      if (type == 51) {
        take(&elems->vendor_ht_cap, body, len);
        return true;
      }
      if (type == 4 && len != 4 && (body[4] == 0 || body[4] == 8)) {
        take(&elems->vendor_vht, body, len);
        return true;
      }
      return false;
    case 0x506F9A:
      switch (type) {
        case 9: take(&elems->p2p, body, len); return true;
        case 10: take(&elems->wfd, body, len); return true;
        case 16: take(&elems->hs20, body, len); return true;
        case 18: take(&elems->osen, body, len); return true;
        case 22: take(&elems->mbo, body, len); return true;
        default: return false;
      }
    default: return false;
  }
}

// Elements kept when their body has at least (or, with exact, exactly) the length given.
struct ElemRule {
  uint8_t id;
  wpa_elem_ref wpa_elems::*field;
  uint8_t min;
  bool exact;
};

// A body shorter than min, or not exactly min when exact is set, is not stored, but its identifier
// still counts as known, so it does not make the parse return 1.
constexpr ElemRule kRules[] = {
    {1, &wpa_elems::supp_rates, 0, false},
    {3, &wpa_elems::ds_params, 1, false},
    {16, &wpa_elems::challenge, 0, false},
    {36, &wpa_elems::supp_channels, 0, false},
    {42, &wpa_elems::erp_info, 1, false},
    {45, &wpa_elems::ht_capabilities, 26, false},
    {48, &wpa_elems::rsn_ie, 0, false},
    {50, &wpa_elems::ext_supp_rates, 0, false},
    {54, &wpa_elems::mdie, 3, false},
    {55, &wpa_elems::ftie, 82, false},
    {56, &wpa_elems::timeout_int, 5, true},
    {59, &wpa_elems::supp_op_classes, 0, false},
    {61, &wpa_elems::ht_operation, 22, false},
    {70, &wpa_elems::rrm_enabled, 0, false},
    {84, &wpa_elems::ssid_list, 0, false},
    {90, &wpa_elems::bss_max_idle_period, 3, false},
    {101, &wpa_elems::link_id, 18, false},
    {107, &wpa_elems::interworking, 0, false},
    {110, &wpa_elems::qos_map_set, 16, false},
    {113, &wpa_elems::mesh_config, 0, false},
    {114, &wpa_elems::mesh_id, 0, false},
    {117, &wpa_elems::peer_mgmt, 0, false},
    {127, &wpa_elems::ext_capab, 0, false},
    {139, &wpa_elems::ampe, 0, false},
    {191, &wpa_elems::vht_capabilities, 12, false},
    {192, &wpa_elems::vht_operation, 5, false},
    {199, &wpa_elems::opmode_notif, 1, true},
};

}  // namespace

int wpa_parse_elems(const uint8_t* buf, size_t len, wpa_elems* elems) {
  memset(elems, 0, sizeof *elems);
  size_t left = len;
  const uint8_t* pos = buf;
  bool unknown = false;
  while (left >= 2) {
    const uint8_t id = pos[0];
    const uint8_t elen = pos[1];
    pos += 2;
    left -= 2;
    // An element that claims more bytes than remain fails the whole parse; references stored
    // before it stay in elems.
    if (elen > left) return -1;
    const uint8_t* body = pos;
    pos += elen;
    left -= elen;
    switch (id) {
      case 0:
        // An SSID longer than 32 bytes is dropped without marking the parse as having unknown
        // elements.
        if (elen <= 32) take(&elems->ssid, body, elen);
        continue;
      case 4:
      case 5:
      case 33:
        continue;
      case 140:
        // Everything after the MIC element is encrypted: the parse ends here.
        take(&elems->mic, body, elen);
        return unknown ? 1 : 0;
      case 158:
        // Only the first WPA_ELEM_MAX_MULTI_BAND (5) multi-band elements are kept; later ones are
        // ignored.
        if (elems->mb_count < WPA_ELEM_MAX_MULTI_BAND) take(&elems->mb_ies[elems->mb_count++], body, elen);
        continue;
      case WPA_ELEM_VENDOR:
        if (!parseVendor(body, elen, elems)) unknown = true;
        continue;
      default: break;
    }
    bool known = false;
    for (const ElemRule& rule : kRules) {
      if (rule.id != id) continue;
      known = true;
      // A later element with the same identifier overwrites an earlier one, so the last acceptable
      // one wins.
      if (rule.exact ? elen == rule.min : elen >= rule.min) take(&(elems->*rule.field), body, elen);
      break;
    }
    if (!known) unknown = true;
  }
  // A single trailing byte cannot form an element header, so it fails the parse.
  if (left) return -1;
  return unknown ? 1 : 0;
}

const uint8_t* wpa_ie_find(const uint8_t* buf, size_t len, uint8_t id) {
  const uint8_t* pos = buf;
  const uint8_t* end = buf + len;
  // The search stops at the first element that would run past end. For bytes {0, 2, 'a', 'b', 3,
  // 1}, element 3 needs 3 bytes but only 2 remain, so searching for 3 gives null.
  while (end - pos >= 2 && static_cast<size_t>(end - pos - 2) >= pos[1]) {
    if (pos[0] == id) return pos;
    pos += 2 + pos[1];
  }
  return nullptr;
}

void wpa_scan_result_list_free(wpa_scan_result_list* list) {
  if (!list) return;
  for (size_t i = 0; i < list->num; i++) free(list->res[i]);
  free(list->res);
  free(list);
}

wpa_bytebuf* wpa_ie_collect_vendor(const uint8_t* buf, size_t len, uint32_t vendor_type) {
  const uint8_t* pos = buf;
  const uint8_t* end = buf + len;
  auto isMatch = [vendor_type](const uint8_t* e) {
    return e[0] == WPA_ELEM_VENDOR && e[1] >= 4 && vendorValue(e + 2) == vendor_type;
  };
  auto fits = [&end](const uint8_t* e) { return end - e >= 2 && static_cast<size_t>(end - e - 2) >= e[1]; };
  while (fits(pos) && !isMatch(pos)) pos += 2 + pos[1];
  if (!fits(pos)) return nullptr;
  // The rest of the buffer from the first match bounds the total body length, so the appends below
  // never exceed the capacity.
  wpa_bytebuf* out = wpa_bytebuf_create(static_cast<size_t>(end - pos));
  if (!out) return nullptr;
  for (; fits(pos); pos += 2 + pos[1]) {
    // Bodies start six bytes in, after the identifier, the length, three OUI bytes and the type;
    // pos[1] - 4 removes OUI and type from the length.
    if (isMatch(pos)) wpa_bytebuf_append_data(out, pos + 6, pos[1] - 4u);
  }
  return out;
}

int wpa_freq_to_class(int freq, int sec_channel, int vht_width, uint8_t* op_class, uint8_t* channel) {
  if (sec_channel < -1 || sec_channel > 1 || vht_width < 0 || vht_width > 3) return WPA_MODE_NONE;
  // VHT widths 1, 2 and 3 map to classes 128, 129 and 130 in the 5 GHz bands.
  const uint8_t vhtClass = vht_width ? static_cast<uint8_t>(127 + vht_width) : 0;
  auto pick = [sec_channel](uint8_t plain, uint8_t above, uint8_t below) {
    return sec_channel == 1 ? above : sec_channel == -1 ? below : plain;
  };
  if (freq >= 2412 && freq <= 2472) {
    // Example: 2437 MHz gives channel (2437 - 2407) / 5 = 6 in class 81, or class 83 or 84 when
    // the secondary channel is above or below.
    if ((freq - 2407) % 5 || vht_width) return WPA_MODE_NONE;
    *op_class = pick(81, 83, 84);
    *channel = static_cast<uint8_t>((freq - 2407) / 5);
    return WPA_MODE_IEEE80211G;
  }
  if (freq == 2484) {
    if (sec_channel || vht_width) return WPA_MODE_NONE;
    *op_class = 82;
    *channel = 14;
    return WPA_MODE_IEEE80211B;
  }
  // 4.9 GHz channels count from 4000 MHz and have no class: 4920 MHz is channel 184.
  if (freq >= 4900 && freq < 5000) {
    if ((freq - 4000) % 5) return WPA_MODE_NONE;
    *op_class = 0;
    *channel = static_cast<uint8_t>((freq - 4000) / 5);
    return WPA_MODE_IEEE80211A;
  }
  if (freq >= 5000 && freq < 5900) {
    if ((freq - 5000) % 5) return WPA_MODE_NONE;
    *channel = static_cast<uint8_t>((freq - 5000) / 5);
    // Example: 5200 MHz is channel 40; with the secondary below it is class 117, and with VHT
    // width 1 it is class 128.
    if (freq >= 5180 && freq <= 5240) {
      *op_class = vhtClass ? vhtClass : pick(115, 116, 117);
    } else if (freq >= 5745 && freq <= 5845) {
      *op_class = vhtClass ? vhtClass : pick(freq <= 5805 ? 124 : 125, 126, 127);
    } else if (freq <= 5700) {
      *op_class = vhtClass ? vhtClass : pick(121, 122, 123);
    } else {
      *op_class = 0;
    }
    return WPA_MODE_IEEE80211A;
  }
  // 60 GHz channels are 2160 MHz apart: 58320 MHz is channel 1 and 64800 MHz is channel 4, all in
  // class 180.
  if (freq >= 56160 + 2160 && freq <= 56160 + 2160 * 4) {
    if (sec_channel || vht_width) return WPA_MODE_NONE;
    *op_class = 180;
    *channel = static_cast<uint8_t>((freq - 56160) / 2160);
    return WPA_MODE_IEEE80211AD;
  }
  return WPA_MODE_NONE;
}

int wpa_freq_to_channel(int freq, uint8_t* channel) {
  uint8_t op_class = 0;
  return wpa_freq_to_class(freq, 0, 0, &op_class, channel);
}

const wpa_channel_data* wpa_mode_find_channel(const wpa_hw_mode* mode, int chan, int* freq) {
  if (freq) *freq = 0;
  if (!mode) return nullptr;
  for (int i = 0; i < mode->num_channels; i++) {
    if (mode->channels[i].chan == chan) {
      if (freq) *freq = mode->channels[i].freq;
      return &mode->channels[i];
    }
  }
  return nullptr;
}

int wpa_mode_channel_freq(const wpa_hw_mode* mode, int chan) {
  int freq = 0;
  wpa_mode_find_channel(mode, chan, &freq);
  return freq;
}

int wpa_ht40_channels_of(const wpa_scan_result* res, int* pri_chan, int* sec_chan) {
  *pri_chan = *sec_chan = 0;
  wpa_elems elems;
  const int parsed = wpa_parse_elems(wpa_scan_result_ies(res), res->ie_len, &elems);
  // ht_operation is only stored when its body has at least 22 bytes, so reading two bytes stays in
  // range; the parse result is returned even when it signalled an error.
  if (elems.ht_operation.body) {
    const uint8_t* oper = elems.ht_operation.body;
    *pri_chan = oper[0];
    // Bit 0x4 allows a 40 MHz width; offset 1 puts the secondary 4 channels above and offset 3
    // puts it below, so primary 36 with offset 1 gives 40.
    if (oper[1] & 0x4) {
      if ((oper[1] & 0x3) == 1) *sec_chan = *pri_chan + 4;
      if ((oper[1] & 0x3) == 3) *sec_chan = *pri_chan - 4;
    }
  }
  return parsed;
}

int wpa_check_ht40_pair(const wpa_hw_mode* mode, const wpa_scan_result_list* results, int pri_chan, int sec_chan) {
  // 0 means no check is possible, 1 keeps the requested pair, and 2 tells the caller to swap
  // primary and secondary; a channel missing from mode maps to frequency 0.
  if (!mode || !results || !pri_chan || !sec_chan || pri_chan == sec_chan) return 0;
  const int priFreq = wpa_mode_channel_freq(mode, pri_chan);
  const int secFreq = wpa_mode_channel_freq(mode, sec_chan);
  // Beacons on the secondary channel but none on the primary: swap them.
  int onPri = 0;
  int onSec = 0;
  for (size_t i = 0; i < results->num; i++) {
    if (results->res[i]->freq == priFreq) {
      onPri++;
    } else if (results->res[i]->freq == secFreq) {
      onSec++;
    }
  }
  if (onSec && !onPri) return 2;
  // Follow the existing 40 MHz networks unless some already use the requested pair.
  for (size_t i = 0; i < results->num; i++) {
    int pri = 0;
    int sec = 0;
    wpa_ht40_channels_of(results->res[i], &pri, &sec);
    if (pri == pri_chan && sec == sec_chan) return 1;
  }
  for (size_t i = 0; i < results->num; i++) {
    int pri = 0;
    int sec = 0;
    wpa_ht40_channels_of(results->res[i], &pri, &sec);
    if (pri == sec_chan && sec == pri_chan) return 2;
  }
  return 1;
}

int wpa_fill_freq_params(wpa_freq_params* p, int mode, int freq, int channel, int ht_enabled, int vht_enabled,
                         int sec_channel_offset, int vht_oper_chwidth, int center_segment0, int center_segment1,
                         uint32_t vht_caps) {
  memset(p, 0, sizeof *p);
  p->mode = mode;
  p->freq = freq;
  p->channel = channel;
  p->ht_enabled = ht_enabled;
  p->vht_enabled = vht_enabled;
  p->sec_channel_offset = sec_channel_offset;
  // Example: 5180 MHz with offset +1 gives center 5190 and 40 MHz; with offset 0 the center is the
  // primary frequency at 20 MHz.
  p->center_freq1 = freq + sec_channel_offset * 10;
  p->bandwidth = sec_channel_offset ? 40 : 20;
  if (!vht_enabled) return 0;
  switch (vht_oper_chwidth) {
    case 0:
      if (center_segment1) return -1;
      // A given segment has to name the same center as a 5 GHz or 2.4 GHz channel number: 5190 MHz
      // matches segment 38.
      if (center_segment0 && 5000 + center_segment0 * 5 != p->center_freq1 &&
          2407 + center_segment0 * 5 != p->center_freq1) {
        return -1;
      }
      return 0;
    case 2:
      p->bandwidth = 160;
      // 160 MHz needs a VHT capability bit in 0xC, no second segment and a 40 MHz base; channel 36
      // with segment 50 (36 + 14) centers at 5250 MHz.
      if (!(vht_caps & 0xC) || center_segment1 || !sec_channel_offset) return -1;
      for (int d : {2, 6, 10, 14}) {
        if (center_segment0 == channel + d || center_segment0 == channel - d) {
          p->center_freq1 = 5000 + center_segment0 * 5;
          return 0;
        }
      }
      return -1;
    case 3:
      if (!(vht_caps & 0x8)) return -1;
      // For 80+80 the two segments must not be 4 apart; segment 1 sets center_freq2, and the 80
      // MHz checks below then apply to segment 0.
      if (center_segment1 == center_segment0 + 4 || center_segment1 == center_segment0 - 4) return -1;
      p->center_freq2 = 5000 + center_segment1 * 5;
      [[fallthrough]];
    case 1:
      p->bandwidth = 80;
      if (vht_oper_chwidth == 1 && center_segment1) return -1;
      if (vht_oper_chwidth == 3 && !center_segment1) return -1;
      if (!sec_channel_offset) return -1;
      if (!center_segment0) {
        // Without a segment, the 80 MHz block that holds the channel is used: channel 36 gives 42,
        // so center_freq1 is 5210 MHz.
        center_segment0 = channel <= 48    ? 42
                          : channel <= 64  ? 58
                          : channel <= 112 ? 106
                          : channel <= 128 ? 122
                          : channel <= 144 ? 138
                          : channel <= 161 ? 155
                                           : 0;
      } else if (center_segment0 != channel + 2 && center_segment0 != channel - 2 &&
                 center_segment0 != channel + 6 && center_segment0 != channel - 6) {
        return -1;
      }
      p->center_freq1 = 5000 + center_segment0 * 5;
      return 0;
    default:
      return 0;
  }
}

int wpa_mode_ht_ok(const wpa_hw_mode* mode) {
  // A mode without known HT data is accepted; otherwise all eight bits of the first MCS byte (MCS
  // 0 to 7) must be set.
  return !(mode->flags & WPA_MODE_FLAG_HT_INFO_KNOWN) || mode->mcs_set[0] == 0xff;
}

int wpa_mode_vht_ok(const wpa_hw_mode* mode) {
  // In the VHT MCS map the low two bits describe one spatial stream, and the value 3 means
  // unsupported.
  return !(mode->flags & WPA_MODE_FLAG_VHT_INFO_KNOWN) || (mode->vht_mcs_set[0] & 0x3) != 0x3;
}

const char* wpa_channel_width_name(int width) {
  static const char* const kNames[] = {"20 MHz (no HT)", "20 MHz", "40 MHz", "80 MHz", "80+80 MHz", "160 MHz"};
  return width >= 0 && width <= 5 ? kNames[width] : "unknown";
}
