// Outgoing forward: the scheduled run over all partners, the forward task
// that calls one partner (SSID rotation, failed-connect count and the NO
// LINK report, the TCP login dialogue, the connect path through nodes), and
// the user commands SF and F>.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/hadr.h"
#include "db/users.h"
#include "forward/fwdsession.h"
#include "forward/wp.h"
#include "radio/logind.h"
#include "radio/tcppart.h"
#include "core/session.h"
#include "session/interpreter.h"
#include "session/login.h"

namespace qb {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// True once one of the listed codes gives a nonzero count; failing that, the query with code 0
// must count at least two. fwdsend gives up without a message when this holds.
bool running_for(const char* call) {
  static const int codes[] = {1, 2, 3, 6, 7, 8, 9, 10};
  for (int c : codes)
    if (count_sessions(call, c, 0)) return true;
  return count_sessions(call, 0, 1) >= 2;
}

// Reads characters until the text read so far contains one of the words
// (case-insensitive); false after `limit` characters without one.
bool wait_words(const std::vector<const char*>& words, size_t limit = 4000) {
  // The whole text is kept, so a word split over several reads is still found. Reading by
  // character also catches a prompt that has no line end. Input is lowered before the search, so
  // the words must be passed in lower case.
  std::string seen;
  while (seen.size() < limit) {
    if (link_lost()) return false;
    int c = get_char();
    if (c < 0) return false;
    seen += char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* w : words)
      if (seen.find(w) != std::string::npos) return true;
  }
  return false;
}

void no_link_report(ForwardPartner& p) {
  int64_t now = utcnow();
  // Both stamps are set before the database is opened, so they change even when the report itself
  // cannot be made.
  p.lqtime = p.lqreport = now;
  if (!hadr_open()) return;
  hadr_t r;
  uint32_t n = hadr_lookup(p.call.c_str(), r, 0);
  if (n) {
    r.routequality = 32767;
    if (!hadr_write(n, r)) emit_trace(2, "no_link_report", "H-address of %s not written", p.call.c_str());
  }
  // The database is closed before the early return below, so no path leaves it open. Without an
  // H-address record for the partner, neither the log nor the white pages get an entry.
  hadr_close();
  if (!n) return;
  xmkdir("fwd/wlog");
  log_forward_write(strformat("M %-6.6s %-6.6s %s (%ld) %ld 1   %-5ld NO LINK\n", p.call.c_str(), params.boxcall,
                              format_date(now, 12), long(now), 10L, 32767L)
                        .c_str(),
                    p.call.c_str());
  log_forward_write("D \n", p.call.c_str());
  WpFact route;   // the white pages learn that the partner cannot be reached
  route.call = p.call;
  route.time = now;
  route.hops = 1;
  route.quality = 32767;
  route.version = 10;
  wp_route_entry(route, "");
}

}  // namespace

// Reads node lines until one decides. With nodeflag, success needs " @ " together with "CONNECTE",
// or "ZPOSTAVLJEN"; without it, "CONNECTED TO".
bool waitconnect(FwdLink& l, bool nodeflag) {
  static const char* const failures[] = {"INVALID", "FAILURE", "BUSY",   "LOOP",   "FULL",
                                         "NO CHAN", "NO ROUT", "T ROUTE", "PODRTA", "PREKINUTA"};
  for (;;) {
    std::string line = upper(fwd_read(l, FWD_NODE_LINE));
    // An empty line alone decides nothing and the loop reads on; only an empty line on a lost link
    // ends the wait.
    if (line.empty() && link_lost()) return false;
    // This test must stay ahead of the success test, because "RECONNECTED TO" contains "CONNECTED
    // TO" and would otherwise pass as a connect.
    if (line.find("RECONNECTED") != std::string::npos) {
      emit_trace(0, "waitconnect", "'RECONNECTED' detected");
      return false;
    }
    if (nodeflag ? ((line.find(" @ ") != std::string::npos && line.find("CONNECTE") != std::string::npos) ||
                    line.find("ZPOSTAVLJEN") != std::string::npos)
                 : line.find("CONNECTED TO") != std::string::npos)
      return true;
    // Failure words are looked for only after the success test, so a line holding both counts as
    // connected.
    for (const char* f : failures)
      if (line.find(f) != std::string::npos) {
        emit_trace(0, "waitconnect", "'%s' detected", f);
        return false;
      }
  }
}

// Source call of the next connect: the box's link call with the partner's
// SSID; the SSID then alternates between fwdssid and fwdssid + 1.
std::string next_source_call(ForwardPartner& p) {
  std::string own = params.mycall[0][0] ? params.mycall[0] : params.boxcall;
  // An SSID in the configured call is cut off, so the partner's own SSID is the only one that can
  // be appended.
  own = own.substr(0, own.find('-'));
  if (p.ssid) own += strformat("-%u", unsigned(p.ssid));
  int base = params.fwdssid;
  // With fwdssid 8 and a stored SSID of 0, successive calls use no suffix, then -8, -9, -8. With
  // fwdssid 15 the second value would be 16, so 1 is used and the calls alternate between -15 and
  // -1.
  if (p.ssid == base) p.ssid = base + 1 > 15 ? 1 : base + 1;
  else p.ssid = base;
  return own;
}

// Task body for one partner. Up to the connect it returns directly; once the link stands, each
// failed step clears ok, the later steps are skipped, and control reaches the common logout and
// disconnect at the end.
void fwdsend(char* parameter) {
  note_function("fwdsend");
  SessionContext* sp = current ? current->session : nullptr;
  if (!sp || params.disable == 1) return;
  SessionContext& s = *sp;
  s.continuous = 1;
  s.activity_code = 1;
  std::string call = upper(trim(parameter ? parameter : ""));
  auto tables = fwd_tables();
  int idx = tables->partner_of(call.c_str());
  std::snprintf(s.call, sizeof s.call, "%s", call.c_str());
  s.forward = idx >= 0 ? 1 : 2;
  if (running_for(call.c_str())) return;
  ForwardPartner unlisted;
  // For a partner that is not in the table, p refers to this local copy, so its SSID and failure
  // count are lost when the function ends.
  if (idx < 0) unlisted = fpara(&s);
  ForwardPartner& p = idx >= 0 ? tables->partners[size_t(idx)] : unlisted;
  FwdLink l;
  l.s = &s;
  l.call = call;
  l.listed = idx >= 0;
  l.outgoing = true;
  l.trace = params.fwdtrace == 1 || (params.fwdtrace == 2 && p.has_option('T'));
  l.scheme = fwd_scheme_of(call.c_str(), &l.pw);
  std::string source = next_source_call(p);
  std::string path = p.path;
  size_t slash = path.find('/');
  std::string first = trim(path.substr(0, slash));
  // Stays false until the identifiers have been exchanged, so a connect that breaks off in the
  // login or at a node leaves the partner marked as not reachable.
  p.canconnect = false;
  emit_trace(0, "fwdsend", "%s (%s > %s)", call.c_str(), source.c_str(), first.c_str());
  note_command("fwd_connect");
  int64_t start = utcnow();
  // Each attempt is counted as failed in advance and the count is cleared only after the
  // identifier exchange. The value 4 therefore means three failures in a row before this attempt.
  // The equality test gives one report per series, written before the fourth call goes out.
  p.failedconnects++;
  if (callsign_ok(call.c_str()) && p.failedconnects == 4) no_link_report(p);
  if (first.empty() || !makeconn(source.c_str(), first.c_str())) {
    fwd_remark(l, "---- connect failed");
    s.call[0] = 0;
    return;
  }
  link_bindio();
  // Cleared so that the test after mblogin can tell whether the login filled in a call.
  s.call[0] = 0;
  // A partner without a user record is still forwarded to under its call.
  if (!mblogin(call.c_str(), LT_FORWARD, first.c_str()) || !s.call[0]) std::snprintf(s.call, sizeof s.call, "%s", call.c_str());
  // These three were set before the connect too; setting them again makes them hold whatever the
  // login did to the session.
  s.forward = idx >= 0 ? 1 : 2;
  s.continuous = 1;
  s.activity_code = 1;
  fwd_remark(l, "---- connect ok");
  set_timeouts(params.fwdtimeout);
  bool ok = true;
  TcpPartner tp;
  if (tcppart_find(first.c_str(), &tp)) {
    // The partner's telnet login: call, then password (or both at once).
    if (tp.direct) {
      // Login and password go out by putf and not by fwd_send, which keeps them out of the forward
      // trace.
      putf("%s\n%s\n", tp.login.c_str(), tp.password.c_str());
      flush_output();
    } else {
      ok = wait_words({"call", "login"});
      if (ok) {
        putf("%s\n", tp.login.c_str());
        flush_output();
        ok = wait_words({"password"});
      }
      if (ok) {
        putf("%s\n", tp.password.c_str());
        flush_output();
      }
    }
    fwd_remark(l, ok ? "---- tcp login sent" : "---- no tcp login prompt");
  }
  // The rest of the path: "/" segments through nodes.
  while (ok && slash != std::string::npos) {
    // Example: the path "AA/=X=Y/%N" has connected to AA above. The loop then sends the lines X
    // and Y and waits for one answer, and after that sends "C N" and waits with nodeflag set.
    size_t next = path.find('/', slash + 1);
    std::string seg = trim(path.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1));
    slash = next;
    bool nodeflag = false;
    if (!seg.empty() && seg[0] == '%') {
      nodeflag = true;
      seg = trim(seg.substr(1));
    }
    if (!seg.empty() && seg[0] == '=') {
      size_t pos = 1;
      // Sends the pieces between "=" signs as plain lines, each after a pause. An empty piece ends
      // the segment, so in "=X==Y" the Y is not sent.
      while (pos <= seg.size()) {
        size_t e = seg.find('=', pos);
        std::string piece = seg.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        if (piece.empty()) break;
        sleep_ms(1241);
        fwd_send(l, piece);
        if (e == std::string::npos) break;
        pos = e + 1;
      }
    } else {
      fwd_send(l, "C ", seg);
    }
    flush_output();
    note_command(seg.substr(0, 59).c_str());
    ok = waitconnect(l, nodeflag);
  }
  if (ok && p.has_option('F')) {
    fwd_send(l, "");
    flush_output();
  }
  // The order is fixed: sidauswert stores the partner's letters and works out the password answer,
  // and putsid needs both to build this box's identifier.
  if (ok) {
    note_command("wait_for_sid");
    ok = sidauswert(l);
  }
  if (ok) {
    note_command("wait_pr1");
    ok = waitfwdprompt(l) != 0;
  }
  if (ok) ok = putsid(l);
  if (ok) gen_wpmail(l.call.c_str(), l.has('W'));
  if (ok) {
    p.canconnect = true;
    p.lastout = utcnow();
    p.outcount++;
    p.failedconnects = 0;
    // The added 1 keeps a connect within the same second from being stored as 0.
    p.connecttime = int32_t(utcnow() - start + 1);
    if (l.has('F') && fbb_available()) {
      fwd_remark(l, "[FBB Fwd outgoing connection]");
      fbb_fwdmachine(l, true);
    } else {
      fwd_remark(l, "[RLI Fwd outgoing connection]");
      note_command("wait_pr2");
      // The ASCII protocol starts only after a further prompt from the partner, while the FBB
      // branch starts without waiting for one.
      if (waitfwdprompt(l) != 0) ascii_fwdmachine(l, true);
    }
  }
  flush_output();
  mblogout(LO_LOGOUT);
  link_disconnect(1);
}

bool testfwd(const char* call, int kind) {
  sleep_ms(1861);
  bool go = false;
  if (kind == 4) {
    go = isforwardtime(call, 1) != 0 && fsize(queue_name('w', call).c_str()) > 0;
  } else if (kind == 3) {
    // Polling looks only at the hours and not at a queue file, so it calls the partner even when
    // nothing waits for it.
    go = isforwardtime(call, 3) != 0;
  } else {
    const char k = kind == 0 ? 'u' : kind == 1 ? 'i' : 'm';
    go = isforwardtime(call, kind) != 0 && fsize(queue_name(k, call).c_str()) > 0;
  }
  if (!go || !fwd_start(call)) return false;
  // Holds the caller back after a start, which spaces out the calls that startfwd makes one after
  // the other.
  sleep_ms(15012);
  return true;
}

void startfwd(char*) {
  note_function("startfwd");
  // Lets one scheduled run go at a time; a second one ends here. The lock covers the starting of
  // the tasks, not the forwards themselves, which may still be running when it is released.
  if (named_lock_take("forward") != 1) {
    emit_trace(0, "startfwd", "sema was set");
    return;
  }
  auto t = fwd_tables();
  for (const ForwardPartner& p : t->partners) {
    if (p.call == "DUMMY") continue;
    emit_trace(0, "startfwd", "checking %s", p.call.c_str());
    // The first kind that starts a forward ends the loop, so a partner gets at most one task per
    // run. Polling comes last and is reached only when no queue gave a reason to call.
    for (int kind : {0, 4, 1, 2, 3})
      if (testfwd(p.call.c_str(), kind)) break;
  }
  named_lock_release("forward");
}

bool fwd_start(const char* call) {
  if (in_nowait_context()) {
    // Outside a running task the request waits for the kernel's next turn.
    (void)create_task(TF_SESSION | TF_JOB, 0, fwdsend, call);
    return true;
  }
  if (create_task(TF_SESSION | TF_JOB, 0, fwdsend, call) > 0) return true;
  emit_trace(2, "fwd_start", "no task for the forward to %s", call);
  return false;
}

void sf_command(SessionContext& s, const char* args) {
  std::string a = upper(trim(args ? args : ""));
  if (a.empty()) {
    // A first byte of 0 or 1 in ufwd means that no user forward is set; the same test is used for
    // a named call further down.
    if (s.user.ufwd[0] && s.user.ufwd[0] != '\x01') {
      if (fwd_start(s.call)) putf("Starting User-S&F.\n");
      else putf("User-S&F not started: no task free.\n");
    } else {
      putf("User-S&F not enabled.\n");
    }
    return;
  }
  if (!s.sysop) {
    putf("Only sysops can start forward.\n");
    return;
  }
  if (a == "ALL") {
    if (create_task(TF_JOB, 0, startfwd, "Forward") > 0) putf("Starting forward to all partners.\n");
    else putf("Forward not started: no task free.\n");
    return;
  }
  // Only the first word counts as the callsign. A call is accepted if its user record has a
  // forward set or if it is in the partner table.
  a = a.substr(0, a.find(' '));
  user_t u;
  bool ufwd = loaduser(a.c_str(), u, 0) && u.ufwd[0] && u.ufwd[0] != '\x01';
  if (ufwd || fwd_tables()->partner_of(a.c_str()) >= 0) {
    if (fwd_start(a.c_str())) putf("Starting forward to %s.\n", a.c_str());
    else putf("Forward to %s not started: no task free.\n", a.c_str());
  } else {
    putf("Syntax: SF <adjacent bbs call>\n");
  }
}

}  // namespace qb
