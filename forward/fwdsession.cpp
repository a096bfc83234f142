// Forward sessions: line I/O with the forward trace, the system identifiers
// and the forward passwords, and the incoming forward of a partner that
// logged in.
#include "forward/fwdsession.h"
#include "forward/wp.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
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
#include "db/users.h"
#include "radio/logind.h"
#include "core/session.h"
#include "session/passwd.h"

namespace qb {

namespace {

// Holds plain pointers to links that live on the stack of their function. It does not own them, so
// an entry must be gone before its link is destroyed; LinkScope sees to that on every return path.
std::vector<FwdLink*> active_links;

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void trace_line(FwdLink& l, char dir, const std::string& a, const std::string& b) {
  if (!l.trace) return;
  // Both parts are joined first, so that an identifier is recognised and cut even if it was passed
  // in two pieces.
  std::string t = fwd_trace_text(a + b);
  // The trace text ends at the first 0x1A byte, and at 80 characters at the latest.
  if (size_t z = t.find('\x1a'); z != std::string::npos) t.resize(z);
  if (t.size() > 80) t.resize(80);
  int id = current ? current->id : 0;
  logfile_append(("t_" + lower(l.call) + ".qxf").c_str(), strformat("%2d%c %s", id, dir, t.c_str()).c_str());
}

std::string pwfile_of(const std::string& call) { return lower(call) + ".pwd"; }

// Registers a link for its session while it is in scope.
struct LinkScope {
  FwdLink* l;
  explicit LinkScope(FwdLink* link) : l(link) { active_links.push_back(l); }
  ~LinkScope() {
    for (size_t i = 0; i < active_links.size(); i++)
      if (active_links[i] == l) {
        active_links.erase(active_links.begin() + long(i));
        break;
      }
  }
  LinkScope(const LinkScope&) = delete;
  LinkScope& operator=(const LinkScope&) = delete;
};

}  // namespace

FwdLink* fwd_link_of(const SessionContext* s) {
  for (FwdLink* l : active_links)
    if (l->s == s) return l;
  return nullptr;
}

std::string fwd_trace_text(const std::string& line) {
  std::string t = line;
  // Leading ">" characters are skipped only for the test and stay in the result: ">[X-AB$] 1 2 3"
  // becomes ">[X-AB$]". A line without "$" is returned whole.
  size_t start = t.find_first_not_of('>');
  if (start != std::string::npos && t[start] == '[' && t.find('$') != std::string::npos) {
    size_t close = t.find(']', start);
    if (close != std::string::npos && close + 1 < t.size()) t.resize(close + 1);
  }
  return t;
}

// Does not flush. Callers flush before they wait for the partner, and the error lines of check_pw
// go out with the flush that fwdmainloop or fwdsend makes after a failure.
void fwd_send(FwdLink& l, const std::string& a, const std::string& b) {
  putf("%s%s\n", a.c_str(), b.c_str());
  trace_line(l, 'S', a, b);
}

std::string fwd_read(FwdLink& l, int max) {
  char buf[400];
  read_line(buf, int(sizeof buf) - 1, 1);
  std::string line = buf;
  // The cut comes after the read, so what was read beyond max is dropped and does not turn up as
  // the next line.
  if (line.size() > size_t(max)) line.resize(size_t(max));
  // Sets the forward timeout anew after every line, so it runs per line and not over the whole
  // session.
  set_timeouts(params.fwdtimeout);
  trace_line(l, 'R', line, "");
  // The partner's error lines ("*** pw failure") also go to the log, so that
  // the sysop learns why a forward ended without the forward trace.
  if (line.compare(0, 3, "***") == 0 && upper(line).compare(0, 7, "***DONE") != 0)
    emit_trace(1, "fwd", "%s: %s", l.call.c_str(), line.c_str());
  return line;
}

void fwd_remark(FwdLink& l, const std::string& text) { trace_line(l, '-', text, ""); }

// ---------------------------------------------------------------------------
// Identifiers and passwords

FwdPwScheme fwd_scheme_of(const char* call, std::string* pw) {
  if (pw) pw->clear();
  // An existing password file wins over the user record. pw stays empty in that case, because the
  // codes are read from the file when needed.
  if (::access(pwfile_of(call).c_str(), F_OK) == 0) return FwdPwScheme::File;
  user_t u;
  // A first byte of 0 or 1 counts as no password. The cast keeps bytes above 127 from comparing as
  // negative and being taken for an empty password.
  if (!loaduser(call, u, 0) || static_cast<unsigned char>(u.pw[0]) <= 1) return FwdPwScheme::None;
  if (pw) *pw = u.pw;
  switch (u.sfpwtype) {
    case 0: return FwdPwScheme::Vorkan;
    case 1: return FwdPwScheme::Md2;
    case 2: return FwdPwScheme::Md5;
    default:
      if (pw) pw->clear();
      return FwdPwScheme::None;
  }
}

std::string own_sid_letters(const FwdLink& l) {
  // An incoming call is answered before the partner has identified itself, so the full set is
  // offered. On an outgoing call the partner's letters are known and only shared ones are
  // returned, apart from H, which is always sent. An offer of AB1FHMR is answered with AB1FHMR, or
  // with AB1HMR when FBB is not available.
  if (!l.outgoing) return std::string("AB1D1") + (fbb_available() ? "F" : "") + "HMRW";
  std::string s;
  if (l.has('A')) s += 'A';
  if (l.has('B')) s += (l.sid & SID_B1) ? "B1" : "B";
  if (l.has('D')) s += (l.sid & SID_D1) ? "D1" : "D";
  if (l.has('F') && fbb_available()) s += 'F';
  s += 'H';
  for (char c : {'M', 'R', 'W'})
    if (l.has(c)) s += c;
  return s;
}

// Builds the one identifier line. Outgoing, it carries the answer that check_pw prepared;
// incoming, it carries a new challenge, and the expected answer is kept in the link for check_pw.
bool putsid(FwdLink& l) {
  std::string text;
  switch (l.scheme) {
    case FwdPwScheme::File:
      if (l.outgoing) {
        // The offset is still -1 when the partner sent no login time, and then no code can be
        // picked.
        if (l.pw_offset < 0) {
          fwd_send(l, "*** no logintime");
          return false;
        }
        if (FILE* f = s_fopen(pwfile_of(l.call).c_str(), "srb")) {
          char code[5] = {};
          // Only a full four-byte read is used; otherwise text stays empty and the identifier goes
          // out without a password part.
          if (std::fseek(f, l.pw_offset, SEEK_SET) == 0 && std::fread(code, 1, 4, f) == 4) text = code;
          s_fclose(f);
        } else {
          emit_trace(1, "putsid", "can't open %s", pwfile_of(l.call).c_str());
        }
      } else {
        // The login time serves as the challenge. check_pw verifies the code against the same
        // logintime, so the field must not change in between.
        text = format_date((l.s ? l.s->logintime : utcnow()) - localoffset(), 7);   // UTC fields
      }
      break;
    case FwdPwScheme::Vorkan:
      if (l.outgoing) {
        // The answer has five characters only after a complete challenge; without one, the
        // identifier is sent without a password part. The decoys are drawn from the password's own
        // characters, and it cannot be empty here because fwd_scheme_of then gives None.
        if (l.pw_answer.size() == 5) {
          // Six groups of five; one holds the answer, the rest are decoys.
          uint32_t slot = os_random_below(6);
          for (uint32_t g = 0; g < 6; g++) {
            text += ' ';
            for (int k = 0; k < 5; k++)
              text += g == slot ? l.pw_answer[size_t(k)] : l.pw[os_random_below(uint32_t(l.pw.size()))];
          }
        }
      } else {
        char challenge[40], answer[8];
        vorkan_make(l.pw.c_str(), challenge, answer);
        l.pw_expect = answer;
        // Leading blanks are dropped so that exactly one blank follows the "]" in the finished
        // line.
        const char* c = challenge;
        while (*c == ' ') c++;
        text = c;
      }
      break;
    case FwdPwScheme::Md2:
    case FwdPwScheme::Md5:
      if (l.outgoing) {
        text = l.pw_answer;
      } else {
        char challenge[16], answer[40];
        genMDstring(l.scheme == FwdPwScheme::Md2 ? 2 : 5, l.pw.c_str(), challenge, answer);
        l.pw_expect = answer;
        text = challenge;
      }
      break;
    case FwdPwScheme::None: break;
  }
  std::string line = "[Quarbox-1.06b51-" + own_sid_letters(l) + "$]";
  // The blank after "]" is what parse_sid looks for to find a password part. The outgoing groups
  // already begin with one, so none is added to them.
  if (!text.empty()) line += (text[0] == ' ' ? "" : " ") + text;
  fwd_send(l, line);
  flush_output();
  return true;
}

bool parse_sid(const std::string& raw, FwdLink& l, std::string* pwpart, bool* has_pw) {
  // A prompt may stand in front of the identifier, so leading ">" characters are skipped. If the
  // line is no identifier, the function returns before it touches the link or the output
  // parameters.
  size_t p = raw.find_first_not_of('>');
  if (p == std::string::npos) return false;
  std::string line = raw.substr(p);
  if (line.empty() || line[0] != '[' || line.find('$') == std::string::npos) return false;
  size_t close = line.find(']');
  if (has_pw) *has_pw = false;
  if (pwpart) pwpart->clear();
  // has_pw tells a "] " with nothing after it from no password part at all; pwpart is empty in
  // both cases.
  if (close != std::string::npos && close + 1 < line.size() && line[close + 1] == ' ') {
    if (has_pw) *has_pw = true;
    if (pwpart) *pwpart = line.substr(close + 2);
  }
  std::string head = line.substr(0, close == std::string::npos ? line.size() : close);
  // The letters follow the last dash and the version follows the first. In
  // "[Quarbox-1.06b51-AB1D1F$]" the letters come from "AB1D1F$" and the version from "1.06b51".
  size_t dash = head.rfind('-');
  l.sid = 0;
  if (dash != std::string::npos) {
    std::string feats = upper(head.substr(dash + 1));
    for (char c : feats)
      if (c >= 'A' && c <= 'Z') l.sid |= 1u << (c - 'A');
    // Digits set no letter bit, so a letter followed by 1 to 4 is recorded as a separate mark. All
    // four digits set the same mark.
    for (const char* m : {"D1", "D2", "D3", "D4"})
      if (feats.find(m) != std::string::npos) l.sid |= SID_D1;
    for (const char* m : {"B1", "B2", "B3", "B4"})
      if (feats.find(m) != std::string::npos) l.sid |= SID_B1;
  }
  std::string up = upper(line);
  l.thebox = up.find("THEBOX") != std::string::npos && up.find("VORKAN") == std::string::npos &&
             up.find("QUARBOX") == std::string::npos;
  l.version = 0;
  size_t d = line.find('-');
  if (d != std::string::npos && d + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[d + 1]))) {
    // Takes the first digit and the one two places on, skipping the character between them: "5.15"
    // gives 51 and "1.06" gives 10.
    l.version = (line[d + 1] - '0') * 10;
    if (d + 3 < line.size() && std::isdigit(static_cast<unsigned char>(line[d + 3]))) l.version += line[d + 3] - '0';
  }
  return true;
}

// The partner's password part. On an incoming connection only the right
// answer to this box's challenge passes; a challenge is taken only on an
// outgoing connection and grants nothing by itself.
bool check_pw(FwdLink& l, const std::string& text, bool has_pw) {
  SessionContext* s = l.s;
  // Cleared before any test, so every refusal below, and also a partner without an agreed
  // password, leaves the session without privilege.
  if (s && !l.outgoing) s->privileged = 0;
  const char* call = l.call.c_str();
  if (l.scheme == FwdPwScheme::None) {
    if (has_pw && !text.empty()) {
      emit_trace(0, "sidauswert", "%s: password part where none is agreed", call);
      fwd_send(l, "*** no password expected");
      return false;
    }
    return true;
  }
  if (!l.outgoing) {
    bool ok = false;
    if (!has_pw || text.empty()) {
      fwd_send(l, "*** password expected");
      log_login_event(call, "fwd", "fwd pw empty");
      return false;
    }
    if (l.scheme == FwdPwScheme::File) {
      // The length is tested first, so only a code of exactly four characters is compared with the
      // file.
      ok = text.size() == 4 && pwlist_ok(text.c_str(), pwfile_of(l.call).c_str(), s ? s->logintime : utcnow());
      if (!ok) {
        fwd_send(l, "*** priv failure");
        log_login_event(call, "fwd", "fwd priv failure");
        return false;
      }
    } else {
      ok = l.scheme == FwdPwScheme::Vorkan ? vorkan_match(l.pw_expect.c_str(), text.c_str())
                                           : md_match(l.pw_expect.c_str(), text.c_str());
      if (!ok) {
        fwd_send(l, "*** pw failure");
        log_login_event(call, "fwd", "fwd pw failure");
        return false;
      }
    }
    // Reached only on an incoming call whose answer matched.
    if (s) s->privileged = 1;
    return true;
  }
  // Outgoing: the partner's challenge, answered in this box's identifier.
  if (!has_pw || text.empty()) return true;
  if (l.scheme == FwdPwScheme::File) {
    size_t d = text.find_first_of("0123456789");
    // From the first digit, ten characters are needed: the day at 0, the hour at 6 and the minute
    // at 8.
    if (d == std::string::npos || d + 10 > text.size()) {
      fwd_send(l, "*** no priv logindate");
      return false;
    }
    int day = std::atoi(text.substr(d, 2).c_str()), hour = std::atoi(text.substr(d + 6, 2).c_str());
    int minute = std::atoi(text.substr(d + 8, 2).c_str());
    // The file is addressed as 60 rows of 27 bytes, with the hour as the column; at hour 23 the
    // four-byte code just ends with the row. Example: "07xxxx1245" gives day 7, hour 12, minute
    // 45, so row 52 and offset 52 * 27 + 12 = 1416.
    l.pw_offset = long((minute + day) % 60) * 27 + hour;
    return true;
  }
  if (l.scheme == FwdPwScheme::Vorkan) {
    int n[5];
    // Text that does not hold five numbers is not treated as a challenge; the answer stays empty.
    if (std::sscanf(text.c_str(), "%d%d%d%d%d", &n[0], &n[1], &n[2], &n[3], &n[4]) != 5) return true;
    l.pw_answer.clear();
    for (int v : n) {
      // The numbers are positions counted from 1. With the password "ABCDEFG", "2 5 1 1 7" gives
      // "BEAAG", while 0 or 8 is refused. The partial answer is cleared so that putsid cannot send
      // it.
      if (v < 1 || size_t(v - 1) >= l.pw.size()) {
        fwd_send(l, "*** pw value out of range");
        l.pw_answer.clear();
        return false;
      }
      l.pw_answer += l.pw[size_t(v - 1)];
    }
    return true;
  }
  if (text[0] != '[') return true;
  // The request must be "[", ten characters and "]", which puts the closing bracket at index 11.
  // The digest is taken over those ten characters followed by the password.
  if (text.size() < 12 || text[11] != ']') {
    fwd_send(l, "*** pw request string invalid");
    return false;
  }
  l.pw_answer = md_hex(l.scheme == FwdPwScheme::Md2 ? 2 : 5, text.substr(1, 10) + l.pw);
  return true;
}

bool sidauswert(FwdLink& l) {
  // Other lines may come before the identifier, so up to eight are read. The first identifier
  // found decides, and a wrong password part gets no second try.
  for (int i = 0; i < 8; i++) {
    std::string line = fwd_read(l, FWD_LINE);
    std::string pw;
    bool has_pw = false;
    // Parsing works on a copy, and only the three parsed fields are taken over, so the scheme, the
    // password and the expected answer in the link stay as they were.
    FwdLink probe = l;
    if (!parse_sid(line, probe, &pw, &has_pw)) continue;
    l.sid = probe.sid;
    l.thebox = probe.thebox;
    l.version = probe.version;
    return check_pw(l, pw, has_pw);
  }
  fwd_remark(l, "---- no SID");
  return false;
}

int waitfwdprompt(FwdLink& l) {
  for (;;) {
    std::string line = fwd_read(l, FWD_LINE);
    std::string up = upper(line);
    // Failure words are tested before the prompt, so a line that has both ends the wait with 0.
    if (up.find("RECONNECT") != std::string::npos || up.find("FAILURE") != std::string::npos) return 0;
    // Must come before the next test, because a line ending in "|>" also ends in ">" and would be
    // reported as 1.
    if (line.find("|>") != std::string::npos) return 2;
    if (!line.empty() && line.back() == '>') return 1;
    // Tested last, so a prompt that was received just before the link broke still counts.
    if (link_lost()) return 0;
  }
}

// ---------------------------------------------------------------------------
// Incoming forward

void fwdmainloop(SessionContext& s) {
  note_function("fwdmainloop");
  FwdLink l;
  l.s = &s;
  l.call = upper(s.call);
  auto tables = fwd_tables();
  int idx = tables->partner_of(l.call.c_str());
  l.listed = idx >= 0;
  // Null for a caller that is not in the partner table, so every use below has to test it first.
  ForwardPartner* p = l.listed ? &tables->partners[size_t(idx)] : nullptr;
  l.trace = params.fwdtrace == 1 || (params.fwdtrace == 2 && p && p->has_option('T'));
  l.scheme = fwd_scheme_of(l.call.c_str(), &l.pw);
  LinkScope scope(&l);
  s.continuous = 1;
  s.activity_code = 4;
  emit_trace(0, "fwdlogin", "%s via %s", s.call, s.uplink);
  fwd_remark(l, "---- login");
  if (p) {
    // Counted at login, before the password check, so refused calls are included in incount and
    // lastin.
    p->lastin = utcnow();
    p->incount++;
  }
  if (count_sessions(s.call, 4, 0)) return;
  if (p && p->has_option('F')) {
    fwd_send(l, "");
    flush_output();
  }
  note_command("rx_wait_sid");
  set_timeouts(params.fwdtimeout);
  // The reverse of the outgoing order: this box identifies itself first, because sidauswert checks
  // the partner's answer against the challenge that putsid creates.
  if (!putsid(l)) {
    flush_output();
    return;
  }
  // Option P leaves out this prompt. A caller that works like fwdsend waits for it before sending
  // its own identifier.
  if (!(p && p->has_option('P'))) fwd_send(l, ">");
  flush_output();
  if (!sidauswert(l)) {
    flush_output();
    return;
  }
  if (l.listed) gen_wpmail(l.call.c_str(), l.has('W'));
  if (l.has('F') && fbb_available()) {
    fwd_remark(l, "[FBB Fwd incoming connection]");
    fbb_fwdmachine(l, false);
  } else {
    fwd_remark(l, "[RLI Fwd incoming connection]");
    ascii_fwdmachine(l, false);
  }
}

}  // namespace qb
