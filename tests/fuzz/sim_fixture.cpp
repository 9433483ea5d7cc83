// One text through the `sim` back-end's fixture reader, then the elements of every AP it holds,
// hidden and revealed, which must be whole elements that fit their room.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "sim/sim_fixture.h"
#include "utils/elems.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto* fixture = static_cast<sim_fixture*>(malloc(sizeof(sim_fixture)));
  sim_fixture_init(fixture);
  int bad = 0;
  if (sim_fixture_parse(fixture, data, size, &bad) != 0 && bad < 1) abort();
  if (fixture->num_aps > SIM_MAX_APS) abort();
  uint8_t out[3 * SIM_MAX_IE];
  for (size_t i = 0; i < fixture->num_aps; i++) {
    for (int reveal : {0, 1}) {
      const size_t len = sim_ap_elements(&fixture->aps[i], reveal, out, sizeof out);
      if (len == 0 || len > sizeof out) abort();
      wpa_elems elems;
      if (!wpa_ie_find(out, len, 0)) abort();  // an SSID element always
      wpa_parse_elems(out, len, &elems);
    }
    for (size_t room : {size_t(0), size_t(3), size_t(40)}) {
      const size_t len = sim_ap_elements(&fixture->aps[i], 1, out, room);
      if (len > room) abort();
    }
  }
  if (fixture->num_aps) sim_fixture_remove_ap(fixture, fixture->aps[0].name);
  free(fixture);
  return 0;
}
