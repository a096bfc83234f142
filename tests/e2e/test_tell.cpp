// TELL and PING answered here. Remote command mails to the board T and ping
// mails to PING reach the real program through an import (as a forward
// partner's mail arrives) or a network login; the answers go back to the
// sender as personal mails through the send-only import of generated mail.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;
using qbtest::messages_in;

namespace {

std::string first_line(const std::string& text) { return text.substr(0, text.find("\r\n")); }

class TellE2E : public ::testing::Test {
 protected:
  // The box with the boards T, PING and TECH; `import` is read once at the
  // start as the sysop's import file.
  void start(const std::string& import, const std::string& tellmode = "2") {
    std::ofstream tree(box_.home() + "/bulletin.qxf");
    tree << "; boards\r\n;\r\ntech       30   1\r\nt          30   1\r\nping       30   1\r\n";
    tree.close();
    if (!import.empty()) {
      std::ofstream imp(box_.home() + "/startup.imp");
      imp << import;
    }
    port_ = qbtest::start_net_box(box_, {"dl1abc"}, "Sesam42", "boxheader Testbox\r\ntellmode " + tellmode + "\r\n");
  }
  void login(Conn& c, const char* call) {
    ASSERT_TRUE(c.open(port_));
    ASSERT_TRUE(c.wait_text("login: ")) << c.got;
    c.line(call);
    ASSERT_TRUE(c.wait_text("password: ")) << c.got;
    c.line("Sesam42");
    ASSERT_TRUE(c.wait_text("Quarbox V1.06b51 (Linux)")) << c.got;
  }
  // The texts of the personal mails of DL1ABC once there are n of them.
  std::vector<std::string> mails_of_dl1abc(size_t n) {
    for (int i = 0; i < 300 && messages_in(box_.home() + "/user/dl1abc").size() < n; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> v;
    for (const std::string& f : messages_in(box_.home() + "/user/dl1abc")) v.push_back(box_.file("user/dl1abc/" + f));
    return v;
  }
  // The one mail whose text contains `needle`, "" when there is none or more.
  static std::string mail_with(const std::vector<std::string>& mails, const std::string& needle) {
    std::string found;
    int n = 0;
    for (const std::string& m : mails)
      if (m.find(needle) != std::string::npos) found = m, n++;
    return n == 1 ? found : "";
  }
  std::string logs() { return box_.file("trace/syslog.qxf") + box_.output(); }
  BoxProcess box_;
  int port_ = 0;
};

TEST_F(TellE2E, PingTypedByAUserIsAnsweredWithTheEchoedMessage) {
  start("");
  Conn me;
  login(me, "dl1abc");
  me.line("SB PING");
  ASSERT_TRUE(me.wait_text("Title: ")) << me.got;
  me.line("@ DB0TST");
  me.line("hello ping");
  me.line("/EX");
  ASSERT_TRUE(me.wait_text("Message of 1 lines for PING (1) saved.")) << me.got;
  // The sender, still logged in, is told of the answer.
  ASSERT_TRUE(me.wait_text("*SYSTEM*: new mail from DB0TST, number 1.", 30000)) << me.got << logs();
  ASSERT_TRUE(me.wait_text("Re: * Ping server *")) << me.got;

  auto mails = mails_of_dl1abc(1);
  ASSERT_EQ(mails.size(), 1u) << logs();
  const std::string& a = mails[0];
  EXPECT_EQ(a.substr(0, 16), "DL1ABC < DB0TST ") << a;
  EXPECT_NE(a.find("\r\nRe: * Ping server *\r\n"), std::string::npos) << a;
  std::string text = a.substr(a.find("\r\n\r\n") + 4);
  EXPECT_EQ(text.substr(0, 18), "PING for Quarbox\r\n") << text;
  EXPECT_NE(text.find("\r\nPinged at "), std::string::npos) << text;
  // The blank lines of the answer are kept on its way through the import.
  EXPECT_NE(text.find("z\r\n\r\nPING> SB PING @ \r\nPING> @ DB0TST\r\nPING> R:"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nPING> From: DL1ABC @ DB0TST.#BAY.DEU.EU\r\nPING> To:   PING\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nPING> hello ping\r\n\r\nEnd of ping - I'm alive.\r\n"), std::string::npos) << text;

  // The ping itself is erased once answered.
  auto pings = messages_in(box_.home() + "/info/ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_NE(first_line(box_.file("info/ping/" + pings[0])).find("|B!!!!W"), std::string::npos)
      << box_.file("info/ping/" + pings[0]);
}

TEST_F(TellE2E, RemoteCommandsAreAnsweredReadOnlyAndOthersRefused) {
  // A mail to DL1ABC (number 1 in his board) and a bulletin, then the remote
  // commands: two read-only public ones and a table of commands that must
  // never run for a remote sender.
  std::string imp =
      "SP DL1ABC < DL9SYS\nkeep me\nstays unread\nnnnn\n"
      "SB TECH < DL9SYS\nAntenna news\nsome text\nnnnn\n";
  const std::vector<std::string> allowed = {"VERSION", "LIST TECH"};
  const std::vector<std::string> refused = {"ERASE 1", "KILL 3", "SP DL9SYS", "LIST DL1ABC", "SETUSER DL1ABC SYSOP",
                                            "PRIV", "SHUTDOWN"};
  for (const auto* list : {&allowed, &refused})
    for (const std::string& c : *list) imp += "SB T < DL1ABC\n" + c + "  @ DB0TST\nx\nnnnn\n";
  start(imp);

  size_t want = 1 + allowed.size() + refused.size();
  auto mails = mails_of_dl1abc(want);
  ASSERT_EQ(mails.size(), want) << logs();

  for (const std::string& c : allowed) {
    std::string a = mail_with(mails, "\r\nTELL-Response de DB0TST: " + c + "\r\n");
    ASSERT_FALSE(a.empty()) << c << "\n" << logs();
    // The answer is a personal mail to the sender; without a route to the
    // reply box the SEND line carries the title and the answer stays here.
    EXPECT_EQ(a.substr(0, 16), "DL1ABC < DB0TST ") << a;
    std::string text = a.substr(a.find("\r\n\r\n") + 4);
    EXPECT_EQ(text.substr(0, 56), std::string(54, '-') + "\r\n") << text;
    EXPECT_EQ(text.find("Unknown or not allowed command"), std::string::npos) << text;
    if (c == "VERSION") {
      EXPECT_NE(text.find("Quarbox V1.06b51 (Linux)"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("Antenna news"), std::string::npos) << text;
    }
  }
  for (const std::string& c : refused) {
    std::string a = mail_with(mails, "\r\nTELL-Response de DB0TST: " + c + "\r\n");
    ASSERT_FALSE(a.empty()) << c << "\n" << logs();
    std::string text = a.substr(a.find("\r\n\r\n") + 4);
    EXPECT_EQ(text, std::string(54, '-') + "\r\nUnknown or not allowed command: " + c + "\r\n") << c;
    EXPECT_EQ(logs().find("DL1ABC: " + c), std::string::npos) << c << " was run";
  }

  // Every remote command mail is erased once answered.
  auto tells = messages_in(box_.home() + "/info/t");
  ASSERT_EQ(tells.size(), allowed.size() + refused.size());
  for (const std::string& f : tells)
    EXPECT_NE(first_line(box_.file("info/t/" + f)).find("|B!!!!W"), std::string::npos) << box_.file("info/t/" + f);

  // Nothing was erased, killed or shut down: the box still serves DL1ABC
  // and his first mail is still listed.
  ASSERT_FALSE(mail_with(mails, "\r\nkeep me\r\n").empty());
  Conn me;
  login(me, "dl1abc");
  me.line("DIR DL1ABC 1");
  ASSERT_TRUE(me.wait_text("keep me")) << me.got;
  EXPECT_EQ(box_.file("users4.qxf").find("SYSOP"), std::string::npos);
}

// A remote command mail whose title has no reply address, and any remote
// command while the box does not answer them (tellmode 1), stay unanswered
// and are not erased.
TEST_F(TellE2E, RemoteCommandWithoutReplyAddressIsLeftAlone) {
  start("SB T < DL1ABC\nVERSION\nx\nnnnn\nSB T < DL1ABC\nTIME  @ DB0TST\nx\nnnnn\n");
  // The answer to the second one shows the box got that far.
  auto mails = mails_of_dl1abc(1);
  ASSERT_EQ(mails.size(), 1u) << logs();
  EXPECT_FALSE(mail_with(mails, "\r\nTELL-Response de DB0TST: TIME\r\n").empty()) << mails[0];
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(mails_of_dl1abc(0).size(), 1u);
  int stays = 0;
  for (const std::string& f : messages_in(box_.home() + "/info/t")) {
    std::string m = box_.file("info/t/" + f);
    if (first_line(m).find("|B!!!!W") == std::string::npos) {
      stays++;
      EXPECT_NE(m.find("\r\nVERSION\r\n"), std::string::npos) << m;
    }
  }
  EXPECT_EQ(stays, 1);
}

TEST_F(TellE2E, RemoteCommandsAreNotAnsweredUnlessTellmodeIs2) {
  start("SB T < DL1ABC\nVERSION  @ DB0TST\nx\nnnnn\nSP DL1ABC < DL9SYS\nafter it\nx\nnnnn\n", "1");
  auto mails = mails_of_dl1abc(1);
  ASSERT_EQ(mails.size(), 1u) << logs();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  mails = mails_of_dl1abc(0);
  ASSERT_EQ(mails.size(), 1u) << logs();
  EXPECT_NE(mails[0].find("\r\nafter it\r\n"), std::string::npos);
  auto tells = messages_in(box_.home() + "/info/t");
  ASSERT_EQ(tells.size(), 1u);
  EXPECT_EQ(first_line(box_.file("info/t/" + tells[0])).find("|B!!!!W"), std::string::npos);
}

// A refused message in an import (here: a sender that is no callsign) ends
// only itself; the messages after it are stored, none of its lines is run.
TEST_F(TellE2E, RefusedMessageOfAnImportEndsOnlyItself) {
  start("SP DL1ABC < NOCALL\nNot stored\nBYE\nPW\nnnnn\nSP DL1ABC < DL9SYS\nStored after it\nx\nnnnn\n");
  auto mails = mails_of_dl1abc(1);
  ASSERT_EQ(mails.size(), 1u) << logs();
  EXPECT_NE(mails[0].find("\r\nStored after it\r\n"), std::string::npos) << mails[0];
  EXPECT_EQ(logs().find("Not stored"), std::string::npos);
}

}  // namespace
