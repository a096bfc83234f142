/*
 * Checks the message table code against real files: tests write message files and speech.qxf into
 * a temporary directory, scan them with msg_search, pick a language with msg_set_language and
 * compare the texts from ms_number with the built-in table message_info. The order matters, since
 * msg_search rebuilds the language table and a loaded text stays in use until it is unloaded. The
 * fixture moves the process into that directory, so the relative names in the tests and in the
 * tested code meet there. Complaints are read from the trace file through traces(), which returns
 * what was added since its last call.
 */
#include <algorithm>
// Language message tables: message files, speech.qxf, fallback, language by
// prefix, the conversion check at load, unloading, installation data.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/lang.h"
#include "config/params.h"
#include "core/trace.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error, so tests that need the content
// check for that first. Binary mode keeps the CR LF line ends as they are on disk.
std::string slurp(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void spit(const std::string& name, const std::string& text) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f << text;
}

// The file form of a text: quoted, with escapes.
std::string quoted(const std::string& text) {
  std::string q = "\"";
  for (char c : text) {
    switch (c) {
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\a': q += "\\a"; break;
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      default: q += c;
    }
  }
  return q + "\"";
}

// A message file: a description line, then count counting lines; entry k is
// the built-in text with `tag` in front (so the language can be told), or
// the raw line given in `raw`.
std::string message_file(const std::string& description, int count, const std::string& tag,
                         const std::vector<std::pair<int, std::string>>& raw = {}) {
  // The remark and the empty line sit between the description and entry 0. A loader that counted
  // either as a message would shift the numbers of the entries.
  std::string f = description + "\r\n; remark line\r\n\r\n";
  for (int k = 0; k < count; ++k) {
    std::string line;
    for (const auto& r : raw)
      if (r.first == k) line = r.second;
    if (line.empty()) line = quoted(tag + message_info[k].text);
    f += line + "\r\n";
    if (k % 50 == 0) f += "; numbering " + std::to_string(k) + "\r\n";
  }
  return f;
}

class LangTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    char tmpl[] = "/tmp/qb_lang_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    fs::create_directory("msg");
    fs::create_directory("trace");
    param_defaults();
    params.tracelevel = 0;   // every trace goes to trace/syslog_r.qxf
    msg_set_language("");
  }
  void TearDown() override {
    // Empty the console ring: no console task reads it in unit tests, and a
    // full ring makes the next trace inside a test kernel wait.
    while (console_ring_get() >= 0) {
    }
    params.tracelevel = 1;
    // Leave the directory before it is deleted: the next SetUp asks for the current path, which
    // fails once that directory is gone.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Traces written since the last call.
  std::string traces() {
    std::string all = slurp("trace/syslog_r.qxf");
    // substr throws when the start lies past the end, so a trace file that became shorter or
    // vanished gives an empty string here.
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }
  void lang(const char* suffix, const std::string& text) { spit(std::string("msg/messages.") + suffix, text); }
  fs::path old_, dir_;
  size_t seen_ = 0;
};

TEST_F(LangTest, FormatSignatures) {
  struct C {
    const char* text;
    bool ok;
    // One letter per argument taken: s for a string, i for an integer or character. Flags, width
    // and precision leave nothing behind, so "%-6s|%05u|%x|%c|%3.3s|%hd" gives siiisi, and "%%"
    // adds no letter as it takes no argument.
    const char* sig;
  } cases[] = {
      {"plain", true, ""},
      {"%s and %d", true, "si"},
      {"%-6s|%05u|%x|%c|%3.3s|%hd", true, "siiisi"},
      {"100%% sure %s", true, "s"},
      {"%ld", false, ""},
      {"%lu", false, ""},
      {"%n", false, ""},
      {"%*d", false, ""},
      {"%.*s", false, ""},
      {"%1$s", false, ""},
      {"%f", false, ""},
      {"%p", false, ""},
      {"%hs", false, ""},
      {"ends with %", false, ""},
      {"%y", false, ""},
  };
  for (const C& c : cases) {
    std::string sig;
    EXPECT_EQ(format_signature(c.text, sig), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(sig, c.sig) << c.text;
    }
  }
}

// The built-in text is what replaces a refused file text, so it has to pass the same check and the
// length limit itself.
TEST_F(LangTest, BuiltInTextsFitTheirOwnSignatures) {
  for (int k = 0; k < MSG_COUNT; ++k) {
    EXPECT_TRUE(message_fits(k, message_info[k].text)) << k;
    EXPECT_LE(std::strlen(message_info[k].text), static_cast<size_t>(MSG_TEXT_MAX)) << k;
  }
  // Some roles fixed by their callers.
  EXPECT_STREQ(message_info[155].signature, "s");   // yes/no question around a plain text
  // The first "(" must stand directly before the first "Y". For a text without "(", find gives
  // npos and adding 1 wraps to 0, so this would pass only with a "Y" at the very start.
  EXPECT_EQ(std::string(message_info[155].text).find('(') + 1,
            std::string(message_info[155].text).find('Y'));
  EXPECT_STREQ(message_info[4].signature, "");      // printed through "%s"
  EXPECT_STREQ(message_info[7].signature, "is");
  EXPECT_STREQ(message_info[30].signature, "is");
  EXPECT_STREQ(message_info[172].signature, "s");
}

// Compares the kinds and the order of arguments, not the wording. Message 18 takes "s" and message
// 30 takes "is", so a width, a minus flag or %u for the integer does no harm, while a swapped,
// extra or dropped conversion would make the arguments of the caller and the text disagree.
TEST_F(LangTest, MessageFitsIsStrict) {
  EXPECT_TRUE(message_fits(18, "Keine Route nach %s.\n"));
  EXPECT_TRUE(message_fits(30, "%5d messages %-10s\n"));
  EXPECT_TRUE(message_fits(30, "%u Nachrichten %s\n"));
  EXPECT_FALSE(message_fits(18, "No route to %d.\n"));
  EXPECT_FALSE(message_fits(18, "No route.\n"));          // fewer conversions
  EXPECT_FALSE(message_fits(18, "No route to %s %s.\n")); // more
  EXPECT_FALSE(message_fits(30, "%s messages %d\n"));     // order
  EXPECT_FALSE(message_fits(0, "100% busy\n"));           // no conversions: no "%" at all
  EXPECT_FALSE(message_fits(0, "100%% busy\n"));
  EXPECT_FALSE(message_fits(18, "%n%s"));
  EXPECT_FALSE(message_fits(190, "x"));
  EXPECT_FALSE(message_fits(-1, "x"));
}

TEST_F(LangTest, ShippedEnglishFileIsComplete) {
  std::string shipped = slurp(std::string(QB_SOURCE_DIR) + "/data/msg/messages.gb");
  ASSERT_FALSE(shipped.empty());
  lang("gb", shipped);
  msg_search();
  traces();
  msg_set_language("GB");
  for (int k = 0; k < MSG_COUNT; ++k) EXPECT_STREQ(ms_number(k), message_info[k].text) << k;
  std::string t = traces();
  EXPECT_NE(t.find("GB: 190 lines"), std::string::npos) << t;
  // Needed besides the comparison above: a refused line is replaced by the built-in text, so the
  // texts would be equal even if the shipped line did not fit.
  EXPECT_EQ(t.find("does not fit"), std::string::npos) << t;
  EXPECT_EQ(t.find("missing"), std::string::npos) << t;
  ASSERT_EQ(msg_tables().size(), 1u);
  EXPECT_STREQ(msg_tables()[0].description, " ENGLISH");
}

TEST_F(LangTest, NamedTextsAreShipped) {
  // The search goes on two characters after a "%", so the second half of "%%" is not taken for the
  // start of another macro.
  for (const char* n : {"ctext", "cnew", "qtext", "info", "cstat4", "pwonly", "cein", "aktuell"}) {
    std::string text = slurp(std::string(QB_SOURCE_DIR) + "/data/msg/" + n + ".gb");
    EXPECT_FALSE(text.empty()) << n;
    // "%" starts a prompt macro in these texts: only macro letters follow it.
    for (size_t p = text.find('%'); p != std::string::npos; p = text.find('%', p + 2))
      EXPECT_TRUE(p + 1 < text.size() && std::strchr("%abcdefhijklmnoprstuvw", text[p + 1])) << n;
  }
}

TEST_F(LangTest, MessageParsingAndEscapes) {
  std::string longtext(250, 'x');
  // The numbers replaced here belong to messages without arguments, as the new texts have none;
  // otherwise the fit check would put the built-in text back and the result of the parser would
  // not show.
  lang("gb", message_file("English", MSG_COUNT, "",
                          {{0, "\"He said \\\"hi\\\" and left.\\n\""},
                           {2, "\"back\\\\slash \\a bell \\r cr \\q other\""},
                           {3, "\"no closing quote"},
                           {8, "\"" + longtext + "\""},
                           {10, "\"stops\tat the tab\""},
                           {13, "\"esc \x1b kept\" remark after the quote"}}));
  msg_search();
  msg_set_language("GB");
  EXPECT_STREQ(ms_number(0), "He said \"hi\" and left.\n");
  EXPECT_STREQ(ms_number(2), "back\\slash \a bell \r cr q other");
  EXPECT_STREQ(ms_number(3), "no closing quote");
  EXPECT_EQ(std::string(ms_number(8)), std::string(197, 'x'));
  EXPECT_STREQ(ms_number(10), "stops");
  EXPECT_STREQ(ms_number(13), "esc \x1b kept");
  // Untouched numbers still hold their own texts, so none of the odd lines above has used up two
  // numbers or none.
  EXPECT_STREQ(ms_number(1), message_info[1].text);
  EXPECT_STREQ(ms_number(189), message_info[189].text);
}

TEST_F(LangTest, ShortFileFillsTheRestWithUnderscores) {
  lang("gb", message_file("English", 150, "GB:"));
  msg_search();
  traces();
  msg_set_language("GB");
  EXPECT_EQ(std::string(ms_number(149)), std::string("GB:") + message_info[149].text);
  // Numbers after the last line get "_" and not the built-in text: 150 lines of 190 leave 40, the
  // count in the trace.
  for (int k = 150; k < MSG_COUNT; ++k) EXPECT_STREQ(ms_number(k), "_") << k;
  std::string t = traces();
  EXPECT_NE(t.find("GB: 40 lines missing"), std::string::npos) << t;
  EXPECT_NE(t.find("GB: 150 lines"), std::string::npos) << t;
}

TEST_F(LangTest, TextsThatDoNotFitAreReplacedAndTraced) {
  // The raw lines carry no DL: tag, so a refused one is recognised by the built-in text and an
  // accepted one by its own wording, while untouched messages show the tag.
  lang("dl", message_file("Deutsch", MSG_COUNT, "DL:",
                          {{18, "\"Keine Route nach %d.\\n\""},      // wrong type
                           {30, "\"%d Nachrichten %s %s\\n\""},     // one too many
                           {172, "\"%n%s\""},                       // writes memory
                           {0, "\"Box 100% belegt\""},             // stray percent
                           {35, "\"Rubrik %s nicht gefunden.\\n\""}}));
  msg_search();
  traces();
  msg_set_language("DL");
  EXPECT_STREQ(ms_number(18), message_info[18].text);
  EXPECT_STREQ(ms_number(30), message_info[30].text);
  EXPECT_STREQ(ms_number(172), message_info[172].text);
  EXPECT_STREQ(ms_number(0), message_info[0].text);
  EXPECT_STREQ(ms_number(35), "Rubrik %s nicht gefunden.\n");
  EXPECT_EQ(std::string(ms_number(1)), std::string("DL:") + message_info[1].text);
  std::string t = traces();
  for (const char* n : {"DL: message 18 does not fit", "DL: message 30 does not fit",
                        "DL: message 172 does not fit", "DL: message 0 does not fit"})
    EXPECT_NE(t.find(n), std::string::npos) << n << "\n" << t;
  EXPECT_EQ(t.find("message 35 does not fit"), std::string::npos);
}

TEST_F(LangTest, FallbackGbThenDlThenBuiltIn) {
  lang("gb", message_file("English", MSG_COUNT, "GB:"));
  lang("dl", message_file("Deutsch", MSG_COUNT, "DL:"));
  msg_search();
  msg_set_language("XX");
  EXPECT_EQ(std::string(ms_number(3)), std::string("GB:") + message_info[3].text);
  msg_set_language("DL");
  EXPECT_EQ(std::string(ms_number(3)), std::string("DL:") + message_info[3].text);

  fs::remove("msg/messages.gb");
  msg_search();
  msg_set_language("XX");
  EXPECT_EQ(std::string(ms_number(3)), std::string("DL:") + message_info[3].text);
  // msg_load returns the index of the table entry really used, so a fallback gives the same index
  // as asking for DL directly.
  EXPECT_EQ(msg_load("XX"), msg_load("DL"));

  fs::remove("msg/messages.dl");
  msg_search();
  traces();
  EXPECT_EQ(msg_load("XX"), -1);
  EXPECT_STREQ(ms_number(3), message_info[3].text);   // the box keeps running, in English
  EXPECT_STREQ(ms_number(4), message_info[4].text);
  EXPECT_NE(traces().find("no msg file ('msg/messages.gb' must exist)"), std::string::npos);
}

TEST_F(LangTest, UnreadableFileGivesBuiltInTexts) {
  lang("gb", message_file("English", MSG_COUNT, "GB:"));
  msg_search();
  fs::remove("msg/messages.gb");
  fs::create_directory("msg/messages.gb");   // listed, but cannot be read as a file
  msg_set_language("GB");
  EXPECT_STREQ(ms_number(5), message_info[5].text);
}

TEST_F(LangTest, DefaultSpeechFileIsCreated) {
  msg_search();
  std::string ham = slurp("speech.qxf");
  EXPECT_EQ(ham.rfind("GB A EI G K M N VE VK W\r\nCT CS CT CU PY\r\n", 0), 0u);
  EXPECT_NE(ham.find("\r\nTRK\r\nBAD\r\nBAY\r\nBW\r\nKL\r\nPF\r\nDLA\r\n"), std::string::npos);
  EXPECT_NE(traces().find("speech.qxf (ham) created"), std::string::npos);
  EXPECT_EQ(msg_speech().size(), 23u);

  // An existing speech.qxf is read and not replaced, so it has to go before the other call format
  // can produce its own default.
  fs::remove("speech.qxf");
  params.callformat = 1;
  msg_search();
  EXPECT_EQ(slurp("speech.qxf").rfind("GB UK ENG USA\r\nCT POR\r\n", 0), 0u);
  EXPECT_NE(traces().find("speech.qxf (cb) created"), std::string::npos);
  params.callformat = 0;
}

TEST_F(LangTest, SpeechFileParsing) {
  std::string lines = "; comment line\r\n"
                      "gb a ei g k  ; inline remark\r\n"
                      "   \r\n"
                      "  ENGLISH w ve\r\n"
                      "BA@Y x\r\n"
                      "SOLO\r\n"
                      "XY (ENG) q\r\n";
  spit("speech.qxf", lines);
  msg_search();
  std::string t = traces();
  const auto& s = msg_speech();
  ASSERT_EQ(s.size(), 6u);
  EXPECT_STREQ(s[0].name, "GB");
  EXPECT_STREQ(s[0].prefixes, " A EI G K");
  EXPECT_STREQ(s[1].name, "");
  EXPECT_NE(t.find("speech.qxf has corrupt format, line 2"), std::string::npos) << t;
  EXPECT_STREQ(s[2].name, "ENG");
  EXPECT_STREQ(s[2].prefixes, " W VE");
  EXPECT_STREQ(s[3].name, "BA");
  EXPECT_STREQ(s[4].name, "SOL");
  EXPECT_STREQ(s[4].prefixes, " NONE");
  EXPECT_STREQ(s[5].prefixes, " (ENG) Q");
}

TEST_F(LangTest, SpeechFileOfMoreThanFortyLines) {
  std::string lines;
  for (int i = 0; i < 45; ++i) lines += "L" + std::to_string(i) + " X" + std::to_string(i) + "\r\n";
  spit("speech.qxf", lines);
  msg_search();
  EXPECT_EQ(msg_speech().size(), 40u);
  EXPECT_NE(traces().find("too many languages in speech.qxf"), std::string::npos);
}

TEST_F(LangTest, DirectoryScan) {
  spit("speech.qxf", "GB G\r\nDL DL\r\n");
  lang("gb", "English\r\n");
  lang("bak", "x\r\n");
  lang("1x", "x\r\n");
  spit("msg/messages", "x\r\n");
  spit("msg/MESSAGES.DL", "\r\n");
  spit("msg/oldmessages.fr", "francais\r\n");
  spit("msg/help.gb", "x\r\n");
  msg_search();
  std::string t = traces();
  // The order expected is the byte order of the file names, capitals first: MESSAGES.DL,
  // messages.gb, oldmessages.fr. The order in speech.qxf, with GB first, plays no part. Of seven
  // files three count: a name may have text before "messages.", while the suffix bak, a suffix
  // starting with a digit and a name without suffix are passed over.
  const auto& tab = msg_tables();
  ASSERT_EQ(tab.size(), 3u);
  EXPECT_STREQ(tab[0].name, "DL");
  EXPECT_EQ(tab[0].file, "msg/MESSAGES.DL");
  EXPECT_STREQ(tab[0].description, " DL");        // empty first line: the name
  EXPECT_STREQ(tab[1].name, "GB");
  EXPECT_STREQ(tab[1].prefixes, " G");
  EXPECT_STREQ(tab[1].description, " ENGLISH");
  EXPECT_STREQ(tab[2].name, "FR");
  EXPECT_STREQ(tab[2].prefixes, " NONE");
  EXPECT_NE(t.find("FR not defined in speech.qxf"), std::string::npos) << t;
  EXPECT_EQ(msg_list(), " DL:  DL ( DL )\n GB:  ENGLISH ( G )\n FR:  FRANCAIS ( NONE )\n");
  EXPECT_EQ(msg_count(), 3);
  EXPECT_EQ(msg_count(1), 40);
  EXPECT_TRUE(msg_known("gb"));
  EXPECT_TRUE(msg_known("Fr"));
  EXPECT_FALSE(msg_known("XX"));
}

TEST_F(LangTest, BothSpellingsOfTheSameFileAreTaken) {
  lang("gb", "English\r\n");
  spit("msg/MESSAGES.GB", "English too\r\n");
  msg_search();
  ASSERT_EQ(msg_tables().size(), 2u);
  EXPECT_STREQ(msg_tables()[0].name, "GB");
  EXPECT_STREQ(msg_tables()[1].name, "GB");
}

TEST_F(LangTest, AtMostFortyLanguages) {
  for (int i = 0; i < 41; ++i) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "q%02d", i);
    lang(suffix, "x\r\n");
  }
  msg_search();
  EXPECT_EQ(msg_tables().size(), 40u);
  EXPECT_NE(traces().find("too many languages"), std::string::npos);
}

TEST_F(LangTest, LanguageByCallsignPrefix) {
  // Two scans are needed: the first creates the default speech.qxf and fills msg_speech, the loop
  // adds a message file for each entry, and the second scan brings those files into the table.
  msg_search();   // the amateur defaults
  for (const SpeechEntry& e : msg_speech()) {   // a message file for every language
    std::string n = e.name;
    for (char& c : n) c = static_cast<char>(std::tolower(c));
    lang(n.c_str(), "x\r\n");
  }
  msg_search();
  struct C {
    const char* call;
    const char* lang;
  } cases[] = {
      {"DL1ABC", "DL"}, {"DB0XYZ", "DL"}, {"OE1ABC", "DL"}, {"HB9XY", "DL"},
      {"PA3ABC", "NL"}, {"VE2ABC", "FF"}, {"VE3ABC", "GB"}, {"K1ABC", "GB"},
      {"W1AW", "GB"},   {"F6ABC", "FF"},  {"SP9ABC", "PL"}, {"9A1AA", "HRV"},
      {"ZZ1ZZ", "??"},  {"BAY", "BAY"},   {"dl", "DL"},     {"IW3ABC", "DL"},
      {"I2ABC", "I"},   {"", "??"},
  };
  for (const C& c : cases) EXPECT_EQ(msg_language_of(c.call), c.lang) << c.call;
}

TEST_F(LangTest, FileCodeOfTheLanguage) {
  // A word in brackets among the prefixes is the file code, here ENG; DL has none, so its own name
  // is used.
  spit("speech.qxf", "GB G (ENG)\r\nDL D\r\n");
  lang("gb", message_file("English", MSG_COUNT, ""));
  lang("dl", message_file("Deutsch", MSG_COUNT, ""));
  msg_search();
  msg_set_language("GB");
  EXPECT_STREQ(ms(Msg::FileCode), "ENG");
  msg_set_language("DL");
  EXPECT_STREQ(ms(Msg::FileCode), "DL");
  msg_set_language("XX");   // falls back to GB's texts, and GB's code
  EXPECT_STREQ(ms(Msg::FileCode), "ENG");
  EXPECT_STREQ(ms_number(190), "");
  EXPECT_STREQ(ms_number(-1), "");
}

TEST_F(LangTest, TextsStayValidAcrossUnloadAndRebuild) {
  lang("gb", message_file("English", MSG_COUNT, "GB:"));
  msg_search();
  msg_set_language("GB");
  // kept has to keep the text alive after the table has let it go.
  MsgText kept = ms_number(18);
  const char* p = kept;
  uint32_t gen = msg_generation();
  msg_dealloc(1);   // frees every loaded text and rebuilds
  EXPECT_GT(msg_generation(), gen);
  // The address must be unchanged, since a caller may use the raw pointer for as long as it holds
  // the MsgText.
  EXPECT_EQ(kept.c_str(), p);
  EXPECT_EQ(std::string(kept), std::string("GB:") + message_info[18].text);
  // A new lookup loads the language again.
  EXPECT_EQ(std::string(ms_number(18)), std::string("GB:") + message_info[18].text);
}

TEST_F(LangTest, UnusedLanguagesAreUnloaded) {
  lang("gb", message_file("English", MSG_COUNT, "GB:"));
  lang("dl", message_file("Deutsch", MSG_COUNT, "DL:"));
  msg_search();
  msg_set_language("DL");
  MsgText kept = ms_number(3);
  msg_set_language("GB");
  (void)ms_number(3);
  // A tick may pass between the two uses: take the earlier one for "not
  // yet" and the later one for "now".
  uint32_t first_use = std::min(msg_tables()[0].lastuse, msg_tables()[1].lastuse);
  uint32_t last_use = std::max(msg_tables()[0].lastuse, msg_tables()[1].lastuse);
  ASSERT_TRUE(msg_tables()[0].texts);
  ASSERT_TRUE(msg_tables()[1].texts);
  traces();
  uint32_t gen = msg_generation();
  // Unloading needs an age above MSG_UNUSED_TICKS, not equal to it. With uses at ticks 10 and 11
  // and a limit of L, this call sees ages L and L-1 and keeps both; the later one sees L+2 and L+1
  // and drops both.
  msg_dealloc_at(0, first_use + MSG_UNUSED_TICKS);   // not yet
  EXPECT_TRUE(msg_tables()[0].texts);
  EXPECT_TRUE(msg_tables()[1].texts);
  EXPECT_EQ(msg_generation(), gen);
  msg_dealloc_at(0, last_use + MSG_UNUSED_TICKS + 1);
  EXPECT_FALSE(msg_tables()[0].texts);
  EXPECT_FALSE(msg_tables()[1].texts);
  EXPECT_GT(msg_generation(), gen);
  std::string t = traces();
  EXPECT_NE(t.find("GB remove"), std::string::npos) << t;
  EXPECT_NE(t.find("DL remove"), std::string::npos) << t;
  EXPECT_EQ(std::string(kept), std::string("DL:") + message_info[3].text);
  EXPECT_EQ(std::string(ms_number(4)), std::string("GB:") + message_info[4].text);
  EXPECT_TRUE(msg_tables()[1].texts);
}

TEST_F(LangTest, SessionCacheFollowsTheGeneration) {
  lang("gb", message_file("English", MSG_COUNT, "A:"));
  msg_search();
  msg_set_language("GB");
  EXPECT_EQ(std::string(ms_number(3)), std::string("A:") + message_info[3].text);
  // Overwriting the file changes nothing yet: the texts in memory are used until msg_dealloc
  // raises the generation, which also tells the session's cache to look again.
  lang("gb", message_file("English", MSG_COUNT, "B:"));
  EXPECT_EQ(std::string(ms_number(3)), std::string("A:") + message_info[3].text);   // still loaded
  msg_dealloc(1);   // NEW
  EXPECT_EQ(std::string(ms_number(3)), std::string("B:") + message_info[3].text);
}

TEST_F(LangTest, InstallCopiesWithoutOverwriting) {
  fs::create_directories("data/msg");
  spit("data/msg/messages.gb", "English\r\n");
  spit("data/msg/ctext.gb", "hello\r\n");
  fs::create_directory("data/msg/subdir");
  spit("msg/ctext.gb", "the sysop's own text\r\n");
  std::string data = (dir_ / "data").string();
  ::setenv("QB_DATA_DIR", data.c_str(), 1);
  EXPECT_EQ(data_directory(), data);
  // Counts the files really copied: ctext.gb exists already and subdir is no file, which leaves
  // messages.gb.
  EXPECT_EQ(install_data_files(), 1);
  EXPECT_EQ(slurp("msg/messages.gb"), "English\r\n");
  EXPECT_EQ(slurp("msg/ctext.gb"), "the sysop's own text\r\n");
  EXPECT_FALSE(fs::exists("msg/subdir"));
  EXPECT_EQ(install_data_files(), 0);
  ::setenv("QB_DATA_DIR", (dir_ / "nothing").string().c_str(), 1);
  // -1 tells a missing data directory from one with nothing left to copy, which gives 0.
  EXPECT_EQ(install_data_files(), -1);
  ::unsetenv("QB_DATA_DIR");
  EXPECT_EQ(data_directory(), std::string(QB_SOURCE_DIR) + "/data");
}

TEST_F(LangTest, FreshHomeGetsTheShippedTexts) {
  fs::remove_all("msg");
  ::unsetenv("QB_DATA_DIR");
  // At least the nine files named below; more may be shipped. With msg removed before, the call
  // has to create the directory as well.
  EXPECT_GE(install_data_files(), 9);
  for (const char* n : {"messages.gb", "ctext.gb", "cnew.gb", "qtext.gb", "info.gb", "cstat4.gb",
                        "pwonly.gb", "cein.gb", "aktuell.gb"})
    EXPECT_TRUE(fs::exists(std::string("msg/") + n)) << n;
  msg_search();
  msg_set_language("DL1ABC");
  EXPECT_STREQ(ms_number(18), message_info[18].text);
}

}  // namespace
}  // namespace qb
