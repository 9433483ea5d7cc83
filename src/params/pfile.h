#pragma once
// The parameter file (/etc/params.dat and its memory-card copy
// /var/slot1/params.dat) and the collection of changes.
//
// The file: one line per saved parameter (neither hidden nor volatile) in
// table order, " %*s = " with the width of the longest saved name, the value
// as the class prints it, LF. No header, no comments, no escaping.
#include <cstddef>
#include <cstdio>

#include "params/param.h"

// Change classes, ORed over the collected parameters.
constexpr int CHG_SAVE = 0x01;     // a saved parameter changed: write the file
constexpr int CHG_RECONF = 0x02;   // the tasks rebuild their configuration
constexpr int CHG_RESTART = 0x04;  // the device must restart
constexpr int CHG_ANY = 0x80;      // anything at all changed

// Longest line the reader takes, without its line feed; a longer one is
// skipped whole. No saved line comes near it.
constexpr size_t kMaxParamLine = 319;

// One "name = value" line taken apart; both point into the line's bytes.
struct ParamLine {
  const char* name;
  size_t nameLength;
  const char* value;
  size_t valueLength;
};

// Takes one line apart (length bytes, its line feed not included). False for
// a line that does not parse: shorter than 4 characters once trailing CR and
// LF are cut, or without "=" after the name.
bool parseParamLine(const char* bytes, size_t length, ParamLine* out);

// Applies one line to the table: the change class that set returned, 0 when
// the line is skipped (does not parse, unknown or hidden name, refused value).
// Outside an upload a hashed parameter takes the stored hash as it stands.
int applyParamLine(const char* bytes, size_t length, bool upload);

namespace ptable {

// Writes the parameter file to path, then the card copy when the card is in
// use (memory-card feature, autoSync on, card usable). A file is replaced
// whole or not at all. 0, or -1 (with a line on standard error) when a file
// could not be written; the old file then stays as it was.
int save(const char* path);

// Applies the lines of file; 1 when any line's set returned a change class.
int read(FILE* file, int upload);

// Reads path (0 when it cannot be opened), then the switch-on rule: with
// sessKeys off and any_name "turnlock", sessKeys goes on and any_name back
// to "User". Returns the read result.
int load(const char* path);

// Reads an uploaded parameter file from *fd, which is consumed and set to -1.
// A sessKeys that would put login in force without an administrator's password is refused
// (loginrule.h). -1 for a negative descriptor or one that cannot be read.
int loadUpload(int* fd);

// Removes /etc/params.dat and, with autoSync on, moves the card copy aside to
// params.bup. 1 when the file was removed. The caller restarts the device.
int factoryReset();

// resetModified, then the save of /etc/params.dat when CHG_SAVE is set.
int commit();

}  // namespace ptable

// Collects every modified parameter, performs the immediate side effects
// (port power, relay, display; see effects.h) and returns the change classes.
int resetModified();
