// File transfers of the real program over telnet: the sysop's AutoBIN and
// YAPP words in both directions with every byte value, checksums, resume and
// cancel, refused headers and blocks, the path rule of a network sysop, and
// a message's binary part uploaded during SEND and fetched with READ. The far
// end is the independent client of xfer_client.h.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "xfer_client.h"

using namespace qbtest;

namespace {

// Every value, the telnet specials next to each other, then random bytes.
std::string test_file(size_t n, unsigned seed) {
  // The explicit length of 11 is needed because the literal holds NUL bytes; without it the string
  // would end at the first one, after three characters.
  std::string s = std::string("\r\n\r\0\xff\xff\r\xff\0\n\r", 11);
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  // n must be at least 267, the 11 special bytes plus the 256 values. A smaller n would wrap the
  // unsigned subtraction and ask for a huge random part.
  s += random_bytes(n - s.size(), seed);
  return s;
}

// Binary mode keeps the bytes as given, and the stream is closed on return, so the box finds the
// complete file when the next command names it.
void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// The gtest parameter is the client's answer to telnet BINARY, so the same test body runs over
// both kinds of link. gtest builds a new fixture for every run, which gives each one its own box
// and home directory.
class Transfer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The file repeats a single letter, the same one that sysop() hands to login(), so the two
    // have to be changed together. It is in place before start_net_box() is called.
    write_file(box_.home() + "/passwd.qxf", "zzzzzzzzzz\r\n");
    port_ = start_net_box(box_, {"dl9sys", "dl1abc"}, "Sesam42");
  }
  // A sysop session over telnet; the parameter says whether the client
  // agrees to BINARY.
  void sysop(XferConn& c) {
    // Set ahead of login(), so that the choice already holds when the first negotiation bytes
    // arrive.
    c.agree_binary = GetParam();
    ASSERT_TRUE(login(c, port_, "dl9sys", "Sesam42", 'z')) << c.got;
  }
  std::string home(const std::string& rel) const { return box_.home() + "/" + rel; }
  BoxProcess box_;
  int port_ = 0;
};

// One file goes up with WBIN and comes back with RBIN on the same connection. The bytes are
// compared on disk and again after the download, and a plain command at the end shows that the box
// left binary mode.
TEST_P(Transfer, AutoBinUploadAndDownloadOf100kB) {
  XferConn c;
  sysop(c);
  std::string data = test_file(100 * 1024, 21);
  uint16_t crc = feed_crc(data);
  // The box prints the checksum with five digits, so 123 is expected as 00123. A 16-bit value has
  // at most five digits, and the buffer holds them with the closing NUL.
  char crcdec[8];
  std::snprintf(crcdec, sizeof crcdec, "%05u", crc);

  c.line("WBIN up.bin");
  // The header may only follow this text; sent earlier it could reach the box while it still reads
  // commands.
  ASSERT_TRUE(c.wait_text("Receiving AutoBIN file up.bin")) << c.got;
  // The header carries a DOS path different from the name in the command. The box reports its last
  // part, ORIG.BIN, but stores under up.bin, which the checks below confirm.
  ASSERT_TRUE(autobin_upload(c, "D:\\DOS\\ORIG.BIN", data, crc)) << c.got;
  ASSERT_TRUE(c.wait_text(std::string("BIN-RX OK (") + crcdec + "/")) << c.got.substr(c.got.size() - 300);
  ASSERT_TRUE(c.wait_text("Name sent: ORIG.BIN")) << c.got.substr(c.pos);
  EXPECT_TRUE(c.binary_offered);
  EXPECT_EQ(box_.file("up.bin"), data);
  EXPECT_FALSE(box_.exists("ORIG.BIN"));
  struct stat st{};
  ASSERT_EQ(::stat(home("up.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 946684800);   // 2000-01-01 00:00:00 from the header

  // The upload's replies are left behind here, so that the waits for the download cannot match
  // older text.
  c.skip_to_end();
  c.line("RBIN up.bin");
  BinHeader h;
  ASSERT_TRUE(read_bin_header(c, &h)) << c.got.substr(c.pos);
  EXPECT_EQ(h.length, static_cast<long>(data.size()));
  EXPECT_EQ(h.crc, crc);
  EXPECT_EQ(h.name, "up.bin");
  c.line("#OK#");
  std::string back;
  // Raw data has no end mark, so exactly the announced number of bytes is taken before text is
  // expected again.
  ASSERT_TRUE(c.take(data.size(), &back));
  // Comparing inside EXPECT_TRUE keeps a failure from printing 100 kB of raw bytes.
  EXPECT_TRUE(back == data) << "download differs";
  EXPECT_EQ(feed_crc(back), crc);
  ASSERT_TRUE(c.wait_text(std::string("BIN-TX OK (") + crcdec + "/")) << c.got.substr(c.pos);

  // After the transfer the link is a text link again: a command works.
  c.line("WHOAMI");
  EXPECT_TRUE(c.wait_text("You are (DL9SYS).")) << c.got.substr(c.pos);
}

// With a start offset the header describes only the part that is sent: of 3000 bytes from offset
// 1000, the length is 2000 and the checksum covers those 2000 bytes alone.
TEST_P(Transfer, AutoBinDownloadFromAStartOffsetAndRefusedByTheTerminal) {
  XferConn c;
  sysop(c);
  std::string data = test_file(3000, 5);
  write_file(home("f.bin"), data);
  c.line("RBIN f.bin 1000");
  BinHeader h;
  ASSERT_TRUE(read_bin_header(c, &h)) << c.got;
  EXPECT_EQ(h.length, 2000);
  EXPECT_EQ(h.crc, feed_crc(data.substr(1000)));
  c.line("#OK#");
  std::string back;
  ASSERT_TRUE(c.take(2000, &back));
  EXPECT_TRUE(back == data.substr(1000));
  ASSERT_TRUE(c.wait_text("BIN-TX OK (")) << c.got.substr(c.pos);

  c.line("RBIN f.bin");
  ASSERT_TRUE(read_bin_header(c, &h));
  // Whatever follows #NO# is the reason, which the box repeats in its message; it then returns to
  // the command prompt without sending data.
  c.line("#NO#not wanted");
  ASSERT_TRUE(c.wait_text("AutoBIN transfer refused: not wanted")) << c.got.substr(c.pos);
  c.line("WHOAMI");
  EXPECT_TRUE(c.wait_text("You are (DL9SYS).")) << c.got.substr(c.pos);
}

// One faulty start of an AutoBIN upload, with the reply it must cause.
struct BadHeader {
  const char* line;
  const char* answer;   // what the box says
  bool data_follows;    // the client sends 10 bytes after #OK#
};

TEST_P(Transfer, AutoBinBadHeadersAndDataLeaveTheTargetAlone) {
  XferConn c;
  sysop(c);
  write_file(home("keep.bin"), "old contents");
  // The first row is a valid header whose checksum does not fit the ten bytes sent later, so it
  // fails only after the data. The others fail at the header: a length far too large, a length of
  // zero, one that is no number, and a checksum above 65535, the largest 16-bit value. The last
  // row is no header at all and ends the upload.
  const BadHeader cases[] = {
      {"#BIN#10#|12345#$28210000#x", "CRC error, file discarded.", true},
      {"#BIN#99999999999#|1#x", "#NO#bad length", false},
      {"#BIN#0", "#NO#bad length", false},
      {"#BIN#abc", "#NO#bad length", false},
      {"#BIN#10#|99999#x", "#NO#bad CRC", false},
      {"hello there", "Nothing received, no file written.", false},
  };
  for (const BadHeader& b : cases) {
    SCOPED_TRACE(b.line);
    c.skip_to_end();
    c.line("WBIN keep.bin");
    ASSERT_TRUE(c.wait_text("Receiving AutoBIN file")) << c.got.substr(c.pos);
    c.send(std::string(b.line) + "\r");
    if (b.data_follows) {
      ASSERT_TRUE(c.wait_text("#OK#")) << c.got.substr(c.pos);
      // Ten bytes, exactly the length announced in the first row, so the box can finish the block
      // and compare the checksum.
      c.send("0123456789");
    }
    EXPECT_TRUE(c.wait_text(b.answer)) << c.got.substr(c.pos);
    // Checked after every row, since keep.bin is the target each time: a failed upload must not
    // even empty an existing file.
    EXPECT_EQ(box_.file("keep.bin"), "old contents");
  }
  c.line("WHOAMI");
  EXPECT_TRUE(c.wait_text("You are (DL9SYS).")) << c.got.substr(c.pos);
}

TEST_P(Transfer, YappBothWaysWithAndWithoutChecksums) {
  for (bool checksum : {false, true}) {
    SCOPED_TRACE(checksum ? "checksum mode" : "plain");
    XferConn c;
    sysop(c);
    // The size is 400 blocks of 256 bytes plus 37, so the last block is a short one. The two modes
    // use different contents and names, so neither run can pass on the other's file.
    std::string data = test_file(100 * 1024 + 37, checksum ? 7 : 8);
    std::string name = checksum ? "yc.bin" : "yp.bin";
    c.line("WYAPP " + name);
    ASSERT_TRUE(c.wait_text("Now waiting for YAPP-file " + name + "\r\n")) << c.got;
    YappUpload up;
    up.checksum = checksum;
    YappResult r = yapp_upload(c, "C:\\TMP\\SENT.BIN", data, up);
    ASSERT_TRUE(r.ok) << c.got.substr(c.pos > 200 ? c.pos - 200 : 0);
    // The box must use checksums exactly when the client offers them, and must not switch them on
    // by itself in the plain run.
    EXPECT_EQ(r.box_used_checksum, checksum);
    ASSERT_TRUE(c.wait_text("YAPP-RX OK (")) << c.got.substr(c.pos);
    EXPECT_EQ(box_.file(name), data);
    struct stat st{};
    ASSERT_EQ(::stat(home(name).c_str(), &st), 0);
    // The else belongs to this if even without braces, because gtest's macros are written to be
    // used as a single statement.
    if (checksum) EXPECT_EQ(st.st_mtime, 946684800);   // from the header's date
    else EXPECT_NE(st.st_mtime, 946684800);

    c.skip_to_end();
    c.line("RYAPP " + name);
    YappDownload down;
    down.checksum = checksum;
    YappReceived got = yapp_download(c, down);
    ASSERT_TRUE(got.ok) << c.got.substr(c.pos);
    EXPECT_EQ(got.name, name);
    EXPECT_EQ(got.size, static_cast<long>(data.size()));
    EXPECT_TRUE(got.had_date);
    EXPECT_TRUE(got.data == data);
    EXPECT_TRUE(c.wait_text("YAPP-TX OK (")) << c.got.substr(c.pos);
    c.line("WHOAMI");
    EXPECT_TRUE(c.wait_text("You are (DL9SYS).")) << c.got.substr(c.pos);
  }
}

// A cancelled upload leaves its data in a .part file beside the target. The next WYAPP of the same
// name continues from there, and the target appears only once the data is complete.
TEST_P(Transfer, YappUploadCancelledThenResumed) {
  XferConn c;
  sysop(c);
  std::string data = test_file(5000, 3);
  c.line("WYAPP r.bin");
  ASSERT_TRUE(c.wait_text("Now waiting for YAPP-file r.bin\r\n")) << c.got;
  YappUpload up;
  up.checksum = true;
  // Three blocks of 256 bytes arrive before the cancel, which gives the 768 bytes expected in
  // r.bin.part and later as the resume offset.
  up.cancel_after = 3;
  YappResult r = yapp_upload(c, "r.bin", data, up);
  EXPECT_TRUE(r.box_acked_cancel);
  ASSERT_TRUE(c.wait_text("YAPP reception aborted: user abort")) << c.got.substr(c.pos);
  EXPECT_FALSE(box_.exists("r.bin"));                        // never a damaged target
  EXPECT_EQ(box_.file("r.bin.part"), data.substr(0, 768));   // what arrived is kept aside

  c.skip_to_end();
  c.line("WYAPP r.bin");
  ASSERT_TRUE(c.wait_text("Partial data found in r.bin.part, the transfer resumes behind it.")) << c.got.substr(c.pos);
  ASSERT_TRUE(c.wait_text("Now waiting for YAPP-file r.bin\r\n")) << c.got.substr(c.pos);
  // A value of -1 switches the cancel off for the second attempt.
  up.cancel_after = -1;
  r = yapp_upload(c, "r.bin", data, up);
  ASSERT_TRUE(r.ok) << c.got.substr(c.pos);
  // The offset comes from the box, which takes it from the length of the .part file; the client is
  // handed the full data again.
  EXPECT_EQ(r.resumed_at, 768);
  EXPECT_TRUE(r.box_used_checksum);
  ASSERT_TRUE(c.wait_text("YAPP-RX OK")) << c.got.substr(c.pos);
  EXPECT_EQ(box_.file("r.bin"), data);
  EXPECT_FALSE(box_.exists("r.bin.part"));
}

TEST_P(Transfer, YappCorruptedBlockIsRefused) {
  XferConn c;
  sysop(c);
  std::string data = test_file(2000, 4);
  c.line("WYAPP bad.bin");
  ASSERT_TRUE(c.wait_text("Now waiting for YAPP-file bad.bin\r\n")) << c.got;
  YappUpload up;
  up.checksum = true;
  // Blocks are counted from 0, so blocks 0 and 1 are good and make up the 512 bytes that stay in
  // bad.bin.part.
  up.corrupt_block = 2;
  YappResult r = yapp_upload(c, "bad.bin", data, up);
  EXPECT_EQ(r.cancel_text, "Checksum error");
  ASSERT_TRUE(c.wait_text("YAPP reception aborted: checksum error")) << c.got.substr(c.pos);
  EXPECT_FALSE(box_.exists("bad.bin"));
  EXPECT_EQ(box_.file("bad.bin.part"), data.substr(0, 512));   // the good blocks only
  c.line("WHOAMI");
  EXPECT_TRUE(c.wait_text("You are (DL9SYS).")) << c.got.substr(c.pos);
}

// In a download the receiving client names the resume offset, so the box needs no .part file of
// its own here.
TEST_P(Transfer, YappDownloadCancelledThenResumed) {
  XferConn c;
  sysop(c);
  std::string data = test_file(3000, 9);
  write_file(home("d.bin"), data);
  c.line("RYAPP d.bin");
  YappDownload down;
  down.cancel_after = 2;
  YappReceived got = yapp_download(c, down);
  EXPECT_TRUE(got.box_acked_cancel);
  ASSERT_TRUE(c.wait_text("YAPP transmission aborted: enough")) << c.got.substr(c.pos);

  c.skip_to_end();
  c.line("RYAPP d.bin");
  down.cancel_after = -1;
  // 512 is the client's own choice of offset; the box must then send only the 2488 bytes behind
  // it, and got.data holds just that tail.
  down.resume_from = 512;
  down.checksum = true;
  got = yapp_download(c, down);
  ASSERT_TRUE(got.ok) << c.got.substr(c.pos);
  EXPECT_TRUE(got.data == data.substr(512));
  EXPECT_TRUE(c.wait_text("YAPP-TX OK")) << c.got.substr(c.pos);
}

// The packets are built by hand here, because the upload has to stop at the header: only the size
// field claims a huge file, and no data exists.
TEST_P(Transfer, YappUploadOfAFileAboveTheLimitIsRefused) {
  XferConn c;
  sysop(c);
  c.line("WYAPP big.bin");
  ASSERT_TRUE(c.wait_text("Now waiting for YAPP-file big.bin\r\n")) << c.got;
  c.send(two(0x05, 0x01));
  Packet p;
  // This is the answer to the opening SI packet. It has to be read first, so that the next packet
  // is the reply to the header.
  ASSERT_TRUE(read_packet(c, &p));
  // The name and the size each end in a NUL, hence the explicit length of 8 for "big.bin" with its
  // NUL. With 12 digits and the last NUL the body has 21 bytes, and that count goes into the
  // packet's second byte.
  std::string fields = std::string("big.bin\0", 8) + "999999999999" + std::string(1, '\0');
  c.send(two(0x01, static_cast<int>(fields.size())) + fields);
  ASSERT_TRUE(read_packet(c, &p));
  EXPECT_EQ(p.a, 0x18);   // CN
  // Searching backwards from position 0 tests for a prefix, so the box may add more words after
  // this text.
  EXPECT_EQ(p.body.rfind("File too large", 0), 0u) << p.body;
  // The client acknowledges the cancel, and the box's closing text is awaited only after that.
  c.send(two(0x06, 0x05));
  ASSERT_TRUE(c.wait_text("YAPP reception refused: file too large")) << c.got.substr(c.pos);
  EXPECT_FALSE(box_.exists("big.bin"));
}

TEST_P(Transfer, YappOntoAnExistingFileResumesBehindIt) {
  XferConn c;
  sysop(c);
  // The two contents differ from the first byte on after the common start, so the final comparison
  // shows which of them supplied the first 1000 bytes.
  std::string old = test_file(1000, 12), data = test_file(2500, 13);
  write_file(home("e.bin"), old);
  c.line("WYAPP e.bin");
  ASSERT_TRUE(c.wait_text("File exists, data will be appended without check.\r\n")) << c.got;
  ASSERT_TRUE(c.wait_text("Now waiting for YAPP-file e.bin\r\n")) << c.got;
  YappUpload up;
  up.checksum = true;
  YappResult r = yapp_upload(c, "e.bin", data, up);
  ASSERT_TRUE(r.ok) << c.got.substr(c.pos);
  EXPECT_EQ(r.resumed_at, 1000);   // 15 09 "R" 00 "1000" 00 "C" 00
  EXPECT_TRUE(r.box_used_checksum);
  ASSERT_TRUE(c.wait_text("YAPP-RX OK")) << c.got.substr(c.pos);
  // The box keeps its 1000 old bytes and adds bytes 1000 to 2499 of the new data, 2500 in all. The
  // old part is not compared with what the client holds.
  EXPECT_EQ(box_.file("e.bin"), old + data.substr(1000));

  // An empty file goes as SI, HD with size 0, EF and ET.
  write_file(home("empty.bin"), "");
  c.skip_to_end();
  c.line("RYAPP empty.bin");
  YappReceived got = yapp_download(c, YappDownload{});
  ASSERT_TRUE(got.ok) << c.got.substr(c.pos);
  EXPECT_EQ(got.size, 0);
  EXPECT_EQ(got.data, "");
  // AutoBIN does not send it.
  c.line("RBIN empty.bin");
  EXPECT_TRUE(c.wait_text("File empty.bin is empty or missing.")) << c.got.substr(c.pos);
}

// An external program leaves AutoBIN and YAPP result files; the box sends
// them to the user when it ends.
TEST_P(Transfer, ResultFilesOfAnExternalProgram) {
  std::string data = test_file(5000, 14);
  write_file(home("result.dat"), data);
  // The script takes the two output paths from the abinoutput and yappoutput lines of rundat.qxf.
  // Those lines end in CR LF, and without the tr the CR would become part of the file name. The
  // results have 5000 and 3000 bytes, so they cannot be mistaken for each other.
  write_file(home("mkres"),
             "#!/bin/sh\n"
             "abin=$(sed -n 's/^abinoutput *//p' rundat.qxf | tr -d '\\r')\n"
             "yapp=$(sed -n 's/^yappoutput *//p' rundat.qxf | tr -d '\\r')\n"
             "cp result.dat \"$abin\"\n"
             "head -c 3000 result.dat > \"$yapp\"\n"
             "echo results made\n");
  ::chmod(home("mkres").c_str(), 0755);
  write_file(home("runutil.qxf"), "; external programs\r\nMKRES mkres -C make result files\r\n");
  XferConn c;
  c.agree_binary = GetParam();
  // This is a login of an ordinary user, not through sysop(): result files are sent without sysop
  // rights.
  ASSERT_TRUE(login(c, port_, "dl1abc", "Sesam42")) << c.got;
  c.line("MKRES");
  ASSERT_TRUE(c.wait_text("results made")) << c.got.substr(c.pos);
  BinHeader h;
  ASSERT_TRUE(read_bin_header(c, &h)) << c.got.substr(c.pos);
  EXPECT_EQ(h.length, 5000);
  EXPECT_EQ(h.crc, feed_crc(data));
  c.line("#OK#");
  std::string back;
  ASSERT_TRUE(c.take(5000, &back));
  EXPECT_TRUE(back == data);
  // No command is sent between the two transfers; the box starts YAPP by itself once the AutoBIN
  // file is through.
  YappReceived got = yapp_download(c, YappDownload{});
  ASSERT_TRUE(got.ok) << c.got.substr(c.pos);
  EXPECT_TRUE(got.data == data.substr(0, 3000));
  EXPECT_TRUE(c.wait_text("YAPP-TX OK")) << c.got.substr(c.pos);
}

TEST_P(Transfer, TextFilesBothWays) {
  XferConn c;
  sysop(c);
  c.line("WTEXT notes.txt");
  ASSERT_TRUE(c.wait_text("Receiving TEXT file notes.txt")) << c.got;
  c.line("first line");
  c.line("second line");
  // The end mark closes the text and is not stored, as the file contents below show.
  c.line("/ex");
  ASSERT_TRUE(c.wait_text("File notes.txt stored.")) << c.got.substr(c.pos);
  EXPECT_EQ(box_.file("notes.txt"), "first line\r\nsecond line\r\n");
  c.line("RTEXT notes.txt");
  EXPECT_TRUE(c.wait_text("first line\r\nsecond line\r\n")) << c.got.substr(c.pos);
  c.line("WTEXT notes.txt");
  ASSERT_TRUE(c.wait_text("The file exists and will be replaced.")) << c.got.substr(c.pos);
  // Ctrl-Z (0x1a) ends the text too, even behind other characters on the line. The box keeps
  // "abc", drops the mark and ends the line with CR LF.
  c.line(std::string("abc\x1a"));
  ASSERT_TRUE(c.wait_text("File notes.txt stored.")) << c.got.substr(c.pos);
  EXPECT_EQ(box_.file("notes.txt"), "abc\r\n");
}

TEST_P(Transfer, NetworkSysopStaysBelowTheHomeDirectory) {
  XferConn c;
  sysop(c);
  ::mkdir(home("sub").c_str(), 0755);
  write_file(home("sub/ok.txt"), "inside\r\n");
  // The link's own path lies below the home directory but its target does not, so checking the
  // name alone would let it through.
  ASSERT_EQ(::symlink("/etc/hostname", home("sub/link").c_str()), 0);
  // The list mixes reading and writing commands with the ways out of the home directory: absolute
  // paths, leading "..", a ".." that climbs out only after entering sub, a symbolic link, and
  // backslashes used as separators.
  const char* refused[] = {"RTEXT /etc/passwd", "CAT ../../../../../../etc/passwd", "RBIN /etc/hostname",
                           "WBIN /tmp/quarbox-outside.bin", "WTEXT ../outside.txt", "WYAPP sub/../../x",
                           "RYAPP sub/link", "RPRG \\etc\\passwd"};
  for (const char* cmd : refused) {
    SCOPED_TRACE(cmd);
    c.skip_to_end();
    c.line(cmd);
    EXPECT_TRUE(c.wait_text("Path not allowed here")) << c.got.substr(c.pos);
  }
  // The refusal has to come before the target is opened, so no file may have been created there.
  EXPECT_NE(::access("/tmp/quarbox-outside.bin", F_OK), 0);
  c.line("RTEXT sub/ok.txt");
  EXPECT_TRUE(c.wait_text("inside\r\n")) << c.got.substr(c.pos);
  // A ".." is not refused as such; what counts is where the whole path ends up.
  c.line("RTEXT sub/../sub/ok.txt");
  EXPECT_TRUE(c.wait_text("inside\r\n")) << c.got.substr(c.pos);
}

TEST_P(Transfer, BinaryPartOfAMessageUploadedDuringSendAndReadBack) {
  XferConn c;
  c.agree_binary = GetParam();
  ASSERT_TRUE(login(c, port_, "dl1abc", "Sesam42")) << c.got;
  std::string data = test_file(100 * 1024, 11);
  uint16_t crc = feed_crc(data);
  char crcdec[8];
  std::snprintf(crcdec, sizeof crcdec, "%05u", crc);
  c.line("SP DL1ABC @ DB0TST");
  ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
  c.line("Binary test");
  ASSERT_TRUE(c.wait_text("Mail to DL1ABC @ DB0TST ")) << c.got;
  c.line("Here comes the file");
  // A header line inside the message text switches the box to binary reception. The checksum is
  // sent here without leading zeros, while the box's reply is compared with the five-digit form.
  c.send("#BIN#" + std::to_string(data.size()) + "#|" + std::to_string(crc) + "#$28210000#picture.jpg\r");
  ASSERT_TRUE(c.wait_text("#OK#")) << c.got.substr(c.pos);
  c.send(data);
  ASSERT_TRUE(c.wait_text(std::string("BIN-RX OK ") + crcdec)) << c.got.substr(c.pos);
  // The message is saved as soon as the binary part is complete; the client sends no end mark for
  // the text.
  ASSERT_TRUE(c.wait_text("saved.")) << c.got.substr(c.pos);

  c.skip_to_end();
  c.line("READ DL1ABC 1");
  ASSERT_TRUE(c.wait_text("Here comes the file")) << c.got.substr(c.pos);
  BinHeader h;
  ASSERT_TRUE(read_bin_header(c, &h)) << c.got.substr(c.pos);
  EXPECT_EQ(h.length, static_cast<long>(data.size()));
  EXPECT_EQ(h.crc, crc);
  std::string back;
  // Unlike after RBIN, no #OK# is sent here: the data follows the header directly.
  ASSERT_TRUE(c.take(data.size(), &back));
  EXPECT_TRUE(back == data) << "binary part differs";
  EXPECT_TRUE(c.wait_text(std::string("BIN-TX OK ") + crcdec)) << c.got.substr(c.pos);
}

// READ -S of a bulletin sends its whole stored file by AutoBIN.
TEST_P(Transfer, ReadWithSSendsTheBulletinFileByAutoBin) {
  XferConn c;
  sysop(c);
  c.line("SB TECH");
  ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
  c.line("Antenna notes");
  c.line("First line of the bulletin");
  c.line("/EX");
  ASSERT_TRUE(c.wait_text("saved.")) << c.got.substr(c.pos);
  // A board the box does not have yet is made below TMP.
  std::vector<std::string> files = messages_in(home("info/tmp/tech"));
  // Stops the test unless there is exactly one message, since files[0] is used next.
  ASSERT_EQ(files.size(), 1u) << c.got;
  std::string stored = box_.file("info/tmp/tech/" + files[0]);
  ASSERT_NE(stored.find("First line of the bulletin"), std::string::npos);

  c.skip_to_end();
  c.line("READ -S TECH 1");
  BinHeader h;
  ASSERT_TRUE(read_bin_header(c, &h)) << c.got.substr(c.pos);
  // Length and checksum are measured against the file on disk, not the typed lines, because the
  // stored form holds more than the client entered.
  EXPECT_EQ(h.length, static_cast<long>(stored.size()));
  EXPECT_EQ(h.crc, feed_crc(stored));
  c.line("#OK#");
  std::string back;
  ASSERT_TRUE(c.take(stored.size(), &back));
  EXPECT_TRUE(back == stored) << back;
  ASSERT_TRUE(c.wait_text("BIN-TX OK (")) << c.got.substr(c.pos);
}

// A box that may write no more than 16 bytes into a file while a text comes
// in (its file-size limit lowered from outside; it was started with the
// signal of that limit ignored, so a write past it just fails): the text is
// not stored, the old file stays, and the lines up to "/ex" are not taken for
// commands.
class TransferFileLimit : public Transfer {
 protected:
  void SetUp() override {
    // An ignored signal stays ignored across fork and exec, so this must come before
    // Transfer::SetUp() starts the box. A write past the limit then fails with an error instead of
    // ending the process.
    auto old = std::signal(SIGXFSZ, SIG_IGN);   // inherited by the box
    Transfer::SetUp();
    // The test program itself goes back to its former handling.
    std::signal(SIGXFSZ, old);
  }
};

TEST_P(TransferFileLimit, ATextThatCannotBeWrittenIsNotStored) {
  XferConn c;
  sysop(c);
  c.line("WTEXT notes.txt");
  ASSERT_TRUE(c.wait_text("Receiving TEXT file notes.txt")) << c.got;
  c.line("old line");
  c.line("/ex");
  ASSERT_TRUE(c.wait_text("File notes.txt stored.")) << c.got.substr(c.pos);
  c.line("WTEXT notes.txt");
  ASSERT_TRUE(c.wait_text("Receiving TEXT file notes.txt")) << c.got.substr(c.pos);
  // The limit is lowered only now, so the start of the box and the first upload run without it.
  ASSERT_TRUE(box_.limit_file_size(16));
  size_t from = c.pos;
  // Each line is longer than 30 characters, so the very first one already exceeds the 16 bytes
  // allowed.
  for (int i = 0; i < 40; ++i) c.line("a line of the new text, number " + std::to_string(i));
  // This line is a probe: if the box had gone back to reading commands after the failed write, it
  // would answer with the old file, and "old line" would show up in the output searched below.
  c.line("RTEXT notes.txt");
  c.line("/ex");
  // The result is only noted here, so that the limit is lifted before a failed check can end the
  // test.
  bool told = c.wait_text("Text could not be written, nothing stored.");
  ASSERT_TRUE(box_.limit_file_size(RLIM_INFINITY));
  ASSERT_TRUE(told) << c.got.substr(c.pos);
  EXPECT_EQ(c.got.substr(from, c.pos - from).find("old line"), std::string::npos) << c.got.substr(from);
  c.line("RTEXT notes.txt");
  ASSERT_TRUE(c.wait_text("old line")) << c.got.substr(c.pos);
  // First and last occurrence are the same, so the text came exactly once, from the first upload.
  EXPECT_EQ(c.got.find("File notes.txt stored.", 0), c.got.rfind("File notes.txt stored."));
  EXPECT_EQ(box_.file("notes.txt"), "old line\r\n");
}

// One value is enough, since the write limit has nothing to do with the client's answer to BINARY.
INSTANTIATE_TEST_SUITE_P(Telnet, TransferFileLimit, ::testing::Values(false));

INSTANTIATE_TEST_SUITE_P(Telnet, Transfer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           // The names replace the bare index in the test's full name, and gtest
                           // accepts only letters, digits and underscores there.
                           return i.param ? "ClientAgreesBinary" : "ClientSilent";
                         });

}  // namespace
