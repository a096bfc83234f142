// What a session tells its user matches what was stored: a setting the box
// refused or could not keep is not reported as done.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "boxes.h"
#include "core/timefmt.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;
using qbtest::console;

namespace {

TEST(SessionResults, HomeBbsOlderThanTheStoredOneIsNotReportedAsSet) {
  BoxProcess box;
  qbtest::start_net_box(box, {}, "Sesam42");
  std::string out = console(box, "DL9SYS\nMYBBS DB0AAA.#BAY.DEU.EU\nQUIT\n");
  ASSERT_NE(out.find("Home BBS set to DB0AAA.#BAY.DEU.EU."), std::string::npos) << out;
  // A change dated 1970 is older than the one just stored: the record keeps
  // DB0AAA, and the user is told so instead of "set" and "announced".
  out = console(box, "DL9SYS\nMYBBS DB0BBB.#BAY.DEU.EU 1000\nALTER FORWARD\nQUIT\n");
  EXPECT_NE(out.find("Home BBS not changed."), std::string::npos) << out;
  EXPECT_EQ(out.find("Home BBS set to DB0BBB"), std::string::npos) << out;
  EXPECT_EQ(out.find("The change is announced"), std::string::npos) << out;
  EXPECT_NE(out.find("Your home BBS is DB0AAA.#BAY.DEU.EU."), std::string::npos) << out;
}

// The help index is built while the box may write only 16 bytes into a file
// (its file-size limit lowered from outside; started with the signal of that
// limit ignored, so a write past it just fails). The cut index must not stay
// behind looking valid: once the limit is lifted the topic is found.
TEST(SessionResults, AHelpIndexThatCannotBeWrittenIsBuiltAgain) {
  BoxProcess box;
  auto old = std::signal(SIGXFSZ, SIG_IGN);   // inherited by the box
  int port = qbtest::start_net_box(box, {"dl1abc"}, "Sesam42");
  std::signal(SIGXFSZ, old);
  ::mkdir((box.home() + "/msg").c_str(), 0755);
  std::ofstream(box.home() + "/msg/help.gb") << "\\\\HELP\nGeneral help.\n\\\\LIST\nListing.\n"
                                                "\\\\READ\nReading messages.\n";
  Conn c;
  ASSERT_TRUE(c.open(port));
  ASSERT_TRUE(c.wait_text("login: ")) << c.got;
  c.line("dl1abc");
  ASSERT_TRUE(c.wait_text("password: ")) << c.got;
  c.line("Sesam42");
  ASSERT_TRUE(c.wait_text("-->")) << c.got;
  ASSERT_TRUE(box.limit_file_size(16));
  size_t from = c.got.size();
  size_t prompts = c.occurrences("-->");
  c.line("HELP READ");
  bool answered = c.wait_text("-->", 15000, prompts + 1);
  ASSERT_TRUE(box.limit_file_size(RLIM_INFINITY));
  ASSERT_TRUE(answered) << c.got.substr(from);
  EXPECT_EQ(c.got.find("Reading messages.", from), std::string::npos) << c.got.substr(from);
  EXPECT_FALSE(box.exists("msg/helpidx.gb")) << box.file("msg/helpidx.gb");
  from = c.got.size();
  prompts = c.occurrences("-->");
  c.line("HELP READ");
  ASSERT_TRUE(c.wait_text("-->", 15000, prompts + 1)) << c.got.substr(from);
  EXPECT_NE(c.got.find("Reading messages.", from), std::string::npos) << c.got.substr(from);
}

// TELL goes out as generated mail of the box, through a file and an import
// task. When that file cannot be written in full (the box's file-size limit
// lowered from outside while the command runs) the user is told that nothing
// was sent, and no cut mail is sent later.
TEST(SessionResults, ATellWhoseMailCannotBeWrittenIsNotReportedAsSaved) {
  BoxProcess box;
  std::ofstream fwd(box.home() + "/fwd.qxf");
  fwd << "DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR\r\n WW\r\n";
  fwd.close();
  qbtest::learn_box(box.home(), "DB0PAR", "DB0PAR.#BAY.DEU.EU", qb::utcnow() - 3600);
  auto old = std::signal(SIGXFSZ, SIG_IGN);   // inherited by the box
  int port = qbtest::start_net_box(box, {"dl1abc"}, "Sesam42", "boxheader Testbox\r\ntellmode 2\r\n");
  std::signal(SIGXFSZ, old);
  Conn c;
  ASSERT_TRUE(qbtest::net_login(c, port, "dl1abc", "Sesam42")) << c.got;
  size_t prompts = c.occurrences("-->");
  c.line("TELL DB0PAR DIR");
  ASSERT_TRUE(c.wait_text("-->", 15000, prompts + 1)) << c.got;
  ASSERT_NE(c.got.find("saved."), std::string::npos) << c.got;
  for (int i = 0; i < 100 && qbtest::messages_in(box.home() + "/info/t").size() < 1; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(qbtest::messages_in(box.home() + "/info/t").size(), 1u) << box.file("trace/syslog.qxf");
  size_t from = c.got.size();
  prompts = c.occurrences("-->");
  ASSERT_TRUE(box.limit_file_size(16));
  c.line("TELL DB0PAR VERSION");
  bool answered = c.wait_text("-->", 15000, prompts + 1);
  ASSERT_TRUE(box.limit_file_size(RLIM_INFINITY));
  ASSERT_TRUE(answered) << c.got.substr(from);
  std::string out = c.got.substr(from);
  EXPECT_NE(out.find("TELL not sent to DB0PAR."), std::string::npos) << out;
  EXPECT_EQ(out.find("saved."), std::string::npos) << out;
  // Nothing of it is sent afterwards, and no file waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(qbtest::messages_in(box.home() + "/info/t").size(), 1u);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(box.home() + "/temp", ec))
    EXPECT_NE(e.path().extension(), ".gen") << e.path();
}

}  // namespace
