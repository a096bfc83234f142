// Two boxes on loopback TCP: box A calls box B (a TCP partner with the
// telnet login dialogue), both exchange mail in the ASCII protocol: a
// personal mail and a bulletin go from A to B, a personal mail waiting on B
// comes back to A. The TCP login password never reaches a trace or a log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "boxes.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;
using qbtest::send_mail;
using qbtest::start_box;
using qbtest::wait_messages;
using qbtest::become_sysop;

namespace {

const char* const A_FWD = "DB0BBB AAAAAAAAAAAAAAAAAAAAAAAA DB0BBB\r\n WW\r\n";
const char* const B_FWD = "DB0AAA AAAAAAAAAAAAAAAAAAAAAAAA\r\n WW\r\n";

std::string tcppart_for(int port) { return "DB0BBB 127.0.0.1 " + std::to_string(port) + " db0aaa Sesam42\r\n"; }

// Queueing on A starts the call at once; B stores both messages; the
// entries leave A's queues as B acknowledges them.
TEST(TwoBoxes, MailGoesFromAToBOverTcp) {
  BoxProcess a, b;
  int port_b = start_box(b, "DB0BBB", {"dl1abc", "db0aaa"}, B_FWD);
  int port_a = start_box(a, "DB0AAA", {"dl1abc"}, A_FWD, tcppart_for(port_b));
  send_mail(port_a, "SB TECH @ WW $TWOBOX01 News for B", "the bulletin");
  send_mail(port_a, "SP DL9ME @ DB0BBB", "Hello B");

  EXPECT_TRUE(wait_messages(b.home() + "/user/dl9me", 1, 60))
      << a.file("trace/t_db0bbb.qxf") << "\n----\n" << b.file("trace/t_db0aaa.qxf");
  EXPECT_TRUE(wait_messages(b.home() + "/info/tech", 1, 60)) << a.output();
  auto mails = qbtest::messages_in(b.home() + "/user/dl9me");
  ASSERT_EQ(mails.size(), 1u);
  std::string text = b.file("user/dl9me/" + mails[0]);
  EXPECT_NE(text.find("Text of Hello B"), std::string::npos) << text;
  EXPECT_NE(text.find("@:DB0AAA.#BAY.DEU.EU"), std::string::npos) << text;   // A's R: line
  auto tech = qbtest::messages_in(b.home() + "/info/tech");
  ASSERT_EQ(tech.size(), 1u);
  EXPECT_NE(b.file("info/tech/" + tech[0]).find("$TWOBOX01"), std::string::npos);
  for (int i = 0; i < 100 && (a.exists("fwd/u_db0bbb.qxf") || a.exists("fwd/i_db0bbb.qxf")); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(a.exists("fwd/u_db0bbb.qxf"));
  EXPECT_FALSE(a.exists("fwd/i_db0bbb.qxf"));
  // The TCP login password is in no trace, log or output.
  for (const char* f : {"trace/t_db0bbb.qxf", "trace/syslog.qxf"})
    EXPECT_EQ(a.file(f).find("Sesam42"), std::string::npos) << f;
  EXPECT_EQ(a.output().find("Sesam42"), std::string::npos);
  EXPECT_NE(a.file("trace/t_db0bbb.qxf").find("[FBB Fwd outgoing connection]"), std::string::npos)
      << a.file("trace/t_db0bbb.qxf");
  EXPECT_NE(a.file("trace/t_db0bbb.qxf").find("S [Quarbox-1.06b51-AB1D1FHMRW$]"), std::string::npos);
  // The file of TCP partners is private.
  struct stat st;
  ASSERT_EQ(::stat((a.home() + "/tcppart.qxf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// SF by the sysop of A with nothing to send: A hands the turn over at once
// ("FF") and B's waiting mail comes back; A hands the turn over again.
TEST(TwoBoxes, SfFetchesWhatWaitsOnThePartner) {
  BoxProcess a, b;
  int port_b = start_box(b, "DB0BBB", {"dl1abc", "db0aaa"}, B_FWD);
  send_mail(port_b, "SP N5XYZ @ DB0AAA", "Back to A");
  ASSERT_TRUE(b.exists("fwd/u_db0aaa.qxf"));
  std::ofstream pw(a.home() + "/passwd.qxf");
  pw << "Geheimnis4711Sysop\r\nmd2pass\r\nmd5pass\r\n";
  pw.close();
  int port_a = start_box(a, "DB0AAA", {"dl1abc"}, A_FWD, tcppart_for(port_b));
  Conn op;
  ASSERT_TRUE(op.open(port_a));
  ASSERT_TRUE(op.wait_text("login: "));
  op.line("dl1abc");
  ASSERT_TRUE(op.wait_text("password: "));
  op.line("Sesam42");
  ASSERT_TRUE(op.wait_text("Quarbox V1.06b51 (")) << op.got;
  op.line("SF DB0BBB");
  ASSERT_TRUE(op.wait_text("Only sysops can start forward.")) << op.got;
  become_sysop(op, "DB0AAA");
  op.line("SF DB0XYZ");
  ASSERT_TRUE(op.wait_text("Syntax: SF <adjacent bbs call>")) << op.got;
  op.line("SF DB0BBB");
  ASSERT_TRUE(op.wait_text("Starting forward to DB0BBB.")) << op.got;
  EXPECT_TRUE(wait_messages(a.home() + "/user/n5xyz", 1, 60))
      << a.file("trace/t_db0bbb.qxf") << "\n----\n" << b.file("trace/t_db0aaa.qxf") << b.output();
  auto back = qbtest::messages_in(a.home() + "/user/n5xyz");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(a.file("user/n5xyz/" + back[0]).find("Text of Back to A"), std::string::npos);
  EXPECT_TRUE(a.wait_for_file_text("trace/t_db0bbb.qxf", "S FS +", 30)) << a.file("trace/t_db0bbb.qxf");
  EXPECT_TRUE(a.wait_for_file_text("trace/t_db0bbb.qxf", "[end of mail]", 30)) << a.file("trace/t_db0bbb.qxf");
  auto passed_again = [&] {
    std::string t = a.file("trace/t_db0bbb.qxf");
    size_t end = t.find("[end of mail]");
    return end != std::string::npos && t.find("S FF", end) != std::string::npos;
  };
  for (int i = 0; i < 100 && !passed_again(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string t = a.file("trace/t_db0bbb.qxf");
  EXPECT_NE(t.find("S FF", t.find("[end of mail]")), std::string::npos) << t;
  for (int i = 0; i < 100 && b.exists("fwd/u_db0aaa.qxf"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(b.exists("fwd/u_db0aaa.qxf"));
}

}  // namespace
