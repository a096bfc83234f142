// Commands that need the real routing: TELL and PING to a box that has been
// heard of (stored with their line of text and queued for the partner), and
// FORWARD to a long new address.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "boxes.h"
#include "core/timefmt.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

TEST(TellRouted, TellAndPingForAKnownBoxAreStoredWithTextAndQueued) {
  BoxProcess box;
  std::ofstream tree(box.home() + "/bulletin.qxf");
  tree << "; boards\r\n;\r\ntech       30   1\r\n";
  tree.close();
  std::ofstream fwd(box.home() + "/fwd.qxf");
  fwd << "DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR\r\n WW\r\n";
  fwd.close();
  // The partner box has been heard of (a header of it an hour ago).
  qbtest::learn_box(box.home(), "DB0PAR", "DB0PAR.#BAY.DEU.EU", qb::utcnow() - 3600);
  int port = qbtest::start_net_box(box, {"dl1abc"}, "Sesam42", "boxheader Testbox\r\ntellmode 2\r\n");
  Conn c;
  ASSERT_TRUE(qbtest::net_login(c, port, "dl1abc", "Sesam42")) << c.got;
  c.line("TELL DB0XYZ DIR");   // never heard of
  ASSERT_TRUE(c.wait_text("No route to DB0XYZ known.")) << c.got;
  c.line("TELL DB0PAR DIR");
  ASSERT_TRUE(c.wait_text("-->", 15000, 3)) << c.got;
  c.line("PING DB0PAR");
  ASSERT_TRUE(c.wait_text("-->", 15000, 4)) << c.got;
  EXPECT_EQ(c.got.find("No route to DB0PAR"), std::string::npos) << c.got;
  std::string queue;
  for (int i = 0; i < 100; i++) {
    queue = box.file("fwd/u_db0par.qxf") + box.file("fwd/i_db0par.qxf");
    if (queue.find("T/") != std::string::npos && queue.find("PING/") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(queue.find("T/"), std::string::npos) << queue << c.got;
  EXPECT_NE(queue.find("PING/"), std::string::npos) << queue;
  auto tells = qbtest::messages_in(box.home() + "/info/t");
  ASSERT_EQ(tells.size(), 1u) << box.file("trace/syslog.qxf");
  EXPECT_NE(box.file("info/t/" + tells[0]).find("\r\nRemote command from DL1ABC\r\n"), std::string::npos)
      << box.file("info/t/" + tells[0]);
  auto pings = qbtest::messages_in(box.home() + "/info/ping");
  ASSERT_EQ(pings.size(), 1u) << box.file("trace/syslog.qxf");
  EXPECT_NE(box.file("info/ping/" + pings[0]).find("\r\nPing from DL1ABC\r\n"), std::string::npos)
      << box.file("info/ping/" + pings[0]);
}

// With the default BOXHEADER the box sends no generated mail: TELL and PING
// say they sent nothing instead of reporting a stored message.
TEST(TellRouted, TellAndPingSayWhenNothingWasSent) {
  BoxProcess box;
  std::ofstream fwd(box.home() + "/fwd.qxf");
  fwd << "DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR\r\n WW\r\n";
  fwd.close();
  qbtest::learn_box(box.home(), "DB0PAR", "DB0PAR.#BAY.DEU.EU", qb::utcnow() - 3600);
  int port = qbtest::start_net_box(box, {"dl1abc"}, "Sesam42", "tellmode 2\r\n");
  Conn c;
  ASSERT_TRUE(qbtest::net_login(c, port, "dl1abc", "Sesam42")) << c.got;
  c.line("TELL DB0PAR DIR");
  ASSERT_TRUE(c.wait_text("TELL not sent to DB0PAR.")) << c.got;
  c.line("PING DB0PAR");
  ASSERT_TRUE(c.wait_text("PING not sent to DB0PAR.")) << c.got;
  EXPECT_EQ(c.got.find("saved."), std::string::npos) << c.got;
  EXPECT_TRUE(qbtest::messages_in(box.home() + "/info/t").empty());
  EXPECT_TRUE(qbtest::messages_in(box.home() + "/info/ping").empty());
}

}  // namespace

namespace {

// FORWARD to an address of more than 24 characters keeps it whole (it was
// stored as its callsign only).
TEST(ForwardCommand, ALongNewAddressIsStoredWhole) {
  BoxProcess box;
  std::ofstream fwd(box.home() + "/fwd.qxf");
  fwd << "DB0NXT AAAAAAAAAAAAAAAAAAAAAAAA DB0NXT\r\n WW\r\n";
  fwd.close();
  int port = qbtest::start_net_box(box, {"dl1abc", "dl2xyz"}, "Sesam42", "boxheader Testbox\r\n");
  Conn c;
  ASSERT_TRUE(qbtest::net_login(c, port, "dl1abc", "Sesam42")) << c.got;
  c.line("SP DL2XYZ @ DB0TST");
  ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
  c.line("Moving on");
  c.line("text");
  c.line("/EX");
  ASSERT_TRUE(c.wait_text("saved.")) << c.got;
  c.line("FORWARD DL2XYZ 1 @ DB0NXT.#NIEDERBAYERN.BAY.DEU.EU");
  ASSERT_TRUE(c.wait_text("-->", 15000, 3)) << c.got;
  auto mails = qbtest::messages_in(box.home() + "/user/dl2xyz");
  ASSERT_EQ(mails.size(), 1u);
  std::string file = box.file("user/dl2xyz/" + mails[0]);
  std::string first = file.substr(0, file.find("\r\n"));
  EXPECT_NE(first.find("@DB0NXT.#NIEDERBAYERN.BAY.DEU.EU"), std::string::npos) << first << "\n" << c.got;
  EXPECT_NE(box.file("user/dl2xyz/list.qxf").find("@DB0NXT"), std::string::npos);
}

}  // namespace
