// Key translation: terminal bytes into PC key codes, key codes into desktop
// commands and window selections, and the code page 437 map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/window.h"
#include "platform/terminal.h"

namespace qb {
namespace {

// One parser case: the bytes offered, the key code expected and the number of bytes taken. A key
// of 0 with bytes taken means that the sequence was swallowed without giving a key.
struct BytesCase {
  std::string bytes;
  uint16_t key;
  int used;
};

// A code has the PC scan code in its high byte and the character in its low byte: "a" is 0x1E61
// and "A" is 0x1E41, the same key. Keys without a character have a low byte of 0, and function
// keys rise by 0x0100, so K_F1 + 0x0300 is F4. In the sequences, modifier 2 is Shift, 3 is Alt and
// 5 is Ctrl. Of two Esc bytes just the first is taken, since the second may begin a sequence of
// its own.
TEST(KeyParse, SequencesGiveTheirKeyCodes) {
  const std::vector<BytesCase> cases = {
      {"a", 0x1E61, 1},
      {"A", 0x1E41, 1},
      {"1", 0x0231, 1},
      {" ", 0x3920, 1},
      {"\r", K_ENTER, 1},
      {"\n", K_ENTER, 1},
      {"\x7f", K_BACKSPACE, 1},
      {"\b", K_BACKSPACE, 1},
      {"\t", K_TAB, 1},
      {"\x19", 0x1519, 1},               // Ctrl-Y
      {"\x1bOP", K_F1, 3},
      {"\x1bOS", K_F1 + 0x0300, 3},      // F4
      {"\x1b[11~", K_F1, 5},
      {"\x1b[15~", 0x3F00, 5},           // F5
      {"\x1b[21~", 0x4400, 5},           // F10
      {"\x1b[[A", K_F1, 4},              // Linux console
      {"\x1b[1;2P", K_SHIFT_F1, 6},
      {"\x1b[1;5R", K_CTRL_F1 + 0x0200, 6},   // Ctrl-F3
      {"\x1b[1;3R", K_ALT_F1 + 0x0200, 6},    // Alt-F3
      {"\x1bO2P", K_SHIFT_F1, 4},
      {"\x1b[15;5~", K_CTRL_F1 + 0x0400, 7},  // Ctrl-F5
      {"\x1b[17;5~", K_CTRL_F1 + 0x0500, 7},  // Ctrl-F6
      {"\x1b[18;5~", K_CTRL_F1 + 0x0600, 7},  // Ctrl-F7
      {"\x1b[15;3~", K_ALT_F1 + 0x0400, 7},   // Alt-F5
      {"\x1b[21;2~", K_SHIFT_F1 + 0x0900, 7}, // Shift-F10
      {"\x1b[A", K_UP, 3},
      {"\x1bOA", K_UP, 3},
      {"\x1b[B", K_DOWN, 3},
      {"\x1b[C", K_RIGHT, 3},
      {"\x1b[D", K_LEFT, 3},
      {"\x1b[H", K_HOME, 3},
      {"\x1b[F", K_END, 3},
      {"\x1b[1~", K_HOME, 4},
      {"\x1b[4~", K_END, 4},
      {"\x1b[3~", K_DELETE, 4},
      {"\x1b[2~", K_INSERT, 4},
      {"\x1b[5~", K_PGUP, 4},
      {"\x1b[6~", K_PGDN, 4},
      {"\x1b[1;2A", K_SHIFT_UP, 6},
      {"\x1b[1;2D", K_SHIFT_LEFT, 6},
      {"\x1b[1;5C", K_CTRL_RIGHT, 6},
      {"\x1b[Z", K_SHIFT_TAB, 3},
      {"\x1bx", 0x2D00, 2},              // Alt-X
      {"\x1bX", 0x2D00, 2},
      {"\x1bk", 0x2500, 2},              // Alt-K
      {"\x1b" "0", 0x8100, 2},           // Alt-0
      {"\x1b" "1", 0x7800, 2},           // Alt-1
      {"\x1b\x1b", K_ESC, 1},
      {"\xc3\xa4", 0x84, 2},             // UTF-8 a-umlaut: code page 437
      {"\xe2\x94\x8c", 0xDA, 3},         // a frame corner typed
      {"\x1b[99~", 0, 5},                // unknown: taken without a key
  };
  for (const auto& c : cases) {
    // Starts with a value no case expects, so the row with key 0 passes only if the parser itself
    // writes the 0.
    uint16_t key = 0xFFFF;
    int used = parse_key_bytes(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                               static_cast<int>(c.bytes.size()), false, &key);
    EXPECT_EQ(used, c.used) << testing::PrintToString(c.bytes);
    EXPECT_EQ(key, c.key) << testing::PrintToString(c.bytes);
  }
}

// A result of 0 asks the caller to come back with more bytes. "\x1b[1;5" lacks its final letter,
// "\xc3" is the first of two UTF-8 bytes, and "\xe2\x94" is two of three.
TEST(KeyParse, IncompleteSequencesWaitForMoreBytes) {
  for (std::string s : {"\x1b", "\x1b[", "\x1b[1;5", "\x1bO", "\xc3", "\xe2\x94"}) {
    uint16_t key = 1;
    EXPECT_EQ(parse_key_bytes(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), false, &key), 0)
        << testing::PrintToString(s);
  }
  // When no more bytes come, a lone Esc is the Esc key.
  uint16_t key = 0;
  const unsigned char esc[] = {27};
  EXPECT_EQ(parse_key_bytes(esc, 1, true, &key), 1);
  EXPECT_EQ(key, K_ESC);
}

// Splits one buffer the way a reader of the terminal must: parse at the current position, then
// move on by the number of bytes taken.
TEST(KeyParse, SeveralKeysInOneRead) {
  std::string s = "ab\x1b[A\x1bx\r";
  std::vector<uint16_t> got;
  size_t pos = 0;
  while (pos < s.size()) {
    uint16_t key = 0;
    int used = parse_key_bytes(reinterpret_cast<const unsigned char*>(s.data()) + pos,
                               static_cast<int>(s.size() - pos), true, &key);
    // Stops the test here, because with 0 bytes taken the position would never advance and the
    // loop would not end.
    ASSERT_GT(used, 0);
    pos += used;
    // Unknown sequences are taken but give key 0, which is not a key press.
    if (key) got.push_back(key);
  }
  EXPECT_EQ(got, (std::vector<uint16_t>{0x1E61, 0x3062, K_UP, 0x2D00, K_ENTER}));
}

// Each modifier has its own block of ten codes in steps of 0x0100: Shift-F1 is 0x5400 and
// Shift-F10 is 0x5400 + 0x0900 = 0x5D00. F11 lies outside the plain block, and a number beyond the
// known keys gives 0.
TEST(KeyCodes, FunctionKeysWithModifiers) {
  EXPECT_EQ(fkey_code(1, MOD_NONE), 0x3B00);
  EXPECT_EQ(fkey_code(10, MOD_NONE), 0x4400);
  EXPECT_EQ(fkey_code(1, MOD_SHIFT), 0x5400);
  EXPECT_EQ(fkey_code(10, MOD_SHIFT), 0x5D00);
  EXPECT_EQ(fkey_code(1, MOD_CTRL), 0x5E00);
  EXPECT_EQ(fkey_code(10, MOD_CTRL), 0x6700);
  EXPECT_EQ(fkey_code(1, MOD_ALT), 0x6800);
  EXPECT_EQ(fkey_code(10, MOD_ALT), 0x7100);
  EXPECT_EQ(fkey_code(11, MOD_NONE), 0x8500);
  EXPECT_EQ(fkey_code(13, MOD_NONE), 0);
}

TEST(KeyCodes, AltLettersFollowTheUsKeyboardRows) {
  const char* rows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
  // Scan code of the leftmost letter in each row; the codes rise by one per key to the right. E is
  // third in the first row: 0x10 + 2 = 0x12, so Alt-E is 0x1200.
  const int first[] = {0x10, 0x1E, 0x2C};
  for (int r = 0; r < 3; r++)
    for (int i = 0; rows[r][i]; i++) {
      EXPECT_EQ(alt_key_code(rows[r][i]), (first[r] + i) << 8) << rows[r][i];
      // Adding 32 turns an ASCII capital into its small letter, which must give the same code.
      EXPECT_EQ(alt_key_code(rows[r][i] + 32), (first[r] + i) << 8) << rows[r][i];
    }
  EXPECT_EQ(alt_key_code('-'), 0);
}

// A key code and the desktop command it stands for; 0 means that the key is no desktop command.
struct CommandCase {
  uint16_t key;
  int command;
};

// Function key n becomes 10 + n with Shift, 20 + n with Ctrl and 30 + n with Alt, so Ctrl-F3 is
// 23. Alt with a letter or digit becomes that character, letters as capitals. The two groups
// cannot collide: the numbers end at 40, and '0' is 48.
TEST(DesktopKeys, KeysBecomeDesktopCommands) {
  const std::vector<CommandCase> cases = {
      {K_SHIFT_F1, 11}, {fkey_code(10, MOD_SHIFT), 20}, {fkey_code(3, MOD_CTRL), 23},
      {fkey_code(5, MOD_CTRL), 25}, {fkey_code(6, MOD_CTRL), 26}, {fkey_code(7, MOD_CTRL), 27},
      {fkey_code(3, MOD_ALT), 33}, {fkey_code(5, MOD_ALT), 35}, {fkey_code(10, MOD_ALT), 40},
      {alt_key_code('x'), 'X'}, {alt_key_code('z'), 'Z'}, {alt_key_code('n'), 'N'},
      {alt_key_code('r'), 'R'}, {alt_key_code('s'), 'S'}, {alt_key_code('k'), 'K'},
      {alt_key_code('0'), '0'}, {alt_key_code('9'), '9'},
      {K_F1, 0}, {K_UP, 0}, {char_key_code('x'), 0}, {K_ENTER, 0}, {K_SHIFT_TAB, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_command_for_key(c.key), c.command) << std::hex << c.key;
}

TEST(DesktopKeys, PlainFunctionKeysSelectWindows) {
  for (int n = 1; n <= 10; n++) EXPECT_EQ(window_select_for_key(fkey_code(n, MOD_NONE)), n);
  EXPECT_EQ(window_select_for_key(K_SHIFT_F1), 0);
  // The semicolon is 0x3B in ASCII, the same number as the high byte of F1 (0x3B00). A comparison
  // of the wrong byte would take it for F1.
  EXPECT_EQ(window_select_for_key(char_key_code(';')), 0);
}

// Follows one pending command through the shared desktop_command, so the order of the steps
// matters. A true result means that the desktop took the key, even where the pending command stays
// as it was.
TEST(DesktopKeys, PendingCommandRules) {
  screen_init_memory(80, 25);
  desktop_command = 0;
  EXPECT_TRUE(desktop_key(alt_key_code('x')));
  EXPECT_EQ(desktop_command, 'X');
  EXPECT_EQ(active_window_task(), 0);            // keys go to the desktop meanwhile
  EXPECT_TRUE(desktop_key(alt_key_code('s')));   // an Alt command waits for the pending one
  EXPECT_EQ(desktop_command, 'X');
  EXPECT_TRUE(desktop_key(fkey_code(3, MOD_CTRL)));   // a function-key command replaces it
  EXPECT_EQ(desktop_command, 23);
  EXPECT_FALSE(desktop_key(K_F1));               // no window selection while one is pending
  EXPECT_FALSE(desktop_key(char_key_code('y')));
  // With nothing pending, keys go to the task of the active window again.
  desktop_command = 0;
  screen.active_task = 5;
  EXPECT_EQ(active_window_task(), 5);
}

// Codes below 32 stand for the glyphs of the PC screen, so 1 is a face, not a control character.
// Code 0 has no glyph and becomes a blank.
TEST(Cp437, FrameCharactersAndHighBytes) {
  EXPECT_EQ(cp437_to_unicode(FRAME_TL), U'┌');
  EXPECT_EQ(cp437_to_unicode(FRAME_TR), U'┐');
  EXPECT_EQ(cp437_to_unicode(FRAME_BL), U'└');
  EXPECT_EQ(cp437_to_unicode(FRAME_BR), U'┘');
  EXPECT_EQ(cp437_to_unicode(FRAME_H), U'─');
  EXPECT_EQ(cp437_to_unicode(FRAME_V), U'│');
  EXPECT_EQ(cp437_to_unicode(0x84), U'ä');
  EXPECT_EQ(cp437_to_unicode(0xE1), U'ß');
  EXPECT_EQ(cp437_to_unicode('A'), U'A');
  EXPECT_EQ(cp437_to_unicode(0), U' ');
  EXPECT_EQ(cp437_to_unicode(1), U'☺');
  EXPECT_EQ(cp437_to_unicode(0xFF), U'\u00A0');
}

// The way there and back succeeds only if no two high bytes share a Unicode character. A character
// outside the code page gives -1, which cannot be mistaken for a byte value.
TEST(Cp437, EveryHighByteMapsBack) {
  for (int i = 128; i < 256; i++) EXPECT_EQ(unicode_to_cp437(cp437_to_unicode(static_cast<uint8_t>(i))), i) << i;
  EXPECT_EQ(unicode_to_cp437(U'€'), -1);
}

}  // namespace
}  // namespace qb
