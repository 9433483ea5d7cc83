// The product run-time environment: feature word, port-count corrections and
// hidden parameters per model; the named features; the identity texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"

namespace {

// Each test starts from an empty parameter table and ends with one. The product parameters are
// copied in SetUp and put back in TearDown, so a model set by one test never reaches the next.
class RuntimeEnv : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = productParams();
    ptable::destroyAll();
  }
  void TearDown() override {
    ptable::destroyAll();
    productParams() = saved_;
  }
  // Resets every product field to its default, then sets only the identity and the port count. The
  // count goes into both usb_ports_phy and countU. setRuntimeEnv may later correct usb_ports_phy
  // alone, as for model 326 with 2 ports, which becomes 4.
  static void model(uint32_t id, uint32_t compat, uint32_t ports) {
    ProductParams& p = productParams();
    p = ProductParams{};
    p.product_id = id;
    p.compat_id = compat;
    p.usb_ports_phy = ports;
    p.countU = ports;
  }
  // True only while the table holds a parameter of that name, so it also detects parameters that
  // setRuntimeEnv removed.
  static bool has(const std::string& name) { return ptable::find(name.c_str()) != nullptr; }

  // The global product parameters as they were before the test, restored in TearDown.
  ProductParams saved_{};
};

TEST_F(RuntimeEnv, Models) {
  // One model per row: its expected feature word, its corrected port count, the exact stderr text
  // (empty when nothing is corrected) and whether wifi stays. For example, 345 with 4 ports is
  // forced down to 1 and reports that on stderr.
  struct Case {
    uint32_t id;
    uint32_t compat;
    uint32_t ports;
    uint32_t features;
    uint32_t correctedPorts;
    const char* line;  // on standard error
    bool wifi;
  } cases[] = {
      {326, 0x10, 2, 0, 4, "setRuntimeEnv BugFix KOVA4 force usb_port_phy -> 4\n", false},
      {326, 0x10, 4, 0, 4, "", false},
      {328, 0x10, 1, 0x1000, 1, "", false},
      {336, 0x10, 1, 0x101000, 1, "", false},
      {337, 0x10, 2, 0xb000, 2, "", false},
      {345, 0x10, 4, 0x1b000, 1, "setRuntimeEnv BugFix KOVA1 force usb_port_phy -> 1\n", false},
      {332, 0x54, 4, 0x2b000, 8, "setRuntimeEnv BugFix KOVA8 force usb_port_phy -> 8\n", false},
      {332, 0x54, 8, 0x2b000, 8, "", false},
      {339, 0x80, 4, 0x2b000, 4, "", false},
      {339, 0x800, 4, 0x2f000, 4, "", true},
      {353, 0x80, 10, 0x3eb000, 10, "", false},
      {365, 0x80, 2, 0x6ab000, 2, "", false},
      {330, 0x2, 1, 0x4000, 1, "", false},
      {357, 0x4000080, 2, 0x4000, 2, "", false},
      {999, 0x4405a02, 3, 0x4000, 3, "", true},
  };
  for (const Case& c : cases) {
    // Clearing the table per case keeps parameters that one model kept or dropped from carrying
    // over into the next case.
    ptable::destroyAll();
    model(c.id, c.compat, c.ports);
    // The port correction is reported on stderr, so it is captured around setRuntimeEnv alone.
    testing::internal::CaptureStderr();
    setRuntimeEnv();
    const std::string what = std::to_string(c.id) + " with " + std::to_string(c.ports);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << what;
    EXPECT_EQ(swFeatures(), c.features) << what;
    EXPECT_EQ(productParams().usb_ports_phy, c.correctedPorts) << what;
    // zemPortNumber keeps the count given to model, not the corrected one. For 326 with 2 ports it
    // reads 2 while usb_ports_phy becomes 4.
    EXPECT_EQ(static_cast<IntParam*>(ptable::find("zemPortNumber"))->value(),
              static_cast<int32_t>(c.ports)) << what;

    // Per-port parameters run up to the corrected count and stop there. With a corrected count of
    // 8, zem_tag_8 exists and zem_tag_9 does not; zem_poff_ ports also need feature bit 0x8000.
    const std::string last = std::to_string(c.correctedPorts);
    const std::string beyond = std::to_string(c.correctedPorts + 1);
    EXPECT_TRUE(has("zem_tag_" + last)) << what;
    EXPECT_FALSE(has("zem_tag_" + beyond)) << what;
    EXPECT_EQ(has("zem_poff_" + last), (c.features & 0x8000) != 0) << what;
    EXPECT_FALSE(has("zem_poff_" + beyond)) << what;
    // In these cases dailyrestart exists exactly when the corrected count is 8 or more.
    EXPECT_EQ(has("dailyrestart"), c.correctedPorts >= 8) << what;
    EXPECT_EQ(has("wifi"), c.wifi) << what;
    // Each of these parameters follows one bit of the feature word, e.g. 0x100000 for beepLnk in
    // model 336.
    EXPECT_EQ(has("disp_def"), (c.features & 0x40000) != 0) << what;
    EXPECT_EQ(has("beepLnk"), (c.features & 0x100000) != 0) << what;
    EXPECT_EQ(has("autoSync"), (c.features & 0x200000) != 0) << what;
    EXPECT_EQ(has("relay_ctrl"), (c.features & 0x400000) != 0) << what;
    EXPECT_EQ(has("mailto_1"), (c.features & 0x1000) != 0) << what;
    // None of these four survives for any model in the table.
    for (const char* name : {"syslog", "syslog_ipa", "syslog_upo", "netcon"})
      EXPECT_FALSE(has(name)) << name << " on " << what;
    EXPECT_TRUE(has("zem_port")) << what;
  }
}

TEST_F(RuntimeEnv, MemberNumbers) {
  model(339, 0, 4);
  ptable::build();
  // Forced onto parameters that carry no member number, or a number beyond
  // the limit of 0 of the indexed kind.
  ptable::find("ip_filter_1")->addFlags(PF_INDEXED);
  ptable::find("dns")->addFlags(PF_PORTINDEXED);
  ptable::find("ip4vlan_mgmt")->addFlags(PF_PORTINDEXED);
  setRuntimeEnv();
  // Only the forced flags remove parameters: ip_filter_2 keeps its own flags and stays. The
  // port-indexed ip4vlan_on_ series still stops at the model's 4 ports.
  EXPECT_FALSE(has("ip_filter_1"));
  EXPECT_TRUE(has("ip_filter_2"));
  EXPECT_FALSE(has("dns"));
  EXPECT_FALSE(has("ip4vlan_mgmt"));
  EXPECT_TRUE(has("ip4vlan_on_4"));
  EXPECT_FALSE(has("ip4vlan_on_5"));
}

TEST_F(RuntimeEnv, NamedFeatures) {
  // hasFeature ignores case, as the ZEMSSL and zemssl rows show. The zem names and the empty name
  // give 1 whatever the word, while ssl, SYSLOG and PMXX give 0 even with every bit set. The other
  // names each test one bit, e.g. WLAN tests 0x4000, not 0x2000.
  struct Case {
    const char* name;
    uint32_t features;
    int expected;
  } cases[] = {
      {"ssl", 0x7fffff, 0},    {"zem", 0, 1},         {"ZEMSSL", 0, 1},
      {"zemssl", 0, 1},        {"", 0, 1},            {"SYSLOG", 0x7fffff, 0},
      {"E", 0, 0},             {"E", 0x1000, 1},      {"TRAPS", 0x1000, 1},
      {"WLAN", 0x2000, 0},     {"wlan", 0x4000, 1},   {"POSWITCH", 0x8000, 1},
      {"ACCCTRL", 0x8000, 0},  {"ACCCTRL", 0x2000, 1}, {"IP4VLAN", 0x20000, 1},
      {"ZCOMP", 0x10000, 1},   {"ZCOMP", 0x20000, 0}, {"PMXX", 0, 0},
  };
  for (const Case& c : cases) {
    // The feature word goes straight into the sw_features parameter; this test never calls
    // setRuntimeEnv.
    static_cast<IntParam*>(ptable::find("sw_features"))->setInRange(static_cast<int32_t>(c.features));
    EXPECT_EQ(hasFeature(c.name), c.expected) << '"' << c.name << "\" with " << c.features;
  }
  EXPECT_EQ(hasFeature(nullptr), 0);
}

TEST_F(RuntimeEnv, IdentityTexts) {
  model(332, 0x54, 4);
  ProductParams& p = productParams();
  std::strcpy(p.product_name, "USB Device Server 332");
  std::strcpy(p.default_name, "PMX332");
  // Eight bytes are stored, but hw_address shows only the first six, in lower case.
  const uint8_t mac[8] = {0x02, 0xAB, 0xcd, 0x00, 0x03, 0xEF, 0x11, 0x22};
  std::memcpy(p.ethaddr0, mac, sizeof mac);
  p.year = 2020;
  setRuntimeEnv();

  char buf[64];
  auto product = [&](const char* key) {
    getProductParam(key, buf, sizeof buf);
    return std::string(buf);
  };
  EXPECT_EQ(product("hw_address"), "02:ab:cd:00:03:ef");
  EXPECT_EQ(product("product_name"), "USB Device Server 332");
  EXPECT_EQ(product("product_icon"), "USB Device Server 332");
  EXPECT_EQ(product("default_name"), "PMX332");
  // setRuntimeEnv corrects model 332 from 4 to 8 ports, and the text shows the corrected value.
  // compat_id 0x54 prints in decimal as 84.
  EXPECT_EQ(product("usb_ports_phy"), "8");
  EXPECT_EQ(product("compat_id"), "84");
  EXPECT_EQ(product("year"), "2020");
  EXPECT_EQ(product("x"), " -- 2Do --");
  EXPECT_EQ(product(""), " -- 2Do --");

  // snprintf's result: the whole length, however small the buffer.
  EXPECT_EQ(getProductParam("product_name", buf, 4), 21);
  EXPECT_STREQ(buf, "USB");

  // Each of the two getters answers only its own key; the other's key gets the placeholder.
  getSoftwareInfo("version", buf, sizeof buf);
  EXPECT_EQ(std::string(buf), std::to_string(softwareInfo().version));
  getSoftwareInfo("firmware_version", buf, sizeof buf);
  EXPECT_STREQ(buf, " -- 2Do --");
  getFirmwareParam("firmware_version", buf, sizeof buf);
  EXPECT_EQ(std::string(buf), std::to_string(firmwareParams().firmware_version));
  getFirmwareParam("version", buf, sizeof buf);
  EXPECT_STREQ(buf, " -- 2Do --");
}

}  // namespace
