/*
 * Tests the on-disk form of a mail: parsing its header line, writing it back, filling in the
 * counters, choosing a file name and moving the file into place. The same parser,
 * mbsend_parse_into, reads stored header lines when its last argument is 0 and send commands when
 * it is 1. Tests that expect an exact date install fixed_clock, and those that depend on the box's
 * own call run setup_params first. Parameters, store state and clock state outlive a single test,
 * so the fixture resets the clock state before and after each one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "config/params.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/timefmt.h"
#include "kernel_fixture.h"
#include "store/mailfile.h"
#include "store/storestate.h"
#include "tests/unit/test_clock.h"

using namespace qb;
using qbtest::read_file;
using qbtest::run_in_kernel;

namespace {
// Years count from 1900 and months from 0, so 124, 11, 21 and 12 give 21 December 2024, 12:00.
// timegm reads them as UTC whatever the local zone, which yields the stamp 241221/1200z expected
// below.
int64_t fixed_clock() {
  struct tm tm = {};
  tm.tm_year = 124;
  tm.tm_mon = 11;
  tm.tm_mday = 21;
  tm.tm_hour = 12;
  return timegm(&tm);
}
// A failed ASSERT returns from this helper only; the calling test records the failure and goes on.
void write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}
void setup_params() {
  snprintf(params.boxcall, sizeof params.boxcall, "N0CALL");
  snprintf(params.boxaddress, sizeof params.boxaddress, "N0CALL.#BAY.DEU.EU");
  snprintf(params.boxheader, sizeof params.boxheader, "Test box");
  params.smoothheader = 0;
}
}  // namespace

// Each step runs the base fixture outermost: home first in SetUp, home last in TearDown. A test
// may install a fixed clock and leave it, because TearDown puts the system clock back before
// clearing the remembered readings.
class MailFileTest : public qbtest::TempHome {
 protected:
  // The clock smoothing remembers earlier readings of other tests in this
  // process; a fixed clock in the past would read as "set back" after them.
  void SetUp() override {
    TempHome::SetUp();
    reset_clock_state();
  }
  void TearDown() override {
    qbtest::use_system_clock();
    reset_clock_state();
    TempHome::TearDown();
  }
};

// Digits are base 128, counted from '!': 300 = 2 * 128 + 44 gives '#' and 'M'. Sizes above 1048576
// are kept in units of 1024 on top of that limit, so 2000000 becomes 1953 units and unpacks to
// 1953 * 1024 = 1999872; the remainder is lost.
TEST_F(MailFileTest, NumberEncodings) {
  EXPECT_EQ(std::string(dezasc(300, 2)), "#M");
  EXPECT_EQ(size_pack(1048576), 1048576u);
  EXPECT_EQ(size_pack(2000000), 1048576u + 1953u);
  EXPECT_EQ(size_unpack(size_pack(2000000)), 1999872u);
}

TEST_F(MailFileTest, ParseHeaderLines) {
  MailHeader m;
  std::string at39(39, ' ');
  // After '%' come two digits of lines and three of size: "!#" is 2 and "!!-" is 12. The three
  // after '=' are the binary offset, and the letter after '|' is the type.
  std::string l = "TECH < DL1ABC ~DB0XYZ @WW" + std::string(37, ' ') + " $1234DL1ABC   #000 180 %!#!!- =!!! |B!!1!!!!!!!!!!!! \n";
  EXPECT_EQ(mbsend_parse_into(m, l.c_str(), 0), 'T');
  EXPECT_STREQ(m.to, "TECH");
  EXPECT_STREQ(m.board, "TECH");
  EXPECT_STREQ(m.from, "DL1ABC");
  EXPECT_STREQ(m.via, "DB0XYZ");
  EXPECT_STREQ(m.at, "WW");
  EXPECT_STREQ(m.bid, "1234DL1ABC");
  EXPECT_EQ(m.reqlife, 0);
  EXPECT_EQ(m.lifetime, 180);
  EXPECT_EQ(m.lines, 2);
  EXPECT_EQ(m.size, 12);
  EXPECT_EQ(m.binoffset, 0);
  EXPECT_EQ(m.type, 'B');
  EXPECT_EQ(m.reply, '1');
  EXPECT_STREQ(m.title, "");
  // No BID, empty address, a user mail.
  std::string p = "DL2XYZ < DL1ABC @" + at39 + " #030 030 %!!!!! =!!! |P!!!!!!!!!!!!!!! \n";
  // The record is reused on purpose: the BID and address of the line before must be gone, not left
  // standing.
  mbsend_parse_into(m, p.c_str(), 0);
  EXPECT_STREQ(m.bid, "");
  EXPECT_STREQ(m.at, "");
  EXPECT_TRUE(m.usermail);
  EXPECT_EQ(m.type, 'P');
  EXPECT_EQ(m.reqlife, 30);
  // "/" in the destination becomes "_".
  mbsend_parse_into(m, "A/B\\C < DL1ABC", 0);
  // The backslash is replaced too, and a line without the '|' part falls back to type 'B' although
  // the last parse left 'P'.
  EXPECT_STREQ(m.to, "A_B_C");
  EXPECT_EQ(m.type, 'B');
}

// In a send line '~' and '%' begin the title, unlike in a stored header. A foreign address with an
// SSID is cut at the '-', and a lifetime of 2000 is dropped without becoming title text.
TEST_F(MailFileTest, ParseSendLines) {
  struct Case {
    const char* line;
    const char* to;
    const char* from;
    const char* at;
    const char* bid;
    int reqlife;
    const char* title;
  } cases[] = {
      {"DL2XYZ", "DL2XYZ", "", "", "", 0, ""},
      {"dl2xyz @ db0abc.#bay.deu.eu Hello there", "DL2XYZ", "", "DB0ABC.#BAY.DEU.EU", "", 0, "Hello there"},
      {"TECH @WW $ABC123 #30 New rig", "TECH", "", "WW", "ABC123", 30, "New rig"},
      {"TECH < DL1ABC #7 ~tilde starts the title", "TECH", "DL1ABC", "", "", 7, "~tilde starts the title"},
      {"TECH %percent too", "TECH", "", "", "", 0, "%percent too"},
      {"ALL @ DB0ABC-8.#BAY title", "ALL", "", "DB0ABC", "", 0, "title"},
      {"ALL @ N0CALL-8.#BAY own ssid stays", "ALL", "", "N0CALL-8.#BAY", "", 0, "own ssid stays"},
      {"TECH #2000 too long", "TECH", "", "", "", 0, "too long"},
  };
  run_in_kernel([&] {
    // The own call must be set before parsing, since only an address that starts with it keeps its
    // SSID.
    setup_params();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      MailHeader m;
      mbsend_parse_into(m, c.line, 1);
      EXPECT_STREQ(m.to, c.to);
      EXPECT_STREQ(m.from, c.from);
      EXPECT_STREQ(m.at, c.at);
      EXPECT_STREQ(m.bid, c.bid);
      EXPECT_EQ(m.reqlife, c.reqlife);
      EXPECT_STREQ(m.title, c.title);
    }
  });
}

TEST_F(MailFileTest, StoredFileIsByteExact) {
  qbtest::use_clock(fixed_clock);
  run_in_kernel([] {
    setup_params();
    MailHeader& m = store_state().mail;
    m = MailHeader{};
    mbsend_parse("TECH < DL1ABC @WW $1234DL1ABC", 1);
    m.lifetime = 180;
    m.type = 'B';
    snprintf(m.title, sizeof m.title, "Test");
    m.fwdlist = "DB0AAA DB0BBB ";
    snprintf(m.filepath, sizeof m.filepath, "msg.txt");
    FILE* f = s_fopen(m.filepath, "lw+b");
    ASSERT_TRUE(f);
    EXPECT_TRUE(writeheader(f, false));
    EXPECT_TRUE(write_crlf(f, "Hello\nWorld\n"));
    s_fclose(f);
    // The counts become known after the body is written, so writelines goes back to the closed
    // file named in filepath. Size 12 counts each line end as one byte, although the file holds CR
    // LF.
    m.lines = 2;
    m.size = 12;
    writelines();
  });
  std::string expect = "TECH < DL1ABC @WW" + std::string(37, ' ') + " $1234DL1ABC   #000 180 %!#!!- =!!! |B!!!!!!!!!!!!!!! \r\n";
  // The forward list takes 14 characters here and is padded with dots to a fixed 168, so it can be
  // told apart from its filler.
  expect += "DB0AAA DB0BBB " + std::string(168 - 14, '.') + "\r\n";
  expect += std::string(252, '.') + "\r\n";
  expect += "Test\r\n";
  expect += "R:241221/1200z @:N0CALL.#BAY.DEU.EU [Test box] QBOX1.06b51\r\n";
  expect += "From: DL1ABC @ N0CALL.#BAY.DEU.EU\r\nTo:   TECH @ WW\r\n";
  expect += "\r\n";
  expect += "Hello\r\nWorld\r\n";
  EXPECT_EQ(read_file("msg.txt"), expect);
}

TEST_F(MailFileTest, ReceivedMessageGetsOnlyTheRLineWithBid) {
  qbtest::use_clock(fixed_clock);
  run_in_kernel([] {
    setup_params();
    params.smoothheader = 1;
    MailHeader m;
    mbsend_parse_into(m, "TECH < DL1ABC @WW $1234DL1ABC", 1);
    // With a via call the message counts as received: the BID goes into the R: line and no From/To
    // block follows.
    snprintf(m.via, sizeof m.via, "DB0XYZ");
    EXPECT_EQ(origin_block(m), "R:241221/1200z @:N0CALL.#BAY.DEU.EU $:1234DL1ABC\n");
    m.type = 'A';
    EXPECT_EQ(origin_block(m), "");
    // Without it the mail is local, so the From/To block returns, on one line because smoothheader
    // is 1, and the requested lifetime shows as LT:030.
    m.via[0] = 0;
    m.type = 'B';
    m.reqlife = 30;
    EXPECT_EQ(origin_block(m),
              "R:241221/1200z @:N0CALL.#BAY.DEU.EU [Test box] QBOX1.06b51 LT:030\n"
              "From: DL1ABC @ N0CALL.#BAY.DEU.EU To: TECH @ WW\n\n");
  });
}

TEST_F(MailFileTest, HeaderLineWithKnownCounters) {
  MailHeader m;
  mbsend_parse_into(m, "DL2XYZ < DL1ABC", 1);
  m.type = 'P';
  m.lines = 300;
  m.size = 2000000;
  m.binoffset = 300;
  m.lifetime = 60;
  std::string l = header_line(m, true);
  std::string enc = dezasc(300, 2);
  enc += dezasc(size_pack(2000000), 3);
  EXPECT_EQ(l, "DL2XYZ < DL1ABC @" + std::string(39, ' ') + " #000 060 %" + enc + " =!#M |P!!!!!!!!!!!!!!! \n");
  MailHeader back;
  mbsend_parse_into(back, l.c_str(), 0);
  EXPECT_EQ(back.lines, 300);
  // The size comes back rounded down to whole units of 1024, while lines and offset survive
  // exactly.
  EXPECT_EQ(back.size, 1999872);
  EXPECT_EQ(back.binoffset, 300);
}

TEST_F(MailFileTest, NewNamesComeAfterTheNewestNameOfTheDirectory) {
  qbtest::use_clock(fixed_clock);
  reset_clock_state();
  ASSERT_EQ(mkdir("board", 0755), 0);
  std::string now = timecode(fixed_clock());   // the slot of the clock, sequence 0
  // timecode has advanced the remembered clock state, so it is cleared again before names are
  // made.
  reset_clock_state();
  std::string base = now.substr(0, 6);
  for (char& c : base) c = char(tolower(static_cast<unsigned char>(c)));
  // An earlier run stored up to sequence 5 of this very slot (lower case on
  // disk, as the box writes them), plus files that are no message names.
  for (const char* seq : {"0", "3", "5"}) write_file("board/" + base + seq, "x");
  write_file("board/list.qxf", "");
  // This would sort after every message name, so counting it would spoil the result.
  write_file("board/zzzzzzzz", "");
  EXPECT_EQ(newest_mail_name("board"), now.substr(0, 6) + "5");
  std::string a = new_mail_filename("board");
  EXPECT_EQ(a, now.substr(0, 6) + "6");
  // Names made for another (empty) directory still follow the run's last one.
  ASSERT_EQ(mkdir("other", 0755), 0);
  std::string b = new_mail_filename("other");
  EXPECT_GT(b, a);
  // Making a name creates no file, so the directory still has no newest mail.
  EXPECT_EQ(newest_mail_name("other"), "");
  EXPECT_EQ(newest_mail_name("missing"), "");
  // A bulletin of an earlier run in another board, named further on: the
  // check list's last line names it, and new names follow it too.
  std::string later = now.substr(0, 6) + "Q";
  // Seven characters of name, 119 blanks and CR LF make a line of 128 bytes.
  write_file("check.qxf", later + std::string(119, ' ') + "\r\n");
  EXPECT_EQ(new_mail_filename("other"), now.substr(0, 6) + "R");
}

TEST_F(MailFileTest, MoveIntoPlaceNeverReplacesAFile) {
  write_file("stored", "first message");
  write_file("new.$$$", "second message");
  // Cleared first so that EEXIST can only come from the call below.
  errno = 0;
  EXPECT_FALSE(move_noreplace("new.$$$", "stored"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file("stored"), "first message");
  EXPECT_EQ(read_file("new.$$$"), "second message");
  EXPECT_TRUE(move_noreplace("new.$$$", "next"));
  EXPECT_EQ(read_file("next"), "second message");
  EXPECT_EQ(access("new.$$$", F_OK), -1);
}
