// E/M facts in the FBB protocol, with the test as a partner box whose SID
// has D (FD proposals, CRCthp checksum, plain transfer): the partner's home
// BBS fact is taken and passed on without being stored, its erase request
// from the bulletin's sender erases it, a forged one from an unrelated call
// erases nothing and goes nowhere, and facts whose BID is known are refused.
// The box proposes the E/M lines of the partner's "m" queue and sends each
// with its title, and the lines leave the queue after the partner's next
// block whatever it answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "boxes.h"
#include "core/timefmt.h"
#include "fd_partner.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

const char* const FWD_FILE =
    "; DB0PAR takes only E/M lines, DB0OTH white pages too\r\n"
    "DB0PAR AAAAAAAAAAAAAAAAAAAAAAAA DB0PAR\r\n"
    " $EM -U\r\n"
    "DB0OTH AAAAAAAAAAAAAAAAAAAAAAAA DB0OTH\r\n"
    " $WP $EM\r\n";

class FbbEm : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream tree(box_.home() + "/bulletin.qxf");
    tree << "; boards\r\n;\r\ntech       30   1\r\n";
    tree.close();
    std::ofstream fwd(box_.home() + "/fwd.qxf");
    fwd << FWD_FILE;
    fwd.close();
    port_ = qbtest::start_net_box(box_, {"dl1abc", "dl9me", "db0par", "db0oth"}, "Sesam42", "fwdtrace 1\r\n");
  }
  void partner(Conn& p) { ASSERT_TRUE(qbtest::fd_partner_login(p, port_, "db0par", "[FBB-7.00-ADFHM$]")) << p.got; }
  // A bulletin of DL1ABC in TECH.
  void bulletin(const std::string& title) {
    Conn c;
    ASSERT_TRUE(qbtest::net_login(c, port_, "dl1abc", "Sesam42")) << c.got;
    c.line("SB TECH @ WW");
    ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
    c.line(title);
    c.line("Text of " + title);
    c.line("/EX");
    ASSERT_TRUE(c.wait_text("saved.")) << c.got;
    c.line("QUIT");
    c.wait_closed(5000);
  }
  // The BID and file of each bulletin in TECH, in the order sent.
  std::vector<std::pair<std::string, std::string>> bulletins() {
    std::vector<std::pair<std::string, std::string>> v;
    for (const auto& name : qbtest::messages_in(box_.home() + "/info/tech")) {
      std::string text = box_.file("info/tech/" + name);
      size_t d = text.find(" $");
      v.push_back({text.substr(d + 2, text.find(' ', d + 2) - d - 2), name});
    }
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.second < b.second; });
    return v;
  }
  bool erased(const std::string& name) {
    std::string t = box_.file("info/tech/" + name);
    size_t nl = t.find('\n');
    return nl != std::string::npos && t[nl + 1] == '*';
  }
  std::string logs() { return box_.file("trace/syslog.qxf") + box_.output(); }
  BoxProcess box_;
  int port_ = 0;
};

TEST_F(FbbEm, PartnersFactsTakenOnlyWhenGenuineAndOnce) {
  bulletin("First antenna");
  bulletin("Second antenna");
  auto b = bulletins();
  ASSERT_EQ(b.size(), 2u);
  const std::string first = b[0].first, second = b[1].first;

  Conn p;
  partner(p);
  std::string t = std::to_string(long(qb::utcnow() - 600 - 18000));
  ASSERT_EQ(qbtest::fd_propose(p, {"FD B DL9ME THEBOX M EMM01_DB0PAR 80", "FD B DL9XX THEBOX E EMF01_DB0PAR 80",
                        "FD B DL1ABC THEBOX E EME01_DB0PAR 80"}),
            "FS +++");
  qbtest::fd_send_em(p, "DB0XYZ.#BAY.DEU.EU " + t);
  qbtest::fd_send_em(p, first);    // from a call that neither sent it nor made its BID
  qbtest::fd_send_em(p, second);   // from its sender
  ASSERT_TRUE(p.wait_text("FF\r\n")) << p.got;
  // Known by their BIDs: refused, neither applied nor passed on again.
  ASSERT_EQ(qbtest::fd_propose(p, {"FD B DL1ABC THEBOX E EME01_DB0PAR 80", "FD B DL9ME THEBOX M EMM01_DB0PAR 80"}), "FS --");
  ASSERT_TRUE(p.wait_text("FF\r\n", 15000, 2)) << p.got;
  p.line("FQ");
  p.wait_closed(15000);

  EXPECT_NE(box_.file("users4.qxf").find("DB0XYZ.#BAY.DEU.EU"), std::string::npos) << logs();
  EXPECT_FALSE(erased(b[0].second)) << logs();
  EXPECT_TRUE(erased(b[1].second)) << logs();
  // Nothing was stored for the facts.
  EXPECT_EQ(qbtest::messages_in(box_.home() + "/info/tech").size(), 2u);
  EXPECT_TRUE(qbtest::messages_in(box_.home() + "/info/tmp").empty());
  EXPECT_TRUE(qbtest::messages_in(box_.home() + "/user/dl9me").empty());

  // Passed on to the other partner once, never back to the one they came from.
  std::string em = box_.file("fwd/m_db0oth.qxf"), wp = box_.file("fwd/w_db0oth.qxf");
  EXPECT_NE(em.find("E @ THEBOX < DL1ABC $EME01_DB0PAR " + second), std::string::npos) << em;
  EXPECT_NE(em.find("M @ THEBOX < DL9ME $EMM01_DB0PAR DB0XYZ.#BAY.DEU.EU"), std::string::npos) << em;
  EXPECT_EQ(em.find("EMF01_DB0PAR"), std::string::npos) << em;
  EXPECT_EQ(em.find("EME01_DB0PAR"), em.rfind("EME01_DB0PAR")) << em;
  EXPECT_NE(wp.find(" E THEBOX DL1ABC EME01_DB0PAR " + second), std::string::npos) << wp;
  EXPECT_EQ(wp.find("EMF01_DB0PAR"), std::string::npos) << wp;
  EXPECT_FALSE(box_.exists("fwd/m_db0par.qxf")) << box_.file("fwd/m_db0par.qxf");
  std::string tr = box_.file("trace/t_db0par.qxf");
  EXPECT_NE(tr.find("R FD B DL9XX THEBOX E EMF01_DB0PAR 80"), std::string::npos) << tr;
}

TEST_F(FbbEm, QueuedEmLinesProposedSentAndSettled) {
  for (const char* call : {"dl1abc", "dl9me"}) {
    Conn me;
    ASSERT_TRUE(qbtest::net_login(me, port_, call, "Sesam42")) << me.got;
    me.line(std::string("MYBBS DB0ABC.#BAY.DEU.EU"));
    ASSERT_TRUE(me.wait_text("announced")) << me.got;
    me.line("QUIT");
    me.wait_closed(5000);
  }
  std::string queue = box_.file("fwd/m_db0par.qxf");
  ASSERT_NE(queue.find("M @ THEBOX < DL9ME $"), std::string::npos) << queue;

  Conn p;
  partner(p);
  p.line("FF");
  // The box's block: two FD lines to M at THEBOX of 80 bytes, and their CRC.
  ASSERT_TRUE(p.wait_text("F> ")) << p.got;
  for (int i = 0; i < 100 && p.got.find("\r\n", p.got.find("F> ")) == std::string::npos; i++) p.wait_text("\x01", 100);
  std::vector<std::string> lines;
  size_t pos = p.got.find("FD ");
  ASSERT_NE(pos, std::string::npos) << p.got;
  std::string block = p.got.substr(pos);
  for (size_t a = 0; a < block.size();) {
    size_t e = block.find("\r\n", a);
    if (e == std::string::npos) break;
    lines.push_back(block.substr(a, e - a));
    a = e + 2;
  }
  ASSERT_EQ(lines.size(), 3u) << block;
  EXPECT_EQ(lines[2], qbtest::fd_checksum_line({lines[0], lines[1]})) << block;
  std::string bid_abc;
  for (int i = 0; i < 2; i++) {
    std::string who = i == 0 ? "DL1ABC" : "DL9ME";
    ASSERT_EQ(lines[size_t(i)].rfind("FD B " + who + " THEBOX M ", 0), 0u) << lines[size_t(i)];
    EXPECT_EQ(lines[size_t(i)].substr(lines[size_t(i)].size() - 3), " 80") << lines[size_t(i)];
  }
  bid_abc = lines[0].substr(std::string("FD B DL1ABC THEBOX M ").size());
  bid_abc = bid_abc.substr(0, bid_abc.find(' '));
  ASSERT_NE(queue.find("$" + bid_abc + " DB0ABC.#BAY.DEU.EU "), std::string::npos) << queue;

  // The first taken, the second refused: only the first follows.
  size_t sent_from = p.got.size();
  p.line("FS +-");
  ASSERT_TRUE(p.wait_text("\x1a")) << p.got;
  std::string mail = p.got.substr(sent_from);
  EXPECT_EQ(mail.rfind("DB0ABC.#BAY.DEU.EU ", 0), 0u) << mail;
  EXPECT_NE(mail.find("\r\n\r\n***sysfile\r\n\r\n\x1a"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("\x1a"), mail.rfind("\x1a")) << mail;
  // Until the partner's next block the lines stay queued.
  EXPECT_NE(box_.file("fwd/m_db0par.qxf").find("DL9ME"), std::string::npos);
  p.line("FQ");
  p.wait_closed(15000);
  EXPECT_FALSE(box_.exists("fwd/m_db0par.qxf")) << box_.file("fwd/m_db0par.qxf");
  std::string tr = box_.file("trace/t_db0par.qxf");
  EXPECT_NE(tr.find("R FS +-"), std::string::npos) << tr;
}

}  // namespace
