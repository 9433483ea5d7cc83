#pragma once
// The `sim` back-end's fixture: the radio's capabilities, the access points it can hear and how
// each answers an association, read from a text of one directive a line ("#" starts a comment):
//   caps [flags=N] [enc=N] [keymgmt=N] [auth=N] [max_ssids=N] [scan_ms=N] [sched=S:M:P:I:N]
//        [ext_capab=HEX] [rrm=N]
//   ap NAME bssid=ADDR ssid="text"|ssid=HEX freq=MHz [hidden] [level=dBm] [noise=dBm] [qual=N]
//        [capab=N] [bint=N] [tsf=N] [age=ms] [tput=kb/s] [rate=N] [ie=HEX] [beacon_ie=HEX]
//   assoc NAME ok [authorized] [req_ie=HEX] [resp_ie=HEX] [wmm=HEX] | reject=STATUS [timeout] | silent
// Numbers are decimal or 0x hexadecimal. A plain parser over bytes with explicit lengths; the
// control socket feeds it single lines too (AP, ASSOC).
#include <cstddef>
#include <cstdint>

enum { SIM_MAX_APS = 64, SIM_MAX_IE = 512, SIM_MAX_EXT_CAPAB = 32 };

struct sim_caps {
  uint64_t flags;
  uint32_t enc;
  uint32_t key_mgmt;
  uint32_t auth;
  int max_ssids;
  int scan_ms;
  // Scheduled scan: SSIDs, match sets, plans, plan interval and iterations (all 0: none).
  int sched_ssids;
  int sched_match_sets;
  int sched_plans;
  unsigned sched_plan_interval;
  unsigned sched_plan_iterations;
  uint8_t ext_capab[SIM_MAX_EXT_CAPAB];
  size_t ext_capab_len;
  uint32_t rrm;  // radio-measurement capability bits (0x8: link measurement)
};

enum { SIM_ASSOC_OK = 0, SIM_ASSOC_REJECT = 1, SIM_ASSOC_SILENT = 2 };

struct sim_assoc_reply {
  int kind;
  int authorized;
  uint16_t status;  // reject
  int timeout;      // reject: the rejection stands for a time-out
  uint8_t req_ie[SIM_MAX_IE];
  size_t req_ie_len;
  uint8_t resp_ie[SIM_MAX_IE];
  size_t resp_ie_len;
  uint8_t wmm_info[8];  // the WMM information the association event carries
  size_t wmm_info_len;
};

struct sim_ap {
  char name[32];
  uint8_t bssid[6];
  uint8_t ssid[32];
  size_t ssid_len;
  int hidden;
  int freq;
  int level;
  int noise;
  int has_noise;
  int qual;
  int has_qual;
  uint16_t capab;
  uint16_t beacon_int;
  uint64_t tsf;
  int age;
  int tput;
  int rate;  // 500 kb/s units; 0: no rates element of its own
  uint8_t ie[SIM_MAX_IE];
  size_t ie_len;
  uint8_t beacon_ie[SIM_MAX_IE];
  size_t beacon_ie_len;
  sim_assoc_reply assoc;
};

struct sim_fixture {
  sim_caps caps;
  sim_ap aps[SIM_MAX_APS];
  size_t num_aps;
};

// The defaults: caps flags=0x0 enc=0x1f keymgmt=0xf auth=0x7 max_ssids=4 scan_ms=100, no APs.
void sim_fixture_init(sim_fixture* fixture);
// One directive (no line end needed). 0, or -1 with the fixture unchanged. An ap line replaces the
// AP of that name (keeping its assoc reply); an assoc line needs its AP.
int sim_fixture_apply_line(sim_fixture* fixture, const char* line, size_t len);
// A whole text: 0, or -1 with *bad_line (when given) the number of the first bad line (from 1).
int sim_fixture_parse(sim_fixture* fixture, const uint8_t* data, size_t len, int* bad_line);
sim_ap* sim_fixture_find_ap(sim_fixture* fixture, const char* name);
// 0, or -1 when there is no AP of that name.
int sim_fixture_remove_ap(sim_fixture* fixture, const char* name);
// The elements the AP answers with: an SSID element unless its `ie` holds one (empty for a hidden
// AP unless reveal_ssid), a supported-rates element with its single rate unless `ie` holds a rates
// element or it has no rate, then `ie`. The length, or 0 when room is short.
size_t sim_ap_elements(const sim_ap* ap, int reveal_ssid, uint8_t* out, size_t room);
