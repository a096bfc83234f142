// The program as a user starts it: command line, home directory, start-up
// and orderly shutdown.
#include <gtest/gtest.h>

#include <fstream>

#include "box_process.h"

using qbtest::BoxProcess;

TEST(CommandLine, HelpVersionAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;
  } cases[] = {
      {{"--help"}, 0, "--home DIR"},
      {{"--version"}, 0, "quarbox 1.06b51"},
      {{"-x"}, 0, " [/C] [/M] [/F]\n /C  use only 25 display lines (no VGA screen)\n"},
      {{"/Q"}, 0, "Note: FLEXNET.EXE must be resident for packet-radio usage.\n"},
      {{"--no-such-option"}, 2, "unknown option --no-such-option"},
      {{"--home"}, 2, "--home needs a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    BoxProcess box;
    EXPECT_EQ(box.run(c.args, false), c.code);
    std::string out = box.output();
    EXPECT_EQ(out.rfind("Quarbox Packet-Radio Mailbox V1.06b51  \n", 0), 0u) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
}

TEST(CommandLine, FileProbePrintsFilesAndLeavesNothingBehind) {
  BoxProcess box;
  EXPECT_EQ(box.run({"/f"}), 0);
  EXPECT_NE(box.output().find("FILES=100\n"), std::string::npos) << box.output();
  EXPECT_FALSE(box.exists("$$0.$$$"));
  EXPECT_FALSE(box.exists("trace"));   // the box itself did not start
}

TEST(Startup, HeadlessStartCreatesTheTreeAndStopsInOrderOnSigterm) {
  BoxProcess box;
  ASSERT_TRUE(box.start({"--headless"}));
  ASSERT_TRUE(box.wait_for_file_text("trace/syslog.qxf", "#L Start: V1.06b51 Linux mem ")) << box.output();
  for (const char* d : {"log", "trace", "temp", "fwd", "fwd/export", "fwd/import", "msg", "fwd/fbb", "fwd/wlog"})
    EXPECT_TRUE(box.exists(d)) << d;
  EXPECT_TRUE(box.exists("quarbox.pid"));
  // A second box in the same home is refused.
  BoxProcess second(box.home());
  second.keep_home();
  EXPECT_EQ(second.run({"--headless"}), 3);
  EXPECT_NE(second.output().find("another box is running"), std::string::npos) << second.output();

  box.signal(SIGTERM);
  EXPECT_EQ(box.wait_exit(20), 0) << box.output();
  EXPECT_NE(box.file("trace/syslog.qxf").find("#L logind: stop V1.06b51 Linux (signal 15)"), std::string::npos)
      << box.file("trace/syslog.qxf");
  // The console log went to standard error as well.
  EXPECT_NE(box.output().find("L Start: V1.06b51"), std::string::npos) << box.output();
}

// Every line of the start log carries the box's local clock once the time
// offset is set, the first ones too.
TEST(Startup, StartLogLinesShareOneClock) {
  BoxProcess box;
  std::ofstream(box.home() + "/init.qxf") << "boxcall DB0TST\r\nboxaddress DB0TST.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\n"
                                           "pcisutc 0\r\nstimeoffset 1\r\nsummertime 0\r\n";
  ASSERT_TRUE(box.start({"--headless"}));
  // The end of the start-up (the cron table is not read in a minute 0 the
  // box starts in, so its line cannot be waited for).
  ASSERT_TRUE(box.wait_for_file_text("trace/syslog.qxf", "#L services")) << box.output();
  box.signal(SIGTERM);
  EXPECT_EQ(box.wait_exit(20), 0);
  std::string log = box.file("trace/syslog.qxf");
  size_t lines = 0;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? log.size() : end + 1;
    if (line.size() < 18) continue;
    lines++;
    EXPECT_EQ(line[17], 'l') << line;   // "dd.mm.yy hh:mm:ssl"
  }
  EXPECT_GT(lines, 2u) << log;
}

TEST(Startup, TempDirectoryIsEmptiedAtStart) {
  BoxProcess box;
  mkdir((box.home() + "/temp").c_str(), 0755);
  { std::ofstream(box.home() + "/temp/old.$$$") << "x"; }
  ASSERT_TRUE(box.start({"--headless"}));
  ASSERT_TRUE(box.wait_for_file_text("trace/syslog.qxf", "#L emptytempdir: Cleaned temp directory"));
  EXPECT_FALSE(box.exists("temp/old.$$$"));
  box.signal(SIGHUP);
  EXPECT_EQ(box.wait_exit(20), 0);
  EXPECT_NE(box.file("trace/syslog.qxf").find("(signal 1)"), std::string::npos);
}
