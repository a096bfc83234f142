// Forwarding between two boxes by radio: box A on engine A, box B on engine
// B of the simulated channel, each the other's partner with the partner's
// call as the connect path (no TCP partner entry). A personal mail, a mail
// for a box beyond B and a bulletin wait on A, a personal mail for A waits
// on B; the sysop of A starts the forward with SF, A calls B over the air,
// and both sides store what the other sent in the FBB protocol. Then B's
// sysop starts the run over all partners and B calls A with a new mail.
// A mail with a binary part goes the same way, inside the compressed stream.
// QB_DUMP=1 prints both boxes' output, traces and engine logs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include "boxes.h"
#include "radio_kit.h"
#include "telnet_client.h"
#include "xfer_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;
using qbtest::RadioKit;

namespace {

const char* const kSysopPw = "Geheimnis4711Sysop";

// The partner is called only when asked (-D): the test decides when.
// A's partner also serves a region beyond it.
std::string fwd_file_for(const std::string& partner, const std::string& more = "") {
  return partner + " AAAAAAAAAAAAAAAAAAAAAAAA " + partner + "\r\n WW -D -U\r\n" + more;
}

class RadioForward : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = qbtest::radio_kit_missing();
    if (!missing.empty()) GTEST_SKIP() << "radio forward test skipped: " << missing;
    ASSERT_TRUE(kit_.start()) << qbtest::slurp(kit_.run_dir + "/start.out");
  }
  void TearDown() override {
    if (!HasFailure() && !std::getenv("QB_DUMP")) return;
    std::cerr << "--- box A\n" << a_.output() << "--- trace A\n" << a_.file("trace/t_db0bbb.qxf")
              << "--- box B\n" << b_.output() << "--- trace B\n" << b_.file("trace/t_db0aaa.qxf")
              << "--- engine A\n" << kit_.log('A') << "--- engine B\n" << kit_.log('B');
  }

  // A box with its own call on the radio, a telnet listener for the users
  // and the sysop, and the other box as its only partner.
  int start_box(BoxProcess& box, const std::string& call, const std::string& partner, int agw,
                const std::string& more_fwd = "") {
    std::ofstream init(box.home() + "/init.qxf");
    init << "boxcall " << call << "\r\nboxaddress " << call << ".#BAY.DEU.EU\r\nsysopcall DL9SYS\r\nmycall " << call
         << "\r\ndisable 0\r\nboxheader Testbox\r\nfwdtrace 1\r\n";
    init.close();
    std::ofstream tree(box.home() + "/bulletin.qxf");
    tree << "; boards\r\n;\r\ntech       30   1\r\n";
    tree.close();
    std::ofstream fwd(box.home() + "/fwd.qxf");
    fwd << fwd_file_for(partner, more_fwd);
    fwd.close();
    // No scheduled forward run: at its minutes both boxes would call each
    // other; the test starts every call itself.
    std::ofstream cron(box.home() + "/crontab.qxf");
    cron << ";minute   hour  day month weekday   command\n";
    cron.close();
    std::ofstream pw(box.home() + "/passwd.qxf");
    pw << kSysopPw << "\r\nmd2pass\r\nmd5pass\r\n";
    pw.close();
    std::string cmd = "echo 'Sesam42' | '" + std::string(QB_BINARY) + "' --home '" + box.home() +
                      "' --ttypw dl1abc > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    int port = qbtest::free_port();
    EXPECT_TRUE(box.start({"--headless", "--telnet", "127.0.0.1:" + std::to_string(port), "--agw",
                           std::to_string(agw)}));
    EXPECT_TRUE(qbtest::wait_listening(port)) << box.output();
    EXPECT_TRUE(wait_output(box, "agw: 127.0.0.1:" + std::to_string(agw) + " attached")) << box.output();
    return port;
  }

  static bool wait_output(const BoxProcess& box, const std::string& text, int ms = 20000) {
    for (int t = 0; t < ms; t += 100) {
      if (box.output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static void login(Conn& c, int port) {
    ASSERT_TRUE(c.open(port));
    ASSERT_TRUE(c.wait_text("login: ")) << c.got;
    c.line("dl1abc");
    ASSERT_TRUE(c.wait_text("password: ")) << c.got;
    c.line("Sesam42");
    ASSERT_TRUE(c.wait_text("Quarbox V1.06b51 (")) << c.got;
  }

  // A user of the box sends a mail over telnet; bulletins take their title
  // from the command line.
  static void send_mail(int port, const std::string& command, const std::string& title, const std::string& text) {
    Conn c;
    login(c, port);
    c.line(command);
    if (command[1] == 'B') {
      ASSERT_TRUE(c.wait_text("Enter the text")) << c.got;
    } else {
      ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
      c.line(title);
    }
    c.line(text);
    c.line("/EX");
    ASSERT_TRUE(c.wait_text("saved.")) << c.got;
    c.line("QUIT");
    c.wait_closed(5000);
  }

  // Sysop rights over telnet: the answer to the SYSOP challenge.
  static void become_sysop(Conn& c, const std::string& boxcall) { qbtest::become_sysop(c, boxcall, kSysopPw); }

  // The only message file in a board or mailbox directory, once it is there.
  static std::string one_message(const BoxProcess& box, const std::string& dir, int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
      auto m = qbtest::messages_in(box.home() + "/" + dir);
      if (!m.empty()) {
        EXPECT_EQ(m.size(), 1u) << dir;
        return box.file(dir + "/" + m[0]);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

  // The flags of a message as its file and its index line hold them.
  static std::string file_flags(const std::string& text) {
    size_t bar = text.find(" |");
    return bar == std::string::npos ? "" : text.substr(bar + 2, 6);
  }
  static std::string index_flags(const BoxProcess& box, const std::string& dir) {
    std::string list = box.file(dir + "/list.qxf");
    return list.size() >= 128 && list[60] == '|' ? list.substr(61, 6) : "";
  }

  static bool wait_gone(const BoxProcess& box, const std::string& rel, int seconds) {
    for (int i = 0; i < seconds * 10 && box.exists(rel); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !box.exists(rel);
  }

  RadioKit kit_;
  BoxProcess a_, b_;
};

}  // namespace

TEST_F(RadioForward, SfCallsThePartnerByRadioAndMailGoesBothWays) {
  int port_b = start_box(b_, "DB0BBB", "DB0AAA", kit_.b_agw);
  int port_a = start_box(a_, "DB0AAA", "DB0BBB", kit_.a_agw, " .#SAX.DEU.EU\r\n");
  ASSERT_FALSE(HasFailure());
  // The partner is no TCP partner: the box's sample file names nobody.
  std::regex tcp_entry("(^|\n)[ \t]*DB0(AAA|BBB)", std::regex::icase);
  EXPECT_FALSE(std::regex_search(a_.file("tcppart.qxf"), tcp_entry)) << a_.file("tcppart.qxf");
  EXPECT_FALSE(std::regex_search(b_.file("tcppart.qxf"), tcp_entry)) << b_.file("tcppart.qxf");
  send_mail(port_a, "SP DL9ME @ DB0BBB", "Personal by radio", "Text of the personal mail");
  send_mail(port_a, "SP DL8ON @ DB0CCC.#SAX.DEU.EU", "Onward by radio", "Text of the onward mail");
  send_mail(port_a, "SB TECH @ WW $RADIOFWD1 Bulletin by radio", "", "Text of the bulletin");
  send_mail(port_b, "SP N5XYZ @ DB0AAA", "Back to A by radio", "Text of the mail back");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(a_.exists("fwd/u_db0bbb.qxf"));
  ASSERT_NE(a_.file("fwd/u_db0bbb.qxf").find("DL8ON/"), std::string::npos) << a_.file("fwd/u_db0bbb.qxf");
  ASSERT_TRUE(a_.exists("fwd/i_db0bbb.qxf"));
  ASSERT_TRUE(b_.exists("fwd/u_db0aaa.qxf"));
  // Nothing moves before the sysop asks.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(qbtest::messages_in(b_.home() + "/user/dl9me").empty());

  Conn op;
  login(op, port_a);
  become_sysop(op, "DB0AAA");
  op.line("SF DB0BBB");
  ASSERT_TRUE(op.wait_text("Starting forward to DB0BBB.")) << op.got;

  // A to B: title, text and the routing line of A.
  std::string personal = one_message(b_, "user/dl9me", 60);
  ASSERT_FALSE(personal.empty());
  EXPECT_NE(personal.find("Personal by radio"), std::string::npos) << personal;
  EXPECT_NE(personal.find("Text of the personal mail"), std::string::npos) << personal;
  EXPECT_NE(personal.find("@:DB0AAA.#BAY.DEU.EU"), std::string::npos) << personal;
  std::string bulletin = one_message(b_, "info/tech", 30);
  ASSERT_FALSE(bulletin.empty());
  EXPECT_NE(bulletin.find("Bulletin by radio"), std::string::npos) << bulletin;
  EXPECT_NE(bulletin.find("Text of the bulletin"), std::string::npos) << bulletin;
  EXPECT_NE(bulletin.find("$RADIOFWD1"), std::string::npos) << bulletin;
  // B to A in the same session, after A's turn.
  std::string back = one_message(a_, "user/n5xyz", 60);
  ASSERT_FALSE(back.empty());
  EXPECT_NE(back.find("Back to A by radio"), std::string::npos) << back;
  EXPECT_NE(back.find("Text of the mail back"), std::string::npos) << back;
  EXPECT_NE(back.find("@:DB0BBB.#BAY.DEU.EU"), std::string::npos) << back;
  // Acknowledged entries leave the queues on both sides; A's trace shows
  // the radio call (the SSID of forward calls) and the end of the exchange.
  EXPECT_TRUE(wait_gone(a_, "fwd/u_db0bbb.qxf", 30)) << a_.file("fwd/u_db0bbb.qxf");
  EXPECT_TRUE(wait_gone(a_, "fwd/i_db0bbb.qxf", 30)) << a_.file("fwd/i_db0bbb.qxf");
  EXPECT_TRUE(wait_gone(b_, "fwd/u_db0aaa.qxf", 30)) << b_.file("fwd/u_db0aaa.qxf");
  // Both boxes speak FBB; with -U neither waits for new mail before "FQ".
  EXPECT_TRUE(a_.wait_for_file_text("trace/t_db0bbb.qxf", " FQ", 30)) << a_.file("trace/t_db0bbb.qxf");
  EXPECT_NE(a_.file("trace/t_db0bbb.qxf").find("[FBB Fwd outgoing connection]"), std::string::npos);
  EXPECT_NE(kit_.log('B').find("DB0AAA-8"), std::string::npos) << kit_.log('B');
  // A mail for a box beyond B reaches B; on A the flags written back after
  // the forward (count, erased) are in its index line as in its file.
  std::string onward = one_message(b_, "user/dl8on", 30);
  EXPECT_NE(onward.find("Text of the onward mail"), std::string::npos) << onward;
  auto kept = qbtest::messages_in(a_.home() + "/user/dl8on");
  ASSERT_EQ(kept.size(), 1u);
  std::string flags = file_flags(a_.file("user/dl8on/" + kept[0]));
  ASSERT_EQ(flags.size(), 6u);
  EXPECT_NE(flags[2], ' ') << flags;
  EXPECT_EQ(index_flags(a_, "user/dl8on"), flags);
  // Writing the flags back found the index (no file without a name).
  EXPECT_EQ(a_.output().find("fname empty"), std::string::npos) << a_.output();

  // The other way: B's sysop starts the run over all partners (the cron
  // job's run), and B calls A by radio with a new mail.
  // A call is made only while no session with the partner runs.
  ASSERT_TRUE(wait_output(b_, "mblogout: DB0AAA", 30000)) << b_.output();
  send_mail(port_b, "SP DL7XY @ DB0AAA", "Second by radio", "Text of the second mail");
  ASSERT_TRUE(b_.exists("fwd/u_db0aaa.qxf"));
  Conn opb;
  login(opb, port_b);
  become_sysop(opb, "DB0BBB");
  opb.line("SF ALL");
  ASSERT_TRUE(opb.wait_text("Starting forward to all partners.")) << opb.got;
  std::string second = one_message(a_, "user/dl7xy", 60);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second.find("Second by radio"), std::string::npos) << second;
  EXPECT_NE(second.find("Text of the second mail"), std::string::npos) << second;
  EXPECT_TRUE(wait_gone(b_, "fwd/u_db0aaa.qxf", 30)) << b_.file("fwd/u_db0aaa.qxf");
  EXPECT_TRUE(b_.wait_for_file_text("trace/t_db0aaa.qxf", "[FBB Fwd outgoing connection]", 30));
  EXPECT_NE(kit_.log('A').find("DB0BBB-8"), std::string::npos) << kit_.log('A');
}

// A mail with a binary part goes from A to B by radio inside the compressed
// stream; READ on B gives the part back byte for byte.
TEST_F(RadioForward, BinaryPartGoesByRadio) {
  int port_b = start_box(b_, "DB0BBB", "DB0AAA", kit_.b_agw);
  int port_a = start_box(a_, "DB0AAA", "DB0BBB", kit_.a_agw);
  ASSERT_FALSE(HasFailure());
  std::string data = "\r\n\r\r\n\n" + std::string(3, '\0') + "\xff\xff\r\xff";
  for (int i = 0; i < 256; i++) data += char(i);
  data += qbtest::random_bytes(3000, 31);
  {
    qbtest::XferConn c;
    ASSERT_TRUE(qbtest::login(c, port_a, "dl1abc", "Sesam42")) << c.got;
    c.line("SP DL1ABC @ DB0BBB");
    ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
    c.line("Picture by radio");
    ASSERT_TRUE(c.wait_text("Mail to")) << c.got;
    c.line("Text before the picture");
    ASSERT_TRUE(qbtest::autobin_upload(c, "radio.bin", data, qbtest::feed_crc(data))) << c.got.substr(c.pos);
    ASSERT_TRUE(c.wait_text("saved.")) << c.got.substr(c.pos);
    c.line("QUIT");
  }
  Conn op;
  login(op, port_a);
  become_sysop(op, "DB0AAA");
  op.line("SF DB0BBB");
  ASSERT_TRUE(op.wait_text("Starting forward to DB0BBB.")) << op.got;
  ASSERT_FALSE(one_message(b_, "user/dl1abc", 90).empty());
  EXPECT_NE(a_.file("trace/t_db0bbb.qxf").find("[mail header]"), std::string::npos);

  qbtest::XferConn r;
  ASSERT_TRUE(qbtest::login(r, port_b, "dl1abc", "Sesam42")) << r.got;
  r.line("READ DL1ABC 1");
  ASSERT_TRUE(r.wait_text("Text before the picture")) << r.got.substr(r.pos);
  qbtest::BinHeader h;
  ASSERT_TRUE(qbtest::read_bin_header(r, &h)) << r.got.substr(r.pos);
  EXPECT_EQ(h.length, long(data.size()));
  std::string back;
  ASSERT_TRUE(r.take(data.size(), &back));
  EXPECT_TRUE(back == data) << "binary part differs";
}
