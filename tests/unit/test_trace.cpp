/*
 * Drives the trace and log writers and checks which text lands in which place. Apart from the
 * level 4 test, the calls sit in the body given to run_in_kernel, and the file checks follow once
 * it returns. params.tracelevel, a process-wide setting, decides whether a level 0 line is kept.
 * Levels 3 and 4 need their own set-up, since one ends the calling task and the other the whole
 * process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/params.h"
#include "core/box.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/trace.h"
#include "kernel_fixture.h"

using namespace qb;
using qbtest::read_file;
using qbtest::run_in_kernel;

class TraceTest : public qbtest::TempHome {};

// With tracelevel 1 the level 0 line is dropped from both files; with 0 it goes to syslog_r alone.
// Level 1 goes to syslog alone, level 2 to both.
TEST_F(TraceTest, LevelsAndFiles) {
  run_in_kernel([] {
    params.tracelevel = 1;
    emit_trace(0, "probe", "routine one");
    emit_trace(1, "probe", "logged one");
    params.tracelevel = 0;
    emit_trace(0, "probe", "routine two");
    emit_trace(2, "probe", "error two");
  });
  std::string sys = read_file("trace/syslog.qxf"), r = read_file("trace/syslog_r.qxf");
  EXPECT_EQ(sys.find("routine one"), std::string::npos);
  EXPECT_EQ(r.find("routine one"), std::string::npos);
  EXPECT_NE(sys.find("#L probe: logged one\r\n"), std::string::npos);
  EXPECT_EQ(r.find("logged one"), std::string::npos);
  EXPECT_NE(r.find("#R probe: routine two"), std::string::npos);
  EXPECT_EQ(sys.find("routine two"), std::string::npos);
  EXPECT_NE(r.find("#S probe: error two"), std::string::npos);
  EXPECT_NE(sys.find("#S probe: error two"), std::string::npos);
  EXPECT_NE(sys.find(" SYSTEM: #L probe"), std::string::npos);
}

TEST_F(TraceTest, SessionCallIsShownAndLevelThreeEndsOnlyThatTask) {
  bool after_fatal = false, other_alive = false;
  // The task bodies are lambdas without captures, so they reach the test's local through a static
  // pointer.
  static bool* flag;
  flag = &after_fatal;
  run_in_kernel([&] {
    int other = create_task(0, 0, [](char*) { for (;;) sleep_ms(200); }, "other");
    int id = create_task(TF_SESSION, 0, [](char*) {
      std::strcpy(current->session->call, "DL1ABC");
      note_command("read 5");
      emit_trace(3, "probe", "broken");
      *flag = true;
    }, "DL1ABC");
    // Gives both tasks time to run; by then the session task must have ended and its slot be
    // cleared.
    sleep_ms(400);
    EXPECT_EQ(task_table[id], nullptr);
    other_alive = task_table[other] != nullptr;
    killtask(other, 0);
  });
  EXPECT_FALSE(after_fatal);
  EXPECT_TRUE(other_alive);
  std::string sys = read_file("trace/syslog.qxf");
  EXPECT_NE(sys.find("DL1ABC: #F probe: broken"), std::string::npos) << sys;
  EXPECT_NE(sys.find("#S terminated: 3:DL1ABC \"read 5\""), std::string::npos) << sys;
}

TEST_F(TraceTest, LongMessageIsCutWithOverflowLine) {
  run_in_kernel([] { emit_trace(2, "probe", "%s", std::string(200, 'x').c_str()); });
  std::string sys = read_file("trace/syslog.qxf");
  EXPECT_NE(sys.find(": trace overflow\r\n"), std::string::npos);
  // 79 of the 200 characters remain; the line end directly after them proves the cut.
  EXPECT_NE(sys.find("#S probe: " + std::string(79, 'x') + "\r\n"), std::string::npos);
}

TEST_F(TraceTest, OverlongFormatIsCutNotFatal) {
  char buf[8];
  bool alive = false;
  run_in_kernel([&] {
    qb::format_cut(buf, sizeof buf, "%s", "far too long for it");
    alive = true;
  });
  EXPECT_TRUE(alive);
  // Eight bytes hold seven characters and the NUL; the trace reports the full 19 the text needed.
  EXPECT_STREQ(buf, "far too");
  EXPECT_NE(read_file("trace/syslog.qxf").find("#S snprintf: strlen 19 overflow"), std::string::npos);
}

TEST_F(TraceTest, ConsoleRingGetsTheLineWithoutHash) {
  std::string got;
  run_in_kernel([&] {
    sleep_ms(60);   // the drain task has emptied the ring
    emit_trace(1, "probe", "hello");
    // An int keeps the negative "empty" result apart from a character. No sleep comes before this
    // loop, as that would let the drain task take the line first.
    int c;
    while ((c = console_ring_get()) >= 0) got += static_cast<char>(c);
  });
  EXPECT_EQ(got, "\nL probe: hello");
}

TEST_F(TraceTest, SpecialLogsAndCommandLog) {
  run_in_kernel([] {
    logfile_append("eraselog.qxf", "erased 12");
    int id = create_task(TF_SESSION, 0, [](char*) {
      std::strcpy(current->session->call, "DL1ABC");
      log_command(std::string("r 1\x1a").c_str());
      // Once the session has an uplink set, its commands stay out of the log.
      std::strcpy(current->session->uplink, "Import");
      log_command("not logged");
    }, "s");
    (void)id;
    sleep_ms(100);
    EXPECT_EQ(log_forward_write("line\n", "db0abc"), "DB0ABC");
  });
  EXPECT_NE(read_file("trace/eraselog.qxf").find(" erased 12\r\n"), std::string::npos);
  std::string cmd = read_file("trace/cmdlog.qxf");
  EXPECT_NE(cmd.find("DL1ABC: r 1\x9f"), std::string::npos);
  EXPECT_EQ(cmd.find("not logged"), std::string::npos);
  EXPECT_EQ(read_file("fwd/wlog/r_db0abc.qxf"), "");   // no such directory here: skipped
}

TEST_F(TraceTest, LevelFourEndsTheProgram) {
  // The exit happens in a child process, so the test program itself carries on.
  EXPECT_EXIT(emit_trace(4, "probe", "fatal"), ::testing::ExitedWithCode(1), "");
}
