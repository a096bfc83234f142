// The sysop's terminal: drawing the screen cells with ncurses (wide
// characters, code page 437 shown through a Unicode map), reading keys from
// the terminal and translating them into PC key codes (character in the low
// byte, scan code in the high byte), resize handling and the alternate screen.
#pragma once
#include <cstdint>
#include <string>

namespace qb {

// One character cell of the screen: code page 437 character and attribute.
struct Cell {
  uint8_t ch = 0;
  uint8_t attr = 0;
};

// Key codes of keys without a character (scan code << 8) and of the common
// control keys. Shifted arrows carry the keypad digit as their character,
// as on a PC with the shift key held.
enum KeyCode : uint16_t {
  K_ESC = 0x011B, K_ENTER = 0x1C0D, K_BACKSPACE = 0x0E08, K_TAB = 0x0F09, K_SHIFT_TAB = 0x0F00,
  K_UP = 0x4800, K_DOWN = 0x5000, K_LEFT = 0x4B00, K_RIGHT = 0x4D00,
  K_HOME = 0x4700, K_END = 0x4F00, K_PGUP = 0x4900, K_PGDN = 0x5100,
  K_INSERT = 0x5200, K_DELETE = 0x5300,
  K_SHIFT_UP = 0x4838, K_SHIFT_DOWN = 0x5032, K_SHIFT_LEFT = 0x4B34, K_SHIFT_RIGHT = 0x4D36,
  K_CTRL_LEFT = 0x7300, K_CTRL_RIGHT = 0x7400, K_CTRL_HOME = 0x7700, K_CTRL_END = 0x7500,
  K_CTRL_PGUP = 0x8400, K_CTRL_PGDN = 0x7600, K_CTRL_UP = 0x8D00, K_CTRL_DOWN = 0x9100,
  K_F1 = 0x3B00,          // F1..F10: 0x3B..0x44
  K_SHIFT_F1 = 0x5400,    // 0x54..0x5D
  K_CTRL_F1 = 0x5E00,     // 0x5E..0x67
  K_ALT_F1 = 0x6800,      // 0x68..0x71
};

enum KeyModifier { MOD_NONE = 0, MOD_SHIFT = 1, MOD_ALT = 2, MOD_CTRL = 4 };

// Key code of function key F1..F10 (n 1..10) with modifiers; 0 for others.
uint16_t fkey_code(int n, int modifiers);
// Key code of Alt with a letter (either case) or a digit; 0 for others.
uint16_t alt_key_code(int ch);
// Key code of a plain character (0..255) with its scan code where the key
// has one (letters, digits, Enter, Esc, Backspace, Tab, Ctrl-letters).
uint16_t char_key_code(int ch);
// PC scan code of a letter or digit key (US layout), 0 for others.
uint8_t scan_code_of(int ch);

// Translates the bytes of terminal input (xterm/VT sequences, UTF-8, Alt as
// an ESC prefix) into one key code. Returns the number of bytes used, 0 when
// the bytes are an incomplete sequence (more are needed), and stores the key
// code (0 when the bytes were consumed without producing a key). A lone ESC
// is incomplete unless final is set (no more bytes came in time).
int parse_key_bytes(const unsigned char* bytes, int length, bool final, uint16_t* key);

// The Unicode character shown for a code page 437 byte (control characters
// as their glyphs, 0 as a blank).
char32_t cp437_to_unicode(uint8_t ch);
// The CP437 byte for a Unicode character typed at the terminal, -1 when none.
int unicode_to_cp437(char32_t u);

// ---- The terminal ----------------------------------------------------------
// Opens ncurses on the terminal (alternate screen). Returns false when there
// is no terminal (standard input or output is not a TTY).
bool terminal_open();
void terminal_close();          // back to the normal screen (keeps state for reopen)
bool terminal_is_open();
// The screen as it was before the start (the terminal's normal screen) while
// suspended; keys are still read. Resume goes back and redraws everything.
void terminal_suspend();
void terminal_resume();
void terminal_size(int* cols, int* rows);
// True once after the terminal has been resized (the new size is read then).
bool terminal_resized();
// Shows the cells (rows x cols) that differ from what is shown; with force
// everything. The cursor goes to (x, y) when visible.
void terminal_draw(const Cell* cells, int cols, int rows, bool force, int cursor_x, int cursor_y,
                   bool cursor_visible);
// Next key code, or -1 when none is waiting.
int terminal_read_key();
// A short tone (the bell).
void terminal_beep();
// The terminal's input file descriptor (for the kernel's idle poll).
int terminal_input_fd();

}  // namespace qb
