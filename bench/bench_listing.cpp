// DIR NEWS over 500 boards holding 100,000 messages (the newest-message
// times let the scan open only boards with something new), and reading
// message n of a board of 5,000 messages (its index line found by position
// and by the binary search on the file name).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/params.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "store/board.h"
#include "store/index.h"
#include "store/listing.h"
#include "store/mailfile.h"
#include "store/reading.h"
#include "store/safefile.h"

namespace {

// Task functions receive only a char*, so the benchmark state and the function to measure reach
// them through these globals. Both must be set before maintask starts.
benchmark::State* bench_state = nullptr;
void (*bench_body)() = nullptr;
std::string home;

void enter_home(const char* tag) {
  char tmpl[] = "/tmp/qbbench.XXXXXX";
  home = mkdtemp(tmpl);
  if (chdir(home.c_str())) {
  }
  mkdir("trace", 0755);
  mkdir("info", 0755);
  (void)tag;
}

void leave_home() {
  if (chdir("/tmp")) {
  }
  std::string cmd = "rm -rf '" + home + "'";
  if (system(cmd.c_str())) {
  }
}

void set_params() {
  snprintf(qb::params.infopath, sizeof qb::params.infopath, "info");
  snprintf(qb::params.userpath, sizeof qb::params.userpath, "user");
  snprintf(qb::params.boxcall, sizeof qb::params.boxcall, "DB0BOX");
  qb::params.tracelevel = 1;
}

// The parse fills the header from a send line first, and the assignments after it then set the
// remaining fields, so their order must stay. The name becomes the file name and also part of the
// title.
qb::IndexLine line_for(const char* board, const char* name) {
  qb::MailHeader m;
  qb::mbsend_parse_into(m, "X < DL1ABC @ WW $B1", 1);
  m.type = 'B';
  m.lifetime = 30;
  m.lines = 10;
  m.size = 500;
  snprintf(m.title, sizeof m.title, "Bulletin %s", name);
  snprintf(m.filename, sizeof m.filename, "%s", name);
  return qb::make_index_line(m, board);
}

// count boards of per lines each; the messages are one minute apart, all
// older than a day, except `fresh` boards whose last message is new.
void write_boards(int count, int per, int fresh) {
  // 100,000 messages one minute apart cover about 69 days, so with a start 400 days back even the
  // last of them is some 330 days old.
  int64_t base = qb::utcnow() - 400 * 86400;
  // Runs on across the boards, so no two of the old messages share a time, and within a board the
  // times rise from line to line.
  long serial = 0;
  for (int b = 0; b < count; b++) {
    char name[9];
    snprintf(name, sizeof name, "B%03d", b);
    std::string dir = std::string("info/") + name;
    // The directory name is lower case, while the board name and the file names in the index lines
    // are upper case.
    for (char& c : dir) c = char(tolower(static_cast<unsigned char>(c)));
    mkdir(dir.c_str(), 0755);
    std::string data;
    data.reserve(size_t(per) * qb::INDEX_LINE);
    for (int i = 0; i < per; i++) {
      int64_t t = base + (serial++) * 60;
      // The last message of board b is 600 - b seconds old, thus 600 to 596 seconds for five
      // boards. That is within the hour which the DIR NEWS benchmarks look back.
      if (b < fresh && i == per - 1) t = qb::utcnow() - 600 + b;
      std::string code = qb::timecode(t);
      for (char& c : code) c = char(toupper(static_cast<unsigned char>(c)));
      qb::IndexLine l = line_for(name, code.c_str());
      data.append(reinterpret_cast<char*>(l.b), qb::INDEX_LINE);
    }
    FILE* f = fopen((dir + "/list.qxf").c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  qb::readtree("info");
}

// Sets the call, the login mark and the default options directly instead of going through a login.
// The body then runs inside this task, so qb::current->session is the session that the commands
// receive.
void session_fn(char*) {
  qb::SessionContext* s = qb::current->session;
  snprintf(s->call, sizeof s->call, "DL9ME");
  s->logged_in = 1;
  s->opt_defaults[qb::OK_IDIR] = qb::opt_bit('A') | qb::opt_bit('W');
  s->opt_defaults[qb::OK_IREAD] = qb::opt_bit('W');
  bench_body();
}

void first_fn(char*) {
  set_params();
  int id = qb::create_task(qb::TF_SESSION, 0, session_fn, "bench");
  // The console ring is emptied as the box's console task does.
  while (qb::task_table[id]) {
    while (qb::console_ring_get() >= 0) {
    }
    qb::sleep_ms(5);
  }
}

void run(void (*body)()) {
  bench_body = body;
  qb::maintask(first_fn);
}

void dir_news_body() {
  set_params();
  write_boards(500, 200, 5);
  qb::SessionContext* s = qb::current->session;
  // Loaded before the timed loop, so that the rounds measure the listing with the newest-message
  // times already known.
  qb::board_newest_load();
  for (auto _ : *bench_state) {
    s->checkmark = qb::utcnow() - 3600;   // five boards have one new message each
    char args[] = "NEWS";
    qb::cmd_dir(*s, args);
  }
}

void BM_DirNews500Boards100k(benchmark::State& state) {
  bench_state = &state;
  enter_home("news");
  run(dir_news_body);
  leave_home();
}
BENCHMARK(BM_DirNews500Boards100k)->Unit(benchmark::kMillisecond);

void dir_news_cold_body() {
  set_params();
  write_boards(500, 200, 5);
  qb::SessionContext* s = qb::current->session;
  for (auto _ : *bench_state) {
    // Both the loaded state and the times in the board table are cleared in each round, otherwise
    // only the first round would be a cold one. This work lies inside the timed loop and counts in
    // the result.
    qb::board_newest_reset();
    for (auto& e : qb::board_table()) e.newest = 0;   // as after a start
    s->checkmark = qb::utcnow() - 3600;
    char args[] = "NEWS";
    qb::cmd_dir(*s, args);
  }
}

void BM_DirNewsFirstAfterStart(benchmark::State& state) {
  bench_state = &state;
  enter_home("cold");
  run(dir_news_cold_body);
  leave_home();
}
BENCHMARK(BM_DirNewsFirstAfterStart)->Unit(benchmark::kMillisecond);

std::string names5000[5000];

void big_board_body() {
  set_params();
  write_boards(1, 5000, 0);
  int fd = qb::s_open("info/b000/list.qxf", "srb");
  for (int i = 0; i < 5000; i++) {
    uint8_t b[8] = {};
    // An index line starts with the file name, so 7 bytes at i * INDEX_LINE are enough to collect
    // the search keys.
    benchmark::DoNotOptimize(qb::pread_full(fd, b, 7, int64_t(i) * qb::INDEX_LINE));
    names5000[i].assign(reinterpret_cast<char*>(b), 7);
  }
  long k = 0;
  for (auto _ : *bench_state) {
    int found = 0;
    // 7919 and 5000 have no common factor, so all 5,000 names are looked up before one repeats, in
    // a scattered order: 0, 2919, 838 and so on.
    qb::seek_fname(fd, names5000[(k * 7919) % 5000].c_str(), &found, 1);
    benchmark::DoNotOptimize(found);
    k++;
  }
  qb::s_close(fd);
}

void BM_FindLineIn5000ByName(benchmark::State& state) {
  bench_state = &state;
  enter_home("seek");
  run(big_board_body);
  leave_home();
}
BENCHMARK(BM_FindLineIn5000ByName)->Unit(benchmark::kMicrosecond);

void read_n_body() {
  set_params();
  write_boards(1, 5000, 0);
  // The message file of number 3210.
  int fd = qb::s_open("info/b000/list.qxf", "srb");
  uint8_t b[8] = {};
  benchmark::DoNotOptimize(qb::pread_full(fd, b, 7, int64_t(3209) * qb::INDEX_LINE));
  qb::s_close(fd);
  std::string name(reinterpret_cast<char*>(b), 7);
  // The index holds the name in upper case, the file on disk has it in lower case.
  for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
  std::string text = "B000 < DL1ABC @WW                                      $B1           #030 030 %!!!!! =!!! "
                     "|B!!!!!!!!!!!!!!! \r\n" +
                     std::string(168, '.') + "\r\n" + std::string(252, '.') + "\r\nTitle\r\n\r\nText\r\n";
  // write_boards creates only the index, so the one message that is read needs its file written
  // here.
  FILE* f = fopen(("info/b000/" + name).c_str(), "wb");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  qb::SessionContext* s = qb::current->session;
  for (auto _ : *bench_state) {
    char args[] = "B000 3210";
    qb::cmd_read(*s, args);
  }
}

void BM_ReadMessage3210Of5000(benchmark::State& state) {
  bench_state = &state;
  enter_home("read");
  run(read_n_body);
  leave_home();
}
BENCHMARK(BM_ReadMessage3210Of5000)->Unit(benchmark::kMicrosecond);

}  // namespace
