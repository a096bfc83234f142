/*
 * These tests send mail commands through a scripted link and compare both the answer and what the
 * command left on disk. Each command test fills a store with two bulletins and one personal mail,
 * chooses the user with session_as(), runs commands with run_cmd() and then looks at the board
 * index, the check list and the message file. Those three hold the same state in different forms,
 * so a change has to show up in each that carries it. The session remembers the last message read,
 * which makes the order of commands matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/unit/fake_forward.h"
#include "config/lang.h"
#include "tests/unit/fake_store_services.h"
#include "tests/unit/mailcmd_fixture.h"

using namespace qb;
using namespace qbtest;

namespace {

// Starts each test with an empty board table and freshly stored parameters; the messages
// themselves come from fill(), which has to run inside the link body.
class ReadingTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    board_reset();
    store_params();
  }
  void TearDown() override {
    TempHome::TearDown();
  }
};

// File names of the three messages, set by fill() and overwritten by each further call, so they
// are valid only for the store filled last.
std::string tech1, tech2, mail1;

// Numbers follow age: TECH 1 is the ten-day-old bulletin of DL1ABC, TECH 2 the five-day-old one of
// DK2XY, and DL9ME 1 a mail from DL1ABC. Who sent what decides the permission and acknowledgement
// tests.
void fill() {
  int64_t now = utcnow();
  FixtureMsg a{"TECH", "TECH < DL1ABC @ WW $TB1DL1ABC", now - 10 * 86400};
  a.title = "First bulletin";
  a.text = "Line one\nLine two\n";
  // The newest station comes first and the origin last, so the path reads DB0BOX<DB0ORG and the
  // sending time is taken from the second line.
  a.rlines = "R:261201/1200z @:DB0BOX.#BAY.DEU.EU [Test] QBOX1.06b51\nR:261201/1100z @:DB0ORG.#NRW.DEU.EU\n";
  tech1 = put_message(a);
  FixtureMsg b{"TECH", "TECH < DK2XY @ EU $TB2DK2XY", now - 5 * 86400};
  b.title = "Second bulletin";
  tech2 = put_message(b);
  FixtureMsg p{"DL9ME", "DL9ME < DL1ABC @ DB0BOX $MID1DL1ABC", now - 3600};
  p.title = "Please confirm";
  // The /ACK in the text asks for a read acknowledgement, which
  // ReadAcknowledgementOnceForTheAddressee counts.
  p.text = "Hi\nplease confirm /ACK\n";
  mail1 = put_message(p);
  build_store({"TECH"});
}

std::string message_file(const std::string& board, const std::string& name) {
  std::string n = name;
  // Message names are upper case in the index but lower case on disk. The cast matters because
  // tolower() is undefined for negative char values.
  for (char& c : n) c = char(tolower(static_cast<unsigned char>(c)));
  return read_file(board_directory(board) + "/" + n);
}

// Read acknowledgements among the generated mail.
size_t acks(const FakeStoreServices& services) {
  size_t n = 0;
  // The comparison yields 0 or 1 and is added directly; position 0 restricts the match to lines
  // that begin with "SA ".
  for (const auto& [line, text] : services.mails) n += line.rfind("SA ", 0) == 0;
  return n;
}

}  // namespace

TEST_F(ReadingTest, ReadShowsHeaderSubjectPathAndText) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill();
    session_as("DL9ME");
    // Sets which parts READ shows when the command names no options, so the expected output does
    // not depend on other defaults.
    me()->opt_defaults[OK_IREAD] = letters("AEW");
    std::string out = run_cmd(link, cmd_read, "TECH 1");
    EXPECT_NE(out.find("DL1ABC > TECH     \n"), std::string::npos) << out;
    EXPECT_NE(out.find("Subj: First bulletin\n"), std::string::npos) << out;
    EXPECT_NE(out.find("From: DL1ABC @ DB0AAA"), std::string::npos) << out;
    EXPECT_NE(out.find("Line one\nLine two\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Path:"), std::string::npos) << out;
    // The session keeps number and board of the message just read; NEXT and commands without a
    // board continue from there.
    EXPECT_EQ(me()->last_read_number, 1);
    EXPECT_STREQ(me()->last_read_board, "TECH");
    // P: the path; H: the full R: lines; I: the BID line; R: the readers.
    out = run_cmd(link, cmd_read, "-p TECH 1");
    EXPECT_NE(out.find("Path: DB0BOX<DB0ORG\n"), std::string::npos) << out;
    out = run_cmd(link, cmd_read, "-pu TECH 1");
    EXPECT_NE(out.find("Sent: 261201/1100z @:DB0ORG.#NRW.DEU.EU\n"), std::string::npos) << out;
    out = run_cmd(link, cmd_read, "-h TECH 1");
    EXPECT_NE(out.find("R:261201/1100z @:DB0ORG.#NRW.DEU.EU\n"), std::string::npos) << out;
    // The flags appear in the order type, hold, prop, rep, cont, erase, the same six positions
    // that the message file stores after the "|".
    EXPECT_NE(out.find("X-Flags: Type B Hold ! Prop ! Rep ! Cont ! Erase !\n"), std::string::npos) << out;
    out = run_cmd(link, cmd_read, "-i TECH 1");
    EXPECT_NE(out.find("BID : TB1DL1ABC\n"), std::string::npos) << out;
    out = run_cmd(link, cmd_read, "-r TECH 1");
    EXPECT_NE(out.find("Read: DL9ME\n"), std::string::npos) << out;   // marked read by the first READ
    // Q: neither header nor text.
    out = run_cmd(link, cmd_read, "-q TECH 1");
    EXPECT_EQ(out.find("Line one"), std::string::npos) << out;
    EXPECT_EQ(out.find("Subj:"), std::string::npos) << out;
  });
}

TEST_F(ReadingTest, ReadWithoutNumberAndNextAndHeader) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill();
    session_as("DL9ME");
    me()->opt_defaults[OK_IREAD] = letters("W");
    std::string out = run_cmd(link, cmd_read, "TECH");
    EXPECT_NE(out.find("Second bulletin"), std::string::npos) << out;   // the newest
    out = run_cmd(link, cmd_read, "0");
    EXPECT_EQ(out, "");
    // NEXT reads the message after the remembered one, so 0 makes it start at message 1 of TECH,
    // the board read before.
    me()->last_read_number = 0;
    out = run_cmd(link, cmd_next, "");
    EXPECT_NE(out.find("First bulletin"), std::string::npos) << out;
    out = run_cmd(link, cmd_header, "TECH 2");
    EXPECT_NE(out.find("Second bulletin"), std::string::npos) << out;
    EXPECT_NE(out.find("...\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Hello"), std::string::npos) << out;
    // Two messages are parted by a line of 79 "-".
    out = run_cmd(link, cmd_read, "TECH 1-2");
    EXPECT_NE(out.find(std::string(79, '-') + "\n"), std::string::npos) << out;
  });
}

TEST_F(ReadingTest, ReadAcknowledgementOnceForTheAddressee) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill();
    // Created after fill(), and its list grows through the whole test. The counts below are
    // therefore running totals: a second 1 means that no further acknowledgement was sent.
    FakeStoreServices services;
    session_as("DL1ABC");   // the sender reading it: no acknowledgement
    run_cmd(link, cmd_read, "DL9ME 1");
    EXPECT_EQ(acks(services), 0u);
    session_as("DL9ME");
    run_cmd(link, cmd_read, "-g DL9ME 1");   // G: no acknowledgement
    EXPECT_EQ(acks(services), 0u);
    // The read with -g before this one must not use up the acknowledgement, so the first plain
    // read by the addressee still produces it.
    run_cmd(link, cmd_read, "DL9ME 1");
    EXPECT_EQ(acks(services), 1u);
    run_cmd(link, cmd_read, "DL9ME 1");   // read before: none again
    EXPECT_EQ(acks(services), 1u);
    // The read mark in the addressee's own index.
    EXPECT_EQ(index_of("DL9ME")[22], 'R');
    EXPECT_NE(message_file("DL9ME", mail1).find("DL9ME "), std::string::npos);
  });
}

TEST_F(ReadingTest, EraseByOwnerRefusedForOthersUnerase) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill();
    session_as("DL9ME");
    std::string out = run_cmd(link, cmd_erase, "TECH 1");
    EXPECT_NE(out.find(ms(Msg::OnlyOwnMessages).c_str()), std::string::npos) << out;
    // Column 14 of an index line holds the message state: '>' for a normal message and 'E' for an
    // erased one. A refused command must leave it alone.
    EXPECT_EQ(index_of("TECH")[14], '>');
    session_as("DL1ABC");
    out = run_cmd(link, cmd_erase, "TECH 1");
    EXPECT_NE(out.find(strformat(ms(Msg::OneMessageAction), ms(Msg::ActionErased).c_str())), std::string::npos) << out;
    std::string idx = index_of("TECH");
    EXPECT_EQ(idx[14], 'E');
    std::string f = message_file("TECH", tech1);
    // The second line of the message file starts after the first line break. It is 168 columns
    // wide: erasing writes "*E" at its start and leaves the other 166 as dots.
    size_t l2 = f.find("\r\n") + 2;
    EXPECT_EQ(f.substr(l2, 2), "*E");
    EXPECT_EQ(f.substr(l2 + 2, 166), std::string(166, '.'));
    // Of the six flags only the last, erase, has changed from '!' to 'E'; the type stays B.
    EXPECT_NE(f.find("|B!!!!E"), std::string::npos);
    std::string check = read_file("check.qxf");
    // TECH 1 is the oldest message and so the first line of the check list, which makes column 14
    // of the file its state.
    EXPECT_EQ(check[14], 'E');
    // Erasing it again changes nothing and says so.
    out = run_cmd(link, cmd_erase, "TECH 1");
    EXPECT_NE(out.find(ms(Msg::NoMatchingMessage).c_str()), std::string::npos) << out;
    // A sysop restores it.
    session_as("DB0SYS", 1);
    out = run_cmd(link, cmd_unerase, "TECH 1");
    EXPECT_NE(out.find(strformat(ms(Msg::OneMessageAction), ms(Msg::ActionUnerased).c_str())), std::string::npos) << out;
    EXPECT_EQ(index_of("TECH")[14], '>');
    EXPECT_EQ(read_file("check.qxf")[14], '>');
    // The file has to be read again after the change. The offset l2 still fits, because unerasing
    // does not alter the length of the first line.
    f = message_file("TECH", tech1);
    EXPECT_EQ(f.substr(l2, 168), std::string(168, '.'));
  });
}

TEST_F(ReadingTest, FailedEraseIsNotAnsweredAsDone) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill();
    session_as("DL1ABC");
    std::string n = tech1;
    for (char& c : n) c = char(tolower(static_cast<unsigned char>(c)));
    // The number still resolves through the index, so the command fails only when it reaches the
    // file. The index must not be marked in that case, or it would call a message erased that
    // never was.
    unlink(("info/tech/" + n).c_str());   // the file is gone, the index line stays
    std::string out = run_cmd(link, cmd_erase, "TECH 1");
    EXPECT_EQ(out.find(strformat(ms(Msg::OneMessageAction), ms(Msg::ActionErased).c_str())), std::string::npos) << out;
    EXPECT_NE(out.find(ms(Msg::NoMatchingMessage).c_str()), std::string::npos) << out;
    EXPECT_EQ(index_of("TECH")[14], '>');
  });
}

TEST_F(ReadingTest, EraseLogLine) {
  MailHeader m;
  mbsend_parse_into(m, "TECH < DL1ABC $TB1DL1ABC", 1);
  snprintf(m.title, sizeof m.title, "%s", std::string(50, 't').c_str());
  // The board is padded to 8 columns and followed by a blank, and the title of 50 letters is cut
  // to 40.
  EXPECT_EQ(eraselog_line("DB0SYS", 'S', m), "DB0SYS: #S DL1ABC>TECH     TB1DL1ABC " + std::string(40, 't'));
}

TEST_F(ReadingTest, SetLifetimeAndItsLimits) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill();
    session_as("DL1ABC");
    std::string out = run_cmd(link, cmd_setlifetime, "TECH 1 # 5");
    EXPECT_NE(out.find(strformat(ms(Msg::OneMessageAction), ms(Msg::ActionNewLifetime).c_str())), std::string::npos) << out;
    // The number given counts from today, while the stored lifetime counts from the date of the
    // message: 10 + 5 = 15, kept as three digits in columns 51 to 53.
    EXPECT_EQ(index_of("TECH").substr(51, 3), "015");   // 5 more days on a message 10 days old
    EXPECT_EQ(read_file("check.qxf").substr(51, 3), "015");
    EXPECT_NE(message_file("TECH", tech1).find("#000 015"), std::string::npos);
    run_cmd(link, cmd_setlifetime, "TECH 1 # 2000");
    // 10 + 2000 does not fit three digits, so the stored value is capped at 999. A negative number
    // is refused with a message instead of being adjusted.
    EXPECT_EQ(index_of("TECH").substr(51, 3), "999");
    out = run_cmd(link, cmd_setlifetime, "TECH 1 # -1");
    EXPECT_NE(out.find("Lifetime must be 0...999, not -1\n"), std::string::npos) << out;
    out = run_cmd(link, cmd_setlifetime, "TECH 1");
    EXPECT_NE(out.find(ms(Msg::GiveLifetime).c_str()), std::string::npos) << out;
  });
}

TEST_F(ReadingTest, HoldTogglesAndUnread) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill();
    session_as("DB0SYS", 1);
    std::string out = run_cmd(link, cmd_hold, "TECH 2");
    EXPECT_NE(out.find(ms(Msg::OneHeld).c_str()), std::string::npos) << out;
    EXPECT_NE(message_file("TECH", tech2).find("|BX!!!!"), std::string::npos);
    // TECH 2 is the second line, so its columns start at INDEX_LINE. Column 62 carries the hold
    // flag that the message file shows as the second of its six flags.
    EXPECT_EQ(index_of("TECH")[INDEX_LINE + 62], 'X');
    out = run_cmd(link, cmd_hold, "-u TECH 2");
    EXPECT_NE(message_file("TECH", tech2).find("|B!!!!!"), std::string::npos);
    // UNREAD by the addressee clears the index mark only.
    session_as("DL9ME");
    run_cmd(link, cmd_read, "DL9ME 1");
    EXPECT_EQ(index_of("DL9ME")[22], 'R');
    out = run_cmd(link, cmd_unread, "DL9ME 1");
    EXPECT_EQ(index_of("DL9ME")[22], ' ');
    EXPECT_NE(message_file("DL9ME", mail1).find("DL9ME "), std::string::npos);
  });
}

TEST_F(ReadingTest, ChangeWithoutMessageAndReplySubjects) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill();
    session_as("DL1ABC");
    std::string out = run_cmd(link, cmd_erase, "");
    EXPECT_NE(out.find(ms(Msg::WhichMessage).c_str()), std::string::npos) << out;
  });
  // A plain "Re:" counts as the first reply, so the next is 2. The counter is carried on from 999
  // to 1000, but a subject that already has four digits is no longer counted and gets a new "Re: "
  // in front.
  EXPECT_EQ(reply_subject("Hello"), "Re: Hello");
  EXPECT_EQ(reply_subject("Re: Hello"), "Re^2: Hello");
  EXPECT_EQ(reply_subject("Re^2: Hello"), "Re^3: Hello");
  EXPECT_EQ(reply_subject("Re^999: Hello"), "Re^1000: Hello");
  EXPECT_EQ(reply_subject("Re^1000: Hello"), "Re: Re^1000: Hello");
}

// The new address goes whole into the 39-column field of the message file,
// however long it is; the index gets its call.
TEST_F(ReadingTest, ForwardWritesTheWholeNewAddress) {
  // The addresses have 18 and 31 characters, so they are followed by 21 and 8 blanks in the field.
  // The longer one would show up any cut made before column 39.
  for (const char* address : {"DB0NXT.#BAY.DEU.EU", "DB0NXT.#NIEDERBAYERN.BAY.DEU.EU"}) {
    ScriptLink link;
    run_on_link(link, [&] {
      fill();
      qbtest::FakeForward fwd;
      // Stands in for the routing: it names DB0NXT as the neighbour and reports success, so the
      // command can go on without a forwarding table.
      fwd.on_route = [](int, const char*, char*, std::string& fl) {
        fl = "DB0NXT ";
        return 1;
      };
      session_as("DB0SYS", 1);
      run_cmd(link, cmd_forward, strformat("DL9ME 1 @ %s", address).c_str());
      std::string f = message_file("DL9ME", mail1);
      std::string first = f.substr(0, f.find('\r'));
      EXPECT_NE(first.find(strformat(" @%-39s $MID1DL1ABC", address)), std::string::npos) << first;
      // Six columns from 31 hold the call alone, the part of the address before its first dot.
      EXPECT_EQ(index_of("DL9ME").substr(31, 6), "DB0NXT");
    });
    // The second address needs an unforwarded mail again. After the last round this leaves a fresh
    // setup for the TearDown() that the test framework still calls.
    TearDown();
    SetUp();
  }
}

TEST_F(ReadingTest, ForwardOfHeldMailNeedsH) {
  ScriptLink link;
  run_on_link(link, [&] {
    fill();
    qbtest::FakeForward fwd;
    fwd.on_route = [](int, const char*, char*, std::string& fl) {
      fl = "DB0NXT ";
      return 1;
    };
    // Static so that the callback can count without capturing anything; it is set to 0 separately
    // because the initialiser runs only once if the test is repeated.
    static int queued = 0;
    queued = 0;
    fwd.on_queue = [](const char*, int, int) { queued++; };
    session_as("DB0SYS", 1);
    run_cmd(link, cmd_hold, "DL9ME 1");
    std::string out = run_cmd(link, cmd_forward, "DL9ME 1 @ DB0NXT.#BAY.DEU.EU");
    // Without -h a held mail is treated as if no message matched, and nothing may reach the queue.
    EXPECT_NE(out.find(ms(Msg::NoMatchingMessage).c_str()), std::string::npos) << out;
    EXPECT_EQ(queued, 0);
    out = run_cmd(link, cmd_forward, "-h DL9ME 1 @ DB0NXT.#BAY.DEU.EU");
    EXPECT_NE(out.find(strformat(ms(Msg::OneMessageAction), ms(Msg::ActionForwarded).c_str())), std::string::npos) << out;
    EXPECT_EQ(queued, 1);
    std::string f = message_file("DL9ME", mail1);
    EXPECT_NE(f.find("@DB0NXT.#BAY.DEU.EU"), std::string::npos) << f.substr(0, 120);
    // Forwarding with -h also lifts the hold: the second flag, set by the HOLD command above, is
    // back to '!'.
    EXPECT_NE(f.find("|P!!!!!"), std::string::npos);
    EXPECT_EQ(index_of("DL9ME").substr(31, 6), "DB0NXT");
  });
}
