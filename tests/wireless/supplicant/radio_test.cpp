// The radio work queue on hand-made interfaces sharing one radio group, driven by the real event
// loop (eloop_run returns once no timer is left, that is when the queue has nothing to start).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "supplicant/radio.h"
#include "utils/eloop.h"

namespace {

// A global, because the work callbacks are plain functions; the entries are added in the order the
// callbacks run.
std::vector<std::string> calls;  // "<type>:<deinit>" in call order

// On deinit the ctx is freed, so a work given a malloc'd ctx releases it when removed; a start
// (deinit 0) leaves ctx alone.
void recordCb(wpa_radio_work* work, int deinit) {
  calls.push_back(std::string(work->type) + ":" + std::to_string(deinit));
  if (deinit) free(work->ctx);
}

// Both interfaces are linked into one radio group, so works queued from either share one queue and
// one active count.
class RadioWorks : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    ASSERT_EQ(eloop_init(), 0);
    wpa_list_init(&radio.ifaces);
    wpa_list_init(&radio.work);
    for (wpa_iface* i : {&a, &b}) {
      i->radio = &radio;
      wpa_list_add_tail(&radio.ifaces, &i->radio_link);
    }
  }
  void TearDown() override {
    // A nonzero third argument reaches the works of every interface in the group, as the removal
    // of b's scan through a shows below; all remaining works are removed before the loop is
    // destroyed.
    wpa_radio_remove_works(&a, nullptr, 1);
    eloop_destroy();
  }
  wpa_radio_group radio{};
  wpa_iface a{};
  wpa_iface b{};
};

TEST_F(RadioWorks, StartsFromTheLoopOneAtATimeAndConnectJumpsTheQueue) {
  ASSERT_EQ(wpa_radio_add_work(&a, 2412, "scan", 0, recordCb, nullptr), 0);
  // Adding only queues the work; the start happens from an event-loop timer.
  EXPECT_TRUE(calls.empty());  // not inside the add
  eloop_run();
  EXPECT_EQ(calls, std::vector<std::string>{"scan:0"});
  wpa_radio_work* scan = wpa_radio_work_find(&a, "scan");
  ASSERT_NE(scan, nullptr);
  // num_active_works counts works that were started and not yet marked done.
  EXPECT_EQ(radio.num_active_works, 1u);

  ASSERT_EQ(wpa_radio_add_work(&b, 0, "gas-query", 0, recordCb, nullptr), 0);
  // The connect work is added after the gas-query but with the fourth argument 1, and it starts
  // first once the scan ends.
  ASSERT_EQ(wpa_radio_add_work(&a, 5180, "connect", 1, recordCb, nullptr), 0);
  eloop_run();
  // eloop_run returns with no new start because the running scan holds the radio.
  EXPECT_EQ(calls.size(), 1u);  // the running scan holds the radio
  wpa_radio_work_done(scan);
  eloop_run();
  EXPECT_EQ(calls, (std::vector<std::string>{"scan:0", "connect:0"}));
  wpa_radio_work_done(wpa_radio_work_find(&a, "connect"));
  eloop_run();
  EXPECT_EQ(calls.back(), "gas-query:0");
  wpa_radio_work_done(wpa_radio_work_find(&b, "gas-query"));
  eloop_run();
  EXPECT_TRUE(wpa_list_empty(&radio.work));
  EXPECT_EQ(radio.num_active_works, 0u);
}

TEST_F(RadioWorks, ExternalScanAndExternalWorkHoldTheQueue) {
  // The group flag alone keeps the queued scan waiting.
  radio.flags |= WPA_RADIO_EXTERNAL_SCAN_RUNNING;
  ASSERT_EQ(wpa_radio_add_work(&a, 0, "scan", 0, recordCb, nullptr), 0);
  eloop_run();
  EXPECT_TRUE(calls.empty());
  radio.flags = 0;
  a.flags2 |= WPA_IFACE_EXT_WORK_IN_PROGRESS;
  // After each flag change, wpa_radio_schedule arms the start attempt that eloop_run then makes.
  wpa_radio_schedule(&a);
  eloop_run();
  EXPECT_TRUE(calls.empty());
  a.flags2 = 0;
  wpa_radio_schedule(&a);
  eloop_run();
  EXPECT_EQ(calls, std::vector<std::string>{"scan:0"});
}

TEST_F(RadioWorks, RemovalCallsEachCallbackOnceAndForgetsTheRunningConnectWork) {
  ASSERT_EQ(wpa_radio_add_work(&a, 0, "connect", 0, recordCb, malloc(8)), 0);
  eloop_run();
  // Recorded by hand as the interface's running connect work, so removal is seen to clear it.
  a.connect_work = wpa_radio_work_find(&a, "connect");
  ASSERT_EQ(wpa_radio_add_work(&a, 0, "scan", 0, recordCb, calloc(1, sizeof(wpa_scan_params))), 0);
  ASSERT_EQ(wpa_radio_add_work(&b, 0, "scan", 0, recordCb, calloc(1, sizeof(wpa_scan_params))), 0);
  a.scan_work = wpa_radio_work_find(&a, "scan");

  // A zero third argument removes only a's works: its started connect and its queued scan get
  // deinit calls, and b's scan stays queued.
  wpa_radio_remove_works(&a, nullptr, 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"connect:0", "connect:1", "scan:1"}));
  EXPECT_EQ(a.connect_work, nullptr);
  EXPECT_EQ(a.scan_work, nullptr);
  EXPECT_EQ(radio.num_active_works, 0u);
  // The running work is gone, so a later release finds nothing to end again (ASan would see it).
  wpa_iface_release_connect_work(&a);
  eloop_run();
  // b's scan now starts with deinit 0, so its calloc'd ctx is kept until the removal below frees
  // it.
  EXPECT_EQ(calls.back(), "scan:0");  // b's scan now runs
  // Called on a, yet the third argument 1 also removes b's running scan.
  wpa_radio_remove_works(&a, "scan", 1);
  EXPECT_EQ(calls.back(), "scan:1");
  EXPECT_TRUE(wpa_list_empty(&radio.work));
}

// A callback that queues a new work and ends another while being removed.
wpa_iface* reentrantIface;
// Re-enters the queue from inside a removal: the deinit of "first" queues "later" on
// reentrantIface.
void reentrantCb(wpa_radio_work* work, int deinit) {
  calls.push_back(std::string(work->type) + ":" + std::to_string(deinit));
  if (deinit && std::string(work->type) == "first")
    wpa_radio_add_work(reentrantIface, 0, "later", 0, recordCb, nullptr);
}

TEST_F(RadioWorks, CallbacksMayQueueWorksDuringRemoval) {
  reentrantIface = &a;
  ASSERT_EQ(wpa_radio_add_work(&a, 0, "first", 0, reentrantCb, nullptr), 0);
  ASSERT_EQ(wpa_radio_add_work(&a, 0, "second", 0, reentrantCb, nullptr), 0);
  // Both original works get deinit calls in queue order, while the work queued meanwhile is not
  // removed by this call.
  wpa_radio_remove_works(&a, nullptr, 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"first:1", "second:1"}));
  // The work queued from the callback survives the removal and starts.
  eloop_run();
  EXPECT_EQ(calls.back(), "later:0");
}

TEST_F(RadioWorks, ReleasingTheConnectWorkFreesItsDataAndStartsTheNext) {
  ASSERT_EQ(wpa_radio_add_work(&a, 0, "connect", 0, recordCb, malloc(16)), 0);
  ASSERT_EQ(wpa_radio_add_work(&a, 0, "scan", 0, recordCb, nullptr), 0);
  eloop_run();
  a.connect_work = wpa_radio_work_find(&a, "connect");
  // calls shows no "connect:1", so the 16 bytes are freed by the release and not by recordCb.
  wpa_iface_release_connect_work(&a);
  EXPECT_EQ(a.connect_work, nullptr);
  eloop_run();
  EXPECT_EQ(calls, (std::vector<std::string>{"connect:0", "scan:0"}));
}

// Casts the tail link of the group's work list to the work itself, which assumes the link sits at
// the start of wpa_radio_work.
wpa_radio_work* workOfLast(wpa_radio_group* radio) { return reinterpret_cast<wpa_radio_work*>(radio->work.prev); }

TEST(RadioBands, OfFrequencyScanListAndModes) {
  // The bands are bits: 2412 MHz gives 0x1, 5180 gives 0x2 and 58320 gives 0x4.
  EXPECT_EQ(wpa_radio_band_of_freq(2412), 0x1u);
  EXPECT_EQ(wpa_radio_band_of_freq(5180), 0x2u);
  EXPECT_EQ(wpa_radio_band_of_freq(58320), 0x4u);

  ASSERT_EQ(eloop_init(), 0);
  wpa_radio_group radio{};
  wpa_list_init(&radio.ifaces);
  wpa_list_init(&radio.work);
  wpa_iface iface{};
  iface.radio = &radio;
  wpa_channel_data channel{};
  wpa_hw_mode modes[3]{};
  modes[0].mode = WPA_MODE_IEEE80211G;
  modes[0].num_channels = 1;
  modes[0].channels = &channel;
  // A mode with no channels adds no band, so a work covering every band gets only 0x1 | 0x4 = 0x5.
  modes[1].mode = WPA_MODE_IEEE80211A;  // no channels: no band
  modes[2].mode = WPA_MODE_IEEE80211AD;
  modes[2].num_channels = 1;
  modes[2].channels = &channel;
  iface.hw_modes = modes;
  iface.num_hw_modes = 3;
  int freqs[] = {2412, 5180, 0};
  wpa_scan_params params{};
  params.freqs = freqs;
  wpa_scan_params all{};
  // A nonzero frequency gives that band (5180 → 0x2); the scan types read their frequency list
  // (2412 and 5180 → 0x3); an empty list, freq 0 on connect, or a gas-query ctx give all usable
  // bands, 0x5.
  struct Case {
    unsigned freq;
    const char* type;
    void* ctx;
    unsigned bands;
  } cases[] = {
      {5180, "connect", nullptr, 0x2}, {0, "scan", &params, 0x3},   {0, "p2p-scan", &params, 0x3},
      {0, "scan", &all, 0x5},          {0, "connect", nullptr, 0x5}, {0, "gas-query", &params, 0x5},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(wpa_radio_add_work(&iface, c.freq, c.type, 0, recordCb, c.ctx), 0);
    wpa_radio_work* work = workOfLast(&radio);
    EXPECT_EQ(work->bands, c.bands) << c.type << " " << c.freq;
    // Cleared because recordCb frees ctx on deinit, and these ctx values point at stack objects.
    work->ctx = nullptr;
  }
  // No work was started, since eloop_run is never called, so every queued work is removed with a
  // null ctx.
  wpa_radio_remove_works(&iface, nullptr, 0);
  eloop_destroy();
}

}  // namespace
