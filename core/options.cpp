// Command option letters ("-abc", "-x-", "-y+") and number ranges
// ("N", "N-M", "N-", "-M") of the listing and reading commands.
#include <climits>
#include <cstring>

#include "core/helpers.h"
#include "core/session.h"

namespace qb {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int letter_index(char c) { return (c >= 'a' ? c - 'a' : c - 'A'); }

// Reads a number beginning with 1 to 9; advances p. -1 when none.
int32_t range_number(const char*& p) {
  if (*p < '1' || *p > '9') return -1;
  int64_t v = 0;
  while (is_digit(*p)) {
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) v = INT32_MAX;
    p++;
  }
  return static_cast<int32_t>(v);
}

}  // namespace

void parse_options(SessionContext& s, char* args) {
  uint32_t plus = 0, minus = 0;
  char* p = args;
  while (p && *p) {
    while (*p == ' ') p++;
    // an option word is "-" and a letter; "-5" is a range, not an option
    if (p[0] != '-' || !is_letter(p[1])) break;
    char* word = p;
    p++;
    while (*p && *p != ' ') {
      if (is_letter(*p)) {
        uint32_t bit = 1u << letter_index(*p);
        if (p[1] == '-') {
          minus |= bit;
          p++;
        } else {
          plus |= bit;
          if (p[1] == '+') p++;
        }
      }
      p++;
    }
    for (char* q = word; q < p; q++) *q = ' ';
  }
  s.opt_plus = plus;
  s.opt_minusmask = ~minus;
}

uint32_t effective_options(SessionContext& s, int kind) {
  if (kind < 0 || kind > 7) kind = 0;
  s.opt_kind = kind;
  int k = kind;
  if (k % 2 == 0 && s.opt_userboard && k < 7) k++;
  s.opt_effective = (s.opt_defaults[k] & s.opt_minusmask) | s.opt_plus;
  return s.opt_effective;
}

void reset_range(SessionContext& s) {
  s.range_lo = 1;
  s.range_hi = -1;
  s.range_set = 0;
}

void parse_range(SessionContext& s, char* args) {
  reset_range(s);
  char* p = args;
  while (p && *p) {
    while (*p == ' ') p++;
    if (!*p) break;
    char* word = p;
    const char* q = p;
    int32_t lo = -1, hi = -1;
    bool ok = false, open = false;
    if (*q == '-') {
      q++;
      hi = range_number(q);
      ok = hi >= 0;
      lo = 0;
    } else {
      lo = range_number(q);
      if (lo >= 0) {
        ok = true;
        if (*q == '-') {
          q++;
          if (*q == ' ' || *q == 0) {
            open = true;
          } else {
            hi = range_number(q);
            ok = hi >= 0;
          }
        } else {
          hi = lo;
        }
      }
    }
    if (ok && (*q == ' ' || *q == 0)) {
      s.range_lo = lo;
      s.range_hi = open ? -1 : hi;
      s.range_set = 1;
      for (char* r = word; r < q; r++) *r = ' ';
      return;
    }
    while (*p && *p != ' ') p++;   // not a range: the next word
  }
}

}  // namespace qb
