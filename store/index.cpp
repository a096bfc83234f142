/*
 * Keeps the index of each board, a file of 128-byte lines, in step with the message files in its
 * directory. add_dirlist builds a line from the head of a message file, for appenddirlist when a
 * message is new and for createdirlist when the whole index is rebuilt; readindexline turns a line
 * back into a header. preparedir selects a board in the task's StoreState, where the others find
 * it, and has a missing or damaged index rebuilt before returning it open. Named locks keep
 * appends and rebuilds apart, and the seek functions place the file offset for the caller's next
 * read.
 */
#include "store/index.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <cctype>
#include <cstring>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/bids.h"
#include "store/board.h"
#include "store/mailfile.h"
#include "store/safefile.h"

namespace qb {

namespace {

// Fills exactly width bytes, cut or padded with blanks, and writes no closing zero.
void put_field(uint8_t* p, size_t width, const char* s) {
  size_t i = 0;
  for (; i < width && s[i]; i++) p[i] = uint8_t(s[i]);
  for (; i < width; i++) p[i] = ' ';
}

std::string upper(std::string s) {
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Characters of a time code (file names keep the year digits beyond "Z").
bool filename_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return isdigit(u) || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '[' && u <= '`');
}

bool filename_ok(const char* n) {
  if (strlen(n) != 7) return false;
  for (int i = 0; i < 7; i++)
    if (!filename_char(n[i])) return false;
  return true;
}

std::string path_in_mask(const char* mask, const char* name) {
  std::string m = mask;
  size_t p = m.find("*.*");
  if (p == std::string::npos) return "";
  m.replace(p, 3, name);
  return m;
}

// Field of an index line: up to the first blank or comma after its first
// non-blank character.
void get_field(const uint8_t* p, size_t width, char* out) {
  size_t i = 0;
  while (i < width && p[i] == ' ') i++;
  // The closing zero comes on top of the field, so out needs width + 1 bytes.
  size_t k = 0;
  for (; i < width && p[i] != ' ' && p[i] != ',' && p[i]; i++) out[k++] = char(p[i]);
  out[k] = 0;
}

// Compares in upper case, the form in which dirsort sorts. Both therefore rank the characters from
// "[" to "`" after "Z", which the binary search depends on.
int cmp_name(const uint8_t* line, const char* name7) {
  for (int i = 0; i < 7; i++) {
    int a = toupper(line[i]), b = toupper(static_cast<unsigned char>(name7[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

// Counts whole lines only; a torn tail is not included, and a size that cannot be had counts as no
// lines.
long line_count(int fd) {
  int64_t s = fd_size(fd);
  return s < 0 ? 0 : long(s / INDEX_LINE);
}

bool read_at(int fd, long idx, uint8_t* line, size_t n = INDEX_LINE) {
  return pread_full(fd, line, n, int64_t(idx) * INDEX_LINE);
}

}  // namespace

bool mail_name_ok(const char* name) { return filename_ok(name); }

namespace {
// One set for all tasks, holding lower-case paths. Keys built by appending_key must have the same
// form or the lookup misses them.
std::set<std::string>& appending_paths() {
  static std::set<std::string> paths;
  return paths;
}
std::string appending_key(const char* dir, const char* name) { return lower(std::string(dir) + "/" + name); }
}  // namespace

// The path is registered for as long as the object lives. The set holds a path once, so of two
// objects for the same file the first to go would remove the mark for both.
AppendingMail::AppendingMail(const char* p) : path(lower(p)) { appending_paths().insert(path); }
AppendingMail::~AppendingMail() { appending_paths().erase(path); }

bool mail_being_appended(const char* dir, const char* name) {
  return !appending_paths().empty() && appending_paths().count(appending_key(dir, name)) != 0;
}

// Goes by the first word of the text from index_damage; rewording "torn" there changes the trace
// level here.
int index_damage_level(const std::string& damage) { return damage.rfind("torn", 0) == 0 ? 2 : 1; }

namespace {

// What a board directory and its index looked like when a count of its
// files found nothing wrong. While both look the same, no file came or went
// and the index kept its length, so the count is not repeated.
struct IndexStamp {
  // Device and inode numbers tell a directory or index that was replaced by another under the same
  // name, even if times and length agree.
  dev_t dev = 0;
  ino_t dir_ino = 0, list_ino = 0;
  int64_t dir_mtime_ns = 0, list_mtime_ns = 0, list_size = -1;
  bool operator==(const IndexStamp&) const = default;
};

// The key is the board's directory path as it stands in the selection.
std::map<std::string, IndexStamp>& sound_indexes() {
  static std::map<std::string, IndexStamp> stamps;
  return stamps;
}

int64_t mtime_ns(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// The stamp of the current board as it is now; false when it cannot be had.
bool stamp_now(IndexStamp& out) {
  std::string dir = store_state().sel.dir;
  struct stat ls, ds;
  if (stat((dir + "/list.qxf").c_str(), &ls) != 0 || stat(dir.c_str(), &ds) != 0) return false;
  out = IndexStamp{ds.st_dev, ds.st_ino, ls.st_ino, mtime_ns(ds), mtime_ns(ls), int64_t(ls.st_size)};
  return true;
}

}  // namespace

void index_stamps_forget() { sound_indexes().clear(); }

// False also for a board that has no stamp yet, so true means that an earlier count was sound and
// nothing has changed since.
bool index_unchanged() {
  IndexStamp now;
  if (!stamp_now(now)) return false;
  auto it = sound_indexes().find(store_state().sel.dir);
  return it != sound_indexes().end() && it->second == now;
}

void index_stamps_save(const char* path) {
  std::string text;
  // The loader reads the path as one word, so directories with a blank or a line break in the path
  // are left out and simply counted again.
  for (const auto& [dir, s] : sound_indexes())
    if (dir.find_first_of(" \r\n") == std::string::npos)
      text += strformat("%s %llu %llu %llu %lld %lld %lld\n", dir.c_str(), (unsigned long long)s.dev,
                        (unsigned long long)s.dir_ino, (unsigned long long)s.list_ino, (long long)s.dir_mtime_ns,
                        (long long)s.list_mtime_ns, (long long)s.list_size);
  // Written beside the target and renamed, so that a failed write leaves the former file in place.
  std::string tmp = std::string(path) + ".$$$";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path) != 0) unlink(tmp.c_str());
}

void index_stamps_load(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return;
  char line[400];
  while (fgets(line, sizeof line, f)) {
    char dir[300];
    unsigned long long dev, dino, lino;
    long long dmt, lmt, size;
    char end;
    // The character after the size must be the line end. Without that test a line cut within its
    // last number would pass with a smaller size.
    if (sscanf(line, "%299s %llu %llu %llu %lld %lld %lld%c", dir, &dev, &dino, &lino, &dmt, &lmt, &size, &end) != 8 ||
        end != '\n')
      continue;   // a line cut short or not of this form: that board is counted again
    // An outdated stamp does no harm, since it is compared with the present state before it
    // counts.
    sound_indexes()[dir] = IndexStamp{dev_t(dev), ino_t(dino), ino_t(lino), dmt, lmt, size};
  }
  fclose(f);
}

// Returns a text for the trace, or "" when nothing is found wrong. It compares numbers of lines
// and files, not their contents; checkdirlist does that.
std::string index_damage() {
  StoreState& st = store_state();
  std::string dir = st.sel.dir;
  std::string list = dir + "/list.qxf";
  struct stat ls, ds;
  // A missing index is no damage here; preparedir notices it when the open fails.
  if (stat(list.c_str(), &ls) != 0) return "";
  int64_t len = ls.st_size;
  if (len % INDEX_LINE) return strformat("torn last line (%ld bytes)", long(len));
  IndexStamp now;
  bool stamped = stat(dir.c_str(), &ds) == 0;
  if (stamped) {
    now = IndexStamp{ds.st_dev, ds.st_ino, ls.st_ino, mtime_ns(ds), mtime_ns(ls), len};
    auto it = sound_indexes().find(dir);
    if (it != sound_indexes().end() && it->second == now) return "";
  }
  // Only a directory of message files and its index gets a stamp: a
  // working file left there (a message being stored, an index being
  // rebuilt) is looked at again next time.
  long names = 0;
  bool skipped = false;
  if (DIR* d = opendir(st.sel.dir)) {
    while (dirent* e = readdir(d)) {
      // Some file systems give no entry type, so an unknown one is judged by its name alone.
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      if (!filename_ok(e->d_name)) {
        if (strcmp(e->d_name, "list.qxf") && strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) skipped = true;
        continue;
      }
      // A file another task is still writing, or whose line is being
      // appended, has no line yet.
      if (mail_being_appended(st.sel.dir, e->d_name) ||
          sema_usage((dir + "/" + e->d_name).c_str()) != 0) {
        skipped = true;
        continue;
      }
      names++;
    }
    closedir(d);
  }
  // Ten lines for twelve files are damage, twelve lines for ten files are not.
  long lines = long(len / INDEX_LINE);
  // More lines than files (a file removed by hand) are left to the
  // reorganisation: the lines still tell the user what was there.
  if (lines < names) {
    sound_indexes().erase(dir);
    return strformat("%ld lines for %ld messages", lines, names);
  }
  // Kept only when the directory's and index's times are old enough that a
  // later change cannot carry the same time (file times advance in ticks).
  int64_t old_enough = (int64_t(::time(nullptr)) - 2) * 1000000000;
  if (stamped && !skipped && now.dir_mtime_ns < old_enough && now.list_mtime_ns < old_enough)
    sound_indexes()[dir] = now;
  else
    sound_indexes().erase(dir);
  return "";
}

IndexLine make_index_line(const MailHeader& m, const char* boardname) {
  IndexLine l;
  memset(l.b, ' ', sizeof l.b);
  char name[8];
  format_cut(name, sizeof name, "%s", upper(m.filename).c_str());
  put_field(l.b, 7, name);
  char at[7];
  // The address field has six characters, so only the start of the first address part goes into
  // the line.
  format_cut(at, sizeof at, "%s", m.at);
  cut_at(at, '.');
  cut_at(at, '-');
  std::string fixed = strformat("<%-6.6s>%-8.8s~%-6.6s@%-6.6s$%-12.12s#%3d%%", m.from, boardname, m.via, at, m.bid,
                                int(m.lifetime) % 1000);
  fixed += dezasc(m.lines, 2);
  fixed += dezasc(size_pack(uint32_t(m.size)), 3);
  fixed += strformat("|%c%c%c%c%c%c!!!!!!!!!!-", m.type, m.hold, m.prop, m.reply, m.cont, m.erase);
  memcpy(l.b + 7, fixed.data(), std::min<size_t>(fixed.size(), 71));
  // The tag takes its room from the title: of the 48 characters, "(BIN) " leaves 42.
  const char* tag = "";
  if (m.binoffset || m.cont == 'B') tag = "(BIN) ";
  else if (m.cont == '6') tag = "(7-) ";
  else if (m.cont == '7') tag = "(7+) ";
  else if (m.cont == '8') tag = "(7inf) ";
  else if (m.cont == '9') tag = "(7txt) ";
  else if (m.cont == 'H') tag = "(html) ";
  std::string title = std::string(tag) + m.title;
  for (size_t i = 0; i < 48 && i < title.size(); i++) {
    unsigned char c = static_cast<unsigned char>(title[i]);
    // Control characters become dots, so a line break in a title cannot look like the end of the
    // line.
    l.b[78 + i] = c < 32 ? '.' : c;
  }
  l.b[126] = '\r';
  l.b[127] = '\n';
  return l;
}

// Returns the time coded in the file name and fills the header from the fixed offsets of
// make_index_line.
int64_t readindexline(const uint8_t* b, MailHeader& m) {
  char name[8];
  memcpy(name, b, 7);
  name[7] = 0;
  memcpy(m.filename, name, 8);
  int64_t t = f2time(name);
  // ">" at offset 14 means not deleted; any other character there is the erase mark itself.
  m.erase = b[14] == '>' ? '!' : char(b[14]);
  get_field(b + 8, 6, m.from);
  get_field(b + 15, 8, m.to);
  static_assert(sizeof m.board >= sizeof m.to);
  memcpy(m.board, m.to, sizeof m.to);
  m.usermail = callsign_ok(m.to) != 0;
  // The read mark sits in the last byte of the eight-byte board field, which a callsign of up to
  // six characters leaves free.
  m.read_by_addressee = m.usermail && b[22] == 'R';
  get_field(b + 24, 6, m.via);
  get_field(b + 31, 6, m.at);
  get_field(b + 38, 12, m.bid);
  char life[4] = {char(b[51]), char(b[52]), char(b[53]), 0};
  int lt = atoi(life);
  m.lifetime = uint16_t(lt);
  // A lifetime of 999 does not run down. Otherwise the age in days is taken off: 30 days for a
  // message 12 days old leave 18, and long expired ones stop at -99.
  if (lt == 999) {
    m.reqlife = 999;
  } else {
    int64_t days = (utcnow() - t) / 86400;
    int64_t rem = lt - days;
    m.reqlife = int32_t(rem < -99 ? -99 : rem);
  }
  char c2[3] = {char(b[55]), char(b[56]), 0}, c3[4] = {char(b[57]), char(b[58]), char(b[59]), 0};
  m.lines = uint16_t(ascdez(c2, 2));
  m.size = int32_t(size_unpack(uint32_t(ascdez(c3, 3))));
  int tstart;
  // A line without "|" here has no flags: the type then follows from the addressee and the title
  // begins at offset 61.
  if (b[60] == '|') {
    m.type = char(b[61]);
    m.hold = char(b[62]);
    m.prop = char(b[63]);
    m.reply = char(b[64]);
    m.cont = char(b[65]);
    // The mark at offset 14 goes before the flag at 66, because deleting changes only the former.
    m.erase = b[14] == '>' ? char(b[66]) : char(b[14]);
    tstart = 78;
  } else {
    m.type = m.usermail ? 'P' : 'B';
    m.hold = m.prop = m.reply = m.cont = '!';
    tstart = 61;
  }
  // The title without its trailing blanks, up to a zero byte in it.
  const char* title = reinterpret_cast<const char*>(b + tstart);
  size_t n = size_t(126 - tstart);
  while (n && (title[n - 1] == ' ' || title[n - 1] == 0)) n--;
  n = strnlen(title, n);
  static_assert(sizeof m.title > 126 - 61);
  memcpy(m.title, title, n);
  m.title[n] = 0;
  return t;
}

int64_t readindexline(const IndexLine& line, MailHeader& m) { return readindexline(line.b, m); }

// Names come back in upper case and sorted. With userdirs these are entries of 4 to 6 characters,
// otherwise regular files with a valid message name. A directory that cannot be opened gives the
// same empty list as an empty one.
std::vector<std::string> dirsort(const char* directory, int userdirs) {
  std::vector<std::string> names;
  DIR* d = opendir(directory);
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    size_t n = strlen(e->d_name);
    if (e->d_name[0] == '.') continue;
    if (userdirs) {
      if (n >= 4 && n <= 6) names.push_back(upper(e->d_name));
    } else if (n == 7 && filename_ok(e->d_name)) {
      std::string full = std::string(directory) + "/" + e->d_name;
      struct stat st;
      if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(upper(e->d_name));
    }
    yield_wait(1);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void set_board_paths(MailHeader& m, const BoardSelection& sel) {
  format_cut(m.listpath, sizeof m.listpath, "%s/list.qxf", sel.dir);
  // Files have lower-case names on disk, while headers and index lines carry them in upper case.
  if (m.filename[0])
    format_cut(m.filepath, sizeof m.filepath, "%s/%s", sel.dir, lower(m.filename).c_str());
  else
    m.filepath[0] = 0;
}

// Writes the line of one message file at the current offset of fd and returns 1, or returns 0
// without a line. With checklist the line also goes to the check list. A bidaction of 1 drops
// messages whose BID is already known; other nonzero values point the BID to this file.
int add_dirlist(const char* filename, int fd, int checklist, int bidaction, int keeptype) {
  yield_wait(1);
  StoreState& st = store_state();
  // The line is built from the file; the session's message stays as it is.
  MailHeader local = st.mail;
  MailHeader& m = local;
  const BoardSelection& sel = st.sel;
  std::string path;
  // Ends the work on an unusable message and deletes its file. Failures that say nothing about the
  // message, such as a refused open, return 0 directly and leave the file alone.
  auto bad = [&](FILE* f) {
    if (f) s_fclose(f);
    if (!path.empty()) unlink(path.c_str());
    emit_trace(2, "add_dirlist", "%s>%s $%s", m.from, sel.name, m.bid);
    return 0;
  };
  if (!strchr(sel.mask, '*')) {
    emit_trace(3, "add_dirlist", "mask %s", sel.mask);
    return 0;
  }
  path = lower(path_in_mask(sel.mask, filename));
  if (!filename_ok(filename)) return bad(nullptr);
  if (sema_usage(path.c_str()) == 3) {
    emit_trace(0, "add_dirlist", "sema_access");
    return 0;
  }
  FILE* f = s_fopen(path.c_str(), "srb");
  if (!f) {
    emit_trace(1, "add_dirlist", "text open %s", path.c_str());
    return 0;
  }
  TraceFile named(path.c_str());
  char board[9];
  // Parsing the first line may set the board anew, so the board is put back afterwards; the type
  // is put back only with keeptype.
  memcpy(board, m.board, sizeof board);
  char type = m.type;
  std::string l1, l2, l3, l4;
  bool ok = read_crlf(f, l1, 400);
  mbsend_parse_into(m, l1.c_str(), 0);
  memcpy(m.board, board, sizeof board);
  if (keeptype) m.type = type;
  format_cut(m.filename, sizeof m.filename, "%s", upper(filename).c_str());
  format_cut(m.filepath, sizeof m.filepath, "%s", path.c_str());
  if (!ok || !m.to[0]) return bad(f);
  if (!read_crlf(f, l2)) return bad(f);
  // A second line such as "*X" marks a deleted message; its letter later replaces the ">" at
  // offset 14.
  char eraseletter = l2.size() >= 2 && l2[0] == '*' ? l2[1] : 0;
  if (!read_crlf(f, l3)) return bad(f);
  // The addressee's name in the third line shows that the message has been read, which becomes the
  // "R" on user boards.
  bool readmark = l3.find(m.to) != std::string::npos;
  if (m.size == 0) return bad(f);
  cut_at(m.at, '.');
  cut_at(m.at, '-');
  m.at[6] = 0;
  read_crlf(f, l4, 79);
  while (!l4.empty() && l4.back() == ' ') l4.pop_back();
  format_cut(m.title, sizeof m.title, "%s", l4.c_str());
  if (m.bid[0] && (checklist || bidaction)) {
    std::string ref = upper(std::string(sel.name) + "/" + filename);
    BidLookup r = bidfind(m.bid);
    // An unknown BID is entered with board and file name. Rebuilding with bidaction 1 therefore
    // keeps the first message with a BID and deletes later ones.
    if (!r.found) {
      char b[13];
      format_cut(b, sizeof b, "%s", m.bid);
      bidrein(b, ref.c_str());
    } else if (bidaction == 1) {
      return bad(f);
    } else {
      char b[13];
      format_cut(b, sizeof b, "%s", m.bid);
      bidnewfilename(b, ref.c_str());
    }
  }
  IndexLine line = make_index_line(m, sel.name);
  if (sel.userboard && readmark) line.b[22] = 'R';
  if (eraseletter) line.b[14] = uint8_t(eraseletter);
  int64_t pos = lseek(fd, 0, SEEK_CUR);
  bool wrote = pwrite_full(fd, line.b, INDEX_LINE, pos);
  // pwrite does not move the offset, so it is advanced by hand, and only after success: the next
  // line then takes the place of one that failed.
  if (wrote) lseek(fd, pos + INDEX_LINE, SEEK_SET);
  s_fclose(f);
  if (!wrote) {
    emit_trace(2, "add_dirlist", "write index %s", sel.dir);
    return 0;
  }
  // Lines are numbered from 1: a line written at offset 256 is number 3.
  long number = long((pos + INDEX_LINE) / INDEX_LINE);
  if (checklist && !sel.userboard) {
    int cf = -1;
    // Only an open refused by the semaphore is tried again, for about 52 seconds at most; other
    // errors end the loop at once.
    for (int tries = 0; tries < 100; tries++) {
      cf = s_open("check.qxf", "sab");
      SessionContext* s = store_session();
      if (cf >= 0 || !s || !s->sema_refused) break;
      sleep_ms(519);
    }
    if (cf < 0) {
      emit_trace(2, "add_dirlist", "check open");
    } else {
      int64_t end = fd_size(cf);
      bool listed = pwrite_full(cf, line.b, INDEX_LINE, end);
      s_close(cf);
      if (!listed) emit_trace(2, "add_dirlist", "write check list");
      // The number follows only when its line was written, because entry k of one file belongs to
      // entry k of the other.
      int nf = listed ? s_open("checknum.qxf", "sab") : -1;
      if (nf >= 0) {
        uint8_t nb[2];
        put_le16(nb, uint16_t(number));
        if (!pwrite_full(nf, nb, 2, fd_size(nf))) emit_trace(2, "add_dirlist", "write check numbers");
        s_close(nf);
      }
    }
  }
  yield_wait(1);
  // Trouble with the check list is traced but does not count as failure, since the board's own
  // line is already written.
  return 1;
}

// Adds the line of the task's current message and returns its number in the board, or 0 when none
// was written.
long appenddirlist(int checklist) {
  StoreState& st = store_state();
  for (;;) {
    // A rebuild replaces the index by a new file, so a line appended during it could be lost with
    // the old one. Bulletins also wait for "sendlock" and while the box is disabled.
    bool wait = named_lock_test(st.sel.name) != 0;
    if (!st.sel.userboard && (named_lock_test("sendlock") || params.disable)) wait = true;
    if (!wait) break;
    sleep_ms(270);
  }
  std::string list = lower(path_in_mask(st.sel.mask, "list.qxf"));
  int fd = s_open(list.c_str(), "sab");
  if (fd < 0) {
    emit_trace(2, "appenddirlist", "open %s", list.c_str());
    return 0;
  }
  int64_t end = fd_size(fd);
  // A torn last line (a crash during an append) is cut off first.
  if (end % INDEX_LINE) {
    emit_trace(2, "appenddirlist", "cut %s", list.c_str());
    // A file of 300 bytes goes back to 256, two whole lines, so the new one starts on a line
    // boundary.
    end -= end % INDEX_LINE;
    if (ftruncate(fd, end) != 0) {
      s_close(fd);
      return 0;
    }
  }
  lseek(fd, end, SEEK_SET);
  // The number of the new line is taken here, before add_dirlist may wait:
  // the line goes to this position whatever happens meanwhile.
  long n = long(end / INDEX_LINE) + 1;
  char name[8];
  format_cut(name, sizeof name, "%s", st.mail.filename);
  int wrote = add_dirlist(name, fd, checklist, 0, 1);
  s_close(fd);
  return wrote ? n : 0;
}

namespace {
// Sorted message file names of the board, without those whose line their
// storing task is appending.
std::vector<std::string> board_names(const BoardSelection& sel) {
  // If a rebuild listed a message still being appended, its storing task would add a second line
  // for it.
  std::vector<std::string> names = dirsort(sel.dir, 0);
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const std::string& n) { return mail_being_appended(sel.dir, n.c_str()); }),
              names.end());
  return names;
}
}  // namespace

// Compares the index line by line with the sorted file names and returns 1 when it can stay. A
// board without messages passes at once.
int checkdirlist() {
  StoreState& st = store_state();
  std::vector<std::string> names = board_names(st.sel);
  if (names.empty()) return 1;
  std::string list = std::string(st.sel.dir) + "/list.qxf";
  int fd = s_open(list.c_str(), "lrb");
  if (fd < 0) return 0;
  long count = line_count(fd);
  bool valid = fd_size(fd) % INDEX_LINE == 0;
  long i = 0;
  size_t nl = strlen(st.sel.name);
  // At most six characters of the board name are compared, so lines with the short form of a
  // longer name pass.
  size_t cmpn = std::min<size_t>(nl, 6);
  for (; i < long(names.size()); i++) {
    uint8_t b[INDEX_LINE];
    if (!read_at(fd, i, b)) {
      std::string p = std::string(st.sel.dir) + "/" + lower(names[size_t(i)]);
      valid = sema_usage(p.c_str()) != 0;
      break;
    }
    // The two fixed signs tell a real line from shifted or foreign data before its fields are
    // used.
    if (b[77] != '-' || b[23] != '~') { valid = false; break; }
    if (!params.smoothheader) {
      char bn[9];
      int k = 0;
      for (int j = 15; j < 23; j++)
        if (b[j] != ' ') bn[k++] = char(b[j]);
      bn[k] = 0;
      if (strncmp(bn, st.sel.name, cmpn)) { valid = false; break; }
    }
    if (cmp_name(b, names[size_t(i)].c_str())) { valid = false; break; }
    yield_wait(1);
  }
  // Lines beyond the last file also fail the check, unlike in index_damage, which leaves them.
  if (valid && long(names.size()) != count) valid = false;
  s_close(fd);
  if (!valid) emit_trace(0, "reorg", "creating %s", list.c_str());
  return valid ? 1 : 0;
}

// Rebuilds the index under the board's lock: always when bidaction is set, as the BIDs must then
// be gone through, otherwise only if checkdirlist objects. Returns 0 when the new file could not
// be opened or put in place.
int createdirlist(int bidaction) {
  StoreState& st = store_state();
  char lockname[9];
  format_cut(lockname, sizeof lockname, "%s", st.sel.name);
  while (named_lock_take(lockname) != 1) sleep_ms(521);
  int processed = 0;
  int ok = 1;
  if (bidaction || !checkdirlist()) {
    std::vector<std::string> names = board_names(st.sel);
    std::string list = std::string(st.sel.dir) + "/list.qxf";
    // The new index grows beside the old one, which stays readable until the rename.
    std::string tmp = std::string(st.sel.dir) + "/list.$$$";
    if (!names.empty()) {
      int fd = s_open(tmp.c_str(), "lwb");
      if (fd < 0) {
        emit_trace(2, "createdirlist", "error open %s", tmp.c_str());
        ok = 0;
      } else {
        s_setopt(fd, 1);
        for (auto& n : names) {
          add_dirlist(n.c_str(), fd, 0, bidaction, 0);
          processed++;
          yield_wait(1);
        }
        int64_t len = fd_size(fd);
        ::fsync(fd);
        // If no file gave a line, both the new and the old index are removed instead of leaving an
        // empty one.
        if (len > 0) {
          ok = safe_replace(tmp.c_str(), list.c_str(), nullptr, "createdirlist");
        } else {
          unlink(tmp.c_str());
          unlink(list.c_str());
        }
        s_close(fd);
      }
    } else {
      unlink(list.c_str());
    }
  }
  named_lock_release(lockname);
  if (processed && !disk_low(0)) sleep_ms(332);
  return ok;
}

// Selects the board and returns its index open for reading, which the caller closes, or -1. The
// selection and the paths in the task's mail change as a side effect.
int preparedir(const char* boardname, int report) {
  yield_wait(1);
  StoreState& st = store_state();
  int r = selectboard(boardname, store_is_sysop());
  st.sel.result = r;
  if (r == 0) {
    if (report) putf(ms(Msg::BoardNotFound), boardname);
    return -1;
  }
  if (!strstr(st.sel.mask, "*.*")) {
    emit_trace(3, "preparedir", "mask %s", st.sel.mask);
    return -1;
  }
  set_board_paths(st.mail, st.sel);
  std::string list = std::string(st.sel.dir) + "/list.qxf";
  int fd = s_open(list.c_str(), "lrb");
  bool refused = false;
  if (fd >= 0) {
    int64_t len = fd_size(fd);
    uint8_t b[24] = {};
    // The first 24 bytes are enough for a quick test: at least one line, with "<" at 7 and "~" at
    // 23.
    bool sound = len >= INDEX_LINE && pread_full(fd, b, 24, 0) && b[7] == '<' && b[23] == '~';
    if (!sound) {
      emit_trace(2, "prepdir", len < INDEX_LINE ? "len0 %s" : "kaputt %s", list.c_str());
      s_close(fd);
      fd = -1;
      // With the file gone checkdirlist cannot pass it, so the call below does rebuild.
      unlink(list.c_str());
    } else if (!named_lock_test(st.sel.name)) {
      // An index cut short or torn (and not being rebuilt or purged just
      // now) is rebuilt from the message files.
      std::string damage = index_damage();
      if (!damage.empty()) {
        emit_trace(index_damage_level(damage), "prepdir", "%s: %s, rebuilt", list.c_str(), damage.c_str());
        // The rebuild puts a new file under this name; the old descriptor would go on showing the
        // old lines, so it is closed and the index opened anew.
        s_close(fd);
        fd = -1;
        createdirlist(0);
        fd = s_open(list.c_str(), "lrb");
      }
    }
  } else {
    SessionContext* s = store_session();
    // An index that is there but refused by the semaphore must not be rebuilt; the caller gets -1.
    refused = s && s->sema_refused;
  }
  if (fd < 0 && !refused) {
    createdirlist(0);
    fd = s_open(list.c_str(), "lrb");
  }
  yield_wait(1);
  return fd;
}

// Sets the offset to the line with this name or, if there is none, to the first line with a later
// name. The time returned is that of the last line in the index, not of the one found.
int64_t seek_fname(int fd, const char* name, int* found, int full) {
  *found = 0;
  if (fd < 0) {
    emit_trace(2, "seek_fname", "no file");
    return 0;
  }
  char key[8] = {};
  format_cut(key, sizeof key, "%s", name);
  long n = line_count(fd);
  if (n == 0) {
    lseek(fd, 0, SEEK_SET);
    return 0;
  }
  uint8_t b[INDEX_LINE];
  if (!read_at(fd, n - 1, b)) return 0;
  char last[8];
  memcpy(last, b, 7);
  last[7] = 0;
  int64_t newest = f2time(last);
  // The last line is tried first: a name later than it belongs at the end, which saves the search.
  int c = cmp_name(b, key);
  if (c == 0) {
    *found = 1;
    lseek(fd, int64_t(n - 1) * INDEX_LINE, SEEK_SET);
    return newest;
  }
  if (c > 0) {
    // Lower bound over the lines in name order.
    long lo = 0, hi = n - 1;
    // For lines A, C, E and the key D, mid = 1 finds C too early, lo becomes 2, and the offset
    // ends at E.
    while (lo < hi) {
      long mid = lo + (hi - lo) / 2;
      if (!read_at(fd, mid, b, 7)) break;
      int cm = cmp_name(b, key);
      if (cm == 0) {
        *found = 1;
        lseek(fd, int64_t(mid) * INDEX_LINE, SEEK_SET);
        return newest;
      }
      if (cm < 0) lo = mid + 1;
      else hi = mid;
    }
    lseek(fd, int64_t(lo) * INDEX_LINE, SEEK_SET);
  } else {
    lseek(fd, int64_t(n) * INDEX_LINE, SEEK_SET);
  }
  // The binary search can miss a name if the lines are out of order, so full adds a scan of all of
  // them. If that fails too, the offset found before is restored.
  if (full) {
    int64_t save = lseek(fd, 0, SEEK_CUR);
    seek_fname_all(fd, key, found);
    if (!*found) lseek(fd, save, SEEK_SET);
  }
  return newest;
}

int64_t seek_fname_all(int fd, const char* name, int* found) {
  *found = 0;
  long n = line_count(fd);
  int64_t newest = 0;
  uint8_t b[INDEX_LINE];
  long after = -1;
  for (long i = n - 1; i >= 0; i--) {
    if (!read_at(fd, i, b, 7)) break;
    if (i == n - 1) {
      char last[8];
      memcpy(last, b, 7);
      last[7] = 0;
      newest = f2time(last);
    }
    int c = cmp_name(b, name);
    if (c == 0) {
      *found = 1;
      lseek(fd, int64_t(i) * INDEX_LINE, SEEK_SET);
      return newest;
    }
    // Going backwards, the last value kept is the first line in the file with a later name, where
    // a caller can read on.
    if (c > 0) after = i;
  }
  lseek(fd, after >= 0 ? int64_t(after) * INDEX_LINE : int64_t(n) * INDEX_LINE, SEEK_SET);
  return newest;
}

// Sets the offset to the nth line from the end, leaving out deleted lines unless the option bit is
// set. If there are fewer, the offset goes to the start and the number counted is returned; n = 0
// matches no line and so counts them all.
long seek_nth_from_end(int fd, long n) {
  long total = line_count(fd);
  SessionContext* s = store_session();
  bool all = s && (s->opt_effective & (1u << 21));
  long count = 0;
  // When every line counts, the place follows by arithmetic: with 50 lines and n = 3 it is index
  // 47.
  if (all && n >= 1 && n <= total) {
    lseek(fd, int64_t(total - n) * INDEX_LINE, SEEK_SET);
    return 1;
  }
  // Backwards in blocks of lines (a board of thousands is counted through).
  constexpr long BLOCK = 64;
  uint8_t buf[BLOCK * INDEX_LINE];
  for (long hi = total; hi > 0;) {
    // 150 lines are read as 86 to 149, 22 to 85 and 0 to 21.
    long lo = std::max<long>(0, hi - BLOCK);
    if (!pread_full(fd, buf, size_t(hi - lo) * INDEX_LINE, int64_t(lo) * INDEX_LINE)) break;
    for (long i = hi - 1; i >= lo; i--) {
      if (all || buf[(i - lo) * INDEX_LINE + 14] == '>') {
        count++;
        if (count == n) {
          lseek(fd, int64_t(i) * INDEX_LINE, SEEK_SET);
          return 1;
        }
      }
    }
    hi = lo;
  }
  lseek(fd, 0, SEEK_SET);
  return count;
}

// Whole lines only; a torn tail of the check list is not counted as an entry.
long check_entries() { return long(fsize("check.qxf") / INDEX_LINE); }

}  // namespace qb
