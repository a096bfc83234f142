/*
 * These tests fill a message store on disk, run the purge inside a kernel, then compare the files,
 * index lines, check-list lines, generated mail and logs that remain with what each rule should
 * have left. A test adds messages, writes the check list where it needs one, sets the parameters,
 * and runs either the whole task or one board directly. Results are read back from disk, so paths
 * are relative to the home directory the fixture provides. Boards, parameters and the
 * reorganisation mark are global state, and the fixture and the kernel bodies set them up before
 * the purge runs.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/files.h"
#include "core/kernel.h"
#include "core/timefmt.h"
#include "db/users.h"
#include "fake_store_services.h"
#include "kernel_fixture.h"
#include "purge_fixture.h"
#include "store/board.h"
#include "store/purge.h"
#include "store/reorg.h"

using namespace qb;
using namespace qbtest;

namespace {

// One generated mail, taken apart by notices_of() so that a test can check addressee, subject and
// text separately.
struct Notice {
  std::string to, subject, text;
};

// The notices among the generated mail: "SP <to> < <box>", then the subject
// line and the text.
std::vector<Notice> notices_of(const FakeStoreServices& services) {
  std::vector<Notice> out;
  for (const auto& [line, body] : services.mails) {
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test;
    // mail of another kind is passed over.
    if (line.rfind("SP ", 0) != 0) continue;
    size_t lt = line.find(" <");
    size_t nl = body.find('\n');
    // In "SP DL2XYZ < N0CALL" the " <" is found at 9, so six characters from position 3 give
    // DL2XYZ. A body without a line break becomes the subject as a whole and leaves the text
    // empty.
    out.push_back({line.substr(3, lt - 3), body.substr(0, nl), nl == std::string::npos ? "" : body.substr(nl + 1)});
  }
  return out;
}

// Seconds, the unit of utcnow(), so ages can be written as now - n * DAY.
constexpr int64_t DAY = 86400;

}  // namespace

class PurgeTest : public TempHome {
 protected:
  // Besides the home directory, the board table and the reorganisation mark are reset, because
  // both outlive a single test. A mark left over would make the check in CorruptIndexRaisesTheMark
  // pass without a purge having raised it.
  void SetUp() override {
    TempHome::SetUp();
    board_reset();
    reorg_mark = 0;
  }
  FakeStoreServices services;
  // Runs the purge task to its end inside a kernel.
  void run_purge() {
    // The body captures nothing, which is why apply() and the values it copies are static. apply()
    // comes after purge_store_params() so that the values chosen by the test are the last ones
    // written.
    run_in_kernel([] {
      purge_store_params();
      apply();
      readtree("info");
      userinit();
      create_task(TF_SESSION | TF_JOB, 0, mbpurge, "Purge");
      // The new task needs time to start and take its lock. Polling at once could find the lock
      // free and end the wait before the purge had begun.
      sleep_ms(100);
      while (named_lock_test("purgereorg")) sleep_ms(50);
      // The lock is given up before the task function has returned, so a last pause lets the task
      // finish before the kernel body ends.
      sleep_ms(100);
    });
  }
  static void apply() {
    params.nopurge = nopurge_value;
    params.remerase = remerase_value;
    params.oldumail = oldumail_value;
  }
  // These keep their values from one test to the next, as SetUp() does not touch them. A test
  // whose result depends on one must assign it before run_purge().
  static inline int nopurge_value = 0, remerase_value = 0, oldumail_value = 0;
  // Taken once when the fixture object is made, so all ages in a test count from the same moment;
  // the purge itself runs a little later.
  int64_t now = utcnow();
  PurgeStoreBuilder sb;
};

// What the purge removes from a fixture store, by rule.
TEST_F(PurgeTest, RemovesExpiredErasedAndHeldMessages) {
  struct Case {
    const char* what;
    PurgeMsg m;
    bool removed;
  };
  // After board, sender, time and lifetime come the type, the hold flag, the erase letter and
  // whether the mail was read. The extra 300 seconds put the first two messages just past ten
  // days, so lifetime 10 has run out and 11 has not. Lifetime 999 keeps even a message of 900
  // days, but does not protect one erased with K or personal mail held for 30 days.
  std::vector<Case> cases = {
      {"10 days old, lifetime 10", {"TECH", "DL1ABC", now - 10 * DAY - 300, 10}, true},
      {"10 days old, lifetime 11", {"TECH", "DL1ABC", now - 10 * DAY - 300, 11}, false},
      {"lifetime 999, very old", {"TECH", "DL1ABC", now - 900 * DAY, 999}, false},
      {"erased with L", {"TECH", "DL1ABC", now - DAY, 30, 'B', '!', 'L'}, true},
      {"erased with X, remerase 3", {"TECH", "DL1ABC", now - DAY, 30, 'B', '!', 'X'}, false},
      {"erased with K, lifetime 999", {"RADIO", "DL1ABC", now - DAY, 999, 'B', '!', 'K'}, true},
      {"held bulletin, old", {"RADIO", "DL1ABC", now - 40 * DAY, 999, 'B', 'H'}, false},
      {"held personal mail, 30 days", {"DL1ABC", "DL2XYZ", now - 30 * DAY, 999, 'P', 'H'}, true},
      {"held personal mail, 20 days", {"DL1ABC", "DL2XYZ", now - 20 * DAY, 999, 'P', 'H'}, false},
      {"unread expired personal mail", {"DL1ABC", "DL2XYZ", now - 5 * DAY, 3, 'P'}, true},
      {"read expired personal mail", {"DL1ABC", "DL3QQQ", now - 5 * DAY, 3, 'P', '!', 0, true}, true},
      {"personal mail, fresh", {"DL1ABC", "DL3QQQ", now - DAY, 30, 'P'}, false},
  };
  // Kept in step with cases: names[i] is the file name of cases[i], which the checks below rely
  // on.
  std::vector<std::string> names;
  for (auto& c : cases) names.push_back(sb.add(c.m));
  sb.write_checklist();
  // With remerase 3 the message erased with X a day ago must stay, while those erased with L and K
  // go regardless. oldumail 1 turns on the notices checked at the end.
  remerase_value = 3;
  oldumail_value = 1;
  nopurge_value = 0;
  run_purge();
  // File, board index and check list must agree on each message; a message gone from one but not
  // another would leave a dangling entry. Names are upper case in the indexes and lower case on
  // disk. User boards are left out of the check-list comparison.
  for (size_t i = 0; i < cases.size(); i++) {
    std::string dir = sb.dir_of(cases[i].m);
    std::string file = dir + "/" + purge_lower(names[i]);
    auto idx = purge_index_names(dir + "/list.qxf");
    bool in_index = std::find(idx.begin(), idx.end(), names[i]) != idx.end();
    EXPECT_EQ(!file_exists(file), cases[i].removed) << cases[i].what;
    EXPECT_EQ(!in_index, cases[i].removed) << cases[i].what;
    if (!sb.userboard(cases[i].m)) {
      auto check = purge_index_names("check.qxf");
      bool in_check = std::find(check.begin(), check.end(), names[i]) != check.end();
      EXPECT_EQ(!in_check, cases[i].removed) << cases[i].what << " (check list)";
    }
  }
  EXPECT_FALSE(file_exists("info/tech/list.$$$"));
  // One notice: the unread one; the read mail and the held ones give none.
  std::vector<Notice> sent = notices_of(services);
  // An assertion, not an expectation, because sent[0] is read next and would be out of range if no
  // notice had been made.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "DL2XYZ");
  EXPECT_EQ(sent[0].subject, "Not read: Title");
  EXPECT_NE(sent[0].text.find("Your mail to DL1ABC @ N0CALL received "), std::string::npos);
  EXPECT_NE(sent[0].text.find("has expired unread.\n"), std::string::npos);
  std::string log = read_file("trace/oldumail.qxf");
  EXPECT_NE(log.find("DL2XYZ > DL1ABC @N0CALL Title"), std::string::npos) << log;
  EXPECT_EQ(log.find("DL3QQQ"), std::string::npos);
  std::string sys = read_file("trace/syslog.qxf");
  // TECH has 5 messages and RADIO 2, hence 7. The ones erased with L and K are the 2 under era,
  // and the one with lifetime 10 is the 1 under lt.
  EXPECT_NE(sys.find("2 era, 1 lt, 7 all"), std::string::npos) << sys;   // bulletins
  // Held mail that is removed counts under era, so the 30-day one gives 1. The unread and the read
  // expired mail give 2 under lt, out of 5 in the user board.
  EXPECT_NE(sys.find("1 era, 2 lt, 5 all"), std::string::npos) << sys;   // user board
}

// Two boards hold a message file of the same name: removing the one of
// TECH2 leaves the check-list line of TECH alone (board names compared whole).
TEST_F(PurgeTest, CheckListLineOfTheSameNameInAnotherBoardStays) {
  // Lets messages in different boards receive the same file name. The ASSERT_EQ below confirms
  // that it happened, since otherwise the test would prove nothing.
  sb.shared_names = true;
  int64_t t = now - 10 * DAY - 300;
  // The two messages in ALL frame the pair under test, so the check list starts with four lines.
  // Exactly one must disappear and the other three must keep their order.
  std::string older = sb.add({"ALL", "DL1ABC", now - 20 * DAY, 999});
  std::string kept = sb.add({"TECH", "DL1ABC", t, 999});
  std::string gone = sb.add({"TECH2", "DL1ABC", t, 10});
  std::string newer = sb.add({"ALL", "DL1ABC", now - DAY, 999});
  ASSERT_EQ(kept, gone);
  sb.write_checklist();
  nopurge_value = 0;
  run_purge();
  EXPECT_FALSE(file_exists("info/tech2/" + purge_lower(gone)));
  std::string c = read_file("check.qxf");
  ASSERT_EQ(c.size(), size_t(3 * INDEX_LINE)) << c;
  EXPECT_EQ(c.substr(0, 7), older);
  EXPECT_EQ(c.substr(INDEX_LINE, 7), kept);
  // The board name fills 8 columns from column 15. Comparing the padding too tells "TECH    " from
  // "TECH2   ", which a comparison of the first four letters would not.
  EXPECT_EQ(c.substr(INDEX_LINE + 15, 8), "TECH    ");
  EXPECT_EQ(c.substr(2 * INDEX_LINE, 7), newer);
}

// The box parameter nopurge: which boards the task visits and what goes.
TEST_F(PurgeTest, NopurgeBits) {
  struct Case {
    int nopurge;
    bool bulletin_expired_goes, bulletin_erased_goes, user_expired_goes, user_erased_goes, user_held_goes;
  } cases[] = {
      {0, true, true, true, true, true},
      {1, false, false, false, false, false},
      {4, false, false, false, true, true},
      {8, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    // Each row needs a fresh store. Calling TearDown() before SetUp() keeps the pairs balanced
    // with the calls the test framework makes around the test, and a new builder starts without
    // the messages of the row before.
    TearDown();
    SetUp();
    PurgeStoreBuilder b;
    // Each message can go for one reason only: those of 20 days are past lifetime 10, those erased
    // with K are a day old with lifetime 30, and the held one has lifetime 999.
    std::string be = b.add({"TECH", "DL1ABC", now - 20 * DAY, 10});
    std::string br = b.add({"TECH", "DL1ABC", now - DAY, 30, 'B', '!', 'K'});
    std::string ue = b.add({"DL1ABC", "DL2XYZ", now - 20 * DAY, 10, 'P'});
    std::string ur = b.add({"DL1ABC", "DL2XYZ", now - DAY, 30, 'P', '!', 'K'});
    std::string uh = b.add({"DL1ABC", "DL2XYZ", now - 40 * DAY, 999, 'P', 'H'});
    b.write_checklist();
    nopurge_value = c.nopurge;
    remerase_value = 0;
    oldumail_value = 0;
    run_purge();
    SCOPED_TRACE(c.nopurge);
    EXPECT_EQ(!file_exists("info/tech/" + purge_lower(be)), c.bulletin_expired_goes);
    EXPECT_EQ(!file_exists("info/tech/" + purge_lower(br)), c.bulletin_erased_goes);
    EXPECT_EQ(!file_exists("user/dl1abc/" + purge_lower(ue)), c.user_expired_goes);
    EXPECT_EQ(!file_exists("user/dl1abc/" + purge_lower(ur)), c.user_erased_goes);
    EXPECT_EQ(!file_exists("user/dl1abc/" + purge_lower(uh)), c.user_held_goes);
  }
}

// A board left without messages loses its directory; a board below TMP also
// its row, and the board after it is still purged.
TEST_F(PurgeTest, EmptiedBoardsAreRemoved) {
  // Two boards below TMP are emptied in one run, so a row disappears while the task still has OLDB
  // to visit.
  std::string a = sb.add({"TMP/OLDA", "DL1ABC", now - 20 * DAY, 10});
  std::string b = sb.add({"TMP/OLDB", "DL1ABC", now - 20 * DAY, 10});
  std::string c = sb.add({"TECH", "DL1ABC", now - 20 * DAY, 10});
  std::string u = sb.add({"DL4USR", "DL1ABC", now - 20 * DAY, 10, 'P'});
  sb.write_checklist();
  nopurge_value = 0;
  oldumail_value = 0;
  size_t rows = 0;
  run_in_kernel([&] {
    purge_store_params();
    apply();
    readtree("info");
    userinit();
    // Shows that the row existed before the purge; without this the later check for its absence
    // could pass on a board that was never loaded. A failed assertion leaves only this lambda, not
    // the test.
    ASSERT_GE(board_find("OLDA"), 0);
    // Called directly instead of as a task: it has finished when it returns, so no polling is
    // needed and the board table can be examined while the kernel still runs.
    mbpurge(nullptr);
    rows = board_table().size();
    EXPECT_LT(board_find("OLDA"), 0);
    EXPECT_LT(board_find("OLDB"), 0);
    EXPECT_GE(board_find("TECH"), 0);
    EXPECT_EQ(named_lock_test("purgereorg"), 0);
  });
  EXPECT_FALSE(file_exists("info/tmp/olda"));
  EXPECT_FALSE(file_exists("info/tmp/oldb"));
  EXPECT_FALSE(file_exists("info/tech/" + purge_lower(c)));
  EXPECT_FALSE(file_exists("info/tech"));   // an ordinary board keeps its row only
  EXPECT_FALSE(file_exists("user/dl4usr"));
  EXPECT_TRUE(purge_index_names("check.qxf").empty());
  (void)a;
  (void)b;
  (void)u;
  (void)rows;
}

// A corrupt index is deleted, nothing is removed and a reorganisation is asked for.
TEST_F(PurgeTest, CorruptIndexRaisesTheMark) {
  std::string e = sb.add({"TECH", "DL1ABC", now - 20 * DAY, 10});
  sb.add({"TECH", "DL1ABC", now - DAY, 10});
  {
    // Mode "r+b" changes one byte in place, at offset 205, and keeps the length of the index; "wb"
    // would have emptied the file.
    FILE* f = fopen("info/tech/list.qxf", "r+b");
    fseek(f, 128 + 77, SEEK_SET);
    fputc('x', f);
    fclose(f);
  }
  run_in_kernel([&] {
    purge_store_params();
    readtree("info");
    PurgeCounts c;
    // The first message is twice as old as its lifetime, so a purge that went on in spite of the
    // damage would count it and delete its file.
    EXPECT_EQ(purgeboard("TECH", c), 0);
    EXPECT_EQ(c.expired, 0u);
    EXPECT_GT(reorg_mark, 0);
  });
  EXPECT_FALSE(file_exists("info/tech/list.qxf"));
  EXPECT_TRUE(file_exists("info/tech/" + purge_lower(e)));
}

// A user whose record says nopurge keeps his mailbox.
TEST_F(PurgeTest, UserWithNopurgeKeepsMailbox) {
  std::string e = sb.add({"DL1ABC", "DL2XYZ", now - 20 * DAY, 10, 'P'});
  run_in_kernel([&] {
    purge_store_params();
    userinit();
    user_t u;
    // The record is loaded, changed and stored again before the purge, so the setting comes from
    // the user's record and not from params.
    ASSERT_TRUE(loaduser("DL1ABC", u, 1));
    u.nopurge = 1;
    ASSERT_TRUE(storeuser(u));
    PurgeCounts c;
    // Result 2 marks a mailbox kept because of its user; the board skipped for its lock and the
    // purged board in the next test both give 0.
    EXPECT_EQ(purgeboard("DL1ABC", c), 2);
  });
  EXPECT_TRUE(file_exists("user/dl1abc/" + purge_lower(e)));
}

// A board being purged or rebuilt by another task (its named lock) is skipped.
TEST_F(PurgeTest, BoardUnderItsLockIsSkipped) {
  std::string e = sb.add({"TECH", "DL1ABC", now - 20 * DAY, 10});
  run_in_kernel([&] {
    purge_store_params();
    readtree("info");
    // Static so that the task function, which captures nothing, can see it. It is set again on the
    // next line because the initialiser takes effect only once per process.
    static bool hold = true;
    hold = true;
    create_task(0, 0, [](char*) {
      named_lock_take("TECH");
      while (hold) sleep_ms(20);
      named_lock_release("TECH");
    }, "holder");
    // The holder must own the lock before purgeboard() is tried; the later pause in turn covers
    // its 20 ms polling and the release.
    sleep_ms(100);
    PurgeCounts c;
    EXPECT_EQ(purgeboard("TECH", c), 0);
    // The return value is 0 both when skipped and when purged, so the counts tell the two apart:
    // nothing is counted under the lock, one expired message after it.
    EXPECT_EQ(c.all, 0u);
    hold = false;
    sleep_ms(100);
    EXPECT_EQ(purgeboard("TECH", c), 0);
    EXPECT_EQ(c.expired, 1u);
  });
  EXPECT_FALSE(file_exists("info/tech/" + purge_lower(e)));
}

// The safety stop is a box parameter: the task ends after the board at which
// the count went over it and releases its lock; 0 means no stop.
TEST_F(PurgeTest, PurgeLimitStopsAfterTheBoard) {
  // AAA loses two messages, which is over a limit of 1, yet both go because the count is compared
  // only after a board. ZZZ then survives. With 0 the task goes on and empties ZZZ too.
  for (uint32_t limit : {1u, 0u}) {
    TearDown();
    SetUp();
    PurgeStoreBuilder b;
    std::string a1 = b.add({"AAA", "DL1ABC", now - 20 * DAY, 10});
    std::string a2 = b.add({"AAA", "DL1ABC", now - 20 * DAY, 10});
    std::string z = b.add({"ZZZ", "DL1ABC", now - 20 * DAY, 10});
    b.write_checklist();
    static uint32_t lim;
    lim = limit;
    run_in_kernel([&] {
      purge_store_params();
      params.purgelimit = lim;
      readtree("info");
      userinit();
      create_task(TF_SESSION | TF_JOB, 0, mbpurge, "Purge");
      sleep_ms(100);
      // The wait is bounded at about 100 times 50 ms, so a lock that is never released fails the
      // expectation below instead of hanging the test.
      for (int i = 0; i < 100 && named_lock_test("purgereorg"); i++) sleep_ms(50);
      EXPECT_EQ(named_lock_test("purgereorg"), 0);
    });
    SCOPED_TRACE(limit);
    EXPECT_FALSE(file_exists("info/aaa/" + purge_lower(a1)));
    EXPECT_FALSE(file_exists("info/aaa/" + purge_lower(a2)));
    EXPECT_EQ(file_exists("info/zzz/" + purge_lower(z)), limit == 1);
    if (limit == 1) {
      EXPECT_NE(read_file("trace/syslog.qxf").find("2 lt aborting"), std::string::npos);
    }
  }
}

// Notice texts cannot end the generated message early.
TEST_F(PurgeTest, NoticeTextIsNeutral) {
  MailHeader m;
  snprintf(m.from, sizeof m.from, "DL2XYZ");
  snprintf(m.to, sizeof m.to, "DL1ABC");
  snprintf(m.at, sizeof m.at, "N0CALL");
  // The title holds an end-of-file character, a line break and /EX. Each of the three control
  // characters becomes one dot, so /EX stays in the middle of the line.
  snprintf(m.title, sizeof m.title, "nnnn\x1a\r\n/EX");
  EXPECT_EQ(purge_notice_subject(m), "Not read: nnnn.../EX");
  std::string text = purge_notice_text(m, 0);
  // Line feeds and printable ASCII from 32 to 126 are the only characters allowed.
  for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 32 && c < 127));
  EXPECT_EQ(purge_notice_logline(m), "DL2XYZ > DL1ABC @N0CALL nnnn.../EX");
}

// Automatic notices: the rule used until the submission provides its own.
TEST_F(PurgeTest, DefaultAutoreplyRule) {
  struct Case {
    const char* from;
    const char* to;
    const char* title;
    char type;
    int ok;
  } cases[] = {
      {"DL2XYZ", "DL1ABC", "Hello", 'P', 1},   {"DL2XYZ", "DL1ABC", "UNKNOWN x", 'P', 0},
      {"DL2XYZ", "DL1ABC", "HOLD", 'P', 0},    {"DL2XYZ", "DL1ABC", "CP DL1", 'P', 0},
      {"DL2XYZ", "DL1ABC", "New call", 'P', 0}, {"DL1ABC", "DL1ABC", "Hello", 'P', 0},
      {"NOCALL", "DL1ABC", "Hello", 'P', 0},   {"DL2XYZ", "DL1ABC", "Hello", 'A', 0},
  };
  run_in_kernel([&] {
    purge_store_params();
    for (const Case& c : cases) {
      MailHeader m;
      snprintf(m.from, sizeof m.from, "%s", c.from);
      snprintf(m.to, sizeof m.to, "%s", c.to);
      snprintf(m.title, sizeof m.title, "%s", c.title);
      m.type = c.type;
      m.usermail = true;
      EXPECT_EQ(purge_autoreply_ok(m), c.ok) << c.from << " " << c.title;
    }
  });
}

// A notice is a mail of the box to the sender, stored at once: no import
// file is written and no import task started.
TEST_F(PurgeTest, NoticeIsMailOfTheBoxToTheSender) {
  sb.add({"DL1ABC", "DL2XYZ", now - 20 * DAY, 10, 'P', '!', 0, false, "", "Old news"});
  bool import_file = false;
  run_in_kernel([&] {
    purge_store_params();
    params.oldumail = 1;
    params.boxheader[0] = 0;
    userinit();
    mkdir("temp", 0755);
    mbpurge(nullptr);
    DIR* d = opendir("temp");
    // If the directory could not be opened the condition yields null at once, so readdir and
    // closedir never receive a null pointer.
    while (struct dirent* e = d ? readdir(d) : nullptr)
      if (strstr(e->d_name, ".imp")) import_file = true;
    if (d) closedir(d);
  });
  EXPECT_FALSE(import_file);
  ASSERT_EQ(services.mails.size(), 1u);
  EXPECT_EQ(services.mails[0].first, "SP DL2XYZ < N0CALL");
  const std::string& body = services.mails[0].second;
  // Position 0 means the body starts with the subject line, directly followed by the text.
  EXPECT_EQ(body.find("Not read: Old news\nYour mail to DL1ABC @ N0CALL received "), 0u) << body;
  EXPECT_NE(body.find("has expired unread.\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("\nnnnn"), std::string::npos) << body;
}
