#pragma once
// A parameter's value as the parameter file holds it (Param::print), for tests.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "params/param.h"

namespace pmxtest {

inline std::string printed(Param* p) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  p->print(f);
  std::fclose(f);
  std::string s(data, size);
  std::free(data);
  return s;
}

}  // namespace pmxtest
