// Submission: mbsend, the acceptance test, the board checks, the lifetime
// and the answers. Storing the message is in savemail.cpp, the automatic
// notices in notices.cpp.
#include "store/send.h"

#include <strings.h>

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
#include "core/trace.h"
#include "db/bids.h"
#include "db/hadr.h"
#include "db/userquery.h"
#include "db/users.h"
#include "store/bidlist.h"
#include "store/board.h"
#include "store/filters.h"
#include "store/mailfile.h"
#include "store/reading.h"
#include "store/send_internal.h"
#include "store/storestate.h"

namespace qb {


namespace send_detail {

// The lookup also uses the current message's `at`, so that field must be settled first. Without a
// fwdlist the partner list goes into scratch and is dropped.
int route_of(int mode, const char* to, std::string* fwdlist) {
  MailHeader& m = store_state().mail;
  std::string scratch;
  return forward_service().route(mode, to, m.at, fwdlist ? *fwdlist : scratch);
}

// Cuts a longer text to size - 1 characters and ends it with a zero: a 9-byte field keeps 8. A
// null src empties the field.
void set_text(char* dst, size_t size, const char* src) {
  std::snprintf(dst, size, "%s", src ? src : "");
}

bool is_nobid(const char* bid) { return !bid[0] || !std::strcmp(bid, "NOBID"); }

std::string upper_text(const char* t) {
  std::string s = t ? t : "";
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace send_detail

using namespace send_detail;

namespace {

// An empty name fails too. Since slashes and dots are refused, testmaildirectory never passes
// mkboard a board name that contains a path.
bool board_chars_ok(const char* name) {
  if (!name[0]) return false;
  for (const char* p = name; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// An import session without the forward flag counts as a user here, which is why wantmail asks
// import_channel() separately.
bool user_session() { return store_session() && !store_is_forward(); }

// Import and "Mailsv" sessions answer through traces instead of the link.
bool import_channel() { return !std::strcmp(store_login_channel(), "Import"); }
bool mailsv_channel() { return !std::strcmp(store_login_channel(), "Mailsv"); }

// An empty channel, as without a session, matches nothing in the list and counts as interactive.
bool interactive_channel() {
  static const char* const batch[] = {"Import", "TCP/IP", "HTTP", "POP3", "SMTP", "NNTP"};
  const char* ch = store_login_channel();
  for (const char* b : batch)
    if (!std::strcmp(ch, b)) return false;
  return true;
}

bool input_gone() { return !current || current->input_device == DEV_NONE; }

// One line of at most max characters; false when the input is gone.
bool ask_line(char* buf, int max) {
  buf[0] = 0;
  if (input_gone()) return false;
  read_line(buf, max, 1);
  // An empty line while the input is still there is a valid answer and gives true; only an empty
  // buffer with the input gone gives false.
  return !(buf[0] == 0 && input_gone());
}

// The one-character board rule: 1 refused.
int one_letter_board(char* reason) {
  SessionContext* s = store_session();
  MailHeader& m = store_state().mail;
  // Neighbour boxes pass because mbsend takes their one-letter E and M messages itself later on.
  if (std::strlen(m.board) != 1 || store_is_box_forward() || store_is_sysop()) return 0;
  if (!store_is_forward()) {
    // The user gets the full text here, and the emptied reason keeps answer() from adding a "No,
    // ..." line.
    putf(ms(Msg::BoardNotForYou), m.to);
    set_text(reason, REASON_MAX + 1, "");
  } else {
    set_text(reason, REASON_MAX + 1, "board not wanted");
  }
  (void)s;
  return 1;
}

// After the test: what the sender is told.
char translate(char letter) {
  // Reduces the letter to what the other side understands. A full disk gives 'L': a partner with
  // 'R' gets it unchanged, one with only 'F' gets '=', one with neither gets '-'. In a session
  // that is not a forward, everything but '+' becomes '-', so a user never hears LATER or REJ.
  SessionContext* s = store_session();
  if (!s) return letter;
  if (store_is_forward()) {
    if (!forward_service().partner_sid_has(s, 'R')) {
      bool f = forward_service().partner_sid_has(s, 'F');
      if (letter == '=' || letter == 'L') return f ? '=' : '-';
      if (letter == 'E' || letter == 'R') return '-';
      if (letter == 'H') return '+';
    }
    return letter;
  }
  return letter == '+' ? '+' : '-';
}

// A null text keeps the reason the caller has already set. Only 'R' is logged and has its BID
// recorded, judged before translation; after '-', '=' or 'L' the BID is left alone, so a message
// put off can be offered again.
char refuse(char letter, char* reason, const char* text) {
  if (reason && text) set_text(reason, REASON_MAX + 1, text);
  MailHeader& m = store_state().mail;
  if (letter == 'R') {
    if (!is_nobid(m.bid) && !bidfind(m.bid).found) {
      char b[13];
      set_text(b, sizeof b, m.bid);
      bidrein(b, m.to);
    }
    rejlog(reason ? reason : "");
  }
  return translate(letter);
}

}  // namespace

// Needs st.sel from selectboard. With a board lifetime of 30 and a minimum of 5, a request for 3
// days gives 5 and one for 90 gives 30, but a sysop gets 90 when extra is 0. The cap comes after
// the minimum, so even a larger minlife ends at 999.
int mail_lifetime(int extra) {
  StoreState& st = store_state();
  MailHeader& m = st.mail;
  int lt = st.sel.lifetime;
  if (m.reqlife && (m.reqlife < lt || (extra == 0 && store_is_sysop()))) lt = m.reqlife;
  else if (extra && extra < lt) lt = extra;
  if (lt < st.sel.minlife) lt = st.sel.minlife;
  if (lt > 999) lt = 999;
  if (lt < 0) lt = 0;
  return lt;
}

int diskfull() {
  MailHeader& m = store_state().mail;
  bool user = m.usermail || m.type == 'P' || m.type == 'A';
  const char* path = user ? params.userpath : params.infopath;
  // A path that is unset or not a directory falls back to the current directory, so that there is
  // still a drive to measure.
  if (!path[0] || !isdir(path)) path = ".";
  unsigned need = user ? DISK_MIN_USER_KB : DISK_MIN_INFO_KB;
  if (disk_free_kb(path, 0) >= need) return 0;
  // Traced only when disable changes from 0, so a disk that stays full does not fill the trace
  // with one entry per message.
  if (!params.disable) emit_trace(2, "diskfull", "disabled, disk full");
  params.disable = 1;
  return 1;
}

// Existing boards and callsigns pass at once. For an unknown name createboard decides: 0 files the
// message in TMP, 1 creates the board below TMP, and above 1 a neighbour box is refused while
// other senders are treated as with 0. m.board may be "TMP" afterwards, so callers must read it
// again; m.to keeps the name the sender gave.
int testmaildirectory() {
  MailHeader& m = store_state().mail;
  if (board_find(m.board) >= 0 || callsign_ok(m.board)) return 1;
  if (!board_chars_ok(m.board) || std::strlen(m.board) > 8) return 0;
  int cb = params.createboard;
  if (cb > 1 && !store_is_box_forward()) cb = 0;
  if (cb == 2) return 0;
  if (cb > 2) return 0;
  if (board_find("TMP") < 0) {
    int r = mkboard("/", "TMP", 0);
    if (r != 0 && r != 3) return 0;
  }
  if (cb == 1) {
    int r = mkboard("TMP", m.board, 0);
    return r == 0 || r == 3 ? 1 : 0;
  }
  set_text(m.board, sizeof m.board, "TMP");
  return 1;
}

// Runs from cheap header checks to the board itself, and the first failure decides the answer. It
// also changes the message on the way: `at` may be filled in, SYSOP replaced, the board converted
// and the lifetime set. On '+' st.sel describes the board the message will go to, which mbsend
// relies on.
char wantmail(char* reason) {
  note_function("wantmail");
  StoreState& st = store_state();
  MailHeader& m = st.mail;
  SessionContext* s = store_session();
  if (reason) reason[0] = 0;
  bool user = user_session();
  bool boxfwd = store_is_box_forward(), userfwd = store_is_user_forward();
  bool sysop = store_is_sysop() != 0;
  const char* scall = s ? s->call : params.boxcall;
  char rejletter = 0;
  std::string home;
  if (reason) {
    m.usermail = callsign_ok(m.to) != 0;
    // The filter's letter is only noted here and applied further down, so a BID that is already
    // known is answered '-' without an entry in the reject log.
    rejletter = searchreject();
    if (!is_nobid(m.bid) && bidfind(m.bid).found) return refuse('-', reason, "BID already received");
    if (!is_nobid(m.bid) && bidintmp(m.bid)) return refuse('=', reason, "already receiving BID");
    // A neighbour box is exempt because it passes on mail from other senders. A user's forward
    // program is held to its login call even for a sysop.
    if (std::strcmp(m.from, scall) && (userfwd || (user && !sysop)))
      return refuse('R', reason, "only from login call");
    if (!m.from[0]) return refuse('R', reason, "no sender");
    if (m.type == 'T') return refuse('R', reason, "NTS not supported");
    if (m.type == 'A' && user && !sysop) return refuse('R', reason, "SA not allowed");
    if (!m.to[0]) return refuse('R', reason, "destination missing");
    if (m.usermail) {
      home = user_mybbs(m.to);
      if (user && !import_channel() && !m.at[0] && home.empty()) return refuse('R', reason, "user unknown");
      // Mail without an @ takes the addressee's home box as its address, so the route checks below
      // see where it has to go. home itself is kept for the convert decision.
      if (!m.at[0] && !home.empty()) {
        set_text(m.at, sizeof m.at, upper_text(home.c_str()).c_str());
        cut_at(m.at, '-');
      }
    }
    // Without a proven password only mail that stays in this box (route 2) is let through. With
    // holdtime set, messages with no filter letter or one of H, L, P and O skip this test.
    if (params.userpw >= 2 && (user || userfwd) && !store_password_login() && !sysop &&
        !(params.holdtime && (!rejletter || std::strchr("HLPO", rejletter))))
      if (route_of(1, m.to, nullptr) != 2) return refuse('R', reason, "only local messages");
    if (m.type == 'B' && !boxfwd && quota_exceeded()) return refuse('L', reason, "user quota exceeded");
    // Must come before the wait below: diskfull sets disable when room is short, and a bulletin
    // that went on would wait in that loop.
    if (diskfull()) return refuse('L', reason, "disk is full");
    if (m.type == 'B') {
      while (named_lock_test("sendlock") || params.disable) {
        note_command("wait sendlock");
        sleep_ms(2330);
      }
    }
    if (rejletter == 'G' && std::strcmp(m.to, params.sysopcall) && !(!std::strcmp(m.to, "SYSOP") && !m.at[0]) &&
        std::strcmp(scall, params.boxcall))
      return refuse('R', reason, "only message to SYSOP without AX25PW");
    if (rejletter == 'R') return refuse('R', reason, "not wanted");
    if (m.type != 'B' && m.at[0] && boxaddress_ok(m.at) != 1 && std::strcmp(m.to, "SYSOP"))
      return refuse('R', reason, "invalid address");
    if (m.type == 'B' && callsign_ok(m.to)) return refuse('R', reason, "bulletin to user");
    if (!callsign_ok(m.from)) return refuse('R', reason, "invalid source call");
  }
  // Mail to SYSOP at this box becomes personal mail to the sysop's callsign, even if it was sent
  // as a bulletin. The address is expanded in a copy, so m.at stays as written when it belongs to
  // another box.
  if (!std::strcmp(m.board, "SYSOP") && params.sysopcall[0]) {
    bool here = !m.at[0] || is_ownbox(m.at) == 1;
    if (!here) {
      char full[40];
      set_text(full, sizeof full, m.at);
      expand_hadr(full, 0);
      here = !strcasecmp(full, params.boxaddress);
    }
    if (here) {
      set_text(m.to, sizeof m.to, params.sysopcall);
      set_text(m.board, sizeof m.board, params.sysopcall);
      m.type = 'P';
      m.usermail = true;
      if (home.empty() && reason) home = user_mybbs(m.to);
    }
  }
  if (reason) {
    if (one_letter_board(reason)) return refuse('R', reason, nullptr);
    if (params.nounknownroute && boxfwd && m.type != 'B' && route_of(1, m.to, nullptr) == 0) {
      add_unknown();
      return refuse('R', reason, "unknown @region");
    }
  }
  // Stays -1 unless convert supplies a lifetime. Personal mail is converted only when the
  // addressee's home is this box.
  int convlife = -1;
  if (m.type == 'B' ||
      (m.usermail && !home.empty() && !strcasecmp(upper_text(home.c_str()).c_str(), params.boxaddress)))
    convert(m.board, &convlife);
  // Asked again because convert works on m.board and may have left a one-letter name.
  if (reason && one_letter_board(reason)) return refuse('R', reason, nullptr);
  if (!testmaildirectory()) return refuse('R', reason, "board not wanted");
  if (!selectboard(m.board, sysop ? 1 : 0) || !xmkdir(st.sel.dir)) {
    if (st.sel.dir[0]) emit_trace(2, "wantmail", "mkdir %s error", st.sel.dir);
    return refuse('R', reason, "invalid board name");
  }
  // Has to follow selectboard, which fills sel with the board's own lifetime, and precede
  // mail_lifetime, which reads it.
  if (convlife > 0) st.sel.lifetime = uint16_t(convlife);
  m.lifetime = uint16_t(mail_lifetime(0));
  if (m.type == 'B' && m.at[0] && boxaddress_ok(m.at) != 1 && !boxfwd) convat(m.at);
  return '+';
}

void rejlog(const char* reason) {
  MailHeader& m = store_state().mail;
  logfile_append("rejlog.qxf", strformat("%c %-6s>%-8s@%.22s~%-6s$%-12s %s", m.type, m.from, m.to, m.at, m.via, m.bid,
                                         reason && reason[0] ? reason : "-")
                                   .c_str());
}

namespace {

// Import and Mailsv sessions only get a trace. For a full disk a forward partner reads "LATER -
// DISK IS FULL" or "NO - DISK IS FULL", depending on translate, and a user "No, disk is full".
void answer(const char* word, const char* reason, const char* import_trace, bool import_ends) {
  SessionContext* s = store_session();
  bool has = reason && reason[0];
  if (import_channel() || mailsv_channel()) {
    if (import_channel() && import_ends) emit_trace(3, "mbsend", import_trace, has ? reason : "-");
    else emit_trace(1, "mbsend", import_trace, has ? reason : "-");
    return;
  }
  if (store_is_forward()) {
    if (has) putf("%s - %s\n", word, upper_text(reason).c_str());
    else putf("%s\n", word);
    return;
  }
  if (s && !std::strcmp(word, "NO") && has) putf("No, %s\n", reason);
}

}  // namespace

// A refused message of an import file: its text is passed over up to its end
// marker, so that the import goes on with the next message instead of
// reading the text as commands.
void skip_refused_text() {
  char buf[TEXT_LINE_BUF];
  for (;;) {
    buf[0] = 0;
    read_line(buf, TEXT_LINE_BUF - 2, 1);
    // Ends the loop for a file that stops without an end marker.
    if (!current || current->input_device == DEV_NONE) return;
    if (std::strchr(buf, '\x1a')) return;
    std::string l = buf;
    while (!l.empty() && (l.back() == ' ' || l.back() == '\r')) l.pop_back();
    if (l == "nnnn" || l == "NNNN") return;
  }
}

void refused_in_import(const char* word, const char* reason) {
  emit_trace(1, "mbsend", "bad import file, %s (%s)", reason && reason[0] ? reason : "-", word);
  skip_refused_text();
}

void putno(const char* reason) {
  if (import_channel()) refused_in_import("NO", reason);
  else answer("NO", reason, "bad import file, %s", true);
}
void putrej(const char* reason) {
  if (import_channel()) refused_in_import("REJ", reason);
  else answer("REJ", reason, "bad import file, %s", true);
}
// No text is skipped here: in an import session without the forward flag, translate has already
// turned '=' and 'L' into '-', which leads to putno.
void putlater(const char* reason) { answer("LATER", reason, "failed to import, %s", true); }

namespace {

// The BID slot 0 of the session while the message is received.
struct TmpBidSlot {
  // Set only after settmpbid, so that an early return frees no slot it did not take. The
  // destructor covers every way out of mbsend, including a title prompt that is broken off.
  bool held = false;
  ~TmpBidSlot() {
    if (held) deltmpbid(0);
  }
};

// Remote erase and home-BBS messages: read, handed on, never stored.
void em_message() {
  MailHeader& m = store_state().mail;
  char buf[TEXT_LINE_BUF];
  if (!m.title[0] && ask_line(buf, 80)) set_text(m.title, sizeof m.title, buf);
  std::string text;
  while (!input_gone()) {
    yield_wait(1);
    buf[0] = 0;
    read_line(buf, TEXT_LINE_BUF - 2, 1);
    char* z = std::strchr(buf, '\x1a');
    if (z) *z = 0;
    // Past the limit lines are still read but no longer kept, so the rest of the text is not taken
    // for commands.
    if (text.size() < 100000) text += std::string(buf) + "\n";
    if (z) break;
  }
  forward_service().em_message(m.to, m.title, text);
}

}  // namespace

// Parses the line, fills the gaps, lets wantmail decide, then reads the title and leaves the text
// to savemail. Each refusal is answered before the text is asked for.
SendOutcome mbsend(char* line, int remember_board) {
  note_function("mbsend");
  yield_wait(1);
  StoreState& st = store_state();
  MailHeader& m = st.mail;
  SessionContext* s = store_session();
  bool user = user_session();
  bool boxfwd = store_is_box_forward();
  char type = s && s->mailtype ? s->mailtype : '?';
  // The type holds for one message only; the next SEND line must not inherit it.
  if (s) s->mailtype = 0;
  mbsend_parse(line ? line : "", 1);
  m.type = type;
  // The header outlives a message within the same task, so values left from the previous one are
  // reset here.
  m.hold = m.prop = m.reply = m.cont = m.erase = '!';
  m.fwdlist.clear();
  m.filename[0] = m.filepath[0] = 0;
  if (m.type == '?') m.type = mailtype_for(m.to);
  m.usermail = callsign_ok(m.to) != 0;
  if (!m.from[0] && s && !store_is_forward()) set_text(m.from, sizeof m.from, upper_text(s->call).c_str());
  // A bulletin from a forward partner without a BID becomes "NOBID" and skips the duplicate
  // checks; other messages get a new one.
  if (!m.bid[0]) set_text(m.bid, sizeof m.bid, (user || m.usermail) ? newbid() : "NOBID");
  if (boxfwd && s) set_text(m.via, sizeof m.via, upper_text(s->call).c_str());
  if (user && m.type == 'B') {
    board_complete(m.to, sizeof m.to);
    if (!m.to[0]) return SendOutcome::Refused;
    set_text(m.board, sizeof m.board, m.to);
  }
  update_mail("mbsend");
  yield_wait(1);
  char reason[REASON_MAX + 1] = {};
  char letter = wantmail(reason);
  TmpBidSlot slot;
  switch (letter) {
    case '+':
      // wantmail can sleep while it waits for the lock, and another task may have claimed this BID
      // meanwhile. So it is tested once more right before the claim.
      if (!is_nobid(m.bid) && bidintmp(m.bid)) {
        putno("already receiving BID");
        return SendOutcome::Refused;
      }
      if (!is_nobid(m.bid)) {
        settmpbid(m.bid, 0);
        slot.held = true;
      }
      if (store_is_forward()) putf("OK\n");
      break;
    case '-':
      putno(reason);
      return SendOutcome::Refused;
    case '=':
      putlater(reason);
      return SendOutcome::Refused;
    case 'R':
      putrej(reason);
      return SendOutcome::Refused;
    default:   // "L": a local reason (quota, full disk) never lets a message in
      putlater(reason);
      return SendOutcome::Refused;
  }
  if (boxfwd && m.to[1] == 0 && (m.to[0] == 'E' || m.to[0] == 'M')) {
    em_message();
    return SendOutcome::Taken;
  }
  // Uses m.board, not m.to, because wantmail may have converted or replaced it.
  int route = route_of(1, m.board, &m.fwdlist);
  if (remember_board && s) set_text(s->board, sizeof s->board, st.sel.fullname);
  char buf[TEXT_LINE_BUF];
  if (store_is_forward()) {
    if (ask_line(buf, 80)) set_text(m.title, sizeof m.title, buf);
    if (s && forward_service().partner_option(s, 'E')) putf("OK\n");
  } else {
    const char* ch = store_login_channel();
    bool smtp = !std::strcmp(ch, "SMTP") || !std::strcmp(ch, "NNTP");
    // Only route 2 with an @ that is not this box is told that the mail stays here. Route 2
    // without such an @ matches neither inner branch and prints nothing.
    if (route != 2 || !m.at[0] || is_ownbox(m.at)) {
      if (route == 0) {
        putf("%s", ms(Msg::NoRouteMailStays).c_str());
      } else if ((route == 1 || route == 4) && !smtp) {
        putf(ms(Msg::RouteTo), m.at);
        putf("%s", ms(Msg::RouteForwardTo).c_str());
        // A long list starts on its own line: six calls of six letters, each with its blank, make
        // 42 characters.
        if (m.fwdlist.size() > 37) putf(":\n");
        puts_text(m.fwdlist.c_str());
        putf("\n");
      }
    } else {
      putf("%s", ms(Msg::MailStaysHere).c_str());
    }
    if (interactive_channel() && !m.reqlife && (params.ltquery == 2 || (params.ltquery == 1 && m.type == 'B'))) {
      for (;;) {
        putf("\nLifetime (1-999) #");
        if (!ask_line(buf, 80)) return SendOutcome::Refused;
        const char* p = buf;
        while (*p == ' ') p++;
        if (*p == '#') p++;
        // "30" and "#30" both give 30, and "0" keeps the board's lifetime. Letters, an empty line
        // or 1000 bring the question again.
        if (!std::isdigit(static_cast<unsigned char>(*p))) continue;
        int n = std::atoi(p);
        if (n == 0) break;
        if (n >= 1 && n <= 999) {
          m.reqlife = n;
          // Worked out again because wantmail did it before this request was known; the board's
          // limits still apply.
          m.lifetime = uint16_t(mail_lifetime(0));
          break;
        }
      }
    }
    while (!m.title[0]) {
      putf("%s", ms(Msg::TitlePrompt).c_str());
      if (!ask_line(buf, 80)) return SendOutcome::Refused;
      // Ctrl-Z or Ctrl-X abandons the message, while a title of fewer than two characters is asked
      // for again.
      if (std::strchr(buf, '\x1a') || std::strchr(buf, '\x18')) return SendOutcome::Refused;
      if (std::strlen(buf) < 2) continue;
      set_text(m.title, sizeof m.title, buf);
    }
    if (!smtp) {
      putf(ms(Msg::MailTo), m.to);
      if (m.at[0]) putf("@ %s ", m.at);
      std::string name = m.usermail ? user_name(m.to) : "";
      putf(ms(Msg::EnterText), name.empty() ? "" : strformat("(%s) ", name.c_str()).c_str());
    }
  }
  yield_wait(1);
  long number = savemail();
  yield_wait(1);
  // A 0 from savemail means a rule dropped the message, which still counts as taken, so a partner
  // need not send it again.
  return number == SAVE_FAILED ? SendOutcome::NotStored : SendOutcome::Taken;
}

SendOutcome reply_send(char* line, int remember) {
  SessionContext* s = store_session();
  // Passes the type on through the session, where mbsend picks it up and clears it. Without a
  // session mbsend derives it from the addressee.
  if (s) s->mailtype = store_state().mail.type;
  return mbsend(line, remember);
}

namespace {

// The scheduler must not wait for the listings of the mail: it gets a task of its own.
void sysinfo_task(char*) { sysop_sysinfomail(); }

}  // namespace

void start_sysinfo() { create_task(TF_JOB, 0, sysinfo_task, "Sysinfo"); }

}  // namespace qb
