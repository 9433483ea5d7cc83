// The parameter file through real processes: pmx's first and later starts on
// each product, saves killed at random moments, and saves that cannot write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "params/paramdefs.h"
#include "params/pfile.h"
#include "params/ptable.h"
#include "saver_rounds.h"
#include "support/files.h"
#include "support/param_text.h"

using namespace std::chrono_literals;

namespace {

using pmxtest::slurp;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

using pmxtest::printed;

struct Line {
  std::string name;
  std::string value;
};

// Takes the file apart, checking the form of every line: a blank, the name
// right-aligned in the column of the longest name, " = ", the value, LF.
std::vector<Line> parseFile(const std::string& file) {
  std::vector<Line> lines;
  std::vector<std::string> raw;
  size_t width = 0;
  std::istringstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    raw.push_back(line);
    size_t start = line.find_first_not_of(' ');
    size_t end = line.find(" = ");
    if (start == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << "line without a name: " << line;
      continue;
    }
    lines.push_back({line.substr(start, end - start), line.substr(end + 3)});
    width = std::max(width, end - start);
  }
  EXPECT_FALSE(file.empty());
  if (!file.empty()) {
    EXPECT_EQ(file.back(), '\n');
  }
  for (size_t i = 0; i < raw.size() && i < lines.size(); ++i) {
    EXPECT_EQ(raw[i].find(" = "), width + 1) << raw[i];
    EXPECT_EQ(raw[i][0], ' ') << raw[i];
  }
  return lines;
}

// ------------------------------------------------------------ pmx starts

struct Model {
  int id;
  uint32_t features;  // the feature word of the model
  int ports;          // after the correction
  int countU;         // "U"s in the identity's device types
  bool wifiHidden;
  const char* correction;  // the line of a port-count correction
};

void PrintTo(const Model& m, std::ostream* out) { *out << "product " << m.id; }

const Model kModels[] = {
    {326, 0x0, 4, 4, false, nullptr},
    {330, 0x4000, 1, 1, true, nullptr},
    {332, 0x2b000, 8, 4, false, "setRuntimeEnv BugFix KOVA8 force usb_port_phy -> 8"},
    {337, 0xb000, 2, 2, false, nullptr},
    {339, 0x2b000, 4, 4, false, nullptr},
    {345, 0x1b000, 1, 4, false, "setRuntimeEnv BugFix KOVA1 force usb_port_phy -> 1"},
    {353, 0x3eb000, 10, 10, false, nullptr},
    {357, 0x4000, 2, 2, true, nullptr},
    {365, 0x6ab000, 2, 2, false, nullptr},
};

// The model's parameters: what exists with its feature bits and port count,
// less the volatile ones, remote syslog everywhere, the daily restart below
// 8 ports and wifi where the model hides it.
bool expectedOn(const Model& m, const params_defs::ParamDef& d) {
  const std::string name = d.name;
  if (d.flags & (PF_VOLATILE | PF_NEVER)) return false;
  if ((d.flags & PF_FEATURES & ~m.features) != 0) return false;
  if (d.flags & PF_PORTINDEXED) {
    if (std::atoi(name.substr(name.rfind('_') + 1).c_str()) > m.ports) return false;
  }
  if (name == "syslog" || name == "syslog_ipa" || name == "syslog_upo") return false;
  if (name == "dailyrestart" && m.ports < 8) return false;
  if (name == "wifi" && m.wifiHidden) return false;
  return true;
}

std::string pmx() { return std::string(PMX_BUILD_DIR) + "/pmx"; }

// The notification task keeps the program running: once the file holds what
// the start writes, it is stopped as the start script would stop it.
int stopOnceSaved(Child& child, const std::string& file, const std::string& text) {
  for (int i = 0; i < 2000 && slurp(file).find(text) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  child.signal(SIGTERM);
  return child.wait(std::chrono::seconds(20));
}

class ProductStart : public testing::TestWithParam<Model> {};

TEST_P(ProductStart, WritesTheModelsFileAndCountsStarts) {
  const Model& m = GetParam();
  const pmxtest::TempDir temp{"pfile_it."};
  const std::string root = temp.path();
  const std::string fixture =
      std::string(PMX_SOURCE_DIR) + "/tests/fixtures/products/" + std::to_string(m.id);
  ASSERT_EQ(std::system(("cp -r '" + fixture + "/.' '" + root + "'").c_str()), 0);
  mkdir((root + "/etc").c_str(), 0700);
  // No GPIO driver: the models without mail then end right after start-up.
  mkdir((root + "/sim").c_str(), 0700);
  std::ofstream(root + "/sim/gpio.conf") << "present = 0\n";
  const std::string file = root + "/etc/params.dat";

  Child first(inOwnNetwork({pmx()}), {"PMX_SIM=1", "PMX_ROOT=" + root, "KickOff=0"});
  ASSERT_EQ(stopOnceSaved(first, file, " life = 1\n"), 0) << first.err();
  const std::vector<std::string> corrections = linesWith(first.err(), "BugFix");
  if (m.correction != nullptr) {
    EXPECT_EQ(corrections, std::vector<std::string>{m.correction});
  } else {
    EXPECT_TRUE(corrections.empty()) << first.err();
  }
  const std::string once = slurp(file);

  // Name by name in table order, each with its default value.
  std::vector<Line> lines = parseFile(once);
  ptable::destroyAll();
  std::vector<Line> expected;
  int count = 0;
  Param** all = ptable::getAll(&count);
  for (int i = 0; i < count; ++i) {
    if (!expectedOn(m, params_defs::kDefs[i])) continue;
    std::string value = printed(all[i]);
    if (std::strcmp(all[i]->name(), "life") == 0) value = "1";
    if (std::strcmp(all[i]->name(), "zemPortNumber") == 0) value = std::to_string(m.countU);
    expected.push_back({all[i]->name(), value});
  }
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].name, expected[i].name) << "line " << i;
    EXPECT_EQ(lines[i].value, expected[i].value) << lines[i].name;
  }

  // What the acceptance names, spelt out.
  std::set<std::string> names;
  for (const Line& l : lines) names.insert(l.name);
  EXPECT_FALSE(names.count("syslog") || names.count("syslog_ipa") || names.count("syslog_upo"));
  EXPECT_EQ(names.count("dailyrestart"), m.ports >= 8 ? 1u : 0u);
  EXPECT_TRUE(names.count("zem_tag_" + std::to_string(m.ports)));
  EXPECT_FALSE(names.count("zem_tag_" + std::to_string(m.ports + 1)));
  EXPECT_EQ(names.count("disp_def"), (m.features & 0x40000) ? 1u : 0u);
  EXPECT_EQ(names.count("beepLnk"), (m.features & 0x100000) ? 1u : 0u);
  EXPECT_EQ(names.count("relay_ctrl"), (m.features & 0x400000) ? 1u : 0u);
  EXPECT_EQ(names.count("autoSync"), (m.features & 0x200000) ? 1u : 0u);
  if (m.id == 357) {
    EXPECT_FALSE(names.count("wifi"));
  }

  // A second start counts life up and leaves everything else as it was.
  Child second(inOwnNetwork({pmx()}), {"PMX_SIM=1", "PMX_ROOT=" + root, "KickOff=1"});
  ASSERT_EQ(stopOnceSaved(second, file, " life = 2\n"), 0) << second.err();
  std::string twice = slurp(file);
  size_t at = once.find(" life = 1\n");
  ASSERT_NE(at, std::string::npos);
  std::string expectedTwice = once;
  expectedTwice.replace(at, 10, " life = 2\n");
  EXPECT_EQ(twice, expectedTwice);
  EXPECT_FALSE(exists(file + ".tmp"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ProductStart, testing::ValuesIn(kModels),
                         [](const testing::TestParamInfo<Model>& info) {
                           return "p" + std::to_string(info.param.id);
                         });

// ------------------------------------------------------ killed during saves

// The file a complete save of a round writes.
std::string fileOfRound(int round, const std::string& scratch) {
  ptable::destroyAll();
  applySaverRound(round);
  EXPECT_EQ(ptable::save(scratch.c_str()), 0);
  return slurp(scratch);
}

TEST(ParamSave, SigkillLeavesOneCompleteFile) {
  const pmxtest::TempDir temp{"pfile_it."};
  const std::string dir = temp.path();
  const std::string file = dir + "/params.dat";
  const std::string scratch = dir + "/scratch.dat";
  const std::string helper = std::string(PMX_BUILD_DIR) + "/tests/params/params_saver";
  fileOfRound(0, file);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, 20000);  // microseconds
  int lastRound = 0;
  for (int kill = 0; kill < 150; ++kill) {
    // Killed at a random moment after its first complete save.
    Child saver({helper, file});
    auto end = std::chrono::steady_clock::now() + 10s;
    while (saver.out().find("saved") == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(200us);
    ASSERT_NE(saver.out().find("saved"), std::string::npos) << saver.err();
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    saver.signal(SIGKILL);
    ASSERT_EQ(saver.wait(10s), 128 + SIGKILL) << saver.err();

    const std::string bytes = slurp(file);
    ptable::destroyAll();
    FILE* in = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
    ASSERT_EQ(ptable::read(in, 0), 1) << "kill " << kill;
    std::fclose(in);
    const int round = static_cast<IntParam*>(ptable::find("life"))->value();
    ASSERT_GT(round, lastRound) << "kill " << kill;
    ASSERT_EQ(bytes, fileOfRound(round, scratch)) << "kill " << kill << " round " << round;
    lastRound = round;
  }
  ptable::destroyAll();
}

// ------------------------------------------------------- writes that fail

// In a child process: saves once, makes further writes fail (a full file
// system or a file-size limit), saves again. The exit code says what went
// wrong (0: nothing).
int failingSave(const std::string& dir, bool fullFileSystem) {
  const std::string etc = dir + "/etc";
  const std::string file = etc + "/params.dat";
  int err = open((dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err < 0 || dup2(err, 2) < 0) return 10;
  if (fullFileSystem) {
    if (unshare(CLONE_NEWNS) != 0) return 11;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 12;
    if (mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=64k") != 0) return 13;
  }
  ptable::destroyAll();
  ptable::find("sys_name")->set("first", -1);
  if (ptable::save(file.c_str()) != 0) return 14;
  const std::string before = slurp(file);

  if (fullFileSystem) {
    int fill = open((etc + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    char block[512] = {};
    while (write(fill, block, sizeof block) > 0) {
    }
    close(fill);
  } else {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{before.size() / 2, before.size() / 2};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 15;
  }
  ptable::find("sys_name")->set("second", -1);
  if (ptable::save(file.c_str()) != -1) return 1;
  if (slurp(file) != before) return 2;
  if (exists(file + ".tmp")) return 3;
  return 0;
}

TEST(ParamSave, FailedWriteKeepsTheOldFile) {
  for (bool fullFileSystem : {false, true}) {
    const pmxtest::TempDir temp{"pfile_it."};
    const std::string dir = temp.path();
    mkdir((dir + "/etc").c_str(), 0700);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(failingSave(dir, fullFileSystem));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const std::string err = slurp(dir + "/err.txt");
    EXPECT_EQ(WEXITSTATUS(status), 0) << (fullFileSystem ? "full tmpfs: " : "size limit: ") << err;
    EXPECT_NE(err.find(dir + "/etc/params.dat"), std::string::npos) << err;
  }
}

}  // namespace
