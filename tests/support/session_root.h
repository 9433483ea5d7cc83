#pragma once
// The fixture of the session and login tests: a root under /tmp with its /var as the path
// root, the parameter table, a start other than the first after power-up, and an empty session
// table; all undone afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/process.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "support/files.h"
#include "web/sessions.h"

class SessionRoot : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ + "/var");
    platform::setRoot(root_);
    ptable::build();
    startCount = 1;
    sessionTable().clearAll();
  }

  void TearDown() override {
    sessionTable().clearAll();
    startCount = -1;
    ptable::destroyAll();
    platform::setRoot("/");
  }

  const pmxtest::TempDir temp_{"pmx-sessions."};
  const std::string root_ = temp_.path();
};
