// Bulletins between this box and LinFBB (tests/peers/fbb) in the FBB
// protocol, compressed with B1: LinFBB calls this box, proposes the
// bulletins its user wrote to TECH @ WW and takes the box's bulletins in the
// same session. A BID each side already has is refused by that side: this
// box got one of LinFBB's bulletins earlier from another partner (the test
// plays it), so it refuses LinFBB's copy and LinFBB refuses the box's copy.
// Plain FB both ways: this box calls LinFBB through a relay that takes B1
// out of LinFBB's identifier, and a personal mail goes each way as text.
// Skipped when the package is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "boxes.h"
#include "fbb_partner.h"
#include "fbb_peer.h"
#include "relay.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

// A user of LinFBB writes a bulletin. LinFBB holds it until its sysop
// releases it; a held message was seen to lose the first 7 bytes of its
// text to zero bytes, so a line of dashes goes first. false with the
// dialogue in `seen`.
bool linfbb_bulletin(qbtest::FbbPeer& fbb, const std::string& title, const std::string& text, std::string& seen) {
  Conn u;
  struct Keep {
    Conn& c;
    std::string& s;
    ~Keep() { s += c.got; }
  } keep{u, seen};
  if (!qbtest::linfbb_user_login(u, fbb)) return false;
  u.line("SB TECH @ WW");
  if (!u.wait_text("title")) return false;
  u.line(title);
  if (!u.wait_text("text")) return false;
  u.line("----------");
  u.line(text);
  u.line("/EX");
  if (!u.wait_text("held for sysop")) return false;
  u.line("B");
  u.wait_closed(5000);
  return true;
}

std::string stored(BoxProcess& box, const std::string& dir, const std::string& text) {
  for (const auto& m : qbtest::messages_in(box.home() + "/" + dir)) {
    std::string t = box.file(dir + "/" + m);
    if (t.find(text) != std::string::npos) return t;
  }
  return "";
}

TEST(LinFbbForward, BulletinsBothWaysWithADuplicateRefusedByEachSide) {
  qbtest::FbbPeer fbb;
  const char* out_pass = "fbbpw123";
  qbtest::ScopedEnv pass("OUT_PASS", out_pass);
  qbtest::ScopedEnv period("FWD_PERIOD", "60");   // LinFBB calls only when the test asks
  QB_START_LINFBB(fbb);
  BoxProcess box;
  std::ofstream(box.home() + "/bulletin.qxf") << "; boards\r\n;\r\ntech       30   1\r\n";
  int port = qbtest::start_partner_box(
      box, fbb, "F0FBB AAAAAAAAAAAAAAAAAAAAAAAA\r\n WW .FRA.EU -U\r\nDB0PAR AAAAAAAAAAAAAAAAAAAAAAAA\r\n DB0PAR -U\r\n", 0,
      {{"f0fbb", out_pass}, {"db0par", "Sesam42"}, {"dl1abc", "Sesam42"}});

  // Another partner brings LinFBB's second bulletin first. Messages of a
  // new LinFBB are numbered from 101 on, and the BID is the number and its
  // call.
  const std::string a_bid = "101_F0FBB", b_bid = "102_F0FBB";
  {
    Conn p;
    qbtest::fbb_partner_login(p, port, "db0par", "[FBB-7.0.11-AFHM$]");
    ASSERT_EQ(qbtest::fbb_propose(p, {"FB B N0USR WW TECH " + b_bid + " 40"}), "FS +");
    p.line("Known already");
    p.line("Copy of the known bulletin by another path");
    p.line("\x1a");
    ASSERT_TRUE(p.wait_text("FF\r\n")) << p.got;
    p.line("FQ");
    p.wait_closed(15000);
  }
  ASSERT_FALSE(stored(box, "info/tech", "by another path").empty()) << box.output();
  // A bulletin of this box's own user.
  {
    Conn c;
    ASSERT_TRUE(c.open(port));
    ASSERT_TRUE(c.wait_text("login: ")) << c.got;
    c.line("dl1abc");
    ASSERT_TRUE(c.wait_text("password: ")) << c.got;
    c.line("Sesam42");
    ASSERT_TRUE(c.wait_text("-->")) << c.got;
    c.line("SB TECH @ WW");
    ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
    c.line("Bulletin of the box");
    c.line("Text of the bulletin of the box");
    c.line("/EX");
    ASSERT_TRUE(c.wait_text("saved.")) << c.got;
    c.line("QUIT");
    c.wait_closed(5000);
  }
  // LinFBB's user writes both; its sysop releases them at once.
  std::string seen;
  ASSERT_TRUE(linfbb_bulletin(fbb, "News from LinFBB", "Bulletin text written on LinFBB", seen)) << seen;
  ASSERT_TRUE(linfbb_bulletin(fbb, "Known already", "LinFBB copy of the known bulletin", seen)) << seen;
  fbb.console("console RE U U");
  fbb.console("forward");
  std::string news;
  for (int i = 0; i < 600 && news.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    news = stored(box, "info/tech", "Bulletin text written on LinFBB");
  }
  std::string t = box.file("trace/t_f0fbb.qxf");
  std::string all;
  for (const auto& m : qbtest::messages_in(box.home() + "/info/tech")) all += box.file("info/tech/" + m) + "\n====\n";
  ASSERT_FALSE(news.empty()) << all << t << "\n----\n" << box.output() << fbb.log();
  EXPECT_NE(news.find("News from LinFBB"), std::string::npos) << news;
  EXPECT_NE(news.find("$" + a_bid), std::string::npos) << news;
  std::string theirs;
  for (int i = 0; i < 600 && theirs.find("Text of the bulletin of the box") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    theirs = fbb.messages();
  }
  EXPECT_NE(theirs.find("Text of the bulletin of the box"), std::string::npos) << box.file("trace/t_f0fbb.qxf");
  // Each side refused the BID it had.
  EXPECT_TRUE(stored(box, "info/tech", "LinFBB copy of the known bulletin").empty());
  EXPECT_EQ(qbtest::messages_in(box.home() + "/info/tech").size(), 3u);
  EXPECT_EQ(theirs.find("by another path"), std::string::npos) << theirs;
  t = box.file("trace/t_f0fbb.qxf");
  std::smatch m;
  // LinFBB's proposals, in its order, and the box's answer.
  std::regex rx_prop("R FA B N0USR WW TECH (" + a_bid + "|" + b_bid + ") [0-9]+\r?\n[^\n]*R FA B N0USR WW TECH (" +
                     a_bid + "|" + b_bid + ") [0-9]+\r?\n[^\n]*R F> [0-9A-F]+\r?\n[^\n]*S FS ([-+]{2})");
  ASSERT_TRUE(std::regex_search(t, m, rx_prop)) << t;
  EXPECT_EQ(m[3].str(), m[1].str() == a_bid ? "+-" : "-+") << t;
  // The box's proposals: its own bulletin and the known one, which LinFBB refuses.
  std::regex tx_prop("S FA B (DL1ABC|N0USR) WW TECH ([0-9A-Z_]+) [0-9]+\r?\n[^\n]*S FA B (DL1ABC|N0USR) WW TECH "
                     "([0-9A-Z_]+) [0-9]+\r?\n[^\n]*S F> [0-9A-F]+\r?\n[^\n]*R FS ([-+NY]{2})");
  ASSERT_TRUE(std::regex_search(t, m, tx_prop)) << t;
  std::string answer = m[5];
  bool known_first = m[1].str() == "N0USR";
  EXPECT_EQ(m[known_first ? 2 : 4].str(), b_bid) << t;
  char refused = answer[known_first ? 0 : 1], taken = answer[known_first ? 1 : 0];
  EXPECT_TRUE(refused == '-' || refused == 'N') << t;
  EXPECT_TRUE(taken == '+' || taken == 'Y') << t;
}

TEST(LinFbbForward, PlainPersonalMailBothWaysWhenThisBoxCalls) {
  qbtest::FbbPeer fbb;
  qbtest::ScopedEnv period("FWD_PERIOD", "60");
  QB_START_LINFBB(fbb);
  // LinFBB's user writes to this box first.
  {
    Conn u;
    ASSERT_TRUE(qbtest::linfbb_user_login(u, fbb)) << u.got;
    u.line("SP DL9ME @ N0QBX");
    ASSERT_TRUE(u.wait_text("title")) << u.got;
    u.line("Plain from LinFBB");
    ASSERT_TRUE(u.wait_text("text")) << u.got;
    u.line("Plain text from the FBB box");
    u.line("/EX");
    ASSERT_TRUE(u.wait_text("Mid:")) << u.got;
    u.line("B");
    u.wait_closed(5000);
  }
  qbtest::Relay relay(fbb.port(), "[FBB-7.0.11-AB1FHMRX$]", "[FBB-7.0.11-AFHMRX$]");
  BoxProcess box;
  int port = qbtest::start_partner_box(box, fbb, "F0FBB AAAAAAAAAAAAAAAAAAAAAAAA F0FBB\r\n WW .FRA.EU -U\r\n", relay.port(),
                                       {{"dl1abc", "Sesam42"}});
  qbtest::send_mail(port, "SP N0USR @ F0FBB", "Plain to LinFBB");

  std::string theirs;
  for (int i = 0; i < 600 && theirs.find("Text of Plain to LinFBB") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    theirs = fbb.messages();
  }
  std::string t = box.file("trace/t_f0fbb.qxf");
  EXPECT_NE(theirs.find("Text of Plain to LinFBB"), std::string::npos) << t << fbb.log();
  std::vector<std::string> mine;
  for (int i = 0; i < 300 && mine.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mine = qbtest::messages_in(box.home() + "/user/dl9me");
  }
  ASSERT_EQ(mine.size(), 1u) << box.file("trace/t_f0fbb.qxf");
  EXPECT_NE(box.file("user/dl9me/" + mine[0]).find("Plain text from the FBB box"), std::string::npos);
  t = box.file("trace/t_f0fbb.qxf");
  EXPECT_NE(t.find("S [Quarbox-1.06b51-AFHMR$]"), std::string::npos) << t;
  EXPECT_NE(t.find("S FB P DL1ABC F0FBB N0USR "), std::string::npos) << t;
  EXPECT_NE(t.find("R FB P N0USR N0QBX DL9ME "), std::string::npos) << t;
  EXPECT_EQ(t.find("---- [mail header]"), std::string::npos) << t;   // no compressed transfer
}

}  // namespace
