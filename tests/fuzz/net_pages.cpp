// The texts the configuration pages make of outside input: an if_inet6 text through the address
// list, and scan-entry texts (the input split at its first two NUL bytes into flags, SSID and
// a signal level) through the security code, the picture level and the script setting.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "pages/pagetext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  listInet6Addresses(text, size, "eth0");
  Inet6Line line;
  parseInet6Line(text, size, &line);

  const std::string all(text, size);
  const size_t first = all.find('\0');
  const std::string flags = all.substr(0, first);
  const std::string rest = first == std::string::npos ? "" : all.substr(first + 1);
  const size_t second = rest.find('\0');
  const std::string ssid = rest.substr(0, second);
  const int level = size > 0 ? int(int8_t(data[size - 1])) : 0;
  const int picture = wifiPictureLevel(level);
  if (picture < 0 || picture > 100 || picture % 20 != 0) __builtin_trap();
  const int code = wifiSecurityCode(flags.c_str());
  if (code < 0 || code > 8) __builtin_trap();
  // The setting is one script string and three numbers: no quote, '<' or control byte of the
  // SSID may stand in it unescaped.
  const std::string setting = wifiSetting(ssid.c_str(), flags.c_str(), level);
  const size_t close = setting.find('\'', 1);
  if (close == std::string::npos) __builtin_trap();
  for (size_t i = 1; i < close; ++i) {
    const unsigned char c = static_cast<unsigned char>(setting[i]);
    if (c < 0x20 || c == '<' || c == '"') __builtin_trap();
  }
  relayEventTime(size > 4 ? uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | data[2] << 8 | data[3] : 0);
  return 0;
}
