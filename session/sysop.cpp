// The sysop command interpreter and its table.
#include "session/sysop.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/pattern.h"
#include "core/trace.h"
#include "db/hadr.h"
#include "db/users.h"
#include "platform/pty.h"
#include "radio/logind.h"
#include "session/interpreter.h"
#include "session/login.h"
#include "session/passwd.h"
#include "session/runutil.h"
#include "store/board.h"
#include "store/filters.h"
#include "store/purge.h"
#include "store/reading.h"
#include "store/reorg.h"

namespace qb {

const char* const sysop_words[SYSOP_COMMAND_COUNT + 1] = {
    "CONNECT", "LOGIN",   "CALL",    "OSHELL",  "TNC",     "W2",      "UWIN",    "TWIN",    "RTEXT",  "CAT",
    "RPRG",    "WTEXT",   "WPRG",    "RBIN",    "WBIN",    "SLR",     "CLOG",    "REORG",   "LIFETIME",
    "MKBOARD", "RMBOARD", "MVBOARD", "SHUTDOWN", "NEW",    "KILL",    "TEST",    "IMPORT",  "DISABLE", "ENABLE",
    "SETUSER", "BEACON",  "GREP",    "TGREP",   "TAIL",    "BEGIN",   "BATCH",   "EXPORT",  "PWGEN",  "POSTFWD",
    "MONITOR", "NOTE",    "MACRO",   "CFGFLEX", "ORM",     "OMV",     "OCP",     "OMD",     "APPEND",  "HOLD",
    "SETPW",   "WYAPP",   "RYAPP",   "MD2SUM",  "MD5SUM",  "YMBTEST", "SCMDLIST", nullptr};

SysopHooks sysop_hooks;

namespace {

// Past the blanks at the start of a text.
char* lead(char* p) {
  while (*p == ' ') p++;
  return p;
}

void extra_lf(SessionContext& s) { newline_pad(s.user.lf); }

std::string first_word(char*& p, size_t n) {
  char w[256] = {};
  if (n > 255) n = 255;
  p = getword(lead(p), w, n);
  return w;
}

// The last word of a line is split off (the file of GREP and APPEND).
std::string split_last_word(char* line) {
  trim_end(line);
  char* end = line + std::strlen(line);
  char* b = end;
  while (b > line && b[-1] != ' ') b--;
  std::string last = b;
  *b = 0;
  trim_end(line);
  return last;
}

void send_file_part(const char* file, bool tail) {
  FILE* f = s_fopen(file, "srb");
  if (!f) {
    putf(ms(170), file);
    return;
  }
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  long start = tail && size > TAIL_BYTES ? size - TAIL_BYTES : 0;
  long length = tail ? size - start : std::min<long>(size, TAIL_BYTES);
  std::fseek(f, start, SEEK_SET);
  std::string data(static_cast<size_t>(length), '\0');
  size_t got = std::fread(data.data(), 1, data.size(), f);
  data.resize(got);
  s_fclose(f);
  if (tail && start > 0) {   // begin at a line
    size_t nl = data.find('\n');
    if (nl != std::string::npos) data.erase(0, nl + 1);
  }
  std::string out;
  for (char c : data)
    if (c != '\r') out += c;
  puts_text(out.c_str());
  if (!out.empty() && out.back() != '\n') putf("\n");
}

void follow_file(const char* file) {
  long pos = static_cast<long>(fsize(file));
  send_file_part(file, true);
  while (!shutdown_flag) {
    if (check_abort()) break;
    if (current->input_device == DEV_LINK || current->input_device == DEV_WINDOW)
      if (input_waiting()) break;
    long size = static_cast<long>(fsize(file));
    if (size < pos) pos = 0;
    if (size > pos) {
      if (FILE* f = s_fopen(file, "srb")) {
        std::fseek(f, pos, SEEK_SET);
        std::string data(static_cast<size_t>(size - pos), '\0');
        data.resize(std::fread(data.data(), 1, data.size(), f));
        s_fclose(f);
        pos += static_cast<long>(data.size());
        std::string out;
        for (char c : data)
          if (c != '\r') out += c;
        puts_text(out.c_str());
        flush_output();
      }
    }
    sleep_ms(349);
  }
}

// Ends an output capture the current command started (the session goes on
// at its own devices).
void end_capture(SessionContext& s, FILE* f) {
  if (s.output_file != f) return;
  s_fclose(f);
  s.output_file = nullptr;
  current->input_device = s.saved_input_device;
  current->output_device = s.saved_output_device;
}

void cmd_export(SessionContext& s, char* args) {
  if (!*lead(args)) {
    putf("Syntax: EXPORT <filename> <box-command>\n");
    return;
  }
  if (s.output_file) return;
  parse_options(s, args);
  uint32_t o = s.opt_plus;
  char* p = args;
  std::string file = first_word(p, 50);
  if (file.empty()) {
    putf("Syntax: EXPORT <filename> <box-command>\n");
    return;
  }
  bool a = o & opt_bit('A'), b = o & opt_bit('B');
  const char* mode = a ? (b ? "sab" : "sat") : (b ? "swb" : "swt");
  FILE* f = s_fopen(file.c_str(), mode);
  if (!f) {
    putf("export: can't open %s\n", file.c_str());
    return;
  }
  s_fsetopt(f, 1);
  start_output_capture(f);
  int sysop = s.sysop;
  if (o & opt_bit('U')) s.sysop = 0;
  char* cmd = lead(p);
  if (*cmd) execute_command(cmd, 0);
  s.sysop = sysop;
  flush_output();
  end_capture(s, f);
}

void cmd_kill(SessionContext&, char* args) {
  char* p = lead(args);
  long id = getnumber(p);
  if (id < 0) {
    putf("Syntax: KILL <task-id>\n");
    return;
  }
  TaskSlot* t = id < MAX_TASKS ? task_table[id] : nullptr;
  if (t && is_system_task(t)) {
    putf("kill: %s is a system task.\n", t->name);
    return;
  }
  if (!t || t == current || !killtask(static_cast<int>(id), 0)) putf("kill: own task ID or task not found.\n");
}

void cmd_setuser(char* args) {
  char* p = args;
  std::string call = first_word(p, 10);
  std::string key = first_word(p, 20);
  char* value = lead(p);
  trim_end(value);
  char up[8];
  if (call.empty() || key.empty() || !callsign_ok(call.c_str(), up)) {
    putf("Syntax: SETUSER <call> <option> <value>\n");
    return;
  }
  emit_trace(0, "setuser", "%s %s %s", up, key.c_str(), value);
  if (sysop_hooks.alter_user) {
    sysop_hooks.alter_user(up, key.c_str(), value);
    return;
  }
  // Without the settings module: the status and the name.
  user_t u;
  if (!loaduser(up, u, 0)) {
    putf("SETUSER: %s not found.\n", up);
    return;
  }
  std::string k = key;
  for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (k.size() >= 2 && std::strncmp("STATUS", k.c_str(), k.size()) == 0) {
    char* v = value;
    long n = getnumber(v);
    if (n < 0 || n > 65535) {
      putf("Syntax: SETUSER <call> <option> <value>\n");
      return;
    }
    u.status = static_cast<decltype(u.status)>(n);
  } else if (k.size() >= 2 && std::strncmp("NAME", k.c_str(), k.size()) == 0) {
    qb::snprintf(u.name, sizeof u.name, "%s", value);
  } else {
    putf("SETUSER: %s not available.\n", key.c_str());
    return;
  }
  storeuser(u);
  putf("%s: %s set.\n", up, k.c_str());
}

void cmd_login(SessionContext& s, char* args, bool call_word) {
  char* p = args;
  std::string w = first_word(p, 10);
  char up[8];
  if (w.empty() || !callsign_ok(w.c_str(), up)) {
    putf(call_word ? "Syntax: CALL <new logincall>\n" : "Syntax: LOGIN <new logincall>\n");
    return;
  }
  char uplink[10];
  qb::snprintf(uplink, sizeof uplink, "%s", s.uplink);
  int sysop = s.sysop;
  mblogin(up, LT_INTERNAL, uplink);
  if (!s.call[0]) return;
  s.sysop = sysop;
  msg_make_stale();
  log_command(call_word ? "call changed" : "login changed");
  if (!call_word) putf("login: call changed.\n");
}

void cmd_new(SessionContext& s, char* args) {
  parse_options(s, args);
  read_parameter_file();
  if (sysop_hooks.reload_forward) sysop_hooks.reload_forward();
  putf("HADR Statistics:\n");
  putf("%ld entries\n", hadr_size());
  cvtload();
  runutil_load();
  msg_dealloc(1);
}

void cmd_tgrep(SessionContext& s, char* args) {
  parse_options(s, args);
  std::string box = split_last_word(args);
  char up[8];
  if (box.empty() || !callsign_ok(box.c_str(), up)) {
    putf("Syntax: TGREP [pattern] <fwd-bbs>\n");
    return;
  }
  std::string file = strformat("trace/t_%s.qxf", box.c_str());
  for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  grep_file(file.c_str(), lead(args), s.opt_plus);
}

void cmd_grep(SessionContext& s, char* args) {
  parse_options(s, args);
  std::string file = split_last_word(args);
  if (file.empty()) {
    putf("Syntax: GREP [pattern] <filename>\n");
    return;
  }
  if (::access(file.c_str(), R_OK) != 0) {
    putf(ms(170), file.c_str());
    return;
  }
  grep_file(file.c_str(), lead(args), s.opt_plus);
}

void cmd_tail(SessionContext& s, char* args, bool tail) {
  parse_options(s, args);
  char* p = args;
  std::string file = first_word(p, 80);
  if (file.empty()) {
    putf(tail ? "Syntax: TAIL [-f] <filename>\n" : "Syntax: BEGIN <filename>\n");
    return;
  }
  if (tail && (s.opt_plus & opt_bit('F'))) {
    if (::access(file.c_str(), R_OK) != 0) {
      putf(ms(170), file.c_str());
      return;
    }
    follow_file(file.c_str());
  } else {
    send_file_part(file.c_str(), tail);
  }
}

void cmd_append(char* args) {
  std::string file = split_last_word(args);
  char* text = lead(args);
  if (file.empty() || !*text) {
    putf("Syntax: APPEND <textline> <filename>\n");
    return;
  }
  FILE* f = s_fopen(file.c_str(), "sat");
  if (!f) {
    putf("export: can't open %s\n", file.c_str());
    return;
  }
  std::fprintf(f, "%s\n", text);
  s_fclose(f);
}

void file_op(int pos, char* args) {
  char* p = args;
  std::string a = first_word(p, 200), b = first_word(p, 200);
  int rc = -1;
  const char* name = "rm";
  switch (pos) {
    case S_ORM: name = "rm"; if (!a.empty()) rc = fdelete(a.c_str()); break;
    case S_OMV: name = "mv"; if (!a.empty() && !b.empty()) rc = fmove(a.c_str(), b.c_str()); break;
    case S_OCP: name = "cp"; if (!a.empty() && !b.empty()) rc = fcopy(a.c_str(), b.c_str()); break;
    case S_OMD: name = "md"; if (!a.empty()) rc = xmkdir(a.c_str()); break;
    default: break;
  }
  putf("%s %s.\n", name, rc == 0 ? "ok" : "error");
}

void cmd_monitor(SessionContext& s, char* args) {
  parse_options(s, args);
  char* p = lead(args);
  long id = getnumber(p);
  if (id < 0) {
    putf("Syntax: MONITOR [-iords] <task-id>\n");
    return;
  }
  monitor(static_cast<int>(id), s.opt_plus);
}

void cmd_text(char* args) {
  char* p = args;
  std::string file = first_word(p, 200);
  FILE* f = file.empty() ? nullptr : s_fopen(file.c_str(), "srt");
  if (!f) {
    putf(ms(170), file.c_str());
    return;
  }
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    puts_text(line);
    if (check_abort()) break;
  }
  s_fclose(f);
}

void cmd_oshell(SessionContext& s, char* args) {
  // A pseudo-terminal needs somebody typing at the other end.
  if (current->input_device == DEV_FILE || current->output_device == DEV_FILE || s.input_file || s.output_file) {
    putf("OSHELL: not in a file session.\n");
    return;
  }
  putf("\n");
  flush_output();
  int rc = run_pty_shell(lead(args));
  change_to_home();
  if (rc < 0) putf("OSHELL: can't start the shell.\n");
}

void cmd_scmdlist() {
  for (int i = 0; i < SYSOP_COMMAND_COUNT; i++) putf("(%02d) %s\n", i + 1, sysop_words[i]);
}

int parameter_line(SessionContext&, char* line) {
  std::string pattern;
  int rc = param_change(line, &pattern);
  if (rc == 0) return 0;
  if (rc < 0) putf("init.qxf not saved.\n");
  grep_file(PARAM_FILE, pattern.c_str(), PO_I);
  return 1;
}

int sysop_hook(SessionContext& s, char* line) { return execute_sysop_command(s, line); }
int external_hook(SessionContext& s, const char* line) { return runutil_call(s, line); }

void cmd_runutils(SessionContext& s, char* args) {
  parse_options(s, args);
  runutil_list(s.opt_plus);
}

void cmd_sleep_bounded(SessionContext&, char* args) {
  char* p = lead(args);
  long n = getnumber(p);
  if (n < 0) {
    putf("Syntax: SLEEP <seconds>\n");
    return;
  }
  if (n > SLEEP_MAX_S) n = SLEEP_MAX_S;
  for (long i = 0; i < n && !shutdown_flag; i++) {
    if (current->input_device == DEV_LINK) {
      LinkDevice* d = link_device(current->channel);
      if (!d || !d->connected()) break;
    }
    sleep_ms(1000);
  }
}

// The log-file commands of the user table: file, then the viewer.
template <int Pos>
void cmd_viewer(SessionContext& s, char* args) {
  const char* file = "";
  switch (Pos) {
    case C_CRONTAB: file = "crontab.qxf"; break;
    case C_CONVAT: file = "convat.qxf"; break;
    case C_REJECT: file = "reject.qxf"; break;
    case C_CONVERT: file = "convert.qxf"; break;
    case C_SLOG: file = "trace/syslog.qxf"; break;
    case C_SWAPLOG: file = "trace/swap.qxf"; break;
    case C_ERLOG: file = "trace/eraselog.qxf"; break;
    case C_UNKNOWN: file = "trace/unknown.qxf"; break;
    case C_PWLOG: file = "trace/pwlog.qxf"; break;
    case C_SFHOLD: file = "trace/sfhold.qxf"; break;
    case C_RLOG: file = "trace/rejlog.qxf"; break;
    default: break;
  }
  parse_options(s, args);
  view_file(file, lead(args));
}

void cmd_wlog(SessionContext& s, char* args) {
  parse_options(s, args);
  char* p = args;
  std::string w = first_word(p, 10);
  char up[8];
  if (w.size() > 6 || !callsign_ok(w.c_str(), up)) return;
  std::string file = strformat("fwd/wlog/r_%s.qxf", up);
  for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  view_file(file.c_str(), lead(p));
}

}  // namespace

int is_system_task(const TaskSlot* t) {
  if (!t) return 0;
  return std::strcmp(t->name, "Desktop") == 0 || std::strcmp(t->name, "logind") == 0 ||
         std::strcmp(t->name, "crond") == 0 || t->id == 0;
}

void view_file(const char* file, char* argument) {
  SessionContext* s = current ? current->session : nullptr;
  if (argument && *lead(argument)) {
    uint32_t o = s ? s->opt_plus : 0;
    if (s && !(s->opt_minusmask & opt_bit('I'))) o |= opt_bit('I');
    grep_file(file, lead(argument), o);
    return;
  }
  if (::access(file, R_OK) != 0) {
    putf(ms(170), file);
    return;
  }
  send_file_part(file, true);
}

void check_disk_space() {
  bool low = disk_free_kb(".", 0) < 1000 || (params.userpath[0] && disk_free_kb(params.userpath, 0) < 500) ||
             (params.infopath[0] && disk_free_kb(params.infopath, 0) < 1000);
  if (low) putf("***************** Disk is full *****************\n");
}

void sysimport(char* file_in) {
  note_function("sysimport");
  SessionContext* s = current ? current->session : nullptr;
  if (!s) return;
  char* p = file_in;
  std::string file = first_word(p, 120);
  if (file.empty()) {
    putf("Syntax: IMPORT <filename>\n");
    return;
  }
  if (s->input_file || s->output_file) {
    std::string name = file;
    if (size_t d = name.find(".imp"); d != std::string::npos) name.resize(d);
    runbatch(name.c_str());
    return;
  }
  std::string name = file;
  const char* base = std::strrchr(name.c_str(), '/');
  if (!std::strchr(base ? base : name.c_str(), '.')) name += ".imp";
  FILE* f = s_fopen(name.c_str(), "lrb");
  if (!f) {
    putf("import: file not found.\n");
    return;
  }
  start_file_input(f, -1, -1);
}

int execute_sysop_command(SessionContext& s, char* line) {
  note_function("execute_sysop_command");
  char* text = lead(line);
  const char* args_c = text;
  int pos = match_command_word(sysop_words, &args_c, 0);
  if (!pos) return parameter_line(s, text);
  char* args = text + (args_c - text);
  if (pos != S_RYAPP) {
    if (s.user.lf != 6) putf("\n");
    extra_lf(s);
  }
  switch (pos) {
    case S_CONNECT: cmd_connect(args); break;
    case S_LOGIN: cmd_login(s, args, false); break;
    case S_CALL: cmd_login(s, args, true); break;
    case S_OSHELL: cmd_oshell(s, args); break;
    case S_TNC: tnc_command(args); break;
    case S_RTEXT: case S_CAT: cmd_text(args); break;
    case S_SLR: parse_options(s, args); view_file("trace/syslog_r.qxf", lead(args)); break;
    case S_CLOG: parse_options(s, args); view_file("trace/cmdlog.qxf", lead(args)); break;
    case S_REORG:
      if (named_lock_test("purgereorg")) {
        putf("PURGE/REORG semaphore set. Retry later!\n");
      } else {
        putf("REORG invoked.\n");
        reorg_start(lead(args));
      }
      break;
    case S_LIFETIME: cmd_lifetime(args); break;
    case S_MKBOARD: cmd_mkboard(args); break;
    case S_RMBOARD: cmd_rmboard(args); break;
    case S_MVBOARD: cmd_mvboard(args); break;
    case S_SHUTDOWN: {
      parse_options(s, args);
      if (s.opt_plus & opt_bit('R')) restart_requested = 1;
      static char reason[40];
      qb::snprintf(reason, sizeof reason, "shutdown by %s", s.call);
      request_shutdown(reason);
      break;
    }
    case S_NEW: cmd_new(s, args); break;
    case S_KILL: cmd_kill(s, args); break;
    case S_TEST: {
      char* p = lead(args);
      if (std::toupper(static_cast<unsigned char>(*p)) == 'S') emit_trace(3, "test", "abort");
      break;
    }
    case S_IMPORT: sysimport(args); break;
    case S_DISABLE:
    case S_ENABLE:
      params.disable = pos == S_DISABLE ? 1 : 0;
      parsave();
      putf(pos == S_DISABLE ? "Box disabled\n" : "Box enabled\n");
      break;
    case S_SETUSER: cmd_setuser(args); break;
    case S_GREP: cmd_grep(s, args); break;
    case S_TGREP: cmd_tgrep(s, args); break;
    case S_TAIL: cmd_tail(s, args, true); break;
    case S_BEGIN: cmd_tail(s, args, false); break;
    case S_BATCH: {
      char* p = args;
      std::string w = first_word(p, 120);
      if (!w.empty()) runbatch(w.c_str());
      break;
    }
    case S_MACRO: case S_YMBTEST: break;
    case S_EXPORT: cmd_export(s, args); break;
    case S_POSTFWD:
      putf("POSTFWD invoked.\n");
      create_task(TF_SESSION | TF_JOB, 0, postfwd, "Postfwd");
      break;
    case S_MONITOR: cmd_monitor(s, args); break;
    case S_NOTE: emit_trace(0, "note", "%s", lead(args)); break;
    case S_ORM: case S_OMV: case S_OCP: case S_OMD: file_op(pos, args); break;
    case S_APPEND: cmd_append(args); break;
    case S_HOLD: cmd_hold(s, args); break;
    case S_MD2SUM: cmd_md2sum(args); break;
    case S_MD5SUM: cmd_md5sum(args); break;
    case S_SCMDLIST: cmd_scmdlist(); break;
    default:
      // Desktop windows from a session, binary and YAPP transfers, beacons,
      // the node upload and the user password file are not part of this box.
      return 0;
  }
  return 1;
}

void sysop_register() {
  interpreter_hooks.sysop_command = sysop_hook;
  interpreter_hooks.external_program = external_hook;
  session_hooks.disk_check = check_disk_space;
  command_handler(C_RUNUTILS) = cmd_runutils;
  command_handler(C_SLEEP) = cmd_sleep_bounded;
  auto fill = [](int pos, CommandHandler h) {
    if (!command_handler(pos)) command_handler(pos) = h;
  };
  fill(C_CRONTAB, cmd_viewer<C_CRONTAB>);
  fill(C_CONVAT, cmd_viewer<C_CONVAT>);
  fill(C_REJECT, cmd_viewer<C_REJECT>);
  fill(C_CONVERT, cmd_viewer<C_CONVERT>);
  fill(C_SLOG, cmd_viewer<C_SLOG>);
  fill(C_SWAPLOG, cmd_viewer<C_SWAPLOG>);
  fill(C_ERLOG, cmd_viewer<C_ERLOG>);
  fill(C_UNKNOWN, cmd_viewer<C_UNKNOWN>);
  fill(C_PWLOG, cmd_viewer<C_PWLOG>);
  fill(C_SFHOLD, cmd_viewer<C_SFHOLD>);
  fill(C_RLOG, cmd_viewer<C_RLOG>);
  fill(C_WLOG, cmd_wlog);
}

}  // namespace qb
