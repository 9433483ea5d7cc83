// The program on the simulated front panel: the reset button, the power
// inputs on the display and the card reader of product 337, read back from
// the stand-in's journal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "child.h"
#include "files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using pmxtest::slurp;

// An appliance root holding a product's identity and the stand-in's settings.
struct Appliance {
  const pmxtest::TempDir temp{"pmx-panel."};
  const std::string root = temp.path();

  Appliance(int product, const std::string& gpioConf) {
    fs::copy(std::string(PMX_SOURCE_DIR) + "/tests/fixtures/products/" + std::to_string(product),
             root, fs::copy_options::recursive);
    fs::create_directories(root + "/sim");
    fs::create_directories(root + "/etc");
    settings(gpioConf);
  }

  void settings(const std::string& text) { std::ofstream(root + "/sim/gpio.conf") << text; }
  std::string journal() { return slurp(root + "/sim/gpio.log"); }
  std::string params() { return slurp(root + "/etc/params.dat"); }

  Child start(const char* kickOff) {
    return Child(inOwnNetwork({std::string(PMX_BUILD_DIR) + "/pmx"}),
                 {"PMX_SIM=1", "PMX_ROOT=" + root, std::string("KickOff=") + kickOff});
  }
  // Waits until the journal holds text after position from; its position or npos.
  size_t await(const std::string& text, size_t from = 0, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      size_t at = journal().find(text, from);
      if (at != std::string::npos) return at;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::string::npos;
  }
  void press(const std::string& bytes) {
    int fd = ::open((root + "/dev/button0").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
  }
};

// The status LED request that ends the start sequence, once the buttons are set.
constexpr const char* kStarted = " led 0x00000002 0x00000015 0x000003ff 0x00000001 0x000000fa\n";

int stop(Child& c) {
  c.signal(SIGTERM);
  return c.wait(20s);
}

TEST(Panel, ResetButtonRestoresTheFactoryDefaultsAndRestartsCold) {
  Appliance a(326, "");
  std::ofstream(a.root + "/etc/params.dat") << " life = 4\n zem_port = 9300\n";
  {
    Child c = a.start("0");
    ASSERT_NE(a.await(kStarted), std::string::npos) << c.err();
    ASSERT_NE(a.params().find(" life = 5\n"), std::string::npos);
    std::this_thread::sleep_for(200ms);  // the task opens the buttons
    a.press("11");
    EXPECT_EQ(c.wait(20s), 2) << c.err();  // cold restart
    EXPECT_FALSE(fs::exists(a.root + "/etc/params.dat"));
  }
  // The next start begins from the defaults.
  Child next = a.start("1");
  ASSERT_NE(a.await(kStarted, a.journal().size()), std::string::npos);
  const std::string saved = a.params();
  EXPECT_NE(saved.find(" life = 1\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("9300"), std::string::npos);
  EXPECT_EQ(stop(next), 0);
}

TEST(Panel, ResetOnTheDisplayVariantKeepsTheRestartMode) {
  Appliance a(353, "");
  Child c = a.start("1");
  ASSERT_NE(a.await(kStarted), std::string::npos) << c.err();
  std::this_thread::sleep_for(200ms);
  a.press("1");
  EXPECT_EQ(c.wait(20s), 0) << c.err();
  EXPECT_FALSE(fs::exists(a.root + "/etc/params.dat"));
  // "RS" locks the display for the stop.
  EXPECT_NE(a.journal().find(" display RS 0x52005300 0x0000000b 0x0000000f 0x00000001 0x000000c8\n"),
            std::string::npos);
}

TEST(Panel, MissingPowerShowsE1) {
  Appliance a(353, "inputs = 2\n");
  Child c = a.start("1");
  EXPECT_NE(a.await(" display E1. 0x4500312e 0x0000000b 0x0000000f 0x00000001 0x000000c8\n"),
            std::string::npos)
      << c.err();
  // Power back: the code goes, the default text comes back.
  const size_t from = a.journal().size();
  a.settings("inputs = 3\n");
  EXPECT_NE(a.await(" display DS 0x44005300 ", from), std::string::npos);
  EXPECT_EQ(stop(c), 0);
}

TEST(Panel, CardReaderLightsPortOne) {
  Appliance a(337, "card = 1\n");
  Child c = a.start("1");
  ASSERT_NE(a.await(kStarted), std::string::npos) << c.err();
  // Port 1's LED (lines 8 and 16) in the first colour once the start sequence is over.
  std::this_thread::sleep_for(1500ms);
  const std::string lit = "led 0x00010100 0x00000100 0x00000000 0x00000000 0x00000000\n";
  std::string j = a.journal();
  ASSERT_NE(j.rfind(lit), std::string::npos) << j;
  EXPECT_GT(j.rfind(lit), j.rfind("led 0x00010100 0x00000000")) << j;
  a.settings("card = 0\n");
  EXPECT_NE(a.await(" led 0x00010100 0x00000000 0x00000000 0x00000000 0x00000000\n", j.size()),
            std::string::npos);
  EXPECT_EQ(stop(c), 0);
}

}  // namespace
