// A PAC file of the binary form through the loader; what loads (the whole list, or the entries
// before a format error) must save and load back equal, PAC-Info and the A-ID and A-ID-Info
// taken from it included.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "eap_methods/eap_fast_pac.h"
#include "fuzz_support.h"
#include "pac_compare.h"
#include "utils/bytebuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  eap_fast_pac* list = nullptr;
  const char* reason = nullptr;
  const int ret = eap_fast_parse_pac_binary(data, size, &list, &reason);
  if ((ret == 0) != (reason == nullptr)) abort();
  wpa_bytebuf* saved = eap_fast_format_pac_binary(list);
  if (!saved) abort();
  eap_fast_pac* again = nullptr;
  if (eap_fast_parse_pac_binary(wpa_bytebuf_head(saved), wpa_bytebuf_len(saved), &again, &reason) != 0) abort();
  if (!fuzz::samePacs(list, again, true)) abort();
  wpa_bytebuf_release(saved);
  eap_fast_free_pac_list(again);
  eap_fast_free_pac_list(list);
  return 0;
}
