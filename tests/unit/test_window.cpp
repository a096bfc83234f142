// Text windows without a terminal: rings, tabs, clipping, covered windows,
// popups, zoom and move, the line editor with its history, the dialogs and
// the screen saver, on a screen kept in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/memory.h"
#include "desktop/window.h"
#include "platform/terminal.h"

namespace qb {
namespace {

// One queue shared by ScriptedKeys, keys() and type(). Keys are taken from the front, so an empty
// queue after a call proves that the call has used every key.
std::deque<uint16_t> script;
// The keys of the script, in turn; a test may look at the screen before
// each key is taken.
struct ScriptedKeys : KeyInput {
  // A plain function pointer: a lambda set here cannot capture, so what it collects has to be
  // static. SetUp clears it for each test.
  void (*before_key)() = nullptr;
  uint16_t next() override {
    if (before_key) before_key();
    if (script.empty()) return K_ESC;   // never hang a test
    uint16_t k = script.front();
    script.pop_front();
    return k;
  }
  // Reports the next key without taking it. The low byte is the character; if it is zero, as with
  // an extended key, the high byte is given instead, so 0x3B00 yields 0x3B. A waiting extended key
  // is thus not mistaken for none.
  int waiting() override {
    return script.empty() ? 0 : (script.front() & 0xFF ? script.front() & 0xFF : script.front() >> 8);
  }
} scripted_keys;

void keys(std::initializer_list<uint16_t> k) { script.insert(script.end(), k.begin(), k.end()); }
// Appends the text key by key. The cast keeps characters above 127 from becoming negative.
void type(const char* text) {
  for (; *text; text++) script.push_back(char_key_code(static_cast<unsigned char>(*text)));
}

// Gives each test an 80 x 25 screen in memory, a scripted keyboard and a desktop window. Windows
// made through open() are listed in made and are closed and freed at the end.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_init_memory(80, 25);
    params.crtsave = 0;
    script.clear();
    scripted_keys.before_key = nullptr;
    set_window_keys(scripted_keys);
    // The desktop background, window 0, as on the real desktop.
    Window* d = window_create_for_task(-1, TF_WINDOW);
    d->task = 0;
    // Edges are inclusive, so 79 and 24 cover the whole screen.
    d->right = 79;
    d->bottom = 24;
    // The background is painted on a full redraw only; on a partial pass it would wipe out the
    // windows above it. The 1 reports the redraw as done, since after a 0 it is tried again.
    d->redraw = [](Window* w, int full) {
      if (full) win_fill_w(w, screen.palette[0]);
      return 1;
    };
    wopen(d);
    made.push_back(d);
  }
  // All windows are closed before the first one is freed, because closing one looks for the
  // highest of those left to make it active.
  void TearDown() override {
    for (auto* w : made) window_close(w);
    for (auto* w : made) t_delete(w);   // the kernel frees them with the task
    // Takes the scripted keyboard out again, so that nothing outside these tests reads from it.
    set_window_keys(task_keys());
    set_current_window(nullptr);
  }
  // A task window at the given frame rectangle, made current.
  Window* open(int l, int t, int r, int b, int ring = 2000, const char* name = "W", int task = -1) {
    Window* w = window_create_for_task(-1, TF_WINDOW);
    w->task = static_cast<int16_t>(task);
    // preparewin_at is given no window and works on the current one, so this has to come first.
    set_current_window(w);
    preparewin_at(l, t, r, b, win_redraw, name, ring);
    made.push_back(w);
    return w;
  }
  // Both ends are inclusive and count in screen columns. Inside a window the text begins one
  // column and one row after the frame.
  static std::string row(int y, int x0, int x1) {
    std::string s;
    for (int x = x0; x <= x1; x++) s += static_cast<char>(screen.cells[y * screen.cols + x].ch);
    return s;
  }
  // Removes blanks only. A cell that was never drawn holds 0, stays in the string and makes the
  // comparison fail.
  static std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  static Cell cell(int x, int y) { return screen.cells[y * screen.cols + x]; }
  std::vector<Window*> made;
};

TEST_F(WindowTest, TenRowWindowShowsTheLastEightLines) {
  Window* w = open(0, 0, 39, 9);
  for (int i = 1; i <= 20; i++) {
    char line[16];
    // The last line goes without a line feed; with one, an empty current line would take the
    // bottom row and push line13 out.
    std::snprintf(line, sizeof line, i < 20 ? "line%d\n" : "line%d", i);
    win_write(w, line);
  }
  win_redraw(w, 1);
  for (int r = 0; r < 8; r++) EXPECT_EQ(trimmed(row(1 + r, 1, 38)), "line" + std::to_string(13 + r)) << r;
  EXPECT_EQ(w->rows_used, 8);
  EXPECT_EQ(cell(0, 0).ch, FRAME_TL);
  EXPECT_EQ(cell(39, 9).ch, FRAME_BR);
}

// Two line feeds make three rows: the text rows a and b, and the empty one where writing goes on.
TEST_F(WindowTest, CurrentLineFollowsTheLastLineFeed) {
  Window* w = open(0, 0, 39, 9);
  win_write(w, "a\nb\n");
  win_redraw(w, 1);
  EXPECT_EQ(trimmed(row(1, 1, 38)), "a");
  EXPECT_EQ(trimmed(row(2, 1, 38)), "b");
  EXPECT_EQ(w->rows_used, 3);   // the prompt row below the text
}

// Thirty lines of four bytes make 120 bytes for a ring of 40, so the start of the text is
// overwritten several times. The five rows inside the frame need only the newest 20 bytes, n25 to
// n29.
TEST_F(WindowTest, WrappedRingShowsTheNewestLinesInOrder) {
  Window* w = open(0, 0, 39, 6, 40);
  for (int i = 0; i < 30; i++) {
    char line[16];
    std::snprintf(line, sizeof line, "\nn%02d", i);
    win_write(w, line);
  }
  // Makes sure that the ring has really wrapped; otherwise the test would pass without testing
  // anything.
  ASSERT_GT(w->wrap_count, 0);
  win_redraw(w, 1);
  for (int r = 0; r < 5; r++) EXPECT_EQ(trimmed(row(1 + r, 1, 38)), "n" + std::to_string(25 + r)) << r;
}

// Tab stops count from the first text column of the window and not from the screen edge. Text
// starts at screen column 11, abc fills 11 to 13, and the next stop is 11 + 8 = 19.
TEST_F(WindowTest, TabAfterThreeCharactersGoesToTheNinthColumn) {
  Window* w = open(10, 2, 49, 8);
  win_write(w, "abc\tX\n\tY");
  win_redraw(w, 1);
  EXPECT_EQ(row(3, 11, 19), "abc     X");
  EXPECT_EQ(row(4, 11, 19), "        Y");
}

// Between the frames at columns 0 and 19 there is room for 18 characters. The other 32 are cut off
// and do not continue on the next row, which belongs to "next".
TEST_F(WindowTest, LongLineIsCutAtTheRightFrame) {
  Window* w = open(0, 0, 19, 5);
  win_write(w, std::string(50, 'x').c_str());
  win_write(w, "\nnext");
  win_redraw(w, 1);
  EXPECT_EQ(row(1, 1, 18), std::string(18, 'x'));
  EXPECT_EQ(cell(19, 1).ch, FRAME_V);
  EXPECT_EQ(cell(20, 1).ch, 0);   // the screen beyond stays untouched
  EXPECT_EQ(trimmed(row(2, 1, 18)), "next");
}

// The byte 1 is stored and drawn as a character of its own, in the attribute palette[2] where
// normal text has palette[1].
TEST_F(WindowTest, ControlCharactersUseTheirOwnAttribute) {
  Window* w = open(0, 0, 19, 5);
  win_write(w, "a\x01");
  win_redraw(w, 1);
  EXPECT_EQ(cell(1, 1).attr, screen.palette[1]);
  EXPECT_EQ(cell(2, 1).ch, 1);
  EXPECT_EQ(cell(2, 1).attr, screen.palette[2]);
}

TEST_F(WindowTest, BellIsNotStored) {
  Window* w = open(0, 0, 19, 5);
  win_write(w, "a\ab");
  // Three characters are written but only a and b take room in the ring.
  EXPECT_EQ(w->write_pos, 2);
}

TEST_F(WindowTest, FrameShowsTheNameCentredAndTheNumber) {
  open(0, 0, 30, 8, 0, "Monitor");
  // The frame is read without a redraw call, so opening the window must already have drawn it.
  Window* w = open(0, 10, 30, 20, 0, "Monitor");
  // (31 - 1 - 7) / 2 + 1 = 12: the name, with a blank on each side.
  EXPECT_EQ(row(10, 11, 19), " Monitor ");
  EXPECT_EQ(cell(28, 10).ch, '0' + w->number);
}

TEST_F(WindowTest, WindowNumberAboveNineShowsBothDigits) {
  Window* w = nullptr;
  for (int i = 0; i < 11; i++) w = open(0, 0, 30, 8, 0, "X");
  // The desktop holds number 0, so the eleventh window opened here gets 11.
  ASSERT_EQ(w->number, 11);
  win_redraw(w, 1);
  // Both digits end at column 28, the place of a single digit in a window of this width.
  EXPECT_EQ(row(0, 27, 28), "11");
}

// Window b covers columns 10 to 39 and rows 5 to 12 of a. After the first passes the picture is
// kept, and nothing written into a may change a cell inside b.
TEST_F(WindowTest, WritingIntoACoveredWindowLeavesTheCoverIntact) {
  Window* a = open(0, 0, 39, 12);
  Window* b = open(10, 5, 50, 20);
  window_refresh_pass(true);
  win_write(b, "cover");
  window_refresh_pass(true);
  std::vector<Cell> before(screen.cells);
  for (int i = 0; i < 40; i++) win_write(a, "covered text covered text covered text\n");
  EXPECT_TRUE(a->changed);
  window_refresh_pass(true);   // a full pass, then the partial one below
  for (int i = 0; i < 5; i++) win_write(a, "more more more more more more more more\n");
  // With no full redraw asked for and no scroll delay, the next pass is a partial one that draws
  // only what has changed.
  screen.redraw_request = 0;
  params.scrolldelay = 0;
  window_refresh_pass(false);
  for (int y = 5; y <= 20; y++)
    for (int x = 10; x <= 50; x++) {
      ASSERT_EQ(cell(x, y).ch, before[y * 80 + x].ch) << x << "," << y;
    }
  EXPECT_EQ(row(6, 11, 15), "cover");
  // Without this check the test would also pass if a were not drawn at all.
  EXPECT_NE(trimmed(row(1, 1, 9)), "");   // the uncovered part of a was drawn
}

TEST_F(WindowTest, RaisingAWindowBringsItOnTop) {
  Window* a = open(0, 0, 39, 12);
  Window* b = open(10, 5, 50, 20);
  // Five line feeds bring the text to screen row 6. The 0 stands in column 1, so column 11 shows
  // the eleventh character, a, just where the text of b would begin.
  win_write(a, "\n\n\n\n\n" "0123456789abcdefghijklmnop");
  window_refresh_pass(true);
  // Cell 12,6 lies in both windows; the owner map tells which of them is on top there.
  EXPECT_EQ(screen.owner_map[6 * 80 + 12], b->number);
  win_raise(a->number);
  window_refresh_pass(true);
  EXPECT_EQ(screen.owner_map[6 * 80 + 12], a->number);
  EXPECT_EQ(row(6, 11, 14), "abcd");
  EXPECT_GT(a->z, b->z);
}

// Each window gets a task number of its own here, so that the change of the active task can be
// seen when the top window goes.
TEST_F(WindowTest, ClosingFreesTheNumberAndActivatesTheTopWindow) {
  Window* a = open(0, 0, 39, 12, 100, "A", 1);
  Window* b = open(10, 5, 50, 20, 100, "B", 2);
  Window* c = open(20, 5, 60, 20, 100, "C", 3);
  activate_task_window(3);
  window_close(c);
  EXPECT_EQ(screen.active_task, 2);   // b is the highest left
  EXPECT_EQ(screen.window_table[c->number], nullptr);
  Window* d = open(0, 0, 10, 10, 100, "D", 4);
  EXPECT_EQ(d->number, c->number);   // the lowest free number again
  EXPECT_EQ(screen.window_count, d->number + 1);
  EXPECT_GT(d->z, b->z);             // a new window goes on top
  (void)a;
}

TEST_F(WindowTest, SelectingByNumberRaisesAndActivates) {
  open(0, 0, 39, 12, 100, "A", 1);
  Window* b = open(10, 5, 50, 20, 100, "B", 2);
  EXPECT_EQ(activate_window_number(b->number), 1);
  EXPECT_EQ(screen.active_task, 2);
  // No window has the number 40: the call returns 0.
  EXPECT_EQ(activate_window_number(40), 0);
}

TEST_F(WindowTest, PopupRestoresTheCellsUnderIt) {
  Window* a = open(0, 0, 79, 24);
  for (int i = 0; i < 30; i++) win_write(a, "background text background text background text\n");
  window_refresh_pass(true);
  std::vector<Cell> cells(screen.cells);
  std::vector<uint8_t> owners(screen.owner_map);
  Window* p = boxwopen(20, 10, 30, 6);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(current_window(), p);
  win_fill(screen.palette[7]);
  win_frame(screen.palette[7], "Box");
  // The second box lies wholly inside the first, so cell 26,13 belongs to both. The attribute 0x4F
  // tells which of them is showing.
  Window* q = boxwopen(25, 12, 10, 4);
  win_fill(0x4F);
  EXPECT_EQ(screen.popup_depth, 2);
  // A partial redraw of the covered window cannot draw into the boxes.
  win_write(a, "writing under the boxes\n");
  window_refresh_pass(false);
  EXPECT_EQ(cell(26, 13).attr, 0x4F);
  // Boxes close from the inside out. Each close brings back the cells it covered and makes the
  // window below it current again: first the outer box, then a.
  boxwclose();
  EXPECT_EQ(current_window(), p);
  EXPECT_EQ(cell(26, 13).attr, screen.palette[7]);
  boxwclose();
  EXPECT_EQ(current_window(), a);
  EXPECT_EQ(screen.popup_depth, 0);
  window_refresh_pass(false);
  // Cell by cell the same owners as before the boxes were opened, so a can draw everywhere again.
  EXPECT_EQ(screen.owner_map, owners);
  (void)q;
  (void)cells;
}

// Here nothing is redrawn between opening and closing, so the characters can only come back from
// what the box has saved.
TEST_F(WindowTest, PopupSavesAndRestoresExactCells) {
  Window* a = open(0, 0, 79, 24);
  win_write(a, "some text\n");
  win_redraw(a, 1);
  std::vector<Cell> cells(screen.cells);
  boxwopen(5, 5, 20, 5);
  win_fill(0x1F);
  boxwclose();
  for (size_t i = 0; i < cells.size(); i++) ASSERT_EQ(screen.cells[i].ch, cells[i].ch) << i;
}

TEST_F(WindowTest, ClosingATaskWindowClosesItsOpenPopups) {
  Window* back = open(0, 0, 79, 24);
  win_redraw(back, 1);
  Window* w = open(0, 0, 39, 12);
  window_refresh_pass(true);
  std::vector<Cell> cells(screen.cells);
  boxwopen(10, 3, 20, 5);
  win_fill(0x1F);
  boxwopen(12, 4, 10, 3);
  // The current window is the inner box, not w. Closing it must still take down both boxes and the
  // task window they belong to.
  window_close(current_window());
  EXPECT_EQ(screen.popup_depth, 0);
  EXPECT_FALSE(w->is_open);
  EXPECT_EQ(cell(15, 5).ch, cells[5 * 80 + 15].ch);
  // w is already closed and is freed here, so it must leave the list before TearDown runs over it.
  made.erase(std::find(made.begin(), made.end(), w));
  t_delete(w);
}

TEST_F(WindowTest, PopupIsKeptOnTheScreen) {
  // At 70,20 a box of 30 x 10 would reach far beyond both edges. It is moved back and not made
  // smaller, so its width stays 30.
  Window* p = boxwopen(70, 20, 30, 10);
  EXPECT_LE(p->right, 79);
  EXPECT_LE(p->bottom, 24);
  EXPECT_EQ(p->width, 30);
  boxwclose();
}

// With 0 as second argument win_zoom_move toggles the zoom; with 1 it takes keys to move and
// resize. The place before the zoom is remembered, and rows 5 to 15 give the height 11 again.
TEST_F(WindowTest, ZoomTogglesBetweenFullScreenAndThePlace) {
  Window* w = open(5, 5, 40, 15);
  win_zoom_move(w->number, 0);
  EXPECT_EQ(w->left, 0);
  EXPECT_EQ(w->top, 0);
  EXPECT_EQ(w->right, 79);
  EXPECT_EQ(w->bottom, 24);
  EXPECT_EQ(w->width, 80);
  EXPECT_TRUE(screen.redraw_request);
  win_zoom_move(w->number, 0);
  EXPECT_EQ(w->left, 5);
  EXPECT_EQ(w->right, 40);
  EXPECT_EQ(w->height, 11);
}

TEST_F(WindowTest, MoveAndResizeByKeys) {
  Window* w = open(0, 5, 20, 15);
  window_refresh_pass(true);
  std::vector<Cell> cells(screen.cells);
  // Traced from 0,5 to 20,15: Left does nothing, two Rights give columns 2 to 22, Down gives rows
  // 6 to 16, Shift-Right moves the right edge to 23 and two Shift-Ups the bottom to 14. The width
  // is 23 - 2 + 1 = 22.
  keys({K_LEFT, K_RIGHT, K_RIGHT, K_DOWN, K_SHIFT_RIGHT, K_SHIFT_UP, K_SHIFT_UP, K_ENTER});
  win_zoom_move(w->number, 1);
  EXPECT_EQ(w->left, 2);   // the first Left stopped at the edge
  EXPECT_EQ(w->top, 6);
  EXPECT_EQ(w->right, 23);
  EXPECT_EQ(w->bottom, 14);
  EXPECT_EQ(w->width, 22);
  for (size_t i = 0; i < cells.size(); i++) ASSERT_EQ(screen.cells[i].ch, cells[i].ch) << "outline left at " << i;
  EXPECT_EQ(screen.select_window, w->number);
}

// From 6 x 6, three steps each way reach the limit and the other seven do nothing. Esc ends the
// resizing but does not bring the old size back.
TEST_F(WindowTest, ShrinkingStopsAtThreeCells) {
  Window* w = open(0, 0, 5, 5);
  for (int i = 0; i < 10; i++) keys({K_SHIFT_LEFT, K_SHIFT_UP});
  keys({K_ESC});
  win_zoom_move(w->number, 1);
  EXPECT_EQ(w->width, 3);
  EXPECT_EQ(w->height, 3);
}

// Growing and moving meet the same limits: the right edge stops at 79, and the bottom at 24
// whichever key pushes it.
TEST_F(WindowTest, GrowingStopsAtTheScreenEdge) {
  Window* w = open(70, 20, 75, 22);
  for (int i = 0; i < 10; i++) keys({K_SHIFT_RIGHT, K_SHIFT_DOWN, K_DOWN});
  keys({K_ENTER});
  win_zoom_move(w->number, 1);
  EXPECT_EQ(w->right, 79);
  EXPECT_EQ(w->bottom, 24);
}

// prefill is in the buffer when the editor starts and text when it ends. result is the key that
// ended it: 13 for Enter, 27 for Esc, 9 for Tab.
struct EditCase {
  const char* prefill;
  std::vector<uint16_t> keys;
  const char* text;
  int result;
};

// The field is five cells wide. At the last cell typing overwrites, so f replaces e in abcde.
// Inserting at the start of a full field pushes the last character out, giving Xabcd. Cells
// skipped with Right become blanks, and a line of blanks alone comes back empty.
TEST_F(WindowTest, EditlineKeys) {
  auto c = [](int ch) { return char_key_code(ch); };
  const std::vector<EditCase> cases = {
      {"hello", {c('x'), K_ENTER}, "x", 13},                          // typing replaces a pre-filled text
      {"hel", {K_END, c('x'), K_ENTER}, "helx", 13},                  // moving first keeps it
      {"hello", {K_END, c('x'), K_ENTER}, "hellx", 13},               // a full line: End stops on the last cell
      {"hello", {K_ENTER}, "hello", 13},
      {"", {c('a'), c('b'), c('c'), K_LEFT, K_LEFT, c('X'), K_ENTER}, "aXbc", 13},
      {"", {c('a'), c('b'), c('c'), K_HOME, K_DELETE, K_ENTER}, "bc", 13},
      {"", {c('a'), c('b'), c('c'), K_BACKSPACE, K_ENTER}, "ab", 13},
      {"", {c('a'), K_HOME, K_BACKSPACE, K_ENTER}, "a", 13},          // nothing before the start
      {"abc", {K_END, char_key_code(25), c('z'), K_ENTER}, "z", 13},  // Ctrl-Y clears
      {"abc", {K_ESC}, "abc", 27},
      {"abc", {K_TAB}, "abc", 9},
      {"", {c('a'), K_F1, K_PGUP, c('b'), K_ENTER}, "ab", 13},        // other extended keys are ignored
      {"", {c('a'), c('b'), c('c'), c('d'), c('e'), c('f'), K_ENTER}, "abcdf", 13},  // width 5: the last is overwritten
      {"", {c('a'), c('b'), c('c'), c('d'), c('e'), K_HOME, c('X'), K_ENTER}, "Xabcd", 13},
      {"ab", {K_RIGHT, K_RIGHT, K_RIGHT, K_RIGHT, K_RIGHT, K_RIGHT, c('Z'), K_ENTER}, "ab  Z", 13},
      {"", {c(' '), c(' '), K_ENTER}, "", 13},
  };
  Window* w = open(0, 0, 79, 10);
  for (const auto& tc : cases) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", tc.prefill);
    script.assign(tc.keys.begin(), tc.keys.end());
    int r = editline(2, 2, 5, buf);
    EXPECT_STREQ(buf, tc.text) << "prefill " << tc.prefill;
    EXPECT_EQ(r, tc.result) << "prefill " << tc.prefill;
    // The window must not keep a pointer to the edited line once the editor has returned.
    EXPECT_EQ(w->edit_line, nullptr);
    EXPECT_TRUE(script.empty());
  }
}

TEST_F(WindowTest, EditlineWidthIsCutToTheWindow) {
  open(0, 0, 9, 5);
  char buf[64] = "";
  type("abcdefghijkl");
  keys({K_ENTER});
  // Asks for 40 cells in a window of ten. Of the twelve characters a to g fill the seven cells,
  // and h to l then overwrite the last one in turn.
  editline(2, 1, 40, buf);
  EXPECT_STREQ(buf, "abcdefl");   // 10 - 2 - 1 = 7 cells; typing at the last cell overwrites it
}

// Each Enter on a line with text stores it, also when it came from the history. That moves the
// entries further back by one, and the expected texts below depend on it.
TEST_F(WindowTest, HistoryUpAndDown) {
  open(0, 0, 79, 10);
  char buf[64];
  for (const char* s : {"first", "second", "third"}) {
    buf[0] = 0;
    type(s);
    keys({K_ENTER});
    editline(1, 1, 30, buf);
  }
  EXPECT_EQ(history.position, 3);
  buf[0] = 0;
  // Up fetches third, and Enter stores it again as the fourth entry. Three Ups then pass third,
  // third and second.
  keys({K_UP, K_ENTER});
  editline(1, 1, 30, buf);
  EXPECT_STREQ(buf, "third");
  buf[0] = 0;
  keys({K_UP, K_UP, K_UP, K_ENTER});   // "third" was stored again: newest first
  editline(1, 1, 30, buf);
  EXPECT_STREQ(buf, "second");
  buf[0] = 0;
  keys({K_UP, K_DOWN, K_ENTER});       // back to the history position: empty entry there
  editline(1, 1, 30, buf);
  EXPECT_STREQ(buf, "");
  std::snprintf(buf, sizeof buf, "keep");
  keys({K_DOWN, K_ENTER});             // Down at the history position clears the line
  editline(1, 1, 30, buf);
  EXPECT_STREQ(buf, "");
  buf[0] = 0;
  // One Up still gives second, so the two empty lines entered before have not been stored.
  keys({K_UP, char_key_code('!'), K_ENTER});   // after Up the cursor stands behind the entry
  editline(1, 1, 30, buf);
  EXPECT_STREQ(buf, "second!");
}

// The entries form a ring of ten. Twelve lines leave the position at 12 - 10 = 2, the long one
// having gone to slot 1. Slots 0 and 1 have lost e0 and e1, so e2 is the oldest.
TEST_F(WindowTest, HistoryKeepsTenEntriesOf59Characters) {
  open(0, 0, 79, 10);
  char buf[80];
  std::string longline(70, 'L');
  for (int i = 0; i < 12; i++) {
    buf[0] = 0;
    // The temporary string lives until type() has returned, and type() copies the keys, so no
    // pointer outlasts it.
    type(i == 11 ? longline.c_str() : ("e" + std::to_string(i)).c_str());
    keys({K_ENTER});
    editline(1, 1, 75, buf);
  }
  EXPECT_EQ(history.position, 2);
  EXPECT_EQ(std::strlen(history.entries[1].data()), 59u);
  EXPECT_STREQ(history.entries[2].data(), "e2");   // the oldest kept
}

struct AskCase {
  int def;
  std::vector<uint16_t> keys;
  int answer;
};

// Enter takes the default. J, Y and O mean yes and N means no, with capital and small letters both
// in use here; Esc gives 27. Other keys are passed over, as x and F1 in the last case.
TEST_F(WindowTest, AskBoxAnswers) {
  auto c = [](int ch) { return char_key_code(ch); };
  const std::vector<AskCase> cases = {
      {1, {K_ENTER}, 1}, {1, {c('j')}, 1}, {1, {c('n')}, 0}, {1, {K_ESC}, 27},
      {0, {K_ENTER}, 0}, {0, {c('Y')}, 1}, {0, {c('o')}, 1}, {0, {c('x'), K_F1, c('N')}, 0},
  };
  Window* back = open(0, 0, 79, 24);
  win_redraw(back, 1);
  // Kept before the first box and compared after the last: eight boxes must leave no trace on the
  // screen.
  std::vector<Cell> cells(screen.cells);
  for (const auto& tc : cases) {
    script.assign(tc.keys.begin(), tc.keys.end());
    EXPECT_EQ(ask_box("Mailbox shutdown?", tc.def), tc.answer);
    EXPECT_TRUE(script.empty());
    EXPECT_EQ(screen.popup_depth, 0);
    EXPECT_EQ(current_window(), back);
  }
  for (size_t i = 0; i < cells.size(); i++) ASSERT_EQ(screen.cells[i].ch, cells[i].ch) << i;
}

TEST_F(WindowTest, AskBoxShowsTheQuestionAndDefault) {
  open(0, 0, 79, 24);
  keys({K_ENTER});
  // Look at the box while it is open, when it takes its key.
  static std::string seen;
  seen.clear();
  // Runs just before the box takes its key, the one moment when the test can see it open. It
  // collects the middle of row 12, where the question stands.
  scripted_keys.before_key = [] {
    for (int x = 20; x < 60; x++) seen += static_cast<char>(screen.cells[12 * 80 + x].ch);
  };
  ask_box("Close window?", 1);
  EXPECT_TRUE(script.empty());
  EXPECT_NE(seen.find("Close window?  (Y/N) Y"), std::string::npos) << seen;
}

TEST_F(WindowTest, InputWinEditsTheBuffer) {
  open(0, 0, 79, 24);
  // Room for the 20 characters allowed and the terminator.
  char buf[21] = "";
  type("n0call");
  keys({K_ENTER});
  EXPECT_EQ(inputwin("Login", "Call [Boxcall]:", buf, 20), 13);
  EXPECT_STREQ(buf, "n0call");
  std::snprintf(buf, sizeof buf, "3");
  keys({K_ESC});
  // Esc is passed on to the caller as 27, and the box is closed in this case as well.
  EXPECT_EQ(inputwin("Window", "new window:", buf, 20), 27);
  EXPECT_EQ(screen.popup_depth, 0);
}

TEST_F(WindowTest, MessageEndsAtAKey) {
  Window* back = open(0, 0, 79, 24);
  win_redraw(back, 1);
  const char* lines[] = {"one", "two", ""};
  // The key has to be queued beforehand, as the test gets no turn while the box is open.
  keys({char_key_code('q')});
  message("Title", lines, 6);   // a key is waiting: it is taken and the box closes
  EXPECT_TRUE(script.empty());
  EXPECT_EQ(screen.popup_depth, 0);
  keys({K_ESC});
  message_line("hello");
  EXPECT_TRUE(script.empty());
}

// With 0 as last argument the result ends in a line feed, with 1 it does not. The typed text
// appears behind the prompt already in the window.
TEST_F(WindowTest, InputLineWinEchoesTheLine) {
  Window* w = open(0, 0, 79, 10);
  win_write(w, "prompt>");
  type("hello");
  keys({K_ENTER});
  char out[40];
  inputline_win(out, 30, 0);
  EXPECT_STREQ(out, "hello\n");
  EXPECT_EQ(trimmed(row(1, 1, 78)), "prompt>hello");
  type("x");
  keys({K_ENTER});
  inputline_win(out, 30, 1);
  EXPECT_STREQ(out, "x");
}

TEST_F(WindowTest, ScreenSaverNeverBlanksWithCrtsaveZero) {
  open(0, 0, 79, 24);
  params.crtsave = 0;
  // The 1 asks for blanking at once, without waiting for the time to run out. A crtsave of 0 must
  // win even over that.
  screensaver_check(1);
  EXPECT_FALSE(screen.blanked);
}

// Follows one whole cycle: too early to blank, blanked on demand, no drawing while blank, then
// woken by a touch and drawn again.
TEST_F(WindowTest, ScreenSaverBlanksAndAKeyWakesIt) {
  Window* w = open(0, 0, 79, 24);
  win_write(w, "text");
  win_redraw(w, 1);
  params.crtsave = 5;
  screensaver_touch();
  screensaver_check(0);
  EXPECT_FALSE(screen.blanked);   // not before the blanking time
  screensaver_check(1);
  EXPECT_TRUE(screen.blanked);
  for (const auto& c : screen.cells) ASSERT_EQ(c.ch, 0);
  win_redraw(w, 1);
  EXPECT_EQ(cell(1, 1).ch, 0);   // nothing is drawn while blank
  // Cleared so that the check below shows the request made by screensaver_touch. That request also
  // turns the pass after it, called with false, into one that brings the text back.
  screen.redraw_request = 0;
  screensaver_touch();
  EXPECT_FALSE(screen.blanked);
  EXPECT_TRUE(screen.redraw_request);
  window_refresh_pass(false);
  EXPECT_EQ(cell(1, 1).ch, 't');
  params.crtsave = 0;
}

TEST_F(WindowTest, FailedRedrawIsRetried) {
  // The redraw lambda is stored as a function pointer and cannot capture, so the count is static.
  // It is set back to 0 for a repeated run in the same process.
  static int calls = 0;
  calls = 0;
  Window* w = open(0, 0, 20, 5);
  // Fails on the first call and succeeds on the second. The changed mark has to survive the
  // failure, or the character written below would not be drawn until the next output.
  w->redraw = [](Window*, int) { return ++calls > 1 ? 1 : 0; };
  win_putc_to(w, 'a');
  screen.redraw_request = 0;
  params.scrolldelay = 0;
  window_refresh_pass(false);
  EXPECT_TRUE(w->changed);
  window_refresh_pass(false);
  EXPECT_FALSE(w->changed);
}

}  // namespace
}  // namespace qb
