// Talk lines between sessions, the queue and its reports, the box's
// notices, generated mail that can never end early, and the gate of the
// remote commands.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/lang.h"
#include "app/services.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "db/users.h"
#include "session/convers.h"
#include "session/interpreter.h"
#include "session/sysop.h"
#include "store/board.h"
#include "store/storestate.h"
#include "store/storeservices.h"
#include "store/textrx.h"
#include "tests/unit/usercmd_fixture.h"

namespace qb {
namespace {

using qbtest::run_in_kernel;

// Set back to false before receivers are made: it stays true after an earlier test, and a new
// receiver would then leave its loop at once.
bool receivers_stop = false;
// Body of a receiving task. It takes the parameter as its session's call and then just sleeps, so
// the lines sent to it stay queued where queue_of() can read them; they are freed once
// receivers_stop is set.
void receiver(char* parameter) {
  std::snprintf(current->session->call, sizeof current->session->call, "%s", parameter);
  while (!receivers_stop) sleep_ms(20);
  while (ConvMessage* m = current->session->conv_head) {
    current->session->conv_head = m->next;
    t_free(m);
  }
}

// Copies the texts from the head on without taking them out, so a later call returns the earlier
// lines again. The task must still be running, since its session is read directly.
std::vector<std::string> queue_of(int id) {
  std::vector<std::string> out;
  for (ConvMessage* m = task_table[id]->session->conv_head; m; m = m->next) out.push_back(m->text);
  return out;
}

// Runs body with three receiving sessions: DL1AAA twice and one not logged in.
void with_receivers(std::function<void(int, int, int)> body) {
  run_in_kernel([&] {
    receivers_stop = false;
    int a = create_task(TF_SESSION, 0, receiver, "DL1AAA");
    int b = create_task(TF_SESSION, 0, receiver, "DL1AAA");
    int c = create_task(TF_SESSION, 0, receiver, "");
    // Gives the receivers their first turn; until then their sessions have not taken their calls
    // and mbtalk() could not find them.
    sleep_ms(100);
    body(a, b, c);
    receivers_stop = true;
    // Longer than the 20 ms sleep of a receiver, so the receivers see the flag and free their
    // queues before the kernel run ends.
    sleep_ms(100);
  });
}

TEST(Talk, DeliveryToEveryoneLoggedInAsTheCall) {
  with_receivers([](int a, int b, int c) {
    // The result is the number of lines waiting at a receiver, not the number of receivers: two
    // sessions get this line and it is still 1. Both calls are given in lower case, and the sender
    // shows in capitals.
    EXPECT_EQ(mbtalk("dl9zz", "dl1aaa", "hello"), 1);
    EXPECT_EQ(queue_of(a), std::vector<std::string>{"*DL9ZZ*: hello"});
    EXPECT_EQ(queue_of(b), std::vector<std::string>{"*DL9ZZ*: hello"});
    EXPECT_TRUE(queue_of(c).empty());
    EXPECT_EQ(mbtalk("DL9ZZ", "DL2NOB", "x"), 0);
    // WALL reaches the session that is not logged in as well.
    mbtalk("DL9ZZ", "ALL", "to all");
    EXPECT_EQ(queue_of(c), std::vector<std::string>{"*DL9ZZ*: to all"});
  });
}

TEST(Talk, PiecesOfLongLines) {
  with_receivers([](int a, int, int) {
    std::string words;
    while (words.size() < 200) words += "word ";
    words.resize(200);
    mbtalk("DL9ZZ", "DL1AAA", words.c_str());
    auto q = queue_of(a);
    // Two pieces of 79 hold only 158 of the 200 characters, so a third is needed. A text too long
    // for the sender's line starts below it, after a newline, and later pieces do not repeat the
    // sender.
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].rfind("*DL9ZZ*:\n", 0), 0u);
    for (size_t i = 1; i < q.size(); i++) {
      EXPECT_LE(q[i].size(), 79u);
      EXPECT_EQ(q[i].find("DL9ZZ"), std::string::npos);
    }
  });
  with_receivers([](int a, int, int) {
    mbtalk("DL9ZZ", "DL1AAA", std::string(80, 'x').c_str());
    auto q = queue_of(a);
    ASSERT_EQ(q.size(), 1u);
    mbtalk("DL9ZZ", "DL1AAA", (std::string(79, 'y') + "Z" + std::string(20, 'y')).c_str());
    q = queue_of(a);
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[2], std::string(20, 'y'));   // the 80th character is lost
    EXPECT_EQ(q[1], "*DL9ZZ*:\n" + std::string(79, 'y'));
  });
}

TEST(Talk, ControlCharactersNeverReachTheQueue) {
  with_receivers([](int a, int, int) {
    // The literal is split after \x01 so that the b is not read as another hex digit. Only the
    // control bytes go; the printable rest of the escape sequence, [2J, stays in the text.
    mbtalk("DL9ZZ", "DL1AAA", "a\x01" "b\x1b[2J\r\nc\x07");
    EXPECT_EQ(queue_of(a), std::vector<std::string>{"*DL9ZZ*: ab[2Jc"});
  });
}

TEST(Talk, QueueReports) {
  qbtest::ScriptLink link;
  std::vector<int> results;
  qbtest::run_on_link(link, [&] {
    receivers_stop = false;
    int a = create_task(TF_SESSION, 0, receiver, "DL1AAA");
    sleep_ms(100);
    // The receiver takes nothing out meanwhile, so the count of waiting lines grows with the
    // calls: the tenth returns 10.
    for (int i = 0; i < 20; i++) results.push_back(mbtalk("DL9ZZ", "DL1AAA", "line"));
    for (int r : results) talk_report(r, "talk");
    talk_report(0, "dl2xx");
    // The twentieth line is not stored although its call returns 20; that value is what makes
    // talk_report() say there are too many.
    EXPECT_EQ(queue_of(a).size(), 19u);
    receivers_stop = true;
    sleep_ms(100);
  });
  EXPECT_EQ(results[9], 10);
  EXPECT_EQ(results[19], 20);
  EXPECT_NE(link.sent.find("*** TALK: 10 lines pending.\n"), std::string::npos);
  EXPECT_NE(link.sent.find("*** TALK: 15 lines pending.\n"), std::string::npos);
  EXPECT_NE(link.sent.find("*** TALK: too many lines pending.\n"), std::string::npos);
  EXPECT_NE(link.sent.find("*** DL2XX: user not logged on.\n"), std::string::npos);
}

TEST(Talk, NoticesAreMarkedByTheBox) {
  qbtest::ScriptLink link;
  qbtest::run_on_link(link, [&] {
    SessionContext& s = *current->session;
    std::strcpy(s.call, "DL1AAA");
    // A line made to look like a notice is printed as text.
    convin(current->id, &s, "\x01", "DL9ZZ 5", 1);
    // The sender \x01 and a text shaped like a notice do not make one: the mark is set for the
    // line of mail_notice() below, not for this one.
    EXPECT_FALSE(is_box_notice(s.conv_head));
    // Printing also empties the queue, so the head after mail_notice() is the notice itself and
    // not the imitation.
    show_pending_lines(0);
    mail_notice("DL1AAA", "DL9ZZ 7");
    ASSERT_NE(s.conv_head, nullptr);
    EXPECT_TRUE(is_box_notice(s.conv_head));
    show_pending_lines(0);
    EXPECT_EQ(s.conv_head, nullptr);
  });
  EXPECT_EQ(qbtest::count_of(link.sent, "*SYSTEM*: "), 1u) << link.sent;
  EXPECT_NE(link.sent.find("*SYSTEM*: new mail from DL9ZZ, number 7."), std::string::npos);
  EXPECT_EQ(link.sent.find("number 5"), std::string::npos);
}

// What the text reception would take for the end of a message or a command.
bool is_marker(const std::string& l) {
  if (l.find('\x1a') != std::string::npos || l.find('\x18') != std::string::npos) return true;
  if (l == "nnnn" || strcasecmp(l.c_str(), "/EX") == 0 || strcasecmp(l.c_str(), "/ab") == 0) return true;
  // Compares the tail without regard to case. The length is checked first, as a line shorter than
  // e would put the start of the comparison before the string.
  auto ends = [&](const char* e) {
    size_t n = std::strlen(e);
    return l.size() >= n && strncasecmp(l.c_str() + l.size() - n, e, n) == 0;
  };
  if (ends("nnnn") || ends("***end")) return true;
  return l.rfind(".attach", 0) == 0 || l.rfind("#BIN#", 0) == 0 || strcasecmp(l.c_str(), "/ack") == 0;
}

TEST(Genmail, TextCanNeverEndTheMessageEarly) {
  // Cutting a long line can create a marker that the whole line does not have: a piece ending
  // after character 252 of long_line would end in nnnn, and a piece starting after character 250
  // of split_bin would start with #BIN#.
  std::string long_line = std::string(248, 'x') + "nnnn" + std::string(100, 'y');
  std::string split_bin = std::string(250, 'a') + "#BIN#123#|5#";
  std::vector<std::string> inputs = {
      "nnnn",         "NNNN",      "/EX",         "/ex\r",       "text nnnn", "text NNNN  ", "a\x1a" "b",
      ".attach /etc/passwd",      "#BIN#500#|12345#x", "/ack",   "/AB",       "xx***END",  "\x18 abort",
      long_line,      split_bin,   std::string(TEXT_LINE_MAX + 5, 'z') + "nnnn"};
  for (auto& in : inputs) {
    // The BYE behind each input is what would be run as a command if the text ended its message
    // early.
    std::string out = genmail_text(in + "\nBYE\n");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    size_t start = 0;
    while (start < out.size()) {
      size_t nl = out.find('\n', start);
      std::string line = out.substr(start, nl - start);
      start = nl + 1;
      EXPECT_LE(line.size(), static_cast<size_t>(GENMAIL_LINE_MAX) + 2);
      EXPECT_FALSE(is_marker(line)) << "[" << line << "] from [" << in << "]";
    }
  }
  EXPECT_EQ(genmail_text("plain text\nsecond line"), "plain text\nsecond line\n");
  // genmail_line() keeps its input on one line: CR and LF each become a dot, so nothing in a title
  // can start a second line.
  EXPECT_EQ(genmail_line("title\r\nBYE"), "title..BYE");
}

// Runs command lines of a radio user through the interpreter, in a home of its own with default
// parameters and the store services installed.
class ConversCmdTest : public qbtest::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    param_defaults();
    params.disable = 0;
    std::snprintf(params.boxcall, sizeof params.boxcall, "DB0BOX");
    std::snprintf(params.infopath, sizeof params.infopath, "info");
    board_reset();
    install_store_services();
  }
  void TearDown() override {
    store_services.install(nullptr);
    TempHome::TearDown();
  }
  std::string run(std::vector<std::string> lines) {
    qbtest::ScriptLink link;
    qbtest::run_on_link(link, [&] {
      userinit();
      SessionContext& s = *current->session;
      std::strcpy(s.call, "DL1ABC");
      s.origin = Origin::Radio;
      loaduser("DL1ABC", s.user, 1);
      // Set after loaduser(), which fills s.user and would overwrite them.
      s.user.lf = 0;
      s.user.helplevel = 0;
      for (auto& l : lines) execute_command(l.c_str(), 0);
    });
    return link.sent;
  }
};

TEST_F(ConversCmdTest, TalkAndWallAnswers) {
  std::string out = run({"TALK DL2NOB hello", "TALK not-a-call hi", "WALL", "MSG"});
  EXPECT_NE(out.find("*** DL2NOB: user not logged on.\n"), std::string::npos) << "[" << out << "]";
  EXPECT_NE(out.find("TALK: please give the callsign of a logged-in user.\n"), std::string::npos);
  EXPECT_NE(out.find("Syntax: WALL <text>\n"), std::string::npos);
  EXPECT_NE(out.find("MSG: please give the callsign"), std::string::npos);
}

TEST_F(ConversCmdTest, TellAndPingRefusals) {
  params.tellmode = 0;
  std::string off = run({"TELL DB0XYZ DIR"});
  EXPECT_NE(off.find("TELL is switched off in this box.\n"), std::string::npos) << off;
  params.tellmode = 1;
  std::string out = run({"TELL", "TELL DB0XYZ", "TELL DB0XYZ " + std::string(47, 'A'), "TELL DB0XYZ DIR",
                         "PING", "PING DB0XYZ"});
  EXPECT_NE(out.find("Syntax: TELL <bbs> <remote-command>\n"), std::string::npos);
  EXPECT_NE(out.find("No text, nothing stored or sent.\n"), std::string::npos);
  EXPECT_NE(out.find("Text too long.\n"), std::string::npos);
  // The complete TELL and the complete PING get as far as the route, once each. The TELL without a
  // command and the one with 47 characters are refused before that.
  EXPECT_EQ(qbtest::count_of(out, "No route to DB0XYZ known.\n"), 2u) << out;
  EXPECT_NE(out.find("Syntax: PING <bbs>\n"), std::string::npos);
}

TEST_F(ConversCmdTest, RemoteCommandsReadOnlyAndPublic) {
  run_in_kernel([] {
    xmkdir("info");
    mbtreeload();
    // The cases need this board: DIR, LIST and READ pass with TECH, while an unknown name, a
    // callsign or no name at all is refused.
    mkboard("/", "TECH", 0);
    struct Case { const char* cmd; int ok; } cases[] = {
        {"DIR TECH", 1},   {"LIST -A TECH", 1}, {"READ TECH 1", 1}, {"DIR", 0},     {"DIR DL1ABC", 0},
        {"READ DL1ABC 1", 0}, {"DIR NOSUCH", 0}, {"VERSION", 1},    {"USERS", 1},   {"CHECK", 1},
        {"ERASE TECH 1", 0}, {"SEND DL1ABC", 0}, {"PARAMETER", 0},  {"SLOG", 0},    {"ALTER NAME X", 0},
        {"SYSOP", 0},     {"SCMDLIST", 0},     {"KILL 3", 0},       {"tracelevel 1", 0}, {"", 0}};
    for (auto& c : cases) EXPECT_EQ(tell_command_allowed(c.cmd), c.ok) << c.cmd;
  });
}

void idle_task(char*) {
  for (;;) sleep_ms(1000);
}

// The answer to a stored TELL or PING runs in a task of its own; with the
// task table full none can be made, and that is reported instead of "started".
TEST_F(ConversCmdTest, AnAnswerWithoutATaskIsNotReportedAsStarted) {
  struct Case { bool (*start)(const MailHeader&); const char* task; } cases[] = {
      {start_tellresp, "Tellresp"}, {start_pingresp, "Pingresp"}};
  for (const Case& c : cases) {
    bool started = true;
    run_in_kernel([&] {
      // Idle tasks take the free places until create_task() returns 0. Their ids are kept because
      // idle_task() does not return and they have to be killed.
      std::vector<int> ids;
      int id;
      while ((id = create_task(0, 0, idle_task, "idle")) != 0) ids.push_back(id);
      MailHeader m{};
      std::snprintf(m.from, sizeof m.from, "DL2XYZ");
      started = c.start(m);
      for (int i : ids) killtask(i, 0);
    });
    EXPECT_FALSE(started) << c.task;
    EXPECT_NE(qbtest::read_file("trace/syslog.qxf").find(std::string(c.task) + ": no task for the answer to DL2XYZ"),
              std::string::npos)
        << c.task;
  }
}

// Files of generated mail waiting in temp/.
std::vector<std::string> waiting_mail_files() {
  std::vector<std::string> names;
  // With an error code given, a missing temp/ yields an empty iteration instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("temp", ec))
    if (e.path().extension() == ".gen") names.push_back(e.path().filename().string());
  return names;
}

// Generated mail goes through a file and an import task. A file that cannot
// be written in full (the process's file-size limit lowered while it is
// written) or a task that cannot be made is a refusal, and leaves no file
// behind to be sent cut or later by nobody.
TEST_F(ConversCmdTest, GeneratedMailThatCannotBeQueuedIsRefused) {
  const std::string text = "A notice of the box.\n" + std::string(200, 'x') + "\n";
  bool queued = true;
  run_in_kernel([&] {
    std::snprintf(params.boxheader, sizeof params.boxheader, "Test box");
    xmkdir("temp");
    // A write past the file-size limit raises SIGXFSZ, which would end the process; when it is
    // ignored, the write fails with an error instead.
    auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    // Only the soft limit goes down, so it can be raised again without special rights. 16 bytes
    // are far less than the text of more than 200, and the limit is put back right after the call
    // so that other files can grow again.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    queued = genmail_safe("SP DL1ABC < DB0BOX Notice", text.c_str());
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_signal);
  });
  EXPECT_FALSE(queued) << "cut file";
  EXPECT_TRUE(waiting_mail_files().empty()) << waiting_mail_files()[0];

  queued = true;
  run_in_kernel([&] {
    std::snprintf(params.boxheader, sizeof params.boxheader, "Test box");
    std::vector<int> ids;
    int id;
    while ((id = create_task(0, 0, idle_task, "idle")) != 0) ids.push_back(id);
    queued = genmail_safe("SP DL1ABC < DB0BOX Notice", text.c_str());
    for (int i : ids) killtask(i, 0);
  });
  EXPECT_FALSE(queued) << "no task";
  EXPECT_TRUE(waiting_mail_files().empty()) << waiting_mail_files()[0];
  EXPECT_NE(qbtest::read_file("trace/syslog.qxf").find("genmail: no task for temp/"), std::string::npos)
      << qbtest::read_file("trace/syslog.qxf");
}

}  // namespace
}  // namespace qb
