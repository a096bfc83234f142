// A compressed (B1) transfer whose link drops in the middle leaves the part
// received so far in a fragment file; when the partner proposes the same BID
// on its next session the box asks it to go on from the fragment ("!" and
// the offset: the fragment's size less 1151, so the last 1026 bytes come
// again), and the message is stored whole from both parts and the fragment
// goes. When the resumed stream does not check out, the fragment goes too
// and nothing is stored. The test plays the sending partner.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fbb_partner.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

// Lines of letters, digits and blanks that compress poorly.
std::string poor_text(uint32_t seed, size_t size) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
  std::string s;
  while (s.size() < size) {
    for (int i = 0; i < 62; i++) {
      seed = seed * 1103515245u + 12345u;
      s += alphabet[(seed >> 16) % (sizeof alphabet - 1)];
    }
    s += "\r\n";
  }
  return s;
}

std::string without_cr(const std::string& s) {
  std::string o;
  for (char c : s)
    if (c != '\r') o += c;
  return o;
}

class FbbResume : public ::testing::Test {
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
  std::string stored(const std::string& text) {
    for (const auto& m : qbtest::messages_in(box_.home() + "/user/dl9me")) {
      std::string t = box_.file("user/dl9me/" + m);
      if (without_cr(t).find(text) != std::string::npos) return t;
    }
    return "";
  }
  // Waits until the box has logged the partner's session out.
  void wait_session_end(size_t sessions) {
    for (int i = 0; i < 300; i++) {
      if (count(box_.output(), "mblogout: DB0PAR (") >= sessions) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << box_.output();
  }
  static size_t count(const std::string& s, const std::string& t) {
    size_t n = 0;
    for (size_t p = s.find(t); p != std::string::npos; p = s.find(t, p + 1)) n++;
    return n;
  }
  BoxProcess box_;
  int port_ = 0;
};

TEST_F(FbbResume, CutTransferResumesFromItsFragment) {
  struct Case {
    const char* bid;
    uint32_t seed;
    bool bad_crc;   // the resumed stream's CRC is wrong
  } cases[] = {{"7301_DB0XYZ", 11, false}, {"7302_DB0XYZ", 12, true}};
  const std::string fragment = box_.home() + "/fwd/fbb/db0par01.lhb";
  size_t sessions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bid);
    std::string body = poor_text(c.seed, 10000);
    std::string packed = qbtest::lzhuf_encode(body);
    ASSERT_GT(packed.size(), 6000u);
    std::string stream = qbtest::b1_stream(packed);
    std::string proposal = "FA P DB0XYZ DB0TST DL9ME " + std::string(c.bid) + " " + std::to_string(body.size());
    {
      Conn p;
      qbtest::fbb_partner_login(p, port_, "db0par", "[FBB-7.0.11-AB1FHMRX$]");
      ASSERT_EQ(qbtest::fbb_propose(p, {proposal}), "FS +");
      // Blocks holding 4873 bytes of the compressed file (the first block
      // also carries the 2 bytes of the stream CRC), then the link drops.
      qbtest::FbbFrames f;
      f.header("Resumed mail", 0);
      f.block(stream.substr(0, 256));
      for (int i = 0; i < 18; i++) f.block(stream.substr(256 + size_t(i) * 256, 256));
      f.block(stream.substr(256 + 18 * 256, 11));
      std::string w = f.doubled();
      ASSERT_EQ(::send(p.fd, w.data(), w.size(), MSG_NOSIGNAL), ssize_t(w.size()));
      ASSERT_TRUE(qbtest::wait_file_size(fragment, 5000, 15000)) << box_.file("trace/t_db0par.qxf");
    }
    wait_session_end(++sessions);
    EXPECT_TRUE(stored(without_cr(body)).empty());
    // A fragment is resumed only while it is young by the box's clock,
    // which is the clock this test runs under.
    timespec now[2] = {{std::time(nullptr), 0}, {std::time(nullptr), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, fragment.c_str(), now, 0), 0);

    Conn p;
    qbtest::fbb_partner_login(p, port_, "db0par", "[FBB-7.0.11-AB1FHMRX$]");
    ASSERT_EQ(qbtest::fbb_propose(p, {proposal}), "FS !3849");
    // From stream position 3849: the stream CRC, the length field, then the
    // compressed file from its byte 3847.
    qbtest::FbbFrames f;
    f.header("Resumed mail", 3849);
    std::string crc = stream.substr(0, 2);
    if (c.bad_crc) crc[0] = char(crc[0] ^ 0x5A);
    std::string rest = packed.substr(3847);
    f.block(crc + packed.substr(0, 4) + rest.substr(0, 250));
    f.blocks(rest.substr(250));
    f.end();
    std::string w = f.doubled();
    ASSERT_EQ(::send(p.fd, w.data(), w.size(), MSG_NOSIGNAL), ssize_t(w.size()));
    if (c.bad_crc) {
      EXPECT_TRUE(p.wait_text("*** CRCfbb of file invalid\r")) << p.got;
      EXPECT_TRUE(p.wait_text("*** FBB forwarding error\r")) << p.got;
      p.wait_closed(15000);
      EXPECT_TRUE(stored(without_cr(body)).empty());
    } else {
      ASSERT_TRUE(p.wait_text("FF\r\n")) << p.got;
      p.line("FQ");
      p.wait_closed(15000);
      std::string t = stored(without_cr(body));
      ASSERT_FALSE(t.empty()) << box_.file("trace/t_db0par.qxf") << box_.file("trace/syslog.qxf");
      EXPECT_NE(t.find("Resumed mail"), std::string::npos) << t;
      EXPECT_NE(t.find(std::string("$") + c.bid), std::string::npos) << t;
    }
    wait_session_end(++sessions);
    EXPECT_FALSE(qbtest::file_exists(fragment));
  }
  EXPECT_EQ(qbtest::messages_in(box_.home() + "/user/dl9me").size(), 1u);
}

}  // namespace
