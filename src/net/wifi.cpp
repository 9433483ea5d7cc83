#include "net/wifi.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/buffer.h"
#include "core/connection.h"

WifiScanEntry* wifiScanList = nullptr;
WifiInfoCache wifiInfoCache;

namespace {

std::mutex scanListMutex;

// No wireless client yet: nothing to read.
int noWirelessDevice() { return -19; }
std::atomic<int (*)()> infoReader{noWirelessDevice};

}  // namespace

void lockScanList(bool on) {
  if (on) scanListMutex.lock();
  else scanListMutex.unlock();
}

int readWifiInfo() { return infoReader.load()(); }

void setWifiInfoReader(int (*reader)()) { infoReader = reader ? reader : noWirelessDevice; }

const char* wifiModeName() {
  static const char* const names[] = {"Auto",     "Ad-Hoc",    "Infrastructure", "Master",
                                      "Repeater", "Secondary", "Monitor"};
  const int mode = wifiInfoCache.mode;
  return wifiInfoCache.modeValid && mode >= 0 && mode < 7 ? names[mode] : "";
}

int wifiMode() { return wifiInfoCache.modeValid ? wifiInfoCache.mode : -1; }

std::string wifiEssid() { return wifiInfoCache.essid; }

int wifiLinkQuality() {
  if (!wifiInfoCache.qualityValid) return 0;
  return wifiInfoCache.quality > 100 ? 100 : wifiInfoCache.quality;
}

std::string wifiBitRate() { return wifiInfoCache.bitRate; }

std::string wifiDriverName(const char* name) {
  char link[PATH_MAX];
  const std::string path = std::string("/sys/class/net/") + (name ? name : "") + "/device/driver";
  const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  if (n <= 0) return "";
  link[n] = 0;
  const char* last = strrchr(link, '/');
  return last ? last + 1 : link;
}

int wpaCtrlRequest(Socket& socket, const char* request, int length, char* reply, int size) {
  if (!request || length < 0 || !reply || size < 1) return -1;
  reply[0] = 0;
  int error = 0;
  if (!socket.wait4write(100, &error, true)) return -1;
  if (socket.sendAll(request, length, true) != length) return -1;
  Buffer answer;
  const int n = socket.receive(answer, 400);
  if (n < 0) return -2;
  const int kept = n < size - 1 ? n : size - 1;
  memcpy(reply, answer.cursor, size_t(kept));
  reply[kept] = 0;
  return kept;
}
