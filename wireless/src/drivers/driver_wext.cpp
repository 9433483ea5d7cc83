// The wireless-extensions back-end.
#include "drivers/driver_wext.h"

// <net/if.h> first: the kernel's headers then leave out what the C library already defines.
#include <net/if.h>
#include <errno.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utils/eloop.h"
#include "utils/os.h"
#include "utils/text.h"

namespace {

// The real kernel entry points behind the seam: each one ignores the context and passes straight
// through to the system call or the netlink helper.
int realIoctl(void*, int sock, unsigned long request, void* arg) { return ::ioctl(sock, request, arg); }
nl_link_handle* realLinkOpen(void*, const nl_link_handlers* cfg) { return nl_link_open(cfg); }
void realLinkClose(void*, nl_link_handle* link) { nl_link_close(link); }
int realLinkSetOper(void*, nl_link_handle* link, int ifindex, int linkmode, int operstate) {
  return nl_link_set_oper(link, ifindex, linkmode, operstate);
}

}  // namespace

const wext_kernel_ops wext_real_kernel = {
    .ctx = nullptr,
    .ioctl = realIoctl,
    .link_open = realLinkOpen,
    .link_close = realLinkClose,
    .link_set_oper = realLinkSetOper,
    .sysfs_class = "/sys/class",
    .rfkill_device = "/dev/rfkill",
};
// Every ioctl and link operation in this back-end goes through this pointer, so whatever it points
// to receives each request.
const wext_kernel_ops* wext_kernel = &wext_real_kernel;

namespace {

// ---- Wireless event streams.

constexpr size_t kLcp = IW_EV_LCP_LEN;
// Point events from version 19 on: length and flags right after the header, the data after them.
constexpr size_t kPointFields = IW_EV_LCP_LEN;
// A version 19 point event puts its length and flags at kPointFields and its data at kPointData.
constexpr size_t kPointData = IW_EV_POINT_LEN;
// Before version 19 the whole point record (with its pointer) follows the header.
constexpr size_t kOldPointFields = IW_EV_LCP_LEN + IW_EV_POINT_OFF;
// The older layout keeps the whole iw_point, pointer included, after the header, so both its
// fields and its data start later.
constexpr size_t kOldPointData = IW_EV_LCP_LEN + sizeof(iw_point);

// One decoded event. Its pointers point into the caller's buffer and stay valid only while that
// buffer does.
struct Event {
  uint16_t cmd;
  iwreq_data u;           // the fixed payload, zero where the event is shorter
  const uint8_t* fixed;   // the bytes after the header
  size_t fixed_len;
  const uint8_t* data;    // point events: their data
  size_t data_len;
  uint16_t flags;         // point events: their flags
};

// Only these commands carry variable data after their length and flags; every other command is
// treated as a fixed payload.
bool isPoint(unsigned cmd) {
  switch (cmd) {
    case SIOCGIWESSID:
    case SIOCGIWENCODE:
    case IWEVGENIE:
    case IWEVCUSTOM:
    case IWEVMICHAELMICFAILURE:
    case IWEVASSOCREQIE:
    case IWEVASSOCRESPIE:
    case IWEVPMKIDCAND:
      return true;
    default:
      return false;
  }
}

// The event at *off; false at the end of the stream: fewer than 5 bytes left, an event shorter
// than 5 bytes or longer than the rest, or point data longer than its event.
bool nextEvent(const uint8_t* buf, size_t len, size_t* off, int we_version, Event* ev) {
  // An offset past the end, or too few bytes left for a header, ends the stream rather than
  // reading past the buffer.
  if (*off > len || len - *off < IW_EV_LCP_PK_LEN + 1) return false;
  const uint8_t* e = buf + *off;
  uint16_t evLen, cmd;
  memcpy(&evLen, e, 2);
  memcpy(&cmd, e + 2, 2);
  // The length is checked against what is left, so a bad length ends parsing and is never used to
  // step past the buffer.
  if (evLen <= IW_EV_LCP_PK_LEN || evLen > len - *off) return false;
  memset(ev, 0, sizeof *ev);
  ev->cmd = cmd;
  // Copies at most sizeof(u) bytes of the fixed part into the union; a shorter event leaves the
  // rest zero because of the memset before it.
  if (evLen > kLcp) {
    ev->fixed = e + kLcp;
    ev->fixed_len = evLen - kLcp;
    memcpy(&ev->u, ev->fixed, ev->fixed_len < sizeof ev->u ? ev->fixed_len : sizeof ev->u);
  }
  // The version picks between the two layouts, because the offset of the length and flags moved at
  // version 19.
  if (isPoint(cmd)) {
    const size_t fields = we_version >= 19 ? kPointFields : kOldPointFields;
    const size_t dataOff = we_version >= 19 ? kPointData : kOldPointData;
    if (evLen >= dataOff) {  // a point event too short for its fields carries no data
      uint16_t dataLen;
      memcpy(&dataLen, e + fields, 2);
      memcpy(&ev->flags, e + fields + 2, 2);
      // Point data that would run past its event ends the whole stream, not just this event.
      if (dataLen > evLen - dataOff) return false;
      ev->data = e + dataOff;
      ev->data_len = dataLen;
    }
  }
  *off += evLen;
  return true;
}

int hexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hex digits of a text of that length; an odd count or a bad digit gives nothing (false).
bool decodeHex(const uint8_t* text, size_t len, std::vector<uint8_t>* out) {
  // An odd count fails. The output is written only on full success, so a bad digit leaves *out as
  // it was.
  if (len % 2) return false;
  std::vector<uint8_t> bytes(len / 2);
  for (size_t i = 0; i < len; i += 2) {
    const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  *out = std::move(bytes);
  return true;
}

bool startsWith(const uint8_t* text, size_t len, const char* prefix) {
  const size_t n = strlen(prefix);
  return len >= n && memcmp(text, prefix, n) == 0;
}

// One BSS being read from a scan stream.
struct Bss {
  // The result being built. ssid and maxrate are kept apart because finishBss turns them into
  // elements only when the stream did not supply them.
  wpa_scan_result r;
  uint8_t ssid[32];
  size_t ssid_len;
  // The highest rate seen, in 500 kb/s units; 0 means no rate event came.
  int maxrate;
  std::vector<uint8_t> ies;
};

// Makes one allocation with the result followed by its elements, then appends it. An SSID element
// (ID 0) is added in front when the stream gave none, and a one-rate element (ID 1) when there is
// a rate but neither an ID 1 nor an ID 50 element.
int finishBss(const Bss& b, wpa_scan_result_list* list) {
  std::vector<uint8_t> ies;
  if (!wpa_ie_find(b.ies.data(), b.ies.size(), 0)) {
    ies.push_back(0);
    ies.push_back(static_cast<uint8_t>(b.ssid_len));
    ies.insert(ies.end(), b.ssid, b.ssid + b.ssid_len);
  }
  if (b.maxrate && !wpa_ie_find(b.ies.data(), b.ies.size(), 1) && !wpa_ie_find(b.ies.data(), b.ies.size(), 50)) {
    ies.push_back(1);
    ies.push_back(1);
    // Example: a top rate of 54 Mb/s reaches here as maxrate 108, giving the element 01 01 6c.
    ies.push_back(static_cast<uint8_t>(b.maxrate));
  }
  ies.insert(ies.end(), b.ies.begin(), b.ies.end());
  auto* r = static_cast<wpa_scan_result*>(calloc(1, sizeof(wpa_scan_result) + ies.size()));
  if (!r) return -1;
  *r = b.r;
  r->ie_len = static_cast<uint32_t>(ies.size());
  r->beacon_ie_len = 0;
  if (!ies.empty()) memcpy(r + 1, ies.data(), ies.size());
  // The list array grows by one pointer at a time. If that fails, the new result is freed and the
  // list is left as it was.
  auto** grown = static_cast<wpa_scan_result**>(wpa_realloc_array(list->res, list->num + 1, sizeof(wpa_scan_result*)));
  if (!grown) {
    free(r);
    return -1;
  }
  list->res = grown;
  list->res[list->num++] = r;
  return 0;
}

// Turns a raw level byte above 63 into a negative dBm value. Example: 200 gives -56, while 40
// stays 40.
int signedLevel(int byte) { return byte >= 64 ? byte - 256 : byte; }

void readFreq(const Event& ev, Bss* b) {
  const iw_freq& f = ev.u.freq;
  // With exponent 0, m is a channel number: channels 1 to 13 map to 2407 + 5*m (6 gives 2437) and
  // 14 to 2484. Any frequency already set wins over a channel.
  if (f.e == 0) {
    if (b->r.freq) return;
    if (f.m >= 1 && f.m <= 13)
      b->r.freq = 2407 + 5 * f.m;
    else if (f.m == 14)
      b->r.freq = 2484;
    return;
  }
  // Otherwise the value is m times 10^e Hz, scaled down to MHz. Example: m=243700000, e=1 divides
  // by 10^5 and gives 2437; e=6 leaves m as it is, and an exponent above 6 is ignored.
  if (f.e > 6 || f.e < 1) return;
  int divisor = 1;
  for (int i = f.e; i < 6; i++) divisor *= 10;
  b->r.freq = f.m / divisor;
}

void readQual(const Event& ev, int max_level, Bss* b) {
  const iw_quality& q = ev.u.qual;
  b->r.qual = q.qual;
  b->r.level = q.level;
  b->r.noise = q.noise;
  if (q.updated & IW_QUAL_QUAL_INVALID) b->r.flags |= WPA_SCAN_QUAL_INVALID;
  if (q.updated & IW_QUAL_LEVEL_INVALID) b->r.flags |= WPA_SCAN_LEVEL_INVALID;
  if (q.updated & IW_QUAL_NOISE_INVALID) b->r.flags |= WPA_SCAN_NOISE_INVALID;
  if (q.updated & IW_QUAL_DBM) b->r.flags |= WPA_SCAN_LEVEL_DBM;
  // Levels are reinterpreted as signed when the driver marks them as dBm, or when a nonzero level
  // goes above the range's maximum and so cannot be a relative value.
  if ((q.updated & IW_QUAL_DBM) || (q.level != 0 && q.level > max_level)) {
    b->r.level = signedLevel(q.level);
    b->r.noise = signedLevel(q.noise);
  }
}

void readCustom(const Event& ev, Bss* b) {
  const uint8_t* text = ev.data;
  const size_t len = ev.data_len;
  // The "wpa_ie=" and "rsn_ie=" prefixes are both 7 characters; their hex is decoded and appended
  // to the elements, and bad hex is skipped without effect.
  if ((startsWith(text, len, "wpa_ie=") || startsWith(text, len, "rsn_ie=")) && len > 7) {
    std::vector<uint8_t> bytes;
    if (decodeHex(text + 7, len - 7, &bytes)) b->ies.insert(b->ies.end(), bytes.begin(), bytes.end());
  } else if (startsWith(text, len, "tsf=") && len == 4 + 16) {
    // Exactly 16 hex digits are read as a big-endian 64-bit TSF. Any other length is not taken as
    // a TSF.
    std::vector<uint8_t> bytes;
    if (!decodeHex(text + 4, 16, &bytes)) return;
    uint64_t tsf = 0;
    for (uint8_t byte : bytes) tsf = tsf << 8 | byte;
    b->r.tsf = tsf;
  }
}

// Frees the stored association elements.
void dropAssocIes(wext_private* drv) {
  // Both copies are freed and cleared together, so a later association never reports elements left
  // from an earlier one.
  free(drv->assoc_req_ies);
  free(drv->assoc_resp_ies);
  drv->assoc_req_ies = drv->assoc_resp_ies = nullptr;
  drv->assoc_req_ies_len = drv->assoc_resp_ies_len = 0;
}

// When the open found no event sink, the event is dropped.
void emit(wext_private* drv, wpa_event_type type, wpa_event_data* data) {
  if (drv->event) drv->event(drv->ctx, type, data);
}

// Counts the hex digits at the start of a text.
size_t hexRun(const uint8_t* text, size_t len) {
  // Stops at the first character that is not a hex digit, which is how the ReqIEs and RespIEs
  // values are delimited.
  size_t n = 0;
  while (n < len && hexDigit(text[n]) >= 0) n++;
  return n;
}

void customEvent(wext_private* drv, const uint8_t* text, size_t len) {
  if (startsWith(text, len, "MLME-MICHAELMICFAILURE.indication")) {
    wpa_event_data data{};
    const char* needle = " unicast ";
    // Any occurrence of " unicast " in the text marks the failure as unicast; without it, the
    // failure is reported as group.
    data.michael_mic_failure.unicast =
        std::search(text, text + len, needle, needle + strlen(needle)) != text + len;
    emit(drv, WPA_EVENT_MICHAEL_MIC_FAILURE, &data);
    return;
  }
  // Expects "ASSOCINFO(ReqIEs=<hex>" optionally followed by " RespIEs=<hex>". An empty or
  // odd-length hex run drops the whole event.
  const char* reqTag = "ASSOCINFO(ReqIEs=";
  if (!startsWith(text, len, reqTag)) return;
  size_t pos = strlen(reqTag);
  const size_t reqDigits = hexRun(text + pos, len - pos);
  std::vector<uint8_t> req, resp;
  if (reqDigits == 0 || !decodeHex(text + pos, reqDigits, &req)) return;
  pos += reqDigits;
  const char* respTag = " RespIEs=";
  // A text without the RespIEs part still produces an event, with null response elements.
  if (startsWith(text + pos, len - pos, respTag)) {
    pos += strlen(respTag);
    const size_t respDigits = hexRun(text + pos, len - pos);
    if (respDigits == 0 || !decodeHex(text + pos, respDigits, &resp)) return;
  }
  // The element pointers point into the local vectors, so the receiver must copy them before the
  // dispatch returns.
  wpa_event_data data{};
  data.assoc_info.req_ies = req.data();
  data.assoc_info.req_ies_len = req.size();
  data.assoc_info.resp_ies = resp.empty() ? nullptr : resp.data();
  data.assoc_info.resp_ies_len = resp.size();
  emit(drv, WPA_EVENT_ASSOCINFO, &data);
}

// Replaces a stored element copy.
void storeIes(uint8_t** stored, size_t* stored_len, const uint8_t* data, size_t len) {
  free(*stored);
  *stored = nullptr;
  *stored_len = 0;
  // An empty event clears the stored copy; a failed allocation also leaves it empty.
  if (!len) return;
  *stored = static_cast<uint8_t*>(malloc(len));
  if (!*stored) return;
  memcpy(*stored, data, len);
  *stored_len = len;
}

void scanTimeout(void* eloop_ctx, void*);

}  // namespace

// Returns -1 only when adding a result fails; results added before the failure stay in the list.
int wext_parse_scan_stream(const uint8_t* data, size_t len, int we_version, int max_level,
                           wpa_scan_result_list* list) {
  Bss bss{};
  // Each SIOCGIWAP closes the BSS being read and starts the next one; the last BSS is closed after
  // the loop.
  bool open = false;  // events before the first SIOCGIWAP belong to no result
  size_t off = 0;
  Event ev;
  while (nextEvent(data, len, &off, we_version, &ev)) {
    if (ev.cmd == SIOCGIWAP) {
      if (open && finishBss(bss, list) != 0) return -1;
      bss = Bss{};
      open = true;
      memcpy(bss.r.bssid, ev.u.ap_addr.sa_data, 6);
      continue;
    }
    if (!open) continue;
    switch (ev.cmd) {
      case SIOCGIWMODE:
        // Sets caps bit 0x2 for ad hoc mode and 0x1 for master or managed mode; other modes set
        // neither bit.
        if (ev.u.mode == IW_MODE_ADHOC)
          bss.r.caps |= 0x2;
        else if (ev.u.mode == IW_MODE_MASTER || ev.u.mode == IW_MODE_INFRA)
          bss.r.caps |= 0x1;
        break;
      case SIOCGIWFREQ:
        readFreq(ev, &bss);
        break;
      case SIOCGIWESSID:
        // The SSID is taken only when the event's flags are nonzero and the length is between 1
        // and 32 bytes.
        if (ev.flags && ev.data_len >= 1 && ev.data_len <= 32) {
          memcpy(bss.ssid, ev.data, ev.data_len);
          bss.ssid_len = ev.data_len;
        }
        break;
      case SIOCGIWRATE:
        // One event lists several bit rates; the highest counts, in 500 kb/s units.
        for (size_t at = 0; at + sizeof(iw_param) <= ev.fixed_len; at += sizeof(iw_param)) {
          // Each iw_param is a rate in b/s, so dividing by 500000 gives the 500 kb/s unit that
          // finishBss writes.
          iw_param p;
          memcpy(&p, ev.fixed + at, sizeof p);
          if (p.value > 0 && p.value / 500000 > bss.maxrate) bss.maxrate = p.value / 500000;
        }
        break;
      case SIOCGIWENCODE:
        // Any encode event that does not say disabled sets caps bit 0x10.
        if (!(ev.flags & IW_ENCODE_DISABLED)) bss.r.caps |= 0x10;
        break;
      case IWEVQUAL:
        readQual(ev, max_level, &bss);
        break;
      case IWEVCUSTOM:
        readCustom(ev, &bss);
        break;
      case IWEVGENIE:
        bss.ies.insert(bss.ies.end(), ev.data, ev.data + ev.data_len);
        break;
      default:
        break;
    }
  }
  // The final BSS has no following SIOCGIWAP to close it, so it is added here.
  if (open && finishBss(bss, list) != 0) return -1;
  return 0;
}

void wext_event_stream(wext_private* drv, const uint8_t* data, size_t len) {
  size_t off = 0;
  Event ev;
  while (nextEvent(data, len, &off, drv->we_version_compiled, &ev)) {
    switch (ev.cmd) {
      case SIOCGIWAP: {
        // An all-zero address or the six-byte marker means the link was lost. Stored elements are
        // discarded, so they never go with a later association.
        static const uint8_t zero[6] = {}, marker[6] = {0x44, 0x44, 0x44, 0x44, 0x44, 0x44};
        const auto* addr = reinterpret_cast<const uint8_t*>(ev.u.ap_addr.sa_data);
        if (memcmp(addr, zero, 6) == 0 || memcmp(addr, marker, 6) == 0) {
          dropAssocIes(drv);
          emit(drv, WPA_EVENT_DISASSOC, nullptr);
          break;
        }
        // Elements kept from the IWEVASSOCREQIE and IWEVASSOCRESPIE events go out as ASSOCINFO
        // before ASSOC, so the core has them when it handles the association, and are then freed.
        if (drv->assoc_req_ies || drv->assoc_resp_ies) {
          wpa_event_data info{};
          info.assoc_info.req_ies = drv->assoc_req_ies;
          info.assoc_info.req_ies_len = drv->assoc_req_ies_len;
          info.assoc_info.resp_ies = drv->assoc_resp_ies;
          info.assoc_info.resp_ies_len = drv->assoc_resp_ies_len;
          emit(drv, WPA_EVENT_ASSOCINFO, &info);
          dropAssocIes(drv);
        }
        emit(drv, WPA_EVENT_ASSOC, nullptr);
        break;
      }
      // Once the driver has reported a scan's end, later scans get the longer fallback time-out.
      // The pending time-out is cancelled so the results are not reported twice.
      case SIOCGIWSCAN:
        drv->scan_complete_events = 1;
        eloop_remove_timeouts(scanTimeout, drv, drv->ctx);
        emit(drv, WPA_EVENT_SCAN_RESULTS, nullptr);
        break;
      case IWEVCUSTOM:
        customEvent(drv, ev.data, ev.data_len);
        break;
      case IWEVMICHAELMICFAILURE:
        // A payload shorter than the kernel record is ignored.
        if (ev.data_len >= sizeof(iw_michaelmicfailure)) {
          iw_michaelmicfailure mic;
          memcpy(&mic, ev.data, sizeof mic);
          wpa_event_data info{};
          info.michael_mic_failure.unicast = !(mic.flags & IW_MICFAILURE_GROUP);
          emit(drv, WPA_EVENT_MICHAEL_MIC_FAILURE, &info);
        }
        break;
      // The element events only store a copy; they are reported at the next association event.
      case IWEVASSOCREQIE:
        storeIes(&drv->assoc_req_ies, &drv->assoc_req_ies_len, ev.data, ev.data_len);
        break;
      case IWEVASSOCRESPIE:
        storeIes(&drv->assoc_resp_ies, &drv->assoc_resp_ies_len, ev.data, ev.data_len);
        break;
      case IWEVPMKIDCAND:
        if (ev.data_len >= sizeof(iw_pmkid_cand)) {
          iw_pmkid_cand cand;
          memcpy(&cand, ev.data, sizeof cand);
          wpa_event_data info{};
          memcpy(info.pmkid_candidate.bssid, cand.bssid.sa_data, 6);
          info.pmkid_candidate.index = cand.index;
          // preauth holds the masked flag bit itself, not 0 or 1.
          info.pmkid_candidate.preauth = cand.flags & IW_PMKID_CAND_PREAUTH;
          emit(drv, WPA_EVENT_PMKID_CANDIDATE, &info);
        }
        break;
      default:
        break;
    }
  }
}

namespace {

// ---- Requests through the seam.

int kio(wext_private* drv, unsigned long request, void* arg) {
  // Every request goes through the wext_kernel seam on the back-end's own datagram socket.
  return wext_kernel->ioctl(wext_kernel->ctx, drv->ioctl_sock, request, arg);
}

// Clears the whole request before naming the interface, so no union member from an earlier request
// carries over.
void iwName(wext_private* drv, iwreq* iwr) {
  memset(iwr, 0, sizeof *iwr);
  memcpy(iwr->ifr_name, drv->ifname, IFNAMSIZ);
}

int setIfUp(wext_private* drv, int up) {
  ifreq ifr{};
  memcpy(ifr.ifr_name, drv->ifname, IFNAMSIZ);
  if (kio(drv, SIOCGIFFLAGS, &ifr) != 0) return -1;
  const short wanted = up ? static_cast<short>(ifr.ifr_flags | IFF_UP) : static_cast<short>(ifr.ifr_flags & ~IFF_UP);
  // Skips the write when the flag already has the wanted value.
  if (wanted == ifr.ifr_flags) return 0;
  ifr.ifr_flags = wanted;
  return kio(drv, SIOCSIFFLAGS, &ifr) == 0 ? 0 : -1;
}

// 1 up, 0 down, -1 when the flags cannot be read.
int ifIsUp(wext_private* drv) {
  // Reads the interface flags through the same seam as every other request.
  ifreq ifr{};
  memcpy(ifr.ifr_name, drv->ifname, IFNAMSIZ);
  if (kio(drv, SIOCGIFFLAGS, &ifr) != 0) return -1;
  return (ifr.ifr_flags & IFF_UP) ? 1 : 0;
}

int setAuthParam(wext_private* drv, int idx, uint32_t value) {
  iwreq iwr;
  iwName(drv, &iwr);
  iwr.u.param.flags = static_cast<uint16_t>(idx & IW_AUTH_INDEX);
  iwr.u.param.value = static_cast<int32_t>(value);
  if (kio(drv, SIOCSIWAUTH, &iwr) == 0) return 0;
  // -2 tells the caller that the kernel does not know this parameter, as opposed to -1 for any
  // other failure; wextStartAssociation falls back to the old encode request on -2 for the
  // algorithm.
  return errno == EOPNOTSUPP ? -2 : -1;
}

// A null BSSID sends a zero address, which clears the driver's choice of access point.
int setBssid(wext_private* drv, const uint8_t* bssid) {
  iwreq iwr;
  iwName(drv, &iwr);
  iwr.u.ap_addr.sa_family = ARPHRD_ETHER;
  if (bssid) memcpy(iwr.u.ap_addr.sa_data, bssid, 6);
  return kio(drv, SIOCSIWAP, &iwr) == 0 ? 0 : -1;
}

int setSsid(wext_private* drv, const uint8_t* ssid, size_t len) {
  if (len > 32) return -1;
  uint8_t buf[33] = {};
  if (len) memcpy(buf, ssid, len);
  iwreq iwr;
  iwName(drv, &iwr);
  iwr.u.essid.flags = len ? 1 : 0;
  iwr.u.essid.pointer = buf;
  // Kernels before version 21 expect the length to count the terminating zero, hence the extra
  // byte; the buffer has room for it.
  iwr.u.essid.length = static_cast<uint16_t>(len + (len && drv->we_version_compiled < 21 ? 1 : 0));
  return kio(drv, SIOCSIWESSID, &iwr) == 0 ? 0 : -1;
}

// Fills *mode only on success.
int getMode(wext_private* drv, uint32_t* mode) {
  iwreq iwr;
  iwName(drv, &iwr);
  if (kio(drv, SIOCGIWMODE, &iwr) != 0) return -1;
  *mode = iwr.u.mode;
  return 0;
}

int setMode(wext_private* drv, uint32_t mode) {
  iwreq iwr;
  iwName(drv, &iwr);
  iwr.u.mode = mode;
  if (kio(drv, SIOCSIWMODE, &iwr) == 0) return 0;
  // Only EBUSY gets a retry. When the mode already matches, the call counts as success without
  // touching the interface.
  if (errno != EBUSY) return -1;
  uint32_t now;
  // Otherwise the interface is brought down, the mode is set and the interface is brought up
  // again, whatever the result of the set.
  if (getMode(drv, &now) == 0 && now == mode) return 0;
  // Some drivers change mode only while the interface is down.
  if (setIfUp(drv, 0) != 0) return -1;
  iwName(drv, &iwr);
  iwr.u.mode = mode;
  const int res = kio(drv, SIOCSIWMODE, &iwr) == 0 ? 0 : -1;
  setIfUp(drv, 1);
  return res;
}

void disconnect(wext_private* drv) {
  uint32_t mode = IW_MODE_INFRA;
  // If the mode cannot be read, infrastructure is assumed; ad hoc and other modes are left
  // untouched.
  if (getMode(drv, &mode) != 0) mode = IW_MODE_INFRA;
  if (mode != IW_MODE_INFRA) return;
  setBssid(drv, nullptr);
  // cfg80211 drivers accept an empty SSID as a disconnect; others get 32 random bytes instead.
  if (drv->cfg80211) {
    setSsid(drv, nullptr, 0);
    return;
  }
  // An SSID no access point has, so that the interface leaves any association.
  uint8_t ssid[32];
  for (uint8_t& byte : ssid) byte = static_cast<uint8_t>(wpa_os_random());
  setSsid(drv, ssid, sizeof ssid);
}

// An absent BSSID or PMKID stays zero in the request, which is how flush sends neither.
int pmksa(wext_private* drv, uint32_t cmd, const uint8_t* bssid, const uint8_t* pmkid) {
  iw_pmksa p{};
  p.cmd = cmd;
  p.bssid.sa_family = ARPHRD_ETHER;
  if (bssid) memcpy(p.bssid.sa_data, bssid, 6);
  if (pmkid) memcpy(p.pmkid, pmkid, IW_PMKID_LEN);
  iwreq iwr;
  iwName(drv, &iwr);
  iwr.u.data.pointer = &p;
  iwr.u.data.length = sizeof p;
  return kio(drv, SIOCSIWPMKSA, &iwr) == 0 ? 0 : -1;
}

// Runs from the event loop after the open has returned, so the disabled event reaches the core
// only once the interface exists there.
void emitLater(void* eloop_ctx, void*) {
  emit(static_cast<wext_private*>(eloop_ctx), WPA_EVENT_INTERFACE_DISABLED, nullptr);
}

// Reports results when no completion event came within the time-out. The results are whatever the
// driver holds by then.
void scanTimeout(void* eloop_ctx, void*) { emit(static_cast<wext_private*>(eloop_ctx), WPA_EVENT_SCAN_RESULTS, nullptr); }

void readRange(wext_private* drv) {
  // Twice the size of this build's iw_range, so a kernel with a larger range record still fits.
  alignas(8) uint8_t buf[sizeof(iw_range) * 2];
  static_assert(sizeof buf >= 1068, "the range buffer holds a range of any version");
  iwreq iwr;
  iwName(drv, &iwr);
  iwr.u.data.pointer = buf;
  iwr.u.data.length = sizeof buf;
  if (kio(drv, SIOCGIWRANGE, &iwr) != 0) return;
  iw_range range;
  memcpy(&range, buf, sizeof range);
  // The maximum level is kept even for old kernels, since readQual uses it to tell raw levels from
  // dBm.
  drv->max_level = range.max_qual.level;
  // Capabilities are filled only from a full record of version 18 or later; otherwise
  // has_capability stays 0 and query_capabilities fails.
  if (iwr.u.data.length < sizeof(iw_range) || range.we_version_compiled <= 17) return;
  drv->has_capability = 1;
  drv->we_version_compiled = range.we_version_compiled;
  wpa_driver_capabilities& capa = drv->capa;
  if (range.enc_capa & IW_ENC_CAPA_WPA) capa.key_mgmt |= WPA_DRIVER_CAPA_KEY_MGMT_WPA | WPA_DRIVER_CAPA_KEY_MGMT_WPA_PSK;
  if (range.enc_capa & IW_ENC_CAPA_WPA2)
    capa.key_mgmt |= WPA_DRIVER_CAPA_KEY_MGMT_WPA2 | WPA_DRIVER_CAPA_KEY_MGMT_WPA2_PSK;
  capa.enc |= WPA_DRIVER_CAPA_ENC_WEP40 | WPA_DRIVER_CAPA_ENC_WEP104 | WPA_DRIVER_CAPA_ENC_NONE;
  if (range.enc_capa & IW_ENC_CAPA_CIPHER_TKIP) capa.enc |= WPA_DRIVER_CAPA_ENC_TKIP;
  if (range.enc_capa & IW_ENC_CAPA_CIPHER_CCMP) capa.enc |= WPA_DRIVER_CAPA_ENC_CCMP;
  if (range.enc_capa & IW_ENC_CAPA_4WAY_HANDSHAKE) capa.flags |= WPA_DRIVER_FLAGS_4WAY_HANDSHAKE;
  capa.auth = WPA_DRIVER_AUTH_OPEN | WPA_DRIVER_AUTH_SHARED | WPA_DRIVER_AUTH_LEAP;
  // Wireless extensions scan for one SSID at a time, matching wextStartScan's use of only the
  // first.
  capa.max_scan_ssids = 1;
}

// The companion interface: "wifiN" beside "wlanN".
void findCompanion(wext_private* drv) {
  // Example: "wlan0" looks up "wifi0"; if it does not exist or the name does not start with
  // "wlan", ifindex2 stays 0 and only ifindex matches link messages.
  drv->ifindex2 = 0;
  if (strncmp(drv->ifname, "wlan", 4) != 0) return;
  char other[IFNAMSIZ + 1];
  snprintf(other, sizeof other, "wifi%s", drv->ifname + 4);
  drv->ifindex2 = static_cast<int>(if_nametoindex(other));
}

// Brings the interface up, flushes cached PMKSA entries, forces infrastructure mode, reads the
// range, drops any association and puts the link into dormant state. It runs both from open and
// when the interface comes back.
int finishSetup(wext_private* drv) {
  int startDisabled = 0;
  if (setIfUp(drv, 1) != 0) {
    // Failing to bring the interface up is fatal only when the radio is not rfkill-blocked; a
    // blocked radio goes on with the interface marked disabled.
    if (!drv->rfkill || !rfkill_watch_blocked(drv->rfkill)) return -1;
    startDisabled = 1;
  }
  pmksa(drv, IW_PMKSA_FLUSH, nullptr, nullptr);
  setMode(drv, IW_MODE_INFRA);
  readRange(drv);
  disconnect(drv);
  drv->ifindex = static_cast<int>(if_nametoindex(drv->ifname));
  findCompanion(drv);
  // Link mode 1 with operstate dormant keeps the link unusable until wextSetLinkState reports it
  // up.
  wext_kernel->link_set_oper(wext_kernel->ctx, drv->netlink, drv->ifindex, 1, IF_OPER_DORMANT);
  if (startDisabled) {
    drv->if_disabled = 1;
    eloop_add_timeout(0, 0, emitLater, drv, nullptr);
  }
  return 0;
}

// For this back-end's own interface, a removal is reported only once, and an addition only after a
// removal and when the name resolves again. Names of other interfaces are always passed on.
void statusCheck(wext_private* drv, const char* name, size_t len, int removed) {
  char ifname[100] = {};
  // Names longer than 99 bytes are cut so that the copy always ends in a zero.
  memcpy(ifname, name, len < sizeof ifname - 1 ? len : sizeof ifname - 1);
  if (strcmp(ifname, drv->ifname) == 0) {
    if (removed) {
      if (drv->if_removed) return;
      drv->if_removed = 1;
    } else {
      if (!drv->if_removed || if_nametoindex(drv->ifname) == 0) return;
      drv->if_removed = 0;
    }
  }
  // A name that belongs to another interface reaches here too, and its status is passed on.
  wpa_event_data data{};
  memcpy(data.interface_status.ifname, ifname, sizeof data.interface_status.ifname);
  data.interface_status.status = removed;
  emit(drv, WPA_EVENT_INTERFACE_STATUS, &data);
}

// Walks the attributes of a link message: each at least 4 bytes and within the message.
template <typename Fn>
void eachAttr(uint8_t* buf, size_t len, Fn fn) {
  size_t off = 0;
  while (len - off >= sizeof(rtattr)) {
    rtattr a;
    memcpy(&a, buf + off, sizeof a);
    // An attribute shorter than its header or longer than the rest ends the walk.
    if (a.rta_len < sizeof(rtattr) || a.rta_len > len - off) break;
    fn(a.rta_type, buf + off + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0));
    const size_t step = RTA_ALIGN(a.rta_len);
    // The step is the aligned length. When padding would pass the end, the walk stops after the
    // current attribute.
    if (step > len - off) break;
    off += step;
  }
}

// Compares the whole name, so "wlan0" does not match "wlan01".
bool namesIface(wext_private* drv, uint8_t* buf, size_t len) {
  bool found = false;
  eachAttr(buf, len, [&](unsigned type, const uint8_t* data, size_t dlen) {
    if (type != IFLA_IFNAME) return;
    const size_t n = strnlen(reinterpret_cast<const char*>(data), dlen);
    found = found || (n == strlen(drv->ifname) && memcmp(data, drv->ifname, n) == 0);
  });
  return found;
}

// Each name attribute in a removal message is handed to statusCheck as removed.
void dellink(void* ctx, ifinfomsg*, uint8_t* buf, size_t len) {
  auto* drv = static_cast<wext_private*>(ctx);
  eachAttr(buf, len, [&](unsigned type, const uint8_t* data, size_t dlen) {
    if (type == IFLA_IFNAME) statusCheck(drv, reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), dlen), 1);
  });
}

// A block needs no action here: the interface going down shows up as a link message.
void rfkillBlocked(void*) {}
// When unblocked, the interface is brought up again; the link message that follows reports it
// enabled.
void rfkillUnblocked(void* ctx) { setIfUp(static_cast<wext_private*>(ctx), 1); }

void wextClose(void* priv);

// Resources are taken in order: name, sysfs check, ioctl socket, netlink link, rfkill watch, then
// setup. Every failure releases what was taken before it.
void* wextOpen(void* ctx, const char* ifname) {
  auto* drv = static_cast<wext_private*>(wpa_alloc_zeroed(sizeof(wext_private)));
  if (!drv) return nullptr;
  drv->ioctl_sock = -1;
  drv->ctx = ctx;
  drv->event = wpa_driver_event_sink;
  // A name that does not fit IFNAMSIZ fails the open before anything else is allocated.
  if (wpa_os_ifname_copy(drv->ifname, ifname) != 0) {
    free(drv);
    return nullptr;
  }
  // A null sysfs root in the seam falls back to the system path; the same root is given to the
  // rfkill watcher.
  const char* sysfs = wext_kernel->sysfs_class ? wext_kernel->sysfs_class : "/sys/class";
  char path[512];
  snprintf(path, sizeof path, "%s/net/%s/phy80211", sysfs, drv->ifname);
  struct stat st;
  // The phy80211 entry marks a cfg80211 driver, which changes how disconnect and association set
  // the SSID; the radio's name comes from its name file with the newline removed.
  if (stat(path, &st) == 0) {
    drv->cfg80211 = 1;
    snprintf(path, sizeof path, "%s/net/%s/phy80211/name", sysfs, drv->ifname);
    if (FILE* f = fopen(path, "r")) {
      if (fgets(drv->phyname, sizeof drv->phyname, f)) drv->phyname[strcspn(drv->phyname, "\n")] = 0;
      fclose(f);
    }
  }
  drv->ioctl_sock = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  nl_link_handlers handlers{};
  handlers.ctx = drv;
  handlers.newlink = wext_newlink;
  handlers.dellink = dellink;
  // Both the socket and the netlink link are required. The ioctl socket is closed only if it was
  // opened.
  if (drv->ioctl_sock < 0 || !(drv->netlink = wext_kernel->link_open(wext_kernel->ctx, &handlers))) {
    if (drv->ioctl_sock >= 0) close(drv->ioctl_sock);
    free(drv);
    return nullptr;
  }
  rfkill_watch_set_paths(wext_kernel->rfkill_device, sysfs);
  drv->rfkill_cfg.ctx = drv;
  memcpy(drv->rfkill_cfg.ifname, drv->ifname, sizeof drv->rfkill_cfg.ifname);
  drv->rfkill_cfg.blocked_cb = rfkillBlocked;
  drv->rfkill_cfg.unblocked_cb = rfkillUnblocked;
  drv->rfkill = rfkill_watch_open(&drv->rfkill_cfg);
  if (finishSetup(drv) != 0) {
    rfkill_watch_close(drv->rfkill);
    wext_kernel->link_close(wext_kernel->ctx, drv->netlink);
    close(drv->ioctl_sock);
    free(drv);
    return nullptr;
  }
  // WPA support is enabled only after a successful setup; a kernel that rejects it does not fail
  // the open.
  setAuthParam(drv, IW_AUTH_WPA_ENABLED, 1);
  return drv;
}

// Teardown runs in reverse of open. Both time-outs are removed first, so no callback can run
// against the freed record.
void wextClose(void* priv) {
  auto* drv = static_cast<wext_private*>(priv);
  setAuthParam(drv, IW_AUTH_WPA_ENABLED, 0);
  eloop_remove_timeouts(scanTimeout, drv, ELOOP_ALL_CTX);
  eloop_remove_timeouts(emitLater, drv, ELOOP_ALL_CTX);
  disconnect(drv);
  // Link mode 0 with operstate up gives the link back to the kernel's normal handling.
  wext_kernel->link_set_oper(wext_kernel->ctx, drv->netlink, drv->ifindex, 0, IF_OPER_UP);
  wext_kernel->link_close(wext_kernel->ctx, drv->netlink);
  rfkill_watch_close(drv->rfkill);
  // The interface is left down.
  setIfUp(drv, 0);
  close(drv->ioctl_sock);
  dropAssocIes(drv);
  free(drv);
}

// The address is copied even when the request fails, so on failure the caller gets whatever the
// request held.
int wextReadBssid(void* priv, uint8_t* bssid) {
  auto* drv = static_cast<wext_private*>(priv);
  iwreq iwr;
  iwName(drv, &iwr);
  const int res = kio(drv, SIOCGIWAP, &iwr) == 0 ? 0 : -1;
  memcpy(bssid, iwr.u.ap_addr.sa_data, 6);
  return res;
}

// Reads into a 33-byte buffer and returns a length of at most 32.
int wextReadSsid(void* priv, uint8_t* ssid) {
  auto* drv = static_cast<wext_private*>(priv);
  uint8_t buf[33] = {};
  iwreq iwr;
  iwName(drv, &iwr);
  iwr.u.essid.pointer = buf;
  iwr.u.essid.length = 32;
  if (kio(drv, SIOCGIWESSID, &iwr) != 0) return -1;
  size_t len = iwr.u.essid.length > 32 ? 32 : iwr.u.essid.length;
  // Kernels of version 20 and earlier count the terminating zero, so one trailing zero is dropped.
  if (len > 0 && buf[len - 1] == 0 && drv->we_version_compiled <= 20) len--;
  memcpy(ssid, buf, len);
  return static_cast<int>(len);
}

// Builds an iw_encode_ext followed by the key bytes and sends it with the extended request. Index
// 0 goes out as 1 because the kernel's index field counts from 1.
int wextInstallKey(const char*, void* priv, int alg, const uint8_t* addr, int key_idx, int set_tx,
                   const uint8_t* seq, size_t seq_len, const uint8_t* key, size_t key_len) {
  auto* drv = static_cast<wext_private*>(priv);
  // A sequence longer than the kernel's field fails before anything is sent.
  if (seq_len > IW_ENCODE_SEQ_MAX_SIZE) return -1;
  static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  uint16_t extAlg;
  switch (alg) {
    case WPA_ALG_NONE: extAlg = IW_ENCODE_ALG_NONE; break;
    case WPA_ALG_WEP: extAlg = IW_ENCODE_ALG_WEP; break;
    case WPA_ALG_TKIP: extAlg = IW_ENCODE_ALG_TKIP; break;
    case WPA_ALG_CCMP: extAlg = IW_ENCODE_ALG_CCMP; break;
    case WPA_ALG_PMK: extAlg = IW_ENCODE_ALG_PMK; break;
    default: return -1;
  }
  const uint16_t flags = static_cast<uint16_t>(((key_idx + 1) & IW_ENCODE_INDEX) | IW_ENCODE_TEMP |
                                               (alg == WPA_ALG_NONE ? IW_ENCODE_DISABLED : 0));
  std::vector<uint8_t> buf(sizeof(iw_encode_ext) + key_len);
  iw_encode_ext ext{};
  // A null or broadcast address marks a group key; the request then carries the broadcast address.
  if (!addr || memcmp(addr, broadcast, 6) == 0) ext.ext_flags |= IW_ENCODE_EXT_GROUP_KEY;
  if (set_tx) ext.ext_flags |= IW_ENCODE_EXT_SET_TX_KEY;
  ext.addr.sa_family = ARPHRD_ETHER;
  memcpy(ext.addr.sa_data, addr ? addr : broadcast, 6);
  if (seq && seq_len) {
    ext.ext_flags |= IW_ENCODE_EXT_RX_SEQ_VALID;
    memcpy(ext.rx_seq, seq, seq_len);
  }
  ext.alg = extAlg;
  ext.key_len = static_cast<uint16_t>(key_len);
  memcpy(buf.data(), &ext, sizeof ext);
  if (key_len) memcpy(buf.data() + sizeof ext, key, key_len);
  iwreq iwr;
  iwName(drv, &iwr);
  iwr.u.encoding.flags = flags;
  iwr.u.encoding.pointer = buf.data();
  iwr.u.encoding.length = static_cast<uint16_t>(buf.size());
  int res = 0;
  // EOPNOTSUPP and ENODEV mean the extended request is missing, and only those two are retried the
  // old way.
  if (kio(drv, SIOCSIWENCODEEXT, &iwr) != 0) res = (errno == EOPNOTSUPP || errno == ENODEV) ? -2 : -1;
  // The old request cannot carry TKIP, CCMP or PMK keys, so those algorithms return -2.
  if (res != -2 || (alg != WPA_ALG_NONE && alg != WPA_ALG_WEP)) return res;
  // The kernel lacks the extended request: no key and WEP through the old one.
  iwName(drv, &iwr);
  // The old request sends the bare key with the same index and flags.
  iwr.u.encoding.flags = flags;
  iwr.u.encoding.pointer = const_cast<uint8_t*>(key);
  iwr.u.encoding.length = static_cast<uint16_t>(key_len);
  res = kio(drv, SIOCSIWENCODE, &iwr) == 0 ? 0 : -1;
  // A second request with no key data selects the index as the transmit key.
  if (alg == WPA_ALG_WEP && set_tx) {
    iwName(drv, &iwr);
    iwr.u.encoding.flags = flags;
    if (kio(drv, SIOCSIWENCODE, &iwr) != 0) res = -1;
  }
  return res;
}

// Enables or disables TKIP countermeasures through the auth parameter, with -2 when the kernel
// lacks it.
int wextSetTkipCountermeasures(void* priv, int enabled) {
  return setAuthParam(static_cast<wext_private*>(priv), IW_AUTH_TKIP_COUNTERMEASURES, enabled ? 1 : 0);
}

// The interface is disconnected whether or not the deauthentication request worked; the result is
// that of the request.
int wextSendDeauth(void* priv, const uint8_t* addr, uint16_t reason) {
  auto* drv = static_cast<wext_private*>(priv);
  iw_mlme mlme{};
  mlme.cmd = IW_MLME_DEAUTH;
  mlme.reason_code = reason;
  mlme.addr.sa_family = ARPHRD_ETHER;
  if (addr) memcpy(mlme.addr.sa_data, addr, 6);
  iwreq iwr;
  iwName(drv, &iwr);
  iwr.u.data.pointer = &mlme;
  iwr.u.data.length = sizeof mlme;
  const int res = kio(drv, SIOCSIWMLME, &iwr) == 0 ? 0 : -1;
  disconnect(drv);
  return res;
}

// Maps one cipher bit from the association request to the kernel value; a combination of bits, or
// an unknown bit, gives 0.
uint32_t cipherValue(unsigned cipher) {
  switch (cipher) {
    case 0x1: return IW_AUTH_CIPHER_NONE;
    case 0x2: return IW_AUTH_CIPHER_WEP40;
    case 0x4: return IW_AUTH_CIPHER_WEP104;
    case 0x8: return IW_AUTH_CIPHER_TKIP;
    case 0x10: return IW_AUTH_CIPHER_CCMP;
    default: return 0;
  }
}

// Suites 1 and 8 map to 802.1X and 2 to PSK; any other suite, 4 (none) included, sends 0.
uint32_t keyMgmtValue(unsigned suite) {
  switch (suite) {
    case 1:
    case 8: return IW_AUTH_KEY_MGMT_802_1X;
    case 2: return IW_AUTH_KEY_MGMT_PSK;
    default: return 0;
  }
}

// Sends every setting even after one fails, and returns -1 if any failed. The connecting SSID and
// BSSID requests go last because they start the association.
int wextStartAssociation(void* priv, wpa_assoc_params* params) {
  auto* drv = static_cast<wext_private*>(priv);
  int ret = 0;
  // Records a failure but passes the value through; -2 also counts as a failure here.
  auto step = [&ret](int res) {
    if (res < 0) ret = -1;
    return res;
  };
  // cfg80211 drivers are first given an empty SSID to drop any current association.
  if (drv->cfg80211) step(setSsid(drv, nullptr, 0));
  drv->use_crypt = params->drop_unencrypted;
  step(setAuthParam(drv, IW_AUTH_DROP_UNENCRYPTED, params->drop_unencrypted ? 1 : 0));
  // Only the open, shared and LEAP bits are kept; with none of them, open system is requested.
  const int alg = params->auth_alg & (WPA_DRIVER_AUTH_OPEN | WPA_DRIVER_AUTH_SHARED | WPA_DRIVER_AUTH_LEAP);
  const int algRes = setAuthParam(drv, IW_AUTH_80211_AUTH_ALG, alg ? alg : IW_AUTH_ALG_OPEN_SYSTEM);
  // A kernel without the algorithm parameter is not a failure: the old encode request below
  // carries the choice instead.
  drv->auth_alg_fallback = algRes == -2;
  if (algRes == -1) ret = -1;
  step(setMode(drv, params->mode == 0 ? IW_MODE_INFRA : IW_MODE_ADHOC));
  // In the fallback, shared key with encryption selects restricted mode, other algorithms with
  // encryption select open mode, and no encryption disables it.
  if (drv->auth_alg_fallback) {
    iwreq iwr;
    iwName(drv, &iwr);
    if (drv->use_crypt)
      iwr.u.encoding.flags = (params->auth_alg & WPA_DRIVER_AUTH_SHARED) ? IW_ENCODE_RESTRICTED : IW_ENCODE_OPEN;
    else
      iwr.u.encoding.flags = IW_ENCODE_DISABLED;
    if (kio(drv, SIOCSIWENCODE, &iwr) != 0) ret = -1;
  }
  // Without a BSSID the driver's choice is cleared so that it picks the access point.
  if (!params->bssid) step(setBssid(drv, nullptr));
  {
    iwreq iwr;
    iwName(drv, &iwr);
    // Sent even when empty, which clears any element left from an earlier association.
    iwr.u.data.pointer = const_cast<uint8_t*>(params->wpa_ie);
    iwr.u.data.length = static_cast<uint16_t>(params->wpa_ie_len);
    if (kio(drv, SIOCSIWGENIE, &iwr) != 0) ret = -1;
  }
  // The RSN bit wins over the WPA bit; with neither, WPA is disabled.
  const uint32_t version = (params->wpa_proto & 0x2)   ? IW_AUTH_WPA_VERSION_WPA2
                           : (params->wpa_proto & 0x1) ? IW_AUTH_WPA_VERSION_WPA
                                                       : IW_AUTH_WPA_VERSION_DISABLED;
  step(setAuthParam(drv, IW_AUTH_WPA_VERSION, version));
  step(setAuthParam(drv, IW_AUTH_CIPHER_PAIRWISE, cipherValue(params->pairwise_suite)));
  step(setAuthParam(drv, IW_AUTH_CIPHER_GROUP, cipherValue(params->group_suite)));
  step(setAuthParam(drv, IW_AUTH_KEY_MGMT, keyMgmtValue(params->key_mgmt_suite)));
  // Privacy is off only for a fully open network: suite 4, cipher none for pair and group, and
  // neither WPA nor RSN.
  const bool noPrivacy = params->key_mgmt_suite == 4 && params->pairwise_suite == 0x1 &&
                         params->group_suite == 0x1 && !(params->wpa_proto & 0x3);
  step(setAuthParam(drv, IW_AUTH_PRIVACY_INVOKED, noPrivacy ? 0 : 1));
  // A driver that runs the 4-way handshake itself gets the 32-byte PSK as a PMK key.
  if ((drv->capa.flags & WPA_DRIVER_FLAGS_4WAY_HANDSHAKE) && params->psk)
    step(wextInstallKey(drv->ifname, drv, WPA_ALG_PMK, nullptr, 0, 0, nullptr, 0, params->psk, 32));
  // Only 802.1X and PSK keying turn off unencrypted EAPOL reception.
  const bool eapolKeyed = params->key_mgmt_suite == 1 || params->key_mgmt_suite == 2;
  step(setAuthParam(drv, IW_AUTH_RX_UNENCRYPTED_EAPOL, eapolKeyed ? 0 : 1));
  if (params->freq.freq) {
    iwreq iwr;
    iwName(drv, &iwr);
    // Example: 2437 MHz becomes m=243700000 and e=1, which is 2437*10^6 Hz.
    iwr.u.freq.m = params->freq.freq * 100000;
    iwr.u.freq.e = 1;
    if (kio(drv, SIOCSIWFREQ, &iwr) != 0) ret = -1;
  }
  // Without cfg80211 the SSID goes first and the BSSID then pins the access point; with cfg80211
  // the BSSID must already be set when the SSID starts the association.
  if (!drv->cfg80211) {
    // Without cfg80211 the SSID starts the association and the BSSID picks the AP.
    step(setSsid(drv, params->ssid, params->ssid_len));
    if (params->bssid) step(setBssid(drv, params->bssid));
  } else {
    if (params->bssid) step(setBssid(drv, params->bssid));
    step(setSsid(drv, params->ssid, params->ssid_len));
  }
  return ret;
}

// Adds one PMKSA entry through the kernel's PMKSA request; remove and flush use the same request.
int wextPmkidAdd(void* priv, const uint8_t* bssid, const uint8_t* pmkid) {
  return pmksa(static_cast<wext_private*>(priv), IW_PMKSA_ADD, bssid, pmkid);
}
int wextPmkidRemove(void* priv, const uint8_t* bssid, const uint8_t* pmkid) {
  return pmksa(static_cast<wext_private*>(priv), IW_PMKSA_REMOVE, bssid, pmkid);
}
int wextPmkidFlush(void* priv) { return pmksa(static_cast<wext_private*>(priv), IW_PMKSA_FLUSH, nullptr, nullptr); }

// The capabilities come from readRange, and a driver with no usable range gives -1.
int wextQueryCapabilities(void* priv, wpa_driver_capabilities* capa) {
  auto* drv = static_cast<wext_private*>(priv);
  if (!drv->has_capability) return -1;
  *capa = drv->capa;
  return 0;
}

// operstate is kept so that wext_newlink can raise the link again; link mode -1 leaves the mode
// unchanged.
int wextSetLinkState(void* priv, int state) {
  auto* drv = static_cast<wext_private*>(priv);
  drv->operstate = state;
  return wext_kernel->link_set_oper(wext_kernel->ctx, drv->netlink, drv->ifindex, -1,
                                    state ? IF_OPER_UP : IF_OPER_DORMANT);
}

// Only the first SSID of the request is used. With none, a plain scan of everything is asked for.
int wextStartScan(void* priv, wpa_scan_params* request) {
  auto* drv = static_cast<wext_private*>(priv);
  iw_scan_req req{};
  iwreq iwr;
  iwName(drv, &iwr);
  if (request->num_ssids && request->ssids[0].ssid && request->ssids[0].ssid_len) {
    const size_t len = request->ssids[0].ssid_len;
    if (len > IW_ESSID_MAX_SIZE) return -1;
    req.essid_len = static_cast<uint8_t>(len);
    memcpy(req.essid, request->ssids[0].ssid, len);
    req.bssid.sa_family = ARPHRD_ETHER;
    memset(req.bssid.sa_data, 0xff, 6);
    iwr.u.data.pointer = &req;
    iwr.u.data.length = sizeof req;
    iwr.u.data.flags = IW_SCAN_THIS_ESSID;
  }
  // Whether or not the trigger worked, a time-out is armed that reports results later.
  const int res = kio(drv, SIOCSIWSCAN, &iwr) == 0 ? 0 : -1;
  // Not every driver reports the end of a scan: the time-out fetches the results anyway.
  eloop_remove_timeouts(scanTimeout, drv, drv->ctx);
  // 10 s until the driver has shown that it sends completion events, 30 s after that.
  eloop_add_timeout(drv->scan_complete_events ? 30 : 10, 0, scanTimeout, drv, drv->ctx);
  return res;
}

wpa_scan_result_list* wextFetchScanResults(void* priv) {
  auto* drv = static_cast<wext_private*>(priv);
  // Retries on E2BIG with a buffer twice as big, capped at 65535 because the length field is 16
  // bits: 4096, 8192, 16384, 32768, then 65535. Any other error, or E2BIG at the cap, gives null.
  size_t size = 4096;
  std::vector<uint8_t> buf;
  iwreq iwr;
  for (;;) {
    buf.assign(size, 0);
    iwName(drv, &iwr);
    iwr.u.data.pointer = buf.data();
    iwr.u.data.length = static_cast<uint16_t>(size);
    if (kio(drv, SIOCGIWSCAN, &iwr) == 0) break;
    if (errno != E2BIG || size >= 65535) return nullptr;
    size = size * 2 > 65535 ? 65535 : size * 2;
  }
  // The kernel's reported length is trusted only up to the buffer size.
  const size_t len = iwr.u.data.length < size ? iwr.u.data.length : size;
  auto* list = static_cast<wpa_scan_result_list*>(wpa_alloc_zeroed(sizeof(wpa_scan_result_list)));
  if (!list) return nullptr;
  wpa_os_rel_time(&list->fetch_time);
  // Returns the list with whatever results the parse managed to add, possibly none.
  wext_parse_scan_stream(buf.data(), len, drv->we_version_compiled, drv->max_level, list);
  return list;
}

// Empty unless open found a cfg80211 radio name.
const char* wextQueryRadioName(void* priv) { return static_cast<wext_private*>(priv)->phyname; }

// On failure the caller still gets the fill values: signal -9999, noise 9999 and channel width 6
// (unknown).
int wextPollSignal(void* priv, wpa_signal_info* signal) {
  auto* drv = static_cast<wext_private*>(priv);
  memset(signal, 0, sizeof *signal);
  signal->current_signal = -9999;
  signal->current_noise = 9999;
  signal->chanwidth = 6;
  iw_statistics stats{};
  iwreq iwr;
  iwName(drv, &iwr);
  iwr.u.data.pointer = &stats;
  iwr.u.data.length = sizeof stats;
  iwr.u.data.flags = 1;
  if (kio(drv, SIOCGIWSTATS, &iwr) != 0) return -1;
  signal->current_signal = stats.qual.level;
  signal->current_noise = stats.qual.noise;
  // In dBm mode the bytes are unsigned, so 256 is taken off. Example: 200 becomes -56.
  if (stats.qual.updated & IW_QUAL_DBM) {
    signal->current_signal -= 256;
    signal->current_noise -= 256;
  }
  return 0;
}

int wextStatusText(void* priv, char* buf, size_t buflen) {
  auto* drv = static_cast<wext_private*>(priv);
  ifreq ifr{};
  memcpy(ifr.ifr_name, drv->ifname, IFNAMSIZ);
  // Only an Ethernet-type hardware address is printed.
  if (kio(drv, SIOCGIFHWADDR, &ifr) != 0 || ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) return -1;
  const auto* a = reinterpret_cast<const uint8_t*>(ifr.ifr_hwaddr.sa_data);
  const int n = snprintf(buf, buflen, "ifindex=%d\nifname=%s\naddr=%02x:%02x:%02x:%02x:%02x:%02x\n", drv->ifindex,
                         drv->ifname, a[0], a[1], a[2], a[3], a[4], a[5]);
  // Text that does not fit gives 0 rather than a cut line.
  if (n < 0 || static_cast<size_t>(n) >= buflen) return 0;
  return n;
}

}  // namespace

// Handles each new-link message: moving to a new index when the interface comes back, reporting
// disabled and enabled, raising the link, then passing wireless event streams and names on.
void wext_newlink(void* ctx, ifinfomsg* ifi, uint8_t* buf, size_t len) {
  auto* drv = static_cast<wext_private*>(ctx);
  if (ifi->ifi_index != drv->ifindex && (!drv->ifindex2 || ifi->ifi_index != drv->ifindex2)) {
    // A message for an unknown index counts only when this interface was removed and the message
    // carries its name; the setup is then run again for the new index.
    if (!drv->if_removed || !namesIface(drv, buf, len)) return;
    // The interface came back under another index.
    drv->ifindex = static_cast<int>(if_nametoindex(drv->ifname));
    finishSetup(drv);
  }
  const unsigned flags = ifi->ifi_flags;
  // A down interface is reported disabled once, until it comes up again.
  if (!(flags & IFF_UP) && !drv->if_disabled) {
    drv->if_disabled = 1;
    emit(drv, WPA_EVENT_INTERFACE_DISABLED, nullptr);
  } else if (drv->if_disabled && (flags & IFF_UP) && !drv->if_removed) {
    char name[IFNAMSIZ];
    // When the index no longer has a name, the interface counts as enabled; otherwise it must
    // exist by name and really be up.
    const bool named = if_indextoname(static_cast<unsigned>(ifi->ifi_index), name) != nullptr;
    if (!named || (if_nametoindex(drv->ifname) != 0 && ifIsUp(drv) == 1)) {
      drv->if_disabled = 0;
      emit(drv, WPA_EVENT_INTERFACE_ENABLED, nullptr);
    }
  }
  // After wextSetLinkState(1), a carrier that is neither dormant nor running has its operstate set
  // to up again.
  if (drv->operstate == 1 && (flags & IFF_LOWER_UP) && !(flags & IFF_DORMANT) && !(flags & IFF_RUNNING))
    wext_kernel->link_set_oper(wext_kernel->ctx, drv->netlink, drv->ifindex, -1, IF_OPER_UP);
  // Wireless attributes carry event streams, and name attributes report the interface as added to
  // statusCheck.
  eachAttr(buf, len, [&](unsigned type, const uint8_t* data, size_t dlen) {
    if (type == IFLA_WIRELESS)
      wext_event_stream(drv, data, dlen);
    else if (type == IFLA_IFNAME)
      statusCheck(drv, reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), dlen), 0);
  });
}

// Operations not listed here are absent, so the core treats them as failures.
const wpa_driver_interface wpa_driver_wext_ops = {
    .name = "wext",
    .description = "Linux wireless extensions (generic)",
    .read_bssid = wextReadBssid,
    .read_ssid = wextReadSsid,
    .install_key = wextInstallKey,
    .open = wextOpen,
    .close = wextClose,
    .set_tkip_countermeasures = wextSetTkipCountermeasures,
    .send_deauth = wextSendDeauth,
    .start_association = wextStartAssociation,
    .pmkid_add = wextPmkidAdd,
    .pmkid_remove = wextPmkidRemove,
    .pmkid_flush = wextPmkidFlush,
    .query_capabilities = wextQueryCapabilities,
    .set_link_state = wextSetLinkState,
    .fetch_scan_results = wextFetchScanResults,
    .start_scan = wextStartScan,
    .query_radio_name = wextQueryRadioName,
    .poll_signal = wextPollSignal,
    .status_text = wextStatusText,
};
