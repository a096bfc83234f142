// Help: topics, sub-topics, links, the topic list, HELP ALL, the index and
// its rebuilding, the language fallback, and the installed English help
// file, which must have a topic for every user and sysop command.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>
#include <regex>
#include <sstream>
#include <set>

#include "config/lang.h"
#include "core/box.h"
#include "core/helpers.h"
#include "core/timefmt.h"
#include "session/help.h"
#include "tests/unit/usercmd_fixture.h"

namespace qb {
namespace {

using qbtest::count_of;
using qbtest::run_on_link;
using qbtest::ScriptLink;
using qbtest::write_text;

// A line starting with two backslashes opens a topic, a dot separates the sub-topic, and an equals
// sign makes a link. There are nine topics, four of them links. The tests depend on the order: R
// stands before its target READ, and A and B point at each other. Changing the text means changing
// the expected counts and lists below.
const char* kHelp =
    "Lines before the first topic belong to none.\n"
    "\\\\HELP\n"
    "General help text.\n"
    "\\\\R=READ\n"
    "\\\\READ\n"
    "Reading messages.\n"
    "Second line.\n"
    "\\\\READ.X\n"
    "Sub-topic X of READ.\n"
    "\\\\READ.YY\n"
    "Sub-topic YY.\n"
    "\\\\LIST\n"
    "Listing.\n"
    "\\\\A=B\n"
    "\\\\B=A\n"
    "\\\\RX=READ.YY\n";

// Every test starts with the small help file above and without an index, so the first request has
// to build one.
class Help : public qbtest::TempHome {
 protected:
  void SetUp() override {
    qbtest::TempHome::SetUp();
    mkdir("msg", 0755);
    write_text("msg/help.gb", kHelp);
  }
  // Each call uses a fresh link, so the result holds the output of this request alone. The
  // argument is copied because help_command takes a writable buffer.
  std::string help(const char* arg) {
    ScriptLink link;
    std::string a = arg;
    run_on_link(link, [&] { help_command(a.data()); });
    return link.sent;
  }
};

// Words match in either case and may be shortened, for sub-topics too: RE finds READ, and READ Y
// finds READ.YY. A blank and a dot separate the sub-topic equally well. A link shows its own name
// and its target in the heading.
TEST_F(Help, TopicsSubTopicsAndLinks) {
  struct { const char* arg; const char* heading; const char* text; } cases[] = {
      {"", ":: HELP ::", "General help text.\n"},
      {"read", ":: READ ::", "Reading messages.\nSecond line.\n"},
      {"RE", ":: READ ::", "Reading messages.\n"},
      {"READ X", ":: READ X ::", "Sub-topic X of READ.\n"},
      {"READ.X", ":: READ X ::", "Sub-topic X of READ.\n"},
      {"READ Y", ":: READ YY ::", "Sub-topic YY.\n"},
      {"L", ":: LIST ::", "Listing.\n"},
      {"RX", ":: RX -> READ YY ::", "Sub-topic YY.\n"},
  };
  for (auto& c : cases) {
    std::string out = help(c.arg);
    EXPECT_NE(out.find(c.heading), std::string::npos) << c.arg << ":\n" << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << c.arg << ":\n" << out;
    // The colons that close a heading are followed by a line end, not a blank, so this pattern
    // occurs once per topic shown.
    EXPECT_EQ(count_of(out, ":: "), 1u) << c.arg << ":\n" << out;   // one topic only
  }
  // A topic ends at the next topic line.
  EXPECT_EQ(help("READ").find("Sub-topic"), std::string::npos);
}

TEST_F(Help, LinkPlacedBeforeItsTargetShowsTheTarget) {
  std::string out = help("R");
  // The frame is as long as the heading it surrounds: ":: R -> READ ::" has 15 characters.
  std::string frame(15, ':');
  EXPECT_NE(out.find("\n" + frame + "\n:: R -> READ ::\n" + frame + "\nReading messages.\nSecond line.\n"),
            std::string::npos)
      << out;
}

// The message names topic and sub-topic, with a star where no sub-topic was asked for. If READ
// exists but Q does not, the request fails as a whole instead of showing READ.
TEST_F(Help, UnknownTopicsAndCyclicLinks) {
  std::string out = help("NOTHING");
  EXPECT_NE(out.find(strformat(ms(Msg::NoHelpFor), "NOTHING", "*")), std::string::npos) << out;
  out = help("READ Q");
  EXPECT_NE(out.find(strformat(ms(Msg::NoHelpFor), "READ", "Q")), std::string::npos) << out;
  // A leads to B and B back to A. Following the links has to end by itself, with the usual message
  // for the user and an entry in the system log.
  out = help("A");
  EXPECT_EQ(out.find(":: "), std::string::npos);
  EXPECT_NE(out.find("No help for"), std::string::npos) << out;
  EXPECT_NE(qbtest::read_file("trace/syslog.qxf").find("cyclic link"), std::string::npos);
}

TEST_F(Help, TopicIndex) {
  std::string all = help("I");
  EXPECT_EQ(help("IND"), all);
  EXPECT_EQ(help("INDEX"), all);
  // Names appear in file order, four to a row and 19 characters wide. Nine names fill two rows and
  // leave RX alone in a third, which keeps its padding and blank before the line end.
  std::string expect = std::string(ms(Msg::HelpTopics)) + strformat("%-19s %-19s %-19s %-19s\n", "HELP", "R", "READ", "READ.X") +
                       strformat("%-19s %-19s %-19s %-19s\n", "READ.YY", "LIST", "A", "B") +
                       strformat("%-19s ", "RX") + "\n";
  EXPECT_EQ(all, expect);
  std::string r = help("I R");
  EXPECT_EQ(r, std::string(ms(Msg::HelpTopics)) + strformat("%-19s %-19s %-19s %-19s\n", "R", "READ", "READ.X", "READ.YY") +
                   strformat("%-19s ", "RX") + "\n");
}

TEST_F(Help, AllShowsEveryTopicButLinks) {
  std::string out = help("ALL");
  for (const char* h : {":: HELP ::", ":: READ ::", ":: READ X ::", ":: READ YY ::", ":: LIST ::"})
    EXPECT_NE(out.find(h), std::string::npos) << h;
  // Nine topics less the four links R, A, B and RX leave five headings.
  EXPECT_EQ(count_of(out, ":: "), 5u);
  EXPECT_EQ(out.find("->"), std::string::npos);
  // "ALL" followed by more words is an ordinary search.
  EXPECT_NE(help("ALL X").find("No help for"), std::string::npos);
}

// The index starts with the time stamp of the help file, followed by one line per topic with the
// position of its text. It is used as long as the stamp agrees and is built anew otherwise; the
// number of log entries shows which of the two happened.
TEST_F(Help, IndexBuiltAndRebuiltWhenTheHelpFileChanges) {
  help("LIST");
  std::string idx = qbtest::read_file("msg/helpidx.gb");
  int64_t stamp = fmtime_regular("msg/help.gb");
  // The position is that of the first byte after the topic line, and the added 7 is the length of
  // that line: two backslashes, four letters and the line end. READ begins at byte 80 here, so the
  // index must say 87.
  std::string pos_read = std::to_string(std::string(kHelp).find("\\\\READ\n") + 7);
  EXPECT_EQ(idx.substr(0, idx.find('\n') + 1), std::to_string(stamp) + "\r\n");
  EXPECT_NE(idx.find("READ " + pos_read + "\r\n"), std::string::npos) << idx;
  EXPECT_EQ(count_of(qbtest::read_file("trace/syslog.qxf"), "9 subjects in msg/help.gb"), 1u);
  help("LIST");   // index valid: not built again
  EXPECT_EQ(count_of(qbtest::read_file("trace/syslog.qxf"), "subjects in"), 1u);
  write_text("msg/help.gb", std::string("\\\\NEWTOPIC\nFresh.\n") + kHelp);
  // Both versions can be written within the same second. Moving the stamp by hand makes sure that
  // the change is seen.
  file_stamp("msg/help.gb", stamp + 100);
  std::string out = help("NEW");
  EXPECT_NE(out.find("Fresh."), std::string::npos) << out;
  EXPECT_EQ(count_of(qbtest::read_file("trace/syslog.qxf"), "10 subjects in msg/help.gb"), 1u);
}

// The index cannot be written in full (the file-size limit of the process
// is lowered while it is built): no cut index is left to be taken as valid
// later, and once it can be written every topic is found again.
TEST_F(Help, AnIndexThatCannotBeWrittenIsNotKept) {
  // Writing past the file-size limit raises this signal, which by default ends the process.
  // Ignored, it lets the write fail with an error that the code can handle.
  auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // A stamp of ten digits and its line end take 12 bytes, so the limit strikes in the first topic
  // entry. Lowering just the soft limit allows it to be raised again afterwards.
  small.rlim_cur = 16;   // the stamp line and a few bytes of the first topic
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string out = help("READ");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit and signal are restored before the first check, so that later file writes of the test
  // run are not cut as well.
  std::signal(SIGXFSZ, old_signal);
  EXPECT_EQ(out.find("Reading messages."), std::string::npos) << out;
  EXPECT_FALSE(qbtest::file_exists("msg/helpidx.gb"));
  // The same request now works without any change to the help file, since the failed attempt left
  // nothing behind that could pass for an index.
  out = help("READ");
  EXPECT_NE(out.find("Reading messages."), std::string::npos) << out;
  // LIST comes late in the file, so its entry shows that the index got well past the former cut.
  EXPECT_NE(qbtest::read_file("msg/helpidx.gb").find("LIST "), std::string::npos);
}

// Every carriage return moves the following text by one byte, so positions must be counted in
// bytes of the file and not in characters of the stripped lines. The output still has plain line
// ends.
TEST_F(Help, CrLfHelpFileKeepsItsPositions) {
  std::string crlf;
  for (char c : std::string(kHelp)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  write_text("msg/help.gb", crlf);
  std::string out = help("READ.YY");
  EXPECT_NE(out.find(":: READ YY ::\n:::::::::::::\nSub-topic YY.\n"), std::string::npos) << out;
}

TEST_F(Help, HandWrittenIndexWithLongWordsIsReadSafely) {
  help("LIST");
  int64_t stamp = fmtime_regular("msg/help.gb");
  // The matching stamp makes the index count as valid, so it is read as it stands and not
  // replaced. Its plain line ends are accepted too, although the program writes carriage returns.
  std::string idx = std::to_string(stamp) + "\n" + std::string(500, 'Z') + " 5\nLIST 300\n" + "HELP 44\n";
  write_text("msg/helpidx.gb", idx);
  std::string out = help("I");
  // A name of 500 letters is cut to 39, and the entries after it are still read: the rest of the
  // long word is not taken for a new line.
  EXPECT_NE(out.find(std::string(39, 'Z')), std::string::npos) << out;
  EXPECT_EQ(out.find(std::string(40, 'Z')), std::string::npos);
  EXPECT_NE(out.find("LIST"), std::string::npos);
}

// Files are tried in turn: the session's language, then help.gb, then help.dl. The message about a
// missing help file appears when none of them is there. The index left over from an earlier
// request must not stand in for a deleted text.
TEST_F(Help, FallsBackToEnglishThenGerman) {
  std::string out = help("LIST");   // the session's language has no own file
  EXPECT_NE(out.find("Listing."), std::string::npos);
  std::remove("msg/help.gb");
  write_text("msg/help.dl", "\\\\LIST\nListe.\n");
  EXPECT_NE(help("LIST").find("Liste."), std::string::npos);
  std::remove("msg/help.dl");
  out = help("LIST");
  EXPECT_NE(out.find(ms(Msg::NoHelpFile).c_str()), std::string::npos);
}

// ---------------------------------------------------------------------------
// The installed English help file.

const char* kUserCommands[] = {
    "ALTER", "DIR", "LIST", "SEND", "SA", "SB", "SP", "READ", "TALK", "WRITE", "WALL", "ERASE", "FORWARD",
    "TRANSFER", "REPLY", "HELP", "?", "HEADER", "KOPF", "CHECK", "CD", "QUIT", "CT", "QT", "BYE", "MSG", "MYBBS",
    "NEXT", "NH", "USERS", "TIME", "DATE", "AKTUELL", "PATH", "CONVERS", "CHAT", "UNERASE", "SETLIFETIME", "LT",
    "STATUS", "LOG", "INFO", "VERSION", "BIDLIST", "PS", "SEMAPHORES", "MEM", "PW", "SYSOP", "PRIV", "WHOAMI",
    "QUOTA", "PURGE", "PARAMETER", "FIND", "CRONTAB", "CONVAT", "REJECT", "CONVERT", "NAME", "EXIT", "F>",
    "FINGER", "SLOG", "SWAPLOG", "ERLOG", "UNKNOWN", "SLEEP", "SF", "MAN", "COMMENT", "FOLLOWUP", "LOGOUT",
    "PWLOG", "CP", "SFHOLD", "FWDCHECK", "MD2", "MD5", "RLOG", "CHECKCOUNT", "RUNUTILS", "TELL", "PING", "UNREAD",
    "IMPDEL", "CMDLIST", "WLOG"};
// Both lists are kept by hand. A new command is checked for its help topic only after its name has
// been added to one of them.
const char* kSysopCommands[] = {
    "CONNECT", "LOGIN", "CALL", "OSHELL", "TNC", "W2", "UWIN", "TWIN", "RTEXT", "CAT", "RPRG", "WTEXT", "WPRG",
    "RBIN", "WBIN", "SLR", "CLOG", "REORG", "LIFETIME", "MKBOARD", "RMBOARD", "MVBOARD", "SHUTDOWN", "NEW",
    "KILL", "TEST", "IMPORT", "DISABLE", "ENABLE", "SETUSER", "BEACON", "GREP", "TGREP", "TAIL", "BEGIN",
    "BATCH", "EXPORT", "PWGEN", "POSTFWD", "MONITOR", "NOTE", "MACRO", "CFGFLEX", "ORM", "OMV", "OCP", "OMD",
    "APPEND", "HOLD", "SETPW", "WYAPP", "RYAPP", "MD2SUM", "MD5SUM", "YMBTEST", "SCMDLIST"};

// Returns the names in file order without the backslashes. Links stay whole, as in R=READ, so
// callers have to split them, and duplicates are kept so that they can be counted.
std::vector<std::string> topic_names(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Searching backwards from position 0 can match just at the start of the line, so backslashes
    // inside the text do not count as a topic.
    if (line.rfind("\\\\", 0) == 0) names.push_back(line.substr(2));
  }
  return names;
}

TEST(HelpData, EveryCommandHasATopic) {
  std::string text = qbtest::read_file(std::string(QB_SOURCE_DIR) + "/data/msg/help.gb");
  // Stops here if the file is missing or empty; otherwise each command would be reported as
  // lacking a topic.
  ASSERT_FALSE(text.empty());
  auto names = topic_names(text);
  std::set<std::string> topics, targets;
  for (auto& n : names) {
    EXPECT_EQ(n.find(' '), std::string::npos) << "topic name with a blank: " << n;
    // The length is taken over the whole entry, so a link counts with both names and the equals
    // sign.
    EXPECT_LE(n.size(), 37u) << n;
    size_t eq = n.find('=');
    // Without an equals sign the search result is npos and the whole name is taken. R=READ puts R
    // among the topics and READ among the targets, and each target must itself turn up as a topic.
    topics.insert(n.substr(0, eq));
    if (eq != std::string::npos) targets.insert(n.substr(eq + 1));
    for (char c : n) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << n;
  }
  for (const char* c : kUserCommands) EXPECT_TRUE(topics.count(c)) << "no topic for user command " << c;
  for (const char* c : kSysopCommands) EXPECT_TRUE(topics.count(c)) << "no topic for sysop command " << c;
  for (auto& t : targets) EXPECT_TRUE(topics.count(t)) << "link to a missing topic " << t;
  EXPECT_TRUE(topics.count("HELP"));
  EXPECT_EQ(names.size(), std::set<std::string>(names.begin(), names.end()).size()) << "a topic twice";
}

class HelpInstalled : public qbtest::TempHome {};

// Adding a topic can break this test for another command: if its name begins with a command word
// and it is found first, that command would show the wrong text.
TEST_F(HelpInstalled, EveryCommandIsFoundByItsOwnWord) {
  // What HELP <word> shows must be the topic of that command, not an
  // earlier topic whose name merely begins with the word.
  mkdir("msg", 0755);
  std::string text = qbtest::read_file(std::string(QB_SOURCE_DIR) + "/data/msg/help.gb");
  write_text("msg/help.gb", text);
  std::vector<std::string> words(std::begin(kUserCommands), std::end(kUserCommands));
  words.insert(words.end(), std::begin(kSysopCommands), std::end(kSysopCommands));
  ScriptLink link;
  std::vector<std::string> outs;
  run_on_link(link, [&] {
    for (auto& w : words) {
      // All words share one link, whose output keeps growing. The length before the call marks
      // where the text for this word begins.
      size_t before = link.sent.size();
      std::string a = w;
      help_command(a.data());
      outs.push_back(link.sent.substr(before));
    }
  });
  // The loop below indexes both lists together, so their lengths must agree first.
  ASSERT_EQ(outs.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(outs[i], m, std::regex(":: (.*) ::\n"))) << words[i] << outs[i];
    std::string shown = m[1];
    // For a link the part before the arrow is compared, so a command may be documented by a link
    // as long as the link bears the command's own name.
    size_t arrow = shown.find(" -> ");
    std::string first = arrow == std::string::npos ? shown : shown.substr(0, arrow);
    EXPECT_EQ(first, words[i]) << "HELP " << words[i] << " shows " << shown;
    // The size includes heading and frame, so a topic with hardly any text of its own is caught
    // here.
    EXPECT_GT(outs[i].size(), 120u) << "topic of " << words[i] << " is too short";
  }
}

}  // namespace
}  // namespace qb
