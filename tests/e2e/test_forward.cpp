// Forwarding through the real program: a personal mail for a partner is
// queued for it and shows in DIR OUTSTANDING and STATUS FORWARD; the sysop's
// HOLD takes it out of the queue's listing into the hold log; an address
// known only from the H-address database routes to the partner that serves
// its region; DIR PATH and DIR DESTINATIONS show the forward file; NEW with
// a broken forward file keeps the tables in use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "config/params.h"
#include "db/hadr.h"
#include "boxes.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;
using qbtest::learn_box;

namespace {

const char* const FWD_FILE =
    "; partners of the test box\r\n"
    "DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR\r\n"
    " WW\r\n"
    "DB0OTH AAAAAAAAAAAAAAAAAAAAAAAA DB0OTH\r\n"
    " .#AZ.USA.NOAM -D\r\n";

class Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream tree(box_.home() + "/bulletin.qxf");
    tree << "; boards\r\n;\r\ntech       30   1\r\n";
    tree.close();
    std::ofstream fwd(box_.home() + "/fwd.qxf");
    fwd << FWD_FILE;
    fwd.close();
    std::ofstream pw(box_.home() + "/passwd.qxf");
    pw << "Geheimnis4711Sysop\r\nmd2pass\r\nmd5pass\r\n";
    pw.close();
    learn_box(box_.home(), "K7ABC", "K7ABC.#AZ.USA.NOAM");
    port_ = qbtest::start_net_box(box_, {"dl1abc", "dl9sys"}, "Sesam42", "boxheader Testbox\r\n");
  }
  void login(Conn& c, const char* call) {
    ASSERT_TRUE(c.open(port_));
    ASSERT_TRUE(c.wait_text("login: ")) << c.got;
    c.line(call);
    ASSERT_TRUE(c.wait_text("password: ")) << c.got;
    c.line("Sesam42");
    ASSERT_TRUE(c.wait_text("Quarbox V1.06b51 (Linux)")) << c.got;
  }
  // Sends a command and waits for the next prompt; returns what came back.
  std::string run(Conn& c, const std::string& command) {
    size_t before = c.got.size();
    size_t prompts = c.occurrences(">");
    c.line(command);
    c.wait_text(">", 15000, prompts + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.wait_text("\x7f\x7f", 300);   // let the rest of the output arrive
    return c.got.substr(before);
  }
  void become_sysop(Conn& c) {
    size_t before = c.got.size();
    c.line("SYSOP");
    std::regex re("DB0TST>  ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)");
    std::smatch m;
    for (int i = 0; i < 100; i++) {
      std::string tail = c.got.substr(before);
      if (std::regex_search(tail, m, re)) break;
      c.wait_text("\x7f\x7f", 100);
    }
    std::string tail = c.got.substr(before);
    ASSERT_TRUE(std::regex_search(tail, m, re)) << tail;
    std::string pw = "Geheimnis4711Sysop", a;
    for (int i = 1; i <= 5; ++i) a += pw[size_t(std::stoi(m[i])) - 1];
    c.line(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  void send_mail(Conn& c, const std::string& line, const std::string& expect) {
    c.line(line);
    ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
    c.line("> DL9ME ");
    ASSERT_TRUE(c.wait_text(expect)) << c.got;
    c.line("Some text");
    size_t saved = c.occurrences("saved.");
    c.line("/EX");
    ASSERT_TRUE(c.wait_text("saved.", 15000, saved + 1)) << c.got;
  }
  BoxProcess box_;
  int port_ = 0;
};

TEST_F(Forward, MailForAPartnerIsQueuedListedAndHeld) {
  Conn me;
  login(me, "dl1abc");
  send_mail(me, "SP DL9ME @ DB0PAR", "DB0PAR");
  std::string q = box_.file("fwd/u_db0par.qxf");
  ASSERT_EQ(q.rfind("DL9ME/", 0), 0u) << q;
  EXPECT_NE(box_.output().find("DB0PAR due"), std::string::npos) << box_.output();

  std::string out = run(me, "DIR OUTSTANDING");
  EXPECT_NE(out.find("Forward queue of DB0PAR:"), std::string::npos) << out;
  EXPECT_NE(out.find("> DL9ME "), std::string::npos) << out;
  out = run(me, "DIR OUTSTANDING DB0PAR");
  EXPECT_NE(out.find("> DL9ME "), std::string::npos) << out;
  out = run(me, "DIR OUTSTANDING N0NONE");
  EXPECT_NE(out.find("Syntax: DIR OUTSTANDING"), std::string::npos) << out;

  out = run(me, "STATUS FORWARD");
  EXPECT_NE(out.find("   BBS  Status    In   Out MailTX MailRX  RTT    User    Info   WP/EM  Bytes"),
            std::string::npos)
      << out;
  // In and Out (6 each), MailTX and MailRX (7 each), RTT (4), then the
  // queues: one personal mail, no bulletin, no WP/EM, 10 bytes + 80.
  std::regex row("\nDB0PAR (ok      |no link |setup   ).{6}.{6} {7} {7} {4}       1 {8} {8}     90\r");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, row)) << out;
  EXPECT_NE(out.find("\nTotal ("), std::string::npos) << out;

  Conn op;
  login(op, "dl9sys");
  become_sysop(op);
  out = run(op, "HOLD DL9ME 1");
  std::string hold = box_.file("trace/sfhold.qxf");
  EXPECT_NE(hold.find("#X DL9SYS:DL1ABC > DL9ME  @ DB0PAR $"), std::string::npos) << hold << out;
  out = run(me, "DIR OUTSTANDING");
  EXPECT_EQ(out.find("> DL9ME "), std::string::npos) << out;
  // Released again: queued and listed once more.
  out = run(op, "HOLD -U DL9ME 1");
  out = run(me, "DIR OUTSTANDING");
  EXPECT_NE(out.find("> DL9ME "), std::string::npos) << out;
}

TEST_F(Forward, AddressKnownFromTheHAddressDatabaseRoutes) {
  Conn me;
  login(me, "dl1abc");
  send_mail(me, "SP DL9ME @ K7ABC", "DB0OTH");
  std::string q = box_.file("fwd/u_db0oth.qxf");
  EXPECT_EQ(q.rfind("DL9ME/", 0), 0u) << q;
  EXPECT_FALSE(box_.exists("fwd/u_db0par.qxf"));
  // -D: queued, but no call at once.
  EXPECT_EQ(box_.output().find("DB0OTH due"), std::string::npos);
  // The header holds the expanded address.
  auto mails = qbtest::messages_in(box_.home() + "/user/dl9me");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(box_.file("user/dl9me/" + mails[0]).find("@K7ABC.#AZ.USA.NOAM"), std::string::npos);
  // A bulletin to WW goes to DB0PAR only.
  me.line("SB TECH @ WW $FWDTEST1 News");
  ASSERT_TRUE(me.wait_text("Enter the text")) << me.got;
  me.line("text");
  me.line("/EX");
  ASSERT_TRUE(me.wait_text("TECH @ WW (1) saved.")) << me.got;
  EXPECT_EQ(box_.file("fwd/i_db0par.qxf").rfind("TECH/", 0), 0u);
  EXPECT_FALSE(box_.exists("fwd/i_db0oth.qxf"));
}

TEST_F(Forward, PathDestinationsAndNew) {
  Conn op;
  login(op, "dl9sys");
  std::string out = run(op, "DIR PATH");
  EXPECT_NE(out.find("; BBS  012345678901234567890123 Path"), std::string::npos) << out;
  EXPECT_NE(out.find("DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR"), std::string::npos) << out;
  EXPECT_NE(out.find(" -D"), std::string::npos) << out;
  EXPECT_NE(out.find(" DB0OTH .#AZ.USA.NOAM"), std::string::npos) << out;
  out = run(op, "DIR DESTINATIONS +");
  EXPECT_NE(out.find("                 WW : DB0PAR "), std::string::npos) << out;
  out = run(op, "STATUS LIMITS");
  EXPECT_NE(out.find("fwdpartners        2         -"), std::string::npos) << out;
  EXPECT_NE(out.find("fwddest            4         -"), std::string::npos) << out;
  become_sysop(op);
  // A broken file: NEW names the line and keeps the partners.
  std::ofstream fwd(box_.home() + "/fwd.qxf");
  fwd << FWD_FILE << "DB0NEW xx\r\n";
  fwd.close();
  out = run(op, "NEW");
  EXPECT_NE(out.find("initfwdlist: line 6 error."), std::string::npos) << out;
  out = run(op, "DIR PATH DB0PAR");
  EXPECT_NE(out.find("DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR"), std::string::npos) << out;
}

}  // namespace
