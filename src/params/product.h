#pragma once
// What the appliance is: the product, firmware and installed-software identity
// records, and the header that opens every update image.
#include <cstddef>
#include <cstdint>

// Physical USB ports the port tables and parameter families provide for.
constexpr uint32_t kMaxUsbPorts = 20;

// /conf.d/product_params; zero or empty where the file or a key is missing.
struct ProductParams {
  uint32_t product_id;
  uint32_t compat_id;
  uint32_t oem_id;
  char product_name[129];  // up to 128 characters, always terminated
  char default_name[129];
  uint8_t ethaddr0[8];  // the first six bytes are the factory hardware address
  uint32_t network_type;  // 3 = wireless
  uint32_t phy0_addr;
  uint32_t software_id;
  uint32_t printer_ports;
  uint32_t countU, countC, countS, countE;  // letters of device_types
  uint32_t usb_ports_phy;  // 0..20; the run-time environment may correct it
  char device_types[129];
  uint32_t hw_major, hw_minor;
  uint32_t hw_project;
  uint32_t year, month;
  uint32_t serial_no;
  uint32_t creation_time;
  uint32_t fpga_compat_id, fpga_compat_level;
  uint32_t gpio_hw_project;  // 278 = the hardware with the two-character display
  uint32_t usbtable_product_id;
};

// /conf.d/firmware_params.
struct FirmwareParams {
  uint32_t compat_id;
  uint32_t compat_level;
  uint32_t firmware_version;
  uint32_t creation_time;
};

// The installed application software, from the image header in /flash/software.bin.
struct SoftwareInfo {
  uint32_t compat_id;
  uint32_t compat_level;
  uint32_t software_id;
  uint32_t version;
  uint32_t release;
  uint32_t subrelease;
  uint32_t creation_time;
};

// Fill a record from its file under the path root. The record is zeroed first,
// except SoftwareInfo, which stays as it is unless 128 header bytes arrive.
void readProductParams(ProductParams& record);
void readFirmwareParams(FirmwareParams& record);
void readSoftwareHeader(SoftwareInfo& record);

// The process-wide records, read on first use (all three, product first).
// The product record is writable only for the run-time environment's port-count correction.
ProductParams& productParams();
const FirmwareParams& firmwareParams();
const SoftwareInfo& softwareInfo();

// The device serial number "%03d%04d%02d%05d" (hw_project, year, month, serial_no).
int formatSerialNumber(const ProductParams& product, char* out, size_t size);

// The 128-byte update-image header; every word big-endian, as it lies in the image.
struct FirmwareHeader {
  static constexpr size_t kSize = 128;
  // Word offsets.
  enum : size_t {
    kMagic = 0,
    kType = 4,
    kCrc32 = 8,
    kLength = 12,
    kCompatId = 16,
    kCompatLevel = 20,
    kSoftwareId = 24,
    kCreationTime = 28,
    kVersion = 32,
    kRelease = 36,
    kSubrelease = 40,
  };
  // Image kinds (the type word).
  static constexpr uint32_t kTypeFirmware = 0x66770000;  // "fw\0\0"
  static constexpr uint32_t kTypeSoftware = 0x73770000;  // "sw\0\0"
  static constexpr uint32_t kTypeFpga = 0x66706761;      // "fpga"
  static constexpr uint32_t kTypeSerboard = 0x73657262;  // "serb"

  uint8_t bytes[kSize];

  FirmwareHeader() { clear(); }
  void clear();
  // The magic "LBPR".
  bool isValid() const;
  void setMagic();

  uint32_t word(size_t offset) const;
  void setWord(size_t offset, uint32_t value);
  uint32_t type() const { return word(kType); }
  uint32_t crc32() const { return word(kCrc32); }
  uint32_t length() const { return word(kLength); }
  uint32_t compatId() const { return word(kCompatId); }
  uint32_t compatLevel() const { return word(kCompatLevel); }
  uint32_t softwareId() const { return word(kSoftwareId); }
  uint32_t creationTime() const { return word(kCreationTime); }
  uint32_t version() const { return word(kVersion); }
  uint32_t release() const { return word(kRelease); }
  uint32_t subrelease() const { return word(kSubrelease); }

  // Whether the image may be installed on this device: 0 compatible, 255 not.
  // Always writes a one-line result text (size: at least 128 bytes).
  int checkCompat(char* text, size_t size) const;
  int checkCompat(char* text, size_t size, const ProductParams& product,
                  const FirmwareParams& firmware) const;
};
static_assert(sizeof(FirmwareHeader) == FirmwareHeader::kSize);
