// User settings: ALTER, the settings display, home BBS, NEWCALL chains and
// queries on user records.
#include "session/alter.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/fwdservice.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/bids.h"
#include "db/hadr.h"
#include "session/interpreter.h"
#include "session/login.h"
#include "session/passwd.h"
#include "store/hadrlist.h"

namespace qb {


namespace {

// One ALTER call: the record being changed, the argument, and what the
// session may do. Each keyword is a member that works on these.
struct AlterCall {
  // Null when the current process has no session; the handlers test it before they use it.
  SessionContext* s = nullptr;
  // Working copy of the record. A handler changes it and returns, and mbalter writes it to disk
  // afterwards; alter_home is the exception, as it stores through check_mybbs_change and then
  // reloads this copy.
  user_t u;
  std::string arg;   // the whole argument (for the refusal text)
  std::string a;     // the keyword's value
  // The number at the start of a; it means something only while num is true. Without a number it
  // stays 0, so a handler that takes 0 as a value must test num first.
  long n = 0;
  bool num = false;
  bool own = false, sysop = false, privileged = false, remote = false;
  // Set by k_delete; mbalter then blanks the record on disk and skips the normal store.
  bool deleted = false;
  void k_command();
  void k_speech();
  void k_forward();
  void k_helplevel();
  void k_lines();
  void k_default();
  void k_name();
  void k_prompt();
  void k_reject();
  void k_ttypw();
  void k_pw();
  void k_lf();
  void k_umlaut();
  void k_status();
  void k_quota();
  void k_nopurge();
  void k_pwline();
  void k_readlock();
  void k_echo();
  void k_delete();
  void k_fdelay();
  void k_fhold();
  void k_rlimit();
  void k_ufwd();
  void k_binmode();
  void k_paclen();
  void k_fbbcheckmode();
  void k_loginpwtype();
  void k_sfpwtype();
  void k_newcall();
  void k_dirformat();
  void k_away();
  void k_qth();
  void k_zip();
  void k_awayendtime();
  void k_notification();
  // Kind is the index into user_t::letters, 0 to 7, so one body serves the eight option keywords.
  template <int Kind>
  void k_set();
};

// What a keyword allows beside its handler.
enum AlterRule : uint8_t {
  AR_REMOTE_OK = 1,   // a remote command (TELL) may use it, only to show the value
  AR_NEEDS_PW = 2,    // needs a password login when USERPW is 2 or more
};

struct AlterKeyword {
  const char* word;
  void (AlterCall::*apply)();
  uint8_t rules;
};



const char* const SYSOP_ONLY = "Sysop only.\n";
const char* const kSetNames[8] = {"Info-Dir", "User-Dir", "Info-List", "User-List",
                                  "Info-Read", "User-Read", "Check", "PS"};

SessionContext* me() { return current ? current->session : nullptr; }

void upcase(std::string& s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void copy_field(char* dst, size_t size, const std::string& src) {
  std::snprintf(dst, size, "%s", src.c_str());
}

// A number at the start of text: true with the value.
bool number(const std::string& text, long& value) {
  // A digit must follow the optional sign, so "-" and "abc" fail instead of counting as 0, and
  // value is then left alone. What follows the digits is ignored: "60 min" gives 60.
  const char* p = text.c_str();
  if (*p == '-' || *p == '+') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  value = std::strtol(text.c_str(), nullptr, 10);
  return true;
}

// The first byte of pw carries the state: 0 is no password, 1 is disabled, anything above is the
// start of a real password. The cast keeps bytes from 128 up from comparing as negative.
bool password_set(const user_t& u) { return static_cast<unsigned char>(u.pw[0]) > 1; }
bool password_disabled(const user_t& u) { return u.pw[0] == 1; }
bool is_off(const std::string& a) { return a == "0" || a == "OFF" || a == "off"; }

// Copies the settings the session keeps beside its record.
void refresh_session(SessionContext* s, const user_t& u) {
  s->user = u;
  s->page_length = u.lines;
  s->user_paclen = u.paclen;
  for (int i = 0; i < 8; ++i) s->opt_defaults[i] = u.letters[i];
}

bool is_own(SessionContext* s, const char* call) { return s && !strcasecmp(s->call, call); }

void pwlog(SessionContext* s, const std::string& text) {
  log_login_event(s ? s->call : "", s ? s->uplink : "", text.c_str());
}

// Removes a user: an empty call marks a deleted record; the chains skip it.
bool delete_record(const user_t& u) {
  if (!u.recno) return false;
  user_t d = u;
  d.call[0] = 0;
  uint8_t raw[USER_RECORD_SIZE];
  user_pack(d, raw);
  GuardedFile f(USER_FILE, "sr+b");
  if (!f) return false;
  // Records have a fixed size, so the record number times that size is the file offset. Both the
  // seek and a complete write must succeed.
  bool ok = std::fseek(f.get(), static_cast<long>(u.recno) * USER_RECORD_SIZE, SEEK_SET) == 0 &&
            std::fwrite(raw, 1, sizeof raw, f.get()) == sizeof raw;
  f.close();
  user_cache_clear();
  return ok;
}

void print_ufwd(const user_t& u) {
  // ufwd has three states in one text field: first byte 1 is passive, an empty text is off, and
  // anything else is the connect path.
  if (u.ufwd[0] == 1) putf("User-FWD: PASSIVE.\n");
  else if (!u.ufwd[0]) putf("User-FWD: OFF.\n");
  else putf("User-FWD connect path set to \"%s\"\n", u.ufwd);
}

void set_callfield(char* field, size_t size, const std::string& arg, const user_t& u, const char* removed,
                   const char* stored, const char* invalid, bool trace_newcall) {
  // Shared by NEWCALL and NOTIFICATION. An empty argument or the user's own call clears the field,
  // a valid call replaces it, and an invalid one leaves the old value in place. The stored text is
  // a format with one %s for the call.
  std::string a = arg;
  upcase(a);
  if (a.empty() || a == u.call) {
    field[0] = 0;
    putf("%s", removed);
    return;
  }
  char up[8];
  if (a.size() <= 6 && callsign_ok(a.c_str(), up)) {
    std::snprintf(field, size, "%s", up);
    putf(stored, up);
    if (trace_newcall) emit_trace(1, "mbalter", "%s newcall %s", u.call, up);
  } else {
    putf("%s", invalid);
  }
}

// DEFAULT: the box defaults, keeping what the user has not chosen as a
// setting (call, status, passwords, counters and times).
void reset_to_defaults(user_t& u) { user_reset_settings(u); }

void alter_pw(SessionContext* s, user_t& u, const std::string& a) {
  // The noted text is fixed, so the password typed as argument does not get into it.
  if (current) note_command("ALTER PW");
  if (a == "disable" || a == "DISABLE") {
    // Disabled is the one-byte text 1. From here on the userpw test below no longer opens the way
    // for the user, so it takes a sysop to set a password again.
    u.pw[0] = 1;
    u.pw[1] = 0;
    u.loginpwtype = u.sfpwtype = 0;
    u.pwline = 0;
    putf("Password disabled.\n");
    return;
  }
  bool sysop = s && s->sysop;
  if ((params.userpw != 0 && !password_disabled(u)) || sysop) {
    // New text is appended to the stored password, not put in its place, and the sum may be 39
    // characters at most: 30 stored plus 9 new passes, 30 plus 10 is refused. A disabled password
    // counts as length 0, so its marker byte does not become part of the new one.
    size_t have = password_disabled(u) ? 0 : std::strlen(u.pw);
    if (a.size() + have < 40) {
      if (!a.empty() && a != "off" && a != "OFF") {
        std::string pw = std::string(password_disabled(u) ? "" : u.pw) + a;
        copy_field(u.pw, sizeof u.pw, pw);
        putf("Using %s-PW for login, %s-PW for S&F. ", pwtype_name(u.loginpwtype), pwtype_name(u.sfpwtype));
        putf(ms(Msg::PasswordLength), static_cast<int>(pw.size()));
        pwlog(s, strformat("pw appended (len %d -> %d)", static_cast<int>(have), static_cast<int>(pw.size())));
        std::fill(pw.begin(), pw.end(), '\0');
      } else {
        // The whole field is zeroed, so no characters of the old password stay behind the end byte
        // in the record. Types and pwline go back to 0 with it, as both settings require a
        // password.
        std::memset(u.pw, 0, sizeof u.pw);
        u.loginpwtype = u.sfpwtype = 0;
        u.pwline = 0;
        puts_text(ms(Msg::PasswordRemoved));
        pwlog(s, "Password removed.");
      }
    } else {
      puts_text(ms(Msg::PasswordTooLong));
    }
  } else {
    putf("%s", SYSOP_ONLY);
  }
  if (password_disabled(u)) putf("Password disabled.\n");
}

void alter_paclen(SessionContext* s, user_t& u, const std::string& a) {
  bool sysop = s && s->sysop;
  if (!sysop && params.paclen == 0) {
    putf("%s", SYSOP_ONLY);
    return;
  }
  long n;
  bool ok = true;
  if (number(a, n)) {
    // Three ways to pass: inside the box's range, 0 where the box's maximum is 256, or 0 to 256
    // for a sysop. With a range of 40 to 200, a user's 220 and 0 are both refused and a sysop's
    // are both taken.
    ok = (n >= params.minpaclen && n <= params.maxpaclen) || (n == 0 && params.maxpaclen == 256) ||
         (sysop && n >= 0 && n <= 256);
    if (ok) u.paclen = static_cast<uint16_t>(n);
  }
  if (ok) {
    putf("Paclen %i\n", u.paclen);
  } else {
    putf("Valid range for Paclen is %i-%i.\n", params.minpaclen, params.maxpaclen);
    if (params.maxpaclen == 256) putf("Disable with 0.\n");
  }
}

void alter_pwtype(user_t& u, const std::string& a, bool forward) {
  if (!password_set(u)) {
    putf("Error: no password set.\n");
    return;
  }
  // Types are accepted as a range from PW_VORKAN to PW_MD5, so a new type needs a value between
  // these two. PW_INACTIVE is handled apart. Any other result prints the syntax and keeps the old
  // type.
  int t = parse_pwtype(a.c_str());
  uint8_t& field = forward ? u.sfpwtype : u.loginpwtype;
  if (t == PW_INACTIVE) {
    field = PW_INACTIVE;
    putf(forward ? "S&F-password inactive.\n" : "AX25-login-password inactive.\n");
  } else if (t >= PW_VORKAN && t <= PW_MD5) {
    field = static_cast<uint8_t>(t);
    putf(forward ? "Password-type for S&F set to %s.\n" : "Password-type for AX25-logins set to %s.\n",
         pwtype_name(t));
  } else {
    putf("%s", PWTYPE_SYNTAX);
  }
}

void alter_home(SessionContext* s, user_t& u, std::string a, bool remote) {
  std::vector<char> buf(a.begin(), a.end());
  buf.push_back(0);
  if (s) parse_options(*s, buf.data());
  // +L switches the check off: check_mybbs_change then skips its own address tests and makes no
  // BID, and without a BID set_mybbs announces nothing.
  bool check = !(s && (s->opt_plus & opt_bit('L')));
  std::string rest = buf.data();
  upcase(rest);
  char addr[41];
  char* p = getword(rest.data(), addr, 40);
  long t = 0;
  std::string tail = p;
  size_t b = tail.find_first_not_of(' ');
  // An optional number after the address is the time of the change. Without one t stays 0, which
  // set_mybbs takes as now.
  if (b != std::string::npos) number(tail.substr(b), t);
  if (addr[0] && !remote) {
    if (!check_mybbs_change(addr, check ? 1 : 0, t)) puts_text(ms(Msg::HomeBbsNotChanged));
    // check_mybbs_change stores the record itself. Without this reload mbalter would write its
    // older copy over it and undo the new home BBS.
    loaduser(u.call, u, 0);
  } else if (u.mybbs[0]) {
    putf(ms(Msg::HomeBbsIs), u.mybbs);
  } else {
    puts_text(ms(Msg::NoHomeBbs));
  }
}

// The keywords in table order (prefixes match, the earlier keyword wins).
const AlterKeyword alter_table[] = {
    {"COMMAND", &AlterCall::k_command, 0},
    {"SPEECH", &AlterCall::k_speech, AR_REMOTE_OK},
    {"FORWARD", &AlterCall::k_forward, AR_REMOTE_OK | AR_NEEDS_PW},
    {"HELPLEVEL", &AlterCall::k_helplevel, 0},
    {"LINES", &AlterCall::k_lines, 0},
    {"DEFAULT", &AlterCall::k_default, AR_NEEDS_PW},
    {"NAME", &AlterCall::k_name, 0},
    {"PROMPT", &AlterCall::k_prompt, 0},
    {"REJECT", &AlterCall::k_reject, 0},
    {"TTYPW", &AlterCall::k_ttypw, AR_NEEDS_PW},
    {"PW", &AlterCall::k_pw, AR_NEEDS_PW},
    {"LF", &AlterCall::k_lf, 0},
    {"UMLAUT", &AlterCall::k_umlaut, AR_REMOTE_OK},
    {"IDIR", &AlterCall::k_set<0>, AR_NEEDS_PW},
    {"UDIR", &AlterCall::k_set<1>, AR_NEEDS_PW},
    {"ILIST", &AlterCall::k_set<2>, AR_NEEDS_PW},
    {"ULIST", &AlterCall::k_set<3>, AR_NEEDS_PW},
    {"IREAD", &AlterCall::k_set<4>, AR_NEEDS_PW},
    {"UREAD", &AlterCall::k_set<5>, AR_NEEDS_PW},
    {"CHECK", &AlterCall::k_set<6>, AR_NEEDS_PW},
    {"PS", &AlterCall::k_set<7>, AR_NEEDS_PW},
    {"STATUS", &AlterCall::k_status, AR_NEEDS_PW},
    {"QUOTA", &AlterCall::k_quota, AR_REMOTE_OK},
    {"NOPURGE", &AlterCall::k_nopurge, AR_NEEDS_PW},
    {"PWLINE", &AlterCall::k_pwline, AR_NEEDS_PW},
    {"READLOCK", &AlterCall::k_readlock, AR_NEEDS_PW},
    {"ECHO", &AlterCall::k_echo, AR_REMOTE_OK},
    {"MYBBS", &AlterCall::k_forward, AR_REMOTE_OK | AR_NEEDS_PW},
    {"DELETE", &AlterCall::k_delete, AR_NEEDS_PW},
    {"FDELAY", &AlterCall::k_fdelay, AR_REMOTE_OK},
    {"FHOLD", &AlterCall::k_fhold, AR_NEEDS_PW},
    {"RLIMIT", &AlterCall::k_rlimit, AR_NEEDS_PW},
    {"UFWD", &AlterCall::k_ufwd, AR_NEEDS_PW},
    {"BINMODE", &AlterCall::k_binmode, AR_REMOTE_OK},
    {"PACLEN", &AlterCall::k_paclen, AR_NEEDS_PW},
    {"FBBCHECKMODE", &AlterCall::k_fbbcheckmode, AR_NEEDS_PW},
    {"LOGINPWTYPE", &AlterCall::k_loginpwtype, AR_NEEDS_PW},
    {"SFPWTYPE", &AlterCall::k_sfpwtype, AR_NEEDS_PW},
    {"NEWCALL", &AlterCall::k_newcall, AR_NEEDS_PW},
    {"DIRFORMAT", &AlterCall::k_dirformat, 0},
    {"AWAY", &AlterCall::k_away, AR_NEEDS_PW},
    {"QTH", &AlterCall::k_qth, 0},
    {"ZIP", &AlterCall::k_zip, 0},
    {"AWAYENDTIME", &AlterCall::k_awayendtime, AR_NEEDS_PW},
    {"NOTIFICATION", &AlterCall::k_notification, AR_NEEDS_PW},
};
static_assert(sizeof alter_table / sizeof alter_table[0] == ALTER_KEYWORD_COUNT, "ALTER keywords");

// The text is raised to upper case before the test for Q, so "q" is refused as well. An empty
// argument passes and clears the login commands.
void AlterCall::k_command() {
  std::string c = a;
  upcase(c);
  if (c.size() > 20) puts_text(ms(Msg::TextTooLong));
  else if (!c.empty() && c[0] == 'Q') puts_text(ms(Msg::LoginCommandsNoQ));
  else {
    copy_field(u.command, sizeof u.command, c);
    putf(ms(Msg::LoginCommandsSet), u.command);
  }
}

void AlterCall::k_speech() {
  std::string l = a;
  upcase(l);
  if (l.empty() || l == "?" || remote || l.size() > 3 || !msg_known(l.c_str())) {
    puts_text(ms(Msg::LanguagesHeading));
    puts_text(msg_list().c_str());
  } else {
    copy_field(u.speech, sizeof u.speech, l);
    // For the user's own record the language changes at once, so the confirmation already comes in
    // the new one; a sysop changing another user keeps the current one.
    if (own) msg_set_language(u.speech);
    putf(ms(Msg::LanguageSet), u.speech);
  }
}

void AlterCall::k_forward() {
  alter_home(s, u, a, remote);
}

void AlterCall::k_helplevel() {
  // Without the test of num an empty argument would pass as level 0.
  if (num && n >= 0 && n <= 2) {
    u.helplevel = static_cast<uint16_t>(n);
    puts_text(ms(Msg::HelpLevelStored));
  } else {
    puts_text(ms(Msg::HelpLevelInvalid));
  }
}

void AlterCall::k_lines() {
  // 0 turns paging off, 1 to 3 are refused, and the upper limit 65535 is what the 16-bit field can
  // hold.
  if (num && n == 0) {
    u.lines = 0;
    puts_text(ms(Msg::PagingOff));
  } else if (num && n >= 4 && n <= 65535) {
    u.lines = static_cast<uint16_t>(n);
    puts_text(ms(Msg::LinesStored));
  } else {
    puts_text(ms(Msg::LinesInvalid));
  }
}

void AlterCall::k_default() {
  if (!privileged && !sysop) {
    putf("%s", SYSOP_ONLY);
    return;
  }
  puts_text(ms(Msg::DefaultWarning));
  if (ask_yes_no(ms(Msg::DefaultQuestion)) == 1) {
    puts_text(ms(Msg::DefaultDone));
    reset_to_defaults(u);
  }
}

void AlterCall::k_name() {
  if (a.size() > 14) {
    puts_text(ms(Msg::NameTooLong));
  } else if (a.empty()) {
    putf(ms(Msg::SettingShortName), u.name);
  } else {
    copy_field(u.name, sizeof u.name, normalise_case(a.c_str()));
    u.nameset = 1;
    puts_text(ms(Msg::NameStored));
  }
}

void AlterCall::k_prompt() {
  if (a.size() > 20) {
    puts_text(ms(Msg::PromptTooLong));
  } else {
    copy_field(u.prompt, sizeof u.prompt, a.empty() ? std::string(params.defprompt) : a);
    puts_text(ms(Msg::PromptStored));
  }
}

void AlterCall::k_reject() {
  std::string r = a;
  upcase(r);
  if (r.size() > 76) {
    puts_text(ms(Msg::RejectTooLong));
  } else {
    // The blank at each end gives every word of the list a blank on both sides: "DL EA" is stored
    // as " DL EA ". With the limit of 76 the stored text is at most 78 characters long.
    copy_field(u.reject, sizeof u.reject, " " + r + " ");
    puts_text(ms(Msg::RejectStored));
  }
}

void AlterCall::k_ttypw() {
  if (current) note_command("ALTER TTYPW");
  if (!sysop && !privileged) {
    puts_text(ms(Msg::SettingNeedsPassword));
  } else if (a.size() > 8) {
    putf("TTYPW may only have up to 8 characters.\n");
  } else {
    copy_field(u.ttypw, sizeof u.ttypw, a);
    putf(a.empty() ? "TTYPW disabled.\n" : "TTYPW ok.\n");
  }
}

void AlterCall::k_pw() {
  alter_pw(s, u, a);
}

void AlterCall::k_lf() {
  if (num && n >= -1 && n <= 5) {
    // The field is unsigned, so -1 is kept as 6 and show_user_settings turns it back into -1. A
    // typed 6 is refused by the range test above.
    u.lf = static_cast<uint16_t>(n == -1 ? 6 : n);
    if (u.lf == 0) puts_text(ms(Msg::LinefeedsNone));
    else if (u.lf == 1) puts_text(ms(Msg::LinefeedsOne));
    else if (u.lf == 6) putf("Really no linefeeds.\n");
    else puts_text(ms(Msg::LinefeedsStored));
  } else {
    puts_text(ms(Msg::LinefeedsInvalid));
  }
}

void AlterCall::k_umlaut() {

}

template <int Kind>
void AlterCall::k_set() {
  if (remote && !a.empty()) putf(ms(Msg::UnknownCommand), arg.c_str());
  else edit_option_set(u, a.c_str(), Kind);
}

void AlterCall::k_status() {
  if (!sysop) {
    putf("%s", SYSOP_ONLY);
    return;
  }
  if (num && n >= 0 && n < 16) u.status = static_cast<uint16_t>(n);
  putf(ms(Msg::StatusOf), u.call, static_cast<int>(u.status));
}

void AlterCall::k_quota() {
  if (sysop && num && n >= 0) {
    if (s) s->bytes_rx = s->bytes_tx = 0;
    // The argument is in units of 1024 bytes: 5 stores 5120.
    u.sentbytes = static_cast<uint32_t>(n) * 1024u;
    putf(ms(Msg::QuotaCounterSet), static_cast<int>(n));
  } else {
    uint64_t bytes = u.sentbytes;
    if (own && s) bytes += static_cast<uint64_t>(s->bytes_rx) + s->bytes_tx;
    putf(ms(Msg::QuotaSentToday), static_cast<int>(bytes / 1024));
    if (params.userquota) putf(ms(Msg::QuotaDailyLimit), static_cast<int>(params.userquota));
  }
}

void AlterCall::k_nopurge() {
  // The bit with value 2 in params.nopurge lets users change this themselves. Without it their
  // number is ignored and the stored state is shown.
  if (num && (sysop || (params.nopurge & 2))) u.nopurge = n ? 1 : 0;
  putf(u.nopurge ? "NOPURGE 1 (purge disabled)\n" : "NOPURGE 0 (purge enabled)\n");
}

void AlterCall::k_pwline() {
  if (!password_set(u)) {
    putf("Error: no password set.\n");
    return;
  }
  if (num) u.pwline = n ? 1 : 0;
  putf("PWLINE %d\n", u.pwline);
}

void AlterCall::k_readlock() {
  if (num && (n < 0 || n > 2)) {
    putf("Syntax: ALTER READLOCK 0..2\n");
    return;
  }
  if (num) {
    if (!sysop && params.readlock == 0) {
      putf("%s", SYSOP_ONLY);
      return;
    }
    u.readlock = static_cast<uint8_t>(n);
  }
  putf("READLOCK %d\n", u.readlock);
}

void AlterCall::k_echo() {
  if (num) u.echo = n ? 1 : 0;
  putf(u.echo ? "ECHO 1 (ON).\n" : "ECHO 0 (OFF).\n");
}

void AlterCall::k_delete() {
  if (!sysop || own) {
    putf("%s", SYSOP_ONLY);
    return;
  }
  putf("%s deleted.\n", u.call);
  // The handler sets a flag and leaves the file alone, since mbalter still works with the record
  // after it returns.
  deleted = true;
}

void AlterCall::k_fdelay() {
  if (num && !remote) {
    if (n < 0 || n > 60) {
      putf("Syntax: FDELAY 0..60\n");
      return;
    }
    u.fdelay = static_cast<uint16_t>(n);
  }
  putf("FDELAY %d min\n", u.fdelay);
}

void AlterCall::k_fhold() {
  if (sysop && num) u.fhold = n ? 1 : 0;
  putf("FHOLD %d\n", u.fhold);
}

void AlterCall::k_rlimit() {
  if (sysop && num) u.rlimit = n ? 1 : 0;
  putf("RLIMIT %d\n", u.rlimit);
}

void AlterCall::k_ufwd() {
  std::string w = a;
  upcase(w);
  if (w == "PASSIV" || w == "PASSIVE") {
    u.ufwd[0] = 1;
    u.ufwd[1] = 0;
  } else if (w == "OFF") {
    u.ufwd[0] = 0;
  } else if (!w.empty()) {
    // A connect path has 5 to 39 characters and no dot. PASSIVE and OFF have been sorted out
    // above, so this applies to real paths.
    if (w.size() < 5 || w.size() > 39 || w.find('.') != std::string::npos) {
      putf("Syntax: ALTER UFWD <path>|PASSIVE|OFF\n");
      return;
    }
    // An active path needs this box as home BBS. set_mybbs keeps the same rule from the other
    // side: when the home BBS moves away, it turns an active path into passive.
    if (is_ownbox(u.mybbs) != 1) {
      putf("MYBBS is not set to %s\n", params.boxaddress);
      return;
    }
    copy_field(u.ufwd, sizeof u.ufwd, w);
  }
  print_ufwd(u);
}

void AlterCall::k_binmode() {
  std::string w = a;
  upcase(w);
  if (w == "AUTOBIN") u.binmode = 0;
  else if (w == "YAPP") u.binmode = 1;
  else if (!w.empty()) {
    putf("Syntax: ALTER BINMODE AUTOBIN | YAPP\n");
    return;
  }
  putf("Binary parts of mails will be sent using the %s protocol.\n", u.binmode ? "YAPP" : "AutoBIN");
}

void AlterCall::k_paclen() {
  alter_paclen(s, u, a);
}

void AlterCall::k_fbbcheckmode() {
  if (num) u.fbbcheckmode = n ? 1 : 0;
  putf(u.fbbcheckmode ? "FBBCheckmode 1 (ON).\n" : "FBBCheckmode 0 (OFF).\n");
}

void AlterCall::k_loginpwtype() {
  alter_pwtype(u, a, false);
}

void AlterCall::k_sfpwtype() {
  alter_pwtype(u, a, true);
}

void AlterCall::k_newcall() {
  set_callfield(u.newcall, sizeof u.newcall, a, u, "New call removed.\n", "New call %s stored.\n",
                "New call invalid.\n", true);
}

void AlterCall::k_dirformat() {
  if (num && (n == 0 || n == 1)) {
    u.dirformat = static_cast<uint8_t>(n);
    putf("Dirformat %d saved.\n", u.dirformat);
  } else {
    putf("Syntax: ALTER DIRFORMAT 0|1\n");
  }
}

void AlterCall::k_away() {
  if (a.size() > 79) {
    putf("Away message too long.\n");
    u.away = 0;
  } else if (is_off(a)) {
    putf("Away function disabled.\n");
    u.away = 0;
  } else if (!a.empty()) {
    copy_field(u.awaytext, sizeof u.awaytext, a);
    putf("Away function enabled with this message:\n");
    puts_text(u.awaytext);
    putf("\n");
    u.away = 1;
    // A new message drops the old end time, so AWAYENDTIME has to be given after AWAY and again
    // with each new message.
    u.awayendtime = 0;
  }
}

void AlterCall::k_qth() {
  if (a.size() > 30) {
    putf("QTH too long\n");
  } else if (!a.empty()) {
    copy_field(u.qth, sizeof u.qth, normalise_case(a.c_str()));
    u.qthset = 1;
    putf("QTH set: %s\n", u.qth);
  }
}

void AlterCall::k_zip() {
  if (a.size() > 8) {
    putf("Zip-Code too long\n");
  } else if (!a.empty()) {
    copy_field(u.zip, sizeof u.zip, normalise_case(a.c_str()));
    u.zipset = 1;
    putf("Zip-Code set: %s\n", u.zip);
  }
}

void AlterCall::k_awayendtime() {
  if (!u.away) {
    putf("Away is disabled, no away endtime set.\n");
  } else if (is_off(a)) {
    u.awayendtime = 0;
    putf("Away endtime disabled.\n");
  } else if (!a.empty()) {
    std::vector<char> d(a.begin(), a.end());
    d.push_back(0);
    int64_t t = parsedate(d.data());
    if (t > 0) {
      u.awayendtime = static_cast<uint32_t>(t);
      putf("Away endtime set: %s\n", format_date(t, 2));
    }
  }
}

void AlterCall::k_notification() {
  set_callfield(u.notification, sizeof u.notification, a, u, "Notification disabled.\n",
                "Notification enabled for call %s.\n", "Notification call invalid.\n", false);
}

}  // namespace

// Bit 0 stands for A and bit 25 for Z, so a set of 5 reads "AC". Higher bits are ignored.
std::string option_letters(uint32_t set) {
  std::string s;
  for (int i = 0; i < 26; ++i)
    if (set & (1u << i)) s += static_cast<char>('A' + i);
  return s;
}

// Changes the set in the caller's record and prints the result; storing is up to the caller. A
// kind outside 0 to 7 returns before it can index past the letters.
void edit_option_set(user_t& u, const char* argument, int kind) {
  if (kind < 0 || kind > 7) return;
  SessionContext* s = me();
  if (s) {
    s->opt_plus = 0;
    s->opt_minusmask = ~0u;
  }
  std::string a = argument ? argument : "";
  upcase(a);
  uint32_t& set = u.letters[kind];
  // Two ways to read the argument. One letter, or anything with a sign, changes one letter and
  // keeps the rest: "K" or "+K" adds K, "-K" takes it out. Several letters without a sign replace
  // the whole set: "KL" leaves exactly K and L, and an empty argument clears it.
  if (a.size() == 1 || a.find('-') != std::string::npos || a.find('+') != std::string::npos) {
    bool remove = a.find('-') != std::string::npos;
    for (char c : a)
      if (c >= 'A' && c <= 'Z') {
        if (remove) set &= ~opt_bit(c);
        else set |= opt_bit(c);
        break;
      }
  } else {
    set = 0;
    for (char c : a)
      if (c >= 'A' && c <= 'Z') set |= opt_bit(c);
  }
  putf(ms(Msg::OptionsSetFor), option_letters(set).c_str());
  putf("%s", kSetNames[kind]);
  puts_text(ms(Msg::OptionsSetEnd));
}

// Text that is all capitals or starts with a small letter becomes small with a capital first
// letter: "KARL" and "karl" both give "Karl". Mixed text that starts with a capital, such as
// "McKay", is kept. Null gives an empty string.
std::string normalise_case(const char* text) {
  std::string t = text ? text : "";
  if (t.empty()) return t;
  bool lower_first = std::islower(static_cast<unsigned char>(t[0]));
  bool all_upper = true, any_letter = false;
  for (char c : t)
    if (std::isalpha(static_cast<unsigned char>(c))) {
      any_letter = true;
      if (!std::isupper(static_cast<unsigned char>(c))) all_upper = false;
    }
  if (lower_first || (all_upper && any_letter)) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  }
  return t;
}

// ALTER, its short commands and SETUSER all run through here: load the record, find the keyword,
// apply the remote and password rules, let the handler work on a copy, then store it or blank it.
// A null keyword means that the keyword is the first word of argument.
void mbalter(const char* keyword, const char* argument, const char* call_in) {
  note_function("mbalter");
  SessionContext* s = me();
  char call[8] = {};
  std::snprintf(call, sizeof call, "%s", call_in ? call_in : "");
  for (char* p = call; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  user_t u;
  if (!loaduser(call, u, 0)) {
    putf(ms(Msg::CallNotKnown), call);   // SETUSER of a call without a record
    return;
  }
  std::string arg = argument ? argument : "";
  size_t b = arg.find_first_not_of(' ');
  arg = b == std::string::npos ? "" : arg.substr(b);
  bool sysop = s && s->sysop;
  bool privileged = s && s->privileged;
  bool remote = s && s->activity_code == ACT_TELL;

  if (!keyword && arg.empty()) {
    show_user_settings(call, 1);
    return;
  }
  const AlterKeyword* key = nullptr;
  std::string rest;
  if (keyword) {
    const char* kw = keyword;
    // match_command_word returns the row number counted from 1, and 0 for no match. The keyword
    // came from the caller, so the whole argument is the value.
    int k = match_command_word(alter_table, &kw, 0);
    if (k) key = &alter_table[k - 1];
    rest = arg;
  } else {
    const char* line = arg.c_str();
    int k = match_command_word(alter_table, &line, 0);
    if (k) key = &alter_table[k - 1];
    // line has moved past the keyword, and what remains is the value. Without a match the whole
    // argument is kept, to be tried as a callsign below.
    rest = k ? line : arg;
  }
  if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
  while (!rest.empty() && rest.back() == ' ') rest.pop_back();
  if (!key) {
    std::string w = rest.substr(0, rest.find(' '));
    if (callsign_ok(w.c_str())) show_user_settings(w.c_str(), 1);
    else puts_text(ms(Msg::UnknownAlterKeyword));
    return;
  }
  if (remote) {
    if (!(key->rules & AR_REMOTE_OK)) {
      puts_text(ms(Msg::UnknownAlterKeyword));
      if (s) s->bad_count += 5;
      return;
    }
    // Dropping the value turns the handlers open to remote use into mere displays: a is empty and
    // num is false.
    rest.clear();
  }
  if (params.userpw >= 2 && !privileged && !sysop && (key->rules & AR_NEEDS_PW)) {
    puts_text(ms(Msg::SettingNeedsPassword));
    return;
  }
  AlterCall c;
  c.s = s;
  c.u = u;
  c.arg = arg;
  c.a = rest;
  c.num = number(c.a, c.n);
  c.own = is_own(s, call);
  c.sysop = sysop;
  c.privileged = privileged;
  c.remote = remote;
  (c.*key->apply)();
  u = c.u;
  bool deleted = c.deleted;
  // Leaves before the store, so a remote command does not write the record here even if a handler
  // touched the copy.
  if (remote) return;
  if (deleted) {
    // Takes the place of storeuser, which would write the record back with its call.
    delete_record(u);
    return;
  }
  // Runs after a pure display as well. On failure the session is not refreshed, so its settings do
  // not run ahead of the record.
  if (!storeuser(u)) {
    putf("The user record of %s cannot be written, the change is lost.\n", call);
    return;
  }
  if (c.own) refresh_session(s, u);
}

// ---------------------------------------------------------------------------
// Display

void show_user_settings(const char* call_in, int full) {
  // With full 0 the display is short: call, home BBS, name and login data. A stop at one of the
  // check_abort calls ends it at once.
  note_function("show_user_settings");
  SessionContext* s = me();
  std::string call = call_in ? call_in : "";
  upcase(call);
  user_t u;
  if (!callsign_ok(call.c_str()) || !loaduser(call.c_str(), u, 0)) {
    putf(ms(Msg::CallNotKnown), call.c_str());
    return;
  }
  bool sysop = s && s->sysop;
  // Decides on the private part below: status, password lengths, away data and notification are
  // for sysops and the user concerned.
  bool viewer = sysop || is_own(s, u.call);
  putf(ms(Msg::SettingsOf), u.call);
  if (u.newcall[0] || sysop) putf("New callsign..(A NE).%s\n", u.newcall[0] ? u.newcall : "none");
  putf(ms(Msg::SettingHomeBbs), u.mybbsset ? "@" : "?", u.mybbs);
  if (u.mybbstime) putf(" (%s)", format_date(u.mybbstime, 12));
  putf("\n");
  // A long display: the user may stop it at the page prompt.
  if (check_abort()) return;
  if (full) {
    putf(ms(Msg::SettingReject), u.reject);
    putf(ms(Msg::SettingPrompt), u.prompt);
    putf(ms(Msg::SettingCommands), u.command);
    putf(ms(Msg::SettingName), u.name);
    putf("QTH...........(A QT).%s\n", u.qth);
    putf("ZIP-Code.......(A Z).%s\n", u.zip);
    if (check_abort()) return;
    putf(ms(Msg::SettingLanguage), u.speech);
    putf(ms(Msg::SettingLines), static_cast<int>(u.lines));
    putf(ms(Msg::SettingHelpLevel), static_cast<int>(u.helplevel));
    if (u.lf == 6) putf("Linefeeds..(A LF).-1\n");
    else putf(ms(Msg::SettingLinefeeds), static_cast<int>(u.lf));
    if (check_abort()) return;
    static constexpr Msg option_lines[7] = {Msg::SettingIdir,  Msg::SettingUdir,  Msg::SettingIlist, Msg::SettingUlist,
                                            Msg::SettingIread, Msg::SettingUread, Msg::SettingCheck};
    for (int i = 0; i < 7; ++i) putf(ms(option_lines[i]), option_letters(u.letters[i]).c_str());
    putf("PS-Options.(A PS).%s\n", option_letters(u.letters[7]).c_str());
    if (check_abort()) return;
    if (viewer) {
      putf("FHold.........(A FH).%-20d", u.fhold);
      putf("FWD-Delay..(A FD).%d min\n", u.fdelay);
    } else {
      putf("FWD-Delay.....(A FD).%d min\n", u.fdelay);
    }
    putf("User-Forward..(A UF).");
    if (u.ufwd[0] == 1) putf("passive\n");
    else if (!u.ufwd[0]) putf("off\n");
    else putf("%s\n", u.ufwd);
    if (u.dirformat) putf("Dirformat.....(A DI).%d\n", u.dirformat);
    if (u.paclen && (sysop || params.paclen)) putf("Paclen........(A PA).%i\n", u.paclen);
    if (check_abort()) return;
    if (viewer) {
      putf("Status........(A ST).%-20d", u.status);
      putf("No-Purge...(A NO).%d\n", u.nopurge);
      // Lengths are shown, not the passwords: -1 is disabled, 0 is none.
      putf("Passwordlen...(A PW).%-20d", password_disabled(u) ? -1 : static_cast<int>(std::strlen(u.pw)));
      putf("TTYPWlen..(A TTY).%d\n", static_cast<int>(std::strlen(u.ttypw)));
      if (password_set(u)) {
        putf("Login-pwtype..(A LO).%-20s", pwtype_name(u.loginpwtype));
        putf("S&F-pwtype.(A SF).%s\n", pwtype_name(u.sfpwtype));
        putf("PW-Line......(A PWL).%d\n", u.pwline);
      }
      if (check_abort()) return;
      putf("Readlock.....(A REA).%-20d", u.readlock);
      putf("FBBCheckmode (A FBB).%d\n", u.fbbcheckmode);
      putf("Binmode........(A B).%s\n", u.binmode ? "Yapp" : "AutoBIN");
      putf("Away...........(A A).%-20d", u.away);
      if (u.away && u.awayendtime) putf("Awayend.(A AWAYE).%s\n", format_date(u.awayendtime, 2));
      else putf("\n");
      if (u.away && u.awaytext[0]) putf("Away Message: %s\n", u.awaytext);
      if (u.notification[0] || sysop) putf("Notification.(A NOT).%s\n", u.notification[0] ? u.notification : "off");
    }
  } else {
    putf(ms(Msg::SettingShortName), u.name);
  }
  if (check_abort()) return;
  if (u.lastlogin || u.logins) {
    if (u.newdate) putf(ms(Msg::SettingCheckMark), format_date(u.newdate, 12));
    if (u.lastquit) putf(ms(Msg::SettingLastLogout), format_date(u.lastquit, 12));
  }
  if (u.lastlogin) putf(ms(Msg::SettingLastLogin), format_date(u.lastlogin, 12));
  else puts_text(ms(Msg::SettingNeverLoggedIn));
  if (u.via[0]) putf("  via %s", u.via);
  putf("\n");
  putf(ms(Msg::SettingCounters), static_cast<int>(u.logins), static_cast<int>(u.reads), static_cast<int>(u.sentbytes),
       static_cast<int>(u.reserved320[0]));
}

// ---------------------------------------------------------------------------
// Home BBS

bool check_mybbs_change(const char* address, int check, int64_t time) {
  // Works on the session's own call, whoever calls. With check set the address is tested and a BID
  // made, which is what leads set_mybbs to announce the change; without it the address goes on as
  // it is, apart from upper case.
  note_function("check_mybbs_change");
  SessionContext* s = me();
  if (!s) return false;
  char addr[41];
  std::snprintf(addr, sizeof addr, "%.39s", address);
  for (char* p = addr; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  std::string bid;
  if (check) {
    cut_at(addr, '-');
    if (boxaddress_ok(addr) != 1) return false;
    expand_hadr(addr, 2);
    if (!std::strcmp(callpart(addr), s->call)) return false;
    bid = newbid();
  }
  if (!set_mybbs(s->call, addr, time, bid.c_str(), s->call, 0, nullptr)) return false;
  user_t u;
  if (loaduser(s->call, u, 0)) refresh_session(s, u);
  putf(ms(Msg::HomeBbsSet), addr);
  if (!bid.empty()) puts_text(ms(Msg::HomeBbsAnnounced));
  showpath(addr, 1);
  return true;
}

// Changes the stored home BBS, either at once or from a dated report. Time 0 means now and skips
// the date tests; a real time must be newer than the stored one. False covers bad input, an
// unknown user, a report that is not newer, a protected user and a failed write.
bool set_mybbs(const char* call, const char* address, int64_t time, const char* bid, const char* setter, int hops,
               const char* name) {
  note_function("set_mybbs");
  char up[8];
  if (!callsign_ok(call, up)) {
    emit_trace(1, "set_mybbs", "call %s", call);
    return false;
  }
  if (boxaddress_ok(address) != 1) {
    emit_trace(0, "set_mybbs", "hadr %s@%s", call, address);
    return false;
  }
  size_t bl = bid ? std::strlen(bid) : 0;
  // An empty or null BID is allowed and means no announcement; a given one must have 10 to 12
  // characters.
  if (bl && (bl < 10 || bl > 12)) {
    emit_trace(2, "set_mybbs", "BID %s", bid);
    return false;
  }
  user_t u;
  if (!loaduser(up, u, 0)) return false;
  int64_t now = utcnow();
  int64_t stored = std::min<int64_t>(u.mybbstime, now);
  if (time > now) time = now;
  // An equal time is refused too, so the same report arriving twice takes effect once: stored 1000
  // blocks 900 and 1000 and lets 1001 pass.
  if (time && u.mybbs[0] && stored >= time) return false;   // not newer
  bool update = true;
  std::string newcall = callpart(address);
  std::string oldcall = callpart(u.mybbs);
  // The same box reported again refreshes the record after seven days or more (604800 seconds); at
  // six days it is dropped, which also stops its announcement.
  if (time && newcall == oldcall) update = now - stored > 604799;
  // A dated report would move a user of this box elsewhere. The user gets a warning mail in either
  // case, and with a password of at least 4 characters the move is refused. A disabled password
  // has length 1 and does not count.
  if (time && u.mybbs[0] && is_ownbox(u.mybbs) == 1 && is_ownbox(address) != 1) {
    std::string cmd = strformat("SP %s < %s Warning: MYBBS set to %s", up, params.boxcall, address);
    std::string when = format_date(time, 2);
    std::string text = strformat("Your home-bbs was set to %s.\nOrigin: %s ID: %s Date: %s\n\nPlease check if this is correct!\n",
                                 address, setter ? setter : "", bid ? bid : "", when.c_str());
    genmail(cmd.c_str(), text.c_str());
    if (std::strlen(u.pw) >= 4) update = false;   // a protected user keeps this box
  }
  if (!update) return false;
  u.mybbstime = static_cast<uint32_t>(time ? time : now);
  if (std::strlen(address) >= 40) std::snprintf(u.mybbs, sizeof u.mybbs, "%s", callpart(address));
  else std::snprintf(u.mybbs, sizeof u.mybbs, "%s", address);
  u.mybbsset = 1;
  if (is_ownbox(u.mybbs) != 1 && u.ufwd[0] && u.ufwd[0] != 1) {
    u.ufwd[0] = 1;
    u.ufwd[1] = 0;
  }
  if (!storeuser(u)) return false;   // traced; not announced what this box does not hold
  SessionContext* s = me();
  if (is_own(s, up)) refresh_session(s, u);
  if (bl) {
    // The name given by the caller comes first, then the stored name if the user made the change
    // and has set one, and "?" as the last resort.
    const char* nm = name && *name ? name
                     : (setter && !std::strcmp(setter, up) && u.nameset) ? u.name
                                                                         : "?";
    // The hop count goes up by one for this box: a change made here, with hops 0, goes out with 1.
    forward_service().mybbs_fact(up, bid, u.mybbstime, u.mybbs, setter ? setter : "", hops + 1, nm, u.zip, u.qth);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Login services and commands

void alter_setting(const char* key, const char* value, int with_sysop) {
  SessionContext* s = me();
  if (!s) return;
  int was = s->sysop;
  if (with_sysop) s->sysop = 1;
  mbalter(key, value ? value : "", s->call);
  // The former value is put back, not 0, so a sysop remains one after the raised call.
  s->sysop = was;
}

void announce_mybbs() {
  SessionContext* s = me();
  if (!s || !s->user.mybbs[0]) return;
  std::string a = s->user.mybbs;
  // Sets the stored address once more with check on and time 0, so the date tests are skipped, the
  // record gets a fresh time and a new BID goes out.
  if (!check_mybbs_change(a.c_str(), 1, 0)) puts_text(ms(Msg::HomeBbsNotChanged));
}

void cmd_alter(char* args) {
  SessionContext* s = me();
  if (s) mbalter(nullptr, args, s->call);
}

void cmd_mybbs(char* args) {
  SessionContext* s = me();
  if (!s) return;
  const char* a = args;
  while (*a == ' ') ++a;
  // An empty argument brings the syntax line and does not reach FORWARD, which would show the home
  // BBS.
  if (*a) mbalter("FORWARD", a, s->call);
  else puts_text(ms(Msg::SyntaxMybbs));
}

void cmd_name(char* args) {
  SessionContext* s = me();
  if (s) mbalter("NAME", args, s->call);
}

void cmd_quota(char* args) {
  SessionContext* s = me();
  if (s) mbalter("QUOTA", args, s->call);
}

void cmd_setuser(char* args) {
  SessionContext* s = me();
  if (!s) return;
  char call[12];
  // getword works in a writable buffer, and rest points into line, so line must live until mbalter
  // is done.
  std::string line = args;
  char* rest = getword(line.data(), call, 11);
  // The option is required: without this test mbalter would show the user's settings instead.
  if (!callsign_ok(call) || !*rest) {
    putf("Syntax: SETUSER <call> <option> <value>\n");
    return;
  }
  char key[16];
  getword(rest, key, 15);
  emit_trace(0, "setuser", "%s %s", call, key);   // never the value: it may be a password
  mbalter(nullptr, rest, call);
}

}  // namespace qb
