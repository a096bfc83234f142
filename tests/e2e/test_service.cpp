// What a box run as a service must give its host: files that hold mail or
// secrets closed to other local accounts, and a home directory of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;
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
  ASSERT_TRUE(c.open(port));
  ASSERT_TRUE(c.wait_text("login: ")) << c.got;
  c.line("dl1abc");
  ASSERT_TRUE(c.wait_text("password: ")) << c.got;
  c.line("Sesam42");
  ASSERT_TRUE(c.wait_text(">")) << c.got;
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

}  // namespace
