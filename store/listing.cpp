/*
 * Answers the DIR, LIST and CD commands: it turns a command line into options, a number range, a
 * start time and a search pattern, and prints the matching index lines of one or more boards.
 * dircmd picks the kind of listing; listsince and dmusers call listboard once per board, and
 * listboard sends each line that passes its tests through listhead, listline and listed_note.
 * Range and options travel in the session, while ListState carries start time, pattern, forced
 * options and counters from board to board. The newest-message time in each board entry lets
 * listsince pass over boards without opening their index.
 */
#include "store/listing.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/fwdservice.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/pattern.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/userquery.h"
#include "db/users.h"
#include "store/board.h"
#include "store/filters.h"
#include "store/mailfile.h"
#include "store/safefile.h"
#include "store/storeservices.h"

namespace qb {

namespace {

constexpr uint32_t L(char c) { return opt_bit(c); }

// Set by the first board_newest_load and cleared by board_newest_reset; it guards the pass over
// the table, not the times in it.
bool newest_loaded = false;

std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  return s;
}

// Cuts a fixed-width field to its first word: leading blanks go, and the text ends at the next
// blank or comma, so "  AB, C" gives "AB".
std::string field(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && s[0] == ' ') s.erase(0, 1);
  size_t e = s.find_first_of(" ,");
  if (e != std::string::npos) s.resize(e);
  return s;
}

// Counts whole lines only: a file of 300 bytes gives 2, and a torn third line is left out. A size
// that cannot be read counts as 0.
long index_lines(int fd) {
  int64_t n = fd_size(fd);
  return n < 0 ? 0 : long(n / INDEX_LINE);
}

SessionContext* sess() { return current ? current->session : nullptr; }

// Main board of a board path.
std::string main_of(const char* path) {
  std::string p = path;
  size_t sl = p.find('/');
  return sl == std::string::npos ? p : p.substr(0, sl);
}

}  // namespace

// ---------------------------------------------------------------------------
// Board filter

int filter_hides(const char* filter, const char* key) {
  // An empty filter or key hides nothing.
  if (!filter || !*filter || !key || !*key) return 0;
  std::string f = filter;
  // Blanks around both filter and key make the search match whole words: key "DX" becomes " DX "
  // and is not found in " DXNEWS ".
  if (f[0] != ' ') f = " " + f;
  if (f.back() != ' ') f += ' ';
  // A filter that starts with '-' is turned round: it names what may be shown, and every other key
  // is hidden. The size test is for a filter of a single blank, which gets no padding and has no
  // second character.
  bool only = f.size() > 1 && f[1] == '-';
  std::string k = " " + std::string(key) + " ";
  for (char& c : k) c = char(toupper(static_cast<unsigned char>(c)));
  for (char& c : f) c = char(toupper(static_cast<unsigned char>(c)));
  bool found = f.find(k) != std::string::npos;
  return only ? !found : found;
}

// Tests a line by up to three keys: the sender as "<CALL", the field at byte 31 as "@CALL", and
// the board name as it stands.
int filter_hides_line(const char* filter, const IndexLine& line) {
  if (!filter || !*filter) return 0;
  std::string trimmed = filter;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  while (!trimmed.empty() && trimmed[0] == ' ') trimmed.erase(0, 1);
  // A lone "-" counts as no filter here; otherwise it would be a show-only list without names and
  // hide every line.
  if (trimmed.empty() || trimmed == "-") return 0;
  bool only = filter[0] == ' ' ? filter[1] == '-' : filter[0] == '-';
  std::string from = "<" + field(line.b + 8, 6);
  std::string at = "@" + field(line.b + 31, 6);
  std::string board = field(line.b + 15, 8);
  // In this mode filter_hides returns 1 for a key that is not named, so the line is hidden only
  // when all three are missing. With "- <N0CALL" a line from N0CALL stays visible whatever its
  // board.
  if (only) {
    // Shown only when one of the keys is named.
    return filter_hides(filter, from.c_str()) && filter_hides(filter, at.c_str()) &&
           filter_hides(filter, board.c_str());
  }
  // In the normal mode the board name is not tested; listsince drops whole boards by name before
  // it opens them.
  return filter_hides(filter, from.c_str()) || filter_hides(filter, at.c_str()) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// List line

char list_status(const MailHeader& m, bool userboard) {
  // Later tests overwrite earlier ones, so the order is the ranking: an erase mark wins over hold,
  // hold over a reply, a reply over read, and read over the plain user board sign. For hold and
  // erase '!' means not set.
  char c = userboard ? ')' : ' ';
  if (m.read_by_addressee) c = 'R';
  if (m.reply == '1') c = 'r';
  if (m.hold != '!') c = 'H';
  if (m.erase != '!') c = m.erase;
  return c;
}

namespace {

// The list line is laid out by hand in a buffer: a listing formats
// thousands of lines. Every column is bounded (the fields come from fixed
// widths of the index line), so the buffer cannot run over.
struct LineOut {
  char b[400];
  size_t n = 0;
  void ch(char c) { b[n++] = c; }
  void text(const char* s, size_t limit) {
    // strnlen stops at the limit, so a field that fills its array without a closing zero is not
    // read past its end.
    size_t k = strnlen(s, limit);
    memcpy(b + n, s, k);
    n += k;
  }
  // "%-*s" of a field of at most limit characters.
  void left(const char* s, size_t width, size_t limit) {
    // The width only pads and the limit only cuts: text longer than the width but within the limit
    // is printed whole and moves the later columns right.
    size_t at = n;
    text(s, limit);
    while (n - at < width) b[n++] = ' ';
  }
  // "%*lu"; with negative a minus sign before the digits ("%*ld").
  void number(unsigned long long u, size_t width, bool negative = false) {
    char d[24];
    size_t k = 0;
    // The digits are collected from the last to the first and written out backwards; running the
    // loop at least once makes 0 print as "0". The minus sign counts toward the width: -5 in width
    // 4 collects "5-", adds two blanks and gives "  -5".
    do {
      d[k++] = char('0' + u % 10);
      u /= 10;
    } while (u);
    if (negative) d[k++] = '-';
    for (size_t i = k; i < width; i++) b[n++] = ' ';
    while (k) b[n++] = d[--k];
  }
  void signed_number(long long v, size_t width) {
    // Negating in unsigned arithmetic gives the right magnitude even for the smallest long long,
    // which has no positive counterpart.
    number(v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v, width, v < 0);
  }
};

}  // namespace

void listline_append(std::string& out, long number, const IndexLine& line, uint32_t o, bool userboard,
                     int dirformat, bool kilo) {
  // Appends to out without clearing it. The columns come in a fixed order, whatever the order in
  // which the options were given, and list_column_heading has to follow the same order.
  MailHeader m;
  int64_t t = readindexline(line, m);
  LineOut w;
  w.signed_number(number, 4);   // "%4ld"
  if (o & L('K')) {
    w.ch(list_status(m, userboard));
    w.ch(' ');
  } else {
    w.ch(' ');
  }
  if (o & L('A')) {
    w.left(m.from, 6, sizeof m.from);
    w.ch(' ');
  }
  if (o & L('E')) {
    w.ch('>');
    w.ch(' ');
    w.left(m.to, 8, sizeof m.to);
    w.ch(' ');
  }
  if (o & L('D')) {
    w.text(format_date(t, 8 * dirformat + ((o & L('Y')) ? 1 : 0)), 63);
    w.ch(' ');
  }
  if (o & L('T')) {
    w.left(format_date(t, 3), 5, 5);   // "%-5.5s"
    w.ch(' ');
  }
  if (o & L('Z')) {
    w.number(m.lines, 4);
    w.ch(' ');
  }
  if (o & L('B')) {
    // A size of 1000000 prints as "  976k": five places and the letter fill the same six columns
    // as the plain byte count.
    if (kilo && m.size > 999999) {
      w.number((unsigned long)(m.size / 1024), 5);
      w.ch('k');
    } else {
      w.number((unsigned long)m.size, 6);   // "%6lu" of the size widened
    }
    w.ch(' ');
  }
  if (o & L('I')) {
    w.ch('$');
    w.left(m.bid, 12, sizeof m.bid);
    w.ch(' ');
  }
  if (o & L('L')) {
    w.ch('#');
    // The number is written with no width and padded behind, which aligns it left: 7 becomes "7
    // ".
    size_t at = w.n;
    w.signed_number(m.reqlife, 0);   // "%-3d"
    while (w.n - at < 3) w.ch(' ');
    w.ch(' ');
  }
  if (o & L('F')) {
    w.left(m.via, 6, sizeof m.via);
    w.ch(' ');
    // With M as well, the '@' is left to the next block, which puts the m.at field behind it.
    if (!(o & L('M'))) {
      w.ch('@');
      w.ch(' ');
    }
  }
  if (o & L('M')) {
    w.ch('@');
    w.left(m.at, 6, sizeof m.at);
    w.ch(' ');
  }
  if (o & L('X')) w.ch(' ');
  if (o & L('P')) {
    const char flags[7] = {m.type, m.hold, m.prop, m.reply, m.cont, m.erase, ' '};
    memcpy(w.b + w.n, flags, 7);
    w.n += 7;
  }
  if (o & L('W')) {
    // The title gets what is left up to column 74: after 50 characters it may take 24, and with 74
    // or more used it is dropped.
    long room = 74 - long(w.n);
    if (room > 0) w.text(m.title, size_t(room));
  }
  while (w.n && (w.b[w.n - 1] == ' ' || w.b[w.n - 1] == 0)) w.n--;
  // The newline goes on after the trailing blanks and zeros are stripped, so lines end at their
  // last visible character.
  w.ch('\n');
  out.append(w.b, w.n);
}

std::string listline_text(long number, const IndexLine& line, uint32_t o, bool userboard, int dirformat,
                          bool kilo) {
  std::string s;
  listline_append(s, number, line, o, userboard, dirformat, kilo);
  return s;
}

void listline(long number, const IndexLine& line) {
  SessionContext* s = sess();
  if (!s) return;
  // Sessions whose uplink is "POP3" get the full byte count, however large; the others get the
  // short "k" form from 1000000 bytes up.
  bool kilo = strcmp(s->uplink, "POP3") != 0;
  // Kept between calls so that its storage is reused and a long listing need not allocate for each
  // line; it must be cleared before every use.
  static std::string text;
  text.clear();
  listline_append(text, number, line, s->opt_effective, store_state().sel.userboard, s->user.dirformat, kilo);
  puts_text(text.c_str());
}

// Mirrors the column order of listline_append, with blanks to line the words up, so a column
// changed there needs the same change here. The flags of option P have no heading.
std::string list_column_heading(uint32_t o) {
  std::string h = "  ";
  h += ms(Msg::ColNumber).c_str();
  if (o & L('K')) h += " ";
  if (o & L('A')) h += ms(Msg::ColFrom).c_str();
  if (o & L('E')) {
    h += "  ";
    h += ms(Msg::ColTo).c_str();
  }
  if (o & L('D')) {
    h += ms(Msg::ColDate).c_str();
    if (o & L('Y')) h += "   ";
  }
  if (o & L('T')) h += ms(Msg::ColTime).c_str();
  if (o & L('Z')) h += ms(Msg::ColLines).c_str();
  if (o & L('B')) {
    h += " ";
    h += ms(Msg::ColBytes).c_str();
  }
  if (o & L('I')) h += ms(Msg::ColBid).c_str();
  if (o & L('L')) {
    h += ms(Msg::ColLife).c_str();
    h += " ";
  }
  if (o & (L('F') | L('M'))) {
    h += ms(Msg::ColVia).c_str();
    h += "  ";
  }
  if (o & L('X')) h += " ";
  if (o & L('W')) h += ms(Msg::ColTitle).c_str();
  return trim_right(h) + "\n";
}

namespace {

// Description of a board from "boardinf.qxf" ("" none).
std::string board_description(const char* own) {
  FILE* f = s_fopen("boardinf.qxf", "srt");
  if (!f) return "";
  char buf[128];
  std::string out;
  size_t n = strlen(own);
  while (fgets(buf, sizeof buf, f)) {
    strip_crlf(buf);
    char* p = buf;
    while (*p == ' ') p++;
    // The name is compared without regard to case and must be followed by a blank, so "DX" does
    // not pick up the line of "DXNEWS". The first match wins.
    if (n && !strncasecmp(p, own, n) && p[n] == ' ') {
      p += n;
      while (*p == ' ') p++;
      out = p;
      break;
    }
  }
  s_fclose(f);
  return out;
}

}  // namespace

// Returns 0 when the board is not to be listed at all, which makes listboard stop before its first
// line. With option H no heading is printed but the result is 1, so the lines still come.
int listhead(ListState& ls) {
  SessionContext* s = sess();
  if (!s) return 1;
  StoreState& st = store_state();
  uint32_t o = s->opt_effective;
  const BoardSelection& sel = st.sel;
  std::string head = strformat(ms(Msg::BoardHeading), sel.fullname);
  if (sel.userboard) {
    user_t u;
    int known = loaduser(sel.name, u, 0);
    const char* home = known ? u.mybbs : "";
    if (*home) {
      // N: user boards at home in this box need no heading.
      if ((o & L('N')) && known && !strcasecmp(callpart(home), params.boxcall)) return 0;
      head += strformat(" %c %s", known ? '@' : '?', home);
    }
  }
  if (o & L('H')) return 1;
  std::string desc = sel.userboard ? "" : board_description(sel.name);
  // With altboardinfo the description shares the line with the board name; otherwise it gets a
  // line of its own below.
  if (params.altboardinfo && !desc.empty()) {
    puts_text(head.c_str());
    putf(" - %s", desc.c_str());
    putf(":\n");
  } else {
    puts_text(head.c_str());
    putf(":\n");
    if (!desc.empty()) putf("%s\n", desc.c_str());
  }
  (void)ls;
  if (o & L('J')) puts_text(list_column_heading(o).c_str());
  newline_pad(s->user.lf);
  return 1;
}

// ---------------------------------------------------------------------------
// Newest-message times

void board_newest_reset() { newest_loaded = false; }

// Index lines are in file-name order and the name holds the time, so the first seven bytes of the
// last line give the newest message. A missing, empty or unreadable index gives -1, which differs
// from 0, the value of a board not looked at yet.
void board_newest_fill(BoardEntry& e) {
  std::string list = board_dir(e.path) + "/list.qxf";
  int fd = s_open(list.c_str(), "srb");
  if (fd < 0) {
    e.newest = -1;
    return;
  }
  long n = index_lines(fd);
  uint8_t b[8] = {};
  if (n > 0 && pread_full(fd, b, 7, int64_t(n - 1) * INDEX_LINE)) {
    char name[8];
    memcpy(name, b, 7);
    name[7] = 0;
    e.newest = int32_t(f2time(name));
  } else {
    e.newest = -1;
  }
  s_close(fd);
}

// Runs once until the next board_newest_reset, and even then fills only entries that are still 0;
// times set by listboard, dirboards or board_touch stay.
void board_newest_load() {
  if (newest_loaded) return;
  newest_loaded = true;
  for (auto& e : board_table())
    if (!e.newest) board_newest_fill(e);
}

// The given time replaces the old one without comparison; a name not in the table is ignored.
void board_touch(const char* own_name, int64_t t) {
  int r = board_find(own_name);
  if (r >= 0) board_table()[size_t(r)].newest = int32_t(t);
}

// ---------------------------------------------------------------------------
// One board

int listboard(const char* board, bool single, ListState& ls) {
  // Returns 1 when at least one line was shown. With single set, an empty result is explained to
  // the user; in a listing of several boards such a board passes silently.
  SessionContext* sp = sess();
  if (!sp) return 0;
  SessionContext& s = *sp;
  StoreState& st = store_state();
  // These two counters explain an empty result of this board, so they start afresh; ls.shown runs
  // on over all boards.
  ls.hidden_read = ls.pattern_miss = 0;
  int fd = preparedir(board, single ? 1 : 0);
  if (st.sel.result == 0) return 0;
  s.opt_userboard = st.sel.userboard ? 1 : 0;
  // Forced options are added after the mask, so they hold even when the user switched them off or
  // allowed lacks them.
  uint32_t o = (effective_options(s, s.opt_kind & ~1) & ls.allowed) | ls.forced;
  s.opt_effective = o;
  // User boards get no row, as the newest time is kept only for entries of the board table.
  int row = st.sel.userboard ? -1 : board_find(st.sel.name);
  BoardEntry* be = row >= 0 ? &board_table()[size_t(row)] : nullptr;
  if (fd < 0) {
    if (be) be->newest = -1;
    if (single) putf("%s", ms(Msg::NoMessages).c_str());
    return 0;
  }
  long total = index_lines(fd);
  listed_begin();
  // The index is open anyway, so the newest time in the table is brought up to date from its last
  // line.
  if (be && total > 0) {
    uint8_t b[8] = {};
    if (pread_full(fd, b, 7, int64_t(total - 1) * INDEX_LINE)) {
      char name[8];
      memcpy(name, b, 7);
      name[7] = 0;
      be->newest = int32_t(f2time(name));
    }
  }
  long first = 0;   // index of the first line to look at
  // A negative range_hi means no upper bound. With range 5 to 10 and 8 lines, first becomes 4 and
  // end 8, which shows numbers 5 to 8.
  long end = s.range_hi < 0 ? total : std::min<long>(total, s.range_hi);
  if (ls.start) {
    int found = 0;
    const char* code = timecode(ls.start);
    char key[8];
    format_cut(key, sizeof key, "%s", code);
    for (char* c = key; *c; c++) *c = char(toupper(static_cast<unsigned char>(*c)));
    // Whether the name exists does not matter: the handle is left at that line or the first later
    // one. A position of 1280 gives first = 10, shown as number 11. A start time takes precedence
    // over a number range.
    seek_fname(fd, key, &found, 0);
    first = long(lseek(fd, 0, SEEK_CUR) / INDEX_LINE);
    end = total;
    if (first >= total) {
      s_close(fd);
      if (single) putf("%s", ms(Msg::NoMessages).c_str());
      return 0;
    }
  } else if (s.range_lo > 0) {
    if (total < s.range_lo) {
      s_close(fd);
      if (single) putf("%s", ms(Msg::NoMessages).c_str());
      return 0;
    }
    first = s.range_lo - 1;
  } else {
    // An upper bound alone counts back from the end: 5 means the last five lines that are not
    // erased, or simply the last five with option V. If there are fewer, the listing starts at the
    // first line. End must go back to total, since it was cut to range_hi above.
    long m = s.range_hi < 0 ? total : s.range_hi;
    if (seek_nth_from_end(fd, m) == 1) first = long(lseek(fd, 0, SEEK_CUR) / INDEX_LINE);
    else first = 0;
    end = total;
  }
  // Read lock of another user's board.
  int readlock = 0;
  bool other = st.sel.userboard && strcmp(st.sel.name, s.call);
  if (other) {
    // An owner without a user record counts as having no read lock.
    user_t owner;
    readlock = loaduser(st.sel.name, owner, 0) ? owner.readlock : 0;
    if (readlock != 1 && s.user.rlimit) readlock = 1;
  }
  SearchPattern pat;
  bool with_pattern = ls.pattern[0] != 0;
  if (with_pattern) pattern_compile(pat, ls.pattern);
  long listed = 0;
  uint8_t buf[INDEX_LINE * 32];
  long bufstart = -1, bufcount = 0;
  for (long i = first; i < end; i++) {
    // Lines are read 32 at a time. A short read only shrinks bufcount to the whole lines received,
    // and the next index beyond them triggers a new read; less than one line ends the listing.
    if (i < bufstart || i >= bufstart + bufcount) {
      long want = std::min<long>(32, end - i);
      int64_t got = pread(fd, buf, size_t(want) * INDEX_LINE, int64_t(i) * INDEX_LINE);
      if (got < INDEX_LINE) break;
      bufstart = i;
      bufcount = long(got / INDEX_LINE);
    }
    IndexLine line;
    memcpy(line.b, buf + (i - bufstart) * INDEX_LINE, INDEX_LINE);
    // Asked before the filters, so the user can also stop a long search that finds nothing.
    if (check_abort()) break;
    if (with_pattern) {
      // The pattern is matched against the raw text of the index line, not the printed one, so it
      // also finds values in columns the user has switched off.
      std::string text(reinterpret_cast<const char*>(line.b), 126);
      text = trim_right(text) + "\n";
      if (!pattern_match(pat, text.c_str())) {
        ls.pattern_miss++;
        continue;
      }
    }
    // In another user's board, readlock 1 leaves visible the lines sent by the session's own call
    // and those with 'R' at byte 22; any other nonzero value leaves only the former. Sysops skip
    // this test.
    if (other && readlock && !s.sysop) {
      std::string from = field(line.b + 8, 6);
      bool mine = from == s.call;
      if (!mine && !(readlock == 1 && line.b[22] == 'R')) continue;
    }
    bool usermail = st.sel.userboard;
    if ((o & L('G')) && usermail && line.b[22] == 'R') {
      // Counted so that an otherwise empty listing can say that read mails were hidden.
      ls.hidden_read++;
      continue;
    }
    // Lines without '>' at byte 14 appear only with option V.
    if (!(o & L('V')) && line.b[14] != '>') continue;
    if (o & L('P')) {
      if (line.b[60] != '|' || line.b[62] == '!') continue;
    }
    // The user's reject list does not apply to a search or to user boards.
    if (!with_pattern && !st.sel.userboard && filter_hides_line(s.user.reject, line)) continue;
    // The heading waits for the first line that passes all tests, so a board with nothing to show
    // leaves no bare heading.
    if (listed == 0) {
      bool skip_head = false;
      if (!single && !st.sel.userboard) {
        // In a listing of several boards, neighbours under one main board share a heading: after
        // "MAIN/A" the lines of "MAIN/B" follow without a new one.
        std::string mainb = main_of(st.sel.fullname);
        if (ls.lastmain[0] && mainb == ls.lastmain) skip_head = true;
        format_cut(ls.lastmain, sizeof ls.lastmain, "%s", mainb.c_str());
      }
      if (!skip_head && !listhead(ls)) break;
    }
    listline(i + 1, line);
    // Must get the same number as the line just printed, because listed_translate later maps the
    // numbers the user saw.
    listed_note(i + 1, line.b);
    listed++;
    ls.shown++;
  }
  s_close(fd);
  if (listed == 0 && single) {
    if (st.sel.userboard) {
      user_t u;
      if (loaduser(st.sel.name, u, 0) && u.mybbs[0]) putf("%s @ %s\n", st.sel.name, u.mybbs);
      else putf("%s @ ???\n", st.sel.name);
    }
    // Hidden read mails are named first, then a missed pattern; only when neither occurred is the
    // board reported as having no messages.
    if (ls.hidden_read) putf("%s", ms(Msg::ReadMailsHidden).c_str());
    else if (ls.pattern_miss) putf("%s", ms(Msg::NoMatchingMessage).c_str());
    else putf("%s", ms(Msg::NoMessages).c_str());
  }
  return listed > 0;
}

// ---------------------------------------------------------------------------
// All boards

void listsince(ListState& ls) {
  SessionContext* sp = sess();
  if (!sp) return;
  SessionContext& s = *sp;
  ls.multi = true;
  if (ls.start) putf(ms(Msg::MessagesSince), format_date(ls.start, 12));
  if (ls.pattern[0]) putf(ms(Msg::SearchPattern), ls.pattern);
  // Needed before the loop, which decides by e.newest whether a board is worth opening.
  board_newest_load();
  auto& t = board_table();
  for (size_t i = 0; i < t.size(); i++) {
    BoardEntry& e = t[i];
    // 0 means the time is not known, so the board is opened to be sure; a negative value means no
    // messages. With a start time of 0 only the latter are passed over.
    if (e.newest != 0 && (e.newest < 0 || e.newest < ls.start)) continue;
    if (!ls.pattern[0] && filter_hides(s.user.reject, e.own())) continue;
    // listboard reads its range from the session, so it is cleared before each board.
    reset_range(s);
    char path[20];
    format_cut(path, sizeof path, "%s", e.path);
    listboard(path, false, ls);
    if (check_abort()) break;
  }
  if (ls.shown == 0) putf("%s", ms(Msg::NoNewMessages).c_str());
}

void dirboards(const char* pattern_in) {
  SessionContext* sp = sess();
  if (!sp) return;
  SessionContext& s = *sp;
  uint32_t o = s.opt_effective;
  auto& t = board_table();
  std::string pattern = pattern_in ? pattern_in : "";
  while (!pattern.empty() && pattern.back() == ' ') pattern.pop_back();
  while (!pattern.empty() && pattern[0] == ' ') pattern.erase(0, 1);
  for (char& c : pattern) c = char(toupper(static_cast<unsigned char>(c)));
  // Without a pattern the result is a compact overview, one main board with its sub-boards per
  // line; any pattern, even "*", gives the table with lifetimes and message counts.
  if (pattern.empty()) {
    putf("%s", ms(Msg::BoardsOfBox).c_str());
    std::string line;
    for (auto& e : t) {
      bool sub = e.name_offset > 0;
      // Users other than sysops do not see paths starting with "TMP", main boards of one letter
      // with their sub-boards, or sub-boards whose own name is shorter than three characters.
      if (!s.sysop) {
        if (!strncmp(e.path, "TMP", 3)) continue;
        if (!sub && strlen(e.path) == 1) continue;
        if (sub && strlen(e.own()) < 3) continue;
        if (sub && strlen(main_of(e.path).c_str()) == 1) continue;
      }
      // A main board prints the line collected so far and starts a new one; sub-boards join the
      // current line, so the table must hold them right after their main board. The last line is
      // printed after the loop.
      if (!sub) {
        if (!line.empty()) putf("%s\n", line.c_str());
        line = strformat("%-8s", e.path);
      } else {
        std::string piece = std::string(" ") + e.own();
        // The 2 stands for the " /" put before the piece: 70 used, 2 and a piece of 9 make 81, so
        // a new indented line begins.
        if (line.size() + 2 + piece.size() > 80) {
          putf("%s\n", line.c_str());
          line = "         /" + piece;
        } else {
          line += " /" + piece;
        }
      }
      if (check_abort()) break;
    }
    if (!line.empty()) putf("%s\n", line.c_str());
    return;
  }
  putf("%s", ms(Msg::BoardsFound).c_str());
  // An empty pattern passes the test below for each entry, so "*" selects them all; sub-boards
  // still need option S.
  if (pattern == "*") pattern = "";
  for (auto& e : t) {
    bool sub = e.name_offset > 0;
    if (!pattern.empty() && !strstr(e.path, pattern.c_str())) continue;
    if (sub && !(o & L('S'))) continue;
    if (!s.sysop && ((!sub && strlen(e.path) == 1) || (sub && strlen(e.own()) < 3))) continue;
    std::string desc = (o & L('J')) ? board_description(e.own()) : "";
    if ((o & L('J')) && !params.altboardinfo && !desc.empty()) putf("%s\n", desc.c_str());
    std::string out = strformat("%-18s %3d-%3d", e.path, int(e.minlife), int(e.lifetime));
    std::string list = board_dir(e.path) + "/list.qxf";
    int fd = s_open(list.c_str(), "srb");
    long n = fd >= 0 ? index_lines(fd) : 0;
    uint8_t b[8] = {};
    if (n > 0 && !pread_full(fd, b, 7, int64_t(n - 1) * INDEX_LINE)) n = 0;
    if (n > 0) {
      char name[8];
      memcpy(name, b, 7);
      name[7] = 0;
      int64_t newest = f2time(name);
      e.newest = int32_t(newest);
      out += strformat("%6ld %4s", n, durationstr(utcnow() - newest, 1));
    } else if (params.altboardinfo) {
      // Eleven blanks take the place of count and age (6 + 1 + 4 columns), so that the
      // descriptions stay in line.
      out += "           ";
    }
    if (fd >= 0) s_close(fd);
    if ((o & L('J')) && params.altboardinfo && !desc.empty()) out += " " + desc;
    putf("%s\n", out.c_str());
    if (check_abort()) break;
  }
}

void dmusers(ListState& ls) {
  SessionContext* sp = sess();
  if (!sp) return;
  SessionContext& s = *sp;
  note_function("dmusers");
  ls.userboards = true;
  ls.multi = true;
  s.opt_userboard = 1;
  effective_options(s, s.opt_kind & ~1);
  putf("%s", ms(Msg::UserBoardsHeading).c_str());
  // With option Q only mail since the last logoff is listed, unless a pattern is given, which
  // searches everything.
  if ((s.opt_effective & L('Q')) && !ls.pattern[0]) ls.start = s.user.lastquit;
  std::vector<std::string> names;
  DIR* d = opendir(params.userpath);
  if (d) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // Beyond this limit the whole listing is given up with a trace entry; no board is shown.
      if (names.size() >= 1999) {
        closedir(d);
        emit_trace(3, "dmusers", "too many usermails");
        return;
      }
      std::string n = e->d_name;
      // Names in user boards are callsigns of at most six characters; longer entries are skipped.
      if (n.size() > 6) continue;
      for (char& c : n) c = char(toupper(static_cast<unsigned char>(c)));
      names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  // Walks the sorted names from the end, so the boards appear in descending order.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    reset_range(s);
    listboard(it->c_str(), false, ls);
    if (check_abort()) break;
  }
}

void dirqueue(const char* partner, char kind) {
  SessionContext* sp = sess();
  if (!sp || !partner || !strcmp(partner, "DUMMY")) return;
  SessionContext& s = *sp;
  // A kind of 'U' or 'I' picks one of the two queue files; any other value, including 0, shows
  // both.
  const char kinds[2] = {'u', 'i'};
  for (char k : kinds) {
    if (kind == 'U' && k != 'u') continue;
    if (kind == 'I' && k != 'i') continue;
    std::string name = strformat("fwd/%c_%s.qxf", k, partner);
    for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
    FILE* f = s_fopen(name.c_str(), "srt");
    if (!f) continue;
    char buf[256];
    long pos = 0;
    bool said = false;
    while (fgets(buf, sizeof buf, f)) {
      strip_crlf(buf);
      // Every queue line is counted, also those skipped below, so the printed number is the
      // position in the queue file and the range refers to it.
      pos++;
      if (s.range_hi >= 0 && pos > s.range_hi) break;
      if (pos < s.range_lo) continue;
      // A queue line names "BOARD/FILENAM" first.
      char ref[40];
      format_cut(ref, sizeof ref, "%s", buf);
      cut_at(ref, ' ');
      std::string path = board_file_path(ref);
      if (path.empty()) continue;
      MailHeader m;
      if (!read_header_of(path.c_str(), m)) continue;
      if (m.hold == 'X') continue;   // held by the sysop: in the hold log, not outstanding
      FILE* mf = s_fopen(path.c_str(), "srb");
      if (!mf) continue;
      std::string l;
      read_crlf(mf, l);
      // The second read replaces the first, so the test below looks at the second line of the
      // message file; an entry is left out when that line starts with '*'.
      read_crlf(mf, l);
      s_fclose(mf);
      if (!l.empty() && l[0] == '*') continue;
      const char* sl = strchr(ref, '/');
      // File name and board are taken from the queue reference, "BOARD/FILENAM", and put into an
      // index line, so the queue prints through the same code as a board listing.
      format_cut(m.filename, sizeof m.filename, "%s", sl ? sl + 1 : "");
      char board[10];
      format_cut(board, sizeof board, "%.*s", int(sl ? sl - ref : 0), ref);
      IndexLine line = make_index_line(m, board);
      if (!said) {
        putf("\nForward queue of %s:\n", partner);
        said = true;
      }
      // A fixed set of columns, whatever options the user has set.
      uint32_t fixed = L('A') | L('B') | L('D') | L('E') | L('I') | L('L') | L('M') | L('T') | L('W') | L('Y');
      puts_text(listline_text(pos, line, fixed, false, s.user.dirformat).c_str());
      yield_wait(1);
      if (check_abort()) break;
    }
    s_fclose(f);
  }
}

// ---------------------------------------------------------------------------
// DIR and LIST

namespace {

const char* const dir_words[] = {"USERS", "BOARDS", "MESSAGES", "AFTER", "NEWS", "PATH", "SENT",
                                 "OUTSTANDING", "HOLD", "HOLDUSERS", "HEADERS", "DESTINATIONS", "UNKNOWN",
                                 nullptr};
// The values follow the order of dir_words, counting from 1, as 0 stands for no match. A new word
// needs its place in both lists.
enum { D_USERS = 1, D_BOARDS, D_MESSAGES, D_AFTER, D_NEWS, D_PATH, D_SENT, D_OUTSTANDING, D_HOLD,
       D_HOLDUSERS, D_HEADERS, D_DESTINATIONS, D_UNKNOWN };

void holdusers(SessionContext& s, ListState& ls, uint32_t forced, char* rest) {
  ls.forced = forced;
  // With allowed equal to forced, the mask in listboard yields exactly the forced set, and the
  // user's own options drop out.
  ls.allowed = forced;
  // dmusers looks at option Q in the session's options, not through ls, so it has to be removed
  // here or the start time could be set to the last logoff again.
  s.opt_plus &= ~(L('Q') | L('V'));
  format_cut(ls.pattern, sizeof ls.pattern, "%s", ls.pattern[0] ? ls.pattern : skip_blanks(rest));
  ls.start = 0;
  dmusers(ls);
}

}  // namespace

void dircmd(SessionContext& s, char* args, int kind) {
  note_function("dircmd");
  s.activity_code = ACT_SEARCH;
  s.opt_kind = kind;
  ListState ls;
  reset_range(s);
  parse_options(s, args);
  char quoted[40] = {};
  // Quoted text becomes the pattern before anything else is parsed; the branches below take a
  // pattern from the remaining words only when this one is empty.
  if (getquoted(args, quoted, 30)) {
    for (char* c = quoted; *c; c++) *c = char(toupper(static_cast<unsigned char>(*c)));
    format_cut(ls.pattern, sizeof ls.pattern, "%s", quoted);
  }
  char* p = skip_blanks(args);
  const char* cp = p;
  int sub = *p ? match_command_word(dir_words, &cp, 0) : 0;
  // The matcher moves a const pointer; its offset is applied to p to get a writable one for the
  // parsers below.
  char* rest = p + (cp - p);
  // A board that begins like a subcommand word ("DIR NEWSLETTER") is no subcommand.
  s.opt_userboard = 0;
  uint32_t o = effective_options(s, kind);
  switch (sub) {
    case D_USERS: {
      char w[8];
      char* r = getword(rest, w, 7);
      char c = char(toupper(static_cast<unsigned char>(w[0])));
      if (c == 'A' || c == 'L') {
        callsign_list(skip_blanks(r), c == 'L');
      } else if (c == 'M') {
        parse_range(s, r);
        if (!ls.pattern[0]) format_cut(ls.pattern, sizeof ls.pattern, "%s", skip_blanks(r));
        dmusers(ls);
      } else {
        store_services->mail_beacon_list(s);
      }
      return;
    }
    case D_BOARDS: {
      // Of the user's default options only S and J count here; those typed with the command are
      // added on top.
      uint32_t keep = s.opt_defaults[kind] & (L('S') | L('J'));
      s.opt_effective = (keep & s.opt_minusmask) | s.opt_plus;
      dirboards(ls.pattern[0] ? ls.pattern : rest);
      return;
    }
    case D_MESSAGES:
      ls.start = 0;
      listsince(ls);
      return;
    case D_AFTER: {
      int64_t t = parsedate(rest);
      if (!t) return;
      ls.start = t;
      char* r = skip_blanks(rest);
      if (!ls.pattern[0] && *r) format_cut(ls.pattern, sizeof ls.pattern, "%s", r);
      listsince(ls);
      return;
    }
    case D_NEWS:
      // The old mark must be taken before it is replaced: this listing starts there, and the next
      // one starts from now. The new mark also goes into the user record.
      ls.start = s.checkmark;
      s.checkmark = utcnow();
      s.user.newdate = uint32_t(s.checkmark);
      listsince(ls);
      return;
    case D_PATH:
    case D_DESTINATIONS:
      putf("%s", ms(Msg::ForwardTable).c_str());
      if (sub == D_PATH) forward_service().list_path(rest);
      if (sub == D_DESTINATIONS) forward_service().list_destinations(rest);
      return;
    case D_SENT: {
      char* r = skip_blanks(rest);
      // Without any text the user's own callsign is searched for, in all boards and from the
      // beginning.
      if (!ls.pattern[0]) format_cut(ls.pattern, sizeof ls.pattern, "%s", *r ? r : s.call);
      for (char* c = ls.pattern; *c; c++) *c = char(toupper(static_cast<unsigned char>(*c)));
      ls.start = 0;
      listsince(ls);
      return;
    }
    case D_OUTSTANDING: {
      char w[10];
      getword(rest, w, 9);
      for (char* c = w; *c; c++) *c = char(toupper(static_cast<unsigned char>(*c)));
      parse_range(s, rest);
      // Two or more characters are taken as a partner's callsign. A single letter or nothing goes
      // through all partners, and the letter selects the queue: U, I, or both when absent.
      if (strlen(w) >= 2) {
        bool partner = forward_service().is_partner(w);
        if (!partner) {
          putf("Syntax: DIR OUTSTANDING <adjacent bbs call>\n");
          return;
        }
        dirqueue(w, 0);
      } else {
        for (int i = 0;; i++) {
          std::string c = forward_service().partner(i);
          if (c.empty()) break;
          dirqueue(c.c_str(), w[0]);
        }
      }
      return;
    }
    case D_HOLD: {
      if (!s.checkmark) s.checkmark = utcnow();
      // holdtime is in hours: 48 gives a start 172800 seconds back. The earlier of this and the
      // user's checkmark is used, so neither period is cut short.
      int64_t h = utcnow() - int64_t(params.holdtime) * 3600;
      ls.start = std::min<int64_t>(s.checkmark, h);
      ls.forced = L('E') | L('H') | L('P');
      ls.allowed = ~(L('F') | L('U'));
      listsince(ls);
      // The start time applies to the boards only; the user boards that follow are searched from
      // the beginning.
      ls.start = 0;
      holdusers(s, ls, L('E') | L('H') | L('N') | L('P'), rest);
      return;
    }
    case D_HOLDUSERS:
      holdusers(s, ls, L('E') | L('H') | L('N') | L('P'), rest);
      return;
    case D_UNKNOWN:
      // Like HOLDUSERS but without option P, so lines are not limited to those that pass the test
      // on bytes 60 and 62.
      holdusers(s, ls, L('E') | L('H') | L('N'), rest);
      return;
    case D_HEADERS: {
      char* r = skip_blanks(rest);
      grep_file("boardinf.qxf", ls.pattern[0] ? ls.pattern : r, 0);
      return;
    }
    default:
      break;
  }
  // A board name.
  parse_range(s, p);
  char name[20] = {};
  char* r = getword(p, name, 18);
  for (char* c = name; *c; c++) *c = char(toupper(static_cast<unsigned char>(*c)));
  // Text after '<', or else the next word, becomes the pattern.
  if (!ls.pattern[0]) {
    char* lt = strchr(r, '<');
    char w[32] = {};
    if (lt) format_cut(w, sizeof w, "%s", skip_blanks(lt + 1));
    else getword(r, w, 30);
    trim_end(w);
    for (char* c = w; *c; c++) *c = char(toupper(static_cast<unsigned char>(*c)));
    format_cut(ls.pattern, sizeof ls.pattern, "%s", w);
  }
  if (ls.pattern[0]) putf(ms(Msg::SearchPattern), ls.pattern);
  if (name[0]) {
    // Callsigns and full paths are taken as typed; other names go through board_complete, and an
    // empty name afterwards ends the command.
    if (!callsign_ok(name) && !strchr(name, '/')) {
      board_complete(name, sizeof name);
      if (!name[0]) return;
    }
  } else {
    format_cut(name, sizeof name, "%s", s.board[0] ? s.board : s.call);
  }
  // Has to be set before the options are worked out again, since until now the session was treated
  // as not being in a user board.
  s.opt_userboard = callsign_ok(name) ? 1 : 0;
  o = effective_options(s, kind);
  if ((o & L('Q')) && !ls.pattern[0] && s.logged_in) ls.start = s.user.lastquit;
  if ((o & L('S')) && !callsign_ok(name)) {
    ls.multi = true;
    size_t n = strlen(name);
    auto& t = board_table();
    bool any = false;
    for (size_t i = 0; i < t.size(); i++) {
      // A plain prefix test: "DX" takes in "DX/NEWS" and also "DXNEWS".
      if (strncmp(t[i].path, name, n)) continue;
      char path[20];
      format_cut(path, sizeof path, "%s", t[i].path);
      any = true;
      reset_range(s);
      listboard(path, false, ls);
      if (check_abort()) break;
    }
    if (!any) putf(ms(Msg::BoardNotFound), name);
    else if (!ls.shown) putf("%s", ms(Msg::NoMessages).c_str());
    format_cut(s.board, sizeof s.board, "%s", name);
    return;
  }
  listboard(name, true, ls);
  // listboard has selected the board, so its full name becomes the current board, even when no
  // line was shown; a failed selection leaves the old one.
  if (store_state().sel.result) format_cut(s.board, sizeof s.board, "%.29s", store_state().sel.fullname);
}

void cmd_cd(SessionContext& s, char* args) {
  char name[19];
  format_cut(name, sizeof name, "%s", *skip_blanks(args) ? skip_blanks(args) : s.call);
  trim_end(name);
  for (char* c = name; *c; c++) *c = char(toupper(static_cast<unsigned char>(*c)));
  // Only short plain names go through convert; paths and callsigns are kept as typed.
  if (!strchr(name, '/') && !callsign_ok(name) && strlen(name) <= 8) {
    char converted[9];
    format_cut(converted, sizeof converted, "%s", name);
    int lifetime = 0;
    convert(converted, &lifetime);
    format_cut(name, sizeof name, "%s", converted);
  }
  // On failure the current board stays as it was.
  if (!name[0] || !selectboard(name, s.sysop)) {
    putf(ms(Msg::CdBoardNotFound), skip_blanks(args));
    return;
  }
  format_cut(s.board, sizeof s.board, "%s", store_state().sel.fullname);
}

// DIR and LIST run the same code; the kind selects which set of default options applies.
void cmd_dir(SessionContext& s, char* args) { dircmd(s, args, OK_IDIR); }
void cmd_list(SessionContext& s, char* args) { dircmd(s, args, OK_ILIST); }

}  // namespace qb
