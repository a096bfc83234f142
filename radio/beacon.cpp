// The mail beacon, the sysop's beacon text, the DIR USERS list and the node
// configuration upload.
#include "radio/beacon.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/users.h"
#include "radio/logind.h"
#include "session/login.h"
#include "store/index.h"
#include "store/macros.h"

namespace qb {

namespace {

constexpr size_t HEADER_SOURCE = 150;   // characters of "beachead.qxf" taken
constexpr size_t HEADER_MAX = 2900;     // the header with its macros stays below
constexpr size_t FRAME_CLOSE = 220;     // a frame text is closed at a line boundary past this
constexpr size_t LINE_CLOSE = 243;      // a line of calls ends once the frame text passes this
constexpr int CALLS_PER_LINE = 11;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns an empty string when the file can't be opened, so the calls then start at the very
// beginning of the first frame text. A macro counts as one source character, because the letter
// after '%' is read without raising taken.
std::string beacon_header(SessionContext* s) {
  std::string h;
  FILE* f = s_fopen("beachead.qxf", "srt");
  if (!f) return h;
  size_t taken = 0;
  int c;
  while (taken < HEADER_SOURCE && (c = std::fgetc(f)) != EOF) {
    ++taken;
    if (c == '%') {
      int m = std::fgetc(f);
      // A '%' that ends the file has no macro letter, so it is kept as plain text.
      if (m == EOF) {
        h += '%';
        break;
      }
      std::string t = chartomakro(static_cast<char>(m), s);
      // An expansion that would reach the limit is dropped whole, while a shorter one after it can
      // still fit.
      if (h.size() + t.size() < HEADER_MAX) h += t;
    } else if (c != '\r') {
      h += static_cast<char>(c);
    }
  }
  s_fclose(f);
  // The line end makes the calls start on a line of their own.
  if (!h.empty() && h.back() != '\n') h += '\n';
  return h;
}

// Bytes the frame texts take in the beacon block (each with its NUL, and
// the closing NUL).
size_t block_size(const std::vector<std::string>& frames) {
  // Starts at 1 for the closing NUL: texts of 100 and 50 bytes give 1 + 101 + 51 = 153.
  size_t n = 1;
  for (const std::string& f : frames) n += f.size() + 1;
  return n;
}

// Whether the user of directory name is announced by the newest entry that
// is left (its message time t).
bool announced(const std::string& name, int64_t t, int64_t limit) {
  // Tested first, since it spares loading the user record for mail that is too old anyway.
  if (t <= limit) return false;
  char call[8];
  if (!callsign_ok(name.c_str(), call)) return false;
  user_t u;
  if (!loaduser(call, u, 0)) return false;
  if (!u.mybbs[0]) return false;
  std::string home = callpart(u.mybbs);
  if (upper(home) != upper(params.boxcall)) return false;
  // A login at or after the message time ends the announcement, even if the mail is still in the
  // list.
  return t > static_cast<int64_t>(u.lastlogin);
}

}  // namespace

int mailbeacon_list(std::vector<std::string>* frames, SessionContext* s) {
  note_function("mailbeacon_list");
  // oldestbeacon is in days: 7 puts the limit 604800 seconds back.
  int64_t limit = utcnow() - static_cast<int64_t>(params.oldestbeacon) * 86400;
  size_t list_start = 0;   // where the calls of the current frame text begin
  int in_line = 0;
  if (frames) {
    frames->clear();
    frames->push_back(beacon_header(s));
    // Remembers where the header ends, so that the later change to upper case leaves the header as
    // written.
    list_start = frames->back().size();
  } else {
    putf(ms(Msg::BeaconMailFor));
  }
  bool show_erased = s && (s->opt_effective & opt_bit('V'));
  int users = 0;
  bool full = false;
  for (const std::string& name : dirsort(params.userpath, 1)) {
    if (full) break;
    std::string path = std::string(params.userpath) + "/" + lower(name) + "/list.qxf";
    FILE* f = s_fopen(path.c_str(), "srb");
    if (!f) continue;
    bool listed = false;
    if (std::fseek(f, 0, SEEK_END) == 0) {
      // The division drops an incomplete line at the end of the index.
      long lines = std::ftell(f) / INDEX_LINE;
      // Runs from the newest entry back to the oldest and stops at the first one that passes both
      // filters.
      for (long i = lines - 1; i >= 0; --i) {
        yield_wait(1);
        uint8_t b[32];
        if (std::fseek(f, i * INDEX_LINE, SEEK_SET) != 0 || std::fread(b, 1, sizeof b, f) != sizeof b) break;
        if (b[14] != '>' && !show_erased) continue;
        // Applies to the beacon alone; DIR USERS still counts such an entry.
        if (frames && std::toupper(b[22]) == 'R') continue;
        if (!frames) {
          listed = true;
        } else {
          char fname[8];
          std::memcpy(fname, b, 7);
          fname[7] = 0;
          listed = announced(name, f2time(fname), limit);
        }
        // The first entry to get here decides for the user. If it is not announced, older ones are
        // not tried.
        break;
      }
    }
    s_fclose(f);
    if (!listed) continue;
    if (!frames) {
      putf("%-7s", name.c_str());
      if (++users % CALLS_PER_LINE == 0) putf("\n");
      continue;
    }
    // The text block keeps its size: users beyond it are not announced.
    if (block_size(*frames) + name.size() + 2 + (in_line == 0 ? 1 : 0) > BEACON_BLOCK) {
      full = true;
      break;
    }
    std::string* cur = &frames->back();
    // A text is closed only between lines, so no line of calls is split over two frames. A header
    // longer than 220 characters therefore goes out as a frame of its own, and the first call
    // opens the next.
    if (cur->size() > FRAME_CLOSE && in_line == 0) {
      std::string head = cur->substr(0, list_start);
      *cur = head + upper(cur->substr(list_start));
      frames->push_back("");
      // push_back may move the strings, so the old pointer must not be used after it.
      cur = &frames->back();
      list_start = 0;
    }
    *cur += name;
    ++users;
    // With six-letter calls, a line starting at 200 characters ends after the seventh call, when
    // the text reaches 248; an early line gets the full eleven.
    if (++in_line == CALLS_PER_LINE || cur->size() > LINE_CLOSE) {
      *cur += '\n';
      in_line = 0;
    } else {
      *cur += ' ';
    }
  }
  if (!frames) {
    if (users % CALLS_PER_LINE) putf("\n");
    return users;
  }
  std::string& last = frames->back();
  // An unfinished line ends in the separating blank, which becomes the line end.
  if (in_line > 0) last.back() = '\n';
  // With any other setting, a beacon without users consists of the header alone.
  if (users == 0 && params.mailbeacon == 1) last += "NONE\n";
  // The loop converts a text when it opens the next one, so the last text is still to be done
  // here.
  last = last.substr(0, list_start) + upper(last.substr(list_start));
  if (frames->size() > 1 && frames->back().empty()) frames->pop_back();
  return users;
}

std::vector<std::string> beacon_destinations(size_t max_chars) {
  std::vector<std::string> out;
  FILE* f = s_fopen("beacon.qxf", "srt");
  if (!f) return out;
  std::string line;
  int c;
  bool more = true;
  while (more) {
    line.clear();
    // Characters beyond max_chars are dropped with the rest of the line.
    while ((c = std::fgetc(f)) != EOF && c != '\n')
      if (c != '\r' && line.size() < max_chars) line += static_cast<char>(c);
    // Tested after the line is read, so a last line without a line end still counts.
    more = c != EOF;
    // Leading blanks are cut after the length limit: with a limit of 69, three blanks leave at
    // most 66 characters.
    size_t a = line.find_first_not_of(' ');
    if (a == std::string::npos) continue;
    out.push_back(line.substr(a));
  }
  s_fclose(f);
  return out;
}

void beacon_job(char*) {
  note_function("beacon_job");
  NamedLock lock("beacon");
  // A second beacon task ends here while another holds the lock.
  if (!lock.held()) return;
  if (params.disable || named_lock_test("purgereorg")) return;
  std::vector<std::string> frames;
  int users = mailbeacon_list(&frames, current ? current->session : nullptr);
  size_t len = 0;
  int lines = 0, sent = 0;
  // With mailbeacon 0 nothing is sent unless a user is listed; the trace below is written either
  // way.
  if (params.mailbeacon != 0 || users != 0) {
    for (const std::string& dest : beacon_destinations(69)) {
      ++lines;
      len = block_size(frames);
      // Works on a copy, so the line ends in frames stay '\n' for the next destination.
      for (std::string text : frames) {
        for (char& ch : text)
          if (ch == '\n') ch = '\r';
        if (send_ui(dest.c_str(), text.c_str())) ++sent;
      }
    }
  }
  emit_trace(0, "mailbeacon", "len=%lu num=%d frames=%d users=%d", static_cast<unsigned long>(len), lines, sent,
             users);
}

void beacon_command(const char* arguments) {
  const char* p = arguments ? arguments : "";
  while (*p == ' ') ++p;
  // Without text the scan runs as a task of its own; given text goes out directly from this
  // command, as typed after the leading blanks.
  if (!*p) {
    create_task(TF_SESSION | TF_JOB, 0, beacon_job, "Beacon");
    putf("Beacon processing started.\n");
    return;
  }
  int n = 0;
  for (const std::string& dest : beacon_destinations(79))
    if (send_ui(dest.c_str(), p)) ++n;
  putf("%d beacon frames sent.\n", n);
}

void cfgflex(char* parameter) {
  note_function("cfgflex");
  char node[30];
  format_cut(node, sizeof node, "%s", parameter ? parameter : "");
  emit_trace(0, "cfgflex", "connect %s", node);
  set_timeouts(1);
  note_command("Connect");
  // Prefers the second entry of mycall, then the first, and falls back to boxcall when the list is
  // empty.
  const char* own = params.mycallcount > 1 ? params.mycall[1] : params.mycallcount ? params.mycall[0] : params.boxcall;
  if (!makeconn(own, node)) return;
  link_bindio();
  SessionContext* s = current ? current->session : nullptr;
  if (s) s->call[0] = 0;
  if (FILE* in = s_fopen("cfgflex.qxf", "lrt")) {
    emit_trace(0, "cfgflex", "sending %s", "cfgflex.qxf");
    note_command("TX cfg_file");
    int n = 0, c;
    while ((c = std::fgetc(in)) != EOF) {
      if (c == '\r') continue;
      flush_input();
      set_timeouts(1);
      yield_wait(2);
      put_char(c);
      // Counts the lines sent, which is the number of "=>" answers awaited below.
      if (c == '\n') ++n;
    }
    // The first of these also ends a last line that had no line end in the file.
    put_char('\n');
    put_char('\n');
    flush_output();
    s_fclose(in);
    emit_trace(0, "cfgflex", "receive %s", "cfgflex.out");
    if (FILE* out = s_fopen("cfgflex.out", "lwt")) {
      note_command("RX cfg_result");
      char line[300];
      // After three lines sent, the third "=>" ends the loop. A line starting with "***" or a lost
      // link ends it early; the line that ends it is still recorded.
      while (n > 0 && !link_lost()) {
        read_line(line, 299, 1);
        if (std::strncmp(line, "=>", 2) == 0) --n;
        if (std::strncmp(line, "***", 3) == 0) n = 0;
        std::fprintf(out, "%s\n", line);
      }
      s_fclose(out);
    }
  }
  note_command("Delay");
  // Keeps the link for up to 100 * 226 ms, about 22.6 seconds, discarding late input before the
  // logout.
  for (int i = 0; i < 100 && !link_lost(); ++i) {
    sleep_ms(226);
    flush_input();
  }
  mblogout(0);
  link_disconnect(1);
}

void cfgflex_command(const char* arguments) {
  const char* p = arguments ? arguments : "";
  while (*p == ' ') ++p;
  // Checked before the task starts, so that the sysop sees the error at once.
  if (!*p || ::access("cfgflex.qxf", R_OK) != 0) {
    putf("Syntax: CFGFLEX <flexcall> (cfgflex.qxf must exist)\n");
    return;
  }
  putf("Flexnet configuration upload started.\n");
  create_task(TF_SESSION | TF_JOB, 0, cfgflex, p);
}


}  // namespace qb
