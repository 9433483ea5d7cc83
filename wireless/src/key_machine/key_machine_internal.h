#pragma once
// What the key machine's three parts (record and texts, handshakes, PMKSA cache with
// pre-authentication) share and nobody else calls.
#include "key_machine/machines.h"
#include "key_machine/states.h"

// An operator message through the machine's message context.
void wpa_km_message(wpa_key_machine* sm, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Cancels the candidate and PTK-rekey timers.
void wpa_km_cancel_timers(wpa_key_machine* sm);
// The 1-second timer after a completed key negotiation: processes the pre-authentication candidates.
void wpa_km_candidate_timer(void* eloop_ctx, void* user_ctx);
// Sends a pairwise EAPOL-Key request.
void wpa_ptk_rekey_timer(void* eloop_ctx, void* user_ctx);
