#pragma once
// The parameter table: every parameter object, sorted by name, and the
// lookups over it. The table is built on first use (or by ptable::build) and
// never changes shape afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "params/param.h"

namespace ptable {

// The index argument of find that means "the prefix is the whole name".
constexpr uint32_t kWholeName = 0x80000000u;

// Builds the table unless it exists; every other operation does this first.
void build();

// The parameter named by the first length bytes of prefix followed by the
// decimal index (low 16 bits), or by the prefix alone with kWholeName. Null for
// an unknown or hidden name, a length above 60 and index 0.
Param* find(const char* prefix, int length, uint32_t index);
// The parameter of a whole name.
Param* find(const char* name);
// The parameter of a whole name, a hidden one too (for the few readers of hidden settings).
Param* findAny(const char* name);

// Highest member number of a family among the parameters served over SNMP;
// the prefix compares ignoring case. 0 when none.
int maxIndex(const char* prefix, int length);

// The position-th (from 0) parameter with no bit of mask and not hidden.
Param* visibleAt(int position, uint32_t mask);
int countVisible(uint32_t mask);

// The whole table in name order and its size.
Param** getAll(int* count);

// Deletes every object. The next use builds a fresh table from the defaults.
void destroyAll();
// Whether the table exists (built and not destroyed since).
bool built();

void dump(FILE* file);
void dumpEntry(FILE* file, Param* param);

}  // namespace ptable

// "name=value\n".
void printParamLine(FILE* file, Param* param);

// Strips the trailing decimal digits of name from *length and returns their
// number; 0x80000000 when name does not end in a digit.
uint32_t splitNameIndex(const char* name, int* length);

// Creates every parameter object from the definition table into slots (the
// table's size); sets the start-up display texts of the option tables first.
int paramCount();
void createParams(Param** slots);
