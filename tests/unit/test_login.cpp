// Login and logout: the gate, the choice of session by the called box call,
// the refusals in order, away handling, logout statistics, the logout of a
// killed session, the console login.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/params.h"
#include "app/services.h"
#include "config/sessionio.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "db/users.h"
#include "kernel_fixture.h"
#include "line_link.h"
#include "session/interpreter.h"
#include "session/login.h"
#include "tests/unit/fake_forward.h"

namespace qb {
namespace {

using qbtest::read_file;

using qbtest::LineLink;

constexpr int CHANNEL = 12;
// Task functions receive only a char*, so run() passes the body, the link and the parameters to
// session_fn through these globals. They are set before the kernel starts.
std::function<void()> body_fn;
LineLink* the_link = nullptr;
BoxParameters saved_params;
// Keeps its value from one run() to the next within a test; SetUp puts it back to Radio.
Origin the_origin = Origin::Radio;

// The task in which a test body runs. It restores the test's parameters, attaches the link as
// input and output and sets the origin before the body starts, since the login reads its rights
// from the origin.
void session_fn(char*) {
  params = saved_params;
  current->channel = CHANNEL;
  current->input_device = current->output_device = DEV_LINK;
  register_link_device(CHANNEL, the_link);
  current->session->origin = the_origin;
  body_fn();
  // Buffered output must reach the link while it is still registered, or it would be missing from
  // link.sent. After that the task lets go of the link, which is a local variable of run().
  flush_output();
  register_link_device(CHANNEL, nullptr);
  current->input_device = current->output_device = DEV_NONE;
  current->channel = 0;
}

// First task of the kernel: starts the session task and waits until its slot in task_table is
// empty. Meanwhile it drains the console ring, which has no other reader here. The 20 sleeps at
// the end add up to 400 ms.
void first_fn(char*) {
  int id = create_task(TF_SESSION, 0, session_fn, "tester");
  while (task_table[id]) {
    while (console_ring_get() >= 0) {
    }
    sleep_ms(10);
  }
  for (int i = 0; i < 20; i++) sleep_ms(20);   // deferred jobs
}

int partner_db0fwd(const char* call) { return std::strcmp(call, "DB0FWD") == 0; }
int forward_loops = 0;
// Takes the place of a forward session and just counts, so a test can tell a forward login from a
// user login.
void count_forward(SessionContext&) { forward_loops++; }

class LoginTest : public qbtest::TempHome {
 protected:
  qbtest::FakeForward fwd;
  // The defaults come first, since the assignments after them would otherwise be overwritten. The
  // order of the own calls matters: entry 1 (DB0TST-8) takes users and partners, entry 2
  // (DB0TST-7) leads to a forward session for either.
  void SetUp() override {
    TempHome::SetUp();
    param_defaults();
    params.disable = 0;
    params.defcmd[0] = 0;
    std::strcpy(params.boxcall, "DB0TST");
    std::strcpy(params.sysopcall, "DL9SYS");
    std::strcpy(params.mycall[0], "DB0TST-8");
    std::strcpy(params.mycall[1], "DB0TST-7");
    params.mycallcount = 2;
    userinit();
    fwd.on_partner = partner_db0fwd;
    fwd.on_session = count_forward;
    forward_loops = 0;
    the_origin = Origin::Radio;
    ::mkdir("msg", 0755);
  }
  void TearDown() override {
    TempHome::TearDown();
  }
  // Runs body in a session with lines as the caller's input and returns all that was sent. The
  // parameters are copied on each call, so a test may change params between two runs. maintask
  // must return before link goes out of scope.
  std::string run(std::vector<std::string> lines, std::function<void()> body) {
    LineLink link;
    link.lines = std::move(lines);
    the_link = &link;
    saved_params = params;
    saved_params.tracelevel = 1;
    body_fn = std::move(body);
    maintask(first_fn);
    body_fn = nullptr;
    the_link = nullptr;
    return link.sent;
  }
  // Changes a user record on disk before a login, creating it if the call is new. The cache is
  // cleared so that the next login reads the stored record. A failed ASSERT leaves only this
  // helper, not the calling test.
  static void set_user(const char* call, std::function<void(user_t&)> change) {
    user_t u;
    ASSERT_EQ(loaduser(call, u, 1), 1);
    change(u);
    ASSERT_TRUE(storeuser(u));
    user_cache_clear();
  }
  // Clears the cache first, so the result shows what was really stored and not a copy in memory.
  static user_t get_user(const char* call) {
    user_cache_clear();
    user_t u;
    loaduser(call, u, 0);
    return u;
  }
};

TEST_F(LoginTest, NewUserGetsARecordAndTheCommandLoop) {
  std::string out = run({"WHOAMI"}, [] { run_session("dl1abc", "DB0AA", "DB0TST-8"); });
  EXPECT_NE(out.find("Quarbox V1.06b51 (Linux)"), std::string::npos);
  EXPECT_NE(out.find("You are (DL1ABC)."), std::string::npos) << out;
  user_t u = get_user("DL1ABC");
  EXPECT_EQ(u.logins, 1u);
  EXPECT_STREQ(u.via, "DB0AA");
  EXPECT_GT(u.lastlogin, 0u);
}

TEST_F(LoginTest, SessionKindByTheCalledBoxCall) {
  struct Case { const char* call; const char* to; int loops; bool prompt; } cases[] = {
      {"DL1ABC", "DB0TST-8", 0, true},    // entry 1, user
      {"DB0FWD", "DB0TST-8", 1, false},   // entry 1, a forward partner
      {"DL1ABC", "DB0TST-7", 1, false},   // entry 2: forward session (no partner: kind 2)
      {"DL1ABC", "DB0XXX", 0, false},     // no own call: no session
  };
  // The reply to WHOAMI shows that a command loop ran. A forward session must not give it, and a
  // call to a box call not in the list gives neither a reply nor a forward loop.
  for (auto& c : cases) {
    forward_loops = 0;
    std::string out = run({"WHOAMI"}, [&] { run_session(c.call, "DB0AA", c.to); });
    EXPECT_EQ(forward_loops, c.loops) << c.call << " " << c.to;
    EXPECT_EQ(out.find("You are") != std::string::npos, c.prompt) << c.call << " " << c.to;
  }
}

TEST_F(LoginTest, ForwardKindOfEntryTwo) {
  int kinds[2] = {-1, -1};
  // Here forward_loops holds the session's forward kind instead of a count: 2 for DL1ABC, which is
  // no partner, and 1 for DB0FWD.
  fwd.on_session = [](SessionContext& s) { forward_loops = s.forward; };
  run({}, [] { run_session("DL1ABC", "", "DB0TST-7"); });
  kinds[0] = forward_loops;
  run({}, [] { run_session("DB0FWD", "", "DB0TST-7"); });
  kinds[1] = forward_loops;
  EXPECT_EQ(kinds[0], 2);
  EXPECT_EQ(kinds[1], 1);
}

TEST_F(LoginTest, StatusFourThenStatusTwo) {
  set_user("DL1NEW", [](user_t& u) { u.status = USTAT_NEWUSER; });
  FILE* f = std::fopen("msg/cstat4.gb", "wb");
  std::fputs("Please wait for the sysop.\n", f);
  std::fclose(f);
  // The first login shows the text of msg/cstat4.gb, ends without a command loop and changes the
  // status to refused. The second login therefore meets status 2 and is turned away without that
  // text.
  std::string out = run({"WHOAMI"}, [] { run_session("DL1NEW", "", ""); });
  EXPECT_NE(out.find("Please wait for the sysop."), std::string::npos) << out;
  EXPECT_EQ(out.find("You are"), std::string::npos);
  EXPECT_EQ(get_user("DL1NEW").status, USTAT_REFUSED);
  EXPECT_FALSE(qbtest::file_exists("temp"));   // boxheader still "Quarbox": no mail to the sysop
  out = run({"WHOAMI"}, [] { run_session("DL1NEW", "", ""); });
  EXPECT_EQ(out.find("Please wait"), std::string::npos);
  EXPECT_EQ(out.find("You are"), std::string::npos);
  // A console session (sysop) is not refused for status 2.
  the_origin = Origin::Console;
  out = run({"WHOAMI"}, [] { run_session("DL1NEW", "Console", ""); });
  EXPECT_NE(out.find("You are"), std::string::npos);
}

// Poses as a logged-in session of DL1ABC by setting the fields directly, without a login. It lives
// for 1500 ms, long enough to overlap the login under test.
void other_session(char*) {
  SessionContext& s = *current->session;
  std::strcpy(s.call, "DL1ABC");
  s.logged_in = 1;
  s.counts_toward_limit = 1;
  sleep_ms(1500);
}

TEST_F(LoginTest, MaxloginsRefusesASecondLinkLoginButNoSysop) {
  params.maxlogins = 1;
  std::string out = run({"WHOAMI"}, [] {
    create_task(TF_SESSION, 0, other_session, "other");
    // Lets the other task run and fill in its session first; without the pause the login could
    // find no one to count.
    sleep_ms(100);
    run_session("DL1ABC", "", "");
  });
  EXPECT_EQ(out.find("You are"), std::string::npos);
  the_origin = Origin::Console;
  out = run({"WHOAMI"}, [] {
    create_task(TF_SESSION, 0, other_session, "other");
    sleep_ms(100);
    run_session("DL1ABC", "Console", "");
  });
  EXPECT_NE(out.find("You are"), std::string::npos);
}

TEST_F(LoginTest, GateOfAForwardOnlyOrDisabledBox) {
  params.sfonly = 1;
  std::string out = run({"", "WHOAMI"}, [] { run_session("DL1ABC", "", ""); });
  EXPECT_NE(out.find("DB0TST is closed for users at the moment."), std::string::npos);
  EXPECT_EQ(out.find("You are"), std::string::npos);
  // forward_loops is still 0 after the refused user, so the 1 below comes from this partner's
  // login.
  out = run({}, [] { run_session("DB0FWD", "", ""); });   // a partner passes
  EXPECT_EQ(out.find("closed"), std::string::npos);
  EXPECT_EQ(forward_loops, 1);
  // Cleared so that disable alone decides the logins that follow.
  params.sfonly = 0;
  params.disable = 1;
  out = run({"WHOAMI"}, [] { run_session("DL9SYS", "", ""); });   // the sysop's call passes by radio
  EXPECT_NE(out.find("You are"), std::string::npos);
  the_origin = Origin::Network;
  out = run({"", "WHOAMI"}, [] { run_session("DL9SYS", "TCP/IP", ""); });   // but never over the network
  EXPECT_EQ(out.find("You are"), std::string::npos);
  the_origin = Origin::Import;
  out = run({"WHOAMI"}, [] { run_session("DB0TST", "Import", ""); });
  EXPECT_NE(out.find("You are"), std::string::npos);
}

TEST_F(LoginTest, RightsComeFromTheOriginNotTheUplinkText) {
  // Starts at -1 so that a body that did not run cannot look like a session without rights.
  int sysop = -1;
  run({}, [&] {
    EXPECT_TRUE(mblogin("DL1ABC", LT_NORMAL, "Console"));   // a radio caller naming "Console"
    // Read before mblogout, because the logout empties session fields. The uplink text is
    // "Console" in both runs and only the origin differs, so the change from 0 to 1 comes from the
    // origin.
    sysop = current->session->sysop;
    mblogout(LO_LOGOUT);
  });
  EXPECT_EQ(sysop, 0);
  the_origin = Origin::Console;
  run({}, [&] {
    EXPECT_TRUE(mblogin("DL1ABC", LT_NORMAL, "Console"));
    sysop = current->session->sysop;
    mblogout(LO_LOGOUT);
  });
  EXPECT_EQ(sysop, 1);
}

TEST_F(LoginTest, AwayWithPastEndIsClearedWithoutQuestion) {
  set_user("DL1ABC", [](user_t& u) {
    u.away = 1;
    u.awayendtime = static_cast<uint32_t>(utcnow() - 3600);
  });
  // No input line is supplied, as an end time one hour ago must clear the away mark without
  // asking. With an end time of 0 there is no end to pass, so the second run is asked and answers
  // Y.
  std::string out = run({}, [] {
    EXPECT_TRUE(mblogin("DL1ABC", LT_NORMAL, ""));
    mblogout(LO_LOGOUT);
  });
  EXPECT_EQ(out.find("marked as away"), std::string::npos);
  EXPECT_EQ(get_user("DL1ABC").away, 0);
  set_user("DL1ABC", [](user_t& u) {
    u.away = 1;
    u.awayendtime = 0;
  });
  out = run({"Y"}, [] {
    EXPECT_TRUE(mblogin("DL1ABC", LT_NORMAL, ""));
    mblogout(LO_LOGOUT);
  });
  EXPECT_NE(out.find("You are currently marked as away, disable now? (Y/N):"), std::string::npos);
  EXPECT_EQ(get_user("DL1ABC").away, 0);
}

TEST_F(LoginTest, LogoutStoresStatistics) {
  int64_t t0 = 0;
  run({"VERSION"}, [&] {
    SessionContext& s = *current->session;
    EXPECT_TRUE(mblogin("DL1ABC", LT_NORMAL, ""));
    t0 = s.logintime;
    // Set after the login, so the bytes of the login itself do not enter the sum: 100 + 900 =
    // 1000. t0 is kept because lastlogin must be the time of the login, not of the logout.
    s.bytes_rx = 100;
    s.bytes_tx = 900;
    mblogout(LO_LOGOUT);
    EXPECT_EQ(s.call[0], 0);
  });
  user_t u = get_user("DL1ABC");
  EXPECT_EQ(u.sentbytes, 1000u);
  EXPECT_EQ(static_cast<int64_t>(u.lastlogin), t0);
}

// Logs in and then sleeps for 100 seconds without a logout of its own, so whatever reaches the
// user record must come from the handling of the kill.
void logged_in_then_wait(char*) {
  SessionContext& s = *current->session;
  s.origin = Origin::Radio;
  EXPECT_TRUE(mblogin("DL2KIL", LT_NORMAL, ""));
  s.bytes_tx = 5000;
  sleep_ms(100000);
}

TEST_F(LoginTest, KilledSessionIsLoggedOutByASystemTask) {
  install_task_services();
  run({}, [] {
    int id = create_task(TF_SESSION, 0, logged_in_then_wait, "victim");
    sleep_ms(300);
    // The first pause lets the victim finish its login, the second gives the system task time to
    // store the logout. The services are installed before the run and removed after it so that
    // other tests start without them.
    killtask(id, 0);
    sleep_ms(300);
  });
  task_services.install(nullptr);
  user_t u = get_user("DL2KIL");
  EXPECT_EQ(u.sentbytes, 5000u);
  EXPECT_GT(u.lastlogin, 0u);
}

TEST_F(LoginTest, ConsoleLoginDotIsTheSysopAndThreeFailuresEnd) {
  char call[7] = {};
  int rc = -1;
  // The result tells how the name was given: 1 for the dot, which stands for params.sysopcall, 2
  // for a call with a leading star, which is removed and the call put in capitals, and 0 after
  // three entries that are no valid call.
  run({"."}, [&] { rc = getlogin(call, 0, ""); });
  EXPECT_EQ(rc, 1);
  EXPECT_STREQ(call, "DL9SYS");
  run({"*dl1abc"}, [&] { rc = getlogin(call, 0, ""); });
  EXPECT_EQ(rc, 2);
  EXPECT_STREQ(call, "DL1ABC");
  std::string out = run({"bad call", "12", "x!"}, [&] { rc = getlogin(call, 0, ""); });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("DB0TST login: "), std::string::npos);
  EXPECT_NE(out.find("\nsorry.\n"), std::string::npos);
}

}  // namespace
}  // namespace qb
