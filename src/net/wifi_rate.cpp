// The bit rate as the wireless tools print it; apart from the rest because the wireless
// tools' header brings its own copy of the wireless-extension definitions.
#include <iwlib.h>

#include <string>

std::string wifiRateText(int bitsPerSecond) {
  char text[64];
  iw_print_bitrate(text, sizeof text, bitsPerSecond);
  return text;
}
