// Process-wide state of the box: command line, home directory, shutdown,
// fatal text, the bounded formatter and the platform odds and ends used at
// start-up and by the status views.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "core/service.h"

namespace qb {

inline constexpr const char* QB_VERSION = "1.06b51";

extern std::string home_dir;          // with trailing '/'
extern volatile int shutdown_flag;    // 0/1
extern const char* shutdown_reason;   // points into shutdown_reason_buf or a literal
extern volatile int exit_flag;        // 0/1, set last by the link daemon
extern char fatal_text[59];           // text of the level-4 trace that ended the program
extern int critical_error_device;
extern int critical_error_code;
extern int64_t start_time;
extern int32_t cpu_index;
extern int restart_requested;          // SHUTDOWN with option R: re-execute after exit

// Display options from the command line.
extern int opt_25lines;   // /C
extern int opt_mono;      // /M
extern int opt_novideo;   // /N or --headless: nothing is drawn
extern int opt_headless;  // --headless: also echo the console ring to stderr

// The arguments the program was started with (for re-execution).
extern std::vector<std::string> saved_argv;

// Exit codes.
inline constexpr int EXIT_FATAL = 1;        // level-4 trace
inline constexpr int EXIT_USAGE = 2;        // bad Linux option
inline constexpr int EXIT_LOCKED = 3;       // home directory in use by another box
inline constexpr int EXIT_RESTART_FAIL = 4; // re-execution after a restart request failed

void request_shutdown(const char* reason);

// Bounded formatter: never writes beyond limit; over-long text is cut and
// traced at level 2 (outside input must never end a task). Returns the full
// length the text would have had.
int format_cut(char* buffer, int limit, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vformat_cut(char* buffer, int limit, const char* format, va_list ap);
// Formats into a std::string without any limit.
std::string strformat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Platform facts.
uint32_t disk_free_kb(const char* path, int total);  // 0 when path does not exist
std::string free_mem_text(int dash);                 // MemAvailable in kB, or "-"
void cpu_measure();
std::string cpu_text();
// The operating system the box runs on, as uname names it ("Linux").
const char* platform_name();

// "Restart the machine": write diagnostics, then re-execute the program with
// the same arguments; exits with EXIT_RESTART_FAIL when that fails.
[[noreturn]] void restart_machine();

// Changes to home_dir (at start and after every external command).
int change_to_home();

// What the box's core asks of the modules above it: the program's
// composition root installs them (app/startup.cpp).
class BoxServices {
 public:
  virtual ~BoxServices() = default;
  // The steps of the start-up sequence after the temp directory is emptied.
  virtual void startup_steps() = 0;
  // Reads an import file (".imp") as the box's own session.
  virtual void queue_import(const char* path) = 0;
  // Starts the rebuild of the check-list numbers in the background.
  virtual void rebuild_check_numbers() = 0;
  // The clock settings of the box parameters, before the first log line.
  virtual void read_clock_settings() {}
};
extern Service<BoxServices> box_services;

// Start-up sequence of the box proper; run by the "Sysop" task.
void mbmainbegin();
void emptytempdir();
void hourly_check();
void health_check();
void runbatch(const char* name);

// Program entry (the real main only forwards to it, so tests can call it).
int box_main(int argc, char** argv);

}  // namespace qb
