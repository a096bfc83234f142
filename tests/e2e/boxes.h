// Several boxes of one test, each in its own home with its own calls,
// forward file and TCP partners: starting one, a user's mail typed over
// telnet, and waiting for messages to arrive.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/params.h"
#include "db/hadr.h"
#include "telnet_client.h"

namespace qbtest {

// Prepares a box's home, starts the box there and then drives it from outside as a telnet user.
// start_box writes the configuration files and sets the passwords before the process starts, and
// returns the port that send_mail and a test's own connections use. learn_box writes through the
// database code inside the test process, so it has to run before the box does. wait_messages polls
// a directory, and become_sysop needs a connection that is already logged in.
inline int start_box(BoxProcess& box, const std::string& call, const std::vector<std::string>& users,
              const std::string& fwd, const std::string& tcppart = "") {
  std::ofstream init(box.home() + "/init.qxf");
  init << "boxcall " << call << "\r\nboxaddress " << call << ".#BAY.DEU.EU\r\nsysopcall DL9SYS\r\ndisable 0\r\n"
       << "boxheader Testbox\r\nfwdtrace 1\r\n";
  init.close();
  std::ofstream tree(box.home() + "/bulletin.qxf");
  tree << "; boards\r\n;\r\ntech       30   1\r\n";
  tree.close();
  std::ofstream f(box.home() + "/fwd.qxf");
  f << fwd;
  f.close();
  if (!tcppart.empty()) {
    std::ofstream t(box.home() + "/tcppart.qxf");
    t << tcppart;
  }
  // Each password is set by a run of the binary that has ended before the box starts; send_mail
  // logs in with this same one.
  for (const std::string& u : users) {
    std::string cmd = "echo 'Sesam42' | '" + std::string(QB_BINARY) + "' --home '" + box.home() + "' --ttypw " + u +
                      " > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  int port = qbtest::free_port();
  EXPECT_TRUE(box.start({"--headless", "--telnet", "127.0.0.1:" + std::to_string(port)}));
  EXPECT_TRUE(qbtest::wait_listening(port)) << box.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return port;
}

inline void send_mail(int port, const std::string& line, const std::string& title) {
  Conn c;
  ASSERT_TRUE(c.open(port));
  ASSERT_TRUE(c.wait_text("login: ")) << c.got;
  c.line("dl1abc");
  ASSERT_TRUE(c.wait_text("password: ")) << c.got;
  c.line("Sesam42");
  ASSERT_TRUE(c.wait_text("Quarbox V1.06b51 (")) << c.got;
  c.line(line);
  // The second character of the command picks the dialogue: after "SB ..." the box is expected to
  // ask for the text at once, and `title` is then sent only as part of the body.
  if (line[1] == 'B') {
    ASSERT_TRUE(c.wait_text("Enter the text")) << c.got;
  } else {
    ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
    c.line(title);
  }
  c.line("Text of " + title);
  c.line("/EX");
  ASSERT_TRUE(c.wait_text("saved.")) << c.got;
  c.line("QUIT");
  c.wait_closed(5000);
}

// `n` is a total that includes messages already there. 3 seconds make 30 looks 100 ms apart; 0
// seconds return false without a look.
inline bool wait_messages(const std::string& dir, size_t n, int seconds) {
  for (int i = 0; i < seconds * 10; i++) {
    if (qbtest::messages_in(dir).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Writes one H-address record into a home before the box starts (a box
// heard of: its address, and the date of its last header when given).
inline void learn_box(const std::string& home, const char* call, const char* address, int64_t headerdate = 0) {
  char* cwd = get_current_dir_name();
  // hadr_open takes no path, so the home becomes the working directory, for the whole process
  // until the chdir back below.
  ASSERT_EQ(chdir(home.c_str()), 0);
  qb::param_defaults();
  qb::params.hadrstore = 2;
  std::snprintf(qb::params.boxcall, sizeof qb::params.boxcall, "DB0TST");
  std::snprintf(qb::params.boxaddress, sizeof qb::params.boxaddress, "DB0TST.#BAY.DEU.EU");
  qb::hadr_reset_first_open();
  ASSERT_TRUE(qb::hadr_open());
  qb::hadr_t r;
  uint32_t n = qb::hadr_lookup(call, r, 1);
  ASSERT_NE(n, 0u);
  std::snprintf(r.address, sizeof r.address, "%s", address);
  r.headerdate = static_cast<int32_t>(headerdate);
  EXPECT_TRUE(qb::hadr_write(n, r));
  qb::hadr_close();
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
}

// Sysop rights over telnet: the VORKAN answer to the SYSOP challenge.
inline void become_sysop(Conn& c, const std::string& boxcall, const std::string& pw = "Geheimnis4711Sysop") {
  size_t before = c.got.size();
  c.line("SYSOP");
  std::regex re(boxcall + ">  ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)");
  std::smatch m;
  // m keeps iterators into this string, so it has to outlive the loop and stay unchanged while m
  // is read.
  std::string tail;
  for (int i = 0; i < 100; i++) {
    tail = c.got.substr(before);
    if (std::regex_search(tail, m, re)) break;
    c.wait_text("\x7f\x7f", 100);
  }
  ASSERT_TRUE(std::regex_search(tail, m, re)) << tail;
  std::string a;
  // The numbers are 1-based positions in the password: 1 5 10 14 18 with the default one give
  // "Gi4Sp".
  for (int i = 1; i <= 5; ++i) a += pw[size_t(std::stoi(m[i])) - 1];
  c.line(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace qbtest
