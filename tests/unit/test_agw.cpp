// The AGW frame codec, the decoding of monitored frames, and the engine
// backend against a scripted engine on a local socket: registration, the
// connect path, bounded input (oversized, unknown and unannounced frames),
// send credit from the outstanding-frame count, disconnects both ways,
// outgoing connects and the loss and return of the engine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "radio/agw.h"
#include "test_link_fixture.h"

using namespace qb;
using qbtest::LinkTest;
using qbtest::sessions;
using qbtest::wait_for;

// Takes its length from sizeof, so NUL bytes inside the literal survive and just the terminator is
// left off. The engine texts below end in "\r\0", which a plain std::string conversion would cut
// at the NUL. It works on literals and arrays; a pointer would give the size of the pointer.
#define LIT(s) std::string(s, sizeof(s) - 1)

namespace {

// Takes int values so that bytes above 0x7F can stand in a braced list without a narrowing error;
// each is cut to one char.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

AgwFrame frame(char kind, const std::string& from = "", const std::string& to = "", const std::string& data = "",
               uint8_t port = 0) {
  AgwFrame f;
  f.kind = kind;
  f.call_from = from;
  f.call_to = to;
  f.data = data;
  f.port = port;
  return f;
}

// Announces a length without supplying the data. The frame is encoded empty, then bytes 28 to 31
// are overwritten with len, low byte first, so that 65537 becomes 01 00 01 00. Callers who want a
// whole frame append the data themselves.
std::string header_with_length(char kind, uint32_t len) {
  std::string s = agw_encode(frame(kind, "N0AAA", "N0BBB"));
  for (int i = 0; i < 4; ++i) s[28 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  return s;
}

}  // namespace

// Checks fixed offsets first and the way back second, since a codec with the same mistake in both
// directions would still pass a round trip. Port, kind and pid sit at 0, 4 and 6, the calls in
// NUL-padded fields of ten bytes at 8 and 18, the data length at 28.
TEST(AgwCodec, HeaderLayoutAndRoundTrip) {
  AgwFrame f = frame('D', "N0AAA-7", "DB0BOX-15", "hello\r", 2);
  f.pid = 0xF0;
  std::string s = agw_encode(f);
  ASSERT_EQ(s.size(), AGW_HEADER + 6);
  EXPECT_EQ(s[0], 2);
  EXPECT_EQ(s[4], 'D');
  // The cast is needed where char is signed: 0xF0 would otherwise compare as a negative number.
  EXPECT_EQ(static_cast<uint8_t>(s[6]), 0xF0);
  EXPECT_EQ(s.substr(8, 10), std::string("N0AAA-7\0\0\0", 10));
  EXPECT_EQ(s.substr(18, 10), std::string("DB0BOX-15\0", 10));
  EXPECT_EQ(s.substr(28, 4), bytes({6, 0, 0, 0}));
  size_t pos = 0;
  AgwFrame back;
  ASSERT_EQ(agw_take(s, &pos, &back), AgwTake::Frame);
  EXPECT_EQ(pos, s.size());
  EXPECT_EQ(back.port, 2);
  EXPECT_EQ(back.kind, 'D');
  EXPECT_EQ(back.pid, 0xF0);
  EXPECT_EQ(back.call_from, "N0AAA-7");
  EXPECT_EQ(back.call_to, "DB0BOX-15");
  EXPECT_EQ(back.data, "hello\r");
}

TEST(AgwCodec, TakesWholeFramesOnlyAndRefusesOversizedLengths) {
  // The first frame carries three bytes of data and the second none, so the boundary between them
  // lies at AGW_HEADER + 3.
  std::string two = agw_encode(frame('D', "A", "B", "one")) + agw_encode(frame('d', "A", "B"));
  struct Case {
    const char* what;
    std::string buf;
    AgwTake result;
    // The position moves past a frame only when one is taken. On More and Oversize it stays at 0,
    // so a caller can append input and try again from the same place.
    size_t pos_after;
  } cases[] = {
      {"empty", "", AgwTake::More, 0},
      {"half a header", two.substr(0, 20), AgwTake::More, 0},
      {"header without all its data", two.substr(0, AGW_HEADER + 2), AgwTake::More, 0},
      {"first of two", two, AgwTake::Frame, AGW_HEADER + 3},
      {"length at the limit, data missing", header_with_length('D', AGW_MAX_DATA), AgwTake::More, 0},
      {"length beyond the limit", header_with_length('D', AGW_MAX_DATA + 1), AgwTake::Oversize, 0},
      {"length 0xFFFFFFFF", header_with_length('D', 0xFFFFFFFFu), AgwTake::Oversize, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t pos = 0;
    AgwFrame f;
    EXPECT_EQ(agw_take(c.buf, &pos, &f), c.result);
    EXPECT_EQ(pos, c.pos_after);
  }
  // Starts where the first frame ended, as a reader does that calls agw_take in a loop over one
  // buffer.
  size_t pos = AGW_HEADER + 3;
  AgwFrame f;
  ASSERT_EQ(agw_take(two, &pos, &f), AgwTake::Frame);
  EXPECT_EQ(f.kind, 'd');
  EXPECT_EQ(pos, two.size());
  // The limit itself is allowed: AGW_MAX_DATA bytes make a frame once they are all there, and one
  // byte more is Oversize from the header alone.
  std::string full = header_with_length('K', AGW_MAX_DATA) + std::string(AGW_MAX_DATA, 'x');
  pos = 0;
  EXPECT_EQ(agw_take(full, &pos, &f), AgwTake::Frame);
  EXPECT_EQ(f.data.size(), AGW_MAX_DATA);
}

TEST(AgwCodec, KindsPortsViaAndLogin) {
  for (char k : std::string("RGgXCvDdYyKUIST")) EXPECT_TRUE(agw_known_kind(k)) << k;
  for (char k : std::string("Qz?\x01")) EXPECT_FALSE(agw_known_kind(k)) << k;
  // Zero needs a check of its own, because a string built from a literal ends at the first NUL and
  // the loops above could not reach it.
  EXPECT_FALSE(agw_known_kind(0));
  struct {
    const char* data;
    int ports;
  } g[] = {{"1;Port1 first soundcard mono;Port2 INVALID CHANNEL;", 1}, {"2;Port1 a;Port2 b;", 2},
           {"", 0}, {"x;Port1;", 0}, {"3", 0}, {"999;", 255}};
  // The count is the number before the first semicolon, not the number of ports listed: the first
  // case names two ports and yields 1. Without a semicolon ("3") or a number it is 0, and 999 is
  // capped at 255.
  for (const auto& c : g) EXPECT_EQ(agw_port_count(c.data), c.ports) << c.data;
  // One count byte, then ten NUL-padded bytes for each digipeater: 1 + 2 * 10 = 21.
  std::string via = agw_via_data({"WIDE1-1", "N0DWB"});
  EXPECT_EQ(via, std::string("\x02WIDE1-1\0\0\0N0DWB\0\0\0\0\0", 21));
  // The path holds at most eight digipeaters; the ninth is left out of both the count byte and the
  // entries, giving 1 + 8 * 10 bytes.
  std::vector<std::string> nine(9, "D");
  EXPECT_EQ(agw_via_data(nine).size(), 1u + 8 * 10);
  EXPECT_EQ(agw_via_data(nine)[0], 8);
  // The login data is two fields of 255 bytes, name then password, which puts the password at
  // offset 255 and makes 510 in all.
  AgwFrame p = agw_login_frame("sysop", "secret");
  EXPECT_EQ(p.kind, 'P');
  ASSERT_EQ(p.data.size(), 510u);
  EXPECT_EQ(p.data.substr(0, 6), std::string("sysop\0", 6));
  EXPECT_EQ(p.data.substr(255, 7), std::string("secret\0", 7));
}

TEST(AgwMonitor, RawFramesDecodeIntoTheMonitorFormat) {
  // Frames as the engine reports them (after the leading port byte).
  struct Case {
    const char* what;
    // AX.25 addresses come destination first, with each character shifted left by one bit: 0x9c is
    // 'N' and 0x84 is 'B'. The monitor line puts the source first, so the order looks reversed.
    // Bit 0 of a seventh address byte marks the end of the address field.
    std::string raw;
    bool extended;
    bool ok;
    // The receive number is printed before the send number, so send 2 and receive 1 show as I12.
    std::string text;   // monitor line
    bool sabme;
  } cases[] = {
      {"SABME", bytes({0x9c, 0x60, 0x84, 0x84, 0x84, 0x40, 0xe0, 0x9c, 0x60, 0x82, 0x82, 0x82, 0x40, 0x61, 0x7f}),
       false, true, "\nR0 N0AAA>N0BBB>SABM,P\n", true},
      {"UI via two digis",
       std::string("\x86\xa2@@@@\xe0\x9c`\x82\x82\x82@\xe0\xae\x92\x88\x8a" "b@b\x9c`\x88\xae\x84@a\x03\xf0" "UI via two digis"),
       false, true, "\nR0 N0AAA/WIDE1-1/N0DWB>CQ>UI,C,F0\nUI via two digis\n", false},
      {"I frame, 8 sequence numbers, response",
       bytes({0x9c, 0x60, 0x84, 0x84, 0x84, 0x40, 0x60, 0x9c, 0x60, 0x82, 0x82, 0x82, 0x40, 0xe1, 0x24, 0xf0, 'h', 'i'}),
       false, true, "\nR0 N0AAA>N0BBB>I12,R,F0\nhi\n", false},
      {"I frame, 128 sequence numbers, poll",
       bytes({0x9c, 0x60, 0x84, 0x84, 0x84, 0x40, 0xe0, 0x9c, 0x60, 0x82, 0x82, 0x82, 0x40, 0x61, 0x04, 0x07, 0xf0, 'x'}),
       true, true, "\nR0 N0AAA>N0BBB>I32,P,F0\nx\n", false},
      {"RR with final, repeated digi",
       bytes({0x9c, 0x60, 0x84, 0x84, 0x84, 0x40, 0x60, 0x9c, 0x60, 0x82, 0x82, 0x82, 0x40, 0xe0, 0x88, 0x88, 0x88,
              0x40, 0x40, 0x40, 0xe3, 0x51}),
       false, true, "\nR0 N0AAA/DDD-1*>N0BBB>RR2,F\n", false},
      {"DISC", bytes({0x9c, 0x60, 0x84, 0x84, 0x84, 0x40, 0xe0, 0x9c, 0x60, 0x82, 0x82, 0x82, 0x40, 0x61, 0x53}),
       false, true, "\nR0 N0AAA>N0BBB>DISC,P\n", false},
      {"XID shows as unknown", bytes({0x9c, 0x60, 0x84, 0x84, 0x84, 0x40, 0xe0, 0x9c, 0x60, 0x82, 0x82, 0x82, 0x40,
                                      0x61, 0xbf}),
       false, true, "\nR0 N0AAA>N0BBB>??,P\n", false},
      {"too short", bytes({0x9c, 0x60, 0x84, 0x84, 0x84, 0x40, 0xe0, 0x9c}), false, false, "", false},
      {"addresses without control", bytes({0x9c, 0x60, 0x84, 0x84, 0x84, 0x40, 0xe0, 0x9c, 0x60, 0x82, 0x82, 0x82,
                                           0x40, 0x61}),
       false, false, "", false},
      {"no end of the address field", std::string(77, '\x40'), false, false, "", false},
      {"I frame without PID", bytes({0x9c, 0x60, 0x84, 0x84, 0x84, 0x40, 0xe0, 0x9c, 0x60, 0x82, 0x82, 0x82, 0x40,
                                     0x61, 0x00}),
       false, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameDescriptor f;
    bool sabme = false;
    bool ok = ax25_decode(reinterpret_cast<const uint8_t*>(c.raw.data()), c.raw.size(), c.extended, &f, &sabme);
    ASSERT_EQ(ok, c.ok);
    // For a refused frame the return value is all that counts; the descriptor is not looked at.
    if (!ok) continue;
    EXPECT_EQ(monitor_frame_text(f), c.text);
    EXPECT_EQ(sabme, c.sabme);
  }
}

TEST(AgwMonitor, EngineTextsOfTransmittedFrames) {
  struct Case {
    // Ports count from 1 in the engine's text and from 0 in the monitor line, so " 1:" shows as
    // T0, " 2:" as T1, and " 0:" is refused. "S3 R5" becomes I53, again with the receive number
    // first.
    std::string text;
    bool ok;
    std::string shown;   // as transmitted
  } cases[] = {
      {LIT(" 1:Fm N0AAA To N0BBB <I S3 R5 pid=0xF0 Len=5 P=0 >[10:46:15]\rhello\r\0"), true,
       "\nT0 N0AAA>N0BBB>I53,C,F0\nhello\n"},
      {LIT(" 1:Fm N0BBB To N0AAA <UA F=1 >[11:16:14]\r\0"), true, "\nT0 N0BBB>N0AAA>UA,F\n"},
      {LIT(" 2:Fm N0AAA To CQ Via WIDE1-1*,N0DWB <UI pid=F0 Len=3 PF=0 >[11:16:12]\rabc\r\0"), true,
       "\nT1 N0AAA/WIDE1-1*/N0DWB>CQ>UI,C,F0\nabc\n"},
      {" 1:Fm N0AAA To N0BBB <RR R4 P=1 >[11:05:48]\r", true, "\nT0 N0AAA>N0BBB>RR4,P\n"},
      {"garbage", false, ""},
      {" 1:Fm N0AAA To N0BBB\r", false, ""},
      {" 0:Fm N0AAA To N0BBB <UA F=1 >\r", false, ""},
      {" 1:Fm N0AAA-99 To N0BBB <UA F=1 >\r", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FrameDescriptor f;
    ASSERT_EQ(agw_monitor_text(c.text, &f), c.ok);
    if (!c.ok) continue;
    // The direction is set here, as the expected lines start with T, while the raw frames above
    // show R.
    f.transmitted = 1;
    EXPECT_EQ(monitor_frame_text(f), c.shown);
  }
}

// ---------------------------------------------------------------------------
// A scripted engine on a local socket, served by its own thread.

namespace {

// Serves one connection at a time. The thread in run() accepts, reads, records each frame and
// answers it, while the test calls send(), received() and drop() from outside. The lock mu_ guards
// fd_ and frames_, which both sides use; buf_ belongs to the thread alone.
class FakeEngine {
 public:
  FakeEngine() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the system picks a free one; getsockname() below fetches it for
    // port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket listens and the port is known. The members declared after
    // thread_ exist by then too, because this is the constructor's body and not its initialiser
    // list.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeEngine() {
    // The thread must be gone before the sockets are closed. It wakes from poll() at least every
    // 20 ms and then sees the flag, so the join is short.
    stop_ = true;
    thread_.join();
    drop();
    ::close(lfd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  void send(const AgwFrame& f) { send_raw(agw_encode(f)); }
  void send_raw(const std::string& s) {
    // Held over the write because the test and the engine's thread both send, and drop() may close
    // the socket meanwhile. With no connection the bytes are dropped silently.
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ >= 0) (void)!::write(fd_, s.data(), s.size());
  }
  std::vector<AgwFrame> received() {
    std::lock_guard<std::mutex> g(mu_);
    // Returns a copy, so a test can walk through it while the thread goes on adding frames.
    return frames_;
  }
  std::vector<AgwFrame> received(char kind) {
    std::vector<AgwFrame> out;
    // The lock is taken inside received(); holding mu_ here as well would deadlock, since
    // std::mutex is not recursive.
    for (const AgwFrame& f : received())
      if (f.kind == kind) out.push_back(f);
    return out;
  }
  // Joins the data of the whole run, across reconnects too, so expectations add up: a second echo
  // is compared together with the first.
  std::string data_to(const std::string& call) {
    std::string s;
    for (const AgwFrame& f : received('D'))
      if (f.call_to == call) s += f.data;
    return s;
  }
  // Answers: 'Y' with this count; 'C'/'v' to calls that answer; 'd' echoed.
  std::atomic<int> outstanding{0};
  std::atomic<bool> answer_connects{true};
  // Closes the connection (the engine goes away) and refuses new ones.
  void drop() {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // While this is set, run() still accepts a connection but closes it at once, and accepted() does
  // not count it.
  std::atomic<bool> refuse{false};

 private:
  int lfd_ = -1, fd_ = -1, port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<AgwFrame> frames_;
  std::string buf_;

  void answer(const AgwFrame& f) {
    if (f.kind == 'Y') {
      // The number of outstanding frames goes out as four bytes, low byte first. Only the lowest
      // is filled, so a test can set 255 at most. The calls keep the order of the question, unlike
      // in the answers below.
      AgwFrame y = frame('Y', f.call_from, f.call_to, bytes({outstanding.load(), 0, 0, 0}), f.port);
      send(y);
    } else if ((f.kind == 'C' || f.kind == 'v') && answer_connects) {
      // The calls are swapped, because the reply comes from the station that was called.
      send(frame('C', f.call_to, f.call_from, "*** CONNECTED With Station " + f.call_to + "\r", f.port));
    } else if ((f.kind == 'C' || f.kind == 'v') && !answer_connects) {
      send(frame('d', f.call_to, f.call_from, "*** DISCONNECTED RETRYOUT With " + f.call_to + "\r", f.port));
    } else if (f.kind == 'd') {
      send(frame('d', f.call_to, f.call_from, "*** DISCONNECTED From Station " + f.call_to + "\r", f.port));
    } else if (f.kind == 'G') {
      // The length 23 covers 22 characters of text and the NUL. Announcing two ports is what makes
      // a frame for port 7 an unannounced one in the bounded input test.
      send(frame('G', "", "", std::string("2;Port1 one;Port2 two;\0", 23)));
    }
  }

  void run() {
    while (!stop_) {
      int fd;
      {
        // Only the copy is made under the lock. Waiting in poll() with it held would block send()
        // and received() for up to 20 ms at a time.
        std::lock_guard<std::mutex> g(mu_);
        fd = fd_;
      }
      if (fd < 0) {
        pollfd p{lfd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          int c = ::accept(lfd_, nullptr, nullptr);
          if (c >= 0 && refuse) {
            ::close(c);
          } else if (c >= 0) {
            std::lock_guard<std::mutex> g(mu_);
            fd_ = c;
            // A half frame left over from the old connection must not be joined to the first bytes
            // of the new one.
            buf_.clear();
            ++accepted_;
          }
        }
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char b[4096];
      long n = ::read(fd, b, sizeof b);
      // Zero means that the box closed the connection. After drop() the next round finds fd_
      // negative and waits for a new connection.
      if (n <= 0) {
        drop();
        continue;
      }
      buf_.append(b, static_cast<size_t>(n));
      size_t pos = 0;
      AgwFrame f;
      while (agw_take(buf_, &pos, &f) == AgwTake::Frame) {
        {
          // Recorded before the answer goes out, so that a test which sees the effect of an answer
          // also finds the frame that caused it. The inner block releases the lock first, as
          // answer() takes it again through send().
          std::lock_guard<std::mutex> g(mu_);
          frames_.push_back(f);
        }
        answer(f);
      }
      // Keeps the incomplete tail, which the next read completes.
      buf_.erase(0, pos);
    }
  }
};

class AgwTest : public LinkTest {
 protected:
  FakeEngine engine;
  // Tells the driver where the engine listens. The tests call it before box(), so the engine is
  // known when the kernel starts. A failed ASSERT leaves only this helper, not the test that
  // called it.
  void attach() {
    AgwEngine e;
    e.host = "127.0.0.1";
    e.port = engine.port();
    ASSERT_GT(agw_driver_start(e), 0);
  }
  // The box with the daemon; the reports of the backend are looked at too.
  void box(const std::vector<std::string>& calls, const std::function<void()>& body) {
    run_box(calls, [&] {
      // Set inside the kernel body, after the start-up has run, so that an earlier value does not
      // replace it.
      params.tracelevel = 0;
      body();
    });
  }
  // The engine reports an incoming connect (with the raw SABM before it
  // when digis are given, as the engine does).
  void incoming(const std::string& from, const std::string& to) {
    // Only the 'C' frame is sent here, on port 0; the test with digipeaters sends its raw 'K'
    // frame itself beforehand.
    engine.send(frame('C', from, to, "*** CONNECTED To Station " + from + "\r"));
  }
};

// Searches everything the engine has ever received, so it stays true after a connection is lost. A
// test for a new registration has to count the 'X' frames instead.
bool registered(FakeEngine& e, const std::string& call) {
  for (const AgwFrame& f : e.received('X'))
    if (f.call_from == call) return true;
  return false;
}

// Every trace line (the level-0 reports go to the second file).
std::string syslog() { return qbtest::read_file("trace/syslog.qxf") + qbtest::read_file("trace/syslog_r.qxf"); }

}  // namespace

TEST_F(AgwTest, RegistersEveryCallAndTakesIncomingLinksWithTheirPath) {
  attach();
  box({"DB0BOX-8", "DB0BOX"}, [&] {
    ASSERT_TRUE(wait_for([&] { return registered(engine, "DB0BOX-8") && registered(engine, "DB0BOX"); }));
    EXPECT_FALSE(engine.received('R').empty());
    EXPECT_FALSE(engine.received('G').empty());
    EXPECT_FALSE(engine.received('k').empty());
    // SABM from DL1ABC via DIGI1 (repeated), DIGI2 to DB0BOX, then the connect.
    std::string sabm = bytes({0x88, 0x84, 0x60, 0x84, 0x9e, 0xb0, 0xe0,     // DB0BOX
                              0x88, 0x98, 0x62, 0x82, 0x84, 0x86, 0x60,     // DL1ABC
                              0x88, 0x92, 0x8e, 0x92, 0x62, 0x40, 0xe0,     // DIGI1*
                              0x88, 0x92, 0x8e, 0x92, 0x64, 0x40, 0x61,     // DIGI2
                              0x3f});
    // The zero byte in front is the port byte that precedes the raw frame. This goes out before
    // the connect because the 'C' frame names no digipeaters.
    engine.send(frame('K', "DL1ABC", "DB0BOX", std::string(1, '\0') + sabm));
    incoming("DL1ABC", "DB0BOX");
    ASSERT_TRUE(wait_for([] { return !sessions().empty() && sessions().back().reading; }));
    // The path is turned round, as seen from the box: the SABM came over DIGI1 and then DIGI2, so
    // DIGI2 is named first and is also the uplink.
    EXPECT_EQ(sessions().back().parameter, "DL1ABC DIGI2 DIGI1");
    EXPECT_EQ(sessions().back().uplink, "DIGI2");
    EXPECT_EQ(sessions().back().mycall, "DB0BOX");
    engine.send(frame('D', "DL1ABC", "DB0BOX", "hello\r"));
    ASSERT_TRUE(wait_for([&] { return engine.data_to("DL1ABC") == "echo:hello\r"; })) << engine.data_to("DL1ABC");
    // A connect to a call the box does not serve is ended at once.
    incoming("DL1ABC", "DB0BOX-3");
    ASSERT_TRUE(wait_for([&] {
      for (const AgwFrame& f : engine.received('d'))
        if (f.call_from == "DB0BOX-3" && f.call_to == "DL1ABC") return true;
      return false;
    }));
    EXPECT_EQ(sessions().size(), 1u);
  });
}

TEST_F(AgwTest, BoundedInputDropsWhatCannotBeTrusted) {
  attach();
  box({"DB0BOX"}, [&] {
    ASSERT_TRUE(wait_for([&] { return registered(engine, "DB0BOX"); }));
    incoming("DL1ABC", "DB0BOX");
    ASSERT_TRUE(wait_for([] { return !sessions().empty() && sessions().back().reading; }));
    struct {
      const char* what;
      AgwFrame f;
      const char* trace;
    } dropped[] = {
        {"unknown kind", frame('Q', "DL1ABC", "DB0BOX", "bad1\r"), "unknown frame kind 0x51 dropped"},
        {"unannounced port", frame('D', "DL1ABC", "DB0BOX", "bad2\r", 7), "frame 'D' for port 7 dropped (2 announced)"},
    };
    for (const auto& d : dropped) {
      SCOPED_TRACE(d.what);
      engine.send(d.f);
      // Waits for each report before the next frame is sent, so that a drop is known to have
      // happened before the good line follows.
      ASSERT_TRUE(wait_for([&] { return syslog().find(d.trace) != std::string::npos; })) << syslog();
    }
    engine.send(frame('D', "DL1ABC", "DB0BOX", "good\r"));
    ASSERT_TRUE(wait_for([] { return sessions().back().lines.size() == 1; }));
    // An exact comparison: had "bad1" or "bad2" reached the session, it would show up here.
    EXPECT_EQ(sessions().back().lines, std::vector<std::string>{"good"});
    // A length beyond the limit: the stream cannot be trusted; the engine
    // connection is dropped, the session ends as a lost link, the box
    // connects again.
    engine.send_raw(header_with_length('D', 1u << 30));
    ASSERT_TRUE(wait_for([&] { return engine.accepted() == 2; }, 8000));
    EXPECT_NE(syslog().find("frame of more than 65536 bytes announced, connection dropped"), std::string::npos);
    ASSERT_TRUE(wait_for([] { return !qbtest::task_named("DL1ABC") && link_channel_state(sessions().back().channel) == CH_FREE; }));
    EXPECT_FALSE(sessions().back().ended);   // killed, not a "bye"
  });
}

TEST_F(AgwTest, SendCreditFollowsTheOutstandingFrames) {
  attach();
  // Set before the box starts, so that the very first 'Y' question already meets a full window.
  engine.outstanding = AGW_WINDOW;   // the engine holds a full window
  box({"DB0BOX"}, [&] {
    ASSERT_TRUE(wait_for([&] { return registered(engine, "DB0BOX"); }));
    incoming("DL1ABC", "DB0BOX");
    ASSERT_TRUE(wait_for([] { return !sessions().empty() && sessions().back().reading; }));
    engine.send(frame('D', "DL1ABC", "DB0BOX", "flood 10000\r"));
    ASSERT_TRUE(wait_for([&] { return !engine.received('Y').empty(); }));
    sleep_ms(600);
    size_t held = engine.data_to("DL1ABC").size();
    // Some data may leave before the first count comes back, so the bound is one frame more than
    // the window.
    EXPECT_LE(held, static_cast<size_t>(AGW_WINDOW + 1) * AGW_PACLEN);
    sleep_ms(600);
    EXPECT_EQ(engine.data_to("DL1ABC").size(), held);   // nothing more while the engine is full
    engine.outstanding = 0;
    ASSERT_TRUE(wait_for([&] { return engine.data_to("DL1ABC").size() >= 10000; }, 10000));
    for (const AgwFrame& f : engine.received('D')) EXPECT_LE(f.data.size(), AGW_PACLEN);
  });
}

TEST_F(AgwTest, DisconnectsBothWays) {
  attach();
  box({"DB0BOX"}, [&] {
    ASSERT_TRUE(wait_for([&] { return registered(engine, "DB0BOX"); }));
    // The box ends the link: what it sent goes out first, then 'd'.
    incoming("DL1ABC", "DB0BOX");
    ASSERT_TRUE(wait_for([] { return sessions().size() == 1 && sessions().back().reading; }));
    engine.send(frame('D', "DL1ABC", "DB0BOX", "bye\r"));
    ASSERT_TRUE(wait_for([] { return sessions().back().ended; }));
    auto all = engine.received();
    int bye_at = -1, d_at = -1;
    for (size_t i = 0; i < all.size(); ++i) {
      // These are the frames the box sent, so "bye\r" is its own farewell and not the line sent
      // above. Both positions start at -1, and the check that bye_at was found keeps the order
      // check below from passing without it.
      if (all[i].kind == 'D' && all[i].data == "bye\r") bye_at = static_cast<int>(i);
      if (all[i].kind == 'd' && all[i].call_to == "DL1ABC") d_at = static_cast<int>(i);
    }
    EXPECT_GE(bye_at, 0);
    EXPECT_GT(d_at, bye_at);
    // The station ends the link: the session task is ended.
    incoming("DL2XYZ", "DB0BOX");
    ASSERT_TRUE(wait_for([] { return sessions().size() == 2 && sessions().back().reading; }));
    int ch = sessions().back().channel;
    engine.send(frame('d', "DL2XYZ", "DB0BOX", "*** DISCONNECTED From Station DL2XYZ\r"));
    ASSERT_TRUE(wait_for([&] { return !qbtest::task_named("DL2XYZ") && link_channel_state(ch) == CH_FREE; }));
    // A second connect on a live link is a reset: the old session ends and
    // a new one starts.
    incoming("DL3RES", "DB0BOX");
    ASSERT_TRUE(wait_for([] { return sessions().size() == 3 && sessions().back().reading; }));
    incoming("DL3RES", "DB0BOX");
    ASSERT_TRUE(wait_for([] { return sessions().size() == 4 && sessions().back().reading; }));
    engine.send(frame('D', "DL3RES", "DB0BOX", "after\r"));
    ASSERT_TRUE(wait_for([&] { return engine.data_to("DL3RES") == "echo:after\r"; })) << engine.data_to("DL3RES");
    // The old session must have got nothing: the line sent after the reset belongs to the new
    // session alone, although both have the same pair of calls.
    EXPECT_TRUE(sessions()[2].lines.empty());
    EXPECT_EQ(sessions()[3].lines, std::vector<std::string>{"after"});
    EXPECT_NE(syslog().find("DL3RES>DB0BOX link reset"), std::string::npos);
  });
}

TEST_F(AgwTest, OutgoingConnectsWithDigisAndSsidStepping) {
  attach();
  box({"DB0BOX"}, [&] {
    ASSERT_TRUE(wait_for([&] { return registered(engine, "DB0BOX"); }));
    ASSERT_TRUE(makeconn("db0box-8", "dl1xyz digi1 digi2-3"));
    auto v = engine.received('v');
    // Read without waiting, since makeconn() returns only after the engine has answered the
    // request. With digipeaters the request is a 'v' frame; the direct connect below uses 'C'.
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].call_from, "DB0BOX-8");
    EXPECT_EQ(v[0].call_to, "DL1XYZ");
    EXPECT_EQ(v[0].data, agw_via_data({"DIGI1", "DIGI2-3"}));
    // This call was not in the list given to box(), so it had to be registered for the connect.
    EXPECT_TRUE(registered(engine, "DB0BOX-8"));
    int first = current->channel;
    // A second task connecting to the same station steps the SSID.
    int second_ok = -1;
    std::function<void()> again = [&] { second_ok = makeconn("DB0BOX-8", "DL1XYZ"); };
    // create_task() takes a plain function, so the lambda cannot capture anything and reaches the
    // job through a static pointer. The job is a local object, hence the wait for second_ok before
    // the test goes on; -1 means not yet finished.
    static std::function<void()>* job;
    job = &again;
    create_task(TF_JOB, 0, [](char*) { (*job)(); }, "again");
    ASSERT_TRUE(wait_for([&] { return second_ok != -1; }));
    EXPECT_EQ(second_ok, 1);
    auto c = engine.received('C');
    ASSERT_FALSE(c.empty());
    // DB0BOX-8 to DL1XYZ is still in use by the first link, and a link is told apart by its two
    // calls, so the next SSID is taken.
    EXPECT_EQ(c.back().call_from, "DB0BOX-9");
    link_disconnect(1);
    EXPECT_EQ(link_channel_state(first), CH_FREE);
    // A station that does not answer.
    engine.answer_connects = false;
    EXPECT_FALSE(makeconn("DB0BOX", "DL9NON"));
    EXPECT_NE(syslog().find("fail DL9NON"), std::string::npos) << syslog();
  });
}

TEST_F(AgwTest, EngineLossEndsSessionsAndTheBoxComesBack) {
  attach();
  box({"DB0BOX"}, [&] {
    ASSERT_TRUE(wait_for([&] { return registered(engine, "DB0BOX"); }));
    incoming("DL1ABC", "DB0BOX");
    ASSERT_TRUE(wait_for([] { return !sessions().empty() && sessions().back().reading; }));
    int ch = sessions().back().channel;
    // Set before drop(), because the listening socket stays open and the thread would otherwise
    // take the box's next attempt.
    engine.refuse = true;
    engine.drop();
    ASSERT_TRUE(wait_for([&] { return !qbtest::task_named("DL1ABC") && link_channel_state(ch) == CH_FREE; }));
    EXPECT_NE(syslog().find("lost, its links ended"), std::string::npos);
    ASSERT_TRUE(wait_for([&] { return syslog().find("not reachable, next try in") != std::string::npos; }, 8000));
    engine.refuse = false;
    ASSERT_TRUE(wait_for([&] { return engine.accepted() >= 2; }, 10000));
    // Registered again, and links work again.
    ASSERT_TRUE(wait_for([&] { return engine.received('X').size() >= 2; }));
    incoming("DL2NEW", "DB0BOX");
    ASSERT_TRUE(wait_for([] { return sessions().size() == 2 && sessions().back().reading; }));
  });
}

TEST_F(AgwTest, MonitorShowsReceivedAndTransmittedFrames) {
  attach();
  box({"DB0BOX"}, [&] {
    ASSERT_TRUE(wait_for([&] { return registered(engine, "DB0BOX"); }));
    incoming("DL1ABC", "DB0BOX");
    ASSERT_TRUE(wait_for([] { return !sessions().empty() && sessions().back().reading; }));
    engine.send(frame('D', "DL1ABC", "DB0BOX", "tnc trace 0\r"));
    ASSERT_TRUE(wait_for([&] { return engine.data_to("DL1ABC").find("TRACE 0x0001") != std::string::npos; }));
    // The engine's monitor must be switched on before the frames below are sent. It is a toggle,
    // so the same 'm' frame sent a second time switches it off, and the end of the test looks for
    // two of them.
    ASSERT_TRUE(wait_for([&] { return !engine.received('m').empty(); }));
    // A received frame in raw form, a transmitted one as the engine's text,
    // and one on port 1, which the filter leaves out.
    std::string ui = bytes({0x86, 0xa2, 0x40, 0x40, 0x40, 0x40, 0xe0, 0x9c, 0x60, 0x82, 0x82, 0x82, 0x40, 0x61, 0x03,
                            0xf0, 'h', 'e', 'l', 'l', 'o'});
    engine.send(frame('K', "N0AAA", "CQ", std::string(1, '\0') + ui));
    engine.send(frame('T', "DB0BOX", "DL1ABC",
                      LIT(" 1:Fm DB0BOX To DL1ABC <RR R2 F=0 >[10:00:00]\r\0")));
    engine.send(frame('K', "N0AAA", "CQ", std::string(1, '\0') + ui, 1));
    ASSERT_TRUE(wait_for([] { return qbtest::monitor_text().find("\nT0 DB0BOX>DL1ABC>RR2,R\n") != std::string::npos; }))
        << qbtest::monitor_text();
    EXPECT_EQ(qbtest::monitor_text(), "\nR0 N0AAA>CQ>UI,C,F0\nhello\n\nT0 DB0BOX>DL1ABC>RR2,R\n");
    // Off again: the engine's monitor is switched off (the same toggle).
    engine.send(frame('D', "DL1ABC", "DB0BOX", "tnc trace off\r"));
    ASSERT_TRUE(wait_for([&] { return engine.received('m').size() == 2; }));
  });
}

TEST_F(AgwTest, SeveralEnginesServeTheBoxTogether) {
  FakeEngine second;
  attach();
  AgwEngine e;
  e.host = "127.0.0.1";
  e.port = second.port();
  ASSERT_GT(agw_driver_start(e), 0);
  box({"DB0BOX"}, [&] {
    ASSERT_TRUE(wait_for([&] { return registered(engine, "DB0BOX") && registered(second, "DB0BOX"); }));
    EXPECT_NE(link_version().find(", agw 127.0.0.1:" + std::to_string(second.port())), std::string::npos)
        << link_version();
    incoming("DL1ABC", "DB0BOX");
    second.send(frame('C', "DL2XYZ", "DB0BOX", "*** CONNECTED To Station DL2XYZ\r"));
    // Both sessions are checked by index, not by call, since two engines may report their connects
    // in either order.
    ASSERT_TRUE(wait_for([] { return sessions().size() == 2 && sessions()[0].reading && sessions()[1].reading; }));
    engine.send(frame('D', "DL1ABC", "DB0BOX", "one\r"));
    second.send(frame('D', "DL2XYZ", "DB0BOX", "two\r"));
    ASSERT_TRUE(wait_for([&] { return engine.data_to("DL1ABC") == "echo:one\r"; })) << engine.data_to("DL1ABC");
    ASSERT_TRUE(wait_for([&] { return second.data_to("DL2XYZ") == "echo:two\r"; })) << second.data_to("DL2XYZ");
    EXPECT_EQ(engine.data_to("DL2XYZ"), "");
    // UI frames go out on every engine; losing one engine leaves the other's session alone.
    EXPECT_TRUE(send_ui("MAIL", "both"));
    ASSERT_TRUE(wait_for([&] { return !engine.received('M').empty() && !second.received('M').empty(); }));
    engine.refuse = true;
    engine.drop();
    ASSERT_TRUE(wait_for([] { return !qbtest::task_named("DL1ABC"); }));
    second.send(frame('D', "DL2XYZ", "DB0BOX", "still\r"));
    // The text includes the echo from before the loss, which shows that the session on the second
    // engine carried on and was not started anew.
    ASSERT_TRUE(wait_for([&] { return second.data_to("DL2XYZ") == "echo:two\recho:still\r"; }))
        << second.data_to("DL2XYZ");
  });
}
