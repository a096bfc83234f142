// Login and user session: task bodies, gate, login, greeting, logout.
#include "session/login.h"

#include "session/alter.h"
#include "session/logbook.h"
#include "session/convers.h"

#include <cctype>
#include <cstdio>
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
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/users.h"
#include "session/interpreter.h"
#include "session/passwd.h"
#include "session/sysop.h"
#include "store/macros.h"

namespace qb {


namespace {

// Null when no task is current or the task has no session, so callers test the result before use.
SessionContext* session() { return current ? current->session : nullptr; }

// The strings are equal only if both end together: "POP" against "POP3" stops at the end of the
// first and compares 0 with '3'. The casts keep characters above 127 from reaching toupper as
// negative values.
bool equal_nocase(const char* a, const char* b) {
  while (*a && *b) {
    if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    a++;
    b++;
  }
  return *a == *b;
}

// The size is taken from the array type, so a plain pointer as target does not compile. A null
// source gives an empty string.
template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
  format_cut(dst, static_cast<int>(N), "%s", src ? src : "");
}

void upper(char* s) {
  for (; *s; s++) *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
}

bool partner(const char* call) { return forward_service().is_partner(call); }

// Other sessions of call that count toward MAXLOGINS.
int counted_sessions(const char* call) {
  int n = 0;
  for (TaskSlot* t : task_table) {
    // The current task is left out, so the result is the number of sessions besides the one
    // logging in. Sessions still at their password have logged_in at 0 and don't count yet.
    if (!t || t == current || !t->session) continue;
    SessionContext* o = t->session;
    if (o->logged_in && o->counts_toward_limit && std::strcmp(o->call, call) == 0) n++;
  }
  return n;
}

// Copies the record's settings into the session I/O state.
void apply_user(SessionContext& s) {
  s.user_loaded = 1;
  s.page_length = s.user.lines;
  s.user_paclen = s.user.paclen;
  for (int i = 0; i < 8; i++) s.opt_defaults[i] = s.user.letters[i];
  msg_set_language(s.user.speech);
}

void lf(SessionContext& s) { newline_pad(s.user.lf); }

// Such sessions get their statistics stored but no logbook line. The uplink names are checked as
// well as the origin, since either one can mark an import.
bool import_like(const LogoutRecord& r) {
  return r.origin == Origin::Import || equal_nocase(r.uplink, "Import") || equal_nocase(r.uplink, "Mailsv") ||
         equal_nocase(r.uplink, "Pocsag");
}

// The statistics of a logout into the user record; false when the file
// could not be reached.
bool store_statistics(const LogoutRecord& r, user_t* updated) {
  // The file is opened just to see whether it can be reached. This gives an unreachable file and a
  // missing user different traces.
  FILE* probe = s_fopen(USER_FILE, "sr+b");
  if (!probe) {
    emit_trace(2, "mblogout", "no access to userfile");
    return false;
  }
  s_fclose(probe);
  user_t u;
  // The record is loaded anew instead of taken from the session, so fields other than the two set
  // below keep what was last stored.
  if (!loaduser(r.call, u, 0)) {
    emit_trace(2, "mblogout", "no user %s", r.call);
    return false;
  }
  u.sentbytes += r.rx_bytes + r.tx_bytes;
  // The login time is stored, not the logout time, so news that appears during the session still
  // counts as new at the next login.
  u.lastlogin = static_cast<uint32_t>(r.logintime);
  if (!storeuser(u)) return false;
  if (updated) *updated = u;
  return true;
}

void logout_traces(const LogoutRecord& r) {
  // Sysop sessions over the mail protocols are kept out of the command log.
  if (r.sysop && !equal_nocase(r.uplink, "POP3") && !equal_nocase(r.uplink, "SMTP")) log_command("******** Logout");
  if (r.reason == LO_KILLED) emit_trace(0, "mblogout", "%s (kill)", r.call);
  else if (r.reason == LO_DISCONNECTED) emit_trace(0, "mblogout", "%s (disc)", r.call);
  else emit_trace(0, "mblogout", "%s (logout)", r.call);
}

}  // namespace

// Tells whether someone can answer a prompt. cein and the away question in mblogin rely on it, so
// that a batch session does not wait for a reply. The uplink is tested besides the origin and must
// therefore be set before the call.
bool is_interactive() {
  SessionContext* s = session();
  if (!s) return false;
  if (s->origin == Origin::Import || s->origin == Origin::Network) return false;
  static const char* const batch[] = {"Import", "TCP/IP", "HTTP", "POP3", "SMTP", "NNTP"};
  for (const char* b : batch)
    if (equal_nocase(s->uplink, b)) return false;
  return true;
}

// Prints the first file that opens, in the order caller's language, gb, dl, and expands macros on
// the way. False means that none was found, which mblogin uses to end its version line itself.
bool readtext(const char* name) {
  note_function("readtext");
  SessionContext* s = session();
  // Copied into a string of its own because langs keeps a pointer to the text.
  std::string code = ms(Msg::FileCode).c_str();
  const char* langs[] = {code.c_str(), "gb", "dl"};
  FILE* f = nullptr;
  for (const char* l : langs) {
    std::string path = std::string("msg/") + name + "." + l;
    for (auto& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    f = s_fopen(path.c_str(), "lrt");
    if (f) break;
  }
  if (!f) return false;
  // Starting with a line feed makes an empty file print nothing at all.
  int c, last = '\n';
  while ((c = std::fgetc(f)) != EOF) {
    // A percent sign and the character after it are replaced by the macro's text. A percent sign
    // at the very end of the file is dropped.
    if (c == '%') {
      int m = std::fgetc(f);
      if (m == EOF) break;
      puts_text(chartomakro(static_cast<char>(m), s).c_str());
      last = m;
      continue;
    }
    put_char(c);
    last = c;
  }
  s_fclose(f);
  // Ends an unfinished last line. After a macro, last holds the macro's letter, so a text that
  // ends in one gets the line feed too.
  if (last != '\n') put_char('\n');
  return true;
}

// With always at 0 the news appears only if its file is newer than the last login. In mblogin this
// has to run before lastlogin is overwritten with the present login time, or no older news would
// ever count as new.
void aktuell(int always) {
  SessionContext* s = session();
  if (!s) return;
  std::string code = ms(Msg::FileCode).c_str();
  const char* langs[] = {code.c_str(), "gb", "dl"};
  int64_t t = 0;
  for (const char* l : langs) {
    std::string path = std::string("msg/aktuell.") + l;
    for (auto& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The first language with a usable file time decides, in the same order in which readtext
    // looks for the text.
    if ((t = fmtime_regular(path.c_str()))) break;
  }
  if (!t) {
    puts_text(ms(Msg::NoNews));
  } else if (always || t > static_cast<int64_t>(s->user.lastlogin)) {
    putf(ms(Msg::NewsOf), format_date(t, 12));
    readtext("aktuell");
  }
  if (!always) lf(*s);
}

// Generated mail goes through the send-only path: its text is neutralised
// and the import task that sends it runs nothing but that one send.
void genmail(const char* command, const char* text) {
  note_function("genmail");
  (void)genmail_safe(command, text);   // a notice of the box; traced when refused
}

// Asks an interactive user for missing personal data and offers some users a way out of the quota.
// The first part starts only if the name or the home box is empty, but then asks for the other
// empty fields too.
void cein(const char* call) {
  SessionContext* s = session();
  if (!s || !is_interactive()) return;
  (void)call;
  // Room for the 32 characters read_line may deliver and the closing null.
  char buf[33];
  if (!s->user.name[0] || !s->user.mybbs[0]) {
    readtext("cein");
    struct Ask { const char* prompt; const char* key; char* field; } asks[] = {
        {"\nName     : ", "NAME", s->user.name}, {"\nQTH      : ", "QTH", s->user.qth},
        {"\nZIP-Code : ", "ZIP", s->user.zip}, {"HomeBBS  : ", "MYBBS", s->user.mybbs}};
    for (auto& a : asks) {
      if (a.field[0]) continue;
      putf("%s", a.prompt);
      read_line(buf, 32, 1);
      putf("\n");
      // An empty answer leaves a field alone, except for the home box, where alter_setting is
      // called with the empty text as well.
      if (buf[0] || std::strcmp(a.key, "MYBBS") == 0) {
        alter_setting(a.key, buf, 0);
        if (std::strcmp(a.key, "MYBBS") == 0) putf("\n");
      }
    }
  }
  // The offer goes to users of help level 2 who are still under the quota. Once the status bit is
  // set the question does not come back.
  if (params.userquota && s->user.helplevel == 2 && !(s->user.status & USTAT_NOQUOTA)) {
    putf("If you want to switch off the userquota (READ/SEND)\nlimitation, answer 'yes'. The system will send an "
         "automatically\ngenerated mail to the sysop informing him/her about your request.\nYes/No:");
    int c = get_char();
    if (std::toupper(c) == 'Y') {
      putf("\n");
      alter_setting("STATUS", "1", 1);   // status 1: no quota
      std::string cmd = strformat("SP %s < %s NO_QUOTA: %s(%s)", params.sysopcall, params.boxcall, s->call,
                                  s->user.name);
      std::string text = strformat("User : %s Name: %s Home-bbs: %s\n No userquota.\n", s->call, s->user.name,
                                   s->user.mybbs);
      genmail(cmd.c_str(), text.c_str());
    }
  }
}

// Gives three attempts and returns 0 without a call, 1 for a plain login and 2 if the call was
// typed with a leading star. On success call_out holds at most six characters and a null, so it
// needs seven bytes.
int getlogin(char* call_out, int with_password, const char* via) {
  note_function("getlogin");
  (void)with_password;
  (void)via;
  call_out[0] = 0;
  if (FILE* f = s_fopen("issue.qxf", "srt")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) put_char(c);
    s_fclose(f);
  }
  if (params.callformat) putf("\n\nQuarbox-Mailbox V%s (%s) (CB)\n", QB_VERSION, platform_name());
  else putf("\n\nQuarbox-Mailbox V%s (%s)\n", QB_VERSION, platform_name());
  for (int attempt = 0; attempt < 3; attempt++) {
    putf("\n%s login: ", params.boxcall);
    flush_output();
    char line[9];
    read_line(line, 8, 1);
    upper(line);
    const char* p = line;
    bool star = false;
    if (*p == '*') {
      star = true;
      p++;
    }
    char up[7];
    // A single dot stands for the sysop's call, provided that the configured one is valid. If it
    // isn't, the dot goes through the normal check.
    if (std::strcmp(p, ".") == 0 && callsign_ok(params.sysopcall, up)) {
      std::strcpy(call_out, up);
    } else if (callsign_ok(p, up)) {
      std::strcpy(call_out, up);
    } else {
      // An empty line uses up an attempt but brings neither the message nor the delay.
      if (line[0]) {
        putf("\nlogin incorrect.\n");
        sleep_ms(1000);
      }
      if (shutdown_flag) return 0;
      continue;
    }
    putf("\n");
    return star ? 2 : 1;
  }
  putf("\nsorry.\n\n");
  sleep_ms(534);
  return 0;
}

void console_login_loop(Window*) {
  note_function("console_login_loop");
  while (!shutdown_flag) {
    SessionContext* s = session();
    if (!s) {
      sleep_ms(500);
      continue;
    }
    // Set before run_session, because mblogin derives the sysop right from the origin.
    s->origin = Origin::Console;
    char call[7];
    if (getlogin(call, 0, "") && !shutdown_flag) run_session(call, "Console", "");
  }
}

// Splits its parameter into call, uplink and digi, separated by blanks, and runs the session with
// them. Missing parts stay empty.
void boxusertask(char* parameter) {
  note_function("boxusertask");
  SessionContext* s = session();
  if (!s) return;
  // A network origin is kept; everything else becomes radio, so a session entering here does not
  // get the sysop right that goes with a console or import origin.
  if (s->origin != Origin::Network) s->origin = Origin::Radio;
  char call[7] = {}, uplink[10] = {}, digi[10] = {};
  const char* p = parameter ? parameter : "";
  // Each part is copied up to its limit and the rest of the word skipped. From "abc123x link1
  // relay" the call becomes abc123, the x is dropped, and link1 and relay follow as uplink and
  // digi.
  int n = 0;
  while (*p && *p != ' ' && n < 6) call[n++] = *p++;
  while (*p && *p != ' ') p++;
  while (*p == ' ') p++;
  n = 0;
  while (static_cast<unsigned char>(*p) > ' ' && n < 9) uplink[n++] = *p++;
  while (static_cast<unsigned char>(*p) > ' ') p++;
  while (*p == ' ') p++;
  n = 0;
  while (static_cast<unsigned char>(*p) > ' ' && n < 9) digi[n++] = *p++;
  copy_text(s->digi, digi);
  upper(call);
  copy_text(s->name, call);
  run_session(call, uplink, s->mycall);
}

// Chooses the way in by the origin: the console asks for a call, the network goes through
// network_login, and everything else is treated as a radio connect with its data in parameter.
void session_entry(char* parameter) {
  SessionContext* s = session();
  if (!s) return;
  if (s->origin == Origin::Console) {
    // The console socket of a running box: as the desktop's console login.
    note_function("console_socket");
    char call[7];
    if (getlogin(call, 0, "") && !shutdown_flag) run_session(call, "Console", "");
    return;
  }
  if (s->origin == Origin::Network) {
    note_function("netlogin");
    copy_text(s->name, "login");
    char call[7];
    if (!network_login(call)) return;
    // Set before the session starts. mblogin does not reset the flag for a new login; mblogout
    // clears it at the end.
    s->password_login = 1;
    copy_text(s->name, call);
    run_session(call, "TCP/IP", "");
    return;
  }
  boxusertask(parameter);
}

void mbimport(char* file) {
  note_function("mbimport");
  SessionContext* s = session();
  if (!s) return;
  // The import origin opens the gate in run_session, gives the sysop right in mblogin and keeps
  // the session out of the logbook.
  s->origin = Origin::Import;
  current->output_device = DEV_NONE;
  s->saved_input_device = DEV_NONE;
  FILE* f = s_fopen(file, "lrt");
  if (!f) return;
  // The input must be switched to the file before run_session, whose command loop then takes the
  // file's lines as commands.
  start_file_input(f, DEV_NONE, DEV_NONE);
  // Holds the import back while the lock is taken and looks again about every 30 seconds.
  while (named_lock_test("sendlock")) {
    note_command("wait sendlock");
    sleep_ms(30130);
  }
  run_session(params.boxcall, "Import", "");
}

// Takes a caller through the gate, the choice of login type, the login, the command loop or
// forwarding, and the logout. A caller who fails at the gate, the callsign check or the choice of
// type leaves before mblogin and needs no logout.
void run_session(const char* call_in, const char* uplink, const char* connected_in) {
  note_function("run_session");
  SessionContext* sp = session();
  if (!sp) return;
  SessionContext& s = *sp;
  copy_text(s.connected_to, connected_in);
  upper(s.connected_to);
  char call[7] = {};
  copy_text(call, call_in);
  upper(call);
  std::string lang = msg_language_of(call);
  if (lang != "??") copy_text(s.user.speech, lang.c_str());
  msg_set_language(s.user.speech);
  msg_make_stale();
  bool imported = s.origin == Origin::Import;
  bool network = s.origin == Origin::Network;
  // Imports pass in both cases. params.disable shuts out everyone else, partners included, while
  // params.sfonly still lets partners in.
  bool open_gate = (!params.disable || imported) && (!params.sfonly || imported || partner(call));
  if (!open_gate) {
    putf(ms(Msg::BoxClosed), params.boxcall);
    msg_make_stale();
    bool pass = false;
    // The sysop's call opens the gate without a password unless it comes over the network. This
    // opens just the gate; the rights are still settled in mblogin.
    if (!network && params.sysopcall[0] && std::strcmp(call, params.sysopcall) == 0) {
      pass = true;
    } else {
      copy_text(s.call, call);   // the checks answer with the caller's call
      char line[81];
      read_line(line, 80, 1);
      char a = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
      char b = static_cast<char>(std::tolower(static_cast<unsigned char>(line[1])));
      // The third character is looked at only if the second is not the end of the line, since
      // nothing has been written behind the closing null.
      char c = line[1] ? static_cast<char>(std::tolower(static_cast<unsigned char>(line[2]))) : 0;
      if ((a == 'p' && b == 'w') || (a == 's' && b == 'y')) pass = getpw();
      else if (a == 'm' && b == 'd' && c == '2') pass = md_sysop(2);
      else if (a == 'm' && b == 'd' && c == '5') pass = md_sysop(5);
      // Emptied again because mblogin takes a set call for a running session and would try to log
      // it out first.
      s.call[0] = 0;
    }
    if (!pass) return;
  }
  if (!callsign_ok(call)) return;
  int type = -1;
  const char* ct = s.connected_to;
  // Counts the box's own calls from 1. An entry matches only if it is configured, not empty and
  // equal to the call the user connected to.
  auto entry = [&](int n) { return params.mycallcount >= n && params.mycall[n - 1][0] && equal_nocase(ct, params.mycall[n - 1]); };
  // No target call, or entry 1 or 4, is a normal login, entry 2 is for forwarding and entry 3 for
  // users. Entry 3 under params.sfonly, or an unknown target, leaves type at -1 and ends the
  // session.
  if (!ct[0] || entry(1) || entry(4)) type = LT_NORMAL;
  else if (entry(2)) type = LT_FORWARD_ENTRY;
  else if (entry(3) && !params.sfonly) type = LT_USERS_ONLY;
  if (type < 0) return;
  // The call is tested as well, because the user's start commands run inside mblogin before it
  // returns.
  if (mblogin(call, type, uplink) && s.call[0]) {
    if (s.forward) {
      forward_service().forward_session(s);
    } else {
      command_loop(1);
    }
  }
  // Also reached after a refused login. mblogin has then emptied s.call and mblogout returns at
  // once.
  mblogout(LO_LOGOUT);
}

// Prepares the session state, loads the user, settles forwarding, rejects or greets the caller and
// runs the start commands. On false s.call is empty, which tells mblogout that there is nothing to
// close.
bool mblogin(const char* call_in, int type, const char* uplink_in) {
  note_function("mblogin");
  SessionContext* sp = session();
  if (!sp) return false;
  SessionContext& s = *sp;
  // A session still open on this task is closed first, so its statistics are written before the
  // counters are reset.
  if (s.call[0]) mblogout(LO_KILLED);
  const char* uplink = uplink_in && uplink_in[0] ? uplink_in : params.boxcall;
  char call[7] = {};
  copy_text(call, call_in);
  upper(call);
  copy_text(s.call, call);
  copy_text(s.board, call);
  s.logintime = utcnow();
  s.bytes_rx = s.bytes_tx = 0;
  s.frame_count = 0;
  s.msgs_read = s.msgs_sent = 0;
  s.bad_count = 0;
  s.quit_code = 0;
  // Rights come from where the session really came from.
  if (s.origin == Origin::Console || s.origin == Origin::Import) s.sysop = 1;
  if (s.sysop) check_disk_space();
  // Sessions with a peer address neither count toward the login limit nor are checked against it.
  s.counts_toward_limit = s.peer_address[0] ? 0 : 1;
  if (!loaduser(call, s.user, 1)) {
    emit_trace(2, "mblogin", "no user record %s", call);
    s.call[0] = 0;
    return false;
  }
  s.user.logins++;
  if (!msg_known(s.user.speech)) {
    std::string lang = msg_language_of(call);
    if (lang != "??") copy_text(s.user.speech, lang.c_str());
  }
  // Comes after the language fallback, since it passes s.user.speech on to the message texts.
  apply_user(s);
  if (!s.user.newdate) s.user.newdate = static_cast<uint32_t>(s.logintime);
  s.checkmark = s.user.newdate;
  int fk = 0;
  bool is_partner = partner(call);
  switch (type) {
    case LT_NORMAL: fk = is_partner ? 1 : 0; break;
    case LT_FORWARD_ENTRY: fk = 2; break;
    case LT_FORWARD: fk = 1; break;
    default: fk = 0; break;
  }
  // The two corrections make the value depend on the partner list: 1 for a partner, 2 for any
  // other caller in forwarding. A partner on the forward entry goes from 2 to 1, a stranger with
  // type LT_FORWARD from 1 to 2. An import ends at 0 in any case.
  if (fk == 1 && !is_partner) fk = 2;
  if (fk == 2 && is_partner) fk = 1;
  if (s.origin == Origin::Import) fk = 0;
  s.forward = fk;
  copy_text(s.uplink, uplink);
  copy_text(s.user.via, uplink);
  if (!s.forward) {
    if (sameday(s.user.lastlogin, s.logintime)) s.user.sentbytes = 0;
    emit_trace(0, "mblogin", "%s %s", call, uplink);
    // counted_sessions leaves this session out, so with a limit of 2 the login is refused when two
    // others are already there.
    if (!s.sysop && params.maxlogins && s.counts_toward_limit && counted_sessions(call) >= params.maxlogins) {
      emit_trace(0, "mblogin", "%s - login rejected - maxlogin", call);
      s.call[0] = 0;
      return false;
    }
    if ((s.user.status & USTAT_REFUSED) && !s.sysop) {
      emit_trace(0, "mblogin", "%s - login rejected - status 2", call);
      s.call[0] = 0;
      return false;
    }
    if (s.user.status & USTAT_NEWUSER) {
      emit_trace(0, "mblogin", "%s - connect rejected - status 4 - request sent", call);
      readtext("cstat4");
      flush_output();
      // The request goes out once: the new status replaces the old one, and the next login without
      // sysop rights ends at the test above until the status is changed.
      s.user.status = USTAT_REFUSED;
      std::string cmd = strformat("SP %s < %s NEW_USER: %s", params.sysopcall, params.boxcall, call);
      std::string text = strformat("User: %s - Status 4.\n", call);
      genmail(cmd.c_str(), text.c_str());
      (void)storeuser(s.user);   // traced; the session ends here either way
      s.call[0] = 0;
      return false;
    }
    // Nothing that arrives over a link gets sysop rights without a password
    // check: automatic sysop recognition stays off for radio and network.
    if (type != LT_INTERNAL) {
      // A first byte of 0 or 1 counts as no password.
      bool has_pw = static_cast<unsigned char>(s.user.pw[0]) > 1;
      if (params.userpw < 3 && has_pw && s.user.loginpwtype != PWTYPE_INACTIVE && !s.sysop) {
        if (s.user.pwline) {
          putf("Password: ");
          flush_output();
          char line[81];
          read_line(line, 80, 1);
          putf("\n");
        }
        bool ok = password_check(s.user.loginpwtype, s.user.pw);
        // A carriage return left over from the password entry is taken away, so that the next read
        // does not see it as an empty line.
        if (input_waiting() == 13) get_char();
        if (!ok) {
          log_login_event(call, uplink, "userpw failure");
          s.call[0] = 0;
          return false;
        }
        s.privileged = ok;
        s.password_login = ok;
      }
      putf("\nQuarbox V%s (%s)", QB_VERSION, platform_name());
      if (params.callformat) putf(" (CB) ");
      if (!readtext("ctext")) putf("\n");
      if (s.user.helplevel == 2) readtext("cnew");
      lf(s);
      if (params.asklogin) cein(call);
      aktuell(0);
      if (params.userpw >= 2 && !has_pw && !s.sysop) {
        readtext("pwonly");
        putf("\n");
      }
      if (s.user.name[0]) putf(ms(Msg::GreetHello), s.user.name);
      if (s.user.helplevel) putf(ms(Msg::GreetLevel), static_cast<int>(s.user.helplevel), static_cast<int>(s.user.lines));
      if (s.user.lastlogin) putf(ms(Msg::GreetLastLogin), format_date(s.user.lastlogin, 12));
      else puts_text(ms(Msg::GreetFirstLogin));
      if (!s.user.mybbs[0]) {
        puts_text(ms(Msg::GreetNoHomeBbs));
      } else if (is_ownbox(s.user.mybbs) == 1 &&
                 static_cast<int64_t>(s.user.mybbstime) + 15552000 < utcnow()) {
        announce_mybbs();
        user_t u;
        if (loaduser(call, u, 0)) s.user = u;
      }
      lf(s);
      // Cuts the list to 78 characters so that the blank and the closing null fit behind it. At
      // full length they go to index 78 and 79.
      s.user.reject[78] = 0;
      size_t rl = std::strlen(s.user.reject);
      if (rl && s.user.reject[rl - 1] != ' ') {
        s.user.reject[rl] = ' ';
        s.user.reject[rl + 1] = 0;
      }
      s.logged_in = 1;
      if (s.origin != Origin::Import) {
        char cmds[81];
        // Works on a copy, since the commas are overwritten below and a command may change s.user
        // while the list is still being run.
        copy_text(cmds, s.user.command);
        s.user.lastlogin = static_cast<uint32_t>(s.logintime);
        (void)storeuser(s.user);   // traced; written again at the logout
        s.login_commands = 1;
        char* p = cmds;
        // Runs the commands one after the other, split at commas. Empty parts are passed over, so
        // "A,,B" runs A and then B.
        while (p && *p) {
          char* comma = std::strchr(p, ',');
          if (comma) *comma = 0;
          if (*p) execute_command(p, 0);
          // A quit code set by a start command is dropped, so it does not carry over into the next
          // command or the session itself.
          s.quit_code = 0;
          set_timeouts(params.usrtimeout);
          p = comma ? comma + 1 : nullptr;
        }
        s.login_commands = 0;
        s.bad_count = 0;
      }
    }
  }
  // Set again here for forward and internal sessions, which skip the greeting block above.
  s.logged_in = 1;
  s.user.lastlogin = static_cast<uint32_t>(s.logintime);
  if (s.user.away) {
    // An away mark whose end time has passed is cleared without asking. One with no end time, or
    // one still running, is left to the user's answer, or stays as it is if nobody can be asked.
    if (s.user.awayendtime && static_cast<int64_t>(s.user.awayendtime) < s.logintime) {
      s.user.away = 0;
      s.user.awayendtime = 0;
    } else if (is_interactive()) {
      putf("\nNote: You are currently marked as away, disable now? (Y/N):");
      flush_output();
      int c = std::toupper(get_char());
      if (c == 'Y' || c == 'J') s.user.away = 0;
    }
  }
  (void)storeuser(s.user);   // traced; written again at the logout
  return true;
}

// Takes everything the logout needs by value, with the present time as logout time, so the record
// stays valid after the session has been cleared.
LogoutRecord logout_record(const SessionContext& s, int reason) {
  LogoutRecord r;
  copy_text(r.call, s.call);
  copy_text(r.uplink, s.uplink);
  copy_text(r.connected_to, s.connected_to);
  copy_text(r.peer_address, s.peer_address);
  r.origin = s.origin;
  r.reason = reason;
  r.forward = s.forward;
  r.sysop = s.sysop;
  r.logintime = s.logintime;
  r.logouttime = utcnow();
  r.rx_bytes = s.bytes_rx;
  r.tx_bytes = s.bytes_tx;
  r.msgs_read = s.msgs_read;
  r.msgs_sent = s.msgs_sent;
  r.cpu_ticks = s.cpu_ticks;
  return r;
}

// The logout for a session that is already gone, with no text to the user. The logbook line
// depends on stored statistics, so a call without a user record leaves a trace but no line.
// updated may be null.
void write_logout(const LogoutRecord& r, user_t* updated) {
  bool stored = store_statistics(r, updated);
  if (stored && !import_like(r)) logbuch(r);
  logout_traces(r);
}

// Closes the session of the current task: statistics, farewell text, logbook line, traces, then
// the reset.
void mblogout(int reason) {
  note_function("mblogout");
  SessionContext* sp = session();
  // Makes a second call harmless, since the reset below empties both the call and the login time.
  if (!sp || !sp->call[0] || !sp->logintime) return;
  SessionContext& s = *sp;
  LogoutRecord r = logout_record(s, reason);
  user_t u;
  if (store_statistics(r, &u)) {
    // The session takes over the stored record before the farewell text, whose macros are expanded
    // from the session.
    s.user = u;
    if (reason == LO_LOGOUT && !s.forward) {
      readtext("qtext");
      flush_output();
    }
    if (!import_like(r)) logbuch(r);
  }
  logout_traces(r);
  if (reason == LO_LOGOUT) sleep_ms(246);
  // The session object can serve another login, as in the console loop. mblogin sets the sysop
  // right but never takes it away, so leaving it here would hand it to the next caller.
  s.call[0] = 0;
  s.board[0] = 0;
  s.logged_in = 0;
  s.logintime = 0;
  s.sysop = 0;
  s.privileged = 0;
  s.password_login = 0;
  s.forward = 0;
  current->cpu_ticks = 0;
}

// Ends the session of another task from outside. It takes the record first and then empties the
// call, so an mblogout that still runs for the session finds nothing to do and the logout is not
// written twice.
void session_killed(SessionContext* s, int reason) {
  if (!s || !s->call[0] || !s->logintime) return;
  LogoutRecord r = logout_record(*s, reason);
  s->call[0] = 0;
  s->logged_in = 0;
  // The files are written by a system task: no wait is possible here.
  post_deferred([r]() { write_logout(r, nullptr); });
}

// Desktop login windows are local: they are console sessions.
void desktop_session(const char* call, const char* uplink, const char* connected_to) {
  // Comes before run_session, which passes on to mblogin, where the origin decides about the sysop
  // right.
  if (SessionContext* s = session()) s->origin = Origin::Console;
  run_session(call, uplink, connected_to);
}

void sessions_register() {
  register_ttypw_option();
}

}  // namespace qb
