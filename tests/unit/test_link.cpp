// The link adapter over loopback links: accepting connections on the box's
// calls, the login text, rounds, credit and frames, link loss, outgoing
// connects with SSID stepping, the monitor and the TNC command, shutdown.
#include <gtest/gtest.h>

#include "test_link_fixture.h"

using namespace qb;
using qbtest::LinkTest;
using qbtest::sessions;
using qbtest::wait_for;

namespace {

const std::vector<std::string> CALLS = {"DB0BOX-8", "DB0BOX-7", "DB0XYZ"};

// A station connects and the session answers its first line.
int open_session(const char* from, const char* to, const char* digis = "") {
  // The wait ends once the new session is reading, so a line written by the caller of this
  // function finds it ready. The result of wait_for is dropped: a timeout shows in the caller's
  // own checks on sessions().
  int id = loop_open(from, to, digis);
  size_t before = sessions().size();
  wait_for([&] { return sessions().size() > before && sessions().back().reading; });
  return id;
}

}  // namespace

TEST_F(LinkTest, EveryMycallAcceptsAndTheSessionKnowsItsLink) {
  loop_enable();
  run_box(CALLS, [] {
    for (const std::string& call : CALLS) {
      SCOPED_TRACE(call);
      size_t n = sessions().size();
      int id = open_session("DL1ABC", call.c_str());
      // An ASSERT inside this lambda leaves the lambda alone, not the test, so control still goes
      // back to run_box.
      ASSERT_EQ(sessions().size(), n + 1);
      const qbtest::SessionRecord& r = sessions().back();
      EXPECT_EQ(loop_state(id), LS_CONNECTED);
      EXPECT_EQ(r.parameter, "DL1ABC");
      EXPECT_EQ(r.mycall, call);
      EXPECT_EQ(r.localcall, call);
      EXPECT_EQ(r.origin, Origin::Radio);
      EXPECT_EQ(r.peer, "");
      EXPECT_EQ(link_channel_state(r.channel), CH_BOUND);
      loop_write(id, "hello\r");
      ASSERT_TRUE(wait_for([&] { return loop_peek(id) == "echo:hello\r"; })) << loop_peek(id);
    }
    // A call that is not one of the box's is never taken.
    int other = loop_open("DL1ABC", "DB0ELSE");
    // That nothing happens cannot be waited for, so the box gets a fixed time in which it could
    // have taken the call.
    sleep_ms(300);
    EXPECT_EQ(loop_state(other), LS_SETUP);
  });
}

TEST_F(LinkTest, LoginTextNamesLastAndFirstDigipeater) {
  loop_enable();
  run_box(CALLS, [] {
    struct Case {
      const char* digis;
      const char* text;
      const char* uplink;
      const char* digi;
    } cases[] = {
        {"", "DL1ABC", "", ""},
        {"DB0AAA", "DL1ABC DB0AAA DB0AAA", "DB0AAA", "DB0AAA"},
        {"DB0AAA DB0BBB-2 DB0CCC", "DL1ABC DB0CCC DB0AAA", "DB0CCC", "DB0AAA"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.digis);
      // The text is the caller, then the last, then the first digipeater: for "DB0AAA DB0BBB-2
      // DB0CCC" the uplink is DB0CCC and the digi DB0AAA, and DB0BBB-2 is left out. A single
      // digipeater is both and appears twice.
      open_session("dl1abc", "DB0BOX-8", c.digis);
      const qbtest::SessionRecord& r = sessions().back();
      EXPECT_EQ(r.parameter, c.text);
      EXPECT_EQ(r.uplink, c.uplink);
      EXPECT_EQ(r.digi, c.digi);
    }
  });
}

TEST_F(LinkTest, TwoConnectionsForTheSecondCallAreServedInOneRound) {
  loop_enable();
  // The last argument false leaves the daemon's work to the body, which calls init_tnc,
  // logind_round and logind_stop_links itself. That makes it certain that one round, not several,
  // took both links.
  run_box(
      {"DB0BOX-8", "DB0BOX-7"},
      [] {
        ASSERT_EQ(init_tnc(), LINK_DAEMON_CHANNELS);
        int a = loop_open("DL1AAA", "DB0BOX-7");
        int b = loop_open("DL1BBB", "DB0BOX-7");
        logind_round();
        EXPECT_EQ(loop_state(a), LS_CONNECTED);
        EXPECT_EQ(loop_state(b), LS_CONNECTED);
        // Channel 1 asked for the first call; the next two served the second.
        EXPECT_EQ(link_channel_state(1), CH_FREE);
        EXPECT_EQ(link_channel_state(2), CH_BOUND);
        EXPECT_EQ(link_channel_state(3), CH_BOUND);
        wait_for([] { return sessions().size() == 2; });
        ASSERT_EQ(sessions().size(), 2u);
        EXPECT_EQ(sessions()[0].parameter, "DL1AAA");
        EXPECT_EQ(sessions()[1].parameter, "DL1BBB");
        logind_stop_links();
        EXPECT_EQ(loop_state(a), LS_NOLINK);
        EXPECT_EQ(loop_state(b), LS_NOLINK);
      },
      false);
}

TEST_F(LinkTest, WithheldCreditHoldsOutputUntilGranted) {
  loop_enable();
  run_box(CALLS, [] {
    int id = open_session("DL1ABC", "DB0BOX-8");
    // Credit must be withheld before the line is written, or the echo could be out already.
    loop_withhold_credit(id, true);
    loop_write(id, "waiting\r");
    sleep_ms(600);
    EXPECT_EQ(loop_peek(id), "");
    EXPECT_EQ(loop_queued(id), "");
    loop_withhold_credit(id, false);
    EXPECT_TRUE(wait_for([&] { return loop_peek(id) == "echo:waiting\r"; })) << loop_peek(id);
  });
}

TEST_F(LinkTest, OneByteFramesMakeWholeLines) {
  loop_enable();
  run_box(CALLS, [] {
    int id = open_session("DL1ABC", "DB0BOX-8");
    loop_one_byte_frames(id, true);
    // The length 20 is given because the string contains a zero byte, which would end it early.
    // Newline and zero byte vanish on input and the carriage return alone ends the line, hence
    // "byteat" in the echo.
    loop_write(id, std::string("one byte\n\0at a time\r", 20));
    EXPECT_TRUE(wait_for([&] { return loop_peek(id) == "echo:one byteat a time\r"; })) << loop_peek(id);
  });
}

TEST_F(LinkTest, LostLinkKillsTheTaskWithoutEndingItsLine) {
  loop_enable();
  run_box(CALLS, [] {
    int id = open_session("DL1ABC", "DB0BOX-8");
    // r refers to the live record that the session task fills, so the waits below see its lines
    // change.
    const qbtest::SessionRecord& r = sessions().back();
    int channel = r.channel;
    loop_write(id, "first\r");
    ASSERT_TRUE(wait_for([&] { return r.lines.size() == 1; }));
    loop_write(id, "half a li");
    // Gives the half line time to reach the box before the link is lost; otherwise the test would
    // not cover it.
    sleep_ms(200);
    loop_close(id);
    EXPECT_TRUE(wait_for([&] { return task_table[r.task] == nullptr; }));
    // The half line was never handed over as a line.
    EXPECT_EQ(r.lines, std::vector<std::string>{"first"});
    // ended is set when a session finishes by itself, as after bye, so it must stay false for a
    // killed task.
    EXPECT_FALSE(r.ended);
    EXPECT_EQ(link_channel_state(channel), CH_FREE);
    // The channel serves the next caller.
    int next = open_session("DL2XYZ", "DB0BOX-8");
    EXPECT_EQ(loop_state(next), LS_CONNECTED);
  });
}

TEST_F(LinkTest, KilledTaskReleasesItsLink) {
  loop_enable();
  run_box(CALLS, [] {
    int id = open_session("DL1ABC", "DB0BOX-8");
    const qbtest::SessionRecord& r = sessions().back();
    int channel = r.channel;
    loop_write(id, "pending output");   // no line end: the session keeps reading
    killtask(r.task, 0);
    // No wait here: the link and the channel have to be free by the time killtask returns.
    EXPECT_EQ(loop_state(id), LS_NOLINK);
    EXPECT_EQ(link_channel_state(channel), CH_FREE);
  });
}

TEST_F(LinkTest, SessionDisconnectWaitsAndReleasesTheChannel) {
  loop_enable();
  run_box(CALLS, [] {
    int id = open_session("DL1ABC", "DB0BOX-8");
    const qbtest::SessionRecord& r = sessions().back();
    loop_write(id, "bye\r");
    ASSERT_TRUE(wait_for([&] { return r.ended; }));
    // The reply is complete although the link is down already: the disconnect had to wait for the
    // output to go out first.
    EXPECT_EQ(loop_take(id), "bye\r");
    EXPECT_EQ(loop_state(id), LS_NOLINK);
    EXPECT_EQ(link_channel_state(r.channel), CH_FREE);
  });
}

TEST_F(LinkTest, ShutdownTellsEveryUserAndEndsTheirTasks) {
  loop_enable();
  std::vector<int> ids;
  run_box(CALLS, [&] {
    ids.push_back(open_session("DL1ABC", "DB0BOX-8"));
    ids.push_back(open_session("DL2ABC", "DB0BOX-7"));
  });
  // The links are still open when the body returns. run_box then shuts the box down, so the
  // farewell can be checked only after it; the loopback keeps what a closed link received.
  for (int id : ids) {
    EXPECT_EQ(loop_take(id), "\r*SYSTEM*: Mailbox shutdown.\r");
    EXPECT_EQ(loop_state(id), LS_NOLINK);
  }
  for (const qbtest::SessionRecord& r : sessions()) EXPECT_FALSE(r.ended);
  EXPECT_NE(qbtest::read_file("trace/syslog.qxf").find("logind: stop V1.06b51 Linux (test)"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Outgoing connects

TEST_F(LinkTest, SsidStepping) {
  struct Case {
    const char* name;
    const char* own;
    // Held links block an own call towards this target. The SSID steps up by one, goes from 15 to
    // none and then to 1: from N0CALL-8 the order is 9 to 15, none, 1 to 7, so with fifteen taken
    // N0CALL-7 is left, and with sixteen the result is 0.
    std::vector<std::string> held;   // live links from these own calls to the target
    const char* dead;                // a dead link from this call
    int result;
    const char* used;                // own call of the new link
  } cases[] = {
      {"free", "N0CALL-8", {}, nullptr, 1, "N0CALL-8"},
      {"one clash", "N0CALL-8", {"N0CALL-8"}, nullptr, 1, "N0CALL-9"},
      {"two clashes", "n0call-8", {"N0CALL-8", "N0CALL-9"}, nullptr, 1, "N0CALL-10"},
      {"no ssid", "N0CALL", {"N0CALL"}, nullptr, 1, "N0CALL-1"},
      {"wrap", "N0CALL-15", {"N0CALL-15"}, nullptr, 1, "N0CALL"},
      {"after wrap", "N0CALL-15", {"N0CALL-15", "N0CALL"}, nullptr, 1, "N0CALL-1"},
      {"fifteen taken",
       "N0CALL-8",
       {"N0CALL-8", "N0CALL-9", "N0CALL-10", "N0CALL-11", "N0CALL-12", "N0CALL-13", "N0CALL-14", "N0CALL-15",
        "N0CALL", "N0CALL-1", "N0CALL-2", "N0CALL-3", "N0CALL-4", "N0CALL-5", "N0CALL-6"},
       nullptr,
       1,
       "N0CALL-7"},
      {"all sixteen taken",
       "N0CALL-8",
       {"N0CALL-8", "N0CALL-9", "N0CALL-10", "N0CALL-11", "N0CALL-12", "N0CALL-13", "N0CALL-14", "N0CALL-15",
        "N0CALL", "N0CALL-1", "N0CALL-2", "N0CALL-3", "N0CALL-4", "N0CALL-5", "N0CALL-6", "N0CALL-7"},
       nullptr,
       0,
       nullptr},
      {"dead link is released", "N0CALL-8", {}, "N0CALL-8", 1, "N0CALL-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the case with a fresh loopback, so that links held by the case before cannot block an
    // SSID.
    remove_link_drivers();
    loop_enable();
    run_box(CALLS, [&] {
      loop_station("DB0FWD");
      for (const std::string& h : c.held) loop_hold(h.c_str(), "DB0FWD");
      int dead = c.dead ? loop_hold(c.dead, "DB0FWD", false) : 0;
      EXPECT_EQ(makeconn(c.own, "db0fwd"), c.result);
      int out = loop_last_outgoing("DB0FWD");
      if (c.result) {
        ASSERT_NE(out, 0);
        EXPECT_EQ(loop_local(out), c.used);
        EXPECT_EQ(loop_state(out), LS_CONNECTED);
        ASSERT_GT(current->channel, 0);
        // CH_OWNED means connected but not yet the task's input and output; link_bindio turns it
        // into CH_BOUND.
        EXPECT_EQ(link_channel_state(current->channel), CH_OWNED);
        if (dead) {
          EXPECT_EQ(loop_state(dead), LS_NOLINK);
        }
        link_disconnect(1);
        EXPECT_EQ(current->channel, 0);
        EXPECT_EQ(loop_state(out), LS_NOLINK);
      } else {
        EXPECT_EQ(out, 0);
        EXPECT_EQ(current->channel, 0);
      }
    });
  }
}

TEST_F(LinkTest, MakeconnRefusalsAndFailure) {
  loop_enable();
  run_box(CALLS, [] {
    loop_station("DB0FWD");
    loop_station("DB0OFF", false);
    // No answer: the connect fails and leaves no channel behind.
    EXPECT_FALSE(makeconn("DB0BOX", "DB0OFF"));
    EXPECT_EQ(current->channel, 0);
    // A failed connect must give back the channel it took, or repeated tries would use up the
    // range.
    for (int j = LINK_FIRST_CHANNEL; j <= LINK_LAST_CHANNEL; ++j) EXPECT_EQ(link_channel_state(j), CH_FREE);
    // A task with a channel cannot make a second connection.
    ASSERT_TRUE(makeconn("DB0BOX", "DB0FWD DB0AAA"));
    int first = loop_last_outgoing("DB0FWD");
    EXPECT_EQ(current->channel, 2);   // outgoing links start at channel 2
    EXPECT_FALSE(makeconn("DB0BOX-3", "DB0FWD"));
    EXPECT_EQ(loop_last_outgoing("DB0FWD"), first);
    link_disconnect(1);
  });
}

// Filled by caller_task and read by the test. The -1 values mean that a step was not reached,
// which differs from 0, a connect that was tried and failed.
struct CallerResult {
  int connected = -1;
  int bound_state = -1;
  std::string localcall;
  std::vector<std::string> lines;
  int task = -1;
};
// Lives outside the task, so the lines survive when the far hang-up kills it. The test resets it
// before use.
CallerResult caller;

// The calling side: connects to one of the box's own calls, binds the link
// and talks to the session at the other end.
void caller_task(char*) {
  caller.task = current_task;
  caller.connected = makeconn("DL1OUT", "DB0BOX-7");
  if (caller.connected != 1) return;
  link_bindio();
  caller.bound_state = link_channel_state(current->channel);
  caller.localcall = link_localcall();
  char line[100];
  putf("across\n");
  // Sends the line before read_line blocks; without it both ends could wait for each other.
  flush_output();
  read_line(line, 80, 1);
  caller.lines.push_back(line);
  putf("bye\n");
  flush_output();
  // No exit condition: the task is killed inside read_line. What arrives before that is recorded,
  // so a line that was not sent would show up.
  for (;;) {
    read_line(line, 80, 1);   // the far end hangs up: this task ends here
    caller.lines.push_back(line);
  }
}

TEST_F(LinkTest, TwoSessionsOfOneBoxTalkOverALoopbackLink) {
  loop_enable();
  caller = CallerResult{};
  run_box(CALLS, [] {
    create_task(TF_JOB, 0, caller_task, "caller");
    ASSERT_TRUE(wait_for([] { return !sessions().empty() && sessions().back().ended; }));
    const qbtest::SessionRecord& far = sessions().back();
    EXPECT_EQ(far.parameter, "DL1OUT");
    EXPECT_EQ(far.mycall, "DB0BOX-7");
    EXPECT_EQ(far.lines, (std::vector<std::string>{"across", "bye"}));
    EXPECT_TRUE(wait_for([] { return !qbtest::task_named("caller"); }));
    EXPECT_EQ(caller.connected, 1);
    EXPECT_EQ(caller.bound_state, CH_BOUND);
    EXPECT_EQ(caller.localcall, "DL1OUT");
    // The answer arrived; the far end's hang-up killed the caller, which
    // never saw a line that was not sent.
    ASSERT_GE(caller.lines.size(), 1u);
    EXPECT_EQ(caller.lines[0], "echo:across");
    ASSERT_LE(caller.lines.size(), 2u);
    // Whether the reply to bye is read depends on the hang-up: the caller may be killed before or
    // after that read, so one or two lines are both right.
    if (caller.lines.size() == 2) {
      EXPECT_EQ(caller.lines[1], "bye");
    }
    for (int j = LINK_FIRST_CHANNEL; j <= LINK_LAST_CHANNEL; ++j) EXPECT_EQ(link_channel_state(j), CH_FREE);
  });
}

// ---------------------------------------------------------------------------
// UI frames, monitor, TNC command, version

TEST_F(LinkTest, SendUiBuildsTheFrame) {
  loop_enable();
  run_box(CALLS, [] {
    int id = open_session("DL1ABC", "DB0BOX-8");
    // Destination and digipeaters stand before the bar, the data after it. The source is not
    // given: the frame goes out under the call the user connected to.
    loop_write(id, "ui MAIL DB0AAA db0bbb-3|DL1ABC DL2XYZ\r");
    ASSERT_TRUE(wait_for([&] { return loop_peek(id) == "sent\r"; }));
    std::vector<FrameDescriptor> ui = loop_ui_frames();
    ASSERT_EQ(ui.size(), 1u);
    const FrameDescriptor& f = ui[0];
    EXPECT_EQ(ax_text(f.dest), "MAIL");
    ASSERT_EQ(f.digis.size(), 2u);
    EXPECT_EQ(ax_text(f.digis[0]), "DB0AAA");
    EXPECT_EQ(ax_text(f.digis[1]), "DB0BBB-3");
    EXPECT_EQ(ax_text(f.source), "DB0BOX-8");
    EXPECT_EQ(f.pid, 0xF0);
    EXPECT_EQ(f.port, 0);
    EXPECT_EQ(f.kind, FK_UI);
    EXPECT_EQ(f.data, "DL1ABC DL2XYZ");
  });
}

TEST_F(LinkTest, TncCommandAnswers) {
  loop_enable();
  run_box(CALLS, [] {
    int id = open_session("DL1ABC", "DB0BOX-8");
    struct Case {
      const char* line;
      const char* answer;
      int mode;
      // The mask has one bit per port: 3 gives 1 << 3 = 0x0008 and 15 gives 0x8000; "-" takes all
      // sixteen. Off sets mode 0 and the full mask, and the wrong commands after it expect the
      // same values, as they must change nothing. The rows therefore depend on their order.
      uint16_t mask;
    } cases[] = {
        {"tnc TRACE 3", "TRACE 0x0008\r", 3, 0x0008},
        {"tnc tr 0", "TRACE 0x0001\r", 3, 0x0001},
        {"tnc trace 15", "TRACE 0x8000\r", 3, 0x8000},
        {"tnc trace -", "TRACE 0xFFFF\r", 3, 0xFFFF},
        {"tnc trace off", "TRACE off\r", 0, 0xFFFF},
        {"tnc txdelay 30", "Syntax: tnc trace <value>\r", 0, 0xFFFF},
        {"tnc mode", "Syntax: tnc trace <value>\r", 0, 0xFFFF},
        {"tnc nonsense", "Syntax: tnc trace <value>\r", 0, 0xFFFF},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      // Empties the link first, since loop_peek returns the output piled up so far and is compared
      // whole.
      loop_take(id);
      loop_write(id, std::string(c.line) + "\r");
      ASSERT_TRUE(wait_for([&] { return loop_peek(id) == c.answer; })) << loop_peek(id);
      EXPECT_EQ(monitor_mode(), c.mode);
      EXPECT_EQ(monitor_port_mask(), c.mask);
    }
  });
}

TEST_F(LinkTest, MonitorShowsFramesWhileTraceIsOn) {
  loop_enable();
  run_box(CALLS, [] {
    int id = open_session("DL1ABC", "DB0BOX-8");
    loop_write(id, "tnc trace 0\r");
    ASSERT_TRUE(wait_for([] { return loop_monitor_active(); }));
    EXPECT_EQ(loop_monitor_mask(), 1);
    loop_take(id);
    loop_write(id, "ping\r");
    ASSERT_TRUE(wait_for([&] { return loop_peek(id) == "echo:ping\r"; }));
    // Received and transmitted I frames of the link.
    EXPECT_TRUE(wait_for([] {
      // Frames are searched for, not compared as a whole, as other traffic may stand between them.
      // R is received and T transmitted, followed by the port.
      const std::string& m = qbtest::monitor_text();
      return m.find("\nR0 DL1ABC>DB0BOX-8>I00,C,F0\nping\n\n") != std::string::npos &&
             m.find("\nT0 DB0BOX-8>DL1ABC>I00,C,F0\necho:ping\n\n") != std::string::npos;
    })) << qbtest::monitor_text();
    // A UI frame sent by the box, and a binary one heard on the port.
    loop_write(id, "ui BEACON|mail for DL1ABC\r");
    FrameDescriptor bin;
    ax_from_text("DL2XYZ", &bin.source);
    ax_from_text("QST", &bin.dest);
    bin.data = std::string(11, '\x01') + std::string(39, 'a');
    loop_inject_monitor(bin);
    EXPECT_TRUE(wait_for([] {
      const std::string& m = qbtest::monitor_text();
      return m.find("\nT0 DB0BOX-8>BEACON>UI,C,F0\nmail for DL1ABC\n") != std::string::npos &&
             m.find("\nR0 DL2XYZ>QST>UI,C,F0\n<BIN 50 Bytes>\n") != std::string::npos;
    })) << qbtest::monitor_text();
    // Trace off stops the monitor.
    loop_write(id, "tnc trace off\r");
    EXPECT_TRUE(wait_for([] { return !loop_monitor_active(); }));
  });
}

TEST(LinkMonitorFormat, FramesAsTheMonitorShowsThem) {
  // Sets the addresses, the digipeaters and the kind; the fields left alone keep the
  // FrameDescriptor defaults, which the expected texts rely on, such as port 0, command and pid
  // F0.
  auto frame = [](const char* src, const char* dst, std::vector<const char*> digis, int repeated, uint8_t kind) {
    FrameDescriptor f;
    ax_from_text(src, &f.source);
    ax_from_text(dst, &f.dest);
    for (const char* d : digis) {
      AxCall c;
      ax_from_text(d, &c);
      f.digis.push_back(c);
    }
    // Number of digipeaters that have passed the frame on; with 1 the star stands after the first,
    // DB0AAA.
    f.repeated = static_cast<uint8_t>(repeated);
    f.kind = kind;
    return f;
  };
  // Both strings are 50 bytes long and differ in the number of odd bytes, ten against eleven, to
  // hit the limit from both sides.
  std::string ten_odd = std::string(10, '\x02') + std::string(40, 'b');
  std::string eleven_odd = std::string(11, '\xF0') + std::string(39, 'b');
  struct Case {
    const char* name;
    FrameDescriptor f;
    const char* text;
  } cases[] = {
      {"I frame via digipeaters", [&] {
         FrameDescriptor f = frame("DL1ABC", "DB0BOX-8", {"DB0AAA", "DB0BBB-2"}, 1, FK_I);
         // nr comes before ns in the text, so 3 and 5 give I35. A carriage return becomes a new
         // line and the bell a #.
         f.nr = 3, f.ns = 5, f.poll = 1, f.data = "hello\rworld\a";
         return f;
       }(), "\nR0 DL1ABC/DB0AAA*/DB0BBB-2>DB0BOX-8>I35,P,F0\nhello\nworld#\n"},
      {"UI response with final, sent", [&] {
         FrameDescriptor f = frame("DB0BOX", "BEACON", {}, 0, FK_UI);
         // The poll bit reads as P in a command and F in a response; without it the letter is C or
         // R.
         f.command = 0, f.poll = 1, f.transmitted = 1, f.port = 1, f.data = "text";
         return f;
       }(), "\nT1 DB0BOX>BEACON>UI,F,F0\ntext\n"},
      {"RR response", [&] {
         FrameDescriptor f = frame("DL1ABC", "DB0BOX", {}, 0, FK_RR);
         f.command = 0, f.nr = 7;
         return f;
       }(), "\nR0 DL1ABC>DB0BOX>RR7,R\n"},
      {"RNR, REJ", [&] {
         FrameDescriptor f = frame("DL1ABC", "DB0BOX", {}, 0, FK_REJ);
         f.nr = 2;
         return f;
       }(), "\nR0 DL1ABC>DB0BOX>REJ2,C\n"},
      {"SABM with DAMA", [&] {
         FrameDescriptor f = frame("DL1ABC", "DB0BOX", {}, 0, FK_SABM);
         f.poll = 1, f.dama = 1;
         return f;
       }(), "\nR0 DL1ABC>DB0BOX>SABM,P,DAMA\n"},
      {"unknown kind", frame("DL1ABC", "DB0BOX", {}, 0, 0), "\nR0 DL1ABC>DB0BOX>??,C\n"},
      {"binary UI", [&] {
         FrameDescriptor f = frame("DL1ABC", "MAIL", {}, 0, FK_UI);
         f.data = eleven_odd;
         return f;
       }(), "\nR0 DL1ABC>MAIL>UI,C,F0\n<BIN 50 Bytes>\n"},
      {"ten odd bytes are text", [&] {
         FrameDescriptor f = frame("DL1ABC", "MAIL", {}, 0, FK_UI);
         f.data = ten_odd;
         return f;
       }(), nullptr},
      {"IP datagram", [&] {
         FrameDescriptor f = frame("DL1ABC", "DB0BOX", {}, 0, FK_I);
         // The first 40 bytes of this datagram with pid 0xCC are left out of the text and the
         // payload follows.
         f.pid = 0xCC, f.data = std::string(40, '\x45') + "payload";
         return f;
       }(), "\nR0 DL1ABC>DB0BOX>I00,C,CC <TCP/IP>\npayload\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expect = c.text ? c.text : "\nR0 DL1ABC>MAIL>UI,C,F0\n" + ten_odd + "\n";
    EXPECT_EQ(monitor_frame_text(c.f), expect);
  }
  // Control characters in a call are shown with a caret.
  FrameDescriptor f = frame("DL1ABC", "X", {}, 0, FK_DISC);
  // Byte 3 is shown as 3 + 64 = 67, the letter C, after the caret.
  f.source.b[2] = 3;
  EXPECT_EQ(monitor_frame_text(f), "\nR0 DL^CABC>X>DISC,C\n");
}

TEST(LinkCalls, TextForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"dl1abc", "DL1ABC"}, {"DL1ABC-0", "DL1ABC"}, {"DB0BOX-15", "DB0BOX-15"},
               {"DB0BOX-16", ""},    {"DB0BOX-", ""},       {"", ""},
               {"TOOLONGCALL-3", "TOOLON-3"}};
  // SSID 0 is the same as none and is dropped. One above 15 or a dash without a number makes the
  // call invalid, which gives an empty string, while a name over six letters is cut: TOOLONGCALL-3
  // gives TOOLON-3.
  for (const Case& c : cases) EXPECT_EQ(normalized_call(c.in), c.out) << c.in;
}

TEST_F(LinkTest, VersionNamesTheBackends) {
  run_box(CALLS, [] {
    // Without a driver the box still runs: the version is "-", and connects and UI frames are
    // refused. init_tnc runs again after loop_enable, and then the loopback is named.
    init_tnc();
    EXPECT_EQ(link_version(), "-\n");
    EXPECT_FALSE(makeconn("DB0BOX", "DB0FWD"));
    EXPECT_FALSE(send_ui("MAIL", "x"));
    loop_enable();
    init_tnc();
    EXPECT_EQ(link_version(), "loop\n");
  }, false);
}
