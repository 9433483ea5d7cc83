// The enterprise MIB served by the test agent in a sandbox, against snmpget, snmpset, snmpwalk
// and snmpbulkwalk in the peer namespace (the cases of mib_cases.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "params/pfile.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"
#include "sandbox.h"
#include "snmp/mib.h"

namespace {

namespace fs = std::filesystem;

// The objects of the table that have a value on the appliance of root, its parameter file
// read and its product's rules applied as the agent does: what a walk of E must show.
int servedObjects(const std::string& root) {
  platform::setRoot(root);
  readProductParams(productParams());
  ptable::destroyAll();
  ptable::build();
  ptable::load(platform::path("/etc/params.dat").c_str());
  setRuntimeEnv();
  int count = 0, total = 0;
  Param** all = ptable::getAll(&total);
  for (const MibVariable& object : korAutoMibVariables) {
    if (object.param == nullptr) {
      ++count;
      continue;
    }
    for (int i = 0; i < total; ++i) {
      RawValue raw;
      if (std::strcmp(all[i]->name(), object.param) == 0) count += all[i]->getRaw(raw);
    }
  }
  ptable::destroyAll();
  platform::setRoot("/");
  return count;
}

class MibAgent : public testing::Test {
 protected:
  // The test agent as product `product` with the parameter lines.
  void up(const std::string& product, const std::string& params) {
    sb_ = std::make_unique<pmxtest::Sandbox>(pmxtest::SandboxOptions{
        .product = product, .staticNet = true, .start = false,
        .program = std::string(PMX_BUILD_DIR) + "/tests/snmp/mib_testagent", .starts = 1});
    ASSERT_TRUE(sb_->ok()) << sb_->error();
    ASSERT_TRUE(sb_->writeParams(std::string(pmxtest::kSandboxAddress) +
                                 "ipv6_addr = 2001:db8::10\n" + params));
    objects_ = servedObjects(sb_->root());
    ASSERT_TRUE(sb_->start()) << sb_->error();
    auto serving = [&] {
      return sb_->readFile("pmx.err").find("mib_testagent: serving") != std::string::npos;
    };
    ASSERT_TRUE(pmxtest::Sandbox::waitFor(serving, 20000)) << sb_->readFile("pmx.err");
  }

  void TearDown() override {
    if (!sb_) return;
    const std::string err = sb_->readFile("pmx.err");
    EXPECT_EQ(err.find("duplicate registration"), std::string::npos) << err;
    EXPECT_EQ(err.find("registration failed"), std::string::npos) << err;
    EXPECT_NE(err.find("mib_testagent: serving (0 objects not registered)"), std::string::npos)
        << err;
    EXPECT_TRUE(sb_->down());
  }

  void runCase(const std::string& name) {
    std::string out;
    const std::string command =
        "SNMP_ENTERPRISE=" + std::to_string(kEnterpriseNumber) +
        " SNMP_OBJECTS=" + std::to_string(objects_) +
        " PMX_INSTANCE=" + pmxtest::shellQuote(sb_->dir()) + " python3 " +
        pmxtest::shellQuote(std::string(std::getenv("PMX_SOURCE_DIR")) +
                            "/tests/snmp/mib_cases.py") +
        " " + sb_->root() + " " + name;
    EXPECT_EQ(sb_->peer(command, &out), 0) << out;
  }

  std::unique_ptr<pmxtest::Sandbox> sb_;
  int objects_ = 0;
};

TEST_F(MibAgent, GetsSetsAndWalksOnTheRelayModel) {
  up("365", "sslmethod = tls11\n");
  runCase("gets");
  runCase("walk");
  runCase("sets");
  // The address went into the parameters, not onto the interface.
  std::string addresses;
  sb_->exec("ip -4 -o addr show dev eth0", &addresses);
  EXPECT_NE(addresses.find("192.0.2.10/24"), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find("198.51.100.5"), std::string::npos) << addresses;
}

TEST_F(MibAgent, PortAndBeeperObjectsOfTheDisplayModel) {
  up("353", "beepLnk = on\n");
  runCase("product353");
  runCase("walk");
}

}  // namespace
