// The connect path through nodes: a fake node on loopback TCP (reached as a
// TCP partner that takes login and password at once) gets the "=" segment's
// raw lines, answers "CONNECTED TO", gets the "%" segment's connect and
// answers in a node's own words; then the partner behind it exchanges
// identifiers and is offered the waiting mail.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "config/params.h"
#include "db/hadr.h"
#include "boxes.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Conn;

namespace {

struct FakeNode {
  int listen_fd = -1, fd = -1;
  int port = 0;
  std::string got;
  FakeNode() {
    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(listen_fd, 1);
  }
  ~FakeNode() {
    if (fd >= 0) close(fd);
    close(listen_fd);
  }
  bool accept_one(int ms) {
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    fd = accept(listen_fd, nullptr, nullptr);
    return fd >= 0;
  }
  bool wait_text(const std::string& t, int ms = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.find(t) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, size_t(n));
    }
    return true;
  }
  void line(const std::string& s) {
    std::string l = s + "\r\n";
    if (send(fd, l.data(), l.size(), 0)) {
    }
  }
};

TEST(FwdPath, NodeSegmentsThenTheIdentifiers) {
  FakeNode node;
  BoxProcess box;
  std::ofstream tcp(box.home() + "/tcppart.qxf");
  tcp << "N1NODE 127.0.0.1 " << node.port << " n0qbx pw4node direct\r\n";
  tcp.close();
  std::ofstream fwd(box.home() + "/fwd.qxf");
  fwd << "N1END - N1NODE /=ATTACH 2=C N1MID=/%N1END\r\n WW\r\n";
  fwd.close();
  int port = qbtest::start_net_box(box, {"dl1abc"}, "Sesam42", "boxheader Testbox\r\nfwdtrace 1\r\n");
  Conn c;
  ASSERT_TRUE(c.open(port));
  ASSERT_TRUE(c.wait_text("login: "));
  c.line("dl1abc");
  ASSERT_TRUE(c.wait_text("password: "));
  c.line("Sesam42");
  ASSERT_TRUE(c.wait_text("Quarbox V1.06b51 (")) << c.got;
  c.line("SP N5XYZ @ N1END");
  ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
  c.line("Through the node");
  c.line("text");
  c.line("/EX");
  ASSERT_TRUE(c.wait_text("saved.")) << c.got;

  // Queued in a forward hour: the box calls at once, through the node.
  ASSERT_TRUE(node.accept_one(15000)) << box.output();
  ASSERT_TRUE(node.wait_text("n0qbx\r\npw4node\r\n")) << node.got;
  ASSERT_TRUE(node.wait_text("ATTACH 2\r\n")) << node.got;
  ASSERT_TRUE(node.wait_text("C N1MID\r\n")) << node.got;
  node.line("*** CONNECTED TO N1MID");
  ASSERT_TRUE(node.wait_text("C N1END\r\n")) << node.got;
  node.line("N1MID: N1END @ 1234 connected");
  node.line("[FBB-7.00-AHMR$]");
  node.line("N1END>");
  ASSERT_TRUE(node.wait_text("[Quarbox-1.06b51-AHMR$]\r\n")) << node.got;
  node.line(">");
  ASSERT_TRUE(node.wait_text("SP N5XYZ < DL1ABC $")) << node.got;
  // The lines came in the order of the path.
  size_t a = node.got.find("ATTACH 2"), b = node.got.find("C N1MID"), d = node.got.find("C N1END");
  EXPECT_LT(a, b);
  EXPECT_LT(b, d);
  EXPECT_EQ(box.file("trace/syslog.qxf").find("pw4node"), std::string::npos);
  EXPECT_EQ(box.output().find("pw4node"), std::string::npos);
}

}  // namespace

namespace {

// The fourth failed connect in a row reports NO LINK: the partner's route
// quality becomes 32767 and the forward write log says so.
TEST(FwdPath, FourthFailedConnectReportsNoLink) {
  BoxProcess box;
  int closed = qbtest::free_port();   // nobody listens there
  std::ofstream tcp(box.home() + "/tcppart.qxf");
  tcp << "N1DEAD 127.0.0.1 " << closed << " n0qbx pw4dead direct\r\n";
  tcp.close();
  std::ofstream fwd(box.home() + "/fwd.qxf");
  fwd << "N1DEAD - N1DEAD\r\n WW\r\n";
  fwd.close();
  {
    char* cwd = get_current_dir_name();
    ASSERT_EQ(chdir(box.home().c_str()), 0);
    qb::param_defaults();
    qb::params.hadrstore = 2;
    std::snprintf(qb::params.boxcall, sizeof qb::params.boxcall, "DB0TST");
    qb::hadr_reset_first_open();
    ASSERT_TRUE(qb::hadr_open());
    qb::hadr_t r;
    uint32_t n = qb::hadr_lookup("N1DEAD", r, 1);
    std::snprintf(r.address, sizeof r.address, "N1DEAD.#X.EU");
    r.routequality = 100;
    EXPECT_TRUE(qb::hadr_write(n, r));
    qb::hadr_close();
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
  }
  std::ofstream pw(box.home() + "/passwd.qxf");
  pw << "Geheimnis4711Sysop\r\nmd2pass\r\nmd5pass\r\n";
  pw.close();
  int port = qbtest::start_net_box(box, {"dl1abc"}, "Sesam42", "boxheader Testbox\r\nfwdtrace 1\r\n");
  Conn c;
  ASSERT_TRUE(c.open(port));
  ASSERT_TRUE(c.wait_text("login: "));
  c.line("dl1abc");
  ASSERT_TRUE(c.wait_text("password: "));
  c.line("Sesam42");
  ASSERT_TRUE(c.wait_text("Quarbox V1.06b51 (")) << c.got;
  // Sysop rights by the VORKAN answer.
  qbtest::become_sysop(c, "DB0TST");
  // The first attempt comes with the queued mail, the others by SF (after
  // a failure the box no longer calls at once).
  c.line("SP N5XYZ @ N1DEAD");
  ASSERT_TRUE(c.wait_text("Title: ")) << c.got;
  c.line("Waiting mail");
  c.line("text");
  c.line("/EX");
  ASSERT_TRUE(c.wait_text("saved.")) << c.got;
  for (int i = 1; i <= 4; i++) {
    if (i > 1) {
      c.line("SF N1DEAD");
      ASSERT_TRUE(c.wait_text("Starting forward to N1DEAD.", 15000, size_t(i - 1))) << c.got;
    }
    std::string t;
    for (int k = 0; k < 200; k++) {
      t = box.file("trace/t_n1dead.qxf");
      size_t count = 0;
      for (size_t p = t.find("connect failed"); p != std::string::npos; p = t.find("connect failed", p + 1)) count++;
      if (count >= size_t(i)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (i < 4) {
      EXPECT_FALSE(box.exists("fwd/wlog/r_n1dead.qxf")) << i;
    }
  }
  EXPECT_TRUE(box.wait_for_file_text("fwd/wlog/r_n1dead.qxf", "NO LINK", 10))
      << box.file("trace/t_n1dead.qxf") << box.output();
  std::string w = box.file("fwd/wlog/r_n1dead.qxf");
  EXPECT_NE(w.find("M N1DEAD DB0TST "), std::string::npos) << w;
  EXPECT_NE(w.find(" 10 1   32767 NO LINK"), std::string::npos) << w;
  // The message still waits for the partner, which shows as without link.
  EXPECT_EQ(box.file("fwd/u_n1dead.qxf").rfind("N5XYZ/", 0), 0u);
  c.line("STATUS FORWARD");
  EXPECT_TRUE(c.wait_text("\nN1DEAD no link ")) << c.got;
}

}  // namespace
