// Process-wide state, the bounded formatter, platform facts, restart and the
// start-up sequence of the box proper.
#include "core/box.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "config/params.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "core/process.h"

namespace qb {

std::string home_dir;
volatile int shutdown_flag = 0;
// Points at a literal until request_shutdown turns it to reason_buf, so it never owns its text and
// must not be freed.
const char* shutdown_reason = "";
volatile int exit_flag = 0;
char fatal_text[59] = {};
int critical_error_device = 0;
int critical_error_code = 0;
int64_t start_time = 0;
// 0 means not measured yet; cpu_measure only ever raises it.
int32_t cpu_index = 0;
int restart_requested = 0;
int opt_25lines = 0, opt_mono = 0, opt_novideo = 0, opt_headless = 0;
// Must be filled before restart_machine runs, which skips the exec when it is empty.
std::vector<std::string> saved_argv;

namespace {
char reason_buf[80];
}

// The text is copied, so the caller's string may be temporary; it is cut to 79 characters, and
// null gives an empty reason. The flag is set after the text and before the wake-up, so a woken
// task finds both in place.
void request_shutdown(const char* reason) {
  std::snprintf(reason_buf, sizeof reason_buf, "%s", reason ? reason : "");
  shutdown_reason = reason_buf;
  shutdown_flag = 1;
  wake_sleepers();   // every task loop looks at the flag when it wakes
}

// Returns the length the full text would have had, not the length stored, and a negative value on
// a format error. With a limit of 0 or less the buffer is not touched. It formats from a copy, so
// ap stays usable and the caller still has to end it.
int vformat_cut(char* buffer, int limit, const char* format, va_list ap) {
  if (limit <= 0) return 0;
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(buffer, static_cast<size_t>(limit), format, copy);
  va_end(copy);
  // The limit counts the terminator: with limit 10, a text of 10 characters keeps 9 and is traced.
  if (n >= limit) {
    const std::string& file = trace_file();
    if (file.empty()) emit_trace(2, "snprintf", "strlen %d overflow %.40s", n, format);
    else emit_trace(2, "snprintf", "strlen %d overflow in %s (%.20s)", n, file.c_str(), format);
  }
  return n;
}

int format_cut(char* buffer, int limit, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vformat_cut(buffer, limit, format, ap);
  va_end(ap);
  return n;
}

// Tries a stack buffer first and formats a second time only for long results: 255 characters still
// fit, 256 take the second pass. That pass needs its own copy of the arguments, as the first one
// uses up ap.
std::string strformat(const char* format, ...) {
  va_list ap, copy;
  va_start(ap, format);
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(copy);
    return out;
  }
  if (n < static_cast<int>(sizeof small)) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, copy);
    out.resize(static_cast<size_t>(n));
  }
  va_end(copy);
  return out;
}

// A result of 0 can also mean that the query failed, so callers that test for a full disk treat an
// unreadable path as full.
uint32_t disk_free_kb(const char* path, int total) {
  // The space of the file system the path would be on: a directory that is
  // not made yet counts with the nearest one above it that exists.
  std::string p = path && *path ? path : ".";
  struct statvfs sv;
  // Each failed round drops the last path part: "a/b" becomes "a", then "."; "/x/y" becomes "/x",
  // then "/". Giving up at "." ends the loop for relative paths.
  while (::statvfs(p.c_str(), &sv) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return 0;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.find_last_of('/');
    if (slash == std::string::npos) {
      if (p == ".") return 0;
      p = ".";
    } else {
      p = slash == 0 ? "/" : p.substr(0, slash);
    }
  }
  // The free figure counts blocks open to ordinary users, without those reserved for root. The
  // product is formed in 64 bits before the division.
  unsigned long long kb = total ? static_cast<unsigned long long>(sv.f_blocks) * sv.f_frsize / 1024
                                : static_cast<unsigned long long>(sv.f_bavail) * sv.f_frsize / 1024;
  // Larger file systems report the highest 32-bit value instead of wrapping round to a small one.
  return kb > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(kb);
}

std::string free_mem_text(int dash) {
  if (dash) return "-";
  std::ifstream in("/proc/meminfo");
  std::string key;
  unsigned long long value = 0;
  std::string unit;
  // Reads the file as triples of name, number and unit, so the wanted entry has to come before any
  // line that lacks a unit.
  while (in >> key >> value >> unit)
    if (key == "MemAvailable:") return std::to_string(value);
  return "-";
}

// The speed index: how many rounds of 1200 additions the processor makes in
// one tick (1/18.2 s). A short sample of rounds is timed by the thread's own
// CPU clock and scaled to a tick, so that nobody waits for a whole tick.
void cpu_measure() {
  constexpr int SAMPLE_ROUNDS = 256;
  constexpr double TICK_NS = 1e9 / 18.2;
  // Being volatile, it keeps the compiler from removing the timed loop.
  volatile int sink = 0;
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (int r = 0; r < SAMPLE_ROUNDS; r++)
    for (int i = 0; i < 1200; i++) sink = sink + 1;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  double ns = double(b.tv_sec - a.tv_sec) * 1e9 + double(b.tv_nsec - a.tv_nsec);
  if (ns <= 0) return;
  // If the 256 rounds take 1 ms, a tick of about 54.9 ms gives an index of 14065.
  double per_tick = SAMPLE_ROUNDS * TICK_NS / ns;
  int32_t count = per_tick > 100000000 ? 100000000 : static_cast<int32_t>(per_tick);
  // The best sample wins, so a slow one cannot lower the index.
  if (count > cpu_index) cpu_index = count;
}

std::string cpu_text() {
  if (!cpu_index) return "CPU: ??";
  return strformat("CPU: %s  Index: %ld", "unknown", static_cast<long>(cpu_index));
}

// Does not return: either the new program image replaces this one, or the process exits at once
// without running destructors. The argument pointers borrow from saved_argv, and the list must end
// in null.
void restart_machine() {
  emit_trace(2, "restart", "restarting the program");
  std::vector<char*> args;
  for (auto& a : saved_argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (!saved_argv.empty()) ::execv("/proc/self/exe", args.data());
  std::fprintf(stderr, "quarbox: restart failed: %s\n", std::strerror(errno));
  ::_exit(EXIT_RESTART_FAIL);
}

// Returns 0 for an empty home_dir, leaving the directory as it is, else the result of chdir. A
// lone "/" keeps its slash.
int change_to_home() {
  std::string dir = home_dir;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return 0;
  return ::chdir(dir.c_str());
}

// Works relative to the current directory, so that has to be set first. Subdirectories and their
// contents stay.
void emptytempdir() {
  note_function("emptytempdir");
  ::mkdir("temp", 0755);
  int deleted = 0;
  if (DIR* d = ::opendir("temp")) {
    while (dirent* e = ::readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      std::string p = std::string("temp/") + e->d_name;
      struct stat st;
      // lstat looks at a symbolic link itself, so a link to a directory is removed while its
      // target stays.
      if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(p.c_str()) == 0) deleted++;
    }
    ::closedir(d);
  }
  if (deleted) emit_trace(1, "emptytempdir", "Cleaned temp directory");
  ::mkdir("temp", 0755);
}

namespace {

// Without the modules above the core there is nothing to start.
class NoBoxServices : public BoxServices {
 public:
  void startup_steps() override {}
  void queue_import(const char* path) override { emit_trace(1, "runbatch", "%s not read", path); }
  void rebuild_check_numbers() override {}
};
NoBoxServices no_box_services;

// Runs "%s.bat" with its output in "%s.out" and "%s.err".
void run_batch(const char* name) {
  std::string bat = std::string(name) + ".bat";
  std::string out = std::string(name) + ".out";
  std::string err = std::string(name) + ".err";
  // Going through the shell, the batch needs no execute permission. Its result is dropped, so a
  // failed batch does not stop the caller.
  ProcessResult r = run_process({"/bin/sh", bat}, out.c_str(), err.c_str(), BATCH_TIME_LIMIT_S);
  (void)r;
}

}  // namespace

Service<BoxServices> box_services("box services", no_box_services);

// The order matters: temp is emptied before the start-up steps, so files they put there survive,
// and start_time is taken last, so it leaves out the time spent starting.
void mbmainbegin() {
  note_function("mbmainbegin");
  box_services->read_clock_settings();   // one clock for every line of the log
  emit_trace(1, "Start", "V%s %s mem %skB hd %ldMB", QB_VERSION, platform_name(), free_mem_text(0).c_str(),
             static_cast<long>(disk_free_kb(".", 0) / 1024));
  emptytempdir();
  box_services->startup_steps();
  report_unconfigured_services();
  start_time = utcnow();
}

void runbatch(const char* name_in) {
  std::string name = name_in;
  auto dot = name.find('.');
  // Cuts at the first dot: "night.imp" becomes "night", which leads to both night.bat and
  // night.imp.
  if (dot != std::string::npos) name.resize(dot);
  std::string imp = name + ".imp";
  std::string bat = name + ".bat";
  if (::access(bat.c_str(), F_OK) == 0) {
    emit_trace(0, "runbatch", "%s", bat.c_str());
    watchdog_reset(2);
    run_batch(name.c_str());
    watchdog_reset(1);
  }
  // Tested only after the batch has ended, so an import file written by the batch is queued in the
  // same call.
  if (::access(imp.c_str(), F_OK) == 0) box_services->queue_import(imp.c_str());
}

const char* platform_name() {
  // Filled on the first call; an empty string marks it as not asked yet.
  static char name[sizeof(utsname{}.sysname)] = {};
  if (!name[0]) {
    utsname u{};
    if (::uname(&u) == 0 && u.sysname[0]) std::snprintf(name, sizeof name, "%s", u.sysname);
    else std::snprintf(name, sizeof name, "Linux");
  }
  return name;
}

// Only sets params.disable and never clears it, so a box stays disabled after the cause has gone.
void hourly_check() {
  note_function("hourly_check");
  // Kept so that the settings are saved only when this run changes the state from enabled to
  // disabled.
  int was_disabled = params.disable;
  auto disable_with = [](const char* name, const char* fmt, const char* arg) {
    emit_trace(2, name, fmt, arg);
    params.disable = 1;
  };
  if (disk_free_kb(".", 0) < 1000 && !params.disable) disable_with("qxf home", "%s", "disk full");
  // Limits are in KB. An empty path is skipped, because disk_free_kb would take it as the current
  // directory.
  if (params.userpath[0] && disk_free_kb(params.userpath, 0) < 500) disable_with("user path", "%s", "disk full");
  if (params.infopath[0] && disk_free_kb(params.infopath, 0) < 1000) disable_with("info path", "%s", "disk full");
  const char* a = params.boxaddress;
  // A box address: its call part must be a callsign (1; 2 is some other address).
  if (boxaddress_ok(a) != 1) disable_with("cron", "no valid H-boxaddress %s", a);
  // An address with ".DEU" or ".AUT" also needs a ".#" part: "X.#R.DEU.EU" passes, "X.DEU.EU"
  // disables the box.
  if ((std::strstr(a, ".DEU") || std::strstr(a, ".AUT")) && !std::strstr(a, ".#"))
    disable_with("cron", "no '.#'in boxaddress %s", a);
  if (std::strstr(a, ".EURO")) disable_with("cron", ".EURO in boxaddress %s", a);
  if (utcnow() < 842639000) {
    emit_trace(2, "cron", "date setup incorrect");
    params.disable = 1;
  }
  // The disabled state outlives a restart, as a sysop's DISABLE does.
  if (params.disable && !was_disabled && !parsave()) emit_trace(2, "hourly_check", "init.qxf not saved");
  // Rebuilds only when the first file is missing while the second exists; with neither there,
  // nothing happens.
  if (::access("checknum.qxf", F_OK) != 0 && ::access("check.qxf", F_OK) == 0) box_services->rebuild_check_numbers();
}

void health_check() {
  // No parallel port, power-failure input or heap check on this platform.
  if (critical_error_device || critical_error_code) {
    emit_trace(2, "critical_error", "device=%d errno=%d", critical_error_device, critical_error_code);
    // Cleared after the trace, so one error is reported once.
    critical_error_device = critical_error_code = 0;
  }
}

}  // namespace qb
