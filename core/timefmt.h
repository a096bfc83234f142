// Box time, the date and time text catalogue, durations, date parsing and the
// time code that names message files.
#pragma once
#include <cstdint>

namespace qb {

int64_t utcnow();                              // box time now (UTC seconds)
const char* format_date(int64_t t, int type);  // catalogue of date texts, types 0..18

}  // namespace qb
