// Submission filter tables: "reject.qxf" (refuse or hold), "convert.qxf"
// (board renaming with lifetimes) and "convat.qxf" (address rewriting),
// matched against the task's current MailHeader.
#pragma once
#include <cstdint>

namespace qb {

inline constexpr int MAX_CONVERT = 1000;

struct ConvertEntry {
  char oldname[9] = {};
  char newname[9] = {};
  int16_t lifetime = -1;
  char conditions[32] = {};
};

char searchreject();                  // action letter or 0
void cvtload();
int cvt_count();
const ConvertEntry* cvt_entry(int i);
int convert(char* name, int* lifetime);   // name: 9 bytes; lifetime untouched unless set
void convat(char* address);           // 40 bytes

}  // namespace qb
