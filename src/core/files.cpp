/*
 * Gathers file and system helpers: full reads and writes that resume after signals, file copying
 * with a running CRC, small text-file and /proc readers, disk and flash-partition figures, and the
 * mount of the /romfs image through a loop device. mountRomfs and unmountRomfs both call
 * installWaitingImage, so an image an update left in /tmp is moved into /flash before each mount
 * and after each unmount; attachedLoop carries the bound device from one to the other. DirList
 * guards one scandir listing with a mutex owned by the scanning thread: scan takes the lock,
 * entryName and clear serve only that thread, and clear frees the listing and unlocks.
 * readProcessList walks /proc with a DirList and builds a null-terminated table that
 * freeProcessList frees.
 */
#include "core/files.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/msdos_fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "core/task.h"
#include "platform/paths.h"

namespace {

// Size of the heap block copyFile reads and writes at a time.
constexpr size_t COPY_BLOCK = 4096;

// Builds crc32Update's 256-entry table at compile time: each entry is its index shifted right
// eight times, with the constant xored in after every shift that drops a set bit.
constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> CRC_TABLE = makeCrcTable();


// Reads the rest of an over-long line, so that its tail is not taken for a line.
void skipRestOfLine(FILE* f) {
  // Consumes characters up to and including the next newline, or to end of file.
  int c;
  while ((c = fgetc(f)) != EOF && c != '\n') {
  }
}

// The value of a "key<blanks>value" status line, without its line end.
char* statusValue(char* line) {
  // Skips the key up to the first blank, then the blanks: for "PPid:\t42\n" it returns "42", with
  // the newline overwritten in the caller's line.
  char* p = line;
  while (*p && *p != ' ' && *p != '\t') ++p;
  while (*p == ' ' || *p == '\t') ++p;
  size_t len = strlen(p);
  if (len > 0 && p[len - 1] == '\n') p[len - 1] = '\0';
  return p;
}

// The value of "mtd0_part<number>_<field>=<value>" in a line of len bytes, or null.
const char* partitionValue(const char* line, size_t len, int number, const char* field,
                           size_t* valueLen) {
  // The key is built for the number and field, e.g. "mtd0_part2_size=" for 2 and "size"; the value
  // is the rest of the line with no terminator assumed, so valueLen gives its extent.
  char key[48];
  int keyLen = snprintf(key, sizeof key, "mtd0_part%d_%s=", number, field);
  if (keyLen <= 0 || size_t(keyLen) > len || memcmp(line, key, size_t(keyLen)) != 0) return nullptr;
  *valueLen = len - size_t(keyLen);
  return line + keyLen;
}

// The /romfs image and the loop device it is bound to. Only main's thread
// mounts and unmounts it.
const char* romfsType = "cramfs";
// Number of the next /dev/loopN that mountRomfs tries; each attempt moves it on, whether or not it
// succeeds.
int loopCounter = 0;
std::string attachedLoop;  // the device our image is bound to; empty when none

// Opens the path only to fsync it, so a file's data or a directory's entries reach storage.
bool syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Installs the image an update left in /tmp. The new image is written beside
// the installed one and renamed over it only when complete, so that a full
// flash keeps the old image (which may still be mounted) and the update.
void installWaitingImage() {
  const std::string waiting = platform::path("/tmp/tmp.cramfs");
  if (fileSize(waiting.c_str()) <= 0) return;
  unlink(platform::path("/flash/live.cramfs").c_str());
  const std::string image = platform::path("/flash/pmx.cramfs");
  const std::string partial = image + ".new";
  // Copy, sync the copy, then rename: a failure before the rename leaves pmx.cramfs whole. Only
  // after the rename are the directory synced and the waiting image deleted; on failure the
  // waiting image stays for the next call and the partial copy is removed.
  if (copyFile(waiting.c_str(), partial.c_str()) && syncPath(partial, O_RDONLY) &&
      rename(partial.c_str(), image.c_str()) == 0) {
    syncPath(platform::path("/flash"), O_RDONLY | O_DIRECTORY);
    unlink(waiting.c_str());
    return;
  }
  fprintf(stderr, "mountRomfs: %s not installed, %s kept\n", waiting.c_str(), image.c_str());
  unlink(partial.c_str());
}

void waitBeforeRetry() {
  // Inside a task the pause goes through the task's own wait; without a current task it sleeps 500
  // ms.
  if (Task* task = Task::current()) {
    task->wait(50, -1);
  } else {
    timespec ts{0, 500 * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

// Marks the thread that holds a DirList's lock.
thread_local char threadMark;

}  // namespace

// A write that reports zero bytes is taken as a full device (ENOSPC); false on any failure, with
// errno from the system.
bool writeAll(int fd, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes += n;
    length -= size_t(n);
  }
  return true;
}

// Reads until count bytes are in or end of file. An error after some bytes returns the count so
// far; -1 only when the error comes before any byte.
ssize_t readFull(int fd, void* buffer, size_t count) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, bytes + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return got > 0 ? ssize_t(got) : -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

// Start from the previous value (copyFile starts at 0) and feed further blocks to extend it; no
// final inversion is applied.
uint32_t crc32Update(uint32_t crc, const uint8_t* bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) crc = CRC_TABLE[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Size in bytes, 1 for a directory, -1 when stat fails. timeText gets the local modification time,
// or an empty string when it does not fit; archive gets the FAT archive attribute and is left
// unchanged when the open or ioctl fails.
int64_t fileSize(const char* path, char* timeText, int timeSize, uint8_t* archive) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (timeText && timeSize > 0) {
    struct tm tm;
    localtime_r(&st.st_mtime, &tm);
    if (strftime(timeText, size_t(timeSize), "%Y-%m-%d %H:%M", &tm) == 0) timeText[0] = '\0';
  }
  if (archive) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      perror("fileSize");
    } else {
      uint32_t attributes = 0;
      if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) < 0)
        perror("fileSize");
      else
        *archive = (attributes & ATTR_ARCH) ? 1 : 0;
      close(fd);
    }
  }
  return S_ISDIR(st.st_mode) ? 1 : int64_t(st.st_size);
}

// Returns 1 when the whole source was copied, else 0; crc, when given, ends as the crc32Update
// value of every byte written.
int copyFile(const char* source, const char* destination, uint32_t* crc) {
  if (crc) *crc = 0;
  struct stat src;
  if (stat(source, &src) != 0) return 0;
  struct stat dst;
  // Truncating the source itself would lose it.
  if (stat(destination, &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return 0;
  int in = ::open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 0;

  // The mode is set on the descriptor: the process-wide umask belongs to every thread.
  int out = ::open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // A new destination gets 0644 when the source is readable by others, else 0600; an existing one
  // is truncated and keeps its mode.
  if (out >= 0) {
    fchmod(out, (src.st_mode & S_IROTH) ? 0644 : 0600);
  } else if (errno == EEXIST) {
    out = ::open(destination, O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (out < 0) {
    close(in);
    return 0;
  }

  bool ok = false;
  auto* block = static_cast<uint8_t*>(malloc(COPY_BLOCK));
  if (block) {
    for (;;) {
      ssize_t n = ::read(in, block, COPY_BLOCK);
      if (n < 0 && errno == EINTR) continue;
      // Zero is end of file and success; a negative count is a read error.
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      if (!writeAll(out, block, size_t(n))) break;
      if (crc) *crc = crc32Update(*crc, block, size_t(n));
    }
    free(block);
  }
  close(in);
  // Close can report a delayed write error, so its failure also fails the copy.
  if (close(out) != 0) ok = false;
  return ok ? 1 : 0;
}

// Unlinked at once, the file lives only as long as the returned descriptor; -1 when it cannot be
// created or unlinked.
int openTempFile() {
  std::string name = platform::path("/tmp/temp.XXXXXX");
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    perror("mkstemp");
    return -1;
  }
  if (unlink(name.c_str()) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True only when path is itself a symbolic link resolving to the same device and inode as target;
// a dangling link or missing target gives false.
bool isLinkTo(const char* path, const char* target) {
  struct stat link, linked, wanted;
  if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) return false;
  if (stat(path, &linked) != 0 || stat(target, &wanted) != 0) return false;
  return linked.st_ino == wanted.st_ino && linked.st_dev == wanted.st_dev;
}

int writeTextFile(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (!f) {
    perror(path);
    return 0;
  }
  // A /proc/sys file rejects a value only when the buffered text is flushed.
  int error = 0;
  if (fputs(text, f) < 0 || fflush(f) != 0) error = errno;
  if (fclose(f) != 0 && error == 0) error = errno;
  if (error != 0) {
    errno = error;
    perror(path);
    return 0;
  }
  return 1;
}

void catFile(int /*outFd*/, const char* path, int /*firstLine*/, int lastLine) {
  FILE* f = fopen(path, "r");
  if (!f) return;
  char line[128];
  for (int n = 0; (lastLine < 0 || n <= lastLine) && fgets(line, sizeof line, f); ++n) {
  }
  fclose(f);
}

// Keeps the last complete line of the last size bytes: for the window "a\nbc\n" (n = 5) the scan
// goes back from index 3 to the newline at 1 and leaves "bc\n" terminated. 0 when no newline
// precedes the last line, the last line is empty, or the seek or read fails.
int readLastLine(int fd, char* buffer, int size) {
  if (size < 2) return 0;
  if (lseek(fd, -off_t(size), SEEK_END) < 0) return 0;
  ssize_t n;
  do n = ::read(fd, buffer, size_t(size));
  while (n < 0 && errno == EINTR);
  if (n < 2) return 0;
  // The final character is the last line's own end; look for the one before it.
  ssize_t i = n - 2;
  while (i >= 0 && buffer[i] != '\n') --i;
  if (i < 0 || i == n - 2) return 0;
  size_t len = size_t(n - 1 - i);
  memmove(buffer, buffer + i + 1, len);
  buffer[len] = '\0';
  return 1;
}

// Block count times block size, in whole KB: 1000 blocks of 4096 bytes give 4000.
int64_t diskKb(uint64_t blocks, uint64_t blockSize) {
  return int64_t(blocks * blockSize / 1024);
}

int getDiskSpace(const char* path, int64_t* totalKb, int64_t* freeKb) {
  struct statfs st;
  if (statfs(path, &st) != 0) {
    *totalKb = 0;
    *freeKb = 0;
    return 0;
  }
  // f_frsize is the unit of the block counts; f_bsize is used when the system leaves it 0.
  const uint64_t blockSize = st.f_frsize ? uint64_t(st.f_frsize) : uint64_t(st.f_bsize);
  *totalKb = diskKb(st.f_blocks, blockSize);
  *freeKb = diskKb(st.f_bfree, blockSize);
  return 1;
}

// name needs room for 33 bytes; sizeKb takes up to 8 hexadecimal digits divided by 1024, so
// "mtd0_part2_size=00100000" gives 1048576 bytes, 1024 KB. An output whose line is absent stays
// unchanged; the result is 1 whenever the file opened.
int readFlashPartition(int number, int* sizeKb, char* name) {
  FILE* f = fopen(platform::path("/proc/product_params").c_str(), "r");
  if (!f) return 0;
  char line[64];
  while (fgets(line, sizeof line, f)) {
    size_t len = strlen(line);
    // A line longer than the buffer keeps its first part and the rest is discarded, so the tail is
    // never matched as a line.
    if (len > 0 && line[len - 1] == '\n') {
      line[--len] = '\0';
    } else {
      skipRestOfLine(f);
    }
    size_t valueLen = 0;
    if (const char* v = partitionValue(line, len, number, "name", &valueLen)) {
      if (valueLen > 32) valueLen = 32;
      memcpy(name, v, valueLen);
      name[valueLen] = '\0';
    } else if ((v = partitionValue(line, len, number, "size", &valueLen))) {
      uint32_t bytes = 0;
      size_t digits = 0;
      for (; digits < valueLen && digits < 8; ++digits) {
        const char c = v[digits];
        int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
        if (d < 0) break;
        bytes = bytes << 4 | uint32_t(d);
      }
      if (digits > 0) *sizeKb = int(bytes / 1024);
    }
  }
  fclose(f);
  return 1;
}

// Binds file to the loop device from offset bytes into it; a failed status setting detaches again,
// so false leaves the device unbound.
bool loopAttach(const char* loopDevice, const char* file, int64_t offset) {
  int fileFd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fileFd < 0) {
    perror(file);
    return false;
  }
  int loopFd = ::open(loopDevice, O_RDONLY | O_CLOEXEC);
  if (loopFd < 0) {
    perror(loopDevice);
    close(fileFd);
    return false;
  }
  bool ok = false;
  if (ioctl(loopFd, LOOP_SET_FD, fileFd) < 0) {
    perror("LOOP_SET_FD");
  } else {
    loop_info64 info{};
    info.lo_offset = uint64_t(offset);
    strncpy(reinterpret_cast<char*>(info.lo_file_name), file, LO_NAME_SIZE - 1);
    if (ioctl(loopFd, LOOP_SET_STATUS64, &info) < 0) {
      perror("LOOP_SET_STATUS");
      ioctl(loopFd, LOOP_CLR_FD, 0);
    } else {
      ok = true;
    }
  }
  // The loop device keeps its own reference to the file, so both descriptors can be closed.
  close(loopFd);
  close(fileFd);
  return ok;
}

bool loopDetach(const char* loopDevice) {
  int fd = ::open(loopDevice, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ioctl(fd, LOOP_CLR_FD, 0) == 0;
  close(fd);
  return ok;
}

// Both take effect at the next mountRomfs; the type string is kept by pointer, not copied.
void setRomfsType(const char* type) { romfsType = type; }
void setLoopCounter(int next) { loopCounter = next; }

bool mountRomfs() {
  installWaitingImage();
  const std::string romfs = platform::path("/romfs");
  // The simulated appliance has no image: its /romfs is a plain folder.
  if (platform::simulated()) return fileSize(romfs.c_str()) == 1;

  char device[32];
  snprintf(device, sizeof device, "/dev/loop%d", loopCounter++);
  if (!loopAttach(device, platform::path("/flash/pmx.cramfs").c_str(), 0)) return false;
  // Recorded once the attach succeeds; unmountRomfs detaches only this device.
  attachedLoop = device;
  if (mount(device, romfs.c_str(), romfsType, MS_RDONLY, nullptr) != 0) {
    perror("mount /romfs");
    loopDetach(device);
    attachedLoop.clear();
    return false;
  }
  return true;
}

void unmountRomfs() {
  if (!platform::simulated()) {
    umount(platform::path("/romfs").c_str());
    // Only a device our image is bound to: a device whose attach failed may be someone else's.
    if (!attachedLoop.empty()) {
      loopDetach(attachedLoop.c_str());
      attachedLoop.clear();
    }
  }
  // Runs after the unmount, so a waiting image replaces pmx.cramfs once /romfs no longer uses it.
  installWaitingImage();
}

// Drops every name starting with a dot, including . and ..
int dirEntryFilter(const struct dirent* entry) { return entry->d_name[0] != '.'; }

// Directories first, each group by alphasort; an entry whose d_type the file system leaves unknown
// sorts with the files.
int dirEntryCompare(const struct dirent** a, const struct dirent** b) {
  const bool aDir = (*a)->d_type == DT_DIR;
  const bool bDir = (*b)->d_type == DT_DIR;
  if (aDir != bDir) return aDir ? -1 : 1;
  return alphasort(a, b);
}

DirList::DirList() { pthread_mutex_init(&mutex_, nullptr); }

DirList::~DirList() {
  clear();
  pthread_mutex_destroy(&mutex_);
}

// Each thread has its own threadMark, so its address identifies the thread; holder_ holds the
// owner's mark, or null.
bool DirList::heldByCaller() const {
  return holder_.load(std::memory_order_relaxed) == &threadMark;
}

int DirList::scan(const char* path, Order order) {
  // A rescan by the same thread first releases its own listing; otherwise trylock would fail
  // forever on its own lock.
  if (heldByCaller()) clear();
  int rc;
  // Another thread's listing is in use: report, pause and try again until the lock is free.
  while ((rc = pthread_mutex_trylock(&mutex_)) != 0) {
    errno = rc;
    perror("Param lock Mutex:");
    waitBeforeRetry();
  }
  // Set before scandir so that clear, also on the failure path, sees this thread as holder and
  // unlocks.
  holder_.store(&threadMark, std::memory_order_relaxed);
  count_ = scandir(path, &entries_, filter_, order);
  if (count_ < 0) {
    // Nothing to walk: let the next lister in at once.
    entries_ = nullptr;
    clear();
    return 0;
  }
  return count_;
}

const char* DirList::entryName(int index) const {
  if (!heldByCaller() || index < 0 || index >= count_) return nullptr;
  return entries_[index]->d_name;
}

void DirList::clear() {
  // The listing and the lock belong to the thread that holds them.
  if (!heldByCaller()) return;
  // count_ is -1 after a clear or failed scan, so this loop runs only over a real listing.
  for (int i = 0; i < count_; ++i) free(entries_[i]);
  free(entries_);
  entries_ = nullptr;
  count_ = -1;
  holder_.store(nullptr, std::memory_order_relaxed);
  if (int rc = pthread_mutex_unlock(&mutex_); rc != 0) {
    errno = rc;
    perror("Param unlock Mutex:");
  }
}

int globErr(const char* path, int error) {
  // Set first because %m prints the message for the current errno; returning 0 tells glob to go
  // on.
  errno = error;
  fprintf(stderr, "% 4d %s(%s,%d) %m\n", 613, "globErr", path, error);
  return 0;
}

// *table gets one record for each numeric /proc entry and a null after them; it is null only when
// the table allocation fails. Returns the record count; free with freeProcessList.
int readProcessList(ProcInfo*** table) {
  DirList list;
  const int n = list.scanByName("/proc/");
  auto** out = static_cast<ProcInfo**>(calloc(size_t(n) + 1, sizeof(ProcInfo*)));
  *table = out;
  if (!out) {
    list.clear();
    return 0;
  }
  int records = 0;
  char path[64];
  char line[128];
  for (int i = 0; i < n; ++i) {
    const char* name = list.entryName(i);
    if (!name || !*name || strspn(name, "0123456789") != strlen(name)) continue;
    auto* p = static_cast<ProcInfo*>(calloc(1, sizeof(ProcInfo)));
    if (!p) break;
    p->pid = atoi(name);
    // -1 marks fields whose status line was not found.
    p->parentPid = -1;
    p->sleepAvg = -1;
    p->threads = -1;
    out[records++] = p;

    snprintf(path, sizeof path, "%s%d/cmdline", "/proc/", p->pid);
    if (FILE* f = fopen(path, "r")) {
      // Up to the first zero byte: the program as it was started.
      if (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = '\0';
        if (line[0]) p->commandLine = strdup(line);
      }
      fclose(f);
    }
    snprintf(path, sizeof path, "%s%d/status", "/proc/", p->pid);
    if (FILE* f = fopen(path, "r")) {
      while (fgets(line, sizeof line, f)) {
        // Only the first Name: line is kept; each value is the text after the key and its blanks.
        if (strstr(line, "Name:")) {
          if (!p->name) p->name = strdup(statusValue(line));
        } else if (strstr(line, "SleepAVG:")) {
          p->sleepAvg = atoi(statusValue(line));
        } else if (strstr(line, "PPid:")) {
          p->parentPid = atoi(statusValue(line));
        }
        if (strstr(line, "Threads:")) p->threads = atoi(statusValue(line));
      }
      fclose(f);
    }
  }
  list.clear();
  return records;
}

// Frees each record and its strings up to the null entry, then the table; null is accepted.
void freeProcessList(ProcInfo** table) {
  if (!table) return;
  for (ProcInfo** p = table; *p; ++p) {
    free((*p)->commandLine);
    free((*p)->name);
    free(*p);
  }
  free(table);
}
