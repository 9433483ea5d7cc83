#pragma once
// The seam through which a test's recorder follows the interface core: the steps whose order the
// tests check, every event the dispatcher is given and every scan request with its delay. The
// program sets none; a test puts its recorder here.
#include "drivers/driver.h"

struct wpa_core_observer {
  void (*step)(const char* name);  // "wpa_iface_stop_sched_scan"
  void (*driver_event)(wpa_event_type event, const wpa_event_data* data);  // first thing in the dispatcher
  void (*scan_request)(int sec, int usec);
  void (*scan_cancel)();
};

// Null: nothing is observed.
extern const wpa_core_observer* wpa_observer;
