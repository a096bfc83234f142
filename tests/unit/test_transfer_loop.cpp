// File transfers over the loopback link inside a real kernel with the link
// daemon: a radio station runs the sysop's file words against the
// independent AutoBIN and YAPP implementations of the test tree. A radio
// session is not the console, so the path rule holds as well.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <string>

#include "../e2e/xfer_protocol.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/timefmt.h"
#include "radio/loop.h"
#include "test_link_fixture.h"
#include "transfer/transfer.h"
#include "tests/unit/test_clock.h"

using namespace qb;
using qbtest::LinkTest;
using qbtest::wait_for;

namespace {

// The station's end of a loopback link, for the protocol helpers.
struct LoopPeer {
  int id = 0;
  std::string got;
  // Everything before pos has been consumed. The bytes stay in got, so a failing check can print
  // the unread rest with got.substr(pos).
  size_t pos = 0;
  void send(const std::string& d) { loop_write(id, d); }
  void line(const std::string& s) { send(s + "\r"); }
  // Waits until n unread bytes are there, then hands them out and moves pos. On a timeout it
  // returns false and consumes nothing. pos never passes the end of got, so the unsigned
  // subtraction cannot wrap.
  bool take(size_t n, std::string* out, int ms = 20000) {
    bool ok = wait_for([&] {
      got += loop_take(id);
      return got.size() - pos >= n;
    }, ms);
    if (!ok) return false;
    *out = got.substr(pos, n);
    pos += n;
    return true;
  }
  // Gives 0 to 255, or -1 on a timeout; without the cast a 0xFF byte could be mistaken for -1.
  int byte(int ms = 20000) {
    std::string b;
    return take(1, &b, ms) ? static_cast<uint8_t>(b[0]) : -1;
  }
  // Skips to just behind the next occurrence of t, dropping what stood before it. The search
  // starts again from pos at each poll, so a text that arrives in two pieces is still found. On a
  // timeout pos stays put.
  bool wait_text(const std::string& t, int ms = 20000) {
    size_t f = std::string::npos;
    bool ok = wait_for([&] {
      got += loop_take(id);
      f = got.find(t, pos);
      return f != std::string::npos;
    }, ms);
    if (ok) pos = f + t.size();
    return ok;
  }
};

// The session of every connection: "<WORD> <args>" runs a file word,
// "bye" ends; each word is answered with "done".
void transfer_session(char*) {
  SessionContext* s = current->session;
  char line[300];
  for (;;) {
    read_line(line, 256, 1);
    // A lost link has to end the loop here, or the contents of line would be taken as another
    // word.
    if (link_lost()) return;
    std::string l = line;
    if (l == "bye") {
      link_disconnect(1);
      return;
    }
    size_t blank = l.find(' ');
    // "WYAPP y.bin" has its blank at 5, giving the word "WYAPP" and the args "y.bin". Without a
    // blank the whole line is the word and args stays empty.
    std::string word = l.substr(0, blank), args = blank == std::string::npos ? "" : l.substr(blank + 1);
    struct {
      const char* name;
      TransferWord w;
    } const words[] = {{"RTEXT", TransferWord::SendText}, {"WTEXT", TransferWord::ReceiveText},
                       {"RBIN", TransferWord::SendBin},   {"WBIN", TransferWord::ReceiveBin},
                       {"RYAPP", TransferWord::SendYapp}, {"WYAPP", TransferWord::ReceiveYapp}};
    for (const auto& w : words)
      if (word == w.name) transfer_word(*s, w.w, args.c_str());
    // Sent after a failed transfer or an unknown word too, so the tests can wait for it as the
    // sign that the session is ready for the next line.
    putf("done\n");
    flush_output();
  }
}

// Starts with line ends, a NUL and 0xFF bytes, then each byte value once, so that a translation or
// cut on the way shows up. These take 7 + 256 = 263 bytes, and n must not be smaller, or the
// unsigned subtraction wraps. The explicit 7 keeps the NUL from ending the literal.
std::string test_data(size_t n, unsigned seed) {
  std::string s = std::string("\r\n\r\0\xff\xff\r", 7);
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s + qbtest::random_bytes(n - s.size(), seed);
}

// A file that cannot be opened reads as empty, so tests that care whether it exists use access()
// as well.
std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class TransferLoop : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    loop_enable();
    qbtest::use_session(transfer_session);
  }
  // Connects a station and runs the body with its end of the link.
  void with_station(const std::function<void(LoopPeer&)>& body) {
    // Opens the link, waits until it is connected and runs the body. A failed ASSERT in the body
    // returns only from the body, so "bye" still goes out and the session can end before the box
    // is left.
    run_box({"DB0BOX"}, [&] {
      LoopPeer p;
      p.id = loop_open("DL9SYS", "DB0BOX");
      ASSERT_TRUE(wait_for([&] { return loop_state(p.id) == LS_CONNECTED; }));
      body(p);
      p.line("bye");
      wait_for([&] { return loop_state(p.id) != LS_CONNECTED; });
    });
  }
};

TEST_F(TransferLoop, AutoBinBothWaysWith100kB) {
  std::string data = test_data(100 * 1024, 1);
  uint16_t crc = qbtest::feed_crc(data);
  char crcdec[8];
  // The box reports the CRC as five decimal digits with leading zeros, so 42 would read "00042"; a
  // 16-bit value never needs more than five.
  std::snprintf(crcdec, sizeof crcdec, "%05u", crc);
  with_station([&](LoopPeer& p) {
    p.line("WBIN in.bin");
    ASSERT_TRUE(p.wait_text("Receiving AutoBIN file in.bin")) << p.got;
    ASSERT_TRUE(qbtest::autobin_upload(p, "in.bin", data, crc)) << p.got;
    ASSERT_TRUE(p.wait_text(std::string("BIN-RX OK (") + crcdec + "/")) << p.got.substr(p.pos);
    // The word has to be finished before the file is read and the next word is sent.
    ASSERT_TRUE(p.wait_text("done"));
    EXPECT_TRUE(read_file("in.bin") == data);

    p.line("RBIN in.bin");
    qbtest::BinHeader h;
    ASSERT_TRUE(qbtest::read_bin_header(p, &h)) << p.got.substr(p.pos);
    EXPECT_EQ(h.length, static_cast<long>(data.size()));
    EXPECT_EQ(h.crc, crc);
    // The data follows only after this answer to the header.
    p.line("#OK#");
    std::string back;
    ASSERT_TRUE(p.take(data.size(), &back));
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(p.wait_text(std::string("BIN-TX OK (") + crcdec + "/")) << p.got.substr(p.pos);
  });
}

TEST_F(TransferLoop, YappBothWaysWithAndWithoutChecksums) {
  with_station([&](LoopPeer& p) {
    for (bool checksum : {false, true}) {
      SCOPED_TRACE(checksum);
      // 100 * 1024 + 3 is 400 blocks of 256 bytes and a last one of 3, so a short final block is
      // covered. The seeds differ, so the file of the first round cannot pass for that of the
      // second.
      std::string data = test_data(100 * 1024 + 3, checksum ? 2 : 3);
      p.line("WYAPP y.bin");
      ASSERT_TRUE(p.wait_text("Now waiting for YAPP-file y.bin\r")) << p.got.substr(p.pos);
      qbtest::YappUpload up;
      up.checksum = checksum;
      qbtest::YappResult r = qbtest::yapp_upload(p, "y.bin", data, up);
      ASSERT_TRUE(r.ok) << p.got.substr(p.pos);
      EXPECT_EQ(r.box_used_checksum, checksum);
      ASSERT_TRUE(p.wait_text("YAPP-RX OK (")) << p.got.substr(p.pos);
      ASSERT_TRUE(p.wait_text("done"));
      EXPECT_TRUE(read_file("y.bin") == data);

      p.line("RYAPP y.bin");
      qbtest::YappDownload down;
      down.checksum = checksum;
      qbtest::YappReceived got = qbtest::yapp_download(p, down);
      ASSERT_TRUE(got.ok) << p.got.substr(p.pos);
      EXPECT_TRUE(got.data == data);
      EXPECT_TRUE(p.wait_text("YAPP-TX OK (")) << p.got.substr(p.pos);
      ASSERT_TRUE(p.wait_text("done"));
      // Lets the second round start without a finished y.bin.
      fdelete("y.bin");
    }
  });
}

TEST_F(TransferLoop, YappCancelResumeAndCorruptedBlock) {
  std::string data = test_data(4000, 4);
  with_station([&](LoopPeer& p) {
    p.line("WYAPP c.bin");
    ASSERT_TRUE(p.wait_text("Now waiting for YAPP-file c.bin\r"));
    qbtest::YappUpload up;
    up.checksum = true;
    up.cancel_after = 2;
    qbtest::YappResult r = qbtest::yapp_upload(p, "c.bin", data, up);
    EXPECT_TRUE(r.box_acked_cancel);
    ASSERT_TRUE(p.wait_text("done"));
    EXPECT_EQ(fsize("c.bin"), 0);
    // Two blocks of 256 bytes had arrived before the cancel. They wait in the .part file, while
    // the real name does not appear.
    EXPECT_EQ(read_file("c.bin.part"), data.substr(0, 512));

    // A corrupted block in the resumed transfer: refused, the good blocks kept.
    p.line("WYAPP c.bin");
    ASSERT_TRUE(p.wait_text("Now waiting for YAPP-file c.bin\r"));
    // The same settings object is used again, so the cancel must be switched off before the
    // corruption is tried.
    up.cancel_after = -1;
    up.corrupt_block = 1;
    r = qbtest::yapp_upload(p, "c.bin", data, up);
    EXPECT_EQ(r.resumed_at, 512);
    EXPECT_EQ(r.cancel_text, "Checksum error");
    ASSERT_TRUE(p.wait_text("done"));
    // Block numbers count from the resume point: block 0 is good and brings 512 to 768, block 1 is
    // the corrupted one and is not kept.
    EXPECT_EQ(read_file("c.bin.part"), data.substr(0, 768));

    p.line("WYAPP c.bin");
    ASSERT_TRUE(p.wait_text("Now waiting for YAPP-file c.bin\r"));
    up.corrupt_block = -1;
    r = qbtest::yapp_upload(p, "c.bin", data, up);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.resumed_at, 768);
    ASSERT_TRUE(p.wait_text("done"));
    EXPECT_TRUE(read_file("c.bin") == data);
    // Completing the transfer leaves no .part file from which a later upload could resume.
    EXPECT_EQ(::access("c.bin.part", F_OK), -1);
  });
}

// A text whose temporary file cannot be written (here: over the file-size
// limit) is not stored: the target keeps its old content and the session says
// so instead of "stored", and the lines up to "/ex" are still taken as text.
TEST_F(TransferLoop, ATextThatCannotBeWrittenLeavesTheTargetAlone) {
  with_station([&](LoopPeer& p) {
    p.line("WTEXT notes.txt");
    ASSERT_TRUE(p.wait_text("Receiving TEXT file notes.txt"));
    p.line("old");
    p.line("/ex");
    ASSERT_TRUE(p.wait_text("File notes.txt stored.")) << p.got.substr(p.pos);
    ASSERT_TRUE(p.wait_text("done"));
    ASSERT_EQ(read_file("notes.txt"), "old\r\n");

    p.line("WTEXT notes.txt");
    ASSERT_TRUE(p.wait_text("Receiving TEXT file notes.txt"));
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again afterwards. The first new line
    // alone is longer than 16 bytes.
    small.rlim_cur = 16;
    // By default this signal ends the process; when it is ignored, the write over the limit fails
    // with an error instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 40; ++i) p.line("a line of the new text, number " + std::to_string(i));
    p.line("RTEXT notes.txt");   // text as well, not a word
    p.line("/ex");
    // The result is kept, not asserted at once, because the limit and the signal handler hold for
    // the whole process and must be put back even if the text never came.
    bool told = p.wait_text("nothing stored.");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(told) << p.got.substr(p.pos);
    EXPECT_EQ(p.got.find("File notes.txt stored.", p.pos), std::string::npos);
    ASSERT_TRUE(p.wait_text("done"));
    // The unread rest must not hold the old content, which RTEXT would have sent had it been taken
    // as a word.
    EXPECT_EQ(p.got.find("old", p.pos), std::string::npos) << p.got.substr(p.pos);
    EXPECT_EQ(read_file("notes.txt"), "old\r\n");
  });
}

// The clock of the idle test: the real one plus a step the test sets.
int64_t clock_step = 0;
int64_t stepped_clock() { return static_cast<int64_t>(::time(nullptr)) + clock_step; }

TEST_F(TransferLoop, AnIdleTransferEndsAtTheIdleTimeout) {
  unsigned saved = params.usrtimeout;
  clock_step = 0;
  qbtest::use_clock(stepped_clock);
  // Follows the change of clock, so that no state from the previous clock is carried into this
  // test.
  reset_clock_state();
  std::string data = test_data(1000, 6);
  with_station([&](LoopPeer& p) {
    params.usrtimeout = 1;
    p.line("WYAPP idle.bin");
    ASSERT_TRUE(p.wait_text("Now waiting for YAPP-file idle.bin\r"));
    p.send(qbtest::two(0x05, 0x01));
    qbtest::Packet k;
    ASSERT_TRUE(qbtest::read_packet(p, &k));
    // The literals are split because "\01000" would be read as an octal escape. The NULs count as
    // well: 9 + 5 + 9 = 23 bytes.
    std::string fields = std::string("idle.bin\0" "1000\0" "28210000\0", 23);
    p.send(qbtest::two(0x01, static_cast<int>(fields.size())) + fields);
    ASSERT_TRUE(qbtest::read_packet(p, &k));
    ASSERT_EQ(k.b, 0x06);   // checksum mode
    unsigned sum = 0;
    for (int i = 0; i < 256; ++i) sum += static_cast<uint8_t>(data[size_t(i)]);
    // A length byte of 0 announces 256 data bytes; the low eight bits of their sum follow as the
    // checksum.
    p.send(qbtest::two(0x02, 0) + data.substr(0, 256) + std::string(1, static_cast<char>(sum & 0xFF)));
    // The box must have taken the block before the clock jumps, or the block would count as fresh
    // input after the jump.
    sleep_ms(500);
    clock_step = 120;   // the sender went quiet for two minutes
    EXPECT_TRUE(p.wait_text("YAPP reception broken: no input for 1 min")) << p.got.substr(p.pos);
    ASSERT_TRUE(p.wait_text("done"));
    EXPECT_EQ(::access("idle.bin", F_OK), -1);
    // The one complete block is kept, as after a cancel.
    EXPECT_EQ(read_file("idle.bin.part"), data.substr(0, 256));

    p.line("WBIN idle2.bin");
    ASSERT_TRUE(p.wait_text("Receiving AutoBIN file idle2.bin"));
    p.send("#BIN#1000#|1\r");
    ASSERT_TRUE(p.wait_text("#OK#"));
    p.send(data.substr(0, 10));
    sleep_ms(500);
    // Another 120 seconds on top of the first step, again beyond the limit of one minute. The step
    // only grows while the station is connected, so the clock does not run backwards between the
    // two transfers.
    clock_step = 240;
    EXPECT_TRUE(p.wait_text("broken after 10 of 1000 bytes (no input for 1 min)")) << p.got.substr(p.pos);
    ASSERT_TRUE(p.wait_text("done"));
    EXPECT_EQ(::access("idle2.bin", F_OK), -1);
  });
  // These lines stand outside the body, so a failed ASSERT in there does not leave the stepped
  // clock or the short timeout to the next test.
  qbtest::use_system_clock();
  reset_clock_state();   // the real clock again, without smoothing the step back
  params.usrtimeout = saved;
}

TEST_F(TransferLoop, RadioSysopStaysBelowTheHomeDirectory) {
  with_station([&](LoopPeer& p) {
    // Three absolute paths and one that climbs with "..", spread over sending and receiving words.
    // The refusal comes before any protocol exchange, so the station only has to read text.
    for (const char* cmd : {"RTEXT /etc/passwd", "WBIN ../x.bin", "RYAPP /etc/hostname", "WYAPP /tmp/x"}) {
      SCOPED_TRACE(cmd);
      p.line(cmd);
      EXPECT_TRUE(p.wait_text("Path not allowed here")) << p.got.substr(p.pos);
      ASSERT_TRUE(p.wait_text("done"));
    }
  });
}

}  // namespace
