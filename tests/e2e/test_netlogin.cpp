// Network login of the real program over real sockets: a callsign with a
// TTY password set by --ttypw logs in; wrong passwords, unknown calls and
// the third failure are answered the same way; nothing typed is logged and
// no user record is created before a password matched.
#include <arpa/inet.h>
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

#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

class NetLogin : public ::testing::Test {
 protected:
  void SetUp() override { port_ = qbtest::start_net_box(box_, {"dl1abc"}, "Sesam42"); }
  long user_file_size() {
    struct stat st{};
    return ::stat((box_.home() + "/users4.qxf").c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }
  std::string logs() {
    return box_.file("trace/syslog.qxf") + box_.file("trace/cmdlog.qxf") + box_.file("trace/pwlog.qxf") +
           box_.output();
  }
  BoxProcess box_;
  int port_ = 0;
};

TEST_F(NetLogin, TtyPasswordIsStoredInPrivateFiles) {
  struct stat st{};
  ASSERT_EQ(::stat((box_.home() + "/users4.qxf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 2 * 640);
}

TEST_F(NetLogin, RightPasswordGivesASession) {
  Conn c;
  ASSERT_TRUE(c.open(port_));
  ASSERT_TRUE(c.wait_text("login: ")) << c.got;
  c.line("dl1abc");
  ASSERT_TRUE(c.wait_text("password: ")) << c.got;
  c.line("Sesam42");
  ASSERT_TRUE(c.wait_text("Quarbox V1.06b51 (Linux)")) << c.got;
  c.line("WHOAMI");
  ASSERT_TRUE(c.wait_text("You are (DL1ABC).")) << c.got;
  c.line("USERS");
  ASSERT_TRUE(c.wait_text("DL1ABC  via TCP/IP\r\n")) << c.got;   // the address is for the sysop
  c.line("SYSOP");   // no sysop rights without a password check
  c.line("QUIT");
  EXPECT_TRUE(c.wait_closed()) << c.got;
  EXPECT_EQ(c.got.find("Sesam42"), std::string::npos);   // never echoed
  EXPECT_EQ(logs().find("Sesam42"), std::string::npos);
}

TEST_F(NetLogin, WrongPasswordAndUnknownCallAnswerAlike) {
  long before = user_file_size();
  Conn c;
  ASSERT_TRUE(c.open(port_));
  ASSERT_TRUE(c.wait_text("login: "));
  c.line("DL1ABC");
  ASSERT_TRUE(c.wait_text("password: "));
  c.line("wrong1");
  ASSERT_TRUE(c.wait_text("login incorrect\r\n")) << c.got;
  ASSERT_TRUE(c.wait_text("login: ", 15000, 2));
  c.line("DL7ZZZ");   // a valid call without a user record
  ASSERT_TRUE(c.wait_text("password: ", 15000, 2));
  c.line("Sesam42");
  ASSERT_TRUE(c.wait_text("login incorrect\r\n", 15000, 2)) << c.got;
  ASSERT_TRUE(c.wait_text("login: ", 15000, 3));
  c.line("no call!");
  ASSERT_TRUE(c.wait_text("password: ", 15000, 3));
  c.line("x");
  ASSERT_TRUE(c.wait_text("login incorrect\r\n", 20000, 3)) << c.got;
  // The third failure ends the connection without a fourth prompt.
  EXPECT_TRUE(c.wait_closed(20000)) << c.got;
  EXPECT_EQ(c.occurrences("login: "), 3u);
  EXPECT_EQ(user_file_size(), before);   // no record for DL7ZZZ
  // Each failure is logged with the call tried (when it is one) and the
  // address; passwords and other typed text never are.
  std::string l = logs();
  for (const char* typed : {"wrong1", "Sesam42", "no call!"}) EXPECT_EQ(l.find(typed), std::string::npos) << typed;
  EXPECT_NE(l.find("login failed for DL1ABC from 127.0.0.1:"), std::string::npos) << l;
  EXPECT_NE(l.find("login failed for DL7ZZZ from 127.0.0.1:"), std::string::npos) << l;
  EXPECT_NE(l.find("login failed for (no callsign) from 127.0.0.1:"), std::string::npos) << l;
}

}  // namespace
