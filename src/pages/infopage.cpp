/*
 * Builds the USB server's status page. A heading gives the pending request count and the session
 * count against a shown cap. A table follows, with a block of rows for each port record that is
 * available or connected. Each record is copied field by field under the table lock and its own
 * lock, with device strings HTML-escaped during the copy, and only then written, so no page output
 * happens while a lock is held. A separate helper turns a request's state bits into words.
 */
#include "pages/infopage.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "usbserver/session.h"
#include "usbserver/urb.h"
#include "usbserver/usbport.h"
#include "web/htmlstrm.h"
#include "web/httputil.h"

namespace {

// The page shows the session cap of the protocol's list, though one session more is served.
constexpr int kShownSessionCap = 60;

// What the page shows of one record, copied under the locks: a rescan may clear the record
// while the page is written.
struct RecordCopy {
  // Position of the record in usbPortTable, shown as USB[n].
  int index;
  int32_t portNumber, busNumber, deviceNumber, hubLevel, parent, devpathCode;
  bool video;
  int32_t vendorId, productId;
  std::string manufacturer, product, serial;
  int32_t versionMajor, versionMinor;
  uint8_t bcdDeviceHigh, bcdDeviceLow;
  int32_t speed, maxPower;
  int configurations, interfaces;
  uint8_t epIn[4], epOut[4];
  bool hasOwner;
  // Valid only when hasOwner; bytes 5 to 8 are shown as a dotted address.
  uint8_t owner[kPeerBlockSize];
};

// Device strings as page text.
std::string escaped(const char* text, size_t max) {
  std::string out;
  // Stops at max or at the first NUL, so a field filling its whole array is read no further than
  // its size.
  for (size_t i = 0; i < max && text[i]; ++i) {
    const char* entity = htmlEntity(text[i]);
    if (entity) out += entity;
    else out += text[i];
  }
  return out;
}

// Code 4, codes above 5 and negative codes give empty text, so the cell reads just " / 500mA".
const char* speedText(int speed) {
  switch (speed) {
    case 0: return "Unknown";
    case 1: return "1.5MBit/s (low)";
    case 2: return "12MBit/s (full)";
    case 3: return "480MBit/s (high)";
    case 5: return "5000MBit/s (super)";
    default: return "";
  }
}

std::vector<RecordCopy> copyRecords() {
  std::vector<RecordCopy> records;
  // Without the table lock the page gets an empty table under its heading.
  if (!portTableLock(1)) return records;
  for (int i = 0; i < portRecordCount; ++i) {
    UsbPort& p = usbPortTable[i];
    const int state = p.state.load();
    if (state != PORT_AVAILABLE && state != PORT_CONNECTED) continue;
    RecordCopy c{};
    c.index = i;
    p.lock();
    c.portNumber = p.portNumber;
    c.busNumber = p.busNumber;
    c.deviceNumber = p.deviceNumber;
    c.hubLevel = p.hubLevel;
    c.parent = p.parent;
    c.devpathCode = p.devpathCode;
    c.video = p.video != 0;
    c.vendorId = p.vendorId;
    c.productId = p.productId;
    c.manufacturer = escaped(p.manufacturer, sizeof p.manufacturer);
    c.product = escaped(p.product, sizeof p.product);
    c.serial = escaped(p.serial, sizeof p.serial);
    c.versionMajor = p.versionMajor;
    c.versionMinor = p.versionMinor;
    c.bcdDeviceHigh = p.bcdDeviceHigh;
    c.bcdDeviceLow = p.bcdDeviceLow;
    c.speed = p.speed;
    c.maxPower = p.maxPower;
    c.configurations = p.configurationCount;
    c.interfaces = p.interfaceCount;
    std::memcpy(c.epIn, p.epIn, sizeof c.epIn);
    std::memcpy(c.epOut, p.epOut, sizeof c.epOut);
    p.unlock();
    // Takes the record's lock itself.
    c.hasOwner = p.ownerAddress(c.owner, sizeof c.owner) == kPeerBlockSize;
    records.push_back(std::move(c));
  }
  // Held across all the copies and released only here.
  portTableLock(0);
  return records;
}

int writeRecord(PageStreamer& page, const RecordCopy& r) {
  // Record 3, slot 1, bus 2, device 5 heads as "USB[ 3] slot:01 addr:02:005 ...".
  page.printf("<tr><th colspan=\"2\">USB[%2d] slot:%02d addr:%02d:%03d lev:%d parent:%02d:%02d %s</th></tr>\n",
              r.index, r.portNumber, r.busNumber, r.deviceNumber, r.hubLevel, r.parent, r.devpathCode,
              r.video ? " **Video stream device**" : "");
  page.printf("<TR><TD>Manufacturer</TD>");
  page.printf("<TD> [%04x] %s</TD></TR>\n", r.vendorId, r.manufacturer.c_str());
  page.printf("<TR><TD>Product</TD>");
  page.printf("<TD> [%04x] %s</TD></TR>\n", r.productId, r.product.c_str());
  page.printf("<TR><TD>Serial number</TD>");
  page.printf("<TD>%s</TD></TR>\n", r.serial.c_str());
  page.printf("<TR><TD>Version / Revision</TD>");
  // Version in decimal, revision in hex: major 2, minor 0, revision bytes 0x01 and 0x10 give "0200
  // / 0110".
  page.printf("<TD>%02d%02d / %02X%02X</TD></TR>\n", r.versionMajor, r.versionMinor, r.bcdDeviceHigh,
              r.bcdDeviceLow);
  page.printf("<TR><TD>Speed / MaxPower</TD>");
  page.printf("<TD>%s / %dmA</TD></TR>\n", speedText(r.speed), r.maxPower);
  page.printf("<TR><TD>Configs, Interfaces</TD>");
  page.printf("<TD>%d, %d</TD></TR>\n", r.configurations, r.interfaces);
  page.printf("<TR><TD>Endpoints I:O</TD>");
  page.printf("<TD>Ctrl:%d:%d Isoc:%d:%d Bulk:%d:%d Int:%d:%d</TD></TR>\n", r.epIn[EP_CONTROL],
              r.epOut[EP_CONTROL], r.epIn[EP_ISO], r.epOut[EP_ISO], r.epIn[EP_BULK], r.epOut[EP_BULK],
              r.epIn[EP_INTERRUPT], r.epOut[EP_INTERRUPT]);
  page.printf("<TR><TD>Owner</TD>");
  if (r.hasOwner)
    page.printf("<TD>%03d.%03d.%03d.%03d</TD></TR>\n", r.owner[5], r.owner[6], r.owner[7], r.owner[8]);
  else
    page.printf("<TD>unused</TD></TR>");
  return page.printf("<tr height=\"0\" bgcolor=\"grey\"><td colspan=\"2\"></td></tr>\n");
}

}  // namespace

int usbInfoPage(PageStreamer& page) {
  // Rescanned first so the copied records match the devices present now.
  rescanUsb();
  page.printf("<h4> ZEM Population Urbs:%d Conns:%d/%d</h4><br>\n", purbCount.load(), sessionCount.load(),
              kShownSessionCap);
  page.printf("<TABLE BORDER=\"0\" WIDTH=\"100%%\" CELLPADDING=\"2\">\n");
  page.printf("<tbody valign=\"top\" align=\"left\">\n");
  for (const RecordCopy& r : copyRecords()) writeRecord(page, r);
  return page.printf("</tbody></TABLE>\n");
}

const char* purbStateText(const purb* request, char* out, size_t size) {
  // Nothing is written for a null or empty buffer; out is returned as given.
  if (!out || size == 0) return out;
  std::string text;
  if (!request) {
    text = "Error!";
  } else {
    for (int bit = 0; bit < 32; ++bit) {
      // 1u keeps the shift defined at bit 31; set bits outside the named flags each add "Unknown
      // ".
      const uint32_t mask = 1u << bit;
      if (!(request->state & mask)) continue;
      switch (mask) {
        case PURB_PREPARED: text += "Prepared "; break;
        case PURB_BUSY: text += "Busy "; break;
        case PURB_DISCARDED: text += "Discarded "; break;
        case PURB_SENT: text += "Sent "; break;
        case PURB_ERROR: text += "Error "; break;
        case PURB_ABORT: text += "Abort "; break;
        default: text += "Unknown "; break;
      }
    }
  }
  // A long text is cut to size - 1 bytes and terminated; a state of 0 gives an empty text.
  std::snprintf(out, size, "%s", text.c_str());
  return out;
}
