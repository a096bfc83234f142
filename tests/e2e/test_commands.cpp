// Commands of the user and sysop tables through the real program over a
// network login: words that must reach their handlers, their arguments, and
// the sysop words that open windows and hand out passwords.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;
using qbtest::StoreMsg;

namespace {

// Starts a real box on a prepared home for each test and checks what it answers over telnet. SetUp
// writes the store, the sysop password and the configuration before the start; login and
// login_sysop then bring a Conn to the prompt, and run sends one command and returns the text it
// added. Conn keeps the whole dialogue in got, so the helpers count the prompts seen before a
// command and wait for one more. The board tree below must match the directories that SetUp gives
// its messages.
const char* const kTree =
    "; boards\n;\n"
    "tech       30   1\n"
    " tech2     30   1\n"
    "all        30   1\n";

// Every line of a VORKAN challenge on this password is answered by "aaaaa".
const char* const kSysopPassword = "aaaaaaaaaaaa";

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<StoreMsg> msgs;
    auto add = [&](const char* dir, const char* to, const char* from, const char* bid, char type, const char* title) {
      StoreMsg m;
      m.dir = dir;
      m.to = to;
      m.from = from;
      m.at = type == 'B' ? "WW" : "DB0TST";
      m.bid = bid;
      m.type = type;
      m.title = title;
      m.text = "Some text.\n";
      m.year = 2025;
      m.mon = 3;
      m.day = 14;
      m.hour = 10;
      // Two minutes apart gives each message its own file name, as file_name stores min / 2 in one
      // character: the three messages become Z3EA000, Z3EA100 and Z3EA200. The minute stays below
      // 60 for up to 30 messages.
      m.min = static_cast<int>(msgs.size()) * 2;
      m.sec = 0;
      msgs.push_back(m);
    };
    // The "info/" prefix also puts a message into the check list. TECH2 lies below info/tech
    // because its tree line is indented under tech.
    add("info/tech", "TECH", "DL1ABC", "TB1001", 'B', "Antenna news");
    add("info/tech/tech2", "TECH2", "DL1ABC", "TC1001", 'B', "Second tech board");
    add("info/all", "ALL", "DL1ABC", "AL1001", 'B', "Hamfest in May");
    qbtest::write_store(box_.home(), kTree, msgs);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the box starts.
    std::ofstream(box_.home() + "/passwd.qxf") << kSysopPassword << "\n";
    port_ = qbtest::start_net_box(box_, {"dl1abc", "dl9sys"}, "Sesam42",
                                  "pcisutc 1\r\nnopurge 0\r\nboxheader Testbox\r\n");
  }
  // Returns void because the ASSERT macros need that; they leave this helper only, not the test
  // that called it. The password must be the one SetUp passes to start_net_box.
  void login(Conn& c, const char* call) {
    ASSERT_TRUE(c.open(port_));
    ASSERT_TRUE(c.wait_text("login: ")) << c.got;
    c.line(call);
    ASSERT_TRUE(c.wait_text("password: ")) << c.got;
    c.line("Sesam42");
    ASSERT_TRUE(c.wait_text("-->")) << c.got;
  }
  void login_sysop(Conn& c) {
    login(c, "dl9sys");
    c.line("SYSOP");
    ASSERT_TRUE(c.wait_text("DB0TST>")) << c.got;
    // Counted before the answer is sent: got already holds the prompt from login, so waiting for a
    // first "-->" would return at once.
    size_t prompts = c.occurrences("-->");
    c.line("aaaaa");
    ASSERT_TRUE(c.wait_text("-->", 15000, prompts + 1)) << c.got;
  }
  // With one prompt seen so far, waits for the second and returns all that came after the command
  // was sent, the new prompt included. A "-->" inside an answer counts as a prompt too. On a
  // timeout the test is marked failed and the partial answer is returned.
  std::string run(Conn& c, const std::string& command) {
    size_t start = c.got.size();
    size_t prompts = c.occurrences("-->");
    c.line(command);
    EXPECT_TRUE(c.wait_text("-->", 15000, prompts + 1)) << command << "\n" << c.got.substr(start);
    return c.got.substr(start);
  }
  BoxProcess box_;
  int port_ = 0;
};

constexpr const char* kUnknown = "Unknown or not allowed command";
// Expected for STATUS X only; for the other STATUS rows its absence shows that the subword was
// recognised.
constexpr const char* kStatusSyntax = "Syntax: STATUS FORWARD";

TEST_F(Commands, UserWordsReachTheirHandlers) {
  Conn c;
  login(c, "dl1abc");
  // The rows run in order on one connection, so LIST depends on the CD TECH before it; "Hamfest"
  // is the title stored in info/all.
  struct Case {
    const char* command;
    const char* expected;   // in the answer
    const char* absent;     // never in the answer
  } cases[] = {
      {"CD TECH", "", kUnknown},
      {"LIST", "Antenna news", "Hamfest"},          // the board CD chose
      {"CD NOSUCH", "Board NOSUCH not found.", kUnknown},
      {"BIDLIST", "", kUnknown},
      {"PATH DB0TST", "", kUnknown},
      {"FIND DB0TST", "", kUnknown},
      {"FWDCHECK DB0ZZZ", "", kUnknown},
      {"STATUS LIMITS", "boardnames", kStatusSyntax},
      {"STATUS FORWARD", "   BBS  Status    In   Out MailTX MailRX  RTT", kStatusSyntax},
      {"STATUS C", "", kStatusSyntax},
      {"STATUS MEMORY", "", kStatusSyntax},
      {"STATUS S", "", kStatusSyntax},
      {"STATUS X", kStatusSyntax, kUnknown},
      {"PARAMETER boxaddress", "DB0TST.#BAY.DEU.EU", kUnknown},
      {"USERS DL1ABC", "Settings of DL1ABC", "You    "},
      {"USERS *", " > ", "Settings of"},
      {"PURGE", "", kUnknown},
      {"CMDLIST", "(21) CD", kUnknown},
  };
  for (const Case& k : cases) {
    std::string out = run(c, k.command);
    EXPECT_NE(out.find(k.expected), std::string::npos) << k.command << "\n" << out;
    EXPECT_EQ(out.find(k.absent), std::string::npos) << k.command << "\n" << out;
  }
  // CD without an argument goes to the own user board.
  run(c, "CD");
  // "Antenna news" is stored in info/tech, so a LIST still showing it would mean that CD had not
  // left that board.
  EXPECT_EQ(run(c, "LIST").find("Antenna news"), std::string::npos);
}

TEST_F(Commands, SysopWindowsAndPasswordFile) {
  Conn c;
  login_sysop(c);
  std::string out = run(c, "PWGEN 5");
  EXPECT_NE(out.find("userpw.qxf created"), std::string::npos) << out;
  struct stat st {};
  ASSERT_EQ(::stat((box_.home() + "/userpw.qxf").c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves the password file to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> lines;
  {
    std::ifstream in(box_.home() + "/userpw.qxf");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  // An ASSERT, since lines[2] is read below and must exist.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2].size(), 30u);
  EXPECT_NE(lines[0], lines[1]);

  // Order matters: SETPW numbers lines from 1, so 3 takes lines[2]. The SETPW rows after it are
  // refused, and the users4.qxf check below shows that they left this password in place.
  struct Case {
    const char* command;
    const char* expected;
  } cases[] = {
      {"SETPW DL1ABC 3", "Using Vorkan-PW for login, Vorkan-PW for S&F. "},
      {"SETPW DL1ABC 9", "userpw.qxf has only 5 lines!"},
      {"SETPW DL1ABC", "Syntax: SETPW <call> <number>"},
      {"SETPW DL7NIX 1", "DL7NIX is not known here."},
      {"UWIN", ""},
      {"TWIN", ""},
      {"W2", ""},
  };
  for (const Case& k : cases) {
    out = run(c, k.command);
    EXPECT_NE(out.find(k.expected), std::string::npos) << k.command << "\n" << out;
    EXPECT_EQ(out.find(kUnknown), std::string::npos) << k.command << "\n" << out;
    EXPECT_EQ(out.find("not in this box"), std::string::npos) << k.command << "\n" << out;
    EXPECT_EQ(out.find("no console desktop"), std::string::npos) << k.command << "\n" << out;
  }
  // A password given with SETUSER stays out of the command log too.
  run(c, "SETUSER DL1ABC TTYPW Wq7zKp");
  EXPECT_EQ(box_.file("trace/cmdlog.qxf").find("Wq7zKp"), std::string::npos);
  EXPECT_EQ(box_.file("trace/syslog.qxf").find("Wq7zKp"), std::string::npos);
  // The masked entry proves that the command was logged, so the missing password above is not just
  // the result of an empty log.
  EXPECT_NE(box_.file("trace/cmdlog.qxf").find("SETUSER DL1ABC TTYPW ***"), std::string::npos)
      << box_.file("trace/cmdlog.qxf");
  // The user's password is that line now, and the password stays out of the logs.
  EXPECT_NE(box_.file("users4.qxf").find(lines[2]), std::string::npos);
  EXPECT_EQ(box_.file("trace/cmdlog.qxf").find(lines[2]), std::string::npos);
  // The 30 is the length of lines[2] checked above.
  EXPECT_NE(box_.file("trace/pwlog.qxf").find("pw set to 30 char"), std::string::npos);
  // The windows run as tasks of their own.
  out = run(c, "PS -B");
  EXPECT_NE(out.find("Users"), std::string::npos) << out;
  EXPECT_NE(out.find("Tasks"), std::string::npos) << out;
  EXPECT_NE(run(c, "SCMDLIST").find("(56) SCMDLIST"), std::string::npos);
}

// Long outputs stop at the page prompt when the user says so.
TEST_F(Commands, LongOutputsStopAtThePagePrompt) {
  Conn c;
  login_sysop(c);
  run(c, "ALTER LINES 5");
  struct Case {
    const char* command;
    // Must be missing from the answer, which shows that the output was cut short.
    const char* last;   // the end of the whole output
  } cases[] = {
      {"CMDLIST", "(99) WLOG"},
      {"SCMDLIST", "(56) SCMDLIST"},
      {"ALTER", "Logins: "},
      {"VERSION", "QXF-Home:"},
  };
  // The whole prompt: the settings display shows the prompt's template.
  const std::string prompt = "(DL9SYS)-->";
  for (const Case& k : cases) {
    size_t start = c.got.size();
    size_t prompts = c.occurrences(prompt);
    c.line(k.command);
    ASSERT_TRUE(c.wait_text("+?>")) << k.command << c.got.substr(start);
    c.line("x");
    ASSERT_TRUE(c.wait_text(prompt, 15000, prompts + 1)) << k.command << c.got.substr(start);
    std::string out = c.got.substr(start);
    EXPECT_EQ(out.find(k.last), std::string::npos) << k.command << "\n" << out;
    size_t pages = 0;
    for (size_t p = out.find("+?>"); p != std::string::npos; p = out.find("+?>", p + 1)) pages++;
    // Exactly one page prompt means that "x" ended the output instead of turning to the next page.
    EXPECT_EQ(pages, 1u) << k.command << "\n" << out;
  }
  // Q stops the list as well.
  size_t start = c.got.size();
  c.line("CMDLIST");
  ASSERT_TRUE(c.wait_text("+?>")) << c.got.substr(start);
  c.line("Q");
  // The result is ignored because running into the timeout is the good case: this gives the rest
  // of the list three seconds to turn up before the check below.
  c.wait_text("(99) WLOG", 3000);
  EXPECT_EQ(c.got.find("(99) WLOG", start), std::string::npos) << c.got.substr(start);
}

}  // namespace
