// Forward to a box nobody here wrote: LinFBB over its telnet port. This box
// calls it as its TCP partner N0QBX (login dialogue "Callsign :" and
// "Password :"), both offer F and B1, and a personal mail goes over in the
// FBB protocol, compressed; LinFBB stores it. Skipped when the package is
// missing.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fbb_peer.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

TEST(LinFbbAscii, PersonalMailReachesLinFbb) {
  qbtest::FbbPeer fbb;
  QB_START_LINFBB(fbb);
  BoxProcess box;
  int port = qbtest::start_partner_box(box, fbb, "F0FBB AAAAAAAAAAAAAAAAAAAAAAAA F0FBB\r\n WW .FRA.EU\r\n", fbb.port(),
                                       {{"dl1abc", "Sesam42"}});

  Conn c;
  ASSERT_TRUE(c.open(port));
  ASSERT_TRUE(c.wait_text("login: ")) << c.got;
  c.line("dl1abc");
  ASSERT_TRUE(c.wait_text("password: ")) << c.got;
  c.line("Sesam42");
  ASSERT_TRUE(c.wait_text("Quarbox V1.06b51 (")) << c.got;
  c.line("SP N0USR @ F0FBB");
  ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
  c.line("Hello LinFBB");
  c.line("Text for the FBB box");
  c.line("/EX");
  ASSERT_TRUE(c.wait_text("saved.")) << c.got;

  std::string stored;
  for (int i = 0; i < 600 && stored.find("Text for the FBB box") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stored = fbb.messages();
  }
  EXPECT_NE(stored.find("Text for the FBB box"), std::string::npos)
      << box.file("trace/t_f0fbb.qxf") << "\n----\n" << fbb.log();
  std::string t = box.file("trace/t_f0fbb.qxf");
  EXPECT_NE(t.find("R [FBB-7.0.11-"), std::string::npos) << t;
  EXPECT_NE(t.find("S [Quarbox-1.06b51-AB1FHMR$]"), std::string::npos) << t;
  EXPECT_EQ(t.find(qbtest::FbbPeer::PARTNER_PASS), std::string::npos) << t;
}

// LinFBB calls this box (it sends its login and password at once, before
// any prompt), both offer F and B1, and its mail comes compressed in the FBB
// protocol.
TEST(LinFbbAscii, LinFbbCallsAndItsMailIsStoredHere) {
  qbtest::FbbPeer fbb;
  // A TTY password has at most 8 characters: LinFBB logs in with this one.
  const char* out_pass = "fbbpw123";
  qbtest::ScopedEnv env("OUT_PASS", out_pass);
  QB_START_LINFBB(fbb);
  BoxProcess box;
  qbtest::start_partner_box(box, fbb, "F0FBB AAAAAAAAAAAAAAAAAAAAAAAA\r\n WW .FRA.EU\r\n", 0, {{"f0fbb", out_pass}});

  // A user of LinFBB writes to this box's call.
  Conn u;
  ASSERT_TRUE(qbtest::linfbb_user_login(u, fbb)) << u.got;
  u.line("SP N0QBX");
  ASSERT_TRUE(u.wait_text("title")) << u.got;
  u.line("From LinFBB");
  ASSERT_TRUE(u.wait_text("text")) << u.got;
  u.line("Text from the FBB box");
  u.line("/EX");
  ASSERT_TRUE(u.wait_text("Mid:")) << u.got;
  u.line("B");
  fbb.console("forward");

  std::vector<std::string> mails;
  for (int i = 0; i < 600 && mails.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mails = qbtest::messages_in(box.home() + "/user/n0qbx");
  }
  ASSERT_EQ(mails.size(), 1u) << box.file("trace/t_f0fbb.qxf") << "\n----\n" << box.output() << fbb.log();
  std::string text = box.file("user/n0qbx/" + mails[0]);
  EXPECT_NE(text.find("Text from the FBB box"), std::string::npos) << text;
  EXPECT_NE(text.find("From LinFBB"), std::string::npos) << text;
  EXPECT_NE(box.file("trace/t_f0fbb.qxf").find("[FBB Fwd incoming connection]"), std::string::npos);
}

}  // namespace
