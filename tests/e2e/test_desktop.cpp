// The desktop on a real terminal: the program runs under tmux in a temporary
// home; the screen is read with capture-pane and keys are sent to it.
#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool have_tmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DesktopTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    char tmpl[] = "/tmp/qbdesk.XXXXXX";
    home = mkdtemp(tmpl);
    socket = "qbdesk" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  }
  void TearDown() override {
    if (!socket.empty()) run(tmux() + " kill-server 2>/dev/null");
    if (!home.empty() && !HasFailure()) run("rm -rf '" + home + "'");
  }
  std::string tmux() const { return "tmux -L " + socket; }
  void start(int cols, int rows, const std::string& options = "") {
    std::string inner = "env LANG=C.UTF-8 LC_ALL=C.UTF-8 " + std::string(QB_BINARY) + " --home '" + home + "' " +
                        options + " 2>'" + home + "/stderr.txt'; echo $? >'" + home + "/exit.txt'; sleep 60";
    std::string cmd = tmux() + " -f /dev/null new-session -d -s box -x " + std::to_string(cols) + " -y " +
                      std::to_string(rows) + " \"" + inner + "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::string screen() { return run(tmux() + " capture-pane -p -t box"); }
  void keys(const std::string& k) { run(tmux() + " send-keys -t box " + k); }
  // Waits until the screen satisfies the condition; returns the last screen.
  bool wait_screen(const std::function<bool(const std::string&)>& ok, std::string* last, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      *last = screen();
      if (ok(*last)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    *last = screen();
    return ok(*last);
  }
  bool wait_exit(std::string* code, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      *code = read_file(home + "/exit.txt");
      if (!code->empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  static bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
  static bool desktop_shown(const std::string& s) {
    return has(s, " Monitor ") && has(s, " Console ") && has(s, " Sysop ") && !has(s, " About ");
  }
  static std::string line(const std::string& s, int n) {
    std::istringstream in(s);
    std::string l;
    for (int i = 0; i <= n && std::getline(in, l); i++) {
    }
    return l;
  }

  std::string home, socket;
  static inline int counter = 0;
};

TEST_F(DesktopTmux, ShowsTheStandardWindowsAndShutsDownWithAltX) {
  start(100, 30);
  std::string s;
  ASSERT_TRUE(wait_screen([](const std::string& t) { return has(t, " About ") && has(t, "Alt-X"); }, &s)) << s;
  ASSERT_TRUE(wait_screen(desktop_shown, &s)) << s;
  // Frames in code page 437 frame characters, drawn as Unicode.
  EXPECT_TRUE(has(s, "┌")) << s;
  EXPECT_TRUE(has(s, "┘")) << s;
  // The Console window shows the start-up trace lines (which ones are still
  // on display depends on how much the start traced).
  EXPECT_TRUE(std::regex_search(s, std::regex("│[RLS] [A-Za-z_]+: "))) << s;

  // Alt-X asks; "n" keeps the box running.
  keys("M-x");
  ASSERT_TRUE(wait_screen([](const std::string& t) { return has(t, "Mailbox shutdown?  (Y/N) Y"); }, &s)) << s;
  keys("n");
  ASSERT_TRUE(wait_screen([](const std::string& t) { return !has(t, "Mailbox shutdown?"); }, &s)) << s;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(read_file(home + "/exit.txt"), "");

  // Alt-X answered with Enter ends the program in order.
  keys("M-x");
  ASSERT_TRUE(wait_screen([](const std::string& t) { return has(t, "Mailbox shutdown?"); }, &s)) << s;
  keys("Enter");
  std::string code;
  ASSERT_TRUE(wait_exit(&code)) << screen();
  EXPECT_EQ(code, "0\n");
  // Back on the normal screen: the desktop is gone.
  EXPECT_TRUE(wait_screen([](const std::string& t) { return !has(t, " Monitor "); }, &s)) << s;
  EXPECT_TRUE(has(read_file(home + "/trace/syslog.qxf"), "alt-x pressed"));
}

TEST_F(DesktopTmux, ZoomSelectAndAltKWithItsQuestion) {
  start(90, 27);
  std::string s;
  ASSERT_TRUE(wait_screen(desktop_shown, &s, 25)) << s;
  // Alt-Z zooms the active window (Sysop) to the whole screen.
  keys("M-z");
  ASSERT_TRUE(wait_screen([](const std::string& t) { return has(line(t, 0), " Sysop ") && !has(t, " Monitor "); }, &s))
      << s;
  // F2 selects window 2 (Console): it comes on top of the zoomed window.
  keys("F2");
  ASSERT_TRUE(wait_screen([](const std::string& t) { return has(t, " Console "); }, &s)) << s;
  // Alt-Z on the Console: now it covers the screen from the first column.
  keys("M-z");
  // (Row 1 then holds only the Console's two side frames.)
  ASSERT_TRUE(wait_screen([](const std::string& t) {
    std::string second = line(t, 1);
    int sides = 0;
    for (size_t p = second.find("│"); p != std::string::npos; p = second.find("│", p + 1)) sides++;
    return has(line(t, 0), " Console ") && sides == 2 && second.rfind("│", 0) == 0;
  }, &s)) << s;
  // Alt-K asks first; Esc keeps the program.
  keys("M-k");
  ASSERT_TRUE(wait_screen([](const std::string& t) { return has(t, "End program at once"); }, &s)) << s;
  keys("Escape");
  ASSERT_TRUE(wait_screen([](const std::string& t) { return !has(t, "End program at once"); }, &s)) << s;
  EXPECT_EQ(read_file(home + "/exit.txt"), "");
  keys("M-k");
  ASSERT_TRUE(wait_screen([](const std::string& t) { return has(t, "End program at once"); }, &s)) << s;
  keys("y");
  std::string code;
  ASSERT_TRUE(wait_exit(&code)) << screen();
  EXPECT_EQ(code, "0\n");
}

// The frames the box sends show in the Monitor window once the sysop has
// asked for them (TNC TRACE); here a beacon on the loopback link layer.
TEST_F(DesktopTmux, MonitorShowsTheFramesTheBoxSends) {
  std::ofstream(home + "/init.qxf") << "boxcall DB0TST\r\nboxaddress DB0TST.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\n"
                                       "mycall DB0TST\r\ndisable 0\r\n";
  std::ofstream(home + "/beacon.qxf") << "MAIL\n";
  start(100, 30, "--loop");
  std::string s;
  ASSERT_TRUE(wait_screen(desktop_shown, &s, 25)) << s;
  // The Sysop window asks for the call of the console login.
  keys("DL9SYS Enter");
  ASSERT_TRUE(wait_screen([](const std::string& t) { return has(t, "(DL9SYS)-->"); }, &s)) << s;
  keys("'TNC TRACE 0' Enter");
  ASSERT_TRUE(wait_screen([](const std::string& t) { return has(t, "TRACE 0x0001"); }, &s)) << s;
  EXPECT_FALSE(has(s, "T0 DB0TST>MAIL>UI")) << s;
  // The monitor task looks at the setting about once a second: a beacon sent
  // before it started to monitor is not seen, so the sysop sends another.
  bool shown = false;
  for (int attempt = 0; attempt < 5 && !shown; attempt++) {
    keys("F3");   // back to the Sysop window
    keys("'BEACON Box test beacon' Enter");
    ASSERT_TRUE(wait_screen([](const std::string& t) { return has(t, "1 beacon frames sent."); }, &s)) << s;
    // F1 brings the Monitor window to the front.
    keys("F1");
    shown = wait_screen([](const std::string& t) {
      return has(t, "│T0 DB0TST>MAIL>UI,C,F0") && has(t, "│Box test beacon");
    }, &s, 3);
  }
  EXPECT_TRUE(shown) << s;
}

// The clock in the Console window's frame shows the box's local time: UTC
// plus STIMEOFFSET hours, once.
TEST_F(DesktopTmux, ConsoleClockShowsLocalTimeOnce) {
  std::ofstream(home + "/init.qxf") << "boxcall DB0TST\r\nboxaddress DB0TST.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\n"
                                       "pcisutc 0\r\nstimeoffset 1\r\nsummertime 0\r\n";
  start(100, 30);
  std::string s;
  ASSERT_TRUE(wait_screen(desktop_shown, &s, 25)) << s;
  int shown = -1;
  ASSERT_TRUE(wait_screen([&](const std::string& t) {
    std::string top = line(t, 0);
    std::smatch m;
    if (!std::regex_search(top, m, std::regex(" ([0-2][0-9]):([0-5][0-9]):[0-5][0-9]l "))) return false;
    shown = std::stoi(m[1].str()) * 60 + std::stoi(m[2].str());
    return true;
  }, &s)) << s;
  std::time_t now = std::time(nullptr) + 3600;
  std::tm local{};
  gmtime_r(&now, &local);
  int expected = local.tm_hour * 60 + local.tm_min;
  int diff = std::abs(shown - expected);
  EXPECT_LE(std::min(diff, 24 * 60 - diff), 1) << s;
  keys("M-x");
  ASSERT_TRUE(wait_screen([](const std::string& t) { return has(t, "Mailbox shutdown?"); }, &s)) << s;
  keys("y");
  std::string code;
  ASSERT_TRUE(wait_exit(&code)) << screen();
}

TEST_F(DesktopTmux, WindowsFollowASmallerTerminal) {
  start(100, 30);
  std::string s;
  ASSERT_TRUE(wait_screen(desktop_shown, &s, 25)) << s;
  run(tmux() + " resize-window -t box -x 60 -y 16");
  // The Sysop window still ends at the terminal's last row and column.
  ASSERT_TRUE(wait_screen([](const std::string& t) {
    std::string last = line(t, 15);
    return last.rfind("┘") != std::string::npos && has(last, "└");
  }, &s)) << s;
  keys("M-x");
  ASSERT_TRUE(wait_screen([](const std::string& t) { return has(t, "Mailbox shutdown?"); }, &s)) << s;
  keys("y");
  std::string code;
  ASSERT_TRUE(wait_exit(&code)) << screen();
  EXPECT_EQ(code, "0\n");
}

}  // namespace
