// The answers of the FBB batch dialogue through the real box, which plays
// each side in turn:
// - receiving, a BID that another session is receiving just now is answered
//   "=" (held for later), an NTS message and a bulletin to a user "R";
// - sending, a message the partner holds ("=") stays queued and is proposed
//   again after a pause, one it rejects ("R") leaves the queue into the hold
//   log and its sender is told;
// - a box-addressed message queued for two partners is sent by one session
//   only: the other waits for the first turn to be settled and then finds
//   the message forwarded ("*** msg is erased");
// - with nothing to send, the box waits for new mail before "FQ" unless the
//   partner has option -U.
// The test plays the partner boxes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "boxes.h"
#include "fbb_partner.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

const char* const PLAIN_SID = "[FBB-7.0.11-AFHM$]";

class FbbAnswers : public ::testing::Test {
 protected:
  void start(const std::string& fwd) {
    port_ = qbtest::start_box(box_, "DB0TST", {"dl1abc", "db0par", "db0abc"}, fwd);
  }
  void login(Conn& p, const char* call, const char* sid = PLAIN_SID) {
    qbtest::fbb_partner_login(p, port_, call, sid);
  }
  // The stored messages of a board or user directory holding the text.
  size_t stored(const std::string& dir, const std::string& text) {
    size_t n = 0;
    for (const auto& m : qbtest::messages_in(box_.home() + "/" + dir))
      if (box_.file(dir + "/" + m).find(text) != std::string::npos) n++;
    return n;
  }
  // Receives one plain message from the box up to its Ctrl-Z.
  bool plain_message(Conn& p, size_t from, int ms = 15000) {
    for (int i = 0; i < ms / 50; i++) {
      if (p.got.find("\x1a", from) != std::string::npos) return true;
      if (p.closed) return false;
      p.wait_text("\x01never\x01", 50);
    }
    return false;
  }
  BoxProcess box_;
  int port_ = 0;
};

TEST_F(FbbAnswers, ReceiverHoldsABidBeingReceivedAndRejectsWhatItCannotTake) {
  start("DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR\r\n WW -U\r\nDB0ABC AAAAAAAAAAAAAAAAAAAAAAAA DB0ABC\r\n DB0ZZZ -U\r\n");
  std::string text = "Text of the held message\r\n";
  Conn a;
  login(a, "db0par", "[FBB-7.0.11-AB1FHMRX$]");
  ASSERT_EQ(qbtest::fbb_propose(a, {"FA P DB0XYZ DB0TST DL9ME 7401_DB0XYZ 26"}), "FS +");
  // While the first session has the message on its way, another proposes it.
  Conn b;
  login(b, "db0abc", "[FBB-7.0.11-AFHMR$]");
  ASSERT_EQ(qbtest::fbb_propose(b, {"FB P DB0XYZ DB0TST DL9ME 7401_DB0XYZ 26", "FB T DB0XYZ DB0TST DL9ME 7402_DB0XYZ 30",
                                    "FB B DB0XYZ WW DL9ME 7403_DB0XYZ 30", "FB P DB0XYZ DB0TST DL9ME 7404_DB0XYZ 30"}),
            "FS =RR+");
  b.line("Taken from the second session");
  b.line("Text of the accepted message");
  b.line("\x1a");
  ASSERT_TRUE(b.wait_text("FF\r\n")) << b.got;
  b.line("FQ");
  b.wait_closed(15000);

  std::string w = qbtest::b1_transfer("Held message", text);
  ASSERT_EQ(::send(a.fd, w.data(), w.size(), MSG_NOSIGNAL), ssize_t(w.size()));
  ASSERT_TRUE(a.wait_text("FF\r")) << a.got;
  a.line("FQ");
  a.wait_closed(15000);

  EXPECT_EQ(stored("user/dl9me", "Text of the held message"), 1u) << box_.file("trace/t_db0abc.qxf");
  EXPECT_EQ(stored("user/dl9me", "Text of the accepted message"), 1u) << box_.file("trace/t_db0abc.qxf");
  EXPECT_EQ(qbtest::messages_in(box_.home() + "/user/dl9me").size(), 2u);
  EXPECT_TRUE(qbtest::messages_in(box_.home() + "/info/dl9me").empty());
}

TEST_F(FbbAnswers, SenderKeepsAHeldMessageQueuedAndHoldsARejectedOne) {
  start("DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR\r\n WW -U\r\n");
  qbtest::send_mail(port_, "SP DL1XX @ DB0PAR", "Held first");
  qbtest::send_mail(port_, "SP DL2YY @ DB0PAR", "Rejected one");
  Conn p;
  login(p, "db0par");
  size_t from = p.got.size();
  p.line("FF");
  std::vector<std::string> first = qbtest::fbb_box_proposals(p, from);
  ASSERT_EQ(first.size(), 2u) << p.got;
  std::string answer = "FS ", held;
  for (const auto& l : first) {
    bool is_held = l.find(" DL1XX ") != std::string::npos;
    answer += is_held ? "=" : "R";
    if (is_held) held = l;
  }
  ASSERT_FALSE(held.empty()) << p.got;
  p.line(answer);
  // Nothing was accepted: the next block settles the turn.
  from = p.got.size();
  p.line("FF");
  // The held one comes again (after a pause of about half a minute), alone.
  std::vector<std::string> again = qbtest::fbb_box_proposals(p, from, 60000);
  ASSERT_EQ(again, std::vector<std::string>{held}) << p.got;
  from = p.got.size();
  p.line("FS +");
  ASSERT_TRUE(plain_message(p, from)) << p.got;
  EXPECT_NE(p.got.find("Held first\r\n", from), std::string::npos) << p.got.substr(from);
  EXPECT_NE(p.got.find("Text of Held first\r\n", from), std::string::npos) << p.got.substr(from);
  p.line("FF");
  ASSERT_TRUE(p.wait_text("FQ\r\n", 20000)) << p.got;
  p.wait_closed(15000);

  EXPECT_EQ(box_.file("fwd/u_db0par.qxf").find('/'), std::string::npos) << box_.file("fwd/u_db0par.qxf");
  std::string hold = box_.file("trace/sfhold.qxf");
  EXPECT_NE(hold.find("#R DB0PAR:DL1ABC > DL2YY  @ DB0PAR $"), std::string::npos) << hold;
  EXPECT_NE(hold.find("rejected"), std::string::npos) << hold;
  EXPECT_EQ(hold.find("DL1XX"), std::string::npos) << hold;
  // The sender hears of the rejected one.
  EXPECT_EQ(stored("user/dl1abc", "HOLD: Your mail for DL2YY"), 1u) << box_.output();
}

TEST_F(FbbAnswers, BoxAddressedMessageGoesOutThroughOneSessionOnly) {
  start("DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR\r\n DB0ZZZ -U\r\nDB0ABC AAAAAAAAAAAAAAAAAAAAAAAA DB0ABC\r\n DB0ZZZ -U\r\n");
  qbtest::send_mail(port_, "SP DL3ZZ @ DB0ZZZ", "Two routes");
  ASSERT_NE(box_.file("fwd/u_db0par.qxf").find("DL3ZZ/"), std::string::npos);
  ASSERT_NE(box_.file("fwd/u_db0abc.qxf").find("DL3ZZ/"), std::string::npos);

  // Both sessions are offered the message before either has sent it.
  Conn a, b;
  login(a, "db0par");
  size_t from_a = a.got.size();
  a.line("FF");
  ASSERT_EQ(qbtest::fbb_box_proposals(a, from_a).size(), 1u) << a.got;
  login(b, "db0abc");
  size_t from_b = b.got.size();
  b.line("FF");
  ASSERT_EQ(qbtest::fbb_box_proposals(b, from_b).size(), 1u) << b.got;
  from_a = a.got.size();
  a.line("FS +");
  ASSERT_TRUE(plain_message(a, from_a)) << a.got;
  // The first turn is not settled yet: the second session must wait.
  from_b = b.got.size();
  b.line("FS +");
  EXPECT_FALSE(plain_message(b, from_b, 3000)) << b.got.substr(from_b);
  // The first partner settles its turn: the message is forwarded.
  a.line("FF");
  ASSERT_TRUE(a.wait_text("FQ\r\n", 20000)) << a.got;
  EXPECT_TRUE(b.wait_text("*** msg is erased\r\n", 20000)) << b.got;
  EXPECT_TRUE(b.wait_text("*** FBB forwarding error\r\n")) << b.got;
  EXPECT_EQ(b.got.find("Text of Two routes", from_b), std::string::npos) << b.got.substr(from_b);
  b.wait_closed(15000);
}

TEST_F(FbbAnswers, NothingToSendWaitsForNewMailUnlessOptionU) {
  start("DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR\r\n WW -U\r\nDB0ABC AAAAAAAAAAAAAAAAAAAAAAAA DB0ABC\r\n DB0ZZZ\r\n");
  struct Case {
    const char* call;
    bool waits;
  } cases[] = {{"db0par", false}, {"db0abc", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    Conn p;
    login(p, c.call);
    size_t from = p.got.size();
    p.line("FF");
    if (!c.waits) {
      EXPECT_TRUE(p.wait_text("FQ\r\n", 10000)) << p.got;
      EXPECT_EQ(p.got.find("F> ", from), std::string::npos) << p.got.substr(from);
      p.wait_closed(15000);
      continue;
    }
    // No "FQ" while it waits; a mail for the partner typed meanwhile goes
    // in the same session.
    EXPECT_FALSE(p.wait_text("FQ\r\n", 8000)) << p.got;
    qbtest::send_mail(port_, "SP DL9ME @ DB0ABC", "Came while waiting");
    std::vector<std::string> got = qbtest::fbb_box_proposals(p, from, 40000);
    ASSERT_EQ(got.size(), 1u) << p.got.substr(from);
    EXPECT_NE(got[0].find(" DL9ME "), std::string::npos) << got[0];
    p.line("FS -");
    p.line("FQ");
    p.wait_closed(15000);
  }
}

}  // namespace
