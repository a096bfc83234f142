// White pages across three boxes on loopback TCP, A - B - C: a home BBS set
// by a user on A reaches C through B by the forward of white-pages mail, and
// then a personal mail typed on C without an address is routed towards A.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "boxes.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

std::string tcppart(const std::string& call, int port, const std::string& login) {
  return call + " 127.0.0.1 " + std::to_string(port) + " " + login + " Sesam42\r\n";
}

// The sysop's SF at the console of a running box.
void start_forward(const BoxProcess& box, const std::string& partner) {
  qbtest::run_output("printf 'DL9SYS\\nSF " + partner + "\\nQUIT\\n' | timeout 30 '" + std::string(QB_BINARY) +
                     "' --home '" + box.home() + "' --console > /dev/null 2>&1");
}

bool wait_file_text(const BoxProcess& box, const std::string& file, const std::string& text, int seconds) {
  for (int i = 0; i < seconds * 10; i++) {
    if (box.file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(WpNetwork, HomeBbsSetOnAReachesCThroughB) {
  BoxProcess a, b, c;
  const std::vector<std::string> users = {"dl1abc", "dl9me", "db0aaa", "db0bbb", "db0ccc"};
  // C reaches A through B; it learns only by white pages where DL1ABC lives.
  int port_c = qbtest::start_box(c, "DB0CCC", users, "DB0BBB AAAAAAAAAAAAAAAAAAAAAAAA\r\n DB0AAA EU $WP $EM\r\n");
  int port_b = qbtest::start_box(b, "DB0BBB", users,
                                 "DB0AAA AAAAAAAAAAAAAAAAAAAAAAAA\r\n $WP $EM\r\n"
                                 "DB0CCC AAAAAAAAAAAAAAAAAAAAAAAA DB0CCC\r\n EU $WP $EM\r\n",
                                 tcppart("DB0CCC", port_c, "db0bbb"));
  int port_a = qbtest::start_box(a, "DB0AAA", users, "DB0BBB AAAAAAAAAAAAAAAAAAAAAAAA DB0BBB\r\n EU $WP $EM\r\n",
                                 tcppart("DB0BBB", port_b, "db0aaa"));
  (void)port_b;

  // Before: C knows no home BBS of DL1ABC.
  {
    Conn u;
    ASSERT_TRUE(qbtest::net_login(u, port_c, "dl9me", "Sesam42")) << u.got;
    u.line("SP DL1ABC");
    ASSERT_TRUE(u.wait_text("user unknown")) << u.got;
  }

  {
    Conn u;
    ASSERT_TRUE(qbtest::net_login(u, port_a, "dl1abc", "Sesam42")) << u.got;
    u.line("MYBBS DB0AAA.#BAY.DEU.EU");
    ASSERT_TRUE(u.wait_text("announced")) << u.got;
  }
  // A forwards to B (its white-pages mail is made at the connection and
  // goes in this or the next session), B to C.
  for (int round = 0; round < 4 && b.file("users4.qxf").find("DB0AAA.#BAY.DEU.EU") == std::string::npos; round++) {
    start_forward(a, "DB0BBB");
    wait_file_text(b, "users4.qxf", "DB0AAA.#BAY.DEU.EU", 8);
  }
  ASSERT_NE(b.file("users4.qxf").find("DB0AAA.#BAY.DEU.EU"), std::string::npos)
      << a.file("trace/t_db0bbb.qxf") << "\n----\n" << b.file("trace/syslog.qxf");
  for (int round = 0; round < 4 && c.file("users4.qxf").find("DB0AAA.#BAY.DEU.EU") == std::string::npos; round++) {
    start_forward(b, "DB0CCC");
    wait_file_text(c, "users4.qxf", "DB0AAA.#BAY.DEU.EU", 8);
  }
  ASSERT_NE(c.file("users4.qxf").find("DB0AAA.#BAY.DEU.EU"), std::string::npos)
      << b.file("trace/t_db0ccc.qxf") << "\n----\n" << c.file("trace/syslog.qxf");
  // B did not send the fact back to A.
  EXPECT_EQ(b.file("fwd/w_db0aaa.qxf").find("DL1ABC"), std::string::npos) << b.file("fwd/w_db0aaa.qxf");

  // After: a mail for DL1ABC typed on C goes towards A, through B.
  Conn u;
  ASSERT_TRUE(qbtest::net_login(u, port_c, "dl9me", "Sesam42")) << u.got;
  u.line("SP DL1ABC");
  ASSERT_TRUE(u.wait_text("Title: ")) << u.got;
  EXPECT_NE(u.got.find("forward to DB0BBB"), std::string::npos) << u.got;
  EXPECT_NE(u.got.find("Route to DB0AAA"), std::string::npos) << u.got;
}

}  // namespace
