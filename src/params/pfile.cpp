// The parameter file, its reader and writer, and the change walk.
#include "params/pfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/files.h"
#include "params/effects.h"
#include "params/loginrule.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"

namespace {

// Paths of the parameter file and its card copies; each use passes them through platform::path
// first.
constexpr const char* kParamFile = "/etc/params.dat";
constexpr const char* kCardDir = "/var/slot1";
constexpr const char* kCardFile = "/var/slot1/params.dat";
constexpr const char* kCardBackup = "/var/slot1/params.bup";

// One save at a time: two commits from different tasks would otherwise write
// the same temporary file at once.
std::mutex g_saveMutex;

// Only space and tab count as blanks; parseParamLine trims carriage returns and line feeds
// separately.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

Param* findParam(const char* name) { return ptable::find(name); }

// ------------------------------------------------------------------ writing

// The whole file as it is written, so that the card copy gets the same bytes.
bool formatParams(std::string* out) {
  // The first pass finds the longest saved name, so that %*s right-aligns every name to it: with
  // the names "ab" and "abcd" the lines read "   ab = ..." and " abcd = ...". Hidden and volatile
  // parameters are left out of both passes.
  int count = 0;
  Param** all = ptable::getAll(&count);
  int width = 0;
  for (int i = 0; i < count; ++i) {
    if (all[i]->flags() & PF_NOTSAVED) continue;
    int n = static_cast<int>(std::strlen(all[i]->name()));
    if (n > width) width = n;
  }
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  if (f == nullptr) return false;
  for (int i = 0; i < count; ++i) {
    Param* p = all[i];
    if (p->flags() & PF_NOTSAVED) continue;
    std::fprintf(f, " %*s = ", width, p->name());
    p->print(f);
    std::fputc('\n', f);
  }
  // The stream error is checked before fclose, which flushes the stream and sets data and size.
  // data is freed on every path once fclose has run.
  bool ok = std::ferror(f) == 0;
  if (std::fclose(f) != 0) ok = false;
  if (ok) out->assign(data, size);
  std::free(data);
  return ok;
}

// Prints the path and the error and returns -1, so callers can return its result directly.
int saveFailed(const std::string& path, int error) {
  std::fprintf(stderr, "ptable::save %s: %s\n", path.c_str(), std::strerror(error));
  return -1;
}

// Replaces path with data: a temporary file in the same folder is written,
// flushed to the disk and renamed over the file, so that a crash or a full
// disk leaves either the old or the new file, never a part of one.
int writeReplacing(std::string path, const std::string& data) {
  // A link is followed, so that the file it points to is the one replaced.
  struct stat st;
  // A rename over a symbolic link would replace the link itself. Resolving it first replaces the
  // file it points to; if realpath fails, the link's own path is kept.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) != nullptr) path = real;
  }
  const std::string tmp = path + ".tmp";
  // The temporary file sits in the same folder, so the rename stays within one file system.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return saveFailed(path, errno);
  int error = writeAll(fd, data.data(), data.size()) ? 0 : errno;
  // fsync comes before rename, so the new name never points to data that is not yet on the disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  // On any failure the temporary file is removed and the old file stays in place.
  if (error != 0) {
    ::unlink(tmp.c_str());
    return saveFailed(path, error);
  }
  // The rename itself lasts only once the folder is on the disk.
  size_t slash = path.rfind('/');
  // The folder of the path: "/etc/params.dat" gives "/etc", "/x" gives "/", and a name without a
  // slash gives the current folder.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return saveFailed(path, errno);
  error = ::fsync(dfd) != 0 ? errno : 0;
  ::close(dfd);
  // A failed folder sync also answers -1, although the file has already been replaced.
  return error != 0 ? saveFailed(path, error) : 0;
}

// A card copy is made only on products with the card feature, with autoSync on and the card in
// state 3.
bool cardCopyWanted() {
  if (!(swFeatures() & FEATURE_CARD)) return false;
  Param* autoSync = findParam("autoSync");
  return autoSync != nullptr && autoSync->isOn() && changeEffects().cardState() == 3;
}

// ------------------------------------------------------------ side effects

void switchPortPower(Param* p) {
  // Reads the port number after the prefix, stopping at the first non-digit or once the number
  // passes 9999. zem_poff_2 switches output 1, which is told true when the parameter is off. Port
  // 0 and ports above the physical USB port count are ignored.
  const char* number = p->name() + std::strlen("zem_poff_");
  int port = 0;
  for (const char* c = number; *c >= '0' && *c <= '9' && port <= 9999; ++c)
    port = port * 10 + (*c - '0');
  if (port >= 1 && static_cast<uint32_t>(port) <= productParams().usb_ports_phy)
    changeEffects().setOutput(port - 1, p->isOff() != 0);
}

// Which change moves the relay depends on relay_ctrl's mode. A change to relay_ctrl itself resets
// the relay: to relay_on's state in "fix" mode, and off otherwise. In "fix" mode a relay_on change
// sets the relay. In "stat" mode a relay_stat_ change, and in any other mode a relay_eve_ change,
// sets it off.
void switchRelay(Param* p) {
  auto* ctrl = static_cast<P3List*>(findParam("relay_ctrl"));
  if (ctrl == nullptr) return;
  ChangeEffects& fx = changeEffects();
  if (p == ctrl) {
    Param* on = findParam("relay_on");
    fx.resetRelay(ctrl->is("fix") && on != nullptr && on->isOn());
  } else if (ctrl->is("fix")) {
    if (std::strcmp(p->name(), "relay_on") == 0) fx.setRelay(p->isOn() != 0);
  } else if (startsWith(p->name(), ctrl->is("stat") ? "relay_stat_" : "relay_eve_")) {
    fx.setRelay(false);
  }
}

void showCode(Param* p) {
  ChangeEffects& fx = changeEffects();
  const char* name = p->name();
  if (std::strcmp(name, "disp_def") == 0) {
    char text[4];
    // getText answers 2 only for a two-character text, which validate requires of disp_def.
    if (p->getText(text, sizeof text) == 2) fx.showDisplay(text[0], text[1], 0);
  } else if (std::strcmp(name, "disp_pwr") == 0) {
    if (p->isOff()) {
      fx.showDisplay('E', '1', 0x08);
    } else if (uint32_t state = fx.displayState(); state != 0) {
      fx.showDisplay('E', '1', state | 0x24);
    }
  } else if (std::strcmp(name, "disp_lnk") == 0) {
    if (p->isOff()) {
      fx.showDisplay('E', '5', 0x08);
    } else {
      int mask = fx.linkPorts();
      // A negative link mask is taken as 0x11, for which no code is shown.
      if (mask < 0) mask = 0x11;
      if (mask != 0x11) fx.showDisplay('E', '5', 0x24);
    }
  } else if (std::strcmp(name, "disp_sdc") == 0) {
    if (p->isOff()) {
      fx.showDisplay('E', '2', 0x08);
      fx.showDisplay('E', '3', 0x08);
      fx.showDisplay('E', '4', 0x08);
    } else {
      switch (fx.cardState()) {
        case 0: fx.showDisplay('E', '4', 0x24); break;
        case 1: fx.showDisplay('E', '2', 0x24); break;
        case 2: fx.showDisplay('E', '3', 0x24); break;
        default: break;
      }
    }
  }
}

}  // namespace

// ------------------------------------------------------------------ reading

bool parseParamLine(const char* bytes, size_t length, ParamLine* out) {
  if (bytes == nullptr || out == nullptr) return false;
  // A name cut short at a zero byte would name another parameter.
  if (std::memchr(bytes, 0, length) != nullptr) return false;
  while (length > 0 && (bytes[length - 1] == '\r' || bytes[length - 1] == '\n')) --length;
  // After trailing CR and LF are trimmed, lines under 4 bytes are refused, so "a=b" is too short
  // but " a=b" passes.
  if (length < 4) return false;
  size_t i = 0;
  while (i < length && isBlank(bytes[i])) ++i;
  // The name runs from the first non-blank to a blank or '='. The value is what follows the next
  // '=', trimmed of blanks, and may be empty: " sessKeys = on\r\n" gives "sessKeys" and "on".
  const size_t nameStart = i;
  while (i < length && bytes[i] != '=' && !isBlank(bytes[i])) ++i;
  const size_t nameEnd = i;
  const void* eq = std::memchr(bytes + nameEnd, '=', length - nameEnd);
  if (eq == nullptr) return false;
  size_t v = static_cast<size_t>(static_cast<const char*>(eq) - bytes) + 1;
  while (v < length && isBlank(bytes[v])) ++v;
  size_t end = length;
  while (end > v && isBlank(bytes[end - 1])) --end;
  *out = ParamLine{bytes + nameStart, nameEnd - nameStart, bytes + v, end - v};
  return true;
}

// Names over 60 bytes are refused. An upload goes through set, so a hashed text is hashed; the
// file's own values go through setStored, which takes a stored hash as it stands. Returns set's
// change class, or 0 when refused.
int applyParamLine(const char* bytes, size_t length, bool upload) {
  ParamLine line;
  if (!parseParamLine(bytes, length, &line) || line.nameLength > 60) return 0;
  Param* p = ptable::find(line.name, static_cast<int>(line.nameLength), ptable::kWholeName);
  if (p == nullptr) return 0;
  const int valueLength = static_cast<int>(line.valueLength);
  return upload ? p->set(line.value, valueLength) : p->setStored(line.value, valueLength);
}

namespace ptable {

// Reads the file line by line through a buffer of kMaxParamLine bytes and applies each complete
// line; a last line without a line feed is applied at end of file. Returns 1 when any line was
// taken with a nonzero change class.
int read(FILE* file, int upload) {
  if (file == nullptr) return 0;
  char line[kMaxParamLine];
  size_t n = 0;
  bool tooLong = false;
  int result = 0;
  for (;;) {
    int c = std::getc(file);
    if (c == EOF || c == '\n') {
      if (!tooLong && n > 0) result |= applyParamLine(line, n, upload != 0);
      if (c == EOF) break;
      n = 0;
      tooLong = false;
    } else if (!tooLong) {
      // Overlong: the rest up to the line feed is dropped with it, never
      // taken as a line of its own.
      if (n == sizeof line) tooLong = true;
      else line[n++] = static_cast<char>(c);
    }
  }
  return result != 0 ? 1 : 0;
}

int load(const char* path) {
  int result = 0;
  // A missing or unreadable file keeps every default and gives 0, but the check below still runs.
  // The "e" mode opens the file with close-on-exec.
  if (FILE* f = path != nullptr ? std::fopen(path, "re") : nullptr) {
    result = read(f, 0);
    std::fclose(f);
  }
  auto* sessKeys = static_cast<IntParam*>(findParam("sessKeys"));
  auto* anyName = static_cast<StringParam*>(findParam("any_name"));
  // Only when sessKeys is off and any_name reads "turnlock": sessKeys is switched on within its
  // limits, and any_name is renamed to "User" through set's checks.
  if (sessKeys != nullptr && anyName != nullptr && sessKeys->isOff() &&
      anyName->text() == "turnlock") {
    sessKeys->setInRange(1);
    anyName->set("User", -1);
  }
  return result;
}

int loadUpload(int* fd) {
  // Takes ownership of *fd: every path past this check sets it to -1, and the descriptor is closed
  // by fclose, or directly when fdopen fails, so the caller must not close it.
  if (fd == nullptr || *fd < 0) return -1;
  FILE* f = fdopen(*fd, "r");
  if (f == nullptr) {
    ::close(*fd);
    *fd = -1;
    return -1;
  }
  *fd = -1;
  int result = read(f, 1);
  std::fclose(f);
  // The rule runs after all lines are applied, so the outcome does not depend on whether the
  // upload sets sessKeys before or after admin_pwd.
  params::refuseLoginWithoutPassword();
  return result;
}

int save(const char* path) {
  if (path == nullptr) return -1;
  // The main file is written first. The card copy follows only when cardCopyWanted, then a status
  // log goes to the card folder and sync flushes everything. A failed card write answers -1
  // although the main file was saved.
  std::lock_guard<std::mutex> lock(g_saveMutex);
  std::string data;
  if (!formatParams(&data)) return saveFailed(path, ENOMEM);
  if (writeReplacing(path, data) != 0) return -1;
  if (!cardCopyWanted()) return 0;
  if (writeReplacing(platform::path(kCardFile), data) != 0) return -1;
  changeEffects().writeStatusLog(kCardDir);
  ::sync();
  return 0;
}

int factoryReset() {
  // Returns 1 when the main file was removed. With autoSync on, the card file is renamed to its
  // backup name instead of being removed; the rename's result is not checked.
  int removed = ::unlink(platform::path(kParamFile).c_str()) == 0 ? 1 : 0;
  Param* autoSync = findParam("autoSync");
  if (autoSync != nullptr && autoSync->isOn()) {
    std::rename(platform::path(kCardFile).c_str(), platform::path(kCardBackup).c_str());
    ::sync();
  }
  return removed;
}

// The marks are collected before the save, so a change that arrives during the save is marked
// again and saved by the next commit. Returns the CHG_ bits.
int commit() {
  int changes = resetModified();
  if (changes & CHG_SAVE) save(platform::path(kParamFile).c_str());
  return changes;
}

}  // namespace ptable

// Returns the CHG_ bits of every parameter whose mark was set: CHG_ANY for each one, and for saved
// parameters CHG_SAVE plus their class. CHG_RECONF comes from PF_APPLY_RECONF, and CHG_RESTART
// when neither PF_APPLY_RECONF nor PF_APPLY_NOW is set.
int resetModified() {
  int count = 0;
  Param** all = ptable::getAll(&count);
  int result = 0;
  for (int i = 0; i < count; ++i) {
    Param* p = all[i];
    // Taken with an exchange: a change made after this point marks it again
    // and the next walk collects it.
    if (!p->takeModified()) continue;
    result |= CHG_ANY;
    const uint32_t f = p->flags();
    // Hidden and volatile parameters add only CHG_ANY; they are not saved and trigger no side
    // effect.
    if (f & PF_NOTSAVED) continue;
    result |= CHG_SAVE;
    if (f & PF_APPLY_RECONF) result |= CHG_RECONF;
    else if (!(f & PF_APPLY_NOW)) result |= CHG_RESTART;

    const char* name = p->name();
    // The port power switch applies only to parameters whose flags carry FEATURE_PORT_POWER.
    if ((f & FEATURE_PORT_POWER) && startsWith(name, "zem_poff_")) switchPortPower(p);
    if (startsWith(name, "relay_")) switchRelay(p);
    if (startsWith(name, "disp_")) showCode(p);
  }
  return result;
}
