#pragma once
// What the button task needs of the layers above it (how hooks work: core/hooks.h).

struct DeviceHooks {
  // What the other button press starts on product 357 (push-button WPS); null: nothing.
  void (*wpsButton)() = nullptr;
};

// Registers the hooks (wireProgram, before any task runs).
void setDeviceHooks(const DeviceHooks& hooks);
// The registered hooks.
const DeviceHooks& deviceHooks();
