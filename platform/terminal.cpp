// The sysop's terminal through ncurses (wide characters). Output: the cells
// of the screen, shown through the code page 437 map. Input: the raw bytes of
// the terminal, parsed here into PC key codes (xterm and VT sequences, Alt as
// an ESC prefix, UTF-8 characters mapped back to code page 437).
#include "platform/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <langinfo.h>
#include <vector>

#ifndef _XOPEN_SOURCE_EXTENDED
// This has to stand before the curses header, which declares setcchar and mvadd_wch only when wide
// characters are asked for.
#define _XOPEN_SOURCE_EXTENDED 1
#endif
#include <ncursesw/curses.h>


namespace qb {

namespace {

// Code page 437 as Unicode; 0 is shown as a blank.
constexpr char32_t cp437[257] =
    U" ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"
    U" !\"#$%&'()*+,-./0123456789:;<=>?"
    U"@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_"
    U"`abcdefghijklmnopqrstuvwxyz{|}~⌂"
    U"ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒ"
    U"áíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
    U"└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    U"αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";
static_assert(sizeof(cp437) / sizeof(cp437[0]) == 257, "256 code points");

// The PC counts blue as bit 0 and red as bit 2, curses the other way round, so the colour numbers
// need this table.
constexpr uint8_t pc_to_curses[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
                                     COLOR_RED, COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

bool is_open = false;
bool suspended = false;
// Stays true after a close: a second terminal_open resumes curses and does not initialise it
// again.
bool ever_opened = false;
bool wide_colours = false;   // 16 colours: bright foregrounds as colours
// The signal handler only sets this flag, as curses calls are not allowed there; terminal_resized
// does the work.
volatile sig_atomic_t resize_pending = 0;
// The cells last handed to curses. Clearing it makes the size test in terminal_draw fail, which
// starts a full redraw.
std::vector<Cell> shown;
int shown_cols = 0, shown_rows = 0;
bool pair_ready[256] = {};
// Bytes read but not yet turned into keys; an unfinished sequence stays here between calls.
std::vector<unsigned char> inbuf;
int64_t last_input_ms = 0;

// The monotonic clock keeps a change of the system time from disturbing the wait after an Esc.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void on_winch(int) { resize_pending = 1; }

// Parameter 6, for example, is 1 + 5: Shift and Ctrl. A missing parameter (0) or 1 means no
// modifier.
int modifiers_of(int param) {   // xterm: 1 + (shift 1 | alt 2 | ctrl 4)
  if (param < 2) return MOD_NONE;
  int m = param - 1, r = 0;
  if (m & 1) r |= MOD_SHIFT;
  if (m & 2) r |= MOD_ALT;
  if (m & 4) r |= MOD_CTRL;
  return r;
}

// With several modifiers Alt wins over Ctrl and Ctrl over Shift. Shifted Home and End give the
// plain codes; an unknown final byte gives 0.
uint16_t cursor_key(char final, int mods) {
  struct Row { char f; uint16_t plain, shift, ctrl, alt; };
  static const Row rows[] = {
      {'A', K_UP, K_SHIFT_UP, K_CTRL_UP, 0x9800},
      {'B', K_DOWN, K_SHIFT_DOWN, K_CTRL_DOWN, 0xA000},
      {'C', K_RIGHT, K_SHIFT_RIGHT, K_CTRL_RIGHT, 0x9D00},
      {'D', K_LEFT, K_SHIFT_LEFT, K_CTRL_LEFT, 0x9B00},
      {'H', K_HOME, K_HOME, K_CTRL_HOME, 0x9700},
      {'F', K_END, K_END, K_CTRL_END, 0x9F00},
  };
  for (const auto& r : rows)
    if (r.f == final) {
      if (mods & MOD_ALT) return r.alt;
      if (mods & MOD_CTRL) return r.ctrl;
      if (mods & MOD_SHIFT) return r.shift;
      return r.plain;
    }
  return 0;
}

uint16_t tilde_key(int n, int mods) {
  switch (n) {
    case 1: case 7: return cursor_key('H', mods);
    case 4: case 8: return cursor_key('F', mods);
    case 2: return K_INSERT;
    case 3: return K_DELETE;
    case 5: return (mods & MOD_CTRL) ? K_CTRL_PGUP : K_PGUP;
    case 6: return (mods & MOD_CTRL) ? K_CTRL_PGDN : K_PGDN;
    default: break;
  }
  // The numbers have gaps, hence a table. A negative entry is a shifted key whatever the modifiers
  // say: 25 holds -3, so fkey_code(3, MOD_SHIFT) gives 0x5600.
  static const int fnum[][2] = {{11, 1}, {12, 2}, {13, 3}, {14, 4}, {15, 5}, {17, 6}, {18, 7},
                                {19, 8}, {20, 9}, {21, 10}, {23, 11}, {24, 12},
                                // rxvt: Shift-F3..F10 as 25..34 (F1/F2 shifted are F11/F12)
                                {25, -3}, {26, -4}, {28, -5}, {29, -6}, {31, -7}, {32, -8}, {33, -9}, {34, -10}};
  for (const auto& f : fnum)
    if (f[0] == n) return f[1] > 0 ? fkey_code(f[1], mods) : fkey_code(-f[1], MOD_SHIFT);
  return 0;
}

// UTF-8 sequence length from its lead byte, 0 for an invalid lead.
int utf8_length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 0;
}

// The low four bits of attr are the foreground, the next three the background; the top bit is
// ignored. What the pair cannot express comes back in extra, and the caller must apply both.
short pair_for(uint8_t attr, attr_t* extra) {
  int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
  *extra = 0;
  // Without colours, light backgrounds become reverse video and bright foregrounds bold, on pair
  // 0.
  if (!has_colors()) {
    if (bg == 7 || bg == 3 || bg == 6) *extra |= A_REVERSE;
    if (fg & 8) *extra |= A_BOLD;
    return 0;
  }
  int cfg = pc_to_curses[fg & 7];
  if (fg & 8) {
    if (wide_colours)
      cfg += 8;
    else
      *extra |= A_BOLD;
  }
  // Pair 0 is the terminal's default, so numbering starts at 1. Attribute 0x1F gives index 31 and
  // pair 32 with 16 colours; otherwise index 15 and pair 16, with bold for the brightness.
  int index = wide_colours ? (fg | bg << 4) : ((fg & 7) | bg << 3);
  short pair = static_cast<short>(index + 1);
  if (!pair_ready[index]) {
    init_pair(pair, static_cast<short>(cfg), pc_to_curses[bg]);
    pair_ready[index] = true;
  }
  return pair;
}

}  // namespace

// ---------------------------------------------------------------------------
// Key codes

uint8_t scan_code_of(int ch) {
  // The position in a keyboard row is added to the code of the row's first key: S is second in its
  // row, so 0x1E + 1 = 0x1F. Characters other than letters and digits give 0.
  static const char row1[] = "QWERTYUIOP", row2[] = "ASDFGHJKL", row3[] = "ZXCVBNM";
  if (ch >= 'a' && ch <= 'z') ch -= 32;
  if (ch >= 'A' && ch <= 'Z') {
    if (const char* p = std::strchr(row1, ch)) return static_cast<uint8_t>(0x10 + (p - row1));
    if (const char* p = std::strchr(row2, ch)) return static_cast<uint8_t>(0x1E + (p - row2));
    if (const char* p = std::strchr(row3, ch)) return static_cast<uint8_t>(0x2C + (p - row3));
  }
  if (ch >= '1' && ch <= '9') return static_cast<uint8_t>(0x02 + ch - '1');
  if (ch == '0') return 0x0B;
  return 0;
}

// F11 and F12 do not follow on from F10 and have bases of their own. Ctrl-F3 is 0x5E + 2, so
// 0x6000; Ctrl-F12 is 0x89 + 1, so 0x8A00.
uint16_t fkey_code(int n, int modifiers) {
  if (n == 11 || n == 12) {
    int base = (modifiers & MOD_ALT) ? 0x8B : (modifiers & MOD_CTRL) ? 0x89 : (modifiers & MOD_SHIFT) ? 0x87 : 0x85;
    return static_cast<uint16_t>((base + n - 11) << 8);
  }
  if (n < 1 || n > 10) return 0;
  int base = (modifiers & MOD_ALT) ? 0x68 : (modifiers & MOD_CTRL) ? 0x5E : (modifiers & MOD_SHIFT) ? 0x54 : 0x3B;
  return static_cast<uint16_t>((base + n - 1) << 8);
}

// The low byte stays zero, which tells these codes from typed characters: Alt-A is 0x1E00, while a
// plain "a" is 0x1E61.
uint16_t alt_key_code(int ch) {
  if (ch >= '1' && ch <= '9') return static_cast<uint16_t>((0x78 + ch - '1') << 8);
  if (ch == '0') return 0x8100;
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return static_cast<uint16_t>(scan_code_of(ch) << 8);
  return 0;
}

uint16_t char_key_code(int ch) {
  ch &= 0xFF;
  // Enter, Backspace and Tab lie within 1..26 and must be picked out before that range is taken as
  // Ctrl with a letter.
  switch (ch) {
    case 13: return K_ENTER;
    case 27: return K_ESC;
    case 8: return K_BACKSPACE;
    case 9: return K_TAB;
    case ' ': return 0x3920;
    default: break;
  }
  if (ch >= 1 && ch <= 26) return static_cast<uint16_t>(scan_code_of('A' + ch - 1) << 8 | ch);
  return static_cast<uint16_t>(scan_code_of(ch) << 8 | ch);
}

// Returns the number of bytes used, or 0 when more are needed. Bytes used with *key 0 are to be
// skipped. With final set and n above 0 it always uses at least one byte, so the caller's loop
// moves on.
int parse_key_bytes(const unsigned char* b, int n, bool final, uint16_t* key) {
  *key = 0;
  if (n <= 0) return 0;
  unsigned char c = b[0];
  if (c != 27) {
    if (c == 0x7F || c == 8) {
      *key = K_BACKSPACE;
      return 1;
    }
    if (c == 10 || c == 13) {
      *key = K_ENTER;
      return 1;
    }
    if (c == 0) return 1;
    if (c < 0x80) {
      *key = char_key_code(c);
      return 1;
    }
    int len = utf8_length(c);
    if (len == 0) {
      *key = c;   // a byte of an 8-bit terminal
      return 1;
    }
    // A cut-off character waits for its rest; once final is set, its lead byte is delivered alone.
    if (n < len) {
      if (!final) return 0;
      *key = c;
      return 1;
    }
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. C3 A9 gives 3 << 6 | 0x29 = 0xE9, which is 0x82 in code page 437.
    char32_t u = c & (0x7F >> len);
    for (int i = 1; i < len; i++) {
      // Only the lead byte is used up, so the byte that broke the character is parsed afresh and
      // may start a sequence.
      if ((b[i] & 0xC0) != 0x80) {
        *key = c;
        return 1;
      }
      u = (u << 6) | (b[i] & 0x3F);
    }
    // A character outside code page 437 is used up whole without a key.
    int cp = unicode_to_cp437(u);
    if (cp > 0) *key = static_cast<uint16_t>(cp);
    return len;
  }
  // ESC ...
  if (n == 1) {
    // A lone ESC may be the Esc key or the start of a sequence; only the passing of time decides.
    if (!final) return 0;
    *key = K_ESC;
    return 1;
  }
  if (b[1] == '[') {
    if (n >= 3 && b[2] == '[') {   // Linux console F1..F5: ESC [ [ A..E
      if (n < 4) return final ? (*key = K_ESC, 1) : 0;
      if (b[3] >= 'A' && b[3] <= 'E') *key = fkey_code(b[3] - 'A' + 1, MOD_NONE);
      return 4;
    }
    // ESC [ 1 ; 5 C leaves 1 and 5 here with np 2. Empty parameters stay 0, and those after the
    // fourth are counted but not stored.
    int params[4] = {0, 0, 0, 0}, np = 0;
    int i = 2;
    for (; i < n; i++) {
      unsigned char d = b[i];
      if (d >= '0' && d <= '9') {
        if (np == 0) np = 1;
        if (np <= 4) params[np - 1] = params[np - 1] * 10 + (d - '0');
      } else if (d == ';') {
        np = (np == 0 ? 1 : np) + 1;
      } else if (d >= 0x40 && d <= 0x7E) {
        break;
      } else if (d < 0x20 || d > 0x7E) {
        // not a sequence after all
        *key = K_ESC;
        // Only the ESC is used up; the bytes after it are parsed again as ordinary input.
        return 1;
      }
    }
    if (i >= n) {
      if (!final) return 0;
      *key = K_ESC;
      return 1;
    }
    char f = static_cast<char>(b[i]);
    // The modifier is the second parameter: ESC [ 15 ; 2 ~ is F5 with Shift, 0x5800.
    int mods = np >= 2 ? modifiers_of(params[1]) : MOD_NONE;
    if (f == '~')
      *key = tilde_key(params[0], mods);
    else if (f == 'Z')
      *key = K_SHIFT_TAB;
    else if (f >= 'P' && f <= 'S')
      *key = fkey_code(f - 'P' + 1, mods);
    else
      *key = cursor_key(f, mods);
    // Unknown sequences are used up as well, with key 0, so their letters do not turn up as typed
    // text.
    return i + 1;
  }
  if (b[1] == 'O') {
    // ESC O with nothing after it is taken as Alt-O once the wait is over.
    if (n < 3) return final ? (*key = alt_key_code('O'), 2) : 0;
    int i = 2, mods = MOD_NONE;
    if (b[2] >= '0' && b[2] <= '9') {   // ESC O 2 P: modified F1..F4
      if (n < 4) return final ? (*key = K_ESC, 1) : 0;
      mods = modifiers_of(b[2] - '0');
      i = 3;
    }
    char f = static_cast<char>(b[i]);
    if (f >= 'P' && f <= 'S')
      *key = fkey_code(f - 'P' + 1, mods);
    else if (f == 'M')
      *key = K_ENTER;
    else
      *key = cursor_key(f, mods);
    return i + 1;
  }
  if (b[1] == 27) {   // ESC ESC: the first one is a plain Esc
    *key = K_ESC;
    // The second ESC stays in the buffer, as it may begin a sequence of its own.
    return 1;
  }
  // Alt with a character.
  uint16_t alt = alt_key_code(b[1]);
  if (alt) {
    *key = alt;
    return 2;
  }
  *key = K_ESC;
  return 1;
}

char32_t cp437_to_unicode(uint8_t ch) { return cp437[ch]; }

// The search starts at 128, so the symbols shown for codes 1 to 31 give -1 and cannot pass for
// control keys.
int unicode_to_cp437(char32_t u) {
  if (u >= 32 && u < 127) return static_cast<int>(u);
  for (int i = 128; i < 256; i++)
    if (cp437[i] == u) return i;
  return -1;
}

// ---------------------------------------------------------------------------
// The terminal

bool terminal_open() {
  if (is_open) return true;
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return false;
  if (ever_opened) {
    // After endwin a refresh puts the terminal back into curses mode.
    refresh();
    is_open = true;
    shown.clear();
    return true;
  }
  // The locale must be set before initscr, which takes the character encoding from it. When it is
  // not UTF-8, only the character type is switched, to C.UTF-8.
  std::setlocale(LC_ALL, "");
  const char* cs = nl_langinfo(CODESET);
  if (!cs || std::strcmp(cs, "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
  // The handler goes in before initscr, because ncurses installs its own only where the signal
  // still has its default action.
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGWINCH, &sa, nullptr);
  if (!initscr()) return false;
  // In raw mode Ctrl-C and Ctrl-Z arrive as bytes and do not raise signals.
  raw();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  leaveok(stdscr, FALSE);
  scrollok(stdscr, FALSE);
  if (has_colors()) {
    start_color();
    wide_colours = COLORS >= 16 && COLOR_PAIRS >= 257;
  }
  curs_set(0);
  is_open = true;
  ever_opened = true;
  shown.clear();
  last_input_ms = now_ms();
  return true;
}

void terminal_close() {
  if (!is_open) return;
  curs_set(1);
  endwin();
  is_open = false;
  suspended = false;
}

bool terminal_is_open() { return is_open; }

// The terminal still counts as open: terminal_draw does nothing until terminal_resume, but keys
// can be read.
void terminal_suspend() {
  if (!is_open || suspended) return;
  suspended = true;
  curs_set(1);
  // tigetstr returns null for a missing capability and -1 for a name that is not a string
  // capability; neither may be printed.
  if (char* s = tigetstr("rmcup"); s && s != reinterpret_cast<char*>(-1)) putp(s);
  std::fflush(stdout);
}

void terminal_resume() {
  if (!is_open || !suspended) return;
  suspended = false;
  if (char* s = tigetstr("smcup"); s && s != reinterpret_cast<char*>(-1)) putp(s);
  std::fflush(stdout);
  // The display changed without curses knowing, so its next refresh has to repaint everything.
  clearok(curscr, TRUE);
  shown.clear();
}

// When neither the system nor curses knows the size, the outputs are left alone, so callers set
// defaults first.
void terminal_size(int* cols, int* rows) {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    *cols = ws.ws_col;
    *rows = ws.ws_row;
    return;
  }
  if (is_open) {
    *cols = COLS;
    *rows = LINES;
  }
}

bool terminal_resized() {
  if (!resize_pending) return false;
  // Cleared before the size is read: a signal arriving in between sets it again, and the next call
  // handles that change.
  resize_pending = 0;
  int c = 80, r = 25;
  terminal_size(&c, &r);
  if (is_open) {
    resizeterm(r, c);
    clearok(curscr, TRUE);
  }
  shown.clear();
  return true;
}

// The cells are stored row by row, cols to a row. Only those that differ from shown are passed to
// curses, and force drops that record first.
void terminal_draw(const Cell* cells, int cols, int rows, bool force, int cursor_x, int cursor_y,
                   bool cursor_visible) {
  if (!is_open || suspended) return;
  if (force || shown_cols != cols || shown_rows != rows || shown.size() != static_cast<size_t>(cols) * rows) {
    shown.assign(static_cast<size_t>(cols) * rows, Cell{0xFF, 0xFF});
    shown_cols = cols;
    shown_rows = rows;
  }
  int tc = COLS, tr = LINES;
  // A grid larger than the terminal is clipped; cells outside are not noted as shown.
  for (int y = 0; y < rows && y < tr; y++)
    for (int x = 0; x < cols && x < tc; x++) {
      size_t i = static_cast<size_t>(y) * cols + x;
      const Cell& c = cells[i];
      if (shown[i].ch == c.ch && shown[i].attr == c.attr) continue;
      shown[i] = c;
      attr_t extra = 0;
      short pair = pair_for(c.attr, &extra);
      wchar_t text[2] = {static_cast<wchar_t>(cp437_to_unicode(c.ch)), 0};
      cchar_t cc;
      setcchar(&cc, text, extra, pair, nullptr);
      mvadd_wch(y, x, &cc);
    }
  if (cursor_visible && cursor_x < tc && cursor_y < tr) {
    curs_set(1);
    move(cursor_y, cursor_x);
  } else {
    curs_set(0);
  }
  refresh();
}

// Takes in all waiting input without blocking but returns one key; the rest stays in inbuf for the
// next calls.
int terminal_read_key() {
  if (!is_open) return -1;
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    unsigned char buf[256];
    ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got <= 0) break;
    inbuf.insert(inbuf.end(), buf, buf + got);
    last_input_ms = now_ms();
    // A short read means the input is drained, which saves another poll.
    if (got < static_cast<ssize_t>(sizeof buf)) break;
  }
  while (!inbuf.empty()) {
    // An incomplete sequence waits a little for the rest (a lone Esc).
    bool final = now_ms() - last_input_ms > 40;
    uint16_t key = 0;
    int used = parse_key_bytes(inbuf.data(), static_cast<int>(inbuf.size()), final, &key);
    // Nothing is removed, so the caller has to call again later, even without new input, to get a
    // lone Esc.
    if (used == 0) return -1;
    inbuf.erase(inbuf.begin(), inbuf.begin() + used);
    if (key) return key;
  }
  return -1;
}

void terminal_beep() {
  if (is_open) beep();
}

// Watching this descriptor does not reveal bytes already in inbuf, so keys should be read until -1
// comes back.
int terminal_input_fd() { return is_open ? STDIN_FILENO : -1; }

}  // namespace qb
