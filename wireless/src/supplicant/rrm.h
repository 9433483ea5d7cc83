#pragma once
// Radio measurement with the associated AP (neighbour-report request and response, LCI report on
// request, link-measurement report on request) and the fifteen per-frame vendor-element buffers
// the control interface fills. Frames go out through the back-end's send_action_frame; received
// radio-measurement action frames come in through wpa_rrm_rx_action. Supplicant thread only.
#include <cstddef>
#include <cstdint>

#include "supplicant/wpa_iface.h"

struct wpa_bytebuf;

// The pending neighbour-report callback: the report's elements (a new buffer the callback owns)
// or null when none came.
typedef void (*wpa_rrm_neighbor_cb)(void* ctx, wpa_bytebuf* report);

enum { WPA_RRM_IN_USE = 0x1 };
// Radio-measurement action codes.
enum {
  WPA_RRM_MEASUREMENT_REQUEST = 0,
  WPA_RRM_MEASUREMENT_REPORT = 1,
  WPA_RRM_LINK_MEASUREMENT_REQUEST = 2,
  WPA_RRM_LINK_MEASUREMENT_REPORT = 3,
  WPA_RRM_NEIGHBOR_REPORT_REQUEST = 4,
  WPA_RRM_NEIGHBOR_REPORT_RESPONSE = 5,
};
enum { WPA_ACTION_CATEGORY_RRM = 5 };
// Bit of the capability record's radio-measurement word: link measurement.
enum { WPA_RRM_CAPA_LINK_MEASUREMENT = 0x8 };

struct wpa_rrm_state {
  uint8_t flags;  // WPA_RRM_IN_USE: measurement is in use for the current association
  wpa_rrm_neighbor_cb notify_neighbor_rep;
  void* neighbor_rep_ctx;
  uint8_t next_token;
};

// Clears the in-use bit, ends a pending request (its callback gets null) and restarts the dialog
// tokens at 1. Makes the state on first use.
void wpa_rrm_reset(wpa_iface* iface);
// Frees the state (interface removal).
void wpa_rrm_deinit(wpa_iface* iface);
// The association handling says whether measurement is in use for the new association.
void wpa_rrm_set_in_use(wpa_iface* iface, int in_use);

// 0, -107 when not completed with a current network, -95 when measurement is not in use or the
// current BSS offers no neighbour reports, -22 without a callback, -16 while a request is pending,
// -12 when memory is short, -125 when the frame could not be sent.
int wpa_rrm_send_neighbor_request(wpa_iface* iface, const uint8_t* ssid, size_t ssid_len, int lci, int civic,
                                  wpa_rrm_neighbor_cb cb, void* ctx);
// The bodies after category and action code.
void wpa_rrm_neighbor_response(wpa_iface* iface, const uint8_t* body, size_t len);
void wpa_rrm_measurement_request(wpa_iface* iface, const uint8_t* src, const uint8_t* body, size_t len);
void wpa_rrm_link_measurement_request(wpa_iface* iface, const uint8_t* src, const uint8_t* body, size_t len,
                                      int signal);
// A received radio-measurement action frame from its category byte on; other categories are left.
void wpa_rrm_rx_action(wpa_iface* iface, const uint8_t* src, const uint8_t* frame, size_t len, int signal);
// The RCPI of a signal in dBm (0: unknown).
uint8_t wpa_rrm_rcpi(int signal);

// Vendor elements: frame types 0..14; 13 is the association request.
enum { WPA_VENDOR_ELEM_FRAMES = 15, WPA_VENDOR_ELEM_ASSOC_REQ = 13 };
wpa_iface* wpa_vendor_elem_target(wpa_iface* iface, int frame);
void wpa_vendor_elem_update(wpa_iface* iface);
// Cuts the first occurrence of the element bytes (at an element boundary) out of the frame's
// buffer, freeing the buffer when nothing is left; 0, or -1 when they are not there.
int wpa_vendor_elem_remove(wpa_iface* iface, int frame, const uint8_t* elems, size_t len);
// 1 when the bytes are whole elements, each within the bytes.
int wpa_elems_valid(const uint8_t* buf, size_t len);
