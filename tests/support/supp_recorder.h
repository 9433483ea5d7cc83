#pragma once
// The supplicant tests' call record: the `sim` back-end and the interface core note their calls
// by name through their seams (sim_call_recorder, wpa_observer), so tests see what was asked and
// in which order, and a test can make one named call fail; the scan requests' delays and the
// driver events the dispatcher was given are kept beside it. wpa_stand_in_reset and
// wpa_stand_in_fail put the recorder into both seams.
#include <cstring>

#include "drivers/driver.h"
#include "sim/driver_sim.h"
#include "supplicant/observer.h"
#include "utils/os.h"

struct wpa_stand_in_log {
  const char* calls[128];
  int count;  // calls past the array's end are counted, not kept
};
inline wpa_stand_in_log wpa_stand_in_calls;

// ---- Scan requests: every request's delay and the cancels.
struct wpa_scan_request_log {
  wpa_os_time delays[32];
  int count;
  int cancels;
};
inline wpa_scan_request_log wpa_scan_requests;

// ---- Driver events: the event and, for DEAUTH and DISASSOC, its reason.
struct wpa_driver_event_record {
  int event;
  int reason_code;
  int locally_generated;
};
struct wpa_driver_event_log {
  wpa_driver_event_record events[32];
  int count;
};
inline wpa_driver_event_log wpa_driver_events;

namespace supp_recorder {
inline const char* failingName;
}  // namespace supp_recorder

// Records a call; 1 when the test made that name fail.
inline int wpa_stand_in_record(const char* name) {
  if (wpa_stand_in_calls.count < 128) wpa_stand_in_calls.calls[wpa_stand_in_calls.count] = name;
  wpa_stand_in_calls.count++;
  return supp_recorder::failingName && strcmp(supp_recorder::failingName, name) == 0;
}

namespace supp_recorder {

inline void step(const char* name) { wpa_stand_in_record(name); }

inline void driverEvent(wpa_event_type event, const wpa_event_data* data) {
  step("wpa_iface_driver_event");
  if (wpa_driver_events.count >= 32) return;
  wpa_driver_event_record& r = wpa_driver_events.events[wpa_driver_events.count++];
  r = {static_cast<int>(event), 0, 0};
  if (data && event == WPA_EVENT_DEAUTH) {
    r.reason_code = data->deauth_info.reason_code;
    r.locally_generated = data->deauth_info.locally_generated;
  } else if (data && event == WPA_EVENT_DISASSOC) {
    r.reason_code = data->disassoc_info.reason_code;
    r.locally_generated = data->disassoc_info.locally_generated;
  }
}

inline void scanRequest(int sec, int usec) {
  step("wpa_iface_request_scan");
  if (wpa_scan_requests.count < 32) wpa_scan_requests.delays[wpa_scan_requests.count] = {sec, usec};
  wpa_scan_requests.count++;
}

inline void scanCancel() {
  step("wpa_iface_cancel_scan_request");
  wpa_scan_requests.cancels++;
}

inline const wpa_core_observer kObserver = {step, driverEvent, scanRequest, scanCancel};

}  // namespace supp_recorder

// Puts the recorder into the seams and clears the record, the failing name, the driver events and
// the scan requests.
inline void wpa_stand_in_reset() {
  wpa_observer = &supp_recorder::kObserver;
  sim_call_recorder = wpa_stand_in_record;
  wpa_stand_in_calls = {};
  supp_recorder::failingName = nullptr;
  wpa_driver_events = {};
  wpa_scan_requests = {};
}

// The recorded call of that name fails from now on (null fails none); puts the recorder into the
// seams as well.
inline void wpa_stand_in_fail(const char* name) {
  wpa_observer = &supp_recorder::kObserver;
  sim_call_recorder = wpa_stand_in_record;
  supp_recorder::failingName = name;
}
