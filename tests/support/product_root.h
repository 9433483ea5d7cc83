#pragma once
// The appliance of an in-process test program: a root under /tmp holding a product's identity
// (tests/fixtures/products/ID) as the path root, and the parameter table built under that
// product's rules; once per program, removed at its end. A subclass adds its own set-up before
// (prepare) or after (ready) the table.
//
//   const auto* const appliance =
//       ::testing::AddGlobalTestEnvironment(new pmxtest::ProductRoot("353"));
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"
#include "support/files.h"

namespace pmxtest {

class ProductRoot : public ::testing::Environment {
public:
  explicit ProductRoot(std::string product, bool simulated = false)
      : product_(std::move(product)), simulated_(simulated) {}

  void SetUp() override {
    prepare();
    root_ = temp_.emplace("pmx-" + product_ + ".").path();
    const char* src = std::getenv("PMX_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "PMX_SOURCE_DIR (CTest sets it)";
    std::filesystem::copy(std::string(src) + "/tests/fixtures/products/" + product_, root_,
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(root_ + "/etc");
    platform::setRoot(root_);
    if (simulated_) platform::setSimulated(true);
    ptable::build();
    setRuntimeEnv();
    ready();
  }

  void TearDown() override {
    ptable::destroyAll();
    platform::setRoot("/");
    temp_.reset();
  }

  const std::string& root() const { return root_; }

protected:
  virtual void prepare() {}
  virtual void ready() {}

private:
  std::string product_;
  bool simulated_;
  std::optional<TempDir> temp_;
  std::string root_;
};

}  // namespace pmxtest
