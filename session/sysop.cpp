// The sysop command interpreter and its table.
#include "session/sysop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cctype>
#include <cstring>
#include <string>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/fwdservice.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/pattern.h"
#include "core/trace.h"
#include "db/hadr.h"
#include "db/users.h"
#include "session/alter.h"
#include "session/interpreter.h"
#include "session/login.h"
#include "session/passwd.h"
#include "session/pty.h"
#include "session/runutil.h"
#include "session/services.h"
#include "store/board.h"
#include "store/filters.h"
#include "store/purge.h"
#include "store/reading.h"
#include "store/reorg.h"

namespace qb {


namespace {

void extra_lf(SessionContext& s) { newline_pad(s.user.lf); }

// Takes the next word off the arguments and moves p behind it, so repeated calls walk through them
// word by word. n is held to 255, one less than the buffer; no word left gives an empty string.
std::string first_word(char*& p, size_t n) {
  char w[256] = {};
  if (n > 255) n = 255;
  p = getword(skip_blanks(p), w, n);
  return w;
}

// The last word of a line is split off (the file of GREP and APPEND).
std::string split_last_word(char* line) {
  // Works in place: "foo bar x.log" returns "x.log" and leaves "foo bar" in the line. With a
  // single word the line ends up empty, which callers read as a missing pattern or text.
  trim_end(line);
  char* end = line + std::strlen(line);
  char* b = end;
  while (b > line && b[-1] != ' ') b--;
  // The copy must be taken before the next statement, which cuts the line at b and so wipes the
  // word's first character.
  std::string last = b;
  *b = 0;
  trim_end(line);
  return last;
}

// Sends at most TAIL_BYTES (2000) from one end of the file. For 5000 bytes, tail starts at 3000
// and reads to the end, while the other case reads bytes 0 to 1999.
void send_file_part(const char* file, bool tail) {
  FILE* f = s_fopen(file, "srb");
  if (!f) {
    putf(ms(Msg::FileNotFound), file);
    return;
  }
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  long start = tail && size > TAIL_BYTES ? size - TAIL_BYTES : 0;
  long length = tail ? size - start : std::min<long>(size, TAIL_BYTES);
  std::fseek(f, start, SEEK_SET);
  std::string data(static_cast<size_t>(length), '\0');
  size_t got = std::fread(data.data(), 1, data.size(), f);
  // Fewer bytes may arrive than were measured, so the string is cut to what was really read.
  data.resize(got);
  s_fclose(f);
  // A start inside the file can fall in the middle of a line, so everything up to the first
  // newline is dropped. A block without a newline is sent whole.
  if (tail && start > 0) {   // begin at a line
    size_t nl = data.find('\n');
    if (nl != std::string::npos) data.erase(0, nl + 1);
  }
  std::string out;
  for (char c : data)
    if (c != '\r') out += c;
  puts_text(out.c_str());
  // Text that does not end in a newline gets one, so the next output starts on its own line.
  if (!out.empty() && out.back() != '\n') putf("\n");
}

// Shows the tail of the file and then polls its size, sending whatever was added, until the user
// aborts, types something or the box shuts down.
void follow_file(const char* file) {
  // The size is taken before the tail is sent. Bytes added between the two steps are then shown
  // twice rather than lost.
  long pos = static_cast<long>(fsize(file));
  send_file_part(file, true);
  while (!shutdown_flag) {
    if (check_abort()) break;
    // Only on a link or a window does waiting input end the loop; with other input devices it
    // takes an abort or a shutdown.
    if (current->input_device == DEV_LINK || current->input_device == DEV_WINDOW)
      if (input_waiting()) break;
    long size = static_cast<long>(fsize(file));
    // A file that became shorter was cut or written anew, so reading starts again from its
    // beginning.
    if (size < pos) pos = 0;
    if (size > pos) {
      if (FILE* f = s_fopen(file, "srb")) {
        std::fseek(f, pos, SEEK_SET);
        std::string data(static_cast<size_t>(size - pos), '\0');
        data.resize(std::fread(data.data(), 1, data.size(), f));
        s_fclose(f);
        // Advances by the bytes read, not by the size measured, so a short read is made up in the
        // next round.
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
  // The command may have ended the capture itself. Then output_file is no longer f, and closing f
  // here would close it a second time.
  if (s.output_file != f) return;
  s_fclose(f);
  s.output_file = nullptr;
  current->input_device = s.saved_input_device;
  current->output_device = s.saved_output_device;
}

// Opens the file, routes the session's output into it, runs the rest of the line as an ordinary
// box command and puts the devices back afterwards.
void cmd_export(SessionContext& s, char* args) {
  if (!*skip_blanks(args)) {
    putf("Syntax: EXPORT <filename> <box-command>\n");
    return;
  }
  // A session has one output_file, so an EXPORT inside a running capture returns without doing
  // anything.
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
  // Option A appends instead of overwriting and B selects binary instead of text: both give "sab",
  // neither gives "swt".
  const char* mode = a ? (b ? "sab" : "sat") : (b ? "swb" : "swt");
  FILE* f = s_fopen(file.c_str(), mode);
  if (!f) {
    putf("export: can't open %s\n", file.c_str());
    return;
  }
  s_fsetopt(f, 1);
  start_output_capture(f);
  int sysop = s.sysop;
  // Option U runs the command without sysop rights, to export what an ordinary user would see. The
  // old value is put back right after the command.
  if (o & opt_bit('U')) s.sysop = 0;
  char* cmd = skip_blanks(p);
  if (*cmd) execute_command(cmd, 0);
  s.sysop = sysop;
  // Pending output has to be flushed while the file is still the output device; after end_capture
  // it would miss the file.
  flush_output();
  end_capture(s, f);
}

void cmd_kill(SessionContext&, char* args) {
  char* p = skip_blanks(args);
  long id = getnumber(p);
  if (id < 0) {
    putf("Syntax: KILL <task-id>\n");
    return;
  }
  // A number beyond the table is turned into null before any lookup and so ends in the same answer
  // as an empty slot.
  TaskSlot* t = id < MAX_TASKS ? task_table[id] : nullptr;
  if (t && is_system_task(t)) {
    putf("kill: %s is a system task.\n", t->name);
    return;
  }
  // The order matters: null and the caller's own task are ruled out first, so killtask is reached
  // only for another task that is present and not a system task.
  if (!t || t == current || !killtask(static_cast<int>(id), 0)) putf("kill: own task ID or task not found.\n");
}

// Serves both LOGIN and CALL, which differ only in their messages and the log text. The session is
// logged in again under the new call through mblogin.
void cmd_login(SessionContext& s, char* args, bool call_word) {
  char* p = args;
  std::string w = first_word(p, 10);
  char up[8];
  if (w.empty() || !callsign_ok(w.c_str(), up)) {
    putf(call_word ? "Syntax: CALL <new logincall>\n" : "Syntax: LOGIN <new logincall>\n");
    return;
  }
  // The uplink is passed as a copy, so the argument does not point into the session that mblogin
  // is working on.
  char uplink[10];
  format_cut(uplink, sizeof uplink, "%s", s.uplink);
  // The sysop rights belong to the person at the keyboard, not to the new call, so they are kept
  // here and put back after a successful login.
  int sysop = s.sysop;
  if (!mblogin(up, LT_INTERNAL, uplink) || !s.call[0]) return;
  s.sysop = sysop;
  msg_make_stale();
  log_command(call_word ? "call changed" : "login changed");
  if (!call_word) putf("login: call changed.\n");
}

void cmd_new(SessionContext& s, char* args) {
  parse_options(s, args);
  // Parameters are read first, so the reloads that follow already work with the new values.
  read_parameter_file();
  forward_service().reload();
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
  // The word has to pass callsign_ok before it is built into a path below.
  if (box.empty() || !callsign_ok(box.c_str(), up)) {
    putf("Syntax: TGREP [pattern] <fwd-bbs>\n");
    return;
  }
  std::string file = strformat("trace/t_%s.qxf", box.c_str());
  // The finished path is lower-cased as a whole, so a box name typed in capitals finds the
  // lower-case file.
  for (char& c : file) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  grep_file(file.c_str(), skip_blanks(args), s.opt_plus);
}

void cmd_grep(SessionContext& s, char* args) {
  parse_options(s, args);
  // The file is the last word and all before it is the pattern, which may therefore contain
  // blanks.
  std::string file = split_last_word(args);
  if (file.empty()) {
    putf("Syntax: GREP [pattern] <filename>\n");
    return;
  }
  if (::access(file.c_str(), R_OK) != 0) {
    putf(ms(Msg::FileNotFound), file.c_str());
    return;
  }
  grep_file(file.c_str(), skip_blanks(args), s.opt_plus);
}

// Shared by TAIL (tail true) and BEGIN (tail false). Option F counts only for TAIL.
void cmd_tail(SessionContext& s, char* args, bool tail) {
  parse_options(s, args);
  char* p = args;
  std::string file = first_word(p, 80);
  if (file.empty()) {
    putf(tail ? "Syntax: TAIL [-f] <filename>\n" : "Syntax: BEGIN <filename>\n");
    return;
  }
  if (tail && (s.opt_plus & opt_bit('F'))) {
    // Without this test follow_file would report a missing file and then go on polling for it.
    if (::access(file.c_str(), R_OK) != 0) {
      putf(ms(Msg::FileNotFound), file.c_str());
      return;
    }
    follow_file(file.c_str());
  } else {
    send_file_part(file.c_str(), tail);
  }
}

void cmd_append(char* args) {
  // The last word is the file, so a line of one word leaves no text and gets the syntax message.
  std::string file = split_last_word(args);
  char* text = skip_blanks(args);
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

void file_op(SysopPos pos, char* args) {
  char* p = args;
  std::string a = first_word(p, 200), b = first_word(p, 200);
  // Starts as false, so a missing argument is answered with "error" just like a failed operation.
  // OMV and OCP need both names, ORM and OMD only the first.
  bool ok = false;
  const char* name = "rm";
  switch (pos) {
    case S_ORM: name = "rm"; if (!a.empty()) ok = fdelete(a.c_str()); break;
    case S_OMV: name = "mv"; if (!a.empty() && !b.empty()) ok = fmove(a.c_str(), b.c_str()); break;
    case S_OCP: name = "cp"; if (!a.empty() && !b.empty()) ok = fcopy(a.c_str(), b.c_str()); break;
    case S_OMD: name = "md"; if (!a.empty()) ok = xmkdir(a.c_str()); break;
    default: break;
  }
  putf("%s %s.\n", name, ok ? "ok" : "error");
}

void cmd_monitor(SessionContext& s, char* args) {
  parse_options(s, args);
  char* p = skip_blanks(args);
  long id = getnumber(p);
  if (id < 0) {
    putf("Syntax: MONITOR [-iords] <task-id>\n");
    return;
  }
  monitor(static_cast<int>(id), s.opt_plus);
}


void cmd_oshell(SessionContext& s, char* args) {
  // A pseudo-terminal needs somebody typing at the other end.
  if (current->input_device == DEV_FILE || current->output_device == DEV_FILE || s.input_file || s.output_file) {
    putf("OSHELL: not in a file session.\n");
    return;
  }
  putf("\n");
  // Output still in the buffer has to go out before the shell starts writing to the same user.
  flush_output();
  int rc = run_pty_shell(skip_blanks(args));
  // The box opens files such as trace/cmdlog.qxf by relative path, so its home directory must be
  // current again.
  change_to_home();
  if (rc < 0) putf("OSHELL: can't start the shell.\n");
}

void sy_scmdlist(SessionContext&, char*) {
  for (int i = 0; i < SYSOP_COMMAND_COUNT; i++) {
    // The numbers shown start at 1 and equal the SysopPos values, as both come from the same list.
    putf("(%02d) %s\n", i + 1, sysop_table[i].word);
    if (check_abort()) break;
  }
}

// Second chance for a line that is no command word. Zero from param_change means it is no
// parameter either, and false lets the caller go on; a negative result means the file was not
// saved.
bool parameter_line(SessionContext&, char* line) {
  std::string pattern;
  int rc = param_change(line, &pattern);
  if (rc == 0) return false;
  if (rc < 0) putf("init.qxf not saved.\n");
  // Shows what the parameter file holds, not what is in memory.
  grep_file(PARAM_FILE, pattern.c_str(), PO_I);
  return true;
}


// The commands in the table's handler shape.
void sy_connect(SessionContext&, char* args) { cmd_connect(args); }
void sy_login(SessionContext& s, char* args) { cmd_login(s, args, false); }
void sy_call(SessionContext& s, char* args) { cmd_login(s, args, true); }
void sy_oshell(SessionContext& s, char* args) { cmd_oshell(s, args); }
void sy_tnc(SessionContext&, char* args) { session_services->tnc_command(args); }
// File transfers (RTEXT/CAT, WTEXT, RBIN/RPRG, WBIN/WPRG, RYAPP, WYAPP).
void sy_text(SessionContext& s, char* args) { session_services->transfer_word(s, TransferWord::SendText, args); }
void sy_wtext(SessionContext& s, char* args) { session_services->transfer_word(s, TransferWord::ReceiveText, args); }
void sy_rbin(SessionContext& s, char* args) { session_services->transfer_word(s, TransferWord::SendBin, args); }
void sy_wbin(SessionContext& s, char* args) { session_services->transfer_word(s, TransferWord::ReceiveBin, args); }
void sy_ryapp(SessionContext& s, char* args) { session_services->transfer_word(s, TransferWord::SendYapp, args); }
void sy_wyapp(SessionContext& s, char* args) { session_services->transfer_word(s, TransferWord::ReceiveYapp, args); }
void sy_beacon(SessionContext&, char* args) { session_services->beacon_command(args); }
void sy_cfgflex(SessionContext&, char* args) { session_services->cfgflex_command(args); }
void sy_slr(SessionContext& s, char* args) {
  parse_options(s, args);
  view_file("trace/syslog_r.qxf", skip_blanks(args));
}
void sy_clog(SessionContext& s, char* args) {
  parse_options(s, args);
  view_file("trace/cmdlog.qxf", skip_blanks(args));
}
void sy_reorg(SessionContext&, char* args) {
  // Tested before the start, so the sysop learns at once that a purge or reorganisation holds the
  // lock.
  if (named_lock_test("purgereorg")) {
    putf("PURGE/REORG semaphore set. Retry later!\n");
    return;
  }
  putf("REORG invoked.\n");
  reorg_start(skip_blanks(args));
}
void sy_lifetime(SessionContext&, char* args) { cmd_lifetime(args); }
void sy_mkboard(SessionContext&, char* args) { cmd_mkboard(args); }
void sy_rmboard(SessionContext&, char* args) { cmd_rmboard(args); }
void sy_mvboard(SessionContext&, char* args) { cmd_mvboard(args); }
void sy_shutdown(SessionContext& s, char* args) {
  parse_options(s, args);
  // The flag is set before the shutdown is requested, so it is in place by the time anything acts
  // on the request.
  if (s.opt_plus & opt_bit('R')) restart_requested = 1;
  // Static, so the text stays valid after this handler has returned.
  static char reason[40];
  format_cut(reason, sizeof reason, "shutdown by %s", s.call);
  request_shutdown(reason);
}
void sy_new(SessionContext& s, char* args) { cmd_new(s, args); }
void sy_kill(SessionContext& s, char* args) { cmd_kill(s, args); }
void sy_test(SessionContext&, char* args) {
  char* p = skip_blanks(args);
  if (std::toupper(static_cast<unsigned char>(*p)) == 'S') emit_trace(3, "test", "abort");
}
void sy_import(SessionContext&, char* args) { sysimport(args); }
void set_disable(int value) {
  // The value in memory changes first and stays in force even when saving fails; the message then
  // says that it lasts only until the next start.
  params.disable = value;
  bool saved = parsave();
  putf("%s%s\n", value ? "Box disabled" : "Box enabled", saved ? "" : " (init.qxf not saved, until the next start only)");
}
void sy_disable(SessionContext&, char*) { set_disable(1); }
void sy_enable(SessionContext&, char*) { set_disable(0); }
void sy_setuser(SessionContext&, char* args) { cmd_setuser(args); }
void sy_grep(SessionContext& s, char* args) { cmd_grep(s, args); }
void sy_tgrep(SessionContext& s, char* args) { cmd_tgrep(s, args); }
void sy_tail(SessionContext& s, char* args) { cmd_tail(s, args, true); }
void sy_begin(SessionContext& s, char* args) { cmd_tail(s, args, false); }
void sy_batch(SessionContext&, char* args) {
  char* p = args;
  std::string w = first_word(p, 120);
  if (!w.empty()) runbatch(w.c_str());
}
void sy_export(SessionContext& s, char* args) { cmd_export(s, args); }
void sy_postfwd(SessionContext&, char*) {
  // The forwarding runs as a task of its own, so the sysop's session does not wait for it.
  if (create_task(TF_SESSION | TF_JOB, 0, postfwd, "Postfwd") > 0) putf("POSTFWD invoked.\n");
  else putf("POSTFWD: no free task.\n");
}
void sy_monitor(SessionContext& s, char* args) { cmd_monitor(s, args); }
void sy_note(SessionContext&, char* args) { emit_trace(0, "note", "%s", skip_blanks(args)); }
void sy_nothing(SessionContext&, char*) {}
void sy_orm(SessionContext&, char* args) { file_op(S_ORM, args); }
void sy_omv(SessionContext&, char* args) { file_op(S_OMV, args); }
void sy_ocp(SessionContext&, char* args) { file_op(S_OCP, args); }
void sy_omd(SessionContext&, char* args) { file_op(S_OMD, args); }
void sy_append(SessionContext&, char* args) { cmd_append(args); }
void sy_md2sum(SessionContext&, char* args) { cmd_md2sum(args); }
void sy_md5sum(SessionContext&, char* args) { cmd_md5sum(args); }

// The desktop's extra windows: a console login for the sysop call, the
// user list and the process list, each a task of its own.
void open_window(SysopWindow which, int flags, const char* argument, const char* word) {
  TaskFunction body = session_services->sysop_window(which);
  if (!body) {
    putf("%s: no console desktop in this box.\n", word);
    return;
  }
  // A sysop command runs in a task that waits for the number; 0 is none.
  if (create_task(flags, 0, body, argument) < 1) putf("%s: no free task.\n", word);
}
void sy_w2(SessionContext&, char*) {
  open_window(SysopWindow::Login, TF_SESSION | TF_WINDOW | TF_ACTIVE, params.sysopcall, "W2");
}
void sy_uwin(SessionContext&, char*) { open_window(SysopWindow::Users, TF_WINDOW, "Users", "UWIN"); }
void sy_twin(SessionContext&, char* args) {
  open_window(SysopWindow::Tasks, TF_WINDOW, skip_blanks(args), "TWIN");
}

// PWGEN [lines]: a fresh password file, readable by the box's owner only.
void sy_pwgen(SessionContext&, char* args) {
  char* p = skip_blanks(args);
  // No argument means USERPW_LINES. Text that is no number gives a negative value, which the range
  // check below turns away.
  long lines = *p ? getnumber(p) : USERPW_LINES;
  if (lines < 1 || lines > 9999) {
    putf("Syntax: PWGEN [<lines 1..9999>]\n");
    return;
  }
  // I, O, l, 0 and 1 are left out because they are easily confused when a password is read off
  // paper or a screen.
  static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string text;
  for (long i = 0; i < lines; i++) {
    // sizeof also counts the closing zero byte, hence the minus one: the index is drawn from 57
    // characters.
    for (int k = 0; k < USERPW_LENGTH; k++) text += alphabet[os_random_below(sizeof alphabet - 1)];
    text += '\n';
  }
  int fd = ::open(USERPW_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The mode given to open only counts when the file is created; fchmod also narrows one that was
  // already there. A short write is a failure too: 100 lines of 30 characters and a newline must
  // give 3100 bytes.
  bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The descriptor is closed even after a failed write, and an error that shows up only on closing
  // counts as well.
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  std::fill(text.begin(), text.end(), '\0');
  if (!ok) {
    putf("PWGEN: can't write %s.\n", USERPW_FILE);
    return;
  }
  emit_trace(0, "pwgen", "%s created", USERPW_FILE);
  putf("%s created with %ld passwords.\n", USERPW_FILE, lines);
}

// SETPW <call> <number>: the user's password becomes that line of the file.
void sy_setpw(SessionContext& s, char* args) {
  char* p = args;
  std::string call = first_word(p, 10);
  char* q = skip_blanks(p);
  long line = getnumber(q);
  char up[8];
  if (call.empty() || line < 1 || !callsign_ok(call.c_str(), up)) {
    putf("Syntax: SETPW <call> <number>\n");
    return;
  }
  // The call is looked up before the password file is opened, so an unknown call is reported first
  // and nothing is changed.
  user_t u;
  if (!loaduser(up, u, 0)) {
    putf(ms(Msg::CallNotKnown), up);
    return;
  }
  FILE* f = s_fopen(USERPW_FILE, "srt");
  if (!f) {
    putf("userpw.qxf not found!\n");
    return;
  }
  char buf[128] = {};
  long n = 0;
  bool found = false;
  // n counts lines as they are read. If the file ends early it holds the total, which the message
  // below reports.
  while (std::fgets(buf, sizeof buf, f)) {
    if (++n == line) {
      found = true;
      break;
    }
  }
  s_fclose(f);
  if (!found) {
    putf("userpw.qxf has only %i lines!\n", static_cast<int>(n));
    return;
  }
  // The line end must go before the text is stored, or it would become part of the password.
  strip_crlf(buf);
  trim_end(buf);
  format_cut(u.pw, sizeof u.pw, "%s", buf);
  std::memset(buf, 0, sizeof buf);
  if (!storeuser(u)) {
    putf("The user record of %s cannot be written, password not changed.\n", up);
    return;
  }
  // When the sysop changes their own password, the session's copy of the record must follow, or it
  // would still hold the old one.
  if (std::strcmp(s.call, up) == 0) s.user = u;
  int len = static_cast<int>(std::strlen(u.pw));
  putf("Using %s-PW for login, %s-PW for S&F. ", pwtype_name(u.loginpwtype), pwtype_name(u.sfpwtype));
  putf(ms(Msg::PasswordLength), len);
  // Only the length goes into the log, not the password.
  log_login_event(up, s.call, strformat("pw set to %i char", len).c_str());
}
}  // namespace

bool is_system_task(const TaskSlot* t) {
  // Matches exact task names, upper and lower case counting, plus slot 0. An empty slot is not a
  // system task.
  if (!t) return false;
  return std::strcmp(t->name, "Desktop") == 0 || std::strcmp(t->name, "logind") == 0 ||
         std::strcmp(t->name, "crond") == 0 || t->id == 0;
}

// With an argument the file is searched for it; without one the last TAIL_BYTES are shown.
void view_file(const char* file, char* argument) {
  SessionContext* s = current ? current->session : nullptr;
  if (argument && *skip_blanks(argument)) {
    uint32_t o = s ? s->opt_plus : 0;
    if (s && !(s->opt_minusmask & opt_bit('I'))) o |= opt_bit('I');
    grep_file(file, skip_blanks(argument), o);
    return;
  }
  if (::access(file, R_OK) != 0) {
    putf(ms(Msg::FileNotFound), file);
    return;
  }
  send_file_part(file, true);
}

void check_disk_space() {
  // Limits are in kilobytes: 1000 for the current directory and the board path, 500 for the user
  // path. A path that is not set is skipped.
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
  // A session already reading from or writing to a file cannot take a second input file here, so
  // the import runs as a batch, with ".imp" and what follows cut off: "mail.imp" becomes "mail".
  if (s->input_file || s->output_file) {
    std::string name = file;
    if (size_t d = name.find(".imp"); d != std::string::npos) name.resize(d);
    runbatch(name.c_str());
    return;
  }
  std::string name = file;
  // Only the last path component is searched for a dot: "in.dir/mail" becomes "in.dir/mail.imp",
  // while "mail.txt" stays as it is.
  const char* base = std::strrchr(name.c_str(), '/');
  if (!std::strchr(base ? base : name.c_str(), '.')) name += ".imp";
  FILE* f = s_fopen(name.c_str(), "lrb");
  if (!f) {
    putf("import: file not found.\n");
    return;
  }
  // On this path the open file is handed over and not closed here; the import runs as the
  // session's input.
  start_file_input(f, -1, -1);
}

// Built from the same list as SysopPos, so the entry for position n sits at index n - 1.
const SysopEntry sysop_table[SYSOP_COMMAND_COUNT] = {
#define QB_SYSOP_ENTRY(name, word, handler, rules) {word, handler, static_cast<uint16_t>(rules)},
    QB_SYSOP_COMMANDS(QB_SYSOP_ENTRY)
#undef QB_SYSOP_ENTRY
};

bool execute_sysop_command(SessionContext& s, char* line) {
  note_function("execute_sysop_command");
  char* text = skip_blanks(line);
  const char* args_c = text;
  // Gives the 1-based position, or 0 for no match, and moves args_c past the command word.
  int pos = match_command_word(sysop_table, &args_c, 0);
  if (!pos) return parameter_line(s, text);
  const SysopEntry& c = sysop_table[pos - 1];
  // Beacons and the node upload are not part of this box.
  if (!c.handler) return false;
  // The matcher works on a const pointer, while handlers cut their arguments in place, so the same
  // offset is applied to the writable line.
  char* args = text + (args_c - text);
  // The blank lines come before the handler runs, so a command whose output must start without
  // them needs SR_NO_LF.
  if (!(c.rules & SR_NO_LF)) {
    if (s.user.lf != 6) putf("\n");
    extra_lf(s);
  }
  c.handler(s, args);
  return true;
}

}  // namespace qb
