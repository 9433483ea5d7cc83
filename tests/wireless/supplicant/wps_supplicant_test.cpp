// WPS on the interface: the context from the configuration (methods, UUID, device data), its
// updates, the notice lines and the RF band of the association.
#include "supplicant/wps_supplicant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "supplicant/config.h"
#include "supplicant/wpa_iface.h"
#include "utils/message.h"
#include "wps/wps_text.h"

namespace {

// Lines the message callback receives, each stored as "<level>" followed by the text; SetUp clears
// it so no notice from one test reaches another test's expectations.
std::vector<std::string> lines;
// Registered through wpa_set_message_callback in SetUp; it ignores the context, the type and the
// length, and keeps only the level and the text.
void collect(void*, int level, int, const char* text, size_t) {
  lines.push_back("<" + std::to_string(level) + ">" + text);
}

class WpsSupplicant : public ::testing::Test {
 protected:
  // Builds an empty configuration, points the interface at it and gives it the address
  // 02:00:00:00:00:01, which the UUID and mac_addr checks in ContextFromTheConfiguration depend
  // on.
  void SetUp() override {
    conf = wpa_configuration_create(nullptr, nullptr);
    ASSERT_NE(conf, nullptr);
    iface.conf = conf;
    const uint8_t addr[6] = {2, 0, 0, 0, 0, 1};
    memcpy(iface.own_addr, addr, 6);
    lines.clear();
    wpa_set_message_callback(collect);
  }
  // Deinitialises the WPS context before freeing the configuration it was built from, then
  // unregisters the callback so later tests in the process do not append to lines.
  void TearDown() override {
    wps_interface_deinit(&iface);
    wpa_configuration_free(conf);
    wpa_set_message_callback(nullptr);
  }
  // Applies one "name=value" line through the global field parser; on refusal ASSERT_EQ returns
  // from this helper only and prints the line with the failure.
  void set(const std::string& text) { ASSERT_EQ(0, wpa_global_set_field(conf, text.c_str())) << text; }
  // Renders the context's UUID into a 40-byte buffer, room for the 36-character text form plus its
  // terminator; it needs iface.wps to be set.
  std::string uuid() {
    char text[40];
    EXPECT_EQ(0, wps_uuid_to_text(iface.wps->uuid, text, sizeof text));
    return text;
  }

  wpa_configuration* conf = nullptr;
  wpa_iface iface{};
};

TEST_F(WpsSupplicant, ContextFromTheConfiguration) {
  struct Case {
    const char* methods;  // null: not configured
    int result;
    uint16_t expected;
  };
  // A result of -1 means init refuses and leaves iface.wps null, so only accepted cases check that
  // the context and its device data carry the same method bits.
  const Case cases[] = {
      {nullptr, 0, 0x2108},
      {"push_button", 0, 0x0280},
      {"display", 0, 0x2008},
      {"label display", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.methods ? c.methods : "(none)");
    if (c.methods) set(std::string("config_methods=") + c.methods);
    EXPECT_EQ(c.result, wps_interface_init(&iface));
    EXPECT_EQ(c.result == 0, iface.wps != nullptr);
    if (!iface.wps) continue;
    EXPECT_EQ(c.expected, iface.wps->config_methods);
    EXPECT_EQ(c.expected, iface.wps->dev.config_methods);
    EXPECT_TRUE(iface.wps->registrar);
    // Each accepted case is released here so the next init starts with no context; a refused init
    // leaves nothing to release.
    wps_interface_deinit(&iface);
  }
  // The name-based UUID of the address, RF bands of a radio that names no mode, the OS version.
  set("config_methods=display");
  set("os_version=80000001");
  set("device_name=printer");
  // config_methods is set again because the last case left "label display" in the configuration,
  // and init refuses that line.
  ASSERT_EQ(0, wps_interface_init(&iface));
  EXPECT_EQ("d4c48495-1b46-5f88-9df0-25af35ca35f7", uuid());
  EXPECT_EQ(0x03, iface.wps->dev.rf_bands);
  EXPECT_EQ(0x80000001u, iface.wps->dev.os_version);
  EXPECT_STREQ("printer", iface.wps->dev.device_name);
  // The device MAC is copied from own_addr, set in SetUp.
  EXPECT_EQ(0, memcmp(iface.wps->dev.mac_addr, iface.own_addr, 6));
}

TEST_F(WpsSupplicant, ChangedKeysUpdateTheContext) {
  // iface.wps is still null here, and the call must return without touching anything.
  wps_update_device_config(&iface);  // nothing without a context
  ASSERT_EQ(0, wps_interface_init(&iface));
  // Resets changed_parameters so that the update below works from the three fields set after it.
  conf->changed_parameters = 0;
  // Label and display named later: Label is cleared instead of failing.
  set("config_methods=label display");
  set("uuid=12345678-9abc-def0-1234-56789abcdef0");
  set("device_name=scanner");
  wps_update_device_config(&iface);
  // These are the same bits as the "display" case above, whereas the same "label display" line
  // made init fail there.
  EXPECT_EQ(0x2008, iface.wps->config_methods);
  EXPECT_EQ("12345678-9abc-def0-1234-56789abcdef0", uuid());
  EXPECT_STREQ("scanner", iface.wps->dev.device_name);
}

TEST_F(WpsSupplicant, NoticeLines) {
  ASSERT_EQ(0, wps_interface_init(&iface));
  // The event callback and its context come from the context that init built, and they are called
  // the way a protocol run would call them.
  wps_device_context* wps = iface.wps;
  wps_event_data data{};
  data.m2d.dev_password_id = 4;
  data.m2d.config_error = 0;
  wps->event_cb(wps->cb_ctx, WPS_EV_M2D, &data);
  // data is zeroed so that the FAIL events see no leftover M2D fields.
  data = {};
  data.fail.msg = 8;
  data.fail.config_error = 18;
  wps->event_cb(wps->cb_ctx, WPS_EV_FAIL, &data);
  data.fail.msg = 12;
  data.fail.config_error = 0;
  // With error_indication 2 the line gains "reason=2" and its text, while 4 produces no reason
  // part, as the fourth expected line shows.
  data.fail.error_indication = 2;
  wps->event_cb(wps->cb_ctx, WPS_EV_FAIL, &data);
  data.fail.error_indication = 4;
  wps->event_cb(wps->cb_ctx, WPS_EV_FAIL, &data);
  wps->event_cb(wps->cb_ctx, WPS_EV_PWD_AUTH_FAIL, &data);
  wps->event_cb(wps->cb_ctx, WPS_EV_SUCCESS, &data);
  // PWD_AUTH_FAIL produces no line: five events give five lines, all at level 3, and the SUCCESS
  // line keeps a trailing space.
  const std::vector<std::string> expected = {
      "<3>WPS-M2D dev_password_id=4 config_error=0", "<3>WPS-FAIL msg=8 config_error=18",
      "<3>WPS-FAIL msg=12 config_error=0 reason=2 (WEP Prohibited)", "<3>WPS-FAIL msg=12 config_error=0",
      "<3>WPS-SUCCESS "};
  EXPECT_EQ(expected, lines);
}

TEST_F(WpsSupplicant, RfBandOfTheAssociation) {
  wpa_network network{};
  struct Case {
    bool current;
    unsigned freq;
    int band;
  };
  // No current network gives 0 whatever the frequency, and so does frequency 0; 2412 and 2484 give
  // 1, 2485 and 5180 give 2, and 58320 gives 4.
  const Case cases[] = {{false, 2412, 0}, {true, 0, 0}, {true, 2412, 1}, {true, 2484, 1},
                        {true, 2485, 2},  {true, 5180, 2}, {true, 58320, 4}};
  for (const Case& c : cases) {
    iface.current_ssid = c.current ? &network : nullptr;
    iface.assoc_freq = c.freq;
    EXPECT_EQ(c.band, wps_rf_band_of_association(&iface)) << c.freq;
  }
  // current_ssid pointed at a local object, so it is cleared before that object goes out of scope.
  iface.current_ssid = nullptr;
}

}  // namespace
