// Numbers as a session saw them in its listings, so that a number taken
// from a listing reaches the message that was listed, also after its index
// was rebuilt.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "config/sessionio.h"
#include "core/files.h"
#include "store/index.h"
#include "store/safefile.h"
#include "store/storestate.h"

namespace qb {

void listed_begin() {
  StoreState& st = store_state();
  st.listed[st.sel.name].clear();
}

void listed_note(long number, const uint8_t* line) {
  StoreState& st = store_state();
  if (number <= 0 || !st.sel.name[0]) return;
  std::array<char, 7> name;
  memcpy(name.data(), line, 7);
  ListedBoard& seen = st.listed[st.sel.name];
  if (seen.empty() || seen.back().first < number) {
    seen.emplace_back(number, name);
    return;
  }
  auto it = std::lower_bound(seen.begin(), seen.end(), number,
                             [](const ListedBoard::value_type& e, long n) { return e.first < n; });
  if (it != seen.end() && it->first == number) it->second = name;
  else seen.insert(it, {number, name});
}

namespace {

// Where the message listed as number is now: the number itself when the
// index still has it there or the session was not shown that number; 0
// when it is gone.
long now_at(int fd, const ListedBoard& seen, long number) {
  auto it = std::lower_bound(seen.begin(), seen.end(), number,
                             [](const ListedBoard::value_type& e, long n) { return e.first < n; });
  if (it == seen.end() || it->first != number) return number;
  char want[8] = {};
  memcpy(want, it->second.data(), 7);
  char there[8] = {};
  if (pread_full(fd, there, 7, int64_t(number - 1) * INDEX_LINE) && !strncasecmp(there, want, 7)) return number;
  int found = 0;
  int64_t keep = lseek(fd, 0, SEEK_CUR);
  seek_fname(fd, want, &found, 1);
  int64_t pos = lseek(fd, 0, SEEK_CUR);
  lseek(fd, keep, SEEK_SET);
  return found ? long(pos / INDEX_LINE) + 1 : 0;
}

}  // namespace

int listed_translate(int fd, int32_t& lo, int32_t& hi) {
  StoreState& st = store_state();
  auto b = st.listed.find(st.sel.name);
  if (b == st.listed.end() || b->second.empty()) return 1;
  long nlo = lo > 0 ? now_at(fd, b->second, lo) : lo;
  long nhi = hi > 0 ? now_at(fd, b->second, hi) : hi;
  if ((lo > 0 && nlo == 0) || (hi > 0 && nhi == 0)) {
    putf("Board %s has been reorganised since you listed it; please list it again.\n", st.sel.fullname);
    return 0;
  }
  if (hi > 0 && nhi < nlo) nhi = nlo;
  lo = int32_t(nlo);
  hi = int32_t(nhi);
  return 1;
}

}  // namespace qb
