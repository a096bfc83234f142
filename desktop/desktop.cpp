// The desktop: task 0 with the background window, the desktop commands, the
// About box, and the standard windows Monitor, Console, Sysop, the console
// login windows and the Users and Tasks windows.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/params.h"
#include "core/box.h"
#include "core/helpers.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "desktop/window.h"
#include "platform/terminal.h"
#include "session/interpreter.h"
#include "session/login.h"

namespace qb {

// Runs the operator's screen. desktop_task makes the working directories, opens the full-screen
// background, starts the standard windows as tasks of their own and then serves commands until
// shutdown_flag is set. A key becomes a command code in desktop_command_for_key; a code placed in
// desktop_command is carried out by desktop_do_command on the desktop task. Window changes are
// mostly left as requests in the shared screen state. Users and Tasks windows end with
// shutdown_flag, while background, Monitor and Console stay until exit_flag.
int desktop_command = 0;
int desktop_task_id = -1;
int login_window_count = 0;

// The About box, which is also the key help. Every command has an Alt-letter
// form, since terminals and window managers take some function keys.
const char* const about_lines[] = {
    "Quarbox Packet-Radio Mailbox V1.06b51",
    "F1..F10         select window 1..10",
    "Ctrl-F3 Alt-L   console login       Alt-U  users window",
    "Ctrl-F5 Alt-Z   zoom window         Alt-T  tasks window",
    "Ctrl-F6 Alt-N   next window         Alt-0  window by number",
    "Ctrl-F7 Alt-R   move window: arrows, resize: Shift/Ctrl-arrows",
    "Alt-F3  Alt-C   close window        Alt-S  blank screen",
    "Alt-F5  Alt-D   previous screen     Alt-H  this help",
    "Alt-X           shutdown            Alt-K  end at once (asks)",
    " ",
    "Free software for radio amateurs, without any warranty.",
    "Licence: GNU General Public License, version 3 or later",
    "(GPL-3.0-or-later); see the file LICENSE.",
    "",
};

namespace {

// A parent must stand before its children, as "fwd" does before "fwd/export", because mkdir makes
// one level at a time.
constexpr const char* work_dirs[] = {"log", "trace", "temp", "fwd", "fwd/export", "fwd/import",
                                     "msg", "fwd/fbb", "fwd/wlog"};

int background_redraw(Window* w, int full) {
  if (full) win_fill_w(w, screen.palette[0]);
  return 1;
}


// Gives 0 when no window is active, so the "next window" command then asks for window 1.
int active_number() {
  Window* w = active_window();
  return w ? w->number : 0;
}

// Escape (27) cancels. The whole entry is upper-cased and handed on as one text; login_window
// splits it into words.
void login_command() {
  char buf[21] = {};
  if (inputwin("Login", "Call [Boxcall]:", buf, 20) == 27) return;
  for (char* p = buf; *p; p++) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  create_task(TF_SESSION | TF_WINDOW | TF_ACTIVE, 0, login_window, buf);
}

void window_number_command() {
  char buf[21];
  std::snprintf(buf, sizeof buf, "%d", active_number());
  if (inputwin("Window", "new window:", buf, 20) == 27) return;
  // atoi gives 0 for text without a leading number, and 0 is ignored, so the current window stays
  // selected.
  int n = std::atoi(buf);
  if (n != 0) screen.select_window = n;
}

void close_window_command() {
  int task = screen.active_task;
  // The lower bound keeps task 0, the desktop itself, from being killed here. The number was read
  // before the question, so the answer applies to the window that was active when the command was
  // given.
  if (task < 1 || task >= MAX_TASKS) return;
  if (ask_box("Close window?", 1) == 1) killtask(task, 0);
}

void previous_screen_command() {
  watchdog_reset(2);
  terminal_suspend();
  // Waits at most 300 times 100 ms, about 30 seconds. The key that ends the wait is consumed, so
  // it does not reach a window as input.
  for (int i = 0; i < 300; i++) {
    if (key_waiting()) {
      wait_key();
      break;
    }
    sleep_ms(100);
  }
  terminal_resume();
  watchdog_reset(1);
  // The terminal showed other contents meanwhile, so everything has to be painted again.
  screen.redraw_request = 1;
  screen.select_window = active_number();
}

void about_box(int seconds) { message("About", about_lines, seconds); }

// Option letters of a text (letters after a "-"; bit n for "A" + n).
uint32_t option_letters(const char* text) {
  // A space ends an option group: "-AC" gives bits 0 and 2, that is 5, while "-A C" gives 1. Null
  // or a text without "-", such as "Tasks", gives 0.
  uint32_t set = 0;
  bool on = false;
  for (; text && *text; text++) {
    if (*text == '-') on = true;
    else if (*text == ' ') on = false;
    else if (on && std::isalpha(static_cast<unsigned char>(*text)))
      set |= 1u << (std::toupper(static_cast<unsigned char>(*text)) - 'A');
  }
  return set;
}

struct LoginSlot {   // the offset of a login window, taken back however it ends
  LoginSlot() { ++login_window_count; }
  ~LoginSlot() { --login_window_count; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Keys

int window_select_for_key(uint16_t key) {
  // A non-zero low byte means the key carries a character; function keys have just a scan code in
  // the high byte. 0x3B00 (F1) gives 1, 0x4400 (F10) gives 10.
  if (key & 0xFF) return 0;
  int scan = key >> 8;
  if (scan >= 0x3B && scan <= 0x44) return scan - 0x3B + 1;
  return 0;
}

// Shift, Ctrl and Alt with F1..F10 give 11..20, 21..30 and 31..40: Ctrl-F3 is 0x6000, so 21 + 0x60
// - 0x5E = 23. Digits and letters give their ASCII codes, which lie above 40, so the ranges cannot
// collide. 0 means no command.
int desktop_command_for_key(uint16_t key) {
  if (key & 0xFF) return 0;
  int scan = key >> 8;
  if (scan >= 0x54 && scan <= 0x5D) return 11 + scan - 0x54;
  if (scan >= 0x5E && scan <= 0x67) return 21 + scan - 0x5E;
  if (scan >= 0x68 && scan <= 0x71) return 31 + scan - 0x68;
  if (scan >= 0x78 && scan <= 0x80) return '1' + scan - 0x78;
  if (scan == 0x81) return '0';
  // Scan codes follow the keyboard rows, not the alphabet, so each letter's code is compared in
  // turn.
  for (int c = 'A'; c <= 'Z'; c++)
    if (scan_code_of(c) == scan) return c;
  return 0;
}

// A function key number and its Alt letter share one case; a new shortcut needs its code here as
// well as a line in about_lines. Unknown codes do nothing.
void desktop_do_command(int code) {
  Window* aw = active_window();
  switch (code) {
    case 23: case 'L':
      login_command();
      break;
    case 25: case 'Z':
      if (aw && aw->number != 0) win_zoom_move(aw->number, 0);
      break;
    case 26: case 'N':
      screen.select_window = active_number() + 1;
      break;
    case 27: case 'R':
      if (aw && aw->number != 0) win_zoom_move(aw->number, 1);
      break;
    case 33: case 'C':
      close_window_command();
      break;
    case 35: case 'D':
      previous_screen_command();
      break;
    case '0': case 'W':
      window_number_command();
      break;
    case 'S':
      screensaver_check(1);
      break;
    case 'X':
      if (ask_box("Mailbox shutdown?", 1) == 1) request_shutdown("alt-x pressed");
      break;
    case 'K':
      // Ends the program at once, without the orderly shutdown.
      if (ask_box("End program at once, without shutdown?", 0) == 1) exit_flag = 1;
      break;
    case 11: case 'H': case 'A':
      about_box(0);
      break;
    case 'U':
      create_task(TF_WINDOW, 0, users_window, "Users");
      break;
    case 'T':
      create_task(TF_WINDOW, 0, tasks_window, "Tasks");
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Tasks

void desktop_task(char*) {
  note_function("desktop");
  // The result is not needed for directories that exist already; mkdir then just fails and leaves
  // them as they are.
  for (const char* d : work_dirs) ::mkdir(d, 0755);
  params.tracelevel = 0;
  Window* w = task_window();
  if (w) {
    w->left = 0;
    w->top = 0;
    w->right = static_cast<uint8_t>(screen.cols - 1);
    w->bottom = static_cast<uint8_t>(screen.rows - 1);
    w->redraw = background_redraw;
    wopen(w);
    background_redraw(w, 1);
  }
  create_task(TF_WINDOW, 0, monitor_task, "Monitor");
  create_task(TF_WINDOW, 0, console_task, "Console");
  create_task(TF_SESSION | TF_WINDOW | TF_ACTIVE, 0, sysop_task, "Sysop");
  cpu_measure();
  if (!opt_novideo) about_box(5);
  // Set after the start-up steps, so other tasks see -1 until the loop is about to run.
  desktop_task_id = current_task;
  while (!shutdown_flag) {
    // A key that sets a command wakes the task; else it looks again when
    // the screen saver is due, and at least once a minute for the health
    // check (this platform has no device that reports one by itself).
    unsigned wait = 60000;
    if (!opt_novideo && params.crtsave && !screen.blanked) {
      int64_t left = screen.blank_time - int64_t(::time(nullptr));
      // With 10 seconds left the wait is 10100 ms; the extra 100 ms carries it past the second in
      // which the saver falls due. An overdue time gives 100 ms, a distant one 60000.
      wait = unsigned(std::clamp<int64_t>(left * 1000 + 100, 100, 60000));
    }
    sleep_ms(wait);
    if (desktop_command) {
      int code = desktop_command;
      desktop_do_command(code);
      // Cleared after the command has run, so desktop_command stays non-zero while its dialog is
      // open.
      desktop_command = 0;
    }
    screensaver_check(0);
    health_check();
  }
  // The background stays until the program ends.
  while (!exit_flag) sleep_ms(60000);
  desktop_task_id = -1;
}

// Found by name among the non-popup windows; null as long as no such window exists, so callers
// must check.
Window* monitor_window() {
  for (auto* w : screen.window_table)
    if (w && !w->popup && std::strcmp(w->name, "Monitor") == 0) return w;
  return nullptr;
}

void monitor_task(char*) {
  note_function("monitor_task");
  preparewin_at(0, 1, 30, screen.rows / 3, win_redraw, "Monitor", screen.rows * 50);
  // The window only holds what the monitor shows; nothing to do here.
  while (!exit_flag) sleep_ms(60000);
}

void console_task(char*) {
  note_function("console_task");
  preparewin_at(30, 0, screen.cols - 1, screen.rows / 3, win_redraw, "Console", screen.rows * 30);
  bool shown = false;
  int64_t last_second = -1;
  // Registers this task as the one to wake for new ring data; the call with -1 at the end
  // withdraws it.
  console_ring_reader(current_task);
  while (!exit_flag) {
    // A negative value means the ring is empty. Output is drained completely before the task
    // sleeps or touches the clock.
    int c = console_ring_get();
    if (c >= 0) {
      if (c != '\r') win_putc(c);
      shown = true;
      continue;
    }
    // A trace put into the ring wakes the task; else it paints the clock
    // at the next second (without a screen once a second, for the watchdog).
    if (shown) {
      // After output it looks again soon, since more may follow. Once a round brings nothing, it
      // sleeps to the next full second: at 250 ms past, for 750 ms.
      sleep_ms(22);
    } else {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      sleep_ms(opt_novideo ? 1000u : unsigned(1000 - ts.tv_nsec / 1000000));
    }
    shown = false;
    watchdog_reset(1);
    // Box time is UTC; format_date shows it in the box's local time.
    int64_t now = utcnow();
    if (now != last_second) {
      last_second = now;
      Window* w = task_window();
      if (w && w->is_open && w->width > 16) {
        // The clock's colour tells whether this window is active; it follows a change at the next
        // repaint, when the second has moved on.
        int attr = screen.palette[screen.active_task == current_task ? 5 : 6];
        char text[24];
        std::snprintf(text, sizeof text, " %s ", format_date(now, 4));
        put_text_w(w, 2, 0, attr, text);
      }
    }
  }
  console_ring_reader(-1);
}

void sysop_task(char*) {
  note_function("mbwindows");
  preparewin_at(0, screen.rows / 3, screen.cols - 1, screen.rows - 1, win_redraw, "Sysop", screen.rows * 60);
  mbmainbegin();
  console_login_loop(task_window());
}

// Takes two words of at most 9 characters and skips the rest of a longer first word: "ABCDEFGHIJKL
// XY" gives "ABCDEFGHI" and "XY". If callsign_ok refuses the first word, the sysop's call is used;
// the second goes to desktop_session either way.
void login_window(char* text) {
  note_function("login_window");
  char word[10] = {}, second[10] = {}, call[10] = {};
  const char* p = text ? text : "";
  while (*p == ' ') p++;
  int n = 0;
  while (*p && *p != ' ' && n < 9) word[n++] = *p++;
  while (*p && *p != ' ') p++;
  while (*p == ' ') p++;
  n = 0;
  while (*p && *p != ' ' && n < 9) second[n++] = *p++;
  char upper[10] = {};
  if (callsign_ok(word, upper))
    std::snprintf(call, sizeof call, "%s", upper);
  else
    std::snprintf(call, sizeof call, "%s", params.sysopcall);
  LoginSlot slot;
  // The slot is counted before this read, so the first login window gets offset 1 and lies one
  // column right of and one row below the Sysop window's corner.
  int k = login_window_count;
  preparewin_at(k, screen.rows / 3 + k, screen.cols - 1, screen.rows - 1, win_redraw, call, 3000);
  win_putc('\n');
  desktop_session(call, "Console", second);
  wclose();
}

void users_window(char* name) {
  note_function("users_window");
  int remembered = screen.active_task;
  preparewin_at(0, 2, 29, screen.rows / 3, win_redraw, name && *name ? name : "Users", 400);
  // Gives the focus back to the task that had it before this window was prepared, so opening the
  // list does not take over the keyboard.
  activate_task_window(remembered);
  while (!shutdown_flag) {
    sleep_ms(534);
    // Fetched anew each round, because the window may have gone during the sleep; the task then
    // ends.
    Window* w = task_window();
    if (!w) break;
    win_clear_text(w);
    // A width of 28 gives 27 / 9 = 3, so list_sessions gets 5. The lower limit of 1 covers windows
    // too narrow for one entry.
    int per_line = std::max(1, (w->width - 1) / 9);
    list_sessions(per_line + 2);
    w->changed = 1;
  }
  wclose();
}

void tasks_window(char* options) {
  note_function("tasks_window");
  // The options are evaluated once, so the same letters apply to every refresh.
  uint32_t letters = option_letters(options);
  if (current) std::snprintf(current->name, sizeof current->name, "Tasks");
  int remembered = screen.active_task;
  preparewin_at(0, 3, 79, screen.rows / 3, win_redraw, "Tasks", 2000);
  activate_task_window(remembered);
  while (!shutdown_flag) {
    sleep_ms(492);
    Window* w = task_window();
    if (!w) break;
    win_clear_text(w);
    win_putc_to(w, '\n');
    win_write(w, listprocess(letters).c_str());
    // Marked after the new list is complete, so the change covers both the clearing and the text.
    w->changed = 1;
  }
  wclose();
}

}  // namespace qb
