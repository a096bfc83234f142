// The modules are connected in the shipped program: what one module asks of
// another reaches it through the real binary (user records in the mail
// header, the password login in X-Info, the link layer for CONNECT, the
// NEWCALL chain for TRANSFER, user lists, limits and prompt macros).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

class WiringE2E : public ::testing::Test {
 protected:
  void start(const std::string& import = "", const std::string& extra_init = "") {
    if (!import.empty()) {
      std::ofstream imp(box_.home() + "/startup.imp");
      imp << import;
    }
    port_ = qbtest::start_net_box(box_, {"dl1abc", "dl2xyz"}, "Sesam42", "boxheader Testbox\r\n" + extra_init);
  }
  void login(Conn& c, const char* call) {
    ASSERT_TRUE(c.open(port_));
    ASSERT_TRUE(c.wait_text("login: ")) << c.got;
    c.line(call);
    ASSERT_TRUE(c.wait_text("password: ")) << c.got;
    c.line("Sesam42");
    ASSERT_TRUE(c.wait_text("-->")) << c.got;
  }
  // One command; what came back up to the next prompt (ending in prompt).
  std::string run(Conn& c, const std::string& command, const std::string& prompt = "-->") {
    size_t start = c.got.size();
    size_t prompts = c.occurrences(prompt);
    c.line(command);
    EXPECT_TRUE(c.wait_text(prompt, 15000, prompts + 1)) << command << "\n" << c.got.substr(start);
    return c.got.substr(start);
  }
  std::string logs() { return box_.file("trace/syslog.qxf") + box_.output(); }
  BoxProcess box_;
  int port_ = 0;
};

TEST_F(WiringE2E, StoredMailCarriesTheSendersNameHomeBoxAndPasswordLogin) {
  start();
  Conn c;
  login(c, "dl1abc");
  run(c, "ALTER NAME Hans");
  run(c, "ALTER MYBBS DB0ZZZ.#BAY.DEU.EU");
  c.line("SP DL1ABC");
  ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
  c.line("Hello");
  c.line("text line");
  run(c, "/EX");
  std::vector<std::string> mails = qbtest::messages_in(box_.home() + "/user/dl1abc");
  ASSERT_EQ(mails.size(), 1u) << c.got;
  std::string m = box_.file("user/dl1abc/" + mails[0]);
  EXPECT_NE(m.find("\r\nFrom: DL1ABC @ DB0TST.#BAY.DEU.EU (Hans)\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\r\nReply-To: DL1ABC @ DB0ZZZ.#BAY.DEU.EU\r\n"), std::string::npos) << m;
  // The TTY password of the telnet login counts as a password login.
  EXPECT_NE(m.find("\r\nX-Info: Sent with login password\r\n"), std::string::npos) << m;
  EXPECT_EQ(m.find("No login password"), std::string::npos) << m;
}

TEST_F(WiringE2E, UserListsLimitsAndPromptMacrosAreServed) {
  start();
  Conn c;
  login(c, "dl1abc");
  // DL2XYZ has a record but never logged in: only the A list names it.
  std::string all = run(c, "DIR USERS A");
  EXPECT_NE(all.find("Directory of all known user-calls:"), std::string::npos) << all;
  EXPECT_NE(all.find("DL1ABC"), std::string::npos) << all;
  EXPECT_NE(all.find("DL2XYZ"), std::string::npos) << all;
  std::string local = run(c, "DIR USERS L");
  EXPECT_NE(local.find("Directory of all locally known user-calls:"), std::string::npos) << local;
  EXPECT_EQ(local.find("DL2XYZ"), std::string::npos) << local;
  std::string limits = run(c, "STATUS LIMITS");
  EXPECT_TRUE(std::regex_search(limits, std::regex("languages +[1-9][0-9]* +40\r\n"))) << limits;
  run(c, "ALTER PROMPT [%a|%f]", "]");
  std::string out = run(c, "TIME", "]");
  std::smatch mm;
  ASSERT_TRUE(std::regex_search(out, mm, std::regex("\\[([0-9]+)\\|([0-9]+)\\]$"))) << out;
  EXPECT_LE(std::stoi(mm[1]), 100);
  // The link table has free channels while two connections are up.
  EXPECT_GT(std::stoi(mm[2]), 0);
}

TEST_F(WiringE2E, ConnectReachesTheLinkLayerAndReportsTheFailure) {
  // The sysop's import connects to a station nobody answers for.
  start("CONNECT DB0NIX\r\n");
  for (int i = 0; i < 100 && logs().find("CONNECT DB0NIX") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 100 && logs().find("makeconn: fail DB0NIX") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(logs().find("makeconn: fail DB0NIX"), std::string::npos) << logs();
  EXPECT_EQ(logs().find("link layer not configured"), std::string::npos) << logs();
}

TEST_F(WiringE2E, ConnectWithoutACallShowsItsSyntax) {
  start();
  std::string out = qbtest::console(box_, "DL9SYS\nCONNECT\nCONNECT   \nQUIT\n");
  size_t n = 0;
  for (size_t at = out.find("Syntax: CONNECT <call> [via <digipeater>]"); at != std::string::npos;
       at = out.find("Syntax: CONNECT", at + 1))
    n++;
  EXPECT_EQ(n, 2u) << out;
  EXPECT_EQ(out.find("Downlink to"), std::string::npos) << out;
}

TEST_F(WiringE2E, TransferFollowsTheNewCallOfTheAddressee) {
  start("SETUSER DL2XYZ NEWCALL DK2NEW\r\n");
  for (int i = 0; i < 100 && logs().find("setuser: DL2XYZ NEWCALL") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Conn c;
  login(c, "dl1abc");
  c.line("SP DL1ABC @ DB0TST");
  ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
  c.line("For the new call");
  c.line("body");
  run(c, "/EX");
  ASSERT_TRUE(c.wait_text("new mail from DL1ABC")) << c.got;
  c.line("TRANSFER DL1ABC 1 > DL2XYZ");
  ASSERT_TRUE(c.wait_text("Using new call DK2NEW.")) << c.got << logs();
  std::string out = run(c, "DIR USERS L");
  EXPECT_EQ(qbtest::messages_in(box_.home() + "/user/dk2new").size(), 1u) << out;
  EXPECT_TRUE(qbtest::messages_in(box_.home() + "/user/dl2xyz").empty()) << out;
}

// The scheduler starts the store's jobs by their words in crontab.qxf.
TEST_F(WiringE2E, CrontabStartsTheStoreJobs) {
  std::ofstream cron(box_.home() + "/crontab.qxf");
  cron << "* * * * * postfwd\n* * * * * reorgn\n";
  cron.close();
  start();
  // Every minute matches; the first one the scheduler looks at may be the next.
  auto ran = [&] {
    std::string l = logs();
    return l.find("postfwd: ") != std::string::npos && l.find("reorg: create check numbers") != std::string::npos;
  };
  for (int i = 0; i < 750 && !ran(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ran()) << logs();
  // "reorgn" is the numbering alone.
  EXPECT_EQ(logs().find("reorg: bulletins"), std::string::npos) << logs();
}

// The box's own address is entered in the H-address database once the
// parameters are read.
TEST_F(WiringE2E, TheBoxsOwnAddressIsInTheHAddressDatabase) {
  start();
  for (int i = 0; i < 100 && logs().find("services: own H-address entry installed") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string hadr = box_.file("hadr4.qxf");
  EXPECT_NE(hadr.find("DB0TST"), std::string::npos);
  EXPECT_NE(hadr.find("#BAY.DEU.EU"), std::string::npos);
  EXPECT_EQ(logs().find("own H-address entry not configured"), std::string::npos) << logs();
}

// The services README names as not built, from its section of that name.
std::set<std::string> services_not_built() {
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/README.md");
  std::set<std::string> names;
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) in_section = line == "### Services not built";
    std::smatch m;
    if (in_section && std::regex_match(line, m, std::regex("- `([^`]+)`.*"))) names.insert(m[1]);
  }
  return names;
}

TEST_F(WiringE2E, EveryServiceIsInstalledExceptThoseNamedAsNotBuilt) {
  start();
  std::smatch total;
  const std::regex summary("services: ([0-9]+) of ([0-9]+) installed");
  for (int i = 0; i < 100; i++) {
    std::string l = logs();
    if (std::regex_search(l, total, summary)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string l = logs();
  ASSERT_TRUE(std::regex_search(l, total, summary)) << l;
  std::set<std::string> allowed = services_not_built();
  std::set<std::string> missing;
  const std::regex one("services: (.+) not configured");
  for (auto it = std::sregex_iterator(l.begin(), l.end(), one); it != std::sregex_iterator(); ++it)
    missing.insert((*it)[1]);
  for (const std::string& name : missing) EXPECT_TRUE(allowed.count(name)) << name << " is left at its default";
  EXPECT_EQ(std::stoi(total[2]) - std::stoi(total[1]), static_cast<int>(missing.size())) << l;
  EXPECT_GT(std::stoi(total[1]), 0) << l;
  // The forward module's service is one of them.
  EXPECT_NE(l.find("services: forwarding installed"), std::string::npos) << l;
}

}  // namespace
