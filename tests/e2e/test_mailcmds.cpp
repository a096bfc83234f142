// Listing, reading, erasing, the check list, lifetimes and transfer through
// the real program over a network login, on a box whose store was filled
// from a fixture: boards TECH (with the sub-board TECH/ANT), ALL and RIG,
// bulletins with indexes and a check list, and personal mails in the user
// boards of DL1ABC and DL2XYZ.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;
using qbtest::StoreMsg;

namespace {

// Builds the store the tests count on: six bulletins and four mails. The order of the calls
// matters. Within a directory it gives the message numbers, so the four TECH entries become TECH 1
// to 4. Across the boards it gives the order in the check list, where TB1001 is the oldest line
// and AL1002 the newest. A message put in between would shift numbers, byte offsets and file
// counts in most tests below.
std::vector<StoreMsg> fixture_messages() {
  std::vector<StoreMsg> v;
  auto add = [&](const char* dir, const char* to, const char* from, const char* at, const char* bid, char type,
                 const char* title, const char* text, int mon, int day, int hour, int min) {
    StoreMsg m;
    m.dir = dir;
    m.to = to;
    m.from = from;
    m.at = at;
    m.bid = bid;
    m.type = type;
    m.title = title;
    m.text = text;
    m.year = 2025;
    m.mon = mon;
    m.day = day;
    m.hour = hour;
    m.min = min;
    m.sec = 0;
    v.push_back(m);
  };
  add("info/tech", "TECH", "DL1ABC", "WW", "TB1001", 'B', "Antenna news", "Line one\nLine two\n", 3, 14, 10, 20);
  add("info/all", "ALL", "DL2XYZ", "WW", "AL1001", 'B', "Hamfest in May", "Come along.\n", 3, 14, 11, 0);
  add("info/tech", "TECH", "DL2XYZ", "EU", "TB1002", 'B', "Rig test", "One\nTwo\nThree\n", 3, 15, 8, 0);
  add("info/tech", "TECH", "DL1ABC", "WW", "TB1003", 'B', "Yagi for 70cm", "Five elements.\n", 3, 16, 12, 30);
  add("info/tech", "TECH", "DL3QRP", "DL", "TB1004", 'B', "QRP kits", "Small and fine.\n", 3, 17, 9, 45);
  // Works on v.back(), so the loop must stay directly behind the entry for TB1004. It adds eleven
  // R: lines, newest first: i = 1 gives 0944z at DB0B01, i = 11 gives 0934z at DB0B11. That makes
  // a path too long for one output line, and an origin line that differs from the box in the other
  // messages.
  for (int i = 1; i <= 11; ++i) {
    char r[64];
    std::snprintf(r, sizeof r, "R:250317/09%02dz @:DB0B%02d.#BAY.DEU.EU\n", 45 - i, i);
    v.back().rlines += r;
  }
  add("info/all", "ALL", "DL1ABC", "WW", "AL1002", 'B', "For sale", "A rig, cheap.\n", 3, 18, 18, 2);
  // The line "/ack" in the text asks for an acknowledgement when the addressee reads the mail. It
  // counts as text too: 2 lines and 24 bytes, each line end counted as one byte.
  add("user/dl1abc", "DL1ABC", "DL2XYZ", "DB0TST", "1001DL2XYZ", 'P', "Meeting", "See you on Friday.\n/ack\n", 3,
      19, 7, 10);
  add("user/dl1abc", "DL1ABC", "DL3QRP", "DB0TST", "1002DL3QRP", 'P', "Old mail", "Read already.\n", 3, 19, 8, 0);
  // Makes this mail one its owner has already read, so DIR shows it with "R" from the start, while
  // the mail before it is unread.
  v.back().readlist = "DL1ABC ";
  add("user/dl2xyz", "DL2XYZ", "DL1ABC", "DB0TST", "1003DL1ABC", 'P', "Reply", "Thanks.\n", 3, 20, 10, 0);
  add("user/dl2xyz", "DL2XYZ", "DL3QRP", "DB0TST", "1004DL3QRP", 'P', "Private", "Not for you.\n", 3, 20, 11, 0);
  return v;
}

// The blank before "ant" makes it a sub-board of the entry above it. The first number is the
// lifetime and the second the minimum lifetime, which DIR BOARDS prints the other way round, as
// "1- 30".
const char* const kTree =
    "; boards\n;\n"
    "tech       30   1\n"
    " ant       30   1\n"
    "all        30   1\n"
    "rig        30   1\n";

// Googletest builds a new object of this class for each test, so each test has a box, a home
// directory and a store of its own. What one test erases or transfers is not seen by the next.
class MailCmds : public ::testing::Test {
 protected:
  // The store is written before the box is started, so the box finds it complete. extra_init() can
  // be overridden because SetUp() runs after construction; called from the constructor, the
  // derived class's text would not be used.
  void SetUp() override {
    msgs_ = fixture_messages();
    qbtest::write_store(box_.home(), kTree, msgs_);
    port_ = qbtest::start_net_box(box_, {"dl1abc", "dl2xyz"}, "Sesam42",
                                  "pcisutc 1\r\nnopurge 1\r\nboxheader Testbox\r\n" + extra_init());
  }
  virtual std::string extra_init() { return ""; }
  // Returns nothing and takes the connection by reference because the ASSERT_ macros work only in
  // functions returning void. A failure leaves login() but not the test that called it. The wait
  // for the first "-->" matters: run() counts prompts and needs that one to have arrived.
  void login(Conn& c, const char* call) {
    ASSERT_TRUE(c.open(port_));
    ASSERT_TRUE(c.wait_text("login: ")) << c.got;
    c.line(call);
    ASSERT_TRUE(c.wait_text("password: ")) << c.got;
    c.line("Sesam42");
    ASSERT_TRUE(c.wait_text("Quarbox V1.06b51 (Linux)")) << c.got;
    ASSERT_TRUE(c.wait_text("-->")) << c.got;
  }
  // Sends one command and returns what came back up to the next prompt.
  std::string run(Conn& c, const std::string& command) {
    // Both values are taken before the command is sent. The prompts already received stay in
    // c.got, so a plain search for "-->" would succeed at once with an old one. With one prompt
    // seen after the login, the first command waits for the second. The result begins at the old
    // end of the buffer and holds nothing of earlier commands.
    size_t start = c.got.size();
    size_t prompts = c.occurrences("-->");
    c.line(command);
    // EXPECT and not ASSERT, since this function returns a value. After a timeout the caller gets
    // what has come so far, and its own comparison fails as well.
    EXPECT_TRUE(c.wait_text("-->", 15000, prompts + 1)) << command << "\n" << c.got.substr(start);
    return c.got.substr(start);
  }
  BoxProcess box_;
  int port_ = 0;
  std::vector<StoreMsg> msgs_;
};

// The lines of a command's answer (CR LF removed), without the prompt lines.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> v;
  std::string cur;
  for (char ch : out) {
    if (ch == '\r') continue;
    if (ch == '\n') {
      v.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  // Keeps a last line that has no line end, which is how a prompt waiting for input arrives. The
  // filter below then drops it if it holds "-->". Empty lines are kept, so expected answers must
  // contain them where the box sends them.
  if (!cur.empty()) v.push_back(cur);
  std::vector<std::string> r;
  for (auto& l : v)
    if (l.rfind("(H)elp", 0) != 0 && l.find("-->") == std::string::npos) r.push_back(l);
  return r;
}

// Compares whole lines, blanks at the end included. Keep this in mind for EXPECT_FALSE: a line
// that differs in a single blank counts as absent, so the text must be exactly the one the box
// would send.
bool has_line(const std::vector<std::string>& v, const std::string& l) {
  for (auto& x : v)
    if (x == l) return true;
  return false;
}

// The brackets make blanks at the end of a line and empty lines visible in a failure message.
std::string dump(const std::vector<std::string>& v) {
  std::string s;
  for (auto& l : v) s += "[" + l + "]\n";
  return s;
}

// The lines of a command answer from the first that equals first (or empty).
std::vector<std::string> from_line(const std::vector<std::string>& v, const std::string& first) {
  // The result runs to the end of the answer, not just to the last expected line. Comparing it
  // with a full list therefore also fails when the box sends something extra after it. Since it
  // can be empty, tests check its size before they use an index such as [1].
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == first) return std::vector<std::string>(v.begin() + static_cast<long>(i), v.end());
  return {};
}

// What DIR prints for the untouched fixture: kTechLines[n - 1] is message n. Tests that change a
// message compare with these to see that the others stayed, or that the message came back as it
// was.
const char* const kTechLines[] = {
    "   1  DL1ABC > TECH     14.03.25    2 #999 @WW     Antenna news",
    "   2  DL2XYZ > TECH     15.03.25    3 #999 @EU     Rig test",
    "   3  DL1ABC > TECH     16.03.25    1 #999 @WW     Yagi for 70cm",
    "   4  DL3QRP > TECH     17.03.25    1 #999 @DL     QRP kits",
};

const char* const kCheckHeading = "    # From     To        Nr Date      @BBS    Bytes LifeTitle";

TEST_F(MailCmds, DirBoardsShowsTheTreeAndWithAPatternTheCounts) {
  Conn c;
  login(c, "dl1abc");
  auto v = lines_of(run(c, "DIR BOARDS"));
  // The tree file has the order tech, all, rig; the list comes sorted by name. Names are filled up
  // to eight columns, and a sub-board follows its board after "/".
  std::vector<std::string> want = {"Boards of this box:", "ALL     ", "RIG     ", "TECH     / ANT"};
  EXPECT_EQ(from_line(v, "Boards of this box:"), want) << dump(v);

  v = lines_of(run(c, "DIR BOARDS TE"));
  auto found = from_line(v, "Boards found:");
  ASSERT_EQ(found.size(), 2u) << dump(v);
  // path, minimum lifetime, lifetime, messages, age of the newest
  EXPECT_EQ(found[1].substr(0, 33), "TECH                 1- 30     4 ") << found[1];
  EXPECT_EQ(found[1].size(), 37u) << found[1];
  v = lines_of(run(c, "DIR BOARDS RIG"));
  found = from_line(v, "Boards found:");
  ASSERT_EQ(found.size(), 2u) << dump(v);
  EXPECT_EQ(found[1], "RIG                  1- 30") << dump(v);   // no index: no counts
}

TEST_F(MailCmds, DirAndListColumnsRangesAndPatterns) {
  Conn c;
  login(c, "dl1abc");
  auto v = lines_of(run(c, "DIR TECH"));
  std::vector<std::string> want = {"Board TECH:", kTechLines[0], kTechLines[1], kTechLines[2], kTechLines[3]};
  EXPECT_EQ(from_line(v, "Board TECH:"), want) << dump(v);

  // A range and the last n messages.
  v = lines_of(run(c, "DIR TECH 2-3"));
  want = {"Board TECH:", kTechLines[1], kTechLines[2]};
  EXPECT_EQ(from_line(v, "Board TECH:"), want) << dump(v);
  // A minus sign before a single number counts from the end: of four messages, "-2" gives 3 and 4.
  v = lines_of(run(c, "DIR TECH -2"));
  want = {"Board TECH:", kTechLines[2], kTechLines[3]};
  EXPECT_EQ(from_line(v, "Board TECH:"), want) << dump(v);
  // A range wholly beyond the last message is no error; the board is found, but there is nothing
  // to list.
  v = lines_of(run(c, "DIR TECH 9-12"));
  EXPECT_TRUE(has_line(v, "No messages.")) << dump(v);

  // Option J adds the column heading; H drops the board heading.
  v = lines_of(run(c, "DIR -J TECH 1-1"));
  want = {"Board TECH:", "  Nr  From     To       Date      Lns  Life Via      Title", kTechLines[0]};
  EXPECT_EQ(from_line(v, "Board TECH:"), want) << dump(v);
  v = lines_of(run(c, "DIR -H TECH 4-4"));
  EXPECT_FALSE(has_line(v, "Board TECH:")) << dump(v);
  EXPECT_TRUE(has_line(v, kTechLines[3])) << dump(v);
  // Letters removed and added: without the destination and the address, with the BID.
  v = lines_of(run(c, "DIR -E-M-I TECH 2-2"));
  EXPECT_TRUE(has_line(v, "   2  DL2XYZ 15.03.25    3 $TB1002       #999 Rig test")) << dump(v);

  // LIST: its own letters (sender, date, time, size) with the column heading.
  v = lines_of(run(c, "LIST TECH"));
  // The bytes are those of the fixture texts with one byte for a line end: "One", "Two" and
  // "Three" make 4 + 4 + 6 = 14.
  want = {"Board TECH:",
          "  Nr From   Date      Time   Bytes  Title",
          "   1 DL1ABC 14.03.25 10:20     18  Antenna news",
          "   2 DL2XYZ 15.03.25 08:00     14  Rig test",
          "   3 DL1ABC 16.03.25 12:30     15  Yagi for 70cm",
          "   4 DL3QRP 17.03.25 09:45     16  QRP kits"};
  EXPECT_EQ(from_line(v, "Board TECH:"), want) << dump(v);

  // Patterns: the word after the board, a quoted text, the call after "<".
  for (const char* cmd : {"LIST TECH YAGI", "LIST TECH \"yagi\""}) {
    // Both spellings must give the same answer. The pattern is shown in capitals and finds "Yagi"
    // in the title, so case plays no part in the search.
    v = lines_of(run(c, cmd));
    EXPECT_TRUE(has_line(v, "Search pattern: YAGI")) << cmd << dump(v);
    want = {"Board TECH:", "  Nr From   Date      Time   Bytes  Title",
            "   3 DL1ABC 16.03.25 12:30     15  Yagi for 70cm"};
    EXPECT_EQ(from_line(v, "Board TECH:"), want) << cmd << dump(v);
  }
  // "<" limits the search to the sender: messages 1 and 3 are from DL1ABC.
  v = lines_of(run(c, "DIR TECH <DL1ABC"));
  want = {"Board TECH:", kTechLines[0], kTechLines[2]};
  EXPECT_EQ(from_line(v, "Board TECH:"), want) << dump(v);
  // With a pattern that finds nothing, the board heading is not sent either.
  v = lines_of(run(c, "DIR TECH NOSUCHWORD"));
  EXPECT_TRUE(has_line(v, "No matching message found.")) << dump(v);
  EXPECT_FALSE(has_line(v, "Board TECH:")) << dump(v);
  v = lines_of(run(c, "DIR NOBOARD"));
  EXPECT_TRUE(has_line(v, "Board NOBOARD not found.")) << dump(v);

  // A user board: status ")" unread, "R" read by its owner.
  v = lines_of(run(c, "DIR DL1ABC"));
  want = {"Board DL1ABC:", "   1) DL2XYZ 19.03.25 07:10    2 #999 @DB0TST Meeting",
          "   2R DL3QRP 19.03.25 08:00    1 #999 @DB0TST Old mail"};
  EXPECT_EQ(from_line(v, "Board DL1ABC:"), want) << dump(v);

  // The year-first date style.
  run(c, "ALTER DIRFORMAT 1");
  v = lines_of(run(c, "DIR TECH 1-1"));
  EXPECT_TRUE(has_line(v, "   1  DL1ABC > TECH     20250314    2 #999 @WW     Antenna news")) << dump(v);
  // Taking out the letter Y shortens the year of this style to two digits, 20250314 to 250314. The
  // setting made with ALTER holds for the rest of the session.
  v = lines_of(run(c, "DIR -Y- TECH 1-1"));
  EXPECT_TRUE(has_line(v, "   1  DL1ABC > TECH     250314    2 #999 @WW     Antenna news")) << dump(v);
}

TEST_F(MailCmds, DirAfterListsAllBoardsFromADate) {
  Conn c;
  login(c, "dl1abc");
  // The day given is included: the message of 16.03. at 12:30 is listed, the one of 15.03. is not.
  // The numbers are those within each board, so the answer can be used directly with READ.
  auto v = lines_of(run(c, "DIR AFTER 16.3.2025"));
  EXPECT_TRUE(has_line(v, "   3  DL1ABC > TECH     16.03.25    1 #999 @WW     Yagi for 70cm")) << dump(v);
  EXPECT_TRUE(has_line(v, kTechLines[3])) << dump(v);
  EXPECT_TRUE(has_line(v, "   2  DL1ABC > ALL      18.03.25    1 #999 @WW     For sale")) << dump(v);
  EXPECT_FALSE(has_line(v, kTechLines[1])) << dump(v);
  EXPECT_FALSE(has_line(v, "   1  DL2XYZ > ALL      14.03.25    1 #999 @WW     Hamfest in May")) << dump(v);
}

TEST_F(MailCmds, ReadShowsTheHeaderLinesAndTheText) {
  Conn c;
  login(c, "dl1abc");
  auto v = lines_of(run(c, "READ TECH 1"));
  // The whole answer is compared, so the empty line between header and text and the one after the
  // text are part of it.
  std::vector<std::string> want = {
      "DL1ABC > TECH     14.03.25 10:20z 2 Lines 18 Bytes #999 (0) @ WW",
      "BID : TB1001",
      "Subj: Antenna news",
      "Path: DB0AAA",
      "Sent: 250314/1020z @:DB0AAA.#BAY.DEU.EU [Quarbox] QBOX1.06b51",
      "From: DL1ABC @ DB0AAA.#BAY.DEU.EU",
      "To:   TECH @ WW",
      "X-Info: Sent with login password",
      "",
      "Line one",
      "Line two",
      ""};
  EXPECT_EQ(from_line(v, want[0]), want) << dump(v);
  // A bulletin's read list names its readers.
  EXPECT_NE(box_.file("info/tech/" + std::string("z3eaa00")).find("\r\nDL1ABC ......."), std::string::npos);

  // HEADER: the header lines, then "...", no text.
  v = lines_of(run(c, "HEADER TECH 2"));
  auto h = from_line(v, "BID : TB1002");
  ASSERT_FALSE(h.empty()) << dump(v);
  EXPECT_TRUE(has_line(v, "Subj: Rig test")) << dump(v);
  EXPECT_TRUE(has_line(v, "...")) << dump(v);
  // "One" is the first text line of this message as a whole line, so finding it would mean that
  // HEADER had sent the text.
  EXPECT_FALSE(has_line(v, "One")) << dump(v);

  // READ without a number: the newest; a number beyond the board: nothing.
  v = lines_of(run(c, "READ TECH"));
  EXPECT_TRUE(has_line(v, "Small and fine.")) << dump(v);
  v = lines_of(run(c, "READ TECH 9"));
  EXPECT_TRUE(has_line(v, "No matching message found.")) << dump(v);
  // A range reads each message, separated by a line of 79 "-".
  v = lines_of(run(c, "READ TECH 2-3"));
  EXPECT_TRUE(has_line(v, "Three")) << dump(v);
  EXPECT_TRUE(has_line(v, "Five elements.")) << dump(v);
  EXPECT_TRUE(has_line(v, std::string(79, '-'))) << dump(v);
}

// Message files are told from the rest by their seven-character names; "list.qxf" has eight, and
// "." and ".." fall out as well. The order in which readdir() returns names is not defined, hence
// the sort. A directory that does not exist gives an empty list, so callers can ask for a board or
// mailbox that has no files yet.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> v;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).size() == 7) v.push_back(e->d_name);
    closedir(d);
  }
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(MailCmds, ReadingAPersonalMailMarksItReadAndAcknowledgesOnce) {
  Conn c;
  login(c, "dl1abc");
  // The starting count for the end of the test: two mails from the fixture, and a third once the
  // acknowledgement has arrived.
  ASSERT_EQ(files_in(box_.home() + "/user/dl2xyz").size(), 2u);
  auto v = lines_of(run(c, "READ DL1ABC 1"));
  std::vector<std::string> want = {
      "DL2XYZ > DL1ABC   19.03.25 07:10z 2 Lines 24 Bytes #999 (0) @ DB0TST",
      "MID : 1001DL2XYZ",
      "Subj: Meeting",
      "Path: DB0AAA",
      "Sent: 250319/0710z @:DB0AAA.#BAY.DEU.EU [Quarbox] QBOX1.06b51",
      "From: DL2XYZ @ DB0AAA.#BAY.DEU.EU",
      "To:   DL1ABC @ DB0TST",
      "X-Info: Sent with login password",
      "",
      "See you on Friday.",
      "/ack",
      ""};
  EXPECT_EQ(from_line(v, want[0]), want) << dump(v);
  // Read mark in the file's read list and at offset 22 of the index line.
  std::string file = box_.file("user/dl1abc/z3j7500");
  EXPECT_NE(file.find("\r\nDL1ABC ......."), std::string::npos) << file;
  std::string index = box_.file("user/dl1abc/list.qxf");
  // Each message has an index line of 128 bytes without a line end, so message n starts at (n - 1)
  // * 128. A line begins with the file name in capitals; the status letter is at offset 14.
  ASSERT_EQ(index.size(), 256u);
  EXPECT_EQ(index.substr(0, 7), "Z3J7500");
  EXPECT_EQ(index[22], 'R');
  v = lines_of(run(c, "DIR DL1ABC 1-1"));
  EXPECT_TRUE(has_line(v, "   1R DL2XYZ 19.03.25 07:10    2 #999 @DB0TST Meeting")) << dump(v);

  // The acknowledgement goes to the sender's mailbox.
  std::string ack;
  // The acknowledgement need not be there when the prompt returns, so the mailbox is looked at up
  // to 100 times with 100 ms between, about ten seconds. It is recognised by its title, because
  // its file name depends on the time of the run.
  for (int i = 0; i < 100 && ack.empty(); ++i) {
    for (auto& n : files_in(box_.home() + "/user/dl2xyz"))
      if (box_.file("user/dl2xyz/" + n).find("ACK:Meeting") != std::string::npos) ack = n;
    if (ack.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(ack.empty()) << box_.file("trace/syslog.qxf");
  std::string a = box_.file("user/dl2xyz/" + ack);
  // The acknowledgement comes from the box's own call and not from the reader.
  EXPECT_EQ(a.substr(0, 17), "DL2XYZ < DB0TST @") << a;
  EXPECT_NE(a.find("\r\nACK:Meeting\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("Your mail to DL1ABC @ DB0TST was read on "), std::string::npos) << a;

  // Reading it again: "Read:" shows the reader, and no second acknowledgement.
  v = lines_of(run(c, "READ DL1ABC 1"));
  EXPECT_TRUE(has_line(v, "Read: DL1ABC")) << dump(v);
  // Something that must not happen cannot be waited for, so a second acknowledgement gets a second
  // and a half to show up before the files are counted. 3 is the two old mails and the first
  // acknowledgement.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(files_in(box_.home() + "/user/dl2xyz").size(), 3u);
}

// DL2XYZ is the sender of this mail and may read it, but only the addressee's reading counts. An
// acknowledgement would go to his own mailbox, so its count staying at 2 shows that none was made.
TEST_F(MailCmds, AMailReadByAnotherUserIsNotMarkedReadNorAcknowledged) {
  Conn c;
  login(c, "dl2xyz");
  auto v = lines_of(run(c, "READ DL1ABC 1"));
  EXPECT_TRUE(has_line(v, "See you on Friday.")) << dump(v);
  EXPECT_EQ(box_.file("user/dl1abc/list.qxf")[22], ' ');
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(files_in(box_.home() + "/user/dl2xyz").size(), 2u);
}

TEST_F(MailCmds, EraseOwnMessagesOnlyAndUnerase) {
  Conn c;
  login(c, "dl1abc");
  // Taken before the refused command, so that the index can be compared byte for byte afterwards.
  std::string index_before = box_.file("info/tech/list.qxf");
  // Someone else's bulletin and someone else's mail: refused, nothing changed.
  auto v = lines_of(run(c, "ERASE TECH 2"));
  EXPECT_TRUE(has_line(v, "You may only change your own messages.")) << dump(v);
  v = lines_of(run(c, "ERASE DL2XYZ 2"));
  EXPECT_TRUE(has_line(v, "You may only change your own messages.")) << dump(v);
  EXPECT_EQ(box_.file("info/tech/list.qxf"), index_before);
  EXPECT_EQ(box_.file("user/dl2xyz/list.qxf")[128 + 14], '>');

  // A range acts on the own messages and skips the others.
  v = lines_of(run(c, "ERASE TECH 1-4"));
  // Messages 1 and 3 are from DL1ABC, 2 and 4 are not. The refused ones do not stop the range and
  // are not counted.
  EXPECT_TRUE(has_line(v, "2 messages erased.")) << dump(v);
  std::string index = box_.file("info/tech/list.qxf");
  ASSERT_EQ(index.size(), 512u);
  // Puts together the status letters of the four index lines. The empty string in front is needed:
  // without it the first "+" would add two characters as numbers.
  EXPECT_EQ(std::string() + index[14] + index[128 + 14] + index[256 + 14] + index[384 + 14], "E>E>");
  std::string file = box_.file("info/tech/z3eaa00");
  // The second line of a message file is otherwise the read list. The erase mark "*E" stands at
  // its start, and the header line above carries a flag of its own. An erasure therefore shows in
  // four places: both lines of the file, the index and the check list.
  EXPECT_EQ(file.substr(file.find("\r\n") + 2, 4), "*E..") << file;
  EXPECT_NE(file.find(" |B!!!!E!!!!!!!!!! \r\n"), std::string::npos) << file.substr(0, 120);   // the erase flag
  std::string check = box_.file("check.qxf");
  // The check list uses lines of 128 bytes like the index, one for each bulletin, oldest first.
  // Erasing changes the status letter in place and keeps the line, so the size stays at six lines.
  ASSERT_EQ(check.size(), 6u * 128);
  EXPECT_EQ(check.substr(0, 7), "Z3EAA00");
  EXPECT_EQ(check[14], 'E');
  EXPECT_EQ(check[128 + 14], '>');

  // Erased messages: left out of DIR, shown with V with their letter, not read, not checked.
  v = lines_of(run(c, "DIR TECH"));
  std::vector<std::string> want = {"Board TECH:", kTechLines[1], kTechLines[3]};
  EXPECT_EQ(from_line(v, "Board TECH:"), want) << dump(v);
  v = lines_of(run(c, "DIR -V TECH 1-1"));
  EXPECT_TRUE(has_line(v, "   1E DL1ABC > TECH     14.03.25    2 #999 @WW     Antenna news")) << dump(v);
  v = lines_of(run(c, "READ TECH 1"));
  EXPECT_TRUE(has_line(v, "Only erased messages found.")) << dump(v);
  v = lines_of(run(c, "CHECK 6"));
  // Erased lines keep their entry numbers.
  std::vector<std::string> checked = {kCheckHeading,
                                      "    1 DL1ABC > ALL        2 18.03.25 WW        14 999 For sale",
                                      "    2 DL3QRP > TECH       4 17.03.25 DL        16 999 QRP kits",
                                      "    4 DL2XYZ > TECH       2 15.03.25 EU        14 999 Rig test",
                                      "    5 DL2XYZ > ALL        1 14.03.25 WW        12 999 Hamfest in May"};
  EXPECT_EQ(from_line(v, kCheckHeading), checked) << dump(v);
  // V brings erased entries back into the list. Only this one line is looked for, because a range
  // whose start equals its end also shows the entries before it.
  v = lines_of(run(c, "CHECK -V 3-3"));
  EXPECT_TRUE(has_line(v, "    3 DL1ABC > TECH       3 16.03.25 WW        15 999 Yagi for 70cm")) << dump(v);

  // Erasing an erased message again changes nothing.
  v = lines_of(run(c, "ERASE TECH 1"));
  EXPECT_FALSE(has_line(v, "1 message erased.")) << dump(v);

  // UNERASE brings it back in file, index and check list.
  v = lines_of(run(c, "UNERASE TECH 1"));
  EXPECT_TRUE(has_line(v, "1 message unerased.")) << dump(v);
  index = box_.file("info/tech/list.qxf");
  EXPECT_EQ(index[14], '>');
  EXPECT_EQ(box_.file("check.qxf")[14], '>');
  file = box_.file("info/tech/z3eaa00");
  // The read list is 168 dots and a line end, exactly as before the erasure. It also shows that
  // the refused READ of the erased message entered no reader.
  EXPECT_EQ(file.substr(file.find("\r\n") + 2, 170), std::string(168, '.') + "\r\n");
  v = lines_of(run(c, "DIR TECH 1-1"));
  EXPECT_TRUE(has_line(v, kTechLines[0])) << dump(v);

  // Personal mail: the addressee and the sender may erase it.
  v = lines_of(run(c, "ERASE DL1ABC 1"));
  EXPECT_TRUE(has_line(v, "1 message erased.")) << dump(v);
  EXPECT_EQ(box_.file("user/dl1abc/list.qxf")[14], 'E');
  // DL1ABC is the sender of this mail. Number 2 in the same mailbox, from DL3QRP, was refused to
  // him above.
  v = lines_of(run(c, "ERASE DL2XYZ 1"));
  EXPECT_TRUE(has_line(v, "1 message erased.")) << dump(v);
  EXPECT_EQ(box_.file("user/dl2xyz/list.qxf")[14], 'E');
  v = lines_of(run(c, "DIR DL1ABC"));
  want = {"Board DL1ABC:", "   2R DL3QRP 19.03.25 08:00    1 #999 @DB0TST Old mail"};
  EXPECT_EQ(from_line(v, "Board DL1ABC:"), want) << dump(v);
  v = lines_of(run(c, "UNERASE DL1ABC 1"));
  EXPECT_TRUE(has_line(v, "1 message unerased.")) << dump(v);
  EXPECT_EQ(box_.file("user/dl1abc/list.qxf")[14], '>');
  // Nothing erased: UNERASE does nothing.
  v = lines_of(run(c, "UNERASE DL1ABC 2"));
  EXPECT_TRUE(has_line(v, "No matching message found.")) << dump(v);
}

TEST_F(MailCmds, CheckListsTheNewestBulletinsWithBoardNumbers) {
  Conn c;
  login(c, "dl1abc");
  // all[0] is the heading, so all[n] is entry n. CHECK counts from the newest: entry 1 is the last
  // line of check.qxf and entry 6 the first. The number after the board name is the message's
  // number there, the one READ takes.
  std::vector<std::string> all = {kCheckHeading,
                                  "    1 DL1ABC > ALL        2 18.03.25 WW        14 999 For sale",
                                  "    2 DL3QRP > TECH       4 17.03.25 DL        16 999 QRP kits",
                                  "    3 DL1ABC > TECH       3 16.03.25 WW        15 999 Yagi for 70cm",
                                  "    4 DL2XYZ > TECH       2 15.03.25 EU        14 999 Rig test",
                                  "    5 DL2XYZ > ALL        1 14.03.25 WW        12 999 Hamfest in May",
                                  "    6 DL1ABC > TECH       1 14.03.25 WW        18 999 Antenna news"};
  auto v = lines_of(run(c, "CHECK 6"));
  EXPECT_EQ(from_line(v, kCheckHeading), all) << dump(v);
  v = lines_of(run(c, "CHECK 2-3"));
  std::vector<std::string> want = {kCheckHeading, all[2], all[3]};
  EXPECT_EQ(from_line(v, kCheckHeading), want) << dump(v);
  v = lines_of(run(c, "CHECK 2"));   // the two newest
  want = {kCheckHeading, all[1], all[2]};
  EXPECT_EQ(from_line(v, kCheckHeading), want) << dump(v);
  v = lines_of(run(c, "CHECK"));   // at least the newest
  EXPECT_TRUE(has_line(v, all[1])) << dump(v);
  v = lines_of(run(c, "CHECK \"QRP\""));
  want = {kCheckHeading, all[2]};
  EXPECT_EQ(from_line(v, kCheckHeading), want) << dump(v);
  // The pattern finds more than titles: DL2XYZ is the sender of entries 4 and 5.
  v = lines_of(run(c, "CHECK \"DL2XYZ\" 1-5"));
  want = {kCheckHeading, all[4], all[5]};
  EXPECT_EQ(from_line(v, kCheckHeading), want) << dump(v);
  v = lines_of(run(c, "CHECK 7-9"));
  EXPECT_TRUE(has_line(v, "The check list has only 6 entries.")) << dump(v);
  // The number read from the check list reads the message.
  v = lines_of(run(c, "READ TECH 4"));
  EXPECT_TRUE(has_line(v, "Small and fine.")) << dump(v);
}

TEST_F(MailCmds, CheckListIsRebuiltWhenMissing) {
  ::unlink((box_.home() + "/check.qxf").c_str());
  ::unlink((box_.home() + "/checknum.qxf").c_str());
  Conn c;
  login(c, "dl1abc");
  auto v = lines_of(run(c, "CHECK 6"));
  // The first CHECK notices that the file is missing and answers at once; the rebuilding goes on
  // beside the session.
  EXPECT_TRUE(has_line(v, "The check list is being rebuilt, please try again later.")) << dump(v);
  bool ok = false;
  // Asks again up to 50 times with 200 ms between, about ten seconds. The line waited for is the
  // oldest, number 6, which can appear only when all six bulletins are in the list.
  for (int i = 0; i < 50 && !ok; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    v = lines_of(run(c, "CHECK 6"));
    ok = has_line(v, "    6 DL1ABC > TECH       1 14.03.25 WW        18 999 Antenna news");
  }
  EXPECT_TRUE(ok) << dump(v);
  EXPECT_TRUE(has_line(v, "    1 DL1ABC > ALL        2 18.03.25 WW        14 999 For sale")) << dump(v);
}

TEST_F(MailCmds, CheckNumbersAreRebuiltWhenTheirFileIsTorn) {
  {
    // One byte more makes 13, which is no whole number of two-byte entries. The inner block closes
    // the stream, so the byte is in the file before the box is asked.
    std::ofstream torn(box_.home() + "/checknum.qxf", std::ios::binary | std::ios::app);
    torn.put('\0');
  }
  Conn c;
  login(c, "dl1abc");
  auto v = lines_of(run(c, "CHECK 6"));
  EXPECT_TRUE(has_line(v, "The check list is being rebuilt, please try again later.")) << dump(v);
  bool ok = false;
  for (int i = 0; i < 50 && !ok; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    v = lines_of(run(c, "CHECK 6"));
    ok = has_line(v, "    2 DL3QRP > TECH       4 17.03.25 DL        16 999 QRP kits");
  }
  EXPECT_TRUE(ok) << dump(v);
  EXPECT_TRUE(has_line(v, "    5 DL2XYZ > ALL        1 14.03.25 WW        12 999 Hamfest in May")) << dump(v);
  // Six entries of two bytes: the file is written anew, and the extra byte is gone.
  EXPECT_EQ(box_.file("checknum.qxf").size(), 12u);
  EXPECT_NE(box_.file("trace/syslog.qxf").find("reorg: create check numbers"), std::string::npos);
}

TEST_F(MailCmds, SetLifetimeWithinItsLimits) {
  Conn c;
  login(c, "dl1abc");
  auto v = lines_of(run(c, "SETLIFETIME TECH 3 # 5"));
  EXPECT_TRUE(has_line(v, "1 message given a new lifetime.")) << dump(v);
  // The stored lifetime counts from the message's day: 5 days from now,
  // at most 999 (from 2027 on, the fixture's day is that far back).
  int64_t t = qbtest::utc_time(2025, 3, 16, 12, 30, 0);
  // Works out what the box must store: whole days since the message plus the five asked for. 100
  // days after the message that is 105, stored as "#105", while DIR shows the 5 days still left.
  // From 994 days on the sum reaches 999 and is held there.
  long days = std::min(999L, static_cast<long>((std::time(nullptr) - t) / 86400) + 5);
  bool capped = days == 999;
  char life[8];
  // Always at least three digits, 42 as "042", as the fixed column in the files needs it.
  std::snprintf(life, sizeof life, "%3.3ld", days);
  v = lines_of(run(c, "DIR TECH 3-3"));
  // The same remaining lifetime is set to the left in DIR, "#5  ", and to the right in CHECK
  // further down, "  5".
  EXPECT_TRUE(has_line(v, std::string("   3  DL1ABC > TECH     16.03.25    1 ") + (capped ? "#999" : "#5  ") +
                              " @WW     Yagi for 70cm"))
      << dump(v);
  std::string file = box_.file("info/tech/z3gcf00");
  EXPECT_NE(file.find(std::string("#000 ") + life + " %"), std::string::npos) << file.substr(0, 90);
  std::string index = box_.file("info/tech/list.qxf");
  // 256 is the start of the line for message 3, and the lifetime stands at offset 50 behind "#".
  // In the check list the same bulletin is the fourth line, 3 * 128, with the same column; the two
  // must agree.
  EXPECT_EQ(index.substr(256 + 50, 4), std::string("#") + life);
  std::string check = box_.file("check.qxf");
  EXPECT_EQ(check.substr(3 * 128, 7), "Z3GCF00");
  EXPECT_EQ(check.substr(3 * 128 + 50, 4), std::string("#") + life);
  v = lines_of(run(c, "CHECK 3-3"));
  EXPECT_TRUE(has_line(v, std::string("    3 DL1ABC > TECH       3 16.03.25 WW        15 ") + (capped ? "999" : "  5") +
                              " Yagi for 70cm"))
      << dump(v);

  // Above 999: 999 (never expires); below 0: refused.
  v = lines_of(run(c, "SETLIFETIME TECH 3 # 2000"));
  EXPECT_TRUE(has_line(v, "1 message given a new lifetime.")) << dump(v);
  v = lines_of(run(c, "DIR TECH 3-3"));
  EXPECT_TRUE(has_line(v, kTechLines[2])) << dump(v);
  EXPECT_EQ(box_.file("info/tech/list.qxf").substr(256 + 50, 4), "#999");
  v = lines_of(run(c, "SETLIFETIME TECH 3 # -1"));
  EXPECT_TRUE(has_line(v, "Lifetime must be 0...999, not -1")) << dump(v);
  // Without "#" and a number no default is taken; the command asks for the days.
  v = lines_of(run(c, "SETLIFETIME TECH 3"));
  EXPECT_TRUE(has_line(v, "Please give the lifetime in days.")) << dump(v);
  // Someone else's bulletin: refused.
  v = lines_of(run(c, "SETLIFETIME TECH 2 # 5"));
  EXPECT_TRUE(has_line(v, "You may only change your own messages.")) << dump(v);
  EXPECT_EQ(box_.file("info/tech/list.qxf").substr(128 + 50, 4), "#999");
}

TEST_F(MailCmds, TransferOfAnOwnBulletinToAnotherBoard) {
  Conn c;
  login(c, "dl1abc");
  auto v = lines_of(run(c, "TRANSFER TECH 2 > RIG"));   // not his own
  EXPECT_TRUE(has_line(v, "You may only change your own messages.")) << dump(v);
  v = lines_of(run(c, "TRANSFER ALL 2"));
  EXPECT_TRUE(has_line(v, "Transfer to where? Please give a board or address.")) << dump(v);
  v = lines_of(run(c, "TRANSFER ALL 2 > ALL"));   // its own board: nothing to do
  EXPECT_FALSE(has_line(v, "1 message transferred.")) << dump(v);
  // The refused and the empty transfer must not have left a file in the new board.
  EXPECT_EQ(files_in(box_.home() + "/info/rig").size(), 0u);

  // Read before the transfer, because the old file is marked as erased by it.
  std::string old_file = box_.file("info/all/z3ii100");
  v = lines_of(run(c, "TRANSFER ALL 2 > RIG"));
  EXPECT_TRUE(has_line(v, "1 message transferred.")) << dump(v);
  // Same file name in the new board, destination and BID kept.
  ASSERT_TRUE(box_.exists("info/rig/z3ii100"));
  std::string moved = box_.file("info/rig/z3ii100");
  // The header line still names ALL although the file now lies in RIG. DIR and CHECK nevertheless
  // show RIG as the destination, and this is what the index and the check list hold.
  EXPECT_EQ(moved.substr(0, 14), "ALL < DL1ABC @") << moved.substr(0, 100);
  EXPECT_NE(moved.find("$AL1002 "), std::string::npos);
  // From the first empty line on, the moved file is the same as the old one byte for byte.
  EXPECT_EQ(moved.substr(moved.find("\r\n\r\n")), old_file.substr(old_file.find("\r\n\r\n")));
  v = lines_of(run(c, "DIR RIG"));
  ASSERT_EQ(from_line(v, "Board RIG:").size(), 2u) << dump(v);
  EXPECT_EQ(from_line(v, "Board RIG:")[1].substr(0, 35), "   1  DL1ABC > RIG      18.03.25   ") << dump(v);
  // The old one erased with T.
  v = lines_of(run(c, "DIR -V ALL 2-2"));
  EXPECT_TRUE(has_line(v, "   2T DL1ABC > ALL      18.03.25    1 #999 @WW     For sale")) << dump(v);
  v = lines_of(run(c, "DIR ALL"));
  EXPECT_FALSE(has_line(v, "   2  DL1ABC > ALL      18.03.25    1 #999 @WW     For sale")) << dump(v);
  // One check-list line, re-pointed to RIG and its number there.
  std::string check = box_.file("check.qxf");
  ASSERT_EQ(check.size(), 6u * 128);
  EXPECT_EQ(check.substr(5 * 128, 7), "Z3II100");
  EXPECT_EQ(check.substr(5 * 128 + 14, 10), ">RIG     ~");
  // The number of the sixth entry, at 5 * 2 = 10, low byte first: it was 2 in ALL and is 1 in RIG.
  // The length is given because a zero byte would otherwise end the text.
  EXPECT_EQ(box_.file("checknum.qxf").substr(10, 2), std::string("\x01\x00", 2));
  v = lines_of(run(c, "CHECK 1"));
  ASSERT_EQ(from_line(v, kCheckHeading).size(), 2u) << dump(v);
  EXPECT_EQ(from_line(v, kCheckHeading)[1].substr(0, 37), "    1 DL1ABC > RIG        1 18.03.25 ") << dump(v);
  // Read in its new place.
  v = lines_of(run(c, "READ RIG 1"));
  EXPECT_TRUE(has_line(v, "A rig, cheap.")) << dump(v);
}

TEST_F(MailCmds, TransferOfAMailToAnotherUserMakesACopy) {
  // The addressee must be logged in before the transfer, since the test ends with the message sent
  // to his open session.
  Conn other;
  login(other, "dl2xyz");
  Conn c;
  login(c, "dl1abc");
  auto v = lines_of(run(c, "TRANSFER DL1ABC 2 > DL2XYZ"));
  EXPECT_TRUE(has_line(v, "1 message transferred.")) << dump(v);
  // The mail stays in the first mailbox; the copy is a new message in the second.
  EXPECT_EQ(files_in(box_.home() + "/user/dl1abc").size(), 2u);
  // A mail passed to another user is copied and the first one keeps ">", while a mail or bulletin
  // moved to a board is marked "T".
  EXPECT_EQ(box_.file("user/dl1abc/list.qxf")[128 + 14], '>');
  auto mine = files_in(box_.home() + "/user/dl2xyz");
  ASSERT_EQ(mine.size(), 3u);
  std::string copy_name;
  // The new file is named by the time of the run, so it is found as the one that is not in the
  // fixture.
  for (auto& n : mine)
    if (n != "z3ka000" && n != "z3kb000") copy_name = n;
  std::string copy = box_.file("user/dl2xyz/" + copy_name);
  EXPECT_EQ(copy.substr(0, 16), "DL2XYZ < DL3QRP ") << copy;
  EXPECT_EQ(copy.find("1002DL3QRP"), std::string::npos) << copy;   // a new MID
  // Title of a copy by a third person, X-Transfer and X-Originally lines.
  EXPECT_NE(copy.find("\r\nCP DL1ABC: Old mail\r\n"), std::string::npos) << copy;
  EXPECT_NE(copy.find("\r\nX-Transfer: "), std::string::npos) << copy;
  EXPECT_NE(copy.find(" by DL1ABC @ DB0TST.#BAY.DEU.EU\r\n"), std::string::npos) << copy;
  EXPECT_NE(copy.find("\r\nX-Original-Date: 19.03.25 08:00z\r\n"), std::string::npos) << copy;
  EXPECT_NE(copy.find("\r\nX-Originally From: DL3QRP @ DB0AAA.#BAY.DEU.EU\r\n"), std::string::npos) << copy;
  EXPECT_NE(copy.find("\r\nX-Originally To:   DL1ABC @ DB0TST\r\n"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("R:250319/0800z @:DB0AAA"), std::string::npos) << copy;   // old R: lines dropped
  EXPECT_EQ(copy.substr(copy.size() - 17), "\r\nRead already.\r\n") << copy;
  std::string index = box_.file("user/dl2xyz/list.qxf");
  ASSERT_EQ(index.size(), 3u * 128);
  // The index holds the file name in capitals, the directory in small letters. The cast to
  // unsigned char is needed because toupper() is not defined for negative values.
  std::string upper = copy_name;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(index.substr(256, 21), upper + "<DL3QRP>DL2XYZ") << index.substr(256);
  // The addressee, logged in, is told of the new mail (sender, number).
  other.line("");
  EXPECT_TRUE(other.wait_text("*SYSTEM*: new mail from DL3QRP, number 3.")) << other.got;
  v = lines_of(run(c, "DIR DL2XYZ 3-3"));
  ASSERT_EQ(from_line(v, "Board DL2XYZ:").size(), 2u) << dump(v);
  EXPECT_EQ(from_line(v, "Board DL2XYZ:")[1].substr(0, 13), "   3) DL3QRP ") << dump(v);
  EXPECT_NE(from_line(v, "Board DL2XYZ:")[1].find(" CP DL1ABC: Old mail"), std::string::npos) << dump(v);
}

TEST_F(MailCmds, ReadOptionLettersShapeTheHeader) {
  Conn c;
  login(c, "dl1abc");
  // H: the flags line and the R: lines in full instead of the path.
  auto v = lines_of(run(c, "READ -H TECH 1"));
  std::vector<std::string> want = {"DL1ABC > TECH     14.03.25 10:20z 2 Lines 18 Bytes #999 (0) @ WW",
                                   "BID : TB1001",
                                   "X-Flags: Type B Hold ! Prop ! Rep ! Cont ! Erase !",
                                   "Subj: Antenna news",
                                   "R:250314/1020z @:DB0AAA.#BAY.DEU.EU [Quarbox] QBOX1.06b51",
                                   "From: DL1ABC @ DB0AAA.#BAY.DEU.EU"};
  auto got = from_line(v, want[0]);
  // Only the first lines are compared here. Taking the smaller size keeps a short answer short;
  // otherwise resize() would fill it up with empty lines.
  got.resize(std::min(got.size(), want.size()));
  EXPECT_EQ(got, want) << dump(v);
  EXPECT_FALSE(has_line(v, "Path: DB0AAA")) << dump(v);
  // J: the file name; R: the readers (the first reading put DL1ABC there).
  v = lines_of(run(c, "READ -J TECH 1"));
  EXPECT_TRUE(has_line(v, "DL1ABC > TECH     14.03.25 Z3EAA00 10:20z 2 Lines 18 Bytes #999 (0) @ WW")) << dump(v);
  EXPECT_TRUE(has_line(v, "Read: DL1ABC")) << dump(v);
  // Without P and U: neither the path nor the origin line.
  v = lines_of(run(c, "READ -P-U-R-I- TECH 1"));
  // The BID line is gone too, and so is "Read:", although DL1ABC has read the message by now.
  want = {"DL1ABC > TECH     14.03.25 10:20z 2 Lines 18 Bytes #999 (0) @ WW", "Subj: Antenna news",
          "From: DL1ABC @ DB0AAA.#BAY.DEU.EU"};
  got = from_line(v, want[0]);
  got.resize(std::min(got.size(), want.size()));
  EXPECT_EQ(got, want) << dump(v);
  // A long path goes on in a second line, six blanks in; Sent: names the origin box.
  v = lines_of(run(c, "READ TECH 4"));
  // This line is 75 characters long, and "<DB0B10" would make it 82, so the path breaks before it.
  // The path begins at the newest R: line; the origin box is the last one, DB0B11 at 0934z.
  auto path = from_line(v, "Path: DB0AAA<DB0B01<DB0B02<DB0B03<DB0B04<DB0B05<DB0B06<DB0B07<DB0B08<DB0B09");
  ASSERT_GE(path.size(), 3u) << dump(v);
  EXPECT_EQ(path[1], "      <DB0B10<DB0B11") << dump(v);
  EXPECT_EQ(path[2], "Sent: 250317/0934z @:DB0B11.#BAY.DEU.EU") << dump(v);
  // NEXT reads the following message of the last board read.
  v = lines_of(run(c, "READ TECH 1"));
  // The answer to the READ before is not looked at; it only sets the place from which NEXT goes
  // on.
  v = lines_of(run(c, "NEXT"));
  EXPECT_TRUE(has_line(v, "DL2XYZ > TECH     15.03.25 08:00z 3 Lines 14 Bytes #999 (0) @ EU")) << dump(v);
  EXPECT_TRUE(has_line(v, "Three")) << dump(v);
}

TEST_F(MailCmds, UnreadClearsTheOwnersReadMark) {
  Conn c;
  login(c, "dl1abc");
  run(c, "READ DL1ABC 1");
  // Makes sure that there is a mark to clear; without it the checks after UNREAD would prove
  // nothing.
  ASSERT_EQ(box_.file("user/dl1abc/list.qxf")[22], 'R');
  auto v = lines_of(run(c, "UNREAD DL1ABC 1"));
  EXPECT_TRUE(has_line(v, "1 message unread.")) << dump(v);
  EXPECT_EQ(box_.file("user/dl1abc/list.qxf")[22], ' ');
  // a user clears only the index mark; the read list of the file stays
  EXPECT_NE(box_.file("user/dl1abc/z3j7500").find("\r\nDL1ABC ......."), std::string::npos);
  v = lines_of(run(c, "DIR DL1ABC 1-1"));
  EXPECT_TRUE(has_line(v, "   1) DL2XYZ 19.03.25 07:10    2 #999 @DB0TST Meeting")) << dump(v);
  // nothing marked read: nothing to do
  v = lines_of(run(c, "UNREAD DL1ABC 1"));
  EXPECT_TRUE(has_line(v, "No matching message found.")) << dump(v);
}

TEST_F(MailCmds, TransferRefusalsAndAnOwnMailToANewAddress) {
  Conn c;
  login(c, "dl1abc");
  auto v = lines_of(run(c, "TRANSFER ALL 2 > NOBOARD"));
  EXPECT_TRUE(has_line(v, "Board NOBOARD is not available for you.")) << dump(v);
  // Giving the message's own board counts as no match, and the message must not be marked as
  // moved.
  v = lines_of(run(c, "TRANSFER ALL 2 > ALL"));
  EXPECT_TRUE(has_line(v, "No matching message found.")) << dump(v);
  EXPECT_EQ(box_.file("info/all/list.qxf")[128 + 14], '>');

  // His own mail to a user at another box: title and origin lines kept, new address.
  v = lines_of(run(c, "TRANSFER DL2XYZ 1 > DL3QRP @ DB0ZZZ.#BAY.DEU.EU"));
  EXPECT_TRUE(has_line(v, "1 message transferred.")) << dump(v);
  auto copies = files_in(box_.home() + "/user/dl3qrp");
  ASSERT_EQ(copies.size(), 1u);
  std::string copy = box_.file("user/dl3qrp/" + copies[0]);
  EXPECT_EQ(copy.substr(0, 37), "DL3QRP < DL1ABC @DB0ZZZ.#BAY.DEU.EU  ") << copy;
  // The sender passes on his own mail, so the title gets no "CP" and the old From: and To: lines
  // stay. Compare the copy made by a third person in the test above.
  EXPECT_NE(copy.find("\r\nReply\r\n"), std::string::npos) << copy;
  EXPECT_NE(copy.find("\r\nFrom: DL1ABC @ DB0AAA.#BAY.DEU.EU\r\nTo:   DL2XYZ @ DB0TST\r\n"), std::string::npos) << copy;
  std::string index = box_.file("user/dl3qrp/list.qxf");
  ASSERT_EQ(index.size(), 128u);
  // A new BID of this box: made from the day it runs on, so only its shape and
  // its agreement with the stored copy are fixed here.
  size_t bid_at = copy.find(" $");
  ASSERT_NE(bid_at, std::string::npos) << copy;
  std::string bid = copy.substr(bid_at + 2, copy.find(' ', bid_at + 2) - bid_at - 2);
  // Three characters, the six of the box's call and three more. Twelve is also the width of the
  // BID column in the index, from offset 38 up to the lifetime at 50.
  ASSERT_EQ(bid.size(), 12u) << copy;
  EXPECT_EQ(bid.substr(3, 6), "DB0TST") << bid;
  // These 31 characters run from offset 7 to the "$" at 37 and fix the columns: sender, status at
  // 14, destination from 15, "~" at 23, then the address. The read mark at 22 is the last column
  // of the destination, which stays blank for a call of six characters.
  EXPECT_EQ(index.substr(7, 31), "<DL1ABC>DL3QRP  ~      @DB0ZZZ$") << index;
  EXPECT_EQ(index.substr(38, 9), bid.substr(0, 9)) << index;
  v = lines_of(run(c, "DIR DL3QRP"));
  auto l = from_line(v, "Board DL3QRP:");
  ASSERT_EQ(l.size(), 2u) << dump(v);
  EXPECT_EQ(l[1].substr(0, 13), "   1) DL1ABC ") << dump(v);
  EXPECT_EQ(l[1].substr(l[1].size() - 20), "1 #999 @DB0ZZZ Reply") << dump(v);
  // The original stays where it was.
  EXPECT_EQ(box_.file("user/dl2xyz/list.qxf")[14], '>');
}

// The setting goes into the init text before the box starts, so it needs a fixture class and
// cannot be made inside a test. Store, users and helpers are those of MailCmds.
class MailCmdsReadLock : public MailCmds {
 protected:
  std::string extra_init() override { return "readlock 1\r\n"; }   // users may set their read lock
};

TEST_F(MailCmdsReadLock, TheOwnersReadLockLimitsWhatOthersSee) {
  Conn owner;
  login(owner, "dl2xyz");
  Conn c;
  login(c, "dl1abc");
  auto v = lines_of(run(owner, "ALTER READLOCK 2"));
  ASSERT_TRUE(has_line(v, "READLOCK 2")) << dump(v);
  // Read lock 2: only the lister's own mails.
  v = lines_of(run(c, "DIR DL2XYZ"));
  std::vector<std::string> want = {"Board DL2XYZ:", "   1) DL1ABC 20.03.25 10:00    1 #999 @DB0TST Reply"};
  EXPECT_EQ(from_line(v, "Board DL2XYZ:"), want) << dump(v);
  v = lines_of(run(c, "READ DL2XYZ 2"));
  // Hiding a mail from DIR is not enough: reading it by its number must fail as if it did not
  // exist.
  EXPECT_FALSE(has_line(v, "Not for you.")) << dump(v);
  EXPECT_TRUE(has_line(v, "No matching message found.")) << dump(v);
  // Read lock 1: also the mails the owner has read.
  run(owner, "ALTER READLOCK 1");
  // The owner has to read it himself, as only that sets "R" in the index, and read lock 1 goes by
  // this mark.
  run(owner, "READ DL2XYZ 2");
  ASSERT_EQ(box_.file("user/dl2xyz/list.qxf")[128 + 22], 'R');
  v = lines_of(run(c, "DIR DL2XYZ"));
  want = {"Board DL2XYZ:", "   1) DL1ABC 20.03.25 10:00    1 #999 @DB0TST Reply",
          "   2R DL3QRP 20.03.25 11:00    1 #999 @DB0TST Private"};
  EXPECT_EQ(from_line(v, "Board DL2XYZ:"), want) << dump(v);
  v = lines_of(run(c, "READ DL2XYZ 2"));
  EXPECT_TRUE(has_line(v, "Not for you.")) << dump(v);
  // Read lock 0: everything.
  run(owner, "ALTER READLOCK 0");
  // Puts the mail back to unread, so that its being listed can only come from read lock 0. Three
  // lines are the heading and both mails.
  run(owner, "UNREAD DL2XYZ 2");
  v = lines_of(run(c, "DIR DL2XYZ"));
  EXPECT_EQ(from_line(v, "Board DL2XYZ:").size(), 3u) << dump(v);
}

class MailCmdsEraseLog : public MailCmds {
 protected:
  std::string extra_init() override { return "eraselog 116\r\n"; }   // E, T and restores
};

TEST_F(MailCmdsEraseLog, ErasuresRestoresAndTransfersAreLogged) {
  Conn c;
  login(c, "dl1abc");
  EXPECT_TRUE(has_line(lines_of(run(c, "ERASE TECH 1")), "1 message erased."));
  EXPECT_TRUE(has_line(lines_of(run(c, "UNERASE TECH 1")), "1 message unerased."));
  EXPECT_TRUE(has_line(lines_of(run(c, "TRANSFER ALL 2 > RIG")), "1 message transferred."));
  // Takes the log from the trace directory if it is there, otherwise from the home directory.
  std::string log = box_.exists("trace/eraselog.qxf") ? box_.file("trace/eraselog.qxf") : box_.file("eraselog.qxf");
  EXPECT_NE(log.find("DL1ABC: #E DL1ABC>TECH     TB1001 Antenna news"), std::string::npos) << log;
  EXPECT_NE(log.find("DL1ABC: #U DL1ABC>TECH     TB1001 Antenna news"), std::string::npos) << log;
  EXPECT_NE(log.find("DL1ABC: #T DL1ABC>ALL      AL1002 For sale"), std::string::npos) << log;
  // Erasing an erased message again: refused and not logged twice.
  run(c, "ERASE TECH 1");
  auto v = lines_of(run(c, "ERASE TECH 1"));
  EXPECT_TRUE(has_line(v, "No matching message found.")) << dump(v);
  log = box_.exists("trace/eraselog.qxf") ? box_.file("trace/eraselog.qxf") : box_.file("eraselog.qxf");
  size_t n = 0;
  // Counts the entries: one from the first erasure and one from the erasure after UNERASE. A third
  // would mean that the refused command was logged too.
  for (size_t p = log.find("#E DL1ABC>TECH"); p != std::string::npos; p = log.find("#E DL1ABC>TECH", p + 1)) n++;
  EXPECT_EQ(n, 2u) << log;
}

TEST_F(MailCmds, ListWithQShowsOnlyWhatCameSinceTheLastLogout) {
  {
    // A complete earlier session is needed, because its logout is the time LIST starts from. The
    // test waits for the connection to close before it logs in again.
    Conn first;
    login(first, "dl1abc");
    run(first, "WHOAMI");
    first.line("QUIT");
    ASSERT_TRUE(first.wait_closed()) << first.got;
  }
  Conn c;
  login(c, "dl1abc");
  run(c, "WHOAMI");
  // LIST (Q in its letters) starts at the last logout: nothing is newer.
  auto v = lines_of(run(c, "LIST TECH"));
  EXPECT_FALSE(has_line(v, "Board TECH:")) << dump(v);
  EXPECT_TRUE(has_line(v, "No messages.")) << dump(v);
  // Without Q, or with a pattern, the whole board again.
  v = lines_of(run(c, "LIST -Q- TECH"));
  // The board heading, the column heading and the four messages.
  EXPECT_EQ(from_line(v, "Board TECH:").size(), 6u) << dump(v);
  v = lines_of(run(c, "LIST TECH QRP"));
  EXPECT_TRUE(has_line(v, "   4 DL3QRP 17.03.25 09:45     16  QRP kits")) << dump(v);
}

TEST_F(MailCmds, APersonalMailMovedIntoABulletinBoardBecomesANewBulletin) {
  Conn c;
  login(c, "dl1abc");
  auto v = lines_of(run(c, "TRANSFER DL1ABC 2 > TECH"));
  EXPECT_TRUE(has_line(v, "1 message transferred.")) << dump(v);
  // The mail is erased with T in the mailbox.
  EXPECT_EQ(box_.file("user/dl1abc/list.qxf")[128 + 14], 'T');
  // A new bulletin in TECH: new BID, the third person's copy title, transfer lines.
  std::string index = box_.file("info/tech/list.qxf");
  ASSERT_EQ(index.size(), 5u * 128);
  // The file name depends on the time of the run, so it is taken from the fifth index line and
  // changed to small letters to find the file.
  std::string name = index.substr(4 * 128, 7);
  std::string lname = name;
  for (char& ch : lname) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string file = box_.file("info/tech/" + lname);
  ASSERT_FALSE(file.empty()) << name;
  EXPECT_EQ(file.substr(0, 14), "TECH < DL3QRP ") << file;
  EXPECT_NE(file.find(" |B!!!!!"), std::string::npos) << file;
  EXPECT_EQ(file.find("1002DL3QRP"), std::string::npos) << file;   // not the mail's MID
  EXPECT_NE(file.find("\r\nCP DL1ABC: Old mail\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\r\nX-Transfer: "), std::string::npos) << file;
  EXPECT_NE(file.find("\r\nX-Original-Date: 19.03.25 08:00z\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\r\nX-Originally From: DL3QRP @ DB0AAA.#BAY.DEU.EU\r\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("R:250319/0800z"), std::string::npos) << file;
  EXPECT_EQ(file.substr(file.size() - 17), "\r\nRead already.\r\n") << file;
  // A new check-list line with its number in TECH.
  std::string check = box_.file("check.qxf");
  // The mail had no line in the check list, so one is added. A bulletin moved between boards keeps
  // the line it has.
  ASSERT_EQ(check.size(), 7u * 128);
  EXPECT_EQ(check.substr(6 * 128, 24), name + "<DL3QRP>TECH    ~");
  // The seventh two-byte number, at 6 * 2 = 12: message 5 in TECH.
  EXPECT_EQ(box_.file("checknum.qxf").substr(12, 2), std::string("\x05\x00", 2));
  v = lines_of(run(c, "CHECK 1"));
  auto l = from_line(v, kCheckHeading);
  ASSERT_EQ(l.size(), 2u) << dump(v);
  // The entry comes first because its line was added last, yet it shows the date of the old mail.
  EXPECT_EQ(l[1].substr(0, 37), "    1 DL3QRP > TECH       5 19.03.25 ") << dump(v);
  v = lines_of(run(c, "READ TECH 5"));
  EXPECT_TRUE(has_line(v, "Subj: CP DL1ABC: Old mail")) << dump(v);
  EXPECT_TRUE(has_line(v, "Read already.")) << dump(v);
}

TEST_F(MailCmds, ABulletinMovedBackIntoItsFirstBoardLeavesTheErasedOriginalAlone) {
  Conn c;
  login(c, "dl1abc");
  // The first move leaves z3ii100 in ALL, marked with "T", and a file of the same name in RIG. On
  // the way back that name is already taken in ALL, which is the case tested here.
  ASSERT_TRUE(has_line(lines_of(run(c, "TRANSFER ALL 2 > RIG")), "1 message transferred."));
  std::string original = box_.file("info/all/z3ii100");
  ASSERT_NE(original.find("\r\n*T......"), std::string::npos) << original;
  auto v = lines_of(run(c, "TRANSFER RIG 1 > ALL"));
  EXPECT_TRUE(has_line(v, "1 message transferred.")) << dump(v);
  // The erased original keeps its file; the moved message has a file of its own.
  EXPECT_EQ(box_.file("info/all/z3ii100"), original);
  auto files = files_in(box_.home() + "/info/all");
  // The other bulletin in ALL, the erased original and the file that came back.
  ASSERT_EQ(files.size(), 3u);
  std::string index = box_.file("info/all/list.qxf");
  ASSERT_EQ(index.size(), 3u * 128);
  EXPECT_EQ(index.substr(128, 7), "Z3II100");
  EXPECT_EQ(index[128 + 14], 'T');
  std::string moved = index.substr(256, 7);
  EXPECT_NE(moved, "Z3II100");
  EXPECT_EQ(index[256 + 14], '>');
  std::string lmoved = moved;
  for (char& ch : lmoved) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(std::find(files.begin(), files.end(), lmoved) != files.end()) << moved;
  EXPECT_NE(box_.file("info/all/" + lmoved).find("\r\nA rig, cheap.\r\n"), std::string::npos);
  // In RIG it is erased with T; the check list has its old line erased and a new one.
  EXPECT_EQ(box_.file("info/rig/list.qxf")[14], 'T');
  v = lines_of(run(c, "CHECK 1"));
  auto l = from_line(v, kCheckHeading);
  ASSERT_EQ(l.size(), 2u) << dump(v);
  // The comparison stops before the date, which depends on the day of the run.
  EXPECT_EQ(l[1].substr(0, 28), "    1 DL1ABC > ALL        3 ") << dump(v);   // dated by its new name
  v = lines_of(run(c, "CHECK -V 2-2"));   // a start equal to the end counts from 1
  l = from_line(v, kCheckHeading);
  ASSERT_EQ(l.size(), 3u) << dump(v);
  EXPECT_EQ(l[2].substr(0, 37), "    2 DL1ABC > RIG        1 18.03.25 ") << dump(v);
  // The old line stays in its place, marked "T" and still pointing to RIG, and the message in ALL
  // has a line of its own behind it.
  EXPECT_EQ(box_.file("check.qxf").substr(5 * 128 + 14, 5), "TRIG ");
  v = lines_of(run(c, "DIR -V ALL"));
  EXPECT_EQ(from_line(v, "Board ALL:").size(), 4u) << dump(v);
  v = lines_of(run(c, "READ ALL 3"));
  EXPECT_TRUE(has_line(v, "A rig, cheap.")) << dump(v);
}

}  // namespace
