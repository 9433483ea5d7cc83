// The global record and the interface lifecycle on the `sim` back-end and the recording
// stand-ins: back-end selection and its messages, radio groups, failed adds that leave nothing
// behind, the teardown order, the periodic timer, and the signals of the run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ctrl_iface/supplicant.h"
#include "sim/driver_sim.h"
#include "supplicant/bss.h"
#include "supplicant/config.h"
#include "supplicant/iface_core.h"
#include "supplicant/radio.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/supp_recorder.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "wireless/drivers/port_state.h"
#include "wireless/supplicant/scan_result.h"

namespace {

std::vector<std::string> messages;  // "<level>text"

void capture(void*, int level, int, const char* text, size_t) {
  messages.push_back("<" + std::to_string(level) + ">" + text);
}

int openDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

std::vector<std::string> recorded() {
  std::vector<std::string> calls;
  for (int i = 0; i < wpa_stand_in_calls.count && i < 128; i++) calls.emplace_back(wpa_stand_in_calls.calls[i]);
  return calls;
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interface core opens its EAPOL socket on the interface, so every name the cases add
    // is a port in the test's own namespace.
    ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
    static const bool ports = [] {
      for (const char* name : {"sim0", "keep0", "a0", "b0", "c0", "d0", "e0"})
        if (pmxtest::sh(std::string("ip link add ") + name + " type veth peer name " + name + "p") != 0) return false;
      return true;
    }();
    ASSERT_TRUE(ports);
    messages.clear();
    wpa_stand_in_reset();
    wpa_set_message_tap(capture);  // the control sockets keep the callback
    wpa_driver_table = wpa_test_drivers;
    wpa_start_params params{};
    global = wpa_global_init(&params);
    ASSERT_NE(global, nullptr);
  }
  void TearDown() override {
    wpa_global_deinit(global);
    wpa_set_message_tap(nullptr);
    wpa_set_message_callback(nullptr);
    wpa_driver_table = wpa_drivers;
    wpa_stand_in_reset();
  }
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
  }
  wpa_iface* add(const char* ifname, const char* driver, const char* param, const char* confname = nullptr) {
    wpa_iface_params p{};
    p.ifname = ifname;
    p.driver = driver;
    p.driver_param = param;
    p.confname = confname;
    p.ctrl_interface = confname ? nullptr : ctrlDir.empty() ? dir.c_str() : ctrlDir.c_str();
    return wpa_global_add_iface(global, &p, nullptr);
  }
  // A control directory that cannot be made (below a plain file): the socket does not open.
  void breakCtrlDir() {
    file("plain", "");
    ctrlDir = dir + "/plain/ctrl";
  }
  const pmxtest::TempDir temp{"supp_life_"};
  const std::string dir = temp.path();
  std::string ctrlDir;  // empty: the test's directory
  wpa_global_state* global = nullptr;
};

TEST_F(Lifecycle, SelectionTakesTheFirstMatchThatOpensAndReportsEachFailureAtError) {
  static const wpa_driver_interface* const simFirst[] = {&wpa_driver_sim_ops, &wpa_driver_wired_ops, nullptr};
  struct Case {
    const char* driver;
    const char* param;
    const char* chosen;   // null: the add fails
    const char* message;  // the one message, or null
  } cases[] = {
      {"sim", nullptr, "sim", nullptr},
      {"ralink,sim", nullptr, "sim", nullptr},
      {"ralink", nullptr, nullptr, "<5>Unsupported driver 'ralink'"},
      {"si", nullptr, nullptr, "<5>Unsupported driver 'si'"},
      {"sim,ralink", "fail=open", nullptr, "<5>Unsupported driver 'sim,ralink'"},
      {"sim", "fail=open", nullptr, "<5>Failed to initialize driver interface"},
      {"sim", "fail=apply_param", nullptr, "<5>Driver interface rejected driver_param 'fail=apply_param'"},
      // wext opens on any port; a veth merely answers no wireless request.
      {"wext,sim", nullptr, "wext", nullptr},
      {nullptr, nullptr, "wext", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.driver ? c.driver : "(none)") + " " + (c.param ? c.param : ""));
    messages.clear();
    wpa_stand_in_reset();
    wpa_iface* iface = add("sim0", c.driver, c.param);
    EXPECT_EQ(iface != nullptr, c.chosen && !c.message);
    if (iface) {
      EXPECT_STREQ(iface->driver->name, c.chosen);
      EXPECT_EQ(iface->wpa_state, WPA_DISCONNECTED);
      EXPECT_EQ(wpa_global_remove_iface(global, iface, 0), 0);
    }
    EXPECT_EQ(messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
  }

  // Without names the table's first entry; a failed open starts the matching again after the
  // first comma, so a name listed before the failing one is asked again.
  wpa_driver_table = simFirst;
  wpa_iface* iface = add("sim0", nullptr, nullptr);
  ASSERT_NE(iface, nullptr);
  EXPECT_STREQ(iface->driver->name, "sim");
  wpa_global_remove_iface(global, iface, 0);
  wpa_stand_in_reset();
  EXPECT_EQ(add("sim0", "ralink,sim,sim", "fail=open"), nullptr);
  int opens = 0;
  for (const std::string& call : recorded()) opens += call == "sim.open";
  EXPECT_EQ(opens, 3);
}

TEST_F(Lifecycle, WiredIsTakenWhenSimFailsToOpenAndAFailedAddPutsThePortBack) {
  ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
  pmxtest::sh("ip link del eth0 2>/dev/null");
  ASSERT_EQ(pmxtest::sh("ip link add eth0 type veth peer name eth0p"), 0);
  const supptest::PortState before{false, false, false};
  ASSERT_EQ(supptest::port("eth0"), before);
  const int fds = openDescriptors();
  for (const char* failing : {"control socket"}) {
    SCOPED_TRACE(failing);
    wpa_stand_in_fail(failing);
    if (std::string(failing) == "control socket") breakCtrlDir();
    EXPECT_EQ(add("eth0", "wired", nullptr), nullptr);
    EXPECT_EQ(supptest::port("eth0"), before);
    EXPECT_EQ(openDescriptors(), fds);
  }
  wpa_stand_in_reset();
  ctrlDir.clear();
  wpa_iface* iface = add("eth0", "sim,wired", "fail=open");
  ASSERT_NE(iface, nullptr);
  EXPECT_STREQ(iface->driver->name, "wired");
  EXPECT_TRUE(messages.empty());
  wpa_global_remove_iface(global, iface, 1);
  EXPECT_EQ(messages, std::vector<std::string>{"<3>CTRL-EVENT-TERMINATING "});
  pmxtest::sh("ip link del eth0");
}

TEST_F(Lifecycle, InterfacesOfOneRadioNameShareAGroupFreedWithItsTimerAtTheLastRemoval) {
  const int registrations = eloop_registration_count();
  wpa_iface* a = add("a0", "sim", "radio=phy0");
  wpa_iface* b = add("b0", "sim", "radio=phy0");
  wpa_iface* c = add("c0", "sim", "radio=phy1");
  wpa_iface* d = add("d0", "sim", nullptr);
  wpa_iface* e = add("e0", "sim", nullptr);
  ASSERT_TRUE(a && b && c && d && e);
  const int withPorts = eloop_registration_count();  // each interface's EAPOL socket
  EXPECT_EQ(a->radio, b->radio);
  EXPECT_STREQ(a->radio->name, "phy0");
  EXPECT_NE(c->radio, a->radio);
  EXPECT_NE(d->radio, e->radio);
  EXPECT_STREQ(d->radio->name, "");
  EXPECT_EQ(wpa_global_find_iface(global, "b0"), b);
  EXPECT_EQ(wpa_global_find_iface(global, "b"), nullptr);

  // A queued work arms the group's start timer; the removal of the last member takes both.
  int deinits = 0;
  auto cb = [](wpa_radio_work* work, int deinit) { *static_cast<int*>(work->ctx) += deinit; };
  ASSERT_EQ(wpa_radio_add_work(a, 0, "ext-work", 0, cb, &deinits), 0);
  ASSERT_EQ(wpa_radio_add_work(b, 0, "connect", 0, cb, &deinits), 0);
  EXPECT_EQ(eloop_registration_count(), withPorts + 1);
  wpa_global_remove_iface(global, a, 0);
  EXPECT_EQ(deinits, 1);
  EXPECT_EQ(b->radio->ifaces.next, &b->radio_link);
  wpa_global_remove_iface(global, b, 0);
  EXPECT_EQ(deinits, 2);
  for (wpa_iface* i : {c, d, e}) wpa_global_remove_iface(global, i, 0);
  EXPECT_EQ(eloop_registration_count(), registrations);
  EXPECT_EQ(wpa_global_remove_iface(global, c, 0), -1);  // no longer listed (compared, never read)
}

TEST_F(Lifecycle, AFailedAddAtEachStepLeavesNothingBehind) {
  const std::string network = "network={\n ssid=\"x\"\n key_mgmt=NONE\n}\n";
  struct Case {
    const char* what;
    const char* param;
    std::string config;
    const char* failing;  // the stand-in made to fail
    const char* message;
    const char* ifname = "sim0";
  } cases[] = {
      {"open", "fail=open", "", nullptr, "<5>Failed to initialize driver interface"},
      {"apply_param", "fail=apply_param", "", nullptr,
       "<5>Driver interface rejected driver_param 'radio=phy0 fail=apply_param'"},
      {"threshold", nullptr, "dot11RSNAConfigPMKReauthThreshold=101\n", nullptr,
       "<5>Invalid WPA parameter value for dot11RSNAConfigPMKReauthThreshold"},
      {"driver init (no port for the EAPOL socket)", nullptr, "", nullptr, nullptr, "nosuch0"},
      {"country", "fail=apply_country", "country=DE\n", nullptr, nullptr},
      {"WPS (label and display)", nullptr, "config_methods=label display\n", nullptr, nullptr},
      {"control interface", nullptr, "", "control socket", nullptr},
      {"wake-on-WLAN", "wowlan=0x1 fail=set_wowlan_triggers", "wowlan_triggers=any\n", nullptr, nullptr},
      {"unsupported wake-on-WLAN word", "wowlan=0x1", "wowlan_triggers=any magic_pkt\n", nullptr, nullptr},
  };
  // One interface stays, so a failed add has a radio group and a list to leave as they were.
  wpa_iface* other = add("keep0", "sim", "radio=phy0");
  ASSERT_NE(other, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string conf = file("f.conf", c.config + network);
    const int fds = openDescriptors(), registrations = eloop_registration_count();
    messages.clear();
    wpa_stand_in_reset();
    wpa_stand_in_fail(c.failing);
    std::string param = std::string("radio=phy0 ") + (c.param ? c.param : "");
    std::string conf2 = conf;
    if (c.failing && std::string(c.failing) == "control socket") {
      breakCtrlDir();
      conf2 = file("f2.conf", "ctrl_interface=" + ctrlDir + "\n" + c.config + network);
    }
    EXPECT_EQ(add(c.ifname, "sim", param.c_str(), conf2.c_str()), nullptr);
    ctrlDir.clear();
    EXPECT_EQ(messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    EXPECT_EQ(global->ifaces, other);
    EXPECT_EQ(other->next, nullptr);
    EXPECT_EQ(other->radio->ifaces.next, &other->radio_link);
    EXPECT_EQ(other->radio->ifaces.prev, &other->radio_link);
    EXPECT_EQ(openDescriptors(), fds);
    EXPECT_EQ(eloop_registration_count(), registrations);
    // What was built is undone: the back-end closed when it opened, the machines freed when made.
    const std::vector<std::string> calls = recorded();
    auto has = [&](const char* name) { return std::find(calls.begin(), calls.end(), name) != calls.end(); };
    EXPECT_EQ(has("sim.close"), has("sim.open") && std::string(c.what) != "open");
  }
  // Memory: the sanitizer's leak check at exit sees every block a failed add could leave.
}

TEST_F(Lifecycle, AnAddedInterfaceIsDisconnectedAndScansOnlyWithAnEnabledNetwork) {
  const std::string conf = file("f.conf", "network={\n ssid=\"x\"\n key_mgmt=NONE\n}\n");
  wpa_iface* bare = add("a0", "sim", nullptr);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->wpa_state, WPA_DISCONNECTED);
  EXPECT_EQ(wpa_scan_requests.count, 0);
  wpa_global_remove_iface(global, bare, 0);

  // The first scans of new interfaces are spread over 0, 1 and 2 s.
  wpa_iface_init_counter = 0;
  wpa_stand_in_reset();
  for (const char* name : {"a0", "b0", "c0", "d0"}) {
    wpa_iface* iface = add(name, "sim", nullptr, conf.c_str());
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->wpa_state, WPA_DISCONNECTED);
  }
  ASSERT_EQ(wpa_scan_requests.count, 4);
  const int seconds[] = {0, 1, 2, 0};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(wpa_scan_requests.delays[i].sec, seconds[i]);
    EXPECT_EQ(wpa_scan_requests.delays[i].usec, 100000);
  }
}

TEST_F(Lifecycle, TeardownRunsInItsOrderAndSaysTerminatingOnce) {
  const std::string conf = file("f.conf", "network={\n ssid=\"x\"\n key_mgmt=NONE\n}\n");
  wpa_iface* iface = add("sim0", "sim", nullptr, conf.c_str());
  ASSERT_NE(iface, nullptr);
  EXPECT_STRNE(iface->confname, conf.c_str() + 1);
  EXPECT_EQ(iface->confname[0], '/');
  messages.clear();
  wpa_stand_in_reset();
  wpa_global_deinit(global);
  global = nullptr;
  const std::vector<std::string> expected = {
      // the deauthentication: the association forgotten, both machines without network settings
      "sim.set_link_state", "sim.set_tkip_countermeasures", "wpa_iface_cancel_scan_request", "wpa_iface_stop_sched_scan",
      "sim.close"};
  EXPECT_EQ(recorded(), expected);
  EXPECT_EQ(messages, std::vector<std::string>{"<3>CTRL-EVENT-TERMINATING "});
  wpa_start_params params{};
  global = wpa_global_init(&params);  // for the fixture's teardown
}

void terminateSoon(void*, void*) { eloop_terminate(); }

TEST_F(Lifecycle, PeriodicTimerFlushesEachInterfaceAndRearms) {
  for (int ifaces : {0, 2}) {
    SCOPED_TRACE(ifaces);
    std::vector<wpa_iface*> added;
    for (int i = 0; i < ifaces; i++) added.push_back(add(i ? "b0" : "a0", "sim", nullptr));
    for (wpa_iface* iface : added) {
      ASSERT_NE(iface, nullptr);
      wpa_os_time now;
      wpa_os_rel_time(&now);
      wpa_bss_update_start(iface);
      wpa_bss_update_from_scan(iface, supptest::scanResult({}).get(), &now);
      ASSERT_EQ(iface->num_bss, 1u);
    }
    // Without any scan, entries older than 180 s go at the next run of the 10-s timer.
    wpa_os_advance_rel_time(181 * 1000000LL);
    messages.clear();
    eloop_add_timeout(0, 0, terminateSoon, nullptr, nullptr);
    eloop_run();
    int removed = 0;
    for (const std::string& line : messages) removed += line.rfind("<3>CTRL-EVENT-BSS-REMOVED ", 0) == 0;
    EXPECT_EQ(removed, ifaces);
    for (wpa_iface* iface : added) EXPECT_EQ(iface->num_bss, 0u);
    EXPECT_TRUE(eloop_timeout_pending(wpa_global_periodic, global, nullptr));
  }
  wpa_os_reset_clock_offsets();
}

struct sigaction termDuringRun;
void looksAtSignals(void*, void*) {
  sigaction(SIGTERM, nullptr, &termDuringRun);
  raise(SIGHUP);
}

TEST_F(Lifecycle, RunLeavesTerminateSignalsAloneUnlessAskedAndSighupEndsWithoutConfigFile) {
  ASSERT_NE(add("sim0", "sim", nullptr), nullptr);
  for (int asked : {0, 1}) {
    SCOPED_TRACE(asked);
    global->register_terminate_signals = asked;
    eloop_add_timeout(0, 0, looksAtSignals, nullptr, nullptr);
    EXPECT_EQ(wpa_global_run(global), 0);  // SIGHUP: no configuration file, so the loop ends
    EXPECT_EQ(termDuringRun.sa_handler == SIG_DFL, !asked);
  }
  messages.clear();
  wpa_global_deinit(global);
  EXPECT_EQ(messages, std::vector<std::string>{"<3>CTRL-EVENT-TERMINATING "});
  EXPECT_EQ(signal(SIGTERM, SIG_DFL), SIG_DFL);  // the run's registration is undone
  wpa_start_params params{};
  global = wpa_global_init(&params);
}

TEST_F(Lifecycle, ConnectWorkValidityAndSharedFrequencies) {
  const std::string conf = file("f.conf", "network={\n ssid=\"x\"\n key_mgmt=NONE\n}\n");
  wpa_iface* a = add("a0", "sim", "radio=phy0 fail=read_bssid", conf.c_str());
  wpa_iface* b = add("b0", "sim", "radio=phy0 fail=read_bssid", conf.c_str());
  ASSERT_TRUE(a && b);
  wpa_network* net = a->conf->networks;
  struct {
    wpa_list_link age;
    wpa_list_link id;
  } entry{};  // the age link leads an entry
  auto* bss = reinterpret_cast<wpa_bss_entry*>(&entry);
  EXPECT_EQ(wpa_iface_connect_work_valid(a, nullptr, net), 1);
  EXPECT_EQ(wpa_iface_connect_work_valid(a, bss, net), 0);
  wpa_list_add_tail(&a->bss, &entry.age);
  EXPECT_EQ(wpa_iface_connect_work_valid(a, bss, net), 1);
  EXPECT_EQ(wpa_iface_connect_work_valid(a, bss, b->conf->networks), 0);  // another configuration's
  wpa_list_del(&entry.age);

  // The BSSID does not read: a station's frequency counts only when it does.
  wpa_used_freq freqs[4];
  a->current_ssid = net;
  a->assoc_freq = 2412;
  EXPECT_EQ(wpa_radio_shared_freqs(a, freqs, 4), 0);
  net->mode = WPA_MODE_AP;
  net->frequency = 5180;
  b->current_ssid = b->conf->networks;
  b->assoc_freq = 5180;
  b->conf->networks->mode = WPA_MODE_AP;
  b->conf->networks->frequency = 5180;
  ASSERT_EQ(wpa_radio_shared_freqs(a, freqs, 4), 1);
  EXPECT_EQ(freqs[0].freq, 5180);
  EXPECT_EQ(wpa_radio_shared_freqs(a, freqs, 0), 0);
  a->current_ssid = b->current_ssid = nullptr;
}

}  // namespace
