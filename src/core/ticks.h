#pragma once
// The program's one clock: a 64-bit count of 10 ms ticks, 0 at the first reading.
#include <cstdint>
#include <ctime>

constexpr int64_t TICKS_PER_SECOND = 100;

// Ticks of the process's GPIO device; the form every time-out check uses.
int64_t nowTicks();
// The latest reading of nowTicks by any thread, without a request of its own (main's
// supervision reads the clock ten times a second); for checks that may lag that much.
int64_t recentTicks();
// The same reading, handed to the SNMP agent as its uptime in hundredths of a second.
int64_t uptimeTicks();

// The calendar clock in seconds since 1970: platform::clockPort's (the system's, or the
// stand-in that keeps the time the program set), or the one a test installed. Every
// calendar-time read of the program goes through it or the port.
time_t calendarTime();
// Installs a calendar clock; null restores the system's. For tests.
void setCalendarClock(time_t (*clock)());

// Shifts the BCD digits in value left by four digits and appends n (0..9999)
// as four decimal digits, thousands first.
void appendBcdMillis(uint64_t& value, unsigned n);
