// Link datagrams through the walk of the supplicant's link-message receiver; the handlers check
// that the link header and the attributes they get lie inside the datagram and walk the
// attributes. The first byte selects the input kind: even for a datagram (the rest of the input);
// odd for an rfkill event stream through the watch, over a FIFO and a folder of symbolic links
// standing in for the device and sysfs: the second byte's low nibble counts the 8-byte events the
// open scan finds, the rest arrive afterwards through the receive handler.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "drivers/netlink.h"
#include "drivers/rfkill.h"
#include "fuzz_support.h"
#include "support/files.h"
#include "utils/eloop.h"

namespace {

struct Bounds {
  const uint8_t* begin;
  const uint8_t* end;
};

void check(void* ctx, ifinfomsg* ifi, uint8_t* buf, size_t len) {
  auto* b = static_cast<Bounds*>(ctx);
  auto* header = reinterpret_cast<const uint8_t*>(ifi);
  if (header < b->begin || header + sizeof *ifi > b->end) abort();
  if (buf < b->begin || buf + len > b->end) abort();
  int left = static_cast<int>(len);
  for (auto* rta = reinterpret_cast<rtattr*>(buf); RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
    auto* data = static_cast<const uint8_t*>(RTA_DATA(rta));
    if (data + RTA_PAYLOAD(rta) > b->end) abort();
  }
}

namespace fs = std::filesystem;

// The stand-in device and sysfs folder, made once per process: eth0's radio is phy0, the
// switches rfkill0 and rfkill2 belong to it, rfkill1 to phy1.
struct RfkillRig {
  const pmxtest::TempDir temp{"fuzz-rfkill-"};
  const std::string root = temp.path();
  int writer = -1;
  RfkillRig() {
    fs::create_directories(root + "/class/ieee80211/phy0");
    fs::create_directories(root + "/class/ieee80211/phy1");
    fs::create_directories(root + "/class/net/eth0");
    fs::create_directory_symlink("../../ieee80211/phy0", root + "/class/net/eth0/phy80211");
    for (int i = 0; i < 3; i++) {
      const std::string dev = root + "/class/rfkill/rfkill" + std::to_string(i);
      fs::create_directories(dev);
      fs::create_directory_symlink(i == 1 ? "../../ieee80211/phy1" : "../../ieee80211/phy0", dev + "/device");
    }
    if (mkfifo((root + "/rfkill").c_str(), 0600) != 0) abort();
    writer = open((root + "/rfkill").c_str(), O_RDWR | O_NONBLOCK);
    if (writer < 0) abort();
    rfkill_watch_set_paths((root + "/rfkill").c_str(), (root + "/class").c_str());
    eloop_init();
  }
  ~RfkillRig() { close(writer); }
  void drain() {
    uint8_t buf[4096];
    while (read(writer, buf, sizeof buf) > 0) {
    }
  }
};

int reported;  // +1 blocked, -1 unblocked: the last report
void onBlocked(void*) {
  if (reported == 1) abort();  // a state is reported once
  reported = 1;
}
void onUnblocked(void*) {
  if (reported == -1) abort();
  reported = -1;
}

void rfkillStream(const uint8_t* data, size_t size) {
  static RfkillRig rig;
  if (size < 1) return;
  const size_t before = (data[0] & 0x0f) * 8u;
  data++;
  size--;
  if (size > 4096) size = 4096;  // within the FIFO's capacity
  const size_t first = before < size ? before : size;
  if (first && write(rig.writer, data, first) != static_cast<ssize_t>(first)) abort();
  rfkill_config cfg{};
  strcpy(cfg.ifname, "eth0");
  cfg.blocked_cb = onBlocked;
  cfg.unblocked_cb = onUnblocked;
  reported = 0;
  rfkill_data* rfkill = rfkill_watch_open(&cfg);
  if (rfkill) {
    reported = rfkill_watch_blocked(rfkill) ? 1 : -1;
    if (rfkill->idx != 0 && rfkill->idx != 2) abort();  // only eth0's radio's switches
    for (size_t pos = first; pos < size; pos += 8) {
      const size_t n = size - pos < 8 ? size - pos : 8;
      if (write(rig.writer, data + pos, n) != static_cast<ssize_t>(n)) abort();
      rfkill_watch_receive(rfkill->fd, rfkill, nullptr);
    }
    if ((reported == 1) != (rfkill_watch_blocked(rfkill) != 0)) abort();
    rfkill_watch_close(rfkill);
  }
  rig.drain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    rfkillStream(data + 1, size - 1);
    return 0;
  }
  // A datagram as the receiver reads it: into an aligned buffer of at most 8192 bytes.
  size_t len = size - 1 > 8192 ? 8192 : size - 1;
  std::vector<uint32_t> storage(len / 4 + 1);
  auto* buf = reinterpret_cast<uint8_t*>(storage.data());
  memcpy(buf, data + 1, len);
  Bounds bounds{buf, buf + len};
  nl_link_handlers cfg{&bounds, check, check};
  nl_link_walk(&cfg, buf, len);
  return 0;
}
