// White pages over a forward session: the E/M lines of a partner's queue go
// out as send commands of their own, an E/M message from the partner sets a
// home BBS without being stored, and the partner's white-pages mail is made
// when the session starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/timefmt.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

class WpForward : public ::testing::Test {
 protected:
  virtual std::string partner_options() const { return ""; }
  void SetUp() override {
    std::ofstream fwd(box_.home() + "/fwd.qxf");
    fwd << "DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR\r\n " << partner_options() << "WW $WP $EM\r\n";
    fwd.close();
    std::ofstream tree(box_.home() + "/bulletin.qxf");
    tree << "; boards\r\n;\r\ntech       30   1\r\n";
    tree.close();
    port_ = qbtest::start_net_box(box_, {"dl1abc", "dl9me", "db0par"}, "Sesam42",
                                  "boxheader Testbox\r\nfwdtrace 1\r\n");
  }
  std::string logs() { return box_.file("trace/syslog.qxf") + box_.output(); }
  BoxProcess box_;
  int port_ = 0;
};

// Sets a home BBS over a user session (a fact with a BID).
void set_mybbs(int port, const std::string& bbs) {
  Conn me;
  ASSERT_TRUE(qbtest::net_login(me, port, "dl1abc", "Sesam42")) << me.got;
  me.line("MYBBS " + bbs);
  ASSERT_TRUE(me.wait_text("announced")) << me.got;
  me.line("QUIT");
  me.wait_closed(5000);
}

// One incoming forward session of the partner: its identifier, the lines it
// sends, then its turn handed over; the box's offers are refused and its E/M
// lines prompted (on_em, when given, runs once before the first prompt).
// Returns what the box sent.
std::string partner_session(int port, const std::vector<std::string>& send,
                            const std::function<void()>& on_em = nullptr) {
  Conn p;
  EXPECT_TRUE(p.open(port));
  EXPECT_TRUE(p.wait_text("login: ")) << p.got;
  p.line("db0par");
  EXPECT_TRUE(p.wait_text("password: ")) << p.got;
  p.line("Sesam42");
  EXPECT_TRUE(p.wait_text(">\r\n")) << p.got;
  p.line("[FBB-7.00-ADHMRW$]");
  size_t prompts = 2;
  EXPECT_TRUE(p.wait_text(">\r\n", 15000, prompts)) << p.got;
  for (const std::string& l : send) {
    p.line(l);
    if (l == "\x1a") {
      EXPECT_TRUE(p.wait_text(">\r\n", 15000, ++prompts)) << p.got;
    }
  }
  p.line("F>");
  size_t seen = p.got.size();
  bool done = false;
  std::function<void()> on_em_once = on_em;
  for (int i = 0; i < 60 && !p.closed && !done; i++) {
    size_t nl = p.got.find('\n', seen);
    if (nl == std::string::npos) {
      if (!p.wait_text("\n", 5000, p.occurrences("\n") + 1)) break;
      continue;
    }
    std::string line = p.got.substr(seen, nl - seen);
    seen = nl + 1;
    if (line.rfind("SP ", 0) == 0 || line.rfind("SB ", 0) == 0) {
      p.line("NO");   // refused, then the prompt for the next one
      p.line(">");
    }
    if (line.find('\x1a') != std::string::npos) {
      if (on_em_once) std::exchange(on_em_once, nullptr)();
      p.line(">");
    }
    if (line.find("F>") != std::string::npos) p.line("***done");
    done = line.find("***done") != std::string::npos;
  }
  p.wait_closed(5000);
  return p.got;
}

TEST_F(WpForward, EmLinesBothWaysAndTheWhitePagesMail) {
  set_mybbs(port_, "DB0TST.#BAY.DEU.EU");
  ASSERT_NE(box_.file("fwd/m_db0par.qxf").find("M @ THEBOX < DL1ABC $"), std::string::npos);
  ASSERT_NE(box_.file("fwd/w_db0par.qxf").find(" M DL1ABC DB0TST.#BAY.DEU.EU "), std::string::npos);

  // First session: the white-pages queue becomes a mail for the partner (its
  // E/M lines are in it); a home BBS from the partner is taken, not stored.
  long t = long(qb::utcnow() - 600 - 18000);
  std::string got = partner_session(
      port_, {"S M @ THEBOX < DL9ME $EMBID00001 DB0XYZ.#BAY.DEU.EU " + std::to_string(t) + " ", "\x1a"});
  EXPECT_NE(logs().find("gen_wpmail: DB0PAR type w"), std::string::npos) << logs();
  // The box's own route, queued while the mail was made, waits for the next.
  std::string wq = box_.file("fwd/w_db0par.qxf");
  EXPECT_EQ(wq.find(" M DL1ABC "), std::string::npos) << wq;
  EXPECT_EQ(wq.find(" R DB0TST.#BAY.DEU.EU 10 "), 2u) << wq;
  EXPECT_EQ(std::count(wq.begin(), wq.end(), '\n'), 1) << wq;
  EXPECT_FALSE(box_.exists("fwd/m_db0par.qxf"));
  EXPECT_NE(box_.file("users4.qxf").find("DB0XYZ.#BAY.DEU.EU"), std::string::npos) << logs();
  EXPECT_TRUE(qbtest::messages_in(box_.home() + "/user/m").empty());

  // A new fact within half an hour: no new mail, the E/M line itself goes
  // out. A fact that arises while the box waits for the partner's prompt
  // stays queued and goes out after it, in the same turn.
  set_mybbs(port_, "DB0ABC.#BAY.DEU.EU");
  got = partner_session(port_, {}, [&] { set_mybbs(port_, "DB0NEW.#BAY.DEU.EU"); });
  size_t first = got.find("S M @ THEBOX < DL1ABC $");
  EXPECT_NE(first, std::string::npos) << got;
  EXPECT_NE(got.find(" DB0ABC.#BAY.DEU.EU ", first), std::string::npos) << got;
  EXPECT_GT(got.find(" DB0NEW.#BAY.DEU.EU "), got.find(" DB0ABC.#BAY.DEU.EU ")) << got;
  EXPECT_NE(got.find(" DB0NEW.#BAY.DEU.EU "), std::string::npos) << got;
  EXPECT_FALSE(box_.exists("fwd/m_db0par.qxf")) << box_.file("fwd/m_db0par.qxf") << got;
  EXPECT_FALSE(box_.exists("fwd/m_db0par.wrk"));
}

// The box's own route line, queued while a white-pages mail is made, goes
// out in the partner's next white-pages mail (here after a restart, which
// makes the next mail due at once).
TEST_F(WpForward, TheOwnRouteGoesInTheNextWhitePagesMail) {
  set_mybbs(port_, "DB0TST.#BAY.DEU.EU");
  partner_session(port_, {});
  ASSERT_NE(box_.file("fwd/w_db0par.qxf").find(" R DB0TST.#BAY.DEU.EU 10 "), std::string::npos) << logs();
  box_.signal(SIGTERM);
  ASSERT_EQ(box_.wait_exit(30), 0) << box_.output();
  port_ = qbtest::free_port();
  ASSERT_TRUE(box_.start({"--headless", "--telnet", "127.0.0.1:" + std::to_string(port_)}));
  ASSERT_TRUE(qbtest::wait_listening(port_)) << box_.output();
  partner_session(port_, {});
  // The first mail was made before the line was queued: only a later one
  // can hold it.
  bool found = false;
  for (int i = 0; i < 50 && !found; i++) {
    for (const auto& m : qbtest::messages_in(box_.home() + "/info/w"))
      if (box_.file("info/w/" + m).find(" R DB0TST.#BAY.DEU.EU 10 ") != std::string::npos) found = true;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(found) << logs();
}

// The white-pages mail cannot be made (its import file cannot be written:
// a plain file stands where the box's work directory should be): the
// white-pages queue stays for the next session, which makes the mail; the
// E/M line goes out by itself meanwhile.
TEST_F(WpForward, QueuesStayWhenTheWhitePagesMailCannotBeMade) {
  set_mybbs(port_, "DB0TST.#BAY.DEU.EU");
  ASSERT_TRUE(box_.exists("fwd/w_db0par.qxf"));
  ASSERT_TRUE(box_.exists("fwd/m_db0par.qxf"));
  std::string temp = box_.home() + "/temp";
  std::filesystem::remove_all(temp);
  { std::ofstream block(temp); }
  std::string got = partner_session(port_, {});
  EXPECT_NE(logs().find("gen_wpmail: fopen temp/"), std::string::npos) << logs();
  EXPECT_NE(box_.file("fwd/w_db0par.qxf").find(" M DL1ABC DB0TST.#BAY.DEU.EU "), std::string::npos);
  EXPECT_NE(got.find("S M @ THEBOX < DL1ABC $"), std::string::npos) << got;

  std::filesystem::remove(temp);
  std::filesystem::create_directory(temp);
  partner_session(port_, {});
  EXPECT_FALSE(box_.exists("fwd/w_db0par.qxf")) << logs();
  // The mail for the partner was made from the queue (in the board W).
  bool found = false;
  for (int i = 0; i < 50 && !found; i++) {
    for (const auto& m : qbtest::messages_in(box_.home() + "/info/w"))
      if (box_.file("info/w/" + m).find("DL1ABC DB0TST.#BAY.DEU.EU") != std::string::npos) found = true;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(found) << logs();
}

}  // namespace

namespace {

// A bulletin of DL1ABC in TECH; returns its file name.
std::string bulletin(int port, BoxProcess& box, const std::string& title) {
  auto before = qbtest::messages_in(box.home() + "/info/tech");
  Conn c;
  EXPECT_TRUE(qbtest::net_login(c, port, "dl1abc", "Sesam42")) << c.got;
  c.line("SB TECH @ WW");
  EXPECT_TRUE(c.wait_text("Title: ")) << c.got;
  c.line(title);
  c.line("Text of " + title);
  c.line("/EX");
  EXPECT_TRUE(c.wait_text("saved.")) << c.got;
  c.line("QUIT");
  c.wait_closed(5000);
  for (const auto& m : qbtest::messages_in(box.home() + "/info/tech"))
    if (std::find(before.begin(), before.end(), m) == before.end()) return m;
  return "";
}

TEST_F(WpForward, RemoteEraseByEmLineOnlyFromTheSender) {
  struct Case {
    const char* requester;
    const char* request_bid;
    bool erased;
  } cases[] = {{"DL1ABC", "ERQ01_DB0PAR", true}, {"DL9XX", "ERQ02_DB0PAR", false}};
  for (const Case& c : cases) {
    std::string name = bulletin(port_, box_, std::string("Antenna of ") + c.requester);
    ASSERT_FALSE(name.empty());
    std::string text = box_.file("info/tech/" + name);
    size_t d = text.find(" $");
    std::string bid = text.substr(d + 2, text.find(' ', d + 2) - d - 2);
    partner_session(port_, {std::string("S E @ THEBOX < ") + c.requester + " $" + c.request_bid + " " + bid + " ",
                            "\x1a"});
    text = box_.file("info/tech/" + name);
    EXPECT_EQ(text[text.find('\n') + 1] == '*', c.erased) << c.requester << "\n" << logs();
    EXPECT_TRUE(qbtest::messages_in(box_.home() + "/info/tmp").empty());
  }
}

}  // namespace

namespace {

// A partner with -E: the box waits for its prompt after each E/M line.
class WpForwardEachPrompted : public WpForward {
 protected:
  std::string partner_options() const override { return "-E "; }
};

// The partner prompts the first E/M line and drops the link at the second:
// the first has arrived and leaves the queue, the second stays and goes out
// in the next session.
TEST_F(WpForwardEachPrompted, LinesThePartnerDidNotPromptStayQueued) {
  set_mybbs(port_, "DB0TST.#BAY.DEU.EU");
  partner_session(port_, {});   // the white-pages mail of this half hour
  set_mybbs(port_, "DB0ONE.#BAY.DEU.EU");
  set_mybbs(port_, "DB0TWO.#BAY.DEU.EU");
  ASSERT_NE(box_.file("fwd/m_db0par.qxf").find("DB0TWO"), std::string::npos);
  {
    Conn p;
    ASSERT_TRUE(p.open(port_));
    ASSERT_TRUE(p.wait_text("login: ")) << p.got;
    p.line("db0par");
    ASSERT_TRUE(p.wait_text("password: ")) << p.got;
    p.line("Sesam42");
    ASSERT_TRUE(p.wait_text(">\r\n")) << p.got;
    p.line("[FBB-7.00-ADHMRW$]");
    ASSERT_TRUE(p.wait_text(">\r\n", 15000, 2)) << p.got;
    p.line("F>");
    ASSERT_TRUE(p.wait_text("\x1a")) << p.got;
    EXPECT_NE(p.got.find("DB0ONE.#BAY.DEU.EU"), std::string::npos) << p.got;
    p.line(">");
    ASSERT_TRUE(p.wait_text("\x1a", 15000, 2)) << p.got;
    EXPECT_NE(p.got.find("DB0TWO.#BAY.DEU.EU"), std::string::npos) << p.got;
  }   // the link drops
  std::string mq;
  for (int i = 0; i < 100 && mq.find("DB0TWO") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mq = box_.file("fwd/m_db0par.qxf");
  }
  EXPECT_NE(mq.find("DB0TWO.#BAY.DEU.EU"), std::string::npos) << mq << logs();
  EXPECT_EQ(mq.find("DB0ONE"), std::string::npos) << mq;
  EXPECT_FALSE(box_.exists("fwd/m_db0par.wrk"));
  std::string got = partner_session(port_, {});
  EXPECT_NE(got.find("DB0TWO.#BAY.DEU.EU"), std::string::npos) << got;
  EXPECT_EQ(got.find("DB0ONE"), std::string::npos) << got;
  EXPECT_FALSE(box_.exists("fwd/m_db0par.qxf")) << box_.file("fwd/m_db0par.qxf");
}

}  // namespace
