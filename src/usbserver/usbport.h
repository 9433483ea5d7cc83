#pragma once
// The port table: one UsbPort record per USB device the server may hand to a
// client, found by scanning sysfs, given the physical port number of its
// connector, and opened through its usbfs node /dev/bus/usb/BBB/DDD (all under
// the path root, through the host interface of platform/usb_host.h).
//
// Locks, always taken in this order: the rescan lock (one rescan at a time),
// the table lock (portTableLock: membership and state), a record's muxIn
// (its string cache, configuration table, owner and request list). A rescan
// builds a complete record outside the locks and publishes it under the table
// lock; the cache and configuration table of a record are freed only under its
// muxIn, and read only through the accessors below, which take it.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

struct ZemSession;  // a client session; also the record that watches a held device
struct purb;        // a pending USB request of the URB engine

enum UsbPortState : int32_t {
  PORT_EMPTY = 0,
  PORT_GONE = 1,       // the device vanished or could not be opened; kept for a grace period
  PORT_AVAILABLE = 2,  // a device is attached and free
  PORT_CONNECTED = 3,  // a client session holds it
};

constexpr int kPortTableSize = 40;
constexpr int kMaxConfigurations = 32;
constexpr int kMaxInterfaceNumbers = 64;
// A gone record is cleared by the first rescan more than this many ticks later.
constexpr uint32_t kGoneGraceTicks = 99;
// The owner's address block: {3, 4, 0, 0, 0, the four bytes of its IPv4 address}.
constexpr int kPeerBlockSize = 9;

// One configuration: its descriptor and the interface numbers of its alternate settings 0.
struct ConfigEntry {
  uint8_t descriptor[9];
  uint8_t interfaceCount;  // numbers stored below (at most 64), whatever bNumInterfaces says
  uint8_t interfaces[kMaxInterfaceNumbers];
};

// A string descriptor as the device answered it; length 0 marks a request that got no answer.
struct DescriptorCacheEntry {
  DescriptorCacheEntry* next;
  uint8_t index;
  uint16_t languageId;
  int length;
  uint8_t* bytes;
};

// Endpoint count slots by transfer type (bmAttributes bits 1..0).
enum { EP_CONTROL = 0, EP_ISO = 1, EP_BULK = 2, EP_INTERRUPT = 3 };

class UsbPort {
public:
  UsbPort();
  ~UsbPort();
  UsbPort(const UsbPort&) = delete;
  UsbPort& operator=(const UsbPort&) = delete;

  std::atomic<int32_t> state;  // UsbPortState; changed under the table lock
  int32_t speed;               // 1 low, 2 full (and unknown), 3 high, 5 super
  uint8_t unseen;              // set before a rescan, cleared when the scan finds the device
  uint32_t goneTick;           // low 32 bits of the ticks when the record became gone
  int32_t busNumber;
  int32_t hubLevel;            // 1 + the dots of the devpath
  int32_t parent;              // always -1
  int32_t devpathCode;
  int32_t deviceNumber;
  int32_t versionMajor, versionMinor;
  int32_t deviceClass, deviceSubClass;
  int32_t vendorId, productId;
  uint8_t bcdDeviceHigh, bcdDeviceLow;
  char manufacturer[64], product[64], serial[64];
  int32_t maxPower;            // mA
  int32_t devMajor, devMinor;
  int fd;                      // usbfs descriptor, -1 when closed
  uint8_t resetMark;           // the watchdog resets the device
  int32_t portNumber;          // 1..20 are served; 0 attached but never listed
  pthread_mutex_t muxIn;
  uint8_t languageKnown;
  uint16_t languageId;         // the first language of string descriptor 0
  uint8_t deviceDescriptor[18];
  int32_t configIndex;         // the configuration last set, -1 when none
  ConfigEntry* configs;        // bNumConfigurations entries, or null
  int32_t configCount;         // entries of configs
  DescriptorCacheEntry* cache; // newest first
  uint8_t epIn[4], epOut[4];   // endpoint counts by transfer type; control starts at 1
  uint8_t configurationCount, interfaceCount;
  uint8_t video;               // an interface of class 14 exists
  ZemSession* watch;           // registers fd in the owner's event set
  ZemSession* owner;           // the session whose thread alone touches fd, watch and
                               // requests: the holder, or a command's borrower (session.h)
  int32_t outsideJobs;         // jobs of other threads running on the record nobody owns:
                               // a rescan leaves it as it is meanwhile (session.h)
  purb* requests;              // the request list of the URB engine

  // Index in the port table, -1 for a record outside it (a scan record).
  int index() const;
  // The device's exceptions (DeviceQuirkTable) by the ids of its device descriptor.
  uint32_t quirks() const;

  // The empty state (the mutex stays as it is).
  void init();
  // Under muxIn: frees the cache and configuration table, closes the descriptor
  // and returns to init. The caller holds the table lock when the record is in the table.
  void clear();
  int lock();    // 1, or 0 after printing the error
  int unlock();

  // Opens /dev/bus/usb/BBB/DDD (flags O_RDONLY or O_RDWR). With out, the
  // descriptor goes there and the record stays unchanged whatever happens (errno
  // tells why it failed). Without, it goes into fd; an open fd is not opened
  // again (result 0), and a failure turns the record gone. 1 on success.
  int openDevice(int flags, int* out = nullptr);
  // 1 when a descriptor was closed.
  int closeDevice();

  // Under muxIn: whether the scanned record is this record's device; may take
  // the scanned device number (hub level above hubLevelLimit).
  int sameDevice(const UsbPort& scanned);
  // Opens the node, reads the descriptors and the strings, closes the node;
  // the result of fetchDescriptors.
  int readDescriptors();
  // The node's descriptors from fd (open read-write); 1, or 0 on failure.
  int fetchDescriptors(int node);
  void prefetchStrings();

  // The string cache.
  int fetchString(int node, uint16_t language, uint8_t index, uint8_t* buffer, int length);
  int stringText(uint8_t index, char* text, int size);
  void cacheDescriptor(uint16_t language, uint8_t index, const uint8_t* bytes, int length);
  int cachedDescriptor(uint16_t language, uint8_t index, uint8_t* buffer, int length);

  // The configuration table, under muxIn: the 9-byte descriptor of entry i (1,
  // or 0 when none), its interface numbers (their count), and the entry of a
  // bConfigurationValue (-1 when none).
  int configDescriptor(int i, uint8_t out[9]);
  void setConfigDescriptor(int i, const uint8_t descriptor[9]);
  int configInterfaces(int i, uint8_t* out, int max);
  int configByValue(int value);

  // Takes a connected record from its client: drops the watch, closes the
  // descriptor, aborts its requests, releases the port and tells the owner
  // (CMD_PORT_GONE); the record then becomes `after` (available, or gone for a
  // device that went). The work runs in the owner's thread (session.h); the
  // caller waits for it, bounded. Nothing for a record that is not connected.
  void takeAway(UsbPortState after = PORT_AVAILABLE);
  // The same, in the thread that may touch the record.
  void takeAwayHere(UsbPortState after);

  // Under muxIn: the holder's address block into block (more than 8 bytes) for
  // a connected record whose owner's peer is IPv4; kPeerBlockSize, else 0.
  int ownerAddress(uint8_t* block, int size);

  // The request list of the URB engine (urb.cpp). The request of the id as
  // received; requests already answered are not found.
  purb* findById(uint32_t requestId);
  // Discards every request not yet discarded; those then aborted are answered
  // to the owner. In the thread that may touch the record.
  void dropPending();

  // For the rescan: moves a scanned record's data (tables included) into this empty one.
  void takeFrom(UsbPort& scanned);

private:
  void becomeGone();
};

extern UsbPort usbPortTable[kPortTableSize];
extern int portRecordCount;
extern int hubLevelLimit;

// Record count and hub-level limit of a model (usbtable_product_id).
void selectPortTable(uint32_t usbtableProductId);
// The table of this product, with sysfs and the device folder prepared; once.
void preparePortTable();
// Clears every record (the listener's end).
void clearPortTable();

int portTableLock(int lock);  // 1 = lock, 0 = unlock; 1 on success
bool isRecordIndex(int index);
bool isPortRecord(int index, int port);  // takes the table lock

// The device layer over sysfs.
int prepareUsbFs();
int scanUsbDevices();
int rescanUsb();
int addScannedDevice(UsbPort& scanned);
int readSysfsDevice(const char* dir, UsbPort& scanned);
int makeNode(const UsbPort& scanned);
// Reads a number of at most 63 characters; the destination keeps its value when
// the file cannot be opened or is empty. 1 when read.
int readSysfsNumber(int32_t* destination, const char* file, bool hex);
// Port number of a device: product id (product_id), bus, sysfs devpath; negative: not served.
int portNumberOf(uint32_t productId, int bus, const char* devpath);
int speedCode(const char* text);
// The devpath code; sets the hub level.
int devpathCode(const char* devpath, int32_t* hubLevel);
// Names from /romfs/usb.ids when the manufacturer or product text is empty.
void usbIdsNames(UsbPort& record);

// One USBDEVFS_CONTROL request: the bytes of the data stage, or -1 with errno.
int usbControl(int node, uint8_t bRequest, uint8_t bmRequestType, uint16_t wValue, uint16_t wIndex,
               void* buffer, uint16_t wLength, unsigned timeoutMs);

// One line per record in use.
void dumpPortTable(FILE* out);
// The "table" command of the simulated host's control channel: rescan and dump.
void addPortTableCommand();
