// The mail store through restarts and damage, as users see it: a message
// stored after a restart never replaces one stored before it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;
using qbtest::messages_in;

namespace {

const char* const kPassword = "Sesam42";

void write_tree(const BoxProcess& box) {
  std::ofstream tree(box.home() + "/bulletin.qxf");
  tree << "; boards\r\n;\r\ntech       30   1\r\n";
}

bool login(Conn& c, int port, const char* call) {
  if (!c.open(port) || !c.wait_text("login: ")) return false;
  c.line(call);
  if (!c.wait_text("password: ")) return false;
  c.line(kPassword);
  return c.wait_text("-->");
}

// Sends a bulletin; true when the box said it was saved as number.
bool send_bulletin(Conn& c, const std::string& title, const std::string& text, int number) {
  c.line("SB TECH @ WW " + title);
  if (!c.wait_text("Enter the text")) return false;
  c.line(text);
  c.line("/EX");
  return c.wait_text("(" + std::to_string(number) + ") saved.");
}

// Restarts the box in the same home at once (an orderly stop first).
int restart(BoxProcess& box) {
  box.signal(SIGTERM);
  EXPECT_EQ(box.wait_exit(20), 0) << box.output();
  int port = qbtest::free_port();
  EXPECT_TRUE(box.start({"--headless", "--telnet", "127.0.0.1:" + std::to_string(port)}));
  EXPECT_TRUE(qbtest::wait_listening(port)) << box.output();
  return port;
}

TEST(StoreRestart, AMessageStoredRightAfterARestartKeepsTheOneBefore) {
  BoxProcess box;
  write_tree(box);
  int port = qbtest::start_net_box(box, {"dl1abc"}, kPassword);
  // Three rounds of store, restart: each restart lands in the time slot of
  // the message before it.
  std::vector<std::string> titles = {"First of three", "Second of three", "Third of three"};
  for (size_t i = 0; i < titles.size(); i++) {
    if (i) port = restart(box);
    Conn c;
    ASSERT_TRUE(login(c, port, "dl1abc")) << c.got;
    ASSERT_TRUE(send_bulletin(c, titles[i], "Text " + std::to_string(i + 1), int(i + 1))) << c.got;
    c.line("BYE");
    c.wait_closed(5000);
  }
  EXPECT_EQ(messages_in(box.home() + "/info/tech").size(), 3u);
  Conn c;
  ASSERT_TRUE(login(c, port, "dl1abc")) << c.got;
  c.line("LIST TECH");
  ASSERT_TRUE(c.wait_text("Third of three")) << c.got;
  for (size_t i = 0; i < titles.size(); i++) {
    SCOPED_TRACE(titles[i]);
    size_t p = c.got.find(titles[i]);
    ASSERT_NE(p, std::string::npos) << c.got;
    size_t row = c.got.rfind("\r\n", p);
    EXPECT_EQ(std::stoi(c.got.substr(row + 2, 4)), int(i + 1)) << c.got;
  }
  for (size_t i = 0; i < titles.size(); i++) {
    SCOPED_TRACE(titles[i]);
    c.got.clear();
    c.line("READ TECH " + std::to_string(i + 1));
    ASSERT_TRUE(c.wait_text("Subj: " + titles[i] + "\r\n")) << c.got;
    EXPECT_TRUE(c.wait_text("\r\n\r\nText " + std::to_string(i + 1) + "\r\n")) << c.got;
  }
  EXPECT_EQ(box.file("info/tech/list.qxf").size(), 3u * 128u);
}

}  // namespace
