/*
 * Feeds prepared input to writetext and checks the stored message, the answers to the sender and
 * the mail header fields it leaves behind. receive() puts an RxSetup into a global, writes its
 * input to in.txt and starts the receiver task in a kernel run. The task reads that file as its
 * session input, sends its answers to out.txt, stores the message in msg.txt and leaves its
 * findings in a global Outcome. The task polls nothing; receive() waits until the result is no
 * longer -1. The time-out test does these steps itself, because it needs its own parameter and the
 * start time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "config/params.h"
#include "config/sessionio.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "kernel_fixture.h"
#include "store/crc.h"
#include "store/mailfile.h"
#include "store/storestate.h"
#include "store/textrx.h"

using namespace qb;
using qbtest::read_file;
using qbtest::run_in_kernel;

namespace {

// The -1 in result means that writetext has not returned yet, and the wait loops depend on it.
struct Outcome {
  int result = -1;
  int lines = -1;
  int32_t size = -1;
  int32_t binoffset = -1;
  char cont = 0;
  int lifetime = -1;
  int reqlife = -1;
  int64_t kill_time = -1;   // the idle time-out after the reception
};

// The defaults describe a bulletin from an ordinary user session; a test changes only what its
// case needs.
struct RxSetup {
  std::string input;
  int forward = 0;
  int sysop = 0;
  const char* uplink = "";
  const char* header = "TECH < DL1ABC @WW $BID1";
  char type = 'B';
};

RxSetup g_setup;
Outcome g_out;

void receiver(char*) {
  SessionContext* s = current->session;
  snprintf(s->call, sizeof s->call, "DB0XYZ");
  snprintf(s->uplink, sizeof s->uplink, "%s", g_setup.uplink);
  s->forward = g_setup.forward;
  s->sysop = g_setup.sysop;
  FILE* out = s_fopen("out.txt", "swb");
  s->output_file = out;
  current->output_device = DEV_FILE;
  FILE* in = s_fopen("in.txt", "srb");
  start_file_input(in, DEV_NONE, -1);
  MailHeader& m = store_state().mail;
  mbsend_parse_into(m, g_setup.header, 1);
  // Type and lifetime are set after the header is parsed, so parsing cannot replace them. 180 is a
  // start value that the R: line test expects to see lowered.
  m.type = g_setup.type;
  m.lifetime = 180;
  if (g_setup.forward == 1) snprintf(m.via, sizeof m.via, "DB0XYZ");
  snprintf(m.filepath, sizeof m.filepath, "msg.txt");
  FILE* f = s_fopen("msg.txt", "lw+b");
  // Stands for the message header: 6 stored bytes, "HEAD" with CR LF, which the text offsets below
  // have to include.
  EXPECT_TRUE(write_crlf(f, "HEAD\n"));
  set_timeouts(0);
  g_out.result = writetext(f);
  g_out.kill_time = current->kill_time;
  g_out.lines = m.lines;
  g_out.size = m.size;
  g_out.cont = m.cont;
  g_out.binoffset = m.binoffset;
  g_out.lifetime = m.lifetime;
  g_out.reqlife = m.reqlife;
  // The session lets go of the file before it is closed, so no later output can reach a closed
  // file.
  s->output_file = nullptr;
  current->output_device = DEV_NONE;
  s_fclose(out);
}

Outcome receive(const RxSetup& s) {
  g_setup = s;
  // Must be fresh for each call: with a result left from an earlier reception, the wait loop would
  // end at once.
  g_out = Outcome{};
  {
    // Binary mode keeps control characters and line ends as given, and the block closes the file
    // before the task opens it.
    std::ofstream o("in.txt", std::ios::binary);
    o << s.input;
  }
  run_in_kernel([] {
    snprintf(params.boxcall, sizeof params.boxcall, "N0CALL");
    snprintf(params.boxaddress, sizeof params.boxaddress, "N0CALL.#BAY.DEU.EU");
    params.defswaplf = 7;
    params.hadrstore = 2;
    create_task(TF_SESSION, 0, receiver, "DB0XYZ");
    // Waits at most 100 times 50 ms, about 5 seconds; after that the result stays -1 and the
    // test's checks fail.
    for (int i = 0; i < 100 && g_out.result < 0; i++) sleep_ms(50);
  });
  return g_out;
}

std::string seven_plus_start() {
  std::string l = " go_7+. 001 of 001 test.bin 0000123 1234 (7PLUS v2.1) ";
  l.resize(69, ' ');
  return l + "\n";
}

}  // namespace

class TextRxTest : public qbtest::TempHome {};

TEST_F(TextRxTest, EndMarkersOfAUserSession) {
  struct Case {
    const char* input;
    int lines;
    // The size counts a line end as one byte although two are stored: "Hello" and "World" give
    // 5+1+5+1 = 12, while the file holds 14.
    int size;
    const char* stored;
  } cases[] = {
      {"Hello\nWorld\nNNNN\nafter\n", 2, 12, "Hello\r\nWorld\r\n"},
      {"Hello\ntext nnnn\n", 2, 12, "Hello\r\ntext \r\n"},
      {"One\n/ex\nafter\n", 1, 4, "One\r\n"},
      {"One\nfin ***END\n", 2, 9, "One\r\nfin \r\n"},
      {"One\nab\x1a" "cd\n", 2, 7, "One\r\nab\r\n"},
  };
  // A marker alone on its line leaves no trace, but text in front of one is kept as a line: "text
  // nnnn" is stored as "text ". What follows Ctrl-Z on the same line is dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    RxSetup s;
    s.input = c.input;
    Outcome o = receive(s);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.lines, c.lines);
    EXPECT_EQ(o.size, c.size);
    EXPECT_EQ(read_file("msg.txt"), std::string("HEAD\r\n") + c.stored);
  }
}

TEST_F(TextRxTest, AbandonAndAck) {
  RxSetup s;
  s.input = "Hello\n/AB\nmore\n";
  Outcome o = receive(s);
  EXPECT_EQ(o.size, 0);
  EXPECT_EQ(o.lines, 0);
  RxSetup a;
  a.header = "DL2XYZ < DL1ABC";
  a.type = 'P';
  a.input = "Hi\n/ack\n/ex\n";
  o = receive(a);
  // /ack turns the result from 0 into 1, and its line is counted along with "Hi".
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.lines, 2);
}

TEST_F(TextRxTest, ImportEndsOnlyAtWholeNnnn) {
  RxSetup s;
  s.uplink = "Import";
  // An import takes nnnn at the end of a line and even /ex as text; only a line that is nothing
  // but nnnn ends it.
  s.input = "text nnnn\n/ex\nnnnn\nrest\n";
  Outcome o = receive(s);
  EXPECT_EQ(o.lines, 2);
  EXPECT_EQ(read_file("msg.txt"), "HEAD\r\ntext nnnn\r\n/ex\r\n");
}

TEST_F(TextRxTest, ForwardPartnerIgnoresUserMarkersButNotCtrlZ) {
  RxSetup s;
  s.forward = 1;
  s.input = "Body\nnnnn\nlast\x1a\n";
  Outcome o = receive(s);
  // The text before Ctrl-Z counts as the third line, and nnnn is stored like any other text.
  EXPECT_EQ(o.lines, 3);
  EXPECT_EQ(read_file("msg.txt"), "HEAD\r\nBody\r\nnnnn\r\nlast\r\n");
}

TEST_F(TextRxTest, BrokenSevenPlusIsRefusedForAUser) {
  RxSetup s;
  // The 7plus block has a start and a stop line but just one line of filler between them, so the
  // whole message is refused, including the intro.
  s.input = "Intro\n" + seven_plus_start() + std::string(69, 'x') + "\n stop_7+. test\n/ex\n";
  Outcome o = receive(s);
  EXPECT_EQ(o.cont, '6');
  EXPECT_EQ(o.size, 0);
  EXPECT_NE(read_file("out.txt").find("Sorry, this 7+ file is not correct!"), std::string::npos);
}

// cont records the kind of content found: 8 for a 7plus info part and H for HTML.
TEST_F(TextRxTest, SevenPlusInfoAndHtmlParts) {
  RxSetup s;
  s.input = " go_info. x\ninfo\n stop_info. x\n/ex\n";
  EXPECT_EQ(receive(s).cont, '8');
  s.input = "<HTML><body>\n/ex\n";
  EXPECT_EQ(receive(s).cont, 'H');
}

TEST_F(TextRxTest, BinaryPartWithAndWithoutCrc) {
  CrcFeed crc;
  // The CRC covers the five data bytes only, not the #BIN# line.
  crc.update(reinterpret_cast<const uint8_t*>("abcde"), 5);
  char good[40];
  snprintf(good, sizeof good, "#BIN#5#|%05u#$00000000#a.bin\n", crc.value());
  RxSetup s;
  s.input = std::string("Text\n") + good + "abcde";
  Outcome o = receive(s);
  // Only the binary bytes count towards the size, not the text line before them.
  EXPECT_EQ(o.size, 5);
  EXPECT_EQ(o.cont, 'B');
  EXPECT_EQ(o.binoffset, 12);   // "HEAD\r\nText\r\n"
  std::string f = read_file("msg.txt");
  // The #BIN# line takes a fixed 80 bytes in the file. It starts at 12, so the data starts at
  // 12+80 = 92.
  ASSERT_EQ(f.size(), 12u + 80u + 5u);
  EXPECT_EQ(f.substr(12, strlen(good) - 1), std::string(good, strlen(good) - 1));
  EXPECT_EQ(f.substr(92), "abcde");
  EXPECT_NE(read_file("out.txt").find("#OK#"), std::string::npos);
  EXPECT_NE(read_file("out.txt").find("BIN-RX OK"), std::string::npos);
  // A wrong CRC stores nothing.
  s.input = "Text\n#BIN#5#|00001\nabcde";
  o = receive(s);
  EXPECT_EQ(o.size, 0);
  EXPECT_NE(read_file("out.txt").find("\nCRC-Error\n"), std::string::npos);
  // Without a CRC the computed one is inserted.
  s.input = "Text\n#BIN#5#$0#a.bin\nabcde";
  o = receive(s);
  EXPECT_EQ(o.size, 5);
  char expect[40];
  snprintf(expect, sizeof expect, "#BIN#5#|%05u#$0#a.bin\r\n", crc.value());
  EXPECT_EQ(read_file("msg.txt").substr(12, strlen(expect)), expect);
}

TEST_F(TextRxTest, ReceptionRenewsTheIdleTimeout) {
  // Without renewal a user sending a long text or a large binary part
  // would be killed by the time-out sweep in the middle of it.
  CrcFeed crc;
  crc.update(reinterpret_cast<const uint8_t*>("abcde"), 5);
  char bin[40];
  snprintf(bin, sizeof bin, "#BIN#5#|%05u\n", crc.value());
  for (const std::string& input : {std::string("one\ntwo\n/EX\n"), std::string("Text\n") + bin + "abcde"}) {
    SCOPED_TRACE(input);
    RxSetup s;
    s.input = input;
    int64_t before = 0;
    // Set directly because receive() offers no way to change usrtimeout or to note the time inside
    // the kernel run.
    g_setup = s;
    Outcome o;
    {
      std::ofstream in("in.txt", std::ios::binary);
      in << s.input;
    }
    g_out = Outcome{};
    run_in_kernel([&] {
      params.usrtimeout = 5;
      before = utcnow();
      create_task(TF_SESSION, 0, receiver, "DB0XYZ");
      for (int i = 0; i < 100 && g_out.result < 0; i++) sleep_ms(50);
    });
    o = g_out;
    // usrtimeout is in minutes, so 5 gives 300 seconds from the last renewal; the upper bound
    // allows 30 seconds for the run itself.
    EXPECT_GE(o.kill_time, before + 5 * 60);
    EXPECT_LE(o.kill_time, before + 5 * 60 + 30);
  }
}

TEST_F(TextRxTest, BinaryFromAPartnerWithoutPermissionIsText) {
  RxSetup s;
  s.forward = 1;
  s.input = "#BIN#5#|00001\nabcde\x1a\n";
  Outcome o = receive(s);
  EXPECT_EQ(o.cont, '!');
  // The #BIN# line is stored with a space in front, so it no longer begins with the binary mark,
  // and the data follows as ordinary text.
  EXPECT_EQ(read_file("msg.txt"), "HEAD\r\n #BIN#5#|00001\r\nabcde\r\n");
}

TEST_F(TextRxTest, RLinesOfABoxForward) {
  RxSetup s;
  s.forward = 1;
  s.input =
      "R:241221/1200z @:DB0AAA.#BAY.DEU.EU $:OTHERBID\n"
      "R:241221/1100z @:DB0BBB.#NRW.DEU.EU [Origin box] LT:030\n"
      "From: DL1ABC @ DB0BBB\n"
      "To:   TECH @ WW\n"
      "Text\n\x1a\n";
  Outcome o = receive(s);
  // Comes from LT:030 in the second R: line. The lifetime below is the defswaplf value set in
  // receive().
  EXPECT_EQ(o.reqlife, 30);
  EXPECT_EQ(o.lifetime, 7);   // the R: line BID differs from the header's
  EXPECT_EQ(o.lines, 3);      // counted from the first line after the R: lines
  std::string swap = read_file("trace/swap.qxf") + read_file("swap.qxf");
  // The header's BID once, then the one of the R: line.
  const std::string tail = "~DB0XYZ $BID1->OTHERBID\r\n";
  // Guards the subtraction below, which would wrap around for a shorter text.
  ASSERT_GE(swap.size(), tail.size()) << swap;
  EXPECT_EQ(swap.substr(swap.size() - tail.size()), tail) << swap;
  // First and last position being equal means that the BID occurs once; the check before has shown
  // that it is there.
  EXPECT_EQ(swap.find("BID1"), swap.rfind("BID1")) << swap;
}

TEST_F(TextRxTest, OwnRLineIsALoop) {
  RxSetup s;
  s.forward = 1;
  s.header = "TECH < DL1ABC @WW $OWN1";
  // The R: line names this box's own call and the BID of the header, so the message has been here
  // before and nothing is kept.
  s.input = "R:241221/1200z @:N0CALL.#BAY.DEU.EU $:OWN1\nText\n\x1a\n";
  Outcome o = receive(s);
  EXPECT_EQ(o.size, 0);
}
