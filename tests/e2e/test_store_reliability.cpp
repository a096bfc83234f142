// The mail store through restarts and damage, as users see it: a message
// stored after a restart never replaces one stored before it; a number
// taken from a listing reads the message listed, also after a
// reorganisation rebuilt the index in between; damaged files are noticed at
// start, logged with their names and repaired where they can be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;
using qbtest::messages_in;
using qbtest::StoreMsg;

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

// Every line of a challenge on this password is answered by "aaaaa".
const char* const kSysopPassword = "aaaaaaaaaaaa";

TEST(StoreNumbers, ANumberFromAListingReadsTheListedMessageAfterAReorganisation) {
  BoxProcess box;
  std::vector<StoreMsg> msgs;
  for (const char* title : {"Alpha news", "Bravo orphan", "Charlie news"}) {
    StoreMsg m;
    m.dir = "info/tech";
    m.to = "TECH";
    m.from = "DL1ABC";
    m.at = "WW";
    m.bid = std::string("TN") + title[0];
    m.title = title;
    m.text = std::string("Text of ") + title + "\n";
    m.year = 2025;
    m.mon = 3;
    m.day = 14;
    m.hour = 10;
    m.min = int(msgs.size()) * 2;
    m.sec = 0;
    msgs.push_back(m);
  }
  qbtest::write_store(box.home(), "; boards\n;\ntech       30   1\n", msgs);
  // The middle message is not there yet: the board holds Alpha and Charlie.
  std::string index = box.file("info/tech/list.qxf");
  qbtest::write_bytes(box.home() + "/info/tech/list.qxf", index.substr(0, 128) + index.substr(256));
  std::string bravo = msgs[1].name;
  for (char& ch : bravo) ch = char(tolower(static_cast<unsigned char>(ch)));
  std::string bravo_text = box.file("info/tech/" + bravo);
  ::unlink((box.home() + "/info/tech/" + bravo).c_str());
  std::ofstream(box.home() + "/passwd.qxf") << kSysopPassword << "\n";
  int port = qbtest::start_net_box(box, {"dl1abc", "dl9sys"}, kPassword, "pcisutc 1\r\nnopurge 0\r\n");

  Conn user;
  ASSERT_TRUE(login(user, port, "dl1abc")) << user.got;
  user.line("LIST TECH");
  ASSERT_TRUE(user.wait_text("Charlie news")) << user.got;
  EXPECT_EQ(user.got.find("Bravo orphan"), std::string::npos) << user.got;
  ASSERT_TRUE(user.wait_text("-->", 15000, 2)) << user.got;

  auto reorganise = [&](int round) {
    Conn sysop;
    ASSERT_TRUE(login(sysop, port, "dl9sys")) << sysop.got;
    sysop.line("SYSOP");
    ASSERT_TRUE(sysop.wait_text("DB0TST>")) << sysop.got;
    sysop.line("aaaaa");
    ASSERT_TRUE(sysop.wait_text("-->", 15000, 2)) << sysop.got;
    sysop.line("REORG B");
    ASSERT_TRUE(sysop.wait_text("REORG invoked.")) << sysop.got;
    std::string ready = "#L reorg: ready";
    bool done = false;
    for (int i = 0; i < 200 && !done; i++) {
      std::string log = box.file("trace/syslog.qxf");
      size_t n = 0;
      for (size_t p = log.find(ready); p != std::string::npos; p = log.find(ready, p + 1)) n++;
      done = int(n) >= round;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(done) << box.file("trace/syslog.qxf");
  };
  // Now the middle message turns up without its index line (as after a
  // crash between storing the file and appending the line), and the
  // reorganisation rebuilds the index.
  qbtest::write_bytes(box.home() + "/info/tech/" + bravo, bravo_text);
  reorganise(1);
  // The rebuilt index has all three; Charlie is number 3 now, but the user
  // listed it as 2 and reads it as 2.
  EXPECT_EQ(box.file("info/tech/list.qxf").size(), 3u * 128u);
  user.got.clear();
  user.line("READ TECH 2");
  ASSERT_TRUE(user.wait_text("-->")) << user.got;
  EXPECT_NE(user.got.find("Subj: Charlie news\r\n"), std::string::npos) << user.got;
  EXPECT_NE(user.got.find("Text of Charlie news"), std::string::npos) << user.got;
  // Number 1 did not move.
  user.got.clear();
  user.line("READ TECH 1");
  ASSERT_TRUE(user.wait_text("-->")) << user.got;
  EXPECT_NE(user.got.find("Subj: Alpha news\r\n"), std::string::npos) << user.got;
  // A fresh listing shows the new numbers, and they are read as shown.
  user.got.clear();
  user.line("LIST TECH");
  ASSERT_TRUE(user.wait_text("-->")) << user.got;
  EXPECT_NE(user.got.find("   3 DL1ABC"), std::string::npos) << user.got;
  user.got.clear();
  user.line("READ TECH 2");
  ASSERT_TRUE(user.wait_text("-->")) << user.got;
  EXPECT_NE(user.got.find("Subj: Bravo orphan\r\n"), std::string::npos) << user.got;

  // The listed message goes away and the index is rebuilt: the number no
  // longer reads a neighbour; the user is told instead.
  auto names = messages_in(box.home() + "/info/tech");
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u);
  ::unlink((box.home() + "/info/tech/" + names[1]).c_str());
  reorganise(2);
  user.got.clear();
  user.line("READ TECH 2");
  ASSERT_TRUE(user.wait_text("-->")) << user.got;
  EXPECT_NE(user.got.find("Board TECH has been reorganised since you listed it; please list it again."),
            std::string::npos)
      << user.got;
  EXPECT_EQ(user.got.find("Subj: Charlie news"), std::string::npos) << user.got;
  // Erasing by that number is refused the same way; Charlie stays.
  user.got.clear();
  user.line("ERASE TECH 2");
  ASSERT_TRUE(user.wait_text("-->")) << user.got;
  EXPECT_NE(user.got.find("has been reorganised since you listed it"), std::string::npos) << user.got;
  EXPECT_EQ(box.file("info/tech/list.qxf").substr(128 + 14, 1), ">");
}

// Three bulletins of a board, written into a home before the box starts.
std::vector<StoreMsg> three_bulletins() {
  std::vector<StoreMsg> msgs;
  for (const char* title : {"Alpha news", "Bravo news", "Charlie news"}) {
    StoreMsg m;
    m.dir = "info/tech";
    m.to = "TECH";
    m.from = "DL1ABC";
    m.at = "WW";
    m.bid = std::string("TD") + title[0];
    m.title = title;
    m.text = std::string("Text of ") + title + "\n";
    m.year = 2025;
    m.mon = 3;
    m.day = 14;
    m.hour = 10;
    m.min = int(msgs.size()) * 2;
    m.sec = 0;
    msgs.push_back(m);
  }
  return msgs;
}

void cut_file(const std::string& path, long keep_from_end) {
  std::string t = qbtest::slurp(path);
  qbtest::write_bytes(path, t.substr(0, t.size() - size_t(keep_from_end)));
}

TEST(DamagedFiles, AreNoticedAtStartLoggedByNameAndRepaired) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& home);
    const char* log;        // in the log of the start after the damage
    bool users_log_in;      // DL1ABC and DL9ME still log in
    int listed;             // bulletins LIST TECH shows afterwards
  } cases[] = {
      {"index cut by one line", [](const std::string& h) { cut_file(h + "/info/tech/list.qxf", 128); },
       "#L indexcheck: info/tech/list.qxf: 2 lines for 3 messages, rebuilt", true, 3},
      {"index with a torn last line", [](const std::string& h) { cut_file(h + "/info/tech/list.qxf", 50); },
       "#S indexcheck: info/tech/list.qxf: torn last line (334 bytes), rebuilt", true, 3},
      {"parameter file cut in a line", [](const std::string& h) { cut_file(h + "/init.qxf", 300); },
       "#S mbparameter: init.qxf torn last line, init.bak taken (old one kept as init.bad)", true, 3},
      {"parameter file cut at a line end",
       [](const std::string& h) {
         std::string t = qbtest::slurp(h + "/init.qxf");
         qbtest::write_bytes(h + "/init.qxf", t.substr(0, t.rfind("\r\n", t.size() - 300) + 2));
       },
       "#S mbparameter: init.qxf cut short, init.bak taken (old one kept as init.bad)", true, 3},
      {"empty parameter file", [](const std::string& h) { qbtest::write_bytes(h + "/init.qxf", ""); },
       "#S mbparameter: init.qxf empty, init.bak taken", true, 3},
      {"empty parameter file, no backup",
       [](const std::string& h) {
         qbtest::write_bytes(h + "/init.qxf", "");
         ::unlink((h + "/init.bak").c_str());
       },
       "#S mbparameter: init.qxf empty, init.bak missing: started with what could be read", false, 0},
      {"user head file overwritten",
       [](const std::string& h) {
         std::string t = qbtest::slurp(h + "/userh2.qxf");
         for (size_t i = 0; i < t.size(); i += 4) t[i + 1] = char(0x7f);
         qbtest::write_bytes(h + "/userh2.qxf", t);
       },
       "#S userinit: userh2.qxf: head 0000 names record 32512 of 3; rebuilt from 3 records", true, 3},
      {"working file left by a crash while storing",
       [](const std::string& h) {
         qbtest::write_bytes(h + "/info/tech/mail7.$$$", "half a message");
         struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
         utimensat(AT_FDCWD, (h + "/info/tech/mail7.$$$").c_str(), old, 0);
       },
       "#L indexcheck: info/tech/mail7.$$$ removed (left by an earlier run)", true, 3},
      {"user file torn", [](const std::string& h) { cut_file(h + "/users4.qxf", 100); },
       "#S userinit: users4.qxf torn (1820 bytes): 2 records kept, rebuilt", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxProcess box;
    std::vector<StoreMsg> msgs = three_bulletins();
    qbtest::write_store(box.home(), "; boards\n;\ntech       30   1\n", msgs);
    int port = qbtest::start_net_box(box, {"dl1abc", "dl9me"}, kPassword);
    {
      // A first login, ended before the box stops.
      Conn first;
      ASSERT_TRUE(login(first, port, "dl1abc")) << first.got;
      first.line("BYE");
      first.wait_closed(5000);
      for (int i = 0; i < 100 && box.output().find("mblogout: DL1ABC") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_NE(box.output().find("mblogout: DL1ABC"), std::string::npos) << box.output();
    }
    box.signal(SIGTERM);
    ASSERT_EQ(box.wait_exit(20), 0) << box.output();
    c.damage(box.home());
    size_t mark = box.file("trace/syslog.qxf").size();
    port = qbtest::free_port();
    ASSERT_TRUE(box.start({"--headless", "--telnet", "127.0.0.1:" + std::to_string(port)}));
    ASSERT_TRUE(qbtest::wait_listening(port)) << box.output();
    ASSERT_TRUE(box.wait_for_file_text("trace/syslog.qxf", c.log, 20)) << box.file("trace/syslog.qxf").substr(mark);
    // The console log says so too.
    EXPECT_NE(box.output().find(std::string(c.log).substr(1)), std::string::npos) << box.output();
    Conn emma;
    bool in = login(emma, port, "dl9me");
    EXPECT_EQ(in, c.users_log_in) << emma.got;
    if (c.users_log_in) {
      Conn me;
      ASSERT_TRUE(login(me, port, "dl1abc")) << me.got;
      me.line("LIST TECH");
      ASSERT_TRUE(me.wait_text("-->", 15000, 2)) << me.got;
      for (int i = 0; i < c.listed; i++)
        EXPECT_NE(me.got.find(msgs[size_t(i)].title), std::string::npos) << msgs[size_t(i)].title << me.got;
      EXPECT_EQ(box.file("info/tech/list.qxf").size(), size_t(c.listed) * 128u);
    }
  }
}

TEST(DamagedFiles, AnOverlongLineOfAMessageIsTracedWithTheFileName) {
  BoxProcess box;
  std::vector<StoreMsg> msgs = three_bulletins();
  qbtest::write_store(box.home(), "; boards\n;\ntech       30   1\n", msgs);
  // The header line of the second message is overwritten by a long line of text.
  std::string name = msgs[1].name;
  for (char& ch : name) ch = char(tolower(static_cast<unsigned char>(ch)));
  std::string path = box.home() + "/info/tech/" + name;
  std::string text = qbtest::slurp(path);
  std::string garbage = "TECH < DL1ABC " + std::string(120, 'x');
  qbtest::write_bytes(path, garbage + text.substr(text.find("\r\n")));
  int port = qbtest::start_net_box(box, {"dl1abc"}, kPassword);
  Conn me;
  ASSERT_TRUE(login(me, port, "dl1abc")) << me.got;
  me.line("READ TECH 2");
  ASSERT_TRUE(me.wait_text("-->", 15000, 2)) << me.got;
  std::string log = box.file("trace/syslog.qxf");
  size_t p = log.find("overflow");
  ASSERT_NE(p, std::string::npos) << log;
  EXPECT_NE(log.find("overflow in info/tech/" + name), std::string::npos) << log;
}

}  // namespace

// A personal mail that expired unread: the purge removes it and the box
// writes to its sender that it was not read.
TEST(StorePurge, ExpiredUnreadMailIsReportedToItsSender) {
  BoxProcess box;
  std::vector<StoreMsg> msgs;
  StoreMsg m;
  m.dir = "user/dl1abc";
  m.to = "DL1ABC";
  m.from = "DL2XYZ";
  m.at = "DB0TST";
  m.bid = "OLD1DL2XYZ";
  m.type = 'P';
  m.title = "Old news";
  m.text = "Hello\n";
  std::time_t sent = std::time(nullptr) - 20 * 86400;
  std::tm t{};
  gmtime_r(&sent, &t);
  m.year = t.tm_year + 1900;
  m.mon = t.tm_mon + 1;
  m.day = t.tm_mday;
  m.hour = t.tm_hour;
  m.min = t.tm_min;
  m.sec = t.tm_sec;
  m.lifetime = 10;
  msgs.push_back(m);
  qbtest::write_store(box.home(), "; boards\n;\ntech       30   1\n", msgs);
  std::ofstream(box.home() + "/passwd.qxf") << kSysopPassword << "\n";
  int port = qbtest::start_net_box(box, {"dl1abc", "dl2xyz", "dl9sys"}, kPassword,
                                   "pcisutc 1\r\nnopurge 0\r\noldumail 1\r\nboxheader Testbox\r\n");
  {
    Conn sysop;
    ASSERT_TRUE(login(sysop, port, "dl9sys")) << sysop.got;
    sysop.line("SYSOP");
    ASSERT_TRUE(sysop.wait_text("DB0TST>")) << sysop.got;
    sysop.line("aaaaa");
    ASSERT_TRUE(sysop.wait_text("-->", 15000, 2)) << sysop.got;
    sysop.line("PURGE A");
    ASSERT_TRUE(sysop.wait_text("PURGE (whole file system) started.")) << sysop.got;
  }
  bool done = false;
  for (int i = 0; i < 200 && !done; i++) {
    done = box.file("trace/syslog.qxf").find("mbpurge: ready") != std::string::npos;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(done) << box.file("trace/syslog.qxf");
  EXPECT_NE(box.file("trace/oldumail.qxf").find("DL2XYZ > DL1ABC @DB0TST Old news"), std::string::npos)
      << box.file("trace/oldumail.qxf");
  // The notice is stored as the box's own mail to the sender.
  bool stored = false;
  for (int i = 0; i < 100 && !stored; i++) {
    stored = !box.file("user/dl2xyz/list.qxf").empty();
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(stored) << box.file("trace/syslog.qxf");
  Conn user;
  ASSERT_TRUE(login(user, port, "dl2xyz")) << user.got;
  user.line("READ DL2XYZ 1");
  ASSERT_TRUE(user.wait_text("-->", 15000, 2)) << user.got;
  EXPECT_NE(user.got.find("Not read: Old news"), std::string::npos) << user.got;
  EXPECT_NE(user.got.find("Your mail to DL1ABC @ DB0TST received "), std::string::npos) << user.got;
  EXPECT_NE(user.got.find("has expired unread."), std::string::npos) << user.got;
}
