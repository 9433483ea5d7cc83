#pragma once
// EAP-FAST's Protected Access Credentials: the list in memory and its two stored forms, the text
// form (default) and the binary form, in a file or in a configuration blob ("blob://NAME").
#include <cstddef>
#include <cstdint>

struct eap_peer_machine;
struct wpa_bytebuf;

enum { EAP_FAST_PAC_KEY_LEN = 32 };
enum { PAC_TYPE_TUNNEL_PAC = 1, PAC_TYPE_MACHINE_AUTHENTICATION = 2, PAC_TYPE_USER_AUTHORIZATION = 3 };
enum { PAC_INFO_A_ID = 4, PAC_INFO_A_ID_INFO = 7 };

// One PAC; every data block is the entry's own (malloc()).
struct eap_fast_pac {
  eap_fast_pac* next;
  uint8_t pac_key[EAP_FAST_PAC_KEY_LEN];
  uint8_t* pac_opaque;
  size_t pac_opaque_len;
  uint8_t* pac_info;
  size_t pac_info_len;
  uint8_t* a_id;
  size_t a_id_len;
  uint8_t* i_id;
  size_t i_id_len;
  uint8_t* a_id_info;
  size_t a_id_info_len;
  uint16_t pac_type;
};

void eap_fast_free_pac(eap_fast_pac* pac);
void eap_fast_free_pac_list(eap_fast_pac* list);

// The forms over bytes. A parser appends the complete entries to *list (which may hold entries
// already); on a format error it returns -1 with *reason naming it, and the entries completed
// before it stay. The formatters give a new buffer, or null.
int eap_fast_parse_pac_text(const uint8_t* data, size_t len, eap_fast_pac** list, const char** reason);
wpa_bytebuf* eap_fast_format_pac_text(const eap_fast_pac* list);
int eap_fast_parse_pac_binary(const uint8_t* data, size_t len, eap_fast_pac** list, const char** reason);
wpa_bytebuf* eap_fast_format_pac_binary(const eap_fast_pac* list);

// From and to pac_file: a path, or "blob://" and a blob's name through the EAP peer. A missing
// file or blob loads as an empty list (0). A save writes a temporary file beside the old one
// (mode 0600), syncs it and renames it over, so a failed save leaves the old file.
int eap_fast_load_pac_text(eap_peer_machine* sm, eap_fast_pac** list, const char* pac_file);
int eap_fast_save_pac_text(eap_peer_machine* sm, eap_fast_pac* list, const char* pac_file);
int eap_fast_load_pac_binary(eap_peer_machine* sm, eap_fast_pac** list, const char* pac_file);
int eap_fast_save_pac_binary(eap_peer_machine* sm, eap_fast_pac* list, const char* pac_file);

// A copy of the new PAC goes to the front after an entry of the same type and A-ID is removed
// (and, when it was the PAC in use, *pac_in_use is cleared). -1 without A-ID or memory.
int eap_fast_add_pac(eap_fast_pac** list, eap_fast_pac** pac_in_use, const eap_fast_pac* entry);
eap_fast_pac* eap_fast_find_pac(eap_fast_pac* list, const uint8_t* a_id, size_t a_id_len, uint16_t pac_type);
// Frees the entries after the first max_len; how many were freed.
size_t eap_fast_limit_pac_list(eap_fast_pac** list, size_t max_len);
