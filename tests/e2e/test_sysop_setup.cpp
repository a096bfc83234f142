// What a sysop does while setting up forwarding with a neighbour: edits the
// parameter file by hand and reads it in with NEW, asks FWDCHECK where a mail
// would go, agrees a forward password with the neighbour.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "boxes.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::console;

namespace {

TEST(SysopSetup, ALineAddedToTheParameterFileTakesEffectAtNew) {
  BoxProcess box;
  qbtest::start_net_box(box, {}, "Sesam42");
  // A parameter change makes the box write init.qxf in its full layout.
  std::string out = console(box, "DL9SYS\nDISABLE\nENABLE\nQUIT\n");
  ASSERT_NE(out.find("Box enabled"), std::string::npos) << out;
  ASSERT_EQ(box.file("init.qxf").rfind("; --- mailbox ---", 0), 0u) << box.file("init.qxf");
  // The sysop appends a line with an editor (LF only) and reads the file in.
  { std::ofstream(box.home() + "/init.qxf", std::ios::app) << "fwdtrace 1\n"; }
  out = console(box, "DL9SYS\nNEW\nPARAMETER fwdtrace\nQUIT\n");
  EXPECT_NE(out.find("fwdtrace 1"), std::string::npos) << out;
  EXPECT_FALSE(box.exists("init.bad"));
  EXPECT_EQ(box.file("trace/syslog.qxf").find("init.bak taken"), std::string::npos) << box.file("trace/syslog.qxf");
  // A file that lost its end is still noticed and replaced by the backup.
  std::string t = box.file("init.qxf");
  { std::ofstream(box.home() + "/init.qxf", std::ios::trunc) << t.substr(0, t.find("\ndefhold ") + 1); }
  out = console(box, "DL9SYS\nNEW\nQUIT\n");
  EXPECT_TRUE(box.wait_for_file_text("trace/syslog.qxf", "init.qxf cut short, init.bak taken", 10))
      << box.file("trace/syslog.qxf");
}

TEST(SysopSetup, FwdcheckTakesTheBoxOfAMailAddress) {
  BoxProcess box;
  {
    std::ofstream f(box.home() + "/fwd.qxf");
    f << "DB0BBB - DB0BBB\n DB0BBB\n";
  }
  qbtest::start_net_box(box, {}, "Sesam42");
  struct Case {
    const char* address;
    bool routed;   // over DB0BBB
  } cases[] = {
      {"DB0BBB", true},
      {"DB0BBB.#BAY.DEU.EU", true},
      {"DL1ABC@DB0BBB.#BAY.DEU.EU", true},
      {"dl1abc @ db0bbb", true},
      {"DL1ABC@DB0ZZZ", false},
  };
  for (const Case& c : cases) {
    std::string out = console(box, std::string("DL9SYS\nFWDCHECK ") + c.address + "\nQUIT\n");
    EXPECT_EQ(out.find("Current Routing:        DB0BBB") != std::string::npos, c.routed) << c.address << "\n" << out;
    EXPECT_EQ(out.find("no route known") == std::string::npos, c.routed) << c.address << "\n" << out;
  }
}

// A line of the TCP partner file the box cannot use is named with the reason,
// never with its text (it holds a password); the good lines are taken.
TEST(SysopSetup, UnusableTcpPartnerLinesAreExplained) {
  BoxProcess box;
  {
    std::ofstream t(box.home() + "/tcppart.qxf");
    t << "; partners\n"
         "DB0BBB 127.0.0.1 99999 db0aaa Secret99\n"
         "DB0CCC 127.0.0.1:6300 db0aaa Secret98\n"
         "DB0DDD 127.0.0.1 6300 db0aaa Secret97 direct\n";
  }
  qbtest::start_net_box(box, {}, "Sesam42");
  EXPECT_TRUE(box.wait_for_file_text(
      "trace/syslog.qxf", "tcppart: tcppart.qxf line 2: port \"99999\" is not a number 1..65535, skipped", 10))
      << box.file("trace/syslog.qxf");
  EXPECT_TRUE(box.wait_for_file_text(
      "trace/syslog.qxf", "tcppart: tcppart.qxf line 3: not CALL HOST PORT LOGIN PASSWORD [direct], skipped", 10))
      << box.file("trace/syslog.qxf");
  EXPECT_NE(box.output().find("tcppart: 1 TCP partners"), std::string::npos) << box.output();
  EXPECT_EQ(box.file("trace/syslog.qxf").find("Secret9"), std::string::npos);
  EXPECT_EQ(box.output().find("Secret9"), std::string::npos);
}

// The forward password as a sysop sets it up: on each box the partner's user
// record gets the shared password and the MD5 scheme. A wrong one ends the
// session, and the calling box's log says why; the right one lets the mail go.
TEST(SysopSetup, ForwardPasswordOfThePartnerRecord) {
  BoxProcess a, b;
  int port_b = qbtest::start_box(b, "DB0BBB", {"dl1abc", "db0aaa"}, "DB0AAA -\r\n WW\r\n");
  int port_a = qbtest::start_box(a, "DB0AAA", {"dl1abc", "db0bbb"}, "DB0BBB - DB0BBB\r\n DB0BBB WW\r\n",
                                 "DB0BBB 127.0.0.1 " + std::to_string(port_b) + " db0aaa Sesam42\r\n");
  std::string out = console(b, "DL9SYS\nSETUSER DB0AAA PW Fwd4711xyz\nSETUSER DB0AAA SFPWTYPE MD5\nQUIT\n");
  ASSERT_NE(out.find("Password-type for S&F set to MD5."), std::string::npos) << out;
  out = console(a, "DL9SYS\nSETUSER DB0BBB PW Fwd4711xyy\nSETUSER DB0BBB SFPWTYPE MD5\nQUIT\n");
  ASSERT_NE(out.find("Password-type for S&F set to MD5."), std::string::npos) << out;
  // A partner without a user record yet is named, not passed over in silence.
  out = console(a, "DL9SYS\nSETUSER DB0XYZ TTYPW abc\nQUIT\n");
  EXPECT_NE(out.find("DB0XYZ is not known here."), std::string::npos) << out;

  qbtest::send_mail(port_a, "SP DL9ME @ DB0BBB", "Hello B");
  EXPECT_TRUE(a.wait_for_file_text("trace/syslog.qxf", "fwd: DB0BBB: *** pw failure", 30))
      << a.file("trace/syslog.qxf") << a.file("trace/t_db0bbb.qxf");
  EXPECT_TRUE(b.wait_for_file_text("trace/pwlog.qxf", "DB0AAA via fwd       fwd pw failure", 10))
      << b.file("trace/pwlog.qxf");
  EXPECT_FALSE(qbtest::wait_messages(b.home() + "/user/dl9me", 1, 1));
  EXPECT_TRUE(a.exists("fwd/u_db0bbb.qxf"));
  for (const char* f : {"trace/syslog.qxf", "trace/t_db0bbb.qxf"})
    EXPECT_EQ(a.file(f).find("Fwd4711"), std::string::npos) << f;

  // ALTER PW appends: OFF first, then the right password.
  out = console(a, "DL9SYS\nSETUSER DB0BBB PW OFF\nSETUSER DB0BBB PW Fwd4711xyz\nSETUSER DB0BBB SFPWTYPE MD5\n"
                   "SF DB0BBB\nQUIT\n");
  ASSERT_NE(out.find("Starting forward to DB0BBB."), std::string::npos) << out;
  EXPECT_TRUE(qbtest::wait_messages(b.home() + "/user/dl9me", 1, 30))
      << a.file("trace/t_db0bbb.qxf") << "\n----\n" << b.file("trace/t_db0aaa.qxf");
}

}  // namespace
