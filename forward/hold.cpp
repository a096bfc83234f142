// The hold log "trace/sfhold.qxf", the sender's notice of a hold and the
// check of a message before it is offered to a partner.
#include <cctype>
#include <cstring>
#include <string>

#include "config/params.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/hadr.h"
#include "forward/forward.h"
#include "forward/fwdsession.h"
#include "session/login.h"
#include "store/mailfile.h"
#include "store/send.h"
#include "store/storestate.h"

namespace qb {

namespace {

// A notice is allowed only for a private message to a callsign, and not when hadr_time gives a
// value for its sender.
bool may_notify(const MailHeader& m) {
  if (!autoreply_ok()) return false;
  if (m.type != 'P' || !callsign_ok(m.to)) return false;
  return !hadr_time(m.from);
}

}  // namespace

// Works on store_state().mail, so the caller must have parsed the message and set m.hold before,
// as the letter goes into the log line. The line is logged in any case; the notice also needs a
// session with forward equal to 1.
void add_hold(const char* reason, int notify) {
  MailHeader& m = store_state().mail;
  SessionContext* s = store_session();
  std::string line = strformat("%s ", format_date(utcnow(), 11));
  line += strformat("#%c %-6s:%-6s > %-6s ", m.hold, s ? s->call : "", m.from, m.to);
  line += strformat("@ %s $%s %s\r\n", m.at, m.bid, reason);
  xmkdir("trace");
  FILE* f = s_fopen(HOLD_LOG, "sab");
  if (!f) f = s_fopen(HOLD_LOG, "swb");
  if (f) {
    std::fputs(line.c_str(), f);
    s_fclose(f);
  } else {
    emit_trace(2, "add_hold", "fopen %s", HOLD_LOG);
  }
  if (notify && s && s->forward == 1 && may_notify(m)) {
    std::string cmd = strformat("SP %s < %s HOLD: Your mail for %s", m.from, params.boxcall, m.to);
    std::string text = strformat("Your msg for %s @ %s $%s could\nnot be forwarded from %s to %s.\nReason: %s.\n",
                                 m.to, m.at, m.bid, params.boxcall, s->call, reason);
    genmail(cmd.c_str(), text.c_str());
  }
}

// True means the message may be offered. False means it is either passed over for this partner or
// put on hold. Once the file is open, store_state().mail is replaced by the header of this
// message.
bool scanheader(const char* path, const ForwardPartner& p, bool forward_session, bool takes_binary) {
  note_function("scanheader");
  StoreState& st = store_state();
  MailHeader& m = st.mail;
  FILE* f = s_fopen(path, "srb");
  if (!f) return false;
  std::string l1;
  fwd_read_line(f, l1);
  // Starts from an empty header, so that no field of the message handled before survives where the
  // first line doesn't set it.
  m = MailHeader{};
  mbsend_parse_into(m, l1.c_str(), 0);
  std::snprintf(m.filepath, sizeof m.filepath, "%s", path);
  // The flags written back (forward count, hold) go to the board's index
  // line as well as to the file: its index beside it, its line by file name.
  std::string dir = path, name = path;
  // The path mail/ab12 gives mail/list.qxf and the name AB12; a path without a slash gives
  // ./list.qxf.
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  name = slash == std::string::npos ? name : name.substr(slash + 1);
  for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::snprintf(m.listpath, sizeof m.listpath, "%s/list.qxf", dir.c_str());
  std::snprintf(m.filename, sizeof m.filename, "%s", name.c_str());
  // Wider than type P: a bulletin addressed to a callsign counts too, so it is exempt from the age
  // limit and is held, not just skipped, on a loop.
  bool personal = m.type == 'P' || callsign_ok(m.to);
  bool bulletin = m.type == 'B';
  bool binary = m.binoffset || m.cont == 'B';
  bool sevenplus = m.cont == '6' || m.cont == '7';
  auto hold_with = [&](char letter, const char* reason) {
    // add_hold logs the letter, so it is set first. The branches below close f before they come
    // here, because the flags are written back into that same file.
    m.hold = letter;
    add_hold(reason, 1);
    writemailflags();
  };
  (void)forward_session;
  // A maxsize below 1024 sets no limit. Notice and hold happen only while m.hold is still '!';
  // with another letter the message is just passed over.
  if (p.has_option('B') && p.maxsize >= 1024 && m.size > p.maxsize) {
    s_fclose(f);
    if (may_notify(m) && m.hold == '!') {
      std::string cmd = strformat("SP %s @ %s < %s Mail at %s\n", m.to, m.at, m.from, params.boxaddress);
      std::string text = strformat("Message too large, no forward to %s.\n", p.call.c_str());
      genmail(cmd.c_str(), text.c_str());
      hold_with('S', "too large");
    }
    return false;
  }
  if (binary && !takes_binary) {
    s_fclose(f);
    if (m.type == 'P' && m.hold == '!') hold_with('B', "no binary fwd");
    return false;
  }
  if (bulletin && p.call == m.via) {
    s_fclose(f);
    return false;
  }
  if (bulletin && binary && p.has_option('K')) {
    s_fclose(f);
    return false;
  }
  if (m.type == 'P' && binary && p.has_option('L')) {
    s_fclose(f);
    hold_with('K', "no bin fwd");
    return false;
  }
  if (bulletin && sevenplus && p.has_option('M')) {
    s_fclose(f);
    return false;
  }
  if (m.type == 'P' && sevenplus && p.has_option('N')) {
    s_fclose(f);
    hold_with('M', "no 7plus fwd");
    return false;
  }
  if (bulletin && !m.bid[0]) {
    s_fclose(f);
    emit_trace(2, "scanheader", "bid missing %s>%s", m.from, m.to);
    hold_with('E', "no bid");
    return false;
  }
  std::string l;
  fwd_read_line(f, l);
  if (!l.empty() && l[0] == '*') {
    s_fclose(f);
    return false;
  }
  // Lines three and four are read over; the R: lines are expected from line five on.
  fwd_read_line(f, l);
  fwd_read_line(f, l);
  int64_t now = utcnow();
  int64_t msgtime = now;
  int passes = 0;
  while (fwd_read_line(f, l) && l.compare(0, 2, "R:") == 0) {
    int64_t t = rlinetime(l.c_str());
    // Each R: line overwrites msgtime, so the last one decides the age. Personal mail and lines
    // without a readable time count as sent now.
    msgtime = (personal || !t) ? now : t;
    const char* bbs = rline_bbs(l.c_str());
    // In a line of the form R:yymmdd/hhmmz the z stands at index 13. Only such lines with this
    // box's own address count as a pass.
    if (bbs && l.size() > 13 && l[13] == 'z') {
      std::string a = bbs;
      a = a.substr(0, a.find(' '));
      if (a == params.boxaddress) passes++;
    }
  }
  s_fclose(f);
  // A bulletin may carry one R: line of this box and other mail three; the second or the fourth
  // makes it a loop. Messages whose hold letter isn't '!' skip the loop test but not the age
  // limit.
  if (m.hold != '!' || passes <= (bulletin ? 1 : 3)) {
    if (msgtime < now - int64_t(params.oldestfwd) * 86400) {
      emit_trace(1, "scanheader", "too old %s>%s $%s", m.from, m.to, m.bid);
      return false;
    }
    return true;
  }
  if (!personal) return false;
  emit_trace(1, "scanheader", "loop %s>%s @ %s", m.from, m.to, m.at);
  hold_with('L', "fwd loop");
  return false;
}

}  // namespace qb
