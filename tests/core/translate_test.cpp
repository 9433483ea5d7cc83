/*
 * Checks that message lookups follow the most recent language switch, pass through unknown, empty
 * and null messages, and return only whole catalogue entries while threads switch languages and
 * look up at the same time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/utils.h"
#include "platform/paths.h"

namespace {

class Translation : public testing::Test {
protected:
  // The catalogue root is set before translations are initialised, once for the whole suite.
  static void SetUpTestSuite() {
    platform::setRoot(PMX_TEST_CATALOGUE_ROOT);  // holds romfs/locale/{de,fr}
    initTranslations();
  }
};

TEST_F(Translation, FollowsTheLanguageSwitch) {
  EXPECT_STREQ(getmuText("Available"), "Available");  // no language before the first switch
  setLanguage("de_DE.UTF-8");
  EXPECT_STREQ(getmuText("Available"), "Verfügbar");
  setLanguage("fr_FR.UTF-8");
  EXPECT_STREQ(getmuText("Available"), "Disponible");
  EXPECT_STREQ(getmuText("Software: %x.%d Version: %d.%d.%d"), "Software: %x.%d Version: %d.%d.%d");
  setLanguage("de_DE.UTF-8");
  EXPECT_STREQ(getmuText("Software: %x.%d Version: %d.%d.%d"), "Software: %x.%d Fassung: %d.%d.%d");
  const char* unknown = "No such message";
  // EXPECT_EQ compares pointers: an unknown message comes back as the caller's own pointer.
  EXPECT_EQ(getmuText(unknown), unknown);
  EXPECT_STREQ(getmuText(""), "");  // not the catalogue's header entry
  EXPECT_EQ(getmuText(nullptr), nullptr);
  setLanguage("");
  EXPECT_STREQ(getmuText("Available"), "Available");
}

TEST_F(Translation, ConcurrentSwitchesAndLookups) {
  const char* languages[] = {"de_DE.UTF-8", "fr_FR.UTF-8", ""};
  const char* expected[] = {"Verfügbar", "Disponible", "Available"};
  std::atomic<int> wrong{0};
  auto known = [&](const char* t) {
    for (const char* e : expected)
      if (std::strcmp(t, e) == 0) return true;
    return false;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // With (t + i) % 3, threads 0, 1 and 2 start on German, French and none, so the three
    // switchers keep setting different languages at once.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        setLanguage(languages[(t + i) % 3]);
        // Another thread may switch between setLanguage and the lookup, so any of the three texts
        // counts as right; only something else is wrong.
        if (!known(getmuText("Available"))) ++wrong;
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 600; ++i)
        if (!known(getmuText("Available"))) ++wrong;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // After the race a switch still takes effect.
  setLanguage("fr_FR.UTF-8");
  EXPECT_STREQ(getmuText("Available"), "Disponible");
}

}  // namespace
