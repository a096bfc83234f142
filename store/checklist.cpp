/*
 * Keeps one time-ordered list of index lines gathered from the boards, with a parallel file of
 * message numbers, and answers CHECK queries from both. The two files match by position, 128 bytes
 * of list to 2 bytes of number, so a rewritten list has to be renumbered. Queries first ask
 * availability, which can start a background repair, then walk the list from its newest end
 * through BackReader. Rebuild, purge and numbering write a temporary file and swap it in while
 * holding "sendlock". A blank in byte 7 marks a line as deleted; queries and numbering skip it,
 * and purgecheck drops it.
 */
#include "store/checklist.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/pattern.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/users.h"
#include "store/board.h"
#include "store/listing.h"
#include "store/reorg.h"
#include "store/safefile.h"

namespace qb {

namespace {

constexpr uint32_t L(char c) { return opt_bit(c); }
constexpr int BLOCK = 4096;

// Null when no task is running or the task has no session; number_checklist can run that way,
// while the queries give up.
SessionContext* sess() { return current ? current->session : nullptr; }

std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  return s;
}

// The length is a parameter because board names take 8 bytes and callsigns 6. Padding at the end,
// blanks or zero bytes, is cut.
std::string field8(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  return trim_right(s);
}

// number_checklist has asked for a rebuild in this run already.
bool repair_started = false;

bool file_exists_plain(const char* name) { return access(name, F_OK) == 0; }

// Repairs the list in the background: the reorganisation task "Reorg C"
// (rebuild) or "Reorg N" (numbers only).
void checklist_start_reorg(char letter) {
  char a[2] = {letter, 0};
  reorg_start(a);
}

// Reads the list from its end: the lines of each 4096-byte block with the
// numbers of the same lines.
struct BackReader {
  int cf = -1, nf = -1;
  int64_t size = 0;
  int64_t blockpos = 0;
  uint8_t block[BLOCK];
  // Two bytes for each 128-byte line: 4096 / 64 = 64 bytes, enough for the 32 lines of a block.
  uint8_t nums[BLOCK / 64];
  int count = 0;   // lines in the block
  int next = -1;   // next line to hand out (from count-1 down)
  long index = 0;  // line index of the line handed out last

  bool open() {
    cf = s_open(CHECK_FILE, "lrb");
    if (cf < 0) return false;
    size = fd_size(cf);
    // May fail without harm to the reading: prev then hands out every line with number 0.
    nf = s_open(CHECKNUM_FILE, "lrb");
    // One block past the last one, since prev steps back before it reads. With size 5120 this is
    // 8192, and the first read takes 1024 bytes at 4096. With size 4096 the first step finds 0
    // bytes left and goes on to block 0.
    blockpos = (size / BLOCK + 1) * BLOCK;
    return true;
  }
  ~BackReader() {
    if (cf >= 0) s_close(cf);
    if (nf >= 0) s_close(nf);
  }
  // The next line from the end; false at the start of the file.
  bool prev(const uint8_t*& line, unsigned& number) {
    while (next < 0) {
      if (blockpos <= 0) return false;
      blockpos -= BLOCK;
      int64_t n = std::min<int64_t>(BLOCK, size - blockpos);
      if (n <= 0) continue;
      ssize_t got = pread(cf, block, size_t(n), blockpos);
      if (got < INDEX_LINE) return false;
      // Only whole lines count, so a partial line at the end of the file is ignored.
      count = int(got / INDEX_LINE);
      // Cleared first, so that numbers missing from a short or failed read come out as 0 and not
      // as those of the previous block.
      memset(nums, 0, sizeof nums);
      if (nf >= 0) {
        ssize_t r = pread(nf, nums, size_t(count) * 2, blockpos / 64);
        (void)r;
      }
      next = count - 1;
    }
    // Points into the block buffer, so it holds only until a later call loads the next block; copy
    // the line to keep it longer.
    line = block + next * INDEX_LINE;
    number = get_le16(nums + next * 2);
    index = long(blockpos / INDEX_LINE) + next;
    next--;
    return true;
  }
};

// 0 ready; 1 busy (message 61 shown when say).
int availability(bool repair, bool say) {
  int busy = 0;
  int cf = s_open(CHECK_FILE, "lrb");
  SessionContext* s = sess();
  if (cf < 0) {
    busy = 1;
    // A failed open may only mean that the semaphore refused access. The rebuild is started only
    // if that is not the case and the file really is absent.
    if (!(s && s->sema_refused) && !file_exists_plain(CHECK_FILE) && repair) checklist_start_reorg('C');
  } else if (sema_usage(CHECKNUM_TMP)) {
    // number_checklist has its temporary file open, so the numbers on disk may not fit the list
    // yet.
    busy = 1;
  } else {
    int nf = s_open(CHECKNUM_FILE, "lrb");
    // Two bytes of number per 128 bytes of list: 100 lines need 200 and 12800 bytes. Any other
    // ratio means the positions no longer match, and renumbering alone can cure that.
    if (nf < 0 || fd_size(nf) * 64 != fd_size(cf)) {
      busy = 1;
      if (repair) checklist_start_reorg('N');
    }
    if (nf >= 0) s_close(nf);
  }
  if (cf >= 0) s_close(cf);
  if (busy && say) putf("%s", ms(Msg::CheckListBusy).c_str());
  return busy;
}

}  // namespace

// The columns must come in the same order and under the same option letters as in checkline_text,
// or headings and values drift apart.
std::string check_heading(uint32_t o, bool fbb) {
  if (fbb) return "#MSG   T Bytes To      @BBS    From   Date      Title\n\n";
  std::string h = "    # ";
  h += ms(Msg::ColFrom).c_str();
  h += "  ";
  h += ms(Msg::ColTo).c_str();
  h += " ";
  if (o & L('X')) h += "  ";
  h += ms(Msg::ColNumber).c_str();
  if (o & L('D')) h += ms(Msg::ColDate).c_str();
  if (o & L('Y')) h += "   ";
  if (o & L('T')) h += ms(Msg::ColTime).c_str();
  if (o & L('F')) h += ms(Msg::ColVia).c_str();
  if (o & L('M')) h += ms(Msg::ColAtBbs).c_str();
  if (o & L('F')) h += " ";
  if (o & L('B')) h += ms(Msg::ColBytes).c_str();
  if (o & L('Z')) h += ms(Msg::ColLines).c_str();
  if (o & L('S')) h += "T ";
  if (o & L('I')) h += ms(Msg::ColBid).c_str();
  if (o & L('L')) h += ms(Msg::ColLife).c_str();
  if (o & L('W')) h += ms(Msg::ColTitle).c_str();
  return h + "\n";
}

// Builds one line of the normal listing. An empty result means the line is not to be shown, yet
// the caller has already counted it.
std::string checkline_text(long i, unsigned n, const IndexLine& line, uint32_t o, int dirformat) {
  MailHeader m;
  int64_t t = readindexline(line, m);
  std::string s = strformat("%-7s> %s", m.from, m.to);
  // Pads so that the message number ends in the same column whatever its length: 123 gives 16 + 2
  // = 18, and 18 + 3 digits = 21; 12345 gives 16 + 5 digits = 21.
  size_t width = 16 + (n < 10000) + (n < 1000) + (n < 100) + (n < 10) + ((o & L('X')) ? 2 : 0);
  // Sender part and an 8-letter board take 9 + 8 = 17 columns, one more than a 5-digit number
  // leaves, so the last letter of the board is given up.
  if (!(o & L('X')) && strlen(m.to) == 8 && n >= 10000 && n < 100000 && !s.empty()) s.pop_back();
  if (s.size() < width) s.append(width - s.size(), ' ');
  s += strformat("%u ", n);
  if (o & L('D')) s += strformat("%s ", format_date(t, 8 * dirformat + ((o & L('Y')) ? 1 : 0)));
  if (o & L('T')) s += strformat("%-5.5s ", format_date(t, 3));
  if (o & L('F')) s += strformat("%-6s @", m.via);
  if (o & L('M')) s += strformat("%-6s ", m.at);
  if (o & L('B')) {
    // Both forms fill six columns: 100000 bytes appear as "  97k ".
    if (m.size > 99999) s += strformat("%4luk ", (unsigned long)(m.size / 1024));
    else s += strformat("%5lu ", (unsigned long)m.size);
  }
  if (o & L('Z')) s += strformat("%4u ", unsigned(m.lines));
  if (o & L('S')) s += strformat("%c ", m.type);
  if (o & L('I')) s += strformat("$%-12s ", m.bid);
  if (o & L('L')) s += strformat("%3d ", int(m.reqlife));
  if (s.size() > 72) s.resize(72);
  if (o & L('W')) {
    // Keeps the printed line within 79 columns. The position takes 6 of them up to 99999 and 7
    // from there on, hence 73 or 72 for the rest; with 40 columns used, 33 remain for the title.
    long room = (i > 99999 ? 72 : 73) - long(s.size());
    std::string title = m.title;
    if (room < 0) room = 0;
    if (long(title.size()) > room) title.resize(size_t(room));
    s += title;
  }
  s = trim_right(s);
  // Messages of another type than B appear only when the type column is switched on.
  if (m.type != 'B' && !(o & L('S'))) return "";
  return strformat("%5lu %s\n", (unsigned long)i, s.c_str());
}

// Same contract as checkline_text, but with fixed columns and no options; messages of another type
// than B always give an empty result. The number takes 7 columns and the text at most 72, again 79
// in all.
std::string checkline_fbb(long fbbnumber, const IndexLine& line) {
  MailHeader m;
  int64_t t = readindexline(line, m);
  std::string s = strformat("%c ", m.type);
  if (m.size > 99999) s += strformat("%4luk ", (unsigned long)(m.size / 1024));
  else s += strformat("%5lu ", (unsigned long)m.size);
  s += strformat("%-8s@%-6s %-7s%9s ", m.to, m.at, m.from, format_date(t, 17));
  if (s.size() > 72) s.resize(72);
  std::string title = m.title;
  long room = 72 - long(s.size());
  if (room < 0) room = 0;
  if (long(title.size()) > room) title.resize(size_t(room));
  s = trim_right(s + title);
  if (m.type != 'B') return "";
  return strformat("%6lu %s\n", (unsigned long)fbbnumber, s.c_str());
}

// Walks from the newest line back and prints those that pass the range, the pattern or reject
// list, and the time limit. A since of 0 means no time limit.
void mbcheck(const char* pattern_in, int64_t since) {
  note_function("mbcheck");
  SessionContext* sp = sess();
  if (!sp) return;
  SessionContext& s = *sp;
  std::string pattern = pattern_in ? pattern_in : "";
  // Joins a "<" to the callsign typed after a blank by dropping the "<" here and the blanks below;
  // what is left is searched as plain text.
  if (pattern.size() >= 2 && pattern[0] == '<' && pattern[1] == ' ') pattern.erase(0, 1);
  while (!pattern.empty() && pattern[0] == ' ') pattern.erase(0, 1);
  while (!pattern.empty() && pattern.back() == ' ') pattern.pop_back();
  if (availability(true, true)) return;
  long lo = s.range_lo, hi = s.range_hi;
  // A single number means "the last so many": 20 arrives as 20 to 20 and becomes 1 to 20.
  if (lo == 0 || lo == hi) lo = 1;
  BackReader br;
  // availability closed its files again, so the list can have become unavailable in between.
  if (!br.open()) {
    putf("%s", ms(Msg::CheckListBusy).c_str());
    return;
  }
  long entries = long(br.size / INDEX_LINE);
  if (entries < lo) {
    putf(ms(Msg::CheckListShort), int(entries));
    return;
  }
  uint32_t o = s.opt_effective;
  bool fbb = s.user.fbbcheckmode;
  if (fbb) puts_text(check_heading(o, true).c_str());
  else if (o & L('J')) puts_text(check_heading(o, false).c_str());
  SearchPattern pat;
  if (!pattern.empty()) pattern_compile(pat, pattern.c_str());
  long i = 0;
  const uint8_t* b;
  unsigned num;
  while (br.prev(b, num)) {
    yield_wait(1);
    if (b[7] == ' ') continue;   // deleted
    // Counted before the filters, so a message has the same position under any options, and
    // checklinetoboard, which counts alike, finds it again.
    i++;
    if (hi >= 0 && i > hi) break;
    if (check_abort()) break;
    IndexLine line;
    memcpy(line.b, b, INDEX_LINE);
    if (!pattern.empty()) {
      std::string text(reinterpret_cast<const char*>(b), 126);
      text = trim_right(text) + "\n";
      if (!pattern_match(pat, text.c_str())) continue;
    }
    char er = char(b[14]);
    if (o & L('R')) {
      if (er != 'L' && er != 'X') continue;
    } else if (!(o & L('V'))) {
      if (er != '>') continue;
    }
    // The user's reject list applies only without a pattern; an explicit search also finds what is
    // normally hidden. Senders are tested with "<" in front and the @ field with "@", to tell them
    // from board names.
    if (pattern.empty()) {
      std::string board = field8(b + 15, 8);
      std::string from = "<" + field8(b + 7 + 1, 6);
      std::string at = "@" + field8(b + 31, 6);
      const char* f = s.user.reject;
      if (filter_hides(f, board.c_str()) || filter_hides(f, from.c_str()) || filter_hides(f, at.c_str())) continue;
    }
    if (i < lo) continue;
    char fname[8];
    memcpy(fname, b, 7);
    fname[7] = 0;
    // The list is in time order, so the first line that is too old ends the walk. The newest line
    // is exempt, so a check without news can still show one entry.
    if (since && f2time(fname) < since && i != 1) break;
    // Byte 16 is the second letter of the board name; a blank there means a one-letter board,
    // shown to sysops only.
    if (b[16] == ' ' && !s.sysop) continue;
    // With 5000 entries the newest line gets 104999 and the one before it 104998. A line appended
    // later raises both entries and i by one, so older messages keep their numbers.
    std::string out = fbb ? checkline_fbb(100000 + entries - i, line)
                          : checkline_text(i, num, line, o, s.user.dirformat);
    if (!out.empty()) puts_text(out.c_str());
  }
}

long checkcount() {
  SessionContext* sp = sess();
  if (!sp) return 0;
  SessionContext& s = *sp;
  s.activity_code = ACT_SEARCH;
  s.opt_kind = OK_CHECK;
  s.opt_userboard = 0;
  // Without a mark the count starts from now, which normally leaves just the newest entry.
  int64_t since = s.checkmark ? s.checkmark : utcnow();
  if (availability(false, true)) return 0;
  BackReader br;
  if (!br.open()) return 0;
  if (br.size < INDEX_LINE) {
    putf(ms(Msg::CheckListShort), 0);
    return 0;
  }
  long count = 0;
  bool first = true;
  const uint8_t* b;
  unsigned num;
  while (br.prev(b, num)) {
    if (b[7] == ' ') continue;
    char fname[8];
    memcpy(fname, b, 7);
    fname[7] = 0;
    // As in mbcheck, the newest undeleted line counts even when it is older than the mark.
    if (f2time(fname) >= since || (first && since)) count++;
    else break;
    first = false;
    yield_wait(1);
  }
  return count;
}

// Turns a position counted from the newest undeleted line into "BOARD number"; "0" stands for no
// result.
std::string checklinetoboard(long k) {
  SessionContext* sp = sess();
  if (sp) {
    sp->range_lo = int32_t(k);
    sp->range_hi = int32_t(k);
    sp->range_set = 0;
    sp->opt_kind = OK_CHECK;
  }
  if (availability(true, true)) return "0";
  BackReader br;
  if (!br.open()) return "0";
  long entries = long(br.size / INDEX_LINE);
  if (entries < k - 1 || k < 1) {
    // Reports the highest number in the style of checkline_fbb, which numbers the newest line
    // entries + 99999.
    putf(ms(Msg::CheckListShort), int(entries + 99999));
    return "0";
  }
  long i = 0;
  const uint8_t* b;
  unsigned num;
  while (br.prev(b, num)) {
    if (b[7] == ' ') continue;
    i++;
    if (i < k) continue;
    std::string board = field8(b + 15, 8);
    // A one-letter board is not disclosed; the walk goes on to the next older line instead.
    if (board.size() > 1) {
      MailHeader m;
      IndexLine line;
      memcpy(line.b, b, INDEX_LINE);
      readindexline(line, m);
      return strformat("%s %u", m.to, num);
    }
  }
  return "0";
}

// ---------------------------------------------------------------------------
// Rebuild

int checkmerge(const char* in1, const char* in2, const char* output) {
  // Merges two sorted files into one, holding both inputs in memory. An empty name stands for an
  // input without lines, which turns the merge into a copy. Returns 1 on success, 0 on failure.
  std::vector<uint8_t> a, b;
  auto load = [](const char* name, std::vector<uint8_t>& v) {
    if (!name || !*name) return;
    int fd = s_open(name, "srb");
    if (fd < 0) return;
    int64_t n = fd_size(fd);
    // Cuts off a partial last line, so the merge loop can step in whole lines without running past
    // the end.
    n -= n % INDEX_LINE;
    v.resize(size_t(n));
    if (n && !pread_full(fd, v.data(), size_t(n), 0)) v.clear();
    s_close(fd);
    yield_wait(1);
  };
  load(in1, a);
  load(in2, b);
  FILE* out = s_fopen(output, "swb");
  if (!out) {
    emit_trace(2, "checkmerge", "fopen %s errno=%d %s", output, errno, strerror(errno));
    return 0;
  }
  s_fsetopt(out, 1);
  size_t i = 0, j = 0;
  bool ok = true;
  while (ok && (i < a.size() || j < b.size())) {
    // The first 7 bytes are the sort key. On equal keys the line from a goes first, which keeps
    // the order stable.
    bool take_b = i >= a.size() || (j < b.size() && memcmp(b.data() + j, a.data() + i, 7) < 0);
    const uint8_t* p = take_b ? b.data() + j : a.data() + i;
    ok = fwrite(p, 1, INDEX_LINE, out) == size_t(INDEX_LINE);
    if (take_b) j += INDEX_LINE;
    else i += INDEX_LINE;
  }
  ok = fflush(out) == 0 && ok;
  s_fclose(out);
  return ok ? 1 : 0;
}

// Rebuilds the list by merging the boards' index files in pairs until one file is left. Five
// indexes give 3 files, then 2, then 1.
void makecheck() {
  note_function("makecheck");
  if (named_lock_take("sendlock") != 1) return;
  emit_trace(1, "makecheck", "create check list");
  if (disk_low(3 * fsize(CHECK_FILE))) {
    emit_trace(2, "makecheck", "disk full");
    named_lock_release("sendlock");
    return;
  }
  auto& t = board_table();
  std::vector<std::string> indexes;
  for (auto& e : t) {
    note_command(e.path);
    std::string list = board_dir(e.path) + "/list.qxf";
    if (access(list.c_str(), F_OK) == 0 && fsize(list.c_str()) >= INDEX_LINE) indexes.push_back(list);
    yield_wait(1);
  }
  bool failed = false;
  std::vector<std::string> files;
  int f = 0;
  for (size_t k = 0; k < indexes.size(); k += 2) {
    std::string out = strformat("c%d_%d.$$$", 0, f++);
    if (!checkmerge(indexes[k].c_str(), k + 1 < indexes.size() ? indexes[k + 1].c_str() : "", out.c_str())) {
      failed = true;
      break;
    }
    files.push_back(out);
    yield_wait(1);
  }
  int pass = 0;
  while (!failed && files.size() >= 2) {
    std::vector<std::string> next;
    for (size_t k = 0; k < files.size(); k += 2) {
      // The pass number in the name keeps the outputs apart from the inputs of the same pass.
      std::string out = strformat("c%d_%zu.$$$", pass + 1, k / 2);
      if (!checkmerge(files[k].c_str(), k + 1 < files.size() ? files[k + 1].c_str() : "", out.c_str())) {
        failed = true;
        break;
      }
      // Removed as soon as they are merged, so that the passes do not pile up on the disk.
      unlink(files[k].c_str());
      if (k + 1 < files.size()) unlink(files[k + 1].c_str());
      next.push_back(out);
    }
    emit_trace(0, "makecheck", "%s", next.empty() ? "" : next.back().c_str());
    files = next;
    pass++;
  }
  if (!failed) {
    if (files.empty()) {
      // No board has any messages: an empty list takes the place of the old one.
      FILE* e = s_fopen("check.$$$", "swb");
      if (e) s_fclose(e);
      if (!safe_replace("check.$$$", CHECK_FILE, nullptr, "makecheck")) unlink("check.$$$");
    } else {
      if (!safe_replace(files[0].c_str(), CHECK_FILE, nullptr, "makecheck")) unlink(files[0].c_str());
    }
  }
  // Released before the numbering, because number_checklist takes the same lock itself.
  named_lock_release("sendlock");
  number_checklist("reorg");
}

namespace {

struct NumEntry {
  char name[9];
  // Number for the next line met of this board, counting down; -1 if the board's index could not
  // be opened.
  long count;
};

}  // namespace

// Gives each undeleted line its number within its board. It goes from the newest line back: a
// board with 40 index lines gives 40 to its last line in the list, 39 to the one before, and so
// on.
void number_checklist(const char* logname) {
  note_function("number_checklist");
  if (sema_usage(CHECKNUM_TMP)) return;
  if (named_lock_take("sendlock") != 1) return;
  int out = s_open(CHECKNUM_TMP, "lwb");
  if (out < 0) {
    named_lock_release("sendlock");
    return;
  }
  s_setopt(out, 1);
  SessionContext* s = sess();
  int saved_sysop = s ? s->sysop : 0;
  // Raised for the whole run and put back after the loop; an early return added in between would
  // leave the user with sysop rights.
  if (s) s->sysop = 1;
  emit_trace(1, logname, "create check numbers");
  note_command("checknum");
  int cf = s_open(CHECK_FILE, "lrb");
  bool ok = true;
  if (cf >= 0) {
    long n = long(fd_size(cf) / INDEX_LINE);
    std::vector<uint8_t> nums(size_t(n) * 2, 0);
    std::vector<NumEntry> table;
    // Hash chains over table: heads holds the first row for a hash value, links the next row, -1
    // the end. links must grow together with table.
    std::vector<int> heads(256, -1), links;
    size_t cap = size_t(board_count()) + 50;
    for (long i = n - 1; i >= 0; i--) {
      uint8_t b[INDEX_LINE];
      if (!pread_full(cf, b, INDEX_LINE, int64_t(i) * INDEX_LINE)) break;
      if (b[7] == ' ') continue;
      char name[9];
      get_text(b + 15, 8, name);
      cut_at(name, ' ');
      int h = strhash(name) & 0xff;
      int e = heads[size_t(h)];
      while (e >= 0 && strcmp(table[size_t(e)].name, name)) e = links[size_t(e)];
      unsigned number = 0;
      if (e < 0) {
        if (table.size() >= cap) {
          emit_trace(2, "numofboard", "num dirs %zu %s", table.size() + 1, name);
          continue;
        }
        NumEntry ne{};
        format_cut(ne.name, sizeof ne.name, "%s", name);
        // Saved around preparedir, so that opening other boards here does not change the state the
        // caller is working with.
        StoreState save = store_state();
        int fd = preparedir(name, 0);
        ne.count = fd >= 0 ? long(fd_size(fd) / INDEX_LINE) : -1;
        if (fd >= 0) s_close(fd);
        store_state() = save;
        table.push_back(ne);
        links.push_back(heads[size_t(h)]);
        e = int(table.size()) - 1;
        heads[size_t(h)] = e;
      }
      NumEntry& ne = table[size_t(e)];
      // The list holds more lines for this board than its index does, or the index cannot be
      // opened. Renumbering cannot mend that, so a full rebuild is requested, once per run.
      if (ne.count <= 0) {
        if (!repair_started) {
          emit_trace(2, "numofboard", "%s", name);
          repair_started = true;
          checklist_start_reorg('C');
        }
        number = 0;
      } else {
        number = unsigned(ne.count--);
      }
      put_le16(nums.data() + i * 2, uint16_t(number));
      yield_wait(1);
    }
    s_close(cf);
    ok = nums.empty() || pwrite_full(out, nums.data(), nums.size(), 0);
  }
  if (s) s->sysop = saved_sysop;
  ::fsync(out);
  s_close(out);
  // After a failed write the replacement is not even tried, and the former number file stays in
  // use.
  if (!ok || !safe_replace(CHECKNUM_TMP, CHECKNUM_FILE, nullptr, "number_checklist")) unlink(CHECKNUM_TMP);
  named_lock_release("sendlock");
  repair_started = false;
}

// Copies the undeleted lines to a new file and swaps it in; a read or write error discards the
// copy and keeps the old list.
void purgecheck() {
  note_function("purgecheck");
  if (named_lock_take("sendlock") != 1) return;
  if (disk_low(fsize(CHECK_FILE))) {
    emit_trace(2, "purgecheck", "disk full");
  } else {
    int in = s_open(CHECK_FILE, "srb");
    FILE* out = s_fopen("check.$$$", "swb");
    bool ok = in >= 0 && out;
    if (out) s_fsetopt(out, 1);
    if (ok) {
      long n = long(fd_size(in) / INDEX_LINE);
      for (long i = 0; i < n && ok; i++) {
        uint8_t b[INDEX_LINE];
        if (!pread_full(in, b, INDEX_LINE, int64_t(i) * INDEX_LINE)) {
          ok = false;
          break;
        }
        if (b[7] != ' ') ok = fwrite(b, 1, INDEX_LINE, out) == size_t(INDEX_LINE);
        yield_wait(1);
      }
      ok = fflush(out) == 0 && ok;
    }
    if (in >= 0) s_close(in);
    if (out) {
      s_fsetopt(out, 0);
      s_fclose(out);
    }
    if (!ok || !safe_replace("check.$$$", CHECK_FILE, nullptr, "purgecheck")) unlink("check.$$$");
  }
  named_lock_release("sendlock");
  // Dropping lines shifts the positions of those behind them, so the old number file no longer
  // fits.
  number_checklist("mbpurge");
}

// Marks the lines of a board as deleted in place and returns how many. No line moves, so the
// number file still fits; purgecheck later reclaims the space.
long checklist_drop_board(const char* board) {
  int fd = s_open(CHECK_FILE, "sr+b");
  if (fd < 0) return 0;
  long n = long(fd_size(fd) / INDEX_LINE), marked = 0;
  for (long i = 0; i < n; i++) {
    // Enough for the deletion mark in byte 7 and the board name in bytes 15 to 22.
    uint8_t b[24];
    if (!pread_full(fd, b, 24, int64_t(i) * INDEX_LINE)) break;
    char name[9];
    get_text(b + 15, 8, name);
    trim_end(name);
    if (!strcasecmp(name, board) && b[7] != ' ') {
      uint8_t blank = ' ';
      if (!pwrite_full(fd, &blank, 1, int64_t(i) * INDEX_LINE + 7)) {
        emit_trace(2, "checklist_drop_board", "write check list");
        break;
      }
      marked++;
    }
  }
  s_close(fd);
  return marked;
}

// ---------------------------------------------------------------------------
// Commands

void cmd_check(SessionContext& s, char* args) {
  s.activity_code = ACT_SEARCH;
  s.opt_kind = OK_CHECK;
  parse_options(s, args);
  s.opt_userboard = 0;
  effective_options(s, OK_CHECK);
  int64_t since = 0;
  // Only a bare command without the R option lists what is new since the stored mark. It also sets
  // checkmark, from which checkcount counts afterwards.
  if (!*skip_blanks(args) && !(s.opt_plus & L('R'))) {
    // The mark as stored: another session of the same user may have moved it.
    user_t u;
    if (loaduser(s.call, u, 0)) s.user = u;
    since = s.user.newdate;
    s.checkmark = utcnow();
  }
  parse_range(s, args);
  char word[32] = {};
  char* rest = getword(args, word, 30);
  (void)rest;
  for (char* c = word; *c; c++) *c = char(toupper(static_cast<unsigned char>(*c)));
  mbcheck(word, since);
}

void cmd_checkcount(SessionContext& s, char* args) {
  (void)args;
  long n = checkcount();
  (void)s;
  putf(ms(Msg::EntriesFound), int(n));
}

}  // namespace qb
