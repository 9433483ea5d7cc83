#pragma once
// What notification needs of the layers above it (how hooks work: core/hooks.h).

// A USB port record as the status report's port list shows it.
struct ReportedPort {
  int port = 0;            // the port's number
  bool present = false;    // a device is attached (free or held)
  bool connected = false;  // a client holds it
};

struct NotifyHooks {
  // At its start "Notify" has the memory card's present state announced again; null:
  // nothing to announce.
  void (*announceCard)() = nullptr;
  // The port records: record (from 0) into out, false past the last record. Null: the
  // status report's port list is empty.
  bool (*reportedPort)(int record, ReportedPort& out) = nullptr;
  // The owner address of a connect trap: writes the address text of the connected record of
  // USB port `port` (or "----") into buffer and returns its length; < 1 when the port table
  // has no text. Null: a connect trap carries no address.
  int (*portOwner)(int port, char* buffer, int size) = nullptr;
};

// Registers the hooks (wireProgram, before any task runs).
void setNotifyHooks(const NotifyHooks& hooks);
// The registered hooks.
const NotifyHooks& notifyHooks();
