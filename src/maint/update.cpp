/*
 * Runs an update image through check, verification and writing, keeping its progress in the
 * process-wide updateStatus. validateUpdateFile resets the status and checks the header and file
 * size. startFirmwareUpdate claims the state from idle to alive under the status mutex and starts
 * a FirmwareUpdater task. Its run allocates the buffer and calls runUpdate, which checks the
 * header, CRC and compatibility. It then either copies the image into the flash partition
 * (writeFirmware) or unpacks a software package through unpackSoftware into a staged record
 * (installSoftware). fail records every failure as state FAILED plus an error code.
 */
#include "maint/update.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/gpio.h"
#include "core/process.h"
#include "core/signals.h"
#include "maint/stagedfile.h"
#include "maint/unpack.h"
#include "params/product.h"
#include "platform/paths.h"
#include "platform/usb_sim.h"

UpdateStatus updateStatus;

namespace {

// Loaded once per firmware write; setPartitionOpener replaces it.
std::atomic<PartitionOpener> partitionOpener{openFlashPartition};

// The error is stored before the state, so a reader that sees FAILED and then loads the error gets
// this code; always -1, so callers return it directly.
int fail(int code) {
  updateStatus.error.store(code);
  updateStatus.state.store(UPDATE_FAILED);
  return -1;
}

// The header and payload, from offset 0, into the flash partition.
int writeFirmware(int fd, const FirmwareHeader& header, uint64_t fileSize, uint8_t* buffer,
                  size_t size) {
  // The header is copied too, so the partition gets the whole image from offset 0.
  const uint64_t total = uint64_t(header.length()) + FirmwareHeader::kSize;
  const int partition = partitionOpener.load()(total);
  if (partition < 0) return fail(UPDATE_ERROR_ACCESS);
  bool ok = lseek(fd, 0, SEEK_SET) == 0;
  for (uint64_t left = total; ok && left > 0;) {
    const size_t n = size_t(std::min<uint64_t>(size, left));
    ok = readFull(fd, buffer, n) == ssize_t(n) && writeAll(partition, buffer, n);
    if (ok) {
      left -= n;
      // Percentage of the file size written: with fileSize 200000 and 150000 bytes left, done is
      // 25; the min keeps the subtraction from wrapping when left exceeds fileSize.
      updateStatus.done.store(int((fileSize - std::min(left, fileSize)) * 100 / fileSize));
    }
  }
  // A failing close also fails the write.
  if (close(partition) != 0) ok = false;
  // 2 is the restart mode for a written firmware image.
  return ok ? 2 : fail(UPDATE_ERROR_ACCESS);
}

// The package below /flash; the record /flash/software.bin is written beside
// itself and takes its place only after a clean unpack.
int installSoftware(int fd, const FirmwareHeader& header, uint8_t* buffer, size_t size) {
  // Removed before unpacking, whatever the unpack's outcome.
  remove(platform::path("/flash/application").c_str());
  StagedFile record("/flash/software.bin", 0644);
  if (!record.open()) {
    fprintf(stderr, "%s: %m\n", record.target().c_str());
    return fail(UPDATE_ERROR_ACCESS);
  }
  int writeErrors = 0, errors = 0;
  // The record starts with the image header; the image is then positioned at the payload, which
  // unpackSoftware expects.
  if (!record.write(header.bytes, FirmwareHeader::kSize) ||
      lseek(fd, FirmwareHeader::kSize, SEEK_SET) != off_t(FirmwareHeader::kSize)) {
    errors = writeErrors = 1;
  } else {
    errors = unpackSoftware(fd, header.length(), buffer, size, record.fd(), &updateStatus.done, &writeErrors);
  }
  // A record that cannot be finished counts as one more write error.
  if (!record.finish()) {
    ++errors;
    ++writeErrors;
  }
  // The staged record replaces the old one only when nothing failed; 1 is the software restart
  // mode.
  if (errors == 0 && record.commit()) return 1;
  fprintf(stderr, "software package: %d errors, %s not replaced\n", errors, record.target().c_str());
  // Write errors, or a failed commit with no counted errors, mean ACCESS; otherwise the errors
  // came from the package, e.g. three refused members give IMAGE.
  return fail(writeErrors > 0 || errors == 0 ? UPDATE_ERROR_ACCESS : UPDATE_ERROR_IMAGE);
}

}  // namespace

void UpdateStatus::text(char* out, size_t size) const {
  if (size == 0) return;
  std::lock_guard lock(mutex);
  snprintf(out, size, "%s", text_);
}

void UpdateStatus::setText(const char* text) {
  std::lock_guard lock(mutex);
  snprintf(text_, sizeof text_, "%s", text);
}

char* updateStateText(char* buffer, size_t size) {
  if (!buffer) return nullptr;
  if (size == 0) return buffer;
  buffer[0] = '\0';
  const int state = updateStatus.state.load();
  if (state == UPDATE_FAILED) {
    // Too small a buffer leaves the error text out, and the buffer stays empty.
    if (size > 32)
      snprintf(buffer, size, "Error:%d Done:%d", updateStatus.error.load(), updateStatus.done.load());
    return buffer;
  }
  // Index 1 is the failed state, handled above, so its null entry is never read.
  static const char* const kTexts[] = {"Prenatal", nullptr, "Alive", "Verifying", "Working",
                                       "Waiting for Restart", "Restart"};
  const char* text = state >= 0 && state <= UPDATE_RESTART ? kTexts[state] : "Unexpected!?";
  if (strlen(text) < size) strcpy(buffer, text);
  return buffer;
}

int validateUpdateFile(int fd) {
  // Descriptor 0 counts as none.
  if (fd <= 0) return -9;
  {
    std::lock_guard lock(updateStatus.mutex);
    // Checked and reset under the mutex, so a concurrent startFirmwareUpdate cannot claim the
    // state in between; states 5 and 6 also exceed FAILED, so a finished update keeps refusing new
    // ones.
    if (updateStatus.state.load() > UPDATE_FAILED) return -7;
    updateStatus.state.store(UPDATE_IDLE);
    updateStatus.done.store(0);
    updateStatus.error.store(0);
  }
  updateStatus.setText("");
  FirmwareHeader header;
  if (lseek(fd, 0, SEEK_SET) != 0 || readFull(fd, header.bytes, FirmwareHeader::kSize) != ssize_t(FirmwareHeader::kSize))
    return -10;
  struct stat st;
  // Summed in 64 bits, so the header's length plus its size cannot wrap.
  if (fstat(fd, &st) != 0 || uint64_t(st.st_size) < uint64_t(header.length()) + FirmwareHeader::kSize)
    return -11;
  if (!header.isValid()) return -12;
  return 0;
}

int openFlashPartition(uint64_t size) {
  const std::string path = platform::path("/dev/mtdblock2");
  // Never created: a missing node must not become a file that takes the image.
  const int fd = open(path.c_str(), O_WRONLY | O_SYNC | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "%s: %m\n", path.c_str());
    return -1;
  }
  struct stat st;
  int readOnly = 0;
  uint64_t bytes = 0;
  const char* refusal = nullptr;
  // Tried in order; the first failing check names the refusal and the descriptor is closed.
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
    refusal = "no block device";
  } else if (ioctl(fd, BLKROGET, &readOnly) != 0 || readOnly) {
    refusal = "read-only";
  } else if (ioctl(fd, BLKGETSIZE64, &bytes) != 0 || bytes < size) {
    refusal = "smaller than the image";
  }
  if (!refusal) return fd;
  fprintf(stderr, "%s: %s\n", path.c_str(), refusal);
  close(fd);
  return -1;
}

void setPartitionOpener(PartitionOpener opener) {
  partitionOpener.store(opener ? opener : openFlashPartition);
}

int runUpdate(int fd, uint8_t* buffer, size_t size) {
  struct stat st;
  // The file size is only used for the firmware write's progress.
  if (fstat(fd, &st) != 0 || lseek(fd, 0, SEEK_SET) != 0) return fail(UPDATE_ERROR_ACCESS);
  const uint64_t fileSize = uint64_t(st.st_size);
  updateStatus.state.store(UPDATE_VERIFYING);
  FirmwareHeader header;
  if (readFull(fd, header.bytes, FirmwareHeader::kSize) != ssize_t(FirmwareHeader::kSize) || !header.isValid())
    return fail(UPDATE_ERROR_IMAGE);
  // The image's CRC: reflected, start 0, no inversions. Every byte must arrive.
  uint32_t crc = 0;
  // The CRC covers the payload only, read in buffer-sized pieces; a short read is an image error.
  for (uint64_t left = header.length(); left > 0;) {
    const size_t n = size_t(std::min<uint64_t>(size, left));
    if (readFull(fd, buffer, n) != ssize_t(n)) return fail(UPDATE_ERROR_IMAGE);
    crc = crc32Update(crc, buffer, n);
    left -= n;
  }
  if (crc != header.crc32()) return fail(UPDATE_ERROR_IMAGE);
  char text[128];
  // The result text is kept also on success, and the error is set to the check's code, 0 when it
  // passes.
  const int compat = header.checkCompat(text, sizeof text);
  updateStatus.setText(text);
  updateStatus.error.store(compat);
  if (compat != 0) return fail(compat);
  updateStatus.state.store(UPDATE_WORKING);
  switch (header.type()) {
    case FirmwareHeader::kTypeFirmware:
      return writeFirmware(fd, header, fileSize, buffer, size);
    case FirmwareHeader::kTypeSoftware:
      return installSoftware(fd, header, buffer, size);
    default:  // "fpga", "serb": accepted, nothing is written
      return 0;
  }
}

int startFirmwareUpdate(int fd, bool restart) {
  {
    std::lock_guard lock(updateStatus.mutex);
    int idle = UPDATE_IDLE;
    // Only a start that moves the state from idle to alive proceeds; a refused positive descriptor
    // is still closed.
    if (fd <= 0 || !updateStatus.state.compare_exchange_strong(idle, UPDATE_ALIVE)) {
      if (fd > 0) close(fd);
      return -1;
    }
  }
  auto* task = new FirmwareUpdater(fd, restart);
  const int id = task->start(TASK_STACK);
  // Deleting the task closes the descriptor in its destructor; fail then marks the state failed.
  if (id < 0) {
    delete task;
    fail(UPDATE_ERROR_ACCESS);
  }
  return id;
}

FirmwareUpdater::~FirmwareUpdater() {
  if (fd_ >= 0) close(fd_);
  int waiting = UPDATE_WAITING;
  // Only a waiting state becomes RESTART; a failed one stays failed.
  updateStatus.state.compare_exchange_strong(waiting, UPDATE_RESTART);
}

void FirmwareUpdater::run() {
  updateStatus.setText("");
  gpioDevice.display()->show('D', 'L', SegmentDisplay::STICKY | SegmentDisplay::PATTERN_SLOW);
  // Only the start that claimed the state runs an update.
  if (updateStatus.state.load() != UPDATE_ALIVE) exit();
  buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);
  // A buffer that cannot be allocated counts as an access failure.
  const int mode = buffer_ ? runUpdate(fd_, buffer_.get(), kBufferSize) : fail(UPDATE_ERROR_ACCESS);
  close(fd_);
  // Cleared so the destructor does not close it again.
  fd_ = -1;
  // A failure leaves the restart mode as it was and restarts nothing.
  if (mode < 0) exit();
  // Mode 0 leaves the restart mode as it was.
  if (mode > 0) restartMode.store(mode);
  if (restart_) startShutDown(3);
  // The error is cleared before WAITING becomes visible.
  updateStatus.error.store(0);
  updateStatus.state.store(UPDATE_WAITING);
  // The status shows the waiting until the stop's terminate message ends the task.
  if (restart_)
    for (;;) wait(-1, -1);
  exit();
}

void addUpdateCommands() {
  platform::simUsb().addCommand("update", [](const std::vector<std::string>& args) {
    // Without a path, the command prints the raw status fields and the state's text.
    if (args.size() == 1) {
      char text[128], state[64];
      updateStatus.text(text, sizeof text);
      return "state=" + std::to_string(updateStatus.state.load()) +
             " error=" + std::to_string(updateStatus.error.load()) +
             " done=" + std::to_string(updateStatus.done.load()) + " text=" + text + "\n" +
             updateStateText(state, sizeof state) + "\n";
    }
    if (args.size() != 2) return std::string("error: usage: update [PATH]\n");
    // A failed open gives -1, which validation rejects with -9.
    const int fd = open(platform::path(args[1]).c_str(), O_RDONLY | O_CLOEXEC);
    const int result = validateUpdateFile(fd);
    std::string out = "validate " + std::to_string(result) + "\n";
    if (result != 0) {
      if (fd >= 0) close(fd);
      return out;
    }
    const int id = startFirmwareUpdate(fd, true);
    return out + (id < 0 ? "not started\n" : "started\n");
  });
}
