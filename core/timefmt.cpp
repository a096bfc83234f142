// Box time, the date text catalogue, durations, date parsing, time codes.
#include "core/timefmt.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/params.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/trace.h"

namespace qb {

namespace {

struct SystemClock : ClockSource {
  int64_t read() override { return static_cast<int64_t>(::time(nullptr)); }
};
SystemClock system_clock;
ClockSource* clock_source = &system_clock;

// Smoothing state of the system clock.
struct ClockSmoothing {
  bool started = false;
  int64_t last = 0;
  // Seconds added to the raw reading to make up for a clock that was set back.
  int64_t correction = 0;   // never negative
  // Raw reading at the last clock step or change of the correction; it spaces out the one-second
  // reductions.
  int64_t change_mark = 0;
};
ClockSmoothing smoothing;

// Time-code counter: the 4-second slot of the last code and its sequence.
int64_t code_slot = -1;
// Runs from 0 to 35, so that it fits one digit or capital letter.
int code_sequence = 0;

const char* const weekday_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12), and
// back: plain arithmetic, so that dates are formatted without the C
// library's time-zone lock and conversions (listings format many of them).
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year.
  y -= m <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. Taking off 399 first
  // makes the division round down for negative years.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Day of the year from 1 March. The term (153 * month + 2) / 5 gives the days before a month: 31
  // for April (1), 61 for May (2).
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 1 March of year 0 to 1970-01-01.
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // The corrections take out the leap days before the division by 365, which keeps the year within
  // 0..399: the last day of an era, 146096, gives 145999 / 365 = 399.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// Times beyond this (some million years) go to the C library, which knows
// where its year field ends.
constexpr int64_t ARITHMETIC_RANGE = int64_t(1) << 46;

// Rounds towards minus infinity where plain division rounds towards zero: second -1 belongs to day
// -1, not to day 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b) != 0 && ((a < 0) != (b < 0))); }

// Splits t as it stands, with no zone applied: callers add their offset first. False when the C
// library cannot represent the time, and out is then not to be used.
bool breakdown(int64_t t, struct tm& out) {
  if (t < -ARITHMETIC_RANGE || t > ARITHMETIC_RANGE) {
    time_t tt = static_cast<time_t>(t);
    if (static_cast<int64_t>(tt) != t) return false;
    return gmtime_r(&tt, &out) != nullptr;
  }
  int64_t days = floor_div(t, 86400);
  // Never negative because days was rounded down: t = -1 gives day -1 and second 86399, which is
  // 23:59:59.
  int64_t secs = t - days * 86400;
  int64_t y;
  int m, d;
  civil_from_days(days, y, m, d);
  out = {};
  out.tm_year = int(y - 1900);
  out.tm_mon = m - 1;
  out.tm_mday = d;
  out.tm_hour = int(secs / 3600);
  out.tm_min = int(secs / 60 % 60);
  out.tm_sec = int(secs % 60);
  // The second remainder keeps the weekday within 0..6 for days before 1970, since % can be
  // negative.
  out.tm_wday = int(((days + 4) % 7 + 7) % 7);   // 1970-01-01 was a Thursday
  out.tm_yday = int(days - days_from_civil(y, 1, 1));
  return true;
}

// Box time of broken-down UTC fields (year as years since 1900, month 1..12).
// Fields out of their range carry over as with timegm.
int64_t fields_to_time(int year, int month, int day, int hour, int minute, int second) {
  // Month 13 becomes January of the next year and month 0 December of the year before. Days are
  // simply added, so 31 February ends up in March.
  int64_t mon = int64_t(month) - 1;
  int64_t y = int64_t(year) + 1900 + floor_div(mon, 12);
  mon -= floor_div(mon, 12) * 12;
  int64_t days = days_from_civil(y, int(mon) + 1, 1) + (int64_t(day) - 1);
  return days * 86400 + int64_t(hour) * 3600 + int64_t(minute) * 60 + second;
}

// Two decimal digits at p, or -1.
int two_digits(const char* p) {
  if (!isdigit(static_cast<unsigned char>(p[0])) || !isdigit(static_cast<unsigned char>(p[1])))
    return -1;
  return (p[0] - '0') * 10 + (p[1] - '0');
}

char code_char(int v) {
  if (v < 0) v = 0;
  if (v < 10) return static_cast<char>('0' + v);
  // 200 + 55 is 255, the largest value that still fits one byte.
  if (v > 200) v = 200;
  return static_cast<char>(v + 55);   // "A" for 10 ... "Z" for 35, "[" for 36 ...
}

// The reverse of code_char for digits, capitals and the six characters after "Z". Other characters
// count as 0 instead of failing, so callers must check ranges themselves.
int code_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;   // names are stored in lower case
  if (c >= 91 && c <= 96) return c - 55;            // years 2026 to 2031
  return 0;
}

// Last Sunday (day of month) of a 31-day month, from any day of it and its weekday.
int last_sunday(int day, int weekday) {
  // Weekday of the 31st, with Sunday as 0. If the 10th is a Wednesday (3), (3 + 21) % 7 = 3 makes
  // the 31st a Wednesday too, and the last Sunday is the 28th.
  int wd31 = (weekday + (31 - day)) % 7;
  return 31 - wd31;
}

}  // namespace

ClockSource& system_clock_source() { return system_clock; }
// Only the address is kept: the source must live as long as it is in use.
void set_clock_source(ClockSource& source) { clock_source = &source; }

// Makes the next utcnow start afresh. Without it, a newly installed source with another time would
// be taken for a clock step and smoothed.
void reset_clock_state() {
  smoothing = ClockSmoothing{};
  code_slot = -1;
  code_sequence = 0;
}

// Returns the raw clock plus a correction that hides steps backwards. With a last reading of 1000
// and a new one of 990, the correction becomes 10 and the result stays at 1000. Every call updates
// the shared state.
int64_t utcnow() {
  int64_t now = clock_source->read();
  ClockSmoothing& s = smoothing;
  if (!s.started) {
    s.started = true;
    s.last = now;
    s.change_mark = now;
  }
  if (now < s.last) {
    s.correction = s.last - now;
    s.change_mark = now;
  }
  if (now > s.last + 1) {
    // A forward jump pays off the correction by its own length: with 10 outstanding, a jump of 5
    // leaves 5 and the result stands still. A long pause between calls counts as a jump too.
    if (now - s.last + 1 < s.correction)
      s.correction -= now - s.last;
    else
      s.correction = 0;
    s.change_mark = now;
  }
  // The correction shrinks by one at most every two seconds, so the returned time runs at half
  // speed until it has caught up.
  if (s.correction > 0 && s.change_mark < now - 1) {
    s.correction--;
    s.change_mark = now;
  }
  s.last = now;
  return now + s.correction;
}

// Tells whether a local reading falls in summer time: from 02:00 on the last Sunday of March to
// 03:59 on the last Sunday of October. The caller must have added the zone offset already.
int summer_time_at(int64_t wall) {
  struct tm f;
  if (!breakdown(wall, f)) return 0;
  int month = f.tm_mon + 1;
  if (month >= 4 && month <= 9) return 1;
  if (month == 3) {
    int sun = last_sunday(f.tm_mday, f.tm_wday);
    return f.tm_mday > sun || (f.tm_mday == sun && f.tm_hour >= 2);
  }
  if (month == 10) {
    int sun = last_sunday(f.tm_mday, f.tm_wday);
    return f.tm_mday < sun || (f.tm_mday == sun && f.tm_hour <= 3);
  }
  return 0;
}

int summeroffset() {
  if (!params.summertime) return 0;
  int64_t wall = utcnow();
  if (!params.pcisutc) wall += 3600LL * params.stimeoffset;
  // The wall clock shows summer time during the autumn switch-over hours,
  // so the rule for the second half of the year looks at the summer reading.
  struct tm f;
  // With a summertime of 1, a standard reading of 02:59 on the October Sunday is tested as 03:59
  // and still counts as summer; 03:00 is tested as 04:00 and does not.
  if (breakdown(wall, f) && f.tm_mon + 1 >= 7) wall += 3600LL * params.summertime;
  return summer_time_at(wall) ? 3600 * params.summertime : 0;
}

int localoffset() {
  if (params.pcisutc) return 0;
  if (!params.summertime) return 3600 * params.stimeoffset;
  // Asked for every date shown: the summer offset holds for the second it
  // was worked out in (under the same parameters).
  static int64_t at = INT64_MIN;
  static int16_t for_offset = 0, for_summer = 0;
  static int offset = 0;
  int64_t now = utcnow();
  // The parameters are compared as well, so that changing one takes effect within the same second.
  if (now != at || for_offset != params.stimeoffset || for_summer != params.summertime) {
    offset = 3600 * params.stimeoffset + summeroffset();
    at = now;
    for_offset = params.stimeoffset;
    for_summer = params.summertime;
  }
  return offset;
}

int64_t boxclock() { return utcnow() + localoffset(); }

// Takes UTC and adds the local offset itself, so a value from boxclock would be shifted twice. The
// text is in a static buffer that the next call overwrites; an unknown type or an impossible time
// gives an empty text.
const char* format_date(int64_t t, int type) {
  static char buf[64];
  buf[0] = 0;
  if (type < 0 || type > 18) return buf;
  // The offset is the one in force now, not at t: in summer, winter dates are shown with the
  // summer offset too.
  int off = (type == 18) ? 0 : localoffset();   // type 18 is a UTC ("GMT") date
  char zone = off ? 'l' : 'z';
  struct tm f;
  if (!breakdown(t + off, f)) return buf;
  int year = f.tm_year + 1900, y2 = year % 100, mon = f.tm_mon + 1, day = f.tm_mday;
  int hh = f.tm_hour, mm = f.tm_min, ss = f.tm_sec;
  const char* wd = weekday_names[f.tm_wday];
  const char* mn = month_names[f.tm_mon];
  // The short forms of listings are laid out by hand (for years of four digits).
  auto two = [](char* p, int v) {
    p[0] = char('0' + v / 10 % 10);
    p[1] = char('0' + v % 10);
  };
  // The hand layout writes exactly two digits and cannot handle the negative remainder of a
  // negative year.
  bool plain = year >= 1000 && year <= 9999;
  switch (type) {
    case 0:
      two(buf, day), buf[2] = '.', two(buf + 3, mon), buf[5] = 0;
      break;
    case 1:
      if (plain) two(buf, day), buf[2] = '.', two(buf + 3, mon), buf[5] = '.', two(buf + 6, y2), buf[8] = 0;
      else std::snprintf(buf, sizeof buf, "%02d.%02d.%02d", day, mon, y2);
      break;
    case 2: std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", day, mon, year); break;
    case 3:
      two(buf, hh), buf[2] = ':', two(buf + 3, mm), buf[5] = zone, buf[6] = 0;
      break;
    case 4: std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%c", hh, mm, ss, zone); break;
    // 5 March 2024, 14:07 gives "240305/1407".
    case 5: std::snprintf(buf, sizeof buf, "%02d%02d%02d/%02d%02d", y2, mon, day, hh, mm); break;
    case 6: std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", year, mon, day, hh, mm, ss); break;
    case 7: std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d", day, mon, y2, hh, mm); break;
    case 8:
      if (plain) two(buf, y2), two(buf + 2, mon), two(buf + 4, day), buf[6] = 0;
      else std::snprintf(buf, sizeof buf, "%02d%02d%02d", y2, mon, day);
      break;
    case 9: std::snprintf(buf, sizeof buf, "%4d%02d%02d", year, mon, day); break;
    case 10: std::snprintf(buf, sizeof buf, "%02d.%02d.%02d %02d:%02d%c", day, mon, y2, hh, mm, zone); break;
    case 11:
      std::snprintf(buf, sizeof buf, "%02d.%02d.%02d %02d:%02d:%02d%c", day, mon, y2, hh, mm, ss, zone);
      break;
    case 12:
      std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d%c", day, mon, year, hh, mm, ss, zone);
      break;
    case 13:
      std::snprintf(buf, sizeof buf, "%s, %d %s %d %02d:%02d:%02d", wd, day, mn, year, hh, mm, ss);
      break;
    case 14:
      std::snprintf(buf, sizeof buf, "%s, %04d-%s-%02d %02d:%02d:%02d%c", wd, year, mn, day, hh, mm, ss, zone);
      break;
    case 15:
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d%c", year, mon, day, hh, mm, ss, zone);
      break;
    // Only the last digit of the year is kept: 5 March 2024 gives "40305".
    case 16: std::snprintf(buf, sizeof buf, "%1d%02d%02d", year % 10, mon, day); break;
    case 17: std::snprintf(buf, sizeof buf, "%02d%02d/%02d%02d", mon, day, hh, mm); break;
    case 18:
      std::snprintf(buf, sizeof buf, "%s, %d-%s-%d %02d:%02d:%02d GMT", wd, day, mn, year, hh, mm, ss);
      break;
  }
  return buf;
}

int sameday(int64_t a, int64_t b) {
  if (a == 0 || b == 0) return 1;
  char first[64];
  // A copy is needed because the second format_date call reuses the same static buffer.
  std::snprintf(first, sizeof first, "%s", format_date(a, 1));
  return std::strcmp(first, format_date(b, 1)) != 0;
}

const char* durationstr(int64_t value, int mode) {
  static char buf[40];
  buf[0] = 0;
  if (mode == 2 || mode == 3) {
    // Modes 2 and 3 count in ticks of 55 ms. 100 ticks are 5500 ms: "5.50" in mode 3, "5.5s" in
    // mode 2. From 10 seconds on, mode 2 continues as mode 1, so 200 ticks give "11s".
    int64_t ms = value * 55;
    if (mode == 3) {
      std::snprintf(buf, sizeof buf, "%u.%02u", static_cast<unsigned>(ms / 1000),
                    static_cast<unsigned>((ms % 1000) / 10));
      return buf;
    }
    if (ms < 10000) {
      std::snprintf(buf, sizeof buf, "%u.%us", static_cast<unsigned>(ms / 1000),
                    static_cast<unsigned>((ms % 1000) / 100));
      return buf;
    }
    value = ms / 1000;
    mode = 1;
  }
  if (mode == 1) {
    long v = static_cast<long>(value);
    // A unit is kept until four of the next one are reached: 239 gives "239s", 240 gives "4m".
    // Years start at 365 days, and from 25 years on the text stays empty.
    if (value < 240) std::snprintf(buf, sizeof buf, "%lds", v);
    else if (value < 14400) std::snprintf(buf, sizeof buf, "%ldm", v / 60);
    else if (value < 345600) std::snprintf(buf, sizeof buf, "%ldh", v / 3600);
    else if (value < 31536000) std::snprintf(buf, sizeof buf, "%ldd", v / 86400);
    else if (value < 788400000) std::snprintf(buf, sizeof buf, "%ldy", v / 31536000);
    return buf;
  }
  // mode 0 and negative modes: days, hours and minutes
  if (value < 0 || value / 86400 > 999) {
    std::snprintf(buf, sizeof buf, "-:--");
    return buf;
  }
  unsigned long days = static_cast<unsigned long>(value / 86400);
  int n = 0;
  if (days) n = std::snprintf(buf, sizeof buf, "%lu.", days);
  // The day part appears only when there is one: 93784 seconds give "1.02:03", and 7380 give
  // "02:03".
  std::snprintf(buf + n, sizeof buf - n, "%02u:%02u", static_cast<unsigned>((value % 86400) / 3600),
                static_cast<unsigned>((value % 3600) / 60));
  return buf;
}

// Reads day, month and year in that order and takes missing parts from today's UTC date. The part
// read is overwritten with blanks, so text must be writable; a text that starts with a word is
// left alone and gives today.
int64_t parsedate(char* text) {
  struct tm today;
  if (!breakdown(utcnow(), today)) return 0;
  int year = today.tm_year, month = today.tm_mon + 1, day = today.tm_mday;
  char* p = text;
  auto alnum = [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; };
  auto digit = [](char c) { return isdigit(static_cast<unsigned char>(c)) != 0; };
  auto number = [&](char*& q) {
    long v = 0;
    while (digit(*q)) {
      // Further digits are skipped once the value reaches 100000, which prevents an overflow.
      if (v < 100000) v = v * 10 + (*q - '0');
      q++;
    }
    return static_cast<int>(v);
  };
  while (*p && !alnum(*p)) p++;
  if (digit(*p)) {
    day = number(p);
    if (*p) p++;
    if (digit(*p)) {
      month = number(p);
      if (*p) p++;
      if (digit(*p)) {
        year = number(p);
        // Years are counted from 1900: 24 becomes 124, 99 stays, 2024 becomes 124.
        if (year < 70) year += 100;
        else if (year > 1900) year -= 1900;
      }
    }
    if (day < 1 || day > 31 || month < 1 || month > 12) {
      show_message(Msg::InvalidDate, nullptr);
      return 0;
    }
    for (char* q = text; q < p; q++) *q = ' ';
  }
  // The date means local midnight, so the offset is taken off to get box time in UTC.
  return fields_to_time(year, month, day, 0, 0, 0) - localoffset();
}

// Accepts "R:yymmdd/hhmm" followed by a space, or by one character and a space. Anything else
// gives 0. The time is read as UTC, and an unreadable hour or minute counts as 0.
int64_t rlinetime(const char* line) {
  if (!line) return 0;
  size_t n = std::strlen(line);
  if (n < 14 || line[0] != 'R' || line[1] != ':' || line[8] != '/') return 0;
  if (line[13] != ' ' && !(n >= 15 && line[14] == ' ')) return 0;
  int year = two_digits(line + 2), month = two_digits(line + 4), day = two_digits(line + 6);
  int hour = two_digits(line + 9), minute = two_digits(line + 11);
  if (year < 0 || day < 1 || month < 1 || month > 12) return 0;
  if (hour < 0) hour = 0;
  if (minute < 0) minute = 0;
  if (year < 70) year += 100;
  return fields_to_time(year, month, day, hour, minute, 0);
}

// Only the first six characters count, and the result is midnight UTC. The upper end of the day is
// not checked: "240231" carries over to 2 March 2024.
int64_t yymmddtime(const char* text) {
  if (!text || std::strlen(text) < 6) return 0;
  int year = two_digits(text), month = two_digits(text + 2), day = two_digits(text + 4);
  if (year < 0 || month < 1 || month > 12 || day < 1) return 0;
  if (year < 70) year += 100;
  return fields_to_time(year, month, day, 0, 0, 0);
}

// With 0 it issues a new code and advances the shared counter; any other t is only formatted, with
// the current sequence. The static buffer is overwritten by the next call.
const char* timecode(int64_t t) {
  static char buf[8];
  if (t == 0) {
    // Codes run on in order: a used-up slot (or a clock set back) goes on
    // with the next slot, so the code's time may run a few seconds ahead
    // under a burst.
    int64_t slot = utcnow() / 4;
    if (slot > code_slot) {
      code_slot = slot;
      code_sequence = 0;
    } else if (code_sequence < 35) {
      // One slot holds 36 codes, 0 to 35, before the next slot is begun.
      code_sequence++;
    } else {
      code_slot++;
      code_sequence = 0;
    }
    t = code_slot * 4;
  }
  struct tm f;
  if (!breakdown(t, f)) {
    buf[0] = 0;
    return buf;
  }
  buf[0] = code_char(f.tm_year + 1900 - 1990);
  buf[1] = code_char(f.tm_mon + 1);
  buf[2] = code_char(f.tm_mday);
  buf[3] = code_char(f.tm_hour);
  buf[4] = code_char(f.tm_min / 2);
  // Two-minute units need this character to carry the odd minute as well. 14:07:22 gives "E", then
  // 7 / 2 = 3, then 15 + 5 = 20, which is "K".
  buf[5] = code_char((f.tm_min % 2) * 15 + f.tm_sec / 4);
  buf[6] = code_char(code_sequence);
  buf[7] = 0;
  return buf;
}

// Moves the counter up to a code already in use, so that the next timecode(0) comes after it. It
// only moves forward; a code of the wrong length or with values out of range is ignored.
void timecode_after(const char* code) {
  if (!code || std::strlen(code) != 7) return;
  int d[7];
  for (int i = 0; i < 7; i++) d[i] = code_value(static_cast<unsigned char>(code[i]));
  if (d[5] >= 30 || d[6] > 35) return;
  // Undoes the packing of timecode: 3 and 20 give minute 2 * 3 + 1 = 7 and second 5 * 4 = 20, the
  // start of the four-second slot.
  int64_t t = fields_to_time(90 + d[0], d[1], d[2], d[3], 2 * d[4] + d[5] / 15, (d[5] % 15) * 4);
  int64_t slot = t / 4;
  if (slot > code_slot || (slot == code_slot && d[6] > code_sequence)) {
    code_slot = slot;
    code_sequence = d[6];
  }
}

int64_t f2time(const char* code) {
  char c[9] = {};
  if (!code) return 0;
  size_t n = std::strlen(code);
  // A long name is traced but still read, cut to the 8 characters that fit c with its terminator.
  if (n > 8 || code[0] == ' ') emit_trace(2, "f2time", "%s too long", code);
  std::memcpy(c, code, n > 8 ? 8 : n);
  int d[7] = {};
  for (int i = 0; i < 7 && c[i]; i++) d[i] = code_value(static_cast<unsigned char>(c[i]));
  return fields_to_time(90 + d[0], d[1], d[2], d[3], 2 * d[4] + d[5] / 15, d[6]);
}

// Sets access and modification time alike to t; 0 on success, -1 on failure.
int file_stamp(const char* path, int64_t t) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(t);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, path, times, 0) == 0 ? 0 : -1;
}

}  // namespace qb
