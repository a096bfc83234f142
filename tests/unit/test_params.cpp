// Box parameters: key matching, normalisation, comments, load, save, import.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/params.h"
#include "core/trace.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps CR LF visible to the layout checks. A file that cannot be opened reads as an
// empty string.
std::string slurp(const char* name) {
  std::ifstream f(name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Writes the text with exactly the line ends given and replaces earlier content; the stream is
// flushed and closed when it goes out of scope, before the caller loads the file.
void spit(const char* name, const std::string& text) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f << text;
}

// Sets access and modification time together to a chosen second, so tests of file age don't depend
// on how fast two files were written.
void set_mtime(const char* name, time_t t) {
  struct utimbuf u{t, t};
  ASSERT_EQ(::utime(name, &u), 0);
}

// Runs every test in a fresh home directory.
class ParamsTest : public ::testing::Test {
 protected:
  // The old directory is noted before the change so TearDown can return to it. mkdtemp overwrites
  // the X's in place, hence the writable array. The parameters are global, so the defaults are
  // restored here or settings of the previous test would leak in.
  void SetUp() override {
    old_ = fs::current_path();
    char tmpl[] = "/tmp/qb_params_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    param_defaults();
    // The parameters alone: no H-address database to refresh the own entry in.
    own_entry_refresh.install(&no_hadr_);
  }
  // The refresh hook points into this fixture object, so it is cleared before the object dies.
  void TearDown() override {
    own_entry_refresh.install(nullptr);
    // Empty the console ring: no console task reads it in unit tests, and a
    // full ring makes the next trace inside a test kernel wait.
    while (console_ring_get() >= 0) {
    }
    // Leave the directory before deleting it, so the process never stands in a removed one.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Does nothing on refresh, so loading and saving can call the hook without any database behind
  // it.
  struct NoHadr : OwnEntryRefresh {
    void refresh() override {}
  } no_hadr_;
  // Parses a line as if it came from the file (or the sysop when file = 0).
  int parse(const char* text, int file = 1) {
    // mbinitbef takes a writable buffer, so the text is copied. strncpy adds no terminator when
    // the text fills the space, hence the explicit zero; anything beyond 299 characters is cut.
    char buf[300];
    std::strncpy(buf, text, sizeof buf - 1);
    buf[sizeof buf - 1] = 0;
    return mbinitbef(buf, file);
  }
  // True when a trace containing the text was emitted by f.
  template <class F>
  bool traces(F f, const std::string& text) {
    // Taken as a copy because f may change the line. Only the last trace is compared, so one with
    // the same text as the line before counts as no trace.
    std::string before = last_trace_line();
    f();
    const std::string& after = last_trace_line();
    return after != before && after.find(text) != std::string::npos;
  }
  // The working directory to return to, and the temporary home that TearDown deletes.
  fs::path old_, dir_;
};

// The word may be any abbreviation of a key, in either case. After a match the position stands
// past the blanks and commas that follow, but an '=' is left for the caller. Without a match the
// position does not move. A comma directly after the word, as in "paclen,80", prevents the match,
// while "paclen , ,80" is accepted.
TEST_F(ParamsTest, KeyLookupPrefersLongestPrefixThenEarliestEntry) {
  struct Case {
    const char* input;
    const char* key;   // nullptr: no match
    const char* rest;  // what the position points at afterwards
  } cases[] = {
      {"pac 80", "PACLEN", "80"},
      {"maxp 300", "MAXPACLEN", "300"},
      {"def x", "DEFPROMPT", "x"},           // first key beginning with DEF
      {"DEFH 1", "DEFHELP", "1"},
      {"boxad X", "BOXADRESS", "X"},         // tie between the two spellings: the earlier
      {"BoxAddress X", "BOXADDRESS", "X"},
      {"paclen=80", "PACLEN", "=80"},
      {"paclen , ,80", "PACLEN", "80"},
      {"paclen,80", nullptr, "paclen,80"},
      {"minpaclen", "MINPACLEN", ""},
      {"t 1", "TRACELEVEL", "1"},
      {"paclenx 80", nullptr, "paclenx 80"}, // the word goes on after the key
      {"zzz 1", nullptr, "zzz 1"},
      {"defpromptx 1", nullptr, "defpromptx 1"},
  };
  for (const Case& c : cases) {
    char buf[64];
    std::strcpy(buf, c.input);
    char* p = buf;
    // The result counts from 1 and 0 means no match, so the key itself is at k - 1.
    int k = param_key_lookup(param_keys, &p);
    if (c.key) {
      ASSERT_GT(k, 0) << c.input;
      EXPECT_STREQ(param_keys[k - 1], c.key) << c.input;
    } else {
      EXPECT_EQ(k, 0) << c.input;
    }
    EXPECT_STREQ(p, c.rest) << c.input;
  }
}

// The third argument is the least number of letters that must match: "l" fits LIST but is too
// short for 2, while "lo" reaches LOGOUT, the second entry. An empty string ends the table.
TEST_F(ParamsTest, KeyLookupHonoursMinimumCount) {
  static const char* const table[] = {"LIST", "LOGOUT", ""};
  char buf[16] = "l";
  char* p = buf;
  EXPECT_EQ(param_key_lookup(table, &p, 2), 0);
  std::strcpy(buf, "lo");
  p = buf;
  EXPECT_EQ(param_key_lookup(table, &p, 2), 2);
}

// The entry after the last key is the empty end mark. A repeated key could never be reached,
// because a tie goes to the earlier entry; the two spellings of the box address are different
// keys.
TEST_F(ParamsTest, KeyTableHasEveryKeyOnce) {
  EXPECT_STREQ(param_keys[0], "BOXADRESS");
  EXPECT_STREQ(param_keys[83], "DEFFBBCHECKMODE");
  EXPECT_STREQ(param_keys[PARAM_KEY_COUNT], "");
  for (int i = 0; i < PARAM_KEY_COUNT; ++i)
    for (int j = i + 1; j < PARAM_KEY_COUNT; ++j) EXPECT_STRNE(param_keys[i], param_keys[j]);
}

TEST_F(ParamsTest, DefaultsOfAFreshBox) {
  EXPECT_STREQ(params.boxaddress, "MYCALL.#BAY.DEU.EU");
  EXPECT_STREQ(params.boxcall, "MYCALL");
  EXPECT_STREQ(params.boxheader, "Quarbox");
  EXPECT_STREQ(params.sysopcall, SYSOPCALL_PLACEHOLDER);
  EXPECT_EQ(params.infolife, 999);
  EXPECT_EQ(params.oldestfwd, 30);
  EXPECT_EQ(params.fwdssid, 8);
  EXPECT_EQ(params.watchdog, 6);
  EXPECT_EQ(params.disable, 1);
  EXPECT_STREQ(params.defprompt, "(%b)-->");
  EXPECT_EQ(params.maxbids, 8388608);
  EXPECT_EQ(params.minpaclen, 40);
  EXPECT_EQ(params.maxpaclen, 256);
  EXPECT_EQ(params.timeslot, 2);
  EXPECT_EQ(params.scrolldelay, 1);
  EXPECT_EQ(params.hadrstore, 2);
  EXPECT_EQ(params.tellmode, 2);
  EXPECT_EQ(params.stimeoffset, 1);
  EXPECT_STREQ(params.m_filter, "off");
  // Set 7 belongs to defps and set 0 to defidir, as the letter set test below shows.
  EXPECT_EQ(params.defletters[7], 0u);
  uint32_t adekl = 0;
  // Each letter is one bit, A being bit 0 and Z bit 25.
  for (char c : std::string("ADEKLMWYZ")) adekl |= 1u << (c - 'A');
  EXPECT_EQ(params.defletters[0], adekl);
}

// Each normalisation of the key table, with the trace it gives (or none).
TEST_F(ParamsTest, EveryNormalisation) {
  // Turns a member pointer into a function that reads the global record when called. The table is
  // built before any line is parsed, so storing the value itself would only catch the state before
  // the test.
  auto P = [](auto BoxParameters::*m) { return [m] { return static_cast<long>(params.*m); }; };
  // setup is a line parsed beforehand, or null for none. A null trace means the line must not
  // produce any trace. Bad values end in different ways: minpaclen 20 moves up to the limit 40,
  // paclen 30 becomes 0, and oldestbeacon 1001 becomes 1 rather than 1000.
  struct C {
    const char* setup;
    const char* line;
    std::function<long()> field;
    long expect;
    const char* trace;
  } cases[] = {
      {nullptr, "paclen 30", P(&BoxParameters::paclen), 0, "paclen only between 40-255 or 0"},
      {nullptr, "paclen 256", P(&BoxParameters::paclen), 0, "paclen only between 40-255 or 0"},
      {nullptr, "paclen 0", P(&BoxParameters::paclen), 0, nullptr},
      {nullptr, "paclen 80", P(&BoxParameters::paclen), 80, nullptr},
      {nullptr, "minpaclen 20", P(&BoxParameters::minpaclen), 40, "minpaclen too small, now 40"},
      {nullptr, "maxpaclen 300", P(&BoxParameters::maxpaclen), 256, "maxpaclen too big, now 256"},
      {"minpaclen 40", "maxpaclen 40", P(&BoxParameters::maxpaclen), 256,
       "maxpaclen <= minpaclen, now 256"},
      {"minpaclen 100", "maxpaclen 120", P(&BoxParameters::maxpaclen), 120, nullptr},
      {nullptr, "maxbids 1000", P(&BoxParameters::maxbids), 131072, nullptr},
      {nullptr, "maxbids -5", P(&BoxParameters::maxbids), 131072, nullptr},
      {nullptr, "maxbids 200000", P(&BoxParameters::maxbids), 200000, nullptr},
      {nullptr, "oldestbeacon 0", P(&BoxParameters::oldestbeacon), 1, nullptr},
      {nullptr, "oldestbeacon 1001", P(&BoxParameters::oldestbeacon), 1, nullptr},
      {nullptr, "oldestbeacon 1000", P(&BoxParameters::oldestbeacon), 1000, nullptr},
      {nullptr, "infolife 0", P(&BoxParameters::infolife), 999, nullptr},
      {nullptr, "userlife 0", P(&BoxParameters::userlife), 999, nullptr},
      {nullptr, "oldestfwd 0", P(&BoxParameters::oldestfwd), 999, nullptr},
      {nullptr, "tellmode 7", P(&BoxParameters::tellmode), 2, nullptr},
      {nullptr, "tellmode 1", P(&BoxParameters::tellmode), 1, nullptr},
      {nullptr, "ltquery 7", P(&BoxParameters::ltquery), 0, nullptr},
      {nullptr, "ltquery 2", P(&BoxParameters::ltquery), 2, nullptr},
      {nullptr, "bidoffset 4", P(&BoxParameters::bidoffset), 0, nullptr},
      {nullptr, "bidoffset 3", P(&BoxParameters::bidoffset), 3, nullptr},
      {nullptr, "summertime 5", P(&BoxParameters::summertime), 1, "summertime only 0 or 1, set to 1"},
      {nullptr, "summertime 0", P(&BoxParameters::summertime), 0, nullptr},
      {"boxaddress db0abc.#bay.deu.eu", "callformat 7", P(&BoxParameters::callformat), 0, nullptr},
      {"boxaddress w1aw.#ma.usa.noam", "callformat 1", P(&BoxParameters::callformat), 2,
       "box callformat wrong, not saved"},
      {"boxaddress 13cb001.#x", "callformat 1", P(&BoxParameters::callformat), 1, nullptr},
      {nullptr, "timeslot 5", P(&BoxParameters::timeslot), 2, nullptr},
      {nullptr, "scrolldelay 0", P(&BoxParameters::scrolldelay), 1, nullptr},
      {nullptr, "hadrstore 9", P(&BoxParameters::hadrstore), 2, nullptr},
      {nullptr, "fwdtimeout   = 45", P(&BoxParameters::fwdtimeout), 45, nullptr},
      {nullptr, "stimeoffset -2", P(&BoxParameters::stimeoffset), -2, nullptr},
      {nullptr, "watchdog 3x", P(&BoxParameters::watchdog), 3, nullptr},
      {nullptr, "userquota abc", P(&BoxParameters::userquota), 0, nullptr},
  };
  for (const C& c : cases) {
    // Each case starts from the defaults, so neither values nor the setup of an earlier case carry
    // over.
    param_defaults();
    if (c.setup) {
      ASSERT_EQ(parse(c.setup), 1);
    }
    // Noted after the setup line, so a trace from that line is not blamed on the one under test.
    std::string before = last_trace_line();
    // The result 1 means the key was recognised; a corrected value still counts as a handled line.
    EXPECT_EQ(parse(c.line), 1) << c.line;
    EXPECT_EQ(c.field(), c.expect) << c.line;
    if (c.trace)
      EXPECT_NE(last_trace_line().find(c.trace), std::string::npos) << c.line << ": " << last_trace_line();
    else
      EXPECT_EQ(last_trace_line(), before) << c.line;
  }
}

// A number that does not fit leaves the default in place and gives a trace. Cut to 16 bits, 65616
// would turn into 80, a perfectly valid paclen, so a wrapped value could pass unnoticed. For
// oldestbeacon 65537 wrapping would give 1, the same as the default, so there only the trace tells
// the two apart.
TEST_F(ParamsTest, NumbersOutsideTheFieldAreRefusedNotWrapped) {
  struct C {
    const char* line;
    std::function<long()> field;
    long expect;
  } cases[] = {
      {"infolife 70000", [] { return static_cast<long>(params.infolife); }, 999},
      {"fwdssid -1", [] { return static_cast<long>(params.fwdssid); }, 8},
      {"paclen 65616", [] { return static_cast<long>(params.paclen); }, 0},
      {"stimeoffset 40000", [] { return static_cast<long>(params.stimeoffset); }, 1},
      {"maxbids 99999999999", [] { return static_cast<long>(params.maxbids); }, 8388608},
      {"oldestbeacon 65537", [] { return static_cast<long>(params.oldestbeacon); }, 1},
  };
  for (const C& c : cases) {
    // The expected values are the defaults, so they must be in force before each line.
    param_defaults();
    EXPECT_TRUE(traces([&] { EXPECT_EQ(parse(c.line), 1); }, "out of range")) << c.line;
    EXPECT_EQ(c.field(), c.expect) << c.line;
  }
}

TEST_F(ParamsTest, TextValuesAreCutAndCased) {
  ASSERT_EQ(parse("BOXADDRESS n0call-3.#abc.deu.eu"), 1);
  EXPECT_STREQ(params.boxaddress, "N0CALL-3.#ABC.DEU.EU");
  // The box call is derived from the address: it ends at the SSID or the first dot and holds at
  // most six characters, while the address itself keeps the SSID.
  EXPECT_STREQ(params.boxcall, "N0CALL");
  ASSERT_EQ(parse("boxadress db0xyz.#sax.deu.eu"), 1);
  EXPECT_STREQ(params.boxcall, "DB0XYZ");
  ASSERT_EQ(parse("boxaddress abcdefghij.#x"), 1);
  EXPECT_STREQ(params.boxcall, "ABCDEF");
  ASSERT_EQ(parse(("boxaddress " + std::string(60, 'a')).c_str()), 1);
  // Overlong text is cut to the width of its field, not refused: 39 characters here, 20 for the
  // prompt and 28 for the path.
  EXPECT_EQ(std::strlen(params.boxaddress), 39u);
  ASSERT_EQ(parse("sysopcall dl1abcde"), 1);
  EXPECT_STREQ(params.sysopcall, "DL1ABC");
  // Parsed as a sysop line, because in the file the ';' would start a remark and cut the value to
  // "l".
  ASSERT_EQ(parse("defcmd l;x", 0), 1);
  EXPECT_STREQ(params.defcmd, "L;X");
  ASSERT_EQ(parse(("defprompt " + std::string(30, 'p')).c_str()), 1);
  EXPECT_EQ(std::strlen(params.defprompt), 20u);
  ASSERT_EQ(parse("boxheader  My Box  "), 1);
  EXPECT_STREQ(params.boxheader, "My Box");
  // Paths are stored in lower case with forward slashes and no trailing one, and setting one
  // creates the directory, parents included.
  ASSERT_EQ(parse("userpath Mail\\Users/"), 1);
  EXPECT_STREQ(params.userpath, "mail/users");
  EXPECT_TRUE(fs::is_directory("mail/users"));
  ASSERT_EQ(parse(("infopath " + std::string(40, 'b')).c_str()), 1);
  EXPECT_EQ(std::strlen(params.infopath), 28u);
}

// Only the sysop line, with file = 0, clears disable, and only for a valid address. A line from
// the file leaves the flag to its own key, so loading can't switch a disabled box on by itself.
TEST_F(ParamsTest, BoxAddressFromTheSysopEnablesAValidBox) {
  ASSERT_EQ(parse("boxaddress db0abc.#bay.deu.eu", 1), 1);
  EXPECT_EQ(params.disable, 1);   // from the file: no change
  ASSERT_EQ(parse("boxaddress db0abc.#bay.deu.eu", 0), 1);
  EXPECT_EQ(params.disable, 0);
}

TEST_F(ParamsTest, SysopPlaceholderIsNoCallsignInAnyFormat) {
  for (int format : {0, 1, 2}) {
    param_defaults();
    // Set directly, since the callformat key checks the value against the box address and might
    // change it.
    params.callformat = static_cast<uint16_t>(format);
    std::string line = std::string("boxaddress ") + SYSOPCALL_PLACEHOLDER + ".#X";
    ASSERT_EQ(parse(line.c_str(), 0), 1);
    EXPECT_EQ(params.disable, 1) << "format " << format;   // not a valid call
  }
}

// New letters are added with OR, so a line can't remove a default letter.
TEST_F(ParamsTest, LetterSetsAddToTheDefaults) {
  uint32_t before = params.defletters[0];
  ASSERT_EQ(parse("defidir xyz"), 1);
  uint32_t xyz = (1u << ('X' - 'A')) | (1u << ('Y' - 'A')) | (1u << ('Z' - 'A'));
  EXPECT_EQ(params.defletters[0], before | xyz);
  ASSERT_EQ(parse("defps a1-B"), 1);
  // Bits A and B make 1 + 2 = 3; the digit and the dash are skipped, and the saved line lists just
  // the letters.
  EXPECT_EQ(params.defletters[7], 3u);
  EXPECT_NE(param_file_text().find("defps AB\r\n"), std::string::npos);
}

// The list holds four calls and drops the fifth. A line with at least one usable word replaces the
// whole list instead of extending it: after the last line the count falls from 4 to 1.
TEST_F(ParamsTest, MycallLines) {
  ASSERT_EQ(parse("mycall db0abc-8 db0abc-7 db0abc-3 db0abc-1 db0abc-9"), 1);
  EXPECT_EQ(params.mycallcount, 4);
  EXPECT_STREQ(params.mycall[0], "DB0ABC-8");
  EXPECT_STREQ(params.mycall[3], "DB0ABC-1");
  ASSERT_EQ(parse("mycall"), 1);   // empty: no change
  EXPECT_EQ(params.mycallcount, 4);
  ASSERT_EQ(parse("mycall db0abcdef-15 db0abc-2"), 1);   // an over-long word is refused
  EXPECT_EQ(params.mycallcount, 1);
  EXPECT_STREQ(params.mycall[0], "DB0ABC-2");
  EXPECT_NE(param_file_text().find("mycall DB0ABC-2\r\n"), std::string::npos);
}

TEST_F(ParamsTest, CommentsAndEmptyLines) {
  // A full copy, so the comparison further down catches a change in any field, not just in the few
  // one would think of.
  BoxParameters before = params;
  for (const char* line : {"; a remark", "[section]", "   ", "", " , ,"}) {
    EXPECT_EQ(parse(line), 1) << line;
    EXPECT_EQ(parse(line, 0), 1) << line;
  }
  // Control characters turn into blanks before the remark is looked for, but only for file lines;
  // the sysop line keeps the tab and fails the key lookup.
  EXPECT_EQ(parse("\t; remark"), 1);     // in the file the tab is a blank
  EXPECT_EQ(parse("\t; remark", 0), 0);  // the sysop line has no such word
  EXPECT_EQ(std::memcmp(&before, &params, sizeof params), 0);
  EXPECT_EQ(parse("paclen 80 ; a remark"), 1);
  EXPECT_EQ(params.paclen, 80);
  EXPECT_EQ(parse("m_filter filt;remark"), 1);
  EXPECT_STREQ(params.m_filter, "filt");
  // A ';' inside a value belongs to it on a sysop line, so a command with parameters can be typed
  // there.
  EXPECT_EQ(parse("m_filter filt;remark", 0), 1);   // the sysop line keeps it
  EXPECT_STREQ(params.m_filter, "filt;remark");
  EXPECT_EQ(parse("boxheader My\tBox"), 1);        // control characters become blanks
  EXPECT_STREQ(params.boxheader, "My Box");
  // A known key without a value is accepted and keeps the old setting, here the 80 from above.
  EXPECT_EQ(parse("paclen"), 1);                    // known key, empty value
  EXPECT_EQ(params.paclen, 80);
  EXPECT_EQ(parse("purgehour 3"), 1);               // ignored keys
  EXPECT_EQ(parse("httpcss x"), 1);
  // The result 0 is reserved for unknown keys, with or without a value; the loader uses such lines
  // for its trace.
  EXPECT_EQ(parse("nosuchkey 3"), 0);
  EXPECT_EQ(parse("nosuchkey"), 0);
}

// Almost every key gets a value other than its default, so a key that is saved wrongly or under
// another name shows up. The text must also survive its own normalisation: reading it back may not
// correct or complain about anything.
TEST_F(ParamsTest, SaveThenReadBackGivesTheSameRecord) {
  const char* lines[] = {
      "boxaddress db0abc-2.#bay.deu.eu", "boxheader Test Box", "sysopcall dl1xyz",
      "callformat 2", "savebroken 1", "infopath bull", "userpath pers", "remerase 3",
      "maxbids 400000", "bidoffset 2", "mycall db0abc-8 db0abc-7 db0abc-3",
      "fwdssid 5", "infolife 30", "userlife 60", "oldestfwd 10", "oldestbeacon 3",
      "fwdtimeout 15", "usrtimeout 20", "holdtime 4", "tracelevel 2", "fwdtrace 1",
      "eraselog 5", "disable 0", "sfonly 1", "usvsense 1", "watchdog 1", "dosinput 0",
      "summertime 0", "sysopbell 1", "crtsave 9", "pcisutc 1", "stimeoffset -3",
      "paclen 128", "minpaclen 60", "maxpaclen 200", "mailbeacon 2", "altboardinfo 1",
      "timeoutwarning 0", "nounknownroute 1", "asklogin 1", "smoothheader 1",
      "userquota 500", "maxlogins 3", "userpw 2", "readlock 1", "createboard 0",
      "nopurge 9", "ltquery 1", "m_filter filter.exe -x", "tellmode 1", "oldumail 1",
      "defswaplf 1", "defstatus 3", "deffbbcheckmode 1", "defprompt %c de %m>",
      "defcmd DIR", "defhelp 1", "deflines 20", "deflf 2", "defidir q", "defudir r",
      "defilist s", "defulist t", "defiread c", "defuread f", "defcheck g", "defps xz",
      "defrea -1", "defhold 1"};
  for (const char* l : lines) ASSERT_EQ(parse(l), 1) << l;
  // Copied before saving, because the load below writes into the same global record.
  BoxParameters saved = params;
  ASSERT_TRUE(parsave());
  ASSERT_TRUE(fs::exists(PARAM_FILE));
  // A finished save leaves just the parameter file behind, not the temporary one it was written
  // to.
  EXPECT_FALSE(fs::exists(PARAM_TEMP));
  std::string before = last_trace_line();
  EXPECT_EQ(read_parameter_file(), 1);
  EXPECT_EQ(last_trace_line(), before) << "the box complains about its own file";
  EXPECT_EQ(std::memcmp(&saved, &params, sizeof params), 0);
  // Spot checks on values that are easy to damage: the last list entry, a prompt with blanks and
  // '%', and negative numbers.
  EXPECT_STREQ(params.mycall[2], "DB0ABC-3");
  EXPECT_STREQ(params.defprompt, "%c de %m>");
  EXPECT_EQ(params.stimeoffset, -3);
  EXPECT_EQ(params.defrea, -1);
}

// Values are written as normalised, not as typed: timeslot 5 is saved as 2 and scrolldelay 0 as 1.
// Every line ends in CR LF.
TEST_F(ParamsTest, SavedFileLayout) {
  ASSERT_EQ(parse("boxaddress db0abc.#bay.deu.eu"), 1);
  ASSERT_EQ(parse("timeslot 5"), 1);
  ASSERT_EQ(parse("scrolldelay 0"), 1);
  ASSERT_TRUE(parsave());
  std::string text = slurp(PARAM_FILE);
  EXPECT_EQ(text, param_file_text());
  // rfind with start 0 can only match at the very beginning, so this is a test for the first lines
  // of the file.
  EXPECT_EQ(text.rfind("; --- mailbox ---\r\nboxaddress DB0ABC.#BAY.DEU.EU\r\nboxheader Quarbox\r\n", 0), 0u);
  EXPECT_NE(text.find("timeslot 2\r\n"), std::string::npos);
  EXPECT_NE(text.find("scrolldelay 1\r\n"), std::string::npos);
  EXPECT_NE(text.find("maxbids 8388608\r\n"), std::string::npos);
  EXPECT_EQ(text.find("callformat"), std::string::npos);   // only when nonzero
  EXPECT_EQ(text.find("bidoffset"), std::string::npos);
  // The key is written even when the list is empty. Parsing boxaddress alone does not fill the
  // list; that happens on load.
  EXPECT_NE(text.find("\r\nmycall\r\n"), std::string::npos);
  EXPECT_NE(text.find("defps \r\ndefrea 0\r\ndefhold 0\r\n"), std::string::npos);
  // "defhold 0" has 9 characters, and CR LF makes 11, so nothing may follow the last key.
  EXPECT_EQ(text.substr(text.size() - 11), "defhold 0\r\n");
}

// The backup is always one save behind: after the second save it equals the first file, after the
// third it holds paclen 100.
TEST_F(ParamsTest, SaveKeepsTheOldFileAsBackupAndLeavesNoTemporary) {
  ASSERT_EQ(parse("boxaddress db0abc.#bay.deu.eu"), 1);
  ASSERT_TRUE(parsave());
  std::string first = slurp(PARAM_FILE);
  ASSERT_EQ(parse("paclen 100"), 1);
  ASSERT_TRUE(parsave());
  EXPECT_EQ(slurp(PARAM_BACKUP), first);
  EXPECT_NE(slurp(PARAM_FILE).find("paclen 100"), std::string::npos);
  EXPECT_FALSE(fs::exists(PARAM_TEMP));
  ASSERT_EQ(parse("paclen 120"), 1);
  ASSERT_TRUE(parsave());
  EXPECT_NE(slurp(PARAM_BACKUP).find("paclen 100"), std::string::npos);
}

TEST_F(ParamsTest, FailedSaveLeavesTheOldFileInForce) {
  // A valid address is needed, or the save would be refused for the box call and never reach the
  // temporary file.
  ASSERT_EQ(parse("boxaddress db0abc.#bay.deu.eu"), 1);
  ASSERT_TRUE(parsave());
  std::string first = slurp(PARAM_FILE);
  // A directory of that name makes opening the file for writing fail whatever the permissions are.
  fs::create_directory(PARAM_TEMP);   // the temporary file cannot be written
  ASSERT_EQ(parse("paclen 100"), 1);
  EXPECT_FALSE(parsave());
  EXPECT_EQ(slurp(PARAM_FILE), first);
  fs::remove(PARAM_TEMP);
}

// The address is still the default MYCALL, which is no valid call. Such a record may create the
// first file but may not overwrite an existing one, so real settings survive a start with an empty
// record.
TEST_F(ParamsTest, InvalidBoxCallIsNotSavedOverAnExistingFile) {
  // No file yet: a fresh box gets its first file even with the default address.
  EXPECT_TRUE(parsave());
  std::string first = slurp(PARAM_FILE);
  ASSERT_EQ(parse("paclen 100"), 1);
  EXPECT_TRUE(traces([] { EXPECT_FALSE(parsave()); }, "BOXADDR not specified, not saved"));
  EXPECT_EQ(slurp(PARAM_FILE), first);
}

// The result 0 says that no file was read, yet the file exists afterwards and the load time is
// set, so the box goes on with its defaults.
TEST_F(ParamsTest, LoadOfAMissingFileWritesTheDefaults) {
  EXPECT_EQ(read_parameter_file(), 0);
  EXPECT_TRUE(fs::exists(PARAM_FILE));
  EXPECT_EQ(params.mycallcount, 0);   // MYCALL is no callsign: no list
  EXPECT_EQ(params.disable, 1);
  EXPECT_GT(params_loaded_at, 0);
}

TEST_F(ParamsTest, LoadDerivesTheCallsignList) {
  // Without a mycall line the list is made from the box call with -8 and -7. With one call given,
  // as in the second file, that call stays first and -7 fills the second place.
  spit(PARAM_FILE, "boxaddress n0call.#x.eu\r\n");
  EXPECT_EQ(read_parameter_file(), 1);
  ASSERT_EQ(params.mycallcount, 2);
  EXPECT_STREQ(params.mycall[0], "N0CALL-8");
  EXPECT_STREQ(params.mycall[1], "N0CALL-7");
  spit(PARAM_FILE, "boxaddress n0call.#x.eu\r\nmycall n0call-3\r\n");
  EXPECT_EQ(read_parameter_file(), 1);
  ASSERT_EQ(params.mycallcount, 2);
  EXPECT_STREQ(params.mycall[0], "N0CALL-3");
  EXPECT_STREQ(params.mycall[1], "N0CALL-7");
}

TEST_F(ParamsTest, LoadTracesUnknownLinesWithTheirNumber) {
  spit(PARAM_FILE, "; remark\nboxaddress n0call.#x.eu\nfrobnicate 3\npaclen 90\n");
  EXPECT_EQ(read_parameter_file(), 1);
  EXPECT_NE(last_trace_line().find("line 2: frobnicate 3"), std::string::npos) << last_trace_line();
  EXPECT_EQ(params.paclen, 90);
}

TEST_F(ParamsTest, LoadCutsOverlongLines) {
  std::string longline = "boxheader " + std::string(400, 'h');
  spit(PARAM_FILE, "boxaddress n0call.#x.eu\n" + longline + "\npaclen 90\n");
  EXPECT_EQ(read_parameter_file(), 1);
  // The field holds 44 characters, far fewer than the 400 given.
  EXPECT_EQ(std::strlen(params.boxheader), 44u);
  EXPECT_EQ(params.paclen, 90);   // the rest of the long line is not read as a line
}

TEST_F(ParamsTest, NewerImportFileReplacesTheParameterFile) {
  spit(PARAM_FILE, "boxaddress n0call.#x.eu\npaclen 90\n");
  // Fixed times a million seconds apart make the import clearly the newer file; both are written
  // within the same moment.
  set_mtime(PARAM_FILE, 1000000);
  spit(PARAM_IMPORT, "boxaddress n0call.#x.eu\npaclen 100\n");
  set_mtime(PARAM_IMPORT, 2000000);
  EXPECT_EQ(read_parameter_file(), 1);
  EXPECT_EQ(params.paclen, 100);
  // The import is used up, so the next load reads the parameter file and does not apply it again.
  EXPECT_FALSE(fs::exists(PARAM_IMPORT));
}

TEST_F(ParamsTest, OlderImportFileIsLeftAlone) {
  spit(PARAM_FILE, "boxaddress n0call.#x.eu\npaclen 90\n");
  set_mtime(PARAM_FILE, 2000000);
  spit(PARAM_IMPORT, "boxaddress n0call.#x.eu\npaclen 100\n");
  set_mtime(PARAM_IMPORT, 1000000);
  EXPECT_EQ(read_parameter_file(), 1);
  EXPECT_EQ(params.paclen, 90);
  // An import that was not used stays on disk.
  EXPECT_TRUE(fs::exists(PARAM_IMPORT));
}

// With no parameter file to compare against, the import is taken whatever its age, and the result
// is 1 as for a normal load, not the 0 of a missing file.
TEST_F(ParamsTest, ImportWithoutParameterFile) {
  spit(PARAM_IMPORT, "boxaddress n0call.#x.eu\npaclen 100\n");
  EXPECT_EQ(read_parameter_file(), 1);
  EXPECT_EQ(params.paclen, 100);
  EXPECT_FALSE(fs::exists(PARAM_IMPORT));
}

TEST_F(ParamsTest, InteractiveChangeSavesAndNamesTheKey) {
  // The valid address lets the save inside param_change go through.
  spit(PARAM_FILE, "boxaddress n0call.#x.eu\n");
  ASSERT_EQ(read_parameter_file(), 1);
  std::string pattern;
  EXPECT_EQ(param_change("maxp=300", &pattern), 1);
  // The pattern is '^' plus the key as typed, without the value and not completed to the full
  // name, and an '=' ends the key just as a blank does.
  EXPECT_EQ(pattern, "^maxp");
  EXPECT_EQ(params.maxpaclen, 256);
  // The file gets the corrected 256, not the 300 that was typed.
  EXPECT_NE(slurp(PARAM_FILE).find("maxpaclen 256\r\n"), std::string::npos);
  EXPECT_EQ(param_change("paclen 80", &pattern), 1);
  EXPECT_EQ(pattern, "^paclen");
  EXPECT_NE(slurp(PARAM_FILE).find("paclen 80\r\n"), std::string::npos);
  EXPECT_EQ(param_change("nosuchkey 1", &pattern), 0);
  // A full key with more letters behind it is no abbreviation of anything, so it is refused.
  EXPECT_EQ(param_change("deffbbcheckmodeXXXXXXXXXX", &pattern), 0);
}

TEST_F(ParamsTest, OwnEntryIsRefreshedAfterLoadAndSave) {
  struct Counting : OwnEntryRefresh {
    int calls = 0;
    void refresh() override { ++calls; }
  } counting;
  // replace hands back the hook set by the fixture. It must be put back at the end, because
  // counting is a local object and the pointer would outlive it.
  OwnEntryRefresh* before = own_entry_refresh.replace(&counting);
  spit(PARAM_FILE, "boxaddress n0call.#x.eu\n");
  read_parameter_file();
  // At least one call is required, not exactly one, so a load may refresh more than once.
  EXPECT_GE(counting.calls, 1);
  int after_load = counting.calls;
  EXPECT_TRUE(parsave());
  EXPECT_GT(counting.calls, after_load);
  own_entry_refresh.install(before);
}

}  // namespace
}  // namespace qb
