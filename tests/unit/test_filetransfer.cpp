// The transfer object's rules and the YAPP packet codec.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/box.h"
#include "core/session.h"
#include "transfer/transfer.h"

using namespace qb;

namespace {

// Appends value by value, so zero bytes stay in the string and values above 127 keep their bit
// pattern. Building from a C string would stop at the first zero.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

}  // namespace

TEST(TransferName, DisplayNameRule) {
  struct Case {
    std::string path, shown;
  };
  // The expected results are 50 characters long: 46 of the stem, the tilde and the 3-character
  // extension. Without an extension 49 characters and the tilde remain, and a 60-character
  // extension cannot fit, so longext is cut the same way. A name of exactly 50 characters stays
  // whole.
  const std::string n60 = std::string(56, 'a') + ".zip";   // 60 characters, 3-character extension
  const std::string n70 = std::string(70, 'b');
  const std::string longext = "x." + std::string(60, 'e');
  const Case cases[] = {
      {"short.txt", "short.txt"},
      {"dir/sub/short.txt", "dir/sub/short.txt"},
      {"/abs/file", "file"},
      {n60, std::string(46, 'a') + "~zip"},
      {"some/dir/" + n60, std::string(46, 'a') + "~zip"},
      {n70, std::string(49, 'b') + "~"},
      {std::string(50, 'c'), std::string(50, 'c')},
      {longext, longext.substr(0, 49) + "~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string shown = transfer_display_name(c.path);
    // The display name is the last part only.
    std::string expect = c.shown.substr(c.shown.rfind('/') == std::string::npos ? 0 : c.shown.rfind('/') + 1);
    EXPECT_EQ(shown, expect);
    EXPECT_LE(shown.size(), TRANSFER_DISPLAY_MAX);
  }
}

TEST(TransferName, SetNameFillsTheObject) {
  char dir[] = "/tmp/qbft.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string file = std::string(dir) + "/abc.bin";
  {
    // The inner block closes the stream, so all 9 bytes are on disk before set_name measures and
    // sums the file.
    std::ofstream f(file, std::ios::binary);
    f << "123456789";
  }
  FileTransfer t(TransferKind::AutoBin);
  // A backslash before the file name must come out as a slash, or the path comparison below fails.
  std::string dos = std::string(dir) + "\\abc.bin";
  t.set_name(dos.c_str());
  EXPECT_EQ(t.path, file);
  EXPECT_EQ(t.display, "abc.bin");
  EXPECT_EQ(t.directory, dir);
  EXPECT_TRUE(t.exists);
  EXPECT_EQ(t.length, 9);
  EXPECT_EQ(t.crc, 0xBEEF);   // feed CRC of "123456789"
  // The length is what remains after the offset: 9 - 6 = 3. An offset past the end gives 0, not a
  // negative count.
  t.set_offset(6);
  EXPECT_EQ(t.length, 3);
  t.set_offset(100);          // beyond the end: nothing left
  EXPECT_EQ(t.length, 0);
  t.set_name("");             // changes nothing
  EXPECT_EQ(t.path, file);
  FileTransfer m(TransferKind::Base);
  // Set before set_name, because that call computes the digest while it examines the file.
  m.checksum_flags = TX_MD5;
  m.set_name(file.c_str());
  EXPECT_EQ(m.md5_text, "25f9e794323b453885f5181f1b624d0b");
  EXPECT_EQ(m.md5[0], 0x25);
  FileTransfer none(TransferKind::Text);
  none.set_name((std::string(dir) + "/missing").c_str());
  EXPECT_FALSE(none.exists);
  EXPECT_EQ(none.length, 0);
  std::system((std::string("rm -rf ") + dir).c_str());
}

// The high word holds the date as year since 1980, month and day, the low word the time with
// seconds halved. In 0x1C7DA29C, 0x1C7D is 14, 3, 29, so 1994-03-29, and 0xA29C is 20, 20, 28, so
// 20:20:56.
TEST(TransferStamp, PackedDateAndTime) {
  EXPECT_EQ(dos_stamp(946684800), 0x28210000u);          // 2000-01-01 00:00:00
  EXPECT_EQ(dos_stamp_time(0x28210000u), 946684800);
  EXPECT_EQ(dos_stamp_time(0x1C7DA29Cu), 764972456);     // 1994-03-29 20:20:56
  EXPECT_EQ(dos_stamp(764972456), 0x1C7DA29Cu);
  EXPECT_EQ(dos_stamp(0), 0u);                           // before 1980
  // Fields out of range are not trusted.
  for (uint32_t bad : {0x28000000u, 0x281F0000u, 0x2821C000u, 0x2821077Eu, 0x28210780u, 0x28200000u}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(dos_stamp_time(bad), 0);
  }
}

TEST(YappCodec, ClassifiesEveryHead) {
  struct Case {
    int a, b;
    YappKind k;
  };
  // For heads 0x01, 0x02, 0x15 and 0x18 the second byte is a length and does not change the kind
  // in these rows. For 0x03 to 0x06 it selects the kind, and an unlisted value is unexpected.
  const Case cases[] = {
      {0x05, 0x01, YK_SI}, {0x05, 0x02, YK_RI}, {0x05, 0x03, YK_UNEXPECTED}, {0x06, 0x01, YK_RR},
      {0x06, 0x02, YK_RF}, {0x06, 0x03, YK_AF}, {0x06, 0x04, YK_AT},        {0x06, 0x05, YK_CA},
      {0x06, 0x06, YK_RT}, {0x06, 0x07, YK_UNEXPECTED}, {0x15, 0x00, YK_NAK}, {0x15, 0x09, YK_NAK},
      {0x01, 0x11, YK_HD}, {0x02, 0x00, YK_DT}, {0x02, 0x58, YK_DT},         {0x03, 0x01, YK_EF},
      {0x03, 0x02, YK_UNEXPECTED}, {0x04, 0x01, YK_ET}, {0x04, 0x00, YK_UNEXPECTED}, {0x18, 0x0E, YK_CN},
      {0x00, 0x00, YK_UNEXPECTED}, {'#', 'B', YK_UNEXPECTED}, {0x10, 0x05, YK_UNEXPECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a << " " << c.b);
    EXPECT_EQ(yapp_classify(uint8_t(c.a), uint8_t(c.b)), c.k);
  }
}

TEST(YappCodec, BuildsPackets) {
  struct Case {
    std::string built, expect;
  };
  const uint8_t hello[] = {'H', 'e', 'l', 'l', 'o'};
  uint8_t full[256];
  for (int i = 0; i < 256; ++i) full[i] = uint8_t(i);
  // A block of 256 bytes does not fit the length byte and is announced as 0.
  std::string full_dt = bytes({0x02, 0x00}) + std::string(reinterpret_cast<const char*>(full), 256);
  // Bodies contain zero bytes, so each literal needs an explicit length. They are split after \0
  // because a following digit would join the octal escape. The data checksum is the low byte of
  // the sum: Hello adds up to 500, 0x1F4, hence 0xF4.
  const Case cases[] = {
      {yapp_fixed(YK_SI), bytes({5, 1})},
      {yapp_fixed(YK_RR), bytes({6, 1})},
      {yapp_fixed(YK_RF), bytes({6, 2})},
      {yapp_fixed(YK_AF), bytes({6, 3})},
      {yapp_fixed(YK_AT), bytes({6, 4})},
      {yapp_fixed(YK_CA), bytes({6, 5})},
      {yapp_fixed(YK_RT), bytes({6, 6})},
      {yapp_fixed(YK_EF), bytes({3, 1})},
      {yapp_fixed(YK_ET), bytes({4, 1})},
      {yapp_fixed(YK_HD), ""},
      // The worked example: "A.TXT", 5 bytes, 1994-03-29 20:20:56.
      {yapp_header_packet("A.TXT", 5, true, 0x1C7DA29C), bytes({1, 0x11}) + std::string("A.TXT\0" "5\0" "1C7DA29C\0", 17)},
      {yapp_header_packet("A.TXT", 0, false, 0), bytes({1, 8}) + std::string("A.TXT\0" "0\0", 8)},
      {yapp_resume_packet(1000, true), bytes({0x15, 9}) + std::string("R\0" "1000\0" "C\0", 9)},
      {yapp_resume_packet(1000, false), bytes({0x15, 7}) + std::string("R\0" "1000\0", 7)},
      {yapp_resume_packet(3, false), bytes({0x15, 4, 0x52, 0, 0x33, 0})},
      {yapp_data_packet(hello, 5, true), bytes({2, 5, 'H', 'e', 'l', 'l', 'o', 0xF4})},
      {yapp_data_packet(hello, 5, false), bytes({2, 5, 'H', 'e', 'l', 'l', 'o'})},
      {yapp_data_packet(full, 256, false), full_dt},
      {yapp_data_packet(full, 256, true), full_dt + bytes({0x80})},   // 0+1+...+255 = 32640
      {yapp_text_packet(0x18, "Checksum error"), bytes({0x18, 14}) + "Checksum error"},
      {yapp_text_packet(0x15, ""), bytes({0x15, 0})},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].built, cases[i].expect);
  }
  // A name too long for the length byte is cut; the packet stays consistent.
  std::string hd = yapp_header_packet(std::string(400, 'n'), 123456, true, 0x28210000);
  // The length byte counts the body without the two head bytes. Size and stamp must survive the
  // cut, so only the name may give way.
  EXPECT_EQ(uint8_t(hd[1]), hd.size() - 2);
  YappHeader h = yapp_parse_header(hd.substr(2));
  EXPECT_TRUE(h.ok);
  EXPECT_EQ(h.size, 123456);
  EXPECT_TRUE(h.has_stamp);
  EXPECT_EQ(h.stamp, 0x28210000u);
  EXPECT_EQ(yapp_text_packet(0x18, std::string(300, 'x')).size(), 257u);
}

TEST(YappCodec, ParsesHeadersAndNakBodies) {
  struct HCase {
    std::string body;
    bool ok;
    std::string name;
    int64_t size;
    bool stamp;
    uint32_t value;
  };
  // Only a missing terminator after the name or size makes a header invalid. An unusable size
  // becomes -1 and an unusable stamp is dropped, while the rest is kept. The name comes back
  // exactly as received, since path rules are a separate step.
  const HCase headers[] = {
      {std::string("A.TXT\0" "5\0" "1C7DA29C\0", 17), true, "A.TXT", 5, true, 0x1C7DA29C},
      {std::string("A.TXT\0" "5\0", 8), true, "A.TXT", 5, false, 0},
      {std::string("..\\..\\etc\\passwd\0" "7\0", 19), true, "..\\..\\etc\\passwd", 7, false, 0},
      {std::string("x\0" "12a\0", 6), true, "x", -1, false, 0},
      {std::string("x\0" "9999999999999\0", 16), true, "x", -1, false, 0},
      {std::string("x\0" "1\0" "zz\0", 7), true, "x", 1, false, 0},
      {std::string("x\0" "1\0" "1c7da29c\0", 13), true, "x", 1, true, 0x1C7DA29C},
      {std::string("noterminator"), false, "", -1, false, 0},
      {std::string("x\0" "5", 3), false, "", -1, false, 0},
      {std::string(), false, "", -1, false, 0},
  };
  for (size_t i = 0; i < sizeof headers / sizeof headers[0]; ++i) {
    SCOPED_TRACE(i);
    YappHeader h = yapp_parse_header(headers[i].body);
    EXPECT_EQ(h.ok, headers[i].ok);
    if (!h.ok) continue;
    EXPECT_EQ(h.name, headers[i].name);
    EXPECT_EQ(h.size, headers[i].size);
    EXPECT_EQ(h.has_stamp, headers[i].stamp);
    EXPECT_EQ(h.stamp, headers[i].value);
  }
  struct NCase {
    std::string body;
    bool resume;
    int64_t offset;
    bool checksum;
  };
  // A resume request needs R and a terminated offset field; other text is an ordinary refusal. A
  // negative, empty or oversized offset still counts as a resume but reports -1, which keeps it
  // distinct from a valid restart at 0.
  const NCase naks[] = {
      {std::string("R\0" "512\0" "C\0", 8), true, 512, true},
      {std::string("R\0" "512\0", 6), true, 512, false},
      {std::string("R\0" "0\0", 4), true, 0, false},
      {std::string("R\0" "-5\0", 5), true, -1, false},
      {std::string("R\0" "\0", 3), true, -1, false},
      {std::string("R\0" "99999999999999\0", 17), true, -1, false},
      {"No room", false, -1, false},
      {"", false, -1, false},
      {std::string("R\0", 2), false, -1, false},
  };
  for (size_t i = 0; i < sizeof naks / sizeof naks[0]; ++i) {
    SCOPED_TRACE(i);
    YappResume r = yapp_parse_nak(naks[i].body);
    EXPECT_EQ(r.is_resume, naks[i].resume);
    if (!r.is_resume) continue;
    EXPECT_EQ(r.offset, naks[i].offset);
    EXPECT_EQ(r.checksum, naks[i].checksum);
  }
}

TEST(TransferPath, NetworkSessionsStayBelowTheHomeDirectory) {
  char dir[] = "/tmp/qbfp.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string old_home = home_dir;
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  // Both home_dir and the working directory are process-wide, so the old values are saved above
  // and put back at the end for later tests.
  home_dir = std::string(dir) + "/";
  ASSERT_EQ(chdir(dir), 0);
  ::mkdir("sub", 0755);
  // These links look as if they lie below home but lead out of it, so a check of the path text
  // alone would let them through.
  ASSERT_EQ(::symlink("/etc", "sub/etc"), 0);
  ASSERT_EQ(::symlink("/etc/hostname", "sub/host"), 0);
  SessionContext net;
  net.origin = Origin::Network;
  SessionContext radio;
  radio.origin = Origin::Radio;
  SessionContext console;
  console.origin = Origin::Console;
  struct Case {
    const char* path;
    bool allowed;
  };
  // The file itself need not exist, but its directory must. Dots are resolved first:
  // "./sub/../file" ends inside home, "sub/../../file" does not. "sub/.." is home itself and is
  // refused as well.
  const Case cases[] = {
      {"file.bin", true},        {"sub/file.bin", true},   {"./sub/../file", true},
      {"temp/x", false},         // a directory that does not exist
      {"/etc/passwd", false},    {"../file", false},       {"sub/../../file", false},
      {"sub/etc/passwd", false}, {"sub/host", false},      {"..", false},
      {"sub/..", false},         {"", false},              {"/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(transfer_path_allowed(net, c.path), c.allowed);
    EXPECT_EQ(transfer_path_allowed(radio, c.path), c.allowed);
  }
  std::string abs_inside = std::string(dir) + "/sub/x";
  EXPECT_TRUE(transfer_path_allowed(net, abs_inside));
  EXPECT_TRUE(transfer_path_allowed(console, "/etc/passwd"));
  EXPECT_TRUE(transfer_path_allowed(console, "../anything"));
  // Leaves the temporary directory before it is deleted, so the process does not end up in a
  // removed one.
  ASSERT_EQ(chdir(cwd), 0);
  home_dir = old_home;
  std::system((std::string("rm -rf ") + dir).c_str());
}
