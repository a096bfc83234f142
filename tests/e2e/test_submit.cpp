// Sending mail through the real program over a network login: a bulletin
// and a personal mail are typed, stored byte for byte, indexed, entered in
// the check list and the BID database; a second offer of the same BID is
// refused; the addressee is told of the new mail while logged in; an
// import script sends the same way.
#include <arpa/inet.h>
#include <dirent.h>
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
#include <vector>

#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;
using qbtest::messages_in;

namespace {

// Each test gets a fresh fixture, so it starts its own box and counts messages and index bytes
// from nothing. The connections of one test share that box.
class Submit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The board tree and the partner file are in place before the box is started. The 30 given
    // here for tech is the 030 that the bulletin test finds in the message header.
    std::ofstream tree(box_.home() + "/bulletin.qxf");
    tree << "; boards\r\n;\r\ntech       30   1\r\n";
    tree.close();
    // A partner for WW (no forward hours): bulletins to WW have a route.
    std::ofstream fwd(box_.home() + "/fwd.qxf");
    fwd << "DB0PAR\r\n WW\r\n";
    fwd.close();
    port_ = qbtest::start_net_box(box_, {"dl1abc", "dl9me"}, "Sesam42", "boxheader Testbox\r\nltquery 1\r\n");
  }
  // Logs in and answers the first-login questions.
  void login(Conn& c, const char* call) {
    // A failed ASSERT leaves only this helper; the test body goes on with its next line. Waiting
    // for each question before answering keeps the call and the password from being typed too
    // early.
    ASSERT_TRUE(c.open(port_));
    ASSERT_TRUE(c.wait_text("login: ")) << c.got;
    c.line(call);
    ASSERT_TRUE(c.wait_text("password: ")) << c.got;
    c.line("Sesam42");
    ASSERT_TRUE(c.wait_text("Quarbox V1.06b51 (Linux)")) << c.got;
    prompt_ = c.occurrences(">");
  }
  std::string logs() { return box_.file("trace/syslog.qxf") + box_.output(); }
  BoxProcess box_;
  int port_ = 0;
  size_t prompt_ = 0;
};

// Cuts at CRLF only, so a lone LF stays inside its line. Blank lines are kept, but a final CRLF
// adds no empty entry: "a\r\n\r\nb\r\n" gives "a", "", "b".
std::vector<std::string> split_crlf(const std::string& text) {
  std::vector<std::string> v;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find("\r\n", p);
    // A tail without CRLF still counts as a line.
    if (e == std::string::npos) {
      v.push_back(text.substr(p));
      break;
    }
    v.push_back(text.substr(p, e - p));
    p = e + 2;
  }
  return v;
}

// The addressee logs in first, because the notice is expected in a session already open when the
// mail is stored. The files are checked only after both messages were confirmed on screen.
TEST_F(Submit, BulletinAndPersonalMailAreStoredAndTheAddresseeIsTold) {
  Conn me, emma;
  login(emma, "dl9me");
  login(me, "dl1abc");
  // The title stands on the command line here, so the box goes straight on to the text; the
  // personal mail below leaves it out and is asked for it.
  me.line("SB TECH @ WW $TB1TEST Antenna news");
  ASSERT_TRUE(me.wait_text("Enter the text")) << me.got;
  EXPECT_EQ(me.got.find("Lifetime (1-999)"), std::string::npos);   // not asked over TCP/IP
  me.line("Line one");
  me.line("Line two");
  me.line("/EX");
  ASSERT_TRUE(me.wait_text("Message of 2 lines for TECH @ WW (1) saved.")) << me.got;

  me.line("SP DL9ME @ DB0TST");
  ASSERT_TRUE(me.wait_text("Title: ")) << me.got;
  me.line("Hello Emma");
  ASSERT_TRUE(me.wait_text("Mail to DL9ME @ DB0TST ")) << me.got;
  me.line("Hi there");
  // This line requests the acknowledgement and yet stays in the text. With "Hi there" and the "bye
  // " before nnnn it makes the 3 lines reported; nnnn ends the input even in the middle of a line
  // and is not stored itself.
  me.line("/ack");
  me.line("bye nnnn");
  ASSERT_TRUE(me.wait_text("Message of 3 lines for DL9ME @ DB0TST (1) saved.")) << me.got;

  // The same BID once more: refused, nothing asked, nothing stored.
  me.line("SEND TECH $TB1TEST Again");
  ASSERT_TRUE(me.wait_text("No, BID already received")) << me.got;

  // The addressee, logged in, hears of it.
  emma.line("");
  EXPECT_TRUE(emma.wait_text("new mail from DL1ABC, number 1.", 15000)) << emma.got;

  auto tech = messages_in(box_.home() + "/info/tech");
  ASSERT_EQ(tech.size(), 1u);
  // Expected layout: header, forward list, a line of dots, title, R: line, sender, then further
  // header lines up to the first blank line, after which the typed text starts.
  std::string text = box_.file("info/tech/" + tech[0]);
  auto lines = split_crlf(text);
  ASSERT_GE(lines.size(), 10u) << text;
  EXPECT_EQ(lines[0].substr(0, 14), "TECH < DL1ABC ");
  EXPECT_NE(lines[0].find("@WW "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("$TB1TEST      #000 030 %"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("|B!!!!!!!!!!!!!!! "), std::string::npos) << lines[0];
  std::string fwdlist = "DB0PAR ";   // the bulletin's forward list
  // "DB0PAR " has 7 characters, so 161 dots follow to fill the fixed width of 168.
  fwdlist.resize(168, '.');
  EXPECT_EQ(lines[1], fwdlist);
  EXPECT_EQ(lines[2], std::string(252, '.'));
  EXPECT_EQ(lines[3], "Antenna news");
  EXPECT_EQ(lines[4].substr(0, 2), "R:");
  EXPECT_NE(lines[4].find("z @:DB0TST.#BAY.DEU.EU [Testbox] QBOX1.06b51"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5], "From: DL1ABC @ DB0TST.#BAY.DEU.EU");
  EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), "Line one\r\nLine two\r\n");
  std::string index = box_.file("info/tech/list.qxf");
  // One stored message makes one entry of 128 bytes, so the size also shows that the refused
  // second offer left no entry.
  ASSERT_EQ(index.size(), 128u);
  std::string upper = tech[0];
  // The index holds the file name in capitals. The cast is needed because toupper is undefined for
  // negative char values.
  for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(index.substr(0, 7), upper);
  // Equality also shows that the personal mail, saved before this check, is not in the check list.
  EXPECT_EQ(box_.file("check.qxf"), index);
  EXPECT_NE(box_.file("bids2.qxf").find("TB1TEST"), std::string::npos);

  auto mail = messages_in(box_.home() + "/user/dl9me");
  ASSERT_EQ(mail.size(), 1u);
  std::string ptext = box_.file("user/dl9me/" + mail[0]);
  EXPECT_EQ(ptext.substr(0, 14), "DL9ME < DL1ABC");
  EXPECT_NE(ptext.find("|P!!!!"), std::string::npos);
  EXPECT_EQ(ptext.substr(ptext.find("\r\n\r\n") + 4), "Hi there\r\n/ack\r\nbye \r\n");
  EXPECT_EQ(box_.file("user/dl9me/list.qxf").size(), 128u);

  // The acknowledgement asked for with /ack comes back through an import.
  bool acked = false;
  // The answer is produced in the background, so poll for up to 200 x 100 ms, about 20 seconds.
  for (int i = 0; i < 200 && !acked; i++) {
    acked = messages_in(box_.home() + "/user/dl1abc").size() == 1;
    if (!acked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(acked) << logs();
  auto back = messages_in(box_.home() + "/user/dl1abc");
  std::string ack = box_.file("user/dl1abc/" + back[0]);
  // The 14 characters compared end inside the sender's call, hence DB0TS for DB0TST.
  EXPECT_EQ(ack.substr(0, 14), "DL1ABC < DB0TS");
  EXPECT_NE(ack.find("|A!!!!"), std::string::npos) << ack;
  EXPECT_NE(ack.find("ACK:Hello Emma"), std::string::npos) << ack;
  EXPECT_NE(ack.find("DL9ME @ DB0TST.#BAY.DEU.EU acknowledged ("), std::string::npos) << ack;
  EXPECT_NE(ack.find("X-Info: This message was generated automatically"), std::string::npos) << ack;
}

// Four attempts fail in different ways before one succeeds. The final message getting number 1
// shows that none of them used up a number.
TEST_F(Submit, RefusedAndAbandonedMessagesLeaveNothing) {
  Conn me;
  login(me, "dl1abc");
  me.line("SB TECH < DK2XY $X1 Not mine");
  ASSERT_TRUE(me.wait_text("No, only from login call")) << me.got;
  me.line("SP DK7QQ Nobody");
  ASSERT_TRUE(me.wait_text("No, user unknown")) << me.got;
  me.line("SB TECH $X2 Abandoned");
  ASSERT_TRUE(me.wait_text("Enter the text")) << me.got;
  me.line("some text");
  me.line("/ab");
  ASSERT_TRUE(me.wait_text("No text, nothing stored")) << me.got;
  // A link lost in the middle of the text.
  me.line("SB TECH $X3 Cut off");
  // The 2 asks for a second occurrence: the abandoned message already left one "Enter the text" in
  // the received text, which would match at once.
  ASSERT_TRUE(me.wait_text("Enter the text", 15000, 2)) << me.got;
  me.line("half a message");
  // Gives the half message time to reach the box before the link is cut.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::close(me.fd);
  // The system may hand the same descriptor number to the next connection, so the old Conn must
  // not keep it.
  me.fd = -1;
  // Gives the box time to notice the lost link and drop the unfinished message.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  Conn again;
  login(again, "dl1abc");
  // The BID of the cut-off message is offered again on purpose: it is accepted only if the lost
  // attempt never entered it as received.
  again.line("SB TECH $X3 Complete now");
  ASSERT_TRUE(again.wait_text("Enter the text")) << again.got;
  again.line("whole");
  again.line("/EX");
  ASSERT_TRUE(again.wait_text("(1) saved.")) << again.got;
  auto tech = messages_in(box_.home() + "/info/tech");
  ASSERT_EQ(tech.size(), 1u);
  std::string text = box_.file("info/tech/" + tech[0]);
  EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), "whole\r\n");
  EXPECT_EQ(box_.file("info/tech/list.qxf").size(), 128u);
  EXPECT_NE(box_.file("trace/rejlog.qxf").find("only from login call"), std::string::npos);
}

}  // namespace
