// Shutdown of the real program: a session still open when SIGTERM comes is
// ended by the box, and its logout (user statistics, logbook line) is still
// written before the program exits, even though no radio link makes the
// shutdown wait.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

std::string logbook(const BoxProcess& box) {
  std::string all;
  if (DIR* d = opendir((box.home() + "/log").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') all += box.file(std::string("log/") + e->d_name);
    closedir(d);
  }
  return all;
}

TEST(Shutdown, OpenSessionIsLoggedOutBeforeTheProgramEnds) {
  BoxProcess box;
  int port = qbtest::start_net_box(box, {"dl1abc"}, "Sesam42");
  Conn c;
  ASSERT_TRUE(c.open(port));
  ASSERT_TRUE(c.wait_text("login: ")) << c.got;
  c.line("dl1abc");
  ASSERT_TRUE(c.wait_text("password: ")) << c.got;
  c.line("Sesam42");
  ASSERT_TRUE(c.wait_text("-->")) << c.got;
  c.line("DIR");
  ASSERT_TRUE(c.wait_text("-->", 15000, 2)) << c.got;
  box.signal(SIGTERM);
  EXPECT_TRUE(c.wait_text("Mailbox shutdown.")) << c.got;
  ASSERT_EQ(box.wait_exit(20), 0) << box.output();
  EXPECT_NE(logbook(box).find("DL1ABC"), std::string::npos) << box.output();
  EXPECT_EQ(box.output().find("LeakSanitizer"), std::string::npos) << box.output();
}

}  // namespace
