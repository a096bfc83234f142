// Preliminary: only what the trace needs until the full catalogue lands.
#include "core/timefmt.h"

#include <cstdio>
#include <ctime>

namespace qb {

int64_t utcnow() { return static_cast<int64_t>(::time(nullptr)); }

const char* format_date(int64_t t, int type) {
  static char buf[64];
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  buf[0] = 0;
  if (!gmtime_r(&tt, &tmv)) return buf;
  if (type == 11)
    std::snprintf(buf, sizeof buf, "%02d.%02d.%02d %02d:%02d:%02d%c", tmv.tm_mday, tmv.tm_mon + 1,
                  tmv.tm_year % 100, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, 'z');
  else if (type == 4)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%c", tmv.tm_hour, tmv.tm_min, tmv.tm_sec, 'z');
  return buf;
}

}  // namespace qb
