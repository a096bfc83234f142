/*
 * Turns a template into text character by character: expand_macros copies plain characters and
 * hands the letter after a "%" to chartomakro, which takes the value from the session, the
 * parameters or the running system. Inserted text is not scanned again, so a "%" inside a user's
 * name stays as it is. The session may be null; session values then come out empty or as a neutral
 * default.
 */
#include "store/macros.h"

#include <cstdio>
#include <cstring>

#include "config/params.h"
#include "core/box.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "store/index.h"

namespace qb {

namespace {

// The length is bounded by the field, so a call that fills it without a terminating zero is still
// read correctly.
std::string boxcall_text() {
  return std::string(params.boxcall, strnlen(params.boxcall, sizeof params.boxcall));
}

int logged_in_sessions() {
  int n = 0;
  for (TaskSlot* t : task_table)
    if (t && t->session && t->session->logged_in) n++;
  return n;
}

std::string unchanged(char c) { return std::string("%") + c; }

}  // namespace

std::string chartomakro(char c, SessionContext* s) {
  char buf[96];
  buf[0] = 0;
  switch (c) {
    case '%': return "%";
    case 'a':
      std::snprintf(buf, sizeof buf, "%d", cpu_load_percent());
      return buf;
    case 'b': return s ? std::string(s->board) : std::string();
    case 'c': return s ? std::string(s->call) : std::string();
    case 'd': return format_date(utcnow(), 2);
    case 'e':
    case 'k':   // entries of the check list
      std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(check_entries()));
      return buf;
    case 'f':
      std::snprintf(buf, sizeof buf, "%d", link_buffers->free_buffers() / 3);
      return buf;
    case 'h':
      std::snprintf(buf, sizeof buf, "%d", s ? static_cast<int>(s->user.helplevel) : 0);
      return buf;
    case 'i': return s ? std::string(format_date(s->logintime, 4)) : std::string();
    case 'j': return (s && s->sysop) ? "#" : ">";
    case 'l': {
      int64_t t = s ? s->user.lastlogin : 0;
      // A time of 0, also used for a null session, gives a word instead of a date.
      return t ? std::string(format_date(t, 12)) : std::string("Never");
    }
    case 'm': return boxcall_text();
    case 'n': {
      return s ? std::string(s->user.name) : std::string();
    }
    case 'o': std::snprintf(buf, sizeof buf, "%d", logged_in_sessions()); return buf;
    case 'p': return s ? std::string(durationstr(s->cpu_ticks, 3)) : std::string();
    case 'r': return "\n";
    case 's': return free_mem_text(0);
    case 't': return format_date(utcnow(), 4);
    case 'u': return durationstr(utcnow() - start_time, 0);
    case 'v': return QB_VERSION;
    case 'w':
      if (!s) return "";
      std::snprintf(buf, sizeof buf, "%ld Bytes", static_cast<long>(s->bytes_rx) + static_cast<long>(s->bytes_tx));
      return buf;
    default: return unchanged(c);
  }
}

std::string expand_macros(const char* tmpl, SessionContext* s) {
  constexpr size_t LIMIT = 79;
  std::string out;
  for (const char* p = tmpl; p && *p; p++) {
    std::string piece;
    if (*p == '%') {
      // A "%" at the very end stands for itself; stepping on to the terminator here would let the
      // loop run past it.
      if (!p[1]) piece = "%";
      else piece = chartomakro(*++p, s);
    } else {
      piece = std::string(1, *p);
    }
    // A piece goes in whole or not at all, and the first that does not fit ends the expansion:
    // after 75 characters a 10-character value leaves the result at 75.
    if (out.size() + piece.size() > LIMIT) break;
    out += piece;
  }
  return out;
}

}  // namespace qb
