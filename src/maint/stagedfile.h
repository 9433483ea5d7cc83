#pragma once
// A file of the certificate store written beside its target and renamed over it only once it
// is complete: a reader sees the old content or the new one, never part of one. The mode is
// set by fchmod, whatever the process's file-creation mask.
//
//   StagedFile key("/flash/cert_pkey.pem", 0600);
//   if (key.open() && PEM_write_bio_PrivateKey(key.bio(), ...) && key.finish()) key.commit();
//
// Paths are appliance paths (opened under the path root). What is not committed is removed
// when the object goes.
#include <sys/types.h>

#include <string>

typedef struct bio_st BIO;

class StagedFile {
public:
  StagedFile(const char* appliancePath, mode_t mode);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the temporary file; false (with errno) when it cannot be made.
  bool open();
  // The temporary file's descriptor (-1 before open) and a BIO writing to it.
  int fd() const { return fd_; }
  BIO* bio();
  // Writes, syncs and closes: false when any write failed, the flash is full or the sync fails.
  bool write(const void* data, size_t length);
  bool finish();
  // Renames the finished temporary over the target and syncs the folder: false when it cannot.
  bool commit();

  const std::string& target() const { return target_; }

private:
  std::string target_;  // under the path root
  std::string temp_;
  mode_t mode_;
  int fd_ = -1;
  BIO* bio_ = nullptr;
  bool failed_ = false;
  bool finished_ = false;
};
