/*
 * Extracts a tar stream into the path root, taking only members that memberPath maps from below
 * /flash/. unpackSoftware reads the payload in buffer-sized pieces and feeds them to an Unpacker,
 * which collects 512-byte headers and routes each member's data and padding. Folders, files, FIFOs
 * and links are made through descriptors opened one component at a time without following symbolic
 * links. Each accepted header block is copied to the record descriptor, and problems are printed
 * and counted without stopping the run.
 */
#include "maint/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/files.h"
#include "platform/paths.h"

namespace {

constexpr size_t kBlock = 512;

// Header fields (offsets in the 512-byte block).
constexpr size_t kName = 0, kNameSize = 100;
constexpr size_t kMode = 100, kUid = 108, kGid = 116, kSize = 124, kMtime = 136;
constexpr size_t kTypeflag = 156;
constexpr size_t kLinkname = 157;
constexpr size_t kPrefix = 345;  // the ustar prefix of a long name

// Type bits of the mode.
constexpr uint32_t kTypeMask = 0xF000, kDirectory = 0x4000, kCharDevice = 0x2000,
                   kBlockDevice = 0x6000, kSocket = 0xC000, kFifo = 0x1000;

// A text field read to its NUL, at most width bytes.
std::string field(const uint8_t* block, size_t offset, size_t width) {
  const char* text = reinterpret_cast<const char*>(block + offset);
  return std::string(text, strnlen(text, width));
}

// Opens the folder of path's prefix of len bytes below dirFd, one component at a
// time and never through a symbolic link; with create, missing folders are made
// (intermediate ones 0777, the last one lastMode). The folder's descriptor, or -1
// after printing the failing prefix.
int openFolders(int dirFd, const char* path, size_t len, bool create, mode_t lastMode) {
  // A descriptor of its own for dirFd, so every exit can close current; with len 0 it is the
  // result.
  int current = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) {
    perror(".");
    return -1;
  }
  size_t start = 0;
  while (start < len && path[start] == '/') ++start;
  while (start < len) {
    const char* slash = static_cast<const char*>(memchr(path + start, '/', len - start));
    const size_t end = slash ? size_t(slash - path) : len;
    const std::string name(path + start, end - start);
    const std::string prefix(path, end);
    bool made = false;
    if (create) {
      // Made 0700; the mode it keeps is set by fchmod once it is open, and EEXIST means an
      // existing folder is entered.
      if (mkdirat(current, name.c_str(), 0700) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        perror(prefix.c_str());
        close(current);
        return -1;
      }
    }
    // O_NOFOLLOW makes a component that is a symbolic link fail here.
    const int next = openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      perror(prefix.c_str());
      close(current);
      return -1;
    }
    close(current);
    current = next;
    // The mode on the descriptor: the process umask is every thread's.
    size_t rest = end;
    while (rest < len && path[rest] == '/') ++rest;
    // Only folders made here get a mode: for "a/b" with lastMode 0755, a gets 0777 and b gets
    // 0755.
    if (made) fchmod(current, rest >= len ? lastMode : 0777);
    start = rest;
  }
  return current;
}

class Unpacker {
public:
  Unpacker(int root, int record) : root_(root), record_(record) {}

  // Takes the next n payload bytes.
  void consume(const uint8_t* p, size_t n) {
    // Padding is checked first because it is only set once a member's data has run out; otherwise
    // the bytes go to data or fill the next header block. After the end marker the rest is
    // ignored.
    while (n > 0 && !end_) {
      size_t k;
      if (padLeft_ > 0) {
        k = size_t(std::min<uint64_t>(padLeft_, n));
        padLeft_ -= k;
      } else if (dataLeft_ > 0) {
        k = size_t(std::min<uint64_t>(dataLeft_, n));
        data(p, k);
      } else {
        k = std::min(kBlock - fill_, n);
        memcpy(block_ + fill_, p, k);
        fill_ += k;
        if (fill_ == kBlock) {
          fill_ = 0;
          header();
        }
      }
      p += k;
      n -= k;
    }
  }

  // The payload ended (or could not be read further).
  void finish() {
    // Pending data means the payload stopped inside a member; a partial header counts only when it
    // holds a non-zero byte. The open file is closed without its attributes.
    if (!end_ && dataLeft_ > 0) {
      fprintf(stderr, "%s: cut short by %llu bytes\n", name_.c_str(),
              static_cast<unsigned long long>(dataLeft_));
      ++errors_;
    } else if (!end_ && fill_ > 0 &&
               std::any_of(block_, block_ + fill_, [](uint8_t b) { return b != 0; })) {
      fprintf(stderr, "Bad tar header, cut short\n");
      ++errors_;
    }
    closeOut(false);
  }

  // Each write error is counted in both totals.
  void countError(bool write) {
    ++errors_;
    if (write) ++writeErrors_;
  }
  bool ended() const { return end_; }
  int errors() const { return errors_; }
  int writeErrors() const { return writeErrors_; }

private:
  void badHeader() {
    if (!badReported_) fprintf(stderr, "Bad tar header, skipping\n");
    badReported_ = true;
    ++errors_;
  }

  void header() {
    const std::string name = field(block_, kName, kNameSize);
    name_ = name;
    // One all-zero block ends the archive; any other header with an empty name is bad.
    if (name.empty()) {
      if (std::all_of(block_, block_ + kBlock, [](uint8_t b) { return b == 0; }))
        end_ = true;
      else
        badHeader();
      return;
    }
    const int64_t mode = octalField(reinterpret_cast<char*>(block_ + kMode), 8);
    const int64_t uid = octalField(reinterpret_cast<char*>(block_ + kUid), 8);
    const int64_t gid = octalField(reinterpret_cast<char*>(block_ + kGid), 8);
    const int64_t size = octalField(reinterpret_cast<char*>(block_ + kSize), 12);
    const int64_t mtime = octalField(reinterpret_cast<char*>(block_ + kMtime), 12);
    // octalField gives -1 for a field that does not parse; mtime may fail, and the times are then
    // left alone.
    if (mode < 0 || uid < 0 || gid < 0 || size < 0) {
      badHeader();
      return;
    }
    badReported_ = false;
    skip_ = false;
    const uint8_t type = block_[kTypeflag];
    const bool hardLink = type == '1' || type == 1;
    const bool symLink = type == '2' || type == 2;
    // Padding to the block boundary: size 700 gives (512 - 188) % 512 = 324, size 1024 gives 0.
    const uint64_t pad = (kBlock - uint64_t(size) % kBlock) % kBlock;

    // A refused member: its data (links have none) is passed over.
    // A name in the prefix field would come before the name: such a name is not taken either.
    std::string target;
    const std::string linkname = field(block_, kLinkname, kNameSize);
    // Accepted only with an empty prefix field and a name that memberPath maps into path_; a hard
    // link's target must map too.
    const bool named = block_[kPrefix] == 0 && memberPath(name.c_str(), &path_);
    if (!named || (hardLink && !memberPath(linkname.c_str(), &target))) {
      if (named)
        fprintf(stderr, "Refused tar member %s: link to %s\n", name.c_str(), linkname.c_str());
      else
        fprintf(stderr, "Refused tar member %s\n", name.c_str());
      ++errors_;
      path_.clear();
      // A refused member's data is still passed over so the next header is found; links carry
      // none.
      if (!hardLink && !symLink) expectData(uint64_t(size), pad, true);
      return;
    }
    if (writeChunked(record_, block_, kBlock) < 0) {
      fprintf(stderr, "fullWrite(%d,%p,%d): %m)\n", record_, static_cast<void*>(block_), int(kBlock));
      countError(true);
    }
    mode_ = uint32_t(mode);
    // A trailing '/' sets the folder type bits, which the branch below goes by rather than the
    // type flag.
    if (!name.empty() && name.back() == '/') mode_ |= kDirectory;
    uid_ = uid_t(uid);
    gid_ = gid_t(gid);
    mtime_ = mtime;

    if (hardLink) {
      link(target, linkname, name);
    } else if (symLink) {
      symlink(linkname, name);
    } else if ((mode_ & kTypeMask) == kDirectory) {
      directory();
    } else {
      node(name, uint64_t(size), pad);
    }
  }

  // The folder of the current path (created when create), the leaf's name in
  // leaf: a descriptor, or -1 after a line.
  int parentOf(const std::string& relative, bool create, std::string* leaf) {
    // Trailing '/' are dropped: "flash/a/b/" gives leaf "b" and the folder "flash/a".
    std::string p = relative;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    *leaf = slash == std::string::npos ? p : p.substr(slash + 1);
    const size_t len = slash == std::string::npos ? 0 : slash;
    return openFolders(root_, p.c_str(), len, create, 0777);
  }

  void link(const std::string& target, const std::string& linkname, const std::string& name) {
    std::string fromLeaf, leaf;
    const int from = parentOf(target, false, &fromLeaf);
    const int dir = from < 0 ? -1 : parentOf(path_, false, &leaf);
    // An existing non-folder at the name is removed first, since linkat does not replace one.
    if (dir >= 0) unlinkat(dir, leaf.c_str(), 0);
    if (dir < 0 || linkat(from, fromLeaf.c_str(), dir, leaf.c_str(), 0) != 0) {
      fprintf(stderr, "link(%s,%s): %m\n", linkname.c_str(), name.c_str());
      countError(true);
    } else {
      // The new name shares the target's inode, so the target gets these attributes too.
      setAttributes(dir, leaf.c_str());
    }
    if (from >= 0) close(from);
    if (dir >= 0) close(dir);
  }

  void symlink(const std::string& linkname, const std::string& name) {
    std::string leaf;
    const int dir = parentOf(path_, false, &leaf);
    if (dir >= 0) unlinkat(dir, leaf.c_str(), 0);
    if (dir < 0 || symlinkat(linkname.c_str(), dir, leaf.c_str()) != 0) {
      fprintf(stderr, "symlink(%s,%s): %m\n", linkname.c_str(), name.c_str());
      countError(true);
    } else {
      fchownat(dir, leaf.c_str(), uid_, gid_, AT_SYMLINK_NOFOLLOW);
    }
    if (dir >= 0) close(dir);
  }

  void directory() {
    std::string leaf;
    int dir = parentOf(path_, true, &leaf);
    int fd = -1;
    if (dir >= 0) {
      struct stat st;
      // A non-folder in the way is removed; an existing folder is kept and gets this member's
      // attributes.
      if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        unlinkat(dir, leaf.c_str(), 0);
      fd = openFolders(dir, leaf.c_str(), leaf.size(), true, mode_ & 07777);
      close(dir);
    }
    if (fd < 0) {
      countError(true);
      return;
    }
    setAttributes(fd);
    close(fd);
  }

  void node(const std::string& name, uint64_t size, uint64_t pad) {
    // Data is expected before anything can fail, so a member that is not made still has its data
    // passed over.
    expectData(size, pad, false);
    const uint32_t type = mode_ & kTypeMask;
    if (type == kCharDevice || type == kBlockDevice || type == kSocket) {
      skip_ = true;  // device nodes and sockets are not made
      return;
    }
    std::string leaf;
    const int dir = parentOf(path_, true, &leaf);
    bool made = false;
    if (dir >= 0) {
      // Removing the old entry lets O_EXCL create a fresh file; O_NOFOLLOW makes a symbolic link
      // still at the name fail the open.
      unlinkat(dir, leaf.c_str(), 0);
      if (type == kFifo) {
        made = mkfifoat(dir, leaf.c_str(), 0600) == 0;
        if (made) setAttributes(dir, leaf.c_str());
      } else {
        out_ = openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        made = out_ >= 0;
      }
    }
    if (!made) fprintf(stderr, "mkfifo/open(%s): %m\n", name.c_str());
    if (dir >= 0) close(dir);
    if (!made) {
      skip_ = true;
      countError(true);
      return;
    }
    if (out_ >= 0) {
      setAttributes(out_);
      // With no data, data() never runs for this member, so the file is closed here.
      if (size == 0) closeOut(true);
    }
  }

  void expectData(uint64_t size, uint64_t pad, bool skip) {
    dataLeft_ = size;
    padLeft_ = 0;
    pad_ = pad;
    skip_ = skip;
  }

  void data(const uint8_t* p, size_t n) {
    dataLeft_ -= n;
    // After one failed write the rest of the member is passed over, so it is counted once.
    if (!skip_ && out_ >= 0 && writeChunked(out_, p, n) < 0) {
      fprintf(stderr, "fullWrite(%d,%p,%d): %m)\n", out_, static_cast<const void*>(p), int(n));
      skip_ = true;
      countError(true);
    }
    if (dataLeft_ == 0) {
      padLeft_ = pad_;
      closeOut(true);
    }
  }

  // Closes the file being written; complete, it gets its times, owner and mode
  // again (the writes changed its time).
  void closeOut(bool complete) {
    if (out_ < 0) return;
    if (complete) setAttributes(out_);
    // close can report a write that failed earlier, so its failure counts as a write error.
    if (close(out_) != 0) {
      fprintf(stderr, "close(%d): %m\n", out_);
      countError(true);
    }
    out_ = -1;
  }

  // Times, owner and mode of the member, on its descriptor.
  void setAttributes(int fd) {
    const timespec times[2] = {mtimeSpec(), mtimeSpec()};
    futimens(fd, times);
    // Without privilege chown fails with EPERM, which goes unreported; the mode follows chown,
    // which can clear set-user-ID and set-group-ID bits.
    if (fchown(fd, uid_, gid_) != 0 && errno != EPERM) perror(path_.c_str());
    fchmod(fd, mode_ & 07777);
  }

  // The same for a leaf that has no descriptor (a FIFO, a hard link), never
  // through a symbolic link.
  void setAttributes(int dir, const char* leaf) {
    const timespec times[2] = {mtimeSpec(), mtimeSpec()};
    utimensat(dir, leaf, times, AT_SYMLINK_NOFOLLOW);
    fchownat(dir, leaf, uid_, gid_, AT_SYMLINK_NOFOLLOW);
    struct stat st;
    // fchmodat follows symbolic links, so the mode is set only when the leaf is not one.
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode))
      fchmodat(dir, leaf, mode_ & 07777, 0);
  }

  timespec mtimeSpec() const {
    // An mtime that did not parse (-1) leaves the times as they are.
    return mtime_ < 0 ? timespec{0, UTIME_OMIT} : timespec{time_t(mtime_), 0};
  }

  int root_;
  int record_;
  uint8_t block_[kBlock];
  size_t fill_ = 0;
  bool end_ = false;
  bool badReported_ = false;
  bool skip_ = false;
  // padLeft_ is the padding still to pass; pad_ holds it until the data ends.
  uint64_t dataLeft_ = 0, padLeft_ = 0, pad_ = 0;
  int out_ = -1;
  std::string name_;  // of the current member, as the archive has it
  std::string path_;  // where it goes, relative to the root
  uint32_t mode_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int64_t mtime_ = -1;
  int errors_ = 0;
  int writeErrors_ = 0;
};

}  // namespace

// Leading spaces, at least one octal digit, then only spaces up to a NUL or the width: "0000644
// \0" gives 420; all spaces, an empty field, another character or a value beyond INT64_MAX give
// -1.
int64_t octalField(const char* text, size_t width) {
  size_t i = 0;
  while (i < width && text[i] == ' ') ++i;
  if (i == width || text[i] < '0' || text[i] > '7') return -1;
  int64_t value = 0;
  for (; i < width && text[i] >= '0' && text[i] <= '7'; ++i) {
    if (value > (INT64_MAX >> 3)) return -1;
    value = value << 3 | (text[i] - '0');
  }
  for (; i < width && text[i] != '\0'; ++i)
    if (text[i] != ' ') return -1;
  return value;
}

// Pieces of at most 512 bytes, retried after EINTR; an error or a zero-length write gives -1, else
// count.
ssize_t writeChunked(int fd, const uint8_t* data, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, data + done, std::min(count - done, kBlock));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += size_t(n);
  }
  return ssize_t(count);
}

// Makes the folders up to path's last '/': "flash/a/b.txt" makes flash (0777 when new) and a
// (mode). No '/' gives 1 at once; 0 when a folder fails.
int makeParents(int dirFd, const char* path, mode_t mode) {
  const size_t len = strnlen(path, 4095);
  const char* slash = static_cast<const char*>(memrchr(path, '/', len));
  if (!slash) return 1;
  const int fd = openFolders(dirFd, path, size_t(slash - path), true, mode);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

// Requires "/flash/"; pmx.cramfs and anything under lib go below tmp/, the rest below flash/:
// "/flash/lib/x.so" gives "tmp/lib/x.so".
bool memberPath(const char* name, std::string* relative) {
  constexpr char kFlash[] = "/flash/";
  if (strncmp(name, kFlash, sizeof kFlash - 1) != 0) return false;
  const std::string body = name + sizeof kFlash - 1;
  // Components: every one non-empty and neither "." nor ".."; one trailing '/' marks a folder.
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('/', start);
    if (end == std::string::npos) end = body.size();
    const std::string part = body.substr(start, end - start);
    // One trailing '/' ends the loop while "a//" meets an empty part; the bare "/flash/" has no
    // components and maps to "flash/".
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  if (body == "pmx.cramfs") {
    *relative = "tmp/tmp.cramfs";
  } else if (body == "lib" || body.compare(0, 4, "lib/") == 0) {
    *relative = "tmp/" + body;
  } else {
    *relative = "flash/" + body;
  }
  return true;
}

int unpackSoftware(int imageFd, uint64_t length, uint8_t* buffer, size_t size, int recordFd,
                   std::atomic<int>* progress, int* writeErrors) {
  if (progress) progress->store(0);
  const int root = open(platform::root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    perror(platform::root().c_str());
    // Without the root nothing is unpacked: one error, also counted as a write error.
    if (writeErrors) *writeErrors = 1;
    return 1;
  }
  Unpacker unpacker(root, recordFd);
  uint64_t left = length;
  // Stops at the end marker, leaving the rest of the payload unread; a length or buffer size of 0
  // reads nothing.
  while (left > 0 && size > 0 && !unpacker.ended()) {
    const size_t want = size_t(std::min<uint64_t>(size, left));
    const ssize_t n = readFull(imageFd, buffer, want);
    if (n > 0) {
      left -= uint64_t(n);
      if (progress) progress->store(int((length - left) * 100 / length));
      unpacker.consume(buffer, size_t(n));
    }
    // Any result short of want, a negative one included, ends reading as an error that is not a
    // write error.
    if (n < ssize_t(want)) {
      fprintf(stderr, "unpackSoftware: payload cut short by %llu bytes\n",
              static_cast<unsigned long long>(left));
      unpacker.countError(false);
      break;
    }
  }
  unpacker.finish();
  close(root);
  if (writeErrors) *writeErrors = unpacker.writeErrors();
  return unpacker.errors();
}
