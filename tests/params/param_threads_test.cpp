// Several tasks set and read the same parameters while another collects the
// modified marks: no data race, and every read returns one whole value.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "params/addrparam.h"
#include "params/ptable.h"

namespace {

struct Subject {
  const char* name;
  const char* initial;  // the default, seen before the first set
  const char* a;
  const char* b;
};

// One parameter of each class, each with two values a writer flips between.
const Subject kSubjects[] = {
    {"zem_port", "9200", "1", "65000"},
    {"dns", "on", "off", "on"},
    {"sys_name", "", "a short name",
     "a longer name that needs its own allocation"},
    {"wifi_encrypt", "---", "WepOpen", "AESTKIP2"},
    {"ip_gate", "0.0.0.0", "10.0.0.1", "192.168.200.254"},
    {"ipv6_gate", "::", "fe80::1", "2001:db8:1234:5678:9abc:def0:1234:5678"},
    {"hw_filter_1", "00:00:00:00:00:00", "00:11:22:33:44:55", "aa:bb:cc:dd:ee:ff"},
};

bool whole(const std::string& s, const Subject& subject) {
  return s == subject.initial || s == subject.a || s == subject.b;
}

TEST(ParamThreads, SetReadAndCollect) {
  ptable::destroyAll();
  constexpr int kRounds = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;

  // The first use comes from all threads at once: one table gets built.
  for (const Subject& s : kSubjects) {
    threads.emplace_back([&, s] {
      Param* p = ptable::find(s.name);
      if (p == nullptr) {
        failures++;
        return;
      }
      // Each set changes the value, so each reports its change class.
      for (int i = 0; i < kRounds; ++i) {
        if (p->set(i % 2 ? s.b : s.a, -1) == 0) failures++;
      }
    });
    threads.emplace_back([&, s] {
      Param* p = ptable::find(s.name);
      if (p == nullptr) return;
      bool isText = std::strcmp(s.name, "sys_name") == 0;
      bool isList = std::strcmp(s.name, "wifi_encrypt") == 0;
      for (int i = 0; i < kRounds; ++i) {
        char buf[64];
        int n = p->getText(buf, sizeof buf);
        if (!whole(std::string(buf, n > 0 ? n : 0), s)) failures++;
        if (isText && !whole(static_cast<StringParam*>(p)->text(), s)) failures++;
        if (isList && !whole(static_cast<P3List*>(p)->value(), s)) failures++;
        RawValue raw;
        p->getRaw(raw);
        p->hasValue();
        p->isOn();
      }
    });
  }
  threads.emplace_back([&] {
    int n = 0;
    Param** all = ptable::getAll(&n);
    while (!stop.load()) {
      for (int i = 0; i < n; ++i) all[i]->takeModified();
    }
  });
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(failures.load(), 0);

  // The writers' last values stand.
  for (const Subject& s : kSubjects) {
    char buf[64];
    int n = ptable::find(s.name)->getText(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), s.b) << s.name;
  }
  ptable::destroyAll();
}

}  // namespace
