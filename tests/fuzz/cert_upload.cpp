// A certificate or key upload as the certificate pages store it: the input's first byte picks
// the slot (CA certificate, mail recipient's certificate, issued certificate, imported
// certificate, imported key), the rest is the uploaded file (PEM or anything else), handed to
// CertRdWrite on its descriptor. A stored file is read back by loadCertInfo and shown through
// certAttributeText for every attribute name; a stored CA file becomes the root link and goes
// through checkRootCert; a stored key through loadActivePair. The store starts empty for each
// input.
//
// A stored file holds exactly the upload; a CA file is named by its subject hash; a stored
// certificate reads back; every shown text lies within its buffer.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.h"
#include "maint/certstore.h"
#include "platform/paths.h"

namespace {

constexpr int kSlots[] = {CERT_CA, CERT_MIME, CERT_ISSUED, CERT_IMPORTED, CERT_IMPORTED_KEY};

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "cert_upload: %s\n", what);
  abort();
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The one CA file of the store ("" when none).
std::string caFile() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(platform::path("/flash"), ec)) {
    const std::string name = "/flash/" + entry.path().filename().string();
    if (isCaFilePath(name.c_str())) return name;
  }
  return "";
}

void showAttributes(int slot) {
  for (int idx = -3; idx < CertRequest::kAttributes; ++idx) {
    const char* name = idx == -3 ? "state" : idx == -2 ? "bits" : idx == -1 ? "text" : certAttributeNames[idx];
    for (int size : {32, 200}) {
      char* buffer = new char[size_t(size)];  // exactly its size: a write past it is caught
      const int n = certAttributeText(slot, name, buffer, size);
      if (n < 0 || n >= size || (n > 0 && strnlen(buffer, size_t(size)) == size_t(size)))
        fail("a text beyond its buffer");
      delete[] buffer;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::root();
  if (size < 1) return 0;
  std::error_code ec;
  std::filesystem::remove_all(root + "/flash", ec);
  std::filesystem::create_directories(root + "/flash", ec);
  const int slot = kSlots[data[0] % (sizeof kSlots / sizeof kSlots[0])];
  const std::string upload(reinterpret_cast<const char*>(data + 1), size - 1);

  const int fd = memfd_create("upload", MFD_CLOEXEC);
  if (fd < 0 || write(fd, upload.data(), upload.size()) != ssize_t(upload.size())) fail("no upload file");
  lseek(fd, 0, SEEK_SET);
  CertRequest* record = CertRequest::instance();
  const int stored = CertRdWrite(record, slot, fd);
  close(fd);
  CertRequest::release();
  if (stored != 0 && stored != 1) fail("CertRdWrite answered neither 0 nor 1");

  const std::string target = slot == CERT_CA ? caFile() : std::string(certPath(slot));
  if (stored) {
    if (target.empty()) fail("a stored CA file not named by its hash");
    if (fileText(platform::path(target)) != upload) fail("a stored file that is not the upload");
  }
  if (slot == CERT_CA) {
    if (!stored && !target.empty()) fail("a CA file stored for a refused upload");
    if (stored) {
      if (loadCertInfo(CERT_CA, target.c_str()) != 1) fail("a stored CA certificate does not read back");
      if (!linkRootCert(target.c_str())) fail("a stored CA file cannot be the root");
      if (checkRootCert() != 1) fail("the root link to a stored CA file is refused");
    }
  } else if (slot == CERT_IMPORTED_KEY) {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    loadActivePair(&key, &certificate);
    EVP_PKEY_free(key);
    X509_free(certificate);
  } else if (stored && loadCertInfo(slot) != 1) {
    fail("a stored certificate does not read back");
  }
  showAttributes(slot);
  CertRequest::release();
  return 0;
}
