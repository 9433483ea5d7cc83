#pragma once
// What the wireless pages read of the wireless client: the scan list the client keeps from the
// supplicant's scan results, the wireless-extension state of "wlan0", and requests over the
// supplicant's control socket. Until the wireless client runs, the list stays empty and the
// state reads as not on air.
#include <cstdint>
#include <string>

class Socket;

// One network of the last scan, in the client's list order.
struct WifiScanEntry {
  WifiScanEntry* next = nullptr;
  std::string bssid;         // "%02x:..." as the supplicant reports it
  std::string freq;          // the frequency text in MHz
  int channel = 0;           // 1..14 from the frequency, 0 for any other
  std::string capabilities;
  int level = 0;             // signal level in dBm
  std::string flags;         // "[WPA2-PSK-CCMP][ESS]" and the like
  std::string ssid;
};

// The list's head; read and changed only under lockScanList.
extern WifiScanEntry* wifiScanList;
// Takes (true) or releases (false) the scan list's lock.
void lockScanList(bool on);

// The wireless-extension state of the wireless interface, as last read.
struct WifiInfoCache {
  bool modeValid = false;
  int mode = -1;             // 0 auto, 1 ad hoc, 2 infrastructure, ... (valid below 7)
  std::string essid;
  bool qualityValid = false;
  int quality = 0;           // link quality 0..100
  std::string bitRate;       // as the wireless tools print it, "" when unknown
};
extern WifiInfoCache wifiInfoCache;

// Refreshes the cache: 0, or -19 when there is no wireless device (the cache stays as it was).
// Tests put their own reader in (null restores the default).
int readWifiInfo();
void setWifiInfoReader(int (*reader)());

// The cached values: the mode's name ("Auto", "Ad-Hoc", "Infrastructure", "Master",
// "Repeater", "Secondary", "Monitor"; "" when unknown), its number, the ESSID, the link quality
// (at most 100, 0 when unknown) and the bit rate text.
const char* wifiModeName();
int wifiMode();
std::string wifiEssid();
int wifiLinkQuality();
std::string wifiBitRate();
// The last element of /sys/class/net/<name>/device/driver; "" when there is none.
std::string wifiDriverName(const char* name);

// One request over a connected supplicant control socket: waits up to 100 ticks for room,
// writes the request, waits up to 400 ticks for the reply and reads at most size - 1 bytes of
// it (terminated). The bytes read, -1 when the write failed, -2 when no reply came.
int wpaCtrlRequest(Socket& socket, const char* request, int length, char* reply, int size);
