// Talk lines, conversation mode, WALL, the queue of waiting lines and the
// box's new-mail notices.
#include "session/convers.h"

#include <cctype>
#include <cstring>
#include <set>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "core/trace.h"
#include "session/interpreter.h"
#include "store/listing.h"
#include "store/reading.h"

namespace qb {

namespace {

// Past the blanks at the start of a text.
char* lead(char* p) {
  while (*p == ' ') p++;
  return p;
}

// Null when no task is running or the task has no session, so callers test the result before using
// it.
SessionContext* sess() { return current ? current->session : nullptr; }

void upper_in_place(char* t) {
  // The cast matters because toupper is undefined for negative values, which a plain char above
  // 127 can have.
  for (; *t; t++) *t = static_cast<char>(std::toupper(static_cast<unsigned char>(*t)));
}

// The blocks queued by mail_notice that have not been shown yet. A block is
// a notice only when it is listed here and carries the notice form; a talk
// line can never carry it (control characters never reach the queue), so a
// freed block whose address is reused is never mistaken for one.
std::set<const ConvMessage*>& notice_blocks() {
  // One set serves every task and holds addresses only. The blocks belong to their session's
  // queue, so an entry must be erased before its block is freed.
  static std::set<const ConvMessage*> blocks;
  return blocks;
}

// Walks to the last queued block, or gives null for an empty queue. mail_notice uses it to find
// the block that convin has just queued.
ConvMessage* queue_tail(SessionContext* s) {
  ConvMessage* m = s->conv_head;
  while (m && m->next) m = m->next;
  return m;
}

// Having no task or no input device counts as gone. Devices other than a link never do, and a link
// is gone once its device is missing or no longer connected.
bool link_gone() {
  if (!current) return true;
  if (current->input_device == DEV_NONE) return true;
  if (current->input_device != DEV_LINK) return false;
  LinkDevice* d = link_device(current->channel);
  return !d || !d->connected();
}

bool logged_in_as(const char* call) { return count_sessions(call, 0, 0) != 0; }

}  // namespace

// Cleans the text, cuts it into lines and hands each line to every matching session through
// convin. Returns the result of the last convin call, or 0 when no session matched, which
// talk_report shows as not logged on.
int mbtalk(const char* from_in, const char* to_in, const char* text_in) {
  note_function("mbtalk");
  char from[16], to[16];
  format_cut(from, sizeof from, "%s", from_in ? from_in : "");
  format_cut(to, sizeof to, "%s", to_in ? to_in : "");
  upper_in_place(from);
  upper_in_place(to);
  // Talk text is plain text: control characters (line ends, Ctrl-A, escape
  // sequences) never reach another session's queue.
  std::string text;
  for (const char* p = text_in ? text_in : ""; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 32 && c != 127) text += static_cast<char>(c);
  }
  bool all = std::strcmp(to, "ALL") == 0;
  int result = 0;
  bool first = true;
  size_t start = 0;
  // The first flag forces one pass even for an empty text, so the addressee is still looked up and
  // the result stays meaningful.
  while (first || start < text.size()) {
    std::string rest = text.substr(start);
    std::string piece;
    // Up to 80 characters go out uncut. Longer text is split at the last blank at or before index
    // 79, and that blank is dropped. With 100 characters and a blank at 70, the first piece is
    // characters 0 to 69, start becomes 71 and the remaining 29 follow as the second piece.
    if (rest.size() >= 81) {
      size_t i = 79;
      while (i >= 1 && rest[i] != ' ') i--;
      if (i >= 1) {
        piece = rest.substr(0, i);
        start += i + 1;
      } else {
        piece = rest.substr(0, 79);
        start += 80;
      }
    } else {
      piece = rest;
      start = text.size();
    }
    for (int id = 0; id < MAX_TASKS; id++) {
      TaskSlot* t = task_table[id];
      // Skipping the running task keeps a line to ALL from coming back to its sender.
      if (!t || t == current || !t->session) continue;
      if (!all && std::strcmp(t->session->call, to) != 0) continue;
      result = convin(id, t->session, from, piece.c_str(), first ? 1 : 0);
    }
    first = false;
  }
  return result;
}

void talk_report(int result, const char* name_in) {
  char name[24];
  format_cut(name, sizeof name, "%s", name_in ? name_in : "");
  upper_in_place(name);
  // Warns only at exactly 10 and 15 pending lines and from 20 upwards. Other positive results,
  // such as 3 or 12, print nothing, so normal talk is not interrupted.
  if (result == 0) putf("*** %s: user not logged on.\n", name);
  else if (result == 10 || result == 15) putf("*** %s: %d lines pending.\n", name, result);
  else if (result >= 20) putf("*** %s: too many lines pending.\n", name);
}

void mail_notice(const char* to, const char* text) {
  note_function("mail_notice");
  // Zero-filled, and at most 60 characters are copied, so the text is always terminated.
  char clean[64] = {};
  int n = 0;
  for (const char* p = text ? text : ""; *p && n < 60; p++)
    if (static_cast<unsigned char>(*p) >= 32) clean[n++] = *p;
  for (int id = 0; id < MAX_TASKS; id++) {
    TaskSlot* t = task_table[id];
    if (!t || !t->session || std::strcmp(t->session->call, to) != 0) continue;
    // The Ctrl-A sender is what marks the block as a notice, since mbtalk strips that character
    // from talk text. Unlike mbtalk, this loop also serves the running task's own session.
    int pos = convin(id, t->session, "\x01", clean, 1);
    if (pos >= 1 && pos <= 19)
      if (ConvMessage* m = queue_tail(t->session)) notice_blocks().insert(m);
  }
}

bool is_box_notice(const ConvMessage* m) {
  return m && notice_blocks().count(m) && m->text[0] == '*' && m->text[1] == '\x01';
}

bool show_pending_lines(int newline_first) {
  SessionContext* s = sess();
  if (!s) return false;
  bool any = false;
  while (ConvMessage* m = s->conv_head) {
    // Unhooked before it is shown, so the cmd_dir call below never finds this block still queued.
    s->conv_head = m->next;
    any = true;
    if (newline_first) {
      putf("\n");
      newline_first = 0;
    }
    // Must be tested before the erase, because the test itself needs the entry in the set.
    bool notice = is_box_notice(m);
    notice_blocks().erase(m);
    if (!notice) {
      size_t len = std::strlen(m->text);
      if (len && m->text[len - 1] == '\n') m->text[len - 1] = 0;
      puts_text(m->text);
      putf("\n");
    } else {
      char word[16] = {};
      long number = -1;
      char* p = m->text + 5;
      p = getword(p, word, 10);
      number = getnumber(p);
      if (word[0] && number >= 0) {
        putf("*SYSTEM*: ");
        putf(ms(Msg::NewMailFrom), word, static_cast<int>(number));
        // The listing works on the session's current board, so that is set to the user's own call
        // first. A notice carrying number 12 thus lists 12 there.
        format_cut(s->board, sizeof s->board, "%s", s->call);
        putf("\n");
        s->opt_kind = 0;
        char arg[16];
        format_cut(arg, sizeof arg, "%ld", number);
        cmd_dir(*s, arg);
      }
    }
    t_free(m);
  }
  return any;
}

void talk_command(char* argument, const char* word) {
  note_function("talk_command");
  SessionContext* s = sess();
  if (!s) return;
  auto* buffer = static_cast<char*>(t_malloc(300, "conv"));
  if (!buffer) return;
  // The argument is split in place at its first blank. With text after it, one message is sent;
  // without, conversation mode starts.
  char* target = lead(argument);
  char* text = nullptr;
  if (char* b = std::strchr(target, ' ')) {
    *b = 0;
    text = b + 1;
  }
  char partner[16];
  format_cut(partner, sizeof partner, "%s", target);
  upper_in_place(partner);
  int activity_before = s->activity_code;
  s->activity_code = ACT_CONVERS;
  if (!logged_in_as(partner) && std::strcmp(partner, "ALL") != 0) {
    if (callsign_ok(partner)) talk_report(0, partner);
    else putf(ms(Msg::TalkNeedsCall), word);
  } else if (text) {
    talk_report(mbtalk(s->call, partner, text), word);
  } else {
    putf(ms(Msg::ConversWith), word, partner);
    bool ended = false;
    // Polls both directions in turn: queued lines are shown first, then at most one input line is
    // handled per round.
    while (!ended && !link_gone() && !shutdown_flag && !s->quit_code) {
      show_pending_lines(0);
      if (input_waiting()) {
        // Cleared first so that a read that delivers nothing leaves an empty line, which is
        // ignored below.
        buffer[0] = 0;
        read_line(buffer, 299, 1);
        char* line = buffer;
        if (line[0] == '!') {
          execute_command(line + 1, 0);
          putf(ms(Msg::ConversWith), word, partner);
          note_command(strformat("%s %s", word, partner).c_str());
          // The command may have set its own activity code, so the conversation state is put back.
          s->activity_code = ACT_CONVERS;
        } else if (line[0] == '/') {
          char k = static_cast<char>(std::toupper(static_cast<unsigned char>(line[1])));
          if (k == 'B' || k == 'Q') {
            putf(ms(Msg::ConversEnded), word);
            ended = true;
          } else if (k == 'C' || k == 'M' || k == 'S' || k == 'T') {
            char* b = std::strchr(line, ' ');
            if (!b) {
              putf(ms(Msg::ConversWith), word, partner);
            } else {
              // Two words after the slash command send a single line and keep the partner: "/T
              // N0CALL hello". One word, "/T N0CALL", makes that call the new partner if it is
              // logged in.
              char* x = lead(b + 1);
              if (char* b2 = std::strchr(x, ' ')) {
                *b2 = 0;
                char to[8];
                format_cut(to, sizeof to, "%.6s", x);
                upper_in_place(to);
                if (logged_in_as(to) || std::strcmp(to, "ALL") == 0) talk_report(mbtalk(s->call, to, b2 + 1), word);
                else talk_report(0, to);
              } else {
                char to[16];
                format_cut(to, sizeof to, "%s", x);
                upper_in_place(to);
                if (logged_in_as(to) || std::strcmp(to, "ALL") == 0) {
                  format_cut(partner, sizeof partner, "%s", to);
                  putf(ms(Msg::ConversWith), word, partner);
                  note_command(strformat("%s %s", word, partner).c_str());
                } else {
                  talk_report(0, to);
                }
              }
            }
          } else if (k == 'U' || k == 'W') {
            list_sessions(1);
          } else {
            putf("/Quit /Bye /User /Who /Talk /Msg /Chat /Send !<cmd>\n");
          }
        } else if (line[0]) {
          talk_report(mbtalk(s->call, partner, line), word);
        }
      }
      flush_output();
      set_timeouts(params.usrtimeout);
      // The pause keeps the polling loop from spinning while neither side is typing.
      sleep_ms(152);
    }
  }
  // Every path after the allocation ends here, so the buffer is freed and the former activity code
  // restored exactly once.
  t_free(buffer);
  s->activity_code = activity_before;
}

}  // namespace qb
