// The USB host interface: the simulated backend against the kernel's usbfs
// rules, and the choice of backend.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gpio_sim.h"
#include "platform/paths.h"
#include "platform/usb_host.h"
#include "platform/usb_sim.h"
#include "support/files.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// Finds the fixture tree from the PMX_SOURCE_DIR environment variable, falling back to the working
// directory when it is unset, so the tests can run from the source tree without it.
std::string fixtureRoot() {
  const char* src = getenv("PMX_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fixtures/usb/root";
}

// Reads whitespace-separated hex byte tokens, dropping each line from its first '#' on; for
// example the line "12 01 # head" gives {0x12, 0x01}. A missing file yields an empty vector
// because the first getline fails, and a token with no hex digits becomes 0 through strtoul.
std::vector<uint8_t> hexFile(const std::string& file) {
  std::ifstream in(file);
  std::vector<uint8_t> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line.substr(0, line.find('#')));
    // Each value is cut to its low byte by the uint8_t cast.
    for (std::string b; w >> b;) out.push_back(uint8_t(strtoul(b.c_str(), nullptr, 16)));
  }
  return out;
}

// An URB record with room for its isochronous packets.
struct UrbBox {
  // The size is the URB header plus one iso packet descriptor per packet, so iso_frame_desc[k] for
  // k below packets lies inside owned storage; the default of no packets serves bulk and interrupt
  // URBs. The vector zero-fills, so flags, status and lengths start at 0.
  explicit UrbBox(int packets = 0)
      : bytes(sizeof(usbdevfs_urb) + size_t(packets) * sizeof(usbdevfs_iso_packet_desc)) {}
  usbdevfs_urb* operator->() { return get(); }
  // The record starts at the vector's storage, which stays put for the box's lifetime; tests
  // compare reaped pointers against this address.
  usbdevfs_urb* get() { return reinterpret_cast<usbdevfs_urb*>(bytes.data()); }
  // The vector is constructed with the byte count as its element count, so it holds at least the
  // bytes the record needs.
  std::vector<uint64_t> bytes;  // aligned storage
};

// Each test gets its own temporary tree holding a copy of the fixtures, with the platform root
// pointed there, the simulated backend chosen and completions made inside the call that causes
// them. TearDown destroys the host first and only then switches simulation off and the root back
// to "/", so later tests in the process start from the real defaults.
struct UsbHostTest : ::testing::Test {
  // Declared before root, so it is constructed first and root can take its path; the member order
  // matters here.
  const pmxtest::TempDir temp{"pmx-usbhost-"};
  const std::string root = temp.path();
  // A private SimUsbHost per test, apart from the process-wide instance simUsb() returns, which
  // the GPIO and backend-choice tests use.
  std::unique_ptr<SimUsbHost> host = std::make_unique<SimUsbHost>();

  void SetUp() override {
    // Copies the fixture's contents into the already existing temporary directory; setRoot then
    // makes path() and the host place device and sysfs paths under it.
    fs::copy(fixtureRoot(), root, fs::copy_options::recursive);
    setRoot(root);
    setSimulated(true);
    host->setInstant(true);
  }
  void TearDown() override {
    host.reset();
    setSimulated(false);
    setRoot("/");
  }

  // Builds the usbfs node of a device on bus 1 from its current number, zero-padded to three
  // digits: device number 7 gives "/dev/bus/usb/001/007", which path() then places under the test
  // root. The number is looked up on each call, so it follows re-enumeration.
  std::string node(const std::string& name) {
    char p[32];
    snprintf(p, sizeof p, "/dev/bus/usb/%03d/%03d", 1, host->deviceNumber(name));
    return path(p);
  }
  // Read-write by default; the read-only case in KernelRules passes O_RDONLY to see the refusal.
  int openDev(const std::string& name, int flags = O_RDWR) {
    return host->open(node(name).c_str(), flags);
  }
  // rc and errno of one request, as one value: the result, or -errno.
  int req(int fd, unsigned long request, void* arg) {
    // Cleared first so a failure reports this call's errno rather than one left by an earlier
    // call.
    errno = 0;
    int rc = host->ioctl(fd, request, arg);
    // For example a refused claim gives -EBUSY, while a control read returns its byte count such
    // as 18.
    return rc < 0 ? -errno : rc;
  }
  // Only type, endpoint, buffer and length are set here; flags, packet counts and iso packet
  // lengths must be filled in on the box beforehand. A reused box keeps the status and actual
  // lengths of its last completion until the host writes new ones.
  int submit(int fd, usbdevfs_urb* u, uint8_t type, uint8_t ep, void* buf, int len) {
    u->type = type;
    u->endpoint = ep;
    u->buffer = buf;
    u->buffer_length = len;
    return req(fd, usbreq::SUBMITURB, u);
  }
  // Non-blocking reap: the host stores the completed URB's address in got. Any failure, such as
  // -EAGAIN with nothing complete or -ENODEV after an unplug, gives nullptr, so "while (reap(fd))"
  // drains every completion that is ready.
  usbdevfs_urb* reap(int fd) {
    void* got = nullptr;
    return req(fd, usbreq::REAPURBNDELAY, &got) == 0 ? static_cast<usbdevfs_urb*>(got) : nullptr;
  }
  // The same reap, but yielding the code itself: 0 when a URB came back, -EAGAIN when none is
  // ready, -ENODEV once the device is gone; the reaped URB, if any, is not returned.
  int reapErrno(int fd) {
    void* got = nullptr;
    return req(fd, usbreq::REAPURBNDELAY, &got);
  }
  int control(int fd, uint8_t rt, uint8_t rq, uint16_t value, uint16_t index, void* data,
              uint16_t length, unsigned timeout = 1000) {
    // The aggregate fills usbdevfs_ctrltransfer in field order: request type, request, value,
    // index, length, timeout in milliseconds and data pointer. The result is the number of bytes
    // moved or -errno.
    usbdevfs_ctrltransfer ct{rt, rq, value, index, length, timeout, data};
    return req(fd, usbreq::CONTROL, &ct);
  }
  // The events of the descriptor within ms.
  uint32_t events(int fd, int ms) {
    // A new epoll set per call, registered for the host's watchEvents(), so each call sees the
    // current level of readiness and not only changes since an earlier wait. An ms of 0 polls
    // without waiting; a timeout with nothing ready gives 0.
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{host->watchEvents(), {}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    epoll_event out{};
    int n = epoll_wait(ep, &out, 1, ms);
    ::close(ep);
    return n == 1 ? out.events : 0;
  }
  // Checks a path under the test root, not on the real filesystem.
  bool exists(const std::string& p) { return fs::exists(path(p)); }
};

// Plugs six fixture devices one after another without unplugging, and for each compares the bytes
// read from its node against the fixture's descriptors.hex, then checks seeking and the sysfs
// entries.
TEST_F(UsbHostTest, NodeAndSysfsShowTheFixture) {
  for (const char* name : {"printer", "storage", "keyboard", "composite", "video", "testdev"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(host->plug(name));
    const std::string dev = fixtureRoot() + "/sim/usb/devices/" + name;
    const std::vector<uint8_t> want = hexFile(dev + "/descriptors.hex");
    int fd = openDev(name, O_RDONLY);
    ASSERT_GE(fd, 0);
    // Read in odd pieces: the device descriptor, then each configuration's whole block.
    std::vector<uint8_t> got;
    // Seven-byte reads fall across descriptor boundaries, so the read position must carry on
    // within and between descriptors.
    uint8_t buf[7];
    // The loop stops at end of data (0) or on an error (negative).
    for (ssize_t n; (n = host->read(fd, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
    EXPECT_EQ(got, want);
    // Offset 18 is the length the device-descriptor case in KernelRules returns, so the read that
    // follows starts at the next descriptor.
    EXPECT_EQ(host->lseek(fd, 18, SEEK_SET), 18);
    ASSERT_EQ(host->read(fd, buf, 2), 2);
    EXPECT_EQ(buf[1], 2);  // the first configuration follows the device descriptor
    EXPECT_EQ(host->close(fd), 0);
  }
  // sysfs entries under the root, with the place the host gave the device.
  std::ifstream devnum(path("/sys/bus/usb/devices/1-1.7/devnum")), vendor(path("/sys/bus/usb/devices/1-1.7/idVendor"));
  int n = 0;
  std::string v;
  devnum >> n;
  vendor >> v;
  EXPECT_EQ(n, host->deviceNumber("testdev"));
  EXPECT_EQ(v, "5a08");
  EXPECT_TRUE(exists("/sys/bus/usb/devices/1-1.7/dev"));
  EXPECT_TRUE(exists("/sys/bus/usb/devices/1-1.7:1.1/bInterfaceClass"));
  EXPECT_TRUE(exists("/sys/bus/usb/devices/1-1.4:1.1/bInterfaceClass"));
  // Unplugging removes testdev's device and interface directories while the other device at 1-1.4
  // stays.
  ASSERT_TRUE(host->unplug("testdev"));
  EXPECT_FALSE(exists("/sys/bus/usb/devices/1-1.7"));
  EXPECT_FALSE(exists("/sys/bus/usb/devices/1-1.7:1.0"));
  EXPECT_TRUE(exists("/sys/bus/usb/devices/1-1.4"));
}

// Table-driven: each case gets a freshly reset host with testdev plugged and a read-write handle,
// and returns a single result or -errno that is checked against want.
TEST_F(UsbHostTest, KernelRules) {
  struct Case {
    const char* what;
    std::function<int(UsbHostTest&, int fd)> run;
    int want;  // result, or -errno
  };
  // Static so the captureless lambdas can reach it; 8192 bytes covers the largest wLength tried,
  // 4097.
  static uint8_t data[8192];
  const std::vector<Case> cases = {
      {"read-only handle", [](UsbHostTest& t, int) {
         // A second handle opened read-only; it is closed before returning so the case leaves only
         // fd behind.
         int ro = t.openDev("testdev", O_RDONLY);
         int rc = t.control(ro, 0x80, 6, 0x100, 0, data, 18);
         t.host->close(ro);
         return rc;
       }, -EPERM},
      {"device descriptor", [](UsbHostTest& t, int fd) { return t.control(fd, 0x80, 6, 0x100, 0, data, 64); }, 18},
      {"control wLength 4096", [](UsbHostTest& t, int fd) { return t.control(fd, 0xc0, 1, 0, 0, data, 4096); }, 0},
      {"control wLength 4097", [](UsbHostTest& t, int fd) { return t.control(fd, 0xc0, 1, 0, 0, data, 4097); }, -EINVAL},
      {"unknown request stalls", [](UsbHostTest& t, int fd) { return t.control(fd, 0xc0, 9, 0, 0, data, 4); }, -EPIPE},
      {"endpoint of another setting", [](UsbHostTest& t, int fd) {
         // 0x84 is the iso endpoint that other cases reach only after SETINTERFACE {1, 1}; in the
         // default setting it is absent, so the case expects -ENOENT rather than a packet check.
         UrbBox u(1);
         u->number_of_packets = 1;
         u->iso_frame_desc[0].length = 8;
         return t.submit(fd, u.get(), USBDEVFS_URB_TYPE_ISO, 0x84, data, 8);
       }, -ENOENT},
      {"interrupt transfer on a bulk endpoint", [](UsbHostTest& t, int fd) {
         UrbBox u;
         // 0x82 is a bulk endpoint, so a URB of interrupt type is refused with -EINVAL.
         return t.submit(fd, u.get(), USBDEVFS_URB_TYPE_INTERRUPT, 0x82, data, 8);
       }, -EINVAL},
      {"iso transfer on a bulk endpoint", [](UsbHostTest& t, int fd) {
         UrbBox u(1);
         u->number_of_packets = 1;
         // The packet length is left 0 here; the refusal comes from the type not matching the bulk
         // endpoint.
         return t.submit(fd, u.get(), USBDEVFS_URB_TYPE_ISO, 0x82, data, 8);
       }, -EINVAL},
      {"submit on an interface another handle holds", [](UsbHostTest& t, int fd) {
         // The other handle claims interface 0 explicitly; fd's bulk submit on 0x82, which needs
         // that interface, then fails while the claim stands, which is why the other handle is
         // closed only after the submit.
         int other = t.openDev("testdev");
         unsigned iface = 0;
         EXPECT_EQ(t.req(other, usbreq::CLAIMINTERFACE, &iface), 0);
         UrbBox u;
         int rc = t.submit(fd, u.get(), USBDEVFS_URB_TYPE_BULK, 0x82, data, 8);
         t.host->close(other);
         return rc;
       }, -EBUSY},
      {"set configuration while an interface is claimed", [](UsbHostTest& t, int fd) {
         unsigned iface = 1, value = 2;
         // The claim of interface 1 is still held when the configuration change is asked for,
         // which the host refuses with -EBUSY.
         EXPECT_EQ(t.req(fd, usbreq::CLAIMINTERFACE, &iface), 0);
         return t.req(fd, usbreq::SETCONFIGURATION, &value);
       }, -EBUSY},
      {"set configuration 2", [](UsbHostTest& t, int fd) {
         unsigned value = 2;
         EXPECT_EQ(t.req(fd, usbreq::SETCONFIGURATION, &value), 0);
         // After the switch, 0x82, the endpoint that completes bulk IN at once in other tests, is
         // not part of the new configuration.
         UrbBox u;  // configuration 2 has no source endpoint
         return t.submit(fd, u.get(), USBDEVFS_URB_TYPE_BULK, 0x82, data, 8);
       }, -ENOENT},
      {"release of an interface not claimed", [](UsbHostTest& t, int fd) {
         unsigned iface = 0;
         // Nothing is claimed on a fresh handle, so releasing interface 0 is refused with -EINVAL.
         return t.req(fd, usbreq::RELEASEINTERFACE, &iface);
       }, -EINVAL},
      {"claim of a missing interface", [](UsbHostTest& t, int fd) {
         unsigned iface = 5;
         // The case expects -ENOENT for an interface number the device does not have.
         return t.req(fd, usbreq::CLAIMINTERFACE, &iface);
       }, -ENOENT},
      {"iso without packets", [](UsbHostTest& t, int fd) {
         usbdevfs_setinterface si{1, 1};
         // Selecting interface 1 setting 1 first makes 0x84 exist, so the -EINVAL comes from the
         // packet count of zero and not from a missing endpoint.
         EXPECT_EQ(t.req(fd, usbreq::SETINTERFACE, &si), 0);
         UrbBox u;
         u->number_of_packets = 0;
         return t.submit(fd, u.get(), USBDEVFS_URB_TYPE_ISO, 0x84, data, 0);
       }, -EINVAL},
      {"iso with 129 packets", [](UsbHostTest& t, int fd) {
         usbdevfs_setinterface si{1, 1};
         EXPECT_EQ(t.req(fd, usbreq::SETINTERFACE, &si), 0);
         // The box holds all 129 descriptors, so the record the host reads is fully owned; every
         // packet length stays 0.
         UrbBox u(129);
         u->number_of_packets = 129;
         return t.submit(fd, u.get(), USBDEVFS_URB_TYPE_ISO, 0x84, data, 0);
       }, -EINVAL},
      {"iso packet above 98304 bytes", [](UsbHostTest& t, int fd) {
         usbdevfs_setinterface si{1, 1};
         EXPECT_EQ(t.req(fd, usbreq::SETINTERFACE, &si), 0);
         UrbBox u(1);
         u->number_of_packets = 1;
         // A single packet one byte above the 98304 the case is named for, after the same
         // interface switch, so only the packet size can cause the refusal.
         u->iso_frame_desc[0].length = 98305;
         return t.submit(fd, u.get(), USBDEVFS_URB_TYPE_ISO, 0x84, data, 98305);
       }, -EINVAL},
      {"memory limit over all handles", [](UsbHostTest& t, int fd) {
         // The limit of 100000 bytes counts URB memory over all handles and devices: the printer's
         // pending 60000-byte URB with its record fits, but a second 60000 bytes on testdev would
         // pass the limit, so that submit gets -ENOMEM.
         t.host->setMemoryLimit(100000);
         EXPECT_TRUE(t.host->plug("printer"));
         int other = t.openDev("printer");
         std::vector<uint8_t> big(60000);
         UrbBox a, b;  // the loop IN endpoints keep both pending
         EXPECT_EQ(t.submit(other, a.get(), USBDEVFS_URB_TYPE_BULK, 0x82, big.data(), 60000), 0);
         int rc = t.submit(fd, b.get(), USBDEVFS_URB_TYPE_BULK, 0x81, big.data(), 60000);
         // What URBs hold, now and at most since the last reset.
         const std::string held = std::to_string(60000 + sizeof(usbdevfs_urb));
         EXPECT_EQ(t.host->command("memory"), "used " + held + "\npeak " + held + "\nlimit 100000\n");
         t.host->close(other);  // gives its memory back
         // "memory reset" replies with the figures from before it resets the peak; the next
         // "memory" shows the peak brought down to the current use of 0.
         EXPECT_EQ(t.host->command("memory reset"), "used 0\npeak " + held + "\nlimit 100000\n");
         EXPECT_EQ(t.host->command("memory"), "used 0\npeak 0\nlimit 100000\n");
         // With the printer's memory returned, the same 60000-byte submit on testdev now fits; rc
         // keeps the earlier refusal as the case's result.
         EXPECT_EQ(t.submit(fd, b.get(), USBDEVFS_URB_TYPE_BULK, 0x81, big.data(), 60000), 0);
         return rc;
       }, -ENOMEM},
      {"unknown request", [](UsbHostTest& t, int fd) { return t.req(fd, USBDEVFS_GET_CAPABILITIES, data); }, -ENOTTY},
      {"any request after unplug", [](UsbHostTest& t, int fd) {
         // fd stays open after the unplug, and any request on it, here a control read, fails with
         // -ENODEV.
         t.host->unplug("testdev");
         return t.control(fd, 0x80, 6, 0x100, 0, data, 18);
       }, -ENODEV},
      {"reading the node after unplug", [](UsbHostTest& t, int fd) {
         t.host->unplug("testdev");
         errno = 0;
         // A read that succeeded would give 0 and fail the case.
         return t.host->read(fd, data, 18) < 0 ? -errno : 0;
       }, -ENODEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resetting between cases keeps claims, configuration, memory limit and plugged devices of one
    // case from reaching the next; instant mode is set again afterwards, as SetUp does.
    host->reset();
    host->setInstant(true);
    ASSERT_TRUE(host->plug("testdev"));
    int fd = openDev("testdev");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(c.run(*this, fd), c.want);
    // Cases that unplug testdev leave fd open; it is closed here either way.
    host->close(fd);
  }
}

// Each case injects one error for an operation on testdev; the next matching request fails with
// that errno and the one after succeeds, since an injection given without the fourth argument
// fires once.
TEST_F(UsbHostTest, InjectedResults) {
  struct Case {
    const char* op;
    unsigned long request;
    int result;
  };
  const Case cases[] = {
      {"portreset", usbreq::PORT_RESET, ENOTTY}, {"portreset", usbreq::PORT_RESET, ENODEV},
      {"portreset", usbreq::PORT_RESET, EIO},    {"reset", usbreq::RESET, EIO},
      {"setconfig", usbreq::SETCONFIGURATION, EIO}, {"claim", usbreq::CLAIMINTERFACE, EBUSY},
      {"setinterface", usbreq::SETINTERFACE, EPROTO}, {"clearhalt", usbreq::CLEAR_HALT, EPIPE},
  };
  ASSERT_TRUE(host->plug("testdev"));
  int fd = openDev("testdev");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + strerror(c.result));
    unsigned word[2] = {1, 1};  // interface 1 setting 1, configuration 1, endpoint 1
    ASSERT_TRUE(host->inject("testdev", c.op, c.result));
    // The same two words serve every request: read as usbdevfs_setinterface {1, 1} for
    // SETINTERFACE, or as the single unsigned 1 for the others.
    EXPECT_EQ(req(fd, c.request, word), -c.result);
    EXPECT_EQ(req(fd, c.request, word), 0);  // once only
  }
  // The appliance's port reset works unless told otherwise; open can be refused.
  EXPECT_EQ(req(fd, usbreq::PORT_RESET, nullptr), 0);
  // The fourth argument -1 keeps the injection active, so both opens below fail, until the "clear"
  // injection removes it and the next open succeeds.
  ASSERT_TRUE(host->inject("testdev", "open", EACCES, -1));
  errno = 0;
  EXPECT_EQ(openDev("testdev"), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(openDev("testdev"), -1);
  ASSERT_TRUE(host->inject("testdev", "clear", 0));
  int again = openDev("testdev");
  EXPECT_GE(again, 0);
  host->close(again);
  // An unanswered control request fails when its time-out has passed.
  ASSERT_TRUE(host->inject("testdev", "control", ETIMEDOUT));
  uint8_t b[4];
  // The control is given a 20 ms time-out, and the injected ETIMEDOUT comes back as -ETIMEDOUT.
  EXPECT_EQ(control(fd, 0xc0, 1, 0, 0, b, 4, 20), -ETIMEDOUT);
  std::string log;
  // Log lines read "<op> ... -> <errno name>"; the control line gives request type and request as
  // two hex digits, value and index as four, and the length in decimal.
  for (auto& l : host->log("testdev")) log += l + "\n";
  EXPECT_NE(log.find("port-reset -> ENOTTY (injected)"), std::string::npos) << log;
  EXPECT_NE(log.find("control c0 01 0000 0000 4 -> ETIMEDOUT"), std::string::npos) << log;
  host->close(fd);
}

// 0x81 is the loop's IN endpoint, which waits for data, and 0x82 the source, which completes at
// once in instant mode; one of each shows when a discard is allowed.
TEST_F(UsbHostTest, DiscardAndReap) {
  ASSERT_TRUE(host->plug("testdev"));
  int fd = openDev("testdev");
  uint8_t buf[64];
  // In flight: discard completes it with -ECONNRESET; a second discard fails.
  UrbBox pending;
  ASSERT_EQ(submit(fd, pending.get(), USBDEVFS_URB_TYPE_BULK, 0x81, buf, 64), 0);
  // Nothing is complete yet: the IN URB is still pending.
  EXPECT_EQ(reapErrno(fd), -EAGAIN);
  EXPECT_EQ(req(fd, usbreq::DISCARDURB, pending.get()), 0);
  EXPECT_EQ(req(fd, usbreq::DISCARDURB, pending.get()), -EINVAL);  // completed, unreaped
  usbdevfs_urb* got = reap(fd);
  ASSERT_EQ(got, pending.get());
  // A discarded URB is handed back through reap like any other, with status -ECONNRESET.
  EXPECT_EQ(got->status, -ECONNRESET);
  EXPECT_EQ(req(fd, usbreq::DISCARDURB, pending.get()), -EINVAL);  // reaped
  // Completed at once by the source: discard fails before and after the reap.
  UrbBox done;
  ASSERT_EQ(submit(fd, done.get(), USBDEVFS_URB_TYPE_BULK, 0x82, buf, 64), 0);
  // Already complete when submit returned, so there is nothing left to discard.
  EXPECT_EQ(req(fd, usbreq::DISCARDURB, done.get()), -EINVAL);
  ASSERT_EQ(reap(fd), done.get());
  EXPECT_EQ(done->status, 0);
  EXPECT_EQ(done->actual_length, 64);
  // The source fills the buffer with a running byte count, so byte 5 holds 5.
  EXPECT_EQ(buf[5], 5);  // the source counts bytes
  host->close(fd);
}

TEST_F(UsbHostTest, DeviceLogNumbersItsLinesAndKeepsTheNewest) {
  ASSERT_TRUE(host->plug("testdev"));
  int fd = openDev("testdev");
  // Called with true before the transfers; afterwards only the lines that follow remain, yet their
  // numbers continue from the lines it dropped.
  host->log("testdev", true);
  uint8_t buf[64];
  UrbBox done, pending;
  ASSERT_EQ(submit(fd, done.get(), USBDEVFS_URB_TYPE_BULK, 0x82, buf, 64), 0);
  ASSERT_EQ(reap(fd), done.get());
  ASSERT_EQ(submit(fd, pending.get(), USBDEVFS_URB_TYPE_BULK, 0x81, buf, 64), 0);
  ASSERT_EQ(req(fd, usbreq::DISCARDURB, pending.get()), 0);
  ASSERT_EQ(reap(fd), pending.get());
  // "<number> <text>", the numbers counting on from the lines before.
  auto split = [](const std::string& line) {
    // Splits at the first space; for example "42 claim 0" gives {42, "claim 0"}.
    const size_t blank = line.find(' ');
    return std::make_pair(uint64_t(std::stoull(line.substr(0, blank))), line.substr(blank + 1));
  };
  // The first submit claims interface 0, logged before the submit itself; the discarded IN
  // completes with ECONNRESET and no bytes.
  const std::vector<std::string> texts = {"claim 0", "submit 82 bulk 64", "complete 82 ok 64", "submit 81 bulk 64",
                                          "discard 81", "complete 81 ECONNRESET 0"};
  std::vector<std::string> lines = host->log("testdev");
  ASSERT_EQ(lines.size(), texts.size()) << ::testing::PrintToString(lines);
  const uint64_t first = split(lines[0]).first;
  EXPECT_GT(first, 1u);  // the plug and the open came first; the submit claims the interface
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(split(lines[i]), std::make_pair(first + i, texts[i]));

  // A full log drops its oldest lines; the newest are whole and the numbers go on.
  constexpr size_t kLimit = 20000;
  // 10001 transfers of two lines each add 20002 lines, so with the six above the log passes its
  // 20000-line limit and drops the oldest. Lengths alternate 7 and 64, starting and ending with 7
  // since i runs from 0 to 10000.
  for (size_t i = 0; i < kLimit / 2 + 1; ++i) {
    ASSERT_EQ(submit(fd, done.get(), USBDEVFS_URB_TYPE_BULK, 0x82, buf, i % 2 ? 64 : 7), 0);
    ASSERT_EQ(reap(fd), done.get());
  }
  lines = host->log("testdev");
  ASSERT_EQ(lines.size(), kLimit);
  // The newest number is first + 5 + 20002, written here as first + 6 + 20001; the kept window
  // then starts at last - 19999.
  const uint64_t last = first + texts.size() + kLimit + 1;
  EXPECT_EQ(split(lines.front()).first, last - kLimit + 1);
  // No gap and no repeat within the kept lines.
  for (size_t i = 1; i < lines.size(); ++i) ASSERT_EQ(split(lines[i]).first, split(lines[i - 1]).first + 1);
  EXPECT_EQ(split(lines[kLimit - 2]), std::make_pair(last - 1, std::string("submit 82 bulk 7")));
  EXPECT_EQ(split(lines[kLimit - 1]), std::make_pair(last, std::string("complete 82 ok 7")));
  host->close(fd);
}

// Without instant mode a worker completes URBs, so readiness has to be waited for; covers bulk
// loopback, the control loopback, fed interrupt data and zero-length packets.
TEST_F(UsbHostTest, LoopbackAndReadiness) {
  host->setInstant(false);  // completions come from the worker
  ASSERT_TRUE(host->plug("testdev"));
  int fd = openDev("testdev");
  uint8_t in[512] = {}, out[100];
  for (int i = 0; i < 100; ++i) out[i] = uint8_t(200 - i);
  UrbBox rx, tx;
  ASSERT_EQ(submit(fd, rx.get(), USBDEVFS_URB_TYPE_BULK, 0x81, in, 512), 0);
  // An IN on 0x81 with no data waiting stays pending, so no completion event appears within 100
  // ms.
  EXPECT_EQ(events(fd, 100), 0u);  // no data: the IN stays pending
  // The OUT on 0x01 feeds the loop, which completes both the OUT and the waiting IN.
  ASSERT_EQ(submit(fd, tx.get(), USBDEVFS_URB_TYPE_BULK, 0x01, out, 100), 0);
  // Level-triggered until every completion is reaped.
  EXPECT_EQ(events(fd, 5000) & host->completionEvents(), host->completionEvents());
  usbdevfs_urb* first = reap(fd);
  ASSERT_NE(first, nullptr);
  // The worker may finish either URB first; while one completion is still unreaped the descriptor
  // stays ready.
  if (first == tx.get()) {
    EXPECT_NE(events(fd, 5000) & host->completionEvents(), 0u);
    ASSERT_EQ(reap(fd), rx.get());
  } else {
    ASSERT_EQ(first, rx.get());
    ASSERT_EQ(reap(fd), tx.get());
  }
  // With every completion reaped, a poll without waiting reports nothing.
  EXPECT_EQ(events(fd, 0), 0u);
  EXPECT_EQ(rx->status, 0);
  EXPECT_EQ(rx->actual_length, 100);  // short: less data than asked
  EXPECT_EQ(memcmp(in, out, 100), 0);
  // Byte 100 was zeroed beforehand, so this shows nothing was written past the 100 looped bytes.
  EXPECT_EQ(in[100], 0);
  // The vendor control loopback.
  uint8_t ctl[5] = {1, 2, 3, 4, 5}, back[8] = {};
  // The vendor OUT request stores five bytes; the IN request asks for eight and gets back those
  // five, its result being 5.
  EXPECT_EQ(control(fd, 0x40, 1, 0, 0, ctl, 5), 5);
  EXPECT_EQ(control(fd, 0xc0, 1, 0, 0, back, 8), 5);
  EXPECT_EQ(memcmp(ctl, back, 5), 0);
  // Interrupt IN fed from outside; a paused endpoint completes nothing until resumed.
  UrbBox irq;
  uint8_t report[64];
  // Pausing 0x83 before the submit and the feed keeps the URB pending with data waiting, so the
  // 100 ms check sees no completion until the endpoint is resumed.
  ASSERT_TRUE(host->pause("testdev", 0x83, true));
  ASSERT_EQ(submit(fd, irq.get(), USBDEVFS_URB_TYPE_INTERRUPT, 0x83, report, 64), 0);
  ASSERT_TRUE(host->feed("testdev", 0x83, {0xa1, 0xa2, 0xa3}));
  EXPECT_EQ(events(fd, 100), 0u);
  ASSERT_TRUE(host->pause("testdev", 0x83, false));
  EXPECT_NE(events(fd, 5000), 0u);
  ASSERT_EQ(reap(fd), irq.get());
  // The URB takes the three fed bytes and ends short of its 64.
  EXPECT_EQ(irq->actual_length, 3);
  EXPECT_EQ(report[2], 0xa3);
  // A zero-length OUT comes back as a zero-length IN, and the loop goes on.
  host->setInstant(true);
  UrbBox tx2, rx2;
  // tx and rx are reused, tx2 and rx2 are fresh. The zero-length OUT ends the first IN with length
  // 0 rather than being skipped, and the 10 bytes of the second OUT go to the second IN: lengths
  // 0, 0, 10, 10.
  ASSERT_EQ(submit(fd, tx.get(), USBDEVFS_URB_TYPE_BULK, 0x01, out, 0), 0);
  ASSERT_EQ(submit(fd, rx.get(), USBDEVFS_URB_TYPE_BULK, 0x81, in, 512), 0);
  ASSERT_EQ(submit(fd, tx2.get(), USBDEVFS_URB_TYPE_BULK, 0x01, out, 10), 0);
  ASSERT_EQ(submit(fd, rx2.get(), USBDEVFS_URB_TYPE_BULK, 0x81, in, 512), 0);
  std::vector<int> lengths;
  for (usbdevfs_urb* u; (u = reap(fd));) lengths.push_back(u->actual_length);
  EXPECT_EQ(lengths, (std::vector<int>{0, 0, 10, 10}));
  host->close(fd);
}

// A bulk IN transfer split into URBs marked as continuations: a failure in one cancels the
// continuations queued behind it, and the endpoint then refuses continuations until a URB without
// the flag starts a new transfer.
TEST_F(UsbHostTest, FailedBulkUrbTakesTheContinuationsBehindItWithIt) {
  ASSERT_TRUE(host->plug("testdev"));
  int fd = openDev("testdev");
  uint8_t out[600], in[3][512];
  // The sent bytes count 0 to 599, cut to a byte, so each received byte shows its place in the
  // stream.
  for (int i = 0; i < 600; ++i) out[i] = uint8_t(i);
  constexpr unsigned kShortNotOk = USBDEVFS_URB_SHORT_NOT_OK;
  constexpr unsigned kContinuation = USBDEVFS_URB_BULK_CONTINUATION;
  // A transfer of three URBs queued on the loop's IN endpoint; what each came back with.
  struct Result {
    int status, length;
    bool operator==(const Result&) const = default;
  };
  // Pauses 0x81 so all three URBs queue before anything arrives, runs then() to send data or stall
  // the endpoint, resumes, and collects every completion that is ready. Whatever still waits is
  // discarded and drained, results ignored, so the next transfer starts on an empty endpoint.
  auto transfer = [&](const unsigned (&flags)[3], const std::function<void()>& then) {
    UrbBox urbs[3];
    EXPECT_TRUE(host->pause("testdev", 0x81, true));
    for (int i = 0; i < 3; ++i) {
      urbs[i]->flags = flags[i];
      EXPECT_EQ(submit(fd, urbs[i].get(), USBDEVFS_URB_TYPE_BULK, 0x81, in[i], 512), 0);
    }
    then();
    EXPECT_TRUE(host->pause("testdev", 0x81, false));
    std::vector<Result> results;
    for (usbdevfs_urb* u; (u = reap(fd));) results.push_back({u->status, u->actual_length});
    for (UrbBox& u : urbs) req(fd, usbreq::DISCARDURB, u.get());  // what still waits
    while (reap(fd)) {
    }
    return results;
  };
  UrbBox tx;
  // One bulk OUT on 0x01 feeding the loop, reaped at once; tx is reused for each send.
  auto send = [&](int length) {
    ASSERT_EQ(submit(fd, tx.get(), USBDEVFS_URB_TYPE_BULK, 0x01, out, length), 0);
    ASSERT_EQ(reap(fd), tx.get());
  };

  // 600 bytes for 3 x 512: the second URB, short though it was not to be, fails with its 88
  // bytes, and the continuation behind it is cancelled.
  EXPECT_EQ(transfer({kShortNotOk, kContinuation | kShortNotOk, kContinuation}, [&] { send(600); }),
            (std::vector<Result>{{0, 512}, {-EREMOTEIO, 88}, {-ECONNRESET, 0}}));
  // in[1][87] is the 88th byte of the second URB, which is byte 599 of the stream, the last one
  // sent.
  EXPECT_EQ(in[1][87], uint8_t(599));
  // The endpoint takes no continuation now, but the start of the next transfer, which gets
  // the next bytes.
  UrbBox next;
  next->flags = kContinuation;
  // After the failed transfer a continuation is refused at submit with -EREMOTEIO.
  EXPECT_EQ(submit(fd, next.get(), USBDEVFS_URB_TYPE_BULK, 0x81, in[0], 512), -EREMOTEIO);
  next->flags = 0;
  // Flags 0 start a new transfer, which is accepted and gets the 10 bytes of the next send.
  ASSERT_EQ(submit(fd, next.get(), USBDEVFS_URB_TYPE_BULK, 0x81, in[0], 512), 0);
  send(10);
  ASSERT_EQ(reap(fd), next.get());
  EXPECT_EQ(next->actual_length, 10);

  // Short where that may be: done with status 0, and the continuations stay queued.
  EXPECT_EQ(transfer({0, kContinuation, kContinuation}, [&] { send(600); }),
            (std::vector<Result>{{0, 512}, {0, 88}}));
  // A stall fails the first URB; the continuations go with it.
  EXPECT_EQ(transfer({kShortNotOk, kContinuation | kShortNotOk, kContinuation},
                     [&] { EXPECT_TRUE(host->stall("testdev", 0x81)); }),
            (std::vector<Result>{{-EPIPE, 0}, {-ECONNRESET, 0}, {-ECONNRESET, 0}}));
  host->close(fd);
}

// Instant mode completes within the submit; with it off, setRate limits the source's bytes per
// second, and a rate of 0 lets the waiting URB go on.
TEST_F(UsbHostTest, RateAndInstantMode) {
  ASSERT_TRUE(host->plug("testdev"));
  int fd = openDev("testdev");
  uint8_t a[100], b[100];
  // Instant: complete inside the submit.
  UrbBox first, second;
  ASSERT_EQ(submit(fd, first.get(), USBDEVFS_URB_TYPE_BULK, 0x82, a, 100), 0);
  ASSERT_EQ(reap(fd), first.get());
  // 10 bytes a second: the first 100 bytes go at once, the next wait their turn.
  host->setInstant(false);
  ASSERT_TRUE(host->setRate("testdev", 10));
  // At 10 bytes a second the second 100 bytes would take about ten seconds, so no event appears in
  // the 200 ms check after the first is reaped.
  ASSERT_EQ(submit(fd, first.get(), USBDEVFS_URB_TYPE_BULK, 0x82, a, 100), 0);
  ASSERT_EQ(submit(fd, second.get(), USBDEVFS_URB_TYPE_BULK, 0x82, b, 100), 0);
  EXPECT_NE(events(fd, 5000), 0u);
  ASSERT_EQ(reap(fd), first.get());
  EXPECT_EQ(events(fd, 200), 0u);
  ASSERT_TRUE(host->setRate("testdev", 0));
  EXPECT_NE(events(fd, 5000), 0u);
  ASSERT_EQ(reap(fd), second.get());
  // The source counted 0 to 99 for the instant URB and 100 to 199 for first, so second starts at
  // 200.
  EXPECT_EQ(b[0], 200);  // the source went on counting
  host->close(fd);
}

// A stall set from outside makes each bulk URB on 0x82 fail with -EPIPE, again and again, until
// CLEAR_HALT or a device reset.
TEST_F(UsbHostTest, StallLastsUntilClearHalt) {
  ASSERT_TRUE(host->plug("testdev"));
  int fd = openDev("testdev");
  uint8_t buf[16];
  ASSERT_TRUE(host->stall("testdev", 0x82));
  for (int round = 0; round < 2; ++round) {
    UrbBox u;
    ASSERT_EQ(submit(fd, u.get(), USBDEVFS_URB_TYPE_BULK, 0x82, buf, 16), 0);
    ASSERT_EQ(reap(fd), u.get());
    EXPECT_EQ(u->status, -EPIPE);
  }
  uint8_t status[2];
  // Reads the two status bytes of endpoint 0x82, whose first byte the test expects to be 1 while
  // it is stalled.
  EXPECT_EQ(control(fd, 0x82, 0, 0, 0x82, status, 2), 2);
  EXPECT_EQ(status[0], 1);
  unsigned ep = 0x82;
  // CLEAR_HALT takes the endpoint address as an unsigned.
  EXPECT_EQ(req(fd, usbreq::CLEAR_HALT, &ep), 0);
  UrbBox u;
  ASSERT_EQ(submit(fd, u.get(), USBDEVFS_URB_TYPE_BULK, 0x82, buf, 16), 0);
  ASSERT_EQ(reap(fd), u.get());
  EXPECT_EQ(u->status, 0);
  // A reset clears halts too.
  ASSERT_TRUE(host->stall("testdev", 0x82));
  // The same box is reused; this completion writes its status again.
  EXPECT_EQ(req(fd, usbreq::RESET, nullptr), 0);
  ASSERT_EQ(submit(fd, u.get(), USBDEVFS_URB_TYPE_BULK, 0x82, buf, 16), 0);
  ASSERT_EQ(reap(fd), u.get());
  EXPECT_EQ(u->status, 0);
  host->close(fd);
}

// A failed iso packet keeps its place: each packet's data lies at the sum of the requested lengths
// before it, and the source's count does not advance for the failed one.
TEST_F(UsbHostTest, IsoPacketsLieAtTheirRequestedOffsets) {
  ASSERT_TRUE(host->plug("testdev"));
  int fd = openDev("testdev");
  usbdevfs_setinterface si{1, 1};
  ASSERT_EQ(req(fd, usbreq::SETINTERFACE, &si), 0);
  // The results below show packet 1 of endpoint 0x84 failing with EXDEV while the URB as a whole
  // still completes with status 0.
  ASSERT_TRUE(host->inject("testdev", "iso:84:1", EXDEV));
  const unsigned lengths[3] = {192, 100, 192};
  std::vector<uint8_t> buf(484, 0xee);
  UrbBox u(3);
  u->flags = USBDEVFS_URB_ISO_ASAP;
  u->number_of_packets = 3;
  for (int k = 0; k < 3; ++k) u->iso_frame_desc[k].length = lengths[k];
  ASSERT_EQ(submit(fd, u.get(), USBDEVFS_URB_TYPE_ISO, 0x84, buf.data(), 484), 0);
  ASSERT_EQ(reap(fd), u.get());
  EXPECT_EQ(u->status, 0);
  EXPECT_EQ(u->error_count, 1);
  // The URB's actual length sums the packets' actual lengths: 192 + 0 + 192 = 384, of the 484
  // asked for.
  EXPECT_EQ(u->actual_length, 384);
  EXPECT_EQ(u->iso_frame_desc[0].actual_length, 192u);
  EXPECT_EQ(u->iso_frame_desc[1].actual_length, 0u);
  EXPECT_EQ(int(u->iso_frame_desc[1].status), -EXDEV);
  EXPECT_EQ(u->iso_frame_desc[2].actual_length, 192u);
  // Packet k's data starts at the sum of the requested lengths before it.
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[191], 191);
  EXPECT_EQ(buf[292], 192);  // the third packet follows the second's 100 requested bytes
  // The third packet carries stream bytes 192 to 383, so its last byte at offset 483 holds 383 cut
  // to a byte.
  EXPECT_EQ(buf[483], uint8_t(383));
  // Iso OUT: every packet is taken.
  UrbBox o(2);
  o->number_of_packets = 2;
  o->iso_frame_desc[0].length = 10;
  o->iso_frame_desc[1].length = 20;
  // Iso OUT on 0x04 with packets of 10 and 20 bytes.
  ASSERT_EQ(submit(fd, o.get(), USBDEVFS_URB_TYPE_ISO, 0x04, buf.data(), 30), 0);
  ASSERT_EQ(reap(fd), o.get());
  EXPECT_EQ(o->actual_length, 30);
  EXPECT_EQ(o->iso_frame_desc[1].actual_length, 20u);
  host->close(fd);
}

// Reset kills a pending URB with -ENOENT and drops the interface claim its submit made; closing
// kills URBs without writing to their records afterwards.
TEST_F(UsbHostTest, ResetAndCloseKillWhatIsInFlight) {
  ASSERT_TRUE(host->plug("testdev"));
  int fd = openDev("testdev");
  uint8_t buf[64];
  UrbBox u;
  ASSERT_EQ(submit(fd, u.get(), USBDEVFS_URB_TYPE_BULK, 0x81, buf, 64), 0);  // claims interface 0
  int other = openDev("testdev");
  unsigned iface = 0;
  // While fd's claim from the submit holds, the other handle cannot claim interface 0.
  EXPECT_EQ(req(other, usbreq::CLAIMINTERFACE, &iface), -EBUSY);
  EXPECT_EQ(req(fd, usbreq::RESET, nullptr), 0);
  ASSERT_EQ(reap(fd), u.get());
  EXPECT_EQ(u->status, -ENOENT);
  EXPECT_EQ(req(other, usbreq::CLAIMINTERFACE, &iface), 0);  // the claim went with the reset
  host->close(other);

  // Closing kills the URBs without touching their records or buffers again.
  auto* record = new UrbBox;
  auto* data = new uint8_t[64];
  memset(data, 0x11, 64);
  ASSERT_EQ(submit(fd, record->get(), USBDEVFS_URB_TYPE_BULK, 0x81, data, 64), 0);
  ASSERT_EQ(host->close(fd), 0);
  delete record;
  delete[] data;  // AddressSanitizer would see any later write
  // Feeding 0x81 would complete a still-live URB and write into data.
  ASSERT_TRUE(host->feed("testdev", 0x81, std::vector<uint8_t>(64, 0x22)));
  fd = openDev("testdev");
  // The new handle has nothing to reap: the killed URB belonged to the closed handle.
  EXPECT_EQ(reapErrno(fd), -EAGAIN);
  host->close(fd);
}

TEST_F(UsbHostTest, ReapsAfterUnplug) {
  // Runs the unplug twice: once where killed URBs can be reaped before -ENODEV, once where reap
  // reports -ENODEV straight away.
  for (bool atOnce : {false, true}) {
    SCOPED_TRACE(atOnce ? "ENODEV at once" : "killed URBs first");
    host->reset();
    host->setInstant(true);
    host->setEnodevAtOnce(atOnce);
    ASSERT_TRUE(host->plug("testdev"));
    int fd = openDev("testdev");
    uint8_t buf[64];
    UrbBox pending, done;
    ASSERT_EQ(submit(fd, pending.get(), USBDEVFS_URB_TYPE_BULK, 0x81, buf, 64), 0);
    ASSERT_EQ(submit(fd, done.get(), USBDEVFS_URB_TYPE_BULK, 0x82, buf, 64), 0);
    // Before the unplug no hang-up bits are set; after it they are, without waiting.
    EXPECT_EQ(events(fd, 0) & host->hangupEvents(), 0u);
    ASSERT_TRUE(host->unplug("testdev"));
    EXPECT_NE(events(fd, 0) & host->hangupEvents(), 0u);
    if (!atOnce) {
      // done completed at submit but was not reaped, so it comes back first with status 0, then
      // pending, killed with -ESHUTDOWN.
      ASSERT_EQ(reap(fd), done.get());
      EXPECT_EQ(done->status, 0);
      ASSERT_EQ(reap(fd), pending.get());
      EXPECT_EQ(pending->status, -ESHUTDOWN);
    }
    // Once the killed URBs are drained, or at once in the second mode, reap fails with -ENODEV,
    // and so does a new submit.
    EXPECT_EQ(reapErrno(fd), -ENODEV);
    EXPECT_EQ(submit(fd, pending.get(), USBDEVFS_URB_TYPE_BULK, 0x81, buf, 64), -ENODEV);
    host->close(fd);
  }
}

// With a hang-up delay of 300 set, the unplug removes the sysfs entries at once while the handle
// goes on until the delay passes.
TEST_F(UsbHostTest, DelayedHangUp) {
  host->setHangupDelay(300);
  ASSERT_TRUE(host->plug("testdev"));
  int fd = openDev("testdev");
  uint8_t buf[64];
  UrbBox u;
  ASSERT_EQ(submit(fd, u.get(), USBDEVFS_URB_TYPE_BULK, 0x81, buf, 64), 0);
  ASSERT_TRUE(host->unplug("testdev"));
  // sysfs forgets the device at once; the handle notices later.
  EXPECT_FALSE(exists("/sys/bus/usb/devices/1-1.7"));
  // Before the hang-up the pending URB is not yet killed, so there is nothing to reap.
  EXPECT_EQ(reapErrno(fd), -EAGAIN);
  // Waits up to 10 s for the delayed hang-up.
  EXPECT_NE(events(fd, 10000) & host->hangupEvents(), 0u);
  ASSERT_EQ(reap(fd), u.get());
  EXPECT_EQ(u->status, -ESHUTDOWN);
  EXPECT_EQ(reapErrno(fd), -ENODEV);
  host->close(fd);
}

TEST_F(UsbHostTest, ReenumerationAndHubs) {
  ASSERT_TRUE(host->plug("hub"));
  ASSERT_TRUE(host->plug("nostrings"));
  const int before = host->deviceNumber("nostrings");
  int fd = openDev("nostrings");
  // Re-enumeration gives the device a new number, and its sysfs devnum at 1-1.5.2, behind the hub,
  // follows.
  ASSERT_TRUE(host->reenumerate("nostrings"));
  EXPECT_NE(host->deviceNumber("nostrings"), before);
  EXPECT_EQ(reapErrno(fd), -ENODEV);  // the old handle belongs to the old device
  host->close(fd);
  std::ifstream devnum(path("/sys/bus/usb/devices/1-1.5.2/devnum"));
  int n = 0;
  devnum >> n;
  EXPECT_EQ(n, host->deviceNumber("nostrings"));
  // A hub takes the devices behind it along.
  ASSERT_TRUE(host->unplug("hub"));
  // A device number of 0 means the device is not plugged.
  EXPECT_EQ(host->deviceNumber("nostrings"), 0);
  EXPECT_FALSE(exists("/sys/bus/usb/devices/1-1.5.2"));
  std::string error;
  // name=p2 names the plugged instance and devpath=1.3 places it; a second plug at the same
  // devpath fails with an error mentioning "taken".
  EXPECT_TRUE(host->plug("printer", {"name=p2", "devpath=1.3"}, &error)) << error;
  EXPECT_FALSE(host->plug("printer", {"devpath=1.3"}, &error));
  EXPECT_NE(error.find("taken"), std::string::npos);
}

// Uses the process-wide simUsb() and simGpio() instances rather than the fixture's host, resetting
// simUsb() at both ends so no device outlives the test.
TEST_F(UsbHostTest, PowerLinesOfTheGpioStandIn) {
  SimUsbHost& sim = simUsb();
  sim.reset();
  ASSERT_TRUE(sim.plug("printer"));  // line 0
  ASSERT_TRUE(sim.plug("hub"));      // line 4, and the device behind it
  ASSERT_TRUE(sim.plug("nostrings"));
  const int printer = sim.deviceNumber("printer"), behind = sim.deviceNumber("nostrings");
  int gpio = simGpio().open(path("/dev/gpio").c_str(), O_RDWR);
  ASSERT_GE(gpio, 0);
  // Mask 0x11 sets bits 0 and 4, the lines given above for the printer and the hub.
  uint32_t lines = 0x11;
  ASSERT_EQ(simGpio().ioctl(gpio, gpioreq::LINES_ON, &lines), 0);  // on: nothing changes
  EXPECT_EQ(sim.deviceNumber("printer"), printer);
  // Turning the lines off unplugs the printer and, through the hub, nostrings; sysfs loses the
  // printer's 1-1.1 entry.
  ASSERT_EQ(simGpio().ioctl(gpio, gpioreq::LINES_OFF, &lines), 0);
  EXPECT_EQ(sim.deviceNumber("printer"), 0);
  EXPECT_EQ(sim.deviceNumber("nostrings"), 0);
  EXPECT_FALSE(exists("/sys/bus/usb/devices/1-1.1"));
  EXPECT_NE(sim.command("list").find("printer 1-1.1 waiting for power 0"), std::string::npos);
  // Power back on plugs them again under new numbers, the device behind the hub included.
  ASSERT_EQ(simGpio().ioctl(gpio, gpioreq::LINES_ON, &lines), 0);
  EXPECT_NE(sim.deviceNumber("printer"), 0);
  EXPECT_NE(sim.deviceNumber("printer"), printer);
  EXPECT_NE(sim.deviceNumber("nostrings"), behind);
  EXPECT_TRUE(exists("/sys/bus/usb/devices/1-1.5.2/devnum"));
  simGpio().close(gpio);
  sim.reset();
}

// Drives the host through its Unix socket at path("/sim/usb.sock"): one connection per command
// line, with the reply read until the host closes the connection.
TEST_F(UsbHostTest, ControlChannel) {
  ASSERT_TRUE(host->startControl());
  // The added command gets the words of its line; a.back() is the last, "there" for "hello there".
  host->addCommand("hello", [](const std::vector<std::string>& a) { return "hi " + a.back() + "\n"; });
  auto send = [&](const std::string& line) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed and at most size - 1 bytes are copied, so sun_path stays terminated even for
    // a long path.
    strncpy(addr.sun_path, path("/sim/usb.sock").c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string text = line + "\n", reply;
    EXPECT_EQ(write(s, text.data(), text.size()), ssize_t(text.size()));
    char buf[512];
    // Reading until read returns 0 gathers the whole reply.
    for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
    ::close(s);
    return reply;
  };
  EXPECT_EQ(send("plug printer"), "ok\n");
  // rfind at position 0 tests that the reply starts with "error:"; plugging a device already
  // plugged is refused.
  EXPECT_EQ(send("plug printer").rfind("error:", 0), 0u);
  EXPECT_NE(send("list").find("printer 1-1.1 dev "), std::string::npos);
  EXPECT_EQ(send("inject printer portreset ENOTTY always"), "ok\n");
  EXPECT_EQ(send("feed printer 0x82 01 02 03"), "ok\n");
  // Feeding is refused for 0x01, an OUT endpoint.
  EXPECT_EQ(send("feed printer 0x01 01"), "error: no IN endpoint of a plugged device\n");
  // No handle was opened on the printer through its node, so its open counter reads 0.
  EXPECT_NE(send("counters printer").find("opens 0\n"), std::string::npos);
  EXPECT_NE(send("log printer").find("feed 82 3"), std::string::npos);
  EXPECT_EQ(send("switch hangup 20"), "ok\n");
  EXPECT_EQ(send("hello there"), "hi there\n");
  EXPECT_EQ(send("bogus").rfind("error:", 0), 0u);
  EXPECT_EQ(send("unplug printer"), "ok\n");
  host->stopControl();
  // stopControl removes the socket file.
  EXPECT_FALSE(exists("/sim/usb.sock"));
  // The default set.
  EXPECT_EQ(host->plugDefaults(), 9);
  EXPECT_NE(host->deviceNumber("testdev"), 0);
}

// No fixture here: the backend follows setSimulated alone. The real backend watches EPOLLOUT with
// hang-up and error, the events usbfs raises when URBs are ready to reap or the device goes away.
TEST(UsbHostChoice, RealBackendWithoutSimulation) {
  setSimulated(false);
  EXPECT_EQ(&usbHost(), &realUsbHost());
  EXPECT_EQ(realUsbHost().watchEvents(), uint32_t(EPOLLOUT | EPOLLHUP | EPOLLERR));
  errno = 0;
  // A path that does not exist fails as a plain open would, with ENOENT.
  EXPECT_EQ(realUsbHost().open("/nonexistent/dev/bus/usb/001/001", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  setSimulated(true);
  EXPECT_EQ(&usbHost(), static_cast<UsbHost*>(&simUsb()));
  // Simulation is left off for whatever runs next.
  setSimulated(false);
}

}  // namespace
