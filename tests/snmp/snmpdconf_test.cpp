// /var/snmpd.conf from the parameters, byte for byte against the files in golden/, with the
// trap counters and flag it implies; the quoting of texts the library's reader would take
// differently; the whole-file write. Product 353's identity, in a temporary root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "notify/notify.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"
#include "product_root.h"
#include "snmp/snmpdconf.h"

namespace fs = std::filesystem;

namespace {

using pmxtest::slurp;

// Product 353 with its /var, for this suite alone: the system objects' tests beside it run
// without a root.
class Product353 : public pmxtest::ProductRoot {
 public:
  // The product fixture "353" of the product root.
  Product353() : ProductRoot("353") {}

 protected:
  // Runs once the root exists. It creates the /var where the file is written, reads the product
  // parameters and sets the agent port to 161 for the files compared below.
  void ready() override {
    fs::create_directories(root() + "/var");
    readProductParams(productParams());
    snmpPort = 161;
  }
};

class SnmpdConf : public testing::Test {
 protected:
  // One root serves the whole suite. ProductRoot's SetUp and TearDown are called by hand because
  // it is not the test fixture here.
  static void SetUpTestSuite() {
    root_ = new Product353;
    root_->SetUp();
  }
  static void TearDownTestSuite() {
    root_->TearDown();
    delete root_;
  }
  // Each test, and each golden case, which calls SetUp again, starts from default parameters with
  // no file left from before.
  void SetUp() override {
    ptable::destroyAll();
    ptable::build();
    setRuntimeEnv();
    fs::remove(file());
  }

  // A failed ASSERT here returns only from this helper, not from the test. A set that returns 0
  // counts as refused.
  static void set(const char* name, const char* value) {
    Param* p = ptable::find(name);
    ASSERT_NE(p, nullptr) << name;
    ASSERT_NE(p->set(value, -1), 0) << name << " = " << value;
  }
  static std::string file() { return root_->root() + "/var/snmpd.conf"; }

  static inline Product353* root_;
};

std::string golden(const std::string& name) {
  return std::string(std::getenv("PMX_SOURCE_DIR")) + "/tests/snmp/golden/" + name;
}

TEST_F(SnmpdConf, GoldenFiles) {
  // Each case gives the golden file's name, the parameters to set, the expected trapsOut[0] and
  // [1] after the write, and the expected flag.
  const struct {
    const char* golden;
    std::vector<std::pair<const char*, const char*>> params;
    int counters[2];
    uint8_t flag;
  } cases[] = {
      {"defaults.conf", {}, {-1, -1}, 0},
      {"v1_only.conf",
       {{"snmpv3", "off"}, {"ipv6", "off"}, {"sys_name", "Lab printer"},
        {"sys_contact", "ops@example.com"}, {"sys_descr", "Room 2"}},
       {-1, -1}, 0},
      {"read_only.conf", {{"snmpv1_ronly", "on"}}, {-1, -1}, 0},
      {"admin_auth.conf", {{"admin_pwd", "secretpw1"}, {"any_rights", "---"}}, {-1, -1}, 0},
      {"admin_priv.conf",
       {{"admin_pwd", "secretpw1"}, {"admin_hash", "sha"}, {"admin_cipher", "aes"},
        {"admin_passphrase", "phrase123"}, {"any_pwd", "userpass1"}, {"any_cipher", "des"},
        {"snmpv1", "off"}},
       {-1, -1}, 0},
      {"empty_user.conf", {{"any_name", ""}, {"admin_rights", "readonly"}}, {-1, -1}, 0},
      {"trap_sinks.conf",
       {{"trapto_1", "192.0.2.1"}, {"trapto_2", "198.51.100.7"}, {"trapcommu_2", ""}},
       {0, -1}, 1},
      {"quoting.conf",
       {{"admin_name", "a b"}, {"admin_pwd", "it's a \\pw"}, {"admin_cipher", "des"},
        {"admin_passphrase", "say \"hi\" \\o/"}, {"any_name", "q\"u\\o"},
        {"snmpv1_community", "x y"}, {"trapto_1", "192.0.2.1"}, {"trapcommu_1", "t c"},
        {"trapto_2", "192.0.2.2"}, {"trapcommu_2", "it's\\"}},
       {-1, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    SetUp();
    for (const auto& [name, value] : c.params) set(name, value);
    // The counters are preset to 5 so each case shows the write sets them: -1 without a sink, 0
    // with one.
    trapsOut[0] = trapsOut[1] = 5;
    uint8_t flag = 0;
    ASSERT_EQ(writeSnmpdConf(flag), 1);
    const std::string text = slurp(file());
    // With PMX_UPDATE_GOLDEN set, the golden file is rewritten from this output before it is
    // compared.
    if (std::getenv("PMX_UPDATE_GOLDEN")) std::ofstream(golden(c.golden)) << text;
    EXPECT_EQ(text, slurp(golden(c.golden)));
    EXPECT_EQ(trapsOut[0].load(), c.counters[0]);
    EXPECT_EQ(trapsOut[1].load(), c.counters[1]);
    EXPECT_EQ(flag, c.flag);
    // The file is written with mode 0600, and no .tmp file is left behind.
    struct stat st{};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(file() + ".tmp"));
  }
}

// A blank inside a trap community drops that sink: no trapsink line, counter -1, flag untouched,
// and a single message on stderr.
TEST_F(SnmpdConf, TrapCommunityWithABlankWritesNoSinkAndSaysSo) {
  set("trapto_1", "192.0.2.1");
  set("trapcommu_1", "two\twords");
  uint8_t flag = 0;
  testing::internal::CaptureStderr();
  ASSERT_EQ(writeSnmpdConf(flag), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(file()).find("trapsink"), std::string::npos);
  EXPECT_EQ(trapsOut[0].load(), -1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(err, "writeSnmpdConf: trapcommu_1 has a blank: no trap sink 1\n");
}

// The flag is decided once: a later file without trap target does not clear it, while the
// counters follow each file.
TEST_F(SnmpdConf, FlagIsNeverClearedCountersFollowEachFile) {
  // The flag starts at 1 and the counter at 3. A file without a target leaves the flag at 1 but
  // sets the counter to -1, and a later target sets it to 0.
  uint8_t flag = 1;
  trapsOut[0] = 3;
  ASSERT_EQ(writeSnmpdConf(flag), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(trapsOut[0].load(), -1);
  set("trapto_1", "192.0.2.1");
  trapsOut[0] = 3;
  ASSERT_EQ(writeSnmpdConf(flag), 1);
  EXPECT_EQ(trapsOut[0].load(), 0);
}

TEST_F(SnmpdConf, FailedWriteKeepsTheOldFileCountersAndFlag) {
  uint8_t flag = 0;
  ASSERT_EQ(writeSnmpdConf(flag), 1);
  const std::string before = slurp(file());
  set("trapto_1", "192.0.2.1");
  set("snmpv1_community", "other");
  trapsOut[0] = 7;
  // A folder at the temporary path makes the write fail before the file is replaced. The old text,
  // counter 7 and flag 0 all stay, and the call returns 0.
  fs::create_directory(file() + ".tmp");  // the temporary file cannot be made
  testing::internal::CaptureStderr();
  EXPECT_EQ(writeSnmpdConf(flag), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  fs::remove(file() + ".tmp");
  EXPECT_EQ(slurp(file()), before);
  EXPECT_EQ(trapsOut[0].load(), 7);
  EXPECT_EQ(flag, 0);
}

// Each row gives the text, quote character, quoted flag and expected word. Unquoted, a word is
// wrapped in double quotes only when it has a blank, a quote or a backslash. Quoted, it is always
// wrapped in the quote character. Backslashes and that quote character are escaped.
TEST(SnmpdConfWord, QuotedOnlyWhenTheReaderNeedsIt) {
  const struct {
    const char* text;
    char quote;
    bool quoted;
    const char* word;
  } rows[] = {
      {"vexrol", '"', false, "vexrol"},
      {"x y", '"', false, "\"x y\""},
      {"tab\there", '"', false, "\"tab\there\""},
      {"it's", '"', false, "\"it's\""},
      {"a\\b", '"', false, "\"a\\\\b\""},
      {"q\"", '"', false, "\"q\\\"\""},
      {"pass", '\'', true, "'pass'"},
      {"", '\'', true, "''"},
      {"it's a \\pw", '\'', true, "'it\\'s a \\\\pw'"},
      {"say \"hi\"", '\'', true, "'say \"hi\"'"},
  };
  for (const auto& r : rows) EXPECT_EQ(snmpdConfWord(r.text, r.quote, r.quoted), r.word) << r.text;
}

}  // namespace
