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
  // Reads until the text appears count times (or the connection closes).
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
  bool wait_closed(int ms = 15000) {
    wait_text("\x01never\x01", ms);
    return closed;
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

class NetLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream init(box_.home() + "/init.qxf");
    init << "boxcall DB0TST\r\nboxaddress DB0TST.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\ndisable 0\r\n";
    init.close();
    std::string cmd = "echo 'Sesam42' | '" + std::string(QB_BINARY) + "' --home '" + box_.home() +
                      "' --ttypw dl1abc > '" + box_.home() + "/ttypw.out' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << qbtest::slurp(box_.home() + "/ttypw.out");
    ::unlink((box_.home() + "/ttypw.out").c_str());
    port_ = qbtest::free_port();
    ASSERT_TRUE(box_.start({"--headless", "--telnet", "127.0.0.1:" + std::to_string(port_)}));
    ASSERT_TRUE(wait_listening(port_)) << box_.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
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
  ASSERT_TRUE(c.wait_text("Quarbox V1.06b51 (DOS)")) << c.got;
  c.line("WHOAMI");
  ASSERT_TRUE(c.wait_text("You are (DL1ABC).")) << c.got;
  c.line("USERS");
  ASSERT_TRUE(c.wait_text("via TCP/IP [127.0.0.1:")) << c.got;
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
  std::string l = logs();
  for (const char* typed : {"wrong1", "DL7ZZZ", "no call!"}) EXPECT_EQ(l.find(typed), std::string::npos) << typed;
}

}  // namespace
