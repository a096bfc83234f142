/*
 * Receives one message line by line from the session and judges from its content what kind of
 * message it is. writetext runs the loop: it looks for end markers, follows 7PLUS and other parts
 * over several lines, checks the R: lines on top and compares the sender's own address lines with
 * the header. An allowed "#BIN#" line leaves the loop for writebin, which appends the raw bytes
 * and so ends the message. Both work on the mail header in the store state and leave size, content
 * mark and binary offset there for the caller.
 */
#include "store/textrx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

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
#include "db/hadr.h"
#include "db/userquery.h"
#include "store/crc.h"
#include "store/mailfile.h"
#include "store/safefile.h"
#include "store/storestate.h"

namespace qb {

namespace {

bool starts_nocase(const std::string& s, const char* p) { return strncasecmp(s.c_str(), p, strlen(p)) == 0; }

bool ends_with(const std::string& s, const char* e, bool nocase) {
  size_t n = strlen(e);
  if (s.size() < n) return false;
  return nocase ? strncasecmp(s.c_str() + s.size() - n, e, n) == 0 : s.compare(s.size() - n, n, e) == 0;
}

// The head of a swap-log line: from, to, at, via, up to the "$" of the BID.
std::string swap_head(const MailHeader& m) { return strformat("%-6s>%-8s@%.22s~%-6s $", m.from, m.to, m.at, m.via); }

// Renews the idle time-out while a text or a binary part comes in (the
// kernel's sweep looks at the kill time, not at the last input).
void reset_idle() {
  if (!current) return;
  current->last_input = utcnow();
  SessionContext* s = store_session();
  set_timeouts(s && s->forward ? params.fwdtimeout : params.usrtimeout);
}

bool input_ended() { return !current || current->input_device == DEV_NONE; }

// The call after a "from:"/"de"/"fm" keyword, and an optional name in parentheses.
bool from_line(const std::string& l, std::string& call, std::string& name) {
  // The space at the end of the keys keeps ordinary words out: "dear all" begins with "de" but not
  // with "de ". The line "fm ab1cd (Jo)" gives the call AB1CD and the name Jo.
  static const char* const keys[] = {"from: ", "de: ", "de ", "fm "};
  for (const char* k : keys) {
    if (!starts_nocase(l, k)) continue;
    size_t p = strlen(k);
    while (p < l.size() && l[p] == ' ') p++;
    size_t e = p;
    while (e < l.size() && isalnum(static_cast<unsigned char>(l[e]))) e++;
    call = l.substr(p, e - p);
    for (char& c : call) c = char(toupper(static_cast<unsigned char>(c)));
    size_t o = l.find('(', e);
    if (o != std::string::npos) {
      size_t c = l.find(')', o);
      std::string n = l.substr(o + 1, c == std::string::npos ? std::string::npos : c - o - 1);
      bool ok = n.size() <= 14;
      for (char ch : n)
        if (!(isalpha(static_cast<unsigned char>(ch)) || ch == ' ' || ch == '-')) ok = false;
      if (ok) name = n;
    }
    return true;
  }
  return false;
}

// "to: CALL @ ADDR" or "to CALL": call and first address part.
bool to_part(const std::string& l, std::string& call, std::string& at) {
  // Positions found in the lower-case copy also fit l, as both have the same length. "From: ab1cd
  // To: all @ xyz.eu" gives the call ALL and the address XYZ.
  std::string low = l;
  for (char& c : low) c = char(tolower(static_cast<unsigned char>(c)));
  size_t p = low.find("to: ");
  size_t k = 4;
  if (p == std::string::npos) {
    p = low.find("to ");
    k = 3;
  }
  if (p == std::string::npos) return false;
  p += k;
  while (p < l.size() && l[p] == ' ') p++;
  size_t e = p;
  while (e < l.size() && isalnum(static_cast<unsigned char>(l[e]))) e++;
  call = l.substr(p, e - p);
  size_t a = l.find('@', e);
  if (a != std::string::npos) {
    a++;
    while (a < l.size() && l[a] == ' ') a++;
    size_t ae = a;
    while (ae < l.size() && l[ae] != ' ' && l[ae] != '.' && l[ae] != '\n') ae++;
    at = l.substr(a, ae - a);
  }
  for (char& c : call) c = char(toupper(static_cast<unsigned char>(c)));
  for (char& c : at) c = char(toupper(static_cast<unsigned char>(c)));
  return true;
}

}  // namespace

// The part is stored as an 80-byte record holding the announcement line, followed by the raw
// bytes. The record can't be finished before the last byte is in, because the CRC may have to go
// into it, so its place is filled with zeros first and written over at the end. A CRC given by the
// sender must match the computed one.
long writebin(const char* binline, FILE* f) {
  StoreState& st = store_state();
  MailHeader& m = st.mail;
  SessionContext* s = store_session();
  bool user = s && !s->forward;
  m.binoffset = int32_t(ftello(f));
  s_fclose(f);
  long length = atol(binline + 5);
  if (length <= 0) return 0;
  // Besides the part itself about 1000 kB must stay free: 102400 bytes need 100 + 1000 = 1100 kB.
  // An oversized part isn't tested for room, so it counts as a bad part (0) and not as a store
  // failure.
  bool no_room = length <= MAX_BIN_SIZE && int64_t(disk_free_kb(".", 0)) < length / 1024 + 1000;
  if (length > MAX_BIN_SIZE || no_room) {
    emit_trace(2, "writebin", "refused %ld bytes", length);
    if (user) putf("\nCRC-Error\n");
    return no_room ? BIN_WRITE_FAILED : 0;
  }
  FILE* out = s_fopen(m.filepath, "lr+b");
  if (!out) {
    emit_trace(2, "writebin", "open %s errno=%d %s", m.filepath, errno, strerror(errno));
    return BIN_WRITE_FAILED;
  }
  // The raw bytes pass the link unchanged (the answer already goes out so).
  // A forward made its link transparent before the message came, since no
  // answer stands between the part's line and its bytes; it also ends it.
  std::optional<TransparentLink> raw;
  if (!s || !s->forward) raw.emplace();
  if (user) {
    putf("#OK#\n");
    flush_output();
  }
  s_fsetopt(out, 1);
  fseeko(out, 0, SEEK_END);
  if (ftello(out) != m.binoffset) emit_trace(2, "writebin", "wrong filesize");
  uint8_t zero[80] = {};
  fseeko(out, m.binoffset, SEEK_SET);
  fwrite(zero, 1, 80, out);
  CrcFeed crc;
  int64_t start = utcnow();
  bool broken = false;
  for (long i = 0; i < length; i++) {
    int c = get_char();
    if (c < 0) {
      broken = true;
      break;
    }
    uint8_t b = uint8_t(c);
    fputc(b, out);
    crc.update(b);
    if ((i & 511) == 511) reset_idle();
  }
  std::string line = binline;
  strip_crlf(line.data());
  line.resize(strlen(line.c_str()));
  long given = -1;
  size_t bar = line.find("#|");
  if (bar != std::string::npos) given = atol(line.c_str() + bar + 2);
  if (given < 0) {
    // The search from position 5 finds the "#" behind the length, and the CRC goes in front of it:
    // "#BIN#1200#$5A#a.bin" with the value 4711 becomes "#BIN#1200#|04711#$5A#a.bin".
    size_t second = line.find('#', 5);
    std::string ins = strformat("#|%05u", crc.value());
    if (second != std::string::npos) line.insert(second, ins);
    else line += ins;
  }
  line += "\r\n";
  if (line.size() > 80) line.resize(80);
  uint8_t rec[80] = {};
  memcpy(rec, line.data(), line.size());
  fseeko(out, m.binoffset, SEEK_SET);
  bool ok = fwrite(rec, 1, 80, out) == 80 && fflush(out) == 0 && !ferror(out);
  // The close stands first so that an earlier failure can't skip it by short-circuit. Its own
  // result counts too, since buffered data may reach the disk only then.
  ok = s_fclose(out) == 0 && ok;
  if (broken || !ok || (given >= 0 && given != long(crc.value()))) {
    if (user) putf("\nCRC-Error\n");
    if (!broken && !ok) {
      emit_trace(2, "writebin", "write %s errno=%d %s", m.filepath, errno, strerror(errno));
      return BIN_WRITE_FAILED;
    }
    return 0;
  }
  if (user) {
    int64_t secs = utcnow() - start;
    // A transfer within one second would otherwise divide by zero; 4096 bytes in 0 s are reported
    // as 32768 bit/s.
    if (secs < 1) secs = 1;
    putf("\nBIN-RX OK %05u/%04Xh, %lu bit/s\n", crc.value(), crc.value(), (unsigned long)(length * 8 / secs));
  }
  return length;
}

// Broken rules and write errors mostly set flags instead of returning at once, so the rest of the
// text is still read up to its end marker and doesn't stay behind in the session input.
int writetext(FILE* f) {
  StoreState& st = store_state();
  MailHeader& m = st.mail;
  SessionContext* s = store_session();
  bool user = s && !s->forward;
  bool boxfwd = store_is_box_forward(), userfwd = store_is_user_forward();
  std::string chan = store_login_channel();
  bool import = chan == "Import";
  bool smtp = chan == "SMTP" || chan == "NNTP";
  int ack = 0;
  m.lines = 0;
  m.size = 0;
  m.binoffset = 0;
  m.cont = '!';
  bool in7 = false, bad7 = false, drop = false, toolong = false, write_failed = false;
  int part = 0;   // 1 info, 2 text part of a 7PLUS file
  bool top = boxfwd || userfwd;
  // What the box address database learns from the R: lines of this message.
  HadrSource hadr_source;
  hadr_source.via = m.via;
  hadr_source.bid = m.bid;
  hadr_source.board = st.sel.name;
  hadr_source.userboard = st.sel.userboard;
  // A line longer than the buffer comes in pieces. Keywords such as "R:" or "#BIN#" count only in
  // a piece that begins a line; in the middle of a long line they are stored as plain text.
  bool prev_complete = true;
  std::string prev_r, last_r;
  int distance = 0;
  bool first_dollar = true;
  int fromcheck = 0;   // 1: the next line must carry "to"
  bool ended = false;
  char buf[TEXT_LINE_MAX + 2];
  auto store = [&](const std::string& l) {
    if (toolong) return;
    if (m.size + int64_t(l.size()) > MAX_TEXT_SIZE) {
      emit_trace(2, "writetext", "text too long %s>%s", m.from, m.to);
      toolong = true;
      return;
    }
    if (!write_crlf(f, l)) {
      emit_trace(2, "writetext", "write error %s", m.filepath);
      drop = true;
      write_failed = true;
    }
    m.size += int32_t(l.size());
    if (!l.empty() && l.back() == '\n') m.lines++;
    reset_idle();
  };
  // tail: after the header's BID; bid_tail: in place of it.
  auto swap_line = [&](const std::string& bid_tail) {
    logfile_append("swap.qxf", (swap_head(m) + bid_tail).c_str());
    if (m.type == 'B') m.lifetime = params.defswaplf;
  };
  auto swap = [&](const std::string& tail) { swap_line(strformat("%-12s %s", m.bid, tail.c_str())); };
  while (!ended) {
    yield_wait(1);
    buf[0] = 0;
    read_line(buf, TEXT_LINE_MAX, 0);
    std::string line = buf;
    // An empty read alone isn't the end, as the task may still have input. If the input ends
    // without a marker, the text received so far goes through the normal closing steps.
    if (line.empty() && input_ended()) break;
    for (char& c : line)
      if (c == '\r') c = '\n';
    if (size_t cr = line.find('\n'); cr != std::string::npos) line.resize(cr + 1);
    bool complete = !line.empty() && line.back() == '\n';
    std::string body = complete ? line.substr(0, line.size() - 1) : line;
    if (user && (body.find('\x18') != std::string::npos || strcasecmp(body.c_str(), "/ab") == 0)) {
      m.lines = 0;
      m.size = 0;
      s_fclose(f);
      return 0;
    }
    bool start = prev_complete;
    prev_complete = complete;
    // End markers: what stands before the marker is stored with a line end.
    size_t z = body.find('\x1a');
    bool marker = false;
    if (z != std::string::npos) {
      body.resize(z);
      marker = true;
    } else if (user) {
      // An import ends on a line that is exactly "nnnn", while other user input may carry the
      // marker behind text: "73 nnnn" stores "73 " and ends. "***end" is accepted in any mix of
      // cases.
      if (import) {
        if (body == "nnnn") body.clear(), marker = true;
      } else if (!strcasecmp(body.c_str(), "/EX")) {
        body.clear();
        marker = true;
      } else if (ends_with(body, "nnnn", false) || ends_with(body, "NNNN", false)) {
        body.resize(body.size() - 4);
        marker = true;
      } else if (ends_with(body, "***end", true)) {
        body.resize(body.size() - 6);
        marker = true;
      }
    }
    if (marker) {
      ended = true;
      if (body.empty()) break;
      line = body + "\n";
      complete = true;
    }
    if (start) {
      if (!strcasecmp(body.c_str(), "/ack") && m.usermail) ack = 1;
      // The opening line must have 69 characters plus its line end. From there on the lines go to
      // check_7plus_line until the stop line. A single failure is remembered in bad7: the stop
      // line then doesn't set '7', and the mark becomes '6' after the loop.
      if (!in7 && body.size() + 1 == 70 && !strncmp(body.c_str(), " go_7+. ", 8)) {
        in7 = true;
      } else if (in7 && !strncmp(body.c_str(), " stop_7+. ", 10)) {
        in7 = false;
        if (!bad7) m.cont = '7';
      } else if (in7 && body.size() >= 2) {
        if (!check_7plus_line(body.c_str())) bad7 = true;
      } else if (m.cont == '!') {
        if (!strncmp(body.c_str(), " go_info. ", 10)) part = 1;
        else if (!strncmp(body.c_str(), " go_text. ", 10)) part = 2;
        else if (!strncmp(body.c_str(), " stop_info.", 11) && part == 1) part = 0, m.cont = '8';
        else if (!strncmp(body.c_str(), " stop_text.", 11) && part == 2) part = 0, m.cont = '9';
        else if (!part && !strncmp(body.c_str(), "<HTML>", 6)) m.cont = 'H';
      }
      if (user && s->sysop && !strncmp(body.c_str(), ".attach ", 8)) {
        std::string name = body.substr(8);
        for (char& c : name)
          if (c == '\\') c = '/';
        while (!name.empty() && name.back() <= ' ') name.pop_back();
        if (name.empty()) {
          putf("\".attach\" without a filename is not working.\n");
          continue;
        }
        // Only files below the home directory.
        char real[PATH_MAX], home[PATH_MAX];
        // realpath resolves links and "..", so the comparison sees the real place. The test for
        // "/" behind the prefix keeps neighbours out: with the home /srv/box, the path /srv/box2/a
        // has a "2" there.
        bool inside = realpath(name.c_str(), real) && realpath(".", home) &&
                      !strncmp(real, home, strlen(home)) && real[strlen(home)] == '/';
        FILE* in = inside ? s_fopen(real, "srb") : nullptr;
        if (!in) {
          putf(ms(Msg::FileNotFound), name.c_str());
          continue;
        }
        CrcFeed crc;
        crc_file(crc, real, 0);
        struct stat sb;
        stat(real, &sb);
        const char* base = strrchr(real, '/');
        base = base ? base + 1 : real;
        // The file becomes the session's input, and an announcement line is made up for it. The
        // "#BIN#" branch below then receives it like a part sent by the user, checked against the
        // CRC computed here.
        start_file_input(in, -1, -1);
        std::string bl = strformat("#BIN#%05lu#|%05u#$%08lX#%s\n", (unsigned long)sb.st_size, crc.value(),
                                   (unsigned long)sb.st_mtime, base);
        body = bl.substr(0, bl.size() - 1);
        line = bl;
      }
      if (!strncmp(body.c_str(), "#BIN#", 5) && isdigit(static_cast<unsigned char>(body[5]))) {
        bool allowed = !smtp && (user || (s && forward_service().partner_binary(s)));
        if (allowed) {
          // writebin closes the file, so f is cleared. The binary part ends the message, and size
          // becomes the length of that part alone.
          long n = writebin(body.c_str(), f);
          f = nullptr;
          m.cont = 'B';
          if (n == BIN_WRITE_FAILED) {
            m.size = 0;
            m.lines = 0;
            return TEXT_WRITE_FAILED;
          }
          m.size = int32_t(n);
          if (!n && boxfwd)
            logfile_append("rejlog.qxf", strformat("%c %-6s>%-8s@%.22s~%-6s$%-12s %s", m.type, m.from, m.to,
                                                   m.at, m.via, m.bid, "bin crc").c_str());
          return ack;
        }
        if (smtp) {
          // A part that isn't allowed stays in the text, but its line must no longer begin with
          // "#BIN#": "#BIN#12" becomes "+BIN+12" here and " #BIN#12" in the other case.
          for (char& c : line)
            if (c == '#') c = '+';
        } else {
          line = " " + line;
        }
      }
      if (top && !strncmp(body.c_str(), "R:", 2)) {
        if (userfwd) continue;   // a user's program: its R: lines are dropped
        const char* a = rline_bbs(body.c_str());
        // This box's own call in an R: line, on mail brought by another station, means the message
        // has been here before. In "R:yymmdd/hhmmz" the "z" is at index 13.
        if (a && !strcasecmp(callpart(a), params.boxcall) && body.size() > 13 && body[13] == 'z' &&
            strcasecmp(s->call, params.boxcall)) {
          emit_trace(1, "writetext", "loop %s>%s@%s $%s", m.from, m.to, m.at, m.bid);
          drop = true;
        }
        // The lines are reported one behind, because the last one gets a different flag and is
        // known only when other text follows. Three R: lines give the distances 0 and 1 with flag
        // 0 here, then 2 with flag 1 below.
        if (!prev_r.empty()) update_hadr(prev_r.c_str(), distance++, 0, hadr_source);
        prev_r = body;
        last_r = body;
        size_t d = body.find("$:");
        if (d != std::string::npos && first_dollar) {
          first_dollar = false;
          std::string rb = body.substr(d + 2);
          rb = rb.substr(0, rb.find(' '));
          if (strcasecmp(rb.c_str(), m.bid))
            swap_line(strformat("%-.12s->%-.12s", m.bid, rb.c_str()));
        }
        store(line);
        continue;
      }
      if (top) {
        top = false;
        if (!last_r.empty()) {
          size_t lt = last_r.find("LT:");
          if (lt != std::string::npos) m.reqlife = atoi(last_r.c_str() + lt + 3);
          update_hadr(last_r.c_str(), distance, 1, hadr_source);
        }
        // store has counted the R: lines as well, so both counters start again to cover the text
        // proper.
        m.lines = 0;
        m.size = 0;
        std::string call, name;
        if (boxfwd && from_line(body, call, name)) {
          if (!name.empty()) user_learn(call.c_str(), name.c_str(), nullptr, nullptr);
          // In a bulletin a difference from the header is logged through swap, while the header's
          // from, to and at stay as they are. If this line has no "to", fromcheck has the next one
          // searched.
          if (m.type == 'B') {
            if (call != m.from) swap(strformat("from: %s", call.c_str()));
            std::string tc, ta;
            if (to_part(body, tc, ta)) {
              if (tc != m.to) swap(strformat("to: %s", tc.c_str()));
              std::string first = m.at;
              first = first.substr(0, first.find('.'));
              if (!ta.empty() && ta != first) swap(strformat("@: %s", ta.c_str()));
            } else {
              fromcheck = 1;
            }
          }
        }
      } else if (fromcheck) {
        fromcheck = 0;
        std::string tc, ta;
        if (!to_part(body, tc, ta)) swap(strformat("from: %s to: not found", m.from));
        else if (tc != m.to) swap(strformat("to: %s", tc.c_str()));
      }
    }
    store(line);
  }
  if (f && s_fclose(f) != 0) {
    emit_trace(2, "writetext", "close error %s", m.filepath);
    drop = true;
    write_failed = true;
  }
  if (in7) bad7 = true;
  if (bad7) {
    emit_trace(1, "writetext", "bad7+ %s>%s $%s", m.from, m.to, m.bid);
    m.cont = '6';
    // A user's broken file is refused. Other bulletins are dropped with savebroken 0, and with 1
    // unless the session has option 'B'; what remains is kept with the mark '6'.
    if (user) {
      putf("Sorry, this 7+ file is not correct!\n");
      drop = true;
    } else if (m.type == 'B' &&
               (params.savebroken == 0 || (params.savebroken == 1 && !(s && (s->opt_effective & opt_bit('B')))))) {
      logfile_append("rejlog.qxf", strformat("%c %-6s>%-8s@%.22s~%-6s$%-12s %s", m.type, m.from, m.to, m.at, m.via,
                                             m.bid, "bad 7+").c_str());
      drop = true;
    }
  }
  if (toolong) drop = true;
  if (drop) {
    m.lines = 0;
    m.size = 0;
    // A failed store is reported apart from a drop by rule, which gives 0 even if an
    // acknowledgement was asked for.
    return write_failed ? TEXT_WRITE_FAILED : 0;
  }
  if (!last_r.empty()) {
    // The last R: line comes from the box where the message entered the network, so its address is
    // learned as the sender's home if boxaddress_ok accepts it.
    const char* a = rline_bbs(last_r.c_str());
    if (a && boxaddress_ok(a) == 1) user_learn_home(m.from, a);
  }
  return ack;
}

}  // namespace qb
