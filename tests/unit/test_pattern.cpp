// Search patterns: compiling, matching and the file search.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/helpers.h"
#include "core/trace.h"
#include "core/pattern.h"
#include "tests/unit/capture_output.h"

namespace {

// Traces written outside the kernel land in the console ring; nobody drains
// it here, and a full ring would hold up the traces of later kernel tests.
void drain_console() {
  // A negative value means that the ring is empty; the characters themselves are thrown away.
  while (qb::console_ring_get() >= 0) {
  }
}

std::string output;
std::vector<qb::Msg> messages;
// capture holds on to the two objects above, so it is declared after them: within one file,
// objects are built in the order of declaration and destroyed in reverse.
qbtest::CaptureOutput capture(output, messages);

class Pattern : public ::testing::Test {
 protected:
  void SetUp() override {
    // capture is shared by all tests here, and the interrupt test leaves stop set, so it has to be
    // reset before each test.
    capture.stop = false;
    capture.begin();
    output.clear();
    messages.clear();
  }
  void TearDown() override {
    capture.end();
    drain_console();
  }
};

struct MatchCase {
  const char* pattern;
  const char* text;
  int result;
};

// A new SearchPattern for each call keeps compiled state from leaking between cases. pattern_test
// compiles and matches in one step and also returns 0 for an invalid pattern, so a 0 alone does
// not prove that the pattern was accepted.
int test_with(uint32_t options, const char* pattern, const char* text) {
  qb::SearchPattern p;
  p.options = options;
  return qb::pattern_test(p, pattern, text);
}

TEST_F(Pattern, MatchTable) {
  // Some rows fix rules that are easy to break: "$" needs a newline in the text, so "abc$" does
  // not match a bare "abc"; "." does not match a newline; "-" at the edge of a set is an ordinary
  // member; a lone backslash is searched for as itself; a quote only has a meaning at the start of
  // the pattern.
  const MatchCase cases[] = {
      // plain searches, case-insensitive by default
      {"abc", "xxAbCxx", 1}, {"ABC", "xxAbCxx", 1}, {"abd", "xxAbCxx", 0}, {"", "anything", 1},
      // sets and ranges
      {"[a-c]x", "bx", 1}, {"[a-c]x", "dx", 0}, {"[-a]", "x-y", 1}, {"[a-]", "x-y", 1}, {"[^0-9]", "5", 0},
      {"[^0-9]5", "x5", 1}, {"[0-9]+", "abc123", 1}, {"[0-9]+", "abc", 0}, {"[a\\]]", "]", 1},
      {"[a-c]", "B", 1},
      // escapes and the any item
      {"a\\.b", "a.b", 1}, {"a\\.b", "axb", 0}, {"a.b", "axb", 1}, {"a.b", "a\nb", 0}, {"\\", "a\\b", 1},
      {"\\*", "2*3", 1}, {"\\*", "23", 0},
      // repetitions
      {"x*", "", 1}, {"x*", "anything", 1}, {"ab*c", "ac", 1}, {"ab*c", "abbbc", 1}, {"ab*c", "abxc", 0},
      {"a+b", "aaab", 1}, {"a+b", "b", 0}, {"a.*z", "a to z", 1}, {"a.*z", "z to a", 0}, {"a.+z", "az", 0},
      // line start and line end
      {"^abc", "abc def", 1}, {"^abc", "xabc", 0}, {"abc$", "xabc\n", 1}, {"abc$", "abcd\n", 0},
      {"abc$", "abc", 0}, {"^$", "\n", 1}, {"^a*$", "aaa\n", 1}, {"^a*$", "aba\n", 0},
      // nothing before the first character can be consumed
      {".abc", "abc", 0}, {"[^x]abc", "abc", 0}, {"^.abc", "abc", 0}, {"x.abc", "abc", 0},
      {".", "", 0}, {"[^a]", "", 0}, {"^x*", "", 1}, {"^x*$", "\n", 1}, {".", "a", 1},
      // quoted patterns search the text up to the next quote, blanks included
      {"\"two words\" junk", "has two words here", 1}, {"\"two words\" junk", "two", 0},
      {"\"a b", "xa by", 1}, {"x\"y", "ax\"yb", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test_with(qb::PO_I, c.pattern, c.text), c.result) << c.pattern << " / " << c.text;
}

// Without the option, the case of letters counts in plain text, in the bounds of a range and
// beside an any item alike.
TEST_F(Pattern, CaseSensitiveWithoutI) {
  EXPECT_EQ(test_with(0, "ABC", "abc"), 0);
  EXPECT_EQ(test_with(0, "abc", "abc"), 1);
  EXPECT_EQ(test_with(0, "[A-C]x", "bx"), 0);
  EXPECT_EQ(test_with(0, "[A-C]x", "Bx"), 1);
  EXPECT_EQ(test_with(0, "a.C", "abC"), 1);
  EXPECT_EQ(test_with(0, "a.C", "abc"), 0);
}

TEST_F(Pattern, InvalidPatterns) {
  // Refused are a repeat sign behind another one, a repeat sign with nothing to repeat (at the
  // start or behind "^" or "$"), a set that is not closed, and a backslash at the end of an open
  // set.
  const char* bad[] = {"a**", "a*+", "a++", "a+*", "*a", "+a", "^*", "^+", "$*", "x$+", "[ab", "[a\\",
                       "[", "[^", "ab\\**",
                       // the pair test looks at the text: even inside a set
                       "[*+]", "c++"};
  for (const char* text : bad) {
    qb::SearchPattern p;
    EXPECT_EQ(qb::pattern_compile(p, text), 0) << text;
    // The text contains "a**", "a++" and "[ab" literally, so falling back to a plain search for an
    // invalid pattern would be found out here.
    EXPECT_EQ(qb::pattern_test(p, text, "anything a** a++ [ab"), 0) << text;
  }
  // sets and the any item may repeat
  for (const char* ok : {".*", "[ab]*", "[^ab]+", "a*b+c*", "\\*x*", "[*x+]"}) {
    qb::SearchPattern p;
    EXPECT_EQ(qb::pattern_compile(p, ok), 1) << ok;
  }
}

// One pattern object is compiled again and again, so each compilation has to replace mode, case
// mode and program completely.
TEST_F(Pattern, ModeAndProgram) {
  qb::SearchPattern p;
  p.options = 0;
  ASSERT_EQ(qb::pattern_compile(p, "hello world"), 1);
  EXPECT_EQ(p.mode, qb::PM_PLAIN);
  EXPECT_EQ(p.case_mode, qb::PM_CASE);
  EXPECT_STREQ(reinterpret_cast<const char*>(p.program), "hello world");

  ASSERT_EQ(qb::pattern_compile(p, "[a-c]x*"), 1);
  EXPECT_EQ(p.mode, qb::PM_REGEX);
  const uint8_t expected[] = {5, 4, 9, 'a', 'c', 7, 1, 'x', 14, 14, 0};
  // The comparison includes the final 0, so a program with extra bytes at its end fails too.
  EXPECT_EQ(0, std::memcmp(p.program, expected, sizeof expected));

  // a backslash alone makes it a regular expression
  ASSERT_EQ(qb::pattern_compile(p, "a\\b"), 1);
  EXPECT_EQ(p.mode, qb::PM_REGEX);
  const uint8_t escaped[] = {1, 'a', 1, 'b', 14, 0};
  EXPECT_EQ(0, std::memcmp(p.program, escaped, sizeof escaped));

  // with I the characters are upper case, the codes stay
  qb::pattern_init(p);
  // pattern_init brings back the default option I, which the 0 set at the start of the test had
  // switched off.
  EXPECT_EQ(p.options, qb::PO_I);
  ASSERT_EQ(qb::pattern_compile(p, "[a-c]x*"), 1);
  EXPECT_EQ(p.case_mode, qb::PM_NOCASE);
  const uint8_t folded[] = {5, 4, 9, 'A', 'C', 7, 1, 'X', 14, 14, 0};
  EXPECT_EQ(0, std::memcmp(p.program, folded, sizeof folded));

  // quoted plain text without the quotes
  ASSERT_EQ(qb::pattern_compile(p, "\"Two Words\" rest"), 1);
  EXPECT_EQ(p.mode, qb::PM_PLAIN);
  EXPECT_STREQ(reinterpret_cast<const char*>(p.program), "TWO WORDS");
}

TEST_F(Pattern, OptionQSearchesPlainText) {
  EXPECT_EQ(test_with(qb::PO_I | qb::PO_Q, "[ab]", "x[AB]y"), 1);
  EXPECT_EQ(test_with(qb::PO_I | qb::PO_Q, "[ab]", "a"), 0);
  EXPECT_EQ(test_with(qb::PO_I, "[ab]", "a"), 1);
  EXPECT_EQ(test_with(qb::PO_Q, "a.c", "abc"), 0);
  EXPECT_EQ(test_with(qb::PO_Q, "a.c", "xa.cx"), 1);
}

TEST_F(Pattern, OptionRPrintsTheProgram) {
  qb::SearchPattern p;
  p.options = qb::PO_I | qb::PO_R;
  ASSERT_EQ(qb::pattern_compile(p, "a*"), 1);
  // Letters print as they are, other bytes as decimal numbers in brackets. The blank counts among
  // those, so "ab c" below shows as ab(32)c. The output is cleared in between because the capture
  // keeps appending.
  EXPECT_EQ(output, "RegEx: \"(10)(13)(7)(1)A(14)(14)\"\n");
  output.clear();
  p.options = qb::PO_R;
  ASSERT_EQ(qb::pattern_compile(p, "ab c"), 1);
  EXPECT_EQ(output, "RegEx: \"(11)(12)ab(32)c\"\n");
}

// A tab is byte 9, and a byte 9 also appears in the compiled form of "[a-c]" in ModeAndProgram.
// The matcher must keep the two apart, so that the tab is a member and does not turn its
// neighbours into something else.
TEST_F(Pattern, TabInsideASetIsAMember) {
  EXPECT_EQ(test_with(0, "[\tz]", "a\tb"), 1);
  EXPECT_EQ(test_with(0, "[\tz]", "\x0a"), 0);
  EXPECT_EQ(test_with(0, "[\tz]", "z"), 1);
}

TEST_F(Pattern, PathologicalPatternsAnswerCorrectly) {
  // A matcher that tries each way of sharing 250 letters among the repeats would practically never
  // finish on the failing cases. They are the important ones: only a failure forces all the ways
  // to be ruled out.
  std::string as(250, 'a');
  EXPECT_EQ(test_with(qb::PO_I, ".*.*.*.*.*.*.*.*.*.*.*.*x", as.c_str()), 0);
  EXPECT_EQ(test_with(qb::PO_I, ".*.*.*.*.*.*.*.*.*.*.*.*x", (as + "x").c_str()), 1);
  EXPECT_EQ(test_with(qb::PO_I, "a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", as.c_str()), 0);
  EXPECT_EQ(test_with(qb::PO_I, "a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+a+$", (as + "\n").c_str()), 1);
  std::string many;
  for (int i = 0; i < 20; i++) many += "[a-z]*";
  many += "0";
  EXPECT_EQ(test_with(qb::PO_I, many.c_str(), as.c_str()), 0);
  EXPECT_EQ(test_with(qb::PO_I, many.c_str(), (as.substr(0, 100) + "0").c_str()), 1);
}

TEST_F(Pattern, WorkIsBoundedToTheFirst258Characters) {
  std::string text(300, 'a');
  // Index 250 is the 251st character and must be found; index 290 further down must not. The plain
  // and the regular expression search are both tried, as the limit holds for both. Any limit from
  // 251 to 290 would pass, so the exact value is not pinned here.
  text[250] = 'x';
  EXPECT_EQ(test_with(qb::PO_I, "x", text.c_str()), 1);
  EXPECT_EQ(test_with(qb::PO_I, "a.x", text.c_str()), 1);
  text[250] = 'a';
  text[290] = 'x';
  EXPECT_EQ(test_with(qb::PO_I, "x", text.c_str()), 0);
  EXPECT_EQ(test_with(qb::PO_I, "a.x", text.c_str()), 0);
}

TEST_F(Pattern, ProgramThatDoesNotFitIsInvalid) {
  std::string big;
  // An escaped character takes two bytes in the program, as ModeAndProgram shows, so 120 of them
  // need at least 240. Plain text needs one byte each: 197 characters still fit, 198 do not, and
  // the pattern is refused rather than cut.
  for (int i = 0; i < 120; i++) big += "\\.";
  qb::SearchPattern p;
  EXPECT_EQ(qb::pattern_compile(p, big.c_str()), 0);
  std::string plain(197, 'p');
  EXPECT_EQ(qb::pattern_compile(p, plain.c_str()), 1);
  plain += 'p';
  EXPECT_EQ(qb::pattern_compile(p, plain.c_str()), 0);
}

class GrepFile : public Pattern {
 protected:
  void SetUp() override {
    Pattern::SetUp();
    // mkdtemp writes the final name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/qbgrep.XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The returned path is allocated with malloc and belongs to the fixture until TearDown frees
    // it.
    old_ = get_current_dir_name();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // The five lines include one with a CR LF end and an empty one. The stream is a temporary, so
    // the file is closed and complete before the test body starts.
    std::ofstream("log.txt", std::ios::binary) << "alpha one\r\nbeta two\nALPHA three\n\ngamma\n";
  }
  void TearDown() override {
    // The old directory is restored before the temporary one is removed, so that the process does
    // not stay in a deleted directory. The empty branch only uses up the return value.
    if (chdir(old_)) {
    }
    free(old_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str())) {
    }
    Pattern::TearDown();
  }
  std::string dir_;
  char* old_ = nullptr;
};

TEST_F(GrepFile, SelectsAndPrintsLines) {
  EXPECT_EQ(qb::grep_file("log.txt", "alpha", qb::PO_I), 2);
  // The CR of the first line is not printed. The return value is the number of lines selected.
  EXPECT_EQ(output, "alpha one\nALPHA three\n");
  output.clear();
  EXPECT_EQ(qb::grep_file("log.txt", "^[ab]", qb::PO_I | qb::PO_N), 3);
  EXPECT_EQ(output, "1:alpha one\n2:beta two\n3:ALPHA three\n");
  output.clear();
  EXPECT_EQ(qb::grep_file("log.txt", "alpha", 0), 1);
  EXPECT_EQ(output, "alpha one\n");
}

TEST_F(GrepFile, CountOnlyInvertedAndSilent) {
  // Two of the five lines contain "alpha", so the inverted search counts the other three, the
  // empty line among them.
  EXPECT_EQ(qb::grep_file("log.txt", "alpha", qb::PO_I | qb::PO_C | qb::PO_V), 3);
  EXPECT_EQ(output, "3 matching lines\n");
  output.clear();
  // X suppresses even the summary line of C; the count is still returned.
  EXPECT_EQ(qb::grep_file("log.txt", "alpha", qb::PO_I | qb::PO_C | qb::PO_X), 2);
  EXPECT_EQ(output, "");
  EXPECT_EQ(qb::grep_file("log.txt", "x*", qb::PO_C), 5);   // the empty line too
}

TEST_F(GrepFile, Failures) {
  // An empty pattern selects nothing in a file search and prints no message, whereas pattern_test
  // lets it match any text.
  EXPECT_EQ(qb::grep_file("log.txt", "", qb::PO_I), 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(qb::grep_file("log.txt", "a**", qb::PO_I), 0);
  EXPECT_EQ(output, "bad regular expression.\n");
  output.clear();
  EXPECT_EQ(qb::grep_file("missing.txt", "a", qb::PO_I), 0);
  // A missing file is reported as a message number and not as text, so it arrives in messages
  // while output stays empty.
  EXPECT_EQ(messages, std::vector<qb::Msg>({qb::Msg::CannotOpen}));
  EXPECT_EQ(output, "");
}

TEST_F(GrepFile, InterruptStopsAfterFiftyLines) {
  std::ofstream out("big.txt", std::ios::binary);
  for (int i = 0; i < 200; i++) out << "line " << i << "\n";
  // The stream is still in scope, so without this its buffered lines might not be in the file when
  // grep_file reads it.
  out.close();
  // The stop request is set before the search begins, yet 50 of the 200 lines are counted: the
  // request is looked at after a block of fifty lines, not after each one.
  capture.stop = true;
  EXPECT_EQ(qb::grep_file("big.txt", "line", qb::PO_I | qb::PO_C | qb::PO_X), 50);
}

}  // namespace
