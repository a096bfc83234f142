/*
 * Drives the send commands through a scripted session and checks both the answers and what is left
 * on disk: message files, index lines, check list, BID records and logs. A typical test opens the
 * store, logs a call in, fills link.lines with the text to be typed and calls send(); the files
 * are read once the session run has ended. Since the commands consume link.lines, the lines must
 * be set before each send, and leftovers would be read by the next one. Two tests skip the
 * dialogue and set the shared store state directly to check the notice and lifetime rules.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/fake_forward.h"
#include "config/lang.h"
#include "core/trace.h"
#include "db/hadr.h"
#include "session/interpreter.h"
#include "store/filters.h"
#include "store/send.h"
#include "tests/unit/fake_store_services.h"
#include "tests/unit/mailcmd_fixture.h"

using namespace qb;
using namespace qbtest;

namespace {

// Sets the store parameters to a known state before each test, so a test only changes the setting
// it is about.
class SendTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    board_reset();
    store_params();
    snprintf(params.sysopcall, sizeof params.sysopcall, "DL0SYS");
    // With the lifetime question on, the first scripted line would be taken as its answer instead
    // of as text.
    params.ltquery = 0;
    params.createboard = 0;
    snprintf(params.m_filter, sizeof params.m_filter, "off");
    notices.clear();
  }
  void TearDown() override {
    // Nothing of these tests is left in the console ring for the next one.
    while (console_ring_get() >= 0) {
    }
    TempHome::TearDown();
  }

 public:
  static std::vector<std::string> notices;
};
std::vector<std::string> SendTest::notices;

std::string lower(std::string s) {
  // The cast keeps a negative char from reaching tolower(), where it would be undefined behaviour.
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every entry of a directory except "." and "..".
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> v;
  DIR* d = opendir(dir.c_str());
  // A directory that does not exist gives an empty list, so a test that expects no files also
  // passes when the board was never created.
  if (!d) return v;
  // The names come in the order readdir() returns them, which is not sorted; a caller that needs
  // an order must sort.
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') v.push_back(e->d_name);
  closedir(d);
  return v;
}

// Message files are told apart by their seven-character names. That leaves out list.qxf with
// eight, and also the sub-board "other" with five, which the tmp test depends on.
std::vector<std::string> messages_in(const std::string& dir) {
  std::vector<std::string> v;
  for (auto& e : entries(dir))
    if (e.size() == 7) v.push_back(e);
  return v;
}

// The box's store: TECH and ALL, the databases, a user DL9ME at this box.
void open_store() {
  // Must run inside a kernel run and before any send. The board tree is read before boards are
  // added to it, and the user database is opened before the records of DL9ME and DL1ABC are
  // stored.
  mkdir("info", 0755);
  mkdir("user", 0755);
  readtree(params.infopath);
  mkboard("/", "TECH", 1);
  mkboard("/", "ALL", 1);
  bidinit(1);
  userinit();
  hadr_close();   // never the files of an earlier home
  hadr_reset_first_open();
  (void)hadr_open();   // opens the files when the test keeps H-addresses
  user_t u;
  loaduser("DL9ME", u, 1);
  // The home box equals this box's own address, so mail to DL9ME stays local; address and name
  // both reappear in the "Mail to" answer.
  snprintf(u.mybbs, sizeof u.mybbs, "DB0BOX.#BAY.DEU.EU");
  snprintf(u.name, sizeof u.name, "Emma");
  EXPECT_TRUE(storeuser(u));
  loaduser("DL1ABC", u, 1);
  EXPECT_TRUE(storeuser(u));
}

// Runs one send command of a user session; returns what the box wrote.
std::string send(ScriptLink& link, int pos, const char* args) {
  // The handler is called directly, so args holds only what follows the command word.
  return run_cmd(link, command_handler(pos), args);
}

// Splits at CR LF only. Empty lines are kept, a last piece without a line end is kept too, and a
// closing CR LF adds no empty entry: "a\r\n\r\nb\r\n" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> v;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find("\r\n", p);
    if (e == std::string::npos) {
      v.push_back(text.substr(p));
      break;
    }
    v.push_back(text.substr(p, e - p));
    p = e + 2;
  }
  return v;
}

}  // namespace

TEST_F(SendTest, BulletinIsStoredIndexedListedAndItsBidRecorded) {
  ScriptLink link;
  std::string out;
  BidLookup bid;
  run_on_link(link, [&] {
    open_store();
    session_as("DL1ABC");
    link.lines = {"Line one", "Line two", "/EX"};
    // One argument string carries board, area, BID, lifetime and title. As the title is given
    // here, the scripted lines are text from the first one on.
    out = send(link, C_SB, "TECH @ WW $TB1DL1ABC #20 Antenna news");
    bid = bidfind("TB1DL1ABC");
  });
  EXPECT_NE(out.find("Mail to TECH @ WW "), std::string::npos) << out;
  EXPECT_NE(out.find("Message of 2 lines for TECH @ WW (1) saved."), std::string::npos) << out;
  auto files = messages_in("info/tech");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(entries("info/tech").size(), 2u);   // the message and list.qxf, no temporary file
  std::string text = read_file("info/tech/" + files[0]);
  auto lines = split_lines(text);
  // Guards the fixed indexes 0 to 5 used below.
  ASSERT_GE(lines.size(), 10u);
  MailHeader m;
  mbsend_parse_into(m, lines[0].c_str(), 0);
  EXPECT_STREQ(m.to, "TECH");
  EXPECT_STREQ(m.from, "DL1ABC");
  EXPECT_STREQ(m.at, "WW");
  EXPECT_STREQ(m.bid, "TB1DL1ABC");
  EXPECT_EQ(m.reqlife, 20);
  // The requested 20 days are below the board's own lifetime, so they apply unchanged.
  EXPECT_EQ(m.lifetime, 20);
  EXPECT_EQ(m.lines, 2);
  // Each line end counts as one byte: 8 + 1 + 8 + 1 = 18, although the stored text has CR LF and
  // takes 20.
  EXPECT_EQ(m.size, 18);
  EXPECT_EQ(m.type, 'B');
  // Parsing the header and formatting it again must give the same line. header_line() ends with a
  // newline that split_lines() has removed, so it is added back.
  EXPECT_EQ(lines[0] + "\n", header_line(m, true));
  EXPECT_EQ(lines[1], std::string(168, '.'));
  EXPECT_EQ(lines[2], std::string(252, '.'));
  EXPECT_EQ(lines[3], "Antenna news");
  EXPECT_EQ(lines[4].substr(0, 2), "R:");
  EXPECT_NE(lines[4].find("z @:DB0BOX.#BAY.DEU.EU"), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find(" LT:020"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5].substr(0, 26), "From: DL1ABC @ DB0BOX.#BAY");
  // The text follows the empty line that ends the origin block, byte for byte.
  size_t body = text.find("\r\n\r\n");
  // Without this check a missing separator would give npos, and npos + 4 wraps round to 3, so the
  // comparison would start inside the header.
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(text.substr(body + 4), "Line one\r\nLine two\r\n");
  // One index line, one check-list line, the BID pointing at the file.
  std::string index = read_file("info/tech/list.qxf");
  // One index record is 128 bytes, so the size alone proves that exactly one was written. The same
  // length is used for check.qxf in other tests.
  ASSERT_EQ(index.size(), 128u);
  // The name is lowered before comparing, because the file on disk has a lower-case name.
  EXPECT_EQ(lower(index.substr(0, 7)), files[0]);
  EXPECT_EQ(read_file("check.qxf"), index);
  EXPECT_TRUE(bid.found);
  EXPECT_EQ(lower(bid.file), "tech/" + files[0]);
}

TEST_F(SendTest, SecondOfferOfTheSameBidIsRefused) {
  ScriptLink link;
  std::string out;
  run_on_link(link, [&] {
    open_store();
    session_as("DL1ABC");
    link.lines = {"Text", "/EX"};
    send(link, C_SB, "TECH $DUP1 First");
    link.lines = {"Text again", "/EX"};
    // Both the board and the command differ from the first send, so only the BID can cause the
    // refusal: a BID counts for the whole box and not per board.
    out = send(link, C_SEND, "ALL $DUP1 Second");
  });
  EXPECT_NE(out.find("No, BID already received\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Title"), std::string::npos) << out;
  EXPECT_EQ(messages_in("info/tech").size(), 1u);
  EXPECT_EQ(messages_in("info/all").size(), 0u);
  EXPECT_EQ(read_file("check.qxf").size(), 128u);
}

TEST_F(SendTest, PersonalMailGoesToTheUserBoardWithNewMailNotice) {
  ScriptLink link;
  std::string out;
  // Declared outside the session run because the collected notices are read after it has ended.
  FakeStoreServices services;
  run_on_link(link, [&] {
    open_store();
    session_as("DL1ABC");
    // The command gives no title, so "Personal" answers the title question. The control-Z ends the
    // text within its line, and the "Bye" before it is kept, which makes two lines.
    link.lines = {"Personal", "Hello Emma", "Bye\x1a"};
    out = send(link, C_SP, "dl9me");
  });
  EXPECT_NE(out.find("Title: "), std::string::npos) << out;
  EXPECT_NE(out.find("Mail to DL9ME @ DB0BOX.#BAY.DEU.EU (Emma) "), std::string::npos) << out;
  EXPECT_NE(out.find("Message of 2 lines for DL9ME @ DB0BOX.#BAY.DEU.EU (1) "), std::string::npos) << out;
  auto files = messages_in("user/dl9me");
  ASSERT_EQ(files.size(), 1u);
  std::string text = read_file("user/dl9me/" + files[0]);
  MailHeader m;
  mbsend_parse_into(m, text.c_str(), 0);
  EXPECT_EQ(m.type, 'P');
  EXPECT_EQ(strlen(m.bid), 12u);   // a generated MID
  for (const char* c = m.bid; *c; c++) EXPECT_TRUE(isdigit(*c) || isupper(*c)) << m.bid;
  EXPECT_NE(text.find("Personal\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), "Hello Emma\r\nBye\r\n");
  ASSERT_EQ(services.notices.size(), 1u);
  EXPECT_EQ(services.notices[0].first, "DL9ME");
  EXPECT_EQ(services.notices[0].second, "DL1ABC 1");
  EXPECT_EQ(read_file("check.qxf").size(), 0u);   // personal mail is not in the check list
}

TEST_F(SendTest, EndMarkersOfAUserSession) {
  // Markers work in either case. A marker alone on its line adds nothing to the text, but one at
  // the end of a line keeps what stands before it, blank included: "two nnnn" is stored as "two "
  // with its line end.
  struct Case {
    std::vector<std::string> lines;
    std::string text;
  } cases[] = {
      {{"one", "/ex"}, "one\r\n"},
      {{"one", "two nnnn"}, "one\r\ntwo \r\n"},
      {{"one", "NNNN"}, "one\r\n"},
      {{"one", "last***END"}, "one\r\nlast\r\n"},
      {{"one\x1a"}, "one\r\n"},
  };
  int k = 0;
  for (auto& c : cases) {
    ScriptLink link;
    run_on_link(link, [&] {
      // All cases share one home directory. Only the first creates boards and users; later runs
      // just open what is already there, so case k finds k + 1 messages.
      if (!k) open_store();
      else {
        readtree(params.infopath);
        bidinit(1);
        userinit();
      }
      session_as("DL1ABC");
      link.lines = c.lines;
      // Each case needs a BID of its own, since a repeated one would be refused.
      std::string args = "TECH $EM" + std::to_string(k) + " Markers";
      send(link, C_SB, args.c_str());
    });
    auto files = messages_in("info/tech");
    ASSERT_EQ(files.size(), size_t(k + 1)) << k;
    // Relies on a later message getting a higher name, so that back() is the one this case has
    // just stored.
    std::sort(files.begin(), files.end());
    std::string text = read_file("info/tech/" + files.back());
    EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), c.text) << k;
    k++;
  }
}

TEST_F(SendTest, RefusalsAnswerAndLogAndStoreNothing) {
  // Each row breaks one rule: a foreign sender in a user session, a bulletin or an SA to a user,
  // mail to an unknown call, a board name with a dot, and an incomplete address.
  struct Case {
    int pos;
    const char* args;
    const char* answer;
  } cases[] = {
      {C_SB, "TECH < DK2XY $R1 Other sender", "No, only from login call\n"},
      {C_SB, "DL9ME $R2 To a user", "No, bulletin to user\n"},
      {C_SA, "DL9ME $R3 An ack", "No, SA not allowed\n"},
      {C_SP, "DK7XX $R4 Nobody", "No, user unknown\n"},
      {C_SB, "A.B $R5 Dotted", "No, board not wanted\n"},
      {C_SP, "DL9ME @ #BAY $R6 Bad address", "No, invalid address\n"},
  };
  ScriptLink link;
  std::vector<std::string> outs;
  run_on_link(link, [&] {
    open_store();
    session_as("DL1ABC");
    for (auto& c : cases) {
      link.lines = {"Title line", "text", "/EX"};
      outs.push_back(send(link, c.pos, c.args));
      // Drops the lines a refused command did not read, so they cannot reach the next case.
      link.lines.clear();
    }
  });
  for (size_t i = 0; i < outs.size(); i++) {
    EXPECT_NE(outs[i].find(cases[i].answer), std::string::npos) << cases[i].args << ": " << outs[i];
    EXPECT_EQ(outs[i].find("saved"), std::string::npos) << outs[i];
  }
  EXPECT_EQ(messages_in("info/tech").size(), 0u);
  EXPECT_EQ(messages_in("user/dl9me").size(), 0u);
  std::string rej = read_file("trace/rejlog.qxf");
  // The log names the sender given after "<" and not the login call DL1ABC.
  EXPECT_NE(rej.find("B DK2XY >TECH    @~      $R1           only from login call"), std::string::npos) << rej;
  EXPECT_NE(rej.find("$R4           user unknown"), std::string::npos) << rej;
  // One log line for each refusal, six in all.
  EXPECT_EQ(count_of(rej, "\n"), outs.size());
}

TEST_F(SendTest, UnknownBoardGoesToTmpOrANewBoardBelowIt) {
  ScriptLink link;
  run_on_link(link, [&] {
    open_store();
    session_as("DL1ABC");
    // With createboard 0 a bulletin for an unknown board is filed in tmp itself; with 1 the board
    // is created below tmp and the bulletin goes there.
    params.createboard = 0;
    link.lines = {"x", "/EX"};
    send(link, C_SB, "NEWONE $T1 First");
    params.createboard = 1;
    link.lines = {"y", "/EX"};
    send(link, C_SB, "OTHER $T2 Second");
  });
  EXPECT_EQ(messages_in("info/tmp").size(), 1u);
  EXPECT_EQ(messages_in("info/tmp/other").size(), 1u);
  EXPECT_NE(read_file("bulletin.qxf").find(" other"), std::string::npos);
}

TEST_F(SendTest, SysopWithoutAddressBecomesMailToTheSysopCall) {
  ScriptLink link;
  run_on_link(link, [&] {
    open_store();
    session_as("DL1ABC");
    link.lines = {"help me", "/EX"};
    send(link, C_SP, "SYSOP Question");
  });
  // The directory and the recipient come from params.sysopcall, which SetUp() sets to DL0SYS; the
  // word SYSOP itself is not stored.
  auto files = messages_in("user/dl0sys");
  ASSERT_EQ(files.size(), 1u);
  MailHeader m;
  mbsend_parse_into(m, read_file("user/dl0sys/" + files[0]).c_str(), 0);
  EXPECT_STREQ(m.to, "DL0SYS");
  EXPECT_EQ(m.type, 'P');
}

TEST_F(SendTest, AbandonedTextLeavesNothingBehind) {
  ScriptLink link;
  std::string out;
  run_on_link(link, [&] {
    open_store();
    session_as("DL1ABC");
    // "/ab" gives the message up, whereas "/EX" would store it.
    link.lines = {"some text", "/ab"};
    out = send(link, C_SB, "TECH $AB1 Abandoned");
    // The BID was not used: it can be sent again.
    EXPECT_FALSE(bidfind("AB1").found);
  });
  EXPECT_NE(out.find(ms(Msg::NothingStored).c_str()), std::string::npos) << out;
  // Uses entries() and not messages_in(), so a leftover temporary file or an index would fail the
  // test too.
  EXPECT_EQ(entries("info/tech").size(), 0u);
}

TEST_F(SendTest, KilledWhileReceivingLeavesNoFileAndNoIndexLine) {
  ScriptLink link;
  // The task function captures nothing and cannot reach locals, so the task number and the link
  // are handed over through statics.
  static int victim;
  static ScriptLink* plink;
  plink = &link;
  run_on_link(link, [&] {
    open_store();
    session_as("DL1ABC");
    victim = current_task;
    // There is no end marker, so the command stays waiting for a third line and cannot finish
    // before it is killed.
    link.lines = {"first line", "second line"};
    // Waits until the prompt has been sent and both lines are consumed. Killing earlier would not
    // test the case where part of the text has already been received.
    create_task(0, 0, [](char*) {
      while (plink->sent.find("Enter the text") == std::string::npos || !plink->lines.empty()) sleep_ms(50);
      sleep_ms(300);
      killtask(victim, 0);
    }, "killer");
    send(link, C_SB, "TECH $K1 Never complete");
  });
  EXPECT_EQ(messages_in("info/tech").size(), 0u);
  // A temporary name need not have seven characters, so messages_in() could miss it; the whole
  // directory is searched for the ".$$$" mark.
  for (auto& e : entries("info/tech")) EXPECT_EQ(e.find(".$$$"), std::string::npos) << e;
  EXPECT_EQ(read_file("info/tech/list.qxf").size(), 0u);
  EXPECT_EQ(read_file("check.qxf").size(), 0u);
}

TEST_F(SendTest, LifetimeQuestionForBulletinsOnly) {
  ScriptLink link;
  std::string out1, out2;
  run_on_link(link, [&] {
    open_store();
    session_as("DL1ABC");
    params.ltquery = 1;
    // The empty line, "abc" and 1000, which is above 999, are each asked again; "#45" is accepted
    // with its leading "#". That makes four questions.
    link.lines = {"", "abc", "1000", "#45", "text", "/EX"};
    out1 = send(link, C_SB, "TECH $LT1 Asked");
    link.lines = {"text", "/EX"};
    out2 = send(link, C_SP, "DL9ME Not asked");
  });
  EXPECT_EQ(count_of(out1, "Lifetime (1-999) #"), 4u) << out1;
  EXPECT_EQ(out2.find("Lifetime"), std::string::npos) << out2;
  auto files = messages_in("info/tech");
  ASSERT_EQ(files.size(), 1u);
  MailHeader m;
  mbsend_parse_into(m, read_file("info/tech/" + files[0]).c_str(), 0);
  // The header keeps both values: the wish of 45 days and the 30 that apply.
  EXPECT_EQ(m.reqlife, 45);
  EXPECT_EQ(m.lifetime, 30);   // the board's lifetime is shorter
}

TEST_F(SendTest, ExternalFilterDropsOrHolds) {
  // The filter gets the path of the message file as its argument and answers by exit status: 1
  // drops the message, 2 holds it, 0 lets it pass.
  write_text("filter.sh", "#!/bin/sh\ngrep -q DROPME \"$1\" && exit 1\ngrep -q HOLDME \"$1\" && exit 2\nexit 0\n");
  chmod("filter.sh", 0755);
  char* cwd = get_current_dir_name();
  std::string dir = cwd;
  // get_current_dir_name() returns allocated memory that the caller must free; the string above
  // has already taken a copy.
  free(cwd);
  ScriptLink link;
  // Static because the hold callback captures nothing.
  static std::vector<std::string> holds;
  holds.clear();
  std::string out;
  run_on_link(link, [&] {
    open_store();
    snprintf(params.m_filter, sizeof params.m_filter, "%s/filter.sh", dir.c_str());
    qbtest::FakeForward fwd;
    fwd.on_hold = [](const char* r, int) { holds.push_back(r); };
    session_as("DL1ABC");
    link.lines = {"DROPME please", "/EX"};
    out = send(link, C_SB, "TECH $F1 Dropped");
    link.lines = {"HOLDME please", "/EX"};
    send(link, C_SB, "TECH $F2 Held");
  });
  EXPECT_NE(out.find(ms(Msg::NothingStored).c_str()), std::string::npos) << out;
  auto files = messages_in("info/tech");
  // Only the held message is on disk. A hold stores the message and marks its header, while a drop
  // leaves no file.
  ASSERT_EQ(files.size(), 1u);
  std::string first = read_file("info/tech/" + files[0]).substr(0, 200);
  MailHeader m;
  mbsend_parse_into(m, first.c_str(), 0);
  EXPECT_EQ(m.hold, 'M');
  EXPECT_EQ(holds, std::vector<std::string>{"m_filter"});
  std::string log = read_file("trace/m_filter.qxf");
  // Two log lines show that the filter also ran for the message it dropped.
  EXPECT_EQ(count_of(log, "filter.sh info/tech/"), 2u) << log;
}

TEST_F(SendTest, ForwardedBulletinAnswersOkAndLearnsTheRoute) {
  ScriptLink link;
  std::string out;
  hadr_t rec;
  uint32_t found = 0;
  run_on_link(link, [&] {
    open_store();
    params.hadrstore = 1;
    session_as("DB0ORG");
    // Marks the session as a forwarding partner. This is what allows "< DL5XY" from the login
    // DB0ORG; in a plain user session a foreign sender is refused.
    me()->forward = 1;
    // The command has no title, so the first line supplies it. The R: lines that follow are the
    // path so far, and a control-Z alone ends the text.
    link.lines = {"Forwarded title", "R:261220/1000z @:DB0ORG.#NRW.DEU.EU", "R:261220/0900z @:DB0FAR.#HH.DEU.EU",
                  "From: DL5XY", "body", "\x1a"};
    out = send(link, C_SB, "TECH < DL5XY @ EU $FW1DL5XY");
    EXPECT_TRUE(hadr_open());
    // DB0FAR occurs only in the older R: line and is not the login call, so finding it proves that
    // the route was learnt from the text.
    found = hadr_lookup("DB0FAR", rec, 0);
  });
  EXPECT_EQ(out.substr(0, 3), "OK\n") << out;
  EXPECT_EQ(out.find("Message of"), std::string::npos) << out;
  auto files = messages_in("info/tech");
  ASSERT_EQ(files.size(), 1u);
  std::string text = read_file("info/tech/" + files[0]);
  MailHeader m;
  mbsend_parse_into(m, text.c_str(), 0);
  EXPECT_STREQ(m.via, "DB0ORG");
  EXPECT_NE(text.find("Forwarded title\r\nR:"), std::string::npos);
  // The box puts its own R: line, ending in the BID, ahead of the received ones, so the newest
  // station comes first.
  EXPECT_NE(text.find(" $:FW1DL5XY\r\nR:261220/1000z"), std::string::npos) << text;
  EXPECT_NE(found, 0u);
}

TEST_F(SendTest, NoticesAreAllowedOnlyForRealSenders) {
  // Only the first row may be answered. The others fail on the start of the title, on a sender
  // that is a board name and not a call, or on sender and recipient being the same.
  struct Case {
    const char* from;
    const char* to;
    const char* title;
    int ok;
  } cases[] = {
      {"DL1ABC", "DL9ME", "Hello", 1},       {"DL1ABC", "DL9ME", "UNKNOWN: x", 0}, {"DL1ABC", "DL9ME", "HOLD x", 0},
      {"DL1ABC", "DL9ME", "CP DL1: x", 0},   {"DL1ABC", "DL9ME", "New call x", 0}, {"TECH", "DL9ME", "Hello", 0},
      {"DL9ME", "DL9ME", "To myself", 0},
  };
  run_in_kernel([&] {
    for (auto& c : cases) {
      MailHeader& m = store_state().mail;
      // m refers to the shared store state, so this clears what the previous case left there.
      m = MailHeader{};
      snprintf(m.from, sizeof m.from, "%s", c.from);
      snprintf(m.to, sizeof m.to, "%s", c.to);
      snprintf(m.title, sizeof m.title, "%s", c.title);
      m.usermail = true;
      EXPECT_EQ(autoreply_ok(), c.ok) << c.from << " " << c.title;
    }
  });
}

TEST_F(SendTest, EffectiveLifetime) {
  // No request gives the board's 30 days, and 60 is cut to 30 unless a sysop sends it. An extra
  // value of 7 applies when nothing was requested, and a request of 2 is raised to the minimum of
  // 5.
  struct Case {
    int board, minlife, req, extra, sysop, want;
  } cases[] = {
      {30, 1, 0, 0, 0, 30}, {30, 1, 10, 0, 0, 10}, {30, 1, 60, 0, 0, 30}, {30, 1, 60, 0, 1, 60},
      {30, 1, 0, 7, 0, 7},  {30, 5, 2, 0, 0, 5},
  };
  ScriptLink link;
  run_on_link(link, [&] {
    for (auto& c : cases) {
      StoreState& st = store_state();
      st.sel.lifetime = uint16_t(c.board);
      st.sel.minlife = uint16_t(c.minlife);
      st.mail.reqlife = c.req;
      // Set in every round, so the sysop case does not affect the rows after it.
      me()->sysop = c.sysop;
      EXPECT_EQ(mail_lifetime(c.extra), c.want) << c.board << " " << c.req << " " << c.extra;
    }
  });
}

TEST_F(SendTest, BoardPrefixIsCompletedOrRefusedWhenAmbiguous) {
  ScriptLink link;
  std::string ambiguous;
  run_on_link(link, [&] {
    open_store();
    // Together with TECH this makes the prefix "TE" ambiguous, while "AL" still fits only ALL.
    mkboard("/", "TEST", 1);
    session_as("DL1ABC");
    link.lines = {"x", "/EX"};
    send(link, C_SEND, "TECH $P0 Exact");
    link.lines = {"x", "/EX"};
    send(link, C_SEND, "AL $P1 Prefix");
    link.lines = {"never read", "/EX"};
    ambiguous = send(link, C_SEND, "TE $P2 Ambiguous");
    // The refused command leaves its line unread, so the script is emptied before the session
    // ends.
    link.lines.clear();
  });
  EXPECT_EQ(messages_in("info/all").size(), 1u);
  EXPECT_EQ(messages_in("info/tech").size(), 1u);
  EXPECT_EQ(messages_in("info/test").size(), 0u);
  EXPECT_NE(ambiguous.find(ms(Msg::BoardNotUnique).c_str()), std::string::npos) << ambiguous;
}

TEST_F(SendTest, FilterTablesConvertRejectAndRewriteTheAddress) {
  // The three tables must be on disk before cvtload() is called. They file OLDNAME under TECH with
  // 10 days, turn the area EU into WW, and reject whatever DL1BAD sends.
  write_text("convert.qxf", "; old new life\nOLDNAME TECH 10\n");
  write_text("convat.qxf", "EU WW\n");
  write_text("reject.qxf", "R <DL1BAD\n");
  ScriptLink link;
  std::string refused;
  bool rejected_bid_known = false;
  run_on_link(link, [&] {
    open_store();
    cvtload();
    session_as("DL1ABC");
    link.lines = {"converted", "/EX"};
    send(link, C_SB, "OLDNAME @ EU $C1 Renamed");
    session_as("DL1BAD");
    link.lines = {"unwanted", "/EX"};
    refused = send(link, C_SB, "TECH $C2 Unwanted");
    // Unlike abandoned text, whose BID stays free, a message rejected by the table has its BID
    // recorded.
    rejected_bid_known = bidfind("C2").found;   // never offered again
  });
  auto files = messages_in("info/tech");
  ASSERT_EQ(files.size(), 1u);
  MailHeader m;
  mbsend_parse_into(m, read_file("info/tech/" + files[0]).c_str(), 0);
  // Conversion changes only where the message is filed; the header still shows the board name the
  // sender typed, while area and lifetime are rewritten.
  EXPECT_STREQ(m.to, "OLDNAME");
  EXPECT_STREQ(m.at, "WW");
  EXPECT_EQ(m.lifetime, 10);
  EXPECT_NE(refused.find("No, not wanted\n"), std::string::npos) << refused;
  EXPECT_TRUE(rejected_bid_known);
  EXPECT_NE(read_file("trace/rejlog.qxf").find("$C2           not wanted"), std::string::npos);
}
