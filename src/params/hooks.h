#pragma once
// What the parameter store needs of the layers above it (how hooks work: core/hooks.h).

struct ChangeEffects;

struct ParamHooks {
  // What parameter changes switch, show and read on the devices; null: the defaults of
  // ChangeEffects.
  ChangeEffects* changeEffects = nullptr;
};

// Registers the hooks (wireProgram, before any task runs).
void setParamHooks(const ParamHooks& hooks);
// The registered hooks.
const ParamHooks& paramHooks();
