#pragma once
// The relay output on events: models with the relay feature switch it on
// device events as relay_ctrl selects ("eve": on at the first selected event
// until cleared; "stat": following a selected state; "fix": relay_on alone).
#include <atomic>
#include <cstdint>

#include "maint/cardevents.h"

// Relay event codes.
constexpr uint32_t RELAY_RESTART = 0x1;
constexpr uint32_t RELAY_NET_OFF = 0x2;
constexpr uint32_t RELAY_NET_ON = 0x4;
constexpr uint32_t RELAY_POWER1_ON = 0x10;
constexpr uint32_t RELAY_POWER2_ON = 0x20;
constexpr uint32_t RELAY_POWER1_OFF = 0x40;
constexpr uint32_t RELAY_POWER2_OFF = 0x80;
// RELAY_CARD_IN, _OUT, _ERROR: 0x100, 0x200, 0x400 (maint/cardevents.h).
// USB port 1; every other port uses the port-2 codes (the same shifted by 4 bits).
constexpr uint32_t RELAY_USB1_ATTACHED = 0x1000;
constexpr uint32_t RELAY_USB1_DETACHED = 0x2000;
constexpr uint32_t RELAY_USB1_CONNECTED = 0x4000;
constexpr uint32_t RELAY_USB1_RELEASED = 0x8000;
constexpr uint32_t RELAY_USB2_ATTACHED = 0x10000;
constexpr uint32_t RELAY_USB2_DETACHED = 0x20000;
constexpr uint32_t RELAY_USB2_CONNECTED = 0x40000;
constexpr uint32_t RELAY_USB2_RELEASED = 0x80000;

// One row of the relay event table: the code, when it last switched the
// relay (calendar seconds once the clock is set, else seconds of uptime), and
// its text for the relay page.
struct RelayEventRow {
  uint32_t code;
  std::atomic<uint32_t> time;
  const char* text;
};
// 18 rows, ended by a row with code 0.
extern RelayEventRow relayEventTable[19];

// Handles one event code in the caller's thread; returns the recorded event
// bits (relay_eves), 0 without the relay feature or in mode "fix".
uint32_t relayOnEvent(uint32_t code);

// The relay page's clear: forgets the recorded events and switches the relay off.
void relayClear();
