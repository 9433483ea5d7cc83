/*
 * Writes a FAT volume label by reading the boot sector, checking its geometry and queueing each
 * change in volume.pending instead of writing it. fatRead lays the queued bytes over what it
 * reads, so later checks and the directory search see earlier changes. labelVolume queues, in this
 * order, a corrected FSINFO sector when one is needed, the labelled boot sector, its FAT32 backup
 * and the root-directory label entry. fatWriteLabel flushes the queue only when labelVolume
 * returned 1, so a refused volume gets no write.
 */
#include "maint/fatlabel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/byteorder.h"

namespace {

// Every sector buffer here has this size; the device's own sector size must be a multiple of it.
constexpr int kSector = 512;
constexpr int kLabelLength = 11;
constexpr uint32_t kFsinfoLead = 0x41615252;
constexpr uint32_t kFsinfoStruct = 0x61417272;
constexpr uint16_t kBootSignature = 0xAA55;
// The largest cluster count a FAT16 volume may have; FAT32 needs at least one more, 65525.
constexpr int64_t kMaxFat16Clusters = 65524;

// What a FAT label can hold: printable ASCII without the characters that
// short names forbid (fsck.fat removes labels with them). Lower case stays.
bool labelCharOk(unsigned char c) {
  // Control characters and every byte above 0x7E fail as well, and one failing character refuses
  // the whole label.
  return c >= 0x20 && c <= 0x7E && std::strchr("\"*+,./:;<=>?[\\]|", c) == nullptr;
}

bool printable(uint8_t c) { return c >= 0x20 && c < 0x7F; }

// The FAT32 information sector's signatures, each found value against the expected one.
bool checkFsinfo(uint8_t* sector) {
  struct Sig {
    unsigned long offset;
    uint32_t found, expected;
    bool wide;
  } sigs[] = {{0, getLe32(sector), kFsinfoLead, true},
              {484, getLe32(sector + 484), kFsinfoStruct, true},
              {510, getLe16(sector + 510), kBootSignature, false}};
  // All three checks run before anything is printed, so the header appears once and only the
  // mismatching signatures are listed.
  bool bad = false;
  for (const Sig& s : sigs) bad |= s.found != s.expected;
  if (!bad) return true;
  std::printf("FSINFO sector has bad magic number(s):\n");
  for (const Sig& s : sigs) {
    if (s.found == s.expected) continue;
    std::printf(s.wide ? "  Offset %lu: 0x%08x != expected 0x%08x\n" : "  Offset %lu: 0x%04x != expected 0x%04x\n",
                s.offset, s.found, s.expected);
  }
  std::printf("  Auto-correcting it.\n");
  // The repair rewrites both lead signatures and the boot signature, sets the free-cluster count
  // to 0xFFFFFFFF (unknown) and the next-free hint to cluster 2, and returns false so the caller
  // queues the changed sector.
  putLe32(sector, kFsinfoLead);
  putLe32(sector + 484, kFsinfoStruct);
  putLe32(sector + 488, 0xFFFFFFFF);
  putLe32(sector + 492, 2);
  putLe16(sector + 510, kBootSignature);
  return false;
}

void printBackupDifferences(const uint8_t* boot, const uint8_t* backup) {
  std::printf("There are differences between boot sector and its backup.\n");
  std::printf("Differences: (offset:original/backup)\n  ");
  // column counts the characters on the current output line, starting after the two-blank indent;
  // an item that would pass column 78 starts a new indented line.
  int column = 2;
  bool first = true;
  for (unsigned i = 0; i < kSector; ++i) {
    if (boot[i] == backup[i]) continue;
    char item[32];
    const int length = std::snprintf(item, sizeof item, "%u:%02x/%02x", i, boot[i], backup[i]);
    if (!first) {
      std::printf(", ");
      column += 2;
    }
    if (column + length > 78) {
      std::printf("\n  ");
      column = 2;
    }
    std::printf("%s", item);
    column += length;
    first = false;
  }
  std::printf("\n  Not automatically fixing this.\n");
}

// Writes the collected list in order; each failure is reported and the rest
// still tried. true when every write went through whole.
bool flushPending(FatVolume& volume) {
  bool ok = true;
  // Writes go out in queue order, so where two writes cover the same bytes the later one ends up
  // on the device.
  for (const FatPendingWrite& w : volume.pending) {
    const int length = int(w.data.size());
    if (lseek(volume.fd, off_t(w.offset), SEEK_SET) != off_t(w.offset)) {
      std::fprintf(stderr, "Seek to %ld failed: %m\n  Did not write %d bytes.\n", long(w.offset), length);
      ok = false;
      continue;
    }
    const ssize_t n = write(volume.fd, w.data.data(), w.data.size());
    if (n < 0) {
      std::fprintf(stderr, "Writing %d bytes at %ld ret:%d failed:%m\n", length, long(w.offset), int(n));
      ok = false;
    } else if (n != length) {
      std::fprintf(stderr, "Wrote %d bytes instead of %d bytes at %ld.\n", int(n), length, long(w.offset));
      ok = false;
    }
  }
  // The queue is emptied whether or not every write succeeded.
  volume.pending.clear();
  return ok;
}

// The checks and the queued writes of fatWriteLabel on an open device.
int labelVolume(FatVolume& v, const char* label) {
  uint8_t boot[kSector];
  if (!fatRead(v, 0, kSector, boot)) return 0;

  // The cluster size is bytes per sector times sectors per cluster, e.g. 512 * 8 = 4096.
  const int64_t bytesPerSector = getLe16(boot + 11);
  const int64_t clusterSize = bytesPerSector * boot[13];
  const int64_t reserved = getLe16(boot + 14);
  const int fats = boot[16];
  v.rootEntries = getLe16(boot + 17);
  // The 16-bit total at offset 19 is zero on large volumes, which keep the count in the 32-bit
  // field at offset 32.
  const int64_t totalSectors = getLe16(boot + 19) != 0 ? getLe16(boot + 19) : getLe32(boot + 32);
  const uint32_t fat16Length = getLe16(boot + 22);
  const uint32_t fat32Length = getLe32(boot + 36);
  v.rootCluster = getLe32(boot + 44);
  const uint32_t fsinfoSector = getLe16(boot + 48);
  const uint32_t backupSector = getLe16(boot + 50);

  if (bytesPerSector == 0 || bytesPerSector % kSector != 0 || clusterSize == 0) return 0;
  if (fats != 1 && fats != 2) return 0;
  // The device must reach its last even-numbered sector.
  const int64_t lastSector = (totalSectors & ~int64_t(1)) - 1;
  // For example, totalSectors 1001 probes sector 999; a total of 0 or 1 gives a negative sector
  // and refuses the volume.
  if (lastSector < 0 || lseek(v.fd, off_t(lastSector * bytesPerSector), SEEK_SET) < 0) return 0;
  {
    std::vector<uint8_t> probe;
    try {
      probe.resize(size_t(bytesPerSector));
    } catch (const std::bad_alloc&) {
      return 0;
    }
    if (read(v.fd, probe.data(), probe.size()) < 0) {
      // Only that the device can be positioned there counts.
    }
  }

  // FAT32 exactly when the 16-bit FAT length is 0 and the 32-bit one is not.
  v.fat32 = !(fat16Length != 0 || fat32Length == 0);
  const int64_t fatLength = v.fat32 ? fat32Length : fat16Length;
  v.clusterSize = clusterSize;
  // The FAT12/16 root directory follows the reserved sectors and all FAT copies.
  v.rootStart = (reserved + fats * fatLength) * bytesPerSector;
  const int64_t rootBytes = int64_t(v.rootEntries) * 32;
  // Rounded up to a whole sector: rootStart 16384 with 512 entries of 32 bytes and 512-byte
  // sectors gives dataStart 32768.
  v.dataStart = (v.rootStart + rootBytes + bytesPerSector - 1) / bytesPerSector * bytesPerSector;
  const int64_t totalBytes = totalSectors * bytesPerSector;
  if (v.dataStart >= totalBytes) return 0;
  const int64_t clusters = (totalBytes - v.dataStart) / clusterSize;

  int fatBits = 32;
  if (!v.fat32) {
    // Up to 4084 clusters the FAT is 12 bits wide, above that 16.
    fatBits = clusters <= 4084 ? 12 : 16;
    if (clusters > kMaxFat16Clusters) return 0;
  } else {
    // With neither a root cluster nor a fixed root area there is nowhere to put the label entry.
    if (v.rootCluster == 0 && v.rootEntries == 0) return 0;
    if (v.rootCluster == 0) {
      std::printf("Warning: FAT32 root dir not in cluster chain! Compatibility mode...\n");
    } else if (v.rootEntries != 0) {
      std::printf("Warning: FAT32 root dir is in a cluster chain, but a separate root dir\n"
                  "  area is defined. Cannot fix this easily.\n");
    }
    if (clusters <= kMaxFat16Clusters) {
      std::printf("Warning: Filesystem is FAT32 according to fat_length and fat32_length fields,\n"
                  "  but has only %lu clusters, less than the required minimum of %d.\n"
                  "  This may lead to problems on some systems.\n",
                  static_cast<unsigned long>(clusters), 65525);
    }
    // The root's first cluster lies in the data area, and the backup and
    // information sectors in the reserved area: anything else would send the
    // label, the backup copy or the corrected sector over FAT or data.
    if (v.rootCluster < 2 || int64_t(v.rootCluster) > clusters + 1) return 0;
    if ((backupSector != 0 && backupSector >= reserved) || (fsinfoSector != 0 && fsinfoSector >= reserved)) return 0;
    if (backupSector != 0) {
      uint8_t backup[kSector];
      if (!fatRead(v, backupSector * bytesPerSector, kSector, backup)) return 0;
      if (std::memcmp(boot, backup, kSector) != 0) printBackupDifferences(boot, backup);
    } else {
      std::printf("There is no backup boot sector.\n");
      std::printf(reserved < 3 ? "And there is no space for creating one!\n" : "  Auto-creating backup boot block.\n");
    }
    if (fsinfoSector != 0) {
      uint8_t info[kSector];
      if (!fatRead(v, fsinfoSector * bytesPerSector, kSector, info)) return 0;
      // Only a sector that checkFsinfo corrected is queued; one with good signatures is left
      // alone.
      if (!checkFsinfo(info) && !fatQueueWrite(v, fsinfoSector * bytesPerSector, kSector, info)) return 0;
    } else {
      std::printf("No FSINFO sector\n");
      std::printf("  Not automatically creating it.\n");
    }
  }

  // The FAT must hold an entry for each cluster besides the two reserved ones: a one-sector FAT16
  // of 512 bytes holds 512 * 8 / 16 - 2 = 254 clusters, so 300 clusters are refused.
  if (fatLength * bytesPerSector * 8 / fatBits - 2 < clusters) return 0;
  // A fixed root area must fill whole 512-byte sectors (16 entries each); a count of zero passes
  // only when the root lives in a cluster chain.
  if (!((v.rootEntries != 0 && v.rootEntries % 16 == 0) || (v.rootEntries == 0 && v.rootCluster != 0))) return 0;

  // The boot sector as queued so far, with the label (and a missing extended
  // signature with its ID and type).
  if (!fatRead(v, 0, kSector, boot)) return 0;
  // The extended boot record starts at offset 66 on FAT32 and 38 on FAT12/16; the label lies 5
  // bytes in and the type text 16 bytes in.
  uint8_t* ext = boot + (v.fat32 ? 66 : 38);
  // Without the 0x29 signature the label field is not recognised, so the signature is added with
  // volume ID 0 and the type text that matches fatBits.
  if (ext[0] != 0x29) {
    ext[0] = 0x29;
    putLe32(ext + 1, 0);
    std::memcpy(ext + 16, fatBits == 12 ? "FAT12   " : fatBits == 16 ? "FAT16   " : "FAT32   ", 8);
  }
  std::memcpy(ext + 5, label, kLabelLength);
  if (!fatQueueWrite(v, 0, kSector, boot)) return 0;
  // The FAT32 backup gets the same labelled sector, so boot sector and backup stay alike.
  if (v.fat32 && backupSector != 0 && !fatQueueWrite(v, backupSector * bytesPerSector, kSector, boot)) return 0;

  uint8_t entry[32];
  const int64_t at = fatFindLabelEntry(v, entry);
  if (v.readError) return 0;
  // With no entry found, only the boot sectors carry the label.
  if (at != 0) {
    fatLabelEntry(entry, label, time(nullptr));
    if (!fatQueueWrite(v, at, sizeof entry, entry)) return 0;
  }
  return 1;
}

}  // namespace

int fatQueueWrite(FatVolume& volume, int64_t offset, size_t length, const void* data) {
  try {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The bytes are copied, so the caller may reuse its buffer at once; nothing reaches the device
    // before flushPending.
    volume.pending.push_back({offset, std::vector<uint8_t>(bytes, bytes + length)});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

int fatRead(FatVolume& volume, int64_t offset, size_t length, void* buffer) {
  if (offset < 0 || lseek(volume.fd, off_t(offset), SEEK_SET) != off_t(offset)) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < length) {
    const ssize_t n = read(volume.fd, out + got, length - got);
    // An interrupted read is retried; end of file before length bytes counts as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    got += size_t(n);
  }
  const int64_t end = offset + int64_t(length);
  // Queued writes are laid over in queue order, so a later one wins: a 512-byte read at 256 that
  // overlaps a 512-byte write at 0 takes that write's bytes 256..511 into out[0..255].
  for (const FatPendingWrite& w : volume.pending) {
    const int64_t wEnd = w.offset + int64_t(w.data.size());
    const int64_t from = std::max(offset, w.offset);
    const int64_t to = std::min(end, wEnd);
    if (from < to) std::memcpy(out + (from - offset), w.data.data() + (from - w.offset), size_t(to - from));
  }
  return 1;
}

int64_t fatFindLabelEntry(FatVolume& volume, uint8_t entry[32]) {
  int64_t start = volume.rootStart;
  int64_t count = volume.rootEntries;
  if (volume.fat32) {
    // Cluster 2 starts at dataStart, so root cluster 2 starts at dataStart itself and cluster 5
    // three cluster sizes later.
    start = volume.dataStart + (int64_t(volume.rootCluster) - 2) * volume.clusterSize;
    count = volume.clusterSize / 32;
  }
  // A sector's worth of entries per read.
  constexpr int kBatch = kSector / 32;
  uint8_t batch[kSector];
  // A new batch is read whenever i reaches a multiple of 16; the last batch holds only the entries
  // that remain.
  for (int64_t i = 0; i < count; ++i) {
    if (i % kBatch == 0) {
      const int64_t n = std::min<int64_t>(kBatch, count - i);
      if (!fatRead(volume, start + 32 * i, size_t(n * 32), batch)) {
        volume.readError = true;
        return 0;
      }
    }
    const uint8_t* e = batch + 32 * (i % kBatch);
    const uint8_t attribute = e[11];
    // 0x0F marks a long-name entry, which never holds the label.
    if (attribute == 0x0F) continue;
    // A used entry is taken when its first byte is printable and it has the volume bit 0x08, so
    // deleted entries (0xE5) fail; the end marker (first byte 0) is taken when plain or with the
    // volume bit, and the label then becomes a new entry there.
    const bool take = e[0] != 0 ? attribute != 0 && printable(e[0]) && (attribute & 0x08)
                                : attribute == 0 || (attribute & 0x08);
    if (!take) continue;
    std::memcpy(entry, e, 32);
    return start + 32 * i;
  }
  return 0;
}

void fatLabelEntry(uint8_t entry[32], const char* label11, time_t now) {
  std::memcpy(entry, label11, kLabelLength);
  // 0x08 is the volume-label attribute.
  entry[11] = 0x08;
  tm t{};
  if (localtime_r(&now, &t) == nullptr || t.tm_year < 80) {
    t = tm{};
    t.tm_year = 80;
    t.tm_mday = 1;
  } else if (t.tm_year > 207) {
    // The date field's seven year bits end with 2107.
    t = tm{};
    t.tm_year = 207;
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 58;
  }
  // Offsets 20 and 26 hold the cluster number and 28 the size, all zero because a label entry owns
  // no clusters.
  putLe16(entry + 20, 0);
  // Time packs seconds/2, minutes and hours: 13:45:30 gives 15 + 45*32 + 13*2048 = 28079; the date
  // packs years since 1980, month and day: tm_year 124, March 15 gives 44*512 + 3*32 + 15 = 22639.
  putLe16(entry + 22, uint32_t(t.tm_sec / 2 + t.tm_min * 32 + t.tm_hour * 2048));
  putLe16(entry + 24, uint32_t((t.tm_year - 80) * 512 + (t.tm_mon + 1) * 32 + t.tm_mday));
  putLe16(entry + 26, 0);
  putLe32(entry + 28, 0);
}

int fatWriteLabel(const char* device, char* label) {
  const size_t length = std::strlen(label);
  if (length > size_t(kLabelLength)) {
    std::fprintf(stderr, "makelabel: labels can be no longer than 11 characters\n");
    return 0;
  }
  for (size_t i = 0; i < length; ++i) {
    if (!labelCharOk(static_cast<unsigned char>(label[i]))) return 0;
  }
  // The blanks go into the caller's buffer, which must hold 12 bytes: "DATA" becomes "DATA" and
  // seven blanks.
  std::memset(label + length, ' ', kLabelLength - length);
  label[kLabelLength] = '\0';

  FatVolume volume;
  volume.fd = open(device, O_RDWR | O_CLOEXEC);
  if (volume.fd < 0) return 0;
  struct stat st;
  int result = fstat(volume.fd, &st) == 0 ? labelVolume(volume, label) : 0;
  // The warnings reach standard output before any write error appears on standard error.
  std::fflush(stdout);
  // Nothing is written unless every check passed.
  if (result == 1 && !flushPending(volume)) result = 0;
  // A failed close also counts as a failed label.
  if (close(volume.fd) != 0) result = 0;
  return result;
}
