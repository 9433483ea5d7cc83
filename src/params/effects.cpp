/*
 * Default ChangeEffects operations that do nothing and report fixed results, plus the single hook
 * record. changeEffects returns the registered operations when setParamHooks has installed them,
 * and these defaults otherwise.
 */
#include "params/effects.h"

#include "params/hooks.h"
#include "params/ptable.h"

int ChangeEffects::setOutput(int, bool) { return 0; }
int ChangeEffects::setRelay(bool) { return 0; }
int ChangeEffects::resetRelay(bool on) {
  int result = setRelay(on);
  // relay_eves is cleared only when the table has it; the relay result is returned either way.
  if (auto* eves = static_cast<IntParam*>(ptable::find("relay_eves"))) eves->setInRange(0);
  return result;
}
int ChangeEffects::showDisplay(char, char, uint32_t) { return 0; }
uint32_t ChangeEffects::displayState() { return 0; }
int ChangeEffects::linkPorts() { return -1; }
int ChangeEffects::cardState() { return 0; }
int ChangeEffects::writeStatusLog(const char*) { return 1; }

namespace {

ChangeEffects g_defaults;
// Written once by wireProgram before the first thread; read by every thread afterwards.
ParamHooks g_hooks;

}  // namespace

void setParamHooks(const ParamHooks& hooks) { g_hooks = hooks; }

const ParamHooks& paramHooks() { return g_hooks; }

ChangeEffects& changeEffects() { return g_hooks.changeEffects ? *g_hooks.changeEffects : g_defaults; }
