// The timer hook: a small thread that samples the CPU load and runs the
// watchdog 18.2 times per second. It only touches atomic counters, except
// when the watchdog runs out, when the main thread is hung anyway.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "config/params.h"
#include "core/box.h"
#include "core/kernel.h"
#include "core/trace.h"
#include "session/context.h"

namespace qb {

namespace {

std::atomic<int> watchdog_counter{TICKS_PER_5MIN};
std::atomic<int> lowest_counter{-1};
std::atomic<int> lowest_task{-1};
char lowest_command[60];
std::atomic<bool> timer_running{false};
std::atomic<bool> timer_stop{false};
std::thread timer_thread;

std::atomic<int> load_counts[3];   // running, screen, idle
std::atomic<int> load_total{0};
std::atomic<int> ring_pos{0};
std::atomic<int> load_ring[3][8];

void watchdog_diagnostics() {
  char line[200];
  std::snprintf(line, sizeof line, "#W %s state=%c tid=%d tjob=%d maxs=%d", "watchdog", activity.load(), current_task,
                kernel_step, max_stack_depth);
  write_syslog(line, 2);
  std::string last = last_trace_line();
  if (!last.empty()) {
    last[0] = 'W';
    write_syslog(last.c_str(), 2);
  }
  TaskSlot* t = current;
  if (t) {
    std::snprintf(line, sizeof line, "#W %s: stk=%d ev=%d dly=%u \"%s\" %s", t->name, task_stack_depth(t->id),
                  t->state, static_cast<unsigned>(t->delay), t->command, t->last_function);
    write_syslog(line, 2);
    if (t->session) {
      std::snprintf(line, sizeof line, "#W board=%s userjob=%d", t->session->board, t->session->activity_code);
      write_syslog(line, 2);
    }
  }
  ::sleep(5);
}

void timer_hook() {
  char a = activity.load();
  int k = (a == 'D' || a == 'I') ? 2 : (a == 'M' || a == 'U') ? 1 : 0;
  load_counts[k]++;
  if (++load_total >= 100) {
    int p = ring_pos.load();
    for (int i = 0; i < 3; i++) load_ring[i][p] = load_counts[i].exchange(0);
    load_total = 0;
    ring_pos = (p + 1) % 8;
  }
  int w = --watchdog_counter;
  if (w <= 0 && (params.watchdog & 2)) {
    if (params.watchdog & 4) watchdog_diagnostics();
    restart_machine();
  }
  if (current_task >= 0) {
    int low = lowest_counter.load();
    if (low < 0 || w < low) {
      lowest_counter = w;
      lowest_task = current_task;
    }
  }
}

void timer_main() {
  uint32_t last = tick_count();
  while (!timer_stop) {
    timespec ts{0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    uint32_t now = tick_count();
    while (last != now && !timer_stop) {
      timer_hook();
      last++;
    }
  }
}

}  // namespace

// Called by the kernel when it gets control back from a task: the task that
// set a new lowest watchdog counter leaves its command text for the report.
void note_lowest_watchdog(const TaskSlot* t) {
  if (t && lowest_task.load() == t->id) {
    std::memcpy(lowest_command, t->command, sizeof lowest_command);
    lowest_command[59] = 0;
    lowest_task = -1;
  }
}

void watchdog_reset(int mode) {
  if (mode == 0) {
    if (timer_running) {
      timer_stop = true;
      if (timer_thread.joinable()) timer_thread.join();
      timer_running = false;
      timer_stop = false;
    }
    return;
  }
  watchdog_counter = mode == 2 ? TICKS_PER_30MIN : TICKS_PER_5MIN;
  if (!timer_running) {
    timer_running = true;
    // The timer thread takes no signals: they belong to the main loop.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    timer_thread = std::thread(timer_main);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

int cpu_load_percent() {
  int sum = 0;
  for (int i = 0; i < 8; i++) sum += load_ring[0][i].load() + load_ring[1][i].load();
  return sum / 8;
}

std::string cpuload_report() {
  std::string out = "CPU load in 5sec-intervals:\n";
  out += "Sample:  now -5s -10s -15s -20s -25s -30s -35s\n";
  const char* labels[3] = {"Running: ", "Screen:  ", "Idle:    "};
  int newest = (ring_pos.load() + 7) % 8;
  for (int k = 0; k < 3; k++) {
    out += labels[k];
    for (int i = 0; i < 8; i++) out += strformat("%3d ", load_ring[k][(newest - i + 8) % 8].load());
    out += "%\n";
  }
  int low = lowest_counter.load();
  out += strformat("Max. tics: %u at \"%s\"\n", static_cast<unsigned>(low < 0 ? 0 : TICKS_PER_5MIN - low),
                   lowest_command);
  return out;
}

}  // namespace qb
