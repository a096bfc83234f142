/*
 * Checks how the list.qxf index of a message directory is written, searched, appended to and
 * rebuilt from the message files beside it. The tests lay out message files and index lines of 128
 * bytes by hand, call the store functions inside run_in_kernel wherever an index is opened, and
 * then compare return values, file positions and the bytes on disk. For boards the parameters have
 * to be set before readtree, and readtree has to run before preparedir opens the index. Board
 * state and the remembered index checks outlive a single kernel run, so they are reset explicitly
 * where a test needs a fresh start.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "config/params.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/timefmt.h"
#include "db/bids.h"
#include "kernel_fixture.h"
#include "store/board.h"
#include "store/index.h"
#include "store/macros.h"
#include "store/mailfile.h"
#include "store/safefile.h"
#include "store/storestate.h"

using namespace qb;
using qbtest::read_file;
using qbtest::run_in_kernel;

namespace {
// The paths are relative, so boards lie in info and user mail in user below the working directory.
// It has to run ahead of bidinit and readtree, which work with these values.
void setup_params() {
  snprintf(params.infopath, sizeof params.infopath, "info");
  snprintf(params.userpath, sizeof params.userpath, "user");
  snprintf(params.boxcall, sizeof params.boxcall, "N0CALL");
  snprintf(params.boxaddress, sizeof params.boxaddress, "N0CALL.#BAY.DEU.EU");
  params.maxbids = 1000;
}

// A stored message file as the submission writes it.
void write_message(const char* path, const char* sendline, int lines, int size, const char* title = "Title") {
  MailHeader m;
  mbsend_parse_into(m, sendline, 1);
  if (m.type == '?') m.type = callsign_ok(m.to) ? 'P' : 'B';
  m.lifetime = 30;
  m.lines = uint16_t(lines);
  m.size = size;
  std::string s = header_line(m, true) + std::string(168, '.') + "\n" + std::string(252, '.') + "\n" + title +
                  "\n\nHello\n";
  FILE* f = fopen(path, "wb");
  EXPECT_TRUE(write_crlf(f, s));
  fclose(f);
}

// Expects a name of seven characters, which puts "<" at byte 7, ">" at 14, the last addressee
// column at 22 and the title at 78. Padding to 126 and the CR LF give the 128 bytes on which all
// seeking relies.
std::string idx_line(const std::string& name) {
  std::string l = name + "<DL1ABC>TECH    ~      @WW    $            # 30%!!!!!|B!!!!!!!!!!!!!!!-Title";
  l.resize(126, ' ');
  return l + "\r\n";
}
}  // namespace

class IndexTest : public qbtest::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    board_reset();
  }
};

// Bytes 0 to 59 hold the classic fields, 60 to 77 the block between "|" and "-", 78 to 125 the
// title. Only DB0XYZ of the longer address fits its column, so reading the line back cannot
// restore the rest. The control character in the title becomes a dot, and cont 7 puts "(7+) " in
// front.
TEST_F(IndexTest, LineLayoutNewForm) {
  MailHeader m;
  mbsend_parse_into(m, "TECH < DL1ABC @ DB0XYZ.#BAY.DEU.EU $1234DL1ABC Title\x01 text", 1);
  m.type = 'B';
  m.lifetime = 30;
  m.lines = 3;
  m.size = 300;
  m.cont = '7';
  snprintf(m.filename, sizeof m.filename, "4abcdef");
  IndexLine l = make_index_line(m, "TECH");
  std::string s(reinterpret_cast<char*>(l.b), 128);
  std::string expect = "4ABCDEF<DL1ABC>TECH    ~      @DB0XYZ$1234DL1ABC  # 30%";
  expect += dezasc(3, 2);
  expect += dezasc(300, 3);
  EXPECT_EQ(s.substr(0, 60), expect);
  EXPECT_EQ(s.substr(60, 18), "|B!!!7!!!!!!!!!!!-");
  EXPECT_EQ(s.substr(78, 48), "(7+) Title. text" + std::string(48 - 16, ' '));
  EXPECT_EQ(s.substr(126), "\r\n");
  MailHeader back;
  readindexline(l, back);
  EXPECT_STREQ(back.from, "DL1ABC");
  EXPECT_STREQ(back.to, "TECH");
  EXPECT_STREQ(back.at, "DB0XYZ");
  EXPECT_STREQ(back.bid, "1234DL1ABC");
  EXPECT_EQ(back.lines, 3);
  EXPECT_EQ(back.size, 300);
  EXPECT_EQ(back.cont, '7');
  EXPECT_STREQ(back.title, "(7+) Title. text");
}

TEST_F(IndexTest, OldFormLineAndLifetimeFloor) {
  std::string l = "0ABCDEF<DL1ABC>DL2XYZ R~      @      $            #  5%";
  l += dezasc(1, 2);
  l += dezasc(10, 3);
  l += " Old title";
  l.resize(126, ' ');
  l += "\r\n";
  MailHeader m;
  readindexline(reinterpret_cast<const uint8_t*>(l.data()), m);
  EXPECT_EQ(m.type, 'P');
  EXPECT_TRUE(m.usermail);
  EXPECT_TRUE(m.read_by_addressee);
  EXPECT_STREQ(m.title, "Old title");
  // The 5 days of this line ran out long ago, and the remaining lifetime stops at -99 instead of
  // falling further with each day.
  EXPECT_EQ(m.reqlife, -99);   // 1990 is long gone
  EXPECT_EQ(m.size, 10);
}

TEST_F(IndexTest, SeekFname) {
  const char* names[] = {"1000000", "2000000", "3000000", "4000000", "5000000"};
  {
    std::ofstream o("list.qxf", std::ios::binary);
    for (auto n : names) o << idx_line(n);
  }
  run_in_kernel([&] {
    int fd = s_open("list.qxf", "srb");
    struct Case {
      const char* name;
      int found;
      long pos;
    } cases[] = {{"1000000", 1, 0},   {"3000000", 1, 2},   {"5000000", 1, 4}, {"2500000", 0, 2},
                 {"0000000", 0, 0},   {"9000000", 0, 5},   {"3000000x", 1, 2}, {"4000000", 1, 3}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      int found = -1;
      int64_t t = seek_fname(fd, c.name, &found, 0);
      EXPECT_EQ(found, c.found);
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.pos * 128);
      EXPECT_EQ(t, f2time("5000000"));
    }
    s_close(fd);
  });
}

TEST_F(IndexTest, SeekFnameOneEntryAndFullScan) {
  {
    std::ofstream o("list.qxf", std::ios::binary);
    o << idx_line("2000000");
  }
  {
    std::ofstream o("unsorted.qxf", std::ios::binary);
    o << idx_line("3000000") << idx_line("1000000") << idx_line("2000000");
  }
  run_in_kernel([] {
    int fd = s_open("list.qxf", "srb");
    int found;
    seek_fname(fd, "2000000", &found, 0);
    EXPECT_EQ(found, 1);
    seek_fname(fd, "3000000", &found, 0);
    EXPECT_EQ(found, 0);
    s_close(fd);
    fd = s_open("unsorted.qxf", "srb");
    seek_fname(fd, "3000000", &found, 0);
    EXPECT_EQ(found, 0);   // the binary search misses it
    // The last argument asks for a scan of all lines, which does not depend on their order and so
    // finds the first line here.
    seek_fname(fd, "3000000", &found, 1);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    s_close(fd);
  });
}

TEST_F(IndexTest, SeekNthFromEndSkipsErased) {
  {
    std::ofstream o("list.qxf", std::ios::binary);
    std::string erased = idx_line("3000000");
    // An erased entry keeps its line and is marked by E in place of the ">" at byte 14.
    erased[14] = 'E';
    o << idx_line("1000000") << idx_line("2000000") << erased;
  }
  run_in_kernel([] {
    int fd = s_open("list.qxf", "srb");
    EXPECT_EQ(seek_nth_from_end(fd, 1), 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 128);
    EXPECT_EQ(seek_nth_from_end(fd, 2), 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    // Only two entries are left to count, so asking for the fifth gives 2 instead of 1 and leaves
    // the file at its start.
    EXPECT_EQ(seek_nth_from_end(fd, 5), 2);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    s_close(fd);
  });
}

// The files are written out of order, and the index has to list them by name. The message of size
// 0 gets no line and its file is deleted while the index is built, so three lines make 384 bytes.
TEST_F(IndexTest, ListingABoardWithoutIndexBuildsIt) {
  xmkdir("info/tech");
  write_message("info/tech/3000000", "TECH < DL1ABC @WW $BID3", 1, 6, "Third");
  write_message("info/tech/1000000", "TECH < DL1ABC @WW $BID1", 1, 6, "First");
  write_message("info/tech/2000000", "TECH < DL1ABC @WW $BID2", 1, 6, "Second");
  write_message("info/tech/4000000", "TECH < DL1ABC @WW $BID4", 0, 0, "Empty");   // size 0
  run_in_kernel([] {
    setup_params();
    bidinit(1);
    readtree("info");
    int fd = preparedir("TECH", 0);
    ASSERT_GE(fd, 0);
    s_close(fd);
  });
  std::string idx = read_file("info/tech/list.qxf");
  ASSERT_EQ(idx.size(), 384u);
  EXPECT_EQ(idx.substr(0, 7), "1000000");
  EXPECT_EQ(idx.substr(128, 7), "2000000");
  EXPECT_EQ(idx.substr(256, 7), "3000000");
  EXPECT_EQ(idx.substr(128 + 78, 6), "Second");
  EXPECT_FALSE(qbtest::file_exists("info/tech/4000000"));
}

TEST_F(IndexTest, DamagedIndexIsRebuilt) {
  xmkdir("info/tech");
  write_message("info/tech/1000000", "TECH < DL1ABC @WW", 1, 6);
  {
    std::ofstream o("info/tech/list.qxf", std::ios::binary);
    std::string l = idx_line("1000000");
    // The length is right and there is one line for one file, so only the missing "<" at byte 7
    // gives the damage away.
    l[7] = 'X';
    o << l;
  }
  run_in_kernel([] {
    setup_params();
    readtree("info");
    int fd = preparedir("TECH", 0);
    ASSERT_GE(fd, 0);
    s_close(fd);
  });
  std::string idx = read_file("info/tech/list.qxf");
  ASSERT_EQ(idx.size(), 128u);
  EXPECT_EQ(idx[7], '<');
}

// Fewer lines than files, or a length that is no multiple of 128, such as 2 * 128 + 40 = 296,
// cause a rebuild and a log line. More lines than files are left alone, and a file whose line is
// still being appended is not counted as missing.
TEST_F(IndexTest, OpeningAnIndexCutShortOrTornRebuildsItFromTheFiles) {
  struct Case {
    const char* name;
    std::string index;       // content of list.qxf before the board is opened
    const char* appending;   // a file whose line its storing task is appending ("" none)
    size_t lines_after;
    bool logged;             // a "prepdir" line names the index
  } cases[] = {
      {"one line cut", idx_line("1000000") + idx_line("2000000"), "", 3, true},
      {"torn last line", idx_line("1000000") + idx_line("2000000") + idx_line("3000000").substr(0, 40), "", 3, true},
      {"sound", idx_line("1000000") + idx_line("2000000") + idx_line("3000000"), "", 3, false},
      {"a line still being appended", idx_line("1000000") + idx_line("2000000"), "3000000", 2, false},
      {"more lines than files", idx_line("1000000") + idx_line("2000000") + idx_line("3000000") + idx_line("4000000"),
       "", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::system("rm -rf info trace/syslog.qxf"), 0);
    xmkdir("info");
    xmkdir("info/tech");
    write_message("info/tech/1000000", "TECH < DL1ABC @WW", 1, 6, "First");
    write_message("info/tech/2000000", "TECH < DL1ABC @WW", 1, 6, "Second");
    write_message("info/tech/3000000", "TECH < DL1ABC @WW", 1, 6, "Third");
    {
      std::ofstream o("info/tech/list.qxf", std::ios::binary);
      o << c.index;
    }
    std::string appending = c.appending;
    run_in_kernel([&] {
      setup_params();
      readtree("info");
      std::unique_ptr<AppendingMail> busy;
      // The mark holds as long as this object lives, so it is declared outside the if and stays
      // until preparedir is done.
      if (!appending.empty()) busy = std::make_unique<AppendingMail>(("info/tech/" + appending).c_str());
      int fd = preparedir("TECH", 0);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(fd_size(fd), int64_t(c.lines_after * 128));
      s_close(fd);
    });
    std::string idx = read_file("info/tech/list.qxf");
    EXPECT_EQ(idx.size(), c.lines_after * 128);
    // Lines from idx_line carry the title "Title", so "Third" shows that the line was made anew
    // from the message file. The sound index also has three lines but keeps its old titles.
    if (c.lines_after == 3 && c.logged) {
      EXPECT_EQ(idx.substr(256 + 78, 5), "Third");
    }
    std::string log = read_file("trace/syslog.qxf");
    EXPECT_EQ(log.find("prepdir: info/tech/list.qxf: ") != std::string::npos, c.logged) << log;
  }
}

// A board found sound is not counted again while its directory and index
// stay as they were; a file that comes later, or a line lost, is still
// found on the next opening.
TEST_F(IndexTest, DamageAfterASoundCheckIsFoundOnTheNextOpening) {
  struct Case {
    const char* name;
    void (*change)();
    const char* logged;   // the damage named in the log ("" none)
  } cases[] = {
      {"nothing changed", [] {}, ""},
      {"a file without its line", [] { write_message("info/tech/4000000", "TECH < DL1ABC @WW", 1, 6, "Fourth"); },
       "3 lines for 4 messages"},
      {"the index cut by a line",
       [] { ASSERT_EQ(::truncate("info/tech/list.qxf", 256), 0); }, "2 lines for 3 messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::system("rm -rf info trace/syslog.qxf"), 0);
    // Checks remembered from the case before would otherwise speak for a board that has just been
    // deleted and laid out again.
    index_stamps_forget();
    xmkdir("info");
    xmkdir("info/tech");
    for (const char* n : {"1000000", "2000000", "3000000"})
      write_message(("info/tech/" + std::string(n)).c_str(), "TECH < DL1ABC @WW", 1, 6);
    {
      std::ofstream o("info/tech/list.qxf", std::ios::binary);
      o << idx_line("1000000") + idx_line("2000000") + idx_line("3000000");
    }
    // Files of an hour ago, as on a box that has been running.
    int64_t hour_ago = int64_t(::time(nullptr)) - 3600;
    // With both times an hour back, any later change moves them clearly, however fast the test
    // runs. A new file changes the time of the directory, truncating changes that of the index.
    ASSERT_EQ(file_stamp("info/tech/list.qxf", hour_ago), 0);
    ASSERT_EQ(file_stamp("info/tech", hour_ago), 0);
    auto open_board = [] {
      run_in_kernel([] {
        setup_params();
        readtree("info");
        int fd = preparedir("TECH", 0);
        ASSERT_GE(fd, 0);
        s_close(fd);
      });
    };
    open_board();
    EXPECT_EQ(read_file("trace/syslog.qxf").find("prepdir:"), std::string::npos);
    c.change();
    open_board();
    std::string log = read_file("trace/syslog.qxf");
    if (*c.logged) {
      EXPECT_NE(log.find(std::string("prepdir: info/tech/list.qxf: ") + c.logged + ", rebuilt"), std::string::npos)
          << log;
      EXPECT_EQ(read_file("info/tech/list.qxf").size(), (c.change == cases[1].change ? 4u : 3u) * 128);
    } else {
      EXPECT_EQ(log.find("prepdir:"), std::string::npos) << log;
    }
  }
}

// The sound checks are kept from run to run: a board changed after they
// were saved is counted again on the next run's opening.
TEST_F(IndexTest, SoundChecksKeptFromRunToRunStillFindALaterDamage) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "a file without its line after the save" : "nothing changed");
    ASSERT_EQ(::system("rm -rf info trace/syslog.qxf idxstamp.qxf"), 0);
    index_stamps_forget();
    xmkdir("info");
    xmkdir("info/tech");
    for (const char* n : {"1000000", "2000000"})
      write_message(("info/tech/" + std::string(n)).c_str(), "TECH < DL1ABC @WW", 1, 6);
    {
      std::ofstream o("info/tech/list.qxf", std::ios::binary);
      o << idx_line("1000000") + idx_line("2000000");
    }
    int64_t hour_ago = int64_t(::time(nullptr)) - 3600;
    ASSERT_EQ(file_stamp("info/tech/list.qxf", hour_ago), 0);
    ASSERT_EQ(file_stamp("info/tech", hour_ago), 0);
    auto open_board = [] {
      run_in_kernel([] {
        setup_params();
        readtree("info");
        int fd = preparedir("TECH", 0);
        ASSERT_GE(fd, 0);
        s_close(fd);
      });
    };
    open_board();
    index_stamps_save(INDEX_STAMPS);
    // Save, forget and load stand for the end of one run and the start of the next. The extra file
    // arrives between them, so the loaded record no longer fits the directory and the lines have
    // to be counted again.
    index_stamps_forget();   // the next run
    if (damaged) write_message("info/tech/3000000", "TECH < DL1ABC @WW", 1, 6);
    index_stamps_load(INDEX_STAMPS);
    open_board();
    std::string log = read_file("trace/syslog.qxf");
    EXPECT_EQ(log.find("prepdir: info/tech/list.qxf: 2 lines for 3 messages, rebuilt") != std::string::npos, damaged)
        << log;
    EXPECT_EQ(read_file("info/tech/list.qxf").size(), (damaged ? 3u : 2u) * 128);
  }
}

TEST_F(IndexTest, AppendFirstMessageAndCheckList) {
  xmkdir("info/tech");
  run_in_kernel([] {
    setup_params();
    bidinit(1);
    readtree("info");
    mkboard("/", "TECH", 0);
    ASSERT_GT(selectboard("TECH", 0), 0);
    MailHeader& m = store_state().mail;
    snprintf(m.filename, sizeof m.filename, "1000000");
    // Builds m.filepath from the file name and the selected board, so the name must be set first.
    // appenddirlist gets no message as argument and works on this shared record.
    set_board_paths(m, store_state().sel);
    write_message(m.filepath, "TECH < DL1ABC @WW $BIDX", 1, 6);
    EXPECT_EQ(appenddirlist(1), 1);
    snprintf(m.filename, sizeof m.filename, "2000000");
    set_board_paths(m, store_state().sel);
    write_message(m.filepath, "TECH < DL1ABC @WW $BIDY", 1, 6);
    EXPECT_EQ(appenddirlist(1), 2);
    EXPECT_STREQ(bidfind("BIDY").file, "TECH/2000000");
  });
  EXPECT_EQ(read_file("info/tech/list.qxf").size(), 256u);
  EXPECT_EQ(read_file("check.qxf").size(), 256u);
  // The length is given because the text contains zero bytes; without it the string would end
  // after the first byte.
  EXPECT_EQ(read_file("checknum.qxf"), std::string("\x01\x00\x02\x00", 4));
}

TEST_F(IndexTest, UserMailReadMarkAndEraseLetter) {
  xmkdir("user/dl2xyz");
  {
    MailHeader m;
    mbsend_parse_into(m, "DL2XYZ < DL1ABC", 1);
    m.type = 'P';
    m.lines = 1;
    m.size = 6;
    // The two filler lines keep their lengths, 2 + 166 = 168 and 7 + 245 = 252, but now begin with
    // *E and with the addressee's call. The index line built from this file has to show R at byte
    // 22 and E at byte 14.
    std::string s = header_line(m, true) + "*E" + std::string(166, '.') + "\nDL2XYZ " + std::string(245, '.') +
                    "\nTitle\n\nHello\n";
    FILE* f = fopen("user/dl2xyz/1000000", "wb");
    EXPECT_TRUE(write_crlf(f, s));
    fclose(f);
  }
  run_in_kernel([] {
    setup_params();
    int fd = preparedir("DL2XYZ", 0);
    ASSERT_GE(fd, 0);
    s_close(fd);
  });
  std::string idx = read_file("user/dl2xyz/list.qxf");
  ASSERT_EQ(idx.size(), 128u);
  EXPECT_EQ(idx[22], 'R');
  EXPECT_EQ(idx[14], 'E');
}

TEST_F(IndexTest, CheckEntriesMacro) {
  {
    std::ofstream o("check.qxf", std::ios::binary);
    o << idx_line("1000000") << idx_line("2000000");
  }
  run_in_kernel([] {
    // Two lines of 128 bytes make both numbers 2, and these macros work without a session.
    EXPECT_EQ(expand_macros("%k/%e", nullptr), "2/2");
  });
}
