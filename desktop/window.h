// Text windows: the screen's cell buffer, the owner map of the cells, task
// windows with their text rings, popup boxes that restore the cells under
// them, the line editor with its history, the dialogs, zoom and move, and the
// screen saver. The desktop task and its standard windows are here as well.
//
// Drawing rule: a cell is written only when the owner map gives the number of
// the window that draws, so a covered part of a window is never overwritten.
// Output into a window only stores characters in its ring; the kernel's
// refresh pass redraws the changed windows.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/kernel.h"
#include "platform/terminal.h"

namespace qb {

inline constexpr int MAX_WINDOWS = 50;
inline constexpr uint8_t OUTLINE_OWNER = 255;   // owner of a move-outline cell
inline constexpr int HISTORY_SIZE = 10;
inline constexpr int HISTORY_LEN = 59;
inline constexpr int PALETTE_SIZE = 22;
inline constexpr uint8_t CURSOR_HIDDEN = 255;   // cursor y that hides the cursor

// Frame characters (code page 437).
inline constexpr uint8_t FRAME_TL = 218, FRAME_TR = 191, FRAME_BL = 192, FRAME_BR = 217;
inline constexpr uint8_t FRAME_H = 196, FRAME_V = 179;

struct Window;
// Redraw routine: full = 1 frame and text, 0 text only. Returns 1 when drawn,
// 0 when it could not draw (the window stays marked and is retried).
using RedrawFn = int (*)(Window* w, int full);

// One task window (block "edst") or popup box (block "wins").
struct Window {
  uint16_t rows_used = 0;      // lines of the ring's text on display
  uint16_t column = 0;         // output column
  char* edit_line = nullptr;   // text being edited in the window, or null
  uint16_t ring_size = 0;
  uint16_t write_pos = 0;
  uint16_t wrap_count = 0;
  char* ring = nullptr;        // block "winb"
  uint16_t changed = 0;        // text changed since the last partial redraw
  uint16_t box_column = 0;     // running column of a one-row popup
  Window* previous = nullptr;  // popup: the window that was current before
  uint16_t* saved_cells = nullptr;  // popup: cells under it (block "popu"), ch | attr << 8
  char name[16] = {};
  RedrawFn redraw = nullptr;
  uint8_t number = 0;
  uint8_t popup = 0;
  uint8_t z = 0;
  uint8_t cursor_x = 0, cursor_y = CURSOR_HIDDEN;
  uint8_t left = 0, top = 0, right = 0, bottom = 0;
  uint8_t save_left = 0, save_top = 0, save_right = 0, save_bottom = 0;
  uint8_t width = 0, height = 0;
  uint16_t border = 1;
  // Bookkeeping of this implementation.
  uint8_t is_open = 0;         // registered in window_table
  int16_t task = -1;           // owning task id, -1 for none
  int16_t popup_x = 0, popup_y = 0, popup_w = 0, popup_h = 0;  // saved rectangle (clamped)
};
using TextWindow = Window;

// The one screen of the program.
struct Screen {
  int cols = 80;
  int rows = 25;
  std::vector<Cell> cells;          // rows x cols
  std::vector<uint8_t> owner_map;   // rows x cols: number of the owning window
  bool blanked = false;             // nothing is drawn while set
  bool memory_only = false;         // no terminal: cells in memory only
  bool initialised = false;
  int popup_depth = 0;
  int redraw_request = 0;           // nonzero asks for a full redraw
  int active_task = 0;              // task whose window has the keyboard
  int select_window = -1;           // window number to select, -1 none
  std::array<Window*, MAX_WINDOWS> window_table{};
  int window_count = 0;
  std::array<uint8_t, PALETTE_SIZE> palette{};
  int cursor_x = 0, cursor_y = 0;   // hardware cursor (screen coordinates)
  bool cursor_visible = false;
  int64_t blank_time = 0;           // screen saver: blank at this time (seconds)
};
extern Screen screen;

// Input history shared by all windows.
struct History {
  std::array<std::array<char, HISTORY_LEN + 1>, HISTORY_SIZE> entries{};
  int position = 0;   // next entry to write
};
extern History history;

// ---- Seams called by the kernel and the program entry -----------------

// One refresh pass, called by the kernel after each task it ran. It does the
// full redraw when one is requested (not while a popup is open) and otherwise,
// every `scrolldelay` ticks, the partial redraw of the changed windows; full =
// true forces a full redraw now. Acts on a pending window selection. Returns
// true when something was drawn. Does nothing without a terminal.
bool window_refresh_pass(bool full);
// Next key code from the terminal (character in the low byte, PC scan code in
// the high byte), or -1 when none. Also handles a terminal resize.
int platform_read_key();
// The kernel's keyboard poll for one key: F1..F10 select the windows 1..10,
// F-keys with Shift/Ctrl/Alt and Alt with a letter or digit become desktop
// commands, every other key goes into the key ring of the task owning the
// active window (task 0 while a desktop command is pending). Touches the
// screen saver.
void keyboard_dispatch(uint16_t key);
// The parts of that poll the kernel asks for one key at a time: desktop_key
// takes F1..F10 (window selection) and the desktop commands and returns true
// for a key it took; active_window_task names the task whose key ring gets
// the other keys (task 0 while a desktop command is pending).
bool desktop_key(uint16_t key);
int active_window_task();
// Installs the functions above as the kernel's desktop service (screen_init does it).
void window_hooks_install();
// Close a task's window when the task is killed (also closes popups the task
// left open, restoring the cells under them). Safe on a window never opened.
void window_close(Window* w);
// A cleared window block for a task created with flag 2 (owned by the task).
Window* window_create_for_task(int task_id, int flags);
// At start (after the command line) and in the exit handler.
void screen_init();
void screen_restore();
// A screen of the given size kept in memory only that is drawn into (tests,
// and the cell logic without a terminal).
void screen_init_memory(int cols, int rows);
// The function of the first task "Desktop".
void desktop_task(char* parameter);
// The task functions of "Monitor", "Console" and "Sysop" and of the sysop's
// extra windows (console login, UWIN, TWIN).
void monitor_task(char* parameter);
void console_task(char* parameter);
void sysop_task(char* parameter);
void login_window(char* text);
void users_window(char* name);
void tasks_window(char* options);

// ---- Output entry points for the session input and output ---------------

// The current window of the running task (a popup while one is open), or the
// window set for drawing in the kernel's refresh pass; null when none.
Window* current_window();
void set_current_window(Window* w);
// The task window of the current task (never a popup), or null.
Window* task_window();
// Output of the window device: store one character in the task window's ring.
void win_putc(int ch);
void win_putc_to(Window* w, int ch);
void win_write(Window* w, const char* text);   // every character with win_putc_to
// Place the cursor at the output position and redraw partially.
void win_flush();
// The window's line reader: maxlen and strip as for read_line. Returns 1.
int inputline_win(char* out, int maxlen, int strip);
// Key input of the window device: kernel wait_key() / key_waiting().
// The task prepares its window: it has set left, top, right and bottom of its
// window first. Returns the redraw routine's result.
int preparewin(RedrawFn redraw, const char* name, int ring_size);
// Sets the rectangle (clamped to the screen) and prepares the window.
int preparewin_at(int left, int top, int right, int bottom, RedrawFn redraw,
                  const char* name, int ring_size);
void wopen(Window* w);   // registers an already placed window
void wclose();           // close the current task's window
// Empty a window's text ring (write position, wrap count, rows used 0).
void win_clear_text(Window* w);

// ---- Drawing on the current window ---------------------------------------
// Coordinates are relative to the window's top-left corner (frame included).
int win_redraw(Window* w, int full);    // the standard redraw routine
void win_fill(int attribute);
void win_frame(int attribute, const char* name);
void win_cursor(int x, int y);
void put_cell(int x, int y, int attribute, int ch);
void put_text(int x, int y, int attribute, const char* text);
void put_textf(int x, int y, int attribute, const char* format, ...) __attribute__((format(printf, 4, 5)));
// The same with an explicit window.
void win_fill_w(Window* w, int attribute);
void win_frame_w(Window* w, int attribute, const char* name);
void put_cell_w(Window* w, int x, int y, int attribute, int ch);
void put_text_w(Window* w, int x, int y, int attribute, const char* text);

// ---- Window table --------------------------------------------------------
void request_redraw();
void win_raise(int number);
void map_rebuild();
void activate_task_window(int task);
int activate_window_number(int n);   // 1 found, 0 not
void win_zoom_move(int number, int mode);   // 0 zoom, 1 move and resize by keyboard
Window* window_by_number(int n);
Window* active_window();             // window of the active task, or null

// ---- Popups and dialogs ----------------------------------------------------
// Where the editor and the dialogs take their keys from: the task's keys
// from the kernel, unless a test types them.
struct KeyInput {
  virtual ~KeyInput() = default;
  virtual uint16_t next() = 0;   // waits for the next key
  virtual int waiting() = 0;     // the waiting key's character (else its scan code), 0 none
};
KeyInput& task_keys();           // the kernel's wait_key() / key_waiting()
KeyInput& window_keys();         // where keys come from now
void set_window_keys(KeyInput& keys);
Window* boxwopen(int x, int y, int width, int height);
void boxwclose();
int editline(int x, int y, int width, char* buffer);  // buffer holds width + 1
int inputwin(const char* title, const char* prompt, char* buffer, int maxlen);
int ask_box(const char* text, int default_answer);    // 1, 0 or 27
void message(const char* title, const char* const* lines, int seconds);  // lines end with ""
void message_line(const char* text);

// ---- Screen saver ----------------------------------------------------------
void screensaver_touch();
void screensaver_check(int force);

// ---- Desktop ----------------------------------------------------------------
extern int desktop_command;   // pending desktop command code, 0 none
extern int desktop_task_id;   // the desktop task, woken when a key sets a command (-1 none)
// Desktop command of a key: 11..40 for Shift/Ctrl/Alt-F1..F10, the upper-case
// letter or the digit for Alt with a letter or digit; 0 for none.
int desktop_command_for_key(uint16_t key);
// Window number 1..10 selected by F1..F10 without modifier, 0 for none.
int window_select_for_key(uint16_t key);
// Acts on one desktop command (the desktop task's loop calls it).
void desktop_do_command(int code);
// The Monitor window (monitored frames are written into it), or null.
Window* monitor_window();
// Number of console login windows open (offset of the next one).
extern int login_window_count;
// The text of the About box (also the key help).
extern const char* const about_lines[];

}  // namespace qb
