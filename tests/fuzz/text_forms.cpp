// Text parsers of the core and the parameter classes: base64, IP and MAC
// addresses, allow-list patterns. The input is one text (NUL added).
#include <string>

#include "core/ipaddr.h"
#include "core/utils.h"
#include "fuzz_support.h"
#include "params/ippattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();
  uint8_t decoded[512];
  for (size_t n : {size_t(1), size_t(3), sizeof decoded}) base64Decode(s, decoded, n);
  char encoded[1024];
  base64Encode(data, size < 300 ? size : 300, encoded, sizeof encoded, int(size % 80));
  IpAddr address;
  address.fromText(s);
  MacAddr mac{};
  mac.parse(s);
  uint32_t ip = 0, mask = 0;
  char description[80];
  parseIpPattern(s, &ip, &mask, description, sizeof description);
  parseIpPattern(s, &ip, &mask, description, 8);
  return 0;
}
