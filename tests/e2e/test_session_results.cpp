// What a session tells its user matches what was stored: a setting the box
// refused or could not keep is not reported as done.
#include <gtest/gtest.h>

#include <string>

#include "telnet_client.h"

using qbtest::BoxProcess;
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

}  // namespace
