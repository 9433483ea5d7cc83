// The parameter classes on their own objects: text forms, validation, set
// and its change classes, the modified mark and the bounded text outputs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "params/addrparam.h"
#include "params/param.h"

namespace {

// Exercises each parameter class on a standalone object, driving its text through set, store and
// validate, then checking the stored value, the returned change class, the modified mark and the
// text and raw outputs. The limits and option tables at the top are shared, read-only inputs for
// the tests below. Most tests clear the mark with takeModified before a step, so that the step's
// own effect on the mark is what gets checked. The final test checks every class's getText against
// buffers that are too small, exactly sized or larger, and requires that nothing is written past
// the given size.
const ParamLimits kPort = {1, 65535};
const ParamLimits kText64 = {0, 64};
const ParamLimits kText2k = {0, 2048};

// Each row holds three texts: the value that set and store compare against, the display label, and
// a third column that is empty here.
P3Option gRights[] = {{"---", "---", ""},
                      {"readonly", "Read-only", ""},
                      {"readwrite", "Read and write", ""}};

// Rows whose value is "optgroup" are headings that no text can select; the count of five passed to
// P3List below includes them.
P3Option gZones[] = {{"optgroup", "UTC-10:00", ""},
                     {"HAST/HADT (US)", "HAST/HADT (US)", "UTC-10:00 US"},
                     {"HST", "HST", "UTC-10:00"},
                     {"optgroup", "UTC+1:00", ""},
                     {"CET", "CET", "UTC+1:00"}};

// Clamps a negative return to zero so the string is never built with a negative length.
std::string textOf(Param& p) {
  char buf[128];
  int n = p.getText(buf, sizeof buf);
  return std::string(buf, n > 0 ? n : 0);
}

// The limits allow 2048 characters, but set still refuses a 1025-character text and logs to
// stderr, so the 1024 cap is separate from the ParamLimits maximum.
TEST(ParamSet, LengthLimitIs1024) {
  StringParam s("t", "", &kText2k, 0);
  std::string ok(1024, 'x');
  EXPECT_EQ(s.set(ok.c_str(), -1), SET_RESTART);
  EXPECT_EQ(s.text(), ok);

  testing::internal::CaptureStderr();
  std::string tooLong(1025, 'y');
  EXPECT_EQ(s.set(tooLong.c_str(), -1), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("!PARAMS SET ILLEGAL VALUES!"),
            std::string::npos);
  // The refused text leaves the earlier 1024-character value in place.
  EXPECT_EQ(s.text(), ok);
  EXPECT_EQ(s.set(nullptr, -1), 0);
}

// Derives the value set returns from the flags: APPLY_NOW wins when both apply flags are given,
// and VOLATILE or HIDDEN report 0 while the value is still stored.
TEST(ParamSet, ResultIsTheChangeClass) {
  struct Case {
    uint32_t flags;
    int result;
  } cases[] = {
      {0, SET_RESTART},
      {PF_APPLY_NOW, SET_APPLY_NOW},
      {PF_APPLY_RECONF, SET_RECONF},
      {PF_APPLY_NOW | PF_APPLY_RECONF, SET_APPLY_NOW},
      {PF_VOLATILE | PF_APPLY_NOW, 0},
      {PF_HIDDEN, 0},
  };
  for (const Case& c : cases) {
    // The arguments are name, kind, limits, flags and initial value; kind 2 with kPort limits the
    // value to 1..65535.
    IntParam p("n", 2, &kPort, c.flags, 5);
    EXPECT_EQ(p.set("80", -1), c.result) << std::hex << c.flags;
    // Stored even where no class is reported.
    EXPECT_EQ(p.value(), 80);
    // An unchanged value still reports the class, but leaves no new mark.
    p.takeModified();
    // A length of 2 passes exactly the characters of "80".
    EXPECT_EQ(p.set("80", 2), c.result);
    EXPECT_FALSE(p.modified());
  }
}

// Kind 2 checks kPort; kind 0 has no limits and only needs the number to fit in int32_t. In both,
// parsing stops at the first non-digit ("8x0" gives 8), and a text with no digits gives 0 when
// there are no limits.
TEST(IntParam, TextsAgainstRangeAndWithoutLimits) {
  struct Case {
    int32_t kind;
    const char* text;
    bool taken;
    int32_t value;
  } cases[] = {
      {2, "80", true, 80},
      {2, "8x0", true, 8},
      {2, "0", false, 0},
      {2, "65536", false, 0},
      {2, "-5", false, 0},
      {2, "80 ", false, 0},
      {2, "2147483648", false, 0},
      {2, "99999999999ab", false, 0},
      {0, "abc", true, 0},
      {0, "-", true, 0},
      {0, "12ab", true, 12},
      {0, "-2147483648", true, INT32_MIN},
      {0, "2147483647", true, INT32_MAX},
      {0, "2147483648", false, 0},
      {0, "-2147483649", false, 0},
      {0, "4294967297", false, 0},
  };
  for (const Case& c : cases) {
    IntParam p("n", c.kind, c.kind == 2 ? &kPort : nullptr, 0, 77);
    int r = p.set(c.text, -1);
    EXPECT_EQ(r != 0, c.taken) << c.text;
    EXPECT_EQ(p.value(), c.taken ? c.value : 77) << c.text;
    // The mark is set only when the taken value differs from the initial 77; for example "abc"
    // with kind 0 stores 0, which differs, so it is marked.
    EXPECT_EQ(p.modified(), c.taken && c.value != 77) << c.text;
  }
}

TEST(IntParam, StoreAndRange) {
  IntParam p("n", 2, &kPort, 0, 1);
  // store takes no limits, but never a number that does not fit.
  EXPECT_EQ(p.store("70000", -1), 1);
  EXPECT_EQ(p.value(), 70000);
  EXPECT_EQ(p.store("2147483648", -1), 0);
  EXPECT_EQ(p.store("123456789012345678901234567890", -1), 0);
  // Texts over 30 characters are refused even when they are all digits.
  EXPECT_EQ(p.store("1234567890123456789012345678901", 31), 0);  // longer than 30
  // A length of 2 cuts "4321" to "43".
  EXPECT_EQ(p.store("4321", 2), 1);
  EXPECT_EQ(p.value(), 43);
  EXPECT_EQ(p.value(), 43);
  // Unlike store, setInRange applies the limits: 0 is below kPort's minimum and is refused, while
  // 65535 is the maximum and is accepted.
  EXPECT_EQ(p.setInRange(0), 0);
  EXPECT_EQ(p.setInRange(65535), 1);
  EXPECT_EQ(p.value(), 65535);
  IntParam any("a", 0, nullptr, 0, 1);
  // With no limits any number fits, and a nonzero value such as -9 counts as on.
  EXPECT_EQ(any.setInRange(-9), 1);
  EXPECT_EQ(any.isOff(), 0);
  EXPECT_EQ(any.isOn(), 1);
}

// Going back to the initial value clears the mark, so "off" and then "on" leave nothing pending.
TEST(BoolParam, ChangeAndReversalCancel) {
  BoolParam b("b", 1, 0);
  EXPECT_EQ(b.set("off", -1), SET_RESTART);
  EXPECT_TRUE(b.modified());
  EXPECT_EQ(b.set("on", -1), SET_RESTART);
  EXPECT_FALSE(b.modified());
  EXPECT_EQ(b.isOn(), 1);

  // Upper case passes validate, but store takes only the lower-case words.
  EXPECT_TRUE(b.validate("OFF"));
  EXPECT_EQ(b.set("OFF", -1), 0);
  EXPECT_EQ(b.isOn(), 1);
  EXPECT_FALSE(b.modified());

  // The length bounds the text: "offset" with length 3 is read as "off". "of" is no word, and
  // length 4 on "on" reaches past the word and is refused.
  EXPECT_EQ(b.store("offset", 3), 1);
  EXPECT_STREQ(b.yesNo(), "no");
  EXPECT_EQ(b.store("on", 3), 1);
  EXPECT_EQ(b.store("onx", -1), 0);
  EXPECT_EQ(b.store("of", 2), 0);
  EXPECT_EQ(b.store("on", 4), 0);
  EXPECT_EQ(textOf(b), "on");
}

// A secret with no value writes an empty string and returns 0; once it has a value, getText shows
// the mask "****" and never the stored text.
TEST(StringParam, SecretsAreMaskedAndKept) {
  StringParam s("pwd", "", &kText64, PF_SECRET);
  char buf[16];
  EXPECT_EQ(s.getText(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(s.set("hunter22", -1), SET_RESTART);
  EXPECT_EQ(textOf(s), "****");
  s.takeModified();
  // Writing the mask back keeps the stored secret, and returns the class without leaving a mark.
  EXPECT_EQ(s.set("****", -1), SET_RESTART);
  EXPECT_EQ(s.text(), "hunter22");
  EXPECT_FALSE(s.modified());
  RawValue raw;
  // The raw form carries the mask, not the secret.
  ASSERT_EQ(s.getRaw(raw), 1);
  EXPECT_EQ(std::string(static_cast<const char*>(raw.data()), raw.length()), "****");
}

TEST(StringParam, ControlCharactersRefused) {
  StringParam s("t", "start", &kText64, 0);
  // Newline, carriage return, DEL and ESC are each refused, both by set and by store.
  const char* refused[] = {"a\nb", "a\rb", "a\x7f", "\x1b[2J", "x\n"};
  for (const char* t : refused) {
    EXPECT_EQ(s.set(t, -1), 0) << t;
    EXPECT_EQ(s.store(t, -1), 0) << t;
  }
  // Length 3 takes in the embedded terminator, which is refused like the control characters.
  EXPECT_EQ(s.store("a\0b", 3), 0);  // an embedded terminator too
  EXPECT_EQ(s.text(), "start");
  EXPECT_FALSE(s.modified());
  // Tab is the one control character among these that is accepted.
  EXPECT_EQ(s.set("a\tb", -1), SET_RESTART);
  EXPECT_EQ(s.text(), "a\tb");
  EXPECT_EQ(s.set("Grüße", -1), SET_RESTART);  // UTF-8 is text
}

// Only the hashed form is kept, and getText shows the mask.
TEST(StringParam, HashedTexts) {
  StringParam h("pw", "", &kText64, PF_HASHED);
  EXPECT_EQ(h.set("abcdefgh", -1), SET_RESTART);
  EXPECT_EQ(h.text(), "/qe/f74zLLO/A");
  EXPECT_EQ(textOf(h), "****");
  EXPECT_TRUE(h.takeModified());
  // The same password again, and the masked forms, change nothing.
  EXPECT_EQ(h.set("abcdefgh", -1), SET_RESTART);
  EXPECT_EQ(h.set("****", -1), SET_RESTART);
  // A text shaped like a hash but different from the stored one also leaves the value and the mark
  // as they were.
  EXPECT_EQ(h.set("/qT4nR8bWz2sL", -1), SET_RESTART);
  EXPECT_FALSE(h.modified());
  EXPECT_EQ(h.text(), "/qe/f74zLLO/A");
  // Too long to hash: refused instead of leaving no password at all.
  EXPECT_EQ(h.set(std::string(33, 'p').c_str(), -1), 0);
  EXPECT_EQ(h.text(), "/qe/f74zLLO/A");
  // An empty text clears the password, leaving no value.
  EXPECT_EQ(h.set("", -1), SET_RESTART);
  EXPECT_EQ(h.hasValue(), 0);
}

TEST(StringParam, LengthsAndTheDisplayCode) {
  const ParamLimits pwd = {8, 64};
  StringParam s("admin_pwd", "", &pwd, PF_SECRET);
  // The 8-character minimum applies to non-empty secrets, but an empty one is taken.
  EXPECT_EQ(s.set("short", -1), 0);
  EXPECT_NE(s.set("", -1), 0);  // an empty secret passes
  EXPECT_NE(s.set("longenough", -1), 0);

  // With limits {2, 2} the display code must be exactly two characters; the cases show further
  // rules too, refusing "E1" and lower case while accepting "EA" and "9E".
  const ParamLimits two = {2, 2};
  StringParam d("disp_def", "DS", &two, 0);
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"A1", true}, {"E1", false}, {"EA", true}, {"ds", false}, {"A", false},
               {"ABC", false}, {"9E", true}};
  for (const Case& c : cases) EXPECT_EQ(d.validate(c.text) != 0, c.ok) << c.text;
}

// The mark tracks whether the selection differs from the last collected one, not whether the last
// set changed anything.
TEST(P3List, MarkFollowsTheSelection) {
  P3List l("rights", "readonly", 3, gRights, 0);
  EXPECT_STREQ(l.value(), "readonly");
  // A, B, B before a collection: the change stays pending.
  EXPECT_EQ(l.set("readwrite", -1), SET_RESTART);
  EXPECT_TRUE(l.modified());
  EXPECT_EQ(l.set("readwrite", -1), SET_RESTART);
  EXPECT_TRUE(l.modified());
  EXPECT_TRUE(l.takeModified());
  EXPECT_EQ(l.set("readwrite", -1), SET_RESTART);
  EXPECT_FALSE(l.modified());
  // set compares texts exactly, while is and isAnyOf below ignore case.
  EXPECT_EQ(l.set("ReadWrite", -1), 0);  // exact comparison
  // Length 8 cuts off the "!", so "readonly" is selected.
  EXPECT_EQ(l.store("readonly!", 8), 1);
  EXPECT_STREQ(l.value(), "readonly");
  EXPECT_TRUE(l.is("READONLY"));
  // isAnyOf reads a nullptr-terminated array and matches if any entry matches.
  const char* any[] = {"---", "readOnly", nullptr};
  EXPECT_TRUE(l.isAnyOf(any));
  const char* none[] = {"---", nullptr};
  EXPECT_FALSE(l.isAnyOf(none));
}

TEST(P3List, HeadingRowsAreNoValue) {
  P3List z("zone", "CET", 5, gZones, PF_SNMPTEXT);
  EXPECT_EQ(z.validate("optgroup"), 0);
  EXPECT_EQ(z.set("optgroup", -1), 0);
  EXPECT_EQ(z.store("optgroup", -1), 0);
  // Cutting "optgroupX" to eight characters still yields a heading, which is refused.
  EXPECT_EQ(z.store("optgroupX", 8), 0);
  EXPECT_STREQ(z.value(), "CET");
  EXPECT_FALSE(z.modified());
  EXPECT_EQ(z.count(), 5);
  RawValue raw;
  // With PF_SNMPTEXT the raw form is the selected value's text.
  ASSERT_EQ(z.getRaw(raw), 1);
  EXPECT_EQ(std::string(static_cast<const char*>(raw.data()), raw.length()), "CET");
}

// The low 16 bits pick a row and bits 16 and up pick a column; bit 31 alone stands for the current
// selection. For example 0x10000|3 gives the label of heading row 3, and 0x30000|2 gives the same
// text as row 2's third column.
TEST(P3List, TextColumnsBySelector) {
  P3List z("zone", "HAST/HADT (US)", 5, gZones, 0);
  struct Case {
    uint32_t selector;
    const char* text;
  } cases[] = {
      {2, "HST"},
      {0x10000 | 3, "UTC+1:00"},
      {0x20000 | 1, "UTC-10:00 US"},
      {0x30000 | 2, "UTC-10:00"},
      {0x80000000u, "HAST/HADT (US)"},
      {0x80000000u | 0x20000, "UTC-10:00 US"},
  };
  char buf[64];
  for (const Case& c : cases) {
    int n = z.getTextAt(c.selector, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), c.text) << std::hex << c.selector;
    EXPECT_EQ(buf[n], 0);
  }
  testing::internal::CaptureStderr();
  // Row 5 is past the last of the five rows, so nothing is written, 0 is returned and the index is
  // logged in hex.
  EXPECT_EQ(z.getTextAt(5, buf, sizeof buf), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR P3List ill base idx:x00000005\n");
  RawValue raw;
  // Without PF_SNMPTEXT the raw form is the selected row's index as a 4-byte int32_t, here row 1.
  ASSERT_EQ(z.getRaw(raw), 1);
  EXPECT_EQ(raw.length(), 4);
  EXPECT_EQ(*static_cast<const int32_t*>(raw.data()), 1);
}

TEST(P3List, NoSelection) {
  // An initial value that matches no row leaves no selection, kNone.
  P3List l("rights", "nothing", 3, gRights, 0);
  EXPECT_EQ(l.selection(), P3List::kNone);
  EXPECT_STREQ(l.value(), "");
  EXPECT_EQ(l.hasValue(), 0);
  char buf[8] = "xx";
  testing::internal::CaptureStderr();
  // getText logs the index 0x80000000 and writes an empty string.
  EXPECT_EQ(l.getText(buf, sizeof buf), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR P3List ill base idx:x80000000\n");
  EXPECT_STREQ(buf, "");
  RawValue raw;
  EXPECT_EQ(l.getRaw(raw), 0);
}

TEST(Ip4Address, TextsAndRepeats) {
  Ip4Address a("ip", IpAddr::v4(0, 0, 0, 0), 0, nullptr, 0);
  EXPECT_EQ(a.set("192.168.0.1", -1), SET_RESTART);
  EXPECT_EQ(textOf(a), "192.168.0.1");
  EXPECT_TRUE(a.takeModified());
  // Unlike the parameters above, repeating the same address returns 0.
  EXPECT_EQ(a.set("192.168.0.1", -1), 0);
  EXPECT_FALSE(a.modified());
  const char* refused[] = {"256.1.1.1", "-1.0.0.0", "1.2.3", "4294967296.1.1.1", "a.b.c.d",
                           "1.2.3.4x"};
  for (const char* t : refused) EXPECT_EQ(a.set(t, -1), 0) << t;
  EXPECT_EQ(textOf(a), "192.168.0.1");
  EXPECT_EQ(a.set("169.254.3.4", -1), SET_RESTART);
  EXPECT_EQ(a.isLinkLocal(), 1);
  RawValue raw;
  ASSERT_EQ(a.getRaw(raw), 1);
  ASSERT_EQ(raw.length(), 4);
  // The raw bytes are the four octets in the order they are written.
  EXPECT_EQ(std::memcmp(raw.data(), "\xa9\xfe\x03\x04", 4), 0);
  // setIfChanged keeps the mark off for an equal address.
  a.takeModified();
  // An equal address leaves the mark off; a different one sets it.
  a.setIfChanged(IpAddr::v4(169, 254, 3, 4));
  EXPECT_FALSE(a.modified());
  a.setIfChanged(IpAddr::v4(10, 0, 0, 1));
  EXPECT_TRUE(a.modified());
}

TEST(Ip6Address, NewAddressAndRefusal) {
  // The all-zero address "::" counts as no value.
  Ip6Address a("ip6", "::", 0, nullptr, PF_APPLY_NOW);
  EXPECT_EQ(a.hasValue(), 0);
  EXPECT_EQ(a.set("fe80::1", -1), SET_APPLY_NOW);
  EXPECT_TRUE(a.modified());
  EXPECT_EQ(textOf(a), "fe80::1");
  EXPECT_EQ(a.set("::1x", -1), 0);
  EXPECT_EQ(textOf(a), "fe80::1");
  // An IPv4 text is refused.
  EXPECT_EQ(a.store("192.168.0.1", -1), 0);
  RawValue raw;
  ASSERT_EQ(a.getRaw(raw), 1);
  EXPECT_EQ(raw.length(), 16);

  testing::internal::CaptureStderr();
  // An unparsable initial text logs to stderr and leaves no value.
  Ip6Address bad("bad", "nonsense", 0, nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Ip6Address initialization faild with:[nonsense]!\n");
  EXPECT_EQ(bad.hasValue(), 0);
}

TEST(MacAddress, TextSizes) {
  // An all-zero MAC counts as no value.
  const uint8_t zero[6] = {};
  MacAddress m("mac", zero, 0, nullptr, 0);
  EXPECT_EQ(m.hasValue(), 0);
  EXPECT_EQ(m.set("0:1A:2b:3:4:ff", -1), SET_RESTART);
  EXPECT_TRUE(m.modified());
  char buf[18];
  // The text needs 17 characters plus a terminator, so a 17-byte buffer returns 0.
  EXPECT_EQ(m.getText(buf, 17), 0);
  EXPECT_EQ(m.getText(buf, 18), 17);
  // Output uses two lower-case hex digits per byte, whatever the input case or width.
  EXPECT_STREQ(buf, "00:1a:2b:03:04:ff");
  // Five groups, a group over 0xff, a negative group and a group too large for 32 bits are each
  // refused.
  const char* refused[] = {"1:2:3:4:5", "100:0:0:0:0:0", "-1:0:0:0:0:0", "100000000:0:0:0:0:0"};
  for (const char* t : refused) EXPECT_EQ(m.validate(t), 0) << t;
  m.takeModified();
  const uint8_t b[6] = {1, 2, 3, 4, 5, 6};
  // setBytes stores the bytes without setting the mark.
  m.setBytes(b);
  EXPECT_FALSE(m.modified());
  // Storing the value already held returns 0.
  EXPECT_EQ(m.store("1:2:3:4:5:6", -1), 0);  // nothing changed
}

TEST(Param, BaseSnmpWriteIsRefused) {
  IntParam p("n", 0, nullptr, 0, 0);
  testing::internal::CaptureStdout();
  // Every class has its own; the base's answers any call that reaches it.
  EXPECT_EQ(p.Param::setBySnmp(0, nullptr, 2, 4), 6);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: Call base Param class setBySnmp function ?!\n");
}

TEST(Param, RawTextIsACopy) {
  StringParam s("t", "first", &kText64, 0);
  RawValue raw;
  ASSERT_EQ(s.getRaw(raw), 1);
  // The earlier raw value keeps "first" after set, so it does not refer to the parameter's
  // storage.
  s.set("second value", -1);
  EXPECT_EQ(std::string(static_cast<const char*>(raw.data()), raw.length()), "first");
  // PF_NOSNMP gives no raw form.
  StringParam hidden("h", "x", &kText64, PF_NOSNMP);
  EXPECT_EQ(hidden.getRaw(raw), 0);
}

// getText never writes at or behind buffer[size]; what it writes is terminated.
TEST(Param, TextOutputStaysWithinSize) {
  const uint8_t mac[6] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
  std::vector<std::unique_ptr<Param>> objects;
  objects.emplace_back(new IntParam("i", 0, nullptr, 0, -1234567));
  objects.emplace_back(new BoolParam("b", 0, 0));
  objects.emplace_back(new StringParam("s", "a text of some length", &kText64, 0));
  objects.emplace_back(new StringParam("p", "secret", &kText64, PF_SECRET));
  objects.emplace_back(new P3List("l", "readwrite", 3, gRights, 0));
  objects.emplace_back(new Ip4Address("a", IpAddr::v4(192, 168, 100, 200), 0, nullptr, 0));
  objects.emplace_back(new Ip6Address("6", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 0,
                                      nullptr, 0));
  objects.emplace_back(new MacAddress("m", mac, 0, nullptr, 0));
  for (auto& p : objects) {
    char full[256];
    int len = p->getText(full, sizeof full);
    ASSERT_GT(len, 0) << p->name();
    // Tries no room, one byte, one short of the text, exactly the text, and room for the
    // terminator.
    for (int size : {0, 1, len - 1, len, len + 1}) {
      char buf[300];
      std::memset(buf, '#', sizeof buf);
      int n = p->getText(buf, size);
      for (int i = size; i < static_cast<int>(sizeof buf); ++i)
        ASSERT_EQ(buf[i], '#') << p->name() << " size " << size << " byte " << i;
      ASSERT_GE(n, 0);
      // For size 0 nothing may be written and 0 returned; otherwise n stays below size, leaving a
      // byte for the terminator.
      ASSERT_LT(n, size > 0 ? size : 1) << p->name() << " size " << size;
      if (n > 0) {
        EXPECT_EQ(buf[n], 0);
        EXPECT_EQ(std::string(buf, n), std::string(full, n));
      }
    }
    // The display column goes through the same bounds.
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // Bit 31 with column 1 picks the current selection's display text, written into a 4-byte
    // buffer.
    int n = p->getTextAt(0x80010000u, buf, 4);
    EXPECT_LE(n, 3);
    for (int i = 4; i < 8; ++i) EXPECT_EQ(buf[i], '#') << p->name();
  }
  // Addresses are handed out whole or not at all.
  char buf[64];
  std::memset(buf, '#', sizeof buf);
  // Entry 6 is the IPv6 address, whose text is 39 characters; a 39-byte buffer gets nothing
  // written at all, while 40 bytes gets all of it.
  EXPECT_EQ(objects[6]->getText(buf, 39), 0);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(objects[6]->getText(buf, 40), 39);
}

}  // namespace
