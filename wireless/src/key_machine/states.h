#pragma once
// The interface states. The key machine, below the interface core, sets the handshake ones through
// its callback table (machines.h); the core keeps the state on the interface record. In this
// order: comparisons use it.
enum wpa_states {
  WPA_DISCONNECTED = 0,
  WPA_INTERFACE_DISABLED = 1,
  WPA_INACTIVE = 2,
  WPA_SCANNING = 3,
  WPA_AUTHENTICATING = 4,
  WPA_ASSOCIATING = 5,
  WPA_ASSOCIATED = 6,
  WPA_4WAY_HANDSHAKE = 7,
  WPA_GROUP_HANDSHAKE = 8,
  WPA_COMPLETED = 9,
};
