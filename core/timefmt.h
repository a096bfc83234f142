// Box time, the date and time text catalogue, durations, date parsing and the
// time code that names message files.
//
// Box time is UTC seconds since 1970 (64-bit in memory; stored fields on disk
// keep their 32-bit width). The system clock runs on UTC and is never set by
// the box; the "wall clock" shown to users is UTC plus localoffset().
#pragma once
#include <cstdint>

namespace qb {

// Smoothed system clock: never runs backwards when the machine clock is set
// back (the step is absorbed at half speed).
int64_t utcnow();                 // box time now (UTC seconds)
int64_t boxclock();               // wall-clock reading: utcnow() + localoffset()
int summeroffset();               // 3600 * SUMMERTIME in summer time, else 0
int localoffset();                // 0 with PCISUTC; else 3600 * STIMEOFFSET + summeroffset()
// 1 when the wall-clock reading `wall` (seconds, fields read as UTC) falls
// into summer time: last Sunday of March from 02:00 to last Sunday of
// October up to 03:59.
int summer_time_at(int64_t wall);

// Text of box time t in type 0..18 (one shared buffer, overwritten by the
// next call). Unknown types or times that cannot be broken down give "".
const char* format_date(int64_t t, int type);
// 0 when both times give the same type 1 text; nonzero otherwise, 1 when
// either time is 0.
int sameday(int64_t a, int64_t b);
// Duration text: mode 1 seconds (s/m/h/d/y), 2 ticks of 55 ms, 3 ticks as
// seconds with hundredths, 0 (or negative) seconds as [days.]hh:mm.
const char* durationstr(int64_t value, int mode);

// Local midnight of a date typed by a user ("24.12.", "5", "1.2.2005");
// the consumed characters are blanked. 0 after an error (message 89 shown).
int64_t parsedate(char* text);
// Box time of the date of an R: line ("R:yymmdd/hhmm..."); 0 when it does not fit.
int64_t rlinetime(const char* line);
// Midnight (UTC) of a six-digit date yymmdd; 0 when invalid.
int64_t yymmddtime(const char* text);

// Seven-character time code of box time t (one shared buffer). With t = 0
// the code of utcnow(), unique within the process and after every code made
// before: when the 36 codes of the current 4-second slot are used up, the
// next slot's codes follow at once. Year digits above "Z" (2025)
// continue with the characters "[" (2026), "\\" (2027) ... "`" (2031);
// message file names keep them as they are.
const char* timecode(int64_t t);
// The codes of timecode(0) from now on sort after code (one made by an
// earlier run of the box, found on disk).
void timecode_after(const char* code);
// Box time decoded from a time code (to the minute; the seconds are the
// sequence digit). Upper or lower case letters are accepted.
int64_t f2time(const char* code);

// Sets a file's modification time to box time t; 0 on success, -1 otherwise.
int file_stamp(const char* path, int64_t t);

// Where utcnow() reads the time: the system clock, unless a test runs the
// box on a clock of its own.
struct ClockSource {
  virtual ~ClockSource() = default;
  virtual int64_t read() = 0;   // seconds since 1970, UTC
};
ClockSource& system_clock_source();
void set_clock_source(ClockSource& source);
// Test support: clear the smoothing and time-code state.
void reset_clock_state();

}  // namespace qb
