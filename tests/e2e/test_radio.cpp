// The box on a simulated radio channel: its own engine A, stations on
// engine B. A user logs in by radio and handles mail, the sysop connects out
// and sends beacons that a station hears, and engine A goes away and comes
// back while a user is connected.
#include <gtest/gtest.h>

#include <fstream>

#include "radio_kit.h"
#include "session/passwd.h"
#include "telnet_client.h"

using qbtest::AgwStation;
using qbtest::BoxProcess;
using qbtest::Conn;
using qbtest::RadioKit;

namespace {

const char* const kSysopPw = "Radio5pw";

class RadioE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = qbtest::radio_kit_missing();
    if (!missing.empty()) GTEST_SKIP() << "radio tests skipped: " << missing;
    ASSERT_TRUE(kit_.start()) << qbtest::slurp(kit_.run_dir + "/start.out");
    std::ofstream init(box_.home() + "/init.qxf");
    init << "boxcall DB0TST\r\nboxaddress DB0TST.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\nmycall DB0TST\r\n"
            "disable 0\r\nmailbeacon 1\r\n";
    init.close();
    std::ofstream pw(box_.home() + "/passwd.qxf");
    pw << "\n\n" << kSysopPw << "\n";
    pw.close();
    std::ofstream beacon(box_.home() + "/beacon.qxf");
    beacon << "MAIL\n";
    beacon.close();
    std::ofstream head(box_.home() + "/beachead.qxf");
    head << "Mail at %m for:";
    head.close();
    for (const char* call : {"DL9SYS"}) {
      std::string cmd = "echo 'Sesam42' | '" + std::string(QB_BINARY) + "' --home '" + box_.home() +
                        "' --ttypw " + call + " > /dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    telnet_ = qbtest::free_port();
    ASSERT_TRUE(box_.start({"--headless", "--telnet", "127.0.0.1:" + std::to_string(telnet_), "--agw",
                            std::to_string(kit_.a_agw)}));
    ASSERT_TRUE(qbtest::wait_listening(telnet_)) << box_.output();
    ASSERT_TRUE(wait_output("agw: 127.0.0.1:" + std::to_string(kit_.a_agw) + " attached", 1)) << box_.output();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "--- box output\n" << box_.output() << "--- engine A\n" << kit_.log('A');
  }

  bool wait_output(const std::string& text, size_t count, int ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      std::string out = box_.output();
      size_t n = 0;
      for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) ++n;
      if (n >= count) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // A station on engine B connects to the box and waits for the prompt.
  void radio_login(AgwStation& st, const std::string& call) {
    ASSERT_TRUE(st.open(kit_.b_agw, call)) << "no AGW answer from engine B";
    st.connect("DB0TST");
    ASSERT_TRUE(st.wait_frame('C')) << "not connected";
    ASSERT_TRUE(st.wait_text("-->")) << st.got;
  }

  // The sysop over telnet, with rights from the MD5 challenge.
  void sysop_login(Conn& c) {
    ASSERT_TRUE(c.open(telnet_));
    ASSERT_TRUE(c.wait_text("login: ")) << c.got;
    c.line("DL9SYS");
    ASSERT_TRUE(c.wait_text("password: ")) << c.got;
    c.line("Sesam42");
    ASSERT_TRUE(c.wait_text("-->")) << c.got;
    c.line("MD5");
    ASSERT_TRUE(c.wait_text("DB0TST> [")) << c.got;
    ASSERT_TRUE(c.wait_text("]")) << c.got;
    size_t at = c.got.rfind("DB0TST> [") + 9;
    std::string digits = c.got.substr(at, 10);
    c.line(qb::md_hex(5, digits + kSysopPw));
    ASSERT_TRUE(c.wait_text("-->", 15000, 2)) << c.got;
  }

  std::string sysop_command(Conn& c, const std::string& command) {
    size_t start = c.got.size();
    size_t prompts = c.occurrences("-->");
    c.line(command);
    EXPECT_TRUE(c.wait_text("-->", 30000, prompts + 1)) << command << "\n" << c.got.substr(start);
    return c.got.substr(start);
  }

  RadioKit kit_;
  BoxProcess box_;
  int telnet_ = 0;
};

}  // namespace

TEST_F(RadioE2E, UserLogsInByRadioSendsMailAndReadsItBack) {
  AgwStation st;
  radio_login(st, "N0BBB");
  EXPECT_NE(st.got.find("Quarbox V1.06b51 (Linux)"), std::string::npos) << st.got;
  EXPECT_NE(st.got.find("Welcome to the mailbox DB0TST, N0BBB."), std::string::npos) << st.got;
  EXPECT_NE(st.command("A MYBBS DB0TST").find("DB0TST"), std::string::npos) << st.got;
  std::string out = st.command("SP N0BBB", "Title: ");
  ASSERT_NE(out.find("Title: "), std::string::npos) << st.got;
  st.line("Over the air");
  ASSERT_TRUE(st.wait_text("Mail to N0BBB")) << st.got;
  st.line("Sent by radio.");
  out = st.command("/EX");
  EXPECT_NE(out.find("saved."), std::string::npos) << out;
  // DIR USERS lists the user with mail.
  st.line("DIR USERS");
  EXPECT_TRUE(st.wait_text("Mail for:\nN0BBB  \n")) << st.got;
  out = st.command("READ N0BBB 1");
  EXPECT_NE(out.find("Over the air"), std::string::npos) << out;
  EXPECT_NE(out.find("Sent by radio."), std::string::npos) << out;
  // Logging out ends the link from the box's side.
  st.line("B");
  ASSERT_TRUE(st.wait_frame('d')) << st.got;
  EXPECT_NE(st.got.find("73 de DB0TST"), std::string::npos) << st.got;
  EXPECT_TRUE(wait_output("mblogout: N0BBB (logout)", 1)) << box_.output();
}

TEST_F(RadioE2E, SysopConnectsOutAndSendsBeaconsThatAStationHears) {
  AgwStation st;
  ASSERT_TRUE(st.open(kit_.b_agw, "N0CCC"));
  st.monitor();
  Conn c;
  sysop_login(c);
  // The sysop's beacon text along the line of "beacon.qxf".
  std::string out = sysop_command(c, "BEACON Box test beacon");
  EXPECT_NE(out.find("1 beacon frames sent."), std::string::npos) << out;
  ASSERT_TRUE(st.pump_until(
      [&] {
        for (const auto& f : st.frames)
          if (f.kind == 'U' && f.data.find("Box test beacon") != std::string::npos &&
              f.data.find("Fm DB0TST To MAIL") != std::string::npos)
            return true;
        return false;
      },
      30000));
  // The mail beacon: header with its macro, nobody with mail: "NONE".
  out = sysop_command(c, "BEACON");
  EXPECT_NE(out.find("Beacon processing started."), std::string::npos) << out;
  ASSERT_TRUE(st.pump_until(
      [&] {
        for (const auto& f : st.frames)
          if (f.kind == 'U' && f.data.find("Mail at DB0TST for:\rNONE\r") != std::string::npos) return true;
        return false;
      },
      30000))
      << box_.output();
  // CONNECT reaches the station by radio; both sides talk; ":d" ends it.
  c.line("CONNECT N0CCC");
  ASSERT_TRUE(c.wait_text(">>> Connected to N0CCC", 30000)) << c.got;
  ASSERT_TRUE(st.wait_frame('C')) << "the station saw no connect";
  EXPECT_EQ(st.peer(), "DL9SYS");
  st.line("Hello from the station");
  ASSERT_TRUE(c.wait_text("Hello from the station", 30000)) << c.got;
  c.line("hello back");
  ASSERT_TRUE(st.wait_text("hello back")) << st.got;
  c.line(":d");
  ASSERT_TRUE(st.wait_frame('d')) << st.got;
  ASSERT_TRUE(c.wait_text(">>> Disconnected from N0CCC", 30000)) << c.got;
}

TEST_F(RadioE2E, LostEngineEndsTheSessionAndTheBoxReconnects) {
  AgwStation st;
  radio_login(st, "N0BBB");
  kit_.stop_a();
  // The session ends as a lost link; the box keeps running and says so.
  ASSERT_TRUE(wait_output("lost, its links ended", 1)) << box_.output();
  ASSERT_TRUE(wait_output("mblogout: N0BBB (", 1)) << box_.output();
  EXPECT_EQ(box_.wait_exit(1), -3) << "the box ended";
  ASSERT_TRUE(wait_output("not reachable, next try in", 1)) << box_.output();
  ASSERT_TRUE(kit_.restart_a()) << kit_.log('A');
  ASSERT_TRUE(wait_output(" attached", 2, 45000)) << box_.output();
  // Engine B still holds the old link (engine A went without a word), so
  // a new station calls.
  AgwStation again;
  radio_login(again, "N0DDD");
  EXPECT_NE(again.got.find("Welcome to the mailbox DB0TST, N0DDD."), std::string::npos) << again.got;
}
