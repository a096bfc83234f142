// Messages with a binary part between two boxes on loopback TCP: in the
// ASCII protocol (the called box's identifier passed through a relay that
// takes its F away) and in the FBB protocol with compression (B1), the far
// box stores the part and READ gives the same bytes back; also in plain
// FBB between boxes that list each other with -I. A partner
// without B in its identifier gets no binary part: the personal mail is
// held with "no binary fwd". With a partner played by the test: as the
// receiving side of the ASCII protocol the box answers a failed part with
// "|>" and stores nothing, a part cut off by the link leaves nothing
// behind, and a part inside a compressed stream packed by the reference
// coder is stored; as the sending side it sends the part raw after its
// line and repeats a message whose part the partner refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boxes.h"
#include "fbb_partner.h"
#include "relay.h"
#include "telnet_client.h"
#include "xfer_client.h"

using qbtest::BinHeader;
using qbtest::BoxProcess;
using qbtest::feed_crc;
using qbtest::login;
using qbtest::messages_in;
using qbtest::read_bin_header;
using qbtest::start_box;
using qbtest::wait_messages;
using qbtest::Relay;
using qbtest::XferConn;

using namespace std::string_literals;

namespace {

const char* const A_FWD = "DB0BBB AAAAAAAAAAAAAAAAAAAAAAAA DB0BBB\r\n WW\r\n";
const char* const B_FWD = "DB0AAA AAAAAAAAAAAAAAAAAAAAAAAA\r\n WW\r\n";
const char* const B_SID = "[Quarbox-1.06b51-AB1D1FHMRW$]";

std::string tcppart_for(int port) { return "DB0BBB 127.0.0.1 " + std::to_string(port) + " db0aaa Sesam42\r\n"; }

// Line ends, NUL and 0xFF in runs, every byte value, then random bytes.
std::string binary_data(size_t n, unsigned seed) {
  std::string d = "\r\n\r\r\n\n\0\0\xff\xff\xff\r\0\n#BIN#\r\n\x1a\r\n>\r\n"s;
  for (int i = 0; i < 256; i++) d += char(i);
  d += qbtest::random_bytes(n > d.size() ? n - d.size() : 0, seed);
  return d;
}

// A user of the box sends a mail with a binary part (AutoBIN during SEND).
void send_binary_mail(int port, const std::string& command, const std::string& title, const std::string& data) {
  XferConn c;
  ASSERT_TRUE(login(c, port, "dl1abc", "Sesam42")) << c.got;
  c.line(command);
  if (command[1] != 'B') {
    ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
    c.line(title);
  }
  ASSERT_TRUE(c.wait_text(command[1] == 'B' ? "Enter the text" : "Mail to")) << c.got;
  c.line("Here comes " + title);
  uint16_t crc = feed_crc(data);
  c.send("#BIN#" + std::to_string(data.size()) + "#|" + std::to_string(crc) + "#$28210000#picture.jpg\r");
  ASSERT_TRUE(c.wait_text("#OK#")) << c.got.substr(c.pos);
  c.send(data);
  char crcdec[8];
  std::snprintf(crcdec, sizeof crcdec, "%05u", crc);
  ASSERT_TRUE(c.wait_text(std::string("BIN-RX OK ") + crcdec)) << c.got.substr(c.pos);
  ASSERT_TRUE(c.wait_text("saved.")) << c.got.substr(c.pos);
  c.line("QUIT");
}

// READ as the given user: the text, then the binary part byte for byte.
void expect_read_back(int port, const std::string& user, const std::string& read, const std::string& text,
                      const std::string& data) {
  XferConn c;
  ASSERT_TRUE(login(c, port, user, "Sesam42")) << c.got;
  c.line(read);
  ASSERT_TRUE(c.wait_text(text)) << c.got.substr(c.pos);
  BinHeader h;
  ASSERT_TRUE(read_bin_header(c, &h)) << c.got.substr(c.pos);
  EXPECT_EQ(h.length, long(data.size()));
  EXPECT_EQ(h.crc, long(feed_crc(data)));
  std::string back;
  ASSERT_TRUE(c.take(data.size(), &back)) << "only " << c.got.size() - c.pos << " bytes";
  EXPECT_TRUE(back == data) << "binary part differs";
}

struct Case {
  const char* name;
  const char* sid;      // B's identifier as A sees it (null: unchanged)
  bool option_i;        // each box lists the other with -I
  const char* kind;     // the remark in A's forward trace: protocol and framing
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FwdBinary : public ::testing::TestWithParam<Case> {};

// A personal mail and a bulletin, both with a binary part, go from A to B;
// both are read back on B byte for byte.
TEST_P(FwdBinary, BinaryPartsReachTheFarBoxUnchanged) {
  const Case& k = GetParam();
  BoxProcess a, b;
  std::string opt = k.option_i ? " -I" : "";
  int port_b = start_box(b, "DB0BBB", {"dl1abc", "db0aaa", "dl9me"},
                         "DB0AAA AAAAAAAAAAAAAAAAAAAAAAAA\r\n WW" + opt + "\r\n");
  std::unique_ptr<Relay> relay;
  int port = port_b;
  if (k.sid) {
    relay = std::make_unique<Relay>(port_b, B_SID, k.sid);
    port = relay->port();
  }
  int port_a = start_box(a, "DB0AAA", {"dl1abc"}, "DB0BBB AAAAAAAAAAAAAAAAAAAAAAAA DB0BBB\r\n WW" + opt + "\r\n",
                         tcppart_for(port));
  std::string personal = binary_data(30000, 7), bulletin = binary_data(5000, 8);
  send_binary_mail(port_a, "SP DL9ME @ DB0BBB", "the picture", personal);
  send_binary_mail(port_a, "SB TECH @ WW $TWOBIN01 Binary bulletin", "the bulletin", bulletin);

  auto traces = [&] {
    return "\n--- A:\n" + a.file("trace/t_db0bbb.qxf") + "\n--- B:\n" + b.file("trace/t_db0aaa.qxf");
  };
  ASSERT_TRUE(wait_messages(b.home() + "/user/dl9me", 1, 60)) << traces() << b.file("trace/syslog.qxf");
  ASSERT_TRUE(wait_messages(b.home() + "/info/tech", 1, 60)) << traces();
  std::string at = a.file("trace/t_db0bbb.qxf");
  EXPECT_NE(at.find(k.kind), std::string::npos) << at;
  expect_read_back(port_b, "dl9me", "READ DL9ME 1", "Here comes the picture", personal);
  expect_read_back(port_b, "dl1abc", "READ TECH 1", "Here comes the bulletin", bulletin);
  // Sent and acknowledged: A's queues are empty.
  for (int i = 0; i < 100 && (a.exists("fwd/u_db0bbb.qxf") || a.exists("fwd/i_db0bbb.qxf")); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(a.exists("fwd/u_db0bbb.qxf")) << a.file("fwd/u_db0bbb.qxf");
  EXPECT_FALSE(a.exists("fwd/i_db0bbb.qxf")) << a.file("fwd/i_db0bbb.qxf");
}

INSTANTIATE_TEST_SUITE_P(Protocols, FwdBinary,
                         ::testing::Values(Case{"Ascii", "[Quarbox-1.06b51-AB1D1HMRW$]", false, "[RLI Fwd outgoing"},
                                           Case{"FbbCompressed", nullptr, false, "---- [mail header]"},
                                           Case{"FbbPlainWithI", "[Quarbox-1.06b51-AD1FHMRW$]", true, "---- [mail title]"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A partner whose identifier lacks B gets the plain mail; the personal
// mail with a binary part is held on A with "no binary fwd", the bulletin
// with one is passed over. In ASCII (F taken away too) and in the FBB
// protocol without compression.
struct NoBinCase {
  const char* name;
  const char* sid;   // B's identifier as A sees it
  const char* kind;  // the remark in A's forward trace
};
void PrintTo(const NoBinCase& c, std::ostream* os) { *os << c.name; }

class FwdBinaryPartner : public ::testing::TestWithParam<NoBinCase> {};

TEST_P(FwdBinaryPartner, WithoutBinaryTheMailIsHeld) {
  const NoBinCase& k = GetParam();
  BoxProcess a, b;
  int port_b = start_box(b, "DB0BBB", {"dl1abc", "db0aaa"}, B_FWD);
  Relay relay(port_b, B_SID, k.sid);
  std::string data = binary_data(2000, 9);
  int port_a = start_box(a, "DB0AAA", {"dl1abc"}, A_FWD, tcppart_for(relay.port()));
  send_binary_mail(port_a, "SP DL9ME @ DB0BBB", "the picture", data);
  send_binary_mail(port_a, "SB TECH @ WW $TWOBIN02 Binary bulletin", "the bulletin", data);
  qbtest::send_mail(port_a, "SP N5XYZ @ DB0BBB", "Plain mail");
  ASSERT_TRUE(wait_messages(b.home() + "/user/n5xyz", 1, 60)) << a.file("trace/t_db0bbb.qxf");
  EXPECT_TRUE(a.wait_for_file_text("trace/sfhold.qxf", "no binary fwd", 30)) << a.file("trace/sfhold.qxf");
  EXPECT_TRUE(messages_in(b.home() + "/user/dl9me").empty());
  EXPECT_TRUE(messages_in(b.home() + "/info/tech").empty());
  std::string at = a.file("trace/t_db0bbb.qxf");
  EXPECT_NE(at.find(k.kind), std::string::npos) << at;
  EXPECT_EQ(at.find("#BIN#"), std::string::npos) << at;
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, FwdBinaryPartner,
    ::testing::Values(NoBinCase{"Ascii", "[Quarbox-1.06b51-AD1HMRW$]", "[RLI Fwd outgoing connection]"},
                      NoBinCase{"FbbPlain", "[Quarbox-1.06b51-AD1FHMRW$]", "[FBB Fwd outgoing connection]"}),
    [](const ::testing::TestParamInfo<NoBinCase>& i) { return std::string(i.param.name); });

// The box as the receiving side of the ASCII protocol, with a partner
// played by the test.
class FwdBinaryReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream tree(box_.home() + "/bulletin.qxf");
    tree << "; boards\r\n;\r\ntech       30   1\r\n";
    tree.close();
    std::ofstream fwd(box_.home() + "/fwd.qxf");
    fwd << "DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR\r\n WW\r\n";
    fwd.close();
    port_ = qbtest::start_net_box(box_, {"dl1abc", "db0par", "dl9me"}, "Sesam42", "fwdtrace 1\r\n");
  }
  // Logs in as the partner and offers one personal mail; the box answered OK.
  void offer(XferConn& p, const std::string& bid, const std::string& sid = "[FBB-7.00-ABHMR$]") {
    ASSERT_TRUE(p.open(port_));
    ASSERT_TRUE(p.wait_text("login: ")) << p.got;
    p.line("db0par");
    ASSERT_TRUE(p.wait_text("password: ")) << p.got;
    p.line("Sesam42");
    ASSERT_TRUE(p.wait_text("[Quarbox-1.06b51-AB1D1FHMRW$]")) << p.got;
    ASSERT_TRUE(p.wait_text(">")) << p.got;
    p.line(sid);
    ASSERT_TRUE(p.wait_text(">")) << p.got;
    p.line("SP DL9ME @ DB0TST < DB0XYZ $" + bid);
    ASSERT_TRUE(p.wait_text("OK")) << p.got;
    p.line("A picture");
    p.line("R:261224/1200z @:DB0XYZ.#HH.DEU.EU");
    p.line("");
    p.line("Text before the picture");
  }
  BoxProcess box_;
  int port_ = 0;
};

// Parts that fail (a wrong CRC, a length of 0, a length above the store's
// limit) are answered with "|>" and store nothing; the message sent again
// with the right CRC is stored and READ gives it back.
TEST_F(FwdBinaryReceive, FailedPartsAreAnsweredForAnotherAttempt) {
  std::string data = binary_data(4000, 3);
  uint16_t crc = feed_crc(data);
  std::string n = std::to_string(data.size());
  struct Refused {
    std::string header;
    bool with_data;
  } cases[] = {
      {"#BIN#" + n + "#|" + std::to_string((crc + 1) & 0xFFFF) + "#$28210000#x.jpg", true},
      {"#BIN#0#|0#x.jpg", false},
      {"#BIN#99999999999#|1#x.jpg", false},
  };
  XferConn p;
  offer(p, "BINRX00001");
  bool first = true;
  for (const Refused& r : cases) {
    SCOPED_TRACE(r.header);
    if (!first) {
      p.line("SP DL9ME @ DB0TST < DB0XYZ $BINRX00001");
      ASSERT_TRUE(p.wait_text("OK")) << p.got.substr(p.pos);
      p.line("A picture");
      p.line("Text before the picture");
    }
    first = false;
    p.send(r.header + "\r");
    if (r.with_data) p.send(data);
    ASSERT_TRUE(p.wait_text(">")) << p.got.substr(p.pos);
    EXPECT_EQ(p.got.compare(p.pos - 2, 2, "|>"), 0) << p.got.substr(p.pos - 20);
    EXPECT_TRUE(messages_in(box_.home() + "/user/dl9me").empty());
  }
  EXPECT_NE(box_.file("trace/rejlog.qxf").find("BINRX00001   bin crc"), std::string::npos)
      << box_.file("trace/rejlog.qxf");
  p.line("SP DL9ME @ DB0TST < DB0XYZ $BINRX00001");
  ASSERT_TRUE(p.wait_text("OK")) << p.got.substr(p.pos);
  p.line("A picture");
  p.line("Text before the picture");
  p.send("#BIN#" + n + "#|" + std::to_string(crc) + "#$28210000#x.jpg\r");
  p.send(data);
  ASSERT_TRUE(p.wait_text(">")) << p.got.substr(p.pos);
  EXPECT_NE(p.got.compare(p.pos - 2, 2, "|>"), 0);
  ASSERT_EQ(messages_in(box_.home() + "/user/dl9me").size(), 1u) << box_.file("trace/syslog.qxf");
  expect_read_back(port_, "dl9me", "READ DL9ME 1", "Text before the picture", data);
}

// A box that may write no more than 4096 bytes into a file while a part
// comes in (its file-size limit lowered from outside; it was started with
// the signal of that limit ignored, so a write past it just fails): the
// part is not taken for a bad one ("|>" would have the partner send it a
// few times and then give up); the partner is told that the store failed
// and keeps the message, which is stored when offered again.
class FwdBinaryFileLimit : public FwdBinaryReceive {
 protected:
  void SetUp() override {
    auto old = std::signal(SIGXFSZ, SIG_IGN);   // inherited by the box
    FwdBinaryReceive::SetUp();
    std::signal(SIGXFSZ, old);
  }
};

TEST_F(FwdBinaryFileLimit, APartThatCannotBeWrittenIsNotAcknowledged) {
  std::string data = binary_data(20000, 21);
  std::string line = "#BIN#" + std::to_string(data.size()) + "#|" + std::to_string(feed_crc(data)) + "#$28210000#x.jpg\r";
  {
    XferConn p;
    offer(p, "BINWR00001");
    ASSERT_TRUE(box_.limit_file_size(4096));
    size_t from = p.got.size();
    p.send(line);
    p.send(data);
    bool told = p.wait_text("*** store failure");
    for (int i = 0; i < 400 && !p.closed; i++) p.pump(50);
    bool closed = p.closed;
    ASSERT_TRUE(box_.limit_file_size(RLIM_INFINITY));
    ASSERT_TRUE(told) << p.got.substr(from);
    EXPECT_TRUE(closed);
    EXPECT_EQ(p.got.find(">", from), std::string::npos) << p.got.substr(from);
  }
  EXPECT_TRUE(messages_in(box_.home() + "/user/dl9me").empty());
  XferConn p;
  offer(p, "BINWR00001");
  p.send(line);
  p.send(data);
  ASSERT_TRUE(p.wait_text(">")) << p.got.substr(p.pos);
  EXPECT_NE(p.got.compare(p.pos - 2, 2, "|>"), 0);
  ASSERT_EQ(messages_in(box_.home() + "/user/dl9me").size(), 1u) << box_.file("trace/syslog.qxf");
  expect_read_back(port_, "dl9me", "READ DL9ME 1", "Text before the picture", data);
}

// The box as the sending side: after "F>" it offers its queued mail, sends
// the text, the part's line and the raw part, and no Ctrl-Z after it. A
// partner that answers "|>" (the part failed its CRC there) gets the
// message again, five times in all; then it counts as sent.
TEST_F(FwdBinaryReceive, SentPartIsRepeatedWhenThePartnerRefusesIt) {
  std::string data = binary_data(3000, 6);
  send_binary_mail(port_, "SP N5XYZ @ DB0PAR", "the picture", data);
  ASSERT_TRUE(box_.exists("fwd/u_db0par.qxf"));
  XferConn p;
  ASSERT_TRUE(p.open(port_));
  ASSERT_TRUE(p.wait_text("login: ")) << p.got;
  p.line("db0par");
  ASSERT_TRUE(p.wait_text("password: ")) << p.got;
  p.line("Sesam42");
  ASSERT_TRUE(p.wait_text("[Quarbox-1.06b51-AB1D1FHMRW$]")) << p.got;
  ASSERT_TRUE(p.wait_text(">")) << p.got;
  p.line("[FBB-7.00-ABHMR$]");
  ASSERT_TRUE(p.wait_text(">")) << p.got;
  p.line("F>");
  size_t after = 0;   // behind the last part
  for (int attempt = 1; attempt <= 5; attempt++) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(p.wait_text("SP N5XYZ < DL1ABC $")) << p.got.substr(p.pos);
    p.line("OK");
    ASSERT_TRUE(p.wait_text("Here comes the picture\r")) << p.got.substr(p.pos);
    BinHeader h;
    ASSERT_TRUE(read_bin_header(p, &h)) << p.got.substr(p.pos);
    EXPECT_EQ(h.length, long(data.size()));
    EXPECT_EQ(h.crc, long(feed_crc(data)));
    std::string back;
    ASSERT_TRUE(p.take(data.size(), &back));
    EXPECT_TRUE(back == data) << "binary part differs";
    after = p.pos;
    p.line("|>");
  }
  ASSERT_TRUE(p.wait_text("***done")) << p.got.substr(p.pos);
  EXPECT_EQ(p.got.find('\x1a', after), std::string::npos);
  EXPECT_EQ(p.got.find("SP N5XYZ", p.pos - 10), std::string::npos);
  for (int i = 0; i < 50 && box_.exists("fwd/u_db0par.qxf"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(box_.exists("fwd/u_db0par.qxf")) << box_.file("fwd/u_db0par.qxf");
  EXPECT_NE(box_.file("trace/syslog.qxf").find("AutoBIN CRC failure DL1ABC>N5XYZ"), std::string::npos)
      << box_.file("trace/syslog.qxf");
}

// The link drops in the middle of the binary part: no message, no working
// file is left.
TEST_F(FwdBinaryReceive, PartCutOffStoresNothing) {
  std::string data = binary_data(20000, 4);
  XferConn p;
  offer(p, "BINRX00002");
  p.send("#BIN#" + std::to_string(data.size()) + "#|" + std::to_string(feed_crc(data)) + "#$28210000#x.jpg\r");
  p.send(data.substr(0, 7000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::close(p.fd);
  p.fd = -1;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(messages_in(box_.home() + "/user/dl9me").empty());
  std::string left = qbtest::run_output("ls -a '" + box_.home() + "/user/dl9me' 2>/dev/null");
  EXPECT_EQ(left.find("$$$"), std::string::npos) << left;
}

// The FBB protocol with compression: the binary part comes inside the
// stream (packed by the independent reference coder). A part with the
// right CRC is stored and read back unchanged; one with a wrong CRC in the
// same batch stores nothing and is logged.
TEST_F(FwdBinaryReceive, PartInsideTheCompressedStream) {
  std::string data = binary_data(8000, 5);
  uint16_t crc = feed_crc(data);
  auto body = [&](unsigned c) {
    return "R:261224/1200z @:DB0XYZ.#HH.DEU.EU\r\n\r\nText before the picture\r\n#BIN#" +
           std::to_string(data.size()) + "#|" + std::to_string(c & 0xFFFF) + "#$28210000#x.jpg\r\n" + data;
  };
  std::string good = body(crc), bad = body(crc + 1u);
  qbtest::Conn p;
  qbtest::fbb_partner_login(p, port_, "db0par", "[FBB-7.0.11-AB1FHMRX$]");
  ASSERT_EQ(qbtest::fbb_propose(p, {"FA P DB0XYZ DB0TST DL9ME BINFBB0001 " + std::to_string(good.size()),
                                    "FA P DB0XYZ DB0TST DL9ME BINFBB0002 " + std::to_string(bad.size())}),
            "FS ++");
  std::string wire = qbtest::b1_transfer("Good picture", good) + qbtest::b1_transfer("Bad picture", bad);
  ASSERT_EQ(::send(p.fd, wire.data(), wire.size(), MSG_NOSIGNAL), ssize_t(wire.size()));
  ASSERT_TRUE(p.wait_text("FF\r\n")) << p.got;
  p.line("FQ");
  p.wait_closed(15000);
  ASSERT_EQ(messages_in(box_.home() + "/user/dl9me").size(), 1u) << box_.file("trace/t_db0par.qxf");
  EXPECT_NE(box_.file("trace/rejlog.qxf").find("BINFBB0002   bin crc"), std::string::npos) << box_.file("trace/rejlog.qxf");
  expect_read_back(port_, "dl9me", "READ DL9ME 1", "Text before the picture", data);
}

// Plain FBB (no B) with a partner listed with -I: the binary part comes
// raw behind its line and the message ends with Ctrl-Z; the next messages
// of the batch follow (one with a part of its own) and are stored too.
TEST(FwdBinaryPlainFbb, PartOfAPlainMessageFromAPartnerWithI) {
  BoxProcess box;
  std::ofstream fwd(box.home() + "/fwd.qxf");
  fwd << "DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR\r\n WW -I\r\n";
  fwd.close();
  int port = qbtest::start_net_box(box, {"db0par", "dl9me"}, "Sesam42", "fwdtrace 1\r\n");
  std::string data = binary_data(5000, 12), data2 = binary_data(3000, 13);
  qbtest::Conn p;
  qbtest::fbb_partner_login(p, port, "db0par", "[FBB-7.0.11-AFHM$]");
  ASSERT_EQ(qbtest::fbb_propose(p, {"FB P DB0XYZ DB0TST DL9ME BINPLAIN01 6000", "FB P DB0XYZ DB0TST DL9ME BINPLAIN02 40",
                                    "FB P DB0XYZ DB0TST DL9ME BINPLAIN03 4000"}),
            "FS +++");
  auto part = [](const std::string& d) {
    return qbtest::telnet_doubled("#BIN#" + std::to_string(d.size()) + "#|" + std::to_string(feed_crc(d)) +
                                  "#$28210000#x.jpg\r" + d + "\x1a\r\n");
  };
  p.line("Plain picture");
  p.line("Text before the picture");
  std::string w = part(data);
  ASSERT_EQ(::send(p.fd, w.data(), w.size(), MSG_NOSIGNAL), ssize_t(w.size()));
  // The rest comes once the first message is stored: the link must still
  // carry the second part unchanged.
  for (int i = 0; i < 100 && messages_in(box.home() + "/user/dl9me").empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p.line("Second message");
  p.line("Plain text after the picture");
  p.line("\x1a");
  p.line("Third message");
  p.line("Text before the second picture");
  w = part(data2);
  ASSERT_EQ(::send(p.fd, w.data(), w.size(), MSG_NOSIGNAL), ssize_t(w.size()));
  ASSERT_TRUE(p.wait_text("FF\r\n")) << p.got;
  p.line("FQ");
  p.wait_closed(15000);
  ASSERT_EQ(messages_in(box.home() + "/user/dl9me").size(), 3u) << box.file("trace/t_db0par.qxf");
  expect_read_back(port, "dl9me", "READ DL9ME 1", "Text before the picture", data);
  expect_read_back(port, "dl9me", "READ DL9ME 3", "Text before the second picture", data2);
  // The second message keeps its own title: the Ctrl-Z after the part was
  // not taken for it.
  std::string second;
  for (const std::string& f : messages_in(box.home() + "/user/dl9me"))
    if (box.file("user/dl9me/" + f).find("Plain text after the picture") != std::string::npos)
      second = box.file("user/dl9me/" + f);
  ASSERT_FALSE(second.empty());
  size_t title = 0;
  for (int i = 0; i < 3; i++) title = second.find('\n', title) + 1;
  EXPECT_EQ(second.compare(title, 16, "Second message\r\n"), 0) << second;
}

}  // namespace
