// What a session tells its user matches what was stored: a setting the box
// refused or could not keep is not reported as done.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <string>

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
  auto limit_box = [&](rlim_t bytes) {
    struct rlimit r {};
    if (::prlimit(box.pid(), RLIMIT_FSIZE, nullptr, &r) != 0) return false;
    r.rlim_cur = bytes;
    return ::prlimit(box.pid(), RLIMIT_FSIZE, &r, nullptr) == 0;
  };
  ASSERT_TRUE(limit_box(16));
  size_t from = c.got.size();
  size_t prompts = c.occurrences("-->");
  c.line("HELP READ");
  bool answered = c.wait_text("-->", 15000, prompts + 1);
  ASSERT_TRUE(limit_box(RLIM_INFINITY));
  ASSERT_TRUE(answered) << c.got.substr(from);
  EXPECT_EQ(c.got.find("Reading messages.", from), std::string::npos) << c.got.substr(from);
  EXPECT_FALSE(box.exists("msg/helpidx.gb")) << box.file("msg/helpidx.gb");
  from = c.got.size();
  prompts = c.occurrences("-->");
  c.line("HELP READ");
  ASSERT_TRUE(c.wait_text("-->", 15000, prompts + 1)) << c.got.substr(from);
  EXPECT_NE(c.got.find("Reading messages.", from), std::string::npos) << c.got.substr(from);
}

}  // namespace
