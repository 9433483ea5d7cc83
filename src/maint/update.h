#pragma once
// The firmware update: an update image (a FirmwareHeader and its payload) is
// checked quickly by validateUpdateFile, then the task "Flash Falden" verifies
// it whole, writes a firmware image into the flash partition /dev/mtdblock2 or
// unpacks a software package below /flash, sets the restart mode and starts
// "ShutDown". Its progress is the process-wide update status.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/task.h"

// Update states.
enum : int {
  UPDATE_IDLE = 0,       // "Prenatal": ready for an update
  UPDATE_FAILED = 1,     // the last update failed (error, done)
  UPDATE_ALIVE = 2,      // the task was started
  UPDATE_VERIFYING = 3,  // header and CRC
  UPDATE_WORKING = 4,    // writing or unpacking
  UPDATE_WAITING = 5,    // finished, restart under way
  UPDATE_RESTART = 6,    // the finished task is gone
};

// Error codes.
constexpr int UPDATE_ERROR_ACCESS = 101;  // a file could not be read or written
constexpr int UPDATE_ERROR_IMAGE = 7;     // bad header, CRC or package
constexpr int UPDATE_ERROR_COMPAT = 255;  // not for this device

// The update status, written by the update and read by the pages and mails
// while it runs.
struct UpdateStatus {
  std::atomic<int> state{UPDATE_IDLE};
  std::atomic<int> done{0};   // percent
  std::atomic<int> error{0};  // of the last failure, else 0

  // The compatibility check's result text, copied and terminated.
  void text(char* out, size_t size) const;
  void setText(const char* text);

  // Held while the state leaves 0 or 1 (a check resetting it, a start claiming it).
  mutable std::mutex mutex;

private:
  char text_[128] = "";
};

extern UpdateStatus updateStatus;

// The state's text: "Prenatal", "Error:%d Done:%d", "Alive", "Verifying",
// "Working", "Waiting for Restart", "Restart", else "Unexpected!?". The buffer is
// emptied first; the error text needs more than 32 bytes, the others must be
// shorter than size, or the buffer stays empty. Returns buffer.
char* updateStateText(char* buffer, size_t size);

// Quick check of an opened update file: 0, or -9 no descriptor (fd <= 0), -7 an
// update is running or waits for its restart, -10 fewer than 128 header bytes,
// -11 the file is shorter than the header and its payload, -12 no image magic.
// Resets the status to state 0 unless it returns -9 or -7.
int validateUpdateFile(int fd);

// Starts the update of the file checked by validateUpdateFile: the task "Flash
// Falden" takes the descriptor over (it is closed also when no task starts).
// With restart, a successful update starts "ShutDown" and the task stays, in
// state 5, until the stop ends it; without, it ends at once (state 6). The task id, or -1 when
// the state was not 0 (another update claimed it) or the task could not start.
int startFirmwareUpdate(int fd, bool restart = true);

// Opens the partition a firmware image of size bytes is written to: a
// descriptor, or -1 after a line on standard error. The default opens
// /dev/mtdblock2 under the root for synchronous writes, never creating it, and
// takes only a writable block device of at least size bytes.
using PartitionOpener = int (*)(uint64_t size);
int openFlashPartition(uint64_t size);
// Tests and fuzz targets put a file in its place; null restores the default.
void setPartitionOpener(PartitionOpener opener);

// The update's work in the calling thread, once the state is 2: verifies the
// image on fd (positioned anywhere), writes or unpacks it, and keeps the status.
// The restart mode to set (2 firmware, 1 software, 0 nothing written) with the
// state at 4, or -1 after a failure, which has set state 1 and the error.
int runUpdate(int fd, uint8_t* buffer, size_t size);

// The control channel's "update [PATH]" of the simulated appliance, standing in for
// the update page and the update mail.
void addUpdateCommands();

class FirmwareUpdater : public Task {
public:
  static constexpr size_t kBufferSize = 16384;

  FirmwareUpdater(int fd, bool restart) : Task("Flash Falden"), fd_(fd), restart_(restart) {}
  ~FirmwareUpdater() override;

protected:
  void run() override;

private:
  std::unique_ptr<uint8_t[]> buffer_;  // the work buffer of the run
  int fd_;
  bool restart_;
};
