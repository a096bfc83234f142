// Semaphores, guarded file access and named locks. Linux has no share modes:
// the semaphore table is the only coordination between tasks. The tables
// grow as needed.
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/box.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/trace.h"

namespace qb {

namespace {

// Coordinates file access between tasks through a table of semaphore entries, one for each name in
// use, with a counter for each access mode. An open first enters its mode with sema_set, then
// opens the file and records it in a slot that ties the stream or descriptor to its entry and
// owner task. A close looks the slot up, closes the file, gives the counter back with s_clr and
// frees the slot. s_release_task does this for whatever a task still holds, named locks included.
// Callers outside a task are recorded too, under owner numbers of their own.
constexpr int SEMA_INITIAL = 40;
constexpr int NFILE_INITIAL = 20;
constexpr int LOCKS_INITIAL = 60;
constexpr size_t NAME_MAX_LEN = 255;

// The entry stays in use while one of its counters is above zero; s_clr wipes it with the last
// one. count is indexed by SemaMode.
struct Sema {
  std::string name;   // empty when free
  uint8_t count[6] = {};
  uint8_t option = 0;
};

// One open file: a stream has fd -1, a raw handle has a null stream. sema and mode are what s_clr
// needs to undo the open.
struct Slot {
  int sema = -1;      // -1 when free
  int mode = 0;
  int owner = 0;
  FILE* stream = nullptr;
  int fd = -1;
};

struct Lock {
  std::string name;
  int owner = -1;
};

std::vector<Sema> semas(SEMA_INITIAL);
std::vector<Slot> slots(NFILE_INITIAL);
std::vector<Lock> locks(LOCKS_INITIAL);
// Closing starts from a stream or descriptor, so these maps must hold exactly the open ones; their
// values are positions in slots, which stay valid when that vector grows.
std::unordered_map<FILE*, int> slot_of_stream;
std::unordered_map<int, int> slot_of_fd;
int fopens = 0, fopens_max = 0, hopens = 0, hopens_max = 0;

const char* mode_column(int m) {
  static const char* names[6] = {"Rd", "LRd", "Ap", "LAp", "Wr", "LWr"};
  return (m >= 0 && m < 6) ? names[m] : "?";
}

// Lets the session tell a refusal by the semaphore table (1) from an open that failed in the file
// system (0).
void set_refused(int v) {
  if (current && current->session) current->session->sema_refused = v;
}

// Doubles the table when it is full; the second call then finds one of the new slots. References
// into slots do not survive this, so callers keep the index.
int free_slot() {
  for (size_t i = 0; i < slots.size(); i++)
    if (slots[i].sema < 0) return static_cast<int>(i);
  slots.resize(slots.size() * 2);
  return free_slot();
}

// Text streams: CR LF on writing, CR dropped on reading.
struct TextCookie {
  int fd;
};

ssize_t text_read(void* c, char* buf, size_t size) {
  auto* tc = static_cast<TextCookie*>(c);
  size_t out = 0;
  // A block made up of CR alone leaves nothing to deliver, and returning 0 would mean end of file,
  // so reading goes on.
  while (out == 0) {
    ssize_t n = ::read(tc->fd, buf, size);
    if (n <= 0) return n;
    for (ssize_t i = 0; i < n; i++)
      if (buf[i] != '\r') buf[out++] = buf[i];
  }
  return static_cast<ssize_t>(out);
}

// Expands into a buffer first and repeats partial writes. The result is the caller's size, since
// stdio counts its own bytes: "a\n" puts three bytes in the file and returns 2.
ssize_t text_write(void* c, const char* buf, size_t size) {
  auto* tc = static_cast<TextCookie*>(c);
  std::string tmp;
  tmp.reserve(size + size / 8);
  for (size_t i = 0; i < size; i++) {
    if (buf[i] == '\n') tmp += '\r';
    tmp += buf[i];
  }
  size_t done = 0;
  while (done < tmp.size()) {
    ssize_t n = ::write(tc->fd, tmp.data() + done, tmp.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

// Positions count the raw bytes of the file, CR included, not the characters the reader saw.
int text_seek(void* c, off64_t* pos, int whence) {
  auto* tc = static_cast<TextCookie*>(c);
  off64_t r = ::lseek64(tc->fd, *pos, whence);
  if (r < 0) return -1;
  *pos = r;
  return 0;
}

// The stream owns the cookie, so it is freed here even when closing the descriptor fails.
int text_close(void* c) {
  auto* tc = static_cast<TextCookie*>(c);
  int rc = ::close(tc->fd);
  delete tc;
  return rc;
}

int open_flags(const std::string& m) {
  bool plus = m.find('+') != std::string::npos;
  switch (m[0]) {
    case 'r': return plus ? O_RDWR : O_RDONLY;
    case 'w': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
  }
  return O_RDONLY;
}

FILE* open_stream(const char* path, const char* mode) {
  std::string m = mode;
  bool text = m.find('t') != std::string::npos;
  int fd = ::open(path, open_flags(m) | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::string fm;
  // "t" and "b" have done their work by now; stdio gets only the access letters and "+".
  for (char c : m)
    if (c != 't' && c != 'b') fm += c;
  if (!text) {
    FILE* f = ::fdopen(fd, fm.c_str());
    if (!f) ::close(fd);
    return f;
  }
  auto* tc = new TextCookie{fd};
  cookie_io_functions_t io{text_read, text_write, text_seek, text_close};
  FILE* f = ::fopencookie(tc, fm.c_str(), io);
  if (!f) {
    ::close(fd);
    delete tc;
  }
  return f;
}

// Every lookup and entry cuts the name the same way, so a path above 255 characters still finds
// its own entry.
std::string cut_name(const char* path) {
  std::string s = path;
  if (s.size() > NAME_MAX_LEN) s.resize(NAME_MAX_LEN);
  return s;
}

bool path_empty(const char* path) { return !path || !*path; }

}  // namespace

// "+" counts only directly after the access letter. "sr+" is a writer just like "sw", while "sa+"
// stays an appender.
int s_fmode(const char* mode) {
  if (!mode || (mode[0] != 's' && mode[0] != 'l') || (mode[1] != 'r' && mode[1] != 'a' && mode[1] != 'w')) {
    emit_trace(4, "s_fmode", "mode syntax %s", mode ? mode : "(null)");
    return SM_RD;
  }
  bool longhold = mode[0] == 'l';
  bool plus = mode[2] == '+';
  switch (mode[1]) {
    case 'r': return plus ? (longhold ? SM_LWR : SM_WR) : (longhold ? SM_LRD : SM_RD);
    case 'a': return longhold ? SM_LAP : SM_AP;
    default: return longhold ? SM_LWR : SM_WR;
  }
}

// Enters one more opener and returns the entry's index, or -1 when refused. A long writer refuses
// everybody at once, and a long appender refuses appenders and writers at once. A short writer or
// appender makes the request wait, as it should be gone soon. Reader counters hold nobody back.
int sema_set(const char* path, int mi) {
  std::string name = cut_name(path);
  auto find = [&]() -> int {
    for (size_t i = 0; i < semas.size(); i++)
      if (semas[i].name == name) return static_cast<int>(i);
    return -1;
  };
  int e = find();
  for (;;) {
    if (e >= 0) {
      Sema& s = semas[e];
      if (s.count[SM_LWR]) return -1;
      if (mi <= SM_LRD) {
        if (!s.count[SM_WR] && !s.count[SM_AP]) break;
      } else {
        if (s.count[SM_LAP]) {
          emit_trace(0, "sema_set", "longappend %s", path);
          return -1;
        }
        if (!s.count[SM_WR] && !s.count[SM_AP]) break;
      }
      // Where sleeping is not allowed, a conflict that would pass with time is a refusal as well.
      if (in_nowait_context()) return -1;
      sleep_ms(mi <= SM_LRD ? 528 : 529);
      e = find();   // the entry may have been cleared meanwhile
      continue;
    }
    break;
  }
  if (e < 0) {
    for (size_t i = 0; i < semas.size(); i++)
      if (semas[i].name.empty()) { e = static_cast<int>(i); break; }
    if (e < 0) {
      // After doubling, the call starts over and finds a free entry among the new ones.
      semas.resize(semas.size() * 2);
      return sema_set(path, mi);
    }
    semas[e].name = name;
  }
  // The counters have 8 bits: one more opener would wrap 255 to 0 and make the entry look unused.
  if (semas[e].count[mi] == 255) {
    emit_trace(2, "sema_set", "too many openers %s", path);
    return -1;
  }
  semas[e].count[mi]++;
  return e;
}

void s_clr(int entry, int mi) {
  if (entry < 0 || entry >= static_cast<int>(semas.size()) || semas[entry].name.empty()) {
    emit_trace(3, "s_clr", "%d: no such handle", entry);
    return;
  }
  Sema& s = semas[entry];
  if (!s.count[mi]) {
    emit_trace(2, "s_clr", "%s: mode %d not set", s.name.c_str(), mi);
    return;
  }
  s.count[mi]--;
  for (int i = 0; i < 6; i++)
    if (s.count[i]) return;
  // The last opener is gone: this clears the name, which frees the entry, and the delete option,
  // which must not pass to the next file.
  s = Sema{};
}

// Reports the strongest use: with two readers and one appender the answer is 2. Long and short
// holds count alike.
int sema_usage(const char* path) {
  std::string name = cut_name(path);
  for (auto& s : semas)
    if (s.name == name) {
      if (s.count[SM_WR] || s.count[SM_LWR]) return 3;
      if (s.count[SM_AP] || s.count[SM_LAP]) return 2;
      return 1;
    }
  return 0;
}

int s_sema_counter(const char* path, int mi) {
  std::string name = cut_name(path);
  for (auto& s : semas)
    if (s.name == name) return s.count[mi];
  return -1;
}

// Adds the owner's write permission, but only while nobody has the file entered in the table.
void resetreadonly(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return;
  if (st.st_mode & S_IWUSR) return;
  emit_trace(1, "resetreadonly", "%s", path);
  if (sema_usage(path) == 0) ::chmod(path, st.st_mode | S_IWUSR);
}

// Skips the leading "s" or "l". Only "r" without a "+" right after it is read-only: "srb" gives
// false, "sr+" and "sw" give true.
static bool writes(const char* m) {
  return std::strchr(m + 1, 'r') == nullptr || std::strstr(m + 1, "r+") != nullptr;
}

FILE* s_fopen(const char* path, const char* mode) {
  if (path_empty(path)) {
    emit_trace(2, "s_fopen", "fname empty");
    return nullptr;
  }
  int mi = s_fmode(mode);
  // Has to come before sema_set: once this open is entered itself, resetreadonly would see the
  // file in use and leave it read-only.
  if (writes(mode)) resetreadonly(path);
  int e = sema_set(path, mi);
  if (e < 0) {
    set_refused(1);
    return nullptr;
  }
  set_refused(0);
  FILE* f = open_stream(path, mode + 1);
  if (!f) {
    // The semaphore was taken before the open, so a failed open must give it back or the name
    // would stay blocked.
    s_clr(e, mi);
    return nullptr;
  }
  int s = free_slot();
  // Outside a task the owner is 0, which the handle list shows as SYSTEM.
  slots[s] = Slot{e, mi, current_task < 0 ? 0 : current_task, f, -1};
  slot_of_stream[f] = s;
  fopens++;
  fopens_max = std::max(fopens_max, fopens);
  return f;
}

int s_open(const char* path, const char* mode) {
  if (path_empty(path)) {
    emit_trace(2, "s_open", "fname empty");
    return -1;
  }
  int mi = s_fmode(mode);
  if (writes(mode)) resetreadonly(path);
  int e = sema_set(path, mi);
  if (e < 0) {
    set_refused(1);
    return -1;
  }
  set_refused(0);
  int fd;
  if (mi == SM_AP || mi == SM_LAP) {
    fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Moves to the end once. Without O_APPEND, a later seek decides where the next write lands.
    if (fd >= 0) ::lseek(fd, 0, SEEK_END);
  } else if (mi == SM_WR || mi == SM_LWR) {
    // "r+" and "w+" both keep the contents here, whereas s_fopen truncates for "w+". The file is
    // created only when it does not exist.
    if (mode[2] == '+') {
      fd = ::open(path, O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        if (::access(path, F_OK) == 0) {
          emit_trace(3, "s_open", "EOF, but file exists: %s", path);
        } else {
          fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        }
      }
    } else {
      fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
  } else {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    s_clr(e, mi);
    return -1;
  }
  int s = free_slot();
  slots[s] = Slot{e, mi, current_task < 0 ? 0 : current_task, nullptr, fd};
  slot_of_fd[fd] = s;
  hopens++;
  hopens_max = std::max(hopens_max, hopens);
  return fd;
}

int s_fclose(FILE* f) {
  if (!f) {
    emit_trace(2, "s_fclose", "file not open");
    return -1;
  }
  auto it = slot_of_stream.find(f);
  if (it == slot_of_stream.end()) {
    emit_trace(2, "s_fclose", "no sema set");
    return -1;
  }
  int s = it->second;
  // Erased before the close, because the C library may hand out the same FILE pointer again for
  // the next open.
  slot_of_stream.erase(it);
  Slot sl = slots[s];
  // Name and option are copied now, since s_clr wipes the entry when this was its last opener.
  std::string name = semas[sl.sema].name;
  bool remove_after = semas[sl.sema].option == 2;
  int rc = ::fclose(f);
  if (rc != 0) emit_trace(2, "s_fclose", "fclose %s errno=%d", name.c_str(), errno);
  // Given back even when fclose reported an error, because the stream is gone either way.
  s_clr(sl.sema, sl.mode);
  slots[s] = Slot{};
  if (fopens == 0)
    emit_trace(2, "s_fclose", "fopens=0");
  else
    fopens--;
  if (remove_after) ::unlink(name.c_str());
  return rc;
}

// Same order as s_fclose: the map entry goes first, name and option are saved, then the descriptor
// is closed and its counter given back.
int s_close(int fd) {
  if (fd < 0) {
    emit_trace(2, "s_close", "file not open");
    return -1;
  }
  auto it = slot_of_fd.find(fd);
  if (it == slot_of_fd.end()) {
    emit_trace(2, "s_close", "no sema set");
    return -1;
  }
  int s = it->second;
  slot_of_fd.erase(it);
  Slot sl = slots[s];
  std::string name = semas[sl.sema].name;
  bool remove_after = semas[sl.sema].option == 2;
  int rc = ::close(fd);
  if (rc != 0) emit_trace(2, "s_close", "_close %s errno=%d", name.c_str(), errno);
  s_clr(sl.sema, sl.mode);
  slots[s] = Slot{};
  if (hopens == 0)
    emit_trace(2, "s_close", "hopens=0");
  else
    hopens--;
  if (remove_after) ::unlink(name.c_str());
  return rc;
}

// The option belongs to the entry, so all openers of the name share it. It can only rise: after 2,
// a call with 1 changes nothing.
void s_fsetopt(FILE* f, int option) {
  if (!f) {
    emit_trace(3, "s_fsetopt", "%c, no file", '0' + option);
    return;
  }
  auto it = slot_of_stream.find(f);
  if (it == slot_of_stream.end()) return;
  Sema& s = semas[slots[it->second].sema];
  if (option > s.option) s.option = static_cast<uint8_t>(option);
}

void s_setopt(int fd, int option) {
  auto it = slot_of_fd.find(fd);
  if (it == slot_of_fd.end()) {
    emit_trace(2, "s_setopt", "no sema set");
    return;
  }
  Sema& s = semas[slots[it->second].sema];
  if (option > s.option) s.option = static_cast<uint8_t>(option);
}

// Never waits: 1 means taken, 0 means held, even when the holder is the calling task. Callers
// outside a task share the owner number MAX_TASKS, which no task id in the table reaches.
int named_lock_take(const char* name) {
  for (auto& l : locks)
    if (l.owner >= 0 && l.name == name) return 0;
  for (auto& l : locks)
    if (l.owner < 0) {
      l.name = name;
      l.owner = current_task < 0 ? MAX_TASKS : current_task;
      return 1;
    }
  locks.resize(locks.size() * 2);
  return named_lock_take(name);
}

int named_lock_test(const char* name) {
  for (auto& l : locks)
    if (l.owner >= 0 && l.name == name) return 1;
  return 0;
}

// Releases only the caller's own lock; a name held by another task is left alone without a trace.
void named_lock_release(const char* name) {
  int me = current_task < 0 ? MAX_TASKS : current_task;
  for (auto& l : locks)
    if (l.owner == me && l.name == name) l = Lock{};
}

void s_release_task(int id) {
  for (size_t i = 0; i < slots.size(); i++) {
    if (slots[i].sema < 0 || slots[i].owner != id) continue;
    std::string name = semas[slots[i].sema].name;
    // Option 1 is read before the close can wipe the entry, and takes effect only here. Option 2
    // needs nothing extra, as the close functions handle it.
    bool remove = semas[slots[i].sema].option == 1;
    if (slots[i].stream)
      s_fclose(slots[i].stream);
    else
      s_close(slots[i].fd);
    if (remove) ::unlink(name.c_str());
  }
  for (auto& l : locks)
    if (l.owner == id) l = Lock{};
}

// Resets the bookkeeping only: no file is closed, and streams opened earlier are unknown to
// s_fclose afterwards.
void s_reset_tables() {
  semas.assign(SEMA_INITIAL, Sema{});
  slots.assign(NFILE_INITIAL, Slot{});
  locks.assign(LOCKS_INITIAL, Lock{});
  slot_of_stream.clear();
  slot_of_fd.clear();
  fopens = fopens_max = hopens = hopens_max = 0;
}

int s_open_streams() { return fopens; }
int s_open_handles() { return hopens; }
int s_handle_capacity() { return static_cast<int>(slots.size()); }
int s_sema_capacity() { return static_cast<int>(semas.size()); }

std::string s_list_semaphores() {
  std::string out = "#   Rd LRd  Ap LAp  Wr LWr  O Name\n";
  for (size_t i = 0; i < semas.size(); i++) {
    const Sema& s = semas[i];
    if (s.name.empty()) continue;
    out += strformat("%-3d", static_cast<int>(i));
    for (int k = 0; k < 6; k++) out += strformat("%2d  ", s.count[k]);
    out += strformat(" %d %s\n", s.option, s.name.c_str());
  }
  out += strformat("\nfopens=%d (max=%d), hopens=%d (max=%d).\n", fopens, fopens_max, hopens, hopens_max);
  for (auto& l : locks)
    if (l.owner >= 0) out += strformat("tid=%d lock=\"%s\"\n", l.owner, l.name.c_str());
  return out;
}

std::string s_list_handles() {
  std::string out = "Desc P Sema Mode Task Owner    Name\n";
  for (size_t i = 0; i < slots.size(); i++) {
    const Slot& s = slots[i];
    if (s.sema < 0) continue;
    // Stays SYSTEM for owner 0 and for a task that is no longer in the task table.
    const char* owner = "SYSTEM";
    if (s.owner > 0 && s.owner < MAX_TASKS && task_table[s.owner]) owner = task_table[s.owner]->name;
    out += strformat("%3d  %c%4d%5s%5d  %-8.8s %s\n", static_cast<int>(i), s.stream ? '*' : ' ', s.sema,
                     mode_column(s.mode), s.owner, owner, semas[s.sema].name.c_str());
  }
  out += strformat("\nNFILE=%d SEMA_MAX=%d\n", static_cast<int>(slots.size()), static_cast<int>(semas.size()));
  return out;
}

}  // namespace qb
