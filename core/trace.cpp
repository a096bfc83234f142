// The trace function, the system logs and the special log files.
#include "core/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

#include "config/params.h"
#include "core/box.h"
#include "core/files.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"

namespace qb {

namespace {

// Formats trace lines and hands each one to the system logs, the last-line memory, stderr when
// headless, and a character ring that the console task empties. emit_trace is the hub: it logs
// first, then queues the text for the console, and last carries out what the level demands, up to
// ending the task or the program. The ring, its reader and the busy flag are shared by all tasks,
// while file scopes are kept per task id. The special logs bypass the ring and append to files of
// their own.
std::string last_trace;
char ring[CONSOLE_RING_SIZE];
// Equal indexes mean empty, so one slot stays unused and at most 16383 characters can wait.
int ring_write = 0, ring_read = 0;
bool ring_busy = false;   // a line is being put into the ring

struct RingHold {
  bool before = ring_busy;   // held by a waiting writer when a killed task traces
  RingHold() { ring_busy = true; }
  ~RingHold() { ring_busy = before; }
  RingHold(const RingHold&) = delete;
  RingHold& operator=(const RingHold&) = delete;
};

char level_letter(int level) {
  switch (level) {
    case 0: return 'R';
    case 1: return 'L';
    case 2: return 'S';
    case 3: return 'F';
    case 4: return 'A';
    default: return ' ';
  }
}

const char* session_call() {
  if (current && current->session && current->session->call[0]) return current->session->call;
  return "SYSTEM";
}

// Opens and closes the file for each line; O_APPEND puts the write at the current end. Failure
// stays silent, since a trace from here would come straight back through write_syslog.
void append_raw(const char* path, const std::string& line) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

}  // namespace

const std::string& last_trace_line() { return last_trace; }

namespace {
std::map<int, std::string>& trace_files() {
  static std::map<int, std::string> files;
  return files;
}
}  // namespace

// Keeps the task id it was made under, so the destructor restores the same entry even if another
// task is current by then. Scopes of one task must end in reverse order of their creation.
TraceFile::TraceFile(const char* path) : task_(current_task) {
  auto& files = trace_files();
  auto it = files.find(task_);
  if (it != files.end()) previous_ = it->second;
  files[task_] = path ? path : "";
}

TraceFile::~TraceFile() {
  auto& files = trace_files();
  if (previous_.empty()) files.erase(task_);
  else files[task_] = previous_;
}

// The reference points into the map entry: copy the text if it must outlive the scope.
const std::string& trace_file() {
  static const std::string none;
  auto& files = trace_files();
  auto it = files.find(current_task);
  return it == files.end() ? none : it->second;
}

namespace {
int ring_reader = -1;
}  // namespace

void console_ring_put(char c) {
  while ((ring_write + 1) % CONSOLE_RING_SIZE == ring_read) {
    // A context that may not sleep cannot wait for the reader, so it gives up the oldest character
    // instead.
    if (in_nowait_context()) {
      ring_read = (ring_read + 1) % CONSOLE_RING_SIZE;   // drop the oldest
      break;
    }
    if (shutdown_flag) return;
    sleep_ms(49);
  }
  ring[ring_write] = c;
  ring_write = (ring_write + 1) % CONSOLE_RING_SIZE;
  // The reader is not woken for its own traces; it is already running.
  if (ring_reader >= 0 && ring_reader != current_task) wake_task(ring_reader);
}

void console_ring_reader(int task_id) { ring_reader = task_id; }

int console_ring_get() {
  if (ring_read == ring_write) return -1;
  unsigned char c = static_cast<unsigned char>(ring[ring_read]);
  ring_read = (ring_read + 1) % CONSOLE_RING_SIZE;
  return c;
}

bool console_ring_empty() { return ring_read == ring_write; }

void write_syslog(const char* line_in, int level) {
  std::string line(line_in, strnlen(line_in, 103));
  for (char& c : line)
    if (c == 26) c = static_cast<char>(159);
  std::string out = strformat("%s %6s: %s\r\n", format_date(utcnow(), 11), session_call(), line.c_str());
  // With tracelevel 2, a level 1 line is dropped here and a level 2 line reaches syslog.qxf only.
  // With tracelevel 0 every line goes to syslog_r.qxf, and all but level 0 also to syslog.qxf.
  if (level < static_cast<int>(params.tracelevel)) return;
  if (params.tracelevel == 0) append_raw("trace/syslog_r.qxf", out);
  if (level != 0) append_raw("trace/syslog.qxf", out);
}

void emit_trace(int level, const char* name, const char* format, ...) {
  char msg[256];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  if (n > 149) write_syslog("trace overflow", 2);
  // The message is cut to 79 characters whatever its length; the overflow line is logged only from
  // 150 up.
  msg[std::min<int>(79, sizeof msg - 1)] = 0;
  if (exit_flag) return;
  std::string line = strformat("#%c %s: %s", level_letter(level), name, msg);
  write_syslog(line.c_str(), level);
  last_trace = line;
  if (opt_headless) {
    std::string e = line.substr(1) + "\n";
    ssize_t w = ::write(2, e.data(), e.size());
    (void)w;
  }
  if (shutdown_flag) return;
  // console_ring_put may sleep in the middle of a line, so other writers wait here or their
  // characters would mix. A context that may not sleep goes ahead regardless.
  if (!in_nowait_context()) {
    while (ring_busy) sleep_ms(21);
  }
  {
    // Released however the writer leaves, also when it is killed while it
    // waits for room in the ring: else every later line would wait forever.
    RingHold hold;
    console_ring_put('\n');
    for (size_t i = 1; i < line.size(); i++) console_ring_put(line[i]);
  }
  if (level == 4) {
    // Offset 3 skips the mark, level letter and blank: "#A disk: full" leaves "disk: full".
    std::snprintf(fatal_text, sizeof fatal_text, "%s", line.c_str() + 3);
    std::exit(EXIT_FATAL);
  }
  if (level == 3) {
    // The nested call has level 2, so it logs who was ended without coming back into this branch.
    if (current && current->session)
      emit_trace(2, "terminated", "%d:%s \"%.30s\"", current_task, current->session->call, current->command);
    if (current && !in_nowait_context()) kill_self();
  }
}

void logfile_append(const char* file, const char* text) {
  std::string path = strformat("%s/%s", "trace", file);
  std::string line = strformat("%s %s\r\n", format_date(utcnow(), 11), text);
  FILE* f = s_fopen(path.c_str(), "sab");
  // Write mode is tried only after append mode fails; if both fail the entry is dropped.
  if (!f) f = s_fopen(path.c_str(), "swb");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  s_fclose(f);
}

void log_command(const char* text) {
  SessionContext* s = current ? current->session : nullptr;
  if (s && std::strcmp(s->uplink, "Import") == 0) return;
  std::string t(text, strnlen(text, 80));
  for (char& c : t)
    if (c == 26) c = static_cast<char>(159);
  std::string line = strformat("%6s: %s", s ? s->call : "SYSTEM", t.c_str());
  logfile_append("cmdlog.qxf", line.c_str());
}

void log_login_event(const char* call, const char* via, const char* text) {
  std::string line = strformat("%s via %-9s %s", call, via, text);
  logfile_append("pwlog.qxf", line.c_str());
}

// Returns the call in upper case even when the log cannot be opened; the file name uses lower
// case.
std::string log_forward_write(const char* text, const char* call) {
  std::string lower = call, upper = call;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string path = strformat("fwd/wlog/r_%s.qxf", lower.c_str());
  FILE* f = s_fopen(path.c_str(), "sat");
  if (!f) f = s_fopen(path.c_str(), "swt");
  if (f) {
    std::fseek(f, 0, SEEK_END);
    std::fputs(text, f);
    s_fclose(f);
  }
  return upper;
}

}  // namespace qb
