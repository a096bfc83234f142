/*
 * Builds the table for polynomial 0x1021 at compile time, which both register forms index, and
 * runs the tail of a file through whichever form the caller passes in.
 */
#include "store/crc.h"

#include <array>
#include <cstdio>

#include "core/files.h"
#include "core/kernel.h"
#include "core/memory.h"

namespace qb {

namespace {
constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; i++) {
    uint16_t r = uint16_t(i << 8);
    // For i = 1 the register starts at 0x0100; seven shifts bring its bit to the top, and the
    // eighth folds in the polynomial, giving 0x1021.
    for (int k = 0; k < 8; k++) r = uint16_t((r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1);
    t[size_t(i)] = r;
  }
  return t;
}
constexpr std::array<uint16_t, 256> table_values = make_table();
static_assert(table_values[1] == 0x1021 && table_values[2] == 0x2042 && table_values[3] == 0x3063);
}  // namespace

const uint16_t crc_table[256] = {
#define Q(i) table_values[i]
#define R8(i) Q(i), Q(i + 1), Q(i + 2), Q(i + 3), Q(i + 4), Q(i + 5), Q(i + 6), Q(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef Q
};

void crc_file(Crc16& crc, const char* name, int64_t offset) {
  FILE* f = s_fopen(name, "srb");
  // A failed open or seek leaves the register as it was; the caller gets no error.
  if (!f) return;
  auto* buf = static_cast<uint8_t*>(t_malloc(1024, "crcf"));
  if (buf) {
    if (fseeko(f, offset, SEEK_SET) == 0) {
      size_t n;
      while ((n = fread(buf, 1, 1024, f)) > 0) {
        crc.update(buf, n);
        yield_wait(1);
      }
    }
    t_free(buf);
  }
  s_fclose(f);
}

}  // namespace qb
