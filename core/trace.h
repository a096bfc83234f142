// Trace function, system logs and the special log files.
#pragma once
#include <string>

namespace qb {

// level 0 report, 1 log, 2 error, 3 fatal for the task, 4 fatal for the program.
void emit_trace(int level, const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
void write_syslog(const char* line, int level);
void logfile_append(const char* file, const char* text);
void log_command(const char* text);
void log_login_event(const char* call, const char* via, const char* text);
std::string log_forward_write(const char* text, const char* call);

// While one lives, traces about the content being handled (a format
// overflow, for example) name this file; scopes nest per task.
class TraceFile {
 public:
  explicit TraceFile(const char* path);
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

 private:
  int task_;
  std::string previous_;
};
// The file of the innermost scope of the current task, "" none.
const std::string& trace_file();

// The last trace line (watchdog diagnostics).
const std::string& last_trace_line();

// Console ring: filled by the trace function, emptied by the "Console" task.
// It holds the lines of a busy stretch, so that a tracing task waits for the
// console only when it falls far behind.
inline constexpr int CONSOLE_RING_SIZE = 16384;
void console_ring_put(char c);
// The task that reads the ring (-1 none): woken when a character is put in.
void console_ring_reader(int task_id);
int console_ring_get();   // -1 when empty
bool console_ring_empty();

}  // namespace qb
