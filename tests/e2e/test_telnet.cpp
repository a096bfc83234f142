// The box as a network user meets it: the real program with --telnet and
// real sockets. What a connection gets depends on whether the program has
// its session layer: a login dialogue (the connection stays open) or one
// line saying that no logins are taken (the box hangs up). Tests that need
// an open connection say so and are skipped in the second case.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "box_process.h"

using qbtest::BoxProcess;

namespace {

constexpr char IAC = '\xFF', DONT = '\xFE', DO = '\xFD', WONT = '\xFC', WILL = '\xFB';

struct Conn {
  int fd = -1;
  std::string got;
  bool closed = false;

  bool open(int port, const char* to = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, to, &a.sin_addr);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void send(const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads for up to ms milliseconds or until pred holds.
  template <class Pred>
  bool read_until(Pred pred, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (closed || std::chrono::steady_clock::now() >= end) return pred();
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) closed = true;
      else got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool wait_text(const std::string& t, int ms = 5000) {
    return read_until([&] { return got.find(t) != std::string::npos; }, ms);
  }
  bool wait_closed(int ms = 5000) {
    read_until([&] { return closed; }, ms);
    return closed;
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Conn() { close(); }
};

// Waits until the box listens on the port.
bool wait_listening(int port) {
  for (int i = 0; i < 200; ++i) {
    Conn probe;
    if (probe.open(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Text without the telnet commands (IAC and the two bytes behind it).
std::string text_of(const std::string& wire) {
  std::string s;
  for (size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == IAC && i + 1 < wire.size() && wire[i + 1] != IAC) {
      i += 2;
      continue;
    }
    s += wire[i];
  }
  return s;
}

bool lines_end_with_cr_lf(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  return true;
}

long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return utime + stime;
}

class Telnet : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    port_ = qbtest::free_port();
    std::vector<std::string> args = {"--headless", "--telnet", "127.0.0.1:" + std::to_string(port_)};
    for (auto& a : extra) args.push_back(a);
    ASSERT_TRUE(box_.start(args));
    ASSERT_TRUE(wait_listening(port_)) << box_.output();
    // Give the probe's connection time to go, so that it counts for nobody.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // True when a fresh connection stays open after its first text.
  bool connections_stay_open() {
    Conn c;
    if (!c.open(port_)) return false;
    c.read_until([&] { return !c.got.empty(); });
    c.read_until([&] { return c.closed; }, 1000);
    return !c.closed;
  }
  BoxProcess box_;
  int port_ = 0;
};

}  // namespace

TEST_F(Telnet, ConnectionGetsTextWithTelnetLineEndsAndAnswersToNegotiation) {
  start();
  Conn c;
  ASSERT_TRUE(c.open(port_));
  c.send(std::string{IAC, DO, '\x18', IAC, WILL, '\x1F'});
  ASSERT_TRUE(c.read_until([&] {
    return c.got.find(std::string{IAC, WONT, '\x18'}) != std::string::npos &&
           c.got.find(std::string{IAC, DONT, '\x1F'}) != std::string::npos &&
           (text_of(c.got).find('\n') != std::string::npos || text_of(c.got).find("login: ") != std::string::npos);
  })) << c.got;
  std::string text = text_of(c.got);
  EXPECT_TRUE(lines_end_with_cr_lf(text)) << text;
  EXPECT_TRUE(text.find("This box accepts no logins yet.\r\n") != std::string::npos ||
              text.find("login: ") != std::string::npos)
      << text;
}

TEST_F(Telnet, ListensOnLoopbackOnlyUnlessAnAddressIsGiven) {
  int port = qbtest::free_port();
  BoxProcess box;
  ASSERT_TRUE(box.start({"--headless", "--telnet", std::to_string(port)}));
  ASSERT_TRUE(wait_listening(port)) << box.output();
  Conn other;
  EXPECT_FALSE(other.open(port, "127.0.0.2"));

  int port2 = qbtest::free_port();
  BoxProcess all;
  ASSERT_TRUE(all.start({"--headless", "--telnet", "0.0.0.0:" + std::to_string(port2)}));
  ASSERT_TRUE(wait_listening(port2)) << all.output();
  Conn any;
  EXPECT_TRUE(any.open(port2, "127.0.0.2"));
}

TEST_F(Telnet, BadListenOptionsStopTheStart) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{"--telnet", "nonsense"}, "bad value for --telnet"},
      {{"--telnet", "127.0.0.1:99999"}, "bad value for --telnet"},
      {{"--telnet-max", "0"}, "bad value for --telnet-max"},
      {{"--telnet"}, "--telnet needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BoxProcess box;
    std::vector<std::string> args = {"--headless"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(box.run(args), 2);
    EXPECT_NE(box.output().find(c.text), std::string::npos) << box.output();
  }
  // A port that is taken.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  BoxProcess box;
  EXPECT_EQ(box.run({"--headless", "--telnet", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))}), 2);
  EXPECT_NE(box.output().find("cannot listen on"), std::string::npos) << box.output();
  ::close(s);
}

TEST_F(Telnet, ClientHangUpLeavesTheBoxServing) {
  start();
  for (int i = 0; i < 5; ++i) {
    Conn c;
    ASSERT_TRUE(c.open(port_));
    c.send("half a li");
    c.close();   // at once, before the box has even answered
  }
  Conn next;
  ASSERT_TRUE(next.open(port_));
  EXPECT_TRUE(next.read_until([&] { return text_of(next.got).find('\n') != std::string::npos ||
                                          text_of(next.got).find("login: ") != std::string::npos; }))
      << next.got;
  box_.signal(SIGTERM);
  EXPECT_EQ(box_.wait_exit(20), 0) << box_.output();
}

TEST_F(Telnet, ConnectionCapRefusesTheExcess) {
  start({"--telnet-max", "2"});
  ASSERT_TRUE(connections_stay_open()) << "connections are closed at once";
  Conn a, b, c;
  ASSERT_TRUE(a.open(port_));
  ASSERT_TRUE(b.open(port_));
  ASSERT_TRUE(a.read_until([&] { return !a.got.empty(); }));
  ASSERT_TRUE(b.read_until([&] { return !b.got.empty(); }));
  ASSERT_TRUE(c.open(port_));
  ASSERT_TRUE(c.wait_closed()) << c.got << box_.output();
  EXPECT_EQ(c.got, "Too many connections, please try again later.\r\n");
  EXPECT_FALSE(a.closed);
}

TEST_F(Telnet, ShutdownTellsOpenConnections) {
  start();
  ASSERT_TRUE(connections_stay_open()) << "connections are closed at once";
  Conn c;
  ASSERT_TRUE(c.open(port_));
  ASSERT_TRUE(c.read_until([&] { return !c.got.empty(); }));
  box_.signal(SIGTERM);
  EXPECT_TRUE(c.wait_text("Mailbox shutdown.\r\n", 10000)) << c.got;
  EXPECT_TRUE(c.wait_closed(10000));
  EXPECT_EQ(box_.wait_exit(20), 0);
}

// A behaviour check with a loose bound, not a benchmark: a box that only
// holds connections open must sleep in the kernel's poll.
TEST_F(Telnet, IdleBoxWithConnectionsUsesCloseToNoCpu) {
  start();
  std::vector<Conn> conns(5);
  for (Conn& c : conns) {
    ASSERT_TRUE(c.open(port_));
    c.read_until([&] { return !c.got.empty(); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long before = cpu_ticks(box_.pid());
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  long used = cpu_ticks(box_.pid()) - before;
  long hz = sysconf(_SC_CLK_TCK);
  // Less than a tenth of one processor over four seconds.
  EXPECT_LT(used, 4 * hz / 10) << used << " ticks of " << hz << "/s";
}
