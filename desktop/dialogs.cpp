// The line editor with its history, the window's line reader, and the popup
// dialogs: input box, yes/no question and message box.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/trace.h"
#include "desktop/window.h"
#include "platform/terminal.h"

namespace qb {

namespace {

// Keys come through window_keys(), so a source set with set_window_keys() drives the editor and
// the dialogs as well.
uint16_t next_key() { return window_keys().next(); }
int key_ready() { return window_keys().waiting(); }

void trim_trailing_blanks(char* s) {
  int n = static_cast<int>(std::strlen(s));
  while (n > 0 && s[n - 1] == ' ') s[--n] = 0;
}

// A text row of a popup: a blank before the text and blanks up to the frame.
void popup_row(Window* w, int y, int attribute, const char* text) {
  // The two frame columns are left out. The resize below both pads and cuts, so a long text cannot
  // overwrite the right frame.
  int room = w->width - 2;
  if (room <= 0) return;
  std::string row = std::string(" ") + text;
  row.resize(room, ' ');
  put_text_w(w, 1, y, attribute, row.c_str());
}

}  // namespace

// Edits buffer in place and returns the key that ended the input: 13, 9 or 27. The buffer must
// hold a terminated string and have room for width + 1 bytes. Without a current window it returns
// an empty line and 27.
int editline(int x, int y, int width, char* buffer) {
  Window* w = current_window();
  if (!w) {
    buffer[0] = 0;
    return 27;
  }
  width = std::min(width, w->width - x - 1);
  if (width < 1) width = 1;
  int len = static_cast<int>(std::strlen(buffer));
  if (len > width) len = width;
  // While editing, the buffer is a field of exactly width characters padded with blanks. Drawing
  // it therefore also erases deleted text, and the blanks are trimmed only at the end.
  for (int i = len; i < width; i++) buffer[i] = ' ';
  buffer[width] = 0;
  // A redraw of the window while the editor waits for a key paints this text again. The pointer
  // must be cleared before returning, since the buffer may be a local of the caller.
  w->edit_line = buffer;
  int cur = 0;
  int hist = history.position;
  // Stays true until the first edit or cursor key. A character typed while it is true replaces the
  // preset text instead of being inserted into it.
  bool first = true;
  int result = 13;
  auto load_history = [&]() {
    const char* e = history.entries[hist].data();
    int n = std::min(static_cast<int>(std::strlen(e)), width - 1);
    std::memset(buffer, ' ', width);
    std::memcpy(buffer, e, n);
    cur = std::min(n, width - 1);
  };
  for (;;) {
    win_cursor(x + cur, y);
    put_text(x, y, screen.palette[1], buffer);
    uint16_t key = next_key();
    int lo = key & 0xFF;
    if (lo == 13 || lo == 9 || lo == 27) {
      result = lo;
      break;
    }
    if (lo == 0 || lo == 0xE0) {
      switch (key >> 8) {
        case K_LEFT >> 8:
          if (cur > 0) cur--;
          break;
        case K_RIGHT >> 8:
          if (cur < width - 1) cur++;
          break;
        case K_HOME >> 8:
          cur = 0;
          break;
        case K_END >> 8: {
          int n = width;
          while (n > 0 && buffer[n - 1] == ' ') n--;
          cur = std::min(n, width - 1);
          break;
        }
        case K_DELETE >> 8:
          // cur is at most width - 1, so the count never goes below zero. At the last column
          // nothing moves and only the blank is written.
          std::memmove(buffer + cur, buffer + cur + 1, width - cur - 1);
          buffer[width - 1] = ' ';
          break;
        case K_UP >> 8:
          // Adding HISTORY_SIZE - 1 steps back one entry without going negative: from 0 it reaches
          // the last slot.
          hist = (hist + HISTORY_SIZE - 1) % HISTORY_SIZE;
          load_history();
          break;
        case K_DOWN >> 8:
          // history.position is the slot to be written next, so having come back to it means there
          // is no newer line, and the field is emptied.
          if (hist == history.position) {
            std::memset(buffer, ' ', width);
            cur = 0;
          } else {
            hist = (hist + 1) % HISTORY_SIZE;
            load_history();
          }
          break;
        default:
          continue;   // other extended keys are ignored
      }
      first = false;
      continue;
    }
    if (lo == 8) {
      if (cur > 0) {
        cur--;
        std::memmove(buffer + cur, buffer + cur + 1, width - cur - 1);
        buffer[width - 1] = ' ';
      }
      first = false;
      continue;
    }
    if (lo == 25) {
      std::memset(buffer, ' ', width);
      cur = 0;
      first = false;
      continue;
    }
    if (first) {
      std::memset(buffer, ' ', width);
      cur = 0;
      first = false;
    }
    // Opens a gap at the cursor. The field keeps its width, so the character in the last column
    // drops out.
    std::memmove(buffer + cur + 1, buffer + cur, width - cur - 1);
    buffer[cur] = static_cast<char>(lo);
    if (cur < width - 1) cur++;
  }
  trim_trailing_blanks(buffer);
  win_cursor(0, CURSOR_HIDDEN);
  if (buffer[0]) {
    // Every non-empty line is stored, also after Escape, and in a full ring it overwrites the
    // oldest entry.
    std::snprintf(history.entries[history.position].data(), HISTORY_LEN + 1, "%s", buffer);
    history.position = (history.position + 1) % HISTORY_SIZE;
  }
  w->edit_line = nullptr;
  return result == 27 ? 27 : (result == 9 ? 9 : 13);
}

// Reads a line in the task's own window, even when a popup is current, and then writes it into
// that window's text as if it had been printed. Without strip the result ends in a newline.
int inputline_win(char* out, int maxlen, int strip) {
  note_function("inputline_win");
  win_flush();
  out[0] = 0;
  Window* w = task_window();
  if (!w) return 1;
  // One place is kept for the newline: maxlen 80 without strip gives 79 characters, the newline
  // and the final zero, 81 bytes in out.
  int width = std::abs(maxlen) - (strip ? 0 : 1);
  width = std::clamp(width, 1, 255);
  char buf[256] = {};
  Window* saved = current_window();
  // editline works on the current window, so the task window is made current for the call and the
  // former one is put back afterwards.
  set_current_window(w);
  editline(w->column, w->rows_used, width, buf);
  set_current_window(saved);
  std::snprintf(out, static_cast<size_t>(width) + 1, "%s", buf);
  win_write(w, out);
  win_putc_to(w, '\n');
  if (w->redraw && w->is_open) {
    Window* cw = current_window();
    set_current_window(w);
    if (w->redraw(w, 1)) w->changed = 0;
    set_current_window(cw);
  }
  if (!strip) std::strcat(out, "\n");
  return 1;
}

int inputwin(const char* title, const char* prompt, char* buffer, int maxlen) {
  if (maxlen > 40) {
    emit_trace(4, "inputwin", "maxlen %d", maxlen);
    return 27;
  }
  // Four columns more than the field: with maxlen 40 the box is 44 wide, and the field starting at
  // column 2 keeps its full 40 characters.
  Window* p = boxwopen(20, 10, maxlen + 4, 7);
  if (!p) return 27;
  win_fill(screen.palette[8]);
  win_frame(screen.palette[7], title);
  popup_row(p, 2, screen.palette[8], prompt);
  int key = editline(2, 4, maxlen, buffer);
  boxwclose();
  return key;
}

// Returns 1 for yes, 0 for no and 27 for Escape or when no box could be opened, so a caller must
// not test the result for non-zero alone.
int ask_box(const char* text, int default_answer) {
  int len = static_cast<int>(std::strlen(text));
  // The text gets 9 more characters from the format, one blank in front, one column for the cursor
  // and two for the frame: 13 in all.
  Window* p = boxwopen(20, 10, len + 13, 5);
  if (!p) return 27;
  win_fill(screen.palette[7]);
  win_frame(screen.palette[7], "Message");
  char line[256];
  std::snprintf(line, sizeof line, "%s  (Y/N) %c", text, default_answer ? 'Y' : 'N');
  popup_row(p, 2, screen.palette[8], line);
  win_cursor(2 + static_cast<int>(std::strlen(line)), 2);
  int answer = -1;
  while (answer < 0) {
    uint16_t key = next_key();
    int c = std::toupper(key & 0xFF);
    if (c == 13)
      answer = default_answer ? 1 : 0;
    else if (c == 27)
      answer = 27;
    else if (c == 'Y' || c == 'J' || c == 'O')
      answer = 1;
    else if (c == 'N')
      answer = 0;
  }
  boxwclose();
  screen.cursor_visible = false;
  return answer;
}

void message(const char* title, const char* const* lines, int seconds) {
  int n = 0, longest = 0;
  // The list ends at a null pointer or at an empty string, so an empty line cannot be shown in the
  // middle.
  for (; lines[n] && lines[n][0]; n++) longest = std::max(longest, static_cast<int>(std::strlen(lines[n])));
  if (longest / 2 > 38 || n / 2 > 10) {
    emit_trace(4, "message", "size x=%d y=%d", longest, n);
    return;
  }
  // Centres the box around column 38 and row 10: three lines of at most 20 characters give x 28, y
  // 9, width 24 and height 9.
  Window* p = boxwopen(38 - longest / 2, 10 - n / 2, longest + 4, n + 6);
  if (!p) return;
  win_fill(screen.palette[7]);
  win_frame(screen.palette[7], title);
  for (int i = 0; i < n; i++) popup_row(p, 2 + i, screen.palette[8], lines[i]);
  if (seconds) {
    // Eight naps of 127 ms make about one second, and a key is noticed between them. It is taken
    // out of the queue so that it does not reach the window behind.
    for (int i = 0; i < seconds * 8; i++) {
      sleep_ms(127);
      if (key_ready()) {
        next_key();
        break;
      }
    }
  } else {
    // The upper limit keeps the five characters inside the frame: in a box 24 wide they start at
    // column 18 at most and end at 22.
    int x = std::clamp(38 - p->left, 1, std::max(1, p->width - 6));
    put_text(x, n + 3, screen.palette[13], "<ESC>");
    next_key();
  }
  boxwclose();
}

void message_line(const char* text) {
  const char* lines[] = {text, ""};
  message("", lines, 0);
}

}  // namespace qb
