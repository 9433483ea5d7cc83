/*
 * Switches the relay on device event codes as the relay_ctrl parameter selects, and records which
 * codes switched it and when. relayOnEvent looks the code up in kEventModes for mode "eve" or in
 * kStateModes for mode "stat". It asks the parameter lists through selects, switches the GPIO
 * relay, ORs the code into the relay_eves parameter and time-stamps its row in relayEventTable.
 * relayClear resets relay_eves and switches the relay off. Both functions hold the GPIO relay
 * lock, so their read-modify-write of relay_eves never interleaves.
 */
#include "notify/relay.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include "core/gpio.h"
#include "core/ticks.h"
#include "params/lookup.h"
#include "params/runtime.h"

// The loops over this table stop at the row with code 0. A row's time stays 0 until stamp records
// a switch by that code. It is atomic so that it can be read without the relay lock.
RelayEventRow relayEventTable[19] = {
    {0x1, 0, "Restart"},
    {0x2, 0, "Network connection interrupted"},
    {0x4, 0, "Network connection established"},
    {0x10, 0, "Power supply 1 established"},
    {0x20, 0, "Power supply 2 established"},
    {0x40, 0, "Power supply 1 interrupted"},
    {0x80, 0, "Power supply 2 interrupted"},
    {0x100, 0, "SD card connected"},
    {0x200, 0, "SD card disconnected"},
    {0x400, 0, "SD card cannot be used"},
    {0x1000, 0, "USB device connected (port 1)"},
    {0x2000, 0, "USB device disconnected (port 1)"},
    {0x4000, 0, "USB device activated (port 1)"},
    {0x8000, 0, "USB device deactivated (port 1)"},
    {0x10000, 0, "USB device connected (port 2)"},
    {0x20000, 0, "USB device disconnected (port 2)"},
    {0x40000, 0, "USB device activated (port 2)"},
    {0x80000, 0, "USB device deactivated (port 2)"},
    {0, 0, nullptr},
};

namespace {

// Event mode: the list that selects a code and the option that does.
struct EventSelection {
  uint32_t code;
  const char* list;
  const char* option;  // "1" and "2" name a USB port, which "any" also covers
};
constexpr EventSelection kEventModes[] = {
    {0x1, "relay_eve_start", "warm"},  {0x2, "relay_eve_net", "netoff"},
    {0x4, "relay_eve_net", "neton"},   {0x10, "relay_eve_1pwr", "pwron"},
    {0x40, "relay_eve_1pwr", "pwroff"}, {0x20, "relay_eve_2pwr", "pwron"},
    {0x80, "relay_eve_2pwr", "pwroff"}, {0x100, "relay_eve_sd", "sdin"},
    {0x200, "relay_eve_sd", "sdout"},  {0x400, "relay_eve_sd", "sderr"},
    {0x1000, "relay_eve_ucon", "1"},   {0x10000, "relay_eve_ucon", "2"},
    {0x2000, "relay_eve_udis", "1"},   {0x20000, "relay_eve_udis", "2"},
    {0x4000, "relay_eve_uact", "1"},   {0x40000, "relay_eve_uact", "2"},
    {0x8000, "relay_eve_udea", "1"},   {0x80000, "relay_eve_udea", "2"},
};

// State mode: the state a code is, its opposite, and the code of the opposite.
struct StatePair {
  uint32_t code;
  const char* onList;
  const char* onOption;
  const char* offList;
  const char* offOption;
  uint32_t partner;
};
constexpr StatePair kStateModes[] = {
    {0x2, "relay_stat_net", "netoff", "relay_stat_net", "neton", 0x4},
    {0x4, "relay_stat_net", "neton", "relay_stat_net", "netoff", 0x2},
    {0x1000, "relay_stat_ucon", "1", "relay_stat_udis", "1", 0x2000},
    {0x2000, "relay_stat_udis", "1", "relay_stat_ucon", "1", 0x1000},
    {0x4000, "relay_stat_uact", "1", "relay_stat_udea", "1", 0x8000},
    {0x8000, "relay_stat_udea", "1", "relay_stat_uact", "1", 0x4000},
    {0x10000, "relay_stat_ucon", "2", "relay_stat_udis", "2", 0x20000},
    {0x20000, "relay_stat_udis", "2", "relay_stat_ucon", "2", 0x10000},
    {0x40000, "relay_stat_uact", "2", "relay_stat_udea", "2", 0x80000},
    {0x80000, "relay_stat_udea", "2", "relay_stat_uact", "2", 0x40000},
};

// An option "1" or "2" also matches when the list is set to "any". For example, relay_eve_ucon at
// "any" selects both 0x1000 and 0x10000. Every other option needs an exact match.
bool selects(const char* list, const char* option) {
  bool port = std::strcmp(option, "1") == 0 || std::strcmp(option, "2") == 0;
  return params::listIs(list, option) || (port && params::listIs(list, "any"));
}

// The calendar time once the clock has been set (a year after 2015), else the uptime.
void stamp(uint32_t code) {
  time_t now = calendarTime();
  tm local{};
  uint32_t when = localtime_r(&now, &local) && local.tm_year + 1900 > 2015
                      ? uint32_t(now)
                      : uint32_t(nowTicks() / TICKS_PER_SECOND);
  // Each code appears in one row only, so at most one time is written. An unknown code writes
  // none.
  for (RelayEventRow* row = relayEventTable; row->code; ++row)
    if (row->code == code) row->time.store(when, std::memory_order_relaxed);
}

}  // namespace

uint32_t relayOnEvent(uint32_t code) {
  if (!(swFeatures() & FEATURE_RELAY) || params::listIs("relay_ctrl", "fix"))
    return 0;
  // Read, decide, switch and store as one step: concurrent events would
  // otherwise overwrite each other's bits.
  std::lock_guard lock(gpioDevice.relayLock());
  // Without a relay_eves parameter, the recorded bits start from 0 on every call and nothing is
  // stored. Every selected event then switches the relay and stamps its row again.
  auto* eves = static_cast<IntParam*>(ptable::find("relay_eves"));
  const uint32_t recorded = eves ? uint32_t(eves->value()) : 0;
  uint32_t bits = recorded;
  bool on = true;
  if (params::listIs("relay_ctrl", "stat")) {
    const StatePair* pair = nullptr;
    for (const StatePair& p : kStateModes)
      if (p.code == code) pair = &p;
    if (!pair) return recorded;
    bool onTest = selects(pair->onList, pair->onOption);
    bool offTest = selects(pair->offList, pair->offOption);
    if (!onTest && !offTest) return recorded;
    // Example with relay_stat_net at "netoff": code 0x2 passes its on test, clears 0x4 and
    // switches the relay on. A later 0x4 passes only its off test, clears 0x2 and switches the
    // relay off, leaving bits 0x4. Clearing the partner is what lets the state flip back.
    bits &= ~pair->partner;
    on = onTest;
  } else {
    const EventSelection* sel = nullptr;
    for (const EventSelection& s : kEventModes)
      if (s.code == code) sel = &s;
    // In mode "eve", on stays true, so events only ever switch the relay on. Only relayClear
    // switches it off.
    if (!sel || !selects(sel->list, sel->option)) return recorded;
  }
  // A code already recorded returns at once. The relay is not switched again, and the row keeps
  // the time of the first switch.
  if (bits & code) return bits;
  gpioDevice.setRelay(on);
  bits |= code;
  if (eves) eves->setInRange(int32_t(bits));
  stamp(code);
  return bits;
}

// This holds the same lock as relayOnEvent, so a concurrent event lands either before the clear
// and is wiped, or after it and sets its bit anew. The times in relayEventTable are left as they
// are.
void relayClear() {
  std::lock_guard lock(gpioDevice.relayLock());
  if (auto* eves = static_cast<IntParam*>(ptable::find("relay_eves"))) eves->setInRange(0);
  gpioDevice.setRelay(false);
}
