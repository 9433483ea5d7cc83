// A datagram through the SLP responder as product 353: the header and its length fields, the
// predicate and its attributes, to the reply, once with a routable and once with a link-local
// ip_addr. An address change and its restart go to a recorder. A reply must be whole (its
// length fields agree, the request's dialect to transaction id copied), and a change may only
// come from a request naming this device with a usable address while ip_addr is link-local.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "fuzz_support.h"
#include "net/netif.h"
#include "net/netparams.h"
#include "net/slp.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"

namespace {

class Recorder : public SlpTask {
public:
  Recorder() : SlpTask(lanNetIf) {}
  int changes = 0;
  slp::Attributes last;

protected:
  void run() override {}
  void changeAddress(const slp::Attributes& request) override {
    ++changes;
    last = request;
  }
};

void require(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Recorder* responder = [] {
    fuzz::copyFixture("tests/fixtures/products/353");
    ptable::build();
    atexit(ptable::destroyAll);
    setRuntimeEnv();
    return new Recorder;  // lives for the process, as a task does
  }();
  IpAddr local;
  local.fromText("192.0.2.10");
  for (const char* address : {"192.0.2.10", "169.254.7.8"}) {
    ptable::find("ip_addr")->set(address, -1);
    responder->changes = 0;
    uint8_t out[1024];
    const size_t n = responder->answer(data, size, local, out, sizeof out);
    if (n == 0) {
      require(responder->changes == 0);
      continue;
    }
    require(size >= 16 && data[0] == 1 && data[1] == 1);
    require(n >= 20 && out[0] == 1 && out[1] == 2 && out[4] == 0);
    require(size_t(out[2] << 8 | out[3]) == n && size_t(out[18] << 8 | out[19]) == n - 20);
    require(std::memcmp(out + 5, data + 5, 7) == 0);
    require(std::memcmp(out + 20, "service:x-korps://192.0.2.10;", 29) == 0);
    if (responder->changes == 0) continue;
    const slp::Attributes& a = responder->last;
    require(responder->changes == 1 && std::strcmp(address, "169.254.7.8") == 0);
    require(strcasecmp(a.name.c_str(), productParams().default_name) == 0);
    const uint32_t word = a.address.ipv4();
    const auto* b = reinterpret_cast<const uint8_t*>(&word);
    require(word != 0 && b[0] != 127 && b[0] < 224);
    require(!a.mask.isSet() || a.mask.isValidMask());
  }
  return 0;
}
