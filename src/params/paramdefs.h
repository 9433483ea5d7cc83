#pragma once
// The definition table behind createParams, generated at build time from
// paramdefs.txt by tools/gen_paramdefs.py.
#include <cstdint>

#include "params/param.h"

namespace params_defs {

enum class ParamClass : uint8_t { Int, Bool, Text, List, Ip4, Ip6, Mac };

struct ParamDef {
  const char* name;
  ParamClass cls;
  int32_t kind;               // 2 with limits, 0 without; a list's option count
  int32_t number;             // default of Int and Bool
  const char* text;           // default of Text, List and the address classes
  const ParamLimits* limits;  // Int (or null) and Text
  P3Option* options;          // List
  uint32_t flags;
};

// An option table whose display texts are set when the table is built.
struct OptionTable {
  P3Option* rows;
  int count;
};

// In the byte order of the names.
extern const ParamDef kDefs[];
extern const int kDefCount;
extern const OptionTable kStartupTables[];
extern const int kStartupTableCount;

}  // namespace params_defs
