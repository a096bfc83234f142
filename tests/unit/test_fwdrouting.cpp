// Forward file reading and the routing decision.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/box.h"
#include "core/kernel.h"
#include "core/timefmt.h"
#include "db/hadr.h"
#include "db/users.h"
#include "forward/forward.h"
#include "kernel_fixture.h"
#include "store/storestate.h"

using namespace qb;
using qbtest::run_in_kernel;

namespace {

// Each partner covers another form of the first line: "-" for the default hours with a path, 24
// letters for one hour each, "-" without a path, and no hours at all. The indented lines mix
// destinations with options, and *ALL stands under two partners so that sharing a destination is
// tested too.
const char* const FWD =
    "; test partners\n"
    "N1AAA - N1DIGI N1AAA\n"
    " #BAY.DEU.EU .DEU.EU WW .USA.NOAM\n"
    "N1BBB AAAAAAAAAAAAUUUUUUUUUUUU N1BBB\n"
    " .#NRW.DEU.EU *ALL -O .#NY.USA.NOAM\n"
    "N1CCC -\n"
    " -R *ALL EU -B5000\n"
    "N1DDD\n"
    " N2* **\n";

void write(const char* name, const std::string& text) {
  FILE* f = std::fopen(name, "w");
  ASSERT_TRUE(f);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

void setup_box() {
  param_defaults();
  params.hadrstore = 2;
  params.fwdssid = 8;
  std::snprintf(params.boxcall, sizeof params.boxcall, "N0CALL");
  std::snprintf(params.boxaddress, sizeof params.boxaddress, "N0CALL.#BAY.DEU.EU");
  hadr_reset_first_open();
  // Drops the tables of an earlier test. Without this a failed first reading would keep old
  // partners instead of leaving none.
  fwd_set_tables(nullptr);
}

// Puts the whole destination table into one string, so that a single comparison covers names,
// order and partners. The first two characters of each callsign are cut: *ALL under N1BBB and
// N1CCC becomes "*ALL:BBBCCC".
std::string names_of(const ForwardTables& t) {
  std::string s;
  for (const auto& d : t.destinations) {
    s += d.name + ":";
    for (size_t i = 0; i < t.partners.size(); i++)
      if (d.partners.has(i)) s += t.partners[i].call.substr(2);
    s += " ";
  }
  return s;
}

// Stores a learned route as if it had been heard age seconds ago. The lookup is called with 1 so
// that an unknown call gets a record, and record number 0 means that it failed.
void learn(const char* call, const char* address, const char* via, int32_t quality, int64_t age) {
  ASSERT_TRUE(hadr_open());
  hadr_t r;
  uint32_t n = hadr_lookup(call, r, 1);
  ASSERT_NE(n, 0u);
  std::snprintf(r.address, sizeof r.address, "%s", address);
  std::snprintf(r.routecall, sizeof r.routecall, "%s", via);
  r.routequality = quality;
  r.routetime = int32_t(utcnow() - age);
  EXPECT_TRUE(hadr_write(n, r));
  hadr_close();
}

}  // namespace

class FwdRoutingTest : public qbtest::TempHome {};

TEST_F(FwdRoutingTest, ForwardFileGrammar) {
  run_in_kernel([] {
    setup_box();
    write("fwd.qxf", FWD);
    ASSERT_TRUE(initfwdlist(0));
    auto t = fwd_tables();
    ASSERT_EQ(t->partners.size(), 4u);
    const ForwardPartner& a = t->partners[0];
    // "-" stands for a full set of hours with 'P' at index 1, the polling hour 01.
    EXPECT_EQ(a.hours, "APAAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(a.path, "N1DIGI N1AAA");
    EXPECT_TRUE(a.canconnect);
    // The file names no SSID, so the value is params.fwdssid from setup_box().
    EXPECT_EQ(a.ssid, 8);
    EXPECT_TRUE(t->partners[1].has_option('O'));
    EXPECT_TRUE(t->partners[2].has_option('R'));
    EXPECT_EQ(t->partners[2].maxsize, 5000);
    EXPECT_FALSE(t->partners[2].canconnect);
    EXPECT_EQ(t->partners[3].hours, "");
    // Own addresses are cut against the box's address; ".DEU.EU" vanishes.
    EXPECT_EQ(names_of(*t),
              "N1AAA:AAA #BAY:AAA WW:AAA .USA.NOAM:AAA N1BBB:BBB .#NRW:BBB *ALL:BBBCCC .#NY.USA.NOAM:BBB "
              "N1CCC:CCC EU:CCC N1DDD:DDD N2*:DDD **:DDD ");
  });
}

TEST_F(FwdRoutingTest, ForwardHours) {
  run_in_kernel([] {
    setup_box();
    write("fwd.qxf", FWD);
    initfwdlist(0);
    // The result is 2 when the hour fits and there is a path to connect by, 1 when the hour fits
    // without a path, and 0 otherwise. Mode 3 asks about polling and mode 1 about bulletins, which
    // a 'U' hour refuses.
    struct Case {
      const char* call;
      int mode, hour, want;
    } cases[] = {
        {"N1AAA", 3, 1, 2}, {"N1AAA", 3, 0, 0}, {"N1AAA", 1, 0, 2},   // "-": poll in hour 01 only
        {"n1aaa", 0, 23, 2},                                         // case does not matter
        {"N1BBB", 0, 13, 2}, {"N1BBB", 1, 13, 0}, {"N1BBB", 2, 11, 2},   // "U": personal mail only
        {"N1CCC", 0, 5, 1},                                          // forward hour, no path
        {"N1DDD", 0, 5, 0}, {"N1DDD", 3, 1, 0},                      // no hours: never
        {"N9ZZZ", 0, 5, 0},                                          // not a partner
    };
    for (const auto& c : cases) EXPECT_EQ(isforwardtime(c.call, c.mode, c.hour), c.want) << c.call << " " << c.hour;
    // Without an hour the current local hour decides, as the table says.
    int hour = int((boxclock() / 3600) % 24);
    EXPECT_EQ(isforwardtime("N1BBB", 1), hour < 12 ? 2 : 0);
  });
}

TEST_F(FwdRoutingTest, StripHadr) {
  setup_box();
  // The tail shared with N0CALL.#BAY.DEU.EU is cut part by part from the right, stopping at the
  // first difference: #NRW stays while DEU and EU go. The part before the first dot is kept, which
  // is why EU alone survives and .DEU.EU leaves nothing.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"N1CALL.#BAY.DEU.EU", "N1CALL"}, {"N1CALL.#NRW.DEU.EU", "N1CALL.#NRW"}, {"#BAY.DEU.EU", "#BAY"},
      {".DEU.EU", ""},                  {"WW", "WW"},                         {"EU", "EU"},
      {"N1CALL", "N1CALL"},             {"K9XYZ.#NY.USA.NOAM", "K9XYZ.#NY.USA.NOAM"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_hadr(c.in), c.out) << c.in;
}

TEST_F(FwdRoutingTest, RoutingTable) {
  run_in_kernel([] {
    setup_box();
    userinit();
    write("fwd.qxf", FWD);
    initfwdlist(0);
    user_t u;
    // Called with 1, loaduser() makes the record. N5LOC stays without a home BBS and so counts as
    // a user of this box, while N5HOM gets N1BBB.
    ASSERT_EQ(loaduser("N5LOC", u, 1), 1);
    ASSERT_EQ(loaduser("N5HOM", u, 1), 1);
    std::snprintf(u.mybbs, sizeof u.mybbs, "N1BBB");
    EXPECT_TRUE(storeuser(u));
    // One usable route, one hour old, and three that must not be used alone: K7OLD was learned
    // three days ago, K7BAD has the "no link" quality, and K7FAR leads through a call that is not
    // a partner.
    learn("K7ABC", "K7ABC.#AZ.USA.NOAM", "N1BBB", 100, 3600);
    learn("K7OLD", "K7OLD.#AZ.USA.NOAM", "N1BBB", 100, 259200);
    learn("K7BAD", "K7BAD.#AZ.USA.NOAM", "N1BBB", 32767, 60);
    learn("K7FAR", "K7FAR.#AZ.USA.NOAM", "N9XXX", 100, 60);
    // The result is 0 for no route, 1 for forwarding, 2 for mail that stays here and 4 for a
    // learned route. The longest tail wins: #NY goes to N1BBB by .#NY.USA.NOAM, while #CA falls
    // back to N1AAA's .USA.NOAM. K7FAR's learned call is put in front of the normal route, not in
    // its place.
    struct Case {
      const char* to;
      const char* at;
      int want;
      const char* list;
      const char* at_after;
    } cases[] = {
        {"N5XYZ", "N1AAA", 1, "N1AAA ", "N1AAA"},                  // a partner's own call
        {"N5XYZ", "EU", 0, "", "EU"},                              // region address for a personal mail
        {"N5XYZ", "N0CALL", 2, "", "N0CALL"},                      // this box
        {"N5XYZ", "N0CALL-1", 2, "", "N0CALL-1"},                  // this box with an SSID
        {"N5XYZ", "N0CALL.#BAY.DEU.EU", 2, "", "N0CALL.#BAY.DEU.EU"},
        {"TECH", "WW", 1, "N1AAA ", "WW"},                         // region of a bulletin
        {"ALL", "WW", 1, "N1AAA N1CCC ", "WW"},                    // *ALL: N1BBB out, N1CCC (-R) in
        {"TECH", "EU", 0, "", "EU"},                               // -R partner: no other bulletins
        {"N5XYZ", "N2ABC.#NRW.DEU.EU", 1, "N1BBB ", "N2ABC.#NRW.DEU.EU"},   // cut tail
        {"N5XYZ", "N2ABC.#BAY.DEU.EU", 1, "N1DDD ", "N2ABC.#BAY.DEU.EU"},   // prefix N2* beats **
        {"N5XYZ", "K9XYZ.#NY.USA.NOAM", 1, "N1BBB ", "K9XYZ.#NY.USA.NOAM"},  // longest tail
        {"N5XYZ", "K9XYZ.#CA.USA.NOAM", 1, "N1AAA ", "K9XYZ.#CA.USA.NOAM"},
        {"N5XYZ", "N1AAA.#NY.USA.NOAM", 1, "N1AAA ", "N1AAA.#NY.USA.NOAM"},  // box call beats tails
        {"N5XYZ", "K9XYZ", 1, "N1DDD ", "K9XYZ"},                  // default route
        {"N5HOM", "", 1, "N1BBB ", "N1BBB"},                       // home BBS from the user record
        {"N5XYZ", "", 0, "", ""},                                  // personal, no address, unknown here
        {"N5LOC", "", 2, "", ""},                                  // a user of this box without home BBS
        {"TECH", "", 2, "", ""},                                   // bulletin without address: here
        {"N5XYZ", "K7ABC", 4, "N1BBB ", "K7ABC.#AZ.USA.NOAM"},     // learned route
        {"N5XYZ", "K7OLD", 1, "N1AAA ", "K7OLD.#AZ.USA.NOAM"},     // learned too long ago
        {"N5XYZ", "K7BAD", 1, "N1AAA ", "K7BAD.#AZ.USA.NOAM"},     // quality "no link"
        {"N5XYZ", "K7FAR", 1, "N9XXX N1AAA ", "K7FAR.#AZ.USA.NOAM"},   // learned, not a partner
        {"N5XYZ", "TOOLONGCALL.EU", 0, "", "TOOLONGCALL.EU"},       // first part too long
    };
    for (const auto& c : cases) {
      // Needs a writable buffer, because weiterleiten() may replace the address: a bare K7ABC
      // comes back as K7ABC.#AZ.USA.NOAM, and an empty one as the home BBS. K7OLD is completed
      // too, although its route is too old to use.
      char at[40];
      std::snprintf(at, sizeof at, "%s", c.at);
      std::string list;
      EXPECT_EQ(weiterleiten(0, c.to, at, list), c.want) << c.to << " @ " << c.at;
      EXPECT_EQ(list, c.list) << c.to << " @ " << c.at;
      EXPECT_STREQ(at, c.at_after) << c.to << " @ " << c.at;
    }
  });
}

TEST_F(FwdRoutingTest, ModeOneRecordsAHomeBbsOnlyWhenNoneIsSet) {
  run_in_kernel([] {
    setup_box();
    userinit();
    write("fwd.qxf", FWD);
    initfwdlist(0);
    user_t u;
    ASSERT_EQ(loaduser("N5NEW", u, 1), 1);
    ASSERT_EQ(loaduser("N5OLD", u, 1), 1);
    // u holds the record loaded last, so just N5OLD is stored with a home BBS.
    std::snprintf(u.mybbs, sizeof u.mybbs, "N1BBB");
    EXPECT_TRUE(storeuser(u));
    for (const char* to : {"N5NEW", "N5OLD"}) {
      char at[40] = "N1AAA";
      std::string list;
      weiterleiten(1, to, at, list);
    }
    // Loaded again from the store with 0, which reads without making a record, so the check sees
    // what weiterleiten() wrote.
    loaduser("N5NEW", u, 0);
    EXPECT_STREQ(u.mybbs, "N1AAA");
    loaduser("N5OLD", u, 0);
    EXPECT_STREQ(u.mybbs, "N1BBB");
    // Mode 0 never writes.
    ASSERT_EQ(loaduser("N5ASK", u, 1), 1);
    char at[40] = "N1AAA";
    std::string list;
    weiterleiten(0, "N5ASK", at, list);
    loaduser("N5ASK", u, 0);
    EXPECT_STREQ(u.mybbs, "");
  });
}

TEST_F(FwdRoutingTest, ErrorsNameTheLineAndNewKeepsTheTables) {
  run_in_kernel([] {
    setup_box();
    std::string longpath = "N1AAA -";
    // Each word has 10 characters, below the limit of 14, so just the total length can make this
    // line fail.
    for (int i = 0; i < 10; i++) longpath += " NODE" + std::to_string(100000 + i);   // 109 characters of path
    longpath += "\n";
    struct Case {
      std::string text;
      int line;
    } cases[] = {
        {"N1AAA -\nN1TOOLONG -\n", 2},       // callsign longer than 6
        {"N1AAA -\nHELLO -\n", 2},           // not a callsign
        {"N1AAA AAAA\n", 1},                 // hours neither 24 long nor "-"
        {"N1AAA - N1VERYLONGNODE01\n", 1},   // path word above 14
        {longpath, 1},                       // path of 100 or more characters
        {" N1AAA\nN1BBB -\n", 1},            // destination before any partner
        {"; only a comment\nN1AAA -\n", 0},
    };
    for (const auto& c : cases) {
      // New tables for each case, so that partners from one text cannot hide or cause an error in
      // the next. The result is the number of the bad line, counted from 1, or 0 when the text is
      // good.
      ForwardTables t;
      write("bad.qxf", c.text);
      FILE* f = std::fopen("bad.qxf", "r");
      EXPECT_EQ(parse_fwdfile(f, t, 0), c.line) << c.text;
      std::fclose(f);
    }
    // A first reading with an error: no partners. A later one keeps the tables.
    write("fwd.qxf", "N1AAA AAAA\n");
    EXPECT_FALSE(initfwdlist(0));
    EXPECT_TRUE(fwd_tables()->partners.empty());
    write("fwd.qxf", FWD);
    EXPECT_TRUE(initfwdlist(0));
    auto before = fwd_tables();
    // The error is in the last line, after four good partners have been read, so a reading that
    // changed the live tables as it went would show here.
    write("fwd.qxf", std::string(FWD) + "N1EEE xx\n");
    EXPECT_FALSE(initfwdlist(0));
    // Compares the table pointers, not their contents: after a failed reading the very same tables
    // must still be in use.
    EXPECT_EQ(fwd_tables(), before);
    EXPECT_EQ(fwd_tables()->partners.size(), 4u);
  });
}

TEST_F(FwdRoutingTest, MissingFileGivesTheSampleAndNoPartners) {
  run_in_kernel([] {
    setup_box();
    // A missing file is no error: the call succeeds and writes a commented sample in its place.
    EXPECT_TRUE(initfwdlist(0));
    std::string sample = qbtest::read_file("fwd.qxf");
    EXPECT_EQ(sample.rfind(";sample fwd file", 0), 0u) << sample;
    EXPECT_TRUE(fwd_tables()->partners.empty());
    // The sample reads back without partners and without an error.
    EXPECT_TRUE(initfwdlist(0));
    EXPECT_TRUE(fwd_tables()->partners.empty());
  });
}

TEST_F(FwdRoutingTest, NoLimitOnPartnersDestinationsOrTheForwardList) {
  run_in_kernel([] {
    setup_box();
    std::string text;
    // Makes 60 different callsigns from N0PAA to N9PCH: 59 gives the digit 9, 59 / 26 = 2 the
    // letter C and 59 % 26 = 7 the letter H. Each takes the default route "**".
    for (int i = 0; i < 60; i++) text += strformat("N%dP%c%c -\n **\n", i % 10, 'A' + i / 26 % 26, 'A' + i % 26);
    text += "N9ZZZ -\n";
    for (int i = 0; i < 400; i++) text += strformat(" .#R%03d.XX\n", i);
    write("fwd.qxf", text);
    ASSERT_TRUE(initfwdlist(0));
    auto t = fwd_tables();
    EXPECT_EQ(t->partners.size(), 61u);
    // The shared "**" counts once. Then come the 60 partners' own calls, N9ZZZ and its 400 tails,
    // 462 in all.
    EXPECT_EQ(t->destinations.size(), 1u + 60u + 1u + 400u);
    char at[40] = "K1ABC";
    std::string list;
    EXPECT_EQ(weiterleiten(0, "N5XYZ", at, list), 1);
    // Five characters and a blank for each partner, 360 in all.
    EXPECT_EQ(list.size(), 60u * 6u);   // every one of the 60 partners, none cut off
    EXPECT_NE(list.find("N9PCH "), std::string::npos);
    std::snprintf(at, sizeof at, "K1ABC.#R399.XX");
    // The same list is passed again, so this also shows that the old 60 names are replaced and not
    // added to. The tail of N9ZZZ wins over the default routes.
    EXPECT_EQ(weiterleiten(0, "N5XYZ", at, list), 1);
    EXPECT_EQ(list, "N9ZZZ ");
  });
}

namespace {
// Globals, because the task function gets no other access to the test's state.
int router_answers = 0, router_wrong = 0;
bool router_stop = false;
void router_task(char*) {
  while (!router_stop) {
    // The tail equals the box's own and is cut, so K1ABC can match just "**". The address is set
    // anew in each round because the call may change it.
    char at[40] = "K1ABC.#BAY.DEU.EU";
    std::string list;
    int r = weiterleiten(0, "N5XYZ", at, list);
    router_answers++;
    // Each version of the file has one partner with "**", so a right answer names exactly one of
    // them. An empty list, or both names, would mean that the router saw tables half read or
    // mixed.
    if (r != 1 || (list != "N1AAA " && list != "N1BBB ")) router_wrong++;
    yield_wait(2);
  }
}
}  // namespace

TEST_F(FwdRoutingTest, NewSwapsTablesWhileAnotherTaskRoutes) {
  run_in_kernel([] {
    setup_box();
    // Many destination lines, so that the reading yields often.
    std::string a = "N1AAA -\n **\n", b = "N1BBB -\n **\n";
    for (int i = 0; i < 300; i++) {
      a += strformat(" .#A%03d.YY\n", i);
      b += strformat(" .#B%03d.YY\n", i);
    }
    write("fwd.qxf", a);
    initfwdlist(0);
    // Reset before the task starts, since the task reads router_stop as soon as it runs.
    router_answers = router_wrong = 0;
    router_stop = false;
    create_task(0, 0, router_task, "router");
    for (int round = 0; round < 6; round++) {
      // Round 0 writes b over the loaded a and later rounds alternate, so each reading really
      // changes the default partner.
      write("fwd.qxf", round % 2 ? a : b);
      initfwdlist(0);
      yield_wait(2);
    }
    router_stop = true;
    // Gives the router time to see the flag and leave its loop before the test body ends.
    sleep_ms(50);
    // Without enough answers the zero below would prove nothing, so the router must have answered
    // more often than there were rounds.
    EXPECT_GT(router_answers, 6);
    EXPECT_EQ(router_wrong, 0);
  });
}
