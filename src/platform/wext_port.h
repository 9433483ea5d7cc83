#pragma once
// Wireless-extension requests (the SIOCGIW* ioctls, range, statistics and the driver's private
// serial request) behind one seam: the kernel through ioctl, or, on the simulated platform, a
// stand-in that answers from /sim/wlan.conf under the path root ("key = value" lines). Without
// that file the stand-in fails every request as a kernel without wireless extensions does.
//
// Keys of /sim/wlan.conf: name (protocol name, "IEEE 802.11g"), essid, nickname, ap
// (aa:bb:cc:dd:ee:ff), mode (0..6), rate (bit/s), rts, frag, txpower (dBm), retry, sens,
// quality, level, noise (statistics; range max quality 100), serial (the adapter's address);
// driver and driver_param name the back-ends and parameter of the supplicant's wireless start.
#include <linux/wireless.h>

#include <string>

namespace platform {

// The private request that reads the adapter's hardware address into the request's first six
// name bytes.
constexpr unsigned long WEXT_SERIAL = SIOCIWFIRSTPRIV + 5;

// One request on the ioctl socket fd, the interface named in wrq: 0, or -1 with errno set.
int wextRequest(int fd, unsigned long request, iwreq* wrq);

struct WlanSimSettings {
  std::string driver;
  std::string driverParam;
};
// The supplicant settings of /sim/wlan.conf; false without the file.
bool readWlanSimSettings(WlanSimSettings& out);

}  // namespace platform
