// Logbook: the kind letter, the line format, which sessions are logged, and
// the LOG extracts (period options, date argument, kind filters, TTY lines,
// the ring of 20, the summary).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "config/lang.h"
#include "config/params.h"
#include "core/box.h"
#include "core/helpers.h"
#include "core/timefmt.h"
#include "session/logbook.h"
#include "session/login.h"
#include "tests/unit/usercmd_fixture.h"

namespace qb {
namespace {

using qbtest::count_of;
using qbtest::me;
using qbtest::run_on_link;
using qbtest::ScriptLink;

// Builds the record of a ten-minute session that ends at t. Each record carries 2000 sent bytes, 3
// messages read and 1 sent, and the expected lines and sums below depend on these numbers. The
// strings go in by strcpy, so each must fit its field. Callers that pass t = 0 hand the record to
// day_file, which sets both times itself.
LogoutRecord rec(const char* call, const char* uplink, int64_t t, uint32_t rx = 100, int forward = 0,
                 int sysop = 0, const char* addr = "") {
  LogoutRecord r;
  std::strcpy(r.call, call);
  std::strcpy(r.uplink, uplink);
  std::strcpy(r.peer_address, addr);
  r.forward = forward;
  r.sysop = sysop;
  r.logintime = t - 600;
  r.logouttime = t;
  r.rx_bytes = rx;
  r.tx_bytes = 2000;
  r.msgs_read = 3;
  r.msgs_sent = 1;
  return r;
}

TEST(LogbookKind, LettersInTheirOrder) {
  int64_t now = 1700000000;
  // Each row gives a record, the time of the last quit and the letter expected at now. A quit 3
  // seconds ago gives Q, one 9 seconds ago does not. Rows that meet two conditions fix which one
  // wins: F and S both beat a fresh quit, and forward = 2 gives U over DB0NOD but T over TCP/IP.
  struct { LogoutRecord r; int64_t lastquit; char k; } cases[] = {
      {rec("DL1ABC", "DB0NOD", now), 0, ' '},
      {rec("DL1ABC", "DB0NOD", now), now - 3, 'Q'},
      {rec("DL1ABC", "DB0NOD", now), now - 9, ' '},
      {rec("DB0FWD", "DB0NOD", now, 100, 1), now - 3, 'F'},
      {rec("DB0FWD", "DB0NOD", now, 100, 2), 0, 'U'},
      {rec("DL1ABC", "SMTP", now, 100, 0, 1), 0, 'E'},   // sysop does not override E
      {rec("DL1ABC", "POP3", now, 100, 0, 1), 0, 'P'},
      {rec("DL1ABC", "NNTP", now, 100, 0, 1), 0, 'S'},
      {rec("DL1ABC", "TCP/IP", now), 0, 'T'},
      {rec("DB0FWD", "TCP/IP", now, 100, 1), 0, 'F'},   // partner forward over TCP stays F
      {rec("DB0FWD", "TCP/IP", now, 100, 2), 0, 'T'},
      {rec("DL1ABC", "HTTP", now), 0, 'H'},
      {rec("DL1ABC", "Console", now, 100, 0, 1), now - 1, 'S'},
  };
  for (auto& c : cases) EXPECT_EQ(logbook_kind(c.r, c.lastquit, now), c.k) << c.r.call << " " << c.r.uplink;
}

class Logbook : public qbtest::TempHome {
 protected:
  void SetUp() override {
    qbtest::TempHome::SetUp();
    // The names from logbook_file start with log/, and opening a file for writing does not create
    // its directory, so it must exist before the first line is written.
    mkdir("log", 0755);
  }
};

TEST_F(Logbook, LineFormat) {
  std::string a, b, c, d, name;
  ScriptLink link;
  run_on_link(link, [&] {
    int64_t t = 1766323800;   // 21.12.2025 13:30 UTC
    LogoutRecord r = rec("DL1ABC", "DB0NOD", t);
    // The CPU column shows ticks times 0.055, so 40 ticks print as 2.20.
    a = logbook_line(r, 'Q', 40);
    r.peer_address[0] = 0;
    r.uplink[0] = 0;
    // Counted as 100 ticks, the column shows 100 * 0.055 = 5.50. The empty uplink also drops the
    // whole "via" part, and the line ends after the message counts.
    b = logbook_line(r, ' ', 40000);   // more than 30000 ticks count as 100
    LogoutRecord n = rec("DL1ABC", "TCP/IP", t, 5, 0, 0, "192.0.2.7");
    c = logbook_line(n, 'T', 0);
    // With callformat 1 the TCP/IP line ends in the peer address instead of "via TELNET". The
    // value goes back to 0 at once so that nothing later runs with the changed format.
    params.callformat = 1;
    d = logbook_line(n, 'T', 0);
    params.callformat = 0;
    name = logbook_file(t);
  });
  EXPECT_EQ(a, "DL1ABC 21.12.25 13:20-13:30z    2000     100  2.20 Q   3   1  via DB0NOD\n");
  EXPECT_EQ(b, "DL1ABC 21.12.25 13:20-13:30z    2000     100  5.50     3   1\n");
  EXPECT_EQ(c, "DL1ABC 21.12.25 13:20-13:30z    2000       5  0.00 T   3   1  via TELNET\n");
  EXPECT_EQ(d, "DL1ABC 21.12.25 13:20-13:30z    2000       5  0.00 T   3   1  192.0.2.7\n");
  // The digits are the last digit of the year, the month and the day: 21.12.2025 gives 5, 12 and
  // 21.
  EXPECT_EQ(name, "log/log51221.qxf");
}

TEST_F(Logbook, WhichSessionsAreLogged) {
  std::string file;
  ScriptLink link;
  run_on_link(link, [&] {
    int64_t t = utcnow();
    file = logbook_file(t);
    // All four records have 2000 sent bytes, so for an ordinary session the received count
    // decides: 1 byte is not logged, 2 bytes are.
    logbuch(rec("DL1AAA", "DB0NOD", t, 1));            // connected and left without input
    logbuch(rec("DB0FWD", "DB0NOD", t, 0, 1));         // forward without traffic
    logbuch(rec("DL1SYS", "Console", t, 0, 0, 1));     // a sysop session always
    logbuch(rec("DL1BBB", "DB0NOD", t, 2));
  });
  std::string text = qbtest::read_file(file);
  EXPECT_EQ(text.rfind("Call   Date     Start End    TxBytes RxBytes CPU s F TXF RXF  via\r\n", 0), 0u) << text;
  // Two sessions were logged into this file, yet the heading may stand there once, so logbuch must
  // not repeat it when the file already has lines.
  EXPECT_EQ(count_of(text, "Call   Date"), 1u);
  EXPECT_EQ(text.find("DL1AAA"), std::string::npos);
  EXPECT_EQ(text.find("DB0FWD"), std::string::npos);
  EXPECT_NE(text.find("DL1SYS"), std::string::npos);
  EXPECT_NE(text.find("DL1BBB"), std::string::npos);
}

// The CPU column: the processor time of the session's task, from the
// session to its logout record to the line.
TEST_F(Logbook, CpuTimeOfTheSession) {
  std::string file;
  ScriptLink link;
  run_on_link(link, [&] {
    int64_t t = utcnow();
    file = logbook_file(t);
    SessionContext& s = *me();
    std::strcpy(s.call, "DL1CPU");
    std::strcpy(s.uplink, "DB0NOD");
    s.logintime = t - 600;
    // Above the one received byte at which an ordinary session is still left out of the log.
    s.bytes_rx = 100;
    s.cpu_ticks = 40;
    LogoutRecord r = logout_record(s, LO_LOGOUT);
    EXPECT_EQ(r.cpu_ticks, 40u);
    logbuch(r);
  });
  std::string text = qbtest::read_file(file);
  size_t at = text.find("DL1CPU");
  ASSERT_NE(at, std::string::npos) << text;
  // The search stays within the session's own line, up to its newline, so a match elsewhere in the
  // file cannot pass the test. 40 ticks give 2.20.
  EXPECT_NE(text.substr(at, text.find('\n', at) - at).find("  2.20 "), std::string::npos) << text;
}

// Writes one day's file with the given lines (day d days before now).
void day_file(int64_t now, int d, const std::vector<std::pair<LogoutRecord, char>>& lines) {
  int64_t t = now - static_cast<int64_t>(d) * 86400;
  std::string text = LOGBOOK_HEADER;
  for (auto& [r, k] : lines) {
    // The pairs are const, so a copy takes the new times: a one-minute session that ends on day d.
    // The times in the caller's record do not matter.
    LogoutRecord x = r;
    x.logouttime = t;
    x.logintime = t - 60;
    text += logbook_line(x, k, 10);
  }
  FILE* f = std::fopen(logbook_file(t).c_str(), "wb");
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Runs LOG with args in a session of its own and returns everything sent to the link. prepare runs
// first in the same task, where the clock and the parameters are available. Files it writes stay
// in the test's directory, so later calls in the same test read them again. The arguments are
// copied because cmd_log takes a writable buffer.
std::string log_cmd(const char* args, int sysop = 0, std::function<void()> prepare = nullptr) {
  ScriptLink link;
  std::string a = args;
  run_on_link(link, [&] {
    if (prepare) prepare();
    me()->sysop = sysop;
    cmd_log(a.data());
  });
  return link.sent;
}

TEST_F(Logbook, PeriodsDatesAndFilters) {
  std::string out;
  out = log_cmd("", 0, [] {
    int64_t now = utcnow();
    // Twelve days are more than the week option covers, so the tests can see where it stops. The
    // call carries the day number: DL3AA is in the file of three days ago.
    for (int d = 0; d < 12; ++d)
      day_file(now, d, {{rec(strformat("DL%dAA", d).c_str(), "DB0NOD", 0), ' '},
                        {rec("DB0FWD", "DB0NOD", 0, 100, 1), 'F'},
                        {rec("DL9TTY", "TTY", 0), 'S'}});
  });
  // One day: today's lines only; the forward line is left out.
  EXPECT_NE(out.find("DL0AA"), std::string::npos);
  EXPECT_EQ(out.find("DL1AA"), std::string::npos);
  EXPECT_EQ(out.find("DB0FWD"), std::string::npos);
  EXPECT_EQ(out.find("DL9TTY"), std::string::npos);   // TTY logins are for sysops only
  EXPECT_NE(out.find(std::string(ms(Msg::LogbookHeading)) + "(max 20) "), std::string::npos) << out;
  EXPECT_NE(out.find(ms(Msg::OneEntryFound).c_str()), std::string::npos);

  out = log_cmd("-w");
  // The week is today and the seven days before it, so DL0AA to DL7AA appear, eight entries, and
  // DL8AA is already outside.
  for (int d = 0; d < 8; ++d) EXPECT_NE(out.find(strformat("DL%dAA", d)), std::string::npos) << d;
  EXPECT_EQ(out.find("DL8AA"), std::string::npos);
  EXPECT_NE(out.find(strformat(ms(Msg::EntriesFound), 8)), std::string::npos) << out;

  out = log_cmd("-g");
  EXPECT_NE(out.find("DB0FWD"), std::string::npos);
  EXPECT_EQ(out.find("DL0AA"), std::string::npos);
  // Unlike -g, which lists forward lines alone, -f adds them to the ordinary ones.
  out = log_cmd("-f");
  EXPECT_NE(out.find("DB0FWD"), std::string::npos);
  EXPECT_NE(out.find("DL0AA"), std::string::npos);

  out = log_cmd("", 1);
  EXPECT_NE(out.find("DL9TTY"), std::string::npos);
  out = log_cmd("-s", 1);
  EXPECT_NE(out.find("DL9TTY"), std::string::npos);
  EXPECT_EQ(out.find("DL0AA "), std::string::npos);

  // A date gives the day of that date; a search text follows it.
  std::string date;
  // This call serves only to run format_date inside the session task; its output is overwritten by
  // the next one.
  out = log_cmd("", 0, [&] { date = format_date(utcnow() - 3 * 86400, 0); });
  out = log_cmd((date + " DL3").c_str());
  EXPECT_NE(out.find("DL3AA"), std::string::npos) << out;
  EXPECT_EQ(out.find("DL2AA"), std::string::npos);
  // The search text is repeated in quotes in the heading.
  EXPECT_NE(out.find("(\"DL3\")"), std::string::npos);
  out = log_cmd("-m nobody");
  EXPECT_NE(out.find(ms(Msg::NothingFound).c_str()), std::string::npos);
}

TEST_F(Logbook, RingKeepsTheLast20AndOptionAListsAll) {
  std::string out = log_cmd("", 0, [] {
    std::vector<std::pair<LogoutRecord, char>> lines;
    for (int i = 0; i < 30; ++i) lines.push_back({rec(strformat("DL%02dX", i).c_str(), "DB0NOD", 0), ' '});
    day_file(utcnow(), 0, lines);
  });
  EXPECT_EQ(out.find("DL09X"), std::string::npos);
  EXPECT_NE(out.find("DL10X"), std::string::npos);
  EXPECT_NE(out.find("DL29X"), std::string::npos);
  EXPECT_NE(out.find(strformat(ms(Msg::EntriesFound), 30)), std::string::npos);
  out = log_cmd("-a");
  EXPECT_NE(out.find("DL00X"), std::string::npos);
  EXPECT_EQ(out.find("(max"), std::string::npos);
  // With -c the count is all that is left: no line of the log appears.
  out = log_cmd("-c");
  EXPECT_EQ(out.find("DL"), std::string::npos);
  EXPECT_NE(out.find(strformat(ms(Msg::EntriesFound), 30)), std::string::npos);
}

TEST_F(Logbook, SummaryPerCall) {
  std::string out = log_cmd("-wz", 0, [] {
    int64_t now = utcnow();
    // DL1AAA logs in on two days, so its row must hold 2 * 2000 sent and 2 * 150 received bytes, 6
    // and 2 messages and 2 logins. DL2BBB has one login with 70 received bytes.
    LogoutRecord a = rec("DL1AAA", "DB0NOD", 0, 150);
    LogoutRecord b = rec("DL2BBB", "DB0NOD", 0, 70);
    day_file(now, 0, {{a, ' '}, {b, 'Q'}});
    day_file(now, 3, {{a, ' '}});
  });
  EXPECT_NE(out.find("Summary "), std::string::npos);
  EXPECT_NE(out.find("Call      TXBytes    RXBytes    TXFiles    RXFiles     Logins\n" + std::string(62, '-')),
            std::string::npos);
  EXPECT_NE(out.find(strformat("%6s %10.0f %10.0f %10.0f %10.0f %10d\n", "DL1AAA", 4000.0, 300.0, 6.0, 2.0, 2)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(strformat("%6s %10.0f %10.0f %10.0f %10.0f %10d\n", "DL2BBB", 2000.0, 70.0, 3.0, 1.0, 1)),
            std::string::npos);
  // The total row has seven blanks in place of the call and its separator. Received bytes add up
  // to 300 + 70 = 370.
  EXPECT_NE(out.find(strformat("       %10.0f %10.0f %10.0f %10.0f %10d\n\n", 6000.0, 370.0, 9.0, 3.0, 3)),
            std::string::npos);
  EXPECT_LT(out.find("DL1AAA"), out.find("DL2BBB"));   // order of first appearance
}

TEST_F(Logbook, LongLinesAreCutToTheirSlots) {
  std::string out = log_cmd("-a", 1, [] {
    int64_t now = utcnow();
    std::string text = std::string(LOGBOOK_HEADER) + std::string(500, 'W') + "\n";
    FILE* f = std::fopen(logbook_file(now).c_str(), "wb");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  });
  // A slot keeps 80 characters of the 500, and the newline must follow directly. The search for 81
  // shows that the rest does not run on.
  EXPECT_NE(out.find(std::string(80, 'W') + "\n"), std::string::npos);
  EXPECT_EQ(out.find(std::string(81, 'W')), std::string::npos);
}

}  // namespace
}  // namespace qb
