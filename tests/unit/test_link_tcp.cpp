// The TCP/telnet backend with real sockets on 127.0.0.1: what a network
// connection tells its session, telnet negotiation, 0xFF, line ends, echo,
// connection caps, disconnects from either side and back-pressure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket.h"
#include "test_link_fixture.h"

using namespace qb;
using qbtest::LinkTest;
using qbtest::sessions;
using qbtest::wait_for;

namespace {

// The first entry is what a TCP session gets as its own call: the tests expect DB0BOX-8 for both
// mycall and localcall.
const std::vector<std::string> CALLS = {"DB0BOX-8", "DB0BOX-7"};

// Takes ints so that telnet codes up to 255 mix with character literals; each is narrowed to one
// char. Zero bytes are kept, which a plain C string would end at.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}
constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240, NOP = 241;

// A telnet client driven from a kernel task: nothing here blocks.
struct Client {
  int fd = -1;
  // Raw bytes from the wire, telnet commands included, gathered since the last take().
  std::string got;
  bool closed = false;

  bool open(int port, const char* from = "127.0.0.1", int rcvbuf = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Must come before connect, because the window offered in the handshake follows from the
    // buffer size. Zero keeps the system's default.
    if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &me.sin_addr);
    // The port in me stays 0, so the system picks a free one; local_port() reads it back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  int local_port() const { return tcp_local_port(fd); }
  // MSG_NOSIGNAL turns a write to a connection the box has closed into an error return instead of
  // a SIGPIPE that would end the test program.
  void send(const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Empties the socket without waiting: recv returns -1 once nothing is pending and 0 when the
  // peer has closed. Data sent before the close is read first, so got is complete when closed
  // becomes true.
  void pump() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) closed = true;
      return;
    }
  }
  // Searches everything since the last take(), so text left from an earlier step would satisfy it
  // at once. wait_for sleeps between polls, which lets the daemon and session tasks run.
  bool wait_text(const std::string& t, int ms = 5000) {
    return wait_for([&] {
      pump();
      return got.find(t) != std::string::npos;
    }, ms);
  }
  bool wait_closed(int ms = 5000) {
    return wait_for([&] {
      pump();
      return closed;
    }, ms);
  }
  std::string take() {
    pump();
    std::string s;
    s.swap(got);
    return s;
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Client() { close(); }
};

class TcpLinkTest : public LinkTest {
 protected:
  // Port 0 lets the system choose, so no fixed number can collide; tcp_driver_port() tells which
  // one it became.
  int start_listener(TcpLimits limits = {}) {
    EXPECT_NE(tcp_driver_start("127.0.0.1", 0, limits), 0);
    return tcp_driver_port();
  }
  // Connects and waits until the session reads.
  static bool connect_session(Client& c, int port, const char* from = "127.0.0.1") {
    // Counted before connecting: only a longer list proves that the new session has started, as an
    // older one may already be reading.
    size_t n = sessions().size();
    if (!c.open(port, from)) return false;
    return wait_for([&] { return sessions().size() > n && sessions().back().reading; });
  }
};

}  // namespace

TEST_F(TcpLinkTest, ConnectionIsANetworkSessionWithoutCall) {
  int port = start_listener();
  run_box(CALLS, [&] {
    Client c;
    ASSERT_TRUE(connect_session(c, port));
    const qbtest::SessionRecord& r = sessions().back();
    EXPECT_EQ(r.parameter, "");
    EXPECT_EQ(r.uplink, "TCP/IP");
    EXPECT_EQ(r.peer, "127.0.0.1:" + std::to_string(c.local_port()));
    EXPECT_EQ(r.origin, Origin::Network);
    EXPECT_EQ(r.mycall, "DB0BOX-8");
    EXPECT_EQ(r.localcall, "DB0BOX-8");
    EXPECT_EQ(r.digi, "");
    EXPECT_EQ(c.take(), "");   // the box sends nothing of its own at connect
  });
}

TEST_F(TcpLinkTest, ServedWhenTheBoxHasNoCallYet) {
  int port = start_listener();
  run_box({}, [&] {
    Client c;
    ASSERT_TRUE(connect_session(c, port));
    EXPECT_EQ(sessions().back().mycall, "");
    c.send("x\r\n");
    EXPECT_TRUE(c.wait_text("echo:x\r\n"));
  });
}

TEST_F(TcpLinkTest, NegotiationIsAnsweredAndStripped) {
  int port = start_listener();
  run_box(CALLS, [&] {
    Client c;
    ASSERT_TRUE(connect_session(c, port));
    // The doubled IAC inside the subnegotiation is a data byte, so the block ends only at IAC SE.
    // The commands also split "h" from "i", which must still join into one line.
    c.send(bytes({IAC, DO, 24, IAC, WILL, 31, IAC, DO, 3, IAC, DONT, 1, IAC, SB, 24, 1, IAC, IAC, IAC, SE, IAC, NOP}) +
           "h" + bytes({IAC, WONT, 5}) + "i\r\n");
    ASSERT_TRUE(c.wait_text("echo:hi\r\n")) << c.got;
    // Refused: terminal type (WONT) and window size (DONT); accepted:
    // suppress-go-ahead. DONT ECHO, WONT of an option that is off, the
    // subnegotiation and the NOP get no answer.
    EXPECT_EQ(c.take(), bytes({IAC, WONT, 24, IAC, DONT, 31, IAC, WILL, 3}) + "echo:hi\r\n");
    // A repeated DO of an option that is on is not answered again.
    c.send(bytes({IAC, DO, 3}) + "again\r\n");
    ASSERT_TRUE(c.wait_text("echo:again\r\n"));
    EXPECT_EQ(c.take(), "echo:again\r\n");
    EXPECT_EQ(sessions().back().lines, (std::vector<std::string>{"hi", "again"}));
  });
}

TEST_F(TcpLinkTest, EchoIsSwitchedOffForAPassword) {
  int port = start_listener();
  run_box(CALLS, [&] {
    Client c;
    ASSERT_TRUE(connect_session(c, port));
    c.send("echo off\r\n");
    ASSERT_TRUE(c.wait_text(bytes({IAC, WILL, 1})));
    EXPECT_EQ(c.take(), bytes({IAC, WILL, 1}));
    c.send(bytes({IAC, DO, 1}) + "secret\r\n");   // the client agrees: no answer to that
    ASSERT_TRUE(c.wait_text("echo:secret\r\n"));
    // "echo:secret" is the script's own reply, not an echo of typed characters. The exact
    // comparison also shows that DO ECHO drew no answer.
    EXPECT_EQ(c.take(), "echo:secret\r\n");
    c.send("echo on\r\n");
    ASSERT_TRUE(c.wait_text(bytes({IAC, WONT, 1})));
    c.send(bytes({IAC, DONT, 1}) + "visible\r\n");
    ASSERT_TRUE(c.wait_text("echo:visible\r\n"));
    EXPECT_EQ(c.take(), bytes({IAC, WONT, 1}) + "echo:visible\r\n");
    // A client that refuses the offer is not asked again.
    c.send("echo off\r\n");
    ASSERT_TRUE(c.wait_text(bytes({IAC, WILL, 1})));
    c.send(bytes({IAC, DONT, 1}) + "still\r\n");
    ASSERT_TRUE(c.wait_text("echo:still\r\n"));
    EXPECT_EQ(c.take(), bytes({IAC, WILL, 1}) + "echo:still\r\n");
  });
}

TEST_F(TcpLinkTest, ByteFFIsUndoubledOnInputAndDoubledOnOutput) {
  int port = start_listener();
  run_box(CALLS, [&] {
    Client c;
    ASSERT_TRUE(connect_session(c, port));
    // Seven wire bytes after the 'a' and 'b' are counted stand for five characters in the session:
    // a, FF, b, FF, FF. The reply doubles each FF again.
    c.send(bytes({'a', IAC, IAC, 'b', IAC, IAC, IAC, IAC}) + "\r\n");
    ASSERT_TRUE(c.wait_text("\r\n"));
    EXPECT_EQ(c.take(), "echo:" + bytes({'a', IAC, IAC, 'b', IAC, IAC, IAC, IAC}) + "\r\n");
    EXPECT_EQ(sessions().back().lines.back(), bytes({'a', 255, 'b', 255, 255}));
  });
}

TEST_F(TcpLinkTest, EveryClientLineEndEndsOneLine) {
  int port = start_listener();
  run_box(CALLS, [&] {
    Client c;
    ASSERT_TRUE(connect_session(c, port));
    // The length is given because the text holds a zero byte: 4 + 4 + 3 + 3 + 3 = 17.
    c.send(std::string("l1\r\nl2\r\0l3\rl4\nl5\r", 17));
    ASSERT_TRUE(c.wait_text("echo:l5\r\n"));
    c.send("\n");   // the LF of l5's CR LF, in a packet of its own
    sleep_ms(100);
    c.send("l6\r\n\r\n");
    ASSERT_TRUE(c.wait_text("echo:\r\n"));
    // Exactly one empty line, from the last CR LF; a second one would mean that the late LF was
    // taken as a line end.
    EXPECT_EQ(sessions().back().lines, (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5", "l6", ""}));
    EXPECT_EQ(c.take(), "echo:l1\r\necho:l2\r\necho:l3\r\necho:l4\r\necho:l5\r\necho:l6\r\necho:\r\n");
  });
}

TEST_F(TcpLinkTest, ConnectionCapsRefuseWithAShortText) {
  TcpLimits limits;
  limits.max_connections = 3;
  limits.per_address = 2;
  int port = start_listener(limits);
  run_box(CALLS, [&] {
    const std::string refusal = "Too many connections, please try again later.\r\n";
    Client a, b, c, d, e, f;
    ASSERT_TRUE(connect_session(a, port));
    ASSERT_TRUE(connect_session(b, port));
    ASSERT_TRUE(c.open(port));   // third from the same address
    ASSERT_TRUE(c.wait_closed());
    EXPECT_EQ(c.got, refusal);
    ASSERT_TRUE(connect_session(d, port, "127.0.0.2"));
    ASSERT_TRUE(e.open(port, "127.0.0.3"));   // fourth overall
    ASSERT_TRUE(e.wait_closed());
    EXPECT_EQ(e.got, refusal);
    EXPECT_EQ(sessions().size(), 3u);
    // A place that becomes free is taken again.
    a.close();
    // The first record belongs to a. Its task slot must be empty before f connects, or f could
    // still be counted against both limits.
    ASSERT_TRUE(wait_for([] { return qb::task_table[sessions()[0].task] == nullptr; }));
    ASSERT_TRUE(connect_session(f, port));
    EXPECT_EQ(sessions().size(), 4u);
  });
}

TEST_F(TcpLinkTest, ClientHangUpKillsTheSession) {
  int port = start_listener();
  run_box(CALLS, [&] {
    Client c;
    ASSERT_TRUE(connect_session(c, port));
    const qbtest::SessionRecord& r = sessions().back();
    c.send("half a line");
    ASSERT_TRUE(wait_for([&] { return r.reading; }));
    sleep_ms(100);
    c.close();
    ASSERT_TRUE(wait_for([&] { return qb::task_table[r.task] == nullptr; }));
    EXPECT_TRUE(r.lines.empty());
    EXPECT_FALSE(r.ended);
    EXPECT_EQ(link_channel_state(r.channel), CH_FREE);
  });
}

TEST_F(TcpLinkTest, BoxHangUpSendsTheRestAndCloses) {
  int port = start_listener();
  run_box(CALLS, [&] {
    Client c;
    ASSERT_TRUE(connect_session(c, port));
    const qbtest::SessionRecord& r = sessions().back();
    c.send("bye\r\n");
    ASSERT_TRUE(c.wait_closed());
    EXPECT_EQ(c.got, "bye\r\n");
    // The script sets ended only after link_disconnect returns, which can be later than the moment
    // the client sees the close.
    EXPECT_TRUE(wait_for([&] { return r.ended; }));
    EXPECT_EQ(link_channel_state(r.channel), CH_FREE);
  });
}

TEST_F(TcpLinkTest, ShutdownSaysGoodbyeAndCloses) {
  int port = start_listener();
  Client c;
  // The client lives outside the body because run_box requests the shutdown only after the body
  // returns; a client inside would already have hung up.
  run_box(CALLS, [&] { ASSERT_TRUE(connect_session(c, port)); });
  c.pump();
  EXPECT_EQ(c.got, "\r\n*SYSTEM*: Mailbox shutdown.\r\n");
  EXPECT_TRUE(c.closed);
}

TEST_F(TcpLinkTest, OutputWaitsForASlowReaderAndArrivesWhole) {
  int port = start_listener();
  const long total = 3000000;
  run_box(CALLS, [&] {
    Client c;
    size_t n = sessions().size();
    ASSERT_TRUE(c.open(port, "127.0.0.1", 4096));
    ASSERT_TRUE(wait_for([&] { return sessions().size() > n && sessions().back().reading; }));
    const qbtest::SessionRecord& r = sessions().back();
    c.send("flood " + std::to_string(total) + "\r\n");
    sleep_ms(1500);
    // Nobody reads: the session waits for credit instead of queueing it all.
    EXPECT_LT(r.flood_done, total);
    std::string wire;
    // Both conditions are needed: flood_done reaches the total before the script's final flush,
    // and reading turns true only after it. Each poll must pump, or the sender would get no room.
    ASSERT_TRUE(wait_for([&] {
      c.pump();
      return r.reading && r.flood_done == total;
    }, 60000));
    c.pump();
    // Undo the telnet forms: doubled 0xFF, CR LF for the box's CR.
    std::string data;
    const std::string& g = c.got;
    // In the 0..255 cycle 13 is followed by 14 and 255 by 0, so a CR LF or FF FF pair here comes
    // only from the telnet forms.
    for (size_t i = 0; i < g.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(g[i]);
      data += static_cast<char>(b);
      if (b == 0xFF && i + 1 < g.size() && static_cast<unsigned char>(g[i + 1]) == 0xFF) ++i;
      else if (b == '\r' && i + 1 < g.size() && g[i + 1] == '\n') ++i;
    }
    ASSERT_EQ(static_cast<long>(data.size()), total);
    for (long i = 0; i < total; ++i)
      if (static_cast<unsigned char>(data[i]) != (i & 0xFF)) {
        ADD_FAILURE() << "byte " << i;
        break;
      }
  });
}

TEST(LinkListenAddress, Parsing) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    int port;
  } cases[] = {{"8023", true, "127.0.0.1", 8023},     {"0.0.0.0:23", true, "0.0.0.0", 23},
               {"[::1]:8023", true, "::1", 8023},      {"127.0.0.1:", false, "", 0},
               {":8023", false, "", 0},               {"70000", false, "", 0},
               {"0", false, "", 0},                   {"port", false, "", 0}};
  for (const Case& c : cases) {
    std::string a;
    int p = 0;
    EXPECT_EQ(parse_listen_address(c.text, &a, &p), c.ok) << c.text;
    // The outputs are compared only on success; what a refused text leaves in them is not pinned
    // down.
    if (c.ok) {
      EXPECT_EQ(a, c.address);
      EXPECT_EQ(p, c.port);
    }
  }
}
