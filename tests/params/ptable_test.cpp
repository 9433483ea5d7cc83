// The parameter table: the generated definitions, their figures, the
// lookups, the dump, and the table's defaults.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/ipaddr.h"
#include "params/addrparam.h"
#include "params/ippattern.h"
#include "params/paramdefs.h"
#include "params/ptable.h"

using params_defs::kDefCount;
using params_defs::kDefs;
using params_defs::ParamClass;

namespace {

// Every test starts from a table with the defaults.
class PTable : public testing::Test {
 protected:
  // Destroying in both SetUp and TearDown keeps changes such as set values or added PF_HIDDEN
  // flags from leaking into the next test.
  void SetUp() override { ptable::destroyAll(); }
  void TearDown() override { ptable::destroyAll(); }

  // getAll reports its length through n; the pointers are copied so tests can iterate with
  // range-for.
  static std::vector<Param*> all() {
    int n = 0;
    Param** items = ptable::getAll(&n);
    return std::vector<Param*>(items, items + n);
  }
  // The cast is unchecked, so this helper is only used with names whose definition class is List.
  static P3List* list(const char* name) { return static_cast<P3List*>(ptable::find(name)); }
};

// getText returns the length it wrote, so the string is built from buf and that count rather than
// from a terminator.
std::string textOf(Param* p) {
  char buf[256];
  int n = p->getText(buf, sizeof buf);
  return std::string(buf, n);
}

// open_memstream grows a malloc'd buffer; data and size are only final after fclose, so the copy
// is made after closing and the buffer is freed by the caller.
std::string captured(void (*fill)(FILE*)) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  fill(f);
  std::fclose(f);
  std::string s(data, size);
  std::free(data);
  return s;
}

// The seven class counts add up to the 790 definitions, so every definition has one of these
// classes.
TEST_F(PTable, ClassFigures) {
  ASSERT_EQ(kDefCount, 790);
  std::map<ParamClass, int> count;
  for (int i = 0; i < kDefCount; ++i) ++count[kDefs[i].cls];
  EXPECT_EQ(count[ParamClass::Text], 347);
  EXPECT_EQ(count[ParamClass::Bool], 179);
  EXPECT_EQ(count[ParamClass::Int], 130);
  EXPECT_EQ(count[ParamClass::Ip4], 70);
  EXPECT_EQ(count[ParamClass::List], 53);
  EXPECT_EQ(count[ParamClass::Mac], 9);
  EXPECT_EQ(count[ParamClass::Ip6], 2);
}

// A parameter can carry several bits, so these per-bit counts do not add up to 790; bits without a
// named constant are counted by value.
TEST_F(PTable, FlagAndFeatureFigures) {
  struct Figure {
    uint32_t bit;
    int count;
  } figures[] = {
      {PF_STATUS, 294},      {PF_VOLATILE, 284},     {PF_PORTINDEXED, 300},
      {PF_USBSTATUS, 280},   {PF_APPLY_NOW, 262},    {PF_APPLY_RECONF, 167},
      {PF_TRANSLATE, 39},    {PF_SECRET, 27},        {PF_NOSNMP, 7},
      {PF_NEVER, 4},         {PF_SNMPTEXT, 1},       {PF_HASHED, 0},
      {PF_HIDDEN, 0},        {PF_INDEXED, 0},        {0x1000, 50},
      {0x2000, 180},         {0x4000, 19},           {0x8000, 40},
      {0x10000, 20},         {0x20000, 0},           {0x40000, 5},
      {0x80000, 8},          {0x100000, 3},          {0x200000, 9},
      {0x400000, 17},        {0x800000, 0},
  };
  std::vector<Param*> params = all();
  ASSERT_EQ(params.size(), 790u);
  for (const Figure& f : figures) {
    int n = 0;
    for (Param* p : params) n += (p->flags() & f.bit) != 0;
    EXPECT_EQ(n, f.count) << std::hex << f.bit;
  }
  for (Param* p : params) {
    const char* name = p->name();
    // Every port-indexed name must end in a member number from 1 to 20.
    if (p->flags() & PF_PORTINDEXED) {
      int len = static_cast<int>(std::strlen(name));
      uint32_t n = splitNameIndex(name, &len);
      EXPECT_TRUE(n >= 1 && n <= 20) << name;
    }
    if (p->flags() & PF_USBSTATUS) {
      EXPECT_EQ(std::strncmp(name, "usb_", 4), 0) << name;
    }
  }
}

// strcmp compares bytes, so "zem_tag_10" sorts before "zem_tag_2" because '1' is below '2', and
// "zemPortNumber" before "zem_2vlan_1" because 'P' (0x50) is below '_' (0x5F).
TEST_F(PTable, NamesStrictlyAscendingInByteOrder) {
  std::vector<Param*> params = all();
  for (size_t i = 1; i < params.size(); ++i)
    ASSERT_LT(std::strcmp(params[i - 1]->name(), params[i]->name()), 0) << params[i]->name();
  // Byte order, not member order.
  auto pos = [&](const char* n) {
    for (size_t i = 0; i < params.size(); ++i)
      if (std::strcmp(params[i]->name(), n) == 0) return static_cast<int>(i);
    return -1;
  };
  EXPECT_LT(pos("zem_tag_10"), pos("zem_tag_2"));
  EXPECT_LT(pos("zemPortNumber"), pos("zem_2vlan_1"));
}

// Each List definition's default text is taken as the list's value and is never a heading row.
TEST_F(PTable, ListDefaultsAreOptions) {
  for (int i = 0; i < kDefCount; ++i) {
    if (kDefs[i].cls != ParamClass::List) continue;
    P3List* l = list(kDefs[i].name);
    ASSERT_NE(l, nullptr) << kDefs[i].name;
    EXPECT_EQ(l->hasValue(), 1) << kDefs[i].name;
    EXPECT_STREQ(l->value(), kDefs[i].text);
    EXPECT_STRNE(l->value(), "optgroup");
  }
}

// ntp_tzone holds 225 rows: 37 headings with value "optgroup" and 188 zones, each zone under the
// heading whose display text is its offset.
TEST_F(PTable, TimeZones) {
  P3List* tz = list("ntp_tzone");
  ASSERT_NE(tz, nullptr);
  ASSERT_EQ(tz->count(), 225);
  EXPECT_EQ(tz->flags() & PF_SNMPTEXT, PF_SNMPTEXT);
  int headings = 0;
  std::map<std::string, std::string> alt;  // first row of each zone text
  std::string offset;
  for (int i = 0; i < tz->count(); ++i) {
    const P3Option& o = tz->options()[i];
    // A heading row sets the offset that the zone rows following it must start with.
    if (std::strcmp(o.value, "optgroup") == 0) {
      ++headings;
      offset = o.display;
      EXPECT_STREQ(o.alternative, "");
      continue;
    }
    EXPECT_STREQ(o.value, o.display);
    // Each zone carries the offset of its own group.
    EXPECT_EQ(std::string(o.alternative).rfind(offset, 0), 0u) << o.value;
    // emplace keeps the first row for a repeated zone text, matching the row that set selects.
    alt.emplace(o.value, o.alternative);
  }
  EXPECT_EQ(headings, 37);
  EXPECT_EQ(tz->count() - headings, 188);
  EXPECT_EQ(alt["HAST/HADT (US)"], "UTC-10:00 US");
  EXPECT_EQ(alt["HST"], "UTC-10:00");
  EXPECT_EQ(alt["KOST"], "UTC+11:00");
  EXPECT_EQ(alt["MAGT/MAGST (Russia)"], "UTC+11:00 Russia");
  EXPECT_EQ(alt["NFT"], "UTC+11:30");
  EXPECT_EQ(alt["EST (New South Wales)"], "UTC+10:00 New South Wales");
  // Repeated zone texts select their first row.
  EXPECT_EQ(tz->set("WST", -1), SET_RECONF);
  char buf[32];
  int n = tz->getTextAt(0x80000000u | 0x20000, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "UTC-11:00");
  // A heading value cannot be selected, so set returns 0.
  EXPECT_EQ(tz->set("optgroup", -1), 0);
}

// Each selector joins a column bit with a row index; the texts are compared byte for byte,
// including doubled spaces and multibyte sequences.
TEST_F(PTable, OptionTextsByteExact) {
  struct Case {
    const char* list;
    uint32_t selector;
    const char* text;
  } cases[] = {
      {"wifi_encrypt", 0x10000 | 1, "WEP  (Open System)"},
      {"wifi_encrypt", 0x10000 | 5, "WPA2 (TKIP)"},
      {"relay_eve_udea", 0x10000 | 0, "--"},
      {"relay_stat_udis", 0x10000 | 0, "---"},
      {"language", 0x10000 | 6, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"language", 0x20000 | 2, "fr_FR.UTF-8"},
      {"language", 0x10000 | 2, "Fran\xc3\xa7" "ais"},
      {"protection_test", 0x10000 | 0, "On"},
      {"admin_rights", 0x10000 | 2, "Read and write"},
      {"zem_accctrl_20", 0x10000 | 3, "port key control/device assignment"},
  };
  for (const Case& c : cases) {
    P3List* l = list(c.list);
    ASSERT_NE(l, nullptr) << c.list;
    char buf[64];
    int n = l->getTextAt(c.selector, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), c.text) << c.list;
  }
}

// The dump is a header giving the size, one line per parameter and a footer, 792 lines in all.
TEST_F(PTable, FreshDumpListsTheDefaults) {
  std::string dump = captured([](FILE* f) { ptable::dump(f); });
  std::istringstream in(dump);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "-------------- begin ptable size:790 -------");
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 791u);
  EXPECT_EQ(lines.back(), "--------------  end ptable ------------------");
  lines.pop_back();
  std::map<std::string, std::string> value;
  std::string previous;
  for (const std::string& l : lines) {
    size_t eq = l.find(" = ");
    ASSERT_NE(eq, std::string::npos) << l;
    std::string name = l.substr(0, eq);
    // previous starts empty, so the first name always passes and every later name must be strictly
    // greater.
    EXPECT_LT(previous, name);
    previous = name;
    ASSERT_GE(l.size(), eq + 5);
    // An entry ends in two spaces while unmodified and in " *" after a set.
    EXPECT_EQ(l.substr(l.size() - 2), "  ") << l;  // not modified
    // The value drops the " = " and the two trailing characters: "zem_port = 9200  " has eq 8 and
    // length 17, giving substr(11, 4), which is "9200".
    value[name] = l.substr(eq + 3, l.size() - eq - 5);
  }
  std::map<std::string, std::string> defaults = {
      {"zem_port", "9200"},      {"zem_sslport", "9443"},       {"zem_heartbeat", "180"},
      {"ip_mask", "255.255.255.0"}, {"ip_addr", "0.0.0.0"},      {"ntp_tzone", "CET/CEST (EU)"},
      {"language", "en"},        {"debugflags", "8404997"},    {"ipv6_addr", "::"},
      {"hw_filter_8", "00:00:00:00:00:00"}, {"ip4vlan_addr_20", "192.168.0.0"},
      {"wifi_name", "KOR"},      {"usb_manu_40", "-"},          {"autoSync", "on"},
      {"snmpv1_community", "vexrol"}, {"admin_pwd", ""},
  };
  for (const auto& [name, v] : defaults) EXPECT_EQ(value[name], v) << name;

  Param* port = ptable::find("zem_port");
  port->set("9300", -1);
  // After the set, dumpEntry marks zem_port with the asterisk, while printParamLine writes
  // name=value with no spaces or marker.
  std::string entry = captured([](FILE* f) { ptable::dumpEntry(f, ptable::find("zem_port")); });
  EXPECT_EQ(entry, "zem_port = 9300 *\n");
  std::string plain = captured([](FILE* f) { printParamLine(f, ptable::find("zem_port")); });
  EXPECT_EQ(plain, "zem_port=9300\n");
  EXPECT_FALSE(textOf(ptable::find("ntp_server")).empty());
}

TEST_F(PTable, FindByNameAndMember) {
  // The family prefix with its length and a member number finds one member; 0x10003 and 3 both
  // select zem_poff_3.
  Param* p = ptable::find("zem_poff_", 9, 0x10003);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name(), "zem_poff_3");
  EXPECT_EQ(ptable::find("zem_poff_", 9, 3), p);
  EXPECT_EQ(ptable::find("zem_poff_3", 10, ptable::kWholeName), p);
  // With kWholeName the length covers the whole name, so characters past it, like "xyz", are
  // ignored.
  EXPECT_EQ(ptable::find("zem_poff_3xyz", 10, ptable::kWholeName), p);
  // Members outside 1 to 20, a wrong case, an empty name and a 61-character name all find nothing.
  EXPECT_EQ(ptable::find("zem_poff_", 9, 0), nullptr);
  EXPECT_EQ(ptable::find("zem_poff_", 9, 21), nullptr);
  EXPECT_EQ(ptable::find("ZEM_PORT"), nullptr);  // case-sensitive
  EXPECT_EQ(ptable::find(""), nullptr);
  std::string longName(61, 'a');
  EXPECT_EQ(ptable::find(longName.c_str()), nullptr);
  EXPECT_EQ(ptable::find(longName.c_str(), 60, ptable::kWholeName), nullptr);
  // Every parameter by its own name; a family's prefix names none.
  int count = 0;
  Param** all = ptable::getAll(&count);
  // findAny finds each parameter by its full name, but a bare family prefix finds nothing.
  for (int i = 0; i < count; ++i) EXPECT_EQ(ptable::findAny(all[i]->name()), all[i]) << all[i]->name();
  EXPECT_EQ(ptable::findAny("zem_poff_"), nullptr);

  Param* hidden = ptable::find("netcon_port");
  ASSERT_NE(hidden, nullptr);
  // Hiding one parameter hides it from find without affecting other names.
  hidden->addFlags(PF_HIDDEN);
  EXPECT_EQ(ptable::find("netcon_port"), nullptr);
  EXPECT_EQ(ptable::find("zem_tag_", 8, 7)->name(), std::string("zem_tag_7"));
}

TEST_F(PTable, FamiliesAndVisibleLists) {
  // maxIndex ignores case and reports the highest visible member, so hiding zem_keyval_20 lowers
  // it to 19; an unknown prefix gives 0.
  EXPECT_EQ(ptable::maxIndex("ip_filter_", 10), 8);
  EXPECT_EQ(ptable::maxIndex("IP_FILTER_", 10), 8);  // ignoring case here
  EXPECT_EQ(ptable::maxIndex("zem_keyval_", 11), 20);
  EXPECT_EQ(ptable::maxIndex("usb_manu_", 9), 40);
  EXPECT_EQ(ptable::maxIndex("no_such_", 8), 0);
  ptable::find("zem_keyval_20")->addFlags(PF_HIDDEN);
  EXPECT_EQ(ptable::maxIndex("zem_keyval_", 11), 19);

  // countVisible counts parameters with none of the mask bits and not hidden; visibleAt returns
  // the i-th of them in name order and null for an index out of range.
  int n = ptable::countVisible(3);
  EXPECT_GT(n, 0);
  EXPECT_EQ(ptable::visibleAt(n, 3), nullptr);
  EXPECT_EQ(ptable::visibleAt(-1, 3), nullptr);
  const char* previous = "";
  for (int i = 0; i < n; ++i) {
    Param* p = ptable::visibleAt(i, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->flags() & (3 | PF_HIDDEN), 0u);
    EXPECT_LT(std::strcmp(previous, p->name()), 0);
    previous = p->name();
  }
  ptable::find("zem_port")->addFlags(PF_HIDDEN);
  EXPECT_EQ(ptable::countVisible(3), n - 1);
}

// splitNameIndex parses trailing digits and shortens len to the prefix; with no digits it returns
// 0x80000000 and leaves len, an all-digit name leaves length 0, and too many digits clamp to
// INT32_MAX.
TEST(SplitNameIndex, Cases) {
  struct Case {
    const char* name;
    uint32_t index;
    int length;
  } cases[] = {
      {"zem_tag_12", 12, 8},
      {"wifi_wkey4", 4, 9},
      {"zem_port", 0x80000000u, 8},
      {"7", 7, 0},
      {"x99999999999", INT32_MAX, 1},
  };
  for (const Case& c : cases) {
    int len = static_cast<int>(std::strlen(c.name));
    EXPECT_EQ(splitNameIndex(c.name, &len), c.index) << c.name;
    EXPECT_EQ(len, c.length) << c.name;
  }
}

// wifi_keyid starts at 0 although set rejects 0 and returns 0; 4 is accepted and reports
// SET_RESTART.
TEST_F(PTable, DefaultsOutsideTheirRange) {
  IntParam* keyid = static_cast<IntParam*>(ptable::find("wifi_keyid"));
  EXPECT_EQ(keyid->value(), 0);
  EXPECT_EQ(keyid->set("0", -1), 0);
  EXPECT_EQ(keyid->set("4", -1), SET_RESTART);
  EXPECT_EQ(keyid->value(), 4);
}

// Each of the 130 Int parameters rejects values one past either end of the 32-bit range and keeps
// its previous text.
TEST_F(PTable, NoIntegerWraps) {
  int ints = 0;
  for (int i = 0; i < kDefCount; ++i) {
    if (kDefs[i].cls != ParamClass::Int) continue;
    ++ints;
    Param* p = ptable::find(kDefs[i].name);
    char before[32];
    p->getText(before, sizeof before);
    EXPECT_EQ(p->set("2147483648", -1), 0) << p->name();
    EXPECT_EQ(p->set("-2147483649", -1), 0) << p->name();
    EXPECT_EQ(textOf(p), before) << p->name();
  }
  EXPECT_EQ(ints, 130);
}

// A trailing star stands for all remaining octets, so "192.168.*" equals "192.168.*.*"; each
// wildcard octet zeroes its mask byte.
TEST(IpPattern, Cases) {
  struct Case {
    const char* text;
    int usable;
    uint32_t address;
    uint32_t mask;
    const char* description;
  } cases[] = {
      {"192.168.*.*", 1, 0xc0a80000, 0xffff0000, " IpAddr:192.168.0.0  IpMask:255.255.0.0 "},
      {"192.168.*", 1, 0xc0a80000, 0xffff0000, " IpAddr:192.168.0.0  IpMask:255.255.0.0 "},
      {"10.1.2.3", 1, 0x0a010203, 0xffffffff, " IpAddr:10.1.2.3  IpMask:255.255.255.255 "},
      {"10.1", 0, 0, 0, " IpAddr: IpMask:"},
      {"*", 1, 0, 0xffffffff, " IpAddr:0.0.0.0 IpMask:255.255.255.255"},
      {"", 0, 0, 0, " IpAddr:0.0.0.0 IpMask:0.0.0.0"},
      {"192.168.1.300", 0, 0, 0, " IpAddr: IpMask:"},
      {"192.168.256.*", 0, 0, 0, " IpAddr: IpMask:"},
      {"-1.0.0.0", 0, 0, 0, " IpAddr: IpMask:"},
      {"4294967297.0.0.1", 0, 0, 0, " IpAddr: IpMask:"},
  };
  for (const Case& c : cases) {
    uint32_t a = 1, m = 1;
    char desc[64];
    EXPECT_EQ(parseIpPattern(c.text, &a, &m, desc, sizeof desc), c.usable) << c.text;
    EXPECT_EQ(a, c.address) << c.text;
    EXPECT_EQ(m, c.mask) << c.text;
    EXPECT_STREQ(desc, c.description) << c.text;
  }
  uint32_t a, m;
  char small[12];
  // The description is cut to fit the buffer, 11 characters plus the terminator, and a null buffer
  // of size 0 is accepted.
  EXPECT_EQ(parseIpPattern("10.1.2.3", &a, &m, small, sizeof small), 1);
  EXPECT_STREQ(small, " IpAddr:10.");
  EXPECT_EQ(parseIpPattern("10.1.2.3", &a, &m, nullptr, 0), 1);
}

TEST_F(PTable, ResolveFollowsDns) {
  // The dns parameter is switched off, so resolve returns 0 for a host name and leaves the address
  // unchanged, while a dotted literal is still parsed.
  ptable::build();
  ASSERT_EQ(ptable::find("dns")->set("off", -1), SET_RECONF);
  IpAddr a = IpAddr::v4(10, 1, 2, 3);
  EXPECT_EQ(a.resolve("printer.example.invalid"), 0);
  EXPECT_TRUE(a.equals(IpAddr::v4(10, 1, 2, 3)));
  EXPECT_EQ(a.resolve("192.168.1.10"), 1);  // a literal needs no look-up
  EXPECT_TRUE(a.equals(IpAddr::v4(192, 168, 1, 10)));
}

}  // namespace
