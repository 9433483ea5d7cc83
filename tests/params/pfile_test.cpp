// The parameter file: how lines are read, the file's form, change classes and
// side effects against a recording fake, the switch-on rule, uploads, the
// card copy, the factory reset, and a round trip of every parameter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/utils.h"
#include "params/addrparam.h"
#include "params/effects.h"
#include "params/hooks.h"
#include "params/loginrule.h"
#include "params/paramdefs.h"
#include "params/pfile.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"
#include "support/files.h"
#include "support/param_text.h"

using params_defs::kDefs;
using params_defs::ParamClass;

namespace {

// Records every device call resetModified and save make; answers with the
// display state, link mask and card state a test sets.
struct Recorder : ChangeEffects {
  // Each device call in the order it was made, as one short string. Tests compare whole vectors,
  // so a missing, extra or reordered call fails. settle() or an explicit clear() empties it
  // between steps.
  std::vector<std::string> calls;
  // Returned by displayState(). In DisplayRules a value of 2 makes switching disp_pwr on show "E1
  // 0x26", while 0 makes no call.
  uint32_t display = 0;
  // Returned by linkPorts(). With -1 or 0x11, switching disp_lnk on makes no call; with 0x10 it
  // shows "E5 0x24".
  int link = -1;
  // Returned by cardState(). The card copy happens only at 3. When disp_sdc goes on, 0, 1 and 2
  // select E4, E2 and E3, and 3 selects none.
  int card = 0;

  // Records the zero-based output line, so zem_poff_3 is recorded as "out 2". Answers 1 as if the
  // device took the call.
  int setOutput(int line, bool on) override {
    calls.push_back("out " + std::to_string(line) + (on ? " on" : " off"));
    return 1;
  }
  int setRelay(bool on) override {
    calls.push_back(on ? "relay on" : "relay off");
    return 1;
  }
  // Because of %#x, a zero flags word prints as "0" and a nonzero one gets the 0x prefix, e.g. 8
  // becomes "0x8". That is why the expected strings read "show AB 0" and "show E1 0x8".
  int showDisplay(char first, char second, uint32_t flags) override {
    char text[32];
    std::snprintf(text, sizeof text, "show %c%c %#x", first, second, flags);
    calls.emplace_back(text);
    return 1;
  }
  uint32_t displayState() override { return display; }
  int linkPorts() override { return link; }
  int cardState() override { return card; }
  // Records the folder passed in. CardCopyUnderItsThreeConditions expects exactly one such call,
  // for /var/slot1, on each successful copy.
  int writeStatusLog(const char* dir) override {
    calls.push_back(std::string("status log ") + dir);
    return 1;
  }
};

using pmxtest::slurp;
using pmxtest::spill;

// F_OK only asks whether the path exists, so a symbolic link counts only when its target exists.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

using pmxtest::printed;

std::string textOf(const char* name) {
  Param* p = ptable::find(name);
  if (p == nullptr) return "<none>";
  return printed(p);
}

// Reads a string as if it were a file. The explicit size keeps embedded zero bytes. fmemopen takes
// a char*, hence the const_cast; mode "r" keeps the bytes untouched. The return value is
// ptable::read's.
int readText(const std::string& bytes, int upload = 0) {
  FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  int result = ptable::read(f, upload);
  std::fclose(f);
  return result;
}

// ASSERT_NE inside a void helper only leaves the helper, and the test goes on. The value's length
// is passed as -1, and set's result is ignored.
void set(const char* name, const char* value) {
  Param* p = ptable::find(name);
  ASSERT_NE(p, nullptr) << name;
  p->set(value, -1);
}

// Each test runs against its own temporary root holding etc, var and var/slot1; var/slot1 is where
// the card copy is expected. It starts from a fresh table with the Recorder as the effects hook.
class ParamFile : public testing::Test {
 protected:
  void SetUp() override {
    // The root is set first, so the platform paths the code under test uses (such as /var/slot1)
    // land inside the temporary folder.
    platform::setRoot(dir_);
    mkdir((dir_ + "/etc").c_str(), 0700);
    mkdir((dir_ + "/var").c_str(), 0700);
    mkdir((dir_ + "/var/slot1").c_str(), 0700);
    // Some tests overwrite the product parameters; this copy is put back in TearDown so later
    // tests see the same product.
    savedProduct_ = productParams();
    // Clears anything a previous test left, then builds a table holding only defaults.
    ptable::destroyAll();
    ptable::build();
    // From here on, the effects of every collected change go to fx_ and not to devices.
    setParamHooks({.changeEffects = &fx_});
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the hooks are dropped before the table is destroyed.
    setParamHooks({});
    ptable::destroyAll();
    productParams() = savedProduct_;
    platform::setRoot("/");
  }
  std::string path(const char* rel) const { return dir_ + rel; }
  // Collects what is pending and forgets the calls it made.
  void settle() {
    // Collecting runs the effects of everything pending. Clearing afterwards leaves fx_.calls
    // holding only what the test's next change causes.
    resetModified();
    fx_.calls.clear();
  }

  // temp_ is declared before dir_ so it is built first; dir_ is initialised from temp_.path().
  const pmxtest::TempDir temp_{"pfile_test."};
  const std::string dir_ = temp_.path();
  Recorder fx_;
  ProductParams savedProduct_{};
};

TEST_F(ParamFile, LinesAsRead) {
  struct Case {
    const char* what;
    std::string file;
    const char* name;
    const char* expected;
    // ptable::read's result: 1 when at least one line was taken, else 0. The refused zem_port line
    // still yields 1 because the sys_name line after it is taken.
    int result;
  } cases[] = {
      {"equals sign directly after the name", "zem_port=9300\n", "zem_port", "9300", 1},
      {"no equals sign", "zem_port 9300\n", "zem_port", "9200", 0},
      {"blanks, tabs and CR around", "\t  zem_port \t=\t 9301 \t\r\n", "zem_port", "9301", 1},
      {"trailing blanks cut, inner kept", " sys_name =  a  b  \n", "sys_name", "a  b", 1},
      {"a comment is an unknown name", "#zem_port = 1\n", "zem_port", "9200", 0},
      {"the later line wins", "zem_port = 1\nzem_port = 2\n", "zem_port", "2", 1},
      {"last line without a line feed", "sys_name = x\nzem_port = 3", "zem_port", "3", 1},
      {"a refused value skips only its line", "zem_port = 99999999999\nsys_name = y\n",
       "zem_port", "9200", 1},
      {"a zero byte in the name", std::string("zem_port\0q = 9304\n", 18), "zem_port", "9200", 0},
      {"an empty value", "sys_name = a\nsys_name =\n", "sys_name", "", 1},
      {"an over-long name", std::string(70, 'a') + " = 1\n", "zem_port", "9200", 0},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty table, so a value that is not taken shows the default, e.g.
    // zem_port reads back as 9200.
    ptable::destroyAll();
    EXPECT_EQ(readText(c.file), c.result) << c.what;
    EXPECT_EQ(textOf(c.name), c.expected) << c.what;
  }

  ParamLine line;
  EXPECT_FALSE(parseParamLine("a=1", 3, &line));
  EXPECT_FALSE(parseParamLine("ab=\r\n", 5, &line));
  // With an empty value, the trailing CR LF does not count toward valueLength, which comes out as
  // 0.
  ASSERT_TRUE(parseParamLine("abc=\r\n", 6, &line));
  EXPECT_EQ(std::string(line.name, line.nameLength), "abc");
  EXPECT_EQ(line.valueLength, 0u);
}

TEST_F(ParamFile, OverlongLineIsSkippedWhole) {
  // Read in 319-character pieces, the tail of this line would be a line of its own.
  std::string longLine = "sys_name = " + std::string(308, 'x') + "zem_port = 9303" +
                         std::string(66, 'y');
  ASSERT_EQ(longLine.size(), 400u);
  // Only zem_tag_1 is taken, so the result is 1; neither sys_name nor the embedded zem_port
  // changes.
  EXPECT_EQ(readText(longLine + "\nzem_tag_1 = after\n"), 1);
  EXPECT_EQ(textOf("sys_name"), "");
  EXPECT_EQ(textOf("zem_port"), "9200");
  EXPECT_EQ(textOf("zem_tag_1"), "after");

  // 319 characters still make a line, 320 do not.
  EXPECT_EQ(readText(" zem_tag_2 = z" + std::string(305, ' ') + "\n"), 1);
  // One more blank makes 320 characters, so the line is dropped and the read reports 0.
  EXPECT_EQ(readText(" zem_tag_3 = z" + std::string(306, ' ') + "\n"), 0);
  EXPECT_EQ(textOf("zem_tag_2"), "z");
  EXPECT_EQ(textOf("zem_tag_3"), "");
}

TEST_F(ParamFile, SavedForm) {
  // Only names up to 13 characters are left: the column is 13 wide.
  int count = 0;
  // The longest visible name sets the column width. zemPortNumber has exactly 13 characters, so
  // its line starts with a single blank, and autoSync's with six.
  Param** all = ptable::getAll(&count);
  for (int i = 0; i < count; ++i) {
    if (std::strlen(all[i]->name()) > 13) all[i]->addFlags(PF_HIDDEN);
  }
  set("zem_port", "9300");
  set("sys_name", "two words");
  set("button_cnt", "5");  // volatile
  // A hidden parameter is left out of the file; the check below looks for " dns ".
  ptable::find("dns")->addFlags(PF_HIDDEN);
  ASSERT_EQ(ptable::save(path("/etc/params.dat").c_str()), 0);
  std::string file = slurp(path("/etc/params.dat"));
  EXPECT_NE(file.find("\n      autoSync = on\n"), std::string::npos);
  EXPECT_NE(file.find("\n zemPortNumber = 5\n"), std::string::npos);
  EXPECT_NE(file.find("\n      zem_port = 9300\n"), std::string::npos);
  EXPECT_NE(file.find("\n      sys_name = two words\n"), std::string::npos);
  EXPECT_EQ(file.find("button_cnt"), std::string::npos);
  EXPECT_EQ(file.find(" dns "), std::string::npos);

  // Every line: a blank, the name in 13 columns, " = ", the value; in table order.
  std::istringstream lines(file);
  std::string line, previous;
  int n = 0;
  while (std::getline(lines, line)) {
    // 17 = the leading blank + the 13-column name + " = "; the value starts at index 17.
    ASSERT_GE(line.size(), 17u) << line;
    EXPECT_EQ(line[0], ' ');
    EXPECT_EQ(line.substr(14, 3), " = ") << line;
    std::string name = line.substr(1, 13);
    name.erase(0, name.find_first_not_of(' '));
    // Comparing strings byte by byte, each name must sort after the one before, which also rules
    // out duplicates.
    EXPECT_GT(name, previous);
    Param* p = ptable::find(name.c_str());
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(line.substr(17), printed(p));
    previous = name;
    ++n;
  }
  // No saveable parameter may be missing: the line count must equal what countVisible reports for
  // PF_VOLATILE.
  EXPECT_EQ(n, ptable::countVisible(PF_VOLATILE));
  EXPECT_EQ(file.back(), '\n');
}

// resetModified returns the OR of the change classes collected and clears the marks, so an
// immediate second call returns 0.
TEST_F(ParamFile, ChangeClasses) {
  struct Case {
    const char* name;
    const char* value;
    int classes;
  } cases[] = {
      {"zem_port", "9300", 0x83},   {"dns_domain", "example.org", 0x83},
      {"zem_tag_1", "tag", 0x81},   {"ip_addr", "10.0.0.5", 0x85},
      {"usb_manu_1", "Maker", 0x80}, {"sw_features", "12", 0x80},
  };
  for (const Case& c : cases) {
    set(c.name, c.value);
    EXPECT_EQ(resetModified(), c.classes) << c.name;
    EXPECT_EQ(resetModified(), 0) << c.name;
  }
  set("zem_tag_1", "again");
  set("ip_addr", "10.0.0.6");
  // Classes from several changes combine: 0x81 | 0x85 = 0x85.
  EXPECT_EQ(resetModified(), 0x85);
}

// Port n drives output n-1, and zem_poff on switches the output off. A port beyond usb_ports_phy
// (port 3 of 2) and zem_poffdura_3 make no call.
TEST_F(ParamFile, PortPowerFollowsZemPoff) {
  struct Case {
    uint32_t ports;
    const char* name;
    const char* value;
    std::vector<std::string> calls;
  } cases[] = {
      {4, "zem_poff_3", "on", {"out 2 off"}},
      {4, "zem_poff_3", "off", {"out 2 on"}},
      {4, "zem_poff_1", "on", {"out 0 off"}},
      {4, "zem_poffdura_3", "5", {}},
      {2, "zem_poff_3", "on", {}},
      {20, "zem_poff_20", "on", {"out 19 off"}},
  };
  for (const Case& c : cases) {
    // The port count is read when the change is collected, so it must be set before resetModified.
    productParams().usb_ports_phy = c.ports;
    set(c.name, c.value);
    resetModified();
    EXPECT_EQ(fx_.calls, c.calls) << c.name << " " << c.value << " on " << c.ports;
    fx_.calls.clear();
  }
}

TEST_F(ParamFile, RelayRules) {
  struct Case {
    const char* ctrl;
    bool relayOn;
    const char* name;
    const char* value;
    std::vector<std::string> calls;
  } cases[] = {
      {"fix", true, "relay_ctrl", "stat", {"relay off"}},
      {"stat", true, "relay_ctrl", "fix", {"relay on"}},
      {"fix", false, "relay_ctrl", "eve", {"relay off"}},
      {"fix", false, "relay_on", "on", {"relay on"}},
      {"fix", true, "relay_on", "off", {"relay off"}},
      {"fix", false, "relay_eve_net", "neton", {}},
      {"stat", false, "relay_stat_net", "neton", {"relay off"}},
      {"stat", false, "relay_eve_net", "neton", {}},
      {"stat", false, "relay_on", "on", {}},
      {"eve", false, "relay_eve_net", "netoff", {"relay off"}},
      {"eve", false, "relay_stat_udis", "any", {}},
  };
  // Each case starts from a fresh table with relay_ctrl and relay_on set and collected. Only the
  // case's own change and relay_eves = 7 are pending when the calls are recorded.
  for (const Case& c : cases) {
    ptable::destroyAll();
    set("relay_ctrl", c.ctrl);
    set("relay_on", c.relayOn ? "on" : "off");
    settle();
    set("relay_eves", "7");
    set(c.name, c.value);
    resetModified();
    EXPECT_EQ(fx_.calls, c.calls) << c.ctrl << ": " << c.name << " " << c.value;
    // A change of relay_ctrl restarts the event count, which is collected with it.
    bool ctrlChanged = std::strcmp(c.name, "relay_ctrl") == 0;
    // Only a change of relay_ctrl brings relay_eves back to 0. The second collection returning 0
    // shows that this reset leaves no pending mark.
    EXPECT_EQ(textOf("relay_eves"), ctrlChanged ? "0" : "7") << c.name;
    EXPECT_EQ(resetModified(), 0) << c.name;
    fx_.calls.clear();
  }
}

// Each case first sets and collects the "before" value, then gives the fake its answers, so only
// the switch to "value" is recorded. Switching disp_sdc off clears all three card indicators, E2
// to E4 with 0x8.
TEST_F(ParamFile, DisplayRules) {
  struct Case {
    const char* name;
    const char* before;  // set and collected first
    const char* value;
    uint32_t display;
    int link;
    int card;
    std::vector<std::string> calls;
  } cases[] = {
      {"disp_def", "DS", "AB", 0, -1, 0, {"show AB 0"}},
      {"disp_pwr", "on", "off", 0, -1, 0, {"show E1 0x8"}},
      {"disp_pwr", "off", "on", 0, -1, 0, {}},
      {"disp_pwr", "off", "on", 2, -1, 0, {"show E1 0x26"}},
      {"disp_lnk", "on", "off", 0, -1, 0, {"show E5 0x8"}},
      {"disp_lnk", "off", "on", 0, -1, 0, {}},
      {"disp_lnk", "off", "on", 0, 0x11, 0, {}},
      {"disp_lnk", "off", "on", 0, 0x10, 0, {"show E5 0x24"}},
      {"disp_sdc", "on", "off", 0, -1, 0, {"show E2 0x8", "show E3 0x8", "show E4 0x8"}},
      {"disp_sdc", "off", "on", 0, -1, 0, {"show E4 0x24"}},
      {"disp_sdc", "off", "on", 0, -1, 1, {"show E2 0x24"}},
      {"disp_sdc", "off", "on", 0, -1, 2, {"show E3 0x24"}},
      {"disp_sdc", "off", "on", 0, -1, 3, {}},
  };
  for (const Case& c : cases) {
    set(c.name, c.before);
    settle();
    fx_.display = c.display;
    fx_.link = c.link;
    fx_.card = c.card;
    set(c.name, c.value);
    resetModified();
    EXPECT_EQ(fx_.calls, c.calls) << c.name << " " << c.value;
    fx_.calls.clear();
  }
}

TEST_F(ParamFile, TurnlockSwitchesSessionKeys) {
  const std::string file = path("/etc/params.dat");
  spill(file, " any_name = turnlock\n");
  // The file holds only any_name = turnlock; loading it switches sessKeys on and replaces the name
  // with "User".
  EXPECT_EQ(ptable::load(file.c_str()), 1);
  EXPECT_EQ(textOf("sessKeys"), "on");
  EXPECT_EQ(textOf("any_name"), "User");

  // With the keys already on the name stays.
  ptable::destroyAll();
  spill(file, " any_name = turnlock\n sessKeys = on\n");
  ptable::load(file.c_str());
  EXPECT_EQ(textOf("any_name"), "turnlock");

  // Without a file the rule still runs.
  ptable::destroyAll();
  set("any_name", "turnlock");
  // The missing file makes load return 0, yet the turnlock rule still runs on the value set in
  // memory.
  EXPECT_EQ(ptable::load(path("/etc/none.dat").c_str()), 0);
  EXPECT_EQ(textOf("sessKeys"), "on");
  EXPECT_EQ(textOf("any_name"), "User");
}

// Login in force without an administrator's password lets anyone in who types the name: the
// rule as a change sees it, and an upload that would leave it so has its sessKeys refused.
// A file read at the start is taken as it stands.
TEST_F(ParamFile, LoginNeedsAnAdministratorPassword) {
  struct Rule {
    const char* stored;    // admin_pwd
    bool sessKeys;         // as the change leaves it
    const char* adminPwd;  // as the change leaves it, null: the stored one
    // What loginWithoutPassword should return. Login off is never "without". "****" stands for the
    // stored password, so it is "without" only if the stored one is empty. An explicit "" empties
    // a stored password.
    bool without;
  } rules[] = {
      {"", false, nullptr, false},          {"", false, "", false},
      {"", true, nullptr, true},            {"", true, "", true},
      {"", true, "****", true},             {"", true, "adminpass1", false},
      {"adminpass1", true, nullptr, false}, {"adminpass1", true, "****", false},
      {"adminpass1", true, "", true},
  };
  for (const Rule& r : rules) {
    set("admin_pwd", r.stored);
    EXPECT_EQ(params::loginWithoutPassword(r.sessKeys, r.adminPwd), r.without)
        << "stored \"" << r.stored << "\", sessKeys " << r.sessKeys << ", admin_pwd "
        << (r.adminPwd ? r.adminPwd : "(stored)");
  }

  // An upload that would leave sessKeys on without a password has sessKeys refused, whatever the
  // order of the lines. A seven-character password is refused as well, so sessKeys stays off.
  // Emptying the password while login is on turns sessKeys off.
  struct Upload {
    const char* what;
    const char* sessKeys;  // stored before
    const char* adminPwd;  // stored before
    const char* lines;
    const char* sessKeysAfter;
    const char* adminPwdAfter;
    bool saved;  // the collection finds something to save
  } uploads[] = {
      {"login on alone", "off", "", " sessKeys = on\n", "off", "", false},
      {"with a password after it", "off", "", " sessKeys = on\n admin_pwd = adminpass1\n", "on",
       "adminpass1", true},
      {"with a password before it", "off", "", " admin_pwd = adminpass1\n sessKeys = on\n", "on",
       "adminpass1", true},
      {"with a password too short", "off", "", " sessKeys = on\n admin_pwd = short7x\n", "off",
       "", false},
      {"the password emptied while on", "on", "adminpass1", " admin_pwd =\n", "off", "", true},
      {"with a stored password", "off", "adminpass1", " sessKeys = on\n", "on", "adminpass1",
       true},
      {"on without a password from before, untouched", "on", "", " sys_contact = x\n", "on", "",
       true},
  };
  const std::string file = path("/upload.dat");
  for (const Upload& u : uploads) {
    set("sessKeys", u.sessKeys);
    set("admin_pwd", u.adminPwd);
    set("sys_contact", "");
    settle();
    spill(file, u.lines);
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // loadUpload takes the descriptor by pointer; the Upload test shows that it sets it to -1.
    ptable::loadUpload(&fd);
    EXPECT_EQ(textOf("sessKeys"), u.sessKeysAfter) << u.what;
    EXPECT_EQ(textOf("admin_pwd"), u.adminPwdAfter) << u.what;
    // CHG_SAVE in the collected classes says whether the upload left anything worth saving.
    EXPECT_EQ((resetModified() & CHG_SAVE) != 0, u.saved) << u.what;
  }

  // A stored file is read as it stands, login without a password too.
  ptable::destroyAll();
  // At start the stored file is taken as it stands: sessKeys stays on with an empty admin_pwd.
  spill(path("/etc/params.dat"), " sessKeys = on\n");
  ptable::load(path("/etc/params.dat").c_str());
  EXPECT_EQ(textOf("sessKeys"), "on");
  EXPECT_EQ(textOf("admin_pwd"), "");
}

TEST_F(ParamFile, PresetWithHiddenAndVolatileValues) {
  ProductParams& product = productParams();
  product = ProductParams{};
  product.product_id = 339;
  product.usb_ports_phy = 4;
  const std::string file = path("/etc/params.dat");
  spill(file,
            " button_cnt = 7\n sw_features = 999\n disp_def = AB\n zem_tag_9 = nine\n"
            " zem_tag_2 = two\n");
  // As at start: load, then the model's rules, then the first collection.
  EXPECT_EQ(ptable::load(file.c_str()), 1);
  // The same order as at start. Model 339's feature word 0x2b000 replaces sw_features' stored 999,
  // and without the display feature disp_def causes no call.
  setRuntimeEnv();
  resetModified();
  EXPECT_EQ(fx_.calls, std::vector<std::string>{}) << "no display on this model";
  // button_cnt keeps its loaded value in memory but, being volatile, is left out of the save
  // below.
  EXPECT_EQ(textOf("button_cnt"), "7");
  EXPECT_EQ(textOf("sw_features"), std::to_string(0x2b000));
  EXPECT_EQ(textOf("zem_tag_2"), "two");

  ASSERT_EQ(ptable::save(file.c_str()), 0);
  std::string saved = slurp(file);
  // After setRuntimeEnv, the volatile, not-saved, featureless and beyond-port-count parameters all
  // stay out of the saved file.
  for (const char* name : {"button_cnt", "sw_features", "disp_def", "zem_tag_9"})
    EXPECT_EQ(saved.find(std::string(" ") + name + " "), std::string::npos) << name;
  EXPECT_NE(saved.find(" zem_tag_2 = two\n"), std::string::npos);

  // Loaded again once hidden (the card copy's load), hidden names are skipped.
  spill(file, " zem_tag_9 = other\n zem_tag_4 = four\n");
  ptable::load(file.c_str());
  EXPECT_EQ(textOf("zem_tag_4"), "four");
  // zem_tag_9, past the model's 4 ports, is no longer returned by find, so its line is skipped.
  EXPECT_EQ(textOf("zem_tag_9"), "<none>");
}

TEST_F(ParamFile, HashedValuesOutsideUploads) {
  Param* pwd = ptable::find("any_pwd");
  pwd->addFlags(PF_HASHED);
  char hash[64];
  ASSERT_EQ(makeHash("secret12", -1, hash), 1);
  auto stored = [&] { return static_cast<StringParam*>(pwd)->text(); };

  // The file holds the hash: it is taken as it stands.
  EXPECT_EQ(readText(std::string(" any_pwd = ") + hash + "\n"), 1);
  EXPECT_EQ(stored(), hash);
  EXPECT_TRUE(checkHash("secret12", -1, stored().c_str()));
  EXPECT_TRUE(pwd->flags() & PF_HASHED);

  // An upload carries clear text: it is hashed.
  EXPECT_EQ(readText(" any_pwd = other123\n", 1), 1);
  EXPECT_NE(stored(), "other123");
  EXPECT_TRUE(checkHash("other123", -1, stored().c_str()));
  EXPECT_TRUE(pwd->flags() & PF_HASHED);
}

TEST_F(ParamFile, Upload) {
  const std::string file = path("/upload.dat");
  spill(file, " zem_port = 9400\n");
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ptable::loadUpload(&fd), 1);
  // The descriptor is consumed: loadUpload sets it to -1 after a successful load.
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(textOf("zem_port"), "9400");
  fd = -1;
  EXPECT_EQ(ptable::loadUpload(&fd), -1);
  // Opened write-only, the file cannot be read. loadUpload still returns -1 and sets fd to -1, as
  // it does for an fd that is already -1.
  fd = open(file.c_str(), O_WRONLY);  // cannot be read: consumed all the same
  EXPECT_EQ(ptable::loadUpload(&fd), -1);
  EXPECT_EQ(fd, -1);
}

// The card copy needs all three conditions: the card feature bit in sw_features, autoSync on, and
// card state 3. 0x6ab000 carries the bit and 0x2b000 does not.
TEST_F(ParamFile, CardCopyUnderItsThreeConditions) {
  struct Case {
    uint32_t features;
    const char* autoSync;
    int card;
    bool copied;
  } cases[] = {
      {FEATURE_CARD, "on", 3, true},
      {0x6ab000, "on", 3, true},
      {0x2b000, "on", 3, false},
      {FEATURE_CARD, "off", 3, false},
      {FEATURE_CARD, "on", 2, false},
      {FEATURE_CARD, "on", 0, false},
  };
  const std::string file = path("/etc/params.dat");
  const std::string card = path("/var/slot1/params.dat");
  for (const Case& c : cases) {
    // Removed before each save so exists() reflects only the save made in this case.
    unlink(card.c_str());
    static_cast<IntParam*>(ptable::find("sw_features"))->setInRange(c.features);
    set("autoSync", c.autoSync);
    fx_.card = c.card;
    fx_.calls.clear();
    ASSERT_EQ(ptable::save(file.c_str()), 0);
    EXPECT_EQ(exists(card), c.copied) << c.features << c.autoSync << c.card;
    if (c.copied) {
      EXPECT_EQ(slurp(card), slurp(file));
      EXPECT_EQ(fx_.calls, std::vector<std::string>{"status log /var/slot1"});
    } else {
      EXPECT_TRUE(fx_.calls.empty());
    }
  }
  // No card folder: the copy fails and says so.
  static_cast<IntParam*>(ptable::find("sw_features"))->setInRange(FEATURE_CARD);
  set("autoSync", "on");
  fx_.card = 3;
  // With the card folder gone, save returns -1 and names the card path on stderr.
  ASSERT_EQ(std::system(("rm -rf '" + path("/var/slot1") + "'").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ptable::save(file.c_str()), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(card), std::string::npos);
}

TEST_F(ParamFile, FactoryReset) {
  const std::string file = path("/etc/params.dat");
  const std::string card = path("/var/slot1/params.dat");
  const std::string backup = path("/var/slot1/params.bup");
  // Each round recreates both files. With autoSync on, the card file is moved to params.bup; with
  // it off, the card file stays. The main file is removed either way.
  for (const char* autoSync : {"on", "off"}) {
    spill(file, "x");
    spill(card, "card");
    unlink(backup.c_str());
    set("autoSync", autoSync);
    EXPECT_EQ(ptable::factoryReset(), 1);
    EXPECT_FALSE(exists(file));
    bool on = std::strcmp(autoSync, "on") == 0;
    EXPECT_EQ(exists(card), !on) << autoSync;
    EXPECT_EQ(exists(backup), on) << autoSync;
  }
  // Nothing is left to remove after the loop, so the reset reports 0.
  EXPECT_EQ(ptable::factoryReset(), 0);
}

TEST_F(ParamFile, CommitSavesOnlyWhatMustBeSaved) {
  const std::string file = path("/etc/params.dat");
  set("usb_manu_1", "Maker");
  // Class 0x80 alone returns from commit without writing the file; 0x83 includes the save.
  EXPECT_EQ(ptable::commit(), 0x80);
  EXPECT_FALSE(exists(file));
  set("zem_port", "9301");
  EXPECT_EQ(ptable::commit(), 0x83);
  EXPECT_NE(slurp(file).find(" zem_port = 9301\n"), std::string::npos);
}

TEST_F(ParamFile, SaveFailsWhenTheFolderIsMissing) {
  const std::string file = path("/nowhere/params.dat");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ptable::save(file.c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(file), std::string::npos) << err;
}

TEST_F(ParamFile, SaveFollowsALinkToItsFile) {
  mkdir(path("/flash").c_str(), 0700);
  spill(path("/flash/params.dat"), "old");
  // /etc/params.dat becomes a link to /flash/params.dat. The save must write through it and leave
  // the link in place, as lstat checks.
  ASSERT_EQ(symlink(path("/flash/params.dat").c_str(), path("/etc/params.dat").c_str()), 0);
  set("zem_port", "9305");
  ASSERT_EQ(ptable::save(path("/etc/params.dat").c_str()), 0);
  struct stat st;
  ASSERT_EQ(lstat(path("/etc/params.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(slurp(path("/flash/params.dat")).find(" zem_port = 9305\n"), std::string::npos);
}

// A value of the parameter's class that differs from its default; "" when the
// class offers none.
std::string otherValue(const params_defs::ParamDef& d, Param* p) {
  // The value depends on the parameter's class: something that reads back differently from the
  // current value and that the parameter accepts.
  switch (d.cls) {
    case ParamClass::Int: {
      int32_t current = static_cast<IntParam*>(p)->value();
      // Without limits, the code alternates between two fixed numbers. With limits it takes max,
      // or min when the current value already is max, e.g. range 0..10 with current 10 gives "0".
      if (d.limits == nullptr) return current == -1234567 ? "7654321" : "-1234567";
      return std::to_string(current == d.limits->max ? d.limits->min : d.limits->max);
    }
    case ParamClass::Bool:
      return p->isOn() ? "off" : "on";
    case ParamClass::Text: {
      if (std::strcmp(d.name, "disp_def") == 0) return "AB";
      // Without limits, the code assumes a length of 64 bytes.
      size_t max = d.limits ? static_cast<size_t>(d.limits->max) : 64;
      // Inner blanks, "=", "#" and two-byte UTF-8, up to the limit exactly.
      static const char* const pieces[] = {"K", " ", "=", "#", "\xc3\xa4", "x", "\xe2\x82\xac"};
      std::string s;
      for (size_t i = 0;; ++i) {
        const char* piece = pieces[i % 7];
        // The +1 keeps the loop below max, so at least one 'z' is appended and the value never
        // ends in a blank, which a read would cut. No multi-byte piece is split. With max 4: "K",
        // " ", "=", then "#" would need 5, so the result is "K =z".
        if (s.size() + std::strlen(piece) + 1 > max) break;
        s += piece;
      }
      while (s.size() < max) s += 'z';
      if (!s.empty() && s.front() == ' ') s.front() = 'Q';
      return s;
    }
    case ParamClass::List: {
      auto* list = static_cast<P3List*>(p);
      // The search runs from the last option down. It skips the current selection and "optgroup"
      // entries, and takes an option only if indexOf finds it at that same index, so an option
      // whose value repeats an earlier one is not used.
      for (int i = list->count() - 1; i >= 0; --i) {
        const char* v = list->options()[i].value;
        if (i != list->selection() && std::strcmp(v, "optgroup") != 0 &&
            list->indexOf(v) == i)
          return v;
      }
      return "";
    }
    case ParamClass::Ip4:
      return "10.20.30.40";
    case ParamClass::Ip6:
      return "2001:db8::42";
    case ParamClass::Mac:
      return "02:1a:2b:3c:4d:5e";
  }
  return "";
}

TEST_F(ParamFile, RoundTripOfEveryParameter) {
  ProductParams& product = productParams();
  product = ProductParams{};
  product.product_id = 353;
  product.usb_ports_phy = 10;
  product.countU = 10;

  int count = 0;
  Param** all = ptable::getAll(&count);
  // The table is expected to hold 790 parameters.
  ASSERT_EQ(count, 790);
  std::vector<std::string> defaults(count), values(count);
  // Defaults are recorded before setRuntimeEnv, which may change some values for this model.
  for (int i = 0; i < count; ++i) defaults[i] = printed(all[i]);
  setRuntimeEnv();
  int changed = 0;
  for (int i = 0; i < count; ++i) {
    std::string v = otherValue(kDefs[i], all[i]);
    // The length is passed explicitly, so multi-byte text is set with its exact byte count.
    if (!v.empty()) all[i]->set(v.c_str(), static_cast<int>(v.size()));
    values[i] = printed(all[i]);
    if (values[i] != defaults[i]) {
      ++changed;
    } else {
      ADD_FAILURE() << kDefs[i].name << " kept its default";
    }
  }
  // Every parameter, not-saved ones included, must take the new value.
  EXPECT_EQ(changed, count);

  const std::string first = path("/etc/first.dat");
  const std::string second = path("/etc/second.dat");
  ASSERT_EQ(ptable::save(first.c_str()), 0);

  ptable::destroyAll();
  // setRuntimeEnv runs before load, as at start. Not-saved parameters then show their defaults,
  // except sw_features, which carries this model's features.
  setRuntimeEnv();
  EXPECT_EQ(ptable::load(first.c_str()), 1);
  all = ptable::getAll(&count);
  int saved = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t f = all[i]->flags();
    if (f & PF_NOTSAVED) {
      if (std::strcmp(all[i]->name(), "sw_features") != 0) {
        EXPECT_EQ(printed(all[i]), defaults[i]) << all[i]->name();
      }
    } else {
      EXPECT_EQ(printed(all[i]), values[i]) << all[i]->name();
      ++saved;
    }
  }
  // Every parameter read back with its new value is one that was saved, so the count must match
  // countVisible for PF_VOLATILE.
  EXPECT_EQ(saved, ptable::countVisible(PF_VOLATILE));
  ASSERT_EQ(ptable::save(second.c_str()), 0);
  // Saving the reloaded table must reproduce the first file byte for byte.
  EXPECT_EQ(slurp(second), slurp(first));
}

}  // namespace
