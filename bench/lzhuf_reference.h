// A plain LZHUF coder written from the published description of the
// algorithm (window 4096, 256 search-tree roots keyed by the first byte,
// full comparisons at every node, byte I/O through getc/putc), kept as the
// yardstick for the box's own coder: the benchmarks time both, and the unit
// tests use it as the independent encoder and decoder. It writes codes of
// any depth in full.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace lzref {

constexpr int N = 4096;
constexpr int F = 60;
constexpr int THRESHOLD = 2;
constexpr int NIL = N;
// 256 literal bytes and 58 match lengths (3 to 60) make 314 symbols. T is then 627 nodes and the
// root R is node 626.
constexpr int N_CHAR = 256 - THRESHOLD + F;
constexpr int T = N_CHAR * 2 - 1;
constexpr int R = T - 1;
constexpr unsigned MAX_FREQ = 0x8000;

struct Coder {
  // The extra F - 1 bytes repeat the start of the window, so a comparison of F bytes can run past
  // N without wrapping.
  uint8_t text_buf[N + F - 1];
  int match_position = 0, match_length = 0;
  int lson[N + 1], rson[N + 257], dad[N + 1];
  unsigned freq[T + 1];
  // For a node below T this is its parent; entry T + c gives the leaf node of symbol c. In son, a
  // value of T or more marks a leaf in the same way.
  int prnt[T + N_CHAR];
  int son[T];
  unsigned getbuf = 0, getlen = 0;
  unsigned putbuf = 0, putlen = 0;
  FILE* in = nullptr;
  FILE* out = nullptr;

  // p_len and p_code encode the upper six bits of a position, with shorter codes for nearer ones:
  // u = 5 gets the top 5 bits of 0x58. d_code and d_len undo this from a whole byte, so 0x58 to
  // 0x5F all give 5.
  static int p_len(int u) {
    return u < 1 ? 3 : u < 4 ? 4 : u < 12 ? 5 : u < 24 ? 6 : u < 48 ? 7 : 8;
  }
  static int p_code(int u) {
    if (u < 1) return 0x00;
    if (u < 4) return 0x20 + (u - 1) * 0x10;
    if (u < 12) return 0x50 + (u - 4) * 0x08;
    if (u < 24) return 0x90 + (u - 12) * 0x04;
    if (u < 48) return 0xC0 + (u - 24) * 0x02;
    return 0xF0 + (u - 48);
  }
  static int d_code(int b) {
    if (b < 0x20) return 0;
    if (b < 0x50) return 1 + (b - 0x20) / 16;
    if (b < 0x90) return 4 + (b - 0x50) / 8;
    if (b < 0xC0) return 12 + (b - 0x90) / 4;
    if (b < 0xF0) return 24 + (b - 0xC0) / 2;
    return 48 + (b - 0xF0);
  }
  static int d_len(int b) {
    return b < 0x20 ? 3 : b < 0x50 ? 4 : b < 0x90 ? 5 : b < 0xC0 ? 6 : b < 0xF0 ? 7 : 8;
  }

  void init_tree() {
    for (int i = N + 1; i <= N + 256; i++) rson[i] = NIL;
    for (int i = 0; i < N; i++) dad[i] = NIL;
  }

  // Adds the string at r to the tree of its first byte and leaves the longest match met on the way
  // in match_length and match_position. cmp starts at 1 because a root has only a right child.
  void insert_node(int r) {
    int cmp = 1;
    const uint8_t* key = &text_buf[r];
    int p = N + 1 + key[0];
    rson[r] = lson[r] = NIL;
    match_length = 0;
    for (;;) {
      if (cmp >= 0) {
        if (rson[p] != NIL) { p = rson[p]; } else { rson[p] = r; dad[r] = p; return; }
      } else {
        if (lson[p] != NIL) { p = lson[p]; } else { lson[p] = r; dad[r] = p; return; }
      }
      int i;
      for (i = 1; i < F; i++) {
        if ((cmp = key[i] - text_buf[p + i]) != 0) break;
      }
      if (i > THRESHOLD) {
        // The distance is stored less one, so the string just before r has position 0. Among
        // equally long matches the smaller position wins, as its code is never longer.
        int pos = ((r - p) & (N - 1)) - 1;
        if (i > match_length) {
          match_position = pos;
          if ((match_length = i) >= F) break;
        } else if (i == match_length && pos < match_position) {
          match_position = pos;
        }
      }
    }
    // All F bytes are equal, so r takes the place of the older p, which would leave the window
    // first.
    dad[r] = dad[p];
    lson[r] = lson[p];
    rson[r] = rson[p];
    dad[lson[p]] = r;
    dad[rson[p]] = r;
    if (rson[dad[p]] == p) rson[dad[p]] = r; else lson[dad[p]] = r;
    dad[p] = NIL;
  }

  void delete_node(int p) {
    if (dad[p] == NIL) return;
    int q;
    if (rson[p] == NIL) {
      q = lson[p];
    } else if (lson[p] == NIL) {
      q = rson[p];
    } else {
      // With two children, the largest node of the left subtree replaces p, which keeps the tree
      // in order. That node has no right child, so if it lies deeper its left child can move up
      // into its place.
      q = lson[p];
      if (rson[q] != NIL) {
        do { q = rson[q]; } while (rson[q] != NIL);
        rson[dad[q]] = lson[q];
        dad[lson[q]] = dad[q];
        lson[q] = lson[p];
        dad[lson[p]] = q;
      }
      rson[q] = rson[p];
      dad[rson[p]] = q;
    }
    dad[q] = dad[p];
    if (rson[dad[p]] == p) rson[dad[p]] = q; else lson[dad[p]] = q;
    dad[p] = NIL;
  }

  unsigned get_bit() {
    // Refilling at 8 bits or fewer leaves at least 9 in the 16-bit buffer, enough for one bit or
    // one byte. Past the end of the input, zero bits are supplied.
    while (getlen <= 8) {
      int c = getc(in);
      if (c < 0) c = 0;
      getbuf |= static_cast<unsigned>(c) << (8 - getlen);
      getlen += 8;
    }
    unsigned b = (getbuf >> 15) & 1;
    getbuf = (getbuf << 1) & 0xFFFF;
    getlen--;
    return b;
  }
  unsigned get_byte() {
    while (getlen <= 8) {
      int c = getc(in);
      if (c < 0) c = 0;
      getbuf |= static_cast<unsigned>(c) << (8 - getlen);
      getlen += 8;
    }
    unsigned b = (getbuf >> 8) & 0xFF;
    getbuf = (getbuf << 8) & 0xFFFF;
    getlen -= 8;
    return b;
  }
  // n bits of code, left-aligned in a 16-bit word.
  void put_code(unsigned n, unsigned c) {
    // Fewer than 8 bits are waiting between calls. With 5 waiting and n = 13, both bytes go out
    // and the last 2 bits of c stay in putbuf.
    putbuf |= c >> putlen;
    if ((putlen += n) >= 8) {
      putc(static_cast<int>(putbuf >> 8), out);
      if ((putlen -= 8) >= 8) {
        putc(static_cast<int>(putbuf & 0xFF), out);
        putlen -= 8;
        putbuf = (c << (n - putlen)) & 0xFFFF;
      } else {
        putbuf = (putbuf << 8) & 0xFFFF;
      }
    }
  }

  void start_huff() {
    for (int i = 0; i < N_CHAR; i++) {
      freq[i] = 1;
      son[i] = i + T;
      prnt[i + T] = i;
    }
    for (int i = 0, j = N_CHAR; j <= R; i += 2, j++) {
      freq[j] = freq[i] + freq[i + 1];
      son[j] = i;
      prnt[i] = prnt[i + 1] = j;
    }
    // This sentinel is above any real frequency and stops the scan in update at the end of the
    // array. The root's parent 0, set next, ends the climb.
    freq[T] = 0xFFFF;
    prnt[R] = 0;
  }
  void reconst() {
    int j = 0;
    for (int i = 0; i < T; i++) {
      if (son[i] >= T) {
        // Rounding up keeps a frequency of 1 at 1, so no leaf drops to 0.
        freq[j] = (freq[i] + 1) / 2;
        son[j] = son[i];
        j++;
      }
    }
    for (int i = 0, jj = N_CHAR; jj < T; i += 2, jj++) {
      unsigned f = freq[jj] = freq[i] + freq[i + 1];
      int k;
      // Each new parent is inserted behind the nodes that are not heavier, because update relies
      // on freq being in ascending order.
      for (k = jj - 1; f < freq[k]; k--) {
      }
      k++;
      for (int m = jj; m > k; m--) {
        freq[m] = freq[m - 1];
        son[m] = son[m - 1];
      }
      freq[k] = f;
      son[k] = i;
    }
    for (int i = 0; i < T; i++) {
      int k = son[i];
      if (k >= T) prnt[k] = i; else prnt[k] = prnt[k + 1] = i;
    }
  }
  void update(int c) {
    if (freq[R] == MAX_FREQ) reconst();
    c = prnt[c + T];
    do {
      unsigned k = ++freq[c];
      int l = c + 1;
      // The node swaps with the last one lighter than its new count. With counts 4, 4, 4, 5 the
      // first becomes 5 and changes places with the third, which keeps the order.
      if (k > freq[l]) {
        while (k > freq[++l]) {
        }
        l--;
        freq[c] = freq[l];
        freq[l] = k;
        int i = son[c];
        prnt[i] = l;
        if (i < T) prnt[i + 1] = l;
        int j = son[l];
        son[l] = i;
        prnt[j] = c;
        if (j < T) prnt[j + 1] = c;
        son[c] = j;
        c = l;
      }
    } while ((c = prnt[c]) != 0);
  }
  void encode_char(int c) {
    // The path from the leaf up, written root first in pieces of 16 bits.
    uint8_t bits[T];
    int n = 0;
    int k = prnt[c + T];
    do {
      bits[n++] = static_cast<uint8_t>(k & 1);
    } while ((k = prnt[k]) != R);
    while (n > 0) {
      int m = n > 16 ? 16 : n;
      unsigned code = 0;
      for (int i = 0; i < m; i++) code |= static_cast<unsigned>(bits[n - 1 - i]) << (15 - i);
      put_code(static_cast<unsigned>(m), code);
      n -= m;
    }
    // The tree changes only after the symbol is written, just as decode_char updates after reading
    // one; otherwise the two trees would drift apart.
    update(c);
  }
  void encode_position(unsigned c) {
    unsigned u = c >> 6;
    put_code(static_cast<unsigned>(p_len(static_cast<int>(u))), static_cast<unsigned>(p_code(static_cast<int>(u))) << 8);
    put_code(6, (c & 0x3F) << 10);
  }
  int decode_char() {
    unsigned c = static_cast<unsigned>(son[R]);
    while (c < static_cast<unsigned>(T)) c = static_cast<unsigned>(son[c + get_bit()]);
    c -= T;
    update(static_cast<int>(c));
    return static_cast<int>(c);
  }
  unsigned decode_position() {
    unsigned i = get_byte();
    unsigned c = static_cast<unsigned>(d_code(static_cast<int>(i))) << 6;
    // The byte read holds the code and the first of the low six bits. Position 325 is read as 0x58
    // with a 5-bit code; 3 more bits, 101, complete the low part 5.
    int j = d_len(static_cast<int>(i)) - 2;
    while (j--) i = (i << 1) + get_bit();
    return c | (i & 0x3F);
  }

  // File to file; the 4-byte little-endian length first.
  void encode(FILE* infile, FILE* outfile) {
    in = infile;
    out = outfile;
    getbuf = getlen = putbuf = putlen = 0;
    std::fseek(in, 0, SEEK_END);
    long size = std::ftell(in);
    std::rewind(in);
    for (int i = 0; i < 4; i++) putc(static_cast<int>((static_cast<unsigned long>(size) >> (8 * i)) & 0xFF), out);
    if (size == 0) return;
    start_huff();
    init_tree();
    int s = 0, r = N - F;
    std::memset(text_buf, ' ', static_cast<size_t>(r));
    int len, c;
    for (len = 0; len < F && (c = getc(in)) != EOF; len++) text_buf[r + len] = static_cast<uint8_t>(c);
    // The blanks before the text go into the tree first; r comes last so that the match fields
    // describe it.
    for (int i = 1; i <= F; i++) insert_node(r - i);
    insert_node(r);
    do {
      if (match_length > len) match_length = len;
      if (match_length <= THRESHOLD) {
        match_length = 1;
        encode_char(text_buf[r]);
      } else {
        encode_char(255 - THRESHOLD + match_length);
        encode_position(static_cast<unsigned>(match_position));
      }
      int last = match_length;
      int i;
      for (i = 0; i < last && (c = getc(in)) != EOF; i++) {
        delete_node(s);
        text_buf[s] = static_cast<uint8_t>(c);
        if (s < F - 1) text_buf[s + N] = static_cast<uint8_t>(c);
        s = (s + 1) & (N - 1);
        r = (r + 1) & (N - 1);
        insert_node(r);
      }
      while (i++ < last) {
        delete_node(s);
        s = (s + 1) & (N - 1);
        r = (r + 1) & (N - 1);
        if (--len) insert_node(r);
      }
    } while (len > 0);
    if (putlen) putc(static_cast<int>(putbuf >> 8), out);
  }

  void decode(FILE* infile, FILE* outfile) {
    in = infile;
    out = outfile;
    getbuf = getlen = putbuf = putlen = 0;
    unsigned long textsize = 0;
    for (int i = 0; i < 4; i++) {
      int c = getc(in);
      if (c < 0) return;
      textsize |= static_cast<unsigned long>(c) << (8 * i);
    }
    if (textsize == 0) return;
    start_huff();
    std::memset(text_buf, ' ', N - F);
    int r = N - F;
    for (unsigned long count = 0; count < textsize;) {
      int c = decode_char();
      if (c < 256) {
        putc(c, out);
        text_buf[r++] = static_cast<uint8_t>(c);
        r &= N - 1;
        count++;
      } else {
        int i = (r - static_cast<int>(decode_position()) - 1) & (N - 1);
        int j = c - 255 + THRESHOLD;
        // Copying byte by byte lets a match overlap its own output: position 0 with length 10
        // repeats the last byte ten times.
        for (int k = 0; k < j; k++) {
          c = text_buf[(i + k) & (N - 1)];
          putc(c, out);
          text_buf[r++] = static_cast<uint8_t>(c);
          r &= N - 1;
          count++;
        }
      }
    }
  }
};

}  // namespace lzref
