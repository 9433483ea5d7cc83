// The WPS elements of probe and association requests, the tests on an access point's WPS
// element and its text form.
#include "wps/wps_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/elems.h"
#include "wireless/hex_bytes.h"

namespace {

using supptest::Bytes;
using supptest::hex;
using supptest::hexOf;

// Builds one attribute as hex: the type, a two-octet length counted in octets (half the hex
// digits), then the value. attr("1041", "01") gives "1041000101".
std::string attr(const char* type, const std::string& value) { return std::string(type) + hexOf(Bytes{
    static_cast<uint8_t>(value.size() / 2 >> 8), static_cast<uint8_t>(value.size() / 2)}) + value; }

// The returned buffer belongs to the caller, who releases it.
wpa_bytebuf* ieOf(const std::string& hexText) {
  const Bytes b = hex(hexText);
  return wpa_bytebuf_from_data(b.data(), b.size());
}

const std::string kVersion = attr("104a", "10");
const std::string kV2 = attr("1049", "00372a000120");
const std::string kSelected = attr("1041", "01");
const std::string kPbcId = attr("1012", "0004");
const std::string kPinId = attr("1012", "0000");

TEST(WpsIe, AssociationAndProbeRequestElements) {
  wpa_bytebuf* assoc = wps_build_assoc_request_ie(WPS_REQ_ENROLLEE);
  ASSERT_TRUE(assoc);
  // The association element for an enrollee takes no device data, so it is compared byte for byte.
  EXPECT_EQ("dd180050f204104a000110103a0001011049000600372a000120", hexOf(assoc->data, assoc->used));
  wpa_bytebuf_release(assoc);

  wps_device_data dev = {};
  char name[] = "station";
  dev.device_name = name;
  dev.rf_bands = 1;
  dev.config_methods = 0x2108;
  const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t types[1][8] = {{0, 1, 0, 0x50, 0xf2, 4, 0, 1}};
  // Both request types must carry the same attributes. Only WPS_REQ_ENROLLEE adds
  // request_to_enroll.
  for (uint8_t type : {WPS_REQ_ENROLLEE_INFO, WPS_REQ_ENROLLEE}) {
    SCOPED_TRACE(type);
    wpa_bytebuf* ie = wps_build_probe_request_ie(DEV_PW_PUSHBUTTON, &dev, uuid, type, 1, types);
    ASSERT_TRUE(ie);
    // Collects the body of the WPS vendor element so its attributes can be parsed.
    wpa_bytebuf* body = wpa_ie_collect_vendor(ie->data, ie->used, WPS_IE_VENDOR_ID);
    ASSERT_TRUE(body);
    wps_parse_result a;
    ASSERT_EQ(0, wps_parse_attributes(body->data, body->used, &a));
    EXPECT_EQ(type, a.request_type[0]);
    EXPECT_EQ("2108", hexOf(a.config_methods, 2));
    EXPECT_EQ(0, memcmp(a.uuid_e, uuid, 16));
    EXPECT_EQ("0004", hexOf(a.dev_password_id, 2));
    EXPECT_EQ("01", hexOf(a.rf_bands, 1));
    // The device has no manufacturer set, so a single blank is sent in its place.
    EXPECT_EQ(" ", std::string(reinterpret_cast<const char*>(a.manufacturer), a.manufacturer_len));
    EXPECT_EQ(1u, a.num_req_dev_type);
    EXPECT_EQ(type == WPS_REQ_ENROLLEE, a.request_to_enroll != nullptr);
    wpa_bytebuf_release(body);
    wpa_bytebuf_release(ie);
  }
}

TEST(WpsIe, WrapCutsIntoPiecesOf251) {
  wpa_bytebuf* attrs = wpa_bytebuf_create(300);
  for (int i = 0; i < 300; i++) wpa_bytebuf_put_u8(attrs, static_cast<uint8_t>(i));
  wpa_bytebuf* ie = wps_wrap_ie(attrs);
  ASSERT_TRUE(ie);
  // 300 octets become one piece of 251 and one of 49, each behind its own 6-octet header, so 12
  // octets are added.
  ASSERT_EQ(300u + 12u, ie->used);
  EXPECT_EQ("ddff0050f20400", hexOf(ie->data, 7));
  // The second piece starts at 2 + 255 = 257. Its first data octet is 251, because input octet i
  // holds i.
  EXPECT_EQ("dd350050f204fb", hexOf(ie->data + 257, 7));
  wpa_bytebuf_release(ie);
}

TEST(WpsIe, AccessPointElementTests) {
  const uint8_t own[6] = {2, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    std::string ie;  // hex; "-" for none, "x" for one that does not parse
    int pbc, pin, authorizedV1, authorizedV2, version2;
  };
  const Case cases[] = {
      {"none", "-", 0, 0, 0, 0, 0},
      {"unparsable", "x", 0, 0, 0, 0, 0},
      {"push button", kVersion + kSelected + kPbcId + kV2, 1, 0, 0, 0, 1},
      {"PIN", kVersion + kSelected + kPinId + kV2, 0, 1, 0, 0, 1},
      {"PIN without id", kVersion + kSelected, 0, 1, 1, 0, 0},
      {"not selected", kVersion + attr("1041", "00") + kPbcId, 0, 0, 0, 0, 0},
      {"own address listed", kVersion + kSelected + kPinId + attr("1049", "00372a000120010c020000000001ffffffffffff"), 0,
       1, 2, 2, 1},
      {"broadcast first", kVersion + kSelected + kPinId + attr("1049", "00372a000120010cffffffffffff020000000001"), 0,
       1, 1, 1, 1},
      {"other address", kVersion + kSelected + kPinId + attr("1049", "00372a000120010602000000000a"), 0, 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "x" maps to an attribute whose declared length runs past the end, so parsing fails.
    wpa_bytebuf* ie = c.ie == "-" ? nullptr : c.ie == "x" ? ieOf("104a0005") : ieOf(c.ie);
    EXPECT_EQ(c.pbc, wps_ie_pbc_active(ie));
    EXPECT_EQ(c.pin, wps_ie_pin_selected(ie));
    // Across the cases, a listed own address gives 2 and a broadcast address listed first gives 1.
    // With the last argument 1, a selected PIN element without the version 2 attribute also gives
    // 1.
    EXPECT_EQ(c.authorizedV1, wps_ie_mac_authorized(ie, own, 1));
    EXPECT_EQ(c.authorizedV2, wps_ie_mac_authorized(ie, own, 0));
    EXPECT_EQ(c.version2, wps_ie_has_version2(ie));
    wpa_bytebuf_release(ie);
  }
  wpa_bytebuf* withUuid = ieOf(kVersion + attr("1047", "000102030405060708090a0b0c0d0e0f"));
  ASSERT_TRUE(wps_ie_uuid_e(withUuid));
  EXPECT_EQ(15, wps_ie_uuid_e(withUuid)[15]);
  EXPECT_FALSE(wps_ie_uuid_e(nullptr));
  wpa_bytebuf_release(withUuid);
}

TEST(WpsIe, CompareSelectedRegistrar) {
  wpa_bytebuf* sel = ieOf(kVersion + kSelected);
  wpa_bytebuf* plain = ieOf(kVersion);
  wpa_bytebuf* bad = ieOf("104a0005");
  struct Case {
    wpa_bytebuf* a;
    wpa_bytebuf* b;
    int expected;
  };
  // A result of 1 means the second element wins, -1 the first, and 0 a tie. A missing or
  // unparsable element loses to one that carries the selected registrar attribute.
  const Case cases[] = {{nullptr, sel, 1}, {bad, sel, 1}, {sel, nullptr, -1}, {sel, bad, -1},
                        {sel, plain, -1},  {plain, sel, 1}, {sel, sel, 0},      {plain, plain, 0}};
  for (const Case& c : cases) EXPECT_EQ(c.expected, wps_ie_compare_selected_registrar(c.a, c.b));
  wpa_bytebuf_release(sel);
  wpa_bytebuf_release(plain);
  wpa_bytebuf_release(bad);
}

TEST(WpsIe, TextForm) {
  wpa_bytebuf* ie = ieOf(attr("1044", "02") + attr("1057", "01") + kSelected + kPbcId + attr("1053", "0280") +
                         attr("1054", "00010050f2040001") + attr("1011", "41500a00") + attr("1008", "2108"));
  char buf[400];
  const std::string all =
      "wps_state=configured\nwps_ap_setup_locked=1\nwps_selected_registrar=1\nwps_device_password_id=4\n"
      "wps_selected_registrar_config_methods=0x0280\nwps_primary_device_type=1-0050F204-1\n"
      "wps_device_name=AP__\nwps_config_methods=0x2108\n";
  // The return value is the number of characters written.
  EXPECT_EQ(static_cast<int>(all.size()), wps_ie_text(ie, buf, buf + sizeof buf));
  EXPECT_EQ(all, buf);
  // A line that does not fit ends the text there.
  EXPECT_EQ(21 + 22, wps_ie_text(ie, buf, buf + 50));
  EXPECT_STREQ("wps_state=configured\nwps_ap_setup_locked=1\n", buf);
  // Five octets cannot hold even the first line, so nothing is written.
  EXPECT_EQ(0, wps_ie_text(ie, buf, buf + 5));
  wpa_bytebuf_release(ie);

  wpa_bytebuf* unconfigured = ieOf(attr("1044", "01"));
  // An unconfigured state still gives a text of 23 characters.
  EXPECT_EQ(23, wps_ie_text(unconfigured, buf, buf + sizeof buf));
  wpa_bytebuf_release(unconfigured);
  wpa_bytebuf* other = ieOf(attr("1044", "07"));
  // An unknown state value gives no text, but not an error.
  EXPECT_EQ(0, wps_ie_text(other, buf, buf + sizeof buf));
  wpa_bytebuf_release(other);
  wpa_bytebuf* bad = ieOf("104a0005");
  // -1 is returned only for an element that does not parse.
  EXPECT_EQ(-1, wps_ie_text(bad, buf, buf + sizeof buf));
  wpa_bytebuf_release(bad);

  EXPECT_STREQ("No Error", wps_error_indication_name(0));
  EXPECT_STREQ("WEP Prohibited", wps_error_indication_name(2));
  EXPECT_STREQ("Authentication Failure", wps_error_indication_name(3));
  // Values without a name come back as Unknown.
  EXPECT_STREQ("Unknown", wps_error_indication_name(4));
}

}  // namespace
