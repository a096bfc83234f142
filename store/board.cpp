/*
 * Keeps the bulletin boards in one table in memory and on disk. readtree fills it from the board
 * file, or from the directories if that yields nothing; making, removing and moving boards change
 * the table and then rewrite the file. selectboard turns a name into directory, lifetimes and
 * result code in the task's store state. Saving sorts the table, so a row number found earlier may
 * point elsewhere after a change. The cmd_ functions parse the sysop's words and use the result
 * codes as indexes into their answers.
 */
#include "store/board.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/fwdservice.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/trace.h"
#include "store/filters.h"
#include "store/mailfile.h"
#include "store/safefile.h"
#include "store/storestate.h"

namespace qb {


namespace {

// Shared by all tasks. Paths are kept in upper case; directory names on disk are made from them in
// lower case.
std::vector<BoardEntry> table;

void upcase(char* s) {
  for (; *s; s++) *s = char(toupper(static_cast<unsigned char>(*s)));
}
std::string lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

void set_path(BoardEntry& e, const char* path) {
  format_cut(e.path, sizeof e.path, "%s", path);
  const char* sl = strrchr(e.path, '/');
  // Remembers where the last component starts: 5 for "MAIN/SUB", 0 for a main board.
  e.name_offset = sl ? uint8_t(sl - e.path + 1) : 0;
}

void sort_table() {
  // In byte order a main board comes before its own subboards, which the file format needs because
  // a subboard line has no parent name.
  std::sort(table.begin(), table.end(),
            [](const BoardEntry& a, const BoardEntry& b) { return strcmp(a.path, b.path) < 0; });
  table.shrink_to_fit();
}

int row_of_path(const char* path) {
  for (size_t i = 0; i < table.size(); i++)
    if (!strcmp(table[i].path, path)) return int(i);
  return -1;
}

const char* own_name_at(int index) {
  // Null past the end tells a caller stepping through the names that the list is over.
  if (index < 0 || size_t(index) >= table.size()) return nullptr;
  return table[size_t(index)].own();
}

bool dir_has_entries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened counts as empty, so a board that never got a directory can
  // still be removed. Names with a leading dot are not counted.
  if (!d) return false;
  bool any = false;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') { any = true; break; }
  closedir(d);
  return any;
}

}  // namespace

std::vector<BoardEntry>& board_table() { return table; }
int board_count() { return int(table.size()); }
void board_reset() { table.clear(); }

std::string board_dir(const char* path) { return lower(std::string(params.infopath) + "/" + path); }

// Compares only the last path component, in upper case and cut to 8 characters, and returns the
// first match in table order or -1.
int board_find(const char* own_name) {
  char n[9];
  format_cut(n, sizeof n, "%s", own_name);
  upcase(n);
  for (size_t i = 0; i < table.size(); i++)
    if (!strncmp(table[i].own(), n, 8)) return int(i);
  return -1;
}

// Turns "BOARD/file" into a path on disk. The file part must be exactly 7 characters: with SALE
// below MAIN, "SALE/1234567" gives main/sale/1234567 under the info path. A callsign leads to the
// user path instead. Anything that does not fit gives an empty string.
std::string board_file_path(const char* boardfile) {
  char b[20];
  format_cut(b, sizeof b, "%s", boardfile);
  char* sl = strchr(b, '/');
  if (!sl) return "";
  *sl = 0;
  const char* file = sl + 1;
  if (strlen(file) != 7 || !board_name_ok(b)) return "";
  char call[8];
  if (callsign_ok(b, call)) return lower(std::string(params.userpath) + "/" + call + "/" + file);
  int r = board_find(b);
  if (r < 0) return "";
  return lower(board_dir(table[size_t(r)].path) + "/" + file);
}

// Returns the table row plus one for a board, -2 for a callsign whose directory exists, -1 for a
// callsign without one, and 0 for no match.
int selectboard(const char* name, int single_letters) {
  StoreState& st = store_state();
  BoardSelection& sel = st.sel;
  // The old selection is cleared first, so a failed lookup leaves no earlier directory or mask
  // behind.
  sel.name[0] = sel.dir[0] = sel.fullname[0] = 0;
  sel.mask[0] = 0;
  char up[64];
  format_cut(up, sizeof up, "%s", name ? name : "");
  upcase(up);
  // Only the last component is compared with the table, so "MAIN/SUB" and "SUB" select the same
  // board.
  const char* last = strrchr(up, '/');
  last = last ? last + 1 : up;
  char comp[9];
  format_cut(comp, sizeof comp, "%.8s", last);
  trim_end(comp);
  int res = 0;
  char call[8];
  // A single letter is turned away unless the caller allows it or the session is a forward
  // partner.
  if (strlen(comp) == 1 && !single_letters && !store_is_forward()) {
    res = 0;
  } else if (callsign_ok(up, call) && strlen(up) <= 6) {
    format_cut(sel.dir, sizeof sel.dir, "%s", lower(std::string(params.userpath) + "/" + call).c_str());
    format_cut(sel.name, sizeof sel.name, "%s", call);
    format_cut(sel.fullname, sizeof sel.fullname, "%s", call);
    sel.lifetime = params.userlife;
    sel.minlife = 0;
    sel.userboard = true;
    res = isdir(sel.dir) ? -2 : -1;
  } else {
    sel.userboard = false;
    res = 0;
    if (comp[0] && board_name_ok(comp)) {
      for (size_t i = 0; i < table.size(); i++) {
        if (strncmp(table[i].own(), comp, 8)) continue;
        format_cut(sel.dir, sizeof sel.dir, "%s", board_dir(table[i].path).c_str());
        format_cut(sel.fullname, sizeof sel.fullname, "%s", table[i].path);
        format_cut(sel.name, sizeof sel.name, "%s", table[i].own());
        sel.lifetime = table[i].lifetime;
        sel.minlife = table[i].minlife;
        // One is added because 0 already means not found; callers subtract it again to reach the
        // row.
        res = int(i) + 1;
        break;
      }
    }
  }
  if (res) format_cut(sel.mask, sizeof sel.mask, "%s/*.*", sel.dir);
  sel.result = res;
  return res;
}

void intree(const char* entry, const char* parent, const char* directory) {
  if (entry[0] == '.') return;
  std::string full = std::string(directory) + "/" + entry;
  struct stat stb;
  if (stat(full.c_str(), &stb) != 0 || !S_ISDIR(stb.st_mode)) return;
  std::string path = upper(*parent ? std::string(parent) + "/" + entry : std::string(entry));
  // 17 characters are the longest path accepted: 8 for the main board, the slash and 8 for the
  // subboard.
  if (path.size() > 17 || !board_name_ok(path.c_str())) {
    emit_trace(2, "intree", "name %s refused", path.c_str());
    return;
  }
  if (table.size() >= size_t(MAX_BOARDS)) {
    emit_trace(2, "intree", "too many boards");
    return;
  }
  BoardEntry e;
  set_path(e, path.c_str());
  // A directory says nothing about lifetimes, so a board found this way gets the widest range, 1
  // to 999 days.
  e.lifetime = 999;
  e.minlife = 1;
  table.push_back(e);
}

void scantree(const char* parent, const char* infopath) {
  std::string dir = *parent ? lower(std::string(infopath) + "/" + parent) : std::string(infopath);
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  // The names are collected and the directory is closed before the loop, because yield_wait lets
  // other tasks run in between. Sorting makes the result independent of the directory's order.
  closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    yield_wait(1);
    intree(n.c_str(), parent, dir.c_str());
  }
}

// Returns the number of usable board lines; 0, also for a missing file, makes readtree rebuild the
// list from the directories.
int mbtreeload() {
  GuardedFile f(BOARD_FILE, "srt");
  if (!f) return 0;
  char line[40];
  char prev[18] = "";
  int taken = 0;
  while (fgets(line, 39, f.get())) {
    if (line[0] == ';') continue;
    upcase(line);
    // The number of leading blanks is the level: none for a main board, one for a subboard, and
    // more is refused.
    int level = 0;
    while (line[level] == ' ') level++;
    char name[9];
    int k = 0;
    // The name ends at a blank, at a character outside printable ASCII or after 8 characters; the
    // numbers are read from there on.
    for (const char* p = line + level; *p > ' ' && *p <= '~' && k < 8; p++) name[k++] = *p;
    name[k] = 0;
    trim_end(name);
    char* rest = line + level + k;
    if (level > 1) {
      emit_trace(2, "mbtreeload", "bulletin.qxf corrupt line: %s", name);
      continue;
    }
    if (!name[0] && !*rest) continue;
    if (name[0] && !board_name_ok(name)) {
      emit_trace(2, "mbtreeload", "bulletin.qxf corrupt line: %s", name);
      continue;
    }
    // The first line for a name wins; later ones are skipped.
    if (name[0] && board_find(name) >= 0) continue;
    char* p = rest;
    long life = getnumber(p);
    // A missing number becomes a large one and is then brought into range: no lifetime gives 999,
    // no minimum gives the lifetime itself. "30 40" ends as 30 and 30, because the minimum may not
    // exceed the lifetime.
    if (life < 0) life = 65535;
    long minl = getnumber(p);
    if (minl < 0) minl = 65535;
    if (life >= 1000 || life == 0) life = 999;
    if (minl >= 1000) minl = 999;
    if (minl > life) minl = life;
    if (!name[0]) continue;
    taken++;
    std::string path;
    if (level == 0) {
      path = name;
    } else {
      std::string pre;
      // The parent is the leading part of the last path taken: after "MAIN/OLD" a subboard line
      // NEW becomes "MAIN/NEW". With nothing before it, the line makes a main board.
      for (const char* q = prev; *q && isalnum(static_cast<unsigned char>(*q)); q++) pre += *q;
      path = pre.empty() ? std::string(name) : pre + "/" + name;
    }
    if (path.size() >= 18) {
      emit_trace(2, "mbtreeload", "path %s too long", path.c_str());
      continue;
    }
    format_cut(prev, sizeof prev, "%s", path.c_str());
    BoardEntry e;
    set_path(e, path.c_str());
    e.lifetime = uint16_t(life);
    e.minlife = uint16_t(minl);
    table.push_back(e);
    if (table.size() >= size_t(MAX_BOARDS)) {
      emit_trace(2, "mbtreeload", "too many directories");
      table.pop_back();
      break;
    }
  }
  return taken;
}

bool mbtreesave() {
  sort_table();
  // The list goes to a temporary file first; until safe_replace runs, the old board file is
  // untouched by a failed write.
  const char* tmp = "bulletin.$$$";
  FILE* f = s_fopen(tmp, "swt");
  if (!f) {
    emit_trace(2, "mbtreesave", "fopen %s errno=%d %s", tmp, errno, strerror(errno));
    return false;
  }
  bool ok = fputs("; Quarbox Bulletin Listfile\n;\n", f) >= 0;
  for (size_t i = 0; ok && i < table.size(); i++) {
    const BoardEntry& e = table[i];
    std::string name;
    // Each slash becomes one leading blank, the level that mbtreeload counts: "MAIN/SUB" is
    // written as " sub".
    for (const char* c = e.path; *c; c++)
      if (*c == '/') name += ' ';
    name += lower(e.own());
    ok = fprintf(f, "%-10s%3d %3d\n", name.c_str(), e.lifetime, e.minlife) > 0;
  }
  // Writes are buffered, so a full disk may show only on flushing. The close is checked for the
  // same reason.
  if (ok) ok = fflush(f) == 0;
  if (!ok) {
    emit_trace(2, "mbtreesave", "write %s errno=%d %s", tmp, errno, strerror(errno));
    s_fclose(f);
    unlink(tmp);
    return false;
  }
  if (s_fclose(f) != 0) {
    emit_trace(2, "mbtreesave", "write %s errno=%d %s", tmp, errno, strerror(errno));
    unlink(tmp);
    return false;
  }
  return safe_replace(tmp, BOARD_FILE, "bulletin.bak", "mbtreesave");
}

void readtree(const char* infopath) {
  note_function("readtree");
  table.clear();
  table.reserve(MAX_BOARDS);
  if (mbtreeload() == 0) {
    table.clear();
    scantree("", infopath);
    // scantree appends rows while this loop runs, so the size is read again in each round and
    // found directories are scanned in turn. The path is copied out because the row lives in the
    // growing table.
    for (size_t i = 0; i < table.size(); i++) {
      char path[18];
      format_cut(path, sizeof path, "%s", table[i].path);
      scantree(path, infopath);
    }
    if (!mbtreesave()) emit_trace(2, "readtree", "board list rebuilt from the directories, not saved");
  }
  sort_table();
  emit_trace(0, "readtree", "%d bulletins", int(table.size()));
  // At start-up there may be no logged-in session, and then only the trace gets the count.
  SessionContext* s = store_session();
  if (s && s->logged_in) putf("%d boards.\n", int(table.size()));
}

// Adds a board below mainboard, or at the top for "/". Results: 0 done, 1 no such main board, 2
// table full, 3 name taken, 4 bad name, 5 not saved, in which case the row stays in memory.
int mkboard(const char* mainboard, const char* name, int skip_check) {
  char mb[64], nm[64];
  format_cut(mb, sizeof mb, "%s", mainboard);
  format_cut(nm, sizeof nm, "%s", name);
  if (table.size() >= size_t(MAX_BOARDS)) {
    emit_trace(2, "mkboard", "too many boards %s", nm);
    return 2;
  }
  upcase(mb);
  upcase(nm);
  if (!nm[0] || nm[0] == '/' || strlen(nm) > 8 || strlen(mb) > 20 || !board_name_ok(nm)) return 4;
  if (!skip_check) {
    // selectboard overwrites the task's current selection, so it is kept and put back around the
    // test.
    BoardSelection save = store_state().sel;
    int r = selectboard(nm, 1);
    store_state().sel = save;
    // Any result but 0 means the name is in use. Callsigns give -1 or -2 and are refused too, as
    // they would be taken for a user's mailbox.
    if (r != 0) return 3;
  }
  std::string path;
  if (strcmp(mb, "/") != 0) {
    if (row_of_path(mb) < 0) return 1;
    path = std::string(mb) + "/" + nm;
  } else {
    path = nm;
  }
  if (path.size() > 17 || !board_name_ok(path.c_str())) return 4;
  if (row_of_path(path.c_str()) >= 0) return 3;
  BoardEntry e;
  set_path(e, path.c_str());
  e.lifetime = params.infolife ? params.infolife : 999;
  e.minlife = 1;
  table.push_back(e);
  return mbtreesave() ? 0 : 5;
}

int rmboard(const char* path) {
  char p[64];
  format_cut(p, sizeof p, "%s", path);
  upcase(p);
  int r = row_of_path(p);
  if (r < 0) return 1;
  // A board whose directory still holds files is kept. The directory itself is not removed here.
  if (dir_has_entries(board_dir(p))) return 2;
  table.erase(table.begin() + r);
  return mbtreesave() ? 0 : 5;
}

// Creates the new row, makes its directory, moves the files over and only then removes the old
// row, so the board is listed throughout.
int mvboard(const char* oldmain, const char* name, const char* newmain) {
  std::string om = upper(oldmain), nm = upper(name), nw = upper(newmain);
  if (om == "/") om.clear();
  std::string oldpath = om.empty() ? nm : om + "/" + nm;
  if (row_of_path(oldpath.c_str()) < 0) return 4;
  // The name check is skipped because the old board still carries this name.
  int r = mkboard(nw.c_str(), nm.c_str(), 1);
  if (r == 3 && nw == om) r = 0;   // moving onto itself
  // Result 5 does not stop the move: the row exists in memory, and rmboard at the end saves the
  // table once more.
  if (r != 0 && r != 5) return r == 3 ? 4 : r;
  std::string newpath = nw == "/" ? nm : nw + "/" + nm;
  std::string target = board_dir(newpath.c_str());
  if (!xmkdir(target.c_str())) {
    // Without the new directory nothing can move: the board stays where it was.
    if (newpath != oldpath) {
      // The row is looked up again by path, as saving may have sorted it to another place.
      int nr = row_of_path(newpath.c_str());
      if (nr >= 0) table.erase(table.begin() + nr);
      if (!mbtreesave()) return 5;
    }
    return 6;
  }
  std::string src = board_dir(oldpath.c_str());
  watchdog_reset(2);   // the long period while the files move
  if (DIR* d = opendir(src.c_str())) {
    // All names are read before the first rename, since changing a directory while reading it can
    // skip or repeat entries.
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    for (auto& n : names) {
      std::string a = src + "/" + n, b = target + "/" + lower(n);
      // Never over a file of the target board: a name taken there stays
      // behind in the old directory, with a line in the log.
      if (!move_noreplace(a.c_str(), b.c_str())) emit_trace(2, "mvboard", "rename %s errno=%d", b.c_str(), errno);
      yield_wait(1);
    }
  }
  watchdog_reset(1);   // the normal period again
  // Works only on an empty directory. If files stayed behind, rmboard refuses as well, the old
  // board remains beside the new one and the result is 5.
  rmdir(src.c_str());
  int rr = rmboard(oldpath.c_str());
  return rr == 0 ? 0 : 5;
}

// ---------------------------------------------------------------------------

void cmd_mkboard(char* args) {
  char w1[30] = {}, w2[20] = {};
  char* p = getarg(args, w1, 29);
  getarg(p, w2, 19);
  if (!w1[0]) {
    putf("Syntax: MKBOARD <mainboard> <subboard>\n");
    return;
  }
  if (!w2[0]) {
    // The search starts at the second character, so a leading slash is not taken for the
    // separator.
    char* sl = strchr(w1 + 1, '/');
    if (w1[0] == '/') {
      format_cut(w2, sizeof w2, "%s", w1 + 1);
      strcpy(w1, "/");
    } else if (sl) {
      *sl = 0;
      format_cut(w2, sizeof w2, "%s", sl + 1);
    } else {
      putf("Syntax: MKBOARD <mainboard> <subboard>\n");
      return;
    }
  }
  static const char* const answers[] = {"Board created.\n", "Main board not found.\n", "Too many boards.\n",
                                        "Boardname exists.\n", "Invalid Boardname.\n",
                                        "Board not saved.\n"};
  int r = mkboard(w1, w2, 0);
  puts_text(answers[r]);
}

void cmd_rmboard(char* args) {
  while (*args == ' ') args++;
  char p[64];
  format_cut(p, sizeof p, "%s", args);
  trim_end(p);
  if (!p[0]) {
    putf("Syntax: RMBOARD <mainboard> <subboard>\n");
    return;
  }
  // "main sub" becomes "main/sub", the form the table uses.
  if (char* b = strchr(p, ' ')) *b = '/';
  char* q = p;
  // Leading slashes are dropped in two steps: "/ main" has become "//main" by now and ends as
  // "main", and so does "/main". A lone "/" stays and matches no row.
  if (q[0] == '/' && q[1] == '/') q++;
  if (q[0] == '/' && q[1]) q++;
  // Indexed by rmboard's result; 3 and 4 do not occur there, so their places are empty.
  static const char* const answers[] = {"Board removed.\n", "Board not found.\n", "Board is not empty.\n", "",
                                        "", "Board not saved.\n"};
  puts_text(answers[rmboard(q)]);
}

void cmd_mvboard(char* args) {
  char a[20] = {}, b[20] = {}, c[20] = {};
  char* p = getarg(args, a, 19);
  p = getarg(p, b, 19);
  getarg(p, c, 19);
  if (!a[0] || !b[0] || !c[0]) {
    putf("Syntax: MVBOARD <oldboard> <subboard> <newboard>\n");
    return;
  }
  // Place 3 is empty because mvboard does not return that value.
  static const char* const answers[] = {"Board moved.\n", "New mainboard not found.\n", "Too many boards.\n", "",
                                        "Old board not found.\n", "Board not saved.\n",
                                        "Board directory cannot be created.\n"};
  puts_text(answers[mvboard(a, b, c)]);
}

void cmd_lifetime(char* args) {
  char name[20] = {};
  char* p = getarg(args, name, 19);
  if (!name[0]) {
    putf("Syntax: LIFETIME <board> <days_maximum> [<days_minimum>]\n"
         "            (with 1 <= days_maximum/days_minimum <= 999)\n\n");
    return;
  }
  int r = selectboard(name, store_is_sysop());
  // Below 1 covers both an unknown name and the negative results for callsigns, which have no row
  // in the table.
  if (r < 1) {
    putf("Board %s not found.\n", name);
    return;
  }
  BoardEntry& e = table[size_t(r - 1)];
  long mx = getnumber(p);
  // Without a number nothing is changed and the current values are only shown.
  if (mx >= 0) {
    // Brings a value into 1 to 999: 0 becomes 1 and 1500 becomes 999.
    auto clamp = [](long v) { return uint16_t(v == 0 ? 1 : v > 999 ? 999 : v); };
    e.lifetime = clamp(mx);
    // A new maximum resets the minimum to 1 unless a second number follows.
    e.minlife = 1;
    long mn = getnumber(p);
    if (mn >= 0) e.minlife = clamp(mn);
    if (!mbtreesave()) putf("Board not saved.\n");
  }
  putf("Lifetime %s: %d (min=%d) days.\n", e.path, e.lifetime, e.minlife);
}

void showlimits() {
  // The forward tables grow as the forward file needs: no limit.
  unsigned fp = 0, fd = 0, fl = 0;
  forward_service().table_counts(fp, fd, fl);
  putf("Item          Current      Limit\n");
  putf("boardnames  %8u %11u\n", unsigned(table.size()), unsigned(MAX_BOARDS));
  putf("convert     %8u %11u\n", unsigned(cvt_count()), unsigned(MAX_CONVERT));
  putf("fwdpartners %8u         -\n", fp);
  putf("fwddest     %8u         -\n", fd);
  putf("fwddestlen  %8u         -\n", fl);
  putf("h-addrs     %8lu %11lu\n", (unsigned long)(fsize("hadr4.qxf") / 1024), 65535ul);
  // Counts from here on are mostly worked out from file size and record length instead of reading
  // the files: 3400 bytes at 34 each are 100 BIDs.
  putf("bids        %8lu %11lu\n", (unsigned long)(fsize("bids2.qxf") / 34),
       (unsigned long)(params.maxbids + 10000));
  putf("users       %8lu         -\n", (unsigned long)(fsize("users4.qxf") / 640));
  unsigned long infomails = (unsigned long)(fsize("check.qxf") / 128);
  // The limit follows the free disk space, one mail for every 8 KB: with 800 KB free it lies 100
  // above the current count.
  putf("infomails   %8lu %11lu\n", infomails, infomails + disk_free_kb(params.infopath, 0) / 8);
  unsigned umail = 0;
  if (DIR* d = opendir(params.userpath)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') umail++;
    closedir(d);
  }
  putf("u-mailcalls %8u %11u\n", umail, 2000u);
  putf("languages   %8u %11u\n", unsigned(msg_count()), unsigned(msg_count(1)));
}

// Supplies the board names one by one through own_name_at to the general version of this function.
void board_complete(char* name, size_t size) { board_complete(name, size, own_name_at); }

}  // namespace qb
