// TELL and PING to another box through the real routing: the box must have
// been heard of; the mail is stored with its one line of text and queued for
// the partner that serves the box.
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

}  // namespace
