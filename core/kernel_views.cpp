// The process list of the status commands.
#include <cstring>
#include <string>

#include "core/box.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"

namespace qb {

namespace {
// Bit 0 stands for 'A', the same numbering parse_options uses, so 'T' tests bit 19. The letter
// must be a capital, since a lowercase one would shift by 32 or more.
bool opt(uint32_t options, char c) { return (options >> (c - 'A')) & 1; }

// The result is six characters wide in each unit, like the Bytes column, and division rounds down:
// 9999 gives "9999  ", 10000 gives "   9k " and 10240000 gives "   9M ".
std::string bytes_text(uint32_t n) {
  if (n <= 9999) return strformat("%4lu  ", static_cast<unsigned long>(n));
  if (n <= 10239999) return strformat("%4luk ", static_cast<unsigned long>(n / 1024));
  return strformat("%4luM ", static_cast<unsigned long>(n / 1048576));
}

bool busy_activity(int a) { return !(a == 0 || a == 1 || a == 4 || a == 6 || (a >= 8 && a <= 13)); }
}  // namespace

std::string listprocess(uint32_t options) {
  note_function("listprocess");
  bool T = opt(options, 'T'), A = opt(options, 'A'), K = opt(options, 'K'), N = opt(options, 'N'),
       M = opt(options, 'M'), U = opt(options, 'U'), D = opt(options, 'D'), C = opt(options, 'C'),
       R = opt(options, 'R'), B = opt(options, 'B'), W = opt(options, 'W'), S = opt(options, 'S');
  std::string out = "Task ";
  if (T) out += "TP ";
  if (A) out += "Event  Kdeb ";
  out += " CPUt Create Input Name    ";
  if (K) out += "Killt ";
  if (N) out += "User ID       ";
  if (M) out += "Mycall   ";
  if (U) out += "Uplink    ";
  if (D) out += "Downlink       ";
  if (C) out += "Bytes ";
  if (R) out += "Board   ";
  if (!M && !R && !U) out += " ";
  out += " Command\n";
  out += std::string(79, '-') + "\n";
  // Room left for the command in a 79-character row. With no options the columns before it take 34
  // characters and leave 45; T adds three and leaves 42. M prints nine characters but costs eight,
  // because it also drops the single blank written when M, R and U are all off.
  int width = T ? 42 : 45;
  if (A) width -= 12;
  if (K) width -= 6;
  if (N) width -= 14;
  if (M) width -= 8;
  if (U) width -= 10;
  if (D) width -= 14;
  if (C) width -= 6;
  if (R) width -= 8;
  SessionContext* viewer = current ? current->session : nullptr;
  int64_t now = utcnow();
  for (TaskSlot* t : task_table) {
    // Without B, tasks that have no session are left out. With B, s can be null from here on, so
    // the session columns below test it and print blanks of the same width.
    if (!t || (!t->session && !B)) continue;
    SessionContext* s = t->session;
    char mark = ' ';
    if (s && s->sysop)
      mark = 's';
    else if (s && s->privileged && viewer && viewer->sysop)
      mark = 'p';
    out += strformat("%c%3d ", mark, t->id);
    if (T) out += strformat("%2d ", t->channel);
    if (A) {
      std::string ev = t->state == TS_READY ? "slice"
                       : t->state == TS_SLEEP ? std::to_string(t->delay)
                       : t->state == TS_KEY   ? "kbhit"
                                              : "other";
      // Flags, window and session run together: flags 3 with a window and no session prints "
      // 310".
      out += strformat("%-6s%3d%d%d ", ev.c_str(), t->flags, t->window ? 1 : 0, s ? 1 : 0);
    }
    out += strformat("%5s ", durationstr(t->cpu_ticks, 2));
    out += strformat("%6s", durationstr(now - t->created, 1));
    out += strformat("%6s ", t->last_input ? durationstr(now - t->last_input, 1) : "");
    if (std::strchr(t->name, '.'))
      out += "(system)";
    else
      out += strformat("%-8.8s", t->name);
    // A kill time of 0 means none is set; otherwise the column shows the time still left until it.
    if (K) out += t->kill_time ? strformat("%5s ", durationstr(t->kill_time - now, 1)) : std::string(6, ' ');
    if (N) {
      std::string name;
      char up[16];
      if (callsign_ok(t->name, up)) name = task_services->user_name(up);
      out += strformat("%-14.14s", name.c_str());
    }
    if (M) out += s ? strformat("%-9.9s", s->mycall) : std::string(9, ' ');
    if (U) {
      if (s && (!std::strcmp(s->uplink, "TCP/IP") || !std::strcmp(s->uplink, "HTTP")))
        out += "TCP/IP    ";
      else
        out += s ? strformat("%-9.9s ", s->uplink) : std::string(10, ' ');
    }
    if (D) out += strformat("%-15.15s", t->digi);
    if (C) out += s ? bytes_text(s->bytes_rx + s->bytes_tx) : std::string(6, ' ');
    if (R) {
      const char* b = "";
      // A board path is cut after its first slash to fit eight characters, so "A/B" shows "B";
      // forward sessions leave the column blank.
      if (s && !s->forward) {
        const char* slash = std::strchr(s->board, '/');
        b = slash ? slash + 1 : s->board;
      }
      out += s && !s->forward ? strformat("%-8.8s", b) : std::string(8, ' ');
    }
    if (!M && !R && !U) out += " ";
    // The star marks a task that is ready to run or whose session has a busy activity code, even
    // while that task waits.
    out += (t->state == TS_READY || (s && busy_activity(s->activity_code))) ? "*" : " ";
    if (W)
      out += strformat("%s\n", t->command);
    else
      out += strformat("%.*s\n", width, t->command);
  }
  if (S) {
    out += "Wait:  ";
    for (int id : run_queue_ids()) out += strformat("%d ", id);
    out += "\nStack: ";
    // Covers every occupied slot, including tasks the list above skipped for want of a session.
    for (TaskSlot* t : task_table)
      if (t) out += strformat("%d ", task_stack_depth(t->id));
    out += strformat("(max=%d limit=%d)\n", max_stack_depth, static_cast<int>(TASK_STACK_SIZE));
  }
  out += std::string(79, '-') + "\n";
  return out;
}

}  // namespace qb
