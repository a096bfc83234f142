// Talk, WALL and convers between two network sessions of the real program.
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

class TalkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream init(box_.home() + "/init.qxf");
    init << "boxcall DB0TST\r\nboxaddress DB0TST.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\ndisable 0\r\n";
    init.close();
    for (const char* call : {"dl1abc", "dl2xyz"}) {
      std::string cmd = "echo 'Sesam42' | '" + std::string(QB_BINARY) + "' --home '" + box_.home() +
                        "' --ttypw " + call + " > '" + box_.home() + "/ttypw.out' 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << qbtest::slurp(box_.home() + "/ttypw.out");
    }
    port_ = qbtest::free_port();
    ASSERT_TRUE(box_.start({"--headless", "--telnet", "127.0.0.1:" + std::to_string(port_)}));
    ASSERT_TRUE(wait_listening(port_)) << box_.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  void login(Conn& c, const char* call) {
    ASSERT_TRUE(c.open(port_));
    ASSERT_TRUE(c.wait_text("login: ")) << c.got;
    c.line(call);
    ASSERT_TRUE(c.wait_text("password: ")) << c.got;
    c.line("Sesam42");
    ASSERT_TRUE(c.wait_text("Quarbox V1.06b51 (DOS)")) << c.got;
    c.line("WHOAMI");
    ASSERT_TRUE(c.wait_text("You are")) << c.got;
  }
  BoxProcess box_;
  int port_ = 0;
};

TEST_F(TalkE2E, TalkWallAndConvers) {
  Conn a, b;
  login(a, "DL1ABC");
  login(b, "DL2XYZ");
  a.line("TALK DL2XYZ hello there");
  ASSERT_TRUE(b.wait_text("*DL1ABC*: hello there")) << b.got;
  a.line("TALK DL7NOB hi");
  ASSERT_TRUE(a.wait_text("*** DL7NOB: user not logged on.")) << a.got;
  b.line("WALL to everybody");
  ASSERT_TRUE(a.wait_text("*DL2XYZ*: to everybody")) << a.got;
  EXPECT_EQ(b.got.find("*DL2XYZ*: to everybody"), std::string::npos);   // never the sender
  a.line("CONVERS DL2XYZ");
  ASSERT_TRUE(a.wait_text("CONVERS with DL2XYZ")) << a.got;
  a.line("first line in convers");
  ASSERT_TRUE(b.wait_text("*DL1ABC*: first line in convers")) << b.got;
  b.line("TALK DL1ABC answer");
  ASSERT_TRUE(a.wait_text("*DL2XYZ*: answer")) << a.got;   // shown inside the conversation
  a.line("/x");
  ASSERT_TRUE(a.wait_text("/Quit /Bye /User /Who /Talk /Msg /Chat /Send !<cmd>")) << a.got;
  a.line("!QUIT");   // refused in convers
  ASSERT_TRUE(a.wait_text("Unknown or not allowed command: QUIT")) << a.got;
  a.line("/q");
  ASSERT_TRUE(a.wait_text("CONVERS ended.")) << a.got;
  a.line("WHOAMI");
  ASSERT_TRUE(a.wait_text("You are", 15000, 2)) << a.got;
  a.line("QUIT");
  b.line("QUIT");
  EXPECT_TRUE(a.wait_closed());
  EXPECT_TRUE(b.wait_closed());
}

}  // namespace
