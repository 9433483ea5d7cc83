/*
 * Writes a file beside its target and renames it over the target only when it is complete. The
 * calls go open, then bio or write, then finish, then commit; any failure on the way sets one flag
 * that makes finish return false, and the destructor removes a temporary that was never committed.
 */
#include "maint/stagedfile.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/paths.h"

namespace {

// Syncs the target's folder so the rename is on disk too; with no '/' the prefix is empty (npos
// plus one wraps to 0) and "." is synced.
void syncFolder(const std::string& file) {
  const std::string dir = file.substr(0, file.rfind('/') + 1);
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

}  // namespace

StagedFile::StagedFile(const char* appliancePath, mode_t mode)
    : target_(platform::path(appliancePath)), mode_(mode) {}

StagedFile::~StagedFile() {
  if (bio_) BIO_free(bio_);
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) unlink(temp_.c_str());
}

bool StagedFile::open() {
  // Repeated calls make no second temporary: true while it is open, false after finish until
  // commit clears it.
  if (fd_ >= 0 || !temp_.empty()) return fd_ >= 0;
  std::string name = target_ + ".XXXXXX";
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return false;
  temp_ = name;
  if (fchmod(fd_, mode_) != 0) failed_ = true;
  return true;
}

BIO* StagedFile::bio() {
  if (!bio_ && fd_ >= 0) bio_ = BIO_new_fd(fd_, BIO_NOCLOSE);
  return bio_;
}

bool StagedFile::write(const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (fd_ >= 0 && length > 0) {
    const ssize_t n = ::write(fd_, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    p += n;
    length -= size_t(n);
  }
  return fd_ >= 0 && !failed_;
}

bool StagedFile::finish() {
  if (fd_ < 0) return false;
  if (bio_) {
    if (BIO_flush(bio_) != 1) failed_ = true;
    BIO_free(bio_);
    bio_ = nullptr;
  }
  if (fsync(fd_) != 0) failed_ = true;
  if (::close(fd_) != 0) failed_ = true;
  fd_ = -1;
  finished_ = !failed_;
  return finished_;
}

bool StagedFile::commit() {
  if (!finished_ || temp_.empty()) return false;
  if (rename(temp_.c_str(), target_.c_str()) != 0) return false;
  temp_.clear();
  syncFolder(target_);
  return true;
}
