// Talk, WALL and convers between two network sessions of the real program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

// Both users of a test talk through one box, started anew for each test.
class TalkE2E : public ::testing::Test {
 protected:
  void SetUp() override { port_ = qbtest::start_net_box(box_, {"dl1abc", "dl2xyz"}, "Sesam42"); }
  void login(Conn& c, const char* call) {
    ASSERT_TRUE(c.open(port_));
    ASSERT_TRUE(c.wait_text("login: ")) << c.got;
    c.line(call);
    ASSERT_TRUE(c.wait_text("password: ")) << c.got;
    c.line("Sesam42");
    ASSERT_TRUE(c.wait_text("Quarbox V1.06b51 (Linux)")) << c.got;
    // The banner alone does not show that commands are being read; the reply to WHOAMI does. It
    // also leaves one "You are" in the received text, which later waits must count.
    c.line("WHOAMI");
    ASSERT_TRUE(c.wait_text("You are")) << c.got;
  }
  BoxProcess box_;
  int port_ = 0;
};

// The steps build on each other: a enters convers with b, gets b's TALK there, tries commands and
// leaves again, while b stays at the normal prompt throughout.
TEST_F(TalkE2E, TalkWallAndConvers) {
  Conn a, b;
  login(a, "DL1ABC");
  login(b, "DL2XYZ");
  a.line("TALK DL2XYZ hello there");
  ASSERT_TRUE(b.wait_text("*DL1ABC*: hello there")) << b.got;
  a.line("TALK DL7NOB hi");
  ASSERT_TRUE(a.wait_text("*** DL7NOB: user not logged on.")) << a.got;
  b.line("WALL to everybody");
  ASSERT_TRUE(a.wait_text("*DL2XYZ*: to everybody")) << a.got;
  EXPECT_EQ(b.got.find("*DL2XYZ*: to everybody"), std::string::npos);   // never the sender
  a.line("CONVERS DL2XYZ");
  ASSERT_TRUE(a.wait_text("CONVERS with DL2XYZ")) << a.got;
  a.line("first line in convers");
  ASSERT_TRUE(b.wait_text("*DL1ABC*: first line in convers")) << b.got;
  b.line("TALK DL1ABC answer");
  ASSERT_TRUE(a.wait_text("*DL2XYZ*: answer")) << a.got;   // shown inside the conversation
  a.line("/x");
  ASSERT_TRUE(a.wait_text("/Quit /Bye /User /Who /Talk /Msg /Chat /Send !<cmd>")) << a.got;
  // The exclamation mark passes a box command from inside convers. If QUIT were run here, the
  // session would end and the steps after it would fail.
  a.line("!QUIT");   // refused in convers
  ASSERT_TRUE(a.wait_text("Unknown or not allowed command: QUIT")) << a.got;
  a.line("/q");
  ASSERT_TRUE(a.wait_text("CONVERS ended.")) << a.got;
  a.line("WHOAMI");
  // The second "You are" is awaited because login caused the first; it proves that a is back at
  // normal commands.
  ASSERT_TRUE(a.wait_text("You are", 15000, 2)) << a.got;
  a.line("QUIT");
  b.line("QUIT");
  EXPECT_TRUE(a.wait_closed());
  EXPECT_TRUE(b.wait_closed());
}

}  // namespace
