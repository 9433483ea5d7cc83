#pragma once
// The back-ends' events: the dispatcher (wpa_iface_driver_event, followed by a test's recorder
// through supplicant/observer.h), the common handling of disassociation and deauthentication and the
// processing of scan results.
#include "drivers/driver.h"
#include "supplicant/wpa_iface.h"

// Bit of wpa_iface::ext_flags: the back-end reported the interface removed.
enum { WPA_IFACE_REMOVED = 0x1 };

void wpa_iface_driver_event(void* ctx, wpa_event_type event, wpa_event_data* data);
// The configured driver_param of the interface `ctx` (the back-ends' driver_param source), or null.
const char* wpa_iface_driver_param(void* ctx);
void wpa_iface_disassoc_event(wpa_iface* iface, int reason, int locally_generated);
// 0, -1, -2 (the results went to a one-shot handler) or the connect decision's result.
int wpa_iface_process_scan_results(wpa_iface* iface, const wpa_event_data* data, int own_request);
// Clears the keys of the current BSSID unless the key management keeps static keys.
void wpa_iface_clear_connection_keys(wpa_iface* iface);
// 1 when a Michael MIC failure at now follows the last one (zero: none) within 60 s.
int wpa_mic_failure_in_window(const wpa_os_time* last, const wpa_os_time* now);
// Cancels the timers the dispatcher owns (countermeasures, selection retry): the removal.
void wpa_iface_events_deinit(wpa_iface* iface);
// Cancels the selection-retry timer.
void wpa_iface_cancel_delayed_rescan(wpa_iface* iface);
