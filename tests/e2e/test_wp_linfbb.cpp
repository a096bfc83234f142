// White pages with a box nobody here wrote: LinFBB over its telnet port
// (tests/peers/fbb). LinFBB's SID lacks W, so this box sends it a home BBS
// as an FBB white-pages line ("On yymmdd CALL/U @ BBS zip ...") in a mail to
// WP, and LinFBB's white-pages database takes it; LinFBB's own update
// message (made by its maintenance from what a user told it) teaches this
// box the user's home BBS, after which mail typed here for that user is
// routed to LinFBB. Skipped when the package is missing.
#include <dirent.h>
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

// Environment for the kit while a test runs.
struct EnvVar {
  std::string name;
  EnvVar(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvVar() { unsetenv(name.c_str()); }
};

// This box as LinFBB's partner N0QBX, LinFBB routed for .FRA.EU and the
// white pages.
int start_box(BoxProcess& box, const qbtest::FbbPeer& fbb, bool listen_for_fbb,
              const std::vector<std::pair<std::string, std::string>>& users) {
  std::ofstream init(box.home() + "/init.qxf");
  init << "boxcall N0QBX\r\nboxaddress N0QBX.#TST.EU\r\nsysopcall DL9SYS\r\ndisable 0\r\nboxheader Testbox\r\n"
       << "fwdtrace 1\r\n";
  init.close();
  std::ofstream fwd(box.home() + "/fwd.qxf");
  fwd << "F0FBB AAAAAAAAAAAAAAAAAAAAAAAA" << (listen_for_fbb ? "" : " F0FBB") << "\r\n WW .FRA.EU $WP -U\r\n";
  fwd.close();
  if (!listen_for_fbb) {
    std::ofstream tcp(box.home() + "/tcppart.qxf");
    tcp << "F0FBB 127.0.0.1 " << fbb.port() << " " << qbtest::FbbPeer::PARTNER << " "
        << qbtest::FbbPeer::PARTNER_PASS << "\r\n";
  }
  for (const auto& [call, pw] : users) {
    std::string cmd = "echo '" + pw + "' | '" + std::string(QB_BINARY) + "' --home '" + box.home() + "' --ttypw " +
                      call + " > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  int port = listen_for_fbb ? fbb.partner_port() : qbtest::free_port();
  EXPECT_TRUE(box.start({"--headless", "--telnet", "127.0.0.1:" + std::to_string(port)}));
  EXPECT_TRUE(qbtest::wait_listening(port)) << box.output();
  return port;
}

// Every stored LinFBB message body, one after the other.
std::string fbb_messages(const std::string& home) {
  std::string all;
  for (int d = 0; d < 10; d++) {
    std::string dir = home + "/data/mail/mail" + std::to_string(d);
    DIR* h = opendir(dir.c_str());
    if (!h) continue;
    while (dirent* e = readdir(h))
      if (e->d_name[0] != '.') all += qbtest::slurp(dir + "/" + e->d_name);
    closedir(h);
  }
  return all;
}

template <class Done>
bool wait_for(Done done, int seconds) {
  for (int i = 0; i < seconds * 10 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return done();
}

TEST(WpLinFbb, LinFbbLearnsAHomeBbsFromThisBoxsWhitePagesMail) {
  qbtest::FbbPeer fbb;
  if (!fbb.start()) {
    if (fbb.missing()) GTEST_SKIP() << "LinFBB (Debian package fbb) is not installed: interop test skipped";
    FAIL() << fbb.log();
  }
  BoxProcess box;
  int port = start_box(box, fbb, false, {{"dl1abc", "Sesam42"}});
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
    ASSERT_TRUE(u.open(fbb.port()));
    ASSERT_TRUE(u.wait_text("Callsign : ")) << u.got;
    u.line("N0USR");
    ASSERT_TRUE(u.wait_text("Password :")) << u.got;
    u.line("usrpass");
    ASSERT_TRUE(u.wait_text(">\r\n")) << u.got;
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
      << info << "\n----\n" << t << "\n----\n" << fbb_messages(fbb.home());
  EXPECT_NE(t.find(" F0FBB WP "), std::string::npos) << t;
}

TEST(WpLinFbb, ThisBoxLearnsAHomeBbsFromLinFbbsUpdate) {
  // LinFBB lives on the real clock (the kit's preload replaces a faked one),
  // so under a faked clock its update lines carry dates that are not this
  // box's and are rightly dropped as out of date.
  if (getenv("FAKETIME")) GTEST_SKIP() << "LinFBB runs on the real clock, this box on a faked one";
  // LinFBB logs in here with a TTY password (at most 8 characters).
  EnvVar out_pass("OUT_PASS", "fbbpw123");
  EnvVar wp_calls("WP_CALLS", qbtest::FbbPeer::PARTNER);
  qbtest::FbbPeer fbb;
  if (!fbb.start()) {
    if (fbb.missing()) GTEST_SKIP() << "LinFBB (Debian package fbb) is not installed: interop test skipped";
    FAIL() << fbb.log();
  }
  // A user of LinFBB gives it a home BBS, name, ZIP and QTH.
  {
    Conn u;
    ASSERT_TRUE(u.open(fbb.port()));
    ASSERT_TRUE(u.wait_text("Callsign : ")) << u.got;
    u.line("N0USR");
    ASSERT_TRUE(u.wait_text("Password :")) << u.got;
    u.line("usrpass");
    ASSERT_TRUE(u.wait_text(">\r\n")) << u.got;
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
  int port = start_box(box, fbb, true, {{"f0fbb", "fbbpw123"}, {"n0usr", "Sesam42"}, {"dl1abc", "Sesam42"}});
  (void)port;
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
