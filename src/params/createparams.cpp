// Builds the parameter objects from the generated definition table.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/ipaddr.h"
#include "params/addrparam.h"
#include "params/internal.h"
#include "params/paramdefs.h"
#include "params/ptable.h"

using namespace params_defs;

namespace {

// Maps each definition's class to its parameter type; a failed nothrow allocation returns null,
// and so does a class the switch does not cover.
Param* create(const ParamDef& d) {
  switch (d.cls) {
    case ParamClass::Int:
      return new (std::nothrow) IntParam(d.name, d.kind, d.limits, d.flags, d.number);
    case ParamClass::Bool:
      return new (std::nothrow) BoolParam(d.name, d.number, d.flags);
    case ParamClass::Text:
      return new (std::nothrow) StringParam(d.name, d.text, d.limits, d.flags);
    case ParamClass::List:
      return new (std::nothrow) P3List(d.name, d.text, d.kind, d.options, d.flags);
    case ParamClass::Ip4: {
      IpAddr a;
      // The default IPv4 text is parsed here, while the IPv6 default is passed as text and parsed
      // by its constructor.
      a.fromText(d.text);
      return new (std::nothrow) Ip4Address(d.name, a, d.kind, nullptr, d.flags);
    }
    case ParamClass::Ip6:
      return new (std::nothrow) Ip6Address(d.name, d.text, d.kind, nullptr, d.flags);
    case ParamClass::Mac: {
      int64_t v[6];
      uint8_t bytes[6] = {};
      // A MAC default that does not read as six numbers leaves all six bytes zero.
      if (params_internal::readNumbers(d.text, ':', 16, 6, v) == 6) {
        for (int i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(v[i]);
      }
      return new (std::nothrow) MacAddress(d.name, bytes, d.kind, nullptr, d.flags);
    }
  }
  return nullptr;
}

}  // namespace

int paramCount() { return kDefCount; }

void createParams(Param** slots) {
  // The display texts pass the translation lookup once; no catalogue is bound
  // this early, so the English texts stay in the tables.
  for (int t = 0; t < kStartupTableCount; ++t) {
    for (int i = 0; i < kStartupTables[t].count; ++i) {
      P3Option& o = kStartupTables[t].rows[i];
      o.display = params_internal::translate(o.display);
    }
  }
  // Each definition fills the slot at its own index, so slots must hold kDefCount entries.
  for (int i = 0; i < kDefCount; ++i) {
    slots[i] = create(kDefs[i]);
    // A single failed allocation ends the program, because the parameters are not usable with
    // slots missing.
    if (slots[i] == nullptr) {
      std::fprintf(stderr, "createParams: out of memory at %s\n", kDefs[i].name);
      std::exit(-1);
    }
  }
}
