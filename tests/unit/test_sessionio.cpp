// Session input and output: paging, abort, framing, line input from link and
// file, output capture, the yes/no question, byte accounting and MONITOR.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/params.h"
#include "config/sessionio.h"
#include "core/files.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/trace.h"
#include "desktop/window.h"

namespace qb {
namespace {

// ---------------------------------------------------------------------------
// A kernel loop with one session task that runs the test body.

std::function<void()> session_body;

// A task function takes a char pointer and cannot carry a capture, so the body reaches the session
// task through the global session_body.
void session_fn(char*) { session_body(); }

// Runs as the first task and stays until the slot of the session task is empty again. It returns
// void because ASSERT_GT leaves the function with a plain return.
void first_fn(char*) {
  int id = create_task(TF_SESSION, 0, session_fn, "tester");
  ASSERT_GT(id, 0);
  // Empties the console ring as the box's "Console" task does, so that a
  // trace never waits for room whatever earlier tests left in it.
  while (task_table[id]) {
    // Takes characters until the ring answers with a negative value, so each round leaves it empty
    // before the sleep.
    while (console_ring_get() >= 0) {
    }
    sleep_ms(10);
  }
}

// Returns when the kernel loop has ended, which is why bodies may capture the locals of a test by
// reference and the checks can follow the call. An ASSERT that fails inside a body leaves just the
// body; the checks after this call still run, on the starting values of those locals.
void run_session(std::function<void()> body) {
  session_body = std::move(body);
  maintask(first_fn);
}

SessionContext* me() { return current->session; }

// A link connection of the test. Input in `input` is waiting at once; staged
// input arrives once so many frames were pushed and bytes sent (the user
// answers what he has seen). Frames are recorded at each push.
struct FakeLink : LinkDevice {
  // A stage is due when both thresholds are reached; a threshold of 0 holds from the start. {1, 0,
  // "y"} waits for the first frame, {0, 50, "y"} for 50 bytes whether pushed or not.
  struct Stage {
    size_t frames = 0;
    size_t bytes = 0;
    std::string text;
  };
  std::string input;
  // Index of the next unread byte. Input is never trimmed, so a test can append to it while
  // earlier bytes are already taken.
  size_t pos = 0;
  std::vector<Stage> staged;
  // Bytes accepted by send_bytes that no push has turned into a frame yet.
  std::string queued;
  std::vector<std::string> frames;
  // Grows when bytes are accepted, not when they are pushed, so byte thresholds can be met in the
  // middle of a frame.
  size_t sent = 0;
  // Starts at about a thousand million bytes, which no test here uses up; a test that needs a
  // blocked link sets it to 0.
  int credit_left = 1 << 30;
  int zero_credit_calls = 0;   // credit() answers 0 this many times first
  bool up = true;

  // Takes no more than the credit allows and returns what it took: with 10 left and 25 offered it
  // queues 10 and returns 10. The caller has to offer the rest again.
  int send_bytes(const uint8_t* d, int n) override {
    int k = std::min(n, credit_left);
    queued.append(reinterpret_cast<const char*>(d), static_cast<size_t>(k));
    credit_left -= k;
    sent += static_cast<size_t>(k);
    return k;
  }
  // A push with nothing queued records no frame, so the frame list shows just the pushes that
  // carried data.
  void push() override {
    if (!queued.empty()) frames.push_back(queued);
    queued.clear();
  }
  // Staged input is looked at here and nowhere else, front first, so stages arrive in their order
  // and several may come due in one call. The cast to unsigned char keeps a byte 0xff at 255,
  // apart from the -1 that means nothing is waiting.
  int receive_byte() override {
    while (!staged.empty() && frames.size() >= staged.front().frames && sent >= staged.front().bytes) {
      input += staged.front().text;
      staged.erase(staged.begin());
    }
    return pos < input.size() ? static_cast<unsigned char>(input[pos++]) : -1;
  }
  int credit() override {
    if (zero_credit_calls > 0) { --zero_credit_calls; return 0; }
    return credit_left;
  }
  bool connected() override { return up; }

  // Includes what is still queued, so a test can look at the output without a flush. Frame
  // boundaries are lost; tests of framing read the frame list instead.
  std::string all() const {
    std::string s;
    for (auto& f : frames) s += f;
    return s + queued;
  }
};

constexpr int CH = 7;

// Binds the current task to the fake link.
void bind_link(FakeLink& link) {
  current->channel = CH;
  current->input_device = current->output_device = DEV_LINK;
  register_link_device(CH, &link);
}

// Must run before the link goes out of scope, because the registration holds a pointer to that
// local object. The devices go back to none, so later output of the task no longer heads for the
// link.
void unbind_link() {
  register_link_device(CH, nullptr);
  current->channel = 0;
  current->input_device = current->output_device = DEV_NONE;
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The process id keeps test programs that run at the same time from sharing a file.
std::string temp_path(const char* name) {
  return std::string(::testing::TempDir()) + "sessionio_" + std::to_string(::getpid()) + "_" + name;
}

// Writes in binary and by length, so NUL bytes and line ends reach the file as given.
void write_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A file that cannot be opened gives "<missing>", which a comparison tells apart from an empty
// file.
std::string read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  std::string s;
  int c;
  while ((c = std::fgetc(f)) != EOF) s += static_cast<char>(c);
  std::fclose(f);
  return s;
}

// The abort notice as the current language prints it.
std::string abort_notice() {
  FakeLink link;
  bind_link(link);
  // State 1 makes check_abort print its notice with no input at all. The text is fetched by
  // running the code, so the tests do not depend on the wording of a language.
  me()->abort_state = 1;
  check_abort();
  std::string s = link.all();
  // Back to 0, as the caller goes on in the same session and its own abort would otherwise start
  // from a used state.
  me()->abort_state = 0;
  unbind_link();
  return s;
}

// ---------------------------------------------------------------------------
// Paging

struct PageCase {
  std::vector<const char*> answers;   // one per page prompt
  int prompts;
  // 45 when the listing ran to its end, 20 when the answer at the first prompt stopped it.
  int last_line;      // last line printed
  int quit_code;
  int continuous;
  bool notice;        // the abort notice follows the page prompt
};

TEST(SessionIoPaging, AnswersAtThePagePrompt) {
  const PageCase cases[] = {
      {{"\r", "\r"}, 2, 45, 0, 0, false},
      {{" \r", "\r"}, 2, 45, 0, 0, false},
      {{"c\r"}, 1, 45, 0, 1, false},
      {{"C\r"}, 1, 45, 0, 1, false},
      {{"Q\r"}, 1, 20, 1, 0, true},
      {{"q\r"}, 1, 20, 1, 0, true},
      {{"b\r"}, 1, 20, 1, 0, true},
      {{"x\r"}, 1, 20, 0, 0, true},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.answers[0]);
    std::string out, notice;
    int quit = -1, cont = -1, last = 0;
    run_session([&] {
      notice = abort_notice();
      FakeLink link;
      // Answer i waits for i + 1 frames, that is, until its own prompt was pushed. A carriage
      // return that arrived earlier would be seen by check_abort and stop the listing.
      for (size_t i = 0; i < c.answers.size(); ++i) link.staged.push_back({i + 1, 0, c.answers[i]});
      bind_link(link);
      SessionContext* s = me();
      s->user_loaded = 1;
      s->page_length = 20;
      for (int i = 1; i <= 45; ++i) {
        putf("L%d\n", i);
        // Noted before the abort check, so the line at which the listing stops is counted: the
        // stop at the first prompt gives 20.
        last = i;
        if (check_abort()) break;
      }
      flush_output();
      out = link.all();
      quit = s->quit_code;
      cont = s->continuous;
      unbind_link();
    });
    EXPECT_EQ(static_cast<int>(count_of(out, "+?>")), c.prompts) << out;
    EXPECT_EQ(last, c.last_line);
    EXPECT_EQ(quit, c.quit_code);
    EXPECT_EQ(cont, c.continuous);
    // The prompt comes with the 20th line feed, before it goes out.
    if (c.last_line == 45) {
      EXPECT_NE(out.find("L19\rL20+?>\rL21\r"), std::string::npos) << out;
      EXPECT_NE(out.find("L44\rL45\r"), std::string::npos) << out;
    }
    if (c.prompts == 2) {
      EXPECT_NE(out.find("L39\rL40+?>\rL41\r"), std::string::npos) << out;
    }
    if (c.notice) {
      EXPECT_EQ(out, [&] {
        std::string e;
        for (int i = 1; i <= 19; ++i) e += "L" + std::to_string(i) + "\r";
        return e + "L20+?>\r" + notice;
      }());
    }
  }
}

TEST(SessionIoPaging, NoPagingWithoutUserRecordOrPageLength) {
  // Each round lacks one of the two conditions: first a page length of 5 without a user record,
  // then a record with page length 0. Thirty lines would bring several prompts at a length of 5.
  for (int loaded : {0, 1}) {
    std::string out;
    run_session([&] {
      FakeLink link;
      bind_link(link);
      me()->user_loaded = loaded;
      me()->page_length = loaded ? 0 : 5;
      for (int i = 0; i < 30; ++i) putf("line\n");
      out = link.all();
      unbind_link();
    });
    EXPECT_EQ(count_of(out, "+?>"), 0u);
    EXPECT_EQ(count_of(out, "line\r"), 30u);
  }
}

// Five lines are printed after each read with a page length of 2. A prompt that took its answer
// from the script would swallow "second" or "third", and the list of lines would show the gap.
TEST(SessionIoPaging, ScriptInputIsNeverTakenByThePagePrompt) {
  std::string path = temp_path("paging.imp");
  write_file(path, "first\nsecond\nthird\n");
  std::vector<std::string> lines;
  run_session([&] {
    FILE* f = s_fopen(path.c_str(), "srb");
    ASSERT_NE(f, nullptr);
    start_file_input(f, DEV_NONE, DEV_NONE);
    me()->user_loaded = 1;
    me()->page_length = 2;
    char buf[20];
    for (int i = 0; i < 3; ++i) {
      read_line(buf, 19, 1);
      lines.push_back(buf);
      for (int k = 0; k < 5; ++k) putf("out %d\n", k);   // more than a page
    }
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "third"}));
  std::remove(path.c_str());
}

// Two lines before the input and two after make four, more than the page of 3. No prompt may
// appear, because read_line starts the line count again.
TEST(SessionIoPaging, ReadLineStartsAFreshPage) {
  std::string out;
  run_session([&] {
    FakeLink link;
    link.input = "cmd\r";
    bind_link(link);
    me()->user_loaded = 1;
    me()->page_length = 3;
    putf("a\nb\n");
    char line[81];
    read_line(line, 80, 1);
    putf("c\nd\n");   // two more lines: no prompt yet
    out = link.all();
    unbind_link();
  });
  EXPECT_EQ(out, "a\rb\rc\rd\r");
}

// ---------------------------------------------------------------------------
// Abort by carriage return

TEST(SessionIoAbort, CarriageReturnStopsAListingOnce) {
  // The thresholds put the carriage return before the first item, inside the seventh and inside
  // the forty-second.
  for (size_t after : {size_t(0), size_t(50), size_t(333)}) {
    SCOPED_TRACE(after);
    std::string out, notice;
    int items = 0, state = 0;
    run_session([&] {
      notice = abort_notice();
      FakeLink link;
      link.staged.push_back({0, after, "\r"});
      bind_link(link);
      me()->user_loaded = 1;
      for (int i = 0; i < 100; ++i) {
        putf("item %02d\n", i);
        ++items;
        if (check_abort()) break;
      }
      check_abort();   // asked again: no second notice
      state = me()->abort_state;
      out = link.all();
      unbind_link();
    });
    // The item in which the threshold is crossed is still sent whole. For 50 bytes that is 50 / 8
    // + 1 = 7 items, 56 bytes in all; for 333 it is 42 items, 336 bytes.
    size_t expect_items = after / 8 + 1;   // each item is 8 bytes
    EXPECT_EQ(static_cast<size_t>(items), expect_items);
    EXPECT_EQ(state, 2);
    ASSERT_FALSE(notice.empty());
    EXPECT_EQ(count_of(out, notice), 1u);
    // The exact size shows that nothing but the items and a single notice went out.
    EXPECT_EQ(out.size(), expect_items * 8 + notice.size());
  }
}

TEST(SessionIoAbort, NoAbortWithoutSessionOrInput) {
  int r = -1;
  run_session([&] {
    FakeLink link;
    link.input = "x";   // waiting, but not a carriage return
    bind_link(link);
    me()->user_loaded = 1;
    putf("one\n");
    r = check_abort();
    unbind_link();
  });
  EXPECT_EQ(r, 0);
}

// ---------------------------------------------------------------------------
// Packet-length framing

struct FrameCase {
  int user_loaded, user_paclen, box_paclen;
  std::vector<size_t> frames;   // for 600 characters and a final flush
};

TEST(SessionIoFraming, FramesCutAtThePacketLength) {
  // The user's length counts when a user is loaded and it is not 0; otherwise the box's length is
  // used, and with neither the 600 characters leave as one frame. Lengths above 256 are cut to
  // 256: 300 gives 256 + 256 + 88, while 255 still gives 255 + 255 + 90.
  const FrameCase cases[] = {
      {1, 0, 0, {600}},
      {0, 10, 0, {600}},
      {1, 0, 80, {80, 80, 80, 80, 80, 80, 80, 40}},
      {0, 10, 80, {80, 80, 80, 80, 80, 80, 80, 40}},
      {1, 10, 80, std::vector<size_t>(60, 10)},
      {1, 256, 0, {256, 256, 88}},
      {1, 255, 0, {255, 255, 90}},
      {1, 300, 0, {256, 256, 88}},
      {1, 0, 256, {256, 256, 88}},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.user_loaded << "/" << c.user_paclen << "/" << c.box_paclen);
    std::vector<size_t> sizes;
    int fc = -1;
    run_session([&] {
      params.paclen = static_cast<int16_t>(c.box_paclen);
      FakeLink link;
      bind_link(link);
      me()->user_loaded = c.user_loaded;
      me()->user_paclen = static_cast<uint16_t>(c.user_paclen);
      for (int i = 0; i < 600; ++i) putc_dev('x');
      flush_output();
      // Read after the flush, when no frame is open, so the counter must be back at 0.
      fc = me()->frame_count;
      for (auto& f : link.frames) sizes.push_back(f.size());
      unbind_link();
      // The parameters are global and outlast the session, so the length is put back for the tests
      // that follow.
      params.paclen = 0;
    });
    EXPECT_EQ(sizes, c.frames);
    EXPECT_EQ(fc, 0);
  }
}

TEST(SessionIoFraming, LineFeedsGoOutAsCarriageReturnsOnLinksOnly) {
  std::string link_out, file_out;
  std::string path = temp_path("lf.txt");
  run_session([&] {
    FakeLink link;
    bind_link(link);
    putf("a\r\nb\n");
    link_out = link.all();
    unbind_link();
    FILE* f = s_fopen(path.c_str(), "swb");
    ASSERT_NE(f, nullptr);
    start_output_capture(f);
    putf("a\r\nb\n");
    // Ends the capture and closes its file, so that the text can be read back after the session.
    char line[10];
    read_line(line, 9, 1);
  });
  EXPECT_EQ(link_out, "a\rb\r");
  EXPECT_EQ(read_file(path), "a\nb\n");
  std::remove(path.c_str());
}

TEST(SessionIoFraming, WaitsForSendCredit) {
  std::string out;
  run_session([&] {
    FakeLink link;
    // The first three questions about credit are answered with 0. The sender has to ask again and
    // deliver "hello" complete rather than drop it.
    link.zero_credit_calls = 3;
    bind_link(link);
    putf("hello");
    flush_output();
    out = link.all();
    unbind_link();
  });
  EXPECT_EQ(out, "hello");
}

TEST(SessionIoFraming, OutputReadyByDevice) {
  int none = -1, file = -1, link_up = -1, link_nocredit = -1, link_down = -1;
  run_session([&] {
    none = output_ready();
    current->output_device = DEV_FILE;
    file = output_ready();
    FakeLink link;
    bind_link(link);
    link_up = output_ready();
    link.credit_left = 0;
    link_nocredit = output_ready();
    // Credit is restored before the link goes down, so the last answer depends on the lost
    // connection alone.
    link.credit_left = 10;
    link.up = false;
    link_down = output_ready();
    unbind_link();
  });
  EXPECT_EQ(none, 0);
  EXPECT_EQ(file, 1);
  EXPECT_EQ(link_up, 1);
  EXPECT_EQ(link_nocredit, 0);
  EXPECT_EQ(link_down, 0);
}

// ---------------------------------------------------------------------------
// Link line input

struct LineCase {
  const char* input;
  // The size is the limit in characters. A negative value also lets a semicolon end a line,
  // provided strip is set.
  int maxlen;
  // With 1 the line end is removed; with 0 the line ends in a line feed, whatever the link sent.
  int strip;
  std::vector<std::string> lines;
};

TEST(SessionIoLinkInput, LineReaderRules) {
  // Line feeds and NUL bytes are dropped and a carriage return ends the line. A line that reaches
  // the limit is handed out at once and the rest follows in the next read. A carriage return right
  // after a full line belongs to it: "abc\rx\r" with limit 3 gives "abc" and "x", with no empty
  // line between.
  const LineCase cases[] = {
      {"abc\r", 80, 1, {"abc"}},
      {"abc\r", 80, 0, {"abc\n"}},
      {"a\nb\0c\r", 80, 1, {"abc"}},
      {"\n\rx\r", 80, 1, {"", "x"}},
      {"one;two\r", -80, 1, {"one", "two"}},
      {"one;two\r", 80, 1, {"one;two"}},
      {"one;two\r", -80, 0, {"one;two\n"}},
      {"abcdef\r", 3, 1, {"abc", "def"}},
      {"abc\rx\r", 3, 1, {"abc", "x"}},
      {"abcdefg\r", 3, 1, {"abc", "def", "g"}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.input);
    std::vector<std::string> got;
    uint32_t rx = 0, expect_rx = 0;
    run_session([&] {
      FakeLink link;
      // Strings with NUL: count up to the final carriage return.
      size_t len = 0;
      while (c.input[len] != '\r' || c.input[len + 1] != 0) ++len;
      // The length is passed on, as a plain assignment from the pointer would stop at the NUL
      // inside one of the cases.
      link.input.assign(c.input, len + 1);
      bind_link(link);
      me()->bytes_rx = 0;
      for (size_t i = 0; i < c.lines.size(); ++i) {
        char buf[100];
        read_line(buf, c.maxlen, c.strip);
        got.push_back(buf);
        // The count follows the returned text plus one, not the bytes on the link: "abc" counts 4,
        // and "abc\n" from the same four input bytes counts 5.
        expect_rx += static_cast<uint32_t>(std::strlen(buf) + 1);
      }
      rx = me()->bytes_rx;
      unbind_link();
    });
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(rx, expect_rx);
  }
}

TEST(SessionIoLinkInput, PendingFrameIsSentBeforeWaiting) {
  std::vector<std::string> frames;
  std::string line;
  run_session([&] {
    FakeLink link;
    link.staged.push_back({1, 0, "answer\r"});   // the user answers what he sees
    bind_link(link);
    // The test does not flush here. If read_line did not send the prompt before waiting, the
    // staged answer would never come due.
    putf("prompt> ");
    char buf[81];
    read_line(buf, 80, 1);
    line = buf;
    frames = link.frames;
    unbind_link();
  });
  EXPECT_EQ(line, "answer");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], "prompt> ");
}

TEST(SessionIoLinkInput, InputWaitingAndGetChar) {
  std::vector<int> waits, chars;
  uint32_t rx = 0;
  run_session([&] {
    FakeLink link;
    bind_link(link);
    me()->bytes_rx = 0;
    // The answers are 0 for nothing, 13 for a carriage return and 1 for another character. Asking
    // does not take the character, so the second question about the carriage return gives 13
    // again.
    waits.push_back(input_waiting());   // nothing
    link.input = "\rab";
    waits.push_back(input_waiting());   // carriage return next
    waits.push_back(input_waiting());   // still the same, not taken
    chars.push_back(get_char());
    waits.push_back(input_waiting());
    chars.push_back(get_char());
    chars.push_back(get_char());
    // Three characters were taken by get_char and the questions in between added nothing. The
    // count is read before the flushes, which are not part of this check.
    rx = me()->bytes_rx;
    flush_input();
    // Unread input is placed on the link before the second flush, so the final 0 shows that
    // flush_input really discards it.
    link.input += "xyz";
    flush_input();
    waits.push_back(input_waiting());
    unbind_link();
  });
  EXPECT_EQ(waits, (std::vector<int>{0, 13, 13, 1, 0}));
  EXPECT_EQ(chars, (std::vector<int>{'\r', 'a', 'b'}));
  EXPECT_EQ(rx, 3u);
}

TEST(SessionIoLinkInput, LostLinkGivesEmptyLines) {
  std::string line = "unset";
  run_session([&] {
    FakeLink link;
    link.up = false;
    bind_link(link);
    char buf[20];
    read_line(buf, 19, 1);
    line = buf;
    unbind_link();
  });
  EXPECT_EQ(line, "");
}

// ---------------------------------------------------------------------------
// Devices none and window

TEST(SessionIoDevices, NoneDiscardsButCountsAndReadsNothing) {
  // The expected 5 is the four characters of "abc\n" plus the zero byte; the carriage return adds
  // nothing.
  uint32_t tx = 0;
  int waiting = -1, ch = -1;
  std::string line = "unset";
  run_session([&] {
    me()->bytes_tx = 0;
    putf("abc\n");
    put_char('\r');   // dropped, not counted
    putc_dev(0);
    tx = me()->bytes_tx;
    // Without a device input counts as waiting, get_char gives 0 and a line is empty, so a reader
    // gets an answer at once instead of waiting for input that cannot come.
    waiting = input_waiting();
    ch = get_char();
    char buf[10];
    read_line(buf, 9, 1);
    line = buf;
  });
  EXPECT_EQ(tx, 5u);
  EXPECT_EQ(waiting, 1);
  EXPECT_EQ(ch, 0);
  EXPECT_EQ(line, "");
}

TEST(SessionIoDevices, WindowKeysFromTheKeyRing) {
  int waiting0 = -1, waiting1 = -1, ch = -1;
  run_session([&] {
    current->input_device = DEV_WINDOW;
    waiting0 = input_waiting();
    // The character sits in the low byte of the key word. Both calls must give it without the high
    // byte: 0x256b is read as 0x6b, 'k'. Unlike on a link, input_waiting answers with the
    // character itself.
    put_key(current_task, static_cast<uint16_t>('k' | (0x25 << 8)));
    waiting1 = input_waiting();
    ch = get_char();
    current->input_device = DEV_NONE;
  });
  EXPECT_EQ(waiting0, 0);
  EXPECT_EQ(waiting1, 'k');
  EXPECT_EQ(ch, 'k');
}

TEST(SessionIoDevices, WindowOutputAndLineInput) {
  std::string ring, line, line2;
  int lf_kept = -1;
  run_session([&] {
    screen_init_memory(80, 25);
    window_hooks_install();   // window output goes through the desktop service
    current->window = window_create_for_task(current_task, TF_WINDOW);
    ASSERT_NE(current->window, nullptr);
    preparewin_at(0, 1, 79, 20, win_redraw, "tester", 1000);
    current->input_device = current->output_device = DEV_WINDOW;
    putf("hi\r\nthere\n");   // line feeds stay line feeds in a window
    flush_output();
    Window* w = current->window;
    // The few characters written fit from the start of the ring to the write position, so no wrap
    // has to be handled.
    ring.assign(w->ring, w->write_pos);
    for (char c : std::string("ab")) put_key(current_task, static_cast<uint16_t>(c));
    // The keys and the closing return are in the ring before read_line is called, so the read
    // finds a complete line.
    put_key(current_task, static_cast<uint16_t>(13 | (0x1C << 8)));
    char buf[21];
    read_line(buf, 20, 1);
    line = buf;
    put_key(current_task, static_cast<uint16_t>('z'));
    put_key(current_task, static_cast<uint16_t>(13 | (0x1C << 8)));
    read_line(buf, 20, 0);
    line2 = buf;
    lf_kept = line2 == "z\n";
    // The devices are detached before the window is closed, so no output can head for a window
    // that is gone. The desktop service is taken out last, since closing the window may need it
    // and later tests start without it.
    current->input_device = current->output_device = DEV_NONE;
    window_close(current->window);
    current->window = nullptr;
    kernel_desktop.install(nullptr);
  });
  EXPECT_EQ(ring, "hi\nthere\n");
  EXPECT_EQ(line, "ab");
  EXPECT_EQ(lf_kept, 1) << line2;
}

// ---------------------------------------------------------------------------
// File input (import scripts) and output capture

// Empty lines: skipped where commands are read (strip), kept in a text.
TEST(SessionIoFiles, ImportScriptSkipsEmptyCommandLinesAndReturnsToSavedDevice) {
  std::string path = temp_path("script.imp");
  write_file(path, "cmd1\n\n\r\ncmd2\r\n\ncmd3");
  for (int strip : {1, 0}) {
    std::vector<std::string> lines;
    int input_after = -1, file_left = 1;
    run_session([&] {
      FakeLink link;
      bind_link(link);
      FILE* f = s_fopen(path.c_str(), "srb");
      ASSERT_NE(f, nullptr);
      start_file_input(f, -1, DEV_NONE);
      // The script holds three commands and three empty lines. One read more than there are lines
      // reaches the end of the file: 3 + 1 with strip, 6 + 1 without. That last read gives an
      // empty string and switches the input back.
      for (int i = 0; i < (strip ? 4 : 7); ++i) {
        char buf[81];
        read_line(buf, 80, strip);
        lines.push_back(buf);
      }
      // The script was started with -1 as the device to return to, which stands for the one in use
      // before, here the link.
      input_after = current->input_device;
      file_left = me()->input_file != nullptr;
      unbind_link();
    });
    if (strip) {
      EXPECT_EQ(lines, (std::vector<std::string>{"cmd1", "cmd2", "cmd3", ""}));
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{"cmd1\n", "\n", "\n", "cmd2\n", "\n", "cmd3", ""}));
    }
    EXPECT_EQ(input_after, DEV_LINK);
    EXPECT_EQ(file_left, 0);
  }
  std::remove(path.c_str());
}

TEST(SessionIoFiles, BackgroundImportEndsWithInputNone) {
  std::string path = temp_path("bg.imp");
  write_file(path, "only\n");
  std::vector<std::string> lines;
  int input_after = -1;
  run_session([&] {
    FILE* f = s_fopen(path.c_str(), "srt");
    ASSERT_NE(f, nullptr);
    // The device to return to is given as none, so reads after the end of the script keep giving
    // empty lines and do not wait.
    start_file_input(f, DEV_NONE, DEV_NONE);
    for (int i = 0; i < 3; ++i) {
      char buf[81];
      read_line(buf, 80, 1);
      lines.push_back(buf);
    }
    input_after = current->input_device;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"only", "", ""}));
  EXPECT_EQ(input_after, DEV_NONE);
  std::remove(path.c_str());
}

TEST(SessionIoFiles, LongScriptLinesAreSplit) {
  std::string path = temp_path("long.imp");
  write_file(path, "abcdefghij\n");
  std::vector<std::string> lines;
  run_session([&] {
    FILE* f = s_fopen(path.c_str(), "srb");
    ASSERT_NE(f, nullptr);
    start_file_input(f, DEV_NONE, DEV_NONE);
    for (int i = 0; i < 4; ++i) {
      char buf[10];
      // Unlike the link reader, where a limit of 3 gives three characters, the file reader keeps
      // one place of its limit back: 5 gives "abcd", "efgh" and "ij".
      read_line(buf, 5, 1);   // at most 4 characters a read
      lines.push_back(buf);
    }
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"abcd", "efgh", "ij", ""}));
  std::remove(path.c_str());
}

TEST(SessionIoFiles, GetCharFromFileEndsWithMinusOne) {
  std::string path = temp_path("chars.bin");
  write_file(path, std::string("a\0\xff", 3));
  std::vector<int> got;
  run_session([&] {
    FILE* f = s_fopen(path.c_str(), "srb");
    ASSERT_NE(f, nullptr);
    start_file_input(f, DEV_NONE, -1);
    // The byte 0xff has to come back as 255, distinct from the -1 at the end of the file, and -1
    // must repeat when asked again.
    for (int i = 0; i < 5; ++i) got.push_back(get_char());
    // The stream is closed, its pointer cleared and the device reset together, so the session does
    // not end with a pointer to a closed file.
    s_fclose(me()->input_file);
    me()->input_file = nullptr;
    current->input_device = DEV_NONE;
  });
  EXPECT_EQ(got, (std::vector<int>{'a', 0, 0xff, -1, -1}));
  std::remove(path.c_str());
}

TEST(SessionIoFiles, OutputCaptureEndsAtTheNextLineInput) {
  std::string path = temp_path("capture.txt");
  std::string link_out;
  int in_dev = -1, out_dev = -1, cont = -1, open_after = 1;
  uint32_t tx = 0;
  run_session([&] {
    FakeLink link;
    link.input = "next\r";
    bind_link(link);
    me()->user_loaded = 1;
    // Short enough that three lines would bring a prompt, if the capture did not switch the
    // session to continuous output.
    me()->page_length = 2;   // a capture never pages
    me()->bytes_tx = 0;
    FILE* f = s_fopen(path.c_str(), "swt");
    ASSERT_NE(f, nullptr);
    start_output_capture(f);
    cont = me()->continuous;
    putf("one\ntwo\nthree\n%s", "end");
    // Line ends count as one character here, whatever the file gets: 4 + 4 + 6 + 3 = 17.
    tx = me()->bytes_tx;
    char buf[20];
    read_line(buf, 19, 1);   // ends the capture; reads nothing
    EXPECT_STREQ(buf, "");
    in_dev = current->input_device;
    out_dev = current->output_device;
    open_after = me()->output_file != nullptr;
    putf("back\n");
    // The read that ended the capture left the link input untouched, so "next" is still there for
    // this one.
    read_line(buf, 19, 1);
    EXPECT_STREQ(buf, "next");
    link_out = link.all();
    unbind_link();
  });
  EXPECT_EQ(cont, 1);
  EXPECT_EQ(tx, 17u);
  EXPECT_EQ(in_dev, DEV_LINK);
  EXPECT_EQ(out_dev, DEV_LINK);
  EXPECT_EQ(open_after, 0);
  std::string text = read_file(path);
  // The stream is a text stream: its line ends are the box's file line ends.
  EXPECT_TRUE(text == "one\ntwo\nthree\nend" || text == "one\r\ntwo\r\nthree\r\nend") << text;
  EXPECT_EQ(link_out, "back\r");
  std::remove(path.c_str());
}

TEST(SessionIoFiles, CaptureInsideAnImportReturnsToTheScript) {
  std::string script = temp_path("nested.imp"), cap = temp_path("nested.txt");
  write_file(script, "first\nsecond\n");
  std::vector<std::string> lines;
  run_session([&] {
    FILE* f = s_fopen(script.c_str(), "srb");
    ASSERT_NE(f, nullptr);
    start_file_input(f, DEV_NONE, DEV_NONE);
    char buf[20];
    read_line(buf, 19, 1);
    lines.push_back(buf);
    FILE* o = s_fopen(cap.c_str(), "swb");
    ASSERT_NE(o, nullptr);
    start_output_capture(o);
    putf("captured\n");
    // Gives an empty line and takes nothing from the script. Input then returns to the file, not
    // to a terminal, and "second" follows on the next read.
    read_line(buf, 19, 1);   // ends the capture
    lines.push_back(buf);
    read_line(buf, 19, 1);   // the script goes on
    lines.push_back(buf);
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "second"}));
  EXPECT_EQ(read_file(cap), "captured\n");
  std::remove(script.c_str());
  std::remove(cap.c_str());
}

// ---------------------------------------------------------------------------
// The yes/no question and raw text

TEST(SessionIoAsk, YesNoAnswers) {
  // The first character decides, so "yes" counts as y. A leading space, an empty line or another
  // letter is no answer and gives -1, which callers can tell from the 0 of a no.
  const std::pair<const char*, int> cases[] = {
      {"y\r", 1}, {"Y\r", 1}, {"J\r", 1}, {"o\r", 1}, {"yes\r", 1},
      {"n\r", 0}, {"N\r", 0}, {"x\r", -1}, {"\r", -1}, {" y\r", -1},
  };
  for (auto& [answer_text, expect] : cases) {
    const char* answer = answer_text;   // a plain variable: lambdas may not capture a binding
    SCOPED_TRACE(answer);
    int r = -2;
    std::string out;
    run_session([&] {
      FakeLink link;
      link.input = answer;
      bind_link(link);
      r = ask_yes_no("Erase it");
      out = link.all();
      unbind_link();
    });
    EXPECT_EQ(r, expect);
    EXPECT_NE(out.find("Erase it"), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\r');   // a line feed follows the answer
  }
}

TEST(SessionIoAsk, UserTextIsNeverAFormat) {
  std::string out, raw;
  run_session([&] {
    FakeLink link;
    link.input = "n\r";
    bind_link(link);
    // Taken as a format, this text would read arguments that were never passed, and %n would write
    // through one of them. The output must hold it letter for letter.
    ask_yes_no("100%s %n %d");
    out = link.all();
    // The recorded output of the question is cleared, so the second check sees just the raw text.
    link.frames.clear();
    link.queued.clear();
    puts_text("%s%s%n%%");
    raw = link.all();
    unbind_link();
  });
  EXPECT_NE(out.find("100%s %n %d"), std::string::npos) << out;
  EXPECT_EQ(raw, "%s%s%n%%");
}

TEST(SessionIoPutf, LongOutputIsCutAndTheTaskGoesOn) {
  std::string out, raw, trace;
  bool went_on = false;
  run_session([&] {
    FakeLink link;
    bind_link(link);
    putf("%s", std::string(300, 'a').c_str());
    // Fetched right after the long output, before another trace line can take its place.
    trace = last_trace_line();
    went_on = true;
    out = link.all();
    link.frames.clear();
    link.queued.clear();
    puts_text(std::string(600, 'b').c_str());   // no limit for raw text
    raw = link.all();
    unbind_link();
  });
  EXPECT_TRUE(went_on);
  // The first PUTF_LIMIT characters are sent and the rest of the 300 is dropped, with a trace line
  // that tells of it.
  EXPECT_EQ(out, std::string(PUTF_LIMIT, 'a'));
  EXPECT_NE(trace.find("long"), std::string::npos) << trace;
  EXPECT_EQ(raw, std::string(600, 'b'));
}

TEST(SessionIoPutf, ExactLimitIsNotTraced) {
  std::string out;
  std::string before, after;
  run_session([&] {
    FakeLink link;
    bind_link(link);
    // Puts a known line last in the trace. If output of exactly the limit were traced as too long,
    // the line read afterwards would differ.
    emit_trace(0, "test", "marker");
    before = last_trace_line();
    putf("%s", std::string(PUTF_LIMIT, 'z').c_str());
    after = last_trace_line();
    out = link.all();
    unbind_link();
  });
  EXPECT_EQ(out.size(), static_cast<size_t>(PUTF_LIMIT));
  EXPECT_EQ(before, after);
}

// ---------------------------------------------------------------------------
// Byte accounting

TEST(SessionIoBytes, SentAndReceivedCounts) {
  uint32_t tx = 0, rx = 0;
  run_session([&] {
    FakeLink link;
    link.input = "hello\rq\r";
    bind_link(link);
    me()->bytes_tx = me()->bytes_rx = 0;
    putf("ab\r\n");          // carriage return dropped: 3 characters
    putc_dev(0x00);          // binary byte
    char buf[20];
    read_line(buf, 19, 1);   // 5 + 1
    get_char();              // 1
    get_char();              // the carriage return, 1
    tx = me()->bytes_tx;
    rx = me()->bytes_rx;
    unbind_link();
  });
  EXPECT_EQ(tx, 4u);
  EXPECT_EQ(rx, 8u);
}

// ---------------------------------------------------------------------------
// Monitor copies

uint32_t letters(const char* s) {
  uint32_t m = 0;
  // Sets one bit for each capital letter, counted from A as bit 0: "O" gives bit 14, and an empty
  // string gives 0, which suppresses nothing.
  for (; *s; ++s) m |= 1u << (*s - 'A');
  return m;
}

TEST(SessionIoMonitor, LettersSuppressCopies) {
  struct Case {
    const char* mode;
    int activity;
    bool input;
    bool copied;
  };
  const Case cases[] = {
      {"", 0, false, true},  {"", 0, true, true},   {"O", 0, false, false}, {"O", 0, true, true},
      {"I", 0, true, false}, {"I", 0, false, true}, {"R", 3, false, false}, {"R", 7, true, false},
      {"R", 14, false, false}, {"R", 5, false, true}, {"S", 5, false, false}, {"S", 10, false, false},
      {"S", 13, true, false}, {"S", 3, false, true}, {"D", 16, false, false}, {"D", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.activity << " " << c.input);
    int head = -1;
    run_session([&] {
      MonitorBuffer m;
      m.mode = letters(c.mode);
      current->monitor = &m;
      me()->activity_code = c.activity;
      monitor_copy(current, 'q', c.input);
      head = m.head;
      // The buffer is a local of this body, so the task must let go of it before the body ends.
      current->monitor = nullptr;
      me()->activity_code = 0;
    });
    EXPECT_EQ(head, c.copied ? 1 : 0);
  }
}

TEST(SessionIoMonitor, InputAndOutputReachTheRing) {
  std::string ring;
  run_session([&] {
    FakeLink link;
    link.input = "in\r";
    bind_link(link);
    MonitorBuffer m;
    current->monitor = &m;
    putf("out\n");
    char buf[10];
    read_line(buf, 9, 1);
    // Walks from the oldest character to the write position and wraps at the ring size of 2048.
    // Output stands there as the link got it, with a carriage return, while the input line ends in
    // a line feed.
    for (int i = m.tail; i != m.head; i = (i + 1) % 2048) ring += m.ring[i];
    current->monitor = nullptr;
    unbind_link();
  });
  EXPECT_EQ(ring, "out\rin\n");
}

TEST(SessionIoMonitor, FullRingSetsTheOverflowMark) {
  int overflow = 0, head = -1;
  run_session([&] {
    MonitorBuffer m;
    m.tail = 0;
    // The next position would be (2047 + 1) % 2048 = 0, which is the tail. One place stays unused
    // so that a full ring differs from an empty one. The new character is dropped, the head stays
    // and the mark is set.
    m.head = 2047;   // full
    current->monitor = &m;
    monitor_copy(current, 'z', false);
    overflow = m.overflow;
    head = m.head;
    current->monitor = nullptr;
  });
  EXPECT_EQ(overflow, 1);
  EXPECT_EQ(head, 2047);
}

// Read by the target task while it runs, so it has to be set before that task is created.
std::string target_text;

// Prints three lines and then text without a line end. The pauses give the watcher time to attach,
// to follow the lines and to fetch the last text before the task ends.
void target_fn(char*) {
  sleep_ms(300);   // time for the watcher to attach
  for (int i = 0; i < 3; ++i) {
    putf("%s %d\n", target_text.c_str(), i);
    sleep_ms(100);
  }
  putf("no line end");
  sleep_ms(600);
}

TEST(SessionIoMonitor, RefusesOwnEmptyAndBusyTasks) {
  std::string out;
  int own = -1, empty = -1, busy = -1;
  run_session([&] {
    FakeLink link;
    bind_link(link);
    own = monitor(current_task, 0);
    empty = monitor(MAX_TASKS - 1, 0);
    // Slot 0 holds first_fn, which waits for this session to end, so the task is sure to exist
    // while its monitor field is borrowed.
    int other = 0;   // the first task
    MonitorBuffer m;
    task_table[other]->monitor = &m;
    busy = monitor(other, 0);
    task_table[other]->monitor = nullptr;
    out = link.all();
    unbind_link();
  });
  EXPECT_EQ(own, 0);
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(out, "monitor: invalid task-id.\rmonitor: invalid task-id.\rmonitor: task monitor busy.\r");
}

TEST(SessionIoMonitor, WatchesUntilTheTaskDies) {
  std::string out;
  int r = -1, id = -1;
  target_text = "watched";
  run_session([&] {
    FakeLink link;
    bind_link(link);
    id = create_task(TF_SESSION, 0, target_fn, "target");
    ASSERT_GT(id, 0);
    r = monitor(id, 0);
    out = link.all();
    unbind_link();
  });
  EXPECT_EQ(r, 1);
  // The last text of the target has no line end, so the watcher must add one before its closing
  // message to keep that message on a line of its own.
  std::string expect = "monitor: task " + std::to_string(id) +
                       " (target):\rwatched 0\rwatched 1\rwatched 2\rno line end\r"
                       "monitor: server task died.\r";
  EXPECT_EQ(out, expect);
}

TEST(SessionIoMonitor, StopsOnInputAndDetaches) {
  std::string out;
  int r = -1;
  bool detached = false, alive = false;
  target_text = "busy";
  run_session([&] {
    FakeLink link;
    // With a one-digit task number the header takes 27 bytes and "busy 0\r" 7 more, so the
    // threshold of 30 is crossed in the first watched line.
    link.staged.push_back({0, 30, "\r"});   // after the header and a line
    bind_link(link);
    int id = create_task(TF_SESSION, 0, target_fn, "target2");
    ASSERT_GT(id, 0);
    r = monitor(id, 0);
    // Looked at as soon as monitor returns, while the target still has output or its final pause
    // ahead. The slot is tested first because an ended task leaves it null.
    alive = task_table[id] != nullptr;
    detached = alive && task_table[id]->monitor == nullptr;
    out = link.all();
    unbind_link();
    while (task_table[id]) sleep_ms(50);
  });
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(alive);
  EXPECT_TRUE(detached);
  EXPECT_EQ(out.find("monitor: server task died."), std::string::npos) << out;
}

}  // namespace
}  // namespace qb
