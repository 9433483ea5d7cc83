// The system objects' values, the control object's SET rules, the display text of a list and
// the agent loop's draining of the bytes that follow a message in its pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "params/param.h"
#include "params/ptable.h"
#include "snmp/agent.h"
#include "snmp/sysmib.h"

namespace {

// The high bits of each lead byte give the sequence length (0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3,
// 11110xxx 4). Any other lead byte, a sequence running past the end, or a follower that is not
// 10xxxxxx fails.
bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The text is "Kor " followed by the name, plus "; version v.r.s" in the short row. It is cut to
// 63 bytes and never inside a character. Three-byte letters: 4 + 19×3 = 61, and the 20th would end
// at 64. 58 y's plus ä would be 64 bytes, so ä goes.
TEST(SystemObjects, DescriptionIsCutTo63BytesBetweenCharacters) {
  SoftwareInfo software{};
  software.version = 1;
  software.release = 2;
  software.subrelease = 3;
  const std::string ae = "\xc3\xa4", euro = "\xe2\x82\xac";
  std::string twoBytes, threeBytes;
  for (int i = 0; i < 40; ++i) twoBytes += ae, threeBytes += euro;
  const struct {
    std::string name;
    std::string expected;
  } rows[] = {
      {"USB Device Server 353", "Kor USB Device Server 353; version 1.2.3"},
      {std::string(100, 'x'), "Kor " + std::string(59, 'x')},
      // "Kor " and 29 two-byte letters are 62 bytes: the 30th would end at byte 64.
      {twoBytes, "Kor " + twoBytes.substr(0, 58)},
      {threeBytes, "Kor " + threeBytes.substr(0, 57)},
      {std::string(58, 'y') + ae, "Kor " + std::string(58, 'y')},
  };
  for (const auto& row : rows) {
    ProductParams product{};
    // snprintf cuts a name to the size of product_name, always NUL-terminated.
    std::snprintf(product.product_name, sizeof product.product_name, "%s", row.name.c_str());
    const std::string text = systemDescription(product, software);
    EXPECT_EQ(text, row.expected);
    EXPECT_TRUE(validUtf8(text)) << text;
  }
}

// Each magic in rows reads one field of the three records, and magic 19 reads 0. Magics 2, 3, 20
// and 21 are texts, so systemInteger returns false for them.
TEST(SystemObjects, IntegersByMagic) {
  ProductParams product{};
  product.hw_project = 278;
  product.product_id = 353;
  product.compat_id = 0x1c0;
  product.serial_no = 35301;
  product.year = 2020;
  product.month = 6;
  product.hw_major = 1;
  product.hw_minor = 4;
  product.printer_ports = 2;
  FirmwareParams firmware{};
  firmware.firmware_version = 12;
  firmware.compat_level = 3;
  SoftwareInfo software{};
  software.version = 5;
  software.release = 6;
  software.subrelease = 7;
  software.software_id = 9;
  const struct {
    int magic;
    int32_t value;
  } rows[] = {{5, 278}, {8, 353}, {9, 12},  {6, 0x1c0}, {7, 3},  {4, 35301}, {10, 2020}, {11, 6},
              {15, 5},  {16, 6},  {17, 7},  {13, 1},     {14, 4}, {18, 9},     {12, 2},     {19, 0}};
  for (const auto& row : rows) {
    int32_t value = -1;
    ASSERT_TRUE(systemInteger(row.magic, product, firmware, software, &value)) << row.magic;
    EXPECT_EQ(value, row.value) << row.magic;
  }
  int32_t value;
  for (int text : {2, 3, 20, 21}) EXPECT_FALSE(systemInteger(text, product, firmware, software, &value));
}

// One request: each varbind's phases as the library runs them, then what the whole committed
// request asks for.
struct Phase {
  int mode;
  int type;
  long value;
  size_t length;
  // What set is expected to return for this phase: 0 or an SNMP error.
  int status;
};

// Each row uses a fresh SystemControl. Value 10 means restart and 9 means reset, while 5, UNDO,
// FREE or a missing COMMIT give nothing. Reset wins over restart in one request. takeCommitted
// hands the result out once, then answers 0.
TEST(SystemControl, CarriedOutOnlyAfterTheWholeRequestCommitted) {
  const long L = sizeof(long);
  const struct {
    const char* what;
    std::vector<Phase> phases;
    int committed;
  } rows[] = {
      {"restart", {{MODE_SET_RESERVE1, ASN_INTEGER, 10, L, 0}, {MODE_SET_ACTION, ASN_INTEGER, 10, L, 0}},
       0},  // not yet committed
      {"restart committed",
       {{MODE_SET_RESERVE1, ASN_INTEGER, 10, L, 0}, {MODE_SET_ACTION, ASN_INTEGER, 10, L, 0},
        {MODE_SET_COMMIT, ASN_INTEGER, 10, L, 0}},
       kControlRestart},
      {"reset as Unsigned32",
       {{MODE_SET_RESERVE1, ASN_UNSIGNED, 9, L, 0}, {MODE_SET_ACTION, ASN_UNSIGNED, 9, L, 0},
        {MODE_SET_COMMIT, ASN_UNSIGNED, 9, L, 0}},
       kControlReset},
      {"other value",
       {{MODE_SET_RESERVE1, ASN_INTEGER, 5, L, 0}, {MODE_SET_ACTION, ASN_INTEGER, 5, L, 0},
        {MODE_SET_COMMIT, ASN_INTEGER, 5, L, 0}},
       0},
      {"a later varbind failed",
       {{MODE_SET_RESERVE1, ASN_INTEGER, 9, L, 0}, {MODE_SET_ACTION, ASN_INTEGER, 9, L, 0},
        {MODE_SET_UNDO, ASN_INTEGER, 9, L, 0}},
       0},
      {"refused in RESERVE2 elsewhere",
       {{MODE_SET_RESERVE1, ASN_INTEGER, 10, L, 0}, {MODE_SET_FREE, ASN_INTEGER, 10, L, 0}},
       0},
      {"reset and restart in one request",
       {{MODE_SET_ACTION, ASN_INTEGER, 10, L, 0}, {MODE_SET_ACTION, ASN_INTEGER, 9, L, 0},
        {MODE_SET_COMMIT, ASN_INTEGER, 10, L, 0}, {MODE_SET_COMMIT, ASN_INTEGER, 9, L, 0}},
       kControlReset},
      {"a string", {{MODE_SET_RESERVE1, ASN_OCTET_STR, 10, 2, SNMP_ERR_WRONGTYPE}}, 0},
      {"an address", {{MODE_SET_RESERVE1, ASN_IPADDRESS, 10, 4, SNMP_ERR_WRONGTYPE}}, 0},
      {"four bytes", {{MODE_SET_RESERVE1, ASN_INTEGER, 10, 4, SNMP_ERR_WRONGLENGTH}}, 0},
  };
  for (const auto& row : rows) {
    SystemControl control;
    for (const Phase& p : row.phases)
      EXPECT_EQ(control.set(p.mode, &p.value, p.type, p.length), p.status) << row.what;
    EXPECT_EQ(control.takeCommitted(), row.committed) << row.what;
    EXPECT_EQ(control.takeCommitted(), 0) << row.what;
  }
}

// displayText gives the selected option's display text, translated where the list is; the list
// built here answers "". destroyAll leaves no table for later tests.
TEST(P3ListDisplayText, SelectionsDisplayTextOrEmpty) {
  ptable::build();
  auto* hash = static_cast<P3List*>(ptable::find("admin_hash"));
  ASSERT_NE(hash, nullptr);
  ASSERT_NE(hash->set("sha", -1), 0);
  EXPECT_STREQ(hash->displayText(), "SHA");
  auto* rights = static_cast<P3List*>(ptable::find("admin_rights"));  // translated
  EXPECT_STREQ(rights->displayText(), "Read and write");
  P3Option options[] = {{"a", "Ay", ""}};
  P3List none("test_list", "missing", 1, options, 0);
  EXPECT_STREQ(none.displayText(), "");
  ptable::destroyAll();
}

TEST(AgentPipe, ExtraBytesAreDrainedOnlyAsFarAsThePipeHoldsThem) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // blocking, as the agent's
  const std::string bytes(300, 'x');
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), 300);
  testing::internal::CaptureStderr();
  // Reads go at most 256 bytes at a time, each logged as read/wanted, and the call returns the
  // total dropped.
  EXPECT_EQ(drainExtraBytes(fds[0], 300), 300);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "read extra bytes:256/300\nread extra bytes:44/44\n");
  // Announced but never sent: what is there is dropped, and the call does not wait.
  ASSERT_EQ(write(fds[1], bytes.data(), 100), 100);
  testing::internal::CaptureStderr();
  // Only 100 of the 300 announced bytes are there; they are dropped and the call returns without
  // waiting for the rest.
  EXPECT_EQ(drainExtraBytes(fds[0], 300), 100);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "read extra bytes:100/300\n");
  // Only what was announced: the next message stays.
  ASSERT_EQ(write(fds[1], bytes.data(), 30), 30);
  testing::internal::CaptureStderr();
  // It stops at the 10 announced bytes, leaving 20 for the next read, and a negative count drains
  // nothing.
  EXPECT_EQ(drainExtraBytes(fds[0], 10), 10);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(drainExtraBytes(fds[0], -5), 0);
  char rest[64];
  EXPECT_EQ(read(fds[0], rest, sizeof rest), 20);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
