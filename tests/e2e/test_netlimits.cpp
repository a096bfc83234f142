// Limits of the network side through the real program: the telnet caps
// follow from the link channels and the task table, the login back-off
// follows the address (not the connection), and the network addresses in
// USERS are shown to the sysop only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

// Every line of a challenge on this password is answered by "aaaaa".
const char* const kSysopPassword = "aaaaaaaaaaaa";

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class NetLimits : public ::testing::Test {
 protected:
  void start(const std::string& extra = "") {
    std::ofstream(box_.home() + "/passwd.qxf") << kSysopPassword << "\n";
    port_ = qbtest::start_net_box(box_, {"dl1abc", "dl9sys"}, "Sesam42", extra);
  }
  void login(Conn& c, const char* call) {
    ASSERT_TRUE(c.open(port_));
    ASSERT_TRUE(c.wait_text("login: ")) << c.got;
    c.line(call);
    ASSERT_TRUE(c.wait_text("password: ")) << c.got;
    c.line("Sesam42");
    ASSERT_TRUE(c.wait_text("-->")) << c.got;
  }
  std::string run(Conn& c, const std::string& command) {
    size_t start = c.got.size();
    size_t prompts = c.occurrences("-->");
    c.line(command);
    EXPECT_TRUE(c.wait_text("-->", 15000, prompts + 1)) << command << "\n" << c.got.substr(start);
    return c.got.substr(start);
  }
  // One wrong password on an open connection at its login prompt; returns
  // the seconds until "login incorrect" came.
  double fail_once(Conn& c, size_t nth) {
    EXPECT_TRUE(c.wait_text("login: ", 40000, nth)) << c.got;
    c.line("DL1ABC");
    EXPECT_TRUE(c.wait_text("password: ", 15000, nth)) << c.got;
    auto t = std::chrono::steady_clock::now();
    c.line("wrong" + std::to_string(nth));
    EXPECT_TRUE(c.wait_text("login incorrect\r\n", 60000, nth)) << c.got;
    return seconds_since(t);
  }
  std::string logs() { return box_.file("trace/syslog.qxf") + box_.output(); }
  BoxProcess box_;
  int port_ = 0;
};

TEST_F(NetLimits, UsersShowsNetworkAddressesToTheSysopOnly) {
  start();
  Conn user, sysop;
  login(user, "dl1abc");
  login(sysop, "dl9sys");
  std::string seen = run(user, "USERS");
  EXPECT_NE(seen.find("DL1ABC  via TCP/IP"), std::string::npos) << seen;
  EXPECT_NE(seen.find("DL9SYS  via TCP/IP"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("127.0.0.1"), std::string::npos) << seen;

  sysop.line("SYSOP");
  ASSERT_TRUE(sysop.wait_text("DB0TST>")) << sysop.got;
  size_t prompts = sysop.occurrences("-->");
  sysop.line("aaaaa");
  ASSERT_TRUE(sysop.wait_text("-->", 15000, prompts + 1)) << sysop.got;
  seen = run(sysop, "USERS");
  EXPECT_NE(seen.find("DL1ABC  via TCP/IP [127.0.0.1:"), std::string::npos) << seen;
  EXPECT_NE(seen.find("DL9SYS  via TCP/IP [127.0.0.1:"), std::string::npos) << seen;
}

TEST_F(NetLimits, LoginBackOffFollowsTheAddressAcrossConnections) {
  start();
  {
    // Three failures end the first connection.
    Conn a;
    ASSERT_TRUE(a.open(port_));
    for (size_t i = 1; i <= 3; ++i) fail_once(a, i);
    EXPECT_TRUE(a.wait_closed(20000)) << a.got;
  }
  // A new connection of the same address does not start clean: its first
  // failure is the address's fourth, and its answer takes longer.
  Conn b;
  ASSERT_TRUE(b.open(port_));
  double fourth = fail_once(b, 1);
  EXPECT_GE(fourth, 3.5);
  // Another address has its own count.
  Conn other;
  ASSERT_TRUE(other.open(port_, "127.0.0.2"));
  double first_elsewhere = fail_once(other, 1);
  EXPECT_GE(first_elsewhere, 1.5);
  EXPECT_LT(first_elsewhere, fourth);

  // Every failure is in the box's log with the call and the address, the
  // passwords never are.
  std::string l = box_.file("trace/syslog.qxf");
  EXPECT_EQ(count_of(l, "login failed for DL1ABC from 127.0.0.1:"), 4u) << l;
  EXPECT_EQ(count_of(l, "login failed for DL1ABC from 127.0.0.2:"), 1u) << l;
  EXPECT_EQ(l.find("wrong"), std::string::npos) << l;
}

TEST_F(NetLimits, TelnetCapAboveTheTablesIsCutAndTheExcessRefused) {
  std::ofstream init(box_.home() + "/init.qxf");
  init << "boxcall DB0TST\r\nboxaddress DB0TST.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\ndisable 0\r\n";
  init.close();
  port_ = qbtest::free_port();
  ASSERT_TRUE(box_.start({"--headless", "--telnet", "127.0.0.1:" + std::to_string(port_), "--telnet-max", "1000",
                          "--telnet-per-address", "1000"}));
  ASSERT_TRUE(qbtest::wait_listening(port_)) << box_.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string out = box_.output();
  size_t at = out.find("--telnet-max 1000 is more than the box holds; ");
  ASSERT_NE(at, std::string::npos) << out;
  int cap = std::atoi(out.c_str() + at + std::strlen("--telnet-max 1000 is more than the box holds; "));
  ASSERT_GT(cap, 70);   // more than the old channel table held

  // Every connection up to the cap gets its prompt; the next one is told.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < cap; ++i) {
    conns.push_back(std::make_unique<Conn>());
    ASSERT_TRUE(conns.back()->open(port_)) << i;
  }
  for (int i = 0; i < cap; ++i) ASSERT_TRUE(conns[i]->wait_text("login: ", 30000)) << "connection " << i + 1;
  Conn excess;
  ASSERT_TRUE(excess.open(port_));
  EXPECT_TRUE(excess.wait_text("Too many connections, please try again later.")) << excess.got;
  EXPECT_TRUE(excess.wait_closed()) << excess.got;
}

}  // namespace
