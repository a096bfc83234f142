// User settings: the ALTER keyword table with its messages and limits, the
// password appends, DEFAULT, TTYPW rights, the password policy, remote
// commands, option sets, NEWCALL chains, the home BBS and the display.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "config/lang.h"
#include "config/params.h"
#include "core/box.h"
#include "core/helpers.h"
#include "core/timefmt.h"
#include "db/users.h"
#include "session/alter.h"
#include "session/interpreter.h"
#include "tests/unit/usercmd_fixture.h"

namespace qb {
namespace {

using qbtest::me;
using qbtest::run_on_link;
using qbtest::ScriptLink;

// Checks the settings commands by running them over a scripted link and comparing two things: the
// text sent, and the user record read back from the database. Many tests go through run(), which
// builds a fresh record, lets the test prepare it, feeds the commands to cmd_alter and hands
// everything back in this struct. Tests that need other users, several records or a failing write
// open their own link and copy the records out before it ends. The global params steer the
// permissions and limits, so a test changes them before its run, and SetUp puts them back for the
// next test.
struct Result {
  std::string out;
  user_t user;      // record in the database afterwards
  user_t session;   // the session's copy afterwards
  SessionContext after;
};

class Alter : public qbtest::TempHome {
 protected:
  void SetUp() override {
    qbtest::TempHome::SetUp();
    std::strcpy(params.boxcall, "DB0BOX");
    std::strcpy(params.boxaddress, "DB0BOX.#BAY.DEU.EU");
    std::strcpy(params.defprompt, "(%b) %c de %m>");
    // The packet length limits reappear in the refusal of "PACLEN 20", which names the range
    // 40-256, so that table row must change together with these two values.
    params.minpaclen = 40;
    params.maxpaclen = 256;
    params.paclen = 128;
    // With 1 a plain user may set a password. The password tests switch to 0, where it takes a
    // sysop, and to 2, where a plain user is told that the setting needs a password.
    params.userpw = 1;
  }

  // Runs commands as DL1ABC (prepare may change the record and session first).
  Result run(std::vector<std::string> commands, std::function<void(user_t&, SessionContext&)> prepare = nullptr,
             std::vector<std::string> input = {}) {
    Result r;
    std::remove("users4.qxf");   // every run starts with a fresh database
    std::remove("userh2.qxf");
    ScriptLink link;
    link.lines = input;
    run_on_link(link, [&] {
      userinit();
      // The database files were just removed, so a record cached by an earlier run in the same
      // test could otherwise survive them.
      user_cache_clear();
      SessionContext* s = me();
      std::strcpy(s->call, "DL1ABC");
      // The last argument 1 creates the record if the call is unknown; with 0 an unknown call is
      // only reported by a return value of 0.
      loaduser("DL1ABC", s->user, 1);
      if (prepare) {
        prepare(s->user, *s);
        // Session and database have to start out equal. Without this store a prepared value would
        // exist only in the session, and the check of the database afterwards would say nothing
        // about it.
        EXPECT_TRUE(storeuser(s->user));
      }
      for (auto& c : commands) {
        // cmd_alter takes a writable buffer, so it gets a copy of the command.
        std::string a = c;
        cmd_alter(a.data());
      }
      // The record is loaded again instead of taken from the session, so that a change which was
      // never stored shows up as a difference between user and session.
      loaduser("DL1ABC", r.user, 0);
      r.session = s->user;
      // Only these two fields are carried over; a test that wants another field of the session in
      // after must add it here.
      r.after.sysop = s->sysop;
      r.after.bad_count = s->bad_count;
    });
    r.out = link.sent;
    return r;
  }
};

TEST_F(Alter, KeywordTableMessagesAndLimits) {
  // A refused command is checked from both sides: expect must occur somewhere in the output, and
  // check makes sure that the bad value did not reach the record.
  struct Case {
    std::string cmd;
    std::string expect;                          // text in the output
    std::function<bool(const user_t&)> check;    // state of the record
  };
  // Several values are not stored as typed. "LF -1" becomes 6 and "UFWD passive" a first byte of
  // 1. A name in one case is capitalised, JOHN to John, while McDonald stays as it is. REJECT
  // stores capitals with a blank at both ends, "spam ads" as " SPAM ADS ", which is why the row
  // with the long text looks at reject[1] and not at reject[0]. NEWCALL with the user's own call,
  // in either case, removes the entry.
  std::vector<Case> cases = {
      {"LINES 2", ms(Msg::LinesInvalid).c_str(), [](const user_t& u) { return u.lines != 2; }},
      {"LINES 0", ms(Msg::PagingOff).c_str(), [](const user_t& u) { return u.lines == 0; }},
      {"LI 24", ms(Msg::LinesStored).c_str(), [](const user_t& u) { return u.lines == 24; }},
      {"LF -1", "Really no linefeeds.\n", [](const user_t& u) { return u.lf == 6; }},
      {"LF 0", ms(Msg::LinefeedsNone).c_str(), [](const user_t& u) { return u.lf == 0; }},
      {"LF 1", ms(Msg::LinefeedsOne).c_str(), [](const user_t& u) { return u.lf == 1; }},
      {"LF 3", ms(Msg::LinefeedsStored).c_str(), [](const user_t& u) { return u.lf == 3; }},
      {"LF 7", ms(Msg::LinefeedsInvalid).c_str(), [](const user_t& u) { return u.lf != 7; }},
      {"H 2", ms(Msg::HelpLevelStored).c_str(), [](const user_t& u) { return u.helplevel == 2; }},
      {"H 3", ms(Msg::HelpLevelInvalid).c_str(), [](const user_t& u) { return u.helplevel != 3; }},
      {"N JOHN", ms(Msg::NameStored).c_str(), [](const user_t& u) { return !std::strcmp(u.name, "John") && u.nameset; }},
      {"NAME McDonald", ms(Msg::NameStored).c_str(), [](const user_t& u) { return !std::strcmp(u.name, "McDonald"); }},
      {"NAME john", "", [](const user_t& u) { return !std::strcmp(u.name, "John"); }},
      {"NAME Bartholomew-Maximilian", ms(Msg::NameTooLong).c_str(), [](const user_t& u) { return !u.name[0]; }},
      {"QTH MUNICH", "QTH set: Munich\n", [](const user_t& u) { return !std::strcmp(u.qth, "Munich") && u.qthset; }},
      {"QT " + std::string(31, 'x'), "QTH too long\n", [](const user_t& u) { return !u.qthset; }},
      {"ZIP 80331", "Zip-Code set: 80331\n", [](const user_t& u) { return !std::strcmp(u.zip, "80331"); }},
      {"ZIP 123456789", "Zip-Code too long\n", [](const user_t& u) { return !u.zipset; }},
      {"PROMPT %c>", ms(Msg::PromptStored).c_str(), [](const user_t& u) { return !std::strcmp(u.prompt, "%c>"); }},
      {"PROMPT " + std::string(21, 'p'), ms(Msg::PromptTooLong).c_str(), [](const user_t& u) { return u.prompt[0] != 'p'; }},
      {"REJECT spam ads", ms(Msg::RejectStored).c_str(), [](const user_t& u) { return !std::strcmp(u.reject, " SPAM ADS "); }},
      {"REJECT " + std::string(77, 'r'), ms(Msg::RejectTooLong).c_str(), [](const user_t& u) { return u.reject[1] != 'R'; }},
      {"COMMAND l;c", strformat(ms(Msg::LoginCommandsSet), "L;C"), [](const user_t& u) { return !std::strcmp(u.command, "L;C"); }},
      {"COMMAND quit", ms(Msg::LoginCommandsNoQ).c_str(), [](const user_t& u) { return std::strcmp(u.command, "QUIT"); }},
      {"COMMAND " + std::string(21, 'c'), ms(Msg::TextTooLong).c_str(), [](const user_t& u) { return u.command[0] != 'C'; }},
      {"ECHO 1", "ECHO 1 (ON).\n", [](const user_t& u) { return u.echo == 1; }},
      {"FDELAY 61", "Syntax: FDELAY 0..60\n", [](const user_t& u) { return u.fdelay == 0; }},
      {"FD 30", "FDELAY 30 min\n", [](const user_t& u) { return u.fdelay == 30; }},
      {"READLOCK 3", "Syntax: ALTER READLOCK 0..2\n", [](const user_t& u) { return u.readlock == 0; }},
      {"READLOCK 1", "Sysop only.\n", [](const user_t& u) { return u.readlock == 0; }},
      {"BINMODE yapp", "Binary parts of mails will be sent using the YAPP protocol.\n",
       [](const user_t& u) { return u.binmode == 1; }},
      {"BINMODE zmodem", "Syntax: ALTER BINMODE AUTOBIN | YAPP\n", [](const user_t& u) { return u.binmode == 0; }},
      {"DIRFORMAT 2", "Syntax: ALTER DIRFORMAT 0|1\n", [](const user_t& u) { return u.dirformat == 0; }},
      {"DIRFORMAT 1", "Dirformat 1 saved.\n", [](const user_t& u) { return u.dirformat == 1; }},
      {"FBB 1", "FBBCheckmode 1 (ON).\n", [](const user_t& u) { return u.fbbcheckmode == 1; }},
      {"PACLEN 20", "Valid range for Paclen is 40-256.\nDisable with 0.\n",
       [](const user_t& u) { return u.paclen != 20; }},
      {"STATUS 1", "Sysop only.\n", [](const user_t& u) { return u.status != 1; }},
      {"FHOLD 1", "FHOLD 0\n", [](const user_t& u) { return u.fhold == 0; }},
      {"NEWCALL DL2XYZ", "New call DL2XYZ stored.\n", [](const user_t& u) { return !std::strcmp(u.newcall, "DL2XYZ"); }},
      {"NEWCALL dl1abc", "New call removed.\n", [](const user_t& u) { return !u.newcall[0]; }},
      {"NEWCALL 12345678", "New call invalid.\n", [](const user_t& u) { return !u.newcall[0]; }},
      {"NOT DL3QQQ", "Notification enabled for call DL3QQQ.\n",
       [](const user_t& u) { return !std::strcmp(u.notification, "DL3QQQ"); }},
      {"AWAY on holiday", "Away function enabled with this message:\non holiday\n",
       [](const user_t& u) { return u.away == 1 && !std::strcmp(u.awaytext, "on holiday"); }},
      {"AWAYENDTIME 24.12.", "Away is disabled, no away endtime set.\n", [](const user_t& u) { return !u.awayendtime; }},
      {"UFWD DB0XYZ DB0BOX", "MYBBS is not set to DB0BOX.#BAY.DEU.EU\n", [](const user_t& u) { return !u.ufwd[0]; }},
      {"UFWD x", "Syntax: ALTER UFWD <path>|PASSIVE|OFF\n", [](const user_t& u) { return !u.ufwd[0]; }},
      {"UFWD passive", "User-FWD: PASSIVE.\n", [](const user_t& u) { return u.ufwd[0] == 1; }},
      {"PWLINE 1", "Error: no password set.\n", [](const user_t& u) { return u.pwline == 0; }},
      {"LOGINPWTYPE MD5", "Error: no password set.\n", [](const user_t& u) { return u.loginpwtype == 0; }},
      {"BOGUS 1", ms(Msg::UnknownAlterKeyword).c_str(), [](const user_t&) { return true; }},
      {"UMLAUT 1", "", [](const user_t&) { return true; }},
  };
  for (auto& c : cases) {
    // One run for each row, so no row can pass because of a value that an earlier row stored.
    Result r = run({c.cmd});
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.cmd << "\n" << r.out;
    EXPECT_TRUE(c.check(r.user)) << c.cmd;
    EXPECT_EQ(r.session.lines, r.user.lines) << c.cmd;   // the session keeps its copy up to date
  }
}

TEST_F(Alter, ARecordThatCannotBeWrittenIsReported) {
  ScriptLink link;
  user_t stored, session;
  run_on_link(link, [&] {
    userinit();
    user_cache_clear();
    SessionContext* s = me();
    std::strcpy(s->call, "DL1ABC");
    // A fatal assertion in here leaves only the lambda; the expectations below the link still run.
    ASSERT_TRUE(loaduser("DL1ABC", s->user, 1));
    // A record loaded before the last reorganisation is never written back.
    user_reorg_time = utcnow() + 3600;
    // The record was loaded now but the reorganisation time lies an hour ahead, so the store
    // counts as coming from before the reorganisation and is refused.
    std::string a = "NAME Hans";
    cmd_alter(a.data());
    // This is a global, and while it lies in the future later stores would be refused as well.
    user_reorg_time = 0;
    // Without clearing the cache the next load might not come from the database, which is what has
    // to be proved unchanged.
    user_cache_clear();
    loaduser("DL1ABC", stored, 0);
    session = s->user;
  });
  EXPECT_NE(link.sent.find("The user record of DL1ABC cannot be written, the change is lost.\n"), std::string::npos)
      << link.sent;
  EXPECT_STREQ(stored.name, "");
  EXPECT_STREQ(session.name, "");   // the session does not pretend it was stored
}

// PW adds to the stored password instead of replacing it: "abc" and "def" give "abcdef", and the
// log notes only the lengths, 0 to 3 and 3 to 6.
TEST_F(Alter, PasswordsAppendRemoveAndDisable) {
  Result r = run({"PW abc", "PW def"});
  EXPECT_STREQ(r.user.pw, "abcdef");
  EXPECT_NE(r.out.find("Using Vorkan-PW for login, Vorkan-PW for S&F. "), std::string::npos);
  EXPECT_NE(r.out.find(strformat(ms(Msg::PasswordLength), 6)), std::string::npos);
  std::string pwlog = qbtest::read_file("trace/pwlog.qxf");
  EXPECT_NE(pwlog.find("pw appended (len 0 -> 3)"), std::string::npos);
  EXPECT_NE(pwlog.find("pw appended (len 3 -> 6)"), std::string::npos);
  EXPECT_EQ(qbtest::all_logs().find("abc"), std::string::npos);   // the password is never logged

  // 4 stored characters plus 36 new ones make 40, which is too long. The whole addition is dropped
  // and not cut to fit, so the old password still works.
  r = run({"PW " + std::string(36, 'x')}, [](user_t& u, SessionContext&) { std::strcpy(u.pw, "abcd"); });
  EXPECT_STREQ(r.user.pw, "abcd");
  EXPECT_NE(r.out.find(ms(Msg::PasswordTooLong).c_str()), std::string::npos);

  r = run({"PW off"}, [](user_t& u, SessionContext&) {
    std::strcpy(u.pw, "abcd");
    // A login type other than 0 is set first to show that removing the password resets it too; the
    // keyword table shows that a type cannot be chosen without a password.
    u.loginpwtype = 2;
  });
  EXPECT_STREQ(r.user.pw, "");
  EXPECT_EQ(r.user.loginpwtype, 0);
  EXPECT_NE(r.out.find(ms(Msg::PasswordRemoved).c_str()), std::string::npos);

  r = run({"PW disable", "PW more"}, [](user_t& u, SessionContext&) { std::strcpy(u.pw, "abcd"); });
  // A disabled password is marked by the byte 1 in first place, not by an empty field. "PW more"
  // must leave that mark alone, otherwise a user could lift the block by appending.
  EXPECT_EQ(r.user.pw[0], 1);
  EXPECT_EQ(qbtest::count_of(r.out, "Password disabled.\n"), 2u);
  EXPECT_NE(r.out.find("Sysop only.\n"), std::string::npos);

  // The value holds for both runs that follow: the plain user is refused, and the same command
  // goes through once the session is sysop.
  params.userpw = 0;
  r = run({"PW abc"});
  EXPECT_STREQ(r.user.pw, "");
  EXPECT_NE(r.out.find("Sysop only.\n"), std::string::npos);
  r = run({"PW abc"}, [](user_t&, SessionContext& s) { s.sysop = 1; });
  EXPECT_STREQ(r.user.pw, "abc");
}

TEST_F(Alter, PasswordTypesAndLine) {
  // These keywords answer "no password set" on a record without one, so every run here needs a
  // password first.
  auto with_pw = [](user_t& u, SessionContext&) { std::strcpy(u.pw, "secret"); };
  Result r = run({"LOGINPWTYPE md5", "SFPWTYPE off", "PWLINE 1"}, with_pw);
  EXPECT_EQ(r.user.loginpwtype, 2);
  // Switching a type off stores 100, a value of its own; 0 is what a record holds when no type was
  // chosen.
  EXPECT_EQ(r.user.sfpwtype, 100);
  EXPECT_EQ(r.user.pwline, 1);
  EXPECT_NE(r.out.find("Password-type for AX25-logins set to MD5.\n"), std::string::npos);
  EXPECT_NE(r.out.find("S&F-password inactive.\n"), std::string::npos);
  EXPECT_NE(r.out.find("PWLINE 1\n"), std::string::npos);
  r = run({"LOGINPWTYPE md4"}, with_pw);
  EXPECT_NE(r.out.find("Syntax: ALTER LOGINPWTYPE VORKAN | MD2 | MD5 | INACTIVE\n"), std::string::npos);
}

// The right to set a TTY password comes from the session, privileged or sysop, and not from what
// the record contains.
TEST_F(Alter, TtyPasswordOnlyForPrivilegedOrSysop) {
  Result r = run({"TTYPW abcd"});
  EXPECT_STREQ(r.user.ttypw, "");
  EXPECT_NE(r.out.find(ms(Msg::SettingNeedsPassword).c_str()), std::string::npos);
  // A TTY password already set gives no right to change it.
  r = run({"TTYPW abcd"}, [](user_t& u, SessionContext&) { std::strcpy(u.ttypw, "old"); });
  EXPECT_STREQ(r.user.ttypw, "old");
  r = run({"TTYPW abcd"}, [](user_t&, SessionContext& s) { s.privileged = 1; });
  EXPECT_STREQ(r.user.ttypw, "abcd");
  EXPECT_NE(r.out.find("TTYPW ok.\n"), std::string::npos);
  // Nine characters, one more than the limit, and as sysop, so that the length is the reason for
  // the refusal and not the missing right.
  r = run({"TTYPW 123456789"}, [](user_t&, SessionContext& s) { s.sysop = 1; });
  EXPECT_NE(r.out.find("TTYPW may only have up to 8 characters.\n"), std::string::npos);
  // The keyword without an argument clears the stored password; "old" is there first so that the
  // empty field proves something.
  r = run({"TTYPW"}, [](user_t& u, SessionContext& s) {
    s.sysop = 1;
    std::strcpy(u.ttypw, "old");
  });
  EXPECT_STREQ(r.user.ttypw, "");
  EXPECT_NE(r.out.find("TTYPW disabled.\n"), std::string::npos);
}

TEST_F(Alter, DefaultKeepsStatusPasswordsCallAndCounters) {
  // Sets both kinds of fields: status, passwords, login type and counters, which DEFAULT must
  // keep, and lines and name, which it must reset.
  auto prep = [](user_t& u, SessionContext& s) {
    s.privileged = 1;
    u.status = 9;
    std::strcpy(u.pw, "secret");
    std::strcpy(u.ttypw, "tty");
    u.loginpwtype = 2;
    u.logins = 42;
    u.reads = 7;
    u.lines = 33;
    std::strcpy(u.name, "Hans");
  };
  // Differs from the 33 in the prepared record, so 20 afterwards can only come from the default.
  params.deflines = 20;
  // The third argument is the user's reply to the confirmation question; "y" carries out the
  // reset.
  Result r = run({"DEFAULT"}, prep, {"y"});
  EXPECT_NE(r.out.find(ms(Msg::DefaultDone).c_str()), std::string::npos) << r.out;
  EXPECT_EQ(r.user.lines, 20);
  EXPECT_STREQ(r.user.name, "");
  EXPECT_EQ(r.user.status, 9);
  EXPECT_STREQ(r.user.pw, "secret");
  EXPECT_STREQ(r.user.ttypw, "tty");
  EXPECT_EQ(r.user.loginpwtype, 2);
  EXPECT_EQ(r.user.logins, 42u);
  EXPECT_EQ(r.user.reads, 7u);
  EXPECT_STREQ(r.user.call, "DL1ABC");
  // Answering "n" leaves the record untouched, so lines is still 33.
  r = run({"DEFAULT"}, prep, {"n"});
  EXPECT_EQ(r.user.lines, 33);
  r = run({"DEFAULT"});   // neither privileged nor sysop
  EXPECT_NE(r.out.find("Sysop only.\n"), std::string::npos);
  // The right is checked before the question, so a user without it never sees the warning.
  EXPECT_EQ(r.out.find(ms(Msg::DefaultWarning).c_str()), std::string::npos);
}

// With userpw at 2 the first three commands are refused, one message each, while LINES is not
// protected and is stored in the same session. A refusal therefore does not stop the commands
// after it.
TEST_F(Alter, PasswordPolicyRefusesProtectedKeywords) {
  params.userpw = 2;
  Result r = run({"FORWARD DB0XYZ", "PW abc", "IDIR ab", "LINES 10"});
  EXPECT_EQ(qbtest::count_of(r.out, ms(Msg::SettingNeedsPassword).c_str()), 3u) << r.out;
  EXPECT_STREQ(r.user.pw, "");
  EXPECT_EQ(r.user.lines, 10);
  // A privileged session satisfies the policy, so the same PW command now gets through.
  r = run({"PW abc"}, [](user_t&, SessionContext& s) { s.privileged = 1; });
  EXPECT_STREQ(r.user.pw, "abc");
}

TEST_F(Alter, RemoteCommandsOnlyShow) {
  Result r = run({"FDELAY 30", "NAME Fritz", "ECHO 1"}, [](user_t&, SessionContext& s) {
    // Marks the commands as coming from remote. FDELAY then reports the stored 0 and ignores the
    // 30, and name and echo stay unchanged too.
    s.activity_code = ACT_TELL;
  });
  EXPECT_EQ(r.user.fdelay, 0);
  EXPECT_STREQ(r.user.name, "");
  EXPECT_EQ(r.user.echo, 0);
  EXPECT_NE(r.out.find("FDELAY 0 min\n"), std::string::npos);
  EXPECT_NE(r.out.find(ms(Msg::UnknownAlterKeyword).c_str()), std::string::npos);
  EXPECT_EQ(r.after.bad_count, 5);
}

TEST_F(Alter, OptionSets) {
  auto prep = [](user_t& u, SessionContext&) { u.letters[UL_PS] = opt_bit('A') | opt_bit('C') | opt_bit('D'); };
  // All rows start from the set ACD. A minus before or after the letter removes it, giving AD, and
  // "+B" adds, giving ABCD. Without a sign the number of letters matters: the single E is added,
  // giving ACDE, but AB replaces the whole set.
  struct { const char* cmd; const char* letters; } cases[] = {
      {"PS -C", "AD"}, {"PS C-", "AD"}, {"PS AB", "AB"}, {"PS E", "ACDE"}, {"PS +B", "ABCD"}};
  for (auto& c : cases) {
    Result r = run({c.cmd}, prep);
    EXPECT_EQ(option_letters(r.user.letters[UL_PS]), c.letters) << c.cmd;
    EXPECT_NE(r.out.find(strformat(ms(Msg::OptionsSetFor), c.letters) + "PS" + ms(Msg::OptionsSetEnd).c_str()), std::string::npos) << r.out;
  }
  // The letters may be typed in lower case; the set knows only capitals, so "xyz" reads back as
  // XYZ.
  Result r = run({"IDIR xyz"});
  EXPECT_EQ(option_letters(r.user.letters[UL_IDIR]), "XYZ");
  EXPECT_NE(r.out.find("Info-Dir"), std::string::npos);
}

TEST_F(Alter, SysopKeywordsAndOtherUsers) {
  ScriptLink link;
  user_t other, mine;
  run_on_link(link, [&] {
    userinit();
    SessionContext* s = me();
    std::strcpy(s->call, "DL1ABC");
    loaduser("DL1ABC", s->user, 1);
    user_t tmp;
    // The second user has to exist before the sysop changes it; tmp itself is not used again.
    loaduser("DL9OTH", tmp, 1);
    s->sysop = 1;
    // mbalter takes keyword and value either together in the second argument, with a null first
    // one, or separately as in the QUOTA call below. The third argument names the user whose
    // record is changed.
    mbalter(nullptr, "STATUS 2", "DL9OTH");
    mbalter("QUOTA", "5", "DL9OTH");
    mbalter(nullptr, "FHOLD 1", "DL9OTH");
    mbalter(nullptr, "DELETE", "DL1ABC");   // never the own record
    // Has to be read before the DELETE that follows, since the expectations below need the changed
    // record.
    loaduser("DL9OTH", other, 0);
    mbalter(nullptr, "DELETE", "DL9OTH");
    user_t gone;
    // Loads with 0, because 1 would create the deleted user again and hide the result.
    EXPECT_EQ(loaduser("DL9OTH", gone, 0), 0);
    EXPECT_EQ(loaduser("DL1ABC", mine, 0), 1);
  });
  EXPECT_EQ(other.status, 2);
  // The quota is given in units of 1024 bytes, so 5 is stored as 5120, while the answer to the
  // sysop repeats the 5.
  EXPECT_EQ(other.sentbytes, 5u * 1024u);
  EXPECT_EQ(other.fhold, 1);
  EXPECT_NE(link.sent.find(strformat(ms(Msg::StatusOf), "DL9OTH", 2)), std::string::npos);
  EXPECT_NE(link.sent.find(strformat(ms(Msg::QuotaCounterSet), 5)), std::string::npos);
  EXPECT_NE(link.sent.find("DL9OTH deleted.\n"), std::string::npos);
  EXPECT_STREQ(mine.call, "DL1ABC");
}

// get_newcall follows the entries to the end: DL1AAA to DL2BBB to DL3CCC gives 1 and the last
// call. DL4XXX and DL5YYY point at each other, which must end with 0 and a log entry instead of
// running forever. DL3CCC has no new call, so the result is 0 and the call itself is copied out.
TEST_F(Alter, NewcallChain) {
  ScriptLink link;
  int r1 = -1, r2 = -1, r3 = -1;
  // Room for a call of up to seven characters and the closing zero.
  char out1[8], out2[8], out3[8];
  run_on_link(link, [&] {
    userinit();
    user_t a, b, c, x, y;
    loaduser("DL1AAA", a, 1);
    loaduser("DL2BBB", b, 1);
    loaduser("DL3CCC", c, 1);
    std::strcpy(a.newcall, "DL2BBB");
    std::strcpy(b.newcall, "DL3CCC");
    EXPECT_TRUE(storeuser(a));
    EXPECT_TRUE(storeuser(b));
    r1 = get_newcall("DL1AAA", out1);
    loaduser("DL4XXX", x, 1);
    loaduser("DL5YYY", y, 1);
    std::strcpy(x.newcall, "DL5YYY");
    std::strcpy(y.newcall, "DL4XXX");
    EXPECT_TRUE(storeuser(x));
    EXPECT_TRUE(storeuser(y));
    r2 = get_newcall("DL4XXX", out2);
    r3 = get_newcall("DL3CCC", out3);
  });
  EXPECT_EQ(r1, 1);
  EXPECT_STREQ(out1, "DL3CCC");
  EXPECT_EQ(r2, 0);
  EXPECT_NE(qbtest::read_file("trace/syslog.qxf").find("loop DL4XXX"), std::string::npos);
  EXPECT_EQ(r3, 0);
  EXPECT_STREQ(out3, "DL3CCC");
}

TEST_F(Alter, HomeBbsProtectedUserKeepsThisBox) {
  ScriptLink link;
  user_t plain, guarded;
  run_on_link(link, [&] {
    userinit();
    params.boxheader[0] = 0;
    for (const char* c : {"DL1PLN", "DL1PRT"}) {
      user_t u;
      loaduser(c, u, 1);
      std::strcpy(u.mybbs, "DB0BOX.#BAY.DEU.EU");
      u.mybbsset = 1;
      // The stored home BBS is 30 days old and the report below is one hour old, so by age alone
      // the report would win for both users.
      u.mybbstime = static_cast<uint32_t>(utcnow() - 30 * 86400);
      // The password is the only difference between the two records, so it must be the reason why
      // one of them keeps its home BBS.
      if (!std::strcmp(c, "DL1PRT")) std::strcpy(u.pw, "abcd");
      EXPECT_TRUE(storeuser(u));
    }
    int64_t t = utcnow() - 3600;
    set_mybbs("DL1PLN", "DB0XYZ.#NRW.DEU.EU", t, "ABC123DB0XYZ", "DB0XYZ", 1, nullptr);
    set_mybbs("DL1PRT", "DB0XYZ.#NRW.DEU.EU", t, "ABC124DB0XYZ", "DB0XYZ", 1, nullptr);
    loaduser("DL1PLN", plain, 0);
    loaduser("DL1PRT", guarded, 0);
  });
  EXPECT_STREQ(plain.mybbs, "DB0XYZ.#NRW.DEU.EU");
  EXPECT_STREQ(guarded.mybbs, "DB0BOX.#BAY.DEU.EU");
}

TEST_F(Alter, SettingsDisplay) {
  ScriptLink link;
  run_on_link(link, [&] {
    userinit();
    SessionContext* s = me();
    std::strcpy(s->call, "DL1ABC");
    user_t u;
    loaduser("DL1ABC", u, 1);
    std::strcpy(u.name, "Hans");
    std::strcpy(u.pw, "secret");
    // The stored form of "LF -1"; the display has to turn the 6 back into -1.
    u.lf = 6;
    EXPECT_TRUE(storeuser(u));
    // The record was changed through u, so the session needs the same copy before the settings are
    // shown.
    s->user = u;
    char none[1] = "";
    cmd_alter(none);
    // Remembers where the output of the first display ends, so that the message for the unknown
    // call is looked for only in what the second one sends.
    size_t before = link.sent.size();
    show_user_settings("DL7UNK", 1);
    EXPECT_NE(link.sent.find(strformat(ms(Msg::CallNotKnown), "DL7UNK"), before), std::string::npos);
  });
  const std::string& out = link.sent;
  EXPECT_NE(out.find(strformat(ms(Msg::SettingsOf), "DL1ABC")), std::string::npos) << out;
  EXPECT_NE(out.find(strformat(ms(Msg::SettingName), "Hans")), std::string::npos);
  EXPECT_NE(out.find("Linefeeds..(A LF).-1\n"), std::string::npos);
  // Only the length of the password is shown, 6 for "secret", filled with blanks to 20 characters
  // so that the next column lines up.
  EXPECT_NE(out.find(strformat("Passwordlen...(A PW).%-20d", 6)), std::string::npos);
  EXPECT_NE(out.find("Login-pwtype..(A LO)."), std::string::npos);
  EXPECT_EQ(out.find("secret"), std::string::npos);   // never the password itself
}

}  // namespace
}  // namespace qb
