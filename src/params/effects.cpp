#include "params/effects.h"

#include <atomic>

#include "params/ptable.h"

int ChangeEffects::setOutput(int, bool) { return 0; }
int ChangeEffects::setRelay(bool) { return 0; }
int ChangeEffects::resetRelay(bool on) {
  int result = setRelay(on);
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
std::atomic<ChangeEffects*> g_effects{&g_defaults};

}  // namespace

ChangeEffects& changeEffects() { return *g_effects.load(std::memory_order_acquire); }

void setChangeEffects(ChangeEffects* effects) {
  g_effects.store(effects != nullptr ? effects : &g_defaults, std::memory_order_release);
}
