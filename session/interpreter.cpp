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
#include "session/login.h"
#include "session/passwd.h"
#include "store/checklist.h"
#include "store/listing.h"
#include "store/reading.h"

// The build's time stamp, from the build system (SOURCE_DATE_EPOCH where set,
// so that a rebuild of the same source gives the same program).
#ifndef QB_BUILD_STAMP
#define QB_BUILD_STAMP "(unknown)"
#endif

namespace qb {

const char* const command_words[COMMAND_COUNT + 1] = {
    "ALTER", "DIR", "LIST", "SEND", "SA", "SB", "SP", "READ", "TALK", "WRITE",
    "WALL", "ERASE", "FORWARD", "TRANSFER", "REPLY", "HELP", "?", "HEADER", "KOPF", "CHECK",
    "CD", "QUIT", "CT", "QT", "BYE", "MSG", "MYBBS", "NEXT", "NH", "USERS",
    "TIME", "DATE", "AKTUELL", "PATH", "CONVERS", "CHAT", "UNERASE", "SETLIFETIME", "LT", "STATUS",
    "LOG", "INFO", "VERSION", "BIDLIST", "PS", "SEMAPHORES", "MEM", "PW", "SYSOP", "PRIV",
    "WHOAMI", "QUOTA", "PURGE", "PARAMETER", "FIND", "#OK#", "BIN-RX", "BIN-TX", "(BIN-RX):", "(BIN-TX):",
    "(YAPP-RX):", "(YAPP-TX):", "(DIDADIT-RX):", "(DIDADIT-TX):", "<GP>:", "(WPP)", "CRONTAB", "CONVAT",
    "REJECT", "CONVERT",
    "NAME", "EXIT", "F>", "FINGER", "SLOG", "SWAPLOG", "ERLOG", "UNKNOWN", "SLEEP", "SF",
    "MAN", "COMMENT", "FOLLOWUP", "LOGOUT", "PWLOG", "CP", "SFHOLD", "FWDCHECK", "MD2", "MD5",
    "RLOG", "CHECKCOUNT", "RUNUTILS", "TELL", "PING", "UNREAD", "IMPDEL", "CMDLIST", "WLOG", nullptr};
static_assert(C_WLOG == COMMAND_COUNT, "command positions");

InterpreterHooks interpreter_hooks;

namespace {

CommandHandler handlers[COMMAND_COUNT + 1];

constexpr int MSG_REFUSED = 81, MSG_HELPHINT = 82, MSG_HELPLINE = 91, MSG_NEEDPW = 167;

// Restrictions: commands refused for restricted users (status bit 8), while
// executing a remote command, in convers, and without a password login.
constexpr int restricted_status8[] = {C_WALL, C_TRANSFER, C_CP};
constexpr int restricted_tell[] = {C_SEND, C_SA, C_SB, C_SP, C_TALK, C_WRITE, C_WALL, C_TRANSFER, C_REPLY,
                                   C_HELP, C_QUESTION, C_QUIT, C_CT, C_QT, C_BYE, C_MSG, C_MYBBS, C_NEXT,
                                   C_NH, C_CONVERS, C_CHAT, C_PW, C_SYSOP, C_PRIV, C_PURGE, C_NAME, C_EXIT,
                                   C_FWDSTART, C_SLEEP, C_MAN, C_COMMENT, C_FOLLOWUP, C_LOGOUT, C_CP, C_MD2,
                                   C_MD5, C_IMPDEL};
constexpr int restricted_convers[] = {C_TALK, C_WRITE, C_WALL, C_QUIT, C_CT, C_QT, C_BYE, C_MSG, C_CONVERS,
                                      C_CHAT, C_PW, C_PRIV, C_EXIT, C_LOGOUT, C_MD2, C_MD5};
constexpr int restricted_nopw[] = {C_SEND, C_SA, C_SB, C_SP, C_ERASE, C_TRANSFER, C_REPLY, C_UNERASE,
                                   C_SYSOP, C_PRIV, C_PURGE, C_COMMENT, C_FOLLOWUP, C_CP, C_MD2, C_MD5};
// Commands that end the session: never from the login commands.
constexpr int ending_commands[] = {C_QUIT, C_BYE, C_EXIT, C_LOGOUT, C_FWDSTART};

template <size_t N>
bool in(const int (&set)[N], int pos) {
  for (int p : set)
    if (p == pos) return true;
  return false;
}

SessionContext* session() { return current ? current->session : nullptr; }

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
  if (loaduser(s.call, u, 0)) s.user = u;
  s.user.newdate = static_cast<uint32_t>(s.checkmark);
  s.user.lastquit = static_cast<uint32_t>(utcnow());
  storeuser(s.user);
}

void cmd_quit(SessionContext& s, char*) {
  s.quit_code = 2;
  save_quit_marks(s);
}
void cmd_exit(SessionContext& s, char*) {
  s.quit_code = 1;
  save_quit_marks(s);
}
void cmd_bye(SessionContext& s, char*) { s.quit_code = 1; }

void cmd_ct(SessionContext& s, char*) {
  user_t u;
  if (loaduser(s.call, u, 0)) s.user = u;
  int64_t now = utcnow();
  s.user.newdate = static_cast<uint32_t>(now);
  s.checkmark = now;
  storeuser(s.user);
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
  if (!(s.opt_plus & opt_bit('A'))) return;
  putf("\nLocal time:\n");
  putf(" ANSI: %ld s (1970-01-01)\n", static_cast<long>(now + off));
  putf(" File: %s\n", timecode(now));
  putf(" ISO : %s\n", format_date(now, 15));
  putf("\nTimezone:\n");
  putf("TZ : UTC%+03d:%02d", off / 3600, std::abs(off % 3600) / 60);
  if (params.summertime) putf(" (summer time autocorrection is activated if needed)\n");
  else putf("\n");
  putf("\nUTC:\n");
  putf(" ANSI: %ld s (1970-01-01)\n", static_cast<long>(now));
  putf(" ISO : %-19.19sz\n", format_date(now - off, 15));
}

void cmd_status(SessionContext&, char* args) {
  char* p = skip(args);
  switch (std::toupper(static_cast<unsigned char>(*p))) {
    case 'C': puts_text(cpuload_report().c_str()); return;
    case 'M': puts_text(t_list_blocks(0).c_str()); return;
    case 'O': puts_text(s_list_handles().c_str()); return;
    case 'S': puts_text(s_list_semaphores().c_str()); return;
    default: break;
  }
  // FORWARD and LIMITS belong to the forward queues and the board tree.
  putf("Syntax: STATUS FORWARD\n        STATUS CPU\n        STATUS LIMITS\n        STATUS MEMORY\n"
       "        STATUS OPENFILES\n        STATUS SEMAPHORES\n");
}

void cmd_info(SessionContext&, char*) {
  putf("Info for BBS %s [%s]\n", params.boxaddress, params.boxheader);
  user_t op;
  const char* opname = loaduser(params.sysopcall, op, 0) ? op.name : "";
  putf("Sysop:       %s %s\n", params.sysopcall, opname);
  std::string calls;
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
  grep_file("init.qxf", skip(args), s.opt_plus);
}

void cmd_ignored(SessionContext&, char*) {}

void cmd_aktuell(SessionContext&, char*) { aktuell(1); }

void cmd_sleep(SessionContext&, char* args) {
  char* p = skip(args);
  long n = getnumber(p);
  if (n < 0) {
    putf("Syntax: SLEEP <seconds>\n");
    return;
  }
  sleep_ms(static_cast<unsigned>(n) * 1000u);
}

void cmd_cmdlist(SessionContext&, char*) {
  for (int i = 0; i < COMMAND_COUNT; i++) putf("(%2d) %s\n", i + 1, command_words[i]);
}

void cmd_impdel(SessionContext& s, char*) {
  if (s.input_file) s_fsetopt(s.input_file, 2);
}

void cmd_users(SessionContext& s, char* args) {
  char* p = skip(args);
  char up[7];
  if (!*p) {
    list_sessions(1);
  } else if (p[0] == '*' && !p[1]) {
    list_sessions(2);
  } else if (callsign_ok(p, up) && interpreter_hooks.show_user) {
    interpreter_hooks.show_user(up);
  } else {
    parse_options(s, p);
    trim_blanks(p);
    user_search(p, s.opt_plus);
  }
}

// ---------------------------------------------------------------------------

void print_refused(SessionContext& s, const char* line, int points) {
  putf(ms(MSG_REFUSED), line);
  s.bad_count += points;
}

void unknown_command(SessionContext& s, char* line) {
  if (interpreter_hooks.external_program && interpreter_hooks.external_program(s, line)) return;
  if (s.sysop && interpreter_hooks.sysop_command) {
    char copy[131];
    qb::snprintf(copy, sizeof copy, "%s", line);
    if (interpreter_hooks.sysop_command(s, copy)) return;
  }
  putf(ms(MSG_REFUSED), line);
  if (s.user.helplevel) puts_text(ms(MSG_HELPHINT));
  s.bad_count += 5;
}

bool link_lost(TaskSlot* t) {
  if (t->input_device != DEV_LINK) return false;
  LinkDevice* d = link_device(t->channel);
  return !d || !d->connected();
}

// Prints the queued talk and system lines; true when something was printed.
bool print_messages(SessionContext&) { return show_pending_lines(1) != 0; }

}  // namespace

CommandHandler& command_handler(int position) {
  static CommandHandler none = nullptr;
  if (position < 1 || position > COMMAND_COUNT) {
    none = nullptr;
    return none;
  }
  return handlers[position];
}

// Commands of the other session modules: the same handler shape.
template <void (*F)(char*)>
void forward_to(SessionContext&, char* args) { F(args); }

void install_commands() {
  handlers[C_HELP] = forward_to<help_command>;
  handlers[C_QUESTION] = forward_to<help_command>;
  handlers[C_MAN] = forward_to<help_command>;
  handlers[C_PW] = forward_to<cmd_pw>;
  handlers[C_SYSOP] = forward_to<cmd_sysop>;
  handlers[C_PRIV] = forward_to<cmd_priv>;
  handlers[C_MD2] = forward_to<cmd_md2>;
  handlers[C_MD5] = forward_to<cmd_md5>;
  handlers[C_QUIT] = cmd_quit;
  handlers[C_EXIT] = cmd_exit;
  handlers[C_LOGOUT] = cmd_exit;
  handlers[C_BYE] = cmd_bye;
  handlers[C_CT] = cmd_ct;
  handlers[C_QT] = cmd_qt;
  handlers[C_TIME] = cmd_time;
  handlers[C_DATE] = cmd_time;
  handlers[C_STATUS] = cmd_status;
  handlers[C_INFO] = cmd_info;
  handlers[C_VERSION] = cmd_version;
  handlers[C_PS] = cmd_ps;
  handlers[C_SEMAPHORES] = cmd_semaphores;
  handlers[C_MEM] = cmd_mem;
  handlers[C_WHOAMI] = cmd_whoami;
  handlers[C_PARAMETER] = cmd_parameter;
  for (int p = C_OK; p <= C_WPP; p++) handlers[p] = cmd_ignored;
  handlers[C_AKTUELL] = cmd_aktuell;
  handlers[C_SLEEP] = cmd_sleep;
  handlers[C_CMDLIST] = cmd_cmdlist;
  handlers[C_IMPDEL] = cmd_impdel;
  handlers[C_USERS] = cmd_users;
  handlers[C_FINGER] = cmd_users;
  // Mail store: listing, reading and changing, check list.
  handlers[C_DIR] = cmd_dir;
  handlers[C_LIST] = cmd_list;
  handlers[C_READ] = cmd_read;
  handlers[C_HEADER] = cmd_header;
  handlers[C_KOPF] = cmd_header;
  handlers[C_NEXT] = cmd_next;
  handlers[C_ERASE] = cmd_erase;
  handlers[C_UNERASE] = cmd_unerase;
  handlers[C_FORWARD] = cmd_forward;
  handlers[C_TRANSFER] = cmd_transfer;
  handlers[C_CP] = cmd_transfer;
  handlers[C_SETLIFETIME] = cmd_setlifetime;
  handlers[C_LT] = cmd_setlifetime;
  handlers[C_REPLY] = cmd_reply;
  handlers[C_COMMENT] = cmd_comment;
  handlers[C_FOLLOWUP] = cmd_comment;
  handlers[C_UNREAD] = cmd_unread;
  handlers[C_CHECK] = cmd_check;
  handlers[C_CHECKCOUNT] = cmd_checkcount;
  // User settings and the logbook.
  handlers[C_ALTER] = forward_to<cmd_alter>;
  handlers[C_MYBBS] = forward_to<cmd_mybbs>;
  handlers[C_NH] = forward_to<cmd_mybbs>;
  handlers[C_NAME] = forward_to<cmd_name>;
  handlers[C_QUOTA] = forward_to<cmd_quota>;
  handlers[C_LOG] = forward_to<cmd_log>;
}

int match_command_word(const char* const* table, const char** line, int minlen) {
  const char* in = *line;
  int best = 0, found = 0;
  for (int i = 0; table[i]; i++) {
    const char* w = table[i];
    int n = 0;
    while (w[n] && in[n] && w[n] == std::toupper(static_cast<unsigned char>(in[n]))) n++;
    char next = in[n];
    if (n >= minlen && n > best && (next == 0 || next == ' ' || next == '=')) {
      best = n;
      found = i + 1;
    }
  }
  if (found) {
    in += best;
    while (*in == ' ') in++;
    *line = in;
  }
  return found;
}

void masked_command(const char* line, char* out, int size) {
  qb::snprintf(out, size, "%s", line ? line : "");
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
  for (int i = 0; secret_words[i]; i++)
    if (std::strcmp(word, secret_words[i]) == 0) secret = true;
  // ALTER PW / ALTER TTYPW (and anything abbreviated like them).
  if (n > 0 && std::strncmp("ALTER", word, n) == 0 && *rest) {
    char k = static_cast<char>(std::toupper(static_cast<unsigned char>(*rest)));
    if (k == 'P' || k == 'T') secret = true;
  }
  if (secret && *rest) {
    size_t keep = static_cast<size_t>(rest - out);
    if (word[0] == 'A') {   // keep the keyword of ALTER
      while (out[keep] && out[keep] != ' ') keep++;
    }
    if (static_cast<int>(keep + 4) < size) std::strcpy(out + keep, keep && out[keep - 1] == ' ' ? "***" : " ***");
  }
}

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

int execute_command(const char* line_in, int echo) {
  SessionContext* sp = session();
  if (!sp) return 1;
  SessionContext& s = *sp;
  char line[131];
  if (line_in && std::strcmp(line_in, "\x1b[A") == 0 && s.recall[0])
    qb::snprintf(line, sizeof line, "%s", s.recall);
  else
    qb::snprintf(line, sizeof line, "%s", line_in ? line_in : "");
  char shown[131];
  masked_command(line, shown, sizeof shown);
  note_command(shown);
  if (s.quit_code) return 1;
  // Trailing blanks and control characters off, leading blanks skipped.
  size_t len = std::strlen(line);
  while (len && static_cast<unsigned char>(line[len - 1]) <= ' ') line[--len] = 0;
  char* text = line;
  while (*text == ' ') text++;
  if (*text) qb::snprintf(s.recall, sizeof s.recall, "%s", text);
  masked_command(text, shown, sizeof shown);
  if (echo && s.user.echo && current->input_device == DEV_LINK) {
    puts_text(shown);
    putf("\n");
  }
  if (!*text) {
    if (s.user.lf != 6) putf("\n");
    s.bad_count += 1;
    return 1;
  }
  emit_trace(0, s.call[0] ? s.call : "?", "%s", shown);
  if (s.sysop) log_command(shown);
  const char* args_c = text;
  int pos = match_command_word(command_words, &args_c, 0);
  char* args = text + (args_c - text);
  if (pos && !handlers[pos]) pos = 0;   // the owning module is not part of this box
  if (pos) {
    if (pos != C_READ && pos != C_QUIT && pos != C_BYE && pos != C_EXIT && pos != C_LOGOUT) {
      if (s.user.lf != 6) putf("\n");
      if (pos != C_PW && pos != C_SYSOP && s.activity_code != ACT_CONVERS) extra_lf(s);
    }
    if ((s.user.status & USTAT_RESTRICTED) && in(restricted_status8, pos)) {
      print_refused(s, text, 5);
      return 1;
    }
    if (s.activity_code == ACT_TELL && in(restricted_tell, pos)) {
      print_refused(s, text, 5);
      return 1;
    }
    if (s.activity_code == ACT_CONVERS && in(restricted_convers, pos)) {
      print_refused(s, text, 5);
      return 1;
    }
    if (params.userpw >= 2 && !s.privileged && !s.sysop && in(restricted_nopw, pos)) {
      puts_text(ms(MSG_NEEDPW));
      return 1;
    }
    if (s.login_commands && in(ending_commands, pos)) {
      print_refused(s, text, 0);
      return 1;
    }
  }
  if (!pos) {
    unknown_command(s, text);
    return 1;
  }
  handlers[pos](s, args);
  s.bad_count = 0;
  return 0;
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
      if (s.user.helplevel) puts_text(ms(MSG_HELPLINE));
      puts_text(expand_macros(s.user.prompt, &s).c_str());
      flush_output();
    }
    if (current->input_device == DEV_NONE) break;   // an import script is exhausted
    if (link_lost(current)) break;
    if (input_waiting()) {
      read_line(line, -80, 1);
      s.activity_code = ACT_CMD;
      execute_command(line, 1);
      s.activity_code = ACT_IDLE;
      s.continuous = 0;
      set_timeouts(params.usrtimeout);
      show_prompt = !input_waiting() || (current->input_device == DEV_LINK && s.user.echo);
      yield_wait(2);
    } else {
      if (print_messages(s)) {
        show_prompt = 1;
      } else {
        sleep_ms(235);
        show_prompt = 0;
      }
    }
    if (s.bad_count > 30) break;
  }
}

int quota_exceeded() {
  SessionContext* s = session();
  if (!s || !params.userquota || s->sysop || s->user.status == USTAT_NOQUOTA) return 0;
  uint64_t used = uint64_t(s->user.sentbytes) + s->bytes_rx + s->bytes_tx;
  if (used > uint64_t(params.userquota) * 1000) {
    putf(ms(79), static_cast<int>(params.userquota));
    puts_text(ms(80));
    return 1;
  }
  return 0;
}

int list_sessions(int mode) {
  int count = 0, col = 0;
  int per_line = mode > 2 ? mode - 2 : 0;
  for (TaskSlot* t : task_table) {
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
      if (equal_nocase(o.uplink, "TCP/IP") || equal_nocase(o.uplink, "HTTP")) putf(" [%s]", o.peer_address);
      putf("\n");
    } else if (per_line > 0) {
      if (col == 0) putf("\n");
      else putf(" ");
      putf("%d:%-6s", o.activity_code, o.call);
      if (++col == per_line) col = 0;
    }
  }
  return count;
}

namespace {

std::string space_text(uint32_t kb) {
  if (kb <= 9999) return strformat("%ld kB", static_cast<long>(kb));
  return strformat("%ld MB", static_cast<long>(kb / 1024));
}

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
  putf("\nQuarbox V%s (DOS)", QB_VERSION);
  if (params.callformat) putf(" (CB)");
  putf("\nA store-and-forward mailbox for packet radio, rebuilt for Linux.\n");
  putf("Maintained by the Quarbox developers.\n");
  putf("Compiled %s", QB_BUILD_STAMP);
  const char* features = "mdpw runutils yapp userLT fbbcheckmode users4convert ";
  putf(" with support for:\n");
  std::string piece;
  for (const char* p = features; *p; p++) {
    piece += *p;
    if (*p == ' ' && piece.size() > 40) {
      putf("%s\n", piece.c_str());
      piece.clear();
    }
  }
  if (!piece.empty()) putf("%s\n", piece.c_str());
  putf("Uptime: %s\n", durationstr(utcnow() - start_time, 0));
  puts_text(cpu_text().c_str());
  putf("\n");
  putf("PR-Interface: %s\n", interpreter_hooks.driver_version ? interpreter_hooks.driver_version() : "none");
  putf("Available Memory                            : %s kB\n", free_mem_text(0).c_str());
  path_line("Info-Path: ", params.infopath);
  path_line("User-Path: ", params.userpath);
  std::string home = home_dir;
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  putf("QXF-Home:  %-32s : %s", home.c_str(), space_text(disk_free_kb(home_dir.c_str(), 0)).c_str());
  putf("  (%s)\n", space_text(disk_free_kb(home_dir.c_str(), 1)).c_str());
}

}  // namespace qb
