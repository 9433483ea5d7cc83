#pragma once
// What the memory card's states announce: its event classes for "Notify" and its relay event
// codes. The notification task and the relay name them among their own (notify/notify.h,
// notify/relay.h); the card reaches both through its outputs (sdcard.h).
#include <cstdint>

constexpr uint32_t NOTIFY_CARD_IN = 0x400000;
constexpr uint32_t NOTIFY_CARD_OUT = 0x800000;
constexpr uint32_t NOTIFY_CARD_MISSING = 0x1000000;
constexpr uint32_t NOTIFY_CARD_UNUSABLE = 0x2000000;
constexpr uint32_t NOTIFY_CARD_READONLY = 0x4000000;

constexpr uint32_t RELAY_CARD_IN = 0x100;
constexpr uint32_t RELAY_CARD_OUT = 0x200;
constexpr uint32_t RELAY_CARD_ERROR = 0x400;
