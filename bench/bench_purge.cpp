// Purge and REORG B on a store of 100,000 messages (90,000 bulletins on 45
// boards, 10,000 personal mails of 100 users), written directly with the
// store's line and header functions. Besides the wall time the counters
// show how long submissions were held up:
//   max_board_lock_ms  longest time one board's named lock was held (an
//                      append to that board waits so long)
//   sendlock_ms        time "sendlock" was held (every bulletin waits)
//   max_gap_ms         longest time the probe task did not get to run
//                      (the job ran without yielding; everybody waits)
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/bids.h"
#include "db/users.h"
#include "store/board.h"
#include "store/index.h"
#include "store/mailfile.h"
#include "store/purge.h"
#include "store/reorg.h"

namespace {

// 45 * 2000 bulletins and 100 * 100 mails make the 100,000 messages of the store.
constexpr int BOARDS = 45, PER_BOARD = 2000, USERS = 100, PER_USER = 100;

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string board_name(int b) {
  char n[9];
  snprintf(n, sizeof n, "B%03d", b);
  return n;
}

// The digit and the first letter after it tell the 100 users apart. Example: u = 57 gives the
// digit 7 and the letter F, thus "DL7FAA".
std::string user_name(int u) {
  char n[8];
  snprintf(n, sizeof n, "DL%d%c%c%c", u % 10, 'A' + u / 10 % 26, 'A' + u / 260 % 26, 'A');
  return n;
}

void set_params() {
  snprintf(qb::params.infopath, sizeof qb::params.infopath, "info");
  snprintf(qb::params.userpath, sizeof qb::params.userpath, "user");
  snprintf(qb::params.boxcall, sizeof qb::params.boxcall, "N0CALL");
  snprintf(qb::params.boxaddress, sizeof qb::params.boxaddress, "N0CALL.#BAY.DEU.EU");
  // More than the 100,000 messages of the store, each of which has a BID of its own.
  qb::params.maxbids = 131072;
  qb::params.purgelimit = 0;
  qb::params.userlife = 999;
  qb::params.infolife = 999;
  qb::params.timeslot = 2;
  qb::params.tracelevel = 1;
}

// Messages one minute apart, oldest first; lifetime 30, so a little more
// than half of them have expired.
void make_store() {
  mkdir("info", 0755);
  mkdir("user", 0755);
  int64_t now = qb::utcnow();
  int total = BOARDS * PER_BOARD + USERS * PER_USER;
  // The extra minute keeps all times in the past: the last message is dated two minutes before
  // now.
  int64_t t0 = now - int64_t(total) * 60 - 60;
  std::vector<FILE*> lists;
  std::vector<std::string> dirs, owns;
  for (int b = 0; b < BOARDS; b++) {
    // owns, dirs, lists and count share one index: 0 to 44 are the boards, 45 to 144 the users.
    // The two loops must therefore fill them in this order.
    owns.push_back(board_name(b));
    dirs.push_back("info/" + lower(owns.back()));
  }
  for (int u = 0; u < USERS; u++) {
    owns.push_back(user_name(u));
    dirs.push_back("user/" + lower(owns.back()));
  }
  for (auto& d : dirs) {
    mkdir(d.c_str(), 0755);
    lists.push_back(fopen((d + "/list.qxf").c_str(), "wb"));
  }
  FILE* check = fopen("check.qxf", "wb");
  FILE* nums = fopen("checknum.qxf", "wb");
  std::vector<int> count(dirs.size(), 0);
  // Each tenth message is a mail: i = 19 goes to index 45 + 1, the second user. For the others i -
  // i / 10 is the number of bulletins before this one: i = 20 gives 18, thus board 18. In this way
  // each board gets exactly 2,000 messages and each user 100.
  for (int i = 0; i < total; i++) {
    // Bulletins and mails interleaved in time.
    size_t k = (i % 10 == 9) ? size_t(BOARDS + (i / 10) % USERS) : size_t((i - i / 10) % BOARDS);
    bool user = k >= size_t(BOARDS);
    qb::MailHeader m;
    snprintf(m.to, sizeof m.to, "%s", owns[k].c_str());
    snprintf(m.board, sizeof m.board, "%s", owns[k].c_str());
    m.usermail = user;
    snprintf(m.from, sizeof m.from, "DL9ZZZ");
    snprintf(m.at, sizeof m.at, user ? "N0CALL" : "WW");
    snprintf(m.bid, sizeof m.bid, "B%07dZZ", i);
    m.lifetime = 30;
    m.reqlife = 30;
    m.lines = 1;
    m.size = 6;
    m.type = user ? 'P' : 'B';
    snprintf(m.title, sizeof m.title, "Message %d", i);
    std::string name = qb::timecode(t0 + int64_t(i) * 60);
    snprintf(m.filename, sizeof m.filename, "%s", name.c_str());
    std::string text = qb::header_line(m, true) + std::string(168, '.') + "\n" + std::string(252, '.') + "\n" +
                       m.title + "\n\nHello\n";
    FILE* f = fopen((dirs[k] + "/" + lower(name)).c_str(), "wb");
    // Stops the program when a write fails, since the results would otherwise come from a store
    // with incomplete messages.
    if (!qb::write_crlf(f, text)) std::abort();
    fclose(f);
    qb::IndexLine l = qb::make_index_line(m, owns[k].c_str());
    fwrite(l.b, 1, qb::INDEX_LINE, lists[k]);
    count[k]++;
    // Bulletins also go into the two check files, which run in step: for each line in check.qxf,
    // checknum.qxf has two bytes with the message's number on its board, low byte first. Number
    // 300 is written as 2C 01 in hexadecimal.
    if (!user) {
      fwrite(l.b, 1, qb::INDEX_LINE, check);
      uint16_t n = uint16_t(count[k]);
      fputc(n & 0xFF, nums);
      fputc(n >> 8, nums);
    }
  }
  for (FILE* f : lists) fclose(f);
  fclose(check);
  fclose(nums);
}

// What the probe saw while the job ran.
struct Blocking {
  double max_board_lock = 0, sendlock = 0, max_gap = 0;
};
// Filled by the probe task and read by run after maintask has returned; body clears it before it
// creates the probe.
Blocking seen;
bool probe_stop = false;
bool drain_stop = false;

// Takes the place of the box's console task and empties the console ring every 20 ms while the job
// runs.
void drain(char*) {
  while (!drain_stop) {
    while (qb::console_ring_get() >= 0) {
    }
    qb::sleep_ms(20);
  }
}

// Samples the locks each time the scheduler lets it run. Times are therefore as exact as the
// spacing of its passes, and a lock taken and released between two passes is not seen.
void probe(char*) {
  std::vector<std::string> names;
  for (int b = 0; b < BOARDS; b++) names.push_back(board_name(b));
  for (int u = 0; u < USERS; u++) names.push_back(user_name(u));
  std::vector<Clock::time_point> since(names.size());
  std::vector<bool> held(names.size(), false);
  bool send_held = false;
  Clock::time_point send_since, last = Clock::now();
  while (!probe_stop) {
    Clock::time_point now = Clock::now();
    // Measured from the start of one pass to the start of the next, so the 145 lock tests of a
    // pass and the normal wait are part of the gap.
    seen.max_gap = std::max(seen.max_gap, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
    for (size_t i = 0; i < names.size(); i++) {
      bool h = qb::named_lock_test(names[i].c_str()) != 0;
      // A change from free to held stores the start, a change back to free ends the span. since[i]
      // has a meaning only while held[i] is true.
      if (h && !held[i]) since[i] = now;
      if (!h && held[i])
        seen.max_board_lock =
            std::max(seen.max_board_lock, std::chrono::duration<double, std::milli>(now - since[i]).count());
      held[i] = h;
    }
    bool s = qb::named_lock_test("sendlock") != 0;
    if (s && !send_held) send_since = now;
    // Unlike the board locks, where the longest span counts, the spans of this lock are added up.
    if (!s && send_held) seen.sendlock += std::chrono::duration<double, std::milli>(now - send_since).count();
    send_held = s;
    qb::yield_wait(2);
  }
}

// The job is chosen through this global because body, as a task function, gets only a char*.
enum Job { PURGE, REORG_B_CHECK, REORG_B_REBUILD } job;
double wall_ms = 0;
long index_lines = 0;   // lines of the first board's index afterwards

void body(char*) {
  set_params();
  // Cleared before the tasks are created: body runs once per benchmark in the same process, and
  // flags left set by the previous run would end the new tasks at once.
  drain_stop = probe_stop = false;
  qb::create_task(0, 0, drain, "drain");
  qb::userinit();
  qb::bidinit(1);
  qb::readtree("info");
  // The databases and the board tree are loaded by now, so neither the probe's figures nor the
  // wall time include that preparation.
  seen = Blocking{};
  qb::create_task(0, 0, probe, "probe");
  Clock::time_point t = Clock::now();
  if (job == PURGE) {
    qb::create_task(qb::TF_SESSION | qb::TF_JOB, 0, qb::mbpurge, "Purge");
  } else {
    qb::reorg_start("b");
  }
  // Gives the new task time to take the "purgereorg" lock; a test made too early would find it
  // free and take the job for finished. The wall time is thus at least 60 ms, and the polling adds
  // a few milliseconds at the end.
  qb::sleep_ms(60);
  while (qb::named_lock_test("purgereorg")) qb::sleep_ms(5);
  wall_ms = ms_since(t);
  index_lines = qb::fsize("info/b000/list.qxf") / qb::INDEX_LINE;
  probe_stop = true;
  drain_stop = true;
}

// Builds a fresh store in a temporary directory for each round, since the job changes it, then
// runs the job under the kernel and copies the probe's figures into the counters.
void run(benchmark::State& state, Job j) {
  for (auto _ : state) {
    state.PauseTiming();
    char tmpl[] = "/tmp/qbbench.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    if (chdir(dir.c_str()) != 0) return;
    mkdir("trace", 0755);
    make_store();
    if (j == REORG_B_CHECK || j == REORG_B_REBUILD) {
      // REORG B after a purge: the indexes are sound (check only), or all
      // of them are gone (every index is rebuilt from its files).
      if (j == REORG_B_REBUILD)
        for (int b = 0; b < BOARDS; b++) unlink(("info/" + lower(board_name(b)) + "/list.qxf").c_str());
    }
    state.ResumeTiming();
    job = j;
    qb::maintask(body);
    // The benchmarks are registered with UseManualTime, so this value, in seconds, is the reported
    // time; building and deleting the store do not count.
    state.SetIterationTime(wall_ms / 1000.0);
    state.counters["max_board_lock_ms"] = seen.max_board_lock;
    state.counters["sendlock_ms"] = seen.sendlock;
    state.counters["max_gap_ms"] = seen.max_gap;
    state.counters["b000_lines"] = double(index_lines);
    state.PauseTiming();
    // The working directory is left before it is deleted.
    if (chdir("/tmp") != 0) return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str())) {
    }
    state.ResumeTiming();
  }
}

void BM_Purge100k(benchmark::State& state) { run(state, PURGE); }
void BM_ReorgB100kCheck(benchmark::State& state) { run(state, REORG_B_CHECK); }
void BM_ReorgB100kRebuild(benchmark::State& state) { run(state, REORG_B_REBUILD); }

// One iteration is fixed, because each one has to write the whole store of 100,000 message files
// first.
BENCHMARK(BM_Purge100k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReorgB100kCheck)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReorgB100kRebuild)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
