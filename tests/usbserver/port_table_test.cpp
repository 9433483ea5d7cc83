// The port table and the device layer, over the simulated USB host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "core/ticks.h"
#include "params/product.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "platform/usb_sim.h"
#include "support/files.h"
#include "usbserver/session.h"
#include "usbserver/usbport.h"

namespace fs = std::filesystem;
using platform::simUsb;

namespace {

// Resolves the fixture tree under PMX_SOURCE_DIR, or under the working directory when that
// variable is unset, so the tests can run from the source tree without any setup.
std::string fixtureRoot() {
  const char* src = getenv("PMX_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fixtures/usb/root";
}

// Both product ids are set before selectPortTable so that the table it picks matches the model;
// the Tables test shows that this choice fixes portRecordCount and hubLevelLimit.
void setProduct(uint32_t id) {
  productParams().product_id = id;
  productParams().usbtable_product_id = id;
  selectPortTable(id);
}

// A failed ASSERT here returns only from this helper, so the calling test goes on; the check
// confirms that isOn reports 1 or 0 after the change.
void setHid(bool on) {
  ptable::find("zem_hid")->set(on ? "on" : "off", -1);
  ASSERT_EQ(ptable::find("zem_hid")->isOn(), on ? 1 : 0);
}

// Each test gets its own temporary copy of the fixture tree, so tests may rewrite device files or
// delete the id list without touching the source fixtures.
struct PortTableTest : ::testing::Test {
  const pmxtest::TempDir temp{"pmx-ports-"};
  const std::string root = temp.path();

  // The copy must exist before setRoot points the platform paths into it; the simulated host is
  // reset and made instant, product 353 (40 records, hub level limit 2) is chosen, and the table
  // is emptied before HID is enabled and the USB folders are prepared.
  void SetUp() override {
    fs::copy(fixtureRoot(), root, fs::copy_options::recursive);
    platform::setRoot(root);
    platform::setSimulated(true);
    simUsb().reset();
    simUsb().setInstant(true);
    setProduct(353);
    clearPortTable();
    setHid(true);
    ASSERT_EQ(prepareUsbFs(), 1);
  }
  // Undoes SetUp in reverse order: records are cleared while the simulated devices still exist,
  // then the host, the parameters and the root path "/" are restored so later code sees real
  // paths.
  void TearDown() override {
    clearPortTable();
    simUsb().reset();
    ptable::destroyAll();
    platform::setSimulated(false);
    platform::setRoot("/");
  }

  // Linear search over the first portRecordCount slots that skips empty ones; with several
  // matching records the lowest index wins, and nullptr means no live or gone record carries the
  // ids.
  static UsbPort* record(int vendor, int product) {
    for (int i = 0; i < portRecordCount; ++i) {
      UsbPort& p = usbPortTable[i];
      if (p.state.load() != PORT_EMPTY && p.vendorId == vendor && p.productId == product) return &p;
    }
    return nullptr;
  }
  // Counts every slot that is not empty, so gone records waiting for their grace period count too.
  static int records() {
    int n = 0;
    for (int i = 0; i < portRecordCount; ++i) n += usbPortTable[i].state.load() != PORT_EMPTY;
    return n;
  }
  static void plug(const std::string& name, const std::vector<std::string>& settings = {}) {
    std::string error;
    // Plugging fails for an unknown fixture or a bad setting; the simulator's error text is
    // printed with the failure.
    ASSERT_TRUE(simUsb().plug(name, settings, &error)) << error;
  }

  // A copy of a fixture under a new name, changed by the given files (descriptors.hex,
  // strings, fixture.conf, sysfs/ATTRIBUTE); an empty text removes the file.
  std::string variant(const std::string& base, const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& files) {
    // The new device folder is a full recursive copy of the base fixture, so every file the list
    // does not name keeps the base device's content.
    const std::string dir = root + "/sim/usb/devices/" + name;
    fs::copy(root + "/sim/usb/devices/" + base, dir, fs::copy_options::recursive);
    for (auto& [file, text] : files) {
      // Because an empty text deletes the file, this helper cannot write an empty file; cases that
      // need a missing attribute rely on that deletion.
      if (text.empty()) {
        fs::remove(dir + "/" + file);
      } else {
        std::ofstream(dir + "/" + file) << text;
      }
    }
    return name;
  }
};

// One row per default fixture device; in and out hold four per-type endpoint counters compared
// element by element with epIn and epOut, which are indexed by EP_BULK, EP_INTERRUPT and the other
// type constants.
struct Expected {
  const char* name;
  int vendor, product, port, speed, level;
  const char *manufacturer, *productText, *serial;
  int versionMajor, versionMinor, maxPower, configs, interfaces, video;
  uint8_t in[4], out[4];
};

TEST_F(PortTableTest, DefaultFixtureGivesTheExpectedRecords) {
  ASSERT_EQ(simUsb().plugDefaults(), 9);
  EXPECT_EQ(rescanUsb(), 7);  // hubs and interfaces are no records
  // Port, speed code and hub level follow the same rules as portNumberOf, speedCode and
  // devpathCode in the Tables test.
  const Expected want[] = {
      {"printer", 0x5a01, 0x1001, 1, 3, 2, "Northwind Printing", "Inkline 200", "NW2000123", 2, 0, 2, 1, 1, 0, {1, 0, 1, 0}, {1, 0, 1, 0}},
      {"storage", 0x5a02, 0x2002, 2, 5, 2, "Fernwood", "Vault 64", "FW0000000042", 3, 10, 896, 1, 1, 0, {1, 0, 1, 0}, {1, 0, 1, 0}},
      {"keyboard", 0x5a03, 0x3003, 3, 1, 2, "Brightkey", "Compact Keyboard", "", 1, 10, 100, 1, 1, 0, {1, 0, 0, 1}, {1, 0, 0, 0}},
      {"composite", 0x5a04, 0x4004, 4, 2, 2, "Quillon", "Presenter Dock", "QD-7", 2, 0, 100, 1, 2, 0, {1, 0, 1, 1}, {1, 0, 1, 0}},
      {"nostrings", 0x5a06, 0x6006, 5, 2, 3, "Oakridge Devices", " Label Maker LM-1", "", 2, 0, 100, 1, 1, 0, {1, 0, 1, 0}, {1, 0, 1, 0}},
      {"video", 0x5a07, 0x7007, 6, 3, 2, "Lumen Optics", "Desk Camera HD", "LC0001", 2, 0, 500, 1, 4, 1, {1, 1, 1, 1}, {1, 0, 0, 0}},
      {"testdev", 0x5a08, 0x8008, 7, 3, 2, "Testbench", "Endpoint Zoo", "TB-0001", 2, 0, 100, 2, 4, 0, {1, 1, 3, 1}, {1, 1, 3, 1}},
  };
  for (const Expected& e : want) {
    SCOPED_TRACE(e.name);
    UsbPort* p = record(e.vendor, e.product);
    ASSERT_NE(p, nullptr);
    // Every record is available right after the scan, and its device number is the one the
    // simulator assigned to that fixture.
    EXPECT_EQ(p->state.load(), PORT_AVAILABLE);
    EXPECT_EQ(p->portNumber, e.port);
    EXPECT_EQ(p->speed, e.speed);
    EXPECT_EQ(p->hubLevel, e.level);
    EXPECT_EQ(p->busNumber, 1);
    EXPECT_EQ(p->deviceNumber, simUsb().deviceNumber(e.name));
    EXPECT_STREQ(p->manufacturer, e.manufacturer);
    EXPECT_STREQ(p->product, e.productText);
    EXPECT_STREQ(p->serial, e.serial);
    EXPECT_EQ(p->versionMajor, e.versionMajor);
    EXPECT_EQ(p->versionMinor, e.versionMinor);
    EXPECT_EQ(p->maxPower, e.maxPower);
    EXPECT_EQ(p->bcdDeviceHigh, 1);
    EXPECT_EQ(p->bcdDeviceLow, 0);
    EXPECT_EQ(p->configCount, e.configs);
    EXPECT_EQ(p->configurationCount, e.configs);
    EXPECT_EQ(p->interfaceCount, e.interfaces);
    EXPECT_EQ(p->video, e.video);
    EXPECT_EQ(std::vector<uint8_t>(p->epIn, p->epIn + 4), std::vector<uint8_t>(e.in, e.in + 4));
    EXPECT_EQ(std::vector<uint8_t>(p->epOut, p->epOut + 4), std::vector<uint8_t>(e.out, e.out + 4));
    // In the standard device descriptor byte 1 is the descriptor type (1 for a device) and bytes 8
    // and 9 hold the vendor id, low byte first.
    EXPECT_EQ(p->deviceDescriptor[1], 1);
    EXPECT_EQ(p->deviceDescriptor[8] | p->deviceDescriptor[9] << 8, e.vendor);
    EXPECT_EQ(p->fd, -1);  // closed again after reading
    // No configuration index is recorded by a scan; it stays -1.
    EXPECT_EQ(p->configIndex, -1);
  }
  // These are two of the nine plugged fixtures that the scan turns into no record.
  EXPECT_EQ(record(0x5a00, 0x0007), nullptr);
  EXPECT_EQ(record(0x5a05, 0x0504), nullptr);
  EXPECT_EQ(records(), 7);
  // The path code packs the devpath parts into digits: "1.1" gives 0x11, and the device behind the
  // hub, with code 0x152 at level 3, is the one the dump reports on port 5.
  EXPECT_EQ(record(0x5a01, 0x1001)->devpathCode, 0x11);
  EXPECT_EQ(record(0x5a06, 0x6006)->devpathCode, 0x152);

  // The configuration table: interfaces of the settings 0, in order.
  UsbPort& video = *record(0x5a07, 0x7007);
  uint8_t numbers[64];
  // interfaceCount is 4 for this device but only alternate setting 0 enters the configuration
  // table, which leaves 3 interface numbers, listed in descriptor order.
  ASSERT_EQ(video.configInterfaces(0, numbers, 64), 3);
  EXPECT_EQ(numbers[2], 2);
  UsbPort& test = *record(0x5a08, 0x8008);
  uint8_t config[9];
  // Index 1 is the second configuration; byte 5 of its 9-byte header is bConfigurationValue, 2
  // here, and configByValue maps that value back to index 1.
  ASSERT_TRUE(test.configDescriptor(1, config));
  EXPECT_EQ(config[5], 2);
  EXPECT_EQ(test.configByValue(2), 1);
  EXPECT_EQ(test.configInterfaces(1, numbers, 64), 1);
  // Strings fetched at attach: the device's, the configurations', the interfaces' and 0xEE.
  uint8_t s[255];
  // The result is the descriptor's full byte length: 2 header bytes plus 2 bytes per UTF-16
  // character, so the 9 letters of "Bulk only" give 20 and the 7 letters of "Streams" give 16.
  EXPECT_EQ(test.cachedDescriptor(0x0409, 5, s, 255), 20);  // "Bulk only"
  EXPECT_EQ(test.cachedDescriptor(0, 7, s, 255), 16);      // "Streams", any language
  EXPECT_EQ(test.cachedDescriptor(0x0409, 0xEE, s, 255), 18);
  EXPECT_EQ(s[2], 'M');
  // With a 4-byte buffer the copy is cut to 4 bytes and that count is returned; a string that was
  // never cached gives -1.
  EXPECT_EQ(test.cachedDescriptor(0x0409, 0xEE, s, 4), 4);
  EXPECT_EQ(test.cachedDescriptor(0x0409, 9, s, 255), -1);
  // The keyboard speaks USB 1.1: no OS string asked; the strings it lacks are empty entries.
  UsbPort& keys = *record(0x5a03, 0x3003);
  EXPECT_EQ(keys.cachedDescriptor(0, 0xEE, s, 255), -1);
  // "Compact Keyboard" has 16 characters, so 2 + 16 × 2 = 34 bytes.
  EXPECT_EQ(keys.cachedDescriptor(0x0409, 2, s, 255), 34);
  bool askedSerial = false;
  // In a standard string request wValue 0x0303 asks for string index 3; finding no such request in
  // the simulator's log shows that the serial string was never asked for.
  for (auto& l : simUsb().log("keyboard")) askedSerial |= l.find("0303") != std::string::npos;
  EXPECT_FALSE(askedSerial);

  // A second rescan finds the same devices: nothing added, nothing gone.
  EXPECT_EQ(rescanUsb(), 0);
  EXPECT_EQ(records(), 7);
  for (int i = 0; i < portRecordCount; ++i)
    if (usbPortTable[i].state.load() != PORT_EMPTY) {
      EXPECT_EQ(usbPortTable[i].state.load(), PORT_AVAILABLE);
    }

  // The same dump through the control channel.
  addPortTableCommand();
  const std::string dump = simUsb().command("table");
  EXPECT_NE(dump.find("records 40 hub level limit 2\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("port 5 bus 1 dev " + std::to_string(simUsb().deviceNumber("nostrings")) +
                      " level 3 path 0x152 id 5a06:6006"), std::string::npos) << dump;
  // The product text of this device comes from the id list, and the dump quotes it with its
  // leading space intact.
  EXPECT_NE(dump.find("product \" Label Maker LM-1\""), std::string::npos) << dump;
}

// Each case runs on a cleared table and a reset simulator with its own product selected, so that
// no record or plug from an earlier case carries over.
TEST_F(PortTableTest, ModelRules) {
  struct Case {
    const char* what;
    uint32_t product;
    std::function<void(PortTableTest&)> run;
  };
  const std::vector<Case> cases = {
      {"353: devpath 2.3 is port 8", 353, [](PortTableTest&) {
         plug("printer", {"devpath=2.3"});
         rescanUsb();
         ASSERT_NE(record(0x5a01, 0x1001), nullptr);
         EXPECT_EQ(record(0x5a01, 0x1001)->portNumber, 8);
       }},
      {"356: devpath 1.8.2 is port 8", 356, [](PortTableTest&) {
         plug("printer", {"devpath=1.8.2"});
         rescanUsb();
         ASSERT_NE(record(0x5a01, 0x1001), nullptr);
         EXPECT_EQ(record(0x5a01, 0x1001)->portNumber, 8);
       }},
      {"346: devpath 1.3 is not served", 346, [](PortTableTest&) {
         plug("printer", {"devpath=1.3"});
         plug("storage", {"devpath=1.2"});
         EXPECT_EQ(rescanUsb(), 1);
         EXPECT_EQ(record(0x5a01, 0x1001), nullptr);
         EXPECT_EQ(record(0x5a02, 0x2002)->portNumber, 2);
       }},
      {"347: bus 1 is port 3, bus 2 devpath 1.x port 2", 347, [](PortTableTest&) {
         // On model 347 the bus decides the port: bus 1 paths map to port 3, bus 2 paths below 1
         // to port 2.
         plug("printer", {"bus=1", "devpath=1.4"});
         plug("storage", {"bus=2", "devpath=1.1"});
         EXPECT_EQ(rescanUsb(), 2);
         EXPECT_EQ(record(0x5a01, 0x1001)->portNumber, 3);
         EXPECT_EQ(record(0x5a02, 0x2002)->portNumber, 2);
       }},
      {"353: devpath 1 is port 0, a record all the same", 353, [](PortTableTest&) {
         plug("printer", {"devpath=1"});
         EXPECT_EQ(rescanUsb(), 1);
         EXPECT_EQ(record(0x5a01, 0x1001)->portNumber, 0);
       }},
      {"other products serve no device", 326, [](PortTableTest&) {
         plug("printer");
         EXPECT_EQ(rescanUsb(), 0);
         EXPECT_EQ(records(), 0);
       }},
      {"re-enumeration at hub level 1 with limit 2: a new record", 353, [](PortTableTest&) {
         plug("printer", {"devpath=1"});
         rescanUsb();
         UsbPort* old = record(0x5a01, 0x1001);
         ASSERT_NE(old, nullptr);
         ASSERT_TRUE(simUsb().reenumerate("printer"));
         EXPECT_EQ(rescanUsb(), 1);
         EXPECT_EQ(old->state.load(), PORT_GONE);
         int available = 0;
         for (int i = 0; i < portRecordCount; ++i) {
           UsbPort& p = usbPortTable[i];
           if (p.state.load() != PORT_AVAILABLE) continue;
           ++available;
           EXPECT_NE(&p, old);
           EXPECT_EQ(p.deviceNumber, simUsb().deviceNumber("printer"));
         }
         EXPECT_EQ(available, 1);
       }},
      {"re-enumeration at hub level 3 with limit 2: the record stays", 353, [](PortTableTest&) {
         plug("printer", {"devpath=1.2.3"});
         rescanUsb();
         UsbPort* old = record(0x5a01, 0x1001);
         ASSERT_NE(old, nullptr);
         const int before = old->deviceNumber;
         ASSERT_TRUE(simUsb().reenumerate("printer"));
         EXPECT_EQ(rescanUsb(), 0);
         EXPECT_EQ(old->state.load(), PORT_AVAILABLE);
         EXPECT_NE(old->deviceNumber, before);
         EXPECT_EQ(old->deviceNumber, simUsb().deviceNumber("printer"));
         EXPECT_EQ(records(), 1);
       }},
      {"zem_hid off hides the keyboard and the composite device", 353, [](PortTableTest&) {
         // Turning zem_hid on again is enough for the next rescan to add both HID devices without
         // plugging them again.
         setHid(false);
         plug("keyboard");
         plug("composite");
         plug("printer");
         EXPECT_EQ(rescanUsb(), 1);
         EXPECT_EQ(record(0x5a03, 0x3003), nullptr);
         EXPECT_EQ(record(0x5a04, 0x4004), nullptr);
         setHid(true);
         EXPECT_EQ(rescanUsb(), 2);
         EXPECT_NE(record(0x5a03, 0x3003), nullptr);
         EXPECT_NE(record(0x5a04, 0x4004), nullptr);
       }},
      {"a full table drops further devices", 326, [](PortTableTest&) {
         // The product set here replaces the 326 that the case loop selected; only 6 of the 7
         // plugged devices fit into the table, and the seventh is not added.
         setProduct(357);  // 6 records; ports 0..2 are served on this model
         const char* names[] = {"printer", "storage", "composite", "video", "testdev", "keyboard", "nostrings"};
         const char* paths[] = {"1", "1.1", "1.2", "2", "2.1", "2.2", "3"};
         for (int i = 0; i < 7; ++i) plug(names[i], {std::string("devpath=") + paths[i]});
         EXPECT_EQ(rescanUsb(), 6);
         EXPECT_EQ(records(), 6);
       }},
  };
  // clearPortTable runs before reset so that records are released while the simulated devices
  // still exist.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearPortTable();
    simUsb().reset();
    simUsb().setInstant(true);
    setHid(true);
    setProduct(c.product);
    c.run(*this);
  }
}

TEST_F(PortTableTest, Tables) {
  struct Number {
    uint32_t product;
    int bus;
    const char* devpath;
    int port;
  };
  // A negative port number means that the product does not serve that bus and path; both -1 and -2
  // occur, and product 326 serves nothing.
  const Number numbers[] = {
      {353, 1, "2.3", 8}, {353, 1, "1", 0},     {356, 1, "1.8.2", 8}, {356, 1, "1.4", 4},
      {346, 1, "1.3", -2}, {357, 1, "1.2", 2},  {347, 1, "1.4", 3},   {347, 2, "1.2", 2},
      {347, 2, "2", 1},    {347, 3, "1", 1},    {347, 4, "1", 0},     {365, 2, "1", 1},
      {365, 3, "1", 2},    {365, 4, "1.1", 2},  {365, 5, "1", 1},     {366, 1, "1.3", 3},
      {367, 3, "1.3", 0},  {366, 1, "1.4", -1}, {370, 3, "1.2", 6},   {370, 2, "1.4", 4},
      {370, 1, "1.5", -1}, {326, 1, "1.1", -1},
  };
  for (const Number& n : numbers)
    EXPECT_EQ(portNumberOf(n.product, n.bus, n.devpath), n.port) << n.product << " " << n.bus << "-" << n.devpath;

  // The sysfs speed text in Mb/s maps to a code; 1.5, 12 and 480 get their own codes, 5000 and
  // above up to 20000 share 5, and 100000, the empty text and any unknown text fall back to 2, the
  // code of 12.
  const std::pair<const char*, int> speeds[] = {{"1.5", 1},   {"12", 2},    {"480", 3},   {"5000", 5},
                                                {"10000", 5}, {"20000", 5}, {"100000", 2}, {"", 2}, {"?", 2}};
  for (auto& [text, code] : speeds) EXPECT_EQ(speedCode(text), code) << text;

  struct Path {
    const char* devpath;
    int code, level;
  };
  // The level is the number of dot-separated parts; an empty devpath gives code 0 at level 1.
  const Path paths[] = {{"1", 1, 1}, {"1.1", 0x11, 2}, {"1.12", 0x1e, 2}, {"2.3.4", 0x234, 3}, {"", 0, 1}};
  for (const Path& p : paths) {
    int32_t level = 0;
    EXPECT_EQ(devpathCode(p.devpath, &level), p.code) << p.devpath;
    EXPECT_EQ(level, p.level) << p.devpath;
  }

  // Each row is product, record count and hub level limit; product 0 and product 330 get the
  // fallback of 5 records with limit 1.
  const int models[][3] = {{346, 6, 2}, {357, 6, 2}, {347, 12, 0}, {366, 12, 0}, {367, 12, 0},
                           {353, 40, 2}, {356, 16, 2}, {365, 10, 0}, {0, 5, 1},  {330, 5, 1}};
  for (auto& m : models) {
    selectPortTable(uint32_t(m[0]));
    EXPECT_EQ(portRecordCount, m[1]) << m[0];
    EXPECT_EQ(hubLevelLimit, m[2]) << m[0];
  }
}

TEST_F(PortTableTest, BadDevicesAreRefusedOrBounded) {
  // Descriptor texts for the printer variants: a device descriptor, a configuration header and an
  // interface with two endpoints, combined or altered by the cases below.
  const std::string printer = "12 01 00 02 00 00 00 40 01 5a 01 10 00 01 01 02 03 01\n";
  const std::string config = "09 02 20 00 01 01 00 c0 01\n";
  const std::string body = "09 04 00 00 02 07 01 02 00 07 05 01 02 00 02 00 07 05 82 02 00 02 00\n";
  std::string many = "12 01 00 02 00 00 00 40 01 5a 01 10 00 01 01 02 03 01\n09 02 59 02 41 01 00 c0 01\n";
  // Appends 65 interface descriptors whose interface numbers, byte 2, run from 0 to 64, one more
  // than the 64-entry number buffer used below.
  for (int i = 0; i < 65; ++i) {
    char b[32];
    snprintf(b, sizeof b, "09 04 %02x 00 00 ff 00 00 00\n", i);
    many += b;
  }
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    // taken says whether the rescan must add the device; check then inspects the resulting record.
    bool taken;
    std::function<void(UsbPort&)> check;
  };
  const std::vector<Case> cases = {
      {"33 configurations", {{"descriptors.hex", "12 01 00 02 00 00 00 40 01 5a 01 10 00 01 01 02 03 21\n" + config + body}}, false, {}},
      {"no configuration", {{"descriptors.hex", "12 01 00 02 00 00 00 40 01 5a 01 10 00 01 01 02 03 00\n"}}, false, {}},
      {"no dev attribute", {{"fixture.conf", "devpath 1.1\nnodev\n"}}, false, {}},
      {"the device 0424:2740", {{"sysfs/idVendor", "0424\n"}, {"sysfs/idProduct", "2740\n"}}, false, {}},
      {"not a device descriptor", {{"descriptors.hex", "12 02 00 02 00 00 00 40 01 5a 01 10 00 01 01 02 03 01\n" + config + body}}, false, {}},
      {"short device descriptor", {{"descriptors.hex", "12 01 00 02 00 00 00 40 01 5a 01 10\n"}}, false, {}},
      {"a descriptor cut short by the end", {{"descriptors.hex", printer + config + "09 04 00 00 02 07\n"}}, false, {}},
      {"half a descriptor header at the end", {{"descriptors.hex", printer + config + "09\n"}}, false, {}},
      {"more configurations than announced", {{"descriptors.hex", printer + config + body + config + body}}, false, {}},
      {"bLength 0 ends the walk", {{"descriptors.hex", printer + config + "00 04 " + body}}, true,
       [](UsbPort& p) { EXPECT_EQ(p.interfaceCount, 0); EXPECT_EQ(p.configurationCount, 1); }},
      {"bLength 1 ends the walk", {{"descriptors.hex", printer + config + "09 04 00 00 02 07 01 02 00 01 05\n"}}, true,
       [](UsbPort& p) { EXPECT_EQ(p.interfaceCount, 1); EXPECT_EQ(p.epIn[EP_BULK] + p.epOut[EP_BULK], 0); }},
      {"a short interface descriptor is passed over", {{"descriptors.hex", printer + config + "05 04 00 00 02\n" + body}}, true,
       [](UsbPort& p) {
         EXPECT_EQ(p.interfaceCount, 1);
         uint8_t n[64];
         EXPECT_EQ(p.configInterfaces(0, n, 64), 1);
       }},
      {"an interface before any configuration is passed over",
       {{"descriptors.hex", printer + "09 04 07 00 00 0e 00 00 00\n" + config + body}}, true,
       [](UsbPort& p) {
         EXPECT_EQ(p.interfaceCount, 1);
         EXPECT_EQ(p.video, 0);
       }},
      {"65 interfaces: 64 numbers kept", {{"descriptors.hex", many}}, true,
       [](UsbPort& p) {
         EXPECT_EQ(p.interfaceCount, 65);
         uint8_t n[64];
         EXPECT_EQ(p.configInterfaces(0, n, 64), 64);
         EXPECT_EQ(n[63], 63);
       }},
      {"unknown and odd descriptors are skipped", {{"descriptors.hex", printer + config + "06 24 09 02 00 00 " + body + "09 05 81 03 08 00 01 00 00 08 05 02 02 00 02 00 00\n"}}, true,
       [](UsbPort& p) {
         EXPECT_EQ(p.configurationCount, 1);  // a class descriptor is no configuration
         EXPECT_EQ(p.epIn[EP_INTERRUPT], 1);
         EXPECT_EQ(p.epOut[EP_BULK], 1);       // the 8-byte endpoint is none
       }},
      {"string texts stop at what the device sent", {{"strings", "lang 0409\n1 hex 28 03 41 00 42 00 43 00 44 00\n2 Ok\n3 \\u20acuro\n"}}, true,
       [](UsbPort& p) {
         // openDevice with a node pointer hands the descriptor out without storing it; it is put
         // into fd so that stringText reads through the record and closeDevice closes it.
         p.fd = -1;
         char text[64];
         EXPECT_EQ(p.cachedDescriptor(0x0409, 1, reinterpret_cast<uint8_t*>(text), 64), -1);  // 10 of 40 bytes: not cached
         int node = -1;
         ASSERT_EQ(p.openDevice(O_RDWR, &node), 1);
         p.fd = node;
         // stringText reads from the device: the text stops after the 4 characters actually sent,
         // a non-ASCII character becomes '?', and a 3-byte buffer holds 2 characters plus the
         // terminator.
         EXPECT_EQ(p.stringText(1, text, sizeof text), 4);
         EXPECT_STREQ(text, "ABCD");
         EXPECT_EQ(p.stringText(3, text, 3), 2);
         EXPECT_STREQ(text, "?u");
         p.closeDevice();
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearPortTable();
    simUsb().reset();
    simUsb().setInstant(true);
    // Every case gets a fresh device name, so the variant folders of earlier cases stay untouched
    // in the fixture copy.
    const std::string name = variant("printer", "bad" + std::to_string(round++), c.files);
    plug(name);
    // stderr is captured around the rescan so that the refusal message of the 33-configuration
    // case can be compared exactly.
    testing::internal::CaptureStderr();
    const int added = rescanUsb();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(added, c.taken ? 1 : 0);
    EXPECT_EQ(records(), c.taken ? 1 : 0);
    if (std::string(c.what) == "33 configurations") {
      EXPECT_EQ(err, "fetchDescriptors ERROR, configurations 33 > 32\n");
    }
    // Variants keep the printer's ids unless a case rewrites them, so the record is looked up by
    // those ids.
    if (c.taken && c.check) c.check(*record(0x5a01, 0x1001));
  }
}

// When a device's own manufacturer or product text is missing, both names come from the id list
// under romfs; the list keeps the leading space of product lines.
TEST_F(PortTableTest, NamesFromTheIdList) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    const char *manufacturer, *product;
  };
  const std::vector<Case> cases = {
      {"no strings at all", {{"sysfs/manufacturer", ""}, {"sysfs/product", ""}, {"strings", ""}}, "Northwind Printing", " Inkline 200"},
      {"a product text alone replaces the manufacturer too", {{"sysfs/product", ""}, {"sysfs/manufacturer", "Other\n"}}, "Northwind Printing", " Inkline 200"},
      {"both texts: the list is not read", {}, "Northwind Printing", "Inkline 200"},
      {"a long line is passed over whole, a short one gives nothing",
       {{"sysfs/manufacturer", ""}, {"sysfs/product", ""}, {"sysfs/idVendor", "5a09\n"}, {"sysfs/idProduct", "9009\n"}}, "Short Ltd", ""},
      {"a vendor that is not listed", {{"sysfs/manufacturer", ""}, {"sysfs/product", ""}, {"sysfs/idVendor", "5aff\n"}}, "", ""},
      {"a product that is not listed", {{"sysfs/product", ""}, {"sysfs/idProduct", "1002\n"}}, "Northwind Printing", ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clearPortTable();
    simUsb().reset();
    simUsb().setInstant(true);
    plug(variant("printer", "named" + std::to_string(round++), c.files));
    ASSERT_EQ(rescanUsb(), 1);
    // After clearPortTable the only device is expected in the first slot.
    UsbPort& p = usbPortTable[0];
    EXPECT_STREQ(p.manufacturer, c.manufacturer);
    EXPECT_STREQ(p.product, c.product);
  }
  // Without the list the texts stay empty.
  fs::remove(root + "/romfs/usb.ids");
  clearPortTable();
  simUsb().reset();
  plug("nostrings");
  ASSERT_EQ(rescanUsb(), 1);
  EXPECT_STREQ(usbPortTable[0].manufacturer, "");
}

TEST_F(PortTableTest, UnpluggedRecordsGoThenClear) {
  plug("printer");
  plug("storage");
  ASSERT_EQ(rescanUsb(), 2);
  UsbPort* p = record(0x5a01, 0x1001);
  ASSERT_TRUE(simUsb().unplug("printer"));
  EXPECT_EQ(rescanUsb(), 0);
  EXPECT_EQ(p->state.load(), PORT_GONE);
  // isPortRecord takes an index and a port number; it holds only for a live record on that port,
  // so the gone printer, the storage device asked about port 1 and out-of-range indices all fail.
  EXPECT_FALSE(isPortRecord(p->index(), 1));
  EXPECT_TRUE(isPortRecord(record(0x5a02, 0x2002)->index(), 2));
  EXPECT_FALSE(isPortRecord(record(0x5a02, 0x2002)->index(), 1));
  EXPECT_FALSE(isPortRecord(-1, 1));
  EXPECT_FALSE(isPortRecord(portRecordCount, 1));
  // Still gone for rescans within the grace period...
  rescanUsb();
  // The check is made only while real time is still inside the grace window, since the elapsed
  // ticks are not controlled here.
  if (uint32_t(nowTicks()) - p->goneTick <= kGoneGraceTicks) {
    EXPECT_EQ(p->state.load(), PORT_GONE);
  }
  // ... and cleared by the first one after it.
  portTableLock(1);
  // goneTick is moved back past the grace period under the table lock, as rescans read it under
  // that lock; the next rescan then empties the slot and zeroes its ids.
  p->goneTick -= kGoneGraceTicks + 1;
  portTableLock(0);
  rescanUsb();
  EXPECT_EQ(p->state.load(), PORT_EMPTY);
  EXPECT_EQ(p->vendorId, 0);
  EXPECT_EQ(records(), 1);
}

// A job of a thread that serves no session (the web release) on a gone record nobody owns:
// a rescan meanwhile leaves the record to it, the first one after it clears the record.
TEST_F(PortTableTest, ARescanClearsNoRecordUnderAnOutsideJob) {
  plug("printer");
  ASSERT_EQ(rescanUsb(), 1);
  UsbPort* p = record(0x5a01, 0x1001);
  ASSERT_TRUE(simUsb().unplug("printer"));
  EXPECT_EQ(rescanUsb(), 0);
  ASSERT_EQ(p->state.load(), PORT_GONE);
  portTableLock(1);
  p->goneTick -= kGoneGraceTicks + 1;
  portTableLock(0);

  // step is a handshake: 1 means the job is running on the record, 2 lets it read the record after
  // the rescan has finished.
  std::atomic<int> step{0};
  std::string seen;
  std::thread outside([&] {
    onRecordThread(p->index(), [&] {
      step = 1;
      while (step.load() != 2) std::this_thread::yield();
      seen = p->product;
      return 0;
    });
  });
  while (step.load() != 1) std::this_thread::yield();
  rescanUsb();
  step = 2;
  outside.join();
  // The job still read the product text after the rescan, and the record stayed gone instead of
  // being cleared under it.
  EXPECT_EQ(seen, "Inkline 200");
  EXPECT_EQ(p->state.load(), PORT_GONE);
  rescanUsb();
  EXPECT_EQ(p->state.load(), PORT_EMPTY);
}

TEST_F(PortTableTest, PowerLines) {
  ASSERT_EQ(simUsb().plugDefaults(), 9);
  ASSERT_EQ(rescanUsb(), 7);
  const int printer = simUsb().deviceNumber("printer"), behind = simUsb().deviceNumber("nostrings");
  // Port 1 is line 0; the hub on port 5 (line 4) takes the device behind it along.
  simUsb().powerLines(0x11, false);
  EXPECT_EQ(rescanUsb(), 0);
  EXPECT_EQ(record(0x5a01, 0x1001)->state.load(), PORT_GONE);
  EXPECT_EQ(record(0x5a06, 0x6006)->state.load(), PORT_GONE);
  // The storage device is on a line that stays powered, so its record remains available.
  EXPECT_EQ(record(0x5a02, 0x2002)->state.load(), PORT_AVAILABLE);
  simUsb().powerLines(0x11, true);
  // A new device number near the root makes a new record; deeper down the gone
  // record keeps its device until the grace period is over.
  EXPECT_EQ(rescanUsb(), 1);
  EXPECT_EQ(record(0x5a06, 0x6006)->state.load(), PORT_GONE);
  portTableLock(1);
  // Every record's goneTick is moved back past the grace period so that the next rescan clears the
  // gone record behind the hub and adds the device again.
  for (int i = 0; i < portRecordCount; ++i) usbPortTable[i].goneTick -= kGoneGraceTicks + 1;
  portTableLock(0);
  EXPECT_EQ(rescanUsb(), 1);
  int back = 0;
  for (int i = 0; i < portRecordCount; ++i) {
    UsbPort& p = usbPortTable[i];
    if (p.state.load() != PORT_AVAILABLE || (p.vendorId != 0x5a01 && p.vendorId != 0x5a06)) continue;
    ++back;
    // Both returning devices came back with new device numbers and therefore sit in records with
    // numbers different from those at first plug.
    EXPECT_NE(p.deviceNumber, p.vendorId == 0x5a01 ? printer : behind);
  }
  EXPECT_EQ(back, 2);
}

TEST_F(PortTableTest, OpeningTheNode) {
  plug("printer");
  ASSERT_EQ(rescanUsb(), 1);
  UsbPort& p = *record(0x5a01, 0x1001);
  // For one request: the record stays as it is, errno tells why.
  ASSERT_TRUE(simUsb().inject("printer", "open", EACCES));
  int node = -1;
  errno = 0;
  // With an injected failure openDevice returns 0 and leaves errno from the failed open; the
  // injection covers only this request, so the next open succeeds.
  EXPECT_EQ(p.openDevice(O_RDONLY, &node), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(p.state.load(), PORT_AVAILABLE);
  ASSERT_EQ(p.openDevice(O_RDONLY, &node), 1);
  // A node handed out through the pointer belongs to the caller and is closed through the host,
  // not through the record.
  platform::usbHost().close(node);
  // Into the record: once; a second open leaves it.
  ASSERT_EQ(p.openDevice(O_RDWR), 1);
  const int fd = p.fd;
  // A second open while fd is set returns 0 and keeps the first descriptor; closeDevice likewise
  // returns 1 only when it closed something.
  EXPECT_EQ(p.openDevice(O_RDWR), 0);
  EXPECT_EQ(p.fd, fd);
  EXPECT_EQ(p.closeDevice(), 1);
  EXPECT_EQ(p.closeDevice(), 0);
  // A connected record whose node fails is taken away before it goes (its
  // client's side: tests/usbserver/session_test.cpp).
  p.state.store(PORT_CONNECTED);
  ASSERT_EQ(p.openDevice(O_RDWR), 1);
  p.closeDevice();
  ASSERT_TRUE(simUsb().inject("printer", "open", EACCES));
  errno = 0;
  // For a connected record a failed open takes the record away: it becomes gone, loses its owner
  // and keeps no descriptor.
  EXPECT_EQ(p.openDevice(O_RDWR), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(p.state.load(), PORT_GONE);
  EXPECT_EQ(p.owner, nullptr);
  EXPECT_EQ(p.fd, -1);
  // takeAway of a connected record closes its node and frees the record.
  rescanUsb();
  p.goneTick -= kGoneGraceTicks + 1;
  rescanUsb();
  rescanUsb();
  UsbPort& q = *record(0x5a01, 0x1001);
  ASSERT_EQ(q.state.load(), PORT_AVAILABLE);
  q.state.store(PORT_CONNECTED);
  ASSERT_EQ(q.openDevice(O_RDWR), 1);
  // The device is still present, so takeAway closes the node and returns the record to available
  // with no owner.
  q.takeAway();
  EXPECT_EQ(q.state.load(), PORT_AVAILABLE);
  EXPECT_EQ(q.fd, -1);
  EXPECT_EQ(q.owner, nullptr);
  // A connected record whose device went is taken away by the rescan.
  q.state.store(PORT_CONNECTED);
  ASSERT_EQ(q.openDevice(O_RDWR), 1);
  ASSERT_TRUE(simUsb().unplug("printer"));
  // The rescan sees that the device of the connected record is missing, takes the record away and
  // closes its node.
  rescanUsb();
  EXPECT_EQ(q.state.load(), PORT_GONE);
  EXPECT_EQ(q.fd, -1);
}

TEST_F(PortTableTest, PreparedFoldersAndModes) {
  // A restrictive umask shows that prepareUsbFs sets the folder modes itself and puts the previous
  // mask back.
  const mode_t before = umask(077);
  fs::remove_all(root + "/dev");
  ASSERT_EQ(prepareUsbFs(), 1);
  EXPECT_EQ(umask(077), 077u);  // left as it was
  struct stat st{};
  ASSERT_EQ(stat((root + "/dev/bus/usb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  plug("printer");
  ASSERT_EQ(rescanUsb(), 1);
  ASSERT_EQ(stat((root + "/dev/bus/usb/001").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  // Simulated nodes are never created.
  EXPECT_TRUE(fs::is_empty(root + "/dev/bus/usb/001"));
  umask(before);

  // readSysfsNumber: at most 63 characters; a missing or empty file leaves the value.
  std::ofstream(root + "/n1") << std::string(70, '7');
  std::ofstream(root + "/n2") << "1f\n";
  std::ofstream(root + "/n3");
  int32_t v = 5;
  EXPECT_EQ(readSysfsNumber(&v, (root + "/n3").c_str(), false), 0);
  EXPECT_EQ(readSysfsNumber(&v, (root + "/missing").c_str(), false), 0);
  EXPECT_EQ(v, 5);
  // With true as the third argument the text is read as hexadecimal, so "1f" gives 0x1f.
  EXPECT_EQ(readSysfsNumber(&v, (root + "/n2").c_str(), true), 1);
  EXPECT_EQ(v, 0x1f);
  // An overlong number is still read and reported with 1; only its first 63 characters count.
  EXPECT_EQ(readSysfsNumber(&v, (root + "/n1").c_str(), false), 1);
}

TEST_F(PortTableTest, RealHostWithoutDevices) {
  // With a real host and no sys folder the preparation still succeeds and a rescan finds nothing.
  platform::setSimulated(false);
  fs::remove_all(root + "/sys");
  EXPECT_EQ(prepareUsbFs(), 1);
  EXPECT_EQ(rescanUsb(), 0);
  EXPECT_EQ(records(), 0);
  platform::setSimulated(true);
}

// Readers of the table never meet a freed cache or configuration table while
// rescans add and clear records.
TEST_F(PortTableTest, ReadersDuringRescans) {
  plug("testdev");
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  // The reader checks names under the table lock, then calls cachedDescriptor and configDescriptor
  // on every slot without that lock while rescans run.
  std::thread reader([&] {
    uint8_t buf[255], cfg[9];
    while (!stop) {
      portTableLock(1);
      for (int i = 0; i < portRecordCount; ++i) {
        UsbPort& p = usbPortTable[i];
        if (p.state.load() != PORT_AVAILABLE) continue;
        seen += p.vendorId == 0x5a08 && strcmp(p.product, "Endpoint Zoo") == 0;
      }
      portTableLock(0);
      for (int i = 0; i < portRecordCount; ++i) {
        usbPortTable[i].cachedDescriptor(0, 2, buf, sizeof buf);
        usbPortTable[i].configDescriptor(1, cfg);
      }
    }
  });
  // Each round re-enumerates the device between two rescans and moves every goneTick past the
  // grace period, so records are added, made gone and cleared while the reader runs.
  for (int round = 0; round < 30; ++round) {
    rescanUsb();
    simUsb().reenumerate("testdev");
    rescanUsb();
    portTableLock(1);
    for (int i = 0; i < portRecordCount; ++i) usbPortTable[i].goneTick -= kGoneGraceTicks + 1;
    portTableLock(0);
  }
  stop = true;
  reader.join();
  // The reader saw the device as available at least once, so it really read live records.
  EXPECT_GT(seen.load(), 0);
}

// A task that runs one rescan and counts the messages it handles meanwhile (the
// task table frees the task when its thread ends).
class Rescanner : public Task {
public:
  Rescanner(std::atomic<int>* result, std::atomic<int>* messages)
      : Task("Rescanner"), result_(result), messages_(messages) {}

protected:
  // run performs the rescan on the task's own thread and stores its result for the test to read.
  void run() override { *result_ = rescanUsb(); }
  int onMessage(TaskMessage& msg) override {
    // Each message is counted before the base class handles it, which shows that the task keeps
    // handling messages while it waits.
    ++*messages_;
    return Task::onMessage(msg);
  }

private:
  std::atomic<int>* result_;
  std::atomic<int>* messages_;
};

bool eventually(const std::function<bool()>& done) {
  // Polls the condition up to 5000 times with 1 ms sleeps, about five seconds, and returns a last
  // check of the condition.
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// A caller that finds a rescan running waits for it, handling its messages, and
// takes that rescan for its own once it has ended.
TEST_F(PortTableTest, ACallerWaitsForTheRunningRescan) {
  plug("testdev");
  // The running rescan stops at the table lock the test holds.
  portTableLock(1);
  std::atomic<int> first{-2};
  std::thread runner([&] { first = rescanUsb(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::atomic<int> second{-2}, messages{0};
  auto* waiter = new Rescanner(&second, &messages);
  // start returns a positive value on success.
  ASSERT_GT(waiter->start(TASK_STACK), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TaskMessage msg;
  msg.code = 0x100;
  ASSERT_EQ(waiter->postMessage(msg), 0);
  // The message is handled while neither rescan has produced a result yet.
  EXPECT_TRUE(eventually([&] { return messages.load() == 1; }));
  EXPECT_EQ(first.load(), -2);
  EXPECT_EQ(second.load(), -2);  // still waiting

  // Releasing the lock lets the first rescan finish; the waiter then ends with 0, not with the
  // runner's count of 1.
  portTableLock(0);
  runner.join();
  EXPECT_TRUE(eventually([&] { return second.load() != -2; }));
  EXPECT_EQ(first.load(), 1);   // the device it added
  EXPECT_EQ(second.load(), 0);  // the rescan that ran counts for the waiter
  EXPECT_NE(record(0x5a08, 0x8008), nullptr);

  // Without a rescan running, a caller runs its own.
  EXPECT_EQ(rescanUsb(), 0);
}

}  // namespace
