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
  std::string ie;            // the information elements, decoded, followed by two zero bytes
};

// The list's head; read and changed only under lockScanList.
extern WifiScanEntry* wifiScanList;
// Takes (true) or releases (false) the scan list's lock.
void lockScanList(bool on);

// The wireless-extension state of the wireless interface, as last read: one validity flag and
// value per request. Refreshed and read under lockWifiInfo.
struct WifiInfoCache {
  bool nameValid = false;
  std::string name;          // the protocol name ("IEEE 802.11g")
  bool rangeValid = false;
  int maxQuality = 0;        // the range's maximal link quality
  bool nwidValid = false;
  int nwid = 0;
  bool sensValid = false;
  int sens = 0;
  bool keyValid = false;
  std::string key;           // the encoding key, at most 64 bytes
  bool essidValid = false;
  std::string essid;         // at most 32 characters
  bool apValid = false;
  uint8_t ap[6] = {};
  bool nicknameValid = false;
  std::string nickname;
  bool rateValid = false;
  int rate = 0;              // bit/s
  bool rtsValid = false;
  int rts = 0;
  bool fragValid = false;
  int frag = 0;
  bool modeValid = false;
  int mode = -1;             // 0 auto, 1 ad hoc, 2 infrastructure, ... (valid below 7)
  bool powerValid = false;
  int power = 0;
  bool txPowerValid = false;
  int txPower = 0;
  bool retryValid = false;
  int retry = 0;
  bool qualityValid = false;
  int quality = 0;           // link quality of the statistics
  int level = 0;
  int noise = 0;
  std::string bitRate;       // as the wireless tools print it, "" when unknown
  uint8_t lastAp[6] = {};    // the AP address wifiApChanged last saw
};
extern WifiInfoCache wifiInfoCache;
void lockWifiInfo(bool on);

// Refreshes the cache from the wireless interface "wlan0": 0; -19 when the interface flags
// cannot be read either (no such device), -95 when the device has no wireless extensions.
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
// The AP address (SIOCGIWAP, read now) as "%02x:%02x:..."; "" when it cannot be read.
std::string wifiApText();
// True, and the address remembered, when the AP address differs from the one remembered.
bool wifiApChanged();
// wifi_name when it has a value, else "(ANY)" in infrastructure mode, else "".
std::string wifiSsidText();
// When wifi_serial is empty: the adapter's address through the driver's private request into
// wifi_serial ("error serial" printed when the request fails).
void readWifiSerial();
// The /info/wlan page's text.
std::string wifiInfoPage();
// The last element of /sys/class/net/<name>/device/driver; "" when there is none.
std::string wifiDriverName(const char* name);

// One request over a connected supplicant control socket: waits up to 100 ticks for room,
// writes the request, waits up to 400 ticks for the reply and reads at most size - 1 bytes of
// it (terminated). The bytes read, -1 when the write failed, -2 when no reply came.
int wpaCtrlRequest(Socket& socket, const char* request, int length, char* reply, int size);
