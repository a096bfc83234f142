// Callsign rules, word readers, compact numbers, hash, options and ranges,
// prompt macros, R: lines, the 7PLUS line check and file helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/helpers.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "store/macros.h"
#include "tests/unit/capture_output.h"
#include "tests/unit/test_clock.h"

namespace {

// Traces written outside the kernel land in the console ring; nobody drains
// it here, and a full ring would hold up the traces of later kernel tests.
void drain_console() {
  while (qb::console_ring_get() >= 0) {
  }
}

std::vector<qb::Msg> messages;
std::string output;
// capture is handed output and messages when it is constructed, so it has to stay below them:
// objects of one file are constructed in the order of their definitions.
qbtest::CaptureOutput capture(output, messages);

// Points at a vector owned by the running test, because the board_at callback receives nothing but
// an index. TearDown sets it back to null, since that vector dies with its test.
const std::vector<std::string>* boards = nullptr;
const char* board_at(int i) {
  // board_complete is given no number of boards, so null past the last name marks the end. With
  // four boards, 0 to 3 give names and 4 gives null.
  if (!boards || i < 0 || i >= static_cast<int>(boards->size())) return nullptr;
  return (*boards)[i].c_str();
}

int64_t fixed_clock() { return 1709647629; }   // 2024-03-05 14:07:09 UTC

// Gives its tests the same box parameters, an emptied capture and a standing clock. qb::params is
// one global object, so whatever a test changes in it is undone from saved_ afterwards.
class Helpers : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = qb::params;
    std::memset(&qb::params, 0, sizeof qb::params);
    std::strcpy(qb::params.boxcall, "N0CALL");
    std::strcpy(qb::params.boxaddress, "N0CALL.#ABC.DEU.EU");
    std::strcpy(qb::params.boxheader, "Test box");
    qb::params.pcisutc = 1;
    capture.begin();
    messages.clear();
    output.clear();
    qbtest::use_clock(fixed_clock);
    // Comes after the switch of clocks, so that time state kept from the system clock does not
    // reach the test. TearDown goes back in the same order.
    qb::reset_clock_state();
  }
  void TearDown() override {
    qb::params = saved_;
    capture.end();
    boards = nullptr;
    qbtest::use_system_clock();
    qb::reset_clock_state();
    drain_console();
  }
  qb::BoxParameters saved_;
};

struct CallCase {
  const char* text;
  int amateur;   // CALLFORMAT 0
  int cb;        // CALLFORMAT 1
};

// Tries each text under three values of callformat, where 2 accepts what either of the others
// accepts. ABC123 has to give 0, 1 and 1 for the formats 0, 1 and 2, and N0CALL 1, 0 and 1.
TEST_F(Helpers, CallsignRules) {
  const CallCase cases[] = {
      {"N0CALL", 1, 0}, {"n0call", 1, 0}, {"MYCALL", 0, 0}, {"1A2BCD", 1, 0}, {"12ABC", 0, 0},
      {"AB1", 0, 0},    {"A1BCDEF", 0, 0}, {"3DA0XY", 1, 1}, {"3DA", 1, 1},     {"XO12", 1, 0},
      {"DL1ABC", 1, 1}, {"G4ABC", 1, 0},  {"DB0XYZ", 1, 1}, {"1ABC", 0, 0},    {"AB1C2D", 0, 0},
      {"ABC123", 0, 1}, {"SF12", 0, 1},   {"12AB34", 0, 1}, {"ABCD1", 0, 1},   {"AB12CD", 0, 1},
      {"", 0, 0},       {"N0-CAL", 0, 0}, {"N0CA/L", 0, 0}, {"3DA.XY", 0, 0},  {"N0C\xC4LL", 0, 0},
      {"N0 CAL", 0, 0}, {"3DA/..", 0, 0}, {"ABC12", 0, 0},
  };
  for (const auto& c : cases) {
    qb::params.callformat = 0;
    EXPECT_EQ(qb::callsign_ok(c.text), c.amateur) << "amateur " << c.text;
    qb::params.callformat = 1;
    EXPECT_EQ(qb::callsign_ok(c.text), c.cb) << "cb " << c.text;
    qb::params.callformat = 2;
    EXPECT_EQ(qb::callsign_ok(c.text), c.amateur || c.cb) << "either " << c.text;
  }
}

TEST_F(Helpers, CallsignCheckLeavesItsArgumentAlone) {
  char text[] = "n0call";
  char upper[7] = "xxxxxx";
  EXPECT_EQ(qb::callsign_ok(text), 1);
  EXPECT_STREQ(text, "n0call");
  EXPECT_EQ(qb::callsign_ok(text, upper), 1);
  EXPECT_STREQ(upper, "N0CALL");
  EXPECT_STREQ(text, "n0call");
}

TEST_F(Helpers, BoxAddresses) {
  EXPECT_EQ(qb::boxaddress_ok("N0CALL-8.#ABC.DEU.EU"), 1);
  EXPECT_EQ(qb::boxaddress_ok("DB0ABC.#BAY.DEU.EU"), 1);
  EXPECT_EQ(qb::boxaddress_ok("TOOLONGCALL.X"), 0);
  // MYCALL fails callsign_ok, and the address check reports that as 2, apart from the 0 of the
  // other refusals here. A mere test for non-zero would take it for a good address.
  EXPECT_EQ(qb::boxaddress_ok("MYCALL.X"), 2);
  EXPECT_EQ(qb::boxaddress_ok("DB0ABC-8.X"), 0);   // only the own SSID is allowed
  EXPECT_EQ(qb::boxaddress_ok("D"), 0);
  EXPECT_EQ(qb::boxaddress_ok("DB0ABC.ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGH"), 0);
  EXPECT_STREQ(qb::callpart("DB0ABC.#BAY.DEU.EU"), "DB0ABC");
  EXPECT_STREQ(qb::callpart("ABCDEFGHIJKL.X"), "ABCDEFGHI");
  EXPECT_EQ(qb::is_ownbox(""), 2);
  EXPECT_EQ(qb::is_ownbox("N0CALL.#ABC.DEU.EU"), 1);
  EXPECT_EQ(qb::is_ownbox("n0call"), 1);
  EXPECT_EQ(qb::is_ownbox("DB0ABC.#BAY"), 0);
  EXPECT_EQ(qb::mailtype_for("DL1ABC"), 'P');
  EXPECT_EQ(qb::mailtype_for("TECHNIK"), 'B');
}

// A name is completed only when it begins exactly one board. TEC fits TECH and TECHNIK, so the
// name is emptied and a message sent. "tech" also begins both, but it equals TECH apart from case
// and stays as typed, as do names that fit no board.
TEST_F(Helpers, BoardCompletion) {
  std::vector<std::string> names = {"TECH", "TECHNIK", "RADIO", "ALLE"};
  boards = &names;
  struct Case {
    const char* in;
    const char* out;
    bool not_unique;
  };
  const Case cases[] = {
      {"TEC", "", true}, {"TECHN", "TECHNIK", false}, {"tech", "tech", false}, {"rad", "RADIO", false},
      {"X", "X", false}, {"DL1ABC", "DL1ABC", false}, {"QRZ", "QRZ", false},  {"technikx", "technikx", false},
  };
  for (const auto& c : cases) {
    messages.clear();
    char name[20];
    std::snprintf(name, sizeof name, "%s", c.in);
    qb::board_complete(name, sizeof name, board_at);
    EXPECT_STREQ(name, c.out) << c.in;
    EXPECT_EQ(messages, c.not_unique ? std::vector<qb::Msg>{qb::Msg::BoardNotUnique} : std::vector<qb::Msg>{}) << c.in;
  }
}

TEST_F(Helpers, SmallTextOperations) {
  EXPECT_EQ(qb::count_blanks(" ,\r x"), 4);
  EXPECT_EQ(qb::count_blanks("x"), 0);
  char a[] = "abc:def:g";
  qb::cut_at(a, ':');
  EXPECT_STREQ(a, "abc");
  char b[] = "a.b.c";
  qb::replace_all(b, '.', '/');
  EXPECT_STREQ(b, "a/b/c");
  char c[] = "line\r\nnext";
  qb::strip_crlf(c);
  EXPECT_STREQ(c, "line");
  char d[] = "text \t\r\n";
  qb::trim_end(d);
  EXPECT_STREQ(d, "text");
  char e[] = "text \t\r";
  qb::trim_blanks(e);
  // trim_blanks removes blanks and tabs only, so the CR at the end stops it at once and the blank
  // and tab before it stay. trim_end would take all three.
  EXPECT_STREQ(e, "text \t\r");
  char f[] = "text \t ";
  qb::trim_blanks(f);
  EXPECT_STREQ(f, "text");
  char g[] = "dir\\sub\\file";
  qb::to_slashes(g);
  EXPECT_STREQ(g, "dir/sub/file");
}

// The terminator goes on the last separator before the next word. In "first, second" that is the
// blank, so the comma stays with the first word; in "one,two" the comma is the only separator and
// is overwritten.
TEST_F(Helpers, SkipEndsTheFirstWord) {
  char a[] = "  first, second third";
  char* rest = qb::skip(a);
  EXPECT_STREQ(a + 2, "first,");
  EXPECT_STREQ(rest, "second third");
  char b[] = "one,two";
  rest = qb::skip(b);
  EXPECT_STREQ(b, "one");
  EXPECT_STREQ(rest, "two");
  char c[] = "  alone";
  rest = qb::skip(c);
  EXPECT_STREQ(rest, "");
  // With no second word the result points at the terminator of the same buffer, not at null or at
  // some other empty string.
  EXPECT_EQ(rest, c + std::strlen(c));
}

// The limit counts characters without the terminator, so the buffer needs one byte more: 7 goes
// with w[8], 39 with out[40]. The readers differ on long words: getword leaves the surplus for the
// next call, getarg drops it.
TEST_F(Helpers, WordReaders) {
  char line[] = "  READ   TECHNIKBOARD 5";
  char w[8];
  char* p = qb::getword(line, w, 4);
  EXPECT_STREQ(w, "READ");
  EXPECT_STREQ(p, "TECHNIKBOARD 5");
  p = qb::getword(p, w, 7);
  EXPECT_STREQ(w, "TECHNIK");
  EXPECT_STREQ(p, "BOARD 5");   // the rest of a long word is read next

  char arg1[] = " DL1ABC@DB0ABC.#BAY rest";
  char out[40];
  p = qb::getarg(arg1, out, 39);
  EXPECT_STREQ(out, "DL1ABC");
  EXPECT_STREQ(p, "@DB0ABC.#BAY rest");
  char arg2[] = "\"two words\" after";
  p = qb::getarg(arg2, out, 39);
  EXPECT_STREQ(out, "two words");
  EXPECT_STREQ(p, "after");
  char arg3[] = "LONGWORDHERE next";
  p = qb::getarg(arg3, out, 4);
  EXPECT_STREQ(out, "LONG");
  EXPECT_STREQ(p, "next");
  char arg4[] = "\"abcdef\" x";
  p = qb::getarg(arg4, out, 3);
  EXPECT_STREQ(out, "abc");
  EXPECT_STREQ(p, "x");
}

TEST_F(Helpers, SplitWords) {
  // The words start at offsets 0, 3, 8, 16 and 18. A comma separates like a blank, a run of blanks
  // counts once, and the CR ends the reading. Offsets are single bytes, so they reach no further
  // than 255.
  char line[] = "SB TECH,DL1ABC  @ DB0ABC\r\nignored";
  uint8_t pos[qb::MAX_SPLITWORDS];
  int n = qb::splitwords(line, pos);
  ASSERT_EQ(n, 5);
  const char* expected[] = {"SB", "TECH", "DL1ABC", "@", "DB0ABC"};
  for (int i = 0; i < n; i++) EXPECT_STREQ(line + pos[i], expected[i]);
  std::string many;
  for (int i = 0; i < 50; i++) many += "w ";
  std::vector<char> buf(many.begin(), many.end());
  buf.push_back(0);
  EXPECT_EQ(qb::splitwords(buf.data(), pos), qb::MAX_SPLITWORDS);
}

TEST_F(Helpers, QuotedTextAndCaselessSearch) {
  char line[] = "DIR \"hello World\" TECH   ";
  char out[31];
  EXPECT_EQ(qb::getquoted(line, out, 30), 1);
  EXPECT_STREQ(out, "HELLO WORLD");
  // The quoted part is overwritten with blanks, not cut out: one blank before it, 13 characters
  // with the quotes and one blank after it make 15. Only the blanks at the end of the line are
  // removed.
  EXPECT_EQ(std::string(line), "DIR" + std::string(15, ' ') + "TECH");
  char none[] = "no \"pair";
  EXPECT_EQ(qb::getquoted(none, out, 30), 0);
  EXPECT_STREQ(none, "no \"pair");

  EXPECT_EQ(qb::indexnocase("The Quick Fox", "quick"), 4);
  EXPECT_EQ(qb::indexnocase("abc", "x"), -1);
  EXPECT_EQ(qb::indexnocase("abc", ""), 0);
  // only letters fold: "[" and "{" differ, "@" and "`" differ
  EXPECT_EQ(qb::indexnocase("x{y", "X[Y"), -1);
  // Both pairs lie 0x20 apart in ASCII, just like the two cases of a letter, so a search that
  // folded by masking that bit would find a match here.
  EXPECT_EQ(qb::indexnocase("a`b", "A@B"), -1);
}

TEST_F(Helpers, NumberReader) {
  char line[] = "msg 123 , 45";
  char* p = line;
  EXPECT_EQ(qb::getnumber(p), 123);
  EXPECT_STREQ(p, "45");
  EXPECT_EQ(qb::getnumber(p), 45);
  EXPECT_EQ(qb::getnumber(p), -1);
}

// A number is written in base 128, highest digit first, each digit as the character 33 + digit.
// One character thus reaches 127, and three reach 128 * 128 * 128 - 1 = 2097151.
TEST_F(Helpers, CompactNumbers) {
  EXPECT_STREQ(qb::dezasc(0, 3), "!!!");
  EXPECT_EQ(qb::ascdez("!!!", 3), 0);
  struct Case {
    int64_t v;
    int n;
  };
  for (const Case c : {Case{1, 1}, Case{127, 1}, Case{128, 2}, Case{2097151, 3}, Case{123456789, 4},
                       Case{int64_t{1} << 40, 6}, Case{(int64_t{1} << 62) + 12345, 9}}) {
    std::string s = qb::dezasc(c.v, c.n);
    EXPECT_EQ(s.size(), static_cast<size_t>(c.n));
    // Digits from 95 up give characters from 128 up, which are negative where char is signed;
    // without the cast they would fail this check.
    for (char ch : s) EXPECT_GE(static_cast<unsigned char>(ch), 33);
    EXPECT_EQ(qb::ascdez(s.c_str(), c.n), c.v) << c.v;
  }
  EXPECT_STREQ(qb::dezasc(128, 1), "!");   // does not fit: traced, low bits kept
  EXPECT_EQ(qb::ascdez("! !", 3), 0);       // a blank is out of range
  // Nine digits of 7 bits make 63 bits, the whole non-negative range of int64_t, so a width of 12
  // is reduced to 9. The last character is 33 + 5 = 38, the ampersand.
  EXPECT_EQ(qb::dezasc(5, 12), std::string("!!!!!!!!&"));   // at most 9 characters
  // sizes in index entries
  EXPECT_EQ(qb::size_pack(1048576), 1048576u);
  // Sizes above 1048576 are counted in units of 1024 on top of that limit: 1048577 becomes 1024 +
  // 1048576 = 1049600 and its odd byte is lost. 5u << 20 is a whole number of units and survives
  // the round trip.
  EXPECT_EQ(qb::size_pack(1048577), 1048576u / 1024 + 1048576);
  EXPECT_EQ(qb::size_unpack(qb::size_pack(5u << 20)), 5u << 20);
  EXPECT_EQ(qb::size_unpack(1000), 1000u);
}

TEST_F(Helpers, StringHash) {
  EXPECT_EQ(qb::strhash("123456789"), 0x0FB3);
  EXPECT_EQ(qb::strhash("ABC"), 0xDC96);
  EXPECT_EQ(qb::strhash(""), 0);
  EXPECT_NE(qb::strhash("DL1ABC"), qb::strhash("DL1ABD"));
}

// Letters with a minus behind them are cleared in opt_minusmask, the others are set in opt_plus.
// effective_options adds opt_plus to the defaults of the command kind and applies the mask: A, B,
// C and X, Y, Z without B.
TEST_F(Helpers, OptionLetters) {
  qb::SessionContext s;
  s.opt_defaults[qb::OK_IDIR] = qb::opt_bit('A') | qb::opt_bit('B') | qb::opt_bit('C');
  s.opt_defaults[qb::OK_UDIR] = qb::opt_bit('U');
  char args[] = "-xy -b- -z+ TECH -q";
  qb::parse_options(s, args);
  EXPECT_EQ(s.opt_plus, qb::opt_bit('X') | qb::opt_bit('Y') | qb::opt_bit('Z'));
  EXPECT_EQ(s.opt_minusmask, ~qb::opt_bit('B'));
  // The three option words with the blank after each take 12 characters. They are blanked in
  // place, so TECH keeps its offset for later readers.
  EXPECT_EQ(std::string(args), std::string(12, ' ') + "TECH -q");   // options after a word stay
  EXPECT_EQ(qb::effective_options(s, qb::OK_IDIR),
            qb::opt_bit('A') | qb::opt_bit('C') | qb::opt_bit('X') | qb::opt_bit('Y') | qb::opt_bit('Z'));
  EXPECT_EQ(s.opt_effective, qb::effective_options(s, qb::OK_IDIR));
  EXPECT_EQ(s.opt_kind, qb::OK_IDIR);
  // on a user board the mail kind is used
  s.opt_userboard = 1;
  // The board decides here, not the kind asked for: the defaults come from OK_UDIR, so A and C
  // give way to U, while the typed X, Y and Z still count.
  EXPECT_EQ(qb::effective_options(s, qb::OK_IDIR),
            qb::opt_bit('U') | qb::opt_bit('X') | qb::opt_bit('Y') | qb::opt_bit('Z'));
  // a new command clears the sets
  char none[] = "TECH";
  qb::parse_options(s, none);
  EXPECT_EQ(s.opt_plus, 0u);
  EXPECT_EQ(s.opt_minusmask, ~0u);
  // "-5" is a range, not an option word
  char range[] = "-5";
  qb::parse_options(s, range);
  EXPECT_STREQ(range, "-5");
}

struct RangeCase {
  const char* args;
  int32_t lo, hi;
  int set;
  const char* rest;
};

// Without a usable number the range is 1 to -1 with set 0, where -1 means no upper end. A number
// must be a word of its own without a leading zero: "05" and "5-x" are left alone, "5x 7" gives 7.
// A missing start, as in "-4", counts as 0.
TEST_F(Helpers, NumberRanges) {
  const RangeCase cases[] = {
      {"5", 5, 5, 1, " "},
      {"3-7", 3, 7, 1, "   "},
      {"12-", 12, -1, 1, "   "},
      {"-4", 0, 4, 1, "  "},
      {"TECH 2-9 x", 2, 9, 1, "TECH     x"},
      {"TECH", 1, -1, 0, "TECH"},
      {"05", 1, -1, 0, "05"},
      {"5x 7", 7, 7, 1, "5x  "},
      {"5-x", 1, -1, 0, "5-x"},
      {"", 1, -1, 0, ""},
  };
  for (const auto& c : cases) {
    qb::SessionContext s;
    // A stale value, to see that parse_range sets the bounds even when it finds no number.
    s.range_lo = 99;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s", c.args);
    qb::parse_range(s, buf);
    EXPECT_EQ(s.range_lo, c.lo) << c.args;
    EXPECT_EQ(s.range_hi, c.hi) << c.args;
    EXPECT_EQ(s.range_set, c.set) << c.args;
    EXPECT_STREQ(buf, c.rest) << c.args;
  }
}

TEST_F(Helpers, PromptMacros) {
  qb::SessionContext s;
  std::strcpy(s.call, "DL1ABC");
  std::strcpy(s.board, "TECH");
  s.bytes_rx = 100;
  s.bytes_tx = 23;
  EXPECT_EQ(qb::expand_macros("%c de %m (%b)%j", &s), "DL1ABC de N0CALL (TECH)>");
  s.sysop = 1;
  EXPECT_EQ(qb::expand_macros("%j %v %w", &s), "# 1.06b51 123 Bytes");
  EXPECT_EQ(qb::expand_macros("100%% %d %t", &s), "100% 05.03.2024 14:07:09z");
  EXPECT_EQ(qb::expand_macros("end %", &s), "end %");
  EXPECT_EQ(qb::expand_macros("%y %r", &s), "%y \n");
  // %i: the login, not the start of the task (a connection waits for its login)
  s.created = qb::utcnow() - 7200;
  s.logintime = qb::utcnow();
  std::string login = qb::format_date(s.logintime, 4), created = qb::format_date(s.created, 4);
  EXPECT_NE(login, created);
  EXPECT_EQ(qb::expand_macros("%i", &s), login);
  // the user's own record: name, last login, help level
  std::strcpy(s.user.name, "Hans");
  s.user.helplevel = 2;
  EXPECT_EQ(qb::expand_macros("%n %l %h", &s), "Hans Never 2");
  s.user.lastlogin = static_cast<uint32_t>(qb::utcnow() - 3600);
  EXPECT_EQ(qb::expand_macros("%l", &s), qb::format_date(s.user.lastlogin, 12));
  // the output stays within 79 characters; a macro that would pass ends it
  std::string tmpl(76, 'x');
  tmpl += "%c";
  EXPECT_EQ(qb::expand_macros(tmpl.c_str(), &s), std::string(76, 'x'));
  EXPECT_EQ(qb::expand_macros(std::string(100, 'y').c_str(), &s).size(), 79u);
}

TEST_F(Helpers, OwnRLine) {
  EXPECT_STREQ(qb::makerline(0, 0, "12345N0CALL"), "R:240305/1407z @:N0CALL.#ABC.DEU.EU $:12345N0CALL");
  EXPECT_STREQ(qb::makerline(1, 0), "R:240305/1407z @:N0CALL.#ABC.DEU.EU [Test box] QBOX1.06b51");
  EXPECT_STREQ(qb::makerline(1, 30), "R:240305/1407z @:N0CALL.#ABC.DEU.EU [Test box] QBOX1.06b51 LT:030");
  // a long header is cut so that the line stays within 80 characters
  std::strcpy(qb::params.boxaddress, "N0CALL.#ABCDEFGHI.BAYERN.DEU.EURO");
  std::memset(qb::params.boxheader, 'H', 44);
  qb::params.boxheader[44] = 0;
  // Date, address, brackets, version and lifetime already take 72 characters, so at most 8 of the
  // 44 H can stay. The header gives way, and the version and LT behind it are kept whole.
  std::string line = qb::makerline(1, 999);
  EXPECT_LE(line.size(), 80u);
  EXPECT_NE(line.find("] QBOX1.06b51 LT:999"), std::string::npos);
  // UTC whatever the local offset
  qb::params.pcisutc = 0;
  // With pcisutc off and an offset of 2 the line still has to show 1407, since the z behind it
  // stands for UTC.
  qb::params.stimeoffset = 2;
  EXPECT_EQ(std::string(qb::makerline(0, 0, "X")).substr(0, 15), "R:240305/1407z ");
}

// The address follows "@:", a plain "@" or "&:" and runs up to the next blank. Null comes back for
// text that does not begin as an R: line, even with an @ in it, and for an R: line without an
// address.
TEST_F(Helpers, RLineBox) {
  EXPECT_STREQ(qb::rline_bbs("R:240305/1407z @:DB0ABC.#BAY.DEU.EU [Box] LT:030"), "DB0ABC.#BAY.DEU.EU");
  EXPECT_STREQ(qb::rline_bbs("R:240305/1407 @DB0XYZ.#NRW.DEU.EU"), "DB0XYZ.#NRW.DEU.EU");
  EXPECT_STREQ(qb::rline_bbs("R:240305/1407 &:OLDBOX"), "OLDBOX");
  EXPECT_EQ(qb::rline_bbs("Hello @ there"), nullptr);
  EXPECT_EQ(qb::rline_bbs("R:240305/1407 no address"), nullptr);
}

// The code line of a 62-byte test file from the published format notes.
const unsigned char sevenplus_line[] = {
    0xE6, 0xBD, 0x21, 0x21, 0x63, 0x72, 0x51, 0x8F, 0x9E, 0x4D, 0x8D, 0xC6, 0x21, 0x6E, 0x45, 0x73, 0x9D, 0xD6,
    0xA8, 0xED, 0x32, 0xF8, 0x2B, 0xA4, 0xB9, 0x25, 0xE6, 0x6E, 0xEB, 0x96, 0x3E, 0x4F, 0xC6, 0x5C, 0xE9, 0x3B,
    0x5B, 0x40, 0xAC, 0x30, 0x9A, 0x34, 0xBB, 0x97, 0x8D, 0x61, 0xCA, 0x5B, 0x63, 0xD0, 0xE9, 0xE1, 0xF1, 0x86,
    0x4C, 0x9E, 0x34, 0x5E, 0x94, 0xD9, 0xAA, 0xB2, 0xF0, 0x83, 0x51, 0x66, 0x21, 0x66, 0x7C};

// The result is 1 for a code line, 2 for a header line and 0 for anything else. A CR LF behind the
// 69 bytes does no harm, but three other characters do, and so does a change in one byte.
TEST_F(Helpers, SevenPlusLines) {
  std::string line(reinterpret_cast<const char*>(sevenplus_line), sizeof sevenplus_line);
  ASSERT_EQ(line.size(), 69u);
  EXPECT_EQ(qb::check_7plus_line(line.c_str()), 1);
  EXPECT_EQ(qb::check_7plus_line((line + "\r\n").c_str()), 1);
  std::string damaged = line;
  damaged[10] = static_cast<char>(0x8E);
  EXPECT_EQ(qb::check_7plus_line(damaged.c_str()), 0);
  std::string header = " go_7+. 001 of 001 TEST.BIN     0000062 0040 001 (7PLUS v2.2) ";
  // The text has 62 characters, and these 7 bytes bring the header to 69, the length of a code
  // line.
  header += "\xB0\xB1\xB2\x2A\xC8\x86\x45";
  EXPECT_EQ(qb::check_7plus_line(header.c_str()), 2);
  EXPECT_EQ(qb::check_7plus_line(line.substr(0, 63).c_str()), 0);
  EXPECT_EQ(qb::check_7plus_line(line.substr(0, 65).c_str()), 0);
  EXPECT_EQ(qb::check_7plus_line((line + "abc").c_str()), 0);
  EXPECT_EQ(qb::check_7plus_line(std::string(69, 'x').c_str()), 0);
}

// Both conditions must hold: the origin is Radio, and the uplink is none of the six names in the
// loop. The last check puts a good uplink back, so that only the origin can refuse.
TEST_F(Helpers, RadioSessions) {
  qb::SessionContext s;
  s.origin = qb::Origin::Radio;
  std::strcpy(s.uplink, "DB0ABC");
  EXPECT_EQ(qb::is_radio_session(s), 1);
  for (const char* up : {"Import", "tcp/ip", "HTTP", "POP3", "SMTP", "NNTP"}) {
    std::strcpy(s.uplink, up);
    EXPECT_EQ(qb::is_radio_session(s), 0) << up;
  }
  std::strcpy(s.uplink, "DB0ABC");
  s.origin = qb::Origin::Network;
  EXPECT_EQ(qb::is_radio_session(s), 0);
}

TEST_F(Helpers, NewlinePad) {
  qb::newline_pad(3);
  EXPECT_EQ(output, "\n\n\n");
  output.clear();
  qb::newline_pad(6);
  EXPECT_EQ(output, "");
}

// File helpers work in a scratch directory.
class HelperFiles : public Helpers {
 protected:
  void SetUp() override {
    Helpers::SetUp();
    char tmpl[] = "/tmp/qbhelpers.XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The returned string is allocated with malloc, hence the free in TearDown and not a delete.
    old_ = get_current_dir_name();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Leaves the scratch directory before it is removed. old_ is needed for this, so it is freed
    // only afterwards.
    if (chdir(old_)) {
    }
    free(old_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str())) {
    }
    Helpers::TearDown();
  }
  static void write(const char* name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
  }
  static std::string read(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string dir_;
  char* old_ = nullptr;
};

TEST_F(HelperFiles, MakeDirectories) {
  EXPECT_TRUE(qb::xmkdir("Info/Tech/Radio"));
  EXPECT_EQ(qb::isdir("info/tech/radio"), 1);
  EXPECT_TRUE(qb::xmkdir("info/tech"));   // existing levels are fine
  EXPECT_EQ(qb::isdir("info/.."), 1);
  // a plain file in the way stays and the call fails
  write("user", "keep me");
  EXPECT_FALSE(qb::xmkdir("user/dl1abc"));
  EXPECT_EQ(read("user"), "keep me");
  // an over-long path is refused, not cut
  std::string longpath = "a/" + std::string(60, 'b');
  // The path has 62 characters. The refusal has to come before the first level is made, so "a"
  // must not exist either.
  EXPECT_FALSE(qb::xmkdir(longpath.c_str()));
  EXPECT_EQ(qb::isdir("a"), 0);
}

TEST_F(HelperFiles, CopyMoveDeleteAndStat) {
  std::string data(20000, 'q');
  data += "end";
  write("src.qxf", data);
  EXPECT_TRUE(qb::fcopy("src.qxf", "dst.qxf"));
  EXPECT_EQ(read("dst.qxf"), data);
  EXPECT_EQ(qb::fsize("dst.qxf"), static_cast<int64_t>(data.size()));
  EXPECT_FALSE(qb::fcopy("missing.qxf", "x.qxf"));
  EXPECT_TRUE(qb::fmove("dst.qxf", "moved.qxf"));
  // fsize gives 0 for a missing file as well as for an empty one, which is why the delete check
  // below asks access instead.
  EXPECT_EQ(qb::fsize("dst.qxf"), 0);
  EXPECT_EQ(read("moved.qxf"), data);
  chmod("moved.qxf", 0444);
  EXPECT_TRUE(qb::fdelete("moved.qxf"));
  EXPECT_EQ(access("moved.qxf", F_OK), -1);
  EXPECT_FALSE(qb::fmove("missing.qxf", "other.qxf"));
  mkdir("sub", 0755);
  EXPECT_GT(qb::fmtime("sub"), 0);
  EXPECT_EQ(qb::fmtime_regular("sub"), 0);
  EXPECT_GT(qb::fmtime_regular("src.qxf"), 0);
  EXPECT_EQ(qb::fmtime("missing.qxf"), 0);
}

TEST_F(HelperFiles, NamesWithExtension) {
  EXPECT_EQ(qb::with_ext("MSG/Help", "QXF"), "msg/help.qxf");
  EXPECT_EQ(qb::with_ext("list.QXF", "bak"), "list.qxf");
  EXPECT_EQ(qb::with_ext("../dir/name", "imp"), "../dir/name.imp");
}

TEST_F(HelperFiles, AutoSysop) {
  qb::SessionContext s;
  std::strcpy(s.call, "DL1ABC");
  std::strcpy(s.uplink, "DB0XYZ");
  std::strcpy(s.mycall, "N0CALL");
  EXPECT_EQ(qb::autosysop(s), 0);   // no file
  write("asysop.qxf", "DL9XXX none none\r\nDL1ABC DB0XYZ DB0RPT\nDL1ABC none none\n");
  EXPECT_EQ(qb::autosysop(s), 1);   // uplink none, came in on the box call, no digipeater
  // The call used to reach the box now differs from boxcall, so the "none none" line no longer
  // fits, and the DB0XYZ line wants a digipeater that is not set yet. Naming DB0RPT below makes
  // that line fit.
  std::strcpy(s.mycall, "N0CALL-8");
  EXPECT_EQ(qb::autosysop(s), 0);
  std::strcpy(s.digi, "DB0RPT");
  EXPECT_EQ(qb::autosysop(s), 1);   // uplink and digipeater named
  std::strcpy(s.call, "DL2DEF");
  EXPECT_EQ(qb::autosysop(s), 0);
}

}  // namespace
