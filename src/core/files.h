#pragma once
// File-system operations the subsystems share: file size and copy, temporary
// files, small text files, free space and the flash partition table, the
// read-only /romfs image on a loop device, locked directory listings and the
// table of running processes.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

// Whether two status reads are of one file unchanged: device, inode, size and both times.
inline bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether the file of this status was last changed before the last seconds of the clock: one
// changed within them may change again without new times, so what is made of it is not kept.
inline bool settledFile(const struct stat& st, int seconds) {
  const time_t before = time(nullptr) - seconds;
  return st.st_mtim.tv_sec < before && st.st_ctim.tv_sec < before;
}

// -1 when the path does not exist, 1 for a directory, else the file size.
// With timeText, writes the modification time ("%Y-%m-%d %H:%M", local time);
// with archive, sets it to 1 when the FAT archive attribute is set (left as it
// was when the attributes cannot be read).
int64_t fileSize(const char* path, char* timeText = nullptr, int timeSize = 0,
                 uint8_t* archive = nullptr);

// Copies source over destination (truncated first). A new destination gets
// mode 0644 when the source is readable by others, else 0600; an existing one
// keeps its mode. With crc, the CRC-32 of the bytes written (reflected
// polynomial 0xEDB88320, start 0, no final inversion). 1 when every byte was
// written and the destination closed cleanly, else 0.
int copyFile(const char* source, const char* destination, uint32_t* crc = nullptr);

// The CRC of copyFile, continued over len more bytes.
uint32_t crc32Update(uint32_t crc, const uint8_t* bytes, size_t len);

// An anonymous temporary file under /tmp, gone when closed; descriptor or -1.
int openTempFile();

// Writes all length bytes, again after interruptions: false (with errno, ENOSPC when the
// file takes no more) when a write fails.
bool writeAll(int fd, const void* data, size_t length);

// Reads up to count bytes, again after interruptions: the count read, fewer only at the end
// of the file (or at an error after some bytes), -1 when the first read fails.
ssize_t readFull(int fd, void* buffer, size_t count);

// True when path is a symbolic link and it and target name the same inode.
bool isLinkTo(const char* path, const char* target);

// Replaces the content of path with text (the /proc/sys settings). 1 on
// success, 0 after printing the path and the error.
int writeTextFile(const char* path, const char* text);

// Reads the text file line by line up to lastLine (-1: to the end) and
// discards what it reads.
void catFile(int outFd, const char* path, int firstLine, int lastLine);

// Puts the file's last line, with its line end, terminated at the start of
// buffer, looking only at the file's last size bytes. 1 when such a line was
// found; 0 when the file is shorter than size, or no line feed precedes the
// last line in that block, or the last line is empty.
int readLastLine(int fd, char* buffer, int size);

// Total and free size of the file system that holds path, in KB. 1, or 0 with
// both outputs 0 when it cannot be read.
int getDiskSpace(const char* path, int64_t* totalKb, int64_t* freeKb);
// blocks of blockSize bytes in KB, counted in 64 bits (a block size below 1 KB counts too).
int64_t diskKb(uint64_t blocks, uint64_t blockSize);

// Name (at most 32 characters, so name holds 33) and size in KB of flash
// partition number, from /proc/product_params. 1, or 0 when the file cannot be
// opened; outputs of a partition that is not listed stay as they were.
int readFlashPartition(int number, int* sizeKb, char* name);

// Binds the loop device to the file, read-only, from offset on; true on success.
bool loopAttach(const char* loopDevice, const char* file, int64_t offset);
bool loopDetach(const char* loopDevice);

// Installs a waiting /tmp/tmp.cramfs as /flash/pmx.cramfs, then mounts that
// image read-only on /romfs through the next loop device. True when mounted.
bool mountRomfs();
// Unmounts /romfs, detaches its loop device and installs a waiting image, so
// that an update takes effect at the next start.
void unmountRomfs();

// For tests: the file-system type of the image ("cramfs") and the number of
// the loop device the next mount takes (counted from 0).
void setRomfsType(const char* type);
void setLoopCounter(int next);

// Accepts every name that does not begin with '.'.
int dirEntryFilter(const struct dirent* entry);
// Directories first, then other entries; alphabetical within each group.
int dirEntryCompare(const struct dirent** a, const struct dirent** b);

// A directory listing that its owner walks while holding the list's lock: the
// lock is taken by scan and given back by clear, so that tasks sharing the
// object list one after the other.
class DirList {
public:
  using Filter = int (*)(const struct dirent*);
  using Order = int (*)(const struct dirent**, const struct dirent**);

  DirList();
  ~DirList();
  DirList(const DirList&) = delete;
  DirList& operator=(const DirList&) = delete;

  void setFilter(Filter filter) { filter_ = filter; }
  // Number of entries, 0 on error. Waits for the lock while another thread
  // holds a listing.
  int scan(const char* path, Order order);
  int scanByName(const char* path) { return scan(path, dirEntryCompare); }
  // Entry index of the listing held, or null.
  const char* entryName(int index) const;
  int count() const { return count_; }
  // Frees the listing and gives back the lock.
  void clear();

private:
  bool heldByCaller() const;

  struct dirent** entries_ = nullptr;
  int count_ = -1;  // -1: no listing held
  Filter filter_ = dirEntryFilter;
  pthread_mutex_t mutex_;
  // The locked flag: a mark of the thread that holds mutex_, null when none.
  std::atomic<const char*> holder_{nullptr};
};

// The glob error hook: prints the path and the error, and lets glob go on.
int globErr(const char* path, int error);

// One running process.
struct ProcInfo {
  int32_t pid;
  int32_t parentPid;  // -1 when unknown
  int32_t sleepAvg;   // -1 when unknown
  int32_t threads;    // -1 when unknown
  char* commandLine;  // malloc'd, null when none
  char* name;         // malloc'd, null when none
};

// The processes in /proc as a malloc'd table of malloc'd records, ended by a
// null pointer; returns their number.
int readProcessList(ProcInfo*** table);
// Frees a table of readProcessList with its records and texts.
void freeProcessList(ProcInfo** table);
