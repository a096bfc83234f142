// Sysop commands that change the box's files say so when a file cannot be
// written, instead of reporting the change as done.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::console;

namespace {

TEST(SysopSaves, DisableSaysWhenInitQxfCannotBeWritten) {
  BoxProcess box;
  qbtest::start_net_box(box, {}, "Sesam42");
  // The parameters are written to init.$$$ first: a directory of that name
  // makes every save fail.
  ASSERT_EQ(::mkdir((box.home() + "/init.$$$").c_str(), 0755), 0);
  std::string out = console(box, "DL9SYS\nDISABLE\nQUIT\n");
  EXPECT_NE(out.find("Box disabled (init.qxf not saved, until the next start only)"), std::string::npos) << out;
  EXPECT_EQ(box.file("init.qxf").find("disable 1"), std::string::npos) << box.file("init.qxf");
  ::rmdir((box.home() + "/init.$$$").c_str());
  out = console(box, "DL9SYS\nENABLE\nQUIT\n");
  EXPECT_NE(out.find("Box enabled\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("not saved"), std::string::npos) << out;
}

TEST(SysopSaves, MvboardKeepsTheBoardWhenItsNewDirectoryCannotBeMade) {
  BoxProcess box;
  qbtest::start_net_box(box, {}, "Sesam42");
  std::string out = console(box, "DL9SYS\nMKBOARD / RADIO\nMKBOARD RADIO TECH\nMKBOARD / OTHER\nQUIT\n");
  ASSERT_NE(box.file("bulletin.qxf").find("other"), std::string::npos) << out << box.file("bulletin.qxf");
  ::mkdir((box.home() + "/info").c_str(), 0755);
  ::mkdir((box.home() + "/info/other").c_str(), 0755);
  std::ofstream(box.home() + "/info/other/tech") << "a plain file where the new directory belongs";
  ASSERT_TRUE(box.exists("info/other/tech"));
  out = console(box, "DL9SYS\nMVBOARD RADIO TECH OTHER\nQUIT\n");
  EXPECT_NE(out.find("Board directory cannot be created."), std::string::npos) << out;
  std::string tree = box.file("bulletin.qxf");
  // TECH stays under RADIO, and OTHER got no TECH.
  size_t radio = tree.find("radio"), other = tree.find("other"), tech = tree.find(" tech");
  ASSERT_NE(tech, std::string::npos) << tree;
  EXPECT_EQ(tree.find(" tech", tech + 1), std::string::npos) << tree;
  EXPECT_LT(radio, tech) << tree;
  EXPECT_TRUE(other < radio || other > tech) << tree;
}

}  // namespace
