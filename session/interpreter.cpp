// User command interpreter: loop, table, matching, restrictions, dispatch.
#include "session/interpreter.h"

#include "session/alter.h"
#include "session/logbook.h"
#include "session/convers.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/fwdservice.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "core/pattern.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/users.h"
#include "session/help.h"
#include "session/runutil.h"
#include "session/sysop.h"
#include "store/bidlist.h"
#include "store/board.h"
#include "store/hadrlist.h"
#include "store/macros.h"
#include "store/purge.h"
#include "store/send.h"
#include "db/bids.h"
#include "db/hadr.h"
#include "session/login.h"
#include "session/passwd.h"
#include "store/board.h"
#include "store/checklist.h"
#include "store/listing.h"
#include "store/reading.h"

// The build's time stamp, from the build system (SOURCE_DATE_EPOCH where set,
// so that a rebuild of the same source gives the same program).
#ifndef QB_BUILD_STAMP
#define QB_BUILD_STAMP "(unknown)"
#endif

namespace qb {


namespace {

// Null when no task runs or the running task has no session; execute_command and command_loop both
// return at once in that case.
SessionContext* session() { return current ? current->session : nullptr; }

// The loop stops at the shorter string's end, and the last comparison is true only when both ended
// there, so "TCP" does not equal "TCP/IP". The casts matter because toupper is undefined for
// negative char values.
bool equal_nocase(const char* a, const char* b) {
  while (*a && *b) {
    if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    a++;
    b++;
  }
  return *a == *b;
}

void extra_lf(SessionContext& s) { newline_pad(s.user.lf); }

// ---------------------------------------------------------------------------
// The commands handled here

void save_quit_marks(SessionContext& s) {
  user_t u;
  // The stored record replaces the session's whole copy before the marks go in, so the write below
  // does not undo changes stored meanwhile. If the load fails, the session's own copy is written.
  if (loaduser(s.call, u, 0)) s.user = u;
  s.user.newdate = static_cast<uint32_t>(s.checkmark);
  s.user.lastquit = static_cast<uint32_t>(utcnow());
  (void)storeuser(s.user);   // traced; the logout writes the record again
}

// Any nonzero quit_code ends command_loop and makes execute_command ignore further lines. QUIT
// leaves 2, EXIT and BYE leave 1.
void cmd_quit(SessionContext& s, char*) {
  s.quit_code = 2;
  save_quit_marks(s);
}
void cmd_exit(SessionContext& s, char*) {
  s.quit_code = 1;
  save_quit_marks(s);
}
// Unlike QUIT and EXIT, this does not call save_quit_marks, so neither the check mark nor the time
// of the last quit is set here.
void cmd_bye(SessionContext& s, char*) { s.quit_code = 1; }

void cmd_ct(SessionContext& s, char*) {
  user_t u;
  if (loaduser(s.call, u, 0)) s.user = u;
  int64_t now = utcnow();
  s.user.newdate = static_cast<uint32_t>(now);
  // The session's mark must move together with the record: save_quit_marks copies checkmark into
  // newdate, and an old value here would undo CT at QUIT.
  s.checkmark = now;
  (void)storeuser(s.user);   // traced; the session keeps the mark and stores it at QUIT
  putf("Last D N (CHECK) is set to:       %s\n", format_date(now, 12));
}

void cmd_qt(SessionContext& s, char*) {
  save_quit_marks(s);
  putf("Last QUIT is set to current time: %s\n", format_date(s.user.lastquit, 12));
}

void cmd_time(SessionContext& s, char* args) {
  parse_options(s, args);
  // Box time is UTC; format_date shows it as wall-clock time.
  int64_t now = utcnow();
  int off = localoffset();
  putf("%s\n", format_date(now, 14));
  // Without the option A only the one line above is printed.
  if (!(s.opt_plus & opt_bit('A'))) return;
  putf("\nLocal time:\n");
  putf(" ANSI: %ld s (1970-01-01)\n", static_cast<long>(now + off));
  putf(" File: %s\n", timecode(now));
  putf(" ISO : %s\n", format_date(now, 15));
  putf("\nTimezone:\n");
  // The offset is in seconds: 19800 gives +05:30, from 19800 / 3600 = 5 and 1800 / 60 = 30. The
  // remainder takes the sign of the offset, so abs keeps a minus out of the minutes: -12600 gives
  // -03:30.
  putf("TZ : UTC%+03d:%02d", off / 3600, std::abs(off % 3600) / 60);
  if (params.summertime) putf(" (summer time autocorrection is activated if needed)\n");
  else putf("\n");
  putf("\nUTC:\n");
  putf(" ANSI: %ld s (1970-01-01)\n", static_cast<long>(now));
  // format_date adds the local offset itself, so it is taken off beforehand to get UTC on the
  // display.
  putf(" ISO : %-19.19sz\n", format_date(now - off, 15));
}

void cmd_status(SessionContext&, char* args) {
  char* p = skip_blanks(args);
  // Only the first letter decides, so "STATUS C" and "STATUS CPU" do the same. No argument, or any
  // other letter, ends in the syntax text below.
  switch (std::toupper(static_cast<unsigned char>(*p))) {
    case 'C': puts_text(cpuload_report().c_str()); return;
    case 'F': {
      char word[20];
      // getword takes the word FORWARD off, and the forward module gets what follows it. The limit
      // of 19 leaves room for the terminating null in word.
      forward_service().status(getword(p, word, 19));
      return;
    }
    case 'L': showlimits(); return;
    case 'M': puts_text(t_list_blocks(0).c_str()); return;
    case 'O': puts_text(s_list_handles().c_str()); return;
    case 'S': puts_text(s_list_semaphores().c_str()); return;
    default: break;
  }
  putf("Syntax: STATUS FORWARD\n        STATUS CPU\n        STATUS LIMITS\n        STATUS MEMORY\n"
       "        STATUS OPENFILES\n        STATUS SEMAPHORES\n");
}

void cmd_info(SessionContext&, char*) {
  putf("Info for BBS %s [%s]\n", params.boxaddress, params.boxheader);
  user_t op;
  // The name stays empty when the sysop's call has no user record; op is read only after a
  // successful load.
  const char* opname = loaduser(params.sysopcall, op, 0) ? op.name : "";
  putf("Sysop:       %s %s\n", params.sysopcall, opname);
  std::string calls;
  // At most twelve calls are listed, however many are configured.
  for (int i = 0; i < params.mycallcount && i < 12; i++) {
    if (!calls.empty()) calls += ' ';
    calls += params.mycall[i];
  }
  putf("Logincall:   %s\n", calls.c_str());
  if (params.mycallcount > 1 && params.mycall[1][0]) putf("Forward:     %s\n", params.mycall[1]);
  putf("\n");
  readtext("info");
}

void cmd_version(SessionContext&, char*) { show_version(); }

void cmd_ps(SessionContext& s, char* args) {
  parse_options(s, args);
  puts_text(listprocess(effective_options(s, OK_PS)).c_str());
}

void cmd_semaphores(SessionContext&, char*) { puts_text(s_list_semaphores().c_str()); }

void cmd_mem(SessionContext& s, char* args) {
  parse_options(s, args);
  puts_text(t_list_blocks(s.opt_plus).c_str());
}

void cmd_whoami(SessionContext& s, char*) {
  user_t u;
  const char* name = loaduser(s.call, u, 0) ? u.name : "";
  putf("You are %s(%s).\n", name, s.call);
}

void cmd_parameter(SessionContext& s, char* args) {
  parse_options(s, args);
  grep_file("init.qxf", skip_blanks(args), s.opt_plus);
}

// Having a handler at all is what matters here: a line starting with one of these table words
// counts as an executed command and clears the penalty points, where an unknown word would cost
// five.
void cmd_ignored(SessionContext&, char*) {}

void cmd_aktuell(SessionContext&, char*) { aktuell(1); }

void cmd_cmdlist(SessionContext&, char*) {
  for (int i = 0; i < COMMAND_COUNT; i++) {
    putf("(%2d) %s\n", i + 1, command_table[i].word);
    if (check_abort()) break;
  }
}

void cmd_impdel(SessionContext& s, char*) {
  // Has an effect only while the session reads its input from a file; otherwise the command does
  // nothing.
  if (s.input_file) s_fsetopt(s.input_file, 2);
}

void cmd_users(SessionContext& s, char* args) {
  char* p = skip_blanks(args);
  char up[7];
  if (!*p) {
    // The tests run from the narrowest form to the widest: no argument, exactly "*", a valid
    // callsign, and last a search for whatever remains. "*" followed by more text is not the long
    // list and goes on to the later tests.
    list_sessions(1);
  } else if (p[0] == '*' && !p[1]) {
    list_sessions(2);
  } else if (callsign_ok(p, up)) {
    show_user_settings(up, 0);
  } else {
    parse_options(s, p);
    trim_blanks(p);
    user_search(p, s.opt_plus);
  }
}

// ---------------------------------------------------------------------------

void print_refused(SessionContext& s, const char* line, int points) {
  // The text is the same as for an unknown word, so the user is not told that the command exists
  // but is refused. The caller chooses the points.
  putf(ms(Msg::UnknownCommand), line);
  s.bad_count += points;
}

// The last resort for a line that matches no usable table entry: external programs come first,
// then sysop commands if the session has sysop rights. Only when neither takes the line does the
// user get the message and five penalty points.
void unknown_command(SessionContext& s, char* line) {
  if (runutil_call(s, line)) return;
  if (s.sysop) {
    // The sysop command works on a copy, so the message below can still show the line as it was
    // typed.
    char copy[131];
    format_cut(copy, sizeof copy, "%s", line);
    if (execute_sysop_command(s, copy)) return;
  }
  putf(ms(Msg::UnknownCommand), line);
  if (s.user.helplevel) puts_text(ms(Msg::HelpHint));
  s.bad_count += 5;
}

// Only input from a link can be lost; other input devices give false. A link task whose device is
// no longer found counts as lost.
bool link_lost(TaskSlot* t) {
  if (t->input_device != DEV_LINK) return false;
  LinkDevice* d = link_device(t->channel);
  return !d || !d->connected();
}

// Prints the queued talk and system lines; true when something was printed.
bool print_messages(SessionContext&) { return show_pending_lines(1); }

}  // namespace

namespace {

// Commands of the other session and store modules, in the handler shape.
template <void (*F)(char*)>
void plain(SessionContext&, char* args) { F(args); }
// The modules' functions take only the argument text, so plain<> wraps each one to fit
// CommandHandler. The suffix _h keeps the wrapper's name apart from the module's function where
// both would be the same.
constexpr CommandHandler cmd_help_h = plain<help_command>;
constexpr CommandHandler cmd_pw_h = plain<cmd_pw>;
constexpr CommandHandler cmd_sysop_h = plain<cmd_sysop>;
constexpr CommandHandler cmd_priv_h = plain<cmd_priv>;
constexpr CommandHandler cmd_md2_h = plain<cmd_md2>;
constexpr CommandHandler cmd_md5_h = plain<cmd_md5>;
constexpr CommandHandler cmd_alter_h = plain<cmd_alter>;
constexpr CommandHandler cmd_mybbs_h = plain<cmd_mybbs>;
constexpr CommandHandler cmd_name_h = plain<cmd_name>;
constexpr CommandHandler cmd_quota_h = plain<cmd_quota>;
constexpr CommandHandler cmd_log_h = plain<cmd_log>;
constexpr CommandHandler cmd_bidlist = plain<bidlist>;
constexpr CommandHandler cmd_fwdcheck = plain<fwdcheck>;

// The type travels to mbsend through the session, not as a parameter, and is cleared afterwards so
// that it holds for this one call only. Plain SEND passes '?' where SA, SB and SP name a letter.
void send_with_type(SessionContext& s, char* args, char type) {
  s.activity_code = ACT_SEND;
  s.mailtype = type;
  mbsend(args, 1);
  s.mailtype = 0;
}
void cmd_send(SessionContext& s, char* args) { send_with_type(s, args, '?'); }
void cmd_sa(SessionContext& s, char* args) { send_with_type(s, args, 'A'); }
void cmd_sb(SessionContext& s, char* args) { send_with_type(s, args, 'B'); }
void cmd_sp(SessionContext& s, char* args) { send_with_type(s, args, 'P'); }

void cmd_talk_talk(SessionContext&, char* a) { talk_command(a, "TALK"); }
void cmd_talk_write(SessionContext&, char* a) { talk_command(a, "WRITE"); }
void cmd_talk_msg(SessionContext&, char* a) { talk_command(a, "MSG"); }
void cmd_talk_convers(SessionContext&, char* a) { talk_command(a, "CONVERS"); }
void cmd_talk_chat(SessionContext&, char* a) { talk_command(a, "CHAT"); }

void cmd_wall(SessionContext& s, char* args) {
  char* p = skip_blanks(args);
  if (!*p) {
    puts_text(ms(Msg::SyntaxWall));
    return;
  }
  mbtalk(s.call, "ALL", p);
}

void cmd_tell(SessionContext&, char* args) {
  if (!params.tellmode) {
    putf(ms(Msg::SwitchedOff), "TELL");
    return;
  }
  send_tell(args);
}

void cmd_ping(SessionContext&, char* args) { send_ping(args); }

void cmd_path(SessionContext&, char* args) { showpath(args, 1); }

// SF and F> belong to the forward module; F> turns the session into a
// forward session with the partner that typed it.
void cmd_sf(SessionContext& s, char* args) {
  if (!forward_service().start_command(s, args)) putf("Forwarding is not configured in this box.\n");
}
void cmd_fwdstart(SessionContext& s, char*) {
  s.forward = 2;
  forward_service().forward_session(s);
}
void cmd_find(SessionContext&, char* args) { showpath(args, 2); }

// The argument counts only for a sysop; others purge their own mail.
void cmd_purge(SessionContext& s, char* args) {
  // An empty text handed over in place of what an ordinary user typed.
  char none[1] = {0};
  purgecmd(s.sysop ? args : none);
}

void cmd_sleep(SessionContext&, char* args) {
  char* p = skip_blanks(args);
  long n = getnumber(p);
  if (n < 0) {
    putf("Syntax: SLEEP <seconds>\n");
    return;
  }
  if (n > SLEEP_MAX_S) n = SLEEP_MAX_S;
  // The wait goes in steps of one second, so a shutdown or a lost link ends it early and does not
  // hold the task for the whole time.
  for (long i = 0; i < n && !shutdown_flag; i++) {
    if (link_lost(current)) break;
    sleep_ms(1000);
  }
}

void cmd_runutils(SessionContext& s, char* args) {
  parse_options(s, args);
  runutil_list(s.opt_plus);
}

// The log-file viewers: options, then the file viewer with the rest.
void show_log(SessionContext& s, char* args, const char* file) {
  parse_options(s, args);
  view_file(file, skip_blanks(args));
}
void cmd_view_crontab(SessionContext& s, char* a) { show_log(s, a, "crontab.qxf"); }
void cmd_view_convat(SessionContext& s, char* a) { show_log(s, a, "convat.qxf"); }
void cmd_view_reject(SessionContext& s, char* a) { show_log(s, a, "reject.qxf"); }
void cmd_view_convert(SessionContext& s, char* a) { show_log(s, a, "convert.qxf"); }
void cmd_view_slog(SessionContext& s, char* a) { show_log(s, a, "trace/syslog.qxf"); }
void cmd_view_swaplog(SessionContext& s, char* a) { show_log(s, a, "trace/swap.qxf"); }
void cmd_view_erlog(SessionContext& s, char* a) { show_log(s, a, "trace/eraselog.qxf"); }
void cmd_view_unknown(SessionContext& s, char* a) { show_log(s, a, "trace/unknown.qxf"); }
void cmd_view_pwlog(SessionContext& s, char* a) { show_log(s, a, "trace/pwlog.qxf"); }
void cmd_view_sfhold(SessionContext& s, char* a) { show_log(s, a, "trace/sfhold.qxf"); }
void cmd_view_rlog(SessionContext& s, char* a) { show_log(s, a, "trace/rejlog.qxf"); }

void cmd_wlog(SessionContext& s, char* args) {
  parse_options(s, args);
  char* p = skip_blanks(args);
  char w[11] = {};
  p = getword(p, w, 10);
  char up[8];
  // w has room for ten characters so that a word of seven or more is seen as too long; a buffer of
  // six would cut it to something that might pass as a call. Anything but a valid call ends the
  // command without a message.
  if (std::strlen(w) > 6 || !callsign_ok(w, up)) return;
  std::string file = strformat("fwd/wlog/r_%s.qxf", up);
  // The whole path is put into lower case, because file names on Linux are case-sensitive and the
  // call may hold capitals.
  for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  view_file(file.c_str(), skip_blanks(p));
}

}  // namespace

// The list in the header makes both this table and the CommandPos values, so the entry for
// position C_x is at index C_x - 1. Add or move commands only in that list, or the two no longer
// agree.
CommandEntry command_table[COMMAND_COUNT] = {
#define QB_COMMAND_ENTRY(name, word, handler, rules) {word, handler, static_cast<uint16_t>(rules)},
    QB_USER_COMMANDS(QB_COMMAND_ENTRY)
#undef QB_COMMAND_ENTRY
};

// Returns a reference so that a caller can replace a handler in the table. A position out of range
// gives a spare null handler, which is cleared on each such call so that nothing written to it
// earlier comes back.
CommandHandler& command_handler(int position) {
  static CommandHandler none = nullptr;
  if (position < 1 || position > COMMAND_COUNT) {
    none = nullptr;
    return none;
  }
  return command_table[position - 1].handler;
}

void masked_command(const char* line, char* out, int size) {
  // All further work is done inside out, so p, rest and keyword point into it and their distances
  // from its start can be used as lengths.
  format_cut(out, size, "%s", line ? line : "");
  const char* p = out;
  while (*p == ' ') p++;
  char word[16] = {};
  int n = 0;
  while (p[n] && p[n] != ' ' && n < 15) {
    word[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[n])));
    n++;
  }
  const char* rest = p + n;
  while (*rest == ' ') rest++;
  bool secret = false;
  static const char* const secret_words[] = {"PW", "TTYPW", "SETPW", "PRIV", nullptr};
  // These commands are compared in full. "PW abcd" has its rest at offset 3 and becomes "PW ***".
  for (int i = 0; secret_words[i]; i++)
    if (std::strcmp(word, secret_words[i]) == 0) secret = true;
  // ALTER PW / ALTER TTYPW (and anything abbreviated like them); the same
  // keywords after the call of the sysop's SETUSER.
  const char* keyword = nullptr;
  // Comparing only the n typed characters accepts any abbreviation: "A", "ALT" and "ALTER" all
  // match. SETUSER below needs at least two letters.
  if (n > 0 && std::strncmp("ALTER", word, n) == 0) keyword = rest;
  if (n > 1 && std::strncmp("SETUSER", word, n) == 0) {
    // The first word after SETUSER is the call, so the keyword is the word after that.
    keyword = rest;
    while (*keyword && *keyword != ' ') keyword++;
    while (*keyword == ' ') keyword++;
  }
  if (keyword && *keyword) {
    // One letter is enough, because the keyword may be abbreviated too. Any other keyword starting
    // with P or T is therefore masked as well.
    char k = static_cast<char>(std::toupper(static_cast<unsigned char>(*keyword)));
    if (k == 'P' || k == 'T') secret = true;
  }
  if (secret && *rest) {
    size_t keep = static_cast<size_t>(rest - out);
    if (keyword) {   // keep the keyword (and the call of SETUSER)
      // Moves to the end of the keyword: in "ALTER PW abcd" it starts at 6 and ends at 8, which
      // gives "ALTER PW ***".
      keep = static_cast<size_t>(keyword - out);
      while (out[keep] && out[keep] != ' ') keep++;
    }
    // The longer mark takes four characters and its null lands at keep + 4, which must still lie
    // inside out. The blank is added only when the kept part does not already end in one.
    if (static_cast<int>(keep + 4) < size) std::strcpy(out + keep, keep && out[keep - 1] == ' ' ? "***" : " ***");
  }
}

// The names are padded to seven characters, like the "You" entry in list_sessions, so that the
// calls after them line up.
const char* activity_name(int code) {
  switch (code) {
    case 0: return "Idle   ";
    case 1: return "FwdLink";
    case 2: case 3: return "FwdSend";
    case 4: case 5: return "FwdRecv";
    case 6: case 7: case 8: case 9: case 10: case 11: case 12: return "FBBfwd ";
    case 13: return "Send   ";
    case 14: return "Read   ";
    case 15: return "Cmd    ";
    case 16: return "Search ";
    case 19: return "Tell   ";
    case 23: return "Convers";
    default: return "";
  }
}

// A line passes through fixed stages: recall, masking, trimming, word match, line feeds, refusals,
// handler. Each stage may end it with false, and only a handler that ran gives true.
bool execute_command(const char* line_in, int echo) {
  SessionContext* sp = session();
  if (!sp) return false;
  SessionContext& s = *sp;
  char line[131];
  // This is the sequence a terminal sends for cursor up. As a whole line it stands for the last
  // line entered, if there is one.
  if (line_in && std::strcmp(line_in, "\x1b[A") == 0 && s.recall[0])
    format_cut(line, sizeof line, "%s", s.recall);
  else
    format_cut(line, sizeof line, "%s", line_in ? line_in : "");
  char shown[131];
  masked_command(line, shown, sizeof shown);
  note_command(shown);
  if (s.quit_code) return false;
  // Trailing blanks and control characters off, leading blanks skipped.
  size_t len = std::strlen(line);
  while (len && static_cast<unsigned char>(line[len - 1]) <= ' ') line[--len] = 0;
  char* text = line;
  while (*text == ' ') text++;
  // An empty line leaves recall alone, so cursor up after it still brings back the last real
  // command.
  if (*text) format_cut(s.recall, sizeof s.recall, "%s", text);
  masked_command(text, shown, sizeof shown);
  if (echo && s.user.echo && current->input_device == DEV_LINK) {
    puts_text(shown);
    putf("\n");
  }
  if (!*text) {
    if (s.user.lf != 6) putf("\n");
    // An empty line costs one point, and command_loop ends the session above 30, so 31 empty lines
    // in a row are enough.
    s.bad_count += 1;
    return false;
  }
  emit_trace(0, s.call[0] ? s.call : "?", "%s", shown);
  if (s.sysop) log_command(shown);
  const char* args_c = text;
  int pos = match_command_word(command_table, &args_c, 0);
  // The matcher moves a const pointer past the command word. Its distance from text gives the same
  // place in the writable buffer, which the handlers may change.
  char* args = text + (args_c - text);
  if (pos && !command_table[pos - 1].handler) pos = 0;   // the owning module is not part of this box
  if (!pos) {
    unknown_command(s, text);
    return false;
  }
  const CommandEntry& c = command_table[pos - 1];
  // The line feeds come before the checks below, so a refusal message is set off like normal
  // output. CR_NO_LF drops both kinds, CR_NO_EXTRA_LF only the user's own.
  if (!(c.rules & CR_NO_LF)) {
    if (s.user.lf != 6) putf("\n");
    if (!(c.rules & CR_NO_EXTRA_LF) && s.activity_code != ACT_CONVERS) extra_lf(s);
  }
  bool refused = ((s.user.status & USTAT_RESTRICTED) && (c.rules & CR_RESTRICTED)) ||
                 (s.activity_code == ACT_TELL && (c.rules & CR_NOT_REMOTE)) ||
                 (s.activity_code == ACT_CONVERS && (c.rules & CR_NOT_CONVERS));
  if (refused) {
    print_refused(s, text, 5);
    return false;
  }
  // This refusal names its reason and costs no points, because the user can cure it by logging in
  // with the password.
  if (params.userpw >= 2 && !s.privileged && !s.sysop && (c.rules & CR_NEEDS_PW)) {
    puts_text(ms(Msg::CommandNeedsPassword));
    return false;
  }
  // No points here: the line came from the login commands and was not typed just now.
  if (s.login_commands && (c.rules & CR_ENDS)) {
    print_refused(s, text, 0);
    return false;
  }
  // args points into the local line buffer, so a handler must not keep it beyond the call.
  c.handler(s, args);
  // Cleared after the handler has run, so points it added are dropped as well; only useless lines
  // in a row add up.
  s.bad_count = 0;
  return true;
}

void command_loop(int show_prompt) {
  note_function("command_loop");
  SessionContext* sp = session();
  if (!sp) return;
  SessionContext& s = *sp;
  s.activity_code = ACT_IDLE;
  char line[81];
  while (!s.quit_code && !shutdown_flag) {
    if (show_prompt) {
      extra_lf(s);
      if (s.user.helplevel) puts_text(ms(Msg::HelpLine));
      puts_text(expand_macros(s.user.prompt, &s).c_str());
      flush_output();
    }
    // Tested before any reading, since a task without an input device would otherwise wait here
    // for nothing.
    if (current->input_device == DEV_NONE) break;   // an import script is exhausted
    if (link_lost(current)) break;
    if (input_waiting()) {
      read_line(line, -80, 1);
      // The code is set around the call so that the user list shows a command running. It goes
      // back to idle afterwards, whatever code the handler left behind.
      s.activity_code = ACT_CMD;
      execute_command(line, 1);
      s.activity_code = ACT_IDLE;
      s.continuous = 0;
      set_timeouts(params.usrtimeout);
      // With more input already waiting the prompt is left out, so lines sent in one go are not
      // broken up by prompts. A link user with echo gets it anyway, since each echoed command
      // should follow a prompt.
      show_prompt = !input_waiting() || (current->input_device == DEV_LINK && s.user.echo);
      yield_wait(2);
    } else {
      // Queued messages are printed only while no input waits, and the prompt is shown again after
      // them.
      if (print_messages(s)) {
        show_prompt = 1;
      } else {
        sleep_ms(235);
        // Without this the prompt would be repeated about four times a second while the user is
        // idle.
        show_prompt = 0;
      }
    }
    // At five points for each unknown word, six in a row give 30 and the session goes on; the
    // seventh gives 35 and ends it.
    if (s.bad_count > 30) break;
  }
}

int list_sessions(int mode) {
  int count = 0, col = 0;
  // Mode 7 means five short entries per line. A mode below 1 prints nothing and only returns the
  // count.
  int per_line = mode > 2 ? mode - 2 : 0;
  for (TaskSlot* t : task_table) {
    // Tasks without a session, or whose session has no call yet, are neither shown nor counted.
    if (!t || !t->session || !t->session->call[0]) continue;
    SessionContext& o = *t->session;
    count++;
    if (mode == 1 || mode == 2) {
      if (t == current) putf("You    ");
      else puts_text(activity_name(o.activity_code));
      putf("  %-6s", o.call);
      if (mode == 2) {
        if (o.connected_to[0]) putf(" > %-9s", o.connected_to);
        else putf(" > (n/a)    ");
      }
      if (o.uplink[0]) putf("  via %s", o.uplink);
      // Network addresses are for the sysop's eyes only.
      bool network = equal_nocase(o.uplink, "TCP/IP") || equal_nocase(o.uplink, "HTTP");
      if (network && current && current->session && current->session->sysop) putf(" [%s]", o.peer_address);
      putf("\n");
    } else if (per_line > 0) {
      // The line feed comes before the first entry of a row, so the output does not end with one;
      // the caller has to finish the last row.
      if (col == 0) putf("\n");
      else putf(" ");
      putf("%d:%-6s", o.activity_code, o.call);
      if (++col == per_line) col = 0;
    }
  }
  return count;
}

namespace {

// Up to 9999 the value stays in kB. Above that it is divided by 1024 and rounded down, so 10000 kB
// shows as 9 MB.
std::string space_text(uint32_t kb) {
  if (kb <= 9999) return strformat("%ld kB", static_cast<long>(kb));
  return strformat("%ld MB", static_cast<long>(kb / 1024));
}

// path is a copy, so completing it does not touch the configured value. An empty path means the
// home directory, and a relative one is joined directly to home_dir, which must therefore end in a
// slash.
void path_line(const char* label, std::string path) {
  if (path.empty()) path = home_dir;
  else if (path[0] != '/') path = home_dir + path;
  // Linux paths are case-sensitive: shown as they are.
  putf("%s%-32s : %s", label, path.c_str(), space_text(disk_free_kb(path.c_str(), 0)).c_str());
  putf("  (%s)\n", space_text(disk_free_kb(path.c_str(), 1)).c_str());
}

}  // namespace

void show_version() {
  putf("Date: %s\n", format_date(utcnow(), 12));
  putf("\nQuarbox V%s (%s)", QB_VERSION, platform_name());
  if (params.callformat) putf(" (CB)");
  putf("\nA store-and-forward mailbox for packet radio, rebuilt for Linux.\n");
  putf("Maintained by the Quarbox developers.\n");
  putf("Compiled %s", QB_BUILD_STAMP);
  const char* features = "mdpw runutils yapp userLT fbbcheckmode users4convert ";
  putf(" with support for:\n");
  std::string piece;
  // A line is broken at the first blank after more than 40 characters. With the present list the
  // piece is 39 long after fbbcheckmode, so it goes on to 53 and is printed as one line.
  for (const char* p = features; *p; p++) {
    piece += *p;
    if (*p == ' ' && piece.size() > 40) {
      putf("%s\n", piece.c_str());
      piece.clear();
    }
  }
  if (!piece.empty()) putf("%s\n", piece.c_str());
  // A long display: the user may stop it at the page prompt.
  if (check_abort()) return;
  putf("Uptime: %s\n", durationstr(utcnow() - start_time, 0));
  puts_text(cpu_text().c_str());
  putf("\n");
  if (check_abort()) return;
  putf("PR-Interface: %s\n", link_service->version().c_str());
  putf("Available Memory                            : %s kB\n", free_mem_text(0).c_str());
  if (check_abort()) return;
  path_line("Info-Path: ", params.infopath);
  if (check_abort()) return;
  path_line("User-Path: ", params.userpath);
  std::string home = home_dir;
  // The slash is dropped for display only; the free space below is asked for with home_dir itself.
  // A home of just "/" stays as it is.
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  putf("QXF-Home:  %-32s : %s", home.c_str(), space_text(disk_free_kb(home_dir.c_str(), 0)).c_str());
  putf("  (%s)\n", space_text(disk_free_kb(home_dir.c_str(), 1)).c_str());
}

}  // namespace qb
