#include "store/reorg.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "config/params.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/bids.h"
#include "db/hadr.h"
#include "db/users.h"
#include "store/board.h"
#include "store/checklist.h"
#include "store/index.h"
#include "store/listing.h"
#include "store/mailfile.h"
#include "store/purge.h"
#include "store/safefile.h"
#include "store/storestate.h"

namespace qb {

int reorg_mark = 0;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

void set_task_name(const char* name) {
  if (current) std::snprintf(current->name, sizeof current->name, "%s", name);
}

// The live record file of a database, held open across its rebuild: the
// handle keeps the version that other tasks wrote to while the rebuild ran,
// after the rebuild has renamed the new file over it.
struct LiveFile {
  int fd = -1;
  ino_t ino = 0;
  dev_t dev = 0;
  std::vector<uint8_t> before;
  size_t record = 0;

  LiveFile(const char* path, size_t recsize) : record(recsize) {
    fd = s_open(path, "srb");
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close();
      return;
    }
    ino = st.st_ino;
    dev = st.st_dev;
    // Read in one go without a wait: no other task writes meanwhile.
    before.resize(size_t(st.st_size));
    if (!before.empty() && !pread_full(fd, before.data(), before.size(), 0)) before.clear();
  }
  ~LiveFile() { close(); }
  LiveFile(const LiveFile&) = delete;
  LiveFile& operator=(const LiveFile&) = delete;
  void close() {
    if (fd >= 0) s_close(fd);
    fd = -1;
  }
  bool open() const { return fd >= 0; }
  // True when path names another file than the one held.
  bool replaced(const char* path) const {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    return st.st_ino != ino || st.st_dev != dev;
  }
  // Record numbers written in the held file since it was read: changed or
  // added. Fills after with the current content.
  std::vector<uint32_t> written(std::vector<uint8_t>& after) const {
    std::vector<uint32_t> out;
    int64_t n = fd_size(fd);
    if (n <= 0) return out;
    after.resize(size_t(n));
    if (!pread_full(fd, after.data(), after.size(), 0)) return out;
    size_t recs = after.size() / record, old = before.size() / record;
    for (size_t i = 0; i < recs; i++)
      if (i >= old || memcmp(&after[i * record], &before[i * record], record) != 0) out.push_back(uint32_t(i));
    return out;
  }
};

// Word after the task name: the argument of the run.
std::string reorg_argument(const char* parameter) {
  std::string p = parameter ? parameter : "";
  size_t i = p.find_first_not_of(' ');
  if (i == std::string::npos) return "";
  p.erase(0, i);
  if (strncasecmp(p.c_str(), "Reorg", 5) == 0 && (p.size() == 5 || p[5] == ' ')) p.erase(0, 5);
  i = p.find_first_not_of(' ');
  if (i == std::string::npos) return "";
  p.erase(0, i);
  while (!p.empty() && p.back() == ' ') p.pop_back();
  if (p.size() > 19) p.resize(19);
  return p;
}

std::vector<std::string> user_dirs() { return purge_user_dirs(); }

}  // namespace

void reorg_start(const char* argument) {
  std::string p = "Reorg";
  if (argument && *argument) p += std::string(" ") + argument;
  create_task(TF_SESSION | TF_JOB, 0, reorg, p.c_str());
}

void reorgboard(const char* name, int bidaction) {
  StoreState& st = store_state();
  int r = selectboard(name, 1);
  note_command(name);
  yield_wait(1);
  if (r) {
    emit_trace(0, "reorgboard", "%s", st.sel.fullname);
    set_board_paths(st.mail, st.sel);
    if (!strstr(st.sel.mask, "*.*")) emit_trace(3, "reorgboard", "mask %s", st.sel.mask);
    createdirlist(bidaction);
  }
  yield_wait(1);
}

namespace {
// When this run of the box began: working files older than that were left
// by an earlier run.
const time_t run_began = time(nullptr);

// Removes the working files of messages ("mail<task>.$$$") that an earlier
// run left in the board directory when it was killed while storing.
void remove_stale_working_files(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    size_t len = strlen(n);
    if (strncmp(n, "mail", 4) != 0 || len < 9 || strcmp(n + len - 4, ".$$$") != 0) continue;
    if (strspn(n + 4, "-0123456789") != len - 8) continue;
    std::string path = std::string(dir) + "/" + n;
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0 && sb.st_mtime < run_began && sema_usage(path.c_str()) == 0) stale.push_back(path);
  }
  closedir(d);
  for (const std::string& p : stale)
    if (unlink(p.c_str()) == 0) emit_trace(1, "indexcheck", "%s removed (left by an earlier run)", p.c_str());
}

void check_one_index(const char* name) {
  StoreState& st = store_state();
  if (selectboard(name, 1) <= 0) return;
  note_command(name);
  // A directory that looks as at its last sound check holds no working file.
  if (index_unchanged()) return;
  remove_stale_working_files(st.sel.dir);
  if (named_lock_test(st.sel.name)) return;   // being rebuilt or purged just now
  std::string damage = index_damage();
  if (damage.empty()) return;
  emit_trace(index_damage_level(damage), "indexcheck", "%s/list.qxf: %s, rebuilt", st.sel.dir, damage.c_str());
  set_board_paths(st.mail, st.sel);
  createdirlist(0);
}
}  // namespace

void index_check(char*) {
  note_function("index_check");
  SessionContext* s = store_session();
  if (s) s->sysop = 1;
  set_task_name("Indexcheck");
  // Boards that look as they did at the sound checks of the last run are
  // not counted again.
  index_stamps_load(INDEX_STAMPS);
  for (size_t row = 0; row < board_table().size(); row++) {
    std::string p = board_table()[row].path;
    check_one_index(p.c_str());
    if (row < board_table().size() && !board_table()[row].newest) board_newest_fill(board_table()[row]);
    yield_wait(1);
  }
  if (s) s->opt_userboard = 1;
  for (const std::string& u : user_dirs()) {
    check_one_index(u.c_str());
    yield_wait(1);
  }
  if (s) s->opt_userboard = 0;
  index_stamps_save(INDEX_STAMPS);
}

long reorg_remove_duplicates() {
  note_function("reorg_remove_duplicates");
  // BID -> "BOARD/FILENAM" of the message that keeps it.
  std::unordered_map<std::string, std::string> seen;
  long removed = 0;
  StoreState& st = store_state();
  for (size_t row = 0; row < board_table().size(); row++) {
    std::string path = board_table()[row].path;
    if (selectboard(path.c_str(), 1) <= 0) continue;
    std::string dir = st.sel.dir, own = st.sel.name;
    note_command(path.c_str());
    while (named_lock_take(own.c_str()) != 1) sleep_ms(521);
    struct Unlock {
      std::string n;
      ~Unlock() { named_lock_release(n.c_str()); }
    } unlock{own};
    for (const std::string& name : dirsort(dir.c_str(), 0)) {
      yield_wait(1);
      std::string file = dir + "/" + lower(name);
      MailHeader m;
      if (!read_header_of(file.c_str(), m) || !m.bid[0]) continue;
      std::string bid = m.bid;
      for (char& c : bid) c = char(toupper(static_cast<unsigned char>(c)));
      std::string ref = own + "/" + name;
      auto it = seen.find(bid);
      if (it == seen.end()) {
        seen.emplace(bid, ref);
        continue;
      }
      emit_trace(0, "reorg", "double $%s %s", bid.c_str(), ref.c_str());
      if (unlink(file.c_str()) != 0) continue;
      removed++;
      // A BID that named the removed copy now names the one kept.
      BidLookup l = bidfind(bid.c_str());
      if (l.found && !strcasecmp(l.file, ref.c_str())) {
        char b[13];
        std::snprintf(b, sizeof b, "%s", bid.c_str());
        bidnewfilename(b, it->second.c_str());
      }
    }
  }
  emit_trace(1, "reorg", "%ld doubles removed", removed);
  return removed;
}

long reorg_bid_db() {
  LiveFile live(BID_FILE, BID_RECORD_SIZE);
  reorgbid();
  if (!live.open() || !live.replaced(BID_FILE)) return -1;
  std::vector<uint8_t> after;
  std::vector<uint32_t> recs = live.written(after);
  long carried = 0;
  for (uint32_t i : recs) {
    const uint8_t* p = &after[size_t(i) * BID_RECORD_SIZE];
    if (i == 0) {
      // The header holds the BID counter of newbid.
      int fd = s_open(BID_FILE, "sr+b");
      if (fd >= 0) {
        if (pwrite_full(fd, p, BID_RECORD_SIZE, 0)) carried++;
        s_close(fd);
      }
      continue;
    }
    BidRecord r;
    bid_unpack(p, r);
    if (!r.bid[0] || !r.file[0]) continue;
    BidLookup l = bidfind(r.bid);
    if (l.found && !strcmp(l.file, r.file)) continue;
    if (l.found) bidnewfilename(r.bid, r.file);
    else bidrein(r.bid, r.file);
    carried++;
  }
  if (carried) emit_trace(1, "reorg", "%ld bids carried over", carried);
  return carried;
}

long reorg_user_db(int del) {
  LiveFile live(USER_FILE, USER_RECORD_SIZE);
  if (!reorguser(del) || !live.open() || !live.replaced(USER_FILE)) return -1;
  std::vector<uint8_t> after;
  std::vector<uint32_t> recs = live.written(after);
  long carried = 0;
  for (uint32_t i : recs) {
    if (i == 0) continue;
    user_t r;
    user_unpack(&after[size_t(i) * USER_RECORD_SIZE], r);
    if (!r.call[0] || !callsign_ok(r.call)) continue;
    user_t u;
    if (!loaduser(r.call, u, 1)) continue;
    uint32_t recno = u.recno, next = u.next, loadtime = u.loadtime;
    u = r;
    u.recno = recno;
    u.next = next;
    u.loadtime = loadtime;
    if (storeuser(u)) carried++;
  }
  if (carried) emit_trace(1, "reorg", "%ld users carried over", carried);
  return carried;
}

long reorg_hadr_db() {
  LiveFile live(HADR_FILE, HADR_RECORD);
  reorghadr();
  if (!live.open() || !live.replaced(HADR_FILE)) return -1;
  std::vector<uint8_t> after;
  std::vector<uint32_t> recs = live.written(after);
  long carried = 0;
  // Handles opened on the previous file are dropped; the new one is used.
  if (!hadr_open()) return 0;
  for (uint32_t i : recs) {
    if (i == 0) continue;
    hadr_t r;
    hadr_unpack(&after[size_t(i) * HADR_RECORD], r);
    if (!r.address[0]) continue;
    hadr_t cur;
    uint32_t n = hadr_lookup(r.address, cur, 1);
    if (!n) continue;
    r.next = cur.next;
    if (hadr_write(n, r)) carried++;
  }
  hadr_close();
  if (carried) emit_trace(1, "reorg", "%ld hadrs carried over", carried);
  return carried;
}

void reorg(char* parameter) {
  note_function("reorg");
  std::string arg = reorg_argument(parameter);
  char letter = 0;
  bool full = arg.empty();
  bool known = full;
  if (arg.size() == 1) {
    letter = char(toupper(static_cast<unsigned char>(arg[0])));
    known = strchr("BCFXULPIHN", letter) != nullptr;
  }
  if (named_lock_take("purgereorg") != 1) return;
  struct Release {
    ~Release() {
      named_lock_release("purgereorg");
      reorg_mark = 0;
      bid_pending_repairs = 0;
    }
  } release;
  SessionContext* s = store_session();
  if (s) s->sysop = 1;
  set_task_name("Reorg");
  int bidaction = 0;
  if (letter == 'X') {
    if (params.nopurge == 1 || params.nopurge >= 4) {
      emit_trace(1, "reorg", "REORG X disabled because NOPURGE=1 or >=4");
      known = false;
    } else {
      // Duplicates are found with a set of their own; the BID database
      // stays in place and keeps taking new BIDs meanwhile.
      set_task_name("Reorg X");
      reorg_remove_duplicates();
      full = true;
    }
  }
  if (letter == 'F') {
    bidaction = 2;
    full = true;
  }
  if (known) {
    if (s) {
      s->activity_code = 18;
      s->opt_userboard = 0;
    }
    if (full || letter == 'B' || letter == 'C') {
      set_task_name("Reorg B");
      emit_trace(1, "reorg", "bulletins");
      for (size_t row = 0; row < board_table().size(); row++) {
        std::string p = board_table()[row].path;
        reorgboard(p.c_str(), bidaction);
      }
    }
    if (full || letter == 'C') {
      set_task_name("Reorg C");
      makecheck();
    }
    if (full || letter == 'U') {
      set_task_name("Reorg U");
      emit_trace(1, "reorg", "usermails");
      if (s) s->opt_userboard = 1;
      std::vector<std::string> users = user_dirs();
      for (size_t i = users.size(); i-- > 0;) reorgboard(users[i].c_str(), 0);
      if (s) s->opt_userboard = 0;
    }
    if (letter == 'L') {
      set_task_name("Reorg L");
      reorg_user_db(0);
    }
    if (letter == 'P') {
      set_task_name("Reorg P");
      reorg_user_db(1);
    }
    if (full || letter == 'I') {
      set_task_name("Reorg I");
      reorg_bid_db();
    }
    if (full || letter == 'H') {
      set_task_name("Reorg H");
      reorg_hadr_db();
    }
    if (letter == 'N') {
      set_task_name("Reorg N");
      number_checklist("reorg");
    }
  }
  emit_trace(1, "reorg", "ready, %s sec cputime", durationstr(current ? current->cpu_ticks : 0, 3));
}

}  // namespace qb
