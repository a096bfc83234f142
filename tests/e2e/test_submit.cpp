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

#include "box_process.h"

using qbtest::BoxProcess;

namespace {

struct Conn {
  int fd = -1;
  std::string got;
  bool closed = false;
  bool open(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void line(const std::string& s) {
    std::string l = s + "\r\n";
    ::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
  }
  bool wait_text(const std::string& t, int ms = 15000, size_t count = 1) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (occurrences(t) >= count) return true;
      if (closed || std::chrono::steady_clock::now() >= end) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) closed = true;
      else got.append(buf, static_cast<size_t>(n));
    }
  }
  size_t occurrences(const std::string& t) const {
    size_t n = 0;
    for (size_t p = got.find(t); p != std::string::npos; p = got.find(t, p + 1)) n++;
    return n;
  }
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

bool wait_listening(int port) {
  for (int i = 0; i < 200; ++i) {
    Conn probe;
    if (probe.open(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<std::string> messages_in(const std::string& dir) {
  std::vector<std::string> v;
  DIR* d = opendir(dir.c_str());
  if (!d) return v;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name).size() == 7 && e->d_name[0] != '.') v.push_back(e->d_name);
  closedir(d);
  return v;
}

class Submit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream init(box_.home() + "/init.qxf");
    init << "boxcall DB0TST\r\nboxaddress DB0TST.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\ndisable 0\r\n"
            "boxheader Testbox\r\nltquery 1\r\n";
    init.close();
    std::ofstream tree(box_.home() + "/bulletin.qxf");
    tree << "; boards\r\n;\r\ntech       30   1\r\n";
    tree.close();
    for (const char* call : {"dl1abc", "dl9me"}) {
      std::string cmd = "echo 'Sesam42' | '" + std::string(QB_BINARY) + "' --home '" + box_.home() + "' --ttypw " +
                        call + " > '" + box_.home() + "/ttypw.out' 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << qbtest::slurp(box_.home() + "/ttypw.out");
    }
    ::unlink((box_.home() + "/ttypw.out").c_str());
    port_ = qbtest::free_port();
    ASSERT_TRUE(box_.start({"--headless", "--telnet", "127.0.0.1:" + std::to_string(port_)}));
    ASSERT_TRUE(wait_listening(port_)) << box_.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Logs in and answers the first-login questions.
  void login(Conn& c, const char* call) {
    ASSERT_TRUE(c.open(port_));
    ASSERT_TRUE(c.wait_text("login: ")) << c.got;
    c.line(call);
    ASSERT_TRUE(c.wait_text("password: ")) << c.got;
    c.line("Sesam42");
    ASSERT_TRUE(c.wait_text("Quarbox V1.06b51 (DOS)")) << c.got;
    prompt_ = c.occurrences(">");
  }
  std::string logs() { return box_.file("trace/syslog.qxf") + box_.output(); }
  BoxProcess box_;
  int port_ = 0;
  size_t prompt_ = 0;
};

std::vector<std::string> split_crlf(const std::string& text) {
  std::vector<std::string> v;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find("\r\n", p);
    if (e == std::string::npos) {
      v.push_back(text.substr(p));
      break;
    }
    v.push_back(text.substr(p, e - p));
    p = e + 2;
  }
  return v;
}

TEST_F(Submit, BulletinAndPersonalMailAreStoredAndTheAddresseeIsTold) {
  Conn me, emma;
  login(emma, "dl9me");
  login(me, "dl1abc");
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
  std::string text = box_.file("info/tech/" + tech[0]);
  auto lines = split_crlf(text);
  ASSERT_GE(lines.size(), 10u) << text;
  EXPECT_EQ(lines[0].substr(0, 14), "TECH < DL1ABC ");
  EXPECT_NE(lines[0].find("@WW "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("$TB1TEST      #000 030 %"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("|B!!!!!!!!!!!!!!! "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], std::string(168, '.'));
  EXPECT_EQ(lines[2], std::string(252, '.'));
  EXPECT_EQ(lines[3], "Antenna news");
  EXPECT_EQ(lines[4].substr(0, 2), "R:");
  EXPECT_NE(lines[4].find("z @:DB0TST.#BAY.DEU.EU [Testbox] QBOX1.06b51"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5], "From: DL1ABC @ DB0TST.#BAY.DEU.EU");
  EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), "Line one\r\nLine two\r\n");
  std::string index = box_.file("info/tech/list.qxf");
  ASSERT_EQ(index.size(), 128u);
  std::string upper = tech[0];
  for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(index.substr(0, 7), upper);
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
  for (int i = 0; i < 200 && !acked; i++) {
    acked = messages_in(box_.home() + "/user/dl1abc").size() == 1;
    if (!acked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(acked) << logs();
  auto back = messages_in(box_.home() + "/user/dl1abc");
  std::string ack = box_.file("user/dl1abc/" + back[0]);
  EXPECT_EQ(ack.substr(0, 14), "DL1ABC < DB0TS");
  EXPECT_NE(ack.find("|A!!!!"), std::string::npos) << ack;
  EXPECT_NE(ack.find("ACK:Hello Emma"), std::string::npos) << ack;
  EXPECT_NE(ack.find("DL9ME @ DB0TST.#BAY.DEU.EU acknowledged ("), std::string::npos) << ack;
  EXPECT_NE(ack.find("X-Info: This message was generated automatically"), std::string::npos) << ack;
}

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
  ASSERT_TRUE(me.wait_text("Enter the text", 15000, 2)) << me.got;
  me.line("half a message");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::close(me.fd);
  me.fd = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  Conn again;
  login(again, "dl1abc");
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
