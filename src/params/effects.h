#pragma once
// What a parameter change reaches outside the store. resetModified switches
// the USB port power and the relay, shows codes on the segment display and
// reads the LAN link and the memory card; the parameter file's card copy
// writes the device status file. The store reaches all of that only through
// this interface, so that it needs none of the device code: the program
// registers the real operations (ParamHooks, params/hooks.h), tests a recording
// fake.
//
// Until something is installed the default applies: no output switches, the
// display shows nothing, no link mask can be read, there is no memory card and
// no status file is written.
#include <cstdint>

struct ChangeEffects {
  virtual ~ChangeEffects() = default;

  // GpioDevice::setOutput: switches an output line (port N's power is line
  // N - 1). 1 when the driver took it.
  virtual int setOutput(int line, bool on);
  // GpioDevice::setRelay: the relay output (the device applies its own
  // feature and polarity rules).
  virtual int setRelay(bool on);
  // relay_ctrl changed: the relay set anew and its recorded events
  // (relay_eves) forgotten, as one step against relay events that other
  // threads raise meanwhile. The default does the two one after the other.
  virtual int resetRelay(bool on);

  // SegmentDisplay::show: a two-character code with its flag bits (0x04 add
  // to the active codes, 0x08 remove, 0x20 display pattern, 0x01/0x02 dots).
  virtual int showDisplay(char first, char second, uint32_t flags);
  // The display's state flags (bits 0 and 1: the power inputs are off).
  virtual uint32_t displayState();

  // NetIf::linkPorts of the LAN object: the link mask of the LAN ports, or a
  // negative value when nothing can be read.
  virtual int linkPorts();

  // The memory-card state: 0 no card, 1 unusable, 2 write-protected, 3 usable.
  virtual int cardState();
  // writeStatusLog: the device status file into dir. 1 skipped, 0 failed.
  virtual int writeStatusLog(const char* dir);
};

// The operations in use: the registered ones, else the defaults above.
ChangeEffects& changeEffects();
