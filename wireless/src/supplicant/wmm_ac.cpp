// WMM admission control.
#include "supplicant/wmm_ac.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/elems.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "utils/os.h"

namespace {

const char* const kAcNames[WMM_AC_NUM] = {"BE", "BK", "VI", "VO"};
// Indexed by the two-bit direction field, so each value 0 to 3 that direction() can return has a
// name.
const char* const kDirNames[4] = {"Uplink", "Downlink", "N/A", "Bi-directional"};

// Offsets in a TSPEC element.
enum {
  // Byte offsets counted from the element ID byte, so both header bytes are included: TS Info is
  // bytes 8-9 and medium time is bytes 61-62.
  kTsInfo = 8,
  kNominalMsdu = 11,
  kMeanDataRate = 39,
  kMinPhyRate = 55,
  kSurplusBw = 59,
  kMediumTime = 61,
};

// Example: a TS Info byte of 0xAA gives tsid (0xAA >> 1) & 0xF = 5 and direction (0xAA >> 5) & 3 =
// 1, the inverse of what wmm_ac_addts writes.
unsigned tsid(const wmm_tspec* t) { return (t->bytes[kTsInfo] >> 1) & 0xF; }
int direction(const wmm_tspec* t) { return (t->bytes[kTsInfo] >> 5) & 0x3; }
// UP sits in bits 3-5 of the second TS Info byte, and bit 2 (the U-APSD flag wmm_ac_addts may set)
// is masked out: 0x34 gives 6.
unsigned userPriority(const wmm_tspec* t) { return (t->bytes[kTsInfo + 1] >> 3) & 0x7; }
// Little-endian: bytes 0x20, 0x01 give 0x0120 = 288.
unsigned mediumTime(const wmm_tspec* t) { return t->bytes[kMediumTime] | (t->bytes[kMediumTime + 1] << 8); }

// Writes the low byte first, matching how mediumTime reads: 1500 (0x05DC) is stored as DC 05.
void put16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Keeps only the low 32 bits; wmm_ac_addts has already limited its rates to 0xFFFFFFFF, so nothing
// is lost.
void put32(uint8_t* p, unsigned long long v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The slot of a direction: uplink (and the value no request carries) 0, downlink 1, both 2.
int slotOf(int dir) { return dir == WMM_AC_DIR_DOWNLINK ? 1 : dir == WMM_AC_DIR_BIDI ? 2 : 0; }

// Creates the zeroed state on first use and returns null if that allocation fails, so callers must
// check.
wpa_wmm_ac_state* state(wpa_iface* iface) {
  if (!iface->wmm_ac) iface->wmm_ac = static_cast<wpa_wmm_ac_state*>(wpa_alloc_zeroed(sizeof(wpa_wmm_ac_state)));
  return iface->wmm_ac;
}

// An interface whose state was never allocated counts as disabled.
bool enabled(const wpa_iface* iface) { return iface->wmm_ac && iface->wmm_ac->enabled; }

// The AC and slot of the stream with that TSID; false when there is none.
bool findTsid(const wpa_wmm_ac_state* s, unsigned id, int* ac, int* slot) {
  // Walks the four ACs and three slots in order and stops at the first stream with that TSID.
  for (int a = 0; a < WMM_AC_NUM; a++) {
    for (int d = 0; d < 3; d++) {
      if (s->tspecs[a][d] && tsid(s->tspecs[a][d]) == id) {
        *ac = a;
        *slot = d;
        return true;
      }
    }
  }
  return false;
}

// The slots a new stream replaces, one bit per (AC, slot) as ac * 3 + slot; -1 when the TSID
// already exists in another AC.
int conflicts(const wpa_wmm_ac_state* s, unsigned id, int ac, int dir) {
  int mask = 0, oldAc, oldSlot;
  if (findTsid(s, id, &oldAc, &oldSlot)) {
    // A TSID may live in one AC only, so moving it to another AC is refused rather than replaced.
    if (oldAc != ac) return -1;
    mask |= 1 << (oldAc * 3 + oldSlot);
  }
  const bool up = dir == WMM_AC_DIR_UPLINK || dir == WMM_AC_DIR_BIDI;
  const bool down = dir == WMM_AC_DIR_DOWNLINK || dir == WMM_AC_DIR_BIDI;
  // Example: a bidi request for AC 2 with the uplink and bidi slots filled gives bits 6 and 8, so
  // the mask is 0x140.
  if (up && s->tspecs[ac][0]) mask |= 1 << (ac * 3);
  if (down && s->tspecs[ac][1]) mask |= 1 << (ac * 3 + 1);
  // The bidi slot clashes with every direction, so it joins the mask whenever it is filled.
  if (s->tspecs[ac][2]) mask |= 1 << (ac * 3 + 2);
  return mask;
}

int sendAction(wpa_iface* iface, uint8_t action, uint8_t token, uint8_t status, const wmm_tspec* tspec,
               const uint8_t* dst) {
  const wpa_driver_interface* drv = iface->driver;
  // A missing driver or action hook counts as a send failure (-1).
  if (!drv || !drv->send_action_frame) return -1;
  // Layout is category, action, dialog token, status, then the whole TSPEC element with its two
  // header bytes.
  uint8_t frame[4 + WMM_TSPEC_LEN] = {WMM_ACTION_CATEGORY, action, token, status};
  memcpy(frame + 4, tspec->bytes, WMM_TSPEC_LEN);
  return drv->send_action_frame(iface->drv_priv, iface->assoc_freq, 0, dst, iface->own_addr, iface->bssid, frame,
                                sizeof frame, 0);
}

void delStream(wpa_iface* iface, int ac, int slot) {
  wpa_wmm_ac_state* s = iface->wmm_ac;
  // Empty slots and a missing state do nothing, so delSlots and wmm_ac_deinit can walk every slot.
  wmm_tspec* t = s ? s->tspecs[ac][slot] : nullptr;
  if (!t) return;
  // Only non-downlink streams were handed to the driver in addStream, so only those are removed
  // from it.
  if (direction(t) != WMM_AC_DIR_DOWNLINK && iface->driver && iface->driver->del_traffic_stream)
    iface->driver->del_traffic_stream(iface->drv_priv, static_cast<uint8_t>(tsid(t)), iface->bssid);
  const uint8_t* b = iface->bssid;
  wpa_message(iface, WPA_MSG_INFO, "TSPEC-REMOVED tsid=%d addr=%02x:%02x:%02x:%02x:%02x:%02x", tsid(t), b[0], b[1],
              b[2], b[3], b[4], b[5]);
  free(t);
  s->tspecs[ac][slot] = nullptr;
}

void delSlots(wpa_iface* iface, int mask) {
  // Bit b stands for AC b / 3 and slot b % 3: bit 7 is AC 2, slot 1.
  for (int bit = 0; bit < WMM_AC_NUM * 3; bit++) {
    if (mask & (1 << bit)) delStream(iface, bit / 3, bit % 3);
  }
}

int addStream(wpa_iface* iface, const uint8_t* peer, const wmm_tspec* tspec) {
  wpa_wmm_ac_state* s = iface->wmm_ac;
  // The AC comes from the UP and the slot from the direction.
  const int ac = wmm_ac_of_up(static_cast<int>(userPriority(tspec)));
  const int slot = slotOf(direction(tspec));
  // An occupied slot refuses the add, so callers must first free the slots that conflicts()
  // reports.
  if (!s || s->tspecs[ac][slot]) return -1;
  auto* copy = static_cast<wmm_tspec*>(malloc(sizeof(wmm_tspec)));
  if (!copy) return -1;
  *copy = *tspec;
  // Downlink streams are only recorded here; the driver gets no traffic stream for them.
  if (direction(tspec) != WMM_AC_DIR_DOWNLINK) {
    const wpa_driver_interface* drv = iface->driver;
    if (!drv || !drv->add_traffic_stream ||
        drv->add_traffic_stream(iface->drv_priv, static_cast<uint8_t>(tsid(tspec)), peer,
                                static_cast<uint8_t>(userPriority(tspec)),
                                static_cast<uint16_t>(mediumTime(tspec))) < 0) {
      free(copy);
      return -1;
    }
  }
  s->tspecs[ac][slot] = copy;
  wpa_message(iface, WPA_MSG_INFO, "TSPEC-ADDED tsid=%d addr=%02x:%02x:%02x:%02x:%02x:%02x admitted_time=%d",
              tsid(tspec), peer[0], peer[1], peer[2], peer[3], peer[4], peer[5], mediumTime(tspec));
  return 0;
}

// Declared ahead because addtsTimeout calls it while it cancels addtsTimeout.
void dropPending(wpa_iface* iface);

void addtsTimeout(void* eloop_ctx, void*) {
  auto* iface = static_cast<wpa_iface*>(eloop_ctx);
  // The request may already have been answered or dropped by the time the timer fires.
  if (!iface->wmm_ac || !iface->wmm_ac->pending) return;
  wpa_message(iface, WPA_MSG_INFO, "TSPEC-REQ-FAILED tsid=%u", tsid(&iface->wmm_ac->pending->tspec));
  dropPending(iface);
}

void dropPending(wpa_iface* iface) {
  // Cancels the one-second timer however the request ended, so it cannot fire for a request that
  // is gone.
  eloop_remove_timeouts(addtsTimeout, iface, nullptr);
  if (!iface->wmm_ac) return;
  free(iface->wmm_ac->pending);
  iface->wmm_ac->pending = nullptr;
}

void handleAddtsResponse(wpa_iface* iface, const uint8_t* sa, uint8_t token, uint8_t status, const wmm_tspec* t) {
  wpa_wmm_ac_state* s = iface->wmm_ac;
  const wmm_ac_addts_request* req = s->pending;
  // A response counts only if token, sender, TSID, UP and direction all match the pending request;
  // any other is ignored, and the request keeps waiting for its timeout.
  if (!req || req->dialog_token != token || memcmp(req->address, sa, 6) != 0 || tsid(&req->tspec) != tsid(t) ||
      userPriority(&req->tspec) != userPriority(t) || direction(&req->tspec) != direction(t))
    return;
  dropPending(iface);
  const unsigned id = tsid(t);
  if (status != 0) {
    wpa_message(iface, WPA_MSG_INFO, "TSPEC-REQ-FAILED tsid=%u", id);
    return;
  }
  // Streams in the clashing slots are removed before the new one is added.
  const int mask = conflicts(s, id, wmm_ac_of_up(static_cast<int>(userPriority(t))), direction(t));
  if (mask >= 0) delSlots(iface, mask);
  // If the stream cannot be kept (its TSID is in another AC, or the add fails), a DELTS asks the
  // AP to drop what it admitted.
  if (mask < 0 || addStream(iface, sa, t) < 0) {
    sendAction(iface, WMM_ACTION_DELTS, 0, 0, t, sa);
    wpa_message(iface, WPA_MSG_INFO, "TSPEC-REQ-FAILED tsid=%u", id);
  }
}

}  // namespace

int wmm_ac_of_up(int up) {
  // UP 0 and 3 map to BE, 1-2 to BK, 4-5 to VI and 6-7 to VO; only the low three bits count, so UP
  // 9 reads as 1 (BK).
  static const int kMap[8] = {WMM_AC_BE, WMM_AC_BK, WMM_AC_BK, WMM_AC_BE, WMM_AC_VI, WMM_AC_VI, WMM_AC_VO, WMM_AC_VO};
  return kMap[up & 7];
}

void wmm_ac_notify_assoc(wpa_iface* iface, const uint8_t* resp_ies, size_t resp_len, const uint8_t* wmm_info,
                         size_t wmm_info_len) {
  // Does nothing while already enabled, so a new association needs wmm_ac_deinit first; bit 0 of
  // the first info byte must be set.
  if (enabled(iface) || !resp_ies || !wmm_info || wmm_info_len < 2 || !(wmm_info[0] & 0x1)) return;
  wpa_wmm_ac_state* s = state(iface);
  if (!s) return;
  // Streams left from an earlier association are freed without driver calls or messages.
  for (auto& ac : s->tspecs) {
    for (wmm_tspec*& t : ac) {
      free(t);
      t = nullptr;
    }
  }
  s->dialog_token = 0;
  dropPending(iface);
  wpa_elems elems{};
  // Only a WMM element body of exactly 24 bytes is used; otherwise the state stays allocated but
  // disabled.
  if (wpa_parse_elems(resp_ies, resp_len, &elems) < 0 || !elems.wmm.body || elems.wmm.len != 24) return;
  for (int i = 0; i < WMM_AC_NUM; i++) {
    // Four-byte per-AC records start at body offset 8, so AC 3 uses bytes 20-23, the last of the
    // 24.
    const uint8_t* record = elems.wmm.body + 8 + 4 * i;
    s->ac_flags[i] = static_cast<uint8_t>(((record[0] & 0x10) ? WMM_AC_ACM : 0) |
                                          ((wmm_info[1] & (1 << i)) ? WMM_AC_UAPSD : 0));
  }
  s->enabled = 1;
}

void wmm_ac_restore_streams(wpa_iface* iface) {
  if (!enabled(iface)) return;
  wpa_wmm_ac_state* s = iface->wmm_ac;
  // The peer is the current BSSID; a stream whose add fails is skipped, and the saved list stays
  // until it is freed.
  for (size_t i = 0; i < s->num_saved; i++) addStream(iface, iface->bssid, &s->saved[i]);
}

void wmm_ac_free_saved_streams(wpa_iface* iface) {
  if (!iface->wmm_ac) return;
  free(iface->wmm_ac->saved);
  iface->wmm_ac->saved = nullptr;
  iface->wmm_ac->num_saved = 0;
}

void wmm_ac_save_streams(wpa_iface* iface) {
  if (!enabled(iface)) return;
  wpa_wmm_ac_state* s = iface->wmm_ac;
  size_t count = 0;
  for (auto& ac : s->tspecs)
    for (wmm_tspec* t : ac) count += t != nullptr;
  // With no streams to save, the previous saved list is kept as it was.
  if (!count) return;
  wmm_ac_free_saved_streams(iface);
  // If this allocation fails, saved stays null and num_saved stays 0, as the free above left them.
  s->saved = static_cast<wmm_tspec*>(wpa_alloc_array(count, sizeof(wmm_tspec)));
  if (!s->saved) return;
  for (auto& ac : s->tspecs)
    for (wmm_tspec* t : ac)
      if (t) s->saved[s->num_saved++] = *t;
}

void wmm_ac_deinit(wpa_iface* iface) {
  wpa_wmm_ac_state* s = iface->wmm_ac;
  if (!s) return;
  // Unlike wmm_ac_free, each stream goes through delStream, so the driver and listeners learn of
  // it; the saved list is kept.
  for (int ac = 0; ac < WMM_AC_NUM; ac++)
    for (int slot = 0; slot < 3; slot++) delStream(iface, ac, slot);
  if (s->pending) {
    // A request still pending is reported as failed, just like a timeout.
    wpa_message(iface, WPA_MSG_INFO, "TSPEC-REQ-FAILED tsid=%u", tsid(&s->pending->tspec));
    dropPending(iface);
  }
  s->enabled = 0;
  memset(s->ac_flags, 0, sizeof s->ac_flags);
}

void wmm_ac_free(wpa_iface* iface) {
  if (!iface->wmm_ac) return;
  // Cancels the timer before the state is freed, since addtsTimeout reads that state.
  dropPending(iface);
  for (auto& ac : iface->wmm_ac->tspecs)
    for (wmm_tspec* t : ac) free(t);
  free(iface->wmm_ac->saved);
  free(iface->wmm_ac);
  iface->wmm_ac = nullptr;
}

int wmm_ac_addts(wpa_iface* iface, const wmm_ac_ts_params* p) {
  if (!enabled(iface)) return -1;
  wpa_wmm_ac_state* s = iface->wmm_ac;
  // One request at a time: a new one is refused until the current one is answered, refused or
  // times out.
  if (s->pending) return -1;
  if (p->direction == WMM_AC_DIR_UPLINK || p->direction == WMM_AC_DIR_BIDI) {
    if (!iface->wmm_ac_supported) return -1;
  } else if (p->direction != WMM_AC_DIR_DOWNLINK) {
    return -1;
  }
  // Every number must fit its field as it is: nothing is cut.
  if (p->tsid < 0 || p->tsid > 7 || p->user_priority < 0 || p->user_priority > 7) return -1;
  // Bit 15 of this field carries the fixed flag, so the size is limited to 15 bits.
  if (p->nominal_msdu_size < 1 || p->nominal_msdu_size > 0x7FFF) return -1;
  if (p->mean_data_rate < 1 || p->mean_data_rate > 0xFFFFFFFFLL) return -1;
  if (p->min_phy_rate < 1 || p->min_phy_rate > 0xFFFFFFFFLL) return -1;
  if (p->surplus_bw_allowance < 8192 || p->surplus_bw_allowance > 0xFFFF) return -1;
  const int up = static_cast<int>(p->user_priority);
  const int ac = wmm_ac_of_up(up);
  const int dir = static_cast<int>(p->direction);
  // Only ACs whose ACM flag was set at association accept admission requests.
  if (!(s->ac_flags[ac] & WMM_AC_ACM)) return -1;
  // Only a TSID that already lives in another AC is refused here; clashes inside the same AC are
  // replaced when the response arrives.
  if (conflicts(s, static_cast<unsigned>(p->tsid), ac, dir) < 0) return -1;

  auto* req = static_cast<wmm_ac_addts_request*>(wpa_alloc_zeroed(sizeof(wmm_ac_addts_request)));
  if (!req) return -1;
  // The token wraps from 255 to 1, so 0 is never used for a request.
  s->dialog_token = static_cast<uint8_t>(s->dialog_token + 1);
  if (!s->dialog_token) s->dialog_token = 1;
  req->dialog_token = s->dialog_token;
  memcpy(req->address, iface->bssid, 6);
  uint8_t* t = req->tspec.bytes;
  const uint8_t head[8] = {0xDD, 61, 0x00, 0x50, 0xF2, 2, 2, 1};
  memcpy(t, head, sizeof head);
  // Example: tsid 5 and direction 1 give 0x80 | 0x0A | 0x20 = 0xAA.
  t[kTsInfo] = static_cast<uint8_t>(0x80 | (p->tsid << 1) | (dir << 5));
  t[kTsInfo + 1] = static_cast<uint8_t>(((s->ac_flags[ac] & WMM_AC_UAPSD) ? 1 << 2 : 0) | (up << 3));
  put16(t + kNominalMsdu, static_cast<unsigned>(p->nominal_msdu_size) | (p->fixed_nominal_msdu ? 0x8000 : 0));
  put32(t + kMeanDataRate, static_cast<unsigned long long>(p->mean_data_rate));
  put32(t + kMinPhyRate, static_cast<unsigned long long>(p->min_phy_rate));
  put16(t + kSurplusBw, static_cast<unsigned>(p->surplus_bw_allowance));
  // The request is stored only after the frame is sent, so a failed send leaves nothing pending.
  if (sendAction(iface, WMM_ACTION_ADDTS_REQ, req->dialog_token, 0, &req->tspec, iface->bssid) < 0) {
    free(req);
    return -1;
  }
  s->pending = req;
  // If no matching response arrives within one second, addtsTimeout reports the failure and drops
  // the request.
  eloop_add_timeout(1, 0, addtsTimeout, iface, nullptr);
  return 0;
}

int wmm_ac_delts(wpa_iface* iface, uint8_t id) {
  if (!enabled(iface)) return -1;
  int ac, slot;
  if (!findTsid(iface->wmm_ac, id, &ac, &slot)) return -1;
  // The TSPEC is copied before delStream frees it, because the DELTS frame still needs its bytes.
  const wmm_tspec copy = *iface->wmm_ac->tspecs[ac][slot];
  delStream(iface, ac, slot);
  // Returns 0 even if the send fails, since the stream is already gone locally.
  sendAction(iface, WMM_ACTION_DELTS, 0, 0, &copy, iface->bssid);
  return 0;
}

void wmm_ac_rx_action(wpa_iface* iface, const uint8_t* da, const uint8_t* sa, const uint8_t* body, size_t len) {
  // Frames of 64 bytes or less are ignored; body[0] is the action, body[1] the dialog token and
  // body[2] the status, and elements start at body + 3.
  if (!enabled(iface) || len <= 64 || !da || !sa) return;
  const uint8_t action = body[0];
  if (action != WMM_ACTION_ADDTS_RESP && action != WMM_ACTION_DELTS) return;
  if (memcmp(da, iface->own_addr, 6) != 0 || memcmp(sa, iface->bssid, 6) != 0) return;
  wpa_elems elems{};
  if (wpa_parse_elems(body + 3, len - 3, &elems) < 0 || !elems.wmm_tspec.body || elems.wmm_tspec.len != 61) return;
  wmm_tspec t;
  // The two header bytes are restored so offsets match what wmm_ac_addts builds and what
  // handleAddtsResponse compares.
  t.bytes[0] = 0xDD;
  t.bytes[1] = 61;
  memcpy(t.bytes + 2, elems.wmm_tspec.body, 61);
  if (action == WMM_ACTION_DELTS) {
    int ac, slot;
    // A TSID without a stream deletes nothing.
    if (findTsid(iface->wmm_ac, tsid(&t), &ac, &slot)) delStream(iface, ac, slot);
    return;
  }
  handleAddtsResponse(iface, sa, body[1], body[2], &t);
}

int wmm_ac_status_text(wpa_iface* iface, char* buf, size_t size) {
  // With size 0 nothing is written, not even the terminator.
  if (!size) return 0;
  size_t len = 0;
  buf[0] = '\0';
  auto add = [&](const char* format, auto... args) {
    // len stays below size: once the buffer is full, later adds do nothing. Example: with size 10,
    // a 25-character line leaves len at 9.
    if (len >= size - 1) return;
    const int n = snprintf(buf + len, size - len, format, args...);
    if (n < 0) return;
    len += static_cast<size_t>(n) < size - len ? static_cast<size_t>(n) : size - len - 1;
  };
  if (!enabled(iface)) {
    add("%s", "Not associated to a WMM AP, WMM AC is Disabled\n");
    return static_cast<int>(len);
  }
  const wpa_wmm_ac_state* s = iface->wmm_ac;
  add("%s", "WMM AC is Enabled\n");
  for (int ac = 0; ac < WMM_AC_NUM; ac++) {
    add("%s: acm=%d uapsd=%d\n", kAcNames[ac], (s->ac_flags[ac] & WMM_AC_ACM) ? 1 : 0,
        (s->ac_flags[ac] & WMM_AC_UAPSD) ? 1 : 0);
    bool any = false;
    for (int slot = 0; slot < 3; slot++) {
      const wmm_tspec* t = s->tspecs[ac][slot];
      if (!t) continue;
      any = true;
      const uint8_t* b = iface->bssid;
      // The address shown is the current BSSID, not an address stored with each stream.
      add("\tTSID=%u UP=%u\n\tAddress = %02x:%02x:%02x:%02x:%02x:%02x\n\tWMM AC dir = %s\n\tTotal admitted time = %u\n\n",
          tsid(t), userPriority(t), b[0], b[1], b[2], b[3], b[4], b[5], kDirNames[direction(t)], mediumTime(t));
    }
    if (!any) add("%s", "\t(No Traffic Stream)\n\n");
  }
  return static_cast<int>(len);
}

int wmm_ac_parse_addts(const char* text, wmm_ac_ts_params* p) {
  *p = {};
  // 255 marks tsid and direction as not given; wmm_ac_addts refuses a tsid of 255 through its 0..7
  // check.
  p->tsid = 255;
  p->direction = 255;
  static const struct {
    const char* name;
    long long wmm_ac_ts_params::* field;
  } kNumbers[] = {
      {"tsid=", &wmm_ac_ts_params::tsid},
      {"up=", &wmm_ac_ts_params::user_priority},
      {"nominal_msdu_size=", &wmm_ac_ts_params::nominal_msdu_size},
      {"mean_data_rate=", &wmm_ac_ts_params::mean_data_rate},
      {"min_phy_rate=", &wmm_ac_ts_params::min_phy_rate},
      {"sba=", &wmm_ac_ts_params::surplus_bw_allowance},
  };
  const char* pos = text;
  while (*pos) {
    while (*pos == ' ') pos++;
    if (!*pos) break;
    const char* end = strchr(pos, ' ');
    const size_t wlen = end ? static_cast<size_t>(end - pos) : strlen(pos);
    char word[64];
    // A word of 64 characters or more makes the whole text fail.
    if (wlen >= sizeof word) return -1;
    memcpy(word, pos, wlen);
    word[wlen] = '\0';
    pos += wlen;
    bool known = false;
    for (const auto& n : kNumbers) {
      const size_t nlen = strlen(n.name);
      // Prefix match: in "tsid=5", the number after "tsid=" is read.
      if (strncmp(word, n.name, nlen) != 0) continue;
      char* stop = nullptr;
      errno = 0;
      // Base 0, so "0x10" reads as 16 and "010" as 8.
      const long long value = strtoll(word + nlen, &stop, 0);
      // A number too large for any field reads as a refusal later, never as a cut value.
      p->*n.field = errno == ERANGE ? -1 : value;
      known = true;
      break;
    }
    if (known) continue;
    // Direction words take no value, and a later one overrides an earlier one.
    if (strcmp(word, "downlink") == 0)
      p->direction = WMM_AC_DIR_DOWNLINK;
    else if (strcmp(word, "uplink") == 0)
      p->direction = WMM_AC_DIR_UPLINK;
    else if (strcmp(word, "bidi") == 0)
      p->direction = WMM_AC_DIR_BIDI;
    else if (strcmp(word, "fixed_nominal_msdu") == 0)
      p->fixed_nominal_msdu = 1;
    else
      return -1;
  }
  return 0;
}

int wmm_ac_parse_delts(const char* text, uint8_t* tsid) {
  while (*text == ' ') text++;
  // Requiring a digit first refuses signs such as "-1" before strtoll sees them.
  if (*text < '0' || *text > '9') return -1;
  char* stop = nullptr;
  errno = 0;
  const long long value = strtoll(text, &stop, 0);
  while (*stop == ' ') stop++;
  // Only trailing spaces may follow the number, and only 0 to 7 are accepted: "3 " passes, while
  // "8" and "3x" fail.
  if (errno == ERANGE || *stop || value < 0 || value > 7) return -1;
  *tsid = static_cast<uint8_t>(value);
  return 0;
}
