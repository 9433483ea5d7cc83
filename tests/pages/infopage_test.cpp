// The USB status page, read through its generator's pipe, over the simulated USB host; and
// the request state text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/tlsconn.h"
#include "netns.h"
#include "pages/infopage.h"
#include "params/product.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "platform/usb_sim.h"
#include "support/files.h"
#include "usbserver/session.h"
#include "usbserver/urb.h"
#include "usbserver/usbport.h"
#include "web/htmlstrm.h"

namespace fs = std::filesystem;
using platform::simUsb;

namespace {

// Tests the USB status page by running its generator as a streaming task over a simulated USB host
// built from a copied fixture tree. The page is read from the pipe and compared with HTML rebuilt
// from the port records; kHead followed by kTail is the whole page for an empty port table. Peer
// supplies a real socket pair so that a record can show a session owner by client address. SetUp
// must select the port table and prepare the USB file system before any device is plugged, and
// TearDown undoes the global root, simulation and table state. A last test checks the request
// state text.
const char kHead[] =
    "<h4> ZEM Population Urbs:0 Conns:0/60</h4><br>\n"
    "<TABLE BORDER=\"0\" WIDTH=\"100%\" CELLPADDING=\"2\">\n"
    "<tbody valign=\"top\" align=\"left\">\n";
const char kTail[] = "</tbody></TABLE>\n";

// A connected TCP pair whose accepted end comes from address (IPv4 or IPv6) as its peer.
struct Peer {
  // Both stay -1 when a socket step fails; the test checks server before using it.
  int client = -1, server = -1;
  explicit Peer(const char* address) {
    // A colon marks an IPv6 literal such as ::1; anything else is parsed as IPv4.
    const bool six = std::strchr(address, ':') != nullptr;
    sockaddr_storage at{};
    socklen_t length;
    if (six) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&at);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &a->sin6_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&at);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, address, &a->sin_addr);
      length = sizeof *a;
    }
    const int listener = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address carries port zero, so the kernel picks a free port, and getsockname
    // writes it back into at before the connect.
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), length) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0)
      return;
    client = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&at), length) == 0)
      server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
  }
  ~Peer() {
    if (client >= 0) close(client);
  }
};

struct InfoPage : ::testing::Test {
  const pmxtest::TempDir temp{"pmx-infopage-"};
  const std::string root = temp.path();

  void SetUp() override {
    const char* src = getenv("PMX_SOURCE_DIR");
    // The fixture tree under PMX_SOURCE_DIR, or under the current directory when that is unset,
    // becomes the simulated root set on the next line.
    fs::copy(std::string(src ? src : ".") + "/tests/fixtures/usb/root", root, fs::copy_options::recursive);
    platform::setRoot(root);
    platform::setSimulated(true);
    simUsb().reset();
    simUsb().setInstant(true);
    // Product id, USB table id and the selected port table all use 353.
    productParams().product_id = 353;
    productParams().usbtable_product_id = 353;
    selectPortTable(353);
    clearPortTable();
    // Preparing the USB file system must report 1 before any device is plugged.
    ASSERT_EQ(prepareUsbFs(), 1);
  }
  void TearDown() override {
    clearPortTable();
    simUsb().reset();
    ptable::destroyAll();
    platform::setSimulated(false);
    platform::setRoot("/");
  }

  static void plug(const std::string& name) {
    std::string error;
    ASSERT_TRUE(simUsb().plug(name, {}, &error)) << error;
  }
  // Returns the first record whose state is PORT_AVAILABLE or higher and whose vendor matches, or
  // null when none does.
  static UsbPort* record(int vendor) {
    for (int i = 0; i < portRecordCount; ++i)
      if (usbPortTable[i].state.load() >= PORT_AVAILABLE && usbPortTable[i].vendorId == vendor) return &usbPortTable[i];
    return nullptr;
  }

  // The page as its generator task streams it.
  static std::string page() {
    // The streamer is deleted here only when starting fails; after a successful start the test
    // keeps only the pipe's read end.
    auto* streamer = new PageStreamer("Usb Info");
    streamer->generator = [](PageStreamer& out) { usbInfoPage(out); };
    const int fd = streamer->readEnd();
    if (fd < 0 || streamer->start(65536) < 0) {
      delete streamer;
      return "(not started)";
    }
    std::string text;
    char buffer[4096];
    // Reads until end of file, so the whole page is taken only after the generator closes its end
    // of the pipe.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(fd);
    return text;
  }
};

// With an empty table the page is exactly the head with zero counts, followed by the tail.
TEST_F(InfoPage, WithoutDevicesOnlyTheCountsAndAnEmptyTable) {
  EXPECT_EQ(page(), std::string(kHead) + kTail);
}

TEST_F(InfoPage, RecordsWithTheirOwnerAndEscapedTexts) {
  ASSERT_TRUE(pmxtest::ownNetns() && pmxtest::sh("ip addr add 192.0.2.1/32 dev lo") == 0) << "needs root";
  plug("printer");
  plug("video");
  // Each plugged device yields one record.
  ASSERT_EQ(rescanUsb(), 2);
  UsbPort* printer = record(0x5a01);
  UsbPort* video = record(0x5a07);
  ASSERT_TRUE(printer && video);
  // The device's own strings reach the page only as text.
  std::snprintf(printer->manufacturer, sizeof printer->manufacturer, "<b>Northwind & Co</b>");

  struct Case {
    const char* client;  // null: not held
    const char* owner;
  } cases[] = {{nullptr, "<TD>unused</TD></TR>"},
               {"192.0.2.1", "<TD>192.000.002.001</TD></TR>\n"},
               {"::1", "<TD>unused</TD></TR>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client ? c.client : "free");
    Connection connection(nullptr, nullptr, -1);
    ZemSession session;
    std::unique_ptr<Peer> peer;
    if (c.client) {
      peer = std::make_unique<Peer>(c.client);
      connection.fd = peer->server;
      ASSERT_GE(connection.fd, 0);
      session.connection = &connection;
      printer->owner = &session;
      // Owner and connected state make the page read the client address from the session's
      // connection.
      printer->state.store(PORT_CONNECTED);
    }
    const std::string text = page();
    // Released right after reading the page, because session, connection and peer die at the end
    // of each pass and the next case expects a free record.
    printer->owner = nullptr;
    printer->state.store(PORT_AVAILABLE);

    // The record's position in usbPortTable, printed right-aligned in two places, so index 3 shows
    // as USB[ 3].
    const int index = int(printer - usbPortTable);
    char heading[160];
    std::snprintf(heading, sizeof heading,
                  "<tr><th colspan=\"2\">USB[%2d] slot:%02d addr:%02d:%03d lev:%d parent:-1:%02d </th></tr>\n", index,
                  printer->portNumber, printer->busNumber, printer->deviceNumber, printer->hubLevel,
                  printer->devpathCode);
    const std::string expected = std::string(heading) +
                                 "<TR><TD>Manufacturer</TD><TD> [5a01] &lt;b&gt;Northwind &amp; Co&lt;/b&gt;</TD></TR>\n"
                                 "<TR><TD>Product</TD><TD> [" +
                                 [&] {
                                   char id[8];
                                   std::snprintf(id, sizeof id, "%04x", printer->productId);
                                   return std::string(id);
                                 }() +
                                 "] " + printer->product + "</TD></TR>\n"
                                 "<TR><TD>Serial number</TD><TD>" + printer->serial + "</TD></TR>\n";
    // The page must start with the unchanged head.
    EXPECT_EQ(text.rfind(kHead, 0), 0u) << text;
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_NE(text.find("<TR><TD>Owner</TD>" + std::string(c.owner) +
                        "<tr height=\"0\" bgcolor=\"grey\"><td colspan=\"2\"></td></tr>\n"),
              std::string::npos)
        << text;
    // The video device gets its own marked heading line.
    EXPECT_NE(text.find(" **Video stream device**</th></tr>\n"), std::string::npos) << text;
    // sizeof kTail counts the terminator, so size minus sizeof plus one is where the tail's text
    // must begin.
    EXPECT_EQ(text.substr(text.size() - sizeof kTail + 1), kTail);
  }
}

// Each set bit adds its name and a space, lowest bit first; a bit with no name, such as 4 or
// 0x80000000 here, adds Unknown.
TEST(PurbState, NamesTheSetBitsLowestFirst) {
  struct Case {
    uint32_t state;
    const char* text;
  } cases[] = {{PURB_BUSY | PURB_DISCARDED, "Busy Discarded "},
               {0, ""},
               {PURB_PREPARED | PURB_SENT | PURB_ERROR | PURB_ABORT, "Prepared Sent Error Abort "},
               {4 | 0x80000000u, "Unknown Unknown "}};
  for (const Case& c : cases) {
    purb request{};
    request.state = c.state;
    char out[64];
    EXPECT_STREQ(purbStateText(&request, out, sizeof out), c.text);
  }
  char out[64];
  // A null request yields Error! instead of state names.
  EXPECT_STREQ(purbStateText(nullptr, out, sizeof out), "Error!");
  char small[6];
  // The text is cut to the buffer: six bytes hold five characters and the terminator.
  EXPECT_STREQ(purbStateText(nullptr, small, sizeof small), "Error");
}

}  // namespace
