// A partner box that logs in over the telnet listener becomes a forward
// session: identifiers are exchanged, the partner's mail is taken in the
// ASCII protocol (a duplicate BID answered NO), the box's own queue goes out
// after "F>", and the exchange ends with "***done". Forward passwords: the
// right answer passes; a wrong answer, a challenge in place of the answer, a
// missing password part and a missing identifier end the session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

class FwdSession : public ::testing::Test {
 protected:
  void start(bool with_pwfile = false) {
    std::ofstream tree(box_.home() + "/bulletin.qxf");
    tree << "; boards\r\n;\r\ntech       30   1\r\n";
    tree.close();
    std::ofstream fwd(box_.home() + "/fwd.qxf");
    fwd << "DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR\r\n WW\r\n";
    fwd.close();
    if (with_pwfile) {
      std::ofstream pwd(box_.home() + "/db0par.pwd");
      pwd << code_list();
    }
    port_ = qbtest::start_net_box(box_, {"dl1abc", "db0par"}, "Sesam42", "boxheader Testbox\r\nfwdtrace 1\r\n");
  }
  void login(Conn& c, const char* call) {
    ASSERT_TRUE(c.open(port_));
    ASSERT_TRUE(c.wait_text("login: ")) << c.got;
    c.line(call);
    ASSERT_TRUE(c.wait_text("password: ")) << c.got;
    c.line("Sesam42");
  }
  void send_user_mail(const std::string& line) {
    Conn me;
    login(me, "dl1abc");
    ASSERT_TRUE(me.wait_text("Quarbox V1.06b51 (")) << me.got;
    me.line(line);
    ASSERT_TRUE(me.wait_text("Title: ")) << me.got;
    me.line("For the partner");
    me.line("Body line");
    me.line("/EX");
    ASSERT_TRUE(me.wait_text("saved.")) << me.got;
    me.line("QUIT");
    me.wait_closed(5000);
  }
  std::string logs() { return box_.file("trace/syslog.qxf") + box_.output(); }
  static std::string code_list() {
    std::string s;
    for (int i = 0; i < 2000; i++) s += char('A' + (i * 7) % 26);
    return s;
  }
  BoxProcess box_;
  int port_ = 0;
};

TEST_F(FwdSession, PartnerExchangesMailInAscii) {
  start();
  send_user_mail("SP N5XYZ @ DB0PAR");
  ASSERT_TRUE(box_.exists("fwd/u_db0par.qxf"));
  Conn p;
  login(p, "db0par");
  ASSERT_TRUE(p.wait_text("[Quarbox-1.06b51-AB1D1FHMRW$]\r\n")) << p.got;
  ASSERT_TRUE(p.wait_text(">\r\n")) << p.got;
  p.line("[FBB-7.00-AHMR$]");
  ASSERT_TRUE(p.wait_text(">\r\n", 15000, 2)) << p.got;
  // Our mail for the box: accepted, stored.
  p.line("SP DL9ME @ DB0TST < DB0XYZ $BIDFWD0001");
  ASSERT_TRUE(p.wait_text("OK")) << p.got;
  p.line("Hello from the partner");
  p.line("R:261224/1200z @:DB0XYZ.#HH.DEU.EU");
  p.line("");
  p.line("Text of the forwarded mail");
  p.line("\x1a");
  ASSERT_TRUE(p.wait_text(">\r\n", 15000, 3)) << p.got;
  // The same BID again: NO.
  size_t before = p.got.size();
  p.line("SB TECH @ WW < DB0XYZ $BIDFWD0001");
  ASSERT_TRUE(p.wait_text("NO")) << p.got.substr(before);
  ASSERT_TRUE(p.wait_text(">\r\n", 15000, 4)) << p.got;
  // Our turn is over: the box offers its queue.
  p.line("F>");
  // "@ DB0PAR" is left out: the address is the partner itself.
  ASSERT_TRUE(p.wait_text("SP N5XYZ < DL1ABC $")) << p.got;
  p.line("OK");
  ASSERT_TRUE(p.wait_text("\x1a\r\n")) << p.got;
  EXPECT_NE(p.got.find("For the partner\r\n"), std::string::npos) << p.got;
  EXPECT_NE(p.got.find("Body line\r\n"), std::string::npos) << p.got;
  p.line(">");
  ASSERT_TRUE(p.wait_text("***done")) << p.got;
  p.wait_closed(10000);

  auto mails = qbtest::messages_in(box_.home() + "/user/dl9me");
  ASSERT_EQ(mails.size(), 1u) << logs();
  std::string text = box_.file("user/dl9me/" + mails[0]);
  EXPECT_NE(text.find("Text of the forwarded mail"), std::string::npos) << text;
  EXPECT_NE(text.find("$BIDFWD0001"), std::string::npos) << text;
  // Sent and acknowledged: the queue is empty; addressed to the partner
  // itself, the message is erased here (reason F).
  for (int i = 0; i < 50 && box_.exists("fwd/u_db0par.qxf"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(box_.exists("fwd/u_db0par.qxf")) << box_.file("fwd/u_db0par.qxf");
  auto sent = qbtest::messages_in(box_.home() + "/user/n5xyz");
  ASSERT_EQ(sent.size(), 1u);
  std::string s = box_.file("user/n5xyz/" + sent[0]);
  EXPECT_NE(s.find("\r\n*F"), std::string::npos) << s.substr(0, 300);
  // The forward trace shows both directions.
  std::string t = box_.file("trace/t_db0par.qxf");
  EXPECT_NE(t.find("S [Quarbox-1.06b51-"), std::string::npos) << t;
  EXPECT_NE(t.find("R SP DL9ME @ DB0TST"), std::string::npos) << t;
}

TEST_F(FwdSession, EightLinesWithoutIdentifierEndTheSession) {
  start();
  Conn p;
  login(p, "db0par");
  ASSERT_TRUE(p.wait_text("[Quarbox-1.06b51-")) << p.got;
  for (int i = 0; i < 8; i++) p.line("node chatter " + std::to_string(i));
  EXPECT_TRUE(p.wait_closed(20000)) << p.got;
  EXPECT_EQ(p.got.find("***done"), std::string::npos);
}

TEST_F(FwdSession, ALongLineIsCutNotOverflowed) {
  start();
  Conn p;
  login(p, "db0par");
  ASSERT_TRUE(p.wait_text("[Quarbox-1.06b51-")) << p.got;
  p.line("[FBB-7.00-AHMR$]");
  ASSERT_TRUE(p.wait_text(">\r\n", 15000, 2)) << p.got;
  p.line(std::string(1000, 'X'));
  p.line("***end");
  EXPECT_TRUE(p.wait_closed(20000)) << p.got;
  // The box is still there.
  Conn again;
  login(again, "dl1abc");
  EXPECT_TRUE(again.wait_text("Quarbox V1.06b51 (")) << again.got;
}

// The receiving box is killed in the middle of a message: after a restart
// there is no part of it; the message acknowledged before is complete.
TEST_F(FwdSession, KillInTheMiddleOfAMessageLeavesNoPart) {
  start();
  Conn p;
  login(p, "db0par");
  ASSERT_TRUE(p.wait_text("[Quarbox-1.06b51-")) << p.got;
  p.line("[FBB-7.00-AHMR$]");
  ASSERT_TRUE(p.wait_text(">\r\n", 15000, 2)) << p.got;
  p.line("SP DL9ME @ DB0TST < DB0XYZ $BIDKILL001");
  ASSERT_TRUE(p.wait_text("OK")) << p.got;
  p.line("Complete one");
  p.line("All of it");
  p.line("\x1a");
  ASSERT_TRUE(p.wait_text(">\r\n", 15000, 3)) << p.got;
  p.line("SP DL9ME @ DB0TST < DB0XYZ $BIDKILL002");
  ASSERT_TRUE(p.wait_text("OK", 15000, 2)) << p.got;
  p.line("Cut one");
  p.line("First half");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  box_.signal(SIGKILL);
  box_.wait_exit(10);
  auto mails = qbtest::messages_in(box_.home() + "/user/dl9me");
  ASSERT_EQ(mails.size(), 1u);
  std::string text = box_.file("user/dl9me/" + mails[0]);
  EXPECT_NE(text.find("$BIDKILL001"), std::string::npos);
  EXPECT_NE(text.find("All of it"), std::string::npos);
  std::string index = box_.file("user/dl9me/list.qxf");
  EXPECT_EQ(index.size(), 128u);
  EXPECT_EQ(index.find("BIDKILL002"), std::string::npos);
}

// A message the box took ("OK") but cannot store is not acknowledged: in
// place of the prompt the partner reads why, and the session ends, so that
// the partner keeps the message for the next session. Here the index of the
// addressee's board cannot be written (a directory stands in its place).
TEST_F(FwdSession, AMessageThatCannotBeStoredIsNotAcknowledged) {
  start();
  ASSERT_EQ(::mkdir((box_.home() + "/user").c_str(), 0755) == 0 || errno == EEXIST, true);
  ASSERT_EQ(::mkdir((box_.home() + "/user/dl9me").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((box_.home() + "/user/dl9me/list.qxf").c_str(), 0755), 0);
  Conn p;
  login(p, "db0par");
  ASSERT_TRUE(p.wait_text("[Quarbox-1.06b51-")) << p.got;
  p.line("[FBB-7.00-AHMR$]");
  ASSERT_TRUE(p.wait_text(">\r\n", 15000, 2)) << p.got;
  p.line("SP DL9ME @ DB0TST < DB0XYZ $BIDLOST001");
  ASSERT_TRUE(p.wait_text("OK")) << p.got;
  size_t after_ok = p.got.size();
  p.line("Must not get lost");
  p.line("Text of the mail");
  p.line("\x1a");
  ASSERT_TRUE(p.wait_text("*** store failure")) << p.got.substr(after_ok);
  EXPECT_TRUE(p.wait_closed(20000)) << p.got.substr(after_ok);
  EXPECT_EQ(p.got.find(">\r\n", after_ok), std::string::npos) << p.got.substr(after_ok);
  EXPECT_TRUE(qbtest::messages_in(box_.home() + "/user/dl9me").empty());
  // The BID is not taken as known: offered again once the board can be
  // written, the message is taken and stored.
  ASSERT_EQ(::rmdir((box_.home() + "/user/dl9me/list.qxf").c_str()), 0);
  Conn again;
  login(again, "db0par");
  ASSERT_TRUE(again.wait_text("[Quarbox-1.06b51-")) << again.got;
  again.line("[FBB-7.00-AHMR$]");
  ASSERT_TRUE(again.wait_text(">\r\n", 15000, 2)) << again.got;
  again.line("SP DL9ME @ DB0TST < DB0XYZ $BIDLOST001");
  ASSERT_TRUE(again.wait_text("OK")) << again.got;
  again.line("Must not get lost");
  again.line("Text of the mail");
  again.line("\x1a");
  ASSERT_TRUE(again.wait_text(">\r\n", 15000, 3)) << again.got;
  again.line("F>");
  EXPECT_TRUE(again.wait_text("***done")) << again.got;
  auto mails = qbtest::messages_in(box_.home() + "/user/dl9me");
  ASSERT_EQ(mails.size(), 1u) << logs();
  EXPECT_NE(box_.file("user/dl9me/" + mails[0]).find("Text of the mail"), std::string::npos);
}

// The password file: the box sends its login time (UTC, ddmmyyhhmm) after
// its identifier; only the 4 code characters for that time pass.
TEST_F(FwdSession, PasswordFileAnswerDecidesTheSession) {
  start(true);
  struct Case {
    const char* what;
    int answer;   // 0 right code, 1 wrong code, 2 a challenge instead, 3 no password part
    bool passes;
    const char* said;
  } cases[] = {
      {"right code", 0, true, ""},
      {"wrong code", 1, false, "*** priv failure"},
      {"challenge in place of the answer", 2, false, "*** priv failure"},
      {"no password part", 3, false, "*** password expected"},
  };
  std::string codes = code_list();
  std::string right;
  for (const Case& c : cases) {
    Conn p;
    login(p, "db0par");
    std::smatch m;
    ASSERT_TRUE(p.wait_text("$] ")) << p.got;
    ASSERT_TRUE(p.wait_text("\r\n>\r\n")) << p.got;
    ASSERT_TRUE(std::regex_search(p.got, m, std::regex("\\$\\] ([0-9]{2})[0-9]{4}([0-9]{2})([0-9]{2})"))) << p.got;
    int day = std::stoi(m[1]), hour = std::stoi(m[2]), minute = std::stoi(m[3]);
    std::string code = codes.substr(size_t(((minute + day) % 60) * 27 + hour), 4);
    if (c.answer == 0) right = code;
    std::string text = c.answer == 0 ? code : c.answer == 1 ? "zzzz" : c.answer == 2 ? "2412261200" : "";
    p.line("[FBB-7.00-AHMR$]" + (text.empty() ? "" : " " + text));
    if (c.passes) {
      ASSERT_TRUE(p.wait_text(">\r\n", 15000, 2)) << c.what << p.got;
      p.line("F>");
      EXPECT_TRUE(p.wait_text("***done")) << c.what << p.got;
    } else {
      EXPECT_TRUE(p.wait_text(c.said)) << c.what << p.got;
      EXPECT_TRUE(p.wait_closed(20000)) << c.what << p.got;
      EXPECT_EQ(p.got.find(">\r\n", p.got.find(c.said)), std::string::npos) << c.what << p.got;
    }
  }
  // The codes never reach a trace or a log.
  ASSERT_FALSE(right.empty());
  EXPECT_EQ(box_.file("trace/t_db0par.qxf").find(right), std::string::npos) << box_.file("trace/t_db0par.qxf");
  EXPECT_EQ(logs().find(" " + right), std::string::npos);
}

}  // namespace
