// Command interpreter: the matching rule, masking of secret lines, penalty
// points, restrictions, recall and the small commands, run in a session task
// on a scripted link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/params.h"
#include "config/sessionio.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "db/users.h"
#include "kernel_fixture.h"
#include "line_link.h"
#include "session/interpreter.h"

namespace qb {
namespace {

using qbtest::read_file;

using qbtest::LineLink;

// The link device number under which session_fn registers the scripted link and later clears it;
// both calls must use the same one.
constexpr int CHANNEL = 11;
// A task entry takes just a char*, so run() hands its work to session_fn through these file-level
// variables: it sets body_fn, the_link and saved_params before maintask and clears the two that
// refer to the test's own objects afterwards.
std::function<void()> body_fn;
LineLink* the_link = nullptr;
BoxParameters saved_params;

// Body of the session task. It puts the test's parameters back, fills in by hand what a radio
// login would leave in the session, runs the test's body and then takes the link down in the
// reverse order.
void session_fn(char*) {
  params = saved_params;
  current->channel = CHANNEL;
  current->input_device = current->output_device = DEV_LINK;
  register_link_device(CHANNEL, the_link);
  SessionContext& s = *current->session;
  std::strcpy(s.call, "DL1ABC");
  std::strcpy(s.uplink, "DB0AA");
  s.origin = Origin::Radio;
  loaduser("DL1ABC", s.user, 1);
  // Set after loaduser, which fills s.user and would overwrite these two values.
  s.user.lf = 0;
  s.user.helplevel = 0;
  body_fn();
  // Output still buffered has to leave while the link is registered, or it would be missing from
  // the text that run() returns.
  flush_output();
  // The link is a local variable of run(), so its registration must not outlive this task.
  register_link_device(CHANNEL, nullptr);
  current->input_device = current->output_device = DEV_NONE;
  current->channel = 0;
}

// First task of the kernel: it starts the session task and stays until that task's slot in
// task_table is empty, which tells that the session has ended.
void first_fn(char*) {
  int id = create_task(TF_SESSION, 0, session_fn, "tester");
  while (task_table[id]) {
    // Nobody else empties the console ring here. A task that traces into a full ring waits for
    // room, so without this loop a talkative session could hang and the test with it.
    while (console_ring_get() >= 0) {
    }
    sleep_ms(10);
  }
}

// Gives each test a temporary home, default parameters and an untouched command table. A test
// changes params or handlers first and then calls run(), which carries the parameters into the
// session.
class InterpreterTest : public qbtest::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    param_defaults();
    params.disable = 0;
    // Tests replace handlers through command_handler, which changes the global table. The copy
    // made here is put back in TearDown, so a stub cannot leak into the next test.
    std::copy(std::begin(command_table), std::end(command_table), saved_table);
    userinit();
  }
  void TearDown() override {
    std::copy(std::begin(saved_table), std::end(saved_table), command_table);
    TempHome::TearDown();
  }
  CommandEntry saved_table[COMMAND_COUNT];
  // Feeds the given lines to a session in a kernel of its own, runs body inside that session and
  // returns what was sent on the link. The kernel has finished when the text is read, so values
  // needed from the session must be copied out by the body.
  std::string run(std::vector<std::string> lines, std::function<void()> body) {
    LineLink link;
    link.lines = std::move(lines);
    the_link = &link;
    saved_params = params;
    // Set in the copy, so it replaces whatever trace level the test has chosen.
    saved_params.tracelevel = 1;
    body_fn = std::move(body);
    maintask(first_fn);
    body_fn = nullptr;
    the_link = nullptr;
    return link.sent;
  }
  // Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
  // "aaa".
  static size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
  }
};

// A match gives the command's position and moves the pointer behind the word and its blanks: "list
// ALL" leaves "ALL". An equals sign also ends the word but stays, as in "=DL1ABC". Without a match
// the result is 0 and the pointer does not move. Abbreviations that fit several words have a fixed
// winner: "re" is READ, and one letter more, "rep", is REPLY.
TEST(CommandMatch, TableOfInputs) {
  struct Case { const char* input; int pos; const char* rest; } cases[] = {
      {"r", C_READ, ""}, {"re", C_READ, ""}, {"rep", C_REPLY, ""}, {"readx", 0, "readx"},
      {"S", C_SEND, ""}, {"SB", C_SB, ""}, {"SBX", 0, "SBX"}, {"LIST=DL1ABC", C_LIST, "=DL1ABC"},
      {"list   ALL", C_LIST, "ALL"}, {"?", C_QUESTION, ""}, {"h", C_HELP, ""}, {"f", C_FORWARD, ""},
      {"F>", C_FWDSTART, ""}, {"fi", C_FIND, ""}, {"fin", C_FIND, ""}, {"fing", C_FINGER, ""}, {"quit", C_QUIT, ""},
      {"q", C_QUIT, ""}, {"cmdlist", C_CMDLIST, ""}, {"wlog DL1ABC", C_WLOG, "DL1ABC"},
      {"#ok#", C_OK, ""}, {"(bin-rx):", C_BINRX2, ""}, {"xyz", 0, "xyz"}, {"md5", C_MD5, ""},
      {"m", C_MSG, ""}, {"ti", C_TIME, ""}};
  for (auto& c : cases) {
    const char* p = c.input;
    EXPECT_EQ(match_command_word(command_table, &p, 0), c.pos) << c.input;
    EXPECT_STREQ(p, c.rest) << c.input;
  }
  // Positions count from 1, which leaves 0 free for no match, so the entry belongs at the constant
  // minus one. These checks notice a table entry added or removed without its constant.
  EXPECT_STREQ(command_table[C_WLOG - 1].word, "WLOG");
  EXPECT_STREQ(command_table[C_ALTER - 1].word, "ALTER");
  EXPECT_EQ(COMMAND_COUNT, 99);
  const char* p = "re";
  EXPECT_EQ(match_command_word(command_table, &p, 3), 0);   // minimum length
}

// The words up to the secret stay as typed and the whole rest becomes ***, so SETPW hides the call
// as well. For ALTER and SETUSER the field decides, short forms included: "alter p x" is masked, a
// NAME is not. A bare "PW" has nothing to hide and stays as it is.
TEST(CommandMask, SecretLinesKeepOnlyTheirCommandWord) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"PW secret", "PW ***"}, {"priv 1234", "priv ***"}, {"SETPW DL1ABC geheim", "SETPW ***"},
      {"TTYPW abc", "TTYPW ***"}, {"ALTER PW geheim", "ALTER PW ***"}, {"a ttypw abc", "a ttypw ***"},
      {"alter p x", "alter p ***"}, {"READ 5", "READ 5"}, {"PW", "PW"}, {"ALTER NAME Hans", "ALTER NAME Hans"},
      {"SETUSER DL1ABC PW geheim", "SETUSER DL1ABC PW ***"}, {"setu dl1abc ttypw abc", "setu dl1abc ttypw ***"},
      {"SETUSER DL1ABC NAME Hans", "SETUSER DL1ABC NAME Hans"}, {"SETUSER DL1ABC", "SETUSER DL1ABC"},
      {"", ""}};
  for (auto& c : cases) {
    char out[131];
    masked_command(c.in, out, sizeof out);
    EXPECT_STREQ(out, c.out) << c.in;
  }
}

// Each unknown command costs 5 points and the session ends above 30. Six of them make exactly 30
// and are still tolerated; the seventh makes 35, so the VERSION behind it is left unread.
TEST_F(InterpreterTest, SevenUnknownCommandsEndTheSession) {
  std::vector<std::string> lines(7, "xyz");
  lines.push_back("VERSION");
  int bad = 0;
  std::string out = run(lines, [&] {
    command_loop(0);
    bad = current->session->bad_count;
  });
  EXPECT_EQ(count(out, "Unknown or not allowed command: xyz"), 7u);
  EXPECT_EQ(bad, 35);
  EXPECT_EQ(out.find("Uptime:"), std::string::npos);   // VERSION never ran
}

// An empty line costs one point instead of clearing the account: 15 + 1 + 15 = 31. If it did
// reset, just 15 points would stand at the end and VERSION would run.
TEST_F(InterpreterTest, EmptyLineBetweenUnknownsDoesNotReset) {
  std::vector<std::string> lines(3, "xyz");
  lines.push_back("");
  lines.insert(lines.end(), 3, "xyz");
  lines.push_back("VERSION");
  std::string out = run(lines, [] { command_loop(0); });
  EXPECT_EQ(count(out, "Unknown or not allowed command: xyz"), 6u);   // 6 x 5 + 1 > 30
  EXPECT_EQ(out.find("Uptime:"), std::string::npos);
}

// Six unknown commands reach 30, VERSION sets the account back to 0, and six more reach 30 again.
// Without the reset the first "xyz" of the second group would make 35 and the second VERSION would
// be lost.
TEST_F(InterpreterTest, ExecutedCommandResetsPenalty) {
  std::vector<std::string> lines(6, "xyz");
  lines.push_back("VERSION");
  lines.insert(lines.end(), 6, "xyz");
  lines.push_back("VERSION");
  std::string out = run(lines, [] { command_loop(0); });
  EXPECT_EQ(count(out, "Uptime:"), 2u);
}

// The second line is the terminal's cursor-up sequence. The last line of the command list must
// therefore appear twice, though CMDLIST was typed once.
TEST_F(InterpreterTest, CursorUpRepeatsThePreviousCommand) {
  std::string out = run({"CMDLIST", "\x1b[A"}, [] { command_loop(0); });
  EXPECT_EQ(count(out, "(99) WLOG"), 2u);
}

TEST_F(InterpreterTest, RestrictionsByActivityRightsAndStatus) {
  // Has to be set before run(), which takes its copy of params at the start.
  params.userpw = 2;
  // Static, so that a lambda without captures, which converts to a plain handler, can count in it.
  // It is cleared by hand because a static keeps its value if the test is repeated.
  static int calls;
  calls = 0;
  auto dummy = [](SessionContext&, char*) { calls++; };
  command_handler(C_SP) = dummy;
  command_handler(C_WALL) = dummy;
  command_handler(C_TALK) = dummy;
  std::string out = run({}, [] {
    SessionContext& s = *current->session;
    EXPECT_FALSE(execute_command("SP DL2XYZ", 1));   // no password login
    // A refusal for the missing password costs no points, unlike the refusals below, which are
    // answered like an unknown command.
    EXPECT_EQ(s.bad_count, 0);
    s.activity_code = ACT_CONVERS;
    EXPECT_FALSE(execute_command("QUIT", 1));
    EXPECT_EQ(s.quit_code, 0);
    EXPECT_EQ(s.bad_count, 5);
    s.activity_code = ACT_TELL;
    EXPECT_FALSE(execute_command("TALK DL2XYZ hi", 1));
    s.activity_code = ACT_IDLE;
    s.user.status = USTAT_RESTRICTED;
    EXPECT_FALSE(execute_command("WALL hello", 1));
    s.user.status = 0;
    EXPECT_TRUE(execute_command("WALL hello", 1));
    // The WALL that was executed has wiped out the points left by the earlier refusals.
    EXPECT_EQ(s.bad_count, 0);
    // Sysop rights lift the password demand that stopped the same SP at the start. With the
    // permitted WALL this makes the two handler calls counted below.
    s.sysop = 1;
    EXPECT_TRUE(execute_command("SP DL2XYZ", 1));
  });
  EXPECT_NE(out.find("This command needs a password"), std::string::npos);
  EXPECT_NE(out.find("Unknown or not allowed command: QUIT"), std::string::npos);
  EXPECT_NE(out.find("Unknown or not allowed command: TALK DL2XYZ hi"), std::string::npos);
  EXPECT_NE(out.find("Unknown or not allowed command: WALL hello"), std::string::npos);
  EXPECT_EQ(calls, 2);
}

TEST_F(InterpreterTest, LoginCommandsCannotEndTheSession) {
  run({}, [] {
    SessionContext& s = *current->session;
    s.login_commands = 1;
    for (const char* c : {"QUIT", "BYE", "EXIT", "LOGOUT", "F>"}) {
      execute_command(c, 0);
      EXPECT_EQ(s.quit_code, 0) << c;
    }
    // With the flag cleared the same BYE takes effect, which shows that the flag alone held it
    // back.
    s.login_commands = 0;
    execute_command("BYE", 0);
    EXPECT_EQ(s.quit_code, 1);
    // With the session ending, further commands of the line are not run.
    EXPECT_FALSE(execute_command("VERSION", 0));
  });
}

TEST_F(InterpreterTest, SecretsStayOutOfLogsAndProcessList) {
  static std::string seen_command;
  // The handler looks at current->command while the command is running, the moment at which an
  // unmasked line would be visible there.
  command_handler(C_ALTER) = [](SessionContext&, char*) { seen_command = current->command; };
  run({}, [] {
    SessionContext& s = *current->session;
    s.sysop = 1;
    s.user.echo = 1;
    // Both secrets contain "geheim", so one search finds a leak of either.
    execute_command("ALTER PW geheim99", 1);
    execute_command("PRIV 4711geheim", 1);
  });
  EXPECT_EQ(seen_command.find("geheim"), std::string::npos) << seen_command;
  std::string logs = read_file("trace/syslog.qxf") + read_file("trace/cmdlog.qxf");
  EXPECT_EQ(logs.find("geheim"), std::string::npos) << logs;
  // Proves that the log was written at all; the search for the secret would also succeed on an
  // empty file.
  EXPECT_NE(read_file("trace/cmdlog.qxf").find("ALTER PW ***"), std::string::npos);
}

TEST_F(InterpreterTest, QuitStoresMarksAndEnds) {
  run({"QUIT", "VERSION"}, [] {
    SessionContext& s = *current->session;
    s.checkmark = 1234567;
    command_loop(0);
    EXPECT_EQ(s.quit_code, 2);
  });
  // Otherwise loaduser could answer from memory, and the test would not show that QUIT had stored
  // the record.
  user_cache_clear();
  user_t u;
  ASSERT_EQ(loaduser("DL1ABC", u, 0), 1);
  EXPECT_EQ(u.newdate, 1234567u);
  EXPECT_GT(u.lastquit, 0u);
}

// One session runs the whole list, so each text is searched in the joint output. STATUS with an
// unknown word and SLEEP without a number must answer with their syntax.
TEST_F(InterpreterTest, SmallCommands) {
  std::strcpy(params.boxaddress, "DB0TST.#BAY.DEU.EU");
  std::strcpy(params.sysopcall, "DL9SYS");
  std::string out = run({"TIME", "TIME -A", "VERSION", "INFO", "STATUS X", "WHOAMI", "SLEEP", "USERS", "date"},
                        [] { command_loop(0); });
  EXPECT_NE(out.find("Timezone:"), std::string::npos);
  EXPECT_NE(out.find(" ANSI: "), std::string::npos);
  EXPECT_NE(out.find("\nQuarbox V1.06b51 (Linux)"), std::string::npos);
  EXPECT_NE(out.find("with support for:\nmdpw runutils yapp userLT fbbcheckmode "), std::string::npos) << out;
  EXPECT_NE(out.find("Uptime: "), std::string::npos);
  EXPECT_NE(out.find("Info for BBS DB0TST.#BAY.DEU.EU [Quarbox]"), std::string::npos);
  EXPECT_NE(out.find("Sysop:       DL9SYS"), std::string::npos);
  EXPECT_NE(out.find("Syntax: STATUS FORWARD\n        STATUS CPU\n        STATUS LIMITS\n        STATUS MEMORY\n"
                     "        STATUS OPENFILES\n        STATUS SEMAPHORES\n"),
            std::string::npos);
  EXPECT_NE(out.find("You are (DL1ABC).\n"), std::string::npos);
  EXPECT_NE(out.find("Syntax: SLEEP <seconds>\n"), std::string::npos);
  EXPECT_NE(out.find("You      DL1ABC  via DB0AA\n"), std::string::npos) << out;
  // Covers the lines without a text check of their own, such as "date": none of them may be
  // refused.
  EXPECT_EQ(count(out, "Unknown or not allowed"), 0u) << out;
}

TEST_F(InterpreterTest, SfWithoutTheForwardModuleSaysItIsNotConfigured) {
  // Starting a forward belongs to the forward module; without it SF says so.
  std::string out = run({"SF DB0XYZ"}, [] { command_loop(0); });
  EXPECT_NE(out.find("Forwarding is not configured in this box.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Unknown or not allowed command: SF"), std::string::npos) << out;
}

}  // namespace
}  // namespace qb
