// UUID and device-type texts.
#include "wps/wps_text.h"

#include <gtest/gtest.h>

#include "wireless/hex_bytes.h"

using supptest::hexOf;

namespace {

TEST(WpsTexts, Uuid) {
  struct Case {
    const char* text;
    const char* bytes;  // null: -1
  } cases[] = {
      {"12345678-9abc-def0-1234-56789abcdef0", "123456789abcdef0123456789abcdef0"},
      {"12345678-9ABC-DEF0-1234-56789ABCDEF0trailing", "123456789abcdef0123456789abcdef0"},
      {"12345678:9abc-def0-1234-56789abcdef0", nullptr},
      {"12345678-9abc-def0-1234-56789abcdef", nullptr},
      {"1234567-89abc-def0-1234-56789abcdef0", nullptr},
      {"12345678-9abc-def0-1234-56789abcdeg0", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    uint8_t uuid[16] = {};
    const int ret = wps_uuid_from_text(c.text, uuid);
    if (!c.bytes) {
      EXPECT_EQ(-1, ret) << c.text;
      continue;
    }
    ASSERT_EQ(0, ret) << c.text;
    EXPECT_EQ(c.bytes, hexOf(uuid, 16));
    char text[37];
    ASSERT_EQ(0, wps_uuid_to_text(uuid, text, sizeof text));
    EXPECT_STREQ("12345678-9abc-def0-1234-56789abcdef0", text);
    EXPECT_EQ(-1, wps_uuid_to_text(uuid, text, 36));
    EXPECT_EQ(0, wps_uuid_is_nil(uuid));
  }
  const uint8_t nil[16] = {};
  EXPECT_EQ(1, wps_uuid_is_nil(nil));
}

TEST(WpsTexts, DeviceType) {
  struct Case {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"1-0050F204-1", "00010050f2040001"},
      {"10-0050f204-5", "000a0050f2040005"},
      {"65535-00000000-65535", "ffff00000000ffff"},
      {"1-0050F20-1", nullptr},
      {"1-0050F204", nullptr},
      {"1", nullptr},
      {"1-0050G204-1", nullptr},
  };
  for (const Case& c : cases) {
    uint8_t type[8] = {};
    const int ret = wps_parse_device_type(c.text, type);
    if (!c.bytes) {
      EXPECT_EQ(-1, ret) << c.text;
      continue;
    }
    ASSERT_EQ(0, ret) << c.text;
    EXPECT_EQ(c.bytes, hexOf(type, 8));
  }
  const uint8_t type[8] = {0x00, 0x01, 0x00, 0x50, 0xf2, 0x04, 0x00, 0x01};
  char buf[WPS_DEV_TYPE_TEXT_LEN];
  ASSERT_NE(nullptr, wps_device_type_to_text(type, buf, sizeof buf));
  EXPECT_STREQ("1-0050F204-1", buf);
  EXPECT_EQ(nullptr, wps_device_type_to_text(type, buf, 12));
}

}  // namespace
