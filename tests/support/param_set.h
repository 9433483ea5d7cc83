#pragma once
// Sets a parameter from text in a test, failing the test when it does not exist or a
// stored parameter refuses the value (a run-time value takes its text without a change
// class, so its result says nothing).
#include <gtest/gtest.h>

#include <string>

#include "params/param.h"
#include "params/ptable.h"

namespace pmxtest {

inline void setParam(const std::string& name, const char* value) {
  Param* p = ptable::find(name.c_str());
  ASSERT_NE(p, nullptr) << name;
  const int changed = p->set(value, -1);
  if (!(p->flags() & PF_NOTSAVED)) {
    ASSERT_NE(changed, 0) << name << " = " << value;
  }
}

}  // namespace pmxtest
