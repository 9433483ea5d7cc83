// The enterprise MIB in-process: the generated object table against the parameter
// definitions, its registration with the agent library, and the find and write operations as
// the library's old-style API calls them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "params/addrparam.h"
#include "params/paramdefs.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "snmp/mib.h"
#include "support/files.h"

using params_defs::kDefCount;
using params_defs::kDefs;
using params_defs::ParamClass;

namespace {

std::vector<uint32_t> arcsOf(const MibVariable& v) { return {v.oid, v.oid + v.oidLength}; }

int indexOf(std::vector<uint32_t> arcs) {
  for (int i = 0; i < kKorAutoMibSize; ++i)
    if (arcsOf(korAutoMibVariables[i]) == arcs) return i;
  ADD_FAILURE() << "no object at the arcs asked for";
  return -1;
}

const params_defs::ParamDef* definition(const char* name) {
  for (int i = 0; i < kDefCount; ++i)
    if (std::strcmp(kDefs[i].name, name) == 0) return &kDefs[i];
  return nullptr;
}

// Walks the generated table once, checking each object against its parameter definition or the
// constant rules, then checks the totals and which definitions have no object at all.
TEST(MibTable, ObjectsAgainstTheParameterDefinitions) {
  int objects = 0, constants = 0, readOnly = 0;
  std::set<std::string> named;
  std::set<std::vector<uint32_t>> identifiers;
  for (int i = 0; i < kKorAutoMibSize; ++i) {
    const MibVariable& v = korAutoMibVariables[i];
    // insert's second member is false when the arcs were already seen, so two objects sharing one
    // identifier fail here.
    EXPECT_TRUE(identifiers.insert(arcsOf(v)).second) << "identifier twice, object " << i;
    // ASSERT rather than EXPECT: the lines after it read oid[0] and the last arc, which need at
    // least two arcs.
    ASSERT_GE(v.oidLength, 2);
    EXPECT_EQ(v.oid[0], 2u) << "every object lies below E.2";
    // An object without a parameter is a constant, so its magic is checked against its arcs
    // instead of against a definition.
    if (v.param == nullptr) {
      ++constants;
      EXPECT_EQ(v.type, ASN_INTEGER);
      EXPECT_EQ(v.access, kMibReadOnly);
      // A row number is its last arc; a row count is 8 or 20.
      const uint32_t last = v.oid[v.oidLength - 1];
      // A last arc of 3 needs magic 3; a last arc of 1 accepts magic 1, 8 or 20.
      EXPECT_TRUE(v.magic == last || (last == 1 && (v.magic == 8 || v.magic == 20))) << i;
      continue;
    }
    ++objects;
    // objects already counts this object, so the first bound object needs magic 130, the second
    // 131 and so on. Reordering bound objects in the table changes every magic after the change.
    EXPECT_EQ(v.magic, 129 + objects) << v.param;
    // A parameter may be bound to at most one object.
    EXPECT_TRUE(named.insert(v.param).second) << v.param;
    const params_defs::ParamDef* d = definition(v.param);
    ASSERT_NE(d, nullptr) << v.param;
    // Objects of PF_STATUS parameters are read-only; all others are read-write.
    EXPECT_EQ(v.access, (d->flags & PF_STATUS) ? kMibReadOnly : kMibReadWrite) << v.param;
    readOnly += v.access == kMibReadOnly;
    // The expected type follows from the definition. Int, Bool and List without PF_SNMPTEXT are
    // integers, Ip4 is an IP address, and everything else is an octet string, including a List
    // with PF_SNMPTEXT.
    int type = ASN_OCTET_STR;
    if (d->cls == ParamClass::Int || d->cls == ParamClass::Bool ||
        (d->cls == ParamClass::List && !(d->flags & PF_SNMPTEXT)))
      type = ASN_INTEGER;
    if (d->cls == ParamClass::Ip4) type = ASN_IPADDRESS;
    EXPECT_EQ(v.type, type) << v.param;
  }
  EXPECT_EQ(objects, 715);
  EXPECT_EQ(constants, 60);
  EXPECT_EQ(readOnly, 292);

  // The parameters without an object.
  std::set<std::string> without = {
      "autoSync", "cpuLoadPoll", "dailyrestart", "debugflags", "disp_lnk", "disp_pwr",
      "disp_sdc", "ip_bootp_addr", "life", "mailto_1", "mailto_2", "netcon", "netcon_ipaddr",
      "netcon_mac", "netcon_port", "notistat_d", "notistat_h", "notistat_tm", "ntp_update",
      "sessKeyTimeout", "sessKeyTimer", "sessKeyUList", "sessKeys", "syslog", "syslog_ipa",
      "syslog_upo", "tcp_maxseg", "trap_lnk", "trap_pwr", "trap_sdinout", "trap_sdunusable",
      "trapact", "trapcommu_1", "trapcommu_2", "trapdev", "trappup", "trapto_1", "trapto_2",
      "zem_heartbeat"};
  // Eight families with two numbers each add 16 names, and the prereset loop adds 20, so with the
  // 39 listed names the set reaches the 75 checked below.
  for (const char* family : {"act", "dev", "lnk", "pup", "pwr", "sdinout", "sdunusable", "stat"})
    for (int n : {1, 2}) without.insert(std::string("noti_") + family + "_" + std::to_string(n));
  for (int n = 1; n <= 20; ++n) without.insert("zem_prereset_" + std::to_string(n));
  ASSERT_EQ(without.size(), 75u);
  // Each count is 0 or 1, and they must differ: every definition is either bound to an object or
  // in the list, never both and never neither.
  for (int i = 0; i < kDefCount; ++i)
    EXPECT_NE(named.count(kDefs[i].name), without.count(kDefs[i].name)) << kDefs[i].name;

  // Rows of a family at their row number; beepLnk beside the beeper and relay objects.
  EXPECT_STREQ(korAutoMibVariables[indexOf({2, 40, 11, 1, 2, 3})].param, "ip_filter_on_3");
  EXPECT_STREQ(korAutoMibVariables[indexOf({2, 50, 2, 1, 27, 40})].param, "usb_slot_40");
  EXPECT_STREQ(korAutoMibVariables[indexOf({2, 50, 13})].param, "beepPwr");
  EXPECT_STREQ(korAutoMibVariables[indexOf({2, 50, 17})].param, "beepLnk");
}

// The table registered with the library over a parameter table with its defaults.
class Mib : public testing::Test {
 protected:
  // Runs once per suite. It makes a temporary root with /etc, stops the library reading config
  // files, keeps its persistent files in the temporary folder and starts the agent. It builds the
  // parameters before registration, which binds objects to them, and captures registration's
  // output for the first test.
  static void SetUpTestSuite() {
    dir_ = new pmxtest::TempDir("mib_test.");
    platform::setRoot(dir_->path());
    mkdir((dir_->path() + "/etc").c_str(), 0700);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, dir_->path().c_str());
    snmp_enable_stderrlog();
    init_agent("mib_test");
    ptable::build();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    unregistered_ = register_korAutoMib();
    // Registration's output is kept in heap strings that live until TearDownTestSuite.
    registerOut_ = new std::string(testing::internal::GetCapturedStdout());
    registerErr_ = new std::string(testing::internal::GetCapturedStderr());
  }
  // This is the reverse of set-up: the library shuts down before the parameters its objects point
  // to are destroyed, and the root is reset before the temporary folder is deleted.
  static void TearDownTestSuite() {
    snmp_shutdown("mib_test");
    ptable::destroyAll();
    platform::setRoot("/");
    delete dir_;
    delete registerOut_;
    delete registerErr_;
  }

  // What the find operation answers for the object at arcs, asked for name (below the root).
  struct Answer {
    bool found = false;
    std::vector<oid> name;  // the name afterwards, below the root
    std::string value;
    WriteMethod* write = nullptr;
  };
  // Builds the record and the request name the way the library passes them, each as a full
  // identifier starting with kKorAutoMibRoot, calls var_korAutoMib and turns its result into an
  // Answer. exact 1 asks a get, 0 a get-next.
  static Answer find(std::vector<uint32_t> arcs, std::vector<oid> request, int exact) {
    const int index = indexOf(arcs);
    if (index < 0) return {};
    // The library's copy of the record for the find operation: its full identifier.
    struct variable vp{};
    // The record's magic is a u_char, so only the index modulo 255 fits; the real index is passed
    // as the first argument.
    vp.magic = static_cast<u_char>(index % 255);
    vp.type = korAutoMibVariables[index].type;
    vp.namelen = 0;
    for (oid a : kKorAutoMibRoot) vp.name[vp.namelen++] = a;
    for (uint32_t a : arcs) vp.name[vp.namelen++] = a;
    // name and length are in and out: for get-next the call may rewrite them, so they are read
    // back after it, below the root.
    oid name[MAX_OID_LEN];
    size_t length = 0;
    for (oid a : kKorAutoMibRoot) name[length++] = a;
    for (oid a : request) name[length++] = a;
    size_t size = 0;
    WriteMethod* write = nullptr;
    Answer out;
    u_char* value = var_korAutoMib(index, &vp, name, &length, exact, &size, &write);
    // A null value means nothing answered here; out keeps found false.
    if (value == nullptr) return out;
    out.found = true;
    out.name.assign(name + kKorAutoMibRootLength, name + length);
    // Copied with the size the call reported, so binary values containing NUL bytes survive.
    out.value.assign(reinterpret_cast<char*>(value), size);
    out.write = write;
    return out;
  }
  // The four bytes of v in host order, the form an integer value comes back in.
  static std::string word(int32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); }

  static pmxtest::TempDir* dir_;
  static std::string* registerOut_;
  static std::string* registerErr_;
  // Registration's return, which is the number of objects left unregistered.
  static int unregistered_;
};
pmxtest::TempDir* Mib::dir_;
std::string* Mib::registerOut_;
std::string* Mib::registerErr_;
int Mib::unregistered_;

TEST_F(Mib, RegistersEveryObjectBoundToItsParameter) {
  EXPECT_EQ(unregistered_, 0);
  EXPECT_EQ(*registerOut_, "Register Kor AUTO MIB.\n");
  EXPECT_EQ(*registerErr_, "");
  // Constants must have no parameter, and every other object must be bound to the parameter of its
  // own name.
  for (int i = 0; i < kKorAutoMibSize; ++i) {
    const char* name = korAutoMibVariables[i].param;
    if (name == nullptr) {
      EXPECT_EQ(korAutoMibParam(i), nullptr);
    } else {
      ASSERT_NE(korAutoMibParam(i), nullptr) << name;
      EXPECT_STREQ(korAutoMibParam(i)->name(), name);
    }
  }
}

TEST_F(Mib, FindsTheScalarInstanceOnly) {
  ptable::find("ip_addr")->set("192.0.2.10", -1);
  // An exact get answers only the scalar's instance, its arcs followed by 0.
  Answer a = find({2, 4, 1}, {2, 4, 1, 0}, 1);
  ASSERT_TRUE(a.found);
  // The address just set, as four bytes in address order.
  EXPECT_EQ(a.value, std::string("\xc0\x00\x02\x0a", 4));
  EXPECT_NE(a.write, nullptr);
  // A scalar's bare identifier, another instance and a longer name all answer nothing to an exact
  // get.
  EXPECT_FALSE(find({2, 4, 1}, {2, 4, 1}, 1).found);
  EXPECT_FALSE(find({2, 4, 1}, {2, 4, 1, 1}, 1).found);
  EXPECT_FALSE(find({2, 4, 1}, {2, 4, 1, 0, 0}, 1).found);
  // A get-next from before the instance lands on it; from the instance on, nothing here.
  a = find({2, 4, 1}, {2, 4, 1}, 0);
  ASSERT_TRUE(a.found);
  EXPECT_EQ(a.name, (std::vector<oid>{2, 4, 1, 0}));
  EXPECT_FALSE(find({2, 4, 1}, {2, 4, 1, 0}, 0).found);

  // Constants: their value, one byte, never writable.
  a = find({2, 40, 10, 1}, {2, 40, 10, 1, 0}, 1);
  ASSERT_TRUE(a.found);
  EXPECT_EQ(a.value, "\x08");
  EXPECT_EQ(a.write, nullptr);
  EXPECT_EQ(find({2, 43, 2, 1, 1, 7}, {2, 43, 2, 1, 1, 7, 0}, 1).value, "\x07");
  EXPECT_EQ(find({2, 50, 1, 1}, {2, 50, 1, 1, 0}, 1).value, "\x14");
}

TEST_F(Mib, ValuesAndWhatAnswersNothing) {
  // A read-only object has no write operation.
  Answer a = find({2, 4, 9}, {2, 4, 9, 0}, 1);
  ASSERT_TRUE(a.found);
  EXPECT_EQ(a.write, nullptr);
  // Lists by index and by text.
  ptable::find("sslmethod")->set("tls12", -1);
  // A plain list answers its selected index as a host-order integer, for example 3 for "tls12".
  EXPECT_EQ(find({2, 40, 21}, {2, 40, 21, 0}, 1).value, word(3));
  // A PF_SNMPTEXT list answers the text of its selection instead of an index.
  EXPECT_EQ(find({2, 21, 5}, {2, 21, 5, 0}, 1).value, "CET/CEST (EU)");
  // A secret reads "****" once it is set.
  EXPECT_EQ(find({2, 41, 2}, {2, 41, 2, 0}, 1).value, "");
  ptable::find("any_pwd")->set("long enough", -1);
  EXPECT_EQ(find({2, 41, 2}, {2, 41, 2, 0}, 1).value, "****");
  // IPv6: the 16 address bytes.
  ptable::find("ipv6_addr")->set("2001:db8::10", -1);
  EXPECT_EQ(find({2, 4, 23}, {2, 4, 23, 0}, 1).value,
            std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x10", 16));
  // Not served over SNMP; hidden at run time after registration.
  EXPECT_FALSE(find({2, 1, 22}, {2, 1, 22, 0}, 1).found);
  EXPECT_TRUE(find({2, 50, 2, 1, 21, 40}, {2, 50, 2, 1, 21, 40, 0}, 1).found);
  // PF_HIDDEN added after registration hides the object from get and get-next alike.
  korAutoMibParam(indexOf({2, 50, 2, 1, 21, 40}))->addFlags(PF_HIDDEN);
  EXPECT_FALSE(find({2, 50, 2, 1, 21, 40}, {2, 50, 2, 1, 21, 40, 0}, 1).found);
  EXPECT_FALSE(find({2, 50, 2, 1, 21, 40}, {2, 50, 2, 1, 21}, 0).found);
}

TEST_F(Mib, WriteOperationCallsItsParameter) {
  const Answer a = find({2, 1, 35}, {2, 1, 35, 0}, 1);
  ASSERT_NE(a.write, nullptr);
  long value = 70000;
  // The full request name: the enterprise prefix, the object's arcs and instance 0.
  oid name[] = {1, 3, 6, 1, 4, 1, kEnterpriseNumber, 2, 1, 35, 0};
  testing::internal::CaptureStdout();
  // 70000 is refused in RESERVE1 with SNMP_ERR_WRONGVALUE.
  EXPECT_EQ(a.write(MODE_SET_RESERVE1, reinterpret_cast<u_char*>(&value), ASN_INTEGER,
                    sizeof value, nullptr, name, std::size(name)),
            SNMP_ERR_WRONGVALUE);
  value = 9300;
  // 9300 passes every phase, ending with UNDO instead of COMMIT.
  for (int mode : {MODE_SET_RESERVE1, MODE_SET_RESERVE2, MODE_SET_ACTION, MODE_SET_UNDO})
    EXPECT_EQ(a.write(mode, reinterpret_cast<u_char*>(&value), ASN_INTEGER, sizeof value,
                      nullptr, name, std::size(name)),
              SNMP_ERR_NOERROR);
  std::string lines;
  // Five calls, five lines: the refused RESERVE1 also reaches the parameter's wrapper.
  for (int i = 0; i < 5; ++i) lines += "call wrapper zem_port\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), lines);
  // After UNDO the parameter holds 9200, not the 9300 applied in ACTION.
  EXPECT_EQ(static_cast<IntParam*>(ptable::find("zem_port"))->value(), 9200);
}

}  // namespace
