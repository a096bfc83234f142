// The watchdog and the CPU-load statistics. The watchdog is a small thread
// that sleeps until the deadline the last reset set (five or thirty
// minutes on) and acts only when the main thread let it pass; it wakes for
// nothing else. The load is accounted by the main loop itself from the time
// it spends running tasks, drawing the screen and waiting idle.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "config/params.h"
#include "core/box.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/trace.h"

namespace qb {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t NS_PER_TICK = 1000000000LL * 10 / 182;
constexpr int64_t LOAD_INTERVAL_NS = 5LL * 1000000000;
constexpr int LOAD_SAMPLES = 8;

// Watchdog: the deadline (steady clock, ns; 0 none) and its thread.
std::atomic<int64_t> wd_deadline{0};
std::mutex wd_mutex;
std::condition_variable wd_cv;
bool wd_stop = false;
bool wd_running = false;
std::thread wd_thread;

// Load: nanoseconds of the running interval by kind (running, screen, idle),
// and the percentages of the last intervals.
int64_t load_ns[3] = {};
int load_ring[3][LOAD_SAMPLES] = {};
int ring_pos = 0;
int64_t longest_run_ns = 0;
char longest_command[60] = {};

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

void watchdog_main() {
  std::unique_lock<std::mutex> lock(wd_mutex);
  int64_t acted_on = 0;
  while (!wd_stop) {
    int64_t d = wd_deadline.load();
    int64_t now = monotonic_ns();
    if (d && d != acted_on && now >= d) {
      acted_on = d;
      if (params.watchdog & 2) {
        lock.unlock();
        if (params.watchdog & 4) watchdog_diagnostics();
        restart_machine();
        lock.lock();
      }
      continue;
    }
    if (d && d != acted_on)
      wd_cv.wait_until(lock, Clock::time_point(std::chrono::nanoseconds(d)));
    else
      wd_cv.wait_for(lock, std::chrono::minutes(1));   // a reset sets a new deadline
  }
}

// The main loop accounts every stretch of its time, so that the accounted
// time is the real time: an interval ends when five seconds were accounted.
void close_interval() {
  int64_t total = load_ns[0] + load_ns[1] + load_ns[2];
  if (total <= 0) return;
  int64_t intervals = total / LOAD_INTERVAL_NS;
  if (intervals > LOAD_SAMPLES) intervals = LOAD_SAMPLES;
  int pct[3];
  for (int k = 0; k < 3; k++) pct[k] = static_cast<int>(load_ns[k] * 100 / total);
  for (int64_t i = 0; i < intervals; i++) {
    for (int k = 0; k < 3; k++) load_ring[k][ring_pos] = pct[k];
    ring_pos = (ring_pos + 1) % LOAD_SAMPLES;
  }
  for (int64_t& n : load_ns) n = 0;
}

}  // namespace

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void load_account(int kind, int64_t ns) {
  if (kind < 0 || kind > 2 || ns < 0) return;
  load_ns[kind] += ns;
  if (load_ns[0] + load_ns[1] + load_ns[2] >= LOAD_INTERVAL_NS) close_interval();
}

void load_reset() {
  for (int64_t& n : load_ns) n = 0;
  for (auto& row : load_ring)
    for (int& v : row) v = 0;
  ring_pos = 0;
  longest_run_ns = 0;
  longest_command[0] = 0;
}

void note_task_run(const TaskSlot* t, int64_t ns) {
  if (!t || ns <= longest_run_ns) return;
  longest_run_ns = ns;
  std::memcpy(longest_command, t->command, sizeof longest_command);
  longest_command[sizeof longest_command - 1] = 0;
}

int watchdog_ticks_left() {
  int64_t deadline = wd_deadline.load();
  if (!wd_running || !deadline) return -1;
  int64_t left = (deadline - monotonic_ns()) / NS_PER_TICK;
  return left < 0 ? 0 : static_cast<int>(left);
}

void watchdog_reset(int mode) {
  if (mode == 0) {
    if (wd_running) {
      {
        std::lock_guard<std::mutex> lock(wd_mutex);
        wd_stop = true;
      }
      wd_cv.notify_all();
      if (wd_thread.joinable()) wd_thread.join();
      wd_running = false;
      wd_stop = false;
    }
    wd_deadline = 0;
    return;
  }
  int64_t span = (mode == 2 ? TICKS_PER_30MIN : TICKS_PER_5MIN) * NS_PER_TICK;
  // Only moved on: the thread sleeps until the old deadline and then sees
  // the new one, so a reset costs no wake-up.
  wd_deadline = monotonic_ns() + span;
  if (!wd_running) {
    wd_running = true;
    // The thread takes no signals: they belong to the main loop.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    wd_thread = std::thread(watchdog_main);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

int cpu_load_percent() {
  int sum = 0;
  for (int i = 0; i < LOAD_SAMPLES; i++) sum += load_ring[0][i] + load_ring[1][i];
  return sum / LOAD_SAMPLES;
}

std::string cpuload_report() {
  std::string out = "CPU load in 5sec-intervals:\n";
  out += "Sample:  now -5s -10s -15s -20s -25s -30s -35s\n";
  const char* labels[3] = {"Running: ", "Screen:  ", "Idle:    "};
  int newest = (ring_pos + LOAD_SAMPLES - 1) % LOAD_SAMPLES;
  for (int k = 0; k < 3; k++) {
    out += labels[k];
    for (int i = 0; i < LOAD_SAMPLES; i++)
      out += strformat("%3d ", load_ring[k][(newest - i + LOAD_SAMPLES) % LOAD_SAMPLES]);
    out += "%\n";
  }
  out += strformat("Max. tics: %u at \"%s\"\n", static_cast<unsigned>(longest_run_ns / NS_PER_TICK),
                   longest_command);
  return out;
}

}  // namespace qb
