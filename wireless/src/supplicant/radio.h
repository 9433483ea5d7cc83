#pragma once
// The radio work queue: operations that occupy the radio (a scan, a connection attempt, a query,
// an external work) queue on the interface's radio group and run one at a time per radio. A work
// starts from the event loop's start timer, never inside the call that queued it, and every work
// ends explicitly with wpa_radio_work_done or by removal.
#include "supplicant/wpa_iface.h"

// Bit 0 of wpa_radio_work::flags: the work has started.
enum { WPA_RADIO_WORK_STARTED = 0x1 };
// Band bits of a work.
enum { WPA_BAND_2GHZ = 0x1, WPA_BAND_5GHZ = 0x2, WPA_BAND_60GHZ = 0x4 };

// Called once with deinit 0 when the work starts and, when it is removed before being done, once
// with deinit 1 (the callback then frees the context).
typedef void (*wpa_radio_work_fn)(wpa_radio_work* work, int deinit);

struct wpa_radio_work {
  wpa_list_link list;  // in the radio group's queue
  unsigned freq;       // MHz, 0 for any
  const char* type;    // a constant text: "scan", "connect", ...
  wpa_iface* iface;
  wpa_radio_work_fn cb;
  void* ctx;
  uint8_t flags;
  wpa_os_time time;  // when queued, then when started
  unsigned bands;
};

unsigned wpa_radio_band_of_freq(int freq);

// 0, or -1 when memory is short (the context stays the caller's).
int wpa_radio_add_work(wpa_iface* iface, unsigned freq, const char* type, int next, wpa_radio_work_fn cb,
                       void* ctx);
void wpa_radio_work_done(wpa_radio_work* work);
// Removes the queued and running works of that type (any type for null) of the interface, or of
// every interface of its radio with the all flag; each callback runs once with deinit 1.
void wpa_radio_remove_works(wpa_iface* iface, const char* type, int remove_all);
wpa_radio_work* wpa_radio_work_find(wpa_iface* iface, const char* type);
// Ends the running connect work, if any, and frees its context (a plain heap block).
void wpa_iface_release_connect_work(wpa_iface* iface);
// Whether the radio's queue may start its next work; replaces the group's start timer by one of 0 s.
void wpa_radio_schedule(wpa_iface* iface);

// List helpers shared by the records of this tree.
void wpa_list_init(wpa_list_link* head);
int wpa_list_empty(const wpa_list_link* head);
void wpa_list_add_head(wpa_list_link* head, wpa_list_link* item);
void wpa_list_add_tail(wpa_list_link* head, wpa_list_link* item);
void wpa_list_del(wpa_list_link* item);

// Cancels the start timer of a radio group that is being freed.
void wpa_radio_cancel_start(wpa_radio_group* radio);
// 1 when the BSS (when given) is still in the interface's BSS table and the network still in
// its configuration.
int wpa_iface_connect_work_valid(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* network);

// A frequency in use on the radio with its usage bits.
enum { WPA_FREQ_USED_BY_STATION = 0x1, WPA_FREQ_USED_BY_STATION_NO_KEY = 0x2 };
struct wpa_used_freq {
  int freq;
  unsigned flags;
};
// The distinct frequencies the interfaces of the radio use, at most size of them; their count.
int wpa_radio_shared_freqs(wpa_iface* iface, wpa_used_freq* freqs, int size);
