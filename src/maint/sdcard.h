#pragma once
// The memory card: the task "SND" watches the SD slot, mounts a card's FAT file
// system at /var/slot1, names its volume after the device, reports insertion,
// removal and problems (events for "Notify", display codes, relay) and keeps a
// backup of the parameter file and the certificate files on the card; after a
// cold start it restores both from the card.
//
// Card backup active: the memory-card feature bit, autoSync on and card state 3.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/task.h"

constexpr const char* kCardDir = "/var/slot1";

// Card states.
constexpr int CARD_NONE = 0;
constexpr int CARD_UNUSABLE = 1;  // found, but not mountable (needs formatting)
constexpr int CARD_READONLY = 2;  // mounted read-only (write-protected)
constexpr int CARD_USABLE = 3;    // mounted read-write

// A medium as the detection found it.
struct CardMedium {
  int kind = 0;  // 0 none, 2 SD card
  char device[16] = {};
  char suffix[16] = {};
  char driver[32] = {};
  char identity[32] = {};
};

// What a card state reaches outside: the event for "Notify" (producer
// protocol), the two-character display and the relay. These defaults show
// the display and send nothing; the program registers its outputs
// (MaintHooks, maint/hooks.h), tests a recording one.
class CardOutputs {
public:
  virtual ~CardOutputs() = default;
  virtual void postEvent(uint32_t bits, const char* driver, const char* identity, const char* label);
  virtual bool hasDisplay();
  virtual void showDisplay(char first, char second, uint32_t flags);
  virtual void relay(uint32_t code);
};

// The one slot. The state is read without a lock from any thread; the texts
// are copied out under a short lock. Mounting and unmounting happen in the
// card task (and at its end).
class SdCardSlot {
public:
  // Announces and stores a state (0..3): the state, or 0 for one above 3.
  int setState(int state);
  // Unmounts (state 0 first): 1, or 0 when the unmount failed (the medium stays).
  int unmount();
  bool sameMedium(const CardMedium& medium) const;
  // Takes a medium into the empty slot and mounts its first partition, else
  // the whole device; the state reached is announced once. 1 mounted, 0 not.
  int mountFrom(const CardMedium& medium);
  // Mounts /dev/<device><suffix> read-write, else read-only, and labels a
  // mounted card; the state reached is kept for mountFrom. The mounted flag.
  int mount(const char* suffix);
  // Writes the volume label (room for 12 bytes): 1 written and kept, 0 (the kept label empty).
  int setLabel(char* label);
  // Notify's start: the present state is announced again.
  void announce();

  int state() const { return state_.load(std::memory_order_acquire); }
  int kind() const;
  bool mounted() const;
  std::string label() const;
  std::string identity() const;
  std::string driver() const;

private:
  mutable std::mutex mutex_;  // the fields below, held only to copy them
  std::atomic<int> state_{CARD_NONE};
  int kind_ = 0;
  char device_[16] = {};
  char suffix_[16] = {};
  char driver_[32] = {};
  char identity_[32] = {};
  bool mounted_ = false;
  char label_[12] = {};
  int mountState_ = CARD_NONE;  // the card task's own
};

extern SdCardSlot sdCardSlot;

// The SD card in the slot: 1 present (medium filled), 0 not.
int detectSdCard(CardMedium& medium);
// Copies the certificate files (slots 1, 2, 4 to 8) and CA files of a card
// folder into /flash, each replacing its /flash file only once complete. 1.
int restoreCertFiles(const char* dir);
// Copies a /flash file to the card while the backup is active, then refreshes
// the status file: 1 copied, 0 not.
int mirrorToCard(const char* path);
// Mirrors every existing certificate and CA file: 1, or 0 at the first failure.
int mirrorAllToCard();
// The device status file "<dir>/<default_name>.log", at most once a minute
// (the first minute of the process writes none); now: the tick count, nowTicks
// by default. 1 written or not yet due, 0 failed.
int writeStatusLog(const char* dir);
int writeStatusLog(const char* dir, int64_t now);
bool cardBackupActive();

class SdCardTask : public Task {
public:
  SdCardTask() : Task("SND") {}

protected:
  void run() override;
};
