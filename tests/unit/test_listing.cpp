/*
 * Checks message listings on two levels. The line tests build index lines in memory and hand them
 * straight to listline_text, comparing the result with literal text or with a second layout made
 * by printf_listline. The command tests put messages into a temporary home, choose a user with
 * session_as, set that session's options and run cmd_dir, whose output run_cmd returns as text to
 * search. The order matters: options are set after session_as because they belong to the session,
 * and the messages must be stored before a command looks for them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/lang.h"
#include "core/files.h"
#include "tests/unit/mailcmd_fixture.h"

using namespace qb;
using namespace qbtest;

namespace {

// Makes the index line of a bulletin dated t. The header is parsed first and the remaining fields
// are set on top of it. '!' stands for a flag that is not set.
IndexLine sample_line(int64_t t, char erase = '!', char hold = '!') {
  MailHeader m;
  mbsend_parse_into(m, "TECH < DL1ABC @ WW $1234DL1ABC Antenna tests", 1);
  m.type = 'B';
  m.lifetime = 30;
  m.lines = 3;
  m.size = 300;
  m.hold = hold;
  m.erase = erase;
  // The time travels in the file name: the dates expected from a listed line are those of the t
  // encoded here.
  snprintf(m.filename, sizeof m.filename, "%s", timecode(t));
  IndexLine l = make_index_line(m, "TECH");
  // Byte 14 of an index line is the erase flag, the same byte that the test for erased messages
  // patches in the index file.
  if (erase != '!') l.b[14] = uint8_t(erase);
  return l;
}

class ListingTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    board_reset();
    store_params();
  }
};

}  // namespace

TEST_F(ListingTest, ListLineColumnsPerLetter) {
  ScriptLink link;
  run_on_link(link, [&] {
    // Two days and one hour back: with a lifetime of 30 days the L column must show 28 left. The
    // extra hour keeps the age clear of the two-day boundary while the test runs.
    int64_t t = utcnow() - 2 * 86400 - 3600;
    IndexLine l = sample_line(t);
    std::string d0 = format_date(t, 0), d1 = format_date(t, 1), d8 = format_date(t, 8), tm = format_date(t, 3);
    struct Case {
      const char* opts;
      int dirformat;
      // The number takes four places. Without K one space follows it; with K a status character
      // and a space do, which is why the KAW line has two spaces before the sender. Trailing
      // blanks are cut, as the A line shows.
      std::string expect;
    } cases[] = {
        {"W", 0, "   1 Antenna tests\n"},
        {"KAW", 0, "   1  DL1ABC Antenna tests\n"},
        {"AEW", 0, "   1 DL1ABC > TECH     Antenna tests\n"},
        {"DW", 0, "   1 " + d0 + " Antenna tests\n"},
        {"DYW", 0, "   1 " + d1 + " Antenna tests\n"},
        {"DW", 1, "   1 " + d8 + " Antenna tests\n"},
        {"TW", 0, "   1 " + tm.substr(0, 5) + " Antenna tests\n"},
        {"ZBW", 0, "   1    3    300 Antenna tests\n"},
        {"IW", 0, "   1 $1234DL1ABC   Antenna tests\n"},
        {"LW", 0, "   1 #28  Antenna tests\n"},
        {"FW", 0, "   1        @ Antenna tests\n"},
        {"FMW", 0, "   1        @WW     Antenna tests\n"},
        {"MXW", 0, "   1 @WW      Antenna tests\n"},
        {"PW", 0, "   1 B!!!!! Antenna tests\n"},
        {"A", 0, "   1 DL1ABC\n"},
    };
    for (auto& c : cases)
      EXPECT_EQ(listline_text(1, l, letters(c.opts), false, c.dirformat), c.expect) << c.opts;
    // Status column: erased, held, user board.
    EXPECT_EQ(listline_text(7, sample_line(t, 'E'), letters("KW"), false, 0), "   7E Antenna tests\n");
    EXPECT_EQ(listline_text(7, sample_line(t, '!', 'X'), letters("KW"), false, 0), "   7H Antenna tests\n");
    EXPECT_EQ(listline_text(7, l, letters("KW"), true, 0), "   7) Antenna tests\n");
    // Kilobytes above 999999 unless the channel forbids it.
    IndexLine big = l;
    MailHeader m;
    readindexline(l, m);
    m.size = 2000000;
    snprintf(m.filename, sizeof m.filename, "%s", timecode(t));
    big = make_index_line(m, "TECH");
    // 2000000 / 1024 is 1953 with a remainder of 128. The index line keeps only the whole
    // kilobytes of a size this large, so the plain form below shows 1953 * 1024 = 1999872 and not
    // the size that was put in.
    EXPECT_EQ(listline_text(1, big, letters("B"), false, 0), "   1  1953k\n");
    EXPECT_EQ(listline_text(1, big, letters("B"), false, 0, false), "   1 1999872\n");
  });
}

TEST_F(ListingTest, TitleIsCutToTheLineWidth) {
  MailHeader m;
  mbsend_parse_into(m, "TECH < DL1ABC @ WW", 1);
  m.type = 'B';
  m.lifetime = 30;
  snprintf(m.title, sizeof m.title, "%s", std::string(60, 'x').c_str());
  snprintf(m.filename, sizeof m.filename, "%s", "5A1B2C0");
  IndexLine l = make_index_line(m, "TECH");
  std::string s = listline_text(12, l, letters("KAEW"), false, 0);
  // The columns before the title take 4 + 2 + 7 + 11 = 24 characters, and 24 + 48 = 72 is below
  // the limit of 74. So this line is shortened by the index alone; the next one has enough columns
  // to reach the line limit.
  EXPECT_EQ(s, "  12  DL1ABC > TECH     " + std::string(48, 'x') + "\n");   // the index keeps 48
  s = listline_text(12, l, letters("KAEDTZBILW"), false, 0);
  EXPECT_EQ(s.size(), 75u);   // 74 characters and the line end
  EXPECT_EQ(s.substr(s.size() - 4), "xxx\n");
}

namespace {

// The list line as printf lays it out, column by column: the reference the
// hand-laid line is held against.
std::string printf_listline(long number, const IndexLine& line, uint32_t o, bool userboard, int dirformat,
                            bool kilo) {
  MailHeader m;
  // Fills m from the index line and returns the message's time, which the date and time columns
  // use.
  int64_t t = readindexline(line, m);
  std::string s = (o & letters("K")) ? strformat("%c ", list_status(m, userboard)) : " ";
  if (o & letters("A")) s += strformat("%-6s ", m.from);
  if (o & letters("E")) s += strformat("> %-8s ", m.to);
  // The format number combines two choices: eight times dirformat, plus one for Y. For example,
  // dirformat 1 with Y asks for format 9.
  if (o & letters("D")) s += strformat("%s ", format_date(t, 8 * dirformat + ((o & letters("Y")) ? 1 : 0)));
  if (o & letters("T")) s += strformat("%-5.5s ", format_date(t, 3));
  if (o & letters("Z")) s += strformat("%4u ", unsigned(m.lines));
  if (o & letters("B")) {
    if (kilo && m.size > 999999) s += strformat("%5luk ", (unsigned long)(m.size / 1024));
    else s += strformat("%6lu ", (unsigned long)m.size);
  }
  if (o & letters("I")) s += strformat("$%-12s ", m.bid);
  if (o & letters("L")) s += strformat("#%-3d ", int(m.reqlife));
  // The F column adds its own "@ " only when M is absent, since M starts with an @ itself and
  // would otherwise double it.
  if (o & letters("F")) s += strformat("%-6s ", m.via) + ((o & letters("M")) ? "" : "@ ");
  if (o & letters("M")) s += strformat("@%-6s ", m.at);
  if (o & letters("X")) s += ' ';
  if (o & letters("P")) s += strformat("%c%c%c%c%c%c ", m.type, m.hold, m.prop, m.reply, m.cont, m.erase);
  std::string head = strformat("%4ld", number);
  // The title gets what is left of 74 characters after the number and the columns. A number wider
  // than four places, such as 12345, therefore costs the title one character. The clamp at 0 is
  // needed because a negative rest turned into size_t would become huge and let the whole title
  // through.
  if (o & letters("W")) s += std::string(m.title).substr(0, size_t(std::max<long>(0, 74 - long(head.size() + s.size()))));
  s = head + s;
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  return s + "\n";
}

}  // namespace

TEST_F(ListingTest, ListLineAgreesWithPrintfLayoutForEveryKindOfLine) {
  ScriptLink link;
  run_on_link(link, [&] {
    int64_t t = utcnow() - 40 * 86400;
    std::vector<IndexLine> lines;
    lines.push_back(sample_line(t));
    // 40 - 35 = 5 days old, so about 25 of the 30 days remain, whereas the line before it is past
    // its lifetime.
    lines.push_back(sample_line(t + 86400 * 35, 'K', 'X'));   // erased and held, lifetime left
    {
      MailHeader m;
      mbsend_parse_into(m, "DL2XYZ < DL1ABC @ DB0ABC.#BAY.DEU.EU", 1);
      // This line fills its columns to the brim: four digits of lines, a lifetime that still has
      // three digits after 40 days, and a title longer than the index keeps.
      m.type = 'P';
      m.lifetime = 999;
      m.lines = 9999;
      m.size = 2100000;   // shown in kilobytes
      m.reply = '1';
      m.cont = 'B';
      snprintf(m.title, sizeof m.title, "%s", std::string(80, 'y').c_str());
      snprintf(m.filename, sizeof m.filename, "%s", timecode(t + 600));
      IndexLine l = make_index_line(m, "DL2XYZ");
      l.b[22] = 'R';
      lines.push_back(l);
    }
    {
      IndexLine l = sample_line(t);
      memset(l.b + 24, ' ', 30);   // no via, address, BID nor lifetime
      l.b[61] = 0;                 // a zero byte among the flags
      memset(l.b + 78, ' ', 48);   // no title
      lines.push_back(l);
    }
    std::vector<uint32_t> masks;
    const char* all = "KAEDTZBILFMXPWY";
    for (const char* c = all; *c; c++) {
      // Each letter is tried alone and together with W, so that each column is seen both at the
      // end of the line, where blanks are cut, and in front of a title.
      char one[2] = {*c, 0}, with[3] = {*c, 'W', 0};
      masks.push_back(letters(one));
      masks.push_back(letters(with));
    }
    masks.push_back(letters(all));
    // The shifts below form a xorshift generator. Its start value must not be zero, because zero
    // would only produce zero again; being fixed, it gives the same letter sets on each run, so a
    // failure can be repeated.
    uint32_t x = 2463534242u;   // a fixed sample of letter sets
    for (int i = 0; i < 120; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      uint32_t mask = 0;
      // Bit k of x decides whether the k-th letter of all is in the set; the higher bits are
      // ignored.
      for (int k = 0; all[k]; k++)
        if (x & (1u << k)) mask |= letters(std::string(1, all[k]).c_str());
      masks.push_back(mask);
    }
    // Four lines, 151 letter sets, three numbers, three date formats and both values of the two
    // switches make 21744 comparisons. ASSERT_EQ leaves the lambda at the first difference, so one
    // fault does not flood the output.
    for (size_t li = 0; li < lines.size(); li++)
      for (uint32_t mask : masks)
        for (long number : {42L, 12345L, -3L})
          for (int dirformat : {0, 1, 2})
            for (bool userboard : {false, true})
              for (bool kilo : {true, false})
                ASSERT_EQ(listline_text(number, lines[li], mask, userboard, dirformat, kilo),
                          printf_listline(number, lines[li], mask, userboard, dirformat, kilo))
                    << "line " << li << " mask " << mask << " number " << number << " dirformat " << dirformat;
  });
}

TEST_F(ListingTest, ColumnHeadingFollowsTheLetters) {
  ScriptLink link;
  run_on_link(link, [&] {
    std::string h = list_column_heading(letters("KAEDW"));
    // Built from the message texts themselves, so the test checks the order and spacing of the
    // headings and not their wording.
    std::string expect = std::string("  ") + ms(Msg::ColNumber).c_str() + " " + ms(Msg::ColFrom).c_str() + "  " + ms(Msg::ColTo).c_str() +
                         ms(Msg::ColDate).c_str() + ms(Msg::ColTitle).c_str() + "\n";
    EXPECT_EQ(h, expect);
  });
}

TEST_F(ListingTest, BoardFilterHidesOrShowsOnly) {
  // A filter names whole words: TECH and TECH2 do not match each other in either direction, and
  // "<" marks a sender. A leading "-" reverses the list, so that only the named boards remain
  // visible and ALL is hidden.
  EXPECT_TRUE(filter_hides(" TECH <DL1ABC ", "TECH"));
  EXPECT_TRUE(filter_hides(" TECH <DL1ABC ", "<DL1ABC"));
  EXPECT_FALSE(filter_hides(" TECH <DL1ABC ", "TECH2"));
  EXPECT_FALSE(filter_hides(" TECH2 ", "TECH"));
  EXPECT_FALSE(filter_hides(" - TECH ", "TECH"));
  EXPECT_TRUE(filter_hides(" - TECH ", "ALL"));
  EXPECT_FALSE(filter_hides("", "ALL"));
}

namespace {

struct Store {
  std::vector<std::string> tech, all;
};

// Moves half a day back, rounds down to midnight and adds the half day again, giving the latest
// noon that is not in the future. At 10:00 that is yesterday's noon, at 15:00 today's.
int64_t noon() { return (utcnow() - 43200) / 86400 * 86400 + 43200; }

Store fill_store() {
  Store st;
  // The latest noon: whole-day date filters then see each message on the day
  // it is dated, and ages in days come out the same, whatever the hour.
  int64_t now = noon();
  // The TECH messages are 10, 9, 8, 7 and 6 days old, oldest first, so number 5 is the newest. The
  // two in ALL are 8 and 7 days old, less a minute. The tests below count on these ages.
  for (int i = 0; i < 5; i++) {
    FixtureMsg m{"TECH", "TECH < DL1ABC @ WW $TB" + std::to_string(i) + "DL1ABC", now - (10 - i) * 86400};
    m.title = "Tech number " + std::to_string(i + 1);
    st.tech.push_back(put_message(m));
  }
  for (int i = 0; i < 2; i++) {
    FixtureMsg m{"ALL", "ALL < DK2XY @ EU $AB" + std::to_string(i) + "DK2XY", now - (8 - i) * 86400 + 60};
    m.title = "All number " + std::to_string(i + 1);
    st.all.push_back(put_message(m));
  }
  // A directory next to the boards that holds no message; the test of the board list expects it to
  // show for a sysop only.
  mkdir("info/tmp", 0755);
  mkdir("info/tmp/junk", 0755);
  build_store({"TECH", "ALL"});
  return st;
}

}  // namespace

TEST_F(ListingTest, DirWithRangesAndPatterns) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill_store();
    session_as("DL9ME");
    me()->opt_defaults[OK_IDIR] = letters("AW");
    std::string out = run_cmd(link, cmd_dir, "TECH 2-3");
    EXPECT_EQ(count_of(out, "Tech number"), 2u) << out;
    EXPECT_NE(out.find("   2 DL1ABC Tech number 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("   3 DL1ABC Tech number 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find(strformat(ms(Msg::BoardHeading), "TECH")), std::string::npos);
    // A range without a start counts from the end: -2 means the last two of five, numbers 4 and 5.
    out = run_cmd(link, cmd_dir, "TECH -2");
    EXPECT_NE(out.find("   4 DL1ABC Tech number 4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("   5 DL1ABC Tech number 5\n"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "Tech number"), 2u);
    // A pattern after "<" and a quoted one.
    out = run_cmd(link, cmd_dir, "TECH < number");
    // The heading shows the pattern in capitals, yet it finds the lower-case "number" in all five
    // titles, so the search ignores case.
    EXPECT_NE(out.find(strformat(ms(Msg::SearchPattern), "NUMBER")), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "Tech number"), 5u) << out;
    out = run_cmd(link, cmd_dir, "TECH \"number 1\"");
    EXPECT_EQ(count_of(out, "Tech number"), 1u) << out;
    out = run_cmd(link, cmd_dir, "TECH \"nothing like it\"");
    EXPECT_NE(out.find(ms(Msg::NoMatchingMessage).c_str()), std::string::npos) << out;
    // H: no heading; the last board is remembered.
    out = run_cmd(link, cmd_dir, "-h 1");
    EXPECT_EQ(out.find(strformat(ms(Msg::BoardHeading), "TECH")), std::string::npos) << out;
    EXPECT_NE(out.find("   1 DL1ABC Tech number 1\n"), std::string::npos) << out;
    out = run_cmd(link, cmd_dir, "NOSUCHBOARD");
    EXPECT_NE(out.find(strformat(ms(Msg::BoardNotFound), "NOSUCHBOARD")), std::string::npos) << out;
  });
}

TEST_F(ListingTest, ErasedOnlyWithV) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill_store();
    session_as("DL9ME");
    me()->opt_defaults[OK_IDIR] = letters("KW");
    // Mark message 2 erased in the index.
    int fd = s_open("info/tech/list.qxf", "sr+b");
    uint8_t e = 'E';
    // Message n starts at (n - 1) * INDEX_LINE, so this hits the erase flag of message 2.
    ASSERT_TRUE(pwrite_full(fd, &e, 1, INDEX_LINE + 14));
    s_close(fd);
    std::string out = run_cmd(link, cmd_dir, "TECH");
    EXPECT_EQ(out.find("Tech number 2"), std::string::npos) << out;
    out = run_cmd(link, cmd_dir, "-v TECH");
    EXPECT_NE(out.find("   2E Tech number 2\n"), std::string::npos) << out;
  });
}

TEST_F(ListingTest, NewsTwiceListsNothingNewTheSecondTime) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill_store();
    session_as("DL9ME");
    me()->opt_defaults[OK_IDIR] = letters("W");
    // Seven and a half days before noon lies midway between two messages' ages, so none sits on
    // the boundary.
    me()->checkmark = noon() - int64_t(7.5 * 86400);
    std::string out = run_cmd(link, cmd_dir, "NEWS");
    EXPECT_EQ(count_of(out, "All number"), 1u) << out;   // only the one from 7 days ago
    EXPECT_EQ(count_of(out, "Tech number"), 2u) << out;  // 7 and 6 days ago
    // The first NEWS has moved the check mark forward, which leaves nothing for this one.
    out = run_cmd(link, cmd_dir, "NEWS");
    EXPECT_NE(out.find(ms(Msg::NoNewMessages).c_str()), std::string::npos) << out;
    EXPECT_EQ(out.find("number"), std::string::npos) << out;
  });
}

TEST_F(ListingTest, MessagesAfterAndSent) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill_store();
    session_as("DK2XY");
    me()->opt_defaults[OK_IDIR] = letters("W");
    std::string out = run_cmd(link, cmd_dir, "MESSAGES");
    EXPECT_EQ(count_of(out, "number"), 7u) << out;
    out = run_cmd(link, cmd_dir, "SENT");
    EXPECT_EQ(count_of(out, "All number"), 2u) << out;
    EXPECT_EQ(count_of(out, "Tech number"), 0u) << out;
    // Tech number 5 is dated exactly six days before noon, so the named day itself must count; the
    // newest message in ALL is a day older and stays out.
    std::string date = format_date(noon() - 6 * 86400, 2);   // dd.mm.yyyy
    std::string args = "AFTER " + date;
    out = run_cmd(link, cmd_dir, args.c_str());
    // Looks only for the first nine characters of the text.
    EXPECT_NE(out.find(ms(Msg::MessagesSince).c_str() + 0, 0, 9), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "Tech number"), 1u) << out;
    EXPECT_EQ(count_of(out, "All number"), 0u) << out;
  });
}

TEST_F(ListingTest, BoardsListHidesTmpFromUsers) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill_store();
    session_as("DL9ME");
    std::string out = run_cmd(link, cmd_dir, "BOARDS");
    EXPECT_NE(out.find("TECH"), std::string::npos) << out;
    EXPECT_EQ(out.find("TMP"), std::string::npos) << out;
    me()->sysop = 1;
    out = run_cmd(link, cmd_dir, "BOARDS");
    EXPECT_NE(out.find("TMP"), std::string::npos) << out;
    out = run_cmd(link, cmd_dir, "BOARDS TEC");
    EXPECT_NE(out.find(ms(Msg::BoardsFound).c_str()), std::string::npos) << out;
    // Five messages, the newest six days old. The age stays between six and seven days at any hour
    // because the store is dated from the latest noon.
    EXPECT_NE(out.find("TECH                 1-999     5   6d"), std::string::npos) << out;
  });
}

TEST_F(ListingTest, UserBoardReadLock) {
  ScriptLink link;
  run_on_link(link, [&] {
    userinit();
    int64_t now = utcnow();
    put_message({"DL1OWN", "DL1OWN < DL9ME", now - 3600});
    put_message({"DL1OWN", "DL1OWN < DK2XY", now - 1800});
    FixtureMsg readone{"DL1OWN", "DL1OWN < DK3ZZ", now - 900};
    // This message already carries the owner's call in its read list, which sets it apart from the
    // other two under read lock 1.
    readone.readlist = "DL1OWN ";
    put_message(readone);
    readtree("info");
    user_t owner;
    loaduser("DL1OWN", owner, 1);
    // With lock 2 a visitor still sees the message he wrote himself, but not the one from DK2XY.
    owner.readlock = 2;
    EXPECT_TRUE(storeuser(owner));
    session_as("DL9ME");
    // A user's board takes its default letters from OK_UDIR, not from the OK_IDIR used for the
    // other boards.
    me()->opt_defaults[OK_UDIR] = letters("AW");
    std::string out = run_cmd(link, cmd_dir, "DL1OWN");
    EXPECT_NE(out.find("DL9ME"), std::string::npos) << out;
    EXPECT_EQ(out.find("DK2XY"), std::string::npos) << out;
    loaduser("DL1OWN", owner, 0);
    // Lock 1 lets a visitor see what the owner has read, so DK3ZZ's message appears while DK2XY's
    // unread one stays hidden. The sysop below sees it despite the lock.
    owner.readlock = 1;
    EXPECT_TRUE(storeuser(owner));
    out = run_cmd(link, cmd_dir, "DL1OWN");
    EXPECT_NE(out.find("DK3ZZ"), std::string::npos) << out;
    EXPECT_EQ(out.find("DK2XY"), std::string::npos) << out;
    me()->sysop = 1;
    out = run_cmd(link, cmd_dir, "DL1OWN");
    EXPECT_NE(out.find("DK2XY"), std::string::npos) << out;
  });
}

TEST_F(ListingTest, NewestTimesSkipBoardsWithoutOpeningThem) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill_store();
    session_as("DL9ME");
    board_newest_load();
    int r = board_find("TECH");
    ASSERT_GE(r, 0);
    EXPECT_GT(board_table()[size_t(r)].newest, 0);
    // An index made unreadable is never opened when its time shows nothing new.
    chmod("info/tech/list.qxf", 0);
    // The newest message is at least six days old, so with the mark at the present time no board
    // has anything new.
    me()->checkmark = utcnow();
    std::string out = run_cmd(link, cmd_dir, "NEWS");
    EXPECT_NE(out.find(ms(Msg::NoNewMessages).c_str()), std::string::npos) << out;
    chmod("info/tech/list.qxf", 0644);
  });
}
