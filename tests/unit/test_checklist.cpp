/*
 * Exercises the list of recent bulletins that the check command shows. check.qxf holds one
 * fixed-length line per bulletin, oldest first, and checknum.qxf holds a two-byte number for each
 * line, counted separately per board. fill() creates six messages and builds both files; the tests
 * then run commands over a ScriptLink and compare the text. Entries are numbered from the newest,
 * so entry 1 is the last line of the file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/lang.h"
#include "db/users.h"
#include "tests/unit/mailcmd_fixture.h"

using namespace qb;
using namespace qbtest;

namespace {

class CheckTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    board_reset();
    store_params();
  }
};

// Six bulletins stored in turn in TECH, ALL and TECH2 (oldest first).
void fill() {
  int64_t now = utcnow();
  const char* boards[] = {"TECH", "ALL", "TECH2", "TECH", "ALL", "TECH"};
  for (int i = 0; i < 6; i++) {
    FixtureMsg m{boards[i], std::string(boards[i]) + " < DL1ABC @ WW $C" + std::to_string(i) + "DL1ABC",
                 now - (6 - i) * 86400};
    m.title = "Check " + std::to_string(i + 1);
    put_message(m);
  }
  build_store({"TECH", "ALL", "TECH2"});
}

// The check mark in the user record of DL9ME.
void store_mark(int64_t t) {
  // The cache is emptied first so that loaduser does not work on a record kept from before.
  user_cache_clear();
  userinit();
  user_t u;
  ASSERT_EQ(loaduser("DL9ME", u, 1), 1);
  u.newdate = uint32_t(t);
  EXPECT_TRUE(storeuser(u));
}

}  // namespace

TEST_F(CheckTest, RebuildOrdersByTimeAndNumbersPerBoard) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill();
    std::string c = read_file("check.qxf");
    ASSERT_EQ(c.size(), 6u * INDEX_LINE);
    std::string n = read_file("checknum.qxf");
    ASSERT_EQ(n.size(), 12u);
    const char* order[] = {"TECH    ", "ALL     ", "TECH2   ", "TECH    ", "ALL     ", "TECH    "};
    unsigned nums[] = {1, 1, 1, 2, 2, 3};
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(c.substr(size_t(i) * INDEX_LINE + 15, 8), order[i]) << i;
      // Line i has its number at byte i * 2, low byte first. The fourth line is the second
      // bulletin in TECH, so it has 2.
      EXPECT_EQ(get_le16(reinterpret_cast<const uint8_t*>(n.data()) + i * 2), nums[i]) << i;
      if (i) {
        // The first seven characters rise with the time of the message, so comparing them as text
        // gives the order by age.
        EXPECT_LT(c.substr(size_t(i - 1) * INDEX_LINE, 7), c.substr(size_t(i) * INDEX_LINE, 7));
      }
    }
  });
}

TEST_F(CheckTest, CheckListsNewestFirstWithRangesAndPattern) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill();
    session_as("DL9ME");
    me()->opt_defaults[OK_CHECK] = letters("W");
    me()->checkmark = 1;   // everything is newer
    std::string out = run_cmd(link, cmd_check, "");
    size_t p6 = out.find("Check 6"), p1 = out.find("Check 1");
    ASSERT_NE(p6, std::string::npos) << out;
    ASSERT_NE(p1, std::string::npos) << out;
    EXPECT_LT(p6, p1);
    EXPECT_NE(out.find("    1 DL1ABC > TECH       3 Check 6\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    6 DL1ABC > TECH       1 Check 1\n"), std::string::npos) << out;
    // A single number asks for that many of the newest entries, here Check 6 and Check 5. A range
    // such as 2-3 names entries, here Check 5 and Check 4.
    out = run_cmd(link, cmd_check, "2");
    EXPECT_EQ(count_of(out, "Check "), 2u) << out;
    EXPECT_NE(out.find("Check 5"), std::string::npos) << out;
    out = run_cmd(link, cmd_check, "2-3");
    EXPECT_EQ(count_of(out, "Check "), 2u) << out;
    EXPECT_NE(out.find("    3 DL1ABC > TECH       2 Check 4\n"), std::string::npos) << out;
    out = run_cmd(link, cmd_check, "ALL");
    EXPECT_EQ(count_of(out, "> ALL"), 2u) << out;
    EXPECT_EQ(count_of(out, "> TECH"), 0u) << out;
    // The range starts beyond the six entries, so the answer is a message giving the length of the
    // list.
    out = run_cmd(link, cmd_check, "10-12");
    EXPECT_NE(out.find(strformat(ms(Msg::CheckListShort), 6)), std::string::npos) << out;
  });
}

// CHECK alone starts at the check mark as stored in the user record: the
// session's own mark is saved only when it ends, and another session of the
// same user may have moved the stored one meanwhile.
TEST_F(CheckTest, CheckSinceTheStoredMarkShowsAtLeastTheNewest) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill();
    session_as("DL9ME");
    me()->opt_defaults[OK_CHECK] = letters("W");
    // The stored mark of 2.5 days lets two bulletins through. The session's mark of 5.5 days would
    // let five through, so the count shows which one was used.
    store_mark(utcnow() - int64_t(2.5 * 86400));
    me()->checkmark = utcnow() - int64_t(5.5 * 86400);   // a stale mark of this session
    std::string out = run_cmd(link, cmd_check, "");
    EXPECT_EQ(count_of(out, "Check "), 2u) << out;   // 1 and 2 days old
    EXPECT_GT(me()->checkmark, utcnow() - 60);        // saved as the new mark when the session ends
    // The first check moved the session's mark to now but not the stored one, so the same two
    // appear again.
    out = run_cmd(link, cmd_check, "");
    EXPECT_EQ(count_of(out, "Check "), 2u) << out;
    store_mark(utcnow());   // another session of DL9ME moved it (CT)
    out = run_cmd(link, cmd_check, "");
    // Nothing is newer than the mark now, yet the newest bulletin is still listed.
    EXPECT_EQ(count_of(out, "Check "), 1u) << out;
    me()->checkmark = utcnow() - int64_t(3.5 * 86400);
    // checkcount goes by the session's mark, unlike the command: three bulletins are younger than
    // 3.5 days.
    EXPECT_EQ(checkcount(), 3);
  });
}

TEST_F(CheckTest, DeletedLinesAndBusyList) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill();
    session_as("DL9ME");
    me()->opt_defaults[OK_CHECK] = letters("W");
    store_mark(1);
    // Board names are compared exactly: TECH is not TECH2.
    EXPECT_EQ(checklist_drop_board("TECH"), 3);
    std::string c = read_file("check.qxf");
    // The TECH2 line is the third, at index 2. The '<' in column 7 shows that it is still a live
    // entry.
    EXPECT_EQ(c[2 * INDEX_LINE + 7], '<');   // the TECH2 line stays
    std::string out = run_cmd(link, cmd_check, "");
    EXPECT_EQ(count_of(out, "Check "), 3u) << out;
    // Dropped lines take no entry number, so Check 5 moves up to 1 even before purgecheck removes
    // them from the file. Its number within ALL stays 2.
    EXPECT_NE(out.find("    1 DL1ABC > ALL        2 Check 5\n"), std::string::npos) << out;
    purgecheck();
    EXPECT_EQ(read_file("check.qxf").size(), 3u * INDEX_LINE);
    EXPECT_EQ(read_file("checknum.qxf").size(), 6u);
    // A numbers file of the wrong size makes the list busy; the check starts
    // the reorganisation "Reorg N", which numbers the list again.
    FILE* f = fopen("checknum.qxf", "ab");
    // One more byte makes seven, while three lines need six.
    fputc(0, f);
    fclose(f);
    // Counted before the command, so that the comparison below shows exactly one new
    // reorganisation.
    size_t numbered = count_of(all_logs(), "create check numbers");
    out = run_cmd(link, cmd_check, "");
    EXPECT_NE(out.find(ms(Msg::CheckListBusy).c_str()), std::string::npos) << out;
    auto repaired = [] { return read_file("checknum.qxf").size() == 6u && !named_lock_test("purgereorg"); };
    // The reorganisation runs on its own, so the test polls for up to ten seconds. Both the file
    // size and the released lock count: the file may be right before the task has ended.
    for (int i = 0; i < 200 && !repaired(); i++) sleep_ms(50);
    EXPECT_TRUE(repaired());
    EXPECT_EQ(count_of(all_logs(), "create check numbers"), numbered + 1);
    store_mark(1);
    out = run_cmd(link, cmd_check, "");
    EXPECT_EQ(count_of(out, "Check "), 3u) << out;
  });
}

TEST_F(CheckTest, EntryToBoardForFbbNumbers) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill();
    session_as("DL9ME");
    EXPECT_EQ(checklinetoboard(1), "TECH 3");
    EXPECT_EQ(checklinetoboard(3), "TECH 2");
    EXPECT_EQ(checklinetoboard(4), "TECH2 1");
    EXPECT_EQ(checklinetoboard(6), "TECH 1");
    me()->user.fbbcheckmode = 1;
    me()->opt_defaults[OK_IREAD] = letters("W");
    std::string out = run_cmd(link, cmd_read, "100005");   // entry 1: the newest
    EXPECT_NE(out.find("Check 6"), std::string::npos) << out;
    me()->opt_defaults[OK_CHECK] = letters("W");
    me()->checkmark = 1;
    out = run_cmd(link, cmd_check, "1");
    EXPECT_NE(out.find("#MSG   T Bytes To      @BBS    From   Date      Title\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("100005 B     6 TECH    @WW     DL1ABC "), std::string::npos) << out;
  });
}

TEST_F(CheckTest, CheckLineColumns) {
  MailHeader m;
  mbsend_parse_into(m, "LONGNAME < DL1ABC @ WW $X1", 1);
  m.type = 'B';
  m.lifetime = 30;
  m.size = 123;
  snprintf(m.title, sizeof m.title, "T");
  snprintf(m.filename, sizeof m.filename, "5A1B2C0");
  IndexLine l = make_index_line(m, "LONGNAME");
  EXPECT_EQ(checkline_text(1, 7, l, letters("W"), 0), "    1 DL1ABC > LONGNAME   7 T\n");
  // Board and number share twelve columns, so a five-digit number takes the last letter of an
  // eight-letter name. Option X widens the field to fourteen and keeps the name whole; option B
  // adds the size of the message.
  EXPECT_EQ(checkline_text(1, 12345, l, letters("W"), 0), "    1 DL1ABC > LONGNAM12345 T\n");
  EXPECT_EQ(checkline_text(1, 12345, l, letters("WX"), 0), "    1 DL1ABC > LONGNAME 12345 T\n");
  EXPECT_EQ(checkline_text(1, 7, l, letters("BW"), 0), "    1 DL1ABC > LONGNAME   7   123 T\n");
}
