// The radio work queue.
#include "supplicant/radio.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "supplicant/config.h"
#include "utils/eloop.h"

// Every list is circular around a sentinel head, so an empty list is a head whose next and prev
// point at itself, and no operation needs a null check.
void wpa_list_init(wpa_list_link* head) { head->next = head->prev = head; }

int wpa_list_empty(const wpa_list_link* head) { return head->next == head; }

// Links the item right after the given node; the caller must pass an item that is not in another
// list.
void wpa_list_add_head(wpa_list_link* head, wpa_list_link* item) {
  item->next = head->next;
  item->prev = head;
  head->next->prev = item;
  head->next = item;
}

// The node before the head is the last item, so inserting after it places the item at the end.
void wpa_list_add_tail(wpa_list_link* head, wpa_list_link* item) { wpa_list_add_head(head->prev, item); }

void wpa_list_del(wpa_list_link* item) {
  item->next->prev = item->prev;
  item->prev->next = item->next;
  // The item is left linked to itself, so a second wpa_list_del on it changes nothing; freeWork
  // relies on this.
  item->next = item->prev = item;
}

namespace {

// The list link is the work's first member.
wpa_radio_work* workOf(wpa_list_link* link) { return reinterpret_cast<wpa_radio_work*>(link); }

unsigned modeBands(int mode) {
  switch (mode) {
    case WPA_MODE_IEEE80211B:
    case WPA_MODE_IEEE80211G:
      return WPA_BAND_2GHZ;
    case WPA_MODE_IEEE80211A:
      return WPA_BAND_5GHZ;
    case WPA_MODE_IEEE80211AD:
      return WPA_BAND_60GHZ;
    case WPA_MODE_IEEE80211ANY:
      return WPA_BAND_2GHZ | WPA_BAND_5GHZ | WPA_BAND_60GHZ;
    default:
      return 0;
  }
}

// Bands come from the explicit frequency first, then from a scan's zero-terminated frequency list,
// then from every hardware mode that has channels; e.g. a scan with freqs {2412, 5180, 0} gives
// 0x1 | 0x2 = 0x3.
unsigned workBands(const wpa_iface* iface, unsigned freq, const char* type, void* ctx) {
  if (freq) return wpa_radio_band_of_freq(static_cast<int>(freq));
  if (ctx && (strcmp(type, "scan") == 0 || strcmp(type, "p2p-scan") == 0)) {
    const auto* params = static_cast<const wpa_scan_params*>(ctx);
    if (params->freqs) {
      unsigned bands = 0;
      for (const int* f = params->freqs; *f; ++f) bands |= wpa_radio_band_of_freq(*f);
      return bands;
    }
  }
  unsigned bands = 0;
  for (unsigned i = 0; iface->hw_modes && i < iface->num_hw_modes; ++i)
    if (iface->hw_modes[i].num_channels > 0) bands |= modeBands(iface->hw_modes[i].mode);
  return bands;
}

// Forgets the work wherever the interface keeps it, uncounts it when it had started and releases
// it (unlinking it first when it is still queued).
void freeWork(wpa_radio_work* work) {
  wpa_iface* iface = work->iface;
  if (iface->scan_work == work) iface->scan_work = nullptr;
  if (iface->connect_work == work) iface->connect_work = nullptr;
  if ((work->flags & WPA_RADIO_WORK_STARTED) && iface->radio->num_active_works > 0)
    iface->radio->num_active_works--;
  // A zeroed work not yet queued has a null next; a work already unlinked points at itself, so the
  // delete is then a no-op.
  if (work->list.next) wpa_list_del(&work->list);
  free(work);
}

// Only the queue's head is ever started: a started head means the radio is busy, and an external
// scan holds back every start.
void startNext(void* eloop_ctx, void*) {
  auto* radio = static_cast<wpa_radio_group*>(eloop_ctx);
  if (wpa_list_empty(&radio->work)) {
    // An empty queue resets the active count to 0.
    radio->num_active_works = 0;
    return;
  }
  wpa_radio_work* work = workOf(radio->work.next);
  if (work->flags & WPA_RADIO_WORK_STARTED) return;
  if (radio->flags & WPA_RADIO_EXTERNAL_SCAN_RUNNING) return;
  work->flags |= WPA_RADIO_WORK_STARTED;
  // The time is restamped here, so from now on it is the start time, not the queue time.
  wpa_os_rel_time(&work->time);
  radio->num_active_works++;
  work->cb(work, 0);
}

}  // namespace

// Below 3000 MHz is 2.4 GHz and up to 50000 MHz is 5 GHz, so 2412 gives 0x1, 5180 gives 0x2 and
// 58320 gives 0x4.
unsigned wpa_radio_band_of_freq(int freq) {
  if (freq < 3000) return WPA_BAND_2GHZ;
  if (freq <= 50000) return WPA_BAND_5GHZ;
  return WPA_BAND_60GHZ;
}

void wpa_radio_schedule(wpa_iface* iface) {
  wpa_radio_group* radio = iface->radio;
  // Nothing is scheduled while the interface runs an external work; the next start then waits for
  // another call here.
  if (!radio || wpa_list_empty(&radio->work) || (iface->flags2 & WPA_IFACE_EXT_WORK_IN_PROGRESS)) return;
  // Removing before adding keeps at most one pending start timer per radio group.
  eloop_remove_timeouts(startNext, radio, nullptr);
  eloop_add_timeout(0, 0, startNext, radio, nullptr);
}

int wpa_radio_add_work(wpa_iface* iface, unsigned freq, const char* type, int next, wpa_radio_work_fn cb,
                       void* ctx) {
  wpa_radio_group* radio = iface->radio;
  if (!radio) return -1;
  auto* work = static_cast<wpa_radio_work*>(wpa_alloc_zeroed(sizeof(wpa_radio_work)));
  if (!work) return -1;
  wpa_os_rel_time(&work->time);
  work->freq = freq;
  work->type = type;
  work->iface = iface;
  work->cb = cb;
  work->ctx = ctx;
  work->bands = workBands(iface, freq, type, ctx);
  bool was_empty = wpa_list_empty(&radio->work);
  // With next set the work jumps to the head, ahead of everything queued but not ahead of a
  // started head, which startNext leaves running.
  if (next)
    wpa_list_add_head(&radio->work, &work->list);
  else
    wpa_list_add_tail(&radio->work, &work->list);
  // Otherwise the new work waits until a started work ends, since wpa_radio_work_done is what
  // reschedules.
  if (was_empty || ((iface->drv_flags & WPA_DRIVER_FLAGS_OFFCHANNEL_SIMULTANEOUS) && radio->num_active_works < 2))
    wpa_radio_schedule(iface);
  return 0;
}

void wpa_radio_work_done(wpa_radio_work* work) {
  wpa_iface* iface = work->iface;
  bool started = work->flags & WPA_RADIO_WORK_STARTED;
  freeWork(work);
  // A work that never started never held the radio, so ending it needs no new start.
  if (started) wpa_radio_schedule(iface);
}

void wpa_radio_remove_works(wpa_iface* iface, const char* type, int remove_all) {
  wpa_radio_group* radio = iface->radio;
  if (!radio) return;
  // The matching works leave the queue before any callback runs, so a callback that queues or
  // ends works changes neither this walk nor the set being removed.
  wpa_list_link doomed;
  wpa_list_init(&doomed);
  for (wpa_list_link* link = radio->work.next; link != &radio->work;) {
    wpa_list_link* following = link->next;
    wpa_radio_work* work = workOf(link);
    if ((!type || strcmp(work->type, type) == 0) && (remove_all || work->iface == iface)) {
      wpa_list_del(link);
      wpa_list_add_tail(&doomed, link);
    }
    link = following;
  }
  while (!wpa_list_empty(&doomed)) {
    wpa_radio_work* work = workOf(doomed.next);
    wpa_list_del(&work->list);
    // Forgotten before the callback, so neither the callback nor a later release sees it again.
    if (work->iface->scan_work == work) work->iface->scan_work = nullptr;
    if (work->iface->connect_work == work) work->iface->connect_work = nullptr;
    work->cb(work, 1);
    // The work is already unlinked and self-linked, so freeWork only uncounts it, if started, and
    // releases it.
    freeWork(work);
  }
  // A removed work may have been the started head, so the queue is offered its next start.
  wpa_radio_schedule(iface);
}

// The first work of that type queued by this interface, in queue order, whether started or only
// waiting.
wpa_radio_work* wpa_radio_work_find(wpa_iface* iface, const char* type) {
  if (!iface->radio) return nullptr;
  for (wpa_list_link* link = iface->radio->work.next; link != &iface->radio->work; link = link->next) {
    wpa_radio_work* work = workOf(link);
    if (work->iface == iface && strcmp(work->type, type) == 0) return work;
  }
  return nullptr;
}

void wpa_iface_release_connect_work(wpa_iface* iface) {
  wpa_radio_work* work = iface->connect_work;
  if (!work) return;
  // Cleared before the work ends, and the context is freed here because ending a work never runs
  // its callback.
  iface->connect_work = nullptr;
  free(work->ctx);
  work->ctx = nullptr;
  wpa_radio_work_done(work);
}

void wpa_radio_cancel_start(wpa_radio_group* radio) { eloop_remove_timeouts(startNext, radio, nullptr); }

int wpa_iface_connect_work_valid(wpa_iface* iface, wpa_bss_entry* bss, wpa_network* network) {
  if (bss) {
    // The age-list link is an entry's first member.
    bool found = false;
    // Matches by pointer identity only; a null link stops the walk on a table that was never
    // initialised.
    for (wpa_list_link* link = iface->bss.next; link && link != &iface->bss && !found; link = link->next)
      found = reinterpret_cast<wpa_bss_entry*>(link) == bss;
    if (!found) return 0;
  }
  for (wpa_network* n = iface->conf ? iface->conf->networks : nullptr; n; n = n->next) {
    if (n == network) return 1;
  }
  return 0;
}

// Example: two stations associated on 2437 MHz and a GO on 2437 give one entry with the station
// bit; frequencies beyond size are dropped.
int wpa_radio_shared_freqs(wpa_iface* iface, wpa_used_freq* freqs, int size) {
  if (!iface->radio || size <= 0) return 0;
  int count = 0;
  const wpa_list_link* head = &iface->radio->ifaces;
  for (wpa_list_link* link = head->next; link != head; link = link->next) {
    // The interface is recovered from its embedded radio_link member by subtracting that member's
    // offset.
    auto* member = reinterpret_cast<wpa_iface*>(reinterpret_cast<char*>(link) - offsetof(wpa_iface, radio_link));
    const wpa_network* network = member->current_ssid;
    if (!network || !member->assoc_freq) continue;
    int freq;
    unsigned flags = 0;
    // AP, GO and mesh networks report their configured frequency with no usage bits.
    if (network->mode == WPA_MODE_AP || network->mode == WPA_MODE_P2P_GO || network->mode == WPA_MODE_MESH) {
      freq = network->frequency;
    } else {
      uint8_t bssid[6];
      // A station counts only when the back-end can read its BSSID; otherwise it is skipped.
      if (!member->driver || !member->driver->read_bssid || member->driver->read_bssid(member->drv_priv, bssid))
        continue;
      freq = static_cast<int>(member->assoc_freq);
      flags = WPA_FREQ_USED_BY_STATION;
    }
    int i = 0;
    while (i < count && freqs[i].freq != freq) i++;
    if (i < count) {
      freqs[i].flags |= flags;
    } else if (count < size) {
      freqs[count++] = {freq, flags};
    }
  }
  return count;
}
