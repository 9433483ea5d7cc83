// The start page and the USB port table, which is also the body of the USB settings and the
// USB encryption pages.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/gpio.h"
#include "core/utils.h"
#include "net/netif.h"
#include "pages/http.h"
#include "pages/pages.h"
#include "params/lookup.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/gpio_port.h"
#include "usbserver/access.h"
#include "usbserver/handlers.h"
#include "usbserver/usbport.h"
#include "web/access.h"
#include "web/httputil.h"

namespace {

// Feature bits tested with hasFeature: the compression column, the card name, and the relay inputs
// in place of the link state.
constexpr uint32_t kFeatureCompression = 0x10000;
constexpr uint32_t kFeatureCard = 0x200000;
constexpr uint32_t kFeatureRelay = 0x400000;

// A device record as the table shows it, copied under the locks so that no text is read while
// the USB server rewrites it. The texts are copied as the record holds them: every page takes
// the table lock, and nothing under it allocates.
struct RecordCopy {
  // The record's position in usbPortTable. The owner parameter is usb_owner_ with index + 1, and
  // vendProdAllowed takes it as it is.
  int index;
  // The physical port, which buildUsbTable matches against 1 to usb_ports_phy. A record with a
  // port outside that range is never shown.
  int port;
  bool connected;
  int vendorId, productId;
  char manufacturer[sizeof UsbPort::manufacturer], product[sizeof UsbPort::product],
      serial[sizeof UsbPort::serial];
};

// Both arrays have the same size N. All N bytes are copied and the last is forced to 0, so a full
// or unterminated source still ends inside the copy.
template <size_t N>
void copyText(char (&to)[N], const char (&from)[N]) {
  memcpy(to, from, sizeof to);
  to[sizeof to - 1] = 0;
}

std::vector<RecordCopy> copyRecords() {
  std::vector<RecordCopy> records;
  // The reserve comes before the lock, and the loop never exceeds kPortTableSize, so emplace_back
  // under the locks never reallocates.
  records.reserve(kPortTableSize);
  // If the table lock is not taken, the list is empty and every port is shown as having no device.
  if (!portTableLock(1)) return records;
  for (int i = 0; i < portRecordCount && i < kPortTableSize; ++i) {
    UsbPort& r = usbPortTable[i];
    // The state is read once, so the filter and the connected flag agree even if the server
    // changes it meanwhile.
    const int state = r.state.load();
    if (state != PORT_AVAILABLE && state != PORT_CONNECTED) continue;
    // A record whose own lock fails is left out of this page rather than waited for.
    if (!r.lock()) continue;
    RecordCopy& c = records.emplace_back();
    c = {i, r.portNumber, state == PORT_CONNECTED, r.vendorId, r.productId, {}, {}, {}};
    copyText(c.manufacturer, r.manufacturer);
    copyText(c.product, r.product);
    copyText(c.serial, r.serial);
    r.unlock();
  }
  portTableLock(0);
  return records;
}

// The visitor's level: without login everyone is the administrator.
int visitorLevel(const HttpConnection& request) {
  return params::isOn("sessKeys") ? request.sessionLevel : 3;
}

// A missing member counts as off.
bool paramOn(const char* prefix, int n) {
  Param* p = params::member(prefix, n);
  return p && p->isOn();
}

// A missing member gives an empty text.
std::string memberText(const char* prefix, int n) {
  auto* p = static_cast<StringParam*>(params::member(prefix, n));
  return p ? p->text() : std::string();
}

// Text from outside (a client's owner name) for a page variable that also holds markup.
std::string escapeForPage(const std::string& text) {
  // Goes character by character: one with an entity becomes that entity, and any other is kept as
  // it is.
  std::string out;
  for (char c : text) {
    const char* entity = htmlEntity(c);
    if (entity) out += entity;
    else out += c;
  }
  return out;
}

const char* orUnknown(const char* text) { return *text ? nullptr : "???"; }

// A row's numbers as text without printf ("%d", and "%04x" for the device ids): twenty rows
// format a hundred of them per page.
struct Decimal {
  char text[16];
  // The terminator's byte is held back from to_chars, and any int fits in the 15 characters left.
  explicit Decimal(int value) { *std::to_chars(text, text + sizeof text - 1, value).ptr = 0; }
};

struct Hex4 {
  char text[16];
  // Lower-case hex padded to at least four digits, so 0x1a gives "001a". Longer values are not
  // cut: 0x12345 gives "12345". A negative value becomes eight digits, which fills digits exactly.
  explicit Hex4(int value) {
    char digits[8];
    const char* end = std::to_chars(digits, digits + sizeof digits, uint32_t(value), 16).ptr;
    const size_t n = size_t(end - digits);
    const size_t pad = n < 4 ? 4 - n : 0;
    memset(text, '0', pad);
    memcpy(text + pad, digits, n);
    text[pad + n] = 0;
  }
};

// One row (or two, when the port's tag heads it): 1 when the record's device is held by a
// client, else 0.
int buildUsbRow(HttpConnection& request, const RecordCopy* r, int port, int& n, bool first,
                bool more) {
  // Rows are numbered from 1 across the whole table, so n after the last call is the row count.
  ++n;
  if (port % 2) request.setVarAt("UTAB_odd_", n, "1");
  if (r) {
    for (auto [name, text] : {std::pair{"UTAB_manu_", r->manufacturer},
                              std::pair{"UTAB_prod_", r->product},
                              std::pair{"UTAB_sern_", r->serial}}) {
      if (const char* unknown = orUnknown(text)) request.setVarAt(name, n, unknown);
      else request.setVarAtEscaped(name, n, text);
    }
  } else {
    request.setVarAt("UTAB_manu_", n, "&ndash;");
    request.setVarAt("UTAB_prod_", n,
                     isPage(request, "/security/devacc.html") ? getmuText("No device connected")
                                                               : "&ndash;");
    request.setVarAt("UTAB_sern_", n, "&ndash;");
  }
  // The same port text serves the row number field and, on the port's first row, the slot field.
  const Decimal portText(port);
  request.setVarAt("UTAB_slotnr_", n, portText.text);

  // A deactivated port shows only that state: no ids, and no owner or connection state.
  const bool off = paramOn("zem_poff_", port);
  int connected = 0;
  std::string state;
  bool hasState = false;
  if (off) {
    state = getmuText("Port deactivated");
    hasState = true;
  } else if (r) {
    request.setVarAt("UTAB_prodID_", n, Hex4(r->productId).text);
    request.setVarAt("UTAB_vendID_", n, Hex4(r->vendorId).text);
    connected = r->connected ? 1 : 0;
    if (Param* owner = params::member("usb_owner_", r->index + 1)) {
      const std::string text = static_cast<StringParam*>(owner)->text();
      // At most 255 characters, as the row's field holds.
      if (text == "Available") {
        state = getmuText("Available");
      } else if (connected) {
        char shown[256];
        snprintf(shown, sizeof shown, getmuText("Occupied by %s"), escapeForPage(text).c_str());
        state = shown;
      } else {
        state = escapeForPage(text);
      }
      if (state.size() > 255) state.resize(255);
      hasState = true;
    }
  } else {
    state = getmuText("No device connected");
    hasState = true;
  }
  if (hasState) request.setVarAt("UTAB_devs_", n, state.c_str());

  // Under an id-based access rule, a row gets the allowed chain when its device's ids pass, and
  // the red chain otherwise. A row without a device always gets red.
  const auto* access = static_cast<const P3List*>(params::member("zem_accctrl_", port));
  const bool keyids = access && access->is("keyids");
  if (access && (keyids || access->is("ids"))) {
    if (r && vendProdAllowed(r->index, port)) request.setVarAt("UTAB_chain_", n, "1");
    else request.setVarAt("UTAB_chainred_", n, "1");
  }

  // Only a port's first row carries the port's settings, and SLOTHDR_ is indexed by port, not by
  // row.
  if (first) {
    request.setVarAt("UTAB_slot_", n, portText.text);
    bool heading = false;
    // The heading is the deactivation text first, then the tag, then the product name, and only
    // then "No device connected".
    if (off) {
      request.setVarAt("UTAB_poff_", n, "1");
      request.setVarAt("SLOTHDR_", port, getmuText("Port deactivated"));
      heading = true;
    }
    if (paramOn("zem_sec_", port)) request.setVarAt("UTAB_sec_", n, "1");
    if (hasFeature(kFeatureCompression) && paramOn("zem_comp_", port))
      request.setVarAt("UTAB_comp_", n, "1");
    const std::string tag = memberText("zem_tag_", port);
    if (!tag.empty()) {
      setEscapedAt(request, "UTAB_tag_", n, tag);
      if (!heading) setEscapedAt(request, "SLOTHDR_", port, tag);
      heading = true;
    }
    if (auto* binding = static_cast<IntParam*>(params::member("zem_2vlan_", port))) {
      const int value = binding->value();
      // A binding of 0 or below shows any VLAN, and one above the port count shows a dash.
      // Otherwise it shows "binding:id", for example "2:100" when ip4vlan_id_2 is 100, with -1
      // when that member is missing.
      if (value <= 0) {
        request.setVarAt("UTAB_VLan_", n, "&lowast;");
      } else if (value > int(productParams().usb_ports_phy)) {
        request.setVarAt("UTAB_VLan_", n, "&mdash;");
      } else {
        auto* id = static_cast<IntParam*>(params::member("ip4vlan_id_", value));
        request.setVarAtf("UTAB_VLan_", n, "%d:%d", value, id ? id->value() : -1);
      }
    }
    if (params::member("zem_keyval_", port) && access && (keyids || access->is("key")))
      request.setVarAt("UTAB_key_", n, "1");
    if (!heading) {
      if (r && *r->product) request.setVarAtEscaped("SLOTHDR_", port, r->product);
      else request.setVarAt("SLOTHDR_", port, getmuText("No device connected"));
    }
    // On the start and encryption pages, a tagged port with a device shows its tag on the first
    // row and the product and state on an extra row that follows it.
    const bool extra = r && !tag.empty() &&
                       (isPage(request, "/start.html") || isPage(request, "/security/encrypt.html"));
    // UTAB_succs_ 1 means the next row belongs to the same port. The last row of a port gets 0 at
    // the end.
    if (more || extra) request.setVarAt("UTAB_succs_", n, "1");
    if (!more && !extra) return connected;
    // The extra row sets only the product and state. It takes no index, ids or number, so n counts
    // it like any other row.
    if (extra) {
      ++n;
      if (const char* unknown = orUnknown(r->product)) request.setVarAt("UTAB_prod_", n, unknown);
      else request.setVarAtEscaped("UTAB_prod_", n, r->product);
      if (hasState) request.setVarAt("UTAB_devs_", n, state.c_str());
    }
  }
  if (!more) request.setVarAt("UTAB_succs_", n, "0");
  return connected;
}

}  // namespace

// Goes through ports 1 to usb_ports_phy. Each record on a port gets a row in table order, and more
// says whether a later record shares the port. A port with no record gets one row without a
// device. Two ports, with two devices on port 1 and none on port 2, give rows 1 and 2 for port 1
// and row 3 for port 2, so UTAB# is 3 and USB_PLUGGED is 2.
int buildUsbTable(HttpConnection& request) {
  const int level = visitorLevel(request);
  const std::vector<RecordCopy> records = copyRecords();
  const int ports = int(productParams().usb_ports_phy);
  int n = 0, plugged = 0;
  for (int p = 1; p <= ports; ++p) {
    bool first = true, hot = false, found = false;
    const int base = n;
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].port != p) continue;
      bool more = false;
      for (size_t j = i + 1; j < records.size() && !more; ++j) more = records[j].port == p;
      const int connected = buildUsbRow(request, &records[i], p, n, first, more);
      first = false;
      found = true;
      // The port's first row is marked hot only for the administrator, and only when one of its
      // devices is held by a client.
      hot = hot || (level == 3 && connected);
      ++plugged;
    }
    if (!found) buildUsbRow(request, nullptr, p, n, true, false);
    else if (hot) request.setVarAt("UTAB_hot_", base + 1, "1");
  }
  request.setVarNumber("UTAB#", n);
  request.setVarNumber("USB_MAXDEVS", portRecordCount);
  request.setVarNumber("USB_PLUGGED", plugged);
  return 1;
}

int startPage(HttpConnection& request) {
  const ProductParams& product = productParams();
  if (const char* text = request.formArg("disconnect")) {
    // atoi makes a non-number 0, which fails the range check. Only the administrator may release a
    // port, and the page then reloads itself after a delay of 3.
    const int port = atoi(text);
    if (port >= 1 && port <= int(product.usb_ports_phy) && visitorLevel(request) == 3) {
      if (WebAccessManager* manager = webManager.load()) manager->setRefreshToCurrentPage(request);
      request.refreshDelay = 3;
      requestPortRelease(port);
    }
  }
  // Each field is zero-padded to its width: 5, 12, 4 and 321 give "00500120400321".
  request.setVarf("SerialNo", "%03u%04u%02u%05u", product.hw_project, product.year, product.month,
                  product.serial_no);
  request.setCurrentTime();
  // With relays, input bits 0 and 1 turn the left and right power red. Without relays, link bit
  // 0x10 and bit 0x01 turn left and right green, and display state bits 2 and 1 turn left and
  // right power red.
  if (hasFeature(kFeatureRelay)) {
    uint32_t inputs = 0;
    gpioDevice.ioctl(platform::gpioreq::INPUTS, &inputs);
    request.setVar("LeftPow", inputs & 1 ? "red" : "green", 0);
    request.setVar("RightPow", inputs & 2 ? "red" : "green", 0);
  } else {
    uint32_t links = 0;
    lanNetIf.linkPorts(&links);
    request.setVar("LeftLink", links & 0x10 ? "green" : "red", 0);
    request.setVar("RightLink", links & 0x01 ? "green" : "red", 0);
    const uint32_t flags = gpioDevice.display()->state();
    request.setVar("LeftPow", flags & 2 ? "red" : "green", 0);
    request.setVar("RightPow", flags & 1 ? "red" : "green", 0);
  }
  if (hasFeature(kFeatureCard)) {
    const CardView card = cardView();
    // The card name is set only when non-empty, escaped.
    if (!card.name.empty()) request.setVarEscaped("SDNam", card.name.c_str());
  }
  return buildUsbTable(request);
}

int usbTablePage(HttpConnection& request) {
  const int r = submitForm(request);
  // The table is built only when the form result is 1, but that result is returned either way.
  if (r == 1) buildUsbTable(request);
  return r;
}

int devaccPage(HttpConnection& request) {
  // Without the access feature the page is refused with -1.
  if (!hasFeature(FEATURE_ACCESS)) return -1;
  const int r = submitForm(request);
  if (r != 1) return r;
  // The keys in clear text for the key form (the parameter itself shows "****"), escaped: a
  // key may hold any character.
  const int keys = ptable::maxIndex("zem_keyval_", int(strlen("zem_keyval_")));
  for (int i = 1; i <= keys; ++i)
    if (Param* key = params::member("zem_keyval_", i))
      setEscapedAt(request, "zem_keyval_", i, static_cast<StringParam*>(key)->text());
  // The ids of the devices on each port, to fill its id list from.
  const std::vector<RecordCopy> records = copyRecords();
  // For each port, the ids of its devices are listed as "vvvv:pppp " with a trailing space, each
  // masked to 16 bits. A port without devices gets no VendProds_ variable.
  for (int p = 1; p <= int(productParams().usb_ports_phy); ++p) {
    std::string ids;
    char id[16];
    for (const RecordCopy& record : records) {
      if (record.port != p) continue;
      snprintf(id, sizeof id, "%04x:%04x ", record.vendorId & 0xffff, record.productId & 0xffff);
      ids += id;
    }
    if (!ids.empty()) request.setVarAt("VendProds_", p, ids.c_str());
  }
  return buildUsbTable(request);
}
