/*
 * Reads the device's identity once per process: "name=value" lines from two configuration files
 * fill the product and firmware records, and the first 128 bytes of the installed software image
 * fill the software record. A key table maps each product line to a field and a parse form, and
 * the first key a line matches decides where its value goes. identity() builds all three records
 * together on first use, and the accessors return references into it. FirmwareHeader reads and
 * writes big-endian words of a raw image header and checks an update image against the product and
 * firmware records.
 */
#include "params/product.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/utils.h"
#include "platform/paths.h"

namespace {

// How storeProductValue turns a value text into a field: a decimal or hex number, a text copy,
// address bytes, or the device-type letters with their counts.
enum class Form { Dec, Hex, Text, EthAddr, DeviceTypes };

using NumberField = uint32_t ProductParams::*;
using TextField = char (ProductParams::*)[129];

// For Dec and Hex only number is set, for Text only text; EthAddr and DeviceTypes set neither and
// write fixed fields of the record.
struct Key {
  const char* name;
  Form form;
  bool anywhere;  // found anywhere in the line, not only at its start
  NumberField number;
  TextField text;
};

// Calls fn(line, value) for every line of the file that holds '=', the value
// being the text after the first '=' without the line feed. false: no file.
template <typename Fn>
bool forEachAssignment(const char* absolute, Fn fn) {
  std::string file = platform::path(absolute);
  FILE* in = std::fopen(file.c_str(), "re");
  if (!in) return false;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  // getline grows the buffer, so no line is too long; only a trailing LF is cut, so a CR before it
  // stays in the value.
  while ((n = getline(&line, &cap, in)) >= 0) {
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    char* eq = std::strchr(line, '=');
    if (!eq) continue;
    fn(line, eq + 1);
  }
  std::free(line);
  std::fclose(in);
  return true;
}

// Whether the line names the key: at its start, or anywhere for the two keys found so.
bool names(const char* line, const char* key, bool anywhere) {
  // A start match is a prefix test, so a line whose name merely begins with a key (e.g. "yearly=1"
  // for "year") is taken by that key.
  return anywhere ? std::strstr(line, key) != nullptr : std::strncmp(line, key, std::strlen(key)) == 0;
}

uint32_t number(const char* value, int base) {
  // No leading digits gives 0; a result wider than 32 bits keeps only its low 32 bits.
  return static_cast<uint32_t>(std::strtoul(value, nullptr, base));
}

// Texts keep up to 128 characters and stay terminated.
void copyText(char (&field)[129], const char* value) {
  // A longer value is cut to its first 128 characters.
  size_t n = strnlen(value, 128);
  std::memcpy(field, value, n);
  field[n] = '\0';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Byte i from the two hex digits at position 3·i; a byte the value does not reach stays 0.
void parseEthAddr(uint8_t (&out)[8], const char* value) {
  // Example: "00:1a:2b" gives bytes 0x00, 0x1a, 0x2b; the separators at 3·i+2 are never read. A
  // lone digit such as "a" gives 0x0a, and a non-hex first digit leaves that byte as it was.
  size_t len = std::strlen(value);
  for (size_t i = 0; i < 8; ++i) {
    size_t pos = 3 * i;
    if (pos >= len) break;
    int hi = hexDigit(value[pos]);
    if (hi < 0) continue;
    int lo = pos + 1 < len ? hexDigit(value[pos + 1]) : -1;
    out[i] = static_cast<uint8_t>(lo < 0 ? hi : hi << 4 | lo);
  }
}

// In the order in which a line is tried against them: the first match wins.
const Key kProductKeys[] = {
    {"product_id", Form::Dec, false, &ProductParams::product_id, nullptr},
    {"compat_id", Form::Hex, false, &ProductParams::compat_id, nullptr},
    {"oem_id", Form::Hex, false, &ProductParams::oem_id, nullptr},
    {"product_name", Form::Text, false, nullptr, &ProductParams::product_name},
    {"default_name", Form::Text, false, nullptr, &ProductParams::default_name},
    {"ethaddr0", Form::EthAddr, true, nullptr, nullptr},
    {"network_type", Form::Dec, false, &ProductParams::network_type, nullptr},
    {"phy0_addr", Form::Dec, false, &ProductParams::phy0_addr, nullptr},
    {"software_id", Form::Dec, false, &ProductParams::software_id, nullptr},
    {"printer_ports", Form::Dec, false, &ProductParams::printer_ports, nullptr},
    {"usb_ports_phy", Form::Dec, false, &ProductParams::usb_ports_phy, nullptr},
    {"hw_major", Form::Dec, false, &ProductParams::hw_major, nullptr},
    {"hw_minor", Form::Dec, false, &ProductParams::hw_minor, nullptr},
    {"hw_project", Form::Dec, false, &ProductParams::hw_project, nullptr},
    {"gpio_hw_project", Form::Dec, false, &ProductParams::gpio_hw_project, nullptr},
    {"year", Form::Dec, false, &ProductParams::year, nullptr},
    {"month", Form::Dec, false, &ProductParams::month, nullptr},
    {"serial_no", Form::Dec, false, &ProductParams::serial_no, nullptr},
    {"creation_time", Form::Dec, false, &ProductParams::creation_time, nullptr},
    {"fpga_compat_id", Form::Dec, false, &ProductParams::fpga_compat_id, nullptr},
    {"fpga_compat_level", Form::Dec, false, &ProductParams::fpga_compat_level, nullptr},
    {"usbtable_product_id", Form::Dec, false, &ProductParams::usbtable_product_id, nullptr},
    {"device_types", Form::DeviceTypes, true, nullptr, nullptr},
};

void storeProductValue(ProductParams& r, const Key& key, const char* value) {
  switch (key.form) {
    case Form::Dec: r.*key.number = number(value, 10); break;
    case Form::Hex: r.*key.number = number(value, 16); break;
    case Form::Text: copyText(r.*key.text, value); break;
    case Form::EthAddr: parseEthAddr(r.ethaddr0, value); break;
    case Form::DeviceTypes:
      copyText(r.device_types, value);
      // printer_ports becomes the letter count, overriding any earlier printer_ports line; a later
      // one overrides it in turn. The counts add up over repeated device_types lines. Example:
      // "UUC" gives printer_ports 3, countU 2, countC 1.
      r.printer_ports = static_cast<uint32_t>(std::strlen(r.device_types));
      for (const char* p = r.device_types; *p; ++p) {
        if (*p == 'U') ++r.countU;
        else if (*p == 'C') ++r.countC;
        else if (*p == 'S') ++r.countS;
        else if (*p == 'E') ++r.countE;
      }
      break;
  }
}

// The firmware file: compat_id, compat_level, firmware_version, creation_time.
const char* const kFirmwareKeys[] = {"compat_id", "compat_level", "firmware_version", "creation_time"};

// The constructor reads product, then software, then firmware; a missing file leaves its record
// zeroed.
struct Identity {
  ProductParams product{};
  SoftwareInfo software{};
  FirmwareParams firmware{};

  Identity() {
    readProductParams(product);
    readSoftwareHeader(software);
    readFirmwareParams(firmware);
  }
};

Identity& identity() {
  // A function-local static: constructed on the first call only, with concurrent first calls
  // waiting for it, and never read again afterwards.
  static Identity id;
  return id;
}

}  // namespace

void readProductParams(ProductParams& record) {
  record = ProductParams{};
  forEachAssignment("/conf.d/product_params", [&](const char* line, const char* value) {
    for (const Key& key : kProductKeys) {
      if (names(line, key.name, key.anywhere)) {
        storeProductValue(record, key, value);
        break;
      }
    }
  });
  // The port tables and the port-indexed parameter families end at 20.
  if (record.usb_ports_phy > kMaxUsbPorts) {
    std::fprintf(stderr, "readProductParams: usb_ports_phy %u -> %u\n", record.usb_ports_phy,
                 kMaxUsbPorts);
    record.usb_ports_phy = kMaxUsbPorts;
  }
}

void readFirmwareParams(FirmwareParams& record) {
  record = FirmwareParams{};
  forEachAssignment("/conf.d/firmware_params", [&](const char* line, const char* value) {
    int i = 0;
    while (i < 4 && !names(line, kFirmwareKeys[i], false)) ++i;
    switch (i) {
      case 0: record.compat_id = number(value, 16); break;
      case 1: record.compat_level = number(value, 10); break;
      case 2: record.firmware_version = number(value, 10); break;
      case 3: record.creation_time = number(value, 10); break;
      default: break;
    }
  });
}

void readSoftwareHeader(SoftwareInfo& record) {
  std::string file = platform::path("/flash/software.bin");
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  FirmwareHeader header;
  size_t got = 0;
  // Short reads are continued and EINTR retried; end of file or any other error stops the loop.
  while (got < FirmwareHeader::kSize) {
    ssize_t n = read(fd, header.bytes + got, FirmwareHeader::kSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // A header shorter than 128 bytes leaves the record as it was.
  if (got < FirmwareHeader::kSize) return;
  record.compat_id = header.compatId();
  record.compat_level = header.compatLevel();
  record.software_id = header.softwareId();
  record.version = header.version();
  record.release = header.release();
  record.subrelease = header.subrelease();
  record.creation_time = header.creationTime();
}

ProductParams& productParams() { return identity().product; }
const FirmwareParams& firmwareParams() { return identity().firmware; }
const SoftwareInfo& softwareInfo() { return identity().software; }

int formatSerialNumber(const ProductParams& p, char* out, size_t size) {
  // Returns snprintf's count, which exceeds size - 1 when the text was cut; a value wider than its
  // field is printed in full. Example: hw_project 7, serial_no 42 give "007…00042".
  return std::snprintf(out, size, "%03d%04d%02d%05d", static_cast<int>(p.hw_project),
                       static_cast<int>(p.year), static_cast<int>(p.month), static_cast<int>(p.serial_no));
}

void FirmwareHeader::clear() { std::memset(bytes, 0, sizeof bytes); }

bool FirmwareHeader::isValid() const { return std::memcmp(bytes, "LBPR", 4) == 0; }

void FirmwareHeader::setMagic() { std::memcpy(bytes, "LBPR", 4); }

uint32_t FirmwareHeader::word(size_t offset) const {
  const uint8_t* p = bytes + offset;
  // Example: bytes 12 34 56 78 at offset give 0x12345678.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void FirmwareHeader::setWord(size_t offset, uint32_t value) {
  uint8_t* p = bytes + offset;
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

int FirmwareHeader::checkCompat(char* text, size_t size) const {
  // Uses the process-wide records, so the first call reads all three files.
  return checkCompat(text, size, productParams(), firmwareParams());
}

int FirmwareHeader::checkCompat(char* text, size_t size, const ProductParams& product,
                                const FirmwareParams& firmware) const {
  constexpr int kRefused = 255;
  if (!isValid()) {
    std::snprintf(text, size, "incompatible");
    return kRefused;
  }
  uint32_t p = product.compat_id;
  switch (type()) {
    case kTypeFirmware:
      // Every bit of the product's compat_id must be set in the image's: product 0x5 accepts image
      // 0x7 but refuses 0x4, since 0x5 & 0x4 is 0x4.
      if ((p & compatId()) != p) {
        std::fprintf(stderr, "invalid compat_id:%08x (product:%08x)\n", compatId(), p);
        std::snprintf(text, size, "incompatible firmware id");
        return kRefused;
      }
      // The image's level may equal or exceed the installed firmware level, not fall below it.
      if (compatLevel() < firmware.compat_level) {
        std::fprintf(stderr, "invalid compat_level:%d (firmware:%d)\n", static_cast<int>(compatLevel()),
                     static_cast<int>(firmware.compat_level));
        std::snprintf(text, size, "incompatible firmware level");
        return kRefused;
      }
      std::snprintf(text, size, "firmware %x.%d", compatId(), static_cast<int>(compatLevel()));
      return 0;
    case kTypeSoftware:
      if ((p & compatId()) != p) {
        std::snprintf(text, size, "incompatible software/product id");
        return kRefused;
      }
      // Unlike the compat bits, the software id must match exactly.
      if (softwareId() != product.software_id) {
        std::snprintf(text, size, "incompatible software id");
        return kRefused;
      }
      // The format text goes through getmuText, so the text it returns must keep these five
      // conversions in this order.
      std::snprintf(text, size, getmuText("Software: %x.%d Version: %d.%d.%d"), compatId(),
                    static_cast<int>(softwareId()), static_cast<int>(version()), static_cast<int>(release()),
                    static_cast<int>(subrelease()));
      return 0;
    // Serboard and FPGA images are accepted without any compatibility test.
    case kTypeSerboard:
      std::snprintf(text, size, "serboard");
      return 0;
    case kTypeFpga:
      std::snprintf(text, size, "fpga image info not supported");
      return 0;
    default:
      std::snprintf(text, size, "incompatible type:%d", static_cast<int32_t>(type()));
      return kRefused;
  }
}
