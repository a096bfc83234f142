/*
 * Checks how mail is refused, renamed and re-addressed by the rule files reject.qxf, convert.qxf
 * and convat.qxf. A test writes its rule file, runs the lookup inside the kernel and compares the
 * outcome with expected values. Rules can depend on the session and on the current mail, so
 * in_session() passes a Ctx through globals to a session task, which fills the session and the
 * mail header before it runs the test's body. The rule file has to exist before the body runs,
 * except where its absence is the case under test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "config/params.h"
#include "core/kernel.h"
#include "core/session.h"
#include "kernel_fixture.h"
#include "store/board.h"
#include "store/filters.h"
#include "store/mailfile.h"
#include "store/storestate.h"

using namespace qb;
using qbtest::run_in_kernel;

namespace {
void write(const char* name, const std::string& text) {
  std::ofstream o(name, std::ios::binary);
  o << text;
}
struct Ctx {
  int forward = 0;
  Origin origin = Origin::Radio;
  const char* line = "TECH < DL1ABC @WW $BID1 Title";
  char type = 'B';
};
Ctx g_ctx;
// The task entry is a plain function that gets just a char*, so the body and its input travel
// through these globals.
std::function<void()> g_body;
bool g_done;

void session_task(char*) {
  SessionContext* s = current->session;
  s->forward = g_ctx.forward;
  s->origin = g_ctx.origin;
  MailHeader& m = store_state().mail;
  mbsend_parse_into(m, g_ctx.line, 1);
  // Set after parsing, so that the case's letter stands whatever the parser leaves there.
  m.type = g_ctx.type;
  g_body();
  g_done = true;
}
void in_session(const Ctx& c, std::function<void()> body) {
  g_ctx = c;
  g_body = std::move(body);
  g_done = false;
  run_in_kernel([] {
    create_task(TF_SESSION, 0, session_task, "DL1ABC");
    // Waits for at most 100 sleeps of 30 ms, about 3 s, so a body that never finishes fails its
    // comparison instead of hanging the run.
    for (int i = 0; i < 100 && !g_done; i++) sleep_ms(30);
  });
}
}  // namespace

class FilterTest : public qbtest::TempHome {};

TEST_F(FilterTest, RejectTable) {
  // The first matching rule wins, so line order matters: TEST from a local user meets both the H
  // and the G line and gets 'H', and $SPAM1 from a local user gets 'G' because F stands last. With
  // forward 1 the G line no longer applies and the same mail gets 'F'.
  write("reject.qxf",
        "; comment\n"
        "X <DL9BAD\n"            // invalid action: skipped
        "R <DL9BAD\n"
        "H >(TEST,PRIV) .B\n"
        "G >!SYSOP\n"
        "F $^SPAM\n");
  struct Case {
    const char* line;
    int forward;
    Origin origin;
    char expect;
  } cases[] = {
      {"TECH < DL9BAD", 0, Origin::Radio, 'R'},
      {"TEST < DL1ABC", 0, Origin::Radio, 'H'},
      {"PRIV < DL1ABC", 0, Origin::Radio, 'H'},
      {"TECH < DL1ABC", 0, Origin::Console, 'G'},     // local without password
      {"TECH < DL1ABC", 0, Origin::Radio, 'G'},       // a radio user is local too
      {"TECH < DL1ABC", 0, Origin::Network, 'G'},
      {"TECH < DL1ABC", 2, Origin::Radio, 'G'},       // user forward session
      {"SYSOP < DL1ABC", 0, Origin::Console, 0},      // to the sysop
      {"TECH < DL1ABC $SPAM1", 1, Origin::Radio, 'F'},
      {"TECH < DL1ABC $SPAM1", 0, Origin::Radio, 'G'},
      {"TECH < DL1ABC", 1, Origin::Radio, 0},         // a partner box is not local
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // '?' is neither a rule letter nor 0, so a body that did not run cannot pass.
    char got = '?';
    Ctx x;
    x.line = c.line;
    x.forward = c.forward;
    x.origin = c.origin;
    in_session(x, [&] { got = searchreject(); });
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(FilterTest, NoRejectFileNoRule) {
  char got = '?';
  in_session(Ctx{}, [&] { got = searchreject(); });
  EXPECT_EQ(got, 0);
}

TEST_F(FilterTest, ConvertTable) {
  write("convert.qxf",
        "; old new life conditions\n"
        "OLD NEW\n"
        "FWDONLY FWDNEW 30 $\n"
        "* * 5 %\n"
        "KEEPME\n"
        "BAD ../X\n");
  struct Case {
    const char* name;
    char type;
    int forward;
    Origin origin;
    const char* expect;
    int lifetime;
    int result;
  } cases[] = {
      {"OLD", 'P', 0, Origin::Radio, "NEW", -1, 1},             // renames every type
      {"FWDONLY", 'B', 1, Origin::Radio, "FWDNEW", 30, 1},      // bulletin by forward
      {"FWDONLY", 'B', 0, Origin::Radio, "FWDONLY", -1, 1},     // condition fails; "* *" with "%": a local user
      {"FWDONLY", 'P', 1, Origin::Radio, "FWDONLY", -1, 1},     // not a bulletin: passed over
      {"ANY", 'B', 0, Origin::Console, "ANY", -1, 1},           // "* *" with "%": no lifetime, end
      {"BAD", 'B', 1, Origin::Radio, "BAD", -1, 0},             // invalid new name not loaded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ctx x;
    x.type = c.type;
    x.forward = c.forward;
    x.origin = c.origin;
    char name[9];
    // -1 marks a value that convert() left alone: OLD's rule gives no lifetime, so life stays -1
    // while res becomes 1.
    int life = -1, res = -1;
    in_session(x, [&] {
      cvtload();
      snprintf(name, sizeof name, "%s", c.name);
      res = convert(name, &life);
    });
    EXPECT_STREQ(name, c.expect);
    EXPECT_EQ(life, c.lifetime);
    EXPECT_EQ(res, c.result);
  }
}

TEST_F(FilterTest, ConvertRestoresCutNamesAndLoadsAtMost1000) {
  std::string s;
  for (int i = 0; i < 1005; i++) s += "A" + std::to_string(i) + " B" + std::to_string(i) + "\n";
  write("convert.qxf", s);
  run_in_kernel([] {
    cvtload();
    EXPECT_EQ(cvt_count(), 1000);
    snprintf(params.infopath, sizeof params.infopath, "info");
    board_reset();
    readtree("info");
    mkboard("/", "TECHNIKA", 0);
    // No old name in the table is TECHNI, so the full name comes from the board list, which needs
    // the board made first.
    char name[9] = "TECHNI";
    store_state().mail.type = 'B';
    convert(name, nullptr);
    EXPECT_STREQ(name, "TECHNIKA");
  });
}

TEST_F(FilterTest, ConvatChains) {
  // Case does not matter and a result is looked up again: eu gives WW, and WW gives EUROPE. DEU
  // stays, since EU has to match the whole word.
  write("convat.qxf", "; comment\nEU WW\nww europe\nother x\n");
  run_in_kernel([] {
    char at[40] = "eu";
    convat(at);
    EXPECT_STREQ(at, "EUROPE");
    char b[40] = "DEU";
    convat(b);
    EXPECT_STREQ(b, "DEU");
  });
}
