// Connects the parameter store to the core utilities and the core to the
// parameters it reads.
#include "core/ipaddr.h"
#include "core/utils.h"
#include "params/internal.h"
#include "params/ptable.h"

namespace params_internal {

const char* translate(const char* text) { return getmuText(text); }

char* hashText(const char* text, int length) { return ::hashText(text, length); }

bool checkHash(const char* text, int length, const char* stored) {
  return ::checkHash(text, length, stored);
}

}  // namespace params_internal

namespace {

// The name look-up of IpAddr::resolve follows dns and ipv6.
ResolverSettings resolverSettings() {
  Param* dns = ptable::find("dns");
  Param* ipv6 = ptable::find("ipv6");
  return ResolverSettings{dns == nullptr || dns->isOn() != 0, ipv6 == nullptr || ipv6->isOn() != 0};
}

}  // namespace

void connectParamHooks() { setResolverSettingsHook(resolverSettings); }

// Without the table the look-up falls back to its defaults (both on).
void disconnectParamHooks() { setResolverSettingsHook(nullptr); }
