/*
 * Reads the wireless-extension state of wlan0 into the shared wifiInfoCache, serves the wireless
 * pages from it, guards the scan list, and sends requests over the supplicant's control socket.
 * readWifiInfo runs the reader, which is readFromDevice by default, under the recursive infoMutex,
 * and the accessors read the cache under the same mutex. wifiApText, wifiApChanged and
 * readWifiSerial ask the device again on each call instead of using the cache. Each request sets
 * its own validity flag, so one failing request leaves the others usable. lockScanList and
 * lockWifiInfo let callers hold either lock across several reads.
 */
#include "net/wifi.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/buffer.h"
#include "core/connection.h"
#include "net/netif.h"
#include "params/lookup.h"
#include "platform/wext_port.h"

WifiScanEntry* wifiScanList = nullptr;
WifiInfoCache wifiInfoCache;

std::string wifiRateText(int bitsPerSecond);

namespace {

std::mutex scanListMutex;
// Recursive, so a thread that took it through lockWifiInfo can still call the accessors below,
// each of which locks it again.
std::recursive_mutex infoMutex;

// snprintf cuts a long name to fit the field and always terminates it.
iwreq requestFor(const char* name) {
  iwreq wrq{};
  snprintf(wrq.ifr_name, sizeof wrq.ifr_name, "%s", name);
  return wrq;
}

bool getParam(int fd, unsigned long request, int& value, bool& valid) {
  iwreq wrq = requestFor("wlan0");
  valid = platform::wextRequest(fd, request, &wrq) == 0;
  // The request's answer lies in the same union member for every iw_param request.
  if (valid) value = wrq.u.param.value;
  return valid;
}

bool getText(int fd, unsigned long request, std::string& text, size_t size, bool& valid) {
  // The buffer is larger than either size passed in this file, so the driver can fill the whole
  // length asked for.
  char buffer[IW_ESSID_MAX_SIZE + 66] = {};
  iwreq wrq = requestFor("wlan0");
  wrq.u.data.pointer = buffer;
  wrq.u.data.length = uint16_t(size);
  valid = platform::wextRequest(fd, request, &wrq) == 0;
  // The copy is held to the size asked for even when the driver reports a longer length.
  if (valid) text.assign(buffer, std::min<size_t>(wrq.u.data.length, size));
  return valid;
}

// Reads every request of the wireless interface into the cache.
int readFromDevice() {
  const int fd = wlanNetIf.fd();
  WifiInfoCache& c = wifiInfoCache;
  iwreq wrq = requestFor("wlan0");
  c.nameValid = platform::wextRequest(fd, SIOCGIWNAME, &wrq) == 0;
  if (!c.nameValid) {
    uint16_t flags = 0;
    // If SIOCGIWNAME fails but the interface flags can be read, the interface exists without
    // wireless extensions (-95). If the flags fail too, there is no such interface (-19). The rest
    // of the cache keeps its old values.
    return wlanNetIf.getFlags(&flags, "wlan0") ? -95 : -19;
  }
  c.name.assign(wrq.u.name, strnlen(wrq.u.name, sizeof wrq.u.name));

  iw_range range{};
  wrq = requestFor("wlan0");
  wrq.u.data.pointer = &range;
  wrq.u.data.length = sizeof range;
  c.rangeValid = platform::wextRequest(fd, SIOCGIWRANGE, &wrq) == 0;
  if (c.rangeValid) c.maxQuality = range.max_qual.qual;

  getParam(fd, SIOCGIWNWID, c.nwid, c.nwidValid);
  getParam(fd, SIOCGIWSENS, c.sens, c.sensValid);
  getText(fd, SIOCGIWENCODE, c.key, IW_ENCODING_TOKEN_MAX, c.keyValid);
  getText(fd, SIOCGIWESSID, c.essid, IW_ESSID_MAX_SIZE, c.essidValid);
  // A failed ESSID read clears the text, so wifiEssid never shows an old network. Other failed
  // values keep their last contents behind a false flag.
  if (!c.essidValid) c.essid.clear();
  wrq = requestFor("wlan0");
  c.apValid = platform::wextRequest(fd, SIOCGIWAP, &wrq) == 0;
  if (c.apValid) memcpy(c.ap, wrq.u.ap_addr.sa_data, 6);
  getText(fd, SIOCGIWNICKN, c.nickname, IW_ESSID_MAX_SIZE, c.nicknameValid);
  getParam(fd, SIOCGIWRATE, c.rate, c.rateValid);
  c.bitRate = c.rateValid ? wifiRateText(c.rate) : "";
  getParam(fd, SIOCGIWRTS, c.rts, c.rtsValid);
  getParam(fd, SIOCGIWFRAG, c.frag, c.fragValid);
  wrq = requestFor("wlan0");
  // A mode of 7 or more counts as unknown, which keeps it inside the name table that wifiModeName
  // indexes.
  c.modeValid = platform::wextRequest(fd, SIOCGIWMODE, &wrq) == 0 && wrq.u.mode < 7;
  c.mode = c.modeValid ? int(wrq.u.mode) : -1;
  getParam(fd, SIOCGIWPOWER, c.power, c.powerValid);
  getParam(fd, SIOCGIWTXPOW, c.txPower, c.txPowerValid);
  getParam(fd, SIOCGIWRETRY, c.retry, c.retryValid);

  iw_statistics stats{};
  wrq = requestFor("wlan0");
  wrq.u.data.pointer = &stats;
  wrq.u.data.length = sizeof stats;
  wrq.u.data.flags = 1;
  c.qualityValid = platform::wextRequest(fd, SIOCGIWSTATS, &wrq) == 0;
  if (c.qualityValid) {
    c.quality = stats.qual.qual;
    // The level and noise bytes are read as signed, so a raw 196 becomes -60 dBm.
    c.level = int8_t(stats.qual.level);
    c.noise = int8_t(stats.qual.noise);
  }
  // Once the name has been read the result is 0, whatever the later requests gave.
  return 0;
}

// Atomic, so a test can swap the reader while another thread calls readWifiInfo.
std::atomic<int (*)()> infoReader{readFromDevice};

std::string macText(const uint8_t* mac) {
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

}  // namespace

void lockScanList(bool on) {
  if (on) scanListMutex.lock();
  else scanListMutex.unlock();
}

void lockWifiInfo(bool on) {
  if (on) infoMutex.lock();
  else infoMutex.unlock();
}

int readWifiInfo() {
  std::lock_guard<std::recursive_mutex> lock(infoMutex);
  return infoReader.load()();
}

// A null reader puts the device reader back, so readWifiInfo always has a function to call.
void setWifiInfoReader(int (*reader)()) { infoReader = reader ? reader : readFromDevice; }

const char* wifiModeName() {
  static const char* const names[] = {"Auto",     "Ad-Hoc",    "Infrastructure", "Master",
                                      "Repeater", "Secondary", "Monitor"};
  std::lock_guard<std::recursive_mutex> lock(infoMutex);
  const int mode = wifiInfoCache.mode;
  return wifiInfoCache.modeValid && mode >= 0 && mode < 7 ? names[mode] : "";
}

int wifiMode() {
  std::lock_guard<std::recursive_mutex> lock(infoMutex);
  return wifiInfoCache.modeValid ? wifiInfoCache.mode : -1;
}

std::string wifiEssid() {
  std::lock_guard<std::recursive_mutex> lock(infoMutex);
  return wifiInfoCache.essid;
}

int wifiLinkQuality() {
  std::lock_guard<std::recursive_mutex> lock(infoMutex);
  if (!wifiInfoCache.qualityValid) return 0;
  // A quality above 100, such as 120, is reported as 100.
  return wifiInfoCache.quality > 100 ? 100 : wifiInfoCache.quality;
}

std::string wifiBitRate() {
  std::lock_guard<std::recursive_mutex> lock(infoMutex);
  return wifiInfoCache.bitRate;
}

std::string wifiApText() {
  iwreq wrq = requestFor("wlan0");
  // Asks the device now instead of reading the cache, so the result reflects any AP change since
  // the last refresh.
  if (platform::wextRequest(wlanNetIf.fd(), SIOCGIWAP, &wrq) != 0) return "";
  return macText(reinterpret_cast<const uint8_t*>(wrq.u.ap_addr.sa_data));
}

bool wifiApChanged() {
  iwreq wrq = requestFor("wlan0");
  // A failed read reports no change and leaves lastAp as it was. The device is read outside the
  // mutex; only the compare and copy happen inside it.
  if (platform::wextRequest(wlanNetIf.fd(), SIOCGIWAP, &wrq) != 0) return false;
  std::lock_guard<std::recursive_mutex> lock(infoMutex);
  if (memcmp(wifiInfoCache.lastAp, wrq.u.ap_addr.sa_data, 6) == 0) return false;
  memcpy(wifiInfoCache.lastAp, wrq.u.ap_addr.sa_data, 6);
  return true;
}

std::string wifiSsidText() {
  if (params::hasValue("wifi_name")) return params::text("wifi_name");
  return params::listIs("wifi_mode", "infra") ? "(ANY)" : "";
}

void readWifiSerial() {
  Param* serial = ptable::find("wifi_serial");
  // A serial that already has a value is kept, so the driver is asked only while none is stored.
  if (!serial || serial->hasValue()) return;
  iwreq wrq = requestFor("wlan0");
  if (platform::wextRequest(wlanNetIf.fd(), platform::WEXT_SERIAL, &wrq) != 0) {
    printf("error serial\n");
    return;
  }
  // The first six bytes of the reply's name field are printed as the address.
  const std::string text = macText(reinterpret_cast<const uint8_t*>(wrq.u.name));
  serial->set(text.c_str(), -1);
}

std::string wifiInfoPage() {
  // The cache is refreshed first. The mutex is held only while the cached values are formatted,
  // and the serial and AP address are read outside it.
  readWifiInfo();
  std::string page = "<head> <title> Wifi Info Page </title>\n</head>\n";
  page += "<table><TR><TD>----- Connection State -----<TD>";
  {
    std::lock_guard<std::recursive_mutex> lock(infoMutex);
    if (wifiInfoCache.qualityValid) {
      char line[160];
      snprintf(line, sizeof line, "<TR><TD>Link: <TD> Quality:%d/%d  Signal level:%d dBm  Noise level:%d dBm <TD><TR>",
               wifiInfoCache.quality, wifiInfoCache.maxQuality, wifiInfoCache.level, wifiInfoCache.noise);
      page += line;
    }
  }
  page += "<TR><TD>CARDs MAC Addr: <TD> " + params::text("wifi_serial") + "  <TD>";
  page += "<TR><TD>AP BSSID:     <TD>  " + wifiApText() + "  <TD>";
  page += "\n</TR></table>\n";
  return page;
}

std::string wifiDriverName(const char* name) {
  char link[PATH_MAX];
  const std::string path = std::string("/sys/class/net/") + (name ? name : "") + "/device/driver";
  // readlink does not terminate its result, so one byte is kept back for the terminator. An error
  // or an empty link gives "".
  const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  if (n <= 0) return "";
  link[n] = 0;
  const char* last = strrchr(link, '/');
  // A link such as "../drivers/foo" gives "foo", and one without '/' is returned whole.
  return last ? last + 1 : link;
}

int wpaCtrlRequest(Socket& socket, const char* request, int length, char* reply, int size) {
  // Bad arguments return -1 before the socket is touched.
  if (!request || length < 0 || !reply || size < 1) return -1;
  reply[0] = 0;
  int error = 0;
  if (!socket.wait4write(100, &error, true)) return -1;
  if (socket.sendAll(request, length, true) != length) return -1;
  // Room for the supplicant's largest reply (4096 bytes): a reply longer than the caller
  // takes is cut to its size, never refused as too large.
  Buffer answer;
  if (!answer.alloc((size > 4096 ? size : 4096) + 1)) return -2;
  const int n = socket.receive(answer, 400);
  if (n < 0) return -2;
  // With size 10 and a 25-byte reply, 9 bytes are copied and terminated, and 9 is returned.
  const int kept = n < size - 1 ? n : size - 1;
  memcpy(reply, answer.cursor, size_t(kept));
  reply[kept] = 0;
  return kept;
}
