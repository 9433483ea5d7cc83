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
#include "web/sessions.h"

class SessionRoot : public ::testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/pmx-sessions.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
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
    std::filesystem::remove_all(root_);
  }

  std::string root_;
};
