// White pages through the real program: a white-pages mail that the sysop
// imports sets home BBSs and carries out remote erases, and the facts are
// queued for the partners routed for "$WP" and "$EM"; a line with a wrong
// checksum, a user's own "SP WP" and a forged erase change nothing; a home
// BBS set by a user is announced to the partners once.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/timefmt.h"
#include "forward/wp.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

const char* const FWD_FILE =
    "; the partner takes white pages and E/M\r\n"
    "DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR\r\n"
    " WW $WP $EM\r\n";

// A line as a partner's box builds it (checksum and all).
std::string m_line(const std::string& call, const std::string& bbs, const std::string& bid, int hops) {
  qb::WpFact f;
  f.call = call;
  f.address = bbs;
  f.bid = bid;
  f.time = qb::utcnow() - 3600;
  f.setter = call;
  f.hops = hops;
  f.name = "Emma";
  return qb::wp_line_m(f);
}

std::string e_line(const std::string& origin, const std::string& request, const std::string& target,
                   const std::string& requester) {
  qb::WpFact f;
  f.address = "WW";
  f.call = origin;
  f.bid = request;
  f.target = target;
  f.setter = requester;
  f.hops = 1;
  f.text = "wrong";
  return qb::wp_line_e(f);
}

class WhitePages : public ::testing::Test {
 protected:
  void start(const std::string& import) {
    std::ofstream tree(box_.home() + "/bulletin.qxf");
    tree << "; boards\r\n;\r\ntech       30   1\r\n";
    tree.close();
    std::ofstream fwd(box_.home() + "/fwd.qxf");
    fwd << FWD_FILE;
    fwd.close();
    if (!import.empty()) {
      std::ofstream imp(box_.home() + "/startup.imp");
      imp << import;
    }
    port_ = qbtest::start_net_box(box_, {"dl1abc", "dl9me", "dl5xx"}, "Sesam42", "boxheader Testbox\r\n");
  }
  void login(Conn& c, const char* call) { ASSERT_TRUE(qbtest::net_login(c, port_, call, "Sesam42")) << c.got; }
  std::string logs() { return box_.file("trace/syslog.qxf") + box_.output(); }
  bool wait_log(const std::string& text) {
    for (int i = 0; i < 200; i++) {
      if (logs().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
    return n;
  }
  BoxProcess box_;
  int port_ = 0;
};

TEST_F(WhitePages, ImportedMailSetsHomeBbsErasesAndPassesOn) {
  std::string good = m_line("DL9ME", "DB0XYZ.#BAY.DEU.EU", "WPM1DB0ORG", 2);
  std::string bad = m_line("DL5XX", "DB0BAD.#BAY.DEU.EU", "WPM2DB0ORG", 2);
  bad[0] = bad[0] == '0' ? '1' : '0';   // wrong checksum
  std::string imp =
      "SB TECH @ WW < DL5XX $1234_DB0ORG\nErase me\nfirst bulletin\nnnnn\n"
      "SB TECH @ WW < DL5XX $5678_DB0ORG\nKeep me\nsecond bulletin\nnnnn\n"
      "SP W @ DB0TST < DB0PAR\nWPROT Update\n" +
      qb::wp_line_v() + "\n" + good + "\n" + bad + "\n" +
      e_line("DB0ORG", "ERQ1DB0ORG", "1234_DB0ORG", "DL5XX") + "\n" +
      e_line("DB0ORG", "ERQ1DB0ORG", "1234_DB0ORG", "DL5XX") + "\n" +   // the same request again
      e_line("DL7BAD", "ERQ2DL7BAD", "5678_DB0ORG", "DL7BAD") + "\nnnnn\n";
  start(imp);
  ASSERT_TRUE(wait_log("scan_wp")) << logs();
  ASSERT_TRUE(wait_log("remerase")) << logs();

  std::string users = box_.file("users4.qxf");
  EXPECT_NE(users.find("DB0XYZ.#BAY.DEU.EU"), std::string::npos);
  EXPECT_EQ(users.find("DB0BAD"), std::string::npos);
  EXPECT_NE(logs().find("checksum wrong"), std::string::npos) << logs();

  // The first bulletin is erased by the box that made its BID; the forged
  // request for the second erases nothing and goes no further.
  Conn c;
  login(c, "dl1abc");
  c.line("DIR TECH");
  ASSERT_TRUE(c.wait_text("Keep me")) << c.got;
  EXPECT_EQ(c.got.find("Erase me"), std::string::npos) << c.got;
  EXPECT_NE(logs().find("refused $5678_DB0ORG"), std::string::npos) << logs();

  // What is new goes on to the partner, hops raised; the forged erase does not.
  std::string w = box_.file("fwd/w_db0par.qxf");
  EXPECT_NE(w.find(" M DL9ME DB0XYZ.#BAY.DEU.EU WPM1DB0ORG"), std::string::npos) << w;
  EXPECT_NE(w.find(" E WW DB0ORG ERQ1DB0ORG 1234_DB0ORG DL5XX 2 "), std::string::npos) << w;
  EXPECT_EQ(w.find("ERQ2DL7BAD"), std::string::npos) << w;
  EXPECT_EQ(count(w, "ERQ1DB0ORG"), 1u) << w;   // a request known by its BID goes on once
  std::string m = box_.file("fwd/m_db0par.qxf");
  EXPECT_EQ(count(m, "E @ WW < DB0ORG $ERQ1DB0ORG 1234_DB0ORG"), 1u) << m;
  for (const std::string& l : {w, m}) EXPECT_EQ(l.find("DB0BAD"), std::string::npos) << l;
}

TEST_F(WhitePages, AUsersOwnWhitePagesMailChangesNothing) {
  start("");
  Conn c;
  login(c, "dl1abc");
  c.line("SP WP @ DB0TST");
  ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
  c.line("WP Update");
  c.line("On " + std::string(qb::format_date(qb::utcnow(), 8)) + " DL9ME/U @ DB0EVL.#BAY.DEU.EU zip 1 Mallory X");
  c.line(" " + m_line("DL9ME", "DB0EVL.#BAY.DEU.EU", "WPM9DL1ABC", 1));
  c.line("/EX");
  ASSERT_TRUE(c.wait_text("saved.")) << c.got;
  ASSERT_TRUE(wait_log("not read")) << logs();
  EXPECT_EQ(box_.file("users4.qxf").find("DB0EVL"), std::string::npos);
}

TEST_F(WhitePages, AHomeBbsSetByAUserIsAnnouncedToThePartnerOnce) {
  start("");
  Conn c;
  login(c, "dl1abc");
  c.line("MYBBS DB0TST.#BAY.DEU.EU");
  ASSERT_TRUE(c.wait_text("announced")) << c.got;
  std::string m = box_.file("fwd/m_db0par.qxf"), w = box_.file("fwd/w_db0par.qxf");
  EXPECT_EQ(count(m, "M @ THEBOX < DL1ABC $"), 1u) << m;
  EXPECT_EQ(count(w, " M DL1ABC DB0TST.#BAY.DEU.EU "), 1u) << w;
  ASSERT_FALSE(w.empty());
  EXPECT_TRUE(qb::wp_checksum_ok(w.substr(0, w.find('\n')))) << w;
}

}  // namespace
