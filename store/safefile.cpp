/*
 * Walks a board path once, judging a component's length where it ends.
 */
#include "store/safefile.h"

#include <cctype>

namespace qb {

int board_name_ok(const char* path) {
  if (!path || !*path) return 0;
  int len = 0;
  for (const char* c = path;; c++) {
    if (*c == '/' || !*c) {
      // Length 0 means a leading, doubled or trailing slash, so "A//B" and "A/" fail.
      if (len < 1 || len > 8) return 0;
      if (!*c) return 1;
      len = 0;
      continue;
    }
    unsigned char u = static_cast<unsigned char>(*c);
    if (!(isascii(u) && (isalnum(u) || u == '-' || u == '_'))) return 0;
    len++;
  }
}

}  // namespace qb
