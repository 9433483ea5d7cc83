// An element buffer through the supplicant's element parser, the element finder and the vendor
// collector for WPA, WPS and OSEN.
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "utils/elems.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wpa_elems elems;
  if (wpa_parse_elems(data, size, &elems) >= 0) {
    // Every field the parser kept lies inside the buffer.
    for (const wpa_elem_ref* ref = &elems.ssid; ref <= &elems.mbo; ref++) {
      if (ref->body && (ref->body < data || ref->body + ref->len > data + size)) abort();
    }
  }
  for (uint8_t id : {0, 48, 61, 221}) {
    const uint8_t* found = wpa_ie_find(data, size, id);
    if (found && (found[0] != id || found + 2 + found[1] > data + size)) abort();
  }
  for (uint32_t vendor : {WPA_VENDOR_WPA, WPA_VENDOR_WPS, WPA_VENDOR_OSEN}) {
    wpa_bytebuf* collected = wpa_ie_collect_vendor(data, size, vendor);
    if (collected && collected->used > size) abort();
    wpa_bytebuf_release(collected);
  }
  return 0;
}
