/*
 * Checks the crontab from the single field up to the started job. Fields are matched directly; for
 * whole tables cron_evaluate() gets a made-up time, reads or generates crontab.qxf, and starts
 * registered jobs as tasks or an unknown word as a batch file. Jobs must be registered before the
 * evaluation, and the kernel needs a moment afterwards for their tasks to run.
 */
#include <gtest/gtest.h>

#include <string>

#include "cron/cron.h"
#include "kernel_fixture.h"

using namespace qb;
using qbtest::read_file;
using qbtest::run_in_kernel;

TEST(CronField, Matching) {
  // The odd fields match nothing: a step of 0, even at value 0, the empty item after the comma in
  // "5,", a range without a start, and an empty field.
  struct Case {
    const char* field;
    int value;
    bool match;
  } cases[] = {
      {"*", 37, true},     {"*/15", 0, true},   {"*/15", 15, true}, {"*/15", 45, true}, {"*/15", 44, false},
      {"*/0", 0, false},   {"*/0", 10, false},  {"10-20", 10, true}, {"10-20", 20, true}, {"10-20", 21, false},
      {"10-20", 9, false}, {"5,10-12", 5, true}, {"5,10-12", 11, true}, {"5,10-12", 12, true},
      {"5,10-12", 6, false}, {"5,10-12", 13, false}, {"1-5,20", 20, true}, {"0,30", 30, true},
      {"x", 1, false},     {"5,", 6, false},    {"-3", 3, false},   {"*/x", 2, false},  {"", 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(cron_field_matches(c.field, c.value), c.match) << c.field << " " << c.value;
}

TEST(CronTable, DefaultTableLayout) {
  std::string t = cron_default_table();
  std::string dash(42, '-');
  EXPECT_EQ(t.rfind(";" + dash + "\n;minute   hour  day month weekday   command\n;" + dash + "\n", 0), 0u);
  EXPECT_NE(t.find("\n*            *     *   *     *         minute\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\n0,15,30,45   *     *   *     *         quarter\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\n5            4     *   *     0         reorg\n"), std::string::npos) << t;
}

namespace {
int job_runs = 0;
std::string job_param;
void test_job(char* p) {
  job_runs++;
  job_param = p ? p : "";
}
}  // namespace

class CronTest : public qbtest::TempHome {};

TEST_F(CronTest, GeneratesTheTableAndStartsMatchingJobsInFileOrder) {
  job_runs = 0;
  run_in_kernel([] {
    cron_register_job("purge", CronJob{test_job, TF_JOB, "Purge"});
    cron_register_job("reorg", CronJob{test_job, TF_JOB, "Reorg"});
    // The reorg line of the generated table asks for 04:05 on weekday 0, so it does not match and
    // one run is counted.
    cron_evaluate(CronTime{5, 3, 10, 6, 2});   // 03:05: purge
    sleep_ms(100);
  });
  EXPECT_EQ(job_runs, 1);
  EXPECT_EQ(job_param, "Purge");
  EXPECT_NE(read_file("crontab.qxf").find("reorg\r\n"), std::string::npos);   // written as text
  EXPECT_NE(read_file("trace/syslog.qxf").find("#L cron: crontab.qxf generated"), std::string::npos);
}

TEST_F(CronTest, SyntaxErrorsAreReportedWithTheirLineAndTheRestRuns) {
  {
    std::ofstream f("crontab.qxf");
    f << "; remark\n*   *   *   *   *\n0 4 * * 0 reorgX\n* * * * * purge\n";
  }
  job_runs = 0;
  run_in_kernel([] {
    cron_register_job("purge", CronJob{test_job, TF_JOB, "Purge"});
    cron_register_job("reorg", CronJob{test_job, TF_JOB, "Reorg"});
    cron_evaluate(CronTime{0, 4, 1, 1, 0});
    sleep_ms(100);
  });
  EXPECT_EQ(job_runs, 2);
  EXPECT_NE(read_file("trace/syslog.qxf").find("#S crontab: syntax line 2"), std::string::npos);
}

TEST_F(CronTest, UnknownWordRunsAsBatch) {
  {
    std::ofstream f("crontab.qxf");
    f << "* * * * * hello\n";
    std::ofstream b("hello.bat");
    b << "echo from batch\n";
  }
  run_in_kernel([] {
    cron_evaluate(CronTime{1, 1, 1, 1, 1});
  });
  EXPECT_EQ(read_file("hello.out"), "from batch\n");
}
