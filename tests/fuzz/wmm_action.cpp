// WMM admission control over bytes. The first piece (pieces are cut at form feeds) is the
// association: a length byte, that many octets of WMM information, then the association
// response's elements. Each further piece is, by its first byte:
//   0  a WMM action frame from the AP to us (the rest, from the action code on);
//   1  the same from another address or to another;
//   2  a WMM_AC_ADDTS command (the rest as its text);
//   3  a WMM_AC_DELTS command (the rest as its TSID text);
//   4  the AP answers the pending request: the rest's first byte the status, the next two the
//      medium time, the next the token change;
//   5  the request timer runs out (the relative clock is stepped past it, nothing waits);
//   6  a reassociation (save, deinit, the association again, restore); anything else deinit.
// Every sent frame is an ADDTS request or a DELTS of 67 octets; the status text stays within
// its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "supplicant/wmm_ac.h"
#include "utils/eloop.h"
#include "utils/os.h"

namespace {

const uint8_t kBssid[6] = {0x02, 0, 0, 0, 0, 0x0a};
const uint8_t kOwn[6] = {0x02, 0, 0, 0, 0, 0x01};
std::vector<uint8_t> lastSent;

int checkSent(void*, unsigned, unsigned, const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t* data,
              size_t len, int) {
  if (len != 67 || data[0] != WMM_ACTION_CATEGORY || (data[1] != WMM_ACTION_ADDTS_REQ && data[1] != WMM_ACTION_DELTS))
    abort();
  lastSent.assign(data, data + len);
  return 0;
}
int stream(void*, uint8_t tsid, const uint8_t*, uint8_t up, uint16_t) { return tsid < 16 && up < 8 ? 0 : -1; }
int delStream(void*, uint8_t tsid, const uint8_t*) { return tsid < 16 ? 0 : -1; }

void stopLoop(void*, void*) { eloop_terminate(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> pieces = fuzz::splitAtFormFeeds(data, size);
  if (pieces.empty() || pieces[0].empty()) return 0;
  wpa_os_reset_clock_offsets();
  if (eloop_init() != 0) return 0;
  lastSent.clear();
  wpa_driver_interface driver{};
  driver.send_action_frame = checkSent;
  driver.add_traffic_stream = stream;
  driver.del_traffic_stream = delStream;
  wpa_iface iface{};
  iface.driver = &driver;
  memcpy(iface.bssid, kBssid, 6);
  memcpy(iface.own_addr, kOwn, 6);
  const auto* assoc = reinterpret_cast<const uint8_t*>(pieces[0].data());
  const size_t infoLen = assoc[0] < pieces[0].size() ? assoc[0] : pieces[0].size() - 1;
  const uint8_t* info = assoc + 1;
  const uint8_t* ies = info + infoLen;
  const size_t iesLen = pieces[0].size() - 1 - infoLen;
  iface.wmm_ac_supported = infoLen & 1;
  auto associate = [&] { wmm_ac_notify_assoc(&iface, ies, iesLen, info, infoLen); };
  associate();
  for (size_t i = 1; i < pieces.size(); i++) {
    const std::string& p = pieces[i];
    if (p.empty()) continue;
    const auto* b = reinterpret_cast<const uint8_t*>(p.data()) + 1;
    const size_t n = p.size() - 1;
    switch (static_cast<uint8_t>(p[0])) {
      case 0:
        wmm_ac_rx_action(&iface, kOwn, kBssid, b, n);
        break;
      case 1:
        wmm_ac_rx_action(&iface, kBssid, kOwn, b, n);
        break;
      case 2: {
        wmm_ac_ts_params params;
        if (wmm_ac_parse_addts(p.substr(1).c_str(), &params) == 0) wmm_ac_addts(&iface, &params);
        break;
      }
      case 3: {
        uint8_t tsid = 0;
        if (wmm_ac_parse_delts(p.substr(1).c_str(), &tsid) == 0) wmm_ac_delts(&iface, tsid);
        break;
      }
      case 4:
        if (lastSent.size() == 67 && n >= 4) {
          std::vector<uint8_t> body(lastSent.begin() + 1, lastSent.end());
          body[0] = WMM_ACTION_ADDTS_RESP;
          body[1] = static_cast<uint8_t>(body[1] + b[3]);
          body[2] = b[0];
          body[3 + 61] = b[1];
          body[3 + 62] = b[2];
          wmm_ac_rx_action(&iface, kOwn, kBssid, body.data(), body.size());
        }
        break;
      case 5:
        // Past the request's second on the relative clock: the loop finds the request timer
        // due, then the stop timer, and never waits.
        wpa_os_advance_rel_time(1100000);
        eloop_add_timeout(0, 0, stopLoop, nullptr, nullptr);
        eloop_run();
        break;
      case 6:
        wmm_ac_save_streams(&iface);
        wmm_ac_deinit(&iface);
        associate();
        wmm_ac_restore_streams(&iface);
        break;
      default:
        wmm_ac_deinit(&iface);
        break;
    }
    char text[512];
    if (wmm_ac_status_text(&iface, text, sizeof text) >= static_cast<int>(sizeof text)) abort();
  }
  wmm_ac_deinit(&iface);
  wmm_ac_free(&iface);
  eloop_destroy();
  return 0;
}
