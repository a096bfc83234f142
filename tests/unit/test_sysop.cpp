// Sysop commands through the interpreter: the table, board maintenance,
// parameter lines, KILL, DISABLE/ENABLE, the file commands, EXPORT, IMPORT,
// SETUSER, NEW, SHUTDOWN and the commands of features that are not there.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/lang.h"
#include "app/services.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "db/users.h"
#include "session/interpreter.h"
#include "session/login.h"
#include "session/services.h"
#include "session/sysop.h"
#include "store/board.h"
#include "tests/unit/usercmd_fixture.h"

namespace qb {
namespace {

using qbtest::read_file;
using qbtest::run_on_link;
using qbtest::ScriptLink;

// The cast to unsigned char is needed because std::tolower is undefined for the negative values a
// plain char can hold.
std::string lower_text(std::string t) {
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// Each run() call builds a new link and session, so a test that calls it several times carries
// state over only through globals such as params and through files such as bulletin.qxf and
// init.qxf. Nothing resets params between two calls.
class SysopTest : public qbtest::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    param_defaults();
    // Set after param_defaults() so that the DISABLE tests start from an enabled box. The box call
    // below matters too: with an empty one, init.qxf is not saved.
    params.disable = 0;
    std::snprintf(params.boxcall, sizeof params.boxcall, "DB0BOX");
    std::snprintf(params.infopath, sizeof params.infopath, "info");
    std::snprintf(params.userpath, sizeof params.userpath, "user");
    board_reset();
  }
  void TearDown() override {
    // Both flags are globals, so a SHUTDOWN test would otherwise leave them set for the next test
    // in the same process.
    shutdown_flag = 0;
    restart_requested = 0;
    TempHome::TearDown();
  }
  // Runs the lines as commands of a sysop session (an import file started
  // by IMPORT is executed too); returns what the session was sent.
  std::string run(std::vector<std::string> lines, std::function<void()> before = {}, int sysop = 1,
                  std::function<void()> after = {}) {
    // The link lives outside the kernel run, so what it collected can still be read after the
    // session task has ended.
    ScriptLink link;
    run_on_link(link, [&] {
      userinit();
      xmkdir("info");
      mbtreeload();
      SessionContext& s = *current->session;
      std::strcpy(s.call, "DL1SYS");
      s.origin = Origin::Radio;
      s.logged_in = 1;
      // The record is loaded before lf and helplevel are cleared, because loading fills s.user and
      // would overwrite them.
      loaduser("DL1SYS", s.user, 1);
      s.user.lf = 0;
      s.user.helplevel = 0;
      s.sysop = sysop;
      // The hook runs inside the session task, after the user record is loaded and before the
      // first command, so it can prepare records or spoil a parameter.
      if (before) before();
      for (auto& l : lines) {
        execute_command(l.c_str(), 0);
        char buf[200];
        // IMPORT only switches the input device to the file. This loop then plays the file's lines
        // as commands until the device changes, and without it the imported commands would not run
        // before the next line. Empty lines are skipped.
        while (current->input_device == DEV_FILE) {
          read_line(buf, 120, 1);
          if (buf[0]) execute_command(buf, 0);
        }
        // The next line of the test must start from link input, whatever device the end of an
        // import left behind.
        current->input_device = DEV_LINK;
      }
      // Runs in the same session, for tests that must issue commands themselves because they need
      // current->id, a held lock or a full task table.
      if (after) after();
    });
    return link.sent;
  }
};

// Positions count from 1 and 0 means no match, as KILLX shows. Several words can share a
// beginning, and the short form then has one fixed owner: M is MKBOARD although MO and MV start
// with it too, and E is ENABLE while EX is EXPORT.
TEST(SysopTable, MatchingAndOrder) {
  struct Case { const char* in; int pos; } cases[] = {
      {"MK", S_MKBOARD}, {"MV", S_MVBOARD}, {"MO", S_MONITOR}, {"M", S_MKBOARD}, {"MD2", S_MD2SUM},
      {"T", S_TNC},      {"TA", S_TAIL},    {"O", S_OSHELL},   {"scmd", S_SCMDLIST}, {"KILLX", 0},
      {"reorg", S_REORG}, {"E", S_ENABLE},  {"EX", S_EXPORT},  {"D", S_DISABLE}, {"c", S_CONNECT}};
  for (auto& c : cases) {
    // The matcher takes the address of the pointer and may move it, so it gets a copy and c.in
    // stays whole for the failure text.
    const char* p = c.in;
    EXPECT_EQ(match_command_word(sysop_table, &p, 0), c.pos) << c.in;
  }
  EXPECT_STREQ(sysop_table[S_SCMDLIST - 1].word, "SCMDLIST");
  // A command added to the table changes this number and also the two 56s in the SCMDLIST test
  // below.
  EXPECT_EQ(SYSOP_COMMAND_COUNT, 56);
}

TEST_F(SysopTest, ScmdlistListsAllWords) {
  std::string out = run({"SCMDLIST"});
  EXPECT_NE(out.find("(01) CONNECT\n"), std::string::npos);
  EXPECT_NE(out.find("(56) SCMDLIST\n"), std::string::npos);
  // Entries look like "(01) CONNECT", so counting ") " counts entries. Other output containing
  // these two characters would upset the count.
  EXPECT_EQ(qbtest::count_of(out, ") "), 56u);
}

TEST_F(SysopTest, NotForUsers) {
  std::string out = run({"SCMDLIST", "MKBOARD / TECH"}, {}, 0);
  EXPECT_EQ(out.find("(01) CONNECT"), std::string::npos);
  EXPECT_EQ(qbtest::count_of(out, "Unknown or not allowed command"), 2u);
  // The refusal must come before any effect: the board table is still in memory after the run and
  // must not hold TECH.
  EXPECT_EQ(board_find("TECH"), -1);
}

// The order of the steps matters, since each builds on the boards left by earlier ones. The second
// MKBOARD / TECH fails because the first succeeded, LIFETIME reports MISC/RADIO because MVBOARD
// moved RADIO there, and the second RMBOARD finds nothing left to remove.
TEST_F(SysopTest, BoardCommandsAndAnswers) {
  struct Step { const char* line; const char* answer; } steps[] = {
      {"MKBOARD / TECH", "Board created.\n"},
      {"MKBOARD / TECH", "Boardname exists.\n"},
      {"MKBOARD NOSUCH SUB", "Main board not found.\n"},
      {"MKBOARD / bad.name", "Invalid Boardname.\n"},
      {"MKBOARD", "Syntax: MKBOARD <mainboard> <subboard>\n"},
      {"MKBOARD TECH RADIO", "Board created.\n"},
      {"MKBOARD / MISC", "Board created.\n"},
      {"MVBOARD TECH RADIO MISC", "Board moved.\n"},
      {"MVBOARD TECH NONE MISC", "Old board not found.\n"},
      {"MVBOARD MISC RADIO NOWHERE", "New mainboard not found.\n"},
      {"MVBOARD", "Syntax: MVBOARD <oldboard> <subboard> <newboard>\n"},
      {"LIFETIME RADIO 30 5", "Lifetime MISC/RADIO: 30 (min=5) days.\n"},
      {"LIFETIME NOSUCH 30", "Board NOSUCH not found.\n"},
      {"LIFETIME", "Syntax: LIFETIME <board> <days_maximum> [<days_minimum>]\n"},
      {"RMBOARD MISC RADIO", "Board removed.\n"},
      {"RMBOARD MISC RADIO", "Board not found.\n"},
      {"RMBOARD", "Syntax: RMBOARD <mainboard> <subboard>\n"},
  };
  for (auto& st : steps) {
    // One run per step keeps the answers apart, so "Board created." from an earlier step cannot
    // satisfy a later check.
    std::string out = run({st.line});
    EXPECT_NE(out.find(st.answer), std::string::npos) << st.line << "\n" << out;
  }
  // Lower case makes the check independent of how the names are written in the file. TECH was kept
  // and RADIO was removed by the last successful RMBOARD.
  std::string tree = lower_text(read_file("bulletin.qxf"));
  EXPECT_NE(tree.find("tech"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("radio"), std::string::npos) << tree;
}

TEST_F(SysopTest, ParameterLineSetsSavesAndShows) {
  // No command word fits here, so the line is tried as a parameter name with a value. A line that
  // is neither, like nosuchkey below, is quoted in full in the refusal.
  std::string out = run({"tracelevel 2"});
  EXPECT_EQ(params.tracelevel, 2);
  EXPECT_NE(read_file("init.qxf").find("tracelevel 2"), std::string::npos);
  // The matching line of the file is shown, and only that one.
  EXPECT_NE(out.find("tracelevel 2\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("boxaddress"), std::string::npos) << out;
  std::string bad = run({"nosuchkey 5"});
  EXPECT_NE(bad.find("Unknown or not allowed command: nosuchkey 5"), std::string::npos) << bad;
}

// Does not return, so a task running it keeps its slot until it is killed.
void sleeper(char*) {
  for (;;) sleep_ms(1000);
}

TEST_F(SysopTest, KillRefusesOwnAndSystemTasks) {
  int victim = 0, cron = 0;
  std::string own, sys, ok, syntax, none;
  ScriptLink link;
  std::string out = run({}, {}, 1, [&] {
    victim = create_task(0, 0, sleeper, "victim");
    cron = create_task(0, 0, sleeper, "crond");
    // The ids index task_table below, so a failed start must stop here. Inside a lambda ASSERT
    // leaves only the lambda, and the checks on the output still run.
    ASSERT_GT(victim, 0);
    ASSERT_GT(cron, 0);
    execute_command(strformat("KILL %d", current->id).c_str(), 0);
    execute_command(strformat("KILL %d", cron).c_str(), 0);
    execute_command("KILL", 0);
    execute_command("KILL 77", 0);
    execute_command(strformat("KILL %d", victim).c_str(), 0);
    // Gives the kernel time to end the victim and empty its slot before the table is examined.
    sleep_ms(200);
    EXPECT_EQ(task_table[victim], nullptr);
    ASSERT_NE(task_table[cron], nullptr);
    EXPECT_STREQ(task_table[cron]->name, "crond");
    // KILL refuses this task because of its name, so the test removes it with killtask itself.
    killtask(cron, 0);
  });
  // Two refusals share this text: the session's own id, and id 77, which no task has.
  EXPECT_EQ(qbtest::count_of(out, "kill: own task ID or task not found.\n"), 2u) << out;
  EXPECT_NE(out.find("kill: crond is a system task.\n"), std::string::npos);
  EXPECT_NE(out.find("Syntax: KILL <task-id>\n"), std::string::npos);
}

// The name alone decides: the slot and its id stay the same, and only the name changes the answer.
TEST_F(SysopTest, SystemTaskNames) {
  TaskSlot t;
  t.id = 5;
  for (const char* n : {"Desktop", "logind", "crond"}) {
    std::strcpy(t.name, n);
    EXPECT_TRUE(is_system_task(&t)) << n;
  }
  std::strcpy(t.name, "DL1ABC");
  EXPECT_FALSE(is_system_task(&t));
}

TEST_F(SysopTest, DisableEnableSaveTheParameter) {
  std::string out = run({"DISABLE"});
  EXPECT_NE(out.find("Box disabled\n"), std::string::npos);
  EXPECT_EQ(params.disable, 1);
  EXPECT_NE(read_file("init.qxf").find("disable 1"), std::string::npos);
  // This is a second session, yet params still holds the 1 that DISABLE left, so ENABLE has
  // something to change.
  out = run({"ENABLE"});
  EXPECT_NE(out.find("Box enabled\n"), std::string::npos);
  EXPECT_EQ(params.disable, 0);
}

TEST_F(SysopTest, DisableSaysWhenTheParameterFileCannotBeWritten) {
  // The file gets known content first, so that an unwanted save would show up as "disable 1".
  std::ofstream("init.qxf") << "disable 0\n";
  std::string out = run({"DISABLE"}, [] { params.boxcall[0] = 0; });   // no valid box call: never saved
  EXPECT_NE(out.find("Box disabled (init.qxf not saved, until the next start only)\n"), std::string::npos) << out;
  EXPECT_EQ(params.disable, 1);
  EXPECT_EQ(read_file("init.qxf"), "disable 0\n");
}

TEST_F(SysopTest, GrepTailBegin) {
  std::string big;
  // Each line is 10 bytes with a fixed-width number, so the file has 5000 bytes and no line number
  // is part of another one.
  for (int i = 0; i < 500; i++) big += strformat("line %04d\n", i);
  qbtest::write_text("big.txt", big);
  std::string out = run({"GREP line 0123 big.txt"});
  EXPECT_NE(out.find("line 0123"), std::string::npos);
  EXPECT_EQ(out.find("line 0124"), std::string::npos);
  out = run({"GREP x nosuch.txt"});
  EXPECT_NE(out.find("nosuch.txt"), std::string::npos);
  out = run({"TAIL big.txt"});
  EXPECT_NE(out.find("line 0499\n"), std::string::npos);
  EXPECT_EQ(out.find("line 0200"), std::string::npos);
  EXPECT_LE(qbtest::count_of(out, "line "), 200u);
  EXPECT_GE(qbtest::count_of(out, "line "), 190u);
  out = run({"BEGIN big.txt"});
  EXPECT_NE(out.find("line 0000\n"), std::string::npos);
  EXPECT_EQ(out.find("line 0499"), std::string::npos);
}

TEST_F(SysopTest, ExportCapturesOneCommandAndTheSessionGoesOn) {
  std::string out = run({"EXPORT out.txt VERSION", "NOTE after", "SCMDLIST"});
  std::string file = read_file("out.txt");
  EXPECT_NE(file.find("Quarbox V1.06b51"), std::string::npos);
  // The redirection covers exactly one command: the version text is missing on the link, while the
  // SCMDLIST that follows is answered there again.
  EXPECT_EQ(out.find("Quarbox V1.06b51"), std::string::npos);
  EXPECT_NE(out.find("(56) SCMDLIST"), std::string::npos);
  // -A appends, -U runs the command without sysop rights.
  run({"EXPORT -A out.txt SCMDLIST", "EXPORT -U u.txt SCMDLIST"});
  file = read_file("out.txt");
  // The version text was written by the first run, so finding it beside the list proves that -A
  // kept the old content.
  EXPECT_NE(file.find("Quarbox V1.06b51"), std::string::npos);
  EXPECT_NE(file.find("(56) SCMDLIST"), std::string::npos);
  std::string u = read_file("u.txt");
  EXPECT_EQ(u.find("(56) SCMDLIST"), std::string::npos);
  // The refusal is output of the command like any other, so it lands in the file.
  EXPECT_NE(u.find("Unknown or not allowed command"), std::string::npos);
  out = run({"EXPORT"});
  EXPECT_NE(out.find("Syntax: EXPORT <filename> <box-command>\n"), std::string::npos);
  out = run({"EXPORT nodir/x.txt VERSION"});
  EXPECT_NE(out.find("export: can't open nodir/x.txt\n"), std::string::npos);
}

TEST_F(SysopTest, ImportRunsTheFileAndAppendWrites) {
  // IMPORT is called with "cmds" and finds cmds.imp. In APPEND the last word is the file name, so
  // "first line app.txt" stores "first line", ended by CR LF.
  qbtest::write_text("cmds.imp", "APPEND first line app.txt\nAPPEND second app.txt\n");
  std::string out = run({"IMPORT cmds"});
  std::string app = read_file("app.txt");
  EXPECT_NE(app.find("first line\r\nsecond\r\n"), std::string::npos) << app;
  out = run({"IMPORT missing", "IMPORT", "APPEND onlyone"});
  EXPECT_NE(out.find("import: file not found.\n"), std::string::npos);
  EXPECT_NE(out.find("Syntax: IMPORT <filename>\n"), std::string::npos);
  EXPECT_NE(out.find("Syntax: APPEND <textline> <filename>\n"), std::string::npos);
}

TEST_F(SysopTest, FileOperations) {
  // The steps form a chain: a.txt is copied to b.txt, b.txt becomes c.txt, c.txt is removed, and
  // removing it again must fail. OMD creates both levels of sub/dir in one go.
  qbtest::write_text("a.txt", "abc");
  struct Step { const char* line; const char* answer; } steps[] = {
      {"OCP a.txt b.txt", "cp ok.\n"}, {"OMV b.txt c.txt", "mv ok.\n"}, {"ORM c.txt", "rm ok.\n"},
      {"ORM c.txt", "rm error.\n"},    {"OMD sub/dir", "md ok.\n"},      {"OMV nosuch x", "mv error.\n"},
      {"OCP nosuch x", "cp error.\n"}};
  for (auto& st : steps) {
    std::string out = run({st.line});
    EXPECT_NE(out.find(st.answer), std::string::npos) << st.line;
  }
  EXPECT_TRUE(qbtest::file_exists("a.txt"));
  EXPECT_FALSE(qbtest::file_exists("c.txt"));
  EXPECT_TRUE(qbtest::file_exists("sub/dir"));
}

TEST_F(SysopTest, SetuserChangesAnotherUsersRecord) {
  std::string out = run({"SETUSER DL2XYZ STATUS 2", "SETUSER DL2XYZ NAME Fritz", "SETUSER nocall STATUS 1",
                         "SETUSER"},
                        [] {
                          user_t u;
                          loaduser("DL2XYZ", u, 1);
                        });
  // The invalid call "nocall" gets the same syntax line as SETUSER without arguments, which makes
  // two.
  EXPECT_EQ(qbtest::count_of(out, "Syntax: SETUSER <call> <option> <value>\n"), 2u);
  run({}, {}, 1, [] {
    user_t u;
    // Read back in a new session, so the values must have outlived the one that set them.
    ASSERT_TRUE(loaduser("DL2XYZ", u, 0));
    EXPECT_EQ(u.status, 2);
    EXPECT_STREQ(u.name, "Fritz");
  });
}

TEST_F(SysopTest, NewReloads) {
  qbtest::write_text("runutil.qxf", "; programs\nDATE* /bin/date -Q the date\n");
  std::string out = run({"NEW"});
  EXPECT_NE(out.find("HADR Statistics:\n"), std::string::npos);
  // The line starting with a semicolon is not counted, which leaves one program.
  EXPECT_NE(out.find("1 runutils.\n"), std::string::npos);
}

TEST_F(SysopTest, ShutdownSetsReasonAndRestart) {
  run({"SHUTDOWN"});
  EXPECT_EQ(shutdown_flag, 1);
  EXPECT_STREQ(shutdown_reason, "shutdown by DL1SYS");
  EXPECT_EQ(restart_requested, 0);
  // Cleared by hand so that the second check cannot pass on the value from the first SHUTDOWN.
  shutdown_flag = 0;
  run({"SHUTDOWN -R"});
  EXPECT_EQ(shutdown_flag, 1);
  EXPECT_EQ(restart_requested, 1);
}

TEST_F(SysopTest, ReorgWhilePurgeRuns) {
  std::string out = run({}, {}, 1, [] {
    // Holding this named lock is what a running purge looks like to REORG; the 1 says the lock was
    // obtained.
    ASSERT_EQ(named_lock_take("purgereorg"), 1);
    execute_command("REORG B", 0);
    named_lock_release("purgereorg");
  });
  EXPECT_NE(out.find("PURGE/REORG semaphore set. Retry later!\n"), std::string::npos);
}

TEST_F(SysopTest, BeaconAndCfgflexAnswerWithoutRadio) {
  // No "beacon.qxf" and no link: no frame; no "cfgflex.qxf": the syntax.
  install_session_services();
  std::string out = run({"BEACON hello"});
  EXPECT_NE(out.find("0 beacon frames sent.\n"), std::string::npos) << out;
  out = run({"CFGFLEX DB0XX"});
  EXPECT_NE(out.find("Syntax: CFGFLEX <flexcall> (cfgflex.qxf must exist)\n"), std::string::npos) << out;
  // The services are global, so they are taken out again for the tests that follow.
  session_services.install(nullptr);
}

TEST_F(SysopTest, SleepSyntaxAndLostLink) {
  std::string out = run({"SLEEP x"});
  EXPECT_NE(out.find("Syntax: SLEEP <seconds>\n"), std::string::npos);
  // A lost link ends even a long sleep at once.
  auto t0 = std::chrono::steady_clock::now();
  ScriptLink* l = nullptr;
  run({}, {}, 1, [&] {
    LinkDevice* d = link_device(current->channel);
    // The cast is valid because run() put a ScriptLink on this channel.
    l = static_cast<ScriptLink*>(d);
    l->up = false;
    execute_command("SLEEP 100000", 0);
  });
  // The measured time includes the start and end of the kernel run, hence the wide margin, still
  // far below the 100000 seconds asked for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(SysopTest, NoteAndTestTrace) {
  run({"NOTE hello from the sysop"});
  // NOTE writes to a log, so the text is looked for there and not in the link's output.
  EXPECT_NE(qbtest::all_logs().find("hello from the sysop"), std::string::npos);
}

// Sysop words that start a task say so only when it started; with the task
// table full they say that no task was free.
TEST_F(SysopTest, TaskWordsSayWhenNoTaskWasFree) {
  // UWIN and TWIN open windows whose tasks only sleep.
  struct SleepingWindows : SessionServices {
    void tnc_command(const char*) override {}
    void beacon_command(const char*) override {}
    void cfgflex_command(const char*) override {}
    void transfer_word(SessionContext&, TransferWord, const char*) override {}
    bool send_result_file(bool, const char*) override { return false; }
    // UWIN and TWIN need a task function to get as far as starting a task, so that the full table
    // is what stops them.
    TaskFunction sysop_window(SysopWindow) override { return sleeper; }
  } windows;
  // windows is a local object, so the former services must be back in place before the test
  // returns.
  SessionServices* saved = session_services.replace(&windows);
  std::string out = run({}, {}, 1, [&] {
    std::vector<int> ids;
    // create_task answers 0 once the table is full, which ends the loop. The collected ids are
    // needed because the fillers do not end by themselves.
    int id;
    while ((id = create_task(0, 0, sleeper, "filler")) != 0) ids.push_back(id);
    for (const char* word : {"POSTFWD", "UWIN", "TWIN"}) execute_command(word, 0);
    for (int i : ids) killtask(i, 0);
  });
  session_services.install(saved);
  EXPECT_EQ(out.find("POSTFWD invoked."), std::string::npos) << out;
  for (const char* word : {"POSTFWD", "UWIN", "TWIN"})
    EXPECT_NE(out.find(std::string(word) + ": no free task.\n"), std::string::npos) << word << "\n" << out;
}

}  // namespace
}  // namespace qb
