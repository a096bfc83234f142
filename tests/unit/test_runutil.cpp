// External programs: the table lines, the abbreviation rule, the argument
// vector, and calls whose arguments hold ";", "|", "$(...)" and the like,
// which reach the program as plain words and never a shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/params.h"
#include "config/sessionio.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "db/users.h"
#include "session/interpreter.h"
#include "session/runutil.h"
#include "session/sysop.h"
#include "tests/unit/usercmd_fixture.h"

namespace qb {
namespace {

using qbtest::read_file;

// The star marks the shortest accepted abbreviation and is not part of the name: "FOR*TUNE" gives
// name FORTUNE with minlen 3. The newline at the end of the first line must not end up in the
// description.
TEST(RunutilParse, Lines) {
  RunUtil u;
  ASSERT_TRUE(runutil_parse("FOR*TUNE fortune -Q Fortune cookies\n", u));
  EXPECT_STREQ(u.name, "FORTUNE");
  EXPECT_EQ(u.minlen, 3);
  EXPECT_STREQ(u.program, "fortune");
  EXPECT_EQ(u.flags, opt_bit('Q'));
  EXPECT_STREQ(u.description, "Fortune cookies");
  ASSERT_TRUE(runutil_parse("calc /usr/bin/bc a calculator", u));
  EXPECT_STREQ(u.name, "CALC");
  // Without a star the whole name is required, so minlen is its length, 4 for "calc", and the name
  // itself is stored in capitals.
  EXPECT_EQ(u.minlen, 4);
  // The word after the program counts as flags only when it begins with "-"; here "a" already
  // belongs to the description and flags stay 0.
  EXPECT_EQ(u.flags, 0u);
  EXPECT_STREQ(u.description, "a calculator");
  EXPECT_FALSE(runutil_parse("; a comment", u));
  EXPECT_FALSE(runutil_parse("   ", u));
  // A name with no program is refused just like a comment or a blank line, so it cannot become an
  // entry.
  EXPECT_FALSE(runutil_parse("NAMEONLY", u));
}

// Gives each test a fresh home with a small script and a table whose entries all call that script
// under different flags. What run() returns therefore shows both whether a call was allowed and
// which words arrived.
class RunutilTest : public qbtest::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    param_defaults();
    params.disable = 0;
    mkdir("temp", 0755);
    // Prints every argument it got on a line of its own.
    qbtest::write_text("echoargs", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\necho \"n=$#\"\n");
    // The script is started as a program of its own, so it needs the execute bit.
    chmod("echoargs", 0755);
    // The order matters: the comment line is not counted, so FORTUNE has index 0 and ECHO index 1,
    // which AbbreviationRule relies on. The five entries are also the number that the list test
    // expects.
    qbtest::write_text("runutil.qxf",
                       "; name program flags description\n"
                       "FOR*TUNE echoargs -Q Fortune\n"
                       "ECHO echoargs -QI Echo the arguments\n"
                       "SECRET echoargs -QS Sysops only\n"
                       "PRIVATE echoargs -QP Privileged only\n"
                       "NOARGS echoargs -QC Without arguments\n");
  }
  // Executes the lines in one session as DL1ABC and returns all that was sent. The table is loaded
  // here and not in SetUp(), so a test may replace runutil.qxf before it calls run().
  std::string run(std::vector<std::string> lines, int sysop = 0) {
    qbtest::ScriptLink link;
    qbtest::run_on_link(link, [&] {
      userinit();
      SessionContext& s = *current->session;
      std::strcpy(s.call, "DL1ABC");
      s.origin = Origin::Radio;
      loaduser("DL1ABC", s.user, 1);
      // These fields are set after loaduser(), which fills the whole record and would overwrite
      // them.
      s.user.lf = 0;
      s.user.helplevel = 0;
      s.sysop = sysop;
      runutil_load();
      for (auto& l : lines) execute_command(l.c_str(), 0);
    });
    return link.sent;
  }
};

TEST_F(RunutilTest, AbbreviationRule) {
  qbtest::run_in_kernel([] {
    runutil_load();
    // "FO" is below the minimum of 3 and "FORTUNES" runs past the name, so both fail. ECHO has no
    // star, which makes "ECH" too short. Case is ignored, and an empty word matches nothing.
    struct Case { const char* word; int index; } cases[] = {
        {"FOR", 0}, {"fort", 0}, {"FORTUNE", 0}, {"FO", -1}, {"FORTUNES", -1}, {"ECH", -1}, {"echo", 1}, {"", -1}};
    for (auto& c : cases) EXPECT_EQ(runutil_find(c.word), c.index) << c.word;
  });
}

TEST_F(RunutilTest, ArgumentVectorNeverInterpreted) {
  RunUtil u;
  ASSERT_TRUE(runutil_parse("ECHO /bin/echo -Q x", u));
  // Words are split at blanks, and the vector ends at the first "|", "<" or ">": "x | rm -rf /"
  // leaves only "x". Semicolons, "$(" and backquotes are ordinary characters and stay inside their
  // words.
  struct Case { const char* arg; std::vector<std::string> words; } cases[] = {
      {"a;b c", {"a;b", "c"}},
      {"x | rm -rf /", {"x"}},
      {"x>out", {"x"}},
      {"x<in", {"x"}},
      {"$(id) `id` ;reboot", {"$(id)", "`id`", ";reboot"}},
      {"   spaced   words  ", {"spaced", "words"}},
      {"", {}}};
  for (auto& c : cases) {
    auto argv = runutil_argv(u, c.arg);
    // Stops the test before begin() + 1 is formed on an empty vector.
    ASSERT_GE(argv.size(), 1u);
    EXPECT_EQ(argv[0], "/bin/echo");
    std::vector<std::string> rest(argv.begin() + 1, argv.end());
    EXPECT_EQ(rest, c.words) << c.arg;
  }
  // With flag C the arguments are dropped and only the program itself remains, hence size 1.
  ASSERT_TRUE(runutil_parse("NOARGS /bin/echo -QC x", u));
  EXPECT_EQ(runutil_argv(u, "a b c").size(), 1u);
}

TEST_F(RunutilTest, SemicolonAndPipeReachTheProgramAsWords) {
  // The six words before the "|" are "a;touch", "pwned1", "$(touch", "pwned2)", "`touch" and
  // "pwned3`". Had a shell seen the line, one of the pwned files would exist.
  std::string out = run({"ECHO a;touch pwned1 $(touch pwned2) `touch pwned3` | touch pwned4"});
  EXPECT_NE(out.find("[a;touch]"), std::string::npos) << out;
  EXPECT_NE(out.find("[pwned1]"), std::string::npos);
  EXPECT_NE(out.find("[$(touch]"), std::string::npos);
  EXPECT_NE(out.find("[`touch]"), std::string::npos);
  EXPECT_NE(out.find("n=6"), std::string::npos) << out;   // cut at the "|"
  for (const char* f : {"pwned1", "pwned2", "pwned3", "pwned4"}) EXPECT_FALSE(qbtest::file_exists(f)) << f;
}

TEST_F(RunutilTest, FlagsDecideWhoMayCall) {
  std::string user = run({"SECRET x", "PRIVATE x", "NOARGS a b"});
  // The count of 2 covers SECRET and PRIVATE; NOARGS is open to this user and runs, but with its
  // two arguments removed (n=0).
  EXPECT_EQ(qbtest::count_of(user, "Unknown or not allowed command"), 2u) << user;
  EXPECT_NE(user.find("n=0"), std::string::npos);
  std::string sysop = run({"SECRET x", "PRIVATE y"}, 1);
  EXPECT_NE(sysop.find("[x]"), std::string::npos);
  EXPECT_NE(sysop.find("[y]"), std::string::npos);
}

TEST_F(RunutilTest, RemoteCommandsOnlyWithFlagI) {
  std::string out = run({}, 0);
  qbtest::ScriptLink link;
  qbtest::run_on_link(link, [&] {
    userinit();
    SessionContext& s = *current->session;
    std::strcpy(s.call, "DL1ABC");
    loaduser("DL1ABC", s.user, 1);
    runutil_load();
    s.activity_code = ACT_TELL;
    // The call returns true for the refused FORTUNE as well as for ECHO, so the refusal can only
    // be seen in the text sent.
    EXPECT_TRUE(runutil_call(s, "FORTUNE"));
    EXPECT_TRUE(runutil_call(s, "ECHO hi"));
  });
  EXPECT_NE(link.sent.find("Unknown or not allowed command: FORTUNE"), std::string::npos) << link.sent;
  EXPECT_NE(link.sent.find("[hi]"), std::string::npos);
  qbtest::run_in_kernel([] {
    runutil_load();
    EXPECT_TRUE(runutil_remote_ok("ECHO"));
    EXPECT_FALSE(runutil_remote_ok("FORTUNE"));
    EXPECT_FALSE(runutil_remote_ok("SECRET"));
  });
}

TEST_F(RunutilTest, ListShowsTheOptionalPart) {
  std::string out = run({"RUNUTILS", "RUNUTILS -L"});
  EXPECT_NE(out.find("FOR(TUNE)"), std::string::npos) << out;
  EXPECT_EQ(out.find("SECRET"), std::string::npos);
  // The total counts SECRET too, although its line is hidden from a user who is not sysop.
  EXPECT_NE(out.find("5 runutils active\n"), std::string::npos);
  EXPECT_NE(out.find("External program"), std::string::npos);
  EXPECT_NE(out.find("000100000"), std::string::npos);   // FORTUNE: Q only
}

TEST_F(RunutilTest, RundatAndResultFiles) {
  // Not quiet: the program finds its data file and leaves a text output.
  qbtest::write_text("writer",
                     "#!/bin/sh\nout=$(sed -n 's/^txt_output *//p' rundat.qxf | tr -d '\\r')\n"
                     "echo \"from the text file\" > \"$out\"\n");
  chmod("writer", 0755);
  // Replaces the table from SetUp(). No word here begins with "-", so the entry has no flags and
  // "writes its result" is the description.
  qbtest::write_text("runutil.qxf", "WRITER writer writes its result\n");
  std::string out = run({"WRITER"});
  // The script reads the name of its output file from the txt_output line of rundat.qxf and strips
  // the carriage return, which would otherwise become part of the name. Finding the text in the
  // session shows that the box sent that file on.
  EXPECT_NE(out.find("from the text file"), std::string::npos) << out;
  std::string dat = read_file("rundat.qxf");
  EXPECT_NE(dat.find("call       DL1ABC"), std::string::npos);
  EXPECT_NE(dat.find("cmdline    WRITER"), std::string::npos);
}

}  // namespace
}  // namespace qb
