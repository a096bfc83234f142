// The ASCII forward protocol: "S" offers answered OK, NO, LATER or REJ, the
// title, the text and Ctrl-Z; the turn passes with "F>" and ends with
// "***done". Queue entries are deleted only after the partner's prompt
// acknowledged the message, so a session that dies keeps them.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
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
#include "forward/fwdsession.h"
#include "forward/wp.h"
#include "core/session.h"
#include "radio/logind.h"
#include "session/interpreter.h"
#include "store/board.h"
#include "store/index.h"
#include "store/mailfile.h"
#include "store/reading.h"
#include "store/send.h"
#include "store/storestate.h"

namespace qb {

namespace {

// Results of one transfer attempt.
enum SendResult { SR_SENT = 0, SR_REFUSED = 1, SR_SKIPPED = 2, SR_PROTOCOL = 3, SR_BINARY = 4, SR_REJECTED = 5 };

// The result points into the tables that keep holds, so it is valid only until keep is assigned
// again or goes away. Null means that the call is not in the table.
ForwardPartner* partner_of(FwdLink& l, std::shared_ptr<ForwardTables>& keep) {
  keep = fwd_tables();
  int i = keep->partner_of(l.call.c_str());
  return i < 0 ? nullptr : &keep->partners[size_t(i)];
}

// Another task forwards with this callsign.
bool forward_running(const std::string& call) {
  // Codes 4 and 5, which fwdcmd sets while it receives, are left out: a session that is taking
  // mail does not match in this loop. ascii_fwdmachine asks for those two separately before it
  // hands over the turn.
  static const int codes[] = {1, 2, 3, 6, 7, 8, 9, 10};
  for (int c : codes)
    if (count_sessions(call.c_str(), c, 0)) return true;
  return count_sessions(call.c_str(), 0, 1) >= 1;
}

// Erases the current message here (reason letter F).
void erase_forwarded(MailHeader& m) {
  // markerased gets no message argument, so the board must be selected and the paths set first.
  // When the board cannot be selected, nothing is erased.
  StoreState& st = store_state();
  if (!selectboard(m.board, 1)) return;
  set_board_paths(m, st.sel);
  markerased('F', 0, 0);
}

}  // namespace

bool fwd_takes_binary(const FwdLink& l) {
  if (l.has('B')) return true;
  if (!l.listed) return false;
  std::shared_ptr<ForwardTables> t = fwd_tables();
  int i = t->partner_of(l.call.c_str());
  return i >= 0 && t->partners[size_t(i)].has_option('I');
}

// Sends the rest of the file from its current position, line by line. True means that a binary
// part was sent after the text, so the caller must not add Ctrl-Z; false means that the text
// simply ended.
bool readmail(std::FILE* f, int32_t binoffset, bool crlf) {
  std::string line;
  for (;;) {
    long here = std::ftell(f);
    if (binoffset > 0 && here >= binoffset) {
      // The text ends where the binary part starts; a text that runs past
      // it (a damaged offset) is not sent as a binary part.
      if (here != binoffset) return false;
      sendbin(f, "");
      return true;
    }
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
      any = true;
      if (c == '\n') break;
      line += char(c);
      // Stops a line exactly at the offset, even without a line end. With binoffset 100 and a last
      // line starting at 90, ten characters are read and the next round finds here == 100. The
      // position can therefore be past the offset only if it already was on entry.
      if (binoffset > 0 && std::ftell(f) >= binoffset) break;
    }
    // An empty line has still read its line end and is sent; only a read that got no byte at all
    // is the end of the file.
    if (!any) return false;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    putf("%s", line.c_str());
    if (crlf) putc_dev('\r');
    put_char('\n');
    // Set anew after each line, so the limit does not have to cover a long message as a whole.
    set_timeouts(params.fwdtimeout);
    yield_wait(1);
  }
}

// Books the partner's answer to the message in store_state().mail, which fwdsendfile has just
// handled: '+' for sent, 'R' for rejected, anything else for refused.
void fwdproc_reply(FwdLink& l, char letter) {
  MailHeader& m = store_state().mail;
  // Copied before anything else, because erase_forwarded passes the same shared mail header to
  // set_board_paths, while markfwd needs the path of the message that was sent.
  std::string path = m.filepath;
  bool box_addressed = address_kind(m.at) == 1;
  switch (letter) {
    case '+':
      // Mail addressed to one box is finished once it has been passed on, and an unlisted partner
      // has fetched it for himself. Other mail stays here and is only marked as sent to this
      // partner.
      if (box_addressed || !l.listed) erase_forwarded(m);
      else markfwd(path.c_str(), l.call.c_str());
      break;
    case 'R':
      m.hold = 'R';
      add_hold("rejected", 1);
      if (m.type == 'P' || m.type == 'A') writemailflags();
      break;
    default:
      if (m.type == 'P' || m.type == 'A') {
        // A refused personal message is held instead of erased when prop is still '!', the partner
        // is listed and the addressee is a callsign. fwdsendfile raises prop each time it sends
        // the text of a message that is not type B.
        if (m.prop == '!' && l.listed && callsign_ok(m.to)) {
          m.hold = 'N';
          add_hold("already rcvd", 0);
          writemailflags();
        } else {
          erase_forwarded(m);
        }
      } else if (box_addressed) {
        erase_forwarded(m);
      }
      markfwd(path.c_str(), l.call.c_str());
      break;
  }
}

namespace {

// Builds for example "SB TO @ AT < FROM $BID # 7". Without option D the addressee is cut to six
// characters and the lifetime is left out; without option A, type A goes out as P. The "@" part is
// dropped for unlisted partners and for personal mail whose destination is the partner itself.
std::string command_line(FwdLink& l, const MailHeader& m) {
  std::string to = m.to;
  if (!l.has('D') && to.size() > 6) to.resize(6);
  char type = m.type;
  if (type == 'A' && !l.has('A')) type = 'P';
  std::string c = strformat("S%c %s", type, to.c_str());
  if (l.listed && m.at[0] && !(m.type == 'P' && l.call == m.at)) c += strformat(" @ %s", m.at);
  c += strformat(" < %s", m.from);
  c += strformat(" $%s", m.bid);
  if (m.reqlife && l.has('D')) c += strformat(" # %u", unsigned(m.reqlife));
  return c;
}

char fwdsendbefehl(FwdLink& l, const MailHeader& m) {
  std::string c = command_line(l, m);
  fwd_send(l, c);
  flush_output();
  emit_trace(0, l.call.c_str(), ">%s", c.c_str());
  for (;;) {
    std::string a = fwd_read(l, FWD_ANSWER_LINE);
    // Empty lines and late prompts, which end in '>', are not answers and are read over. Of the
    // answer only the first letter counts, so "ok" gives 'O'.
    if (a.empty() || a.back() == '>') continue;
    return char(std::toupper(static_cast<unsigned char>(a[0])));
  }
}

int fwdsendfile(FwdLink& l, const std::string& path) {
  note_function("fwdsendfile");
  std::shared_ptr<ForwardTables> keep;
  ForwardPartner* p = partner_of(l, keep);
  ForwardPartner def;
  if (!p) {
    // An unlisted partner gets parameters made from the session. The later tests for p != &def
    // keep the mail count and the link quality out of this temporary copy.
    def = fpara(l.s);
    p = &def;
  }
  // From here on this function, and fwdproc_reply after it, work on the header in
  // store_state().mail, so no other message may be loaded there in between.
  if (!scanheader(path.c_str(), *p, true, fwd_takes_binary(l))) return SR_SKIPPED;
  MailHeader& m = store_state().mail;
  std::string fname = path.substr(path.rfind('/') + 1);
  for (char& c : fname) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::snprintf(m.filename, sizeof m.filename, "%s", fname.c_str());
  bool locked = false;
  // A message for one box goes out in one session at a time. The lock is held until the partner's
  // prompt has come or failed, and every return below has to release it. The file is opened only
  // after the wait, so the erased mark is read in its present state.
  if (address_kind(m.at) == 1) {
    while (named_lock_take(path.c_str()) != 1) sleep_ms(7079);
    locked = true;
  }
  FILE* f = s_fopen(path.c_str(), "lrb");
  if (!f) {
    if (locked) named_lock_release(path.c_str());
    return SR_SKIPPED;
  }
  std::string l1, l2, l3, title;
  fwd_read_line(f, l1);
  fwd_read_line(f, l2);
  // A '*' at the start of the second header line marks an erased message.
  if (!l2.empty() && l2[0] == '*') {
    emit_trace(0, "fwdsendfile", "erased %s>%s %s", m.from, m.to, l.call.c_str());
    s_fclose(f);
    if (locked) named_lock_release(path.c_str());
    return SR_SKIPPED;
  }
  // The three header lines must be there before the command is sent; after that the partner may
  // answer OK and expect a text. The file now stands at the title.
  if (!fwd_read_line(f, l3)) {
    s_fclose(f);
    if (locked) named_lock_release(path.c_str());
    return SR_SKIPPED;
  }
  char answer = fwdsendbefehl(l, m);
  bool sent = false, binary = false;
  switch (answer) {
    case 'O':
      // Only 'O' counts as mail sent to this partner; 'H' sends the text in the same way without
      // counting it.
      if (p != &def) p->mailtx++;
      [[fallthrough]];
    case 'H': {
      fwd_read_line(f, title);
      while (!title.empty() && title.back() == ' ') title.pop_back();
      fwd_send(l, title);
      if (l.thebox) flush_output();
      fwd_remark(l, "---- [text file]");
      l.s->activity_code = 3;
      int64_t t0 = utcnow();
      uint32_t b0 = l.s->bytes_tx;
      binary = readmail(f, m.binoffset, false);
      if (m.type != 'B') {
        // The limit keeps the counter from overflowing a signed char.
        if (m.prop < 127) m.prop = char(m.prop + 1);
        writemailflags();
      }
      // A binary part ends by itself; only plain text needs the Ctrl-Z line.
      if (!binary) putf("\x1a\n");
      flush_output();
      l.s->activity_code = 2;
      // ascii_fwdmachine compares this counter before and after a pass to see whether the pass
      // moved any mail.
      l.s->msgs_sent++;
      if (p != &def) lq_update(*p, l.s->call, long(l.s->bytes_tx - b0), long(utcnow() - t0));
      sent = true;
      break;
    }
    // No text goes out after these answers, but the partner still sends a prompt, which is awaited
    // below.
    case 'N': case 'L': case 'E': case 'R': break;
    default:
      s_fclose(f);
      if (locked) named_lock_release(path.c_str());
      return SR_PROTOCOL;
  }
  s_fclose(f);
  int w = waitfwdprompt(l);
  if (locked) named_lock_release(path.c_str());
  if (w == 0) return SR_PROTOCOL;
  // Result 2 asks for the message again, which matters only when a binary part was sent; a plain
  // text counts as delivered.
  if (w == 2) {
    if (!binary) return SR_SENT;
    emit_trace(1, "fwds", "AutoBIN CRC failure %s>%s @%s", m.from, m.to, m.at);
    return SR_BINARY;
  }
  if (sent) return SR_SENT;
  return answer == 'R' ? SR_REJECTED : SR_REFUSED;
}

// False when the exchange must stop (the partner did not answer).
[[nodiscard]] bool sendonemail(FwdLink& l, const std::string& entry) {
  std::string path = board_file_path(entry.c_str());
  if (path.empty()) {
    emit_trace(0, "sendonemail", "dir %s", entry.substr(0, entry.find('/')).c_str());
    return true;
  }
  // Only a failed binary part leads to another round. After the fifth failure the message is
  // marked as forwarded, so it cannot block the queue.
  for (int attempt = 1;; attempt++) {
    int r = fwdsendfile(l, path);
    yield_wait(2);
    switch (r) {
      case SR_SENT: fwdproc_reply(l, '+'); return true;
      case SR_REFUSED: fwdproc_reply(l, '-'); return true;
      case SR_SKIPPED: markfwd(path.c_str(), l.call.c_str()); return true;
      case SR_PROTOCOL: return false;
      case SR_REJECTED: fwdproc_reply(l, 'R'); return true;
      default:
        if (attempt >= 5) {
          markfwd(path.c_str(), l.call.c_str());
          return true;
        }
    }
  }
}

// 1 queue done, 3 a personal mail came in meanwhile, 4 error.
int scan_fwdfile(FwdLink& l, char kind) {
  std::shared_ptr<ForwardTables> keep;
  // Cleared before the scan, so that a value of 2 found further down was set while this scan was
  // running.
  if (ForwardPartner* p = partner_of(l, keep)) p->pending = 0;
  for (;;) {
    std::vector<std::string> got;
    if (!getfwdlistentry(l.call.c_str(), kind, 1, got) || got.empty()) return 1;
    const std::string entry = got[0];
    if (!sendonemail(l, entry)) return 4;
    // The loop always fetches the first entry, so it moves on only because that entry is deleted
    // here. A failed exchange has returned before this point and leaves the entry queued.
    delfwdlistentry(l.call.c_str(), entry.c_str());
    // Looked up again because the tables may have been replaced while the message was being sent.
    ForwardPartner* p = partner_of(l, keep);
    if (kind == 'i' && p && p->pending == 2) return 3;
    yield_wait(2);
  }
}

// Entries are not deleted from this queue here, so done remembers those already tried. Asking for
// one more than that, three after two messages, is enough to find a new one if it exists.
int scan_userfile(FwdLink& l) {
  std::set<std::string> done;
  for (;;) {
    std::vector<std::string> got;
    getfwdlistentry(l.call.c_str(), 'l', int(done.size()) + 1, got);
    std::string entry;
    for (const auto& e : got)
      if (!done.count(e)) {
        entry = e;
        break;
      }
    if (entry.empty()) return 1;
    done.insert(entry);
    if (!sendonemail(l, entry)) return 4;
    yield_wait(2);
  }
}

// The E/M lines of the partner's "m" queue, each as a send command of its
// own with an empty text. 0 done, 1 no queue (or none for this partner),
// 4 the partner did not answer. The queue is taken away while its lines go
// out: a line queued meanwhile waits for the next session, and when the
// partner fails, the lines it did not prompt go back into the queue.
int scan_emfile(FwdLink& l) {
  std::shared_ptr<ForwardTables> keep;
  ForwardPartner* p = partner_of(l, keep);
  if (p) p->pending = 0;
  if (l.thebox && l.version <= 17) return 1;   // too old for E/M lines: they wait
  TakenQueue taken(queue_name('m', l.call.c_str()));
  if (!taken.taken()) return 1;
  std::vector<std::string> lines;
  {
    std::FILE* f = s_fopen(taken.file().c_str(), "srt");
    if (!f) return 1;
    std::string line;
    while (fwd_read_line(f, line)) lines.push_back(line);
    s_fclose(f);
  }
  bool each = l.thebox || (p && p->has_option('E'));
  // Lines sent, in order; the first `prompted` of them were answered and
  // do not go back when the partner fails (or the link drops) later.
  std::vector<size_t> sent;
  size_t prompted = 0;
  auto still_to_send = [&]() {
    std::vector<std::string> back;
    for (size_t i = 0; i < lines.size(); i++) {
      bool answered = std::find(sent.begin(), sent.begin() + long(prompted), i) != sent.begin() + long(prompted);
      if (!answered && !lines[i].empty() && lines[i][0] != ' ') back.push_back(lines[i]);
    }
    return back;
  };
  auto prompts = [&]() {
    while (prompted < sent.size()) {
      if (!waitfwdprompt(l)) return false;
      prompted++;
      // The queue is cut down after every single prompt, so a link that drops later does not bring
      // answered lines back.
      taken.keep_only(still_to_send());
    }
    return true;
  };
  for (size_t i = 0; i < lines.size(); i++) {
    std::string line = lines[i].substr(0, 160);
    if (line.empty() || static_cast<unsigned char>(line[0]) <= ' ') continue;
    // Measured before the trailing blanks are removed and with one added, so lines of 40 to 68
    // characters pass the test below.
    size_t length = line.size() + 1;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (length < 41 || length > 69) continue;
    note_command(line.c_str());
    if (l.thebox && line[0] == 'M') {
      // Such a partner takes the home box without its hierarchy.
      size_t dot = line.find('.');
      // Removes everything from the first dot to the next blank: "BOX.REG.LAND $1" becomes "BOX
      // $1".
      if (dot != std::string::npos) line.erase(dot, line.find(' ', dot) == std::string::npos
                                                        ? std::string::npos
                                                        : line.find(' ', dot) - dot);
    }
    if (p && p->has_option('E')) {
      // Splits the line behind the word that starts with '$': "M A @ B $12 text" gives the command
      // "M A @ B $12" and the title "text". Without such a word, or with nothing after it, the
      // whole line is the command and the title is empty.
      size_t dollar = line.find(" $");
      size_t end = dollar == std::string::npos ? std::string::npos : line.find(' ', dollar + 2);
      std::string command = end == std::string::npos ? line : line.substr(0, end);
      std::string title = end == std::string::npos ? "" : line.substr(end + 1);
      fwd_send(l, "S " + command);
      fwd_send(l, title);
      fwd_send(l, "");
    } else {
      fwd_send(l, "S " + line + " ");
    }
    putf("\x1a\n");
    sent.push_back(i);
    yield_wait(2);
    // Up to twelve lines may be under way without a prompt, then all their prompts are collected.
    // With each set, every line waits for its own.
    if ((sent.size() - prompted >= 12 || each) && !prompts()) return 4;
  }
  if (!prompts()) return 4;
  taken.finish();
  return 0;
}

// Returns 1 when nothing is left to send, 2 when another session already forwards with this call
// and 4 when the partner failed. After 0 or 3 the caller has to call again, which starts over with
// the 'u' queue.
int fwdputfiles(FwdLink& l) {
  l.s->activity_code = 2;
  note_command("fwdputfiles");
  if (forward_running(l.call)) return 2;
  if (!l.listed) return scan_userfile(l);
  int r = scan_fwdfile(l, 'u');
  if (r != 1) return r;
  if (isforwardtime(l.call.c_str(), 1)) {
    r = scan_fwdfile(l, 'i');
    if (r != 1) return r;
  }
  if (l.has('D') && isforwardtime(l.call.c_str(), 2)) return scan_emfile(l);
  return 1;
}

// The order is fixed: fwdcmd uses the position, counted from 1, as index into types and takes 6 as
// the turn and 7 as a bare prompt.
const char* const FWD_WORDS[] = {"SEND", "SB", "SP", "ST", "SA", "F>", ">", nullptr};

// 0 prompt the partner, 1 turn handed over, 2 partner ended, 3 syntax error,
// 4 a message was taken but not stored (the partner has been told).
int fwdcmd(FwdLink& l) {
  SessionContext& s = *l.s;
  s.continuous = 1;
  s.activity_code = 4;
  std::string line = fwd_read(l, FWD_LINE);
  size_t b = line.find_first_not_of(' ');
  if (b == std::string::npos) return 0;
  line = line.substr(b);
  emit_trace(0, l.call.c_str(), "%s", fwd_trace_text(line).c_str());
  note_command(fwd_trace_text(line).substr(0, 59).c_str());
  if (line[0] == '[') return 0;
  if (line[0] == '*') return 2;
  const char* p = line.c_str();
  int pos = match_command_word(FWD_WORDS, &p, 0);
  static const char types[] = {0, '?', 'B', 'P', 'T', 'A'};
  if (pos >= 1 && pos <= 5) {
    s.activity_code = 5;
    s.mailtype = types[pos];
    char buf[FWD_LINE + 1];
    std::snprintf(buf, sizeof buf, "%s", p);
    // A binary part follows its "#BIN#" line at once: the link carries
    // the whole message unchanged, so that no byte of it is taken for a
    // line end before the part is recognised.
    bool binary = fwd_takes_binary(l);
    if (binary) link_transparent(2);
    MailHeader& m = store_state().mail;
    // Reset so that the test for a failed binary part after mbsend cannot see a 'B' left by an
    // earlier message.
    m.cont = '!';
    SendOutcome outcome = mbsend(buf, 0);
    if (binary) link_transparent(0);
    // A binary part that failed its check: the prompt tells the partner
    // to send the message again.
    l.bin_failed = m.cont == 'B' && m.size == 0;
    s.mailtype = 0;
    if (outcome == SendOutcome::NotStored) {
      // The prompt would tell the partner that the message arrived: it is
      // told otherwise and keeps the message for another session.
      emit_trace(2, l.call.c_str(), "$%s not stored", m.bid);
      fwd_send(l, "*** store failure");
      flush_output();
      return 4;
    }
    if (outcome == SendOutcome::Taken) {
      std::shared_ptr<ForwardTables> keep;
      if (ForwardPartner* fp = partner_of(l, keep)) fp->mailrx++;
    }
    s.activity_code = 4;
    l.prompts = 0;
    return 0;
  }
  if (pos == 6) return 1;
  // Six bare prompts are answered with a prompt, the seventh is a syntax error. A send command
  // sets the count back, so two stations cannot prompt each other forever.
  if (pos == 7) return ++l.prompts < 7 ? 0 : 3;
  return 3;
}

}  // namespace

// Keeps a running mean of the time a partner's link needs, where a lower value means a faster
// link, and passes it on as a route entry from time to time.
void lq_update(ForwardPartner& p, const char* session_call, long bytes, long seconds) {
  int64_t now = utcnow();
  // The value 32767 asks for a fresh start. With the time at 0 the age becomes huge and the old
  // quality is dropped, and with the count at 1 the new measurement is taken over unchanged.
  if (p.quality == 32767) p.lqcount = 0, p.lqtime = 0, p.lqreport = 0;
  int64_t age = now - p.lqtime;
  const char* pc = p.call.c_str();
  xmkdir("fwd/wlog");
  // Short transfers say little about the speed, so up to 512 bytes count only when the last
  // measurement is over an hour old.
  if (bytes > 0 && (bytes > 512 || age > 3600)) {
    p.lqcount++;
    // Seconds per 100000 bytes: 6000 bytes in 30 seconds give 500.
    p.lqlast = int32_t(uint32_t(seconds) * 100000u / uint32_t(bytes));
    if (p.lqlast < 1) p.lqlast = 1;
    log_forward_write(strformat("M %-6.6s %-6.6s %s (%ld) 10 1   %-5ld (%ldm/%-5ldg)\n", pc, session_call,
                                format_date(now, 12), long(now), long(p.lqlast), long(p.lqcount), long(p.quality))
                          .c_str(),
                      pc);
    if (age <= 86400) {
      for (int i = 1; i <= 11; i++)
        if (int64_t(i) * 3600 < age && age < int64_t(i + 1) * 3600) {
          int32_t before = p.quality;
          // An old value gets worse by a fifth for each full hour. At an age of 9000 seconds i is
          // 2, and 500 becomes 700. Small values, where the division gives 0, grow by i instead.
          p.quality += i * p.quality / 5;
          if (p.quality == before) p.quality += i;
        }
    } else {
      p.quality = age > 259200 ? 0 : 32767;
    }
    log_forward_write(strformat("A %-6.6s %-6.6s %s (%ld/%ld) (%-5ldg) %ldb\n", pc, session_call,
                                format_date(p.lqtime, 12), long(p.lqtime), long(age), long(p.quality), bytes)
                          .c_str(),
                      pc);
    // With a count of 2, an aged quality of 700 and a new value of 500 the mean is 600.
    p.quality = (p.quality * (p.lqcount - 1) + p.lqlast) / p.lqcount;
    if (p.quality < 1) p.quality = 1;
    p.lqtime = now;
    log_forward_write(strformat("N %-6.6s %-6.6s %s (%ld) 10 1   %-5ld\n", pc, session_call, format_date(p.lqtime, 12),
                                long(p.lqtime), long(p.quality))
                          .c_str(),
                      pc);
  }
  if (now - p.lqreport > 18000) {
    log_forward_write(strformat("C %-6.6s\n", pc).c_str(), pc);
    WpFact route;
    route.call = p.call;
    route.time = p.lqtime;
    route.hops = 1;
    route.quality = p.quality;
    route.version = 10;
    wp_route_entry(route, "");
    p.lqreport = p.lqtime;
    // The next measurement raises the count to 2 and so weighs as much as the whole mean before
    // it.
    p.lqcount = 1;
  }
}

// Runs the session as a state machine. The initiator sends first, hands over the turn with "F>"
// and then receives; the other side starts with a prompt, receives until it gets "F>", sends its
// own mail and ends with "***done".
void ascii_fwdmachine(FwdLink& l, bool initiator) {
  note_function("ascii_fwdmachine");
  enum { SEND, DELAY, RECEIVE, PROMPT, DONE, END } state = initiator ? SEND : PROMPT;
  // pass_sent starts as true because the answering side reaches DELAY without having sent
  // anything, and must still look into its queue there.
  bool usersf = false, sentsome = false, pass_sent = true;
  int counter = 0;
  uint32_t sent_before = 0;
  SessionContext& s = *l.s;
  while (state != END) {
    switch (state) {
      case SEND: {
        note_command("fwd_send");
        s.activity_code = 2;
        sent_before = s.msgs_sent;
        int r = fwdputfiles(l);
        pass_sent = s.msgs_sent != sent_before;
        if (r == 1) {
          state = DELAY;
          counter = 0;
        } else if (r == 2) {
          fwd_send(l, "***send_2connects");
          state = END;
        } else if (r == 4) {
          fwd_send(l, "***send_error");
          state = END;
        } else {
          // Results 0 and 3 keep the state at SEND, so the queues are scanned again until nothing
          // is left.
          sentsome = true;
        }
        break;
      }
      case DELAY: {
        note_command("fwd_delay");
        s.activity_code = 2;
        // With s.forward at 2 the machine goes through DELAY once more and ends the session the
        // next time it gets here.
        if (usersf) {
          state = DONE;
          break;
        }
        usersf = s.forward == 2;
        // Entries that stay (held, kept for later) do not call for another pass.
        if (pass_sent && chkforward(l.call.c_str())) {
          state = SEND;
          break;
        }
        if (l.listed && sentsome) sleep_ms(510);
        // An initiator that has sent something waits for new mail before giving up the turn: 300
        // rounds of 510 and 156 ms, about 200 seconds.
        if (counter < 300 && l.listed && sentsome && initiator) {
          counter++;
          break;
        }
        counter++;
        // The turn is not offered while a session with this call is already receiving, and the
        // answering side has had its turn by now.
        if (count_sessions(s.call, 4, 0) || count_sessions(s.call, 5, 0) || !initiator) {
          state = DONE;
        } else {
          fwd_send(l, "F>");
          flush_output();
          state = RECEIVE;
        }
        break;
      }
      case RECEIVE: {
        note_command("fwd_rec");
        int r = fwdcmd(l);
        if (r == 0) state = PROMPT;
        else if (r == 1) state = DELAY, counter = 0;
        else if (r == 2 || r == 4) state = END;
        else {
          fwd_send(l, "***syntax_error");
          state = END;
        }
        break;
      }
      case PROMPT:
        note_command("fwd_pro");
        fwd_send(l, l.bin_failed ? "|>" : ">");
        // The request to repeat belongs to one message only; the next prompt is a normal one
        // again.
        l.bin_failed = false;
        flush_output();
        state = RECEIVE;
        break;
      case DONE:
        fwd_send(l, "***done");
        state = END;
        break;
      case END: break;
    }
    if (state == END) break;
    sleep_ms(156);
  }
  flush_output();
  // Leaves the last line time to go out before the caller gets control back.
  sleep_ms(5000);
}

}  // namespace qb
