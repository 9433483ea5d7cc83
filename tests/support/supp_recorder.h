#pragma once
// The call record of the tests: modules and the tests' recording back-ends note their calls by
// name so tests can see what was asked and in which order, and a test can make one named call
// fail; the scan requests' delays and the dispatched driver events are kept beside it.
#include <cstddef>
#include <cstdint>

#include "drivers/driver.h"
#include "supplicant/bgscan.h"
#include "supplicant/bss.h"
#include "supplicant/machines.h"
#include "supplicant/rrm.h"
#include "supplicant/events.h"
#include "supplicant/scan.h"
#include "supplicant/sched_scan.h"
#include "supplicant/select.h"
#include "supplicant/wmm_ac.h"
#include "supplicant/wpa_iface.h"
#include "supplicant/wps_supplicant.h"

struct wpa_global_state;

struct wpa_stand_in_log {
  const char* calls[128];
  int count;  // calls past the array's end are counted, not kept
};
extern wpa_stand_in_log wpa_stand_in_calls;
// Clears the record, the failing name, the driver events and the scan requests.
void wpa_stand_in_reset();
// The stand-in (or recorded call) of that name fails from now on; null fails none.
void wpa_stand_in_fail(const char* name);
// Records a call; 1 when the test made that name fail. For the recording back-ends of tests too.
int wpa_stand_in_record(const char* name);


// ---- Scan requests: every request's delay and the cancels, for the tests.
struct wpa_scan_request_log {
  wpa_os_time delays[32];
  int count;
  int cancels;
};
extern wpa_scan_request_log wpa_scan_requests;

// ---- Driver events: the dispatcher records the event and, for DEAUTH and DISASSOC, its reason.
struct wpa_driver_event_record {
  int event;
  int reason_code;
  int locally_generated;
};
struct wpa_driver_event_log {
  wpa_driver_event_record events[32];
  int count;
};
extern wpa_driver_event_log wpa_driver_events;

