// The simulated USB host alone: a source endpoint's bulk IN URBs of 64 KiB submitted
// and reaped one after the other, as a session that streams from it does, in instant
// mode, with no socket and no server. What one part costs here is what the simulated
// host adds to each 64 KiB of the server's bulk IN figures (a kernel's usbfs has a copy
// of the part at the reap, but no readiness socket to signal and drain).
//
//   simhost FIXTURE_ROOT [SECONDS]
//
// FIXTURE_ROOT is a copy of tests/fixtures/usb/root it may use as its root. Prints one
// JSON object: parts, seconds, us_per_part, mb_per_s, cpu_s (the process's utime + stime).
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/usb_host.h"
#include "platform/usb_sim.h"

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int fail(const char* why) {
  printf("{\"ok\": false, \"error\": \"%s\"}\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: simhost FIXTURE_ROOT [SECONDS]");
  const double seconds = argc > 2 ? atof(argv[2]) : 2.0;
  if (!(seconds > 0 && seconds <= 60)) return fail("SECONDS must be above 0 and at most 60");
  platform::setRoot(argv[1]);
  platform::setSimulated(true);
  platform::SimUsbHost host;
  host.setInstant(true);
  if (!host.plug("testdev")) return fail("testdev does not plug");
  char node[32];
  snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", 1, host.deviceNumber("testdev"));
  const int fd = host.open(platform::path(node).c_str(), O_RDWR);
  if (fd < 0) return fail("no descriptor for testdev");
  constexpr int kPart = 65536;
  std::vector<unsigned char> buffer(kPart);
  usbdevfs_urb urb{};
  using Clock = std::chrono::steady_clock;
  const double cpu0 = cpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long parts = 0;
  while (Clock::now() < end) {
    for (int k = 0; k < 64; ++k, ++parts) {
      urb = {};
      urb.type = USBDEVFS_URB_TYPE_BULK;
      urb.endpoint = 0x82;
      urb.buffer = buffer.data();
      urb.buffer_length = kPart;
      if (host.ioctl(fd, platform::usbreq::SUBMITURB, &urb) != 0) return fail("submit failed");
      void* got = nullptr;
      if (host.ioctl(fd, platform::usbreq::REAPURBNDELAY, &got) != 0 || got != &urb || urb.actual_length != kPart)
        return fail("reap failed");
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds() - cpu0;
  host.close(fd);
  printf("{\"ok\": true, \"parts\": %ld, \"seconds\": %.3f, \"us_per_part\": %.3f, \"mb_per_s\": %.1f, "
         "\"cpu_s\": %.3f, \"cpu_us_per_part\": %.3f}\n",
         parts, took, took * 1e6 / double(parts), double(parts) * kPart / took / 1e6, cpu, cpu * 1e6 / double(parts));
  return 0;
}
