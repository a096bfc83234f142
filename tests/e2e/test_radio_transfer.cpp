// File transfers of the real program by radio: a station on the other engine
// of the simulated channel logs in, sends a message with a binary part by
// AutoBIN and fetches it with READ, and as sysop moves files with YAPP (with
// and without checksums) and AutoBIN. The far end is the independent client
// of xfer_protocol.h over a byte connection on the AGW link.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "radio_kit.h"
#include "telnet_client.h"
#include "xfer_protocol.h"

using qbtest::BoxProcess;
using qbtest::RadioKit;

namespace {

// One AGW connection to an engine and one connected link, as an 8-bit byte
// stream: what the link brings is kept unchanged in got (pos is the read
// position of the packet readers); what is sent goes in frames of at most
// 256 bytes, with no more than a few frames outstanding at the engine.
class RadioLink {
 public:
  // The two calls that address the frames on this link: open() sets call and connect() sets peer,
  // so both have to run before anything is sent.
  std::string call, peer;
  std::string got;
  size_t pos = 0;
  // Set by pump_until() from 'C' and 'd' frames, or when the socket fails, and not reset
  // afterwards, so one object serves one link.
  bool connected = false, disconnected = false, closed = false;

  // Registers the call with an 'X' frame and waits up to 10 seconds for the engine's 'X' answer.
  // On a failed connect fd_ stays set and the destructor closes it.
  bool open(int port, const std::string& c) {
    call = c;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    qb::AgwFrame x;
    x.kind = 'X';
    x.call_from = call;
    put(x);
    return pump_until([&] { return registered_; }, 10000);
  }
  ~RadioLink() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect(const std::string& to, int ms = 30000) {
    // Stored before the request goes out, because the later data and 'Y' frames take their target
    // call from it.
    peer = to;
    qb::AgwFrame f;
    f.kind = 'C';
    f.pid = 0xF0;
    f.call_from = call;
    f.call_to = to;
    put(f);
    return pump_until([&] { return connected; }, ms);
  }
  void disconnect() {
    qb::AgwFrame f;
    f.kind = 'd';
    f.call_from = call;
    f.call_to = peer;
    put(f);
  }

  // Cuts the data into frames of at most 256 bytes: 600 bytes go as 256, 256 and 88. Waiting for
  // room runs through pump_until(), so what the box sends meanwhile still lands in got. A closed
  // socket or a 'd' frame ends the loop early without an error; the caller notices it at its next
  // wait.
  void send(const std::string& data) {
    for (size_t at = 0; at < data.size() && !closed && !disconnected; at += 256) {
      // outstanding_ starts at 0 and grows by one per frame, so the first four frames go out
      // unasked. From then on the engine's own figure has to fall below kWindow before the next
      // frame may go.
      while (outstanding_ >= kWindow && !closed && !disconnected) {
        ask_outstanding();
        // Taken after the question is written, which is early enough: answers are counted only
        // while pump_until() reads, so none can slip in between.
        size_t seen = y_answers_;
        pump_until([&] { return y_answers_ > seen; }, 5000);
        // A condition that is never true makes this a 200 ms pause that keeps reading the socket,
        // so the engine is not asked again at once.
        if (outstanding_ >= kWindow) pump_until([] { return false; }, 200);
      }
      qb::AgwFrame f;
      f.kind = 'D';
      f.pid = 0xF0;
      f.call_from = call;
      f.call_to = peer;
      f.data = data.substr(at, 256);
      put(f);
      // Counted here because the engine reports its number only when asked; the next 'Y' answer
      // overwrites this estimate.
      ++outstanding_;
    }
  }
  void line(const std::string& s) { send(s + "\r"); }

  // Waits until the text appears at or after pos; moves pos behind it.
  bool wait_text(const std::string& t, int ms = 30000) {
    size_t f = std::string::npos;
    // The condition is tested before the socket is read, so text that has already arrived matches
    // at once. On a timeout pos stays where it was.
    pump_until([&] { return (f = got.find(t, pos)) != std::string::npos; }, ms);
    if (f == std::string::npos) return false;
    pos = f + t.size();
    return true;
  }
  // Takes exactly n bytes, or none: on a timeout neither pos nor *out changes. pos must not lie
  // behind the end of got, since the unsigned difference would wrap.
  bool take(size_t n, std::string* out, int ms = 30000) {
    if (!pump_until([&] { return got.size() - pos >= n; }, ms)) return false;
    *out = got.substr(pos, n);
    pos += n;
    return true;
  }
  int byte(int ms = 30000) {
    std::string b;
    // The cast keeps a received 0xFF as 255, so it can't be confused with the -1 for a timeout.
    return take(1, &b, ms) ? static_cast<uint8_t>(b[0]) : -1;
  }
  // Sends a line and waits for the prompt after it.
  bool command(const std::string& text, const std::string& prompt = "-->", int ms = 30000) {
    // Skips what has come so far, otherwise a prompt left over from an earlier command would
    // satisfy the wait.
    pos = got.size();
    line(text);
    return wait_text(prompt, ms);
  }
  // Context for failure messages: from 300 bytes before pos to the end. With pos at 1000 it starts
  // at 700, with pos at 120 at 0, as the subtraction would wrap there.
  std::string rest() const { return got.substr(pos > 300 ? pos - 300 : 0); }

 private:
  static constexpr int kWindow = 4;

  void put(const qb::AgwFrame& f) {
    std::string s = qb::agw_encode(f);
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that would
    // end the test program. A partial write counts as closed too, because the engine would then
    // hold half a frame.
    if (::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size())) closed = true;
  }
  void ask_outstanding() {
    qb::AgwFrame f;
    f.kind = 'Y';
    f.call_from = call;
    f.call_to = peer;
    put(f);
  }
  // The one place that reads the socket: it sorts incoming frames into the flags, got and the 'Y'
  // counters until cond holds, the time is up or the connection closes. Each wait in this class
  // depends on it, and nothing arrives between calls.
  template <class Cond>
  bool pump_until(Cond cond, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // Tested ahead of closed, so data that came just before the connection ended still counts as
      // success.
      if (cond()) return true;
      if (closed || std::chrono::steady_clock::now() >= end) return false;
      pollfd p{fd_, POLLIN, 0};
      // The short poll bounds how late the deadline is noticed when the channel is silent.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        continue;
      }
      in_.append(buf, static_cast<size_t>(n));
      size_t at = 0;
      qb::AgwFrame f;
      // One read may bring several frames or only part of one. Complete frames are handled here
      // and at moves behind them; an unfinished rest stays in in_ for the next read.
      while (qb::agw_take(in_, &at, &f) == qb::AgwTake::Frame) {
        if (f.kind == 'X') registered_ = true;
        if (f.kind == 'C') connected = true;
        if (f.kind == 'd') disconnected = true;
        if (f.kind == 'D') got += f.data;
        if (f.kind == 'Y' && f.data.size() >= 4) {
          // The count is read low byte first from the first two data bytes: 3, 0 gives 3 and 2, 1
          // gives 258.
          outstanding_ = static_cast<uint8_t>(f.data[0]) | static_cast<uint8_t>(f.data[1]) << 8;
          ++y_answers_;
        }
      }
      in_.erase(0, at);
    }
  }

  int fd_ = -1;
  std::string in_;
  bool registered_ = false;
  int outstanding_ = 0;
  size_t y_answers_ = 0;
};

// Every byte value, CR and LF next to each other, then random bytes.
std::string test_file(size_t n, unsigned seed) {
  // The length is given because the literal contains zero bytes, at the first of which a plain
  // conversion would stop.
  std::string s = std::string("\r\n\r\0\xff\xff\r\xff\0\n\r", 11);
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  // n must be at least 267, the 11 bytes above plus 256 values, or the subtraction wraps. For 4096
  // this adds 3829 random bytes.
  s += qbtest::random_bytes(n - s.size(), seed);
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The rates are only printed; no test passes or fails by them, as they depend on the channel and
// the machine.
void report_rate(const char* what, size_t bytes, double s) {
  std::printf("[ radio    ] %s: %zu bytes in %.1f s, %.0f bytes/s\n", what, bytes, s, bytes / s);
}

class RadioTransfer : public ::testing::Test {
 protected:
  // The engines come first, then the box's files, then the box itself, which is pointed at engine
  // A's port. The tests begin only once the telnet port listens and the box reports the engine as
  // attached.
  void SetUp() override {
    std::string missing = qbtest::radio_kit_missing();
    if (!missing.empty()) GTEST_SKIP() << "radio transfer tests skipped: " << missing;
    ASSERT_TRUE(kit_.start()) << qbtest::slurp(kit_.run_dir + "/start.out");
    std::ofstream init(box_.home() + "/init.qxf");
    init << "boxcall DB0TST\r\nboxaddress DB0TST.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\nmycall DB0TST\r\ndisable 0\r\n";
    init.close();
    std::ofstream pw(box_.home() + "/passwd.qxf");
    pw << "zzzzzzzzzz\r\n";
    pw.close();
    int telnet = qbtest::free_port();
    ASSERT_TRUE(box_.start({"--headless", "--telnet", "127.0.0.1:" + std::to_string(telnet), "--agw",
                            std::to_string(kit_.a_agw)}));
    ASSERT_TRUE(qbtest::wait_listening(telnet)) << box_.output();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (box_.output().find(" attached") == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop above also ends when its 20 seconds are over, so the text is checked once more
    // here.
    ASSERT_NE(box_.output().find(" attached"), std::string::npos) << box_.output();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "--- box output\n" << box_.output() << "--- engine A\n" << kit_.log('A');
  }

  void radio_login(RadioLink& st, const std::string& call) {
    ASSERT_TRUE(st.open(kit_.b_agw, call)) << "no AGW answer from engine B";
    ASSERT_TRUE(st.connect("DB0TST")) << "not connected";
    ASSERT_TRUE(st.wait_text("-->")) << st.got;
  }
  // Sysop rights by the position challenge (every letter of the password
  // is the same).
  void sysop_by_radio(RadioLink& st) {
    radio_login(st, "DL9SYS");
    st.pos = st.got.size();
    st.line("SYSOP");
    // Two waits take in the whole challenge line, first up to its "> " and then to the closing CR,
    // so the answer is not sent into the middle of it.
    ASSERT_TRUE(st.wait_text("> ")) << st.rest();
    ASSERT_TRUE(st.wait_text("\r")) << st.rest();
    ASSERT_TRUE(st.command("zzzzz")) << st.rest();
  }
  std::string home(const std::string& rel) const { return box_.home() + "/" + rel; }

  // Declared before box_ and therefore destroyed after it, so the engines outlive the box attached
  // to them.
  RadioKit kit_;
  BoxProcess box_;
};

}  // namespace

TEST_F(RadioTransfer, BinaryPartOfAMessageSentAndReadBackByRadio) {
  RadioLink st;
  radio_login(st, "N0BBB");
  std::string data = test_file(4096, 31);
  uint16_t crc = qbtest::feed_crc(data);
  char crcdec[8];
  // The box's reports are matched with five digits and leading zeros, while the header below
  // carries the plain number: a CRC of 1234 is "01234" here and "1234" there.
  std::snprintf(crcdec, sizeof crcdec, "%05u", crc);
  ASSERT_TRUE(st.command("A MYBBS DB0TST")) << st.rest();
  ASSERT_TRUE(st.command("SP N0BBB", "Title: ")) << st.rest();
  st.line("Picture by radio");
  ASSERT_TRUE(st.wait_text("Mail to N0BBB")) << st.rest();
  st.line("Here comes the file");
  auto t0 = std::chrono::steady_clock::now();
  st.send("#BIN#" + std::to_string(data.size()) + "#|" + std::to_string(crc) + "#$28210000#picture.jpg\r");
  // The data may follow only after this answer; until then the box is still reading lines.
  ASSERT_TRUE(st.wait_text("#OK#")) << st.rest();
  st.send(data);
  ASSERT_TRUE(st.wait_text(std::string("BIN-RX OK ") + crcdec, 60000)) << st.rest();
  report_rate("AutoBIN upload (header to report)", data.size(), seconds_since(t0));
  ASSERT_TRUE(st.wait_text("saved.")) << st.rest();

  st.pos = st.got.size();
  st.line("READ N0BBB 1");
  // Leaves pos right behind the text line, where read_bin_header() starts looking for the header.
  ASSERT_TRUE(st.wait_text("Here comes the file")) << st.rest();
  qbtest::BinHeader h;
  ASSERT_TRUE(qbtest::read_bin_header(st, &h)) << st.rest();
  EXPECT_EQ(h.length, static_cast<long>(data.size()));
  EXPECT_EQ(h.crc, crc);
  t0 = std::chrono::steady_clock::now();
  std::string back;
  ASSERT_TRUE(st.take(data.size(), &back, 60000)) << st.got.size() - st.pos << " bytes came";
  report_rate("AutoBIN download (READ, header to last byte)", data.size(), seconds_since(t0));
  // Compared as a bool so that a failure does not print kilobytes of binary data.
  EXPECT_TRUE(back == data) << "binary part differs";
  EXPECT_TRUE(st.wait_text(std::string("BIN-TX OK ") + crcdec)) << st.rest();
  // The link is a text link again.
  st.line("WHOAMI");
  EXPECT_TRUE(st.wait_text("You are (N0BBB).")) << st.rest();
}

TEST_F(RadioTransfer, SysopMovesFilesByYappAndAutoBinByRadio) {
  RadioLink st;
  sysop_by_radio(st);
  for (bool checksum : {false, true}) {
    SCOPED_TRACE(checksum ? "checksum mode" : "plain");
    // 3037 is odd, so with any even block size the last block is a short one.
    std::string data = test_file(3000 + 37, checksum ? 7 : 8);
    std::string name = checksum ? "yc.bin" : "yp.bin";
    st.pos = st.got.size();
    st.line("WYAPP " + name);
    ASSERT_TRUE(st.wait_text("Now waiting for YAPP-file " + name + "\r")) << st.rest();
    qbtest::YappUpload up;
    up.checksum = checksum;
    auto t0 = std::chrono::steady_clock::now();
    // The station announces a different file name from the one in WYAPP. The checks below expect
    // the file under the command's name and none under the announced one.
    qbtest::YappResult r = qbtest::yapp_upload(st, "C:\\TMP\\SENT.BIN", data, up);
    ASSERT_TRUE(r.ok) << st.rest();
    report_rate(checksum ? "YAPP upload, checksums" : "YAPP upload", data.size(), seconds_since(t0));
    // Checked in both rounds: checksums have to be used when offered and left out when not.
    EXPECT_EQ(r.box_used_checksum, checksum);
    ASSERT_TRUE(st.wait_text("YAPP-RX OK (")) << st.rest();
    EXPECT_TRUE(box_.file(name) == data) << "upload differs";
    EXPECT_FALSE(box_.exists("SENT.BIN"));

    st.pos = st.got.size();
    st.line("RYAPP " + name);
    qbtest::YappDownload down;
    down.checksum = checksum;
    t0 = std::chrono::steady_clock::now();
    qbtest::YappReceived got = qbtest::yapp_download(st, down);
    ASSERT_TRUE(got.ok) << st.rest();
    report_rate(checksum ? "YAPP download, checksums" : "YAPP download", data.size(), seconds_since(t0));
    EXPECT_EQ(got.name, name);
    EXPECT_EQ(got.size, static_cast<long>(data.size()));
    EXPECT_TRUE(got.data == data) << "download differs";
    EXPECT_TRUE(st.wait_text("YAPP-TX OK (")) << st.rest();
  }
  // AutoBIN from the home directory, the terminal answering #OK#.
  std::string data = test_file(4096, 9);
  {
    // The inner block closes the stream, so the whole file is on disk before the box is told to
    // send it.
    std::ofstream f(home("f.bin"), std::ios::binary);
    f << data;
  }
  st.pos = st.got.size();
  st.line("RBIN f.bin");
  qbtest::BinHeader h;
  ASSERT_TRUE(qbtest::read_bin_header(st, &h)) << st.rest();
  EXPECT_EQ(h.length, static_cast<long>(data.size()));
  EXPECT_EQ(h.crc, qbtest::feed_crc(data));
  st.line("#OK#");
  // The clock starts after "#OK#" is sent, so the header exchange is not part of this rate.
  auto t0 = std::chrono::steady_clock::now();
  std::string back;
  ASSERT_TRUE(st.take(data.size(), &back, 60000)) << st.got.size() - st.pos << " bytes came";
  report_rate("AutoBIN download (RBIN, #OK# to last byte)", data.size(), seconds_since(t0));
  EXPECT_TRUE(back == data) << "download differs";
  EXPECT_TRUE(st.wait_text("BIN-TX OK (")) << st.rest();
  st.line("WHOAMI");
  EXPECT_TRUE(st.wait_text("You are (DL9SYS).")) << st.rest();
}

// A cancel reaches the box while its blocks are still queued at the engines:
// the station skips what is under way up to the box's CA, and a new download
// resumes from the offset the station names.
TEST_F(RadioTransfer, YappDownloadCancelledThenResumedByRadio) {
  RadioLink st;
  sysop_by_radio(st);
  std::string data = test_file(4000, 17);
  {
    std::ofstream f(home("d.bin"), std::ios::binary);
    f << data;
  }
  st.pos = st.got.size();
  st.line("RYAPP d.bin");
  qbtest::YappDownload down;
  down.cancel_after = 2;
  qbtest::YappReceived got = qbtest::yapp_download(st, down);
  EXPECT_TRUE(got.box_acked_cancel) << st.rest();
  ASSERT_TRUE(st.wait_text("YAPP transmission aborted: enough")) << st.rest();
  // The box has to be back at its prompt before the next RYAPP, or the line would fall into the
  // aborted transfer.
  ASSERT_TRUE(st.wait_text("-->")) << st.rest();

  st.pos = st.got.size();
  st.line("RYAPP d.bin");
  // The settings are reused from the first download, so its cancel has to be taken back.
  down.cancel_after = -1;
  down.resume_from = 512;
  down.checksum = true;
  got = qbtest::yapp_download(st, down);
  ASSERT_TRUE(got.ok) << st.rest();
  // Only the part from the offset on is transferred: 4000 - 512 = 3488 bytes.
  EXPECT_TRUE(got.data == data.substr(512)) << "resumed download differs";
  EXPECT_TRUE(st.wait_text("YAPP-TX OK")) << st.rest();
  st.line("WHOAMI");
  EXPECT_TRUE(st.wait_text("You are (DL9SYS).")) << st.rest();
}
