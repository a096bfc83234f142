// Cooperative task kernel: a table of 256 tasks with their own stacks, a run
// queue, waits (yield, sleep, key), creation and killing with orderly release
// of everything a task owns, idle timeouts, watchdog and CPU-load statistics.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/service.h"

namespace qb {

struct Window;          // text window (desktop)
struct SessionContext;  // a logged-in user, sysop or forward partner

// Room for a session on every link channel besides the system's own tasks.
inline constexpr int MAX_TASKS = 256;
// Tasks kept free of link sessions: desktop, daemons, cron, jobs, forwards.
inline constexpr int SYSTEM_TASKS = 16;
inline constexpr int NO_TASK = -1;
// Stack size of every task; a guard page below it catches a real overflow.
#ifdef QB_ASAN
inline constexpr size_t TASK_STACK_SIZE = 512 * 1024;
#else
inline constexpr size_t TASK_STACK_SIZE = 128 * 1024;
#endif
inline constexpr int TICKS_PER_5MIN = 5460;
inline constexpr int TICKS_PER_30MIN = 32760;

enum TaskState : uint16_t { TS_NONE = 0, TS_READY = 1, TS_SLEEP = 3, TS_KEY = 4 };

enum TaskFlags : uint16_t {
  TF_SESSION = 1,  // record is a SessionContext; logged out when killed
  TF_WINDOW = 2,   // own text window
  TF_ACTIVE = 4,   // window becomes active when prepared
  TF_JOB = 8,      // background job
  TF_COPY = 16,    // copy the creator's record; no logout when killed
};

// Device kinds for input and output (the session I/O layer defines the rest).
enum DeviceKind : uint16_t { DEV_NONE = 0, DEV_WINDOW = 1, DEV_LINK = 3, DEV_FILE = 5 };

// Ring filled by a task's output and input routines while another task
// watches it with MONITOR.
struct MonitorBuffer {
  int watcher = -1;
  uint32_t mode = 0;
  int head = 0, tail = 0;
  int overflow = 0;
  std::array<char, 2048> ring{};
};
void monitor_put_char(MonitorBuffer* m, char c);

struct TaskContext;  // platform execution context (stack, saved registers)

// What the kernel and the session I/O ask of the desktop: the screen's
// redraw, the keyboard, the windows of tasks and the output and line input
// of the current task's window. The desktop installs it when the screen
// starts; until then nothing is drawn, no key is read, a task gets no window
// and window output is dropped.
class KernelDesktop {
 public:
  virtual ~KernelDesktop() = default;
  virtual bool refresh_windows(bool full) = 0;   // one redraw pass; true when drawn
  virtual int read_key() = 0;                    // next key from the keyboard, -1 none
  virtual bool desktop_key(uint16_t key) = 0;    // F-keys/Alt: true when taken
  virtual int active_window_task() = 0;          // task owning the active window
  virtual Window* create_window(int task_id, int flags) = 0;
  virtual void close_window(Window* w) = 0;
  virtual void window_put(int ch) = 0;   // one character into the current task's window
  virtual void window_flush() = 0;
  // One line typed into the current task's window (out holds |maxlen| + 1).
  virtual void window_input_line(char* out, int maxlen, int strip) = 0;
};
extern Service<KernelDesktop> kernel_desktop;

// What the kernel asks of the modules above it for a task that ends or is
// listed: the link layer releases its channel, the session layer writes the
// logout (where no wait is possible), the user database names the call.
class TaskServices {
 public:
  virtual ~TaskServices() = default;
  virtual void release_channel(int channel) = 0;
  virtual void session_ended(SessionContext* s, int reason) = 0;
  virtual std::string user_name(const char* call) = 0;   // "" when unknown
};
extern Service<TaskServices> task_services;

struct TaskSlot {
  TaskSlot();
  virtual ~TaskSlot();
  TaskSlot(const TaskSlot&) = default;
  TaskSlot& operator=(const TaskSlot&) = default;

  uint16_t state = TS_NONE;
  uint16_t id = 0;
  uint16_t channel = 0;
  uint16_t input_device = DEV_NONE;
  uint16_t output_device = DEV_NONE;
  MonitorBuffer* monitor = nullptr;
  uint16_t delay = 0;
  uint16_t tick = 0;
  uint32_t cpu_ticks = 0;
  TaskContext* context = nullptr;
  uint16_t flags = 0;
  int64_t created = 0;
  // Serial number of the task, never reused in a run (0: no task yet).
  // Task-local values elsewhere are keyed by it: a new task in the same
  // slot, even in the same second, gets fresh ones.
  uint64_t serial = 0;
  int64_t last_input = 0;
  int64_t kill_time = 0;
  int64_t warn_time = 0;
  uint16_t warned = 0;
  std::array<uint16_t, 32> keys{};
  uint8_t key_head = 0, key_tail = 0;
  Window* window = nullptr;
  SessionContext* session = nullptr;
  char name[16] = {};
  char command[60] = {};
  char last_function[40] = {};
  char digi[10] = {};
  // Set when another task kills this one while it waits: the wait unwinds.
  bool kill_mark = false;
  // Memory block holding this record (released last, after the kill).
  void* record_block = nullptr;
};

// Kernel state.
extern std::array<TaskSlot*, MAX_TASKS> task_table;
extern int current_task;          // -1 in the kernel's own context
extern TaskSlot* current;         // null in the kernel's own context
extern std::atomic<char> activity;
extern int kernel_step;
extern int max_stack_depth;
extern const int NO_SELFKILL;     // "none" value of pending_selfkill
extern int pending_selfkill;

// Tick counter: 18.2 Hz ticks derived from CLOCK_MONOTONIC.
uint32_t tick_count();

// The task function receives the parameter text.
using TaskFunction = void (*)(char* parameter);

int create_task(int flags, int channel, TaskFunction function, const char* parameter,
                const TaskSlot* tmpl = nullptr);
// Free slots of the task table, less the tasks already asked for.
int free_task_slots();
void yield_wait(int kind);   // 1 slice used up, 2 always, 4 wait for a key
void sleep_ms(unsigned milliseconds);
int key_waiting();
uint16_t wait_key();
int put_key(int id, uint16_t key);   // into a task's key ring; 0 when full
int killtask(int id, int cause);
[[noreturn]] void kill_self();
void kill_channel_task(int channel);
int taskport(int channel);
void note_function(const char* name);
void note_command(const char* text);
void set_timeouts(unsigned minutes);
void test_killtime();
int convin(int id, SessionContext* session, const char* from, const char* text, int with_name);
std::string listprocess(uint32_t options);
int count_sessions(const char* call, int activity_code, int count);
void watchdog_reset(int mode);
// Ticks left before the watchdog runs out; -1 while its timer is removed.
int watchdog_ticks_left();
std::string cpuload_report();
// Average load in percent over the last 8 samples (running and screen).
int cpu_load_percent();
void maintask(TaskFunction first_task);
// Monotonic clock in nanoseconds.
int64_t monotonic_ns();
// Time the main loop spent, by kind (0 running tasks, 1 drawing the screen,
// 2 waiting idle), for the load report.
void load_account(int kind, int64_t ns);
// Clears the load report (a kernel starts with a fresh one).
void load_reset();
// A task ran ns without a wait; the longest run is named in the load report.
void note_task_run(const TaskSlot* t, int64_t ns);

// The run queue from the front (the task that waited last).
std::vector<int> run_queue_ids();

// Wake a sleeping task early (new input on its channel, a disconnect).
void wake_task(int id);
// Wake every sleeping task (a shutdown every task looks at).
void wake_sleepers();
// True while no wait can switch (kernel context, or a task being unwound).
bool in_nowait_context();
// Deepest use of a task's stack so far, in bytes.
int task_stack_depth(int id);
// Hands work that must wait for files to a system task, for cleanup that
// runs where no wait is possible (a killed session's logout).
void post_deferred(std::function<void()> job);

// File descriptors the idle poll watches, with a callback when ready.
int watch_fd(int fd, short events, std::function<void(short revents)> on_ready);
void unwatch_fd(int fd);

// Thrown through a killed task's stack to unwind it; never caught for good
// by anything but the task start.
struct TaskKilled {};

}  // namespace qb
