// The four moments of a port record (attach, detach, connect, release) on a
// GPIO driver that records every request, with the "Notify" queue and the
// relay watching: status parameters, owner texts, LEDs and counters, beeper,
// status LED, power-off, events and relay codes; and getPortText.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/gpio.h"
#include "core/tlsconn.h"
#include "fake_gpio.h"
#include "netns.h"
#include "notify/notify.h"
#include "notify/relay.h"
#include "param_set.h"
#include "params/lookup.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "usbserver/portevents.h"
#include "usbserver/portpower.h"
#include "usbserver/session.h"
#include "usbserver/usbport.h"

namespace {
// Filled by armPowerTimer and emptied by takePowerOffs. The mutex is needed because releases run
// on two threads in the last test.
std::mutex powerMutex;
std::vector<std::pair<int, int>> powerOffs;  // {port index, ticks}
}  // namespace

// The sessions' power timer, recorded.
void armPowerTimer(int portIndex, int64_t ticks) {
  // Ticks are narrowed to int so the records compare directly with the expected `{port index,
  // ticks}` pairs.
  std::lock_guard lock(powerMutex);
  powerOffs.emplace_back(portIndex, static_cast<int>(ticks));
}

namespace {

using namespace std::chrono_literals;
namespace req = platform::gpioreq;

std::string text(const std::string& name) { return params::text(name.c_str()); }

void set(const std::string& name, const char* value) { pmxtest::setParam(name, value); }

// Clients come from 192.0.2.1 and ::1, in a network of the test's own.
bool clientAddresses() {
  static const bool ready =
      pmxtest::ownNetns() && pmxtest::sh("ip addr add 192.0.2.1/32 dev lo") == 0;
  return ready;
}

// Returns the power-offs recorded so far and leaves the list empty, under the same lock the
// recorder uses.
std::vector<std::pair<int, int>> takePowerOffs() {
  std::lock_guard lock(powerMutex);
  return std::exchange(powerOffs, {});
}

// A TCP connection from address (IPv4 or IPv6) to a dual-stack listener, as
// the server accepts its clients; the server's end goes into the connection.
struct Client {
  int fd = -1;
  // The listener is IPv6 with V6ONLY switched off, so it also accepts IPv4 peers as mapped
  // addresses. On any failed step the constructor returns early and `server.fd` keeps its earlier
  // value, which is why callers assert it is non-negative.
  Client(const char* address, Connection& server) {
    // Any colon means an IPv6 literal; "::1" takes this path.
    const bool six = std::strchr(address, ':') != nullptr;
    int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    // Binding the zeroed address asks for any address and a free port; getsockname then reads back
    // the port that was chosen.
    socklen_t length = sizeof any;
    if (bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length) != 0)
      return;
    if (six) {
      // The copy keeps the family and the listener's port; only the address is replaced.
      sockaddr_in6 to = any;
      inet_pton(AF_INET6, address, &to.sin6_addr);
      fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    } else {
      // Both the bind and the connect use this address. Binding it with port 0 makes it the source
      // address, so the server sees the client as coming from it.
      sockaddr_in to{};
      to.sin_family = AF_INET;
      inet_pton(AF_INET, address, &to.sin_addr);
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // From the address to itself: the server sees it as the peer.
      if (bind(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
      // Both fields are in network byte order, so the port copies over unchanged.
      to.sin_port = any.sin6_port;
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    }
    // The connection is already queued by connect, so accept4 returns at once on this
    // single-threaded path.
    server.fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
};

// The colours of one port's LED in the order the LED matrix was asked for
// them (the display variant: ports 0..4 in word 0, the second colour's bit at
// port + 16, the first's at port + 8).
std::vector<int> matrixColours(FakeGpioPort& gpio, int portIndex) {
  // For port index 1, `first` is bit 9 (0x200) and `second` is bit 17 (0x20000). Only 9-word
  // MATRIX requests whose mask word names both bits belong to this port; all others are skipped.
  const uint32_t first = 1u << (portIndex + 8), second = 1u << (portIndex + 16);
  std::vector<int> out;
  for (auto& w : gpio.words(req::MATRIX)) {
    if (w.size() != 9 || w[0] != (first | second)) continue;
    // Word 3 carries the chosen colour: 1 for the first, 2 for the second, 0 for off, and -1 for
    // anything else, so an unexpected value fails the comparison.
    out.push_back(w[3] == first ? 1 : w[3] == second ? 2 : w[3] == 0 ? 0 : -1);
  }
  return out;
}

struct Event {
  uint32_t bits;
  int port;
  std::string manufacturer, product, serial, owner;
  bool operator==(const Event&) const = default;
};
// Printed by GoogleTest when a comparison fails, with the bits in hex.
std::ostream& operator<<(std::ostream& o, const Event& e) {
  return o << "{0x" << std::hex << e.bits << std::dec << " port " << e.port << " \"" << e.manufacturer
           << "\" \"" << e.product << "\" \"" << e.serial << "\" \"" << e.owner << "\"}";
}

// The fixture: a display-variant product with 10 ports on the fake GPIO device, a relay that
// records every USB code, and a fresh notify task. Events, power-offs and GPIO requests are
// drained at the end of SetUp, so each test sees only what its own calls cause.
struct PortEvents : testing::Test {
  FakeGpioPort gpio;
  NotifyTask* notify = nullptr;

  void SetUp() override {
    ptable::destroyAll();
    product(353, 10, GPIO_VARIANT_DISPLAY);
    gpioDevice.usePort(&gpio);
    ASSERT_TRUE(gpioDevice.open());
    features(FEATURE_RELAY);  // the beeper only where a test listens to it
    // The relay records every USB code it is given.
    set("relay_ctrl", "eve");
    // "any" in all four USB lists lets every attach, detach, connect and release code reach
    // relay_eves.
    for (const char* list : {"relay_eve_ucon", "relay_eve_udis", "relay_eve_uact", "relay_eve_udea"})
      set(list, "any");
    relayClear();
    notify = new NotifyTask(false);
    // The task is published through notifyTask; TearDown clears the pointer before deleting the
    // task, so nothing can reach a freed task.
    notifyTask.store(notify);
    takeEvents();
    takePowerOffs();
    gpio.clear();
  }
  void TearDown() override {
    notifyTask.store(nullptr);
    delete notify;
    gpioDevice.close();
    gpioDevice.usePort(nullptr);
    clearPortTable();
    clearPortUsage();
    ptable::destroyAll();
    productParams() = ProductParams{};
  }

  // Sets the product and hardware identity, selects the port table for that product ID, and clears
  // records and usage counters, so one test can switch products between cases.
  static void product(uint32_t id, uint32_t ports, uint32_t variant) {
    productParams() = ProductParams{};
    productParams().product_id = id;
    productParams().usbtable_product_id = id;
    productParams().usb_ports_phy = ports;
    productParams().gpio_hw_project = variant;
    selectPortTable(id);
    clearPortTable();
    clearPortUsage();
  }
  static void features(uint32_t word) {
    // The whole feature word is replaced, so features(FEATURE_RELAY) also switches the beeper off.
    // The cast assumes sw_features is an IntParam.
    static_cast<IntParam*>(ptable::find("sw_features"))->setValue(int32_t(word));
  }

  // A record with its device, as the rescan publishes it.
  static UsbPort& plug(int index, int port, int vendor = 0x5a01, int productId = 0x1001,
                       const char* manufacturer = "Northwind Printing", const char* productText = "Inkline 200",
                       const char* serial = "NW2000123") {
    // Overwrites the record at `index`. Texts are truncated to their fields by snprintf. In the
    // 18-byte descriptor, the vendor and product IDs are written low byte first at offsets 8 to
    // 11.
    UsbPort& r = usbPortTable[index];
    r.clear();
    r.portNumber = port;
    r.vendorId = vendor;
    r.productId = productId;
    snprintf(r.manufacturer, sizeof r.manufacturer, "%s", manufacturer);
    snprintf(r.product, sizeof r.product, "%s", productText);
    snprintf(r.serial, sizeof r.serial, "%s", serial);
    const uint8_t descriptor[18] = {18, 1, 0, 2, 0, 0, 0, 64, uint8_t(vendor), uint8_t(vendor >> 8),
                                    uint8_t(productId), uint8_t(productId >> 8), 0, 1, 1, 2, 3, 1};
    std::memcpy(r.deviceDescriptor, descriptor, sizeof descriptor);
    // The state is stored after every other field.
    r.state.store(PORT_AVAILABLE);
    return r;
  }
  // Sets owner and state as a session taking the port would; the tests call it before
  // portConnected and call unhold after releasePort.
  static void hold(int index, ZemSession* owner) {
    usbPortTable[index].owner = owner;
    usbPortTable[index].state.store(PORT_CONNECTED);
  }
  static void unhold(int index) {
    usbPortTable[index].owner = nullptr;
    usbPortTable[index].state.store(PORT_AVAILABLE);
  }

  // The queued events since the last call.
  static std::vector<Event> takeEvents() {
    std::vector<Event> out;
    // When the queue cannot be locked, no events are returned and the queue is left as it is.
    if (!NotifyTask::lockQueue()) return out;
    NotifyEventQueue& q = NotifyTask::queue();
    for (int i = 0; i < q.writeIndex; ++i) {
      const NotifyEvent& e = q.entries[i];
      out.push_back({e.bits, e.port, e.manufacturer, e.product, e.serial, e.owner});
    }
    // All entries, the write index and both pending flags are reset, so the next call sees only
    // new events and the queue never fills across a test.
    for (NotifyEvent& e : q.entries) e = NotifyEvent{};
    q.writeIndex = 0;
    q.mailPending = q.trapPending = 0;
    NotifyTask::unlockQueue();
    return out;
  }
  // The USB codes the relay got since the last call.
  static uint32_t takeRelayCodes() {
    // relay_eves collects the codes the relay was given; clearing it afterwards makes each call
    // report only what happened since the last one.
    const uint32_t codes = uint32_t(params::intValue("relay_eves"));
    relayClear();
    return codes;
  }
  // Tones of the beeper (line 31 on the display variant), once it is quiet.
  int tones() {
    // Polls every 20 ms, up to 100 times (2 s). A tone is a single-word LINES_ON request with only
    // bit 31 set.
    size_t n = 0;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(20ms);
      size_t now = 0;
      for (auto& w : gpio.words(req::LINES_ON)) now += w.size() == 1 && w[0] == 0x80000000u;
      // Stops once at least 600 ms have passed and a poll finds no tone beyond the previous poll's
      // count.
      if (i >= 30 && now == n) break;  // 600 ms without a new tone
      n = now;
    }
    return int(n);
  }
  // `record` is the one-based parameter number, so record index 4 is checked through the `_5`
  // parameters.
  void expectStatus(int record, const char* manufacturer, const char* productText, const char* serial,
                    const char* vendor, const char* productId, const char* slot, const char* owner) {
    const std::string n = std::to_string(record);
    EXPECT_EQ(text("usb_manu_" + n), manufacturer);
    EXPECT_EQ(text("usb_prod_" + n), productText);
    EXPECT_EQ(text("usb_sern_" + n), serial);
    EXPECT_EQ(text("usb_vendid_" + n), vendor);
    EXPECT_EQ(text("usb_prodid_" + n), productId);
    char buffer[8];
    // The slot is read through getText into an 8-byte buffer and compared as C text.
    ptable::find(("usb_slot_" + n).c_str())->getText(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, slot);
    EXPECT_EQ(text("usb_owner_" + n), owner);
  }
};

// These match plug's default texts.
const char kManu[] = "Northwind Printing", kProd[] = "Inkline 200", kSerial[] = "NW2000123";

// Port 2 is record index 4 and counter slot 1. The cases show that an attach sets its counter to
// 100, each connection adds 1 and its release takes it back, and a detach clears it. The LED goes
// first colour, second, first, off. The owner text is the connect name, then the peer address with
// three digits per part.
TEST_F(PortEvents, AttachConnectReleaseDetachOnAPerPortLedProduct) {
  ASSERT_TRUE(clientAddresses()) << "needs root";
  Connection connection(nullptr, nullptr, -1);
  Client client("192.0.2.1", connection);
  ASSERT_GE(connection.fd, 0);
  ZemSession session;
  session.connection = &connection;
  plug(4, 2);
  const std::string owner = "bench (192.000.002.001)";

  portAttached(4);
  EXPECT_EQ(matrixColours(gpio, 1), std::vector<int>{1});
  EXPECT_EQ(portUsageCount[1], 100);
  expectStatus(5, kManu, kProd, kSerial, "5a01", "1001", "2", "Available");
  // Attach and detach events carry "-?-" as owner.
  EXPECT_EQ(takeEvents(), (std::vector<Event>{{NOTIFY_USB_ATTACH, 2, kManu, kProd, kSerial, "-?-"}}));
  EXPECT_EQ(takeRelayCodes(), RELAY_USB2_ATTACHED);

  hold(4, &session);
  portConnected(4, "bench");
  EXPECT_EQ(matrixColours(gpio, 1), (std::vector<int>{1, 2}));
  EXPECT_EQ(portUsageCount[1], 101);
  EXPECT_EQ(text("usb_owner_5"), owner);
  EXPECT_EQ(takeEvents(), (std::vector<Event>{{NOTIFY_USB_CONNECT, 2, kManu, kProd, kSerial, owner}}));
  EXPECT_EQ(takeRelayCodes(), RELAY_USB2_CONNECTED);

  releasePort(4);
  unhold(4);
  EXPECT_EQ(matrixColours(gpio, 1), (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(portUsageCount[1], 100);
  EXPECT_EQ(text("usb_owner_5"), "Available");
  EXPECT_EQ(takeEvents(), (std::vector<Event>{{NOTIFY_USB_DISCONNECT, 2, kManu, kProd, kSerial, owner}}));
  EXPECT_EQ(takeRelayCodes(), RELAY_USB2_RELEASED);
  // zem_poffdura_2 is unset and this device's IDs get no power-off time, so no timer is armed.
  EXPECT_TRUE(takePowerOffs().empty());  // no power-off time for this port or device

  portDetached(4);
  EXPECT_EQ(matrixColours(gpio, 1), (std::vector<int>{1, 2, 1, 0}));
  EXPECT_EQ(portUsageCount[1], 0);
  expectStatus(5, "-", "-", "-", "", "", "0", "-");
  EXPECT_EQ(takeEvents(), (std::vector<Event>{{NOTIFY_USB_DETACH, 2, kManu, kProd, kSerial, "-?-"}}));
  EXPECT_EQ(takeRelayCodes(), RELAY_USB2_DETACHED);

  // Port 1 has relay codes of its own.
  plug(0, 1);
  // A null connect name is accepted here; the relay codes for port 1 come from their own set.
  portAttached(0);
  EXPECT_EQ(takeRelayCodes(), RELAY_USB1_ATTACHED);
  hold(0, &session);
  portConnected(0, nullptr);
  EXPECT_EQ(takeRelayCodes(), RELAY_USB1_CONNECTED);
  releasePort(0);
  EXPECT_EQ(takeRelayCodes(), RELAY_USB1_RELEASED);
  portDetached(0);
  EXPECT_EQ(takeRelayCodes(), RELAY_USB1_DETACHED);
  // Attach, connect, release and detach each queued one event.
  EXPECT_EQ(takeEvents().size(), 4u);
}

TEST_F(PortEvents, DetachBeforeDisconnectAndTwoReleases) {
  plug(4, 2);
  portAttached(4);
  hold(4, nullptr);
  portConnected(4, "bench");
  ASSERT_EQ(portUsageCount[1], 101);
  // A detach while connected clears the counter and turns the LED off. The release that follows
  // changes neither.
  portDetached(4);  // the device went while connected
  EXPECT_EQ(portUsageCount[1], 0);
  EXPECT_EQ(matrixColours(gpio, 1), (std::vector<int>{1, 2, 0}));
  releasePort(4);  // the take-away that follows
  EXPECT_EQ(portUsageCount[1], 0);
  EXPECT_EQ(matrixColours(gpio, 1).back(), 0);
  takeEvents();
  takeRelayCodes();

  // A web release, then the client's disconnect: both are announced, the
  // counter counts the connection once.
  plug(4, 2);
  // The record is plugged again because the detach above cleared its state.
  portAttached(4);
  hold(4, nullptr);
  portConnected(4, "bench");
  takeEvents();
  takeRelayCodes();
  releasePort(4);
  EXPECT_EQ(takeRelayCodes(), RELAY_USB2_RELEASED);
  releasePort(4);
  EXPECT_EQ(takeRelayCodes(), RELAY_USB2_RELEASED);
  // Two releases of one connection bring the counter down once, from 101 to 100, while the relay
  // gets the release code both times.
  EXPECT_EQ(portUsageCount[1], 100);
  EXPECT_EQ(matrixColours(gpio, 1).back(), 1);
  const auto events = takeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].bits, NOTIFY_USB_DISCONNECT);
  // The first release still knows the owner's name, but with no connection the address shows as
  // "----". The second finds the record already released and reports "Available".
  EXPECT_EQ(events[0].owner, "bench (----)");
  EXPECT_EQ(events[1].bits, NOTIFY_USB_DISCONNECT);
  EXPECT_EQ(events[1].owner, "Available");
  // The next connection counts from there.
  portConnected(4, nullptr);
  EXPECT_EQ(portUsageCount[1], 101);
  EXPECT_EQ(matrixColours(gpio, 1).back(), 2);
}

// Each case arms the timer with tenths of a second times 10: for example, "25" gives 250 ticks for
// port index 1. Device 088e:5036 gets 300 ticks when the port's time is 0, but a port time of 7
// takes precedence and gives 70. Product 346 arms nothing.
TEST_F(PortEvents, PowerOffWhenTheLastConnectionEnds) {
  struct Case {
    const char* name;
    uint32_t product;
    const char* duration;  // zem_poffdura_2, tenths of a second
    int vendor, productId;
    std::vector<std::pair<int, int>> powerOffs;
  } cases[] = {
      {"the port's time", 353, "25", 0x5a01, 0x1001, {{1, 250}}},
      {"the longest time", 353, "100", 0x5a01, 0x1001, {{1, 1000}}},
      {"a device that needs it", 353, "0", 0x088e, 0x5036, {{1, 300}}},
      {"the port's time first", 353, "7", 0x088e, 0x5036, {{1, 70}}},
      {"no time", 353, "0", 0x5a01, 0x1001, {}},
      {"no per-port LEDs", 346, "25", 0x5a01, 0x1001, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    product(c.product, 4, 0);
    set("zem_poffdura_2", c.duration);
    // product() ran just before and cleared the tables, so record 0 starts fresh in every case.
    plug(0, 2, c.vendor, c.productId);
    portAttached(0);
    hold(0, nullptr);
    portConnected(0, nullptr);
    // Drops anything recorded before the release, so only the release's power-off is compared.
    takePowerOffs();
    releasePort(0);
    EXPECT_EQ(takePowerOffs(), c.powerOffs);
  }
  // Two devices behind a hub on port 2: only the end of the port's last
  // connection powers it off.
  product(353, 4, GPIO_VARIANT_DISPLAY);
  set("zem_poffdura_2", "25");
  plug(0, 2);
  plug(1, 2, 0x5a02, 0x2002);
  portAttached(0);
  portAttached(1);
  hold(0, nullptr);
  hold(1, nullptr);
  portConnected(0, nullptr);
  portConnected(1, nullptr);
  // Two attaches at 100 each plus two connections give 202.
  EXPECT_EQ(portUsageCount[1], 202);
  releasePort(0);
  EXPECT_TRUE(takePowerOffs().empty());
  releasePort(1);
  EXPECT_EQ(takePowerOffs(), (std::vector<std::pair<int, int>>{{1, 250}}));
  // The colours change once each way for the port, not once per record: one first colour for both
  // attaches, one second colour for both connections, and back only at the last release.
  EXPECT_EQ(matrixColours(gpio, 1), (std::vector<int>{1, 2, 1}));
}

TEST_F(PortEvents, EachAttachBeepsWithTheBeeperFeature) {
  features(FEATURE_BEEPER | FEATURE_RELAY);
  plug(4, 2);
  portAttached(4);
  // One attach gives exactly one tone while the beeper feature is on.
  EXPECT_EQ(tones(), 1);
  gpio.clear();
  features(FEATURE_RELAY);
  plug(5, 3);
  portAttached(5);
  // The GPIO records were cleared and the beeper feature removed, so this attach must produce no
  // tone.
  EXPECT_EQ(tones(), 0);
}

// Only when the card reader's driver does not answer (-1) is port 1 announced. Answers 0 and 1
// both keep its status parameters, counter, LED and relay code untouched.
TEST_F(PortEvents, CardReaderKeepsPortOne) {
  struct Case {
    int card;  // -1: the driver does not answer
    bool announced;
  } cases[] = {{0, false}, {1, false}, {-1, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.card);
    gpio.card = c.card;
    gpio.clear();
    clearPortUsage();
    // Resets the manufacturer text so each case shows whether this attach wrote it.
    ptable::find("usb_manu_1")->set("-", -1);
    plug(0, 1);
    portAttached(0);
    // The event goes out either way.
    ASSERT_EQ(takeEvents().size(), 1u);
    EXPECT_EQ(text("usb_manu_1"), c.announced ? kManu : "-");
    EXPECT_EQ(portUsageCount[0], c.announced ? 100 : 0);
    EXPECT_EQ(matrixColours(gpio, 0).size(), c.announced ? 1u : 0u);
    EXPECT_EQ(takeRelayCodes(), c.announced ? RELAY_USB1_ATTACHED : 0u);
    // Other ports are not the card reader's.
    plug(1, 2);
    // Port 2's attach is announced whatever the card answer.
    portAttached(1);
    EXPECT_EQ(text("usb_manu_2"), kManu);
    takeEvents();
    takeRelayCodes();
  }
}

// The owner text is the name followed by the address in parentheses, or the address alone for a
// null or empty name. An IPv6 peer, or no session, shows "----". Each CR, LF and DEL becomes "?",
// and a long name is cut to 32 characters: "?" plus 31 digits.
TEST_F(PortEvents, OwnerAndDeviceTexts) {
  ASSERT_TRUE(clientAddresses()) << "needs root";
  struct Case {
    const char* client;  // null: no owner session
    const char* name;
    const char* owner;
    const char* address;  // getPortText field 4
  } cases[] = {
      {"192.0.2.1", "bench", "bench (192.000.002.001)", "192.000.002.001"},
      {"192.0.2.1", nullptr, "192.000.002.001", "192.000.002.001"},
      {"192.0.2.1", "", "192.000.002.001", "192.000.002.001"},
      {"::1", "bench", "bench (----)", "----"},
      {"::1", nullptr, "----", "----"},
      {"192.0.2.1", "a\r\nb", "a??b (192.000.002.001)", "192.000.002.001"},
      {"192.0.2.1", "\x7f" "0123456789012345678901234567890123456789", "?0123456789012345678901234567890 (192.000.002.001)",
       "192.000.002.001"},
      {nullptr, "bench", "bench (----)", "----"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.client ? c.client : "no owner") + " " + (c.name ? c.name : "(null)"));
    Connection connection(nullptr, nullptr, -1);
    // The client lives until the end of the case, so the server end stays connected while the
    // owner is read.
    std::unique_ptr<Client> client;
    ZemSession session;
    if (c.client) {
      client = std::make_unique<Client>(c.client, connection);
      ASSERT_GE(connection.fd, 0);
      session.connection = &connection;
    }
    plug(2, 3);
    portAttached(2);
    hold(2, c.client ? &session : nullptr);
    takeEvents();
    portConnected(2, c.name);
    EXPECT_EQ(text("usb_owner_3"), c.owner);
    const auto events = takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].owner, c.owner);
    char address[32];
    // Field 4 is the owner's address; the return value is its length.
    EXPECT_EQ(getPortText(2, 4, address, sizeof address), int(strlen(c.address)));
    EXPECT_STREQ(address, c.address);
    uint8_t block[kPeerBlockSize];
    const bool four = std::strcmp(c.address, "----") != 0;
    // Only an IPv4 owner gives a peer block, with the address bytes 192, 0, 2, 1 at its end;
    // "----" gives 0.
    EXPECT_EQ(usbPortTable[2].ownerAddress(block, sizeof block), four ? kPeerBlockSize : 0);
    if (four) {
      EXPECT_EQ(std::vector<uint8_t>(block, block + 9),
                (std::vector<uint8_t>{3, 4, 0, 0, 0, 192, 0, 2, 1}));
    }
    releasePort(2);
    unhold(2);
    EXPECT_EQ(text("usb_owner_3"), "Available");
    // The detach empties record 2 for the next case's plug.
    portDetached(2);
  }

  // Device texts: control characters become "?", empty texts "?".
  takeEvents();
  // A tab, DEL and newline each become "?". The empty product shows as "?" in its status parameter
  // but stays empty in the event.
  plug(3, 4, 0x5a06, 0x6006, "Oak\tridge\x7f", "", "SN\n1");
  portAttached(3);
  expectStatus(4, "Oak?ridge?", "?", "SN?1", "5a06", "6006", "4", "Available");
  const auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Event{NOTIFY_USB_ATTACH, 4, "Oak?ridge?", "", "SN?1", "-?-"}));
  char buffer[64];
  // Field 1 returns the cleaned manufacturer text and its length, 10.
  EXPECT_EQ(getPortText(3, 1, buffer, sizeof buffer), 10);
  EXPECT_STREQ(buffer, "Oak?ridge?");
}

// Product 346 with 0 ports is started first so the driver hands over the LED lines, then the
// product is set again with 4 ports. connectionLedCount counts the connected ports; the status LED
// returns to its address request only when the last connection ends.
TEST_F(PortEvents, StatusLedOfProductsWithoutPerPortLeds) {
  // The LED lines come from the driver at the start sequence.
  product(346, 0, 0);
  ASSERT_EQ(gpioDevice.start(nullptr), 1);
  product(346, 4, 0);
  const std::vector<uint32_t> connectionLed{0x10100, 0x100, 0, 0, 0};  // LED 0, first colour
  // The two address requests differ only in their second word.
  const std::vector<uint32_t> addressOk{2, 5, 1023, 1, 250}, addressMissing{2, 21, 1023, 1, 250};
  plug(0, 1);
  plug(1, 2, 0x5a02, 0x2002);
  hold(0, nullptr);
  hold(1, nullptr);
  auto ledRequests = [&] {
    auto w = gpio.words(req::LED_REQUEST);
    gpio.clear();
    return w;
  };
  using Requests = std::vector<std::vector<uint32_t>>;
  gpio.clear();

  portConnected(0, nullptr);
  EXPECT_EQ(ledRequests(), Requests{connectionLed});
  EXPECT_EQ(connectionLedCount, 1);
  portConnected(1, nullptr);
  releasePort(0);
  EXPECT_EQ(ledRequests(), Requests{connectionLed});  // port 2 is still connected
  releasePort(1);
  // ip_addr is still unset, so the end of the last connection shows the missing-address request.
  EXPECT_EQ(ledRequests(), Requests{addressMissing});
  EXPECT_EQ(connectionLedCount, 0);

  // A web release and the disconnect, or a release of a port nobody holds,
  // leave the count at 0: the next connection's end shows the address again.
  set("ip_addr", "192.0.2.10");
  portConnected(0, nullptr);
  releasePort(0);
  releasePort(0);
  releasePort(1);
  // Extra releases, and a release of a port no one holds, leave the count at 0 instead of going
  // below it.
  EXPECT_EQ(connectionLedCount, 0);
  ledRequests();
  portConnected(0, nullptr);
  EXPECT_EQ(connectionLedCount, 1);
  releasePort(0);
  // An ordinary address gives the address-present request once the last connection ends.
  EXPECT_EQ(ledRequests(), (Requests{connectionLed, addressOk}));
  set("ip_addr", "169.254.3.4");
  portConnected(0, nullptr);
  releasePort(0);
  // A link-local 169.254 address gives the same request as no address.
  EXPECT_EQ(ledRequests(), (Requests{connectionLed, addressMissing}));
  // Nothing was attached in this test, so connections alone leave port 1's counter at 0.
  EXPECT_EQ(portUsageCount[0], 0);
}

TEST_F(PortEvents, RecordsOutsideTheServedPortsAreLeftAlone) {
  plug(0, 0);
  plug(1, 11);  // above usb_ports_phy (10)
  // Port 0, port 11 (above the 10 served ports) and the indices -1 and portRecordCount must
  // produce no event, LED request, relay code or status text.
  for (int i : {0, 1, -1, portRecordCount}) {
    portAttached(i);
    portConnected(i, "bench");
    releasePort(i);
    portDetached(i);
  }
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_TRUE(gpio.words(req::MATRIX).empty());
  EXPECT_EQ(takeRelayCodes(), 0u);
  EXPECT_EQ(text("usb_owner_1"), "-");
  EXPECT_EQ(text("usb_owner_2"), "-");
}

// Fields 1 to 3 are the device texts, 4 the owner address, 5 empty or "1" while held, 6 the
// product ID and 7 the vendor ID in hex. Other fields give "id err !!". A gone, empty or
// out-of-range record returns -1.
TEST_F(PortEvents, GetPortText) {
  plug(0, 2);
  UsbPort& gone = plug(1, 3);
  gone.state.store(PORT_GONE);
  char buffer[64];
  struct Case {
    int index, field, size;
    int result;
    const char* text;
  } cases[] = {
      {0, 1, 64, 18, "Northwind Printing"},
      {0, 2, 64, 11, "Inkline 200"},
      {0, 3, 64, 9, "NW2000123"},
      {0, 3, 10, 9, "NW2000123"},
      {0, 3, 9, 0, ""},  // only a text shorter than the buffer is copied
      {0, 4, 64, 4, "----"},  // not connected
      {0, 5, 64, 0, ""},
      {0, 6, 64, 6, "0x1001"},
      {0, 7, 64, 6, "0x5A01"},
      {0, 9, 64, 9, "id err !!"},
      {0, 0, 4, 3, "id "},
      {1, 1, 64, -1, ""},  // gone
      {2, 1, 64, -1, ""},  // empty
      {-1, 1, 64, -1, ""},
      {40, 1, 64, -1, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "record " << c.index << " field " << c.field << " size " << c.size);
    // Pre-filling with 'x' shows that even a failed or empty result leaves a terminated empty
    // text.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(getPortText(c.index, c.field, buffer, c.size), c.result);
    // The 9-character serial in a 9-byte buffer returns 0 and an empty text, while field 0 in 4
    // bytes is cut to "id ": only the error text is truncated.
    EXPECT_STREQ(buffer, c.text);
  }
  hold(0, nullptr);
  // Held, field 5 is "1"; in a 1-byte buffer it returns 0.
  EXPECT_EQ(getPortText(0, 5, buffer, 2), 1);
  EXPECT_STREQ(buffer, "1");
  EXPECT_EQ(getPortText(0, 5, buffer, 1), 0);
  EXPECT_EQ(getPortText(0, 4, buffer, 64), 4);  // connected, but no owner address
  EXPECT_STREQ(buffer, "----");
}

// Two records on port 2 connect and release 300 times each on two threads. The counter must end
// where it started, and the LED must alternate between the second and the first colour, ending on
// the first.
TEST_F(PortEvents, TwoSessionsOnOnePortKeepCounterAndLedInStep) {
  notifyTask.store(nullptr);  // events are not what this test watches
  plug(0, 2);
  plug(1, 2, 0x5a02, 0x2002);
  portAttached(0);
  portAttached(1);
  ASSERT_EQ(portUsageCount[1], 200);
  gpio.clear();
  // hold and unhold wrap each cycle as a session would, so the port's owner and state match the
  // call in progress.
  auto session = [](int index) {
    for (int i = 0; i < 300; ++i) {
      hold(index, nullptr);
      portConnected(index, "loop");
      releasePort(index);
      unhold(index);
    }
  };
  std::thread a(session, 0), b(session, 1);
  a.join();
  b.join();
  EXPECT_EQ(portUsageCount[1], 200);
  // Every connection that found the port free lit it in the second colour,
  // every end of the port's last connection went back to the first one.
  const auto colours = matrixColours(gpio, 1);
  ASSERT_FALSE(colours.empty());
  EXPECT_EQ(colours.back(), 1);
  // Even positions must be the second colour and odd ones the first, so two lightings or two
  // returns in a row fail the test.
  for (size_t i = 0; i < colours.size(); ++i) ASSERT_EQ(colours[i], i % 2 == 0 ? 2 : 1) << i;
}

}  // namespace
