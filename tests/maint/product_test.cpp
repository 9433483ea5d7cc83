/*
 * Tests the readers of the product, firmware and software records, the FirmwareHeader layout and
 * checkCompat, and the product fixture directories. The Root fixture creates conf.d and flash in a
 * temporary directory and points platform::setRoot at it, so readProductParams, readFirmwareParams
 * and readSoftwareHeader read files the test has just written. TearDown points the root back to
 * "/". The Fixtures tests set and reset the root themselves, and the last one checks that
 * productParams() keeps the record it read first.
 */
#include "params/product.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

// A temporary appliance root for one test.
class Root : public testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(root_ / "conf.d");
    fs::create_directories(root_ / "flash");
    platform::setRoot(root_.string());
  }
  // Later tests expect the real root.
  void TearDown() override { platform::setRoot("/"); }
  void write(const std::string& rel, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // any reader opens it.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  ProductParams product(const std::string& text) {
    write("conf.d/product_params", text);
    ProductParams p;
    // The 0x5a fill shows that readProductParams clears the record itself instead of relying on
    // zeroed memory.
    std::memset(&p, 0x5a, sizeof p);  // whatever was there before is cleared
    readProductParams(p);
    return p;
  }
  const pmxtest::TempDir temp_{"pmx-identity."};
  // Declared after temp_ so it is initialised from an existing TempDir.
  const fs::path root_ = temp_.path();
};

using Identity = Root;

TEST_F(Identity, ProductKeys) {
  ProductParams p = product(
      "product_id=332\n"
      "compat_id=4405a02\n"
      "oem_id=1f\n"
      "product_name=Print Server\n"
      "default_name=PS-1\n"
      "product_name\n"  // no '=': ignored
      "ethaddr0=02:10:20:01:02:03\n"
      "network_type=3\n"
      "usb_ports_phy=4\n"
      "hw_project=278\n"
      "gpio_hw_project=253\n"
      "fpga_compat_id=7\n"
      "fpga_compat_level=8\n"
      "year=2021\n"
      "month=7\n"
      "serial_no=42x\n"  // conversion stops at the first non-digit
      "unknown_key=1\n"
      "usbtable_product_id=357");  // last line without line feed
  EXPECT_EQ(p.product_id, 332u);
  // compat_id and oem_id are read as hex even without 0x ("1f" gives 0x1f); product_id is read as
  // decimal.
  EXPECT_EQ(p.compat_id, 0x4405a02u);
  EXPECT_EQ(p.oem_id, 0x1fu);
  EXPECT_STREQ(p.product_name, "Print Server");
  EXPECT_STREQ(p.default_name, "PS-1");
  const uint8_t mac[8] = {0x02, 0x10, 0x20, 0x01, 0x02, 0x03, 0, 0};
  // ethaddr0 has 8 bytes: six come from the text and the rest stay zero.
  EXPECT_EQ(std::memcmp(p.ethaddr0, mac, 8), 0);
  EXPECT_EQ(p.network_type, 3u);
  EXPECT_EQ(p.usb_ports_phy, 4u);
  EXPECT_EQ(p.hw_project, 278u);
  EXPECT_EQ(p.gpio_hw_project, 253u);
  EXPECT_EQ(p.fpga_compat_id, 7u);
  EXPECT_EQ(p.fpga_compat_level, 8u);
  EXPECT_EQ(p.serial_no, 42u);
  EXPECT_EQ(p.usbtable_product_id, 357u);
  // Keys missing from the file read as zero or an empty string.
  EXPECT_EQ(p.software_id, 0u);
  EXPECT_STREQ(p.device_types, "");
  char serial[32];
  formatSerialNumber(p, serial, sizeof serial);
  // The digits join hw_project 278, year 2021, month 07 and serial 00042.
  EXPECT_STREQ(serial, "27820210700042");
}

TEST_F(Identity, HexadecimalForms) {
  // A 0x prefix is accepted, FFFFFFFF reaches the 32-bit maximum, and text that is not hex gives
  // 0.
  EXPECT_EQ(product("compat_id=0x10\n").compat_id, 0x10u);
  EXPECT_EQ(product("compat_id=FFFFFFFF\n").compat_id, 0xffffffffu);
  EXPECT_EQ(product("compat_id=zz\n").compat_id, 0u);
}

TEST_F(Identity, DeviceTypesCountLettersAndALaterPrinterPortsWins) {
  // device_types sets printer_ports to its length, 4 for "UUCE", replacing the earlier 9, and
  // counts each of the letters U, C, E and S.
  ProductParams p = product("printer_ports=9\ndevice_types=UUCE\n");
  EXPECT_EQ(p.printer_ports, 4u);
  EXPECT_EQ(p.countU, 2u);
  EXPECT_EQ(p.countC, 1u);
  EXPECT_EQ(p.countE, 1u);
  EXPECT_EQ(p.countS, 0u);
  EXPECT_STREQ(p.device_types, "UUCE");
  // printer_ports=2 replaces the 4, then "SU" sets it to 2 again; U counts 2 + 1.
  p = product("device_types=UUCE\nprinter_ports=2\ndevice_types=SU\n");
  EXPECT_EQ(p.printer_ports, 2u);  // the last device_types line sets it again
  EXPECT_EQ(p.countU, 3u);         // counts accumulate
  EXPECT_EQ(p.countS, 1u);
  // Here printer_ports comes after device_types, so its value stands.
  p = product("device_types=UUCE\nprinter_ports=2\n");
  EXPECT_EQ(p.printer_ports, 2u);
}

TEST_F(Identity, KeysFoundAnywhereOrOnlyAtTheLineStart) {
  // ethaddr0 and device_types are found anywhere in a line, even after "#" or a prefix, while
  // product_id must start the line. A partial address "aa:bb" fills only the first two bytes.
  ProductParams p = product(
      "# ethaddr0=aa:bb\n"
      "x_device_types=UU\n"
      " product_id=5\n");
  EXPECT_EQ(p.ethaddr0[0], 0xaa);
  EXPECT_EQ(p.ethaddr0[1], 0xbb);
  EXPECT_EQ(p.ethaddr0[2], 0);
  EXPECT_EQ(p.countU, 2u);
  EXPECT_EQ(p.product_id, 0u);
  // The table order decides: a product_name line naming another key stays a name.
  EXPECT_STREQ(product("product_name=has device_types in it\n").product_name, "has device_types in it");
  EXPECT_EQ(product("product_name=has device_types in it\n").countU, 0u);
}

TEST_F(Identity, LongTextsKeep128CharactersTerminated) {
  std::string name128(128, 'n'), name200(200, 'm');
  // Texts are cut to 128 characters. The device_types count and printer_ports come from the cut
  // text, so 130 U's give 128.
  ProductParams p = product("product_name=" + name128 + "\ndefault_name=" + name200 +
                            "\ndevice_types=" + std::string(130, 'U') + "\nproduct_id=7\n");
  EXPECT_EQ(std::string(p.product_name), name128);
  EXPECT_EQ(std::string(p.default_name), name200.substr(0, 128));
  EXPECT_EQ(std::strlen(p.device_types), 128u);
  EXPECT_EQ(p.printer_ports, 128u);
  EXPECT_EQ(p.countU, 128u);
  EXPECT_EQ(p.product_id, 7u);  // the next field is untouched by the long texts
}

TEST_F(Identity, PortCountAboveTwentyIsClamped) {
  testing::internal::CaptureStderr();
  // Values above 20 become 20 and the change is reported on stderr; 20 and 0 are kept.
  EXPECT_EQ(product("usb_ports_phy=25\n").usb_ports_phy, 20u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("usb_ports_phy 25 -> 20"), std::string::npos);
  EXPECT_EQ(product("usb_ports_phy=20\n").usb_ports_phy, 20u);
  EXPECT_EQ(product("usb_ports_phy=0\n").usb_ports_phy, 0u);
}

TEST_F(Identity, MissingFilesGiveZeroRecords) {
  // SetUp wrote no files, so every reader finds its file missing.
  ProductParams p;
  std::memset(&p, 0x5a, sizeof p);
  readProductParams(p);
  EXPECT_EQ(p.product_id, 0u);
  EXPECT_EQ(p.usb_ports_phy, 0u);
  EXPECT_STREQ(p.product_name, "");
  FirmwareParams f{1, 2, 3, 4};
  // The firmware record is cleared when its file is missing.
  readFirmwareParams(f);
  EXPECT_EQ(f.compat_level, 0u);
  SoftwareInfo s{1, 2, 3, 4, 5, 6, 7};
  readSoftwareHeader(s);  // no file: left as it was
  EXPECT_EQ(s.version, 4u);
}

TEST_F(Identity, FirmwareParams) {
  // compat_id is hex ("1c0" is 0x1c0), the other values are decimal, and unknown keys are skipped.
  write("conf.d/firmware_params", "compat_id=1c0\ncompat_level=3\nfirmware_version=12\ncreation_time=99\nother=1\n");
  FirmwareParams f;
  readFirmwareParams(f);
  EXPECT_EQ(f.compat_id, 0x1c0u);
  EXPECT_EQ(f.compat_level, 3u);
  EXPECT_EQ(f.firmware_version, 12u);
  EXPECT_EQ(f.creation_time, 99u);
}

// A valid software header with fixed field values, used by the software tests below.
FirmwareHeader softwareHeader() {
  FirmwareHeader h;
  h.setMagic();
  h.setWord(FirmwareHeader::kType, FirmwareHeader::kTypeSoftware);
  h.setWord(FirmwareHeader::kCompatId, 0x84);
  h.setWord(FirmwareHeader::kCompatLevel, 5);
  h.setWord(FirmwareHeader::kSoftwareId, 1);
  h.setWord(FirmwareHeader::kCreationTime, 1234);
  h.setWord(FirmwareHeader::kVersion, 2);
  h.setWord(FirmwareHeader::kRelease, 10);
  h.setWord(FirmwareHeader::kSubrelease, 3);
  return h;
}

TEST_F(Identity, SoftwareHeaderNeedsAll128Bytes) {
  FirmwareHeader h = softwareHeader();
  std::string bytes(reinterpret_cast<const char*>(h.bytes), FirmwareHeader::kSize);
  // A header one byte short is ignored and s stays zeroed.
  write("flash/software.bin", bytes.substr(0, 127));
  SoftwareInfo s{};
  readSoftwareHeader(s);
  EXPECT_EQ(s.version, 0u);
  EXPECT_EQ(s.compat_id, 0u);

  // Bytes after the 128-byte header are not read. The same s is reused, so every field below must
  // have been set by this read.
  write("flash/software.bin", bytes + "payload");
  readSoftwareHeader(s);
  EXPECT_EQ(s.compat_id, 0x84u);
  EXPECT_EQ(s.compat_level, 5u);
  EXPECT_EQ(s.software_id, 1u);
  EXPECT_EQ(s.version, 2u);
  EXPECT_EQ(s.release, 10u);
  EXPECT_EQ(s.subrelease, 3u);
  EXPECT_EQ(s.creation_time, 1234u);
}

TEST(FirmwareHeader, WordsAreBigEndian) {
  FirmwareHeader h;
  // A new header is all zeros and has no magic, so it is invalid.
  for (uint8_t b : h.bytes) ASSERT_EQ(b, 0);
  EXPECT_FALSE(h.isValid());
  h.setMagic();
  EXPECT_TRUE(h.isValid());
  h.setWord(FirmwareHeader::kType, FirmwareHeader::kTypeFirmware);
  // The magic fills bytes 0 to 3, and the type word follows at bytes 4 to 7.
  EXPECT_EQ(std::memcmp(h.bytes, "LBPRfw\0\0", 8), 0);
  h.setWord(FirmwareHeader::kLength, 0x01020304);
  // The length word at byte 12 is big-endian: 0x01 at byte 12, 0x04 at byte 15.
  EXPECT_EQ(h.bytes[12], 1);
  EXPECT_EQ(h.bytes[15], 4);
  EXPECT_EQ(h.length(), 0x01020304u);
  // The type can be written as text; these four bytes read as kTypeFpga.
  std::memcpy(h.bytes + 4, "fpga", 4);
  EXPECT_EQ(h.type(), FirmwareHeader::kTypeFpga);
}

TEST(FirmwareHeader, CheckCompat) {
  ProductParams product{};
  product.compat_id = 0x84;
  product.software_id = 1;
  FirmwareParams firmware{};
  firmware.compat_level = 5;

  // Builds a valid header of the given type, compat mask and compat level.
  auto header = [](uint32_t type, uint32_t mask, uint32_t level) {
    FirmwareHeader h;
    h.setMagic();
    h.setWord(FirmwareHeader::kType, type);
    h.setWord(FirmwareHeader::kCompatId, mask);
    h.setWord(FirmwareHeader::kCompatLevel, level);
    return h;
  };
  struct Case {
    FirmwareHeader h;
    uint32_t productCompat;
    int result;
    const char* text;
  } cases[] = {
      {header(FirmwareHeader::kTypeFirmware, 0xffffffff, 5), 0x84, 0, "firmware ffffffff.5"},
      {header(FirmwareHeader::kTypeFirmware, 0xffffffff, 7), 0x84, 0, "firmware ffffffff.7"},
      {header(FirmwareHeader::kTypeFirmware, 0, 5), 0x84, 255, "incompatible firmware id"},
      {header(FirmwareHeader::kTypeFirmware, 0, 5), 0, 0, "firmware 0.5"},
      {header(FirmwareHeader::kTypeFirmware, 0x04, 5), 0x84, 255, "incompatible firmware id"},
      {header(FirmwareHeader::kTypeFirmware, 0x84, 4), 0x84, 255, "incompatible firmware level"},
      {header(FirmwareHeader::kTypeSoftware, 0x80, 1), 0x84, 255, "incompatible software/product id"},
      {header(FirmwareHeader::kTypeSoftware, 0x84, 1), 0x84, 255, "incompatible software id"},
      {header(FirmwareHeader::kTypeFpga, 0, 0), 0x84, 0, "fpga image info not supported"},
      {header(FirmwareHeader::kTypeSerboard, 0, 0), 0x84, 0, "serboard"},
      {header(0xfffffffe, 0xffffffff, 9), 0x84, 255, "incompatible type:-2"},
      {header(0x12345678, 0xffffffff, 9), 0x84, 255, "incompatible type:305419896"},
  };
  for (Case& c : cases) {
    // The product compat is changed for each case.
    product.compat_id = c.productCompat;
    // "unset" shows whether checkCompat wrote the text in each case.
    char text[128] = "unset";
    // Refusal messages on stderr are captured and dropped.
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.h.checkCompat(text, sizeof text, product, firmware), c.result) << c.text;
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(text, c.text);
  }

  // A valid software image for this product; the software id lies in the image.
  product.compat_id = 0x84;
  FirmwareHeader sw = softwareHeader();
  sw.setWord(FirmwareHeader::kSoftwareId, 1);
  char text[128];
  EXPECT_EQ(sw.checkCompat(text, sizeof text, product, firmware), 0);
  // Compat id in hex, software id, then version.release.subrelease from the header.
  EXPECT_STREQ(text, "Software: 84.1 Version: 2.10.3");

  FirmwareHeader wrongMagic = header(FirmwareHeader::kTypeFirmware, 0xffffffff, 9);
  // With the magic overwritten the header is refused as "incompatible", whatever its type and
  // mask.
  std::memcpy(wrongMagic.bytes, "LBPS", 4);
  EXPECT_EQ(wrongMagic.checkCompat(text, sizeof text, product, firmware), 255);
  EXPECT_STREQ(text, "incompatible");
}

TEST(FirmwareHeader, RefusalsOfFirmwareImagesArePrinted) {
  ProductParams product{};
  product.compat_id = 0x84;
  FirmwareParams firmware{};
  firmware.compat_level = 5;
  FirmwareHeader h;
  h.setMagic();
  h.setWord(FirmwareHeader::kType, FirmwareHeader::kTypeFirmware);
  h.setWord(FirmwareHeader::kCompatId, 0x4);
  char text[128];
  testing::internal::CaptureStderr();
  h.checkCompat(text, sizeof text, product, firmware);
  // Only the id message appears, although the level (0 here) is also below 5.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "invalid compat_id:00000004 (product:00000084)\n");
  h.setWord(FirmwareHeader::kCompatId, 0x84);
  h.setWord(FirmwareHeader::kCompatLevel, 4);
  testing::internal::CaptureStderr();
  h.checkCompat(text, sizeof text, product, firmware);
  // A level refusal prints the image's level and the firmware's level.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "invalid compat_level:4 (firmware:5)\n");
}

// The fixtures every later test and the sandbox use.
TEST(Fixtures, EveryProductReadsAsItsModel) {
  const char* src = std::getenv("PMX_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  fs::path dir = fs::path(src) / "tests/fixtures/products";
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_directory()) continue;
    ++seen;
    // Folders are named by product id, except "wlan": product 339 dressed as a wireless model
    // with the WPS button's table id.
    const std::string name = entry.path().filename().string();
    const bool wlan = name == "wlan";
    // stoul throws for any other name that is not a number.
    uint32_t id = wlan ? 339 : static_cast<uint32_t>(std::stoul(name));
    platform::setRoot(entry.path().string());
    ProductParams p;
    readProductParams(p);
    FirmwareParams f;
    readFirmwareParams(f);
    SCOPED_TRACE(id);
    EXPECT_EQ(p.product_id, id);
    EXPECT_EQ(p.usbtable_product_id, wlan ? 357u : id);
    // Each fixture's device_types must have one U per physical USB port, and its length must match
    // as well.
    EXPECT_EQ(p.countU, p.usb_ports_phy);
    EXPECT_EQ(p.printer_ports, p.usb_ports_phy);
    EXPECT_GT(p.usb_ports_phy, 0u);
    EXPECT_NE(p.default_name[0], '\0');
    EXPECT_EQ(f.compat_id, p.compat_id);
    EXPECT_GT(f.compat_level, 0u);
    // A model counts as wireless when its compat id has any bit in common with this mask.
    bool wireless = p.compat_id & 0x4405a02;
    EXPECT_EQ(wireless, wlan || id == 330 || id == 357);
    EXPECT_EQ(p.network_type == 3, wireless);
    EXPECT_EQ(p.gpio_hw_project == 278, id == 353);
    if (id == 332 || id == 345) {
      EXPECT_EQ(p.usb_ports_phy, 4u);
    }
  }
  platform::setRoot("/");
  // Exactly 11 product directories are expected.
  EXPECT_EQ(seen, 11);
}

TEST(Fixtures, RecordsAreReadOnFirstUse) {
  const char* src = std::getenv("PMX_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  platform::setRoot(std::string(src) + "/tests/fixtures/products/353");
  // productParams() reads the record on its first call.
  EXPECT_EQ(productParams().product_id, 353u);
  EXPECT_EQ(productParams().gpio_hw_project, 278u);
  EXPECT_EQ(firmwareParams().compat_level, 3u);
  // This fixture has no software.bin, so the software version reads as 0.
  EXPECT_EQ(softwareInfo().version, 0u);  // no software.bin
  platform::setRoot("/");
  // After the root changes, the record read earlier is still returned.
  EXPECT_EQ(productParams().product_id, 353u);  // read once
}

}  // namespace
