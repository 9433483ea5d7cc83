// The configuration pages' handlers in-process on product 353's root: the shared form handler
// and its change classes, restart, reset and the parameter upload, the relay rows, the USB port
// table; and the texts the pages make of /proc/net/if_inet6, event times and scan entries.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/gpio.h"
#include "core/process.h"
#include "maint/certfixture.h"
#include "maint/certstore.h"
#include "maint/update.h"
#include "net/bootp.h"
#include "net/wifi.h"
#include "notify/relay.h"
#include "pages/http.h"
#include "pages/pages.h"
#include "pages/pagetable.h"
#include "pages/pagetext.h"
#include "params/param.h"
#include "params/pfile.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "support/files.h"
#include "support/product_root.h"
#include "usbserver/usbport.h"
#include "web/access.h"

namespace {

// The product root for 353 is registered as a gtest global environment, so it is set up before any
// test here and shared by all of them; gtest owns it, and the pointer kept here lets tests find
// the root's params.dat and tmp folder.
auto* const appliance = static_cast<pmxtest::ProductRoot*>(
    ::testing::AddGlobalTestEnvironment(new pmxtest::ProductRoot("353")));

using pmxtest::slurp;

// Returns a page variable by name, or at a loop index when one is given, and "(unset)" when
// pageVar gives null, so an absent variable can be compared as text.
std::string var(const HttpConnection& r, const char* name, int index = -1) {
  const char* v = r.pageVar(name, index);
  return v ? v : "(unset)";
}

// Counts restarts. SetUp installs countRestart as the restart starter, so a handler that would
// restart the program only adds one here; its int argument is ignored.
int restarts = 0;
void countRestart(int) { ++restarts; }

class Pages : public testing::Test {
protected:
  // Each test gets a new WebAccessManager over the page table, the counting starter, and restarts
  // and restartMode at 0, so no count or mode carries over from another test.
  void SetUp() override {
    webManager = new WebAccessManager(PageTable, kPageRows);
    setRestartStarter(countRestart);
    restarts = 0;
    restartMode = 0;
  }
  // exchange(nullptr) takes the manager out of the global before it is deleted, so the global
  // never points at a freed manager.
  void TearDown() override {
    setRestartStarter(nullptr);
    delete webManager.exchange(nullptr);
    restartMode = 0;
  }

  // A request for path with the form body (or query) form.
  std::unique_ptr<HttpConnection> request(const char* path, const std::string& form = "") {
    // The connection has no socket; its page index comes from the manager's lookup of path, as a
    // served request's would.
    auto r = std::make_unique<HttpConnection>(nullptr);
    r->pageIndex = webManager.load()->lookup(path);
    // formStart and formEnd point into this string, so it must outlive the request. Each form is a
    // heap string, so its characters stay in place when forms_ grows.
    forms_.push_back(std::make_unique<std::string>(form));
    // An empty form sets no body pointers, which the restart test uses as a request without
    // fields.
    if (!form.empty()) {
      r->formStart = forms_.back()->c_str();
      r->formEnd = r->formStart + form.size();
    }
    return r;
  }

  // Read again on each call, so a test can compare the file before and after a submit.
  std::string params() { return slurp(appliance->root() + "/etc/params.dat"); }

  std::vector<std::unique_ptr<std::string>> forms_;
};

// submitForm returns 1 (the page is shown). HeadInfo and refreshTarget are set only when a value
// really changed and the file was saved.
TEST_F(Pages, FormSavesOnceAndActsOnItsChangeClass) {
  auto r = request("/device/description.html", "action=set&sys_name=desk7");
  EXPECT_EQ(submitForm(*r), 1);
  EXPECT_EQ(var(*r, "HeadInfo"), "Parameters have been changed.");
  ASSERT_NE(r->refreshTarget, nullptr);
  EXPECT_STREQ(r->refreshTarget, "/device/description.html");
  EXPECT_NE(params().find("sys_name = desk7"), std::string::npos);

  // The same values again: nothing set, nothing saved, no notice; also while another task's
  // status value waits uncommitted.
  const std::string before = params();
  // disp_erVals is set without a commit, so a value waits uncommitted while the same form is sent
  // again; that form must still save nothing.
  ASSERT_NE(ptable::find("disp_erVals"), nullptr);
  ptable::find("disp_erVals")->set("E1", -1);
  auto again = request("/device/description.html", "action=set&sys_name=desk7");
  EXPECT_EQ(submitForm(*again), 1);
  EXPECT_EQ(var(*again, "HeadInfo"), "(unset)");
  EXPECT_EQ(again->refreshTarget, nullptr);
  EXPECT_EQ(params(), before);

  // Without action=set the form is only shown.
  auto shown = request("/device/description.html", "sys_name=other");
  EXPECT_EQ(submitForm(*shown), 1);
  EXPECT_EQ(params(), before);
  EXPECT_EQ(restarts, 0);

  // A restart-class change answers with the restart message and leaves the mode alone.
  auto v6 = request("/network/ipv6.html", "action=set&ipv6=off");
  EXPECT_GT(ipv6Page(*v6), 1);
  EXPECT_EQ(var(*v6, "DisplayMsg"), "The device is restarting.");
  EXPECT_STREQ(v6->refreshTarget, "/network/ipv6.html");
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(restartMode.load(), 0);
  EXPECT_NE(params().find("ipv6 = off"), std::string::npos);
}

// With no body, restartAction starts a restart in mode 0 and refreshes to /start.html. The field
// cold=1 sets mode 2. Both calls go through the starter, so the count is 2.
TEST_F(Pages, RestartColdOnlyWithItsFieldAndAddressSource) {
  auto warm = request("/maintenance/restart.cgi");
  EXPECT_GT(restartAction(*warm), 1);
  EXPECT_EQ(restartMode.load(), 0);
  EXPECT_STREQ(warm->refreshTarget, "/start.html");
  auto cold = request("/maintenance/restart.cgi", "cold=1");
  restartAction(*cold);
  EXPECT_EQ(restartMode.load(), 2);
  EXPECT_EQ(restarts, 2);

  // The lease of the last reply, shown while DHCP is on.
  ASSERT_NE(ptable::find("ip_dhcp")->set("on", -1), 0);
  ptable::commit();
  dhcpLeaseSeconds = 120;
  dhcpLeaseTick = gpioDevice.ticks() + 1;
  auto lease = request("/network/ipv4.html");
  ipv4Page(*lease);
  EXPECT_EQ(var(*lease, "DhcpHaveLease"), "1");
  EXPECT_EQ(var(*lease, "DhcpLease"), "  0/00/02");
  // Reset so the lease set here does not reach later tests.
  dhcpLeaseTick = 0;

  // Switching DHCP off makes the address it gave a manual one, without an address change.
  ASSERT_NE(ptable::find("ip_setby")->set("dhcp", -1), 0);
  ptable::commit();
  auto v4 = request("/network/ipv4.html", "action=set&ip_dhcp=off");
  ipv4Page(*v4);
  char text[32];
  ptable::find("ip_setby")->getText(text, sizeof text);
  EXPECT_STREQ(text, "http");
}

TEST_F(Pages, ParameterUpload) {
  // The root's tmp folder is made before any upload file is opened.
  mkdir((appliance->root() + "/tmp").c_str(), 0700);
  // Each upload writes content to a new temporary file, runs setParamsUpload and returns its
  // message. Whatever the content, the handler must answer with more than 1 and hand back uploadFd
  // as -1.
  auto upload = [&](const char* content) {
    auto r = request("/maintenance/setparams.cgi");
    r->uploadFd = openTempFile();
    EXPECT_GE(r->uploadFd, 0);
    EXPECT_EQ(write(r->uploadFd, content, strlen(content)), ssize_t(strlen(content)));
    const int result = setParamsUpload(*r);
    EXPECT_GT(result, 1);
    EXPECT_EQ(r->uploadFd, -1);
    return var(*r, "DisplayMsg");
  };
  EXPECT_EQ(upload(" sys_contact = x\n"), "Parameters are changed. Please wait.");
  EXPECT_NE(params().find("sys_contact = x"), std::string::npos);
  EXPECT_EQ(restarts, 0);
  const std::string unchanged = "Invalid parameter file. No parameters have been changed.";
  // The same value again counts as no change and gets the invalid-file message. So do text that
  // does not parse and a request with no upload file.
  EXPECT_EQ(upload(" sys_contact = x\n"), unchanged);
  EXPECT_EQ(upload("garbage\n"), unchanged);
  auto none = request("/maintenance/setparams.cgi");
  setParamsUpload(*none);
  EXPECT_EQ(var(*none, "DisplayMsg"), unchanged);
  EXPECT_EQ(restarts, 0);
  // ipv6 is set to on first, so the uploaded "off" changes a restart-class value: the restart
  // message and one restart follow.
  ptable::find("ipv6")->set("on", -1);
  ptable::commit();
  EXPECT_EQ(upload(" ipv6 = off\n"), "The device is restarting.");
  EXPECT_EQ(restarts, 1);
}

TEST_F(Pages, UpdateProgressByState) {
  // The bar never shows the end before the restart: at most 96 while the text says more.
  struct Case {
    int state, done;
    bool progressPage;
    const char* donePerCent;
    const char* message;
  } cases[] = {
      {UPDATE_IDLE, 0, false, "0", "Idle (ready for update)"},
      {UPDATE_VERIFYING, 40, true, "40", "Update in progress: 40&#37; done. Please wait..."},
      {UPDATE_WORKING, 99, true, "96", "Update in progress: 98&#37; done. Please wait..."},
      {UPDATE_WAITING, 50, true, "96", "Update in progress: 99&#37; done. Please wait..."},
      {UPDATE_RESTART, 100, true, "96", "The device is restarting."},
  };
  for (const Case& c : cases) {
    updateStatus.state = c.state;
    updateStatus.done = c.done;
    auto r = request("/maintenance/update.html");
    const int result = updatePage(*r);
    // Progress states answer with more than 1 and carry a descriptor in result >> 8. It is closed
    // here so the loop leaves none open.
    if (c.progressPage) {
      ASSERT_GT(result, 1) << c.state;
      close(result >> 8);
    } else {
      EXPECT_EQ(result, 1) << c.state;
    }
    EXPECT_EQ(var(*r, "DonePerCent"), c.donePerCent) << c.state;
    EXPECT_EQ(var(*r, "DisplayMsg"), c.message) << c.state;
  }
  // updateStatus is global, so it is put back to idle for the other tests.
  updateStatus.state = UPDATE_IDLE;
  updateStatus.done = 0;
}

TEST_F(Pages, RelayRowsOldestFirstBitOrderOnEqualTimes) {
  // Sets the time of the row with this code. relayEventTable ends at a row whose code is 0.
  auto setTime = [](uint32_t code, uint32_t t) {
    for (RelayEventRow* row = relayEventTable; row->code; ++row)
      if (row->code == code) row->time = t;
  };
  setTime(RELAY_RESTART, 500);
  setTime(RELAY_POWER1_ON, 90);
  setTime(RELAY_NET_OFF, 90);
  // Rows come oldest first. POWER1_ON and NET_OFF share the time 90, so bit order decides between
  // them and NET_OFF comes first. RESTART, at 500, comes last.
  const std::vector<RelayPageRow> rows =
      relayPageRows(RELAY_RESTART | RELAY_POWER1_ON | RELAY_NET_OFF | 0x800);
  ASSERT_EQ(rows.size(), 3u);  // 0x800 has no row
  EXPECT_STREQ(rows[0].text, "Network connection interrupted");
  EXPECT_STREQ(rows[1].text, "Power supply 1 established");
  EXPECT_STREQ(rows[2].text, "Restart");
  // The relay page needs the relay: product 353 has none.
  auto r = request("/device/relay.html");
  EXPECT_EQ(relayPage(*r), -1);
}

TEST_F(Pages, UsbTableRowsTagsAndReleaseControl) {
  // The port table is changed only between portTableLock(1) and portTableLock(0). portRecordCount
  // is saved so the test's end can put it back.
  ASSERT_TRUE(portTableLock(1));
  auto fill = [](int i, int port, UsbPortState state, const char* product) {
    UsbPort& r = usbPortTable[i];
    r.state = state;
    r.portNumber = port;
    r.vendorId = 0x1234;
    r.productId = 0xab;
    snprintf(r.manufacturer, sizeof r.manufacturer, "%s", "");
    snprintf(r.product, sizeof r.product, "%s", product);
    snprintf(r.serial, sizeof r.serial, "%s", "S1");
  };
  // Port 1 holds a connected device whose product name is markup, which must come out escaped.
  // Port 5 holds two available devices behind a hub, which take two rows.
  fill(0, 1, PORT_CONNECTED, "<b>x</b>");
  fill(1, 5, PORT_AVAILABLE, "Hub printer");
  fill(2, 5, PORT_AVAILABLE, "Second");
  const int records = portRecordCount;
  portRecordCount = 3;
  portTableLock(0);
  ptable::find("usb_owner_1")->set("desk7pc (192.000.002.001)", -1);
  ptable::find("usb_owner_2")->set("Available", -1);
  ptable::find("zem_tag_1")->set("Front", -1);

  auto r = request("/start.html");
  EXPECT_EQ(startPage(*r), 1);
  // Port 1: the tag heads it, the product follows in its own row.
  EXPECT_EQ(var(*r, "SLOTHDR_", 1), "Front");
  EXPECT_EQ(var(*r, "UTAB_slot_", 1), "1");
  EXPECT_EQ(var(*r, "UTAB_manu_", 1), "???");
  EXPECT_EQ(var(*r, "UTAB_prod_", 1), "&lt;b&gt;x&lt;/b&gt;");
  EXPECT_EQ(var(*r, "UTAB_devs_", 1), "Occupied by desk7pc (192.000.002.001)");
  EXPECT_EQ(var(*r, "UTAB_hot_", 1), "1");
  EXPECT_EQ(var(*r, "UTAB_succs_", 1), "1");
  EXPECT_EQ(var(*r, "UTAB_prod_", 2), "&lt;b&gt;x&lt;/b&gt;");
  EXPECT_EQ(var(*r, "UTAB_succs_", 2), "0");
  // Ports 2 to 4: one empty row each, without a successor mark.
  EXPECT_EQ(var(*r, "UTAB_slotnr_", 3), "2");
  EXPECT_EQ(var(*r, "UTAB_manu_", 3), "&ndash;");
  EXPECT_EQ(var(*r, "UTAB_devs_", 3), "No device connected");
  EXPECT_EQ(var(*r, "UTAB_succs_", 3), "(unset)");
  EXPECT_EQ(var(*r, "SLOTHDR_", 2), "No device connected");
  // Port 5: two devices behind a hub.
  EXPECT_EQ(var(*r, "UTAB_slot_", 6), "5");
  EXPECT_EQ(var(*r, "UTAB_succs_", 6), "1");
  EXPECT_EQ(var(*r, "UTAB_devs_", 6), "Available");
  // The vendor ID is shown in hex as it is (0x1234 gives "1234"); the product ID is padded to four
  // digits (0xab gives "00ab").
  EXPECT_EQ(var(*r, "UTAB_vendID_", 6), "1234");
  EXPECT_EQ(var(*r, "UTAB_prodID_", 6), "00ab");
  EXPECT_EQ(var(*r, "UTAB_slot_", 7), "(unset)");
  EXPECT_EQ(var(*r, "UTAB_succs_", 7), "0");
  EXPECT_EQ(var(*r, "SLOTHDR_", 5), "Hub printer");
  // The three filled records.
  EXPECT_EQ(var(*r, "USB_PLUGGED"), "3");
  EXPECT_EQ(var(*r, "SerialNo").size(), 14u);

  // On the USB settings page the tag does not split the port.
  auto usb = request("/device/usb.html");
  EXPECT_EQ(usbTablePage(*usb), 1);
  EXPECT_EQ(var(*usb, "UTAB_succs_", 1), "(unset)");
  EXPECT_EQ(var(*usb, "UTAB_slotnr_", 2), "2");

  // With login on, a user sees no release control.
  ptable::find("sessKeys")->set("on", -1);
  auto user = request("/start.html");
  user->sessionLevel = 2;
  startPage(*user);
  EXPECT_EQ(var(*user, "UTAB_hot_", 1), "(unset)");
  ptable::find("sessKeys")->set("off", -1);

  // The records are emptied and the count and tag put back under the same lock.
  ASSERT_TRUE(portTableLock(1));
  for (int i = 0; i < 3; ++i) usbPortTable[i].state = PORT_EMPTY;
  portRecordCount = records;
  portTableLock(0);
  ptable::find("zem_tag_1")->set("", -1);
}

// Returns 0 without reading anything, so the page works from the values this test writes into
// wifiInfoCache.
int onAirReader() { return 0; }

TEST_F(Pages, WirelessPageFromTheCacheTheScanListAndTheControlSocket) {
  // Not on air: no level, the 0 picture, an empty list and no root certificate.
  auto idle = request("/network/wlan.html");
  EXPECT_EQ(wlanPage(*idle), 1);
  EXPECT_EQ(var(*idle, "wifi_curspeed"), "---");
  EXPECT_EQ(var(*idle, "wifi_curlevel"), "---");
  EXPECT_EQ(var(*idle, "wifi_levpic"), "\"/pics/wlan000.png\"");
  EXPECT_EQ(var(*idle, "wifilname#"), "0");
  EXPECT_EQ(var(*idle, "Root_", 1), "---");
  EXPECT_EQ(var(*idle, "Root#"), "1");

  setWifiInfoReader(onAirReader);
  wifiInfoCache.modeValid = true;
  wifiInfoCache.mode = 2;
  wifiInfoCache.essid = "<home>";
  wifiInfoCache.qualityValid = true;
  // Quality 69 gives picture 060 for the current link. The list entries take their picture from
  // wifiPictureLevel of their dBm: -64 gives 080 and -90 gives 000.
  wifiInfoCache.quality = 69;
  wifiInfoCache.bitRate = "54 Mb/s";
  ptable::findAny("wifi_onair")->set("on", -1);
  // Two scan entries linked through their first field, with nullptr ending the list. The second
  // has no security flags (shown as "ERROR") and a name with a quote and a script end tag, which
  // must come out escaped.
  WifiScanEntry second{nullptr, "02:00:00:00:00:02", "2437", 6, "", -90, "", "a'b</script>", ""};
  WifiScanEntry first{&second, "02:00:00:00:00:01", "2412", 1, "", -64, "[WPA2-PSK-CCMP][ESS]",
                      "home", ""};
  // The list pointer is swapped only under lockScanList. These entries live on the stack, so they
  // are unhooked at the end of the test.
  lockScanList(true);
  wifiScanList = &first;
  lockScanList(false);
  auto on = request("/network/wlan.html");
  wlanPage(*on);
  EXPECT_EQ(var(*on, "wifi_curstat"), "Infrastructure");
  EXPECT_EQ(var(*on, "wifi_curname"), "&lt;home&gt;");
  EXPECT_EQ(var(*on, "wifi_curlevel"), "69");
  EXPECT_EQ(var(*on, "wifi_levpic"), "\"/pics/wlan060.png\"");
  EXPECT_EQ(var(*on, "wifilname#"), "2");
  EXPECT_EQ(var(*on, "wifilpic_", 1), "\"/pics/wlan080.png\"");
  EXPECT_EQ(var(*on, "wifilset_", 1), "'home',6,0,0");
  EXPECT_EQ(var(*on, "wifilcrypt_", 2), "ERROR");
  EXPECT_EQ(var(*on, "wifilpic_", 2), "\"/pics/wlan000.png\"");
  EXPECT_EQ(var(*on, "wifilname_", 2), "a&#39;b&lt;/script&gt;");
  EXPECT_EQ(var(*on, "wifiltype_", 2), "Infrastructure [6 / 2437]");
  // Ad hoc: the picture without quotes.
  wifiInfoCache.mode = 1;
  auto adhoc = request("/network/wlan.html");
  wlanPage(*adhoc);
  EXPECT_EQ(var(*adhoc, "wifi_levpic"), "/pics/wlan060.png");

  // scanNow sends SCAN to the supplicant's control socket and answers with the wait message.
  const std::string dir = appliance->root() + "/var/wifi";
  std::filesystem::create_directories(dir);
  // A datagram socket bound at var/wifi/wlan0 under the root plays the supplicant. The thread
  // takes one message, keeping its text (sizeof text - 1 leaves room for a terminator), and
  // answers "OK\n" to the sender's address.
  const int server = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s/wlan0", dir.c_str());
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string received;
  std::thread supplicant([&] {
    char text[64] = {};
    sockaddr_un from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(server, text, sizeof text - 1, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n > 0) received.assign(text, size_t(n));
    sendto(server, "OK\n", 3, 0, reinterpret_cast<sockaddr*>(&from), length);
  });
  // scanNow=1 makes the page send SCAN and answer with the wait message and a refresh back to the
  // page.
  auto scan = request("/network/wlan.html", "scanNow=1");
  EXPECT_GT(wlanPage(*scan), 1);
  supplicant.join();
  close(server);
  EXPECT_EQ(received, "SCAN");
  EXPECT_EQ(var(*scan, "DisplayMsg"), "Please wait...");
  EXPECT_STREQ(scan->refreshTarget, "/network/wlan.html");

  // The stack entries are unhooked, and the cache, reader and wifi_onair are put back.
  lockScanList(true);
  wifiScanList = nullptr;
  lockScanList(false);
  wifiInfoCache = WifiInfoCache{};
  setWifiInfoReader(nullptr);
  ptable::findAny("wifi_onair")->set("off", -1);
}

// The root certificate of the authentication and wireless pages: a CA file's name links the
// root, the empty choice ("---", also as ".0" from an older form) removes the link and says so,
// and a value that names no CA file is refused with a notice, the link left as it was.
TEST_F(Pages, RootCaChoiceLinksRemovesAndRefuses) {
  // The CA is saved under /flash with the name its subject hash gives: eight hex digits and ".0",
  // the value the form sends.
  EVP_PKEY* key = certfixture::newKey(2048);
  X509* ca = certfixture::makeCert({.subject = {{"CN", "Desk Root"}}}, key);
  char name[16];
  snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
  const std::string caFile = platform::path(std::string("/flash/") + name);
  std::filesystem::create_directories(platform::path("/flash"));
  std::ofstream(caFile) << certfixture::pem(ca);
  X509_free(ca);
  EVP_PKEY_free(key);
  const std::string link = platform::path("/flash/cert_root.pem");
  // True only while cert_root.pem is a symlink to exactly that file. The error code makes a
  // missing link read as false instead of throwing.
  auto linked = [&] {
    std::error_code ec;
    return std::filesystem::read_symlink(link, ec) == caFile;
  };
  using Handler = int (*)(HttpConnection&);
  const struct {
    const char* path;
    Handler handler;
  } pages[] = {{"/security/authentication.html", authenticationPage}, {"/network/wlan.html", wlanPage}};
  // Both pages take the same EAProot field and must act alike.
  for (const auto& page : pages) {
    SCOPED_TRACE(page.path);
    auto chosen = request(page.path, std::string("action=set&EAProot=") + name);
    EXPECT_EQ(page.handler(*chosen), 1);
    EXPECT_TRUE(linked());
    EXPECT_EQ(var(*chosen, "HeadInfo"), "(unset)");
    EXPECT_EQ(var(*chosen, "Root_", 1), "Desk Root");
    EXPECT_EQ(var(*chosen, "EAProot_", 1), "1");

    // Names of no CA file under /flash, one of them reaching out of it, are refused, and the link
    // made above stays.
    for (const char* refused : {"zzzzzzzz.0", "0badf00d.0", "../etc/x.0"}) {
      auto r = request(page.path, std::string("action=set&EAProot=") + refused);
      EXPECT_EQ(page.handler(*r), 1);
      EXPECT_TRUE(linked()) << refused;
      EXPECT_EQ(var(*r, "HeadInfo"), "The root certificate could not be set.") << refused;
    }

    for (const char* none : {"", ".0"}) {
      // The link is made again before each empty choice, so each one must remove it. Row 1 of the
      // list is then the empty choice and row 2 the CA.
      ASSERT_EQ(linkRootCert((std::string("/flash/") + name).c_str()), 1);
      auto r = request(page.path, std::string("action=set&EAProot=") + none);
      EXPECT_EQ(page.handler(*r), 1);
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << '"' << none << '"';
      EXPECT_EQ(var(*r, "HeadInfo"), "No root certificate is in use.");
      EXPECT_EQ(var(*r, "Root_", 1), "---");
      EXPECT_EQ(var(*r, "EAProot_", 1), "1");
      EXPECT_EQ(var(*r, "Root_", 2), "Desk Root");
    }
  }
  // Only the CA file is left; the last empty choice already removed the link.
  std::filesystem::remove(caFile);
}

TEST(PageTexts, Inet6LinesByField) {
  struct Row {
    const char* line;
    bool ok;
    uint32_t index;
    const char* name;
  };
  // Each line holds 32 hex digits, an interface index in hex (1a3 gives 0x1a3), three more fields
  // and a name. 31 digits, a non-hex digit, a missing or extra field, an 18-character name or an
  // empty line all fail.
  const Row rows[] = {
      {"20010db8000000000000000000000010 02 40 00 80     eth0\n", true, 2, "eth0"},
      {"fe800000000000000211223344556677 1a3 40 20 80     eth0", true, 0x1a3, "eth0"},
      {"00000000000000000000000000000001 01 80 10 80       lo", true, 1, "lo"},
      {"20010db800000000000000000000001 02 40 00 80 eth0", false, 0, ""},    // 31 digits
      {"20010db80000000000000000000000g0 02 40 00 80 eth0", false, 0, ""},   // not hex
      {"20010db8000000000000000000000010 02 40 00 80", false, 0, ""},        // no name
      {"20010db8000000000000000000000010 02 40 00 80 eth0 x", false, 0, ""}, // trailing field
      {"20010db8000000000000000000000010 02 40 00 80 a23456789012345678", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    Inet6Line parsed;
    ASSERT_EQ(parseInet6Line(row.line, strlen(row.line), &parsed), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(parsed.index, row.index);
    EXPECT_STREQ(parsed.name, row.name);
  }
  const std::string file =
      "20010db8000000000000000000000010 02 40 00 80     eth0\n"
      "00000000000000000000000000000001 01 80 10 80       lo\n"
      "fe800000000000000211223344556677 1a3 40 20 80     eth0\n"
      "fe800000000000000211223344556677 1a4 40 20 80     eth01\n";
  // Only lines whose name is exactly eth0 are kept (not eth01), in file order, each address in
  // compressed form: 20010db8...0010 becomes 2001:db8::10.
  const std::vector<std::string> found = listInet6Addresses(file.data(), file.size(), "eth0");
  EXPECT_EQ(found, (std::vector<std::string>{"2001:db8::10", "fe80::211:2233:4455:6677"}));
}

// TZ is saved and restored around the test, and tzset follows each change. Short spans print as
// durations with zero year and month (90 gives 00:01:30, and 2 days, 1 hour and 5 seconds gives
// 0000-00-02 01:00:05) the same in every zone. 1700000000 prints as a UTC date.
TEST(PageTexts, RelayTimesDurationsInEveryZone) {
  const char* saved = getenv("TZ");
  const std::string keep = saved ? saved : "";
  for (const char* zone : {"UTC", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    EXPECT_EQ(relayEventTime(90), "0000-00-00 00:01:30\n");
    EXPECT_EQ(relayEventTime(2 * 86400 + 3600 + 5), "0000-00-02 01:00:05\n");
  }
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(relayEventTime(1700000000), "2023-11-14 22:13:20\n");
  if (saved) setenv("TZ", keep.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(PageTexts, ScanEntryLevelsSecurityAndScriptString) {
  // The edges of each band: -44 gives 100, -45 gives 80, -64 gives 80, -65 gives 60, -89 gives 20
  // and -90 gives 0.
  const std::pair<int, int> levels[] = {{-30, 100}, {-44, 100}, {-45, 80}, {-64, 80}, {-65, 60},
                                        {-74, 60},  {-84, 40},  {-89, 20}, {-90, 0}};
  for (auto [dbm, level] : levels) EXPECT_EQ(wifiPictureLevel(dbm), level) << dbm;
  // Only PSK counts. WPA with TKIP, CCMP or both gives 3, 4 or 7; WPA2 gives 5, 6 or 8. When both
  // are listed WPA2 wins, so [WPA-PSK-TKIP][WPA2-PSK-CCMP] gives 6. EAP, or PSK without a cipher,
  // gives 0.
  const std::pair<const char*, int> codes[] = {
      {"[WPA2-PSK-CCMP][ESS]", 6},
      {"[ESS]", 0},
      {"", 0},
      {"[WPA-PSK-TKIP+CCMP][ESS]", 7},
      {"[WPA-PSK-TKIP][ESS]", 3},
      {"[WPA-PSK-CCMP][ESS]", 4},
      {"[WPA2-PSK-TKIP][ESS]", 5},
      {"[WPA2-PSK-TKIP+CCMP][ESS]", 8},
      {"[WPA-PSK-TKIP][WPA2-PSK-CCMP][ESS]", 6},
      {"[WPA2-EAP-CCMP][ESS]", 0},
      {"[WPA2-PSK][ESS]", 0},
  };
  for (auto [flags, code] : codes) EXPECT_EQ(wifiSecurityCode(flags), code) << flags;
  // The fields are the quoted SSID, the security code (6 for WPA2-PSK-CCMP), 1 for IBSS and 0 for
  // ESS, and the channel less one (channel 6 gives 5, channel 1 gives 0).
  EXPECT_EQ(wifiSetting("net", "[WPA2-PSK-CCMP][IBSS]", 6), "'net',6,1,5");
  // The quote and angle brackets become \x27, \x3c and \x3e, so the name can neither end the
  // string nor close a script block.
  const std::string set = wifiSetting("a'b</script>", "[ESS]", 1);
  EXPECT_EQ(set, "'a\\x27b\\x3c/script\\x3e',0,0,0");
  // A JavaScript parser reads the string back as the SSID.
  if (system("node --version >/dev/null 2>&1") == 0) {
    const std::string command =
        "node -e \"process.stdout.write(JSON.stringify([" + set + "][0]))\" 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[256] = {};
    const size_t n = fread(out, 1, sizeof out - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(out, n), "\"a'b</script>\"");
  }
}

}  // namespace
