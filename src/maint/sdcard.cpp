/*
 * Follows the memory card in slot mmcblk0: a polling task detects it through sysfs, mounts it,
 * labels it and keeps a backup of the parameter table, the certificate files and a status file on
 * it. sdCardSlot keeps the mounted medium's names under its mutex and the announced state in an
 * atomic, which changes through setState and announce; these report each state to the registered
 * CardOutputs. On the first start with auto-sync on, the task restores parameters and certificates
 * from the card; otherwise mirrorToCard copies flash files there, each written beside its target
 * and renamed over it.
 */
#include "maint/sdcard.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/files.h"
#include "core/gpio.h"
#include "core/process.h"
#include "core/ticks.h"
#include "core/utils.h"
#include "maint/cardevents.h"
#include "maint/certstore.h"
#include "maint/fatlabel.h"
#include "maint/hooks.h"
#include "params/lookup.h"
#include "params/param.h"
#include "params/pfile.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/card_port.h"
#include "platform/paths.h"

SdCardSlot sdCardSlot;

namespace {

// The certificate slots backed up on the card.
constexpr int kBackupSlots[] = {CERT_IMPORTED_KEY, CERT_REQUEST_KEY, CERT_IMPORTED, CERT_ISSUED,
                                CERT_REQUEST, CERT_MIME, CERT_ROOT};
constexpr const char kFlashDir[] = "/flash";

CardOutputs g_defaultOutputs;
// Written once by wireProgram before the first thread; read by every thread afterwards.
MaintHooks g_hooks;
// Hooks registered without outputs fall back to the defaults, which drive only the display.
CardOutputs& outputs() { return g_hooks.cardOutputs ? *g_hooks.cardOutputs : g_defaultOutputs; }

// The status file's last run (ticks); the first counts from tick 0.
std::atomic<int64_t> g_lastStatusLog{0};

// A longer text is cut to size - 1 characters and always terminated.
void copyText(char* out, size_t size, const char* text) { std::snprintf(out, size, "%s", text); }

// The kernel's file, or under PMX_SIM the stand-in's under the path root.
std::string systemFile(const char* path) { return platform::simulated() ? platform::path(path) : path; }

// Reads up to size bytes of a file: the count, -1 when it cannot be read.
int readBytes(const std::string& path, char* out, int size) {
  // A single read: a longer file yields only its first size bytes.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = read(fd, out, size_t(size));
  close(fd);
  return int(n);
}

// Copies a file beside its destination and renames it over only once whole, so
// that a failed copy keeps the old file (and no file is ever truncated in place).
bool replaceByCopy(const std::string& source, const std::string& destination) {
  // A failed copy or rename removes the ".new" file and leaves the destination as it was.
  const std::string temp = destination + ".new";
  if (copyFile(source.c_str(), temp.c_str()) && std::rename(temp.c_str(), destination.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

bool autoSyncOn() { return params::isOn("autoSync"); }

}  // namespace

// ------------------------------------------------------------------ outputs

void CardOutputs::postEvent(uint32_t, const char*, const char*, const char*) {}
bool CardOutputs::hasDisplay() { return GpioDevice::hasDisplay(); }
void CardOutputs::showDisplay(char first, char second, uint32_t flags) {
  gpioDevice.display()->show(first, second, flags);
}
void CardOutputs::relay(uint32_t) {}

void setMaintHooks(const MaintHooks& hooks) { g_hooks = hooks; }

const MaintHooks& maintHooks() { return g_hooks; }

// ------------------------------------------------------------------ slot

int SdCardSlot::kind() const {
  std::lock_guard lock(mutex_);
  return kind_;
}
bool SdCardSlot::mounted() const {
  std::lock_guard lock(mutex_);
  return mounted_;
}
std::string SdCardSlot::label() const {
  std::lock_guard lock(mutex_);
  return label_;
}
std::string SdCardSlot::identity() const {
  std::lock_guard lock(mutex_);
  return identity_;
}
std::string SdCardSlot::driver() const {
  std::lock_guard lock(mutex_);
  return driver_;
}

int SdCardSlot::setState(int state) {
  // A state outside 0..CARD_USABLE is refused with 0 and nothing is announced.
  if (state < 0 || state > CARD_USABLE) return 0;
  const int current = state_.load(std::memory_order_acquire);
  // A repeated unusable state is not announced again, so a card that stays broken is reported
  // once.
  if (state == CARD_UNUSABLE && current == CARD_UNUSABLE) return state;
  static constexpr uint32_t kEvents[] = {NOTIFY_CARD_OUT, NOTIFY_CARD_UNUSABLE, NOTIFY_CARD_READONLY, NOTIFY_CARD_IN};
  // kEvents is indexed by state; a second CARD_NONE in a row reports the card as missing rather
  // than removed.
  const uint32_t event = state == CARD_NONE && current == CARD_NONE ? NOTIFY_CARD_MISSING : kEvents[state];
  CardOutputs& out = outputs();
  out.postEvent(event, driver().c_str(), identity().c_str(), label().c_str());
  // E2 stands for an unusable card, E3 for a read-only one and E4 for no card while auto-sync is
  // on; each code is set or cleared on every announcement.
  if (out.hasDisplay() && params::isOn("disp_sdc")) {
    constexpr uint32_t SET = 0x24, CLEAR = 0x08;
    const bool e4 = state == CARD_NONE && autoSyncOn();
    out.showDisplay('E', '2', state == CARD_UNUSABLE ? SET : CLEAR);
    out.showDisplay('E', '3', state == CARD_READONLY ? SET : CLEAR);
    out.showDisplay('E', '4', e4 ? SET : CLEAR);
  }
  out.relay(state == CARD_NONE ? RELAY_CARD_OUT : state == CARD_USABLE ? RELAY_CARD_IN : RELAY_CARD_ERROR);
  // The state is stored only after the outputs were told, so the next call compares with what was
  // last announced.
  state_.store(state, std::memory_order_release);
  return state;
}

// Swapping in CARD_NONE first makes setState see the old state as new: an unusable state is
// announced again, and a card still absent gives NOTIFY_CARD_MISSING.
void SdCardSlot::announce() { setState(state_.exchange(CARD_NONE, std::memory_order_acq_rel)); }

int SdCardSlot::unmount() {
  // Removal is announced before the unmount; when the unmount fails, the slot keeps its medium and
  // returns 0, and the task tries again next round.
  setState(CARD_NONE);
  if (mounted() && platform::unmountCard(platform::path(kCardDir).c_str()) != 0) return 0;
  std::lock_guard lock(mutex_);
  kind_ = 0;
  device_[0] = suffix_[0] = driver_[0] = identity_[0] = label_[0] = '\0';
  mounted_ = false;
  return 1;
}

bool SdCardSlot::sameMedium(const CardMedium& m) const {
  std::lock_guard lock(mutex_);
  // The suffix is not compared.
  return kind_ == m.kind && std::strcmp(device_, m.device) == 0 && std::strcmp(driver_, m.driver) == 0 &&
         std::strcmp(identity_, m.identity) == 0;
}

int SdCardSlot::mountFrom(const CardMedium& m) {
  {
    std::lock_guard lock(mutex_);
    // A slot that already holds a medium is refused; the caller unmounts first.
    if (kind_ != 0) return 0;
    kind_ = m.kind;
    copyText(device_, sizeof device_, m.device);
    copyText(suffix_, sizeof suffix_, m.suffix);
    copyText(driver_, sizeof driver_, m.driver);
    copyText(identity_, sizeof identity_, m.identity);
  }
  // One announcement for both attempts: a card without a partition table is
  // not first reported unusable.
  const int mountedNow = mount(m.suffix) || mount("");
  // mountState_ holds the result of the last attempt, the whole device's when the partition
  // failed.
  setState(mountState_);
  return mountedNow ? 1 : 0;
}

int SdCardSlot::mount(const char* suffix) {
  char device[16];
  {
    std::lock_guard lock(mutex_);
    // device_ "mmcblk0" and suffix "p1" give "/dev/mmcblk0p1"; at most 15 characters are kept.
    copyText(device, sizeof device, ("/dev/" + std::string(device_) + suffix).c_str());
  }
  const std::string path = platform::path(device);
  const std::string mountPoint = platform::path(kCardDir);
  int state = CARD_UNUSABLE;
  // Read-write first, read-only as the fallback; failing both leaves the card unusable.
  if (platform::mountCard(path.c_str(), mountPoint.c_str(), false) == 0) {
    state = CARD_USABLE;
  } else if (platform::mountCard(path.c_str(), mountPoint.c_str(), true) == 0) {
    state = CARD_READONLY;
  }
  const bool isMounted = state != CARD_UNUSABLE;
  {
    std::lock_guard lock(mutex_);
    mounted_ = isMounted;
  }
  if (isMounted) {
    // A longer default name gives a label the writer refuses: the card is used without one.
    char label[16];
    // A default name of eight characters gives an 11-character label, the longest the writer
    // takes.
    copyText(label, sizeof label, (std::string(productParams().default_name) + "_SD").c_str());
    setLabel(label);
  }
  mountState_ = state;
  return isMounted ? 1 : 0;
}

int SdCardSlot::setLabel(char* label) {
  char device[16], suffix[16];
  {
    std::lock_guard lock(mutex_);
    copyText(device, sizeof device, device_);
    copyText(suffix, sizeof suffix, suffix_);
  }
  // The kernel lists a partitioned card once per partition besides the whole device.
  int lines = 0;
  if (FILE* f = std::fopen(systemFile("/proc/partitions").c_str(), "re")) {
    char line[128];
    // Counting stops at three matching lines; only whether there is more than one matters.
    while (lines <= 2 && std::fgets(line, sizeof line, f)) {
      if (std::strstr(line, device) != nullptr) ++lines;
    }
    std::fclose(f);
  }
  char path[40];
  // One line means an unpartitioned card, labelled as the whole device; otherwise the partition
  // named by the suffix is labelled.
  if (lines <= 1) {
    std::snprintf(path, sizeof path, "/dev/%s", device);
  } else {
    std::snprintf(path, sizeof path, "/dev/%s%s", device, suffix);
  }
  // A refused or failed label leaves the slot without one; the card stays mounted.
  if (!fatWriteLabel(platform::path(path).c_str(), label)) {
    std::lock_guard lock(mutex_);
    label_[0] = '\0';
    return 0;
  }
  // fatWriteLabel padded the label with blanks, which are cut again: "ABC_SD" with five blanks is
  // stored as "ABC_SD".
  size_t n = strnlen(label, sizeof label_ - 1);
  while (n > 0 && label[n - 1] == ' ') --n;
  {
    std::lock_guard lock(mutex_);
    std::memcpy(label_, label, n);
    label_[n] = '\0';
  }
  sync();
  return 1;
}

// ------------------------------------------------------------------ detection

int detectSdCard(CardMedium& medium) {
  // Resetting first means any failure leaves kind 0, which the task reads as no card.
  medium = CardMedium{};
  const std::string dir = systemFile("/sys/block/mmcblk0/device/");
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  char cid[32], name[28];
  // The cid file only has to be readable and non-empty; its bytes are not used.
  if (readBytes(dir + "cid", cid, sizeof cid) < 1) return 0;
  int n = readBytes(dir + "name", name, sizeof name);
  if (n < 1) return 0;
  while (n > 0 && (name[n - 1] == '\n' || name[n - 1] == '\0')) --n;
  // Trailing newlines and NULs were trimmed, so a name file holding "X16G\n" gives identity "SD
  // X16G".
  std::snprintf(medium.identity, sizeof medium.identity, "SD %.*s", n, name);
  medium.kind = 2;
  copyText(medium.device, sizeof medium.device, "mmcblk0");
  copyText(medium.suffix, sizeof medium.suffix, "p1");
  copyText(medium.driver, sizeof medium.driver, "mvsdio");
  return 1;
}

// ------------------------------------------------------------------ backup

bool cardBackupActive() {
  // The state first: without a card the parameters are not even looked at.
  return sdCardSlot.state() == CARD_USABLE && (swFeatures() & FEATURE_CARD) && autoSyncOn();
}

int restoreCertFiles(const char* dir) {
  const std::string cardDir = platform::path(dir);
  for (int slot : kBackupSlots) {
    const char* flash = certPath(slot);
    // sizeof kFlashDir - 1 is the length of "/flash", so "/flash/a.pem" maps to the card directory
    // plus "/a.pem".
    const std::string card = cardDir + (flash + sizeof kFlashDir - 1);
    // Only files present on the card replace flash files; failed copies are ignored and the result
    // is 1 regardless.
    if (access(card.c_str(), F_OK) == 0) replaceByCopy(card, platform::path(flash));
  }
  glob_t found{};
  if (glob((cardDir + "/????????.0").c_str(), GLOB_ERR, globErr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      const std::string card = found.gl_pathv[i];
      // The last ten characters are the CA file name: eight characters and ".0".
      replaceByCopy(card, platform::path(std::string(kFlashDir) + "/" + card.substr(card.size() - 10)));
    }
  }
  globfree(&found);
  return 1;
}

int mirrorToCard(const char* path) {
  // Only paths under /flash are mirrored, and only while the backup is active; path + 6 drops
  // "/flash".
  if (!cardBackupActive() || path == nullptr || std::strncmp(path, "/flash/", 7) != 0) return 0;
  if (!replaceByCopy(platform::path(path), platform::path(std::string(kCardDir) + (path + 6)))) return 0;
  // Each mirrored file also refreshes the status file, which writeStatusLog limits to one run a
  // minute.
  writeStatusLog(kCardDir);
  return 1;
}

int mirrorAllToCard() {
  // With the feature or auto-sync off there is nothing to mirror, and that counts as success.
  if (!(swFeatures() & FEATURE_CARD) || !autoSyncOn()) return 1;
  for (int slot : kBackupSlots) {
    const char* flash = certPath(slot);
    // The first failed copy, including one refused because the card is not usable, ends the run
    // with 0.
    if (access(platform::path(flash).c_str(), F_OK) == 0 && !mirrorToCard(flash)) return 0;
  }
  glob_t found{};
  int result = 1;
  const std::string flashDir = platform::path(kFlashDir);
  if (glob((flashDir + "/????????.0").c_str(), GLOB_ERR, globErr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc && result; ++i) {
      const std::string file = found.gl_pathv[i];
      // The glob result carries the path root, which is cut off to give the appliance path
      // mirrorToCard expects.
      result = mirrorToCard((std::string(kFlashDir) + file.substr(flashDir.size())).c_str());
    }
  }
  globfree(&found);
  if (!result) return 0;
  // sync runs only after all copies went through.
  sync();
  return 1;
}

// ------------------------------------------------------------------ status file

int writeStatusLog(const char* dir) { return writeStatusLog(dir, nowTicks()); }

int writeStatusLog(const char* dir, int64_t now) {
  // One writer per minute: the minute is claimed before the file is written.
  int64_t last = g_lastStatusLog.load();
  // A call within 6000 ticks of the last run, or one that loses the compare-exchange to another
  // thread, writes nothing and returns 1; a claimed time stays even when the write then fails.
  if (now - last < 6000 || !g_lastStatusLog.compare_exchange_strong(last, now)) return 1;
  const ProductParams& product = productParams();
  char name[64];
  // A name cut short by the 64-byte buffer gives 0 instead of a wrong file name.
  if (std::snprintf(name, sizeof name, "%s/%s.log", dir, product.default_name) >= int(sizeof name)) return 0;
  const std::string path = platform::path(name);
  const std::string temp = path + ".new";
  FILE* f = std::fopen(temp.c_str(), "we");
  if (f == nullptr) return 0;
  const char* border = "###################################################################\r\n";
  const char* blank = "##                                                               ##\r\n";
  bool ok = true;
  // ok collects every fprintf result, so one failed line discards the whole file.
  auto line = [&](const char* format, auto... args) { ok &= std::fprintf(f, format, args...) >= 0; };
  line("%s", border);
  line("%s", blank);
  line("##   Device: %-50s  ##\r\n", product.product_name);
  line("##   Name  : %-50s  ##\r\n", product.default_name);
  char text[160];
  if (Param* host = ptable::find("sys_name"); host != nullptr && host->hasValue()) {
    host->getText(text, sizeof text);
    line("##   Host  : %-50s  ##\r\n", text);
  }
  // hw_project 12, year 7, month 3 and serial 42 give "01200070300042".
  line("##   Serial: %03d%04d%02d%05u                                      ##\r\n", int(product.hw_project),
       int(product.year), int(product.month), unsigned(product.serial_no));
  text[0] = '\0';
  if (Param* ip = ptable::find("ip_addr")) ip->getText(text, sizeof text);
  line("##   IPv4  : %-50s  ##\r\n", text);
  const uint8_t* mac = product.ethaddr0;
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  line("##   MAC   : %-50s  ##\r\n", text);
  char uptime[32];
  formatUptime(now, uptime, sizeof uptime);
  line("##   Starts: %-3d total:%-3d alive since %-26s##\r\n", startCount.load(), int(params::intValue("life")),
       uptime);
  const SoftwareInfo& software = softwareInfo();
  line("##   Vers. : HW:%2d.%-2d FW:%-3d SW: %2d.%2d.%-4d                      ##\r\n", int(product.hw_major),
       int(product.hw_minor), int(firmwareParams().firmware_version), int(software.version),
       int(software.release), int(software.subrelease));
  line("%s", "##   Time  : ");
  const time_t seconds = calendarTime();
  tm local{};
  if (localtime_r(&seconds, &local) != nullptr) {
    char zone[128] = "";
    auto* tz = static_cast<P3List*>(ptable::find("ntp_tzone"));
    // Without the parameter or a valid selection the zone text stays empty.
    const int32_t selection = tz != nullptr ? tz->selection() : P3List::kNone;
    if (selection >= 0 && selection < tz->count()) tz->getTextAt(0x20000 | uint32_t(selection), zone, sizeof zone);
    line("%02d.%02d.%04d %02d:%02d:%02d  %-30s ##\r\n", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
         local.tm_hour, local.tm_min, local.tm_sec, zone);
  } else {
    line("%s", " not available \r\n");
  }
  line("%s", blank);
  line("%s", border);
  ok &= std::fclose(f) == 0;
  // A failed write or rename removes the temporary file and leaves any old status file as it was.
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return 0;
  }
  return 1;
}

// ------------------------------------------------------------------ task

namespace {

// The card's file system is unmounted when the task's thread ends (also by the
// terminate message, whose thread exit unwinds this frame); the process is
// stopping, so nothing is announced.
struct UnmountAtEnd {
  ~UnmountAtEnd() {
    if (sdCardSlot.mounted()) platform::unmountCard(platform::path(kCardDir).c_str());
  }
};

}  // namespace

void SdCardTask::run() {
  const std::string mountPoint = platform::path(kCardDir);
  mkdir(mountPoint.c_str(), 0755);
  // Other threads write keys meanwhile: the process umask stays as it is.
  chmod(mountPoint.c_str(), 0755);
  // Restoring is considered only in the first round with auto-sync on after the first start
  // (startCount 0); a card inserted later is only backed up.
  bool restore = startCount.load() == 0 && (swFeatures() & FEATURE_CARD) && autoSyncOn();
  UnmountAtEnd unmountAtEnd;
  for (;;) {
    // With auto-sync off the card is neither detected nor unmounted; a mounted card stays mounted.
    if (!autoSyncOn()) {
      wait(100, -1);
      continue;
    }
    CardMedium medium;
    detectSdCard(medium);
    bool inSlot = false;
    // A medium that is gone or different from the mounted one is unmounted before anything new is
    // mounted.
    if (sdCardSlot.kind() != 0) {
      if (medium.kind != 0 && sdCardSlot.sameMedium(medium)) {
        inSlot = true;
      } else {
        sdCardSlot.unmount();
      }
    }
    // A failed mount leaves kind set, so the same medium is not tried again until it is removed.
    if (!inSlot && medium.kind == 2 && sdCardSlot.kind() == 0 && sdCardSlot.mountFrom(medium)) {
      const int state = sdCardSlot.state();
      const std::string paramFile = platform::path("/etc/params.dat");
      // Restoring works from a read-only card too; otherwise a usable card receives the current
      // flash parameter table.
      if (restore && (state == CARD_READONLY || state == CARD_USABLE)) {
        // The restored table is saved at once (with its card copy), whatever
        // main has saved meanwhile.
        ptable::load(platform::path(std::string(kCardDir) + "/params.dat").c_str());
        restoreCertFiles(kCardDir);
        ptable::save(paramFile.c_str());
      } else if (state == CARD_USABLE) {
        replaceByCopy(paramFile, platform::path(std::string(kCardDir) + "/params.dat"));
      }
      // Only a writable card gets the certificate and CA copies.
      if (state == CARD_USABLE) mirrorAllToCard();
    }
    wait(50, -1);
    // restore is cleared after each round with auto-sync on, so only the first one can restore.
    restore = false;
  }
}
