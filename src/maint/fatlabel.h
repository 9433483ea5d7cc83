#pragma once
// Writes the volume label of a FAT12, FAT16 or FAT32 file system straight into
// its block device (or an image file): the boot sector's label field, the FAT32
// backup boot sector and the label entry of the root directory. Every check
// reads first; the writes are collected and made together at the end, so that a
// refusal leaves the device untouched. Nothing is created or repaired, except a
// FAT32 information sector whose signatures are wrong.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

// One collected write.
struct FatPendingWrite {
  int64_t offset;
  std::vector<uint8_t> data;
};

// An open device with its collected writes.
struct FatVolume {
  int fd = -1;
  std::vector<FatPendingWrite> pending;
  bool fat32 = false;
  uint32_t rootEntries = 0;
  uint32_t rootCluster = 0;
  int64_t rootStart = 0;    // byte offset of the FAT12/16 root directory
  int64_t dataStart = 0;    // byte offset of cluster 2
  int64_t clusterSize = 0;  // bytes
  bool readError = false;   // set by fatFindLabelEntry when a directory read fails
};

// Appends a copy of length bytes of data at offset: 1, or 0 when memory runs out.
int fatQueueWrite(FatVolume& volume, int64_t offset, size_t length, const void* data);

// Reads exactly length bytes at offset and lays the collected writes that
// overlap the range over them, so reads see the queued changes: 1, or 0 on a
// failed seek or a short read.
int fatRead(FatVolume& volume, int64_t offset, size_t length, void* buffer);

// The offset of the root-directory entry that takes the label (the volume-label
// entry, else the end of the directory) with the entry read into entry; 0 when
// there is none. A failed read sets volume.readError. FAT32 searches only the
// root directory's first cluster.
int64_t fatFindLabelEntry(FatVolume& volume, uint8_t entry[32]);

// The volume-label entry: name = label (11 bytes), attribute 0x08, the local
// time and date of now (a time before 1980 gives 1980-01-01 00:00), the cluster
// and size fields zeroed; the other bytes keep what entry held.
void fatLabelEntry(uint8_t entry[32], const char* label11, time_t now);

// Writes label (room for 12 bytes; padded in place with blanks to 11
// characters) onto device: 1 written, 0 not. A label longer than 11 characters
// or with a character FAT labels cannot hold is refused; so is every boot
// sector whose geometry does not hold together. A write that fails or falls
// short, or a failed close, gives 0. Warnings about the file system go to
// standard output.
int fatWriteLabel(const char* device, char* label);
