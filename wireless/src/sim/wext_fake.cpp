// The fake kernel of the `wext` back-end.
#include "sim/wext_fake.h"

// <net/if.h> first: the kernel's headers then leave out what the C library already defines.
#include <net/if.h>
#include <errno.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/sim_ctrl.h"
#include "sim/sim_fixture.h"
#include "utils/eloop.h"
#include "utils/os.h"
#include "utils/text.h"

// Writes one stream event: a header of IW_EV_LCP_LEN bytes holding the total length and the
// command, both 16-bit in host order, then the payload; *used advances only when the whole event
// fits, and the room < *used test keeps the subtraction from wrapping.
int wext_event_put(uint8_t* out, size_t room, size_t* used, uint16_t cmd, const void* payload, size_t len) {
  const size_t evLen = IW_EV_LCP_LEN + len;
  if (evLen > 0xffff || room < *used || room - *used < evLen) return -1;
  uint8_t* e = out + *used;
  memset(e, 0, IW_EV_LCP_LEN);
  const uint16_t l = static_cast<uint16_t>(evLen);
  memcpy(e, &l, 2);
  memcpy(e + 2, &cmd, 2);
  if (len) memcpy(e + IW_EV_LCP_LEN, payload, len);
  *used += evLen;
  return 0;
}

// Point events put a 16-bit data length and flags before the data; from version 19 the pointer is
// left out of the stream, so they follow the header and data starts at IW_EV_POINT_LEN, while
// older versions leave room for a whole iw_point. kVersion 22 always takes the first layout here.
int wext_event_put_point(uint8_t* out, size_t room, size_t* used, uint16_t cmd, uint16_t flags, const void* data,
                         size_t len, int we_version) {
  const size_t fields = we_version >= 19 ? IW_EV_LCP_LEN : IW_EV_LCP_LEN + IW_EV_POINT_OFF;
  const size_t dataOff = we_version >= 19 ? IW_EV_POINT_LEN : IW_EV_LCP_LEN + sizeof(iw_point);
  const size_t evLen = dataOff + len;
  if (len > 0xffff || evLen > 0xffff || room < *used || room - *used < evLen) return -1;
  uint8_t* e = out + *used;
  memset(e, 0, dataOff);
  const uint16_t l = static_cast<uint16_t>(evLen), dl = static_cast<uint16_t>(len);
  memcpy(e, &l, 2);
  memcpy(e + 2, &cmd, 2);
  memcpy(e + fields, &dl, 2);
  memcpy(e + fields + 2, &flags, 2);
  if (len) memcpy(e + dataOff, data, len);
  *used += evLen;
  return 0;
}

struct wext_fake {
  sim_fixture* fixture;
  wext_kernel_ops ops;
  char ctrl_path[108];
  int ctrl_sock;  // 0: none
  nl_link_handle* link;
  nl_link_handlers link_cfg;
  char ifname[IFNAMSIZ + 1];
  // What the requests set.
  uint8_t scan_ssid[32];
  size_t scan_ssid_len;
  uint8_t essid[32];
  size_t essid_len;
  // The BSSID of the last SIOCSIWAP; all zero lets findAssocAp take any AP with the requested
  // SSID.
  uint8_t ap[6];
  uint32_t mode;
  // The association.
  int associated;
  uint8_t assoc_bssid[6];
  uint8_t assoc_ssid[32];
  size_t assoc_ssid_len;
  // At most 1024 lines are kept by logLine; LOG clear empties it.
  std::vector<std::string>* log;
};

namespace {

// The wireless-extensions version the fake reports in its range answer and uses to lay out the
// point events it writes.
const int kVersion = 22;

std::string hex(const void* data, size_t len) {
  // The buffer keeps one byte beyond the 2*len digits, which resize then drops.
  std::string out(len * 2 + 1, '\0');
  wpa_bin_to_hex(out.data(), out.size(), static_cast<const uint8_t*>(data), len);
  out.resize(len * 2);
  return out;
}

std::string mac(const void* addr) {
  const auto* a = static_cast<const uint8_t*>(addr);
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

std::string num(long long value) { return std::to_string(value); }
std::string hexNum(unsigned long long value) {
  char text[24];
  snprintf(text, sizeof text, "0x%llx", value);
  return text;
}

void logLine(wext_fake* fake, const std::string& line) {
  // Lines past 1024 are dropped without being counted.
  if (fake->log->size() < 1024) fake->log->push_back(line);
}

// The pointer data of a request, when it is there and as long as it says.
const uint8_t* pointData(const iwreq* iwr, size_t need) {
  // With need 0 only a non-null pointer is required.
  if (!iwr->u.data.pointer || iwr->u.data.length < need) return nullptr;
  return static_cast<const uint8_t*>(iwr->u.data.pointer);
}

// ---- Events on the link channel.

void sendStream(wext_fake* fake, const uint8_t* stream, size_t len) {
  // Nothing is sent before fakeLinkOpen stored the handlers, and streams over 4096 bytes are
  // refused so the message fits buf.
  if (!fake->link_cfg.newlink || len > 4096) return;
  alignas(8) uint8_t buf[8192] = {};
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
  ifi->ifi_family = AF_UNSPEC;
  // The message imitates a kernel RTM_NEWLINK for the interface of the last wireless request, with
  // its current flags from SIOCGIFFLAGS (0 when that fails) and the stream in an IFLA_WIRELESS
  // attribute; nl_link_walk hands it to the handlers as if it came from the link socket.
  ifi->ifi_index = static_cast<int>(if_nametoindex(fake->ifname));
  ifreq ifr{};
  memcpy(ifr.ifr_name, fake->ifname, IFNAMSIZ);
  const int s = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) ifi->ifi_flags = static_cast<unsigned short>(ifr.ifr_flags);
  if (s >= 0) close(s);
  auto* rta = reinterpret_cast<rtattr*>(buf + NLMSG_ALIGN(NLMSG_LENGTH(sizeof(ifinfomsg))));
  rta->rta_type = IFLA_WIRELESS;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  memcpy(RTA_DATA(rta), stream, len);
  h->nlmsg_type = RTM_NEWLINK;
  h->nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(NLMSG_LENGTH(sizeof(ifinfomsg))) + RTA_LENGTH(len));
  nl_link_walk(&fake->link_cfg, buf, h->nlmsg_len);
}

void sendAp(wext_fake* fake, const uint8_t* bssid) {
  uint8_t stream[64];
  size_t used = 0;
  sockaddr sa{};
  sa.sa_family = ARPHRD_ETHER;
  memcpy(sa.sa_data, bssid, 6);
  // 64 bytes hold the event header and the 16-byte sockaddr.
  wext_event_put(stream, sizeof stream, &used, SIOCGIWAP, &sa, sizeof sa);
  sendStream(fake, stream, used);
}

void sendPoint(wext_fake* fake, uint16_t cmd, const void* data, size_t len) {
  // The 64 spare bytes cover the point event's header.
  std::vector<uint8_t> stream(len + 64);
  size_t used = 0;
  if (wext_event_put_point(stream.data(), stream.size(), &used, cmd, 0, data, len, kVersion) == 0)
    sendStream(fake, stream.data(), used);
}

void scanDone(void* eloop_ctx, void*) {
  auto* fake = static_cast<wext_fake*>(eloop_ctx);
  // Scan completion is an empty SIOCGIWSCAN point event; the results are then read through
  // getScan.
  sendPoint(fake, SIOCGIWSCAN, nullptr, 0);
}

const sim_ap* findAssocAp(wext_fake* fake) {
  static const uint8_t zero[6] = {};
  // Nothing associates without a requested SSID; the first AP in fixture order with that SSID, and
  // with the set BSSID when one is set, is chosen.
  if (!fake->essid_len) return nullptr;
  for (size_t i = 0; i < fake->fixture->num_aps; i++) {
    const sim_ap& ap = fake->fixture->aps[i];
    if (ap.ssid_len != fake->essid_len || memcmp(ap.ssid, fake->essid, ap.ssid_len) != 0) continue;
    if (memcmp(fake->ap, zero, 6) != 0 && memcmp(fake->ap, ap.bssid, 6) != 0) continue;
    return &ap;
  }
  return nullptr;
}

// Runs after the last SSID or BSSID request of an association set-up.
void associate(void* eloop_ctx, void*) {
  auto* fake = static_cast<wext_fake*>(eloop_ctx);
  const sim_ap* ap = findAssocAp(fake);
  // Only an AP whose assoc reply is ok associates; for reject and silent nothing is sent.
  if (!ap || ap->assoc.kind != SIM_ASSOC_OK) return;
  // The element events go out before the AP address, so the request and response elements are
  // known when the association is reported.
  if (ap->assoc.req_ie_len) sendPoint(fake, IWEVASSOCREQIE, ap->assoc.req_ie, ap->assoc.req_ie_len);
  if (ap->assoc.resp_ie_len) sendPoint(fake, IWEVASSOCRESPIE, ap->assoc.resp_ie, ap->assoc.resp_ie_len);
  fake->associated = 1;
  memcpy(fake->assoc_bssid, ap->bssid, 6);
  memcpy(fake->assoc_ssid, ap->ssid, ap->ssid_len);
  fake->assoc_ssid_len = ap->ssid_len;
  sendAp(fake, ap->bssid);
}

void leave(void* eloop_ctx, void*) {
  auto* fake = static_cast<wext_fake*>(eloop_ctx);
  static const uint8_t zero[6] = {};
  fake->associated = 0;
  // An all-zero AP address is the disconnection event.
  sendAp(fake, zero);
}

void associateLater(wext_fake* fake) {
  // Each SSID or BSSID request replaces a pending attempt, so a set-up of several requests in a
  // row associates once, from a zero timer after the current request returns, with the last
  // values.
  eloop_remove_timeouts(associate, fake, nullptr);
  eloop_add_timeout(0, 0, associate, fake, nullptr);
}

// ---- The scan answer.

// The 2.4 GHz band as channel numbers, the others as mantissa and exponent.
iw_freq freqOf(int mhz) {
  // 2437 MHz gives (2437 - 2407) / 5 = channel 6 and 2484 is channel 14; 5180 MHz gives m =
  // 518000000 with e = 1, that is 5.18e9 Hz.
  iw_freq f{};
  if (mhz >= 2412 && mhz <= 2484) {
    f.m = mhz == 2484 ? 14 : (mhz - 2407) / 5;
    f.e = 0;
  } else {
    f.m = mhz * 100000;
    f.e = 1;
  }
  return f;
}

int putAp(const sim_ap& ap, bool named, uint8_t* out, size_t room, size_t* used) {
  sockaddr sa{};
  sa.sa_family = ARPHRD_ETHER;
  memcpy(sa.sa_data, ap.bssid, 6);
  // Capability bit 0x2 reports the AP as ad hoc, and bit 0x10 below marks it encrypted.
  uint32_t mode = (ap.capab & 0x2) ? IW_MODE_ADHOC : IW_MODE_MASTER;
  // A hidden AP's SSID is sent empty with flags 0 unless the scan named it.
  const bool ssidOn = !ap.hidden || named;
  const iw_freq freq = freqOf(ap.freq);
  iw_quality q{};
  q.qual = static_cast<uint8_t>(ap.qual);
  // Levels are dBm in one byte with IW_QUAL_DBM, so -60 is stored as 196; quality and noise are
  // marked invalid when the fixture gave none.
  q.level = static_cast<uint8_t>(ap.level);
  q.noise = static_cast<uint8_t>(ap.noise);
  q.updated = IW_QUAL_DBM | (ap.has_qual ? 0 : IW_QUAL_QUAL_INVALID) | (ap.has_noise ? 0 : IW_QUAL_NOISE_INVALID);
  int res = wext_event_put(out, room, used, SIOCGIWAP, &sa, sizeof sa);
  res |= wext_event_put(out, room, used, SIOCGIWMODE, &mode, sizeof mode);
  res |= wext_event_put_point(out, room, used, SIOCGIWESSID, ssidOn ? 1 : 0, ap.ssid, ssidOn ? ap.ssid_len : 0,
                              kVersion);
  res |= wext_event_put(out, room, used, SIOCGIWFREQ, &freq, sizeof freq);
  const uint16_t enc = (ap.capab & 0x10) ? (IW_ENCODE_ENABLED | IW_ENCODE_NOKEY) : IW_ENCODE_DISABLED;
  res |= wext_event_put_point(out, room, used, SIOCGIWENCODE, enc, nullptr, 0, kVersion);
  res |= wext_event_put(out, room, used, IWEVQUAL, &q, sizeof q);
  if (ap.rate) {
    iw_param rate{};
    // Fixture rates are in 500 kb/s units: rate=2 gives 1000000 b/s.
    rate.value = ap.rate * 500000;
    res |= wext_event_put(out, room, used, SIOCGIWRATE, &rate, sizeof rate);
  }
  if (ap.ie_len) res |= wext_event_put_point(out, room, used, IWEVGENIE, 0, ap.ie, ap.ie_len, kVersion);
  if (ap.tsf) {
    char text[32];
    snprintf(text, sizeof text, "tsf=%016llx", static_cast<unsigned long long>(ap.tsf));
    res |= wext_event_put_point(out, room, used, IWEVCUSTOM, 0, text, strlen(text), kVersion);
  }
  // Any event that does not fit makes the AP report -1, and getScan then stops adding APs; events
  // already written stay in the stream.
  return res ? -1 : 0;
}

int getScan(wext_fake* fake, iwreq* iwr) {
  std::vector<uint8_t> stream(65536);
  size_t used = 0;
  for (size_t i = 0; i < fake->fixture->num_aps; i++) {
    const sim_ap& ap = fake->fixture->aps[i];
    // A directed scan lists only APs with exactly the named SSID, hidden ones with it shown; a
    // wildcard scan lists every AP.
    const bool named = fake->scan_ssid_len && ap.ssid_len == fake->scan_ssid_len &&
                       memcmp(ap.ssid, fake->scan_ssid, ap.ssid_len) == 0;
    if (fake->scan_ssid_len && !named) continue;
    if (putAp(ap, named, stream.data(), stream.size(), &used) != 0) break;
  }
  // When the caller's buffer is short, the length needed (capped at 0xffff) goes back with E2BIG,
  // so the caller can retry with a larger buffer.
  if (!iwr->u.data.pointer || iwr->u.data.length < used) {
    iwr->u.data.length = static_cast<uint16_t>(used > 0xffff ? 0xffff : used);
    errno = E2BIG;
    return -1;
  }
  memcpy(iwr->u.data.pointer, stream.data(), used);
  iwr->u.data.length = static_cast<uint16_t>(used);
  return 0;
}

int getRange(wext_fake* fake, iwreq* iwr) {
  iw_range range{};
  range.we_version_compiled = kVersion;
  range.we_version_source = kVersion;
  const sim_caps& caps = fake->fixture->caps;
  // The fixture's key-management, cipher and 4-way-handshake capabilities are turned into the
  // range's encryption capability bits.
  if (caps.key_mgmt & (WPA_DRIVER_CAPA_KEY_MGMT_WPA | WPA_DRIVER_CAPA_KEY_MGMT_WPA_PSK)) range.enc_capa |= IW_ENC_CAPA_WPA;
  if (caps.key_mgmt & (WPA_DRIVER_CAPA_KEY_MGMT_WPA2 | WPA_DRIVER_CAPA_KEY_MGMT_WPA2_PSK))
    range.enc_capa |= IW_ENC_CAPA_WPA2;
  if (caps.enc & WPA_DRIVER_CAPA_ENC_TKIP) range.enc_capa |= IW_ENC_CAPA_CIPHER_TKIP;
  if (caps.enc & WPA_DRIVER_CAPA_ENC_CCMP) range.enc_capa |= IW_ENC_CAPA_CIPHER_CCMP;
  if (caps.flags & WPA_DRIVER_FLAGS_4WAY_HANDSHAKE) range.enc_capa |= IW_ENC_CAPA_4WAY_HANDSHAKE;
  // IW_QUAL_DBM in max_qual tells the reader that levels are in dBm.
  range.max_qual.updated = IW_QUAL_DBM;
  if (!iwr->u.data.pointer || iwr->u.data.length < sizeof range) {
    errno = E2BIG;
    return -1;
  }
  memcpy(iwr->u.data.pointer, &range, sizeof range);
  iwr->u.data.length = sizeof range;
  return 0;
}

const sim_ap* associatedAp(wext_fake* fake) {
  if (!fake->associated) return nullptr;
  for (size_t i = 0; i < fake->fixture->num_aps; i++)
    if (memcmp(fake->fixture->aps[i].bssid, fake->assoc_bssid, 6) == 0) return &fake->fixture->aps[i];
  return nullptr;
}

// A wireless request; 1 when it is not one the fake answers.
int wireless(wext_fake* fake, unsigned long request, iwreq* iwr) {
  switch (request) {
    case SIOCGIWRANGE:
      return getRange(fake, iwr);
    case SIOCGIWSCAN:
      return getScan(fake, iwr);
    case SIOCGIWAP:
      iwr->u.ap_addr.sa_family = ARPHRD_ETHER;
      // While not associated the answer is the zero address.
      memset(iwr->u.ap_addr.sa_data, 0, sizeof iwr->u.ap_addr.sa_data);
      if (fake->associated) memcpy(iwr->u.ap_addr.sa_data, fake->assoc_bssid, 6);
      return 0;
    case SIOCGIWESSID: {
      // While not associated the SSID is empty with flags 0.
      const size_t len = fake->associated ? fake->assoc_ssid_len : 0;
      if (!iwr->u.essid.pointer || iwr->u.essid.length < len) {
        errno = E2BIG;
        return -1;
      }
      if (len) memcpy(iwr->u.essid.pointer, fake->assoc_ssid, len);
      iwr->u.essid.length = static_cast<uint16_t>(len);
      iwr->u.essid.flags = len ? 1 : 0;
      return 0;
    }
    case SIOCGIWMODE:
      iwr->u.mode = fake->mode;
      return 0;
    case SIOCGIWSTATS: {
      const sim_ap* ap = associatedAp(fake);
      if (!ap || !iwr->u.data.pointer || iwr->u.data.length < sizeof(iw_statistics)) {
        // ENOTCONN when no associated AP is in the fixture, E2BIG when the buffer is short.
        errno = ap ? E2BIG : ENOTCONN;
        return -1;
      }
      iw_statistics stats{};
      stats.qual.qual = static_cast<uint8_t>(ap->qual);
      stats.qual.level = static_cast<uint8_t>(ap->level);
      stats.qual.noise = static_cast<uint8_t>(ap->noise);
      stats.qual.updated = IW_QUAL_DBM;
      memcpy(iwr->u.data.pointer, &stats, sizeof stats);
      iwr->u.data.length = sizeof stats;
      return 0;
    }
    case SIOCSIWAUTH:
      // Authentication settings are only logged; every value is accepted.
      logLine(fake, "SIOCSIWAUTH index=" + num(iwr->u.param.flags & IW_AUTH_INDEX) + " value=" + num(iwr->u.param.value));
      return 0;
    case SIOCSIWENCODEEXT: {
      const uint8_t* data = pointData(iwr, sizeof(iw_encode_ext));
      if (!data) {
        errno = EINVAL;
        return -1;
      }
      iw_encode_ext ext;
      memcpy(&ext, data, sizeof ext);
      // The key length is used only when that many bytes follow the header in the given data;
      // otherwise the key is logged empty.
      const size_t keyLen = ext.key_len <= iwr->u.data.length - sizeof ext ? ext.key_len : 0;
      logLine(fake, "SIOCSIWENCODEEXT flags=" + hexNum(iwr->u.encoding.flags) + " ext_flags=" + hexNum(ext.ext_flags) +
                        " alg=" + num(ext.alg) + " addr=" + mac(ext.addr.sa_data) +
                        " seq=" + ((ext.ext_flags & IW_ENCODE_EXT_RX_SEQ_VALID) ? hex(ext.rx_seq, 6) : "") +
                        " key=" + hex(data + sizeof ext, keyLen));
      return 0;
    }
    case SIOCSIWENCODE: {
      const uint8_t* key = pointData(iwr, 1);
      logLine(fake, "SIOCSIWENCODE flags=" + hexNum(iwr->u.encoding.flags) +
                        " key=" + (key ? hex(key, iwr->u.encoding.length) : ""));
      return 0;
    }
    case SIOCSIWFREQ:
      logLine(fake, "SIOCSIWFREQ m=" + num(iwr->u.freq.m) + " e=" + num(iwr->u.freq.e));
      return 0;
    case SIOCSIWESSID: {
      const uint8_t* ssid = pointData(iwr, 0);
      // The SSID is capped at 32 bytes; flags 0 means any SSID and clears the requested one.
      size_t len = ssid ? iwr->u.essid.length : 0;
      if (len > 32) len = 32;
      logLine(fake, "SIOCSIWESSID flags=" + num(iwr->u.essid.flags) + " ssid=" + hex(ssid, len));
      fake->essid_len = iwr->u.essid.flags ? len : 0;
      if (fake->essid_len) memcpy(fake->essid, ssid, fake->essid_len);
      associateLater(fake);
      return 0;
    }
    case SIOCSIWAP:
      logLine(fake, "SIOCSIWAP addr=" + mac(iwr->u.ap_addr.sa_data));
      memcpy(fake->ap, iwr->u.ap_addr.sa_data, 6);
      associateLater(fake);
      return 0;
    case SIOCSIWGENIE: {
      const uint8_t* ie = pointData(iwr, 0);
      logLine(fake, "SIOCSIWGENIE ie=" + hex(ie, ie ? iwr->u.data.length : 0));
      return 0;
    }
    case SIOCSIWMODE:
      logLine(fake, "SIOCSIWMODE mode=" + num(iwr->u.mode));
      fake->mode = iwr->u.mode;
      return 0;
    case SIOCSIWSCAN: {
      // Each scan request resets the named SSID, so one without IW_SCAN_THIS_ESSID or with short
      // data is a wildcard scan.
      fake->scan_ssid_len = 0;
      const uint8_t* data = pointData(iwr, sizeof(iw_scan_req));
      if (data && (iwr->u.data.flags & IW_SCAN_THIS_ESSID)) {
        iw_scan_req req;
        memcpy(&req, data, sizeof req);
        fake->scan_ssid_len = req.essid_len <= 32 ? req.essid_len : 32;
        memcpy(fake->scan_ssid, req.essid, fake->scan_ssid_len);
      }
      logLine(fake, "SIOCSIWSCAN ssid=" + hex(fake->scan_ssid, fake->scan_ssid_len));
      const int ms = fake->fixture->caps.scan_ms;
      eloop_remove_timeouts(scanDone, fake, nullptr);
      // scan_ms is split into seconds and microseconds, e.g. 1500 gives 1 s and 500000 µs; a newer
      // scan request replaces a pending completion.
      eloop_add_timeout(ms / 1000, (ms % 1000) * 1000, scanDone, fake, nullptr);
      return 0;
    }
    case SIOCSIWMLME: {
      const uint8_t* data = pointData(iwr, sizeof(iw_mlme));
      if (!data) {
        errno = EINVAL;
        return -1;
      }
      iw_mlme mlme;
      memcpy(&mlme, data, sizeof mlme);
      logLine(fake, "SIOCSIWMLME cmd=" + num(mlme.cmd) + " reason=" + num(mlme.reason_code) +
                        " addr=" + mac(mlme.addr.sa_data));
      // Every MLME command is answered with a disconnection from a zero timer, whatever its
      // command or reason.
      eloop_add_timeout(0, 0, leave, fake, nullptr);
      return 0;
    }
    case SIOCSIWPMKSA: {
      const uint8_t* data = pointData(iwr, sizeof(iw_pmksa));
      if (!data) {
        errno = EINVAL;
        return -1;
      }
      iw_pmksa p;
      memcpy(&p, data, sizeof p);
      logLine(fake, "SIOCSIWPMKSA cmd=" + num(p.cmd) + " bssid=" + mac(p.bssid.sa_data) +
                        " pmkid=" + hex(p.pmkid, IW_PMKID_LEN));
      return 0;
    }
    default:
      // 1 lets fakeIoctl pass the request on to the real ioctl.
      return 1;
  }
}

int fakeIoctl(void* ctx, int sock, unsigned long request, void* arg) {
  auto* fake = static_cast<wext_fake*>(ctx);
  if (request >= SIOCIWFIRST && request <= SIOCIWLAST) {
    auto* iwr = static_cast<iwreq*>(arg);
    // The interface name is taken from each wireless request, so later events and IFUP/IFDOWN use
    // the last one seen.
    memcpy(fake->ifname, iwr->ifr_name, IFNAMSIZ);
    const int res = wireless(fake, request, iwr);
    // Answered requests (0, or -1 with errno) end here; the rest, and every non-wireless request,
    // go to the real ioctl.
    if (res <= 0) return res;
  }
  return ::ioctl(sock, request, arg);
}

std::string fakeCommand(void* ctx, const std::string& cmd);

nl_link_handle* fakeLinkOpen(void* ctx, const nl_link_handlers* cfg) {
  auto* fake = static_cast<wext_fake*>(ctx);
  // The real link socket is opened, and the handlers are copied so sendStream can feed them; the
  // control socket is opened with the link.
  fake->link = nl_link_open(cfg);
  if (!fake->link) return nullptr;
  fake->link_cfg = *cfg;
  sim_ctrl_open(fake->ctrl_path, &fake->ctrl_sock, fakeCommand, fake);
  return fake->link;
}

void fakeLinkClose(void* ctx, nl_link_handle* link) {
  auto* fake = static_cast<wext_fake*>(ctx);
  sim_ctrl_close(fake->ctrl_path, &fake->ctrl_sock);
  // Pending scan, association and disconnection timers are cancelled so none fire after the link
  // is closed.
  eloop_remove_timeouts(scanDone, fake, nullptr);
  eloop_remove_timeouts(associate, fake, nullptr);
  eloop_remove_timeouts(leave, fake, nullptr);
  // Cleared handlers make sendStream do nothing for control commands that arrive later.
  fake->link_cfg = {};
  fake->link = nullptr;
  nl_link_close(link);
}

int fakeLinkSetOper(void*, nl_link_handle* link, int ifindex, int linkmode, int operstate) {
  return nl_link_set_oper(link, ifindex, linkmode, operstate);
}

// ---- The control socket.

std::string command(wext_fake* fake, const std::string& cmd) {
  // A command is a verb and the rest after the first blank.
  const size_t blank = cmd.find(' ');
  const std::string verb = cmd.substr(0, blank);
  const std::string args = blank == std::string::npos ? "" : cmd.substr(blank + 1);
  if (verb == "LOG") {
    if (args == "clear") {
      fake->log->clear();
      return "OK";
    }
    std::string out;
    for (const std::string& line : *fake->log) out += line + "\n";
    return out;
  }
  if (verb == "AP" || verb == "ASSOC") {
    const std::string line = (verb == "AP" ? "ap " : "assoc ") + args;
    // AP and ASSOC reuse the fixture parser by putting the directive word in front of the
    // arguments.
    return sim_fixture_apply_line(fake->fixture, line.data(), line.size()) == 0 ? "OK" : "FAIL";
  }
  if (verb == "AP-DEL") return sim_fixture_remove_ap(fake->fixture, args.c_str()) == 0 ? "OK" : "FAIL";
  if (verb == "DEAUTH") {
    char* end = nullptr;
    const long reason = strtol(args.c_str(), &end, 10);
    // The reason must be a number from 0 to 65535; the disconnection is sent at once, carrying
    // only the zero address.
    if (args.empty() || *end || reason < 0 || reason > 0xffff) return "FAIL";
    leave(fake, nullptr);
    return "OK";
  }
  if (verb == "MIC") {
    if (args != "unicast" && args != "group") return "FAIL";
    iw_michaelmicfailure mic{};
    mic.flags = args == "group" ? IW_MICFAILURE_GROUP : IW_MICFAILURE_PAIRWISE;
    mic.src_addr.sa_family = ARPHRD_ETHER;
    // The source is the last associated BSSID, all zero before any association.
    memcpy(mic.src_addr.sa_data, fake->assoc_bssid, 6);
    sendPoint(fake, IWEVMICHAELMICFAILURE, &mic, sizeof mic);
    return "OK";
  }
  if (verb == "IFDOWN" || verb == "IFUP") {
    ifreq ifr{};
    memcpy(ifr.ifr_name, fake->ifname, IFNAMSIZ);
    const int s = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int res = s < 0 ? -1 : ::ioctl(s, SIOCGIFFLAGS, &ifr);
    if (res == 0) {
      // IFF_UP is set or cleared on the interface's current flags through the real ioctl.
      ifr.ifr_flags = static_cast<short>(verb == "IFUP" ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
      res = ::ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    if (s >= 0) close(s);
    return res == 0 ? "OK" : "FAIL";
  }
  if (verb == "PMKCAND") {
    char addr[32] = {}, extra[16] = {};
    int prio = 0;
    // PMKCAND ADDR PRIO [preauth]: "PMKCAND 02:00:00:00:01:00 1 preauth" sends priority 1 with the
    // preauthentication flag; any third word other than preauth fails.
    const int n = sscanf(args.c_str(), "%31s %d %15s", addr, &prio, extra);
    iw_pmkid_cand cand{};
    if (n < 2 || wpa_parse_mac(addr, reinterpret_cast<uint8_t*>(cand.bssid.sa_data)) != 0 ||
        (n == 3 && strcmp(extra, "preauth") != 0))
      return "FAIL";
    cand.bssid.sa_family = ARPHRD_ETHER;
    cand.index = prio;
    cand.flags = n == 3 ? IW_PMKID_CAND_PREAUTH : 0;
    sendPoint(fake, IWEVPMKIDCAND, &cand, sizeof cand);
    return "OK";
  }
  if (verb == "CUSTOM") {
    // The rest of the command goes out as IWEVCUSTOM text as it stands.
    sendPoint(fake, IWEVCUSTOM, args.data(), args.size());
    return "OK";
  }
  if (verb == "RAW") {
    // RAW takes a ready event stream in hex, up to 4096 bytes, and sends it unchanged.
    std::vector<uint8_t> stream(args.size() / 2);
    if (args.size() % 2 || args.size() / 2 > 4096 || wpa_hex_to_bin(args.c_str(), stream.data(), stream.size()) != 0)
      return "FAIL";
    sendStream(fake, stream.data(), stream.size());
    return "OK";
  }
  return "FAIL";
}

std::string fakeCommand(void* ctx, const std::string& cmd) { return command(static_cast<wext_fake*>(ctx), cmd); }

}  // namespace

wext_fake* wext_fake_create(const char* words) {
  std::string fixturePath;
  auto* fake = new wext_fake{};
  fake->log = new std::vector<std::string>;
  fake->mode = IW_MODE_INFRA;
  const std::string text = words ? words : "";
  for (size_t pos = 0; pos < text.size();) {
    // find_first_of gives npos at the last word, which min turns into the text's end; only
    // fixture= and ctrl= words are read.
    const size_t end = std::min(text.find_first_of(" \t", pos), text.size());
    const std::string word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.rfind("fixture=", 0) == 0) fixturePath = word.substr(8);
    if (word.rfind("ctrl=", 0) == 0) wpa_str_copy_bounded(fake->ctrl_path, word.c_str() + 5, sizeof fake->ctrl_path);
  }
  fake->fixture = static_cast<sim_fixture*>(malloc(sizeof(sim_fixture)));
  size_t len = 0;
  char* data = fixturePath.empty() ? nullptr : wpa_os_read_file(fixturePath.c_str(), &len);
  // Defaults go in first and the fixture text is applied over them; without a fixture path the
  // fake runs on the defaults with no APs.
  if (fake->fixture) sim_fixture_init(fake->fixture);
  int bad = 0;
  if (!fake->fixture || (!fixturePath.empty() && (!data || sim_fixture_parse(fake->fixture,
                                                                             reinterpret_cast<uint8_t*>(data), len,
                                                                             &bad) != 0))) {
    // bad stays 0 when the file could not be read.
    fprintf(stderr, "fake wext: fixture %s: %s %d\n", fixturePath.c_str(), data ? "bad line" : "cannot read", bad);
    free(data);
    wext_fake_free(fake);
    return nullptr;
  }
  free(data);
  // The real kernel's operations are copied and only ioctl and the link functions replaced, so
  // every other call reaches the real kernel.
  fake->ops = wext_real_kernel;
  fake->ops.ctx = fake;
  fake->ops.ioctl = fakeIoctl;
  fake->ops.link_open = fakeLinkOpen;
  fake->ops.link_close = fakeLinkClose;
  fake->ops.link_set_oper = fakeLinkSetOper;
  return fake;
}

void wext_fake_free(wext_fake* fake) {
  if (!fake) return;
  // The control socket is closed here too, for a fake whose link was never closed.
  sim_ctrl_close(fake->ctrl_path, &fake->ctrl_sock);
  free(fake->fixture);
  delete fake->log;
  delete fake;
}

const wext_kernel_ops* wext_fake_kernel(wext_fake* fake) { return &fake->ops; }

size_t wext_fake_log_text(const wext_fake* fake, char* out, size_t room) {
  std::string text;
  for (const std::string& line : *fake->log) text += line + "\n";
  // The text is cut to room by wpa_str_copy_bounded, whose result is returned.
  return wpa_str_copy_bounded(out, text.c_str(), room);
}

void wext_fake_command(wext_fake* fake, const char* cmd, char* out, size_t room) {
  // The same handling as the control socket, with the reply cut to room.
  wpa_str_copy_bounded(out, command(fake, cmd).c_str(), room);
}
