// WPS attribute parser, builders and the peer's device data.
#include "wps/wps_attr.h"

#include <gtest/gtest.h>

#include <string>

#include "wireless/hex_bytes.h"

using supptest::Bytes;
using supptest::hex;
using supptest::hexOf;

namespace {

// The type and the length are each written as two big-endian octets ahead of the value. A length
// above 65535 would wrap in the header.
Bytes attr(uint16_t type, const Bytes& value) {
  Bytes out = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(value.size() >> 8),
               static_cast<uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

const Bytes kMac = hex("020000000001");

TEST(WpsParse, ToleranceRules) {
  wps_parse_result r;
  const Bytes version = attr(WPS_ATTR_VERSION, {0x10});
  // Zero padding of four or more octets ends the parse; fewer than four left fail.
  EXPECT_EQ(0, wps_parse_attributes(cat({version, filled(7, 0)}).data(), 12, &r));
  EXPECT_TRUE(r.version);
  EXPECT_EQ(0, wps_parse_attributes(cat({version, filled(4, 0)}).data(), 9, &r));
  EXPECT_EQ(-1, wps_parse_attributes(cat({version, {0}}).data(), 6, &r));
  EXPECT_EQ(-1, wps_parse_attributes(cat({version, {0, 0}}).data(), 7, &r));
  // A zero header followed by more than zeros is an unknown attribute.
  const Bytes zeroThenMac = cat({{0, 0, 0, 0}, attr(WPS_ATTR_MAC_ADDR, kMac)});
  ASSERT_EQ(0, wps_parse_attributes(zeroThenMac.data(), zeroThenMac.size(), &r));
  EXPECT_EQ(hexOf(kMac), hexOf(r.mac_addr, 6));
  // Null input of length zero parses as an empty message.
  EXPECT_EQ(0, wps_parse_attributes(nullptr, 0, &r));

  // A Network Key two octets short: the parser steps over "ab" and finds the MAC Address.
  const Bytes shortKey = cat({{0x10, 0x27, 0x00, 0x06}, Bytes{'p', 'a', 's', 's', 'w', 'o', 'r', 'd'},
                              attr(WPS_ATTR_MAC_ADDR, kMac)});
  ASSERT_EQ(0, wps_parse_attributes(shortKey.data(), shortKey.size(), &r));
  EXPECT_EQ(6, r.network_key_len);
  ASSERT_TRUE(r.mac_addr);
  EXPECT_EQ(hexOf(kMac), hexOf(r.mac_addr, 6));
  // The same two octets before a header whose misread length fits: an unknown attribute.
  const Bytes misread = cat({{0x10, 0x27, 0x00, 0x06}, Bytes{'p', 'a', 's', 's', 'w', 'o', 'a', 'b'},
                             {0x00, 0x04, 1, 2, 3, 4}, attr(WPS_ATTR_MAC_ADDR, kMac)});
  ASSERT_EQ(0, wps_parse_attributes(misread.data(), misread.size(), &r));
  EXPECT_TRUE(r.mac_addr);
  // Only after a Network Key, and never over a header that begins with 0x10.
  const Bytes runsPast = cat({version, {'a', 'b'}, attr(WPS_ATTR_MAC_ADDR, kMac)});
  EXPECT_EQ(-1, wps_parse_attributes(runsPast.data(), runsPast.size(), &r));
  // The header after the Network Key claims 7 octets where only 6 remain. Because it begins with
  // 0x10 it is not stepped over, and the parse fails.
  const Bytes keyThenLong = cat({attr(WPS_ATTR_NETWORK_KEY, {'k'}), {0x10, 0x20, 0x00, 0x07}, kMac});
  EXPECT_EQ(-1, wps_parse_attributes(keyThenLong.data(), keyThenLong.size(), &r));
}

// Each message holds one attribute. The oversized Device Name, SSID and Public Key values (33, 33,
// 193 and 189 octets) are dropped without failing the parse, as the unset pointers in the accepted
// cases show. Wrong fixed lengths, and out-of-range OOB password, secondary type, requested type
// and extension lengths, fail.
TEST(WpsParse, AttributeLengths) {
  struct Case {
    const char* name;
    Bytes input;
    int ret;
  } cases[] = {
      {"message type of 2 octets", attr(WPS_ATTR_MSG_TYPE, {4, 0}), -1},
      {"nonce of 15 octets", attr(WPS_ATTR_ENROLLEE_NONCE, filled(15, 1)), -1},
      {"authenticator of 8", attr(WPS_ATTR_AUTHENTICATOR, filled(8, 1)), 0},
      {"device name of 33 ignored", attr(WPS_ATTR_DEV_NAME, filled(33, 'n')), 0},
      {"SSID of 33 ignored", attr(WPS_ATTR_SSID, filled(33, 's')), 0},
      {"public key of 193 ignored", attr(WPS_ATTR_PUBLIC_KEY, filled(193, 1)), 0},
      {"public key of 189 ignored", attr(WPS_ATTR_PUBLIC_KEY, filled(189, 1)), 0},
      {"OOB password of 22 with id 7", attr(WPS_ATTR_OOB_DEVICE_PASSWORD, cat({filled(20, 1), {0, 7}})), 0},
      {"OOB password of 37 with id 5", attr(WPS_ATTR_OOB_DEVICE_PASSWORD, cat({filled(20, 1), {0, 5}, filled(15, 1)})),
       -1},
      {"OOB password of 38", attr(WPS_ATTR_OOB_DEVICE_PASSWORD, cat({filled(20, 1), {0, 5}, filled(16, 1)})), 0},
      {"OOB password of 55", attr(WPS_ATTR_OOB_DEVICE_PASSWORD, filled(55, 1)), -1},
      {"OOB password of 21", attr(WPS_ATTR_OOB_DEVICE_PASSWORD, filled(21, 1)), -1},
      {"secondary types of 12", attr(WPS_ATTR_SECONDARY_DEV_TYPE_LIST, filled(12, 1)), -1},
      {"secondary types of 136", attr(WPS_ATTR_SECONDARY_DEV_TYPE_LIST, filled(136, 1)), -1},
      {"requested type of 7", attr(WPS_ATTR_REQUESTED_DEV_TYPE, filled(7, 1)), -1},
      {"vendor extension of 2 ignored", attr(WPS_ATTR_VENDOR_EXT, {0x00, 0x37}), 0},
      {"foreign extension of 1025", attr(WPS_ATTR_VENDOR_EXT, cat({{0, 0x50, 0xf2}, filled(1022, 1)})), -1},
      {"foreign extension of 1024", attr(WPS_ATTR_VENDOR_EXT, cat({{0, 0x50, 0xf2}, filled(1021, 1)})), 0},
      {"Version2 of 2 octets", attr(WPS_ATTR_VENDOR_EXT, hex("00372a00022020")), -1},
      {"Registrar Configuration Methods of 1", attr(WPS_ATTR_VENDOR_EXT, hex("00372a050101")), -1},
      {"unknown type", attr(0x10ff, filled(3, 1)), 0},
  };
  for (const Case& c : cases) {
    wps_parse_result r;
    EXPECT_EQ(c.ret, wps_parse_attributes(c.input.data(), c.input.size(), &r)) << c.name;
    if (c.ret == 0) {
      EXPECT_FALSE(r.dev_name || r.ssid || r.public_key) << c.name;
    }
  }
}

TEST(WpsParse, KeptValuesAndArrays) {
  // The 100-octet Manufacturer is cut to 64 and the 40-octet Model Name to 32, while a 191-octet
  // Public Key is kept whole.
  const Bytes msg = cat({attr(WPS_ATTR_MANUFACTURER, filled(100, 'm')), attr(WPS_ATTR_PUBLIC_KEY, filled(191, 7)),
                         attr(WPS_ATTR_MODEL_NAME, filled(40, 'n')), attr(WPS_ATTR_SSID, Bytes{'l', 'a', 'b'}),
                         // Version2, an unknown subelement, then AuthorizedMACs running past the end
                         attr(WPS_ATTR_VENDOR_EXT, hex("00372a000120ff02aaaa0110ffffffffffff")),
                         attr(WPS_ATTR_MSG_TYPE, {WPS_M1})});
  wps_parse_result r;
  ASSERT_EQ(0, wps_parse_attributes(msg.data(), msg.size(), &r));
  EXPECT_EQ(64, r.manufacturer_len);
  EXPECT_EQ(32, r.model_name_len);
  EXPECT_EQ(191, r.public_key_len);
  EXPECT_EQ(3, r.ssid_len);
  ASSERT_TRUE(r.version2);
  EXPECT_EQ(0x20, r.version2[0]);
  // AuthorizedMACs runs past its extension, so it is not taken. Version2 before it is kept and the
  // parse still succeeds.
  EXPECT_FALSE(r.authorized_macs);
  ASSERT_TRUE(r.msg_type);
  EXPECT_EQ(WPS_M1, r.msg_type[0]);

  Bytes creds;
  // With eleven Credentials and eleven Requested Device Types, only the first 10 of each are kept,
  // and the extra ones are dropped without failing.
  for (int i = 0; i < 11; i++) creds = cat({creds, attr(WPS_ATTR_CRED, {static_cast<uint8_t>(i)})});
  for (int i = 0; i < 11; i++) creds = cat({creds, attr(WPS_ATTR_REQUESTED_DEV_TYPE, filled(8, static_cast<uint8_t>(i)))});
  ASSERT_EQ(0, wps_parse_attributes(creds.data(), creds.size(), &r));
  EXPECT_EQ(10u, r.num_cred);
  // cred[9] points at the tenth Credential's one-octet value, 9.
  EXPECT_EQ(9, r.cred[9][0]);
  EXPECT_EQ(1, r.cred_len[9]);
  EXPECT_EQ(10u, r.num_req_dev_type);

  Bytes exts;
  // Ten vendor extensions fit, but an eleventh makes the parse fail, unlike the Credential
  // overflow above.
  for (int i = 0; i < 10; i++) exts = cat({exts, attr(WPS_ATTR_VENDOR_EXT, {0x00, 0x50, 0xf2, static_cast<uint8_t>(i)})});
  ASSERT_EQ(0, wps_parse_attributes(exts.data(), exts.size(), &r));
  EXPECT_EQ(10u, r.num_vendor_ext);
  EXPECT_EQ(4, r.vendor_ext_len[9]);
  exts = cat({exts, attr(WPS_ATTR_VENDOR_EXT, {0x00, 0x50, 0xf2, 10})});
  EXPECT_EQ(-1, wps_parse_attributes(exts.data(), exts.size(), &r));
}

// Owns a byte buffer with fixed room, released when the test scope ends. text() gives the used
// octets as hex.
struct Msg {
  wpa_bytebuf* buf;
  explicit Msg(size_t n) : buf(wpa_bytebuf_create(n)) {}
  ~Msg() { wpa_bytebuf_release(buf); }
  std::string text() const { return hexOf(buf->data, buf->used); }
};

TEST(WpsBuild, AttributesAndTheirRoom) {
  wps_device_data dev = {};
  dev.rf_bands = 0x01;
  dev.os_version = 0x01020304;
  char manufacturer[] = "maker";
  char empty[] = "";
  dev.manufacturer = manufacturer;
  dev.model_name = empty;
  dev.pri_dev_type[1] = 1;
  Msg m(1000);
  ASSERT_EQ(0, wps_build_version(m.buf));
  ASSERT_EQ(0, wps_build_os_version(m.buf, &dev));
  ASSERT_EQ(0, wps_build_rf_bands(m.buf, &dev, 0));
  ASSERT_EQ(0, wps_build_rf_bands(m.buf, &dev, 2));
  ASSERT_EQ(0, wps_build_device_attrs(m.buf, &dev));
  ASSERT_EQ(0, wps_build_secondary_dev_types(m.buf, &dev));
  // Each line of the expected text is one attribute in the attr() layout. The OS Version goes out
  // with its top bit set (01020304 becomes 81020304). rf_bands with 0 writes the device's bands
  // and with 2 writes 2. The empty model name and each unset string become the single octet 0x20.
  // The secondary-type builder writes nothing, because none are set.
  EXPECT_EQ("104a000110"
            "102d000481020304"
            "103c000101"
            "103c000102"
            "102100056d616b6572"
            "1023000120"
            "1024000120"
            "1042000120"
            "105400080001000000000000"
            "1011000120",
            m.text());

  const uint8_t macs[12] = {2, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  Msg ext(27);
  // The header's length 0x17 = 23 plus the 4 header octets fill exactly 27.
  ASSERT_EQ(0, wps_build_wfa_ext(ext.buf, 1, macs, 2));
  EXPECT_EQ("10490017" "00372a" "000120" "030101" "010c020000000001ffffffffffff", ext.text());
  Msg tight(26);
  // One octet short: the whole extension is refused and the buffer stays empty.
  EXPECT_EQ(-1, wps_build_wfa_ext(tight.buf, 1, macs, 2));
  EXPECT_EQ(0u, tight.buf->used);
  Msg plain(10);
  // With no subelement and no addresses, only the prefix and Version2 remain, 10 octets in all.
  ASSERT_EQ(0, wps_build_wfa_ext(plain.buf, 0, nullptr, 0));
  EXPECT_EQ("1049000600372a000120", plain.text());

  // Every builder checks the room: what does not fit fails and leaves the buffer as it was.
  Msg four(4);
  EXPECT_EQ(-1, wps_build_version(four.buf));
  EXPECT_EQ(-1, wps_build_msg_type(four.buf, WPS_M1));
  Msg small(19);
  const uint8_t uuid[16] = {};
  // A UUID attribute needs 4 + 16 = 20 octets, one more than the 19 available.
  EXPECT_EQ(-1, wps_build_uuid_e(small.buf, uuid));
  EXPECT_EQ(0u, small.buf->used);
  Msg eleven(11);
  EXPECT_EQ(-1, wps_build_device_attrs(eleven.buf, &dev));
  // 70000 octets exceed what the two-octet length field holds, so the build fails even with ample
  // room.
  wpa_bytebuf* huge = wpa_bytebuf_create(70000);
  wpa_bytebuf_extend(huge, 70000);
  dev.vendor_ext_m1 = huge;
  Msg big(100000);
  EXPECT_EQ(-1, wps_build_vendor_ext_m1(big.buf, &dev));
  // Cutting the used length to 5 gives a 9-octet attribute holding the first 5 octets, all zero.
  huge->used = 5;
  ASSERT_EQ(0, wps_build_vendor_ext_m1(big.buf, &dev));
  EXPECT_EQ("104900050000000000", big.text());
  // Cleared before the release so that dev does not point at freed memory.
  dev.vendor_ext_m1 = nullptr;
  wpa_bytebuf_release(huge);
}

TEST(WpsPeerDevice, CopiedFromAttributes) {
  const Bytes m1 = cat({attr(WPS_ATTR_MANUFACTURER, filled(70, 'm')), attr(WPS_ATTR_MODEL_NAME, Bytes{'n'}),
                        attr(WPS_ATTR_MODEL_NUMBER, Bytes{}), attr(WPS_ATTR_SERIAL_NUMBER, Bytes{'4', '2'}),
                        attr(WPS_ATTR_PRIMARY_DEV_TYPE, hex("00010050f2040001")),
                        attr(WPS_ATTR_OS_VERSION, hex("80000001")), attr(WPS_ATTR_RF_BANDS, {3})});
  wps_parse_result r;
  ASSERT_EQ(0, wps_parse_attributes(m1.data(), m1.size(), &r));
  wps_device_data dev = {};
  // No Device Name: fails after the four strings and the type were copied.
  EXPECT_EQ(-1, wps_peer_device_from_attrs(&dev, &r));
  EXPECT_EQ(std::string(64, 'm'), dev.manufacturer);
  EXPECT_STREQ("", dev.model_number);
  // The OS version comes back as sent, top bit included.
  EXPECT_EQ(0, wps_peer_device_os_version(&dev, &r));
  EXPECT_EQ(0x80000001u, dev.os_version);
  EXPECT_EQ(0, wps_peer_device_rf_bands(&dev, &r));
  EXPECT_EQ(3, dev.rf_bands);

  // m2 repeats Model Name after m1's, and the later value "xy" is the one copied.
  const Bytes m2 = cat({m1, attr(WPS_ATTR_DEV_NAME, Bytes{'p', 'r', 'n'}), attr(WPS_ATTR_MODEL_NAME, Bytes{'x', 'y'})});
  ASSERT_EQ(0, wps_parse_attributes(m2.data(), m2.size(), &r));
  ASSERT_EQ(0, wps_peer_device_from_attrs(&dev, &r));
  EXPECT_STREQ("xy", dev.model_name);
  EXPECT_STREQ("prn", dev.device_name);
  EXPECT_STREQ("42", dev.serial_number);
  EXPECT_EQ("00010050f2040001", hexOf(dev.pri_dev_type, 8));
  wps_device_data_free_strings(&dev);
  EXPECT_FALSE(dev.manufacturer || dev.device_name);

  // With an empty parse result, all three copies fail.
  ASSERT_EQ(0, wps_parse_attributes(nullptr, 0, &r));
  EXPECT_EQ(-1, wps_peer_device_from_attrs(&dev, &r));
  EXPECT_EQ(-1, wps_peer_device_os_version(&dev, &r));
  EXPECT_EQ(-1, wps_peer_device_rf_bands(&dev, &r));
}

}  // namespace
