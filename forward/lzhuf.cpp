// LZHUF coder: see lzhuf.h. The decoder follows the published algorithm; the
// encoder searches a 2048-byte window with 4096 hashed binary search trees
// whose nodes remember how many leading bytes they share with their parent,
// so that most comparisons start where the last one stopped.
#include "forward/lzhuf.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/box.h"
#include "core/files.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "core/trace.h"
#include "store/mailfile.h"

namespace qb {

namespace {

constexpr int NIL = LZ_EN;                    // empty mark of the search trees
constexpr int ROOT0 = LZ_EN + 1;              // first of the 4096 tree roots
constexpr int TEXT_SIZE = LZ_N + LZ_F - 1;    // 4155
constexpr int NODE_SIZE = LZ_N + 1;           // 4097
constexpr int RSON_SIZE = 2 * LZ_N + 1;       // 8193

// Position code: upper six bits by a fixed prefix code.
constexpr uint8_t p_len[64] = {
    0x03, 0x04, 0x04, 0x04, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x06, 0x06, 0x06, 0x06,
    0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07,
    0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07,
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08};

// The codes stand left-aligned in their bytes, so encode_position shifts them right by 8 minus the
// length before it writes them.
constexpr uint8_t p_code[64] = {
    0x00, 0x20, 0x30, 0x40, 0x50, 0x58, 0x60, 0x68, 0x70, 0x78, 0x80, 0x88, 0x90, 0x94, 0x98, 0x9C,
    0xA0, 0xA4, 0xA8, 0xAC, 0xB0, 0xB4, 0xB8, 0xBC, 0xC0, 0xC2, 0xC4, 0xC6, 0xC8, 0xCA, 0xCC, 0xCE,
    0xD0, 0xD2, 0xD4, 0xD6, 0xD8, 0xDA, 0xDC, 0xDE, 0xE0, 0xE2, 0xE4, 0xE6, 0xE8, 0xEA, 0xEC, 0xEE,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

// The inverse tables, indexed by the next eight bits of the stream.
struct DecodeTables {
  uint8_t code[256];
  uint8_t len[256];
  constexpr DecodeTables() : code(), len() {
    for (int u = 0; u < 64; u++) {
      int n = p_len[u];
      int first = p_code[u];
      // A code of n bits owns every byte value that begins with it, 32 table entries for a 3-bit
      // code. One lookup with eight bits therefore finds both the value and the code length.
      int count = 1 << (8 - n);
      for (int b = first; b < first + count; b++) {
        code[b] = static_cast<uint8_t>(u);
        len[b] = static_cast<uint8_t>(n);
      }
    }
  }
};
constexpr DecodeTables dtab;

// ---------------------------------------------------------------------------
// Byte and bit I/O

void tick(Huff& h) {
  // Gives up the processor on every 256th step. The encoder's input loops and out_byte share the
  // counter, so both reading and writing move it on.
  if ((++h.counter & 255) == 0) yield_wait(1);
}

inline void out_byte(Huff& h, unsigned c) {
  uint8_t b = static_cast<uint8_t>(c);
  // The checksum covers what is written: the packed bytes with their length header when encoding,
  // the plain text when decoding.
  if (h.crc) h.crc->update(b);
  // The mark is never cleared while a file is being processed, so a single test at the end still
  // sees an earlier failure.
  if (putc_unlocked(b, h.outfile) == EOF) h.write_failed = true;
  h.codesize++;
  tick(h);
}

// Writes the low n bits of v (n <= 32), most significant first.
inline void put_bits(Huff& h, unsigned n, uint32_t v) {
  // Fewer than 8 bits are pending on entry, so with 32 new ones at most 39 are held. The mask is
  // computed in 64 bits because n may be 32.
  h.putbuf = (h.putbuf << n) | (v & ((uint64_t{1} << n) - 1));
  h.putlen = static_cast<uint8_t>(h.putlen + n);
  while (h.putlen >= 8) {
    h.putlen = static_cast<uint8_t>(h.putlen - 8);
    out_byte(h, static_cast<unsigned>(h.putbuf >> h.putlen));
    h.putbuf &= (uint64_t{1} << h.putlen) - 1;
  }
}

void flush_bits(Huff& h) {
  if (h.putlen > 0) {
    // Pads the last byte with zero bits on the right: the pending bits 101 become 10100000.
    out_byte(h, static_cast<unsigned>(h.putbuf << (8 - h.putlen)));
    h.putbuf = 0;
    h.putlen = 0;
  }
}

// One more byte into the bit input; past the end of the input zero bits,
// counted so that their use can be told.
inline void fill_byte(Huff& h) {
  int c = getc_unlocked(h.infile);
  if (c == EOF) {
    c = 0;
    h.input_ended = true;
    h.getzero = static_cast<uint8_t>(h.getzero + 8);
  }
  // The unread bits are kept left-aligned, and the new byte goes right below them: with 5 bits
  // left it is shifted by 19. There must be room, so callers refill only when fewer than 8 bits
  // remain.
  h.getbuf |= static_cast<uint32_t>(c) << (24 - h.getlen);
  h.getlen = static_cast<uint8_t>(h.getlen + 8);
}

inline unsigned get_bit(Huff& h) {
  if (h.getlen == 0) fill_byte(h);
  unsigned b = h.getbuf >> 31;
  h.getbuf <<= 1;
  h.getlen--;
  return b;
}

inline unsigned get_byte(Huff& h) {
  while (h.getlen < 8) fill_byte(h);
  unsigned b = h.getbuf >> 24;
  h.getbuf <<= 8;
  h.getlen = static_cast<uint8_t>(h.getlen - 8);
  return b;
}

// True when bits beyond the end of the input were used.
inline bool read_past_end(const Huff& h) { return h.input_ended && h.getlen < h.getzero; }

// ---------------------------------------------------------------------------
// Adaptive Huffman tree

void start_huff(Huff& h) {
  // The nodes lie in one table ordered by frequency, siblings side by side. A son value of LZ_T or
  // more marks a leaf and carries its symbol; a smaller one is the index of the left child, with
  // the right child next to it. The parent of symbol i is found at prnt[i + LZ_T].
  for (int i = 0; i < LZ_N_CHAR; i++) {
    h.freq[i] = 1;
    h.son[i] = static_cast<uint16_t>(i + LZ_T);
    h.prnt[i + LZ_T] = static_cast<uint16_t>(i);
  }
  for (int i = 0, j = LZ_N_CHAR; j <= LZ_R; i += 2, j++) {
    h.freq[j] = static_cast<uint16_t>(h.freq[i] + h.freq[i + 1]);
    h.son[j] = static_cast<uint16_t>(i);
    h.prnt[i] = h.prnt[i + 1] = static_cast<uint16_t>(j);
  }
  // The sentinel lies above every real frequency, so the search in update can't run past the root.
  h.freq[LZ_T] = 0xFFFF;
  // Parent 0 marks the root and ends the climb in update.
  h.prnt[LZ_R] = 0;
}

// Halves the frequencies (rounded up) and builds the tree again.
void reconst(Huff& h) {
  uint16_t* freq = h.freq;
  uint16_t* son = h.son;
  int j = 0;
  // Moves the leaves to the front without changing their order. Rounding up turns 5 into 3 and
  // leaves 1 at 1, so no symbol drops to zero.
  for (int i = 0; i < LZ_T; i++) {
    if (son[i] >= LZ_T) {
      freq[j] = static_cast<uint16_t>((freq[i] + 1) / 2);
      son[j] = son[i];
      j++;
    }
  }
  for (int i = 0, k, jj = LZ_N_CHAR; jj < LZ_T; i += 2, jj++) {
    unsigned f = freq[i] + freq[i + 1];
    freq[jj] = static_cast<uint16_t>(f);
    // Looks for the last node whose frequency isn't above f, which keeps the table sorted. No
    // lower bound is needed: f is at least as large as the frequency of its own children, which
    // lie below jj.
    for (k = jj - 1; f < freq[k]; k--) {
    }
    k++;
    size_t moved = static_cast<size_t>(jj - k);
    std::memmove(&freq[k + 1], &freq[k], moved * sizeof(uint16_t));
    freq[k] = static_cast<uint16_t>(f);
    std::memmove(&son[k + 1], &son[k], moved * sizeof(uint16_t));
    son[k] = static_cast<uint16_t>(i);
  }
  for (int i = 0; i < LZ_T; i++) {
    int k = son[i];
    // A leaf has one parent entry, while an inner node stands for a pair of siblings and sets two.
    if (k >= LZ_T) {
      h.prnt[k] = static_cast<uint16_t>(i);
    } else {
      h.prnt[k] = h.prnt[k + 1] = static_cast<uint16_t>(i);
    }
  }
}

// Counts one more use of symbol c and adds one to each node from its leaf up to the root. Encoder
// and decoder must call this with the same symbols in the same order, or their trees drift apart.
void update(Huff& h, int c) {
  uint16_t* freq = h.freq;
  uint16_t* son = h.son;
  uint16_t* prnt = h.prnt;
  // Must come before the counting, so that the root never rises above LZ_MAX_FREQ.
  if (freq[LZ_R] == LZ_MAX_FREQ) reconst(h);
  c = prnt[c + LZ_T];
  do {
    unsigned k = ++freq[c];
    int l = c + 1;
    // The node has overtaken its neighbour and changes places with the last node of lower
    // frequency. In 3 3 3 4, raising the first to 4 swaps it with the third and gives 3 3 4 4.
    if (k > freq[l]) {
      // l := the last node of lower frequency than k. The frequencies rise
      // along the table (the sentinel at T stops), and runs of equal ones
      // can be long: gallop, then halve.
      int lo = l;  // freq[lo] < k
      int step = 1;
      int hi = lo + 1;
      while (hi < LZ_T && freq[hi] < k) {
        lo = hi;
        step <<= 1;
        hi = lo + step;
      }
      if (hi > LZ_T) hi = LZ_T;  // freq[hi] >= k
      while (hi - lo > 1) {
        int mid = lo + (hi - lo) / 2;
        if (freq[mid] < k) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      l = lo;
      freq[c] = freq[l];
      freq[l] = static_cast<uint16_t>(k);

      // The subtrees move along with the frequencies, so the parent entries of both must be set
      // anew; a leaf has just one.
      int i = son[c];
      prnt[i] = static_cast<uint16_t>(l);
      if (i < LZ_T) prnt[i + 1] = static_cast<uint16_t>(l);

      int j = son[l];
      son[l] = static_cast<uint16_t>(i);

      prnt[j] = static_cast<uint16_t>(c);
      if (j < LZ_T) prnt[j + 1] = static_cast<uint16_t>(c);
      son[c] = static_cast<uint16_t>(j);

      // The climb goes on from the new place, whose parent may differ from the old one.
      c = l;
    }
  } while ((c = prnt[c]) != 0);
}

// Writes the code of symbol c root first, every bit of it however deep the
// leaf lies, then updates the tree.
void encode_char(Huff& h, int c) {
  // Bits from the leaf up; chunk 0 holds the bits nearest the leaf.
  uint32_t chunk[(LZ_T + 31) / 32];
  int n = 0;
  uint32_t acc = 0;
  int k = h.prnt[c + LZ_T];
  do {
    // Sibling pairs start at even indices, so the lowest bit of a node's index tells the branch: 0
    // for left, 1 for right. decode_char adds the same bit to the son entry.
    acc |= static_cast<uint32_t>(k & 1) << (n & 31);
    n++;
    if ((n & 31) == 0) {
      chunk[(n >> 5) - 1] = acc;
      acc = 0;
    }
  } while ((k = h.prnt[k]) != LZ_R);
  if (n > h.longest_code) h.longest_code = static_cast<uint16_t>(n);
  int rest = n & 31;
  // The incomplete chunk holds the bits nearest the root and goes first. A code of 40 bits is
  // written as 8 bits of acc, then the 32 of chunk 0.
  if (rest) put_bits(h, static_cast<unsigned>(rest), acc);
  for (int i = (n >> 5) - 1; i >= 0; i--) put_bits(h, 32, chunk[i]);
  // Only after the code is out, since the decoder too can change its tree only once it knows the
  // symbol.
  update(h, c);
}

// Only the upper bits get a variable code; the lower six are sent as they are. Position 130 splits
// into 2 and 2.
void encode_position(Huff& h, unsigned c) {
  unsigned u = c >> 6;
  put_bits(h, p_len[u], static_cast<uint32_t>(p_code[u] >> (8 - p_len[u])));
  put_bits(h, 6, c & 0x3F);
}

int decode_char(Huff& h) {
  // The walk keeps the bit buffer and the child table in locals, out of
  // reach of the stores through h.
  const uint16_t* son = h.son;
  uint32_t buf = h.getbuf;
  unsigned len = h.getlen;
  unsigned c = son[LZ_R];
  while (c < static_cast<unsigned>(LZ_T)) {
    if (len == 0) {
      // fill_byte works on h, so the local copies must go back before the call and be fetched
      // again after it.
      h.getbuf = buf;
      h.getlen = 0;
      fill_byte(h);
      buf = h.getbuf;
      len = h.getlen;
    }
    c = son[c + (buf >> 31)];
    buf <<= 1;
    len--;
  }
  h.getbuf = buf;
  h.getlen = static_cast<uint8_t>(len);
  c -= LZ_T;
  update(h, static_cast<int>(c));
  return static_cast<int>(c);
}

unsigned decode_position(Huff& h) {
  unsigned i = get_byte(h);
  unsigned c = static_cast<unsigned>(dtab.code[i]) << 6;
  // A position takes the code length plus 6 bits, of which 8 are already read. After a 3-bit code
  // one more bit is missing, after an 8-bit code six; the mask then keeps the last six bits.
  int j = dtab.len[i] - 2;
  while (j--) i = (i << 1) + get_bit(h);
  return c | (i & 0x3F);
}

// ---------------------------------------------------------------------------
// Match search of the encoder

inline unsigned lcp_from(const uint8_t* t, int a, int b, unsigned from) {
  // The first `from` bytes must be known to be equal; they are not compared again. The result
  // never exceeds LZ_F.
  unsigned i = from;
  while (i < static_cast<unsigned>(LZ_F) && t[a + i] == t[b + i]) i++;
  return i;
}

// Common length of `child` with `target` when child shares a bytes with a
// node that shares b bytes with target.
inline uint8_t join_same(const Huff& h, int child, int target, unsigned a, unsigned b) {
  if (target > NIL) return 1;   // a tree root: its strings share their first byte
  // With unequal lengths the smaller one is exact: if child leaves the middle node at byte 5, and
  // that node agrees with target up to byte 9, child and target also part at byte 5. Only equal
  // lengths need a look at the text.
  if (a != b) return static_cast<uint8_t>(std::min(a, b));
  return static_cast<uint8_t>(lcp_from(h.text_buf, child, target, a));
}

void init_tree(Huff& h) {
  for (int i = ROOT0; i < ROOT0 + LZ_N; i++) h.rson[i] = NIL;
  // A dad of NIL means that the string isn't in any tree, which delete_node relies on.
  for (int i = 0; i < NODE_SIZE; i++) h.dad[i] = NIL;
}

void insert_node(Huff& h, int r) {
  const uint8_t* t = h.text_buf;
  const uint8_t* key = &t[r];
  // The first byte and four hash bits from the next two choose one of 4096 trees; bytes 0x61 and
  // 0x62 hash to 3. Strings that agree in their first three bytes always meet in the same tree.
  unsigned x = key[1] ^ key[2];
  unsigned hs = x ^ (x >> 4);
  int p = ROOT0 + key[0] + 256 * static_cast<int>(hs & 15);
  // A root has only a right child, so the first step must go right.
  int cmp = 1;
  unsigned common = 1;
  h.rson[r] = h.lson[r] = NIL;
  h.match_length = 0;
  for (;;) {
    if (cmp >= 0) {
      if (h.rson[p] != NIL) {
        p = h.rson[p];
      } else {
        h.rson[p] = static_cast<uint16_t>(r);
        h.dad[r] = static_cast<uint16_t>(p);
        h.same[r] = static_cast<uint8_t>(common);
        return;
      }
    } else {
      if (h.lson[p] != NIL) {
        p = h.lson[p];
      } else {
        h.lson[p] = static_cast<uint16_t>(r);
        h.dad[r] = static_cast<uint16_t>(p);
        h.same[r] = static_cast<uint8_t>(common);
        return;
      }
    }
    // common is what the new string shares with the node just left, sp what p shares with that
    // node. If sp is smaller, the strings part at byte sp. If it is larger, p behaves like its
    // parent, and both cmp and common stay valid. Only when they are equal is text compared.
    unsigned sp = h.same[p];
    if (sp < common) {
      common = sp;
      cmp = key[sp] - t[p + sp];
    } else if (sp == common) {
      unsigned i = lcp_from(t, r, p, common);
      cmp = i < static_cast<unsigned>(LZ_F) ? key[i] - t[p + i] : 0;
      common = i;
    }
    if (common > LZ_THRESHOLD) {
      // The distance is taken around the window and stored less one: r = 10 and p = 2040 give 18,
      // stored as 17.
      unsigned pos = ((r - p) & (LZ_EN - 1)) - 1;
      // Among equally long matches the nearest wins, as its position code is never longer.
      if (common > h.match_length || (common == h.match_length && pos < h.match_position)) {
        h.match_position = static_cast<uint16_t>(pos);
        h.match_length = static_cast<uint16_t>(common);
      }
      if (common >= static_cast<unsigned>(LZ_F)) break;
    }
  }
  // The same 60 bytes: the new string takes the old node's place.
  h.dad[r] = h.dad[p];
  h.lson[r] = h.lson[p];
  h.rson[r] = h.rson[p];
  h.same[r] = h.same[p];
  // A missing child makes this write dad[NIL], for which the array has a place of its own.
  h.dad[h.lson[p]] = static_cast<uint16_t>(r);
  h.dad[h.rson[p]] = static_cast<uint16_t>(r);
  if (h.rson[h.dad[p]] == p) {
    h.rson[h.dad[p]] = static_cast<uint16_t>(r);
  } else {
    h.lson[h.dad[p]] = static_cast<uint16_t>(r);
  }
  // Marks the old string as removed, so that the later delete_node for this place does nothing.
  h.dad[p] = NIL;
}

// Takes string p out and keeps `same` right for every node that gets a new parent. The text at p
// must still be unchanged, because it may be compared here.
void delete_node(Huff& h, int p) {
  if (h.dad[p] == NIL) return;
  int g = h.dad[p];
  int q;
  if (h.rson[p] == NIL) {
    // q is NIL if p has no children at all; the links set below then just empty the place under g.
    q = h.lson[p];
    if (q != NIL) h.same[q] = join_same(h, q, g, h.same[q], h.same[p]);
  } else if (h.lson[p] == NIL) {
    q = h.rson[p];
    h.same[q] = join_same(h, q, g, h.same[q], h.same[p]);
  } else {
    q = h.lson[p];
    int c = h.rson[p];
    if (h.rson[q] != NIL) {
      // q := the greatest string below the left child; bound its common
      // length with p by the smallest length along the way.
      int q0 = q;
      unsigned low = h.same[q];
      do {
        q = h.rson[q];
        low = std::min<unsigned>(low, h.same[q]);
      } while (h.rson[q] != NIL);
      unsigned qp = lcp_from(h.text_buf, q, p, low);
      int dq = h.dad[q];
      int lq = h.lson[q];
      // The left child of q moves up into q's old place. This needs the old same[q], which is
      // overwritten only at the end of this branch.
      if (lq != NIL) h.same[lq] = join_same(h, lq, dq, h.same[lq], h.same[q]);
      h.rson[dq] = static_cast<uint16_t>(lq);
      h.dad[lq] = static_cast<uint16_t>(dq);
      h.same[q0] = join_same(h, q0, q, h.same[q0], qp);
      h.lson[q] = static_cast<uint16_t>(q0);
      h.dad[q0] = static_cast<uint16_t>(q);
      h.same[c] = join_same(h, c, q, h.same[c], qp);
      h.same[q] = join_same(h, q, g, qp, h.same[p]);
    } else {
      // Must precede the next line, which replaces same[q], the length q shared with p.
      h.same[c] = join_same(h, c, q, h.same[c], h.same[q]);
      h.same[q] = join_same(h, q, g, h.same[q], h.same[p]);
    }
    h.rson[q] = static_cast<uint16_t>(c);
    h.dad[c] = static_cast<uint16_t>(q);
  }
  h.dad[q] = static_cast<uint16_t>(g);
  if (h.rson[g] == p) {
    h.rson[g] = static_cast<uint16_t>(q);
  } else {
    h.lson[g] = static_cast<uint16_t>(q);
  }
  h.dad[p] = NIL;
}

// ---------------------------------------------------------------------------

void reset_io(Huff& h) {
  // Clears only the state of one run. The work areas, the error mark and the checksum pointer
  // stay, so one Huff can serve several files.
  h.textsize = h.codesize = 0;
  h.getbuf = 0;
  h.getlen = h.getzero = 0;
  h.putbuf = 0;
  h.putlen = 0;
  h.counter = 0;
  h.longest_code = 0;
  h.match_position = h.match_length = 0;
  h.write_failed = false;
  h.input_ended = false;
}

int64_t stream_size(FILE* f) {
  struct stat st;
  if (::fstat(fileno(f), &st) != 0) return -1;
  return st.st_size;
}

// Gives "/" for "/a", "tmp" for "tmp/a" and "." for a bare name.
std::string directory_of(const char* path) {
  std::string p = path;
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

void encode_body(Huff& h) {
  uint8_t* t = h.text_buf;
  start_huff(h);
  init_tree(h);
  // r is where the string to be coded starts, s the place that is overwritten next. Both move
  // together around the window.
  int s = 0;
  int r = LZ_EN - LZ_F;
  // The decoder fills its window with blanks too, so matches may reach back to before the start of
  // the text.
  std::memset(t, ' ', LZ_N - LZ_F);
  int len = 0;
  int c;
  while (len < LZ_F && (c = getc_unlocked(h.infile)) != EOF) {
    t[r + len] = static_cast<uint8_t>(c);
    len++;
    tick(h);
  }
  h.textsize = static_cast<uint32_t>(len);
  // Enters the strings of blanks ahead of the text, so leading blanks find a match. The string at
  // r comes last, because its insertion must leave the match for the first symbol.
  for (int i = 1; i <= LZ_F; i++) insert_node(h, r - i);
  insert_node(h, r);
  do {
    // Near the end the bytes behind the remaining text are stale, so a match must not reach into
    // them.
    if (h.match_length > len) h.match_length = static_cast<uint16_t>(len);
    if (h.match_length <= LZ_THRESHOLD) {
      h.match_length = 1;
      encode_char(h, t[r]);
    } else {
      // Lengths follow directly after the 256 byte values: the shortest match, LZ_THRESHOLD + 1,
      // becomes symbol 256.
      encode_char(h, 255 - LZ_THRESHOLD + h.match_length);
      encode_position(h, h.match_position);
    }
    // Kept aside because every insert_node below overwrites match_length.
    int last = h.match_length;
    int i = 0;
    for (; i < last && (c = getc_unlocked(h.infile)) != EOF; i++) {
      // The old string has to leave its tree before its first byte is overwritten.
      delete_node(h, s);
      t[s] = static_cast<uint8_t>(c);
      // Repeats the first LZ_F - 1 bytes behind the window, so that a comparison starting near its
      // end can run on without wrapping.
      if (s < LZ_F - 1) t[s + LZ_EN] = static_cast<uint8_t>(c);
      s = (s + 1) & (LZ_EN - 1);
      r = (r + 1) & (LZ_EN - 1);
      insert_node(h, r);
      tick(h);
    }
    h.textsize += static_cast<uint32_t>(i);
    // With the input used up, the window still moves over the rest of the match, but len shrinks
    // and nothing is entered once it reaches zero.
    while (i++ < last) {
      delete_node(h, s);
      s = (s + 1) & (LZ_EN - 1);
      r = (r + 1) & (LZ_EN - 1);
      if (--len) insert_node(h, r);
    }
  } while (len > 0);
  flush_bits(h);
}

// True when the stream gave all `length` bytes.
bool decode_body(Huff& h, uint32_t length) {
  uint8_t* t = h.text_buf;
  start_huff(h);
  std::memset(t, ' ', LZ_N - LZ_F);
  unsigned r = LZ_N - LZ_F;
  uint32_t count = 0;
  while (count < length) {
    int c = decode_char(h);
    // Tested before the symbol is used, so nothing decoded from padding bits gets into the output.
    if (read_past_end(h)) return false;
    if (c < 256) {
      out_byte(h, static_cast<unsigned>(c));
      t[r++] = static_cast<uint8_t>(c);
      r &= LZ_N - 1;
      count++;
    } else {
      // Undoes the "less one" of the encoder: r = 100 and position 17 give 82. Only distances
      // count, so it doesn't matter that the encoder starts at another place in a smaller window.
      unsigned i = (r - decode_position(h) - 1) & (LZ_N - 1);
      int j = c - 255 + LZ_THRESHOLD;
      if (read_past_end(h)) return false;
      // Copies byte by byte because source and target may overlap; distance 1 repeats the last
      // byte j times.
      for (int k = 0; k < j; k++) {
        uint8_t b = t[(i + static_cast<unsigned>(k)) & (LZ_N - 1)];
        out_byte(h, b);
        t[r++] = b;
        r &= LZ_N - 1;
        count++;
      }
    }
    if (read_past_end(h) || h.write_failed) return false;
  }
  return true;
}

}  // namespace

uint32_t lzhuf_plain_limit() { return static_cast<uint32_t>(MAX_TEXT_SIZE + MAX_BIN_SIZE); }

// h must not own any memory, as its pointers are dropped here. If one area is missing, the result
// is false and h.error keeps encode and decode from running; huff_free then releases the others.
bool huff_init(Huff& h, Crc16* crc) {
  h = Huff{};
  h.crc = crc;
  h.text_buf = static_cast<uint8_t*>(t_malloc(TEXT_SIZE, "hu1"));
  h.lson = static_cast<uint16_t*>(t_malloc(NODE_SIZE * sizeof(uint16_t), "hu2"));
  // Larger than lson because the tree roots, which have only a right child, lie in it behind the
  // nodes.
  h.rson = static_cast<uint16_t*>(t_malloc(RSON_SIZE * sizeof(uint16_t), "hu3"));
  h.dad = static_cast<uint16_t*>(t_malloc(NODE_SIZE * sizeof(uint16_t), "hu4"));
  h.same = static_cast<uint8_t*>(t_malloc(NODE_SIZE, "hu5"));
  // One entry more than the tree has nodes, for the sentinel.
  h.freq = static_cast<uint16_t*>(t_malloc((LZ_T + 1) * sizeof(uint16_t), "hu6"));
  h.prnt = static_cast<uint16_t*>(t_malloc((LZ_T + LZ_N_CHAR) * sizeof(uint16_t), "hu7"));
  h.son = static_cast<uint16_t*>(t_malloc(LZ_T * sizeof(uint16_t), "hu8"));
  h.error = (h.text_buf && h.lson && h.rson && h.dad && h.same && h.freq && h.prnt && h.son) ? 0 : 1;
  return h.error == 0;
}

void huff_free(Huff& h) {
  void* areas[] = {h.text_buf, h.lson, h.rson, h.dad, h.same, h.freq, h.prnt, h.son};
  for (void* a : areas) {
    if (a) t_free(a);
  }
  // Cleared pointers make a second call harmless. h.error isn't set, so huff_init has to run again
  // before h is used.
  h.text_buf = nullptr;
  h.lson = h.rson = h.dad = h.freq = h.prnt = h.son = nullptr;
  h.same = nullptr;
}

bool encode(Huff& h, const char* plain_name, const char* packed_name) {
  note_function("lzhuf:encode");
  if (h.error) return false;
  reset_io(h);
  GuardedFile in(plain_name, "srb");
  if (!in) {
    emit_trace(2, "lzhuf:encode", "open %s errno=%d", plain_name, errno);
    return false;
  }
  s_fsetopt(in.get(), 1);
  GuardedFile out(packed_name, "swb");
  if (!out) {
    emit_trace(2, "lzhuf:encode", "open %s errno=%d", packed_name, errno);
    return false;
  }
  s_fsetopt(out.get(), 1);
  h.infile = in.get();
  h.outfile = out.get();
  int64_t size = stream_size(h.infile);
  bool ok = true;
  if (size < 0 || size > 0xFFFFFFFFll) {
    emit_trace(2, "lzhuf:encode", "size of %s", plain_name);
    ok = false;
  } else {
    uint32_t length = static_cast<uint32_t>(size);
    // The plain length goes first, lowest byte first: 1000 becomes E8 03 00 00. decode reads it
    // back the same way.
    for (int i = 0; i < 4; i++) out_byte(h, (length >> (8 * i)) & 0xFF);
    // An empty file counts as a failure, just as decode refuses the length 0.
    if (length == 0) {
      ok = false;
    } else {
      encode_body(h);
    }
  }
  if (h.write_failed) ok = false;
  h.infile = h.outfile = nullptr;
  in.close();
  // Buffered bytes may reach the disk only on closing, so its result counts as well.
  if (out.close() != 0) ok = false;
  return ok;
}

// skip is the number of bytes before the length header. Length and free space are checked before
// the plain file is opened, so a refused stream leaves an existing file of that name alone.
bool decode(Huff& h, const char* packed_name, const char* plain_name, long skip) {
  note_function("lzhuf:decode");
  if (h.error) return false;
  reset_io(h);
  GuardedFile in(packed_name, "srb");
  if (!in) {
    emit_trace(2, "lzhuf:decode", "open %s errno=%d", packed_name, errno);
    return false;
  }
  h.infile = in.get();
  if (skip > 0 && std::fseek(h.infile, skip, SEEK_SET) != 0) return false;
  uint8_t head[4];
  if (std::fread(head, 1, 4, h.infile) != 4) {
    emit_trace(2, "lzhuf:decode", "no length in %s", packed_name);
    return false;
  }
  uint32_t length = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
  if (length == 0 || length > lzhuf_plain_limit()) {
    emit_trace(2, "lzhuf:decode", "length %lu refused", static_cast<unsigned long>(length));
    return false;
  }
  uint64_t free_kb = disk_free_kb(directory_of(plain_name).c_str(), 0);
  // Asks for 64 KB more than the text itself needs.
  if (free_kb * 1024 < static_cast<uint64_t>(length) + 65536) {
    emit_trace(2, "lzhuf:decode", "no room for %lu bytes", static_cast<unsigned long>(length));
    return false;
  }
  GuardedFile out(plain_name, "swb");
  if (!out) {
    emit_trace(2, "lzhuf:decode", "open %s errno=%d", plain_name, errno);
    return false;
  }
  s_fsetopt(out.get(), 1);
  h.outfile = out.get();
  h.textsize = length;
  bool ok = decode_body(h, length);
  if (!ok && !h.write_failed) emit_trace(2, "lzhuf:decode", "%s ends before %lu bytes", packed_name,
                                         static_cast<unsigned long>(length));
  h.infile = h.outfile = nullptr;
  in.close();
  if (out.close() != 0) ok = false;
  // A partial text is not left behind; the file is closed before it is removed.
  if (!ok) std::remove(plain_name);
  return ok;
}

}  // namespace qb
