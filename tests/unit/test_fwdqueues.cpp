// Forward queues, the pre-send check and the hold log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/timefmt.h"
#include "db/hadr.h"
#include "db/users.h"
#include "forward/forward.h"
#include "kernel_fixture.h"
#include "store/board.h"
#include "store/mailfile.h"
#include "store/storestate.h"
#include "tests/unit/test_clock.h"

using namespace qb;
using qbtest::file_exists;
using qbtest::read_file;
using qbtest::run_in_kernel;

namespace {

// N1AAA has no options, N1BBB's -O keeps its queue sorted by size, and N1CCC's options refuse mail
// by size and content. Tests index the partner table in this order, so N1AAA is 0 and N1BBB is 1.
const char* const FWD =
    "N1AAA - N1AAA\n"
    " WW\n"
    "N1BBB - N1BBB\n"
    " -O WW\n"
    "N1CCC\n"
    " -B2000 -K -L -M -N\n";

// A failed ASSERT ends just this helper; the calling test carries on.
void write(const std::string& name, const std::string& text) {
  FILE* f = std::fopen(name.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Brings process-wide parameters and tables to a known state, so it has to be the first call in a
// test body. The parameters come before readtree(), which is handed infopath, and fwd.qxf is
// written before initfwdlist() reads it. oldestfwd = 30 is the limit that the 40-day-old bulletin
// in the pre-send cases exceeds.
void setup_box() {
  param_defaults();
  params.hadrstore = 2;
  params.holdtime = 0;
  params.oldestfwd = 30;
  std::snprintf(params.infopath, sizeof params.infopath, "info");
  std::snprintf(params.userpath, sizeof params.userpath, "user");
  std::snprintf(params.boxcall, sizeof params.boxcall, "N0CALL");
  std::snprintf(params.boxaddress, sizeof params.boxaddress, "N0CALL.#BAY.DEU.EU");
  hadr_reset_first_open();
  write("bulletin.qxf", "tech 40 1\n");
  readtree(params.infopath);
  write("fwd.qxf", FWD);
  initfwdlist(0);
}

// The defaults describe a personal mail that passes the pre-send check for N1AAA, so a test
// changes just the fields its case is about.
struct TestMail {
  std::string board = "N5XYZ";   // a callsign: personal mail
  std::string from = "N5ABC";
  std::string via;
  std::string bid = "1234N5ABC";
  long size = 100;
  char cont = '!';
  char hold = '!';
  // Partners to be served. A '*' after a callsign marks it as sent, and a '*' at the very start
  // marks the whole message as erased.
  std::string line2 = "N1AAA N1BBB N1CCC";
  std::string rlines;   // "R:" lines, each ending with "\n"
};

// Not reset between tests, so each message of the process gets its own name, such as F000001.
int file_counter = 0;

// Writes a message file and makes it the task's current message.
std::string put(const TestMail& g) {
  MailHeader m;
  std::snprintf(m.to, sizeof m.to, "%s", g.board.c_str());
  std::snprintf(m.board, sizeof m.board, "%s", g.board.c_str());
  std::snprintf(m.from, sizeof m.from, "%s", g.from.c_str());
  std::snprintf(m.via, sizeof m.via, "%s", g.via.c_str());
  std::snprintf(m.bid, sizeof m.bid, "%s", g.bid.c_str());
  std::snprintf(m.at, sizeof m.at, "WW");
  // The board name decides the rest: a callsign such as N5XYZ makes a personal mail under user/,
  // another name such as TECH a bulletin under info/.
  m.type = callsign_ok(g.board.c_str()) ? 'P' : 'B';
  m.usermail = m.type == 'P';
  m.size = int32_t(g.size);
  m.cont = g.cont;
  m.hold = g.hold;
  m.lifetime = 30;
  std::string name = strformat("F%06d", ++file_counter);
  std::snprintf(m.filename, sizeof m.filename, "%s", name.c_str());
  std::string dir = m.type == 'P' ? "user/" + g.board : "info/" + g.board;
  // Paths on disk are lower case while the returned reference keeps its capitals: N5XYZ/F000001
  // lies in user/n5xyz/f000001.
  for (char& c : dir) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string cmd = "mkdir -p " + dir;
  if (std::system(cmd.c_str())) {
  }
  std::string lname = name;
  for (char& c : lname) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string path = dir + "/" + lname;
  std::string l2 = g.line2;
  l2.resize(168, '.');
  std::string text = header_line(m, true) + l2 + "\n" + std::string(252, '.') + "\nTitle\n" + g.rlines + "Hello\n";
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_TRUE(write_crlf(f, text));
  std::fclose(f);
  StoreState& st = store_state();
  st.mail = m;
  // Has to follow the assignment above, which replaces the whole mail, path included.
  std::snprintf(st.mail.filepath, sizeof st.mail.filepath, "%s", path.c_str());
  return g.board + "/" + name;
}

// Returns the entries that still count. A space in the first column means a blanked entry, so such
// lines are left out, as are empty ones. The CR is stripped so that callers compare plain text,
// and a last line without a newline is still taken.
std::vector<std::string> live_lines(const std::string& queue) {
  std::vector<std::string> v;
  std::string s = read_file(queue);
  size_t p = 0;
  while (p < s.size()) {
    size_t e = s.find('\n', p);
    std::string l = s.substr(p, e - p);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty() && l[0] != ' ') v.push_back(l);
    p = e == std::string::npos ? s.size() : e + 1;
  }
  return v;
}

// One trace line saying that the mail passed the given address at time t, in seconds. Repeated
// lines with the box's own address are what the loop check looks for.
std::string rline(int64_t t, const char* address) { return strformat("R:%sz @:%s\n", format_date(t, 5), address); }

}  // namespace

class FwdQueueTest : public qbtest::TempHome {};

TEST_F(FwdQueueTest, QueueingPerPartnerAndKind) {
  run_in_kernel([] {
    setup_box();
    std::string ref = put(TestMail{});
    // put() replaces the whole current mail, so fwdlist has to be set after it. N9NOT is not in
    // fwd.qxf and must not get a queue file.
    store_state().mail.fwdlist = "N1AAA N9NOT N1BBB ";
    add_fwdfile("", 0, 0);
    EXPECT_EQ(live_lines("fwd/u_n1aaa.qxf"), std::vector<std::string>{ref + " 100"});
    EXPECT_EQ(live_lines("fwd/u_n1bbb.qxf"), std::vector<std::string>{ref + " 100"});
    EXPECT_FALSE(file_exists("fwd/u_n9not.qxf"));
    // The value is 2 after a personal mail and, further down, 1 for N1BBB after a bulletin,
    // although N1BBB was also given this personal mail.
    EXPECT_EQ(fwd_tables()->partners[0].pending, 2);
    // A bulletin that came from N1AAA is not sent back there.
    TestMail b;
    b.board = "TECH";
    std::string bref = put(b);
    store_state().mail.fwdlist = "N1AAA N1BBB ......";
    add_fwdfile("N1AAA", 0, 0);
    EXPECT_FALSE(file_exists("fwd/i_n1aaa.qxf"));
    EXPECT_EQ(live_lines("fwd/i_n1bbb.qxf"), std::vector<std::string>{bref + " 100"});
    EXPECT_EQ(fwd_tables()->partners[1].pending, 1);
    // The same message again: one live entry, the older one is blanked.
    put(b);
    store_state().mail.fwdlist = "N1AAA ";
    // put() has just made a new file name. The earlier name is set back so that both calls below
    // queue the same reference, and the second has to blank the entry of the first.
    std::snprintf(store_state().mail.filename, sizeof store_state().mail.filename, "%s",
                  bref.substr(bref.find('/') + 1).c_str());
    add_fwdfile("", 0, 0);
    add_fwdfile("", 0, 0);
    EXPECT_EQ(live_lines("fwd/i_n1aaa.qxf"), std::vector<std::string>{bref + " 100"});
    // Re-queueing only replaces an existing entry.
    store_state().mail.fwdlist = "N1AAA N1BBB ";
    std::string other = put(TestMail{});
    store_state().mail.fwdlist = "N1AAA ";
    // With 1 as the last argument an entry is written just where the same message already has one.
    // This message is new to the queue, so the count stays at 1.
    add_fwdfile("", 0, 1);
    EXPECT_EQ(live_lines("fwd/u_n1aaa.qxf").size(), 1u);
    (void)other;
  });
}

TEST_F(FwdQueueTest, OrderedInsertionBySize) {
  run_in_kernel([] {
    setup_box();
    std::vector<std::string> refs;
    // With 500 and 2000 queued, 1000 has to go between them. The file must then read 500, 1000,
    // 2000, which is refs 0, 2, 1.
    for (long size : {500L, 2000L, 1000L}) {
      TestMail g;
      g.size = size;
      refs.push_back(put(g));
      store_state().mail.fwdlist = "N1BBB ";
      add_fwdfile("", 0, 0);
    }
    EXPECT_EQ(live_lines("fwd/u_n1bbb.qxf"),
              (std::vector<std::string>{refs[0] + " 500", refs[2] + " 1000", refs[1] + " 2000"}));
    EXPECT_FALSE(file_exists("fwd/u-n1bbb.qxf"));
  });
}

TEST_F(FwdQueueTest, HoldTimeHidesTheEntryUntilItPasses) {
  // Static, so that the clock function below can read it without a capture.
  static int64_t shift = 0;
  run_in_kernel([] {
    setup_box();
    shift = 0;
    qbtest::use_clock([] { return int64_t(::time(nullptr)) + shift; });
    std::string ref = put(TestMail{});
    store_state().mail.fwdlist = "N1AAA ";
    add_fwdfile("", 60, 0);
    std::vector<std::string> got;
    EXPECT_EQ(getfwdlistentry("N1AAA", 'u', 5, got), 0);
    // Moves the clock just over an hour on instead of waiting. The hidden entry stayed in the
    // queue all along and is now handed out.
    shift = 3601;
    EXPECT_EQ(getfwdlistentry("N1AAA", 'u', 5, got), 1);
    EXPECT_EQ(got, std::vector<std::string>{ref});
    // Puts the real clock back, so that later tests in this process do not run on the shifted one.
    qbtest::use_system_clock();
  });
}

TEST_F(FwdQueueTest, TakingSkipsErasedMissingAndHeldMessages) {
  run_in_kernel([] {
    setup_box();
    TestMail erased;
    erased.line2 = "*N1AAA";
    TestMail held;
    held.hold = 'X';
    std::vector<std::string> refs;
    // One good message, one erased, one held and one whose file is deleted below. All four get
    // queued, so it is the taking that has to sort them out.
    for (const TestMail& g : {TestMail{}, erased, held, TestMail{}}) {
      refs.push_back(put(g));
      store_state().mail.fwdlist = "N1AAA ";
      add_fwdfile("", 0, 0);
    }
    std::string missing = refs[3];
    std::string path = board_file_path(missing.c_str());
    ::unlink(path.c_str());
    std::vector<std::string> got;
    // Taking hands out a reference but leaves its entry: refs[0] is returned here and still stands
    // in the queue below.
    EXPECT_EQ(getfwdlistentry("N1AAA", 'u', 5, got), 1);
    EXPECT_EQ(got, std::vector<std::string>{refs[0]});
    // The clean-up dropped the erased and the missing message; the held one waits.
    EXPECT_EQ(live_lines("fwd/u_n1aaa.qxf"), (std::vector<std::string>{refs[0] + " 100", refs[2] + " 100"}));
    // Taking stops at max.
    got.clear();
    TestMail g;
    put(g);
    store_state().mail.fwdlist = "N1AAA ";
    add_fwdfile("", 0, 0);
    // Two messages could go now, refs[0] and the new one, so a result of 1 shows that the limit
    // holds.
    EXPECT_EQ(getfwdlistentry("N1AAA", 'u', 1, got), 1);
  });
}

TEST_F(FwdQueueTest, DeletingEntries) {
  run_in_kernel([] {
    setup_box();
    std::string ref = put(TestMail{});
    ::mkdir("fwd", 0755);
    // The same reference stands twice, and one deletion has to remove both lines and return 2. The
    // other message's entry must survive it.
    write("fwd/u_n1aaa.qxf", ref + " 100\n" + ref + " 100\nN5XYZ/OTHER01 5\n");
    EXPECT_EQ(delfwdlistentry("N1AAA", ref.c_str()), 2);   // "ambiguous"
    EXPECT_EQ(live_lines("fwd/u_n1aaa.qxf"), std::vector<std::string>{"N5XYZ/OTHER01 5"});
    EXPECT_EQ(delfwdlistentry("N1AAA", ref.c_str()), 0);   // "not found"
    EXPECT_EQ(delfwdlistentry("N1AAA", "N5XYZ/OTHER01"), 1);
    EXPECT_FALSE(file_exists("fwd/u_n1aaa.qxf"));          // no live line left
    // A reference without a slash cannot name a board and a file, so nothing matches and the
    // result is 0.
    EXPECT_EQ(delfwdlistentry("N1AAA", "NOSLASH"), 0);
    std::string trace = read_file("trace/syslog.qxf");
    (void)trace;
  });
}

TEST_F(FwdQueueTest, CleanUpDropsDamagedLines) {
  run_in_kernel([] {
    setup_box();
    std::string a = put(TestMail{}), b = put(TestMail{});
    ::mkdir("fwd", 0755);
    // In order: a good entry, a line of 60 characters, an empty one, one of just 7 characters, a
    // blanked entry, one whose message file does not exist, and a good entry with a second number.
    // The two good ones must survive in order, the second number included.
    write("fwd/u_n1aaa.qxf", a + " 100\n" + std::string(60, 'X') + "\n\nSHORT 1\n" + " " + b.substr(1) +
                                 " 100\nN5XYZ/GONE001 100\n" + b + " 100 1\n");
    killforwarded("fwd/u_n1aaa.qxf");
    EXPECT_EQ(read_file("fwd/u_n1aaa.qxf"), a + " 100\r\n" + b + " 100 1\r\n");
    EXPECT_FALSE(file_exists("fwd/u_n1aaa.tmp"));
    // The longest legal entry is no damaged line.
    std::string longest = strformat("%s/%s %ld %ld", "ABCDEFGH", "ZZZZZZZ", 2147483647L, 99999999999L);
    EXPECT_LE(longest.size(), 50u);
    EXPECT_GT(std::string("A/ZZZZZZZ 0").size(), 10u);
  });
}

TEST_F(FwdQueueTest, AnAppendThatFailsIsKeptAndRetried) {
  run_in_kernel([] {
    setup_box();
    ::mkdir("fwd", 0755);
    ::mkdir("fwd/u_n1aaa.qxf", 0755);   // nothing can append to a directory
    std::string a = put(TestMail{});
    store_state().mail.fwdlist = "N1AAA N1BBB ";
    add_fwdfile("", 0, 0);
    EXPECT_EQ(fwd_retry_count(), 1u);
    EXPECT_EQ(live_lines("fwd/u_n1bbb.qxf").size(), 1u);   // the other partner still has it
    ::rmdir("fwd/u_n1aaa.qxf");
    std::string b = put(TestMail{});
    store_state().mail.fwdlist = "N1AAA ";
    // Queueing b first writes the entry kept from the failed append, so a stands ahead of b and
    // the retry list is empty again.
    add_fwdfile("", 0, 0);
    EXPECT_EQ(fwd_retry_count(), 0u);
    EXPECT_EQ(live_lines("fwd/u_n1aaa.qxf"), (std::vector<std::string>{a + " 100", b + " 100"}));
  });
}

TEST_F(FwdQueueTest, PreSendCheck) {
  run_in_kernel([] {
    setup_box();
    int64_t now = utcnow();
    std::string own = params.boxaddress;
    std::string four, two;
    // Four passes through this box, 10 to 40 minutes ago; the other string has two, 1 and 2
    // minutes ago. Four hold a personal mail as a loop, while two are enough to refuse a bulletin.
    for (int i = 0; i < 4; i++) four += rline(now - 600 * (i + 1), own.c_str());
    two = rline(now - 60, own.c_str()) + rline(now - 120, own.c_str());
    struct Case {
      const char* what;
      TestMail msg;
      const char* partner;
      bool binary_ok;
      int want;
      char hold;   // letter afterwards
    };
    // Starts from the default mail, applies the case's changes and returns it, so that each case
    // fits into the table as one expression.
    auto with = [](auto f) {
      TestMail g;
      f(g);
      return g;
    };
    // N1CCC's limit is 2000, so 3000 is refused and 1500 passes. Refused personal mail gets a hold
    // letter unless it is erased; refused bulletins keep '!', apart from the one without a BID.
    // Mail already on hold 'H' goes out in spite of its four passes and keeps its letter.
    std::vector<Case> cases = {
        {"plain personal", TestMail{}, "N1AAA", true, 1, '!'},
        {"too large", with([](TestMail& g) { g.size = 3000; }), "N1CCC", true, 0, 'S'},
        {"limit not reached", with([](TestMail& g) { g.size = 1500; }), "N1CCC", true, 1, '!'},
        {"binary, partner takes none", with([](TestMail& g) { g.cont = 'B'; }), "N1AAA", false, 0, 'B'},
        {"binary bulletin, -K", with([](TestMail& g) { g.cont = 'B'; g.board = "TECH"; }), "N1CCC", true, 0, '!'},
        {"binary personal, -L", with([](TestMail& g) { g.cont = 'B'; }), "N1CCC", true, 0, 'K'},
        {"7plus bulletin, -M", with([](TestMail& g) { g.cont = '7'; g.board = "TECH"; }), "N1CCC", true, 0, '!'},
        {"7plus personal, -N", with([](TestMail& g) { g.cont = '6'; }), "N1CCC", true, 0, 'M'},
        {"bulletin back to its sender", with([](TestMail& g) { g.board = "TECH"; g.via = "N1AAA"; }), "N1AAA", true, 0, '!'},
        {"bulletin without BID", with([](TestMail& g) { g.board = "TECH"; g.bid = ""; }), "N1AAA", true, 0, 'E'},
        {"erased", with([](TestMail& g) { g.line2 = "*"; }), "N1AAA", true, 0, '!'},
        {"personal loop", with([&](TestMail& g) { g.rlines = four; }), "N1AAA", true, 0, 'L'},
        {"bulletin, two passes", with([&](TestMail& g) { g.board = "TECH"; g.rlines = two; }), "N1AAA", true, 0, '!'},
        {"old bulletin", with([&](TestMail& g) { g.board = "TECH"; g.rlines = rline(now - 40 * 86400, "N7OLD.#X.EU"); }),
         "N1AAA", true, 0, '!'},
        {"old personal mail", with([&](TestMail& g) { g.rlines = rline(now - 40 * 86400, "N7OLD.#X.EU"); }), "N1AAA",
         true, 1, '!'},
        {"held personal with passes", with([&](TestMail& g) { g.rlines = four; g.hold = 'H'; }), "N1AAA", true, 1, 'H'},
    };
    auto t = fwd_tables();
    for (const Case& c : cases) {
      std::string ref = put(c.msg);
      std::string path = store_state().mail.filepath;
      const ForwardPartner& p = t->partners[size_t(t->partner_of(c.partner))];
      EXPECT_EQ(scanheader(path.c_str(), p, true, c.binary_ok), c.want) << c.what;
      // The header is read back from the file, because the hold letter has to be on disk and not
      // just in memory.
      MailHeader h;
      read_header_of(path.c_str(), h);
      EXPECT_EQ(h.hold, c.hold) << c.what;
    }
    // Read once after all cases, so the reasons may stand in any order. The last check compares
    // one whole line, including the column widths and the CRLF.
    std::string log = read_file(HOLD_LOG);
    for (const char* reason : {"no binary fwd", "no bin fwd", "no 7plus fwd", "no bid", "fwd loop"})
      EXPECT_NE(log.find(reason), std::string::npos) << reason;
    EXPECT_NE(log.find("#L       :N5ABC  > N5XYZ  @ WW $1234N5ABC fwd loop\r\n"), std::string::npos) << log;
  });
}

TEST_F(FwdQueueTest, MarkingSent) {
  run_in_kernel([] {
    setup_box();
    put(TestMail{});
    std::string path = store_state().mail.filepath;
    EXPECT_TRUE(markfwd(path.c_str(), "N1BBB"));
    EXPECT_FALSE(markfwd(path.c_str(), "N1BB"));   // only a whole callsign
    std::string s = read_file(path);
    size_t l2 = s.find('\n') + 1;
    EXPECT_EQ(s.substr(l2, 20), "N1AAA N1BBB*N1CCC...");
  });
}

// A clean-up that is killed at any point leaves a complete queue.
TEST_F(FwdQueueTest, KillDuringCleanUpLosesNoEntry) {
  std::string queue;
  std::vector<std::string> entries;
  run_in_kernel([&] {
    setup_box();
    std::string a = put(TestMail{});
    ::mkdir("fwd", 0755);
    std::string text = "N5XYZ/GONE001 100\n";   // makes the clean-up rewrite the file
    // So many lines make the rewriting last long enough for the kill to fall into it. All name the
    // same existing message, so none of them may be dropped.
    for (int i = 0; i < 200000; i++) text += a + strformat(" %d\n", 100 + i);
    write("fwd/u_n1aaa.qxf", text);
  });
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    killforwarded("fwd/u_n1aaa.qxf");
    // _exit() ends the child without running the exit handlers or flushing the output buffers it
    // copied from the test process.
    _exit(0);
  }
  // Kill it as soon as the temporary file is there.
  for (int i = 0; i < 20000 && !file_exists("fwd/u_n1aaa.tmp"); i++) usleep(100);
  // If the child has already finished, the signal changes nothing and the queue must be just as
  // complete. waitpid() comes before the reading, so that the child can no longer touch the file.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  std::vector<std::string> lines = live_lines("fwd/u_n1aaa.qxf");
  size_t real = 0;
  // GONE001 is not counted, since it may or may not still be there, depending on when the kill
  // came.
  for (const auto& l : lines)
    if (l.rfind("N5XYZ/F", 0) == 0) real++;
  EXPECT_EQ(real, 200000u);
}
