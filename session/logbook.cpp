// Logbook: the line written at logout and the LOG command.
#include "session/logbook.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <vector>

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

namespace qb {

namespace {

bool equal_nocase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Where the letters and the origin stand in a logbook line.
constexpr size_t KIND_POS = 51;
constexpr size_t ORIGIN_POS = 60;

}  // namespace

// The name depends on the day of t alone. logbuch writes through it and putlogauszug steps a time
// by whole days and asks for the name again, so both sides find the same file.
std::string logbook_file(int64_t t) { return strformat("log/log%s.qxf", format_date(t, 16)); }

// The tests run in rising priority and a later match replaces an earlier letter. With lastquit 100
// and now 105 the letter is first Q, forward 1 turns it into F, and an uplink of NNTP turns that
// into N.
char logbook_kind(const LogoutRecord& r, int64_t lastquit, int64_t now) {
  char k = ' ';
  // A lastquit of 0 means that no quit is known, and one later than now is ignored. The gap must
  // be under 8, so 7 still gives Q and 8 does not.
  if (lastquit && now - lastquit < 8 && now >= lastquit) k = 'Q';
  if (r.forward == 1) k = 'F';
  if (r.forward == 2) k = 'U';
  if (equal_nocase(r.uplink, "SMTP")) k = 'E';
  if (equal_nocase(r.uplink, "POP3")) k = 'P';
  if (equal_nocase(r.uplink, "NNTP")) k = 'N';
  // A forward session of kind 1 over TCP/IP keeps its F.
  if (equal_nocase(r.uplink, "TCP/IP") && r.forward != 1) k = 'T';
  if (equal_nocase(r.uplink, "HTTP")) k = 'H';
  // A sysop's S replaces all letters but E and P, so mail sessions stay recognisable as such.
  if (r.sysop && k != 'E' && k != 'P') k = 'S';
  return k;
}

std::string logbook_line(const LogoutRecord& r, char kind, uint32_t cpu) {
  // The limit is exclusive: 30000 ticks are printed as they are, 30001 are logged as 100.
  if (cpu > 30000) cpu = 100;
  std::string login = format_date(r.logintime, 10);
  std::string logout = format_date(r.logouttime, 3);
  // The widths pad short values and the precisions cut long ones, because LOG reads the call, the
  // kind letter and the origin back from fixed columns.
  std::string line = strformat("%-6.6s %-14.14s", r.call, login.c_str());
  line += strformat("-%s%8lu%8lu%6s %c%4u%4u", logout.c_str(), static_cast<unsigned long>(r.tx_bytes),
                    static_cast<unsigned long>(r.rx_bytes), durationstr(cpu, 3), kind, r.msgs_read, r.msgs_sent);
  if (r.uplink[0]) {
    if (!r.peer_address[0]) {
      line += strformat("  via %s", r.uplink);
    } else if (params.callformat) {
      line += strformat("  %s", r.peer_address);
    } else {
      // The protocol name follows the kind letter and not the uplink. A TCP/IP session of kind T
      // is shown as TELNET, while the same uplink with kind S or F falls to the default and is
      // shown as TCP/IP.
      switch (kind) {
        case 'H': line += "  via HTTP"; break;
        case 'T': line += "  via TELNET"; break;
        case 'E': line += "  via SMTP"; break;
        case 'N': line += "  via NNTP"; break;
        case 'P': line += "  via POP3"; break;
        default: line += strformat("  via %s", r.uplink); break;
      }
    }
  }
  return line + "\n";
}

// Looks up the last quit time, picks the kind letter from it and appends one line to the file of
// the logout day. A user record that can't be loaded leaves lastquit at 0, which just rules out
// the letter Q.
void logbuch(const LogoutRecord& r) {
  note_function("logbuch");
  int64_t now = r.logouttime ? r.logouttime : utcnow();
  int64_t lastquit = 0;
  user_t u;
  if (loaduser(r.call, u, 0)) lastquit = u.lastquit;
  char kind = logbook_kind(r, lastquit, now);
  // Sessions that sent at most one byte leave no line if their kind is blank, Q, F or U. Sysop and
  // protocol sessions are logged even then.
  if (r.rx_bytes <= 1 && (kind == ' ' || kind == 'Q' || kind == 'F' || kind == 'U')) return;
  LogoutRecord rec = r;
  // The copy carries the time that also chose the file, so a record without a logout time gets the
  // same moment in its line and in its file name.
  rec.logouttime = now;
  std::string name = logbook_file(now);
  GuardedFile f(name.c_str(), "sat");
  // The first open can fail because the directory does not exist yet, so it is created and the
  // open is tried once more.
  if (!f) {
    xmkdir("log");
    f = GuardedFile(name.c_str(), "sat");
  }
  if (!f) return;
  // Where a stream opened for appending stands at first is up to the C library. Only after the
  // seek does a position of 0 mean an empty file, which then gets the header.
  std::fseek(f.get(), 0, SEEK_END);
  if (std::ftell(f.get()) == 0) std::fputs(LOGBOOK_HEADER, f.get());
  std::fputs(logbook_line(rec, kind, r.cpu_ticks).c_str(), f.get());
}

// ---------------------------------------------------------------------------
// LOG

namespace {

// One line of a stream, at most LOG_LINE_MAX characters kept (the rest of a
// longer line is dropped); false at the end.
bool read_log_line(FILE* f, std::string& out) {
  out.clear();
  int c;
  // Tells an empty line, which is returned as true, from the end of the file. A last line without
  // a line feed is still delivered once.
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (c == '\r') continue;
    if (out.size() < static_cast<size_t>(LOG_LINE_MAX)) out += static_cast<char>(c);
  }
  return any;
}

bool has(uint32_t set, char letter) { return set & opt_bit(letter); }

// The kind filter of the LOG options.
bool kind_passes(uint32_t o, char k) {
  // Forward sessions of kind F are hidden unless F or G asks for them.
  if (k == 'F' && !has(o, 'F') && !has(o, 'G')) return false;
  // S, U and G demand their kind, while H, E, T, P and N hide theirs. S and U together therefore
  // let nothing pass.
  if (has(o, 'S') && k != 'S') return false;
  if (has(o, 'U') && k != 'U') return false;
  if (has(o, 'H') && k == 'H') return false;
  if (has(o, 'E') && k == 'E') return false;
  if (has(o, 'T') && k == 'T') return false;
  if (has(o, 'P') && k == 'P') return false;
  if (has(o, 'N') && k == 'N') return false;
  if (has(o, 'G') && k != 'F') return false;
  return true;
}

struct CallSum {
  std::string call;
  // Doubles hold whole numbers exactly up to 2^53, so byte sums over a year do not wrap as 32-bit
  // counters would.
  double tx = 0, rx = 0, txf = 0, rxf = 0;
  int logins = 0;
};

// Fields of a logbook line for the summary.
bool parse_line(const std::string& line, CallSum& out) {
  // The minimum length keeps the start at position 28 inside the string.
  if (line.size() < 30) return false;
  std::string call = line.substr(0, 6);
  while (!call.empty() && call.back() == ' ') call.pop_back();
  const char* p = line.c_str() + 28;
  char* end;
  out.call = call;
  // strtoul skips the padding blanks and leaves end behind the number, so the second call picks up
  // the received bytes.
  out.tx = static_cast<double>(std::strtoul(p, &end, 10));
  out.rx = static_cast<double>(std::strtoul(end, &end, 10));
  p = end;
  while (*p == ' ') ++p;
  while (*p && *p != ' ') ++p;   // CPU time
  while (*p == ' ') ++p;
  // A blank kind has already been skipped with the padding, and p then stands on the first count.
  // For "F   3   1" the F is stepped over, for "    3   1" nothing is.
  if (*p && !std::isdigit(static_cast<unsigned char>(*p))) ++p;   // kind letter
  out.txf = static_cast<double>(std::strtoul(p, &end, 10));
  out.rxf = static_cast<double>(std::strtoul(end, &end, 10));
  out.logins = 1;
  return true;
}

}  // namespace

// Reads the daily files from the oldest to the newest and filters each line. Matches go into the
// sums, straight to the output or into a ring of the latest lines. The options must already be in
// opt_plus.
void putlogauszug(char* argument) {
  note_function("putlogauszug");
  SessionContext* s = current ? current->session : nullptr;
  if (!s) return;
  uint32_t o = s->opt_plus;
  int64_t end = utcnow();
  char* arg = skip_blanks(argument);
  // The argument is changed in place. The later search compares case, so it works with the
  // upper-case form.
  for (char* p = arg; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  std::string search;
  char word[12];
  getword(arg, word, 11);
  // A valid callsign is a search text even when it begins with a digit. Other words that begin
  // with a digit are read as a date.
  if (!callsign_ok(word) && std::isdigit(static_cast<unsigned char>(*arg))) {
    int64_t d = parsedate(arg);
    if (d > 0) end = d;
    else return;   // the date parser said what was wrong
    search = skip_blanks(arg);
  } else {
    search = arg;
  }
  while (!search.empty() && search.back() == ' ') search.pop_back();
  // The longest period wins when several are given.
  int days = has(o, 'Y') ? 366 : has(o, 'Q') ? 91 : has(o, 'M') ? 31 : has(o, 'W') ? 8 : 1;
  // Both end days count, hence days - 1. With W the range is 8 days: ending on the 15th it starts
  // 7 * 86400 seconds earlier, on the 8th.
  int64_t first = end - static_cast<int64_t>(days - 1) * 86400;
  std::string first_text = format_date(first, 2);
  std::string last_text = format_date(end, 2);
  bool summary = has(o, 'Z');
  bool listall = has(o, 'A');
  bool count_only = has(o, 'C');

  if (!summary && !count_only) {
    puts_text(ms(Msg::LogbookHeading));
    if (!listall) putf("(max %d) ", LOG_RING);
    putf("%s", first_text.c_str());
    if (days > 1) putf("-%s", last_text.c_str());
    if (!search.empty()) putf(" (\"%s\")", search.c_str());
    putf(":\n%s", LOGBOOK_HEADER);
  }
  if (summary) {
    putf("Summary %s", first_text.c_str());
    if (days > 1) putf("-%s", last_text.c_str());
    if (!search.empty()) putf(" (\"%s\")", search.c_str());
    putf(":\n\n");
  }

  std::deque<std::string> ring;
  std::vector<CallSum> sums;
  long found = 0;
  bool aborted = false, toomany = false;
  for (int d = 0; d < days && !aborted && !toomany; ++d) {
    std::string name = logbook_file(first + static_cast<int64_t>(d) * 86400);
    GuardedFile f(name.c_str(), "lrt");
    // A day without a file is passed over, since it may have had no sessions.
    if (!f) continue;
    std::string line;
    read_log_line(f.get(), line);   // header
    while (read_log_line(f.get(), line)) {
      bool match = search.empty() || line.find(search) != std::string::npos;
      // A line too short to hold a letter counts as a blank kind, which S, U and G reject.
      char k = line.size() > KIND_POS ? line[KIND_POS] : ' ';
      if (match && !kind_passes(o, k)) match = false;
      // Callers who are not sysop don't see sessions whose origin part names a TTY. The search
      // starts at ORIGIN_POS so that the same letters in the call don't hide a line.
      if (match && !s->sysop && line.size() > ORIGIN_POS && line.find("TTY", ORIGIN_POS) != std::string::npos)
        match = false;
      if (match) {
        ++found;
        if (summary) {
          CallSum c;
          if (parse_line(line, c)) {
            auto it = std::find_if(sums.begin(), sums.end(), [&](const CallSum& x) { return x.call == c.call; });
            if (it == sums.end()) {
              if (sums.size() + 1 >= static_cast<size_t>(LOG_SUMMARY_MAX)) {
                putf("More than %d entries found, too much for me... aborting.\n\n", LOG_SUMMARY_MAX);
                // The break leaves just the line loop. The flag ends the day loop and suppresses
                // the table.
                toomany = true;
                break;
              }
              sums.push_back(c);
            } else {
              it->tx += c.tx;
              it->rx += c.rx;
              it->txf += c.txf;
              it->rxf += c.rxf;
              it->logins += 1;
            }
          }
        } else if (listall) {
          if (!count_only) {
            puts_text(line.c_str());
            putf("\n");
          }
        } else {
          ring.push_back(line);
          // The oldest line goes first, so the ring ends up with the latest matches.
          if (ring.size() > static_cast<size_t>(LOG_RING)) ring.pop_front();
        }
      }
      // Tested for lines that don't match too, so a long search without hits can be stopped.
      if (check_abort()) {
        aborted = true;
        break;
      }
    }
  }
  if (aborted || toomany) return;
  if (summary) {
    if (sums.empty()) {
      puts_text(ms(Msg::NothingFound));
      return;
    }
    putf("Call      TXBytes    RXBytes    TXFiles    RXFiles     Logins\n");
    std::string rule(62, '-');
    putf("%s\n", rule.c_str());
    CallSum total;
    for (auto& c : sums) {
      putf("%6s %10.0f %10.0f %10.0f %10.0f %10d\n", c.call.c_str(), c.tx, c.rx, c.txf, c.rxf, c.logins);
      total.tx += c.tx;
      total.rx += c.rx;
      total.txf += c.txf;
      total.rxf += c.rxf;
      total.logins += c.logins;
    }
    putf("%s\n", rule.c_str());
    putf("       %10.0f %10.0f %10.0f %10.0f %10d\n\n", total.tx, total.rx, total.txf, total.rxf, total.logins);
    return;
  }
  // With A the lines were printed while reading and the ring is empty, so nothing appears twice.
  if (!count_only)
    for (auto& l : ring) {
      puts_text(l.c_str());
      putf("\n");
    }
  // The count covers all matches, also those the ring dropped: 25 hits list 20 lines and report
  // 25.
  if (found == 1) puts_text(ms(Msg::OneEntryFound));
  else if (found > 1) putf(ms(Msg::EntriesFound), static_cast<int>(found));
  else puts_text(ms(Msg::NothingFound));
}

void cmd_log(char* args) {
  SessionContext* s = current ? current->session : nullptr;
  if (!s) return;
  // Must come first, because putlogauszug takes its period, filter and output form from opt_plus.
  parse_options(*s, args);
  putlogauszug(args);
}

}  // namespace qb
