// A white-pages or E/M queue taken away while its lines are sent: a line
// appended meanwhile is never deleted with the sent ones, and lines that
// did not go out come back in front of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/kernel.h"
#include "db/hadr.h"
#include "forward/forward.h"
#include "forward/wp.h"
#include "kernel_fixture.h"
#include "store/board.h"

using namespace qb;
using qbtest::file_exists;
using qbtest::read_file;
using qbtest::run_in_kernel;

namespace {

void write(const std::string& name, const std::string& text) {
  FILE* f = std::fopen(name.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

const std::string QUEUE = "fwd/w_n1aaa.qxf";
const std::string WORK = "fwd/w_n1aaa.wrk";

class WpQueueTest : public qbtest::TempHome {
 protected:
  void SetUp() override {
    qbtest::TempHome::SetUp();
    ::mkdir("fwd", 0755);
  }
};

// Each way of settling a taken queue, with a line appended while it was
// taken: what the queue holds afterwards.
TEST_F(WpQueueTest, ALineAppendedWhileTheQueueIsTakenIsKept) {
  enum class End { Finish, KeepSome, Destructor };
  struct Case {
    End end;
    const char* after;
  } cases[] = {
      {End::Finish, "new\n"},
      {End::KeepSome, "two\nnew\n"},
      {End::Destructor, "one\ntwo\nnew\n"},
  };
  for (const Case& c : cases) {
    write(QUEUE, "one\ntwo\n");
    {
      TakenQueue t(QUEUE);
      ASSERT_TRUE(t.taken());
      EXPECT_EQ(read_file(t.file()), "one\ntwo\n");
      EXPECT_FALSE(file_exists(QUEUE));
      fwd_queue_append(QUEUE, "new\n");
      TakenQueue again(QUEUE);   // the same queue cannot be taken twice
      EXPECT_FALSE(again.taken());
      if (c.end == End::Finish) t.finish();
      if (c.end == End::KeepSome) t.keep_only({"two"});
    }
    EXPECT_EQ(read_file(QUEUE), c.after) << int(c.end);
    EXPECT_FALSE(file_exists(WORK));
    ::unlink(QUEUE.c_str());
  }
  // Nothing queued: nothing taken.
  TakenQueue none(QUEUE);
  EXPECT_FALSE(none.taken());
}

// A work file left by an earlier run (the box stopped while it sent) is
// taken again, its lines before those queued since.
TEST_F(WpQueueTest, AWorkFileLeftFromAnEarlierRunIsTakenFirst) {
  write(WORK, "left\n");
  write(QUEUE, "later\n");
  {
    TakenQueue t(QUEUE);
    ASSERT_TRUE(t.taken());
    EXPECT_EQ(read_file(t.file()), "left\nlater\n");
  }
  EXPECT_EQ(read_file(QUEUE), "left\nlater\n");
  EXPECT_FALSE(file_exists(WORK));
}

// The white-pages mail for a partner with W: a fact queued by another task
// while the mail is made (it yields after each line) is not in this mail
// and stays queued, and so does the box's own route line queued meanwhile.
TEST_F(WpQueueTest, WhitePagesMailKeepsWhatWasQueuedWhileItWasMade) {
  std::string mail_text, queue_after, old_line;
  bool work_gone = false;
  run_in_kernel([&] {
    param_defaults();
    std::snprintf(params.infopath, sizeof params.infopath, "info");
    std::snprintf(params.userpath, sizeof params.userpath, "user");
    std::snprintf(params.boxcall, sizeof params.boxcall, "N0CALL");
    std::snprintf(params.boxaddress, sizeof params.boxaddress, "N0CALL.#BAY.DEU.EU");
    std::snprintf(params.sysopcall, sizeof params.sysopcall, "N0SYS");
    hadr_reset_first_open();
    write("bulletin.qxf", "tech 40 1\n");
    readtree(params.infopath);
    write("fwd.qxf", "N1AAA AAAAAAAAAAAAAAAAAAAAAAAA N1AAA\n WW $WP $EM\n");
    initfwdlist(0);
    ::mkdir("temp", 0755);
    old_line = "00 M N5OLD N0OLD.#BAY.DEU.EU 1111_N0OLD 1 N5OLD 1 \"?\" ? \"?\"";
    write(QUEUE, old_line + "\n");
    write("fwd/m_n1aaa.qxf", "M @ THEBOX < N5OLD $1111_N0OLD N0OLD 1\n");
    // The other task: as soon as the queue is being worked on, a new fact.
    create_task(0, 0,
                [](char*) {
                  for (int i = 0; i < 10000 && !file_exists(WORK); i++) yield_wait(2);
                  fwd_queue_append(QUEUE, "00 M N5NEW N0NEW.#BAY.DEU.EU 2222_N0NEW 1 N5NEW 1 \"?\" ? \"?\"\n");
                  fwd_queue_append("fwd/m_n1aaa.qxf", "M @ THEBOX < N5NEW $2222_N0NEW N0NEW 1\n");
                },
                "appender");
    int written = gen_wpmail("N1AAA", true);
    EXPECT_GE(written, 1);
    work_gone = !file_exists(WORK);
    queue_after = read_file(QUEUE);
    // The mail file, read before its import task runs.
    if (FILE* p = ::popen("cat temp/* 2>/dev/null", "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) mail_text += buf;
      ::pclose(p);
    }
  });
  EXPECT_TRUE(work_gone);
  EXPECT_NE(mail_text.find("SP W @ N1AAA #4"), std::string::npos) << mail_text;
  EXPECT_NE(mail_text.find(old_line), std::string::npos) << mail_text;
  EXPECT_EQ(mail_text.find("N5NEW"), std::string::npos) << mail_text;
  // The new fact waits in the queue for the next mail, with the own route.
  EXPECT_NE(queue_after.find(" M N5NEW "), std::string::npos) << queue_after;
  EXPECT_NE(queue_after.find(" R N0CALL.#BAY.DEU.EU 10 "), std::string::npos) << queue_after;
  EXPECT_EQ(queue_after.find(" M N5OLD "), std::string::npos) << queue_after;
  EXPECT_NE(read_file("fwd/m_n1aaa.qxf").find("N5NEW"), std::string::npos);
  EXPECT_EQ(read_file("fwd/m_n1aaa.qxf").find("N5OLD"), std::string::npos);
  EXPECT_FALSE(file_exists("fwd/m_n1aaa.wrk"));
}

}  // namespace
