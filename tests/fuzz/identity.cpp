// The product identity readers and the update-image header: the input is the
// content of /conf.d/product_params, /conf.d/firmware_params and
// /flash/software.bin, and its first 128 bytes an image header to check.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "params/product.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::writeFile("/conf.d/product_params", data, size);
  fuzz::writeFile("/conf.d/firmware_params", data, size);
  fuzz::writeFile("/flash/software.bin", data, size);
  ProductParams product;
  FirmwareParams firmware;
  SoftwareInfo software{};
  readProductParams(product);
  readFirmwareParams(firmware);
  readSoftwareHeader(software);
  char serial[64];
  formatSerialNumber(product, serial, sizeof serial);
  FirmwareHeader header;
  memcpy(header.bytes, data, std::min(size, FirmwareHeader::kSize));
  char text[256];
  header.isValid();
  header.checkCompat(text, 128, product, firmware);
  header.checkCompat(text, sizeof text, product, firmware);
  return 0;
}
