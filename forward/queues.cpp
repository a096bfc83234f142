// Queue files "fwd/<kind>_<call>.qxf": one line per message waiting for a
// partner ("BOARD/FILENAM size [hold-until]"). Every rewrite and every
// append holds the queue's named lock; rewrites go to a temporary file that
// is flushed to disk and renamed over the queue in one step.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "forward/forward.h"
#include "forward/fwdsession.h"
#include "store/board.h"
#include "store/filters.h"
#include "store/index.h"
#include "store/mailfile.h"
#include "store/storestate.h"

namespace qb {

namespace {

// Keeps one text file of waiting messages per partner and kind, and adds, cleans, lists and
// strikes out its lines. add_fwdfile turns the current mail header into queue lines; a line that
// cannot be written waits in retry_list until the next add, listing or explicit retry. Striking
// out overwrites a line's first byte with a blank, so the other lines keep their offsets;
// killforwarded later rewrites the file without them. TakenQueue moves a whole queue to a work
// file for one job and puts back what the job leaves. The queue's lock is released before another
// function that takes it is called.
struct PendingLine {
  std::string queue;
  std::string line;
};
// Held in memory only: lines still here when the process ends are gone.
std::vector<PendingLine> retry_list;

// The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool same_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool starts_nocase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && same_nocase(s.substr(0, prefix.size()), prefix);
}

// Takes the queue's named lock, sleeping between tries.
class QueueLock {
 public:
  // Tries without a time limit, so it must not be used where the task may not sleep. The name is
  // copied, so that the destructor releases the same lock whatever happens to the caller's string.
  QueueLock(const std::string& name, unsigned pause_ms) : name_(name) {
    while (named_lock_take(name_.c_str()) != 1) sleep_ms(pause_ms);
  }
  ~QueueLock() { named_lock_release(name_.c_str()); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  std::string name_;
};


// Flushes a stream to the disk and closes it; false when anything failed.
bool close_synced(std::FILE* f) {
  // fflush hands the data to the system, fsync brings it to the disk; only after both may a rename
  // replace the old file.
  bool ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
  // s_fclose stands left of the && so that the stream is closed even when the flush failed.
  return s_fclose(f) == 0 && ok;
}

// The board/file part of a queue line and its size and hold-until fields.
struct QueueEntry {
  std::string ref;
  long size = 0;
  int64_t until = 0;
};

// Example: "TEST/ABC1234 850 1700000000" gives ref "TEST/ABC1234", size 850 and until 1700000000.
// Without a third field until stays 0, which no reader takes for a hold. Without any blank the
// whole line is the ref.
QueueEntry parse_entry(const std::string& line) {
  QueueEntry e;
  size_t b = line.find(' ');
  e.ref = line.substr(0, b);
  if (b != std::string::npos) {
    const char* p = line.c_str() + b;
    char* end = nullptr;
    e.size = std::strtol(p, &end, 10);
    if (end && *end) e.until = std::strtoll(end, nullptr, 10);
  }
  return e;
}

// A line without a blank counts as size 0, so insert_ordered does not put a new message in front
// of it.
long size_field(const std::string& line) {
  size_t b = line.find(' ');
  return b == std::string::npos ? 0 : std::atol(line.c_str() + b + 1);
}

// Appends one line under the queue's lock; false when the file cannot be
// written (the caller keeps the line for a later try).
bool append_line(const std::string& queue, const std::string& line) {
  QueueLock lock(queue, 1542);
  FILE* f = s_fopen(queue.c_str(), "sab");
  if (!f) {
    // The directory may not exist yet; it is created and the open tried once more.
    xmkdir("fwd");
    f = s_fopen(queue.c_str(), "sab");
  }
  if (!f) {
    emit_trace(2, "add_fwd", "fopen %s errno=%d %s", queue.c_str(), errno, std::strerror(errno));
    return false;
  }
  bool ok = std::fputs(line.c_str(), f) >= 0;
  // fputs may only fill the buffer, so a full disk can show up first in the flush. close_synced
  // stands on the left to run in either case.
  ok = close_synced(f) && ok;
  if (!ok) emit_trace(2, "add_fwd", "write %s errno=%d %s", queue.c_str(), errno, std::strerror(errno));
  return ok;
}

// Callers get no result: a failed line is parked in retry_list, and fwd_retry_pending tries it
// again.
void append_or_keep(const std::string& queue, const std::string& line) {
  if (append_line(queue, line)) return;
  emit_trace(1, "add_fwd", "%s kept for a retry: %s", queue.c_str(), line.c_str());
  retry_list.push_back(PendingLine{queue, line});
}

// Ordered insertion (option -O): the new line before the first larger one.
bool insert_ordered(const std::string& queue, const std::string& line, long size) {
  // The lock covers reading and renaming, so that no line appended in between is lost. Every
  // return of false leaves the queue unchanged, and add_fwdfile then falls back to a plain append.
  QueueLock lock(queue, 1542);
  FILE* in = s_fopen(queue.c_str(), "srb");
  if (!in) return false;
  // The temporary file stays in the same directory, as rename needs: "fwd/i_test.qxf" becomes
  // "fwd/i-test.qxf".
  std::string tmp = queue;
  if (size_t u = tmp.rfind('_'); u != std::string::npos) tmp[u] = '-';
  FILE* out = s_fopen(tmp.c_str(), "swb");
  if (!out) {
    s_fclose(in);
    emit_trace(2, "add_fwd", "fopen %s errno=%d %s", tmp.c_str(), errno, std::strerror(errno));
    return false;
  }
  s_fsetopt(out, 1);
  bool written = false;
  bool ok = true;
  std::string l;
  long n = 0;
  while (fwd_read_line(in, l)) {
    // Struck-out lines are copied but not compared. With sizes 300, 900 and 1500 queued, a new
    // message of 900 goes before the 1500, thus behind the older one of equal size.
    if (!written && !l.empty() && l[0] != ' ' && size_field(l) > size) {
      ok = ok && std::fputs(line.c_str(), out) >= 0;
      written = true;
    }
    // fwd_read_line has removed the line end, so it is added again here; the new line brings its
    // own.
    ok = ok && std::fprintf(out, "%s\r\n", l.c_str()) >= 0;
    if (++n % 200 == 0) yield_wait(1);
  }
  // No larger entry was found, or the queue held no live line: the new one goes last.
  if (!written) ok = ok && std::fputs(line.c_str(), out) >= 0;
  s_fclose(in);
  ok = close_synced(out) && ok;
  if (!ok || ::rename(tmp.c_str(), queue.c_str()) != 0) {
    emit_trace(2, "add_fwd", "rewrite %s errno=%d %s", queue.c_str(), errno, std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool is_call(const char* w) { return w && *w && std::strlen(w) <= 6 && callsign_ok(w); }

// A null result means that the letter from searchreject does not hold the message, and add_fwdfile
// then keeps the caller's hold time.
const char* hold_reason(char letter) {
  switch (letter) {
    case 'H': return "general hold";
    case 'F': return "hold FWD w/o PW";
    case 'L': return "local hold";
    case 'P': return "hold w/o PW";
    default: return nullptr;
  }
}

}  // namespace

// False only when the end was reached before any byte. An empty line gives true with an empty
// string, and a last line without a line feed is still returned. Both "\r\n" and "\n" endings are
// taken, which the lines written by keep_only rely on.
bool fwd_read_line(std::FILE* f, std::string& line) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    line += char(c);
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

// The whole name is put in lower case, so a call in any spelling leads to the same file and the
// same lock: kind 'i' and "TEST" give "fwd/i_test.qxf".
std::string queue_name(char kind, const char* call) {
  return lower(std::string("fwd/") + kind + "_" + call + ".qxf");
}

void fwd_queue_append(const std::string& queue, const std::string& line) { append_or_keep(queue, line); }

size_t fwd_retry_count() { return retry_list.size(); }

void fwd_retry_pending() {
  if (retry_list.empty()) return;
  std::vector<PendingLine> todo;
  // The list is swapped out first because append_line can sleep: lines that fail again, or that
  // other tasks park meanwhile, go into the emptied retry_list and do not disturb this loop.
  todo.swap(retry_list);
  for (auto& p : todo) {
    if (append_line(p.queue, p.line)) emit_trace(1, "add_fwd", "%s written on retry", p.queue.c_str());
    else retry_list.push_back(p);
  }
}

namespace {

// Kept in memory only, so after a restart a work file on disk without an entry here is known to be
// a leftover.
std::set<std::string> queues_in_work;   // taken by a running job

bool read_bytes(const std::string& path, std::string& out) {
  out.clear();
  FILE* f = s_fopen(path.c_str(), "srb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end and on an error; only ferror tells a complete file from a
  // broken read.
  bool ok = !std::ferror(f);
  s_fclose(f);
  return ok;
}

// The mode decides between replacing and appending. True means that all bytes have reached the
// disk, which callers need before they delete the source.
bool write_bytes(const std::string& path, const char* mode, const std::string& text) {
  FILE* f = s_fopen(path.c_str(), mode);
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return close_synced(f) && ok;
}

}  // namespace

// "fwd/i_test.qxf" becomes "fwd/i_test.wrk". The four-character ending is relied on where the
// ".ret" name is built.
std::string queue_work_name(const std::string& queue) {
  size_t ext = queue.rfind(".qxf");
  return (ext == std::string::npos ? queue : queue.substr(0, ext)) + ".wrk";
}

// Moves the queue aside under its lock, so that new messages start a fresh queue file while the
// job works. work_ is derived from queue_, which therefore has to be initialised first. Taken is
// set as the last step, after the work file is in place.
TakenQueue::TakenQueue(std::string queue) : queue_(std::move(queue)), work_(queue_work_name(queue_)) {
  QueueLock lock(queue_, 1542);
  // This test comes before the look at the disk: otherwise the work file of a running job would
  // pass for a leftover.
  if (queues_in_work.count(queue_)) return;
  if (::access(work_.c_str(), F_OK) == 0) {
    // Left by an earlier run: its lines come first, the queue's after them.
    std::string rest;
    if (read_bytes(queue_, rest)) {
      // The queue is deleted only after its lines are on disk in the work file. A stop between the
      // two steps leaves lines twice instead of losing them.
      if (!write_bytes(work_, "sab", rest)) {
        emit_trace(2, "queue", "append %s errno=%d %s", work_.c_str(), errno, std::strerror(errno));
        return;
      }
      ::unlink(queue_.c_str());
    }
  } else if (::rename(queue_.c_str(), work_.c_str()) != 0) {
    // ENOENT just means that nothing is queued for this partner.
    if (errno != ENOENT) emit_trace(2, "queue", "rename %s errno=%d %s", queue_.c_str(), errno, std::strerror(errno));
    return;
  }
  queues_in_work.insert(queue_);
  state_ = State::Taken;
}

// A job that ends early, without finish, gets its lines put back here.
TakenQueue::~TakenQueue() {
  if (state_ == State::Taken) give_back();
}

// Deletes the work file with all its lines, even those named in keep_only; a job with lines left
// over leaves the object to give_back instead.
void TakenQueue::finish() {
  if (state_ != State::Taken) return;
  ::unlink(work_.c_str());
  queues_in_work.erase(queue_);
  state_ = State::Settled;
}

// some_ records that a choice was made, so an empty list means "keep nothing" and differs from
// never having called this. Each call replaces the earlier choice.
void TakenQueue::keep_only(const std::vector<std::string>& lines) {
  some_ = true;
  front_.clear();
  for (const std::string& l : lines) front_ += l + "\n";
}

void TakenQueue::give_back() {
  // Settled first, so that the destructor does not give the lines back a second time.
  state_ = State::Settled;
  queues_in_work.erase(queue_);
  if (!in_nowait_context()) {
    QueueLock lock(queue_, 1542);
    restore();
    return;
  }
  // The task is ending and cannot wait for the lock: when another task
  // holds it, the work file stays (with just the lines to keep) and is
  // taken again first next time.
  NamedLock lock(queue_.c_str());
  if (lock.held()) {
    restore();
    return;
  }
  // Cutting the four characters of ".wrk" gives "fwd/i_test.ret". Without a call of keep_only
  // nothing is written, since the work file already holds all the lines.
  std::string tmp = work_.substr(0, work_.size() - 4) + ".ret";
  if (some_ && !(write_bytes(tmp, "swb", front_) && ::rename(tmp.c_str(), work_.c_str()) == 0)) ::unlink(tmp.c_str());
}

// Under the queue's lock: the lines to keep in front of the current queue.
void TakenQueue::restore() {
  // With nothing struck and no new queue, renaming the work file back is enough. If the rename
  // fails, the copy below is tried.
  if (!some_ && ::access(queue_.c_str(), F_OK) != 0) {
    if (::rename(work_.c_str(), queue_.c_str()) == 0) return;
  }
  std::string text, rest;
  if (some_) {
    text = front_;
  } else if (!read_bytes(work_, text)) {
    emit_trace(2, "queue", "read %s errno=%d %s", work_.c_str(), errno, std::strerror(errno));
    return;   // the work file stays and is taken again next time
  }
  // Nothing is left to keep; a queue that has grown meanwhile stays as it is.
  if (text.empty()) {
    ::unlink(work_.c_str());
    return;
  }
  bool queued = read_bytes(queue_, rest);
  // The queue exists but could not be read. Writing now would replace it without its lines, so
  // both files stay as they are.
  if (!queued && ::access(queue_.c_str(), F_OK) == 0) {
    emit_trace(2, "queue", "read %s errno=%d %s", queue_.c_str(), errno, std::strerror(errno));
    return;
  }
  std::string tmp = work_.substr(0, work_.size() - 4) + ".ret";
  // The kept lines go before those queued meanwhile, which preserves their order. The work file is
  // deleted only after the rename, so a failure cannot lose lines.
  if (write_bytes(tmp, "swb", text + rest) && ::rename(tmp.c_str(), queue_.c_str()) == 0) {
    ::unlink(work_.c_str());
    return;
  }
  emit_trace(2, "queue", "put back %s errno=%d %s", queue_.c_str(), errno, std::strerror(errno));
  ::unlink(tmp.c_str());
  // The work file is taken again next time: with just the lines to keep
  // when that can be written, else with all of them (the sent ones are
  // offered again and refused by their BID).
  if (some_ && !(write_bytes(tmp, "swb", text) && ::rename(tmp.c_str(), work_.c_str()) == 0)) ::unlink(tmp.c_str());
}

// Works on the header in store_state().mail, whose board decides the kind: a callsign makes it
// personal (queue 'u'), anything else a bulletin (queue 'i'). holdminutes of 0 queues the message
// for sending at once.
void add_fwdfile(const char* fromcall, int holdminutes, int requeueonly) {
  note_function("add_fwdfile");
  fwd_retry_pending();
  MailHeader& m = store_state().mail;
  // The partners stand before the first "."; without one the whole field is used.
  std::string list = m.fwdlist.substr(0, m.fwdlist.find('.'));
  bool personal = is_call(m.board);
  long hold = holdminutes;
  if (params.holdtime && m.at[0] && !store_is_sysop()) {
    char letter = searchreject();
    if (const char* reason = hold_reason(letter)) {
      m.hold = letter;
      add_hold(reason, 0);
      // The hold time is in hours and replaces the caller's minutes: 24 gives 1440, and the suffix
      // below then lies 86400 seconds ahead.
      hold = long(params.holdtime) * 60;
      if (current && current->session && !store_is_forward()) {
        if (letter == 'H') putf("Message on hold for %i hours\n", int(params.holdtime));
        else if (letter == 'L') putf("Local message on hold for %i hours\n", int(params.holdtime));
        else if (letter == 'P') putf("Message without AX25PW on hold for %i hours\n", int(params.holdtime));
      }
    }
  }
  // Without a hold the third field is left out, which parse_entry reads as 0.
  std::string suffix = hold ? strformat(" %ld", long(utcnow() + int64_t(hold) * 60)) : "";
  std::string line = strformat("%s/%s %ld%s\r\n", m.board, m.filename, long(m.size), suffix.c_str());
  auto tables = fwd_tables();
  size_t pos = 0;
  while (pos < list.size()) {
    size_t e = list.find(' ', pos);
    std::string call = list.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    pos = e == std::string::npos ? list.size() : e + 1;
    // Two blanks in a row give an empty word, which is passed over.
    if (call.empty() || call.size() > 6) continue;
    int idx = tables->partner_of(call.c_str());
    if (idx < 0) continue;
    // A bulletin does not go back to the partner it came from; personal mail may, when the route
    // leads there.
    if (!personal && fromcall && same_nocase(call, fromcall)) continue;
    ForwardPartner& p = tables->partners[size_t(idx)];
    p.pending = personal ? 2 : 1;
    std::string queue = queue_name(personal ? 'u' : 'i', call.c_str());
    // Ordering needs an existing, non-empty queue; an empty one, or a failed insertion, takes the
    // normal path below.
    if (p.has_option('O') && fsize(queue.c_str()) > 0 && insert_ordered(queue, line, long(m.size))) {
      // placed by size
    } else {
      // Older entries are struck first so that the message is not queued twice. With requeueonly
      // the count also decides: a partner whose queue no longer lists the message gets no new
      // line.
      int old = remove_oldentry(queue.c_str(), m.filename);
      if (requeueonly && !old) continue;
      append_or_keep(queue, line);
    }
    yield_wait(1);
    // Personal mail and bulletins have separate forward times, hence the second argument. Option D
    // keeps new mail from starting a connection.
    if (isforwardtime(call.c_str(), personal ? 0 : 1) == 2 && !p.has_option('D')) {
      p.due = true;
      emit_trace(0, "add_fwdfile", "%s due", call.c_str());
      // Not started (traced): the partner is due, the scheduled run calls it.
      if (!count_sessions(call.c_str(), 0, 0)) (void)fwd_start(call.c_str());
    }
  }
}

// Compares only the name behind the "/", so an entry is found even when the message was queued
// under another board. Returns the number of lines struck.
int remove_oldentry(const char* queuefile, const char* filename) {
  if (!filename || !*filename) return 0;
  QueueLock lock(queuefile, 1542);
  FILE* f = s_fopen(queuefile, "sr+b");
  if (!f) return 0;
  int marked = 0;
  std::string l;
  std::string key = filename;
  for (;;) {
    long start = std::ftell(f);
    if (!fwd_read_line(f, l)) break;
    if (l.empty() || l[0] == ' ') continue;
    std::string ref = l.substr(0, l.find(' '));
    size_t slash = ref.find('/');
    if (slash == std::string::npos || !same_nocase(ref.substr(slash + 1), key)) continue;
    long next = std::ftell(f);
    // C requires a seek when a stream changes between reading and writing. One byte is replaced,
    // so the length stays the same, and the second seek resumes at the next line.
    std::fseek(f, start, SEEK_SET);
    std::fputc(' ', f);
    std::fseek(f, next, SEEK_SET);
    marked++;
    yield_wait(1);
  }
  s_fclose(f);
  return marked;
}

void killforwarded(const char* queuefile) {
  note_function("killforwarded");
  std::string q = queuefile;
  // Entries of 'm' queues have a blank as second character instead of a board/file reference, so
  // the mail file test below does not fit them.
  if (q.find("/m_") != std::string::npos) return;
  size_t ext = q.rfind(".qxf");
  if (ext == std::string::npos) {
    emit_trace(3, "killforwarded", "fname %s", queuefile);
    return;
  }
  std::string tmp = q.substr(0, ext) + ".tmp";
  // Held over the whole rewrite: a line appended between reading and renaming would vanish with
  // the old file.
  QueueLock lock(q, 1543);
  FILE* in = s_fopen(q.c_str(), "srb");
  if (!in) return;
  FILE* out = s_fopen(tmp.c_str(), "swb");
  if (!out) {
    s_fclose(in);
    emit_trace(2, "killforwarded", "fopen errno=%d %s", errno, std::strerror(errno));
    return;
  }
  s_fsetopt(out, 1);
  int kept = 0;
  bool ok = true;
  bool changed = false;
  std::string l;
  while (fwd_read_line(in, l)) {
    yield_wait(1);
    if (l.empty() || l.size() > 50) {
      emit_trace(2, "killforwarded", "trash");
      changed = true;
      continue;
    }
    // Tested before the short-line check, so that a struck line goes without a trace message.
    if (l[0] == ' ') {
      changed = true;
      continue;
    }
    if (l.size() <= 10) {
      emit_trace(2, "killforwarded", "%s trash %s", queuefile, l.c_str());
      changed = true;
      continue;
    }
    // Only until eight lines are kept are mail files opened; later entries are copied unchecked,
    // which bounds the work on a long queue. Dead ones among them go in a later pass, once they
    // have moved forward.
    bool keep = kept >= 8;
    if (!keep) {
      std::string ref = l.substr(0, std::min<size_t>(29, l.find(' ')));
      std::string path = board_file_path(ref.c_str());
      FILE* mf = path.empty() ? nullptr : s_fopen(path.c_str(), "srb");
      if (mf) {
        std::string l1, l2;
        fwd_read_line(mf, l1);
        fwd_read_line(mf, l2);
        s_fclose(mf);
        // A "*" at the start of the second line marks an erased message. A missing or empty second
        // line does not count as erased.
        keep = l2.empty() || l2[0] != '*';
      } else if (!path.empty() && sema_usage(path.c_str()) >= 2) {
        keep = true;   // being written right now
      }
    }
    if (!keep) {
      changed = true;
      continue;
    }
    ok = ok && std::fprintf(out, "%s\r\n", l.c_str()) >= 0;
    kept++;
  }
  s_fclose(in);
  ok = close_synced(out) && ok;
  // Nothing was dropped, so the existing queue stays and only the copy goes.
  if (!changed) {
    ::unlink(tmp.c_str());
    return;
  }
  if (!ok) {
    emit_trace(2, "killforwarded", "write %s errno=%d %s", tmp.c_str(), errno, std::strerror(errno));
    ::unlink(tmp.c_str());
    return;
  }
  // With no line kept the queue file itself is removed, because chkforward takes an existing file
  // as waiting mail.
  if (kept) {
    if (::rename(tmp.c_str(), q.c_str()) != 0) {
      emit_trace(2, "killforwarded", "rename %s errno=%d %s", q.c_str(), errno, std::strerror(errno));
      ::unlink(tmp.c_str());
    }
  } else {
    ::unlink(q.c_str());
    ::unlink(tmp.c_str());
  }
}

// Adds at most max entries to out and returns how many. What out held before is neither touched
// nor compared, so duplicates are avoided only within this call.
int getfwdlistentry(const char* call, char kind, int max, std::vector<std::string>& out) {
  note_function("getfwdlistentry");
  fwd_retry_pending();
  size_t first = out.size();
  auto taken = [&](const std::string& e) {
    for (size_t i = first; i < out.size(); i++)
      if (same_nocase(out[i], e)) return true;
    return false;
  };
  int n = 0;
  if (kind == 'u' || kind == 'i') {
    std::string q = queue_name(kind, call);
    killforwarded(q.c_str());
    // Read without the lock: rewrites replace the file by rename, so this open stream keeps
    // reading the file it started with.
    FILE* f = s_fopen(q.c_str(), "srb");
    if (!f) return 0;
    std::string l;
    int64_t now = utcnow();
    while (n < max && fwd_read_line(f, l)) {
      if (l.empty() || l[0] == ' ') continue;
      if (l.size() <= 10) {
        emit_trace(2, "getfwdlistentry", "trash: %s", l.c_str());
        continue;
      }
      // trim_end shortens the text in place by its terminator; the resize brings the string's own
      // length in line.
      trim_end(l.data());
      l.resize(std::strlen(l.c_str()));
      yield_wait(1);
      QueueEntry e = parse_entry(l);
      // Still on hold; the line stays queued. A hold that ends exactly now has passed.
      if (e.until > now) continue;
      if (e.ref.size() > 29) e.ref.resize(29);
      std::string path = board_file_path(e.ref.c_str());
      // A mail file locked by another task is left out this time only, as its line remains.
      if (path.empty() || named_lock_test(path.c_str())) continue;
      FILE* mf = s_fopen(path.c_str(), "srb");
      if (!mf) continue;
      std::string l1, l2;
      fwd_read_line(mf, l1);
      fwd_read_line(mf, l2);
      s_fclose(mf);
      if (!l2.empty() && l2[0] == '*') {
        emit_trace(0, "getfwdlistentry", "erased: %s", e.ref.c_str());
        continue;
      }
      MailHeader h;
      if (read_header_of(path.c_str(), h) && h.hold == 'X') continue;   // held by the sysop
      if (taken(e.ref)) continue;
      out.push_back(e.ref);
      n++;
    }
    s_fclose(f);
    return n;
  }
  if (kind == 'm') {
    FILE* f = s_fopen(queue_name('m', call).c_str(), "srb");
    if (!f) return 0;
    std::string l;
    while (n < max && fwd_read_line(f, l)) {
      if (l.size() < 11 || l[0] == ' ') continue;
      while (!l.empty() && l.back() == ' ') l.pop_back();
      if (taken(l)) continue;
      out.push_back(l);
      n++;
    }
    s_fclose(f);
    return n;
  }
  // These kinds read the index of the user's own board, in records of INDEX_LINE bytes; an
  // incomplete last record ends the loop. 'c' only asks whether a matching record exists: it
  // returns 1 and adds nothing to out.
  if (kind == 'l' || kind == 'c') {
    std::string idx = lower(strformat("%s/%s/list.qxf", params.userpath, call));
    int fd = s_open(idx.c_str(), "srb");
    if (fd < 0) return 0;
    uint8_t rec[INDEX_LINE];
    while (n < max && ::read(fd, rec, INDEX_LINE) == INDEX_LINE) {
      if (rec[14] != '>') continue;
      std::string e = std::string(call) + "/" + std::string(reinterpret_cast<char*>(rec), 7);
      for (char& c : e) c = char(std::toupper(static_cast<unsigned char>(c)));
      if (kind == 'c') {
        s_close(fd);
        return 1;
      }
      if (taken(e)) continue;
      out.push_back(e);
      n++;
    }
    s_close(fd);
    return n;
  }
  return 0;
}

// Finds the queue from the entry's form: a blank in second place means 'm', a callsign before the
// "/" means 'u', otherwise 'i'. This has to agree with the choice made in add_fwdfile.
int delfwdlistentry(const char* call, const char* entry) {
  std::string e = entry ? entry : "";
  char kind;
  if (e.size() > 1 && e[1] == ' ') {
    kind = 'm';
  } else {
    size_t sl = e.find('/');
    if (sl == std::string::npos) {
      emit_trace(1, "delfwdlistentry", "invalid: %s", e.c_str());
      return 0;
    }
    kind = is_call(e.substr(0, sl).c_str()) ? 'u' : 'i';
  }
  std::string q = queue_name(kind, call);
  // In-place blanking under the lock, so that a clean-up cannot replace
  // the file between reading and writing.
  QueueLock lock(q, 1542);
  FILE* f = s_fopen(q.c_str(), "sr+b");
  if (!f) {
    emit_trace(0, "delfwdlistentry", "not found: %s", e.c_str());
    return 0;
  }
  int deleted = 0, live = 0;
  std::string l;
  for (;;) {
    long start = std::ftell(f);
    if (!fwd_read_line(f, l)) break;
    if (l.empty() || l[0] == ' ') continue;
    // The entry must end where the line's reference ends: "TEST/ABC1" does not strike
    // "TEST/ABC1234 850", since a "2" follows instead of a blank.
    if (starts_nocase(l, e) && (l.size() == e.size() || l[e.size()] == ' ')) {
      long next = std::ftell(f);
      std::fseek(f, start, SEEK_SET);
      std::fputc(' ', f);
      std::fseek(f, next, SEEK_SET);
      deleted++;
    } else {
      live++;
    }
    yield_wait(1);
  }
  s_fclose(f);
  // Only struck or empty lines remain, so the file goes at once, still under the lock.
  if (!live) ::unlink(q.c_str());
  if (!deleted) emit_trace(0, "delfwdlistentry", "not found: %s", e.c_str());
  else if (deleted > 1) emit_trace(0, "delfwdlistentry", "ambiguous: %s", e.c_str());
  return deleted;
}

// Marks a partner in the second line of the mail file by turning the separator behind its call
// into "*": with "BBB", "AAA BBB CCC." becomes "AAA BBB*CCC.". Only the first 255 bytes are
// searched. False also when the call is absent or already marked.
bool markfwd(const char* path, const char* call) {
  FILE* f = s_fopen(path, "sr+b");
  if (!f) return false;
  char buf[256] = {};
  size_t n = std::fread(buf, 1, 255, f);
  char* eol = static_cast<char*>(std::memchr(buf, '\n', n));
  bool done = false;
  size_t cl = std::strlen(call);
  if (eol && cl) {
    for (char* p = eol + 1; p + cl <= buf + n; p++) {
      if (*p == '\r' || *p == '\n') break;
      // A call may start only at the beginning of the line or behind a separator, and "*" counts
      // as one because an earlier mark may stand there.
      if (p > eol + 1 && p[-1] != ' ' && p[-1] != '*' && p[-1] != '.') continue;
      if (strncasecmp(p, call, cl) != 0) continue;
      char* q = p;
      while (q < buf + n && std::isalnum(static_cast<unsigned char>(*q))) q++;
      if (q < buf + n && (*q == ' ' || *q == '.')) {
        *q = '*';
        // Writes back the block just read with one byte changed, so the file keeps its length and
        // the text behind it is untouched.
        done = std::fseek(f, 0, SEEK_SET) == 0 && std::fwrite(buf, 1, n, f) == n && std::fflush(f) == 0;
        if (!done) emit_trace(2, "markfwd", "write %s errno=%d %s", path, errno, std::strerror(errno));
      }
      break;
    }
  }
  s_fclose(f);
  return done;
}

// A call that is no partner is a user, whose own board index is asked. For a partner the first
// kind with an open forward time and a remaining queue decides; 'm' follows the bulletin times.
bool chkforward(const char* call) {
  auto t = fwd_tables();
  if (t->partner_of(call) < 0) {
    std::vector<std::string> none;
    return getfwdlistentry(call, 'c', 1, none) > 0;
  }
  const char kinds[3] = {'u', 'i', 'm'};
  for (char k : kinds) {
    if (!isforwardtime(call, k == 'u' ? 0 : 1)) continue;
    std::string q = queue_name(k, call);
    // Cleans first, so that a queue of erased messages alone does not cause a call.
    killforwarded(q.c_str());
    if (fsize(q.c_str()) > 0 || access(q.c_str(), F_OK) == 0) return true;
  }
  return false;
}

}  // namespace qb
