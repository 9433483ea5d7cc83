#pragma once
// The update tests' fixtures: a temporary appliance root of product 353 (compat id 0x1c0,
// level 3, software id 1) per test, update images built from their header words, and ustar
// archives written header by header, so that a test can also write what no archiver would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/files.h"
#include "params/product.h"
#include "platform/paths.h"
#include "support/files.h"

namespace pmxtest {

namespace fs = std::filesystem;

class UpdateRoot : public testing::Test {
protected:
  void SetUp() override {
    // The root lies beside a sentinel folder that nothing may reach.
    root_ = top_ / "root";
    sentinel_ = top_ / "sentinel";
    const char* src = std::getenv("PMX_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "PMX_SOURCE_DIR (CTest sets it)";
    fs::copy(fs::path(src) / "tests/fixtures/products/353", root_, fs::copy_options::recursive);
    for (const char* d : {"flash", "tmp", "dev"}) fs::create_directories(root_ / d);
    fs::create_directories(sentinel_);
    write(sentinel_ / "keep", "sentinel");
    platform::setRoot(root_.string());
    productParams();  // read once per process, from the first test's root
  }
  void TearDown() override { platform::setRoot("/"); }

  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& path) { return slurp(path.string()); }
  static int mode(const fs::path& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? int(st.st_mode) : -1;
  }

  const TempDir temp_{"pmx-update."};
  fs::path top_{temp_.path()}, root_, sentinel_;
};

// An update image: the header words as given, the CRC over the payload unless set.
struct ImageSpec {
  uint32_t type = FirmwareHeader::kTypeFirmware;
  uint32_t compatId = 0xffffffff;
  uint32_t compatLevel = 3;
  uint32_t softwareId = 1;
  int64_t length = -1;  // -1: the payload's
  int64_t crc = -1;     // -1: the image's own CRC
  const char* magic = "LBPR";
};

inline std::string makeImage(const std::string& payload, const ImageSpec& spec = {}) {
  FirmwareHeader h;
  memcpy(h.bytes, spec.magic, 4);
  h.setWord(FirmwareHeader::kType, spec.type);
  h.setWord(FirmwareHeader::kLength, spec.length < 0 ? uint32_t(payload.size()) : uint32_t(spec.length));
  h.setWord(FirmwareHeader::kCrc32,
            spec.crc < 0 ? crc32Update(0, reinterpret_cast<const uint8_t*>(payload.data()), payload.size())
                         : uint32_t(spec.crc));
  h.setWord(FirmwareHeader::kCompatId, spec.compatId);
  h.setWord(FirmwareHeader::kCompatLevel, spec.compatLevel);
  h.setWord(FirmwareHeader::kSoftwareId, spec.softwareId);
  h.setWord(FirmwareHeader::kVersion, 2);
  return std::string(reinterpret_cast<const char*>(h.bytes), FirmwareHeader::kSize) + payload;
}

// A ustar archive, member by member.
class Tar {
public:
  // A header; size -1 takes the data's length.
  Tar& add(const std::string& name, unsigned mode, const std::string& data = "", char type = '0',
           const std::string& link = "", int64_t size = -1) {
    std::string h(512, '\0');
    auto put = [&](size_t at, const std::string& s) { h.replace(at, s.size(), s); };
    auto octal = [](uint64_t v, int width) {
      char b[24];
      snprintf(b, sizeof b, "%0*llo", width - 1, static_cast<unsigned long long>(v));
      return std::string(b);
    };
    put(0, name.substr(0, 100));
    put(100, octal(mode, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(size < 0 ? data.size() : uint64_t(size), 12));
    put(136, octal(1590969600, 12));
    h[156] = type;
    put(157, link.substr(0, 100));
    put(257, std::string("ustar\0" "00", 8));
    bytes_ += h + data + std::string((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  // Raw bytes (a damaged block).
  Tar& raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
  }
  // The archive with its two end blocks.
  std::string end() const { return bytes_ + std::string(1024, '\0'); }
  const std::string& bytes() const { return bytes_; }

private:
  std::string bytes_;
};

// A file under /tmp holding bytes, open for reading at offset 0; -1 on failure.
inline int openBytes(const std::string& bytes) {
  char name[] = "/tmp/pmx-update-file.XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return -1;
  unlink(name);
  if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace pmxtest
