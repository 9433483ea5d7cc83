// The back-end table and the interface record's fixed values.
#include <gtest/gtest.h>

#include <cstring>

#include "drivers/driver.h"

TEST(DriverTable, NamesDescriptionsAndOrder) {
  ASSERT_NE(wpa_drivers[0], nullptr);
  ASSERT_NE(wpa_drivers[1], nullptr);
  EXPECT_EQ(wpa_drivers[2], nullptr);
  EXPECT_STREQ(wpa_drivers[0]->name, "wext");
  EXPECT_STREQ(wpa_drivers[0]->description, "Linux wireless extensions (generic)");
  EXPECT_STREQ(wpa_drivers[1]->name, "wired");
  EXPECT_STREQ(wpa_drivers[1]->description, "Wired Ethernet driver");
  // No entry answers to the name the appliance's wireless start asks for.
  for (int i = 0; wpa_drivers[i]; ++i) EXPECT_STRNE(wpa_drivers[i]->name, "ralink");
}

TEST(DriverTable, WextHasNoOperationsYet) {
  // Without open an add on wext fails to open and the matching moves on.
  EXPECT_EQ(wpa_driver_wext_ops.open, nullptr);
  EXPECT_EQ(wpa_driver_wext_ops.open_with_global, nullptr);
  EXPECT_EQ(wpa_driver_wext_ops.apply_param, nullptr);
}

TEST(DriverInterface, FixedNumbers) {
  // Values stored in capability words and event numbers that back-ends and callers share.
  EXPECT_EQ(WPA_DRIVER_CAPA_KEY_MGMT_WPA | WPA_DRIVER_CAPA_KEY_MGMT_WPA_PSK, 0x5u);
  EXPECT_EQ(WPA_DRIVER_CAPA_KEY_MGMT_WPA2 | WPA_DRIVER_CAPA_KEY_MGMT_WPA2_PSK, 0xau);
  EXPECT_EQ(WPA_DRIVER_CAPA_ENC_WEP40 | WPA_DRIVER_CAPA_ENC_WEP104 | WPA_DRIVER_CAPA_ENC_NONE, 0x13u);
  EXPECT_EQ(WPA_DRIVER_FLAGS_WIRED, 0x10u);
  EXPECT_EQ(WPA_EVENT_EAPOL_RX, 24);
  EXPECT_EQ(WPA_EVENT_AVOID_FREQUENCIES, 48);
  // The first operation follows the two texts and the last closes the record: 51 operations.
  EXPECT_EQ(offsetof(wpa_driver_interface, read_bssid), 2 * sizeof(const char*));
  EXPECT_EQ(sizeof(wpa_driver_interface), offsetof(wpa_driver_interface, set_default_scan_ies) + sizeof(void*));
  EXPECT_EQ(offsetof(wpa_driver_interface, set_default_scan_ies), (2 + 50) * sizeof(void*));
}
