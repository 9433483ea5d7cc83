/*
 * Implements a simulated driver back-end for tests. simOpen builds one sim_private from the
 * driver_param words; a fixture file, loaded then or later, supplies the capabilities, the access
 * points, and how each AP answers association. Scans, association and scheduled-scan stop are
 * answered from eloop timers that raise events through wpa_driver_event_sink. Each operation is
 * recorded in the global sim_calls or in the per-instance log, and can be made to fail through the
 * fail list or sim_call_recorder. A control socket lets a test edit the fixture, move the signal
 * and clock, and inject arbitrary events.
 */
#include "sim/driver_sim.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/sim_ctrl.h"
#include "utils/eloop.h"
#include "utils/os.h"
#include "utils/text.h"

// Process-wide record of calls made through logged(): only the first 64 lines are stored, each cut
// to 96 bytes, but count keeps rising past 64 so a test can see how many calls there were.
sim_call_log sim_calls;
// When set, failing() calls it with the operation's record name before checking the fail list; a
// non-zero answer makes that operation fail.
int (*sim_call_recorder)(const char* name) = nullptr;

namespace {

// An event of the interface's back-end, to the back-ends' sink.
void raise(sim_private* sim, wpa_event_type event, wpa_event_data* data) {
  // Without a sink the event is dropped silently.
  if (wpa_driver_event_sink) wpa_driver_event_sink(sim->ctx, event, data);
}

// Reads a fixture file in place of the one held; a file that does not read or parse keeps the
// old one and says so.
void loadFixture(sim_private* sim, const char* path) {
  // The whole file is read in 4096-byte chunks before parsing. A fopen failure is carried through
  // as f == nullptr, so the error message can tell an unreadable file from a bad line.
  FILE* f = fopen(path, "rb");
  std::string text;
  char chunk[4096];
  size_t n;
  while (f && (n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  if (f) fclose(f);
  auto* fixture = static_cast<sim_fixture*>(malloc(sizeof(sim_fixture)));
  if (!fixture) return;
  sim_fixture_init(fixture);
  int bad = 0;
  // On failure the message prints whatever sim_fixture_parse left in bad, and the held fixture is
  // kept; a read failure prints 0.
  if (!f || sim_fixture_parse(fixture, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &bad) != 0) {
    fprintf(stderr, "sim: fixture %s: %s %d\n", path, f ? "bad line" : "cannot read", bad);
    free(fixture);
    return;
  }
  // The old fixture is freed only after the new one parsed, so pointers into it, such as those
  // handed out by simQueryExtCapabilities, die here.
  free(sim->fixture);
  sim->fixture = fixture;
  // The instance log is created with the first fixture that loads; until then logLine does nothing
  // and the LOG command answers FAIL.
  if (!sim->log) sim->log = static_cast<sim_log*>(wpa_alloc_zeroed(sizeof(sim_log)));
}

// Takes the words of a driver_param text into the private record.
void readWords(sim_private* sim, const char* param) {
  if (!param) return;
  const std::string text = param;
  size_t pos = 0;
  // Blanks and tabs separate the words; empty words and words without '=' are skipped, as are
  // unknown keys. Later words override earlier ones. fixture= loads at once, in word order.
  while (pos < text.size()) {
    const size_t end = std::min(text.find_first_of(" \t", pos), text.size());
    const std::string word = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "radio")
      wpa_str_copy_bounded(sim->radio, value.c_str(), sizeof sim->radio);
    else if (key == "ifname")
      wpa_str_copy_bounded(sim->ifname, value.c_str(), sizeof sim->ifname);
    else if (key == "flags") {
      // strtoull with base 0 accepts 0x-prefixed hex. flags_set keeps this value even when a
      // fixture is loaded, because simQueryCapabilities then skips the fixture's flags.
      sim->flags = strtoull(value.c_str(), nullptr, 0);
      sim->flags_set = 1;
    } else if (key == "fixture")
      loadFixture(sim, value.c_str());
    else if (key == "ctrl")
      wpa_str_copy_bounded(sim->ctrl_path, value.c_str(), sizeof sim->ctrl_path);
    else if (key == "fail")
      wpa_str_copy_bounded(sim->fail, value.c_str(), sizeof sim->fail);
    else if (key == "bssid")
      wpa_parse_mac(value.c_str(), sim->bssid);
    else if (key == "ssid")
      wpa_str_copy_bounded(sim->ssid, value.c_str(), sizeof sim->ssid);
    else if (key == "wowlan")
      sim->wowlan = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 0));
  }
}

// Records the call; 1 when the operation is to fail.
bool failing(const sim_private* sim, const char* record, const char* op) {
  // The recorder is asked first and always, so the call is counted even when the fail list alone
  // would fail it.
  const bool knob = sim_call_recorder && sim_call_recorder(record);
  // The fail list is comma-separated. Wrapping it and the name in commas matches whole names only,
  // e.g. fail=start_scan gives ",start_scan,", which contains ",start_scan," but not ",scan,".
  const std::string list = std::string(",") + (sim ? sim->fail : "") + ",";
  return knob || list.find(std::string(",") + op + ",") != std::string::npos;
}

// Declared ahead because the timers, loggers and the control handler are used before their
// definitions.
void scanStarted(void* eloop_ctx, void*);
void scanDone(void* eloop_ctx, void*);
void assocDone(void* eloop_ctx, void*);
void schedScanStopped(void* eloop_ctx, void*);
void logLine(sim_private* sim, const std::string& line);
std::string hexText(const uint8_t* data, size_t len);
std::string ssidList(const wpa_scan_ssid* ssids, size_t num);
std::string mac(const uint8_t* addr);
std::string simCommand(void* ctx, const std::string& cmd);

void* simOpen(void* ctx, const char* ifname) {
  // The allocation is zeroed, so bssid, ssid, the counters and every flag start at zero.
  auto* sim = static_cast<sim_private*>(wpa_alloc_zeroed(sizeof(sim_private)));
  if (!sim) return nullptr;
  sim->ctx = ctx;
  wpa_str_copy_bounded(sim->ifname, ifname, sizeof sim->ifname);
  // Defaults that poll_signal and rxMgmt report until a SIGNAL command changes them.
  sim->signal = -50;
  sim->noise = -95;
  // The param words may already load a fixture and its log, which is why the failure path below
  // frees both.
  if (wpa_driver_param_source) readWords(sim, wpa_driver_param_source(ctx));
  if (failing(sim, "sim.open", "open")) {
    free(sim->fixture);
    free(sim->log);
    free(sim);
    return nullptr;
  }
  // The control socket is opened only for an instance that survived the open check, with
  // simCommand as its handler.
  sim_ctrl_open(sim->ctrl_path, &sim->ctrl_sock, simCommand, sim);
  return sim;
}

void simClose(void* priv) {
  // Closing is recorded but cannot be made to fail.
  if (sim_call_recorder) sim_call_recorder("sim.close");
  auto* sim = static_cast<sim_private*>(priv);
  if (sim) {
    // All four timer kinds are cancelled, so no callback fires on the freed record.
    eloop_remove_timeouts(scanStarted, sim, ELOOP_ALL_CTX);
    eloop_remove_timeouts(scanDone, sim, ELOOP_ALL_CTX);
    eloop_remove_timeouts(assocDone, sim, ELOOP_ALL_CTX);
    eloop_remove_timeouts(schedScanStopped, sim, ELOOP_ALL_CTX);
    sim_ctrl_close(sim->ctrl_path, &sim->ctrl_sock);
    free(sim->fixture);
    free(sim->log);
  }
  free(priv);
}

int simApplyParam(void* priv, const char* param) {
  auto* sim = static_cast<sim_private*>(priv);
  // The words take effect before the failure check, so a failing apply_param still changes the
  // settings.
  readWords(sim, param);
  return failing(sim, "sim.apply_param", "apply_param") ? -1 : 0;
}

int simQueryCapabilities(void* priv, wpa_driver_capabilities* capa) {
  auto* sim = static_cast<sim_private*>(priv);
  if (failing(sim, "sim.query_capabilities", "query_capabilities")) return -1;
  // The defaults hold when no fixture is loaded: WEP and NONE ciphers, open authentication, no key
  // management and no scan limits.
  memset(capa, 0, sizeof *capa);
  capa->flags = sim->flags;
  capa->enc = WPA_DRIVER_CAPA_ENC_WEP40 | WPA_DRIVER_CAPA_ENC_WEP104 | WPA_DRIVER_CAPA_ENC_NONE;
  capa->auth = WPA_DRIVER_AUTH_OPEN;
  capa->wmm_ac_supported = 1;  // the traffic-stream operations exist
  auto* triggers = reinterpret_cast<uint8_t*>(&capa->wowlan_triggers);
  // Each byte of the triggers struct is treated as one flag: bit i of sim->wowlan sets byte i. For
  // example, wowlan=0x5 sets bytes 0 and 2 to 1.
  for (unsigned bit = 0; bit < sizeof capa->wowlan_triggers; bit++) triggers[bit] = (sim->wowlan >> bit) & 1;
  if (const sim_fixture* f = sim->fixture) {
    // The fixture overrides every field, except the flags when a flags= word set them.
    if (!sim->flags_set) capa->flags = f->caps.flags;
    capa->enc = f->caps.enc;
    capa->key_mgmt = f->caps.key_mgmt;
    capa->auth = f->caps.auth;
    capa->max_scan_ssids = f->caps.max_ssids;
    capa->sched_scan_supported = f->caps.sched_ssids > 0;
    capa->max_sched_scan_ssids = f->caps.sched_ssids;
    capa->max_match_sets = f->caps.sched_match_sets;
    capa->max_sched_scan_plans = static_cast<unsigned>(f->caps.sched_plans);
    capa->max_sched_scan_plan_interval = f->caps.sched_plan_interval;
    capa->max_sched_scan_plan_iterations = f->caps.sched_plan_iterations;
    capa->extended_capa_len = static_cast<uint32_t>(f->caps.ext_capab_len);
    capa->rrm_flags = f->caps.rrm;
    // Bit 0x1 is always reported with a fixture; 0x6 is added only when the fixture allows
    // scheduled scans.
    capa->mac_addr_rand_scan_supported = 0x1 | (capa->sched_scan_supported ? 0x6 : 0);
  }
  return 0;
}

const char* simQueryIfname(void* priv) { return static_cast<sim_private*>(priv)->ifname; }

const char* simQueryRadioName(void* priv) { return static_cast<sim_private*>(priv)->radio; }

int simApplyCountry(void* priv, const char*) {
  return failing(static_cast<sim_private*>(priv), "sim.apply_country", "apply_country") ? -1 : 0;
}

int simSetWowlanTriggers(void* priv, wpa_wowlan_triggers* triggers) {
  auto* sim = static_cast<sim_private*>(priv);
  const auto* set = reinterpret_cast<const uint8_t*>(triggers);
  unsigned mask = 0;
  // Inverse of the mapping in simQueryCapabilities: a non-zero byte i gives bit i. A null triggers
  // pointer gives mask 0.
  for (unsigned bit = 0; triggers && bit < sizeof *triggers; bit++) mask |= (set[bit] ? 1u : 0u) << bit;
  char text[48];
  snprintf(text, sizeof text, "set_wowlan_triggers wowlan=0x%x", mask);
  logLine(sim, text);
  return failing(sim, "sim.set_wowlan_triggers", "set_wowlan_triggers") ? -1 : 0;
}

std::string mac(const uint8_t* addr) {
  // A null address prints as "-", so optional addresses still log.
  if (!addr) return "-";
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
  return text;
}

// Keeps the line of a call with its arguments; the result of the operation.
int logged(sim_private* sim, const char* record, const char* op, const std::string& line) {
  // Unlike logLine, this record exists without a fixture and is shared by every instance.
  if (sim_calls.count < 64) wpa_str_copy_bounded(sim_calls.lines[sim_calls.count], line.c_str(), 96);
  sim_calls.count++;
  return failing(sim, record, op) ? -1 : 0;
}

int simReadBssid(void* priv, uint8_t* bssid) {
  auto* sim = static_cast<sim_private*>(priv);
  if (failing(sim, "sim.read_bssid", "read_bssid")) return -1;
  // All zero until the bssid= word, an association or an AP answer sets it; deauth and leave clear
  // it again.
  memcpy(bssid, sim->bssid, 6);
  return 0;
}

int simReadSsid(void* priv, uint8_t* ssid) {
  auto* sim = static_cast<sim_private*>(priv);
  if (failing(sim, "sim.read_ssid", "read_ssid")) return -1;
  // The SSID is held as a C string, so the returned length excludes the terminator and is 0 when
  // not associated.
  size_t len = strlen(sim->ssid);
  memcpy(ssid, sim->ssid, len);
  return static_cast<int>(len);
}

int simInstallKey(const char*, void* priv, int alg, const uint8_t* addr, int key_idx, int set_tx, const uint8_t* seq,
                  size_t seq_len, const uint8_t* key, size_t key_len) {
  auto* sim = static_cast<sim_private*>(priv);
  // The instance log gets the full sequence and key bytes in hex. The string is built only when a
  // log exists, while the global record gets just the key length.
  if (sim->log)
    logLine(sim, "install_key alg=" + std::to_string(alg) + " addr=" + mac(addr) + " idx=" + std::to_string(key_idx) +
                   " tx=" + std::to_string(set_tx) + " seq=" + (seq ? hexText(seq, seq_len) : "") +
                   " key=" + (key ? hexText(key, key_len) : ""));
  return logged(static_cast<sim_private*>(priv), "sim.install_key", "install_key",
                "install_key " + std::to_string(alg) + " " + mac(addr) + " " + std::to_string(key_idx) + " " +
                    std::to_string(key_len));
}

int simSendDeauth(void* priv, const uint8_t* addr, uint16_t reason) {
  auto* sim = static_cast<sim_private*>(priv);
  logLine(sim, "send_deauth addr=" + mac(addr) + " reason=" + std::to_string(reason));
  // The simulated association is dropped only in fixture mode; without a fixture, the bssid and
  // ssid given as param words stay.
  if (sim->fixture) {
    memset(sim->bssid, 0, 6);
    sim->ssid[0] = '\0';
  }
  return logged(static_cast<sim_private*>(priv), "sim.send_deauth", "send_deauth",
                "send_deauth " + mac(addr) + " " + std::to_string(reason));
}

int simSetMacAddr(void* priv, const uint8_t* addr) {
  return logged(static_cast<sim_private*>(priv), "sim.set_mac_addr", "set_mac_addr", "set_mac_addr " + mac(addr));
}

int simSetLinkState(void* priv, int state) {
  return logged(static_cast<sim_private*>(priv), "sim.set_link_state", "set_link_state",
                "set_link_state " + std::to_string(state));
}

int simSetAddrProtection(void* priv, const uint8_t* addr, int protect_type, int key_type) {
  return logged(static_cast<sim_private*>(priv), "sim.set_addr_protection", "set_addr_protection",
                "set_addr_protection " + mac(addr) + " " + std::to_string(protect_type) + " " +
                    std::to_string(key_type));
}

int simPmkidAdd(void* priv, const uint8_t* bssid, const uint8_t* pmkid) {
  auto* sim = static_cast<sim_private*>(priv);
  // The PMKID is logged as 16 bytes of hex.
  if (sim->log) logLine(sim, "pmkid_add bssid=" + mac(bssid) + " pmkid=" + (pmkid ? hexText(pmkid, 16) : ""));
  return logged(static_cast<sim_private*>(priv), "sim.pmkid_add", "pmkid_add", "pmkid_add " + mac(bssid));
}

int simPmkidRemove(void* priv, const uint8_t* bssid, const uint8_t* pmkid) {
  auto* sim = static_cast<sim_private*>(priv);
  if (sim->log) logLine(sim, "pmkid_remove bssid=" + mac(bssid) + " pmkid=" + (pmkid ? hexText(pmkid, 16) : ""));
  return logged(static_cast<sim_private*>(priv), "sim.pmkid_remove", "pmkid_remove", "pmkid_remove " + mac(bssid));
}

int simPmkidFlush(void* priv) {
  return logged(static_cast<sim_private*>(priv), "sim.pmkid_flush", "pmkid_flush", "pmkid_flush");
}

int simSetTkipCountermeasures(void* priv, int enabled) {
  // Countermeasures go to both the instance log and the global record.
  logLine(static_cast<sim_private*>(priv), "set_tkip_countermeasures enabled=" + std::to_string(enabled));
  return logged(static_cast<sim_private*>(priv), "sim.set_tkip_countermeasures", "set_tkip_countermeasures",
                "set_tkip_countermeasures " + std::to_string(enabled));
}

void logLine(sim_private* sim, const std::string& line) {
  if (!sim->log) return;
  // At most 128 lines of up to 512 bytes are stored; count keeps rising, and LOG prints only the
  // stored ones.
  if (sim->log->count < 128) wpa_str_copy_bounded(sim->log->lines[sim->log->count], line.c_str(), 512);
  sim->log->count++;
}

std::string hexText(const uint8_t* data, size_t len) {
  // One spare byte is given to wpa_bin_to_hex and then cut off. For example, bytes ab 01 become
  // "ab01".
  std::string out(len * 2 + 1, '\0');
  wpa_bin_to_hex(out.data(), out.size(), data, len);
  out.resize(len * 2);
  return out;
}

void scanStarted(void* eloop_ctx, void*) {
  auto* sim = static_cast<sim_private*>(eloop_ctx);
  raise(sim, WPA_EVENT_SCAN_STARTED, nullptr);
}

void scanDone(void* eloop_ctx, void*) {
  auto* sim = static_cast<sim_private*>(eloop_ctx);
  // scan_running is cleared before raising, so a handler of the results event can start the next
  // scan at once.
  sim->scan_running = 0;
  raise(sim, WPA_EVENT_SCAN_RESULTS, nullptr);
}

// Logs the request, keeps what it asks for and raises its events from timers. One scan at a time.
int simStartScan(void* priv, wpa_scan_params* request) {
  auto* sim = static_cast<sim_private*>(priv);
  if (failing(sim, "sim.start_scan", "start_scan") || !sim->fixture || sim->scan_running) return -1;
  // SCANFAIL n makes the next n otherwise acceptable starts fail, one per call, each leaving a log
  // line.
  if (sim->scan_failures > 0) {
    sim->scan_failures--;
    logLine(sim, "start_scan failed");
    return -1;
  }
  sim_scan_request& scan = sim->scan;
  scan = {};
  std::string freqs;
  const std::string ssids = ssidList(request->ssids, request->num_ssids);
  // At most 16 SSIDs are kept; a null SSID or one longer than 32 bytes is kept as length 0, which
  // reaches() treats as a wildcard.
  for (size_t i = 0; i < request->num_ssids && i < 16; i++) {
    const wpa_scan_ssid& s = request->ssids[i];
    const size_t len = s.ssid && s.ssid_len <= 32 ? s.ssid_len : 0;
    if (len) memcpy(scan.ssids[scan.num_ssids], s.ssid, len);
    scan.ssid_lens[scan.num_ssids++] = len;
  }
  // The frequency list ends at its first 0, and at most 64 are kept; none means every frequency.
  for (const int* f = request->freqs; f && *f && scan.num_freqs < 64; f++) {
    scan.freqs[scan.num_freqs++] = *f;
    freqs += (scan.num_freqs > 1 ? "," : "") + std::to_string(*f);
  }
  scan.flags = request->flags;
  char flags[16];
  snprintf(flags, sizeof flags, "0x%x", request->flags);
  // The extra elements (extended capabilities, WPS) only when the request carries some.
  const std::string ies = request->extra_ies && request->extra_ies_len
                              ? " ie=" + hexText(request->extra_ies, request->extra_ies_len)
                              : std::string();
  logLine(sim, "start_scan ssids=" + ssids + " freqs=" + freqs + " flags=" + flags + ies);
  sim->scan_running = 1;
  // scanStarted is due at once, on the next eloop pass, and scanDone after the fixture's scan_ms.
  // For example, 1500 ms becomes 1 s plus 500000 us. Results are computed only at fetch time, so
  // fixture changes made before the fetch show up.
  eloop_add_timeout(0, 0, scanStarted, sim, nullptr);
  const int ms = sim->fixture->caps.scan_ms;
  eloop_add_timeout(ms / 1000, (ms % 1000) * 1000, scanDone, sim, nullptr);
  return 0;
}

// A scan running now ends at once with its results; -1 when none runs.
int simAbortScan(void* priv) {
  auto* sim = static_cast<sim_private*>(priv);
  // The abort is logged before the checks, so rejected aborts appear in the log too.
  logLine(sim, "abort_scan");
  if (failing(sim, "sim.abort_scan", "abort_scan") || !sim->fixture || !sim->scan_running) return -1;
  // The pending scanDone is replaced by an immediate one; scan_running stays set until it fires.
  eloop_remove_timeouts(scanDone, sim, nullptr);
  eloop_add_timeout(0, 0, scanDone, sim, nullptr);
  return 0;
}

std::string ssidList(const wpa_scan_ssid* ssids, size_t num) {
  std::string out;
  for (size_t i = 0; i < num && i < 16; i++) {
    // Wildcards and rejected SSIDs print as "*", others as hex; at most 16 are listed.
    const size_t len = ssids[i].ssid && ssids[i].ssid_len <= 32 ? ssids[i].ssid_len : 0;
    out += (i ? "," : "") + (len ? hexText(ssids[i].ssid, len) : std::string("*"));
  }
  return out;
}

// Keeps what a scheduled scan asks for in the LOG; it finds nothing by itself.
int simStartSchedScan(void* priv, wpa_scan_params* request) {
  auto* sim = static_cast<sim_private*>(priv);
  std::string match, plans;
  for (size_t i = 0; i < request->num_filter_ssids; i++)
    match += (i ? "," : "") + hexText(request->filter_ssids[i].ssid, std::min<size_t>(request->filter_ssids[i].ssid_len, 32));
  for (size_t i = 0; i < request->sched_scan_plans_num; i++)
    plans += (i ? "," : "") + std::to_string(request->sched_scan_plans[i].interval) + ":" +
             std::to_string(request->sched_scan_plans[i].iterations);
  // Logged before the checks, so a refused scheduled scan still leaves its line.
  logLine(sim, "start_sched_scan ssids=" + ssidList(request->ssids, request->num_ssids) + " match=" + match +
                   " plans=" + plans);
  if (failing(sim, "sim.start_sched_scan", "start_sched_scan") || !sim->fixture || sim->sched_running) return -1;
  // Only the running flag is set: no results or match events are ever raised for a scheduled scan.
  sim->sched_running = 1;
  return 0;
}

void schedScanStopped(void* eloop_ctx, void*) {
  auto* sim = static_cast<sim_private*>(eloop_ctx);
  raise(sim, WPA_EVENT_SCHED_SCAN_STOPPED, nullptr);
}

int simStopSchedScan(void* priv) {
  auto* sim = static_cast<sim_private*>(priv);
  logLine(sim, "stop_sched_scan");
  if (failing(sim, "sim.stop_sched_scan", "stop_sched_scan") || !sim->sched_running) return -1;
  sim->sched_running = 0;
  // The stopped event comes from a timer, after this call has returned.
  eloop_add_timeout(0, 0, schedScanStopped, sim, nullptr);
  return 0;
}

// The fixture's extended capabilities, every bit of them known to the back-end.
int simQueryExtCapabilities(void* priv, int, const uint8_t** ext_capa, const uint8_t** ext_capa_mask,
                            unsigned* ext_capa_len) {
  auto* sim = static_cast<sim_private*>(priv);
  if (!sim->fixture || !sim->fixture->caps.ext_capab_len) return -1;
  // Refilled on every call; the returned pointers stay valid while this fixture and this instance
  // live.
  memset(sim->ext_capab_mask, 0xff, sizeof sim->ext_capab_mask);
  *ext_capa = sim->fixture->caps.ext_capab;
  *ext_capa_mask = sim->ext_capab_mask;
  *ext_capa_len = static_cast<unsigned>(sim->fixture->caps.ext_capab_len);
  return 0;
}

// Whether the last request reaches the AP, and whether it named the AP's SSID.
bool reaches(const sim_scan_request& scan, const sim_ap& ap, bool* named) {
  // With no frequencies every AP's frequency matches; otherwise the AP's must be listed.
  bool freqOk = scan.num_freqs == 0;
  for (size_t i = 0; i < scan.num_freqs && !freqOk; i++) freqOk = scan.freqs[i] == ap.freq;
  if (!freqOk) return false;
  bool wildcard = scan.num_ssids == 0;
  *named = false;
  // A zero-length entry makes the request a wildcard; named is set only by an exact SSID match and
  // is passed on to sim_ap_elements. For example, a request for only "net1" does not reach an AP
  // named "net2".
  for (size_t i = 0; i < scan.num_ssids; i++) {
    if (scan.ssid_lens[i] == 0)
      wildcard = true;
    else if (scan.ssid_lens[i] == ap.ssid_len && memcmp(scan.ssids[i], ap.ssid, ap.ssid_len) == 0)
      *named = true;
  }
  return wildcard || *named;
}

wpa_scan_result_list* simFetchScanResults(void* priv) {
  auto* sim = static_cast<sim_private*>(priv);
  if (failing(sim, "sim.fetch_scan_results", "fetch_scan_results") || !sim->fixture) return nullptr;
  auto* list = static_cast<wpa_scan_result_list*>(wpa_alloc_zeroed(sizeof(wpa_scan_result_list)));
  if (!list) return nullptr;
  wpa_os_rel_time(&list->fetch_time);
  const sim_fixture& f = *sim->fixture;
  // At least one slot is allocated, so a fixture with no APs still returns a non-null, empty
  // array.
  list->res = static_cast<wpa_scan_result**>(calloc(f.num_aps ? f.num_aps : 1, sizeof(wpa_scan_result*)));
  if (!list->res) {
    free(list);
    return nullptr;
  }
  uint8_t ies[3 * SIM_MAX_IE];
  for (size_t i = 0; i < f.num_aps; i++) {
    const sim_ap& ap = f.aps[i];
    bool named = false;
    if (!reaches(sim->scan, ap, &named)) continue;
    const size_t len = sim_ap_elements(&ap, named, ies, sizeof ies);
    // Each result carries its elements directly after the struct: first the generated ones, then
    // the beacon elements.
    auto* r = static_cast<wpa_scan_result*>(calloc(1, sizeof(wpa_scan_result) + len + ap.beacon_ie_len));
    // An allocation failure ends the walk but returns the results gathered so far.
    if (!r) break;
    memcpy(r->bssid, ap.bssid, 6);
    // Levels are reported in dBm; noise and quality are marked invalid when the AP line gave none.
    r->flags = WPA_SCAN_LEVEL_DBM | (ap.has_noise ? 0 : WPA_SCAN_NOISE_INVALID) | (ap.has_qual ? 0 : WPA_SCAN_QUAL_INVALID);
    r->freq = ap.freq;
    r->beacon_int = ap.beacon_int;
    r->caps = ap.capab;
    r->qual = ap.qual;
    r->noise = ap.noise;
    r->level = ap.level;
    r->tsf = ap.tsf;
    r->age = ap.age;
    r->est_throughput = ap.tput;
    r->ie_len = static_cast<uint32_t>(len);
    r->beacon_ie_len = static_cast<uint32_t>(ap.beacon_ie_len);
    auto* out = reinterpret_cast<uint8_t*>(r + 1);
    memcpy(out, ies, len);
    if (ap.beacon_ie_len) memcpy(out + len, ap.beacon_ie, ap.beacon_ie_len);
    list->res[list->num++] = r;
  }
  return list;
}

std::string hex32(unsigned v) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", v);
  return text;
}

sim_ap* apByBssid(sim_private* sim, const uint8_t* bssid, const uint8_t* ssid, size_t ssid_len) {
  if (!sim->fixture) return nullptr;
  for (size_t i = 0; i < sim->fixture->num_aps; i++) {
    sim_ap& ap = sim->fixture->aps[i];
    // With a bssid only the bssid is compared; without one, the SSID must match in length and
    // bytes. The first match wins, and a null bssid with a null ssid matches nothing.
    if (bssid ? memcmp(ap.bssid, bssid, 6) == 0
              : ssid && ap.ssid_len == ssid_len && memcmp(ap.ssid, ssid, ssid_len) == 0)
      return &ap;
  }
  return nullptr;
}

// Logs the request and answers it, from a timer, as the AP's assoc line says.
int simStartAssociation(void* priv, wpa_assoc_params* p) {
  auto* sim = static_cast<sim_private*>(priv);
  if (failing(sim, "sim.start_association", "start_association") || !sim->fixture) return -1;
  // Everything the request carries is logged, including the 32-byte PSK and the passphrase.
  logLine(sim, "start_association bssid=" + mac(p->bssid) + " ssid=" + (p->ssid ? hexText(p->ssid, p->ssid_len) : "") +
                   " freq=" + std::to_string(p->freq.freq) + " proto=" + hex32(p->wpa_proto) +
                   " pairwise=" + hex32(p->pairwise_suite) + " group=" + hex32(p->group_suite) +
                   " key_mgmt=" + hex32(p->key_mgmt_suite) + " auth_alg=" + hex32(static_cast<unsigned>(p->auth_alg)) +
                   " mode=" + std::to_string(p->mode) + " ie=" + (p->wpa_ie ? hexText(p->wpa_ie, p->wpa_ie_len) : "") +
                   " privacy=" + std::to_string(p->drop_unencrypted) + " psk=" + (p->psk ? hexText(p->psk, 32) : "") +
                   " passphrase=" + (p->passphrase ? p->passphrase : ""));
  // The AP is found by bssid, else by bssid_hint, else by SSID.
  const sim_ap* ap = apByBssid(sim, p->bssid ? p->bssid : p->bssid_hint, p->ssid, p->ssid_len);
  // Only the latest request is answered: any earlier pending answer is cancelled and its target
  // cleared.
  eloop_remove_timeouts(assocDone, sim, ELOOP_ALL_CTX);
  memset(sim->pending_bssid, 0, 6);
  if (!ap) return 0;  // nobody answers: the supplicant's timer ends the attempt
  memcpy(sim->pending_bssid, ap->bssid, 6);
  eloop_add_timeout(0, 0, assocDone, sim, nullptr);
  return 0;
}

void assocDone(void* eloop_ctx, void*) {
  auto* sim = static_cast<sim_private*>(eloop_ctx);
  // The AP is looked up again when the timer fires, so one removed by AP-DEL in the meantime gets
  // no answer.
  const sim_ap* ap = apByBssid(sim, sim->pending_bssid, nullptr, 0);
  if (!ap) return;
  const sim_assoc_reply& reply = ap->assoc;
  wpa_event_data data{};
  if (reply.kind == SIM_ASSOC_SILENT) return;
  if (reply.kind == SIM_ASSOC_REJECT) {
    uint8_t bssid[6];
    // The bssid is copied to the stack so the event does not point into the fixture.
    memcpy(bssid, ap->bssid, 6);
    data.assoc_reject.bssid = bssid;
    data.assoc_reject.status_code = reply.status;
    data.assoc_reject.timed_out = reply.timeout;
    raise(sim, WPA_EVENT_ASSOC_REJECT, &data);
    return;
  }
  // Association succeeds here: read_bssid, read_ssid and poll_signal now report this AP.
  memcpy(sim->bssid, ap->bssid, 6);
  memcpy(sim->ssid, ap->ssid, ap->ssid_len);
  sim->ssid[ap->ssid_len] = '\0';
  // Without any payload field the event is raised with null data.
  const bool payload = reply.authorized || reply.req_ie_len || reply.resp_ie_len || reply.wmm_info_len;
  if (!payload) {
    raise(sim, WPA_EVENT_ASSOC, nullptr);
    return;
  }
  // The reply is copied: the handler may change the fixture through the control socket.
  sim_assoc_reply copy = reply;
  data.assoc_info.req_ies = copy.req_ie_len ? copy.req_ie : nullptr;
  data.assoc_info.req_ies_len = copy.req_ie_len;
  data.assoc_info.resp_ies = copy.resp_ie_len ? copy.resp_ie : nullptr;
  data.assoc_info.resp_ies_len = copy.resp_ie_len;
  // ap is still read after the handler-facing copy was made, but before raise.
  data.assoc_info.freq = static_cast<unsigned>(ap->freq);
  data.assoc_info.authorized = copy.authorized;
  data.assoc_info.wmm_info = copy.wmm_info_len ? copy.wmm_info : nullptr;
  data.assoc_info.wmm_info_len = copy.wmm_info_len;
  raise(sim, WPA_EVENT_ASSOC, &data);
}

int simSendActionFrame(void* priv, unsigned freq, unsigned wait, const uint8_t* dst, const uint8_t* src,
                       const uint8_t* bssid, const uint8_t* data, size_t data_len, int no_cck) {
  auto* sim = static_cast<sim_private*>(priv);
  // The frame is only logged; nothing is ever delivered or answered.
  logLine(sim, "send_action_frame freq=" + std::to_string(freq) + " wait=" + std::to_string(wait) + " dst=" + mac(dst) +
                   " src=" + mac(src) + " bssid=" + mac(bssid) + " no_cck=" + std::to_string(no_cck) +
                   " data=" + (data ? hexText(data, data_len) : ""));
  return failing(sim, "sim.send_action_frame", "send_action_frame") ? -1 : 0;
}

int simAddTrafficStream(void* priv, uint8_t tsid, const uint8_t* addr, uint8_t user_priority, uint16_t admitted_time) {
  auto* sim = static_cast<sim_private*>(priv);
  logLine(sim, "add_traffic_stream tsid=" + std::to_string(tsid) + " addr=" + mac(addr) + " up=" +
                   std::to_string(user_priority) + " admitted_time=" + std::to_string(admitted_time));
  return failing(sim, "sim.add_traffic_stream", "add_traffic_stream") ? -1 : 0;
}

int simDelTrafficStream(void* priv, uint8_t tsid, const uint8_t* addr) {
  auto* sim = static_cast<sim_private*>(priv);
  logLine(sim, "del_traffic_stream tsid=" + std::to_string(tsid) + " addr=" + mac(addr));
  return failing(sim, "sim.del_traffic_stream", "del_traffic_stream") ? -1 : 0;
}

int simConfigureSignalMonitor(void* priv, int threshold, int hysteresis) {
  auto* sim = static_cast<sim_private*>(priv);
  logLine(sim, "configure_signal_monitor threshold=" + std::to_string(threshold) +
                   " hysteresis=" + std::to_string(hysteresis));
  // Without a fixture there is no radio whose signal could be watched.
  if (failing(sim, "sim.configure_signal_monitor", "configure_signal_monitor") || !sim->fixture) return -1;
  // A threshold of 0 disables the above-threshold flag in poll_signal and signalStep.
  sim->signal_threshold = threshold;
  return 0;
}

int simPollSignal(void* priv, wpa_signal_info* signal) {
  auto* sim = static_cast<sim_private*>(priv);
  if (failing(sim, "sim.poll_signal", "poll_signal") || !sim->fixture) return -1;
  // The frequency is filled only while the current bssid matches a fixture AP; otherwise it is
  // left as the caller had it.
  const sim_ap* ap = apByBssid(sim, sim->bssid, nullptr, 0);
  if (ap) signal->frequency = static_cast<unsigned>(ap->freq);
  signal->current_signal = sim->signal;
  signal->avg_signal = sim->signal;
  signal->current_noise = sim->noise;
  // For example, threshold -70 and signal -50 give 1; threshold 0 always gives 0.
  signal->above_threshold = sim->signal_threshold && sim->signal >= sim->signal_threshold;
  return 0;
}

// A signal step: kept for poll_signal and, with a monitor threshold set, raised as a signal change
// whose flag says whether the level is at or above the threshold.
void signalStep(sim_private* sim, int level, int noise) {
  sim->signal = level;
  sim->noise = noise;
  wpa_event_data data{};
  data.signal_change.current_signal = level;
  data.signal_change.current_noise = noise;
  data.signal_change.above_threshold = sim->signal_threshold && level >= sim->signal_threshold;
  // The event is raised on every step, with or without a threshold.
  raise(sim, WPA_EVENT_SIGNAL_CHANGE, &data);
}

// RXMGMT HEX: a received management frame.
bool rxMgmt(sim_private* sim, const std::string& hex) {
  // The hex must be non-empty and even-length, and the frame at most 2304 bytes.
  if (hex.empty() || hex.size() % 2 || hex.size() > 2 * 2304) return false;
  std::string frame(hex.size() / 2, '\0');
  if (wpa_hex_to_bin(hex.c_str(), reinterpret_cast<uint8_t*>(frame.data()), frame.size()) != 0) return false;
  wpa_event_data data{};
  // The frame buffer lives until raise returns, so handlers must copy what they keep.
  data.rx_mgmt.frame = reinterpret_cast<const uint8_t*>(frame.data());
  data.rx_mgmt.frame_len = frame.size();
  data.rx_mgmt.ssi_signal = sim->signal;
  raise(sim, WPA_EVENT_RX_MGMT, &data);
  return true;
}

// ---- The control socket: one datagram a command, one reply ("OK", "FAIL" or the data).


// DEAUTH r [local] / DISASSOC r [local].
bool leave(sim_private* sim, wpa_event_type event, const std::string& args) {
  long long reason;
  const size_t blank = args.find(' ');
  const std::string number = args.substr(0, blank);
  const std::string rest = blank == std::string::npos ? "" : args.substr(blank + 1);
  // The reason must be at most 6 characters, and the only accepted second word is "local". For
  // example, "3 local" gives reason 3, locally generated.
  if (number.empty() || number.size() > 6 || (!rest.empty() && rest != "local")) return false;
  char* end = nullptr;
  reason = strtoll(number.c_str(), &end, 10);
  // Decimal only, 0 to 65535; trailing characters fail.
  if (*end || reason < 0 || reason > 0xffff) return false;
  wpa_event_data data{};
  auto& info = event == WPA_EVENT_DEAUTH ? data.deauth_info : data.disassoc_info;
  info.reason_code = static_cast<uint16_t>(reason);
  info.locally_generated = rest == "local";
  // The association is dropped before the event is raised, so handlers already see no bssid.
  memset(sim->bssid, 0, 6);
  sim->ssid[0] = '\0';
  raise(sim, event, &data);
  return true;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    // Splits at single spaces and drops empty pieces, so repeated blanks are harmless.
    const size_t end = std::min(text.find(' ', pos), text.size());
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool number(const std::string& text, long low, long high, long* out) {
  if (text.empty() || text.size() > 12) return false;
  char* end = nullptr;
  *out = strtol(text.c_str(), &end, 0);
  // Base 0 accepts hex and octal, and the whole text must parse. For example, "0x10" gives 16 and
  // "010" gives 8; the bounds are inclusive.
  return !*end && *out >= low && *out <= high;
}

// EVENT n [field=value ...]: the fields fill the payload of that event (reason, local, unicast,
// bssid, status, timeout, signal, noise, above, txrate, init, type, alpha2, freq, authorized,
// req_ie, resp_ie, external); without fields the event has no payload.
bool eventCommand(sim_private* sim, const std::string& args) {
  std::vector<std::string> w = words(args);
  long n;
  // The event number must be 0 to 1000; with no fields the event carries null data.
  if (w.empty() || !number(w[0], 0, 1000, &n)) return false;
  if (w.size() == 1) {
    raise(sim, static_cast<wpa_event_type>(n), nullptr);
    return true;
  }
  wpa_event_data data{};
  uint8_t bssid[6] = {0};
  std::vector<uint8_t> req, resp;
  bool haveBssid = false;
  for (size_t i = 1; i < w.size(); i++) {
    const size_t eq = w[i].find('=');
    if (eq == std::string::npos) return false;
    const std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
    long v = 0;
    // Every value is tried as a number in ±100000; only bssid, req_ie, resp_ie and alpha2 may be
    // non-numeric.
    const bool isNumber = number(value, -100000, 100000, &v);
    if (key == "bssid") {
      if (wpa_parse_mac(value.c_str(), bssid) != 0) return false;
      haveBssid = true;
    } else if (key == "req_ie" || key == "resp_ie") {
      std::vector<uint8_t>& out = key == "req_ie" ? req : resp;
      out.resize(value.size() / 2);
      // Odd-length or non-hex values fail the whole command.
      if (value.size() % 2 || wpa_hex_to_bin(value.c_str(), out.data(), out.size()) != 0) return false;
    } else if (key == "alpha2") {
      if (value.size() != 2) return false;
      // Two characters plus their terminator are copied.
      memcpy(data.channel_list_changed.alpha2, value.c_str(), 3);
    } else if (!isNumber) {
      return false;
    } else if (key == "reason") {
      data.deauth_info.reason_code = static_cast<uint16_t>(v);
    } else if (key == "local") {
      data.deauth_info.locally_generated = v != 0;
    } else if (key == "unicast") {
      data.michael_mic_failure.unicast = v != 0;
    } else if (key == "status") {
      data.assoc_reject.status_code = static_cast<uint16_t>(v);
    } else if (key == "timeout") {
      data.assoc_reject.timed_out = v != 0;
    } else if (key == "signal") {
      data.signal_change.current_signal = static_cast<int>(v);
    } else if (key == "noise") {
      data.signal_change.current_noise = static_cast<int>(v);
    } else if (key == "above") {
      data.signal_change.above_threshold = v != 0;
    } else if (key == "txrate") {
      data.signal_change.current_txrate = static_cast<int>(v);
    } else if (key == "init") {
      data.channel_list_changed.initiator = static_cast<int>(v);
    } else if (key == "type") {
      data.channel_list_changed.type = static_cast<int>(v);
    } else if (key == "freq") {
      data.assoc_info.freq = static_cast<unsigned>(v);
    } else if (key == "authorized") {
      data.assoc_info.authorized = v != 0;
    } else if (key == "external") {
      data.scan_info.external_scan = v != 0;
    } else {
      return false;
    }
  }
  // The pointers are set after the loop and point at locals, which outlive the raise below; empty
  // IE values are left unset.
  if (haveBssid) data.assoc_reject.bssid = bssid;
  if (!req.empty()) {
    data.assoc_info.req_ies = req.data();
    data.assoc_info.req_ies_len = req.size();
  }
  if (!resp.empty()) {
    data.assoc_info.resp_ies = resp.data();
    data.assoc_info.resp_ies_len = resp.size();
  }
  raise(sim, static_cast<wpa_event_type>(n), &data);
  return true;
}

std::string command(sim_private* sim, const std::string& cmd) {
  const size_t blank = cmd.find(' ');
  // The verb is the text up to the first space and the arguments everything after it.
  const std::string verb = cmd.substr(0, blank);
  const std::string args = blank == std::string::npos ? "" : cmd.substr(blank + 1);
  if (verb == "LOG") {
    if (!sim->log) return "FAIL";
    // "LOG clear" empties the log; any other argument just prints every stored line, each ending
    // in a newline.
    if (args == "clear") {
      sim->log->count = 0;
      return "OK";
    }
    std::string out;
    for (int i = 0; i < sim->log->count && i < 128; i++) out += std::string(sim->log->lines[i]) + "\n";
    return out;
  }
  if (verb == "AP" || verb == "ASSOC") {
    if (!sim->fixture) return "FAIL";
    // The line is fed to the fixture parser with the same prefix a fixture file line has.
    const std::string line = (verb == "AP" ? "ap " : "assoc ") + args;
    return sim_fixture_apply_line(sim->fixture, line.data(), line.size()) == 0 ? "OK" : "FAIL";
  }
  if (verb == "AP-DEL") return sim->fixture && sim_fixture_remove_ap(sim->fixture, args.c_str()) == 0 ? "OK" : "FAIL";
  if (verb == "EVENT") return eventCommand(sim, args) ? "OK" : "FAIL";
  if (verb == "SIGNAL") {
    std::vector<std::string> w = words(args);
    // Noise defaults to -95 when only the level is given; both must lie in -200 to 200.
    long level, noise = -95;
    if (w.empty() || w.size() > 2 || !number(w[0], -200, 200, &level) ||
        (w.size() == 2 && !number(w[1], -200, 200, &noise)))
      return "FAIL";
    signalStep(sim, static_cast<int>(level), static_cast<int>(noise));
    return "OK";
  }
  if (verb == "IFDOWN" || verb == "IFUP") {
    if (!args.empty()) return "FAIL";
    raise(sim, verb == "IFDOWN" ? WPA_EVENT_INTERFACE_DISABLED : WPA_EVENT_INTERFACE_ENABLED, nullptr);
    return "OK";
  }
  if (verb == "REGDOM") {
    std::vector<std::string> w = words(args);
    long init, type;
    // Takes initiator and type (0 to 255), plus an optional two-character country.
    if (w.size() < 2 || w.size() > 3 || !number(w[0], 0, 255, &init) || !number(w[1], 0, 255, &type) ||
        (w.size() == 3 && w[2].size() != 2))
      return "FAIL";
    wpa_event_data data{};
    data.channel_list_changed.initiator = static_cast<int>(init);
    data.channel_list_changed.type = static_cast<int>(type);
    if (w.size() == 3) memcpy(data.channel_list_changed.alpha2, w[2].c_str(), 3);
    raise(sim, WPA_EVENT_CHANNEL_LIST_CHANGED, &data);
    return "OK";
  }
  if (verb == "SCANFAIL") {
    long n;
    // 0 to 1000 failures; 0 clears any pending ones.
    if (!number(args, 0, 1000, &n)) return "FAIL";
    sim->scan_failures = static_cast<int>(n);
    return "OK";
  }
  if (verb == "CLOCK") {
    long seconds;
    // hold or run switches the relative clock; a number advances it by 1 to 86400 seconds, passed
    // on in microseconds.
    if (args == "hold" || args == "run") {
      wpa_os_hold_rel_time(args == "hold");
    } else if (number(args, 1, 86400, &seconds)) {
      wpa_os_advance_rel_time(seconds * 1000000LL);
    } else {
      return "FAIL";
    }
    return "OK";
  }
  if (verb == "RXMGMT") return rxMgmt(sim, args) ? "OK" : "FAIL";
  if (verb == "DEAUTH") return leave(sim, WPA_EVENT_DEAUTH, args) ? "OK" : "FAIL";
  if (verb == "DISASSOC") return leave(sim, WPA_EVENT_DISASSOC, args) ? "OK" : "FAIL";
  if (verb == "MIC") {
    // Only "unicast" or "group" is accepted.
    if (args != "unicast" && args != "group") return "FAIL";
    wpa_event_data data{};
    data.michael_mic_failure.unicast = args == "unicast";
    raise(sim, WPA_EVENT_MICHAEL_MIC_FAILURE, &data);
    return "OK";
  }
  // Unknown verbs answer FAIL.
  return "FAIL";
}

// Adapter from the control socket's context pointer to this instance.
std::string simCommand(void* ctx, const std::string& cmd) { return command(static_cast<sim_private*>(ctx), cmd); }

}  // namespace

// The operations table; each op left out stays null.
const wpa_driver_interface wpa_driver_sim_ops = {
    .name = "sim",
    .description = "Simulated back-end for tests",
    .read_bssid = simReadBssid,
    .read_ssid = simReadSsid,
    .install_key = simInstallKey,
    .open = simOpen,
    .close = simClose,
    .apply_param = simApplyParam,
    .set_tkip_countermeasures = simSetTkipCountermeasures,
    .send_deauth = simSendDeauth,
    .start_association = simStartAssociation,
    .pmkid_add = simPmkidAdd,
    .pmkid_remove = simPmkidRemove,
    .pmkid_flush = simPmkidFlush,
    .query_capabilities = simQueryCapabilities,
    .query_ifname = simQueryIfname,
    .set_link_state = simSetLinkState,
    .set_addr_protection = simSetAddrProtection,
    .fetch_scan_results = simFetchScanResults,
    .apply_country = simApplyCountry,
    .start_scan = simStartScan,
    .send_action_frame = simSendActionFrame,
    .configure_signal_monitor = simConfigureSignalMonitor,
    .query_radio_name = simQueryRadioName,
    .set_wowlan_triggers = simSetWowlanTriggers,
    .poll_signal = simPollSignal,
    .start_sched_scan = simStartSchedScan,
    .stop_sched_scan = simStopSchedScan,
    .add_traffic_stream = simAddTrafficStream,
    .del_traffic_stream = simDelTrafficStream,
    .set_mac_addr = simSetMacAddr,
    .abort_scan = simAbortScan,
    .query_ext_capabilities = simQueryExtCapabilities,
};

// A null-terminated list of the back-ends tests can select by name.
const wpa_driver_interface* const wpa_test_drivers[] = {&wpa_driver_wext_ops, &wpa_driver_wired_ops,
                                                        &wpa_driver_sim_ops, nullptr};
