/*
 * Exercises the tree of bulletin boards: loading it from bulletin.qxf, rebuilding it from
 * directories, and changing, saving and searching it. Tests call readtree or mbtreeload after
 * setup_params, and later calls work on the table these fill. selectboard leaves its result in
 * store_state().sel, which the tests read afterwards. Board names are shown in upper case, while
 * directories and the list file use lower case. Answers are small numbers, with 0 meaning success
 * for mkboard, mvboard and rmboard but "not found" for selectboard.
 */
#include <gtest/gtest.h>

#include "core/kernel.h"
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "config/params.h"
#include "core/helpers.h"
#include "kernel_fixture.h"
#include "store/board.h"
#include "store/safefile.h"
#include "store/storestate.h"

using namespace qb;
using qbtest::read_file;
using qbtest::run_in_kernel;

class BoardTest : public qbtest::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    board_reset();
  }
  static void setup_params() {
    snprintf(params.infopath, sizeof params.infopath, "info");
    snprintf(params.userpath, sizeof params.userpath, "user");
    snprintf(params.boxcall, sizeof params.boxcall, "N0CALL");
    params.infolife = 180;
    params.userlife = 60;
  }
  static void write(const char* name, const std::string& text) {
    std::ofstream o(name, std::ios::binary);
    o << text;
  }
};

TEST_F(BoardTest, BoardNameRule) {
  struct Case {
    const char* name;
    int ok;
  } cases[] = {{"TECH", 1},  {"RADIO/TECH", 1}, {"A-B_C", 1},  {"ABCDEFGH", 1}, {"ABCDEFGHI", 0}, {"", 0},
               {"..", 0},    {"A.B", 0},        {"../ETC", 0}, {"A//B", 0},     {"/A", 0},        {"A/", 0},
               {"A B", 0},   {"\xe4x", 0}};
  // Each part between slashes needs one to eight characters, so ABCDEFGH passes and ABCDEFGHI
  // fails. Dots are refused altogether, which also keeps ".." out of the paths built from board
  // names.
  for (const Case& c : cases) EXPECT_EQ(board_name_ok(c.name), c.ok) << c.name;
}

TEST_F(BoardTest, LoaderLines) {
  write("bulletin.qxf",
        "; Quarbox Bulletin Listfile\n;\n"
        " orphan    10   5\n"      // sub-board before any main board: a main board
        "tech       30  60\n"      // minimum above lifetime: the lifetime
        " radio\n"                 // no numbers: 999 and 999
        "  deep      5   1\n"      // two blanks: corrupt
        "misc        0   5\n"      // 0 becomes 999
        "bad.name   10   1\n"      // refused
        "tech        1   1\n");    // duplicate: skipped
  run_in_kernel([] {
    setup_params();
    // Seven board lines follow the two comment lines; "deep", "bad.name" and the second "tech" are
    // left out, so four remain.
    EXPECT_EQ(mbtreeload(), 4);
    auto& t = board_table();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_STREQ(t[0].path, "ORPHAN");
    EXPECT_EQ(t[0].lifetime, 10);
    EXPECT_EQ(t[0].minlife, 5);
    EXPECT_STREQ(t[1].path, "TECH");
    EXPECT_EQ(t[1].lifetime, 30);
    EXPECT_EQ(t[1].minlife, 30);
    // One leading blank puts a board under the last main board, so "radio" after "tech" becomes
    // TECH/RADIO. own() gives the last part of the path.
    EXPECT_STREQ(t[2].path, "TECH/RADIO");
    EXPECT_EQ(t[2].lifetime, 999);
    EXPECT_EQ(t[2].minlife, 999);
    EXPECT_STREQ(t[2].own(), "RADIO");
    EXPECT_STREQ(t[3].path, "MISC");
    EXPECT_EQ(t[3].lifetime, 999);
    EXPECT_EQ(t[3].minlife, 5);
  });
}

TEST_F(BoardTest, LoaderKeeps799Boards) {
  std::string s;
  for (int i = 0; i < 805; i++) s += "b" + std::to_string(i) + "  30 1\n";
  // 805 distinct names, six more than the table takes.
  write("bulletin.qxf", s);
  run_in_kernel([] {
    setup_params();
    mbtreeload();
    EXPECT_EQ(board_count(), 799);
  });
}

TEST_F(BoardTest, SaveFormatAndBackup) {
  run_in_kernel([] {
    setup_params();
    readtree("info");
    EXPECT_EQ(mkboard("/", "NEWS", 0), 0);
    char args[] = "news 30";
    // The new board starts with the 180 days of params.infolife and a minimum of 1. This command
    // changes NEWS to 30; LOCAL, made afterwards, still gets 180, so it does not inherit from its
    // parent.
    cmd_lifetime(args);
    EXPECT_EQ(mkboard("NEWS", "local", 0), 0);
  });
  EXPECT_EQ(read_file("bulletin.qxf"),
            "; Quarbox Bulletin Listfile\r\n;\r\nnews       30   1\r\n local    180   1\r\n");
  EXPECT_TRUE(qbtest::file_exists("bulletin.bak"));
  // The temporary name must be gone once the list is saved.
  EXPECT_FALSE(qbtest::file_exists("bulletin.$$$"));
}

TEST_F(BoardTest, SelectByOwnNameCallsignsAndSingleLetters) {
  mkdir("user", 0755);
  mkdir("user/dl1abc", 0755);
  write("bulletin.qxf", "radio  30 1\n tech  40 2\nt  10 1\n");
  run_in_kernel([] {
    setup_params();
    readtree("info");
    // A positive answer is the position in the table, counted from 1, which leaves 0 free for "not
    // found". The own name and the full path must lead to the same entry.
    int a = selectboard("TECH", 0);
    EXPECT_GT(a, 0);
    EXPECT_EQ(selectboard("radio/tech", 0), a);
    const BoardSelection& sel = store_state().sel;
    EXPECT_STREQ(sel.dir, "info/radio/tech");
    EXPECT_STREQ(sel.fullname, "RADIO/TECH");
    EXPECT_STREQ(sel.name, "TECH");
    EXPECT_EQ(sel.lifetime, 40);
    EXPECT_STREQ(sel.mask, "info/radio/tech/*.*");
    // Callsigns answer with negative numbers: -2 when the user has a directory, -1 when not. The
    // lifetime then comes from params.userlife.
    EXPECT_EQ(selectboard("DL1ABC", 0), -2);
    EXPECT_STREQ(store_state().sel.dir, "user/dl1abc");
    EXPECT_EQ(store_state().sel.lifetime, 60);
    EXPECT_TRUE(store_state().sel.userboard);
    EXPECT_EQ(selectboard("DL2XYZ", 0), -1);
    // A board name of one letter is found only when the second argument is 1.
    EXPECT_EQ(selectboard("T", 0), 0);
    EXPECT_GT(selectboard("T", 1), 0);
    EXPECT_EQ(selectboard("NOSUCH", 0), 0);
    // A failed search clears the selection, so later code cannot go on working in the directory of
    // the board chosen before.
    EXPECT_STREQ(store_state().sel.dir, "");
    EXPECT_EQ(selectboard("../../etc", 1), 0);
  });
}

TEST_F(BoardTest, CreateMoveRemoveAnswers) {
  run_in_kernel([] {
    setup_params();
    readtree("info");
    // mkboard answers 1 for an unknown parent, 3 for a name already taken or shaped like a
    // callsign, and 4 for a name that breaks the name rule.
    EXPECT_EQ(mkboard("/", "RADIO", 0), 0);
    EXPECT_EQ(mkboard("RADIO", "TECH", 0), 0);
    EXPECT_EQ(mkboard("RADIO", "TECH", 0), 3);
    EXPECT_EQ(mkboard("/", "DL1ABC", 0), 3);   // a callsign
    EXPECT_EQ(mkboard("NOPE", "X1", 0), 1);
    EXPECT_EQ(mkboard("/", "A.B", 0), 4);
    EXPECT_EQ(mkboard("/", "..", 0), 4);
    EXPECT_EQ(mkboard("/", "TOOLONGNAME", 0), 4);
    EXPECT_EQ(mkboard("/", "", 0), 4);
    EXPECT_EQ(mkboard("/", "OTHER", 0), 0);
    // A message file in the old directory moves along.
    xmkdir("info/radio/tech");
    {
      std::ofstream o("info/radio/tech/0abcdef");
      o << "x";
    }
    EXPECT_EQ(mvboard("RADIO", "TECH", "OTHER"), 0);
    // The watchdog runs on with its normal period (5 minutes of ticks).
    int left = watchdog_ticks_left();
    EXPECT_GT(left, 0);
    // 5460 ticks are 300 seconds at 18.2 ticks per second. A larger value would mean that the move
    // left a longer period behind.
    EXPECT_LE(left, 5460);
    EXPECT_TRUE(qbtest::file_exists("info/other/tech/0abcdef"));
    EXPECT_FALSE(qbtest::file_exists("info/radio/tech"));
    EXPECT_EQ(selectboard("TECH", 0), 2);   // OTHER, OTHER/TECH, RADIO
    EXPECT_STREQ(store_state().sel.fullname, "OTHER/TECH");
    EXPECT_EQ(mvboard("RADIO", "NONE", "OTHER"), 4);
    // A message file blocks the removal with answer 2, while the hidden file made below does not.
    // Once the board is gone the answer is 1.
    EXPECT_EQ(rmboard("OTHER/TECH"), 2);
    unlink("info/other/tech/0abcdef");
    {
      std::ofstream o("info/other/tech/.hidden");
    }
    EXPECT_EQ(rmboard("OTHER/TECH"), 0);
    EXPECT_EQ(rmboard("OTHER/TECH"), 1);
  });
}

TEST_F(BoardTest, MovingABoardNeverReplacesAFileOfTheTarget) {
  run_in_kernel([] {
    setup_params();
    readtree("info");
    ASSERT_EQ(mkboard("/", "RADIO", 0), 0);
    ASSERT_EQ(mkboard("RADIO", "TECH", 0), 0);
    ASSERT_EQ(mkboard("/", "OTHER", 0), 0);
    xmkdir("info/radio/tech");
    xmkdir("info/other/tech");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // mvboard runs.
    std::ofstream("info/radio/tech/0abcdef") << "moved";
    std::ofstream("info/radio/tech/0abcdeg") << "moved too";
    std::ofstream("info/other/tech/0abcdef") << "already there";
    mvboard("RADIO", "TECH", "OTHER");
    // A name clash holds back just the file concerned: 0abcdef stays in the old directory and
    // 0abcdeg still moves.
    EXPECT_EQ(read_file("info/other/tech/0abcdef"), "already there");
    EXPECT_EQ(read_file("info/radio/tech/0abcdef"), "moved");   // stays behind
    EXPECT_EQ(read_file("info/other/tech/0abcdeg"), "moved too");
  });
  // errno 17 is EEXIST: the target name was already in use.
  EXPECT_NE(read_file("trace/syslog.qxf").find("mvboard: rename info/other/tech/0abcdef errno=17"), std::string::npos)
      << read_file("trace/syslog.qxf");
}

TEST_F(BoardTest, MovingABoardWhoseNewDirectoryCannotBeMadeLeavesItWhereItWas) {
  run_in_kernel([] {
    setup_params();
    readtree("info");
    ASSERT_EQ(mkboard("/", "RADIO", 0), 0);
    ASSERT_EQ(mkboard("RADIO", "TECH", 0), 0);
    ASSERT_EQ(mkboard("/", "OTHER", 0), 0);
    ASSERT_TRUE(xmkdir("info/radio/tech"));
    ASSERT_TRUE(xmkdir("info/other"));
    std::ofstream("info/radio/tech/0abcdef") << "kept";
    // A file with the name of the wanted directory makes xmkdir fail, so mvboard answers 6 and
    // must leave both the message and the tree as they were.
    std::ofstream("info/other/tech") << "a plain file in the way";
    EXPECT_EQ(mvboard("RADIO", "TECH", "OTHER"), 6);
    EXPECT_EQ(read_file("info/radio/tech/0abcdef"), "kept");
    ASSERT_GT(selectboard("TECH", 0), 0);
    EXPECT_STREQ(store_state().sel.fullname, "RADIO/TECH");   // the only TECH in the tree
    int techs = 0;
    // Counting the entries shows that the board was neither lost nor left in the table twice.
    for (const auto& e : board_table()) techs += !strcmp(e.own(), "TECH");
    EXPECT_EQ(techs, 1);
  });
  EXPECT_NE(read_file("trace/syslog.qxf").find("xmkdir: file info/other/tech in the way"), std::string::npos)
      << read_file("trace/syslog.qxf");
}

TEST_F(BoardTest, RebuildFromDirectoriesSkipsBadNames) {
  xmkdir("info/tech/radio");
  xmkdir("info/misc");
  xmkdir("info/bad.name");
  xmkdir("info/averyveryverylongname");
  // There is no bulletin.qxf yet, so readtree builds the table from the directories, in
  // alphabetical order and with lifetime 999, and writes the list file.
  run_in_kernel([] {
    setup_params();
    readtree("info");
    auto& t = board_table();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_STREQ(t[0].path, "MISC");
    EXPECT_STREQ(t[1].path, "TECH");
    EXPECT_STREQ(t[2].path, "TECH/RADIO");
    EXPECT_EQ(t[0].lifetime, 999);
  });
  EXPECT_TRUE(qbtest::file_exists("bulletin.qxf"));
}

TEST_F(BoardTest, MkboardCommandSplitsWords) {
  run_in_kernel([] {
    setup_params();
    readtree("info");
    // A leading slash means the top level; otherwise the text before the slash names the parent.
    char a[] = "/RADIO";
    cmd_mkboard(a);
    char b[] = "RADIO/TECH";
    cmd_mkboard(b);
    EXPECT_GT(selectboard("TECH", 0), 0);
    EXPECT_STREQ(store_state().sel.fullname, "RADIO/TECH");
  });
}

TEST_F(BoardTest, BoardFilePathOfBidReference) {
  run_in_kernel([] {
    setup_params();
    readtree("info");
    mkboard("/", "RADIO", 0);
    mkboard("RADIO", "TECH", 0);
    // The reference has just the board's own name, so the tree supplies the missing "radio". A
    // callsign leads to the user path instead. A reference without a slash, or with a bad board
    // name, gives an empty path.
    EXPECT_EQ(board_file_path("TECH/4ABCDEF"), "info/radio/tech/4abcdef");
    EXPECT_EQ(board_file_path("DL1ABC/4ABCDEF"), "user/dl1abc/4abcdef");
    EXPECT_EQ(board_file_path("DUMMY"), "");
    EXPECT_EQ(board_file_path("../../x/4ABCDEF"), "");
  });
}
