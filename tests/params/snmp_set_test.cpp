// The SNMP write rules of the parameter classes: setBySnmp with the value forms of the agent
// library (INTEGER and Unsigned32 as a C long, texts without terminator, 4 address bytes),
// RESERVE1's statuses, a whole SET through COMMIT and the file it saves, and UNDO.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "params/addrparam.h"
#include "params/pfile.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "support/files.h"
#include "support/param_text.h"

using namespace snmpset;

namespace {

// A value as the library hands it to a write method, in a buffer of exactly its length.
struct Value {
  int type;
  std::vector<uint8_t> bytes;

  const void* data() const { return bytes.empty() ? nullptr : bytes.data(); }
  int length() const { return static_cast<int>(bytes.size()); }
};

Value integer(long v) {
  Value out{kInteger, std::vector<uint8_t>(sizeof v)};
  std::memcpy(out.bytes.data(), &v, sizeof v);
  return out;
}

Value unsigned32(unsigned long v) {
  Value out{kUnsigned32, std::vector<uint8_t>(sizeof v)};
  std::memcpy(out.bytes.data(), &v, sizeof v);
  return out;
}

Value octets(std::string_view text) { return {kOctetString, {text.begin(), text.end()}}; }

Value octets(std::vector<uint8_t> bytes) { return {kOctetString, std::move(bytes)}; }

Value ipAddress(std::vector<uint8_t> bytes) { return {kIpAddress, std::move(bytes)}; }

Param* param(const char* name) {
  Param* p = ptable::find(name);
  EXPECT_NE(p, nullptr) << name;
  return p;
}

int phase(const char* name, int mode, const Value& v) {
  return param(name)->setBySnmp(mode, v.data(), v.type, v.length());
}

// The value as the parameter file holds it, and its modified mark.
std::string state(const char* name) {
  Param* p = param(name);
  return pmxtest::printed(p) + (p->modified() ? " (modified)" : "");
}

class SnmpSet : public testing::Test {
 protected:
  void SetUp() override {
    platform::setRoot(dir_);
    mkdir((dir_ + "/etc").c_str(), 0700);
    ptable::destroyAll();
    ptable::build();
    resetModified();
  }
  void TearDown() override {
    ptable::destroyAll();
    platform::setRoot("/");
  }

  // A whole successful SET of one varbind: RESERVE1's status, then the rest when it passed.
  int set(const char* name, const Value& v) {
    int status = phase(name, kReserve1, v);
    if (status != kNoError) return status;
    EXPECT_EQ(phase(name, kReserve2, v), kNoError);
    EXPECT_EQ(phase(name, kAction, v), kNoError);
    EXPECT_EQ(phase(name, kCommit, v), kNoError);
    return kNoError;
  }

  std::string savedFile() const { return pmxtest::slurp(dir_ + "/etc/params.dat"); }

  const pmxtest::TempDir temp_{"snmp_set_test."};
  const std::string dir_ = temp_.path();
};

TEST_F(SnmpSet, Reserve1StatusesChangeNothing) {
  const std::string v6Long = "0000:0000:0000:0000:0000:ffff:192.168.100.200";  // 45, valid
  const std::string v6Over = "0000:0000:0000:0000:0000:ffff:192.168.1.1";      // 41, valid
  struct Case {
    const char* name;
    Value value;
    int status;
  } cases[] = {
      // Integers: a long of sizeof(long) bytes, beyond 32 bits is too long, then the limits.
      {"zem_port", integer(9300), kNoError},
      {"zem_port", unsigned32(9300), kNoError},
      {"zem_port", integer(70000), kWrongValue},
      {"zem_port", integer(0), kWrongValue},
      {"zem_port", integer((1L << 32) + 9100), kWrongLength},
      {"zem_port", integer(-(1L << 32) + 9100), kWrongLength},
      {"zem_port", unsigned32(3000000000UL), kWrongLength},
      {"zem_port", Value{kInteger, {0x54, 0x24, 0, 0}}, kWrongLength},
      {"zem_port", Value{kInteger, {}}, kWrongLength},
      {"zem_port", octets("9300"), kWrongType},
      {"zem_port", ipAddress({0, 0, 0x24, 0x54}), kWrongType},
      {"button_cnt", integer(-5), kNoError},  // no limits
      {"ip_dhcp", integer(1), kNoError},
      {"ip_dhcp", integer(2), kWrongValue},
      {"ip_dhcp", integer(-1), kWrongValue},
      // Not served: the object does not exist for a SET.
      {"language", integer(0), kNoSuchName},
      // Texts: the length limits, then what the class's store and validate refuse.
      {"sys_name", octets("box"), kNoError},
      {"sys_name", octets(""), kNoError},
      {"sys_name", octets(std::string(65, 'a')), kWrongLength},
      {"sys_name", octets("a\nb"), kWrongValue},
      {"sys_name", octets(std::string("a\0b", 3)), kWrongValue},
      {"sys_name", octets("a\x7f"), kWrongValue},
      {"sys_name", integer(1), kWrongType},
      {"disp_def", octets("E5"), kWrongValue},
      {"disp_def", octets("ds"), kWrongValue},
      {"disp_def", octets("D"), kWrongLength},
      {"disp_def", octets("D7"), kNoError},
      {"any_pwd", octets("short"), kWrongLength},
      {"any_pwd", octets("****"), kNoError},
      {"any_pwd", octets("long enough"), kNoError},
      // A list served as its value text: whole option values only, no heading row.
      {"ntp_tzone", octets("CET"), kNoError},
      {"ntp_tzone", octets("CET/CEST (EU)"), kNoError},
      {"ntp_tzone", octets("CE"), kWrongValue},
      {"ntp_tzone", octets("CETX"), kWrongValue},
      {"ntp_tzone", octets("optgroup"), kWrongValue},
      {"ntp_tzone", octets("Mars"), kWrongValue},
      {"ntp_tzone", octets(std::string("CET\0", 4)), kWrongValue},
      {"ntp_tzone", integer(1), kWrongType},
      // A list by index.
      {"sslmethod", integer(3), kNoError},
      {"sslmethod", integer(4), kWrongValue},
      {"sslmethod", integer(-1), kWrongValue},
      {"sslmethod", integer(1L << 32), kWrongLength},
      {"sslmethod", octets("any"), kWrongType},
      // Addresses.
      {"ip_addr", ipAddress({198, 51, 100, 5}), kNoError},
      {"ip_addr", ipAddress({198, 51, 100}), kWrongLength},
      {"ip_addr", ipAddress({198, 51, 100, 5, 1}), kWrongLength},
      {"ip_addr", octets("198.51.100.5"), kWrongType},
      {"ipv6_addr", octets("2001:db8::20"), kNoError},
      {"ipv6_addr", octets("nonsense"), kWrongType},
      {"ipv6_addr", octets(""), kWrongType},
      {"ipv6_addr", octets(std::string("::1\0zz", 6)), kWrongType},
      {"ipv6_addr", octets(v6Long), kWrongLength},
      {"ipv6_addr", octets(v6Over), kWrongLength},
      {"ipv6_addr", octets(v6Long + " "), kWrongType},
      {"ipv6_addr", octets(std::string(300, '1')), kWrongType},
      {"ipv6_addr", ipAddress({0, 0, 0, 0}), kWrongType},
      {"hw_filter_1", octets({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}), kNoError},
      {"hw_filter_1", octets({0x00, 0x11, 0x22, 0x33, 0x44}), kWrongLength},
      {"hw_filter_1", integer(1), kWrongType},
  };
  for (const Case& c : cases) {
    const std::string before = state(c.name);
    EXPECT_EQ(phase(c.name, kReserve1, c.value), c.status)
        << c.name << " type " << c.value.type << " length " << c.value.length();
    EXPECT_EQ(state(c.name), before) << c.name;
  }
  // A parameter the model lacks is no object for a SET either.
  Param* hidden = param("sys_contact");
  hidden->addFlags(PF_HIDDEN);
  const Value text = octets("x");
  EXPECT_EQ(hidden->setBySnmp(kReserve1, text.data(), text.type, text.length()), kNoSuchName);
}

TEST_F(SnmpSet, WholeSetsStoreAndSave) {
  EXPECT_EQ(set("zem_port", integer(9300)), kNoError);
  RawValue raw;
  ASSERT_EQ(param("zem_port")->getRaw(raw), 1);
  EXPECT_EQ(*static_cast<const int32_t*>(raw.data()), 9300);
  EXPECT_FALSE(param("zem_port")->modified()) << "the commit collected the change";
  EXPECT_NE(savedFile().find(" zem_port = 9300\n"), std::string::npos) << savedFile();

  EXPECT_EQ(set("ip_addr", ipAddress({198, 51, 100, 5})), kNoError);
  EXPECT_EQ(set("ipv6_addr", octets("2001:db8::20")), kNoError);
  EXPECT_EQ(set("hw_filter_1", octets({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})), kNoError);
  EXPECT_EQ(set("ntp_tzone", octets("CET")), kNoError);
  EXPECT_EQ(set("sys_name", octets("box")), kNoError);
  EXPECT_EQ(set("ip_dhcp", integer(1)), kNoError);
  const std::string file = savedFile();
  for (const char* line : {" ip_addr = 198.51.100.5\n", " ip_setby = snmp\n",
                           " ipv6_addr = 2001:db8::20\n", " hw_filter_1 = 00:11:22:33:44:55\n",
                           " ntp_tzone = CET\n", " sys_name = box\n", " ip_dhcp = on\n"})
    EXPECT_NE(file.find(line), std::string::npos) << line << file;

  // A secret reads back as "****", and writing that back leaves it.
  EXPECT_EQ(set("any_pwd", octets("long enough")), kNoError);
  EXPECT_EQ(set("any_pwd", octets("****")), kNoError);
  EXPECT_EQ(static_cast<StringParam*>(param("any_pwd"))->text(), "long enough");

  // A list by index to its own selection is no change.
  const int32_t selected = static_cast<P3List*>(param("sslmethod"))->selection();
  EXPECT_EQ(phase("sslmethod", kReserve1, integer(selected)), kNoError);
  EXPECT_EQ(phase("sslmethod", kAction, integer(selected)), kNoError);
  EXPECT_FALSE(param("sslmethod")->modified());
  EXPECT_EQ(phase("sslmethod", kAction, integer(selected ? 0 : 1)), kNoError);
  EXPECT_TRUE(param("sslmethod")->modified());
}

// Login goes on only while the administrator has a password; off is always taken.
TEST_F(SnmpSet, LoginOnlyWithAnAdministratorPassword) {
  struct Case {
    const char* adminPwd;  // stored
    long sessKeys;
    int status;
    const char* after;
  } cases[] = {
      {"", 1, kWrongValue, "off"},
      {"", 0, kNoError, "off"},
      {"adminpass1", 1, kNoError, "on"},
      {"adminpass1", 0, kNoError, "off"},
  };
  for (const Case& c : cases) {
    param("admin_pwd")->set(c.adminPwd, -1);
    param("sessKeys")->set("off", -1);
    ptable::commit();
    const Value v = integer(c.sessKeys);
    EXPECT_EQ(set("sessKeys", v), c.status) << c.adminPwd << " " << c.sessKeys;
    // An ACTION the agent sends regardless stores nothing that RESERVE1 refused.
    EXPECT_EQ(phase("sessKeys", kAction, v), kNoError);
    EXPECT_EQ(state("sessKeys"), c.after) << c.adminPwd << " " << c.sessKeys;
  }
  // The password and then the login, each by its own request.
  param("admin_pwd")->set("", -1);
  ptable::commit();
  EXPECT_EQ(set("admin_pwd", octets("adminpass1")), kNoError);
  EXPECT_EQ(set("sessKeys", integer(1)), kNoError);
  EXPECT_NE(savedFile().find(" sessKeys = on\n"), std::string::npos) << savedFile();
}

// Two parameters of every class, and one of them written twice in the request, then UNDO:
// each has its value and modified mark from before the request again. One of each pair
// carries a change another task made and has not committed yet; UNDO keeps it pending.
TEST_F(SnmpSet, UndoRestoresEveryParameterOfTheRequest) {
  param("zem_sslport")->set("9444", -1);
  param("sys_contact")->set("pending", -1);
  param("any_cipher")->set("des", -1);
  param("ip_gate")->set("192.0.2.1", -1);
  param("ipv6_gate")->set("2001:db8::1", -1);
  param("hw_filter_2")->set("02:00:00:00:00:02", -1);
  param("ip_auto")->set("off", -1);
  struct Write {
    const char* name;
    Value value;
  } writes[] = {
      {"zem_port", integer(9300)},       {"zem_sslport", integer(9500)},
      {"zem_port", integer(9301)},       {"ip_dhcp", integer(0)},
      {"ip_auto", integer(1)},           {"sys_name", octets("box")},
      {"sys_contact", octets("someone")}, {"sys_name", octets("other")},
      {"sslmethod", integer(1)},         {"any_cipher", integer(1)},
      {"ntp_tzone", octets("CET")},      {"ip_addr", ipAddress({198, 51, 100, 5})},
      {"ip_gate", ipAddress({198, 51, 100, 1})}, {"ipv6_addr", octets("2001:db8::20")},
      {"ipv6_gate", octets("2001:db8::2")},
      {"hw_filter_1", octets({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})},
      {"hw_filter_2", octets({0x00, 0x11, 0x22, 0x33, 0x44, 0x66})},
  };
  std::vector<std::pair<const char*, std::string>> before;
  for (const Write& w : writes) before.emplace_back(w.name, state(w.name));
  for (const Write& w : writes) EXPECT_EQ(phase(w.name, kReserve1, w.value), kNoError) << w.name;
  for (const Write& w : writes) EXPECT_EQ(phase(w.name, kReserve2, w.value), kNoError) << w.name;
  for (const Write& w : writes) EXPECT_EQ(phase(w.name, kAction, w.value), kNoError) << w.name;
  for (const auto& [name, old] : before) EXPECT_NE(state(name), old) << name << " changed";
  for (const Write& w : writes) EXPECT_EQ(phase(w.name, kUndo, w.value), kNoError) << w.name;
  for (const auto& [name, old] : before) EXPECT_EQ(state(name), old) << name;
  EXPECT_TRUE(param("zem_sslport")->modified());
  EXPECT_FALSE(param("zem_port")->modified());
  EXPECT_EQ(savedFile(), "") << "nothing was saved";

  // The next request starts afresh: its UNDO restores its own old values.
  EXPECT_EQ(phase("zem_port", kReserve1, integer(9302)), kNoError);
  EXPECT_EQ(phase("zem_port", kAction, integer(9302)), kNoError);
  EXPECT_EQ(phase("zem_port", kUndo, integer(9302)), kNoError);
  EXPECT_EQ(state("zem_port"), "9200");
  // A FREE after a refused request changes nothing.
  EXPECT_EQ(phase("zem_port", kReserve1, integer(70000)), kWrongValue);
  EXPECT_EQ(phase("zem_port", kFree, integer(70000)), kNoError);
  EXPECT_EQ(phase("zem_port", kUndo, integer(70000)), kNoError);
  EXPECT_EQ(state("zem_port"), "9200");
}

}  // namespace
