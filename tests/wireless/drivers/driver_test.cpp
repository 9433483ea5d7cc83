// The back-end table and the interface record's fixed values.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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

TEST(DriverTable, WextFillsExactlyItsOperations) {
  // The operations wext fills, by their place in the record; every other entry stays absent.
  const wpa_driver_interface& w = wpa_driver_wext_ops;
  const std::vector<const void*> filled = {
      reinterpret_cast<const void*>(w.read_bssid),       reinterpret_cast<const void*>(w.read_ssid),
      reinterpret_cast<const void*>(w.install_key),      reinterpret_cast<const void*>(w.open),
      reinterpret_cast<const void*>(w.close),            reinterpret_cast<const void*>(w.set_tkip_countermeasures),
      reinterpret_cast<const void*>(w.send_deauth),      reinterpret_cast<const void*>(w.start_association),
      reinterpret_cast<const void*>(w.pmkid_add),        reinterpret_cast<const void*>(w.pmkid_remove),
      reinterpret_cast<const void*>(w.pmkid_flush),      reinterpret_cast<const void*>(w.query_capabilities),
      reinterpret_cast<const void*>(w.set_link_state),   reinterpret_cast<const void*>(w.fetch_scan_results),
      reinterpret_cast<const void*>(w.start_scan),       reinterpret_cast<const void*>(w.query_radio_name),
      reinterpret_cast<const void*>(w.poll_signal),      reinterpret_cast<const void*>(w.status_text),
  };
  for (const void* op : filled) EXPECT_NE(op, nullptr);
  const auto* slots = reinterpret_cast<const void* const*>(reinterpret_cast<const char*>(&w) + 2 * sizeof(const char*));
  size_t present = 0;
  for (size_t i = 0; i < 50; i++) present += slots[i] != nullptr;
  EXPECT_EQ(present, filled.size());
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
