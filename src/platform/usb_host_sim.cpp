// The simulated USB host: fixture devices, usbfs handles with the kernel's
// rules, a completion worker, power lines and the control socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <type_traits>

#include "platform/gpio_sim.h"
#include "platform/paths.h"
#include "platform/usb_sim.h"

namespace platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Kernel limits on usbfs requests.
constexpr int kMaxControlLength = 4096;
// An isochronous URB carries 1 to 128 packets; outside that range submit answers EINVAL.
constexpr int kMaxIsoPackets = 128;
// A packet longer than 98304 bytes fails the whole submit with EINVAL.
constexpr int kMaxIsoPacketLength = 98304;
// 16 << 20 = 16777216 bytes, the limit that a new host and reset() start from.
constexpr uint64_t kDefaultMemoryLimit = 16u << 20;
// The URB flags that submit accepts; any other bit set answers EINVAL.
constexpr unsigned kUrbFlags = USBDEVFS_URB_SHORT_NOT_OK | USBDEVFS_URB_ISO_ASAP |
                               USBDEVFS_URB_BULK_CONTINUATION | USBDEVFS_URB_NO_FSBR |
                               USBDEVFS_URB_ZERO_PACKET | USBDEVFS_URB_NO_INTERRUPT;
// Lines kept per device log; once this many are held, note() drops the oldest line.
constexpr size_t kLogLimit = 20000;

// Transfer types of an endpoint descriptor (bmAttributes bits 1..0).
enum : uint8_t { XFER_CONTROL = 0, XFER_ISO = 1, XFER_BULK = 2, XFER_INT = 3 };

// Sets errno and returns -1, so handlers can write return fail(E) whatever integer type they
// return.
int fail(int e) {
  errno = e;
  return -1;
}

// What an endpoint does with the transfers that reach it.
enum class Kind { Feed, Source, Sink, Loop };

// address keeps the direction bit 0x80; type is bmAttributes & 3, one of the XFER_ values.
struct EndpointInfo {
  uint8_t address = 0;
  uint8_t type = 0;
};

// One interface descriptor, with its number and alternate setting and the endpoint descriptors
// that follow it.
struct AltInfo {
  uint8_t number = 0;
  uint8_t alt = 0;
  std::vector<EndpointInfo> endpoints;
};

// value is the configuration value, byte 5 of the block; offset and length locate the block inside
// Fixture::bytes.
struct ConfigInfo {
  uint8_t value = 0;
  size_t offset = 0, length = 0;
  std::vector<AltInfo> alts;
};

// What loadFixture reads from a fixture folder, after plug's settings have overridden name, bus,
// devpath and power.
struct Fixture {
  std::string name, folder;
  int bus = 1;
  std::string devpath = "1";
  // The output line that powers the device; -1, or any value outside 0..31, ties it to no line.
  int line = -1;
  // Set by "nodev": writeSysfs then leaves out the dev entry.
  bool noDev = false;
  std::vector<uint8_t> bytes;  // the node's content
  std::vector<ConfigInfo> configs;
  bool hasStrings = false;
  std::vector<uint16_t> languages;
  std::map<int, std::u16string> strings;
  std::map<int, std::vector<uint8_t>> rawStrings;  // answered as they stand
  // Kinds set in fixture.conf; an endpoint missing here gets its kind from endpoint() when first
  // used.
  std::map<uint8_t, Kind> kinds;
  std::map<uint8_t, uint8_t> loops;  // OUT endpoint -> the IN endpoint it feeds
};

struct Handle;

// One submitted URB. Its handle's urbs list owns it until it is reaped, dropped, or closed with
// the handle.
struct Urb {
  // The caller's record; results are written into it only at the reap.
  usbdevfs_urb* user = nullptr;
  Handle* handle = nullptr;
  uint8_t endpoint = 0;
  uint8_t type = 0;  // USBDEVFS_URB_TYPE_*
  int iface = -1;
  int length = 0;    // iso: the sum of the packet lengths
  std::vector<uint8_t> data;  // OUT: what was sent; IN: what came (isochronous: the packets)
  int sourceStart = -1;       // IN from a source: counting bytes from here, made at the reap
  Clock::time_point submitted;  // when the host submitted it (a rated device's pace)
  std::vector<usbdevfs_iso_packet_desc> packets;
  int status = 0, actual = 0, errors = 0;
  // Bytes counted against the host's memory limit while the URB is held; release() sets it to
  // zero.
  uint64_t charge = 0;
  unsigned flags = 0;  // USBDEVFS_URB_* as submitted
  // Set by complete(). A done URB waits in Handle::completed, and kill and discard skip it.
  bool done = false;
};

struct Device;

// One open node. fd is the descriptor the caller gets and peer the other end of its socket pair: a
// byte sent on peer makes fd readable, and shutting peer down hangs fd up.
struct Handle {
  int fd = -1, peer = -1;
  // Shared, so the device record outlives an unplug for as long as handles still point at it.
  std::shared_ptr<Device> device;
  bool writable = false;
  off_t position = 0;
  std::list<std::unique_ptr<Urb>> urbs;  // submitted, not yet reaped
  // Raw pointers into urbs, in completion order, which is the order reap hands them out.
  std::deque<Urb*> completed;
  // True while one byte sits unread in the socket, so signal sends at most one byte.
  bool signalled = false;
  // Bulk endpoints (bulkBit) that take no continuation URB since one of theirs failed.
  uint32_t continuationsRefused = 0;
};

// The bit of a bulk endpoint in Handle::continuationsRefused: its number, IN above OUT.
uint32_t bulkBit(uint8_t endpoint) { return 1u << ((endpoint & 0x0f) | ((endpoint & 0x80) >> 3)); }

// The state of one endpoint of one device, created on first use by endpoint().
struct EndpointState {
  Kind kind = Kind::Feed;
  // For a loop OUT endpoint, the IN endpoint its data goes to; 0 otherwise.
  uint8_t peer = 0;
  bool halted = false, paused = false;
  // Pieces queued for an IN endpoint by feed or by a loop, consumed by pumpEndpoint.
  std::deque<std::vector<uint8_t>> data;
  // URBs waiting on the endpoint in submission order; the front one is served first.
  std::deque<Urb*> pending;
  // The next byte of the counting pattern for a source or an isochronous IN endpoint; it wraps at
  // 256.
  uint8_t counter = 0;
};

// result is kept positive. With count 2, two calls see it and then injected() erases the entry.
struct Injection {
  int result = 0;
  int count = 0;  // -1: every time
};

// A plugged device. present goes false at detach, when its sysfs entry goes; connected goes false
// only at disconnect, when the handles are told. With a hang-up delay the two differ for that
// time.
struct Device {
  Fixture fx;
  int devnum = 0;
  bool present = true;    // in sysfs and answering
  bool connected = true;  // the handles have not noticed an unplug
  int config = 0;         // index into fx.configs; -1 unconfigured
  // Maps an interface number to its chosen alternate setting; a missing entry means setting 0.
  std::map<int, int> alts;
  // Claims belong to the device and are shared by its handles, so a second handle claiming a taken
  // interface gets EBUSY.
  std::map<int, Handle*> claims;
  std::map<uint8_t, EndpointState> endpoints;
  std::vector<uint8_t> controlLoop;
  std::set<Handle*> handles;
  // std::less<> lets count() look up a key by string_view without building a string.
  std::map<std::string, uint64_t, std::less<>> counters;
  std::deque<std::string> log;
  uint64_t logSeq = 0;
  std::map<std::string, Injection> injections;
  // Bytes per second the device moves, 0 for no limit; nextFree is when its next transfer may
  // start.
  uint64_t rate = 0;
  Clock::time_point nextFree{};

  // Bus and devpath, e.g. bus 1 and devpath "1.2" give "1-1.2"; it is also the name of the sysfs
  // folder.
  std::string sysName() const { return std::to_string(fx.bus) + "-" + fx.devpath; }
};

// ---- fixture files ----------------------------------------------------------

std::string readFile(const std::string& file, bool* ok = nullptr) {
  // Returns the whole file as bytes. ok reports whether the file opened, and a missing file reads
  // as empty text.
  std::ifstream in(file, std::ios::binary);
  if (ok) *ok = bool(in);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file; returns false when the open, the write or the close fails.
bool writeFile(const std::string& file, const void* data, size_t size) {
  FILE* f = fopen(file.c_str(), "we");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

bool writeFile(const std::string& file, const std::string& text) {
  return writeFile(file, text.data(), text.size());
}

// Returns -1 for anything that is not a hex digit.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Counting bytes from counter on (a source endpoint's data), a block at a time; the counter
// moves on by n.
void fillCounting(uint8_t* out, size_t n, uint8_t& counter) {
  constexpr size_t kBlock = 65536;
  // 256 bytes beyond one block let a copy of kBlock bytes start at any counter value 0..255
  // without wrapping.
  static const std::vector<uint8_t> pattern = [] {
    std::vector<uint8_t> p(kBlock + 256);
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i);
    return p;
  }();
  // Example: counter 250 and n 10 write 250..255 and then 0..3, leaving counter at 4.
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(kBlock, n - done);
    memcpy(out + done, pattern.data() + counter, k);
    done += k;
    counter = uint8_t(counter + k);
  }
}

// Hex bytes separated by blanks ("12 01 0002" is three bytes); '#' starts a comment.
bool parseHex(const std::string& text, std::vector<uint8_t>& out) {
  // Bytes are appended to out. On a bad digit it returns false, with the bytes before it already
  // appended.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
      // An optional 0x is dropped and an odd count is padded in front: "0x1f" gives 1f, "abc"
      // gives 0a bc, and "0002" gives 00 02.
      if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) w = w.substr(2);
      if (w.size() % 2) w = "0" + w;
      for (size_t i = 0; i < w.size(); i += 2) {
        int hi = hexDigit(w[i]), lo = hexDigit(w[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(uint8_t(hi << 4 | lo));
      }
    }
  }
  return true;
}

// Base 0, so "0x10", "16" and "020" are all 16; trailing text, empty text or overflow fail. errno
// is cleared first so that an earlier error does not count.
bool parseNumber(const std::string& text, long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = strtol(text.c_str(), &end, 0);
  return errno == 0 && end && *end == 0;
}

// The configurations of a descriptor set, as far as its bytes make sense.
void parseConfigs(Fixture& fx) {
  const auto& b = fx.bytes;
  // Configuration blocks follow the 18-byte device descriptor, one after another.
  size_t p = b.size() >= 18 ? 18 : b.size();
  while (p + 4 <= b.size()) {
    // wTotalLength is little endian, so bytes 20 00 give 32; a total under 4 ends the walk.
    size_t total = size_t(b[p + 2]) | size_t(b[p + 3]) << 8;
    if (total < 4) break;
    ConfigInfo c;
    c.offset = p;
    // A block is clipped to the bytes that remain, so a short file still yields what it has.
    c.length = std::min(total, b.size() - p);
    c.value = c.length > 5 ? b[p + 5] : 0;
    size_t end = p + c.length;
    // An interface descriptor (type 4, at least 9 bytes) opens an AltInfo, and an endpoint
    // descriptor (type 5, at least 7 bytes) joins the latest one. Endpoints before the first
    // interface are ignored, and a length under 2 or one past the block ends the walk.
    for (size_t q = p; q + 2 <= end;) {
      uint8_t len = b[q], type = b[q + 1];
      if (len < 2 || q + len > end) break;
      if (type == 4 && len >= 9) c.alts.push_back(AltInfo{b[q + 2], b[q + 3], {}});
      if (type == 5 && len >= 7 && !c.alts.empty())
        c.alts.back().endpoints.push_back(EndpointInfo{b[q + 2], uint8_t(b[q + 3] & 3)});
      q += len;
    }
    fx.configs.push_back(std::move(c));
    p = end;
  }
}

// "\uXXXX" escapes give characters beyond Latin-1.
std::u16string toUtf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 5 < text.size() && text[i + 1] == 'u') {
      int v = 0;
      bool ok = true;
      for (int k = 0; k < 4; ++k) {
        int d = hexDigit(text[i + 2 + k]);
        if (d < 0) ok = false;
        v = v << 4 | (d < 0 ? 0 : d);
      }
      if (ok) {
        out.push_back(char16_t(v));
        i += 5;
        continue;
      }
    }
    // Every other byte becomes the character of the same value.
    out.push_back(char16_t(uint8_t(text[i])));
  }
  return out;
}

// fixture.conf and descriptors.hex are required and strings is optional; the fixture is named
// after the folder's last component. The first line of fixture.conf that cannot be read fails the
// whole load and sets error.
bool loadFixture(const std::string& folder, Fixture& fx, std::string& error) {
  fx.folder = folder;
  fx.name = fs::path(folder).filename().string();
  bool ok = false;
  std::string conf = readFile(folder + "/fixture.conf", &ok);
  if (!ok) {
    error = "no fixture " + folder;
    return false;
  }
  std::istringstream lines(conf);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line.substr(0, line.find('#')));
    std::string key, a, b;
    // Blank and comment-only lines are skipped.
    if (!(w >> key)) continue;
    w >> a >> b;
    long x = 0, y = 0;
    if (key == "bus" && parseNumber(a, x)) fx.bus = int(x);
    else if (key == "devpath" && !a.empty()) fx.devpath = a;
    else if (key == "power" && parseNumber(a, x)) fx.line = int(x);
    else if (key == "nodev") fx.noDev = true;
    else if (key == "loop" && parseNumber(a, x) && parseNumber(b, y)) {
      // loop X Y: what is written to X is queued on Y, and both become Loop endpoints.
      fx.kinds[uint8_t(x)] = Kind::Loop;
      fx.kinds[uint8_t(y)] = Kind::Loop;
      fx.loops[uint8_t(x)] = uint8_t(y);
    } else if ((key == "feed" || key == "source" || key == "sink") && parseNumber(a, x)) {
      fx.kinds[uint8_t(x)] = key == "feed" ? Kind::Feed : key == "source" ? Kind::Source : Kind::Sink;
    } else {
      error = folder + "/fixture.conf: cannot read \"" + line + "\"";
      return false;
    }
  }
  if (!parseHex(readFile(folder + "/descriptors.hex", &ok), fx.bytes) || !ok) {
    error = folder + "/descriptors.hex missing or not hex";
    return false;
  }
  parseConfigs(fx);
  // hasStrings records whether the strings file opened; without it, string descriptor requests
  // stall.
  std::string strings = readFile(folder + "/strings", &fx.hasStrings);
  std::istringstream sl(strings);
  while (std::getline(sl, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t blank = line.find(' ');
    std::string key = line.substr(0, blank), text = blank == std::string::npos ? "" : line.substr(blank + 1);
    long x = 0;
    // lang gives language ids read in base 16, so no 0x is needed.
    if (key == "lang") {
      std::istringstream ids(text);
      std::string id;
      while (ids >> id) fx.languages.push_back(uint16_t(strtoul(id.c_str(), nullptr, 16)));
    } else if (parseNumber(key, x) && x > 0 && x < 256) {
      // For indexes 1..255, "hex ..." text is answered byte for byte and other text goes through
      // toUtf16. Keys outside that range are ignored.
      std::vector<uint8_t> raw;
      if (text.rfind("hex ", 0) == 0 && parseHex(text.substr(4), raw)) {
        fx.rawStrings[int(x)] = raw;
      } else {
        fx.strings[int(x)] = toUtf16(text);
      }
    }
  }
  // A strings file without a lang line gets one default id, so index 0 still answers a list.
  if (fx.hasStrings && fx.languages.empty()) fx.languages.push_back(0x0409);
  return true;
}

// nullptr for errnos not listed here.
const char* errnoName(int e) {
  switch (e) {
    case 0: return "ok";
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EIO: return "EIO";
    case ENOMEM: return "ENOMEM";
    case EACCES: return "EACCES";
    case EBUSY: return "EBUSY";
    case ENODEV: return "ENODEV";
    case EINVAL: return "EINVAL";
    case ENOTTY: return "ENOTTY";
    case EPIPE: return "EPIPE";
    case EPROTO: return "EPROTO";
    case EOVERFLOW: return "EOVERFLOW";
    case EILSEQ: return "EILSEQ";
    case EXDEV: return "EXDEV";
    case ECONNRESET: return "ECONNRESET";
    case ESHUTDOWN: return "ESHUTDOWN";
    case ETIMEDOUT: return "ETIMEDOUT";
    case EREMOTEIO: return "EREMOTEIO";
    case EAGAIN: return "EAGAIN";
  }
  return nullptr;
}

int errnoByName(const std::string& name) {
  long v = 0;
  // A number names an errno by its absolute value, so "-32" and "32" both give 32. Names are
  // matched through errnoName over 0..199 ("ok" gives 0), and an unknown name gives -1.
  if (parseNumber(name, v)) return int(v < 0 ? -v : v);
  for (int e = 0; e < 200; ++e)
    if (const char* n = errnoName(e); n && name == n) return e;
  return -1;
}

// E.g. -32 gives "EPIPE"; an unlisted value is printed as given, sign included.
std::string errnoText(int e) {
  const char* n = errnoName(e < 0 ? -e : e);
  return n ? n : std::to_string(e);
}

std::string hex2(unsigned v) {
  char b[8];
  snprintf(b, sizeof b, "%02x", v & 0xff);
  return b;
}

std::string hex4(unsigned v) {
  char b[8];
  snprintf(b, sizeof b, "%04x", v & 0xffff);
  return b;
}

}  // namespace

// ---- the host -----------------------------------------------------------------

struct SimUsbHost::Impl {
  // Guards all the state below except the control thread and the hooks, which have their own
  // mutexes.
  std::mutex m;
  // Keyed by fixture name; a detached device leaves this map at once.
  std::map<std::string, std::shared_ptr<Device>> plugged;
  std::map<int, std::unique_ptr<Handle>> handles;
  // Fixtures whose power line is off, by name; they attach when powerLines switches their line on.
  std::map<std::string, Fixture> waiting;  // unplugged by a power line
  // Bit n set means output line n is off.
  uint32_t linesOff = 0;
  // The next device number to try on each bus, starting at 2.
  std::map<int, int> nextDevnum;
  // instant makes submissions and feeds complete in the calling thread. enodevAtOnce makes a
  // disconnect drop unreaped URBs, so reap answers ENODEV at once.
  bool instant = false, enodevAtOnce = false;
  // Milliseconds between an unplug and the handles noticing it; 0 tells them at once.
  int hangupDelay = 0;
  uint64_t memoryLimit = kDefaultMemoryLimit, memoryUsed = 0;
  uint64_t memoryPeak = 0;  // the most memoryUsed held since the last reset
  // Disconnects due later, each with its time; work() carries them out.
  std::vector<std::pair<Clock::time_point, std::shared_ptr<Device>>> hangups;

  std::thread worker;
  std::condition_variable cv;
  // kicked asks the worker for another round; stopping ends it.
  bool stopping = false, kicked = false;
  // When the waiting worker looks at the devices again; max while it runs or waits
  // without a deadline (then every kick wakes it).
  Clock::time_point lookAt = Clock::time_point::max();

  std::mutex controlMutex;  // start and stop of the control thread
  std::thread controlThread;
  int listenFd = -1;
  // The control thread polls stopPipe[0]; a byte written to stopPipe[1] ends the thread.
  int stopPipe[2] = {-1, -1};
  std::string socketPath;
  std::mutex hooksMutex;
  // Extra control commands keyed by their first word, consulted when no built-in command matches.
  std::map<std::string, CommandHook> hooks;

  // ---- helpers, all under m ----

  // A byte as two hex digits in a log line.
  struct Hex2 {
    unsigned value;
  };
  static void append(std::string& line, std::string_view text) { line.append(text); }
  // Example: Hex2{0x81} appends "81"; only the low byte counts.
  static void append(std::string& line, Hex2 byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    line.push_back(kDigits[(byte.value >> 4) & 15]);
    line.push_back(kDigits[byte.value & 15]);
  }
  // Integers go through to_chars; 24 characters hold any 64-bit value.
  template <typename Number>
    requires std::is_integral_v<Number>
  static void append(std::string& line, Number n) {
    char digits[24];
    line.append(digits, size_t(std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
  }

  // A line "<number> <pieces>" of the device's log. A full log hands its oldest line's storage
  // to the new one: a streaming device's log allocates nothing per line.
  template <typename... Pieces>
  void note(Device& d, const Pieces&... pieces) {
    // Example: note(d, "claim ", 2) with logSeq 41 stores "42 claim 2". Clearing the log does not
    // reset the sequence.
    std::string line;
    // A full log reuses the oldest string's capacity instead of allocating.
    if (d.log.size() >= kLogLimit) {
      line = std::move(d.log.front());
      d.log.pop_front();
      line.clear();
    }
    append(line, ++d.logSeq);
    line.push_back(' ');
    (append(line, pieces), ...);
    d.log.push_back(std::move(line));
  }

  void count(Device& d, const char* key, uint64_t n = 1) {
    // A key that is found costs no allocation; a new key is created at 0.
    auto it = d.counters.find(std::string_view(key));
    if (it == d.counters.end()) it = d.counters.emplace(key, 0).first;
    it->second += n;
  }

  // An injected result for op: true with the errno (0 = go on normally).
  bool injected(Device& d, const std::string& op, int& result) {
    auto it = d.injections.find(op);
    // count 0 counts as no injection. -1 stays for good, while a positive count runs down and the
    // entry goes at 0.
    if (it == d.injections.end() || it->second.count == 0) return false;
    result = it->second.result;
    if (it->second.count > 0 && --it->second.count == 0) d.injections.erase(it);
    return true;
  }

  // nullptr for a descriptor this host did not hand out.
  Handle* handle(int fd) {
    auto it = handles.find(fd);
    return it == handles.end() ? nullptr : it->second.get();
  }

  // nullptr while unconfigured (-1) or when the index is outside the fixture's list.
  const ConfigInfo* currentConfig(Device& d) {
    if (d.config < 0 || d.config >= int(d.fx.configs.size())) return nullptr;
    return &d.fx.configs[size_t(d.config)];
  }

  bool hasInterface(Device& d, int iface) {
    if (const ConfigInfo* c = currentConfig(d))
      for (auto& a : c->alts)
        if (a.number == iface) return true;
    return false;
  }

  // The interface whose settings (any of them) hold the endpoint; -1 when none.
  int interfaceOf(Device& d, uint8_t ep) {
    // Searches every alternate setting of the current configuration, not only the selected one.
    if (const ConfigInfo* c = currentConfig(d))
      for (auto& a : c->alts)
        for (auto& e : a.endpoints)
          if (e.address == ep) return a.number;
    return -1;
  }

  // The endpoint in the current setting of its interface.
  const EndpointInfo* currentEndpoint(Device& d, uint8_t ep) {
    const ConfigInfo* c = currentConfig(d);
    if (!c) return nullptr;
    for (auto& a : c->alts) {
      auto cur = d.alts.find(a.number);
      // Skips settings other than the selected one; an interface absent from alts counts as
      // setting 0.
      if (a.alt != (cur == d.alts.end() ? 0 : cur->second)) continue;
      for (auto& e : a.endpoints)
        if (e.address == ep) return &e;
    }
    return nullptr;
  }

  // A new state takes its kind from the fixture. Otherwise an IN endpoint that is isochronous in
  // the current configuration is a Source, another IN endpoint is a Feed, and an OUT endpoint is a
  // Sink. The kind is fixed at creation and is not recomputed after a configuration change.
  EndpointState& endpoint(Device& d, uint8_t ep) {
    auto it = d.endpoints.find(ep);
    if (it != d.endpoints.end()) return it->second;
    EndpointState& s = d.endpoints[ep];
    auto k = d.fx.kinds.find(ep);
    if (k != d.fx.kinds.end()) {
      s.kind = k->second;
    } else if (ep & 0x80) {
      s.kind = Kind::Feed;
      if (const ConfigInfo* c = currentConfig(d))
        for (auto& a : c->alts)
          for (auto& e : a.endpoints)
            if (e.address == ep && e.type == XFER_ISO) s.kind = Kind::Source;
    } else {
      s.kind = Kind::Sink;
    }
    // A loop OUT endpoint learns the IN endpoint it feeds.
    auto l = d.fx.loops.find(ep);
    if (l != d.fx.loops.end()) s.peer = l->second;
    return s;
  }

  // The kernel's implicit claim: 0, -ENOENT (no such interface) or -EBUSY.
  int claim(Device& d, Handle& h, int iface) {
    // Only interfaces 0..31 can be claimed; the result is a negative errno.
    if (iface < 0 || iface >= 32) return -EINVAL;
    auto it = d.claims.find(iface);
    // A repeat claim by the owner succeeds and changes nothing.
    if (it != d.claims.end()) return it->second == &h ? 0 : -EBUSY;
    if (!hasInterface(d, iface)) return -ENOENT;
    d.claims[iface] = &h;
    count(d, "claims");
    note(d, "claim " + std::to_string(iface));
    return 0;
  }

  void signal(Handle& h) {
    if (h.signalled) return;
    char c = 1;
    // A failed send, such as one after disconnect's shutdown, leaves signalled false.
    if (::send(h.peer, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) h.signalled = true;
  }

  void unsignal(Handle& h) {
    if (!h.signalled) return;
    // One byte was written; one read takes it (and any stray ones) back.
    char bytes[64];
    // The descriptor is nonblocking, so the read takes whatever is there without waiting.
    [[maybe_unused]] const ssize_t n = ::read(h.fd, bytes, sizeof bytes);
    h.signalled = false;
  }

  // Marks the URB done, queues it for reaping in order, counts and logs it, and makes the handle's
  // descriptor readable.
  void complete(Device& d, Urb& u, int status) {
    u.done = true;
    u.status = status;
    u.handle->completed.push_back(&u);
    count(d, "urbs_completed");
    // Known statuses are logged by name, e.g. "complete 81 ok 512" or "complete 81 EPIPE 0";
    // others are logged as numbers.
    if (const char* name = errnoName(status < 0 ? -status : status))
      note(d, "complete ", Hex2{u.endpoint}, " ", name, " ", u.actual);
    else
      note(d, "complete ", Hex2{u.endpoint}, " ", status, " ", u.actual);
    signal(*u.handle);
    // A bulk URB that failed (a short one that was not to be short among them) takes the
    // continuation URBs queued behind it on its endpoint with it, and the endpoint takes no
    // more until a URB that starts a transfer: what the device sends next is the next
    // transfer's, never the rest of this one.
    if (u.type == USBDEVFS_URB_TYPE_BULK && status < 0 && status != -ECONNRESET && status != -ENOENT)
      cancelContinuations(d, *u.handle, u.endpoint);
  }

  // Refuses continuations on the endpoint for this handle, then completes its queued continuation
  // URBs with ECONNRESET; complete() does not cascade on that status.
  void cancelContinuations(Device& d, Handle& h, uint8_t ep) {
    h.continuationsRefused |= bulkBit(ep);
    auto it = d.endpoints.find(ep);
    if (it == d.endpoints.end()) return;
    std::vector<Urb*> behind;
    for (Urb* q : it->second.pending)
      if (q->handle == &h && (q->flags & USBDEVFS_URB_BULK_CONTINUATION)) behind.push_back(q);
    for (Urb* q : behind) {
      unqueue(d, *q);
      complete(d, *q, -ECONNRESET);
    }
  }

  // memoryPeak tracks the highest memoryUsed since the last memory reset.
  void hold(uint64_t charge) {
    memoryUsed += charge;
    memoryPeak = std::max(memoryPeak, memoryUsed);
  }

  void release(Urb& u) {
    // Clamped so that memoryUsed does not wrap below zero.
    memoryUsed -= std::min(memoryUsed, u.charge);
    u.charge = 0;
  }

  void unqueue(Device& d, Urb& u) {
    auto it = d.endpoints.find(u.endpoint);
    if (it == d.endpoints.end()) return;
    auto& q = it->second.pending;
    q.erase(std::remove(q.begin(), q.end(), &u), q.end());
  }

  // Releases the charge and destroys the Urb; pointers to it are invalid afterwards.
  void dropUrb(Handle& h, Urb* u) {
    release(*u);
    h.completed.erase(std::remove(h.completed.begin(), h.completed.end(), u), h.completed.end());
    h.urbs.remove_if([u](const std::unique_ptr<Urb>& p) { return p.get() == u; });
  }

  // Kills the URBs in flight on the device that match: completed with status,
  // or dropped unreaped.
  template <typename Match>
  void kill(Device& d, Match match, int status, bool drop) {
    // Victims are collected first because completing or dropping changes the handle's lists.
    for (Handle* h : d.handles) {
      std::vector<Urb*> victims;
      for (auto& u : h->urbs)
        if (!u->done && match(*u)) victims.push_back(u.get());
      for (Urb* u : victims) {
        if (u->done) continue;  // cancelled with a URB before it
        unqueue(d, *u);
        if (drop) {
          dropUrb(*h, u);
        } else {
          complete(d, *u, status);
        }
      }
    }
  }

  // With iface -1, every endpoint of the device is cleared.
  void clearHalts(Device& d, int iface) {
    for (auto& [ep, s] : d.endpoints)
      if (iface < 0 || interfaceOf(d, ep) == iface) s.halted = false;
  }

  void resetDevice(Device& d) {
    // The interfaces lose their usbfs binding: claims go, URBs are killed,
    // settings return to 0 and halts are cleared; the address stays.
    kill(d, [](Urb&) { return true; }, -ENOENT, false);
    d.claims.clear();
    d.alts.clear();
    clearHalts(d, -1);
  }

  // The handles notice the unplug.
  void disconnect(Device& d) {
    // Runs once per device, since connected stays false afterwards.
    if (!d.connected) return;
    d.connected = false;
    d.present = false;
    // The hang-up first: whoever wakes for a killed URB sees it too.
    for (Handle* h : d.handles) ::shutdown(h->peer, SHUT_RDWR);
    // After the shutdown the signal byte cannot be sent, so the hang-up alone makes the
    // descriptors ready. Without enodevAtOnce the URBs complete with ESHUTDOWN and wait to be
    // reaped. With it they are dropped unreaped, and so are completions already waiting, which
    // leaves reap answering ENODEV.
    kill(d, [](Urb&) { return true; }, -ESHUTDOWN, enodevAtOnce);
    for (Handle* h : d.handles) {
      if (enodevAtOnce) {
        while (!h->completed.empty()) dropUrb(*h, h->completed.front());
        unsignal(*h);
      }
    }
    // The claims go, but the device record stays alive while handles hold it.
    d.claims.clear();
    note(d, "hangup");
  }

  std::string devicesDir() { return path("/sys/bus/usb/devices"); }

  // Filesystem errors are collected in ec and ignored, so a partial fixture folder still yields a
  // device entry.
  void writeSysfs(Device& d) {
    std::error_code ec;
    const std::string base = devicesDir(), name = d.sysName(), dir = base + "/" + name;
    fs::create_directories(dir, ec);
    for (auto& e : fs::directory_iterator(d.fx.folder + "/sysfs", ec)) {
      const std::string entry = e.path().filename().string();
      // A subfolder such as ":1.0" of device "1-2" becomes the sibling folder "1-2:1.0".
      if (e.is_directory()) {
        // Interface entries: ":C.I" becomes NAME:C.I beside the device.
        const std::string idir = base + "/" + name + entry;
        fs::create_directories(idir, ec);
        for (auto& f : fs::directory_iterator(e.path(), ec))
          if (f.is_regular_file()) fs::copy_file(f.path(), idir + "/" + f.path().filename().string(),
                                                 fs::copy_options::overwrite_existing, ec);
      } else if (e.is_regular_file()) {
        fs::copy_file(e.path(), dir + "/" + entry, fs::copy_options::overwrite_existing, ec);
      }
    }
    writeFile(dir + "/busnum", std::to_string(d.fx.bus) + "\n");
    writeFile(dir + "/devnum", std::to_string(d.devnum) + "\n");
    writeFile(dir + "/devpath", d.fx.devpath + "\n");
    if (!d.fx.noDev)
      writeFile(dir + "/dev", "189:" + std::to_string((d.fx.bus - 1) * 128 + d.devnum - 1) + "\n");
    writeFile(dir + "/descriptors", d.fx.bytes.data(), d.fx.bytes.size());
  }

  void removeSysfs(Device& d) {
    std::error_code ec;
    const std::string name = d.sysName();
    std::vector<fs::path> gone;
    for (auto& e : fs::directory_iterator(devicesDir(), ec)) {
      const std::string n = e.path().filename().string();
      // Removes the device folder and its "NAME:..." interface folders; a child such as "1-1.2"
      // does not match "1-1:" and stays.
      if (n == name || n.rfind(name + ":", 0) == 0) gone.push_back(e.path());
    }
    for (auto& p : gone) fs::remove_all(p, ec);
  }

  // Numbers go round per bus from 2 to 127 and back to 2, skipping those in use, so a freed number
  // is not handed out again at once. Example: next 127 returns 127 and sets next to 2. Returns -1
  // when all 126 numbers are taken.
  int allocateDevnum(int bus) {
    std::set<int> used;
    for (auto& [n, d] : plugged)
      if (d->fx.bus == bus) used.insert(d->devnum);
    int& next = nextDevnum.try_emplace(bus, 2).first->second;
    for (int tries = 0; tries < 127; ++tries) {
      int n = next;
      next = next >= 127 ? 2 : next + 1;
      if (!used.count(n)) return n;
    }
    return -1;
  }

  bool attach(const Fixture& fx, std::string* error) {
    int devnum = allocateDevnum(fx.bus);
    if (devnum < 0) {
      if (error) *error = "no free device number on bus " + std::to_string(fx.bus);
      return false;
    }
    auto d = std::make_shared<Device>();
    d->fx = fx;
    d->devnum = devnum;
    // The first configuration is selected at plug time as index 0; a fixture without
    // configurations stays unconfigured.
    d->config = fx.configs.empty() ? -1 : 0;
    // The counters exist from the start, so the counters command lists zeros too.
    for (const char* key : {"opens", "closes", "resets", "port_resets", "claims", "releases",
                            "configurations", "alt_settings", "clear_halts", "controls",
                            "urbs_submitted", "urbs_completed", "urbs_discarded", "bytes_in",
                            "bytes_out"})
      d->counters[key] = 0;
    writeSysfs(*d);
    note(*d, "plug " + d->sysName() + " dev " + std::to_string(devnum));
    plugged[fx.name] = d;
    return true;
  }

  // Takes the device out of sysfs; its handles notice now or after the hang-up delay.
  void detach(const std::shared_ptr<Device>& d) {
    removeSysfs(*d);
    d->present = false;
    note(*d, "unplug");
    plugged.erase(d->fx.name);
    if (hangupDelay > 0) {
      hangups.emplace_back(Clock::now() + std::chrono::milliseconds(hangupDelay), d);
      kick();
    } else {
      disconnect(*d);
    }
  }

  // The device and those behind it (a hub's devpath is a prefix of theirs).
  std::vector<std::shared_ptr<Device>> withChildren(const std::shared_ptr<Device>& d) {
    // A child is on the same bus with the devpath plus a dot as a prefix: "1" takes "1.2" and
    // "1.2.3" but not "10".
    std::vector<std::shared_ptr<Device>> out{d};
    for (auto& [n, o] : plugged)
      if (o != d && o->fx.bus == d->fx.bus && o->fx.devpath.rfind(d->fx.devpath + ".", 0) == 0)
        out.push_back(o);
    return out;
  }

  // ---- transfers ----

  // Completes what the endpoint can complete now; true when anything moved.
  bool pumpEndpoint(Device& d, uint8_t ep, EndpointState& s, Clock::time_point now,
                    Clock::time_point& deadline) {
    // Serves pending URBs from the front until the endpoint is paused, an IN feed has nothing
    // queued, or a rated device is busy; in that last case deadline receives the time the device
    // is free.
    bool moved = false;
    while (!s.pending.empty() && !s.paused) {
      Urb& u = *s.pending.front();
      int injectedStatus = 0;
      // A halted endpoint fails its pending URBs with EPIPE until the halt is cleared.
      if (s.halted) {
        s.pending.pop_front();
        complete(d, u, -EPIPE);
        moved = true;
        continue;
      }
      // An injected "urb:EP" with a nonzero errno fails this URB with that errno.
      if (!d.injections.empty() && injected(d, "urb:" + hex2(ep), injectedStatus) && injectedStatus) {
        s.pending.pop_front();
        complete(d, u, -injectedStatus);
        moved = true;
        continue;
      }
      const bool in = ep & 0x80;
      const bool stream = u.type == USBDEVFS_URB_TYPE_BULK;
      size_t bytes = size_t(u.length);
      // For feed and loop IN endpoints, a bulk URB takes from all queued pieces and other types
      // only from the front one. Example: pieces of 100 and 300 bytes give a 512-byte bulk URB 400
      // bytes and an interrupt URB 100.
      if (in && u.type != USBDEVFS_URB_TYPE_ISO && u.length > 0 &&
          (s.kind == Kind::Feed || s.kind == Kind::Loop)) {
        if (s.data.empty()) break;  // nothing to say yet: stays pending
        size_t have = 0;
        if (stream)
          for (auto& m : s.data) have += m.size();
        else
          have = s.data.front().size();
        bytes = std::min(bytes, have);
      }
      // The rate gate: a device at 1000000 bytes per second that moves 512 bytes sets nextFree 512
      // microseconds ahead, and the URB behind it waits until then.
      if (!instant && d.rate > 0) {
        if (now < d.nextFree) {
          deadline = std::min(deadline, d.nextFree);
          break;
        }
        // A URB that waited while the device was busy follows on without a gap: the
        // device streams as long as the host keeps it fed, however late this thread looks.
        d.nextFree = std::max(u.submitted, d.nextFree) +
                     std::chrono::nanoseconds(uint64_t(bytes) * 1000000000ull / d.rate);
      }
      s.pending.pop_front();
      moved = true;
      int shortStatus = 0;
      // Each isochronous packet either fails through an injected "iso:EP:K", with that errno as
      // its status and nothing moved, or moves in full; IN packets get counting bytes placed one
      // after another in data.
      if (u.type == USBDEVFS_URB_TYPE_ISO) {
        size_t offset = 0;
        for (size_t k = 0; k < u.packets.size(); ++k) {
          auto& p = u.packets[k];
          int st = 0;
          if (!d.injections.empty() && injected(d, "iso:" + hex2(ep) + ":" + std::to_string(k), st) && st) {
            p.status = unsigned(-st);
            p.actual_length = 0;
            ++u.errors;
          } else {
            p.status = 0;
            p.actual_length = p.length;
            if (in)
              fillCounting(u.data.data() + offset, p.length, s.counter);
            u.actual += int(p.actual_length);
          }
          offset += p.length;
        }
      } else if (in) {
        // A source counts its bytes now and writes them at the reap, starting from sourceStart.
        if (s.kind == Kind::Source) {
          u.sourceStart = s.counter;
          s.counter = uint8_t(s.counter + bytes);
        } else {
          u.data.resize(bytes);
          // A stream gives what it has up to the length (empty pieces end a transfer
          // short); a report is taken whole, and alone.
          size_t got = 0;
          // A bulk URB consumes pieces until it is full: a partly used piece keeps its remainder,
          // and an empty piece is taken and ends the transfer. Other types take one piece and drop
          // what exceeds the URB, e.g. a 10-byte piece for an 8-byte interrupt URB loses 2 bytes.
          while (!s.data.empty()) {
            auto& m = s.data.front();
            if (got == bytes && !m.empty()) break;
            size_t n = std::min(bytes - got, m.size());
            std::copy(m.begin(), m.begin() + long(n), u.data.begin() + long(got));
            got += n;
            if (n == m.size() || !stream) {
              s.data.pop_front();
            } else {
              m.erase(m.begin(), m.begin() + long(n));
            }
            if (!stream || n == 0) break;
          }
        }
        // actual is set even when SHORT_NOT_OK fails the URB, so the data still reaches the
        // caller.
        u.actual = int(bytes);
        // A short transfer that was not to be short fails, with its data.
        if (u.actual < u.length && (u.flags & USBDEVFS_URB_SHORT_NOT_OK)) shortStatus = -EREMOTEIO;
      } else {
        // OUT data is accepted in full. A loop passes its copy to the peer IN endpoint as one
        // piece, and a sink keeps nothing.
        u.actual = u.length;
        if (s.kind == Kind::Loop && s.peer) endpoint(d, s.peer).data.push_back(std::move(u.data));
      }
      count(d, in ? "bytes_in" : "bytes_out", uint64_t(u.actual));
      complete(d, u, shortStatus);
    }
    return moved;
  }

  void pump(Device& d, Clock::time_point& deadline) {
    // An unplugged or hung-up device moves nothing; its URBs wait for the disconnect or the close.
    if (!d.present || !d.connected) return;
    const Clock::time_point now = Clock::now();
    // Passes repeat until nothing moves, because a loop's OUT data can free an IN URB on an
    // endpoint already passed in this round.
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& [ep, s] : d.endpoints) moved |= pumpEndpoint(d, ep, s, now, deadline);
    }
  }

  void pumpNow(Device& d) {
    Clock::time_point deadline = Clock::time_point::max();
    pump(d, deadline);
    // A rated device has left work for later, so the worker is woken to wait for it.
    if (deadline != Clock::time_point::max()) kick();
  }

  // Wakes the worker, unless it looks again by due anyway (work due then needs no wake-up).
  void kick(Clock::time_point due = Clock::time_point::min()) {
    // The worker starts on the first kick.
    if (!worker.joinable()) worker = std::thread([this] {
        // Named for the simulated host, not after the session that first needed it.
        prctl(PR_SET_NAME, "UsbSimWorker");
        work();
      });
    // No wake-up is sent when the worker already means to look by due. While it runs, or waits
    // without a deadline, lookAt is max, so the kick goes through.
    if (lookAt <= due) return;
    kicked = true;
    cv.notify_one();
  }

  void work() {
    // Holds m except while waiting. Each round fires the due hang-ups, pumps every plugged device,
    // and then sleeps until the earliest deadline or a kick.
    std::unique_lock lk(m);
    while (!stopping) {
      kicked = false;
      Clock::time_point deadline = Clock::time_point::max();
      const Clock::time_point now = Clock::now();
      for (size_t i = 0; i < hangups.size();) {
        if (hangups[i].first <= now) {
          auto d = hangups[i].second;
          hangups.erase(hangups.begin() + long(i));
          disconnect(*d);
        } else {
          deadline = std::min(deadline, hangups[i].first);
          ++i;
        }
      }
      for (auto& [n, d] : plugged) pump(*d, deadline);
      if (kicked) continue;
      // Published so that kick() can skip waking a worker that will look by then anyway.
      lookAt = deadline;
      if (deadline == Clock::time_point::max()) {
        cv.wait(lk, [this] { return kicked || stopping; });
      } else {
        cv.wait_until(lk, deadline, [this] { return kicked || stopping; });
      }
      lookAt = Clock::time_point::max();
    }
  }

  // One control transfer reaching the device: the bytes of its data stage, or -errno.
  int deviceControl(Device& d, const usbdevfs_ctrltransfer& ct, uint8_t* data) {
    const uint8_t rt = ct.bRequestType, rq = ct.bRequest;
    const int len = ct.wLength;
    // Copies at most wLength bytes, so a 9-byte request for a 32-byte configuration block gets its
    // first 9.
    auto answer = [&](const uint8_t* bytes, size_t n) {
      n = std::min(n, size_t(len));
      if (n) memcpy(data, bytes, n);
      return int(n);
    };
    // For descriptor requests, wValue's high byte is the type and its low byte the index.
    if (rt == 0x80 && rq == 6) {
      const int type = ct.wValue >> 8, index = ct.wValue & 0xff;
      // Type 1 answers the first 18 bytes of the fixture; type 2 answers the configuration block
      // at that index.
      if (type == 1) return answer(d.fx.bytes.data(), std::min<size_t>(18, d.fx.bytes.size()));
      if (type == 2 && index < int(d.fx.configs.size())) {
        auto& c = d.fx.configs[size_t(index)];
        return answer(d.fx.bytes.data() + c.offset, c.length);
      }
      // Type 3 (strings): index 0 lists the languages, and other indexes give UTF-16LE text behind
      // a two-byte header of length and type 3. An unknown index stalls with EPIPE.
      if (type == 3 && d.fx.hasStrings) {
        std::vector<uint8_t> s{0, 3};
        if (index == 0) {
          for (uint16_t l : d.fx.languages) s.insert(s.end(), {uint8_t(l), uint8_t(l >> 8)});
        } else if (auto raw = d.fx.rawStrings.find(index); raw != d.fx.rawStrings.end()) {
          return answer(raw->second.data(), raw->second.size());
        } else {
          auto it = d.fx.strings.find(index);
          if (it == d.fx.strings.end()) return -EPIPE;
          for (char16_t c : it->second) s.insert(s.end(), {uint8_t(c), uint8_t(c >> 8)});
        }
        // Capped at 254 bytes so that the length fits its byte; "Hi" gives 06 03 48 00 69 00.
        s.resize(std::min<size_t>(s.size(), 254));
        s[0] = uint8_t(s.size());
        return answer(s.data(), s.size());
      }
      return -EPIPE;
    }
    if ((rt & 0xfc) == 0x80 && rq == 0) {  // GET_STATUS
      uint8_t st[2] = {0, 0};
      // For an endpoint recipient this is the halt flag of endpoint wIndex; other recipients get 0
      // 0.
      if (rt == 0x82) st[0] = endpoint(d, uint8_t(ct.wIndex)).halted ? 1 : 0;
      return answer(st, 2);
    }
    // Request 8 returns the current configuration's value, or 0 while unconfigured.
    if (rt == 0x80 && rq == 8) {
      const ConfigInfo* c = currentConfig(d);
      uint8_t v = c ? c->value : 0;
      return answer(&v, 1);
    }
    if (rt == 0x81 && rq == 10) {
      // The setting of interface wIndex; operator[] enters 0 for an interface not chosen yet.
      uint8_t v = uint8_t(d.alts[ct.wIndex & 0xff]);
      return answer(&v, 1);
    }
    // Accepted without changing the device's configuration or settings; those change only through
    // the usbfs requests.
    if ((rt == 0x00 && rq == 9) || (rt == 0x01 && rq == 11)) return 0;  // the device agrees
    // Feature 0 on an endpoint: request 3 sets the halt and request 1 clears it.
    if (rt == 0x02 && (rq == 1 || rq == 3) && ct.wValue == 0) {        // ENDPOINT_HALT
      endpoint(d, uint8_t(ct.wIndex)).halted = rq == 3;
      return 0;
    }
    // The vendor OUT request stores its data stage; the vendor IN request below returns it,
    // clipped to wLength.
    if (rt == 0x40 && rq == 1) {  // vendor loopback: keep the data stage
      d.controlLoop.assign(data, data + len);
      return len;
    }
    if (rt == 0xc0 && rq == 1) return answer(d.controlLoop.data(), d.controlLoop.size());
    return -EPIPE;
  }

  // The kernel's recipient check before a control transfer.
  int checkRecipient(Device& d, Handle& h, const usbdevfs_ctrltransfer& ct) {
    // The recipient is in the low five bits; interface requests claim the interface in wIndex.
    if ((ct.bRequestType & 0x60) == 0x40) return 0;  // vendor requests pass
    const int index = ct.wIndex & 0xff;
    switch (ct.bRequestType & 0x1f) {
      case 1:
        return claim(d, h, index);
      case 2: {
        // Endpoint 0, in either direction, needs no claim.
        if ((index & 0x7f) == 0) return 0;
        int iface = interfaceOf(d, uint8_t(index));
        // The other direction is tried too, so wIndex 0x02 finds the interface of 0x82.
        if (iface < 0) iface = interfaceOf(d, uint8_t(index ^ 0x80));
        return iface < 0 ? -ENOENT : claim(d, h, iface);
      }
    }
    return 0;
  }

  int control(std::unique_lock<std::mutex>& lk, Handle& h, usbdevfs_ctrltransfer& ct) {
    Device& d = *h.device;
    // More than 4096 bytes is EINVAL; the recipient check may claim an interface implicitly before
    // the transfer runs.
    if (ct.wLength > kMaxControlLength) return fail(EINVAL);
    if (int rc = checkRecipient(d, h, ct)) return fail(-rc);
    const bool in = ct.bRequestType & 0x80;
    if (ct.wLength && !ct.data) return fail(EFAULT);
    // The device works on a private buffer; IN data goes back to the caller only as far as the
    // answer reached.
    std::vector<uint8_t> buffer(ct.wLength);
    if (!in && ct.wLength) memcpy(buffer.data(), ct.data, ct.wLength);
    count(d, "controls");
    std::string what = "control " + hex2(ct.bRequestType) + " " + hex2(ct.bRequest) + " " +
                       hex4(ct.wValue) + " " + hex4(ct.wIndex) + " " + std::to_string(ct.wLength);
    int rc = 0;
    if (injected(d, "control", rc) && rc) {
      rc = -rc;
    } else {
      // A device out of sysfs but not yet hung up answers nothing, which gives ETIMEDOUT.
      rc = d.present ? deviceControl(d, ct, buffer.data()) : -ETIMEDOUT;
    }
    note(d, what + " -> " + (rc >= 0 ? std::to_string(rc) : errnoText(rc)));
    if (rc == -ETIMEDOUT) {
      // Nobody answers: the request fails when its time-out has passed.
      const unsigned ms = ct.timeout;
      lk.unlock();
      // The lock is released for the request's time-out, so other handles and the worker go on; a
      // time-out of 0 returns at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      lk.lock();
      return fail(ETIMEDOUT);
    }
    if (rc < 0) return fail(-rc);
    if (in && rc) memcpy(ct.data, buffer.data(), size_t(rc));
    return rc;
  }

  // Checks run in order: flags, length, the endpoint's interface and its implicit claim (control
  // on endpoint 0 needs none), the endpoint in the current setting, then the transfer type against
  // the endpoint's type.
  int submit(Handle& h, usbdevfs_urb* user) {
    Device& d = *h.device;
    if (!user) return fail(EFAULT);
    if (user->flags & ~kUrbFlags) return fail(EINVAL);
    if (user->buffer_length < 0) return fail(EINVAL);
    const uint8_t ep = user->endpoint;
    uint8_t type = user->type;
    int iface = -1;
    if (!(type == USBDEVFS_URB_TYPE_CONTROL && (ep & 0x7f) == 0)) {
      iface = interfaceOf(d, ep);
      if (iface < 0) return fail(ENOENT);
      if (int rc = claim(d, h, iface)) return fail(-rc);
    }
    const EndpointInfo* info = nullptr;
    static const EndpointInfo ep0{0, XFER_CONTROL};
    info = (ep & 0x7f) == 0 ? &ep0 : currentEndpoint(d, ep);
    if (!info) return fail(ENOENT);
    int length = user->buffer_length;
    std::vector<usbdevfs_iso_packet_desc> packets;
    switch (type) {
      case USBDEVFS_URB_TYPE_CONTROL:
        if (info->type != XFER_CONTROL || length < 8) return fail(EINVAL);
        break;
      case USBDEVFS_URB_TYPE_BULK:
        // A bulk URB on an interrupt endpoint runs as an interrupt transfer.
        if (info->type == XFER_INT) {
          type = USBDEVFS_URB_TYPE_INTERRUPT;  // a single-shot interrupt transfer
        } else if (info->type != XFER_BULK) {
          return fail(EINVAL);
        }
        break;
      case USBDEVFS_URB_TYPE_INTERRUPT:
        if (info->type != XFER_INT) return fail(EINVAL);
        break;
      case USBDEVFS_URB_TYPE_ISO: {
        if (info->type != XFER_ISO) return fail(EINVAL);
        const int n = user->number_of_packets;
        if (n < 1 || n > kMaxIsoPackets) return fail(EINVAL);
        long total = 0;
        for (int k = 0; k < n; ++k) {
          usbdevfs_iso_packet_desc p = user->iso_frame_desc[k];
          if (p.length > unsigned(kMaxIsoPacketLength)) return fail(EINVAL);
          p.actual_length = 0;
          p.status = 0;
          packets.push_back(p);
          total += p.length;
        }
        // Example: 8 packets of 1024 bytes make length 8192, whatever buffer_length says.
        length = int(total);  // the kernel's buffer length is the sum of the packets
        break;
      }
      default:
        return fail(EINVAL);
    }
    if (length > 0 && !user->buffer) return fail(EFAULT);
    // The charge covers the buffer, the URB record and the packet descriptors; a charge that would
    // take memoryUsed past the limit is refused with ENOMEM.
    const uint64_t charge = uint64_t(length) + sizeof(usbdevfs_urb) +
                            packets.size() * sizeof(usbdevfs_iso_packet_desc);
    if (memoryUsed + charge > memoryLimit) return fail(ENOMEM);

    if (type == USBDEVFS_URB_TYPE_CONTROL) return submitControl(h, user, length, charge);
    // The continuation check applies to bulk only, after a bulk URB on an interrupt endpoint has
    // already become an interrupt URB.
    if (type == USBDEVFS_URB_TYPE_BULK) {
      // A URB that starts a transfer opens the endpoint to continuations again.
      if (!(user->flags & USBDEVFS_URB_BULK_CONTINUATION)) h.continuationsRefused &= ~bulkBit(ep);
      else if (h.continuationsRefused & bulkBit(ep)) return fail(EREMOTEIO);
    }

    auto u = std::make_unique<Urb>();
    u->user = user;
    u->handle = &h;
    u->endpoint = ep;
    u->type = type;
    u->iface = iface;
    u->length = length;
    u->packets = std::move(packets);
    u->flags = user->flags;
    u->submitted = Clock::now();
    // IN data has its room once it comes (a source's is made at the reap, as the kernel
    // copies it out only then); of OUT data only a loop keeps a copy, a sink takes it as
    // it stands.
    if (!(ep & 0x80)) {
      // Only a loop copies OUT bytes, at submit time; a sink's URB carries no data.
      auto* bytes = static_cast<const uint8_t*>(user->buffer);
      if (endpoint(d, ep).kind == Kind::Loop) u->data.assign(bytes, bytes + length);
    } else if (type == USBDEVFS_URB_TYPE_ISO) {
      // Room for the packets, filled by the pump; other IN data is sized when it arrives.
      u->data.assign(size_t(length), 0);
    }
    u->charge = charge;
    hold(charge);
    Urb* raw = u.get();
    h.urbs.push_back(std::move(u));
    endpoint(d, ep).pending.push_back(raw);
    count(d, "urbs_submitted");
    // Indexed by the USBDEVFS_URB_TYPE_ value, which after the checks above is one of these four.
    static const char* const kTypes[] = {"iso", "interrupt", "control", "bulk"};
    note(d, "submit ", Hex2{ep}, " ", kTypes[type], " ", length);
    // With instant on, the pump runs now in this thread. Otherwise the worker serves the URB; a
    // busy rated device passes nextFree, so no wake-up is sent if the worker looks by then anyway.
    if (instant) {
      pumpNow(d);
    } else {
      // A rated device that is busy takes the URB on once it is free.
      kick(d.rate && d.nextFree > Clock::now() ? d.nextFree : Clock::time_point::min());
    }
    return 0;
  }

  // A control URB on endpoint 0: the setup packet leads its buffer; done at once.
  int submitControl(Handle& h, usbdevfs_urb* user, int length, uint64_t charge) {
    // No claim is taken and no recipient check runs; the URB never enters an endpoint queue.
    Device& d = *h.device;
    auto* b = static_cast<uint8_t*>(user->buffer);
    usbdevfs_ctrltransfer ct{};
    ct.bRequestType = b[0];
    ct.bRequest = b[1];
    ct.wValue = uint16_t(b[2] | b[3] << 8);
    ct.wIndex = uint16_t(b[4] | b[5] << 8);
    // wLength is clipped to the buffer room after the setup packet: a 72-byte buffer with wLength
    // 255 gives 64.
    ct.wLength = uint16_t(std::min(int(uint16_t(b[6] | b[7] << 8)), length - 8));
    auto u = std::make_unique<Urb>();
    u->user = user;
    u->handle = &h;
    u->type = USBDEVFS_URB_TYPE_CONTROL;
    u->length = length;
    u->data.assign(b, b + length);
    u->charge = charge;
    hold(charge);
    count(d, "urbs_submitted");
    count(d, "controls");
    // The device writes IN data into the copy behind the setup packet, and reap copies it back.
    int rc = deviceControl(d, ct, u->data.data() + 8);
    note(d, "submit 00 control " + hex2(ct.bRequestType) + " " + hex2(ct.bRequest) + " -> " +
                (rc >= 0 ? std::to_string(rc) : errnoText(rc)));
    u->actual = rc > 0 ? rc : 0;
    Urb* raw = u.get();
    h.urbs.push_back(std::move(u));
    // Completed before returning, with the device's errno as its status on failure; the submit
    // itself succeeds.
    complete(d, *raw, rc < 0 ? rc : 0);
    return 0;
  }

  // Under the host's lock, which it gives up to write a source's bytes: the caller, who
  // alone reaps this URB, sees its buffer only once the reap returns.
  int reap(Handle& h, void* arg, std::unique_lock<std::mutex>& lk) {
    // EAGAIN while the device is connected; ENODEV once it is disconnected and nothing remains.
    if (h.completed.empty()) return fail(h.device->connected ? EAGAIN : ENODEV);
    Urb* u = h.completed.front();
    h.completed.pop_front();
    usbdevfs_urb* user = u->user;
    // The kernel writes results and IN data back only now.
    const bool in = u->endpoint & 0x80;
    if (u->type == USBDEVFS_URB_TYPE_ISO) {
      if (in && u->length) memcpy(user->buffer, u->data.data(), size_t(u->length));
      for (size_t k = 0; k < u->packets.size(); ++k) {
        user->iso_frame_desc[k].actual_length = u->packets[k].actual_length;
        user->iso_frame_desc[k].status = u->packets[k].status;
      }
    } else if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
      // The direction comes from the setup packet's first byte; only the actual bytes after the 8
      // setup bytes are written back.
      if ((u->data[0] & 0x80) && u->actual) memcpy(static_cast<uint8_t*>(user->buffer) + 8, u->data.data() + 8, size_t(u->actual));
    } else if (in && u->actual && u->sourceStart < 0) {
      // Bulk and interrupt IN data from a feed or a loop; a source's bytes are written below.
      memcpy(user->buffer, u->data.data(), size_t(u->actual));
    }
    // Read before dropUrb destroys the URB.
    const int sourceStart = in ? u->sourceStart : -1;
    user->status = u->status;
    user->actual_length = u->actual;
    user->error_count = u->errors;
    user->start_frame = 0;
    // The caller receives a pointer to its own record, as the kernel's reap does.
    memcpy(arg, &user, sizeof user);
    dropUrb(h, u);
    // With the last completion taken, the descriptor stops reading ready.
    if (h.completed.empty()) unsignal(h);
    // The counting bytes are written with the lock released, which the caller's unique_lock
    // tracks, so a large source URB does not hold up other threads.
    if (sourceStart >= 0 && user->actual_length > 0) {
      lk.unlock();
      uint8_t counter = uint8_t(sourceStart);
      fillCounting(static_cast<uint8_t*>(user->buffer), size_t(user->actual_length), counter);
    }
    return 0;
  }

  int discard(Handle& h, usbdevfs_urb* user) {
    Device& d = *h.device;
    for (auto& u : h.urbs) {
      // Only an unfinished URB of this handle matches; a finished or unknown one gives EINVAL.
      if (u->user != user || u->done) continue;
      unqueue(d, *u);
      count(d, "urbs_discarded");
      note(d, "discard " + hex2(u->endpoint));
      // A discarded URB completes with ECONNRESET and still has to be reaped.
      complete(d, *u, -ECONNRESET);
      return 0;
    }
    return fail(EINVAL);
  }

  // Releases the charge of each of the handle's URBs without completing them, frees the handle's
  // claims and detaches it from the device; the caller removes it from handles.
  void closeHandle(Handle& h) {
    Device& d = *h.device;
    // Killed without a trace: the records and buffers belong to the caller again.
    for (auto& u : h.urbs) {
      if (!u->done) unqueue(d, *u);
      release(*u);
    }
    h.urbs.clear();
    h.completed.clear();
    for (auto it = d.claims.begin(); it != d.claims.end();)
      it = it->second == &h ? d.claims.erase(it) : std::next(it);
    d.handles.erase(&h);
    count(d, "closes");
    note(d, "close");
    ::close(h.peer);
    ::close(h.fd);
  }
};

SimUsbHost::SimUsbHost() : impl_(std::make_unique<Impl>()) {}

SimUsbHost::~SimUsbHost() {
  // The control thread goes first and then the worker, so neither touches handles while they are
  // being closed.
  stopControl();
  {
    std::lock_guard lk(impl_->m);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  if (impl_->worker.joinable()) impl_->worker.join();
  for (auto& [fd, h] : impl_->handles) impl_->closeHandle(*h);
}

// ---- UsbHost ---------------------------------------------------------------------

int SimUsbHost::open(const char* nodePath, int flags) {
  // Accepts only root + /dev/bus/usb/BBB/DDD with nothing after it: "/dev/bus/usb/001/002" opens
  // bus 1, device 2.
  const std::string prefix = path("/dev/bus/usb/");
  const std::string p = nodePath ? nodePath : "";
  int bus = 0, devnum = 0, used = 0;
  if (p.compare(0, prefix.size(), prefix) != 0 ||
      sscanf(p.c_str() + prefix.size(), "%3d/%3d%n", &bus, &devnum, &used) != 2 ||
      p.size() != prefix.size() + size_t(used))
    return fail(ENOENT);
  std::lock_guard lk(impl_->m);
  std::shared_ptr<Device> dev;
  for (auto& [n, d] : impl_->plugged)
    if (d->fx.bus == bus && d->devnum == devnum) dev = d;
  // A detached device has left plugged and cannot be opened.
  if (!dev) return fail(ENOENT);
  // O_WRONLY and O_RDWR give a writable handle; a read-only handle can read descriptors, but every
  // ioctl answers EPERM.
  const bool writable = (flags & O_ACCMODE) != O_RDONLY;
  int rc = 0;
  if (impl_->injected(*dev, "open", rc) && rc) {
    impl_->note(*dev, std::string("open ") + (writable ? "rw" : "ro") + " -> " + errnoText(rc));
    return fail(rc);
  }
  int pair[2];
  // pair[0] goes to the caller and is what epoll watches; pair[1] is kept as peer.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return -1;
  auto h = std::make_unique<Handle>();
  h->fd = pair[0];
  h->peer = pair[1];
  h->device = dev;
  h->writable = writable;
  dev->handles.insert(h.get());
  impl_->count(*dev, "opens");
  impl_->note(*dev, std::string("open ") + (writable ? "rw" : "ro"));
  impl_->handles[pair[0]] = std::move(h);
  return pair[0];
}

ssize_t SimUsbHost::read(int fd, void* buffer, size_t length) {
  std::lock_guard lk(impl_->m);
  Handle* h = impl_->handle(fd);
  if (!h) return fail(EBADF);
  // The descriptor bytes are read in sequence from the handle's position, with 0 at the end.
  if (!h->device->connected) return fail(ENODEV);
  const auto& bytes = h->device->fx.bytes;
  if (h->position >= off_t(bytes.size())) return 0;
  size_t n = std::min(length, bytes.size() - size_t(h->position));
  memcpy(buffer, bytes.data() + h->position, n);
  h->position += off_t(n);
  return ssize_t(n);
}

off_t SimUsbHost::lseek(int fd, off_t offset, int whence) {
  std::lock_guard lk(impl_->m);
  Handle* h = impl_->handle(fd);
  if (!h) return fail(EBADF);
  // An unknown whence or a negative result is EINVAL; positions past the end are allowed and read
  // 0 bytes.
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? h->position
               : whence == SEEK_END ? off_t(h->device->fx.bytes.size()) : -1;
  if (base < 0 || base + offset < 0) return fail(EINVAL);
  h->position = base + offset;
  return h->position;
}

int SimUsbHost::ioctl(int fd, unsigned long request, void* arg) {
  Impl& s = *impl_;
  std::unique_lock lk(s.m);
  Handle* h = s.handle(fd);
  if (!h) return fail(EBADF);
  if (!h->writable) return fail(EPERM);
  // Reap comes before the connected check, so completions left at disconnect can still be
  // collected.
  if (request == usbreq::REAPURBNDELAY) return s.reap(*h, arg, lk);
  Device& d = *h->device;
  if (!d.connected) return fail(ENODEV);
  int rc = 0;
  // An injection with a nonzero errno is logged and fails the request with it; rc carries the
  // errno.
  auto injectedFor = [&](const char* op, const std::string& what) {
    if (!s.injected(d, op, rc) || !rc) return false;
    s.note(d, what + " -> " + errnoText(rc) + " (injected)");
    return true;
  };
  // The requests that take a number.
  unsigned value = 0;
  // The five requests with a number argument read it first; a null argument is EFAULT.
  switch (request) {
    case usbreq::CLAIMINTERFACE:
    case usbreq::RELEASEINTERFACE:
    case usbreq::SETCONFIGURATION:
    case usbreq::CLEAR_HALT:
    case usbreq::RESETEP:
      if (!arg) return fail(EFAULT);
      value = *static_cast<unsigned*>(arg);
  }
  switch (request) {
    case usbreq::CONTROL:
      if (!arg) return fail(EFAULT);
      return s.control(lk, *h, *static_cast<usbdevfs_ctrltransfer*>(arg));
    case usbreq::SUBMITURB:
      return s.submit(*h, static_cast<usbdevfs_urb*>(arg));
    case usbreq::DISCARDURB:
      return s.discard(*h, static_cast<usbdevfs_urb*>(arg));
    case usbreq::CLAIMINTERFACE: {
      const std::string what = "claim " + std::to_string(value);
      if (injectedFor("claim", what)) return fail(rc);
      if (int e = s.claim(d, *h, int(value))) {
        s.note(d, what + " -> " + errnoText(e));
        return fail(-e);
      }
      return 0;
    }
    case usbreq::RELEASEINTERFACE: {
      auto it = d.claims.find(int(value));
      // Only the owner may release; its URBs on that interface complete with ENOENT.
      if (it == d.claims.end() || it->second != h) return fail(EINVAL);
      d.claims.erase(it);
      s.kill(d, [&](Urb& u) { return u.handle == h && u.iface == int(value); }, -ENOENT, false);
      s.count(d, "releases");
      s.note(d, "release " + std::to_string(value));
      return 0;
    }
    case usbreq::SETCONFIGURATION: {
      const int v = int(value);
      const std::string what = "setconfig " + std::to_string(v);
      if (injectedFor("setconfig", what)) return fail(rc);
      // Any claim, the caller's own included, blocks a configuration change.
      if (!d.claims.empty()) {
        s.note(d, what + " -> EBUSY");
        return fail(EBUSY);
      }
      int index = -1;
      // A value of 0, or one that reads negative as int, leaves the device unconfigured; an
      // unknown value is EINVAL.
      if (v > 0) {
        for (size_t i = 0; i < d.fx.configs.size(); ++i)
          if (d.fx.configs[i].value == v) index = int(i);
        if (index < 0) return fail(EINVAL);
      }
      // URBs off endpoint 0 end with ESHUTDOWN, and alternate settings and halts reset; endpoint
      // kinds stay as created.
      s.kill(d, [](Urb& u) { return (u.endpoint & 0x7f) != 0; }, -ESHUTDOWN, false);
      d.config = index;
      d.alts.clear();
      s.clearHalts(d, -1);
      s.count(d, "configurations");
      s.note(d, what);
      return 0;
    }
    case usbreq::SETINTERFACE: {
      auto* si = static_cast<usbdevfs_setinterface*>(arg);
      if (!si) return fail(EFAULT);
      const int iface = int(si->interface), alt = int(si->altsetting);
      const std::string what = "setinterface " + std::to_string(iface) + " " + std::to_string(alt);
      if (injectedFor("setinterface", what)) return fail(rc);
      // Claims the interface implicitly; the setting must exist in the current configuration.
      if (int e = s.claim(d, *h, iface)) return fail(-e);
      bool exists = false;
      if (const ConfigInfo* c = s.currentConfig(d))
        for (auto& a : c->alts) exists |= a.number == iface && a.alt == alt;
      if (!exists) return fail(EINVAL);
      // URBs on that interface end with ESHUTDOWN, and its halts clear.
      s.kill(d, [&](Urb& u) { return u.iface == iface; }, -ESHUTDOWN, false);
      d.alts[iface] = alt;
      s.clearHalts(d, iface);
      s.count(d, "alt_settings");
      s.note(d, what);
      return 0;
    }
    case usbreq::CLEAR_HALT:
    case usbreq::RESETEP: {
      const bool clear = request == usbreq::CLEAR_HALT;
      const std::string what = std::string(clear ? "clearhalt " : "resetep ") + hex2(value);
      if (clear && injectedFor("clearhalt", what)) return fail(rc);
      // The endpoint must belong to an interface of the current configuration, which is claimed
      // implicitly; RESETEP leaves the halt flag as it is.
      const int iface = s.interfaceOf(d, uint8_t(value));
      if (iface < 0) return fail(ENOENT);
      if (int e = s.claim(d, *h, iface)) return fail(-e);
      if (clear) {
        s.endpoint(d, uint8_t(value)).halted = false;
        s.count(d, "clear_halts");
      }
      s.note(d, what);
      // URBs that waited behind a cleared halt can move now.
      s.pumpNow(d);
      return 0;
    }
    case usbreq::RESET:
    case usbreq::PORT_RESET: {
      const bool port = request == usbreq::PORT_RESET;
      const char* what = port ? "port-reset" : "reset";
      if (injectedFor(port ? "portreset" : "reset", what)) return fail(rc);
      // Both resets do the same here: claims, URBs (with ENOENT), settings and halts go, while the
      // device number stays.
      s.resetDevice(d);
      s.count(d, port ? "port_resets" : "resets");
      s.note(d, what);
      return 0;
    }
  }
  return fail(ENOTTY);
}

int SimUsbHost::close(int fd) {
  std::lock_guard lk(impl_->m);
  auto it = impl_->handles.find(fd);
  if (it == impl_->handles.end()) return fail(EBADF);
  impl_->closeHandle(*it->second);
  impl_->handles.erase(it);
  return 0;
}

// A simulated node is one end of a socket pair: readable while completions
// wait, hung up once the device is gone.
uint32_t SimUsbHost::completionEvents() const { return EPOLLIN; }
uint32_t SimUsbHost::hangupEvents() const { return EPOLLHUP | EPOLLRDHUP; }

uint64_t SimUsbHost::memoryLimit() {
  std::lock_guard lk(impl_->m);
  return impl_->memoryLimit;
}

int SimUsbHost::mountSysfs(const char* where) {
  std::error_code ec;
  // Nothing is mounted; the folders the device layer reads are created under where.
  fs::create_directories(std::string(where) + "/bus/usb/devices", ec);
  return ec ? fail(ec.value()) : 0;
}

int SimUsbHost::makeDirectory(const char* dir, unsigned mode) {
  if (::mkdir(dir, mode) != 0) return -1;
  return ::chmod(dir, mode);
}

// Nothing is created, because the simulated open does not look at nodes.
int SimUsbHost::makeNode(const char*, unsigned, int, int) { return 0; }

// ---- devices ----------------------------------------------------------------------

bool SimUsbHost::plug(const std::string& fixture, const std::vector<std::string>& settings,
                      std::string* error) {
  std::string dummy;
  std::string& err = error ? *error : dummy;
  // A name with a slash is taken as a folder path as given; a plain name lives under the root's
  // /sim/usb/devices.
  const std::string folder =
      fixture.find('/') != std::string::npos ? fixture : path("/sim/usb/devices/" + fixture);
  Fixture fx;
  if (!loadFixture(folder, fx, err)) return false;
  // Settings are key=value pairs; an unknown key or a bad number fails the plug.
  for (const auto& s : settings) {
    const size_t eq = s.find('=');
    const std::string key = s.substr(0, eq), value = eq == std::string::npos ? "" : s.substr(eq + 1);
    long v = 0;
    if (key == "name" && !value.empty()) fx.name = value;
    else if (key == "bus" && parseNumber(value, v) && v > 0) fx.bus = int(v);
    else if (key == "devpath" && !value.empty()) fx.devpath = value;
    else if (key == "power" && parseNumber(value, v)) fx.line = int(v);
    else {
      err = "unknown setting " + s;
      return false;
    }
  }
  Impl& s = *impl_;
  std::lock_guard lk(s.m);
  // Names are unique across plugged and waiting fixtures.
  if (s.plugged.count(fx.name) || s.waiting.count(fx.name)) {
    err = fx.name + " is plugged already";
    return false;
  }
  // Only one device may sit at each bus and devpath.
  for (auto& [n, d] : s.plugged) {
    if (d->fx.bus == fx.bus && d->fx.devpath == fx.devpath) {
      err = "place " + d->sysName() + " is taken by " + n;
      return false;
    }
  }
  // On an unpowered line the fixture waits for power, and the call still returns true.
  if (fx.line >= 0 && fx.line < 32 && (s.linesOff >> fx.line & 1)) {
    s.waiting[fx.name] = fx;  // comes when its port gets power
    return true;
  }
  return s.attach(fx, &err);
}

bool SimUsbHost::unplug(const std::string& name) {
  Impl& s = *impl_;
  std::lock_guard lk(s.m);
  // A waiting fixture is simply forgotten.
  if (s.waiting.erase(name)) return true;
  auto it = s.plugged.find(name);
  if (it == s.plugged.end()) return false;
  for (auto& d : s.withChildren(it->second)) s.detach(d);
  return true;
}

bool SimUsbHost::reenumerate(const std::string& name) {
  Impl& s = *impl_;
  std::lock_guard lk(s.m);
  auto it = s.plugged.find(name);
  if (it == s.plugged.end()) return false;
  // Collected before detaching, since detach removes them from plugged. The new devices get new
  // numbers and new records, while old handles keep the old, now unplugged, records.
  auto devices = s.withChildren(it->second);
  for (auto& d : devices) s.detach(d);
  // Attach errors are ignored.
  for (auto& d : devices) s.attach(d->fx, nullptr);
  return true;
}

namespace {
// Runs fn under m on a plugged device; returns false when the name is not plugged.
template <typename Fn>
bool withDevice(SimUsbHost::Impl& s, const std::string& name, Fn fn) {
  std::lock_guard lk(s.m);
  auto it = s.plugged.find(name);
  if (it == s.plugged.end()) return false;
  fn(*it->second);
  return true;
}
}  // namespace

bool SimUsbHost::feed(const std::string& name, int endpoint, const std::vector<uint8_t>& data) {
  // OUT endpoints refuse feeding. An empty piece is queued too, and it ends a bulk transfer short.
  if (!(endpoint & 0x80)) return false;
  return withDevice(*impl_, name, [&](Device& d) {
    impl_->endpoint(d, uint8_t(endpoint)).data.push_back(data);
    impl_->note(d, "feed " + hex2(unsigned(endpoint)) + " " + std::to_string(data.size()));
    impl_->pumpNow(d);
  });
}

bool SimUsbHost::stall(const std::string& name, int endpoint) {
  return withDevice(*impl_, name, [&](Device& d) {
    impl_->endpoint(d, uint8_t(endpoint)).halted = true;
    impl_->note(d, "stall " + hex2(unsigned(endpoint)));
    impl_->pumpNow(d);
  });
}

// A paused endpoint keeps its URBs pending; resuming runs the pump at once.
bool SimUsbHost::pause(const std::string& name, int endpoint, bool paused) {
  return withDevice(*impl_, name, [&](Device& d) {
    impl_->endpoint(d, uint8_t(endpoint)).paused = paused;
    impl_->note(d, std::string(paused ? "pause " : "resume ") + hex2(unsigned(endpoint)));
    impl_->pumpNow(d);
  });
}

bool SimUsbHost::setRate(const std::string& name, uint64_t bytesPerSecond) {
  return withDevice(*impl_, name, [&](Device& d) {
    d.rate = bytesPerSecond;
    // The pace restarts from now; 0 lifts the limit.
    d.nextFree = Clock::now();
    impl_->pumpNow(d);
  });
}

bool SimUsbHost::inject(const std::string& name, const std::string& op, int result, int count) {
  return withDevice(*impl_, name, [&](Device& d) {
    if (op == "clear") {
      d.injections.clear();
      return;
    }
    // "urb:0x82" and "urb:82" name the same endpoint; the key is written "urb:82".
    std::string key = op;
    long e = 0, k = 0;
    // Example: "urb:0x82" and "urb:82" both key "urb:82", and "iso:82:3" keys "iso:82:3"; other
    // ops are stored as written.
    const size_t colon = op.find(':'), second = op.find(':', colon + 1);
    // The endpoint is hexadecimal with or without its 0x.
    auto endpoint = [&](const std::string& text) {
      return parseNumber(text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text : "0x" + text, e);
    };
    if (op.rfind("urb:", 0) == 0 && endpoint(op.substr(4))) {
      key = "urb:" + hex2(unsigned(e));
    } else if (op.rfind("iso:", 0) == 0 && second != std::string::npos &&
               endpoint(op.substr(4, second - 4)) && parseNumber(op.substr(second + 1), k)) {
      key = "iso:" + hex2(unsigned(e)) + ":" + std::to_string(k);
    }
    // Stored positive, whatever sign the result had.
    d.injections[key] = Injection{result < 0 ? -result : result, count};
  });
}

void SimUsbHost::setInstant(bool on) {
  std::lock_guard lk(impl_->m);
  impl_->instant = on;
}

void SimUsbHost::setEnodevAtOnce(bool on) {
  std::lock_guard lk(impl_->m);
  impl_->enodevAtOnce = on;
}

void SimUsbHost::setHangupDelay(int milliseconds) {
  std::lock_guard lk(impl_->m);
  // A negative delay counts as 0.
  impl_->hangupDelay = std::max(0, milliseconds);
}

void SimUsbHost::setMemoryLimit(uint64_t bytes) {
  std::lock_guard lk(impl_->m);
  impl_->memoryLimit = bytes;
}

// Lines of "name value", sorted by name; empty text for a name that is not plugged.
std::string SimUsbHost::counters(const std::string& name) {
  std::string out;
  withDevice(*impl_, name, [&](Device& d) {
    for (auto& [k, v] : d.counters) out += k + " " + std::to_string(v) + "\n";
  });
  return out;
}

std::vector<std::string> SimUsbHost::log(const std::string& name, bool clear) {
  std::vector<std::string> out;
  withDevice(*impl_, name, [&](Device& d) {
    out.assign(d.log.begin(), d.log.end());
    // Clearing empties the log, but line numbers go on from where they were.
    if (clear) d.log.clear();
  });
  return out;
}

// 0 when not plugged; device numbers start at 2, so 0 is never a real one.
int SimUsbHost::deviceNumber(const std::string& name) {
  int n = 0;
  withDevice(*impl_, name, [&](Device& d) { n = d.devnum; });
  return n;
}

// Reacts to switched output lines. Switching on attaches the waiting fixtures on those lines;
// switching off detaches the devices on them and keeps them waiting, fixture and settings
// included.
void SimUsbHost::powerLines(uint32_t lines, bool on) {
  Impl& s = *impl_;
  std::lock_guard lk(s.m);
  if (on) {
    s.linesOff &= ~lines;
    std::vector<Fixture> back;
    for (auto it = s.waiting.begin(); it != s.waiting.end();) {
      const int l = it->second.line;
      if (l >= 0 && l < 32 && (lines >> l & 1)) {
        back.push_back(it->second);
        it = s.waiting.erase(it);
      } else {
        ++it;
      }
    }
    // Hubs before the devices behind them.
    std::sort(back.begin(), back.end(),
              [](const Fixture& a, const Fixture& b) { return a.devpath.size() < b.devpath.size(); });
    // Sorted by devpath length, so "1" attaches before "1.2".
    for (auto& fx : back) s.attach(fx, nullptr);
  } else {
    s.linesOff |= lines;
    std::vector<std::shared_ptr<Device>> off;
    for (auto& [n, d] : s.plugged)
      if (d->fx.line >= 0 && d->fx.line < 32 && (lines >> d->fx.line & 1)) off.push_back(d);
    for (auto& d : off) {
      s.waiting[d->fx.name] = d->fx;
      s.detach(d);
    }
  }
}

int SimUsbHost::plugDefaults() {
  {
    // The bus starts empty: entries a previous run left under the root are no devices.
    std::lock_guard lk(impl_->m);
    std::error_code ec;
    // Only when nothing is plugged are leftover entries under the root wiped.
    if (impl_->plugged.empty())
      for (auto& e : fs::directory_iterator(impl_->devicesDir(), ec)) fs::remove_all(e.path(), ec);
  }
  bool ok = false;
  // Fixture names separated by whitespace, with '#' comments; a missing file plugs nothing.
  std::istringstream names(readFile(path("/sim/usb/plugged"), &ok));
  int n = 0;
  std::string line;
  while (std::getline(names, line)) {
    std::istringstream w(line.substr(0, line.find('#')));
    std::string name;
    while (w >> name) {
      std::string error;
      if (plug(name, {}, &error)) {
        ++n;
      } else {
        fprintf(stderr, "usb sim: %s\n", error.c_str());
      }
    }
  }
  // Counts the fixtures accepted, those waiting for power included.
  return n;
}

// Returns to an empty bus and default switches; the hooks, the control thread and the worker
// remain.
void SimUsbHost::reset() {
  Impl& s = *impl_;
  std::lock_guard lk(s.m);
  for (auto& [fd, h] : s.handles) s.closeHandle(*h);
  s.handles.clear();
  for (auto& [n, d] : s.plugged) s.removeSysfs(*d);
  s.plugged.clear();
  s.waiting.clear();
  s.hangups.clear();
  s.nextDevnum.clear();
  s.linesOff = 0;
  s.instant = s.enodevAtOnce = false;
  s.hangupDelay = 0;
  s.memoryLimit = kDefaultMemoryLimit;
  s.memoryUsed = 0;
  s.memoryPeak = 0;
}

// ---- control channel ----------------------------------------------------------------

namespace {

const char kHelp[] =
    "list                              plugged devices and those waiting for power\n"
    "plug FIXTURE [name=N] [bus=B] [devpath=P] [power=L]\n"
    "unplug NAME | reenum NAME         (a hub takes the devices behind it along)\n"
    "feed NAME EP HEX                  data for an IN endpoint\n"
    "stall NAME EP | pause NAME EP | resume NAME EP\n"
    "rate NAME BYTES_PER_SECOND        0: no limit\n"
    "inject NAME OP RESULT [COUNT|always]  OP: portreset reset setconfig claim setinterface\n"
    "                                  clearhalt open control urb:EP iso:EP:PACKET; RESULT: ok or\n"
    "                                  an errno (EIO, ENODEV, ...); inject NAME clear\n"
    "counters NAME | log NAME [clear]\n"
    "switch instant|enodev on|off | switch hangup MS | switch memlimit BYTES\n"
    "memory [reset]                    bytes held in URBs: now, the most since the reset, the limit\n"
    "The program adds: table (rescan and show the port table), release PORT (the web\n"
    "release of a port), post TASK CODE (a task message, e.g. post UsbSrvd 0x4000),\n"
    "param NAME... (parameter values), usage (the port usage counters), events [clear]\n"
    "(the events queued for Notify), relay clear (the relay page's clear), counts\n"
    "(sessions, running sessions, request records, OUT bytes in flight) and update [PATH]\n"
    "(check an update image at the appliance path and start it; the update status);\n"
    "param NAME=VALUE sets and commits. Certificates: cert self|req NAME=VALUE... (bits=N),\n"
    "cert state, pkcs12 PATH PASSPHRASE, smime IN OUT (appliance paths). ticks skip SECONDS:\n"
    "the tick count jumps ahead, as if the program had stood still that long\n";

// Accepts 0..255 in any base, so "0x81" and "129" are the same endpoint.
bool parseEndpoint(const std::string& text, int& ep) {
  long v = 0;
  if (!parseNumber(text, v) || v < 0 || v > 255) return false;
  ep = int(v);
  return true;
}

}  // namespace

std::string SimUsbHost::command(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> a;
  for (std::string w; in >> w;) a.push_back(w);
  // Empty input or "help" returns the help text.
  if (a.empty() || a[0] == "help") return kHelp;
  const std::string& c = a[0];
  const size_t n = a.size();
  auto done = [](bool ok, const std::string& what) { return ok ? std::string("ok\n") : "error: " + what + "\n"; };
  int ep = 0;
  if (c == "list") {
    std::lock_guard lk(impl_->m);
    std::string out;
    for (auto& [name, d] : impl_->plugged)
      out += name + " " + d->sysName() + " dev " + std::to_string(d->devnum) + " power " +
             std::to_string(d->fx.line) + "\n";
    for (auto& [name, fx] : impl_->waiting)
      out += name + " " + std::to_string(fx.bus) + "-" + fx.devpath + " waiting for power " +
             std::to_string(fx.line) + "\n";
    return out;
  }
  if (c == "plug" && n >= 2) {
    std::string error;
    // The words after the fixture are its settings.
    bool ok = plug(a[1], std::vector<std::string>(a.begin() + 2, a.end()), &error);
    return done(ok, error);
  }
  if (c == "unplug" && n == 2) return done(unplug(a[1]), a[1] + " is not plugged");
  if (c == "reenum" && n == 2) return done(reenumerate(a[1]), a[1] + " is not plugged");
  if (c == "feed" && n >= 4 && parseEndpoint(a[2], ep)) {
    std::string hex;
    // The hex may span the remaining words; they are joined and parsed as one text.
    for (size_t i = 3; i < n; ++i) hex += a[i] + " ";
    std::vector<uint8_t> data;
    if (!parseHex(hex, data)) return done(false, "not hex");
    return done(feed(a[1], ep, data), "no IN endpoint of a plugged device");
  }
  if ((c == "stall" || c == "pause" || c == "resume") && n == 3 && parseEndpoint(a[2], ep)) {
    bool ok = c == "stall" ? stall(a[1], ep) : pause(a[1], ep, c == "pause");
    return done(ok, a[1] + " is not plugged");
  }
  long v = 0;
  if (c == "rate" && n == 3 && parseNumber(a[2], v) && v >= 0)
    return done(setRate(a[1], uint64_t(v)), a[1] + " is not plugged");
  if (c == "inject" && n == 3 && a[2] == "clear") return done(inject(a[1], "clear", 0), a[1] + " is not plugged");
  if (c == "inject" && (n == 4 || n == 5)) {
    int result = a[3] == "ok" ? 0 : errnoByName(a[3]);
    if (result < 0) return done(false, "unknown result " + a[3]);
    int count = 1;
    if (n == 5) {
      if (a[4] == "always") {
        count = -1;
      } else if (!parseNumber(a[4], v) || v < 1) {
        return done(false, "bad count " + a[4]);
      } else {
        count = int(v);
      }
    }
    return done(inject(a[1], a[2], result, count), a[1] + " is not plugged");
  }
  if (c == "counters" && n == 2) {
    // deviceNumber 0 stands for not plugged.
    if (!deviceNumber(a[1])) return done(false, a[1] + " is not plugged");
    return counters(a[1]);
  }
  if (c == "log" && (n == 2 || (n == 3 && a[2] == "clear"))) {
    if (!deviceNumber(a[1])) return done(false, a[1] + " is not plugged");
    std::string out;
    for (auto& l : log(a[1], n == 3)) out += l + "\n";
    return out;
  }
  if (c == "memory" && (n == 1 || (n == 2 && a[1] == "reset"))) {
    std::lock_guard lk(impl_->m);
    const std::string out = "used " + std::to_string(impl_->memoryUsed) + "\npeak " +
                            std::to_string(impl_->memoryPeak) + "\nlimit " +
                            std::to_string(impl_->memoryLimit) + "\n";
    // "memory reset" sets the peak to what is held now.
    if (n == 2) impl_->memoryPeak = impl_->memoryUsed;
    return out;
  }
  if (c == "switch" && n == 3) {
    if ((a[1] == "instant" || a[1] == "enodev") && (a[2] == "on" || a[2] == "off")) {
      if (a[1] == "instant") {
        setInstant(a[2] == "on");
      } else {
        setEnodevAtOnce(a[2] == "on");
      }
      return done(true, "");
    }
    if (a[1] == "hangup" && parseNumber(a[2], v) && v >= 0) {
      setHangupDelay(int(v));
      return done(true, "");
    }
    if (a[1] == "memlimit" && parseNumber(a[2], v) && v >= 0) {
      setMemoryLimit(uint64_t(v));
      return done(true, "");
    }
  }
  // Built-in names win. A hook is copied under hooksMutex and called outside it with all the
  // words.
  CommandHook hook;
  {
    std::lock_guard lk(impl_->hooksMutex);
    auto it = impl_->hooks.find(c);
    if (it != impl_->hooks.end()) hook = it->second;
  }
  if (hook) return hook(a);
  return "error: cannot read \"" + line + "\" (try help)\n";
}

// Registering a hook again under the same name replaces the old one.
void SimUsbHost::addCommand(const std::string& name, CommandHook hook) {
  std::lock_guard lk(impl_->hooksMutex);
  impl_->hooks[name] = std::move(hook);
}

namespace {

// One command per connection: a line in, the reply out.
void serveClient(SimUsbHost& host, int fd) {
  // Reads until a newline or 64 KiB, waiting up to 5 seconds per poll; end of file or a silent
  // client ends the reading, and what arrived is taken as the line. Text after the first newline
  // is ignored, and clients are served one after another on the control thread.
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos && line.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    line.append(buf, size_t(r));
  }
  line = line.substr(0, line.find('\n'));
  const std::string reply = host.command(line);
  for (size_t off = 0; off < reply.size();) {
    ssize_t w = ::write(fd, reply.data() + off, reply.size() - off);
    if (w <= 0) break;
    off += size_t(w);
  }
}

}  // namespace

bool SimUsbHost::startControl() {
  Impl& s = *impl_;
  std::lock_guard lk(s.controlMutex);
  // Starting twice is harmless: a running thread makes it return true.
  if (s.controlThread.joinable()) return true;
  ::mkdir(path("/sim").c_str(), 0755);
  s.socketPath = path("/sim/usb.sock");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its NUL must fit in sun_path.
  if (s.socketPath.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "usb sim: socket path too long: %s\n", s.socketPath.c_str());
    return false;
  }
  memcpy(addr.sun_path, s.socketPath.c_str(), s.socketPath.size() + 1);
  ::unlink(s.socketPath.c_str());
  // The stale socket file from an earlier run was removed just above, so bind can create it again.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      pipe2(s.stopPipe, O_CLOEXEC) != 0) {
    fprintf(stderr, "usb sim: control socket %s: %s\n", s.socketPath.c_str(), strerror(errno));
    ::close(fd);
    return false;
  }
  s.listenFd = fd;
  s.controlThread = std::thread([this, fd, stop = s.stopPipe[0]] {
    prctl(PR_SET_NAME, "UsbSimControl");
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A byte on the stop pipe ends the thread before another client is accepted.
      if (p[1].revents) return;
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serveClient(*this, c);
      ::close(c);
    }
  });
  return true;
}

void SimUsbHost::stopControl() {
  Impl& s = *impl_;
  std::lock_guard lk(s.controlMutex);
  if (!s.controlThread.joinable()) return;
  char c = 0;
  // If the stop byte cannot be written, the thread keeps running and nothing is closed.
  if (::write(s.stopPipe[1], &c, 1) != 1) return;
  s.controlThread.join();
  ::close(s.listenFd);
  ::close(s.stopPipe[0]);
  ::close(s.stopPipe[1]);
  s.listenFd = s.stopPipe[0] = s.stopPipe[1] = -1;
  ::unlink(s.socketPath.c_str());
}

SimUsbHost& simUsb() {
  // Never destroyed: the GPIO stand-in keeps calling it, and threads may still run at exit.
  static SimUsbHost* host = [] {
    // Created once and never freed; its power lines follow the simulated GPIO output lines through
    // the watcher.
    auto* h = new SimUsbHost;
    simGpio().watchOutputs([h](uint32_t lines, bool on) { h->powerLines(lines, on); });
    return h;
  }();
  return *host;
}

}  // namespace platform
