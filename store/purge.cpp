/*
 * Walks every index line of a board and decides from the line alone whether its message goes, then
 * deletes the message files and rewrites the index without them. The purge task does this for the
 * bulletin boards and the user directories, the PURGE command for named boards, both under the
 * lock "purgereorg" and each board under a lock of its own name. Removed bulletins are only marked
 * in the check list on the way; purgecheck runs over it at the end. The post-forward job uses the
 * same list of user directories, but acts through mbchange.
 */
#include "store/purge.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/bids.h"
#include "db/hadr.h"
#include "db/userquery.h"
#include "db/users.h"
#include "store/board.h"
#include "store/checklist.h"
#include "store/index.h"
#include "store/reading.h"
#include "store/reorg.h"
#include "store/safefile.h"
#include "store/storeservices.h"
#include "store/storestate.h"

namespace qb {

namespace {

// The cast to unsigned char matters: tolower on a negative char is undefined, and names may hold
// bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

// The expired-unread notices of the running purge task (only that task
// sends them).
struct NoticeSink {
  // Switched on by mbpurge alone. A PURGE command running meanwhile in another task fails the
  // owner test in active() and so sends no notices.
  bool on = false;
  int owner = NO_TASK;       // task of the purge run
  long count = 0;
  bool active() const { return on && owner == current_task; }
};
NoticeSink notices;

// Text safe inside a generated message: no control characters.
std::string plain_text(const char* s, size_t max) {
  std::string out;
  for (size_t i = 0; s[i] && i < max; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    out += c < 32 || c == 127 ? '.' : char(c);
  }
  return out;
}

std::string trim_right(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

void set_task_command(const char* text) {
  if (current) note_command(text);
}

SessionContext* my_session() { return store_session(); }

void set_activity(int code, int userboard_mark) {
  if (SessionContext* s = my_session()) {
    s->activity_code = code;
    s->opt_userboard = uint8_t(userboard_mark);
  }
}

// The body starts with the subject line, followed by the text. A notice that cannot be stored is
// only traced, so the purge of the board goes on.
void send_notice(const MailHeader& m, int64_t msgtime) {
  logfile_append("oldumail.qxf", purge_notice_logline(m).c_str());
  std::string subject = purge_notice_subject(m);
  std::string text = purge_notice_text(m, msgtime);
  notices.count++;
  // A mail of the box to the sender of the expired mail.
  std::string line = std::string("SP ") + m.from + " < " + params.boxcall;
  std::string body = subject + "\n" + text;
  if (!store_services->generate_mail(line.c_str(), body.c_str()))
    emit_trace(2, "mbpurge", "notice to %s not stored", m.from);
}

// Patches the check-list line of a removed bulletin (offset 7 blank). Boards
// may hold files of the same name: the line whose board is the message's own
// board (compared whole, TECH is not TECH2) is the one.
void mark_in_checklist(int cf, const char* name, const char* boardpath) {
  int found = 0;
  seek_fname(cf, name, &found, 0);
  if (!found) return;
  // Only the last part of the path is compared, as that is what the check list line holds at
  // offset 15: RADIO/TECH is looked up as TECH.
  std::string own = upper(boardpath);
  if (size_t slash = own.rfind('/'); slash != std::string::npos) own.erase(0, slash + 1);
  int64_t at = lseek(cf, 0, SEEK_CUR);
  // The lines of one name stand together: back to the first of them.
  uint8_t b[INDEX_LINE];
  while (at >= INDEX_LINE && pread_full(cf, b, 7, at - INDEX_LINE) && !strncasecmp(reinterpret_cast<char*>(b), name, 7))
    at -= INDEX_LINE;
  for (;; at += INDEX_LINE) {
    if (!pread_full(cf, b, INDEX_LINE, at)) {
      emit_trace(2, "purgeboard", "check read");
      return;
    }
    // Leaving the group of lines with this name means that no line of this board exists, and
    // nothing is marked.
    if (strncasecmp(reinterpret_cast<char*>(b), name, 7)) return;
    char bn[9];
    get_text(b + 15, 8, bn);
    if (trim_right(bn) == own) break;
  }
  b[7] = ' ';
  if (!pwrite_full(cf, b, INDEX_LINE, at)) emit_trace(2, "purgeboard", "check write");
}

}  // namespace

// The titles are compared as prefixes, so "HOLDING" is refused like "HOLD". A nonzero hadr_time
// marks the sender as a known box, and such a sender gets no notice.
int purge_autoreply_ok(const MailHeader& m) {
  static const char* const refused[] = {"UNKNOWN", "HOLD", "CP ", "New cal"};
  for (const char* r : refused)
    if (!strncmp(m.title, r, strlen(r))) return 0;
  if (!callsign_ok(m.from)) return 0;
  if (!strcmp(m.from, m.to)) return 0;
  if (m.type != 'P' || !m.usermail) return 0;
  if (hadr_time(m.from)) return 0;
  return 1;
}

std::string purge_notice_subject(const MailHeader& m) { return "Not read: " + plain_text(m.title, 30); }

std::string purge_notice_text(const MailHeader& m, int64_t msgtime) {
  char line[160];
  // The strings made by plain_text live until the end of this statement, so their c_str() pointers
  // are valid for the snprintf call but must not be kept.
  std::snprintf(line, sizeof line, "Your mail to %s @ %s received %s\n", plain_text(m.to, 8).c_str(),
           plain_text(m.at, 6).c_str(), format_date(msgtime, 10));
  return std::string(line) + "has expired unread.\n";
}

std::string purge_notice_logline(const MailHeader& m) {
  char line[80];
  std::snprintf(line, sizeof line, "%-6s > %-6s @%-6s %.22s", m.from, m.to, m.at, plain_text(m.title, 22).c_str());
  return line;
}

// The lifetime stands as three digits at offset 51 and the message date is coded in the file name.
// Age counts in whole days: lifetime 030 and an age of 12 days and 20 hours give 30 - 12 = 18.
// Lifetime 001 reaches 0 after 24 hours and then counts as expired.
int purge_remaining_life(const uint8_t* b, int64_t now) {
  char life[4] = {char(b[51]), char(b[52]), char(b[53]), 0};
  int lt = atoi(life);
  if (lt == 999) return 999;
  char name[8];
  memcpy(name, b, 7);
  name[7] = 0;
  int64_t days = (now - f2time(name)) / 86400;
  int64_t rem = int64_t(lt) - days;
  // Bounds the value before the cast, so that a very large age cannot overflow int.
  return rem < INT_MIN / 2 ? INT_MIN / 2 : int(rem);
}

// Three independent reasons, tried in order: lifetime used up, erase mark at offset 14 other than
// '>', and held too long. Bit 4 of nopurge stops only the first one, so erased lines still go.
// With remerase 3 an 'X' mark does not remove the line, though its lifetime still can.
int purge_line_goes(const uint8_t* b, int64_t now) {
  int rem = purge_remaining_life(b, now);
  if (rem < 1 && !(params.nopurge & 4)) return 1;
  if (b[14] != '>' && !(b[14] == 'X' && params.remerase == 3)) return 1;
  // The hold flag at offset 62 is '!' for a message that is not held. Bulletins ('B' at offset 61)
  // are exempt; other held mails go after about 29 days, as 2529000 / 86400 is 29.3.
  if (b[60] == '|' && b[61] != 'B' && b[62] != '!' && !(params.nopurge & 8)) {
    char name[8];
    memcpy(name, b, 7);
    name[7] = 0;
    if (now - f2time(name) > PURGE_HOLD_AGE) return 1;
  }
  return 0;
}

// Works in two passes over the index: the first checks the format and counts what can go, the
// second runs only if something can, so an unchanged board is not rewritten. Both use the same
// value of now, so a line cannot expire between them.
int purgeboard(const char* path, PurgeCounts& counts) {
  note_function("purgeboard");
  std::string bpath = upper(path);
  char call[8];
  bool userboard = callsign_ok(bpath.c_str(), call) && bpath.size() <= 6 && !strchr(bpath.c_str(), '/');
  if (userboard) {
    user_t u;
    if (loaduser(call, u, 0) && u.nopurge) return 2;
  }
  size_t slash = bpath.rfind('/');
  std::string own = slash == std::string::npos ? bpath : bpath.substr(slash + 1);
  bool locked = false;
  if (own.size() < 10) {
    // A board whose lock is taken is skipped with result 0 and not waited for.
    if (named_lock_take(own.c_str()) != 1) return 0;
    locked = true;
  }
  // Releases the lock on a way out that does not reach the release near the end, which switches
  // this guard off.
  struct Unlock {
    std::string name;
    bool on;
    ~Unlock() {
      if (on) named_lock_release(name.c_str());
    }
  } unlock{own, locked};
  set_task_command(bpath.c_str());
  std::string dir = lower(std::string(userboard ? params.userpath : params.infopath) + "/" + bpath);
  std::string list = dir + "/list.qxf";
  std::string tmp = dir + "/list.$$$";
  int64_t now = utcnow();
  int fd = s_open(list.c_str(), "srb");
  if (fd >= 0) {
    int64_t n = fd_size(fd) / INDEX_LINE;
    uint8_t b[INDEX_LINE];
    long removable = 0;
    bool corrupt = false;
    for (int64_t i = 0; i < n; i++) {
      // Each line must have '~' at offset 23 and '-' at offset 77. One that fails the test
      // condemns the whole index.
      if (!pread_full(fd, b, INDEX_LINE, i * INDEX_LINE) || b[23] != '~' || b[77] != '-') {
        corrupt = true;
        break;
      }
      if (purge_line_goes(b, now)) removable++;
      counts.all++;
      yield_wait(1);
    }
    if (corrupt) {
      emit_trace(2, "purgeboard", "corrupt %s", list.c_str());
      s_close(fd);
      fd = -1;
      // Only the index is dropped, the message files stay. The raised mark makes mbpurge start a
      // reorganisation at its end.
      unlink(list.c_str());
      reorg_mark_raise();
      removable = 0;
    }
    if (removable) {
      int out = s_open(tmp.c_str(), "swb");
      if (out < 0) {
        emit_trace(2, "purgeboard", "fopen %s errno=%d %s", tmp.c_str(), errno, strerror(errno));
      } else {
        s_setopt(out, 1);
        // User mails have no check list line, so cf stays -1 for them and the marking below is
        // skipped.
        int cf = userboard ? -1 : s_open("check.qxf", "sr+b");
        bool ok = true;
        int64_t wpos = 0;
        for (int64_t i = 0; i < n && ok; i++) {
          if (!pread_full(fd, b, INDEX_LINE, i * INDEX_LINE)) {
            ok = false;
            break;
          }
          if (!purge_line_goes(b, now)) {
            ok = pwrite_full(out, b, INDEX_LINE, wpos);
            wpos += INDEX_LINE;
            continue;
          }
          int rem = purge_remaining_life(b, now);
          // The remaining lifetime decides the counter, not the erase mark: an erased message that
          // is also past its lifetime counts as expired, and so towards purgelimit.
          if (rem < 1) counts.expired++;
          else counts.erased++;
          // An 'R' at offset 22 means that the mail was read; then there is nothing to report.
          if (notices.active() && rem < 1 && userboard && toupper(b[22]) != 'R') {
            MailHeader m;
            int64_t t = readindexline(b, m);
            if (purge_autoreply_ok(m)) send_notice(m, t);
          }
          char name[8];
          memcpy(name, b, 7);
          name[7] = 0;
          unlink((dir + "/" + lower(name)).c_str());
          if (cf >= 0) mark_in_checklist(cf, name, bpath.c_str());
          yield_wait(1);
        }
        if (cf >= 0) s_close(cf);
        s_close(fd);
        fd = -1;
        // The new index is brought to disk before it takes the place of the old one. If any read
        // or write failed, ok is false and the old list.qxf stays.
        if (ok && fsync_path(tmp.c_str())) {
          // The previous index stays readable until the new one replaces it.
          if (!safe_replace(tmp.c_str(), list.c_str(), nullptr, "purgeboard"))
            emit_trace(2, "purgeboard", "rename %s", list.c_str());
        } else {
          emit_trace(2, "purgeboard", "write %s", tmp.c_str());
        }
        s_close(out);
        unlink(tmp.c_str());
      }
    }
    if (fd >= 0) s_close(fd);
  }
  yield_wait(1);
  if (unlock.on) {
    named_lock_release(own.c_str());
    unlock.on = false;
  }
  // Its 1 means that a temporary board left the board table, which mbpurge must know for its row
  // counter.
  return rmemptydir(dir.c_str());
}

std::vector<std::string> purge_user_dirs() {
  std::vector<std::string> out;
  DIR* d = opendir(lower(params.userpath).c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string full = lower(params.userpath) + "/" + e->d_name;
    struct stat st;
    if (stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string n = upper(e->d_name);
    // Two directories that agree in the first six characters give the same name here. Sorting puts
    // them side by side, which unique needs to drop the second.
    if (n.size() > 6) n.resize(6);
    out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void mbpurge(char*) {
  note_function("mbpurge");
  if (params.nopurge & 1) return;
  notices = NoticeSink{};
  if (params.oldumail) {
    notices.on = true;
    notices.owner = current_task;
  }
  // Clears the sink on every way out, so that no later task with the same number can pass for its
  // owner.
  struct CloseNotices {
    ~CloseNotices() { notices = NoticeSink{}; }
  } close_notices;
  if (current) std::snprintf(current->name, sizeof current->name, "Purge");
  while (named_lock_take("purgereorg") != 1) sleep_ms(1026);
  struct Release {
    bool on = true;
    ~Release() {
      if (on) named_lock_release("purgereorg");
    }
  } release;
  set_activity(17, 0);
  uint32_t limit = params.purgelimit;
  if (!(params.nopurge & 4)) {
    emit_trace(1, "mbpurge", "bulletins");
    PurgeCounts c;
    for (size_t row = 0; row < board_table().size();) {
      // A copy of the path, because purgeboard may remove this very row from the table.
      std::string p = board_table()[row].path;
      int r = purgeboard(p.c_str(), c);
      // After a removal the next board has moved into this row, so the row number stays.
      if (r != 1) row++;
      if (limit && c.expired > limit) emit_trace(3, "mbpurge", "%lu lt aborting", c.expired);
    }
    emit_trace(1, "mbpurge", "%lu era, %lu lt, %lu all", c.erased, c.expired, c.all);
  }
  if (!(params.nopurge & 8)) {
    emit_trace(1, "mbpurge", "users");
    set_activity(17, 1);
    PurgeCounts c;
    std::vector<std::string> users = purge_user_dirs();
    // The names were collected beforehand, so directories that vanish during the loop do not
    // disturb it.
    for (size_t i = users.size(); i-- > 0;) purgeboard(users[i].c_str(), c);
    emit_trace(1, "mbpurge", "%lu era, %lu lt, %lu all", c.erased, c.expired, c.all);
    set_activity(17, 0);
  }
  if (!(params.nopurge & 4)) purgecheck();
  emit_trace(1, "mbpurge", "ready, %s sec cputime", durationstr(current ? current->cpu_ticks : 0, 3));
  // Given back by hand before reorg_start, so that the reorganisation is not started while this
  // task still holds the lock.
  named_lock_release("purgereorg");
  release.on = false;
  if (reorg_mark || bid_pending_repairs) reorg_start("");
}

void purgecmd(char* argument) {
  note_function("purgecmd");
  if (params.nopurge & 1) {
    putf("Purge disabled.\n");
    return;
  }
  if (named_lock_test("purgereorg") || named_lock_test("sendlock")) {
    putf("PURGE/REORG semaphore set. Retry later!\n");
    return;
  }
  char arg[80];
  std::snprintf(arg, sizeof arg, "%s", argument ? argument : "");
  trim_blanks(arg);
  if ((arg[0] == 'A' || arg[0] == 'a') && !arg[1]) {
    putf("PURGE (whole file system) started.\n");
    create_task(TF_SESSION | TF_JOB, 0, mbpurge, "Purge");
    return;
  }
  SessionContext* s = my_session();
  // Without an argument the user purges the board of his own callsign.
  if (!arg[0] && s) std::snprintf(arg, sizeof arg, "%s", s->call);
  for (char* c = arg; *c; c++) *c = char(toupper(static_cast<unsigned char>(*c)));
  // Taken before splitwords works on arg; the message for an unknown board prints the whole input.
  std::string whole = arg;
  uint8_t pos[MAX_SPLITWORDS];
  int n = splitwords(arg, pos);
  PurgeCounts c;
  bool last_bulletin = false;
  StoreState& st = store_state();
  for (int i = 0; i < n; i++) {
    const char* word = arg + pos[i];
    int r = selectboard(word, store_is_sysop());
    if (r == 0) {
      putf(ms(Msg::BoardNotFound), whole.c_str());
      last_bulletin = false;
      continue;
    }
    if (named_lock_take("purgereorg") != 1) return;
    putf(ms(Msg::Purging), st.sel.fullname);
    std::string full = st.sel.fullname;
    last_bulletin = !st.sel.userboard;
    if (purgeboard(full.c_str(), c) == 2) putf("Purge disabled.\n");
    named_lock_release("purgereorg");
  }
  // The counters add up over all words, but summary and check list run follow only if the last
  // word named a bulletin board.
  if (last_bulletin) {
    auto clip = [](unsigned long v) { return int(std::min<unsigned long>(v, INT_MAX)); };
    putf(ms(Msg::PurgeSummary), clip(c.all), clip(c.erased), clip(c.expired));
    create_task(TF_SESSION | TF_JOB, 0, [](char*) { purgecheck(); }, "P_Check");
  }
}

void postfwd(char*) {
  note_function("postfwd");
  if (named_lock_take("postfwd") != 1) return;
  SessionContext* s = my_session();
  // Sysop rights let mbchange act on mails that are neither from nor to the session's own call.
  if (s) s->sysop = 1;
  std::vector<std::string> users = purge_user_dirs();
  unsigned long nusers = 0;
  long forwarded = 0;
  std::string own = callpart(params.boxcall);
  for (size_t i = users.size(); i-- > 0;) {
    const char* call = users[i].c_str();
    nusers++;
    yield_wait(1);
    std::string homebox = user_mybbs(call);
    if (homebox.empty()) continue;
    if (own == callpart(homebox.c_str())) continue;
    char line[80];
    // Range "1-" takes in the whole board. note_command gets the line first, since mbchange parses
    // and changes it in place.
    std::snprintf(line, sizeof line, "%s 1- @ %s", call, homebox.c_str());
    note_command(line);
    if (s) forwarded += mbchange(*s, line, CH_FORWARD, 0);
  }
  emit_trace(1, "postfwd", "%lu users, %ld forw, %ss cpu", nusers, forwarded,
             durationstr(current ? current->cpu_ticks : 0, 3));
  named_lock_release("postfwd");
}

namespace {
struct ReorgRepair : BidRepair {
  void start_reorg() override { reorg_start("i"); }
};
// A static object, because bid_repair is given its address and may call it at any time later.
ReorgRepair reorg_repair;
}  // namespace

void purge_register() {
  bid_repair.install(&reorg_repair);
}

}  // namespace qb
