// A partner box that logs in and offers F in its identifier forwards in
// batches: its proposal blocks get one answer letter per message (a BID the
// box has already seen is refused with "-"), the accepted messages follow as
// plain text ending in Ctrl-Z or, with B1, compressed in framed blocks, and
// the box stores them. A proposal block with a wrong checksum and a
// compressed transfer with a wrong end checksum end the exchange with their
// error texts, and nothing is stored from them. The test plays the partner
// with its own framing, CRC and the independent reference coder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fbb_partner.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

using qbtest::b1_transfer;

std::string checksum_line(const std::vector<std::string>& lines, int off_by = 0) {
  return qbtest::fbb_checksum_line(lines, off_by);
}

class FbbForward : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream tree(box_.home() + "/bulletin.qxf");
    tree << "; boards\r\n;\r\ntech       30   1\r\n";
    tree.close();
    std::ofstream fwd(box_.home() + "/fwd.qxf");
    fwd << "DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR\r\n WW\r\n";
    fwd.close();
    port_ = qbtest::start_net_box(box_, {"db0par"}, "Sesam42", "fwdtrace 1\r\n");
  }
  // Logs in as the partner and exchanges identifiers.
  void partner(Conn& p, const std::string& sid) {
    ASSERT_TRUE(p.open(port_));
    ASSERT_TRUE(p.wait_text("login: ")) << p.got;
    p.line("db0par");
    ASSERT_TRUE(p.wait_text("password: ")) << p.got;
    p.line("Sesam42");
    ASSERT_TRUE(p.wait_text("[Quarbox-1.06b51-AB1D1FHMRW$]\r\n")) << p.got;
    ASSERT_TRUE(p.wait_text(">\r\n")) << p.got;
    p.line(sid);
  }
  // Sends a proposal block and waits for the answer line.
  std::string propose(Conn& p, const std::vector<std::string>& lines) {
    for (const auto& l : lines) p.line(l);
    size_t from = p.got.size();
    p.line(checksum_line(lines));
    for (int i = 0; i < 150; i++) {
      size_t fs = p.got.find("FS ", from);
      if (fs != std::string::npos && p.got.find('\r', fs) != std::string::npos)
        return p.got.substr(fs, p.got.find('\r', fs) - fs);
      if (!p.wait_text("\x01never\x01", 100) && p.closed) break;
    }
    return "<no answer> " + p.got.substr(from);
  }
  std::string stored(const std::string& dir, const std::string& text) {
    for (const auto& m : qbtest::messages_in(box_.home() + "/" + dir)) {
      std::string t = box_.file(dir + "/" + m);
      if (t.find(text) != std::string::npos) return t;
    }
    return "";
  }
  std::string logs() { return box_.file("trace/syslog.qxf") + box_.output(); }
  BoxProcess box_;
  int port_ = 0;
};

TEST_F(FbbForward, PlainBatchStoredAndDuplicateRefused) {
  Conn p;
  partner(p, "[FBB-7.0.11-AFHM$]");
  ASSERT_EQ(propose(p, {"FB P DB0XYZ DB0TST DL9ME 7001_DB0XYZ 120", "FB B DB0XYZ WW TECH 7002_DB0XYZ 90"}),
            "FS ++");
  p.line("Personal by FBB");
  p.line("R:261224/1200z @:DB0XYZ.#HH.DEU.EU");
  p.line("");
  p.line("First text line of the personal mail");
  p.line("\x1a");
  p.line("Bulletin by FBB");
  p.line("Body of the bulletin");
  p.line("\x1a");
  // Nothing queued for the partner: the box has no proposals.
  ASSERT_TRUE(p.wait_text("FF\r\n")) << p.got;
  // The same BID again, beside a new one; a message to SYSOP goes to the sysop.
  ASSERT_EQ(propose(p, {"FB B DB0XYZ WW TECH 7002_DB0XYZ 90", "FB P DB0XYZ DB0TST SYSOP 7003_DB0XYZ 40"}), "FS -+");
  p.line("For the sysop");
  p.line("Sysop text");
  p.line("\x1a");
  ASSERT_TRUE(p.wait_text("FF\r\n", 15000, 2)) << p.got;
  p.line("FQ");
  p.wait_closed(15000);

  std::string personal = stored("user/dl9me", "First text line of the personal mail");
  ASSERT_FALSE(personal.empty()) << logs();
  EXPECT_NE(personal.find("Personal by FBB"), std::string::npos) << personal;
  EXPECT_NE(personal.find("$7001_DB0XYZ"), std::string::npos) << personal;
  std::string bulletin = stored("info/tech", "Body of the bulletin");
  ASSERT_FALSE(bulletin.empty()) << logs();
  EXPECT_EQ(qbtest::messages_in(box_.home() + "/info/tech").size(), 1u);
  EXPECT_FALSE(stored("user/dl9sys", "Sysop text").empty()) << logs();
  std::string t = box_.file("trace/t_db0par.qxf");
  EXPECT_NE(t.find("R FB P DB0XYZ DB0TST DL9ME 7001_DB0XYZ 120"), std::string::npos) << t;
  EXPECT_NE(t.find("S FS ++"), std::string::npos) << t;
}

TEST_F(FbbForward, CompressedB1MessagesStored) {
  Conn p;
  partner(p, "[FBB-7.0.11-AB1FHMRX$]");
  std::string body;
  for (int i = 0; i < 60; i++) body += "Line " + std::to_string(i) + " of a compressed mail, with repeats repeats.\r\n";
  body += std::string("\xff\xfe high bytes \xff\r\n");
  ASSERT_EQ(propose(p, {"FA P DB0XYZ DB0TST DL9ME 7101_DB0XYZ " + std::to_string(body.size()),
                        "FA B DB0XYZ WW TECH 7102_DB0XYZ 40"}),
            "FS ++");
  std::string wire = b1_transfer("Compressed personal", body) +
                     b1_transfer("Compressed bulletin", "Short bulletin text\r\n");
  ASSERT_EQ(::send(p.fd, wire.data(), wire.size(), MSG_NOSIGNAL), ssize_t(wire.size()));
  ASSERT_TRUE(p.wait_text("FF\r\n")) << p.got;
  // A duplicate is refused; a new one whose end checksum is wrong is not stored.
  ASSERT_EQ(propose(p, {"FA P DB0XYZ DB0TST DL9ME 7101_DB0XYZ 100", "FA P DB0XYZ DB0TST DL9ME 7103_DB0XYZ 30"}),
            "FS -+");
  wire = b1_transfer("Broken one", "This must not be stored\r\n", 1);
  ::send(p.fd, wire.data(), wire.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(p.wait_text("*** file checksum error")) << p.got;
  ASSERT_TRUE(p.wait_text("*** FBB forwarding error")) << p.got;
  p.wait_closed(15000);

  std::string personal = stored("user/dl9me", "Line 59 of a compressed mail");
  ASSERT_FALSE(personal.empty()) << logs();
  EXPECT_NE(personal.find("Compressed personal"), std::string::npos);
  EXPECT_NE(personal.find("Line 0 of a compressed mail"), std::string::npos);
  EXPECT_NE(personal.find("\xff\xfe high bytes \xff"), std::string::npos);
  EXPECT_FALSE(stored("info/tech", "Short bulletin text").empty()) << logs();
  EXPECT_TRUE(stored("user/dl9me", "This must not be stored").empty());
  EXPECT_EQ(qbtest::messages_in(box_.home() + "/user/dl9me").size(), 1u);
}

// A message of the batch that the store cannot keep ends the exchange with
// an error before the box's next block, which the partner would take as
// the answer that its messages arrived; the messages before it are stored.
// Offered again once the store works, the stored one is refused as known
// and the other one is taken. Here the index of the addressee's board
// cannot be written (a directory stands in its place).
TEST_F(FbbForward, AMessageThatCannotBeStoredEndsTheExchangeUnanswered) {
  struct Case {
    const char* name;
    const char* sid;
    const char* command;
    bool compressed;
    const char* blocked;   // the addressee whose board cannot take mail
  } cases[] = {
      {"plain", "[FBB-7.0.11-AFHM$]", "FB", false, "dl8me"},
      {"compressed B1", "[FBB-7.0.11-AB1FHMRX$]", "FA", true, "dl9me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first_text = std::string("Arrives first, ") + c.name + "\r\n";
    std::string second_text = std::string("Must not get lost, ") + c.name + "\r\n";
    std::string bid1 = std::string(c.compressed ? "82" : "81") + "01_DB0XYZ";
    std::string bid2 = std::string(c.compressed ? "82" : "81") + "02_DB0XYZ";
    std::string blocked_dir = box_.home() + "/user/" + c.blocked;
    ::mkdir((box_.home() + "/user").c_str(), 0755);
    ASSERT_EQ(::mkdir(blocked_dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((blocked_dir + "/list.qxf").c_str(), 0755), 0);
    std::string to = c.blocked;
    for (char& ch : to) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    std::vector<std::string> block = {
        std::string(c.command) + " P DB0XYZ DB0TST DL7OK " + bid1 + " " + std::to_string(first_text.size()),
        std::string(c.command) + " P DB0XYZ DB0TST " + to + " " + bid2 + " " + std::to_string(second_text.size())};
    auto send_message = [&](Conn& p, const std::string& title, const std::string& text) {
      if (c.compressed) {
        std::string wire = b1_transfer(title, text);
        ASSERT_EQ(::send(p.fd, wire.data(), wire.size(), MSG_NOSIGNAL), ssize_t(wire.size()));
      } else {
        p.line(title);
        p.line(text.substr(0, text.size() - 2));
        p.line("\x1a");
      }
    };
    {
      Conn p;
      partner(p, c.sid);
      ASSERT_EQ(propose(p, block), "FS ++");
      size_t after = p.got.size();
      send_message(p, "First", first_text);
      send_message(p, "Second", second_text);
      ASSERT_TRUE(p.wait_text("*** FBB forwarding error")) << p.got.substr(after);
      EXPECT_TRUE(p.wait_closed(15000));
      EXPECT_EQ(p.got.find("FF", after), std::string::npos) << p.got.substr(after);
      EXPECT_EQ(p.got.find("FQ", after), std::string::npos) << p.got.substr(after);
    }
    EXPECT_FALSE(stored("user/dl7ok", first_text.substr(0, first_text.size() - 2)).empty()) << logs();
    EXPECT_TRUE(qbtest::messages_in(blocked_dir).empty());
    ASSERT_EQ(::rmdir((blocked_dir + "/list.qxf").c_str()), 0);
    {
      Conn p;
      partner(p, c.sid);
      ASSERT_EQ(propose(p, block), "FS -+");
      send_message(p, "Second", second_text);
      ASSERT_TRUE(p.wait_text("FF\r\n")) << p.got;
      p.line("FQ");
      p.wait_closed(15000);
    }
    EXPECT_FALSE(stored("user/" + std::string(c.blocked), second_text.substr(0, second_text.size() - 2)).empty())
        << logs();
    EXPECT_EQ(qbtest::messages_in(box_.home() + "/user/dl7ok").size(), c.compressed ? 2u : 1u);
  }
}

TEST_F(FbbForward, ProposalBlockErrorsEndTheExchange) {
  struct Case {
    std::vector<std::string> lines;
    std::string checksum;   // empty: the right one
    const char* error;
  } cases[] = {
      {{"FB P DB0XYZ DB0TST DL9ME 7201_DB0XYZ 100"}, "bad", "*** proposal checksum error"},
      {{}, "F> 00", "*** empty proposal"},
      {{"FB P A B C 1_A 1", "FB P A B C 2_A 1", "FB P A B C 3_A 1", "FB P A B C 4_A 1", "FB P A B C 5_A 1",
        "FB P A B C 6_A 1"},
       "",
       "*** too many lines in proposal"},
  };
  for (const Case& c : cases) {
    Conn p;
    partner(p, "[FBB-7.0.11-AFHM$]");
    for (const auto& l : c.lines) p.line(l);
    if (c.checksum == "bad") {
      p.line(checksum_line(c.lines, 1));
    } else if (!c.checksum.empty()) {
      p.line(c.checksum);
    } else {
      p.line(checksum_line(c.lines));
    }
    EXPECT_TRUE(p.wait_text(c.error)) << c.error << "\n" << p.got;
    EXPECT_TRUE(p.wait_text("*** FBB forwarding error")) << p.got;
    p.wait_closed(15000);
  }
  EXPECT_TRUE(qbtest::messages_in(box_.home() + "/user/dl9me").empty());
}

// Every way a compressed transfer can be wrong ends the exchange with its
// own text; nothing is stored from it, and a fragment stays only where a
// B1 transfer could be resumed (a bad block).
TEST_F(FbbForward, TransferErrorsEndTheExchangeAndStoreNothing) {
  ASSERT_EQ(qbtest::crc_thp("123456789"), 0xBEEF);
  const std::string plain = "Text that must not be stored\r\n";
  const std::string packed = qbtest::lzhuf_encode(plain);
  const std::string stream = qbtest::b1_stream(packed);
  const std::string title = "Broken transfer";
  using qbtest::FbbFrames;
  struct Case {
    const char* name;
    const char* sid;
    std::string wire;
    const char* error;
    bool fragment_stays;
  };
  std::vector<Case> cases;
  {
    FbbFrames f;   // a data block where the header should be
    f.block(packed);
    cases.push_back({"no header", "[FBB-7.0.11-ABFHM$]", f.wire, "*** not recvd start block-id", false});
  }
  {
    FbbFrames f;
    std::string off = "00000000000";
    f.wire += '\x01';
    f.wire += char(title.size() + off.size() + 2);
    f.wire += title + '\0' + off + '\0';
    cases.push_back({"long offset", "[FBB-7.0.11-ABFHM$]", f.wire, "*** offset too long", false});
  }
  {
    FbbFrames f;   // the box asked for the start
    f.header(title, 500);
    f.block(packed);
    cases.push_back({"offset beyond", "[FBB-7.0.11-AB1FHM$]", f.wire, "*** Offset > filesize", false});
  }
  {
    FbbFrames f;
    f.header(title, 0);
    f.block(packed.substr(0, 10));
    f.wire += '\x03';
    cases.push_back({"block id", "[FBB-7.0.11-ABFHM$]", f.wire, "*** rcvd invalid block-id", false});
  }
  {
    FbbFrames f;   // B1 and D1: each block carries its CRC
    f.header(title, 0);
    std::string d = stream;
    uint16_t crc = uint16_t(qbtest::crc_xmodem(d) ^ 1);
    f.block(d);
    f.wire += char(crc & 0xFF);
    f.wire += char(crc >> 8);
    cases.push_back({"block crc", "[FBB-7.0.11-AB1D1FHM$]", f.wire, "*** block CRCfbb error", true});
  }
  {
    FbbFrames f;   // D without B1: the end carries the CRC of everything after the length byte
    f.header(title, 0);
    std::string after_length = f.wire.substr(2);
    f.block(packed);
    uint16_t crc = uint16_t(qbtest::crc_thp(after_length + packed) ^ 1);
    f.wire += '\x04';
    f.wire += char(crc & 0xFF);
    f.wire += char(crc >> 8);
    cases.push_back({"file crc", "[FBB-7.0.11-ABDFHM$]", f.wire, "*** file CRCthp error", false});
  }
  {
    FbbFrames f;
    f.header(title, 0);
    std::string d = stream;
    d[0] = char(d[0] ^ 0x21);
    f.blocks(d);
    f.end();
    cases.push_back({"stream crc", "[FBB-7.0.11-AB1FHM$]", f.wire, "*** CRCfbb of file invalid", false});
  }
  int bid = 7500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn p;
    partner(p, c.sid);
    std::string cmd = std::string(c.sid).find('D') != std::string::npos ? "FD" : "FA";
    std::vector<std::string> lines = {cmd + " P DB0XYZ DB0TST DL9ME " + std::to_string(++bid) + "_DB0XYZ 30"};
    std::string answer = cmd == "FD" ? "" : propose(p, lines);
    if (cmd == "FD") {
      // The D proposal checksum is the CRC of the lines, low byte first.
      p.line(lines[0]);
      uint16_t crc = qbtest::crc_thp(lines[0]);
      char sum[16];
      std::snprintf(sum, sizeof sum, "F> %02X%02X", crc & 0xFF, crc >> 8);
      size_t from = p.got.size();
      p.line(sum);
      ASSERT_TRUE(p.wait_text("FS +\r")) << p.got.substr(from);
      answer = "FS +";
    }
    ASSERT_EQ(answer, "FS +") << p.got;
    std::string w = qbtest::telnet_doubled(c.wire);
    ASSERT_EQ(::send(p.fd, w.data(), w.size(), MSG_NOSIGNAL), ssize_t(w.size()));
    EXPECT_TRUE(p.wait_text(std::string(c.error) + "\r")) << p.got;
    EXPECT_TRUE(p.wait_text("*** FBB forwarding error\r")) << p.got;
    p.wait_closed(15000);
    std::vector<std::string> fragments;
    for (int n = 1; n <= 98; n++) {
      char name[64];
      std::snprintf(name, sizeof name, "/fwd/fbb/db0par%02d.lhb", n);
      if (qbtest::file_exists(box_.home() + name)) fragments.push_back(name);
    }
    EXPECT_EQ(fragments.size(), c.fragment_stays ? 1u : 0u);
    for (const auto& f : fragments) ::unlink((box_.home() + f).c_str());
  }
  EXPECT_TRUE(qbtest::messages_in(box_.home() + "/user/dl9me").empty()) << logs();
}

}  // namespace
