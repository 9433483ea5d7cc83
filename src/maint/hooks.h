#pragma once
// What the maintenance layer needs of the layers above it (how hooks work: core/hooks.h).

class CardOutputs;

struct MaintHooks {
  // Where the memory card's states go: "Notify", the display and the relay; null: the
  // defaults of CardOutputs (the display only).
  CardOutputs* cardOutputs = nullptr;
};

// Registers the hooks (wireProgram, before any task runs).
void setMaintHooks(const MaintHooks& hooks);
// The registered hooks.
const MaintHooks& maintHooks();
