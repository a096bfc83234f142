#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/files.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "core/session.h"
#include "core/trace.h"
#include "kernel_fixture.h"

using namespace qb;
using qbtest::run_in_kernel;

namespace {

std::vector<std::string> events;

void yielder2(char* p) {
  for (int i = 0; i < 3; i++) {
    events.push_back(p);
    yield_wait(2);
  }
}

void sleeper(char*) {
  for (;;) sleep_ms(1000);
}

void returns_at_once(char*) {}

}  // namespace

class KernelTest : public qbtest::TempHome {};

TEST_F(KernelTest, YieldKindTwoAlternatesOnEveryCall) {
  events.clear();
  run_in_kernel([] {
    create_task(0, 0, yielder2, "a");
    create_task(0, 0, yielder2, "b");
  });
  // Once both run, they take turns on every yield.
  std::vector<std::string> tail(events.end() - 4, events.end());
  EXPECT_EQ(events.size(), 6u);
  for (size_t i = 1; i < tail.size(); i++) EXPECT_NE(tail[i], tail[i - 1]);
}

TEST_F(KernelTest, YieldKindOneKeepsTheProcessorWhileTheSliceLasts) {
  int runs_in_a_row = 0;
  run_in_kernel([&] {
    create_task(0, 0, [](char*) { sleep_ms(0); }, "other");
    // Within one fresh slice, kind 1 returns at once.
    sleep_ms(0);
    uint32_t start = tick_count();
    while (tick_count() == start) {
      yield_wait(1);
      runs_in_a_row++;
      if (runs_in_a_row > 1000) break;
    }
  });
  EXPECT_GT(runs_in_a_row, 1);
}

TEST_F(KernelTest, SleepRoundsUpToTicks) {
  uint32_t d0 = 0, d100 = 0;
  run_in_kernel([&] {
    uint32_t t = tick_count();
    sleep_ms(0);
    d0 = tick_count() - t;
    t = tick_count();
    sleep_ms(100);
    d100 = tick_count() - t;
  });
  EXPECT_GE(d0, 1u);
  EXPECT_LE(d0, 2u);
  EXPECT_GE(d100, 2u);
  EXPECT_LE(d100, 3u);
}

TEST_F(KernelTest, TableFullRefusesAndIdsAreReusedLowestFirst) {
  int refused = -1, reused = -1, lower = -1, made = 0;
  run_in_kernel([&] {
    std::vector<int> ids;
    int id;
    while ((id = create_task(0, 0, sleeper, "s")) != 0) ids.push_back(id);
    made = static_cast<int>(ids.size());
    refused = create_task(0, 0, sleeper, "s");
    lower = ids[3];
    killtask(ids[10], 0);
    killtask(ids[3], 0);
    reused = create_task(0, 0, sleeper, "s");
    for (int i = 0; i < MAX_TASKS; i++)
      if (task_table[i] && i != current_task) killtask(i, 0);
  });
  EXPECT_EQ(refused, 0);
  EXPECT_GE(made, MAX_TASKS - 3);   // all but the test's own tasks
  EXPECT_EQ(reused, lower);         // the lowest free slot is taken
  EXPECT_NE(qbtest::read_file("trace/syslog.qxf").find("#S maintask: tasks full"), std::string::npos);
}

namespace {
bool destructor_ran = false;
struct Marker {
  ~Marker() { destructor_ran = true; }
};
void holder(char*) {
  Marker m;
  FILE* f = s_fopen("held.txt", "swb");
  std::fputs("x", f);
  s_fsetopt(f, 1);   // a file being written: removed if we are killed
  GuardedFile g("other.txt", "swb");
  named_lock_take("purgereorg");
  t_malloc(10, "aaa");
  t_malloc(20, "bbb");
  t_malloc(30, "ccc");
  for (;;) sleep_ms(500);
}
}  // namespace

TEST_F(KernelTest, KillingAWaitingTaskReleasesEverythingItHeld) {
  destructor_ran = false;
  int blocks_before = 0, blocks_during = 0, blocks_after = 0, streams_after = -1, lock_after = -1;
  run_in_kernel([&] {
    blocks_before = t_block_count();
    int id = create_task(0, 0, holder, "holder");
    sleep_ms(100);
    blocks_during = t_block_count();
    EXPECT_EQ(named_lock_test("purgereorg"), 1);
    EXPECT_EQ(s_open_streams(), 2);
    EXPECT_EQ(killtask(id, 0), 1);
    blocks_after = t_block_count();
    streams_after = s_open_streams();
    lock_after = named_lock_test("purgereorg");
    EXPECT_EQ(task_table[id], nullptr);
  });
  EXPECT_TRUE(destructor_ran);
  EXPECT_GE(blocks_during, blocks_before + 5);   // record, parameter, three blocks
  EXPECT_EQ(blocks_after, blocks_before);
  EXPECT_EQ(streams_after, 0);
  EXPECT_EQ(lock_after, 0);
  EXPECT_FALSE(qbtest::file_exists("held.txt"));   // option 1: removed
  EXPECT_TRUE(qbtest::file_exists("other.txt"));
}

TEST_F(KernelTest, SelfKillRemovesTheTaskAtTheEndOfTheRound) {
  int blocks_before = 0, blocks_after = 0;
  bool gone = false;
  run_in_kernel([&] {
    blocks_before = t_block_count();
    int a = create_task(0, 0, returns_at_once, "a");
    int b = create_task(0, 0, returns_at_once, "b");
    sleep_ms(600);   // the second waits in 249 ms steps for the first
    gone = !task_table[a] && !task_table[b];
    blocks_after = t_block_count();
  });
  EXPECT_TRUE(gone);
  EXPECT_EQ(blocks_after, blocks_before);
}

TEST_F(KernelTest, KeyRingHolds31Keys) {
  int accepted = 0;
  std::vector<uint16_t> got;
  run_in_kernel([&] {
    for (int i = 0; i < 40; i++) accepted += put_key(current_task, static_cast<uint16_t>('a' + i % 26));
    EXPECT_EQ(key_waiting(), 'a');
    while (key_waiting()) got.push_back(wait_key());
  });
  EXPECT_EQ(accepted, 31);
  ASSERT_EQ(got.size(), 31u);
  EXPECT_EQ(got[0], 'a');
}

TEST_F(KernelTest, TalkQueueDropsThe20thLine) {
  int pos19 = 0, pos20 = 0;
  std::string first;
  run_in_kernel([&] {
    int id = create_task(TF_SESSION, 0, sleeper, "DL1ABC");
    SessionContext* s = task_table[id]->session;
    for (int i = 1; i <= 19; i++) pos19 = convin(id, s, "SYSTEM", "hello", 1);
    pos20 = convin(id, s, "SYSTEM", "hello", 1);
    first = s->conv_head->text;
    killtask(id, 0);
  });
  EXPECT_EQ(pos19, 19);
  EXPECT_EQ(pos20, 20);
  EXPECT_EQ(first, "*SYSTEM*: hello");
}

TEST_F(KernelTest, TimeoutSweepKillsAnIdleSessionAndRechecksTheSlot) {
  bool killed = false;
  run_in_kernel([&] {
    params.timeoutwarning = 1;
    int id = create_task(TF_SESSION, 0, [](char*) {
      set_timeouts(1);
      current->kill_time = 1;   // long past
      current->warn_time = 1;
      for (;;) sleep_ms(100);
    }, "DL1ABC");
    sleep_ms(100);
    test_killtime();
    killed = task_table[id] == nullptr;
  });
  EXPECT_TRUE(killed);
}

namespace {

bool ring_writer_done = false;

void endless_tracer(char*) {
  for (int i = 0;; ++i) emit_trace(1, "filler", "line %d of a trace that fills the console ring", i);
}

void one_trace(char*) {
  emit_trace(1, "after", "a line after the kill");
  ring_writer_done = true;
}

// The first task of a kernel without anybody emptying the console ring.
void ring_kill_scenario(char*) {
  params.tracelevel = 1;
  int filler = create_task(0, 0, endless_tracer, "filler");
  sleep_ms(300);   // the ring is full; the filler waits for room holding it
  killtask(filler, 0);
  while (console_ring_get() >= 0) {
  }
  int after = create_task(0, 0, one_trace, "after");
  for (int i = 0; i < 20 && !ring_writer_done; ++i) sleep_ms(50);
  if (task_table[after] && !ring_writer_done) killtask(after, 0);
}

}  // namespace

// A task killed while it waited for room in the console ring must leave the
// ring free: every later trace of every task waited for it before.
TEST_F(KernelTest, TaskKilledWhileTracingLeavesTheConsoleRingUsable) {
  ring_writer_done = false;
  maintask(ring_kill_scenario);
  while (console_ring_get() >= 0) {
  }
  EXPECT_TRUE(ring_writer_done);
  EXPECT_NE(qbtest::read_file("trace/syslog.qxf").find("a line after the kill"), std::string::npos);
}

// While the job task sleeps (a file it waits for), pending jobs must not
// turn the idle wait into a spin.
TEST_F(KernelTest, SleepingDeferredJobLetsTheKernelIdle) {
  bool job_ran = false;
  double cpu = 0;
  run_in_kernel([&] {
    post_deferred([] { sleep_ms(600); });
    post_deferred([&] { job_ran = true; });
    sleep_ms(100);   // the job task has started and sleeps
    std::clock_t c0 = std::clock();
    sleep_ms(400);
    cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
    while (!job_ran) sleep_ms(100);
  });
  EXPECT_TRUE(job_ran);
  EXPECT_LT(cpu, 0.2);   // a spinning loop uses the whole 0.4 s
}

// The load report shares the time the main loop accounted into five-second
// intervals; a long idle stretch fills every interval it spans.
TEST(KernelLoad, ReportSharesTheAccountedTimeByInterval) {
  constexpr int64_t S = 1000000000;
  load_reset();
  load_account(0, 1 * S);
  load_account(1, S / 2);
  load_account(2, 3 * S + S / 2);
  TaskSlot t;
  std::strcpy(t.command, "DIR ALL");
  note_task_run(&t, S / 2);   // nine ticks without a wait
  std::string r = cpuload_report();
  EXPECT_NE(r.find("Running:  20   0 "), std::string::npos) << r;
  EXPECT_NE(r.find("Screen:   10   0 "), std::string::npos) << r;
  EXPECT_NE(r.find("Idle:     70   0 "), std::string::npos) << r;
  EXPECT_NE(r.find("Max. tics: 9 at \"DIR ALL\""), std::string::npos) << r;
  load_account(2, 40 * S);
  r = cpuload_report();
  EXPECT_NE(r.find("Idle:    100 100 100 100 100 100 100 100 %"), std::string::npos) << r;
  load_reset();
}

namespace {
size_t deep_depth = 0, shallow_depth = 0;

size_t use_stack(int kb) {
  volatile char block[1024];
  block[0] = static_cast<char>(kb);
  if (kb > 1) return use_stack(kb - 1) + block[0];
  return static_cast<size_t>(task_stack_depth(current_task)) + block[0];
}
}  // namespace

// The depth of a task's stack follows its deepest use, without the stack
// being painted in advance.
TEST_F(KernelTest, StackDepthFollowsTheDeepestUse) {
  run_in_kernel([] {
    int shallow = create_task(0, 0, [](char*) { sleep_ms(200); }, "shallow");
    int deep = create_task(0, 0, [](char*) {
      use_stack(64);
      sleep_ms(200);
    }, "deep");
    sleep_ms(100);
    shallow_depth = static_cast<size_t>(task_stack_depth(shallow));
    deep_depth = static_cast<size_t>(task_stack_depth(deep));
  });
  EXPECT_GE(deep_depth, 64u * 1024);
  EXPECT_LT(deep_depth, TASK_STACK_SIZE);
  EXPECT_LT(shallow_depth, 48u * 1024);
  EXPECT_LT(shallow_depth + 32 * 1024, deep_depth);
}
