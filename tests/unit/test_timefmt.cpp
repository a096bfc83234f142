// Box time, date texts, durations, date parsing and time codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/helpers.h"
#include "core/trace.h"
#include "core/timefmt.h"
#include "tests/unit/capture_output.h"
#include "tests/unit/test_clock.h"

namespace {

// Traces written outside the kernel land in the console ring; nobody drains
// it here, and a full ring would hold up the traces of later kernel tests.
void drain_console() {
  while (qb::console_ring_get() >= 0) {
  }
}

int64_t fake_now = 0;
int64_t fake_reads = 0;
int64_t advance_at = -1;   // read count at which the fake clock jumps ahead
int64_t advance_by = 0;

int64_t fake_clock() {
  fake_reads++;
  if (advance_at >= 0 && fake_reads >= advance_at) {
    fake_now += advance_by;
    advance_at = -1;
  }
  return fake_now;
}

std::vector<qb::Msg> messages;
std::string output;
qbtest::CaptureOutput capture(output, messages);

int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm f {};
  f.tm_year = y - 1900;
  f.tm_mon = mo - 1;
  f.tm_mday = d;
  f.tm_hour = h;
  f.tm_min = mi;
  f.tm_sec = s;
  return static_cast<int64_t>(timegm(&f));
}

class TimeFmt : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = qb::params;
    qb::params.pcisutc = 1;
    qb::params.stimeoffset = 0;
    qb::params.summertime = 0;
    fake_now = utc(2024, 3, 5, 14, 7, 9);
    fake_reads = 0;
    advance_at = -1;
    qbtest::use_clock(fake_clock);
    qb::reset_clock_state();
    messages.clear();
    capture.begin();
  }
  void TearDown() override {
    qb::params = saved_;
    qbtest::use_system_clock();
    qb::reset_clock_state();
    capture.end();
    drain_console();
  }
  void local_time(int offset_hours, int summer) {
    qb::params.pcisutc = 0;
    qb::params.stimeoffset = static_cast<int16_t>(offset_hours);
    qb::params.summertime = static_cast<int16_t>(summer);
  }
  // Puts the clock at t afresh (no smoothing against the previous reading).
  static void at(int64_t t) {
    fake_now = t;
    qb::reset_clock_state();
  }
  qb::BoxParameters saved_;
};

TEST_F(TimeFmt, EveryFormatTypeOnAFixedTime) {
  const int64_t t = utc(2024, 3, 5, 14, 7, 9);   // a Tuesday
  const char* expected[19] = {
      "05.03", "05.03.24", "05.03.2024", "14:07z", "14:07:09z", "240305/1407", "20240305140709",
      "0503241407", "240305", "20240305", "05.03.24 14:07z", "05.03.24 14:07:09z",
      "05.03.2024 14:07:09z", "Tue, 5 Mar 2024 14:07:09", "Tue, 2024-Mar-05 14:07:09z",
      "2024-03-05 14:07:09z", "40305", "0305/1407", "Tue, 5-Mar-2024 14:07:09 GMT"};
  for (int type = 0; type <= 18; type++) EXPECT_STREQ(qb::format_date(t, type), expected[type]) << type;
  EXPECT_STREQ(qb::format_date(t, 19), "");
  EXPECT_STREQ(qb::format_date(t, -1), "");
}

// Dates are broken down and put together by arithmetic; the C library is
// the reference, over leap days, century years, times before 1970 and far
// ahead, and fields out of range (a damaged file name) carried over as
// timegm carries them.
TEST_F(TimeFmt, DatesAgreeWithTheCLibrary) {
  std::vector<int64_t> times = {0,          -1,         86399,      86400,       951782400 /* 2000-02-29 */,
                                951868800,  4107456000 /* 2100-02-28 */, 4107542400, -2208988800 /* 1900 */,
                                -62135596800 /* year 1 */, 253402300799 /* 9999-12-31 23:59:59 */,
                                1709647629, 2147483647, 2147483648};
  uint64_t x = 88172645463325252ull;   // a fixed sweep over some thousand years either side of 1970
  for (int i = 0; i < 2000; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    times.push_back(int64_t(x % 64000000000ull) - 32000000000ll);
  }
  for (int64_t t : times) {
    time_t tt = static_cast<time_t>(t);
    struct tm f;
    ASSERT_NE(gmtime_r(&tt, &f), nullptr);
    char want[64];
    strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S", &f);
    std::string got = qb::format_date(t, 13);   // "Tue, 5 Mar 2024 14:07:09": day without its zero
    std::string expect = want;
    if (f.tm_mday < 10) expect.erase(5, 1);
    if (f.tm_year + 1900 < 1000 || f.tm_year + 1900 > 9999) continue;   // strftime pads such years its own way
    EXPECT_EQ(got, expect) << t;
    const struct {
      int type;
      const char* format;
    } shorts[] = {{0, "%d.%m"}, {1, "%d.%m.%y"}, {3, "%H:%Mz"}, {8, "%y%m%d"}, {15, "%Y-%m-%d %H:%M:%Sz"}};
    for (const auto& sh : shorts) {
      strftime(want, sizeof want, sh.format, &f);
      EXPECT_STREQ(qb::format_date(t, sh.type), want) << t << " type " << sh.type;
    }
  }
  for (const char* code : {"0110000", "Y35E3H0", "Z000000", "YD00000", "YZZZZZZ", "`C1VNTT", "0011000"}) {
    int d[7];
    for (int i = 0; i < 7; i++) d[i] = code[i] >= 'A' ? code[i] - 55 : code[i] - '0';
    struct tm f {};
    f.tm_year = 90 + d[0];
    f.tm_mon = d[1] - 1;
    f.tm_mday = d[2];
    f.tm_hour = d[3];
    f.tm_min = 2 * d[4] + d[5] / 15;
    f.tm_sec = d[6];
    EXPECT_EQ(qb::f2time(code), int64_t(timegm(&f))) << code;
  }
}

TEST_F(TimeFmt, LocalOffsetShowsLocalTimeWithLetterL) {
  local_time(1, 1);
  fake_now = utc(2024, 7, 15, 10, 0, 0);
  EXPECT_EQ(qb::localoffset(), 7200);
  EXPECT_EQ(qb::utcnow(), utc(2024, 7, 15, 10, 0, 0));
  EXPECT_EQ(qb::boxclock(), utc(2024, 7, 15, 12, 0, 0));
  EXPECT_STREQ(qb::format_date(qb::utcnow(), 3), "12:00l");
  // the R: line form cancels the offset and shows UTC
  EXPECT_STREQ(qb::format_date(qb::utcnow() - qb::localoffset(), 5), "240715/1000");
  // type 18 is a UTC date whatever the offset
  EXPECT_STREQ(qb::format_date(qb::utcnow(), 18), "Mon, 15-Jul-2024 10:00:00 GMT");
  qb::params.pcisutc = 1;
  EXPECT_EQ(qb::localoffset(), 0);
  EXPECT_STREQ(qb::format_date(qb::utcnow(), 3), "10:00z");
}

TEST_F(TimeFmt, WinterOffsetIsStandardOffsetOnly) {
  local_time(1, 1);
  fake_now = utc(2024, 1, 10, 12, 0, 0);
  EXPECT_EQ(qb::summeroffset(), 0);
  EXPECT_EQ(qb::localoffset(), 3600);
  local_time(-5, 0);
  fake_now = utc(2024, 7, 10, 12, 0, 0);
  EXPECT_EQ(qb::localoffset(), -18000);
  EXPECT_STREQ(qb::format_date(fake_now, 4), "07:00:00l");
}

struct SummerCase {
  int y, mo, d, h, mi;
  int summer;
};

TEST_F(TimeFmt, SummerTimeBoundariesOfSeveralYears) {
  // Last Sundays: 2024 Mar 31 / Oct 27, 2025 Mar 30 / Oct 26, 2026 Mar 29 / Oct 25,
  // 2027 Mar 28 / Oct 31, 2030 Mar 31 / Oct 27.
  const SummerCase cases[] = {
      {2024, 3, 30, 12, 0, 0}, {2024, 3, 31, 1, 59, 0}, {2024, 3, 31, 2, 0, 1},  {2024, 3, 25, 12, 0, 0},
      {2024, 10, 26, 23, 0, 1}, {2024, 10, 27, 3, 59, 1}, {2024, 10, 27, 4, 0, 0}, {2024, 10, 28, 0, 0, 0},
      {2025, 3, 29, 23, 59, 0}, {2025, 3, 30, 2, 0, 1},  {2025, 10, 26, 3, 0, 1}, {2025, 10, 26, 4, 0, 0},
      {2026, 3, 29, 1, 0, 0},  {2026, 3, 29, 2, 30, 1},  {2026, 10, 25, 3, 59, 1}, {2026, 10, 25, 5, 0, 0},
      // October 2027 ends summer time on the 31st, not on the 24th
      {2027, 10, 24, 12, 0, 1}, {2027, 10, 25, 12, 0, 1}, {2027, 10, 31, 3, 0, 1}, {2027, 10, 31, 4, 0, 0},
      {2027, 3, 28, 2, 0, 1},  {2027, 3, 27, 12, 0, 0},
      // March 2030: the 25th is a Monday before the switch on the 31st
      {2030, 3, 25, 12, 0, 0}, {2030, 3, 30, 12, 0, 0}, {2030, 3, 31, 2, 0, 1},  {2030, 10, 27, 4, 0, 0},
      {2024, 4, 1, 0, 0, 1},   {2024, 9, 30, 23, 59, 1}, {2024, 11, 1, 0, 0, 0},  {2024, 2, 29, 12, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qb::summer_time_at(utc(c.y, c.mo, c.d, c.h, c.mi)), c.summer)
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi;
}

TEST_F(TimeFmt, SummerOffsetFollowsTheWallClockAtTheSwitches) {
  local_time(1, 1);
  // 2027-10-30 12:00 UTC, the Saturday before the true last Sunday: summer
  at(utc(2027, 10, 30, 12, 0, 0));
  EXPECT_EQ(qb::summeroffset(), 3600);
  EXPECT_EQ(qb::localoffset(), 7200);
  // Last Sunday of March 2026, 01:00 UTC is 02:00 standard time: summer
  at(utc(2026, 3, 29, 1, 0, 0));
  EXPECT_EQ(qb::summeroffset(), 3600);
  at(utc(2026, 3, 29, 0, 59, 0));
  EXPECT_EQ(qb::summeroffset(), 0);
  // Last Sunday of October 2026: 01:59 UTC shows 03:59 summer time, 02:00 UTC is winter
  at(utc(2026, 10, 25, 1, 59, 0));
  EXPECT_EQ(qb::summeroffset(), 3600);
  at(utc(2026, 10, 25, 2, 0, 0));
  EXPECT_EQ(qb::summeroffset(), 0);
  // SUMMERTIME off: never an offset
  qb::params.summertime = 0;
  at(utc(2026, 7, 1, 12, 0, 0));
  EXPECT_EQ(qb::summeroffset(), 0);
}

TEST_F(TimeFmt, SameDay) {
  int64_t a = utc(2024, 3, 5, 0, 0, 1), b = utc(2024, 3, 5, 23, 59, 59), c = utc(2024, 3, 6, 0, 0, 0);
  EXPECT_EQ(qb::sameday(a, b), 0);
  EXPECT_NE(qb::sameday(b, c), 0);
  EXPECT_EQ(qb::sameday(0, a), 1);
  EXPECT_EQ(qb::sameday(a, 0), 1);
}

struct DurationCase {
  int64_t value;
  int mode;
  const char* text;
};

TEST_F(TimeFmt, DurationsInAllModes) {
  const DurationCase cases[] = {
      {0, 1, "0s"},           {239, 1, "239s"},       {240, 1, "4m"},        {14399, 1, "239m"},
      {14400, 1, "4h"},       {345599, 1, "95h"},     {345600, 1, "4d"},     {31535999, 1, "364d"},
      {31536000, 1, "1y"},    {788399999, 1, "24y"},  {788400000, 1, ""},    {100, 2, "5.5s"},
      {181, 2, "9.9s"},       {182, 2, "10s"},        {5000, 2, "4m"},       {100, 3, "5.50"},
      {1, 3, "0.05"},         {0, 3, "0.00"},         {90061, 0, "1.01:01"}, {59, 0, "00:00"},
      {3600, 0, "01:00"},     {86400 * 999 + 3599, 0, "999.00:59"},          {86400 * 1000, 0, "-:--"},
      {-1, 0, "-:--"},        {90061, -1, "1.01:01"},
  };
  for (const auto& c : cases) EXPECT_STREQ(qb::durationstr(c.value, c.mode), c.text) << c.value << "/" << c.mode;
}

struct ParseCase {
  const char* input;
  int64_t result;
  const char* rest;   // the input afterwards
};

TEST_F(TimeFmt, ParseDateOfUserInput) {
  // today is 2024-03-05
  const ParseCase cases[] = {
      {"24.12.", utc(2024, 12, 24), "      "},
      {"24.12. rest", utc(2024, 12, 24), "       rest"},
      {"5", utc(2024, 3, 5), " "},
      {"17", utc(2024, 3, 17), "  "},
      {"1.2.05", utc(2005, 2, 1), "      "},
      {"1.2.2005", utc(2005, 2, 1), "        "},
      {"1.2.105", utc(2005, 2, 1), "       "},
      {"1.2.99", utc(1999, 2, 1), "      "},
      {"  >3.4.", utc(2024, 4, 3), "       "},
      {"", utc(2024, 3, 5), ""},
      {"abc", utc(2024, 3, 5), "abc"},
  };
  for (const auto& c : cases) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s", c.input);
    EXPECT_EQ(qb::parsedate(buf), c.result) << c.input;
    EXPECT_STREQ(buf, c.rest) << c.input;
  }
  EXPECT_TRUE(messages.empty());
  for (const char* bad : {"32.1.", "0.1.", "1.13.", "5.0."}) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%s", bad);
    EXPECT_EQ(qb::parsedate(buf), 0) << bad;
  }
  EXPECT_EQ(messages, std::vector<qb::Msg>(4, qb::Msg::InvalidDate));
}

TEST_F(TimeFmt, ParseDateGivesLocalMidnight) {
  local_time(1, 0);
  char buf[] = "24.12.";
  EXPECT_EQ(qb::parsedate(buf), utc(2024, 12, 24) - 3600);
}

TEST_F(TimeFmt, RLineTime) {
  EXPECT_EQ(qb::rlinetime("R:240305/1407z @:DB0ABC.#BAY.DEU.EU"), utc(2024, 3, 5, 14, 7));
  EXPECT_EQ(qb::rlinetime("R:240305/1407 @:DB0ABC"), utc(2024, 3, 5, 14, 7));
  EXPECT_EQ(qb::rlinetime("R:991231/2359z @:X"), utc(1999, 12, 31, 23, 59));
  EXPECT_EQ(qb::rlinetime("R:000101/0000z @:X"), utc(2000, 1, 1));
  EXPECT_EQ(qb::rlinetime("R:240305-1407z @:X"), 0);
  EXPECT_EQ(qb::rlinetime("R:241305/1407z @:X"), 0);
  EXPECT_EQ(qb::rlinetime("R:240005/1407z @:X"), 0);
  EXPECT_EQ(qb::rlinetime("R:240300/1407z @:X"), 0);
  EXPECT_EQ(qb::rlinetime("R:240305/1407zz@:X"), 0);
  EXPECT_EQ(qb::rlinetime("R:240305/14"), 0);
  EXPECT_EQ(qb::rlinetime(""), 0);
}

TEST_F(TimeFmt, SixDigitDates) {
  EXPECT_EQ(qb::yymmddtime("240305"), utc(2024, 3, 5));
  EXPECT_EQ(qb::yymmddtime("991231xyz"), utc(1999, 12, 31));
  EXPECT_EQ(qb::yymmddtime("000101"), utc(2000, 1, 1));
  EXPECT_EQ(qb::yymmddtime("241305"), 0);
  EXPECT_EQ(qb::yymmddtime("240300"), 0);
  EXPECT_EQ(qb::yymmddtime("2403"), 0);
  EXPECT_EQ(qb::yymmddtime("24a305"), 0);
}

struct CodeCase {
  int64_t t;
  const char* code;
};

TEST_F(TimeFmt, TimeCodesRoundTripIncludingYearsAfter2025) {
  const CodeCase cases[] = {
      {utc(1990, 1, 1, 0, 0, 0), "0110000"},
      {utc(2024, 3, 5, 14, 7, 9), "Y35E3H0"},
      {utc(2025, 12, 31, 23, 59, 59), "ZCVNTT0"},
      {utc(2026, 12, 24, 18, 37, 45), "[COIIQ0"},
      {utc(2027, 1, 1, 0, 1, 0), "\\1100F0"},
      {utc(2031, 6, 15, 12, 30, 0), "`6FCF00"},
  };
  for (const auto& c : cases) {
    std::string code = qb::timecode(c.t);
    EXPECT_EQ(code, c.code);
    int64_t minute = c.t - c.t % 60;
    EXPECT_EQ(qb::f2time(code.c_str()), minute) << code;
    // message files keep their names in lower case on disk
    std::string lower = code;
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    EXPECT_EQ(qb::f2time(lower.c_str()), minute) << lower;
  }
  // names keep sorting in time order across 2025/2026/2027
  std::string a = qb::timecode(utc(2025, 12, 31, 23, 59, 59));
  std::string b = qb::timecode(utc(2026, 1, 1, 0, 0, 0));
  std::string c = qb::timecode(utc(2027, 1, 1, 0, 0, 0));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST_F(TimeFmt, SequenceDigitIsTheSecondsOfTheDecodedTime) {
  EXPECT_EQ(qb::f2time("Y35E3HZ"), utc(2024, 3, 5, 14, 7, 35));
  EXPECT_EQ(qb::f2time("Y35E3EZ"), utc(2024, 3, 5, 14, 6, 35));
  // over-long codes are cut to their first characters and traced, not fatal
  EXPECT_EQ(qb::f2time("Y35E3H0123"), utc(2024, 3, 5, 14, 7, 0));
}

TEST_F(TimeFmt, AUsedUpSlotGoesOnWithTheNextSlotWithoutWaiting) {
  fake_now = utc(2024, 3, 5, 14, 7, 8);   // a slot start (divisible by 4)
  ASSERT_EQ(fake_now % 4, 0);
  std::vector<std::string> codes;
  for (int i = 0; i < 36; i++) codes.push_back(qb::timecode(0));
  for (int i = 0; i < 36; i++) {
    EXPECT_EQ(codes[i].substr(0, 6), "Y35E3H");
    EXPECT_EQ(codes[i][6], i < 10 ? '0' + i : 'A' + i - 10);
  }
  // the 37th takes the next slot at once, with the clock standing still
  int64_t reads_before = fake_reads;
  std::string next = qb::timecode(0);
  EXPECT_LE(fake_reads - reads_before, 1);
  EXPECT_EQ(next, "Y35E3I0");
  EXPECT_EQ(std::string(qb::timecode(0)), "Y35E3I1");
  // an explicit time uses the current sequence number without changing it
  EXPECT_EQ(qb::timecode(utc(2024, 3, 5, 14, 7, 8)), std::string("Y35E3H1"));
  EXPECT_EQ(std::string(qb::timecode(0)), "Y35E3I2");
  // when the clock reaches the slot the codes ran ahead to, they go on in order
  fake_now += 4;
  EXPECT_EQ(std::string(qb::timecode(0)), "Y35E3I3");
  fake_now += 4;
  EXPECT_EQ(std::string(qb::timecode(0)), "Y35E3J0");
  // a burst of 200 codes: all distinct and in ascending order
  std::vector<std::string> burst;
  for (int i = 0; i < 200; i++) burst.push_back(qb::timecode(0));
  for (size_t i = 1; i < burst.size(); i++) EXPECT_LT(burst[i - 1], burst[i]) << i;
}

TEST_F(TimeFmt, CodesFollowACodeFoundOnDisk) {
  struct Case {
    int made_before;     // codes this run made already in the slot
    const char* found;   // newest name of an earlier run
    const char* next;    // the next code made now
  } cases[] = {
      {0, "Y35E3H4", "Y35E3H5"},    // same slot: the sequence goes on after it
      {0, "Y35E3HZ", "Y35E3I0"},    // its slot used up: the next slot
      {0, "Y35E3I7", "Y35E3I8"},    // ahead of the clock (an earlier burst)
      {10, "Y35E3F9", "Y35E3HA"},   // older: the run's own codes go on
      {10, "Y35E3H3", "Y35E3HA"},   // older than the run's last code
      {0, "Y35E3H", "Y35E3H0"},     // not a code: no effect
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found);
    qb::reset_clock_state();
    fake_now = utc(2024, 3, 5, 14, 7, 8);
    for (int i = 0; i < c.made_before; i++) qb::timecode(0);
    qb::timecode_after(c.found);
    EXPECT_EQ(std::string(qb::timecode(0)), c.next);
  }
}

TEST_F(TimeFmt, ClockSetBackNeverRunsBackwardsAndCatchesUpAtHalfSpeed) {
  fake_now = 100000;
  EXPECT_EQ(qb::utcnow(), 100000);
  fake_now = 99900;   // set back by 100 s
  int64_t last = qb::utcnow();
  EXPECT_EQ(last, 100000);
  // calls every second: one second gained for every two
  for (int i = 1; i <= 200; i++) {
    fake_now = 99900 + i;
    int64_t v = qb::utcnow();
    EXPECT_GE(v, last) << i;
    last = v;
    if (i == 20) {
      EXPECT_EQ(v, 100010);
    }
  }
  EXPECT_EQ(last, 100100);   // caught up after 200 s: the clock is right again
  fake_now = 100101;
  EXPECT_EQ(qb::utcnow(), 100101);
}

TEST_F(TimeFmt, ClockSetBackStandsStillWhenCallsAreSparse) {
  fake_now = 100000;
  qb::utcnow();
  fake_now = 99900;
  EXPECT_EQ(qb::utcnow(), 100000);
  fake_now = 99950;   // 50 s later
  EXPECT_EQ(qb::utcnow(), 100000);
  fake_now = 100100;   // beyond the step: correction gone
  EXPECT_EQ(qb::utcnow(), 100100);
}

TEST_F(TimeFmt, FileStampSetsTheModificationTime) {
  char path[] = "/tmp/qbtimefmtXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  int64_t t = utc(2026, 12, 24, 18, 0, 0);
  EXPECT_EQ(qb::file_stamp(path, t), 0);
  EXPECT_EQ(qb::fmtime(path), t);
  unlink(path);
  EXPECT_EQ(qb::file_stamp(path, t), -1);
}

}  // namespace
