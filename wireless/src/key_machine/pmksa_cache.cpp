// The PMKSA cache (entries sorted by expiration, with expiry and reauthentication timers on the
// event loop's clock) and RSN pre-authentication: candidates from scans, an 802.1X exchange with a
// neighbouring access point over ethertype 0x88C7, and its PMK stored in the cache.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "l2_packet/l2_packet.h"
#include "key_machine/key_machine_internal.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "utils/os.h"

// Keeps pairwise master key security associations in a singly linked list sorted by expiration,
// and uses RSN pre-authentication to fill it for neighbouring access points. Entries enter through
// pmksa_insert_entry or pmksa_clone_opportunistic. Both end in addEntry, which deduplicates per
// authenticator, evicts when the cache is full and links the entry in order. Every release goes
// through releaseEntry, which notifies the driver and then free_notice before wiping. Two
// event-loop timers follow the list head, and scheduleTimers rearms them after each head change.
// Pre-authentication runs one EAPOL machine at a time; scan candidates wait in a priority-ordered
// list.
struct pmksa_cache {
  pmksa_entry* pmksa;  // ascending expiration
  // Number of linked entries: linkEntry raises it, releaseEntry lowers it, and addEntry compares
  // it with PMKSA_CACHE_MAX_ENTRIES.
  int count;
  // Owner key machine. Its callback table gets the add and remove PMKID notices, and its cur_pmksa
  // and bssid steer eviction and the reauthentication timer.
  wpa_key_machine* sm;
  // Called by releaseEntry with PMKSA_EXPIRE, PMKSA_REPLACE or PMKSA_FREE while the entry is still
  // readable, just before it is wiped.
  void (*free_notice)(pmksa_entry* entry, void* ctx, int reason);
  void* ctx;
};

namespace {

#define MACSTR "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC2STR(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// Seconds on the relative clock, so expirations are not moved by wall-clock changes.
int64_t now() {
  wpa_os_time t{};
  wpa_os_rel_time(&t);
  return t.sec;
}

void expiryTimer(void* eloop_ctx, void*);
void reauthTimer(void* eloop_ctx, void*);

// Both timers are removed first, so at most one of each is pending per cache. An empty list leaves
// none.
void scheduleTimers(pmksa_cache* cache) {
  eloop_remove_timeouts(expiryTimer, cache, nullptr);
  eloop_remove_timeouts(reauthTimer, cache, nullptr);
  if (!cache->pmksa) return;
  const int64_t t = now();
  int64_t sec = cache->pmksa->expiration - t;
  if (sec < 0) sec = 0;
  // One second is added because expiryTimer releases entries whose expiration is at or before now.
  // With expiration 100 and now 90, the timer fires in 11 s, at 101, and the head is released.
  eloop_add_timeout(static_cast<int>(sec + 1), 0, expiryTimer, cache, nullptr);
  wpa_key_machine* sm = cache->sm;
  // The reauthentication timer is armed only when there is a current entry or an entry for the
  // current BSSID.
  pmksa_entry* entry = sm->cur_pmksa ? sm->cur_pmksa : pmksa_find(cache, sm->bssid, nullptr, nullptr);
  if (entry) {
    sec = cache->pmksa->reauth_time - t;
    if (sec < 0) sec = 0;
    eloop_add_timeout(static_cast<int>(sec), 0, reauthTimer, cache, nullptr);
  }
}

// The caller must already have unlinked the entry. The driver notice and free_notice both run
// before the wipe, because wpa_pmksa_free_notice compares the entry's address and PMK.
void releaseEntry(pmksa_cache* cache, pmksa_entry* entry, int reason) {
  wpa_key_machine* sm = cache->sm;
  if (sm->cb && sm->cb->remove_pmkid) sm->cb->remove_pmkid(sm->cb->ctx, entry->aa, entry->pmkid);
  cache->count--;
  cache->free_notice(entry, cache->ctx, reason);
  wpa_clear_free(entry, sizeof *entry);
}

void expiryTimer(void* eloop_ctx, void*) {
  auto* cache = static_cast<pmksa_cache*>(eloop_ctx);
  const int64_t t = now();
  // Because the list is sorted, expired entries are all at the head, and the loop stops at the
  // first one still valid.
  while (cache->pmksa && cache->pmksa->expiration <= t) {
    pmksa_entry* entry = cache->pmksa;
    cache->pmksa = entry->next;
    releaseEntry(cache, entry, PMKSA_EXPIRE);
  }
  scheduleTimers(cache);
}

void reauthTimer(void* eloop_ctx, void*) {
  auto* cache = static_cast<pmksa_cache*>(eloop_ctx);
  // Clearing the current entry means the next association does not reuse the cached PMK while the
  // EAPOL machine reauthenticates.
  cache->sm->cur_pmksa = nullptr;
  eapol_reauthenticate(cache->sm->eapol);
}

// Links an entry in expiration order (after entries of the same expiration).
void linkEntry(pmksa_cache* cache, pmksa_entry* entry) {
  // The walk stops at the first later expiration. With expirations 10, 20, 30, a new 20 goes
  // between the existing 20 and 30.
  pmksa_entry* prev = nullptr;
  for (pmksa_entry* pos = cache->pmksa; pos && pos->expiration <= entry->expiration; pos = pos->next) prev = pos;
  if (prev) {
    entry->next = prev->next;
    prev->next = entry;
  } else {
    entry->next = cache->pmksa;
    cache->pmksa = entry;
    // Only a new head changes when the timers must fire, so only this branch reschedules.
    scheduleTimers(cache);
  }
  cache->count++;
  wpa_key_machine* sm = cache->sm;
  if (sm->cb && sm->cb->add_pmkid) sm->cb->add_pmkid(sm->cb->ctx, entry->aa, entry->pmkid);
}

// Unlinks without touching count or timers; an entry that is not in the list is left as it is.
void unlinkEntry(pmksa_cache* cache, pmksa_entry* entry) {
  for (pmksa_entry** pos = &cache->pmksa; *pos; pos = &(*pos)->next) {
    if (*pos == entry) {
      *pos = entry->next;
      return;
    }
  }
}

bool samePmk(const pmksa_entry* e, const uint8_t* pmk, size_t pmk_len) {
  return e->pmk_len == pmk_len && wpa_const_time_compare(e->pmk, pmk, pmk_len) == 0;
}

bool isZero(const uint8_t* a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }

}  // namespace

pmksa_cache* pmksa_create(wpa_key_machine* owner, void (*free_notice)(pmksa_entry* entry, void* ctx, int reason),
                          void* ctx) {
  auto* cache = static_cast<pmksa_cache*>(wpa_alloc_zeroed(sizeof(pmksa_cache)));
  if (!cache) return nullptr;
  cache->sm = owner;
  cache->free_notice = free_notice;
  cache->ctx = ctx;
  return cache;
}

void pmksa_destroy(pmksa_cache* cache) {
  if (!cache) return;
  pmksa_entry* entry = cache->pmksa;
  while (entry) {
    pmksa_entry* next = entry->next;
    wpa_clear_free(entry, sizeof *entry);
    entry = next;
  }
  eloop_remove_timeouts(expiryTimer, cache, nullptr);
  eloop_remove_timeouts(reauthTimer, cache, nullptr);
  free(cache);
}

int pmksa_count(pmksa_cache* cache) { return cache ? cache->count : 0; }

namespace {

// Steps after an entry is made: an identical entry for the authenticator wins, another one is
// replaced, a full cache makes room, then the entry goes in its place.
pmksa_entry* addEntry(pmksa_cache* cache, pmksa_entry* entry) {
  // Only the first entry with the same authenticator address is examined, and at most one is
  // replaced.
  wpa_key_machine* sm = cache->sm;
  for (pmksa_entry* pos = cache->pmksa; pos; pos = pos->next) {
    if (memcmp(pos->aa, entry->aa, 6) != 0) continue;
    if (samePmk(pos, entry->pmk, entry->pmk_len) &&
        wpa_const_time_compare(pos->pmkid, entry->pmkid, WPA_PMKID_LEN) == 0) {
      // The new copy is wiped and the existing entry is returned, so callers may get back a
      // different pointer than the one they built.
      wpa_clear_free(entry, sizeof *entry);
      return pos;
    }
    unlinkEntry(cache, pos);
    // The old PMK is read here, before releaseEntry wipes it. For a non-opportunistic entry, any
    // other entry of the new network with that PMK is dropped as well.
    if (!pos->opportunistic) pmksa_remove_for_network(cache, entry->network, pos->pmk, pos->pmk_len);
    releaseEntry(cache, pos, PMKSA_REPLACE);
    break;
  }
  if (cache->count >= PMKSA_CACHE_MAX_ENTRIES && cache->pmksa) {
    pmksa_entry* victim = cache->pmksa;
    // The current association's entry is never the victim, even when it expires first; the next
    // entry is evicted instead.
    if (victim == sm->cur_pmksa) victim = victim->next;
    if (victim) {
      unlinkEntry(cache, victim);
      releaseEntry(cache, victim, PMKSA_FREE);
    }
  }
  linkEntry(cache, entry);
  return entry;
}

pmksa_entry* newEntry(pmksa_cache* cache, const uint8_t* pmk, size_t pmk_len, const uint8_t* aa, wpa_network* network,
                      int key_mgmt) {
  auto* entry = static_cast<pmksa_entry*>(wpa_alloc_zeroed(sizeof(pmksa_entry)));
  if (!entry) return nullptr;
  memcpy(entry->pmk, pmk, pmk_len);
  entry->pmk_len = pmk_len;
  const int64_t t = now();
  entry->expiration = t + cache->sm->pmk_lifetime;
  // The product is taken in 64 bits before dividing. With lifetime 43200 and threshold 70,
  // reauth_time is now plus 30240.
  entry->reauth_time = t + static_cast<int64_t>(cache->sm->pmk_lifetime) * cache->sm->reauth_threshold / 100;
  entry->key_mgmt = key_mgmt;
  memcpy(entry->aa, aa, 6);
  entry->network = network;
  return entry;
}

}  // namespace

pmksa_entry* pmksa_insert_entry(pmksa_cache* cache, const uint8_t* pmk, size_t pmk_len, const uint8_t* pmkid,
                                const uint8_t* kck, size_t kck_len, const uint8_t* aa, const uint8_t* spa,
                                wpa_network* network, int key_mgmt) {
  (void)kck_len;
  // PMKs longer than 48 bytes are rejected before any copy into the entry.
  if (!cache || !pmk || !aa || pmk_len > 48) return nullptr;
  const bool suiteB = key_mgmt & WPA_KEY_MGMT_SUITE_B_PAIR;
  if (suiteB && !kck) return nullptr;
  pmksa_entry* entry = newEntry(cache, pmk, pmk_len, aa, network, key_mgmt);
  if (!entry) return nullptr;
  // A given PMKID wins. Otherwise one is derived from PMK, AA and SPA, except for Suite B; with
  // neither, the zeroed PMKID remains.
  if (pmkid)
    memcpy(entry->pmkid, pmkid, WPA_PMKID_LEN);
  else if (!suiteB && spa)
    wpa_compute_pmkid(pmk, pmk_len, aa, spa, entry->pmkid);
  return addEntry(cache, entry);
}

// Each null argument matches anything. The first match is the one expiring soonest, so with all
// nulls the result is the list head.
pmksa_entry* pmksa_find(pmksa_cache* cache, const uint8_t* aa, const uint8_t* pmkid, wpa_network* network) {
  if (!cache) return nullptr;
  for (pmksa_entry* e = cache->pmksa; e; e = e->next) {
    if ((!aa || memcmp(e->aa, aa, 6) == 0) && (!pmkid || memcmp(e->pmkid, pmkid, WPA_PMKID_LEN) == 0) &&
        (!network || e->network == network))
      return e;
  }
  return nullptr;
}

pmksa_entry* pmksa_clone_opportunistic(pmksa_cache* cache, wpa_network* network, const uint8_t* aa) {
  if (!cache || !network || !aa) return nullptr;
  // The PMK comes from the first entry of the same network for any authenticator.
  pmksa_entry* source = pmksa_find(cache, nullptr, nullptr, network);
  if (!source) return nullptr;
  pmksa_entry* entry = newEntry(cache, source->pmk, source->pmk_len, aa, network, source->key_mgmt);
  if (!entry) return nullptr;
  wpa_compute_pmkid(entry->pmk, entry->pmk_len, aa, cache->sm->own_addr, entry->pmkid);
  // The clone keeps the source's expiration, so it is not kept past the PMK it copies.
  entry->expiration = source->expiration;
  entry->opportunistic = 1;
  return addEntry(cache, entry);
}

void pmksa_remove_for_network(pmksa_cache* cache, wpa_network* network, const uint8_t* pmk, size_t pmk_len) {
  if (!cache) return;
  bool removed = false;
  pmksa_entry** pos = &cache->pmksa;
  while (*pos) {
    pmksa_entry* e = *pos;
    // A null network matches all networks and a null PMK matches every PMK; with both null the
    // cache is emptied.
    if ((!network || e->network == network) && (!pmk || samePmk(e, pmk, pmk_len))) {
      *pos = e->next;
      releaseEntry(cache, e, PMKSA_FREE);
      removed = true;
    } else {
      pos = &e->next;
    }
  }
  // Timers are rearmed only when something was removed, since the head may have changed.
  if (removed) scheduleTimers(cache);
}

int pmksa_write_list(pmksa_cache* cache, char* buf, size_t size) {
  if (!cache || !buf || size == 0) return 0;
  size_t used = 0;
  // Each piece is copied with its terminator, so buf stays a terminated string. A piece that would
  // leave no room for the terminator is refused, and output stops at the last whole piece.
  auto put = [&](const char* text) {
    const size_t n = strlen(text);
    if (n >= size - used) return false;
    memcpy(buf + used, text, n + 1);
    used += n;
    return true;
  };
  if (!put("Index / AA / PMKID / expiration (in seconds) / opportunistic\n")) {
    buf[0] = '\0';
    return 0;
  }
  const int64_t t = now();
  int index = 1;
  for (pmksa_entry* e = cache->pmksa; e; e = e->next, index++) {
    char piece[64];
    snprintf(piece, sizeof piece, "%d " MACSTR " ", index, MAC2STR(e->aa));
    if (!put(piece)) break;
    // Each byte writes two hex digits plus a terminator that the next byte overwrites.
    for (int i = 0; i < WPA_PMKID_LEN; i++) snprintf(piece + 2 * i, 3, "%02x", e->pmkid[i]);
    if (!put(piece)) break;
    // The expiration is printed as seconds remaining from now.
    snprintf(piece, sizeof piece, " %d %d\n", static_cast<int>(e->expiration - t), e->opportunistic);
    if (!put(piece)) break;
  }
  // Characters written, not counting the terminator.
  return static_cast<int>(used);
}

void wpa_pmksa_free_notice(pmksa_entry* entry, void* ctx, int reason) {
  auto* sm = static_cast<wpa_key_machine*>(ctx);
  bool deauth = false;
  if (entry == sm->cur_pmksa) {
    sm->cur_pmksa = nullptr;
    // A replacement takes over the association, so the key is kept and there is no
    // deauthentication.
    if (reason == PMKSA_REPLACE) return;
    deauth = true;
  } else if (reason == PMKSA_EXPIRE && samePmk(entry, sm->pmk, sm->pmk_len)) {
    deauth = true;
  }
  if (!deauth) return;
  wpa_wipe(sm->pmk, sizeof sm->pmk);
  if (sm->cb && sm->cb->deauthenticate) sm->cb->deauthenticate(sm->cb->ctx, 1);
}

int wpa_select_current_pmksa(wpa_key_machine* sm, const uint8_t* pmkid, const uint8_t* bssid, wpa_network* network,
                             int try_opportunistic) {
  if (!sm) return -1;
  sm->cur_pmksa = nullptr;
  // Lookups run in this order: by PMKID, then by BSSID, then an opportunistic clone for the BSSID.
  // All are limited to the given network when one is given.
  if (pmkid) sm->cur_pmksa = pmksa_find(sm->pmksa, nullptr, pmkid, network);
  if (!sm->cur_pmksa && bssid) sm->cur_pmksa = pmksa_find(sm->pmksa, bssid, nullptr, network);
  if (!sm->cur_pmksa && try_opportunistic && bssid)
    sm->cur_pmksa = pmksa_clone_opportunistic(sm->pmksa, network, bssid);
  return sm->cur_pmksa ? 0 : -1;
}

// ---- Pre-authentication.

namespace {

// Armed by rsn_preauth_start for sa_timeout seconds; on expiry the session is torn down and the
// next candidate is tried.
void preauthTimeout(void* eloop_ctx, void*) {
  auto* sm = static_cast<wpa_key_machine*>(eloop_ctx);
  wpa_km_message(sm, WPA_MSG_INFO, "RSN: pre-authentication with " MACSTR " timed out", MAC2STR(sm->preauth_bssid));
  rsn_preauth_stop(sm);
  rsn_process_preauth_candidates(sm);
}

void preauthReceive(void* ctx, const uint8_t* src, const uint8_t* buf, size_t len) {
  auto* sm = static_cast<wpa_key_machine*>(ctx);
  // A zeroed preauth_bssid means no session, since rsn_preauth_stop clears it. Frames from any
  // other source are ignored.
  if (!sm->preauth_eapol || isZero(sm->preauth_bssid) || memcmp(sm->preauth_bssid, src, 6) != 0) return;
  eapol_receive(sm->preauth_eapol, src, buf, len);
}

int preauthSend(void* ctx, int type, const uint8_t* buf, size_t len) {
  auto* sm = static_cast<wpa_key_machine*>(ctx);
  // The length must fit the 16-bit field passed to alloc_eapol.
  if (!sm->l2_preauth || !sm->cb->alloc_eapol || len > 0xffff) return -1;
  size_t msg_len = 0;
  void* pos = nullptr;
  uint8_t* msg =
      sm->cb->alloc_eapol(sm->cb->ctx, static_cast<uint8_t>(type), buf, static_cast<uint16_t>(len), &msg_len, &pos);
  if (!msg) return -1;
  // The built frame always goes to the pre-authentication target and is freed whatever the send
  // returns.
  const int ret = l2_packet_transmit(sm->l2_preauth, sm->preauth_bssid, L2_PACKET_ETH_P_RSN_PREAUTH, msg, msg_len);
  free(msg);
  return ret;
}

void preauthDone(eapol_machine* eapol, int result, void* ctx) {
  auto* sm = static_cast<wpa_key_machine*>(ctx);
  bool success = result == EAPOL_RESULT_SUCCESS;
  if (success) {
    uint8_t pmk[32];
    size_t len = 32;
    // A 32-byte key is tried first, then a 16-byte one, and the first success sets len.
    int res = eapol_get_key(eapol, pmk, len);
    if (res) {
      len = 16;
      res = eapol_get_key(eapol, pmk, len);
    }
    if (res == 0) {
      // The new entry keeps its own PMK; the key machine's PMK (bytes and length) stays that of
      // the current association.
      pmksa_insert_entry(sm->pmksa, pmk, len, nullptr, nullptr, 0, sm->preauth_bssid, sm->own_addr,
                         sm->network.network, WPA_KEY_MGMT_IEEE8021X);
    } else {
      wpa_km_message(sm, WPA_MSG_INFO, "RSN: failed to get master session key from pre-auth EAPOL state machines");
      success = false;
    }
    // The key is wiped from the stack on both outcomes.
    wpa_wipe(pmk, sizeof pmk);
  }
  wpa_km_message(sm, WPA_MSG_INFO, "RSN: pre-authentication with " MACSTR " %s", MAC2STR(sm->preauth_bssid),
                 success ? "completed successfully" : "failed");
  rsn_preauth_stop(sm);
  rsn_process_preauth_candidates(sm);
}

}  // namespace

int rsn_preauth_start(wpa_key_machine* sm, const uint8_t* bssid, eap_peer_config* config) {
  if (!sm || !bssid) return -1;
  // Only one pre-authentication at a time; a second start returns -1 until rsn_preauth_stop runs.
  if (sm->preauth_eapol) return -1;
  wpa_km_message(sm, WPA_MSG_DEBUG, "RSN: starting pre-authentication with " MACSTR, MAC2STR(bssid));
  sm->l2_preauth = l2_packet_open(sm->ifname ? sm->ifname : "", sm->own_addr, L2_PACKET_ETH_P_RSN_PREAUTH,
                                  preauthReceive, sm, 0);
  if (!sm->l2_preauth) return -2;
  // With a bridge, a second socket on the bridge feeds the same receive handler.
  if (sm->bridge_ifname && sm->bridge_ifname[0]) {
    sm->l2_preauth_br = l2_packet_open(sm->bridge_ifname, sm->own_addr, L2_PACKET_ETH_P_RSN_PREAUTH, preauthReceive,
                                       sm, 0);
    if (!sm->l2_preauth_br) {
      l2_packet_close(sm->l2_preauth);
      sm->l2_preauth = nullptr;
      return -2;
    }
  }
  auto* ctx = static_cast<eapol_context*>(wpa_alloc_zeroed(sizeof(eapol_context)));
  if (!ctx) {
    // rsn_preauth_stop closes the sockets just opened, and does so only after all have been
    // opened.
    rsn_preauth_stop(sm);
    return -4;
  }
  ctx->ctx = sm->cb->ctx;
  ctx->preauth = 1;
  ctx->cb = preauthDone;
  ctx->cb_ctx = sm;
  ctx->msg_ctx = sm->cb->ctx;
  ctx->scard_ctx = sm->scard_ctx;
  ctx->eapol_send_ctx = sm;
  ctx->eapol_send = preauthSend;
  ctx->set_config_blob = sm->cb->set_config_blob;
  ctx->get_config_blob = sm->cb->get_config_blob;
  sm->preauth_eapol = eapol_machine_create(ctx);
  if (!sm->preauth_eapol) {
    free(ctx);
    rsn_preauth_stop(sm);
    return -3;
  }
  eapol_settings settings{};
  settings.fast_reauth = sm->fast_reauth;
  settings.workaround = sm->network.eap_workaround;
  eapol_set_config(sm->preauth_eapol, config, &settings);
  eapol_set_timers(sm->preauth_eapol, -1, -1, 5, 6);
  // The target is set before the port is enabled, so frames sent or received from then on are
  // addressed and filtered by it.
  memcpy(sm->preauth_bssid, bssid, 6);
  eapol_set_port_valid(sm->preauth_eapol, 1);
  eapol_set_port_enabled(sm->preauth_eapol, 1);
  eloop_add_timeout(static_cast<int>(sm->sa_timeout), 0, preauthTimeout, sm, nullptr);
  return 0;
}

void rsn_preauth_stop(wpa_key_machine* sm) {
  if (!sm) return;
  eloop_remove_timeouts(preauthTimeout, sm, nullptr);
  if (sm->preauth_eapol) {
    eapol_machine_free(sm->preauth_eapol);
    sm->preauth_eapol = nullptr;
  }
  // The zeroed BSSID is what preauthReceive treats as idle.
  memset(sm->preauth_bssid, 0, 6);
  if (sm->l2_preauth) l2_packet_close(sm->l2_preauth);
  if (sm->l2_preauth_br) l2_packet_close(sm->l2_preauth_br);
  sm->l2_preauth = nullptr;
  sm->l2_preauth_br = nullptr;
}

void rsn_clear_preauth_candidates(wpa_key_machine* sm) {
  if (!sm) return;
  while (sm->candidates) {
    pmksa_candidate* c = sm->candidates;
    sm->candidates = c->next;
    free(c);
  }
}

int rsn_reset_preauth_candidates(wpa_key_machine* sm) {
  // Fails without an SSID configured; otherwise drops all pending candidates.
  if (!sm || !sm->network.ssid_len) return -1;
  rsn_clear_preauth_candidates(sm);
  return 0;
}

namespace {
void unlinkCandidate(wpa_key_machine* sm, pmksa_candidate* c) {
  if (c->prev)
    c->prev->next = c->next;
  else
    sm->candidates = c->next;
  if (c->next) c->next->prev = c->prev;
  c->next = c->prev = nullptr;
}
}  // namespace

void rsn_add_preauth_candidate(wpa_key_machine* sm, const uint8_t* bssid, int prio, int preauth) {
  if (!sm || !bssid) return;
  // With proactive key caching, a clone is made for every reported BSSID, even one not offering
  // pre-authentication.
  if (sm->network.network && sm->network.proactive_key_caching)
    pmksa_clone_opportunistic(sm->pmksa, sm->network.network, bssid);
  if (!preauth) return;
  pmksa_candidate* cand = nullptr;
  for (pmksa_candidate* c = sm->candidates; c; c = c->next) {
    if (memcmp(c->bssid, bssid, 6) == 0) {
      cand = c;
      break;
    }
  }
  if (cand) {
    unlinkCandidate(sm, cand);
    // A priority of 1000 or more keeps the stored one, so a scan report (1000) does not demote a
    // candidate given a lower value.
    if (prio < 1000) cand->priority = prio;
  } else {
    cand = static_cast<pmksa_candidate*>(wpa_alloc_zeroed(sizeof(pmksa_candidate)));
    if (!cand) return;
    memcpy(cand->bssid, bssid, 6);
    cand->priority = prio;
  }
  pmksa_candidate* before = nullptr;
  pmksa_candidate* last = nullptr;
  for (pmksa_candidate* c = sm->candidates; c; c = c->next) {
    // The list is ascending by priority, and a new candidate goes ahead of equal ones. With 1, 5,
    // 1000, a new 5 goes before the old 5.
    if (c->priority >= cand->priority) {
      before = c;
      break;
    }
    last = c;
  }
  if (before) {
    cand->next = before;
    cand->prev = before->prev;
    if (before->prev)
      before->prev->next = cand;
    else
      sm->candidates = cand;
    before->prev = cand;
  } else if (last) {
    last->next = cand;
    cand->prev = last;
  } else {
    sm->candidates = cand;
  }
  wpa_km_message(sm, WPA_MSG_DEBUG, "RSN: added PMKSA cache candidate " MACSTR " prio %d", MAC2STR(bssid),
                 cand->priority);
  rsn_process_preauth_candidates(sm);
}

void rsn_preauth_check_bss(wpa_key_machine* sm, const uint8_t* bssid, const uint8_t* ssid_ie, const uint8_t* rsn_ie) {
  if (!sm || !bssid || !ssid_ie || !rsn_ie) return;
  // The scan's SSID element (length at byte 1, data from byte 2) must equal the configured SSID
  // exactly.
  if (ssid_ie[1] != sm->network.ssid_len ||
      (ssid_ie[1] && (!sm->network.ssid || memcmp(ssid_ie + 2, sm->network.ssid, ssid_ie[1]) != 0)))
    return;
  if (memcmp(bssid, sm->bssid, 6) == 0) return;
  wpa_element_info info{};
  if (wpa_parse_rsn_element(rsn_ie, 2u + rsn_ie[1], &info) != 0) return;
  pmksa_entry* entry = pmksa_find(sm->pmksa, bssid, nullptr, nullptr);
  // Bit 0 of the parsed capabilities is passed as the pre-authentication flag. Without a cache
  // entry the candidate is always reported, even if it only leads to an opportunistic clone.
  if (!entry || (entry->opportunistic && (info.capabilities & 0x1)))
    rsn_add_preauth_candidate(sm, bssid, 1000, info.capabilities & 0x1);
}

void rsn_process_preauth_candidates(wpa_key_machine* sm) {
  if (!sm || !sm->candidates) return;
  wpa_km_message(sm, WPA_MSG_DEBUG, "RSN: processing PMKSA candidate list");
  const int km = sm->key_mgmt;
  const int state = sm->cb->get_state ? sm->cb->get_state(sm->cb->ctx) : 0;
  // Pre-authentication starts only when no session is running, the link is RSN and completed, and
  // the key management is one of the 802.1X kinds.
  if (sm->preauth_eapol || sm->proto != WPA_PROTO_RSN || state != WPA_COMPLETED ||
      (km != WPA_KEY_MGMT_IEEE8021X && km != WPA_KEY_MGMT_IEEE8021X_SHA256 && km != WPA_KEY_MGMT_IEEE8021X_SUITE_B &&
       km != WPA_KEY_MGMT_IEEE8021X_SUITE_B_192)) {
    wpa_km_message(sm, WPA_MSG_DEBUG, "RSN: not in suitable state for new pre-authentication");
    return;
  }
  // Candidates are taken lowest priority value first. Each is unlinked whether used or not, so the
  // loop always ends.
  while (sm->candidates) {
    pmksa_candidate* c = sm->candidates;
    pmksa_entry* entry = pmksa_find(sm->pmksa, c->bssid, nullptr, nullptr);
    unlinkCandidate(sm, c);
    if (memcmp(sm->bssid, c->bssid, 6) != 0 && (!entry || entry->opportunistic)) {
      wpa_km_message(sm, WPA_MSG_DEBUG, "RSN: PMKSA candidate " MACSTR " selected for pre-authentication",
                     MAC2STR(c->bssid));
      rsn_preauth_start(sm, c->bssid, sm->network.eap);
      free(c);
      // One session at a time: the rest of the list waits until preauthDone or preauthTimeout
      // calls back in.
      return;
    }
    wpa_km_message(sm, WPA_MSG_DEBUG, "RSN: PMKSA candidate " MACSTR " does not need pre-authentication anymore",
                   MAC2STR(c->bssid));
    // A candidate already cached is announced to the driver instead.
    if (entry && sm->cb->add_pmkid) sm->cb->add_pmkid(sm->cb->ctx, c->bssid, entry->pmkid);
    free(c);
  }
  wpa_km_message(sm, WPA_MSG_DEBUG, "RSN: no more pending PMKSA candidates");
}

int rsn_preauth_get_status_text(wpa_key_machine* sm, char* buf, size_t size, int verbose) {
  if (!sm || !sm->preauth_eapol || !buf || size == 0) return 0;
  const int n = snprintf(buf, size, "Pre-authentication EAPOL state machines:\n");
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buf[0] = '\0';
    return 0;
  }
  const int more = eapol_get_status_text(sm->preauth_eapol, buf + n, size - static_cast<size_t>(n), verbose);
  // Returns the header length plus whatever the EAPOL machine added; a negative count adds
  // nothing.
  return n + (more > 0 ? more : 0);
}
