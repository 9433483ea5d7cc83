// The text form of the IP allow-list entries.
#include "params/ippattern.h"

#include <cstdio>
#include <cstring>

#include "params/internal.h"

int parseIpPattern(const char* text, uint32_t* address, uint32_t* mask, char* description,
                   size_t descriptionSize) {
  *address = 0;
  *mask = 0;
  if (text == nullptr) text = "";
  int64_t v[4];
  int n = params_internal::readNumbers(text, '.', 10, 4, v);
  // A '*' anywhere in the text allows fewer than four octets.
  bool wildcard = std::strchr(text, '*') != nullptr;
  // An octet outside 0..255 would spill into its neighbour and make a rule
  // for another address: the pattern is not usable.
  bool inRange = true;
  for (int i = 0; i < n; ++i) inRange = inRange && v[i] >= 0 && v[i] <= 255;

  char addrText[20] = "";
  char maskText[20] = "";
  bool usable = inRange && (n == 4 || wildcard);
  // With no octets read, a wildcard gives a full mask and a usable pattern; without one the
  // pattern is unusable, and both texts read 0.0.0.0.
  if (inRange && n == 0) {
    if (wildcard) *mask = 0xffffffffu;
    std::snprintf(addrText, sizeof addrText, "0.0.0.0");
    std::snprintf(maskText, sizeof maskText, "%s", wildcard ? "255.255.255.255" : "0.0.0.0");
  } else if (usable) {
    size_t at = 0;
    size_t mt = 0;
    // Octets that were not read are 0 in both address and mask: "10.*" gives address 0x0a000000
    // and mask 0xff000000.
    for (int i = 0; i < 4; ++i) {
      bool read = i < n;
      uint32_t octet = read ? static_cast<uint32_t>(v[i]) : 0;
      *address = *address << 8 | octet;
      *mask = *mask << 8 | (read ? 0xffu : 0u);
      // The fourth octet is followed by a blank instead of a dot.
      char sep = i < 3 ? '.' : ' ';
      at += std::snprintf(addrText + at, sizeof addrText - at, "%u%c", octet, sep);
      mt += std::snprintf(maskText + mt, sizeof maskText - mt, "%u%c", read ? 255u : 0u, sep);
    }
  }
  if (description != nullptr && descriptionSize > 0)
    std::snprintf(description, descriptionSize, " IpAddr:%s IpMask:%s", addrText, maskText);
  // An octet outside 0..255, or fewer than four octets with no wildcard, gives 0.
  return usable ? 1 : 0;
}
