// Radio measurement and vendor elements.
#include "supplicant/rrm.h"

#include <cstdlib>
#include <cstring>

#include "supplicant/bss.h"
#include "utils/bytebuf.h"
#include "utils/elems.h"
#include "utils/eloop.h"
#include "utils/os.h"

namespace {

// Element, measurement-type and subelement identifiers plus capability bits that this file writes
// or checks in frames.
enum {
  kElemSsid = 0,
  kElemMeasureRequest = 38,
  kElemMeasureReport = 39,
  kElemRrmEnabledCaps = 70,
  kElemTpcReport = 35,
  kMeasureTypeLci = 8,
  kMeasureTypeCivic = 11,
  kSubelemMaxAge = 4,
  kCapRadioMeasurement = 0x1000,
  kRrmNeighborReportCap = 0x02,
};

// Also runs directly from reset and deinit to end a pending request; the callback receives null.
void neighborTimeout(void* eloop_ctx, void*) {
  auto* iface = static_cast<wpa_iface*>(eloop_ctx);
  wpa_rrm_state* rrm = iface->rrm;
  if (!rrm || !rrm->notify_neighbor_rep) return;
  wpa_rrm_neighbor_cb cb = rrm->notify_neighbor_rep;
  void* ctx = rrm->neighbor_rep_ctx;
  // Cleared before the call, so a callback that sends a new request is not refused with -16.
  rrm->notify_neighbor_rep = nullptr;
  rrm->neighbor_rep_ctx = nullptr;
  cb(ctx, nullptr);
}

int sendAction(wpa_iface* iface, const uint8_t* dst, const wpa_bytebuf* frame) {
  const wpa_driver_interface* drv = iface->driver;
  if (!drv || !drv->send_action_frame) return -1;
  return drv->send_action_frame(iface->drv_priv, iface->assoc_freq, 0, dst, iface->own_addr, iface->bssid,
                                wpa_bytebuf_head(frame), wpa_bytebuf_len(frame), 0);
}

// Measurement requests are answered only while the association is completed and measurement is in
// use.
bool completedInUse(const wpa_iface* iface) {
  return iface->rrm && (iface->rrm->flags & WPA_RRM_IN_USE) && iface->wpa_state == WPA_COMPLETED;
}

// The maximum age of an LCI request's subelements, 0 without one; a subelement running past the
// request ends the walk.
unsigned maxAge(const uint8_t* sub, size_t len) {
  while (len >= 2) {
    const uint8_t id = sub[0], sublen = sub[1];
    if (static_cast<size_t>(sublen) + 2 > len) break;
    // The two-byte value is little-endian: bytes 0x10 0x00 give 16.
    if (id == kSubelemMaxAge && sublen == 2) return static_cast<unsigned>(sub[2] | (sub[3] << 8));
    sub += 2 + sublen;
    len -= 2 + static_cast<size_t>(sublen);
  }
  return 0;
}

// Whether the stored location report is young enough for a request's maximum age (units of
// 100 ms; 0xFFFF: any age).
bool lciFresh(const wpa_iface* iface, unsigned max_age) {
  if (max_age == 0xFFFF) return true;
  wpa_os_time now, age;
  wpa_os_rel_time(&now);
  wpa_os_time_sub(&now, &iface->lci_time, &age);
  // A negative age is treated as fresh.
  if (age.sec < 0) return true;
  // Whole seconds count as ten units of 100 ms: an age of 2.35 s is 23 units, so it is fresh for a
  // maximum age of 23 or more.
  const int64_t tenths = static_cast<int64_t>(age.sec) * 10 + age.usec / 100000;
  return tenths <= static_cast<int64_t>(max_age);
}

}  // namespace

void wpa_rrm_reset(wpa_iface* iface) {
  if (!iface->rrm) iface->rrm = static_cast<wpa_rrm_state*>(wpa_alloc_zeroed(sizeof(wpa_rrm_state)));
  if (!iface->rrm) return;
  iface->rrm->flags &= static_cast<uint8_t>(~WPA_RRM_IN_USE);
  eloop_remove_timeouts(neighborTimeout, iface, nullptr);
  // Cancelling the timer first and then firing the handler by hand ends a pending request exactly
  // once.
  neighborTimeout(iface, nullptr);
  // Tokens restart at 1, so the first request after a reset carries 1 and a response must echo 1.
  iface->rrm->next_token = 1;
}

void wpa_rrm_deinit(wpa_iface* iface) {
  if (!iface->rrm) return;
  eloop_remove_timeouts(neighborTimeout, iface, nullptr);
  neighborTimeout(iface, nullptr);
  free(iface->rrm);
  iface->rrm = nullptr;
}

void wpa_rrm_set_in_use(wpa_iface* iface, int in_use) {
  if (!iface->rrm) wpa_rrm_reset(iface);
  if (!iface->rrm) return;
  if (in_use)
    iface->rrm->flags |= WPA_RRM_IN_USE;
  else
    iface->rrm->flags &= static_cast<uint8_t>(~WPA_RRM_IN_USE);
}

int wpa_rrm_send_neighbor_request(wpa_iface* iface, const uint8_t* ssid, size_t ssid_len, int lci, int civic,
                                  wpa_rrm_neighbor_cb cb, void* ctx) {
  if (iface->wpa_state != WPA_COMPLETED || !iface->current_ssid) return -107;
  wpa_rrm_state* rrm = iface->rrm;
  if (!rrm || !(rrm->flags & WPA_RRM_IN_USE)) return -95;
  const wpa_bss_entry* bss = iface->current_bss;
  const uint8_t* caps = bss ? wpa_ie_find(bss->ies, bss->ie_len, kElemRrmEnabledCaps) : nullptr;
  // Both the RRM enabled-capabilities element's neighbour-report bit and the BSS's
  // radio-measurement capability bit are required.
  if (!caps || caps[1] < 1 || !(caps[2] & kRrmNeighborReportCap) || !(bss->caps & kCapRadioMeasurement))
    return -95;
  if (!cb) return -22;
  if (rrm->notify_neighbor_rep) return -16;
  if (ssid_len > 32) return -22;
  // The size covers the three header bytes, the SSID element, and 10 bytes per measurement
  // element; an SSID of 4 bytes with both gives 3 + 6 + 10 + 10 = 29.
  wpa_bytebuf* frame = wpa_bytebuf_create(3 + (ssid ? 2 + ssid_len : 0) + (lci ? 10 : 0) + (civic ? 10 : 0));
  if (!frame) return -12;
  const uint8_t head[] = {WPA_ACTION_CATEGORY_RRM, WPA_RRM_NEIGHBOR_REPORT_REQUEST, rrm->next_token};
  wpa_bytebuf_append_data(frame, head, sizeof head);
  if (ssid) {
    wpa_bytebuf_put_u8(frame, kElemSsid);
    wpa_bytebuf_put_u8(frame, static_cast<uint8_t>(ssid_len));
    wpa_bytebuf_append_data(frame, ssid, ssid_len);
  }
  if (lci) {
    const uint8_t req[] = {kElemMeasureRequest, 8, 1, 0, kMeasureTypeLci, 1, 4, 2, 0xff, 0xff};
    wpa_bytebuf_append_data(frame, req, sizeof req);
  }
  if (civic) {
    const uint8_t req[] = {kElemMeasureRequest, 8, 2, 0, kMeasureTypeCivic, 1, 0, 0, 0, 0};
    wpa_bytebuf_append_data(frame, req, sizeof req);
  }
  // The token advances even when sending fails; uint8_t arithmetic makes 255 wrap to 0.
  rrm->next_token++;
  const int sent = sendAction(iface, iface->bssid, frame);
  wpa_bytebuf_release(frame);
  if (sent < 0) return -125;
  rrm->notify_neighbor_rep = cb;
  rrm->neighbor_rep_ctx = ctx;
  // A response must arrive within one second, or the timeout ends the request with null.
  eloop_add_timeout(1, 0, neighborTimeout, iface, nullptr);
  return 0;
}

void wpa_rrm_neighbor_response(wpa_iface* iface, const uint8_t* body, size_t len) {
  wpa_rrm_state* rrm = iface->rrm;
  // Only the last token sent matches: after sending token 7, next_token is 8 and the response must
  // start with 7.
  if (!rrm || len < 1 || body[0] != static_cast<uint8_t>(rrm->next_token - 1)) return;
  // The timer is cancelled for any matching response, even one arriving after the callback was
  // already cleared.
  eloop_remove_timeouts(neighborTimeout, iface, nullptr);
  if (!rrm->notify_neighbor_rep) return;
  wpa_rrm_neighbor_cb cb = rrm->notify_neighbor_rep;
  void* ctx = rrm->neighbor_rep_ctx;
  rrm->notify_neighbor_rep = nullptr;
  rrm->neighbor_rep_ctx = nullptr;
  // The callback receives a new buffer holding the bytes after the token and owns it.
  cb(ctx, wpa_bytebuf_from_data(body + 1, len - 1));
}

void wpa_rrm_measurement_request(wpa_iface* iface, const uint8_t* src, const uint8_t* body, size_t len) {
  if (!completedInUse(iface) || len <= 2) return;
  const uint8_t token = body[0];
  if (len < 3) return;
  // The walk starts three bytes into the body; the first byte is the dialog token copied into the
  // report.
  const uint8_t* pos = body + 3;
  size_t left = len - 3;
  wpa_bytebuf* report = nullptr;
  while (left >= 2) {
    const uint8_t id = pos[0], elen = pos[1];
    // An element of length 2 or less, or one running past the frame, ends the walk.
    if (elen <= 2 || static_cast<size_t>(elen) + 2 > left) break;
    const uint8_t* e = pos + 2;
    // An LCI request is answered only with a stored LCI, when the fourth body byte is 1 and the
    // stored report is young enough for the request's maximum age.
    if (id == kElemMeasureRequest && e[2] == kMeasureTypeLci && elen > 6 && iface->lci && e[3] == 1 &&
        lciFresh(iface, maxAge(e + 4, elen - 4u))) {
      const size_t lciLen = wpa_bytebuf_len(iface->lci);
      // A report element's length is one byte, so an empty or oversized stored LCI is not sent.
      if (lciLen >= 1 && lciLen <= 255) {
        if (!report && !(report = wpa_bytebuf_create(3))) return;
        if (wpa_bytebuf_len(report) == 0) {
          const uint8_t head[] = {WPA_ACTION_CATEGORY_RRM, WPA_RRM_MEASUREMENT_REPORT, token};
          wpa_bytebuf_append_data(report, head, sizeof head);
        }
        if (wpa_bytebuf_reserve(&report, 2 + lciLen) < 0) break;
        wpa_bytebuf_put_u8(report, kElemMeasureReport);
        wpa_bytebuf_put_u8(report, static_cast<uint8_t>(lciLen));
        uint8_t* out = wpa_bytebuf_extend(report, lciLen);
        memcpy(out, wpa_bytebuf_head(iface->lci), lciLen);
        // The first byte of the copied report is replaced by the request's first body byte.
        out[0] = e[0];
      }
    }
    pos += 2 + elen;
    left -= 2 + static_cast<size_t>(elen);
  }
  // A buffer holding only the three header bytes means nothing matched, and nothing is sent.
  if (report && wpa_bytebuf_len(report) > 3) sendAction(iface, src, report);
  wpa_bytebuf_release(report);
}

// Above -110 dBm each dB adds 2: -70 dBm gives 80 and -1 gives 218; 0 is unknown (255), positive
// values cap at 220 and below -110 gives 0.
uint8_t wpa_rrm_rcpi(int signal) {
  if (signal == 0) return 255;
  if (signal > 0) return 220;
  if (signal < -110) return 0;
  return static_cast<uint8_t>((signal + 110) * 2);
}

void wpa_rrm_link_measurement_request(wpa_iface* iface, const uint8_t* src, const uint8_t* body, size_t len,
                                      int signal) {
  if (!completedInUse(iface) || !(iface->rrm_flags & WPA_RRM_CAPA_LINK_MEASUREMENT) || len <= 2) return;
  // The reply echoes the request's dialog token and carries the RCPI of the received signal.
  const uint8_t frame[] = {WPA_ACTION_CATEGORY_RRM, WPA_RRM_LINK_MEASUREMENT_REPORT, body[0], kElemTpcReport, 2, 0, 0,
                           0, 0, wpa_rrm_rcpi(signal), 255};
  wpa_bytebuf* buf = wpa_bytebuf_from_data(frame, sizeof frame);
  if (!buf) return;
  sendAction(iface, src, buf);
  wpa_bytebuf_release(buf);
}

void wpa_rrm_rx_action(wpa_iface* iface, const uint8_t* src, const uint8_t* frame, size_t len, int signal) {
  if (len < 2 || frame[0] != WPA_ACTION_CATEGORY_RRM) return;
  const uint8_t* body = frame + 2;
  const size_t left = len - 2;
  // The second byte is the action code; the body after it goes to the handler with that length.
  switch (frame[1]) {
    case WPA_RRM_NEIGHBOR_REPORT_RESPONSE:
      wpa_rrm_neighbor_response(iface, body, left);
      break;
    case WPA_RRM_MEASUREMENT_REQUEST:
      wpa_rrm_measurement_request(iface, src, body, left);
      break;
    case WPA_RRM_LINK_MEASUREMENT_REQUEST:
      wpa_rrm_link_measurement_request(iface, src, body, left, signal);
      break;
    default:
      break;
  }
}

// ---- Vendor elements.

wpa_iface* wpa_vendor_elem_target(wpa_iface* iface, int) { return iface; }

void wpa_vendor_elem_update(wpa_iface*) {}

// An empty input is valid; a single trailing byte or an element running past the end gives 0.
int wpa_elems_valid(const uint8_t* buf, size_t len) {
  while (len >= 2) {
    const size_t elen = buf[1];
    if (elen + 2 > len) return 0;
    buf += 2 + elen;
    len -= 2 + elen;
  }
  return len == 0;
}

int wpa_vendor_elem_remove(wpa_iface* iface, int frame, const uint8_t* elems, size_t len) {
  if (frame < 0 || frame >= WPA_VENDOR_ELEM_FRAMES || !len) return -1;
  wpa_bytebuf*& slot = wpa_vendor_elem_target(iface, frame)->vendor_elem[frame];
  if (!slot) return -1;
  uint8_t* start = wpa_bytebuf_mhead(slot);
  const size_t total = wpa_bytebuf_len(slot);
  // Candidates are only element starts, reached by stepping over each element's length byte.
  for (size_t off = 0; off + 2 <= total; off += 2 + static_cast<size_t>(start[off + 1])) {
    if (off + len > total || memcmp(start + off, elems, len) != 0) continue;
    if (len == total) {
      wpa_bytebuf_release(slot);
      slot = nullptr;
    } else {
      // The tail moves down over the match; with a 4-byte and a 6-byte element, removing the
      // second moves nothing and leaves 4 used bytes.
      memmove(start + off, start + off + len, total - off - len);
      slot->used -= len;
    }
    wpa_vendor_elem_update(iface);
    return 0;
  }
  return -1;
}
