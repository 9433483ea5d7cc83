/*
 * Answers wireless-extension requests either from the kernel through ioctl or, when simulated()
 * holds, from /sim/wlan.conf, which is read afresh on every request so an edited file takes effect
 * at the next call. The simulated path parses the file into a key/value map, then each request
 * copies its key into the matching iwreq member: text through textInto, numeric parameters through
 * paramInto, MAC addresses through parseMac. readWlanSimSettings reuses the same parser for the
 * supplicant's driver fields.
 */
#include "platform/wext_port.h"

#include <errno.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/paths.h"

namespace platform {

namespace {

using SimValues = std::map<std::string, std::string>;

// Fills out with trimmed key/value pairs; false only when the file cannot be opened. Only lines
// holding '=' count, and a repeated key keeps its last value.
bool readSimFile(SimValues& out) {
  FILE* f = fopen(path("/sim/wlan.conf").c_str(), "re");
  if (!f) return false;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    char* eq = strchr(line, '=');
    // '#' marks a comment only in the first column; an indented '#' line with '=' is still read.
    if (!eq || line[0] == '#') continue;
    auto trim = [](std::string s) {
      const size_t a = s.find_first_not_of(" \t\r\n");
      const size_t b = s.find_last_not_of(" \t\r\n");
      return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    // The key is everything before the first '=', so "a = b=c" gives key a and value b=c.
    out[trim(std::string(line, size_t(eq - line)))] = trim(eq + 1);
  }
  fclose(f);
  return true;
}

int refuse(int error) {
  errno = error;
  return -1;
}

bool parseMac(const std::string& text, unsigned char out[6]) {
  unsigned v[6];
  if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<unsigned char>(v[i]);
  return true;
}

// A text answer into the request's buffer, as the kernel gives ESSID and nickname.
int textInto(iw_point& point, const std::string& text) {
  // The caller's length is its buffer's room; on success it becomes the text's size, with no
  // terminating NUL written, so "lab" needs 3 bytes.
  if (!point.pointer || point.length < text.size()) return refuse(E2BIG);
  memcpy(point.pointer, text.data(), text.size());
  point.length = static_cast<__u16>(text.size());
  point.flags = 1;
  return 0;
}

int paramInto(iw_param& param, const SimValues& values, const char* key) {
  auto it = values.find(key);
  if (it == values.end()) return refuse(EOPNOTSUPP);
  // Base 0: "0x10" reads as 16, "010" as 8, and text that is no number as 0.
  param.value = static_cast<__s32>(strtol(it->second.c_str(), nullptr, 0));
  param.fixed = 1;
  param.disabled = 0;
  param.flags = 0;
  return 0;
}

int simulatedRequest(unsigned long request, iwreq* wrq) {
  SimValues values;
  if (!readSimFile(values)) return refuse(EOPNOTSUPP);
  auto has = [&](const char* key) { return values.count(key) != 0; };
  // A key missing from the file reads as 0 here, so statistics without level or noise report 0 for
  // them.
  auto number = [&](const char* key) { return strtol(values[key].c_str(), nullptr, 0); };
  switch (request) {
    case SIOCGIWNAME:
      if (!has("name")) return refuse(EOPNOTSUPP);
      snprintf(wrq->u.name, sizeof wrq->u.name, "%s", values["name"].c_str());
      return 0;
    case SIOCGIWESSID:
      return has("essid") ? textInto(wrq->u.essid, values["essid"]) : refuse(EOPNOTSUPP);
    case SIOCGIWNICKN:
      return has("nickname") ? textInto(wrq->u.data, values["nickname"]) : refuse(EOPNOTSUPP);
    case SIOCGIWAP:
      // The family is set before the address is checked, so it is written even when the request
      // fails.
      wrq->u.ap_addr.sa_family = 1;  // ARPHRD_ETHER
      return has("ap") && parseMac(values["ap"], reinterpret_cast<unsigned char*>(wrq->u.ap_addr.sa_data))
                 ? 0
                 : refuse(EOPNOTSUPP);
    case SIOCGIWMODE:
      if (!has("mode")) return refuse(EOPNOTSUPP);
      wrq->u.mode = static_cast<__u32>(number("mode"));
      return 0;
    case SIOCGIWRATE: return paramInto(wrq->u.bitrate, values, "rate");
    case SIOCGIWRTS: return paramInto(wrq->u.rts, values, "rts");
    case SIOCGIWFRAG: return paramInto(wrq->u.frag, values, "frag");
    case SIOCGIWTXPOW: return paramInto(wrq->u.txpower, values, "txpower");
    case SIOCGIWRETRY: return paramInto(wrq->u.retry, values, "retry");
    case SIOCGIWSENS: return paramInto(wrq->u.sens, values, "sens");
    case SIOCGIWSTATS: {
      // The caller's buffer must hold a whole iw_statistics; a smaller one fails EOPNOTSUPP rather
      // than E2BIG.
      if (!has("quality") || !wrq->u.data.pointer || wrq->u.data.length < sizeof(iw_statistics))
        return refuse(EOPNOTSUPP);
      iw_statistics stats{};
      stats.qual.qual = static_cast<__u8>(number("quality"));
      stats.qual.level = static_cast<__u8>(number("level"));
      stats.qual.noise = static_cast<__u8>(number("noise"));
      stats.qual.updated = IW_QUAL_ALL_UPDATED | IW_QUAL_DBM;
      memcpy(wrq->u.data.pointer, &stats, sizeof stats);
      wrq->u.data.length = sizeof stats;
      return 0;
    }
    case SIOCGIWRANGE: {
      if (!has("name") || !wrq->u.data.pointer || wrq->u.data.length < sizeof(iw_range))
        return refuse(EOPNOTSUPP);
      iw_range range{};
      range.we_version_compiled = WIRELESS_EXT;
      range.we_version_source = 22;
      range.max_qual.qual = 100;
      range.max_qual.updated = IW_QUAL_ALL_UPDATED | IW_QUAL_DBM;
      memcpy(wrq->u.data.pointer, &range, sizeof range);
      wrq->u.data.length = sizeof range;
      return 0;
    }
    case WEXT_SERIAL:
      return has("serial") && parseMac(values["serial"], reinterpret_cast<unsigned char*>(wrq->u.name))
                 ? 0
                 : refuse(EOPNOTSUPP);
    default:
      return refuse(EOPNOTSUPP);
  }
}

}  // namespace

int wextRequest(int fd, unsigned long request, iwreq* wrq) {
  if (simulated()) return simulatedRequest(request, wrq);
  return ::ioctl(fd, request, wrq);
}

bool readWlanSimSettings(WlanSimSettings& out) {
  SimValues values;
  if (!readSimFile(values)) return false;
  out.driver = values["driver"];
  out.driverParam = values["driver_param"];
  return true;
}

}  // namespace platform
