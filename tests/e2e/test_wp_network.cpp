// White pages across three boxes on loopback TCP, A - B - C: a home BBS set
// by a user on A reaches C through B by the forward of white-pages mail, and
// then a personal mail typed on C without an address is routed towards A. A
// bulletin erased by its sender on A is erased on B and C (the erase goes as
// an E/M message of the FBB forward), while a forged erase that a partner of
// B sends from an unrelated call erases nothing and goes no further.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "boxes.h"
#include "fd_partner.h"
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

// The state of the one bulletin in TECH: "none", "live" or "erased".
std::string tech_bulletin(const BoxProcess& box) {
  auto files = qbtest::messages_in(box.home() + "/info/tech");
  if (files.empty()) return "none";
  std::string t = box.file("info/tech/" + files[0]);
  size_t nl = t.find('\n');
  return nl != std::string::npos && t[nl + 1] == '*' ? "erased" : "live";
}

// Forwards from one box to a partner until the condition holds (a fact or
// message made at one connection may go at the next).
template <class Done>
bool forward_until(const BoxProcess& box, const std::string& partner, Done done) {
  for (int round = 0; round < 4 && !done(); round++) {
    start_forward(box, partner);
    for (int i = 0; i < 80 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// A session of DL1ABC on a box: the commands, each answered with its prompt.
std::string user_session(int port, const std::vector<std::string>& commands) {
  Conn u;
  EXPECT_TRUE(qbtest::net_login(u, port, "dl1abc", "Sesam42")) << u.got;
  for (const std::string& c : commands) {
    size_t n = u.occurrences("-->");
    u.line(c);
    u.wait_text("-->", 15000, n + 1);
  }
  u.line("QUIT");
  u.wait_closed(5000);
  return u.got;
}

TEST(WpNetwork, BulletinErasedBySenderOnAIsErasedOnBAndCForgedEraseIsNot) {
  BoxProcess a, b, c;
  const std::vector<std::string> users = {"dl1abc", "dl9me", "db0aaa", "db0bbb", "db0ccc", "db0fak"};
  int port_c = qbtest::start_box(c, "DB0CCC", users, "DB0BBB AAAAAAAAAAAAAAAAAAAAAAAA\r\n DB0AAA EU $WP $EM -U\r\n");
  int port_b = qbtest::start_box(b, "DB0BBB", users,
                                 "DB0AAA AAAAAAAAAAAAAAAAAAAAAAAA\r\n $WP $EM -U\r\n"
                                 "DB0CCC AAAAAAAAAAAAAAAAAAAAAAAA DB0CCC\r\n EU $WP $EM -U\r\n"
                                 "DB0FAK AAAAAAAAAAAAAAAAAAAAAAAA\r\n FAKE -U\r\n",
                                 tcppart("DB0CCC", port_c, "db0bbb"));
  int port_a = qbtest::start_box(a, "DB0AAA", users, "DB0BBB AAAAAAAAAAAAAAAAAAAAAAAA DB0BBB\r\n EU $WP $EM -U\r\n",
                                 tcppart("DB0BBB", port_b, "db0aaa"));

  // A home BBS first: the white-pages mail it travels in was made, so that
  // the facts of the next half hour go as E/M messages of their own.
  user_session(port_a, {"MYBBS DB0AAA.#BAY.DEU.EU"});
  ASSERT_TRUE(forward_until(a, "DB0BBB", [&] { return b.file("users4.qxf").find("DB0AAA.#BAY") != std::string::npos; }))
      << a.file("trace/t_db0bbb.qxf");
  ASSERT_TRUE(forward_until(b, "DB0CCC", [&] { return c.file("users4.qxf").find("DB0AAA.#BAY") != std::string::npos; }))
      << b.file("trace/t_db0ccc.qxf");

  // The bulletin travels A -> B -> C.
  {
    Conn u;
    ASSERT_TRUE(qbtest::net_login(u, port_a, "dl1abc", "Sesam42")) << u.got;
    u.line("SB TECH @ EU");
    ASSERT_TRUE(u.wait_text("Title: ")) << u.got;
    u.line("Antenna for sale");
    u.line("A good one.");
    u.line("/EX");
    ASSERT_TRUE(u.wait_text("saved.")) << u.got;
    u.line("QUIT");
    u.wait_closed(5000);
  }
  ASSERT_TRUE(forward_until(a, "DB0BBB", [&] { return tech_bulletin(b) == "live"; })) << a.file("trace/t_db0bbb.qxf");
  ASSERT_TRUE(forward_until(b, "DB0CCC", [&] { return tech_bulletin(c) == "live"; })) << b.file("trace/t_db0ccc.qxf");
  std::string file = b.file("info/tech/" + qbtest::messages_in(b.home() + "/info/tech")[0]);
  size_t d = file.find(" $");
  const std::string bid = file.substr(d + 2, file.find(' ', d + 2) - d - 2);
  ASSERT_NE(bid.find("DB0AAA"), std::string::npos) << bid;

  // A partner of B forges the erase in the name of a call that has nothing
  // to do with the bulletin.
  {
    Conn p;
    ASSERT_TRUE(qbtest::fd_partner_login(p, port_b, "db0fak", "[FBB-7.00-ADFHM$]")) << p.got;
    ASSERT_EQ(qbtest::fd_propose(p, {"FD B DL9XX THEBOX E FRG01_DB0FAK 80"}), "FS +");
    qbtest::fd_send_em(p, bid);
    ASSERT_TRUE(p.wait_text("FF\r\n")) << p.got;
    p.line("FQ");
    p.wait_closed(15000);
  }
  EXPECT_EQ(tech_bulletin(b), "live");
  EXPECT_EQ(b.file("fwd/m_db0ccc.qxf").find("FRG01_DB0FAK"), std::string::npos) << b.file("fwd/m_db0ccc.qxf");
  EXPECT_EQ(b.file("fwd/w_db0ccc.qxf").find("FRG01_DB0FAK"), std::string::npos) << b.file("fwd/w_db0ccc.qxf");

  // The sender erases it on A; the erase reaches B and then C.
  std::string got = user_session(port_a, {"ERASE TECH 1"});
  ASSERT_NE(got.find("1 message erased."), std::string::npos) << got;
  EXPECT_EQ(tech_bulletin(a), "erased");
  ASSERT_TRUE(forward_until(a, "DB0BBB", [&] { return tech_bulletin(b) == "erased"; }))
      << a.file("trace/t_db0bbb.qxf") << "\n----\n" << b.file("trace/syslog.qxf");
  ASSERT_TRUE(forward_until(b, "DB0CCC", [&] { return tech_bulletin(c) == "erased"; }))
      << b.file("trace/t_db0ccc.qxf") << "\n----\n" << c.file("trace/syslog.qxf");
  // Both hops carried it as an E/M proposal of the FBB forward.
  EXPECT_NE(a.file("trace/t_db0bbb.qxf").find("S FD B DB0AAA THEBOX E "), std::string::npos)
      << a.file("trace/t_db0bbb.qxf");
  EXPECT_NE(b.file("trace/t_db0ccc.qxf").find("S FD B DB0AAA THEBOX E "), std::string::npos)
      << b.file("trace/t_db0ccc.qxf");
  // The forged request never reached C; the bulletin stays stored (erased) there.
  EXPECT_EQ(c.file("trace/syslog.qxf").find("FRG01_DB0FAK"), std::string::npos);
  EXPECT_EQ(qbtest::messages_in(c.home() + "/info/tech").size(), 1u);
}

}  // namespace
