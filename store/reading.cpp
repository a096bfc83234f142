/*
 * Shows stored messages and changes them in place. mbread and mbchange turn a command's arguments
 * into index lines, load each message into store_state().mail and pass it on: mbread to read_file
 * and markread, mbchange to the function for its action. These take no message argument but work
 * on that shared mail, its filepath and listpath and the selected board, so these must be set
 * first. Changes overwrite fields without altering a line's length, since offsets in message files
 * and indexes must stay true. The index is closed while a message is handled and reopened for the
 * next line.
 */
#include "store/reading.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/fwdservice.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/bids.h"
#include "db/users.h"
#include "store/board.h"
#include "store/crc.h"
#include "store/checklist.h"
#include "store/index.h"
#include "store/mailfile.h"
#include "store/safefile.h"
#include "store/send.h"
#include "store/storeservices.h"
#include "store/storestate.h"
#include "store/transfer.h"

namespace qb {


namespace {

constexpr uint32_t L(char c) { return opt_bit(c); }

SessionContext* sess() { return current ? current->session : nullptr; }

std::string lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// One line of a binary stream with its line end; false at the end.
bool get_line(FILE* f, std::string& line, size_t max = 4096) { return read_crlf(f, line, max) != 0; }

bool starts_nocase(const std::string& s, const char* p) { return strncasecmp(s.c_str(), p, strlen(p)) == 0; }

std::string mask_path(const char* mask, const char* name, const char* fn) {
  std::string m = mask;
  size_t p = m.find("*.*");
  if (p == std::string::npos) {
    emit_trace(3, fn, "mask %s", mask);
    return "";
  }
  m.replace(p, 3, name);
  return lower(m);
}

// Finds the line of the current message in a file of index lines and
// patches n bytes at offset off. 1 done.
int patch_line(const char* path, const char* filename, int off, const char* text, size_t n,
               const char* fn, int level) {
  int fd = s_open(path, "sr+b");
  if (fd < 0) {
    emit_trace(level, fn, "%s", path);
    return 0;
  }
  int found = 0;
  seek_fname(fd, filename, &found, 1);
  int ok = 0;
  if (found) {
    // seek_fname leaves the descriptor at the start of the found line, so off is a column of that
    // line: 14 for the erase mark, 51 for the lifetime.
    int64_t pos = lseek(fd, 0, SEEK_CUR);
    ok = pwrite_full(fd, text, n, pos + off);
  } else {
    emit_trace(level, fn, "not found %s", filename);
  }
  s_close(fd);
  return ok;
}

bool contains_nocase(const uint8_t* line, size_t n, const char* key) {
  // An index line has no closing zero, so the part to search is copied into a string first.
  std::string a(reinterpret_cast<const char*>(line), n);
  return findnocase(a.c_str(), key) != nullptr;
}

char* upcase(char* s) {
  for (char* c = s; *c; c++) *c = char(toupper(static_cast<unsigned char>(*c)));
  return s;
}

}  // namespace

// Judges the message now in store_state().mail, which must be loaded before. Besides sysops and
// forward sessions, only its sender and its addressee may act; the calls are compared exactly,
// upper and lower case included.
int may_act() {
  SessionContext* s = sess();
  if (!s) return 0;
  if (s->sysop) return 1;
  if (s->forward == 1) return 1;
  const MailHeader& m = store_state().mail;
  return !strcmp(m.to, s->call) || !strcmp(m.from, s->call) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Read header and path

std::string readheader_text(const MailHeader& m, int64_t t, uint32_t o, int dirformat) {
  std::string s;
  if (o & L('A')) s += strformat("%-6s ", m.from);
  if (o & L('E')) s += strformat("> %-8s ", m.to);
  // Combines the user's date format with the year option: each dirformat step moves the format
  // number by 8, and option Y adds 1.
  if (o & L('D')) s += strformat("%s ", format_date(t, 8 * dirformat + ((o & L('Y')) ? 1 : 0)));
  if (o & L('J')) s += strformat("%s ", m.filename);
  if (o & L('T')) s += strformat("%s ", format_date(t, 3));
  if (o & L('Z')) s += strformat("%u Lines ", unsigned(m.lines));
  if (o & L('B')) {
    // From 1000000 bytes on the size is shown in units of 1024, rounded down: 1000000 bytes appear
    // as 976 kBytes.
    if (m.size > 999999) s += strformat("%lu kBytes ", (unsigned long)(m.size / 1024));
    else s += strformat("%lu Bytes ", (unsigned long)m.size);
  }
  if (o & L('L')) {
    // Shows what is left, not what was given: lifetime 30 at an age of 12 days prints "#18",
    // followed by the requested lifetime in brackets. 999 is printed as it is, because such a
    // message never expires.
    if (m.lifetime == 999) s += "#999 ";
    else s += strformat("#%d ", int(m.lifetime) - int((utcnow() - t) / 86400));
    s += strformat("(%d) ", int(m.reqlife));
  }
  if (o & L('F')) s += strformat("%s ", m.via);
  if (o & L('M')) s += strformat("@ %s", m.at);
  // The cut comes before the BID and X-Flags lines are added, so it shortens only the first line.
  if (!(o & L('C')) && s.size() > 79) s.resize(79);
  s += "\n";
  if ((o & L('I')) && m.bid[0]) s += strformat(m.type == 'B' ? "BID : %s\n" : "MID : %s\n", m.bid);
  if (o & L('H'))
    s += strformat("X-Flags: Type %c Hold %c Prop %c Rep %c Cont %c Erase %c\n", m.type, m.hold, m.prop,
                   m.reply, m.cont, m.erase);
  return s;
}

void putreadheader(int64_t t) {
  SessionContext* s = sess();
  if (!s) return;
  puts_text(readheader_text(store_state().mail, t, s->opt_effective, s->user.dirformat).c_str());
}

// Reads on until a line does not start with "R:" and leaves that line in `line`, so the stream
// then stands behind it. The result is the position just after the last R: line, or the starting
// position if there was none. At the end of the file `line` is empty.
long putreadpath(FILE* f, std::string& line, int headers_only) {
  (void)headers_only;
  SessionContext* s = sess();
  uint32_t o = s ? s->opt_effective : 0;
  long pos = ftell(f);
  bool printed = false;
  int col = 0;
  std::string last;
  for (;;) {
    long here = ftell(f);
    if (!get_line(f, line, 127)) {
      line.clear();
      fseek(f, here, SEEK_SET);
      break;
    }
    if (line.compare(0, 2, "R:") != 0) break;
    line = trim_right(line);
    if (o & L('H')) {
      putf("%s\n", line.c_str());
      printed = true;
    } else if (o & L('P')) {
      const char* bbs = rline_bbs(line.c_str());
      std::string call = bbs ? bbs : "";
      size_t dot = call.find('.');
      if (dot != std::string::npos) call.resize(dot);
      // col counts from behind "Path: ", and the six blanks of a continued line are just as wide,
      // so the limit of 64 holds for each line.
      if (col >= 64) {
        putf("\n      ");
        col = 0;
      }
      puts_text(printed ? "<" : "Path: ");
      puts_text(call.c_str());
      col += 1 + int(call.size());
      printed = true;
    }
    // The last R: line is kept for "Sent:" below, which is printed only after a path, never with
    // the full lines of option H.
    last = line;
    pos = ftell(f);
  }
  if (!printed) return pos;
  if (!(o & L('H'))) {
    putf("\n");
    if (o & L('U')) putf("Sent: %.73s\n", last.c_str() + 2);
  }
  return pos;
}

// Expects the stream exactly at the 80-byte record that starts the binary part. After the record
// has been read, the next byte is the first one of the data.
void sendbin(FILE* f, const char* path) {
  SessionContext* s = sess();
  uint8_t rec[80];
  if (fread(rec, 1, 80, f) != 80 || memcmp(rec, "#BIN#", 5)) {
    emit_trace(3, "sendbin", "not at binstart");
    return;
  }
  std::string text(reinterpret_cast<char*>(rec), 80);
  // The length 3 is given so that the zero byte belongs to the set; the record's text ends at the
  // first CR, LF or zero.
  size_t z = text.find_first_of(std::string("\r\n\0", 3));
  if (z != std::string::npos) text.resize(z);
  bool user = s && !s->forward;
  uint32_t o = s ? s->opt_effective : 0;
  // With option X a user sees only the record's text, not the data.
  if (user && (o & L('X'))) {
    putf("*** %s", text.c_str());
    return;
  }
  // The record's line with its line end, so that the data starts on a line
  // of its own. A forward partner gets the line end itself raw (a lone CR
  // on a link, CR LF into a work file): it reads the data at once, without
  // the answer a terminal gives, and nothing of the line end may be left
  // to run into the data.
  bool fwd = s && s->forward;
  std::optional<TransparentLink> raw;
  if (fwd) raw.emplace();
  if (fwd && current && current->output_device == DEV_FILE) {
    putf("%s", text.c_str());
    putc_dev('\r');
    putc_dev('\n');
  } else if (!(user && (o & L('Q')))) putf("%s\n", text.c_str());
  int64_t t0 = utcnow();
  // The same feed CRC as the "#|" field of the record.
  CrcFeed feed;
  unsigned long n = 0;
  int c;
  {
    // For a user the raw mode starts only here, after the record's line went out as normal text. A
    // forward partner already has it.
    if (!raw) raw.emplace();
    while ((c = fgetc(f)) != EOF) {
      putc_dev(c);
      feed.update(uint8_t(c));
      // Sets the timeouts anew every 256 bytes, so that a long transfer over a slow link is not
      // cut off while it still moves.
      if (++n % 256 == 0) {
        yield_wait(1);
        set_timeouts(s && s->forward ? params.fwdtimeout : params.usrtimeout);
      }
    }
    raw.reset();
  }
  uint16_t crc = feed.value();
  (void)path;
  // A forward partner must not get the summary, as it would follow directly on the binary data.
  if ((s && s->forward) || (o & L('Q'))) return;
  int64_t secs = utcnow() - t0;
  // The division comes first and drops the fraction: 10000 bytes in 7 seconds give 1428 * 8 =
  // 11424 bit/s. Transfers within one second take the other branch, which avoids a division by
  // zero.
  if (secs > 0) putf("\nBIN-TX OK %05u / %04Xh, %lu bit/s\n", unsigned(crc), unsigned(crc), (n / secs) * 8);
  else putf("\nBIN-TX OK %05u/%04Xh\n", unsigned(crc), unsigned(crc));
}

// ---------------------------------------------------------------------------
// Showing a message

int read_file(int headers_only) {
  // Prints the message in file order: header line, forward list, read list, title, path, further
  // header lines, text and binary part. Even when option Q suppresses output, each line is still
  // read, since the next step relies on the stream position.
  SessionContext* sp = sess();
  if (!sp) return 0;
  SessionContext& s = *sp;
  MailHeader& m = store_state().mail;
  int64_t t = f2time(m.filename);
  std::string path = lower(m.filepath);
  FILE* f = s_fopen(path.c_str(), "lrb");
  if (!f) {
    putf(ms(Msg::CannotOpen), path.c_str());
    return 0;
  }
  TraceFile named(path.c_str());
  std::string l;
  get_line(f, l, 400);
  char fname[8];
  // The name found through the index is the one that counts. It is kept across the parse, which
  // fills m anew from the header line.
  memcpy(fname, m.filename, sizeof fname);
  mbsend_parse_into(m, l.c_str(), 0);
  memcpy(m.filename, fname, sizeof fname);
  s.opt_userboard = store_state().sel.userboard ? 1 : 0;
  uint32_t o = effective_options(s, OK_IREAD);
  // An import session gets option X, so sendbin writes only the record's text.
  if (!strcmp(s.uplink, "Import")) o |= L('X');
  if (headers_only)
    o |= L('A') | L('B') | L('D') | L('E') | L('F') | L('I') | L('L') | L('M') | L('P') | L('R') | L('T') |
         L('U') | L('W') | L('Y') | L('Z');
  s.opt_effective = o;
  bool q = o & L('Q');
  if (!q) putreadheader(t);
  yield_wait(1);
  // Line 2: forward list.
  get_line(f, l, 400);
  if (headers_only && !q) {
    // The list is padded with dots, so the first dot ends the used part. If there is none, find
    // gives npos and the limit of 73 applies.
    std::string fw = l.substr(0, std::min<size_t>(l.find('.'), 73));
    fw = trim_right(fw);
    if (!fw.empty()) putf("Forw: %s\n", fw.c_str());
  }
  // Line 3: read list.
  get_line(f, l, 400);
  std::string rl = l.substr(0, std::min<size_t>(l.find('.'), 252));
  rl = trim_right(rl);
  // Blanks on both sides make this a comparison of whole words: AB1C is not found in a list that
  // holds only AB1CD. The result is taken before mbread calls markread, so it tells about earlier
  // readings.
  bool had_read = (" " + rl + " ").find(std::string(" ") + s.call + " ") != std::string::npos;
  if ((o & L('R')) && !rl.empty() && !q) {
    std::string rest = rl;
    while (!rest.empty()) {
      std::string piece = rest;
      if (piece.size() > 73) {
        // Breaks at the first blank from column 66 on. With calls of up to six characters the
        // piece stays within 73 columns, and the blank itself is skipped below.
        size_t b = rest.find(' ', 66);
        piece = b == std::string::npos ? rest : rest.substr(0, b);
      }
      rest = rest.substr(std::min(piece.size() + 1, rest.size()));
      putf("Read: %s\n", piece.c_str());
    }
  }
  // Line 4: title.
  get_line(f, l, 79);
  l = trim_right(l);
  format_cut(m.title, sizeof m.title, "%s", l.c_str());
  if ((o & L('W')) && !q) {
    if (params.smoothheader) putf("%s\n", m.title);
    else putf("Subj: %s\n", m.title);
  }
  if (!q) {
    std::string buf;
    putreadpath(f, buf, headers_only);
    long after = ftell(f);
    // The header block: buf holds its first line (read after the R: lines).
    bool from_seen = false, to_seen = false;
    long pos = after - long(buf.size()) - 2;
    // Re-read from the line in buf to know its true position.
    {
      // Position of buf's line: go back over its bytes.
      fseek(f, 0, SEEK_SET);
    }
    // Walk again from the start to the line after the R: lines.
    std::string skipl;
    for (int i = 0; i < 4; i++) get_line(f, skipl);
    long p5 = ftell(f);
    for (;;) {
      long here = ftell(f);
      if (!get_line(f, skipl, 127)) break;
      if (skipl.compare(0, 2, "R:") != 0) {
        fseek(f, here, SEEK_SET);
        break;
      }
      p5 = ftell(f);
    }
    (void)pos;
    // Moves only behind header lines that were printed. Blank lines are passed over in the search
    // but do not move it, so a blank line between header and text is still there when the text is
    // read.
    long printed_end = p5;
    for (;;) {
      long here = ftell(f);
      std::string hl;
      if (!get_line(f, hl, 255)) {
        fseek(f, here, SEEK_SET);
        break;
      }
      // "from" is accepted once, and so is the first line with "to" or "de". A second line of that
      // kind, perhaps a sentence starting with "To", ends the header and is left to the text.
      bool belongs = false;
      if (hl.empty()) belongs = true;
      else if (starts_nocase(hl, "from") && !from_seen) { belongs = true; from_seen = true; }
      else if ((starts_nocase(hl, "to") || starts_nocase(hl, "de")) && !to_seen) { belongs = true; to_seen = true; }
      else if (starts_nocase(hl, "reply-to") || starts_nocase(hl, "transfer")) belongs = true;
      else {
        static const char* const exact[] = {"Date:", "BID:", "X-Transfer", "X-Received", "X-Info:", "X-Flags:",
                                            "X-BID:", "X-Old-MID:", "X-Originally:", "X-Original-Date:",
                                            "X-Originally", "X-Old-BID:", nullptr};
        for (int i = 0; exact[i]; i++)
          if (!hl.compare(0, strlen(exact[i]), exact[i])) belongs = true;
      }
      if (!belongs) {
        // Goes back to the start of the line that did not belong. The seek after the loop then
        // sets the final start of the text.
        fseek(f, here, SEEK_SET);
        break;
      }
      if (!hl.empty()) {
        putf("%s\n", hl.c_str());
        printed_end = ftell(f);
      }
    }
    fseek(f, printed_end, SEEK_SET);
  }
  if (headers_only && !q) {
    putf("...\n");
  } else {
    // Text.
    bool first = true;
    // Remembers the last character, so that in quiet mode the closing line end is sent only if the
    // text did not end with one.
    int last = '\n';
    char tail[6] = {};
    bool binary = false;
    int c;
    while ((c = fgetc(f)) != EOF) {
      // The file holds CR LF, the output functions get a plain "\n", so each CR is dropped.
      if (c == '\r') continue;
      // Puts a blank line between header and text unless the text already begins with one.
      if (first && c != '\n' && !q) putf("\n");
      first = false;
      if (!q) put_char(c);
      last = c;
      // A sliding window of the last five characters; the sixth byte stays zero. At the end it
      // shows whether the text closes with "/ack" and a line end.
      memmove(tail, tail + 1, 4);
      tail[4] = char(c);
      // ftell gives true byte offsets in binary mode, so the switch happens exactly when the next
      // byte is the first of the #BIN# record.
      if (m.binoffset && ftell(f) == m.binoffset) {
        sendbin(f, path.c_str());
        binary = true;
        break;
      }
      if (c == '\n') {
        if (check_abort()) break;
        yield_wait(1);
      }
    }
    // Read acknowledgement.
    bool complete = c == EOF && !binary;
    // Only a text read to its end counts: after an abort c holds '\n', and a binary part sets its
    // own flag. had_read keeps a second reading by the addressee from sending another
    // acknowledgement.
    if (complete && !(s.opt_plus & L('G')) && m.type == 'P' && !had_read && !strcmp(m.to, s.call) &&
        !strncasecmp(tail, "/ack\n", 5)) {
      if (autoreply_ok()) {
        std::string cmd = strformat("SA %s < %s ACK:%.30s", m.from, params.boxcall, m.title);
        std::string text = strformat("Your mail to %s @ %s was read on %s", m.to, m.at, format_date(utcnow(), 10));
        store_services->generate_mail(cmd.c_str(), text.c_str());
      }
    }
    if (!q || last != '\n') putf("\n");
    s.msgs_read++;
    user_t u;
    // The record is loaded again right before the change, so that only the counter differs from
    // what is stored.
    if (loaduser(s.call, u, 0)) {
      u.reads++;
      (void)storeuser(u);   // a read counter; traced
    }
  }
  s_fclose(f);
  return 1;
}

// ---------------------------------------------------------------------------
// READ

int mbread(SessionContext& s, char* args, int headers_only) {
  // Returns 1 when something was shown, when the quota ended the command or when option Q was
  // typed; otherwise 0, mostly after telling the user why. Without range and search it shows the
  // newest message only.
  note_function("mbread");
  char* a = skip_blanks(args);
  if (*a == '0') return 0;
  parse_range(s, a);
  if (s.user.fbbcheckmode && s.range_lo > 100000) {
    // In this mode numbers above 100000 count back from the end of the check list: with 500
    // entries, 100001 means entry 499. The text for that entry goes through a second call of this
    // function.
    long entry = check_entries() + 100000 - s.range_lo;
    std::string text = checklinetoboard(entry);
    char buf[64];
    format_cut(buf, sizeof buf, "%s", text.c_str());
    mbread(s, buf, 0);
    return 0;
  }
  parse_options(s, a);
  bool typed_q = s.opt_plus & L('Q');
  if (!typed_q) {
    putf("\n");
    newline_pad(s.user.lf);
  }
  char search[40] = {};
  bool searching = getquoted(a, search, 30) != 0;
  upcase(search);
  bool range_or_search = s.range_set || searching;
  char name[32] = {};
  getword(a, name, 29);
  upcase(name);
  StoreState& st = store_state();
  if (!name[0]) {
    // Without a name the current board is used, or the user's own one if no board was chosen yet.
    format_cut(name, sizeof name, "%s", s.board[0] ? s.board : s.call);
  } else if (!st.sel.userboard && !callsign_ok(name) && !strchr(name, '/')) {
    // May complete a shortened board name. An empty result means that there is nothing to open.
    board_complete(name, sizeof name);
    if (!name[0]) return 0;
  }
  bool shown = false, quota = false;
  long erased = 0;
  int fd = preparedir(name, 1);
  if (fd >= 0) {
    format_cut(s.board, sizeof s.board, "%.29s", st.sel.fullname);
    s.opt_userboard = st.sel.userboard ? 1 : 0;
    bool bulletin = !st.sel.userboard;
    if (bulletin && quota_exceeded()) {
      s_close(fd);
      return 1;
    }
    int32_t lo = s.range_lo, hi = s.range_hi;
    if (!range_or_search) {
      // lo = 0 means that hi counts from the end, so 0 and 1 select the last message.
      lo = 0;
      hi = 1;
    }
    if (!listed_translate(fd, lo, hi)) {
      s_close(fd);
      return 1;
    }
    long total = long(fd_size(fd) / INDEX_LINE);
    int64_t pos = 0;
    if (lo > 0) {
      pos = int64_t(lo - 1) * INDEX_LINE;
    } else {
      effective_options(s, OK_IREAD);
      if (seek_nth_from_end(fd, hi < 0 ? total : hi) == 1) pos = lseek(fd, 0, SEEK_CUR);
      else pos = total * INDEX_LINE;   // fewer lines than asked: nothing
      // The start was found from the end, so from here on there is no upper limit.
      hi = -1;
    }
    int readlock = 0;
    if (st.sel.userboard && strcmp(st.sel.name, s.call)) {
      user_t owner;
      // On another user's board the owner's readlock applies, and a reader with rlimit gets at
      // least the lock of kind 1. On the own board a lock applies only if userpw asks for a
      // password login and none took place.
      readlock = loaduser(st.sel.name, owner, 0) ? owner.readlock : 0;
      if (readlock != 1 && s.user.rlimit) readlock = 1;
    } else if (st.sel.userboard && params.userpw >= 2 && !store_password_login() && !s.sysop) {
      readlock = s.user.readlock;
    }
    char boardname[9];
    format_cut(boardname, sizeof boardname, "%s", st.sel.name);
    // A copy of the selection, because other code run while a message is shown may select another
    // board. It is put back before each message.
    BoardSelection sel = st.sel;
    int count = 0;
    for (;;) {
      uint8_t b[INDEX_LINE];
      if (!pread_full(fd, b, INDEX_LINE, pos)) break;
      // pos is already at the next line when the index is closed below, so after reopening the
      // loop goes on at the right place.
      pos += INDEX_LINE;
      long number = long(pos / INDEX_LINE);
      if (hi >= 0 && number > hi) break;
      if (searching && !contains_nocase(b, 126, search)) continue;
      if (readlock && !s.sysop) {
        char from[8];
        get_text(b + 8, 6, from);
        trim_end(from);
        // Under a lock the reader's own mails remain visible. Kind 1 also shows mails marked 'R'
        // at offset 22, any other kind does not.
        if (strcmp(from, s.call) && !(readlock == 1 && b[22] == 'R')) continue;
      }
      // Tested before each message, as the messages shown in this loop may themselves use up the
      // quota.
      if (bulletin && quota_exceeded()) {
        quota = true;
        break;
      }
      if (b[14] != '>' && !s.sysop) {
        // Counted so that the closing message can tell "only erased ones" from "nothing found".
        erased++;
        continue;
      }
      s_close(fd);
      fd = -1;
      st.sel = sel;
      MailHeader& m = st.mail;
      memcpy(m.filename, b, 7);
      m.filename[7] = 0;
      std::string fp = mask_path(sel.mask, m.filename, "mbread");
      format_cut(m.filepath, sizeof m.filepath, "%s", fp.c_str());
      format_cut(m.listpath, sizeof m.listpath, "%s/list.qxf", sel.dir);
      if (count > 0 && !typed_q) putf("%s\n", std::string(79, '-').c_str());
      count++;
      // Commands given without a number, such as NEXT or REPLY, refer to this number and to
      // last_read_board.
      s.last_read_number = int(number);
      listed_note(number, b);
      if ((s.opt_plus & L('S')) && bulletin) {
        store_services->send_autobin(m.filepath);
      } else {
        read_file(headers_only);
      }
      shown = true;
      format_cut(s.last_read_board, sizeof s.last_read_board, "%.8s", boardname);
      // Must follow read_file, which looks at the read list to decide about the acknowledgement.
      if (!headers_only && !((s.opt_plus & L('G')) && may_act())) markread(0);
      if (s.activity_code == ACT_TELL) break;
      if (!headers_only && (s.opt_effective & L('N')) && may_act() && !typed_q) {
        newline_pad(s.user.lf);
        if (ask_yes_no(ms(Msg::EraseQuestion)) == 1 && markerased('E', 0, 0)) putf("%s", ms(Msg::MessageErased).c_str());
      }
      if (check_abort()) break;
      // Opens the index again, as the handling of the message may have changed it.
      fd = s_open(lower(std::string(sel.dir) + "/list.qxf").c_str(), "srb");
      if (fd < 0) break;
    }
  }
  if (fd >= 0) s_close(fd);
  if (shown || quota || typed_q) return 1;
  // The board itself was not found or not allowed, so no message about missing mails is printed.
  if (st.sel.result == 0) return 0;
  if (erased) putf("%s", ms(Msg::OnlyErasedFound).c_str());
  else putf("%s", ms(Msg::NoMatchingMessage).c_str());
  return 0;
}

// ---------------------------------------------------------------------------
// In-place changes

std::string eraselog_line(const char* eraser, char logletter, const MailHeader& m) {
  return strformat("%6s: #%c %6s>%-8s %s %.40s", eraser, logletter, m.from, m.to, m.bid, m.title);
}

// Translates the letter before the test: blank (restored) becomes 'U', and 'E' from a sysop
// becomes 'S'. The bits of eraselog then choose what is logged; 'U' needs both 16 and 64. Letters
// without a case of their own are logged regardless of the setting.
void logerase(char letter, const char* eraser) {
  SessionContext* s = sess();
  char log = letter;
  if (letter == ' ') log = 'U';
  else if (letter == 'E' && s && s->sysop) log = 'S';
  unsigned bits = params.eraselog;
  bool write = false;
  switch (log) {
    case 'E': write = bits & 4; break;
    case 'F': write = bits & 8; break;
    case 'K': case 'L': case 'X': write = bits & 1; break;
    case 'S': write = bits & 2; break;
    case 'T': write = bits & 32; break;
    case 'W': write = bits & 64; break;
    case 'U': write = (bits & 16) && (bits & 64); break;
    default: write = true; break;
  }
  if (!write) return;
  yield_wait(1);
  logfile_append("eraselog.qxf", eraselog_line(eraser, log, store_state().mail).c_str());
  yield_wait(1);
}

// The file is changed first, then check list and index. Once the file is written the result is
// true, even if one of the other two could not be patched; the flags are then left alone.
bool markerased(char letter, int restore, int also_t) {
  SessionContext* s = sess();
  StoreState& st = store_state();
  MailHeader& m = st.mail;
  char eraser[8];
  // For 'L' the call comes from m.from and must be taken now, because the parse below fills m from
  // the message file.
  format_cut(eraser, sizeof eraser, "%.6s", letter == 'L' ? m.from : (s ? s->call : params.boxcall));
  if (letter == 'K' && s && s->sysop && strcmp(m.from, s->call)) {
    putf("\aWarning:\n");
    putf("Don't erase in foreign boxes without a strict reason!\n");
    if (ask_yes_no("Do you really want to erase this message globally") != 1) return false;
  }
  char set = restore ? ' ' : letter;
  // The message file decides: nothing else is touched when it cannot be changed.
  std::string path = lower(m.filepath);
  FILE* f = s_fopen(path.c_str(), "sr+b");
  if (!f) {
    emit_trace(2, "merase", "fopen %s errno=%d %s", path.c_str(), errno, strerror(errno));
    return false;
  }
  std::string l1, l2, l3, l4;
  get_line(f, l1, 400);
  char fname[8];
  memcpy(fname, m.filename, sizeof fname);
  mbsend_parse_into(m, l1.c_str(), 0);
  memcpy(m.filename, fname, sizeof fname);
  long p2 = ftell(f);
  get_line(f, l2, 400);
  get_line(f, l3, 400);
  get_line(f, l4, 79);
  format_cut(m.title, sizeof m.title, "%s", trim_right(l4).c_str());
  // A '*' in the first column marks an erased message. Erasing twice and restoring what was not
  // erased both end here without a log entry.
  if (!restore && !l2.empty() && l2[0] == '*') {
    s_fclose(f);
    return false;   // already erased
  }
  if (restore && (l2.empty() || l2[0] != '*')) {
    s_fclose(f);
    return false;   // not erased
  }
  if (letter == 'L') {
    // An 'L' erase is accepted as such only if the message's BID contains the eraser's call;
    // otherwise it becomes 'X'. A set of 0 means that the request is logged but the message stays:
    // for 'X' with remerase 2, for both letters with remerase 0.
    if (!strstr(m.bid, eraser)) {
      set = letter = 'X';
      if (params.remerase == 2) set = 0;
    }
    if (params.remerase == 0) set = 0;
  }
  logerase(restore ? ' ' : letter, eraser);
  if (!set) {
    s_fclose(f);
    return false;
  }
  // A '*' behind the first column shows that the message was already forwarded. This must be read
  // before the list is overwritten, and decides below about the notice to other boxes.
  bool sent = l2.find('*', 1) != std::string::npos;
  // The new list has the old length: 168 columns become "*E" and 166 dots. A restore leaves dots
  // only, so the earlier forward entries do not come back.
  std::string n2(l2.size(), '.');
  if (!restore && n2.size() >= 2) {
    n2[0] = '*';
    n2[1] = set;
  }
  fseek(f, p2, SEEK_SET);
  bool ok = fwrite(n2.data(), 1, n2.size(), f) == n2.size();
  // Flushed before the result is judged, since buffered data could still fail to reach the file.
  ok = fflush(f) == 0 && ok;
  s_fclose(f);
  if (!ok) {
    emit_trace(2, "merase", "write %s", path.c_str());
    return false;
  }
  int failures = 0;
  char mark = restore ? '>' : set;
  // Check list of a bulletin.
  if (!st.sel.userboard && (letter != 'T' || also_t)) {
    int fd = s_open("check.qxf", "sr+b");
    if (fd < 0) {
      emit_trace(2, "merase", "check");
      failures++;
    } else {
      int found = 0;
      seek_fname(fd, m.filename, &found, 1);
      if (found) {
        int64_t pos = lseek(fd, 0, SEEK_CUR);
        if (!pwrite_full(fd, &mark, 1, pos + 14)) {
          emit_trace(2, "merase", "check write");
          failures++;
        }
      } else {
        failures++;
      }
      s_close(fd);
    }
  }
  // Index.
  if (!patch_line(m.listpath, m.filename, 14, &mark, 1, "merase", 0)) failures++;
  m.erase = restore ? '!' : set;
  if (set == 'F') m.hold = 'F';
  if (!failures) writemailflags();
  // Erase notice for the other boxes.
  if ((set == 'E' || set == 'K') && !restore && m.type == 'B' && sent && s &&
      (!strcmp(m.from, s->call) || set == 'K')) {
    char nb[13];
    format_cut(nb, sizeof nb, "%s", newbid());
    char dest[16];
    format_cut(dest, sizeof dest, "%.14s", m.at);
    cut_at(dest, '.');
    std::string lt = std::string("#") + set;
    // The request's own BID is known here, so that it comes back to nothing.
    bidrein(nb, "E/M");
    forward_service().erase_notice(dest, nb, m.bid, s->call, lt.c_str());
  }
  return true;
}

// The stored lifetime counts from the date of the message, the argument from today, so the age is
// added: 30 days for a message 12 days old are stored as 042. The sum is capped at 999, which
// never expires.
int marklifetime(int days) {
  MailHeader& m = store_state().mail;
  int64_t age = (utcnow() - f2time(m.filename)) / 86400;
  int v = int(std::min<int64_t>(999, days + age));
  char text[8];
  format_cut(text, sizeof text, "%3.3d", v);
  FILE* f = s_fopen(lower(m.filepath).c_str(), "sr+b");
  if (!f) return 0;
  std::string l;
  get_line(f, l, 400);
  size_t p = l.find(" #");
  int changed = 0;
  // The field looks like " #nnn" with a separator and a second group of three digits. Only that
  // second group, at p + 6, is replaced, and only if no '%' stands in this part. The line length
  // stays the same.
  if (p != std::string::npos && p + 9 <= l.size()) {
    bool both = true;
    for (size_t i = p + 5; i < p + 9; i++)
      if (l[i] == '%') both = false;
    if (both) {
      l.replace(p + 6, 3, text);
      fseek(f, 0, SEEK_SET);
      changed = fwrite(l.data(), 1, l.size(), f) == l.size();
      m.lifetime = uint16_t(v);
    }
  }
  s_fclose(f);
  patch_line(m.listpath, m.filename, 51, text, 3, "msetl", 2);
  if (!store_state().sel.userboard && m.type == 'B') patch_line("check.qxf", m.filename, 51, text, 3, "msetl", 2);
  return changed;
}

int markread(int unmark) {
  SessionContext* s = sess();
  if (!s) return 0;
  StoreState& st = store_state();
  MailHeader& m = st.mail;
  FILE* f = s_fopen(lower(m.filepath).c_str(), "sr+b");
  if (f) {
    std::string l;
    get_line(f, l, 400);
    get_line(f, l, 400);
    long p3 = ftell(f);
    get_line(f, l, 400);
    if (!unmark) {
      // Seven free dots are room for a six-letter call and its blank, so the call never runs over
      // the end of the line. 252 columns hold 36 such calls; when the list is full, further
      // readers are not entered.
      size_t run = l.find(".......");
      if ((" " + l).find(std::string(" ") + s->call + " ") == std::string::npos && run != std::string::npos) {
        std::string w = strformat("%s ", s->call);
        l.replace(run, w.size(), w);
        fseek(f, p3, SEEK_SET);
        fwrite(l.data(), 1, l.size(), f);
      }
    } else if (s->sysop) {
      // Taking back the mark clears the whole list for all readers, hence only for sysops. For
      // others only the index mark changes.
      l.assign(l.size(), '.');
      fseek(f, p3, SEEK_SET);
      fwrite(l.data(), 1, l.size(), f);
    }
    s_fclose(f);
  }
  if (st.sel.userboard && !strcmp(st.sel.name, s->call)) {
    int fd = s_open(m.listpath, "sr+b");
    if (fd >= 0) {
      int found = 0;
      seek_fname(fd, upper(m.filename).c_str(), &found, 1);
      if (found) {
        int64_t pos = lseek(fd, 0, SEEK_CUR);
        uint8_t c = 0;
        uint8_t want = unmark ? ' ' : 'R';
        // Written only when the column holds the exact opposite, so any other sign there is kept.
        if (pread_full(fd, &c, 1, pos + 22) && ((!unmark && c == ' ') || (unmark && c == 'R')) &&
            !pwrite_full(fd, &want, 1, pos + 22))
          emit_trace(2, "markread", "write index %s", m.listpath);
      }
      s_close(fd);
    }
  }
  return 1;
}

int change_address(const char* address) {
  SessionContext* s = sess();
  StoreState& st = store_state();
  MailHeader& m = st.mail;
  format_cut(m.at, sizeof m.at, "%.39s", address);
  bool in_file = st.sel.userboard || (s && (s->opt_plus & L('F')));
  char call[16];
  format_cut(call, sizeof call, "%.15s", m.at);
  cut_at(call, '.');
  // The index has six columns for the call, so a longer one cannot be stored.
  if (strlen(call) > 6) {
    emit_trace(2, "change_address", "call %s too long", call);
    return 0;
  }
  char padded[8];
  format_cut(padded, sizeof padded, "%-6s", call);
  // The index line must be there before anything is written, so that file
  // and index change together or not at all.
  int fd = s_open(m.listpath, "sr+b");
  if (fd < 0) {
    emit_trace(2, "change_address", "%s", m.listpath);
    return 0;
  }
  int found = 0;
  seek_fname(fd, m.filename, &found, 1);
  if (!found) {
    emit_trace(2, "change_address", "not found %s", m.filename);
    s_close(fd);
    return 0;
  }
  int64_t ipos = lseek(fd, 0, SEEK_CUR);
  char newb[13] = {};
  if (in_file) {
    FILE* f = s_fopen(lower(m.filepath).c_str(), "sr+b");
    if (!f) {
      s_close(fd);
      emit_trace(2, "change_address", "fopen %s", m.filepath);
      return 0;
    }
    std::string l;
    get_line(f, l, 400);
    size_t at = l.find(" @");
    bool changed = false;
    if (at != std::string::npos) {
      at += 2;
      std::string old = l.substr(at, 6);
      size_t e = old.find_first_of(". ");
      if (e != std::string::npos) old.resize(e);
      // Compares only the box calls up to the first dot or blank: another region behind the same
      // box does not count as a change and keeps the BID.
      changed = old != call;
      if (l.size() >= at + 24) {
        size_t dollar = l.find('$', at);
        std::string nat;
        // at is the first column after "@": a "$" 41 columns after the "@"
        // marks the 39-column address field.
        if (dollar != std::string::npos && dollar >= at + 40) {
          nat = strformat("%-39s", m.at);
        } else {
          std::string a = m.at;
          // An address too long for the narrow field is cut down to the bare call, as overwriting
          // further columns would destroy the field behind it.
          if (a.size() > 24) a = call;
          nat = strformat("%-24s", a.c_str());
        }
        l.replace(at, nat.size(), nat);
        if (at + nat.size() < l.size() && l[at + nat.size()] != ' ') l[at + nat.size()] = ' ';
      }
      if (m.type != 'B' && changed && l.find('$') != std::string::npos) {
        size_t d = l.find('$');
        std::string oldbid;
        size_t k = d + 1;
        while (k < l.size() && l[k] != ' ') oldbid += l[k++];
        format_cut(newb, sizeof newb, "%s", newbid());
        if (!oldbid.empty() && isalnum(static_cast<unsigned char>(oldbid[0])) && oldbid.size() == strlen(newb)) {
          l.replace(d + 1, oldbid.size(), newb);
          format_cut(m.bid, sizeof m.bid, "%s", newb);
        } else {
          newb[0] = 0;
        }
      }
    }
    std::string fl = m.fwdlist;
    fl.resize(168, '.');
    fseek(f, 0, SEEK_SET);
    fwrite(l.data(), 1, l.size(), f);
    fwrite("\r\n", 1, 2, f);
    fwrite(fl.data(), 1, fl.size(), f);
    s_fclose(f);
  }
  if (!pwrite_full(fd, padded, 6, ipos + 31) ||
      (newb[0] && !pwrite_full(fd, strformat("%-12s", newb).c_str(), 12, ipos + 38)))
    emit_trace(2, "change_address", "write index");
  s_close(fd);
  forward_service().queue("", 0, 0);
  return 1;
}

// Despite the name it needs the direction: with option U a held message is released, without it a
// free one is held. If the message is already in the wanted state nothing is written and 0
// returned.
int toggle_hold() {
  SessionContext* s = sess();
  MailHeader& m = store_state().mail;
  if (!parse_headerline()) return 0;
  bool u = s && (s->opt_plus & L('U'));
  int changed = 0;
  if (m.hold == '!' && !u) {
    m.hold = 'X';
    forward_service().add_hold("held by sysop", 0);
    changed = 1;
  } else if (m.hold != '!' && u) {
    m.hold = '!';
    // The route is worked out again on release, so that the queue call finds a current forward
    // list.
    forward_service().route(0, "", m.at, m.fwdlist);
    forward_service().queue("", 0, 1);
    changed = 1;
  }
  if (changed) writemailflags();
  return changed;
}

// Counts the replies: "Antenna" becomes "Re: Antenna", then "Re^2: Antenna", then "Re^3: Antenna".
// "Report" is no reply, as neither ':' nor '^' follows its first two letters. The digit loop stops
// early enough that a long number cannot overflow.
std::string reply_subject(const char* title) {
  std::string t = title;
  if (t.size() >= 3 && toupper(static_cast<unsigned char>(t[0])) == 'R' &&
      toupper(static_cast<unsigned char>(t[1])) == 'E') {
    if (t[2] == ':') return "Re^2:" + t.substr(3);
    if (t[2] == '^') {
      size_t k = 3;
      long n = 0;
      while (k < t.size() && isdigit(static_cast<unsigned char>(t[k])) && n < 100000) n = n * 10 + (t[k++] - '0');
      if (n > 0 && n < 1000) return strformat("Re^%ld", n + 1) + t.substr(k);
    }
  }
  return "Re: " + t;
}

// Builds a SEND line from the current message and passes it to reply_send, which works with the
// same store state and session fields. These are saved before and put back after, so a loop in
// mbchange can go on with the next message.
int mbreply(int comment) {
  SessionContext* sp = sess();
  if (!sp) return 0;
  SessionContext& s = *sp;
  StoreState& st = store_state();
  struct Saved {
    StoreState st;
    uint32_t plus, minus, eff;
    int kind;
    int32_t lo, hi;
    uint8_t set, ub;
    int lastnum;
    char lastboard[40];
  };
  Saved* sv = t_new<Saved>("repl");
  if (!sv) return 0;
  sv->st = st;
  sv->plus = s.opt_plus;
  sv->minus = s.opt_minusmask;
  sv->eff = s.opt_effective;
  sv->kind = s.opt_kind;
  sv->lo = s.range_lo;
  sv->hi = s.range_hi;
  sv->set = s.range_set;
  sv->ub = s.opt_userboard;
  sv->lastnum = s.last_read_number;
  memcpy(sv->lastboard, s.last_read_board, sizeof sv->lastboard);
  MailHeader& m = st.mail;
  FILE* f = s_fopen(lower(m.filepath).c_str(), "sr+b");
  if (f) {
    std::string l;
    get_line(f, l, 400);
    char fname[8];
    memcpy(fname, m.filename, sizeof fname);
    mbsend_parse_into(m, l.c_str(), 0);
    memcpy(m.filename, fname, sizeof fname);
    m.hold = m.prop = m.reply = '!';
    get_line(f, l);
    get_line(f, l);
    get_line(f, l, 79);
    s_fclose(f);
    std::string title = trim_right(l);
    std::replace(title.begin(), title.end(), '?', ' ');
    std::string line;
    if (comment) {
      // A comment goes to the board and address of the original with its requested lifetime: "TECH
      // @ EU #030 Re: Antenna". A reply goes to the sender as personal mail with the lifetime
      // userlife.
      line = m.to;
      if (m.at[0]) line += strformat(" @ %s", m.at);
      line += strformat(" #%3.3d", int(m.reqlife ? m.reqlife : m.lifetime));
    } else {
      m.type = 'P';
      line = strformat("%s #%3.3d", m.from, int(params.userlife));
    }
    std::string subject = reply_subject(title.c_str());
    line += strformat(" %.78s", subject.c_str());
    putf("%s%s\n", ms(Msg::TitlePrompt).c_str(), subject.c_str());
    char buf[200];
    format_cut(buf, sizeof buf, "%s", line.c_str());
    reply_send(buf, 0);
  }
  ConvMessage* conv = s.conv_head;
  // Must come before the flag is set below: m refers into st, and only now does it describe the
  // answered message again.
  st = sv->st;
  s.conv_head = conv;
  s.opt_plus = sv->plus;
  s.opt_minusmask = sv->minus;
  s.opt_effective = sv->eff;
  s.opt_kind = sv->kind;
  s.range_lo = sv->lo;
  s.range_hi = sv->hi;
  s.range_set = sv->set;
  s.opt_userboard = sv->ub;
  s.last_read_number = sv->lastnum;
  memcpy(s.last_read_board, sv->lastboard, sizeof sv->lastboard);
  t_delete(sv);
  s.msgs_sent++;
  if (parse_headerline()) {
    if (m.type == 'P' && !strcmp(m.to, s.call)) m.reply = '1';
    writemailflags();
  }
  return 1;
}

// Returns 1 only if a temporary board was taken out of the board table. A normal board may lose
// its directory too, but stays in the table and gives 0.
int rmemptydir(const char* directory) {
  std::string d = lower(directory ? directory : "");
  if (d.size() > 40 || d.empty() || d.back() == '/') {
    emit_trace(2, "rmemptydir", "format %s", d.c_str());
    return 0;
  }
  DIR* dir = opendir(d.c_str());
  if (!dir) return 0;
  int files = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.' && strlen(e->d_name) == 7) files++;
  closedir(dir);
  if (files) return 0;
  unlink((d + "/list.qxf").c_str());
  // rmdir does nothing to a directory that still holds other files, so its result is not needed.
  rmdir(d.c_str());
  size_t p = d.find("tmp/");
  if (p == std::string::npos) return 0;
  std::string board = upper(d.substr(p));
  if (rmboard(board.c_str()) == 0) return 1;
  emit_trace(2, "rmemdir", "%s rmboard", board.c_str());
  return 0;
}

// ---------------------------------------------------------------------------
// Changing commands

int mbchange(SessionContext& s, char* args, int action, int verbose) {
  note_function("mbchange");
  StoreState& st = store_state();
  // The separator divides the board from the new value: "TECH 3-5 #20" gives board TECH, range 3
  // to 5 and value 20. Without it the first word is the board and the rest the value.
  char sep = action == CH_FORWARD ? '@' : action == CH_TRANSFER ? '>' : '#';
  parse_range(s, args);
  parse_options(s, args);
  char search[40] = {};
  bool searching = getquoted(args, search, 30) != 0;
  bool range_or_search = s.range_set || searching;
  upcase(args);
  char* a = skip_blanks(args);
  std::string boardpart, value;
  char* sp = strchr(a, sep);
  if (sp) {
    boardpart.assign(a, size_t(sp - a));
    value = sp + 1;
  } else {
    char w[40];
    char* r = getword(a, w, 39);
    boardpart = w;
    value = skip_blanks(r);
  }
  while (!value.empty() && value[0] == ' ') value.erase(0, 1);
  // Drops a separator still standing in front of the value.
  if (!value.empty() && value[0] == sep) {
    value.erase(0, 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
  }
  while (!value.empty() && value.back() == ' ') value.pop_back();
  {
    size_t b = boardpart.find_first_not_of(' ');
    boardpart = b == std::string::npos ? "" : boardpart.substr(b);
    size_t e = boardpart.find(' ');
    if (e != std::string::npos) boardpart.resize(e);
  }
  if (action == CH_FORWARD && !value.empty()) {
    if (value.size() > 39) value.resize(38);
    format_cut(st.mail.at, sizeof st.mail.at, "%s", value.c_str());
    // Done once before the loop, as all messages of this command go to the same place. The router
    // may alter the address, so value is taken back from it.
    int r = forward_service().route(0, boardpart.c_str(), st.mail.at, st.mail.fwdlist);
    if (r == 0) {
      if (verbose) putf(ms(Msg::NoRouteTo), st.mail.at);
      return 0;
    }
    value = st.mail.at;
    if (st.mail.fwdlist.size() < size_t(FWDLIST_LEN)) st.mail.fwdlist.resize(FWDLIST_LEN, '.');
  }
  if (value.size() > 60) value.resize(60);
  std::string board = boardpart;
  int32_t lo = s.range_lo, hi = s.range_hi;
  if (!range_or_search) {
    // Without a range or search only the message read last can be meant. A board name alone does
    // not say which message, so the user is asked.
    if (s.last_read_number == 0 || !board.empty()) {
      if (verbose) putf("%s", ms(Msg::WhichMessage).c_str());
      return 0;
    }
    lo = hi = s.last_read_number;
    board = s.last_read_board;
  }
  if (board.empty()) board = s.board[0] ? s.board : s.call;
  int done = 0;
  int fd = preparedir(board.c_str(), 1);
  if (fd >= 0) {
    format_cut(s.board, sizeof s.board, "%.29s", st.sel.fullname);
    if (!listed_translate(fd, lo, hi)) {
      s_close(fd);
      return 0;
    }
    long n = long(fd_size(fd) / INDEX_LINE);
    if (lo == 0) {
      // Range "last hi messages": with 10 lines and hi = 3 this gives 8 to 10. The lower bound of
      // 1 covers requests for more messages than there are.
      lo = int32_t(std::max<long>(1, n - hi + 1));
      hi = int32_t(n);
    }
    if (hi < 0 || hi > n) hi = int32_t(n);
    BoardSelection sel = st.sel;
    for (long i = lo; i <= hi; i++) {
      yield_wait(1);
      uint8_t b[INDEX_LINE];
      if (!pread_full(fd, b, INDEX_LINE, int64_t(i - 1) * INDEX_LINE)) break;
      if (searching && !contains_nocase(b, 126, search)) continue;
      // The actions open the same index themselves. As fd is -1 from here on, the returns inside
      // the switch leave nothing open.
      s_close(fd);
      fd = -1;
      st.sel = sel;
      MailHeader& m = st.mail;
      // readindexline fills m anew; the forward list from the router has to survive it, since
      // change_address writes it into the file.
      std::string fwd = m.fwdlist;
      readindexline(b, m);
      m.fwdlist = fwd;
      std::string fp = mask_path(sel.mask, m.filename, "mbchange");
      format_cut(m.filepath, sizeof m.filepath, "%s", fp.c_str());
      format_cut(m.listpath, sizeof m.listpath, "%s/list.qxf", sel.dir);
      bool erased = b[14] != '>';
      if (may_act() || action == CH_REPLY || action == CH_COMMENT) {
        switch (action) {
          case CH_ERASE:
            // markerased gives true or false, so done counts only messages whose file was really
            // changed.
            if (!erased) done += markerased((s.opt_plus & L('F')) ? 'K' : 'E', 0, 0);
            break;
          case CH_UNERASE:
            if (erased) done += markerased(' ', 1, 0);
            break;
          case CH_FORWARD:
            if (value.empty()) {
              if (verbose) putf("%s", ms(Msg::ForwardWhere).c_str());
              return 0;
            }
            // Personal mail needs a valid box address unless it is for SYSOP. Held messages are
            // passed over, except with option H, which first releases them.
            if (!erased && (m.type == 'B' || boxaddress_ok(value.c_str()) == 1 || !strcmp(m.to, "SYSOP")) &&
                (m.hold == '!' || (s.opt_plus & L('H')))) {
              format_cut(m.at, sizeof m.at, "%.39s", value.c_str());
              if (s.opt_plus & L('H')) {
                m.hold = '!';
                writemailflags();
              }
              if (change_address(value.c_str())) done++;
            }
            break;
          case CH_TRANSFER: {
            if (value.empty()) {
              if (verbose) putf("%s", ms(Msg::TransferWhere).c_str());
              return 0;
            }
            // The target is parsed into a copy and looked up on trial. selectboard changes the
            // shared selection, so the state is put back before the transfer itself.
            MailHeader probe = m;
            mbsend_parse_into(probe, value.c_str(), 2);
            StoreState save = st;
            int r = selectboard(probe.board, s.sysop);
            bool ok = r != 0 && (s.sysop || strlen(probe.board) > 1);
            st = save;
            if (!ok) {
              putf(ms(Msg::BoardNotForYou), probe.to);
              return 0;
            }
            int t = mbtransfer(value.c_str());
            if (t == 0) {
              putf(ms(Msg::TransferFailed), probe.to);
              return 0;
            }
            // Only result 1 counts as done; any other nonzero result lets the loop go on
            // uncounted.
            if (t == 1) done++;
            break;
          }
          case CH_SETLIFETIME: {
            if (value.empty()) {
              if (verbose) putf("%s", ms(Msg::GiveLifetime).c_str());
              return 0;
            }
            int16_t d = int16_t(atoi(value.c_str()));
            if (value[0] == '-' || d < 0) {
              putf("Lifetime must be 0...999, not %s\n", value.c_str());
              return 0;
            }
            if (!erased) {
              marklifetime(d);
              done++;
            }
            break;
          }
          case CH_REPLY:
            done += mbreply(0);
            break;
          case CH_COMMENT:
            done += mbreply(1);
            break;
          case CH_UNREAD:
            if (b[22] == 'R') {
              markread(1);
              done++;
            }
            break;
          case CH_HOLD:
            done += toggle_hold();
            break;
          default:
            break;
        }
      } else {
        // Ends the command if the first messages met belong to someone else. Once something was
        // done, foreign messages in the range are skipped silently.
        if (!done) {
          if (verbose) putf("%s", ms(Msg::OnlyOwnMessages).c_str());
          return 0;
        }
      }
      yield_wait(1);
      fd = s_open(lower(std::string(sel.dir) + "/list.qxf").c_str(), "srb");
      if (fd < 0) break;
      if (check_abort()) break;
    }
  }
  if (fd >= 0) s_close(fd);
  if (verbose) {
    if (action == CH_HOLD) {
      if (done == 1) putf("%s", ms(Msg::OneHeld).c_str());
      else if (done > 1) putf(ms(Msg::MessagesHeld), done);
    } else if (action != CH_REPLY && action != CH_COMMENT) {
      std::string word;
      switch (action) {
        case CH_ERASE: word = ms(Msg::ActionErased).c_str(); break;
        case CH_UNERASE: word = ms(Msg::ActionUnerased).c_str(); break;
        case CH_FORWARD: word = ms(Msg::ActionForwarded).c_str(); break;
        case CH_TRANSFER: word = ms(Msg::ActionTransferred).c_str(); break;
        case CH_SETLIFETIME: word = ms(Msg::ActionNewLifetime).c_str(); break;
        default: word = "unread"; break;
      }
      if (done == 1) putf(ms(Msg::OneMessageAction), word.c_str());
      else if (done > 1) putf(ms(Msg::MessagesAction), done, word.c_str());
    }
    if (!done) putf("%s", ms(Msg::NoMatchingMessage).c_str());
  }
  return done;
}

// ---------------------------------------------------------------------------
// Commands

void cmd_read(SessionContext& s, char* args) {
  // The TELL activity is kept, because mbread looks at it to stop after a single message.
  if (s.activity_code != ACT_TELL) s.activity_code = ACT_READ;
  s.opt_kind = OK_IREAD;
  mbread(s, args, 0);
}

void cmd_header(SessionContext& s, char* args) {
  if (s.activity_code != ACT_TELL) s.activity_code = ACT_READ;
  s.opt_kind = OK_IREAD;
  mbread(s, args, 1);
}

void cmd_next(SessionContext& s, char* args) {
  if (s.activity_code != ACT_TELL) s.activity_code = ACT_READ;
  s.opt_kind = OK_IREAD;
  parse_options(s, args);
  int n = s.last_read_number + 1;
  if ((s.opt_plus & L('R')) && s.last_read_number > 1) n = s.last_read_number - 1;
  // Stored before reading, so the number moves on even if nothing can be shown there. The next
  // call thus gets past an erased message.
  s.last_read_number = n;
  char line[64];
  format_cut(line, sizeof line, "%s %d", s.last_read_board[0] ? s.last_read_board : s.board, n);
  mbread(s, line, 0);
}

void cmd_erase(SessionContext& s, char* args) { mbchange(s, args, CH_ERASE, 1); }
void cmd_unerase(SessionContext& s, char* args) { mbchange(s, args, CH_UNERASE, 1); }
void cmd_forward(SessionContext& s, char* args) { mbchange(s, args, CH_FORWARD, 1); }
void cmd_transfer(SessionContext& s, char* args) { mbchange(s, args, CH_TRANSFER, 1); }
void cmd_setlifetime(SessionContext& s, char* args) { mbchange(s, args, CH_SETLIFETIME, 1); }
void cmd_unread(SessionContext& s, char* args) { mbchange(s, args, CH_UNREAD, 1); }
void cmd_hold(SessionContext& s, char* args) { mbchange(s, args, CH_HOLD, 1); }

void cmd_reply(SessionContext& s, char* args) {
  s.activity_code = ACT_SEND;
  // Without arguments the answer refers to the message read last, so there must be one.
  if (!*skip_blanks(args) && !s.last_read_number) {
    putf("%s", ms(Msg::NoMessageToAnswer).c_str());
    return;
  }
  mbchange(s, args, CH_REPLY, 1);
}

void cmd_comment(SessionContext& s, char* args) {
  s.activity_code = ACT_SEND;
  if (!*skip_blanks(args) && !s.last_read_number) {
    putf("%s", ms(Msg::NoMessageToAnswer).c_str());
    return;
  }
  mbchange(s, args, CH_COMMENT, 1);
}

}  // namespace qb
