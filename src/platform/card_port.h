#pragma once
// Mounting the memory card's FAT file system. The appliance's kernel mounts it
// as "vfat"; the machine this runs on under PMX_SIM has no vfat, so the stand-in
// mounts it with fusefat (in the process's own mount namespace) and refuses
// what the kernel refuses: a read-write mount of a read-only device (EROFS) and
// a device without a FAT boot sector (EINVAL).
namespace platform {

// Mounts device (a real path) at mountPoint, read-only or read-write with
// "utf8=1": 0, or -1 with errno set.
int mountCard(const char* device, const char* mountPoint, bool readOnly);

// Unmounts the card forcibly: 0, or -1 with errno set.
int unmountCard(const char* mountPoint);


}  // namespace platform
