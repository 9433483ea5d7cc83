// The wireless client's input from the supplicant: the first byte chooses what the rest is.
//   0  a BSS reply, parsed line by line into a scan entry
//   1  event lines (cut at form feeds) through the client's dispatch with its own handlers; no
//      control socket exists in the target's root, so the handlers' requests fail as on a
//      supplicant that is gone
//   2  a 128-byte credential record followed by the connected SSID, into the parameters of the
//      target's root
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "net/wifi.h"
#include "net/wlan.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"

namespace {

class Client : public WLanTask {
public:
  Client() : WLanTask(true) { registerHandlers(); }

protected:
  void run() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Client* client = [] {
    fuzz::copyFixture("tests/fixtures/products/wlan");
    ptable::build();
    setRuntimeEnv();
    atexit(ptable::destroyAll);
    return new Client;  // lives for the process, as a task does
  }();
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  // A copy of exactly the input's size, so a read past it is caught.
  std::vector<char> rest(data + 1, data + size);
  const int length = int(rest.size());
  if (mode == 0) {
    WifiScanEntry entry;
    parseBssReply(entry, rest.data(), length);
  } else if (mode == 1) {
    for (const std::string& line : fuzz::splitAtFormFeeds(data + 1, size - 1)) {
      std::vector<char> copy(line.begin(), line.end());
      client->dispatchEvent(copy.data(), int(copy.size()));
    }
    wpsState = 0;
  } else if (rest.size() >= 128) {
    const std::string connected(rest.begin() + 128, rest.end());
    applyWpsCredential(reinterpret_cast<const uint8_t*>(rest.data()), connected);
  }
  return 0;
}
