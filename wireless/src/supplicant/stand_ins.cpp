// The call record of the tests.
#include "supplicant/stand_ins.h"

#include <cstdlib>
#include <cstring>

#include "supplicant/config.h"
#include "supplicant/iface_core.h"
#include "supplicant/radio.h"
#include "supplicant/wpa_iface.h"
#include "utils/os.h"

// Calls that tests make fail land here, so a test can see which operations were asked for.
wpa_stand_in_log wpa_stand_in_calls;
wpa_driver_event_log wpa_driver_events;
wpa_scan_request_log wpa_scan_requests;

namespace {
// Stays set until the next wpa_stand_in_fail or wpa_stand_in_reset; null makes no call fail.
const char* failingName;
}  // namespace

void wpa_stand_in_reset() {
  wpa_stand_in_calls = {};
  failingName = nullptr;
  wpa_driver_events = {};
  wpa_scan_requests = {};
}

void wpa_stand_in_fail(const char* name) { failingName = name; }

int wpa_stand_in_record(const char* name) {
  // Only the first 128 names are kept, but count keeps rising so the total number of calls is
  // still known.
  if (wpa_stand_in_calls.count < 128) wpa_stand_in_calls.calls[wpa_stand_in_calls.count] = name;
  wpa_stand_in_calls.count++;
  return failingName && strcmp(failingName, name) == 0;
}
