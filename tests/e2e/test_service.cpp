// What a box run as a service must give its host: files that hold mail or
// secrets closed to other local accounts, and a home directory of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;
using qbtest::console;
using qbtest::messages_in;

namespace {

mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Service, MailAndTheHomeAreClosedToOtherAccounts) {
  BoxProcess box;
  ::chmod(box.home().c_str(), 0755);
  int port = qbtest::start_net_box(box, {"dl1abc"}, "Sesam42");
  Conn c;
  ASSERT_TRUE(qbtest::net_login(c, port, "dl1abc", "Sesam42")) << c.got;
  c.line("SP DL1ABC @ DB0TST Private");
  ASSERT_TRUE(c.wait_text("Mail to DL1ABC @ DB0TST")) << c.got;
  c.line("Nobody else reads this.");
  c.line("/EX");
  ASSERT_TRUE(c.wait_text("saved.")) << c.got;

  EXPECT_EQ(mode_of(box.home()) & 07, 0u) << "home";
  auto mails = messages_in(box.home() + "/user/dl1abc");
  ASSERT_EQ(mails.size(), 1u);
  for (const std::string& f : {"user/dl1abc/" + mails[0], std::string("user/dl1abc/list.qxf"),
                               std::string("users4.qxf"), std::string("trace/syslog.qxf")})
    EXPECT_EQ(mode_of(box.home() + "/" + f) & 07, 0u) << f;
}

TEST(Service, ConsoleSocketGivesTheSysopAConsoleSession) {
  BoxProcess box;
  int port = qbtest::start_net_box(box, {"dl1abc"}, "Sesam42");
  EXPECT_EQ(mode_of(box.home() + "/console.sock") & 0777, 0600u);

  // A network user may not disable the box.
  Conn c;
  ASSERT_TRUE(qbtest::net_login(c, port, "dl1abc", "Sesam42")) << c.got;
  c.line("DISABLE");
  c.line("QUIT");
  ASSERT_TRUE(c.wait_text("Thank you")) << c.got;
  EXPECT_EQ(c.got.find("Box disabled"), std::string::npos) << c.got;

  // The console logs in with the sysop's call and has the console's rights.
  std::string out = console(box, "DL9SYS\nDISABLE\nQUIT\n");
  EXPECT_NE(out.find("login: "), std::string::npos) << out;
  EXPECT_NE(out.find("Box disabled"), std::string::npos) << out;
  EXPECT_NE(box.file("init.qxf").find("disable 1"), std::string::npos) << box.file("init.qxf");

  // Without a running box the console says so.
  box.signal(SIGTERM);
  EXPECT_EQ(box.wait_exit(), 0) << box.output();
  EXPECT_FALSE(box.exists("console.sock"));
  out = console(box, "DL9SYS\n");
  EXPECT_NE(out.find("no box answers"), std::string::npos) << out;
}

// Even with the socket file opened to everybody, another local account is
// not served.
TEST(Service, ConsoleSocketRefusesOtherAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  BoxProcess box;
  qbtest::start_net_box(box, {}, "Sesam42");
  std::string path = box.home() + "/console.sock";
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ::chmod(box.home().c_str(), 0755);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);   // the box closes at once, saying nothing
    _exit(n == 0 ? 0 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(box.wait_for_file_text("trace/syslog.qxf", "connection of user id 65534 refused"))
      << box.file("trace/syslog.qxf");
}

// The log lines a log watcher matches: connections, and failed and accepted
// logins with call and address, never the password.
TEST(Service, LoginsAndConnectionsGoToTheSystemLog) {
  BoxProcess box;
  std::string path = box.home() + "/syslog.sock";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::setenv("QB_SYSLOG_SOCKET", path.c_str(), 1);
  int port = qbtest::start_net_box(box, {"dl1abc"}, "Sesam42");
  ::unsetenv("QB_SYSLOG_SOCKET");

  Conn c;
  ASSERT_TRUE(c.open(port));
  ASSERT_TRUE(c.wait_text("login: ")) << c.got;
  c.line("dl1abc");
  ASSERT_TRUE(c.wait_text("password: ")) << c.got;
  c.line("Wrong99");
  ASSERT_TRUE(c.wait_text("login incorrect")) << c.got;
  ASSERT_TRUE(c.wait_text("login: ")) << c.got;
  c.line("Sesam42");   // the password at the call prompt: never logged
  ASSERT_TRUE(c.wait_text("password: ")) << c.got;
  c.line("x");
  ASSERT_TRUE(c.wait_text("login incorrect")) << c.got;
  ASSERT_TRUE(c.wait_text("login: ")) << c.got;
  c.line("dl1abc");
  ASSERT_TRUE(c.wait_text("password: ")) << c.got;
  c.line("Sesam42");
  ASSERT_TRUE(c.wait_text(">")) << c.got;

  std::string all;
  for (int i = 0; i < 100 && all.find("login accepted") == std::string::npos; i++) {
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) all.append(buf, size_t(n)).append("\n");
    else ::usleep(50000);
  }
  ::close(fd);
  std::string peer = "from 127.0.0.1 port ";
  EXPECT_NE(all.find("<30>"), std::string::npos) << all;
  EXPECT_NE(all.find("quarbox["), std::string::npos) << all;
  EXPECT_NE(all.find(": connection " + peer), std::string::npos) << all;
  EXPECT_NE(all.find("<36>"), std::string::npos) << all;
  EXPECT_NE(all.find(": login failed for DL1ABC " + peer), std::string::npos) << all;
  EXPECT_NE(all.find(": login failed for (no callsign) " + peer), std::string::npos) << all;
  EXPECT_NE(all.find("<38>"), std::string::npos) << all;
  EXPECT_NE(all.find(": login accepted for DL1ABC " + peer), std::string::npos) << all;
  EXPECT_EQ(all.find("Sesam42"), std::string::npos) << all;
  EXPECT_EQ(all.find("Wrong99"), std::string::npos) << all;
}

}  // namespace
