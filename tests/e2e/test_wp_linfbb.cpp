// White pages with a box nobody here wrote: LinFBB over its telnet port
// (tests/peers/fbb). LinFBB's SID lacks W, so this box sends it a home BBS
// as an FBB white-pages line ("On yymmdd CALL/U @ BBS zip ...") in a mail to
// WP, and LinFBB's white-pages database takes it; LinFBB's own update
// message (made by its maintenance from what a user told it) teaches this
// box the user's home BBS, after which mail typed here for that user is
// routed to LinFBB. Skipped when the package is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "fbb_peer.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

template <class Done>
bool wait_for(Done done, int seconds) {
  for (int i = 0; i < seconds * 10 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return done();
}

TEST(WpLinFbb, LinFbbLearnsAHomeBbsFromThisBoxsWhitePagesMail) {
  qbtest::FbbPeer fbb;
  QB_START_LINFBB(fbb);
  BoxProcess box;
  // LinFBB is routed for .FRA.EU and the white pages.
  int port = qbtest::start_partner_box(box, fbb, "F0FBB AAAAAAAAAAAAAAAAAAAAAAAA F0FBB\r\n WW .FRA.EU $WP -U\r\n",
                                       fbb.port(), {{"dl1abc", "Sesam42"}});
  {
    Conn u;
    ASSERT_TRUE(qbtest::net_login(u, port, "dl1abc", "Sesam42")) << u.got;
    u.line("MYBBS N0QBX.#TST.EU");
    ASSERT_TRUE(u.wait_text("announced")) << u.got;
    u.line("QUIT");
    u.wait_closed(5000);
  }
  ASSERT_NE(box.file("fwd/w_f0fbb.qxf").find(" M DL1ABC N0QBX.#TST.EU "), std::string::npos)
      << box.file("fwd/w_f0fbb.qxf");
  // The white-pages mail is made at the connection and goes in this or the
  // next one.
  auto sent = [&] { return box.file("trace/t_f0fbb.qxf").find(" F0FBB WP ") != std::string::npos; };
  for (int round = 0; round < 4 && !sent(); round++) {
    qbtest::run_output("printf 'DL9SYS\\nSF F0FBB\\nQUIT\\n' | timeout 30 '" + std::string(QB_BINARY) + "' --home '" +
                       box.home() + "' --console > /dev/null 2>&1");
    wait_for(sent, 10);
  }
  std::string t = box.file("trace/t_f0fbb.qxf");
  ASSERT_TRUE(sent()) << t;
  // LinFBB applies the white-pages lines of a mail when the next mail comes
  // in (seen on its database file): one of its users writes one. Its
  // console's "I" then shows what it learned.
  {
    Conn u;
    ASSERT_TRUE(qbtest::linfbb_user_login(u, fbb, ">\r\n")) << u.got;
    u.line("SP N0USR");
    ASSERT_TRUE(u.wait_text("title")) << u.got;
    u.line("Note to self");
    ASSERT_TRUE(u.wait_text("text")) << u.got;
    u.line("Any text");
    u.line("/EX");
    ASSERT_TRUE(u.wait_text("Mid:")) << u.got;
    u.line("B");
    u.wait_closed(5000);
  }
  wait_for([&] { return qbtest::slurp(fbb.home() + "/data/wp/wp.sys").find("DL1ABC") != std::string::npos; }, 60);
  std::string info = fbb.console("console 'I DL1ABC'");
  EXPECT_NE(info.find("DL1ABC @N0QBX.#TST.EU"), std::string::npos)
      << info << "\n----\n" << t << "\n----\n" << fbb.messages();
  EXPECT_NE(t.find(" F0FBB WP "), std::string::npos) << t;
}

TEST(WpLinFbb, ThisBoxLearnsAHomeBbsFromLinFbbsUpdate) {
  // LinFBB lives on the real clock (the kit's preload replaces a faked one),
  // so under a faked clock its update lines carry dates that are not this
  // box's and are rightly dropped as out of date.
  if (getenv("FAKETIME")) GTEST_SKIP() << "LinFBB runs on the real clock, this box on a faked one";
  // LinFBB logs in here with a TTY password (at most 8 characters).
  qbtest::ScopedEnv out_pass("OUT_PASS", "fbbpw123");
  qbtest::ScopedEnv wp_calls("WP_CALLS", qbtest::FbbPeer::PARTNER);
  qbtest::FbbPeer fbb;
  QB_START_LINFBB(fbb);
  // A user of LinFBB gives it a home BBS, name, ZIP and QTH.
  {
    Conn u;
    ASSERT_TRUE(qbtest::linfbb_user_login(u, fbb, ">\r\n")) << u.got;
    for (const char* cmd : {"NH F0FBB", "NZ 75001", "NQ Paris", "N Jean"}) {
      size_t n = u.occurrences(">\r\n");
      u.line(cmd);
      ASSERT_TRUE(u.wait_text(">\r\n", 15000, n + 1)) << u.got;
    }
    u.line("B");
    u.wait_closed(5000);
  }
  ASSERT_TRUE(wait_for([&] { return qbtest::slurp(fbb.home() + "/data/wp/wp.sys").find("Paris") != std::string::npos; },
                       20));
  // Its maintenance makes the update message for this box.
  ASSERT_TRUE(fbb.wp_update()) << fbb.log();

  BoxProcess box;
  int port = qbtest::start_partner_box(box, fbb, "F0FBB AAAAAAAAAAAAAAAAAAAAAAAA\r\n WW .FRA.EU $WP -U\r\n", 0,
                                       {{"f0fbb", "fbbpw123"}, {"n0usr", "Sesam42"}, {"dl1abc", "Sesam42"}});
  auto learned = [&] { return box.file("users4.qxf").find("F0FBB.FRA.EU") != std::string::npos; };
  for (int round = 0; round < 3 && !learned(); round++) {
    fbb.console("forward");
    wait_for(learned, 20);
  }
  std::string t = box.file("trace/t_f0fbb.qxf");
  ASSERT_TRUE(learned()) << t << "\n----\n" << box.file("trace/syslog.qxf") << "\n----\n" << fbb.log();
  EXPECT_NE(t.find(" P F0FBB N0QBX WP "), std::string::npos) << t;

  // Mail typed here for the user goes to LinFBB.
  Conn c;
  ASSERT_TRUE(qbtest::net_login(c, port, "dl1abc", "Sesam42")) << c.got;
  c.line("SP N0USR");
  ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
  EXPECT_NE(c.got.find("forward to F0FBB"), std::string::npos) << c.got;
}

}  // namespace
