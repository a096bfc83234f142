// Screen, owner map, window table, drawing primitives, text rings and the
// standard redraw, the refresh pass and the keyboard seams of the kernel.
#include "desktop/window.h"

#include <poll.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/params.h"
#include "core/box.h"
#include "core/memory.h"
#include "core/trace.h"
#include "platform/terminal.h"

namespace qb {

// Cells hold the picture and the owner map holds, for each cell, the number of the window allowed
// to draw there. Drawing changes only these arrays; the refresh pass sends them to the terminal.
Screen screen;
History history;

namespace {

struct TaskKeys : KeyInput {
  uint16_t next() override { return wait_key(); }
  int waiting() override { return key_waiting(); }
};
TaskKeys kernel_keys;
// Points at the kernel's keys until set_window_keys() exchanges it. It is never null, so callers
// use it without a test.
KeyInput* key_input = &kernel_keys;

Window* kernel_window = nullptr;   // current window while no task runs
// Takes precedence over the task's current window, so a redraw function can use the plain put_ and
// win_ calls. It must be reset after each redraw.
Window* draw_window = nullptr;     // window being drawn by the refresh pass
// Set when a cell really changes and cleared by flush_terminal(), which spares the terminal a draw
// when nothing happened.
bool cells_dirty = false;
bool force_terminal = false;       // redraw every terminal cell on the next flush
uint32_t full_retry_tick = 0;      // a failed full redraw waits until then
bool full_retry_wait = false;

constexpr uint8_t colour_palette[PALETTE_SIZE] = {0x07, 0x70, 0x74, 0x70, 0x74, 0x2F, 0x6F, 0x17,
                                                  0x1F, 0x6F, 0x4F, 0x5E, 0x5F, 0x2F, 0x1E, 0x13,
                                                  0x5E, 0x17, 0x17, 0x17, 0x1E, 0x5E};
constexpr uint8_t mono_palette[PALETTE_SIZE] = {0x07, 0x07, 0x70, 0x07, 0x70, 0x0F, 0x07, 0x70,
                                                0x70, 0x70, 0x70, 0x07, 0x0F, 0x0F, 0x07, 0x0F,
                                                0x70, 0x07, 0x70, 0x70, 0x0F, 0x8F};

// Rows lie one after another: on 80 columns, x 5 in row 2 is index 165. There is no bounds check,
// so callers test on_screen() first.
inline int cell_index(int x, int y) { return y * screen.cols + x; }
inline bool on_screen(int x, int y) { return x >= 0 && y >= 0 && x < screen.cols && y < screen.rows; }

// Both arrays must have the same size because one index serves both. The old picture is lost, so
// callers follow up with a redraw request.
void allocate_cells() {
  size_t n = static_cast<size_t>(screen.cols) * screen.rows;
  screen.cells.assign(n, Cell{});
  screen.owner_map.assign(n, 0);
}

// Keeps a rectangle on the screen with at least 3 x 3 cells where possible.
void clamp_rect(uint8_t& l, uint8_t& t, uint8_t& r, uint8_t& b) {
  // Calculates in int because R - 2 could wrap in eight bits. On 80 columns, left 79 and right 90
  // become 77 and 79: the right edge is cut first and then the left edge gives way.
  int maxx = screen.cols - 1, maxy = screen.rows - 1;
  int L = l, T = t, R = r, B = b;
  R = std::min(R, maxx);
  B = std::min(B, maxy);
  L = std::min(L, std::max(0, R - 2));
  T = std::min(T, std::max(0, B - 2));
  if (R < L) R = L;
  if (B < T) B = T;
  l = static_cast<uint8_t>(L);
  t = static_cast<uint8_t>(T);
  r = static_cast<uint8_t>(R);
  b = static_cast<uint8_t>(B);
}

// Edges are inclusive: left 10 and right 29 give width 20. Must run after every change of the
// edges, since drawing is clipped by width and height.
void set_size(Window* w) {
  w->width = static_cast<uint8_t>(w->right - w->left + 1);
  w->height = static_cast<uint8_t>(w->bottom - w->top + 1);
}

// Later calls win over earlier ones, so overlapping windows must be marked from the bottom
// upwards.
void mark_rect(int l, int t, int r, int b, uint8_t number) {
  for (int y = std::max(0, t); y <= b && y < screen.rows; y++)
    for (int x = std::max(0, l); x <= r && x < screen.cols; x++) screen.owner_map[cell_index(x, y)] = number;
}

// This is the highest used slot plus one, not the number of open windows: with slots 0 and 3 in
// use it is 4.
void recount_windows() {
  int n = MAX_WINDOWS;
  while (n > 0 && !screen.window_table[n - 1]) n--;
  screen.window_count = n;
}

// The slot index becomes the window's number and its mark in the owner map. Gaps left by closed
// windows are filled first.
int lowest_free_number() {
  for (int i = 0; i < MAX_WINDOWS; i++)
    if (!screen.window_table[i]) return i;
  return -1;
}

// Gives -1 on an empty table, so that the first window opened at top_z() + 1 gets level 0.
int top_z() {
  int z = -1;
  for (auto* w : screen.window_table)
    if (w) z = std::max(z, static_cast<int>(w->z));
  return z;
}

// Open windows sorted by stacking order (ties by number).
std::vector<Window*> windows_by_z() {
  // Popups are in the list too, and callers that want only task windows skip them. The table is
  // read in number order, and the stable sort keeps that order for equal levels.
  std::vector<Window*> v;
  for (auto* w : screen.window_table)
    if (w) v.push_back(w);
  std::stable_sort(v.begin(), v.end(), [](Window* a, Window* b) { return a->z < b->z; });
  return v;
}

// Renumbers the stacking levels 0, 1, 2 ... in their order.
void compact_z() {
  // Keeps the levels below the table size, so top_z() + 1 still fits the 8-bit field however often
  // windows are raised.
  auto v = windows_by_z();
  for (size_t i = 0; i < v.size(); i++) v[i]->z = static_cast<uint8_t>(i);
}

int64_t now_seconds() { return static_cast<int64_t>(::time(nullptr)); }

// Puts the saved cells (and owners) of a popup back and releases it; returns
// the window that was current before it.
Window* release_popup(Window* p) {
  // Read before the popup is deleted, as it is the return value. Boxes have to be released newest
  // first, because each one saved the picture with the older boxes in it.
  Window* prev = p->previous;
  int x0 = p->popup_x, y0 = p->popup_y, w = p->popup_w, h = p->popup_h;
  if (p->saved_cells) {
    // The owners follow the w * h 16-bit cells in the same block, one byte each, as boxwopen()
    // laid them out.
    uint8_t* owners = reinterpret_cast<uint8_t*>(p->saved_cells + w * h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        int sx = x0 + x, sy = y0 + y;
        if (!on_screen(sx, sy)) continue;
        uint16_t c = p->saved_cells[y * w + x];
        // On a blanked screen the picture stays dark, but the owners are still put back so that
        // later drawing is clipped correctly.
        if (!screen.blanked) {
          screen.cells[cell_index(sx, sy)] = Cell{static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)};
          cells_dirty = true;
        }
        screen.owner_map[cell_index(sx, sy)] = owners[y * w + x];
      }
    t_free(p->saved_cells);
    p->saved_cells = nullptr;
  }
  if (p->number < MAX_WINDOWS && screen.window_table[p->number] == p) screen.window_table[p->number] = nullptr;
  recount_windows();
  if (screen.popup_depth > 0) screen.popup_depth--;
  // No global pointer may still refer to the popup when it is deleted. The current task's pointer
  // is left to the caller, which gets the previous window for it.
  if (draw_window == p) draw_window = nullptr;
  if (kernel_window == p) kernel_window = nullptr;
  t_delete(p);
  screen.redraw_request = 1;
  return prev;
}

void place_hardware_cursor(Window* w) {
  // There is one cursor for the whole screen, and only a window of the active task may move it.
  // Other windows just keep their position in cursor_x and cursor_y.
  if (!w || w->task != screen.active_task) return;
  if (w->cursor_y == CURSOR_HIDDEN) {
    screen.cursor_visible = false;
    return;
  }
  int sx = w->left + w->cursor_x, sy = w->top + w->cursor_y;
  // If another window covers the position, the cursor is hidden instead of blinking in foreign
  // text.
  if (on_screen(sx, sy) && screen.owner_map[cell_index(sx, sy)] == w->number) {
    screen.cursor_x = sx;
    screen.cursor_y = sy;
    screen.cursor_visible = true;
  } else {
    screen.cursor_visible = false;
  }
}

void flush_terminal() {
  // Without a terminal the cells themselves are the result, so only the flag is reset.
  if (screen.memory_only || !terminal_is_open()) {
    cells_dirty = false;
    return;
  }
  terminal_draw(screen.cells.data(), screen.cols, screen.rows, force_terminal, screen.cursor_x, screen.cursor_y,
                screen.cursor_visible && !screen.blanked);
  force_terminal = false;
  cells_dirty = false;
}

// Adapts the screen to a new terminal size: every window stays on it.
void screen_resize(int cols, int rows) {
  // These bounds also keep every coordinate within the 8-bit window edges.
  screen.cols = std::clamp(cols, 40, 200);
  screen.rows = std::clamp(rows, 10, 100);
  allocate_cells();
  for (auto* w : screen.window_table) {
    if (!w) continue;
    // Window 0 is the desktop background and follows the terminal size instead of only being cut
    // to it.
    if (w->number == 0 && !w->popup) {
      w->left = 0;
      w->top = 0;
      w->right = static_cast<uint8_t>(screen.cols - 1);
      w->bottom = static_cast<uint8_t>(screen.rows - 1);
    }
    if (w->popup) {
      // The cells under a popup are put back only where they still fit.
      continue;
    }
    clamp_rect(w->left, w->top, w->right, w->bottom);
    // A saved rectangle exists only after a zoom. It must fit the new size as well, because the
    // next zoom makes it the window's rectangle.
    if (w->save_right || w->save_bottom) clamp_rect(w->save_left, w->save_top, w->save_right, w->save_bottom);
    set_size(w);
  }
  if (screen.blanked && !opt_novideo) {
    // stays blank; the next key unblanks and redraws
  }
  screen.redraw_request = 1;
  force_terminal = true;
  cells_dirty = true;
  if (screen.popup_depth == 0) map_rebuild();
}

}  // namespace

// ---------------------------------------------------------------------------
// Current window

Window* current_window() {
  // Order of precedence: the window being redrawn, then the running task's window, then the
  // kernel's. set_current_window() changes only the last two, so it has no visible effect during a
  // redraw.
  if (draw_window) return draw_window;
  return current ? current->window : kernel_window;
}

void set_current_window(Window* w) {
  if (current)
    current->window = w;
  else
    kernel_window = w;
}

// Follows the chain of open boxes down to the window below them, so text printed while a box is
// open goes to the task's window. Null if there is none.
Window* task_window() {
  Window* w = current_window();
  while (w && w->popup) w = w->previous;
  return w;
}

Window* window_by_number(int n) {
  // Popups occupy table slots too but count as not found here, so they cannot be activated or
  // zoomed by number.
  if (n < 0 || n >= MAX_WINDOWS) return nullptr;
  Window* w = screen.window_table[n];
  return (w && !w->popup) ? w : nullptr;
}

Window* active_window() {
  for (auto* w : screen.window_table)
    if (w && !w->popup && w->task == screen.active_task) return w;
  return nullptr;
}

void request_redraw() { screen.redraw_request = 1; }

// ---------------------------------------------------------------------------
// Screen set-up

static void common_init(bool first) {
  // The palette is chosen only once, so changes made to it outlast a later restart of the screen.
  if (first) {
    const uint8_t* p = opt_mono ? mono_palette : colour_palette;
    std::copy(p, p + PALETTE_SIZE, screen.palette.begin());
  }
  allocate_cells();
  screen.initialised = true;
  screen.redraw_request = 1;
}

// Sets up a screen without a terminal and starts from an empty state. The windows are only
// forgotten, not freed. The size is taken as given, so it must fit the 8-bit window edges.
void screen_init_memory(int cols, int rows) {
  for (auto*& w : screen.window_table) w = nullptr;
  screen.window_count = 0;
  screen.popup_depth = 0;
  screen.active_task = 0;
  screen.select_window = -1;
  screen.blanked = false;
  screen.memory_only = true;
  screen.cols = cols;
  screen.rows = rows;
  screen.cursor_visible = false;
  kernel_window = nullptr;
  draw_window = nullptr;
  history = History{};
  common_init(true);
}

void screen_init() {
  // screen_restore() clears initialised but leaves the cells, so an empty array is the sign of the
  // very first start.
  bool first = !screen.initialised && screen.cells.empty();
  window_hooks_install();
  // A terminal that cannot be opened is no error: the program carries on without display, as if
  // started that way.
  if (!opt_novideo && !terminal_open()) opt_novideo = 1;
  if (opt_novideo) {
    screen.cols = 80;
    screen.rows = 25;
    // Blanked for good, since screensaver_touch() does not unblank in this mode. put_cell_w() then
    // returns at once.
    screen.blanked = true;
    screen.memory_only = true;
    common_init(first);
    return;
  }
  int c = 80, r = 25;
  terminal_size(&c, &r);
  // The terminal is the display: its size counts, kept within the bounds.
  screen.cols = std::clamp(c, 40, 200);
  screen.rows = std::clamp(r, 10, 100);
  screen.memory_only = false;
  if (first) {
    common_init(true);
  } else {
    // Back from the previous screen: keep the windows, adapt to the size.
    screen_resize(c, r);
  }
  force_terminal = true;
  cells_dirty = true;
  screen.initialised = true;
  int fd = terminal_input_fd();
  // The handler has nothing to do because the key itself is read later by platform_read_key().
  if (fd >= 0) watch_fd(fd, POLLIN, [](short) {});
}

// Windows, cells and palette are kept, so a following screen_init() can bring the same desktop
// back.
void screen_restore() {
  if (opt_novideo || !screen.initialised) return;
  if (terminal_is_open()) terminal_close();
  int fd = terminal_input_fd();
  if (fd >= 0) unwatch_fd(fd);
  screen.initialised = false;
}

// ---------------------------------------------------------------------------
// Drawing

void put_cell_w(Window* w, int x, int y, int attribute, int ch) {
  if (!w || screen.blanked || screen.cells.empty()) return;
  if (x < 0 || y < 0 || x >= w->width || y >= w->height) return;
  int sx = w->left + x, sy = w->top + y;
  if (!on_screen(sx, sy)) return;
  int i = cell_index(sx, sy);
  // This test lets a covered window draw at any time: what lies under another window is dropped,
  // and the visible part is painted.
  if (screen.owner_map[i] != w->number) return;
  Cell c{static_cast<uint8_t>(ch), static_cast<uint8_t>(attribute)};
  // Writing the same cell again does not mark the screen dirty, so a full redraw without changes
  // causes no terminal output.
  if (screen.cells[i].ch != c.ch || screen.cells[i].attr != c.attr) {
    screen.cells[i] = c;
    cells_dirty = true;
  }
}

void put_text_w(Window* w, int x, int y, int attribute, const char* text) {
  // The cast keeps characters above 127 positive. Control characters get no special treatment
  // here; each takes one cell.
  for (; text && *text; text++, x++) put_cell_w(w, x, y, attribute, static_cast<unsigned char>(*text));
}

void put_cell(int x, int y, int attribute, int ch) { put_cell_w(current_window(), x, y, attribute, ch); }
void put_text(int x, int y, int attribute, const char* text) { put_text_w(current_window(), x, y, attribute, text); }

void put_textf(int x, int y, int attribute, const char* format, ...) {
  // Longer results are cut to 255 characters.
  char buf[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  put_text(x, y, attribute, buf);
}

// Covers the frame cells too, so the frame has to be drawn after the fill.
void win_fill_w(Window* w, int attribute) {
  if (!w) return;
  for (int y = 0; y < w->height; y++)
    for (int x = 0; x < w->width; x++) put_cell_w(w, x, y, attribute, ' ');
}

void win_frame_w(Window* w, int attribute, const char* name) {
  if (!w || w->width < 2 || w->height < 2) return;
  int r = w->width - 1, b = w->height - 1;
  put_cell_w(w, 0, 0, attribute, FRAME_TL);
  put_cell_w(w, r, 0, attribute, FRAME_TR);
  put_cell_w(w, 0, b, attribute, FRAME_BL);
  put_cell_w(w, r, b, attribute, FRAME_BR);
  for (int x = 1; x < r; x++) {
    put_cell_w(w, x, 0, attribute, FRAME_H);
    put_cell_w(w, x, b, attribute, FRAME_H);
  }
  for (int y = 1; y < b; y++) {
    put_cell_w(w, 0, y, attribute, FRAME_V);
    put_cell_w(w, r, y, attribute, FRAME_V);
  }
  if (name && *name) {
    int len = static_cast<int>(std::strlen(name));
    // Centres the name, with a blank on each side: in width 20 a name of 5 letters starts at
    // column 8 and the blanks are at 7 and 13.
    int at = (w->width - 1 - len) / 2 + 1;
    if (at < 2) at = 2;
    std::string text = std::string(" ") + name + " ";
    // The name never runs into the corners.
    int room = w->width - 2 - (at - 1);
    if (room > 0) {
      if (static_cast<int>(text.size()) > room) text.resize(room);
      put_text_w(w, at - 1, 0, attribute, text.c_str());
    }
  }
  if (!w->popup && w->width >= 5) {
    // Drawn after the title, so the number stays readable when a long name reaches that far.
    // Window 12 shows its 1 at width - 4 and its 2 at width - 3.
    put_cell_w(w, w->width - 3, 0, attribute, '0' + w->number % 10);
    if (w->number > 9) put_cell_w(w, w->width - 4, 0, attribute, '0' + w->number / 10);
  }
}

void win_fill(int attribute) { win_fill_w(current_window(), attribute); }
void win_frame(int attribute, const char* name) { win_frame_w(current_window(), attribute, name); }

// Counts from the window's corner, frame included. Passing CURSOR_HIDDEN as y switches the cursor
// off.
void win_cursor(int x, int y) {
  Window* w = current_window();
  if (!w) return;
  w->cursor_x = static_cast<uint8_t>(std::clamp(x, 0, 255));
  w->cursor_y = static_cast<uint8_t>(std::clamp(y, 0, 255));
  place_hardware_cursor(w);
}

// ---------------------------------------------------------------------------
// Window table

void map_rebuild() {
  // An open box has its cells marked in the map and the old owners saved. A rebuild now would let
  // the windows below draw through it.
  if (screen.popup_depth > 0 || screen.owner_map.empty()) return;
  // Cells that no window covers belong to number 0, the background.
  std::fill(screen.owner_map.begin(), screen.owner_map.end(), 0);
  for (auto* w : windows_by_z())
    if (!w->popup) mark_rect(w->left, w->top, w->right, w->bottom, w->number);
}

void win_raise(int number) {
  if (screen.popup_depth > 0) return;
  Window* w = window_by_number(number);
  // The desktop background stays below every window.
  if (!w || number == 0) return;
  int top = top_z();
  // Two windows may share the top level. Only a window that has it alone needs no change, and then
  // no redraw is requested.
  bool alone_on_top = w->z == top;
  for (auto* o : screen.window_table)
    if (o && o != w && o->z == top) alone_on_top = false;
  if (alone_on_top) return;
  // With levels 0, 1, 2 the middle window first gets 3, and compact_z() turns 0, 3, 2 into 0, 2,
  // 1.
  w->z = static_cast<uint8_t>(top + 1);
  compact_z();
  screen.redraw_request = 1;
}

void activate_task_window(int task) {
  // Set even if the task has no window, so keys go to it all the same. With several windows, the
  // one with the lowest number is raised.
  screen.active_task = task;
  for (auto* w : screen.window_table)
    if (w && !w->popup && w->task == task) {
      win_raise(w->number);
      place_hardware_cursor(w);
      break;
    }
  screen.redraw_request = 1;
}

int activate_window_number(int n) {
  Window* w = window_by_number(n);
  // Returns 0 when there is no such window or its task is outside 1 to MAX_TASKS - 1. Callers then
  // try window 1.
  if (!w || w->task < 1 || w->task >= MAX_TASKS) return 0;
  activate_task_window(w->task);
  return 1;
}

// Only allocates the window. It has no rectangle and no table slot until preparewin() or wopen()
// follows. A negative id leaves the task open, and wopen() enters the running task.
Window* window_create_for_task(int task_id, int flags) {
  (void)flags;
  Window* w = t_new<Window>("edst");
  if (!w) return nullptr;
  if (task_id >= 0) t_settaskid(w, task_id);
  w->task = static_cast<int16_t>(task_id);
  return w;
}

void wopen(Window* w) {
  if (!w) return;
  while (screen.popup_depth > 0 && current) sleep_ms(100);
  int n = lowest_free_number();
  // The caller gets no result; a window that found no slot is recognised by is_open still being 0.
  if (n < 0) {
    emit_trace(4, "wopen", "windows full");
    return;
  }
  if (w->task < 0 && current) w->task = static_cast<int16_t>(current_task);
  // Has to come before set_size() and mark_rect(), which both rely on the final edges.
  clamp_rect(w->left, w->top, w->right, w->bottom);
  w->number = static_cast<uint8_t>(n);
  // A new window goes on top of the others (its number on a fresh desktop).
  w->z = static_cast<uint8_t>(top_z() + 1);
  set_size(w);
  w->cursor_y = CURSOR_HIDDEN;
  w->border = 1;
  // Rows count from 1 inside the frame, so fresh windows start at the first inner row and column.
  // Values already set are kept.
  if (w->rows_used == 0) w->rows_used = 1;
  if (w->column == 0) w->column = w->border;
  // The new window is on top, so marking its own rectangle is enough and the map need not be
  // rebuilt.
  if (screen.popup_depth == 0) mark_rect(w->left, w->top, w->right, w->bottom, w->number);
  screen.window_table[n] = w;
  w->is_open = 1;
  recount_windows();
  compact_z();
}

// Opens the task's window with its title, redraw function and text ring. Returns 0 if something is
// missing or too long, otherwise the result of the first redraw, or 1 without a redraw function.
int preparewin(RedrawFn redraw, const char* name, int ring_size) {
  Window* w = task_window();
  if (!w) return 0;
  // Edges still at zero mean that no rectangle was set.
  if (w->right == 0 || w->bottom == 0) {
    emit_trace(4, "preparewin", "win size");
    return 0;
  }
  if (name && std::strlen(name) > 15) {
    emit_trace(4, "preparewin", "strlen name");
    return 0;
  }
  std::snprintf(w->name, sizeof w->name, "%s", name ? name : "");
  w->redraw = redraw;
  w->ring_size = static_cast<uint16_t>(std::clamp(ring_size, 0, 65535));
  if (w->ring_size > 0 && !w->ring) w->ring = static_cast<char*>(t_malloc(w->ring_size, "winb"));
  // Without memory the window opens all the same. Size 0 makes win_putc_to() drop the text and
  // win_redraw() show empty rows.
  if (!w->ring) w->ring_size = 0;
  wopen(w);
  // The window of an active task takes the keyboard at once; others open without changing the
  // active task.
  if (current && (current->flags & TF_ACTIVE)) activate_task_window(current_task);
  return redraw ? redraw(w, 1) : 1;
}

int preparewin_at(int left, int top, int right, int bottom, RedrawFn redraw, const char* name, int ring_size) {
  Window* w = task_window();
  if (!w) return 0;
  auto c8 = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
  w->left = c8(left);
  w->top = c8(top);
  w->right = c8(right);
  w->bottom = c8(bottom);
  // Zero edges are left as they are, so that preparewin() can refuse them.
  if (w->right != 0 && w->bottom != 0) clamp_rect(w->left, w->top, w->right, w->bottom);
  return preparewin(redraw, name, ring_size);
}

// Takes the window from the screen and frees its ring, but not the Window itself. May be given a
// popup: then the boxes are released down to the task's window, which is closed.
void window_close(Window* w) {
  if (!w) return;
  // Popups the task left open go first, their cells back on the screen.
  while (w && w->popup) w = release_popup(w);
  if (!w) return;
  // The task still points at a popup that has just been deleted, so it is set to the real window
  // before anything uses it.
  if (current && current->window && current->window->popup) current->window = w;
  if (w->is_open) {
    bool was_active = w->task == screen.active_task;
    if (w->number < MAX_WINDOWS && screen.window_table[w->number] == w) screen.window_table[w->number] = nullptr;
    w->is_open = 0;
    recount_windows();
    // The keyboard must not stay with a window that is gone. The highest remaining window takes
    // over, and with none left task 0 becomes active.
    if (was_active) {
      Window* top = nullptr;
      for (auto* o : screen.window_table)
        if (o && !o->popup && (!top || o->z > top->z)) top = o;
      if (top)
        activate_task_window(top->task);
      else
        screen.active_task = 0;
    }
    screen.redraw_request = 1;
  }
  w->edit_line = nullptr;
  if (draw_window == w) draw_window = nullptr;
  if (kernel_window == w) kernel_window = nullptr;
  if (w->ring) {
    t_free(w->ring);
    w->ring = nullptr;
    w->ring_size = 0;
  }
}

void wclose() { window_close(current_window()); }

// ---------------------------------------------------------------------------
// Popup boxes

Window* boxwopen(int x, int y, int width, int height) {
  // A pending redraw gets time to run first. Otherwise the box would save an outdated picture and
  // put that back on closing.
  if (screen.popup_depth == 0 && screen.redraw_request) sleep_ms(101);
  int n = lowest_free_number();
  if (n < 0) {
    emit_trace(4, "boxwopen", "windows full");
    return nullptr;
  }
  // A box never leaves the screen.
  width = std::clamp(width, 3, std::max(3, screen.cols));
  height = std::clamp(height, 3, std::max(3, screen.rows));
  // The box is shifted, not cut, when it would stick out: 70 columns wide at x 20 on an 80-column
  // screen moves to x 10.
  x = std::clamp(x, 0, std::max(0, screen.cols - width));
  y = std::clamp(y, 0, std::max(0, screen.rows - height));
  Window* p = t_new<Window>("wins");
  if (!p) return nullptr;
  // From here on rebuilding the map, raising windows and full redraws are held back until the last
  // box is closed.
  screen.popup_depth++;
  p->number = static_cast<uint8_t>(n);
  p->z = static_cast<uint8_t>(top_z() + 1);
  p->popup = 1;
  p->border = 1;
  p->left = static_cast<uint8_t>(x);
  p->top = static_cast<uint8_t>(y);
  p->right = static_cast<uint8_t>(x + width - 1);
  p->bottom = static_cast<uint8_t>(y + height - 1);
  set_size(p);
  p->popup_x = static_cast<int16_t>(x);
  p->popup_y = static_cast<int16_t>(y);
  p->popup_w = static_cast<int16_t>(width);
  p->popup_h = static_cast<int16_t>(height);
  p->cursor_y = CURSOR_HIDDEN;
  p->task = static_cast<int16_t>(current ? current_task : screen.active_task);
  p->is_open = 1;
  // Must be read before the popup becomes current. These links form the chain that task_window()
  // and window_close() follow.
  p->previous = current_window();
  size_t count = static_cast<size_t>(width) * height;
  // Three bytes per cell: two for character and attribute, one for the owner. A box of 44 by 7 has
  // 308 cells and takes 924 bytes, the owners starting at byte 616.
  p->saved_cells = static_cast<uint16_t*>(t_malloc(count * 3, "popu"));
  // If the memory is missing the box still opens. Closing it then restores nothing, and the redraw
  // requested by release_popup() repairs the screen.
  if (p->saved_cells) {
    uint8_t* owners = reinterpret_cast<uint8_t*>(p->saved_cells + count);
    for (int yy = 0; yy < height; yy++)
      for (int xx = 0; xx < width; xx++) {
        int sx = x + xx, sy = y + yy;
        size_t k = static_cast<size_t>(yy) * width + xx;
        if (!on_screen(sx, sy)) {
          p->saved_cells[k] = 0;
          owners[k] = 0;
          continue;
        }
        const Cell& c = screen.cells[cell_index(sx, sy)];
        // Character in the low byte, attribute in the high byte: 0x41 with attribute 0x70 is
        // stored as 0x7041, and release_popup() splits it the same way.
        p->saved_cells[k] = static_cast<uint16_t>(c.ch | (c.attr << 8));
        owners[k] = screen.owner_map[cell_index(sx, sy)];
      }
  }
  // Only after saving, or the box would save its own number as the former owner.
  mark_rect(p->left, p->top, p->right, p->bottom, p->number);
  screen.window_table[n] = p;
  recount_windows();
  set_current_window(p);
  return p;
}

void boxwclose() {
  Window* p = current_window();
  // Works on the current window only, so the box must still be current when it is closed.
  if (!p || !p->popup || screen.popup_depth == 0) {
    emit_trace(3, "boxwclose", "no box open");
    return;
  }
  Window* prev = release_popup(p);
  set_current_window(prev);
  if (current && !prev) current->window = nullptr;
}

// ---------------------------------------------------------------------------
// Text ring

void win_putc_to(Window* w, int ch) {
  if (!w) return;
  ch &= 0xFF;
  if (ch == 7) {
    if (!opt_novideo && terminal_is_open()) terminal_beep();
    return;
  }
  // Without a ring the text is dropped, and column and row stay where they are.
  if (!w->ring || w->ring_size == 0) return;
  w->ring[w->write_pos] = static_cast<char>(ch);
  if (++w->write_pos >= w->ring_size) {
    w->write_pos = 0;
    // Any value above zero tells win_redraw() that the whole ring holds text and that the oldest
    // character is at write_pos.
    w->wrap_count++;
  }
  w->changed = 1;
  if (ch == '\n') {
    int inner = w->height - 2 * w->border;
    // Stops at the last inner row; from there on the text scrolls instead.
    if (w->rows_used < inner) w->rows_used++;
    w->column = w->border;
    // Gives other tasks a turn after each line. A caller can therefore be suspended here and must
    // not rely on shared state staying the same.
    yield_wait(1);
  } else if (ch == '\t') {
    int c = w->column - w->border;
    // Tab stops are every 8 columns from the frame: with border 1, column 4 goes to 9.
    w->column = static_cast<uint16_t>(w->border + (c / 8 + 1) * 8);
  } else {
    w->column++;
  }
}

void win_putc(int ch) { win_putc_to(task_window(), ch); }

void win_write(Window* w, const char* text) {
  for (; text && *text; text++) win_putc_to(w, static_cast<unsigned char>(*text));
}

void win_clear_text(Window* w) {
  if (!w) return;
  w->write_pos = 0;
  w->wrap_count = 0;
  w->rows_used = 0;
  w->column = w->border;
  // The ring's bytes stay, but with position and wrap count at zero none of them is read. The flag
  // makes the next pass show the empty window.
  w->changed = 1;
}

// Draws the last lines of the ring that fit, and the frame only when full is set. Long lines are
// cut at the right edge, not wrapped. The result is 1 on every path.
int win_redraw(Window* w, int full) {
  if (!w) return 1;
  if (screen.blanked) return 1;
  bool active = w->task == screen.active_task;
  if (full) win_frame_w(w, screen.palette[active ? 5 : 6], w->name);
  int b = w->border;
  int inner = w->height - 2 * b;
  int last_col = w->width - b;   // first column of the right frame
  if (inner <= 0) return 1;
  // The ring's text in order: from the write position on when it wrapped.
  int size = w->ring ? w->ring_size : 0;
  bool wrapped = w->wrap_count > 0;
  int len = size == 0 ? 0 : (wrapped ? size : w->write_pos);
  auto at = [&](int i) -> unsigned char {
    // In a wrapped ring of 100 with write_pos 30, index 0 reads position 30 and index 99 reads
    // position 29.
    int p = wrapped ? (w->write_pos + i) % size : i;
    return static_cast<unsigned char>(w->ring[p]);
  };
  int start = len, feeds = 0;
  while (start > 0) {
    if (at(start - 1) == '\n') {
      // Stops just behind the newline before the first visible line. With three rows and the lines
      // a, b, c, d the third newline found is the one after a, so b comes first.
      if (++feeds == inner) break;
    }
    start--;
  }
  int lines = 1;
  for (int i = start; i < len; i++)
    if (at(i) == '\n') lines++;
  lines = std::min(lines, inner);
  // Brings the row in line with what is shown. A final newline counts as the start of an empty
  // line, which is where input appears.
  w->rows_used = static_cast<uint16_t>(lines);
  int i = start;
  for (int row = 0; row < inner; row++) {
    int y = b + row;
    int x = b;
    bool line_end = i >= len;
    while (!line_end) {
      unsigned char c = at(i);
      if (c == '\n') break;
      i++;
      if (c == '\t') {
        int next = b + ((x - b) / 8 + 1) * 8;
        while (x < next && x < last_col) put_cell_w(w, x++, y, screen.palette[1], ' ');
        x = next;
      } else {
        // Characters below 32 get a different colour. x goes on counting past the edge so that the
        // rest of a long line is skipped properly.
        if (x < last_col) put_cell_w(w, x, y, screen.palette[c < 32 ? 2 : 1], c);
        x++;
      }
      if (i >= len) line_end = true;
    }
    // Blanks out what earlier text left in the row, as the window is not cleared beforehand.
    for (; x < last_col; x++) put_cell_w(w, x, y, screen.palette[1], ' ');
    if (i < len && at(i) == '\n') i++;
  }
  if (w->edit_line) {
    int room = last_col - w->column;
    if (room > 0) {
      char buf[256];
      // Pads or cuts the line to exactly the columns left before the frame, so neither old text
      // remains nor the frame is hit.
      std::snprintf(buf, sizeof buf, "%-*.*s", room, room, w->edit_line);
      put_text_w(w, w->column, w->rows_used, screen.palette[1], buf);
    }
  }
  place_hardware_cursor(w);
  return 1;
}

void win_flush() {
  Window* w = task_window();
  if (!w) return;
  Window* saved = draw_window;
  // Sends cursor and drawing to the task's window even if a box is current. The former value is
  // put back because a refresh may be under way.
  draw_window = w;
  win_cursor(w->column, w->rows_used);
  if (w->redraw && !screen.blanked && w->is_open) {
    if (w->redraw(w, 0)) w->changed = 0;
  }
  draw_window = saved;
}

// ---------------------------------------------------------------------------
// Refresh pass and keyboard

bool window_refresh_pass(bool full) {
  if (!screen.initialised || opt_novideo) return false;
  if (screen.select_window >= 0 && screen.popup_depth == 0) {
    int n = screen.select_window;
    // Taken back before activating, so one request is served once. While a box is open the request
    // simply waits.
    screen.select_window = -1;
    if (!activate_window_number(n)) activate_window_number(1);
  }
  bool drew = false;
  uint32_t now = tick_count();
  bool want_full = (full || screen.redraw_request) && screen.popup_depth == 0 &&
                   (!full_retry_wait || static_cast<int32_t>(now - full_retry_tick) >= 0);
  if (want_full) {
    activity = 'U';
    // Cleared before drawing, so a request made by a redraw function is not lost and leads to
    // another pass.
    screen.redraw_request = 0;
    full_retry_wait = false;
    // Must precede the drawing, because put_cell_w() lets a window write only where the map names
    // it.
    map_rebuild();
    for (auto* w : windows_by_z()) {
      if (w->popup || !w->is_open) continue;
      draw_window = w;
      int ok = w->redraw ? w->redraw(w, 1) : 1;
      draw_window = nullptr;
      if (ok) {
        w->changed = 0;
      } else {
        screen.redraw_request = 1;
        // A failed redraw is repeated after 8 ticks, not in every pass. Partial redraws go on
        // meanwhile.
        full_retry_tick = now + 8;
        full_retry_wait = true;
      }
      drew = true;
    }
    place_hardware_cursor(active_window());
  } else {
    activity = 'M';
    for (auto* w : windows_by_z()) {
      if (w->popup || !w->is_open || !w->changed) continue;
      // Cleared first, so text that arrives during the redraw sets it again and is shown next
      // time.
      w->changed = 0;
      draw_window = w;
      int ok = w->redraw ? w->redraw(w, 0) : 1;
      draw_window = nullptr;
      if (!ok) w->changed = 1;
      drew = true;
    }
  }
  // One transfer after all windows, so the terminal gets the finished picture and not the steps in
  // between.
  if (cells_dirty || force_terminal) {
    flush_terminal();
    drew = true;
  }
  return drew;
}

int platform_read_key() {
  if (opt_novideo || !terminal_is_open()) return -1;
  // A size change is noticed here, when keys are polled, and the desktop is adapted before the
  // next key is read.
  if (terminal_resized()) {
    int c = 80, r = 25;
    terminal_size(&c, &r);
    screen_resize(c, r);
  }
  return terminal_read_key();
}

// Returns true if the desktop used the key; on false it belongs to the active window. Every key
// counts as activity for the screen saver.
bool desktop_key(uint16_t key) {
  screensaver_touch();
  int n = window_select_for_key(key);
  if (n) {
    // While a command is pending or a box is open, window selection keys are passed on like
    // ordinary ones.
    if (desktop_command || screen.popup_depth > 0) return false;
    if (!activate_window_number(n)) activate_window_number(1);
    return true;
  }
  int cmd = desktop_command_for_key(key);
  if (cmd) {
    // Commands 11 to 40 replace one that is still pending. Others are taken only if none is
    // waiting, yet the key counts as used.
    if (cmd >= 11 && cmd <= 40)
      desktop_command = cmd;
    else if (!desktop_command)
      desktop_command = cmd;
    if (desktop_task_id >= 0) wake_task(desktop_task_id);
    return true;
  }
  return false;
}

// While a desktop command is pending, keys go to task 0 instead of the active window's task.
int active_window_task() { return desktop_command ? 0 : screen.active_task; }

void keyboard_dispatch(uint16_t key) {
  if (desktop_key(key)) return;
  int owner = active_window_task();
  // A key for a task that does not exist is dropped.
  if (owner >= 0 && owner < MAX_TASKS && task_table[owner]) put_key(owner, key);
}

namespace {

// Connects the kernel to this desktop: each call is passed on to the function of the namespace
// that does the work.
class DesktopForKernel : public KernelDesktop {
 public:
  bool refresh_windows(bool full) override { return window_refresh_pass(full); }
  int read_key() override { return platform_read_key(); }
  // The qb:: is needed, because the plain name would find this method again and recurse without
  // end.
  bool desktop_key(uint16_t key) override { return qb::desktop_key(key); }
  int active_window_task() override { return qb::active_window_task(); }
  Window* create_window(int task_id, int flags) override { return window_create_for_task(task_id, flags); }
  void close_window(Window* w) override { window_close(w); }
  void window_put(int ch) override { win_putc(ch); }
  void window_flush() override { win_flush(); }
  void window_input_line(char* out, int maxlen, int strip) override { inputline_win(out, maxlen, strip); }
};
DesktopForKernel desktop_for_kernel;

}  // namespace

// The kernel keeps a pointer to a static object, so installing it again on a later screen_init()
// does no harm.
void window_hooks_install() { kernel_desktop.install(&desktop_for_kernel); }

// ---------------------------------------------------------------------------
// Zoom and move

void win_zoom_move(int number, int mode) {
  Window* w = window_by_number(number);
  if (!w) return;
  if (mode == 0) {
    // With nothing saved yet, the whole screen is taken as the other rectangle. After the swap the
    // old place is the saved one, so a second call brings the window back.
    if (w->save_right == 0 || w->save_bottom == 0) {
      w->save_left = 0;
      w->save_top = 0;
      w->save_right = static_cast<uint8_t>(screen.cols - 1);
      w->save_bottom = static_cast<uint8_t>(screen.rows - 1);
    }
    std::swap(w->left, w->save_left);
    std::swap(w->top, w->save_top);
    std::swap(w->right, w->save_right);
    std::swap(w->bottom, w->save_bottom);
    clamp_rect(w->left, w->top, w->right, w->bottom);
  } else {
    // Works on copies, so the window keeps its place while only the outline moves.
    int l = w->left, t = w->top, r = w->right, b = w->bottom;
    for (;;) {
      // The outline, drawn over everything; the cells under it are kept.
      std::vector<std::pair<int, std::pair<Cell, uint8_t>>> under;
      auto outline = [&](int x, int y, uint8_t ch) {
        if (!on_screen(x, y)) return;
        int i = cell_index(x, y);
        under.push_back({i, {screen.cells[i], screen.owner_map[i]}});
        screen.cells[i] = Cell{ch, 0x2E};
        // This mark belongs to no window, so tasks that draw during the wait cannot paint over the
        // outline.
        screen.owner_map[i] = OUTLINE_OWNER;
      };
      for (int x = l + 1; x < r; x++) {
        outline(x, t, FRAME_H);
        outline(x, b, FRAME_H);
      }
      for (int y = t + 1; y < b; y++) {
        outline(l, y, FRAME_V);
        outline(r, y, FRAME_V);
      }
      outline(l, t, FRAME_TL);
      outline(r, t, FRAME_TR);
      outline(l, b, FRAME_BL);
      outline(r, b, FRAME_BR);
      cells_dirty = true;
      uint16_t key = key_input->next();
      // Backwards, because in a very small outline a cell can be saved twice and the first copy,
      // with the real content, has to be written last.
      for (auto it = under.rbegin(); it != under.rend(); ++it) {
        screen.cells[it->first] = it->second.first;
        screen.owner_map[it->first] = it->second.second;
      }
      cells_dirty = true;
      // Enter, Escape and a zero key all end the loop with the rectangle reached so far.
      if ((key & 0xFF) == 13 || (key & 0xFF) == 27 || key == 0) break;
      int maxx = screen.cols - 1, maxy = screen.rows - 1;
      switch (key) {
        // Both edges move together, so the size stays; at the screen border the step is ignored.
        case K_UP: if (t > 0) { t--; b--; } break;
        case K_DOWN: if (b < maxy) { t++; b++; } break;
        case K_LEFT: if (l > 0) { l--; r--; } break;
        case K_RIGHT: if (r < maxx) { l++; r++; } break;
        // Resizing moves only the right or lower edge and does not shrink below 3 cells.
        case K_SHIFT_UP: case K_CTRL_UP: if (b - t + 1 > 3) b--; break;
        case K_SHIFT_LEFT: case K_CTRL_LEFT: if (r - l + 1 > 3) r--; break;
        case K_SHIFT_DOWN: case K_CTRL_DOWN: if (b < maxy) b++; break;
        case K_SHIFT_RIGHT: case K_CTRL_RIGHT: if (r < maxx) r++; break;
        default: break;
      }
    }
    w->left = static_cast<uint8_t>(l);
    w->top = static_cast<uint8_t>(t);
    w->right = static_cast<uint8_t>(r);
    w->bottom = static_cast<uint8_t>(b);
  }
  set_size(w);
  screen.redraw_request = 1;
  // Has the next refresh pass activate and raise the window, once no box is open.
  screen.select_window = w->number;
  place_hardware_cursor(w);
}

// ---------------------------------------------------------------------------
// Screen saver

void screensaver_touch() {
  if (screen.blanked && !opt_novideo) {
    screen.blanked = false;
    screen.redraw_request = 1;
    // The terminal must be drawn completely after the dark phase, not just where cells differ.
    force_terminal = true;
  }
  // crtsave is in minutes: 5 puts the deadline 300 seconds ahead.
  screen.blank_time = now_seconds() + static_cast<int64_t>(params.crtsave) * 60;
}

void screensaver_check(int force) {
  // A setting of 0 switches the saver off, even for a forced call.
  if (opt_novideo || params.crtsave == 0 || screen.blanked) return;
  if (!force && now_seconds() < screen.blank_time) return;
  screen.cursor_visible = false;
  // Only the picture is emptied; the owner map and the windows stay. Since put_cell_w() ignores a
  // blanked screen, it remains dark until screensaver_touch().
  std::fill(screen.cells.begin(), screen.cells.end(), Cell{});
  screen.blanked = true;
  cells_dirty = true;
}

// Always the kernel's own source, whatever is installed. Passing it to set_window_keys() restores
// normal input.
KeyInput& task_keys() { return kernel_keys; }
KeyInput& window_keys() { return *key_input; }
// Only the address is kept, so the object must live as long as it is installed.
void set_window_keys(KeyInput& k) { key_input = &k; }

}  // namespace qb
